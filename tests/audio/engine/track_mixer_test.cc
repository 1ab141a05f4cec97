/*
 * Checks how many 20 ms frames the mixers produce from queued audio, and what those frames hold.
 * The tests fill tracks in 10 ms writes, mix, and then read what a listener recorded. A TrackMixer
 * mixes on an explicit TryMixing call, while a DataMixer does so inside its capture and playout
 * calls. The listener is read straight after these calls, so the tests rely on delivery being
 * finished when they return.
 */
#include "audio/engine/track_mixer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "audio/engine/pcm_frame_util.h"

namespace zvmorvik::audio {
namespace {

using kivo::test::PcmFrame;
using kivo::test::PcmSamples;

// Keeps its own copy of the samples and the rate, since the frame is only lent by reference for
// the call.
class MixListener : public MixedAllDataCallback {
 public:
  void OnMixedAllData(AudioFrame const& frame) override {
    frames.push_back(PcmSamples(frame));
    rates.push_back(frame.sample_rate);
  }
  std::vector<std::vector<int16_t>> frames;
  std::vector<uint32_t> rates;
};

// Queues `ms` of 48 kHz stereo at `value` into the track.
void Fill(AudioTrackBase& track, int ms, int16_t value) {
  // Only whole 10 ms steps are written, so 139 gives 13 writes, or 130 ms. One write is 960
  // interleaved values, 480 per channel, which makes 1920 bytes.
  for (int i = 0; i < ms / 10; ++i) {
    AudioFrame w = PcmFrame(std::vector<int16_t>(960, value), 48000, 2);
    ASSERT_EQ(track.WriteData(&w), 1920);
  }
}

struct MixCase {
  std::vector<int> ms;  // readable per track
  int frames;           // mixed in one TryMixing
};

TEST(TrackMixerTest, FrameCountFollowsTheTracks) {
  const MixCase cases[] = {
      {{150}, 7}, {{150, 60}, 3}, {{200, 40}, 10}, {{60, 200}, 10}, {{150, 60, 20}, 0}, {{150, 60, 10}, 3},
      {{139}, 0}, {{140}, 7},     {{130, 130}, 0}, {{}, 0},
  };
  for (const MixCase& c : cases) {
    std::vector<std::unique_ptr<AudioTrackBase>> tracks;
    // Declared after the tracks, so the mixer is destroyed before the tracks whose raw pointers it
    // was given.
    TrackMixer mixer;
    auto listener = std::make_shared<MixListener>();
    mixer.SetCallback(listener);
    for (int ms : c.ms) {
      tracks.push_back(std::make_unique<AudioTrackBase>(96000));
      Fill(*tracks.back(), ms, 100);
      mixer.AddTrack(tracks.back().get());
      mixer.AddTrack(tracks.back().get());  // once only
    }
    mixer.TryMixing();
    EXPECT_EQ(static_cast<int>(listener->frames.size()), c.frames) << ::testing::PrintToString(c.ms);
  }
}

TEST(TrackMixerTest, ShortTrackAddsSilenceAndSumsSaturate) {
  AudioTrackBase long_track(96000);
  AudioTrackBase short_track(96000);
  Fill(long_track, 200, 100);
  Fill(short_track, 40, 32000);
  TrackMixer mixer;
  auto listener = std::make_shared<MixListener>();
  mixer.SetCallback(listener);
  mixer.AddTrack(&long_track);
  mixer.AddTrack(&short_track);
  mixer.TryMixing();
  ASSERT_EQ(listener->frames.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    // 1920 values are 960 per channel, 20 ms at 48 kHz, so 200 ms gives 10 frames. The 40 ms track
    // reaches frames 0 and 1, where 100 + 32000 = 32100; later frames carry the long track alone.
    ASSERT_EQ(listener->frames[i].size(), 1920u);
    EXPECT_EQ(listener->frames[i][7], i < 2 ? 32100 : 100) << i;
    EXPECT_EQ(listener->rates[i], 48000u);
  }
  EXPECT_EQ(mixer.GetMixableFrameNumber(&long_track), 0);
  EXPECT_EQ(mixer.GetMixableFrameNumber(nullptr), 0);
}

TEST(TrackMixerTest, OtherFormatsAreConvertedAndAGoneListenerGetsNothing) {
  AudioTrackBase mono(96000);
  for (int i = 0; i < 15; ++i) {
    AudioFrame w = PcmFrame(std::vector<int16_t>(160, 1000), 16000, 1);
    mono.WriteData(&w);
  }
  TrackMixer mixer;
  mixer.AddTrack(&mono);
  {
    auto gone = std::make_shared<MixListener>();
    mixer.SetCallback(gone);
  }
  mixer.TryMixing();  // mixes (drains) but delivers to nobody
  // 150 ms holds 7 whole frames of 20 ms and leaves 10 ms. The next 150 ms brings the track to 160
  // ms, hence the 8 frames below.
  EXPECT_EQ(mono.AvailableReadDurationInMs(), 10);

  for (int i = 0; i < 15; ++i) {
    AudioFrame w = PcmFrame(std::vector<int16_t>(160, 1000), 16000, 1);
    mono.WriteData(&w);
  }
  auto listener = std::make_shared<MixListener>();
  mixer.SetCallback(listener);
  mixer.TryMixing();
  ASSERT_EQ(listener->frames.size(), 8u);
  // 16 kHz mono made 48 kHz stereo: both channels, near the written level.
  const auto& last = listener->frames.back();
  EXPECT_NEAR(last[1000], 1000, 30);
  EXPECT_EQ(last[1000], last[1001]);
}

TEST(DataMixerTest, MixesCaptureAndPlayoutOnlyWithALiveListener) {
  DataMixer mixer;
  AudioFrame frame = PcmFrame(std::vector<int16_t>(960, 10), 48000, 2);
  mixer.OnCaptureData(&frame);  // no listener: nothing is queued
  EXPECT_FALSE(mixer.mixing());

  auto listener = std::make_shared<MixListener>();
  mixer.SetCallback(listener);
  EXPECT_TRUE(mixer.mixing());
  AudioFrame playout = PcmFrame(std::vector<int16_t>(960, 5), 48000, 2);
  for (int i = 0; i < 14; ++i) {
    mixer.OnCaptureData(&frame);
    mixer.OnPlayoutData(&playout);
  }
  // The 14th capture write made 140 ms against 130 ms of playout: 6 frames.
  ASSERT_EQ(listener->frames.size(), 6u);
  EXPECT_EQ(listener->frames[0][0], 15);

  // An expired listener acts as Reset: the mixer and queued audio go.
  std::weak_ptr<MixedAllDataCallback> expired;
  {
    auto temp = std::make_shared<MixListener>();
    expired = temp;
  }
  mixer.SetCallback(expired);
  EXPECT_FALSE(mixer.mixing());
  mixer.SetCallback(listener);
  // Each queue had 20 ms left after the 6 frames. Had that survived, the 12th write would already
  // reach 140 ms; from empty, 13 writes deliver nothing and the 14th gives 7 frames, 13 in all.
  for (int i = 0; i < 13; ++i) mixer.OnPlayoutData(&playout);
  EXPECT_EQ(listener->frames.size(), 6u);
  mixer.OnPlayoutData(&playout);
  ASSERT_EQ(listener->frames.size(), 13u);
  EXPECT_EQ(listener->frames.back()[0], 5);  // the old capture audio is gone
  mixer.Reset();
  EXPECT_FALSE(mixer.mixing());
}

}  // namespace
}  // namespace zvmorvik::audio
