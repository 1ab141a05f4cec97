// Publishing paused and resumed on the local stream: whichever way it
// pauses (the publish mute, a stop and a new start, the stream's own
// pause), the capture keeps arriving meanwhile (the device's last cycles
// before it stops, or a microphone that runs on) and none of it, nor
// anything captured before the pause, is published after the resume; the
// stream holds no backlog afterwards, so every frame captured after the
// resume leaves with its own pass (no delay added). The talker says one
// tone before the pause, another during it and a third after it; what the
// stream mixes for the encoder is listened to frame by frame.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio/engine/local_audio_stream_test_util.h"
#include "support/test_signals.h"

namespace zvmorvik::audio::test {
namespace {

constexpr int kRate = 48000;
constexpr int kFrame = 960;  // 20 ms
constexpr double kBeforeHz = 440, kDuringHz = 880, kAfterHz = 1320;

// Amplitude (linear, full scale 32768) of the `hz` component of one frame.
double ToneLevel(const std::vector<int16_t>& x, double hz) { return kivo::test::ToneAmplitude(x.data(), x.size(), kRate, hz); }

enum class Pause { kMute, kStopStart, kPauseResume };

struct PauseCase {
  Pause pause;
  int frames_during;  // captured while paused
  const char* name;
};

class LocalPausePublishTest : public LocalAudioStreamTest, public ::testing::WithParamInterface<PauseCase> {
 protected:
  // One 20 ms frame of the tone `hz` at -12 dBFS, its phase running on.
  void Say(double hz) {
    auto pcm = kivo::test::Tone(kRate, 1, kFrame, hz, 8000.0, captured_samples_);
    captured_samples_ += kFrame;
    AudioFrame frame(static_cast<int>(pcm.size() * 2));
    frame.AppendData(reinterpret_cast<const uint8_t*>(pcm.data()), static_cast<int>(pcm.size() * 2));
    frame.sample_rate = kRate;
    frame.channels = 1;
    frame.bits_per_sample = 16;
    frame.frame_len_ms = 20;
    frame.timestamp_ms = static_cast<uint32_t>(captured_samples_ / (kRate / 1000));
    stream_->OnCaptureData(&frame);
  }
  size_t Mixed() {
    std::lock_guard<std::mutex> lock(rec_.mutex);
    return rec_.mixed_frames.size();
  }
};

TEST_P(LocalPausePublishTest, NothingFromBeforeOrDuringThePauseIsPublishedAfterIt) {
  const PauseCase c = GetParam();
  stream_->Init();
  auto mixed = std::make_shared<ListTap>(&rec_, true);
  stream_->AddMixedDataCallback(mixed);
  InstallCallbacks();
  stream_->Start(Opus48kMono());
  for (int i = 0; i < 50; ++i) Say(kBeforeHz);  // 1 s of talk
  Flush();
  ASSERT_EQ(Mixed(), 50u);
  switch (c.pause) {
    case Pause::kMute: stream_->MutePublishAudio(true); break;
    case Pause::kStopStart: stream_->Stop(); break;
    case Pause::kPauseResume: stream_->Pause(nullptr); break;
  }
  Flush();
  for (int i = 0; i < c.frames_during; ++i) Say(kDuringHz);
  Flush();
  switch (c.pause) {
    case Pause::kMute: stream_->MutePublishAudio(false); break;
    case Pause::kStopStart:
      InstallCallbacks();  // a stop lets go of the encoder's callbacks
      stream_->Start(Opus48kMono());
      break;
    case Pause::kPauseResume: stream_->Resume(); break;
  }
  Flush();
  const size_t at_resume = Mixed();
  size_t encoded_at_resume = 0;
  {
    std::lock_guard<std::mutex> lock(rec_.mutex);
    encoded_at_resume = rec_.encoded_lengths.size();
  }
  // After the resume every captured frame leaves at once: one frame in,
  // one mixed and encoded out, each pass.
  for (int i = 0; i < 50; ++i) {
    Say(kAfterHz);
    Flush();
    ASSERT_EQ(Mixed(), at_resume + static_cast<size_t>(i) + 1) << "frames mixed by the pass of capture " << i
                                                             << " after the resume (a backlog leaves with the first)";
  }
  std::lock_guard<std::mutex> lock(rec_.mutex);
  EXPECT_EQ(rec_.encoded_lengths.size() - encoded_at_resume, 50u) << "encoded after the resume";
  int stale = 0, heard = 0;
  for (size_t i = at_resume; i < rec_.mixed_frames.size(); ++i) {
    const auto& f = rec_.mixed_frames[i];
    stale += ToneLevel(f, kBeforeHz) > 0.01 || ToneLevel(f, kDuringHz) > 0.01;
    heard += ToneLevel(f, kAfterHz) > 0.1;
  }
  EXPECT_EQ(stale, 0) << "frames of stale audio published after the resume";
  EXPECT_EQ(heard, 50);
}

// Half a second and three seconds of capture during the pause (three
// seconds overfill the stream's two-second capture queue).
INSTANTIATE_TEST_SUITE_P(Routes, LocalPausePublishTest,
                         ::testing::Values(PauseCase{Pause::kMute, 25, "MuteHalfSecond"},
                                           PauseCase{Pause::kMute, 150, "MuteThreeSeconds"},
                                           PauseCase{Pause::kStopStart, 25, "StopStartHalfSecond"},
                                           PauseCase{Pause::kStopStart, 150, "StopStartThreeSeconds"},
                                           PauseCase{Pause::kPauseResume, 25, "PauseResumeHalfSecond"},
                                           PauseCase{Pause::kPauseResume, 150, "PauseResumeThreeSeconds"}),
                         [](const ::testing::TestParamInfo<PauseCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zvmorvik::audio::test
