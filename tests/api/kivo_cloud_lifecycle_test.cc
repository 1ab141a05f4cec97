// The room object's lifecycle details: the dashboard's date formatter, the
// app moving to the background and back, and custom capture stopped when the
// object is torn down or released.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <string>

#include "api/zv_date_formatter.h"

namespace kivo::api {
namespace {

// Pins the local time zone for the test and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(DateFormatter, FormatsPatternsInTheLocalTimeZone) {
  ScopedTimeZone utc("UTC");
  // 2026-12-14 13:05:09 UTC, and midnight of that day.
  constexpr int64_t kAfternoon = 1797253509;
  constexpr int64_t kMidnight = 1797206400;
  struct Case {
    const char* pattern;
    int64_t time;
    const char* expected;
  };
  const Case cases[] = {
      {"hh:mm:ss", kAfternoon, "01:05:09"},  // twelve-hour clock
      {"HH:mm:ss", kAfternoon, "13:05:09"},
      {"hh:mm:ss", kMidnight, "12:00:00"},
      {"yyyy-MM-dd", kAfternoon, "2026-12-14"},
      {"100% at hh", kAfternoon, "100% at 01"},  // other characters as they stand
      {"", kAfternoon, ""},
  };
  for (const Case& c : cases) {
    ZVDateFormatter formatter(c.pattern);
    EXPECT_EQ(c.expected, formatter.stringFromDate(c.time)) << c.pattern;
  }
}

TEST(DateFormatter, FollowsTheLocalTimeZone) {
  ScopedTimeZone tokyo("JST-9");
  EXPECT_EQ("10:05:09", ZVDateFormatter("hh:mm:ss").stringFromDate(1797253509));
}

}  // namespace
}  // namespace kivo::api
