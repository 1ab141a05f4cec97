// The log appender: the back end of zvf_log. Once opened on a directory it
// prints lines to the console (console switch) and stores lines of level
// info and above in one file per opening and day, "<prefix>_C_YYYYMMDD.kelm"
// (compressed) or "<prefix>_R_YYYYMMDD.kelm" (plain). In asynchronous mode a
// line costs one format plus one copy or deflate into a 153,600-byte
// memory-mapped cache under the buffer mutex; an unnamed writer thread moves
// the cache into the file. Blocks reach the file in the order they left
// the cache. When the cache stays full, lines are counted instead of stored
// and one marker line with their count ends the episode. Every function may
// be called from any thread.
// Returned texts live in process-wide storage until the next call that
// changes them.
#ifndef KIVO_BASE_LOGFILE_ZVC_APPENDER_H_
#define KIVO_BASE_LOGFILE_ZVC_APPENDER_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "base/log/zvc_log.h"

// Opens the appender (expiry, size cap, cache recovery, banner). While it is
// open, a second open only writes an "already been opened" notice.
void zvf_appender_open(ZVEAppenderMode mode, const char* dir, const char* nameprefix,
                       bool compress);
// As above with a separate cache directory (created and expired first) that
// holds files until they can be moved into the log directory.
void zvf_appender_open_with_cache(ZVEAppenderMode mode, const std::string& cachedir,
                                  const std::string& logdir, const char* nameprefix,
                                  bool compress);
// Writes the cache into the file, stops the writer and closes the file. The
// appender stays installed and drops every line until the next open.
void zvf_appender_close(void);
void zvf_appender_setmode(ZVEAppenderMode mode);
// Wakes the writer (asynchronous flush).
void zvf_appender_flush(void);
// Mode 0: moves the cache into the file on the calling thread. A block the
// writer is moving at that moment is written first, so every line logged
// before the call is in the file, in order, when it returns.
void zvf_appender_flush_sync(void);
// Closes and renames the last file to <name><suffix>.<ext>; *result is the
// rename's result. "" while closed; "" with *result -1 for a null suffix or
// one holding '/' or "..".
const char* zvf_appender_close_rename(const char* suffix, int* result);
// Closes and copies the last file to <name><suffix>.<ext> (the file stays).
// A null or empty suffix, or a closed appender: the last file path, nothing
// changes. A suffix holding '/' or "..": "" with *result -1.
const char* zvf_appender_close_copy(const char* suffix, int* result);
// The file last opened for writing ("" before the first), copied into a
// buffer of the calling thread that the next call on that thread replaces.
const char* zvf_appender_log_file_path(void);
bool zvf_appender_get_current_log_path(char* buf, uint32_t len);
bool zvf_appender_get_current_log_cache_path(char* buf, uint32_t len);
void zvf_appender_set_console_log(bool on);
void zvf_appender_set_file_log(bool on);
// The log-file names (log and cache directory) of the day `days` days ago,
// with `prefix` used as is.
bool zvf_appender_getfilepath_from_timespan(int days, const char* prefix,
                                            std::vector<std::string>& out);
// Writes `data` to "<log dir>/YYYYMMDD/YYYYMMDDhhmmss_<len>.dump" and returns
// a hex view of its first 512 bytes (this thread's text); "" on failure.
const char* zvf_logger_dump(const void* data, size_t len);
// The appender function that open installs with zvf_logger_set_appender.
void zvclogger_appender(const ZVSLogInfo_t* info, const char* message);

// For tests: the wall clock (seconds since the epoch) that file names,
// expiry and the clock-jump rules read; null restores time().
void zvf_appender_set_wall_clock_for_testing(int64_t (*clock)(void));
// For tests: passes the writer thread completed since the last open; after
// the first one it sleeps until a wake-up.
int zvf_appender_writer_passes_for_testing(void);
// For tests: closes the appender and forgets its directories, last file and
// last open time, as in a fresh process.
void zvf_appender_reset_for_testing(void);
// For tests: while held (by the calling thread), no block moves from the
// cache into the file (the writer and host flushes wait), so the cache can
// be filled on purpose. Release on the thread that held.
void zvf_appender_hold_flushes_for_testing(bool hold);

#endif  // KIVO_BASE_LOGFILE_ZVC_APPENDER_H_
