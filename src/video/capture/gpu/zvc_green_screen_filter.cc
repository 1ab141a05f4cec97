/*
 * Constructs the stage through ZVCFilter's default constructor, adding no shader.
 */
#include "video/capture/gpu/zvc_green_screen_filter.h"

namespace zvmorvik {

ZVCGreenScreenFilter::ZVCGreenScreenFilter(const std::string& /*path*/) : ZVCFilter() {}

}  // namespace zvmorvik
