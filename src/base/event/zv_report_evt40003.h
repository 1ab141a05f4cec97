// zvReportEvt40003: builds one event-report item of event 40003 (module
// 1004) about a live-stream address and hands it to the installed sender.
// The event report (telemetry) installs its sender here at load time. Any thread may call any function; the sender
// runs on the caller's thread, outside any lock of this file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zvmorvik {

struct ZVReportEvt40003Item {
  uint32_t event_id = 40003;
  uint32_t module_id = 1004;
  std::string report_token;  // new for every item
  std::string stream_url;
  // The item's fields, named as on the wire.
  uint64_t u64_timestamp = 0;  // UTC ms
  std::string datatime;        // "%Y-%m-%dT%H:%M:%S.mmm+0800" in UTC+08:00
  uint32_t u32_error_code = 0;
  std::string str_error_msg;
  std::string str_msg_more;
  uint32_t u32_subcode = 0;
  std::string str_userid;
  uint32_t u32_sdkappid = 0;  // always 0
  std::string str_roomid;     // always empty
  std::string dev_uuid;
};

using ZVReportEvt40003Sender = std::function<void(const ZVReportEvt40003Item&)>;
using ZVReportEvtTextProvider = std::function<std::string()>;

// Replaces the sender; an empty one drops items (the default).
void zvSetReportEvt40003Sender(ZVReportEvt40003Sender sender);
// Replaces the device id and new-token sources; empty ones (the default)
// use the persistent device id and a new random UUID.
void zvSetReportEvtIdentity(ZVReportEvtTextProvider deviceId, ZVReportEvtTextProvider newToken);

// "%Y-%m-%dT%H:%M:%S" of the instant in UTC+08:00, "." and three digits of
// milliseconds, then "+0800" as the report service expects.
std::string zvReportEvtDataTime(uint64_t utc_ms);

}  // namespace zvmorvik

void zvReportEvt40003(const std::string& streamUrl, int errorCode, int subCode,
                      const std::string& userId, const std::string& errorMsg,
                      const std::string& msgMore);
