// A host may destroy the shared room object and ask for the next one from
// inside any of its callbacks. From the delegate queue's callbacks (enter,
// exit, statistics, the mixed-all frame) the next object is made there and
// then; from the PCM callbacks, which run on the audio engine's own threads,
// the request is refused with an inert handle and a log line. Either way
// nothing hangs: the callback returns, and the next sharedInstance from
// another thread makes a working object that publishes audio.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <span>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/kivo_cloud.h"
#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_cloud_test_fixture.h"
#include "api/kivo_records.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/audio_frame.h"
#include "platform/dispatch_queue.h"
#include "support/test_signals.h"
#include "support/test_support.h"

namespace kivo::api {
namespace {

using zvmorvik::audio::AudioEngine;
constexpr auto kDeadline = std::chrono::seconds(20);

enum class Kind { kCaptured, kProcessed, kRemoteUser, kMixedPlay, kMixedAll, kEnter, kExit, kStatistics };

// What the callback saw when it asked for the next object.
struct Outcome {
  bool madeInside = false;  // the handle it got was a live object
};

// The first callback of `kind` destroys the shared object and asks for the
// next one.
class Recreator {
 public:
  explicit Recreator(Kind kind) : kind_(kind) {}
  std::future<Outcome> done() { return promise_.get_future(); }
  void maybeRecreate(Kind kind) {
    if (kind != kind_ || fired_.exchange(true)) return;
    KIVOCloud::destroySharedIntance();
    std::shared_ptr<KIVOCloud> next = KIVOCloud::sharedInstance();
    Outcome outcome;
    outcome.madeInside = next && KIVOCloudImpl::existingSharedInstance() != nullptr;
    promise_.set_value(outcome);
  }

 private:
  const Kind kind_;
  std::atomic<bool> fired_{false};
  std::promise<Outcome> promise_;
};

class RecreatingHost : public KIVOCloudDelegate {
 public:
  explicit RecreatingHost(std::shared_ptr<Recreator> r) : r_(std::move(r)) {}
  void onEnterRoom(int64_t) override { r_->maybeRecreate(Kind::kEnter); }
  void onExitRoom(int64_t) override { r_->maybeRecreate(Kind::kExit); }
  void onStatistics(std::shared_ptr<KIVOStatistics>) override { r_->maybeRecreate(Kind::kStatistics); }

 private:
  std::shared_ptr<Recreator> r_;
};

class RecreatingFrames : public KIVOAudioFrameDelegate {
 public:
  explicit RecreatingFrames(std::shared_ptr<Recreator> r) : r_(std::move(r)) {}
  void onCapturedRawAudioFrame(KIVOAudioFrame&) override { r_->maybeRecreate(Kind::kCaptured); }
  void onLocalProcessedAudioFrame(KIVOAudioFrame&) override { r_->maybeRecreate(Kind::kProcessed); }
  void onRemoteUserAudioFrame(KIVOAudioFrame&, const std::string&) override { r_->maybeRecreate(Kind::kRemoteUser); }
  void onMixedPlayAudioFrame(KIVOAudioFrame&) override { r_->maybeRecreate(Kind::kMixedPlay); }
  void onMixedAllAudioFrame(KIVOAudioFrame&) override { r_->maybeRecreate(Kind::kMixedAll); }

 private:
  std::shared_ptr<Recreator> r_;
};

struct Case {
  const char* name;
  Kind kind;
  bool madeInside;  // the delegate queue's callbacks make the next object
};

const Case kCases[] = {
    {"captured PCM", Kind::kCaptured, false},     {"processed PCM", Kind::kProcessed, false},
    {"remote user PCM", Kind::kRemoteUser, false}, {"mixed-play PCM", Kind::kMixedPlay, false},
    {"mixed-all PCM", Kind::kMixedAll, true},      {"enter", Kind::kEnter, true},
    {"exit", Kind::kExit, true},                   {"statistics", Kind::kStatistics, true},
};

// Runs `call` on a thread of its own, as an engine thread would; false when
// it has not returned by the deadline.
bool RunOnOwnThread(std::function<void()> call) {
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> returned = finished->get_future();
  std::thread([call = std::move(call), finished] {
    call();
    finished->set_value();
  }).detach();
  return returned.wait_for(kDeadline) == std::future_status::ready;
}

// A 10 ms block of a tone at 48 kHz, mono.
std::vector<uint8_t> ToneBlock() {
  const auto samples = kivo::test::MakeTone(48000, 440, 0.01);
  std::vector<uint8_t> bytes(samples.size() * 2);
  memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

class RecreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process_.SetUp([](zvmorvik::KivoTerminalType, uint32_t) { return std::make_shared<AudioCore>(); });
  }
  void TearDown() override {
    KIVOCloud::destroySharedIntance();
    // The next object made here waits for the last one's queue to drain.
    RunOnOwnThread([] {
      KIVOCloud::sharedInstance();
      KIVOCloud::destroySharedIntance();
    });
    process_.TearDown();
  }

  // Makes the callback of `kind` come.
  void Trigger(Kind kind, const std::shared_ptr<KIVOCloud>& cloud) {
    std::shared_ptr<KIVOCloudImpl> impl = KIVOCloudImpl::existingSharedInstance();
    ASSERT_TRUE(impl);
    // The receivers set just before are in place.
    impl->_queue->Sync([] {}).wait();
    const std::vector<uint8_t> block = ToneBlock();
    switch (kind) {
      case Kind::kCaptured:
      case Kind::kProcessed:
        // The microphone runs on the engine's capture and stream threads.
        cloud->startLocalAudio(1);
        break;
      case Kind::kRemoteUser:
        // As a member's jitter buffer delivers its decoded PCM.
        RunOnOwnThread([impl, block] {
          KIVOAudioFrame frame;
          frame.data = std::span<const uint8_t>(block);
          frame.sampleRate = 48000;
          frame.channels = 1;
          impl->onRemoteUserAudioFrame(frame, "bob");
        });
        break;
      case Kind::kMixedPlay:
        // As the playout thread hands its mix over.
        RunOnOwnThread([impl, block] { impl->onPlayData(std::span<const uint8_t>(block), 0, 48000, 1); });
        break;
      case Kind::kMixedAll:
        RunOnOwnThread([impl, block] {
          zvmorvik::AudioFrame frame(const_cast<uint8_t*>(block.data()), static_cast<int>(block.size()));
          frame.sample_rate = 48000;
          frame.channels = 1;
          frame.length = static_cast<int>(block.size());
          impl->onAudioEngineMixedAllAudioFrame(&frame);
        });
        break;
      case Kind::kEnter:
        // Refused parameters: onEnterRoom(<0) at once.
        cloud->enterRoom(std::make_shared<KIVOParams>(), 0);
        break;
      case Kind::kExit: {
        // Entered (the room core's report), then left: onExitRoom(0).
        auto params = std::make_shared<KIVOParams>();
        params->sdkAppId = 1400000001;
        params->userId = "alice";
        params->userSig = "sig";
        params->roomId = 4321;
        cloud->enterRoom(params, 0);
        impl->_queue->Sync([] {}).wait();
        impl->onEnterRoom(0, "");
        cloud->exitRoom();
        break;
      }
      case Kind::kStatistics:
        // Entered: the statistics start at once.
        impl->onEnterRoom(0, "");
        break;
    }
  }

  RoomObjectProcess process_;
};

TEST_F(RecreateTest, EveryCallbackKindMakesTheNextObjectOrRefusesAndNothingHangs) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto recreator = std::make_shared<Recreator>(c.kind);
    auto host = std::make_shared<RecreatingHost>(recreator);
    auto frames = std::make_shared<RecreatingFrames>(recreator);
    std::future<Outcome> done = recreator->done();
    {
      std::shared_ptr<KIVOCloud> cloud = KIVOCloud::sharedInstance();
      cloud->setDelegateQueue(platform::DispatchQueue::Create("RecreateHost"));
      cloud->setDelegate(host);
      cloud->setAudioFrameDelegate(frames);
      Trigger(c.kind, cloud);
    }
    ASSERT_EQ(std::future_status::ready, done.wait_for(kDeadline)) << "the callback never returned";
    const Outcome outcome = done.get();
    EXPECT_EQ(c.madeInside, outcome.madeInside);

    // From the test's thread the next object comes (or is there) and
    // publishes the microphone.
    std::shared_ptr<KIVOCloud> next;
    ASSERT_TRUE(RunOnOwnThread([&next] { next = KIVOCloud::sharedInstance(); })) << "sharedInstance hangs";
    ASSERT_TRUE(next);
    ASSERT_TRUE(KIVOCloudImpl::existingSharedInstance());
    next->setAudioFrameDelegate(nullptr);
    next->startLocalAudio(1);
    EXPECT_TRUE(kivo::test::WaitUntil([] { return AudioEngine::GetInstance()->local_audio_started(); }, kDeadline));
    next->stopLocalAudio();
    next.reset();
    ASSERT_TRUE(RunOnOwnThread([] { KIVOCloud::destroySharedIntance(); }));
  }
}

// Holds a room object and lets go of it from inside the engine's mixed-all
// delivery, as an engine callback in flight does when the host drops the
// object meanwhile: the delivery runs on the capture processing thread,
// under the engine's mixer lock.
class LastHolder : public zvmorvik::audio::MixedAllDataCallback {
 public:
  explicit LastHolder(std::shared_ptr<KIVOCloudImpl> cloud) : cloud_(std::move(cloud)) {}
  void OnMixedAllData(zvmorvik::AudioFrame const&) override {
    if (!armed.load() || returned.load()) return;
    cloud_.reset();
    returned = true;
  }
  std::atomic<bool> armed{false};
  std::atomic<bool> returned{false};

 private:
  std::shared_ptr<KIVOCloudImpl> cloud_;  // let go on the delivering thread once armed
};

class LastReferenceTest : public CloudTestFixture {};

TEST_F(LastReferenceTest, LetGoInsideAnEngineDeliveryTheObjectIsDestroyedOnItsQueueAndNothingHangs) {
  cloud_->startLocalAudio(1);
  ASSERT_TRUE(kivo::test::WaitUntil([] { return AudioEngine::GetInstance()->local_audio_started(); }, kDeadline));
  auto holder = std::make_shared<LastHolder>(cloud_);
  AudioEngine::GetInstance()->SetMixedAllDataCallback(holder);
  std::weak_ptr<KIVOCloudImpl> weak = cloud_;
  KIVODispatchQueuePtr queue = cloud_->_queue;
  cloud_.reset();  // the holder has the last reference
  holder->armed = true;
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return holder->returned.load(); }, kDeadline))
      << "the delivery that let go of the object never returned";
  queue->Sync([] {}).wait();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace kivo::api
