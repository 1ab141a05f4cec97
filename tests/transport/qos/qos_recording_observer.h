// An Observer that keeps every decision a QoS strategy reports, in order,
// and the start time the strategy tests count their rounds from. Read it on
// the thread that drives the strategy.
#pragma once

#include <cstdint>
#include <vector>

#include "transport/qos/kivo_qos_def.h"

namespace zvmorvik::qos_test {

constexpr int64_t kT0 = 2000000000;

class RecordingObserver : public Observer {
 public:
  void OnVideoQosChanged(const VideoQosPara& para) override { video.push_back(para); }
  void OnAudioQosChanged(const AudioQosPara& para) override { audio.push_back(para); }
  void OnIdrFpsChanged(int seconds) override { idr.push_back(seconds); }
  std::vector<VideoQosPara> video;
  std::vector<AudioQosPara> audio;
  std::vector<int> idr;
};

}  // namespace zvmorvik::qos_test
