#include "audio/jitter/nack_tracker.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/time/zvc_clock.h"

namespace zvmorvik {
namespace {

class NackTrackerTest : public ::testing::Test {
 protected:
  NackTrackerTest() { SetClockSourceForTesting(&clock_); }
  ~NackTrackerTest() override { SetClockSourceForTesting(nullptr); }

  std::vector<uint16_t> Listed() const {
    std::vector<uint16_t> s;
    for (const auto& [seq, e] : nack_->GetNackList()) s.push_back(seq);
    return s;
  }
  bool Missing(uint16_t seq) const { return nack_->GetNackList().at(seq).is_missing; }

  FakeClock clock_;
  std::unique_ptr<NackTracker> nack_{NackTracker::Create(2)};
};

TEST_F(NackTrackerTest, GapIsLateUntilThresholdThenMissing) {
  nack_->UpdateLastReceivedPacket(10, 9600);
  nack_->UpdateLastReceivedPacket(14, 9600 + 4 * 960);
  EXPECT_EQ(Listed(), (std::vector<uint16_t>{11, 12, 13}));
  EXPECT_TRUE(Missing(11));
  EXPECT_FALSE(Missing(12));
  EXPECT_FALSE(Missing(13));
  EXPECT_EQ(nack_->GetNackList().at(12).estimated_timestamp, 9600u + 2 * 960);
  nack_->UpdateLastReceivedPacket(15, 9600 + 5 * 960);
  EXPECT_TRUE(Missing(12));
  EXPECT_FALSE(Missing(13));
  nack_->UpdateLastReceivedPacket(16, 9600 + 6 * 960);
  EXPECT_TRUE(Missing(13));
  // A listed packet that arrives leaves the list; a repeat is ignored.
  nack_->UpdateLastReceivedPacket(12, 9600 + 2 * 960);
  nack_->UpdateLastReceivedPacket(16, 9600 + 6 * 960);
  EXPECT_EQ(Listed(), (std::vector<uint16_t>{11, 13}));
  // Decoding past 11 drops it.
  nack_->UpdateLastDecodedPacket(11, 9600 + 960);
  EXPECT_EQ(Listed(), (std::vector<uint16_t>{13}));
  EXPECT_EQ(nack_->GetNackList().at(13).time_to_play_ms, 40);
}

TEST_F(NackTrackerTest, OrderHoldsAcrossWrap) {
  nack_->UpdateLastReceivedPacket(65533, 0);
  nack_->UpdateLastReceivedPacket(2, 5 * 960);
  EXPECT_EQ(Listed(), (std::vector<uint16_t>{65534, 65535, 0, 1}));
  EXPECT_TRUE(Missing(65535));
  EXPECT_FALSE(Missing(0));
  nack_->UpdateLastDecodedPacket(65535, 2 * 960);
  EXPECT_EQ(Listed(), (std::vector<uint16_t>{0, 1}));
}

TEST_F(NackTrackerTest, RequestLimitIsFiftyMsAtZeroRtt) {
  for (uint32_t samples : {2400u, 2448u}) {  // 50 ms and 51 ms per packet
    nack_->Reset();
    nack_->UpdateLastReceivedPacket(0, 0);
    nack_->UpdateLastReceivedPacket(4, 4 * samples);
    const auto list = nack_->GetNackList(0);
    if (samples == 2400u) {
      EXPECT_TRUE(list.empty());
    } else {
      EXPECT_EQ(list, (std::vector<uint32_t>{1}));  // 51 ms ahead; 2 and 3 are only late
    }
  }
}

TEST_F(NackTrackerTest, RequestsArePacedAndCapped) {
  nack_->UpdateLastReceivedPacket(0, 0);
  nack_->UpdateLastReceivedPacket(20, 20 * 960);  // 1..17 missing, up to 340 ms ahead
  const int64_t rtt = 100;                        // pacing 60 ms
  EXPECT_EQ(nack_->GetNackList(rtt).size(), 12u);  // 6..17; 1..5 play within 100 ms
  EXPECT_TRUE(nack_->GetNackList(rtt).empty());
  clock_.AdvanceMs(60);
  EXPECT_TRUE(nack_->GetNackList(rtt).empty());  // not more than 0.6 x limit yet
  clock_.AdvanceMs(1);
  EXPECT_EQ(nack_->GetNackList(rtt).size(), 12u);
  for (int i = 0; i < 20; ++i) {
    clock_.AdvanceMs(61);
    nack_->GetNackList(rtt);
  }
  EXPECT_EQ(nack_->GetNackList().at(17).num_requests, NackTracker::kMaxRequestsPerPacket);
  clock_.AdvanceMs(61);
  EXPECT_TRUE(nack_->GetNackList(rtt).empty());
}

// While its buffer catches up to a raised floor the tracker asks for a gap
// as soon as the next packet shows it, up to 5 ms before it plays; otherwise
// only once it counts as missing and more than 20 ms ahead.
TEST_F(NackTrackerTest, CatchingUpAsksForAGapAtOnceWithTheSmallerMargin) {
  struct Case {
    bool catching_up;
    uint32_t decoded_ts;  // of the last packet decoded; 11 plays at 10560
    std::vector<uint32_t> asked;
  };
  const Case cases[] = {
      {false, 0, {}},        // 220 ms ahead but only late: not asked
      {true, 0, {11}},       // asked at once
      {true, 10080, {11}},   // 10 ms ahead: within 20, beyond 5
      {false, 10080, {}},
      {true, 10464, {}},     // 2 ms ahead: too late either way
  };
  for (const Case& c : cases) {
    nack_->Reset();
    nack_->SetCatchingUp(c.catching_up);
    nack_->UpdateLastReceivedPacket(10, 9600);
    nack_->UpdateLastDecodedPacket(10, c.decoded_ts);
    nack_->UpdateLastReceivedPacket(12, 9600 + 2 * 960);
    ASSERT_EQ(Listed(), (std::vector<uint16_t>{11}));
    EXPECT_EQ(nack_->GetNackList(1), c.asked) << "catching up " << c.catching_up << ", decoded at " << c.decoded_ts;
  }
}

// A gap decoded past is reported as a loss once five newer packets came
// without it (a jittery link's packet may come more than two late), whether
// or not it counted as missing by then; one whose packet turns up late is
// not a loss.
TEST_F(NackTrackerTest, GapsPlayedOverAreReportedOnceFiveNewerPacketsCameWithoutThem) {
  auto receive = [&](uint16_t seq) { nack_->UpdateLastReceivedPacket(seq, seq * 960u); };
  receive(10);
  receive(12);  // 11 late
  receive(14);  // 11 missing, 13 late
  nack_->UpdateLastDecodedPacket(14, 14 * 960);  // both played over
  EXPECT_EQ(nack_->TakeLossesPlayedOver(), 0u);  // 11 may still come
  receive(15);
  EXPECT_EQ(nack_->TakeLossesPlayedOver(), 0u);
  receive(16);
  EXPECT_EQ(nack_->TakeLossesPlayedOver(), 1u);  // 11: its fifth newer packet came
  receive(17);
  EXPECT_EQ(nack_->TakeLossesPlayedOver(), 0u);  // 13 waits for 18
  receive(13);                                   // late, not lost
  receive(18);
  EXPECT_EQ(nack_->TakeLossesPlayedOver(), 0u);
  receive(20);  // 19 late
  receive(22);  // 19 missing, 21 late
  nack_->UpdateLastDecodedPacket(22, 22 * 960);
  receive(23);
  receive(19);  // missing and played over, yet it came: late
  for (uint16_t seq = 24; seq <= 25; ++seq) receive(seq);
  EXPECT_EQ(nack_->TakeLossesPlayedOver(), 0u);
  receive(26);
  EXPECT_EQ(nack_->TakeLossesPlayedOver(), 1u);  // 21 never came
  EXPECT_EQ(nack_->TakeLossesPlayedOver(), 0u);
}

TEST_F(NackTrackerTest, MaximumSizeKeepsNewest) {
  nack_->UpdateLastReceivedPacket(50, 0);
  nack_->UpdateLastReceivedPacket(100, 50 * 960);
  nack_->SetMaxNackListSize(3);
  EXPECT_EQ(Listed(), (std::vector<uint16_t>{97, 98, 99}));
}

TEST_F(NackTrackerTest, PlayoutTimeAdvancesBy10ms) {
  nack_->UpdateLastReceivedPacket(0, 0);
  nack_->UpdateLastReceivedPacket(3, 3 * 480);  // 10 ms packets
  nack_->UpdateEstimatedPlayoutTimeBy10ms();
  EXPECT_EQ(Listed(), (std::vector<uint16_t>{2}));
  EXPECT_EQ(nack_->GetNackList().at(2).time_to_play_ms, 10);
}

}  // namespace
}  // namespace zvmorvik
