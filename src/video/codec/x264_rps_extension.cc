#include "video/codec/x264_rps_extension.h"

namespace zvmorvik {

int X264RpsEmulation::InstallConfig(x264_t* /*encoder*/, const ZVSX264RpsConfig& config) {
  config_ = config;
  installed_ = config.enabled != 0;
  window_.clear();
  longTerm_ = -1;
  pendingRef_ = -1;
  return 0;
}

const X264RpsEmulation::Entry* X264RpsEmulation::Find(int64_t frame) const {
  for (const auto& e : window_) {
    if (e.frame == frame) return &e;
  }
  return nullptr;
}

bool X264RpsEmulation::LongTermUsable() const {
  const Entry* e = longTerm_ >= 0 ? Find(longTerm_) : nullptr;
  return e != nullptr && e->valid;
}

void X264RpsEmulation::SetNearestFlag(x264_t* encoder, x264_picture_t* picture, int flag) {
  if (!installed_) return;
  // What x264 would do before its own encode: let the codec drain the
  // acknowledgements, then say whether the long-term reference is usable.
  if (config_.preEncode) config_.preEncode(config_.context);
  const bool usable = LongTermUsable();
  if (config_.event) config_.event(config_.context, usable ? 1 : 0);

  const bool intra = picture->i_type == X264_TYPE_IDR || picture->i_type == X264_TYPE_I ||
                     picture->i_type == X264_TYPE_KEYFRAME;
  pendingRef_ = window_.empty() ? X264PictureFrameNumber(picture) : window_.back().frame;
  if (flag != 0 || intra || !usable) return;
  pendingRef_ = longTerm_;
  // Everything after f stops being a reference: f becomes the newest
  // valid picture and so the one this picture predicts from.
  const Entry* after = nullptr;
  for (const auto& e : window_) {
    if (e.frame > longTerm_ && e.valid) {
      after = &e;
      break;
    }
  }
  if (after == nullptr) return;  // f already is the newest valid picture
  if (x264_encoder_invalidate_reference(encoder, after->pts) < 0) {
    pendingRef_ = window_.back().frame;
    return;
  }
  ++invalidations_;
  for (auto& e : window_) {
    if (e.pts >= after->pts) e.valid = false;
  }
}

int64_t X264RpsEmulation::QueryRefFrame(x264_t* /*encoder*/, const x264_picture_t* out) {
  const int64_t frame = X264PictureFrameNumber(out);
  const bool idr = out->i_type == X264_TYPE_IDR;
  const bool intra = idr || out->i_type == X264_TYPE_I || out->i_type == X264_TYPE_KEYFRAME;
  if (idr) window_.clear();  // an IDR picture empties x264's references
  window_.push_back({frame, out->i_pts, true});
  while (window_.size() > kWindow) window_.pop_front();
  return intra || pendingRef_ < 0 ? frame : pendingRef_;
}

void X264RpsEmulation::SetLongTermRef(x264_t* /*encoder*/, int64_t frame) {
  // A picture x264 no longer holds cannot become the reference: keep the
  // current one (the event reports whether that one is still usable).
  const Entry* e = Find(frame);
  if (e != nullptr && e->valid) longTerm_ = frame;
}

void X264RpsEmulation::SetLogLevel(x264_t* /*encoder*/, int level) { logLevel_ = level; }

}  // namespace zvmorvik
