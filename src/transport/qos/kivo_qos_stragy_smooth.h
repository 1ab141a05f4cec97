// KIVOQosStragySmooth: the strategy of the call scenes. Its centre is one
// bandwidth estimate, the network limit, lowered on evidence of congestion
// and raised in steps while loss and RTT are steady and the receiver
// estimate (REMB) leaves room. From it every estimation round derives the
// video redundancy step, the retransmission ceilings, the audio bitrate,
// redundancy and frame length, the expected video bitrate and frame rate of
// each published stream and the small-stream decision.
//
// The round lives in four files: kivo_qos_stragy_smooth.cc (members, the
// overrides, the round and the video expectation),
// kivo_qos_stragy_smooth_fec.cc (redundancy bands and retransmission
// ceiling), kivo_qos_stragy_smooth_audio.cc (the audio decisions) and
// kivo_qos_stragy_smooth_limit.cc (RTT baseline, video step, network limit).
//
// Threads: every call comes from the room core's work loop (through the
// facade); no locks. Nothing in the round allocates beyond the bounded
// history queues.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "transport/qos/kivo_qos_stragy.h"
#include "transport/qos/qos_history.h"

namespace zvmorvik {

// A one-dimensional Kalman filter with a constant model.
struct ScalarKalman {
  float P = 0.02f;
  float Ppred = 0;
  float x = 0;
  float K = 0;
  float Q = 0.001f;
  float R = 0.543f;
  void update(float z) {
    Ppred = P + Q;
    K = Ppred / (Ppred + R);
    x = x + K * (z - x);
    P = Ppred * (1 - K);
  }
};

class KIVOQosStragySmooth : public KIVOQosStragy {
 public:
  static constexpr int kIdrInterval = 8;
  // Network type values (status 11006 of the room-level id).
  static constexpr int kStatusNetworkType = 11006;

  // Reports a key-frame interval of 8 s at once.
  KIVOQosStragySmooth(std::weak_ptr<Observer> observer, uint32_t targetBitrate, KIVOResolutionProxy* proxy);

  int getEstimatePeriod() const override { return 875; }
  int getStragyType() const override { return mode_; }
  void setStragyMode(int m) override;
  void setTargetBitrate(uint32_t bps) override;
  void setTargetResolution(uint32_t w, uint32_t h) override;
  void setTargetFps(int fps) override;
  void setStreamMap(const std::map<KivoStreamType, int>& map) override;
  void setSmallStreamBitrate(uint32_t bps, uint32_t w, uint32_t h) override;
  void setVideoEncBitrate(uint32_t a, uint32_t b) override;
  void setAudioEncBitrate(uint32_t min, uint32_t max) override;
  void setPureAudio(bool pure) override { pure_audio_ = pure; }
  void muteLocalAudio(bool mute) override;
  void onRpsChanged(bool on) override;
  void onMemberSizeChanged(int count) override;
  QosHistoryValue getHistoryValue() const override;
  void setHistoryValue(const QosHistoryValue& value) override;
  void UpdateEstimate(int64_t now) override;

  // The expected audio send rate of bitrate `b` with `fec` percent
  // redundancy and `frameMs` frames, 0 for combinations without a figure.
  static uint32_t getAudioSendBps(uint32_t b, uint32_t fec, uint32_t frameMs);

  // Read-only views.
  uint32_t networkLimit() const { return network_limit_; }
  uint32_t fecStep() const { return fec_step_; }
  uint32_t fecPercent() const { return kQosFecSteps[fec_step_]; }
  int fps() const { return fps_; }
  int maxFps() const { return max_fps_; }
  uint32_t rpsNearestMode() const { return rps_nearest_mode_; }
  uint32_t videoArqBitrate() const { return video_arq_bitrate_; }
  uint32_t minVideoBitrate() const { return min_video_bitrate_; }
  uint32_t videoMinBitrate() const { return video_min_bitrate_; }
  uint32_t frameRestrictBitrate() const { return frame_restrict_bitrate_; }
  uint32_t decreaseCount() const { return decrease_count_; }
  uint32_t videoStep() const { return video_step_; }
  uint32_t audioReserve() const { return audio_reserve_; }
  float rembRate() const { return remb_rate_; }
  bool rembDisabled() const { return remb_disabled_; }
  uint32_t rembReopenPeriod() const { return remb_reopen_period_; }
  int64_t lastIncreaseTime() const { return last_increase_time_; }
  int64_t lastDecreaseTime() const { return last_decrease_time_; }
  bool bandwidthOk() const { return bandwidth_ok_; }
  bool belowMinimum() const { return below_minimum_; }
  bool rpsEnabled() const { return rps_enabled_; }
  uint32_t audioMinBitrate() const { return audio_min_bitrate_; }
  uint32_t audioMaxBitrate() const { return audio_max_bitrate_; }
  int memberCount() const { return member_count_; }
  uint32_t lastExpectBps() const { return video_history_.lastExpectBps(); }

 protected:
  void setInitValue();
  void updateVideoRestrictBps();
  // Round steps, in the order the round runs them.
  void storeHistoryValue();
  void updateRtt();
  uint32_t getVideoStep(uint32_t enc) const;
  void setVideoFecRate();
  void adjustNetLimit(int64_t now);
  void setVideoArq();
  void setAudioQosStragy();
  void setPureAudioQosStragy();
  void runAudioDecision();
  double getVideoSendBps();
  double getVideoExpectBps(double budget);
  void checkAbnormal();
  void setVideoExpectBps(double expect);
  void checkChangeFps(int64_t now);

  // Other traffic than the big video; reports the small stream.
  double getAndSetOtherSendBps();
  // Whether at least one receiver estimate is held and every held one is
  // at least `bps`.
  bool rembCovers(double bps) const;
  int networkType();
  // The increase part of the network limit; returns the new limit.
  uint32_t increaseNetLimit(int64_t now, uint32_t n, bool rembOk, bool steady, uint32_t m);
  // The last estimate a network-limit step may lower to.
  double limitFloor() const;
  // The redundancy part of the expected bitrate.
  double expectFromBudget(double want, double budget) const;

  uint32_t lossNow() const { return loss_ > 100 ? 100 : loss_; }
  uint32_t enc() const { return data_.statis.video_encode_bitrate; }
  uint32_t chan() const { return data_.statis.channel_send_bitrate; }

  LossHistory loss_history_;
  VideoHistory video_history_;
  RttHistory rtt_history_;
  SendHistory send_history_;
  RembHistory remb_history_;
  KalmanHistory kalman_history_;

  uint32_t fec_step_ = 0;
  int64_t last_limit_drop_time_ = 0;
  int64_t last_decrease_time_ = 0;
  int64_t last_increase_time_ = 0;
  int64_t last_fps_change_time_ = 0;
  uint32_t min_video_bitrate_ = 0;
  int fps_ = 12;
  int max_fps_ = 15;
  uint32_t frame_restrict_bitrate_ = 0;
  int member_count_ = 0;
  uint32_t decrease_count_ = 0;
  uint32_t video_arq_bitrate_ = 0;
  bool rtt_rising_ = false;
  bool loss_rising_ = false;
  uint32_t video_step_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t audio_reserve_ = 0;
  uint32_t rps_nearest_mode_ = 0;
  uint32_t network_limit_ = 0;
  bool bandwidth_ok_ = false;
  int mode_ = 1;
  std::map<KivoStreamType, int> stream_map_;
  uint32_t total_weight_ = 1;
  uint32_t small_stream_bitrate_ = 0;
  uint32_t small_stream_floor_ = 0;
  uint32_t video_min_bitrate_ = 0;
  bool rps_enabled_ = true;
  bool local_audio_muted_ = false;
  bool rtt_extreme_ = false;
  int network_type_ = 0;
  bool remb_disabled_ = false;
  int64_t network_change_time_ = 0;
  bool below_minimum_ = false;
  int64_t remb_disable_time_ = 0;
  uint32_t remb_reopen_period_ = 30;
  float remb_rate_ = 1.25f;
  ScalarKalman send_filter_;
  ScalarKalman loss_filter_;
  bool abnormal_ = false;
  float correlation_level_ = 0;
  int kalman_rounds_ = 0;
  bool pure_audio_ = false;
  uint32_t audio_max_bitrate_ = 51200;
  uint32_t audio_min_bitrate_ = 40960;
  bool budget_ok_ = true;
  int fps_cap_ = 0;
};

}  // namespace zvmorvik
