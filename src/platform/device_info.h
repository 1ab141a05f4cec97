// Linux sources of the machine and process figures the system queries:
// processor ticks (/proc/stat), per-thread CPU ticks (/proc/self/task),
// memory footprint (/proc/self/status), the default route (/proc/net/route),
// machine identity (uname) and the program's name. Every function may be
// called from any thread; none caches. A test may point the /proc reads at
// a folder of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace kivo::platform {

// Folder read in place of /proc ("" restores /proc). Test-only.
void SetProcRootForTesting(const std::string& root);

// Aggregate processor tick counters of the first "cpu" line of /proc/stat,
// each cut to 32 bits (callers take wrapping differences).
struct HostCpuTicks {
  uint32_t user = 0;
  uint32_t system = 0;
  uint32_t idle = 0;
  uint32_t nice = 0;
};
std::optional<HostCpuTicks> ReadHostCpuTicks();
std::optional<HostCpuTicks> ParseHostCpuTicks(const std::string& proc_stat);

// User plus system CPU ticks of every live thread of this process, by
// thread id. Threads that end while being read are left out; nothing when
// the task folder cannot be read or a thread's line is malformed.
std::optional<std::unordered_map<int, uint64_t>> ReadThreadCpuTicks();
// utime + stime of one /proc/<pid>/stat line (the name may hold spaces and
// parentheses).
std::optional<uint64_t> ParseStatCpuTicks(const std::string& stat_line);
// The start time field (ticks since boot) of one /proc/<pid>/stat line.
std::optional<uint64_t> ParseStatStartTicks(const std::string& stat_line);
// Seconds since boot (/proc/uptime) and the start of this process in the
// same scale (/proc/self/stat).
std::optional<double> ReadUptimeSeconds();
std::optional<double> ReadProcessStartSeconds();
// Clock ticks per second of the tick counters above (100 when unknown).
long ClockTicksPerSecond();
// Online processors; 1 when that cannot be read.
int ProcessorCount();

// The memory the process dirtied and holds: resident anonymous memory plus
// swapped-out memory ("RssAnon" + "VmSwap" of /proc/self/status; "VmRSS"
// when RssAnon is missing), in bytes.
std::optional<uint64_t> ReadPhysicalFootprintBytes();
std::optional<uint64_t> ParseFootprintBytes(const std::string& proc_status);
// The process's resident set size ("VmRSS" of /proc/self/status), in bytes.
std::optional<uint64_t> ReadResidentSizeBytes();
std::optional<uint64_t> ParseResidentSizeBytes(const std::string& proc_status);

// Whether the IPv4 routing table has a usable default route.
bool HasDefaultRoute();
bool ParseHasDefaultRoute(const std::string& proc_net_route);

// uname() fields; empty when uname fails.
std::string MachineIdentifier();
std::string KernelRelease();

// The app's name: the one the host set, else the program's short name.
std::string BundleName();
// Sets the name the host wants reported ("" restores the program name).
void SetBundleName(const std::string& name);

}  // namespace kivo::platform

namespace zvmorvik {

// The parameters of ZVDRApi::InitReportEvent.
struct ZVExtInfo {
  std::string url;
  bool report_common = true;
  std::string command_id_comm;
  bool report_status = false;
  int report_datatime = 0;
};

// Device identity as the telemetry reports it, and the class front of the
// event report. DeviceModelName, CreateToken and ModelNameForIdentifier are
// defined here; the report methods are defined with the event report
// (src/telemetry/data_report_api.cc), which nothing below it calls. Every
// method may be called from any thread.
class ZVDRApi {
 public:
  // The model name of this machine: its identifier mapped through the model
  // table ("i386" and "x86_64" give "Simulator"); an identifier that is not
  // in the table comes back unchanged.
  static std::string DeviceModelName();
  // A new random (version 4) UUID in upper-case 8-4-4-4-12 form; empty only
  // when no random bytes can be had.
  static std::string CreateToken();
  // The table lookup behind DeviceModelName.
  static std::string ModelNameForIdentifier(const std::string& identifier);

  // The common value "app_version".
  static void SetAppVersion(const std::string& version);
  // Prepares an event (command text cut to 255 bytes, url to 2,047).
  static void InitReportEvent(const std::string& token, uint32_t commandId, int moduleId,
                              const ZVExtInfo& info);
  static void SetCommonValue(const std::string& key, const std::string& value);
  static void SetEventValue(const std::string& token, uint32_t commandId, const std::string& key,
                            const std::string& value);
  static void SetEventIntValue(const std::string& token, uint32_t commandId, const std::string& key,
                               long value);
  // Reports the stored values, not reliable.
  static void ReportEvent(const std::string& token, uint32_t commandId);
  // An error event about a stream url, with an empty user id.
  static void ReportEvent40003(const std::string& url, int code, int subCode, const std::string& codeDesc,
                               const std::string& moreMsg);
  // A room error event; nothing when appId is 0 or the room name is empty.
  static void ReportAVRoomEvent40003(uint32_t appId, uint64_t userId, const std::string& roomName, int code,
                                     int subCode, const std::string& codeDesc, const std::string& moreMsg);
  static uint32_t GetStatusReportInterval();
  // A daily-use event whose "err_info" is sent even when empty.
  static void zvReportDAU(int eventId);
  static void zvReportDAU(int eventId, int errCode, const std::string& errInfo);
  // Once per process: writes the SDK version into the crash reporter's
  // dictionary in the standard settings.
  static void initCrashReport();
};

}  // namespace zvmorvik
