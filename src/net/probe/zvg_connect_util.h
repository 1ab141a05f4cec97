// Plain-linkage network helpers used before a socket is opened: URL host
// lookup, the default IPv4/IPv6 gateways and a UDP bandwidth probe against an
// echo server. They keep no state, may be called from any thread and block
// the caller while they work.
#ifndef KIVO_NET_PROBE_ZVG_CONNECT_UTIL_H_
#define KIVO_NET_PROBE_ZVG_CONNECT_UTIL_H_

#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

// Resolves the host of `url` (the text after "://", up to a ':' that comes
// before the first '/', else up to the first '/' or the end) for the "http"
// service. On entry *count is the capacity of addrs/lens; on success it is
// the number of entries walked. 0; -1 null count (or url, addrs, lens) or no
// "://"; -2 nothing after "://"; -3 the lookup failed.
int zvf_nslookup(const char* url, struct sockaddr_storage* addrs, socklen_t* lens, int* count);

// The IPv4 default gateway in network byte order; 0, or -1 (output
// untouched) when there is none or the routing table cannot be read.
int zv_getdefaultgateway(uint32_t* gateway);
// The 16 bytes of the IPv6 default gateway; 0, or -1 (output untouched).
int zv_getdefaultgateway6(uint8_t* gateway);

// Sends kbits / 8 packets of 1,000 bytes from local UDP port 9000 to
// ip:port (ip in network byte order), spread over about a second, and
// measures the echoes. 0; -1 kbits above 100,000; -2 socket; -3 non-blocking
// mode; -4 bind; -5 send; -6 receive; -7 nothing came back; -8 the last
// packet did not come back in time. Outputs are written only on success:
// bandwidth in kbit/s, loss in per mille, average round trip in µs.
int zvf_test_band_width(uint32_t ip, int port, uint32_t kbits, uint32_t* bandwidth,
                        uint32_t* lossPermille, uint32_t* avgRttUs);

#ifdef __cplusplus
}  // extern "C"

#include <string>

namespace zvmorvik::probe {

// The routing-table readers behind the gateway functions, split out so that
// tests can feed a table of their own. `route_text` is the content of
// /proc/net/route (IPv4) or /proc/net/ipv6_route (IPv6).
int ParseDefaultGateway(const std::string& route_text, uint32_t* gateway);
int ParseDefaultGateway6(const std::string& route_text, uint8_t* gateway);
// Reads the table from `path` and parses it; -1 when it cannot be read.
int ReadDefaultGateway(const char* path, uint32_t* gateway);
int ReadDefaultGateway6(const char* path, uint8_t* gateway);

inline constexpr uint32_t kBandWidthMaxKbits = 100000;
inline constexpr int kBandWidthPacketSize = 1000;
inline constexpr uint16_t kBandWidthLocalPort = 9000;

// The probe with its local binding chosen by the caller (zvf_test_band_width
// binds every local address, port 9000). `local_ip` is in network byte order.
int TestBandWidth(uint32_t ip, int port, uint32_t kbits, uint32_t local_ip, uint16_t local_port,
                  uint32_t* bandwidth, uint32_t* loss_permille, uint32_t* avg_rtt_us);

}  // namespace zvmorvik::probe
#endif  // __cplusplus

#endif  // KIVO_NET_PROBE_ZVG_CONNECT_UTIL_H_
