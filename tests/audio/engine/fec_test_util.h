// Helpers shared by the packet-FEC tests: a listener that keeps copies of
// the repair packets and a parser for their frame.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/engine/fec/fec_encoder.h"
#include "audio/engine/fec/rs_code.h"

namespace zvmorvik::test {

struct CapturedRepair {
  std::vector<uint8_t> bytes;
  uint16_t seq = 0;
  uint32_t timestamp_ms = 0;
};

class CapturingFecListener : public audio::FECEncoderListener {
 public:
  void OnFECPacket(AudioFrame& packet) override {
    CapturedRepair r;
    r.bytes.assign(packet.data, packet.data + packet.length);
    r.seq = packet.seq;
    r.timestamp_ms = packet.timestamp_ms;
    repairs.push_back(r);
  }
  std::vector<CapturedRepair> repairs;
};

// Header fields of a repair packet as the receiver reads them (seq = the
// group key).
inline FECHeader ReadRepairHeader(const std::vector<uint8_t>& b) {
  FECHeader h;
  h.type = b[0];
  h.length = static_cast<uint16_t>((b[3] << 8) | b[4]);
  h.index = b[5];
  h.source_count = b[6];
  h.repair_count = b[7];
  h.seq = static_cast<uint16_t>(((b[8] << 8) | b[9]) + h.source_count - h.index);
  return h;
}

}  // namespace zvmorvik::test
