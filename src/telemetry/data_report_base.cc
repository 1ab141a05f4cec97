/*
 * Gathers key/value pairs per token and command, frames one pending event as protobuf for the TCP
 * channel, and applies settings from the server's reply. Values are set first; reporting then
 * moves the item out of the map under the events lock, so encoding works on a private item while
 * other threads fill the next one. Common values stay for later reports, whereas event values are
 * used up by one. The reply comes from bytes the channel has already received, so it may answer an
 * earlier report.
 */
#include "telemetry/data_report_base.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/log/zvc_log.h"
#include "base/pb/zv_pb.h"
#include "base/time/zvc_time.h"
#include "telemetry/data_report_tcp_channel.h"

// A macro, so that file, line and function are those of the place that logs.
#define DR_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

namespace {

constexpr uint8_t kStx = '(';
constexpr uint8_t kEtx = ')';
constexpr uint32_t kMaxReplyText = 511;
constexpr const char* kHeadField5 = "5000";

// Compares only the prefix's length, so longer text matches too: "platform_id" counts as
// "platform", and "none" as "no".
bool StartsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// Shifting gives the same bytes on any host: 300 is written as 00 00 01 2C.
void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

int EncodeText(zv_pb_buffer_t* buf, uint32_t field, const std::string& text) {
  return zv_pb_encode_string(buf, field, text.data(), text.size());
}

// One body item {1: key, 2: value}; on failure the window is left as it was.
bool EncodeItem(zv_pb_buffer_t* buf, const std::string& key, const std::string& value) {
  // Taken before the item's first byte, because a failure can come after the key is already
  // written.
  const uint32_t saved = buf->position;
  uint32_t start = 0;
  if (zv_pb_encode_submsg_begin(buf, 1, &start) && EncodeText(buf, 1, key) && EncodeText(buf, 2, value) &&
      zv_pb_encode_submsg_end(buf, start)) {
    return true;
  }
  // Drops the half-written item by moving the end back; a later, smaller item can still use the
  // space.
  buf->position = saved;
  DR_LOG(kLevelError, "【DR】body item %s (%zu bytes) left out: the body would pass %u bytes", key.c_str(),
         value.size(), kDataReportPbCapacity);
  return false;
}

network::DataReportTCPChannel* Channel() { return network::DataReportTCPChannel::GetInstance(); }

}  // namespace

CZVDataReportBase* CZVDataReportBase::GetInstance() {
  // Never destroyed: reports may come from threads that outlive main.
  static CZVDataReportBase* instance = new CZVDataReportBase();
  return instance;
}

void CZVDataReportBase::SetCommonValue(const char* key, const char* value) {
  if (key == nullptr || value == nullptr) return;
  std::lock_guard<std::mutex> lock(common_lock_);
  if (StartsWith(key, "platform")) {
    // Text without a leading number gives 0, which replaces the default of 1; "12abc" gives 12.
    platform_ = static_cast<uint32_t>(strtoul(value, nullptr, 10));
  } else if (StartsWith(key, "sdk_version")) {
    sdk_version_ = value;
  } else {
    common_values_[key] = value;
  }
}

void CZVDataReportBase::SetEventValue(const char* token, int32_t commandId, const char* key, const char* value) {
  if (token == nullptr || key == nullptr || value == nullptr) return;
  std::lock_guard<ZVCMutex> lock(events_lock_);
  // Creates the item on first use, even for a special key, so an item can exist with settings but
  // no event values.
  stEvtItem& item = events_[token][commandId];
  if (StartsWith(key, "u32_module_id")) {
    item.mModuleId = static_cast<int32_t>(strtol(value, nullptr, 10));
  } else if (StartsWith(key, "str_stream_url")) {
    item.mStreamUrl = value;
  } else if (StartsWith(key, "report_common")) {
    // Anything that does not start with "no" switches the option on, the empty string included.
    item.mReportCommon = !StartsWith(value, "no");
  } else if (StartsWith(key, "report_datatime")) {
    item.mReportDatatime = static_cast<int32_t>(strtol(value, nullptr, 10));
  } else if (StartsWith(key, "report_status")) {
    item.mReportStatus = !StartsWith(value, "no");
  } else {
    item.mValues[key] = value;
  }
}

void CZVDataReportBase::SetFileCache(const char* path) {
  if (path == nullptr) return;
  Channel()->SetFileCache(path);
}

int CZVDataReportBase::ReportEvtGenaral(const char* token, uint32_t commandId, bool reliable) {
  if (token == nullptr || commandId == 0) return 0;
  stEvtItem item;
  {
    std::lock_guard<ZVCMutex> lock(events_lock_);
    // The map is keyed by the signed id that SetEventValue takes, so 0xFFFFFFFF finds the values
    // stored under -1.
    const int32_t command = static_cast<int32_t>(commandId);
    auto events = events_.find(token);
    if (events != events_.end()) {
      auto found = events->second.find(command);
      if (found != events->second.end()) {
        item = std::move(found->second);
        events->second.erase(found);
      }
      // Without this, a token whose events were all reported would leave an empty map behind.
      if (events->second.empty()) events_.erase(events);
    }
  }
  // The item has already left the map, so an event refused here or below is used up with its
  // settings and must be set again.
  if (item.mValues.empty()) {
    DR_LOG(kLevelError, "【DR】 no data to report!");
    return 0;
  }
  // The default of -1 marks an id that was never set; 0 is accepted.
  if (item.mModuleId < 0) {
    DR_LOG(kLevelError, "【DR】 invalid mModuleId, mModuleId may not be set!");
    return 0;
  }
  item.mCommandId = static_cast<int32_t>(commandId);
  item.mToken = token;
  item.mReliable = reliable;
  // The send result does not decide what is returned: RecvResponse takes whatever bytes the
  // channel holds.
  SendEvtGeneral(item);
  return RecvResponse();
}

bool CZVDataReportBase::EncodeFrame(const stEvtItem& item, std::vector<uint8_t>* frame) {
  uint32_t platform;
  std::string sdk_version;
  {
    // The copies let the head be encoded without the lock. This block must end before the body
    // takes common_lock_ again, since std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(common_lock_);
    platform = platform_;
    sdk_version = sdk_version_;
  }
  std::vector<uint8_t> head_bytes(kDataReportPbCapacity);
  zv_pb_buffer_t head{head_bytes.data(), kDataReportPbCapacity, 0};
  const uint64_t report_time = item.mReportDatatime != 0 ? static_cast<uint64_t>(static_cast<int64_t>(item.mReportDatatime))
                                                         : zvf_getutctick() / 1000;
  // The signed ids pass through int64_t so that a negative one is sign-extended to 64 bits, as
  // protobuf encodes a negative int32.
  const bool head_ok = zv_pb_encode_varint(&head, 1, 1) && zv_pb_encode_varint(&head, 2, platform) &&
                       EncodeText(&head, 3, sdk_version) && zv_pb_encode_varint(&head, 4, 0) &&
                       EncodeText(&head, 5, kHeadField5) &&
                       EncodeText(&head, 6, GetStreamIDFromUrl(item.mStreamUrl)) &&
                       zv_pb_encode_varint(&head, 7, static_cast<uint64_t>(static_cast<int64_t>(item.mModuleId))) &&
                       zv_pb_encode_varint(&head, 8, item.mReportStatus ? 2 : 1) &&
                       zv_pb_encode_varint(&head, 9, static_cast<uint64_t>(static_cast<int64_t>(item.mCommandId))) &&
                       zv_pb_encode_varint(&head, 10, report_time) && EncodeText(&head, 11, item.mToken);
  // Unlike a body item, a head field that does not fit cancels the whole event; *frame has not
  // been touched yet.
  if (!head_ok) {
    DR_LOG(kLevelError, "【DR】head of command %d does not fit %u bytes, not sent", item.mCommandId,
           kDataReportPbCapacity);
    return false;
  }

  std::vector<uint8_t> body_bytes(kDataReportPbCapacity);
  zv_pb_buffer_t body{body_bytes.data(), kDataReportPbCapacity, 0};
  // Common values go in first, so when space runs short it is event values that tend to be left
  // out. A key present in both maps is written twice. With common values off, the full stream URL
  // takes their place; otherwise only the id taken from it is sent, in the head.
  if (item.mReportCommon) {
    std::lock_guard<std::mutex> lock(common_lock_);
    for (const auto& [key, value] : common_values_) EncodeItem(&body, key, value);
  } else {
    EncodeItem(&body, "str_stream_url", item.mStreamUrl);
  }
  for (const auto& [key, value] : item.mValues) EncodeItem(&body, key, value);

  // The 10 extra bytes are two marks and two 4-byte lengths. A head of 60 and a body of 200 make
  // 270 bytes: head at 9, body at 69, ")" at 269.
  frame->resize(head.position + body.position + 10);
  uint8_t* out = frame->data();
  out[0] = kStx;
  PutBE32(out + 1, head.position);
  PutBE32(out + 5, body.position);
  memcpy(out + 9, head_bytes.data(), head.position);
  memcpy(out + 9 + head.position, body_bytes.data(), body.position);
  out[frame->size() - 1] = kEtx;
  return true;
}

bool CZVDataReportBase::SendEvtGeneral(const stEvtItem& item) {
  std::vector<uint8_t> frame;
  if (!EncodeFrame(item, &frame)) return false;
  // SendPacket takes ownership of a plain array, which a vector cannot give up, hence the second
  // copy.
  std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[frame.size()]);
  if (!data) {
    DR_LOG(kLevelError, "【DR】malloc %d Bytes failed!", static_cast<int>(frame.size()));
    return false;
  }
  memcpy(data.get(), frame.data(), frame.size());
  return Channel()->SendPacket(std::move(data), static_cast<uint32_t>(frame.size()), item.mReliable);
}

int CZVDataReportBase::RecvResponse() {
  network::DataReportTCPChannel* channel = Channel();
  uint8_t byte = 0;
  if (channel->RecvResponse(&byte, 1) != 1) {
    // The reply is read without waiting, right after the frame was queued:
    // the channel sends it later on its own thread, so no reply yet is the
    // usual case, not an error.
    DR_LOG(kLevelInfo, "【DR】TCP timeout (4s): Proxy Drop Report");
    return -1;
  }
  // Skips leftovers up to the next "(". If the bytes run out first, a length read that also comes
  // up short leaves length at 0, which is rejected below.
  while (byte != kStx) {
    if (channel->RecvResponse(&byte, 1) != 1) break;
  }
  uint8_t length_bytes[4] = {0};
  uint32_t length = 0;
  if (channel->RecvResponse(length_bytes, 4) == 4) {
    // The bytes are widened before shifting; as plain int, a first byte of 128 or more would
    // overflow into the sign.
    length = (uint32_t{length_bytes[0]} << 24) | (uint32_t{length_bytes[1]} << 16) |
             (uint32_t{length_bytes[2]} << 8) | uint32_t{length_bytes[3]};
  }
  // Must come before the read, as it keeps length within the fixed body array: 1024 passes, 1025
  // does not.
  if (length == 0 || length > kDataReportMaxReplyBody) {
    DR_LOG(kLevelError, "【DR】body len %d (max 1kB) Network packet receiving abnormal", static_cast<int>(length));
    return 0;
  }
  uint8_t body[kDataReportMaxReplyBody];
  const int read = channel->RecvResponse(body, static_cast<int>(length));
  if (read != static_cast<int>(length)) {
    DR_LOG(kLevelError, "【DR】body len %d ,but read %d", static_cast<int>(length), read);
    return 0;
  }
  // The end mark is checked before decoding, so no setting changes on a frame that is cut short or
  // out of step.
  if (channel->RecvResponse(&byte, 1) != 1 || byte != kEtx) {
    DR_LOG(kLevelError, "【DR】not ETX_C");
    return 0;
  }
  // Starts from the defaults, and these are applied too when the server omits a field: resend
  // times become 30, and a missing long_conn closes the connection.
  DataReportReply reply;
  if (!DecodeReply(body, length, &reply)) return 0;

  // Multiplied in 64 bits, since seconds above 4,294,967 would wrap in 32. An interval of 0
  // selects the default 5000 ms, 10 gives 10000, and 5,000,000 is capped at UINT32_MAX.
  const uint64_t interval = uint64_t{reply.report_interval_s} * 1000;
  status_interval_ms_ = interval < 1000 ? kDataReportDefaultStatusIntervalMs : static_cast<uint32_t>(
                                                                                    std::min<uint64_t>(interval, UINT32_MAX));
  if (reply.long_conn != 1) channel->CloseServer();
  // Both numbers are capped before the cast, because a value above INT32_MAX would turn negative
  // as an int.
  channel->SetSendInterval(static_cast<int>(std::min<uint32_t>(reply.send_interval_ms, INT32_MAX - 100)));
  channel->SetMaxResendTimes(static_cast<int>(std::min<uint32_t>(reply.resend_times, INT32_MAX)));
  return static_cast<int>(reply.result);
}

// Fills the reply field by field, so after a failure it may be partly set and should be dropped,
// as RecvResponse does. A repeated field overwrites the earlier value, and an empty body succeeds
// with the defaults.
bool CZVDataReportBase::DecodeReply(const uint8_t* body, uint32_t length, DataReportReply* reply) {
  zv_pb_buffer_t buf{const_cast<uint8_t*>(body), length, 0};
  char text[kMaxReplyText];
  while (buf.position < buf.capacity) {
    uint32_t field = 0, wire_type = 0;
    bool end = false;
    // Remembers where the tag began, as decoding may move the position; the loop condition keeps
    // this index inside the body.
    const uint32_t at = buf.position;
    // A zero tag ends the record; a tag cut short by the end is broken.
    if (!zv_pb_decode_tag(&buf, &field, &wire_type, &end)) return end && body[at] == 0;
    // The switch only picks a target and its error line; the shared code below then checks the
    // wire type and decodes.
    uint32_t* number = nullptr;
    std::string* string = nullptr;
    const char* error = nullptr;
    switch (field) {
      case 1: number = &reply->module_id, error = "【DR】failed decode moudleID"; break;
      case 2: string = &reply->stream_id, error = "【DR】failed decode streamID"; break;
      case 3: number = &reply->result, error = "【DR】failed decode result"; break;
      case 4: string = &reply->err_info, error = "【DR】failed decode errInfo"; break;
      case 5: number = &reply->long_conn, error = "【DR】failed decode islongconn"; break;
      case 6: number = &reply->report_interval_s, error = "【DR】failed decode report interval"; break;
      case 7: number = &reply->log_flag, error = "【DR】failed decode log_flag"; break;
      case 8: number = &reply->send_interval_ms, error = "【DR】failed decode send interval"; break;
      case 9: number = &reply->resend_times, error = "【DR】failed decode resend times"; break;
      default: break;
    }
    bool ok;
    if (number != nullptr) {
      ok = wire_type == ZV_PB_WT_VARINT && zv_pb_decode_uint32(&buf, number);
    } else if (string != nullptr) {
      uint32_t size = 0;
      ok = wire_type == ZV_PB_WT_STRING && zv_pb_decode_string(&buf, text, kMaxReplyText, &size);
      // Uses the decoded size, so no terminator is needed and zero bytes inside the text are kept.
      if (ok) string->assign(text, size);
    } else {
      ok = zv_pb_skip_field(&buf, wire_type);
      // Returns here because an unknown field has no error text, and a null pointer must not reach
      // the "%s" below.
      if (!ok) return false;
    }
    if (!ok) {
      DR_LOG(kLevelError, "%s", error);
      return false;
    }
  }
  return true;
}

std::string CZVDataReportBase::ReplaceAllDistinct(std::string text, const std::string& pattern,
                                                  const std::string& replacement) {
  // An empty pattern is found at every position, so the loop would not end.
  if (pattern.empty()) return text;
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // replaced again: "a" to "aa" turns "aa" into "aaaa".
  for (size_t pos = text.find(pattern); pos != std::string::npos;
       pos = text.find(pattern, pos + replacement.size())) {
    text.replace(pos, pattern.size(), replacement);
  }
  return text;
}

// Appends to parts without clearing it. Empty pieces are kept except at the end: "a&&b" gives "a",
// "", "b", while "a&" gives just "a".
void CZVDataReportBase::SplitString(const std::string& text, std::vector<std::string>& parts,
                                    const std::string& separator) {
  if (separator.empty()) {
    if (!text.empty()) parts.push_back(text);
    return;
  }
  size_t start = 0;
  for (size_t pos = text.find(separator); pos != std::string::npos; pos = text.find(separator, start)) {
    parts.push_back(text.substr(start, pos - start));
    start = pos + separator.size();
  }
  if (start < text.size()) parts.push_back(text.substr(start));
}

std::string CZVDataReportBase::GetStreamIDFromQuery(const std::string& query, const std::string& key) {
  // Unescaping comes before splitting, so pairs inside an escaped value are found too:
  // "x%3D1%26streamname%3Dabc" becomes "x=1&streamname=abc".
  const std::string unescaped = ReplaceAllDistinct(ReplaceAllDistinct(query, "%26", "&"), "%3D", "=");
  std::vector<std::string> pairs;
  SplitString(unescaped, pairs, "&");
  for (const std::string& pair : pairs) {
    std::vector<std::string> parts;
    SplitString(pair, parts, "=");
    // The first match wins. "streamname=" splits into one part and "streamname=a=b" into three, so
    // neither counts.
    if (parts.size() == 2 && parts[0] == key && !parts[1].empty()) return parts[1];
  }
  return "";
}

std::string CZVDataReportBase::GetStreamIDFromUrl(const std::string& url) {
  const size_t question = url.find('?');
  std::string query;
  size_t slash;
  if (question != std::string::npos) {
    query = url.substr(question + 1);
    // Searches backwards from just before the "?", so a slash in the query is ignored:
    // "live/abc?u=a/b" gives "abc". With "?" at 0 there is nothing before it, and question - 1
    // would wrap around.
    slash = question == 0 ? std::string::npos : url.rfind('/', question - 1);
  } else {
    slash = url.rfind('/');
  }
  if (slash == std::string::npos) return "";
  const size_t end = question == std::string::npos ? url.size() : question;
  std::string id = url.substr(slash + 1, end - slash - 1);
  // A path that ends in a slash has no id of its own, so the query supplies it:
  // "live/?streamname=abc" gives "abc".
  if (id.empty() && !query.empty()) id = GetStreamIDFromQuery(query, "streamname");
  return id;
}

// The values set here must match the member initialisers in the class. The channel keeps its
// interval, resend limit and file cache.
void CZVDataReportBase::ResetForTesting() {
  {
    std::lock_guard<std::mutex> lock(common_lock_);
    platform_ = 1;
    sdk_version_.clear();
    common_values_.clear();
  }
  {
    std::lock_guard<ZVCMutex> lock(events_lock_);
    events_.clear();
  }
  status_interval_ms_ = kDataReportDefaultStatusIntervalMs;
}

std::map<std::string, std::string> CZVDataReportBase::CommonValuesForTesting() {
  // Held until the returned copy is made, so the caller gets a consistent snapshot.
  std::lock_guard<std::mutex> lock(common_lock_);
  return common_values_;
}

}  // namespace zvmorvik
