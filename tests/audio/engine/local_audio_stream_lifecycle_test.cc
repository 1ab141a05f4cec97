/*
 * Takes a LocalAudioStream through init, start, pause, resume, stop and destruction, and checks
 * its state, log lines, events and encoded output on the way. Calls come from the test thread and
 * mostly take effect on the stream thread, so a test makes its calls, runs Flush() and only then
 * reads the result. Flush() needs an initialised stream, because its own task is refused before
 * that. Where a backlog matters, a callback waiting on a shared future holds the loop while more
 * work queues behind it.
 */
#include <gtest/gtest.h>

#include "audio/engine/audio_event.h"
#include "audio/engine/local_audio_stream_test_util.h"
#include "base/event/event_dispatcher.h"
#include "support/test_support.h"

namespace zvmorvik::audio::test {
namespace {

// Keeps the code and message of each event in arrival order. The lock allows events to come in on
// a thread other than the test's, and events() returns a copy that can be read without it.
class EventRecorder : public basic::EventCallback {
 public:
  void OnEvent(const std::string&, int code, const std::string& msg, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.emplace_back(code, msg);
  }
  void OnError(const std::string&, int, const std::string&, const std::string&) override {}
  std::vector<std::pair<int, std::string>> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> events_;
};

TEST_F(LocalAudioStreamTest, PostsBeforeInitAreDropped) {
  kivo::test::CodecLogCapture log;
  stream_->Start(Opus48kMono());
  stream_->Stop();
  Capture();
  AudioFrame* null_frame = nullptr;
  stream_->OnCaptureData(null_frame);
  // Start and Stop log it each time; captures at the first of every 3000.
  EXPECT_EQ(3u, log.Find("AudioEngine:LocalAudioStream message_looper_ is nullptr!").size());
  // With the two captures above this makes 102, still within the first 3000, so no further line is
  // logged and the count stays at 3.
  for (int i = 0; i < 100; ++i) stream_->OnCaptureData(null_frame);
  EXPECT_EQ(3u, log.Find("AudioEngine:LocalAudioStream message_looper_ is nullptr!").size());
  EXPECT_FALSE(stream_->RunOnStreamThreadForTesting([] {}));
  stream_->Init();
  stream_->Init();  // one loop
  Flush();
  // Had the Stop from before Init been kept, it would have run by now and left kStateStopped.
  EXPECT_EQ(static_cast<uint32_t>(LocalAudioStream::kStateNew), stream_->GetStateForTesting());
}

TEST_F(LocalAudioStreamTest, BadCaptureFramesAreDroppedWithALevel4Line) {
  kivo::test::CodecLogCapture log;
  stream_->Init();
  stream_->Start(Opus48kMono());
  InstallCallbacks();
  // A null frame logs the same text as a missing loop, although the loop is running here.
  stream_->OnCaptureData(nullptr);
  AudioFrame empty(1920);  // buffer but length 0
  stream_->OnCaptureData(&empty);
  AudioFrame no_data;
  // A length without a buffer. With the frame above that makes two empty frames but one log line,
  // as both count towards the same pacing.
  no_data.length = 1920;
  stream_->OnCaptureData(&no_data);
  Flush();
  const auto null_lines = log.Find("message_looper_ is nullptr!");
  ASSERT_EQ(1u, null_lines.size());
  EXPECT_EQ(kLevelError, null_lines[0].level);
  const auto empty_lines = log.Find("OnCaptureData drops an empty frame");
  ASSERT_EQ(1u, empty_lines.size());  // paced: the first of every 3000
  EXPECT_EQ(kLevelError, empty_lines[0].level);
  EXPECT_TRUE(rec_.encoded_lengths.empty());
}

TEST_F(LocalAudioStreamTest, StartAndStopStateMachine) {
  kivo::test::CodecLogCapture log;
  stream_->Init();
  stream_->Start(Opus48kMono());
  stream_->Start(Opus48kMono());
  Flush();
  // The 1 in the message is the state the second Start found, set by the first.
  EXPECT_EQ(1u, log.Find("AudioEngine:LocalAudioStream is already start or paused. "
                         "local_audio_stream_state_:1!")
                    .size());
  stream_->Stop();
  stream_->Stop();
  Flush();
  EXPECT_EQ(1u, log.Find("AudioEngine:LocalAudioStream is already stop!").size());
  EXPECT_EQ(static_cast<uint32_t>(LocalAudioStream::kStateStopped), stream_->GetStateForTesting());

  // Pause while stopped: no change, the completion still runs.
  bool completed = false;
  // The completion writes to a local by reference, so the Flush must come before the read and
  // before the local goes away.
  stream_->Pause([&] { completed = true; });
  Flush();
  EXPECT_TRUE(completed);
  EXPECT_EQ(static_cast<uint32_t>(LocalAudioStream::kStateStopped), stream_->GetStateForTesting());
  // Resume leaves a stopped stream stopped; it takes a new Start to leave that state.
  stream_->Resume();
  Flush();
  EXPECT_EQ(static_cast<uint32_t>(LocalAudioStream::kStateStopped), stream_->GetStateForTesting());

  stream_->Start(Opus48kMono());
  stream_->Pause(nullptr);
  Flush();
  EXPECT_EQ(static_cast<uint32_t>(LocalAudioStream::kStatePaused), stream_->GetStateForTesting());
  stream_->Resume();
  Flush();
  EXPECT_EQ(static_cast<uint32_t>(LocalAudioStream::kStateStarted), stream_->GetStateForTesting());
}

TEST_F(LocalAudioStreamTest, AudioFormatZeroStartsWithoutEncoder) {
  kivo::test::CodecLogCapture log;
  stream_->Init();
  AudioPublishParams params = Opus48kMono();
  params.audio_format = 0;
  stream_->Start(params);
  Flush();
  EXPECT_EQ(static_cast<uint32_t>(LocalAudioStream::kStateStarted), stream_->GetStateForTesting());
  EXPECT_EQ(1u, log.Find("param audio_format err:0").size());
  // Begins as true so that the final false can only come from the task having run.
  bool has_encoder = true;
  AudioEncoderParams p;
  stream_->RunOnStreamThreadForTesting([&] { has_encoder = stream_->GetEncoderParamsForTesting(&p); });
  Flush();
  EXPECT_FALSE(has_encoder);
}

TEST_F(LocalAudioStreamTest, PausedStreamDiscardsCapture) {
  stream_->Init();
  InstallCallbacks();
  stream_->Start(Opus48kMono());
  stream_->Pause(nullptr);
  for (int i = 0; i < 3; ++i) Capture();
  Flush();
  // The Flush above lets the three captures be handled while the stream is still paused. Had they
  // been kept, the count below would be 4.
  stream_->Resume();
  Capture();
  Flush();
  EXPECT_EQ(1u, rec_.encoded_lengths.size());
}

// Capture that still arrives after a stop is not kept for the next start:
// it was said before that start.
TEST_F(LocalAudioStreamTest, CaptureAfterStopIsNotPublishedAfterTheNextStart) {
  stream_->Init();
  InstallCallbacks();
  stream_->Start(Opus48kMono());
  stream_->Stop();
  Flush();  // the stop clears the capture track: capture after it
  Capture();
  Capture();
  Flush();
  EXPECT_TRUE(rec_.encoded_lengths.empty());
  InstallCallbacks();  // Stop released them
  stream_->Start(Opus48kMono());
  Capture();
  Flush();
  // The two frames captured while stopped would make this 3 if they were still queued.
  EXPECT_EQ(1u, rec_.encoded_lengths.size());
}

// Capture handed in before the first start is what that start publishes.
TEST_F(LocalAudioStreamTest, CaptureBeforeTheFirstStartIsPublishedByIt) {
  stream_->Init();
  InstallCallbacks();
  Capture();
  Capture();
  Flush();
  EXPECT_TRUE(rec_.encoded_lengths.empty());
  stream_->Start(Opus48kMono());
  Capture();
  Flush();
  // Two frames queued before the start plus the one after it, each encoded as its own 20 ms
  // packet.
  EXPECT_EQ(3u, rec_.encoded_lengths.size());
}

TEST_F(LocalAudioStreamTest, TaskPostedBeforeDestructionDoesNotRun) {
  stream_->Init();
  std::atomic<bool> ran{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> blocked;
  // Hold the loop, post behind it, destroy the stream, then let go.
  stream_->RunOnStreamThreadForTesting([&blocked, released] {
    blocked.set_value();
    released.wait();
  });
  // Once this returns, the first task is running and holds the stream, so the next one is certain
  // to wait behind it.
  blocked.get_future().wait();
  stream_->RunOnStreamThreadForTesting([&ran] { ran = true; });
  std::weak_ptr<LocalAudioStream> weak = stream_;
  stream_.reset();  // the running task still holds the stream
  release.set_value();
  // The stream goes when the running task lets go of it, on no fixed schedule, hence the polling.
  // Only after that does an unset flag prove that the queued task was dropped.
  EXPECT_TRUE(kivo::test::WaitUntil([&] { return weak.expired(); }));
  EXPECT_FALSE(ran.load());
}

TEST_F(LocalAudioStreamTest, CaptureVolumeEventAndLevel) {
  auto events = std::make_shared<EventRecorder>();
  AudioEventDispatcher::GetInstance()->AddCallback(events);
  stream_->Init();
  stream_->SetMicCaptureVolume(80);
  EXPECT_EQ(80, stream_->GetCaptureVolume());
  // Read without a Flush: the event is delivered before SetMicCaptureVolume returns.
  const auto got = events->events();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(10003, got[0].first);
  EXPECT_EQ("audio|Event|local|LocalStream: set software capture volume [volume:80]", got[0].second);

  EXPECT_EQ(0, stream_->GetCaptureVolumeLevel());  // evaluation off
  stream_->EnableCaptureVolumeEvaluation(true, 300);
  stream_->Start(Opus48kMono());
  for (int i = 0; i < 6; ++i) Capture();
  Flush();
  // Reading the level also resets it, so it is kept in a local; the second read below gets 0.
  const int level = stream_->GetCaptureVolumeLevel();
  EXPECT_GT(level, 30);
  EXPECT_EQ(0, stream_->GetCaptureVolumeLevel());
  // The dispatcher is shared by the whole process and would otherwise go on calling this recorder
  // in later tests.
  AudioEventDispatcher::GetInstance()->RemoveCallback(events);
}

TEST_F(LocalAudioStreamTest, EarMonitoringFlag) {
  // Set before Init, so the flag does not depend on the loop. The later Stop clears it.
  stream_->EnableAudioEarMonitoring(true);
  EXPECT_TRUE(stream_->GetAudioEarMonitoringStatus());
  stream_->Init();
  stream_->Start(Opus48kMono());
  stream_->Stop();
  Flush();
  EXPECT_FALSE(stream_->GetAudioEarMonitoringStatus());
}

// Compares captures received with passes run over a 10 s window. Captures that queue up while the
// loop is held are served by one pass, so the number of synchronous frames sets the pass count
// exactly.
class OverloadTest : public LocalAudioStreamTest {
 protected:
  // Captures `synchronous` frames one pass at a time, then holds the loop,
  // captures the rest of 100 and moves the clock past the 10 s window.
  std::vector<std::pair<int, std::string>> Run(int synchronous) {
    auto events = std::make_shared<EventRecorder>();
    AudioEventDispatcher::GetInstance()->AddCallback(events);
    // The loop may read its clock after the fixture is gone: it shares it.
    auto clock = clock_ns_;
    stream_->InitWithClockForTesting([clock] { return clock->load(); });
    for (int i = 0; i < synchronous; ++i) {
      Capture();
      Flush();
    }
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The completion runs on the stream thread, so waiting in it holds the loop. The captures that
    // follow are queued behind it.
    stream_->Pause([released] { released.wait(); });
    for (int i = synchronous; i < 100; ++i) Capture();
    *clock_ns_ += 10'000'000'000LL;
    // Released only after the clock has moved, so that the pass for the held captures finds the
    // window over.
    release.set_value();
    Flush();
    AudioEventDispatcher::GetInstance()->RemoveCallback(events);
    std::vector<std::pair<int, std::string>> overloads;
    for (const auto& e : events->events()) {
      if (e.first == 10041) overloads.push_back(e);
    }
    return overloads;
  }

  // Starts at 2,000,000,000 ms.
  std::shared_ptr<std::atomic<int64_t>> clock_ns_ =
      std::make_shared<std::atomic<int64_t>>(2'000'000'000'000'000LL);
};

// 97 captures with a pass each, then 3 held ones sharing one pass: 100 received, 98 done. The
// clock step of 10,000,000,000 ns gives the time of 10000 ms.
TEST_F(OverloadTest, NinetyEightPassesForAHundredCapturesRaise10041) {
  const auto events = Run(97);
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ("audio|Event|local|LocalStream: local thread process overload [receive:100 do:98]"
            "[time:10000]",
            events[0].second);
}

// 98 single passes plus one for the last 2 captures make 99, one above the count that raises the
// event.
TEST_F(OverloadTest, NinetyNinePassesDoNot) { EXPECT_TRUE(Run(98).empty()); }

}  // namespace
}  // namespace zvmorvik::audio::test
