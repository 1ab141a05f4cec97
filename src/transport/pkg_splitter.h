// KIVOPkgSplitter: cuts one encoded video frame into UDT packet groups
// (slices of at most 128 000 bytes), each of equal-size raw packets plus
// FEC packets (XOR for one, the Cauchy Reed-Solomon coder for more), all
// written in place into one preallocated area, and hands every packet with
// its priority to the callback. One per video up stream; every method runs
// on that stream's send loop ("KivoUpThread") only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "transport/fec/crs_fec.h"
#include "transport/frame_priority.h"
#include "transport/udt_pack_helper.h"

namespace zvmorvik {

struct ZVSVideoFrame;

class IKIVOPkgSplitterCallback {
 public:
  virtual ~IKIVOPkgSplitterCallback() = default;
  // kind: 1 raw (type 1009), 2 FEC. `data` is valid for the call only.
  virtual void OnSendUdtPkg(KivoFramePriority priority, int kind, uint32_t pkgSeq,
                            const uint8_t* data, size_t size) = 0;
};

class KIVOPkgSplitter {
 public:
  static constexpr size_t kMaxSliceBytes = 128000;
  static constexpr size_t kAreaBytes = 3112000;
  static constexpr size_t kAreaLimit = 3110401;  // (raw + FEC) x (S + 2) stays below
  static constexpr int kMaxRawPkgNum = 200;
  static constexpr int kMaxFecPkgNum = 128;
  static constexpr int kMinPkgSize = 31;
  static constexpr int kMaxPkgSize = 1300;

  KIVOPkgSplitter();
  ~KIVOPkgSplitter();
  KIVOPkgSplitter(const KIVOPkgSplitter&) = delete;
  KIVOPkgSplitter& operator=(const KIVOPkgSplitter&) = delete;

  void SetCallback(std::weak_ptr<IKIVOPkgSplitterCallback> callback) { callback_ = std::move(callback); }
  void SetCommonInfo(uint64_t tinyid, uint32_t roomNum, uint32_t location);
  void SetSenderSequence(uint64_t seq) { writer_.SetSenderSequence(seq); }
  uint64_t GetSenderSequence() const { return writer_.GetSenderSequence(); }
  void SetDwSequence(uint64_t seq) { raw_seq_ = seq; }
  uint64_t GetDwSequence() const { return raw_seq_; }
  void SetFecDwSequence(uint64_t seq) { fec_seq_ = seq; }
  uint64_t GetFecDwSequence() const { return fec_seq_; }

  void SetMTUInfo(int keyMtu, int otherMtu);
  void SetFECInfo(int ratioKey, int ratioOther, int minCountKey, int minCountOther, int minPayloadKey,
                  int minPayloadOther);
  void GetFecInfo(int32_t frameType, int& ratio, int& minCount, int& minPayload) const;
  static size_t GetCommonHeadSize(bool multiSlice, size_t extLen) {
    return 44 + extLen + (multiSlice ? 8 : 4);
  }

  // Splits and hands off the whole frame; failures log and drop the slice.
  void SplitVideoFrame(const ZVSVideoFrame& frame);

  // The shape chosen for one slice (exposed for tests and the benchmark).
  struct SliceShape {
    int raw = 0;
    int fec = 0;
    size_t symbol = 0;  // X
    size_t packet = 0;  // S
  };
  // false when the slice would be dropped (too many raw packets).
  bool ShapeSlice(int32_t frameType, size_t len, int sliceCount, size_t ext, SliceShape* shape) const;

 private:
  struct ClassInfo {
    int mtu = 1300;
    int ratio = 0;
    int min_count = 1;
    int min_payload = 400;
  };
  const ClassInfo& InfoOf(int32_t frameType) const;
  void SplitSlice(const ZVSVideoFrame& frame, const uint8_t* data, size_t len, int sliceIndex,
                  int sliceCount);
  uint8_t* WritePacketHead(uint8_t* p, const ZVSVideoFrame& frame, uint16_t size, uint16_t type,
                           uint32_t pkgSeq, size_t ext, bool custom, int index, const SliceShape& shape,
                           int sliceIndex, int sliceCount);
  void HandOff(KivoFramePriority priority, size_t used);

  std::weak_ptr<IKIVOPkgSplitterCallback> callback_;
  UdtPackHelper writer_;
  CRSFec fec_;
  std::unique_ptr<uint8_t[]> area_;
  const uint8_t* raw_symbols_[kMaxRawPkgNum] = {};
  uint8_t* fec_symbols_[kMaxFecPkgNum] = {};
  ClassInfo key_;
  ClassInfo other_;
  uint64_t raw_seq_ = 0;
  uint64_t fec_seq_ = 0;
};

}  // namespace zvmorvik
