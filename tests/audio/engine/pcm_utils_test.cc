// PCM helpers: saturation, fixed-point volume, channel conversion, ADTS
// header bytes, levels and the small tables.
#include "audio/engine/pcm_utils.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdio>
#include <vector>

#include "audio/engine/audio_frame.h"
#include "base/time/zvc_time.h"
#include "support/test_support.h"

namespace zvmorvik {
namespace {

using Samples = std::vector<int16_t>;

TEST(PcmMix, SaturatesAndIgnoresShortLengths) {
  Samples dst = {30000, -30000, 5, 7};
  const Samples src = {10000, -10000, 6, 100};
  // The length is in bytes, so 6 leaves the fourth sample at 7. 30000 + 10000 would be 40000 and
  // is clamped to 32767 instead of wrapping.
  zvf_mix_audio(dst.data(), src.data(), 6);  // three samples
  EXPECT_EQ(dst, (Samples{32767, -32768, 11, 7}));
  // One byte holds no whole sample, and a null destination is ignored, so dst must keep the
  // earlier result.
  zvf_mix_audio(dst.data(), src.data(), 1);
  zvf_mix_audio(nullptr, src.data(), 8);
  EXPECT_EQ(dst, (Samples{32767, -32768, 11, 7}));
}

TEST(PcmVolume, SixteenDotSixteenScaling) {
  Samples s = {1001, -1001, 20000, -20000};
  // The length of 4 is in bytes. Halves round down, not toward zero: 500.5 becomes 500, but -500.5
  // becomes -501.
  zvf_set_volume_bit16(s.data(), 4, 32768);  // 0.5 on two samples
  EXPECT_EQ(s, (Samples{500, -501, 20000, -20000}));
  zvf_set_volume_bit16(s.data() + 2, 4, 3 * 65536);  // 3.0 saturates
  EXPECT_EQ(s[2], 32767);
  EXPECT_EQ(s[3], -32768);
  Samples one = {100};
  // A volume of 0 would silence the sample, but one byte is less than a sample, so 100 stays.
  zvf_set_volume_bit16(one.data(), 1, 0);
  EXPECT_EQ(one[0], 100);
}

// Up to 2 the result is gain * 65536, rounded: 1e-5 gives 0.655 and so 1. Zero and negative gains
// give 0. For 1e30 even the cube root, 1e10, is too large once scaled, so the result stops at
// 2147483647.
TEST(PcmVolume, LinearGainToQ16) {
  const struct {
    float gain;
    uint32_t q16;
  } rows[] = {{1.0f, 65536},  {1.5f, 98304},  {2.0f, 131072}, {0.0f, 0}, {-1.0f, 0},
              {0.5f, 32768},  {1e-5f, 1},     {1e30f, 2147483647}};
  for (const auto& r : rows) EXPECT_EQ(zvf_get_volume_from_linear(r.gain), r.q16) << r.gain;
  // Above 2 the knee continues from 131072 and grows by cube roots.
  const uint32_t at3 = zvf_get_volume_from_linear(3.0f);
  // A linear gain of 3 would be 196608. The knee gives 2 - 1.260 + 1.442 = 2.182 instead, and
  // because the two roots cancel at gain 2 the curve has no step there.
  EXPECT_GT(at3, 131072u);
  EXPECT_LT(at3, 3u * 65536u);
  EXPECT_EQ(at3, 143021u);  // (2 - cbrt 2 + cbrt 3) * 65536, rounded
}

TEST(PcmChannels, UpAndDown) {
  const Samples mono = {1, -2, 3};
  Samples st(6);
  // Lengths and results are bytes: 6 in, 12 out. The output buffer must hold twice the input.
  EXPECT_EQ(zvg_channel_convert_up(16, mono.data(), 6, st.data()), 12);
  EXPECT_EQ(st, (Samples{1, 1, -2, -2, 3, 3}));

  const Samples l = {1, 2}, r = {-1, -2};
  Samples lr(4);
  // The length of 4 is that of one side, so two samples from each side make 8 bytes.
  EXPECT_EQ(zvg_channel_convert_up_with_lr(16, l.data(), r.data(), 4, lr.data()), 8);
  EXPECT_EQ(lr, (Samples{1, -1, 2, -2}));

  const Samples stereo = {10, -10, 32767, 32767, 1000, -1000, -3, 0};
  Samples out(4);
  EXPECT_EQ(zvg_channel_convert_down_to_l(16, stereo.data(), 16, out.data()), 8);
  EXPECT_EQ(out, (Samples{10, 32767, 1000, -3}));
  EXPECT_EQ(zvg_channel_convert_down_to_r(16, stereo.data(), 16, out.data()), 8);
  EXPECT_EQ(out, (Samples{-10, 32767, -1000, 0}));
  EXPECT_EQ(zvg_channel_convert_down_with_mix_ex(16, stereo.data(), 16, out.data(), false), 8);
  EXPECT_EQ(out, (Samples{0, 32767, 0, -1}));  // -3 / 2 truncates toward zero
  // With true the right side is inverted before averaging: (10 + 10) / 2 = 10, and equal sides
  // cancel, so 32767 and 32767 give 0.
  EXPECT_EQ(zvg_channel_convert_down_with_mix_ex(16, stereo.data(), 16, out.data(), true), 8);
  EXPECT_EQ(out, (Samples{10, 0, 1000, -1}));
  const Samples before = stereo;
  // This variant adds the sides and clamps the sum instead of averaging: 32767 + 32767 stays at
  // 32767, and -3 + 0 stays -3 where the average gave -1.
  EXPECT_EQ(zvg_channel_convert_down_with_mix(16, stereo.data(), 16, out.data()), 8);
  EXPECT_EQ(out, (Samples{0, 32767, 0, -3}));
  EXPECT_EQ(stereo, before);
}

TEST(PcmChannels, DropKeepsTheSideThatCarriesTheSignal) {
  Samples right_only = {0, 500, 0, -700, 0, 900};
  Samples out(3);
  EXPECT_EQ(zvg_channel_convert_down_with_drop(16, right_only.data(), 12, out.data()), 6);
  EXPECT_EQ(out, (Samples{500, -700, 900}));
  Samples equal = {5, 5, -6, -6, 7, 7};
  zvg_channel_convert_down_with_drop(16, equal.data(), 12, out.data());
  EXPECT_EQ(out, (Samples{5, -6, 7}));
  // Left quiet but not under 1/20 of the right: the left stays.
  Samples quiet = {50, 900, 0, 0};
  Samples two(2);
  zvg_channel_convert_down_with_drop(16, quiet.data(), 8, two.data());
  // The limit is 900 / 20 = 45, and 50 lies above it, so the quieter left side is kept.
  EXPECT_EQ(two[0], 50);
}

// Each call breaks one precondition: 8-bit samples, null input, zero length, null output. The
// result is 0 bytes, and the 9s show that the buffer was left alone.
TEST(PcmChannels, RefusalsWriteNothing) {
  const Samples in = {1, 2, 3, 4};
  Samples out = {9, 9, 9, 9};
  EXPECT_EQ(zvg_channel_convert_up(8, in.data(), 8, out.data()), 0);
  EXPECT_EQ(zvg_channel_convert_down_to_l(16, nullptr, 8, out.data()), 0);
  EXPECT_EQ(zvg_channel_convert_down_with_mix(16, in.data(), 0, out.data()), 0);
  EXPECT_EQ(zvg_channel_convert_down_with_drop(16, in.data(), 8, nullptr), 0);
  EXPECT_EQ(out, (Samples{9, 9, 9, 9}));
}

TEST(PcmStatistics, MeansVarianceCorrelation) {
  const Samples x = {1, 2, 3, 4}, y = {2, 4, 6, 8}, z = {4, 3, 2, 1};
  EXPECT_FLOAT_EQ(zvg_ex(x.data(), 4), 2.5f);
  // The mean of the products: (2 + 8 + 18 + 32) / 4 = 15.
  EXPECT_FLOAT_EQ(zvg_exy(x.data(), y.data(), 4), 15.0f);
  // The variance divides by n, not n - 1: the mean square 7.5 less 2.5 squared is 1.25.
  EXPECT_FLOAT_EQ(zvg_dx(x.data(), 4), 1.25f);
  // The covariance is the mean product less the product of the means: 15 - 2.5 * 5 = 2.5.
  EXPECT_FLOAT_EQ(zvg_cxy(x.data(), y.data(), 4), 2.5f);
  EXPECT_NEAR(zvg_rxy(x.data(), y.data(), 4), 1.0f, 1e-5f);
  EXPECT_NEAR(zvg_rxy(x.data(), z.data(), 4), -1.0f, 1e-5f);
  // With no samples the correlation is 0, not the NaN that a division by zero would give.
  EXPECT_EQ(zvg_rxy(x.data(), y.data(), 0), 0.0f);
}

TEST(PcmAac, SampleRateTablesAndAdtsHeader) {
  EXPECT_EQ(zvg_get_samplerate_index(44100), 4);
  EXPECT_EQ(zvg_get_sample_rate_index(7350), 12);
  // The two directions report a miss differently: an unknown rate gives -1, because 0 is an index,
  // while an index out of range gives a rate of 0.
  EXPECT_EQ(zvg_get_samplerate_index(44000), -1);
  EXPECT_EQ(zvg_get_samplerate(13), 0);
  EXPECT_EQ(zvg_get_samplerate(-1), 0);
  EXPECT_EQ(zvg_get_samplerate(3), 48000);
  EXPECT_EQ(zvg_get_invalid_samplerate_index(0), 0);
  EXPECT_EQ(zvg_get_invalid_samplerate_index(48000), -1);
  EXPECT_EQ(zvg_get_hw_aac_enc_bitrate(48000), 64000);
  EXPECT_EQ(zvg_get_hw_aac_enc_bitrate(32000), 54000);
  EXPECT_EQ(zvg_get_hw_aac_enc_bitrate(8000), 24000);
  // A rate without a bitrate of its own gives 0 instead of a neighbouring value.
  EXPECT_EQ(zvg_get_hw_aac_enc_bitrate(96000), 0);
  EXPECT_EQ(zvg_get_hw_aac_enc_bitrate(12345), 0);

  // n is the payload size in bytes, without the header. The last row shows that an unlisted rate
  // still gets a full header, not a refusal.
  const struct {
    int n, rate, channels;
    std::vector<uint8_t> header;
  } rows[] = {
      {100, 48000, 1, {0xFF, 0xF9, 0x4C, 0x40, 0x0D, 0x7F, 0xFC}},
      {300, 44100, 2, {0xFF, 0xF9, 0x50, 0x80, 0x26, 0x7F, 0xFC}},
      // 1024 bytes and more: still one raw data block.
      {2100, 16000, 1, {0xFF, 0xF9, 0x60, 0x41, 0x07, 0x7F, 0xFC}},
      {100, 12345, 1, {0xFF, 0xF9, 0xFC, 0x40, 0x0D, 0x7F, 0xFC}},
  };
  for (const auto& r : rows) {
    std::vector<uint8_t> out(7);
    zvg_get_aac_header(r.n, out.data(), r.rate, r.channels);
    EXPECT_EQ(out, r.header) << r.n;
  }
  // A null output has nothing to compare; the check is that the call returns.
  zvg_get_aac_header(100, nullptr, 48000, 1);
}

TEST(PcmAac, DumpWritesHeaderThenBytes) {
  kivo::test::TempDir dir;
  // Opened for update, so the same handle can read back what the dump wrote.
  FILE* f = fopen(dir.file("a.aac").c_str(), "wb+");
  ASSERT_NE(f, nullptr);
  uint8_t bytes[3] = {1, 2, 3};
  // No rate or channel count is set on this frame, yet its header starts with the same four bytes
  // as the 48 kHz mono row of the table test.
  AudioFrame frame(bytes, 3);
  // The result counts the 3 payload bytes only, although 10 bytes reach the file.
  EXPECT_EQ(zvg_dump_aac(&frame, f), 3);
  // C requires a reposition between writing and reading on one stream; it also brings the read
  // back to the header.
  rewind(f);
  uint8_t back[10] = {};
  EXPECT_EQ(fread(back, 1, 10, f), 10u);
  fclose(f);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 10),
            (std::vector<uint8_t>{0xFF, 0xF9, 0x4C, 0x40, 0x01, 0x5F, 0xFC, 1, 2, 3}));
}

TEST(PcmFrames, PacketTypesAndInfoCopy) {
  AudioFrame f;
  const struct {
    uint32_t type;
    bool raw, fec, arq, eos;
  } rows[] = {{1, true, false, false, false}, {2, false, true, false, false},
              {3, false, false, true, false}, {4, false, false, false, true},
              {0, false, false, false, false}};
  for (const auto& r : rows) {
    f.packet_type = r.type;
    EXPECT_EQ(zvg_is_raw(&f), r.raw);
    EXPECT_EQ(zvg_is_fec(&f), r.fec);
    EXPECT_EQ(zvg_is_arq(&f), r.arq);
    EXPECT_EQ(zvg_is_eos(&f), r.eos);
  }
  EXPECT_FALSE(zvg_is_raw(nullptr));
  AudioFrame src;
  src.sample_rate = 32000;
  src.seq = 5;
  AudioFrame dst(4);
  // Kept to show that copying the info leaves the destination with its own buffer.
  uint8_t* buf = dst.data;
  zvg_copy_without_buf_info(&src, &dst);
  EXPECT_EQ(dst.sample_rate, 32000u);
  EXPECT_EQ(dst.seq, 5);
  EXPECT_EQ(dst.data, buf);
  // Counts samples over both channels: 20 ms * 48 per ms * 2 = 1920.
  EXPECT_EQ(zvg_convert_ms_to_samples(20, 48000, 2), 1920u);
  EXPECT_TRUE(zvg_float_is_equal(0.1f, 0.1f + 1e-7f));
  EXPECT_FALSE(zvg_float_is_equal(0.1f, 0.1001f));
}

TEST(PcmLevels, ConversionsAndLevels) {
  float in[4] = {0.5f, 1.5f, -2.0f, -0.00002f};
  short out[4] = {};
  fixedPointToSInt16(in, out, 4);
  EXPECT_EQ(out[0], 16384);
  EXPECT_EQ(out[1], 32767);
  EXPECT_EQ(out[2], -32768);
  EXPECT_EQ(out[3], 0);  // -0.655 truncated toward zero
  // The conversion scales and clamps inside the input array, so the caller's floats are
  // overwritten: 1.5 is now 32767.
  EXPECT_FLOAT_EQ(in[1], 32767.0f);

  const short s[4] = {16384, -32768, 8192, 32767};
  float f[4] = {};
  SInt16ToFixedPoint(s, f, 4);
  EXPECT_FLOAT_EQ(f[0], 0.5f);
  EXPECT_FLOAT_EQ(f[1], -1.0f);
  // Reads interleaved stereo, and the count is per channel: the left side takes s[0] and s[2], the
  // right side s[1] and s[3].
  SInt16ToFixedPointL(s, f, 2);
  EXPECT_FLOAT_EQ(f[0], 0.5f);
  EXPECT_FLOAT_EQ(f[1], 0.25f);
  SInt16ToFixedPointR(s, f, 2);
  EXPECT_FLOAT_EQ(f[0], -1.0f);

  Samples pcm = {1000, -999};
  // 101 is above the percent range, so the samples are left alone rather than clamped to 100
  // percent.
  AdjustPCMVolume(reinterpret_cast<uint8_t*>(pcm.data()), 4, 101);
  EXPECT_EQ(pcm, (Samples{1000, -999}));
  // The length is in bytes. Here -499.5 is cut toward zero to -499, unlike the 16.16 scaling,
  // which rounds down.
  AdjustPCMVolume(reinterpret_cast<uint8_t*>(pcm.data()), 4, 50);
  EXPECT_EQ(pcm, (Samples{500, -499}));

  EXPECT_EQ(PcmToDB(0), 0);
  // 20 * log10(5) is about 14, and less 20 it is negative, so the level stops at 0. At the top,
  // 32767 gives about 90 - 20 = 70, and 700 / 7 = 100.
  EXPECT_EQ(PcmToDB(5), 0);
  EXPECT_EQ(PcmToDB(32767), 100);
  EXPECT_EQ(PcmToDB(1000), 57);  // 20 * 3 - 20 = 40; 400 / 7

  const Samples e = {3, -32768, 100};
  // The magnitude of -32768 does not fit in int16_t, so the result has to be wider than the
  // samples.
  EXPECT_EQ(GetMaxAudioEnergy(e.data(), 3), 32768);
  EXPECT_EQ(GetMaxAudioEnergy(e.data(), 0), 0);
  // The length scales with the rates: 960 * 16000 / 48000 = 320. A rate of 99 or 0, as below,
  // gives 0.
  EXPECT_EQ(GetResampleLen(48000, 16000, 960), 320);
  EXPECT_EQ(GetResampleLen(44100, 48000, 441), 480);
  EXPECT_EQ(GetResampleLen(99, 48000, 10), 0);
  EXPECT_EQ(GetResampleLen(48000, 0, 10), 0);
}

// 16 kHz mono and 48 kHz stereo have their own values; 32 kHz mono and 16 kHz stereo share those
// of 48 kHz mono.
TEST(PcmOpus, BitrateTable) {
  const struct {
    int rate, channels, def, min;
  } rows[] = {{16000, 1, 16384, 16384}, {48000, 1, 51200, 40960}, {48000, 2, 131072, 65536},
              {32000, 1, 51200, 40960}, {16000, 2, 51200, 40960}};
  for (const auto& r : rows) {
    EXPECT_EQ(GetOpusEncodeDefaultBitRate(r.rate, r.channels), r.def);
    EXPECT_EQ(GetOpusEncodeMinBitRate(r.rate, r.channels), r.min);
  }
}

// Ticks read before and after the call bracket the result, so no fixed tolerance is needed. This
// works because the time is built from whole milliseconds, which the last check confirms.
TEST(PcmTime, TimeOfDayFollowsTheTick) {
  const uint64_t before = zvf_gettickcount();
  timeval tv{};
  EXPECT_EQ(ZVC_xp_gettimeofday(&tv, nullptr), 0);
  const uint64_t after = zvf_gettickcount();
  const uint64_t ms = static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  EXPECT_EQ(tv.tv_usec % 1000, 0);
}

}  // namespace
}  // namespace zvmorvik
