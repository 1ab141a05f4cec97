// ZVDateFormatter: turns a wall-clock time into text by a date pattern of
// the Gregorian calendar in the process's local time zone. Pattern letters
// understood: "yyyy" year, "MM" month, "dd" day, "HH" hour 00-23, "hh" hour
// 01-12, "mm" minute, "ss" second; every other character is copied as it
// stands. The room object uses "hh:mm:ss" for its dashboard lines.
//
// Threading: immutable after construction; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace kivo::api {

class ZVDateFormatter {
 public:
  explicit ZVDateFormatter(std::string pattern);

  const std::string& dateFormat() const { return pattern_; }
  // The time `secondsSinceEpoch` (UTC) as text; "" when the time cannot be
  // expressed in the local calendar.
  std::string stringFromDate(int64_t secondsSinceEpoch) const;

 private:
  std::string pattern_;
  std::string strftimeFormat_;  // the pattern translated once
};

}  // namespace kivo::api
