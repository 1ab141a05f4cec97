// The synchronous and asynchronous 3A holders and the processor manager's
// routing, driven through the recording processor (which halves captured
// audio, so processing is audible) and a test device as delegate.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/engine/inline_pass_thread.h"
#include "audio/processing/audio_3a_async_processor.h"
#include "audio/processing/audio_3a_processing_factory_manager.h"
#include "audio/processing/audio_3a_processor_manager.h"
#include "audio/processing/audio_3a_sync_processor.h"
#include "recording_3a.h"
#include "support/test_signals.h"
#include "support/test_support.h"

namespace zvmorvik::audio {
namespace {

using kivo::test::LogCapture;
using kivo::test::Pcm;
using kivo::test::Recorder3a;
using kivo::test::ScopedRecordingFactory;
using kivo::test::WaitUntil;

// One frame over a slice of interleaved PCM (owned copy).
AudioFrame MakeFrame(const int16_t* pcm, int samples_per_channel, int rate, int channels, uint32_t ts = 0) {
  const int bytes = samples_per_channel * channels * 2;
  AudioFrame frame(bytes);
  std::memcpy(frame.data, pcm, static_cast<size_t>(bytes));
  frame.length = bytes;
  frame.sample_rate = static_cast<uint32_t>(rate);
  frame.channels = static_cast<uint32_t>(channels);
  frame.bits_per_sample = 16;
  frame.samples_per_channel = static_cast<uint32_t>(samples_per_channel);
  frame.timestamp_ms = ts;
  return frame;
}

struct Delivered {
  Pcm pcm;
  uint32_t rate = 0;
  uint32_t channels = 0;
  uint32_t timestamp_ms = 0;
  bool inline_pass_allowed = false;  // delivered on a thread that may publish in line
};

// Collects processed frames; answers the decision it is given.
class TestDevice : public Audio3aProcessorDelegate {
 public:
  Audio3aStrategyResult onGet3aStrategy() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return result_;
  }
  void onSend3aProcessedData(AudioFrame* frame) override {
    Delivered d;
    const auto* s = reinterpret_cast<const int16_t*>(frame->data);
    d.pcm.assign(s, s + frame->length / 2);
    d.rate = frame->sample_rate;
    d.channels = frame->channels;
    d.timestamp_ms = frame->timestamp_ms;
    d.inline_pass_allowed = InlineCapturePassAllowedOnThisThread();
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(std::move(d));
  }
  void SetResult(int aec, int ans, int agc, bool sync) {
    std::lock_guard<std::mutex> lock(mutex_);
    result_.config = Audio3aConfig{aec, ans, agc, nullptr};
    result_.sync_enabled = sync;
  }
  std::vector<Delivered> Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  size_t Count() { return Frames().size(); }
  Pcm Joined() {
    Pcm all;
    for (auto& f : Frames()) all.insert(all.end(), f.pcm.begin(), f.pcm.end());
    return all;
  }

 private:
  std::mutex mutex_;
  Audio3aStrategyResult result_;
  std::vector<Delivered> frames_;
};

class Audio3aProcessorsTest : public ::testing::Test {
 protected:
  void SetUp() override { Recorder3a::Get().Clear(); }
  void TearDown() override { Recorder3a::Get().Open(); }
  ScopedRecordingFactory factory_;
};

// A barrier on the worker: a setConfig queued now has run once the
// processor records it (everything queued before it has run too).
void DrainWorker(Audio3aAsyncProcessor& async) {
  const int before = Recorder3a::Get().Count("config");
  async.setConfig(Audio3aConfig{});
  ASSERT_TRUE(WaitUntil([&] { return Recorder3a::Get().Count("config") > before; }));
}

// ---- Synchronous ----

TEST_F(Audio3aProcessorsTest, SyncStereoIsProcessedAsMono20msPiecesAndReturnedStereo) {
  auto sync = Audio3aSyncProcessor::Create();
  sync->Start(Audio3aProcessingFactoryManager::GetInstance()->GetFactory());
  sync->SetConfig(Audio3aConfig{100, 100, 0, nullptr});
  const Pcm tone = kivo::test::MakeTone(48000, 1000, 1.0, -6, 2);
  Pcm out;
  for (size_t pos = 0; pos + 1920 <= tone.size(); pos += 1920) {  // 20 ms stereo
    AudioFrame frame = MakeFrame(tone.data() + pos, 960, 48000, 2);
    sync->ProcessCapturedData(&frame);
    ASSERT_EQ(frame.channels, 2u);
    const auto* s = reinterpret_cast<const int16_t*>(frame.data);
    out.insert(out.end(), s, s + frame.length / 2);
  }
  for (const auto& call : Recorder3a::Get().Calls("capture")) {
    EXPECT_EQ(call.channels, 1);
    EXPECT_EQ(call.rate, 48000);
    EXPECT_EQ(call.bytes, 1920);
  }
  EXPECT_GE(Recorder3a::Get().Count("capture"), 45);
  // Both channels carry the processed (halved) tone, clean and aligned.
  const Pcm left = kivo::test::TakeChannel(out, 2, 0);
  const Pcm right = kivo::test::TakeChannel(out, 2, 1);
  const Pcm in_left = kivo::test::TakeChannel(tone, 2, 0);
  const size_t skip = 4800;
  ASSERT_GT(left.size(), skip + 9600);
  EXPECT_NEAR(kivo::test::RmsDbfs(left.data() + skip, 9600), kivo::test::RmsDbfs(in_left) - 6.02, 0.5);
  EXPECT_LT(kivo::test::ThdNDb(left.data() + skip, 9600, 48000, 1000), -40);
  EXPECT_LT(kivo::test::ThdNDb(right.data() + skip, 9600, 48000, 1000), -40);
  EXPECT_GT(kivo::test::SnrAfterAlignmentDb(in_left, left, 2400), 30);
  sync->Stop();
  EXPECT_EQ(Recorder3a::Get().Count("destroy"), 1);
}

TEST_F(Audio3aProcessorsTest, SyncZeroLevelsLeaveTheFrameAndDropPartialAudio) {
  auto sync = Audio3aSyncProcessor::Create();
  sync->Start(Audio3aProcessingFactoryManager::GetInstance()->GetFactory());
  sync->SetConfig(Audio3aConfig{0, 60, 0, nullptr});
  const Pcm tone = kivo::test::MakeTone(48000, 440, 0.1, -10, 1);
  AudioFrame half = MakeFrame(tone.data(), 480, 48000, 1);  // 10 ms: not a whole piece yet
  sync->ProcessCapturedData(&half);
  EXPECT_EQ(half.length, 0);
  EXPECT_TRUE(sync->has_callbacker());

  sync->SetConfig(Audio3aConfig{});
  AudioFrame frame = MakeFrame(tone.data(), 960, 48000, 1);
  sync->ProcessCapturedData(&frame);
  EXPECT_FALSE(sync->has_callbacker());
  ASSERT_EQ(frame.length, 1920);
  EXPECT_EQ(std::memcmp(frame.data, tone.data(), 1920), 0);
  EXPECT_EQ(Recorder3a::Get().Count("capture"), 0);
  sync->Stop();
  EXPECT_EQ(sync->config().ans_level, 0);
}

TEST_F(Audio3aProcessorsTest, SyncWithoutProcessorOrStartLeavesAudioAndStopOnlyClears) {
  auto sync = Audio3aSyncProcessor::Create();
  sync->SetAecLevel(100);
  sync->Stop();  // never started: config and callbacker cleared only
  EXPECT_EQ(sync->config().aec_level, 0);
  EXPECT_EQ(Recorder3a::Get().Count("destroy"), 0);
  sync->SetAnsLevel(100);
  const Pcm tone = kivo::test::MakeTone(16000, 500, 0.02, -6, 1);
  AudioFrame frame = MakeFrame(tone.data(), 320, 16000, 1);
  sync->ProcessCapturedData(&frame);
  ASSERT_EQ(frame.length, 640);
  EXPECT_EQ(std::memcmp(frame.data, tone.data(), 640), 0);
  sync->ReceivePlayedData(frame);
  EXPECT_EQ(Recorder3a::Get().Count("played"), 0);
}

// ---- Asynchronous ----

TEST_F(Audio3aProcessorsTest, AsyncStereo48kComesBackMonoAtTheOutputRateWithItsTimeStamps) {
  auto device = std::make_shared<TestDevice>();
  Audio3aAsyncProcessor async(device);
  async.start(Audio3aProcessingFactoryManager::GetInstance()->GetFactory(), 48000, 32000);
  ASSERT_TRUE(WaitUntil([&] { return async.isStarted(); }));
  // One second of a tone, then one second of speech, both channels equal.
  Pcm input = kivo::test::MakeTone(48000, 1000, 1.0, -6, 2);
  const Pcm speech = kivo::test::LoadSpeech(48000);
  for (size_t i = 0; i < 48000; ++i) {
    input.push_back(speech[i]);
    input.push_back(speech[i]);
  }
  int frames = 0;
  for (size_t pos = 0; pos + 1920 <= input.size(); pos += 1920, ++frames) {
    AudioFrame frame = MakeFrame(input.data() + pos, 960, 48000, 2, 5000 + 20 * frames);
    async.processCaptureData(frame);
    // Pace like a device so the 32 buffers never run out.
    ASSERT_TRUE(WaitUntil([&] { return device->Count() == static_cast<size_t>(frames + 1); }));
  }
  const auto delivered = device->Frames();
  ASSERT_EQ(delivered.size(), 100u);
  for (size_t i = 0; i < delivered.size(); ++i) {
    EXPECT_EQ(delivered[i].rate, 48000u);
    EXPECT_EQ(delivered[i].channels, 1u);
    EXPECT_EQ(delivered[i].pcm.size(), 960u);
    EXPECT_EQ(delivered[i].timestamp_ms, 5000u + 20u * i);
    // The worker publishes what it delivers itself (no hand-off per frame).
    EXPECT_TRUE(delivered[i].inline_pass_allowed);
  }
  for (const auto& call : Recorder3a::Get().Calls("capture")) {
    EXPECT_EQ(call.rate, 32000);
    EXPECT_EQ(call.channels, 1);
    EXPECT_EQ(call.bytes, 1280);
  }
  const Pcm all = device->Joined();
  const Pcm in_left = kivo::test::TakeChannel(input, 2, 0);
  const Pcm tone_in(in_left.begin(), in_left.begin() + 48000);
  const Pcm tone_out(all.begin(), all.begin() + 48000);
  const size_t skip = 4800;
  EXPECT_NEAR(kivo::test::DominantFrequency(tone_out.data() + skip, 19200, 48000), 1000, 5);
  EXPECT_NEAR(kivo::test::RmsDbfs(tone_out.data() + skip, 19200), kivo::test::RmsDbfs(tone_in) - 6.02, 0.5);
  EXPECT_LT(kivo::test::ThdNDb(tone_out.data() + skip, 19200, 48000, 1000), -35);
  // Speech: the delay of both conversions is small and the audio intact.
  const Pcm speech_in(in_left.begin() + 48000, in_left.end());
  const Pcm speech_out(all.begin() + 48000, all.end());
  const int delay = kivo::test::FindDelay(speech_in, speech_out, 960);
  EXPECT_LT(delay, 240);  // under 5 ms
  EXPECT_GT(kivo::test::SnrAfterAlignmentDb(speech_in, speech_out, 960), 20);
  async.stop();
  ASSERT_TRUE(WaitUntil([&] { return !async.isStarted(); }));
  EXPECT_EQ(Recorder3a::Get().Count("destroy"), 1);
}

TEST_F(Audio3aProcessorsTest, AsyncKeepsLeftoversUnder20msForTheNextFrame) {
  auto device = std::make_shared<TestDevice>();
  Audio3aAsyncProcessor async(device);
  async.start(Audio3aProcessingFactoryManager::GetInstance()->GetFactory(), 16000, 16000);
  ASSERT_TRUE(WaitUntil([&] { return async.isStarted(); }));
  const Pcm speech = kivo::test::LoadSpeech(16000);
  async.processCaptureData(MakeFrame(speech.data(), 480, 16000, 1));  // 30 ms
  DrainWorker(async);
  EXPECT_EQ(device->Count(), 1u);
  async.processCaptureData(MakeFrame(speech.data() + 480, 160, 16000, 1));  // + 10 ms
  ASSERT_TRUE(WaitUntil([&] { return device->Count() == 2; }));
  // Same rate both ways: what comes out is the speech, halved, in order.
  const Pcm out = device->Joined();
  ASSERT_EQ(out.size(), 640u);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], static_cast<int16_t>(speech[i] / 2)) << i;
}

TEST_F(Audio3aProcessorsTest, AsyncStopMakesEveryQueuedFrameInert) {
  auto device = std::make_shared<TestDevice>();
  Audio3aAsyncProcessor async(device);
  async.start(Audio3aProcessingFactoryManager::GetInstance()->GetFactory(), 48000, 48000);
  ASSERT_TRUE(WaitUntil([&] { return async.isStarted(); }));
  Recorder3a::Get().CloseGate();
  async.setConfig(Audio3aConfig{100, 0, 0, nullptr});  // holds the worker
  const Pcm tone = kivo::test::MakeTone(48000, 300, 0.2, -6, 1);
  for (int i = 0; i < 10; ++i) async.processCaptureData(MakeFrame(tone.data() + 960 * i, 960, 48000, 1));
  async.receivePlayedData(MakeFrame(tone.data(), 960, 48000, 1));
  async.stop();
  async.processCaptureData(MakeFrame(tone.data(), 960, 48000, 1));  // may still pass the quick filter
  Recorder3a::Get().Open();
  ASSERT_TRUE(WaitUntil([&] { return !async.isStarted() && Recorder3a::Get().Count("destroy") == 1; }));
  async.start(Audio3aProcessingFactoryManager::GetInstance()->GetFactory(), 48000, 48000);
  DrainWorker(async);
  EXPECT_EQ(device->Count(), 0u);
  EXPECT_EQ(Recorder3a::Get().Count("capture"), 0);
  EXPECT_EQ(Recorder3a::Get().Count("played"), 0);
  EXPECT_EQ(async.dropped_frame_count(), 0u);
}

TEST_F(Audio3aProcessorsTest, AsyncDropsAndCountsA33rdWaitingFrame) {
  auto device = std::make_shared<TestDevice>();
  Audio3aAsyncProcessor async(device);
  async.start(Audio3aProcessingFactoryManager::GetInstance()->GetFactory(), 48000, 48000);
  ASSERT_TRUE(WaitUntil([&] { return async.isStarted(); }));
  Recorder3a::Get().CloseGate();
  async.setConfig(Audio3aConfig{100, 0, 0, nullptr});
  const Pcm tone = kivo::test::MakeTone(48000, 300, 1.0, -6, 1);
  for (int i = 0; i < 33; ++i) async.processCaptureData(MakeFrame(tone.data() + 960 * i, 960, 48000, 1));
  EXPECT_EQ(async.dropped_frame_count(), 1u);
  // A frame larger than a buffer (100 ms of 48 kHz stereo) is refused too.
  const Pcm big = kivo::test::MakeTone(48000, 300, 0.1, -6, 2);
  Recorder3a::Get().Open();
  DrainWorker(async);
  async.processCaptureData(MakeFrame(big.data(), 4800, 48000, 2));
  EXPECT_EQ(async.dropped_frame_count(), 2u);
  DrainWorker(async);
  EXPECT_EQ(device->Count(), 32u);
  // The 32 that waited come out whole and in order.
  const Pcm out = device->Joined();
  ASSERT_EQ(out.size(), 32u * 960u);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], static_cast<int16_t>(tone[i] / 2)) << i;
}

// Captured and played frames queued from two threads at once, as a device
// cycle queues both: a wake-up is skipped while one is pending, and still
// every frame is processed (or counted as dropped), the captured ones whole
// and in order.
TEST_F(Audio3aProcessorsTest, AsyncFramesFromTwoThreadsAreAllProcessedInOrder) {
  auto device = std::make_shared<TestDevice>();
  Audio3aAsyncProcessor async(device);
  async.start(Audio3aProcessingFactoryManager::GetInstance()->GetFactory(), 48000, 48000);
  ASSERT_TRUE(WaitUntil([&] { return async.isStarted(); }));
  constexpr int kFrames = 400;
  const Pcm tone = kivo::test::MakeTone(48000, 440, 0.02 * kFrames, -6, 1);
  std::thread player([&] {
    for (int i = 0; i < kFrames; ++i) {
      async.receivePlayedData(MakeFrame(tone.data() + 960 * i, 960, 48000, 1));
      if (i % 8 == 7) std::this_thread::yield();
    }
  });
  for (int i = 0; i < kFrames; ++i) {
    async.processCaptureData(MakeFrame(tone.data() + 960 * i, 960, 48000, 1, 20 * i));
    // Pace loosely so that buffers rarely run out; a drop is counted anyway.
    ASSERT_TRUE(WaitUntil([&] { return device->Count() + async.dropped_frame_count() + 16 >= static_cast<size_t>(i); }));
  }
  player.join();
  // A last played frame with nothing after it waits for the next command.
  DrainWorker(async);
  ASSERT_TRUE(WaitUntil([&] {
    return static_cast<uint64_t>(device->Count() + Recorder3a::Get().Count("played")) + async.dropped_frame_count() ==
           2u * kFrames;
  }));
  // What was captured comes out halved and in order (dropped frames leave
  // gaps only at frame edges).
  std::vector<uint32_t> order;
  for (const auto& f : device->Frames()) {
    ASSERT_EQ(f.pcm.size(), 960u);
    order.push_back(f.timestamp_ms);
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  const Pcm first = device->Frames().front().pcm;
  for (size_t i = 0; i < first.size(); ++i) ASSERT_EQ(first[i], static_cast<int16_t>(tone[i] / 2)) << i;
}

TEST_F(Audio3aProcessorsTest, AsyncPlayedAudioRidesOnTheCaptureWakeUpAndTwoPeriodsOfItWakeTheWorker) {
  auto device = std::make_shared<TestDevice>();
  Audio3aAsyncProcessor async(device);
  async.start(Audio3aProcessingFactoryManager::GetInstance()->GetFactory(), 48000, 48000);
  ASSERT_TRUE(WaitUntil([&] { return async.isStarted(); }));
  const Pcm tone = kivo::test::MakeTone(48000, 440, 0.1, -6, 1);
  // A device cycle: the capture, then the played frame; the next cycle's
  // capture brings the played frame along.
  async.processCaptureData(MakeFrame(tone.data(), 960, 48000, 1, 0));
  async.receivePlayedData(MakeFrame(tone.data() + 960, 960, 48000, 1));
  async.processCaptureData(MakeFrame(tone.data() + 1920, 960, 48000, 1, 20));
  ASSERT_TRUE(WaitUntil([&] { return device->Count() == 2 && Recorder3a::Get().Count("played") == 1; }));
  // Capture stopped, playout goes on: played audio waits two periods at most.
  async.receivePlayedData(MakeFrame(tone.data() + 2880, 960, 48000, 1));
  async.receivePlayedData(MakeFrame(tone.data() + 3840, 960, 48000, 1));
  EXPECT_TRUE(WaitUntil([&] { return Recorder3a::Get().Count("played") == 3; }));
  EXPECT_EQ(async.dropped_frame_count(), 0u);
}

TEST_F(Audio3aProcessorsTest, AsyncPlayedFramesReachTheProcessorOnlyWhileStarted) {
  auto device = std::make_shared<TestDevice>();
  Audio3aAsyncProcessor async(device);
  const Pcm tone = kivo::test::MakeTone(44100, 300, 0.1, -6, 2);
  async.receivePlayedData(MakeFrame(tone.data(), 441, 44100, 2));  // not started: not copied
  async.start(Audio3aProcessingFactoryManager::GetInstance()->GetFactory(), 44100, 32000);
  ASSERT_TRUE(WaitUntil([&] { return async.isStarted(); }));
  async.receivePlayedData(MakeFrame(tone.data(), 441, 44100, 2));
  async.reset();
  DrainWorker(async);
  const auto played = Recorder3a::Get().Calls("played");
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].rate, 44100);
  EXPECT_EQ(played[0].channels, 2);
  EXPECT_EQ(played[0].bytes, 1764);
  EXPECT_EQ(Recorder3a::Get().Count("reset"), 1);
}

// ---- Manager routing ----

class Audio3aRoutingTest : public Audio3aProcessorsTest {
 protected:
  void SetUp() override {
    Audio3aProcessorsTest::SetUp();
    manager_ = Audio3aProcessorManager::Create();
    manager_->setProcessedDataDelegate(device_);
    manager_->start(48000, 32000);
    ASSERT_TRUE(WaitUntil([&] { return manager_->asyncProcessor()->isStarted(); }));
  }
  void TearDown() override {
    manager_->stop();
    manager_.reset();
    Audio3aProcessorsTest::TearDown();
  }
  int SyncId() {
    // The sync processor is the one whose calls come on this thread: the
    // first processor to record a capture in route 2.
    auto calls = Recorder3a::Get().Calls("capture");
    return calls.empty() ? 0 : calls.front().id;
  }

  std::shared_ptr<TestDevice> device_ = std::make_shared<TestDevice>();
  std::shared_ptr<Audio3aProcessorManager> manager_;
  Pcm tone_ = kivo::test::MakeTone(48000, 1000, 0.5, -6, 1);
};

TEST_F(Audio3aRoutingTest, SyncToAsyncResetsTheSyncProcessorFirstAndLogsAsync) {
  LogCapture log;
  device_->SetResult(60, 20, 0, true);
  AudioFrame frame = MakeFrame(tone_.data(), 960, 48000, 1);
  manager_->processCaptureData(&frame);
  ASSERT_EQ(device_->Count(), 1u);  // in line, on this thread
  EXPECT_EQ(manager_->last_sync_enable_state(), 2);
  EXPECT_TRUE(log.Contains("AudioEngine:Device 3a processor is changed to sync"));
  const int sync_id = SyncId();
  ASSERT_NE(sync_id, 0);

  device_->SetResult(100, 100, 100, false);
  AudioFrame next = MakeFrame(tone_.data() + 960, 960, 48000, 1);
  manager_->processCaptureData(&next);
  ASSERT_TRUE(WaitUntil([&] { return device_->Count() == 2; }));
  EXPECT_TRUE(log.Contains("AudioEngine:Device 3a processor is changed to async"));
  EXPECT_EQ(manager_->last_sync_enable_state(), 1);

  const auto calls = Recorder3a::Get().Calls();
  int zero_config = -1, reset = -1, async_capture = -1;
  for (int i = 0; i < static_cast<int>(calls.size()); ++i) {
    const auto& c = calls[i];
    if (c.id == sync_id && c.what == "config" && c.config.aec_level == 0 && c.config.ans_level == 0 &&
        zero_config < 0) {
      zero_config = i;
    }
    if (c.id == sync_id && c.what == "reset") reset = i;
    if (c.id != sync_id && c.what == "capture") async_capture = i;
  }
  ASSERT_GE(zero_config, 0);
  ASSERT_GT(reset, zero_config);
  ASSERT_GT(async_capture, reset);
}

TEST_F(Audio3aRoutingTest, ChangeToNoneResetsTheAsyncProcessorSilently) {
  device_->SetResult(100, 0, 0, false);
  AudioFrame frame = MakeFrame(tone_.data(), 960, 48000, 1);
  manager_->processCaptureData(&frame);
  ASSERT_TRUE(WaitUntil([&] { return device_->Count() == 1; }));
  LogCapture log;
  device_->SetResult(0, 0, 0, false);
  AudioFrame plain = MakeFrame(tone_.data() + 960, 960, 48000, 1);
  manager_->processCaptureData(&plain);
  ASSERT_EQ(device_->Count(), 2u);  // passed on unchanged, on this thread
  EXPECT_EQ(std::memcmp(device_->Frames()[1].pcm.data(), tone_.data() + 960, 1920), 0);
  DrainWorker(*manager_->asyncProcessor());
  // The reset runs on the async processor's worker, which may take it up
  // after the drain returned.
  EXPECT_TRUE(WaitUntil([&] { return Recorder3a::Get().Count("reset") == 1; }));
  EXPECT_EQ(Recorder3a::Get().Count("reset"), 1);
  EXPECT_EQ(log.CountContaining("3a processor is changed"), 0);
  EXPECT_EQ(manager_->last_sync_enable_state(), 0);
}

// The async route hands each captured frame its decision in the same
// command: the processor gets a config only when the decision changed (or
// after a reset), always before the frame it came with, and every frame is
// still processed.
TEST_F(Audio3aRoutingTest, AsyncFramesCarryTheirConfigWhichIsGivenOnlyWhenItChanges) {
  const auto levels = [](int aec, int ans, int agc) {
    return [=](const kivo::test::Recorded3aCall& c) {
      return c.what == "config" && c.config.aec_level == aec && c.config.ans_level == ans &&
             c.config.agc_level == agc;
    };
  };
  device_->SetResult(100, 60, 0, false);
  for (int i = 0; i < 10; ++i) {
    AudioFrame frame = MakeFrame(tone_.data() + 960 * i, 960, 48000, 1);
    manager_->processCaptureData(&frame);
  }
  ASSERT_TRUE(WaitUntil([&] { return device_->Count() == 10; }));
  device_->SetResult(60, 60, 100, false);
  for (int i = 10; i < 13; ++i) {
    AudioFrame frame = MakeFrame(tone_.data() + 960 * i, 960, 48000, 1);
    manager_->processCaptureData(&frame);
  }
  ASSERT_TRUE(WaitUntil([&] { return device_->Count() == 13; }));
  manager_->reset();
  AudioFrame after_reset = MakeFrame(tone_.data() + 960 * 13, 960, 48000, 1);
  manager_->processCaptureData(&after_reset);
  ASSERT_TRUE(WaitUntil([&] { return device_->Count() == 14; }));

  const auto calls = Recorder3a::Get().Calls();
  std::vector<std::string> order;  // the async processor's config and capture calls
  const int async_id = [&] {
    for (const auto& c : calls)
      if (c.what == "capture") return c.id;  // only the async processor captures here
    return 0;
  }();
  for (const auto& c : calls) {
    if (c.id != async_id || (c.what != "config" && c.what != "capture")) continue;
    if (c.what == "capture") {
      order.push_back("capture");
    } else if (levels(100, 60, 0)(c)) {
      order.push_back("config 100/60/0");
    } else if (levels(60, 60, 100)(c)) {
      order.push_back("config 60/60/100");
    } else {
      order.push_back("other config");
    }
  }
  std::vector<std::string> want = {"config 100/60/0"};
  for (int i = 0; i < 10; ++i) want.push_back("capture");
  want.push_back("config 60/60/100");
  for (int i = 0; i < 3; ++i) want.push_back("capture");
  want.push_back("config 60/60/100");  // after the reset, given again
  want.push_back("capture");
  EXPECT_EQ(order, want);
  // Each frame processed (the recording processor halves what it is given).
  const auto frames = device_->Frames();
  ASSERT_EQ(frames.size(), 14u);
  EXPECT_NEAR(kivo::test::RmsDbfs(frames[12].pcm), kivo::test::RmsDbfs(tone_) - 6.02, 0.5);
}

TEST_F(Audio3aRoutingTest, PlayedFramesNeedAecAndFollowTheSyncDecision) {
  AudioFrame played = MakeFrame(tone_.data(), 960, 48000, 1);
  device_->SetResult(0, 100, 100, true);
  manager_->receivePlayedData(played);
  device_->SetResult(0, 100, 100, false);
  manager_->receivePlayedData(played);
  DrainWorker(*manager_->asyncProcessor());
  EXPECT_EQ(Recorder3a::Get().Count("played"), 0);
  device_->SetResult(60, 0, 0, true);
  manager_->receivePlayedData(played);
  EXPECT_EQ(Recorder3a::Get().Count("played"), 1);  // in line
  AudioFrame empty;
  manager_->receivePlayedData(empty);
  EXPECT_EQ(Recorder3a::Get().Count("played"), 1);
}

TEST_F(Audio3aRoutingTest, FramesWithoutDataAreNeverDelivered) {
  device_->SetResult(0, 0, 0, false);
  AudioFrame empty;
  manager_->processCaptureData(&empty);
  device_->SetResult(100, 0, 0, true);
  AudioFrame partial = MakeFrame(tone_.data(), 480, 48000, 1);  // 10 ms: buffered, length 0
  manager_->processCaptureData(&partial);
  EXPECT_EQ(device_->Count(), 0u);
  AudioFrame rest = MakeFrame(tone_.data() + 480, 480, 48000, 1);
  manager_->processCaptureData(&rest);
  EXPECT_EQ(device_->Count(), 1u);
}

TEST_F(Audio3aRoutingTest, StopReturnsToRouteNoneAndWithoutDelegateFramesPassThrough) {
  device_->SetResult(100, 0, 0, true);
  AudioFrame frame = MakeFrame(tone_.data(), 960, 48000, 1);
  manager_->processCaptureData(&frame);
  manager_->stop();
  EXPECT_EQ(manager_->last_sync_enable_state(), 0);
  EXPECT_FALSE(manager_->syncProcessor()->has_processor());
  ASSERT_TRUE(WaitUntil([&] { return !manager_->asyncProcessor()->isStarted(); }));
  EXPECT_EQ(Recorder3a::Get().Count("destroy"), 2);

  auto lone = Audio3aProcessorManager::Create();
  AudioFrame again = MakeFrame(tone_.data(), 960, 48000, 1);
  lone->processCaptureData(&again);  // no delegate: route 0, nobody to deliver to
  EXPECT_EQ(lone->last_sync_enable_state(), 0);
  EXPECT_EQ(std::memcmp(again.data, tone_.data(), 1920), 0);
}

// The device lets the manager go from inside the worker's hand-over while it
// is the last owner: the manager (and the worker's processor) end on the
// worker's own thread, which cannot wait for itself to end.
TEST_F(Audio3aProcessorsTest, ManagerLetGoByItsLastOwnerDuringTheWorkersHandOverEnds) {
  class OwningDevice : public TestDevice {
   public:
    void onSend3aProcessedData(AudioFrame* frame) override {
      TestDevice::onSend3aProcessedData(frame);
      std::unique_lock<std::mutex> lock(mutex_);
      // The test hands its manager over once its own call has returned.
      given_.wait_for(lock, std::chrono::seconds(30), [&] { return owner_ != nullptr; });
      std::shared_ptr<Audio3aProcessorManager> last = std::move(owner_);
      lock.unlock();
    }
    void Give(std::shared_ptr<Audio3aProcessorManager> manager) {
      std::lock_guard<std::mutex> lock(mutex_);
      owner_ = std::move(manager);
      given_.notify_all();
    }

   private:
    std::mutex mutex_;
    std::condition_variable given_;
    std::shared_ptr<Audio3aProcessorManager> owner_;
  };
  auto device = std::make_shared<OwningDevice>();
  device->SetResult(100, 0, 0, false);
  std::shared_ptr<Audio3aProcessorManager> manager = Audio3aProcessorManager::Create();
  std::weak_ptr<Audio3aProcessorManager> weak = manager;
  manager->setProcessedDataDelegate(device);
  manager->start(48000, 48000);
  ASSERT_TRUE(WaitUntil([&] { return manager->isAsyncStarted(); }));
  const Pcm tone = kivo::test::MakeTone(48000, 1000, 0.1, -6, 1);
  AudioFrame frame = MakeFrame(tone.data(), 960, 48000, 1);
  manager->processCaptureData(&frame);
  device->Give(std::move(manager));

  EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }));
  // Both processors (in line and the worker's) are destroyed.
  EXPECT_TRUE(WaitUntil([&] { return Recorder3a::Get().Count("destroy") == 2; }));
  ASSERT_EQ(device->Count(), 1u);
  // The frame came back processed (the recording processor halves it).
  const Pcm got = device->Frames()[0].pcm;
  ASSERT_EQ(got.size(), 960u);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<int16_t>(tone[i] / 2)) << i;
}

}  // namespace
}  // namespace zvmorvik::audio
