/*
 * Puts the appender, its clock and its switches into a known state around each test, and counts
 * text and overflow markers in logs read back.
 */
#include "base/logfile/appender_test_util.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace kivo::test {

std::atomic<int64_t> AppenderTest::now_{0};

int64_t AppenderTest::FixedNoon() {
  struct tm t {};
  t.tm_year = 2021 - 1900;
  t.tm_mon = 6;
  t.tm_mday = 13;
  t.tm_hour = 12;
  // -1 lets mktime work out daylight saving, so this is local noon in whatever zone the test runs.
  t.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&t));
}

void AppenderTest::SetUp() {
  zvf_appender_reset_for_testing();
  SetNow(FixedNoon());
  zvf_appender_set_wall_clock_for_testing(&AppenderTest::Clock);
  zvf_appender_set_console_log(false);
  zvf_appender_set_file_log(true);
  zvf_logger_set_level(kLevelNone);
}

void AppenderTest::TearDown() {
  zvf_appender_reset_for_testing();
  zvf_appender_set_wall_clock_for_testing(nullptr);
  zvf_appender_set_console_log(false);
  zvf_appender_set_file_log(true);
  zvf_logger_set_level(kLevelNone);
}

size_t CountOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // Moves on by one character, so overlapping matches count: "aa" is found twice in "aaa".
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

int DroppedByMarkers(const std::string& text, int* markers) {
  static const std::string kCount = ", dropped lines: ";
  int dropped = 0;
  *markers = 0;
  for (size_t at = text.find(kOverflowMarker); at != std::string::npos;
       at = text.find(kOverflowMarker, at + 1)) {
    ++*markers;
    char* end = nullptr;
    strtol(text.c_str() + at + strlen(kOverflowMarker), &end, 10);
    // A marker without the count text after its number still counts in markers but adds nothing to
    // the sum.
    if (text.compare(static_cast<size_t>(end - text.c_str()), kCount.size(), kCount) != 0) continue;
    dropped += static_cast<int>(strtol(end + kCount.size(), &end, 10));
  }
  return dropped;
}

}  // namespace kivo::test
