// URL lookup, gateway table parsing and the bandwidth probe, on loopback only.
#include "net/probe/zvg_connect_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

using zvmorvik::probe::TestBandWidth;

// ---------------------------------------------------------------- lookup

struct LookupCase {
  const char* url;
  // Zero means more than a return code here: it also switches on the checks of the address entry
  // below.
  int expected;
};

TEST(NsLookup, ResultCodes) {
  const LookupCase cases[] = {
      {"127.0.0.1", -1},              // no "://"
      {"http://", -2},                // nothing after "://"
      {"http://:80/x", -3},           // empty host
      {"http://127.0.0.1", 0},
      {"http://127.0.0.1:80/p", 0},   // ':' before '/' ends the host
      {"http://127.0.0.1/a:b", 0},    // ':' after '/' does not
      {"https://127.0.0.1:443", 0},
  };
  for (const LookupCase& c : cases) {
    sockaddr_storage addrs[4];
    socklen_t lens[4];
    // The count is passed in as the capacity of both arrays and comes back as the number of
    // entries filled, so it is set again for each URL.
    int count = 4;
    EXPECT_EQ(zvf_nslookup(c.url, addrs, lens, &count), c.expected) << c.url;
    if (c.expected == 0) {
      // A literal IPv4 host must give exactly one entry. These are ASSERTs because the checks
      // after them read addrs[0] as a sockaddr_in.
      ASSERT_EQ(count, 1) << c.url;
      ASSERT_EQ(addrs[0].ss_family, AF_INET);
      ASSERT_EQ(lens[0], sizeof(sockaddr_in));
      const auto* in = reinterpret_cast<const sockaddr_in*>(&addrs[0]);
      EXPECT_EQ(in->sin_addr.s_addr, htonl(INADDR_LOOPBACK)) << c.url;
      EXPECT_EQ(ntohs(in->sin_port), 80) << "the http service gives port 80: " << c.url;
    }
  }
}

TEST(NsLookup, NullCountAndOverlongHost) {
  sockaddr_storage addr;
  socklen_t len;
  // A null count shares the code -1 with a URL that lacks "://", so callers cannot tell the two
  // apart by the result alone.
  EXPECT_EQ(zvf_nslookup("http://127.0.0.1", &addr, &len, nullptr), -1);
  int count = 1;
  // A host of 256 characters gets the same -3 as an empty host.
  const std::string long_host = "http://" + std::string(256, 'a') + "/x";
  EXPECT_EQ(zvf_nslookup(long_host.c_str(), &addr, &len, &count), -3);
}

TEST(NsLookup, CountCapsTheEntriesWritten) {
  // This first lookup has room for 16 entries and serves as the reference: the capped lookup below
  // must return its first entry. That relies on the resolver giving the same order both times.
  sockaddr_storage all[16];
  socklen_t all_lens[16];
  int total = 16;
  ASSERT_EQ(zvf_nslookup("http://localhost:8080/x", all, all_lens, &total), 0);
  ASSERT_GE(total, 1);

  sockaddr_storage one[2];
  socklen_t one_lens[2];
  // The 0xAB fill makes a stray write visible. The array has two slots while count admits one, so
  // an overrun lands in memory the test owns and can inspect.
  memset(one, 0xAB, sizeof(one));
  int count = 1;
  ASSERT_EQ(zvf_nslookup("http://localhost:8080/x", one, one_lens, &count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(one_lens[0], all_lens[0]);
  // Only the reported address length is compared, because the rest of a sockaddr_storage is not
  // part of the address and the two buffers started with different contents.
  EXPECT_EQ(memcmp(&one[0], &all[0], all_lens[0]), 0);
  // The second slot is never touched.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&one[1]);
  for (size_t i = 0; i < sizeof(one[1]); ++i) ASSERT_EQ(bytes[i], 0xAB);
}

// ---------------------------------------------------------------- gateways

constexpr char kRouteHeader[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(DefaultGateway, ReadsTheGatewayOfTheDefaultRouteInNetworkOrder) {
  const std::string table = std::string(kRouteHeader) +
                            "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                            "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  uint32_t gateway = 0;
  ASSERT_EQ(zvmorvik::probe::ParseDefaultGateway(table, &gateway), 0);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &gateway, text, sizeof(text));
  EXPECT_STREQ(text, "192.168.1.1");
}

TEST(DefaultGateway, NoDefaultRouteLeavesTheOutputUnchanged) {
  const std::string cases[] = {
      std::string(kRouteHeader) + "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
      // A default route without the gateway flag (point-to-point link).
      std::string(kRouteHeader) + "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n",
      std::string(kRouteHeader),
      std::string(""),
      std::string(kRouteHeader) + "eth0\tzzzzzzzz\t0101A8C0\t0003\n",
  };
  for (const std::string& table : cases) {
    // The marker value is set afresh for each table, so that a parser that writes before it has
    // found a valid route is caught.
    uint32_t gateway = 0x12345678;
    EXPECT_EQ(zvmorvik::probe::ParseDefaultGateway(table, &gateway), -1) << table;
    EXPECT_EQ(gateway, 0x12345678u);
  }
  uint32_t gateway = 7;
  // A path that cannot be opened is reported like a table without a default route: -1, with the
  // output left alone.
  EXPECT_EQ(zvmorvik::probe::ReadDefaultGateway("/nonexistent/net/route", &gateway), -1);
  EXPECT_EQ(gateway, 7u);
}

TEST(DefaultGateway, ReadsTheIpv6GatewayBytes) {
  // Unlike the IPv4 table, addresses here are written in plain byte order, so the gateway digits
  // convert pairwise without swapping. Only the third row has an all-zero destination with prefix
  // length 00 and the gateway bit in its flags (00000003).
  const std::string table =
      "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n"
      // The kernel's unreachable default on lo: no gateway flag.
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n"
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "fe80000000000000021122fffe334455 00000400 00000001 00000000 00000003     eth0\n";
  uint8_t gateway[16] = {};
  ASSERT_EQ(zvmorvik::probe::ParseDefaultGateway6(table, gateway), 0);
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, gateway, text, sizeof(text));
  EXPECT_STREQ(text, "fe80::211:22ff:fe33:4455");

  uint8_t untouched[16];
  memset(untouched, 0x5A, sizeof(untouched));
  // Each row is 150 characters long with its newline, so the search from offset 200 finds the end
  // of the second row and the cut keeps the first two. Changing the row text can shift this cut.
  EXPECT_EQ(zvmorvik::probe::ParseDefaultGateway6(table.substr(0, table.find("\n", 200) + 1),
                                                  untouched),
            -1);
  for (uint8_t b : untouched) EXPECT_EQ(b, 0x5A);
}

TEST(DefaultGateway, LiveTablesAnswerWithoutCrashing) {
  // Only reads this machine's tables; sends nothing.
  uint32_t gateway = 0;
  // Whether the machine has a default route is unknown, so both outcomes pass and the address
  // itself is not checked.
  const int r = zv_getdefaultgateway(&gateway);
  EXPECT_TRUE(r == 0 || r == -1);
  uint8_t gateway6[16];
  const int r6 = zv_getdefaultgateway6(gateway6);
  EXPECT_TRUE(r6 == 0 || r6 == -1);
}

// ---------------------------------------------------------------- bandwidth

uint32_t Be32(const uint8_t* p) {
  // The high bytes are widened to uint32_t before the shift, since a shift of a promoted int by 24
  // could reach the sign bit. Bytes 00 00 03 E8 give 1000.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A UDP server on 127.0.0.1 (port chosen by the OS) that records every
// datagram and answers according to its mode.
class EchoServer {
 public:
  // kDropLast withholds the reply to the one sequence number given as drop_seq, whichever that is;
  // it is the last packet only if the test passes the last number.
  enum class Mode { kEcho, kSilent, kEchoTwice, kDropLast, kFromOtherPort, kShortReply };

  explicit EchoServer(Mode mode, uint32_t drop_seq = 0) : mode_(mode), drop_seq_(drop_seq) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    other_fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still zero, so each of the two binds gets a free port of its own;
    // getsockname then tells which one the main socket received.
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(bind(other_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, once both sockets are bound, because Run uses them at once.
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoServer() {
    // The order matters: the flag ends the loop, join waits for it, and only then are the
    // descriptors closed, so Run cannot poll or send on a closed one.
    stop_ = true;
    thread_.join();
    close(fd_);
    close(other_fd_);
  }

  int port() const { return port_; }
  struct Arrival {
    std::chrono::steady_clock::time_point at;
    std::vector<uint8_t> bytes;
    sockaddr_in from;
  };
  // Returns a copy made under the lock, because the server thread may still be appending.
  std::vector<Arrival> arrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }

 private:
  void Run() {
    std::vector<uint8_t> buf(2048);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout bounds how long the destructor waits, as stop_ is looked at only between
      // polls.
      if (poll(&p, 1, 20) <= 0) continue;
      if (mode_ == Mode::kSilent) {
        // Reads so that the queue never fills, answers nothing.
      }
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      {
        // The datagram is recorded before any reply goes out, so a client that has its echo can
        // rely on the arrival being in the list. The lock is released before sending.
        std::lock_guard<std::mutex> lock(mutex_);
        arrivals_.push_back({std::chrono::steady_clock::now(), {buf.begin(), buf.begin() + n}, from});
      }
      const auto* to = reinterpret_cast<sockaddr*>(&from);
      switch (mode_) {
        case Mode::kSilent:
          break;
        case Mode::kEcho:
          sendto(fd_, buf.data(), n, 0, to, len);
          break;
        case Mode::kEchoTwice:
          sendto(fd_, buf.data(), n, 0, to, len);
          sendto(fd_, buf.data(), n, 0, to, len);
          break;
        case Mode::kDropLast:
          // The sequence number occupies bytes 4 to 7, so the length is checked first; a shorter
          // datagram gets no answer.
          if (n >= 8 && Be32(&buf[4]) != drop_seq_) sendto(fd_, buf.data(), n, 0, to, len);
          break;
        case Mode::kFromOtherPort:
          // Same address and same payload, but a different source port, so only a check of the
          // sender can tell this reply from a real echo.
          sendto(other_fd_, buf.data(), n, 0, to, len);
          break;
        case Mode::kShortReply:
          // Fifteen bytes is one below the 16 that a reply needs to count.
          sendto(fd_, buf.data(), 15, 0, to, len);
          break;
      }
    }
  }

  Mode mode_;
  uint32_t drop_seq_;
  int fd_ = -1;
  int other_fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it from the test's thread while Run reads it in its own.
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Arrival> arrivals_;
  std::thread thread_;
};

class BandWidthTest : public ::testing::Test {
 protected:
  // The probe binds this process's own loopback address at port 9000, so
  // runs in parallel never share the fixed port.
  uint32_t LocalIp() const {
    in_addr a{};
    inet_pton(AF_INET, kivo::test::ExclusiveLoopbackAddress().c_str(), &a);
    return a.s_addr;
  }
  // Blocks until the probe ends. The address is passed in network order but the port in host
  // order, as port() has already converted it.
  int Run(const EchoServer& server, uint32_t kbits) {
    return TestBandWidth(htonl(INADDR_LOOPBACK), server.port(), kbits, LocalIp(),
                         zvmorvik::probe::kBandWidthLocalPort, &bandwidth_, &loss_, &rtt_);
  }
  // A marker that lets tests tell an untouched output from a written one, including a written
  // zero.
  uint32_t bandwidth_ = 0xDEAD, loss_ = 0xDEAD, rtt_ = 0xDEAD;
};

TEST_F(BandWidthTest, TooManyKbitsIsRefusedBeforeAnySocket) {
  // Port 9000 of this address is held, so reaching bind would give -4.
  int blocker = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(9000);
  addr.sin_addr.s_addr = LocalIp();
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  uint32_t b = 1, l = 2, r = 3;
  EXPECT_EQ(zvf_test_band_width(htonl(INADDR_LOOPBACK), 9, 100001, &b, &l, &r), -1);
  EXPECT_EQ(TestBandWidth(htonl(INADDR_LOOPBACK), 9, 100001, LocalIp(), 9000, &b, &l, &r), -1);
  // This is the control for the two calls above: 8 kbit is within the limit, so the probe gets as
  // far as bind and fails with -4 on the held port. It shows that the blocker works and that -1
  // was decided earlier.
  EXPECT_EQ(TestBandWidth(htonl(INADDR_LOOPBACK), 9, 8, LocalIp(), 9000, &b, &l, &r), -4);
  EXPECT_EQ(b, 1u);
  EXPECT_EQ(l, 2u);
  EXPECT_EQ(r, 3u);
  close(blocker);
}

TEST_F(BandWidthTest, EightHundredKbitSendsOneHundredPacketsTenMsApart) {
  EchoServer server(EchoServer::Mode::kEcho);
  const auto before_run = std::chrono::steady_clock::now();
  ASSERT_EQ(Run(server, 800), 0);
  const auto arrivals = server.arrivals();
  // 800 kbit is 800,000 bits, and a packet of 1000 bytes carries 8000, hence 100 packets. By the
  // same sum the 80 kbit runs below send 10.
  ASSERT_EQ(arrivals.size(), 100u);
  for (size_t i = 0; i < arrivals.size(); ++i) {
    const auto& a = arrivals[i];
    ASSERT_EQ(a.bytes.size(), 1000u);
    // The packet starts with two big-endian words: its own size, then a sequence number that
    // counts from 1.
    EXPECT_EQ(Be32(&a.bytes[0]), 1000u);
    EXPECT_EQ(Be32(&a.bytes[4]), i + 1);
    EXPECT_EQ(a.bytes[999], 4);
    EXPECT_EQ(ntohs(a.from.sin_port), 9000);
  }
  // The sends follow a 10 ms grid from the probe's start: packet k cannot
  // leave, so cannot arrive, before (k - 1) x 10 ms. The grid is counted from
  // before the call, not from the first arrival: a probe whose first send
  // runs late (a loaded machine) catches up with the grid, so the gap from
  // the first arrival to the last may be shorter than 990 ms.
  for (size_t i = 0; i < arrivals.size(); ++i) {
    const auto since_start =
        std::chrono::duration_cast<std::chrono::microseconds>(arrivals[i].at - before_run);
    EXPECT_GE(since_start.count(), static_cast<int64_t>(i) * 10000) << "packet " << i + 1;
  }
  EXPECT_EQ(loss_, 0u);
  EXPECT_NE(bandwidth_, 0xDEADu);
  EXPECT_GT(bandwidth_, 0u);
  EXPECT_LT(rtt_, 1000000u);
}

TEST_F(BandWidthTest, DuplicatedEchoesAreCountedOnce) {
  EchoServer server(EchoServer::Mode::kEchoTwice);
  // Ten packets bring back twenty replies, and the loss must still come out as 0.
  ASSERT_EQ(Run(server, 80), 0);
  EXPECT_EQ(loss_, 0u);
}

TEST_F(BandWidthTest, MissingLastEchoGivesMinusEight) {
  // With 80 kbit the sequence runs from 1 to 10, so dropping 10 loses the final echo while the
  // other nine return. That gives -8, distinct from the -7 for no counted echo at all.
  EchoServer server(EchoServer::Mode::kDropLast, 10);
  EXPECT_EQ(Run(server, 80), -8);
  EXPECT_EQ(loss_, 0xDEADu) << "outputs are written only on success";
}

struct SilentCase {
  EchoServer::Mode mode;
  const char* what;
};

// Joins the fixture with the parameter interface, so the TEST_P body has Run and the marked
// outputs as well as GetParam.
class BandWidthSilentTest : public BandWidthTest,
                            public ::testing::WithParamInterface<SilentCase> {};

TEST_P(BandWidthSilentTest, NothingCountedGivesMinusSevenAfterTheFinalWait) {
  EchoServer server(GetParam().mode);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(server, 80), -7) << GetParam().what;
  const auto end = std::chrono::steady_clock::now();
  const auto arrivals = server.arrivals();
  // All ten packets must have gone out although no reply counted. The check also guards the call
  // to back() below.
  ASSERT_EQ(arrivals.size(), 10u);
  // Measured from the server's receipt of the last packet to the return of the probe. Both times
  // come from steady_clock, so they can be subtracted.
  const auto after_last = std::chrono::duration_cast<std::chrono::milliseconds>(end - arrivals.back().at);
  EXPECT_GE(after_last.count(), 1000) << GetParam().what;
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(end - begin).count(), 30);
  EXPECT_EQ(bandwidth_, 0xDEADu);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, BandWidthSilentTest,
    ::testing::Values(SilentCase{EchoServer::Mode::kSilent, "silent server"},
                      SilentCase{EchoServer::Mode::kFromOtherPort, "echo from another sender"},
                      SilentCase{EchoServer::Mode::kShortReply, "reply under 16 bytes"}),
    [](const ::testing::TestParamInfo<SilentCase>& info) {
      // Test names may hold only letters, digits and underscores and must be unique, so the text
      // in "what" cannot serve. A further mode needs its own case here, or it would share the
      // default name.
      switch (info.param.mode) {
        case EchoServer::Mode::kSilent: return std::string("Silent");
        case EchoServer::Mode::kFromOtherPort: return std::string("OtherSender");
        default: return std::string("ShortReply");
      }
    });

}  // namespace

namespace {

// A minimal root has no services database: the lookup must not need one.
// The child hides /etc/services in a mount namespace of its own (needs the
// right to make one; skipped otherwise).
TEST(NsLookupWithoutServicesDatabase, ResolvesAndGivesPort80) {
  // The pipe carries one result byte from the child, since gtest failures recorded in a forked
  // process would not reach the parent.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    int result = 100;  // could not hide the file
    // The tree is made private before the bind mount so that the mount does not propagate back to
    // the parent's namespace. Bound to /dev/null, the services file reads as empty. If a step
    // fails, the result stays 100.
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("/dev/null", "/etc/services", nullptr, MS_BIND, nullptr) == 0) {
      sockaddr_storage addr{};
      socklen_t len = 0;
      int count = 1;
      result = zvf_nslookup("http://127.0.0.1/x", &addr, &len, &count);
      if (result == 0) {
        // 101 marks a lookup that succeeded but gave the wrong count or port, which keeps it apart
        // from the lookup's own negative codes.
        result = (count == 1 && ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port) == 80) ? 0 : 101;
      }
    }
    const char byte = static_cast<char>(result);
    (void)!::write(pipe_fds[1], &byte, 1);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char byte = 0;
  // The parent has closed its write end, so if the child dies without writing, this read returns 0
  // instead of blocking.
  const ssize_t n = ::read(pipe_fds[0], &byte, 1);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Checked only after the pipe is closed and the child reaped, so a failure here leaves neither
  // behind.
  ASSERT_EQ(n, 1);
  if (byte == 100) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(static_cast<int>(byte), 0);
}

}  // namespace
