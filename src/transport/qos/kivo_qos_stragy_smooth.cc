// The smooth strategy's members, overrides, the estimation round and the
// expected video bitrate with its per-stream report.
#include "transport/qos/kivo_qos_stragy_smooth.h"

#include <algorithm>
#include <utility>

#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "transport/qos/kivo_resolution_proxy.h"
#include "transport/qos/qos_convert.h"

#define QOS_LOG(...) zvf_log(kLevelInfo, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

namespace {
// 2 x target + extra, in 64 bits and clamped into the field.
uint32_t TwiceTargetPlus(uint32_t target, uint64_t extra) {
  return ClampToU32(static_cast<double>(2 * static_cast<uint64_t>(target) + extra));
}
}  // namespace

KIVOQosStragySmooth::KIVOQosStragySmooth(std::weak_ptr<Observer> observer, uint32_t targetBitrate,
                                         KIVOResolutionProxy* proxy)
    : KIVOQosStragy(std::move(observer), targetBitrate, proxy) {
  setInitValue();
}

void KIVOQosStragySmooth::setInitValue() {
  network_limit_ = TwiceTargetPlus(target_bitrate_, 512000);
  decrease_count_ = 0;
  rps_nearest_mode_ = 0;
  bandwidth_ok_ = false;
  stream_map_ = {{KivoStreamTypeBigVideo, 1}};
  total_weight_ = 1;
  if (proxy_ != nullptr) proxy_->getCurrentResolution(width_, height_, false);
  // Needs the size read just above, and must precede the retransmission ceiling, which is an
  // eighth of the minimum computed here.
  updateVideoRestrictBps();
  video_arq_bitrate_ = min_video_bitrate_ / 8;
  onIdrFpsChanged(kIdrInterval);
  small_stream_bitrate_ = 0;
  small_stream_floor_ = 0;
  // Overrides the value updateVideoRestrictBps has just stored, so until the next setter changes
  // it the floor in getVideoExpectBps is 0.6 times min_video_bitrate_.
  video_min_bitrate_ = 0;
  rps_enabled_ = true;
  below_minimum_ = false;
  remb_reopen_period_ = 30;
}

void KIVOQosStragySmooth::updateVideoRestrictBps() {
  const uint32_t proxy_target = proxy_ != nullptr ? proxy_->getTargetBitrate() : 0;
  // Without a proxy the comparison is against 0 and the resolution's own thresholds apply. A
  // target below the proxy's scales them instead: 600,000 gives a minimum of 300,000 and a frame
  // threshold of 400,000.
  if (target_bitrate_ >= proxy_target) {
    min_video_bitrate_ = KIVOResolutionProxy::getResRestrictBitrate(width_, height_);
    frame_restrict_bitrate_ = KIVOResolutionProxy::getFrameRestrictBitrate(width_, height_);
  } else {
    min_video_bitrate_ = target_bitrate_ / 2;
    frame_restrict_bitrate_ = ClampToU32(target_bitrate_ / 1.5);
  }
  if (mode_ != 2) {
    setVideoEncBitrate(ClampToU32(min_video_bitrate_ * 0.5), target_bitrate_);
  } else if (rps_enabled_) {
    setVideoEncBitrate(ClampToU32(min_video_bitrate_ * 0.7), target_bitrate_);
  } else {
    const uint32_t gop_floor = KIVOResolutionProxy::getMinGopEncodeBitrate(width_, height_);
    // The floor is capped at the target, as an encoder minimum above it could not be met.
    if (target_bitrate_ >= gop_floor) {
      setVideoEncBitrate(gop_floor, target_bitrate_);
    } else {
      setVideoEncBitrate(target_bitrate_, target_bitrate_);
    }
  }
}

void KIVOQosStragySmooth::setStragyMode(int m) {
  mode_ = m;
  // A rate of 2.0 or more comes from checkAbnormal's extreme RTT case and outlasts a mode change.
  if (remb_rate_ < 2.0f) remb_rate_ = m == 2 ? 1.2f : 1.25f;
  // A limit under twice the target with decrease_count_ above 1 is treated as learned from the
  // link, and a stream below its floor must not get a sudden raise. Otherwise the limit can only
  // go up here.
  const bool keep = (network_limit_ < 2 * static_cast<uint64_t>(target_bitrate_) && decrease_count_ > 1) ||
                    below_minimum_;
  if (!keep) {
    network_limit_ = std::max(network_limit_, TwiceTargetPlus(target_bitrate_, uint64_t{small_stream_bitrate_} + 512000));
  }
}

void KIVOQosStragySmooth::setTargetBitrate(uint32_t bps) {
  if (bps == 0) {
    QOS_LOG("Qos: setTargetBitrate [%u] error", bps);
    return;
  }
  const uint32_t old = target_bitrate_;
  if (old != 0 && !(network_limit_ < 2 * static_cast<uint64_t>(old) && decrease_count_ > 1) && !below_minimum_) {
    network_limit_ = TwiceTargetPlus(bps, 512000);
  }
  // Stored before the thresholds are derived, since updateVideoRestrictBps reads it.
  target_bitrate_ = bps;
  updateVideoRestrictBps();
  QOS_LOG("Qos: setTargetBitrate [%u]", bps);
}

void KIVOQosStragySmooth::setTargetResolution(uint32_t w, uint32_t h) {
  if (proxy_ != nullptr) {
    proxy_->setResolutionProfile(w, h);
    // The proxy keeps sizes landscape; so does the strategy.
    proxy_->getCurrentResolution(width_, height_, false);
  } else {
    width_ = std::max(w, h);
    height_ = std::min(w, h);
  }
  updateVideoRestrictBps();
  QOS_LOG("Qos: setTargetResolution [%u] [%u]", w, h);
}

void KIVOQosStragySmooth::setTargetFps(int fps) {
  max_fps_ = fps;
  QOS_LOG("Qos: setTargetFps [%d]", fps);
}

void KIVOQosStragySmooth::setStreamMap(const std::map<KivoStreamType, int>& map) {
  stream_map_ = map;
  total_weight_ = TotalWeight(map);
}

void KIVOQosStragySmooth::setSmallStreamBitrate(uint32_t bps, uint32_t w, uint32_t h) {
  QOS_LOG("Qos: setSmallStreamBitrate [%u] [%u] [%u]", bps, w, h);
  small_stream_bitrate_ = bps;
  small_stream_floor_ = std::min(KIVOResolutionProxy::getResRestrictBitrate(w, h), bps);
  const bool keep = (network_limit_ < 2 * static_cast<uint64_t>(target_bitrate_) && decrease_count_ > 1) ||
                    below_minimum_;
  if (!keep) {
    // Computed from the target rather than added to the limit, so repeated calls don't pile up:
    // target 1,000,000 and small stream 200,000 give at least 2,712,000 each time.
    network_limit_ = std::max(network_limit_, TwiceTargetPlus(target_bitrate_, uint64_t{bps} + 512000));
  }
}

void KIVOQosStragySmooth::setVideoEncBitrate(uint32_t a, uint32_t b) {
  QOS_LOG("Qos: setVideoEncBitrate min:[%u] max:[%u]", a, b);
  // Only the lower bound is kept and the target stays as it was. updateVideoRestrictBps calls this
  // too, so a directly set value lasts until the next target, resolution or RPS change.
  video_min_bitrate_ = std::min(a, b);
}

void KIVOQosStragySmooth::setAudioEncBitrate(uint32_t min, uint32_t max) {
  if (min == 0 || max == 0) {
    QOS_LOG("Qos: setAudioEncBitrate error");
    return;
  }
  audio_min_bitrate_ = min;
  audio_max_bitrate_ = max;
  QOS_LOG("Qos: setAudioEncBitrate min:[%u] max:[%u]", min, max);
}

void KIVOQosStragySmooth::muteLocalAudio(bool mute) {
  QOS_LOG("Qos: muteLocalAudio [%d]", mute ? 1 : 0);
  if (mute == local_audio_muted_) return;
  local_audio_muted_ = mute;
  // Audio is decided first because the video budget subtracts its reserve. Redoing both lets video
  // react without waiting for the next round, at the price of one more entry in the expectation
  // history.
  runAudioDecision();
  setVideoExpectBps(getVideoExpectBps(getVideoSendBps()));
}

void KIVOQosStragySmooth::onRpsChanged(bool on) {
  if (on == rps_enabled_) return;
  QOS_LOG("Qos: onRpsChanged [%d][%d]", rps_enabled_ ? 1 : 0, on ? 1 : 0);
  rps_enabled_ = on;
  updateVideoRestrictBps();
}

void KIVOQosStragySmooth::onMemberSizeChanged(int count) {
  member_count_ = count;
  onIdrFpsChanged(kIdrInterval);
  if (count == 0) setIntStatus(13015, 2, 0);
  QOS_LOG("Qos: onMemberSizeChanged [%d][%d][%d]", count, kIdrInterval, fps_);
}

QosHistoryValue KIVOQosStragySmooth::getHistoryValue() const {
  return {network_limit_, static_cast<uint32_t>(std::max(fps_, 0)), static_cast<int64_t>(zvf_gettickcount()),
          decrease_count_};
}

void KIVOQosStragySmooth::setHistoryValue(const QosHistoryValue& value) {
  if (!QosHistoryUsable(value, static_cast<int64_t>(zvf_gettickcount()))) return;
  network_limit_ = value.network_limit;
  // Restored along with the limit, because the setters need both to recognise a learned limit and
  // leave it alone.
  decrease_count_ = value.decrease_count;
  if (mode_ == 2) fps_ = static_cast<int>(std::min<uint32_t>(value.fps, INT32_MAX));
}

void KIVOQosStragySmooth::runAudioDecision() {
  // The pure-audio flag isn't enough: while the encoder still sends video, the ordinary audio
  // decision stays.
  if (pure_audio_ && enc() == 0) {
    setPureAudioQosStragy();
  } else {
    setAudioQosStragy();
  }
}

// Histories come first because every later step reads them. Redundancy and step size are ready
// before the limit moves, and audio is decided before the video budget. checkAbnormal and
// checkChangeFps follow the expectation, so a new frame rate goes out with the next report, not
// this one.
void KIVOQosStragySmooth::UpdateEstimate(int64_t now) {
  storeHistoryValue();
  updateRtt();
  video_step_ = getVideoStep(enc());
  setVideoFecRate();
  adjustNetLimit(now);
  setVideoArq();
  runAudioDecision();
  const double expect = getVideoExpectBps(getVideoSendBps());
  checkAbnormal();
  setVideoExpectBps(expect);
  checkChangeFps(now);
  if (enc() <= video_history_.lastExpectBps() && chan() <= network_limit_) {
    send_history_.enqueueSendFlag(false);
  } else {
    // Sending above the expectation or the limit is flagged only if RTT stays within 100 ms of the
    // low baseline, that is, if the link carried the excess.
    send_history_.enqueueSendFlag(rtt_ < rtt_history_.averageLowRtt() + 100);
  }
}

void KIVOQosStragySmooth::storeHistoryValue() {
  const auto loss = static_cast<uint8_t>(lossNow());
  // Asked before the enqueue, so the sample is compared with earlier rounds and not with itself.
  loss_rising_ = loss_history_.increase(loss);
  loss_history_.enqueue(loss);
  const int rtt = static_cast<int>(std::clamp<int64_t>(rtt_, INT32_MIN, INT32_MAX));
  rtt_rising_ = rtt_history_.increase(rtt);
  rtt_history_.enqueue(rtt);
  loss_filter_.update(static_cast<float>(loss));
  send_filter_.update(static_cast<float>(chan()));
  kalman_rounds_ = (kalman_rounds_ + 1) % 4;
  // The filters take every round, but the correlation is updated on one round in four and keeps
  // its level in between.
  if (kalman_rounds_ == 0) {
    kalman_history_.enqueue(loss_filter_.x, send_filter_.x);
    correlation_level_ = kalman_history_.correlationLevel();
    kalman_history_.enqueueLevel(correlation_level_);
  }
  video_history_.enqueueVideoBps(enc());
  send_history_.enqueue(chan());
  // Zero means there is no receiver estimate and must not enter the history as a bitrate.
  if (remb_bitrate_ != 0 && send_history_.size() >= 2) remb_history_.enqueue(remb_bitrate_);
}

void KIVOQosStragySmooth::checkAbnormal() {
  if (correlation_level_ > 2.0f) {
    abnormal_ = true;
    bandwidth_ok_ = false;
  }
  if (rtt_history_.averageRtt(3) > 1000) {
    rtt_extreme_ = true;
    remb_rate_ = std::max(remb_rate_, 2.0f);
  }
}

// ---- video send budget and expectation ----

double KIVOQosStragySmooth::getVideoSendBps() {
  const double other = getAndSetOtherSendBps();
  const double avail = std::max(other + 20480.0, static_cast<double>(network_limit_)) - other;
  const double f = loss_history_.average_loss(2);
  // Loss enlarges the budget: 900,000 available at a loss of 0.15 is divided by 0.9 and gives
  // 1,000,000. Above 0.3 the divisor shrinks faster, but even total loss leaves 0.2, so it can't
  // reach zero.
  return avail / (1.0 - f / (f > 0.3 ? 1.25 : 1.5));
}

// Also reports the small stream, so every call sends a decision. The small stream falls to its
// floor bitrate when the last video expectation was under the minimum.
double KIVOQosStragySmooth::getAndSetOtherSendBps() {
  const uint32_t last_e = video_history_.lastExpectBps();
  const uint32_t s = last_e < min_video_bitrate_ ? small_stream_floor_ : small_stream_bitrate_;
  const uint64_t pct = fecPercent() + 100;
  if (s != 0) {
    onVideoQosChanged(s, fecPercent(), ClampToU32(static_cast<double>(pct * s / 800)), 15, 0,
                      ClampToU32(static_cast<double>(pct * s / 100)), KivoStreamTypeSmallVideo);
  }
  const QosBitrateStatis& st = data_.statis;
  const double step_floor = static_cast<double>(network_limit_) - video_step_;
  const bool busy = loss_history_.average_loss(5) > 0 &&
                    send_history_.restrictRemb(5, step_floor <= 0 ? 0 : ClampToU32(step_floor));
  double extra = 0;
  if (busy) {
    // Under loss near the limit, room is reserved for retransmission before it is used. With
    // signaling 5,000, measured retransmission 20,000 and a ceiling of 100,000 this gives 80,720,
    // against 30,240 in the other branch.
    extra = std::max<double>(st.signaling_send_bitrate, 30720) +
            std::max<double>(video_arq_bitrate_ / 2.0, st.video_arq_bitrate);
  } else {
    extra = std::max<double>(st.signaling_send_bitrate, 10240) + st.video_arq_bitrate;
  }
  return static_cast<double>(pct * s / 100) * 1.2 + audio_reserve_ + extra;
}

// The redundancy factor matches the one in want_of, so with an ample budget it cancels out and
// leaves 1.034 times the base, which the caller trims to the target. A budget of 800,000 without
// redundancy gives 752,000.
double KIVOQosStragySmooth::expectFromBudget(double want, double budget) const {
  const double g = fecPercent() * 1.05 + 100;
  return std::min(want, budget) * 0.94 * 100 / g;
}

double KIVOQosStragySmooth::getVideoExpectBps(double budget) {
  const double target = target_bitrate_;
  const double proxy_target = proxy_ != nullptr ? proxy_->getTargetBitrate() : target;
  double b = target;
  // Reset on each call, so a loss cap ends with the loss; fps_ itself isn't touched.
  fps_cap_ = max_fps_;
  // The heaviest loss is tested first, since a lower threshold could match as well. A proxy target
  // of 1,500,000 gives a base of at most 1,000,000 here.
  if (loss_history_.restrictChange(5, 40, true)) {
    b = std::min(target, proxy_target / 1.5);
    fps_cap_ = std::min(max_fps_, 10);
  } else if (loss_history_.restrictChange(5, 25, true)) {
    b = std::min(target, proxy_target / 1.2);
    fps_cap_ = std::min(max_fps_, 12);
  } else if (loss_history_.restrictChange(5, 15, true)) {
    b = std::min(target, proxy_target);
    fps_cap_ = std::min(max_fps_, 15);
  }
  auto want_of = [&](double base) { return base * (fecPercent() * 1.05 + 100) / 100 * 1.1; };
  // Judged on the full target, not the base lowered for loss, and before any redundancy step is
  // given up.
  budget_ok_ = want_of(target) <= budget;
  const double floor = video_min_bitrate_ != 0 ? video_min_bitrate_ : min_video_bitrate_ * 0.6;
  double e = expectFromBudget(want_of(b), budget);
  const uint32_t last_e = video_history_.lastExpectBps();

  if (loss_history_.restrictChange(5, 0, false) && fec_step_ != 0) {
    // Redundancy steps down one at a time, and not while video is above the frame threshold.
    // below_minimum_ still holds the previous call's result here.
    if (!(last_e > frame_restrict_bitrate_ && !below_minimum_)) {
      --fec_step_;
      e = expectFromBudget(want_of(b), budget);
    }
  }
  // Set from the raw expectation, before redundancy is traded or the floor applied, so it records
  // that the budget fell short even if the final value does not.
  below_minimum_ = e < floor;
  if (mode_ == 2 && fec_step_ != 0 && e < floor) {
    // Mode 2 gives up redundancy to keep the encoder at its floor. Both lines must run together,
    // as want_of and expectFromBudget read the current step.
    while (e < floor && fec_step_ != 0) {
      --fec_step_;
      e = expectFromBudget(want_of(b), budget);
    }
    if (e > floor) {
      // Surplus from the last dropped step goes to retransmission: 520,000 over a floor of 500,000
      // adds 20,000.
      video_arq_bitrate_ = ClampToU32(video_arq_bitrate_ + (e - floor));
      e = floor;
    }
  }
  if (download_ability_ != 0) e = std::min(e, static_cast<double>(download_ability_));
  // The floor beats the download ability, and the target beats both.
  e = std::max(e, floor);
  e = std::min(e, target);
  // While the encoder overshoots, a raise is held back at the last expectation.
  if (enc() > e && last_e > 0 && last_e < e) e = last_e;
  // Recorded here and not in setVideoExpectBps, so the later steps of the round already see the
  // new value.
  video_history_.enqueueExpectBps(ClampToU32(e));
  return e;
}

void KIVOQosStragySmooth::setVideoExpectBps(double expect) {
  const uint32_t pct = fecPercent();
  for (const auto& [type, weight] : stream_map_) {
    const double share = static_cast<double>(weight) / total_weight_;
    onVideoQosChanged(ClampToU32(expect * share), pct, ClampToU32(share * video_arq_bitrate_),
                      std::min(fps_, fps_cap_), rps_nearest_mode_, ClampToU32(expect * (pct + 100) / 100 * share),
                      type);
  }
}

void KIVOQosStragySmooth::checkChangeFps(int64_t now) {
  // The lowest rates set below are 8 and 5, so a maximum this small leaves little to reduce.
  if ((mode_ == 1 && max_fps_ < 9) || (mode_ == 2 && max_fps_ < 6)) return;
  const double frame = frame_restrict_bitrate_;
  // Full rate returns only above 1.25 times the frame threshold. With a threshold of 400,000 that
  // is 500,000, and at 450,000 a reduced rate stays reduced, which prevents flapping.
  if (fps_ < max_fps_ && video_history_.changeResOrFps(4, ClampToU32(1.25 * frame), false)) {
    fps_ = max_fps_;
    last_fps_change_time_ = now;
    return;
  }
  if (video_history_.expectSize() == 0) return;
  const double last_e = video_history_.lastExpectBps();
  if (last_e > frame && fps_ == max_fps_) return;
  if (last_e > 0.8 * frame) {
    fps_ = std::min(max_fps_, mode_ == 1 ? 12 : 10);
  } else {
    // With a threshold of 400,000 and an encoder minimum of 150,000, t is 225,000. An expectation
    // of 250,000 then gives 10 fps in mode 1 and 8 otherwise.
    const double t = std::min(1.5 * video_min_bitrate_, 0.7 * frame);
    if (mode_ == 1) {
      fps_ = std::min(max_fps_, t < last_e ? 10 : 8);
    } else {
      fps_ = std::min(max_fps_, t < last_e ? 8 : 5);
    }
  }
  last_fps_change_time_ = now;
}

}  // namespace zvmorvik
