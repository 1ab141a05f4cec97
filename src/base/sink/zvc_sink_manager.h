// ZVCSinkManager: the process-wide directory through which a producer finds
// the object that currently consumes its output. Consumers register weakly
// under (SinkID, user id, stream id); producers query every time they have
// something to hand over and call the consumer after the query returned,
// holding it for the call. Any thread may call any method; one recursive
// mutex guards the map and no consumer code ever runs under it.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/thread/zvc_mutex.h"

namespace zvmorvik {

enum SinkID : int32_t {
  SINK_NONE = 0,
  SINK_VIDEO_ENCODE_COMPLETE = 1,
  SINK_AUDIO_ENCODE_COMPLETE = 2,
  SINK_AUDIO_JITTERBUFFER = 3,
  SINK_VIDEO_JITTERBUFFER = 4,
  SINK_AUDIO_SEND_ARQ_REQUEST = 5,
  SINK_VIDEO_DECODE_DATA = 6,
  SINK_VIDEO_RPS_CTRL = 7,
  SINK_AV_STATUS_CHANGE = 8,
  SINK_UNKNOWN = 9,
  SINK_REMOTE_AV_STATUS = 10,  // the remote audio/video status listener
};

// Names of the SinkIDs for log lines, indexed by the id; 10 and 11 are empty.
extern const char* const SINK_NAME[12];

// The registry's user id of the local side, which also stands for all users.
inline constexpr const char kSinkLocalUserID[] = "0xFFFFFFFFFFFFFFFF";

namespace SinkManager {
// What a query hands out: get() yields the consumer, or nothing once it was
// destroyed or unregistered. The producer casts it to the interface its
// SinkID implies.
class ISink {
 public:
  virtual ~ISink() = default;
  virtual std::shared_ptr<void> get() = 0;
};
}  // namespace SinkManager

class ZVCSinkManager {
 public:
  // The registration of one consumer.
  class SinkWrapper : public SinkManager::ISink,
                      public std::enable_shared_from_this<SinkWrapper> {
   public:
    SinkWrapper(std::weak_ptr<void> sink, const void* object);
    std::shared_ptr<void> get() override;
    // Whether this wrapper holds `object` (a live one); locks nothing.
    bool holds(const void* object) const;
    bool expired() const;
    void clear();
    const void* object() const { return object_; }

   private:
    mutable std::mutex mutex_;
    std::weak_ptr<void> sink_;  // guarded by mutex_
    const void* object_;        // identity only, never dereferenced
  };

  struct _SinkIndexInfo {
    SinkID id;
    std::string userId;
    unsigned long long streamId;
  };

  struct _SinkInfo {
    std::shared_ptr<SinkWrapper> wrapper;
    long extra = 0;
  };

  static ZVCSinkManager* Instance();

  // 0 registered (new or replacing), 1 id not in 1..10, 2 the sink is empty
  // or destroyed, 3 this very sink is already registered under the key.
  int Reg(SinkID id, std::weak_ptr<void> sink, const std::string& userId,
          unsigned long long streamId, long extra);
  // Removes that sink from that key.
  void Unreg(SinkID id, std::weak_ptr<void> sink, const std::string& userId,
             unsigned long long streamId);
  // Removes that sink from every key.
  void Unreg(std::weak_ptr<void> sink);
  // Removes the key with whatever is registered under it.
  void Unreg(SinkID id, const std::string& userId, unsigned long long streamId);
  // True with both outputs set when a live consumer is registered; dead
  // registrations found on the way are dropped (and the key when none is
  // left). Outputs stay untouched on false.
  bool QuerySink(SinkID id, const std::string& userId, unsigned long long streamId,
                 std::weak_ptr<SinkManager::ISink>& sink, long& extra);

  ZVCSinkManager();
  virtual ~ZVCSinkManager();
  ZVCSinkManager(const ZVCSinkManager&) = delete;
  ZVCSinkManager& operator=(const ZVCSinkManager&) = delete;

 private:
  // Key order: id (signed), user id (byte-wise), stream id (unsigned).
  // Transparent, so that a query builds no key string.
  struct KeyView {
    SinkID id;
    std::string_view userId;
    unsigned long long streamId;
  };
  struct KeyLess {
    using is_transparent = void;
    static KeyView view(const _SinkIndexInfo& k) { return {k.id, k.userId, k.streamId}; }
    static KeyView view(const KeyView& k) { return k; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      const KeyView x = view(a), y = view(b);
      if (x.id != y.id) return x.id < y.id;
      if (x.userId != y.userId) return x.userId < y.userId;
      return x.streamId < y.streamId;
    }
  };
  using SinkMap = std::map<_SinkIndexInfo, std::list<_SinkInfo>, KeyLess>;

  ZVCMutex mutex_;  // recursive
  SinkMap sinks_;   // guarded by mutex_
};

}  // namespace zvmorvik
