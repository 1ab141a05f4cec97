#include "audio/engine/fec/fec_encoder.h"

#include <algorithm>
#include <cstring>

#include "base/log/zvc_log.h"

namespace zvmorvik::audio {

uint16_t g_fec_seq = 0;
std::mutex g_mutex;

namespace {
// Largest source packet: its repair packet (L + 12) still fits one slot
// with room for the ULMA header of the FEC packet.
constexpr int kMaxSourceLen = 2036;
}  // namespace

FECEncoder::FECEncoder() {
  std::memset(source_slots_, 0, sizeof(source_slots_));
  std::memset(repair_packets_, 0, sizeof(repair_packets_));
  std::lock_guard<std::mutex> lock(g_mutex);
  fec_seq_ = g_fec_seq;
}

FECEncoder::~FECEncoder() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (fec_seq_ > g_fec_seq) g_fec_seq = fec_seq_;
}

void FECEncoder::SetListener(std::weak_ptr<FECEncoderListener> listener) {
  listener_ = std::move(listener);
}

int FECEncoder::SetRatio(uint8_t sources, uint8_t repairs) {
  if (2 * static_cast<int>(sources) >= static_cast<int>(repairs)) {
    ratio_sources_ = std::min<uint8_t>(sources, kRSMaxSources);
    ratio_repairs_ = std::min<uint8_t>(repairs, kRSMaxRepairs);
    return 0;
  }
  zvf_log(kLevelError, __FILE__, __LINE__, __func__,
          "AudioFECEncoder:SetRatio: ratio > 200%%. [encoded_pkt:%c][fec_pkt:%c]", sources,
          repairs);
  return -1;
}

int FECEncoder::CheckRSParameters(FECHeader* header) { return zvmorvik::CheckRSParameters(header); }

int FECEncoder::EncodeOneFrame(AudioFrame& packet) {
  if (packet.data == nullptr || packet.length < 1) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__,
            "AudioFECEncoder::EncodeOnePacket: input buf invalid. [buf:%p][len:%d]",
            static_cast<void*>(packet.data), packet.length);
    return -1;
  }
  if (packet.length > kMaxSourceLen) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__,
            "AudioFECEncoder::EncodeOnePacket: input buf len is too large. [len:%d]",
            packet.length);
    return -1;
  }
  if (group_count_ == 0) {
    group_max_len_ = 0;
    group_sources_ = ratio_sources_;
    group_repairs_ = ratio_repairs_;
    if (group_sources_ == 0 || group_repairs_ == 0) return 0;  // FEC off
  }
  const int slot_index = group_count_ % kRSMaxSources;
  uint8_t* slot = source_slots_[slot_index];
  std::memcpy(slot, packet.data, static_cast<size_t>(packet.length));
  // The group's symbols are as long as its longest packet: the rest of a
  // shorter one must read as zeros.
  if (slot_used_[slot_index] > packet.length) {
    std::memset(slot + packet.length, 0, static_cast<size_t>(slot_used_[slot_index] - packet.length));
  }
  slot_used_[slot_index] = packet.length;
  slot_seqs_[group_count_ % kRSMaxSources] = packet.seq;
  ++group_count_;
  group_max_len_ = std::max(group_max_len_, packet.length);
  if (group_count_ != group_sources_) return 0;

  group_count_ = 0;
  // Nothing of the repair area is read before it is written: the coder
  // writes each symbol whole and the framing writes every byte it sends.
  const int n = group_sources_;
  const int m = std::min<int>(group_repairs_, n);
  const int length = group_max_len_;
  // The symbols are coded straight into their places in the repair packets
  // of slots 0 .. m-1 (behind the 10 header bytes; the slots keep their
  // 2048-byte stride), and the frames are then written around them.
  constexpr int kSymbolOffset = 10;
  if (rs_.enRSEncodeProcess(&source_slots_[0][0], &repair_packets_[0][kSymbolOffset], n, m, length) != kRSOk) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__,
            "AudioFECEncoder::EncodeOnePacket: FEC encode fail.");
    return -1;
  }
  for (int j = 0; j < group_repairs_; ++j) {
    const int index = n + (j % n);
    if (n < 1 || n > kRSMaxSources || length < 1 || length > kRSMaxSymbolLen ||
        index > kRSMaxIndex || m > kRSMaxRepairs || n + m - 1 > 28) {
      zvf_log(kLevelError, __FILE__, __LINE__, __func__,
              "AudioFECEncoder::EncodeOnePacket: CheckRSParameters error.\n");
      return -1;
    }
    if (j < n) {
      FECHeader header;
      header.length = static_cast<uint16_t>(length);
      header.index = static_cast<uint8_t>(n + j);
      header.source_count = static_cast<uint8_t>(n);
      header.repair_count = static_cast<uint8_t>(m);
      header.seq = slot_seqs_[j];
      header.type = 1;
      frame_writer_.vFmtEncodeHeader(header, length, repair_packets_[j], nullptr);  // symbol in place
    }
    std::shared_ptr<FECEncoderListener> listener = listener_.lock();
    if (listener) {
      AudioFrame repair;
      repair.CopyInfo(&packet);
      repair.SetBuffer(repair_packets_[j % n], length + kRSPacketOverhead, false);
      repair.seq = fec_seq_++;
      listener->OnFECPacket(repair);
    }
  }
  return 0;
}

}  // namespace zvmorvik::audio
