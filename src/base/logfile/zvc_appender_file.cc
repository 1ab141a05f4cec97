// The file side of the log appender: naming, opening and writing the daily
// log file, the clock-jump rules, expiry and the size cap, dump files.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <ctype.h>
#include <mutex>

#include "base/log/zvc_log_formater.h"
#include "base/logfile/zvc_appender.h"
#include "base/logfile/zvc_appender_internal.h"
#include "base/path/zvc_path.h"
#include "base/time/zvc_time.h"

namespace zvmorvik::appender_internal {

namespace {

constexpr int64_t kMaxLogAliveSeconds = 10 * 24 * 60 * 60;  // 864,000
// Trimming starts above 200 MiB and stops at 160 MiB. The 40 MiB gap leaves the log room to grow
// before an open has to delete files again.
constexpr uint64_t kMaxLogDirSize = 200ull * 1024 * 1024;
constexpr uint64_t kTrimmedLogDirSize = 160ull * 1024 * 1024;
constexpr int64_t kClockJumpSlackSeconds = 300;
constexpr size_t kNoticeSize = 4096;
// Log files hold user ids and server addresses: owner only.
constexpr mode_t kLogFileMode = 0600;

struct tm LocalTm(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm local;
  localtime_r(&t, &local);
  return local;
}

// tm_year counts from 1900 and tm_mon from 0, so 5 March 2024 gives "_20240305". The leading
// underscore joins it to a prefix such as "app_C", making "app_C_20240305".
std::string DateText(int64_t seconds) {
  const struct tm local = LocalTm(seconds);
  char text[32];
  snprintf(text, sizeof(text), "_%d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday);
  return text;
}

// "<dir>/<prefix><date>.kelm"; fixes the date text on first use after open.
std::string MakeLogFileNameLocked(const std::string& dir) {
  AppenderState& s = State();
  // The date stays fixed until zvf_appender_close clears has_date_text. Closing the file after a
  // block does not change it, so an appender left open past midnight goes on in the same file, and
  // the log and cache names built here carry the same date.
  if (!s.has_date_text) {
    s.date_text = DateText(WallNow());
    s.has_date_text = true;
  }
  return dir + "/" + s.file_prefix + s.date_text + "." + kLogExtension;
}

// open() comes before fdopen() because fopen() could not set the owner-only mode. With O_APPEND
// each write lands at the current end of the file, also after a ftruncate has shortened it.
FILE* OpenForAppend(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "ab");
  if (file == nullptr) {
    // close() may change errno, and OpenLogFileLocked prints errno as the reason for the failed
    // open.
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return file;
}

// Frames `text` as one plain block and writes it on the open file without
// the error handling of WriteFileLocked (used inside it and while opening).
void WriteRawNoticeLocked(const char* text) {
  AppenderState& s = State();
  if (s.log_file == nullptr) return;
  // Twice the notice size leaves room for what the framing adds to the text. A failed write is
  // dropped here, since reporting it through WriteFileLocked would lead back to this function.
  char block[2 * kNoticeSize] = {};
  size_t len = sizeof(block);
  if (!ZVCLogBuffer::Write(text, strlen(text), block, len)) return;
  if (fwrite(block, 1, len, s.log_file) == len) fflush(s.log_file);
}

// Makes log_file a stream for `dir`. An open file of the same folder is reused, one of another
// folder is closed first. File mutex held.
bool OpenLogFileLocked(const std::string& dir) {
  AppenderState& s = State();
  if (s.log_dir.empty()) return false;
  const int64_t now = WallNow();
  if (s.log_file != nullptr) {
    if (s.open_file_dir == dir) return true;
    CloseLogFileLocked();
  }
  const uint64_t tick = zvf_gettickcount();
  s.open_file_dir = dir;
  const std::string name = MakeLogFileNameLocked(dir);
  std::string path;
  // As last_open_time is not lowered, this branch is taken at each open until the clock has caught
  // up with it.
  if (now < s.last_open_time) {
    // The clock went back: go on in the last file; its time and tick stay.
    path = s.last_file_path;
    s.log_file = OpenForAppend(path.c_str());
  } else {
    path = name;
    s.log_file = OpenForAppend(path.c_str());
    // Zero means no earlier open to compare with. Wall time is in seconds and ticks are in
    // milliseconds: if the wall clock moved 400 s while the ticks moved 60,000, then 400 > 60 +
    // 300 and the notice is written; at 360 s it is not.
    if (s.log_file != nullptr && s.last_open_time != 0) {
      const int64_t wall_diff = now - s.last_open_time;
      const uint64_t tick_diff = tick - s.last_open_tick;
      if (wall_diff > static_cast<int64_t>(tick_diff / 1000) + kClockJumpSlackSeconds) {
        char notice[kNoticeSize];
        snprintf(notice, sizeof(notice),
                 "[F][ last log file:%s from %s to %s, time_diff:%ld, tick_diff:%llu\n",
                 s.last_file_path, FormatLocalTime(s.last_open_time).c_str(),
                 FormatLocalTime(now).c_str(), static_cast<long>(wall_diff),
                 static_cast<unsigned long long>(tick_diff));
        WriteRawNoticeLocked(notice);
      }
    }
    // This must follow the notice above, which still needs the previous file's path and open time.
    snprintf(s.last_file_path, sizeof(s.last_file_path), "%s", name.c_str());
    s.last_open_tick = tick;
    s.last_open_time = now;
  }
  if (s.log_file == nullptr) {
    ConsoleNotice("open file error:%d %s, path:%s", errno, strerror(errno), path.c_str());
  }
  return s.log_file != nullptr;
}

// Writes one block whole or takes it back. False means that the block is not in the file, even
// though an error notice may be.
bool WriteFileLocked(const void* data, size_t len) {
  AppenderState& s = State();
  if (s.log_file == nullptr) return false;
  struct stat st;
  // Flushing first makes st_size include bytes still held by the stream, so it is the true length
  // to cut back to. With 10,000 bytes before and 4,000 of a 6,000-byte block written, the file
  // returns to 10,000.
  if (fflush(s.log_file) != 0 || fstat(fileno(s.log_file), &st) != 0) return false;
  const off_t before = st.st_size;
  if (fwrite(data, 1, len, s.log_file) == len && fflush(s.log_file) == 0) return true;
  // The stream's error flag has to be read before clearerr resets it. It is an indicator, not an
  // errno value.
  const int err = ferror(s.log_file);
  ConsoleNotice("write file error:%d", err);
  clearerr(s.log_file);
  // Undo the partial write, then mark the loss in the file.
  if (ftruncate(fileno(s.log_file), before) != 0) {
    // Nothing more can be done; the notice below still marks the spot.
  }
  fseek(s.log_file, 0, SEEK_END);
  char notice[64];
  snprintf(notice, sizeof(notice), "\nwrite file error:%d\n", err);
  WriteRawNoticeLocked(notice);
  return false;
}

bool WriteAndMaybeCloseLocked(const std::string& dir, const void* data, size_t len) {
  if (!OpenLogFileLocked(dir)) return false;
  const bool ok = WriteFileLocked(data, len);
  // In asynchronous mode the file is open just for the length of one block; in synchronous mode it
  // stays open for the next line. The result is that of the write.
  if (State().mode.load(std::memory_order_relaxed) == kAppenderAsync) CloseLogFileLocked();
  return ok;
}

// Appends the whole of `from` to `to`; on a short result `to` is cut back.
bool AppendFileTo(const std::string& from, const std::string& to, uint64_t from_size) {
  FILE* src = fopen(from.c_str(), "rb");
  if (src == nullptr) return false;
  FILE* dst = OpenForAppend(to.c_str());
  if (dst == nullptr) {
    fclose(src);
    return false;
  }
  struct stat st;
  const off_t before = fstat(fileno(dst), &st) == 0 ? st.st_size : 0;
  char piece[4096];
  size_t n;
  while ((n = fread(piece, 1, sizeof(piece), src)) > 0) {
    // A short write needs no flag of its own: the growth check below finds it, as it finds a read
    // that ended early.
    if (fwrite(piece, 1, n, dst) != n) break;
  }
  // Without this flush fstat would miss the bytes still in the stream, and a complete copy would
  // look short.
  fflush(dst);
  const bool grew = fstat(fileno(dst), &st) == 0 &&
                    static_cast<uint64_t>(st.st_size - before) == from_size;
  if (!grew && ftruncate(fileno(dst), before) != 0) {
    // The extra bytes stay; the cache file stays too and is moved later.
  }
  fclose(dst);
  fclose(src);
  return grew;
}

// The attribute sits on a separate declaration because GCC does not accept it there on a
// definition. The 0 says that the arguments come as a va_list, so just the format string is
// checked.
void VFormat(char* out, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
void VFormat(char* out, size_t size, const char* format, va_list args) {
  vsnprintf(out, size, format, args);
}

}  // namespace

AppenderState& State() {
  // Allocated once and never destroyed, so the close that runs at exit, and threads still logging
  // then, find the state and its mutexes alive.
  static AppenderState& state = *new AppenderState();
  return state;
}

int64_t WallNow() {
  if (int64_t (*clock)(void) = State().wall_clock.load(std::memory_order_acquire)) return clock();
  return static_cast<int64_t>(time(nullptr));
}

std::string FormatLocalTime(int64_t seconds) {
  const struct tm local = LocalTm(seconds);
  char text[64];
  strftime(text, sizeof(text), "%Y-%m-%d %z %H:%M:%S", &local);
  return text;
}

// Goes to the console alone and takes no file mutex, so OpenLogFileLocked and WriteFileLocked can
// report errors while they hold it. Text beyond 4,095 characters is cut.
void ConsoleNotice(const char* format, ...) {
  char text[kNoticeSize];
  va_list args;
  va_start(args, format);
  VFormat(text, sizeof(text), format, args);
  va_end(args);
  ZVSLogInfo_t info{};
  info.level = kLevelVerbose;
  info.tag = "";
  info.filename = "";
  info.func_name = "";
  info.line = 0;
  gettimeofday(&info.timeval, nullptr);
  info.pid = zvf_logger_pid();
  info.tid = zvf_logger_tid();
  info.maintid = zvf_logger_main_tid();
  zvf_console_log(&info, text);
}

// Skips the cache, so the notice reaches the file ahead of lines still waiting there. WriteToFile
// takes the file mutex; code that holds it already uses WriteRawNoticeLocked.
void FileNotice(const char* format, ...) {
  char text[kNoticeSize];
  va_list args;
  va_start(args, format);
  VFormat(text, sizeof(text), format, args);
  va_end(args);
  char block[2 * kNoticeSize] = {};
  size_t len = sizeof(block);
  if (ZVCLogBuffer::Write(text, strlen(text), block, len)) WriteToFile(block, len);
}

void CloseLogFileLocked() {
  AppenderState& s = State();
  if (s.log_file != nullptr) fclose(s.log_file);
  s.log_file = nullptr;
  s.open_file_dir.clear();
}

// Without a cache directory the block goes straight to the log directory. With one, an existing
// cache file gets the block first and is then moved as a whole, which keeps older lines ahead of
// newer ones. If there is none, the log directory is tried, and the cache directory takes the
// block when that fails.
void WriteToFile(const void* data, size_t len) {
  if (data == nullptr || len == 0) return;
  AppenderState& s = State();
  std::lock_guard<ZVCMutex> lock(s.file_mutex);
  if (s.log_dir.empty()) return;
  const bool sync = s.mode.load(std::memory_order_relaxed) == kAppenderSync;
  if (s.cache_dir.empty()) {
    WriteAndMaybeCloseLocked(s.log_dir, data, len);
    return;
  }
  const std::string cache_name = MakeLogFileNameLocked(s.cache_dir);
  // The existence test has to come first, because OpenLogFileLocked would create the file.
  if (!ZVCPath(cache_name).exists() || !OpenLogFileLocked(s.cache_dir)) {
    if (WriteAndMaybeCloseLocked(s.log_dir, data, len)) return;
    if (sync) CloseLogFileLocked();
    WriteAndMaybeCloseLocked(s.cache_dir, data, len);
    return;
  }
  WriteFileLocked(data, len);
  if (!sync) CloseLogFileLocked();
  // Move the cache-directory file into the log directory.
  const std::string log_name = MakeLogFileNameLocked(s.log_dir);
  // Both names are equal when the two directories are the same; going on would append the file to
  // itself and then delete it.
  if (log_name == cache_name) return;
  const uint64_t cache_size = ZVCPath(cache_name).file_size();
  // An empty cache file is removed without a copy. After a failed copy it stays, so the next block
  // is added to it and the move is tried again.
  if (cache_size != 0 && !AppendFileTo(cache_name, log_name, cache_size)) return;
  if (sync) CloseLogFileLocked();
  ZVCPath(cache_name).remove_file();
}

// Expiry and the size cap skip symbolic links: a link planted in the log
// folder must not make the library delete or count files elsewhere.
void DeleteTimeoutFiles(const std::string& dir) {
  const int64_t now = WallNow();
  for (const ZVCPath& child : ZVCPath(dir).childs()) {
    if (child.is_symlink()) continue;
    // A file aged exactly 864,000 seconds is kept, and so is one dated in the future, whose age is
    // negative.
    if (now - child.last_modified_time() <= kMaxLogAliveSeconds) continue;
    if (child.is_file()) {
      if (child.extension() == kLogExtension) child.remove_file();
    } else if (child.is_directory()) {
      // The folder's own modification time decides, not that of the files in it. Its files go
      // whatever their extension, dumps included; the folder itself and deeper levels stay.
      for (const ZVCPath& inner : child.childs()) {
        if (!inner.is_symlink() && inner.is_file()) inner.remove_file();
      }
    }
  }
}

void TrimLogDir(const std::string& dir) {
  const ZVCPath root(dir);
  uint64_t total = root.file_size();
  if (total <= kMaxLogDirSize) return;
  struct Entry {
    ZVCPath path;
    int64_t mtime;
  };
  std::vector<Entry> entries;
  for (ZVCPath& child : root.childs()) {
    if (child.is_symlink()) continue;
    // Read before the move below empties `child`, and stored so that the sort compares fixed
    // values.
    const int64_t mtime = child.last_modified_time();
    entries.push_back({std::move(child), mtime});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
  for (const Entry& e : entries) {
    // Oldest files go first. From 210 MiB with files of 20 MiB, three are removed: 190, 170, 150.
    // Files with another extension count towards the total but are not deleted.
    if (total <= kTrimmedLogDirSize) break;
    if (!e.path.is_file() || e.path.extension() != kLogExtension) continue;
    const uint64_t size = e.path.file_size();
    // The size was taken while the file still existed. std::min keeps the unsigned total from
    // wrapping below zero if the file grew in the meantime.
    if (e.path.remove_file()) total -= std::min(total, size);
  }
}

}  // namespace zvmorvik::appender_internal

using namespace zvmorvik::appender_internal;  // NOLINT: this file's own helpers
using zvmorvik::ZVCMutex;

bool zvf_appender_get_current_log_path(char* buf, uint32_t len) {
  if (buf == nullptr || len == 0) return false;
  AppenderState& s = State();
  std::lock_guard<ZVCMutex> lock(s.file_mutex);
  if (s.log_dir.empty()) return false;
  // A path longer than len - 1 characters is cut, and the result is still true.
  snprintf(buf, len, "%s", s.log_dir.c_str());
  return true;
}

bool zvf_appender_get_current_log_cache_path(char* buf, uint32_t len) {
  if (buf == nullptr || len == 0) return false;
  AppenderState& s = State();
  std::lock_guard<ZVCMutex> lock(s.file_mutex);
  if (s.cache_dir.empty()) return false;
  snprintf(buf, len, "%s", s.cache_dir.c_str());
  return true;
}

bool zvf_appender_getfilepath_from_timespan(int days, const char* prefix,
                                            std::vector<std::string>& out) {
  AppenderState& s = State();
  std::lock_guard<ZVCMutex> lock(s.file_mutex);
  if (s.log_dir.empty()) return false;
  const std::string name = std::string("/") + (prefix != nullptr ? prefix : "") +
                           DateText(WallNow() - static_cast<int64_t>(days) * 86400) + "." +
                           kLogExtension;
  out.push_back(s.log_dir + name);
  if (!s.cache_dir.empty()) out.push_back(s.cache_dir + name);
  return true;
}

const char* zvf_appender_log_file_path(void) {
  // The writer thread rewrites the path under the file mutex whenever it
  // opens a file, so each calling thread gets its own copy taken under it.
  thread_local char path[sizeof(AppenderState::last_file_path)];
  AppenderState& s = State();
  std::lock_guard<ZVCMutex> lock(s.file_mutex);
  snprintf(path, sizeof(path), "%s", s.last_file_path);
  return path;
}

const char* zvf_logger_dump(const void* data, size_t len) {
  thread_local char dump_text[4096];
  if (data == nullptr || len == 0) return "";
  const int saved_errno = errno;
  std::string dir;
  {
    AppenderState& s = State();
    std::lock_guard<ZVCMutex> lock(s.file_mutex);
    // Copied so that the dump's own disk work runs without the file mutex and does not hold up the
    // writer.
    dir = s.log_dir;
  }
  if (dir.empty()) return "";
  const struct tm t = LocalTm(WallNow());
  char day[32];
  snprintf(day, sizeof(day), "%d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  const std::string folder = dir + "/" + day;
  mkdirp(folder.c_str(), 0700);
  char name[96];
  // Two dumps of equal length within one second share a name, and the later one replaces the
  // earlier.
  snprintf(name, sizeof(name), "%d%02d%02d%02d%02d%02d_%zu.dump", t.tm_year + 1900,
           t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, len);
  const std::string path = folder + "/" + name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kLogFileMode);
  if (fd < 0) {
    errno = saved_errno;
    return "";
  }
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < len) {
    const ssize_t n = ::write(fd, bytes + done, len - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);

  // snprintf returns the length it wanted, so a very long path can put `used` past the buffer; the
  // loop condition and `append` then add nothing.
  size_t used = static_cast<size_t>(
      snprintf(dump_text, sizeof(dump_text), "\n dump file to %s :\n", path.c_str()));
  auto append = [&](const char* text) {
    const size_t n = strlen(text);
    if (used + n >= sizeof(dump_text)) return;
    memcpy(dump_text + used, text, n + 1);
    used += n;
  };
  // 512 bytes make 32 rows. A full row takes 48 characters of hex and 49 of text, 3,104 in all,
  // which leaves 992 of the 4,096 for the heading and the terminator.
  const size_t shown = std::min<size_t>(len, 32 * 16);
  for (size_t row = 0; row < shown && used < sizeof(dump_text); row += 16) {
    const size_t count = std::min<size_t>(16, shown - row);
    char hex[16 * 3 + 1] = {};
    for (size_t i = 0; i < count; ++i) {
      snprintf(hex + 3 * i, 4, "%02x ", static_cast<unsigned char>(bytes[row + i]));
    }
    // Replaces the last byte's trailing space: with three bytes in the row, index 8.
    hex[3 * count - 1] = '\n';
    append(hex);
    char chars[16 * 3 + 2] = {};
    for (size_t i = 0; i < count; ++i) {
      const unsigned char c = static_cast<unsigned char>(bytes[row + i]);
      // Three columns per byte put each character under its hex pair. isgraph needs the unsigned
      // value, as a negative char would be outside its range.
      chars[3 * i] = isgraph(c) ? static_cast<char>(c) : ' ';
      chars[3 * i + 1] = ' ';
      chars[3 * i + 2] = ' ';
    }
    chars[3 * count] = '\n';
    append(chars);
  }
  errno = saved_errno;
  return dump_text;
}

void zvf_appender_set_wall_clock_for_testing(int64_t (*clock)(void)) {
  // The release store pairs with the acquire load in WallNow, so a thread that sees the new clock
  // also sees what was set up for it beforehand.
  State().wall_clock.store(clock, std::memory_order_release);
}
