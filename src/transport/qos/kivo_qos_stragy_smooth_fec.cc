// The smooth strategy's video redundancy bands, nearest-reference mode and
// video retransmission ceiling.
#include <algorithm>

#include "transport/qos/kivo_qos_stragy_smooth.h"
#include "transport/qos/qos_convert.h"

namespace zvmorvik {

// Moves fec_step_, an index into kQosFecSteps, starting from its last value and trying the
// heaviest loss band first. Most bands match either on their own range or, with a range open to
// 100, only while the step is out of line with the band. If no band matches, the step stays, which
// damps swings.
void KIVOQosStragySmooth::setVideoFecRate() {
  const LossHistory& h = loss_history_;
  auto l2 = [&h](uint8_t lo, uint8_t hi) { return h.loss(2, lo, hi); };
  auto rc = [&h](int n, int t, bool up) { return h.restrictChange(n, t, up); };
  const int r = rtt_history_.averageRtt(0);
  // Holds back the extra step for long RTT while bandwidth is short, the frame rate is at its
  // maximum and RPS is on.
  const bool q = !bandwidth_ok_ && rps_enabled_ && fps_ >= max_fps_;
  uint32_t s = fec_step_;
  auto bump = [&s, r] {
    if (r >= 51 && s < 8) ++s;
  };
  // Must be cleared first: the mode 1 rule at the end fills in 1 only where the bands left 0.
  rps_nearest_mode_ = 0;

  if (l2(44, 60) || (l2(44, 100) && !(s >= 7 && s <= 8))) {
    s = std::max<uint32_t>(s, 6);
    if (rc(2, 46, true)) s = 7;
    if (!q && s != 7 && s != 8) bump();
  } else if (l2(35, 44) || (l2(35, 100) && s < 6)) {
    // The maximum keeps a higher step, but the assignment after it does not: step 7 goes down to 6
    // once the check at 37 passes.
    s = std::max<uint32_t>(s, 5);
    if (rc(2, 37, true)) s = 6;
    if (!q && s < 6) bump();
  } else if (l2(27, 35) || (l2(27, 100) && s < 5)) {
    s = std::max<uint32_t>(s, 4);
    if (rc(2, 29, true)) s = 5;
    if (!q && s < 5) bump();
  } else if (l2(21, 27) || (l2(21, 100) && s < 4)) {
    s = std::max<uint32_t>(s, 3);
    if (rc(2, 23, true)) s = 4;
    if (!q && s <= 3) bump();
  } else if (l2(15, 21) || (l2(15, 100) && s != 3)) {
    // Going down takes a four-round check, going up a three-round one, so redundancy is added
    // sooner than it is removed. Step 3 is kept either way.
    if (l2(15, 21)) {
      if (s >= 4 && s <= 8 && rc(4, 19, false)) {
        s = 3;
      } else if (s <= 2 && rc(3, 17, true)) {
        s = 3;
      }
    } else if (s <= 1) {
      s = 2;
    }
    if (!q && s <= 3) bump();
  } else if (l2(10, 15) || (l2(10, 100) && s != 2)) {
    // This range is wider than the band's own, so a loss of 15 to 20 that came in through the open
    // range is also settled here.
    if (l2(10, 20)) {
      if (s >= 3 && s <= 8 && rc(4, 15, false)) {
        s = 2;
      } else if (s <= 1 && rc(3, 12, true)) {
        s = 2;
      }
    } else if (l2(10, 28)) {
      s = s == 4 ? 3 : 2;
    }
    if (!q && s <= 2 && r >= 51 && s <= 7) ++s;
  } else if (l2(5, 10) || (l2(5, 100) && s != 1)) {
    if (l2(5, 10)) {
      if (s >= 2 && rc(4, 9, false)) {
        s = 1;
      } else if (s == 0 && rc(3, 6, true)) {
        s = 1;
      }
    } else if (l2(5, 20)) {
      if (s >= 3 && s <= 8) s = 2;
      if (s == 0) s = 1;
    }
    if (!q && s <= 1 && r >= 81 && s <= 7) ++s;
  } else if (l2(0, 5)) {
    // With RPS off, or loss not quiet for five rounds, the step only falls: to 0 after a two-round
    // check, otherwise to 1.
    if (!rc(5, 2, false) || !rps_enabled_) {
      if (s != 0) {
        if (rc(2, 3, false)) {
          s = 0;
        } else if (s >= 2) {
          s = 1;
        }
      }
    } else if (rc(10, 0, false) || r < 50) {
      s = 0;
      rps_nearest_mode_ = 3;
    } else if (bandwidth_ok_) {
      s = 1;
      rps_nearest_mode_ = 3;
    }
    // Even a step just set to 0 can return to 1. At an RTT of 90 with ample bandwidth and some
    // loss in the last ten rounds the result is 1; at 70 it stays 0.
    if (s == 0) {
      const bool b = bandwidth_ok_ && !(h.loss(10, 0, 0) && (r < 150 || rtt_extreme_)) && r > 79;
      const bool quiet = (rps_enabled_ && h.average_loss(5) == 0) || r < 151;
      if (b || !quiet) s = 1;
    }
  } else if (send_history_.size() <= 2 && lossNow() >= 5) {
    // Start-up: too few rounds for the bands, so the smoothed loss decides.
    const uint32_t l = lossNow();
    s = l >= 26 ? 4 : l >= 20 ? 3 : l > 12 ? 2 : 1;
  }
  fec_step_ = s;

  if (mode_ == 1 && rps_enabled_ && rps_nearest_mode_ == 0) {
    rps_nearest_mode_ = 1;
  } else if (mode_ == 2 && rps_enabled_) {
    // Mode 2 replaces whatever the bands chose, whereas mode 1 keeps their 3.
    const bool full = fps_ == max_fps_ && bandwidth_ok_;
    const bool a = h.loss(3, 0, 30) && full;
    const bool b = h.loss(3, 0, 5) && full;
    if (a && !b && rtt_history_.averageRtt(0) >= 60) {
      rps_nearest_mode_ = 2;
    } else if (a) {
      rps_nearest_mode_ = 3;
    } else {
      rps_nearest_mode_ = 1;
    }
  }
}

// The ceiling is a multiple of the last expected video bitrate, so it is 0 when that is 0. For
// 600000, the loss checks at 50, 40 and 20 give 900000, 600000 and 400000; they run from high to
// low because the lowest would also catch the heavier cases.
void KIVOQosStragySmooth::setVideoArq() {
  const int r0 = rtt_history_.averageRtt(0);
  const double last_e = video_history_.lastExpectBps();
  const LossHistory& h = loss_history_;
  double arq = 0;
  if (r0 >= 401 && below_minimum_) {
    arq = last_e / 5;
  } else if (h.restrictChange(2, 50, true)) {
    arq = last_e * 1.5;
  } else if (h.restrictChange(2, 40, true)) {
    arq = last_e;
  } else if (h.restrictChange(2, 20, true)) {
    arq = last_e / 1.5;
  } else if (rtt_history_.averageRtt(2) >= 100 && rtt_ >= 100) {
    if (h.loss(2, 5, 20)) {
      arq = last_e / 2;
    } else {
      arq = rtt_ >= 301 ? last_e / 6 : last_e / 4;
    }
  } else {
    arq = last_e / 1.5;
  }
  // Also applies on top of the first branch: 600000 becomes 120000 and then 80000.
  if (below_minimum_ && r0 >= 101) arq /= 1.5;
  video_arq_bitrate_ = ClampToU32(arq);
}

}  // namespace zvmorvik
