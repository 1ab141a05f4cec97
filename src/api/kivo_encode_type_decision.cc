/*
 * Answers questions about H.265 from three switches, the scene number, the codec utility and one
 * flag kept in the local configuration store. Nothing is cached, so a changed switch shows in the
 * next query. The expected codec type feeds the enter-room answer, which also needs the flag that
 * an earlier saveLatestEnterRoomEncodeType stored.
 */
#include "api/kivo_encode_type_decision.h"

#include "api/zv_live_base.h"
#include "base/log/zvc_log.h"
#include "net/config/zvc_local_config_center.h"
#include "video/codec/zvc_video_codec_utils.h"

namespace kivo::api {

void KIVOEncodeTypeDecision::setEnableH265Encode(bool enable, int32_t source) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (source) {
    // The value is stored as given, so a decode failure is reported by passing false; H.265 then
    // stays off until true is passed.
    case kSourceDecodeFail: enableH265ByNoDecodeFailed_.store(enable); break;
    case kSourceServer: qosEnableEncH265_.store(enable); break;
    case kSourcePrivateAPI: enableEncH265ByPrivateAPI_.store(enable); break;
    default: break;
  }
}

bool KIVOEncodeTypeDecision::isSupportEncodeH265() const {
  return zvmorvik::ZVCVideoCodecUtils::isSupportEncodeH265();
}

bool KIVOEncodeTypeDecision::enableH265Encode() const {
  return isSupportEncodeH265() && qosEnableEncH265_.load() && enableEncH265ByPrivateAPI_.load() &&
         enableH265ByNoDecodeFailed_.load();
}

uint32_t KIVOEncodeTypeDecision::getExpectVideoCodecType() const {
  if (scene_.load() != 1) return 0;
  return isSupportEncodeH265() && enableEncH265ByPrivateAPI_.load() &&
                 enableH265ByNoDecodeFailed_.load()
             ? 1
             : 0;
}

bool KIVOEncodeTypeDecision::enterRoomEnableH265Encode() const {
  return getExpectVideoCodecType() == 1 && getLastEnterRoomEncodeType();
}

bool KIVOEncodeTypeDecision::getLastEnterRoomEncodeType() const {
  // The store keeps the saved H.265 flag: 1 means the last live enter used it.
  return zvmorvik::ZVCLocalConfigCenter::shareInstance()->getLastEncodeType() == 1;
}

void KIVOEncodeTypeDecision::saveLatestEnterRoomEncodeType(int64_t type) const {
  // Other scenes leave the stored flag as the last live enter saved it.
  if (scene_.load() != 1) return;
  zvmorvik::ZVCLocalConfigCenter::shareInstance()->setLastEncodeType(type);
}

uint64_t KIVOEncodeTypeDecision::supportVideoCodecOption() const {
  uint64_t options = zvmorvik::ZVCVideoCodecUtils::currentVidcodecSupportState();
  if (ZVLiveBase::sharedInstance()->getExternalHevcDecoderFactory()) options |= 8;
  if (!enableH265ByNoDecodeFailed_.load()) {
    // Clearing comes after the factory's bit is added, so a decode failure wins: with a factory 0
    // becomes 8, then 0 again.
    options = zvmorvik::ZVCVideoCodecUtils::disableVideoOptionsBit(3, options);
    zvf_log(kLevelWarn, __FILE__, __LINE__, __func__, "Check H265 Decode Failed:[videoCodec: %d]",
            static_cast<int>(options));
  }
  return options;
}

}  // namespace kivo::api
