// UdtPkgGroup: the received packets of one packet group (one slice of one
// video frame): up to 200 raw packets carrying the frame bytes and up to
// 128 FEC packets over them. It stores packets by index, rebuilds missing
// raw packets as soon as it holds as many packets as it has raw ones (XOR
// for one FEC packet, the Reed-Solomon coder it derives from for more),
// reads the frame head of raw packet 0 and assembles the frame bytes.
// Used by one thread only (the down stream's loop, through KIVOPkgJoiner).
// Every slot exists from construction; a slot's bytes are allocated and
// copied when its packet arrives (or is rebuilt).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/fec/crs_fec.h"

namespace zvmorvik {

struct ZVSVideoFrame;

class UdtPkgGroup : public CRSFec {
 public:
  static constexpr int kMaxRawPkgs = 200;
  static constexpr int kMaxFecPkgs = 128;
  static constexpr int kFrameHeadFixedBytes = 4;
  static constexpr int64_t kMaxFrameBytes = 3110400;  // exclusive
  enum Kind { kRaw = 1, kFec = 2 };
  enum SlotState : uint32_t { kEmpty = 0, kReceived = 1, kRebuilt = 2 };

  struct Slot {
    uint32_t state = kEmpty;
    int32_t index = -1;
    int32_t length = 0;
    std::unique_ptr<uint8_t[]> data;
    uint64_t seq = 0;
  };

  UdtPkgGroup(uint64_t receiveMs, int payloadLen, int sliceCount, int sliceIndex, bool newFecMatrix, uint64_t pts,
              int streamType, int frameType, int frameIndex, int gopIndex, int rawCount, int fecCount);

  // True when all four match (any slice index).
  bool Compare(int sliceCount, int frameIndex, int gopIndex, uint64_t pts) const;
  bool Compare(int sliceCount, int sliceIndex, int frameIndex, int gopIndex, uint64_t pts) const;

  // kind: kRaw or kFec; `index` is the number within the kind.
  void AddUdtPkg(int kind, uint64_t seq, int index, const uint8_t* data, int length, bool isVersion3);
  bool IsAllRawUdtPkgReady() const;
  void DoFECRecover();
  // Reads the frame head of raw slot 0; false (values left at 0) when it
  // is too short or its items run past it.
  bool ParseFrameHead();
  // Fills `frame` from a complete group; false when not complete, its frame
  // head could not be read (the group is dropped) or the frame size is out
  // of range.
  bool GetVideoFrame(ZVSVideoFrame* frame);
  // Packet sequences of the raw packets FEC rebuilt (complete groups only).
  void GetUdtPkgSeqsRecoveredByFEC(std::vector<uint64_t>& seqs) const;
  uint64_t GetCreateTime() const { return create_time_; }
  std::string GetUdtPkgGroupInfo() const;

  bool complete() const { return complete_; }
  int slice_count() const { return slice_count_; }
  int slice_index() const { return slice_index_; }
  int frame_index() const { return frame_index_; }
  int gop_index() const { return gop_index_; }
  uint64_t pts() const { return pts_; }
  uint64_t receive_time() const { return receive_time_; }
  uint64_t frame_seq() const { return frame_seq_; }
  int zero_fill() const { return zero_fill_; }
  int frame_head_len() const { return frame_head_len_; }
  // Bytes held in slots (benchmarks).
  size_t HeldBytes() const;

 private:
  static bool SlotReady(const Slot& slot) { return slot.state != kEmpty && slot.data && slot.length != 0; }
  void FillSlot(Slot& slot, uint64_t seq, int index, const uint8_t* data, int length);

  int32_t payload_len_;
  int32_t slice_count_;
  int32_t slice_index_;
  uint64_t pts_;
  int32_t stream_type_;
  int32_t frame_type_;
  int32_t frame_index_;
  int32_t gop_index_;
  int32_t raw_count_;
  int32_t fec_count_;
  int32_t ref_frame_index_ = 0;
  int32_t rotation_ = 0;
  int32_t profile_type_ = 0;
  int32_t zero_fill_ = 0;
  uint64_t frame_seq_ = 0;
  int32_t frame_head_len_ = 0;
  int32_t raw_received_ = 0;
  int32_t fec_received_ = 0;
  bool complete_ = false;
  bool malformed_ = false;  // complete, but its frame head could not be read
  uint64_t receive_time_;
  uint64_t create_time_;
  Slot raw_[kMaxRawPkgs];
  Slot fec_[kMaxFecPkgs];
};

}  // namespace zvmorvik
