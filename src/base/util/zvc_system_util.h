// System information the engine queries: CPU and memory load, network type,
// device, app and OS identity, stream ids of stream URLs; and the persisted
// access-query interval. Every method may be called from any thread; the
// load figures are cached process-wide (at most one computation per 2 s per
// kind) and a reader sees one whole computation, never a torn one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zvmorvik {

class ZVCSystemUtil {
 public:
  // The app's share of all processors, 0..1: CPU time of its threads since
  // the previous computation (since the process started, at first) over the
  // elapsed time and the processor count. 0 when the thread figures cannot
  // be read.
  static float getAppCpuUsage();
  // Busy share of the whole machine since the previous sample (an all-zero
  // sample before the first): (user + system + nice) / (those + idle) tick
  // differences; 0 when no tick passed; -1 when the counters cannot be read.
  static float getSysCpuUsage();
  // The app's memory footprint in MiB; 0 on failure.
  static float getAppMemoryUsage();
  // 0 none, 1 Wi-Fi or wired (a default route exists); never the mobile
  // values 2 (4G), 3 (3G), 4 (2G) here.
  static int getNetworkType();

  static std::string getUserId();
  static std::string getDeviceName();
  static std::string createUUID();
  static std::string getPackageName();
  // The persisted device id ("zv.tableName.DeviceInfo"/"DEVICE_INFO_UUID_KEY"),
  // created and stored on first need.
  static std::string getDevUUID();
  // The OS version text: the kernel release.
  static std::string getSystemVersion();

  // Gates on the platform version. This build acts as the newest platform
  // the engine knows, so every such gate is met: greater-than and
  // no-less-than hold, less-than and no-greater-than do not.
  static bool isVersionGreaterThan(const std::string& version);
  static bool isVersionLessThan(const std::string& version);
  static bool isVersionNoGreaterThan(const std::string& version);
  static bool isVersionNoLessThan(const std::string& version);

  // "…/live/room_1001.flv?sign=x" gives "room_1001": cut at the first '?',
  // keep what follows the last '/', cut at the first '.'; none when empty.
  static std::optional<std::string> getStreamIDFromStreamUrl(const std::string& url);
  // The machine identifier (uname's machine field).
  static std::string deviceModelVersion();
  // Decided once from the machine identifier (false, undecided, when it
  // cannot be read).
  static bool isLowPerformanceDevice();

  // The rule behind isLowPerformanceDevice for one identifier.
  static bool isLowPerformanceIdentifier(const std::string& identifier);
  // Compares two texts as the platform's numeric search does: runs of
  // digits by value, other bytes by code. <0, 0 or >0.
  static int compareNumeric(const std::string& a, const std::string& b);

  // Test-only: forget every cached figure and sample.
  static void resetCachesForTesting();
};

// "__INFO_ACC_INTERVAL_KEY__" of the standard settings: 0 when missing.
void getQueryAccInterval(uint32_t& interval);
// Stores the interval; 0 is not stored (the old value stays).
void saveQueryAccInterval(uint32_t interval);
// The OS version text read as a number ("6.1.0-18-amd64" gives 6.1).
float getSystemVersion();

}  // namespace zvmorvik
