// Down-stream subscription: the facade's request and cancel operations, the
// big/small switch, the set-video-receive list that tells the service what
// to forward, and the periodic check that drops streams nobody asked for or
// that never deliver.
#include <algorithm>
#include <utility>

#include "base/log/zvc_log.h"
#include "base/loop/io_looper.h"
#include "base/time/zvc_time.h"
#include "room/kivo_network_impl.h"
#include "telemetry/online_log.h"
#include "transport/kivo_down_stream.h"

// Keeps three things in step: recvBits, the record per member of what is wanted; down_streams_,
// the streams that exist; and the list the service forwards by. Public calls move to the work
// loop, change the first two and, if recvBits changed, schedule the list through
// RequestVideoFullList. The list is rebuilt from both records when it is sent, so it reflects the
// state at that time. The time-out check compares the records with the data that really arrives,
// removes streams and repeats the list. user_list_mutex_ guards the members and down_stream_mutex_
// the streams; the code here takes them one after the other.
#define ROOM_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {
namespace {

// recvBits / receive-mask bit of a stream type (0: none).
uint32_t ReceiveBitOf(int type) {
  // These bits match the publish bits in a member's state, which is why the two can be compared
  // directly further down.
  switch (type) {
    case KivoStreamTypeAudio: return 0x8;
    case KivoStreamTypeBigVideo: return 0x1;
    case KivoStreamTypeSmallVideo: return 0x2;
    case KivoStreamTypeSubVideo: return 0x4;
    default: return 0;
  }
}

// The leading space belongs to the text: the log line ends in "streamType: audio".
const char* OnlineTypeText(int type) {
  switch (type) {
    case KivoStreamTypeAudio: return " audio";
    case KivoStreamTypeBigVideo: return " big video";
    case KivoStreamTypeSmallVideo: return " small video";
    case KivoStreamTypeSubVideo: return " sub video";
    default: return " unknown";
  }
}

void SubscriptionOnlineLog(const char* what, uint64_t tinyId, int type) {
  const std::string text = std::string("Remote-KIVONetwork: ") + what + " stream, tinyID:" + std::to_string(tinyId) +
                           " streamType:" + OnlineTypeText(type);
  morvik::monitor::OnlineLog(2, text.c_str(), "", 0, nullptr);
}

}  // namespace

// ---- facade operations ----

void KIVONetworkImpl::RequestDownStream(uint64_t tinyId, KivoStreamType type, bool setReqTick) {
  if (tinyId == 0 || type == KivoStreamTypeNone) return;
  RunOnWork([tinyId, type, setReqTick](KIVONetworkImpl& self) {
    // No list is sent when recvBits did not change, so repeating a request for a stream already
    // recorded costs no signaling.
    if (!self.RequestOneDownStream(tinyId, type, setReqTick)) return;
    SubscriptionOnlineLog("RequestDownStream", tinyId, type);
    self.RequestVideoFullList(100);
  });
}

void KIVONetworkImpl::RequestDownStream(const std::vector<std::pair<uint64_t, KivoStreamType>>& streams,
                                        bool setReqTick) {
  std::vector<std::pair<uint64_t, KivoStreamType>> list;
  for (const auto& pair : streams) {
    // Invalid pairs are dropped one by one; the rest of the list is still requested.
    if (pair.first != 0 && pair.second != KivoStreamTypeNone) list.push_back(pair);
  }
  RunOnWork([list = std::move(list), setReqTick](KIVONetworkImpl& self) {
    bool changed = false;
    // The call stands left of || so that it runs for each pair; the other way round, the first
    // change would skip the remaining requests.
    for (const auto& [tiny_id, type] : list) changed = self.RequestOneDownStream(tiny_id, type, setReqTick) || changed;
    if (changed) self.RequestVideoFullList(100);
  });
}

void KIVONetworkImpl::CancelDownStream(uint64_t tinyId, KivoStreamType type, bool muteStream) {
  RunOnWork([tinyId, type, muteStream](KIVONetworkImpl& self) {
    // The removal happens in either case; muteStream decides only whether a changed record is also
    // logged and sent to the service. The list form below sends the list after any change.
    if (self.CancelOneDownStream(tinyId, type, muteStream, false) && muteStream) {
      SubscriptionOnlineLog("CancelDownStream", tinyId, type);
      self.RequestVideoFullList(300);
    }
    self.updateTranscodingConfig();
  });
}

void KIVONetworkImpl::CancelDownStream(const std::vector<std::pair<uint64_t, KivoStreamType>>& streams,
                                       bool muteStream) {
  RunOnWork([streams, muteStream](KIVONetworkImpl& self) {
    bool changed = false;
    for (const auto& [tiny_id, type] : streams) {
      // As in the request list, the call comes before || so that each stream is cancelled.
      changed = self.CancelOneDownStream(tiny_id, type, muteStream, true) || changed;
    }
    if (changed) self.RequestVideoFullList(300);
    self.updateTranscodingConfig();
  });
}

void KIVONetworkImpl::SetPriorRemoteVideoStreamType(KivoStreamType type) {
  RunOnWork([type](KIVONetworkImpl& self) {
    ROOM_LOG(kLevelInfo, "KIVONetwork: SetPriorRemoteVideoStreamType stream %d", static_cast<int>(type));
    // Any type other than big or small video is stored as 2.
    self.prior_remote_video_type_ = (type == KivoStreamTypeBigVideo || type == KivoStreamTypeSmallVideo) ? type : 2;
  });
}

bool KIVONetworkImpl::RequestOneDownStream(uint64_t tinyId, KivoStreamType type, bool setReqTick) {
  ROOM_LOG(kLevelInfo, "KIVONetwork: RequestDownStream stream:%llu-%d-%s", static_cast<unsigned long long>(tinyId),
           static_cast<int>(type), StreamTypeName(type));
  uint32_t before = 0;
  uint32_t after = 0;
  uint32_t state = 0;
  {
    std::lock_guard<std::recursive_mutex> users(user_list_mutex_);
    _UserInfo* user = FindMemberLocked(tinyId);
    // An unknown user gets no stream at all, and false keeps the callers from sending a list.
    if (user == nullptr) return false;
    before = user->recvBits;
    state = user->state;
    if (type == KivoStreamTypeBigVideo || type == KivoStreamTypeSmallVideo) {
      user->reqVideoType = type;
      // The wanted size is always remembered in reqVideoType, but recvBits changes only if video
      // is already being received or the caller asks for it now. Big and small exclude each other:
      // 0x9 (audio and big) with a request for small becomes 0xA.
      if ((user->recvBits & 0x3) || setReqTick) {
        user->recvBits = (user->recvBits & ~0x3u) | (type == KivoStreamTypeBigVideo ? 0x1 : 0x2);
      }
    } else if (type == KivoStreamTypeAudio || type == KivoStreamTypeSubVideo) {
      user->recvBits |= ReceiveBitOf(type);
    }
    after = user->recvBits;
  }
  if (type == KivoStreamTypeAudio || type == KivoStreamTypeSubVideo) {
    AddDownStreamInternal(tinyId, type, setReqTick);
  } else if (type == KivoStreamTypeBigVideo || type == KivoStreamTypeSmallVideo) {
    // Tests the bits from before this call, since recvBits may just have gained one. If video was
    // already received, this is a switch and setReqTick only forces the request; if not, a stream
    // is added only with setReqTick.
    if (before & 0x3) {
      AddBigSmallDownStream(tinyId, type, state, setReqTick);
    } else if (setReqTick) {
      AddBigSmallDownStream(tinyId, type, state, true);
    }
  }
  return after != before;
}

bool KIVONetworkImpl::CancelOneDownStream(uint64_t tinyId, KivoStreamType type, bool muteStream, bool listForm) {
  ROOM_LOG(kLevelInfo, "KIVONetwork: CancelDownStream stream:%llu-%d-%s", static_cast<unsigned long long>(tinyId),
           static_cast<int>(type), StreamTypeName(type));
  // Removal and delegate call happen before the member lookup, so they also take place for a user
  // who has already left.
  RemoveDownStreamInternal(tinyId, type);
  CallDelegate([tinyId, type](Delegate& delegate) { delegate.onCancelDownStream(0, "", tinyId, type); });
  std::lock_guard<std::recursive_mutex> users(user_list_mutex_);
  _UserInfo* user = FindMemberLocked(tinyId);
  if (user == nullptr) return false;
  const uint32_t before = user->recvBits;
  const uint32_t state = user->state;
  bool clear = false;
  switch (type) {
    case KivoStreamTypeAudio: clear = true; break;
    case KivoStreamTypeBigVideo:
    case KivoStreamTypeSmallVideo:
      if (listForm) {
        // The list form keeps the bit only while the user's video is muted (0x10) and muteStream
        // is off.
        clear = muteStream || (state & 0x10) == 0;
      } else {
        // Without muteStream a stream the user does not publish, or has
        // muted, stays recorded as received.
        const uint32_t mask = type == KivoStreamTypeBigVideo ? 0x11 : 0x12;
        // For big video the mask is 0x11 and the bit is cleared when only 0x1 is set, meaning
        // published and not muted. State 0x1 gives 0x1 and clears; 0x11 (muted) and 0x0 (not
        // published) do not match and keep the bit.
        clear = muteStream || (state & mask) == (mask & 0x3);
      }
      break;
    // 0x4 is sub video published and 0x20 is sub video muted, so the single form clears the bit
    // for a stream that is published and not muted.
    case KivoStreamTypeSubVideo: clear = listForm || muteStream || (state & 0x24) == 0x4; break;
    default: break;
  }
  if (clear) {
    user->recvBits &= ~ReceiveBitOf(type);
    // reqVideoType goes only together with the bit, so a stream still recorded as received keeps
    // its wanted size.
    if (type == KivoStreamTypeBigVideo || type == KivoStreamTypeSmallVideo) user->reqVideoType = 0;
  }
  return user->recvBits != before;
}

// ---- the big/small switch ----

void KIVONetworkImpl::AddBigSmallDownStream(const uint64_t& tinyId, const KivoStreamType& type, const uint32_t& state,
                                            bool force) {
  const uint64_t id = tinyId;
  // Swapping keeps a request: the new stream is requested when the removed
  // one was, or when forced.
  auto swap = [&](KivoStreamType from, KivoStreamType to) {
    // The old stream's request tick is read by removing it, so the removal must come first. A
    // non-zero tick, or force, makes the new stream a requested one.
    const uint64_t req_tick = RemoveDownStreamInternal(id, from);
    AddDownStreamInternal(id, to, req_tick != 0 || force);
  };
  const bool big = (state & 0x1) != 0;
  const bool small = (state & 0x2) != 0;
  // The wanted size wins if it is published; otherwise the other published size takes its place.
  // With state 0x1 and a wish for small video, the big stream is kept and the small one removed.
  // With neither published, nothing changes unless forced, and then the wanted size is set up in
  // advance.
  if (type == KivoStreamTypeSmallVideo) {
    if (small) {
      swap(KivoStreamTypeBigVideo, KivoStreamTypeSmallVideo);
    } else if (big) {
      swap(KivoStreamTypeSmallVideo, KivoStreamTypeBigVideo);
    } else if (force) {
      RemoveDownStreamInternal(id, KivoStreamTypeBigVideo);
      AddDownStreamInternal(id, KivoStreamTypeSmallVideo, true);
    }
    return;
  }
  if (big) {
    swap(KivoStreamTypeSmallVideo, KivoStreamTypeBigVideo);
  } else if (small) {
    swap(KivoStreamTypeBigVideo, KivoStreamTypeSmallVideo);
  } else if (force) {
    // Big video is asked for even when nothing is published yet.
    const KivoStreamType other = type == KivoStreamTypeBigVideo ? KivoStreamTypeSmallVideo : KivoStreamTypeBigVideo;
    RemoveDownStreamInternal(id, other);
    AddDownStreamInternal(id, type, true);
  }
}

// ---- the set-video-receive list ----

JQ_AccountInfo KIVONetworkImpl::GetVideoReceive(const uint64_t& tinyId, const uint32_t& state,
                                                const uint32_t& recvBits) {
  // Must run under down_stream_mutex_. Besides its result it reports through exists whether there
  // is an entry at all, so the conditions below have to call it before they read exists.
  auto requested = [&](KivoStreamType type, bool* exists) {
    auto it = down_streams_.find(_StreamAccount{tinyId, static_cast<uint16_t>(type)});
    *exists = it != down_streams_.end();
    return *exists && it->second.reqTick != 0;
  };
  uint32_t mask = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(down_stream_mutex_);
    bool exists = false;
    // Big or small counts if the stream was requested, or if it exists and recvBits records it.
    if (requested(KivoStreamTypeBigVideo, &exists) || (exists && (recvBits & 0x1))) mask |= 0x1;
    if (requested(KivoStreamTypeSmallVideo, &exists) || (exists && (recvBits & 0x2))) mask |= 0x2;
    if ((mask & 0x3) == 0x3) {
      ROOM_LOG(kLevelError, "KIVONetwork: GetVideoReceive ERROR, set video receive big & small ???");
      mask &= ~0x3u;
      // Only one size may be sent. Small wins if it is both wanted and published, otherwise big is
      // taken.
      mask |= ((recvBits & 0x2) && (state & 0x2)) ? 0x2 : 0x1;
    } else if ((mask & 0x3) == 0 && (recvBits & 0x3)) {
      // With no matching entry, recvBits alone decides, so a wanted stream is asked for before it
      // exists locally. Example: recvBits 0xA with no entries gives 0x2 here and 0xA once audio is
      // added.
      mask |= (recvBits & 0x1) ? 0x1 : 0x2;
    }
    // Sub video and audio have no rival size, so either the record or a request is enough.
    if ((recvBits & 0x4) || requested(KivoStreamTypeSubVideo, &exists)) mask |= 0x4;
    if (requested(KivoStreamTypeAudio, &exists) || (recvBits & 0x8)) mask |= 0x8;
  }
  JQ_AccountInfo account;
  account.uint64_tinyid = tinyId;
  account.uint32_member_ext = 0;
  account.uint32_stream_bits = mask;
  return account;
}

void KIVONetworkImpl::RequestVideoFullList(uint32_t delayMs) {
  // Changes within the delay collapse into one list.
  if (video_full_list_task_id_ != 0) work_looper_->CancelPeriodTask(static_cast<int>(video_full_list_task_id_));
  const int id = DelayOnWork(static_cast<int>(delayMs), [](KIVONetworkImpl& self) {
    // Cleared first, so a later call does not try to cancel a task that has already run. A new
    // call replaces a waiting one and its delay starts afresh: a 300 ms call during a 100 ms wait
    // moves the list to 300 ms from then.
    self.video_full_list_task_id_ = 0;
    self.SendVideoFullList();
  });
  video_full_list_task_id_ = id > 0 ? static_cast<uint32_t>(id) : 0;
}

void KIVONetworkImpl::SendVideoFullList() {
  std::vector<_UserInfo> members = membersSnapshot();
  auto signaling = signaling_;
  if (!signaling) return;
  // One member wanting sub video is enough to set the flag for the whole request, which goes out
  // ahead of the per-member list.
  const bool sub = std::any_of(members.begin(), members.end(), [](const _UserInfo& u) { return (u.recvBits & 0x4) != 0; });
  signaling->requestVideoData(sub ? 1 : 0, {});
  std::vector<JQ_AccountInfo> list;
  list.reserve(members.size());
  for (const _UserInfo& user : members) {
    // Members with nothing to receive are listed too, with mask 0, so the list states what is no
    // longer wanted.
    list.push_back(GetVideoReceive(user.tinyId, user.state, user.recvBits));
    ROOM_LOG(kLevelInfo, "KIVONetwork: requestSetVideoReceive %llu %X", static_cast<unsigned long long>(user.tinyId),
             list.back().uint32_stream_bits);
  }
  if (!list.empty()) signaling->requestSetVideoReceive(list, 2, 500);
}

void KIVONetworkImpl::onRequestVideoData(int32_t code, const std::string&) {
  // The result is only logged. Requested streams that stay silent are picked up by
  // CheckRequestVideoTimeout, which sends the list again.
  ROOM_LOG(kLevelInfo, "KIVONetwork: request video data ret:%u", static_cast<unsigned>(code));
}

// ---- the time-out check ----

void KIVONetworkImpl::CheckRequestVideoTimeout() {
  if (state_.load() != Statu_InRoom) return;
  // Copied before down_stream_mutex_ is taken. The pointers member_of returns point into this copy
  // and hold until the method ends.
  const std::vector<_UserInfo> members = membersSnapshot();
  auto member_of = [&](uint64_t tinyId) -> const _UserInfo* {
    auto it = std::find_if(members.begin(), members.end(), [tinyId](const _UserInfo& u) { return u.tinyId == tinyId; });
    return it == members.end() ? nullptr : &*it;
  };
  bool retry = false;
  std::vector<_StreamAccount> removed;
  std::vector<std::shared_ptr<KIVODownStream>> streams;
  std::vector<std::shared_ptr<ZVCIOLooper>> loops;
  {
    std::lock_guard<std::recursive_mutex> lock(down_stream_mutex_);
    const uint64_t now = zvf_gettickcount();
    for (auto& [account, info] : down_streams_) {
      const unsigned long long id = account.tinyId;
      const int type = account.streamType;
      // An unrequested stream that once had data and then fell silent is removed without looking
      // at the user, so it also goes when the user has left.
      if (info.reqTick == 0 && info.lastRecvTick != 0 && now >= info.lastRecvTick + kUnrequestedSilenceMs) {
        ROOM_LOG(kLevelWarn,
                 "KIVONetwork: remove downStream %llu-%d: No video has been requested, and no data has been received "
                 "for more than 10 seconds",
                 id, type);
        // Only noted here: erasing from down_streams_ inside this loop would invalidate its
        // iterator.
        removed.push_back(account);
        continue;
      }
      const _UserInfo* user = member_of(account.tinyId);
      if (user == nullptr || (user->state & 0x80)) continue;
      if (info.reqTick == 0) {
        // Data still arriving, though nobody requested it, for longer than kUnrequestedDataMs
        // after the first data: the stream is removed and a new list is sent, since the service is
        // evidently still forwarding it.
        if (info.firstDataTick != 0 && now > info.firstDataTick + kUnrequestedDataMs && info.lastRecvTick != 0 &&
            now <= info.lastRecvTick + kUnrequestedDataMs) {
          ROOM_LOG(kLevelWarn, "KIVONetwork: remove downStream %llu-%d: No video requested, but still recving data", id,
                   type);
          removed.push_back(account);
          retry = true;
        }
        continue;
      }
      if (now < info.lastRecvTick + kRequestedSilenceMs) continue;
      uint32_t publish = 0;
      uint32_t mute = 0;
      switch (type) {
        case KivoStreamTypeAudio: publish = 0x8; mute = 0x40; break;
        case KivoStreamTypeBigVideo: publish = 0x1; mute = 0x10; break;
        case KivoStreamTypeSmallVideo: publish = 0x2; mute = 0x10; break;
        case KivoStreamTypeSubVideo: publish = 0x4; mute = 0x20; break;
        default: break;
      }
      const bool published = publish == 0 || (user->state & publish) != 0;
      const bool muted = mute != 0 && (user->state & mute) != 0;
      if (!published || muted) {
        // Restarts the silence window, so when the user publishes or unmutes, the stream again has
        // the full kRequestedSilenceMs before it counts as silent.
        info.lastRecvTick = now;  // nothing is expected on it
      } else {
        // The user publishes and is not muted, yet nothing arrives: the stream stays and the list
        // is sent again.
        retry = true;
      }
      if (info.lastRecvTick == 0 && now >= info.reqTick + kRequestedNeverMs) {
        ROOM_LOG(kLevelWarn, "KIVONetwork: remove downStream %llu-%d: Requested, never receive data, more than 45s", id,
                 type);
        info.reqTick = now;
      }
    }
    for (const _StreamAccount& account : removed) {
      std::shared_ptr<KIVODownStream> stream;
      std::shared_ptr<ZVCIOLooper> loop;
      uint64_t req_tick = 0;
      // Hands out the stream and its loop, so that both outlive the entry and can be stopped once
      // the lock is released.
      EraseDownStreamLocked(account.tinyId, static_cast<KivoStreamType>(account.streamType), &stream, &loop, &req_tick);
      if (stream) streams.push_back(std::move(stream));
      if (loop) loops.push_back(std::move(loop));
    }
  }
  {
    std::lock_guard<std::recursive_mutex> users(user_list_mutex_);
    for (const _StreamAccount& account : removed) {
      _UserInfo* user = FindMemberLocked(account.tinyId);
      const uint32_t bit = ReceiveBitOf(account.streamType);
      if (user == nullptr || bit == 0) continue;
      const uint32_t before = user->recvBits;
      // Without this, GetVideoReceive would find the bit with no entry behind it and ask the
      // service for the removed stream again.
      user->recvBits &= ~bit;
      if (user->recvBits != before) retry = true;
    }
  }
  // Stopping a loop joins its thread: never under a mutex.
  for (auto& stream : streams) stream->Stop();
  for (auto& loop : loops) loop->Stop();
  if (!removed.empty()) {
    CallDelegate([removed](Delegate& delegate) {
      for (const _StreamAccount& account : removed) {
        // The delegate hears of removed video streams only; removed audio appears just in the log.
        if (account.streamType != KivoStreamTypeAudio) {
          delegate.onRequestDownStream(-3310, "Request failed", account.tinyId,
                                       static_cast<KivoStreamType>(account.streamType));
        }
      }
    });
    for (const _StreamAccount& account : removed) {
      ROOM_LOG(kLevelError, "KIVONetwork: request video data time out %llu-%d",
               static_cast<unsigned long long>(account.tinyId), static_cast<int>(account.streamType));
    }
  }
  const uint64_t now = zvf_gettickcount();
  // Limits repeats to one per kVideoRetryIntervalMs, however often the check runs and however many
  // streams are silent. The time is read again because stopping the loops above may have taken a
  // while.
  if (retry && now >= last_video_retry_ms_ + kVideoRetryIntervalMs) {
    ROOM_LOG(kLevelInfo, "KIVONetwork: retry request video data");
    last_video_retry_ms_ = now;
    RequestVideoFullList(300);
  }
}

}  // namespace zvmorvik
