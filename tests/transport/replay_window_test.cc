// The receive side's sender-sequence window: repeats and packets older than
// the window are dropped, a first copy (retransmission) passes, the 32-bit
// numbers wrap, a lone number far from the mark moves nothing, and a steady
// run of new numbers after the stream went quiet (a sender that came back)
// restarts the window, but never inside a range an earlier stay used.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <string>
#include <vector>

#include "transport/replay_window.h"

namespace zvmorvik {
namespace {

constexpr uint64_t kStartMs = 2000000000;

struct Step {
  uint32_t seq;
  bool copy;
  bool taken;
};

void RunSteps(uint32_t base, const std::vector<Step>& steps) {
  MediaReplayWindow window;
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(window.Accept(base + steps[i].seq, steps[i].copy, kStartMs + 20 * i), steps[i].taken)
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
      {2147, false, true},  // 1023 ahead: the window moves
      {3170, false, true},  // 1023 ahead again
      {2148, false, true},  // 1022 behind: inside, never seen
      {2147, false, false}, // 1023 behind: inside, seen before
      {2146, false, false}, // 1024 behind: outside
  };
  for (uint32_t base : {0u, 1000000u, 0xFFFFFF00u}) RunSteps(base, steps);  // the last wraps
}

// 150 packets captured and sent again after 30 s of 50 packets a second,
// in a burst and at the stream's own pace while it goes on: none is taken,
// and the live stream goes on.
TEST(MediaReplayWindowTest, AReplayedBurstIsDropped) {
  MediaReplayWindow window;
  uint64_t now = kStartMs;
  uint32_t live = 7;
  for (; live < 7 + 1500; ++live, now += 20) ASSERT_TRUE(window.Accept(live, false, now)) << live;
  int taken = 0;
  for (uint32_t seq = 7; seq < 7 + 150; ++seq) taken += window.Accept(seq, false, now) ? 1 : 0;
  for (uint32_t seq = 7; seq < 7 + 150; ++seq) taken += window.Accept(seq, true, now) ? 1 : 0;
  EXPECT_EQ(taken, 0);
  for (uint32_t seq = 7; seq < 7 + 150; ++seq, ++live) {
    now += 20;
    taken += window.Accept(seq, false, now) ? 1 : 0;
    EXPECT_TRUE(window.Accept(live, false, now + 1)) << live;
  }
  EXPECT_EQ(taken, 0);
}

// Far from the mark (kWidth or more away, either side): what each pattern
// of numbers does. Packets come 20 ms apart; `quiet_ms` passes between the
// last live packet and the far ones. Then either the live stream goes on
// (all of its next 50 numbers are taken), or the far run restarted the
// window: its numbering goes on (all 50 taken) and an old live number is a
// replay.
TEST(MediaReplayWindowTest, OnlyASteadyRunAfterAQuietSpellRestartsTheWindow) {
  constexpr uint32_t kLive = 400000000;
  struct Case {
    const char* name;
    uint64_t quiet_ms;
    std::vector<std::pair<uint32_t, bool>> far;  // (number, copy), after 200 live packets
    int far_taken;                               // of the far packets
    bool restarts;
  } cases[] = {
      // A datagram of an earlier stay, or a relabelled one, far ahead or behind.
      {"one far ahead", 500, {{kLive + 500000000u, false}}, 0, false},
      {"one far behind", 500, {{kLive - 300000000u, false}}, 0, false},
      {"one just past the width", 500, {{kLive + 199 + 1024, false}}, 0, false},
      {"two in a row", 500, {{kLive + 500000000u, false}, {kLive + 500000001u, false}}, 0, false},
      {"copies in a row", 500, {{9, true}, {10, true}, {11, true}, {12, true}}, 0, false},
      {"a run with wide gaps", 500, {{9, false}, {9 + 17, false}, {9 + 34, false}, {9 + 51, false}}, 0, false},
      {"far numbers of both sides", 500, {{9, false}, {kLive + 500000000u, false}, {10, false}}, 0, false},
      {"a run while the stream goes on", 20, {{9, false}, {10, false}, {11, false}, {12, false}}, 0, false},
      // A sender that came back numbering afresh: from the third packet on
      // it is heard.
      {"a run below the mark", 300, {{9, false}, {10, false}, {11, false}, {12, false}, {13, false}}, 3, true},
      {"a run with losses", 300, {{9, false}, {12, false}, {28, false}, {29, false}}, 2, true},
      {"a run far ahead", 300, {{kLive + 9000, false}, {kLive + 9001, false}, {kLive + 9002, false}}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaReplayWindow window;
    uint64_t now = kStartMs;
    uint32_t seq = kLive;
    for (int i = 0; i < 200; ++i, now += 20) ASSERT_TRUE(window.Accept(seq++, false, now));
    now += c.quiet_ms - 20;
    int taken = 0;
    for (const auto& [number, copy] : c.far) {
      taken += window.Accept(number, copy, now) ? 1 : 0;
      now += 20;
    }
    EXPECT_EQ(taken, c.far_taken);
    if (c.restarts) {
      seq = c.far.back().first + 1;
      EXPECT_FALSE(window.Accept(kLive + 150, false, now)) << "a replay of the old stay";
    }
    int next = 0;
    for (int i = 0; i < 50; ++i, now += 20) next += window.Accept(seq++, false, now) ? 1 : 0;
    EXPECT_EQ(next, 50);
  }
}

// After a restart by a run, the old numbering never comes back, as one
// replayed datagram or as a run; Restart() starts a new stay at the next
// packet outside the kept ranges, below the mark or not.
TEST(MediaReplayWindowTest, AStayRestartsByARunOrByItsOwner) {
  MediaReplayWindow window;
  uint64_t now = kStartMs;
  for (uint32_t seq = 3000000000u; seq < 3000000000u + 300; ++seq, now += 20) {
    ASSERT_TRUE(window.Accept(seq, false, now));
  }
  now += 1000;
  for (uint32_t seq = 5; seq < 8; ++seq, now += 20) EXPECT_EQ(window.Accept(seq, false, now), seq == 7) << seq;
  EXPECT_FALSE(window.Accept(3000000000u + 100, false, now)) << "a replayed datagram of the old stay";
  EXPECT_TRUE(window.Accept(8, false, now + 20));
  now += 1000;
  for (uint32_t seq = 3000000000u + 100; seq < 3000000000u + 110; ++seq, now += 20) {
    EXPECT_FALSE(window.Accept(seq, false, now)) << "a replayed run of the old stay " << seq;
  }

  window.Restart();
  EXPECT_FALSE(window.Accept(7, false, now)) << "the stay that just ended";
  EXPECT_TRUE(window.Accept(20000, false, now)) << "the new stay's first packet";
  EXPECT_FALSE(window.Accept(20000, false, now));
  EXPECT_TRUE(window.Accept(20001, false, now));
  window.Restart();
  EXPECT_FALSE(window.Accept(19990, false, now)) << "just below the last stay: maybe sent before its first taken";
  EXPECT_TRUE(window.Accept(18000, false, now)) << "further below: a new stay";

  MediaReplayWindow wrapping;
  EXPECT_TRUE(wrapping.Accept(0xFFFFFFFFu, false, now));
  EXPECT_TRUE(wrapping.Accept(0, false, now)) << "wraps";
  wrapping.Restart();
  EXPECT_FALSE(wrapping.Accept(0xFFFFFFFFu, false, now)) << "the range wraps too";
  EXPECT_TRUE(wrapping.Accept(5000, false, now));
}

// A member with several earlier stays (each ended by the service's word or
// by a run after a crash), the current one paused 250 ms (a mute that
// removes the audio upstream, a stall): runs of each earlier stay's
// numbers, and of the current stay's from more than a window back, replayed
// at the stream's pace, are never taken, and the live stream that resumes
// is taken whole, also while the replay goes on.
TEST(MediaReplayWindowTest, RunsOfEarlierStaysNeverPlayAsTheLiveMember) {
  struct Stay {
    uint32_t first;
    bool restarted_by_owner;
  };
  const std::vector<Stay> stays = {
      {100000000u, true}, {7000u, false}, {300000000u, true}, {0xFFFFF000u, false}, {250000000u, true}};
  MediaReplayWindow window;
  uint64_t now = kStartMs;
  for (size_t i = 0; i < stays.size(); ++i) {
    if (stays[i].restarted_by_owner) window.Restart();
    now += 300;
    int taken = 0;
    for (uint32_t n = 0; n < 2000; ++n, now += 20) taken += window.Accept(stays[i].first + n, false, now) ? 1 : 0;
    // A stay that restarts by a run loses the run's first packets.
    EXPECT_GE(taken, i == 0 || stays[i].restarted_by_owner ? 2000 : 1998) << "stay " << i;
  }
  const uint32_t live_first = stays.back().first;
  uint32_t live = live_first + 2000;
  for (size_t i = 0; i < stays.size(); ++i) {
    SCOPED_TRACE("replayed stay " + std::to_string(i));
    now += 250;  // the live stream pauses
    int old_taken = 0;
    const uint32_t from = i + 1 == stays.size() ? live_first : stays[i].first;  // the current stay: long ago
    for (uint32_t n = 0; n < 150; ++n, now += 20) old_taken += window.Accept(from + n, false, now) ? 1 : 0;
    EXPECT_EQ(old_taken, 0);
    int live_taken = 0;
    for (uint32_t n = 0; n < 150; ++n, now += 10) {
      old_taken += window.Accept(from + 150 + n, false, now) ? 1 : 0;
      live_taken += window.Accept(live++, false, now + 5) ? 1 : 0;
    }
    EXPECT_EQ(old_taken, 0);
    EXPECT_EQ(live_taken, 150);
  }
  // One old datagram every 140 ms over 30 s of live stream.
  int old_taken = 0;
  int live_taken = 0;
  for (int n = 0; n < 1500; ++n, now += 20) {
    if (n % 7 == 0) old_taken += window.Accept(stays[n % 4].first + n, false, now) ? 1 : 0;
    live_taken += window.Accept(live++, false, now + 1) ? 1 : 0;
  }
  EXPECT_EQ(old_taken, 0);
  EXPECT_EQ(live_taken, 1500);
}

}  // namespace
}  // namespace zvmorvik
