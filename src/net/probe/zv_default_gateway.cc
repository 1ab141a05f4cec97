// The default gateways, read from the kernel's routing tables in /proc.
// /proc/net/route prints each IPv4 address as the hexadecimal value of its
// in-memory (network order) 32 bits; /proc/net/ipv6_route prints the 16
// address bytes in order as 32 hex digits.
#include <net/route.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "net/probe/zvg_connect_util.h"

namespace zvmorvik::probe {
namespace {

// Reads until the stream ends instead of asking for a size, because files under /proc report a
// length of 0. A file that opens but holds nothing still returns true with empty text, which the
// parsers then turn into -1.
bool ReadFile(const char* path, std::string* out) {
  if (path == nullptr) return false;
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *out = text.str();
  return true;
}

// Takes exactly eight digits of either case, so the shifts cannot overflow 32 bits. "0101A8C0"
// gives 0x0101A8C0. The value is written only after every digit has passed.
bool ParseHex32(const std::string& text, uint32_t* value) {
  if (text.size() != 8) return false;
  uint32_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *value = v;
  return true;
}

// Two digits make one byte, high digit first, so "fe80" with n = 2 gives FE 80. A bad digit
// further on leaves the earlier bytes already written, so callers should pass a scratch buffer.
bool ParseHexBytes(const std::string& text, uint8_t* out, size_t n) {
  if (text.size() != n * 2) return false;
  for (size_t i = 0; i < n; ++i) {
    uint32_t byte = 0;
    for (size_t k = 0; k < 2; ++k) {
      const char c = text[i * 2 + k];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      byte = (byte << 4) | static_cast<uint32_t>(d);
    }
    out[i] = static_cast<uint8_t>(byte);
  }
  return true;
}

}  // namespace

int ParseDefaultGateway(const std::string& route_text, uint32_t* gateway) {
  if (gateway == nullptr) return -1;
  std::istringstream lines(route_text);
  std::string line;
  // Header: Iface Destination Gateway Flags RefCnt Use Metric Mask ...
  if (!std::getline(lines, line)) return -1;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gw, flags_text;
    // A row with fewer than four columns is skipped and does not end the search.
    if (!(fields >> iface >> dest >> gw >> flags_text)) continue;
    uint32_t dest_value = 0, gw_value = 0, flags = 0;
    if (!ParseHex32(dest, &dest_value) || !ParseHex32(gw, &gw_value)) continue;
    char* end = nullptr;
    flags = static_cast<uint32_t>(strtoul(flags_text.c_str(), &end, 16));
    // Rejects a flags column with no hex digits or with trailing characters.
    if (end == flags_text.c_str() || *end != '\0') continue;
    // A default route has destination 0 and goes through a gateway. Flags 0003 pass because the
    // RTF_GATEWAY bit (2) is set, while 0001, a directly attached network, does not.
    if ((flags & RTF_GATEWAY) == 0 || dest_value != 0) continue;
    // The hex value is the address's network-order bytes read as one word,
    // so the word itself is the network-order result.
    *gateway = gw_value;
    return 0;
  }
  return -1;
}

// Works like the IPv4 parser, but this table has no header, so the first line is already a route.
// The gateway must point to 16 writable bytes.
int ParseDefaultGateway6(const std::string& route_text, uint8_t* gateway) {
  if (gateway == nullptr) return -1;
  std::istringstream lines(route_text);
  std::string line;
  // dest plen src plen next_hop metric refcnt use flags iface
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string dest, dest_plen, src, src_plen, next_hop, metric, refcnt, use, flags_text;
    if (!(fields >> dest >> dest_plen >> src >> src_plen >> next_hop >> metric >> refcnt >> use >>
          flags_text)) {
      continue;
    }
    // Both addresses are decoded into locals, so a row rejected halfway never reaches the caller's
    // buffer.
    uint8_t dest_bytes[16];
    uint8_t hop_bytes[16];
    if (!ParseHexBytes(dest, dest_bytes, 16) || !ParseHexBytes(next_hop, hop_bytes, 16)) continue;
    char* end = nullptr;
    const uint32_t flags = static_cast<uint32_t>(strtoul(flags_text.c_str(), &end, 16));
    if (end == flags_text.c_str() || *end != '\0') continue;
    if ((flags & RTF_GATEWAY) == 0) continue;
    static const uint8_t kZero[16] = {};
    // Only the all-zero destination counts as the default route.
    if (memcmp(dest_bytes, kZero, sizeof(kZero)) != 0) continue;
    memcpy(gateway, hop_bytes, 16);
    return 0;
  }
  return -1;
}

// An unreadable file and a table without a default route both come back as -1.
int ReadDefaultGateway(const char* path, uint32_t* gateway) {
  std::string text;
  if (!ReadFile(path, &text)) return -1;
  return ParseDefaultGateway(text, gateway);
}

int ReadDefaultGateway6(const char* path, uint8_t* gateway) {
  std::string text;
  if (!ReadFile(path, &text)) return -1;
  return ParseDefaultGateway6(text, gateway);
}

}  // namespace zvmorvik::probe

// On 0 the word is in network order and can go straight into s_addr without htonl.
extern "C" int zv_getdefaultgateway(uint32_t* gateway) {
  return zvmorvik::probe::ReadDefaultGateway("/proc/net/route", gateway);
}

extern "C" int zv_getdefaultgateway6(uint8_t* gateway) {
  return zvmorvik::probe::ReadDefaultGateway6("/proc/net/ipv6_route", gateway);
}
