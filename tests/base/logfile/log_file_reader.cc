/*
 * Turns the raw bytes of a log file into a list of items that tests can compare. ParseLogFile
 * walks the bytes and lets ReadBlock try for a whole block at each position; ReadBlock checks
 * header, length and tail and has InflateChunks unpack compressed payloads. Where no block starts,
 * a compressed file is reported as a test failure, while a plain file yields bare text up to the
 * next 0 byte. LogText then joins the items in file order.
 */
#include "base/logfile/log_file_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

namespace kivo::test {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns whatever could be inflated and reports no error, so damaged data simply gives a shorter
// text. InflateChunks is the strict variant.
std::string RawInflate(const std::string& data) {
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return "";
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char buf[8192];
  int rc = Z_OK;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_SYNC_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
  } while (rc == Z_OK && (zs.avail_in > 0 || zs.avail_out == 0));
  inflateEnd(&zs);
  return out;
}

namespace {

uint32_t LE32(const std::string& b, size_t at) {
  uint32_t v = 0;
  // The cast to unsigned char comes first, as a negative char would otherwise set all the higher
  // bits.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

// Inflates a compressed block's payload: chunks that cover it exactly and
// a deflate stream without errors, or false.
bool InflateChunks(const std::string& payload, std::string* text) {
  std::string data;
  size_t at = 0;
  while (at + 2 <= payload.size()) {
    const size_t n = static_cast<unsigned char>(payload[at]) |
                     static_cast<size_t>(static_cast<unsigned char>(payload[at + 1])) << 8;
    // A length of 0 or one that runs past the payload makes the whole block invalid.
    if (n == 0 || at + 2 + n > payload.size()) return false;
    data.append(payload, at + 2, n);
    at += 2 + n;
  }
  if (at != payload.size()) return false;
  // All chunks are joined before inflating because they are pieces of one deflate stream; a chunk
  // need not start where inflating can start.
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  char buf[8192];
  int rc = Z_OK;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_SYNC_FLUSH);
    text->append(buf, sizeof(buf) - zs.avail_out);
  } while (rc == Z_OK && (zs.avail_in > 0 || zs.avail_out == 0));
  // Z_BUF_ERROR is accepted since it only means that the input ran out, but all input must have
  // been used.
  const bool ok = (rc == Z_OK || rc == Z_BUF_ERROR) && zs.avail_in == 0;
  inflateEnd(&zs);
  return ok;
}

// The block at `at`, when a whole valid one starts there.
bool ReadBlock(const std::string& b, size_t at, LogItem* item) {
  const char magic = b[at];
  // 14 is the header plus the tail byte, the least a block takes. Checking it first keeps the
  // header reads below in bounds.
  if ((magic != 3 && magic != 5) || at + 14 > b.size()) return false;
  const uint32_t len = LE32(b, at + 5);
  // The length is widened to 64 bits so that a huge value from a damaged header cannot wrap the
  // sum.
  if (at + 14 + static_cast<uint64_t>(len) > b.size() || b[at + 13 + len] != 0) return false;
  const std::string payload = b.substr(at + 13, len);
  item->kind = magic == 5 ? LogItem::kCompressedBlock : LogItem::kPlainBlock;
  if (magic == 5) {
    if (!InflateChunks(payload, &item->text)) return false;
  } else {
    item->text = payload;
  }
  item->begin_hour = static_cast<signed char>(b[at + 3]);
  item->end_hour = static_cast<signed char>(b[at + 4]);
  item->seq = static_cast<uint16_t>(static_cast<unsigned char>(b[at + 1]) |
                                    static_cast<unsigned char>(b[at + 2]) << 8);
  item->offset = at;
  item->size = 14 + len;
  return true;
}

}  // namespace

std::vector<LogItem> ParseLogFile(const std::string& b, bool compressed_file) {
  std::vector<LogItem> items;
  size_t at = 0;
  while (at < b.size()) {
    LogItem item;
    if (ReadBlock(b, at, &item)) {
      at += item.size;
      items.push_back(std::move(item));
      continue;
    }
    if (compressed_file) {
      // Only whole blocks belong in a compressed file: anything else is a
      // torn or misplaced write, never text.
      ADD_FAILURE() << "byte outside a valid block at offset " << at << " of " << b.size();
      return items;
    }
    const size_t zero = b.find('\0', at);
    const size_t end = zero == std::string::npos ? b.size() : zero;
    // ReadBlock may have put partly inflated text into the item before it failed, so the item is
    // reset first.
    item = LogItem();
    item.kind = LogItem::kRawText;
    item.text = b.substr(at, end - at);
    item.offset = at;
    item.size = end - at + (zero == std::string::npos ? 0 : 1);
    items.push_back(std::move(item));
    // Steps over the 0 byte. Without one, `end` is the file size and this step ends the loop.
    at = end + 1;
  }
  return items;
}

bool IsCompressedLogFile(const std::string& path) {
  const size_t slash = path.rfind('/');
  // The search starts at the last slash, so a directory with "_C_" in its name does not count.
  return path.find("_C_", slash == std::string::npos ? 0 : slash) != std::string::npos;
}

std::string LogText(const std::vector<LogItem>& items) {
  std::string all;
  for (const LogItem& item : items) all += item.text;
  return all;
}

}  // namespace kivo::test
