/*
 * Runs one clock synchronisation at a time and keeps its result as a millisecond offset added to a
 * steady local clock. UpdateNetworkTime starts the socket and the process thread; that thread
 * resolves the server, sends bursts of requests and waits, while OnRecvData checks the answers on
 * the network side and stores one offset per good answer. The samples pass between the two sides
 * under sample_mutex_. GetNtpResult then condenses them, and the loop stops the socket and looper
 * before it reports to the callback. The offset outlives the run, so GetNtpTimestamp goes on
 * working afterwards.
 */
#include "net/sntp/zvc_ntp_service.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>

#include "base/log/zvc_log.h"
#include "base/loop/io_looper.h"

#define NTP_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {
namespace {

// Twenty requests at this spacing take at least 600 ms per server.
constexpr int kSendIntervalMs = 30;
constexpr int64_t kWaitMs = 3000;
constexpr int kPollMs = 100;
// Ends the wait early. It lies above the three samples GetNtpResultOf needs, so a few lost answers
// do not cost the full 3 s.
constexpr size_t kEnoughSamples = 6;
constexpr size_t kMaxSamples = 20;
constexpr int64_t kMaxDeviationMs = 30;
constexpr int64_t kMaxDispersionMs = 100;
// Requests of the last three passes whose answers may still come in.
constexpr size_t kMaxSentStamps = 3 * ZVCNtpService::kRequestsPerServer;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Packs both halves of a stamp into one integer, so a request and the originate field of its
// answer can be compared exactly.
uint64_t StampKey(const ntp_timestamp_t& ts) {
  return (static_cast<uint64_t>(ts.seconds) << 32) | ts.fraction;
}

int64_t WallClockUs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  // Widening before the multiplication keeps the product out of 32-bit arithmetic where time_t is
  // that narrow.
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

}  // namespace

const char* const ZVCNtpService::kDefaultTimeServer = "localhost";

// The distance between wall clock and steady clock is taken once, here. Later changes to the
// system time therefore do not move GetSysTimestampNs, and the measured offset stays valid against
// it.
ZVCNtpService::ZVCNtpService(std::string time_server)
    : time_server_(std::move(time_server)), sys_time_diff_(WallClockUs() * 1000 - GetSteadyTimestampNs()) {
  NTP_LOG(kLevelInfo, "ZVCNtpService init, sys_time_diff_:%lld, sys_time_ns:%lld, steady_time_ns:%lld",
          static_cast<long long>(sys_time_diff_), static_cast<long long>(GetSysTimestampNs()),
          static_cast<long long>(GetSteadyTimestampNs()));
}

ZVCNtpService::~ZVCNtpService() {
  StopThreads();
  std::lock_guard<std::mutex> lock(thread_mutex_);
  // Destroying a joinable std::thread terminates the process. Joining is no option, because the
  // process thread may drop the last reference and then run this destructor itself.
  if (process_thread_.joinable()) process_thread_.detach();
}

int64_t ZVCNtpService::GetSteadyTimestampNs() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC_RAW, &ts) != 0) {
    NTP_LOG(kLevelError,
            "ZVCNtpService GetSteadyTimestampNs failed due to clock_gettime(CLOCK_MONOTONIC_RAW) failed");
    return 0;
  }
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t ZVCNtpService::GetSysTimestampNs() const { return GetSteadyTimestampNs() + sys_time_diff_; }

int64_t ZVCNtpService::GetSysTimestampMs() const { return GetSysTimestampNs() / 1000000; }

int64_t ZVCNtpService::GetNtpTimestamp() {
  // One load serves both the check and the sum, so a concurrent update cannot slip in between.
  const int64_t diff = ntp_time_diff_.load();
  if (diff == kUnset) {
    NTP_LOG(kLevelError, "ZVCNtpService get_ntp_timestamp failed, please call UpdateNetworkTime first!");
    return 0;
  }
  return diff + GetSysTimestampMs();
}

void ZVCNtpService::SetNtpCallback(std::weak_ptr<NtpCallback> callback) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  callback_ = std::move(callback);
}

int ZVCNtpService::UpdateNetworkTime() {
  if (StartThreads() != 0) {
    NTP_LOG(kLevelError,
            "ZVCNtpService UpdateNetworkTime rejected, please wait until receiving callback for last calling "
            "to UpdateNetworkTime!");
    return -1;
  }
  return 0;
}

std::shared_ptr<network::AsynSocketInterface> ZVCNtpService::Socket() {
  std::lock_guard<std::mutex> lock(socket_mutex_);
  return async_udp_socket_;
}

int ZVCNtpService::StartThreads() {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  // A joinable process_thread_ is the busy flag. It is cleared by the detach in StopThreads, and
  // assigning over a joinable thread would terminate the process.
  if (process_thread_.joinable()) return -1;
  // The thread holds this strong reference until its loop returns, so the object cannot be
  // destroyed under it.
  std::shared_ptr<ZVCNtpService> self = weak_from_this().lock();
  if (!self) return -1;  // not owned by a shared_ptr
  auto looper = std::make_shared<ZVCIOLooper>("ZvcNtpNetThread", true);
  looper->Start();
  auto socket = network::AsynSocketInterface::CreateSocket(network::UDP, family_, looper, false);
  {
    std::lock_guard<std::mutex> socket_lock(socket_mutex_);
    net_looper_ = looper;
    async_udp_socket_ = socket;
  }
  // The flag must be cleared before Connect; clearing it afterwards could erase an OnConnect that
  // had already arrived and leave WaitSocketReady waiting in vain.
  MarkSocketStarting();
  socket->SetAsynSocketCallback(weak_from_this());
  socket->Connect("", 0, 0);
  // thread_mutex_ is still held here, so even a loop that ends at once cannot get through
  // StopThreads before process_thread_ is assigned.
  process_thread_ = std::thread([self] { self->NtpProcessLoop(); });
  return 0;
}

// Called from the process thread itself and from the destructor, hence detach and not join. Lock
// order is thread_mutex_ first, then socket_mutex_.
void ZVCNtpService::StopThreads() {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  std::shared_ptr<network::AsynSocketInterface> socket;
  std::shared_ptr<ZVCIOLooper> looper;
  {
    std::lock_guard<std::mutex> socket_lock(socket_mutex_);
    // The pointers are moved out under the lock and used after it is released, because OnClose
    // takes socket_mutex_ too.
    socket.swap(async_udp_socket_);
    looper.swap(net_looper_);
  }
  if (socket) socket->Close();
  socket.reset();
  if (looper) looper->Stop();
  if (process_thread_.joinable()) process_thread_.detach();
}

// Replaces the socket but keeps the looper. Between the two locked sections Socket() returns null,
// which SendNtpRequest reports as -1.
void ZVCNtpService::RestartSocket(uint8_t family) {
  std::shared_ptr<network::AsynSocketInterface> old;
  std::shared_ptr<ZVCIOLooper> looper;
  {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    old.swap(async_udp_socket_);
    looper = net_looper_;
  }
  if (old) old->Close();
  // Without a looper the threads have been stopped, so no new socket is made.
  if (!looper) return;
  auto socket = network::AsynSocketInterface::CreateSocket(network::UDP, family, looper, false);
  {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    async_udp_socket_ = socket;
  }
  MarkSocketStarting();
  socket->SetAsynSocketCallback(weak_from_this());
  socket->Connect("", 0, 0);
}

void ZVCNtpService::MarkSocketStarting() {
  std::lock_guard<std::mutex> lock(ready_mutex_);
  socket_ready_ = false;
}

bool ZVCNtpService::WaitSocketReady(int64_t timeout_ms) {
  std::unique_lock<std::mutex> lock(ready_mutex_);
  // The predicate covers a connection reported before the wait began as well as spurious wakeups.
  return ready_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return socket_ready_; });
}

bool ZVCNtpService::IsIpv4Address(const std::string& text) {
  // The object is left allocated so that a detached thread still running at process exit never
  // meets a destroyed regex. Each part matches 250-255, 200-249 or up to 199, so 256 is rejected.
  static const std::regex& kIpv4 = *new std::regex(  // never destroyed
      R"(((2(5[0-5]|[0-4]\d))|[0-1]?\d{1,2})(\.((2(5[0-5]|[0-4]\d))|[0-1]?\d{1,2})){3})");
  return std::regex_match(text, kIpv4);
}

int ZVCNtpService::GetHostList(const char* name, std::vector<ntp_server_t>& list) {
  if (name == nullptr) {
    NTP_LOG(kLevelWarn, "ZVCNtpService GetHostList failed due to empty host name");
    return -1;
  }
  if (IsIpv4Address(name)) {
    list.push_back({name, AF_INET});
    return 0;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  const int rc = getaddrinfo(name, nullptr, &hints, &result);
  if (rc != 0 || result == nullptr) {
    NTP_LOG(kLevelWarn, "ZVCNtpService GetHostList failed, hstrerror:%s", gai_strerror(rc));
    return -1;
  }
  int found = 0;
  for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET) {
      NTP_LOG(kLevelWarn, "ZVCNtpService GetHostList failed due to unknown h_addr type:%d", ai->ai_family);
      continue;
    }
    char text[INET_ADDRSTRLEN];
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    if (inet_ntop(AF_INET, &in4->sin_addr, text, sizeof(text)) != nullptr) {
      list.push_back({text, AF_INET});
      ++found;
    }
  }
  freeaddrinfo(result);
  return found > 0 ? 0 : -1;
}

// Returns 0, -1 without a socket, or the negative code of SendData unchanged, since the loop
// handles kAsynSocketWouldBlock differently from other failures.
int ZVCNtpService::SendNtpRequest(const ntp_server_t& server, int port) {
  sockaddr_in dest{};
  dest.sin_family = server.family;
  dest.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, server.addr.c_str(), &dest.sin_addr);

  ntp_packet_t packet;
  InitNtpPacket(&packet);
  // The same clock as GetSysTimestampMs, which OnRecvData reads on arrival, so t1 and t4 are
  // comparable.
  const int64_t now_ns = GetSteadyTimestampNs() + sys_time_diff_;
  packet.transmit = NtpTimeval2Timestamp({now_ns / 1000000000, (now_ns % 1000000000) / 1000});
  {
    // Server and stamp are recorded before the packet leaves; otherwise a fast answer could reach
    // OnRecvData first and be dropped as unknown.
    std::lock_guard<std::mutex> lock(sample_mutex_);
    queried_server_ = dest.sin_addr;
    sent_stamps_.push_back(StampKey(packet.transmit));
    while (sent_stamps_.size() > kMaxSentStamps) sent_stamps_.pop_front();
  }
  uint8_t bytes[kNtpPacketSize];
  NtpPacketToBytes(packet, bytes);

  if (server.family != family_) {
    family_ = server.family;
    RestartSocket(server.family);
  }
  std::shared_ptr<network::AsynSocketInterface> socket = Socket();
  if (!socket) {
    NTP_LOG(kLevelError, "ZVCNtpService: SendNtpRequest failed: async_udp_socket_ is empty!");
    return -1;
  }
  const long sent = socket->SendData(bytes, sizeof(bytes), reinterpret_cast<const sockaddr*>(&dest));
  if (sent < 0) {
    NTP_LOG(kLevelError, "ZVCNtpService: SendNtpRequest failed: Send packet error");
    return static_cast<int>(sent);
  }
  return 0;
}

size_t ZVCNtpService::SampleCount() {
  std::lock_guard<std::mutex> lock(sample_mutex_);
  return time_diff_list_.size();
}

// For each address: send the burst, wait for samples, evaluate. The first address with an accepted
// result ends the run; otherwise the next address or pass follows.
void ZVCNtpService::NtpProcessLoop() {
  // Linux allows 15 characters plus the terminator for a thread name, so the longer name is cut.
  pthread_setname_np(pthread_self(), "ZvcNtpProcessTh");
  std::vector<ntp_server_t> list;
  for (int pass = 0; pass < NTP_MAX_RETRY; ++pass) {
    GetHostList(time_server_.c_str(), list);
    if (list.empty()) NTP_LOG(kLevelError, "ZVCNtpService ip_list is empty!");
    for (const ntp_server_t& entry : list) {
      NTP_LOG(kLevelInfo, "ZVCNtpService NtpProcessLoop start sending request %s, addr_family:%d, ",
              entry.addr.c_str(), entry.family);
      for (int i = 0; i < kRequestsPerServer; ++i) {
        int rc = SendNtpRequest(entry, kNtpPort);
        if (rc == network::kAsynSocketWouldBlock) {
          // Through a SOCKS5 proxy the socket is not connected until the
          // proxy answered: wait for it (at most one pass) instead of
          // starting another proxy session.
          if (WaitSocketReady(kWaitMs)) {
            rc = SendNtpRequest(entry, kNtpPort);
          } else {
            NTP_LOG(kLevelError, "ZVCNtpService socket not connected within %lld ms",
                    static_cast<long long>(kWaitMs));
          }
        }
        // A wait that timed out leaves rc at the would-block code, so that case restarts the
        // socket as well.
        if (rc != 0) {
          NTP_LOG(kLevelInfo, "ZVCNtpService SendNtpRequest failed, restart socket!");
          RestartSocket(entry.family);
        }
        SleepMs(kSendIntervalMs);
      }
      const int64_t deadline = GetSysTimestampMs() + kWaitMs;
      while (GetSysTimestampMs() < deadline) {
        if (SampleCount() >= kEnoughSamples) {
          NTP_LOG(kLevelInfo, "ZVCNtpService NtpProcessLoop sufficient samples have been received");
          break;
        }
        SleepMs(kPollMs);
      }
      // One last short pause for answers still on their way, skipped when the list is full.
      if (SampleCount() < kMaxSamples) SleepMs(kPollMs);
      std::optional<int64_t> result = GetNtpResult();
      {
        std::lock_guard<std::mutex> lock(sample_mutex_);
        // Samples of different servers must not be averaged together, so each address starts with
        // an empty list.
        time_diff_list_.clear();
      }
      if (result) {
        // Replaces the provisional offset OnRecvData may have set from a single answer.
        ntp_time_diff_ = *result;
        // Must come before OnFinish: it clears the busy flag, so the callback can start another
        // synchronisation.
        StopThreads();
        NTP_LOG(kLevelInfo, "ZVCNtpService NtpProcessLoop finished, ntp_time_diff_:%lld",
                static_cast<long long>(*result));
        std::shared_ptr<NtpCallback> callback;
        {
          std::lock_guard<std::mutex> lock(callback_mutex_);
          // The callback is pinned under the lock but called outside it, so OnFinish may itself
          // call SetNtpCallback. If its owner is gone, nothing is reported.
          callback = callback_.lock();
        }
        if (callback) callback->OnFinish(0, "NTP sync success");
        return;
      }
    }
  }
  StopThreads();
  std::shared_ptr<NtpCallback> callback;
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    callback = callback_.lock();
  }
  if (callback) {
    // An offset can exist without an accepted result, from a first answer or an earlier run; that
    // is reported as 1, not as a failure.
    if (ntp_time_diff_.load() == kUnset) {
      NTP_LOG(kLevelInfo, "ZVCNtpService NtpProcessLoop NTP sync failed.");
      callback->OnFinish(-1, "NTP sync failed");
    } else {
      NTP_LOG(kLevelInfo, "ZVCNtpService NtpProcessLoop NTP sync finished but maybe inaccurate.");
      callback->OnFinish(1, "NTP sync finished but maybe inaccurate");
    }
  }
  NTP_LOG(kLevelWarn, "ZVCNtpService NtpProcessLoop failed, no retry left, NTP_MAX_RETRY:%d", NTP_MAX_RETRY);
}

std::optional<int64_t> ZVCNtpService::GetNtpResultOf(const std::list<int64_t>& samples) {
  if (samples.size() < 3) {
    NTP_LOG(kLevelWarn, "ZVCNtpService GetNtpResult failed, time_diff_list_ size less than 3, size:%lld",
            static_cast<long long>(samples.size()));
    return std::nullopt;
  }
  int64_t sum = 0;
  int64_t min = samples.front();
  int64_t max = samples.front();
  for (int64_t s : samples) {
    sum += s;
    min = std::min(min, s);
    max = std::max(max, s);
  }
  // Drops one lowest and one highest sample. For 10, 12, 14 and 100 this gives (136 - 10 - 100) /
  // 2 = 13; the remaining 12 and 14 deviate by 1, so 13 is returned. The size check above keeps
  // the divisor at 1 or more.
  const int64_t mean = (sum - min - max) / static_cast<int64_t>(samples.size() - 2);
  int64_t max_deviation = 0;
  for (int64_t s : samples) {
    if (s == min || s == max) continue;
    const int64_t deviation = s > mean ? s - mean : mean - s;
    max_deviation = std::max(max_deviation, deviation);
  }
  if (max_deviation < kMaxDeviationMs) return mean;
  NTP_LOG(kLevelWarn, "ZVCNtpService GetNtpResult failed, max_deviation:%lld",
          static_cast<long long>(max_deviation));
  return std::nullopt;
}

std::optional<int64_t> ZVCNtpService::GetNtpResult() {
  std::lock_guard<std::mutex> lock(sample_mutex_);
  return GetNtpResultOf(time_diff_list_);
}

void ZVCNtpService::OnConnect(long id, bool ok) {
  (void)id;
  NTP_LOG(kLevelInfo, "ZVCNtpService OnConnect bSuccess:%d", ok);
  {
    std::lock_guard<std::mutex> lock(ready_mutex_);
    // A failed connection also wakes the waiter, but its predicate stays false and it sleeps on
    // until the timeout or a later success.
    socket_ready_ = ok;
  }
  ready_cv_.notify_all();
}

void ZVCNtpService::OnSendEvent(long id) { (void)id; }

void ZVCNtpService::OnRecvData(long id, void* data, size_t len, const sockaddr_storage& from) {
  (void)id;
  // Only whole answers from the queried server's port 123 to one of our
  // own requests are measured.
  if (len < kNtpPacketSize) {
    NTP_LOG(kLevelInfo, "ZVCNtpService OnRecvData dropped, size:%ld", static_cast<long>(len));
    return;
  }
  const auto& src = reinterpret_cast<const sockaddr_in&>(from);
  ntp_packet_t packet;
  NtpPacketFromBytes(static_cast<const uint8_t*>(data), &packet);
  {
    std::lock_guard<std::mutex> lock(sample_mutex_);
    const bool from_server = from.ss_family == AF_INET && ntohs(src.sin_port) == kNtpPort &&
                             src.sin_addr.s_addr == queried_server_.s_addr;
    // The server copies the transmit stamp of the request into originate, so a match ties the
    // answer to one of the remembered requests.
    const bool ours = std::find(sent_stamps_.begin(), sent_stamps_.end(), StampKey(packet.originate)) !=
                      sent_stamps_.end();
    if (!from_server || !ours) {
      NTP_LOG(kLevelInfo, "ZVCNtpService OnRecvData dropped, unexpected answer|from_server:%d|ours:%d|",
              from_server, ours);
      return;
    }
  }
  const int64_t t1 = NtpTimestamp2Ms(packet.originate);
  const int64_t t2 = NtpTimestamp2Ms(packet.receive);
  const int64_t t3 = NtpTimestamp2Ms(packet.transmit);
  const int64_t t4 = GetSysTimestampMs();
  // Half the sum cancels a symmetric network delay. With t1 = 1000, t2 = 1520, t3 = 1521 and t4 =
  // 1041 the result is (520 + 480) / 2 = 500: the server is 500 ms ahead, with 20 ms each way.
  const int64_t offset = ((t2 - t1) + (t3 - t4)) / 2;
  int64_t unset = kUnset;
  // Only the first matching answer sets the offset, and it does so before the quality checks
  // below, so GetNtpTimestamp has a value early. An offset already present is kept.
  ntp_time_diff_.compare_exchange_strong(unset, offset);
  // Converts 16.16 seconds to milliseconds: 0x2000 is 8192 * 1000 / 65536 = 125, which is over the
  // limit. Widening first avoids 32-bit overflow.
  const int64_t dispersion_ms = static_cast<int64_t>(packet.root_dispersion) * 1000 / 65536;
  if (dispersion_ms > kMaxDispersionMs) {
    NTP_LOG(kLevelInfo, "ZVCNtpService dispersion greater than 100");
    return;
  }
  // An answer sent before it was received, or arriving before its request left, means a clock
  // moved or the stamps are wrong.
  if (t2 > t3 || t4 < t1) {
    NTP_LOG(kLevelInfo, "ZVCNtpService OnRecvData dropped, t1:%lld, t2:%lld, t3:%lld, t4:%lld",
            static_cast<long long>(t1), static_cast<long long>(t2), static_cast<long long>(t3),
            static_cast<long long>(t4));
    return;
  }
  std::lock_guard<std::mutex> lock(sample_mutex_);
  if (time_diff_list_.size() < kMaxSamples) time_diff_list_.push_back(offset);
}

void ZVCNtpService::OnClose(long id, network::AsynSocketError reason) {
  (void)id;
  (void)reason;
  std::shared_ptr<network::AsynSocketInterface> socket;
  {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    // Emptying the field makes the next SendNtpRequest return -1, upon which the loop restarts the
    // socket.
    socket.swap(async_udp_socket_);
  }
  if (socket) socket->Close();
  NTP_LOG(kLevelInfo, "ZVCNtpService socket OnClose");
}

}  // namespace zvmorvik
