// The event report base: pending key/value events by (token, command id),
// the process-wide common values, the request frame
//   "(" BE32 head length, BE32 body length, head, body ")"
// handed to the TCP channel, and the reply
//   "(" BE32 body length (1..1024), body ")"
// read from the channel's received bytes, which may change the status
// report interval and the channel's interval, resend limit and connection.
//
// Threading: any thread may set values or report. The common values are
// guarded by the common lock and the events by the events lock, never held
// together; encoding, framing and the reply read run on the caller's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread/zvc_mutex.h"

namespace zvmorvik {

// One pending event.
struct stEvtItem {
  virtual ~stEvtItem() = default;
  int32_t mCommandId = -1;
  std::string mToken;
  std::map<std::string, std::string> mValues;
  int32_t mModuleId = -1;
  std::string mStreamUrl;
  bool mReportCommon = true;
  bool mReportStatus = false;
  int32_t mReportDatatime = 0;  // seconds; 0: the send time
  bool mReliable = false;
};

// The decoded reply.
struct DataReportReply {
  uint32_t module_id = 0;
  std::string stream_id;
  uint32_t result = 0;
  std::string err_info;
  uint32_t long_conn = 0;
  uint32_t report_interval_s = 0;
  uint32_t log_flag = 0;
  uint32_t send_interval_ms = 0;
  uint32_t resend_times = 30;
};

inline constexpr uint32_t kDataReportPbCapacity = 10240;
inline constexpr uint32_t kDataReportMaxReplyBody = 1024;
inline constexpr uint32_t kDataReportDefaultStatusIntervalMs = 5000;

class CZVDataReportBase {
 public:
  static CZVDataReportBase* GetInstance();
  virtual ~CZVDataReportBase() = default;

  // Null key or value: ignored. "platform…" sets the platform number (the
  // value's leading digits), "sdk_version…" the head's SDK version, any
  // other key a common value.
  void SetCommonValue(const char* key, const char* value);
  // Null token, key or value: ignored. The special keys "u32_module_id",
  // "str_stream_url", "report_common", "report_datatime", "report_status"
  // set the item's fields; any other key an event value.
  void SetEventValue(const char* token, int32_t commandId, const char* key, const char* value);
  void SetFileCache(const char* path);
  // Consumes the values of (token, command id) and, when they make an
  // event, frames it for the channel, then reads one reply. Returns the
  // reply's result, or 0 / -1 when nothing was sent or no reply was read.
  int ReportEvtGenaral(const char* token, uint32_t commandId, bool reliable);
  uint32_t GetStatusReportInterval() const { return status_interval_ms_.load(); }

  // Encodes the frame of `item` (head, then body items that fit; an item
  // that would pass the body's 10,240 bytes is left out with an error
  // line). False when the head does not fit.
  bool EncodeFrame(const stEvtItem& item, std::vector<uint8_t>* frame);
  // Reads one reply from the channel and applies it; see the header note.
  int RecvResponse();
  // Decodes a reply body; false (with the error line) for a broken field.
  static bool DecodeReply(const uint8_t* body, uint32_t length, DataReportReply* reply);

  static std::string GetStreamIDFromUrl(const std::string& url);
  static std::string ReplaceAllDistinct(std::string text, const std::string& pattern,
                                        const std::string& replacement);
  static void SplitString(const std::string& text, std::vector<std::string>& parts,
                          const std::string& separator);
  static std::string GetStreamIDFromQuery(const std::string& query, const std::string& key);

  // Forgets events, common values, platform, SDK version and interval.
  // Test-only.
  void ResetForTesting();
  std::map<std::string, std::string> CommonValuesForTesting();

 private:
  CZVDataReportBase() = default;
  bool SendEvtGeneral(const stEvtItem& item);

  std::mutex common_lock_;
  uint32_t platform_ = 1;
  std::string sdk_version_;
  std::map<std::string, std::string> common_values_;

  ZVCMutex events_lock_;
  std::map<std::string, std::map<int32_t, stEvtItem>> events_;

  std::atomic<uint32_t> status_interval_ms_{kDataReportDefaultStatusIntervalMs};
};

}  // namespace zvmorvik
