// Shared between the appender's files only: its process-wide state and the
// file-side helpers. Each field names the lock that guards it.
#ifndef KIVO_BASE_LOGFILE_ZVC_APPENDER_INTERNAL_H_
#define KIVO_BASE_LOGFILE_ZVC_APPENDER_INTERNAL_H_

#include <stdio.h>

#include <atomic>
#include <string>

#include "base/log/zvc_log.h"
#include "base/logfile/zvc_log_buffer.h"
#include "base/logfile/zvc_mmap_file.h"
#include "base/thread/zvc_condition.h"
#include "base/thread/zvc_mutex.h"
#include "base/thread/zvc_thread.h"
#include "base/thread/zvc_thread_local_store.h"

namespace zvmorvik::appender_internal {

constexpr size_t kBufferBlockLength = 153600;
constexpr size_t kLineBufferSize = 16384;
constexpr const char* kLogExtension = "kelm";

struct AppenderState {
  std::atomic<bool> closed{true};
  std::atomic<ZVEAppenderMode> mode{kAppenderAsync};
  std::atomic<bool> console_log{false};
  std::atomic<bool> file_log{true};

  ZVCMutex file_mutex;
  ZVCMutex buffer_mutex;
  ZVCMutex thread_mutex;
  // Held from taking the cache block until it is in the file (taken before
  // the buffer mutex), so the writer and a host flush never reorder blocks.
  ZVCMutex flush_mutex;
  ZVCCondition writer_cond;

  // file_mutex
  std::string log_dir;
  std::string cache_dir;
  std::string file_prefix;
  std::string open_file_dir;
  FILE* log_file = nullptr;
  char last_file_path[1024] = {};
  int64_t last_open_time = 0;
  uint64_t last_open_tick = 0;
  bool has_date_text = false;
  std::string date_text;

  // buffer_mutex
  ZVCLogBuffer* log_buffer = nullptr;
  char* heap_block = nullptr;
  ZVCMMapFile mmap_file;
  // The overflow episode in progress: lines the full cache refused since
  // its last flush, and the cache's length when the first was refused.
  int dropped_lines = 0;
  size_t dropped_at_length = 0;

  // thread_mutex
  ZVCThread* writer = nullptr;
  // Tells the running writer to end. Kept apart from `closed`, which a
  // reopen racing a close clears again while the close waits for the writer.
  std::atomic<bool> writer_stop{false};

  // unguarded: the result of the last close-with-rename or -copy
  std::string new_path;

  ZVCThreadLocalStore recursion_depth{nullptr};
  ZVCThreadLocalStore pending_text{free};
  std::atomic<int64_t (*)(void)> wall_clock{nullptr};
  // Passes of the writer since the last open (for tests).
  std::atomic<int> writer_passes{0};
};

// Made on first use and never destroyed, so threads that log while the
// process exits never see it torn down.
AppenderState& State();

// Wall-clock seconds (the test clock when one is set).
int64_t WallNow();
// "%Y-%m-%d %z %H:%M:%S" of a wall-clock second, in local time.
std::string FormatLocalTime(int64_t seconds);

// Formats (at most 4,096 bytes) and prints on the console with a level-0
// record, whatever the console switch says.
void ConsoleNotice(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats (at most 4,096 bytes), frames as one plain block and writes it
// into the log file.
void FileNotice(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes `len` bytes into today's log file (moving a cache-directory file
// over when one is set). Takes the file mutex.
void WriteToFile(const void* data, size_t len);
// Closes the open file; file_mutex held.
void CloseLogFileLocked();
// Deletes expired kelm files (and the files of expired subfolders).
void DeleteTimeoutFiles(const std::string& dir);
// Deletes the oldest kelm files until the directory holds at most 160 MiB.
void TrimLogDir(const std::string& dir);

}  // namespace zvmorvik::appender_internal

#endif  // KIVO_BASE_LOGFILE_ZVC_APPENDER_INTERNAL_H_
