// The records that cross the QoS boundary besides the decisions
// (transport/qos_para.h) and the send statistics
// (transport/qos_bitrate_statis.h): the observer the room core implements,
// the strategy's view of the last round and the history a strategy hands to
// its successor. Plain values; work loop only.
#pragma once

#include <cstdint>

#include "transport/qos_bitrate_statis.h"
#include "transport/qos_para.h"

namespace zvmorvik {

// Told of every decision of the active strategy, on the room core's work
// loop, from within the facade's calls. Held weakly by the strategies.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void OnVideoQosChanged(const VideoQosPara& para) = 0;
  virtual void OnAudioQosChanged(const AudioQosPara& para) = 0;
  // The big-stream encoder's key-frame interval in seconds.
  virtual void OnIdrFpsChanged(int seconds) = 0;
};

// What a strategy hands to its successor; all zero from strategies that
// keep no history.
struct QosHistoryValue {
  uint32_t network_limit = 0;  // bps
  uint32_t fps = 0;
  int64_t timestamp = 0;  // monotonic ms when taken; 0: nothing to hand over
  uint32_t decrease_count = 0;
};

// A successor takes a handed-over history only while it is this young.
inline constexpr int64_t kQosHistoryMaxAgeMs = 30000;
inline bool QosHistoryUsable(const QosHistoryValue& value, int64_t now) {
  return value.timestamp != 0 && now - value.timestamp < kQosHistoryMaxAgeMs;
}

// Server-side QoS limits for the strategies that take them; no strategy of
// this build reads any.
struct QosServerControl {};

// The video redundancy percentage of each redundancy step (0..8).
inline constexpr uint32_t kQosFecSteps[9] = {0, 33, 50, 66, 100, 150, 200, 300, 400};

// The strategy's view of the last estimation round.
struct QosData {
  uint32_t loss = 0;            // smoothed loss percentage
  uint32_t video_fec = 0;       // redundancy of the last video decision
  uint32_t last_video_fec = 0;  // the one before it
  int64_t last_change_rtt = 0;  // RTT when the last video decision left
  uint32_t last_video_bitrate = 0;  // bps
  // The last round's statistics; video_arq_bitrate is a running mean.
  QosBitrateStatis statis;

  void onUpdateBitrate(const QosBitrateStatis& sample);
};

}  // namespace zvmorvik
