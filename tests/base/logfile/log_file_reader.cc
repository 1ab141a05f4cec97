#include "base/logfile/log_file_reader.h"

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
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

std::string InflateChunks(const std::string& payload) {
  std::string data;
  size_t at = 0;
  while (at + 2 <= payload.size()) {
    const size_t n = static_cast<unsigned char>(payload[at]) |
                     static_cast<size_t>(static_cast<unsigned char>(payload[at + 1])) << 8;
    if (at + 2 + n > payload.size()) break;
    data.append(payload, at + 2, n);
    at += 2 + n;
  }
  return RawInflate(data);
}

}  // namespace

std::vector<LogItem> ParseLogFile(const std::string& b) {
  std::vector<LogItem> items;
  size_t at = 0;
  while (at < b.size()) {
    const char magic = b[at];
    if ((magic == 3 || magic == 5) && at + 14 <= b.size()) {
      const uint32_t len = LE32(b, at + 5);
      if (at + 14 + static_cast<uint64_t>(len) <= b.size() && b[at + 13 + len] == 0) {
        LogItem item;
        item.kind = magic == 5 ? LogItem::kCompressedBlock : LogItem::kPlainBlock;
        const std::string payload = b.substr(at + 13, len);
        item.text = magic == 5 ? InflateChunks(payload) : payload;
        item.begin_hour = static_cast<signed char>(b[at + 3]);
        item.end_hour = static_cast<signed char>(b[at + 4]);
        item.seq = static_cast<uint16_t>(static_cast<unsigned char>(b[at + 1]) |
                                         static_cast<unsigned char>(b[at + 2]) << 8);
        item.offset = at;
        item.size = 14 + len;
        items.push_back(std::move(item));
        at += 14 + len;
        continue;
      }
    }
    const size_t zero = b.find('\0', at);
    const size_t end = zero == std::string::npos ? b.size() : zero;
    LogItem item;
    item.kind = LogItem::kRawText;
    item.text = b.substr(at, end - at);
    item.offset = at;
    item.size = end - at + (zero == std::string::npos ? 0 : 1);
    items.push_back(std::move(item));
    at = end + 1;
  }
  return items;
}

std::string LogText(const std::vector<LogItem>& items) {
  std::string all;
  for (const LogItem& item : items) all += item.text;
  return all;
}

}  // namespace kivo::test
