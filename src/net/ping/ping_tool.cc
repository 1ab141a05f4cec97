/*
 * Measures loss and round-trip time to a list of hosts and to the default gateway, with ICMP
 * echoes over one non-blocking socket. Public calls hand their work to a looper, where the tasks,
 * the shared buffer and the socket are used. Start registers the socket and builds the targets;
 * ApplyPolicy starts or stops the gateway pings and the sweep timer. A trigger (timer, timeout,
 * push or weak network) begins a sweep: ticks send requests, HandleReply matches answers to tasks,
 * and Report sends the figures and clears the counters. A generation number keeps callbacks of an
 * ended sweep from acting.
 */
#include "net/ping/ping_tool.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/icmp.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "base/log/zvc_log.h"
#include "base/loop/io_looper.h"
#include "base/loop/location.h"
#include "base/status/zvc_status_recorder.h"
#include "base/time/zvc_time.h"
#include "base/util/zvc_system_util.h"
#include "net/env/zv_global_env_config.h"
#include "net/ping/icmp_echo.h"
#include "net/probe/zvg_connect_util.h"
#include "telemetry/key_point_report.h"
#include "telemetry/online_log.h"
#include "telemetry/ping_report.h"

// kTag is passed as the first argument after the format, so each format must begin with a %s for
// it.
#define PING_LOG(level, format, ...) \
  zvf_log(level, __FILE__, __LINE__, __FUNCTION__, format, kTag, ##__VA_ARGS__)

namespace zvmorvik {
namespace {

constexpr char kTag[] = "PingTool:";
constexpr size_t kInitialBufferSize = 1428;
constexpr size_t kBufferSlack = 28;  // IPv4 header and ICMP header around the payload

// Tries a raw socket first, which needs privileges on Linux, and then a datagram ICMP socket. The
// flag matters later: a raw socket delivers the IPv4 header before the message and a datagram one
// does not.
int OpenIcmpSocket(bool* datagram) {
  int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd >= 0) {
    *datagram = false;
    // A raw socket gets a copy of every ICMP message the host receives
    // (other programs' echoes, every port-unreachable a closed UDP port
    // sends back); only echo replies are ours to read, so the kernel drops
    // the rest rather than waking the tool's thread for each.
    icmp_filter filter{};
    // A set bit blocks that ICMP type. ICMP_ECHOREPLY is 0, so the mask 0xFFFFFFFE lets type 0
    // through and blocks types 1 to 31.
    filter.data = ~(1U << ICMP_ECHOREPLY);
    // A failure is not fatal, because HandleReply discards other message types itself; the filter
    // saves wakeups.
    if (setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof(filter)) != 0) {
      PING_LOG(kLevelWarn, "%s ICMP filter not set, error:%d", errno);
    }
    return fd;
  }
  fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  if (fd >= 0) {
    *datagram = true;
    return fd;
  }
  return -1;
}

// Takes the first address of the lookup, which may be IPv6; BuildTasks sorts that out. The stream
// type is a hint that avoids one entry per socket type for the same address. The lookup can block
// the calling thread.
bool ResolveFirst(const std::string& host, sockaddr_storage* addr, socklen_t* len) {
  addrinfo hints{};
  hints.ai_flags = AI_ADDRCONFIG;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return false;
  memset(addr, 0, sizeof(*addr));
  memcpy(addr, result->ai_addr, std::min<size_t>(result->ai_addrlen, sizeof(*addr)));
  *len = result->ai_addrlen;
  freeaddrinfo(result);
  return true;
}

void SendToKeyPointReport(QualityTestResultReqBody* body) {
  ZVCKeyPointReportModule::getInstance()->sendPingReport(body);
}

std::string Dotted(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text));
  return text;
}

std::string Dotted(uint32_t network_order) {
  in_addr a{};
  a.s_addr = network_order;
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, text, sizeof(text));
  return text;
}

void SetStatus(int key, long long value) {
  ZVCStatusRecorder::sharedInstance()->setValue(kZVCStatusLocalID, key, value);
}

}  // namespace

// Host, identifier, destination and limits stay, so the same task can run in the next sweep. With
// seq back at 0 its next request carries 1.
void PingTask::Reset() {
  seq = 0;
  received = 0;
  sent = 0;
  max_rtt = 0;
  avg_rtt = 0;
  last_request_ms = 0;
  answered.clear();
}

PingTool::PingTool() : PingTool(Environment()) {}

// Each hook the caller left empty gets its real implementation, so later code can call these
// without testing them. on_request has no default and is tested before use.
PingTool::PingTool(Environment environment) : env_(std::move(environment)) {
  if (!env_.open_socket) env_.open_socket = OpenIcmpSocket;
  if (!env_.resolve) env_.resolve = ResolveFirst;
  if (!env_.default_gateway) env_.default_gateway = zv_getdefaultgateway;
  if (!env_.gateway_pings_disabled) {
    env_.gateway_pings_disabled = [] { return ZVCSystemUtil::isVersionNoLessThan("14.0"); };
  }
  if (!env_.send_report) env_.send_report = SendToKeyPointReport;

  looper_ = std::make_shared<ZVCIOLooper>("PingToolThread", true);
  looper_->Start();
  buffer_.resize(kInitialBufferSize);
  gateway_task_.id = kGatewayTaskId;
  // If this fails, socket_fd_ is -1 and Start returns without doing anything.
  OpenSocket();
  LoadDefaults();
  // Zero stands for no gateway answer yet; UpdateNetworkQuality tests for it.
  SetStatus(kStatusGatewayTime, 0);
}

PingTool::~PingTool() {
  const int64_t fd = socket_fd_.load();
  // The tool is already expired here: the listener drops its entry by number.
  if (registered_ && fd >= 0) looper_->RemoveIODispatcher(std::weak_ptr<ZVCIOEventDispatcher>(), fd);
  // The looper is stopped before the descriptor is closed, because the system may hand the same
  // number to another open in the process.
  looper_->Stop();
  CloseSocket();
}

// These settings hold until a policy arrives. The tasks are not built here; Start does that.
void PingTool::LoadDefaults() {
  flag_ = kDefaultFlag;
  payload_size_ = kDefaultPayload;
  interval_ms_ = kDefaultIntervalMs;
  count_ = kDefaultCount;
  spacing_ms_ = kMinSpacingMs;
  weak_quality_ = kDefaultWeakQuality;
  weak_count_ = kDefaultWeakCount;
  ip_list_ = ZVGlobalEnvConfig::curEnvPingIPList();
}

bool PingTool::OpenSocket() {
  bool datagram = false;
  const int fd = env_.open_socket(&datagram);
  if (fd < 0) {
    PING_LOG(kLevelError, "%s create icmp socket error fd:%d", fd);
    socket_fd_ = -1;
    return false;
  }
  datagram_ = datagram;
  // Linux has no per-socket SIGPIPE switch; sends pass MSG_NOSIGNAL instead.
  PING_LOG(kLevelInfo, "%s create icmp socket fd:%d datagram:%d", fd, datagram ? 1 : 0);
  const int flags = fcntl(fd, F_GETFL, 0);
  // A failure is logged and the socket is kept. HandleReadEvent relies on non-blocking mode to get
  // EAGAIN instead of waiting when nothing is there to read.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    zvf_log(kLevelError, __FILE__, __LINE__, __FUNCTION__,
            "PingTool socket make nonblocking failed|fd:%d|error:%d", fd, errno);
  }
  socket_fd_ = fd;
  return true;
}

void PingTool::CloseSocket() {
  // The exchange leaves -1 behind, so a second call finds nothing to close and cannot hit a reused
  // descriptor number.
  const int fd = static_cast<int>(socket_fd_.exchange(-1));
  if (fd < 0) return;
  if (close(fd) != 0) {
    zvf_log(kLevelError, __FILE__, __LINE__, __FUNCTION__,
            "PingTool socket close failed|fd:%d|error:%d", fd, errno);
  }
  PING_LOG(kLevelInfo, "%s close icmp socket fd:%d datagram:%d", fd, datagram_ ? 1 : 0);
}

// Replaces a failed socket while the tasks and their counters stay. The dispatcher must go first,
// while socket_fd_ still holds the number it was registered under. If no new socket opens,
// registered_ stays false, so later code does not try to remove an entry that is not there.
void PingTool::ResetSocket() {
  DisableEvents(kDispatcherEventRead | kDispatcherEventWrite, true);
  if (registered_) {
    looper_->RemoveIODispatcher(Weak(), socket_fd_.load());
    registered_ = false;
  }
  CloseSocket();
  if (OpenSocket()) {
    EnableEvents(kDispatcherEventRead, false);
    looper_->AddIODispatcher(Weak());
    registered_ = true;
  }
}

// ---------------------------------------------------------------- public

void PingTool::Start() {
  // The closure holds a weak reference, so a queued call does not keep the tool alive and does
  // nothing once the tool is gone.
  looper_->RunTask(ZV_FROM_HERE, [weak = Weak()] {
    auto self = weak.lock();
    // A second Start is ignored, as is one without a socket.
    if (!self || self->started_ || self->socket_fd_ < 0) return;
    PING_LOG(kLevelInfo, "%s start flag:%d", static_cast<int>(self->flag_.load()));
    self->EnableEvents(kDispatcherEventRead, false);
    self->looper_->AddIODispatcher(weak);
    self->registered_ = true;
    self->BuildTasks();
    self->started_ = true;
  });
}

// Events go off first, then the periodic jobs. If a sweep is running, StopPingIPListTask reports
// it and clears what it reported, so the Report further down adds just what is left, such as
// gateway pings made outside a sweep.
void PingTool::Stop() {
  looper_->RunTask(ZV_FROM_HERE, [weak = Weak()] {
    auto self = weak.lock();
    if (!self || !self->started_) return;
    PING_LOG(kLevelInfo, "%s stop flag:%d", static_cast<int>(self->flag_.load()));
    self->DisableEvents(kDispatcherEventRead | kDispatcherEventWrite, true);
    if (self->registered_) {
      self->looper_->RemoveIODispatcher(weak, self->socket_fd_.load());
      self->registered_ = false;
    }
    self->StopPingGatewayTask();
    self->StopPingIPListTask();
    self->StopPingIPListTimer();
    self->Report();
    self->started_ = false;
  });
}

void PingTool::SetPingPolicy(const JQ_SDKPingPolicy& policy) {
  // The policy is captured by value because the caller's object may be gone when the closure runs.
  looper_->PostTask(ZV_FROM_HERE, [weak = Weak(), policy] {
    if (auto self = weak.lock()) self->ApplyPolicy(policy);
  });
}

void PingTool::SignalTimeOut() {
  looper_->RunTask(ZV_FROM_HERE, [weak = Weak()] {
    auto self = weak.lock();
    if (!self) return;
    // sweep_task_id_ is 0 after a stop and -1 after a sweep that ran to its end; both mean idle.
    // It keeps its value while the last answers are awaited, so a trigger in that time is ignored.
    if (self->started_ && self->sweep_task_id_ <= 0 && (self->flag_ & kFlagTimeout) != 0) {
      PING_LOG(kLevelInfo, "%s start timeout ping");
      self->StartPingIPListTask();
    } else {
      PING_LOG(kLevelInfo, "%s ignore timeout ping when is pinging %d", self->sweep_task_id_);
    }
  });
}

void PingTool::ReceiveServerPush() {
  looper_->RunTask(ZV_FROM_HERE, [weak = Weak()] {
    auto self = weak.lock();
    if (!self) return;
    // A push needs no bit of its own: a sweep may start whenever the flag is not zero.
    if (self->started_ && self->sweep_task_id_ <= 0 && self->flag_ != 0) {
      PING_LOG(kLevelInfo, "%s start push ping");
      self->StartPingIPListTask();
    } else {
      PING_LOG(kLevelInfo, "%s ignore push ping when is pinging %d", self->sweep_task_id_);
    }
  });
}

// Counts weak readings in a row on the caller's thread and passes just the start of a sweep to the
// looper. A higher number means a worse network: a reading below the threshold resets the counter.
void PingTool::UpdateNetworkQuality(uint32_t quality) {
  const long long answered_at =
      ZVCStatusRecorder::sharedInstance()->getIntValue(kZVCStatusLocalID, kStatusGatewayTime);
  const long long now = static_cast<long long>(zvf_gettickcount());
  const bool gateway_fresh =
      answered_at != 0 && now - answered_at <= static_cast<long long>(kGatewayFreshMs);
  // While the gateway has answered within kGatewayFreshMs the reading is skipped altogether, and
  // the counter is neither raised nor reset.
  if (gateway_fresh || !started_) return;
  if (quality < weak_quality_.load()) {
    weak_counter_ = 0;
    return;
  }
  // fetch_add returns the old count, so adding 1 gives the number of this reading. With
  // weak_count_ at 3 the third weak reading goes on and the count starts again; with 0 or 1 each
  // weak reading does.
  if (weak_counter_.fetch_add(1) + 1 < weak_count_.load()) return;
  weak_counter_ = 0;
  looper_->RunTask(ZV_FROM_HERE, [weak = Weak()] {
    auto self = weak.lock();
    if (!self) return;
    if (self->sweep_task_id_ <= 0 && (self->flag_ & kFlagWeakNetwork) != 0) {
      PING_LOG(kLevelInfo, "%s start weak network ping task");
      self->StartPingIPListTask();
    }
  });
}

void PingTool::ReportPingResult() {
  looper_->RunTask(ZV_FROM_HERE, [weak = Weak()] {
    auto self = weak.lock();
    if (!self || !self->started_) return;
    PING_LOG(kLevelInfo, "%s ReportPingResult");
    self->Report();
  });
}

// ---------------------------------------------------------------- policy

void PingTool::ApplyPolicy(const JQ_SDKPingPolicy& policy) {
  // An invalid flag rejects the whole policy, so the settings in force stay as they are.
  if (policy.uint32_ping_flag == kFlagInvalid) {
    PING_LOG(kLevelInfo, "%s SetPingPolicy flag:%d invalid", static_cast<int>(policy.uint32_ping_flag));
    return;
  }
  PING_LOG(kLevelInfo, "%s SetPingPolicy flag:%d ip count:%d", static_cast<int>(policy.uint32_ping_flag),
           static_cast<int>(policy.rpt_ping_ip.size()));
  flag_ = policy.uint32_ping_flag;
  // An empty list keeps the current targets. Likewise a zero payload, interval or count selects
  // the default, while the two weak-network values are taken as given, zero included.
  if (!policy.rpt_ping_ip.empty()) ip_list_ = policy.rpt_ping_ip;
  const uint32_t payload = policy.uint32_payload_size == 0 ? kDefaultPayload : policy.uint32_payload_size;
  // A payload of 8 becomes 16 and one of 100000 becomes 65536.
  payload_size_ = std::clamp(payload, icmp::kMinPayload, icmp::kMaxPayload);
  interval_ms_ = policy.uint32_request_interval_ms == 0 ? kDefaultIntervalMs
                                                        : policy.uint32_request_interval_ms;
  count_ = policy.uint32_requests_per_target == 0 ? kDefaultCount : policy.uint32_requests_per_target;
  spacing_ms_ = std::max(policy.uint32_sweep_spacing_ms, kMinSpacingMs);
  weak_quality_ = policy.uint32_weak_quality;
  weak_count_ = policy.uint32_weak_count;
  if (buffer_.size() < payload_size_ + kBufferSlack) buffer_.resize(payload_size_ + kBufferSlack);
  // Tasks hold copies of the payload size and count, so they are rebuilt for the new values to
  // take effect.
  BuildTasks();

  // Must be set before the task starts, because OnGatewayTick returns at once while it is false.
  gateway_enabled_ = (flag_ & kFlagGateway) != 0 && !env_.gateway_pings_disabled();
  if (gateway_enabled_) {
    StartPingGatewayTask();
  } else {
    StopPingGatewayTask();
  }
  if ((flag_ & kFlagTimer) != 0) {
    StartPingIPListTimer();
  } else {
    StopPingIPListTimer();
  }
}

// Replaces all targets and resolves each host anew. A host that does not resolve gets no task,
// while one with an IPv6 address keeps a task without a destination.
void PingTool::BuildTasks() {
  tasks_.clear();
  for (const std::string& host : ip_list_) {
    PingTask task;
    task.host = host;
    task.payload_size = payload_size_;
    task.count = count_;
    // Each rebuild takes fresh identifiers, so until they wrap a late answer to an old task finds
    // no new one. After 65535 the next is kFirstTargetId.
    task.id = next_id_;
    // Identifiers stay above the gateway's when they wrap.
    next_id_ = next_id_ == UINT16_MAX ? kFirstTargetId : static_cast<uint16_t>(next_id_ + 1);
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (!env_.resolve(host, &addr, &len)) {
      PING_LOG(kLevelWarn, "%s parse host %s error", host.c_str());
      continue;
    }
    if (addr.ss_family == AF_INET6) {
      PING_LOG(kLevelWarn, "%s parse host ipv6 %s error", host.c_str());
    } else if (addr.ss_family == AF_INET && len > sizeof(sockaddr_in)) {
      PING_LOG(kLevelWarn, "%s parse host %s len > sizeof(sockaddr_in)", host.c_str());
    } else if (addr.ss_family == AF_INET) {
      memcpy(&task.dest, &addr, sizeof(sockaddr_in));
    } else {
      PING_LOG(kLevelWarn, "%s parse host %s error", host.c_str());
      continue;
    }
    tasks_[task.id] = std::move(task);
  }
}

PingTask* PingTool::FindTask(uint16_t id) {
  // The gateway task lives outside the map under its own fixed identifier, so a rebuild of the
  // targets leaves it alone.
  if (id == kGatewayTaskId) return &gateway_task_;
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------- requests

void PingTool::SendRequest(PingTask* task) {
  const int fd = static_cast<int>(socket_fd_.load());
  if (task->count == 0 || fd < 0) return;
  ++task->seq;
  // This time travels in the packet and comes back in the answer, so no send times are stored per
  // request. HandleReply must use the same clock; zvf_gettickcount serves for spacing and
  // freshness instead.
  task->last_request_ms = zvf_generatePTS_ms();
  // Uses the same clamp as BuildEchoRequest, which returns 0 if the buffer is too small.
  const size_t need = static_cast<size_t>(std::clamp(task->payload_size, icmp::kMinPayload,
                                                     icmp::kMaxPayload)) + kBufferSlack;
  if (buffer_.size() < need) buffer_.resize(need);
  const size_t len = icmp::BuildEchoRequest(buffer_.data(), buffer_.size(), task->id, task->seq,
                                            task->last_request_ms, task->payload_size);
  if (task->HasDest() && len > 0) {
    const ssize_t n = sendto(fd, buffer_.data(), len, MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&task->dest), sizeof(task->dest));
    if (n < 0) {
      PING_LOG(kLevelDebug, "%s send to %s failed error:%d", task->host.c_str(), errno);
    }
  }
  // Counted even when nothing went out, so an unreachable target shows up as loss. It also lets
  // the sweep end: OnSweepTick stops choosing a task once sent reaches count.
  ++task->sent;
  if (env_.on_request) env_.on_request(task->id, task->seq);
}

void PingTool::HandleReadEvent() {
  const int fd = static_cast<int>(socket_fd_.load());
  if (fd < 0) return;
  // The slack leaves room for the 20-byte IPv4 header of a raw socket and the 8-byte ICMP header.
  // Sending uses the same buffer, so a read overwrites the last request.
  const size_t want = static_cast<size_t>(payload_size_) + kBufferSlack;
  if (buffer_.size() < want) buffer_.resize(want);
  sockaddr_storage from{};
  socklen_t from_len = sizeof(from);
  const ssize_t n = recvfrom(fd, buffer_.data(), want, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < 0) {
    const int err = errno;
    PING_LOG(kLevelWarn, "%s CheckSocketError last error:%d", err);
    int code = -3;
    if (err == EINTR) {
      code = -1;
    } else if (err == EAGAIN || err == EWOULDBLOCK) {
      code = -2;
    } else if (err == ECONNRESET) {
      code = -4;
    }
    // An interrupted call or an empty queue is normal, and the next read event tries again. Other
    // errors replace the socket.
    if (code == -1 || code == -2) return;
    PING_LOG(kLevelWarn, "%s ResetSocket when error:%d", code);
    ResetSocket();
    return;
  }
  if (n == 0) {
    PING_LOG(kLevelWarn, "%s ResetSocket when error:%d", 0);
    ResetSocket();
    return;
  }
  if (from.ss_family != AF_INET) return;
  sockaddr_in source{};
  memcpy(&source, &from, sizeof(source));
  HandleReply(buffer_.data(), static_cast<size_t>(n), source);
}

void PingTool::HandleReply(const uint8_t* data, size_t len, const sockaddr_in& from) {
  icmp::EchoReply reply;
  size_t header = 0;
  const icmp::ParseResult parsed = icmp::ParseEchoReply(data, len, !datagram_, &reply, &header);
  if (parsed == icmp::kParseTooShort) {
    // For the log: a raw packet needs 20 + 18 = 38 bytes, or 24 + 18 = 42 if its header has one
    // option word. header is still 0 if the parser stopped before reading it.
    const size_t min = (datagram_ ? 0 : std::max(header, icmp::kIpv4HeaderLength)) + icmp::kEchoMinLength;
    PING_LOG(kLevelWarn, "%s receive not match min length:%d, receive len:%d", static_cast<int>(min),
             static_cast<int>(len));
    return;
  }
  if (parsed != icmp::kParseOk) {
    ++other_reads_;
    return;
  }

  PingTask* task = FindTask(reply.id);
  // On a datagram socket Linux puts its own identifier in the header, so the copy in the payload
  // finds the task.
  if (task == nullptr) task = FindTask(reply.id_copy);
  if (task == nullptr || !task->HasDest()) return;
  // An identifier alone is not enough: another host's answer, or one from a former gateway, must
  // not count for this task.
  if (from.sin_addr.s_addr != task->dest.sin_addr.s_addr) return;
  // Only answers to requests sent in this sweep, each sequence once, and
  // never more answers than requests.
  if (reply.seq > task->seq || task->received >= task->sent) return;
  // Indexed by sequence, so sequence 3 needs four entries. The test above keeps the size within
  // the requests sent.
  if (task->answered.size() <= reply.seq) task->answered.resize(static_cast<size_t>(reply.seq) + 1);
  if (task->answered[reply.seq]) return;

  const uint64_t now = zvf_generatePTS_ms();
  // If the clock went back, the unsigned subtraction below would wrap to a huge time. The sequence
  // is not marked as answered in that case.
  if (now < reply.time_ms) {
    PING_LOG(kLevelWarn, "%s Something is wrong, now_ts is:%d, but data_ts is：%d",
             static_cast<int>(now), static_cast<int>(reply.time_ms));
    return;
  }
  task->answered[reply.seq] = true;
  const uint64_t rtt64 = now - reply.time_ms;
  const uint32_t rtt = rtt64 > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(rtt64);
  task->max_rtt = std::max(task->max_rtt, rtt);
  // A running mean without stored samples: with 2 answers averaging 10, a third of 40 gives (40 +
  // 2 * 10) / 3 = 20. The product is 64-bit so that it cannot overflow, and the division
  // truncates.
  task->avg_rtt = static_cast<uint32_t>((static_cast<uint64_t>(rtt) +
                                         static_cast<uint64_t>(task->received) * task->avg_rtt) /
                                        (static_cast<uint64_t>(task->received) + 1));
  ++task->received;
  // The time stored here is what UpdateNetworkQuality takes as proof of a fresh gateway answer.
  if (task == &gateway_task_) {
    SetStatus(kStatusGatewayRtt, rtt);
    SetStatus(kStatusGatewayTime, static_cast<long long>(zvf_gettickcount()));
  }
}

PingTool::TestView PingTool::viewForTesting() const {
  // The values are positional and must follow the field order of TestView.
  TestView view{sweep_task_id_, timer_task_id_, gateway_task_id_, flag_.load(), payload_size_,
                interval_ms_,   count_,         spacing_ms_,      weak_quality_.load(),
                weak_count_.load(), ip_list_, {}, other_reads_};
  for (const auto& entry : tasks_) view.task_ids.push_back(entry.first);
  return view;
}

void PingTool::HandleError(int error) { PING_LOG(kLevelWarn, "%sHandleError:%d", error); }

// ---------------------------------------------------------------- report

void PingTool::Report() {
  QualityTestResultReqBody body;
  auto add = [&](PingTask& task) {
    // Skips tasks with no request since their last reset, which also keeps the division below from
    // dividing by zero.
    if (task.sent == 0) return;
    PingResult result;
    // The gateway task may have no host name and then goes by its address.
    result.set_str_ping_dest(task.host.empty() ? Dotted(task.dest) : task.host);
    result.set_uint32_rtt(task.avg_rtt);
    result.set_uint32_max_rtt(task.max_rtt);
    // (1 - received / sent) x 10,000, truncated, in integers; never below 0.
    const uint32_t received = std::min(task.received, task.sent);
    // With 3 sent and 2 received this is 1 * 10000 / 3 = 3333, that is 33.33 percent.
    result.set_uint32_loss(static_cast<uint32_t>(static_cast<uint64_t>(task.sent - received) * 10000 /
                                                 task.sent));
    PING_LOG(kLevelInfo, "%s %s\n", result.toString().c_str());
    body.add_ping_result(result);
    // Clearing right after adding means that the same figures do not enter two reports.
    task.Reset();
  };
  add(gateway_task_);
  for (auto& entry : tasks_) add(entry.second);
  if (body.ping_result_size() > 0) env_.send_report(&body);
}

// ---------------------------------------------------------------- sweeps

void PingTool::StartPingIPListTask() {
  const uint64_t now = zvf_gettickcount();
  // Limits sweeps from all triggers together: with a spacing of 60000 a start within 60100 ms of
  // the last one is dropped.
  if (now - last_sweep_start_ms_ < static_cast<uint64_t>(spacing_ms_) + 100) return;
  last_sweep_start_ms_ = now;
  // Must come before the resets, since it reports a sweep still running and they would wipe its
  // counters.
  StopPingIPListTask();
  for (auto& entry : tasks_) entry.second.Reset();
  // The gateway restarts as well, so its figures in the next report cover the same span as the
  // sweep.
  gateway_task_.Reset();
  const uint64_t generation = ++sweep_generation_;
  const int period = static_cast<int>(std::min<uint32_t>(interval_ms_, INT_MAX));
  sweep_task_id_ = looper_->PostPeriodTask(
      ZV_FROM_HERE, period,
      [weak = Weak(), generation] {
        if (auto self = weak.lock()) {
          // A tick may still be queued when its sweep is cancelled; the generation tells it apart
          // from the ticks of the sweep that followed.
          if (self->sweep_generation_ == generation) self->OnSweepTick();
        }
      },
      true);
  PING_LOG(kLevelInfo, "%s StartPingIPListTask taskid:%d", sweep_task_id_);
}

// Each tick walks the tasks from the first and sends at most kRequestsPerTick, one per task, so
// earlier targets finish first. If that limit were 2, with three targets and a count of 3, ticks 1
// to 3 would serve the first two, ticks 4 to 6 the third, and tick 7 would find nothing and begin
// the end phase.
void PingTool::OnSweepTick() {
  uint32_t sent = 0;
  for (auto& entry : tasks_) {
    PingTask& task = entry.second;
    if (task.sent >= task.count) continue;
    SendRequest(&task);
    if (++sent >= kRequestsPerTick) break;
  }
  if (sent > 0) return;
  // Sending is over, but answers may still be on their way, so the report waits kSweepEndDelayMs
  // in a one-time task.
  looper_->CancelPeriodTask(sweep_task_id_);
  const uint64_t generation = sweep_generation_;
  looper_->PostPeriodTask(
      ZV_FROM_HERE, kSweepEndDelayMs,
      [weak = Weak(), generation] {
        auto self = weak.lock();
        // A sweep stopped or replaced meanwhile has been reported already.
        if (!self || self->sweep_generation_ != generation) return;
        // Marks the tool idle, so that the next trigger may start a sweep.
        self->sweep_task_id_ = -1;
        self->Report();
      },
      false);
}

void PingTool::StopPingIPListTask() {
  if (sweep_task_id_ <= 0) return;
  PING_LOG(kLevelInfo, "%s StopPingIPListTask taskid:%d", sweep_task_id_);
  looper_->CancelPeriodTask(sweep_task_id_);
  // The id of the delayed end report is not kept, so that task cannot be cancelled. Raising the
  // generation makes it return without a second report.
  ++sweep_generation_;
  sweep_task_id_ = 0;
  Report();
}

void PingTool::StartPingIPListTimer() {
  // A repeated policy replaces the timer, so the new spacing takes effect and two timers do not
  // run side by side.
  if (timer_task_id_ > 0) looper_->CancelPeriodTask(timer_task_id_);
  const int period = static_cast<int>(std::min<uint32_t>(spacing_ms_, INT_MAX));
  timer_task_id_ = looper_->PostPeriodTask(
      ZV_FROM_HERE, period,
      [weak = Weak()] {
        if (auto self = weak.lock()) self->OnTimerTick();
      },
      true);
  PING_LOG(kLevelInfo, "%s StartPingIPListTimer taskid:%d interval:%d", timer_task_id_, period);
}

void PingTool::StopPingIPListTimer() {
  if (timer_task_id_ > 0) {
    PING_LOG(kLevelInfo, "%s StopPingIPListTimer taskid:%d", timer_task_id_);
    looper_->CancelPeriodTask(timer_task_id_);
  }
  timer_task_id_ = 0;
}

void PingTool::OnTimerTick() {
  // Checked again on each tick, because the timer can run before Start or during a sweep begun by
  // another trigger.
  if (started_ && sweep_task_id_ <= 0 && (flag_ & kFlagTimer) != 0) {
    StartPingIPListTask();
  } else {
    PING_LOG(kLevelInfo, "%s ignore timer ping when is pinging %d", sweep_task_id_);
  }
}

// ---------------------------------------------------------------- gateway

void PingTool::StartPingGatewayTask() {
  if (gateway_task_id_ > 0) looper_->CancelPeriodTask(gateway_task_id_);
  gateway_task_id_ = looper_->PostPeriodTask(
      ZV_FROM_HERE, kGatewayPeriodMs,
      [weak = Weak()] {
        if (auto self = weak.lock()) self->OnGatewayTick();
      },
      true);
  PING_LOG(kLevelInfo, "%s StartPingGatewayTask taskid:%d", gateway_task_id_);
}

void PingTool::StopPingGatewayTask() {
  PING_LOG(kLevelInfo, "%s StopPingGatewayTask taskid:%d", gateway_task_id_);
  if (gateway_task_id_ > 0) looper_->CancelPeriodTask(gateway_task_id_);
  gateway_task_id_ = 0;
  // Clears the last answer time; otherwise a recent answer would go on holding back weak-network
  // sweeps after the pings ended.
  SetStatus(kStatusGatewayTime, 0);
}

void PingTool::OnGatewayTick() {
  // Stops a tick that was already queued when a policy turned gateway pings off.
  if (!gateway_enabled_) return;
  uint32_t gateway = 0;
  // Without a gateway this round is skipped, and the last destination and the counters stay.
  if (env_.default_gateway(&gateway) != 0) return;
  if (gateway != gateway_task_.dest.sin_addr.s_addr) {
    const std::string text = std::string(kTag) + " gateway change from " +
                             Dotted(gateway_task_.dest.sin_addr.s_addr) + " to " + Dotted(gateway);
    morvik::monitor::OnlineLog(2, text.c_str(), nullptr, 0, nullptr);
    zvf_log(kLevelInfo, __FILE__, __LINE__, __FUNCTION__, "%s", text.c_str());
  }
  gateway_task_.dest = sockaddr_in{};
  gateway_task_.dest.sin_family = AF_INET;
  gateway_task_.dest.sin_addr.s_addr = gateway;
  // Any non-zero count gets past the test in SendRequest. It does not limit the pings, since
  // OnSweepTick, which compares sent with count, does not visit this task.
  gateway_task_.count = 1;
  gateway_task_.payload_size = payload_size_;
  SendRequest(&gateway_task_);
}

}  // namespace zvmorvik
