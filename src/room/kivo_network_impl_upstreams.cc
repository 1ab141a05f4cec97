// Local up streams: add, remove and mute rules, the black- and small-stream
// switches, the audio mute mode, the per-type packet counters that survive
// re-creation and room stays. Everything here runs on the work loop except
// UpStreamOf (any thread).
#include <sys/random.h>

#include <algorithm>
#include <atomic>

#include "base/log/zvc_log.h"
#include "base/loop/io_looper.h"
#include "base/sink/zvc_sink_manager.h"
#include "base/time/zvc_time.h"
#include "room/kivo_network_impl.h"
#include "signaling/engine/room_key_seq_store.h"
#include "transport/pkg_sender.h"
#include "transport/qos/kivo_qos.h"
#include "transport/up_stream.h"

#define ROOM_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {
namespace {

// Slot of a stream type that can hold an up stream, or -1.
int SlotOf(int type) {
  switch (type) {
    case KivoStreamTypeAudio: return 0;
    case KivoStreamTypeBigVideo: return 1;
    case KivoStreamTypeSmallVideo: return 2;
    case KivoStreamTypeSubVideo: return 3;
    default: return -1;
  }
}

// Where the sender sequence of a stream type starts in a room core's life.
// Every writer (the audio writer, each video splitter) numbers its packets
// itself, and the sender sequence is part of the packets' AES-GCM nonce
// under the room's token key: writers numbering alike would reuse nonces
// with different content. Slot k numbers within [k x 2^30, (k+1) x 2^30),
// so the four writers stay apart; within its slot each room core claims a
// block of its own from the mark kept with the token key, so neither a
// later run on a cached token nor a second room core of the user (a sub
// room) numbers in a block another one used; a writer past half of its
// block claims the next (right after it unless another core claimed in
// between). A key's first claim starts at a random offset below 2^26 (or
// the fixed one of tests, below 2^29), which leaves at least 480 blocks of
// 2^20 numbers (about 5.8 hours of audio, 1.4 hours of 200 video packets a
// second) per slot and key; then the key is spent and a new token is asked
// for.
constexpr uint32_t kSenderSequenceBlock = 1u << 20;
constexpr uint64_t kSlotSpan = uint64_t{1} << 30;

std::atomic<int64_t> g_sender_sequence_offset{-1};

uint64_t SenderSequenceStart(int slot) {
  uint32_t random = 0;
  const int64_t fixed = g_sender_sequence_offset.load();
  if (fixed >= 0) {
    random = static_cast<uint32_t>(fixed);
  } else if (getrandom(&random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) {
    random = static_cast<uint32_t>(zvf_gettickcount() * 2654435761u);
  }
  if (fixed < 0) random &= (1u << 26) - 1;
  return static_cast<uint64_t>(slot) * kSlotSpan + (random & ((1u << 29) - 1));
}

}  // namespace

void KIVONetworkImpl::setSenderSequenceOffsetForTesting(int64_t offset) { g_sender_sequence_offset = offset; }

uint64_t KIVONetworkImpl::ClaimSenderSequence(int slot) {
  const uint64_t fresh = SenderSequenceStart(slot);
  sender_seq_block_end_[slot] = 0;
  if (sender_seq_key_.empty()) return fresh;  // nothing sealed: no nonce to keep apart
  const std::optional<uint32_t> start =
      ClaimMediaSeqBlock(local_tiny_id_.load(), sender_seq_key_, slot, static_cast<uint32_t>(fresh),
                         kSenderSequenceBlock, static_cast<uint64_t>(slot + 1) * kSlotSpan);
  if (start) {
    sender_seq_block_end_[slot] = uint64_t{*start} + kSenderSequenceBlock;
    return *start;
  }
  // The slot's numbers under this key are spent (or the mark could not be
  // kept): the next enter asks for a new token, a new key.
  ROOM_LOG(kLevelError, "KIVONetwork: sender numbers of slot %d under the token key not claimed, a new token is needed",
           slot);
  if (signaling_) signaling_->forceTokenInvalid();
  return fresh;
}

void KIVONetworkImpl::KeepSenderSequenceBlocks() {
  if (sender_seq_key_.empty()) return;
  for (int type : {1, 2, 3, 7}) {
    const int slot = SlotOf(type);
    uint64_t& end = sender_seq_block_end_[slot];
    auto up = up_streams_[slot].load();
    if (end == 0 || !up) continue;
    const uint64_t next = up->GetSenderSequence();
    if (next + kSenderSequenceBlock / 2 < end) continue;
    // Half the block is used: the next one is claimed well before the
    // writer reaches it, right after this one when no other room core
    // claimed in between.
    const std::optional<uint32_t> start =
        ClaimMediaSeqBlock(local_tiny_id_.load(), sender_seq_key_, slot, static_cast<uint32_t>(end),
                           kSenderSequenceBlock, static_cast<uint64_t>(slot + 1) * kSlotSpan);
    if (!start) {
      ROOM_LOG(kLevelError, "KIVONetwork: sender numbers of slot %d under the token key spent, a new token is needed",
               slot);
      if (signaling_) signaling_->forceTokenInvalid();
      end = 0;
      continue;
    }
    if (*start != end) {
      ROOM_LOG(kLevelWarn, "KIVONetwork: sender numbers of slot %d go on at %u", slot, *start);
      sender_seq_table_[type] = *start;
      up->SetSenderSequence(*start);
    }
    end = uint64_t{*start} + kSenderSequenceBlock;
  }
}

void KIVONetworkImpl::KeepSenderSequenceKey(const std::string& key) {
  if (key == sender_seq_key_) return;
  sender_seq_key_ = key;
  // Numbers claimed under the old key say nothing about the new one: each
  // writer claims again, also one that is running.
  for (int type : {1, 2, 3, 7}) {
    const int slot = SlotOf(type);
    if (!sender_seq_seeded_[slot]) continue;
    sender_seq_table_[type] = ClaimSenderSequence(slot);
    if (auto up = up_streams_[slot].load()) up->SetSenderSequence(sender_seq_table_[type]);
  }
}

std::string KIVONetworkImpl::StreamKey(uint64_t tinyId, KivoStreamType type) {
  std::string key(10, '\0');
  for (int i = 0; i < 8; ++i) key[i] = static_cast<char>((tinyId >> (8 * i)) & 0xFF);
  const uint16_t low = static_cast<uint16_t>(type);
  key[8] = static_cast<char>(low & 0xFF);
  key[9] = static_cast<char>(low >> 8);
  return key;
}

bool KIVONetworkImpl::DecodeStreamKey(const std::string& key, uint64_t* tinyId, int* type) {
  if (key.size() < 10) return false;
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id |= uint64_t{static_cast<uint8_t>(key[i])} << (8 * i);
  *tinyId = id;
  *type = static_cast<uint8_t>(key[8]) | (static_cast<uint8_t>(key[9]) << 8);
  return true;
}

const char* KIVONetworkImpl::StreamTypeName(int type) {
  switch (type) {
    case KivoStreamTypeAudio: return "audio";
    case KivoStreamTypeBigVideo: return "bigvideo";
    case KivoStreamTypeSmallVideo: return "smallvideo";
    case KivoStreamTypeSubVideo: return "subvideo";
    default: return "unknown";
  }
}

std::shared_ptr<KIVOUpStream> KIVONetworkImpl::UpStreamOf(int type) const {
  const int slot = SlotOf(type);
  return slot < 0 ? nullptr : up_streams_[slot].load();
}

bool KIVONetworkImpl::keepAudioUpStreamOnMute() const {
  return !(audio_mute_mode_ == 2 && (enter_param_.appScene == 2 || enter_param_.appScene == 3));
}

void KIVONetworkImpl::enableBlackStream(bool enable) {
  RunOnWork([enable](KIVONetworkImpl& self) { self.black_stream_ = enable; });
}

void KIVONetworkImpl::enableSmallStream(bool enable) {
  RunOnWork([enable](KIVONetworkImpl& self) { self.small_stream_ = enable; });
}

void KIVONetworkImpl::setAudioMuteMode(KivoAudioMuteMode mode) {
  RunOnWork([mode](KIVONetworkImpl& self) {
    ROOM_LOG(kLevelInfo, "KIVONetwork: setAudioMuteMode:%u", mode);
    if (mode < 3) self.audio_mute_mode_ = mode;
  });
}

void KIVONetworkImpl::AddUpStream(const std::vector<KivoStreamType>& types) {
  PostOnWork([types](KIVONetworkImpl& self) { self.AddUpStreamNow(types); });
}

void KIVONetworkImpl::AddUpStreamNow(const std::vector<KivoStreamType>& types) {
  KIVONetworkImpl& self = *this;
  {
    bool created = false;
    auto* sinks = ZVCSinkManager::Instance();
    for (KivoStreamType type : types) {
      auto& list = self.requested_up_streams_;
      if (std::find(list.begin(), list.end(), type) == list.end()) list.push_back(type);
      if (type == KivoStreamTypeAudio && self.audio_sink_hook_) {
        sinks->Reg(SINK_AUDIO_ENCODE_COMPLETE, std::static_pointer_cast<IAudioEncodeComplete>(self.audio_sink_hook_),
                   kLocalSinkUserId, 1, 0);
      } else if (SlotOf(type) > 0 && self.video_sink_hook_) {
        sinks->Reg(SINK_VIDEO_ENCODE_COMPLETE, std::static_pointer_cast<IVideoEncodeComplete>(self.video_sink_hook_),
                   kLocalSinkUserId, static_cast<unsigned long long>(type), 0);
      }
      if (type == KivoStreamTypeSubVideo) {
        // Screen video needs a seat: applied for at once (the tick's check
        // keeps 2000 ms between two applications).
        if (self.state_ == Statu_InRoom && !self.UpStreamOf(KivoStreamTypeSubVideo)) {
          self.seat_request_ms_[2] = zvf_gettickcount();
          if (self.signaling_) self.signaling_->requestVideoSeat(3);
        }
        self.sub_video_active_ms_ = zvf_gettickcount();
      } else if (type == KivoStreamTypeBigVideo || type == KivoStreamTypeSmallVideo) {
        self.video_active_ms_ = zvf_gettickcount();
      }
      ROOM_LOG(kLevelInfo, "KIVONetwork: AddUpStream stream:%llu-%d-%s",
               static_cast<unsigned long long>(self.local_tiny_id_), static_cast<int>(type), StreamTypeName(type));
      created = self.AddUpStreamInternal(type) || created;
      self.CallDelegate([type](Delegate& d) { d.onAddUpStream(0, "", type); });
    }
    self.CheckIfCollectUpStreamsStatus();
    if (created) self.ApplyQosSetting();
  }
}

bool KIVONetworkImpl::AddUpStreamInternal(KivoStreamType type) {
  const int slot = SlotOf(type);
  bool refused = false;
  switch (type) {
    case KivoStreamTypeAudio: refused = (muted_bits_ & 0x40) && !keepAudioUpStreamOnMute(); break;
    case KivoStreamTypeBigVideo: refused = (muted_bits_ & 0x10) && !black_stream_; break;
    case KivoStreamTypeSmallVideo: refused = (muted_bits_ & 0x10) != 0; break;
    case KivoStreamTypeSubVideo: refused = (muted_bits_ & 0x20) != 0; break;
    default: break;
  }
  if (refused || (slot >= 0 && up_streams_[slot].load())) {
    ROOM_LOG(kLevelWarn, "KIVONetwork: repeat add upstream:%d-%s", static_cast<int>(type), StreamTypeName(type));
    return false;
  }
  ROOM_LOG(kLevelInfo, "KIVONetwork: AddUpStreamInternal stream:%llu-%d-%s room:%u location:%u",
           static_cast<unsigned long long>(local_tiny_id_), static_cast<int>(type), StreamTypeName(type),
           room_num_.load(), location_.load());
  const int index = static_cast<int>(type) & 31;
  if (slot >= 0 && !sender_seq_seeded_[slot]) {
    sender_seq_seeded_[slot] = true;
    sender_seq_table_[index] = ClaimSenderSequence(slot);
  }
  auto up = std::make_shared<KIVOUpStream>(StreamKey(local_tiny_id_, type), up_looper_, channel_);
  up->SetCommonInfo(type, local_tiny_id_, room_num_, location_);
  up->SetSenderSequence(sender_seq_table_[index]);
  up->SetFecDwSequence(fec_seq_table_[index]);
  up->SetDwSequence(raw_seq_table_[index]);
  auto info = up_stream_infos_.find(static_cast<int>(type));
  const uint32_t ceiling = info == up_stream_infos_.end() ? 102400 : StartVideoResendCeiling(info->second.bitrate);
  up->SetARQMaxBitrate(0, ceiling, upstream_loss_);
  if (type == KivoStreamTypeAudio) {
    up->EnableARQ(true, true);
    up->EnableLowLatencyMode(low_latency_);
    up->SetARQMaxBitrate(51200, 0, upstream_loss_);
    up->SetAudioRedundancyRatio(low_latency_ ? 300 : 25);
  }
  if (slot < 0) return true;
  up_streams_[slot].store(up);
  KeepSenderSequenceBlocks();
  RequestChangeAbility();
  if (m_mixConfig.mode >= 2) UpdateMixLocalStreamState();
  return true;
}

void KIVONetworkImpl::RemoveUpStream(KivoStreamType type) {
  PostOnWork([type](KIVONetworkImpl& self) { self.RemoveUpStreamNow(type); });
}

void KIVONetworkImpl::RemoveUpStreamNow(KivoStreamType type) {
  KIVONetworkImpl& self = *this;
  {
    auto* sinks = ZVCSinkManager::Instance();
    if (type == KivoStreamTypeAudio && self.audio_sink_hook_) {
      sinks->Unreg(SINK_AUDIO_ENCODE_COMPLETE, std::static_pointer_cast<IAudioEncodeComplete>(self.audio_sink_hook_),
                   kLocalSinkUserId, 1);
    } else if (SlotOf(type) > 0 && self.video_sink_hook_) {
      sinks->Unreg(SINK_VIDEO_ENCODE_COMPLETE, std::static_pointer_cast<IVideoEncodeComplete>(self.video_sink_hook_),
                   kLocalSinkUserId, static_cast<unsigned long long>(type));
    }
    ROOM_LOG(kLevelInfo, "KIVONetwork: RemoveUpStream stream:%llu-%d-%s",
             static_cast<unsigned long long>(self.local_tiny_id_), static_cast<int>(type), StreamTypeName(type));
    const bool removed = self.RemoveUpStreamInternal(type);
    if (type == KivoStreamTypeSubVideo && self.signaling_) self.signaling_->requestVideoSeat(4);
    if (removed) {
      self.CallDelegate([type](Delegate& d) { d.onRemoveUpStream(0, "", type); });
      self.setSelfBitState(0, 0);
      self.ApplyQosSetting();
    }
  }
}

bool KIVONetworkImpl::RemoveUpStreamInternal(KivoStreamType type) {
  auto& list = requested_up_streams_;
  list.erase(std::remove(list.begin(), list.end(), type), list.end());
  ROOM_LOG(kLevelInfo, "KIVONetwork: RemoveUpStreamInternal stream:%llu-%d-%s",
           static_cast<unsigned long long>(local_tiny_id_), static_cast<int>(type), StreamTypeName(type));
  const int slot = SlotOf(type);
  std::shared_ptr<KIVOUpStream> up;
  if (slot < 0) {
    ROOM_LOG(kLevelWarn, "KIVONetwork: remove inexistence upstream:%d-%s", static_cast<int>(type),
             StreamTypeName(type));
  } else {
    up = up_streams_[slot].exchange(nullptr);
  }
  CheckIfCollectUpStreamsStatus();
  if (!up) return false;
  const int index = static_cast<int>(type) & 31;
  sender_seq_table_[index] = up->GetSenderSequence() + 50;
  fec_seq_table_[index] = up->GetFecDwSequence() + 50;
  raw_seq_table_[index] = up->GetDwSequence() + 50;
  RequestChangeAbility();
  if (m_mixConfig.mode >= 2) UpdateMixLocalStreamState();
  return true;
}

void KIVONetworkImpl::DropAllUpStreams() {
  for (int type : {1, 2, 3, 7}) {
    auto up = up_streams_[SlotOf(type)].exchange(nullptr);
    if (!up) continue;
    // Saved so that a new stay continues the counters instead of repeating
    // sender sequences (packet nonces) under a reused token key.
    sender_seq_table_[type] = up->GetSenderSequence() + 50;
    fec_seq_table_[type] = up->GetFecDwSequence() + 50;
    raw_seq_table_[type] = up->GetDwSequence() + 50;
  }
  video_active_ms_ = 0;
  sub_video_active_ms_ = 0;
}

void KIVONetworkImpl::MuteUpStream(KivoStreamType type, bool mute, bool updateStream) {
  PostOnWork([type, mute, updateStream](KIVONetworkImpl& self) {
    ROOM_LOG(kLevelInfo, "KIVONetwork: MuteUpStream mute:%d stream:%llu-%d-%s", mute ? 1 : 0,
             static_cast<unsigned long long>(self.local_tiny_id_), static_cast<int>(type), StreamTypeName(type));
    uint32_t bit = 0;
    if (type == KivoStreamTypeAudio) bit = 0x40;
    if (type == KivoStreamTypeBigVideo || type == KivoStreamTypeSmallVideo) bit = 0x10;
    if (type == KivoStreamTypeSubVideo) bit = 0x20;
    self.muted_bits_ = mute ? (self.muted_bits_ | bit) : (self.muted_bits_ & ~bit);
    if (!updateStream) return;
    self.setSelfBitState(0, 0);
    if (type == KivoStreamTypeAudio && self.qos_) self.qos_->muteLocalAudio(mute);
    const int slot = SlotOf(type);
    if (slot < 0) {
      ROOM_LOG(kLevelWarn, "KIVONetwork: mute unknown stream type:%d", static_cast<int>(type));
    }
    const bool has_up = slot >= 0 && self.up_streams_[slot].load() != nullptr;
    if (mute) {
      if (!has_up) return;
      if (type == KivoStreamTypeAudio) {
        if (!self.keepAudioUpStreamOnMute()) self.RemoveUpStreamNow(KivoStreamTypeAudio);
      } else if (type == KivoStreamTypeSubVideo) {
        self.RemoveUpStreamNow(KivoStreamTypeSubVideo);
      } else if (type == KivoStreamTypeBigVideo) {
        if (!self.black_stream_) self.RemoveUpStreamNow(KivoStreamTypeBigVideo);
        if (self.UpStreamOf(KivoStreamTypeSmallVideo)) self.RemoveUpStreamNow(KivoStreamTypeSmallVideo);
      }
      return;
    }
    std::vector<KivoStreamType> list;
    if (!has_up && slot >= 0) list.push_back(type);
    if (type == KivoStreamTypeBigVideo && self.small_stream_ && !self.UpStreamOf(KivoStreamTypeSmallVideo)) {
      list.push_back(KivoStreamTypeSmallVideo);
    }
    self.AddUpStreamNow(list);
    if (type == KivoStreamTypeBigVideo || type == KivoStreamTypeSmallVideo) {
      RequestLocalKeyFrame(&self.big_rps_sink_, KivoStreamTypeBigVideo);
    }
  });
}

}  // namespace zvmorvik
