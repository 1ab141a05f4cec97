/*
 * Keeps the users of one room, counts first key frames per stream and passes each user's PCM on to
 * the host. A user record registers itself with its stream controller as a weak receiver, and
 * blocks arriving there become frames for the host's delegate if it still exists and implements
 * the callback. The room side guards both maps with one mutex and hands out copies, so callers
 * iterate without the lock but still share the user objects. Removing by id or all at once also
 * drops counters, while addUser with a null user leaves them.
 */
#include "api/kivo_room_info.h"

#include <utility>

namespace kivo::api {

// ---- KIVOUserInfo -------------------------------------------------------

void KIVOUserInfo::setRender(std::shared_ptr<KIVORemoteStreamRender> render) {
  render_ = std::move(render);
  if (render_) render_->setAudioPlayDataDelegate(weak_from_this());
}

void KIVOUserInfo::setDelegate(std::weak_ptr<KIVOAudioFrameDelegate> delegate) {
  delegate_ = std::move(delegate);
  // Registering again here and in setRender lets the controller and the delegate arrive in either
  // order.
  if (render_) render_->setAudioPlayDataDelegate(weak_from_this());
}

void KIVOUserInfo::onAudioPlayData(std::span<const uint8_t> pcm, uint64_t timeStamp,
                                   int32_t sampleRate, int32_t channels,
                                   std::span<const uint8_t> extraData) {
  // The strong reference keeps the delegate alive until the call returns, even if the host lets go
  // of it meanwhile.
  const std::shared_ptr<KIVOAudioFrameDelegate> delegate = delegate_.lock();
  if (!delegate || !delegate->respondsTo(KIVOAudioFrameDelegate::Method::kOnRemoteUserAudioFrame)) {
    return;
  }
  KIVOAudioFrame frame;
  frame.data = pcm;
  frame.sampleRate = sampleRate;
  frame.channels = channels;
  frame.timestamp = timeStamp;
  frame.extraData.assign(extraData.begin(), extraData.end());
  delegate->onRemoteUserAudioFrame(frame, userId);
}

// ---- KIVORoomInfo -------------------------------------------------------

uint64_t KIVORoomInfo::FirstIFrameKey(uint64_t tinyId, int32_t streamType) {
  // Tiny id 5 gives 82 for stream types 2 and 3, and 87 for type 7. Neighbouring ids lie 16 apart,
  // so the two slots of one never meet those of the next.
  return tinyId * 16u + (streamType == 7 ? 7u : 2u);
}

void KIVORoomInfo::addUser(std::shared_ptr<KIVOUserInfo> user,
                           const std::optional<std::string>& id) {
  if (!id) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (user) {
    userList_[*id] = std::move(user);
  } else {
    userList_.erase(*id);
  }
}

std::shared_ptr<KIVOUserInfo> KIVORoomInfo::userForId(const std::optional<std::string>& id) const {
  if (!id) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = userList_.find(*id);
  return it == userList_.end() ? nullptr : it->second;
}

void KIVORoomInfo::removeUserForId(const std::optional<std::string>& id) {
  if (!id) return;
  std::shared_ptr<KIVOUserInfo> removed;  // released outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = userList_.find(*id);
  // Stays 0 for an unknown id or a null record, and the erases below then address keys 2 and 7.
  uint64_t tiny = 0;
  if (it != userList_.end()) {
    removed = std::move(it->second);
    tiny = removed ? removed->tinyId : 0;
    userList_.erase(it);
  }
  recvFirstIFrameCntList_.erase(FirstIFrameKey(tiny, 2));
  recvFirstIFrameCntList_.erase(FirstIFrameKey(tiny, 7));
}

void KIVORoomInfo::removeAllUsers() {
  // Declared before the lock, so the users are destroyed after it is released; a destructor
  // calling back into this object would otherwise deadlock on the non-recursive mutex.
  std::map<std::string, std::shared_ptr<KIVOUserInfo>> removed;
  std::lock_guard<std::mutex> lock(mutex_);
  removed.swap(userList_);
  recvFirstIFrameCntList_.clear();
}

std::vector<std::shared_ptr<KIVOUserInfo>> KIVORoomInfo::allUsers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<KIVOUserInfo>> users;
  users.reserve(userList_.size());
  for (const auto& [id, user] : userList_) users.push_back(user);
  return users;
}

std::vector<std::string> KIVORoomInfo::allUserIds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(userList_.size());
  for (const auto& [id, user] : userList_) ids.push_back(id);
  return ids;
}

bool KIVORoomInfo::hasRecvFirstIFrame(uint64_t tinyId, int32_t streamType) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = recvFirstIFrameCntList_.find(FirstIFrameKey(tinyId, streamType));
  return it != recvFirstIFrameCntList_.end() && it->second > 0;
}

int64_t KIVORoomInfo::recvFirstIFrame(uint64_t tinyId, int32_t streamType) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The index operator creates a missing counter as 0, so the first call returns 1 and the next 2.
  return ++recvFirstIFrameCntList_[FirstIFrameKey(tinyId, streamType)];
}

std::map<std::string, std::shared_ptr<KIVOUserInfo>> KIVORoomInfo::userList() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return userList_;
}

void KIVORoomInfo::setUserList(std::map<std::string, std::shared_ptr<KIVOUserInfo>> list) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The old users end up in the parameter, which outlives the lock, so they too are released after
  // unlocking.
  userList_.swap(list);
}

std::map<uint64_t, int64_t> KIVORoomInfo::recvFirstIFrameCntList() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return recvFirstIFrameCntList_;
}

void KIVORoomInfo::setRecvFirstIFrameCntList(std::map<uint64_t, int64_t> list) {
  std::lock_guard<std::mutex> lock(mutex_);
  recvFirstIFrameCntList_.swap(list);
}

}  // namespace kivo::api
