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
#include "support/ntp_responder.h"
#include "support/test_support.h"

namespace zvmorvik {
namespace {

using kivo::test::NtpResponder;
using kivo::test::WallMs;
using kivo::test::WallStamp;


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
