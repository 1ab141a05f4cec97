/*
 * Stamps a new event message with the report clock and renders its fields as one line of text,
 * where a field whose setter never ran prints as NULL instead of its zero default.
 */
#include "base/event/zvc_event_msg.h"

#include <type_traits>

#include "base/time/zvc_time.h"

namespace zvmorvik {

ZVCEventMsg::ZVCEventMsg() : timestamp_(zvf_getReportTs()) {}

namespace {
template <typename T>
void appendField(std::string& out, const char* name, bool present, const T& value) {
  out += ' ';
  out += name;
  out += ':';
  if (!present) {
    out += "NULL";
  } else if constexpr (std::is_same_v<T, std::string>) {
    // Split off at compile time, because std::to_string takes numbers only and would not compile
    // for a string.
    out += value;
  } else {
    out += std::to_string(value);
  }
}
}  // namespace

std::string ZVCEventMsg::toString() const {
  std::string out = "EventMsg:(";
  appendField(out, "identifier", has_identifier_, identifier_);
  appendField(out, "tinyid", has_tinyid_, tinyid_);
  appendField(out, "videoStreamType", has_video_stream_type_, video_stream_type_);
  appendField(out, "eventId", has_event_id_, event_id_);
  appendField(out, "param1", has_param1_, param1_);
  appendField(out, "param2", has_param2_, param2_);
  appendField(out, "eventJson", has_event_json_, event_json_);
  out += ')';
  return out;
}

}  // namespace zvmorvik
