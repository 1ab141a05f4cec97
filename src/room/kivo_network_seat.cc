// The sub (screen) video seat: on every heartbeat tick the room core
// compares what it really sends with the state bits the server lists for
// the local user, applies for the seat when sub video flows unlisted,
// releases it when listed sub video stopped, and re-announces its own state
// when the server lists camera video that is not sent. The seat answer adds
// or removes the local sub up stream. All on "KivoWorkThread".
#include <mutex>
#include <string>

#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "room/kivo_network_impl.h"

#define ROOM_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

namespace {
constexpr uint32_t kAudienceRole = 21;
constexpr uint32_t kCameraBits = 0x1 | 0x2;
constexpr uint32_t kSubBit = 0x4;
constexpr int kSeatApplySub = 3;
constexpr int kSeatReleaseSub = 4;
constexpr int32_t kSubApplyFailed = -102015;
constexpr int32_t kSubApplyRefused = -102016;
}  // namespace

void KIVONetworkImpl::CheckRequestVideoSeat() {
  if (state_ != Statu_InRoom || enter_param_.role == kAudienceRole) return;
  const uint64_t now = zvf_gettickcount();
  const uint64_t sub_ms = sub_video_active_ms_.load();
  const bool sub_active =
      sub_ms != 0 && now - sub_ms < kSubActiveMs && UpStreamOf(KivoStreamTypeSubVideo) != nullptr;
  uint32_t own = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(user_list_mutex_);
    own = self_account_.state;
  }
  const uint64_t camera_ms = video_active_ms_.load();
  if ((own & kCameraBits) != 0 && (camera_ms == 0 || now - camera_ms >= kCameraIdleMs)) {
    if (camera_state_fix_ms_ == 0) {
      camera_state_fix_ms_ = now;
    } else if (now - camera_state_fix_ms_ >= kCameraFixIntervalMs) {
      camera_state_fix_ms_ = now;
      setSelfBitState(1, 0);
    }
  }
  if (sub_active && (own & kSubBit) == 0) {
    RequestVideoSeat(kSeatApplySub);
  } else if (!sub_active && (own & kSubBit) != 0) {
    RequestVideoSeat(kSeatReleaseSub);
  }
}

void KIVONetworkImpl::RequestVideoSeat(int type) {
  if (type < 1 || type > 4) return;
  const uint64_t now = zvf_gettickcount();
  uint64_t& last = seat_request_ms_[type - 1];
  if (last != 0 && now - last < kSeatRequestIntervalMs) return;
  last = now;
  if (signaling_) signaling_->requestVideoSeat(static_cast<uint32_t>(type));
}

void KIVONetworkImpl::onRequestVideoSeat(int32_t code, const std::string& msg, uint32_t type) {
  ROOM_LOG(kLevelInfo, "KIVONetwork: request video seat ret:%d, type:%u", code, type);
  if (type == 1) {
    ROOM_LOG(kLevelError, "KIVONetwork: request video seat ERROR %u", static_cast<uint32_t>(code));
    return;
  }
  if (type != kSeatApplySub) return;
  if (code == 0) {
    ROOM_LOG(kLevelInfo, "KIVONetwork: AddUpStream stream:%llu-%d-%s",
             static_cast<unsigned long long>(local_tiny_id_.load()), static_cast<int>(KivoStreamTypeSubVideo),
             "subvideo");
    const bool existed = UpStreamOf(KivoStreamTypeSubVideo) != nullptr;
    AddUpStreamInternal(KivoStreamTypeSubVideo);
    if (!existed) {
      CallDelegate([](Delegate& d) { d.onAddUpStream(0, "STREAM_TYPE_SUB_VIDEO Apply Success", KivoStreamTypeSubVideo); });
    }
  } else {
    std::string text = msg;
    int32_t reported = code;
    if (code != kSubApplyFailed && code != kSubApplyRefused) {
      reported = kSubApplyFailed;
      text = msg + "[" + std::to_string(code) + "]sub stream apply failed " + msg;
    }
    CallDelegate([reported, text](Delegate& d) { d.onAddUpStream(reported, text, KivoStreamTypeSubVideo); });
    RemoveUpStreamInternal(KivoStreamTypeSubVideo);
  }
  ApplyQosSetting();
}

void KIVONetworkImpl::setOwnStateForTesting(uint32_t bits) {
  std::lock_guard<std::recursive_mutex> lock(user_list_mutex_);
  self_account_.state = bits;
}

}  // namespace zvmorvik
