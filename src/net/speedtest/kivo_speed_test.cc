/*
 * Runs a network speed test as a chain of tasks on loop_: fetch a list of access points over
 * HTTPS, probe them one after another over UDP, then upload the figures. Probing blocks loop_, so
 * datagrams have to arrive on another thread; OnRecvUDT updates the record of the access point
 * there and wakes the prober through cond_. The mutex_ guards the parameters, records and running
 * state that both sides share. Every test has a generation number, carried by its tasks, so that
 * late work of a stopped test cannot end a newer one.
 */
#include "net/speedtest/kivo_speed_test.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/log/zvc_log.h"
#include "base/loop/io_looper.h"
#include "base/loop/zvc_message_loop.h"
#include "net/env/zv_global_env_config.h"
#include "net/https/ckivo_http_send_recv.h"
#include "net/json/json.h"
#include "net/speedtest/speed_test_packet.h"

// A macro rather than a function, so that file, line and function name are those of the place that
// logs.
#define SPEED_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {
namespace {

using Clock = std::chrono::steady_clock;

// RunTest sends 1003, Measure refuses an answer whose Cmd is not 1004, and Report sends 1009.
constexpr int kCmdRequest = 1003;
constexpr int kCmdAnswer = 1004;
constexpr int kCmdReport = 1009;

// Shared by all test objects in the process, so two requests get different numbers until the
// counter wraps.
std::atomic<uint32_t> g_sequence{1};

std::mutex& LastResultMutex() {
  static std::mutex mutex;
  return mutex;
}

// Call with LastResultMutex held, since the reference gives direct access to the shared string.
std::string& LastResult() {
  static auto* result = new std::string;  // never destroyed
  return *result;
}

// A JSON integer for an unsigned 32-bit value. The library makes integers
// from int only, so values above INT_MAX are read back from their text.
json::Value U32(uint32_t v) {
  // For example, 3000000000 is above 2147483647, so it is parsed from the text "[3000000000]" and
  // taken out of the array. A double is the fallback if parsing does not give exactly one element.
  if (v <= static_cast<uint32_t>(INT_MAX)) return json::Value(static_cast<int>(v));
  json::Array wrapped = json::Deserialize("[" + std::to_string(v) + "]").ToArray();
  return wrapped.size() == 1 ? wrapped[0] : json::Value(static_cast<double>(v));
}

// Keeps the low 32 bits, so 4294967297 becomes 1; a value whose size matters must be range-checked
// before this call.
uint32_t ToU32(const json::Value& v) { return static_cast<uint32_t>(v.ToUInt64()); }

// Accepts numeric addresses only, since inet_pton resolves no names; a colon selects IPv6. On
// failure the output may be partly filled and must not be used.
bool MakeAddress(const std::string& ip, int port, sockaddr_storage* out) {
  memset(out, 0, sizeof(*out));
  // Checked before the cast to 16 bits, which would otherwise turn port 65616 into 80.
  if (port < 0 || port > 0xFFFF) return false;
  if (ip.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(out);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr) == 1;
  }
  auto* a4 = reinterpret_cast<sockaddr_in*>(out);
  a4->sin_family = AF_INET;
  a4->sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) == 1;
}

// Compares family, port and address field by field, because a memcmp of the whole storage would
// also compare padding and fields that do not identify the sender. Families other than IPv4 and
// IPv6 never match.
bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

// Whole milliseconds, rounded down (1.9 ms gives 1). A reversed pair gives 0, where a plain cast
// of the negative difference would give a huge unsigned number.
uint64_t MsBetween(Clock::time_point from, Clock::time_point to) {
  return to > from ? static_cast<uint64_t>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count())
                   : 0;
}

}  // namespace

// The channel is built from the member looper_, as the parameter has been moved from by then;
// looper_ must therefore stay declared before channel_. The delegate is not set here because
// weak_from_this() is still empty during construction.
KIVOSpeedTest::KIVOSpeedTest(std::shared_ptr<ZVCIOLooper> looper)
    : looper_(std::move(looper)),
      channel_(std::make_shared<KIVOUDPChannel>(looper_, true)),
      sender_(std::make_shared<CKIVOHttpSendRecv>()),
      loop_(std::make_shared<ZVCMessageLoop>()) {
  channel_->Start();
}

// A task holds a strong reference while it works, so no measurement is under way when this begins.
// Tasks still queued find their weak pointer expired and do nothing.
KIVOSpeedTest::~KIVOSpeedTest() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  cond_.notify_all();
  channel_->Close();
  loop_->stop();
}

void KIVOSpeedTest::SetCallback(std::weak_ptr<IKIVOSpeedTestCallback> callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = std::move(callback);
}

// Returns at once; the work happens in tasks on loop_. A test counts as running until its report
// is answered or Stop is called, and until then another Start is ignored.
void KIVOSpeedTest::Start(const KIVOSpeedTestParam& param) {
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) {
      SPEED_LOG(kLevelInfo, "[KIVOSpeedTest] start ignore when is running");
      return;
    }
    running_ = true;
    param_ = param;
    records_.clear();
    progress_calls_ = 0;
    // Separates this test from leftovers of the previous one. After Stop and a new Start, say from
    // 1 to 2, a report answer still carrying 1 leaves running_ alone.
    generation = ++generation_;
  }
  channel_->SetDelegate(weak_from_this());
  loop_->PostTask([weak = weak_from_this(), generation] {
    if (auto self = weak.lock()) self->RunTest(generation);
  });
}

// Only clears the flag and wakes the prober; it does not wait for the test to wind down, so tasks
// of this test may still run after it returns.
void KIVOSpeedTest::Stop() {
  SPEED_LOG(kLevelInfo, "[KIVOSpeedTest] stop");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  cond_.notify_all();
}

std::string KIVOSpeedTest::GetLastResult() {
  std::lock_guard<std::mutex> lock(LastResultMutex());
  return LastResult();
}

bool KIVOSpeedTest::isRunningForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

// Locks mutex_ itself, so callers must not hold it. Each call uses up one sequence number.
json::Value KIVOSpeedTest::RequestHead(uint32_t cmd) {
  KIVOSpeedTestParam param;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    param = param_;
  }
  json::Object head;
  head["Cmd"] = U32(cmd);
  head["SeqNo"] = U32(g_sequence.fetch_add(1));
  head["SdkAppId"] = U32(param.sdkAppId);
  head["UserId"] = json::Value(param.userId);
  head["UserSig"] = json::Value(param.userSig);
  return json::Value(std::move(head));
}

// ---------------------------------------------------------------- request

void KIVOSpeedTest::RunTest(uint64_t generation) {
  // Works on a copy, so that the lock is not held while the request is built and sent.
  KIVOSpeedTestParam param;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    param = param_;
  }
  SPEED_LOG(kLevelInfo,
            "[KIVOSpeedTest] start sdkAppID: %lu, userID: %s,terminalType: %d, sdkVerion: %lu",
            static_cast<unsigned long>(param.sdkAppId), param.userId.c_str(),
            static_cast<int>(param.terminalType), static_cast<unsigned long>(param.sdkVersion));
  json::Object request;
  request["ReqHead"] = RequestHead(kCmdRequest);
  json::Object body;
  body["TerminalType"] = U32(param.terminalType);
  body["SdkVersion"] = U32(param.sdkVersion);
  request["ReqBody"] = json::Value(std::move(body));
  const std::string text = json::Serialize(json::Value(std::move(request)));
  ZVCopyOnWriteBuffer buffer(text.data(), text.size());
  const int result = sender_->sendHttpsRequest(
      buffer, ZVGlobalEnvConfig::curEnvSpeedTestReqUrl(),
      [weak = weak_from_this(), generation](int code, ZVCopyOnWriteBuffer& answer,
                                            const std::map<std::string, std::string>&) {
        auto self = weak.lock();
        if (!self) return;
        // The answer is copied because the task runs after this callback has returned. Measuring
        // is posted to loop_ so that its long waits do not block the thread that delivers HTTP
        // answers.
        std::string text(reinterpret_cast<const char*>(answer.cdata()), answer.size());
        self->loop_->PostTask([weak, generation, code, text = std::move(text)] {
          if (auto test = weak.lock()) test->OnIPListResponse(generation, code, text);
        });
      });
  SPEED_LOG(kLevelInfo, "[KIVOSpeedTest] RequestSpeedTestIPList request result: %d", result);
}

void KIVOSpeedTest::OnIPListResponse(uint64_t generation, int code, const std::string& body) {
  SPEED_LOG(kLevelInfo, "[KIVOSpeedTest] RequestSpeedTestIPList response result: %d", code);
  // Empty when the list was refused; otherwise JSON text, possibly with only the access points
  // measured before a stop.
  const std::string result = Measure(generation, code, body);
  {
    std::lock_guard<std::mutex> lock(LastResultMutex());
    LastResult() = result;
  }
  {
    // A list that could not be fetched or was refused measures nothing: the
    // listener still hears of the end once, with an empty figure (0 of 0).
    std::lock_guard<std::mutex> lock(mutex_);
    // This also holds when the list was good but every entry in it was skipped.
    if (Running(generation) && progress_calls_ == 0) {
      if (auto callback = callback_.lock()) callback->onSpeedTestProgress(_KIVOSpeedInfo{}, 0, 0);
    }
  }
  // Sent for an empty result too, because the answer to the report is what clears running_ when
  // nobody calls Stop.
  Report(generation, result);
}

// ---------------------------------------------------------------- measure

std::string KIVOSpeedTest::Measure(uint64_t generation, int code, const std::string& body) {
  // Each refusal in this method returns an empty string, which differs from a valid run without
  // results: that gives an object with an empty AccessList.
  if (code != 0) return "";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Running(generation)) return "";
  }
  if (body.empty()) return "";
  json::Value root = json::Deserialize(body);
  if (root.GetType() != json::ObjectVal) return "";
  if (!root.HasKey("RspHead") || !root.HasKey("RspBody")) return "";
  json::Value head = root["RspHead"];
  json::Value rsp = root["RspBody"];
  // HasKeys is taken to return -1 when no key is missing. The presence checks come before the
  // fields are read and converted.
  if (head.HasKeys({"Cmd", "SeqNo", "ActionStatus", "ErrorInfo", "ErrorCode"}) != -1) return "";
  if (head["Cmd"].ToInt() != kCmdAnswer || head["ErrorCode"].ToInt() != 0) return "";
  if (rsp.HasKeys({"TinyId", "PacketNum", "Interval", "Timeout", "PacketLen", "AccessList"}) != -1) {
    return "";
  }
  const uint64_t tiny_id = rsp["TinyId"].ToUInt64();
  // The server chooses where the probes go and how many: a count outside
  // 1..1000 (a negative one reads as a huge one) is refused, and probes are
  // paced at least 1 ms apart.
  const double raw_num = rsp["PacketNum"].ToDouble();
  // Tested as a double, before ToU32 could wrap a huge count into the valid range, and written as
  // a negated range so that NaN is refused too. The bound also limits the size of sendTimes.
  if (!(raw_num >= 1 && raw_num <= kMaxPacketNum)) {
    SPEED_LOG(kLevelError, "[KIVOSpeedTest] refused: PacketNum %.0f outside 1..%u", raw_num, kMaxPacketNum);
    return "";
  }
  const uint32_t packet_num = ToU32(rsp["PacketNum"]);
  const uint32_t interval_ms = std::max<uint32_t>(kMinIntervalMs, ToU32(rsp["Interval"]));
  const uint32_t timeout_ms = ToU32(rsp["Timeout"]);
  const uint32_t packet_len = ToU32(rsp["PacketLen"]);
  json::Array access_list = rsp["AccessList"].ToArray();
  const uint32_t total = static_cast<uint32_t>(access_list.size());

  json::Value results{json::Array()};
  // Access points are numbered from 1 in list order. The probes carry this number and OnRecvUDT
  // uses it to find the record.
  for (uint32_t i = 0; i < total; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!Running(generation)) break;
    }
    if (!MeasureAccessPoint(generation, i + 1, access_list[i], tiny_id, packet_num, interval_ms,
                            timeout_ms, packet_len, total, &results)) {
      break;
    }
  }
  json::Object out;
  out["AccessList"] = std::move(results);
  return json::Serialize(json::Value(std::move(out)));
}

// Probes one access point in three steps: set up its record, send paced probes, then wait for late
// answers. True means go on with the next one, even if this one was skipped or stopped itself;
// false means the whole test has ended. Only a completed measurement adds to results.
bool KIVOSpeedTest::MeasureAccessPoint(uint64_t generation, uint32_t n, json::Value& element,
                                       uint64_t tiny_id, uint32_t packet_num, uint32_t interval_ms,
                                       uint32_t timeout_ms, uint32_t packet_len, uint32_t total,
                                       json::Value* results) {
  if (element.HasKeys({"SpeedTestKey", "Ip", "Port", "Type"}) != -1) return true;
  const std::string key = element["SpeedTestKey"].ToString();
  const std::string ip = element["Ip"].ToString();
  const int port = element["Port"].ToInt();
  (void)element["Type"].ToInt();  // read, not used
  sockaddr_storage addr{};
  if (!MakeAddress(ip, port, &addr)) {
    SPEED_LOG(kLevelError, "[KIVOSpeedTest] skip access point %s:%d: not an address", ip.c_str(), port);
    return true;
  }
  std::vector<uint8_t> probe;
  // A trial build that is not sent: it shows that the key fits into packet_len before a record is
  // created. The buffer is reused for the real probes.
  if (!speedtest::BuildProbe(packet_len, 1, tiny_id, key, n, packet_num, &probe)) {
    SPEED_LOG(kLevelError, "[KIVOSpeedTest] skip access point %s:%d: packet length %u cannot hold key of %u",
              ip.c_str(), port, packet_len, static_cast<unsigned>(key.size()));
    return true;
  }
  const auto interval = std::chrono::milliseconds(interval_ms);
  const auto timeout = std::chrono::milliseconds(timeout_ms);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The record, with its address, must be in place before the first Send, as OnRecvUDT drops
    // datagrams that match no record.
    TestResultAccessPoint& rec = records_[n];
    rec.ip = ip;
    rec.key = key;
    rec.upTotal = packet_num;
    // Probes count from 1, so slot 0 stays unused and 3 probes need 4 slots. A default time point
    // marks a probe not yet sent.
    rec.sendTimes.assign(packet_num + 1, TestResultAccessPoint::TimePoint());
    rec.done = false;
    rec.deadline = Clock::now() + timeout;
    rec.addr = addr;
  }
  SPEED_LOG(kLevelInfo, "[KIVOSpeedTest] start upload packects(%d) to %s:%d", static_cast<int>(packet_num),
            ip.c_str(), port);

  for (uint32_t j = 1; j <= packet_num; ++j) {
    std::string current_key;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Waiting on cond_ instead of sleeping lets Stop cut the pause short and frees mutex_ for
      // OnRecvUDT. The pause comes before the first probe too: 5 probes at 20 ms take about 100
      // ms.
      cond_.wait_for(lock, interval, [&] { return !Running(generation) || records_[n].done; });
      TestResultAccessPoint& rec = records_[n];
      if (!Running(generation) || rec.stopped) break;
      // Stamped before Send, so that even the fastest echo finds its send time.
      rec.sendTimes[j] = Clock::now();
      // Read again for every probe, because each accepted datagram may have replaced the key.
      current_key = rec.key;
    }
    if (!speedtest::BuildProbe(packet_len, j, tiny_id, current_key, n, packet_num, &probe)) {
      SPEED_LOG(kLevelError, "[KIVOSpeedTest] probe %u not sent: key of %u does not fit", j,
                static_cast<unsigned>(current_key.size()));
      // The skipped probe remains part of upTotal.
      continue;
    }
    // Sent without mutex_, so that receiving is not held up by the send.
    channel_->Send(ZVCopyOnWriteBuffer(probe.data(), probe.size()), j, &addr);
  }

  std::unique_lock<std::mutex> lock(mutex_);
  const auto now = Clock::now();
  // Gives the last probe a full timeout. The first deadline was set before sending, so it is the
  // earlier one unless a down datagram has pushed it back.
  const auto final_end = std::max(records_[n].deadline, now + timeout);
  SPEED_LOG(kLevelInfo, "[KIVOSpeedTest] wait %llu ms for speed test result",
            static_cast<unsigned long long>(MsBetween(now, final_end)));
  // A 728 may move the record's deadline while this waits.
  for (;;) {
    TestResultAccessPoint& rec = records_[n];
    if (!Running(generation) || rec.done) break;
    // Worked out anew on each pass, because an extension does not notify. If the end was 700 ms
    // and moved to 900, the wait returns at 700, finds the later end and waits again.
    const auto end = std::max(final_end, rec.deadline);
    if (Clock::now() >= end) break;
    cond_.wait_until(lock, end);
  }
  TestResultAccessPoint& rec = records_[n];
  // An access point that answered with a zero count gets no progress call and no entry, but the
  // others are still measured.
  if (rec.stopped) return true;
  if (!Running(generation)) return false;

  // The count reported by the service is preferred to the echoes counted here; 0 means that no
  // such report came. If both are 0, the round trip is given as the full timeout.
  const uint32_t received = rec.upRecv != 0 ? rec.upRecv : rec.upAck;
  const uint32_t rtt = received != 0 ? static_cast<uint32_t>(rec.rttSum / received) : timeout_ms;
  // More answers than probes (or down datagrams than announced) count as no
  // loss rather than a negative one.
  const uint32_t up_lost = rec.upTotal > received ? rec.upTotal - received : 0;
  const uint32_t down_lost = rec.downTotal > rec.downCount ? rec.downTotal - rec.downCount : 0;
  _KIVOSpeedInfo info;
  info.ip = rec.ip;
  info.rtt = rtt;
  // With 20 probes and 18 received, 2 are lost: the listener gets 0.1, and the report entry gets 2
  // * 10000 / 20 = 1000.
  info.upLostRate = rec.upTotal != 0 ? static_cast<float>(up_lost) / static_cast<float>(rec.upTotal) : 1.0f;
  // A downTotal of 0, as when no down datagram came, counts as complete loss.
  info.downLostRate =
      rec.downTotal != 0 ? static_cast<float>(down_lost) / static_cast<float>(rec.downTotal) : 1.0f;
  SPEED_LOG(kLevelInfo,
            "[KIVOSpeedTest] speed test result ip: %s, upAck: %u, upRecv: %u, upTotal: %u, "
            "downCount: %u, downTotal: %u, rtt: %d",
            rec.ip.c_str(), rec.upAck, rec.upRecv, rec.upTotal, rec.downCount, rec.downTotal,
            static_cast<int>(rtt));
  // Counted even if the listener is gone. Skipped access points are not counted, so the n passed
  // to the listener can have gaps.
  ++progress_calls_;
  if (auto callback = callback_.lock()) callback->onSpeedTestProgress(info, n, total);

  // Rates x 10,000 truncated, worked out in integers so that no rounding of
  // the float moves a whole number down by one.
  const uint32_t up_rate = rec.upTotal != 0
                               ? static_cast<uint32_t>(static_cast<uint64_t>(up_lost) * 10000 / rec.upTotal)
                               : 10000;
  const uint32_t down_rate =
      rec.downTotal != 0 ? static_cast<uint32_t>(static_cast<uint64_t>(down_lost) * 10000 / rec.downTotal)
                         : 10000;
  json::Object entry;
  entry["Ip"] = json::Value(rec.ip);
  entry["SpeedTestKey"] = json::Value(rec.key);
  entry["UpLostRate"] = U32(up_rate);
  entry["DownLostRate"] = U32(down_rate);
  entry["Rtt"] = U32(rtt);
  // The list is a separate array, so the extended version has to be stored back into results.
  json::Array list = results->ToArray();
  list.push_back(json::Value(std::move(entry)));
  *results = json::Value(std::move(list));
  return true;
}

// ---------------------------------------------------------------- report

void KIVOSpeedTest::Report(uint64_t generation, const std::string& result) {
  KIVOSpeedTestParam param;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    param = param_;
  }
  // Starts as an object so that the two fields below can be added even when the result is empty or
  // does not parse.
  json::Value body{json::Object()};
  if (!result.empty()) {
    json::Value parsed = json::Deserialize(result);
    if (parsed.GetType() == json::ObjectVal) body = parsed;
  }
  body["TerminalType"] = U32(param.terminalType);
  body["SdkVersion"] = U32(param.sdkVersion);
  json::Object request;
  request["ReqHead"] = RequestHead(kCmdReport);
  request["ReqBody"] = body;
  const std::string text = json::Serialize(json::Value(std::move(request)));
  ZVCopyOnWriteBuffer buffer(text.data(), text.size());
  const int sent = sender_->sendHttpsRequest(
      buffer, ZVGlobalEnvConfig::curEnvSpeedTestReportUrl(),
      [weak = weak_from_this(), generation](int code, ZVCopyOnWriteBuffer&,
                                            const std::map<std::string, std::string>&) {
        auto self = weak.lock();
        if (!self) return;
        self->loop_->PostTask([weak, generation, code] {
          auto test = weak.lock();
          if (!test) return;
          // The code is only logged: a failed upload ends the test just as a successful one does.
          SPEED_LOG(kLevelInfo, "[KIVOSpeedTest] ReportSpeedTestResult response result: %d", code);
          std::lock_guard<std::mutex> lock(test->mutex_);
          // A later test started meanwhile keeps running.
          if (test->generation_ == generation) test->running_ = false;
        });
      });
  SPEED_LOG(kLevelInfo, "[KIVOSpeedTest] ReportSpeedTestResult request result: %d", sent);
}

// ---------------------------------------------------------------- datagrams

void KIVOSpeedTest::OnRecvUDT(ZVCopyOnWriteBuffer buffer, const sockaddr_storage& from, uint64_t,
                              KivoStreamType, uint64_t) {
  if (buffer.size() <= 2) {
    SPEED_LOG(kLevelError, "[KIVOSpeedTest] Wrong size");
    return;
  }
  speedtest::ServiceDatagram d;
  // Parsed into a local before locking, so malformed input never touches the records.
  const speedtest::ParseResult parsed = speedtest::ParseServiceDatagram(buffer.cdata(), buffer.size(), &d);
  if (parsed != speedtest::kParseOk) {
    SPEED_LOG(kLevelError, "[KIVOSpeedTest] drop datagram of %u bytes: %s",
              static_cast<unsigned>(buffer.size()),
              parsed == speedtest::kParseKeyTooLong ? "key too long" : "too short");
    return;
  }
  // Taken before the lock, so that time spent waiting for mutex_ does not lengthen the measured
  // round trip.
  const auto now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = records_.find(d.ap);
  // Only the access point the probes went to may answer for it.
  if (it == records_.end() || !SameAddress(it->second.addr, from)) {
    SPEED_LOG(kLevelDebug, "[KIVOSpeedTest] drop datagram for access point %u from another sender", d.ap);
    return;
  }
  TestResultAccessPoint& rec = it->second;
  switch (d.command) {
    case speedtest::kCmdEcho:
      // An echo with count 0 ends this access point. Setting both flags stops further probes and
      // makes the prober discard the record.
      if (d.value == 0) {
        rec.done = true;
        rec.stopped = true;
        cond_.notify_all();
        SPEED_LOG(kLevelError, "[KIVOSpeedTest]stop test %s when recvCount is 0", rec.ip.c_str());
        return;
      }
      ++rec.upAck;
      // The probe number comes from the network, so it is checked against the size before
      // indexing. An echo for an unknown or unsent probe still counts in upAck but adds no time.
      if (d.probe < rec.sendTimes.size() && rec.sendTimes[d.probe] != TestResultAccessPoint::TimePoint() &&
          now >= rec.sendTimes[d.probe]) {
        rec.rttSum += MsBetween(rec.sendTimes[d.probe], now);
      }
      break;
    case speedtest::kCmdDown:
      ++rec.downCount;
      rec.downTotal = d.value;
      // Can only move the deadline later, so a short or reordered extension never cuts the wait.
      rec.deadline = std::max(rec.deadline, now + std::chrono::milliseconds(d.extra_wait_ms));
      break;
    case speedtest::kCmdUpCount:
      rec.upRecv = d.value;
      break;
    default:
      break;
  }
  if (d.command == speedtest::kCmdEcho || d.command == speedtest::kCmdDown ||
      d.command == speedtest::kCmdUpCount) {
    // Checked after each of the three commands, as any of them can complete the counts. Either
    // upAck or upRecv may satisfy the upward half; done then ends the final wait early.
    if ((rec.upAck == rec.upTotal || rec.upRecv == rec.upTotal) && rec.downCount == rec.downTotal) {
      rec.done = true;
      cond_.notify_all();
    }
  }
  // The newest key goes into the next probe and into the report entry. Unknown commands update it
  // too, while the zero-count echo returns before this.
  rec.key = d.key;
}

}  // namespace zvmorvik
