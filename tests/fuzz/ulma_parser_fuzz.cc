// ZVCUlmaParser over a received stream: a sequence of packets (audio,
// merged, EOS and FEC packets, as the input gives them) with sequence
// numbers and times, each taken as the jitter buffer takes it, filed for
// recovery and read back on the read path. A frame never grows past the
// bytes it was given, a borrowed payload lies inside its packet, and the
// number of open groups stays bounded.
#include <memory>
#include <vector>

#include "audio/engine/ulma_parser.h"
#include "audio/jitter/packet.h"
#include "audio/jitter/packet_buffer.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_target.h"

using namespace zvmorvik;

KIVO_FUZZ_TARGET(ulma_parser) {
  kivo::fuzz::FuzzInput in(data, size);
  PacketBuffer buffer(10000, nullptr);
  ZVCUlmaParser parser(&buffer);
  uint32_t now_ms = 1000;
  while (!in.empty()) {
    const uint16_t seq = in.U16();
    now_ms += in.U8();
    const std::vector<uint8_t> bytes = in.Piece();
    AudioFrame frame(static_cast<int>(bytes.size()) + 1);
    frame.AppendData(bytes.data(), static_cast<int>(bytes.size()));
    frame.seq = seq;
    frame.timestamp_ms = now_ms;
    if (parser.ReceivePacket(&frame) != 0) continue;
    FUZZ_CHECK(frame.length >= 0 && static_cast<size_t>(frame.length) <= bytes.size());
    FUZZ_CHECK(parser.NumOpenGroups() <= ZVCUlmaParser::kMaxOpenGroups);
    int ratio = 0;
    (void)parser.GetInbandFECRatio(&frame, ratio);
    if (frame.length > 0 && frame.packet_type == 0) {
      (void)parser.TryRecoverPackets(&frame);
      for (auto& rebuilt : parser.GetRecoveredPackets()) {
        FUZZ_CHECK(rebuilt != nullptr && rebuilt->length >= 0 && rebuilt->length <= rebuilt->capacity);
        Packet packet(*rebuilt);
        (void)parser.ParseUlmaAudio(&packet);
      }
      parser.FreeRecoveredPackets();
      Packet packet(frame);
      if (parser.ParseUlmaAudio(&packet) == 0) {
        const AudioFrame& borrowed = packet.frame;
        FUZZ_CHECK(borrowed.length >= 0 && static_cast<size_t>(borrowed.length) <= bytes.size());
      }
    }
    FUZZ_CHECK(parser.NumOpenGroups() <= ZVCUlmaParser::kMaxOpenGroups);
    (void)parser.GetFecRatio();
  }
  return 0;
}
