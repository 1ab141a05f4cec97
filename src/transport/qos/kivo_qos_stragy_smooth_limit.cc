// The smooth strategy's bandwidth estimate: the low-RTT baseline, the video
// step and the network limit with its trust in the receiver estimate.
#include <algorithm>
#include <cstdint>

#include "base/log/zvc_log.h"
#include "transport/qos/kivo_qos_stragy_smooth.h"
#include "transport/qos/qos_convert.h"

#define QOS_LOG(...) zvf_log(kLevelInfo, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

namespace {
constexpr uint32_t kCellularCap = 819200;
// In seconds. The period doubles from 30 to 60, 120 and 240, then stays.
constexpr uint32_t kMaxReopenPeriod = 240;

bool IsWifi(int type) { return type == 1 || type == 5; }

// a - b for limits, never below 0.
double Minus(double a, double b) { return a > b ? a - b : 0.0; }
}  // namespace

bool KIVOQosStragySmooth::rembCovers(double bps) const {
  // No estimate held is no evidence of room.
  return remb_history_.size() > 0 && remb_history_.restrictRemb(0, ClampToU32(bps));
}

int KIVOQosStragySmooth::networkType() {
  const long long type = getIntValue(kStatusNetworkType);
  // Type 0 counts as neither Wi-Fi nor type 2, so an unreadable status after a known type is a
  // network change: it disables the receiver estimate and caps the limit.
  return type < 0 || type > 1000 ? 0 : static_cast<int>(type);
}

void KIVOQosStragySmooth::updateRtt() {
  const double n = std::max(network_limit_, chan());
  const bool remb_ok = remb_history_.restrictRemb(5, ClampToU32(remb_rate_ * n));
  const int rtt = static_cast<int>(std::clamp<int64_t>(rtt_, 0, INT32_MAX));
  const int low = rtt_history_.averageLowRtt();
  // At full video bitrate without loss a sample is taken even if it is above the baseline, so the
  // baseline can rise; otherwise only a lower one gets in.
  if (lossNow() == 0 && rtt != 0 && video_history_.lastExpectBps() == target_bitrate_) {
    rtt_history_.enqueueLowRtt(rtt);
  } else if (rtt < low) {
    rtt_history_.enqueueLowRtt(rtt);
  }
  const int average = rtt_history_.averageRtt(0);
  // An RTT that settles well above the baseline is taken as the new normal. Without this reset,
  // adjustNetLimit would go on reading it as congestion, since its bounds are offsets from the
  // baseline. Cover by the receiver estimate shortens the wait from five rounds to three.
  if (average > rtt_history_.averageLowRtt() + 50 &&
      ((remb_ok && rtt_history_.fixRtt(3, 0)) || rtt_history_.fixRtt(5, 0))) {
    rtt_history_.clearLowRtt();
    rtt_history_.clearHighRtt();
    QOS_LOG("Qos: clear low rtt, now averagertt is: %d", average);
  }
}

// For a target of 1000000 and a limit of 800000 in mode 1, the step is 32000 when the encoder runs
// above 750000 and 40000 when it does not. The 64-bit products keep large targets from wrapping.
uint32_t KIVOQosStragySmooth::getVideoStep(uint32_t enc) const {
  const uint64_t cap = std::min<uint64_t>(2 * static_cast<uint64_t>(target_bitrate_), network_limit_);
  uint64_t divisor = 0;
  if (3 * static_cast<uint64_t>(target_bitrate_) / 4 < enc && !below_minimum_) {
    divisor = mode_ == 1 ? 25 : 20;
  } else {
    divisor = mode_ == 1 ? 20 : 16;
  }
  uint64_t step = cap / divisor;
  // A small limit still moves by at least 30720, except at extreme RTT, where the plain quotient
  // stands.
  if (!rtt_extreme_) step = std::max<uint64_t>(step, 30720);
  return static_cast<uint32_t>(std::min<uint64_t>(step, UINT32_MAX));
}

double KIVOQosStragySmooth::limitFloor() const {
  if (video_min_bitrate_ != 0 && mode_ != 2) return video_min_bitrate_ + 40960.0;
  return min_video_bitrate_ * 0.6 + 40960;
}

// Runs once a round and ends in one of three ways: an early start-up cut, a decrease, or an
// increase through increaseNetLimit. The timestamps it keeps space these apart, so their order and
// the places where they are set matter as much as the thresholds.
void KIVOQosStragySmooth::adjustNetLimit(int64_t now) {
  // Copied before step 1 may change the member, so the cover test below still uses the tolerance
  // the round began with.
  const double rate = remb_rate_;
  const uint32_t c = chan();
  const int64_t rtt = rtt_;
  const LossHistory& lh = loss_history_;
  const RttHistory& rh = rtt_history_;

  // 1. Network type.
  const int net = networkType();
  const bool changed = net != network_type_;
  bool capped = false;
  if (!IsWifi(net)) {
    if (!lh.restrictChange(3, 60, true) && net == 2 && rh.minRtt(3) < 301) {
      remb_rate_ = std::max(remb_rate_, 2.0f);
    } else {
      // Off Wi-Fi and on any type but 2 this runs every round. Renewing the time each round keeps
      // step 9 from re-opening the estimate for as long as such a network lasts.
      remb_disabled_ = true;
      remb_disable_time_ = now;
      if (net == 2) {
        remb_rate_ = std::max(remb_rate_, 2.0f);
      } else if (changed) {
        // Applied only in the round of the change; later rounds may grow past the cap.
        network_limit_ = std::min(network_limit_, kCellularCap);
        capped = true;
      }
    }
  } else if (changed) {
    remb_disabled_ = false;
    remb_rate_ = mode_ == 2 ? 1.2f : 1.25f;
    remb_reopen_period_ = 30;
  }
  if (changed) {
    network_type_ = net;
    network_change_time_ = now;
  }
  // The limit the round works from (after a cellular cap).
  const uint32_t n = network_limit_;

  // 2. Distrust of the receiver estimate while loss and RTT are bad.
  const int min_rtt5 = rh.minRtt(5);
  // The lighter the loss, the longer the RTT needed to condemn the estimate: 60 is enough alone,
  // 50 needs more than 300, 40 more than 350 and 30 more than 400. Just after a network change the
  // verdict waits five seconds, as the history still holds rounds from the old network.
  const bool bad = min_rtt5 >= 1501 || lh.restrictChange(5, 60, true) ||
                   (lh.restrictChange(5, 50, true) && min_rtt5 > 300) ||
                   (lh.restrictChange(5, 40, true) && min_rtt5 > 350) ||
                   (lh.restrictChange(5, 30, true) && min_rtt5 > 400) ||
                   (lh.restrictChange(5, 30, true) && correlation_level_ > 1.3f);
  if (bad && network_change_time_ + 5000 < now && !remb_history_.networkLimit(remb_rate_)) {
    remb_disabled_ = true;
    remb_disable_time_ = now;
  }

  // 3. Evidence.
  const bool cautious = IsWifi(network_type_) ? remb_disabled_ : true;
  const QosBitrateStatis& st = data_.statis;
  const bool big = uint64_t{st.video_send_bitrate} + st.audio_send_bitrate >= 204800;
  const int low = rh.averageLowRtt();
  const bool loss_drop = (!cautious || big) && lh.restrictChange(3, 5, true) && !rh.fixRtt(3, cautious ? 2 : 0) &&
                         last_decrease_time_ + 3500 < now;
  const bool loss_jump = big && send_history_.size() >= 3 && lossNow() > lh.averageLoss(5) + 5;
  const bool both = loss_rising_ && rtt_rising_;
  // With a baseline of 40 the bound is 190, or 220 when cautious. Both the average and the current
  // RTT must exceed it, so one spike is not enough.
  const int high_bound = low + (cautious ? 180 : 150);
  const bool rtt_high = rh.averageRtt(3) > high_bound && rtt > high_bound;
  // Looks only at the 3.5 seconds after an increase, so that unsteady RTT is put down to that
  // increase and taken back below.
  const bool rtt_unsteady = now < last_increase_time_ + 3500 && !rh.fixRtt(3, cautious ? 0 : 1);

  // 4. Repeated evidence although the estimate covers the limit widens its tolerance.
  const double covered = rate * std::max(n, c);
  const int count = (both ? 1 : 0) + (loss_jump ? 1 : 0) + (loss_drop ? 1 : 0) + (rtt_high ? 1 : 0);
  // Raises the tolerance from 1.25 to 1.45 and then 1.5. The disable time serves as the ten-second
  // spacing here although nothing is disabled, and it also postpones a re-opening in step 9.
  if (count >= 3 && rembCovers(covered) && !remb_history_.networkLimit(remb_rate_) &&
      network_change_time_ + 5000 < now && remb_disable_time_ + 10000 < now && remb_rate_ < 1.5f) {
    remb_rate_ = std::min(remb_rate_ + 0.2f, 1.5f);
    remb_disable_time_ = now;
  }

  // 5. Start-up cut towards the receiver estimate.
  const uint32_t m = remb_history_.minRemb();
  // With a limit of 1000000, a step of 40000 and an estimate of 700000, Wi-Fi gets 700000; a
  // cautious round with a tolerance of 2 gets 350000. The return skips the evidence steps, so the
  // same round cannot cut twice.
  if (send_history_.size() < 4 && m > 256000 && lossNow() >= 11 && rtt >= 151 && !remb_disabled_) {
    network_limit_ = ClampToU32(std::min(Minus(n, video_step_), m / (cautious ? remb_rate_ : 1.0)));
    last_decrease_time_ = now;
    QOS_LOG("Qos: dec network_limit:[%u] rtt:[%u] send_all:[%u] remb:[%u]", network_limit_,
            static_cast<uint32_t>(rtt), c, m);
    return;
  }

  // 6.
  const bool remb_ok = rembCovers(covered) && !remb_disabled_ && send_history_.size() > 2;
  const bool loss_drop2 = loss_drop && (remb_ok || rh.averageRtt(3) > low + 80);
  const bool steady = lh.fixLoss(3) && rtt < low + (cautious ? 80 : 50) &&
                      rh.restrictRtt(3, static_cast<int>(std::min<int64_t>(rtt, INT32_MAX))) && rh.fixRtt(3, 0);

  // 7. Decrease.
  const bool evidence = both || loss_jump || rtt_high || rtt_unsteady;
  bool try_increase = remb_ok || steady;
  if (evidence) {
    // Set on evidence even if the limit is then left alone. Step 8 waits 2.5 seconds from this
    // time, so a round with evidence never raises the limit.
    last_limit_drop_time_ = now;
    const bool heavy = lh.restrictChange(5, 60, true) && (kalman_history_.minLevel() > 1.5f || abnormal_);
    QOS_LOG("Qos: dec network_limit [%d] [%d] [%d] [%d] [%d] [%d]", loss_drop2, loss_jump, both, rtt_high,
            rtt_unsteady, heavy);
    if (remb_ok) {
      try_increase = true;
    } else if (n > video_step_) {
      QOS_LOG("Qos: dec network_limit [%d] [%d] [%d] [%d] [%d] [%d] disable remb: [%d], limit_rate:[%lf], net:[%d]",
              loss_drop2, loss_jump, both, rtt_high, rtt_unsteady, heavy, remb_disabled_, rate, network_type_);
      const double f = lh.average_loss(2);
      // A loss of 0.2 keeps 0.9 of the base and 0.4 keeps about 0.867; the smaller divisor is for
      // light loss.
      const double keep = 1 - (f > 0.3 ? f / 3 : f / 2);
      double next = network_limit_;
      if (now >= last_increase_time_ + 3500) {
        if (last_decrease_time_ + 2500 < now) {
          const bool sent_much = send_history_.restrictRemb(2, std::min<uint32_t>(target_bitrate_, 307200));
          const double base = sent_much ? std::min(c, n) : std::max(c, n);
          // Take a limit of 1000000, 800000 sent, a loss of 0.2 and a step of 40000. The base is
          // 800000 if enough was sent, which gives 720000. With an estimate of 800000 and a
          // tolerance of 1.25, the second bound is the larger of 693333 and 640000, so 693333 is
          // the result.
          next = std::min(keep * base, Minus(n, video_step_));
          if (rembCovers(256000)) {
            next = std::min(next, std::max(base * (1 - (f > 0.3 ? f / 2 : f / 1.5)),
                                           m / std::min(static_cast<double>(remb_rate_), 2.0)));
          }
        }
        if (f < 0.05 && rh.minRtt(4) >= 3001) next = std::min(next, min_video_bitrate_ * 0.6 + 102400);
      } else {
        // The last increase was too much: take it back.
        next = Minus(n, video_step_);
        // Moves the increase out of the 3.5-second window, so the next round with evidence takes
        // the loss-based cut instead of undoing the same increase again.
        last_increase_time_ = now - 4000;
      }
      // The floor can lie above the present limit. The comparison further down therefore stamps
      // and counts a decrease only when the limit really fell.
      next = std::max(next, limitFloor());
      network_limit_ = ClampToU32(next);
      if (rtt >= low + 150) {
        rtt_history_.enqueueHighRtt(static_cast<int>(std::min<int64_t>(rtt, INT32_MAX)));
      } else {
        QOS_LOG("Qos: restrict high rtt [%u]", static_cast<uint32_t>(rtt));
      }
      if (network_limit_ < n) {
        QOS_LOG("Qos: dec network_limit:[%u] rtt:[%u] send_all:[%u] rate:[%lf] remb:[%u]", network_limit_,
                static_cast<uint32_t>(rtt), c, rate, m);
        last_decrease_time_ = now;
        ++decrease_count_;
      }
      // Cleared in this branch even if the floor held the limit; setVideoFecRate reads it for its
      // extra step.
      bandwidth_ok_ = false;
      try_increase = false;
    }
  }

  // 8. Increase; never in the round that capped the limit for a slow network.
  if (try_increase && !capped && last_limit_drop_time_ + 2500 < now) {
    network_limit_ = increaseNetLimit(now, n, remb_ok, steady, m);
  }

  // 9. Re-opening the receiver estimate.
  if (remb_disabled_ && (remb_history_.networkResume(remb_rate_) || rembCovers(remb_rate_ * static_cast<double>(network_limit_)))) {
    const int64_t p = remb_reopen_period_;
    // The waiting time runs from both the last distrust and the last evidence. Each re-opening
    // doubles the next wait and widens the tolerance by 0.5 up to 3, until the period reaches its
    // maximum; after that it changes neither.
    if (remb_disable_time_ + 1000 * p < now && last_limit_drop_time_ + 1000 * p < now) {
      remb_disabled_ = false;
      if (remb_reopen_period_ < kMaxReopenPeriod) {
        remb_reopen_period_ *= 2;
        remb_rate_ = std::min(remb_rate_ + 0.5f, 3.0f);
        QOS_LOG("Qos: open remb, limit rate[%lf]", static_cast<double>(remb_rate_));
      }
    }
  }
}

// Steady rounds may grow without an estimate; others need one that covers the limit. Either way,
// raises are at least 2.5 seconds apart.
uint32_t KIVOQosStragySmooth::increaseNetLimit(int64_t now, uint32_t n, bool rembOk, bool steady, uint32_t m) {
  const double rate = remb_rate_;
  const double nd = n;
  double inc = video_step_;
  if ((loss_history_.restrictChange(5, 10, true) || mode_ == 2) && !rtt_extreme_) {
    inc = std::max(inc, 51200.0);
    if (rembOk && m / (2 * rate) > nd + 2 * inc) inc *= 2;
  }
  double next = nd;
  // After more than one counted decrease, the steady path stays shut for five seconds from the
  // last.
  if (steady && !(last_decrease_time_ + 5000 >= now && decrease_count_ > 1) && last_increase_time_ + 2500 < now) {
    const bool r = remb_disable_time_ + int64_t{remb_reopen_period_} * 1000 < now &&
                   rembCovers(std::min(rate, 2.0) * nd);
    // At least 102400, or half the retransmission ceiling when that is more. It bounds how far the
    // limit may run ahead of the rate really sent.
    const double head = video_arq_bitrate_ < 204802 ? 102400.0 : video_arq_bitrate_ / 2.0;
    const double c = chan();
    const bool over = send_history_.overSend();
    // The limit is in use when the sender reaches it, or when the video
    // sends what it was given over loss-free rounds while the budget does
    // not cover what the target asks for (without a receiver estimate
    // nothing else would ever raise a limit that binds; the audio takes its
    // maximum only once the budget covers the target). Loss-free: without
    // an estimate every step up that allowed loss probed the link into
    // 6-8 % loss on average where it stays narrow.
    const bool grow = send_history_.restrictRemb(3, n) ||
                      SendsWhatTheLimitGives(loss_history_, 0, video_history_,
                                             budget_ok_ ? target_bitrate_ : UINT32_MAX) ||
                      (over && (r || std::max(nd, c) < m) && nd < c + head) || (!over && r && nd < c + head);
    if (grow) {
      // For a limit of 500000, an increment of 102400, a tolerance of 1.25 and an estimate of
      // 2000000, this gives 602400. Half the tolerated estimate, 800000, exceeds 704800, so a
      // second increment follows. Without an estimate only two thirds of one is added.
      next = nd + (rembOk ? inc : inc / 1.5);
      if (rembOk && m / (2 * rate) > next + inc) next += inc;
    } else if (rembOk && m / (2 * rate) > nd + inc) {
      next = nd + inc;
    }
  } else if (rembOk && last_increase_time_ + 2500 < now) {
    // Beyond three times the target a higher limit brings the video nothing, so only the flag is
    // set.
    if (video_history_.lastExpectBps() >= target_bitrate_ && nd > 3.0 * target_bitrate_ && !abnormal_) {
      bandwidth_ok_ = true;
    } else if (m / (2 * rate) > nd + 2 * inc) {
      next = nd + 2 * inc;
    } else if (m / rate > nd) {
      // With little room the limit goes just to what the estimate allows: from 500000 with an
      // estimate of 650000 and a tolerance of 1.25, to 520000.
      next = std::max(std::min(m / rate, nd + inc), nd);
    }
  }
  if (budget_ok_ && !abnormal_) bandwidth_ok_ = true;
  const uint32_t result = ClampToU32(next);
  // Only a real raise sets the time, since adjustNetLimit blames unsteady RTT on whatever increase
  // it marks.
  if (result > n) {
    QOS_LOG("Qos: inc network_limit:[%u] rtt:[%d] remb:[%u] disable remb:[%d], net:[%d]", result,
            static_cast<int>(std::min<int64_t>(rtt_, INT32_MAX)), m, remb_disabled_, network_type_);
    last_increase_time_ = now;
  }
  return result;
}

}  // namespace zvmorvik
