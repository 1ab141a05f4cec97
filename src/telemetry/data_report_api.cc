#include "telemetry/data_report_api.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/event/zv_report_evt40003.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "base/util/zvc_system_util.h"
#include "net/json/json.h"
#include "platform/device_info.h"
#include "platform/user_defaults.h"
#include "telemetry/data_report_base.h"

namespace {

using zvmorvik::CZVDataReportBase;

constexpr uint32_t kCommandError = 40003;
constexpr uint32_t kCommandDAU = 49999;
constexpr int kModuleId = 1004;
constexpr int kTokenBufferBytes = 512;
// The room event's url: its last segment "<appId>_<userId>" is the stream id.
constexpr const char* kAvRoomEventUrl = "kivo://report.kivo/avroom/";

std::mutex g_device_id_mutex;
std::string& SavedDeviceId() {
  static auto* id = new std::string();
  return *id;
}

// Copies at most size - 1 bytes and terminates.
void CopyCut(char* out, size_t size, const char* text) {
  if (text == nullptr) text = "";
  const size_t n = std::min(strlen(text), size - 1);
  memcpy(out, text, n);
  out[n] = '\0';
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[128];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

stExtInfo MakeExtInfo(const char* command, const char* url, bool reportCommon) {
  stExtInfo info;
  memset(&info, 0, sizeof(info));
  CopyCut(info.command_id_comm, sizeof(info.command_id_comm), command);
  CopyCut(info.url, sizeof(info.url), url);
  info.report_common = reportCommon;
  info.report_status = false;
  info.report_datatime = 0;
  return info;
}

void SetValue(const char* token, uint32_t command, const char* key, const std::string& value) {
  zvSetEventValue(token, command, key, value.c_str());
}

// The 40003 event of an item the base's error-event builder made (the
// event-recorder adapter's reports); not reliable.
void SendEvt40003Item(const zvmorvik::ZVReportEvt40003Item& item) {
  const char* token = item.report_token.c_str();
  const stExtInfo info = MakeExtInfo("", item.stream_url.c_str(), false);
  zvInitEvent(token, kCommandError, kModuleId, info);
  SetValue(token, kCommandError, "u64_timestamp", Format("%" PRIu64, item.u64_timestamp));
  SetValue(token, kCommandError, "datatime", item.datatime);
  SetValue(token, kCommandError, "u32_error_code", Format("%d", static_cast<int>(item.u32_error_code)));
  SetValue(token, kCommandError, "str_error_msg", item.str_error_msg);
  SetValue(token, kCommandError, "str_msg_more", item.str_msg_more);
  SetValue(token, kCommandError, "u32_subcode", Format("%d", static_cast<int>(item.u32_subcode)));
  SetValue(token, kCommandError, "str_userid", item.str_userid);
  SetValue(token, kCommandError, "u32_sdkappid", "0");
  SetValue(token, kCommandError, "str_roomid", "");
  SetValue(token, kCommandError, "dev_uuid", item.dev_uuid);
  zvReportEvent(token, kCommandError, false);
}

const bool g_evt40003_sender_installed = [] {
  zvmorvik::zvSetReportEvt40003Sender(&SendEvt40003Item);
  return true;
}();

// Values that do not change while the process runs, read once.
struct StaticDeviceInfo {
  std::string model;
  std::string system_version;
};
const StaticDeviceInfo& DeviceInfo() {
  static const StaticDeviceInfo* info = new StaticDeviceInfo{zvmorvik::ZVDRApi::DeviceModelName(),
                                                             zvmorvik::ZVCSystemUtil::getSystemVersion()};
  return *info;
}

// The network type is read from the routing table at most once a second.
int NetworkType() {
  static std::mutex mutex;
  static uint64_t read_at = 0;
  static int type = 0;
  std::lock_guard<std::mutex> lock(mutex);
  const uint64_t now = zvf_gettickcount();
  if (read_at == 0 || now - read_at >= 1000) {
    type = zvmorvik::ZVCSystemUtil::getNetworkType();
    read_at = now;
  }
  return type;
}

}  // namespace

void ZVDRSetCommonInfo() {
  const StaticDeviceInfo& device = DeviceInfo();
  zvSetCommonValue("platform", "1IOS");
  zvSetCommonValue("dev_type", device.model.c_str());
  zvSetCommonValue("net_type", std::to_string(NetworkType()).c_str());
  const std::string device_id = zvmorvik::ZVCSystemUtil::getDevUUID();
  zvSetCommonValue("dev_id", device_id.c_str());
  zvSetCommonValue("dev_uuid", device_id.c_str());
  const std::string app_name =
      zvmorvik::ZVCSystemUtil::getPackageName() + ":" + zvmorvik::ZVCSystemUtil::getPackageName();
  zvSetCommonValue("app_name", app_name.c_str());
  zvSetCommonValue("sys_version", device.system_version.c_str());
}

void zvInitEvent(const char* token, uint32_t commandId, int moduleId, const stExtInfo& info) {
  ZVDRSetCommonInfo();
  char url[sizeof(info.url)];
  CopyCut(url, sizeof(url), info.url);
  zvSetEventValue(token, commandId, "u32_module_id", Format("%d", moduleId).c_str());
  zvSetEventValue(token, commandId, "str_stream_url", url);
  if (!info.report_common) zvSetEventValue(token, commandId, "report_common", "no");
  if (info.report_status) zvSetEventValue(token, commandId, "report_status", "yes");
  if (info.report_datatime != 0) {
    zvSetEventValue(token, commandId, "report_datatime", Format("%d", info.report_datatime).c_str());
  }
  char command[sizeof(info.command_id_comm)];
  CopyCut(command, sizeof(command), info.command_id_comm);
  zvSetCommonValue("event_comm", command);
  zvSetCommonValue("sdk_version", zvf_get_sdk_version());
  zvSetCommonValue("sdk_id", Format("%d", zvf_get_sdk_id()).c_str());
}

void zvSetCommonValue(const char* key, const char* value) {
  if (key != nullptr && value != nullptr && strcmp(key, "dev_uuid") == 0) {
    std::lock_guard<std::mutex> lock(g_device_id_mutex);
    if (SavedDeviceId().empty()) SavedDeviceId() = value;
  }
  CZVDataReportBase::GetInstance()->SetCommonValue(key, value);
}

void zvSetEventValue(const char* token, uint32_t commandId, const char* key, const char* value) {
  CZVDataReportBase::GetInstance()->SetEventValue(token, static_cast<int32_t>(commandId), key, value);
}

void zvSetEventIntValue(const char* token, uint32_t commandId, const char* key, int64_t value) {
  zvSetEventValue(token, commandId, key, Format("%" PRId64, value).c_str());
}

int zvReportEvent(const char* token, uint32_t commandId, bool reliable) {
  return CZVDataReportBase::GetInstance()->ReportEvtGenaral(token, commandId, reliable);
}

uint32_t zvGetStatusReportInterval() { return CZVDataReportBase::GetInstance()->GetStatusReportInterval(); }

int CreateToken(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  const std::string token = zvmorvik::ZVDRApi::CreateToken();
  const int n = std::min(size, static_cast<int>(token.size()));
  memcpy(buffer, token.data(), static_cast<size_t>(n));
  return n;
}

int zvCreateEventToken(char* buffer, int size) { return CreateToken(buffer, size); }

void zvReportDAU(int eventId) { zvReportDAU(eventId, 0, nullptr); }

void zvReportDAU(int eventId, int errCode, const char* errInfo) {
  char token[kTokenBufferBytes] = {0};
  CreateToken(token, kTokenBufferBytes - 1);
  zvInitEvent(token, kCommandDAU, kModuleId, MakeExtInfo("DAU", "", true));
  SetValue(token, kCommandDAU, "event_id", Format("%d", eventId));
  SetValue(token, kCommandDAU, "err_code", Format("%d", errCode));
  if (errInfo != nullptr) zvSetEventValue(token, kCommandDAU, "err_info", errInfo);
  SetValue(token, kCommandDAU, "ext", "");
  zvReportEvent(token, kCommandDAU, false);
  zvf_log(kLevelDebug, __FILE__, __LINE__, __FUNCTION__, "【DR】DAU report, eventid=%d, errCode=%d, token=%s", eventId,
          errCode, token);
}

void reportEvt40003(const char* userId, uint32_t appId, const char* roomId, int errorCode,
                    const char* errorMsg, const char* moreMsg, int subCode, uint64_t timestampMs) {
  char token[kTokenBufferBytes] = {0};
  CreateToken(token, kTokenBufferBytes - 1);
  zvInitEvent(token, kCommandError, kModuleId, MakeExtInfo("", userId, false));
  const uint64_t stamp = timestampMs != 0 ? timestampMs : zvf_getutctick();
  SetValue(token, kCommandError, "u64_timestamp", Format("%" PRIu64, stamp));
  SetValue(token, kCommandError, "datatime", zvmorvik::zvReportEvtDataTime(stamp));
  SetValue(token, kCommandError, "u32_error_code", Format("%d", errorCode));
  if (errorMsg != nullptr) zvSetEventValue(token, kCommandError, "str_error_msg", errorMsg);
  if (moreMsg != nullptr) zvSetEventValue(token, kCommandError, "str_msg_more", moreMsg);
  SetValue(token, kCommandError, "u32_subcode", Format("%d", subCode));
  SetValue(token, kCommandError, "str_userid", userId != nullptr ? userId : "");
  SetValue(token, kCommandError, "u32_sdkappid", Format("%u", appId));
  if (roomId != nullptr) zvSetEventValue(token, kCommandError, "str_roomid", roomId);
  std::string device_id;
  {
    std::lock_guard<std::mutex> lock(g_device_id_mutex);
    device_id = SavedDeviceId();
  }
  SetValue(token, kCommandError, "dev_uuid", device_id);
  zvReportEvent(token, kCommandError, true);
}

void zvReportAvRoomEvt(uint32_t appId, uint64_t userId, const char* roomId, int errorCode, int subCode,
                       const char* errorMsg, const char* moreMsg) {
  char token[kTokenBufferBytes] = {0};
  CreateToken(token, kTokenBufferBytes - 1);
  const std::string url =
      std::string(kAvRoomEventUrl) + Format("%d_%llu", static_cast<int>(appId), static_cast<unsigned long long>(userId));
  zvInitEvent(token, kCommandError, kModuleId, MakeExtInfo("", url.c_str(), false));
  const uint64_t now = zvf_getutctick();
  SetValue(token, kCommandError, "u32_error_code", Format("%d", errorCode));
  SetValue(token, kCommandError, "u64_timestamp", Format("%" PRIu64, now));
  SetValue(token, kCommandError, "datatime", zvmorvik::zvReportEvtDataTime(now));
  SetValue(token, kCommandError, "u32_subcode", Format("%d", subCode));
  SetValue(token, kCommandError, "str_userid", Format("%llu", static_cast<unsigned long long>(userId)));
  SetValue(token, kCommandError, "u32_sdkappid", Format("%u", appId));
  SetValue(token, kCommandError, "str_roomid", roomId != nullptr ? roomId : "");
  if (errorMsg != nullptr) zvSetEventValue(token, kCommandError, "str_error_msg", errorMsg);
  if (moreMsg != nullptr) zvSetEventValue(token, kCommandError, "str_msg_more", moreMsg);
  zvReportEvent(token, kCommandError, false);
}

// ---- CZVDataReportHelper ----

CZVDataReportHelper::CZVDataReportHelper(uint32_t commandId, int moduleId, const stExtInfo& info)
    : command_id_(commandId) {
  CreateToken(token_, sizeof(token_) - 1);
  zvInitEvent(token_, commandId, moduleId, info);
}

CZVDataReportHelper::CZVDataReportHelper(const char* token, uint32_t commandId, int moduleId,
                                         const stExtInfo& info)
    : command_id_(commandId) {
  CopyCut(token_, sizeof(token_), token);
  zvInitEvent(token_, commandId, moduleId, info);
}

int CZVDataReportHelper::CreateEventToken(char* buffer, int size) { return CreateToken(buffer, size); }

void CZVDataReportHelper::SetCommonValue(const char* key, const char* value) { zvSetCommonValue(key, value); }

void CZVDataReportHelper::SetEventValue(const char* key, const char* value) {
  zvSetEventValue(token_, command_id_, key, value);
}

void CZVDataReportHelper::SetEventIntValue(const char* key, int64_t value) {
  zvSetEventIntValue(token_, command_id_, key, value);
}

int CZVDataReportHelper::ReportEvent() { return zvReportEvent(token_, command_id_, false); }

// ---- ZVDRApi (the report side of the class) ----

namespace zvmorvik {

std::string SavedDeviceIdForTesting() {
  std::lock_guard<std::mutex> lock(g_device_id_mutex);
  return SavedDeviceId();
}

void ResetSavedDeviceIdForTesting() {
  std::lock_guard<std::mutex> lock(g_device_id_mutex);
  SavedDeviceId().clear();
}

void ZVDRApi::SetAppVersion(const std::string& version) { zvSetCommonValue("app_version", version.c_str()); }

void ZVDRApi::InitReportEvent(const std::string& token, uint32_t commandId, int moduleId, const ZVExtInfo& info) {
  stExtInfo ext;
  memset(&ext, 0, sizeof(ext));
  CopyCut(ext.command_id_comm, sizeof(ext.command_id_comm), info.command_id_comm.c_str());
  CopyCut(ext.url, sizeof(ext.url), info.url.c_str());
  ext.report_common = info.report_common;
  ext.report_status = info.report_status;
  ext.report_datatime = info.report_datatime;
  zvInitEvent(token.c_str(), commandId, moduleId, ext);
}

void ZVDRApi::SetCommonValue(const std::string& key, const std::string& value) {
  zvSetCommonValue(key.c_str(), value.c_str());
}

void ZVDRApi::SetEventValue(const std::string& token, uint32_t commandId, const std::string& key,
                            const std::string& value) {
  zvSetEventValue(token.c_str(), commandId, key.c_str(), value.c_str());
}

void ZVDRApi::SetEventIntValue(const std::string& token, uint32_t commandId, const std::string& key, long value) {
  SetEventValue(token, commandId, key, Format("%ld", value));
}

void ZVDRApi::ReportEvent(const std::string& token, uint32_t commandId) {
  zvReportEvent(token.c_str(), commandId, false);
}

void ZVDRApi::ReportEvent40003(const std::string& url, int code, int subCode, const std::string& codeDesc,
                               const std::string& moreMsg) {
  zvReportEvt40003(url, code, subCode, "", codeDesc, moreMsg);
}

void ZVDRApi::ReportAVRoomEvent40003(uint32_t appId, uint64_t userId, const std::string& roomName, int code,
                                     int subCode, const std::string& codeDesc, const std::string& moreMsg) {
  if (appId == 0 || roomName.empty()) return;
  zvReportAvRoomEvt(appId, userId, roomName.c_str(), code, subCode, codeDesc.c_str(), moreMsg.c_str());
}

uint32_t ZVDRApi::GetStatusReportInterval() { return zvGetStatusReportInterval(); }

void ZVDRApi::zvReportDAU(int eventId) { ::zvReportDAU(eventId, 0, ""); }

void ZVDRApi::zvReportDAU(int eventId, int errCode, const std::string& errInfo) {
  ::zvReportDAU(eventId, errCode, errInfo.c_str());
}

void ZVDRApi::initCrashReport() {
  static std::once_flag once;
  std::call_once(once, [] {
    kivo::platform::UserDefaults& defaults = kivo::platform::UserDefaults::Standard();
    json::Value dictionary;
    if (auto stored = defaults.GetString(kCrashReportInfoKey)) dictionary = json::Deserialize(*stored);
    if (dictionary.GetType() != json::ObjectVal) dictionary = json::Value(json::Object());
    const std::string identifier =
        defaults.GetString(kCrashReportIdentifierKey).value_or(kCrashReportDefaultIdentifier);
    dictionary[identifier] = json::Value(zvf_get_sdk_version());
    defaults.SetString(kCrashReportInfoKey, json::Serialize(dictionary));
  });
}

}  // namespace zvmorvik
