// The log call's file controls: each forwards to the log appender.
#include "base/log/zvc_log.h"
#include "base/logfile/zvc_appender.h"

extern "C" {

void zvf_log_open(ZVEAppenderMode mode, const char* dir, const char* nameprefix, bool compress) {
  zvf_appender_open(mode, dir, nameprefix, compress);
}

// ZVCLog calls this before each close and when the app resigns active, so lines still held in the
// cache reach the file first.
void zvf_log_flush(void) { zvf_appender_flush_sync(); }

void zvf_log_close(void) { zvf_appender_close(); }

// The suffix, the result pointer and the returned text pass through unchanged.
// ZVCLog::sliceLogFile copies the text into a std::string before it reopens the appender.
const char* zvf_log_close_rename(const char* suffix, int* result) {
  return zvf_appender_close_rename(suffix, result);
}

const char* zvf_log_close_copy(const char* suffix, int* result) {
  return zvf_appender_close_copy(suffix, result);
}

const char* zvf_log_file_path(void) { return zvf_appender_log_file_path(); }

void zvf_log_set_console(bool on) { zvf_appender_set_console_log(on); }

void zvf_log_set_file_log(bool on) { zvf_appender_set_file_log(on); }

}  // extern "C"
