/*
 * Manages float storage that is either a block from the resource's allocator or memory borrowed
 * from elsewhere, with custom_ telling the two apart. Initialize gets and aligns a block, while
 * SliceCopy and SetCustomBuff only point at memory owned by others; all of them go through
 * ReleaseBlock before replacing memory already held. The sync methods translate between the padded
 * rows here and the caller's dense rows.
 */
#include "nn/runtime/obrabuff_fp32.h"

#include <cstring>

#include "nn/runtime/obralog.h"
#include "nn/runtime/obramem.h"
#include "nn/runtime/obrartresource.h"

namespace obra {

namespace {

constexpr const char* kTag = "obra.OBRABuffFp32";

// Rounds up to a multiple of 32: address 100 becomes 131 & ~31 = 128, and 128 stays 128. The shift
// is at most 31 bytes, which the W + 32 spare floats cover.
float* AlignUp32(void* raw) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(raw);
  return reinterpret_cast<float*>((address + 31) & ~uintptr_t{31});
}

}  // namespace

OBRABuffFp32::~OBRABuffFp32() { ReleaseBlock(); }

int64_t OBRABuffFp32::BlockBytes(int32_t n, int32_t w, int32_t h, int32_t c) {
  if (n < 0 || w < 0 || h < 0 || c < 0) return -1;
  // 4 · ((((W + 7) · N) & ~7) · H · C + W + 32), in 64 bits with every step
  // checked.
  int64_t rows = 0;
  int64_t floats = 0;
  int64_t bytes = 0;
  // The padding is added before multiplying by N, so the result may exceed N padded rows but
  // cannot fall short: W = 5, N = 2 gives 12 · 2 = 24 floats, where two rows of stride 8 need 16.
  if (__builtin_mul_overflow(int64_t{w} + 7, int64_t{n}, &rows)) return -1;
  rows &= ~int64_t{7};
  if (__builtin_mul_overflow(rows, int64_t{h}, &floats)) return -1;
  if (__builtin_mul_overflow(floats, int64_t{c}, &floats)) return -1;
  if (__builtin_add_overflow(floats, int64_t{w} + 32, &floats)) return -1;
  if (__builtin_mul_overflow(floats, int64_t{4}, &bytes)) return -1;
  return bytes;
}

void OBRABuffFp32::ReleaseBlock() {
  // Frees raw_ rather than data_, because alignment may have moved data_ away from the address the
  // allocator returned.
  if (!custom_ && raw_ != nullptr && allocator_ != nullptr) allocator_->free(raw_);
  raw_ = nullptr;
  data_ = nullptr;
  allocator_.reset();
}

int OBRABuffFp32::Initialize(const std::shared_ptr<OBRARTResource>& resource, int32_t n, int32_t w,
                             int32_t h, int32_t c) {
  ReleaseBlock();
  // Cleared only after ReleaseBlock has used it to judge the old memory. A failure below leaves
  // the buffer without data but with its former shape.
  custom_ = false;
  const int64_t bytes = BlockBytes(n, w, h, c);
  if (bytes < 0) {
    OBRA_LOGE(kTag, "refuse the buffer size:%dx%dx%dx%d", n, w, h, c);
    return 1;
  }
  std::shared_ptr<OBRAMem> allocator = AllocatorOf(resource);
  void* raw = allocator != nullptr ? allocator->alloc(static_cast<uint64_t>(bytes), 1) : nullptr;
  if (raw == nullptr) {
    OBRA_LOGE(kTag, "alloc memory failed, size:%lld", static_cast<long long>(bytes));
    return 1;
  }
  raw_ = raw;
  data_ = AlignUp32(raw);
  allocator_ = std::move(allocator);
  StoreShape(resource, n, w, h, c);
  return 0;
}

int OBRABuffFp32::DeepClone(std::shared_ptr<OBRABuff>& out) {
  if (out == nullptr) out = std::make_shared<OBRABuffFp32>();
  if (data_ == nullptr) return 0;
  // A target of equal shape that already has memory is overwritten in place; otherwise it is
  // initialized anew, which fails with 1 if the resource has expired.
  const bool same_shape =
      out->n() == n_ && out->w() == w_ && out->h() == h_ && out->c() == c_ && out->data() != nullptr;
  if (!same_shape) {
    const int ret = out->Initialize(resource_.lock(), n_, w_, h_, c_);
    if (ret != 0) {
      OBRA_LOGE(kTag, "initialize the clone failed, ret:%d", ret);
      return ret;
    }
  }
  const size_t floats =
      static_cast<size_t>(int64_t{n_} * h_ * c_ * row_stride());
  std::memcpy(out->data(), data_, floats * sizeof(float));
  return 0;
}

int OBRABuffFp32::SliceCopy(std::shared_ptr<OBRABuff>& out, int32_t start, int32_t count) {
  if (out == nullptr) out = std::make_shared<OBRABuffFp32>();
  auto* target = dynamic_cast<OBRABuffFp32*>(out.get());
  if (target == nullptr) {
    OBRA_LOGE(kTag, "slice copy into a buffer of type:%d", out->data_type());
    return 3;
  }
  if (data_ == nullptr) return 0;
  if (start < 0 || count < 0 || int64_t{start} + count > c_) {
    OBRA_LOGE(kTag, "slice out of range, start:%d, count:%d, channels:%d", start, count, c_);
    return 2;
  }
  if (target->data_ == nullptr) {
    target->StoreShape(resource_.lock(), n_, w_, h_, count);
  } else {
    target->ReleaseBlock();
  }
  target->custom_ = true;
  // A channel is h rows of row_stride floats: with h = 4 and w = 5, start = 2 lies 2 · 4 · 8 = 64
  // floats in. The view holds no share in the block, so the source must keep its memory while the
  // view is in use.
  float* view = data_ + int64_t{start} * target->h_ * target->row_stride();
  target->raw_ = view;
  target->data_ = view;
  return 0;
}

int OBRABuffFp32::SyncToCustomBuff(int32_t type, void* data) {
  if (data_ == nullptr) return 6;
  if (type != 1 || data == nullptr) return 3;
  auto* dense = static_cast<float*>(data);
  const int64_t rows = int64_t{n_} * c_ * h_;
  const int64_t stride = row_stride();
  for (int64_t row = 0; row < rows; ++row) {
    // With w_ = 5 the stride is 8, so row 1 is read at float 8 and written at float 5.
    std::memcpy(dense + row * w_, data_ + row * stride, static_cast<size_t>(w_) * sizeof(float));
  }
  return 0;
}

int OBRABuffFp32::SyncFromCustomBuff(int32_t type, const void* data) {
  if (data_ == nullptr) return 6;
  if (type != 1 || data == nullptr) return 3;
  const auto* dense = static_cast<const float*>(data);
  const int64_t rows = int64_t{n_} * c_ * h_;
  const int64_t stride = row_stride();
  for (int64_t row = 0; row < rows; ++row) {
    // Writes w_ floats per row; the padding behind them keeps its old contents.
    std::memcpy(data_ + row * stride, dense + row * w_, static_cast<size_t>(w_) * sizeof(float));
  }
  return 0;
}

// Takes the pointer as it is, without aligning it or changing the shape. The sync methods will
// step through it by row_stride(), so the caller's rows must be padded, and the caller remains the
// owner.
int OBRABuffFp32::SetCustomBuff(void* data) {
  ReleaseBlock();
  custom_ = true;
  raw_ = data;
  data_ = static_cast<float*>(data);
  return 0;
}

}  // namespace obra
