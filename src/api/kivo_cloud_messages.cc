// The host's own messages to the other users of the room: custom commands
// carried by the signaling and SEI messages carried in the local video.
// Both are checked on the caller's thread against one shared rate window
// (1000 ms, at most 40 messages, accepted while the bytes before them are
// below 8192) and handed to the room core on the engine queue.
#include <mutex>

#include "api/kivo_cloud_impl.h"
#include "api/kivo_room_core.h"
#include "base/buffer/zv_copy_on_write_buffer.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "room/kivo_network.h"

namespace kivo::api {
namespace {

constexpr uint64_t kWindowMs = 1000;
constexpr int64_t kWindowMessages = 40;
constexpr int64_t kWindowBytes = 8192;
constexpr size_t kMaxSeiBytes = 1000;
constexpr int64_t kRoleAudience = 21;

}  // namespace

bool KIVOCloudImpl::acceptMessageInWindow(size_t bytes, bool sei) {
  std::unique_lock<std::mutex> lock(_sendMsgMutex);
  const uint64_t now = zvf_gettickcount();
  if (_lastSendMsgTimeMs == 0) _lastSendMsgTimeMs = now;
  if (now - _lastSendMsgTimeMs < kWindowMs) {
    if (_sendMsgCount >= kWindowMessages || _sendMsgSize >= kWindowBytes) {
      lock.unlock();
      if (sei) {
        zvf_log(kLevelWarn, __FILE__, __LINE__, __func__, "sendSEIMsg too more msg. self:%p", static_cast<void*>(this));
      } else {
        zvf_log(kLevelWarn, __FILE__, __LINE__, __func__, "sendCustomCmdMsg too more msg. self:%p",
                static_cast<void*>(this));
      }
      return false;
    }
    ++_sendMsgCount;
    _sendMsgSize += static_cast<int64_t>(bytes);
    return true;
  }
  _lastSendMsgTimeMs = now;
  _sendMsgCount = 1;
  _sendMsgSize = static_cast<int64_t>(bytes);
  return true;
}

bool KIVOCloudImpl::sendCustomCmdMsg(int64_t cmdID, const std::vector<uint8_t>& data, bool reliable, bool ordered) {
  if (data.empty()) return false;
  if (!_roomCore) return false;
  if (currentRole == kRoleAudience) {
    apiLog("igoner send custom cmd msg for audience");
    return false;
  }
  if (!zvmorvik::KIVONetwork::CustomCmdMsgFits(data.size())) {
    // It could never be sent: one signaling packet carries each message.
    zvf_log(kLevelWarn, __FILE__, __LINE__, __func__, "sendCustomCmdMsg refused: %zu bytes do not fit a message. self:%p",
            data.size(), static_cast<void*>(this));
    return false;
  }
  if (!acceptMessageInWindow(data.size(), false)) return false;
  asyncRun([this, cmdId = static_cast<uint32_t>(cmdID), payload = std::string(data.begin(), data.end()), reliable,
            ordered]() mutable {
    if (_roomCore) _roomCore->SendCustomCmdMsg(cmdId, std::move(payload), reliable, ordered);
  });
  return true;
}

bool KIVOCloudImpl::sendSEIMsg(const std::vector<uint8_t>& data, int32_t repeatCount) {
  if (data.empty()) return false;
  if (data.size() > kMaxSeiBytes) return false;
  if (currentRole == kRoleAudience) {
    apiLog("ignore send sei msg for audience.");
    return false;
  }
  if (!acceptMessageInWindow(data.size(), true)) return false;
  asyncRun([this, payload = zvmorvik::ZVCopyOnWriteBuffer(data.data(), data.size()), repeatCount]() mutable {
    if (_roomCore) _roomCore->SendSEIMessage(std::move(payload), repeatCount);
  });
  return true;
}

}  // namespace kivo::api
