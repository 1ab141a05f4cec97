// Signed 8-bit buffer: planar n-c-h-w, rows padded to 32 bytes, data aligned
// to 32 bytes. It cannot sync with caller memory. Threading as OBRABuff.
#pragma once

#include <cstdint>
#include <memory>

#include "nn/runtime/obrabuff.h"

namespace obra {

class OBRABuffInt8 : public OBRABuff {
 public:
  OBRABuffInt8() : OBRABuff(3) {}
  ~OBRABuffInt8() override;

  // Allocates N·H·C·W32 + 32 bytes; 1 (logged) when the size is negative,
  // overflows or cannot be had.
  int Initialize(const std::shared_ptr<OBRARTResource>& resource, int32_t n, int32_t w, int32_t h,
                 int32_t c) override;
  int DeepClone(std::shared_ptr<OBRABuff>& out) override;
  int SyncToCustomBuff(int32_t, void*) override { return 3; }
  int SyncFromCustomBuff(int32_t, const void*) override { return 3; }
  bool IsSupportSyncWithCustomBuff(int32_t type) const override { return type == 1; }
  void* data() override { return data_; }
  const void* data() const override { return data_; }

  int64_t row_stride() const { return (int64_t{w_} + 31) & ~int64_t{31}; }
  // Bytes of a block for the extents, or -1 when negative or too large.
  static int64_t BlockBytes(int32_t n, int32_t w, int32_t h, int32_t c);

 private:
  void ReleaseBlock();

  void* raw_ = nullptr;
  int8_t* data_ = nullptr;
  std::shared_ptr<OBRAMem> allocator_;  // the one that gave raw_
};

}  // namespace obra
