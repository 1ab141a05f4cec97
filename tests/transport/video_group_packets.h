// Received video packet bodies (the bytes after the control head) for the
// frame joiner's tests and benchmarks, written byte by byte from the field
// layout: RTP head [index][raw count][FEC count][10 + items][frame index]
// [gop index], extension items [whole length][type][values] (type 1 slice
// count and index, type 4 FEC-matrix flag), then the payload; raw packet 0
// starts with the frame head [ref][rotation][profile][E] and the items
// [3][4][zero-fill BE32] [16][4][frame sequence BE32]. FEC payloads come
// from the packet FEC coder (XOR for one, Reed-Solomon for more).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "transport/fec/crs_fec.h"

namespace kivo::test {

struct VideoGroupShape {
  std::vector<uint8_t> bytes;  // this slice's frame bytes
  int raw = 3;
  int fec = 1;
  bool cauchy = true;
  int slice_count = 1;
  int slice_index = 0;
  int gop_index = 1;
  int frame_index = 0;
  int ref_frame_index = 0;
  int profile = 1;
  int rotation = 0;
  uint32_t frame_seq = 100;  // packet sequence of raw packet 0
  uint32_t fec_seq = 9000;   // packet sequence of FEC packet 0
};

struct VideoTestPacket {
  bool fec = false;
  uint32_t seq = 0;
  std::vector<uint8_t> body;
};

constexpr size_t kTestFrameHeadBytes = 16;

inline void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Payload length per packet for `bytes` frame bytes in `raw` packets.
inline size_t VideoPayloadLength(size_t bytes, int raw) {
  const size_t total = bytes + kTestFrameHeadBytes;
  return (total + static_cast<size_t>(raw) - 1) / static_cast<size_t>(raw);
}

inline std::vector<VideoTestPacket> MakeVideoGroup(const VideoGroupShape& shape) {
  const size_t len = VideoPayloadLength(shape.bytes.size(), shape.raw);
  const size_t total = shape.bytes.size() + kTestFrameHeadBytes;
  const uint32_t zero_fill = static_cast<uint32_t>(len * static_cast<size_t>(shape.raw) - total);
  // The raw payloads as one area: frame head, frame bytes, zero fill.
  std::vector<uint8_t> area(len * static_cast<size_t>(shape.raw), 0);
  uint8_t* h = area.data();
  h[0] = static_cast<uint8_t>(shape.ref_frame_index);
  h[1] = static_cast<uint8_t>(shape.rotation);
  h[2] = static_cast<uint8_t>(shape.profile);
  h[3] = 12;
  h[4] = 3;
  h[5] = 4;
  PutBE32(h + 6, zero_fill);
  h[10] = 16;
  h[11] = 4;
  PutBE32(h + 12, shape.frame_seq);
  if (!shape.bytes.empty()) std::memcpy(h + kTestFrameHeadBytes, shape.bytes.data(), shape.bytes.size());

  std::vector<std::vector<uint8_t>> fec(static_cast<size_t>(shape.fec), std::vector<uint8_t>(len, 0));
  if (shape.fec == 1) {
    for (int i = 0; i < shape.raw; ++i) zvmorvik::FecXorSymbol(fec[0].data(), area.data() + len * i, len);
  } else if (shape.fec >= 2) {
    zvmorvik::CRSFec coder;
    coder.SetNewMatrixFlag(shape.cauchy);
    coder.SetNM(shape.raw, shape.fec);
    std::vector<const uint8_t*> data(static_cast<size_t>(shape.raw));
    std::vector<uint8_t*> out(static_cast<size_t>(shape.fec));
    for (int i = 0; i < shape.raw; ++i) data[static_cast<size_t>(i)] = area.data() + len * i;
    for (int j = 0; j < shape.fec; ++j) out[static_cast<size_t>(j)] = fec[static_cast<size_t>(j)].data();
    coder.CalculataFEC(static_cast<int>(len), data.data(), out.data());
  }

  auto head = [&](int index) {
    std::vector<uint8_t> b;
    const int items = (shape.slice_count >= 2 ? 1 : 0) + 1;
    b.push_back(static_cast<uint8_t>(index));
    b.push_back(static_cast<uint8_t>(shape.raw));
    b.push_back(static_cast<uint8_t>(shape.fec));
    b.push_back(static_cast<uint8_t>(10 + items));
    b.push_back(static_cast<uint8_t>(shape.frame_index));
    b.push_back(static_cast<uint8_t>(shape.gop_index));
    if (shape.slice_count >= 2) {
      b.insert(b.end(), {4, 1, static_cast<uint8_t>(shape.slice_count), static_cast<uint8_t>(shape.slice_index)});
    }
    b.insert(b.end(), {4, 4, static_cast<uint8_t>(shape.cauchy ? 1 : 0), 0});
    return b;
  };
  std::vector<VideoTestPacket> out;
  for (int i = 0; i < shape.raw; ++i) {
    VideoTestPacket p;
    p.seq = shape.frame_seq + static_cast<uint32_t>(i);
    p.body = head(i);
    p.body.insert(p.body.end(), area.begin() + static_cast<long>(len * i), area.begin() + static_cast<long>(len * (i + 1)));
    out.push_back(std::move(p));
  }
  for (int j = 0; j < shape.fec; ++j) {
    VideoTestPacket p;
    p.fec = true;
    p.seq = shape.fec_seq + static_cast<uint32_t>(j);
    p.body = head(shape.raw + j);
    p.body.insert(p.body.end(), fec[static_cast<size_t>(j)].begin(), fec[static_cast<size_t>(j)].end());
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace kivo::test
