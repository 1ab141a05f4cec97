/*
 * Encodes the measured-quality records in table order and logs them, the remote stream's in
 * grouped order and the local side's straight from its table.
 */
#include "telemetry/key_point_records_stats.h"

namespace zvmorvik {

KP_RECORD(local_statistics, "local_statistics:(", KP_LOCAL_STATISTICS_FIELDS)

bool quality_statistics::CodeStruct(zv_pb_buffer_t* buf) const {
  JQ_REC_ENCODE(KP_QUALITY_STATISTICS_FIELDS)
  return true;
}

std::string quality_statistics::toString() const {
  // Lists the 46 fields of the table once each; a new field needs its number here as well, or it
  // is sent but not logged.
  static constexpr uint32_t kOrder[] = {
      1, 17, 48, 20,                                                                       // stream
      2, 3, 4, 5, 6, 49, 7, 12, 15, 21, 22, 23, 24, 25, 26, 29, 30, 31, 42, 44, 47,         // video
      8, 9, 50, 10, 11, 16, 27, 28, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 43, 45, 46};   // audio
  std::string text = "quality_statistics:(";
  std::string* out = &text;
  for (uint32_t number : kOrder) {
    JQ_REC_LOG_FIELD(KP_QUALITY_STATISTICS_FIELDS)
  }
  text += ")";
  return text;
}

}  // namespace zvmorvik
