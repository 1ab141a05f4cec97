// Single-precision buffer: planar n-c-h-w, every row padded to W8 (W rounded
// up to 8 floats), data aligned to 32 bytes, W + 32 spare floats past the
// last row; whole blocks are zero-filled. Threading as OBRABuff.
#pragma once

#include <cstdint>
#include <memory>

#include "nn/runtime/obrabuff.h"

namespace obra {

class OBRABuffFp32 : public OBRABuff {
 public:
  OBRABuffFp32() : OBRABuff(1) {}
  ~OBRABuffFp32() override;

  // Allocates 4·((((W+7)·N) & ~7)·H·C + W + 32) bytes; 1 (logged) when the
  // size is negative, overflows or cannot be had.
  int Initialize(const std::shared_ptr<OBRARTResource>& resource, int32_t n, int32_t w, int32_t h,
                 int32_t c) override;
  int DeepClone(std::shared_ptr<OBRABuff>& out) override;
  // `out` becomes a non-owning view of channels start .. start+count-1.
  int SliceCopy(std::shared_ptr<OBRABuff>& out, int32_t start, int32_t count);
  int SyncToCustomBuff(int32_t type, void* data) override;
  int SyncFromCustomBuff(int32_t type, const void* data) override;
  bool IsSupportSyncWithCustomBuff(int32_t type) const override { return type == 1; }
  void* data() override { return data_; }
  const void* data() const override { return data_; }
  int SetCustomBuff(void* data) override;

  bool custom() const { return custom_; }
  int64_t row_stride() const { return RoundUp8(w_); }

  static int64_t RoundUp8(int64_t w) { return (w + 7) & ~int64_t{7}; }
  // Bytes of a block for the extents, or -1 when negative or too large.
  static int64_t BlockBytes(int32_t n, int32_t w, int32_t h, int32_t c);

 private:
  void ReleaseBlock();

  void* raw_ = nullptr;
  float* data_ = nullptr;
  bool custom_ = false;
  std::shared_ptr<OBRAMem> allocator_;  // the one that gave raw_
};

}  // namespace obra
