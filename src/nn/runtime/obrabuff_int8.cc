/*
 * Manages a block of signed bytes from the resource's allocator, which this buffer alone frees.
 * Initialize drops the old block, records the shape, then sizes, gets and aligns a new one;
 * DeepClone repeats that on a fresh buffer and copies the padded rows across.
 */
#include "nn/runtime/obrabuff_int8.h"

#include <cstring>

#include "nn/runtime/obralog.h"
#include "nn/runtime/obramem.h"
#include "nn/runtime/obrartresource.h"

namespace obra {

namespace {
constexpr const char* kTag = "obra.OBRABuffInt8";
}  // namespace

OBRABuffInt8::~OBRABuffInt8() { ReleaseBlock(); }

int64_t OBRABuffInt8::BlockBytes(int32_t n, int32_t w, int32_t h, int32_t c) {
  if (n < 0 || w < 0 || h < 0 || c < 0) return -1;
  const int64_t row = (int64_t{w} + 31) & ~int64_t{31};
  int64_t bytes = 0;
  if (__builtin_mul_overflow(int64_t{n}, int64_t{h}, &bytes)) return -1;
  if (__builtin_mul_overflow(bytes, int64_t{c}, &bytes)) return -1;
  if (__builtin_mul_overflow(bytes, row, &bytes)) return -1;
  // The 32 extra bytes pay for aligning data_, which moves it by at most 31. For n = 1, w = 5, h =
  // 2, c = 3 a row takes 32 bytes, so the block is 6 · 32 + 32 = 224.
  if (__builtin_add_overflow(bytes, int64_t{32}, &bytes)) return -1;
  return bytes;
}

void OBRABuffInt8::ReleaseBlock() {
  if (raw_ != nullptr && allocator_ != nullptr) allocator_->free(raw_);
  raw_ = nullptr;
  data_ = nullptr;
  allocator_.reset();
}

int OBRABuffInt8::Initialize(const std::shared_ptr<OBRARTResource>& resource, int32_t n, int32_t w,
                             int32_t h, int32_t c) {
  ReleaseBlock();
  // The shape is stored before the size is checked, so after a failure the buffer reports the new
  // extents while data() is null.
  StoreShape(resource, n, w, h, c);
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
  data_ = reinterpret_cast<int8_t*>((reinterpret_cast<uintptr_t>(raw) + 31) & ~uintptr_t{31});
  allocator_ = std::move(allocator);
  return 0;
}

int OBRABuffInt8::DeepClone(std::shared_ptr<OBRABuff>& out) {
  // Replaces whatever `out` held and does not reuse its memory. If Initialize then fails, `out` is
  // left with a buffer that has no data.
  out = std::make_shared<OBRABuffInt8>();
  if (data_ == nullptr) return 0;
  const int ret = out->Initialize(resource_.lock(), n_, w_, h_, c_);
  if (ret != 0) {
    OBRA_LOGE(kTag, "initialize the clone failed, ret:%d", ret);
    return ret;
  }
  std::memcpy(out->data(), data_, static_cast<size_t>(int64_t{n_} * h_ * c_ * row_stride()));
  return 0;
}

}  // namespace obra
