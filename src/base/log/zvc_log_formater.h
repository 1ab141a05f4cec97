// The exact text of a log line and the console writer. Used by the log
// appender on the logging thread; callers log through zvf_log(). Stateless
// apart from two atomic counters of lines lost for lack of room.
#ifndef KIVO_BASE_LOG_ZVC_LOG_FORMATER_H_
#define KIVO_BASE_LOG_ZVC_LOG_FORMATER_H_

#include "base/log/zvc_log.h"
#include "base/log/zvc_ptr_buffer.h"

// Appends one line to `out`:
// "[L][time][pid, tid*][tag][file, function, line][" + body + "\n".
// With 5,120 bytes of room or less it writes the
// "[F]log_size <= 5*1024, err(%d, %d)" notice instead (when 128 bytes remain).
void zvf_log_formater(const ZVSLogInfo_t* info, const char* body, ZVCPtrBuffer& out);

// Prints "[L][file, function, line]:body" as one line on standard error when
// the level is enabled by the global level.
void zvf_console_log(const ZVSLogInfo_t* info, const char* body);

// The letter of a level 0..5 ("V" .. "F"); "?" for any other value.
const char* zvf_log_level_letter(ZVELogLevel level);

extern "C" {
// The file name of a path ('\' or '/' separated); "" for null.
const char* zvf_extract_file_name(const char* path);
// The short name of a decorated function name, written into out[size].
void zvf_extract_function_name(const char* func, char* out, int size);
}

#endif  // KIVO_BASE_LOG_ZVC_LOG_FORMATER_H_
