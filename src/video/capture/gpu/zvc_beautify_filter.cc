/*
 * Hands out the output framebuffer of the group's terminal filter, or null without one.
 */
#include "video/capture/gpu/zvc_beautify_filter.h"

namespace zvmorvik {

ZVCFramebufferRef ZVCBeautifyFilter::framebufferForOutput() {
  const ZVCFilterRef& terminal = terminalFilter();
  return terminal ? terminal->framebufferForOutput() : nullptr;
}

}  // namespace zvmorvik
