// The receive side's sender-sequence window: repeats and packets older than
// the window are dropped, a first copy (retransmission) passes, and the
// 32-bit numbers wrap.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "transport/replay_window.h"

namespace zvmorvik {
namespace {

struct Step {
  uint32_t seq;
  bool copy;
  bool taken;
};

void RunSteps(uint32_t base, const std::vector<Step>& steps) {
  MediaReplayWindow window;
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(window.Accept(base + steps[i].seq, steps[i].copy), steps[i].taken)
        << "base " << base << " step " << i << " seq +" << steps[i].seq << (steps[i].copy ? " copy" : "");
  }
}

TEST(MediaReplayWindowTest, RepeatsAndOldPacketsAreDroppedFirstCopiesPass) {
  const std::vector<Step> steps = {
      {100, false, true},
      {100, false, false},  // a repeat
      {101, false, true},
      {99, false, true},    // late but new, inside the window
      {99, false, false},
      {100, true, true},    // the first copy of 100 (a retransmission)
      {100, true, false},   // the same copy again
      {105, true, true},    // a copy before its original
      {105, false, true},
      {1124, false, true},  // the window moves to 101..1124
      {100, false, false},  // now older than the window
      {100, true, false},
      {101, false, false},  // at the window's edge: seen before
      {102, false, true},   // at the window's edge, never seen
      {5000, false, true},  // a jump forgets everything
      {3977, false, true},  // 1023 behind: inside
      {3976, false, false}, // 1024 behind: outside
  };
  for (uint32_t base : {0u, 1000000u, 0xFFFFFF00u}) RunSteps(base, steps);  // the last wraps
}

// 150 packets captured and sent again after 30 s of 50 packets a second:
// none is taken, and the live stream goes on.
TEST(MediaReplayWindowTest, AReplayedBurstIsDropped) {
  MediaReplayWindow window;
  for (uint32_t seq = 7; seq < 7 + 1500; ++seq) ASSERT_TRUE(window.Accept(seq, false)) << seq;
  int taken = 0;
  for (uint32_t seq = 7; seq < 7 + 150; ++seq) taken += window.Accept(seq, false) ? 1 : 0;
  for (uint32_t seq = 7; seq < 7 + 150; ++seq) taken += window.Accept(seq, true) ? 1 : 0;
  EXPECT_EQ(taken, 0);
  EXPECT_TRUE(window.Accept(7 + 1500, false));
}

}  // namespace
}  // namespace zvmorvik
