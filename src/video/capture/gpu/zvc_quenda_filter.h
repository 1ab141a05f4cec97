// ZVCQuendaFilter: the face-effects stage (face shaping, motion templates).
// It keeps the interface the pipeline drives and draws no effect: it passes
// the picture through, every level setter is accepted and ignored, and
// `isEnable` is always false, so the pipeline never links it.
//
// Threading: as ZVCFilter; the pipeline calls the setters on the GL queue.
// The listeners are held weakly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "video/capture/gpu/zvc_filter.h"
#include "video/capture/zvc_beauty_params.h"

namespace zvmorvik {

class ZVINotifyDelegate;

// Face points as the face-effects stage reports them; passed on unchanged.
using ZVCFacePointsRef = std::shared_ptr<void>;

class ZVCQuendaFilterDelegate {
 public:
  virtual ~ZVCQuendaFilterDelegate() = default;
  virtual void onDetectFacePoints(const ZVCFacePointsRef& /*points*/) {}
};

class ZVCQuendaFilter : public ZVCFilter {
 public:
  ZVCQuendaFilter();

  // Accepted and ignored.
  void setMotionTemplate(const std::string& path);
  void setFaceSlimLevel(float level);
  void setEyeScaleLevel(float level);
  void setFaceBeautyLevel(float level);
  void setFaceVLevel(float level);
  void setChinLevel(float level);
  void setFaceShortLevel(float level);
  void setNoseSlimLevel(float level);
  void setBeautyLevel(float level);
  // Sent when the mirror, render mirror or gravity orientation of the
  // frames changes; nothing to redo here.
  void quendaFinish();

  bool isEnable() const { return false; }

  bool beautyDisabled() const { return beautyDisabled_; }
  void setBeautyDisabled(bool on) { beautyDisabled_ = on; }
  bool motionMute() const { return motionMute_; }
  void setMotionMute(bool on) { motionMute_ = on; }
  std::shared_ptr<ZVINotifyDelegate> notify() const { return notify_.lock(); }
  void setNotify(std::weak_ptr<ZVINotifyDelegate> notify) { notify_ = std::move(notify); }
  std::shared_ptr<ZVCQuendaFilterDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<ZVCQuendaFilterDelegate> delegate) { delegate_ = std::move(delegate); }
  uint64_t outputAngle() const { return outputAngle_; }
  void setOutputAngle(uint64_t angle) { outputAngle_ = angle; }
  const std::shared_ptr<ZVCBeautyParams>& params() const { return params_; }
  void setParams(std::shared_ptr<ZVCBeautyParams> params) { params_ = std::move(params); }

 private:
  bool beautyDisabled_ = false;
  bool motionMute_ = false;
  std::weak_ptr<ZVINotifyDelegate> notify_;
  std::weak_ptr<ZVCQuendaFilterDelegate> delegate_;
  uint64_t outputAngle_ = 0;
  std::shared_ptr<ZVCBeautyParams> params_;
};

}  // namespace zvmorvik
