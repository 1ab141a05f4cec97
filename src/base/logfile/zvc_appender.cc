// The log appender: open and close, the line path of zvf_log, the writer
// thread and the close-with-rename and close-with-copy operations. Locks:
// the buffer mutex (log buffer, cache file), the file mutex (directories,
// open file; base/logfile/zvc_appender_file.cc), the thread mutex (writer
// handle) and the flush mutex, held by whoever moves the cache block into
// the file from taking it until it is written, so blocks reach the file in
// the order they were taken. Order: thread, then flush, then buffer or
// file; the file mutex is never taken with the buffer mutex held; close
// holds the thread mutex while the writer ends.
#include "base/logfile/zvc_appender.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "base/log/zvc_log_formater.h"
#include "base/logfile/zvc_appender_internal.h"
#include "base/logfile/zvc_auto_buffer.h"
#include "base/path/zvc_path.h"
#include "base/time/zvc_time.h"

using namespace zvmorvik::appender_internal;  // NOLINT: this component's own state
using zvmorvik::ZVCMutex;

namespace {

constexpr long kWriterWaitMs = 5 * 60 * 1000;
constexpr size_t kWakeLength = kBufferBlockLength / 3;          // 51,200
constexpr size_t kFullLength = kBufferBlockLength * 4 / 5;      // 122,880
constexpr int kMaxRecursion = 10;
constexpr size_t kPendingSize = 16384;
constexpr size_t kPendingCut = 4095;

// The library's build stamp, "Mmm d yyyy" and "hh:mm:ss".
std::string BuildDate() {
  std::string date = __DATE__;  // "Mmm dd yyyy", the day space-padded
  const size_t pad = date.find("  ");
  if (pad != std::string::npos) date.erase(pad, 1);
  return date;
}

const char* BuildTime() { return __TIME__; }

std::string MarkText() {
  char text[512];
  snprintf(text, sizeof(text), "[%jd,%jd][%s]", static_cast<intmax_t>(zvf_logger_pid()),
           static_cast<intmax_t>(zvf_logger_tid()), FormatLocalTime(WallNow()).c_str());
  return text;
}

// Wakes the writer. The wake-up is kept when the writer is busy writing
// (not waiting), so a fatal line or a filling cache is never left for the
// five-minute timer.
void WakeWriter() { State().writer_cond.notifyAll(true); }

// Finishes the cache block into `out`. An overflow episode ends here with
// one whole marker line carrying the count of the lines it dropped; room
// for it is always left, since lines are refused from four fifths on.
// Buffer mutex held.
void TakeBlockLocked(ZVCAutoBuffer& out) {
  AppenderState& s = State();
  if (s.dropped_lines > 0) {
    char marker[160];
    const int n = snprintf(marker, sizeof(marker),
                           "[F][ sg_buffer_async.Length() >= BUFFER_BLOCK_LENTH*4/5, len: %d, "
                           "dropped lines: %d\n",
                           static_cast<int>(s.dropped_at_length), s.dropped_lines);
    s.log_buffer->Write(marker, static_cast<size_t>(n));
    s.dropped_lines = 0;
    s.dropped_at_length = 0;
  }
  s.log_buffer->Flush(out);
}

// Moves the cache block into the log file. False when there is no log
// buffer (the appender closed).
bool FlushCacheToFile() {
  AppenderState& s = State();
  std::lock_guard<ZVCMutex> flush(s.flush_mutex);
  ZVCAutoBuffer out(128);
  {
    std::lock_guard<ZVCMutex> lock(s.buffer_mutex);
    if (s.log_buffer == nullptr) return false;
    TakeBlockLocked(out);
  }
  if (out.Length() > 0) WriteToFile(out.Ptr(), out.Length());
  return true;
}

void WriterThread() {
  AppenderState& s = State();
  // This first pass flushes whatever is there: earlier wake-ups are served.
  s.writer_cond.cancelAnyWayNotify();
  while (true) {
    if (!FlushCacheToFile()) return;
    s.writer_passes.fetch_add(1, std::memory_order_release);
    if (s.closed.load(std::memory_order_acquire) || s.writer_stop.load(std::memory_order_acquire)) return;
    s.writer_cond.wait(kWriterWaitMs);
    // The close flushes what is left once the writer has ended.
    if (s.writer_stop.load(std::memory_order_acquire)) return;
    // Woken inside the wait: the wake-up is served by the next flush.
    s.writer_cond.cancelAnyWayNotify();
  }
}

// Formats `info` + `message` as one line into `out` (kLineBufferSize bytes).
size_t FormatLine(const ZVSLogInfo_t* info, const char* message, char* out) {
  ZVCPtrBuffer line(out, 0, kLineBufferSize);
  zvf_log_formater(info, message, line);
  return line.Length();
}

// Splits `path` into folder + name and builds folder + name + suffix + ext.
std::string SuffixedPath(const std::string& path, const char* suffix) {
  const size_t slash = path.rfind('/');
  const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot < name_at) return path + suffix;
  return path.substr(0, dot) + suffix + path.substr(dot);
}

// A suffix may only add to the file's name: a separator or ".." would move
// the file into another folder.
bool SuffixIsSafe(const char* suffix) {
  return suffix != nullptr && strchr(suffix, '/') == nullptr && strstr(suffix, "..") == nullptr;
}

std::string LastFilePath() {
  AppenderState& s = State();
  std::lock_guard<ZVCMutex> lock(s.file_mutex);
  return s.last_file_path;
}

bool CopyFile(const std::string& from, const std::string& to) {
  FILE* src = fopen(from.c_str(), "rb");
  if (src == nullptr) return false;
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FILE* dst = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (dst == nullptr) {
    if (fd >= 0) ::close(fd);
    fclose(src);
    return false;
  }
  char piece[4096];
  size_t n;
  bool ok = true;
  while ((n = fread(piece, 1, sizeof(piece), src)) > 0) {
    if (fwrite(piece, 1, n, dst) != n) {
      ok = false;
      break;
    }
  }
  ok = !ferror(src) && ok;
  ok = fclose(dst) == 0 && ok;
  fclose(src);
  return ok;
}

// The line path once the recursion and switch checks passed.
void AppendLine(const ZVSLogInfo_t* info, const char* message,
                const zvmorvik::ZVCScopeRecursionLimit& depth) {
  AppenderState& s = State();
  char* pending = static_cast<char*>(s.pending_text.get());
  if (depth.Get() >= 2 && pending == nullptr) {
    if (depth.CheckLimit(kMaxRecursion)) return;
    pending = static_cast<char*>(calloc(kPendingSize, 1));
    if (pending == nullptr) return;
    ZVSLogInfo_t fatal{};
    const ZVSLogInfo_t* record = nullptr;
    if (info != nullptr) {
      fatal = *info;
      fatal.level = kLevelFatal;
      record = &fatal;
    }
    char head[128];
    snprintf(head, sizeof(head), "ERROR!!! zvclogger_appender Recursive calls!!!, count:%ld",
             depth.Get());
    ZVCPtrBuffer text(pending, 0, kPendingSize);
    zvf_log_formater(record, head, text);
    text.Write(message, strlen(message));
    pending[kPendingCut] = '\0';
    s.pending_text.set(pending);
    zvf_console_log(record, pending);
    return;
  }
  if (pending != nullptr) {
    s.pending_text.set(nullptr);
    FileNotice("%s", pending);
    free(pending);
  }

  char line[kLineBufferSize];
  const size_t line_len = FormatLine(info, message, line);
  if (s.mode.load(std::memory_order_relaxed) == kAppenderSync) {
    char block[kLineBufferSize] = {};
    size_t block_len = sizeof(block);
    if (ZVCLogBuffer::Write(line, line_len, block, block_len)) WriteToFile(block, block_len);
    return;
  }

  bool wake = false;
  {
    std::lock_guard<ZVCMutex> lock(s.buffer_mutex);
    if (s.log_buffer == nullptr) return;
    const size_t held = s.log_buffer->GetData().Length();
    // From four fifths on the writer is behind: lines are counted, not
    // stored, and the flush that ends the episode marks the loss once.
    if (held < kFullLength && s.log_buffer->Write(line, line_len)) {
      wake = s.log_buffer->GetData().Length() / 2048 > (kWakeLength / 2048 - 1) ||
             (info != nullptr && info->level == kLevelFatal);
    } else {
      if (s.dropped_lines == 0) s.dropped_at_length = held;
      ++s.dropped_lines;
      // A deflate failure below the mark does not wake the writer.
      wake = held >= kFullLength;
    }
  }
  if (wake) WakeWriter();
}

void AtExitClose() { zvf_appender_close(); }

// Opening and closing run one at a time. Two threads reopening the log at
// once (two room cores copying it for their reports) both passed the
// closed check; the second one's cache file, still locked by the first
// one's mapping, failed under the buffer lock and its error line went into
// the appender the first had just opened, on the lock it held itself.
// Recursive: a close with rename or copy closes inside it. Never destroyed,
// as the close runs at exit.
std::recursive_mutex& OpenCloseMutex() {
  static auto* mutex = new std::recursive_mutex();
  return *mutex;
}

}  // namespace

void zvclogger_appender(const ZVSLogInfo_t* info, const char* message) {
  AppenderState& s = State();
  if (s.closed.load(std::memory_order_acquire) || message == nullptr) return;
  const int saved_errno = errno;
  {
    zvmorvik::ZVCScopeRecursionLimit depth(&s.recursion_depth);
    if (s.console_log.load(std::memory_order_relaxed)) zvf_console_log(info, message);
    if (s.file_log.load(std::memory_order_relaxed) &&
        (info == nullptr || info->level >= kLevelInfo)) {
      AppendLine(info, message, depth);
    }
  }
  errno = saved_errno;
}

void zvf_appender_open(ZVEAppenderMode mode, const char* dir, const char* nameprefix,
                       bool compress) {
  std::lock_guard<std::recursive_mutex> open_close(OpenCloseMutex());
  AppenderState& s = State();
  if (dir == nullptr || dir[0] == '\0' || nameprefix == nullptr) {
    ConsoleNotice("open appender error: dir:%s nameprefix:%s", dir != nullptr ? dir : "(null)",
                  nameprefix != nullptr ? nameprefix : "(null)");
    return;
  }
  if (!s.closed.load(std::memory_order_acquire)) {
    FileNotice("appender has already been opened. dir:%s nameprefix:%s", dir, nameprefix);
    return;
  }
  zvf_logger_set_appender(&zvclogger_appender);

  if (!ZVCPath(dir).create_directory()) {
    ConsoleNotice("create directory error:%d %s, path:%s", errno, strerror(errno), dir);
  }
  const uint64_t start_tick = zvf_gettickcount();
  DeleteTimeoutFiles(dir);
  TrimLogDir(dir);
  const uint64_t delete_ms = zvf_gettickspan(start_tick);

  std::string cache_dir;
  {
    std::lock_guard<ZVCMutex> lock(s.file_mutex);
    cache_dir = s.cache_dir;
  }
  char cache_path[1024];
  snprintf(cache_path, sizeof(cache_path), "%s/%s_%s.mmap2",
           cache_dir.empty() ? dir : cache_dir.c_str(), nameprefix, compress ? "C" : "R");

  ZVCAutoBuffer leftover(128);
  bool use_mmap = false;
  {
    std::lock_guard<ZVCMutex> lock(s.buffer_mutex);
    if (zvf_open_mmap_file(cache_path, kBufferBlockLength, s.mmap_file) &&
        s.mmap_file.size() < kBufferBlockLength) {
      // A short cache file (another version, a torn copy) is extended first.
      s.mmap_file.resize(kBufferBlockLength);
    }
    use_mmap = s.mmap_file.is_open() && s.mmap_file.size() >= kBufferBlockLength;
    if (!use_mmap) zvf_close_mmap_file(s.mmap_file);
    delete s.log_buffer;
    if (use_mmap) {
      s.log_buffer = new ZVCLogBuffer(s.mmap_file.data(), kBufferBlockLength, compress);
    } else {
      delete[] s.heap_block;
      s.heap_block = new char[kBufferBlockLength]();
      s.log_buffer = new ZVCLogBuffer(s.heap_block, kBufferBlockLength, compress);
    }
    s.log_buffer->Flush(leftover);
    s.dropped_lines = 0;
    s.dropped_at_length = 0;
  }
  {
    std::lock_guard<ZVCMutex> lock(s.file_mutex);
    s.log_dir = dir;
    s.file_prefix = std::string(nameprefix) + (compress ? "_C" : "_R");
  }
  s.mode.store(mode, std::memory_order_relaxed);

  // The crash's lines go into the file before the appender takes new ones
  // and before its writer runs, so they always come first.
  const std::string mark = MarkText();
  if (leftover.Length() > 0) {
    FileNotice("~~~~~ begin of mmap ~~~~~\n");
    WriteToFile(leftover.Ptr(), leftover.Length());
    FileNotice("~~~~~ end of mmap ~~~~~%s\n", mark.c_str());
  }
  const uint64_t cache_ms = zvf_gettickspan(start_tick);

  s.writer_passes.store(0, std::memory_order_relaxed);
  s.closed.store(false, std::memory_order_release);
  zvf_appender_setmode(mode);

  char banner[728];
  snprintf(banner, sizeof(banner), "^^^^^^^^^^%s^^^%s^^^^^^^^^^%s", BuildDate().c_str(),
           BuildTime(), mark.c_str());
  zvclogger_appender(nullptr, banner);
  char line[64];
  snprintf(line, sizeof(line), "del time out files time: %llu",
           static_cast<unsigned long long>(delete_ms));
  zvclogger_appender(nullptr, line);
  snprintf(line, sizeof(line), "get mmap time: %llu", static_cast<unsigned long long>(cache_ms));
  zvclogger_appender(nullptr, line);
  snprintf(line, sizeof(line), "SDK_VERSION: %s", zvf_get_sdk_version());
  zvclogger_appender(nullptr, line);
  snprintf(line, sizeof(line), "SDK_ID: %d", zvf_get_sdk_id());
  zvclogger_appender(nullptr, line);
  snprintf(line, sizeof(line), "log appender mode:%d, use mmap:%d", static_cast<int>(mode),
           use_mmap ? 1 : 0);
  zvclogger_appender(nullptr, line);

  static std::once_flag exit_once;
  std::call_once(exit_once, [] { atexit(&AtExitClose); });
}

void zvf_appender_open_with_cache(ZVEAppenderMode mode, const std::string& cachedir,
                                  const std::string& logdir, const char* nameprefix,
                                  bool compress) {
  AppenderState& s = State();
  {
    std::lock_guard<ZVCMutex> lock(s.file_mutex);
    s.log_dir = logdir;
  }
  if (!cachedir.empty()) {
    {
      std::lock_guard<ZVCMutex> lock(s.file_mutex);
      s.cache_dir = cachedir;
    }
    ZVCPath(cachedir).create_directory();
    DeleteTimeoutFiles(cachedir);
  }
  zvf_appender_open(mode, logdir.c_str(), nameprefix, compress);
}

void zvf_appender_setmode(ZVEAppenderMode mode) {
  AppenderState& s = State();
  s.mode.store(mode, std::memory_order_relaxed);
  WakeWriter();
  if (mode != kAppenderAsync) return;
  std::lock_guard<ZVCMutex> lock(s.thread_mutex);
  if (s.writer == nullptr) {
    s.writer_stop.store(false, std::memory_order_release);
    s.writer = new zvmorvik::ZVCThread([] { WriterThread(); });
  }
  if (!s.writer->isruning()) s.writer->start();
}

void zvf_appender_flush(void) { WakeWriter(); }

void zvf_appender_flush_sync(void) {
  AppenderState& s = State();
  if (s.mode.load(std::memory_order_relaxed) != kAppenderAsync) return;
  // Waits for a block the writer is writing, so that what was logged
  // before this call is in the file when it returns.
  FlushCacheToFile();
}

void zvf_appender_close(void) {
  std::lock_guard<std::recursive_mutex> open_close(OpenCloseMutex());
  AppenderState& s = State();
  if (s.closed.load(std::memory_order_acquire)) return;
  char line[728];
  snprintf(line, sizeof(line), "$$$$$$$$$$%s$$$%s$$$$$$$$$$%s\n", BuildDate().c_str(),
           BuildTime(), MarkText().c_str());
  zvclogger_appender(nullptr, line);
  s.closed.store(true, std::memory_order_release);

  {
    std::lock_guard<ZVCMutex> lock(s.thread_mutex);
    if (s.writer != nullptr) {
      s.writer_stop.store(true, std::memory_order_release);
      s.writer_cond.notifyAll(true);
      s.writer->join();
      delete s.writer;
      s.writer = nullptr;
    }
    s.writer_cond.cancelAnyWayNotify();
  }
  // Lines that reached the cache after the writer's last pass (the close
  // line itself, when the writer was busy) go to the file, not to waste.
  FlushCacheToFile();
  {
    std::lock_guard<ZVCMutex> flush(s.flush_mutex);
    std::lock_guard<ZVCMutex> lock(s.buffer_mutex);
    if (s.mmap_file.is_open()) {
      memset(s.mmap_file.data(), 0, kBufferBlockLength);
      zvf_close_mmap_file(s.mmap_file);
    }
    delete s.log_buffer;
    s.log_buffer = nullptr;
    delete[] s.heap_block;
    s.heap_block = nullptr;
  }
  {
    std::lock_guard<ZVCMutex> lock(s.file_mutex);
    s.has_date_text = false;
    s.date_text.clear();
    CloseLogFileLocked();
  }
}

const char* zvf_appender_close_rename(const char* suffix, int* result) {
  std::lock_guard<std::recursive_mutex> open_close(OpenCloseMutex());
  AppenderState& s = State();
  if (s.closed.load(std::memory_order_acquire)) return "";
  if (!SuffixIsSafe(suffix)) {
    if (result != nullptr) *result = -1;
    return "";
  }
  zvf_appender_close();
  const std::string last = LastFilePath();
  const std::string renamed = SuffixedPath(last, suffix);
  const int rc = rename(last.c_str(), renamed.c_str()) == 0 ? 0 : -1;
  if (result != nullptr) *result = rc;
  s.new_path = renamed;
  return s.new_path.c_str();
}

const char* zvf_appender_close_copy(const char* suffix, int* result) {
  std::lock_guard<std::recursive_mutex> open_close(OpenCloseMutex());
  AppenderState& s = State();
  if (suffix == nullptr || s.closed.load(std::memory_order_acquire) || suffix[0] == '\0') {
    return zvf_appender_log_file_path();
  }
  if (!SuffixIsSafe(suffix)) {
    if (result != nullptr) *result = -1;
    return "";
  }
  zvf_appender_close();
  const std::string last = LastFilePath();
  const std::string copied = SuffixedPath(last, suffix);
  const bool ok = CopyFile(last, copied);
  if (result != nullptr) *result = ok ? 0 : -1;
  s.new_path = copied;
  return s.new_path.c_str();
}

void zvf_appender_set_console_log(bool on) {
  State().console_log.store(on, std::memory_order_relaxed);
}

void zvf_appender_set_file_log(bool on) { State().file_log.store(on, std::memory_order_relaxed); }

int zvf_appender_writer_passes_for_testing(void) {
  return State().writer_passes.load(std::memory_order_acquire);
}

void zvf_appender_hold_flushes_for_testing(bool hold) {
  if (hold) {
    State().flush_mutex.lock();
  } else {
    State().flush_mutex.unlock();
  }
}

void zvf_appender_reset_for_testing(void) {
  zvf_appender_close();
  AppenderState& s = State();
  std::lock_guard<ZVCMutex> lock(s.file_mutex);
  s.log_dir.clear();
  s.cache_dir.clear();
  s.file_prefix.clear();
  s.last_file_path[0] = '\0';
  s.last_open_time = 0;
  s.last_open_tick = 0;
}
