#include "video/codec/x264_rps_extension.h"

#include <algorithm>

namespace zvmorvik {

int X264RpsEmulation::InstallConfig(x264_t* /*encoder*/, const ZVSX264RpsConfig& config) {
  config_ = config;
  installed_ = config.enabled != 0;
  window_.clear();
  longTerm_ = -1;
  pendingRef_ = -1;
  pendingAnchor_ = false;
  ackLag_ = 0;
  newestAcked_ = -1;
  return 0;
}

const X264RpsEmulation::Entry* X264RpsEmulation::Find(int64_t frame) const {
  for (const auto& e : window_) {
    if (e.frame == frame) return &e;
  }
  return nullptr;
}

X264RpsEmulation::Entry* X264RpsEmulation::Find(int64_t frame) {
  for (auto& e : window_) {
    if (e.frame == frame) return &e;
  }
  return nullptr;
}

bool X264RpsEmulation::LongTermUsable() const {
  const Entry* e = longTerm_ >= 0 ? Find(longTerm_) : nullptr;
  return e != nullptr && e->valid;
}

const X264RpsEmulation::Entry* X264RpsEmulation::AnchorBase(int64_t frame) const {
  // The newest valid anchor, and whether the anchors' chain up to it is
  // known intact: the newest anchor whose acknowledgement is due (older
  // than the acknowledgement lag and two pictures) was acknowledged.
  const Entry* base = nullptr;
  const Entry* due = nullptr;
  for (const auto& e : window_) {
    if (!e.anchor || !e.valid) continue;
    base = &e;
    if (frame - e.frame > ackLag_ + 2) due = &e;
  }
  if (base == nullptr || (due != nullptr && !due->acked)) return nullptr;
  return base;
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
  const int64_t frame = X264PictureFrameNumber(picture);
  pendingRef_ = window_.empty() ? frame : window_.back().frame;
  pendingAnchor_ = intra;
  if (flag != 0 || intra) return;
  // An anchor: from the previous anchor while that chain is intact, else
  // from the long-term reference; with neither, the nearest picture.
  int64_t ref = -1;
  if (const Entry* base = AnchorBase(frame)) {
    ref = base->frame;
  } else if (usable) {
    ref = longTerm_;
  } else {
    return;
  }
  pendingAnchor_ = true;
  pendingRef_ = ref;
  // Everything after the reference stops being one: it becomes the newest
  // valid picture and so the one this picture predicts from.
  const Entry* after = nullptr;
  for (const auto& e : window_) {
    if (e.frame > ref && e.valid) {
      after = &e;
      break;
    }
  }
  if (after == nullptr) return;  // the reference already is the newest valid picture
  if (x264_encoder_invalidate_reference(encoder, after->pts) < 0) {
    pendingRef_ = window_.back().frame;
    pendingAnchor_ = false;
    return;
  }
  ++invalidations_;
  const int64_t firstInvalid = after->pts;
  for (auto& e : window_) {
    if (e.pts >= firstInvalid) e.valid = false;
  }
  RefreshLongTerm();
}

int64_t X264RpsEmulation::QueryRefFrame(x264_t* /*encoder*/, const x264_picture_t* out) {
  const int64_t frame = X264PictureFrameNumber(out);
  const bool idr = out->i_type == X264_TYPE_IDR;
  const bool intra = idr || out->i_type == X264_TYPE_I || out->i_type == X264_TYPE_KEYFRAME;
  if (idr) window_.clear();  // an IDR picture empties x264's references
  window_.push_back({frame, out->i_pts, true, intra || pendingAnchor_, false});
  pendingAnchor_ = false;
  // One picture short of x264's 16: a receiver's decoder that met a gap
  // may hold one picture fewer, so the oldest is not offered as a reference.
  while (window_.size() > kWindow - 1) window_.pop_front();
  return intra || pendingRef_ < 0 ? frame : pendingRef_;
}

void X264RpsEmulation::SetLongTermRef(x264_t* /*encoder*/, int64_t frame) {
  if (frame > newestAcked_) {
    if (!window_.empty()) {
      // A decaying maximum: a chain taken as broken too early predicts from
      // f and invalidates the anchors whose acknowledgements are on their
      // way, so f then advances only much later.
      const int64_t lag = window_.back().frame - frame;
      ackLag_ = std::max(lag, ackLag_ * 7 / 8);
    }
    newestAcked_ = frame;
  }
  // A picture x264 no longer holds cannot become the reference.
  Entry* e = Find(frame);
  if (e != nullptr) e->acked = true;
  RefreshLongTerm();
}

void X264RpsEmulation::RefreshLongTerm() {
  // The newest acknowledged picture still held; an acknowledgement of an
  // older one (a bitmap's earlier bits, a late repair) never moves it back.
  // With none held the old one stays, unusable (the event reports it).
  for (auto it = window_.rbegin(); it != window_.rend(); ++it) {
    if (it->acked && it->valid) {
      longTerm_ = it->frame;
      return;
    }
  }
}

void X264RpsEmulation::SetLogLevel(x264_t* /*encoder*/, int level) { logLevel_ = level; }

}  // namespace zvmorvik
