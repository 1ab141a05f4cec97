// The room object's records of its room and of each remote user.
//
// KIVORoomInfo: its two maps (users by id, first-key-frame counters) are
// guarded by one mutex, so any thread may read and write them; calls take
// effect in call order, and a lookup right after an add on the same thread
// sees the add. The identity fields (roomId, tinyId, userId) are plain and
// written on the room object's engine queue.
//
// KIVOUserInfo: plain fields written on the engine queue. onAudioPlayData
// runs on the remote stream controller's playout thread and calls the
// host's delegate there. Create it with std::make_shared (it hands itself
// to the controller as a weak receiver).
//
// KIVOBufferWrapper: carries one ZVCopyOnWriteBuffer by value.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/kivo_cloud_delegate.h"
#include "api/kivo_remote_render.h"
#include "base/buffer/zv_copy_on_write_buffer.h"

namespace kivo::api {

class KIVOUserInfo : public KIVOAudioPlayDataDelegate,
                     public std::enable_shared_from_this<KIVOUserInfo> {
 public:
  std::string userId;
  uint64_t tinyId = 0;
  std::string strTinyId;
  int32_t videoState = 0;
  uint32_t exitReason = 0;
  int32_t streamType = 2;  // KivoStreamType: 2 big video
  // The local mute choice per stream: 0 none made, 1 muted, 2 not muted.
  int32_t mainVideoMuted = 0;
  int32_t smallVideoMuted = 0;
  int32_t subVideoMuted = 0;
  int32_t audioMuted = 0;
  bool audioMutedInSpeaker = false;
  // The host's playout volume for the user (setRemoteAudioVolume); -1 none.
  int32_t audioVolume = -1;
  bool startsRenderMainStream = false;
  bool startsRenderSubStream = false;
  int32_t lastMainVideoStreamStatus = 0;
  int32_t lastSubVideoStreamStatus = 0;
  int32_t lastMainVideoStatusChangeOperation = 0;
  int32_t lastSubVideoStatusChangeOperation = 0;
  // The host's views of the main and sub stream (held weakly: the host owns
  // them).
  std::weak_ptr<zvmorvik::ZVView> mainView;
  std::weak_ptr<zvmorvik::ZVView> subStreamView;
  std::shared_ptr<KIVORemoteStreamRender> subRender;

  // The server's stream-state bits.
  bool hasBigVideoStream() const { return (videoState & 1) != 0; }
  bool hasSmallVideoStream() const { return (videoState & 2) != 0; }
  bool hasSubVideoStream() const { return (videoState & 4) != 0; }
  bool hasAudioStream() const { return (videoState & 8) != 0; }
  bool muteMainVideo() const { return (videoState & 16) != 0; }
  bool muteSubVideo() const { return (videoState & 32) != 0; }
  bool muteAudio() const { return (videoState & 64) != 0; }

  // Keeps the main stream's controller and makes this record its PCM
  // receiver.
  void setRender(std::shared_ptr<KIVORemoteStreamRender> render);
  const std::shared_ptr<KIVORemoteStreamRender>& render() const { return render_; }
  // Keeps the host's frame delegate weakly and again makes this record the
  // PCM receiver of the current controller.
  void setDelegate(std::weak_ptr<KIVOAudioFrameDelegate> delegate);
  std::shared_ptr<KIVOAudioFrameDelegate> delegate() const { return delegate_.lock(); }

  // Hands one block of this user's PCM to the delegate when it implements
  // onRemoteUserAudioFrame; otherwise no frame is built.
  void onAudioPlayData(std::span<const uint8_t> pcm, uint64_t timeStamp, int32_t sampleRate,
                       int32_t channels, std::span<const uint8_t> extraData) override;

 private:
  std::shared_ptr<KIVORemoteStreamRender> render_;
  std::weak_ptr<KIVOAudioFrameDelegate> delegate_;
};

class KIVORoomInfo {
 public:
  uint32_t roomId = 0;
  uint64_t tinyId = 0;
  std::string userId;

  // Stores `user` under `id` (a null user removes the entry); a null id
  // does nothing.
  void addUser(std::shared_ptr<KIVOUserInfo> user, const std::optional<std::string>& id);
  std::shared_ptr<KIVOUserInfo> userForId(const std::optional<std::string>& id) const;
  // Removes the user and the first-key-frame counters of its tiny id (tiny
  // id 0 when the user is not known).
  void removeUserForId(const std::optional<std::string>& id);
  // Empties the users, then the counters.
  void removeAllUsers();
  std::vector<std::shared_ptr<KIVOUserInfo>> allUsers() const;
  std::vector<std::string> allUserIds() const;

  // First-key-frame counters: big (2) and small (3) video of a user share
  // one, the sub stream (7) has its own.
  bool hasRecvFirstIFrame(uint64_t tinyId, int32_t streamType) const;
  // Counts one more first key frame and returns the new count (1 at first).
  int64_t recvFirstIFrame(uint64_t tinyId, int32_t streamType);

  // Snapshots and replacements of the two maps.
  std::map<std::string, std::shared_ptr<KIVOUserInfo>> userList() const;
  void setUserList(std::map<std::string, std::shared_ptr<KIVOUserInfo>> list);
  std::map<uint64_t, int64_t> recvFirstIFrameCntList() const;
  void setRecvFirstIFrameCntList(std::map<uint64_t, int64_t> list);

  // The counter key: tinyId * 16 + (7 for the sub stream, else 2), wrapping.
  static uint64_t FirstIFrameKey(uint64_t tinyId, int32_t streamType);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<KIVOUserInfo>> userList_;
  std::map<uint64_t, int64_t> recvFirstIFrameCntList_;
};

class KIVOBufferWrapper {
 public:
  zvmorvik::ZVCopyOnWriteBuffer kivoBuffer() const { return buffer_; }
  void setKivoBuffer(const zvmorvik::ZVCopyOnWriteBuffer& buffer) { buffer_ = buffer; }

 private:
  zvmorvik::ZVCopyOnWriteBuffer buffer_;
};

}  // namespace kivo::api
