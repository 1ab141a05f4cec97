/*
 * Maps each (id, user, stream) key to a list of weakly held consumers and hands producers a weak
 * handle on the front one. Reg wraps the consumer in a SinkWrapper, QuerySink returns a handle on
 * that wrapper, and the producer locks it and calls get() to reach the consumer. Unregistering by
 * consumer also empties the wrapper, which reaches producers that already hold it. Where both
 * locks are needed, the registry's is taken before the wrapper's.
 */
#include "base/sink/zvc_sink_manager.h"

#include "base/log/zvc_log.h"

namespace zvmorvik {

const char* const SINK_NAME[12] = {
    "SINK_NONE",
    "SINK_VIDEO_ENCODE_COMPLETE",
    "SINK_AUDIO_ENCODE_COMPLETE",
    "SINK_AUDIO_JITTERBUFFER",
    "SINK_VIDEO_JITTERBUFFER",
    "SINK_AUDIO_SEND_ARQ_REQUEST",
    "SINK_VIDEO_DECODE_DATA",
    "SINK_VIDEO_RPS_CTRL",
    "SINK_AV_STATUS_CHANGE",
    "sink_unknown",
    "",
    "",
};

namespace {

// Subtracting 1 as unsigned turns 0 and negative ids into huge values, so one comparison accepts
// exactly 1 to 10. This also keeps the SINK_NAME lookups within the array.
bool validId(SinkID id) { return static_cast<uint32_t>(id) - 1u <= 9u; }

}  // namespace

ZVCSinkManager::SinkWrapper::SinkWrapper(std::weak_ptr<void> sink, const void* object)
    : sink_(std::move(sink)), object_(object) {}

// Returns either null or a strong pointer that keeps the consumer alive through the producer's
// call, even if it is unregistered meanwhile.
std::shared_ptr<void> ZVCSinkManager::SinkWrapper::get() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sink_.lock();
}

bool ZVCSinkManager::SinkWrapper::holds(const void* object) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The address alone is not enough: once a consumer is destroyed, a new object may be given the
  // same address.
  return object_ == object && !sink_.expired();
}

bool ZVCSinkManager::SinkWrapper::expired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sink_.expired();
}

void ZVCSinkManager::SinkWrapper::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // object_ keeps its value, but holds() is false from here on because an empty weak pointer
  // counts as expired.
  sink_.reset();
}

ZVCSinkManager* ZVCSinkManager::Instance() {
  // Allocated and not deleted, so the registry stays usable while other static objects are
  // destroyed at exit.
  static ZVCSinkManager* const instance = new ZVCSinkManager();
  return instance;
}

ZVCSinkManager::ZVCSinkManager() : mutex_(true) {}

ZVCSinkManager::~ZVCSinkManager() = default;

int ZVCSinkManager::Reg(SinkID id, std::weak_ptr<void> sink, const std::string& userId,
                        unsigned long long streamId, long extra) {
  if (!validId(id)) return 1;
  // Held until after the lock is released, so the consumer can never be
  // destroyed under the registry's lock.
  const std::shared_ptr<void> object = sink.lock();
  if (object == nullptr) return 2;

  std::lock_guard<ZVCMutex> lock(mutex_);
  auto it = sinks_.find(KeyView{id, userId, streamId});
  if (it == sinks_.end()) {
    it = sinks_.emplace(_SinkIndexInfo{id, userId, streamId}, std::list<_SinkInfo>()).first;
  }
  // The first entry that has a wrapper decides: it is either this same consumer, which gives 3, or
  // it is replaced. A new registration therefore takes over the key instead of queueing behind the
  // old one.
  for (_SinkInfo& info : it->second) {
    if (info.wrapper == nullptr) continue;
    if (info.wrapper->holds(object.get())) return 3;
    // Replacing the wrapper drops the registry's reference to the old one, so handles from earlier
    // queries expire once no producer has it locked.
    info.wrapper = std::make_shared<SinkWrapper>(sink, object.get());
    info.extra = extra;
    zvf_log(kLevelInfo, __FILE__, __LINE__, __FUNCTION__,
            "ZVCSinkManager: unreg/reg id:%s %s-%llu %p", SINK_NAME[id], userId.c_str(),
            streamId, object.get());
    return 0;
  }
  it->second.push_front(_SinkInfo{std::make_shared<SinkWrapper>(sink, object.get()), extra});
  zvf_log(kLevelInfo, __FILE__, __LINE__, __FUNCTION__, "ZVCSinkManager: reg id:%s %s-%llu %p",
          SINK_NAME[id], userId.c_str(), streamId, object.get());
  return 0;
}

void ZVCSinkManager::Unreg(SinkID id, std::weak_ptr<void> sink, const std::string& userId,
                           unsigned long long streamId) {
  if (!validId(id)) return;
  // Needs a consumer that is still alive. Called from the consumer's destructor, the weak pointer
  // no longer locks and nothing is removed here; QuerySink drops such an entry later.
  const std::shared_ptr<void> object = sink.lock();
  if (object == nullptr) return;

  std::lock_guard<ZVCMutex> lock(mutex_);
  auto it = sinks_.find(KeyView{id, userId, streamId});
  if (it == sinks_.end()) return;
  auto& list = it->second;
  for (auto info = list.begin(); info != list.end(); ++info) {
    if (info->wrapper == nullptr || !info->wrapper->holds(object.get())) continue;
    // A producer may have the wrapper locked right now, so erasing the entry would not stop it;
    // after clear() its next get() returns null.
    info->wrapper->clear();
    list.erase(info);
    zvf_log(kLevelInfo, __FILE__, __LINE__, __FUNCTION__, "ZVCSinkManager: unreg id:%s %s-%llu %p",
            SINK_NAME[id], userId.c_str(), streamId, object.get());
    break;
  }
  if (list.empty()) sinks_.erase(it);
}

void ZVCSinkManager::Unreg(std::weak_ptr<void> sink) {
  const std::shared_ptr<void> object = sink.lock();
  if (object == nullptr) return;

  std::lock_guard<ZVCMutex> lock(mutex_);
  for (auto it = sinks_.begin(); it != sinks_.end();) {
    auto& list = it->second;
    for (auto info = list.begin(); info != list.end(); ++info) {
      if (info->wrapper == nullptr || !info->wrapper->holds(object.get())) continue;
      info->wrapper->clear();
      list.erase(info);
      zvf_log(kLevelInfo, __FILE__, __LINE__, __FUNCTION__, "ZVCSinkManager: unreg id:%s %s-%llu",
              SINK_NAME[it->first.id], it->first.userId.c_str(), it->first.streamId);
      // The erase invalidated info, so the inner loop must not advance it.
      break;
    }
    // Either branch yields the next key, so the walk survives removing the current one.
    it = list.empty() ? sinks_.erase(it) : std::next(it);
  }
}

void ZVCSinkManager::Unreg(SinkID id, const std::string& userId, unsigned long long streamId) {
  if (!validId(id)) return;
  std::lock_guard<ZVCMutex> lock(mutex_);
  auto it = sinks_.find(KeyView{id, userId, streamId});
  if (it == sinks_.end()) return;
  zvf_log(kLevelInfo, __FILE__, __LINE__, __FUNCTION__, "ZVCSinkManager: unreg id:%s %s-%llu",
          SINK_NAME[id], userId.c_str(), streamId);
  sinks_.erase(it);
}

bool ZVCSinkManager::QuerySink(SinkID id, const std::string& userId, unsigned long long streamId,
                               std::weak_ptr<SinkManager::ISink>& sink, long& extra) {
  if (!validId(id)) return false;
  std::lock_guard<ZVCMutex> lock(mutex_);
  auto it = sinks_.find(KeyView{id, userId, streamId});
  if (it == sinks_.end()) return false;
  auto& list = it->second;
  // Dead entries are purged first, so the front entry was live when checked. It may still die
  // before the producer uses it, so the result of get() needs a null test.
  for (auto info = list.begin(); info != list.end();) {
    if (info->wrapper != nullptr && !info->wrapper->expired()) {
      ++info;
      continue;
    }
    zvf_log(kLevelError, __FILE__, __LINE__, __FUNCTION__,
            "ZVCSinkManager: QuerySink sink expired %s %s %llu", SINK_NAME[id], userId.c_str(),
            streamId);
    info = list.erase(info);
  }
  if (!list.empty()) {
    // Stored as a weak pointer, so the handle does not prolong the registration.
    sink = list.front().wrapper;
    extra = list.front().extra;
    return true;
  }
  zvf_log(kLevelError, __FILE__, __LINE__, __FUNCTION__,
          "ZVCSinkManager: QuerySink ++ sink list empty %s %s %llu", SINK_NAME[id],
          userId.c_str(), streamId);
  // list refers into this map node and must not be used after the erase.
  sinks_.erase(it);
  return false;
}

}  // namespace zvmorvik
