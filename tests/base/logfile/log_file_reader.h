// Test helper: splits the bytes of a log file into what the appender wrote
// (plain blocks, compressed blocks with their lines inflated, and the bare
// text of plain cache flushes, each ended by one 0 byte).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivo::test {

struct LogItem {
  enum Kind { kPlainBlock, kCompressedBlock, kRawText };
  Kind kind;
  std::string text;  // payload; inflated for a compressed block
  int begin_hour = -1;
  int end_hour = -1;
  uint16_t seq = 0;
  size_t offset = 0;
  size_t size = 0;   // bytes in the file, header and tail included
};

std::string ReadFile(const std::string& path);
std::vector<LogItem> ParseLogFile(const std::string& bytes);
// Every item's text, concatenated.
std::string LogText(const std::vector<LogItem>& items);
// Raw inflate of concatenated chunk data, without a stream end.
std::string RawInflate(const std::string& data);

}  // namespace kivo::test
