/*
 * Turns heartbeat statistics into a smoothed loss and RTT and, once a period has passed, hands
 * control to the derived strategy's UpdateEstimate. The strategy answers through the protected
 * reporting helpers, which lock the weak observer for the length of one call. Whatever a strategy
 * reads as round input has to be written before UpdateEstimate, the last step of
 * onReceiveStatisData.
 */
#include "transport/qos/kivo_qos_stragy.h"

#include <algorithm>
#include <utility>

#include "base/log/zvc_log.h"
#include "transport/qos/kivo_resolution_proxy.h"

#define QOS_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

KIVOQosStragy::KIVOQosStragy(std::weak_ptr<Observer> observer, uint32_t targetBitrate, KIVOResolutionProxy* proxy)
    : target_bitrate_(targetBitrate), proxy_(proxy), observer_(std::move(observer)) {}

void KIVOQosStragy::setTargetBitrate(uint32_t bps) {
  QOS_LOG(kLevelInfo, "Qos: setTargetBitrate  [%u]", bps);
  target_bitrate_ = bps;
}

void KIVOQosStragy::onReceiveStatisData(int loss, int videoLoss, int64_t rtt, int packets, int64_t now,
                                        const QosBitrateStatis& statis) {
  // Backdating by 437 ms makes the first round due 438 ms later when the period is 875.
  if (last_estimate_time_ == -1) last_estimate_time_ = now - (kFirstRoundDelayMs - 1);
  if (rtt >= 1) {
    // A single spike is held at the previous raw sample; a second one is taken.
    if (!(last_raw_rtt_ != 0 && rtt > last_raw_rtt_ + kRttSpikeMs)) rtt_ = rtt;
    else rtt_ = last_raw_rtt_;
  }
  if (now - last_estimate_time_ < getEstimatePeriod()) {
    last_raw_rtt_ = rtt;
    return;
  }
  // Zero switches the spike test off for the next sample, so the first one after a round is taken
  // as it is.
  last_raw_rtt_ = 0;
  last_estimate_time_ = now;

  const uint32_t n = loss < 0 ? 0u : static_cast<uint32_t>(loss);
  uint32_t l = loss_;
  if (packets < 11) {
    // Too few packets to say anything.
  } else if (packets < 100) {
    // A small sample weighs a quarter: smoothed 20 with raw 0 gives 15.
    l = (3 * l + n) / 4;
  } else if (n <= 25 && packets >= 150) {
    l = n;
  } else {
    l = (l + n) / 2;
  }
  // After a raw loss of 0, a jump to 11 or more is taken whole and a second 0 clears the
  // remainder, whatever the packet count.
  if (last_raw_loss_ == 0) {
    if (n >= 11) l = n;
    else if (n == 0) l = 0;
  }
  loss_ = l;
  data_.loss = l;
  data_.onUpdateBitrate(statis);
  reportStatusCenter();
  last_raw_loss_ = n;

  if (videoLoss > 0 || last_video_loss_time_ == 0) last_video_loss_time_ = now;
  video_gop_ = last_video_loss_time_ + kVideoLossQuietMs < now ? 4 : 2;
  UpdateEstimate(now);
}

void KIVOQosStragy::onVideoQosChanged(uint32_t bitrate, uint32_t fec, uint32_t arqMaxBitrate, int fps,
                                      uint32_t rpsNearestMode, uint32_t totalBitrate, KivoStreamType type) {
  auto observer = observer_.lock();
  // Leaving here also keeps data_ at the last decision that was really reported.
  if (!observer || bitrate == 0) return;
  VideoQosPara para;
  para.fps = fps;
  para.bitrate = bitrate >> 10;
  para.fec = fec;
  para.arq_max_bitrate = arqMaxBitrate;
  para.rps_nearest_mode = rpsNearestMode;
  para.total_bitrate = totalBitrate >> 10;
  para.stream_type = static_cast<int32_t>(type);
  if (proxy_ != nullptr) proxy_->getCurrentResolution(para.width, para.height, true);
  para.video_gop = static_cast<int32_t>(video_gop_);
  para.enable_hevc_enc = 0;
  observer->OnVideoQosChanged(para);
  data_.last_change_rtt = rtt_;
  data_.last_video_fec = data_.video_fec;
  data_.video_fec = fec;
  data_.last_video_bitrate = bitrate;
}

void KIVOQosStragy::onAudioQosChanged(uint32_t bitrate, uint32_t fec, uint32_t mode, uint32_t arqMaxBitrate,
                                      uint32_t frameLength) {
  auto observer = observer_.lock();
  if (!observer) return;
  audio_bitrate_ = bitrate;
  observer->OnAudioQosChanged(AudioQosPara{frameLength, bitrate, fec, mode, arqMaxBitrate});
  setIntStatus(15007, bitrate);
  setIntStatus(15008, fec);
}

void KIVOQosStragy::onIdrFpsChanged(int seconds) {
  if (auto observer = observer_.lock()) observer->OnIdrFpsChanged(seconds);
}

// Weights 3 and 1 give 4, hence shares of 3/4 and 1/4.
uint32_t KIVOQosStragy::TotalWeight(const std::map<KivoStreamType, int>& map) {
  int64_t sum = 0;
  for (const auto& [type, weight] : map) sum += weight;
  return sum <= 0 ? 1 : static_cast<uint32_t>(std::min<int64_t>(sum, UINT32_MAX));
}

}  // namespace zvmorvik
