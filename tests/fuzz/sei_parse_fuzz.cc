// The receiver of custom SEI messages. Mode 0: the input is a received
// frame's data (H.264 or H.265 by the first byte); parsing must never read
// outside it and every message found is shorter than the data and made a
// frame of type 17. Mode 1: a message from the input, packed by the sender
// and put in front of a frame, must come back byte for byte, alone.
#include <algorithm>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_target.h"
#include "transport/kivo_sei_message.h"
#include "video/codec/zvs_video_frame.h"

using namespace zvmorvik;

KIVO_FUZZ_TARGET(sei_parse) {
  kivo::fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.U8();
  ZVSVideoFrame frame;
  frame.stream_type = 2;
  frame.frame_type = 1;
  frame.codec_id = mode & 1;
  const std::vector<uint8_t> rest = in.Bytes(in.remaining());
  std::vector<ZVSVideoFrame> out;
  if ((mode & 2) == 0) {
    frame.data = ZVCopyOnWriteBuffer(rest.data(), rest.size(), rest.size());
    FUZZ_CHECK(KIVOSEIMessageReciever::parseSEIBuffer(&frame, &out) == 0);
    for (const ZVSVideoFrame& m : out) {
      FUZZ_CHECK(m.frame_type == kSEIMessageFrameType);
      FUZZ_CHECK(!m.data.empty() && m.data.size() < rest.size());
    }
    return 0;
  }
  if (rest.empty() || rest.size() > KIVOSEIMessageSender::kMaxMessageSize) return 0;
  KIVOSEIMessageSender sender;
  ZVCopyOnWriteBuffer unit = sender.packSEIMessage(ZVCopyOnWriteBuffer(rest.data(), rest.size()), frame.codec_id == 1);
  FUZZ_CHECK(!unit.empty() && unit.size() <= KIVOSEIMessageSender::kPackBufferSize);
  static const uint8_t kSlice[] = {0, 0, 0, 1, 0x65, 0x88, 0x00, 0x00, 0x01};
  unit.AppendData(kSlice, sizeof(kSlice));
  frame.data = unit;
  FUZZ_CHECK(KIVOSEIMessageReciever::parseSEIBuffer(&frame, &out) == 0);
  FUZZ_CHECK(out.size() == 1);
  FUZZ_CHECK(out[0].data.size() == rest.size() && std::equal(rest.begin(), rest.end(), out[0].data.cdata()));
  return 0;
}
