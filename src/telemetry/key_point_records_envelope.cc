/*
 * Wraps an encoded report in the request envelope and reads the service's answer. A body is
 * encoded on its own first; its bytes then go into ReportContent beside the type that tells which
 * body they are, and KeyPointReportReq nests that content. The envelope writers stop at the first
 * field that fails.
 */
#include "telemetry/key_point_records_envelope.h"

#include "signaling/records/jq_coding.h"

namespace zvmorvik {

KP_RECORD(PathReenterRoom, "PathReenterRoom:(", KP_PATH_REENTER_ROOM_FIELDS)

bool ReenterRoomKeyPointReqBody::CodeStruct(zv_pb_buffer_t* buf) const {
  JQ_REC_ENCODE(KP_REENTER_BODY_FIELDS)
  return true;
}

std::string ReenterRoomKeyPointReqBody::toString() const {
  std::string text = "ReenterRoomKeyPointReqBody:(";
  std::string* out = &text;
  // Covers the single fields 1 to 5; the list, field 6, follows by hand because its entries share
  // one pair of parentheses.
  for (uint32_t number = 1; number <= 5; ++number) {
    JQ_REC_LOG_FIELD(KP_REENTER_BODY_FIELDS)
  }
  if (reenter_paths.empty()) {
    text += " reenter_paths:NULL";
  } else {
    text += " reenter_paths:(";
    for (const PathReenterRoom& path : reenter_paths) text += " " + path.toString();
    text += " )";
  }
  text += ")";
  return text;
}

bool ReportContent::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutU32(buf, 1, uint32_content_type) &&
         zv_pb_encode_string(buf, 2, bytes_content.cdata(), bytes_content.size()) == 1;
}

bool KeyPointReportReq::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutU32(buf, 1, uint32_sdk_app_id) && jq::PutU64(buf, 2, uint64_tinyid) &&
         jq::PutU32(buf, 3, uint32_timestamp) && jq::PutU32(buf, 4, uint32_seq) &&
         jq::PutMsg(buf, 6, msg_report_content);
}

bool KeyPointReportRsp::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1:
        if (!jq::GetU32(buf, &result)) return false;
        // Set for a result of 0 as well, so that it can be told from an answer without a result.
        has_result = true;
        return true;
      case 2:
        // A text of 1025 bytes fails the whole decode, though a result read before it stays set.
        return DecodeKeyPointText(buf, &err_msg, &has_err_msg, kKeyPointErrMsgLimit);
      default:
        return jq::Skip(buf, wire_type);
    }
  });
}

std::string KeyPointReportRsp::toString() const {
  std::string out = "RspBody:(";
  JQ_REC_LOG(KP_REPORT_RSP_FIELDS)
  out += ")";
  return out;
}

}  // namespace zvmorvik
