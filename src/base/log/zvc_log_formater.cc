#include "base/log/zvc_log_formater.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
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

// Local time as "YYYY-MM-DD +Z.Z hh:mm:ss.mmm"; empty for seconds 0. The
// text up to the seconds is made once per second and thread (the broken-down
// time and the offset's float formatting cost more than the rest of a line);
// the milliseconds are appended as digits. Returns the text's length.
size_t FormatTime(const struct timeval& tv, char* out, size_t size) {
  out[0] = '\0';
  if (tv.tv_sec == 0) return 0;
  // The zone as tzset() left it: a new zone (TZ changed and tzset() called)
  // makes a new text even within the same second.
  struct Zone {
    long offset;
    int daylight;
    const char* names[2];
    bool operator==(const Zone& o) const {
      return offset == o.offset && daylight == o.daylight && names[0] == o.names[0] && names[1] == o.names[1];
    }
  };
  struct SecondText {
    time_t sec = 0;  // 0: nothing cached (a time of 0 is never formatted)
    Zone zone{};
    char text[48] = {};
    size_t length = 0;
  };
  thread_local SecondText cached;
  auto current_zone = [] { return Zone{::timezone, ::daylight, {::tzname[0], ::tzname[1]}}; };
  if (cached.sec != tv.tv_sec || !(cached.zone == current_zone())) {
    const time_t sec = tv.tv_sec;
    struct tm tm {};
    cached.length = 0;
    cached.text[0] = '\0';
    if (localtime_r(&sec, &tm) != nullptr) {
      const int printed = snprintf(cached.text, sizeof(cached.text), "%d-%02d-%02d %+.1f %02d:%02d:%02d",
                                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                   static_cast<double>(tm.tm_gmtoff) / 3600.0, tm.tm_hour, tm.tm_min, tm.tm_sec);
      cached.length = printed > 0 ? std::min(static_cast<size_t>(printed), sizeof(cached.text) - 1) : 0;
    } else {
      cached.length = SIZE_MAX;  // no local time for this second: no text
    }
    cached.sec = tv.tv_sec;
    cached.zone = current_zone();  // as the conversion left it (it may set the zone up)
  }
  if (cached.length == SIZE_MAX) return 0;
  const int ms = static_cast<int>(tv.tv_usec / 1000);
  if (ms < 0 || ms > 999 || cached.length + 5 > size) {  // not a wall-clock reading: the general form
    const int printed = snprintf(out, size, "%s.%.3d", cached.text, ms);
    return printed > 0 ? std::min(static_cast<size_t>(printed), size - 1) : 0;
  }
  std::memcpy(out, cached.text, cached.length);
  char* p = out + cached.length;
  p[0] = '.';
  p[1] = static_cast<char>('0' + ms / 100);
  p[2] = static_cast<char>('0' + ms / 10 % 10);
  p[3] = static_cast<char>('0' + ms % 10);
  p[4] = '\0';
  return cached.length + 4;
}

// The line header built piece by piece, cut like snprintf into `size`
// bytes: `length` counts what the whole text would take.
class HeaderText {
 public:
  HeaderText(char* out, size_t size) : out_(out), size_(size) {}
  // Not inlined: inlined into a caller that knows the buffer's size, the
  // copy becomes a string move whose start-up costs more than these short
  // pieces.
  [[gnu::noinline]] void Put(const char* text, size_t n) {
    if (length_ + 1 < size_) std::memcpy(out_ + length_, text, std::min(n, size_ - 1 - length_));
    length_ += n;
  }
  void Put(const char* text) { Put(text, strlen(text)); }
  void PutInt(intmax_t value) {
    char digits[24];
    char* end = digits + sizeof(digits);
    char* p = end;
    // Negative values are formed from their magnitude as an unsigned number
    // (the smallest value has no positive counterpart).
    uintmax_t magnitude = value < 0 ? 0 - static_cast<uintmax_t>(value) : static_cast<uintmax_t>(value);
    do {
      *--p = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) *--p = '-';
    Put(p, static_cast<size_t>(end - p));
  }
  size_t length() const { return length_; }

 private:
  char* out_;
  size_t size_;
  size_t length_ = 0;
};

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
    const size_t time_length = FormatTime(info->timeval, time_text, sizeof(time_text));
    const char* letter = body ? zvf_log_level_letter(info->level) : "F";
    // "[%s][%s][%jd, %jd%s][%s][%s, %s, %d][" without the format parser.
    char header[kHeaderLimit];
    HeaderText text(header, sizeof(header));
    text.Put("[", 1);
    text.Put(letter);
    text.Put("][", 2);
    text.Put(time_text, time_length);
    text.Put("][", 2);
    text.PutInt(static_cast<intmax_t>(info->pid));
    text.Put(", ", 2);
    text.PutInt(static_cast<intmax_t>(info->tid));
    if (info->tid == info->maintid) text.Put("*", 1);
    text.Put("][", 2);
    text.Put(info->tag ? info->tag : "");
    text.Put("][", 2);
    text.Put(file);
    text.Put(", ", 2);
    text.Put(func);
    text.Put(", ", 2);
    text.PutInt(info->line);
    text.Put("][", 2);
    const int printed = static_cast<int>(std::min<size_t>(text.length(), INT_MAX));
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
