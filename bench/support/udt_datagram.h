// A plain UDT v3 audio datagram as the UDP channel seals it (a 6-byte TLV
// area, stream type 1), and the key the datagram benchmarks use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivo_bench {

inline std::vector<uint8_t> UdtAudioDatagram(size_t size) {
  std::vector<uint8_t> p(size, 0x33);
  p[0] = 0x07;
  p[1] = static_cast<uint8_t>(size >> 8);
  p[2] = static_cast<uint8_t>(size);
  p[29] = 0;
  p[30] = 6;
  p[31 + 6 + 4] = 1;  // stream type
  p[size - 1] = 0x08;
  return p;
}

inline const std::vector<uint8_t>& DatagramKey() {
  static const std::vector<uint8_t> key = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                           0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
  return key;
}

}  // namespace kivo_bench
