/*
 * Collects the packets of one group in slots and hands them to the decoder when enough are there.
 * The group header has to be set first, since with N = 0 nothing decodes. Decoding moves the
 * slots, so afterwards a slot's position no longer tells its packet index.
 */
#include "audio/engine/fec/zvc_fec_group.h"

#include <algorithm>
#include <cstring>

namespace zvmorvik {

ZVCFecGroup::ZVCFecGroup() {
  std::memset(rebuilt_, 0, sizeof(rebuilt_));
  std::memset(slot_data_, 0, sizeof(slot_data_));
}

bool ZVCFecGroup::SetSlot(int index, const FECHeader& header, const uint8_t* bytes, int length) {
  if (index < 0 || index >= kRSGroupSlots || length < 0 || length > kRSSlotBytes) return false;
  if (bytes == nullptr && length > 0) return false;
  slot_headers_[index] = header;
  if (length > 0) std::memcpy(slot_data_[index], bytes, static_cast<size_t>(length));
  // The decoder reads the group's full symbol length from a slot, so the tail of a shorter packet
  // must be zeros.
  std::memset(slot_data_[index] + length, 0, static_cast<size_t>(kRSSlotBytes - length));
  return true;
}

void ZVCFecGroup::Reset() {
  for (int i = 0; i < kRSGroupSlots; ++i) {
    if (slot_headers_[i].type != 1) continue;  // never filed: still zero
    std::memset(slot_data_[i], 0, kRSSlotBytes);
    slot_headers_[i] = FECHeader();
  }
  if (rebuilt_used_ > 0) std::memset(rebuilt_, 0, static_cast<size_t>(rebuilt_used_));
  rebuilt_used_ = 0;
  header_ = FECHeader();
}

bool ZVCFecGroup::SlotPresent(int index) const {
  return index >= 0 && index < kRSGroupSlots && slot_headers_[index].type == 1;
}

int ZVCFecGroup::PresentCount() const {
  int count = 0;
  for (const FECHeader& h : slot_headers_) count += h.type == 1 ? 1 : 0;
  return count;
}

bool ZVCFecGroup::CheckFecDec() const {
  return header_.source_count > 0 && PresentCount() >= header_.source_count;
}

bool ZVCFecGroup::DoFecDec() {
  if (!CheckFecDec()) return false;
  // Move the present slots to the front, in index order.
  int front = 0;
  for (int i = 0; i < kRSGroupSlots; ++i) {
    if (slot_headers_[i].type != 1) continue;
    // front never passes i, so the target slot is free. Present slots 0, 2 and 5 end up in 0, 1
    // and 2; each header keeps its index, from which the decoder picks the matrix row.
    if (i != front) {
      slot_headers_[front] = slot_headers_[i];
      std::memcpy(slot_data_[front], slot_data_[i], kRSSlotBytes);
      slot_headers_[i] = FECHeader();
      std::memset(slot_data_[i], 0, kRSSlotBytes);
    }
    ++front;
  }
  // The decoder writes N symbols of the group's length.
  rebuilt_used_ = std::min(static_cast<int>(sizeof(rebuilt_)), header_.source_count * header_.length);
  // Even a refused decode may have written sources, hence rebuilt_used_ is set before the call.
  return decoder_.enRSDecodeProcess(&header_, slot_headers_, &slot_data_[0][0], rebuilt_) ==
         kRSOk;
}

bool ZVCFecGroup::IsGroupMember(uint16_t seq) const {
  // The cast makes the distance wrap: with key 65534 and N = 4, seq 1 is at distance 3 and
  // belongs, seq 2 does not.
  return header_.source_count > 0 &&
         static_cast<uint16_t>(seq - header_.seq) < header_.source_count;
}

const uint8_t* ZVCFecGroup::Rebuilt(int k) const {
  if (k < 0 || k >= header_.source_count) return nullptr;
  return rebuilt_ + k * header_.length;
}

}  // namespace zvmorvik
