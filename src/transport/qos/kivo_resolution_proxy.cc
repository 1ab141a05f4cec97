/*
 * Keeps one encode size in landscape form and derives bitrates from the truncated square root of a
 * pixel area, times 1024 or 512. Setting a profile fills the size that the later getters read;
 * until then they report zeros. The static rules work on the size passed in and touch no state.
 */
#include "transport/qos/kivo_resolution_proxy.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/log/zvc_log.h"
#include "transport/qos/qos_convert.h"

namespace zvmorvik {

uint32_t KIVOResolutionProxy::SqrtArea(uint32_t w, uint32_t h) {
  const uint32_t area = w * h;  // 32-bit product, as the bitrate rules take it
  // At most 65535, so the callers' factor of 1024 cannot overflow 32 bits. 1280x720 gives 960,
  // hence a target of 983040 bps.
  return static_cast<uint32_t>(std::sqrt(static_cast<double>(area)));
}

uint32_t KIVOResolutionProxy::setResolutionProfile(uint32_t w, uint32_t h) {
  zvf_log(kLevelInfo, __FILE__, __LINE__, __FUNCTION__,
          "ZVResolutionProxy::setResolutionProfile->res width: %d, height: %d", static_cast<int>(w),
          static_cast<int>(h));
  portrait_ = false;
  if (w < h) {
    std::swap(w, h);
    portrait_ = true;
  }
  target_width_ = current_width_ = w;
  target_height_ = current_height_ = h;
  if (w == 0 || h == 0) return 0;
  return SqrtArea(w, h) * 1024;
}

uint32_t KIVOResolutionProxy::getTargetBitrate() const {
  if (current_width_ == 0 || current_height_ == 0) return 0;
  return SqrtArea(current_width_, current_height_) * 1024;
}

void KIVOResolutionProxy::getCurrentResolution(uint32_t& w, uint32_t& h, bool captureOrientation) const {
  w = current_width_;
  h = current_height_;
  if (portrait_ && captureOrientation) std::swap(w, h);
}

uint32_t KIVOResolutionProxy::getResRestrictBitrate(uint32_t w, uint32_t h) { return SqrtArea(w, h) * 512; }

uint32_t KIVOResolutionProxy::getFrameRestrictBitrate(uint32_t w, uint32_t h) {
  return ClampToU32(static_cast<double>(SqrtArea(w, h) * 1024) / 1.5);
}

uint32_t KIVOResolutionProxy::getMinGopEncodeBitrate(uint32_t w, uint32_t h) {
  const double t = static_cast<double>(SqrtArea(w, h) * 1024);
  // 1280x720 has t = 983040 and gets 196608. The fixed minimum takes over below t = 327680 in this
  // branch and below 537600 in the other.
  if (t <= 512000.0) return ClampToU32(std::max(0.3 * t, 98304.0));
  return ClampToU32(std::max(0.2 * t, 107520.0));
}

}  // namespace zvmorvik
