/*
 * Passes targets, statistics and network reports to the current strategy, and swaps that strategy
 * when the scene changes. The facade keeps the id, member count, mute state and last useful
 * history, and selectQosStragy replays them into each new strategy. The resolution proxy outlives
 * the swaps and supplies the new strategy's target bitrate. Other settings, such as fps and the
 * stream map, are forwarded without being kept here.
 */
#include "transport/qos/kivo_qos.h"

#include <utility>

#include "base/log/zvc_log.h"
#include "transport/qos/kivo_qos_stragy.h"
#include "transport/qos/kivo_qos_stragy_live.h"
#include "transport/qos/kivo_qos_stragy_server.h"
#include "transport/qos/kivo_qos_stragy_smooth.h"

namespace zvmorvik {

KIVOQos::KIVOQos(std::weak_ptr<Observer> observer, uint32_t scene, uint32_t width, uint32_t height,
                 StragyFactory factory)
    : observer_(std::move(observer)), factory_(factory ? std::move(factory) : StragyFactory(&KIVOQos::CreateStragy)) {
  // The proxy comes first, because selecting a strategy reads its target bitrate and passes on its
  // address.
  proxy_.setResolutionProfile(width, height);
  selectQosStragy(static_cast<int>(scene));
  if (stragy_) stragy_->setTargetResolution(width, height);
}

// Defined here because destroying the unique_ptr needs the complete strategy type, which the
// header only declares.
KIVOQos::~KIVOQos() = default;

std::unique_ptr<KIVOQosStragy> KIVOQos::CreateStragy(int scene, std::weak_ptr<Observer> observer,
                                                     uint32_t targetBitrate, KIVOResolutionProxy* proxy) {
  if (scene == 100) return std::make_unique<KIVOQosStragyServer>(std::move(observer), targetBitrate, proxy);
  if (scene == 3) return std::make_unique<KIVOQosStragyLive>(std::move(observer), targetBitrate, proxy);
  return std::make_unique<KIVOQosStragySmooth>(std::move(observer), targetBitrate, proxy);
}

void KIVOQos::selectQosStragy(int scene) {
  if (stragy_ && stragy_->getStragyType() == scene) return;
  if (stragy_) {
    const QosHistoryValue value = stragy_->getHistoryValue();
    // A zero timestamp means nothing to hand over, so the older history stays. It thus survives a
    // spell under a strategy that keeps none and reaches the one after it.
    if (value.timestamp != 0) history_ = value;
  }
  zvf_log(kLevelInfo, __FILE__, __LINE__, __FUNCTION__, "Qos: selectQosStragy->scenes: %d", scene);
  auto next = factory_(scene, observer_, proxy_.getTargetBitrate(), &proxy_);
  if (!next) return;  // a test factory may refuse; the old strategy stays
  stragy_ = std::move(next);
  // The mode is what lets a strategy serving several scenes report the right one to the check at
  // the top. The calls after it replay what was set before the switch, or before any strategy
  // existed.
  stragy_->setStragyMode(scene);
  stragy_->setID(id_);
  stragy_->setHistoryValue(history_);
  stragy_->onMemberSizeChanged(member_count_);
  stragy_->muteLocalAudio(audio_muted_);
}

void KIVOQos::setID(const std::string& id) {
  id_ = id;
  if (stragy_) stragy_->setID(id);
}

void KIVOQos::onMemberSizeChanged(int count) {
  member_count_ = count;
  if (stragy_) stragy_->onMemberSizeChanged(count);
}

void KIVOQos::muteLocalAudio(bool mute) {
  audio_muted_ = mute;
  if (stragy_) stragy_->muteLocalAudio(mute);
}

void KIVOQos::onReceiveStatisData(int loss, int videoLoss, int64_t rtt, int packets, int64_t now,
                                  const QosBitrateStatis& statis) {
  if (stragy_) stragy_->onReceiveStatisData(loss, videoLoss, rtt, packets, now, statis);
}

// Like the setters below, returns 0 even when there is no strategy and the value is dropped.
int KIVOQos::setTargetBitrate(uint32_t bps) {
  if (stragy_) stragy_->setTargetBitrate(bps);
  return 0;
}

int KIVOQos::setTargetResolution(uint32_t width, uint32_t height) {
  if (stragy_) stragy_->setTargetResolution(width, height);
  return 0;
}

int KIVOQos::setTargetFps(int fps) {
  if (stragy_) stragy_->setTargetFps(fps);
  return 0;
}

int KIVOQos::setStreamMap(const std::map<KivoStreamType, int>& map) {
  if (stragy_) stragy_->setStreamMap(map);
  return 0;
}

int KIVOQos::setSmallStreamBitrate(uint32_t bps, uint32_t width, uint32_t height) {
  if (stragy_) stragy_->setSmallStreamBitrate(bps, width, height);
  return 0;
}

int KIVOQos::setVideoEncBitrate(uint32_t min, uint32_t max) {
  if (stragy_) stragy_->setVideoEncBitrate(min, max);
  return 0;
}

int KIVOQos::onRpsChanged(bool on) {
  if (stragy_) stragy_->onRpsChanged(on);
  return 0;
}

int KIVOQos::setPureAudio(bool pure) {
  if (stragy_) stragy_->setPureAudio(pure);
  return 0;
}

int KIVOQos::setAudioEncBitrate(uint32_t min, uint32_t max) {
  if (stragy_) stragy_->setAudioEncBitrate(min, max);
  return 0;
}

void KIVOQos::OnReceivedREMBBitrate(uint32_t bps) {
  // Stored straight into the strategy's field, without a call that could make a decision. The
  // value is not carried over to a successor.
  if (stragy_) stragy_->remb_bitrate_ = bps;
}

void KIVOQos::OnReceivedDownloadAbility(uint32_t ability) {
  if (stragy_) stragy_->download_ability_ = ability;
}

}  // namespace zvmorvik
