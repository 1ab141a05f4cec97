/*
 * Takes figures about the machine and this process from procfs, sysconf and uname, and makes
 * random tokens. Most procfs readers build a path with ProcPath, load the text with ReadFile and
 * hand it to a Parse function that touches no file, so parsing also works on plain strings. A
 * failed read or malformed value comes back as nullopt, or false for the route check, not as a
 * zero that could pass for a measurement. The procfs root and the host's name share one mutex.
 */
#include "platform/device_info.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>


namespace kivo::platform {

namespace {

// Guards both ProcRoot and HostBundleName. It is not recursive and ProcPath takes it, so no caller
// of ProcPath may hold it.
std::mutex& ConfigMutex() {
  static std::mutex mutex;
  return mutex;
}
std::string& ProcRoot() {
  static auto* root = new std::string;  // never destroyed
  return *root;
}
std::string& HostBundleName() {
  static auto* name = new std::string;  // never destroyed
  return *name;
}

std::string ProcPath(const std::string& relative) {
  std::lock_guard<std::mutex> lock(ConfigMutex());
  return (ProcRoot().empty() ? std::string("/proc") : ProcRoot()) + "/" + relative;
}

enum class ReadResult { kOk, kMissing, kError };

// Reads a small /proc file whole (their sizes are not known in advance).
ReadResult ReadFile(const std::string& path, std::string& out) {
  out.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ESRCH ? ReadResult::kMissing : ReadResult::kError;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno. ESRCH here means the process or thread
      // ended between open and read, so it counts as missing, just as at open.
      const bool gone = errno == ESRCH;
      close(fd);
      return gone ? ReadResult::kMissing : ReadResult::kError;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > (1u << 20)) break;  // no /proc file we read is this big
  }
  close(fd);
  return ReadResult::kOk;
}

// Takes decimal digits only, because strtoull alone would skip leading blanks and turn "-1" into a
// huge number. A value past 64 bits sets errno to ERANGE and is refused, hence the reset of errno
// first.
bool ParseU64(const std::string& text, uint64_t& value) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  errno = 0;
  value = strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

// The fields after the parenthesised name of a /proc/<pid>/stat line; the
// first is field 3 (state).
std::optional<std::vector<std::string>> StatFields(const std::string& line) {
  // The name can itself hold a parenthesis, so the last one ends it: "7 (a) b) S 1" gives the
  // fields "S" and "1".
  const size_t close_paren = line.rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  std::istringstream in(line.substr(close_paren + 1));
  std::vector<std::string> fields;
  std::string field;
  while (in >> field) fields.push_back(field);
  return fields;
}

std::optional<uint64_t> StatField(const std::string& line, size_t number) {
  auto fields = StatFields(line);
  // Field numbers count from 1 and index 0 holds field 3, so field 14 is index 11. The test for
  // number < 3 must come before the subtraction, which would wrap around in size_t.
  if (!fields || number < 3 || fields->size() <= number - 3) return std::nullopt;
  uint64_t value = 0;
  if (!ParseU64((*fields)[number - 3], value)) return std::nullopt;
  return value;
}

}  // namespace

void SetProcRootForTesting(const std::string& root) {
  std::lock_guard<std::mutex> lock(ConfigMutex());
  ProcRoot() = root;
}

std::optional<HostCpuTicks> ParseHostCpuTicks(const std::string& proc_stat) {
  std::istringstream in(proc_stat);
  std::string label;
  if (!(in >> label) || label != "cpu") return std::nullopt;
  // user nice system idle
  uint64_t values[4];
  for (uint64_t& v : values) {
    std::string text;
    if (!(in >> text) || !ParseU64(text, v)) return std::nullopt;
  }
  HostCpuTicks ticks;
  // The text order differs from the member order of HostCpuTicks, so each value is assigned by
  // name. The casts keep the low 32 bits: 4294967301 becomes 5, and its unsigned difference from
  // an earlier 4294967290 is still 11.
  ticks.user = static_cast<uint32_t>(values[0]);
  ticks.nice = static_cast<uint32_t>(values[1]);
  ticks.system = static_cast<uint32_t>(values[2]);
  ticks.idle = static_cast<uint32_t>(values[3]);
  return ticks;
}

std::optional<HostCpuTicks> ReadHostCpuTicks() {
  std::string text;
  if (ReadFile(ProcPath("stat"), text) != ReadResult::kOk) return std::nullopt;
  return ParseHostCpuTicks(text);
}

std::optional<uint64_t> ParseStatCpuTicks(const std::string& stat_line) {
  auto utime = StatField(stat_line, 14);
  auto stime = StatField(stat_line, 15);
  if (!utime || !stime) return std::nullopt;
  return *utime + *stime;
}

std::optional<uint64_t> ParseStatStartTicks(const std::string& stat_line) { return StatField(stat_line, 22); }

std::optional<std::unordered_map<int, uint64_t>> ReadThreadCpuTicks() {
  // Built once, so the listing and the stat reads use the same root even if it is changed
  // meanwhile.
  const std::string folder = ProcPath("self/task");
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::unordered_map<int, uint64_t> ticks;
  bool ok = true;
  while (dirent* entry = readdir(dir)) {
    uint64_t tid = 0;
    if (!ParseU64(entry->d_name, tid) || tid > 0x7fffffff) continue;
    std::string line;
    const ReadResult read = ReadFile(folder + "/" + entry->d_name + "/stat", line);
    if (read == ReadResult::kMissing) continue;  // the thread ended meanwhile
    std::optional<uint64_t> cpu;
    if (read == ReadResult::kOk) cpu = ParseStatCpuTicks(line);
    // Unlike an ended thread, an unreadable or malformed one voids the whole result. The loop
    // breaks instead of returning so that closedir still runs.
    if (!cpu) {
      ok = false;
      break;
    }
    ticks[static_cast<int>(tid)] = *cpu;
  }
  closedir(dir);
  if (!ok) return std::nullopt;
  return ticks;
}

std::optional<double> ReadUptimeSeconds() {
  std::string text;
  if (ReadFile(ProcPath("uptime"), text) != ReadResult::kOk) return std::nullopt;
  char* end = nullptr;
  const double value = strtod(text.c_str(), &end);
  // If no number was read, end stays at the start of the text. The negated comparison refuses NaN
  // as well as negative values; value < 0 would let NaN through.
  if (end == text.c_str() || !(value >= 0)) return std::nullopt;
  return value;
}

std::optional<double> ReadProcessStartSeconds() {
  std::string line;
  if (ReadFile(ProcPath("self/stat"), line) != ReadResult::kOk) return std::nullopt;
  auto start = ParseStatStartTicks(line);
  if (!start) return std::nullopt;
  return static_cast<double>(*start) / static_cast<double>(ClockTicksPerSecond());
}

long ClockTicksPerSecond() {
  const long hz = sysconf(_SC_CLK_TCK);
  return hz > 0 ? hz : 100;
}

int ProcessorCount() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

namespace {

// Reads the "kB" values of the named lines of /proc/self/status, in bytes.
// False when a named line is malformed.
bool ParseStatusKib(const std::string& proc_status, const std::vector<std::string>& keys,
                    std::vector<std::optional<uint64_t>>& values) {
  // Slots line up with keys. A key that does not appear stays nullopt, and the last line wins if a
  // key repeats.
  values.assign(keys.size(), std::nullopt);
  std::istringstream in(proc_status);
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    size_t slot = 0;
    while (slot < keys.size() && keys[slot] != key) ++slot;
    // Other lines are passed over before their value is parsed, so entries without a kB unit do
    // not fail the call.
    if (slot == keys.size()) continue;
    std::istringstream fields(line.substr(colon + 1));
    std::string number, unit;
    uint64_t kib = 0;
    // The upper bound keeps the shift below from dropping high bits.
    if (!(fields >> number >> unit) || unit != "kB" || !ParseU64(number, kib) || kib > (UINT64_MAX >> 10)) {
      return false;
    }
    values[slot] = kib << 10;
  }
  return true;
}

}  // namespace

std::optional<uint64_t> ParseFootprintBytes(const std::string& proc_status) {
  std::vector<std::optional<uint64_t>> v;
  if (!ParseStatusKib(proc_status, {"RssAnon", "VmSwap", "VmRSS"}, v)) return std::nullopt;
  // RssAnon of 2048 kB and VmSwap of 512 kB give 2097152 + 524288 = 2621440 bytes. A missing
  // VmSwap counts as 0; without RssAnon, VmRSS is returned alone and swap is not added.
  if (v[0]) return *v[0] + v[1].value_or(0);
  return v[2];
}

std::optional<uint64_t> ReadPhysicalFootprintBytes() {
  std::string text;
  if (ReadFile(ProcPath("self/status"), text) != ReadResult::kOk) return std::nullopt;
  return ParseFootprintBytes(text);
}

std::optional<uint64_t> ParseResidentSizeBytes(const std::string& proc_status) {
  std::vector<std::optional<uint64_t>> v;
  if (!ParseStatusKib(proc_status, {"VmRSS"}, v)) return std::nullopt;
  return v[0];
}

std::optional<uint64_t> ReadResidentSizeBytes() {
  std::string text;
  if (ReadFile(ProcPath("self/status"), text) != ReadResult::kOk) return std::nullopt;
  return ParseResidentSizeBytes(text);
}

bool ParseHasDefaultRoute(const std::string& proc_net_route) {
  std::istringstream in(proc_net_route);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags_text, refcnt, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags_text >> refcnt >> use >> metric >> mask)) continue;
    char* end = nullptr;
    const unsigned long flags = strtoul(flags_text.c_str(), &end, 16);
    if (end == flags_text.c_str()) continue;
    constexpr unsigned long kRouteUp = 0x1;
    if (destination == "00000000" && mask == "00000000" && (flags & kRouteUp) != 0) return true;
  }
  return false;
}

bool HasDefaultRoute() {
  std::string text;
  if (ReadFile(ProcPath("net/route"), text) != ReadResult::kOk) return false;
  return ParseHasDefaultRoute(text);
}

std::string MachineIdentifier() {
  utsname name{};
  if (uname(&name) != 0) return std::string();
  return name.machine;
}

std::string KernelRelease() {
  utsname name{};
  if (uname(&name) != 0) return std::string();
  return name.release;
}

std::string BundleName() {
  {
    std::lock_guard<std::mutex> lock(ConfigMutex());
    if (!HostBundleName().empty()) return HostBundleName();
  }
  return program_invocation_short_name != nullptr ? program_invocation_short_name : "";
}

void SetBundleName(const std::string& name) {
  std::lock_guard<std::mutex> lock(ConfigMutex());
  HostBundleName() = name;
}

}  // namespace kivo::platform

namespace zvmorvik {

std::string ZVDRApi::ModelNameForIdentifier(const std::string& identifier) {
  // Only machine identifiers that need a different display name are listed;
  // Linux machines report their architecture, which is shown as it is.
  static const struct {
    const char* identifier;
    const char* model;
  } kModels[] = {
      {"i386", "Simulator"},
      {"x86_64", "Simulator"},
  };
  for (const auto& m : kModels) {
    if (identifier == m.identifier) return m.model;
  }
  return identifier;
}

std::string ZVDRApi::DeviceModelName() { return ModelNameForIdentifier(kivo::platform::MachineIdentifier()); }

std::string ZVDRApi::CreateToken() {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from got until all 16 are there.
  while (got < sizeof(bytes)) {
    const ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string();
    }
    got += static_cast<size_t>(n);
  }
  // Only the top four bits are replaced: a random 0xAB becomes 0x4B, so the third group starts
  // with 4.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  // Only the top two bits are fixed: 0xFF becomes 0xBF, so the fourth group starts with 8, 9, A or
  // B.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  char text[37];
  snprintf(text, sizeof(text),
           "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0], bytes[1],
           bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
           bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

}  // namespace zvmorvik
