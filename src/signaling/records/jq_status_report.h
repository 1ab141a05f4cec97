// The status report of command 0x2011 and its answer 0x2012, in their least
// form: the report has no fields yet and its answer is read and ignored. The
// telemetry side owns the full records. Plain values; not synchronised.
#pragma once

#include "base/pb/zv_pb.h"

namespace zvmorvik {

struct JQ_StatusReport {
  // Writes nothing yet; true.
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

struct JQ_StatusReportRes {
  // Skips every field; false on malformed input.
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

}  // namespace zvmorvik
