// KIVOQos: the QoS facade of one room stay. It owns the resolution proxy
// and exactly one strategy, chosen by the room's scene (100: the server
// controls QoS), forwards the heartbeat statistics and the targets to it,
// and carries the strategy history over a change of strategy.
// Threads: every call comes from the room core's work loop, and the
// strategy calls the Observer back within those calls; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/event/kivo_stream_type.h"
#include "transport/qos/kivo_qos_def.h"
#include "transport/qos/kivo_resolution_proxy.h"

namespace zvmorvik {

class KIVOQosStragy;

class KIVOQos {
 public:
  // Makes the strategy of a scene (tests may supply their own).
  using StragyFactory = std::function<std::unique_ptr<KIVOQosStragy>(
      int scene, std::weak_ptr<Observer> observer, uint32_t targetBitrate, KIVOResolutionProxy* proxy)>;
  // Sets the resolution profile, selects the scene's strategy and gives it
  // the target resolution.
  KIVOQos(std::weak_ptr<Observer> observer, uint32_t scene, uint32_t width, uint32_t height,
          StragyFactory factory = {});
  ~KIVOQos();
  KIVOQos(const KIVOQos&) = delete;
  KIVOQos& operator=(const KIVOQos&) = delete;

  // The strategy of `scene`: 100 the server strategy, 3 the live strategy,
  // every other scene the smooth strategy (which reports the scene as its
  // type).
  static std::unique_ptr<KIVOQosStragy> CreateStragy(int scene, std::weak_ptr<Observer> observer,
                                                     uint32_t targetBitrate, KIVOResolutionProxy* proxy);

  // Replaces the strategy unless the active one is of `scene`. The new one
  // gets the last history a strategy handed over (it judges its age with
  // QosHistoryUsable).
  void selectQosStragy(int scene);
  void setID(const std::string& id);
  void onMemberSizeChanged(int count);
  void muteLocalAudio(bool mute);
  void onReceiveStatisData(int loss, int videoLoss, int64_t rtt, int packets, int64_t now,
                           const QosBitrateStatis& statis);
  int setTargetBitrate(uint32_t bps);
  int setTargetResolution(uint32_t width, uint32_t height);
  int setTargetFps(int fps);
  int setStreamMap(const std::map<KivoStreamType, int>& map);
  int setSmallStreamBitrate(uint32_t bps, uint32_t width, uint32_t height);
  int setVideoEncBitrate(uint32_t min, uint32_t max);
  int onRpsChanged(bool on);
  int setPureAudio(bool pure);
  int setAudioEncBitrate(uint32_t min, uint32_t max);
  void OnReceivedREMBBitrate(uint32_t bps);
  void OnReceivedDownloadAbility(uint32_t ability);

  // Read-only views.
  KIVOQosStragy* stragy() const { return stragy_.get(); }
  const KIVOResolutionProxy& proxy() const { return proxy_; }
  const QosHistoryValue& savedHistory() const { return history_; }
  const std::string& id() const { return id_; }

 private:
  std::weak_ptr<Observer> observer_;
  KIVOResolutionProxy proxy_;
  std::string id_;
  int member_count_ = 0;
  bool audio_muted_ = false;
  std::unique_ptr<KIVOQosStragy> stragy_;
  QosHistoryValue history_;
  StragyFactory factory_;
};

}  // namespace zvmorvik
