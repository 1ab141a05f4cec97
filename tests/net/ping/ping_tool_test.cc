// The ping tool against a fake ICMP network on loopback: the tool's echo
// socket is a UDP socket and every target is a UDP responder on its own
// 127.0.0.x address that answers like a host (or misbehaves on purpose).
// The gateway lookup is replaced; nothing leaves 127.0.0.0/8.
#include "net/ping/ping_tool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/loop/io_looper.h"
#include "base/loop/location.h"
#include "base/status/zvc_status_recorder.h"
#include "base/time/zvc_clock.h"
#include "base/time/zvc_time.h"
#include "net/ping/icmp_echo.h"
#include "platform/data_root.h"
#include "support/test_support.h"
#include "telemetry/key_point_report.h"
#include "telemetry/online_log.h"
#include "telemetry/ping_report.h"

namespace {

using zvmorvik::JQ_SDKPingPolicy;
using zvmorvik::PingTool;
using zvmorvik::QualityTestResultReqBody;
using Clock = std::chrono::steady_clock;

// Tests expect exactly this value as average and maximum round trip, whatever the real delay on
// loopback was.
constexpr uint64_t kReplyRttMs = 7;  // responders echo a request time 7 ms early

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The port stays 0, so the kernel picks a free one and parallel sockets do not collide. The caller
// owns the descriptor; a failed bind closes it and yields -1.
int BoundUdp(const std::string& ip) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Needed because BoundUdp lets the kernel choose the port: asking the socket is how the tests
// learn where to send.
sockaddr_in LocalAddr(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

// The responders. Each target host name "tN" maps to a UDP socket on
// 127.0.0.(10+N); what it does with a request is its mode.
class FakeIcmpNet {
 public:
  // Each mode other than kReply departs from a correct reply in one respect, so the loss reported
  // for a target shows whether the tool noticed that one difference.
  enum class Mode { kReply, kSilent, kTwice, kHigherSeq, kOtherSource, kFutureTime, kOddOnly };

  FakeIcmpNet(bool tool_uses_datagram, size_t ip_header)
      : datagram_(tool_uses_datagram), ip_header_(ip_header) {
    // Opened before the thread starts, because Run reads this descriptor without the lock.
    other_source_fd_ = BoundUdp("127.0.0.99");
    thread_ = std::thread([this] { Run(); });
  }
  // The thread must be joined before the sockets close, or Run could poll or read a descriptor
  // that is already gone. Its 10 ms poll limit keeps the join short.
  ~FakeIcmpNet() {
    stop_ = true;
    thread_.join();
    for (auto& r : responders_) close(r.second.fd);
    close(other_source_fd_);
  }

  // Adds responder "tN" (call before the tool resolves it).
  void Add(int n, Mode mode = Mode::kReply) {
    std::lock_guard<std::mutex> lock(mutex_);
    Responder r;
    r.fd = BoundUdp("127.0.0." + std::to_string(10 + n));
    r.mode = mode;
    r.addr = LocalAddr(r.fd);
    responders_["t" + std::to_string(n)] = r;
  }
  void SetMode(int n, Mode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    responders_["t" + std::to_string(n)].mode = mode;
  }

  // The callbacks capture this object by plain pointer, so a tool built from the result has to be
  // destroyed before the network is. Tests may replace single callbacks in the returned value
  // before they build the tool.
  PingTool::Environment Environment() {
    PingTool::Environment env;
    env.open_socket = [this](bool* datagram) {
      *datagram = datagram_;
      const int fd = BoundUdp("127.0.0.1");
      // Only successful opens count, which lets a test see that the tool replaced its socket.
      opened_ += fd >= 0 ? 1 : 0;
      return fd;
    };
    env.resolve = [this](const std::string& host, sockaddr_storage* addr, socklen_t* len) {
      // This name resolves, but to an address family the IPv4 echo socket cannot reach. It
      // separates "resolved but never answered" from "did not resolve".
      if (host == "v6.test") {
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_loopback;
        memcpy(addr, &a6, sizeof(a6));
        *len = sizeof(a6);
        return true;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = responders_.find(host);
      if (it == responders_.end()) return false;
      memcpy(addr, &it->second.addr, sizeof(sockaddr_in));
      *len = sizeof(sockaddr_in);
      return true;
    };
    // By default there is no gateway and gateway pings are off, so the recorded requests and
    // results belong to the sweep's targets alone.
    env.default_gateway = [](uint32_t*) { return -1; };
    env.gateway_pings_disabled = [] { return true; };
    env.send_report = [this](QualityTestResultReqBody* body) {
      std::lock_guard<std::mutex> lock(mutex_);
      // The body is copied, so the stored report does not depend on how long the pointer stays
      // valid. The arrival time uses the steady clock, not the fake one, because tests compare it
      // with real elapsed time.
      reports_.push_back({Clock::now(), *body});
    };
    env.on_request = [this](uint16_t id, uint16_t seq) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Kept in call order; the sweep tests index this list to check which target was pinged at
      // which tick.
      requests_.push_back({Clock::now(), id, seq});
    };
    return env;
  }

  struct Request {
    Clock::time_point at;
    uint16_t id;
    uint16_t seq;
  };
  struct Report {
    Clock::time_point at;
    QualityTestResultReqBody body;
  };
  // What really arrived at a responder, as opposed to Request, which holds what the tool announced
  // through on_request.
  struct Received {
    std::string target;
    std::vector<uint8_t> bytes;
  };
  // Returns a copy made under the lock, so a test can walk it while the tool and the responder
  // thread keep adding entries.
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::vector<Report> reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  std::vector<Received> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  int opened() const { return opened_; }

 private:
  struct Responder {
    int fd = -1;
    Mode mode = Mode::kReply;
    sockaddr_in addr{};
  };

  // Starts from a copy of the request, so the payload's identifier copy and fill come back
  // untouched, then changes type, sequence, time and checksum. It touches bytes up to index 17, so
  // the request must hold at least 18; Run drops messages below kEchoMinLength first.
  std::vector<uint8_t> MakeReply(const std::vector<uint8_t>& request, uint16_t seq_delta,
                                 int64_t time_delta) {
    std::vector<uint8_t> icmp = request;
    icmp[0] = zvmorvik::icmp::kEchoReply;
    // The cast wraps at 16 bits: 65535 plus 1 becomes 0.
    const uint16_t seq = static_cast<uint16_t>(Be16(&icmp[6]) + seq_delta);
    icmp[6] = static_cast<uint8_t>(seq >> 8);
    icmp[7] = static_cast<uint8_t>(seq);
    // After this only the copy at offset 8 still holds the identifier the request was built with,
    // so the tool has to match datagram replies by that copy.
    if (datagram_) {
      // The kernel owns a datagram socket's identifier.
      icmp[4] = 0x77;
      icmp[5] = 0x77;
    }
    uint64_t t = 0;
    for (int i = 0; i < 8; ++i) t = (t << 8) | icmp[10 + i];
    // The addition is signed so that a negative delta moves the time back: 1000 with -7 becomes
    // 993.
    t = static_cast<uint64_t>(static_cast<int64_t>(t) + time_delta);
    // Written back most significant byte first: the shift runs from 56 for byte 10 down to 0 for
    // byte 17.
    for (int i = 0; i < 8; ++i) icmp[10 + i] = static_cast<uint8_t>(t >> (56 - 8 * i));
    // The field must be zero while the sum is taken; otherwise the request's old checksum would be
    // added in.
    icmp[2] = icmp[3] = 0;
    const uint16_t sum = zvmorvik::icmp::InternetChecksum(icmp.data(), icmp.size());
    icmp[2] = static_cast<uint8_t>(sum >> 8);
    icmp[3] = static_cast<uint8_t>(sum);
    if (datagram_) return icmp;
    std::vector<uint8_t> packet(ip_header_, 0);
    // Version 4 and the length in 32-bit words: 20 bytes give 0x45, 24 bytes give 0x46. Any option
    // bytes stay zero.
    packet[0] = static_cast<uint8_t>(0x40 | (ip_header_ / 4));
    packet[9] = 1;  // ICMP
    packet.insert(packet.end(), icmp.begin(), icmp.end());
    return packet;
  }

  void Run() {
    std::vector<uint8_t> buf(70000);
    while (!stop_) {
      // The poll set is rebuilt every round, so a responder added while the thread runs is picked
      // up on a later pass. The lock is released before poll, so the tool's callbacks and the
      // tests never wait for a sleeping poll.
      std::vector<pollfd> fds;
      std::vector<std::string> names;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& r : responders_) {
          fds.push_back({r.second.fd, POLLIN, 0});
          names.push_back(r.first);
        }
      }
      // The time limit bounds how long a stop or a new responder goes unnoticed. With no
      // responders poll is skipped, and the short sleep keeps the loop from spinning.
      if (fds.empty() || poll(fds.data(), fds.size(), 10) <= 0) {
        if (fds.empty()) usleep(1000);
        continue;
      }
      // fds and names were filled in the same pass, so index i refers to the same responder in
      // both.
      for (size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const ssize_t n = recvfrom(fds[i].fd, buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        // Only the n bytes received are copied; the rest of buf may hold an earlier, longer
        // request.
        std::vector<uint8_t> request(buf.begin(), buf.begin() + n);
        Mode mode;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Recorded before the validity check below, so received() also shows messages the
          // responder ignores. The mode is read under the same lock because a test thread may
          // change it.
          received_.push_back({names[i], request});
          mode = responders_[names[i]].mode;
        }
        if (request.size() < zvmorvik::icmp::kEchoMinLength || request[0] != 8) continue;
        auto send = [&](int fd, const std::vector<uint8_t>& reply) {
          sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        };
        const int64_t early = -static_cast<int64_t>(kReplyRttMs);
        switch (mode) {
          case Mode::kReply: send(fds[i].fd, MakeReply(request, 0, early)); break;
          case Mode::kSilent: break;
          case Mode::kTwice:
            send(fds[i].fd, MakeReply(request, 0, early));
            send(fds[i].fd, MakeReply(request, 0, early));
            break;
          case Mode::kHigherSeq: send(fds[i].fd, MakeReply(request, 1, early)); break;
          case Mode::kOtherSource: send(other_source_fd_, MakeReply(request, 0, early)); break;
          case Mode::kFutureTime: send(fds[i].fd, MakeReply(request, 0, 1000)); break;
          case Mode::kOddOnly:
            // Of sequences 1, 2 and 3, this answers 1 and 3.
            if (Be16(&request[6]) % 2 == 1) send(fds[i].fd, MakeReply(request, 0, early));
            break;
        }
      }
    }
  }

  // Fixed before the thread starts, so both threads read these two without the lock.
  const bool datagram_;
  const size_t ip_header_;
  int other_source_fd_ = -1;
  std::atomic<int> opened_{0};
  std::atomic<bool> stop_{false};
  // Guards the responder map and the three record lists, which are shared by the test thread, the
  // tool's callbacks and Run. The atomics above are used outside it.
  std::mutex mutex_;
  std::map<std::string, Responder> responders_;
  std::vector<Request> requests_;
  std::vector<Report> reports_;
  std::vector<Received> received_;
  std::thread thread_;
};

// The header size matters only when datagram is false; MakeReply returns datagram replies before
// it would add a header.
struct Framing {
  bool datagram;
  size_t ip_header;
  const char* name;
};

class PingToolTest : public ::testing::TestWithParam<Framing> {
 protected:
  // The data root, clock and status recorder are in place before any tool exists. The tool itself
  // is not built here, because tests first add responders or change the environment.
  void SetUp() override {
    kivo::platform::SetDataRoot(data_.path());
    zvmorvik::SetClockSourceForTesting(&clock_);
    zvmorvik::ZVCStatusRecorder::sharedInstance()->startRecord(zvmorvik::kZVCStatusLocalID);
    net_ = std::make_unique<FakeIcmpNet>(GetParam().datagram, GetParam().ip_header);
  }
  void TearDown() override {
    // The tool goes first: its callbacks point into net_, and it should not outlive the fake clock
    // and the recorder that are taken away below.
    tool_.reset();
    net_.reset();
    zvmorvik::ZVCStatusRecorder::sharedInstance()->stopRecord(zvmorvik::kZVCStatusLocalID);
    zvmorvik::SetClockSourceForTesting(nullptr);
    kivo::platform::SetDataRoot("");
  }

  void MakeTool() { tool_ = std::make_shared<PingTool>(net_->Environment()); }

  // Runs `f` on the tool's looper after everything posted before it.
  template <class F>
  auto OnLooper(F f) -> decltype(f()) {
    // A packaged_task can only be moved. Holding it by shared_ptr makes the posted lambda copyable
    // and keeps the task alive until it has run.
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(f);
    auto result = task->get_future();
    tool_->looperForTesting()->PostTask(ZV_FROM_HERE, [task] { (*task)(); });
    // Blocks until the looper has run the task, so calling this on the looper's own thread would
    // deadlock.
    return result.get();
  }
  // Besides returning the state, this acts as a barrier: once it returns, work posted to the
  // looper earlier has run. Several tests call it only for that.
  PingTool::TestView View() {
    return OnLooper([this] { return tool_->viewForTesting(); });
  }

  // In these tests bit 0x1 asks for gateway pings, 0x2 lets a time-out start a sweep, 0x4 does the
  // same for poor quality readings, and 0x8 runs the sweep timer. Payload size and spacing are
  // left unset, so the tool's defaults of 1400 bytes and 30000 ms apply.
  static JQ_SDKPingPolicy Policy(std::vector<std::string> targets, uint32_t interval_ms,
                                 uint32_t count, uint32_t flag = 0x2) {
    JQ_SDKPingPolicy p;
    p.uint32_ping_flag = flag;
    p.rpt_ping_ip = std::move(targets);
    p.uint32_request_interval_ms = interval_ms;
    p.uint32_requests_per_target = count;
    return p;
  }

  // Starts the tool with `policy` applied and a sweep begun by a time-out.
  void StartSweep(const JQ_SDKPingPolicy& policy) {
    MakeTool();
    tool_->Start();
    tool_->SetPingPolicy(policy);
    tool_->SignalTimeOut();
    // View() queues behind the calls above, so the sweep has had its chance to start. A failed
    // ASSERT leaves only this helper; the calling test goes on.
    ASSERT_GT(View().sweep_task_id, 0);
  }

  // Waits in real time: the tool's ticks and its closing delay pass on the real clock even though
  // clock_ is faked.
  bool WaitReports(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return kivo::test::WaitUntil([&] { return net_->reports().size() >= n; }, timeout);
  }

  // Keyed by destination, so tests need not rely on result order. Two results for one destination
  // would collapse into the later one.
  std::map<std::string, zvmorvik::PingResult> Results(const QualityTestResultReqBody& body) {
    std::map<std::string, zvmorvik::PingResult> m;
    for (const auto& r : body.ping_result()) m[r.str_ping_dest()] = r;
    return m;
  }

  // Members are destroyed in reverse order, so even without TearDown the tool would go before the
  // network and the clock it uses.
  kivo::test::TempDir data_;
  zvmorvik::FakeClock clock_;
  std::unique_ptr<FakeIcmpNet> net_;
  std::shared_ptr<PingTool> tool_;
};

// Runs each PingToolTest case three times: with a 20-byte IP header, with a 24-byte one, and
// without a header as on a datagram socket.
INSTANTIATE_TEST_SUITE_P(Framings, PingToolTest,
                         ::testing::Values(Framing{false, 20, "RawHeader"},
                                           Framing{false, 24, "RawHeaderWithOptions"},
                                           Framing{true, 0, "DatagramNoHeader"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The framing only matters where replies are read; the other suites run once.
class PingToolRawTest : public PingToolTest {};
INSTANTIATE_TEST_SUITE_P(Raw, PingToolRawTest, ::testing::Values(Framing{false, 20, "RawHeader"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(PingToolRawTest, PolicyValuesAreClamped) {
  MakeTool();
  // Zero selects the default, while other values are held within limits: payload 8 rises to 16,
  // 70000 falls to 65536 and 300 passes. Spacing has only a floor here: 5000 becomes 30000, but
  // 45000 is kept.
  struct Case {
    uint32_t payload, spacing;
    uint32_t want_payload, want_spacing;
  } cases[] = {
      {0, 0, 1400, 30000}, {8, 5000, 16, 30000}, {70000, 45000, 65536, 45000}, {300, 30000, 300, 30000},
  };
  for (const Case& c : cases) {
    JQ_SDKPingPolicy p = Policy({"t1"}, 0, 0, 0x2);
    p.uint32_payload_size = c.payload;
    p.uint32_sweep_spacing_ms = c.spacing;
    p.uint32_weak_quality = 0;
    p.uint32_weak_count = 0;
    tool_->SetPingPolicy(p);
    const PingTool::TestView v = View();
    EXPECT_EQ(v.payload_size, c.want_payload) << c.payload;
    EXPECT_EQ(v.spacing_ms, c.want_spacing) << c.spacing;
    // Interval and count were passed as 0, which also selects their defaults. The two weak-quality
    // values are the exception: for them 0 is a real setting.
    EXPECT_EQ(v.interval_ms, 1000u);
    EXPECT_EQ(v.count, 10u);
    EXPECT_EQ(v.weak_quality, 0u) << "taken unchanged";
    EXPECT_EQ(v.weak_count, 0u);
  }
}

TEST_P(PingToolRawTest, DefaultsComeFromTheEnvironmentPingList) {
  MakeTool();
  const PingTool::TestView v = View();
  EXPECT_EQ(v.flag, 3u);
  EXPECT_EQ(v.payload_size, 1400u);
  EXPECT_EQ(v.interval_ms, 1000u);
  EXPECT_EQ(v.count, 10u);
  EXPECT_EQ(v.spacing_ms, 30000u);
  EXPECT_EQ(v.weak_quality, 3u);
  EXPECT_EQ(v.weak_count, 10u);
  EXPECT_FALSE(v.ip_list.empty());
  for (const std::string& ip : v.ip_list) EXPECT_EQ(ip.rfind("127.", 0), 0u) << ip;
  // Task identifiers tell three states apart: -1 for never started or ended on its own, 0 for
  // stopped, and a positive value while running.
  EXPECT_EQ(v.sweep_task_id, -1);
  EXPECT_EQ(v.timer_task_id, -1);
  EXPECT_EQ(v.gateway_task_id, -1);
}

TEST_P(PingToolRawTest, InvalidFlagChangesNothingNotEvenTheTargets) {
  net_->Add(1);
  net_->Add(2);
  MakeTool();
  tool_->SetPingPolicy(Policy({"t1"}, 50, 2));
  // Every field differs from the accepted policy, so taking over even one of them would show in
  // the checks below.
  JQ_SDKPingPolicy invalid = Policy({"t2"}, 70, 3, 0xFFFFFFFF);
  invalid.uint32_payload_size = 100;
  tool_->SetPingPolicy(invalid);
  const PingTool::TestView v = View();
  EXPECT_EQ(v.flag, 0x2u);
  EXPECT_EQ(v.ip_list, std::vector<std::string>{"t1"});
  EXPECT_EQ(v.payload_size, 1400u);
  EXPECT_EQ(v.interval_ms, 50u);
  EXPECT_EQ(v.count, 2u);
  // An empty list keeps the current one.
  tool_->SetPingPolicy(Policy({}, 50, 2));
  EXPECT_EQ(View().ip_list, std::vector<std::string>{"t1"});
}

TEST_P(PingToolRawTest, FourTargetsSendFourPerTickAndReportTwoSecondsAfterTheEleventhTick) {
  for (int n = 1; n <= 4; ++n) net_->Add(n);
  constexpr int kInterval = 200;
  // Taken before the tool starts, so each "not earlier than" bound below holds however slow the
  // machine is.
  const auto before = Clock::now();
  StartSweep(Policy({"t1", "t2", "t3", "t4"}, kInterval, 10));
  const std::vector<uint16_t> ids = View().task_ids;
  ASSERT_EQ(ids.size(), 4u);
  ASSERT_TRUE(WaitReports(1));
  const auto requests = net_->requests();
  ASSERT_EQ(requests.size(), 40u);
  for (size_t i = 0; i < requests.size(); ++i) {
    // Four requests share a tick: indexes 0 to 3 belong to tick 1 and 36 to 39 to tick 10. The
    // sequence number equals the tick, and within a tick the targets keep their list order.
    const int tick = static_cast<int>(i / 4) + 1;
    EXPECT_EQ(requests[i].id, ids[i % 4]) << i;
    EXPECT_EQ(requests[i].seq, tick) << i;
    // A tick runs on the looper's grid: never before start + tick x interval.
    EXPECT_GE(requests[i].at - before, std::chrono::milliseconds(tick * kInterval)) << i;
  }
  const auto report = net_->reports()[0];
  EXPECT_GE(report.at - requests.back().at, std::chrono::milliseconds(2000));
  // Ten ticks send and the eleventh finds nothing left, then two seconds are left for late
  // replies: 11 x 200 + 2000 = 4200 ms at the least.
  EXPECT_GE(report.at - before, std::chrono::milliseconds(11 * kInterval + 2000));
  const auto results = Results(report.body);
  ASSERT_EQ(results.size(), 4u);
  for (const auto& [dest, r] : results) {
    EXPECT_EQ(r.uint32_loss(), 0u) << dest;
    EXPECT_EQ(r.uint32_rtt(), kReplyRttMs) << dest;
    EXPECT_EQ(r.uint32_max_rtt(), kReplyRttMs) << dest;
  }
  EXPECT_EQ(View().sweep_task_id, -1) << "a sweep that ended on its own";
  // Each request carries the clamped default payload (1400 + 8 bytes).
  for (const auto& r : net_->received()) ASSERT_EQ(r.bytes.size(), 1408u);
}

TEST_P(PingToolRawTest, FifthAndSixthTargetsWaitForTheFirstFour) {
  for (int n = 1; n <= 6; ++n) net_->Add(n);
  StartSweep(Policy({"t1", "t2", "t3", "t4", "t5", "t6"}, 20, 10));
  const std::vector<uint16_t> ids = View().task_ids;
  ASSERT_EQ(ids.size(), 6u);
  ASSERT_TRUE(WaitReports(1));
  const auto requests = net_->requests();
  ASSERT_EQ(requests.size(), 60u);
  for (size_t i = 0; i < 40; ++i) EXPECT_EQ(requests[i].id, ids[i % 4]) << i;
  // The last two targets take turns once the first forty requests are out: index 40 is the fifth
  // target with sequence 1, index 59 the sixth with sequence 10. Their numbering starts again at
  // 1.
  for (size_t i = 40; i < 60; ++i) {
    EXPECT_EQ(requests[i].id, ids[4 + i % 2]) << i;
    EXPECT_EQ(requests[i].seq, (i - 40) / 2 + 1) << i;
  }
  EXPECT_EQ(net_->reports()[0].body.ping_result_size(), 6);
}

TEST_P(PingToolRawTest, TriggerWithinSpacingPlus100msStartsNothing) {
  net_->Add(1);
  StartSweep(Policy({"t1"}, 20, 2));
  ASSERT_TRUE(WaitReports(1));
  // The first sweep must be over, or the refusal below could come from a sweep still running and
  // not from the spacing.
  ASSERT_EQ(View().sweep_task_id, -1);
  // One millisecond short of 30000 + 100. Both kinds of trigger are refused here, and the single
  // millisecond added below lets the next one through.
  clock_.AdvanceMs(30000 + 99);
  tool_->SignalTimeOut();
  tool_->ReceiveServerPush();
  // Accepts -1 or 0, since the point is only that no sweep is running.
  EXPECT_LE(View().sweep_task_id, 0);
  clock_.AdvanceMs(1);
  tool_->ReceiveServerPush();
  EXPECT_GT(View().sweep_task_id, 0);
  ASSERT_TRUE(WaitReports(2));
}

TEST_P(PingToolRawTest, TriggersFollowTheFlagBits) {
  net_->Add(1);
  MakeTool();
  tool_->Start();
  // Flag 0x8 alone: neither a time-out nor... a push still starts (flag != 0).
  tool_->SetPingPolicy(Policy({"t1"}, 20, 1, 0x8));
  tool_->SignalTimeOut();
  EXPECT_LE(View().sweep_task_id, 0);
  EXPECT_GT(View().timer_task_id, 0) << "bit 0x8 runs the sweep timer";
  tool_->ReceiveServerPush();
  EXPECT_GT(View().sweep_task_id, 0);
  ASSERT_TRUE(WaitReports(1));
  // Flag 0: the timer stops and no push starts a sweep.
  clock_.AdvanceMs(40000);
  // The clock was moved past the 30100 ms limit first, so only the flag can be what holds the push
  // back.
  tool_->SetPingPolicy(Policy({"t1"}, 20, 1, 0));
  tool_->ReceiveServerPush();
  const PingTool::TestView v = View();
  EXPECT_LE(v.sweep_task_id, 0);
  EXPECT_EQ(v.timer_task_id, 0);
}

TEST_P(PingToolRawTest, NotStartedIgnoresTriggers) {
  net_->Add(1);
  MakeTool();
  tool_->SetPingPolicy(Policy({"t1"}, 20, 1));
  tool_->SignalTimeOut();
  tool_->ReceiveServerPush();
  // With nothing sent there is nothing to report, so this call must not start a sweep either.
  tool_->ReportPingResult();
  EXPECT_EQ(View().sweep_task_id, -1);
  EXPECT_TRUE(net_->requests().empty());
}

TEST_P(PingToolRawTest, UnresolvableTargetHasNoResultAndIpv6OnlyLosesEverything) {
  net_->Add(1);
  StartSweep(Policy({"nowhere.test", "v6.test", "t1"}, 20, 3));
  ASSERT_TRUE(WaitReports(1));
  const auto results = Results(net_->reports()[0].body);
  // A name that does not resolve is left out of the report, while a target that resolved but
  // cannot be reached stays in with full loss. Loss counts in ten-thousandths, so 10000 means that
  // every request was lost.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results.count("nowhere.test"), 0u);
  ASSERT_EQ(results.count("v6.test"), 1u);
  EXPECT_EQ(results.at("v6.test").uint32_loss(), 10000u);
  EXPECT_EQ(results.at("t1").uint32_loss(), 0u);
  // The unresolvable target still used an identifier.
  const std::vector<uint16_t> ids = View().task_ids;
  ASSERT_EQ(ids.size(), 2u);
  // The two remaining targets have consecutive identifiers, and the first lies at least one above
  // kFirstTargetId, because the name that failed to resolve came first and used one up.
  EXPECT_EQ(ids[1], ids[0] + 1);
  EXPECT_GE(ids[0], PingTool::kFirstTargetId + 1);
  for (const auto& r : net_->received()) EXPECT_EQ(r.target, "t1");
}

TEST_P(PingToolRawTest, StopReportsWhatWasGathered) {
  net_->Add(1);
  // A thousand requests 20 ms apart take about 20 seconds, so the sweep is still running when Stop
  // is called.
  StartSweep(Policy({"t1"}, 20, 1000));
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return net_->requests().size() >= 3; }));
  tool_->Stop();
  ASSERT_TRUE(WaitReports(1));
  const auto body = net_->reports()[0].body;
  ASSERT_EQ(body.ping_result_size(), 1);
  // An exact loss cannot be expected, as the last requests may still be unanswered at the stop; at
  // least one reply must have counted.
  EXPECT_LT(body.ping_result()[0].uint32_loss(), 10000u);
  const PingTool::TestView v = View();
  EXPECT_EQ(v.sweep_task_id, 0);
  EXPECT_EQ(v.timer_task_id, 0);
  EXPECT_EQ(v.gateway_task_id, 0);
  // A second stop, and a report with nothing sent, add nothing.
  tool_->Stop();
  tool_->ReportPingResult();
  // Lets the second stop and the report request run first; without this wait the count below could
  // be read too early and pass by accident.
  View();
  EXPECT_EQ(net_->reports().size(), 1u);
}

// ---------------------------------------------------------------- replies

struct ReplyCase {
  FakeIcmpNet::Mode mode;
  // In ten-thousandths: 0 means every request was answered, 10000 none.
  uint32_t want_loss;
  const char* what;
};

TEST_P(PingToolTest, RepliesAreCountedOnlyWhenTheyMatch) {
  const ReplyCase cases[] = {
      {FakeIcmpNet::Mode::kReply, 0, "plain replies"},
      {FakeIcmpNet::Mode::kTwice, 0, "each reply twice: counted once"},
      {FakeIcmpNet::Mode::kSilent, 10000, "no reply"},
      {FakeIcmpNet::Mode::kHigherSeq, 10000, "sequence above the last sent"},
      {FakeIcmpNet::Mode::kOtherSource, 10000, "reply from another address"},
      {FakeIcmpNet::Mode::kFutureTime, 10000, "request time in the future"},
  };
  std::vector<std::string> targets;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Case i becomes target i + 1, so one sweep covers all six behaviours and a failure names its
    // case.
    net_->Add(static_cast<int>(i + 1), cases[i].mode);
    targets.push_back("t" + std::to_string(i + 1));
  }
  // One request per target, so a reply naming the next sequence always
  // names one that was never sent.
  StartSweep(Policy(targets, 20, 1));
  ASSERT_TRUE(WaitReports(1));
  const auto results = Results(net_->reports()[0].body);
  ASSERT_EQ(results.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& r = results.at(targets[i]);
    EXPECT_EQ(r.uint32_loss(), cases[i].want_loss) << cases[i].what;
    // With every reply rejected there is no round trip to compare.
    if (cases[i].want_loss == 0) {
      EXPECT_EQ(r.uint32_rtt(), kReplyRttMs) << cases[i].what;
    }
  }
}

TEST_P(PingToolTest, LateDuplicatesAndPartialLoss) {
  // Every reply doubled: a copy may arrive after the next request went out
  // and is still counted once. Replies to odd sequences only: 2 of 3
  // answered gives (1 - 2/3) x 10,000 truncated.
  net_->Add(1, FakeIcmpNet::Mode::kTwice);
  net_->Add(2, FakeIcmpNet::Mode::kOddOnly);
  StartSweep(Policy({"t1", "t2"}, 20, 3));
  ASSERT_TRUE(WaitReports(1));
  const auto results = Results(net_->reports()[0].body);
  EXPECT_EQ(results.at("t1").uint32_loss(), 0u);
  // An average over answered requests only would hide the gap; the unanswered sequence 2 shows up
  // as a third of 10000, cut to a whole number.
  EXPECT_EQ(results.at("t2").uint32_loss(), 3333u);
}

// ---------------------------------------------------------------- weak network

TEST_P(PingToolRawTest, TenPoorReadingsStartASweepUnlessTheGatewayAnsweredLately) {
  net_->Add(1);
  MakeTool();
  tool_->UpdateNetworkQuality(5);  // not started: nothing counts
  tool_->Start();
  tool_->SetPingPolicy(Policy({"t1"}, 20, 1, 0x4));
  // Waits until the start and the policy have taken effect, because readings taken before the
  // start do not count.
  View();
  for (int i = 0; i < 9; ++i) tool_->UpdateNetworkQuality(3);  // at the threshold: poor
  tool_->UpdateNetworkQuality(2);                               // good: count restarts
  // Eighteen poor readings have been given by now, but never ten in a row: the good one split them
  // into nine and nine. The next poor reading completes a run of ten.
  for (int i = 0; i < 9; ++i) tool_->UpdateNetworkQuality(4);
  EXPECT_LE(View().sweep_task_id, 0);
  tool_->UpdateNetworkQuality(4);
  EXPECT_GT(View().sweep_task_id, 0);
  ASSERT_TRUE(WaitReports(1));

  // A gateway answer 10,000 ms old still counts as recent; 10,001 does not.
  auto* status = zvmorvik::ZVCStatusRecorder::sharedInstance();
  // Moves past the sweep spacing, so that the gateway's last answer is the only thing left that
  // can hold a sweep back.
  clock_.AdvanceMs(40000);
  status->setValue(zvmorvik::kZVCStatusLocalID, PingTool::kStatusGatewayTime,
                   static_cast<long long>(zvf_gettickcount() - 10000));
  // Twice the number needed, so a recent gateway answer must suppress the sweep and not merely
  // delay it by a few readings.
  for (int i = 0; i < 20; ++i) tool_->UpdateNetworkQuality(9);
  EXPECT_LE(View().sweep_task_id, 0);
  status->setValue(zvmorvik::kZVCStatusLocalID, PingTool::kStatusGatewayTime,
                   static_cast<long long>(zvf_gettickcount() - 10001));
  for (int i = 0; i < 10; ++i) tool_->UpdateNetworkQuality(9);
  EXPECT_GT(View().sweep_task_id, 0);
}

// ---------------------------------------------------------------- gateway

TEST_P(PingToolRawTest, GatewayIsNeverPingedOnThisPlatform) {
  std::atomic<int> lookups{0};
  PingTool::Environment env = net_->Environment();
  env.gateway_pings_disabled = nullptr;  // the platform's own rule
  env.default_gateway = [&](uint32_t*) {
    ++lookups;
    return -1;
  };
  tool_ = std::make_shared<PingTool>(env);
  tool_->Start();
  tool_->SetPingPolicy(Policy({}, 20, 1, 0x1 | 0x2));
  // The policy sets the gateway bit, yet the task stays stopped, and the lookup counter shows that
  // the gateway address was not even asked for.
  EXPECT_EQ(View().gateway_task_id, 0);
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(zvmorvik::ZVCStatusRecorder::sharedInstance()->getIntValue(
                zvmorvik::kZVCStatusLocalID, PingTool::kStatusGatewayTime),
            0);
}

// ---------------------------------------------------------------- socket

TEST_P(PingToolRawTest, AReadOfNothingResetsTheSocket) {
  net_->Add(1);
  MakeTool();
  tool_->Start();
  View();
  ASSERT_EQ(net_->opened(), 1);
  // An empty datagram reads as 0 bytes: the tool opens a fresh socket and
  // keeps working on it.
  const int fd = static_cast<int>(OnLooper([this] { return tool_->GetEventFD(); }));
  const sockaddr_in addr = LocalAddr(fd);
  const int sender = BoundUdp("127.0.0.11");
  // UDP allows a datagram with no payload, and recvfrom then returns 0 without an error, which is
  // the case this test needs.
  sendto(sender, "", 0, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  close(sender);
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return net_->opened() == 2; }));
  tool_->SetPingPolicy(Policy({"t1"}, 20, 2));
  tool_->SignalTimeOut();
  ASSERT_TRUE(WaitReports(1));
  // Full replies on the second socket show that the tool reads from the new descriptor and not
  // just that it opened one.
  EXPECT_EQ(Results(net_->reports()[0].body).at("t1").uint32_loss(), 0u);
}

TEST_P(PingToolRawTest, DefaultReportGoesToTheKeyPointModule) {
  net_->Add(1);
  // The list is shared across tests, so entries of an earlier test would satisfy the wait below
  // too soon.
  zvmorvik::ClearPingReportsForTesting();
  // The report stays queued in the key-point module: no HTTPS request of
  // its send loop may still run when the test program ends.
  auto* keyPoints = zvmorvik::ZVCKeyPointReportModule::getInstance();
  keyPoints->holdSendingForTesting(true);
  PingTool::Environment env = net_->Environment();
  // With no callback set, the tool falls back to its own reporting path, which is what this test
  // checks.
  env.send_report = nullptr;
  tool_ = std::make_shared<PingTool>(env);
  tool_->Start();
  tool_->SetPingPolicy(Policy({"t1"}, 20, 2));
  tool_->SignalTimeOut();
  ASSERT_TRUE(kivo::test::WaitUntil([] { return !zvmorvik::PingReportsForTesting().empty(); }));
  const auto body = zvmorvik::PingReportsForTesting()[0];
  ASSERT_EQ(body.ping_result_size(), 1);
  const zvmorvik::PingResult& r = body.ping_result()[0];
  EXPECT_EQ(r.toString(), "PingResult:( ping dest:t1 avg rtt:7 max rtt:7 loss:0)");
  // Checks that all four fields were set explicitly, so a loss of 0 is a reported value and not
  // merely a default.
  EXPECT_TRUE(r.has_str_ping_dest() && r.has_uint32_rtt() && r.has_uint32_max_rtt() &&
              r.has_uint32_loss());
  // The tool goes first so that it cannot queue another report; the queue is then emptied before
  // sending is allowed again.
  tool_.reset();
  keyPoints->clearForTesting();
  keyPoints->holdSendingForTesting(false);
}

TEST(PingToolNoSocket, WithoutASocketTheToolNeverStarts) {
  kivo::test::TempDir data;
  kivo::platform::SetDataRoot(data.path());
  PingTool::Environment env;
  env.open_socket = [](bool*) { return -1; };
  env.default_gateway = [](uint32_t*) { return -1; };
  // A tool without a socket must not send even an empty report, so any call here fails the test.
  env.send_report = [](QualityTestResultReqBody*) { ADD_FAILURE() << "nothing to report"; };
  auto tool = std::make_shared<PingTool>(env);
  tool->Start();
  tool->SignalTimeOut();
  std::promise<int> sweep;
  tool->looperForTesting()->PostTask(ZV_FROM_HERE,
                                     [&] { sweep.set_value(tool->viewForTesting().sweep_task_id); });
  // Still -1, the value from before any start: neither Start nor the time-out had an effect. The
  // get() also holds the test until the looper has run the task that refers to this local promise.
  EXPECT_EQ(sweep.get_future().get(), -1);
  tool.reset();
  kivo::platform::SetDataRoot("");
}

// ---------------------------------------------------------------- real ICMP

// Runs against the system's ICMP socket on loopback; skipped where neither a
// raw nor a datagram ICMP socket can be opened.
class PingToolIcmp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only a probe, closed again below. The datagram kind is tried only if the raw one is refused,
    // so at most one descriptor is open.
    const int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    const int dgram = raw >= 0 ? -1 : socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    if (raw < 0 && dgram < 0) {
      // Ends SetUp at once and keeps the test body from running; TearDown still runs, with tool_
      // empty.
      GTEST_SKIP() << "no ICMP socket here (needs CAP_NET_RAW or net.ipv4.ping_group_range)";
    }
    close(raw >= 0 ? raw : dgram);
    kivo::platform::SetDataRoot(data_.path());
    zvmorvik::ZVCStatusRecorder::sharedInstance()->startRecord(zvmorvik::kZVCStatusLocalID);
    // open_socket and resolve stay unset, so the tool uses its own. No fake clock is installed
    // either, which is why round trips here are only checked against an upper bound.
    env_.default_gateway = [](uint32_t*) { return -1; };
    env_.send_report = [this](QualityTestResultReqBody* body) {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.push_back(*body);
    };
  }
  void TearDown() override {
    tool_.reset();
    zvmorvik::ZVCStatusRecorder::sharedInstance()->stopRecord(zvmorvik::kZVCStatusLocalID);
    kivo::platform::SetDataRoot("");
  }
  std::vector<QualityTestResultReqBody> Reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  // One timer-triggered sweep of three requests to each target, 30 ms
  // apart; returns once its report came.
  void SweepAndWaitForTheReport(std::vector<std::string> targets) {
    JQ_SDKPingPolicy p;
    p.uint32_ping_flag = 0x2;
    p.rpt_ping_ip = std::move(targets);
    p.uint32_payload_size = 56;
    p.uint32_request_interval_ms = 30;
    p.uint32_requests_per_target = 3;
    tool_->SetPingPolicy(p);
    tool_->SignalTimeOut();
    // A failed ASSERT only leaves this helper, so callers check HasFatalFailure() before they read
    // the first report.
    ASSERT_TRUE(kivo::test::WaitUntil([&] { return !Reports().empty(); }));
  }
  template <class F>
  auto OnLooper(F f) -> decltype(f()) {
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(f);
    auto result = task->get_future();
    tool_->looperForTesting()->PostTask(ZV_FROM_HERE, [task] { (*task)(); });
    return result.get();
  }

  // Declared before tool_, and so destroyed after it: the report callback stored in the tool uses
  // mutex_ and reports_.
  kivo::test::TempDir data_;
  PingTool::Environment env_;
  std::mutex mutex_;
  std::vector<QualityTestResultReqBody> reports_;
  std::shared_ptr<PingTool> tool_;
};

TEST_F(PingToolIcmp, PingsLoopbackTargets) {
  tool_ = std::make_shared<PingTool>(env_);
  tool_->Start();
  SweepAndWaitForTheReport({"127.0.0.1", "127.0.0.5"});
  if (HasFatalFailure()) return;
  const auto body = Reports()[0];
  ASSERT_EQ(body.ping_result_size(), 2);
  for (const auto& r : body.ping_result()) {
    EXPECT_EQ(r.uint32_loss(), 0u) << r.toString();
    EXPECT_LT(r.uint32_rtt(), 1000u) << r.toString();
  }
}

// The host's other ICMP traffic (here the port-unreachables a closed UDP
// port sends back, and the tool's own echo requests seen on loopback) never
// reaches the tool's thread: only echo replies are read.
TEST_F(PingToolIcmp, OnlyEchoRepliesWakeTheTool) {
  tool_ = std::make_shared<PingTool>(env_);
  tool_->Start();
  // A loopback UDP port that is closed again: each datagram to it comes
  // back as an ICMP port-unreachable.
  const int probe = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in closed{};
  closed.sin_family = AF_INET;
  closed.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&closed), sizeof(closed)), 0);
  socklen_t len = sizeof(closed);
  // Binding to port 0 let the kernel choose, so the port has to be read back before the socket
  // closes.
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&closed), &len), 0);
  close(probe);
  const int sender = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sender, 0);
  const char byte = 'x';
  for (int i = 0; i < 20; ++i) {
    sendto(sender, &byte, 1, 0, reinterpret_cast<sockaddr*>(&closed), sizeof(closed));
  }
  close(sender);
  // A sweep after them: its replies are read after anything queued before.
  SweepAndWaitForTheReport({"127.0.0.1"});
  if (HasFatalFailure()) return;
  EXPECT_EQ(Reports()[0].ping_result()[0].uint32_loss(), 0u);
  // Read on the looper after the report, so the tool has already handled the sweep's replies. Any
  // wake-up by the unreachables or its own requests would have raised the counter.
  EXPECT_EQ(OnLooper([this] { return tool_->viewForTesting().other_reads; }), 0u);
}

TEST_F(PingToolIcmp, GatewayTaskRecordsItsRoundTrip) {
  // Where the platform allows gateway pings, the gateway (a loopback
  // stand-in here) is pinged every 2 s and its round trip is recorded.
  env_.gateway_pings_disabled = [] { return false; };
  env_.default_gateway = [](uint32_t* out) {
    *out = htonl(INADDR_LOOPBACK);
    return 0;
  };
  // The log is shared, so an older gateway line could otherwise satisfy the check below.
  morvik::monitor::ClearOnlineLogForTesting();
  tool_ = std::make_shared<PingTool>(env_);
  tool_->Start();
  JQ_SDKPingPolicy p;
  p.uint32_ping_flag = 0x1;
  p.uint32_payload_size = 56;
  tool_->SetPingPolicy(p);
  EXPECT_GT(OnLooper([this] { return tool_->viewForTesting().gateway_task_id; }), 0);
  auto* status = zvmorvik::ZVCStatusRecorder::sharedInstance();
  // A recorded time of 0 means no answer yet, so a non-zero value is the sign that a reply was
  // read.
  ASSERT_TRUE(kivo::test::WaitUntil([&] {
    return status->getIntValue(zvmorvik::kZVCStatusLocalID, PingTool::kStatusGatewayTime) != 0;
  }));
  EXPECT_LT(status->getIntValue(zvmorvik::kZVCStatusLocalID, PingTool::kStatusGatewayRtt), 1000);
  bool change_logged = false;
  for (const auto& line : morvik::monitor::OnlineLogLinesForTesting()) {
    if (line.message == "PingTool: gateway change from 0.0.0.0 to 127.0.0.1") change_logged = true;
  }
  EXPECT_TRUE(change_logged);
  // The gateway leads the report, under its dotted address.
  tool_->ReportPingResult();
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return !Reports().empty(); }));
  EXPECT_EQ(Reports()[0].ping_result()[0].str_ping_dest(), "127.0.0.1");
  // Dropping the gateway bit stops the task and clears the reply time.
  p.uint32_ping_flag = 0x2;
  tool_->SetPingPolicy(p);
  EXPECT_EQ(OnLooper([this] { return tool_->viewForTesting().gateway_task_id; }), 0);
  EXPECT_EQ(status->getIntValue(zvmorvik::kZVCStatusLocalID, PingTool::kStatusGatewayTime), 0);
}

}  // namespace
