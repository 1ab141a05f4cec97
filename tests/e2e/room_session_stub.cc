/*
 * Drives a signaling engine through entering a room and keeps what it reports, so another thread
 * can ask for the outcome. Start brings up two loopers, the UDP channel and then the engine, and
 * calls into the engine are posted to the work loop. Received packets take the same route:
 * OnRecvPb hands them to the work loop, the engine parses them and answers through the onRequest
 * callbacks. Those record each code and, on success, update the token, the channel's key and its
 * target address. Start must come before any engine call, and none may follow Stop.
 */
#include "room_session_stub.h"

#include <arpa/inet.h>

#include <cstring>
#include <future>

namespace zvmorvik::e2e {

namespace {

// A non-empty IPv6 field wins over the IPv4 one. The port is converted to network order, so 8000
// (0x1F40) is stored as the bytes 1F 40, while the IPv4 address is copied unchanged and must
// already be in network order.
sockaddr_storage ToSockaddr(const JQ_Server& server) {
  sockaddr_storage addr{};
  if (!server.IPv6.empty()) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(server.port));
    // At most 16 bytes are copied, the size of sin6_addr; a shorter address leaves the rest zero.
    std::memcpy(&in6->sin6_addr, server.IPv6.data(), std::min<size_t>(16, server.IPv6.size()));
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&addr);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(server.port));
    in4->sin_addr.s_addr = server.ip;
  }
  return addr;
}

}  // namespace

RoomSessionStub::~RoomSessionStub() { Stop(); }

// The object must already be owned by a shared_ptr, since shared_from_this is used to register it
// as delegate and sink.
void RoomSessionStub::Start(const std::string& userId, const JQ_NetworkResult& cachedToken) {
  work_ = std::make_shared<ZVCIOLooper>("KivoWorkThread", false);
  net_ = std::make_shared<ZVCIOLooper>("KivoNetThread", true);
  work_->Start();
  net_->Start();
  channel_ = std::make_shared<KIVOUDPChannel>(net_, false);
  channel_->SetDelegate(std::static_pointer_cast<KIVOUDPChannel::Delegate>(shared_from_this()));
  channel_->Start();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    token_ = cachedToken;
  }
  auto engine = KIvoSignalingImpl::create(work_, net_, channel_,
                                         std::static_pointer_cast<KIvoSignalSink>(shared_from_this()));
  // engine_ is read and written only on the work loop: received packets may
  // already be queued there.
  std::promise<void> set;
  work_->PostTask(ZV_FROM_HERE, [&] {
    engine_ = engine;
    set.set_value();
  });
  // The task holds references to locals of this function, so Start must not go on until it has
  // run; OnWork below also needs engine_ set.
  set.get_future().wait();
  OnWork([&](KIvoSignalingImpl& engine) {
    UserAccount account;
    account.sdkAppId = 1400000001;
    account.userId = userId;
    account.userSig = "signature-of-" + userId;
    return engine.init(account, JQ_SdkCommInfo(), cachedToken, std::weak_ptr<KIVOIMsgChannelDelegate>());
  });
}

void RoomSessionStub::Stop() {
  // work_ is null if Start never ran, and then there is nothing to stop.
  if (stopped_ || !work_) return;
  stopped_ = true;
  // The engine goes on its own loop, then the channel, then the loopers.
  std::promise<void> done;
  work_->PostTask(ZV_FROM_HERE, [this, &done] {
    engine_.reset();
    done.set_value();
  });
  done.get_future().wait();
  channel_->Close();
  channel_.reset();
  work_->Stop();
  net_->Stop();
}

// Blocks the caller until the loop has run the call, which is why capturing locals by reference
// works. Calling it from the work loop itself would wait for a task that loop cannot reach.
int RoomSessionStub::OnWork(const std::function<int(KIvoSignalingImpl&)>& call) {
  std::promise<int> result;
  work_->PostTask(ZV_FROM_HERE, [&] { result.set_value(call(*engine_)); });
  return result.get_future().get();
}

// The return value is only the engine's immediate answer; the outcome arrives later in
// onRequestEnterRoom, which sets entered_.
int RoomSessionStub::enterroom(uint32_t roomId) {
  return OnWork([roomId](KIvoSignalingImpl& engine) {
    EnterRoomPara para;
    para.uint32_groupid = roomId;
    para.uint32_role = 20;
    return engine.enterroom(para);
  });
}

// Until a token report succeeds, this is the id from the cached token given to Start.
uint64_t RoomSessionStub::tinyId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return token_.uint64_tinyid;
}

JQ_NetworkResult RoomSessionStub::token() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return token_;
}

std::vector<RoomSessionStub::Result> RoomSessionStub::results() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return results_;
}

size_t RoomSessionStub::count(const std::string& name, int32_t code) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  // Name and code must both match: with enter/0, enter/-1 and token/0 recorded, count("enter", 0)
  // is 1.
  for (const auto& r : results_) n += r.name == name && r.code == code ? 1 : 0;
  return n;
}

void RoomSessionStub::Record(const std::string& name, int32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  results_.push_back({name, code});
}

void RoomSessionStub::UpdateToken(const JQ_NetworkResult& record) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    token_ = record;
  }
  // The room channel is keyed with the token's key and tag length.
  channel_->SetEncryptParam(ZVCopyOnWriteBuffer(record.str_token_key.data(), record.str_token_key.size()),
                            record.uint32_encrypt_param);
}

void RoomSessionStub::onRequestToken(int32_t code, const std::string&, JQ_NetworkResult* record) {
  Record("token", code);
  if (code == 0 && record != nullptr) UpdateToken(*record);
}

void RoomSessionStub::onRequestACCIP(int32_t code, const std::string&,
                                     const JQ_GroupVideoQueryAccessBodyRes* body, const JQ_Server&,
                                     JQ_NetworkResult* record) {
  Record("accip", code);
  if (code != 0 || body == nullptr) return;
  channel_->SetEncrypt(body->uint32_nocrypt == 0);
  if (record != nullptr) UpdateToken(*record);
  // Only the first access server is used; an empty list leaves the channel's target as it was.
  if (!body->rpt_access_server.empty()) {
    const sockaddr_storage addr = ToSockaddr(body->rpt_access_server.front());
    channel_->SetDefaultToAddr(addr);
  }
}

void RoomSessionStub::onRequestEnterRoom(int32_t code, const std::string&,
                                         const JQ_CreateRoomAndInRes* result, const JQ_Server& server) {
  // Recorded before the checks, so failed attempts can be counted too.
  Record("enter", code);
  if (code != 0 || result == nullptr) return;
  channel_->SetDefaultToAddr(ToSockaddr(server));
  // Stored before entered_, so a thread that sees entered() true also reads the new room number.
  roomnum_ = result->uint32_roomnum;
  entered_ = true;
}

void RoomSessionStub::onRequestHeartBeat(int32_t code, const std::string&, uint32_t,
                                         const JQ_HeartBeatRes*) {
  Record("heartbeat", code);
}

void RoomSessionStub::onRequestQuitRoom(int32_t code, const std::string&) { Record("quit", code); }

void RoomSessionStub::onReceiveUserListPush(int32_t code, const std::string&,
                                            const std::vector<JQ_AccountInfo>*) {
  Record("userlist", code);
}

void RoomSessionStub::OnRecvPb(ZVCopyOnWriteBuffer packet, const sockaddr_storage& from, uint64_t recvMs) {
  // A weak pointer keeps queued packets from prolonging the stub's life. The engine check drops
  // packets that run before Start has set engine_ or after Stop has reset it.
  std::weak_ptr<RoomSessionStub> weak = weak_from_this();
  work_->PostTask(ZV_FROM_HERE, [weak, packet, from, recvMs] {
    auto self = weak.lock();
    if (self && self->engine_) self->engine_->incomming(packet, from, recvMs);
  });
}

}  // namespace zvmorvik::e2e
