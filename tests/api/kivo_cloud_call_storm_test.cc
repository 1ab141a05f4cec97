// A storm of mute calls queues one task per kind (in the order the calls
// came), and what a destroyed room object still had queued when the next
// object took the audio engine over runs as a no-op: the next object
// publishes its microphone unmuted.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/kivo_cloud_test_fixture.h"
#include "audio/engine/local_audio_stream.h"

namespace kivo::api {
namespace {

using zvmorvik::audio::AudioEngine;
constexpr auto kDeadline = std::chrono::seconds(20);
constexpr int kThreads = 8;
constexpr int kCallsPerThread = 20000;

// Holds `queue` busy until the returned promise is set.
std::shared_ptr<std::promise<void>> Block(const KIVODispatchQueuePtr& queue) {
  auto gate = std::make_shared<std::promise<void>>();
  auto entered = std::make_shared<std::promise<void>>();
  std::shared_future<void> open = gate->get_future().share();
  std::future<void> running = entered->get_future();
  queue->Async([open, entered] {
    entered->set_value();
    open.wait();
  });
  running.wait();
  return gate;
}

size_t CountPrefix(const std::vector<std::string>& calls, const std::string& prefix) {
  return static_cast<size_t>(
      std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

void Storm(const std::function<void(int)>& call) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&call, t] {
      for (int i = 0; i < kCallsPerThread; ++i) call(t * kCallsPerThread + i);
    });
  }
  for (auto& thread : threads) thread.join();
}

class CallStormTest : public CloudTestFixture {};

TEST_F(CallStormTest, MuteCallsCoalesceAndKeepTheirOrder) {
  cloud_->startLocalAudio(1);
  settle();
  core_->Clear();
  {
    auto gate = Block(cloud_->_queue);
    Storm([this](int) { cloud_->muteLocalAudio(true); });
    // Another call in between ends the coalescing: the last mute is a task
    // of its own after it, and wins.
    cloud_->setAudioPlayoutVolume(80);
    cloud_->muteLocalAudio(false);
    cloud_->muteLocalAudio(true);
    cloud_->muteLocalAudio(false);
    gate->set_value();
  }
  settle();
  const auto calls = core_->Calls();
  // One task for the storm, or a few where the engine's own reports were
  // posted in between (each ends the coalescing to keep the order).
  EXPECT_LT(CountPrefix(calls, "Mute(1,1"), 100u) << "a task per call";
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(0u, calls.back().rfind("Mute(1,0", 0)) << "the last call wins: " << calls.back();
  // The engine's local stream applies the mute on its own thread, after the
  // room object's queue has run it.
  EXPECT_TRUE(kivo::test::WaitUntil(
      [] { return !AudioEngine::GetInstance()->GetLocalAudioStream()->GetPublishMuteForTesting(); }, kDeadline))
      << "the engine's stream stayed muted";
}

// The host's storm before the destroy, with the old queue still busy when
// the next object takes the engine over (as when sharedInstance stopped
// waiting for it): none of the old object's queued calls reach the engine.
TEST_F(CallStormTest, ADestroyedObjectsQueuedCallsDoNotReachTheNextObject) {
  cloud_->_engineGeneration.store(KIVOCloudImpl::claimAudioEngine());
  cloud_->startLocalAudio(1);
  settle();
  const auto oldQueue = cloud_->_queue;
  auto gate = Block(oldQueue);
  Storm([this](int i) {
    cloud_->muteLocalAudio(true);
    if (i % 1000 == 0) cloud_->setAudioCaptureVolume(10);
  });
  cloud_->destroyClean();

  // The next object, made while the old queue is still held.
  std::shared_ptr<KIVOCloudImpl> old = std::move(cloud_);
  const uint64_t generation = KIVOCloudImpl::claimAudioEngine();
  cloud_ = KIVOCloudImpl::initInternal();
  cloud_->_engineGeneration.store(generation);
  cloud_->setDelegateQueueValue(hostQueue_);
  cloud_->setDelegateValue(host_);
  cloud_->startLocalAudio(1);
  settle();
  ASSERT_TRUE(AudioEngine::GetInstance()->local_audio_started());

  // Now the old queue runs what it held, tear-down included.
  gate->set_value();
  old.reset();
  ASSERT_EQ(std::future_status::ready, oldQueue->Sync([] {}).wait_for(kDeadline));
  settle();
  EXPECT_TRUE(AudioEngine::GetInstance()->local_audio_started()) << "the old tear-down stopped the new microphone";
  EXPECT_FALSE(AudioEngine::GetInstance()->GetLocalAudioStream()->GetPublishMuteForTesting());
  EXPECT_EQ(100, AudioEngine::GetInstance()->GetSoftwareCaptureVolume());
}

}  // namespace
}  // namespace kivo::api
