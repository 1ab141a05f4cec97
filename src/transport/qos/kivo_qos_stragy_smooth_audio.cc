// The smooth strategy's audio decisions: bitrate, redundancy, frame length
// and retransmission ceiling, with the bandwidth they reserve.
#include <algorithm>

#include "transport/qos/kivo_qos_stragy_smooth.h"
#include "transport/qos/qos_convert.h"

namespace zvmorvik {

namespace {
constexpr uint32_t kMutedBitrate = 4096;
constexpr uint32_t kMutedReserve = 22528;
constexpr uint32_t kAudioMode = 4;
}  // namespace

// Each figure is the bitrate times one plus the redundancy share, plus a constant for the
// combination: 40960 bps with 25 % gives 76800 at 40 ms and 100352 at 20 ms. Frames of 20 ms have
// figures for 0 and 25 % only, so a band that pairs them with more redundancy would get 0 here.
uint32_t KIVOQosStragySmooth::getAudioSendBps(uint32_t b, uint32_t fec, uint32_t frameMs) {
  const double x = b;
  double r = 0;
  if (frameMs == 40) {
    switch (fec) {
      case 0: r = x + 20480; break;
      case 25: r = 1.25 * x + 25600; break;
      case 50: r = 1.5 * x + 32768; break;
      case 75: r = 1.75 * x + 37888; break;
      case 100: r = 2 * x + 43008; break;
      case 150: r = 2.5 * x + 53248; break;
      case 200: r = 3 * x + 63488; break;
      case 300: r = 4 * x + 83968; break;
      default: return 0;
    }
  } else if (frameMs == 20) {
    switch (fec) {
      case 0: r = x + 36864; break;
      case 25: r = 1.25 * x + 49152; break;
      default: return 0;
    }
  } else {
    return 0;
  }
  return ClampToU32(r);
}

// Takes the first redundancy band that fits the loss, adds a share for retransmission and leaves
// the sum in audio_reserve_. The first table runs at the maximum bitrate while the budget holds,
// the second at the minimum bitrate.
void KIVOQosStragySmooth::setAudioQosStragy() {
  if (local_audio_muted_) {
    onAudioQosChanged(kMutedBitrate, 0, kAudioMode, 0, 40);
    audio_reserve_ = kMutedReserve;
    return;
  }
  // Without a minimum bitrate nothing is reported and audio_reserve_ keeps its former value.
  if (audio_min_bitrate_ == 0) return;
  const int r0 = rtt_history_.averageRtt(0);
  const LossHistory& h = loss_history_;
  const uint32_t l = send_history_.size() < 4 ? lossNow() : h.averageLoss(3);
  const int k = static_cast<int>(std::min<size_t>(send_history_.size(), 3));
  auto rc = [&h, k](int t) { return h.restrictChange(k, t, false); };

  uint32_t bitrate = 0;
  uint32_t fec = 0;
  uint32_t frame = 40;
  if (budget_ok_ && !below_minimum_) {
    bitrate = audio_max_bitrate_;
    const uint32_t short_frame = bitrate >= 32768 ? 20 : 40;
    if (r0 < 150 && h.restrictChange(5, 0, false)) {
      fec = 0;
      frame = short_frame;
    } else if (l < 8 && rc(10)) {
      fec = 25;
      frame = short_frame;
    } else if (l > 45) {
      fec = 300;
    } else if (l < 14 && rc(16)) {
      fec = 50;
    } else if (l < 20 && rc(22)) {
      fec = 75;
    } else if (l < 26 && rc(28)) {
      fec = 100;
    } else if (l < 36 && rc(38)) {
      fec = 150;
    } else if (rc(48)) {
      fec = 200;
    } else {
      fec = 300;
    }
    // From 98304 bps up, redundancy is paid for by falling back to the minimum bitrate and the
    // long frame; only a choice of 0 % keeps the maximum.
    if (fec != 0 && audio_max_bitrate_ >= 98304) {
      bitrate = audio_min_bitrate_;
      frame = 40;
    }
  } else {
    bitrate = audio_min_bitrate_;
    frame = 40;
    int bump = 0;
    int window = 10;
    // The call stands last because getAndSetOtherSendBps also reports the small stream; it runs
    // only when the two cheaper tests hold. A bump of 2 and the shorter window make the lighter
    // bands easier to reach.
    if (mode_ == 2 && network_limit_ < target_bitrate_ &&
        network_limit_ < getAndSetOtherSendBps() + frame_restrict_bitrate_) {
      bump = 2;
      window = 5;
    }
    if (h.restrictChange(window, 0, false)) {
      fec = 0;
    } else if (l <= 9 && rc(12 + bump)) {
      fec = 25;
    } else if (l > 49) {
      fec = 300;
    } else if (l < 15 && rc(18 + bump)) {
      fec = 50;
    } else if (l < 25 && rc(28 + bump)) {
      fec = 75;
    } else if (l < 30 && rc(33 + bump)) {
      fec = 100;
    } else if (l < 40 && rc(43 + bump)) {
      fec = 150;
    } else if (rc(53 + bump)) {
      fec = 200;
    } else {
      fec = 300;
    }
    // Moves to a lighter step that still has a figure in getAudioSendBps: 50 becomes 25, 150 and
    // 200 become 100, 300 becomes 200. 0 and 25 stay as they are.
    if (mode_ == 2 && below_minimum_ && fec >= 26) fec -= fec < 150 ? 25 : fec < 200 ? 50 : 100;
  }

  const QosBitrateStatis& st = data_.statis;
  // The measured rate wins when it is above the figure, and it stands in when the figure is 0. The
  // cast keeps the sum from wrapping in 32 bits.
  double reserve = std::max<double>(getAudioSendBps(bitrate, fec, frame),
                                    static_cast<double>(st.audio_send_bitrate) + st.audio_fec_bitrate);
  const double b = bitrate;
  double arq = 0;
  // Every branch reserves half of the ceiling it sets. The final else is left with a loss of 21 to
  // 30 at an RTT below 400, since the branch before it takes the slow links and the low losses.
  if (r0 < 400 && l >= 41) {
    arq = b;
    reserve += b / 2;
  } else if (r0 < 400 && l >= 31) {
    arq = b / 1.25;
    reserve += b / 2.5;
  } else if (r0 < 400 && l >= 11 && l < 21) {
    arq = b / 2;
    reserve += b / 4;
  } else if (r0 >= 400 || l < 21) {
    arq = b / 2.5;
    reserve += b / 5;
  } else {
    arq = b / 1.5;
    reserve += b / 3;
  }
  double reported = arq;
  // The ceiling grows when the audio runs at its maximum or no video is being encoded. At 40960
  // bps and 5 % loss, arq is 16384, so 32768 is reported and 24576 is reserved in total.
  if (!(bitrate != audio_max_bitrate_ && enc() != 0)) {
    if (l > 50) {
      reserve += 2.5 * arq;
      reported = 5 * arq;
    } else {
      reserve += arq;
      reported = 2 * arq;
    }
  }
  audio_reserve_ = ClampToU32(reserve);
  onAudioQosChanged(bitrate, fec, kAudioMode, ClampToU32(reported), frame);
}

// The budget and the minimum bitrate play no part here: unmuted audio stays at the maximum, and
// loss changes only redundancy, frame length and ceiling.
void KIVOQosStragySmooth::setPureAudioQosStragy() {
  if (local_audio_muted_) {
    onAudioQosChanged(kMutedBitrate, 0, kAudioMode, 0, 40);
    audio_reserve_ = kMutedReserve;
    return;
  }
  const uint32_t bitrate = audio_max_bitrate_;
  const int r0 = rtt_history_.averageRtt(0);
  const uint32_t l3 = loss_history_.averageLoss(3);
  uint32_t fec = 0;
  uint32_t frame = 40;
  // With fewer than three send rounds the loss average says little, so 100 % is taken whatever it
  // shows.
  if (send_history_.size() < 3) {
    fec = 100;
  } else if (r0 < 150 && l3 == 0) {
    fec = 0;
    frame = bitrate >= 32768 ? 20 : 40;
  } else if (l3 <= 4) {
    fec = 25;
    frame = bitrate >= 98304 ? 40 : bitrate >= 32768 ? 20 : 40;
  } else if (l3 < 10) {
    fec = 50;
  } else if (l3 < 15) {
    fec = 75;
  } else if (l3 < 20) {
    fec = 100;
  } else if (l3 < 25) {
    fec = 150;
  } else {
    fec = l3 >= 35 && r0 <= 200 ? 300 : 200;
  }
  const QosBitrateStatis& st = data_.statis;
  double reserve = std::max<double>(getAudioSendBps(bitrate, fec, frame),
                                    static_cast<double>(st.audio_send_bitrate) + st.audio_fec_bitrate);
  double ceiling = 0;
  if (l3 > 50) {
    reserve += 2.5 * bitrate;
    ceiling = 5.0 * bitrate;
  } else {
    reserve += bitrate;
    ceiling = 2.0 * bitrate;
  }
  audio_reserve_ = ClampToU32(reserve);
  onAudioQosChanged(bitrate, fec, kAudioMode, ClampToU32(ceiling), frame);
}

}  // namespace zvmorvik
