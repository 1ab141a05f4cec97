// RoomSessionStub: the least of a room session that signaling needs to enter
// a room: it owns the room's UDP channel (its delegate), keys it from the
// token, points it at the access server, forwards received signaling
// packets to the engine and records every result. It runs its own work and
// network loopers; the engine is created on them. Results are read from any
// thread through the accessors (guarded by one mutex).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/loop/io_looper.h"
#include "signaling/engine/kivo_signaling_impl.h"
#include "transport/udp_channel.h"

namespace zvmorvik::e2e {

class RoomSessionStub : public KIvoSignalSink,
                        public KIVOUDPChannel::Delegate,
                        public std::enable_shared_from_this<RoomSessionStub> {
 public:
  struct Result {
    std::string name;
    int32_t code;
  };

  RoomSessionStub() = default;
  ~RoomSessionStub() override;

  // Starts the loopers and the room channel, makes and initialises the
  // engine with `cachedToken`. Call once, right after construction.
  void Start(const std::string& userId, const JQ_NetworkResult& cachedToken);
  // Stops the engine, channel and loopers; idempotent.
  void Stop();

  // Runs `call` on the work looper and waits for its result.
  int OnWork(const std::function<int(KIvoSignalingImpl&)>& call);

  int enterroom(uint32_t roomId);
  bool entered() const { return entered_; }
  uint32_t roomnum() const { return roomnum_; }
  uint64_t tinyId() const;
  // The token record taken from the last token report (to persist it).
  JQ_NetworkResult token() const;
  std::vector<Result> results() const;
  size_t count(const std::string& name, int32_t code) const;

  // KIvoSignalSink (work looper).
  void onRequestToken(int32_t code, const std::string& msg, JQ_NetworkResult* record) override;
  void onRequestACCIP(int32_t code, const std::string& msg, const JQ_GroupVideoQueryAccessBodyRes* body,
                      const JQ_Server& server, JQ_NetworkResult* record) override;
  void onRequestEnterRoom(int32_t code, const std::string& msg, const JQ_CreateRoomAndInRes* result,
                          const JQ_Server& server) override;
  void onRequestHeartBeat(int32_t code, const std::string& msg, uint32_t rtt,
                          const JQ_HeartBeatRes* res) override;
  void onRequestQuitRoom(int32_t code, const std::string& msg) override;
  void onReceiveUserListPush(int32_t code, const std::string& msg,
                             const std::vector<JQ_AccountInfo>* accounts) override;

  // KIVOUDPChannel::Delegate (network looper).
  void OnRecvPb(ZVCopyOnWriteBuffer packet, const sockaddr_storage& from, uint64_t recvMs) override;

 private:
  void Record(const std::string& name, int32_t code);
  void UpdateToken(const JQ_NetworkResult& record);

  std::shared_ptr<ZVCIOLooper> work_;
  std::shared_ptr<ZVCIOLooper> net_;
  std::shared_ptr<KIVOUDPChannel> channel_;
  std::shared_ptr<KIvoSignalingImpl> engine_;
  std::atomic<bool> entered_{false};
  std::atomic<uint32_t> roomnum_{0};
  mutable std::mutex mutex_;
  std::vector<Result> results_;
  JQ_NetworkResult token_;
  bool stopped_ = false;
};

}  // namespace zvmorvik::e2e
