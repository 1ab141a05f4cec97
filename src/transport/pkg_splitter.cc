/*
 * Cuts an encoded frame into slices, and each slice into equal-size raw and FEC packets laid back
 * to back in one reused area. SplitVideoFrame picks the slices; for each, SplitSlice gets the
 * packet counts from ShapeSlice, writes the raw packets, computes FEC over them and lets HandOff
 * walk the area to the callback. A two-byte size before each packet guides that walk. Each slice
 * is handed off before the next overwrites the area, so a slice that fails does not recall earlier
 * ones.
 */
#include "transport/pkg_splitter.h"

#include <algorithm>
#include <cstring>

#include "base/log/zvc_log.h"
#include "video/codec/zvs_video_frame.h"

#define SPLIT_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {
namespace {

size_t CeilDiv(size_t a, size_t b) { return (a + b - 1) / b; }

uint32_t ReadU32BE(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

KIVOPkgSplitter::KIVOPkgSplitter() : area_(new uint8_t[kAreaBytes]) {
  fec_.SetNewMatrixFlag(true);
  fec_.Init();
  std::memset(area_.get(), 0, kAreaBytes);
}

KIVOPkgSplitter::~KIVOPkgSplitter() = default;

void KIVOPkgSplitter::SetCommonInfo(uint64_t tinyid, uint32_t roomNum, uint32_t location) {
  writer_.SetCommonInfo(tinyid, roomNum, location);
}

void KIVOPkgSplitter::SetMTUInfo(int keyMtu, int otherMtu) {
  key_.mtu = keyMtu;
  other_.mtu = otherMtu;
}

void KIVOPkgSplitter::SetFECInfo(int ratioKey, int ratioOther, int minCountKey, int minCountOther,
                                 int minPayloadKey, int minPayloadOther) {
  key_.ratio = ratioKey;
  other_.ratio = ratioOther;
  key_.min_count = minCountKey;
  other_.min_count = minCountOther;
  key_.min_payload = minPayloadKey;
  other_.min_payload = minPayloadOther;
}

const KIVOPkgSplitter::ClassInfo& KIVOPkgSplitter::InfoOf(int32_t frameType) const {
  return IsKeyFrameClass(frameType) ? key_ : other_;
}

void KIVOPkgSplitter::GetFecInfo(int32_t frameType, int& ratio, int& minCount, int& minPayload) const {
  const ClassInfo& info = InfoOf(frameType);
  ratio = info.ratio;
  minCount = info.min_count;
  minPayload = info.min_payload;
}

bool KIVOPkgSplitter::ShapeSlice(int32_t frameType, size_t len, int sliceCount, size_t ext,
                                 SliceShape* shape) const {
  const ClassInfo& info = InfoOf(frameType);
  // Payload room after a full head and 16 spare bytes: MTU 1300 with a 6-byte extension and one
  // slice leaves 1230, so 10000 bytes need 9 raw packets.
  const long budget = static_cast<long>(info.mtu) - static_cast<long>(ext) - (sliceCount >= 2 ? 68 : 64);
  // A misconfigured MTU must not divide by zero; one byte per packet is then
  // refused below by the raw-count ceiling.
  size_t raw = std::max<size_t>(1, CeilDiv(len, static_cast<size_t>(std::max(1L, budget))));
  // Cuts small slices finer, so that the minimum FEC count does not far exceed the ratio. With
  // ratio 25, minimum count 1 and minimum payload 400, t is 4; 1000 bytes would fit one packet,
  // but p becomes max(250, 400) and raw becomes 3. Ratio is a divisor here, so zero must stay out.
  if (info.min_count >= 1 && info.ratio >= 1) {
    const size_t t = CeilDiv(static_cast<size_t>(info.min_count) * 100, static_cast<size_t>(info.ratio));
    if (t > raw) {
      const size_t p = std::max<size_t>(std::max<size_t>(len / t, static_cast<size_t>(std::max(info.min_payload, 1))), 1);
      raw = std::max<size_t>(1, CeilDiv(len, p));
    }
  }
  int fec = 0;
  if (info.ratio > 0) {
    // The ratio share rounds up, and the minimum count applies only as far as there are raw
    // packets: at ratio 25, 9 raw give 3 FEC, while 1 raw with a minimum of 3 gives 1.
    const long by_ratio = static_cast<long>(CeilDiv(static_cast<size_t>(info.ratio) * raw, 100));
    fec = static_cast<int>(std::max(by_ratio, std::min<long>(info.min_count, static_cast<long>(raw))));
    if (fec > kMaxFecPkgNum) {
      SPLIT_LOG(kLevelWarn, "SplitVideoFrame: seriours warning, nFecPkgNum = %d MaxFecPkgNum = %d", fec,
                kMaxFecPkgNum);
      fec = kMaxFecPkgNum;
    }
  }
  shape->raw = static_cast<int>(std::min<size_t>(raw, 100000));
  shape->fec = fec;
  if (raw > static_cast<size_t>(kMaxRawPkgNum)) {
    SPLIT_LOG(kLevelError, "SplitVideoFrame: seriours error, nRawPkgNum = %d MaxRawPkgNum = %d", shape->raw,
              kMaxRawPkgNum);
    return false;
  }
  // FEC needs symbols of one length, and the frame head counts as part of the first. HandOff steps
  // by the packet size, so heads, symbol and ETX must add up to exactly this value.
  shape->symbol = CeilDiv(len + kUdtFrameHeadSize, raw);
  shape->packet = (sliceCount >= 2 ? 52 : 48) + ext + shape->symbol;
  return true;
}

void KIVOPkgSplitter::SplitVideoFrame(const ZVSVideoFrame& frame) {
  const size_t total = frame.data.size();
  const uint8_t* data = frame.data.cdata();
  // An empty frame also goes this way and yields one raw packet without payload.
  if (total <= kMaxSliceBytes) {
    SplitSlice(frame, data, total, 0, 1);
    return;
  }
  const size_t count = CeilDiv(total, kMaxSliceBytes);
  const size_t each = total / count;
  for (size_t i = 0; i < count; ++i) {
    // The last slice takes the remainder: 300001 bytes make slices of 100000, 100000 and 100001.
    const size_t len = i + 1 == count ? total - each * i : each;
    SplitSlice(frame, data + each * i, len, static_cast<int>(i), static_cast<int>(count));
  }
}

uint8_t* KIVOPkgSplitter::WritePacketHead(uint8_t* p, const ZVSVideoFrame& frame, uint16_t size,
                                          uint16_t type, uint32_t pkgSeq, size_t ext, bool custom,
                                          int index, const SliceShape& shape, int sliceIndex,
                                          int sliceCount) {
  p = writer_.PackSTX(p);
  p = writer_.PackUdtPkgHeadV3(p, size, type, pkgSeq, static_cast<uint16_t>(ext));
  p = writer_.PackUdtV3TlvHead(p, kUDTV3TlvClock, 2, nullptr);
  if (custom) p = writer_.PackUdtV3TlvHead(p, kUDTV3TlvCustomEncryption, 0, nullptr);
  p = writer_.PackContrlPkgHead(p, frame.pts, static_cast<uint8_t>(frame.stream_type),
                                static_cast<uint8_t>(frame.frame_type));
  const uint8_t items = UdtPackHelper::PkgExtHeadItems(static_cast<uint8_t>(sliceCount));
  p = writer_.PackRtpPackHead(p, static_cast<uint8_t>(index), static_cast<uint8_t>(shape.raw),
                              static_cast<uint8_t>(shape.fec), static_cast<uint8_t>(10 + items),
                              static_cast<uint8_t>(frame.gop_frame_index), static_cast<uint8_t>(frame.gop_index));
  return writer_.PackPkgExtHead(p, static_cast<uint8_t>(sliceIndex), static_cast<uint8_t>(sliceCount));
}

void KIVOPkgSplitter::SplitSlice(const ZVSVideoFrame& frame, const uint8_t* data, size_t len,
                                 int sliceIndex, int sliceCount) {
  // Read once per slice: the flag decides both the extension size and whether the second TLV is
  // written, so a change between packets would break their equal size.
  const bool custom = KIVOCustomUdtTlvHead::enableCustomEncryption.load(std::memory_order_relaxed);
  const size_t ext = custom ? 10 : 6;
  SliceShape shape;
  // This refusal and the area check below come before any sequence number is taken, so a dropped
  // slice leaves no gap.
  if (!ShapeSlice(frame.frame_type, len, sliceCount, ext, &shape)) return;
  const size_t used = static_cast<size_t>(shape.raw + shape.fec) * (shape.packet + 2);
  if (used >= kAreaLimit || shape.packet > 0xFFFF) {
    SPLIT_LOG(kLevelError, "SplitVideoFrame Failed: not enough memory ！！！！！");
    return;
  }
  // The area still holds the previous slice, and the single XOR packet is built up in place from
  // zero.
  std::memset(area_.get(), 0, used);
  const uint16_t size = static_cast<uint16_t>(shape.packet);
  const bool use_fec = shape.fec > 0;
  uint8_t* p = area_.get();
  const uint32_t frame_seq = static_cast<uint32_t>(raw_seq_);
  for (int i = 0; i < shape.raw; ++i) {
    p = writer_.PackPkgSize(p, size);
    p = WritePacketHead(p, frame, size, kUdtPkgTypeRaw, static_cast<uint32_t>(raw_seq_++), ext, custom, i,
                        shape, sliceIndex, sliceCount);
    // Taken before the frame head is written, so FEC covers that head too.
    if (use_fec) raw_symbols_[i] = p;
    size_t offset = 0;
    size_t chunk = shape.symbol;
    if (i == 0) {
      p = writer_.PackFrameHead(p, static_cast<uint8_t>(frame.ref_frame_index),
                                static_cast<uint8_t>(frame.rotation), static_cast<uint8_t>(frame.profile_type),
                                frame_seq);
      chunk -= kUdtFrameHeadSize;
    } else {
      // The first symbol gave up room to the frame head, so later offsets lie that much earlier in
      // the data.
      offset = shape.symbol * static_cast<size_t>(i) - kUdtFrameHeadSize;
    }
    p = writer_.PackPayloadData(p, data, static_cast<uint32_t>(len), static_cast<uint32_t>(offset),
                                static_cast<uint32_t>(chunk));
    p = writer_.PackETX(p);
  }
  if (frame.pts == 0 || raw_seq_ == 0) {
    SPLIT_LOG(kLevelInfo, "frame may error! pkg sequence:%lu, uTimestamp:%lu",
              static_cast<unsigned long>(raw_seq_), static_cast<unsigned long>(frame.pts));
  }
  for (int j = 0; j < shape.fec; ++j) {
    p = writer_.PackPkgSize(p, size);
    // FEC packets count in their own sequence, but their index in the group continues after the
    // raw packets.
    p = WritePacketHead(p, frame, size, kUdtPkgTypeFec, static_cast<uint32_t>(fec_seq_++), ext, custom,
                        shape.raw + j, shape, sliceIndex, sliceCount);
    fec_symbols_[j] = p;
    p += shape.symbol;
    p = writer_.PackETX(p);
  }
  // Must wait until every raw symbol is complete. One XOR packet can restore a single lost raw
  // packet; two or more need the coder.
  if (shape.fec == 1) {
    for (int i = 0; i < shape.raw; ++i) FecXorSymbol(fec_symbols_[0], raw_symbols_[i], shape.symbol);
  } else if (shape.fec >= 2) {
    fec_.SetNM(shape.raw, shape.fec);
    fec_.CalculataFEC(static_cast<int>(shape.symbol), raw_symbols_, fec_symbols_);
  }
  HandOff(FramePriorityOf(frame.frame_type, frame.gop_frame_index), used);
}

void KIVOPkgSplitter::HandOff(KivoFramePriority priority, size_t used) {
  // With the callback gone the packets are dropped, though their sequence numbers are used up.
  auto callback = callback_.lock();
  if (!callback) return;
  const uint8_t* p = area_.get();
  const uint8_t* const end = area_.get() + used;
  while (p + 2 <= end) {
    uint16_t size = 0;
    std::memcpy(&size, p, sizeof(size));
    // The minimum of 31 also keeps the type and sequence reads below, which reach byte 28, inside
    // the packet. A bad size ends the walk, since the next packet could not be found.
    if (size < kMinPkgSize || size > kMaxPkgSize) {
      SPLIT_LOG(kLevelError, "invalid nPkgSize: %d !!!!!!", static_cast<int>(size));
      return;
    }
    p += 2;
    if (p + size > end) {
      SPLIT_LOG(kLevelError, "invalid nPkgSize, out of range !!!!!!");
      return;
    }
    const uint16_t type = static_cast<uint16_t>((p[7] << 8) | p[8]);
    callback->OnSendUdtPkg(priority, type == kUdtPkgTypeRaw ? 1 : 2, ReadU32BE(p + 25), p, size);
    p += size;
  }
}

}  // namespace zvmorvik
