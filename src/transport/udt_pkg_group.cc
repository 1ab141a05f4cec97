/*
 * Gathers the raw and FEC packets of one group and turns them into a video frame. AddUdtPkg stores
 * a packet in the slot of its index, tries FEC recovery while raw packets are missing, and once
 * all are there reads the frame head and closes the group. GetVideoFrame then joins the raw
 * payloads without the head and the zero fill. The slot states drive this: empty slots are still
 * wanted, received ones came from the network, and rebuilt ones came out of recovery.
 */
#include "transport/udt_pkg_group.h"

#include <cstdio>
#include <cstring>

#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "video/codec/zvs_video_frame.h"

#define GROUP_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {
namespace {

// The same item numbers that PackFrameHead writes.
constexpr uint8_t kItemZeroFill = 3;
constexpr uint8_t kItemFrameSeq = 16;

uint32_t ReadU32BE(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

UdtPkgGroup::UdtPkgGroup(uint64_t receiveMs, int payloadLen, int sliceCount, int sliceIndex, bool newFecMatrix,
                         uint64_t pts, int streamType, int frameType, int frameIndex, int gopIndex, int rawCount,
                         int fecCount)
    : payload_len_(payloadLen),
      slice_count_(sliceCount),
      slice_index_(sliceIndex),
      pts_(pts),
      stream_type_(streamType),
      frame_type_(frameType),
      frame_index_(frameIndex),
      gop_index_(gopIndex),
      raw_count_(rawCount),
      fec_count_(fecCount),
      receive_time_(receiveMs),
      create_time_(zvf_gettickcount()) {
  SetNewMatrixFlag(newFecMatrix);
}

// Matches any slice of the frame; the overload with a slice index narrows this to a single group.
bool UdtPkgGroup::Compare(int sliceCount, int frameIndex, int gopIndex, uint64_t pts) const {
  return slice_count_ == sliceCount && frame_index_ == frameIndex && gop_index_ == gopIndex && pts_ == pts;
}

bool UdtPkgGroup::Compare(int sliceCount, int sliceIndex, int frameIndex, int gopIndex, uint64_t pts) const {
  return Compare(sliceCount, frameIndex, gopIndex, pts) && slice_index_ == sliceIndex;
}

void UdtPkgGroup::FillSlot(Slot& slot, uint64_t seq, int index, const uint8_t* data, int length) {
  slot.state = kReceived;
  slot.seq = seq;
  slot.index = index;
  slot.length = length;
  // The slot owns a copy, so the caller's buffer may go once the packet has been added.
  slot.data = std::make_unique<uint8_t[]>(static_cast<size_t>(length));
  std::memcpy(slot.data.get(), data, static_cast<size_t>(length));
}

void UdtPkgGroup::AddUdtPkg(int kind, uint64_t seq, int index, const uint8_t* data, int length, bool isVersion3) {
  // Late packets are dropped, so a finished group keeps its contents.
  if (complete_) return;
  // Recovery combines packets byte for byte over payload_len_, so a payload of another length
  // cannot take part.
  if (length != payload_len_) {
    GROUP_LOG(kLevelWarn, "UDT PKG: invalid payload len, nPayloadLen[%d], m_nPayloadLen[%d]", length, payload_len_);
    return;
  }
  if (kind == kFec) {
    if (index < 0 || index >= fec_count_) {
      GROUP_LOG(kLevelWarn, "FEC PKG: invalid nPkgIndex[%d] nPkgCnt[%d]", index, fec_count_);
      return;
    }
    Slot& slot = fec_[index];
    // The first arrival wins. A duplicate must not raise the counter, or DoFECRecover would
    // believe it has more packets than there are filled slots.
    if (slot.state != kEmpty) return;
    FillSlot(slot, seq, index, data, length);
    ++fec_received_;
  } else if (kind == kRaw) {
    if (index == 0) frame_seq_ = seq;
    // Version 2 can work out the sequence of packet 0 from a later one: sequence 507 at index 7
    // gives 500. A frame sequence item in the frame head replaces this value later.
    if (!isVersion3 && frame_seq_ == 0 && index > 0) frame_seq_ = seq - static_cast<uint64_t>(index);
    if (index < 0 || index >= raw_count_) {
      GROUP_LOG(kLevelWarn, "RAW PKG: invalid nPkgIndex[%d] nPkgCnt[%d]", index, raw_count_);
      return;
    }
    Slot& slot = raw_[index];
    if (slot.state != kEmpty) return;
    FillSlot(slot, seq, index, data, length);
    ++raw_received_;
  } else {
    GROUP_LOG(kLevelWarn, "invalid pkg type[%d]", kind);
    return;
  }
  if (!IsAllRawUdtPkgReady()) DoFECRecover();
  // Asked again because recovery may have just filled the gaps, or may have failed.
  if (IsAllRawUdtPkgReady()) {
    // A frame head that does not fit its packet leaves no way to tell head
    // bytes from picture bytes: the group is finished but gives no frame.
    malformed_ = !ParseFrameHead();
    if (malformed_) GROUP_LOG(kLevelWarn, "malformed frame head, frame dropped: %s", GetUdtPkgGroupInfo().c_str());
    // Set for a malformed group as well: it takes no more packets, and GetVideoFrame turns it down
    // through malformed_.
    complete_ = true;
  }
}

bool UdtPkgGroup::IsAllRawUdtPkgReady() const {
  for (int i = 0; i < raw_count_; ++i) {
    if (!SlotReady(raw_[i])) return false;
  }
  return true;
}

void UdtPkgGroup::DoFECRecover() {
  // Any mix that adds up to the raw count will do: of 10 raw and 2 FEC packets, 8 raw and 2 FEC
  // are enough, 8 and 1 are not.
  if (raw_received_ + fec_received_ < raw_count_ || fec_count_ == 0) return;
  const size_t len = static_cast<size_t>(payload_len_);
  // A single FEC packet needs no matrix. The lost packet is the FEC packet combined by
  // FecXorSymbol with the raw packets present: with raw 1 of 0 to 2 lost, it is FEC, raw 0 and raw
  // 2 together.
  if (fec_count_ == 1) {
    int missing = 0;
    int missing_index = -1;
    for (int i = 0; i < raw_count_; ++i) {
      if (raw_[i].state == kEmpty) {
        ++missing;
        missing_index = i;
      }
    }
    if (missing != 1) {
      GROUP_LOG(kLevelWarn, "FEC Recover Failed!!! nFecPkgCnt[%d] nLostPkgCnt[%d]", 1, missing);
      return;
    }
    if (!fec_[0].data) {
      GROUP_LOG(kLevelWarn, "FEC Recover Failed!!! invalid fec pkg");
      return;
    }
    Slot& slot = raw_[missing_index];
    slot.data = std::make_unique<uint8_t[]>(len);
    std::memcpy(slot.data.get(), fec_[0].data.get(), len);
    for (int i = 0; i < raw_count_; ++i) {
      if (i != missing_index && raw_[i].data) FecXorSymbol(slot.data.get(), raw_[i].data.get(), len);
    }
    // raw_received_ stays as it is; it counts arrivals, not rebuilt packets.
    slot.state = kRebuilt;
    slot.index = missing_index;
    slot.length = payload_len_;
    return;
  }

  // The index arrays are packed lists of what is present, while the pointer arrays are addressed
  // by packet index. With raw 0 and 2 of 3 and FEC 1 of 2 present, raw_idx is {0, 2}, fec_idx is
  // {1}, raw_ptrs has three buffers and fec_ptrs[0] stays null.
  uint32_t raw_idx[kMaxRawPkgs];
  uint32_t fec_idx[kMaxFecPkgs];
  uint8_t* raw_ptrs[kMaxRawPkgs] = {};
  const uint8_t* fec_ptrs[kMaxFecPkgs] = {};
  int raw_n = 0;
  int fec_n = 0;
  for (int i = 0; i < raw_count_; ++i) {
    Slot& slot = raw_[i];
    if (slot.state == kEmpty) {
      // The state stays kEmpty until recovery has succeeded, which is how forget_missing and the
      // final loop tell these slots from received ones.
      slot.data = std::make_unique<uint8_t[]>(len);  // zero-filled, receives the result
      slot.index = i;
      slot.length = payload_len_;
    } else {
      raw_idx[raw_n++] = static_cast<uint32_t>(i);
    }
    raw_ptrs[i] = slot.data.get();
  }
  for (int j = 0; j < fec_count_; ++j) {
    if (fec_[j].state != kEmpty) {
      fec_idx[fec_n++] = static_cast<uint32_t>(j);
      fec_ptrs[j] = fec_[j].data.get();
    }
  }
  // Takes the result buffers back after a failure, so HeldBytes does not count them and the slots
  // can still accept their real packets.
  auto forget_missing = [this] {
    for (int i = 0; i < raw_count_; ++i) {
      if (raw_[i].state == kEmpty) raw_[i] = Slot();
    }
  };
  if (SetNM(raw_count_, fec_count_) == 0) {
    GROUP_LOG(kLevelWarn, "FEC Recover Failed!!! SetNM");
    forget_missing();
    return;
  }
  if (RecoveryFEC(raw_n, raw_idx, fec_n, fec_idx, payload_len_, raw_ptrs, fec_ptrs) == 0) {
    GROUP_LOG(kLevelWarn, "FEC Recover Failed!!! RecoveryFEC");
    forget_missing();
    return;
  }
  // Slots still not received at this point are the ones RecoveryFEC has just filled.
  for (int i = 0; i < raw_count_; ++i) {
    if (raw_[i].state != kReceived) raw_[i].state = kRebuilt;
  }
}

bool UdtPkgGroup::ParseFrameHead() {
  const Slot& slot = raw_[0];
  if (raw_count_ == 0 || !slot.data || slot.length < kFrameHeadFixedBytes) {
    GROUP_LOG(kLevelWarn, "ParseFrameHead Failed, the first udt pkg is invalid, nBufLen[%d] !!!!!!",
              raw_count_ == 0 ? 0 : slot.length);
    return false;
  }
  const uint8_t* p = slot.data.get();
  const int item_area = p[3];
  // The fourth byte gives the length of the item list alone, so the fixed part is added to get the
  // whole head.
  const int head_len = item_area + kFrameHeadFixedBytes;
  if (head_len > slot.length) {
    // The item area would run past the packet: keep every value at 0.
    GROUP_LOG(kLevelWarn, "ParseFrameHead Failed, the first udt pkg is invalid, nBufLen[%d] !!!!!!", slot.length);
    return false;
  }
  int zero_fill = 0;
  // Falls back on the value taken from packet sequences when the head has no frame sequence item.
  uint64_t frame_seq = frame_seq_;
  bool has_seq = false;
  int at = kFrameHeadFixedBytes;
  while (at + 2 <= head_len) {
    const uint8_t type = p[at];
    const int length = p[at + 1];
    const uint8_t* value = p + at + 2;
    if (at + 2 + length > head_len) break;  // a truncated item ends the walk
    // Longer values are accepted and their first 4 bytes used; items of other types are stepped
    // over by their length.
    if (type == kItemZeroFill && length >= 4) {
      zero_fill = static_cast<int32_t>(ReadU32BE(value));
    } else if (type == kItemFrameSeq && length >= 4) {
      frame_seq = ReadU32BE(value);
      has_seq = true;
    }
    at += 2 + length;
  }
  ref_frame_index_ = p[0];
  rotation_ = p[1];
  profile_type_ = p[2];
  frame_head_len_ = head_len;
  zero_fill_ = zero_fill;
  if (has_seq && frame_seq == 0) {
    GROUP_LOG(kLevelInfo, "frame may error! recv frame seq: %lu, origin: %lu", static_cast<unsigned long>(frame_seq),
              static_cast<unsigned long>(frame_seq_));
  }
  frame_seq_ = frame_seq;
  return true;
}

bool UdtPkgGroup::GetVideoFrame(ZVSVideoFrame* frame) {
  if (!complete_ || malformed_ || frame == nullptr) return false;
  // Three packets of 1000 bytes with a 16-byte head and a zero fill of 100 give 3000 - 16 - 100 =
  // 2884.
  const int64_t size = static_cast<int64_t>(raw_count_) * payload_len_ - frame_head_len_ - zero_fill_;
  // Checked before the allocation, since the zero fill comes straight from the packet.
  if (size < 1 || size >= kMaxFrameBytes) {
    GROUP_LOG(kLevelWarn,
              "invalid frame buffer length!!! rawPkgCnt[%d] payloadLen[%d] frameHeadLen[%d] zeroFillNumber[%d]",
              raw_count_, payload_len_, frame_head_len_, zero_fill_);
    return false;
  }
  ZVCopyOnWriteBuffer data(static_cast<size_t>(size));
  uint8_t* out = data.data();
  std::memset(out, 0, static_cast<size_t>(size));
  int64_t offset = 0;
  for (int i = 0; i < raw_count_; ++i) {
    const Slot& slot = raw_[i];
    if (!slot.data) {
      GROUP_LOG(kLevelError, "enter unimpossible branch, invalid udt pkg buffer!!!!!!!!!!!");
      break;
    }
    const uint8_t* src = slot.data.get();
    int64_t len = slot.length;
    // The head sits in the first packet and the fill is cut from the last, so a group of one raw
    // packet loses both. In the example above the pieces are 984, 1000 and 900 bytes, again 2884.
    if (i == 0) {
      src += frame_head_len_;
      len -= frame_head_len_;
    }
    if (i == raw_count_ - 1) {
      if (zero_fill_ < 0 || zero_fill_ >= len) {
        GROUP_LOG(kLevelWarn, "invalid zeroFillNumber[%d]!!!!!!!!!!!", zero_fill_);
        break;
      }
      len -= zero_fill_;
    }
    if (len <= 0 || offset + len > size) {
      GROUP_LOG(kLevelWarn, "invalid pkg len!!! offset[%d] bufLen[%d] frameBufLen[%d]", static_cast<int>(offset),
                static_cast<int>(len), static_cast<int>(size));
      break;
    }
    std::memcpy(out + offset, src, static_cast<size_t>(len));
    offset += len;
  }
  frame->stream_type = stream_type_;
  frame->profile_type = profile_type_;
  frame->frame_type = frame_type_;
  frame->data = std::move(data);
  frame->rotation = rotation_;
  frame->gop_index = static_cast<uint32_t>(gop_index_);
  frame->gop_frame_index = frame_index_;
  frame->ref_frame_index = ref_frame_index_;
  frame->pts = static_cast<uint32_t>(pts_);
  // The group has a single time stamp, which serves as both pts and dts, cut to 32 bits.
  frame->dts = static_cast<uint32_t>(pts_);
  frame->seq = static_cast<uint32_t>(frame_seq_);
  frame->receive_time_ms = static_cast<int64_t>(receive_time_);
  // For other profile types codec_id keeps what the caller's frame already held.
  if (profile_type_ == 14) frame->codec_id = 1;
  return true;
}

void UdtPkgGroup::GetUdtPkgSeqsRecoveredByFEC(std::vector<uint64_t>& seqs) const {
  // Before completion frame_seq_ may still change in ParseFrameHead, so nothing is reported.
  if (!complete_) return;
  for (int i = 0; i < raw_count_; ++i) {
    // Appends without clearing the caller's list: with frame_seq_ 500, a rebuilt slot 2 adds 502.
    if (raw_[i].state == kRebuilt) seqs.push_back(frame_seq_ + static_cast<uint64_t>(i));
  }
}

std::string UdtPkgGroup::GetUdtPkgGroupInfo() const {
  char text[128];
  std::snprintf(text, sizeof(text), "gopIndex[%d] frameIndex[%d] pkgRecv[%d,%d] pkgNeed[%d,%d]", gop_index_,
                frame_index_, raw_received_, fec_received_, raw_count_, fec_count_);
  return text;
}

// The object itself plus the payload buffers held, rebuilt ones included.
size_t UdtPkgGroup::HeldBytes() const {
  size_t bytes = sizeof(*this);
  for (const Slot& s : raw_) bytes += s.data ? static_cast<size_t>(s.length) : 0;
  for (const Slot& s : fec_) bytes += s.data ? static_cast<size_t>(s.length) : 0;
  return bytes;
}

}  // namespace zvmorvik
