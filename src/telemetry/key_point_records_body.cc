/*
 * Encodes the report of one stay and renders it as log text from the same field tables, with the
 * CDN path handled apart because its list decides the encoding and its flag the logging.
 */
#include "telemetry/key_point_records_body.h"

#include "signaling/records/jq_coding.h"

namespace zvmorvik {

void KeyPointReqBody::set_msg_path_publish_cdn(const path_publish_cdn& value) {
  has_msg_path_publish_cdn = true;
  if (&value != &msg_path_publish_cdn) msg_path_publish_cdn = value;
}

bool KeyPointReqBody::CodeStruct(zv_pb_buffer_t* buf) const {
  // The table is split around field 14 so that the numbers go out in ascending order: 1 to 13,
  // then 14, then 15 to 18.
  JQ_REC_ENCODE(KP_REQ_BODY_FIELDS_HEAD)
  if (!msg_path_publish_cdn.publish_cdn_info.empty() && !jq::PutMsg(buf, 14, msg_path_publish_cdn)) {
    return false;
  }
  JQ_REC_ENCODE(KP_REQ_BODY_FIELDS_TAIL)
  return true;
}

std::string KeyPointReqBody::toString() const {
  // Field 17 is left out because the error codes are appended by hand after the loop.
  static constexpr uint32_t kOrder[] = {1, 2, 3, 5, 4, 6, 7, 8, 9, 10, 14, 18, 11, 15, 12};
  std::string text = "ReqBody:(";
  std::string* out = &text;
  for (uint32_t number : kOrder) {
    if (number == 14) {
      jq::AppendField(out, " path_publish_cdn:", has_msg_path_publish_cdn, msg_path_publish_cdn);
      continue;
    }
    JQ_REC_LOG_FIELD(KP_REQ_BODY_FIELDS)
  }
  text += ") error_code_list:";
  if (error_code.empty()) text += "NULL";
  for (int32_t code : error_code) text += " " + std::to_string(code);
  text += ")";
  return text;
}

}  // namespace zvmorvik
