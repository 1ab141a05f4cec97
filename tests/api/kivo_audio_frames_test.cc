// The audio engine adapters, the event filter, the PCM frame callbacks of
// the room object and its handling of engine events, warnings and errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/kivo_audio_adapters.h"
#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_records.h"
#include "api/kivo_room_info.h"
#include "audio/engine/audio_frame.h"
#include "base/event/zvc_event_msg.h"
#include "base/event/zvc_event_recorder.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "platform/data_root.h"
#include "platform/dispatch_queue.h"
#include "support/test_signals.h"
#include "support/test_support.h"
#include "telemetry/key_point_report.h"

namespace kivo::api {
namespace {

using FM = KIVOAudioFrameDelegate::Method;
using zvmorvik::ZVCAudioEventFilter;

// The largest unsigned 64-bit value as text; the microphone permission test registers its event
// listener under this key.
constexpr const char* kLocalStatusId = "18446744073709551615";

// The counter is never reset here, so tests compare it before and after a step instead of
// expecting a fixed number.
uint64_t FramesBuilt() { return AudioFramesBuiltCounter().load(); }

// ---- Host doubles ----

class Host : public KIVOCloudDelegate {
 public:
  // Each callback becomes one string, such as "route:1,0", so a test can compare kind, arguments
  // and order in a single vector comparison.
  void onWarning(int32_t code, const std::string& msg, const json::Object&) override {
    push("warning:" + std::to_string(code) + ":" + msg);
  }
  void onExitRoom(int64_t reason) override { push("exit:" + std::to_string(reason)); }
  void onAudioRouteChanged(int64_t route, int64_t from) override {
    push("route:" + std::to_string(route) + "," + std::to_string(from));
  }
  // A copy taken under the lock, because callbacks are recorded on the delegate queue while the
  // test thread reads.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  void push(std::string e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// A frame receiver implementing only `methods`; it keeps what it saw and
// writes `extra` into processed frames.
class FrameHost : public KIVOAudioFrameDelegate {
 public:
  explicit FrameHost(MethodSet methods) : methods_(methods) {}
  // The class overrides all five callbacks, so this set is what tells the room object which of
  // them count as implemented.
  MethodSet implementedMethods() const override { return methods_; }

  struct Seen {
    std::string method;
    std::vector<uint8_t> bytes;
    // Where the frame's bytes lay during the callback. It is kept for comparing addresses and must
    // not be read later, as the frame is just lent.
    const uint8_t* address = nullptr;
    int64_t sampleRate = 0;
    int32_t channels = 0;
    uint64_t timestamp = 0;
    std::string userId;
  };
  void onCapturedRawAudioFrame(KIVOAudioFrame& f) override { keep("raw", f); }
  void onLocalProcessedAudioFrame(KIVOAudioFrame& f) override {
    keep("processed", f);
    // Set after keep(), so the record shows the frame as it arrived.
    f.extraData = extra;
  }
  void onRemoteUserAudioFrame(KIVOAudioFrame& f, const std::string& userId) override { keep("user", f, userId); }
  void onMixedPlayAudioFrame(KIVOAudioFrame& f) override { keep("mixed", f); }
  void onMixedAllAudioFrame(KIVOAudioFrame& f) override { keep("all", f); }

  std::vector<Seen> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  std::vector<uint8_t> extra;

 private:
  // Copies the PCM during the call, because the span in the frame need not stay valid once the
  // callback returns. The lock is needed as frames come both on the caller's thread and on the
  // delegate queue.
  void keep(const char* method, const KIVOAudioFrame& f, const std::string& userId = "") {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back({method, std::vector<uint8_t>(f.data.begin(), f.data.end()), f.data.data(), f.sampleRate,
                     f.channels, f.timestamp, userId});
  }
  MethodSet methods_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// Uses the enum value as the bit position, so the result has exactly one method marked as
// implemented.
KIVOAudioFrameDelegate::MethodSet Only(FM m) {
  KIVOAudioFrameDelegate::MethodSet set;
  set.set(static_cast<size_t>(m));
  return set;
}

// The room object with its internal notification path recorded (that path
// belongs to the room's event handling).
class TestCloud : public KIVOCloudImpl {
 public:
  // Records the event without calling the base version, so the room's own handling does not run
  // and cannot add host callbacks to the ones a test expects.
  void onNotifyEvent(int32_t eventId, const json::Object& params) override {
    std::lock_guard<std::mutex> lock(mutex_);
    notified_.push_back({eventId, params});
  }
  std::vector<std::pair<int32_t, json::Object>> Notified() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notified_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int32_t, json::Object>> notified_;
};

// Everything is static because the log hook is a plain function pointer and cannot carry an
// object.
struct LogLines {
  static inline std::mutex mu;
  // Never destroyed: see tests/support/log_lines.h.
  static inline std::vector<std::string>& lines = *new std::vector<std::string>;
  static void Hook(ZVELogLevel, const char*, const char* message) {
    std::lock_guard<std::mutex> lock(mu);
    // A null message is stored as an empty line, since building a std::string from null is
    // undefined.
    lines.emplace_back(message ? message : "");
  }
  // Matches a part of the line, so a needle may stop before text that changes from run to run,
  // such as what follows "self:".
  static int Count(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mu);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(needle) != std::string::npos;
    }));
  }
};

class AudioFramesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetDataRoot(dir_.path());
    cloud_ = std::make_shared<TestCloud>();
    cloud_->init(KIVOCloudImpl::createQueue());
    // Gives the room object a delegate queue the tests own. settle() drains it and the mixed-all
    // test blocks it, which works because it is separate from the room queue.
    cloud_->setDelegateQueueValue(hostQueue_);
    cloud_->setDelegateValue(host_);
    // The report module is shared by the whole process; without this, key points ended by an
    // earlier test would appear in KeyPointEnds().
    zvmorvik::ZVCKeyPointReportModule::getInstance()->clearForTesting();
  }
  // The log hook goes first, so lines written during teardown are not collected, and also when a
  // test stopped early with the hook still set. Settling last lets the queued cleanup finish
  // before the members are destroyed.
  void TearDown() override {
    zvf_log_set_hooker(nullptr);
    cloud_->destroyClean();
    settle();
  }
  // Drains the room queue and then the host queue, because room work posts host callbacks. Three
  // rounds also cover work that passes from one queue to the other and back; a longer chain would
  // need more rounds.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      cloud_->_queue->Sync([] {}).wait();
      hostQueue_->Sync([] {}).wait();
    }
  }
  // Settles after the change, so a test can deliver frames straight away and know which receiver
  // is in place. A null host removes the receiver.
  void setFrameHost(std::shared_ptr<FrameHost> host) {
    cloud_->setAudioFrameDelegate(host);
    settle();
  }
  // Runs f on the room queue and waits for it. Tests use it for exitedRoomFlags, so their access
  // is ordered with the room's own work on that queue.
  void onQueue(std::function<void()> f) { cloud_->_queue->Sync(std::move(f)).wait(); }
  // Returns the codes of the end calls for one key point in the order they were made, so a test
  // can check both how often it ended and with which result.
  std::vector<int32_t> KeyPointEnds(int32_t id) {
    std::vector<int32_t> codes;
    for (const auto& c : zvmorvik::ZVCKeyPointReportModule::getInstance()->callsForTesting()) {
      if (c.kind == zvmorvik::ZVCKeyPointReportModule::Call::kEnd && c.id == id) {
        codes.push_back(static_cast<int32_t>(c.value));
      }
    }
    return codes;
  }

  test::TempDir dir_;
  KIVODispatchQueuePtr hostQueue_ = platform::DispatchQueue::Create("FramesHostQueue");
  std::shared_ptr<Host> host_ = std::make_shared<Host>();
  std::shared_ptr<TestCloud> cloud_;
};

// ---- Filter ----

TEST(AudioEventFilterTest, MapsEngineCodesToRoomEvents) {
  // eventId is the room event the code must map to, or nullopt for a code the filter does not
  // list. For example 10046 maps to 1204 and 10053 to 1205, while 2027 maps to itself.
  struct Case {
    int32_t code;
    std::optional<int32_t> eventId;
  } cases[] = {
      {2027, 2027},  {2029, 2029},  {2030, 2030},  {-1317, -1317}, {10046, 1204}, {10047, 1204},
      {10050, 1204}, {10052, 1204}, {10054, 1204}, {10048, 1205},  {10049, 1205}, {10053, 1205},
      // Room event ids and neighbours are not engine codes of the table.
      {1204, std::nullopt}, {1205, std::nullopt}, {10051, std::nullopt}, {-1320, std::nullopt},
      {0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // needFilter() must agree with the table: true exactly for the codes that have a mapping.
    EXPECT_EQ(c.eventId.has_value(), ZVCAudioEventFilter::needFilter(c.code));
    // Read before the call, so the event's own time can be equal or later but not earlier.
    const uint64_t before = zvf_getutctick();
    json::Object event = ZVCAudioEventFilter::filter("user-7", c.code, "engine text", "{\"a\":1}");
    EXPECT_EQ("user-7", event["EVT_USERID"].ToString());
    EXPECT_EQ(json::UInt64Val, event["EVT_TIME"].GetType());
    EXPECT_GE(event["EVT_TIME"].ToUInt64(), before);
    if (c.eventId) {
      // The four fields are user, time, id and message, so the params text passed in has not been
      // added. An unlisted code leaves just user and time.
      EXPECT_EQ(4u, event.size());
      EXPECT_EQ(*c.eventId, event["EVT_ID"].ToInt());
      EXPECT_EQ("engine text", event["EVT_MSG"].ToString());
    } else {
      EXPECT_EQ(2u, event.size());
    }
  }
}

// ---- Adapters ----

class EventReceiver : public KIVOAudioEngineEventDelegate {
 public:
  void onAudioEngineEvent(const std::string& id, int32_t code, const std::string& m, const std::string& p) override {
    push("event", id, code, m, p);
  }
  void onAudioEngineError(const std::string& id, int32_t code, const std::string& m, const std::string& p) override {
    push("error", id, code, m, p);
  }
  void onAudioEngineWarning(const std::string& id, int32_t code, const std::string& m,
                            const std::string& p) override {
    push("warning", id, code, m, p);
  }
  void onAudioRouteChanged(int32_t, int32_t) override {}
  void onAudioDeviceListChanged(const std::string& device, bool added, bool input) override {
    // The two digits are added and input: adding a microphone of type 3 gives "device:3:11",
    // removing a speaker of type 4 gives "device:4:00".
    calls.push_back("device:" + device + ":" + std::to_string(added) + std::to_string(input));
  }
  // No lock is needed, because the callbacks run on the thread that calls the adapter, which is
  // the test's own.
  std::vector<std::string> calls;

 private:
  void push(const char* kind, const std::string& id, int32_t code, const std::string& m, const std::string& p) {
    calls.push_back(std::string(kind) + ":" + id + ":" + std::to_string(code) + ":" + m + ":" + p);
  }
};

// Eight calls go in and seven strings come out: the volume change reaches no receiver method. The
// device id and name are dropped as well, leaving the type as text.
TEST(AudioEventCallbackTest, ForwardsEveryNotificationUnfiltered) {
  auto receiver = std::make_shared<EventReceiver>();
  zvmorvik::ZVCAudioEventCallback callback(receiver);
  callback.OnEvent("u", 12345, "m1", "p1");  // outside the filter table: still forwarded
  callback.OnWarning("u", 10053, "m2", "");
  callback.OnError("u", -1317, "m3", "p3");
  const int mic = 3, speaker = 4;
  callback.OnMicDeviceAdd(mic, "id", "name");
  callback.OnMicDeviceRemove(mic, "id", "name");
  callback.OnSpeakerDeviceAdd(speaker, "id", "name");
  callback.OnSpeakerDeviceRemove(speaker, "id", "name");
  callback.OnCurrentCapDeviceVolumeChange(mic, "id", 50, false);
  EXPECT_EQ((std::vector<std::string>{"event:u:12345:m1:p1", "warning:u:10053:m2:", "error:u:-1317:m3:p3",
                                      "device:3:11", "device:3:01", "device:4:10", "device:4:00"}),
            receiver->calls);
}

class DataReceiver : public KIVOAudioDataDelegate {
 public:
  explicit DataReceiver(bool answers) : answers_(answers) {}
  // Gives the same answer for every method, so one flag switches the whole receiver on or off.
  bool respondsTo(Method) const override { return answers_; }
  void onAudioEngineMixedAllAudioFrame(zvmorvik::AudioFrame* f) override { mixedAll.push_back(f->length); }
  void onPlayData(std::span<const uint8_t> data, uint64_t ts, int32_t rate, int32_t ch) override {
    play.push_back({data.data(), data.size(), ts, rate, ch});
  }
  void onLocalAudioWriteFail() override { ++writeFails; }
  struct Play {
    // Points at the engine's bytes without copying them, so a test can check the address; the
    // buffer has to outlive the record.
    const uint8_t* data;
    size_t size;
    uint64_t ts;
    int32_t rate;
    int32_t channels;
  };
  std::vector<int> mixedAll;
  std::vector<Play> play;
  int writeFails = 0;

 private:
  bool answers_;
};

TEST(AudioDataAdaptersTest, LendTheEngineFrameToAReceiverThatAnswers) {
  auto receiver = std::make_shared<DataReceiver>(true);
  zvmorvik::AudioMixedAllDataCallbackAdapter mixed(receiver);
  zvmorvik::ZVCAudioPlayoutDataCallback playout(receiver);
  zvmorvik::ZVCAudioFileWriteCallback file(receiver);
  uint8_t pcm[960] = {};
  zvmorvik::AudioFrame frame(pcm, sizeof(pcm));
  frame.sample_rate = 48000;
  frame.channels = 1;
  frame.timestamp_ms = 1234;
  playout.OnPlayoutData(&frame);
  mixed.OnMixedAllData(frame);
  file.OnLocalAudioWriteFail();
  ASSERT_EQ(1u, receiver->play.size());
  EXPECT_EQ(pcm, receiver->play[0].data);  // the engine's own bytes, not a copy
  EXPECT_EQ(960u, receiver->play[0].size);
  EXPECT_EQ(1234u, receiver->play[0].ts);
  EXPECT_EQ(48000, receiver->play[0].rate);
  EXPECT_EQ(1, receiver->play[0].channels);
  // The length is in bytes: 960 bytes hold 480 samples of 16-bit mono.
  EXPECT_EQ(std::vector<int>{960}, receiver->mixedAll);
  EXPECT_EQ(1, receiver->writeFails);
}

// Covers two ways of having no receiver: one that is alive but answers false, and one that has
// been destroyed. The second part has no expectations after the calls; it passes if they return
// without using the dead object.
TEST(AudioDataAdaptersTest, DoNothingForAReceiverThatDoesNotAnswerOrIsGone) {
  uint8_t pcm[64] = {};
  zvmorvik::AudioFrame frame(pcm, sizeof(pcm));
  auto silent = std::make_shared<DataReceiver>(false);
  zvmorvik::ZVCAudioPlayoutDataCallback playout(silent);
  zvmorvik::AudioMixedAllDataCallbackAdapter mixed(silent);
  zvmorvik::ZVCAudioFileWriteCallback file(silent);
  playout.OnPlayoutData(&frame);
  mixed.OnMixedAllData(frame);
  file.OnLocalAudioWriteFail();
  EXPECT_TRUE(silent->play.empty());
  EXPECT_TRUE(silent->mixedAll.empty());
  EXPECT_EQ(0, silent->writeFails);

  auto gone = std::make_shared<DataReceiver>(true);
  zvmorvik::ZVCAudioPlayoutDataCallback orphan(gone);
  auto events = std::make_shared<EventReceiver>();
  zvmorvik::ZVCAudioEventCallback orphanEvents(events);
  // Drops the last strong references, which leaves the adapters with expired ones, as they do not
  // keep their receivers alive.
  gone.reset();
  events.reset();
  orphan.OnPlayoutData(&frame);
  orphanEvents.OnEvent("u", 2029, "m", "p");
  orphanEvents.OnMicDeviceAdd(1, "id", "name");
}

TEST_F(AudioFramesTest, AdaptersDoNothingOnceTheRoomObjectIsReleased) {
  auto frames = std::make_shared<FrameHost>(KIVOAudioFrameDelegate::MethodSet().set());
  setFrameHost(frames);
  // The adapters are given weak pointers to the room object's two interfaces, so they do not delay
  // its destruction, which the wait below depends on.
  const std::weak_ptr<KIVOAudioEngineEventDelegate> eventReceiver = cloud_;
  const std::weak_ptr<KIVOAudioDataDelegate> dataReceiver = cloud_;
  zvmorvik::ZVCAudioEventCallback events(eventReceiver);
  zvmorvik::ZVCAudioPlayoutDataCallback playout(dataReceiver);
  zvmorvik::AudioMixedAllDataCallbackAdapter mixed(dataReceiver);
  zvmorvik::ZVCAudioFileWriteCallback file(dataReceiver);
  std::weak_ptr<TestCloud> weak = cloud_;
  // Kept separately because the queue is still drained after cloud_ has been reset.
  auto queue = cloud_->_queue;
  cloud_->destroyClean();
  cloud_.reset();
  // Blocks already queued may still hold the room object, so the test drains the queue until the
  // last reference is gone. Checking earlier could test a living object.
  ASSERT_TRUE(test::WaitUntil([&] {
    queue->Sync([] {}).wait();
    return weak.expired();
  }));

  // Read after the object is gone, so frames built before that do not count.
  const uint64_t built = FramesBuilt();
  uint8_t pcm[960] = {};
  zvmorvik::AudioFrame frame(pcm, sizeof(pcm));
  playout.OnPlayoutData(&frame);
  mixed.OnMixedAllData(frame);
  file.OnLocalAudioWriteFail();
  events.OnEvent("", 2030, "m", "{\"isChangedToHeadset\":true}");
  events.OnWarning("", 10053, "m", "");
  events.OnError("", -1317, "m", "");
  // Lets any callback posted by mistake run first; otherwise the empty event list below could just
  // mean that it had not arrived yet.
  hostQueue_->Sync([] {}).wait();
  EXPECT_EQ(built, FramesBuilt());
  EXPECT_TRUE(frames->All().empty());
  EXPECT_TRUE(host_->Events().empty());
  // TearDown's queue needs an object.
  cloud_ = std::make_shared<TestCloud>();
  cloud_->init(KIVOCloudImpl::createQueue());
}

// ---- Frame callbacks of the room object ----

TEST_F(AudioFramesTest, NoFrameIsBuiltWithoutAReceiverThatTakesIt) {
  const test::Pcm tone = test::MakeTone(48000, 600, 0.01);
  const auto* bytes = reinterpret_cast<const uint8_t*>(tone.data());
  const size_t size = tone.size() * 2;
  // Sends one frame along each of the four paths: raw, processed, mixed playback and remote user.
  // The frame made here by hand does not raise the counter, so an unchanged count means the room
  // object built none.
  auto deliver = [&] {
    cloud_->onRecordRawPcmData(bytes, size, 10, 48000, 1, false);
    cloud_->onRecordPcmData(bytes, size, 10, 48000, 1);
    cloud_->onPlayData(std::span<const uint8_t>(bytes, size), 10, 48000, 1);
    KIVOAudioFrame userFrame;
    userFrame.data = std::span<const uint8_t>(bytes, size);
    cloud_->remoteUserAudioFrameReceiver()->onRemoteUserAudioFrame(userFrame, "bob");
  };
  uint64_t before = FramesBuilt();
  // First with no receiver at all; the second pass has a receiver that does not implement any of
  // these four callbacks. Both must skip the work of building a frame.
  deliver();
  EXPECT_EQ(before, FramesBuilt());

  // A receiver that takes only the mixed-all frame gets none of these.
  auto mixedAllOnly = std::make_shared<FrameHost>(Only(FM::kOnMixedAllAudioFrame));
  setFrameHost(mixedAllOnly);
  EXPECT_FALSE(cloud_->remoteUserAudioFrameReceiver()->respondsTo(FM::kOnRemoteUserAudioFrame));
  before = FramesBuilt();
  deliver();
  EXPECT_EQ(before, FramesBuilt());
  EXPECT_TRUE(mixedAllOnly->All().empty());
}

TEST_F(AudioFramesTest, EachFrameReachesItsMethodAsALentViewOfTheEngineBytes) {
  auto frames = std::make_shared<FrameHost>(KIVOAudioFrameDelegate::MethodSet().set());
  setFrameHost(frames);
  const test::Pcm tone = test::MakeTone(48000, 600, 0.01);
  const auto* bytes = reinterpret_cast<const uint8_t*>(tone.data());
  const size_t size = tone.size() * 2;
  const uint64_t before = FramesBuilt();
  // The timestamps 11 to 14 follow the order of the calls, so the loop below can tie each record
  // to the call that caused it. No settle is needed, as these frames are delivered during the
  // call.
  cloud_->onRecordRawPcmData(bytes, size, 11, 48000, 1, true);
  cloud_->onRecordPcmData(bytes, size, 12, 48000, 1);
  cloud_->onPlayData(std::span<const uint8_t>(bytes, size), 13, 48000, 1);
  EXPECT_EQ(before + 3, FramesBuilt());

  // A member record hands its PCM through the room object's receiver.
  auto bob = std::make_shared<KIVOUserInfo>();
  bob->userId = "bob";
  bob->setDelegate(cloud_->remoteUserAudioFrameReceiver());
  bob->onAudioPlayData(std::span<const uint8_t>(bytes, size), 14, 48000, 1, {});

  auto seen = frames->All();
  ASSERT_EQ(4u, seen.size());
  const char* methods[] = {"raw", "processed", "mixed", "user"};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(methods[i]);
    EXPECT_EQ(methods[i], seen[i].method);
    EXPECT_EQ(11u + i, seen[i].timestamp);
    EXPECT_EQ(48000, seen[i].sampleRate);
    EXPECT_EQ(1, seen[i].channels);
    ASSERT_EQ(size, seen[i].bytes.size());
    // Rounds to the nearest 10 Hz, so an estimate of 597 still counts as 600. The 10 ms of tone
    // hold six whole periods, which keeps the estimate close.
    EXPECT_EQ(600.0, std::round(test::DominantFrequency(reinterpret_cast<const int16_t*>(seen[i].bytes.data()),
                                                        tone.size(), 48000) / 10) * 10);
  }
  // Stops at index 2, because the remote user's frame comes through the member record and its
  // address is not part of this check.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(bytes, seen[i].address);  // no copy on the audio thread
  EXPECT_EQ("bob", seen[3].userId);
}

TEST_F(AudioFramesTest, MixedAllFrameOwnsACopyAndArrivesOnTheDelegateQueue) {
  // Without a receiver it is still built, then dropped on the delegate queue.
  std::vector<uint8_t> pcm(960);
  // The values wrap after 255, which is fine here: the pattern just has to differ from the zeros
  // written over it later.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(i);
  zvmorvik::AudioFrame frame(pcm.data(), static_cast<int>(pcm.size()));
  frame.sample_rate = 48000;
  frame.channels = 1;
  frame.timestamp_ms = 77;
  uint64_t before = FramesBuilt();
  cloud_->onAudioEngineMixedAllAudioFrame(&frame);
  EXPECT_EQ(before + 1, FramesBuilt());
  // Lets the first frame run through the delegate queue before a receiver exists. Otherwise it
  // could reach the one set next, and two frames would be seen instead of one.
  settle();

  auto frames = std::make_shared<FrameHost>(Only(FM::kOnMixedAllAudioFrame));
  setFrameHost(frames);
  const std::vector<uint8_t> original = pcm;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // While this block waits, nothing else can run on the delegate queue, so the frame posted next
  // stays pending until the source buffer has been overwritten. The gate must be opened before
  // settle(), which would otherwise wait for ever.
  hostQueue_->Async([gate] { gate.wait(); });  // holds the delegate queue
  cloud_->onAudioEngineMixedAllAudioFrame(&frame);
  std::fill(pcm.begin(), pcm.end(), 0);  // the engine reuses its buffer
  EXPECT_TRUE(frames->All().empty());    // not delivered on the calling thread
  release.set_value();
  settle();
  auto seen = frames->All();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("all", seen[0].method);
  // Equal to the bytes from before the overwrite, which shows the copy was made during the call
  // and not at delivery.
  EXPECT_EQ(original, seen[0].bytes);
  EXPECT_EQ(77u, seen[0].timestamp);
  EXPECT_EQ(48000, seen[0].sampleRate);
}

TEST_F(AudioFramesTest, RemovingTheReceiverStopsEveryFrame) {
  auto frames = std::make_shared<FrameHost>(KIVOAudioFrameDelegate::MethodSet().set());
  setFrameHost(frames);
  // Replaces a receiver that took every method, so the unchanged count below comes from the
  // removal and not from the receiver's method set.
  setFrameHost(nullptr);
  uint8_t pcm[320] = {};
  const uint64_t before = FramesBuilt();
  cloud_->onRecordPcmData(pcm, sizeof(pcm), 1, 16000, 1);
  cloud_->onPlayData(std::span<const uint8_t>(pcm, sizeof(pcm)), 1, 16000, 1);
  EXPECT_EQ(before, FramesBuilt());
  EXPECT_TRUE(frames->All().empty());
}

TEST_F(AudioFramesTest, WriteFailureIsWarning7001) {
  cloud_->onLocalAudioWriteFail();
  settle();
  EXPECT_EQ(std::vector<std::string>{"warning:7001:write file failed when recording audio"}, host_->Events());
}

// ---- Engine events ----

TEST_F(AudioFramesTest, RouteChangeFollowsTheHeadsetFlag) {
  // host lists the expected callbacks and passedOn says whether the event also reaches
  // onNotifyEvent(). A true flag gives "route:1,0", false gives the reverse, and the number 1
  // counts as true. Text that does not parse, is not an object or lacks the flag must do neither.
  struct Case {
    const char* params;
    std::vector<std::string> host;
    bool passedOn;
  } cases[] = {
      {"{\"isChangedToHeadset\": true}", {"route:1,0"}, true},
      {"{\"isChangedToHeadset\": false}", {"route:0,1"}, true},
      {"{\"isChangedToHeadset\": 1}", {"route:1,0"}, true},
      {"not json", {}, false},
      {"{\"isChangedToHeadset\": true", {}, false},  // cut short
      {"{}", {}, false},
      {"", {}, false},
      {"[true]", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    auto host = std::make_shared<Host>();
    cloud_->setDelegateValue(host);
    // The room object is shared by all cases, so the notifications are compared as a difference,
    // while each case gets a host of its own with an empty list.
    const size_t notifiedBefore = cloud_->Notified().size();
    cloud_->onAudioEngineEvent("", 2030, "route", c.params);
    settle();
    EXPECT_EQ(c.host, host->Events());
    EXPECT_EQ(c.passedOn ? notifiedBefore + 1 : notifiedBefore, cloud_->Notified().size());
  }
}

TEST_F(AudioFramesTest, FilterRoutesEventsAndWarnings) {
  // Five reports with three outcomes: 10053 and 10046 become host warnings 1205 and 1204, whether
  // they came as a warning or as an event; 12345 and 1205 are not in the table and vanish; 2027 is
  // passed on as an event.
  cloud_->onAudioEngineWarning("", 10053, "restart playout failed", "");
  cloud_->onAudioEngineEvent("", 10046, "start capture failed", "x");
  cloud_->onAudioEngineEvent("", 12345, "unlisted", "");
  cloud_->onAudioEngineWarning("", 1205, "a room id, not an engine code", "");
  cloud_->onAudioEngineEvent("user", 2027, "capture started", "");
  settle();
  EXPECT_EQ((std::vector<std::string>{"warning:1205:restart playout failed", "warning:1204:start capture failed"}),
            host_->Events());
  auto notified = cloud_->Notified();
  ASSERT_EQ(1u, notified.size());
  EXPECT_EQ(2027, notified[0].first);
  EXPECT_EQ("user", notified[0].second["EVT_USERID"].ToString());
  EXPECT_EQ("capture started", notified[0].second["EVT_MSG"].ToString());
  // The successful start, 2027, ends the key point with 0; the failed start reported as 10046 does
  // not end it.
  EXPECT_EQ(std::vector<int32_t>{0}, KeyPointEnds(30002));
}

class EventSink : public zvmorvik::ZVIEventRecorderDelegate {
 public:
  void onEventMsg(zvmorvik::ZVCEventMsg msg) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(msg);
  }
  std::mutex mutex;
  std::vector<zvmorvik::ZVCEventMsg> events;
};

TEST_F(AudioFramesTest, MicrophonePermissionErrorEndsTheCaptureKeyPointAndIsRecorded) {
  auto sink = std::make_shared<EventSink>();
  // Registered before the error is reported, and removed after settle(), so the sink is in place
  // for the whole time the event may be recorded.
  zvmorvik::ZVCEventRecorder::getInstance()->addEventListener(kLocalStatusId, sink);
  cloud_->onAudioEngineError("me", -1317, "no permission", "mic");
  settle();
  zvmorvik::ZVCEventRecorder::getInstance()->removeEventListener(kLocalStatusId, sink);

  EXPECT_EQ(std::vector<int32_t>{-1317}, KeyPointEnds(30002));
  {
    std::lock_guard<std::mutex> lock(sink->mutex);
    // Searches by id, because the recorder may deliver other events to this listener as well.
    auto it = std::find_if(sink->events.begin(), sink->events.end(),
                           [](const zvmorvik::ZVCEventMsg& m) { return m.event_id() == 2002; });
    ASSERT_NE(it, sink->events.end());
    EXPECT_EQ(4u, it->uint32_param1());
    EXPECT_EQ(1u, it->video_stream_type());
  }
  auto notified = cloud_->Notified();
  ASSERT_EQ(1u, notified.size());
  EXPECT_EQ(-1317, notified[0].first);
  EXPECT_EQ(-1317, notified[0].second["EVT_ID"].ToInt());
  // The message and the params text are joined by a comma into the one message field.
  EXPECT_EQ("no permission,mic", notified[0].second["EVT_MSG"].ToString());
  EXPECT_EQ("me", notified[0].second["EVT_USERID"].ToString());
  EXPECT_TRUE(host_->Events().empty());  // errors bypass the filter's warnings
}

TEST_F(AudioFramesTest, OtherCaptureErrorsEndTheKeyPointWithTheirCode) {
  // -1400 is the counterexample: it must be passed on like the others, giving four notifications,
  // but it ends no key point, which leaves three codes.
  for (int32_t code : {-1319, -1318, -1302, -1400}) cloud_->onAudioEngineError("", code, "m", "p");
  settle();
  EXPECT_EQ((std::vector<int32_t>{-1319, -1318, -1302}), KeyPointEnds(30002));
  EXPECT_EQ(4u, cloud_->Notified().size());
}

TEST_F(AudioFramesTest, ExitNoticeWaitsForCaptureToStop) {
  // Three different reports can mean that capture has ended: the stop event, a failed stop
  // reported as a warning, and the stop error. Each must release the exit notice, and the error
  // has a log line of its own.
  struct Case {
    const char* name;
    std::function<void(TestCloud&)> report;
    std::vector<std::string> host;
    const char* line;
  } cases[] = {
      {"event 2029", [](TestCloud& c) { c.onAudioEngineEvent("", 2029, "capture stopped", ""); }, {"exit:0"},
       "notify exiting room after stopping audio capture! self:"},
      {"warning 10047",
       [](TestCloud& c) { c.onAudioEngineWarning("", 10047, "stop capture failed", ""); },
       {"exit:0", "warning:1204:stop capture failed"}, "notify exiting room after stopping audio capture! self:"},
      {"error -1320", [](TestCloud& c) { c.onAudioEngineError("", -1320, "stop failed", ""); }, {"exit:0"},
       "notify exiting room after stopping audio capture failed! self:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<Host>();
    cloud_->setDelegateValue(host);
    {
      // Cleared for each case, because the first two expect the same log line and a leftover would
      // make the count 2.
      std::lock_guard<std::mutex> lock(LogLines::mu);
      LogLines::lines.clear();
    }
    zvf_log_set_hooker(&LogLines::Hook);
    // Sets up the waiting state: the room has been left but capture is still running. The report
    // takes away the second condition and so triggers the notice.
    onQueue([&] { cloud_->exitedRoomFlags = KIVOCloudImpl::kExitedRoomLeft | KIVOCloudImpl::kExitedCaptureRunning; });
    c.report(*cloud_);
    c.report(*cloud_);  // a repeated report finds nothing left to tell
    settle();
    // Removed after settle(), so lines written on the queues are still collected.
    zvf_log_set_hooker(nullptr);
    auto events = host->Events();
    // Both lists are sorted, so the order of the exit notice and the warning is not part of the
    // check.
    std::sort(events.begin(), events.end());
    auto expected = c.host;
    // Must run before the sort, as it relies on the warning being last in the table row. That case
    // then expects one "exit:0" and two warnings, while the others expect just the notice.
    if (expected.size() > 1) expected.push_back(expected.back());  // the warning comes with each report
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, events);
    EXPECT_EQ(1, LogLines::Count(c.line));
    // Both flags must be cleared, which is why the second report has nothing to announce.
    onQueue([&] { EXPECT_EQ(0, cloud_->exitedRoomFlags); });
  }
}

TEST_F(AudioFramesTest, CaptureStopInsideTheRoomTellsNothing) {
  // Without the left flag the user is still in the room, so the end of capture clears the running
  // flag and tells the host nothing.
  onQueue([&] { cloud_->exitedRoomFlags = KIVOCloudImpl::kExitedCaptureRunning; });
  cloud_->onAudioEngineEvent("", 2029, "capture stopped", "");
  settle();
  EXPECT_TRUE(host_->Events().empty());
  onQueue([&] { EXPECT_EQ(0, cloud_->exitedRoomFlags); });
}

}  // namespace
}  // namespace kivo::api
