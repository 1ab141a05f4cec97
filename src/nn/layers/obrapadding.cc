/*
 * Widens or crops planar float tensors by copying rows. The two widening functions share one path:
 * arguments are checked, the destination is shaped and given its buffer, both buffers are fetched,
 * and only then are rows written. The crop takes the same steps itself, as it has no shape-only
 * mode. Source and destination rows have separately rounded strides, so every offset is computed
 * from its own tensor's stride. Nothing is kept between calls.
 */
#include "nn/layers/obrapadding.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obrabuff_fp32.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAPadding";

// Refuses what would make the copies leave either buffer: negative widths,
// missing tensors, and a destination that is the source (reshaping it would
// drop the data being read).
int CheckArguments(const std::shared_ptr<OBRATensor>& source,
                   const std::shared_ptr<OBRATensor>& destination, int32_t top, int32_t left,
                   int32_t bottom, int32_t right) {
  // Callers dereference both pointers as soon as this returns 0, so the null tests have to sit
  // here. The last test compares tensor objects, not their buffers.
  if (!source || !destination || source == destination) {
    OBRA_LOGE(kTag, "border needs two distinct tensors");
    return 2;
  }
  // Zero widths pass, and with all four at 0 the operations become a plain copy. A negative top or
  // left would place the later row and column offsets before the start of a plane.
  if (top < 0 || left < 0 || bottom < 0 || right < 0) {
    OBRA_LOGE(kTag, "negative border width: top %d left %d bottom %d right %d", top, left, bottom,
              right);
    return 2;
  }
  return 0;
}

// Gives the destination the source's n and c with the new extents and a
// single-precision buffer; the tensor's code on failure, unlogged.
int ShapeDestination(const std::shared_ptr<OBRARTResource>& resource, const OBRATensor& source,
                     OBRATensor& destination, int64_t w, int64_t h) {
  // The extents arrive as 64-bit values and must be tested before the narrowing casts below.
  // Cutting 3 left and 3 right from width 5 arrives as -1 and is refused, while an extent of
  // exactly 0 passes.
  if (w < 0 || h < 0 || w > INT32_MAX || h > INT32_MAX) {
    OBRA_LOGE(kTag, "border gives extents %lld x %lld", static_cast<long long>(w),
              static_cast<long long>(h));
    return 2;
  }
  int ret = destination.SetDimension(source.n(), static_cast<int32_t>(w), static_cast<int32_t>(h),
                                     source.c());
  if (ret != 0) return ret;
  return destination.GenerateData(resource, OBRADATATYPE_FP32, false);
}

// Shapes the widened destination and, outside a shape-only pass, fetches
// both buffers. `ready` is false when the caller has nothing more to do.
int PrepareBorder(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                  const std::shared_ptr<OBRATensor>& source,
                  const std::shared_ptr<OBRATensor>& destination, int32_t top, int32_t left,
                  int32_t bottom, int32_t right, std::shared_ptr<OBRABuff>& read,
                  std::shared_ptr<OBRABuff>& write) {
  int ret = CheckArguments(source, destination, top, left, bottom, right);
  if (ret != 0) return ret;
  // Widening the first operand makes the whole left-to-right sum 64-bit: width 2147483647 with 1
  // on each side reaches the range check as 2147483649 instead of overflowing.
  ret = ShapeDestination(resource, *source, *destination,
                         int64_t{source->w()} + left + right, int64_t{source->h()} + top + bottom);
  // In a shape-only pass the destination is ready here but `read` and `write` stay empty, so
  // callers must repeat this test before dereferencing them.
  if (ret != 0 || shape_only) return ret;
  return Fp32Buffers(kTag, *source, *destination, read, write);
}

// Row `y` of plane (n, c) of a buffer with `h` rows of stride `stride`.
inline int64_t RowOffset(int64_t plane, int32_t h, int32_t y, int64_t stride) {
  // With h 4 and stride 8, row 1 of plane 2 starts at (2 * 4 + 1) * 8 = 72. Source and destination
  // share n and c, so one plane number names the same channel in both.
  return (plane * h + y) * stride;
}

}  // namespace

int CreateTensorWithConstValueBorder(const std::shared_ptr<OBRARTResource>& resource,
                                     bool shape_only, const std::shared_ptr<OBRATensor>& source,
                                     const std::shared_ptr<OBRATensor>& destination, int32_t top,
                                     int32_t left, int32_t bottom, int32_t right, float value) {
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  const int ret = PrepareBorder(resource, shape_only, source, destination, top, left, bottom,
                                right, read, write);
  if (ret != 0 || shape_only) return ret;
  const OBRATensor& src = *source;
  const OBRATensor& dst = *destination;
  const int64_t src_stride = OBRABuffFp32::RoundUp8(src.w());
  const int64_t dst_stride = OBRABuffFp32::RoundUp8(dst.w());
  const int64_t planes = int64_t{dst.n()} * dst.c();
  const float* in = Fp32Data(*read);
  float* out = Fp32Data(*write);
  // The fill must precede the copy, which overwrites the interior. A source 3 wide and 2 high with
  // 1 on each side becomes 5 by 4 with stride 8: 32 floats are filled per plane, then 6 are
  // replaced.
  std::fill_n(out, planes * dst.h() * dst_stride, value);
  // Only the real width is copied; using the source stride would carry its row padding over the
  // right border.
  const size_t row_bytes = static_cast<size_t>(src.w()) * sizeof(float);
  for (int64_t p = 0; p < planes; ++p) {
    for (int32_t y = 0; y < src.h(); ++y) {
      std::memcpy(out + RowOffset(p, dst.h(), top + y, dst_stride) + left,
                  in + RowOffset(p, src.h(), y, src_stride), row_bytes);
    }
  }
  return 0;
}

int CreateTensorWithReplicateBorder(const std::shared_ptr<OBRARTResource>& resource,
                                    bool shape_only, const std::shared_ptr<OBRATensor>& source,
                                    const std::shared_ptr<OBRATensor>& destination, int32_t top,
                                    int32_t left, int32_t bottom, int32_t right) {
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  const int ret = PrepareBorder(resource, shape_only, source, destination, top, left, bottom,
                                right, read, write);
  if (ret != 0 || shape_only) return ret;
  const OBRATensor& src = *source;
  const OBRATensor& dst = *destination;
  // An empty source has no edge values to repeat; its destination stays as
  // allocated (zero) rather than being read past.
  if (src.w() == 0 || src.h() == 0) return 0;
  const int64_t src_stride = OBRABuffFp32::RoundUp8(src.w());
  const int64_t dst_stride = OBRABuffFp32::RoundUp8(dst.w());
  const int64_t planes = int64_t{dst.n()} * dst.c();
  const float* in = Fp32Data(*read);
  float* out = Fp32Data(*write);
  const int32_t w = src.w();
  for (int64_t p = 0; p < planes; ++p) {
    for (int32_t y = 0; y < dst.h(); ++y) {
      // With 3 source rows and 2 added above and below, destination rows 0 to 6 read source rows
      // 0, 0, 0, 1, 2, 2, 2. std::clamp needs an upper bound not below the lower one, which the
      // early return for an empty source guarantees.
      const int32_t sy = std::clamp(y - top, 0, src.h() - 1);
      const float* row = in + RowOffset(p, src.h(), sy, src_stride);
      float* dst_row = out + RowOffset(p, dst.h(), y, dst_stride);
      // Rows above and below the source pass through the same three writes, so corners need no
      // case of their own. The pieces add up to left + w + right, exactly the destination width.
      std::fill_n(dst_row, left, row[0]);
      std::memcpy(dst_row + left, row, static_cast<size_t>(w) * sizeof(float));
      std::fill_n(dst_row + left + w, right, row[w - 1]);
    }
  }
  return 0;
}

int CreateTensorByCuttingBorder(const std::shared_ptr<OBRARTResource>& resource,
                                const std::shared_ptr<OBRATensor>& source,
                                const std::shared_ptr<OBRATensor>& destination, int32_t top,
                                int32_t left, int32_t bottom, int32_t right) {
  int ret = CheckArguments(source, destination, top, left, bottom, right);
  if (ret != 0) return ret;
  const OBRATensor& src = *source;
  ret = ShapeDestination(resource, src, *destination, int64_t{src.w()} - left - right,
                         int64_t{src.h()} - top - bottom);
  if (ret != 0) return ret;
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  ret = Fp32Buffers(kTag, *source, *destination, read, write);
  if (ret != 0) return ret;
  const OBRATensor& dst = *destination;
  const int64_t src_stride = OBRABuffFp32::RoundUp8(src.w());
  const int64_t dst_stride = OBRABuffFp32::RoundUp8(dst.w());
  const int64_t planes = int64_t{dst.n()} * dst.c();
  const float* in = Fp32Data(*read);
  float* out = Fp32Data(*write);
  const size_t row_bytes = static_cast<size_t>(dst.w()) * sizeof(float);
  for (int64_t p = 0; p < planes; ++p) {
    for (int32_t y = 0; y < dst.h(); ++y) {
      // Reads stay inside the source because the destination extents are the source's minus both
      // cuts. Width 6 with left 2 and right 1 copies columns 2 to 4.
      std::memcpy(out + RowOffset(p, dst.h(), y, dst_stride),
                  in + RowOffset(p, src.h(), top + y, src_stride) + left, row_bytes);
    }
  }
  return 0;
}

}  // namespace obra
