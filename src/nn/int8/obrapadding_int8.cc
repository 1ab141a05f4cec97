/*
 * Builds a bordered copy of an int8 tensor: shape and memory first, then a fill of the whole
 * destination, then the source rows on top. A shape-only call stops before either buffer is
 * requested, so it needs no source data.
 */
#include "nn/int8/obrapadding_int8.h"

#include <cstring>

#include "nn/runtime/obrabuff.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAPaddingINT8";

// Bytes from one row to the next: w rounded up to a multiple of 32, so 32 stays 32 and 33 gives
// 64. Widening before the addition keeps a w near the int32 limit from overflowing.
int64_t RowBytes(int32_t w) { return (int64_t{w} + 31) & ~int64_t{31}; }

}  // namespace

int CreateTensorWithConstValueBorderINT8(const std::shared_ptr<OBRARTResource>& resource,
                                         bool shape_only,
                                         const std::shared_ptr<OBRATensor>& source,
                                         const std::shared_ptr<OBRATensor>& destination,
                                         int top, int left, int bottom, int right, int8_t value) {
  if (!source || !destination || source == destination || top < 0 || left < 0 || bottom < 0 ||
      right < 0) {
    OBRA_LOGE(kTag, "bad border request: %d %d %d %d", top, left, bottom, right);
    return 2;
  }
  const OBRATensor& src = *source;
  OBRATensor& dst = *destination;
  int ret = dst.SetDimension(src.n(), src.w() + left + right, src.h() + top + bottom, src.c());
  if (ret == 0) ret = dst.GenerateData(resource, OBRADATATYPE_INT8, false);
  if (ret != 0 || shape_only) return ret;
  std::shared_ptr<OBRABuff> read;
  ret = src.GetDataBuff2Read(OBRADATATYPE_INT8, read);
  if (ret != 0) {
    OBRA_LOGE(kTag, "get data buff to read failed");
    return ret;
  }
  std::shared_ptr<OBRABuff> write;
  ret = dst.GetDataBuff2Write(OBRADATATYPE_INT8, write);
  if (ret != 0) {
    OBRA_LOGE(kTag, "get data buff to write failed");
    return ret;
  }
  const int64_t src_row = RowBytes(src.w());
  const int64_t dst_row = RowBytes(dst.w());
  auto* out = static_cast<int8_t*>(write->data());
  const auto* in = static_cast<const int8_t*>(read->data());
  // Every batch item's border is set (not only the first item's).
  const int64_t planes = int64_t{dst.n()} * dst.c();
  // The fill must precede the copy, or it would erase the copied rows.
  std::memset(out, value, static_cast<size_t>(planes * dst.h() * dst_row));
  for (int64_t plane = 0; plane < planes; ++plane) {
    for (int32_t y = 0; y < src.h(); ++y) {
      const int8_t* from = in + (plane * src.h() + y) * src_row;
      // With top 1, left 2 and a 32-byte destination row, source row 0 of plane 0 lands at byte 1
      // * 32 + 2 = 34.
      int8_t* to = out + (plane * dst.h() + top + y) * dst_row + left;
      // Copies w bytes, not src_row: the source's tail padding would otherwise overwrite the right
      // border.
      std::memcpy(to, from, static_cast<size_t>(src.w()));
    }
  }
  return 0;
}

}  // namespace obra
