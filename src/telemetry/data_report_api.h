// The event report's entry points: plain functions that store values for an
// event token and command id and report them through CZVDataReportBase,
// the daily-use (49999) and error (40003) events, event tokens and the
// common values that describe the device, app and network.
//
// Every function may be called from any thread and acts at once; none holds
// a lock of its own (the report base guards its maps). Null texts are passed
// on and ignored by the base; long texts are cut to the fixed buffers.
#pragma once

#include <cstdint>
#include <string>

// The extra information of zvInitEvent.
struct stExtInfo {
  char command_id_comm[256];  // common value "event_comm"
  char url[2048];             // the stream url
  bool report_common;
  bool report_status;
  int32_t report_datatime;  // seconds; 0: the send time
};

// Sets the common values (ZVDRSetCommonInfo), the event's module id, url and
// flags, and the common "event_comm", "sdk_version" and "sdk_id".
void zvInitEvent(const char* token, uint32_t commandId, int moduleId, const stExtInfo& info);
// The first "dev_uuid" given is kept as the device id of later error events.
void zvSetCommonValue(const char* key, const char* value);
void zvSetEventValue(const char* token, uint32_t commandId, const char* key, const char* value);
void zvSetEventIntValue(const char* token, uint32_t commandId, const char* key, int64_t value);
// The reply's result, or 0 / -1 when nothing was sent or no reply was read.
int zvReportEvent(const char* token, uint32_t commandId, bool reliable);
// 5000 until a reply changes it.
uint32_t zvGetStatusReportInterval();
int zvCreateEventToken(char* buffer, int size);

// Daily-use event: command 49999, module 1004, "event_comm" "DAU". A null
// error text leaves "err_info" out.
void zvReportDAU(int eventId);
void zvReportDAU(int eventId, int errCode, const char* errInfo);

// Reports one error event (command 40003, module 1004), reliable: it also
// waits in the channel's cache file until sent. `timestampMs` is UTC ms;
// 0 means now. Null texts are left out.
void reportEvt40003(const char* userId, uint32_t appId, const char* roomId, int errorCode,
                    const char* errorMsg, const char* moreMsg, int subCode, uint64_t timestampMs);
// A room error event (not reliable) whose stream id is "<appId>_<userId>".
void zvReportAvRoomEvt(uint32_t appId, uint64_t userId, const char* roomId, int errorCode, int subCode,
                       const char* errorMsg, const char* moreMsg);

// Copies at most `size` characters of a new token (no terminator beyond
// them); 0 for a null buffer or size 0.
int CreateToken(char* buffer, int size);
// "platform", "dev_type", "net_type", "dev_id", "dev_uuid", "app_name",
// "sys_version".
void ZVDRSetCommonInfo();

// An event of its own token (a new one, or the given one cut to 1,023
// characters) and command id; reported not reliable.
class CZVDataReportHelper {
 public:
  CZVDataReportHelper(uint32_t commandId, int moduleId, const stExtInfo& info);
  CZVDataReportHelper(const char* token, uint32_t commandId, int moduleId, const stExtInfo& info);

  static int CreateEventToken(char* buffer, int size);
  static void SetCommonValue(const char* key, const char* value);
  void SetEventValue(const char* key, const char* value);
  void SetEventIntValue(const char* key, int64_t value);
  int ReportEvent();
  const char* token() const { return token_; }

 private:
  char token_[1024] = {0};
  uint32_t command_id_ = 0;
};

namespace zvmorvik {
// The device id saved from the first "dev_uuid" common value.
std::string SavedDeviceIdForTesting();
void ResetSavedDeviceIdForTesting();
// The settings keys of the crash reporter (dictionary key, and the key of an
// identifier that replaces the built-in one).
inline constexpr const char* kCrashReportInfoKey = "KIVO.CrashReport.SDKInfo";
inline constexpr const char* kCrashReportIdentifierKey = "KIVO.CrashReport.Identifier";
inline constexpr const char* kCrashReportDefaultIdentifier = "kivo-sdk";
}  // namespace zvmorvik
