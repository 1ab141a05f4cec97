// The status report of command 0x2011 and its answer 0x2012, in their least
// form: the report has no fields yet; the answer's first three fields are read. The
// telemetry side owns the full records. Plain values; not synchronised.
#pragma once

#include <cstdint>

#include "base/pb/zv_pb.h"

namespace zvmorvik {

struct JQ_StatusReport {
  // Writes nothing yet; true.
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

struct JQ_StatusReportRes {
  uint32_t timestamp = 0;             // 1: server time stamp
  uint32_t report_interval = 0;       // 2: seconds between reports
  uint32_t video_block_interval = 0;  // 3: video stall interval
  bool has_timestamp = false;
  bool has_report_interval = false;
  bool has_video_block_interval = false;
  // Reads fields 1-3 as varints whatever their wire type and skips the
  // rest; false on malformed input.
  bool DecodeStruct(zv_pb_buffer_t* buf);
  // False (out untouched) when the field was not in the answer.
  bool get_timestamp(uint32_t& out) const;
  bool get_report_interval(uint32_t& out) const;
  bool get_video_block_interval(uint32_t& out) const;
};

}  // namespace zvmorvik
