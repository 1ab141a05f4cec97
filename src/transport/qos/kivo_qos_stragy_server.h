// KIVOQosStragyServer: the strategy while the server controls QoS. It keeps
// the base's input smoothing but decides nothing (the server's pushes are
// applied by the room core); it only reports a fixed 8 s key-frame
// interval, at creation and at every member-count change.
// Threads: the room core's work loop only.
#pragma once

#include "transport/qos/kivo_qos_stragy.h"

namespace zvmorvik {

class KIVOQosStragyServer : public KIVOQosStragy {
 public:
  static constexpr int kIdrInterval = 8;

  // Reports the key-frame interval at once.
  KIVOQosStragyServer(std::weak_ptr<Observer> observer, uint32_t targetBitrate, KIVOResolutionProxy* proxy);

  int getStragyType() const override { return 100; }
  int getEstimatePeriod() const override { return 875; }
  void UpdateEstimate(int64_t) override {}
  void onMemberSizeChanged(int count) override;
  void setTargetBitrate(uint32_t bps) override;
  void setTargetFps(int fps) override { fps_ = fps; }
  void setStragyMode(int mode) override { mode_ = mode; }

  int memberCount() const { return member_count_; }
  int fps() const { return fps_; }
  int mode() const { return mode_; }

 private:
  void setInitValue();

  int idr_interval_ = kIdrInterval;
  int member_count_ = 0;
  int fps_ = 15;
  int mode_ = 1;
};

}  // namespace zvmorvik
