// KIVOQosStragy: the base of every QoS strategy. It smooths each heartbeat
// round's loss and RTT, runs an estimation round (UpdateEstimate) at most
// once per getEstimatePeriod(), keeps the key-frame interval and reports
// decisions to the weakly held Observer. Its status values (15007, 15008)
// go under the id given by setID. The virtual slots are the hooks every
// strategy may fill; the base leaves most of them empty.
// Threads: every call comes from the room core's work loop; no locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "base/event/kivo_stream_type.h"
#include "base/status/zvc_status_module.h"
#include "transport/qos/kivo_qos_def.h"

namespace zvmorvik {

class KIVOResolutionProxy;

class KIVOQosStragy : public ZVCStatusModule {
 public:
  // The first estimation round comes this long after the first statistics.
  static constexpr int64_t kFirstRoundDelayMs = 438;
  // An RTT this far above the previous raw sample is taken as a spike.
  static constexpr int64_t kRttSpikeMs = 150;
  // Without video loss for this long the key-frame interval grows to 4 s.
  static constexpr int64_t kVideoLossQuietMs = 30000;

  // `proxy` is the facade's and outlives the strategy.
  KIVOQosStragy(std::weak_ptr<Observer> observer, uint32_t targetBitrate, KIVOResolutionProxy* proxy);
  ~KIVOQosStragy() override = default;
  KIVOQosStragy(const KIVOQosStragy&) = delete;
  KIVOQosStragy& operator=(const KIVOQosStragy&) = delete;

  // One heartbeat round: `loss` percent, `videoLoss` the big-video loss
  // indicator, `packets` the count the server expected, `now` monotonic ms.
  virtual void onReceiveStatisData(int loss, int videoLoss, int64_t rtt, int packets, int64_t now,
                                   const QosBitrateStatis& statis);
  virtual void muteLocalAudio(bool) {}
  virtual void onMemberSizeChanged(int) {}
  virtual void onRpsChanged(bool) {}
  // -1 here; the scene (or 3 live, 100 server) in the strategies.
  virtual int getStragyType() const { return -1; }
  virtual void setTargetBitrate(uint32_t bps);
  virtual void setTargetResolution(uint32_t, uint32_t) {}
  virtual void setTargetFps(int) {}
  virtual QosHistoryValue getHistoryValue() const { return {}; }
  virtual void setHistoryValue(const QosHistoryValue&) {}
  virtual void setStragyMode(int) {}
  virtual void setServerControl(const QosServerControl&) {}
  virtual void setStreamMap(const std::map<KivoStreamType, int>&) {}
  virtual void setSmallStreamBitrate(uint32_t, uint32_t, uint32_t) {}
  virtual void setVideoEncBitrate(uint32_t, uint32_t) {}
  virtual void setPureAudio(bool) {}
  virtual void setAudioEncBitrate(uint32_t, uint32_t) {}
  virtual void reportStatusCenter() {}
  virtual int getEstimatePeriod() const = 0;
  virtual void UpdateEstimate(int64_t now) = 0;

  // Read-only views.
  uint32_t smoothedLoss() const { return loss_; }
  int64_t filteredRtt() const { return rtt_; }
  uint32_t rembBitrate() const { return remb_bitrate_; }
  uint32_t downloadAbility() const { return download_ability_; }
  uint32_t targetBitrate() const { return target_bitrate_; }
  uint32_t videoGop() const { return video_gop_; }
  uint32_t audioBitrate() const { return audio_bitrate_; }
  int64_t lastEstimateTime() const { return last_estimate_time_; }
  const QosData& qosData() const { return data_; }

 protected:
  // The sum of a stream map's weights, 1 when there is none (a divisor).
  static uint32_t TotalWeight(const std::map<KivoStreamType, int>& map);
  // Reporting. A video decision with bitrate 0, or any decision once the
  // observer is gone, is dropped. Bitrates in bps.
  void onVideoQosChanged(uint32_t bitrate, uint32_t fec, uint32_t arqMaxBitrate, int fps, uint32_t rpsNearestMode,
                         uint32_t totalBitrate, KivoStreamType type);
  void onAudioQosChanged(uint32_t bitrate, uint32_t fec, uint32_t mode, uint32_t arqMaxBitrate,
                         uint32_t frameLength);
  void onIdrFpsChanged(int seconds);

  uint32_t loss_ = 0;
  uint32_t remb_bitrate_ = 0;
  uint32_t download_ability_ = 0;
  int64_t rtt_ = 20;
  int64_t last_raw_rtt_ = 0;
  int64_t last_estimate_time_ = -1;
  uint32_t target_bitrate_ = 0;
  QosData data_;
  KIVOResolutionProxy* proxy_;
  std::weak_ptr<Observer> observer_;
  uint32_t audio_bitrate_ = 0;
  uint32_t last_raw_loss_ = 0;
  int64_t last_video_loss_time_ = 0;
  uint32_t video_gop_ = 4;

 private:
  friend class KIVOQos;  // stores the receiver estimate and download ability
};

}  // namespace zvmorvik
