// ZVCFecGroup: one Reed-Solomon group on the receiving side, filed by packet
// index and decoded once any N of its packets are present. Owned by the
// ULMA parser of one jitter buffer and used under that buffer's lock.
// About 130 KB each: groups live on the heap, and a parser keeps closed
// ones for reuse (Reset) instead of allocating and zeroing a new one.
#pragma once

#include <cstdint>

#include "audio/engine/fec/rs_code.h"

namespace zvmorvik {

class ZVCFecGroup {
 public:
  ZVCFecGroup();
  virtual ~ZVCFecGroup() = default;
  ZVCFecGroup(const ZVCFecGroup&) = delete;
  ZVCFecGroup& operator=(const ZVCFecGroup&) = delete;

  // Files a packet under `index`: its header and at most 2048 bytes, the
  // rest of the slot zeroed. False (nothing filed) for an index outside the
  // slots, a null buffer or a length outside 0..2048.
  bool SetSlot(int index, const FECHeader& header, const uint8_t* bytes, int length);
  // Back to the state of a new group, zeroing only the slots and the part
  // of the rebuilt symbols that were used.
  void Reset();
  bool SlotPresent(int index) const;
  int PresentCount() const;

  // At least N slots present.
  bool CheckFecDec() const;
  // Rebuilds the N source symbols; false when fewer than N are present or
  // the code refuses them.
  bool DoFecDec();
  // N > 0 and (seq - key) mod 65536 below N.
  bool IsGroupMember(uint16_t seq) const;

  void set_header(const FECHeader& header) { header_ = header; }
  const FECHeader& header() const { return header_; }
  // Source k after DoFecDec (header().length bytes); null outside 0..N-1.
  const uint8_t* Rebuilt(int k) const;

 private:
  FECHeader header_;
  uint8_t rebuilt_[kRSGroupSlots * kRSSlotBytes];
  uint8_t slot_data_[kRSGroupSlots][kRSSlotBytes];
  FECHeader slot_headers_[kRSGroupSlots];
  CRSDecoder decoder_;
  int rebuilt_used_ = 0;  // bytes of rebuilt_ written since the last Reset
};

}  // namespace zvmorvik
