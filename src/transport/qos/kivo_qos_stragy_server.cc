/*
 * Sends the key-frame interval from the constructor and on member changes, while the empty
 * UpdateEstimate leaves the base's smoothed inputs without a bitrate decision.
 */
#include "transport/qos/kivo_qos_stragy_server.h"

#include <utility>

#include "base/log/zvc_log.h"

namespace zvmorvik {

KIVOQosStragyServer::KIVOQosStragyServer(std::weak_ptr<Observer> observer, uint32_t targetBitrate,
                                         KIVOResolutionProxy* proxy)
    : KIVOQosStragy(std::move(observer), targetBitrate, proxy) {
  // The observer must already be alive here, or this first report is dropped.
  setInitValue();
}

void KIVOQosStragyServer::setInitValue() { onIdrFpsChanged(idr_interval_); }

void KIVOQosStragyServer::onMemberSizeChanged(int count) {
  member_count_ = count;
  onIdrFpsChanged(idr_interval_);
  zvf_log(kLevelInfo, __FILE__, __LINE__, __FUNCTION__, "Qos: onMemberSizeChanged [%d]", count);
}

void KIVOQosStragyServer::setTargetBitrate(uint32_t bps) {
  target_bitrate_ = bps;
  zvf_log(kLevelInfo, __FILE__, __LINE__, __FUNCTION__, "Qos: test setTargetBitrate [%u]", bps);
}

}  // namespace zvmorvik
