/*
 * Drives 16-bit PCM through three callbackers and checks both what the listener sees and what is
 * left in the caller's frame. On playout, audio is pulled from a provider, converted to the
 * listener's format, offered to the listener and converted back into the device frame. The remote
 * path converts for the listener only, while the capture path brings the listener's edits back
 * into the captured frame. The fake listeners log each frame's format and can overwrite its
 * samples, so a test can tell whose audio came out. A format's third number counts samples per
 * channel: {48000, 2, 960} is 20 ms, or 3840 bytes.
 */
#include "audio/engine/formatted_data_callbackers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "audio/engine/pcm_frame_util.h"

namespace zvmorvik::audio {
namespace {

using kivo::test::PcmFrame;
using kivo::test::PcmSamples;
using kivo::test::SineSamples;

// Holds values copied out of a frame, so the log does not depend on that frame after the callback
// returns; length is in bytes.
struct Seen {
  uint32_t rate;
  uint32_t channels;
  int length;
  uint32_t timestamp_ms;
};

// A playout source: a sine of the requested format, or nothing.
class SineProvider : public FormattedPlayoutDataCallbacker::RawDataProvider {
 public:
  void OnGetRawPlayoutData(AudioFrame* frame) override {
    ++calls;
    if (silent) {
      // Length 0 is how this provider reports that it has no audio; the sample buffer stays
      // unwritten.
      frame->length = 0;
      return;
    }
    auto* p = reinterpret_cast<int16_t*>(frame->data);
    // On entry the length states how many bytes to fill, so half of it is the sample count over
    // all channels.
    const int n = frame->length / 2;
    // The position runs on across calls, so a value tells a sample's place in the stream modulo
    // 50: sample 0 is 1000, sample 960 is 1010.
    for (int i = 0; i < n; ++i) p[i] = static_cast<int16_t>(1000 + (position++ % 50));
  }
  int calls = 0;
  int position = 0;
  bool silent = false;
};

class PlayoutListener : public AudioPlayoutDataCallback {
 public:
  void OnPlayoutData(AudioFrame* frame) override {
    seen.push_back({frame->sample_rate, frame->channels, frame->length, frame->timestamp_ms});
    // A fill of 0 leaves the samples as they arrived, so this listener cannot be used to write
    // silence.
    if (fill) {
      auto* p = reinterpret_cast<int16_t*>(frame->data);
      for (int i = 0; i < frame->length / 2; ++i) p[i] = fill;
    }
  }
  std::vector<Seen> seen;
  int16_t fill = 0;
};

// Builds a device buffer preset to a known value, so a test can see whether it was overwritten.
// The rate is divided by 1000 first, so it must be a whole number of kHz: 48000 / 1000 * 10 * 2
// gives 960 samples, or 1920 bytes.
AudioFrame DeviceFrame(uint32_t rate, uint32_t channels, uint32_t ms, int16_t value = 7) {
  const int samples = static_cast<int>(rate / 1000 * ms * channels);
  AudioFrame frame = PcmFrame(std::vector<int16_t>(samples, value), rate, channels);
  frame.frame_len_ms = ms;
  return frame;
}

TEST(FormattedPlayoutDataCallbackerTest, ListenerFormatBothWays) {
  SineProvider provider;
  FormattedPlayoutDataCallbacker callbacker(&provider);
  auto listener = std::make_shared<PlayoutListener>();
  // 3000 lies well away from the provider's 1000 to 1049 and the device's preset 7, so the final
  // samples show whose audio is played.
  listener->fill = 3000;
  callbacker.SetDataCallback(listener, {16000, 1, 160});
  std::vector<int16_t> last;
  for (int i = 0; i < 10; ++i) {
    AudioFrame device = DeviceFrame(48000, 2, 10);
    callbacker.GetPlayoutData(&device);
    ASSERT_EQ(device.length, 1920);
    last = PcmSamples(device);
  }
  ASSERT_EQ(listener->seen.size(), 10u);
  for (const Seen& s : listener->seen) {
    EXPECT_EQ(s.rate, 16000u);
    EXPECT_EQ(s.channels, 1u);
    EXPECT_EQ(s.length, 320);
  }
  // Listener and device blocks both last 10 ms, so each device call needs exactly one pull.
  EXPECT_EQ(provider.calls, 10);
  // The device plays what the listener left (3000), converted back to
  // 48 kHz stereo: settled well inside the frame.
  for (size_t i = 200; i < last.size(); ++i) ASSERT_NEAR(last[i], 3000, 60) << i;
}

TEST(FormattedPlayoutDataCallbackerTest, LongerListenerBlocksPullTwiceThenPlayTheSecondHalf) {
  SineProvider provider;
  FormattedPlayoutDataCallbacker callbacker(&provider);
  auto listener = std::make_shared<PlayoutListener>();
  callbacker.SetDataCallback(listener, {48000, 2, 960});  // 20 ms
  AudioFrame first = DeviceFrame(48000, 2, 10);
  callbacker.GetPlayoutData(&first);
  // One 20 ms listener block takes two 10 ms pulls before the listener can be called.
  EXPECT_EQ(provider.calls, 2);
  ASSERT_EQ(listener->seen.size(), 1u);
  EXPECT_EQ(listener->seen[0].length, 3840);
  EXPECT_EQ(PcmSamples(first)[0], 1000);
  AudioFrame second = DeviceFrame(48000, 2, 10);
  callbacker.GetPlayoutData(&second);
  // The second device frame is served from the buffered half, without a new pull. A third pull
  // played at once would start at sample 1920, value 1020, instead of the 1010 expected below.
  EXPECT_EQ(provider.calls, 2);
  EXPECT_EQ(PcmSamples(second)[0], 1000 + (960 % 50));  // continues the stream
}

TEST(FormattedPlayoutDataCallbackerTest, NothingFromTheMixLeavesTheDeviceFrame) {
  SineProvider provider;
  provider.silent = true;
  FormattedPlayoutDataCallbacker callbacker(&provider);
  auto listener = std::make_shared<PlayoutListener>();
  callbacker.SetDataCallback(listener, {16000, 1, 160});
  AudioFrame device = DeviceFrame(48000, 2, 10, 7);
  callbacker.GetPlayoutData(&device);
  EXPECT_EQ(provider.calls, 1);
  EXPECT_TRUE(listener->seen.empty());
  // The preset 7 must survive: with no source audio, neither silence nor a converted block may
  // replace it.
  for (int16_t s : PcmSamples(device)) ASSERT_EQ(s, 7);
}

TEST(FormattedPlayoutDataCallbackerTest, ZeroChannelsMeansStereoAndUnconvertedPassesTheFrame) {
  SineProvider provider;
  FormattedPlayoutDataCallbacker callbacker(&provider);
  auto listener = std::make_shared<PlayoutListener>();
  callbacker.SetDataCallback(listener, {48000, 0, 480});
  ASSERT_NE(callbacker.converter(), nullptr);
  EXPECT_EQ(callbacker.converter()->requested_format(), PCMFormat(48000, 2, 480));
  // Comparing pointers shows that an equal request keeps the same converter object instead of
  // building a new one.
  PCMFormatConverter* kept = callbacker.converter();
  callbacker.SetDataCallback(listener, {48000, 0, 480});
  EXPECT_EQ(callbacker.converter(), kept);

  // The device already plays that format: the listener sees the frame itself.
  listener->fill = 5;
  AudioFrame device = DeviceFrame(48000, 2, 10);
  callbacker.GetPlayoutData(&device);
  ASSERT_EQ(listener->seen.size(), 1u);
  EXPECT_EQ(listener->seen[0].length, 1920);
  // No resampling lies between listener and device here, so the written value comes back exactly,
  // with no tolerance needed.
  EXPECT_EQ(PcmSamples(device)[10], 5);

  // An invalid request gives no converter; a gone listener is not called.
  callbacker.SetDataCallback(listener, {8000, 3, 10});
  EXPECT_EQ(callbacker.converter(), nullptr);
  listener.reset();
  AudioFrame again = DeviceFrame(48000, 2, 10);
  callbacker.GetPlayoutData(&again);
  AudioFrame no_len = DeviceFrame(48000, 2, 10);
  no_len.frame_len_ms = 0;
  callbacker.GetPlayoutData(&no_len);
  callbacker.GetPlayoutData(nullptr);
  // One pull came from the matching-format call and one from the call after the listener had gone,
  // since the device still needs the mix. The frame with frame_len_ms 0 and the null frame add
  // none.
  EXPECT_EQ(provider.calls, 2);
}

class RemoteListener : public RemoteAudioStreamDataCallback {
 public:
  void OnRemoteStreamPlayoutData(AudioFrame* frame, std::string const& user_id) override {
    seen.push_back({frame->sample_rate, frame->channels, frame->length, frame->timestamp_ms});
    last_user = user_id;
  }
  std::vector<Seen> seen;
  std::string last_user;
};

TEST(FormattedRemoteStreamDataCallbackerTest, ConvertsForTheListenerOnly) {
  FormattedRemoteStreamDataCallbacker callbacker;
  auto listener = std::make_shared<RemoteListener>();
  callbacker.SetID("user-7");
  callbacker.SetDataCallback(listener);
  AudioFrame raw = PcmFrame(SineSamples(480, 1000, 440, 48000), 48000, 1);
  callbacker.AppendRawFormatData(&raw);  // no converter: as it is
  ASSERT_EQ(listener->seen.size(), 1u);
  EXPECT_EQ(listener->seen[0].rate, 48000u);
  EXPECT_EQ(listener->last_user, "user-7");

  callbacker.SetCallbackFormat({16000, 0, 160});
  PCMFormatConverter* converter = callbacker.converter();
  ASSERT_NE(converter, nullptr);
  callbacker.SetCallbackFormat({16000, 0, 160});
  EXPECT_EQ(callbacker.converter(), converter);
  callbacker.AppendRawFormatData(&raw);
  ASSERT_EQ(listener->seen.size(), 2u);
  EXPECT_EQ(listener->seen[1].rate, 16000u);
  EXPECT_EQ(listener->seen[1].channels, 2u);
  // Zero channels means stereo here too, although the raw audio is mono: 160 samples * 2 channels
  // * 2 bytes = 640.
  EXPECT_EQ(listener->seen[1].length, 640);
  // The 480 raw samples are exactly the 10 ms that one 160-sample block at 16 kHz needs, so
  // nothing waits in the converter.
  EXPECT_EQ(converter->GetReadableRawFormatPCMFrameNumber(), 0);

  AudioFrame empty;
  callbacker.AppendRawFormatData(&empty);
  callbacker.AppendRawFormatData(nullptr);
  listener.reset();
  callbacker.SetDataCallback(std::weak_ptr<RemoteAudioStreamDataCallback>());
  // Setting an empty listener also drops the converter, so the raw pointer taken above must not be
  // used from here on.
  EXPECT_EQ(callbacker.converter(), nullptr);
}

class CaptureListener : public AudioCaptureDataCallback {
 public:
  void OnCaptureData(AudioFrame* frame) override {
    seen.push_back({frame->sample_rate, frame->channels, frame->length, frame->timestamp_ms});
    if (fill) {
      auto* p = reinterpret_cast<int16_t*>(frame->data);
      for (int i = 0; i < frame->length / 2; ++i) p[i] = fill;
    }
  }
  std::vector<Seen> seen;
  int16_t fill = 0;
};

TEST(FormattedCaptureDataCallbackerTest, UnconvertedCaptureArrivesInTwentyMsPieces) {
  FormattedCaptureDataCallbacker callbacker;
  auto listener = std::make_shared<CaptureListener>();
  callbacker.SetDataCallback(listener);
  // 2880 mono samples are 60 ms, or 5760 bytes: three pieces of 1920 bytes, stamped 500, 520 and
  // 540.
  AudioFrame sixty = PcmFrame(std::vector<int16_t>(2880, 1), 48000, 1, 500);
  callbacker.Process(&sixty);
  ASSERT_EQ(listener->seen.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(listener->seen[i].length, 1920);
    EXPECT_EQ(listener->seen[i].timestamp_ms, 500u + 20 * i);
  }
  AudioFrame twenty_five = PcmFrame(std::vector<int16_t>(1200, 1), 48000, 1, 900);
  callbacker.Process(&twenty_five);
  ASSERT_EQ(listener->seen.size(), 4u);
  // 25 ms is not a multiple of 20 ms, so the frame arrives whole, not as a 20 ms piece with a 5 ms
  // rest.
  EXPECT_EQ(listener->seen[3].length, 2400);
  EXPECT_EQ(sixty.length, 5760);  // the capture keeps its audio
}

TEST(FormattedCaptureDataCallbackerTest, ConvertedCaptureComesBackFromTheListener) {
  FormattedCaptureDataCallbacker callbacker;
  auto listener = std::make_shared<CaptureListener>();
  listener->fill = 2000;
  callbacker.SetDataCallback(listener);
  // 20 ms blocks of 48 kHz mono; channels 0 keeps the capture's.
  callbacker.SetCallbackFormat({48000, 0, 1920});  // 40 ms
  AudioFrame a = PcmFrame(std::vector<int16_t>(960, 1), 48000, 1, 10);
  callbacker.Process(&a);
  // The 960 samples have moved into the converter, and length 0 tells the caller that there is
  // nothing to send on yet.
  EXPECT_EQ(a.length, 0);  // not a whole listener block yet
  AudioFrame b = PcmFrame(std::vector<int16_t>(960, 1), 48000, 1, 30);
  callbacker.Process(&b);
  ASSERT_EQ(listener->seen.size(), 1u);
  EXPECT_EQ(listener->seen[0].channels, 1u);
  EXPECT_EQ(listener->seen[0].length, 3840);
  ASSERT_EQ(b.length, 1920);
  // The listener's block covers 40 ms, but the frame takes back only its own 20 ms and keeps its
  // own timestamp.
  EXPECT_EQ(b.timestamp_ms, 30u);
  for (int16_t s : PcmSamples(b)) ASSERT_EQ(s, 2000);

  // ClearCache drops the buffered audio; an invalid format delivers as is.
  callbacker.ClearCache();
  callbacker.SetCallbackFormat({8000, 3, 5});
  AudioFrame c = PcmFrame(std::vector<int16_t>(960, 1), 48000, 1);
  // Turns overwriting off, so the last capture passes through the listener unedited.
  listener->fill = 0;
  callbacker.Process(&c);
  EXPECT_EQ(listener->seen.back().length, 1920);
  // Without a converter the frame keeps its full length at once, unlike the first converted frame,
  // which came back empty.
  EXPECT_EQ(c.length, 1920);
}

}  // namespace
}  // namespace zvmorvik::audio
