// A scripted bottleneck link and a sender that follows the QoS decisions,
// stepped in 500 ms heartbeats through the QoS facade, for the scenario
// tests and the trace-replay benchmark. The link has a capacity, a base
// RTT, a fixed random-loss fraction and a 400 ms drop-tail queue: sending
// above capacity fills the queue (the RTT rises), then overflows (loss).
// Deterministic: no clocks; RTT jitter comes from a fixed-seed generator.
// Threads: single-threaded, like the facade it drives.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/status/zvc_status_module.h"
#include "transport/qos/kivo_qos.h"
#include "transport/qos/kivo_qos_stragy.h"
#include "transport/qos/kivo_qos_stragy_live.h"
#include "transport/qos/kivo_qos_stragy_smooth.h"

namespace zvmorvik::qos_sim {

constexpr int64_t kHeartbeatMs = 500;
constexpr int64_t kStartMs = 2000000000;

// What the link does for a while.
struct LinkState {
  double capacity_bps = 3000000;
  double base_rtt_ms = 40;
  double random_loss = 0;    // fraction 0..1 lost on top of queue drops
  double remb_factor = 1.0;  // receiver estimate = capacity x this; 0: none
  double jitter_ms = 0;      // uniform extra RTT 0..jitter per heartbeat
};

// The decisions the sender applies, as the observer saw them last.
class DecisionLog : public Observer {
 public:
  void OnVideoQosChanged(const VideoQosPara& para) override {
    video.push_back(para);
    by_type[para.stream_type] = {para.bitrate * 1024.0, para.fec};
    if (para.stream_type == KivoStreamTypeBigVideo) {
      video_bps = para.bitrate * 1024.0;
      video_fec = para.fec;
    }
  }
  void OnAudioQosChanged(const AudioQosPara& para) override {
    audio.push_back(para);
    audio_bps = para.bitrate;
    audio_fec = para.fec;
  }
  void OnIdrFpsChanged(int seconds) override { idr.push_back(seconds); }

  std::vector<VideoQosPara> video;
  std::vector<AudioQosPara> audio;
  std::vector<int> idr;
  // The newest decision of each video stream: bitrate (bps), redundancy.
  std::map<int, std::pair<double, uint32_t>> by_type;
  double video_bps = 0;
  uint32_t video_fec = 0;
  double audio_bps = 51200;
  uint32_t audio_fec = 0;
};

class Scenario {
 public:
  // `id` names the status record the network type is written under.
  Scenario(int scene, uint32_t target, const std::string& id, int networkType = 1)
      : log_(std::make_shared<DecisionLog>()), qos_(log_, static_cast<uint32_t>(scene), 640, 368) {
    qos_.setID(id);
    net_.setID(id);
    setNetworkType(networkType);
    qos_.setTargetBitrate(target);
    log_->video_bps = target;
    log_->by_type[KivoStreamTypeBigVideo] = {static_cast<double>(target), 0};
  }

  // The published video streams and their configured bitrates in kbps (0:
  // not published), given to the facade as the room session does when an
  // up stream is added or removed; a stream sends its configured bitrate
  // until its first decision. The big stream is always published.
  void setStreams(uint32_t bigKbps, uint32_t subKbps, uint32_t smallKbps) {
    qos_.setTargetBitrate((bigKbps + subKbps) * 1024);
    qos_.setStreamMap({{KivoStreamTypeBigVideo, static_cast<int>(bigKbps)},
                       {KivoStreamTypeSubVideo, static_cast<int>(subKbps)}});
    if (smallKbps != 0) {
      qos_.setSmallStreamBitrate(smallKbps * 1024, 320, 180);
    } else {
      qos_.setSmallStreamBitrate(0, 0, 0);
    }
    const std::pair<int, uint32_t> streams[] = {{KivoStreamTypeSubVideo, subKbps},
                                                {KivoStreamTypeSmallVideo, smallKbps}};
    for (const auto& [type, kbps] : streams) {
      if (kbps == 0) {
        published_.erase(type);
        log_->by_type.erase(type);
      } else if (published_.insert(type).second) {
        log_->by_type[type] = {kbps * 1024.0, 0};
      }
    }
  }

  void setNetworkType(int type) { net_.setIntStatus(KIVOQosStragySmooth::kStatusNetworkType, type); }

  // One heartbeat over `link`; returns whether an estimation round ran.
  bool heartbeat(const LinkState& link) {
    // Each published video stream sends its newest decision; the encode
    // figure is the big and screen-share streams', as the room reports it.
    double video_media = 0, video_send = 0, video_enc = 0;
    for (const auto& [type, d] : log_->by_type) {
      if (type != KivoStreamTypeBigVideo && published_.count(type) == 0) continue;
      video_media += d.first;
      video_send += d.first * (1 + d.second / 100.0);
      if (type != KivoStreamTypeSmallVideo) video_enc += d.first;
    }
    const double send = video_send + log_->audio_bps * (1 + log_->audio_fec / 100.0) + 10240;
    const double dt = kHeartbeatMs / 1000.0;
    queue_bits_ += (send - link.capacity_bps) * dt;
    double dropped = 0;
    const double max_queue = link.capacity_bps * 0.4;
    if (queue_bits_ < 0) queue_bits_ = 0;
    if (queue_bits_ > max_queue) {
      dropped = queue_bits_ - max_queue;
      queue_bits_ = max_queue;
    }
    const double sent_bits = send * dt;
    const double loss = std::min(1.0, dropped / sent_bits + link.random_loss * (1 - dropped / sent_bits));
    seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
    const double jitter = link.jitter_ms * static_cast<double>(seed_ >> 11) / 9007199254740992.0;
    const double rtt = link.base_rtt_ms + jitter + queue_bits_ / link.capacity_bps * 1000;

    QosBitrateStatis st;
    st.video_fps = 15;
    st.video_encode_bitrate = static_cast<uint32_t>(video_enc);
    st.video_send_bitrate = static_cast<uint32_t>(video_send);
    st.video_fec_bitrate = static_cast<uint32_t>(video_send - video_media);
    st.audio_encode_bitrate = static_cast<uint32_t>(log_->audio_bps);
    st.audio_send_bitrate = st.audio_encode_bitrate;
    st.audio_fec_bitrate = static_cast<uint32_t>(log_->audio_bps * log_->audio_fec / 100.0);
    st.channel_send_bitrate = static_cast<uint32_t>(send);
    st.signaling_send_bitrate = 10240;
    qos_.OnReceivedREMBBitrate(static_cast<uint32_t>(link.capacity_bps * link.remb_factor));
    const int64_t before = qos_.stragy()->lastEstimateTime();
    const int packets = static_cast<int>(sent_bits / 8 / 1000);
    qos_.onReceiveStatisData(static_cast<int>(loss * 100 + 0.5), loss > 0 ? 1 : 0, static_cast<int64_t>(rtt), packets,
                             now_, st);
    last_loss_ = loss;
    last_rtt_ = rtt;
    last_send_ = send;
    now_ += kHeartbeatMs;
    return qos_.stragy()->lastEstimateTime() != before;
  }

  // Heartbeats for `ms`; collects the network limit after each round.
  std::vector<uint32_t> run(const LinkState& link, int64_t ms) {
    std::vector<uint32_t> limits;
    for (int64_t t = 0; t < ms; t += kHeartbeatMs) {
      if (heartbeat(link)) limits.push_back(networkLimit());
    }
    return limits;
  }

  uint32_t networkLimit() const {
    if (auto* s = dynamic_cast<KIVOQosStragySmooth*>(qos_.stragy())) return s->networkLimit();
    if (auto* l = dynamic_cast<KIVOQosStragyLive*>(qos_.stragy())) return l->networkLimit();
    return 0;
  }
  uint32_t fecStep() const {
    if (auto* s = dynamic_cast<KIVOQosStragySmooth*>(qos_.stragy())) return s->fecStep();
    if (auto* l = dynamic_cast<KIVOQosStragyLive*>(qos_.stragy())) return l->fecStep();
    return 0;
  }
  KIVOQos& qos() { return qos_; }
  DecisionLog& log() { return *log_; }
  double lastLoss() const { return last_loss_; }
  double lastRtt() const { return last_rtt_; }
  // What the last heartbeat sent, all streams with their redundancy.
  double lastSendBps() const { return last_send_; }

 private:
  std::shared_ptr<DecisionLog> log_;
  KIVOQos qos_;
  ZVCStatusModule net_;
  int64_t now_ = kStartMs;
  double queue_bits_ = 0;
  uint64_t seed_ = 69;
  double last_loss_ = 0;
  double last_rtt_ = 0;
  double last_send_ = 0;
  std::set<int> published_;
};

// The first index from which every later value stays within `band` of the
// mean of the values from there on; values.size() when none.
inline size_t SettleIndex(const std::vector<uint32_t>& values, double band) {
  for (size_t i = 0; i < values.size(); ++i) {
    double sum = 0;
    for (size_t j = i; j < values.size(); ++j) sum += values[j];
    const double mean = sum / static_cast<double>(values.size() - i);
    bool inside = true;
    for (size_t j = i; j < values.size() && inside; ++j) inside = std::abs(values[j] - mean) <= band * mean;
    if (inside) return i;
  }
  return values.size();
}

// (max - min) / mean of values[from..].
inline double Oscillation(const std::vector<uint32_t>& values, size_t from) {
  if (from >= values.size()) return 0;
  const auto [lo, hi] = std::minmax_element(values.begin() + static_cast<std::ptrdiff_t>(from), values.end());
  double sum = 0;
  for (size_t j = from; j < values.size(); ++j) sum += values[j];
  const double mean = sum / static_cast<double>(values.size() - from);
  return mean > 0 ? (static_cast<double>(*hi) - *lo) / mean : 0;
}

}  // namespace zvmorvik::qos_sim
