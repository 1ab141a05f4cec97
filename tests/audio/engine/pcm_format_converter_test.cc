/*
 * Checks which formats a PCMFormat accepts and how a PCMFormatConverter turns raw blocks into
 * blocks of a requested rate, channel count and length. PCMFormat counts length in samples per
 * channel while AudioFrame counts bytes, so 480 in a mono format appears as 960 in a recorded
 * block. The flow tests push frames in with WriteRawFormatPCM, catch the formatted blocks in a
 * callback and, when converting back is on, read the raw format again. NeedResample and
 * NeedConvertLength take no argument and answer for the format last passed to NeedConvert, so that
 * call has to come first.
 */
#include "audio/engine/pcm_format_converter.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "audio/engine/pcm_frame_util.h"
#include "base/log/log_capture.h"

namespace zvmorvik::audio {
namespace {

using kivo::test::PcmFrame;
using kivo::test::PcmSamples;
using kivo::test::SineSamples;

struct Block {
  uint32_t rate;
  uint32_t channels;
  // Bytes, not samples per channel: 10 ms of 16 kHz mono is 160 samples, so 320 here.
  int length;
};

// Records every block; optionally overwrites each with a constant.
class RecordingCallback : public PCMFormatConverter::Callback {
 public:
  void OnFormattedPCM(AudioFrame& frame) override {
    blocks.push_back({frame.sample_rate, frame.channels, frame.length});
    if (fill.has_value()) {
      auto* p = reinterpret_cast<int16_t*>(frame.data);
      for (int i = 0; i < frame.length / 2; ++i) p[i] = *fill;
    }
  }
  std::vector<Block> blocks;
  std::optional<int16_t> fill;
};

// Each field is checked on its own and falls back to 0, meaning unset. A format is invalid once
// all three are 0; a single valid field, as in PCMFormat(0, 2, 0), is enough.
TEST(PCMFormatTest, ValidValuesAndFallbacks) {
  PCMFormat f(8000, 3, 100);
  EXPECT_EQ(f, PCMFormat(0, 0, 0));
  EXPECT_TRUE(f.IsInvalid());
  PCMFormat g(44100, 0, 8192);
  EXPECT_FALSE(g.IsInvalid());
  EXPECT_EQ(g.sample_rate, 44100);
  EXPECT_EQ(g.length, 8192);
  // Accepted lengths run from 160 to 8192, both ends included, so one step outside either end
  // becomes 0.
  EXPECT_EQ(PCMFormat(16000, 2, 8193).length, 0);
  EXPECT_EQ(PCMFormat(16000, 2, 159).length, 0);
  EXPECT_FALSE(PCMFormat(0, 2, 0).IsInvalid());

  // Only the unset channel count is taken from the argument; the rate and length already set stay.
  g.ValidateFormat(PCMFormat(48000, 2, 480));
  EXPECT_EQ(g, PCMFormat(44100, 2, 8192));
  PCMFormat h;
  h.ValidateFormat(PCMFormat(8000, 1, 0));
  EXPECT_EQ(h, PCMFormat(0, 1, 0));

  // 960 interleaved samples over two channels are 480 per channel.
  AudioFrame frame = PcmFrame(std::vector<int16_t>(960), 48000, 2);
  EXPECT_EQ(PCMFormat(&frame), PCMFormat(48000, 2, 480));
  frame.bits_per_sample = 0;
  EXPECT_EQ(PCMFormat(&frame).length, 0);
  EXPECT_EQ(PCMFormat(static_cast<AudioFrame const*>(nullptr)), PCMFormat());
}

TEST(PCMFormatConverterTest, CreateRefusesAFormatWithoutAnyValidField) {
  RecordingCallback cb;
  EXPECT_EQ(PCMFormatConverter::Create(PCMFormat(8000, 5, 10), &cb, false, "Test"), nullptr);
  // 8000 and 10 fall back to 0 here too; the one valid channel count is what lets Create succeed.
  EXPECT_NE(PCMFormatConverter::Create(PCMFormat(8000, 1, 10), &cb, false, "Test"), nullptr);
}

TEST(PCMFormatConverterTest, ConversionDecision) {
  RecordingCallback cb;
  PCMFormatConverter c(PCMFormat(16000, 1, 160), &cb, false);
  EXPECT_TRUE(c.NeedConvert(PCMFormat(48000, 2, 480)));
  EXPECT_TRUE(c.NeedResample());
  EXPECT_FALSE(c.NeedConvertLength());  // both 10 ms
  // 960 samples at 48 kHz last 20 ms against the requested 10 ms, so the length now differs as
  // well.
  EXPECT_TRUE(c.NeedConvert(PCMFormat(48000, 2, 960)));
  EXPECT_TRUE(c.NeedConvertLength());
  EXPECT_FALSE(c.NeedConvert(PCMFormat(16000, 1, 160)));

  // A request of 8000 Hz keeps the raw rate but still re-frames.
  PCMFormatConverter d(PCMFormat(8000, 0, 320), &cb, false);
  EXPECT_TRUE(d.NeedConvert(PCMFormat(48000, 1, 480)));
  EXPECT_FALSE(d.NeedResample());
  EXPECT_TRUE(d.NeedConvertLength());
  // The unset rate and channels come from the raw format, while the requested 320 samples stay.
  EXPECT_EQ(d.output_format(), PCMFormat(48000, 1, 320));

  PCMFormatConverter no_callback(PCMFormat(16000, 1, 160), nullptr, false);
  // The formats differ, but with no callback to receive blocks there is nothing to convert for.
  EXPECT_FALSE(no_callback.NeedConvert(PCMFormat(48000, 2, 480)));
}

TEST(PCMFormatConverterTest, ReframesToTheRequestedLength) {
  RecordingCallback cb;
  PCMFormatConverter c(PCMFormat(0, 0, 480), &cb, true);
  // 20 ms raw blocks at 48 kHz mono, 10 ms out: two per block.
  for (int i = 0; i < 3; ++i) {
    AudioFrame raw = PcmFrame(SineSamples(960, 1000, 440, 48000, i * 960), 48000, 1, 100 + 20 * i);
    c.WriteRawFormatPCM(raw);
  }
  // Three writes of 960 samples cut into 480 each give six blocks.
  ASSERT_EQ(cb.blocks.size(), 6u);
  for (const Block& b : cb.blocks) EXPECT_EQ(b.length, 960);
  // Converted back: three 20 ms raw blocks, described as the last raw block.
  EXPECT_EQ(c.GetReadableRawFormatPCMFrameNumber(), 3);
  AudioFrame back = c.ReadRawFormatPCM();
  EXPECT_EQ(back.length, 1920);
  // 100 + 20 * 2 is the stamp of the last write, although the samples compared below are those of
  // the first.
  EXPECT_EQ(back.timestamp_ms, 140u);
  EXPECT_EQ(PcmSamples(back), SineSamples(960, 1000, 440, 48000, 0));
}

TEST(PCMFormatConverterTest, WithoutConvertBackNothingIsReadable) {
  RecordingCallback cb;
  PCMFormatConverter c(PCMFormat(16000, 1, 160), &cb, false);
  // 960 interleaved stereo samples are 10 ms, which become 160 mono samples at 16 kHz, or 320
  // bytes.
  AudioFrame raw = PcmFrame(SineSamples(960, 1000, 440, 48000), 48000, 2);
  c.WriteRawFormatPCM(raw);
  ASSERT_EQ(cb.blocks.size(), 1u);
  EXPECT_EQ(cb.blocks[0].rate, 16000u);
  EXPECT_EQ(cb.blocks[0].channels, 1u);
  EXPECT_EQ(cb.blocks[0].length, 320);
  EXPECT_EQ(c.GetReadableRawFormatPCMFrameNumber(), 0);
  EXPECT_EQ(c.ReadRawFormatPCM().data, nullptr);
}

class PCMFormatConverterLogTest : public kivo::test::LogCapture {};

TEST_F(PCMFormatConverterLogTest, RawRateChangeLogsOnceAndRestartsFromEmptyBuffers) {
  InstallHook();
  RecordingCallback cb;
  PCMFormatConverter c(PCMFormat(0, 0, 960), &cb, true);
  auto count = [&] {
    int n = 0;
    // Adds 1 for each message that starts with this text, since the comparison is with position 0.
    for (const auto& h : hooks()) n += h.message.find("PCMFormatConverter raw format was changed to") == 0;
    return n;
  };
  AudioFrame first = PcmFrame(std::vector<int16_t>(480, 1), 48000, 1);
  c.WriteRawFormatPCM(first);  // half a block buffered
  // The first block already counts as a change, from the unset raw format.
  EXPECT_EQ(count(), 1);
  AudioFrame changed = PcmFrame(std::vector<int16_t>(320, 2), 32000, 1);
  for (int i = 0; i < 3; ++i) c.WriteRawFormatPCM(changed);
  EXPECT_EQ(count(), 2);
  EXPECT_NE(hooks().back().message.find("[sample_rate:32000 channels:1 length:320]"), std::string::npos);
  // Nothing of the 48 kHz half block survives: 960 samples of 32 kHz audio
  // make exactly one block.
  ASSERT_EQ(cb.blocks.size(), 1u);
  AudioFrame back = c.ReadRawFormatPCM();
  // A leftover of the 48 kHz half block would show up as samples of value 1.
  for (int16_t s : PcmSamples(back)) ASSERT_EQ(s, 2);
}

}  // namespace
}  // namespace zvmorvik::audio
