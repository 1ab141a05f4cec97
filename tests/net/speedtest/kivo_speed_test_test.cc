// The speed test against an in-test HTTPS speed-test service and UDP access
// points, all on 127.0.0.1.
#include "net/speedtest/kivo_speed_test.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/loop/io_looper.h"
#include "net/env/zv_global_env_config.h"
#include "net/https/https_client.h"
#include "support/tls_test_server.h"
#include "net/json/json.h"
#include "net/speedtest/network_owner_double.h"
#include "platform/data_root.h"
#include "support/test_support.h"

namespace {

using zvmorvik::KIVOSpeedTest;
using zvmorvik::KIVOSpeedTestParam;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Commands of the service's datagrams.
constexpr uint16_t kEcho = 726;
// The value field of a 728 is the number of down datagrams announced, and its last four bytes ask
// for extra waiting time in milliseconds.
constexpr uint16_t kDown = 728;
// The value field of a 730 is how many probes the service says it received.
constexpr uint16_t kUpCount = 730;

// The top three bytes are widened before the shift: a plain uint8_t would be promoted to int, and
// a first byte of 0x80 or more shifted by 24 would not fit it.
uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// A datagram of the service (extension length 0), from the field table.
std::vector<uint8_t> ServiceDatagram(uint16_t cmd, uint32_t probe, const std::string& key,
                                     uint32_t ap, uint16_t value, uint32_t extra_ms = 0) {
  // 44 bytes run up to the end of the key length; after the key come 10 for access point (4),
  // value (2) and extra wait (4), then the end byte. Key "k1" gives 57.
  const size_t size = 44 + key.size() + 10 + 1;
  // Bytes 9 to 41 keep this zero fill, so the extension length at 40 reads 0 and the key starts at
  // 44.
  std::vector<uint8_t> d(size, 0);
  d[0] = 0x02;
  d[1] = static_cast<uint8_t>(size >> 8);
  d[2] = static_cast<uint8_t>(size);
  // Big-endian, high byte first: probe 258 becomes 00 00 01 02.
  for (int i = 0; i < 4; ++i) d[3 + i] = static_cast<uint8_t>(probe >> (24 - 8 * i));
  d[7] = static_cast<uint8_t>(cmd >> 8);
  d[8] = static_cast<uint8_t>(cmd);
  d[42] = static_cast<uint8_t>(key.size() >> 8);
  d[43] = static_cast<uint8_t>(key.size());
  std::copy(key.begin(), key.end(), d.begin() + 44);
  // Every later offset moves with the key. For "k1" the access point is at 46, the value at 50,
  // the extra wait at 52 and the end byte at 56.
  const size_t at = 44 + key.size();
  for (int i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(ap >> (24 - 8 * i));
  d[at + 4] = static_cast<uint8_t>(value >> 8);
  d[at + 5] = static_cast<uint8_t>(value);
  for (int i = 0; i < 4; ++i) d[at + 6 + i] = static_cast<uint8_t>(extra_ms >> (24 - 8 * i));
  d[size - 1] = 0x03;
  return d;
}

// One access point: a UDP socket on 127.0.0.1 whose handler sees every probe
// and answers through Send/SendLater (to the prober's address).
class AccessPoint {
 public:
  // One received datagram: its arrival time and raw bytes, with the probe number, key and
  // access-point number already read out for the handlers.
  struct Probe {
    Clock::time_point at;
    std::vector<uint8_t> bytes;
    uint32_t j;
    std::string key;
    uint32_t ap;
  };
  using Handler = std::function<void(const Probe&, AccessPoint&)>;

  // The thread starts last, once both sockets and the port are set, because Run() uses fd_ at once
  // and the tests put port() into the service's answer.
  explicit AccessPoint(Handler handler) : handler_(std::move(handler)) {
    fd_ = Bind();
    // Same address, different port: lets a test send an answer that does not come from the port
    // that was probed.
    other_fd_ = Bind();
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // The flag is set before the join, and the sockets are closed only after it, so Run() never
  // polls a closed descriptor. The join waits for a running handler and at most one short poll.
  ~AccessPoint() {
    stop_ = true;
    thread_.join();
    close(fd_);
    close(other_fd_);
  }

  int port() const { return port_; }
  // Returns a copy under the lock, so a test can look at the probes while the thread is still
  // adding to them.
  std::vector<Probe> probes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return probes_;
  }
  // Handler thread only.
  void Send(const std::vector<uint8_t>& d, bool from_other_socket = false) {
    sendto(from_other_socket ? other_fd_ : fd_, d.data(), d.size(), 0,
           reinterpret_cast<sockaddr*>(&peer_), sizeof(peer_));
    std::lock_guard<std::mutex> lock(mutex_);
    sent_at_.push_back(Clock::now());
  }
  // Only queues the datagram; Run() sends it on a pass after the delay. No lock is needed as long
  // as only the handler thread calls this. The target is the prober last heard from at sending
  // time, not at queueing time.
  void SendLater(const std::vector<uint8_t>& d, milliseconds delay) {
    later_.push_back({Clock::now() + delay, d});
  }
  std::vector<Clock::time_point> sent_at() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_at_;
  }

 private:
  // The port stays 0 from the zeroed address, so the system picks a free one and several access
  // points can live side by side.
  static int Bind() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return fd;
  }

  void Run() {
    // Larger than any UDP payload over IPv4 (65,507 bytes), so no probe is cut short.
    std::vector<uint8_t> buf(70000);
    while (!stop_) {
      // The loop header has no increment: erase() already returns the next element, and stepping
      // again would skip one.
      for (auto it = later_.begin(); it != later_.end();) {
        if (Clock::now() >= it->first) {
          Send(it->second);
          it = later_.erase(it);
        } else {
          ++it;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      // The 2 ms limit bounds both how late a queued datagram leaves and how long the destructor
      // waits for an idle thread. A time-out or an error just starts the next pass.
      if (poll(&p, 1, 2) <= 0) continue;
      socklen_t len = sizeof(peer_);
      const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer_), &len);
      // 49 bytes is the least a probe with an empty key can have: 44 up to the key, 4 for the
      // access point and the end byte.
      if (n < 49) continue;
      Probe probe;
      probe.at = Clock::now();
      probe.bytes.assign(buf.begin(), buf.begin() + n);
      probe.j = Be32(&buf[3]);
      // The length comes straight from the datagram. Even 65,535 keeps the reads below inside buf,
      // as the last byte touched is 44 + 65535 + 3 = 65582.
      const uint16_t l = Be16(&buf[42]);
      probe.key.assign(reinterpret_cast<const char*>(&buf[44]), l);
      probe.ap = Be32(&buf[44 + l]);
      {
        // The probe is recorded before the handler runs, so once an answer is out, the probe that
        // caused it is already visible through probes().
        std::lock_guard<std::mutex> lock(mutex_);
        probes_.push_back(probe);
      }
      // Called with the lock released: handlers call Send(), which takes the same non-recursive
      // mutex and would deadlock otherwise.
      handler_(probe, *this);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int other_fd_ = -1;
  int port_ = 0;
  // Overwritten by each recvfrom() and read by Send(), both on the access point's thread, hence no
  // lock.
  sockaddr_in peer_{};
  // Atomic because the destructor sets it from the test's thread while Run() reads it.
  std::atomic<bool> stop_{false};
  // Guards probes_ and sent_at_, which the tests read from their own thread; later_ and peer_ stay
  // with the access point's thread.
  std::mutex mutex_;
  std::vector<Probe> probes_;
  std::vector<Clock::time_point> sent_at_;
  std::vector<std::pair<Clock::time_point, std::vector<uint8_t>>> later_;
  std::thread thread_;
};

// Echoes every probe with a 726 carrying value 1.
void Echo(const AccessPoint::Probe& p, AccessPoint& ap) {
  ap.Send(ServiceDatagram(kEcho, p.j, p.key, p.ap, 1));
}
// Answers nothing; Run() has already recorded the probe, so a test can still count what arrived.
void Silent(const AccessPoint::Probe&, AccessPoint&) {}

// Keeps every progress call in order. The lock lets a test poll calls() while a measurement is
// still running.
class Listener : public zvmorvik::IKIVOSpeedTestCallback {
 public:
  struct Call {
    zvmorvik::_KIVOSpeedInfo info;
    uint32_t finished, total;
  };
  void onSpeedTestProgress(const zvmorvik::_KIVOSpeedInfo& info, uint32_t finished,
                           uint32_t total) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({info, finished, total});
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
};

// One row of the service's access list. The default address lets a test write just {key, port}.
struct AccessEntry {
  std::string key;
  int port;
  std::string ip = "127.0.0.1";
};

// Runs a speed test against the fixture's HTTPS server: Answer() sets what the service will say,
// RunToEnd() starts a run and hands back the report, and Handle() serves both requests in between.
// Data root, extra CA file and environment are process-wide, so TearDown() resets them for the
// next test.
class SpeedTestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kivo::platform::SetDataRoot(data_.path());
    // The server's certificate comes from pki_, so the client has to know that CA before its first
    // request.
    kivo::net::HttpsClient::SetExtraCaFile(pki_.ca_file());
    const std::string base = "https://127.0.0.1:" + std::to_string(server_.port());
    // Both addresses lead to the one server, and the path tells them apart: Handle() takes /req as
    // the access-point request and anything else as a report.
    ASSERT_EQ(zvmorvik::ZVGlobalEnvConfig::setGlobalEnv(
                  (R"({"kivo_env":{"speed_test":{"req_url":")" + base + R"(/req","report_url":")" +
                   base + R"(/report"}}})")
                      .c_str()),
              0);
    looper_ = std::make_shared<zvmorvik::ZVCIOLooper>("KivoNetThread", true);
    looper_->Start();
    test_ = std::make_shared<KIVOSpeedTest>(looper_);
    listener_ = std::make_shared<Listener>();
    test_->SetCallback(listener_);
    param_.sdkAppId = 3000000001u;  // above INT_MAX: must stay an unsigned integer
    // The quotes must be escaped in the request's JSON; the refused-answer test reads the name
    // back to check that they are.
    param_.userId = "user \"1\"";
    param_.userSig = "sig";
    param_.terminalType = 7;
    param_.sdkVersion = 1234;
  }
  void TearDown() override {
    // The speed test is released while its looper still runs, the reverse of the order in SetUp().
    test_.reset();
    looper_->Stop();
    kivo::net::HttpsClient::SetExtraCaFile("");
    zvmorvik::ZVGlobalEnvConfig::setGlobalEnv("default");
    kivo::platform::SetDataRoot("");
  }

  // The service's answer to the access-point request.
  void Answer(const std::vector<AccessEntry>& entries, int packet_num, int interval, int timeout,
              int packet_len = 100, int error_code = 0) {
    std::string list;
    for (const AccessEntry& e : entries) {
      if (!list.empty()) list += ",";
      list += R"({"SpeedTestKey":")" + e.key + R"(","Ip":")" + e.ip + R"(","Port":)" +
              std::to_string(e.port) + R"(,"Type":1})";
    }
    // Only the swap of the text needs the lock, as Handle() may read answer_ on behalf of the
    // server meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    // The TinyId is 0x0102030405060708: eight different bytes, so a probe that carries them in the
    // wrong order or drops some is noticed.
    answer_ = R"({"RspHead":{"Cmd":1004,"SeqNo":1,"ActionStatus":"OK","ErrorInfo":"","ErrorCode":)" +
              std::to_string(error_code) + R"(},"RspBody":{"TinyId":72623859790382856,"PacketNum":)" +
              std::to_string(packet_num) + R"(,"Interval":)" + std::to_string(interval) +
              R"(,"Timeout":)" + std::to_string(timeout) + R"(,"PacketLen":)" +
              std::to_string(packet_len) + R"(,"AccessList":[)" + list + "]}}";
  }

  kivo::test::TlsTestServer::Response Handle(const kivo::test::TlsTestServer::Request& request) {
    kivo::test::TlsTestServer::Response response;
    std::lock_guard<std::mutex> lock(mutex_);
    if (request.target == "/req") {
      // Taken before the answer goes out, so it cannot be later than the moment the client reads
      // it. That makes it a sound starting point for lower bounds on probe times.
      answered_at_ = Clock::now();
      response.body = answer_;
    } else {
      reports_.push_back({Clock::now(), request.body});
      response.body = "{}";
    }
    return response;
  }

  // Runs one test to its end (the report answered); the report's body.
  json::Value RunToEnd() {
    // Does not clear reports_, so a test that runs several times must do so itself or an old
    // report satisfies the wait.
    test_->Start(param_);
    EXPECT_TRUE(kivo::test::WaitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(mutex_);
          // Both conditions are needed: Handle() stores the report before its reply is sent, so
          // the test may still be running then, and a new Start would be ignored.
          return !reports_.empty() && !test_->isRunningForTesting();
        },
        std::chrono::seconds(30)));
    std::lock_guard<std::mutex> lock(mutex_);
    // After a time-out the EXPECT above lets execution continue, and back() on an empty vector
    // would be undefined.
    if (reports_.empty()) return json::Value();
    return json::Deserialize(reports_.back().second);
  }

  // A missing entry gives an empty value, so the caller's checks fail instead of reading past the
  // list.
  static json::Value Entry(json::Value& report, size_t i) {
    json::Array list = report["ReqBody"]["AccessList"].ToArray();
    return i < list.size() ? list[i] : json::Value();
  }

  kivo::test::TempDir data_;
  // Must stay below data_, whose path it uses; members are initialized in order of declaration.
  kivo::test::TestPki pki_{data_.path()};
  // Guards answer_, answered_at_ and reports_, shared between the server's handler and the test's
  // thread.
  std::mutex mutex_;
  std::string answer_;
  Clock::time_point answered_at_;
  std::vector<std::pair<Clock::time_point, std::string>> reports_;
  // Declared after the mutex and the fields Handle() uses, so they exist before the first request
  // and outlive the server on destruction.
  kivo::test::TlsTestServer server_{pki_, [this](const auto& r) { return Handle(r); }};
  std::shared_ptr<zvmorvik::ZVCIOLooper> looper_;
  std::shared_ptr<KIVOSpeedTest> test_;
  std::shared_ptr<Listener> listener_;
  KIVOSpeedTestParam param_;
};

TEST_F(SpeedTestTest, RefusedAnswerGivesAnEmptyResultAndAShortReport) {
  AccessPoint ap(Echo);
  // Everything but the error code is valid, so a refusal can only come from that code.
  Answer({{"k1", ap.port()}}, 5, 100, 1000, 100, /*error_code=*/3);
  json::Value report = RunToEnd();
  EXPECT_EQ(KIVOSpeedTest::GetLastResult(), "");
  EXPECT_TRUE(ap.probes().empty());
  // The listener hears of the end once, with an empty figure.
  const auto calls = listener_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].info.ip, "");
  EXPECT_EQ(calls[0].finished, 0u);
  EXPECT_EQ(calls[0].total, 0u);
  // The body has no AccessList at all, not an empty one.
  EXPECT_EQ(json::Serialize(report["ReqBody"]), R"({"SdkVersion":1234,"TerminalType":7})");

  // Both requests: the access-point request (1003) and the report (1009),
  // with the parameters and a growing sequence number.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  json::Value first = json::Deserialize(requests[0].body);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(first["ReqHead"]["Cmd"].ToInt(), 1003);
  EXPECT_EQ(first["ReqHead"]["SdkAppId"].ToUInt64(), 3000000001u);
  EXPECT_EQ(first["ReqHead"]["UserId"].ToString(), "user \"1\"");
  EXPECT_EQ(first["ReqHead"]["UserSig"].ToString(), "sig");
  EXPECT_EQ(json::Serialize(first["ReqBody"]), R"({"SdkVersion":1234,"TerminalType":7})");
  EXPECT_EQ(report["ReqHead"]["Cmd"].ToInt(), 1009);
  EXPECT_GT(report["ReqHead"]["SeqNo"].ToInt(), first["ReqHead"]["SeqNo"].ToInt());
  EXPECT_EQ(report["ReqHead"]["SdkAppId"].ToUInt64(), 3000000001u);
}

// Every start ends with at least one listener call: a service list that
// cannot be fetched (nobody listens at the request address) gives one empty
// figure, 0 of 0.
TEST_F(SpeedTestTest, AnUnreachableListStillEndsWithOneEmptyFigure) {
  const int closed_port = [] {  // bound for a moment, never listened on
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return static_cast<int>(ntohs(addr.sin_port));
  }();
  const std::string dead = "https://127.0.0.1:" + std::to_string(closed_port);
  ASSERT_EQ(zvmorvik::ZVGlobalEnvConfig::setGlobalEnv(
                (R"({"kivo_env":{"speed_test":{"req_url":")" + dead + R"(/req","report_url":")" + dead +
                 R"(/report"}}})")
                    .c_str()),
            0);
  // RunToEnd() would not do here: the report address is dead too, so reports_ stays empty and only
  // the listener shows the end.
  test_->Start(param_);
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return !listener_->calls().empty(); }, std::chrono::seconds(30)));
  const auto calls = listener_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].info.ip, "");
  EXPECT_EQ(calls[0].finished, 0u);
  EXPECT_EQ(calls[0].total, 0u);
  EXPECT_EQ(KIVOSpeedTest::GetLastResult(), "");
}

TEST_F(SpeedTestTest, AProbeCountOutsideOneToAThousandIsRefused) {
  // Both values next to the allowed range, 0 and 1001, and a negative one.
  for (int packet_num : {-1, 0, 1001}) {
    SCOPED_TRACE(packet_num);
    AccessPoint ap(Echo);
    {
      // Without this, the second pass could take the first pass's report for its own.
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.clear();
    }
    Answer({{"k1", ap.port()}}, packet_num, 0, 200);
    RunToEnd();
    EXPECT_EQ(KIVOSpeedTest::GetLastResult(), "");
    EXPECT_TRUE(ap.probes().empty());
  }
}

TEST_F(SpeedTestTest, AZeroIntervalIsPacedAtOneMillisecond) {
  AccessPoint ap(Echo);
  Answer({{"k1", ap.port()}}, 20, 0, 1000);
  const auto before = Clock::now();
  RunToEnd();
  // Fatal on mismatch, because back() below needs at least one probe.
  ASSERT_EQ(ap.probes().size(), 20u);
  // Twenty probes at least 1 ms apart span at least 19 ms. Arrival times can
  // bunch up when the receiving thread runs late, so the bound is taken from
  // before the first send: the last probe cannot arrive before it was sent.
  EXPECT_GE(ap.probes().back().at - before, std::chrono::milliseconds(19));
}

TEST_F(SpeedTestTest, FiveProbesOneHundredMsApartAndTheWaitEndsAtTheFifthEcho) {
  AccessPoint ap(Echo);
  Answer({{"k1", ap.port()}}, 5, 100, 1000, 100);
  json::Value report = RunToEnd();
  const auto probes = ap.probes();
  ASSERT_EQ(probes.size(), 5u);
  Clock::time_point answered;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    answered = answered_at_;
  }
  // Each probe waits its interval first: probe j leaves no earlier than
  // j x 100 ms after the answer was served.
  for (size_t i = 0; i < probes.size(); ++i) {
    // With 5 ms of tolerance the first probe may arrive from 95 ms on, the fifth from 495 ms on.
    EXPECT_GE(probes[i].at - answered, milliseconds(100 * (i + 1)) - milliseconds(5)) << i;
    EXPECT_EQ(probes[i].j, i + 1);
    EXPECT_EQ(probes[i].ap, 1u);
    EXPECT_EQ(probes[i].key, "k1");
    const auto& b = probes[i].bytes;
    ASSERT_EQ(b.size(), 100u);
    EXPECT_EQ(b[0], 0x02);
    EXPECT_EQ(Be16(&b[1]), 100);
    EXPECT_EQ(Be16(&b[7]), 725);
    EXPECT_EQ(Be32(&b[9]), 0x01020304u);  // tiny id 0x0102030405060708
    EXPECT_EQ(Be32(&b[13]), 0x05060708u);
    // Offsets from here on hold only for a two-byte key: 44 + 2 = 46.
    EXPECT_EQ(Be16(&b[46]), 0u);          // high half of the access-point number
    EXPECT_EQ(Be16(&b[50]), 5);           // PacketNum
    // P is 41: the filler takes bytes 58 to 98, and the end byte sits at 99.
    EXPECT_EQ(Be32(&b[54]), 100u - 2 - 57);
    EXPECT_EQ(b.back(), 0x03);
  }
  // The fifth echo ended the wait long before the 1,000 ms time-out.
  Clock::time_point reported;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reported = reports_.back().first;
  }
  EXPECT_LT(reported - probes.back().at, milliseconds(900));

  json::Value entry = Entry(report, 0);
  EXPECT_EQ(entry["Ip"].ToString(), "127.0.0.1");
  EXPECT_EQ(entry["SpeedTestKey"].ToString(), "k1");
  // The report counts loss in ten-thousandths, the listener in fractions: 10000 here and 1.0f
  // further down are the same full loss.
  EXPECT_EQ(entry["UpLostRate"].ToInt(), 0);
  EXPECT_EQ(entry["DownLostRate"].ToInt(), 10000) << "no down datagrams announced";
  EXPECT_LT(entry["Rtt"].ToInt(), 900);
  EXPECT_EQ(report["ReqBody"]["TerminalType"].ToInt(), 7);
  const auto calls = listener_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].finished, 1u);
  EXPECT_EQ(calls[0].total, 1u);
  EXPECT_EQ(calls[0].info.upLostRate, 0.0f);
  EXPECT_EQ(calls[0].info.downLostRate, 1.0f);
  EXPECT_EQ(KIVOSpeedTest::GetLastResult(), json::Serialize(json::Deserialize(
                                                R"({"AccessList":[)" + json::Serialize(entry) + "]}")));
}

TEST_F(SpeedTestTest, NoEchoGivesTimeoutRttAndFullLoss) {
  AccessPoint ap(Silent);
  Answer({{"k1", ap.port()}}, 3, 20, 300);
  const auto before = Clock::now();
  json::Value report = RunToEnd();
  EXPECT_GE(Clock::now() - before, milliseconds(300));
  json::Value entry = Entry(report, 0);
  // With no echo to measure, the round trip is given as the whole Timeout from the answer.
  EXPECT_EQ(entry["Rtt"].ToInt(), 300);
  EXPECT_EQ(entry["UpLostRate"].ToInt(), 10000);
  EXPECT_EQ(entry["DownLostRate"].ToInt(), 10000);
  EXPECT_EQ(ap.probes().size(), 3u);
}

TEST_F(SpeedTestTest, ServiceCountOfReceivedProbesWins) {
  // Echoes 1-4, then the count 730 of 4, then the echo of 5.
  AccessPoint ap([](const AccessPoint::Probe& p, AccessPoint& a) {
    // The count goes out before the fifth echo, since that echo ends the wait and a later count
    // could be missed.
    if (p.j == 5) a.Send(ServiceDatagram(kUpCount, 0, p.key, p.ap, 4));
    Echo(p, a);
  });
  Answer({{"k1", ap.port()}}, 5, 20, 1000);
  json::Value report = RunToEnd();
  // All five echoes arrived, which alone would mean no loss. The service's count of 4 gives (5 -
  // 4) / 5, or 2000.
  EXPECT_EQ(Entry(report, 0)["UpLostRate"].ToInt(), 2000);
}

TEST_F(SpeedTestTest, DownDatagramExtendsTheFinalWait) {
  // No echoes. 80 ms after probe 2 a down datagram (1 of 2) asks for 3,000 ms
  // more: the wait, which would end 300 ms after the burst, lasts until then.
  AccessPoint ap([](const AccessPoint::Probe& p, AccessPoint& a) {
    // Probe 2 is the last of the burst, and 80 ms later is still well inside the 300 ms wait.
    if (p.j == 2) {
      a.SendLater(ServiceDatagram(kDown, 0, p.key, p.ap, 2, 3000),
                  milliseconds(80));
    }
  });
  Answer({{"k1", ap.port()}}, 2, 20, 300);
  json::Value report = RunToEnd();
  const auto sent = ap.sent_at();
  ASSERT_EQ(sent.size(), 1u);
  Clock::time_point reported;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reported = reports_.back().first;
  }
  EXPECT_GE(reported - sent[0], milliseconds(3000));
  json::Value entry = Entry(report, 0);
  // Two down datagrams were announced and one came, so half is lost; without any echo or count,
  // the whole way up is.
  EXPECT_EQ(entry["DownLostRate"].ToInt(), 5000);
  EXPECT_EQ(entry["UpLostRate"].ToInt(), 10000);
}

TEST_F(SpeedTestTest, RefusalOfOneAccessPointSkipsItAndTheNextFollows) {
  AccessPoint refusing([](const AccessPoint::Probe& p, AccessPoint& a) {
    // A value of 0 in the echo is the refusal; Echo() sends 1.
    a.Send(ServiceDatagram(kEcho, p.j, p.key, p.ap, 0));
  });
  AccessPoint good(Echo);
  // Probes 500 ms apart: the refusal of probe 1 must be read before probe 2
  // is due, which a loaded machine can miss by more than a 20 ms interval.
  Answer({{"k1", refusing.port()}, {"k2", good.port()}}, 5, 500, 1000);
  json::Value report = RunToEnd();
  EXPECT_EQ(refusing.probes().size(), 1u) << "the refusal ends the burst";
  json::Array list = report["ReqBody"]["AccessList"].ToArray();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["SpeedTestKey"].ToString(), "k2");
  const auto calls = listener_->calls();
  ASSERT_EQ(calls.size(), 1u);
  // The refused access point gets no call of its own but still counts as finished, so the single
  // call already says 2 of 2.
  EXPECT_EQ(calls[0].finished, 2u);
  EXPECT_EQ(calls[0].total, 2u);
}

TEST_F(SpeedTestTest, StopEndsTheMeasurementAndReportsWhatWasGathered) {
  AccessPoint first(Echo);
  AccessPoint second(Echo);
  // The first access point's burst completes; the test stops once the
  // second one's first probe arrived.
  Answer({{"k1", first.port()}, {"k2", second.port()}}, 100, 5, 1000);
  // A burst of 100 probes 5 ms apart lasts about half a second, which leaves time for Stop() to
  // land inside the second one.
  test_->Start(param_);
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return !second.probes().empty(); }, std::chrono::seconds(30)));
  const auto stop_at = Clock::now();
  test_->Stop();
  ASSERT_TRUE(kivo::test::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    return !reports_.empty() && !test_->isRunningForTesting();
  }));
  EXPECT_LT(Clock::now() - stop_at, milliseconds(5000));
  std::string body;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    body = reports_.back().second;
  }
  json::Value report = json::Deserialize(body);
  json::Array list = report["ReqBody"]["AccessList"].ToArray();
  // The second access point's burst was cut off, so it is left out, not reported with partial
  // figures.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["SpeedTestKey"].ToString(), "k1");
  EXPECT_EQ(list[0]["UpLostRate"].ToInt(), 0);
  EXPECT_NE(KIVOSpeedTest::GetLastResult().find("k1"), std::string::npos);
  EXPECT_LT(second.probes().size(), 100u);
}

TEST_F(SpeedTestTest, StartWhileRunningIsIgnored) {
  AccessPoint ap(Echo);
  Answer({{"k1", ap.port()}}, 3, 20, 1000);
  test_->Start(param_);
  KIVOSpeedTestParam other = param_;
  // Marks the second request: had it been taken, the service would have seen 99 instead of 7.
  other.terminalType = 99;
  test_->Start(other);
  RunToEnd();  // its own Start is ignored too while the first still runs
  size_t access_requests = 0;
  for (const auto& r : server_.requests()) {
    if (r.target == "/req") {
      ++access_requests;
      EXPECT_EQ(json::Deserialize(r.body)["ReqBody"]["TerminalType"].ToInt(), 7);
    }
  }
  EXPECT_EQ(access_requests, 1u);
  // Once the report is answered a new test may start.
  test_->Start(other);
  ASSERT_TRUE(kivo::test::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first run's report is still in the list, so the new run is over at two.
    return reports_.size() == 2 && !test_->isRunningForTesting();
  }));
}

TEST_F(SpeedTestTest, DatagramsFromElsewhereOrMalformedAreDropped) {
  // Each echo comes from another port of the access point's host, plus a
  // datagram whose key length points past its end; neither counts.
  AccessPoint ap([](const AccessPoint::Probe& p, AccessPoint& a) {
    a.Send(ServiceDatagram(kEcho, p.j, p.key, p.ap, 1), true);
    std::vector<uint8_t> bad = ServiceDatagram(kUpCount, 0, p.key, p.ap, 3);
    // The low byte stays 2 from "k1", so the length reads 0x0302 = 770 in a datagram of 57 bytes.
    // Had it been accepted, its count of 3 would have meant no loss.
    bad[42] = 0x03;  // key length 0x0302: far past the end
    a.Send(bad);
  });
  Answer({{"k1", ap.port()}}, 3, 20, 300);
  json::Value report = RunToEnd();
  json::Value entry = Entry(report, 0);
  // The same figures as for a silent access point: full loss and the Timeout as round trip.
  EXPECT_EQ(entry["UpLostRate"].ToInt(), 10000);
  EXPECT_EQ(entry["Rtt"].ToInt(), 300);
}

TEST_F(SpeedTestTest, PacketLengthTooShortForTheKeySkipsTheAccessPoint) {
  AccessPoint first(Echo);
  AccessPoint second(Echo);
  // PacketLen 60 holds a key of at most 3 bytes.
  Answer({{"long-key", first.port()}, {"k2", second.port()}}, 2, 20, 1000, 60);
  json::Value report = RunToEnd();
  // An eight-byte key needs 57 + 8 = 65 bytes, more than the 60 allowed.
  EXPECT_TRUE(first.probes().empty());
  json::Array list = report["ReqBody"]["AccessList"].ToArray();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["SpeedTestKey"].ToString(), "k2");
  ASSERT_EQ(second.probes().size(), 2u);
  // "k2" needs only 59 bytes; one byte of filler brings the probe to PacketLen.
  EXPECT_EQ(second.probes()[0].bytes.size(), 60u);
}

TEST_F(SpeedTestTest, KeyFromTheServiceReplacesTheRecordKey) {
  // The first echo carries a new key: later probes and the result use it.
  AccessPoint ap([](const AccessPoint::Probe& p, AccessPoint& a) {
    a.Send(ServiceDatagram(kEcho, p.j, "new", p.ap, 1));
  });
  Answer({{"k1", ap.port()}}, 3, 100, 1000);
  json::Value report = RunToEnd();
  const auto probes = ap.probes();
  ASSERT_EQ(probes.size(), 3u);
  // The first probe leaves before any answer can have arrived, so it still has the key from the
  // list.
  EXPECT_EQ(probes[0].key, "k1");
  EXPECT_EQ(probes[2].key, "new");
  EXPECT_EQ(Entry(report, 0)["SpeedTestKey"].ToString(), "new");
}

TEST_F(SpeedTestTest, OwnerPassesProgressOnWhileTheHostDelegateExists) {
  // The probes as the room session owns them. The ping tool gets a socket
  // that reaches nothing and no targets; the speed test talks to loopback.
  zvmorvik::PingTool::Environment ping_env;
  ping_env.open_socket = [](bool* datagram) {
    *datagram = true;
    return socket(AF_INET, SOCK_DGRAM, 0);
  };
  // No name resolves, and the gateway lookup and report below are stubs too, so the ping side
  // stays out of the speed test's results.
  ping_env.resolve = [](const std::string&, sockaddr_storage*, socklen_t*) { return false; };
  ping_env.default_gateway = [](uint32_t*) { return -1; };
  ping_env.send_report = [](zvmorvik::QualityTestResultReqBody*) {};
  auto owner = std::make_shared<kivo::test::NetworkOwnerDouble>(ping_env);
  zvmorvik::JQ_SDKPingPolicy policy;
  policy.uint32_ping_flag = 0x2;
  owner->EnterRoom(policy);
  // For this code the owner signals a time-out to the ping tool before asking for its report.
  owner->OnEnterResult(-3308);

  AccessPoint ap(Echo);
  // Both entries point at the same socket; only key and access-point number tell their probes
  // apart.
  Answer({{"k1", ap.port()}, {"k2", ap.port()}}, 2, 20, 1000);
  auto host = std::make_shared<Listener>();
  // Reports are not cleared between the two runs, so the caller passes the running total: 1 after
  // the first, 2 after the second.
  auto finished = [&](size_t reports) {
    return kivo::test::WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return reports_.size() == reports && !owner->speed().isRunningForTesting();
    });
  };
  owner->StartSpeedTest(5, "u", "s", host);
  ASSERT_TRUE(finished(1));
  const auto calls = host->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].finished, 1u);
  EXPECT_EQ(calls[1].finished, 2u);
  EXPECT_EQ(calls[1].total, 2u);
  EXPECT_EQ(calls[1].info.ip, "127.0.0.1");
  // Request 0 is the access-point request. The caller gave no terminal type, so this one was
  // filled in by the owner.
  EXPECT_EQ(json::Deserialize(server_.requests()[0].body)["ReqBody"]["TerminalType"].ToInt(),
            static_cast<int>(kivo::test::NetworkOwnerDouble::kTerminalType));

  // With the host's delegate gone the figures go nowhere.
  std::weak_ptr<Listener> gone = host;
  host.reset();
  // The weak pointer has already expired, so the owner's lock() yields null and it drops each
  // figure; the run itself must still finish and report.
  owner->StartSpeedTest(5, "u", "s", gone);
  ASSERT_TRUE(finished(2));
  owner->ExitRoom();
  owner.reset();
}

}  // namespace
