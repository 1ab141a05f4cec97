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
// In a compressed file (`compressed_file`) every byte must belong to a
// whole valid block (plain or compressed, the latter inflating without
// error): anything else adds a test failure and ends the list. A plain
// file may also hold bare text ended by a 0 byte.
std::vector<LogItem> ParseLogFile(const std::string& bytes, bool compressed_file);
// Whether the file name is of a compressing appender ("<prefix>_C_<date>").
bool IsCompressedLogFile(const std::string& path);
// Every item's text, concatenated.
std::string LogText(const std::vector<LogItem>& items);
// Raw inflate of concatenated chunk data, without a stream end.
std::string RawInflate(const std::string& data);

}  // namespace kivo::test
