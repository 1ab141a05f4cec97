#include "signaling/records/jq_status_report.h"

#include "signaling/records/jq_coding.h"

namespace zvmorvik {

bool JQ_StatusReport::CodeStruct(zv_pb_buffer_t*) const { return true; }

bool JQ_StatusReportRes::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1:
        return has_timestamp = jq::GetU32(buf, &timestamp);
      case 2:
        return has_report_interval = jq::GetU32(buf, &report_interval);
      case 3:
        return has_video_block_interval = jq::GetU32(buf, &video_block_interval);
      default:
        return jq::Skip(buf, wire_type);
    }
  });
}

namespace {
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

}  // namespace zvmorvik
