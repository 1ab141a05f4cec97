// Usage-report library, least form: a report context keeps records of
// key/value items and hands a finished record to the installed sender. The
// wire encoding, cipher and HTTP sender are not built yet; without a sender
// a finished record is dropped with a debug line. The cipher key given to
// `MORVIK_TelvoInit` is kept for the sender and never logged.
//
// Threading: every function may be called from any thread; each report
// context serialises its records behind its own mutex. The sender is called
// on the thread that finishes the record, with no library lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

extern "C" {

// Opens a report context for `url`, `dc_table` and the 16-character cipher
// `key` into *handle. 2 for a null argument, an empty url or dc_table, or a
// key that is not 16 printable characters (*handle then stays null).
int32_t MORVIK_TelvoInit(const char* url, const char* dc_table, const char* key, void** handle);
// Closes a context opened by MORVIK_TelvoInit; 2 for null.
int32_t MORVIK_TelvoUninit(void* handle);
// Opens a new record; its id goes to *id.
int32_t MORVIK_TelvoGenReportData(void* handle, int64_t* id);
// Adds or replaces one item of record `id`; 2 for an unknown record.
int32_t MORVIK_TelvoAddReportItm(void* handle, int64_t id, const char* key, const char* value);
// Finishes record `id`: hands it to the sender and forgets it.
int32_t MORVIK_TelvoDoReport(void* handle, int64_t id);

}  // extern "C"

namespace telvo {

struct TelvoReport {
  std::string url;
  std::string dc_table;
  std::string key;
  std::map<std::string, std::string> items;
};

using TelvoSender = std::function<void(const TelvoReport&)>;
// Installs the sender of finished records (empty: records are dropped).
void SetTelvoSender(TelvoSender sender);

}  // namespace telvo
