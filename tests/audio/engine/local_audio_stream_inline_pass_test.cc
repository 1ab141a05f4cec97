// The processing pass run in line on a capture thread marked for it (the 3A
// worker): where it runs, and that it never overtakes what was posted before.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "audio/engine/inline_pass_thread.h"
#include "audio/engine/local_audio_stream_test_util.h"
#include "support/test_support.h"

namespace zvmorvik::audio::test {
namespace {

// Packets and the mixed frames the listener would get, with the thread each
// packet came on.
class ThreadRecordingSink : public EncodedAudioDataPackWithULMAHeaderCallback {
 public:
  void OnEncodedDataPackWithULMAHeader(AudioFrame* frame) override {
    if (frame->packet_type != 1) return;
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.push_back(std::this_thread::get_id());
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread::id> threads_;
};

class LocalAudioStreamInlinePassTest : public LocalAudioStreamTest {
 protected:
  void StartPublishing() {
    stream_->Init();
    sink_ = std::make_shared<ThreadRecordingSink>();
    mixed_ = std::make_shared<ListTap>(&rec_, true);
    stream_->SetEncodedDataPackWithULMAHeaderCallback(sink_);
    stream_->AddMixedDataCallback(mixed_);
    stream_->Start(Opus48kMono());
    Flush();
  }

  // Waits until the stream thread has let go of the stream (a task's end
  // may still hold the lock just after a flush returned).
  void WaitIdle() { ASSERT_TRUE(kivo::test::WaitUntil([&] { return stream_->IdleForTesting(); })); }

  // `frames` 20 ms tone frames captured on a thread marked like the 3A
  // worker; returns that thread's id.
  std::thread::id CaptureOnMarkedThread(int frames) {
    std::thread::id id;
    std::thread worker([&] {
      AllowInlineCapturePassOnThisThread();
      id = std::this_thread::get_id();
      for (int i = 0; i < frames; ++i) Capture();
    });
    worker.join();
    return id;
  }

  double MixedRms() {
    std::lock_guard<std::mutex> lock(rec_.mutex);
    double sum = 0;
    size_t n = 0;
    for (const auto& frame : rec_.mixed_frames) {
      for (int16_t s : frame) sum += static_cast<double>(s) * s, ++n;
    }
    return n == 0 ? 0 : std::sqrt(sum / static_cast<double>(n));
  }

  std::shared_ptr<ThreadRecordingSink> sink_;
  std::shared_ptr<ListTap> mixed_;
};

TEST_F(LocalAudioStreamInlinePassTest, MarkedCaptureThreadPublishesEachFrameItselfOthersHandOff) {
  StartPublishing();
  WaitIdle();
  const std::thread::id worker = CaptureOnMarkedThread(10);
  // Every packet was sent by the capture thread before its call returned.
  const auto threads = sink_->Threads();
  ASSERT_EQ(10u, threads.size());
  for (const auto& t : threads) EXPECT_EQ(worker, t);
  EXPECT_EQ(10u, stream_->GetInlinePassCountForTesting());
  EXPECT_EQ(0u, stream_->GetPostedPassCountForTesting());
  // The tone went out as it came in.
  EXPECT_GT(MixedRms(), 3000);

  // An unmarked thread (the audio I/O thread, a host) hands the pass on.
  Capture();
  Flush();
  const auto after = sink_->Threads();
  ASSERT_EQ(11u, after.size());
  EXPECT_NE(worker, after.back());
  EXPECT_NE(std::this_thread::get_id(), after.back());
  EXPECT_EQ(1u, stream_->GetPostedPassCountForTesting());
}

TEST_F(LocalAudioStreamInlinePassTest, ControlsPostedBeforeACaptureTakeEffectBeforeItsPass) {
  StartPublishing();
  // Hold the stream thread so that the mute below is still waiting when the
  // frames come.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(stream_->RunOnStreamThreadForTesting([released] { released.wait(); }));
  stream_->MutePublishAudio(true);
  CaptureOnMarkedThread(5);
  EXPECT_EQ(0u, stream_->GetInlinePassCountForTesting());
  EXPECT_TRUE(sink_->Threads().empty());
  release.set_value();
  Flush();
  // Published after the mute, as posted: silence.
  EXPECT_EQ(5u, sink_->Threads().size());
  {
    std::lock_guard<std::mutex> lock(rec_.mutex);
    ASSERT_EQ(5u, rec_.mixed_frames.size());
  }
  EXPECT_EQ(0, MixedRms());

  // Once nothing waits, the marked thread runs its passes again, unmuted
  // only after the unmute has run.
  stream_->MutePublishAudio(false);
  Flush();
  WaitIdle();
  CaptureOnMarkedThread(5);
  EXPECT_EQ(5u, stream_->GetInlinePassCountForTesting());
  EXPECT_EQ(10u, sink_->Threads().size());
}

TEST_F(LocalAudioStreamInlinePassTest, StopPostedBeforeCapturesPublishesNothingOfThem) {
  StartPublishing();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(stream_->RunOnStreamThreadForTesting([released] { released.wait(); }));
  stream_->Stop();
  CaptureOnMarkedThread(5);
  release.set_value();
  Flush();
  EXPECT_TRUE(sink_->Threads().empty());
  EXPECT_EQ(static_cast<uint32_t>(LocalAudioStream::kStateStopped), stream_->GetStateForTesting());
}

TEST_F(LocalAudioStreamInlinePassTest, NoPassRunsInLineOnceUnInitBegan) {
  StartPublishing();
  WaitIdle();
  CaptureOnMarkedThread(2);
  ASSERT_EQ(2u, sink_->Threads().size());
  stream_->UnInit();
  CaptureOnMarkedThread(5);
  EXPECT_EQ(2u, sink_->Threads().size());
  EXPECT_EQ(2u, stream_->GetInlinePassCountForTesting());
  stream_.reset();
}

}  // namespace
}  // namespace zvmorvik::audio::test
