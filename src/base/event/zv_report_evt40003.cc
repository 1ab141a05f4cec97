/*
 * Fills one report item from the caller's values plus a token, the current UTC time in two forms
 * and a device id, then passes it to whatever sender was installed beforehand. The sender and the
 * two text sources sit in one mutex-guarded holder; a report copies them out under the lock and
 * calls the copies after releasing it.
 */
#include "base/event/zv_report_evt40003.h"

#include <time.h>

#include <cstdio>
#include <mutex>

#include "base/time/zvc_time.h"
#include "base/util/zvc_system_util.h"
#include "platform/device_info.h"

namespace zvmorvik {

namespace {

struct Hooks {
  std::mutex mutex;
  ZVReportEvt40003Sender sender;
  ZVReportEvtTextProvider device_id;
  ZVReportEvtTextProvider new_token;
};

Hooks& hooks() {
  // Allocated once and never deleted, so a report made while static objects are being destroyed
  // still finds a live mutex.
  static Hooks* const instance = new Hooks();
  return *instance;
}

}  // namespace

void zvSetReportEvt40003Sender(ZVReportEvt40003Sender sender) {
  std::lock_guard<std::mutex> lock(hooks().mutex);
  hooks().sender = std::move(sender);
}

void zvSetReportEvtIdentity(ZVReportEvtTextProvider deviceId, ZVReportEvtTextProvider newToken) {
  std::lock_guard<std::mutex> lock(hooks().mutex);
  hooks().device_id = std::move(deviceId);
  hooks().new_token = std::move(newToken);
}

std::string zvReportEvtDataTime(uint64_t utc_ms) {
  // The service reads the text as China Standard Time, so the instant is
  // rendered in UTC+08:00 whatever the machine's own zone.
  constexpr int64_t kOffsetSeconds = 8 * 3600;
  // Shifting the seconds first lets gmtime_r produce local fields: utc_ms 1500 gives 1 + 28800 =
  // 28801, printed as 1970-01-01T08:00:01.500+0800.
  const time_t seconds = static_cast<time_t>(static_cast<int64_t>(utc_ms / 1000) + kOffsetSeconds);
  struct tm shifted {};
  gmtime_r(&seconds, &shifted);
  char date[32] = {0};
  strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &shifted);
  char out[48] = {0};
  snprintf(out, sizeof(out), "%s.%03u+0800", date, static_cast<unsigned>(utc_ms % 1000));
  return out;
}

}  // namespace zvmorvik

void zvReportEvt40003(const std::string& streamUrl, int errorCode, int subCode,
                      const std::string& userId, const std::string& errorMsg,
                      const std::string& msgMore) {
  using namespace zvmorvik;
  ZVReportEvt40003Sender sender;
  ZVReportEvtTextProvider device_id, new_token;
  {
    // Working on copies lets a sender or provider call the setters without deadlocking; a setter
    // running meanwhile affects only later reports.
    std::lock_guard<std::mutex> lock(hooks().mutex);
    sender = hooks().sender;
    device_id = hooks().device_id;
    new_token = hooks().new_token;
  }
  ZVReportEvt40003Item item;
  item.report_token = new_token ? new_token() : ZVDRApi::CreateToken();
  item.stream_url = streamUrl;
  item.u64_timestamp = zvf_getutctick();
  item.datatime = zvReportEvtDataTime(item.u64_timestamp);
  item.u32_error_code = static_cast<uint32_t>(errorCode);
  item.str_error_msg = errorMsg;
  item.str_msg_more = msgMore;
  item.u32_subcode = static_cast<uint32_t>(subCode);
  item.str_userid = userId;
  item.dev_uuid = device_id ? device_id() : ZVCSystemUtil::getDevUUID();
  // Without a sender the item is dropped here, after any installed providers have already run.
  if (sender) sender(item);
}
