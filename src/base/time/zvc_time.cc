// Monotonic and wall-clock reads, the app start tick, the media PTS and its
// mapping to the server clock.
#include "base/time/zvc_time.h"

#include <time.h>

#include <atomic>
#include <future>
#include <mutex>

#include "base/log/zvc_log.h"
#include "base/time/zvc_clock.h"
#include "platform/dispatch_queue.h"
#include "platform/user_defaults.h"

namespace {

constexpr uint64_t kRestartAfterUtcMs = 36000000;       // 10 hours
constexpr uint64_t kMaxContinuedPts = 3888000000ULL;    // 45 days
constexpr uint64_t kRestartPts = 100;
constexpr int64_t kReportTsTolerance = 600000;          // 10 minutes

constexpr char kTsKey[] = "__TS_CONFIG_KEY__";
constexpr char kUtcKey[] = "__UTC_CONFIG_KEY__";

std::atomic<uint64_t> g_app_start_tick{0};
std::mutex g_app_start_mutex;
std::atomic<bool> g_app_start_warned{false};

std::recursive_mutex g_pts_lock;
std::atomic<uint64_t> g_start_pts{0};
std::atomic<uint64_t> g_start_tick{0};

// Written once under the PTS lock; g_ntp_time is published last, so a
// reader that sees it non-zero also sees the other two.
std::atomic<uint64_t> g_ntp_time{0};
std::atomic<uint32_t> g_ntp_base_pts{0};
std::atomic<uint64_t> g_ntp_day_start{0};

// The start is persisted off the caller's thread: the first PTS is often
// taken on a signaling or media thread (and under the PTS lock), where two
// synced settings writes would hold up room entry and every other caller.
kivo::platform::DispatchQueue& SaveQueue() {
  static kivo::platform::DispatchQueue* queue = new kivo::platform::DispatchQueue("ZvcTimeSave");
  return *queue;
}

unsigned long long Ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// The PTS at which a process starts, given the previous run's start.
uint64_t ContinuedStartPts(uint64_t last_pts, uint64_t last_utc, uint64_t current_utc) {
  if (current_utc > last_utc + kRestartAfterUtcMs) return kRestartPts;
  const uint64_t elapsed = (current_utc > last_utc ? current_utc : last_utc) - last_utc;
  // Compared without forming the sum, so a stored value near 2^64 cannot
  // wrap round to a small PTS.
  if (last_pts >= kMaxContinuedPts || elapsed >= kMaxContinuedPts - last_pts) return kRestartPts;
  return last_pts + elapsed;
}

}  // namespace

extern "C" {

uint64_t zvf_gettickcount(void) { return static_cast<uint64_t>(zvf_getnstickcount() / 1000000); }

uint64_t zvf_gettickspan(uint64_t since) { return zvf_gettickcount() - since; }

void zvf_init_appstarttime(void) {
  if (g_app_start_tick.load() != 0) return;
  std::lock_guard<std::mutex> lock(g_app_start_mutex);
  if (g_app_start_tick.load() == 0) g_app_start_tick.store(zvf_gettickcount());
}

uint64_t zvf_gettickcount_appstart(uint64_t tick) {
  const uint64_t start = g_app_start_tick.load();
  if (start == 0 && !g_app_start_warned.exchange(true)) {
    zvf_log(kLevelError, __FILE__, __LINE__, __FUNCTION__,
            "[Live][Serious-Error]zvf_gettickcount_appstart g_appStartTicketCount=0");
  }
  if (start <= tick) return tick - start;
  if (!g_app_start_warned.exchange(true)) {
    zvf_log(kLevelError, __FILE__, __LINE__, __FUNCTION__,
            "[Live][Serious-Error]zvf_gettickcount_appstart ts[%llu] >= g_appStartTicketCount[%llu]",
            Ull(tick), Ull(start));
  }
  return tick;
}

uint64_t zvf_generatePTS_ms(void) {
  const uint64_t now_ms = zvf_gettickcount();
  uint64_t start_pts = g_start_pts.load(std::memory_order_acquire);
  if (start_pts == 0) {
    uint64_t last_pts = 0;
    uint64_t last_utc = 0;
    zvmorvik::getTSAndUTC(last_pts, last_utc);
    bool fixed_here = false;
    uint64_t current_utc = 0;
    {
      std::lock_guard<std::recursive_mutex> lock(g_pts_lock);
      start_pts = g_start_pts.load(std::memory_order_acquire);
      if (start_pts == 0) {
        const uint64_t start_tick = zvf_gettickcount();
        current_utc = zvf_getutctick();
        start_pts = ContinuedStartPts(last_pts, last_utc, current_utc);
        g_start_tick.store(start_tick, std::memory_order_relaxed);
        g_start_pts.store(start_pts, std::memory_order_release);
        fixed_here = true;
        zvf_log(kLevelWarn, __FILE__, __LINE__, "init_start_pts",
                "[generatePts_ms]init_start_pts last ts:%llu,last utc:%llu,current utc:%llu",
                Ull(last_pts), Ull(last_utc), Ull(current_utc));
      }
    }
    if (fixed_here) {
      SaveQueue().Async([start_pts, current_utc] { zvmorvik::saveTSAndUTC(start_pts, current_utc); });
    }
  }
  const uint64_t start_tick = g_start_tick.load(std::memory_order_relaxed);
  const uint64_t elapsed = now_ms > start_tick ? now_ms - start_tick : 1;
  return start_pts + elapsed;
}

void zvf_initNtpTs(uint64_t ntp_ms) {
  std::lock_guard<std::recursive_mutex> lock(g_pts_lock);
  if (g_ntp_time.load() != 0) return;
  g_ntp_base_pts.store(static_cast<uint32_t>(zvf_generatePTS_ms()), std::memory_order_relaxed);
  g_ntp_day_start.store(zvf_ntpSyncPoint(ntp_ms), std::memory_order_relaxed);
  g_ntp_time.store(ntp_ms, std::memory_order_release);
}

uint64_t zvf_convertToNtpTs(uint64_t pts) {
  const uint64_t ntp = g_ntp_time.load(std::memory_order_acquire);
  return pts - g_ntp_base_pts.load(std::memory_order_relaxed) + ntp;
}

uint32_t zvf_diffFromTheBeginOfNTPSyncDay(uint32_t pts) {
  const uint64_t ntp = g_ntp_time.load(std::memory_order_acquire);
  if (ntp == 0) return 0;
  return static_cast<uint32_t>(pts - g_ntp_base_pts.load(std::memory_order_relaxed) +
                               static_cast<uint32_t>(ntp) -
                               static_cast<uint32_t>(g_ntp_day_start.load(std::memory_order_relaxed)));
}

uint64_t zvf_getReportTs(void) {
  const uint64_t utc = zvf_getutctick();
  const uint64_t ntp = g_ntp_time.load(std::memory_order_acquire);
  if (ntp == 0) return utc;
  const uint64_t ntp_now = zvf_generatePTS_ms() - g_ntp_base_pts.load(std::memory_order_relaxed) + ntp;
  // The difference is taken in 64 bits: as a 32-bit number it would wrap
  // after about 24.8 days and could pass a wrong clock as a close one.
  const int64_t diff = static_cast<int64_t>(ntp_now - utc);
  const bool close = diff > -kReportTsTolerance && diff < kReportTsTolerance;
  return close ? ntp_now : utc;
}

uint64_t zvf_ntpSyncPoint(uint64_t utc_ms) {
  const time_t seconds = static_cast<time_t>(utc_ms / 1000);
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  const time_t midnight = mktime(&local);
  if (midnight == static_cast<time_t>(-1)) return 0;
  return static_cast<uint64_t>(midnight) * 1000;
}

}  // extern "C"

namespace zvmorvik {

void getTSAndUTC(uint64_t& ts, uint64_t& utc) {
  auto& defaults = kivo::platform::UserDefaults::Standard();
  ts = defaults.GetUInt64(kTsKey).value_or(0);
  utc = defaults.GetUInt64(kUtcKey).value_or(0);
}

void saveTSAndUTC(uint64_t ts, uint64_t utc) {
  auto& defaults = kivo::platform::UserDefaults::Standard();
  defaults.SetUInt64(kTsKey, ts);
  defaults.SetUInt64(kUtcKey, utc);
}

void WaitForTSAndUTCSave() {
  std::future<void> done = SaveQueue().Sync([] {});
  if (done.valid()) done.wait();
}

void ResetTimeStateForTesting() {
  WaitForTSAndUTCSave();
  {
    std::lock_guard<std::mutex> lock(g_app_start_mutex);
    g_app_start_tick.store(0);
    g_app_start_warned.store(false);
  }
  std::lock_guard<std::recursive_mutex> lock(g_pts_lock);
  g_start_pts.store(0);
  g_start_tick.store(0);
  g_ntp_time.store(0);
  g_ntp_base_pts.store(0);
  g_ntp_day_start.store(0);
}

}  // namespace zvmorvik
