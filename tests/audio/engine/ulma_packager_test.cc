/*
 * Checks the packets an UlmaPackager builds, byte by byte or by decoding them again, and the state
 * it keeps between packets. Each packager has a running sample count that goes into the audio
 * header; it starts from the shared g_timestamp_samples and is written back on destruction if it
 * is larger. Because that value and the captured log lines are global, the fixture resets both
 * before each test.
 */
#include "audio/engine/ulma_packager.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/format/ulma_format.h"
#include "base/log/zvc_log.h"

namespace zvmorvik::audio {
namespace {

std::mutex g_log_mutex;
std::vector<std::string> g_log_lines;
void CaptureLog(ZVELogLevel, const char*, const char* message) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log_lines.emplace_back(message);
}

class UlmaPackagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this a packager would continue from the count an earlier test left, and the
    // timestamps expected to start at 960 would be off.
    g_timestamp_samples = 0;
    zvf_log_set_hooker(&CaptureLog);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log_lines.clear();
  }
  void TearDown() override { zvf_log_set_hooker(nullptr); }

  static std::vector<uint8_t> Bytes(const AudioFrame& f) {
    return std::vector<uint8_t>(f.data, f.data + f.length);
  }
  static AudioFrame Encoded(std::vector<uint8_t>& payload, uint16_t seq, uint16_t energy = 0) {
    AudioFrame in(payload.data(), static_cast<int>(payload.size()));
    in.seq = seq;
    in.energy = energy;
    in.samples_per_channel = 960;
    in.sample_rate = 48000;
    in.timestamp_ms = 4242;
    return in;
  }
  static bool Logged(const std::string& fragment) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    for (const auto& line : g_log_lines) {
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(UlmaPackagerTest, AudioPacketBytes) {
  UlmaPackager packager;
  std::vector<uint8_t> payload = {0xAA, 0xBB};
  AudioFrame in = Encoded(payload, 0x0102, 0x1234);
  AudioFrame out;
  packager.PackEncodedFrame(in, out);
  // The timestamp already includes this packet's own 960 samples. The byte 0x7E joins three
  // labels: a clear top bit for mono, rate index 7 times 16, and codec 14, together 126.
  const std::vector<uint8_t> want = {
      0x00, 0x03, 0xBF,        // type 0, version 3, flags
      0x01,                    // option byte: a TLV area of 4 bytes
      0x01,                    // duration code 1 (20 ms)
      0x7E,                    // mono, rate index 7, codec 14
      0x01, 0x02,              // seq
      0x00, 0x00, 0x03, 0xC0,  // timestamp 960
      0x00, 0x00, 0x00, 0x00,  // opt_u32
      0x10, 0x01, 0x12, 0x34,  // energy TLV
      0x00, 0x02, 0xAA, 0xBB,  // payload
      0x00, 0x00,              // terminator
  };
  EXPECT_EQ(Bytes(out), want);
  EXPECT_FALSE(out.owns_data);
  EXPECT_EQ(out.seq, 0x0102);
  EXPECT_EQ(out.timestamp_ms, 4242u);
  EXPECT_EQ(out.data_type, 5u);
  EXPECT_EQ(out.packet_type, 1u);
}

TEST_F(UlmaPackagerTest, FecPacketBytes) {
  UlmaPackager packager;
  // A repair payload with L = 1 has 10 header bytes, 1 data byte and the closing C and D, 13 in
  // all, which is the 0x0D length below. The header time comes from timestamp_ms here, not from
  // the sample count.
  std::vector<uint8_t> repair = {0x01, 'R', 'S', 0x00, 0x01, 0x04, 0x04, 0x01, 0x00, 0x64, 0x3C, 'C', 'D'};
  AudioFrame in(repair.data(), static_cast<int>(repair.size()));
  in.seq = 7;
  in.timestamp_ms = 0x01020304;
  AudioFrame out;
  packager.PackFECFrame(in, out);
  std::vector<uint8_t> want = {0x20, 0x03, 0x0E, 0x00, 0x07, 0x01, 0x02, 0x03, 0x04, 0x00, 0x0D};
  want.insert(want.end(), repair.begin(), repair.end());
  want.insert(want.end(), {0x00, 0x00});
  EXPECT_EQ(Bytes(out), want);
  EXPECT_EQ(out.packet_type, 2u);
  EXPECT_EQ(packager.timestamp_samples(), 0u);  // repair packets add no samples
}

TEST_F(UlmaPackagerTest, TimestampsRunOnAndContinueAcrossPackagers) {
  std::vector<uint8_t> payload = {1};
  auto first = std::make_unique<UlmaPackager>();
  for (uint32_t want : {960u, 1920u}) {
    AudioFrame in = Encoded(payload, 1);
    AudioFrame out;
    first->PackEncodedFrame(in, out);
    frame_s rec;
    ASSERT_EQ(fmt_decode(out.data, out.length, &rec), 0);
    EXPECT_EQ(rec.timestamp, want);
  }
  // Both are created while the global is still 0, because the first packager has not been
  // destroyed yet, so each counts from 0. If the second were created after at_5000 is reset, it
  // would start at 5000 and end at 8000.
  auto at_5000 = std::make_unique<UlmaPackager>();
  auto at_3000 = std::make_unique<UlmaPackager>();
  AudioFrame in = Encoded(payload, 1);
  AudioFrame out;
  in.samples_per_channel = 5000;
  at_5000->PackEncodedFrame(in, out);
  in.samples_per_channel = 3000;
  at_3000->PackEncodedFrame(in, out);
  at_5000.reset();
  EXPECT_EQ(g_timestamp_samples.load(), 5000u);
  at_3000.reset();
  EXPECT_EQ(g_timestamp_samples.load(), 5000u);
  EXPECT_EQ(UlmaPackager().timestamp_samples(), 5000u);
  first.reset();  // 1920 is not larger either
  EXPECT_EQ(g_timestamp_samples.load(), 5000u);
}

TEST_F(UlmaPackagerTest, HeaderLabels) {
  EXPECT_EQ(UlmaPackager::DurationCode(20), 1);
  EXPECT_EQ(UlmaPackager::DurationCode(40), 2);
  EXPECT_EQ(UlmaPackager::DurationCode(60), 0);
  EXPECT_EQ(UlmaPackager::RateIndex(48000), 7);
  EXPECT_EQ(UlmaPackager::RateIndex(32000), 6);
  EXPECT_EQ(UlmaPackager::RateIndex(16000), 2);
  EXPECT_EQ(UlmaPackager::RateIndex(8000), 0);
  // 8000 Hz has index 0 as well, so a result of 0 does not tell a real label from a rate that has
  // none.
  EXPECT_EQ(UlmaPackager::RateIndex(44100), 0);
  EXPECT_EQ(UlmaPackager::RateIndex(24000), 0);

  // A header carrying the label of a 60 ms frame is one a receiver rejects,
  // which is why the packager refuses such lengths.
  fmt_enc_info_s info{};
  info.size = kFmtEncInfoSize;
  info.flags = 0xBF;
  info.duration_code = UlmaPackager::DurationCode(60);
  info.codec = FMT_CODEC_OPUS;
  info.has_energy = 1;
  uint8_t buf[64];
  fmt_enc_s enc{};
  int len = 0;
  const uint8_t payload[1] = {1};
  fmt_enc_begin_v3(&info, buf, sizeof(buf), &enc);
  fmt_enc_payload_v3(&enc, payload, 1);
  ASSERT_EQ(fmt_enc_end_v3(&enc, &len), 0);
  EXPECT_EQ(buf[4], 0x00);  // the duration byte
  frame_s rec;
  EXPECT_EQ(fmt_decode(buf, len, &rec), FMT_ERR_VERSION);
}

TEST_F(UlmaPackagerTest, SetParamRefusesWhatTheHeaderCannotLabel) {
  UlmaPackager packager;
  // A refused rate does not void the whole call: the channels still change to 2 while the rate
  // stays at 48000. In the next call rate and length are both refused, and 0 channels keeps the 2
  // already set.
  packager.SetParam(11, 44100, 2, 16, 20);
  EXPECT_EQ(packager.sample_rate(), 48000u);
  EXPECT_EQ(packager.channels(), 2u);
  EXPECT_TRUE(Logged("sample rate 44100 cannot be labelled"));
  packager.SetParam(11, 24000, 0, 0, 60);
  EXPECT_EQ(packager.sample_rate(), 48000u);
  EXPECT_EQ(packager.frame_len_ms(), 20u);
  EXPECT_EQ(packager.channels(), 2u);
  EXPECT_TRUE(Logged("frame length 60 ms cannot be labelled"));

  packager.SetParam(10, 32000, 0, 0, 40);
  EXPECT_EQ(packager.codec_format(), 10u);
  std::vector<uint8_t> payload = {1, 2, 3};
  // This input still says 48 kHz and 960 samples, yet the header reads rate index 6 and duration
  // code 2. Those labels come from the 32000 and 40 given to SetParam, not from the frame.
  AudioFrame in = Encoded(payload, 9);
  AudioFrame out;
  packager.PackEncodedFrame(in, out);
  frame_s rec;
  ASSERT_EQ(fmt_decode(out.data, out.length, &rec), 0);
  EXPECT_EQ(rec.rate_index, 6);
  EXPECT_EQ(rec.codec, 0);  // only Opus has a code here
  EXPECT_EQ(rec.duration_code, 2);
  EXPECT_EQ(rec.channels, 2);
  EXPECT_EQ(out.data_type, 0u);

  packager.SetParam(11, 16000, 1, 0, 20);
  packager.PackEncodedFrame(in, out);
  ASSERT_EQ(fmt_decode(out.data, out.length, &rec), 0);
  EXPECT_EQ(rec.rate_index, 2);
  EXPECT_EQ(rec.codec, FMT_CODEC_OPUS);
  EXPECT_EQ(rec.channels, 1);
}

TEST_F(UlmaPackagerTest, BadInputLeavesTheOutputUntouched) {
  UlmaPackager packager;
  AudioFrame empty;
  AudioFrame out;
  // A marker value, so that a write to the output by a refused call would show.
  out.seq = 77;
  packager.PackEncodedFrame(empty, out);
  packager.PackFECFrame(empty, out);
  EXPECT_EQ(out.data, nullptr);
  EXPECT_EQ(out.seq, 77);
  EXPECT_TRUE(Logged("AudioUlmaPackager::PackEncodedFrame: input buf invalid."));
  EXPECT_TRUE(Logged("AudioUlmaPackager::PackFECFrame: input buf invalid."));

  std::vector<uint8_t> huge(2100, 1);
  AudioFrame big = Encoded(huge, 1);
  packager.PackEncodedFrame(big, out);
  EXPECT_EQ(out.data, nullptr);
  // The 2100-byte payload yields no packet, but the count has still moved on by its 960 samples,
  // so a following packet of the same length would carry 1920.
  EXPECT_EQ(packager.timestamp_samples(), 960u);
}

}  // namespace
}  // namespace zvmorvik::audio
