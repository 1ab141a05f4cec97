// The room-object fixture of the audio, member and event tests: a main
// room object over a scripted room core that records its stream calls, a
// host that records its callbacks as texts, a log hook and the local audio
// state events; the virtual sound card is silent.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_records.h"
#include "api/kivo_remote_render.h"
#include "api/kivo_room_core.h"
#include "api/kivo_room_info.h"
#include "audio/engine/audio_engine.h"
#include "base/event/zvc_event_recorder.h"
#include "base/log/zvc_log.h"
#include "platform/audio/virtual_audio_hardware.h"
#include "platform/data_root.h"
#include "platform/dispatch_queue.h"
#include "support/test_support.h"
#include "support/log_lines.h"

namespace kivo::api {

// A room core that records the stream calls it gets, in order.
class AudioCore : public KIVORoomCore {
 public:
  // Hands the base a null pointer, so the recording comes purely from the overrides below; a base
  // method that is not overridden here leaves no entry in the list.
  AudioCore() : KIVORoomCore(nullptr) {}
  void AddUpStream(const std::vector<KivoStreamType>& types) override {
    // The type numbers are joined without a separator, so the types 2 and 3 together read
    // "Add(23)" and an empty list reads "Add()".
    std::string s = "Add(";
    for (auto t : types) s += std::to_string(t);
    record(s + ")");
  }
  void RemoveUpStream(KivoStreamType type) override { record("Remove(" + std::to_string(type) + ")"); }
  void MuteUpStream(KivoStreamType type, bool mute, bool apply) override {
    // Bools pass through std::to_string and come out as 0 or 1: muting type 7 with apply set reads
    // "Mute(7,1,1)". Expected texts in the tests depend on this exact form.
    record("Mute(" + std::to_string(type) + "," + std::to_string(mute) + "," + std::to_string(apply) + ")");
  }
  void SetAudioEncodeConfig(const zvmorvik::_KIVOAudioEncodeConfigParam&) override { record("Audio"); }
  void RequestDownStream(uint64_t tinyId, KivoStreamType type, bool force) override {
    record("Down(" + std::to_string(tinyId) + "," + std::to_string(type) + "," + std::to_string(force) + ")");
  }
  void CancelDownStream(uint64_t tinyId, KivoStreamType type, bool force) override {
    record("Cancel(" + std::to_string(tinyId) + "," + std::to_string(type) + "," + std::to_string(force) + ")");
  }
  void RequestKeyFrame(uint64_t tinyId, KivoStreamType type) override {
    record("KeyFrame(" + std::to_string(tinyId) + "," + std::to_string(type) + ")");
  }
  void FlushC2SVideoCodecConfig(uint32_t supported, uint32_t current) override {
    record("Codec(" + std::to_string(supported) + "," + std::to_string(current) + ")");
  }
  void ReenterRoom(int delayMs, bool isBgp) override {
    record("Reenter(" + std::to_string(delayMs) + "," + std::to_string(isBgp) + ")");
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  // The overrides funnel through here, so the list order is the order in which callers got the
  // lock. The mutex is not recursive: a caller must not hold it already.
  void record(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

using Lines = kivo::test::LogLines;

// Records the host callbacks as short texts, in order. `methods` limits
// what it says it implements.
class AudioHost : public KIVOCloudDelegate {
 public:
  // All bits start set, so the host claims every callback. A test that narrows this should do so
  // before callbacks can arrive, because the field is read without the lock.
  MethodSet methods = MethodSet().set();
  MethodSet implementedMethods() const override { return methods; }

  void onError(int32_t code, const std::string& msg, const json::Object&) override {
    push("error:" + std::to_string(code) + ":" + msg);
  }
  void onWarning(int32_t code, const std::string& msg, const json::Object& ext) override {
    std::string extra;
    for (const auto& [k, v] : ext) extra += "," + k + "=" + std::to_string(v.ToInt());
    push("warning:" + std::to_string(code) + ":" + msg + extra);
  }
  void onUserVoiceVolume(const std::vector<std::shared_ptr<KIVOVolumeInfo>>& volumes, int64_t total) override {
    std::string s = "volume:" + std::to_string(total) + "[";
    // A null userId is written as "local". A total of 40 made of a null-id entry at 30 and bob at
    // 10 reads "volume:40[local=30;bob=10;]".
    for (const auto& v : volumes) s += (v->userId ? *v->userId : std::string("local")) + "=" + std::to_string(v->volume) + ";";
    push(s + "]");
  }
  void onUserEnter(const std::string& id) override { push("enter:" + id); }
  void onUserExit(const std::string& id, int64_t reason) override { push("exit:" + id + ":" + std::to_string(reason)); }
  void onRemoteUserEnterRoom(const std::string& id) override { push("roomEnter:" + id); }
  void onRemoteUserLeaveRoom(const std::string& id, int64_t reason) override {
    push("roomLeave:" + id + ":" + std::to_string(reason));
  }
  void onUserAudioAvailable(const std::string& id, bool a) override { push("audio:" + id + ":" + std::to_string(a)); }
  void onUserVideoAvailable(const std::string& id, bool a) override { push("video:" + id + ":" + std::to_string(a)); }
  void onUserSubStreamAvailable(const std::string& id, bool a) override { push("sub:" + id + ":" + std::to_string(a)); }
  void onRemoteVideoStatusUpdated(const std::string& id, int64_t type, int64_t status, int64_t reason,
                                  const json::Object&) override {
    push("status:" + id + ":" + std::to_string(type) + ":" + std::to_string(status) + ":" + std::to_string(reason));
  }
  void onFirstVideoFrame(const std::string& id, int64_t type, int32_t w, int32_t h) override {
    push("firstVideo:" + id + ":" + std::to_string(type) + ":" + std::to_string(w) + "x" + std::to_string(h));
  }
  void onFirstAudioFrame(const std::string& id) override { push("firstAudio:" + id); }
  void onMicDidReady() override { push("micReady"); }
  void onCameraDidReady() override { push("cameraReady"); }

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  size_t CountPrefix(const std::string& prefix) {
    size_t n = 0;
    // Searching backwards from position 0 can match at the very start alone, which makes this a
    // starts-with test: "audio:" does not count "firstAudio:bob". The bool result adds 0 or 1.
    for (const auto& e : Events()) n += e.rfind(prefix, 0) == 0;
    return n;
  }
  // The newest event with `prefix`, or "" when none came.
  std::string LastWithPrefix(const std::string& prefix) {
    // Walks a copy taken under the lock, so callbacks that arrive meanwhile cannot invalidate the
    // iterators.
    const auto events = Events();
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->rfind(prefix, 0) == 0) return *it;
    }
    return "";
  }

 private:
  void push(std::string e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// A stream controller that records what the room object asks of it.
class LevelRender : public KIVORemoteStreamRender {
 public:
  void setAudioPlayDataDelegate(std::weak_ptr<KIVOAudioPlayDataDelegate>) override {}
  void setVolume(int32_t v) override { volume = v; }
  uint32_t volumeLevel() override { return level; }
  void setStreamType(int32_t type) override {
    // The base still receives the type, so its own state follows the call; without this line the
    // override would record the call but swallow its effect.
    KIVORemoteStreamRender::setStreamType(type);
    record("type(" + std::to_string(type) + ")");
  }
  void startVideo() override { record("startVideo"); }
  void stopVideo() override { record("stopVideo"); }
  void stop() override { record("stop"); }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Starts at -1 so a test can tell a volume that was never set from one set to 0. Atomic because
  // no lock guards it when one thread sets it and another reads it.
  std::atomic<int32_t> volume{-1};
  std::atomic<uint32_t> level{0};

 private:
  void record(std::string c) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(c));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Keeps the first parameter of each audio-record event in arrival order. Other event ids are
// dropped before the lock is taken, so States() holds nothing but audio record states.
class StateEvents : public zvmorvik::ZVIEventRecorderDelegate {
 public:
  void onEventMsg(zvmorvik::ZVCEventMsg msg) override {
    if (msg.event_id() != zvmorvik::ZVEEventAudioRecord) return;
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(static_cast<int>(msg.uint32_param1()));
  }
  std::vector<int> States() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> states_;
};

// What every room-object test starts from and ends with, process-wide: the
// library's data folder in a temporary directory, the virtual card silent
// and playing nowhere, a fresh audio engine and the test's room cores.
class RoomObjectProcess {
 public:
  // The data root moves to the temporary directory before the audio engine is touched, and the
  // card is reset before its microphone and speaker are chosen, so the engine is reset against the
  // final card setup. The previous factory is kept for TearDown, which makes the two calls a pair.
  void SetUp(KIVORoomCore::Factory factory) {
    platform::SetDataRoot(dir.path());
    auto& card = platform::VirtualAudioHardware::Instance();
    card.ResetForTesting();
    card.SetMicrophoneSilence();
    card.SetSpeakerNowhere();
    zvmorvik::audio::AudioEngine::GetInstance()->ResetForTesting();
    oldFactory_ = KIVORoomCore::SetFactory(std::move(factory));
  }
  void TearDown() {
    KIVORoomCore::SetFactory(oldFactory_);
    zvmorvik::audio::AudioEngine::GetInstance()->ResetForTesting();
    platform::VirtualAudioHardware::Instance().ResetForTesting();
  }
  test::TempDir dir;

 private:
  KIVORoomCore::Factory oldFactory_;
};

// Drops the test's reference to `cloud` and waits until the object is gone
// (it is destroyed on its engine queue).
inline void ReleaseRoomObject(std::shared_ptr<KIVOCloudImpl>& cloud) {
  if (!cloud) return;
  // The queue is copied out first because it is reached through the object that the next line lets
  // go. The empty task then waits behind work already queued, including the destruction, provided
  // no other owner still holds the object.
  KIVODispatchQueuePtr queue = cloud->_queue;
  cloud.reset();
  if (queue) queue->Sync([] {}).wait();
}

// Builds one room object per test on a recording core, with the host, log hook and state listener
// attached, and takes it apart in TearDown. Tests reach the object's fields through onQueue and
// call settle before they compare recorded calls or events.
class CloudTestFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each core the library asks for is appended to cores_, so a test that makes further room
    // objects can find their cores by creation order. The lambda captures the fixture, so the
    // factory has to be replaced before the fixture dies.
    process_.SetUp([this](zvmorvik::KivoTerminalType, uint32_t) {
      auto core = std::make_shared<AudioCore>();
      cores_.push_back(core);
      return core;
    });
    {
      // The captured lines are static and outlive a test; without clearing them, a count would
      // include lines from the test before.
      std::lock_guard<std::mutex> lock(Lines::mu);
      Lines::lines.clear();
    }
    zvf_log_set_hooker(&Lines::Hook);
    zvmorvik::ZVCEventRecorder::getInstance()->addEventListener("18446744073709551615", states_);
    cloud_ = KIVOCloudImpl::initInternal();
    // Needs the factory to have run inside initInternal, since front() on an empty vector is
    // undefined. The first core made is the main object's.
    core_ = cores_.front();
    cloud_->setDelegateQueueValue(hostQueue_);
    cloud_->setDelegateValue(host_);
  }
  void TearDown() override {
    // The hook and the listener go first, so the shutdown adds nothing to what was recorded. The
    // factory is restored last, once the room object has been released. A test may have released
    // cloud_ itself, hence the null check.
    zvf_log_set_hooker(nullptr);
    zvmorvik::ZVCEventRecorder::getInstance()->removeEventListener("18446744073709551615", states_);
    if (cloud_) cloud_->destroyClean();
    ReleaseRoomObject(cloud_);
    process_.TearDown();
  }
  // Waiting is what lets tests capture locals by reference: the task has finished before the
  // caller's scope can end.
  void onQueue(std::function<void()> f) { cloud_->_queue->Sync(std::move(f)).wait(); }
  void settle() {
    // Work can hop from the engine queue to the host queue and back. One round drains one hop in
    // each direction, so three rounds cover a short chain of follow-up tasks; a longer chain needs
    // more.
    for (int i = 0; i < 3; ++i) {
      cloud_->_queue->Sync([] {}).wait();
      hostQueue_->Sync([] {}).wait();
    }
  }
  // Puts the user straight into the room info on the calling thread, without any enter callback.
  // The text id is the decimal form of the number, so 77 gives "77", and the returned pointer is
  // the object handed to the room info.
  std::shared_ptr<KIVOUserInfo> AddUser(const std::string& id, uint64_t tinyId) {
    auto user = std::make_shared<KIVOUserInfo>();
    user->userId = id;
    user->tinyId = tinyId;
    user->strTinyId = std::to_string(tinyId);
    cloud_->_roomInfo->addUser(user, id);
    return user;
  }
  static zvmorvik::audio::AudioEncoderConfig EncoderConfig() {
    return zvmorvik::audio::AudioEngine::GetInstance()->GetAudioEncoderConfig();
  }

  RoomObjectProcess process_;
  // An alias for the directory owned by process_, not a second one.
  test::TempDir& dir_ = process_.dir;
  std::vector<std::shared_ptr<AudioCore>> cores_;
  std::shared_ptr<AudioCore> core_;
  std::shared_ptr<KIVOCloudImpl> cloud_;
  KIVODispatchQueuePtr hostQueue_ = platform::DispatchQueue::Create("TestHostQueue");
  std::shared_ptr<AudioHost> host_ = std::make_shared<AudioHost>();
  std::shared_ptr<StateEvents> states_ = std::make_shared<StateEvents>();
};

}  // namespace kivo::api
