/*
 * Passes audio and repair packets through a ZVCUlmaParser with chosen losses, and checks what is
 * rebuilt, when groups open and close, and what is refused. A repair packet opens a group, keyed
 * by the seq of its first source, and N distinct sources or repairs are enough to rebuild the
 * missing sources. The test sender keeps its packets in audio and fec, and each test picks which
 * ones to deliver and in what order. The receiver pairs the parser with a packet buffer: sources
 * held there count towards a group, and its next packet to play decides when a group is too old.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "audio/engine/ulma_parser.h"
#include "audio/engine/ulma_parser_test_util.h"
#include "audio/format/ulma_format.h"
#include "base/log/zvc_log.h"

namespace zvmorvik {
namespace {

using test::Bytes;
using test::SentPacket;

std::mutex g_log_mutex;
std::vector<std::string> g_log_lines;
void CaptureLog(ZVELogLevel, const char*, const char* message) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log_lines.emplace_back(message);
}

// Send times that run on through the sequence wrap.
uint32_t MsOf(uint16_t seq) {
  // The signed cast turns 65534 into -2, so it gets 999960 and seq 0 gets 1000000: the time keeps
  // rising by 20 ms per packet across the wrap.
  return static_cast<uint32_t>(1000000 + 20 * static_cast<int16_t>(seq));
}

// A repair packet written from its field list.
Bytes RepairPayload(uint16_t length, uint8_t index, uint8_t n, uint8_t m, uint16_t seq,
                    uint8_t fill = 0x5A) {
  // Ten header bytes, L data bytes and two closing bytes, so a payload is L + 12 long. L and the
  // group's first seq are written high byte first.
  Bytes b = {0x01, 'R', 'S', static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
             index, n, m, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
  b.insert(b.end(), length, fill);
  b.push_back('C');
  b.push_back('D');
  return b;
}

// A version 3 FEC packet (seq and timestamp fields) whose whole payload
// area is `payload`, with no length prefix: the payload ends the packet.
Bytes FecPacketUnframed(const Bytes& payload, uint16_t seq = 1) {
  const uint8_t header[9] = {0x20, 0x03, 0x06, static_cast<uint8_t>(seq >> 8),
                             static_cast<uint8_t>(seq), 0x00, 0x00, 0x00, 0x10};
  Bytes b(sizeof(header) + payload.size());
  std::memcpy(b.data(), header, sizeof(header));
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!payload.empty()) std::memcpy(b.data() + sizeof(header), payload.data(), payload.size());
  return b;
}

class UlmaParserFecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zvf_log_set_hooker(&CaptureLog);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log_lines.clear();
  }
  void TearDown() override { zvf_log_set_hooker(nullptr); }
  int Count(const std::string& fragment) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    int n = 0;
    for (const auto& line : g_log_lines) n += line.find(fragment) != std::string::npos ? 1 : 0;
    return n;
  }
  // Sends seqs first .. first + count - 1 with payloads of varying length.
  static void SendGroup(test::UlmaSender& sender, uint16_t first, int count) {
    for (int k = 0; k < count; ++k) {
      const uint16_t s = static_cast<uint16_t>(first + k);
      // Payloads of 20, 27, 34 and 41 bytes give the packets of a group different lengths, so a
      // rebuilt short one can carry padding.
      sender.Send(s, Bytes(20 + 7 * k, static_cast<uint8_t>(s * 3 + 1)), MsOf(s));
    }
  }
  static void ExpectRebuilt(const test::RebuiltPacket& got, const SentPacket& want) {
    // A rebuilt packet may be longer than the one sent, with a tail of zeros. The length check has
    // to come first, because the range copied next would run past the end of a shorter result.
    ASSERT_GE(got.bytes.size(), want.bytes.size());
    EXPECT_EQ(Bytes(got.bytes.begin(), got.bytes.begin() + want.bytes.size()), want.bytes);
    for (size_t i = want.bytes.size(); i < got.bytes.size(); ++i) EXPECT_EQ(got.bytes[i], 0);
    EXPECT_EQ(got.seq, want.seq);
    EXPECT_EQ(got.packet_type, 2u);
    EXPECT_EQ(got.sample_rate, 48000u);
    EXPECT_EQ(got.timestamp_ms, want.timestamp_ms);
  }
};

TEST_F(UlmaParserFecTest, FourPlusOneRebuildsAnySingleLoss) {
  for (int lost = 0; lost < 4; ++lost) {
    SCOPED_TRACE(lost);
    test::UlmaSender sender(4, 1);
    SendGroup(sender, 100, 4);
    ASSERT_EQ(sender.fec.size(), 1u);
    test::UlmaReceiver rx;
    for (int k = 0; k < 4; ++k) {
      if (k != lost) {
        ASSERT_EQ(rx.Receive(sender.audio[k]), 0);
      }
    }
    // Three of the four sources rebuild nothing by themselves; the repair packet is the fourth
    // piece. The rebuilt packet also enters the buffer, which makes 4, and the ratio is 1 repair
    // to 4 sources, or 25.
    EXPECT_TRUE(rx.rebuilt.empty());
    ASSERT_EQ(rx.Receive(sender.fec[0]), 0);
    ASSERT_EQ(rx.rebuilt.size(), 1u);
    ExpectRebuilt(rx.rebuilt[0], sender.audio[lost]);
    EXPECT_EQ(rx.buffer.NumPackets(), 4u);
    EXPECT_EQ(rx.parser.NumOpenGroups(), 0u);
    EXPECT_EQ(rx.parser.GetFecRatio(), 25);
  }
}

// A parser reuses closed groups: a long group followed by short ones must
// rebuild the short packets exactly, with no bytes left over from before.
TEST_F(UlmaParserFecTest, ReusedGroupsRebuildExactlyAfterLongerOnes) {
  test::UlmaSender sender(4, 1);
  test::UlmaReceiver rx;
  for (int g = 0; g < 12; ++g) {
    SCOPED_TRACE(g);
    const size_t audio_before = sender.audio.size();
    const size_t fec_before = sender.fec.size();
    for (int k = 0; k < 4; ++k) {
      const auto s = static_cast<uint16_t>(100 + 4 * g + k);
      // Groups 0, 3, 6 and 9 carry at least 600 bytes per payload, the others 25 to 46. The lost
      // position repeats every 4 groups and the length pattern every 3, so the 12 groups meet each
      // pairing of the two once.
      const size_t length = (g % 3 == 0 ? 600 : 25) + static_cast<size_t>(7 * k);
      sender.Send(s, Bytes(length, static_cast<uint8_t>(g * 16 + k + 1)), MsOf(s));
    }
    ASSERT_EQ(sender.fec.size(), fec_before + 1);
    const int lost = g % 4;
    for (int k = 0; k < 4; ++k) {
      if (k != lost) {
        ASSERT_EQ(rx.Receive(sender.audio[audio_before + static_cast<size_t>(k)]), 0);
      }
    }
    const size_t rebuilt_before = rx.rebuilt.size();
    ASSERT_EQ(rx.Receive(sender.fec[fec_before]), 0);
    ASSERT_EQ(rx.rebuilt.size(), rebuilt_before + 1);
    ExpectRebuilt(rx.rebuilt.back(), sender.audio[audio_before + static_cast<size_t>(lost)]);
    EXPECT_EQ(rx.parser.NumOpenGroups(), 0u);
  }
}

TEST_F(UlmaParserFecTest, RepairBeforeTheRemainingSources) {
  test::UlmaSender sender(4, 1);
  SendGroup(sender, 65534, 4);  // the group spans the sequence wrap
  test::UlmaReceiver rx;
  rx.Receive(sender.audio[0]);
  rx.Receive(sender.fec[0]);
  EXPECT_EQ(rx.parser.NumOpenGroups(), 1u);
  // Sources 65534 and 0 plus the repair are three pieces of the four needed. Source 1 is the
  // fourth and brings back 65535.
  rx.Receive(sender.audio[2]);
  EXPECT_TRUE(rx.rebuilt.empty());
  rx.Receive(sender.audio[3]);
  ASSERT_EQ(rx.rebuilt.size(), 1u);
  ExpectRebuilt(rx.rebuilt[0], sender.audio[1]);
}

TEST_F(UlmaParserFecTest, RatioTwoHundredPercentAndLateRepairs) {
  test::UlmaSender sender(4, 8);
  SendGroup(sender, 300, 4);
  ASSERT_EQ(sender.fec.size(), 8u);
  test::UlmaReceiver rx;
  // Source 303 and repair 0 are two pieces, the repeat adds none, repair 1 makes three and repair
  // 2 four, which brings back 300, 301 and 302. If the repeat counted, rebuilding would start one
  // packet earlier.
  rx.Receive(sender.audio[3]);
  rx.Receive(sender.fec[0]);
  rx.Receive(sender.fec[0]);  // the same index twice fills the same slot
  rx.Receive(sender.fec[1]);
  EXPECT_TRUE(rx.rebuilt.empty());
  rx.Receive(sender.fec[2]);
  ASSERT_EQ(rx.rebuilt.size(), 3u);
  for (int k = 0; k < 3; ++k) ExpectRebuilt(rx.rebuilt[k], sender.audio[k]);
  EXPECT_EQ(rx.parser.GetFecRatio(), 100);  // M field 4 of N 4
  // The rest of the group's repair packets open nothing.
  for (size_t j = 3; j < 8; ++j) {
    EXPECT_EQ(rx.Receive(sender.fec[j]), 0);
    EXPECT_EQ(rx.parser.NumOpenGroups(), 0u);
  }
  EXPECT_EQ(rx.rebuilt.size(), 3u);
}

TEST_F(UlmaParserFecTest, GroupWhoseSourcesAllArriveClosesWithoutDecoding) {
  test::UlmaSender sender(4, 1);
  SendGroup(sender, 100, 4);
  test::UlmaReceiver rx;
  ASSERT_EQ(rx.Receive(sender.fec[0]), 0);
  EXPECT_EQ(rx.parser.NumOpenGroups(), 1u);
  // Three sources reach the buffer on another path (retransmissions).
  for (int k = 0; k < 3; ++k) {
    // These packets are parsed and inserted by hand, without a call to TryRecoverPackets. Closing
    // the group is left to the last source, whose Receive finds all four in the buffer and has
    // nothing to rebuild.
    AudioFrame f(sender.audio[k].bytes.data(), static_cast<int>(sender.audio[k].bytes.size()));
    ASSERT_EQ(rx.parser.ReceivePacket(&f), 0);
    Packet p(f);
    p.kind = kPacketOther;
    rx.buffer.InsertPacket(std::move(p));
  }
  rx.Receive(sender.audio[3]);
  EXPECT_TRUE(rx.rebuilt.empty());
  EXPECT_EQ(rx.parser.NumOpenGroups(), 0u);
  EXPECT_EQ(rx.parser.TryRecoverPackets(nullptr), -1);  // no group left
}

TEST_F(UlmaParserFecTest, RepairWithTenAndTenIsRefused) {
  test::UlmaReceiver rx;
  // The refusal is logged twice, once for the M field and once for the header as a whole.
  EXPECT_EQ(rx.Receive(FecPacketUnframed(RepairPayload(4, 10, 10, 10, 0)), 0), -1);
  EXPECT_EQ(Count("[ERROR][FECDec] RS M: 10!"), 1);
  EXPECT_EQ(Count("[ERROR][CFECDec] Decode RS Header packet fmt error."), 1);
  EXPECT_EQ(rx.parser.NumOpenGroups(), 0u);
}

// Every bad repair payload is refused (or, where one sync byte matches,
// taken) without reading past its end: the payload ends at a guard page.
TEST_F(UlmaParserFecTest, BadRepairPayloadsNeverReadOutsideThePacket) {
  struct Case {
    std::string what;
    Bytes payload;
    int result;
    std::string log;
  };
  std::vector<Case> cases;
  // With L = 20 this is 32 bytes: the data starts at index 10, and 30 and 31 hold the C and D that
  // later cases change.
  const Bytes good = RepairPayload(20, 4, 4, 1, 100);
  // Lengths up to 11 cannot hold even the 12 fixed bytes. The cases of 31 and 12 bytes below do
  // hold them, and fail against L + 12 = 32 instead.
  for (size_t len = 1; len < 12; ++len) {
    cases.push_back({"payload of " + std::to_string(len), Bytes(good.begin(), good.begin() + len), -1,
                     "RS packet too short"});
  }
  cases.push_back({"empty payload", {}, -1, ""});
  cases.push_back({"shorter than L + 12", Bytes(good.begin(), good.end() - 1), -1, "RS packet too short"});
  cases.push_back({"L beyond the packet", Bytes(good.begin(), good.begin() + 12), -1,
                   "RS packet too short"});
  Bytes rs = good;
  rs[1] = 'x';
  rs[2] = 'y';
  cases.push_back({"R and S wrong", rs, -1, "Decode RS sync work fmt error."});
  Bytes r_only = good;
  r_only[2] = 'y';
  cases.push_back({"S wrong only", r_only, 0, ""});
  Bytes cd = good;
  cd[30] = 'x';
  cd[31] = 'y';
  cases.push_back({"C and D wrong", cd, -1, "Decode CD sync work fmt error."});
  Bytes c_only = good;
  c_only[31] = 'y';
  cases.push_back({"D wrong only", c_only, 0, ""});
  cases.push_back({"index 20", RepairPayload(20, 20, 4, 1, 100), -1, "RS Id: 20!"});
  cases.push_back({"N 0", RepairPayload(20, 4, 0, 1, 100), -1, "RS N: 0!"});
  cases.push_back({"N 11", RepairPayload(20, 4, 11, 1, 100), -1, "RS N: 11!"});
  cases.push_back({"L 0", RepairPayload(0, 4, 4, 1, 100), -1, "RS Len: 0!"});
  // The payload is complete at 2036 + 12 = 2048 bytes, so it is L itself that is refused here.
  cases.push_back({"L 2036", RepairPayload(2036, 4, 4, 1, 100), -1, "RS Len: 2036!"});
  Bytes type2 = good;
  type2[0] = 2;
  cases.push_back({"type 2", type2, -1, "RS type: 2!"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the log for each case. Several cases expect the same message, so without this the
    // counts would add up and exceed 1.
    SetUp();
    test::UlmaReceiver rx;
    test::GuardedBytes packet(FecPacketUnframed(c.payload));
    AudioFrame frame(packet.data(), packet.size());
    EXPECT_EQ(rx.parser.ReceivePacket(&frame), c.result);
    if (!c.log.empty()) {
      EXPECT_EQ(Count(c.log), 1);
    }
    EXPECT_EQ(rx.parser.NumOpenGroups(), c.result == 0 ? 1u : 0u);
  }
}

TEST_F(UlmaParserFecTest, SourcesLongerThanASlotAreNotPartOfTheGroup) {
  test::UlmaReceiver rx;
  // A held 2100-byte packet of the group when its repair packet opens it.
  fmt_enc_info_s info{};
  info.size = kFmtEncInfoSize;
  info.flags = 0x3E;
  info.rate_index = 7;
  info.codec = FMT_CODEC_OPUS;
  info.duration_code = 1;
  info.channels = 1;
  // Each call rewrites seq and timestamp in the one shared info. A step of 960 samples matches the
  // 20 ms label at 48 kHz.
  auto big_packet = [&](uint16_t seq) {
    info.seq = seq;
    info.timestamp = 960u * seq;
    Bytes out(2200);
    Bytes payload(2080, 0x33);
    fmt_enc_s enc{};
    int len = 0;
    fmt_enc_begin_v3(&info, out.data(), static_cast<int>(out.size()), &enc);
    fmt_enc_payload_v3(&enc, payload.data(), static_cast<int>(payload.size()));
    fmt_enc_end_v3(&enc, &len);
    out.resize(static_cast<size_t>(len));
    return out;
  };
  // Covers two ways to meet a group: packet 100 is already held when the repair opens it, and 101
  // arrives while it is open. The order of these three calls is what separates the two.
  ASSERT_EQ(rx.Receive(big_packet(100), MsOf(100)), 0);
  ASSERT_EQ(rx.Receive(FecPacketUnframed(RepairPayload(20, 4, 4, 1, 100)), 0), 0);
  EXPECT_EQ(Count("fec source packet too long"), 1);
  ASSERT_EQ(rx.Receive(big_packet(101), MsOf(101)), 0);
  EXPECT_EQ(Count("fec source packet too long"), 1);  // paced: the first of 3000
  EXPECT_EQ(rx.parser.NumOpenGroups(), 1u);
  EXPECT_TRUE(rx.rebuilt.empty());
}

TEST_F(UlmaParserFecTest, AgeRuleClosesGroupsThatCannotComplete) {
  test::UlmaSender sender(4, 1);
  SendGroup(sender, 100, 40);
  test::UlmaReceiver rx;
  rx.Receive(sender.audio[0]);
  rx.Receive(sender.fec[0]);  // 101 and 102 are lost: group 100 cannot decode
  rx.Receive(sender.audio[3]);
  EXPECT_EQ(rx.parser.NumOpenGroups(), 1u);
  // The read path takes packets; W = 500 / 20 + 1 = 26, so the group closes
  // once the next packet to play is newer than 100 + 4 + 26 - 1 = 129.
  for (int k = 4; k < 40; ++k) {
    // Read before Receive, because the age rule goes by this packet. With one packet kept after
    // each round, it is the seq received just before: 129 at k = 30, where the group stays open,
    // and 130 at k = 31, where it closes.
    const uint16_t next = rx.buffer.PeekNextDecodablePacket()->frame.seq;
    rx.Receive(sender.audio[k]);
    EXPECT_EQ(rx.parser.NumOpenGroups(), next > 129 ? 0u : 1u) << next;
    while (rx.buffer.NumPackets() > 1) rx.buffer.DiscardNextPacket();
  }
}

TEST_F(UlmaParserFecTest, DecodedKeysExpireAfterTheWindow) {
  test::UlmaSender sender(1, 1);
  SendGroup(sender, 10, 40);
  test::UlmaReceiver rx;
  rx.Receive(sender.fec[0]);  // N = 1: the repair alone rebuilds packet 10
  ASSERT_EQ(rx.rebuilt.size(), 1u);
  // A group far ahead stays open, so the age rule runs on every packet.
  rx.Receive(FecPacketUnframed(RepairPayload(20, 5, 4, 2, 1001)), 0);
  ASSERT_EQ(rx.parser.NumOpenGroups(), 1u);
  for (int k = 1; k < 40; ++k) {
    const uint16_t next = rx.buffer.PeekNextDecodablePacket()->frame.seq;
    rx.Receive(sender.audio[k]);
    while (rx.buffer.NumPackets() > 1) rx.buffer.DiscardNextPacket();
    // Key 10 is forgotten once the next packet is newer than 10 + 26.
    AudioFrame late(static_cast<int>(sender.fec[0].bytes.size()));
    late.AppendData(sender.fec[0].bytes.data(), static_cast<int>(sender.fec[0].bytes.size()));
    // Parsing and recovery are called separately so that the group count can be read in between.
    // While key 10 is remembered the late copy opens nothing; from next = 37 on it opens a second
    // group, which lasts until the recovery call.
    ASSERT_EQ(rx.parser.ReceivePacket(&late), 0);
    EXPECT_EQ(rx.parser.NumOpenGroups(), next > 36 ? 2u : 1u) << next;
    rx.parser.TryRecoverPackets(&late);  // a reopened group is closed by age at once
    EXPECT_EQ(rx.parser.NumOpenGroups(), 1u);
  }
  EXPECT_EQ(rx.rebuilt.size(), 1u);
}

TEST_F(UlmaParserFecTest, OpenGroupsAreCapped) {
  test::UlmaReceiver rx;
  for (int g = 0; g < 80; ++g) {
    // Keys 10 apart keep these groups of 4 from overlapping, and one repair each is too little to
    // complete them, so they pile up. Repairs past the cap still return 0.
    const uint16_t key = static_cast<uint16_t>(1000 + 10 * g);
    EXPECT_EQ(rx.Receive(FecPacketUnframed(RepairPayload(20, 5, 4, 2, key)), 0), 0);
  }
  EXPECT_EQ(rx.parser.NumOpenGroups(), ZVCUlmaParser::kMaxOpenGroups);
  EXPECT_EQ(Count("too many open fec groups"), 1);
}

TEST_F(UlmaParserFecTest, FecRatioFallsToZeroWithoutRepairPackets) {
  test::UlmaSender sender(4, 2);
  SendGroup(sender, 200, 4);
  SendGroup(sender, 204, 30);
  test::UlmaReceiver rx;
  // All four sources are in, so nothing needs rebuilding, yet the repair still sets the ratio to 2
  // of 4, or 50. Later repairs are held back: the ratio is still 50 at k = 25, seq 225, and 0 from
  // 226.
  for (int k = 0; k < 4; ++k) rx.Receive(sender.audio[k]);
  rx.Receive(sender.fec[0]);
  EXPECT_EQ(rx.parser.GetFecRatio(), 50);
  // Key 200 + 500 / 20 = 225: the ratio holds up to seq 225.
  for (int k = 4; k < 34; ++k) {
    rx.Receive(sender.audio[k]);
    EXPECT_EQ(rx.parser.GetFecRatio(), 200 + k > 225 ? 0 : 50) << 200 + k;
  }
}

}  // namespace
}  // namespace zvmorvik
