/*
 * Tests how the jitter buffer picks its next playout operation from the packet at the head of the
 * buffer, the end timestamp of the sync buffer, the filtered level and the previous mode. Decide
 * gathers these and asks DecisionLogic, while AddPacket, a settable level filter and a hand-driven
 * tick timer steer them. The logic keeps state between calls, such as its countdown and its run of
 * expands, so the order of steps inside a test matters.
 */
#include "audio/jitter/decision_logic.h"

#include <gtest/gtest.h>

#include "audio/jitter/background_noise.h"
#include "audio/jitter/buffer_level_filter.h"
#include "audio/jitter/delay_manager.h"
#include "audio/jitter/delay_peak_detector.h"
#include "audio/jitter/expand.h"
#include "audio/jitter/packet_buffer.h"
#include "audio/jitter/random_vector.h"
#include "audio/jitter/sync_buffer.h"
#include "audio/jitter/tick_timer.h"

namespace zvmorvik {
namespace {

// A level filter whose level the test sets.
class FixedLevelFilter : public BufferLevelFilter {
 public:
  void Update(size_t, int, size_t) override {}
  int filtered_current_level() const override { return level; }
  int level = 0;
};

class DecisionLogicTest : public ::testing::Test {
 protected:
  static constexpr int kRate = 48000;
  static constexpr size_t kOutput = 480;

  DecisionLogicTest() {
    sync_.set_next_index(sync_.Size() - expand_.overlap_length());
    sync_.set_end_timestamp(kEnd);
    dm_.SetPacketAudioLength(20);  // limits 768 / 1024
    logic_.reset(DecisionLogic::Create(kRate, kOutput, kPlayoutOn, packets_, &dm_, &filter_, &timer_));
    logic_->packet_length_samples_ = 960;
  }

  void AddPacket(uint32_t ts) {
    Packet p;
    p.frame.header_timestamp = ts;
    p.frame.seq = static_cast<uint16_t>(ts / 960);
    p.kind = kPacketFirst;
    uint8_t byte = 1;
    p.SetPaylaod(&byte, 1);
    packets_.InsertPacket(std::move(p));
  }

  // The packet is only peeked at, so one AddPacket serves several Decide calls in a row. reset may
  // stay null when a test has no interest in the decoder reset flag.
  Operations Decide(Modes prev, bool* reset = nullptr) {
    bool r = false;
    Operations op = logic_->GetDecision(sync_, expand_, packets_.PeekNextPacket(), prev, &r);
    if (reset) *reset = r;
    return op;
  }

  static constexpr uint32_t kEnd = 10u * 48000u * 20u;
  // Declaration order matters: the timer comes before everything that takes its address, and
  // logic_ comes last, so it is destroyed before the objects it was given pointers to.
  TickTimer timer_;
  PacketBuffer packets_{1200, &timer_};
  DelayPeakDetector peaks_{&timer_};
  DelayManager dm_{60, &peaks_, &timer_};
  FixedLevelFilter filter_;
  BackgroundNoise bgn_{1};
  RandomVector random_;
  SyncBuffer sync_{1, 8640 * 6};
  Expand expand_{&bgn_, &sync_, &random_, kRate, 1};
  std::unique_ptr<DecisionLogic> logic_;
};

TEST_F(DecisionLogicTest, NoPacketExpandsAndErrorModeAsksForReset) {
  EXPECT_EQ(Decide(kModeNormal), kExpand);
  EXPECT_EQ(Decide(kModeError), kExpand);
  AddPacket(kEnd);
  EXPECT_EQ(Decide(kModeError), kUndefined);
}

TEST_F(DecisionLogicTest, LongConcealmentResetsDecoder) {
  AddPacket(kEnd + 960 * 50);
  for (int i = 0; i < 100; ++i) logic_->ExpandDecision(kExpand);
  bool reset = false;
  EXPECT_NE(Decide(kModeExpand, &reset), kNormal);
  EXPECT_FALSE(reset);
  logic_->ExpandDecision(kExpand);  // 101
  EXPECT_EQ(Decide(kModeExpand, &reset), kNormal);
  EXPECT_TRUE(reset);
}

TEST_F(DecisionLogicTest, OldPacketWithinFiveSecondsMeansRestart) {
  // 96000 samples back is inside the horizon of 5 x 48000 = 240000, whereas the 288000 used below
  // is outside it.
  AddPacket(kEnd - 2 * 48000);
  EXPECT_EQ(Decide(kModeExpand), kUndefined);
  packets_.Flush();
  AddPacket(kEnd - 6 * 48000);  // beyond the horizon: a (far) future packet
  EXPECT_EQ(Decide(kModeExpand), kMerge);
  EXPECT_EQ(Decide(kModeNormal), kExpand);
}

TEST_F(DecisionLogicTest, ExpectedPacketLevelsAgainstLimits) {
  AddPacket(kEnd);
  filter_.level = 4 * 1024;  // exactly 4 x high: inside the countdown still fast
  EXPECT_EQ(Decide(kModeNormal), kFastAccelerate);
  filter_.level = 4 * 1024 - 1;
  EXPECT_EQ(Decide(kModeNormal), kNormal);  // countdown of 6 ticks holds
  timer_.Increment(6);
  EXPECT_EQ(Decide(kModeNormal), kAccelerate);
  // The lower limit itself still plays normally; 767, one Q8 step (1/256 packet) less, is the
  // first level to stretch.
  filter_.level = 768;
  EXPECT_EQ(Decide(kModeNormal), kNormal);
  filter_.level = 767;
  EXPECT_EQ(Decide(kModeNormal), kPreemptiveExpand);
  // Right after an expand the expected packet always plays normally.
  for (int level : {0, 1024, 100000}) {
    filter_.level = level;
    EXPECT_EQ(Decide(kModeExpand), kNormal) << level;
  }
}

TEST_F(DecisionLogicTest, TimeScaleRestartsCountdown) {
  AddPacket(kEnd);
  timer_.Increment(6);
  // 2000 lies between the upper limit 1024 and 4 x 1024 = 4096, where acceleration has to wait for
  // the countdown; from 4096 up it would be fast and immediate.
  filter_.level = 2000;
  EXPECT_EQ(Decide(kModeNormal), kAccelerate);
  logic_->prev_time_scale_ = true;
  logic_->sample_memory_ = 480;
  EXPECT_EQ(Decide(kModeAccelerateSuccess), kNormal);  // new countdown of 5
  timer_.Increment(5);
  EXPECT_EQ(Decide(kModeNormal), kAccelerate);
}

TEST_F(DecisionLogicTest, FuturePacketWaitsThenMerges) {
  AddPacket(kEnd + 960 * 3);  // 60 ms gap
  EXPECT_EQ(Decide(kModeNormal), kExpand);
  filter_.level = 0;
  EXPECT_EQ(Decide(kModeExpand), kExpand);  // level <= target: keep waiting
  filter_.level = 2000;
  EXPECT_EQ(Decide(kModeExpand), kMerge);
  filter_.level = 0;
  for (int i = 0; i < 6; ++i) logic_->ExpandDecision(kExpand);  // 6 x 480 >= 2880
  EXPECT_EQ(Decide(kModeExpand), kMerge);
  packets_.Flush();
  logic_->ExpandDecision(kNormal);
  // Level 0 is not above the target and six expands cover 2880 samples, far short of this gap of
  // 48000, so only the size of the leap, 100 x 480, can bring the merge.
  AddPacket(kEnd + 480 * 100);
  EXPECT_EQ(Decide(kModeExpand), kMerge);  // leap of 100 passes
}

}  // namespace
}  // namespace zvmorvik
