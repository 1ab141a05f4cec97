// Receiving remote media: the dispatch of every UDT packet to the down
// stream of its (tiny id, stream type), the down-stream and receive-loop
// maps (add, remove, drop all), the sender rules of the network loop, the
// remote streams' SEI and first-key-frame reports, the encoded-data
// listener of remote streams and the audio/video sync sources.
#include <arpa/inet.h>

#include <algorithm>
#include <utility>

#include "audio/engine/audio_engine.h"
#include "base/log/zvc_log.h"
#include "base/loop/io_looper.h"
#include "base/time/zvc_time.h"
#include "room/kivo_account_info.h"
#include "room/kivo_network_impl.h"
#include "transport/bbr_bandwidth_est.h"
#include "transport/kivo_down_stream.h"

// A macro rather than a function, so that __FILE__, __LINE__ and __FUNCTION__ expand at the call
// and name the place that logged.
#define ROOM_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {
namespace {

// The pre-entry drop is logged once per interval for the whole process.
std::atomic<uint64_t> g_pre_entry_log_ms{0};

// Streams of these types are the ones that keep a user's receive loop alive in
// EraseDownStreamLocked.
bool IsStreamTypeOfUser(int type) { return type == 1 || type == 2 || type == 3 || type == 7; }

// A server counts as known once it has an address of either family and a nonzero port.
// AcceptSender falls back to the access list while this is false.
bool Recorded(const JQ_Server& server) { return (server.ip != 0 || !server.IPv6.empty()) && server.port != 0; }

// Address and port only: the server kind never travels with a datagram.
bool SameEndpoint(const JQ_Server& a, const JQ_Server& b) {
  // Only the low 16 bits of the ports are compared, so 0x11F90 and 0x1F90 are both port 8080.
  // Differing families never match, even where an IPv6 address maps the same IPv4 one.
  if (a.addr_family != b.addr_family || (a.port & 0xFFFF) != (b.port & 0xFFFF)) return false;
  return a.addr_family == AF_INET6 ? a.IPv6 == b.IPv6 : a.ip == b.ip;
}

// Used for log lines. The IPv6 branch needs exactly 16 bytes because inet_ntop reads that many
// from the pointer; an entry of another length is printed through its IPv4 field instead.
std::string EndpointText(const JQ_Server& server) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (server.addr_family == AF_INET6 && server.IPv6.size() == 16) {
    inet_ntop(AF_INET6, server.IPv6.data(), text, sizeof(text));
  } else {
    in_addr addr{};
    // Assigned without htonl, so the ip field has to be in network byte order already.
    addr.s_addr = server.ip;
    inet_ntop(AF_INET, &addr, text, sizeof(text));
  }
  return std::string(text) + ":" + std::to_string(server.port & 0xFFFF);
}

// True once per `interval` for the clock in `last`.
bool Paced(std::atomic<uint64_t>& last, uint64_t now, uint64_t interval) {
  // Zero means nothing was logged yet, so the first call passes at once. With last at 1000 and an
  // interval of 500, a call at 1500 is still refused and one at 1501 passes.
  uint64_t seen = last.load();
  if (seen != 0 && now - seen <= interval) return false;
  // If several threads get here with the same old value, the exchange lets one of them through;
  // the others get false and stay silent.
  return last.compare_exchange_strong(seen, now);
}

}  // namespace

// ---- sender rules ----

void KIVONetworkImpl::SetAccessServer(const JQ_Server& server) {
  // The network loop's check reads the second copy, recv_access_server_, under recv_gate_mutex_.
  // This first field is written outside that lock, so receive code should not start reading it
  // instead.
  access_server_ = server;
  std::lock_guard<std::mutex> lock(recv_gate_mutex_);
  recv_access_server_ = server;
}

void KIVONetworkImpl::SetReceiveAccessList(const std::vector<JQ_Server>& servers) {
  std::lock_guard<std::mutex> lock(recv_gate_mutex_);
  recv_access_list_ = servers;
}

// Compares the datagram's source with the recorded access server or, while entering with none
// recorded, with the candidate list. When neither applies there is nothing to compare with and the
// packet passes. Both sources are read under recv_gate_mutex_, and the logging happens after it is
// released.
bool KIVONetworkImpl::AcceptSender(const sockaddr_storage& from, uint64_t now) {
  JQ_Server sender;
  sender.from(reinterpret_cast<const sockaddr*>(&from), 0);
  bool accepted = true;
  {
    std::lock_guard<std::mutex> lock(recv_gate_mutex_);
    if (Recorded(recv_access_server_)) {
      // Media comes only through the server that admitted us. This also
      // covers the 3000 ms after a role change once the new server is known.
      accepted = SameEndpoint(recv_access_server_, sender);
    } else if (state_.load() == Statu_EnteringRoom && !recv_access_list_.empty()) {
      // During entry the admitting server is not known yet, so a match with one candidate is
      // enough. As soon as SetAccessServer records a usable server, the branch above takes over
      // and the list is no longer consulted.
      accepted = std::any_of(recv_access_list_.begin(), recv_access_list_.end(),
                             [&](const JQ_Server& s) { return SameEndpoint(s, sender); });
    }
  }
  if (accepted) return true;
  // Each refusal is counted, though only one per interval is logged, so the printed total also
  // covers the packets refused silently in between.
  const uint64_t count = ++rejected_senders_;
  if (Paced(rejected_sender_log_ms_, now, kRejectedSenderLogIntervalMs)) {
    ROOM_LOG(kLevelWarn, "KIVONetwork: recv UDT from unexpected sender %s, dropped (%llu so far)",
             EndpointText(sender).c_str(), static_cast<unsigned long long>(count));
  }
  return false;
}

// Reads the sender sequence from bytes 3 to 6 and the command from bytes 7 and 8, both big-endian,
// and asks the window of this (tiny id, type) whether the number is acceptable. Bytes 00 00 01 02
// give sequence 258. The command only decides whether the packet is passed to the window as a
// copy.
bool KIVONetworkImpl::AcceptNotReplayed(const ZVCopyOnWriteBuffer& packet, uint64_t tinyId, KivoStreamType type,
                                        uint64_t now) {
  if (packet.size() < 9) return true;  // no sender sequence: the parsers drop it
  const uint8_t* p = packet.cdata();
  const uint32_t sender_seq = (uint32_t{p[3]} << 24) | (uint32_t{p[4]} << 16) | (uint32_t{p[5]} << 8) | p[6];
  const bool copy = MediaReplayWindow::IsCopyType(static_cast<uint16_t>((p[7] << 8) | p[8]));
  {
    std::lock_guard<std::mutex> lock(replay_mutex_);
    // The index operator creates the window on the first packet of a key. Each stream type has its
    // own window, so a user's audio and video sequences are judged apart.
    if (replay_windows_[{tinyId, static_cast<int>(type)}].Accept(sender_seq, copy, now)) return true;
  }
  const uint64_t count = ++replayed_packets_;
  if (Paced(replay_log_ms_, now, kRejectedSenderLogIntervalMs)) {
    ROOM_LOG(kLevelWarn, "KIVONetwork: recv UDT [%llu-%d] sender seq %u repeated or too old, dropped (%llu so far)",
             static_cast<unsigned long long>(tinyId), static_cast<int>(type), sender_seq,
             static_cast<unsigned long long>(count));
  }
  return false;
}

// Restarts the windows of one user, or of all users when tinyId is 0. The entries stay in the map
// on purpose: erasing one would let the next packet build an empty window with no memory of
// earlier ranges.
void KIVONetworkImpl::ForgetReplayWindows(uint64_t tinyId) {
  // The windows keep the ranges of the stays they end: the senders' keys
  // outlive the stays, so their old packets still open.
  std::lock_guard<std::mutex> lock(replay_mutex_);
  for (auto& [key, window] : replay_windows_) {
    if (tinyId == 0 || key.first == tinyId) window.Restart();
  }
}

// Packets that are too short or have another first byte pass here, as no room number can be read
// from them. The minimum of 21 bytes is offset 17 plus the four bytes of the number.
bool KIVONetworkImpl::AcceptRoomOf(const ZVCopyOnWriteBuffer& packet, uint64_t tinyId, uint64_t now) {
  // The room number sits in the authenticated head of a v3 packet (bytes
  // 17-20); media sealed for another room of this user, or for an earlier
  // room, is not this room's.
  if (packet.size() < 21 || packet.cdata()[0] != 0x07) return true;
  const uint8_t* p = packet.cdata() + 17;
  // Big-endian: bytes 00 00 30 39 give room 12345.
  const uint32_t room = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  const uint32_t current = room_num_.load();
  // A current room of 0 means there is no number to compare with yet, so the packet goes through.
  if (current == 0 || room == current) return true;
  const uint64_t count = ++other_room_packets_;
  if (Paced(other_room_log_ms_, now, kRejectedSenderLogIntervalMs)) {
    ROOM_LOG(kLevelWarn, "KIVONetwork: recv UDT [%llu] of room %u in room %u, dropped (%llu so far)",
             static_cast<unsigned long long>(tinyId), room, current, static_cast<unsigned long long>(count));
  }
  return false;
}

// ---- dispatch (network loop) ----

void KIVONetworkImpl::OnRecvUDT(ZVCopyOnWriteBuffer buffer, const sockaddr_storage& from, uint64_t tinyId,
                                KivoStreamType type, uint64_t recvMs) {
  // Used only in the log lines below; a packet too short to hold a command shows as 0.
  const uint16_t cmd = buffer.size() >= 9 ? static_cast<uint16_t>((buffer.cdata()[7] << 8) | buffer.cdata()[8]) : 0;
  if (type == KivoStreamTypeNone) {
    ROOM_LOG(kLevelError, "KIVONetwork: recv unkown UDT stream:[%llu-%d-%s] cmd:%d",
             static_cast<unsigned long long>(tinyId), 0, "unknown", static_cast<int>(cmd));
    return;
  }
  const uint64_t now = zvf_gettickcount();
  if (tinyId == 0 || tinyId == local_tiny_id_.load()) {
    if (Paced(self_packet_log_ms_, now, kUnknownPacketLogIntervalMs)) {
      ROOM_LOG(kLevelError, "KIVONetwork: recv UDT tinyid self or 0:%llu-%d cmd:%d",
               static_cast<unsigned long long>(tinyId), static_cast<int>(type), static_cast<int>(cmd));
    }
    return;
  }
  const uint32_t state = state_.load();
  // Either a known room number or a state of at least Statu_EnteringRoom lets packets go on, so
  // media arriving during entry is not lost while the number is still 0.
  if (room_num_.load() == 0 && state < Statu_EnteringRoom) {
    uint64_t seen = g_pre_entry_log_ms.load();
    if ((seen == 0 || now - seen >= kPreEntryLogIntervalMs) && g_pre_entry_log_ms.compare_exchange_strong(seen, now)) {
      // The service may relay media to a member between its token and its
      // enter; the packet is dropped, which is expected, not an error.
      ROOM_LOG(kLevelWarn, "KIVONetwork: recv UDT, but statu[%d] error!!!", static_cast<int>(state));
    }
    return;
  }
  if (!AcceptSender(from, now)) return;
  if (!AcceptRoomOf(buffer, tinyId, now)) return;
  // Kept last of the three checks: a packet from a wrong sender or another room must not create a
  // replay window or use up a sequence number that a genuine packet will carry.
  if (!AcceptNotReplayed(buffer, tinyId, type, now)) return;

  bool first = false;
  uint64_t req_tick = 0;
  std::shared_ptr<KIVODownStream> stream;
  std::shared_ptr<KIVODownStream> made;
  if (!DispatchToDownStream(tinyId, type, now, &first, &req_tick, &stream, &made)) return;
  // Runs after DispatchToDownStream has released its locks, since it takes the user-list mutex
  // itself, and before ReceiveUdtPkg, so the listener is in place when the stream gets its first
  // packet.
  if (made) setRemoteCodecDataProcessingCallback(made, type, tinyId);
  if (first) {
    // First audio is reported whether or not it was requested. For other types the first packet
    // answers a pending request with code 0; with req_tick 0 nobody asked, and nothing is reported
    // here.
    if (type == KivoStreamTypeAudio) {
      CallDelegate([tinyId](Delegate& delegate) { delegate.onRecvFirstAudio(tinyId); });
    } else if (req_tick != 0) {
      CallDelegate([tinyId, type](Delegate& delegate) { delegate.onRequestDownStream(0, "", tinyId, type); });
    }
  }
  // The size must be read before the next line moves the buffer away.
  if (bandwidth_est_) bandwidth_est_->onRecvPacket(recvMs, static_cast<uint16_t>(buffer.size()));
  stream->ReceiveUdtPkg(std::move(buffer), recvMs);
}

// Finds the stream of a packet, or creates it, and returns false only when the stranger cap
// refuses it. Known streams take the short path under the down-stream mutex alone; creation also
// needs the member list. On success stream is set, and made is set only if this call created it.
bool KIVONetworkImpl::DispatchToDownStream(uint64_t tinyId, KivoStreamType type, uint64_t now, bool* first,
                                           uint64_t* reqTick, std::shared_ptr<KIVODownStream>* stream,
                                           std::shared_ptr<KIVODownStream>* made) {
  const _StreamAccount account{tinyId, static_cast<uint16_t>(type)};
  auto mark = [&](_DownStreamInfo& info) {
    // Zero means no packet since the stream was created or since AddDownStreamInternal last
    // cleared the tick. A renewed request therefore makes the next packet count as first again.
    if (info.lastRecvTick == 0) {
      *first = true;
      *reqTick = info.reqTick;
      // For video the tick is set later, by OnRecvFirstIFrame, because a first packet is not yet a
      // key frame.
      if (type == KivoStreamTypeAudio) info.firstDataTick = now;
      ROOM_LOG(kLevelInfo, "KIVONetwork: recv UDT stream:[%llu-%d-%s]", static_cast<unsigned long long>(tinyId),
               static_cast<int>(type), StreamTypeName(type));
    }
    info.lastRecvTick = now;
    *stream = info.stream;
  };
  {
    std::lock_guard<std::recursive_mutex> lock(down_stream_mutex_);
    auto it = down_streams_.find(account);
    if (it != down_streams_.end()) {
      mark(it->second);
      return true;
    }
  }
  // A new stream: the member list decides whether it counts against the
  // cap of streams opened by strangers.
  std::lock_guard<std::recursive_mutex> users(user_list_mutex_);
  // The user-list mutex comes first in the lock order, which is why the block above releases the
  // down-stream mutex instead of keeping it. Another thread may have created the stream in that
  // gap, hence the second lookup.
  std::lock_guard<std::recursive_mutex> lock(down_stream_mutex_);
  auto it = down_streams_.find(account);
  if (it == down_streams_.end()) {
    auto member = [&](uint64_t id) {
      return std::any_of(members_.begin(), members_.end(), [id](const _UserInfo& u) { return u.tinyId == id; });
    };
    if (!member(tinyId)) {
      // Only streams that were never requested and whose owner is not a member count. Once the
      // owner joins the member list, its streams stop counting without further bookkeeping.
      const size_t strangers = static_cast<size_t>(std::count_if(
          down_streams_.begin(), down_streams_.end(),
          [&](const auto& entry) { return entry.second.reqTick == 0 && !member(entry.first.tinyId); }));
      if (strangers >= kMaxStrangerDownStreams) {
        if (Paced(stranger_log_ms_, now, kRejectedSenderLogIntervalMs)) {
          ROOM_LOG(kLevelWarn, "KIVONetwork: recv UDT stream:[%llu-%d] of a non-member, %u such streams open, dropped",
                   static_cast<unsigned long long>(tinyId), static_cast<int>(type), static_cast<unsigned>(strangers));
        }
        return false;
      }
    }
    *made = CreateDownStreamLocked(tinyId, type, 0, 0);
    it = down_streams_.find(account);
  }
  mark(it->second);
  return true;
}

// ---- the maps ----

std::shared_ptr<KIVODownStream> KIVONetworkImpl::CreateDownStreamLocked(uint64_t tinyId, KivoStreamType type,
                                                                        uint64_t reqTick, uint32_t state) {
  auto& loop = receive_loops_[tinyId];
  if (!loop) {
    loop = std::make_shared<ZVCIOLooper>(kDownStreamThreadName, false);
    loop->Start();
  }
  auto stream = std::make_shared<KIVODownStream>(StreamKey(tinyId, type), loop);
  // A weak pointer, so streams held in this object's own map do not keep the object alive in a
  // cycle.
  stream->SetCallback(std::weak_ptr<IKIVODownStreamCallback>(weak_from_this()));
  stream->SetCommonInfo(type, tinyId, room_num_.load());
  _DownStreamInfo info;
  info.stream = stream;
  info.reqTick = reqTick;
  info.state = state;
  down_streams_[_StreamAccount{tinyId, static_cast<uint16_t>(type)}] = info;
  // The size already includes the new stream, so the fifth one is the first to be created with
  // factor 3. This has to precede SetCommonPlayConfig, which hands the record to the stream.
  if (down_streams_.size() >= 5) play_config_.switch_factor_by_number = 3;
  // Copies the record at once; its engine calls run on the stream's loop.
  stream->SetCommonPlayConfig(play_config_, false);
  stream->Start();
  return stream;
}

// Only detaches: the stream and perhaps the loop are handed to the caller, who stops them after
// releasing the mutex. With no such stream, stream and reqTick are left as they were, but the loop
// is still checked.
void KIVONetworkImpl::EraseDownStreamLocked(uint64_t tinyId, KivoStreamType type,
                                            std::shared_ptr<KIVODownStream>* stream,
                                            std::shared_ptr<ZVCIOLooper>* loop, uint64_t* reqTick) {
  auto it = down_streams_.find(_StreamAccount{tinyId, static_cast<uint16_t>(type)});
  if (it != down_streams_.end()) {
    *stream = it->second.stream;
    *reqTick = it->second.reqTick;
    down_streams_.erase(it);
    // Mirrors the threshold in CreateDownStreamLocked: going from five streams to four puts the
    // factor back to 1.
    if (down_streams_.size() < 5) play_config_.switch_factor_by_number = 1;
  }
  const bool left = std::any_of(down_streams_.begin(), down_streams_.end(), [tinyId](const auto& entry) {
    return entry.first.tinyId == tinyId && IsStreamTypeOfUser(entry.first.streamType);
  });
  // A user with audio and big video keeps the loop when audio is removed; removing the video as
  // well releases it.
  if (!left) {
    auto loop_it = receive_loops_.find(tinyId);
    if (loop_it != receive_loops_.end()) {
      *loop = std::move(loop_it->second);
      receive_loops_.erase(loop_it);
    }
  }
}

// Returns the tick of the request that opened or last renewed the stream, or 0 if it was never
// requested or does not exist.
uint64_t KIVONetworkImpl::RemoveDownStreamInternal(const uint64_t& tinyId, const KivoStreamType& type) {
  std::shared_ptr<KIVODownStream> stream;
  std::shared_ptr<ZVCIOLooper> loop;
  uint64_t req_tick = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(down_stream_mutex_);
    EraseDownStreamLocked(tinyId, type, &stream, &loop, &req_tick);
  }
  // Stopping the loop joins its thread: never under the mutex.
  if (stream) stream->Stop();
  if (loop) loop->Stop();
  return req_tick;
}

// With setReqTick the call is a request and opens the stream whatever the member's state says;
// without it, the state must show that the member sends this type. Calling it for an existing
// stream renews it instead of making a second one. Unknown users are ignored.
void KIVONetworkImpl::AddDownStreamInternal(const uint64_t& tinyId, const KivoStreamType& type, bool setReqTick) {
  std::string user_id;
  uint32_t state = 0;
  {
    std::lock_guard<std::recursive_mutex> users(user_list_mutex_);
    auto it = std::find_if(members_.begin(), members_.end(), [&](const _UserInfo& u) { return u.tinyId == tinyId; });
    if (it == members_.end()) return;
    user_id = it->userId;
    state = it->state;
  }
  if (!setReqTick) {
    uint32_t bit = 0;
    switch (type) {
      case KivoStreamTypeAudio: bit = 0x8; break;
      case KivoStreamTypeBigVideo: bit = 0x1; break;
      case KivoStreamTypeSmallVideo: bit = 0x2; break;
      case KivoStreamTypeSubVideo: bit = 0x4; break;
      default: return;
    }
    // For example, state 0x9 holds the bits for audio (0x8) and big video (0x1), so a small video
    // (0x2) ends here without a stream.
    if ((state & bit) == 0) return;
  }
  const uint64_t now = zvf_gettickcount();
  const bool sync_source =
      !user_id.empty() && (user_id == av_sync_audio_user_ || user_id == av_sync_video_user_);
  std::shared_ptr<KIVODownStream> made;
  bool reapply_sync = false;
  {
    std::lock_guard<std::recursive_mutex> lock(down_stream_mutex_);
    auto it = down_streams_.find(_StreamAccount{tinyId, static_cast<uint16_t>(type)});
    if (it == down_streams_.end()) {
      made = CreateDownStreamLocked(tinyId, type, setReqTick ? now : 0, state);
      reapply_sync = sync_source;
    } else {
      _DownStreamInfo& info = it->second;
      // A stream with no request may have been opened by a packet through DispatchToDownStream,
      // which does not set a sync source, so it is applied now. The test must come before the next
      // line overwrites reqTick.
      if (info.reqTick == 0 && sync_source) reapply_sync = true;
      if (setReqTick) info.reqTick = now;
      // Clearing the tick makes the next packet a first one, so OnRecvUDT answers the renewed
      // video request. Without it, a stream already receiving would never report.
      info.lastRecvTick = 0;
      info.state = state;
      info.stream->ResetHasReportRecvFirstIFrame();
    }
  }
  // Both take the user-list mutex, which goes before the down-stream mutex.
  if (reapply_sync) ApplyAVSyncPlaySources();
  if (made) setRemoteCodecDataProcessingCallback(made, type, tinyId);
  if (setReqTick) updateTranscodingConfig();
}

// Empties both maps in one step under the mutex and stops everything from the local copies
// afterwards. Packets arriving meanwhile find empty maps and cannot reach a stream that is being
// stopped.
void KIVONetworkImpl::DropAllDownStreams() {
  std::map<_StreamAccount, _DownStreamInfo> streams;
  std::map<uint64_t, std::shared_ptr<ZVCIOLooper>> loops;
  {
    std::lock_guard<std::recursive_mutex> lock(down_stream_mutex_);
    streams.swap(down_streams_);
    loops.swap(receive_loops_);
    play_config_.switch_factor_by_number = 1;
  }
  for (auto& entry : streams) {
    if (entry.second.stream) entry.second.stream->Stop();
  }
  // All streams are stopped and these references dropped before the first loop is stopped, because
  // several streams can share a loop.
  streams.clear();
  for (auto& entry : loops) {
    if (entry.second) entry.second->Stop();
  }
}

// Takes the user-list mutex, so a caller must not already hold the down-stream mutex alone; that
// would reverse the lock order.
bool KIVONetworkImpl::IsMember(uint64_t tinyId) {
  std::lock_guard<std::recursive_mutex> users(user_list_mutex_);
  return std::any_of(members_.begin(), members_.end(), [tinyId](const _UserInfo& u) { return u.tinyId == tinyId; });
}

// ---- remote streams' reports ----

void KIVONetworkImpl::OnReceiveSEIMessage(std::string streamKey, ZVCopyOnWriteBuffer payload) {
  uint64_t tiny_id = 0;
  int type = 0;
  // The key is the one StreamKey built when the stream was created; a key that cannot be decoded
  // is dropped without a report.
  if (!DecodeStreamKey(streamKey, &tiny_id, &type)) return;
  CallDelegate([tiny_id, type, payload = std::move(payload)](Delegate& delegate) {
    delegate.onRecvSEIMsg(tiny_id, type, payload);
  });
}

void KIVONetworkImpl::OnRecvFirstIFrame(std::string streamKey) {
  uint64_t tiny_id = 0;
  int type = 0;
  if (!DecodeStreamKey(streamKey, &tiny_id, &type)) return;
  ROOM_LOG(kLevelInfo, "KIVONetwork: OnRecvFirstIFrame %llu-%d", static_cast<unsigned long long>(tiny_id), type);
  // The delegate and the report live on the work loop.
  PostOnWork([tiny_id, type](KIVONetworkImpl& self) {
    auto delegate = self.LockDelegate();
    if (!delegate) return;
    {
      std::lock_guard<std::recursive_mutex> lock(self.down_stream_mutex_);
      auto it = self.down_streams_.find(_StreamAccount{tiny_id, static_cast<uint16_t>(type)});
      // The stream may have been removed before this task runs. The tick is then skipped, but the
      // delegate is still told about the frame.
      if (it != self.down_streams_.end()) it->second.firstDataTick = zvf_gettickcount();
    }
    // Called after the lock's scope has ended, so the delegate does not run under the down-stream
    // mutex.
    delegate->onRecvFirstVideo(tiny_id, static_cast<KivoStreamType>(type));
  });
}

// ---- encoded-data listener and sync sources ----

void KIVONetworkImpl::setRemoteCodecDataProcessingCallback(std::shared_ptr<KIVODownStream> stream,
                                                           const KivoStreamType& type, const uint64_t& tinyId) {
  std::string user_id;
  {
    std::lock_guard<std::recursive_mutex> users(user_list_mutex_);
    auto it = std::find_if(members_.begin(), members_.end(), [&](const _UserInfo& u) { return u.tinyId == tinyId; });
    if (it != members_.end()) user_id = it->userId;
  }
  // Loaded once, so the parameters carry one consistent listener even if codec_bridge_ is replaced
  // meanwhile.
  auto listener = codec_bridge_.load();
  if (type == KivoStreamTypeAudio) {
    morvik::basic::AudioCodecDataProcessingCallbackParams params;
    params.callback = listener;
    params.user_id = user_id;
    audio::AudioEngine::GetInstance()->SetRemoteStreamAudioCodecDataProcessingCallbackParams(std::to_string(tinyId),
                                                                                             params);
  } else if (stream) {
    morvik::basic::VideoCodecDataProcessingCallbackParams params;
    params.callback = listener;
    params.user_id = user_id;
    stream->SetVideoCodecDataProcessingCallbackParams(params);
  }
}

// Sets the listener for a batch of users, taking the user ids from the argument rather than the
// member list. Video needs an open stream, whereas the audio parameters are set for each user even
// with no audio stream in the map.
void KIVONetworkImpl::setRemoteCodecDataProcessingCallback(const std::vector<_KIVOAccountInfo>& users) {
  std::map<_StreamAccount, _DownStreamInfo> streams;
  {
    std::lock_guard<std::recursive_mutex> lock(down_stream_mutex_);
    // Copying the map keeps the streams alive through their shared pointers and lets the calls
    // below run without the mutex.
    streams = down_streams_;
  }
  auto listener = codec_bridge_.load();
  for (const _KIVOAccountInfo& user : users) {
    for (KivoStreamType type : {KivoStreamTypeBigVideo, KivoStreamTypeSmallVideo, KivoStreamTypeSubVideo}) {
      auto it = streams.find(_StreamAccount{user.tinyId, static_cast<uint16_t>(type)});
      if (it == streams.end() || !it->second.stream) continue;
      morvik::basic::VideoCodecDataProcessingCallbackParams params;
      params.callback = listener;
      params.user_id = user.userId;
      it->second.stream->SetVideoCodecDataProcessingCallbackParams(params);
    }
    morvik::basic::AudioCodecDataProcessingCallbackParams params;
    params.callback = listener;
    params.user_id = user.userId;
    audio::AudioEngine::GetInstance()->SetRemoteStreamAudioCodecDataProcessingCallbackParams(
        std::to_string(user.tinyId), params);
  }
}

// Runs on the work loop and remembers the pair, so that AddDownStreamInternal can apply it again
// when a stream of either user opens later. An empty video id clears both names.
void KIVONetworkImpl::setAVSyncPlaySources(const std::string& audioUserId, const std::string& videoUserId) {
  RunOnWork([audioUserId, videoUserId](KIVONetworkImpl& self) {
    ROOM_LOG(kLevelInfo, "KIVONetwork: setAVSyncPlaySources audioUserId:%s, videoUserId:%s", audioUserId.c_str(),
             videoUserId.c_str());
    if (videoUserId.empty()) {
      self.av_sync_audio_user_.clear();
      self.av_sync_video_user_.clear();
      return;
    }
    self.av_sync_audio_user_ = audioUserId;
    self.av_sync_video_user_ = videoUserId;
    self.ApplyAVSyncPlaySources();
  });
}

// Turns the stored user ids into tiny ids and gives the video user's big stream its audio source.
// It does nothing while that user is not a member or has no big stream. An audio user not found
// among the members leaves the id empty, and it is passed on like that.
void KIVONetworkImpl::ApplyAVSyncPlaySources() {
  if (av_sync_video_user_.empty()) return;
  uint64_t video_tiny_id = 0;
  bool video_member = false;
  std::string audio_tiny_id;
  std::shared_ptr<KIVODownStream> big;
  {
    std::lock_guard<std::recursive_mutex> users(user_list_mutex_);
    for (const _UserInfo& u : members_) {
      if (u.userId == av_sync_video_user_) {
        video_tiny_id = u.tinyId;
        video_member = true;
      }
      // The stream is given the tiny id in decimal text, the same form under which the audio
      // engine is addressed above, not the user id.
      if (!av_sync_audio_user_.empty() && u.userId == av_sync_audio_user_) audio_tiny_id = std::to_string(u.tinyId);
    }
    if (!video_member) return;
    // Nested inside the user-list lock, in the same order as in DispatchToDownStream. The stream
    // itself is called only after both are released.
    std::lock_guard<std::recursive_mutex> lock(down_stream_mutex_);
    auto it = down_streams_.find(_StreamAccount{video_tiny_id, static_cast<uint16_t>(KivoStreamTypeBigVideo)});
    if (it != down_streams_.end()) big = it->second.stream;
  }
  if (big) big->SetAVSyncPlayAudioSource(audio_tiny_id);
}

// ---- views for tests and benchmarks ----

std::shared_ptr<KIVODownStream> KIVONetworkImpl::downStreamOf(uint64_t tinyId, KivoStreamType type) {
  _DownStreamInfo info;
  return downStreamInfoOf(tinyId, type, &info) ? info.stream : nullptr;
}

// Copies the entry under the mutex, so later changes to its ticks or state do not show in the
// copy. On false, info is left untouched.
bool KIVONetworkImpl::downStreamInfoOf(uint64_t tinyId, KivoStreamType type, _DownStreamInfo* info) {
  std::lock_guard<std::recursive_mutex> lock(down_stream_mutex_);
  auto it = down_streams_.find(_StreamAccount{tinyId, static_cast<uint16_t>(type)});
  if (it == down_streams_.end()) return false;
  *info = it->second;
  return true;
}

size_t KIVONetworkImpl::downStreamCount() {
  std::lock_guard<std::recursive_mutex> lock(down_stream_mutex_);
  return down_streams_.size();
}

size_t KIVONetworkImpl::receiveLoopCount() {
  std::lock_guard<std::recursive_mutex> lock(down_stream_mutex_);
  return receive_loops_.size();
}

uint32_t KIVONetworkImpl::playConfigSwitchFactorByNumber() {
  std::lock_guard<std::recursive_mutex> lock(down_stream_mutex_);
  return play_config_.switch_factor_by_number;
}

// Replaces the whole record, including switch_factor_by_number. Streams created afterwards receive
// it; nothing is pushed here to those already open, and the next crossing of the five-stream
// threshold sets the factor again.
void KIVONetworkImpl::setPlayConfigForTesting(const _KIVOCommonPlayConfigParam& config) {
  std::lock_guard<std::recursive_mutex> lock(down_stream_mutex_);
  play_config_ = config;
}

}  // namespace zvmorvik
