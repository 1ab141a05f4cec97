/*
 * Decides bitrates, redundancy and retransmission for one sender from a few short histories of
 * loss, RTT and sent bitrate. Each round records its samples, picks the video protection, moves
 * network_limit_, sets the audio and gives video what the limit leaves after other traffic. The
 * steps hand results on through members, so their order in UpdateEstimate matters. Until the
 * round's last step, lastExpectBps() is still the previous round's expectation, and most
 * thresholds compare against that.
 */
#include "transport/qos/kivo_qos_stragy_live.h"

#include <algorithm>
#include <utility>

#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "transport/qos/kivo_resolution_proxy.h"
#include "transport/qos/qos_convert.h"

#define QOS_LOG(...) zvf_log(kLevelInfo, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

namespace {
double Minus(double a, double b) { return a > b ? a - b : 0.0; }
// Doubles in 64 bits and saturates, so a huge target can't wrap into a tiny limit.
uint32_t Twice(uint32_t v) { return static_cast<uint32_t>(std::min<uint64_t>(2 * uint64_t{v}, UINT32_MAX)); }
}  // namespace

KIVOQosStragyLive::KIVOQosStragyLive(std::weak_ptr<Observer> observer, uint32_t targetBitrate,
                                     KIVOResolutionProxy* proxy)
    : KIVOQosStragy(std::move(observer), targetBitrate, proxy) {
  setInitValue();
}

uint32_t KIVOQosStragyLive::fecPercent() const { return kQosFecSteps[fec_step_]; }

void KIVOQosStragyLive::setInitValue() {
  network_limit_ = Twice(target_bitrate_);
  last_decrease_time_ = last_increase_time_ = last_low_rtt_time_ = 0;
  video_arq_bitrate_ = target_bitrate_ / 4;
  stream_map_ = {{KivoStreamTypeBigVideo, 1}};
  total_weight_ = 1;
  video_total_target_ = target_bitrate_;
  rounds_ = 0;
  if (proxy_ != nullptr) proxy_->getCurrentResolution(width_, height_, false);
  res_restrict_bitrate_ = KIVOResolutionProxy::getResRestrictBitrate(width_, height_);
  small_stream_bitrate_ = small_stream_floor_ = 0;
  video_min_bitrate_ = 0;
}

void KIVOQosStragyLive::setTargetBitrate(uint32_t bps) {
  const uint32_t old = target_bitrate_;
  // The total follows the target only while the two are equal.
  if (video_total_target_ == old) video_total_target_ = bps;
  // A limit below twice the old target after more than 9 rounds counts as learned and is kept.
  // With old 1,000,000 and limit 1,500,000 it survives at round 12 but is reset to twice the new
  // target at round 5.
  if (!(network_limit_ < 2 * uint64_t{old} && rounds_ > 9)) network_limit_ = Twice(bps);
  target_bitrate_ = bps;
  QOS_LOG("Qos: setTargetBitrate [%u]", bps);
}

void KIVOQosStragyLive::setTargetResolution(uint32_t w, uint32_t h) {
  if (proxy_ != nullptr) {
    proxy_->setResolutionProfile(w, h);
    proxy_->getCurrentResolution(width_, height_, false);
  } else {
    width_ = std::max(w, h);
    height_ = std::min(w, h);
  }
  video_total_target_ = target_bitrate_;
  res_restrict_bitrate_ = KIVOResolutionProxy::getResRestrictBitrate(w, h);
  // A restrict bitrate above the target could not work as a lower bound, so half the target
  // replaces it: 500,000 against a target of 400,000 becomes 200,000.
  if (res_restrict_bitrate_ > target_bitrate_) res_restrict_bitrate_ = target_bitrate_ / 2;
  QOS_LOG("Qos: setTargetResolution [%u] [%u]", w, h);
}

void KIVOQosStragyLive::setStreamMap(const std::map<KivoStreamType, int>& map) {
  stream_map_ = map;
  total_weight_ = TotalWeight(map);
}

void KIVOQosStragyLive::setSmallStreamBitrate(uint32_t bps, uint32_t w, uint32_t h) {
  QOS_LOG("Qos: setSmallStreamBitrate [%u] [%u] [%u]", bps, w, h);
  small_stream_bitrate_ = bps;
  small_stream_floor_ = std::min(KIVOResolutionProxy::getResRestrictBitrate(w, h), bps);
  // The limit makes room for the small stream only during the first ten rounds; later it changes
  // through the rounds' own decisions.
  if (rounds_ <= 9) {
    network_limit_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{network_limit_} + bps, UINT32_MAX));
  }
}

void KIVOQosStragyLive::setVideoEncBitrate(uint32_t a, uint32_t b) {
  QOS_LOG("Qos: setVideoEncBitrate min:[%u] max:[%u]", a, b);
  // The upper bound becomes the target, with all the effects of setTargetBitrate on the limit. A
  // lower bound of 0 makes getVideoExpectBps fall back to 1.3 times the restrict bitrate.
  setTargetBitrate(b);
  video_min_bitrate_ = std::min(a, b);
}

QosHistoryValue KIVOQosStragyLive::getHistoryValue() const {
  return {network_limit_, static_cast<uint32_t>(std::max(fps_, 0)), static_cast<int64_t>(zvf_gettickcount()), 0};
}

void KIVOQosStragyLive::setHistoryValue(const QosHistoryValue& value) {
  if (!QosHistoryUsable(value, static_cast<int64_t>(zvf_gettickcount()))) return;
  network_limit_ = value.network_limit;
  // Restarting the count reopens the early phase, so a setTargetBitrate within the next ten rounds
  // replaces the restored limit.
  rounds_ = 0;
}

void KIVOQosStragyLive::UpdateEstimate(int64_t now) {
  const QosBitrateStatis& st = data_.statis;
  QOS_LOG("Qos: UpdateEstimate [%u][%u] [set:%u] [video:%u,%u,%u] [audio:%u,%u,%u],[other:%u]", loss_, fecPercent(),
          video_history_.lastExpectBps(), st.video_encode_bitrate, st.video_fec_bitrate, st.video_arq_bitrate,
          st.audio_send_bitrate, st.audio_fec_bitrate, st.audio_arq_bitrate, st.signaling_send_bitrate);
  const auto loss = static_cast<uint8_t>(lossNow());
  // The rising test must come before the enqueue, while the history still holds earlier rounds
  // only.
  loss_rising_ = loss_history_.increase(loss);
  loss_history_.enqueue(loss);
  const int rtt = static_cast<int>(std::clamp<int64_t>(rtt_, INT32_MIN, INT32_MAX));
  rtt_rising_ = rtt_history_.increase(rtt);
  rtt_history_.enqueue(rtt);
  UpdateRtt(now);
  // Taken before setVideoFecRate so that adjustNetLimit can tell whether this round raised the
  // redundancy.
  fec_at_start_ = fecPercent();
  video_history_.enqueueVideoBps(enc());

  const double base = std::min<double>(target_bitrate_, Minus(network_limit_, getOtherSendBps()));
  // The step is finer near the target: at a target of 2,000,000 with no tighter limit, encoding
  // 1,600,000 gives 80,000 and encoding 1,200,000 gives 100,000. It never falls below 30,720.
  const double divisor = 3 * uint64_t{target_bitrate_} / 4 < enc() ? 25 : 20;
  video_step_ = ClampToU32(std::max(base / divisor, 30720.0));

  setVideoArq();
  setVideoFecRate();
  adjustNetLimit(now);
  setAudioQosStragy();
  setVideoExpectBps(getVideoExpectBps(getNewVideoSendBps()));
  ++rounds_;
}

void KIVOQosStragyLive::UpdateRtt(int64_t now) {
  const int rtt = static_cast<int>(std::clamp<int64_t>(rtt_, 0, INT32_MAX));
  // A loss-free round with video at full target is taken as an unloaded link, so its RTT feeds the
  // low baseline even when it is above the current average.
  if (lossNow() == 0 && rtt != 0 && video_history_.lastExpectBps() == target_bitrate_) {
    rtt_history_.enqueueLowRtt(rtt);
    last_low_rtt_time_ = now;
  } else if (rtt < rtt_history_.averageLowRtt()) {
    rtt_history_.enqueueLowRtt(rtt);
    last_low_rtt_time_ = now;
  }
  // After 10 s without a low sample and with the average 50 ms above the baseline, the baseline
  // may belong to an old path. It is dropped only if the fixRtt check passes as well.
  if (last_low_rtt_time_ + 10000 < now && rtt_history_.averageRtt(8) > rtt_history_.averageLowRtt() + 50) {
    if (rtt_history_.fixRtt(5, false)) {
      rtt_history_.clearLowRtt();
      rtt_history_.clearHighRtt();
      last_low_rtt_time_ = now;
      QOS_LOG("Qos: clear low rtt, now averagertt is: %d", rtt_history_.averageRtt(8));
    } else {
      QOS_LOG("Qos: clear low rtt restrict");
    }
  }
}

// Runs before setVideoFecRate, so fec_step_ is the previous round's. For a restrict bitrate of
// 400,000 without redundancy, a last expectation of 600,000 allows 200,000 and one of 500,000
// allows 100,000. From an average RTT of 401 ms nothing is allowed, and from 301 ms nothing if the
// expectation is below 520,000.
void KIVOQosStragyLive::setVideoArq() {
  const int r8 = rtt_history_.averageRtt(8);
  const double r = res_restrict_bitrate_;
  const double last_e = video_history_.lastExpectBps();
  double arq = 0;
  if (r8 >= 401) {
    arq = 0;
  } else if (r8 >= 301 && r * 1.3 > last_e) {
    arq = 0;
  } else if (fec_step_ != 0) {
    arq = limit_saturated_ ? r : r / 4;
  } else {
    arq = r * 1.5 <= last_e ? r / 2 : r / 4;
  }
  video_arq_bitrate_ = ClampToU32(arq);
}

// Bands are tested from heavy to light and the first match wins. When only the wide range of a
// band matches, the step moves less: under (5, 100) without (5, 13), steps 2 and 3 stay and step 4
// drops just to 3.
void KIVOQosStragyLive::setVideoFecRate() {
  const LossHistory& h = loss_history_;
  auto l2 = [&h](uint8_t lo, uint8_t hi) { return h.loss(2, lo, hi); };
  uint32_t& s = fec_step_;
  if (l2(20, 100)) {
    s = 4;
  } else if (l2(13, 100)) {
    if (l2(13, 20) || s <= 2) s = 3;
  } else if (l2(5, 100)) {
    if (l2(5, 13) || s <= 1) {
      s = 2;
    } else if (s >= 4 && s <= 8) {
      s = 3;
    }
  } else if (l2(0, 5)) {
    s = 1;
  }
}

void KIVOQosStragyLive::adjustNetLimit(int64_t now) {
  const LossHistory& lh = loss_history_;
  const LiveRttHistory& rh = rtt_history_;
  const uint32_t n = network_limit_;
  const int64_t rtt = rtt_;
  const int low = rh.averageLowRtt();
  const double step = video_step_;

  const bool loss_drop = lh.restrictChange(5, 13, true) && !rh.fixRtt(3, true);
  // Extra redundancy costs bitrate, so it argues for a cut unless the video already had its full
  // target.
  const bool fec_up = fecPercent() > fec_at_start_ && !limit_saturated_;
  const bool both = loss_rising_ && rtt_rising_;
  const bool rtt_high = rh.averageRtt(3) > low + 150 && rtt > low + 150 && !rh.fixRtt(3, false);

  if (!(loss_drop || fec_up || both || rtt_high)) {
    const bool calm = lh.fixLoss(5) && rtt < low + 50 &&
                      rh.restrictRtt(3, static_cast<int>(std::min<int64_t>(rtt, INT32_MAX))) && rh.fixRtt(3, false);
    if (!calm) return;
    // The limit is in use when the sender reaches it, or when the video,
    // held under its target by the limit, sends what it was given over
    // rounds of at most 5 % loss (the strategy takes a steady loss for the
    // link's own, which its lasting redundancy repairs).
    const bool in_use = send_history_.restrictSend(3, ClampToU32(Minus(n, step))) ||
                        SendsWhatTheLimitGives(lh, 5, video_history_, target_bitrate_);
    if ((last_decrease_time_ + 5000 < now || rounds_ <= 9) && last_increase_time_ + 2500 < now && in_use) {
      // Jumps straight to the measured channel bitrate if that is higher: limit 1,000,000, step
      // 50,000 and channel 1,100,000 give 1,100,000.
      network_limit_ = ClampToU32(std::max<double>(n + step, chan()));
      QOS_LOG("Qos: inc network_limit [%u] [%d]", network_limit_, static_cast<int>(video_step_));
      last_increase_time_ = now;
      return;
    }
    // Video at its target without a raise means the limit isn't what holds it. The flag gives
    // setVideoArq the full restrict bitrate, stops fec_up from cutting and takes retransmission
    // out of the other traffic.
    if (video_history_.lastExpectBps() >= target_bitrate_) limit_saturated_ = true;
    QOS_LOG("Qos: inc restrict [%u] [%u]", n, chan());
    return;
  }

  QOS_LOG("Qos: dec network_limit [%d] [%d] [%d] [%d]", loss_drop, fec_up, both, rtt_high);
  // Cleared even when the cut itself is refused just below for coming within 2.5 s of the last
  // one.
  limit_saturated_ = false;
  if (now < last_decrease_time_ + 2500) {
    QOS_LOG("Qos: dec restrict [%u]", n);
    return;
  }
  const int count = (loss_drop ? 1 : 0) + (fec_up ? 1 : 0) + (both ? 1 : 0) + (rtt_high ? 1 : 0);
  const double f = lh.average_loss(2);
  // One signal cuts by half the loss, several by all of it: a loss of 0.2 keeps 0.9 or 0.8.
  const double keep = 1 - (count < 2 ? f / 2 : f);
  double next = Minus(n, step);
  // Within 3.5 s of a raise only one step is taken back. Otherwise limit 2,000,000, channel
  // 1,800,000, step 80,000 and keep 0.9 give 1,800,000, the lower of the two candidates.
  if (now - last_increase_time_ >= 3500) next = std::min(keep * std::max<double>(chan(), n), Minus(n, step));
  network_limit_ = ClampToU32(std::max<double>(next, 2.0 * res_restrict_bitrate_));
  last_decrease_time_ = now;
  if (rtt >= low + 150) {
    rtt_history_.enqueueHighRtt(static_cast<int>(std::min<int64_t>(rtt, INT32_MAX)));
  } else {
    QOS_LOG("Qos: restrict high rtt [%u]", static_cast<uint32_t>(std::max<int64_t>(rtt, 0)));
  }
  QOS_LOG("Qos: dec send_all:[%u] rate:[%lf] network_limit:[%u] rtt:[%u]", chan(), keep, network_limit_,
          static_cast<uint32_t>(std::max<int64_t>(rtt, 0)));
}

// Has to run before the video budget, because audio_reserve_ is subtracted there. The reserve
// includes the retransmission ceiling: near the target, with low loss and an average RTT of 100
// ms, it is 137,216 + 20,480 = 157,696.
void KIVOQosStragyLive::setAudioQosStragy() {
  const int r8 = rtt_history_.averageRtt(8);
  const uint32_t l5 = loss_history_.averageLoss(5);
  const uint32_t fec = l5 < 11 ? 50 : 100;
  const double last_e = video_history_.lastExpectBps();
  uint32_t bitrate = 0;
  uint32_t frame = 40;
  uint32_t ceiling = 0;
  if (last_e >= static_cast<double>(target_bitrate_) - video_step_) {
    bitrate = 51200;
    frame = l5 < 11 ? 20 : 40;
    audio_reserve_ = l5 <= 10 ? 137216 : 144384;
    ceiling = r8 < 250 ? 20480 : r8 > 399 ? 0 : 10240;
  } else {
    bitrate = 40960;
    audio_reserve_ = l5 <= 10 ? 92160 : 125952;
    if (last_e < 3.0 * target_bitrate_ / 4) {
      ceiling = r8 < 250 ? 10240 : r8 < 400 ? 5120 : 0;
    } else {
      ceiling = r8 < 250 ? 20480 : r8 < 400 ? 10240 : 0;
    }
  }
  audio_reserve_ += ceiling;
  onAudioQosChanged(bitrate, fec, 4, ceiling, frame);
}

// Reports the small stream as a side effect, so each of its two calls in a round sends that
// decision. With s = 200,000 and 50 % redundancy the total is 300,000, the retransmission ceiling
// an eighth of it, 37,500, and 321,000 is counted against the limit.
double KIVOQosStragyLive::getOtherSendBps() {
  const uint32_t s = video_history_.lastExpectBps() < res_restrict_bitrate_ ? small_stream_floor_ : small_stream_bitrate_;
  const uint64_t pct = fecPercent() + 100;
  if (s != 0) {
    onVideoQosChanged(s, fecPercent(), ClampToU32(static_cast<double>(pct * s / 800)), 15, 0,
                      ClampToU32(static_cast<double>(pct * s / 100)), KivoStreamTypeSmallVideo);
  }
  const QosBitrateStatis& st = data_.statis;
  const double arq = limit_saturated_ ? 0.0 : std::min<double>(video_arq_bitrate_ / 2.0, st.video_arq_bitrate);
  return static_cast<double>(pct * s / 100) * 1.07 + audio_reserve_ + st.signaling_send_bitrate + arq;
}

double KIVOQosStragyLive::getNewVideoSendBps() {
  // Enqueued after adjustNetLimit, whose restrictSend therefore judges earlier rounds only.
  send_history_.enqueue(chan());
  const double other = getOtherSendBps();
  // Video keeps at least 20,480 even when other traffic alone exceeds the limit.
  return std::max<double>(other + 20480, network_limit_) - other;
}

double KIVOQosStragyLive::getVideoExpectBps(double budget) {
  const double g = fecPercent() + 100;
  const double want = target_bitrate_ * g / 100 * 1.07;
  const double all = std::min(want, budget);
  const double floor = video_min_bitrate_ != 0 ? video_min_bitrate_ : res_restrict_bitrate_ * 1.3;
  // Removes the redundancy share and a 6 % margin. At target 1,000,000 and 50 % redundancy, a
  // budget of 1,200,000 gives 752,000; an ample one gives 1,005,800, trimmed to the target. The
  // target is applied last and so beats the floor.
  const double e = std::min(std::max(all * 0.94 * 100 / g, floor), static_cast<double>(target_bitrate_));
  QOS_LOG("Qos: getVideoExpectBps [%u]，new video all[%u]", ClampToU32(e), ClampToU32(all));
  return e;
}

void KIVOQosStragyLive::setVideoExpectBps(double expect) {
  const uint32_t pct = fecPercent();
  const double g = pct + 100;
  for (const auto& [type, weight] : stream_map_) {
    const double share = static_cast<double>(weight) / total_weight_;
    onVideoQosChanged(ClampToU32(expect * share), pct, ClampToU32(share * video_arq_bitrate_), fps_, 0,
                      ClampToU32(video_total_target_ * g / 100 * share), type);
  }
  // Recorded last, after the streams were reported; from here on the next round sees it as the
  // previous expectation.
  video_history_.enqueueExpectBps(ClampToU32(expect));
}

}  // namespace zvmorvik
