// URL host lookup and the UDP bandwidth probe.
#include "net/probe/zvg_connect_util.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/log/zvc_log.h"

// A macro, so that the file, line and function logged are those of the call and not of a helper.
#define PROBE_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace {

constexpr size_t kMaxHostLength = 256;
// The 1.2 seconds for which echoes are still awaited after the last packet has gone out.
constexpr int64_t kFinalWaitUs = 1200000;

// Paces the sends and times the run; setting the system clock does not move it.
int64_t SteadyUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Used only for the time stamp that travels inside each packet and comes back in its echo.
int64_t WallUs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Writes the most significant byte first whatever the host's byte order, and needs no alignment:
// 0x01020304 becomes 01 02 03 04.
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t GetBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Closes the probe's socket on every way out.
class FdCloser {
 public:
  // Takes over a descriptor that is already open. Copying is disabled because two owners would
  // close the same number twice.
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

// On entry *count is the capacity of both arrays, on success the number of entries walked. Returns
// -1 for bad arguments or a missing "://", -2 when nothing follows it, and -3 when the host is
// empty, too long or does not resolve. On failure *count keeps its old value.
extern "C" int zvf_nslookup(const char* url, struct sockaddr_storage* addrs, socklen_t* lens,
                            int* count) {
  if (count == nullptr || url == nullptr) return -1;
  const char* scheme_end = strstr(url, "://");
  if (scheme_end == nullptr) return -1;
  const char* host_begin = scheme_end + 3;
  if (*host_begin == '\0') return -2;
  // With a capacity of 0 the arrays may be null; the call then only tells whether the host
  // resolves.
  if (*count > 0 && (addrs == nullptr || lens == nullptr)) return -1;

  const char* slash = strchr(host_begin, '/');
  const char* colon = strchr(host_begin, ':');
  const char* host_end = host_begin + strlen(host_begin);
  if (colon != nullptr && (slash == nullptr || colon < slash)) {
    host_end = colon;
  } else if (slash != nullptr) {
    host_end = slash;
  }
  const size_t host_len = static_cast<size_t>(host_end - host_begin);
  // A host this long is not copied; the lookup of the empty text fails.
  if (host_len >= kMaxHostLength) return -3;
  const std::string host(host_begin, host_len);
  if (host.empty()) return -3;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The numeric port needs no services database (a minimal root has none).
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), "80", &hints, &result) != 0 || result == nullptr) return -3;

  int walked = 0;
  for (addrinfo* ai = result; ai != nullptr && walked < *count; ai = ai->ai_next, ++walked) {
    // The length check keeps the copy within one sockaddr_storage slot.
    if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) &&
        ai->ai_addrlen <= sizeof(sockaddr_storage)) {
      memcpy(&addrs[walked], ai->ai_addr, ai->ai_addrlen);
      lens[walked] = ai->ai_addrlen;
    }
  }
  *count = walked;
  freeaddrinfo(result);
  return 0;
}

namespace zvmorvik::probe {

// Sends numbered packets to a server that echoes them and derives rate, loss and round trip from
// the echoes. Addresses are in network order, ports in host order. Each output pointer may be
// null, and none is written unless the result is 0. Blocks the calling thread until the last
// packet's echo arrives, the final wait runs out or a socket call fails.
int TestBandWidth(uint32_t ip, int port, uint32_t kbits, uint32_t local_ip, uint16_t local_port,
                  uint32_t* bandwidth, uint32_t* loss_permille, uint32_t* avg_rtt_us) {
  if (kbits > kBandWidthMaxKbits) return -1;
  // Each packet stands for 8 kb and a remainder is dropped: 800 and 807 both give 100 packets.
  // Below 8 the count is 0, so nothing is sent and the probe ends with -7 after the final wait.
  const uint32_t count = kbits / 8;

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    PROBE_LOG(kLevelError, "socket create failed!\n");
    return -2;
  }
  FdCloser closer(fd);
  // select may report a socket readable when the read would still block; a blocking recvfrom would
  // then stall the sends.
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    PROBE_LOG(kLevelError, "set O_NONBLOCK failed!\n");
    return -3;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(local_port);
  local.sin_addr.s_addr = local_ip;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    PROBE_LOG(kLevelError, "bind failed!\n");
    return -4;
  }

  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = ip;

  // Spreads the packets over about one second, so 100 packets go out 10 ms apart. The division
  // drops the fraction: 300 packets get 3 ms and take about 0.9 s.
  const int interval_ms = count == 0 ? 0 : static_cast<int>(1000 / count);
  PROBE_LOG(kLevelInfo, "ip:%0x port:%d\n", ip, port);
  PROBE_LOG(kLevelInfo, "unit: %d bytes, count: %d, interval: %d ms\n", kBandWidthPacketSize,
            static_cast<int>(count), interval_ms);

  std::vector<uint8_t> packet(kBandWidthPacketSize, 0);
  std::vector<uint8_t> reply(kBandWidthPacketSize, 0);
  // Each sequence is counted once, so duplicated echoes cannot push the
  // received count past the sent one.
  std::vector<bool> seen(static_cast<size_t>(count) + 1, false);
  // Also the highest sequence sent so far, since sequences start at 1. That is why the table above
  // has count + 1 slots.
  uint32_t sent = 0;
  uint32_t received = 0;
  uint64_t rtt_sum_us = 0;
  bool done = false;

  const int64_t start_us = SteadyUs();
  const int64_t interval_us = static_cast<int64_t>(interval_ms) * 1000;
  // Sends keep to a fixed grid of one interval, so an early echo does not
  // hurry the next packet out.
  int64_t next_send_us = start_us;
  int64_t last_send_us = start_us;

  while (!done) {
    int64_t now_us = SteadyUs();
    // At most one packet goes out per pass. If a pass ran late, the next send time is already
    // past, and the following passes send without waiting until the grid is caught up.
    if (sent < count && now_us >= next_send_us) {
      const uint32_t seq = sent + 1;
      const int64_t wall = WallUs();
      // The first 16 bytes hold length, sequence, seconds and microseconds, each as a big-endian
      // word. The receiving branch below reads the same offsets, so both must change together.
      PutBe32(&packet[0], static_cast<uint32_t>(kBandWidthPacketSize));
      PutBe32(&packet[4], seq);
      PutBe32(&packet[8], static_cast<uint32_t>(wall / 1000000));
      PutBe32(&packet[12], static_cast<uint32_t>(wall % 1000000));
      packet[kBandWidthPacketSize - 1] = 4;
      const ssize_t n = sendto(fd, packet.data(), packet.size(), 0,
                               reinterpret_cast<const sockaddr*>(&server), sizeof(server));
      if (n != static_cast<ssize_t>(packet.size())) {
        PROBE_LOG(kLevelError, "send data failed! errno:%d\n", errno);
        return -5;
      }
      sent = seq;
      last_send_us = SteadyUs();
      next_send_us += interval_us;
      // Takes the time after the send, so the wait below does not include what sendto used up.
      now_us = last_send_us;
    }

    int64_t wait_us = interval_us;
    if (sent < count) {
      wait_us = next_send_us > now_us ? next_send_us - now_us : 0;
    } else {
      // After the last packet the wait is one interval or what is left of the final wait,
      // whichever is shorter.
      const int64_t left = last_send_us + kFinalWaitUs - now_us;
      if (left < wait_us) wait_us = left > 0 ? left : 0;
    }
    fd_set readable;
    // select overwrites the set, and on Linux the timeout as well, so both are rebuilt on each
    // pass.
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    timeval tv{static_cast<time_t>(wait_us / 1000000), static_cast<suseconds_t>(wait_us % 1000000)};
    const int ready = select(fd + 1, &readable, nullptr, nullptr, &tv);
    if (ready > 0 && FD_ISSET(fd, &readable)) {
      sockaddr_in from{};
      socklen_t from_len = sizeof(from);
      const ssize_t n = recvfrom(fd, reply.data(), reply.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) {
        // These errors only mean that there was nothing to read this time; the loop goes on.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          PROBE_LOG(kLevelError, " recv data failed! errno: %d\n", errno);
          return -6;
        }
      } else if (n >= 16 && from_len >= sizeof(sockaddr_in) && from.sin_family == AF_INET &&
                 from.sin_addr.s_addr == server.sin_addr.s_addr &&
                 from.sin_port == server.sin_port) {
        // Only the server's own echoes of packets this probe sent count.
        const uint32_t seq = GetBe32(&reply[4]);
        // The range check must come before the table lookup, because the sequence comes from the
        // network and is used as an index.
        if (seq >= 1 && seq <= sent && !seen[seq]) {
          seen[seq] = true;
          const int64_t sent_wall = static_cast<int64_t>(GetBe32(&reply[8])) * 1000000 +
                                    GetBe32(&reply[12]);
          const int64_t rtt = WallUs() - sent_wall;
          // If the wall clock was set back in flight, the difference can be negative. It then adds
          // nothing to the sum, though the echo still counts as received.
          if (rtt > 0) rtt_sum_us += static_cast<uint64_t>(rtt);
          ++received;
          // The echo of the last sequence ends the run even when earlier ones are missing; those
          // count as lost.
          if (seq == count) {
            PROBE_LOG(kLevelWarn, "recv done!\n");
            done = true;
          }
        }
      }
      PROBE_LOG(kLevelInfo, "timec %u\n", static_cast<uint32_t>(SteadyUs() - start_us));
    } else if (ready < 0 && errno != EINTR) {
      PROBE_LOG(kLevelError, " recv data failed! errno: %d\n", errno);
      return -6;
    } else {
      // When the wait above is 0, select returns at once; this pause keeps the loop from spinning.
      usleep(1000);
    }
    if (!done && sent == count && SteadyUs() - last_send_us >= kFinalWaitUs) break;
  }

  // Returning here on zero echoes also protects the average below from a division by zero. -8
  // means that some echoes came back, but not that of the last packet.
  if (received == 0) return -7;
  if (!done) return -8;

  const int64_t total_us = SteadyUs() - start_us;
  const uint64_t avg_rtt = rtt_sum_us / received;
  PROBE_LOG(kLevelInfo, "\nsend %d kb, recv %d kb, avgrtt %d us, use time %u us\n",
            static_cast<int>(count * 8), static_cast<int>(received * 8), static_cast<int>(avg_rtt),
            static_cast<uint32_t>(total_us));
  // The result is in kb per second: 100 echoes in 1,010,000 us give 792. The product is formed in
  // 64 bits because it would overflow 32 bits from 537 echoes on.
  if (bandwidth != nullptr) {
    *bandwidth = total_us > 0 ? static_cast<uint32_t>(static_cast<uint64_t>(received) * 8 * 1000000 /
                                                      static_cast<uint64_t>(total_us))
                              : 0;
  }
  // 97 echoes out of 100 give 30. The subtraction cannot wrap, since each sequence is counted
  // once.
  if (loss_permille != nullptr) {
    *loss_permille = count == 0 ? 0 : (count - received) * 1000 / count;
  }
  if (avg_rtt_us != nullptr) *avg_rtt_us = static_cast<uint32_t>(avg_rtt);
  return 0;
}

}  // namespace zvmorvik::probe

// Runs the probe from any local address on the fixed local port and passes its result code through
// unchanged.
extern "C" int zvf_test_band_width(uint32_t ip, int port, uint32_t kbits, uint32_t* bandwidth,
                                   uint32_t* lossPermille, uint32_t* avgRttUs) {
  return zvmorvik::probe::TestBandWidth(ip, port, kbits, htonl(INADDR_ANY),
                                        zvmorvik::probe::kBandWidthLocalPort, bandwidth,
                                        lossPermille, avgRttUs);
}
