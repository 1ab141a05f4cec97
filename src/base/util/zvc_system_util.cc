/*
 * Answers questions about the process and the device from platform calls, caching what is costly
 * or must stay the same. The two CPU figures share one scheme: a fresh figure is returned without
 * a lock, otherwise one caller recomputes it under a mutex from the difference to the previous
 * sample. The device id and the query interval live in user defaults and so outlast the process.
 * The low-performance verdict is decided once from the machine identifier and then kept in an
 * atomic.
 */
#include "base/util/zvc_system_util.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "base/time/zvc_time.h"
#include "platform/device_info.h"
#include "platform/user_defaults.h"

namespace zvmorvik {

namespace {

constexpr uint64_t kRecomputeMs = 2000;
constexpr char kAccIntervalKey[] = "__INFO_ACC_INTERVAL_KEY__";
constexpr char kDeviceInfoDomain[] = "zv.tableName.DeviceInfo";
constexpr char kDeviceUuidKey[] = "DEVICE_INFO_UUID_KEY";

// App CPU: the cached figure, the tick it was computed at (0: never) and
// the previous per-thread sample it was computed against.
std::atomic<float> g_app_cpu{0};
std::atomic<uint64_t> g_app_cpu_tick{0};
std::mutex g_app_sample_mutex;
struct AppSample {
  bool valid = false;
  double uptime_s = 0;
  std::unordered_map<int, uint64_t> ticks;
};
// Never destroyed (as the one below): the status loop may still sample
// while the process exits.
AppSample& g_app_sample = *new AppSample;  // guarded by g_app_sample_mutex

// System CPU: the cached figure, its tick and the previous counters.
std::atomic<float> g_sys_cpu{0};
std::atomic<uint64_t> g_sys_cpu_tick{0};
std::mutex g_sys_sample_mutex;
kivo::platform::HostCpuTicks& g_sys_sample = *new kivo::platform::HostCpuTicks;  // guarded by g_sys_sample_mutex

// -1 while undecided, then 0 for no or 1 for yes.
std::atomic<int32_t> g_low_performance{-1};
std::mutex g_dev_uuid_mutex;

bool Fresh(const std::atomic<uint64_t>& tick, uint64_t now) {
  const uint64_t last = tick.load();
  return last != 0 && now - last < kRecomputeMs;
}

// Returns the share of all processors, 0 to 1, that the process used since the previous sample.
// The caller holds g_app_sample_mutex. When a reading fails it returns 0 and leaves the previous
// sample as it was, so the next success covers the longer span.
float ComputeAppCpuLocked() {
  auto ticks = kivo::platform::ReadThreadCpuTicks();
  auto uptime = kivo::platform::ReadUptimeSeconds();
  if (!ticks || !uptime) return 0;
  double since = 0;
  if (g_app_sample.valid) {
    since = g_app_sample.uptime_s;
  } else if (auto start = kivo::platform::ReadProcessStartSeconds()) {
    // The first sample has no predecessor: every thread's ticks count whole, so the matching time
    // span is the one since the process started.
    since = *start;
  } else {
    return 0;
  }
  uint64_t busy = 0;
  for (const auto& [tid, now_ticks] : *ticks) {
    auto prev = g_app_sample.ticks.find(tid);
    // A thread new since the previous sample (or a reused id) counts whole.
    busy += prev != g_app_sample.ticks.end() && prev->second <= now_ticks ? now_ticks - prev->second : now_ticks;
  }
  const double elapsed = *uptime - since;
  // The sample is replaced only after the loop has read the old ticks, and before the elapsed
  // check, so a zero span still sets a new baseline.
  g_app_sample.valid = true;
  g_app_sample.uptime_s = *uptime;
  g_app_sample.ticks = std::move(*ticks);
  if (!(elapsed > 0)) return 0;
  // At 100 ticks per second, 400 busy ticks in 2 s on 4 processors give 400 / 100 / 2 / 4 = 0.5.
  double usage = static_cast<double>(busy) / static_cast<double>(kivo::platform::ClockTicksPerSecond()) / elapsed /
                 kivo::platform::ProcessorCount();
  if (usage > 1) usage = 1;
  return static_cast<float>(usage);
}

}  // namespace

float ZVCSystemUtil::getAppCpuUsage() {
  const uint64_t now = zvf_gettickcount();
  if (Fresh(g_app_cpu_tick, now)) return g_app_cpu.load();
  std::lock_guard<std::mutex> lock(g_app_sample_mutex);
  if (Fresh(g_app_cpu_tick, now)) return g_app_cpu.load();  // another caller just did it
  const float usage = ComputeAppCpuLocked();
  // The figure is stored before its tick: a reader without the lock that sees the new tick must
  // not get the old figure.
  g_app_cpu = usage;
  g_app_cpu_tick = now;
  return usage;
}

float ZVCSystemUtil::getSysCpuUsage() {
  const uint64_t now = zvf_gettickcount();
  if (Fresh(g_sys_cpu_tick, now)) return g_sys_cpu.load();
  std::lock_guard<std::mutex> lock(g_sys_sample_mutex);
  if (Fresh(g_sys_cpu_tick, now)) return g_sys_cpu.load();
  // Stays -1 when the counters can't be read. That result is cached like any other, so the next
  // attempt waits until it expires.
  float usage = -1;
  if (auto ticks = kivo::platform::ReadHostCpuTicks()) {
    // 32-bit counters: wrapping differences.
    const uint32_t user = ticks->user - g_sys_sample.user;
    // A counter that went from 4294967290 to 10 still gives 16.
    const uint32_t system = ticks->system - g_sys_sample.system;
    const uint32_t nice = ticks->nice - g_sys_sample.nice;
    const uint32_t idle = ticks->idle - g_sys_sample.idle;
    const double busy = static_cast<double>(user) + system + nice;
    const double total = busy + idle;
    // Two reads with no tick between them give 0 instead of a division by zero.
    usage = total == 0 ? 0.0f : static_cast<float>(busy / total);
    g_sys_sample = *ticks;
  }
  g_sys_cpu = usage;
  g_sys_cpu_tick = now;
  return usage;
}

// In units of 1024 x 1024 bytes; 0 when the footprint can't be read.
float ZVCSystemUtil::getAppMemoryUsage() {
  auto bytes = kivo::platform::ReadPhysicalFootprintBytes();
  if (!bytes) return 0;
  return static_cast<float>(static_cast<double>(*bytes) / 1024.0 / 1024.0);
}

int ZVCSystemUtil::getNetworkType() { return kivo::platform::HasDefaultRoute() ? 1 : 0; }

std::string ZVCSystemUtil::getUserId() { return getDevUUID(); }

std::string ZVCSystemUtil::getDeviceName() { return ZVDRApi::DeviceModelName(); }

std::string ZVCSystemUtil::createUUID() { return ZVDRApi::CreateToken(); }

std::string ZVCSystemUtil::getPackageName() { return kivo::platform::BundleName(); }

std::string ZVCSystemUtil::getDevUUID() {
  // One id per device even when two threads ask first at the same time.
  std::lock_guard<std::mutex> lock(g_dev_uuid_mutex);
  kivo::platform::UserDefaults& defaults = kivo::platform::UserDefaults::Suite(kDeviceInfoDomain);
  std::optional<std::string> stored = defaults.GetString(kDeviceUuidKey);
  // An empty stored id counts as missing.
  if (stored && !stored->empty()) return *stored;
  std::string id = createUUID();
  // An empty id is not stored, so a later call tries again instead of keeping it.
  if (!id.empty()) defaults.SetString(kDeviceUuidKey, id);
  return id;
}

std::string ZVCSystemUtil::getSystemVersion() { return kivo::platform::KernelRelease(); }

bool ZVCSystemUtil::isVersionGreaterThan(const std::string& /*version*/) { return true; }
bool ZVCSystemUtil::isVersionLessThan(const std::string& /*version*/) { return false; }
bool ZVCSystemUtil::isVersionNoGreaterThan(const std::string& version) { return !isVersionGreaterThan(version); }
bool ZVCSystemUtil::isVersionNoLessThan(const std::string& version) { return !isVersionLessThan(version); }

std::optional<std::string> ZVCSystemUtil::getStreamIDFromStreamUrl(const std::string& url) {
  if (url.empty()) return std::nullopt;
  std::string rest = url.substr(0, url.find('?'));
  const size_t slash = rest.rfind('/');
  if (slash != std::string::npos) rest = rest.substr(slash + 1);
  rest = rest.substr(0, rest.find('.'));
  if (rest.empty()) return std::nullopt;
  return rest;
}

std::string ZVCSystemUtil::deviceModelVersion() { return kivo::platform::MachineIdentifier(); }

bool ZVCSystemUtil::isLowPerformanceDevice() {
  const int32_t known = g_low_performance.load();
  if (known >= 0) return known == 1;
  const std::string identifier = kivo::platform::MachineIdentifier();
  // Not cached: an identifier that can't be read now may be readable on a later call.
  if (identifier.empty()) return false;
  const int32_t decided = isLowPerformanceIdentifier(identifier) ? 1 : 0;
  g_low_performance = decided;
  return decided == 1;
}

bool ZVCSystemUtil::isLowPerformanceIdentifier(const std::string& identifier) {
  auto starts = [&identifier](const char* prefix) { return identifier.rfind(prefix, 0) == 0; };
  // The numeric comparison matters here: "iPhone8,4" is below the limit and "iPhone10,3" above it,
  // while plain text order would put 10 before 9.
  if (starts("iPhone")) return compareNumeric(identifier, "iPhone9,0") < 0;
  if (starts("iPad")) return compareNumeric(identifier, "iPad6,0") < 0;
  return starts("iPod") || starts("Watch");
}

// Orders text with digit runs compared by value and other characters by byte; returns -1, 0 or 1.
// Runs are never converted to integers, so their length can't overflow anything. "a01" and "a1"
// compare equal.
int ZVCSystemUtil::compareNumeric(const std::string& a, const std::string& b) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      while (i < a.size() && a[i] == '0') ++i;
      while (j < b.size() && b[j] == '0') ++j;
      const size_t si = i, sj = j;
      while (i < a.size() && digit(a[i])) ++i;
      while (j < b.size() && digit(b[j])) ++j;
      // Without leading zeros the longer run is the larger number.
      if (i - si != j - sj) return i - si < j - sj ? -1 : 1;
      // Runs of equal length: byte order is numeric order. Two runs of zeros are both empty here
      // and compare equal.
      const int c = a.compare(si, i - si, b, sj, j - sj);
      if (c != 0) return c < 0 ? -1 : 1;
      continue;
    }
    const unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  // One text ended with all before it equal, so the longer one is greater.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

// Each mutex is held in its own scope, so the two are never held together. The stored device id is
// left alone.
void ZVCSystemUtil::resetCachesForTesting() {
  {
    std::lock_guard<std::mutex> lock(g_app_sample_mutex);
    g_app_sample = AppSample();
    g_app_cpu = 0;
    g_app_cpu_tick = 0;
  }
  {
    std::lock_guard<std::mutex> lock(g_sys_sample_mutex);
    g_sys_sample = kivo::platform::HostCpuTicks();
    g_sys_cpu = 0;
    g_sys_cpu_tick = 0;
  }
  g_low_performance = -1;
}

void getQueryAccInterval(uint32_t& interval) {
  std::optional<uint64_t> stored = kivo::platform::UserDefaults::Standard().GetUInt64(kAccIntervalKey);
  // A value that does not fit the field counts as missing.
  interval = stored && *stored <= UINT32_MAX ? static_cast<uint32_t>(*stored) : 0;
}

void saveQueryAccInterval(uint32_t interval) {
  // Zero is what the getter returns for a missing value, so it is not written; an earlier stored
  // interval stays.
  if (interval == 0) return;
  kivo::platform::UserDefaults::Standard().SetUInt64(kAccIntervalKey, interval);
}

float getSystemVersion() {
  const std::string version = kivo::platform::KernelRelease();
  // from_chars reads '.' as the decimal point whatever the host's locale
  // says (strtof would stop at it under a comma-decimal locale).
  float value = 0.0f;
  // Parsing stops at the second dot: "24.1.0" gives 24.1. Text without a leading number leaves the
  // 0 in place.
  std::from_chars(version.data(), version.data() + version.size(), value);
  return value;
}

}  // namespace zvmorvik
