// ZVCBeautifyFilter: the common base of the beauty styles. A filter group
// whose three level setters do nothing here and are overridden by each
// style; the group's output framebuffer is its terminal filter's.
//
// Threading: as ZVCFilterGroup (GL queue); the level setters only store
// values read by the next draw.
#pragma once

#include "video/capture/gpu/zvc_filter_group.h"

namespace zvmorvik {

class ZVCBeautifyFilter : public ZVCFilterGroup {
 public:
  ZVCBeautifyFilter() = default;
  ~ZVCBeautifyFilter() override = default;

  // Levels in 0..1.
  virtual void setBeautyLevel(float /*level*/) {}
  virtual void setWhitenessLevel(float /*level*/) {}
  virtual void setRuddinessLevel(float /*level*/) {}

  // The terminal filter's output framebuffer (none without a terminal filter).
  ZVCFramebufferRef framebufferForOutput() override;
};

}  // namespace zvmorvik
