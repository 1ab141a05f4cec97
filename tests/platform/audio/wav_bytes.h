// Builds WAV files byte by byte for the tests, independent of the card's
// own writer, so malformed layouts can be made on purpose.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kivo::test {

// The fields go into the fmt chunk unchecked, so a test can contradict itself on purpose. The
// defaults describe mono 16-bit PCM at 48 kHz.
struct WavSpec {
  uint16_t tag = 1;
  uint16_t channels = 1;
  uint32_t rate = 48000;
  uint16_t bits = 16;
  uint16_t block_align = 0;  // 0: channels × bits / 8
};

// Low byte first: 0x1234 in 2 bytes gives 34 12, and higher bits are dropped. Keep bytes at 4 or
// less, because shifting a 32-bit value by 32 is undefined.
inline void PutLe(std::vector<uint8_t>& b, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline std::vector<uint8_t> WavBytes(const WavSpec& s, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> b;
  const uint16_t align = s.block_align ? s.block_align : static_cast<uint16_t>(s.channels * s.bits / 8);
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  // 36 counts what follows this field besides the samples: 4 for WAVE, 24 for the fmt chunk and 8
  // for the data header.
  PutLe(b, static_cast<uint32_t>(36 + data.size()), 4);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  PutLe(b, 16, 4);
  PutLe(b, s.tag, 2);
  PutLe(b, s.channels, 2);
  PutLe(b, s.rate, 4);
  PutLe(b, s.rate * align, 4);
  PutLe(b, align, 2);
  PutLe(b, s.bits, 2);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  PutLe(b, static_cast<uint32_t>(data.size()), 4);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

inline std::vector<uint8_t> S16Bytes(const std::vector<int16_t>& x) {
  std::vector<uint8_t> b;
  for (int16_t v : x) PutLe(b, static_cast<uint16_t>(v), 2);
  return b;
}

inline std::vector<uint8_t> F32Bytes(const std::vector<float>& x) {
  std::vector<uint8_t> b;
  for (float v : x) {
    uint32_t u;
    // Copies the bit pattern without converting the value, so 1.0f is written as 00 00 80 3F.
    memcpy(&u, &v, 4);
    PutLe(b, u, 4);
  }
  return b;
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& b) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return;
  fwrite(b.data(), 1, b.size(), f);
  fclose(f);
}

// A file that cannot be opened and an empty one both give an empty vector.
inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::vector<uint8_t> b;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return b;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) b.insert(b.end(), buf, buf + n);
  fclose(f);
  return b;
}

inline uint32_t Le32At(const std::vector<uint8_t>& b, size_t at) {
  // The caller must make sure four bytes exist from at. The top byte is widened first so that
  // values from 0x80 up do not shift into the sign bit of an int.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// A speech-like test signal: a gliding harmonic voice with syllable-rate
// amplitude and pauses, deterministic.
inline std::vector<int16_t> VoiceLike(size_t frames, int rate = 48000) {
  std::vector<int16_t> x(frames);
  double phase = 0;
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double f0 = 140 + 40 * std::sin(2 * 3.14159265 * 0.7 * t);
    // Summing the phase keeps the wave continuous while f0 glides between 100 and 180 Hz.
    phase += 2 * 3.14159265 * f0 / rate;
    const double env = std::max(0.0, std::sin(2 * 3.14159265 * 3.1 * t));
    double v = 0;
    for (int h = 1; h <= 6; ++h) v += std::sin(h * phase) / h;
    // The six harmonics sum to at most 2.45, so the peak stays below 22050 and fits 16 bits.
    x[i] = static_cast<int16_t>(std::lrint(9000 * env * v));
  }
  return x;
}

}  // namespace kivo::test
