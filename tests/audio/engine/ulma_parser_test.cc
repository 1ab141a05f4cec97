/*
 * Feeds hand-built and packager-built packets to ZVCUlmaParser and checks both of its stages.
 * ReceivePacket reads the header into the frame's fields while a plain audio packet keeps its
 * packed bytes; a Packet is then built from that frame, and ParseUlmaAudio narrows it to the codec
 * payload. Other tests cover end-of-stream frames, types that pass through, refused input and a
 * repair packet merged behind audio. Log lines reach globals through a hook that the fixture
 * installs and removes, so tests can count messages too.
 */
#include "audio/engine/ulma_parser.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "audio/engine/ulma_parser_test_util.h"
#include "audio/format/ulma_format.h"
#include "audio/jitter/packet.h"
#include "audio/jitter/packet_buffer.h"
#include "base/log/zvc_log.h"

namespace zvmorvik {
namespace {

using test::Bytes;

// Guards g_log_lines: CaptureLog, SetUp and Count each hold it while they touch the list.
std::mutex g_log_mutex;
std::vector<std::pair<int, std::string>> g_log_lines;
void CaptureLog(ZVELogLevel level, const char*, const char* message) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log_lines.emplace_back(level, message);
}

// Mono Opus, 48 kHz, 20 ms, seq 0x0102, timestamp 960, energy 0x1234,
// payload AA BB: the packager's own byte layout.
const Bytes kAudioPacket = {0x00, 0x03, 0xBF, 0x01, 0x01, 0x7E, 0x01, 0x02, 0x00,
                            0x00, 0x03, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x10, 0x01,
                            0x12, 0x34, 0x00, 0x02, 0xAA, 0xBB, 0x00, 0x00};

// A version 3 packet with a format byte, duration, seq and timestamp and
// 16-bit length prefixes.
Bytes RawPacket(uint8_t type, uint8_t rate_index, uint8_t codec, const Bytes& payload,
                uint16_t seq = 5, uint8_t duration = 1) {
  fmt_enc_info_s info{};
  info.size = kFmtEncInfoSize;
  info.flags = 0x3E;
  info.packet_type = type;
  info.rate_index = rate_index;
  info.codec = codec;
  info.duration_code = duration;
  info.channels = 1;
  info.seq = seq;
  info.timestamp = 1000;
  // The 64 extra bytes leave room for the header, the length prefix and the end marker; the buffer
  // is cut to the encoder's reported length afterwards.
  Bytes out(64 + payload.size());
  fmt_enc_s enc{};
  int len = 0;
  fmt_enc_begin_v3(&info, out.data(), static_cast<int>(out.size()), &enc);
  fmt_enc_payload_v3(&enc, payload.data(), static_cast<int>(payload.size()));
  fmt_enc_end_v3(&enc, &len);
  out.resize(static_cast<size_t>(len));
  return out;
}

class UlmaParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zvf_log_set_hooker(&CaptureLog);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    // Drops lines left by an earlier test, so each test counts from zero.
    g_log_lines.clear();
  }
  void TearDown() override { zvf_log_set_hooker(nullptr); }
  // Counts captured lines that contain the fragment. A negative level, the default, accepts lines
  // of any level.
  int Count(const std::string& fragment, int level = -1) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    int n = 0;
    for (const auto& [l, line] : g_log_lines) {
      if (line.find(fragment) != std::string::npos && (level < 0 || l == level)) ++n;
    }
    return n;
  }
  // An owned frame holding `bytes`, as the transport hands it over.
  static AudioFrame Frame(const Bytes& bytes) {
    AudioFrame f(static_cast<int>(bytes.size()));
    f.AppendData(bytes.data(), static_cast<int>(bytes.size()));
    return f;
  }

  // Declared before parser_, which takes its address: the buffer is built first and destroyed
  // last.
  PacketBuffer buffer_{10000, nullptr};
  ZVCUlmaParser parser_{&buffer_};
};

TEST_F(UlmaParserTest, AudioPacketKeepsItsBytesUntilTheReadPath) {
  AudioFrame frame = Frame(kAudioPacket);
  ASSERT_EQ(parser_.ReceivePacket(&frame), 0);
  EXPECT_EQ(frame.header_timestamp, 960u);
  EXPECT_EQ(frame.seq, 0x0102);
  EXPECT_EQ(frame.channels, 1u);
  EXPECT_EQ(frame.sample_rate, 48000u);
  EXPECT_EQ(frame.codec_format, 11u);
  EXPECT_EQ(frame.frame_len_ms, 20u);
  EXPECT_EQ(frame.energy, 0x1234);
  EXPECT_EQ(Bytes(frame.data, frame.data + frame.length), kAudioPacket);

  Packet packet(frame);
  ASSERT_EQ(parser_.ParseUlmaAudio(&packet), 0);
  EXPECT_EQ(Bytes(packet.frame.data, packet.frame.data + packet.frame.length), (Bytes{0xAA, 0xBB}));
  // 20 header bytes and the two-byte length 00 02 come before AA BB, hence offset 22. The closing
  // 00 00 is not part of the frame's length.
  EXPECT_EQ(packet.frame.data, packet.payload.cdata() + 22);  // borrowed inside the packet
  EXPECT_EQ(packet.frame.seq, 0x0102);
}

TEST_F(UlmaParserTest, RateIndexCodecAndDurationMapping) {
  struct Case {
    uint8_t rate_index;
    uint32_t rate;
  } rates[] = {{0, 8000}, {2, 16000}, {4, 24000}, {6, 32000}, {7, 48000}};
  for (const Case& c : rates) {
    AudioFrame frame = Frame(RawPacket(0, c.rate_index, FMT_CODEC_OPUS, {1}));
    ASSERT_EQ(parser_.ReceivePacket(&frame), 0);
    EXPECT_EQ(frame.sample_rate, c.rate) << int(c.rate_index);
  }
  // Duration code 2 gives 40 ms, where code 1 gives 20 ms in the test above.
  AudioFrame aac = Frame(RawPacket(0, 7, FMT_CODEC_AAC, {0x00, 1}, 6, 2));
  ASSERT_EQ(parser_.ReceivePacket(&aac), 0);
  EXPECT_EQ(aac.codec_format, 10u);
  EXPECT_EQ(aac.frame_len_ms, 40u);

  // Codec 3 has no mapping, yet the packet is still accepted. The values 99 and 33 are set
  // beforehand so that any write to either field would show.
  AudioFrame other = Frame(RawPacket(0, 7, 3, {1}, 7, 3));
  other.codec_format = 99;
  other.frame_len_ms = 33;
  ASSERT_EQ(parser_.ReceivePacket(&other), 0);
  EXPECT_EQ(other.codec_format, 99u);  // left as it was
  EXPECT_EQ(other.frame_len_ms, 33u);
  EXPECT_EQ(Count("[ERROR] ConvertUlmaAudioInfo  cCodec  error.", kLevelDebug), 1);
}

// An end-of-stream packet goes in as type 1 and comes out as frame type 4. The frame gives up its
// buffer, but seq and sample rate are still taken from the header, with rate index 2 read as
// 16000.
TEST_F(UlmaParserTest, EosGivesAFrameWithoutData) {
  fmt_enc_info_s info{};
  info.size = kFmtEncInfoSize;
  info.flags = 0x3E;
  info.packet_type = 1;
  info.rate_index = 2;
  info.codec = FMT_CODEC_OPUS;
  info.duration_code = 1;
  info.seq = 44;
  uint8_t buf[64];
  int len = 0;
  ASSERT_EQ(fmt_enc_eos_v3(&info, buf, sizeof(buf), &len), 0);
  AudioFrame frame = Frame(Bytes(buf, buf + len));
  ASSERT_EQ(parser_.ReceivePacket(&frame), 0);
  EXPECT_EQ(frame.data, nullptr);
  EXPECT_EQ(frame.length, 0);
  EXPECT_EQ(frame.capacity, 0);
  EXPECT_FALSE(frame.owns_data);
  EXPECT_EQ(frame.request_bytes, 0u);
  EXPECT_EQ(frame.packet_type, 4u);
  EXPECT_EQ(frame.seq, 44);
  EXPECT_EQ(frame.sample_rate, 16000u);
}

TEST_F(UlmaParserTest, OtherPacketTypesAreTakenUntouched) {
  Bytes raw = RawPacket(3, 7, FMT_CODEC_OPUS, {1, 2, 3}, 9);
  AudioFrame frame = Frame(raw);
  // Differs from the 9 in the packet's header, so a parser that copied header fields for type 3
  // would be noticed.
  frame.seq = 1234;
  ASSERT_EQ(parser_.ReceivePacket(&frame), 0);
  EXPECT_EQ(frame.seq, 1234);
  EXPECT_EQ(frame.codec_format, 0u);
  EXPECT_EQ(Bytes(frame.data, frame.data + frame.length), raw);
}

TEST_F(UlmaParserTest, RefusesWhatDoesNotDecode) {
  EXPECT_EQ(parser_.ReceivePacket(nullptr), -1);
  AudioFrame empty;
  EXPECT_EQ(parser_.ReceivePacket(&empty), -1);
  AudioFrame bad = Frame({0x00, 0x09, 0x00});  // version 9
  EXPECT_EQ(parser_.ReceivePacket(&bad), -1);
  // Well formed apart from duration code 0, which alone is enough to have it refused.
  AudioFrame dur0 = Frame(RawPacket(0, 7, FMT_CODEC_OPUS, {1}, 1, 0));
  EXPECT_EQ(parser_.ReceivePacket(&dur0), -1);
  // Several packets have been refused by now, but the pacing lets just one line through.
  EXPECT_EQ(Count("[ERROR] CFECDec: Fmt error.", kLevelDebug), 1);  // paced

  Packet none;
  EXPECT_EQ(parser_.ParseUlmaAudio(&none), -1);
  EXPECT_EQ(parser_.ParseUlmaAudio(nullptr), -1);
  // Goes straight into a Packet without ReceivePacket, so the refusal comes from ParseUlmaAudio's
  // own check of the type.
  AudioFrame fec_frame = Frame(RawPacket(2, 7, FMT_CODEC_OPUS, {1}));
  Packet fec(fec_frame);
  EXPECT_EQ(parser_.ParseUlmaAudio(&fec), -1);  // not audio
}

// The first error is logged and then one in every 3000, so 6001 failures give lines at errors 1,
// 3001 and 6001. The fixture builds a new parser for each test, which the exact count relies on.
TEST_F(UlmaParserTest, FmtErrorsArePacedOneIn3000) {
  for (int i = 0; i < 6001; ++i) {
    AudioFrame bad = Frame({0x00, 0x09, 0x00});
    parser_.ReceivePacket(&bad);
  }
  EXPECT_EQ(Count("[ERROR] CFECDec: Fmt error."), 3);
}

// The length of the AAC prefix depends on its first byte: 0x20 here means three bytes are dropped,
// leaving C0 C1, while 0x00 further down means one.
TEST_F(UlmaParserTest, AacPrefixIsStripped) {
  AudioFrame frame = Frame(RawPacket(0, 7, FMT_CODEC_AAC, {0x20, 0x01, 0x02, 0xC0, 0xC1}));
  ASSERT_EQ(parser_.ReceivePacket(&frame), 0);
  Packet packet(frame);
  ASSERT_EQ(parser_.ParseUlmaAudio(&packet), 0);
  EXPECT_EQ(Bytes(packet.frame.data, packet.frame.data + packet.frame.length), (Bytes{0xC0, 0xC1}));

  // Two bytes cannot hold the three-byte prefix. ReceivePacket still accepts the packet, because
  // the prefix is not examined until ParseUlmaAudio.
  AudioFrame short_frame = Frame(RawPacket(0, 7, FMT_CODEC_AAC, {0x20, 0x01}));
  ASSERT_EQ(parser_.ReceivePacket(&short_frame), 0);
  Packet short_packet(short_frame);
  EXPECT_EQ(parser_.ParseUlmaAudio(&short_packet), -1);
  EXPECT_EQ(Count("AudioEngine: ulma aac payload length invalid!", kLevelDebug), 1);

  // A frame that owns its bytes keeps its buffer and gets the data moved.
  Packet owned_packet;
  owned_packet.frame = Frame(RawPacket(0, 7, FMT_CODEC_AAC, {0x00, 0xD0}));
  ASSERT_EQ(parser_.ParseUlmaAudio(&owned_packet), 0);
  EXPECT_TRUE(owned_packet.frame.owns_data);
  ASSERT_EQ(owned_packet.frame.length, 1);
  EXPECT_EQ(owned_packet.frame.data[0], 0xD0);
}

TEST_F(UlmaParserTest, MergedPacketKeepsTheAudioAndFilesTheRepairPacket) {
  // Four audio packets per group and one repair packet, so the fourth Send completes the group and
  // fills sender.fec.
  test::UlmaSender sender(4, 1);
  for (uint16_t s = 100; s < 104; ++s) sender.Send(s, Bytes(30, static_cast<uint8_t>(s)), 2000 + s);
  ASSERT_EQ(sender.fec.size(), 1u);
  Bytes merged = sender.audio[0].bytes;
  // The upper four bits become 5, which marks a packet with another one appended behind its audio.
  merged[0] = 0x50;
  merged.insert(merged.end(), sender.fec[0].bytes.begin(), sender.fec[0].bytes.end());

  AudioFrame frame = Frame(merged);
  ASSERT_EQ(parser_.ReceivePacket(&frame), 0);
  ASSERT_EQ(frame.length, static_cast<int>(sender.audio[0].bytes.size()));
  // The merge mark is cleared again, so byte 0 is checked by itself and the rest is compared with
  // the packet as sent.
  EXPECT_EQ(frame.data[0], 0x00);
  EXPECT_EQ(Bytes(frame.data + 1, frame.data + frame.length),
            Bytes(sender.audio[0].bytes.begin() + 1, sender.audio[0].bytes.end()));
  EXPECT_EQ(frame.seq, 100);
  EXPECT_EQ(parser_.NumOpenGroups(), 1u);
  // One repair packet for four audio packets: 1 * 100 / 4 = 25 percent.
  EXPECT_EQ(parser_.GetFecRatio(), 25);

  // Too little behind the audio payload: nothing merged, byte 0 kept.
  Bytes short_merge = sender.audio[1].bytes;
  short_merge[0] = 0x50;
  short_merge.push_back(1);
  AudioFrame plain = Frame(short_merge);
  ASSERT_EQ(parser_.ReceivePacket(&plain), 0);
  EXPECT_EQ(plain.length, static_cast<int>(short_merge.size()));
  EXPECT_EQ(plain.data[0], 0x50);

  // An embedded packet that does not decode refuses the whole packet.
  Bytes broken = sender.audio[2].bytes;
  broken[0] = 0x50;
  // The appended packet carries version 9, the same version that is refused when it arrives alone.
  broken.insert(broken.end(), {0x20, 0x09, 0x00, 0x00});
  AudioFrame refused = Frame(broken);
  EXPECT_EQ(parser_.ReceivePacket(&refused), -1);
}

}  // namespace
}  // namespace zvmorvik
