// KIVOQosStragyLive: the strategy of the live scene (3). It runs the same
// kind of estimation round as the smooth strategy with a steadier rule set:
// the network limit starts at twice the target and moves one video step up
// or by a loss-weighted cut down (never below twice the resolution's
// restrict bitrate), video redundancy stays between steps 1 and 4 once
// decided, audio runs at 51 200 or 40 960 bps and the frame rate is the
// application's. It reports no key-frame interval.
// Threads: every call comes from the room core's work loop (through the
// facade); no locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "transport/qos/kivo_qos_stragy.h"
#include "transport/qos/qos_history.h"

namespace zvmorvik {

class KIVOQosStragyLive : public KIVOQosStragy {
 public:
  KIVOQosStragyLive(std::weak_ptr<Observer> observer, uint32_t targetBitrate, KIVOResolutionProxy* proxy);

  int getEstimatePeriod() const override { return 875; }
  int getStragyType() const override { return 3; }
  void setTargetBitrate(uint32_t bps) override;
  void setTargetResolution(uint32_t w, uint32_t h) override;
  void setTargetFps(int fps) override { fps_ = fps; }
  void setStreamMap(const std::map<KivoStreamType, int>& map) override;
  void setSmallStreamBitrate(uint32_t bps, uint32_t w, uint32_t h) override;
  void setVideoEncBitrate(uint32_t a, uint32_t b) override;
  QosHistoryValue getHistoryValue() const override;
  void setHistoryValue(const QosHistoryValue& value) override;
  void UpdateEstimate(int64_t now) override;

  // Read-only views.
  uint32_t networkLimit() const { return network_limit_; }
  uint32_t fecStep() const { return fec_step_; }
  uint32_t fecPercent() const;
  int fps() const { return fps_; }
  uint32_t videoArqBitrate() const { return video_arq_bitrate_; }
  uint32_t resRestrictBitrate() const { return res_restrict_bitrate_; }
  uint32_t videoStep() const { return video_step_; }
  uint32_t videoTotalTarget() const { return video_total_target_; }
  uint32_t audioReserve() const { return audio_reserve_; }
  uint32_t rounds() const { return rounds_; }
  bool limitSaturated() const { return limit_saturated_; }
  int64_t lastDecreaseTime() const { return last_decrease_time_; }
  int64_t lastIncreaseTime() const { return last_increase_time_; }
  uint32_t lastExpectBps() const { return video_history_.lastExpectBps(); }

 protected:
  void setInitValue();
  void UpdateRtt(int64_t now);
  void setVideoArq();
  void setVideoFecRate();
  void adjustNetLimit(int64_t now);
  void setAudioQosStragy();
  // Other traffic than the big video; reports the small stream.
  double getOtherSendBps();
  double getNewVideoSendBps();
  double getVideoExpectBps(double budget);
  void setVideoExpectBps(double expect);

  uint32_t lossNow() const { return loss_ > 100 ? 100 : loss_; }
  uint32_t enc() const { return data_.statis.video_encode_bitrate; }
  uint32_t chan() const { return data_.statis.channel_send_bitrate; }

  uint32_t video_total_target_ = 0;
  LiveLossHistory loss_history_;
  VideoHistory video_history_;
  LiveRttHistory rtt_history_;
  LiveSendHistory send_history_;
  uint32_t fec_step_ = 0;
  int64_t last_decrease_time_ = 0;
  int64_t last_increase_time_ = 0;
  int64_t last_low_rtt_time_ = 0;
  uint32_t res_restrict_bitrate_ = 0;
  int fps_ = 15;
  uint32_t video_arq_bitrate_ = 0;
  bool rtt_rising_ = false;
  bool loss_rising_ = false;
  uint32_t fec_at_start_ = 0;
  uint32_t video_step_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t audio_reserve_ = 0;
  uint32_t network_limit_ = 0;
  bool limit_saturated_ = false;
  std::map<KivoStreamType, int> stream_map_;
  uint32_t total_weight_ = 1;
  uint32_t small_stream_bitrate_ = 0;
  uint32_t small_stream_floor_ = 0;
  uint32_t rounds_ = 0;
  uint32_t video_min_bitrate_ = 0;
};

}  // namespace zvmorvik
