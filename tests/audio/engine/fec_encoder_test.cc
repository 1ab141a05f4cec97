/*
 * Checks the encoder that collects source packets into groups of N and, when a group is full,
 * sends M repair packets to a listener. Tests set a ratio, push packets through Feed and inspect
 * the captured repair packets byte by byte. Repair packets have a numbering of their own that
 * continues in the global g_fec_seq, guarded by g_mutex, when an encoder goes away.
 */
#include "audio/engine/fec/fec_encoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "audio/engine/fec_test_util.h"

namespace zvmorvik::audio {
namespace {

class FecEncoderTest : public ::testing::Test {
 protected:
  // The global counter outlives each encoder, so without this reset the expected repair numbers
  // would depend on which tests ran earlier. It is reset before the encoder is built, because the
  // encoder starts from it.
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_fec_seq = 0;
    }
    encoder_ = std::make_unique<FECEncoder>();
    encoder_->SetListener(listener_);
  }
  // Taking the bytes by value gives the frame a writable buffer for the call. The result for a
  // group's last packet also covers making the repairs, so a failure there shows up here.
  int Feed(uint16_t seq, std::vector<uint8_t> bytes, uint32_t timestamp_ms = 0) {
    AudioFrame frame(bytes.data(), static_cast<int>(bytes.size()));
    frame.seq = seq;
    frame.timestamp_ms = timestamp_ms;
    return encoder_->EncodeOneFrame(frame);
  }
  std::shared_ptr<test::CapturingFecListener> listener_ =
      std::make_shared<test::CapturingFecListener>();
  std::unique_ptr<FECEncoder> encoder_;
};

// With N = 4 nothing is sent until the fourth packet. The packet is then a 10-byte header (type,
// 'R', 'S', two-byte length, index, N, M', two-byte group sequence), the repair symbol, and 'C',
// 'D'.
TEST_F(FecEncoderTest, FourPlusOneRepairPacketBytes) {
  ASSERT_EQ(encoder_->SetRatio(4, 1), 0);
  for (uint16_t s = 100; s < 103; ++s) EXPECT_EQ(Feed(s, {0x01}), 0);
  EXPECT_TRUE(listener_->repairs.empty());
  EXPECT_EQ(Feed(103, {0x01}, 777), 0);
  ASSERT_EQ(listener_->repairs.size(), 1u);
  // Sum of the four sources times 1, 1/2, 1/3, 1/4 in GF(2^8)/0x11D.
  const std::vector<uint8_t> want = {0x01, 'R', 'S', 0x00, 0x01, 0x04, 0x04, 0x01,
                                     0x00, 0x64, 0x3C, 'C', 'D'};
  // The symbol is 0x01 ^ 0x8E ^ 0xF4 ^ 0x47 = 0x3C, and 0x0064 is 100, the sequence of the group's
  // first packet.
  EXPECT_EQ(listener_->repairs[0].bytes, want);
  EXPECT_EQ(listener_->repairs[0].seq, 0);
  EXPECT_EQ(listener_->repairs[0].timestamp_ms, 777u);  // from the group's last packet
  EXPECT_EQ(test::ReadRepairHeader(want).seq, 100);     // the receiver's group key
}

// A group of N sources yields at most N different repair packets, so with M = 8 the four are sent
// twice.
TEST_F(FecEncoderTest, RatioAboveOneHundredPercentRepeatsTheRepairPackets) {
  ASSERT_EQ(encoder_->SetRatio(4, 8), 0);
  // The packets are 60 to 63 bytes long. The longest sets the symbol length, and the framing adds
  // 12 bytes, giving 75.
  for (uint16_t s = 10; s < 14; ++s) Feed(s, std::vector<uint8_t>(50 + s, static_cast<uint8_t>(s)));
  ASSERT_EQ(listener_->repairs.size(), 8u);
  for (int j = 0; j < 8; ++j) {
    const auto& r = listener_->repairs[j];
    EXPECT_EQ(r.bytes.size(), 63u + 12u);
    EXPECT_EQ(r.bytes[5], 4 + j % 4) << j;  // index
    EXPECT_EQ(r.bytes[6], 4);               // N
    EXPECT_EQ(r.bytes[7], 4);               // M' = min(M, N)
    EXPECT_EQ(r.bytes[9], 10 + j % 4);      // sequence of source j mod 4
    EXPECT_EQ(r.seq, j);                    // own numbering
    if (j >= 4) {
      EXPECT_EQ(r.bytes, listener_->repairs[j - 4].bytes);
    }
  }
  EXPECT_NE(listener_->repairs[0].bytes, listener_->repairs[1].bytes);
}

TEST_F(FecEncoderTest, SetRatioLimits) {
  // M may be at most twice N, so 8 is the limit for N = 4.
  EXPECT_EQ(encoder_->SetRatio(4, 9), -1);
  // N is capped at 10 and M at 20, so the group closes after 10 packets and sends 20 repairs, with
  // M' = min(20, 10) = 10 in the header.
  EXPECT_EQ(encoder_->SetRatio(12, 24), 0);  // stored as 10 and 20
  for (uint16_t s = 0; s < 10; ++s) Feed(s, {1, 2, 3});
  ASSERT_EQ(listener_->repairs.size(), 20u);
  EXPECT_EQ(listener_->repairs[0].bytes[6], 10);
  EXPECT_EQ(listener_->repairs[0].bytes[7], 10);
}

// The new ratio arrives with one packet of a 2 + 1 group already held. That group still closes at
// two packets with one repair; the next three packets give two repairs with N = 3.
TEST_F(FecEncoderTest, RatioChangesApplyToTheNextGroup) {
  ASSERT_EQ(encoder_->SetRatio(2, 1), 0);
  Feed(1, {1});
  ASSERT_EQ(encoder_->SetRatio(3, 2), 0);
  Feed(2, {2});
  ASSERT_EQ(listener_->repairs.size(), 1u);
  EXPECT_EQ(listener_->repairs[0].bytes[6], 2);
  for (uint16_t s = 3; s < 6; ++s) Feed(s, {3});
  ASSERT_EQ(listener_->repairs.size(), 3u);
  EXPECT_EQ(listener_->repairs[2].bytes[6], 3);
}

// A long-lived encoder whose packets grow and shrink from group to group
// (and whose shape changes) sends the very repair packets a fresh encoder
// sends for each group alone: nothing of an earlier, longer packet leaks
// into a later symbol.
TEST_F(FecEncoderTest, ShorterPacketsAfterLongerOnesGiveTheRepairsOfAFreshEncoder) {
  std::mt19937 rng(3);
  struct Group {
    uint8_t n, m;
    std::vector<std::vector<uint8_t>> packets;
  };
  std::vector<Group> groups;
  for (const auto& [n, m, longest] : {std::tuple{4, 2, 2035}, std::tuple{4, 2, 40}, std::tuple{3, 3, 900},
                                      std::tuple{4, 2, 7}, std::tuple{4, 4, 1500}, std::tuple{4, 4, 1}}) {
    Group g{static_cast<uint8_t>(n), static_cast<uint8_t>(m), {}};
    for (int k = 0; k < n; ++k) {
      std::vector<uint8_t> p(1 + rng() % longest);
      // Bytes are 1 to 255, without 0, so a byte left over from a longer packet would change the
      // zero padding it lands in.
      for (auto& b : p) b = static_cast<uint8_t>(1 + rng() % 255);
      g.packets.push_back(std::move(p));
    }
    groups.push_back(std::move(g));
  }
  uint16_t seq = 0;
  // One encoder handles all groups in turn, while the loop below repeats them with one new encoder
  // per group.
  for (const auto& g : groups) {
    ASSERT_EQ(encoder_->SetRatio(g.n, g.m), 0);
    for (const auto& p : g.packets) ASSERT_EQ(Feed(seq++, p), 0);
  }
  // The sequence restarts because the repair header carries the group's first sequence: both runs
  // must number the sources alike for the bytes to match.
  seq = 0;
  size_t at = 0;
  for (const auto& g : groups) {
    auto fresh_listener = std::make_shared<test::CapturingFecListener>();
    FECEncoder fresh;
    fresh.SetListener(fresh_listener);
    ASSERT_EQ(fresh.SetRatio(g.n, g.m), 0);
    for (const auto& p : g.packets) {
      std::vector<uint8_t> bytes = p;
      AudioFrame frame(bytes.data(), static_cast<int>(bytes.size()));
      frame.seq = seq++;
      ASSERT_EQ(fresh.EncodeOneFrame(frame), 0);
    }
    ASSERT_EQ(fresh_listener->repairs.size(), g.m);
    for (const auto& r : fresh_listener->repairs) {
      ASSERT_LT(at, listener_->repairs.size());
      EXPECT_EQ(r.bytes, listener_->repairs[at].bytes) << "repair " << at;
      ++at;
    }
  }
  // Shows that the long-lived encoder sent no repairs beyond those compared.
  EXPECT_EQ(at, listener_->repairs.size());
}

// Refused input must leave the group being filled untouched.
TEST_F(FecEncoderTest, OffAndBadInput) {
  EXPECT_EQ(Feed(1, {1, 2}), 0);  // ratio 0: FEC off
  ASSERT_EQ(encoder_->SetRatio(2, 2), 0);
  AudioFrame null_frame;
  EXPECT_EQ(encoder_->EncodeOneFrame(null_frame), -1);
  EXPECT_EQ(Feed(1, std::vector<uint8_t>(2037, 1)), -1);  // not part of any group
  EXPECT_EQ(Feed(2, {1}), 0);
  EXPECT_EQ(Feed(3, {1}), 0);
  ASSERT_EQ(listener_->repairs.size(), 2u);
  // The group key is 2, so neither the packet sent while FEC was off nor the oversized one took a
  // place in the group.
  EXPECT_EQ(listener_->repairs[0].bytes[9], 2);
}

// The length limits differ: a source may have 2036 bytes, but a repair symbol at most 2035. The
// error therefore comes from the call that completes the group, not from the one with the long
// packet.
TEST_F(FecEncoderTest, A2036ByteSourceFailsTheRepairParameterCheck) {
  ASSERT_EQ(encoder_->SetRatio(2, 1), 0);
  EXPECT_EQ(Feed(1, std::vector<uint8_t>(2036, 7)), 0);  // accepted into the group
  EXPECT_EQ(Feed(2, {1}), -1);
  EXPECT_TRUE(listener_->repairs.empty());
  // The next group starts clean.
  EXPECT_EQ(Feed(3, {1}), 0);
  EXPECT_EQ(Feed(4, {1}), 0);
  EXPECT_EQ(listener_->repairs.size(), 1u);
}

// An encoder takes its first repair number from the global counter and writes its next number back
// when destroyed, but only if that is larger. An older encoder that sent little cannot set the
// numbering back.
TEST_F(FecEncoderTest, RepairSequenceContinuesAcrossEncoders) {
  ASSERT_EQ(encoder_->SetRatio(1, 2), 0);
  for (uint16_t s = 0; s < 3; ++s) Feed(s, {1});  // 6 repair packets: seq 0..5
  encoder_.reset();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ(g_fec_seq, 6);
  }
  auto older = std::make_unique<FECEncoder>();  // starts at 6, ends at 6
  encoder_ = std::make_unique<FECEncoder>();
  encoder_->SetListener(listener_);
  ASSERT_EQ(encoder_->SetRatio(1, 1), 0);
  Feed(9, {1});
  EXPECT_EQ(listener_->repairs.back().seq, 6);
  encoder_.reset();  // stores 7
  older.reset();     // 6 is not larger
  std::lock_guard<std::mutex> lock(g_mutex);
  EXPECT_EQ(g_fec_seq, 7);
}

TEST_F(FecEncoderTest, DeadListenerGetsNothing) {
  ASSERT_EQ(encoder_->SetRatio(1, 1), 0);
  // Drops the fixture's reference before the group completes; a listener that is gone does not
  // count as an error.
  listener_.reset();
  EXPECT_EQ(Feed(1, {1}), 0);
}

}  // namespace
}  // namespace zvmorvik::audio
