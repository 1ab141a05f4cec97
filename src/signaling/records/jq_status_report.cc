#include "signaling/records/jq_status_report.h"

#include "signaling/records/jq_coding.h"

namespace zvmorvik {

bool JQ_StatusReport::CodeStruct(zv_pb_buffer_t*) const { return true; }

bool JQ_StatusReportRes::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t, uint32_t wire_type) { return jq::Skip(buf, wire_type); });
}

}  // namespace zvmorvik
