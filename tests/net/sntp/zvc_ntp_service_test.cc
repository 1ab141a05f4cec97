#include "net/sntp/zvc_ntp_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "net/socks5/scripted_proxy.h"
#include "net/sntp/ntp_packet.h"
#include "support/test_support.h"

namespace zvmorvik {
namespace {

int64_t WallMs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

ntp_timestamp_t WallStamp(int64_t offset_ms) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  int64_t us = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec + offset_ms * 1000;
  return NtpTimeval2Timestamp({us / 1000000, us % 1000000});
}

// An SNTP server on this process's own loopback address, port 123. For
// each request the handler gives the datagrams to send back (and whether
// each goes out from another port than 123).
class NtpResponder {
 public:
  struct Reply {
    std::string bytes;
    bool from_other_port = false;
  };
  using Handler = std::function<std::vector<Reply>(const ntp_packet_t& request)>;

  explicit NtpResponder(Handler handler) : handler_(std::move(handler)) {
    fd_ = Bound(123);
    other_fd_ = Bound(0);
    thread_ = std::thread([this] { Run(); });
  }
  ~NtpResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(other_fd_);
  }
  int requests() const { return requests_; }
  bool requests_well_formed() const { return well_formed_; }

  // An answer to `request`: server mode, the request's transmit stamp as
  // originate, receive and transmit at local time + offset.
  static ntp_packet_t Answer(const ntp_packet_t& request, int64_t offset_ms, uint32_t dispersion) {
    ntp_packet_t a{};
    a.li_vn_mode = 0x24;
    a.stratum = 1;
    a.root_dispersion = dispersion;
    a.originate = request.transmit;
    a.receive = WallStamp(offset_ms);
    a.transmit = WallStamp(offset_ms);
    return a;
  }
  static std::string Bytes(const ntp_packet_t& p) {
    uint8_t b[kNtpPacketSize];
    NtpPacketToBytes(p, b);
    return std::string(reinterpret_cast<char*>(b), sizeof(b));
  }

 private:
  static int Bound(int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, kivo::test::ExclusiveLoopbackAddress().c_str(), &a.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    return fd;
  }
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n != static_cast<ssize_t>(kNtpPacketSize)) {
        well_formed_ = false;
        continue;
      }
      ++requests_;
      ntp_packet_t request;
      NtpPacketFromBytes(buf, &request);
      if (request.li_vn_mode != 0x23 || request.poll != 4 || request.precision != 0xFA ||
          request.root_delay != 0x10000 || request.root_dispersion != 0x10000) {
        well_formed_ = false;
      }
      for (const Reply& r : handler_(request)) {
        ::sendto(r.from_other_port ? other_fd_ : fd_, r.bytes.data(), r.bytes.size(), 0,
                 reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  Handler handler_;
  int fd_ = -1;
  int other_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<bool> well_formed_{true};
  std::thread thread_;
};

class FinishRecorder : public ZVCNtpService::NtpCallback {
 public:
  void OnFinish(ZVCNtpService::NTPResult result, const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.emplace_back(result, message);
  }
  std::vector<std::pair<int, std::string>> results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return kivo::test::WaitUntil([&] { return results().size() >= n; }, timeout);
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> results_;
};

TEST(NtpPacketTest, RequestBytesAndStampConversions) {
  ntp_packet_t p;
  InitNtpPacket(&p);
  p.transmit = {0x12345678u, 0x9abcdef0u};
  uint8_t bytes[kNtpPacketSize];
  NtpPacketToBytes(p, bytes);
  const uint8_t expected[kNtpPacketSize] = {
      0x23, 0x00, 0x04, 0xFA, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0,
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0,
      0,    0,    0,    0,    0,    0,    0,    0,    0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
  EXPECT_EQ(std::memcmp(bytes, expected, sizeof(bytes)), 0);
  ntp_packet_t back;
  NtpPacketFromBytes(bytes, &back);
  EXPECT_EQ(back.transmit.seconds, 0x12345678u);
  EXPECT_EQ(back.root_dispersion, 0x10000u);

  ntp_timestamp_t ts = NtpTimeval2Timestamp({1, 500000});
  EXPECT_EQ(ts.seconds, 0x83AA7E81u);
  EXPECT_EQ(ts.fraction, 0x80000000u);
  EXPECT_EQ(NtpTimestamp2Ms({0x83AA7E81u, 0x80000000u}), 1500);
  EXPECT_EQ(NtpTimestamp2Ms({0x83AA7E80u + 1700000000u, 0x40000000u}), 1700000000250);
  EXPECT_EQ(NtpTimestamp2Ms({5, 0x80000000u}), 500);  // before 1970: seconds count as 0
}

TEST(NtpResultTest, TrimmedMeanWithinThirtyMilliseconds) {
  struct Case {
    std::list<int64_t> samples;
    std::optional<int64_t> result;
  };
  const Case cases[] = {
      {{10, 20, 100}, 20},
      {{0, 0, 50, 50}, 25},
      {{0, 40, 100, 0}, 20},
      {{0, 10, 70, 100}, std::nullopt},  // deviation 30 is too much
      {{-5, -7, -6, -100, 200}, -6},
      {{1, 2}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ZVCNtpService::GetNtpResultOf(c.samples), c.result);
}

TEST(NtpHostTest, DottedAddressesNeedNoResolution) {
  const std::pair<const char*, bool> texts[] = {
      {"127.0.0.1", true}, {"255.255.255.255", true}, {"0.0.0.0", true}, {"256.1.1.1", false},
      {"1.2.3", false},    {"1.2.3.4.5", false},      {"a.b.c.d", false}, {" 1.2.3.4", false},
  };
  for (const auto& [text, ok] : texts) EXPECT_EQ(ZVCNtpService::IsIpv4Address(text), ok) << text;
  std::vector<ntp_server_t> list;
  EXPECT_EQ(ZVCNtpService::GetHostList("127.0.0.77", list), 0);
  EXPECT_EQ(ZVCNtpService::GetHostList("127.0.0.77", list), 0);
  ASSERT_EQ(list.size(), 2u);  // appended, not replaced
  EXPECT_EQ(list[0].addr, "127.0.0.77");
  EXPECT_EQ(list[0].family, AF_INET);
  EXPECT_EQ(ZVCNtpService::GetHostList(nullptr, list), -1);
  EXPECT_EQ(ZVCNtpService::GetHostList("localhost", list), 0);
  ASSERT_GE(list.size(), 3u);
  EXPECT_EQ(list[2].addr, "127.0.0.1");
}

TEST(NtpServiceTest, SynchronisesWithTheServerOffset) {
  NtpResponder responder([](const ntp_packet_t& request) {
    // 6554/65536 s is just over 100 ms of dispersion and is still taken.
    return std::vector<NtpResponder::Reply>{
        {NtpResponder::Bytes(NtpResponder::Answer(request, 1500, 6554)), false}};
  });
  auto service = std::make_shared<ZVCNtpService>(kivo::test::ExclusiveLoopbackAddress());
  auto finish = std::make_shared<FinishRecorder>();
  service->SetNtpCallback(finish);
  EXPECT_EQ(service->GetNtpTimestamp(), 0);
  EXPECT_EQ(service->UpdateNetworkTime(), 0);
  EXPECT_EQ(service->UpdateNetworkTime(), -1);
  ASSERT_TRUE(finish->WaitFor(1));
  // A pass whose samples disagree by 30 ms is retried, and after the last
  // pass the synchronisation ends "maybe inaccurate". Uneven delays of the
  // two legs on a loaded machine can do that; a finished synchronisation may
  // be started again, so a few are allowed for one that succeeds.
  constexpr size_t kMaxSyncs = 5;
  while (finish->results().back().first == 1 && finish->results().size() < kMaxSyncs) {
    ASSERT_EQ(service->UpdateNetworkTime(), 0);
    ASSERT_TRUE(finish->WaitFor(finish->results().size() + 1));
  }
  EXPECT_EQ(finish->results().back(), std::make_pair(0, std::string("NTP sync success")));
  // A measured offset is off by half the difference of the two legs' delays,
  // which a loaded machine does not bound; the margin tells the server's
  // offset from none at all.
  EXPECT_NEAR(static_cast<double>(service->GetNtpTimestamp() - WallMs()), 1500.0, 500.0);
  // One burst of requests per pass. A loaded machine can delay one leg of a
  // few round trips enough that the samples disagree by 30 ms and the pass
  // is retried, which is the service's answer to a jittery path.
  // The responder thread may not have read the last request yet.
  EXPECT_TRUE(kivo::test::WaitUntil([&] {
    return responder.requests() >= ZVCNtpService::kRequestsPerServer &&
           responder.requests() % ZVCNtpService::kRequestsPerServer == 0;
  })) << responder.requests();
  EXPECT_TRUE(responder.requests_well_formed());

  // Once finished, a new synchronisation may start; it measures the server
  // again (success, or "maybe inaccurate" when the path was uneven).
  const size_t done = finish->results().size();
  EXPECT_EQ(service->UpdateNetworkTime(), 0);
  ASSERT_TRUE(finish->WaitFor(done + 1));
  EXPECT_GE(finish->results()[done].first, 0);
}

// Through a SOCKS5 proxy the burst waits for the proxy's answer: one proxy
// session carries the requests (the scripted proxy takes one connection
// only, and answers the association after a while).
TEST(NtpServiceTest, ThroughAProxyTheBurstWaitsForTheAssociation) {
  kivo::test::ScriptedProxy proxy([](uint16_t relay) {
    uint16_t port = htons(relay);
    std::string answer("\x05\x00\x00\x01\x7f\x00\x00\x01", 8);
    answer.append(reinterpret_cast<const char*>(&port), 2);
    return std::vector<kivo::test::ScriptedProxy::Step>{{5, std::string("\x05\x00", 2)}, {10, answer, 300}};
  });
  network::AsynSocketInterface::SetSocks5Proxy("127.0.0.1", proxy.port(), "", "");
  auto service = std::make_shared<ZVCNtpService>("127.0.0.5");
  ASSERT_EQ(service->UpdateNetworkTime(), 0);
  sockaddr_in from{};
  const std::string first = proxy.RelayReceive(&from);
  network::AsynSocketInterface::SetSocks5Proxy("", 0, "", "");
  ASSERT_EQ(first.size(), 10u + kNtpPacketSize);
  EXPECT_EQ(first.substr(0, 10), kivo::test::Socks5UdpHeader("127.0.0.5", 123));
}

TEST(NtpServiceTest, UntrustedAnswersAreNotMeasured) {
  NtpResponder responder([](const ntp_packet_t& request) {
    std::vector<NtpResponder::Reply> replies;
    std::string good = NtpResponder::Bytes(NtpResponder::Answer(request, 9000, 0));
    replies.push_back({good.substr(0, 47), false});          // short
    replies.push_back({good, true});                         // not from port 123
    ntp_packet_t forged = NtpResponder::Answer(request, 5000, 0);
    forged.originate.fraction ^= 0x1000;                     // answers no request of ours
    replies.push_back({NtpResponder::Bytes(forged), false});
    // Counts only as the first offset: its dispersion of 6.5 s is too wide.
    replies.push_back({NtpResponder::Bytes(NtpResponder::Answer(request, 7000, 6 * 65536 + 32768)), false});
    ntp_packet_t reversed = NtpResponder::Answer(request, 8000, 0);
    reversed.receive.seconds += 10;                          // received after it was sent
    replies.push_back({NtpResponder::Bytes(reversed), false});
    return replies;
  });
  auto service = std::make_shared<ZVCNtpService>(kivo::test::ExclusiveLoopbackAddress());
  auto finish = std::make_shared<FinishRecorder>();
  service->SetNtpCallback(finish);
  EXPECT_EQ(service->UpdateNetworkTime(), 0);
  ASSERT_TRUE(finish->WaitFor(1));
  EXPECT_EQ(finish->results()[0], std::make_pair(1, std::string("NTP sync finished but maybe inaccurate")));
  // The other answers stand 1000 ms and more away; the margin leaves room
  // for the legs' delays on a loaded machine.
  EXPECT_NEAR(static_cast<double>(service->GetNtpTimestamp() - WallMs()), 7000.0, 500.0);
  // Each pass appends the server's address once more: 1 + 2 + 3 bursts.
  constexpr int kExpected =
      ZVCNtpService::NTP_MAX_RETRY * (ZVCNtpService::NTP_MAX_RETRY + 1) / 2 * ZVCNtpService::kRequestsPerServer;
  EXPECT_TRUE(kivo::test::WaitUntil([&] { return responder.requests() >= kExpected; }));
  EXPECT_EQ(responder.requests(), kExpected);
}

TEST(NtpServiceTest, NoAnswerFails) {
  auto service = std::make_shared<ZVCNtpService>(kivo::test::ExclusiveLoopbackAddress());
  auto finish = std::make_shared<FinishRecorder>();
  service->SetNtpCallback(finish);
  EXPECT_EQ(service->UpdateNetworkTime(), 0);
  ASSERT_TRUE(finish->WaitFor(1));
  EXPECT_EQ(finish->results()[0], std::make_pair(-1, std::string("NTP sync failed")));
  EXPECT_EQ(service->GetNtpTimestamp(), 0);
}

}  // namespace
}  // namespace zvmorvik
