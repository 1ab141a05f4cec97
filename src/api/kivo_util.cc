#include "api/kivo_util.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include "base/util/size_align.h"
#include "platform/bundle.h"

namespace kivo::api {
namespace {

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

std::mutex gScreenMutex;
KIVOSize gMainScreen{1920, 1080};  // guarded by gScreenMutex

}  // namespace

KIVOSize KIVOUtil::videoSizeByResolution(int64_t resolution, bool isPortrait,
                                         bool fixByScreenAspectRatio) {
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
    KIVOSize screen = mainScreenSize();
    // A screen without height keeps the table's short side.
    if (screen.height > 0) shortSide = std::floor(longSide * screen.width / screen.height);
  }
  KIVOSize aligned = getAlignd16SizeWithSize({longSide, shortSide});
  return isPortrait ? KIVOSize{aligned.height, aligned.width} : aligned;
}

KIVOSize KIVOUtil::videoSizeBySize(KIVOSize size) { return getAlignd16SizeWithSize(size); }

KIVOSize KIVOUtil::getAlignd16SizeWithSize(KIVOSize size) {
  int64_t width = static_cast<int64_t>(size.width);
  int64_t height = static_cast<int64_t>(size.height);
  // The aligner divides by the height; a degenerate size stays as given.
  if (width <= 0 || height <= 0) return {static_cast<double>(width), static_cast<double>(height)};
  int64_t outWidth = 0;
  int64_t outHeight = 0;
  zvmorvik::getSizeAlign16(width, height, outWidth, outHeight);
  return {static_cast<double>(outWidth), static_cast<double>(outHeight)};
}

bool KIVOUtil::isiOSAppExtension() { return kivo::platform::IsAppExtension(); }

void KIVOUtil::setiOSAppExtension(bool isExtension) { kivo::platform::SetAppExtension(isExtension); }

KIVOSize KIVOUtil::mainScreenSize() {
  std::lock_guard<std::mutex> lock(gScreenMutex);
  return gMainScreen;
}

void KIVOUtil::setMainScreenSize(KIVOSize size) {
  std::lock_guard<std::mutex> lock(gScreenMutex);
  gMainScreen = size;
}

}  // namespace kivo::api
