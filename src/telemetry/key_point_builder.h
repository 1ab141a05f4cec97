// Helpers of the key-point reports: encoding a record into a growable
// buffer with a size cap, and the report time stamp and sequence number.
// Stateless; any thread may call.
#pragma once

#include <cstdint>
#include <vector>

#include "base/buffer/zv_copy_on_write_buffer.h"
#include "base/pb/zv_pb.h"

namespace zvmorvik {

// Largest encoded report body or envelope; a bigger one is dropped.
inline constexpr uint32_t kKeyPointReportMaxBytes = 64 * 1024;
inline constexpr uint32_t kKeyPointReportFirstBytes = 1024;

// Encodes `record` into `out` (replacing its content), starting with 1 KiB
// and doubling up to kKeyPointReportMaxBytes; false when it does not fit.
template <class Record>
bool EncodeKeyPointRecord(const Record& record, ZVCopyOnWriteBuffer* out) {
  for (uint32_t capacity = kKeyPointReportFirstBytes; capacity <= kKeyPointReportMaxBytes;
       capacity *= 2) {
    std::vector<uint8_t> scratch(capacity);
    zv_pb_buffer_t buf{scratch.data(), capacity, 0};
    if (record.CodeStruct(&buf)) {
      out->SetData(scratch.data(), buf.position);
      return true;
    }
  }
  return false;
}

// Wall-clock milliseconds of the report.
uint64_t KeyPointReportTimestampMs();
// The report's sequence number: the first draw of a generator of its own
// seeded with the wall-clock seconds, so two reports of one second share it.
uint32_t KeyPointReportSeq(uint64_t wallSeconds);

}  // namespace zvmorvik
