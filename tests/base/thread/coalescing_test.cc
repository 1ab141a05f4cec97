// Log-throttling operations and the counting ticker, on injected time.
#include "base/thread/coalescing_operation.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/thread/zvc_ticker.h"

namespace zvmorvik {
namespace {

// Test clocks start far from 0 (2,000,000,000 ms).
constexpr double kStart = 2000000.0;

// One row of the table. The expected counts are ordinals of calls, and held-back calls are counted
// too, so a gap in passed_counts shows how many were suppressed.
struct IntervalCase {
  const char* name;
  std::vector<double> intervals;
  std::vector<double> call_times;  // seconds after kStart
  std::vector<int64_t> passed_counts;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const IntervalCase& c, std::ostream* os) { *os << c.name; }

class CoalescingIntervals : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(CoalescingIntervals, PassesAtTheExpectedCalls) {
  const IntervalCase& c = GetParam();
  double now = kStart;
  // The clock reads now by reference, so assigning to it moves time between calls without
  // sleeping.
  auto op = createCoalescingOperationWithIntervals(c.intervals, [&] { return now; });
  ASSERT_TRUE(op);
  std::vector<int64_t> passed;
  for (double t : c.call_times) {
    now = kStart + t;
    op([&](int64_t count) { passed.push_back(count); });
  }
  EXPECT_EQ(c.passed_counts, passed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CoalescingIntervals,
    ::testing::Values(
        IntervalCase{"OneThenFive", {1, 5}, {0, 0.5, 1.2, 3, 6.5}, {1, 3, 5}},
        // Exactly the interval is not more than it: held back.
        IntervalCase{"BoundaryIsHeld", {1}, {0, 1.0, 1.001}, {1, 3}},
        // The last interval repeats.
        IntervalCase{"LastRepeats", {1, 2}, {0, 1.5, 3.0, 3.6, 5.7, 7.0, 7.8}, {1, 2, 4, 5, 7}},
        IntervalCase{"FirstAlwaysPasses", {30}, {0, 29, 29.9}, {1}},
        IntervalCase{"FractionalSeconds", {0.25}, {0, 0.2, 0.3, 0.5, 0.6}, {1, 3, 5}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CoalescingIntervals, EmptyIntervalsGiveNoOperation) {
  EXPECT_FALSE(createCoalescingOperationWithIntervals({}));
}

TEST(CoalescingIntervals, DefaultClockPassesTheFirstCallAndHoldsAnImmediateSecond) {
  // With an hour as the interval, the real clock cannot let a second call through during the test.
  auto op = createCoalescingOperationWithIntervals({3600});
  std::vector<int64_t> passed;
  for (int i = 0; i < 3; ++i) op([&](int64_t count) { passed.push_back(count); });
  EXPECT_EQ(std::vector<int64_t>{1}, passed);
}

// The first call passes and then one in n, so n = 3 lets calls 1, 4 and 7 through, and n = 10 only
// the first of the seven.
TEST(CoalescingTickCount, PassesOneCallInN) {
  struct Case {
    int64_t n;
    std::vector<int64_t> passed;  // over seven calls
  };
  for (const Case& c : {Case{3, {1, 4, 7}}, Case{2, {1, 3, 5, 7}},
                        // n <= 1 passes every call.
                        Case{1, {1, 2, 3, 4, 5, 6, 7}}, Case{0, {1, 2, 3, 4, 5, 6, 7}},
                        Case{-4, {1, 2, 3, 4, 5, 6, 7}}, Case{10, {1}}}) {
    auto op = createCoalescingOperationWithTickCount(c.n);
    std::vector<int64_t> passed;
    for (int i = 0; i < 7; ++i) op([&](int64_t tick) { passed.push_back(tick); });
    EXPECT_EQ(c.passed, passed) << "n=" << c.n;
  }
}

TEST(ZVCTicker, FiresOnMultiplesOfTheIntervalAndRestartsAfterClear) {
  std::vector<int64_t> fired;
  auto ticker = ZVCTicker::tickerWithInterval(3, [&](int64_t n) { fired.push_back(n); });
  ASSERT_NE(nullptr, ticker);
  EXPECT_EQ(3, ticker->tickInteval());
  for (int i = 0; i < 10; ++i) ticker->tick();
  // The tenth tick is counted but does not fire, as 10 is not a multiple of 3.
  EXPECT_EQ((std::vector<int64_t>{3, 6, 9}), fired);
  EXPECT_EQ(10, ticker->tickCount());

  // Counting restarts at 0, so the next firing reports 3 and not 12.
  ticker->clearTick();
  EXPECT_EQ(0, ticker->tickCount());
  fired.clear();
  for (int i = 0; i < 3; ++i) ticker->tick();
  EXPECT_EQ((std::vector<int64_t>{3}), fired);
}

// The factory answers a zero or negative interval, or an empty callback, with null. An interval
// changed later bypasses that check, so tick() has to cope with 0 itself.
TEST(ZVCTicker, RefusesBadArgumentsAndSurvivesAZeroIntervalSetLater) {
  EXPECT_EQ(nullptr, ZVCTicker::tickerWithInterval(0, [](int64_t) {}));
  EXPECT_EQ(nullptr, ZVCTicker::tickerWithInterval(-1, [](int64_t) {}));
  EXPECT_EQ(nullptr, ZVCTicker::tickerWithInterval(3, nullptr));

  int fired = 0;
  auto ticker = ZVCTicker::tickerWithInterval(1, [&](int64_t) { ++fired; });
  ticker->tick();
  ticker->setTickInteval(0);
  ticker->tick();  // no division by zero, no call
  EXPECT_EQ(1, fired);
  // The tick under the zero interval still counts, although it fires nothing.
  EXPECT_EQ(2, ticker->tickCount());
}

}  // namespace
}  // namespace zvmorvik
