// Usage-report library, C interface. A context collects reports (key/value
// pairs under a numeric id); DoReport turns one into the text
// "gmt_time_stamp=S&platform=2&dc_table=T&k=v..." and hands it to the HTTP
// sender, which enciphers it and posts it on a detached thread of its own.
//
// Results: 0 success; 1 no sender (never initialised, or uninitialised); 2
// unknown report id; other codes come from the sender's Initialize (3: a
// cipher key that is not 16 bytes).
//
// Threading: any thread may call; each context serialises its operations
// behind one mutex. MORVIK_TelvoUninit must not overlap another call on the
// same handle. The cipher key is never logged.
#pragma once

#include <cstdint>

extern "C" {

typedef void (*MORVIK_TelvoLogFunc)(int level, const char* line);

// Opens a context for the report server `url`, the table name `dc_table` and
// the 16-byte cipher `key`. On 0 the context goes to *handle; otherwise the
// failure is logged, *handle is left untouched and the code is returned (2
// for a null argument).
int32_t MORVIK_TelvoInit(const char* url, const char* dc_table, const char* key, void** handle);
// Uninitialises and destroys the context; reports already handed to the
// sender go on. Null does nothing. Always 0.
int32_t MORVIK_TelvoUninit(void* handle);
// Opens an empty report; its id (0, 1, 2, ... per context, never reset) goes
// to *id, or -1 on failure.
int32_t MORVIK_TelvoGenReportData(void* handle, int64_t* id);
// Stores `value` (escaped) under `key` in report `id`; a key given again
// replaces the earlier value.
int32_t MORVIK_TelvoAddReportItm(void* handle, int64_t id, const char* key, const char* value);
// Sends report `id` (which stays open: a second call sends it again with a
// fresh time stamp). Returns at once; the exchange runs on its own thread.
int32_t MORVIK_TelvoDoReport(void* handle, int64_t id);
// Routes the library's log lines to `func` (null: standard output).
void MORVIK_TelvoSetLogFunc(MORVIK_TelvoLogFunc func);

}  // extern "C"
