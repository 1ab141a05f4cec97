// The unit wrapper on the virtual sound card's manual clock: callbacks
// installed, what a listener hears through it, the render-failure rule and
// the stop race.
#include "audio/device/audio_unit_wrapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/engine/audio_frame.h"
#include "device_test_util.h"
#include "support/test_signals.h"

namespace zvmorvik::audio::test {
namespace {

namespace P = kivo::platform;

// Runs AudioUnitWrapper on a virtual card whose manual clock moves only when a test calls Tick. A
// test sets up the card or session first, builds a wrapper from Desc, attaches its sink, source or
// listener, and then calls Start. The helpers are plain fields without locks, and the tests read
// them right after Tick, so they rely on the callbacks having finished when Tick returns. At 48
// kHz a 20 ms period is 960 frames, the number behind most sizes below.
AudioUnitDescription Desc(bool voip, bool capture, bool play, int channels) {
  return AudioUnitDescription(voip, capture, play, DataBasicDescription(48000, channels, 16));
}

struct CaptureSink : AudioUnitCaptureDataCallback {
  void OnCaptureData(AudioFrame* f) override {
    ++calls;
    frame_len_ms = f->frame_len_ms;
    channels = f->channels;
    const auto* p = reinterpret_cast<const int16_t*>(f->data);
    // Length is in bytes, hence the division by two. A buffer is stored only if it fits the
    // reserved capacity, so the vector never reallocates inside the callback; without a reserve
    // the samples are dropped and only the call is counted.
    if (pcm.size() + f->length / 2 <= pcm.capacity()) pcm.insert(pcm.end(), p, p + f->length / 2);
  }
  int calls = 0;
  uint32_t frame_len_ms = 0, channels = 0;
  std::vector<int16_t> pcm;
};

// Plays a constant full-scale-ish level so the fade-in shape is visible.
struct PlaySource : AudioUnitPlayDataCallback {
  void OnGetDatatoPlay(AudioFrame* f) override {
    ++calls;
    request_bytes = f->request_bytes;
    use_request_bytes = f->use_request_bytes;
    frame_len_ms = f->frame_len_ms;
    auto* p = reinterpret_cast<int16_t*>(f->data);
    for (int i = 0; i < f->length / 2; ++i) p[i] = level;
  }
  int calls = 0;
  int16_t level = 16000;
  uint32_t request_bytes = 0, frame_len_ms = 0;
  uint8_t use_request_bytes = 0;
};

struct Listener : AudioUnitEventListener {
  void OnAudioUnitEvent(const DeviceErrorApple&) override {}
  void OnAudioUnitError(const DeviceErrorApple& e) override { errors.push_back(e); }
  std::vector<DeviceErrorApple> errors;
};

class UnitWrapperTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // Comes after the base SetUp, which resets the card.
    ASSERT_TRUE(card().SetClockMode(P::AudioClockMode::kManual));
  }
};

TEST_F(UnitWrapperTest, CaptureOnlyDeliversTheMicrophoneToneIntact) {
  P::MicGeneratorConfig tone;
  tone.kind = P::MicGeneratorConfig::Kind::kSine;
  tone.hz = 1000;
  tone.level_dbfs = -6;
  card().SetMicrophoneGenerator(tone);
  CaptureSink sink;
  sink.pcm.reserve(48000);
  AudioUnitWrapper w(Desc(false, true, false, 1));
  w.SetCaptureDataCallback(&sink);
  ASSERT_TRUE(w.Start().IsSuccess());
  card().Tick(25);
  ASSERT_TRUE(w.Stop().IsSuccess());
  EXPECT_EQ(sink.calls, 25);
  EXPECT_EQ(sink.frame_len_ms, 20u);
  // 25 periods of 20 ms in mono give 25 * 960 = 24000 samples, within the 48000 reserved above.
  ASSERT_EQ(sink.pcm.size(), 25u * 960);
  // One buffer holds exactly 20 cycles of the tone (960 / 48), so losing a whole buffer would not
  // break its phase. The size check covers that case; this one catches damage inside buffers.
  EXPECT_LT(kivo::test::ThdNDb(sink.pcm, 48000, 1000), -60.0);
}

TEST_F(UnitWrapperTest, FullDuplexFadesInOverTheFirst200ms) {
  P::MicGeneratorConfig tone;
  tone.kind = P::MicGeneratorConfig::Kind::kSine;
  tone.hz = 500;
  card().SetMicrophoneGenerator(tone);
  card().SetSpeakerMemoryFrames(48000);
  CaptureSink sink;
  PlaySource source;
  AudioUnitWrapper w(Desc(true, true, true, 2));
  w.SetCaptureDataCallback(&sink);
  w.SetPlayDataCallback(&source);
  ASSERT_TRUE(w.Start().IsSuccess());
  card().Tick(15);
  ASSERT_TRUE(w.Stop().IsSuccess());
  EXPECT_EQ(sink.calls, 15);
  EXPECT_EQ(source.calls, 15);
  std::vector<int16_t> played;
  card().TakeSpeakerFrames(&played);
  ASSERT_EQ(played.size(), 15u * 960 * 2);
  // One gain per 20 ms frame: silence first, rising, then the full level.
  std::vector<int> level;
  // A stereo frame of 20 ms is 1920 samples. The source level is constant and the gain holds for
  // the whole frame, so any single sample shows that frame's gain.
  for (int k = 0; k < 15; ++k) level.push_back(std::abs(played[static_cast<size_t>(k) * 1920 + 7]));
  EXPECT_EQ(level[0], 0);
  for (int k = 1; k < 10; ++k) EXPECT_GT(level[k], level[k - 1]) << k;
  // Frame 5 starts 5 * 20 = 100 ms into the fade, so the gain is 0.25 and the level about 4000;
  // the tolerance allows for rounding.
  EXPECT_NEAR(level[5], 16000 * 0.25, 2);  // (100 / 200)^2
  for (int k = 10; k < 15; ++k) EXPECT_EQ(level[k], 16000) << k;
}

TEST_F(UnitWrapperTest, FivemsPeriodFramesCarryTheirLengthAndRequestBytes) {
  ASSERT_TRUE(session().setPreferredIOBufferDuration(0.005, nullptr));
  CaptureSink sink;
  PlaySource source;
  AudioUnitWrapper w(Desc(false, true, true, 2));
  w.SetCaptureDataCallback(&sink);
  w.SetPlayDataCallback(&source);
  ASSERT_TRUE(w.Start().IsSuccess());
  card().Tick(3);
  EXPECT_EQ(sink.frame_len_ms, 5u);
  EXPECT_EQ(source.frame_len_ms, 5u);
  // 5 ms at 48 kHz is 240 frames, and 240 * 2 channels * 2 bytes = 960.
  EXPECT_EQ(source.request_bytes, 960u);
  EXPECT_EQ(source.use_request_bytes, 1);
  EXPECT_EQ(sink.channels, 2u);
}

TEST_F(UnitWrapperTest, CallbackKindFollowsTheBuses) {
  struct Case {
    bool capture, play;
    bool fails_on_render;  // which property a failure on the render callback hits
  } cases[] = {{true, false, false}, {true, true, true}, {false, true, true}};
  for (const Case& c : cases) {
    // Fails only the next attempt to set this property. A capture-only unit never sets it, so its
    // Start must still succeed.
    card().FailNextProperty(kAudioUnitProperty_SetRenderCallback, -10851);
    AudioUnitWrapper w(Desc(false, c.capture, c.play, 1));
    const DeviceErrorApple r = w.Start();
    EXPECT_EQ(r.IsFailed(), c.fails_on_render) << c.capture << c.play;
    if (c.fails_on_render) {
      EXPECT_EQ(r.message, "set audio unit callback to play bus of failed");
    }
    // Drops a failure that the capture-only case left armed, so it cannot hit the next case. The
    // manual clock has to be chosen again afterwards.
    card().ResetForTesting();
    ASSERT_TRUE(card().SetClockMode(P::AudioClockMode::kManual));
  }
  // Capture only installs the input callback (on element 0, global scope).
  card().FailNextProperty(kAudioOutputUnitProperty_SetInputCallback, -10851);
  AudioUnitWrapper w(Desc(false, true, false, 1));
  const DeviceErrorApple r = w.Start();
  EXPECT_EQ(r.code, -10851);
  EXPECT_EQ(r.message, "set audio unit callback to capture bus of failed");
}

TEST_F(UnitWrapperTest, FiftiethConsecutiveRenderFailureReportsOnce) {
  Listener listener;
  PlaySource source;
  AudioUnitWrapper w(Desc(false, true, true, 1));
  w.SetEventListener(&listener);
  w.SetPlayDataCallback(&source);
  ASSERT_TRUE(w.Start().IsSuccess());
  card().FailRender(49, -1);
  card().Tick(49);
  EXPECT_EQ(source.calls, 0);  // a failed capture skips the play pass
  // The 50th render succeeds, so the play pass runs and the run of failures ends one short of the
  // limit.
  card().Tick(1);
  EXPECT_EQ(source.calls, 1);
  EXPECT_TRUE(listener.errors.empty());
  card().FailRender(100, -1);
  card().Tick(100);
  // 100 failures in a row give one report, not a second at the 100th. Had the earlier 49 still
  // counted, the run would not have started afresh.
  ASSERT_EQ(listener.errors.size(), 1u);
  EXPECT_EQ(listener.errors[0].event_code, 10050);
  EXPECT_EQ(listener.errors[0].message, "microphone can not capture data!");
  // 49 + 100: each failed render is also returned to the card as an error.
  EXPECT_EQ(card().Stats().callback_errors, 149u);
}

TEST_F(UnitWrapperTest, CallbackDuringStopLeavesBuffersUntouched) {
  PlaySource source;
  AudioUnitWrapper w(Desc(false, false, true, 1));
  w.SetPlayDataCallback(&source);
  int16_t buf[960];
  std::fill(std::begin(buf), std::end(buf), int16_t{123});
  AudioBufferList list{1, {{1, sizeof(buf), buf}}};
  AudioUnitRenderActionFlags flags = 0;
  AudioTimeStamp ts{};
  {
    // The test thread itself holds the lock, so IOCallback must give up at once instead of
    // waiting, or this test would hang.
    std::lock_guard<std::mutex> held(w.callback_lock_for_testing());
    EXPECT_EQ(AudioUnitWrapper::IOCallback(&w, &flags, &ts, 0, 960, &list), noErr);
  }
  EXPECT_EQ(source.calls, 0);
  // The value 123 shows that the skipped callback neither plays nor writes silence.
  EXPECT_TRUE(std::all_of(std::begin(buf), std::end(buf), [](int16_t v) { return v == 123; }));
  EXPECT_EQ(AudioUnitWrapper::IOCallback(nullptr, &flags, &ts, 0, 960, &list), -1);
}

TEST_F(UnitWrapperTest, UnitThatCouldNotBeCreatedStartsAndNeverCallsBack) {
  // Set before the wrapper is built, because the unit is created in the constructor. Start still
  // reports success without a unit, so only has_unit tells the two apart.
  card().FailCreate(-1);
  PlaySource source;
  AudioUnitWrapper w(Desc(false, true, true, 1));
  w.SetPlayDataCallback(&source);
  EXPECT_FALSE(w.has_unit());
  EXPECT_TRUE(w.Start().IsSuccess());
  card().Tick(5);
  EXPECT_EQ(source.calls, 0);
  EXPECT_EQ(card().started_units(), 0);
}

TEST(AudioBufferListHelper, GrowsOnlyAndSkipsNonInterleaved) {
  AudioStreamBasicDescription f{48000, kAudioFormatLinearPCM, 12, 4, 1, 4, 2, 16, 0};
  AudioBufferListHelper h(f);
  h.ResizeIfNeeded(240);
  ASSERT_NE(h.buffer_list(), nullptr);
  // 240 frames * 4 bytes per frame.
  EXPECT_EQ(h.buffer_list()->mBuffers[0].mDataByteSize, 960u);
  EXPECT_EQ(h.buffer_list()->mBuffers[0].mNumberChannels, 2u);
  h.ResizeIfNeeded(120);
  // A smaller request keeps the larger buffer.
  EXPECT_EQ(h.capacity(), 240u);
  h.ResizeIfNeeded(960);
  EXPECT_EQ(h.buffer_list()->mBuffers[0].mDataByteSize, 3840u);

  f.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
  AudioBufferListHelper n(f);
  n.ResizeIfNeeded(240);
  // A non-interleaved format gets no list even after a resize, so users must check for null.
  EXPECT_EQ(n.buffer_list(), nullptr);
}

}  // namespace
}  // namespace zvmorvik::audio::test
