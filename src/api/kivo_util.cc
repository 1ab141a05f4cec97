/*
 * Turns resolution codes into frame sizes and copies video frames between pixel buffers and
 * contiguous byte blocks. The size functions end in one 16-alignment step. Both copy directions
 * take their plane list from BlockPlanes and their length from expectedDataLength, so a block read
 * from one buffer can be written into another of the same format and size. Pixel memory is touched
 * only between lock and unlock of the buffer. The main screen size is shared state behind a mutex
 * and feeds the optional aspect-ratio correction.
 */
#include "api/kivo_util.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "base/util/size_align.h"
#include "platform/bundle.h"

namespace kivo::api {
namespace {

// The sides are stored without orientation; videoSizeByResolution applies that at the end.
struct ResolutionSides {
  int64_t value;
  double shortSide;
  double longSide;
};

constexpr ResolutionSides kResolutions[] = {
    {1, 120, 120},   {3, 160, 160},    {5, 270, 270},    {7, 480, 480},    {50, 120, 160},
    {52, 180, 240},  {54, 210, 280},   {56, 240, 320},   {58, 300, 400},   {60, 360, 480},
    {62, 480, 640},  {64, 720, 960},   {100, 90, 160},   {102, 144, 256},  {104, 180, 320},
    {106, 270, 480}, {108, 360, 640},  {110, 540, 960},  {112, 720, 1280}, {114, 1080, 1920},
};

using platform::CVPixelBufferRef;

bool IsPackedFormat(platform::OSType f) {
  return f == platform::kCVPixelFormatType_32BGRA || f == platform::kCVPixelFormatType_32ARGB;
}
bool IsI420Format(platform::OSType f) {
  return f == platform::kCVPixelFormatType_420YpCbCr8Planar || f == platform::kCVPixelFormatType_420YpCbCr8PlanarFullRange;
}
bool IsNV12Format(platform::OSType f) {
  return f == platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange ||
         f == platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
}

// One plane of the block: its index and the bytes taken from each row.
struct PlaneCopy {
  size_t index;
  // Counts image bytes only. The plane's stride may be larger, and that padding never enters the
  // block.
  size_t rowWidth;
};

// The planes of `buffer` in block order (plane 0 of a packed buffer is the
// buffer itself); empty for a format without a block layout or a row wider
// than its plane.
std::vector<PlaneCopy> BlockPlanes(const CVPixelBufferRef& buffer) {
  // The caller must already hold the buffer's lock, since the plane addresses checked below are
  // valid only while it is locked.
  std::vector<PlaneCopy> planes;
  const platform::OSType f = platform::CVPixelBufferGetPixelFormatType(buffer);
  const auto width = static_cast<size_t>(platform::CVPixelBufferGetWidth(buffer));
  if (IsPackedFormat(f)) {
    planes = {{0, width * 4}};
  } else if (IsI420Format(f)) {
    // Chroma is halved across: a 640-pixel row takes 640 bytes of luma and 320 in each chroma
    // plane.
    planes = {{0, width}, {1, width / 2}, {2, width / 2}};
  } else if (IsNV12Format(f)) {
    // Both chroma components are interleaved in one plane, so its rows take as many bytes as the
    // luma rows.
    planes = {{0, width}, {1, width}};
  }
  // One unusable plane empties the whole list, so callers never copy part of a frame.
  for (const PlaneCopy& p : planes) {
    if (platform::CVPixelBufferGetBaseAddressOfPlane(buffer, p.index) == nullptr ||
        p.rowWidth > platform::CVPixelBufferGetBytesPerRowOfPlane(buffer, p.index)) {
      return {};
    }
  }
  return planes;
}

// Bytes the planes fill in a block.
size_t BlockBytes(const CVPixelBufferRef& buffer, const std::vector<PlaneCopy>& planes) {
  // For 640 by 480 in three planes this is 307200 + 76800 + 76800 = 460800, equal to
  // expectedDataLength.
  size_t total = 0;
  for (const PlaneCopy& p : planes) {
    total += static_cast<size_t>(platform::CVPixelBufferGetHeightOfPlane(buffer, p.index)) * p.rowWidth;
  }
  return total;
}

std::mutex gScreenMutex;
// Holds 1920 by 1080 until setMainScreenSize is called.
KIVOSize gMainScreen{1920, 1080};  // guarded by gScreenMutex

}  // namespace

// Looks up the sides, optionally refits the short one to the screen, aligns them in landscape
// order and swaps last, so portrait and landscape yield the same pair of sides. Code 110, for
// example, sends 960 by 540 to the aligner.
KIVOSize KIVOUtil::videoSizeByResolution(int64_t resolution, bool isPortrait,
                                         bool fixByScreenAspectRatio) {
  // An unknown code falls back to these sides, the same as code 108.
  double shortSide = 360;
  double longSide = 640;
  for (const ResolutionSides& r : kResolutions) {
    if (r.value == resolution) {
      shortSide = r.shortSide;
      longSide = r.longSide;
      break;
    }
  }
  if (fixByScreenAspectRatio) {
    // The long side is kept and the short side follows the screen's width over height. With a long
    // side of 640 and a screen of 390 by 844, 295.7 is floored to 295.
    KIVOSize screen = mainScreenSize();
    // A screen without height keeps the table's short side.
    if (screen.height > 0) shortSide = std::floor(longSide * screen.width / screen.height);
  }
  KIVOSize aligned = getAlignd16SizeWithSize({longSide, shortSide});
  return isPortrait ? KIVOSize{aligned.height, aligned.width} : aligned;
}

KIVOSize KIVOUtil::videoSizeBySize(KIVOSize size) { return getAlignd16SizeWithSize(size); }

KIVOSize KIVOUtil::getAlignd16SizeWithSize(KIVOSize size) {
  // Fractions are cut off, so a side below 1 becomes 0 and takes the early return.
  int64_t width = static_cast<int64_t>(size.width);
  int64_t height = static_cast<int64_t>(size.height);
  // The aligner divides by the height; a degenerate size stays as given.
  if (width <= 0 || height <= 0) return {static_cast<double>(width), static_cast<double>(height)};
  int64_t outWidth = 0;
  int64_t outHeight = 0;
  zvmorvik::getSizeAlign16(width, height, outWidth, outHeight);
  return {static_cast<double>(outWidth), static_cast<double>(outHeight)};
}

size_t KIVOUtil::expectedDataLength(const CVPixelBufferRef& buffer) {
  if (!buffer) return 0;
  const auto w = static_cast<size_t>(platform::CVPixelBufferGetWidth(buffer));
  const auto h = static_cast<size_t>(platform::CVPixelBufferGetHeight(buffer));
  if (IsPackedFormat(platform::CVPixelBufferGetPixelFormatType(buffer))) return w * h * 4;
  // Any format that is not packed gets this 4:2:0 length, even an unsupported one; BlockPlanes is
  // what rejects those.
  return w * h * 3 / 2;
}

// Copies row by row because the stride can exceed `planeWidth`. It advances the caller's pointer
// past the written bytes, so successive calls lay the planes end to end. The caller holds the lock
// and provides rows * planeWidth bytes.
void KIVOUtil::copyPixelBuffer2dataPtr(uint8_t** dataPtr, const CVPixelBufferRef& buffer, size_t planeIndex,
                                       size_t planeWidth) {
  const uint8_t* src = platform::CVPixelBufferGetBaseAddressOfPlane(buffer, planeIndex);
  const size_t stride = platform::CVPixelBufferGetBytesPerRowOfPlane(buffer, planeIndex);
  const auto rows = static_cast<size_t>(platform::CVPixelBufferGetHeightOfPlane(buffer, planeIndex));
  for (size_t r = 0; r < rows; ++r) {
    std::memcpy(*dataPtr, src + r * stride, planeWidth);
    *dataPtr += planeWidth;
  }
}

// The reverse of copyPixelBuffer2dataPtr: source rows are packed, destination rows sit a stride
// apart, and the destination's padding is left as it was. The returned byte count tells the caller
// where the next plane starts.
size_t KIVOUtil::copyData(const uint8_t* data, const CVPixelBufferRef& buffer, size_t planeIndex,
                          size_t planeWidth) {
  uint8_t* dst = platform::CVPixelBufferGetBaseAddressOfPlane(buffer, planeIndex);
  const size_t stride = platform::CVPixelBufferGetBytesPerRowOfPlane(buffer, planeIndex);
  const auto rows = static_cast<size_t>(platform::CVPixelBufferGetHeightOfPlane(buffer, planeIndex));
  for (size_t r = 0; r < rows; ++r) std::memcpy(dst + r * stride, data + r * planeWidth, planeWidth);
  return rows * planeWidth;
}

// Gives no value for a null buffer, a failed lock or a buffer without a block form.
std::optional<std::vector<uint8_t>> KIVOUtil::copyDataFromPixelBuffer(const CVPixelBufferRef& buffer) {
  if (!buffer) return std::nullopt;
  if (platform::CVPixelBufferLockBaseAddress(buffer, platform::kCVPixelBufferLock_ReadOnly) != platform::kCVReturnSuccess) {
    return std::nullopt;
  }
  std::optional<std::vector<uint8_t>> out;
  const std::vector<PlaneCopy> planes = BlockPlanes(buffer);
  // For example, a 4 by 3 two-plane frame with two chroma rows needs 12 + 8 = 20 bytes, but the
  // expected length is 18, so it is refused.
  const size_t expected = expectedDataLength(buffer);
  // Odd sizes give chroma planes a row more than the block's length holds:
  // such a buffer has no block form.
  if (!planes.empty() && BlockBytes(buffer, planes) <= expected) {
    // Zero-filled because the planes can need less than the full length: 3 by 2 in three planes
    // fills 6 + 1 + 1 = 8 of 9 bytes.
    out.emplace(expected, 0);
    uint8_t* write = out->data();
    for (const PlaneCopy& p : planes) copyPixelBuffer2dataPtr(&write, buffer, p.index, p.rowWidth);
  }
  // The unlock has to carry the same read-only flag as the lock.
  platform::CVPixelBufferUnlockBaseAddress(buffer, platform::kCVPixelBufferLock_ReadOnly);
  return out;
}

// The block must have exactly the expected length. Everything is checked before the first write,
// so a refused block leaves the buffer's pixels unchanged.
bool KIVOUtil::copyData(const std::vector<uint8_t>& data, const CVPixelBufferRef& buffer) {
  if (!buffer) return false;
  if (platform::CVPixelBufferLockBaseAddress(buffer, 0) != platform::kCVReturnSuccess) return false;
  const std::vector<PlaneCopy> planes = BlockPlanes(buffer);
  const bool fits =
      !planes.empty() && data.size() == expectedDataLength(buffer) && BlockBytes(buffer, planes) <= data.size();
  if (fits) {
    const uint8_t* read = data.data();
    // `read` moves on by each plane's size, so the order of `planes` is the order of the block.
    for (const PlaneCopy& p : planes) read += copyData(read, buffer, p.index, p.rowWidth);
  }
  platform::CVPixelBufferUnlockBaseAddress(buffer, 0);
  return fits;
}

bool KIVOUtil::isiOSAppExtension() { return kivo::platform::IsAppExtension(); }

void KIVOUtil::setiOSAppExtension(bool isExtension) { kivo::platform::SetAppExtension(isExtension); }

// Returns a copy taken under the lock, so width and height come from the same setMainScreenSize
// call.
KIVOSize KIVOUtil::mainScreenSize() {
  std::lock_guard<std::mutex> lock(gScreenMutex);
  return gMainScreen;
}

void KIVOUtil::setMainScreenSize(KIVOSize size) {
  std::lock_guard<std::mutex> lock(gScreenMutex);
  gMainScreen = size;
}

}  // namespace kivo::api
