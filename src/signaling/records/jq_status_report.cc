/*
 * Encodes the status report with its nested records, formats them as log text and reads the
 * service's answer. One macro generates both functions for the records that follow a field table;
 * the event message and the outer report have their own bodies, since each carries a value without
 * a flag that is always sent. Encoding runs from the report down, reaching nested records through
 * jq::PutField and jq::PutList. In the answer, DecodeStruct sets a flag beside each value it
 * reads, and the getters and log text consult that flag.
 */
#include "signaling/records/jq_status_report.h"

#include "base/event/zvc_event_msg.h"
#include "signaling/records/jq_coding.h"

namespace zvmorvik {

// Records whose encoder and log text follow their table.
#define JQ_STATUS_RECORD(Record, TABLE)                      \
  bool Record::CodeStruct(zv_pb_buffer_t* buf) const {       \
    JQ_REC_ENCODE(TABLE)                                     \
    return true;                                             \
  }                                                          \
  std::string Record::toString() const {                     \
    std::string out = #Record ":(";                          \
    JQ_REC_LOG(TABLE)                                        \
    out += ")";                                              \
    return out;                                              \
  }

// Each line defines CodeStruct and toString from the same table, so a field added there reaches
// the wire and the log together. A JQ_UserInfo with only tinyid 7 set writes just field 2 and logs
// "JQ_UserInfo:( identifier:NULL tinyid:7)".
JQ_STATUS_RECORD(JQ_UserInfo, JQ_USER_INFO_FIELDS)
JQ_STATUS_RECORD(JQ_DeviceInfo, JQ_DEVICE_INFO_FIELDS)
JQ_STATUS_RECORD(JQ_AudioStatus, JQ_AUDIO_STATUS_FIELDS)
JQ_STATUS_RECORD(JQ_VideoStatus, JQ_VIDEO_STATUS_FIELDS)
JQ_STATUS_RECORD(JQ_NetworkStat, JQ_NETWORK_STAT_FIELDS)
JQ_STATUS_RECORD(JQ_QOS, JQ_QOS_FIELDS)
JQ_STATUS_RECORD(JQ_UpStreamInfo, JQ_UP_STREAM_INFO_FIELDS)
JQ_STATUS_RECORD(JQ_DownStreamInfo, JQ_DOWN_STREAM_INFO_FIELDS)

#undef JQ_STATUS_RECORD

// ---- JQ_Event_Msg ----

void JQ_Event_Msg::set_event_msg(const ZVCEventMsg& msg) {
  // Values are copied even where their flag is false, and all flags are overwritten, so a reused
  // object keeps nothing of an earlier message. CodeStruct and toString check the flag before
  // using an optional value.
  str_identifier = msg.str_identifier();
  tinyid = msg.tinyid();
  timestamp = msg.timestamp();
  video_stream_type = msg.video_stream_type();
  event_id = msg.event_id();
  uint32_param1 = msg.uint32_param1();
  uint32_param2 = msg.uint32_param2();
  event_json = msg.event_json();
  has_str_identifier = msg.has_str_identifier();
  has_tinyid = msg.has_tinyid();
  has_video_stream_type = msg.has_video_stream_type();
  has_event_id = msg.has_event_id();
  has_uint32_param1 = msg.has_uint32_param1();
  has_uint32_param2 = msg.has_uint32_param2();
  has_event_json = msg.has_event_json();
}

bool JQ_Event_Msg::CodeStruct(zv_pb_buffer_t* buf) const {
  // Each optional term reads as "absent, or written": without an event id, !has_event_id is true,
  // the write is skipped and the chain goes on to the timestamp. Only a failed write makes the
  // result false.
  return (!has_event_id || jq::PutU32(buf, 1, event_id)) && jq::PutU64(buf, 2, timestamp) &&
         (!has_str_identifier || jq::PutBytes(buf, 3, str_identifier)) &&
         (!has_video_stream_type || jq::PutU32(buf, 4, video_stream_type)) &&
         (!has_uint32_param1 || jq::PutU32(buf, 5, uint32_param1)) &&
         (!has_uint32_param2 || jq::PutU32(buf, 6, uint32_param2)) &&
         (!has_event_json || jq::PutBytes(buf, 7, event_json));
}

std::string JQ_Event_Msg::toString() const {
  std::string out = "JQ_Event_Msg:(";
  jq::AppendField(&out, " event_id:", has_event_id, event_id);
  // The timestamp has no flag, so it is logged as a number, 0 included, and never as NULL.
  jq::AppendField(&out, " timestamp:", true, timestamp);
  jq::AppendField(&out, " identifier:", has_str_identifier, str_identifier);
  // The tiny id appears only in the log; CodeStruct has no field for it.
  jq::AppendField(&out, " tinyid:", has_tinyid, tinyid);
  jq::AppendField(&out, " video_stream_type:", has_video_stream_type, video_stream_type);
  jq::AppendField(&out, " param1:", has_uint32_param1, uint32_param1);
  jq::AppendField(&out, " param2:", has_uint32_param2, uint32_param2);
  jq::AppendField(&out, " event_json:", has_event_json, event_json);
  out += ")";
  return out;
}

// ---- JQ_StatusReport ----

bool JQ_StatusReport::CodeStruct(zv_pb_buffer_t* buf) const {
  // The version is outside the table and has to be written first to keep the fields in ascending
  // order.
  if (!jq::PutBytes(buf, 1, sdk_version)) return false;
  // The expansion uses the parameter name buf and returns false itself at a failed write. Empty
  // user and event lists write nothing.
  JQ_REC_ENCODE(JQ_STATUS_REPORT_FIELDS)
  return true;
}

std::string JQ_StatusReport::toString() const {
  std::string out = "JQ_StatusReport:( sdk_version:" + sdk_version;
  // The expansion appends to the local named out. An empty list still shows up, for example as "
  // event_msg:NULL".
  JQ_REC_LOG(JQ_STATUS_REPORT_FIELDS)
  out += ")";
  return out;
}

// ---- JQ_StatusReportRes ----

bool JQ_StatusReportRes::DecodeStruct(zv_pb_buffer_t* buf) {
  // A failed read leaves the flag of an earlier copy of the field as it was.
  auto read = [buf](uint32_t* value, bool* has) {
    // The flag is set only after a successful read, so a getter does not report a field whose
    // first read failed. If a field occurs twice, the later value replaces the earlier one.
    if (!jq::GetU32(buf, value)) return false;
    *has = true;
    return true;
  };
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1:
        return read(&timestamp, &has_timestamp);
      case 2:
        return read(&report_interval, &has_report_interval);
      case 3:
        return read(&video_block_interval, &has_video_block_interval);
      default:
        return jq::Skip(buf, wire_type);
    }
  });
}

namespace {
// Leaving out alone when the field is absent lets a caller preload a default: with out at 5 and no
// field, it stays 5 and the result is false. A field received as 0 gives 0 and true.
bool Give(bool has, uint32_t value, uint32_t& out) {
  if (has) out = value;
  return has;
}
}  // namespace

bool JQ_StatusReportRes::get_timestamp(uint32_t& out) const { return Give(has_timestamp, timestamp, out); }
bool JQ_StatusReportRes::get_report_interval(uint32_t& out) const {
  return Give(has_report_interval, report_interval, out);
}
bool JQ_StatusReportRes::get_video_block_interval(uint32_t& out) const {
  return Give(has_video_block_interval, video_block_interval, out);
}

std::string JQ_StatusReportRes::toString() const {
  std::string out = "JQ_StatusReportRes:(";
  // The flag separates a received zero, logged as 0, from a missing field, logged as NULL.
  jq::AppendField(&out, " timestamp:", has_timestamp, timestamp);
  jq::AppendField(&out, " report_interval:", has_report_interval, report_interval);
  jq::AppendField(&out, " video_block_interval:", has_video_block_interval, video_block_interval);
  out += ")";
  return out;
}

}  // namespace zvmorvik
