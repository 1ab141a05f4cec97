#include "base/log/zvc_log_formater.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace {

constexpr size_t kMinRoom = 5 * 1024;      // below this a line is not formatted
constexpr size_t kNoticeRoom = 128;        // room the "log_size" notice needs
constexpr size_t kHeaderLimit = 1024;
constexpr size_t kBodyReserve = 130;
constexpr size_t kBodyMax = 65535;
constexpr size_t kConsoleSize = 16384;
constexpr int kFunctionNameSize = 128;

const char* const kLevelLetters[] = {"V", "D", "I", "W", "E", "F"};

std::atomic<int> g_lost_lines{0};
std::atomic<int> g_lost_size{0};

// Local time as "YYYY-MM-DD +Z.Z hh:mm:ss.mmm"; empty for seconds 0.
void FormatTime(const struct timeval& tv, char* out, size_t size) {
  out[0] = '\0';
  if (tv.tv_sec == 0) return;
  const time_t sec = tv.tv_sec;
  struct tm tm {};
  if (localtime_r(&sec, &tm) == nullptr) return;
  snprintf(out, size, "%d-%02d-%02d %+.1f %02d:%02d:%02d.%.3d", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, static_cast<double>(tm.tm_gmtoff) / 3600.0, tm.tm_hour, tm.tm_min,
           tm.tm_sec, static_cast<int>(tv.tv_usec / 1000));
}

// Writes the formatted text through the buffer (which keeps its guard bytes).
void WriteText(ZVCPtrBuffer& out, const char* text, int printed, size_t limit) {
  if (printed <= 0) return;
  out.Write(text, std::min(static_cast<size_t>(printed), limit - 1));
}

}  // namespace

const char* zvf_log_level_letter(ZVELogLevel level) {
  if (level < kLevelVerbose || level > kLevelFatal) return "?";
  return kLevelLetters[level];
}

extern "C" const char* zvf_extract_file_name(const char* path) {
  if (path == nullptr) return "";
  for (char sep : {'\\', '/'}) {
    const char* last = strrchr(path, sep);
    if (last != nullptr) return last[1] != '\0' ? last + 1 : path;
  }
  return path;
}

extern "C" void zvf_extract_function_name(const char* func, char* out, int size) {
  if (func == nullptr || out == nullptr || size <= 0) return;
  const char* start = func;
  const char* end = nullptr;
  for (const char* p = func; *p != '\0'; ++p) {
    if (*p == ' ') {
      if (end == nullptr) start = p + 1;
    } else if (*p == ':' && p[1] == ':') {
      start = p + 2;
      ++p;
    } else if (*p == '(') {
      if (end == nullptr) end = p;
    } else if (*p == ':' || *p == ']') {
      end = p;
      break;
    }
  }
  if (end != nullptr && start + 1 < end) {
    const size_t n = std::min(static_cast<size_t>(end - start), static_cast<size_t>(size - 1));
    memcpy(out, start, n);
    out[n] = '\0';
    return;
  }
  strncpy(out, func, static_cast<size_t>(size));
  out[size - 1] = '\0';
}

void zvf_log_formater(const ZVSLogInfo_t* info, const char* body, ZVCPtrBuffer& out) {
  if (out.MaxLength() <= out.Length() + kMinRoom) {
    const int lost = g_lost_lines.fetch_add(1) + 1;
    const int lost_size = static_cast<int>(body ? strnlen(body, 1024 * 1024) : 0);
    g_lost_size.store(lost_size);
    if (out.MaxLength() >= out.Length() + kNoticeRoom) {
      char notice[kHeaderLimit];
      const int printed = snprintf(notice, sizeof(notice), "[F]log_size <= 5*1024, err(%d, %d)\n",
                                   lost, lost_size);
      WriteText(out, notice, printed, sizeof(notice));
      g_lost_lines.store(0);
      g_lost_size.store(0);
    }
    return;
  }

  const size_t line_start = out.Pos();
  if (info != nullptr) {
    const char* file = zvf_extract_file_name(info->filename);
    char func[kFunctionNameSize] = {0};
    zvf_extract_function_name(info->func_name, func, sizeof(func));
    char time_text[64];
    FormatTime(info->timeval, time_text, sizeof(time_text));
    const char* letter = body ? zvf_log_level_letter(info->level) : "F";
    char header[kHeaderLimit];
    const int printed = snprintf(header, sizeof(header), "[%s][%s][%jd, %jd%s][%s][%s, %s, %d][",
                                 letter, time_text, static_cast<intmax_t>(info->pid),
                                 static_cast<intmax_t>(info->tid),
                                 info->tid == info->maintid ? "*" : "", info->tag ? info->tag : "",
                                 file, func, info->line);
    WriteText(out, header, printed, sizeof(header));
  }

  if (body != nullptr) {
    const size_t room = out.MaxLength() - out.Length();
    const size_t limit = room >= kBodyReserve + 1 ? std::min(room - kBodyReserve, kBodyMax) : 0;
    out.Write(body, std::min(strnlen(body, limit), kBodyMax));
  } else {
    static const char kNullBody[] = "error!! NULL==logbody";
    out.Write(kNullBody, sizeof(kNullBody) - 1);
  }

  const auto* bytes = static_cast<const char*>(out.Ptr());
  if (out.Pos() == line_start || bytes[out.Pos() - 1] != '\n') out.Write("\n", 1);
}

void zvf_console_log(const ZVSLogInfo_t* info, const char* body) {
  if (info == nullptr || body == nullptr || !zvf_logger_is_enabled_for(info->level)) return;
  const int saved_errno = errno;
  char func[kFunctionNameSize] = {0};
  zvf_extract_function_name(info->func_name, func, sizeof(func));
  char line[kConsoleSize];
  int printed = snprintf(line, sizeof(line), "[%s][%s, %s, %d]:%s", zvf_log_level_letter(info->level),
                         zvf_extract_file_name(info->filename), func, info->line, body);
  if (printed > 0) {
    const size_t n = std::min(static_cast<size_t>(printed), sizeof(line) - 1);
    // One writev per line so that lines of different threads do not mix.
    char newline = '\n';
    struct iovec parts[2] = {{line, n}, {&newline, 1}};
    const int count = (n > 0 && line[n - 1] == '\n') ? 1 : 2;
    ssize_t ignored = writev(STDERR_FILENO, parts, count);
    (void)ignored;
  }
  errno = saved_errno;
}
