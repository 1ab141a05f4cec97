// Collects every log message of the process while an instance lives (one at
// a time), so tests can look for the lines the loops and sockets write.
#pragma once

#include <string>
#include <vector>

namespace kivo::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Messages so far that contain `needle`.
  int Count(const std::string& needle) const;
  std::vector<std::string> Lines() const;
};

}  // namespace kivo::test
