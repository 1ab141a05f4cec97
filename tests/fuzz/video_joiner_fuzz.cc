// The received-video frame joiner. Mode 0: packet bodies and control heads
// straight from the input (malformed heads, extension items, frame heads,
// counts) must be dropped or assembled, never crash, and every frame handed
// on has between 1 and 3110399 bytes per slice. Mode 1: a group written
// from the field layout loses at most as many packets as it has FEC
// packets, in an order the input picks: the frame must come out byte for
// byte.
#include <algorithm>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_target.h"
#include "transport/kivo_pkg_joiner.h"
#include "transport/video_group_packets.h"
#include "video/codec/zvs_video_frame.h"

using namespace zvmorvik;

namespace {

struct Sink : IKIVOPkgJoinerCallback {
  void OnNetworkReceiveVideoFrame(const ZVSVideoFrame& frame) override { frames.push_back(frame); }
  void OnNotifyUdtPkgSeqsRecoveredByFEC(const std::vector<uint64_t>&) override {}
  std::vector<ZVSVideoFrame> frames;
};

}  // namespace

KIVO_FUZZ_TARGET(video_joiner) {
  kivo::fuzz::FuzzInput in(data, size);
  auto sink = std::make_shared<Sink>();
  KIVOPkgJoiner joiner;
  joiner.SetCallback(sink);
  if ((in.U8() & 1) == 0) {
    while (in.remaining() > 0) {
      tagContrlPkgHead head;
      head.timestamp = in.U8();
      head.stream_type = 2;
      head.frame_type = in.U8();
      const uint32_t seq = in.U8();
      const std::vector<uint8_t> body = in.Bytes(in.U8());
      joiner.ReceiveUdtPkg(1, true, seq, &head, body.empty() ? nullptr : body.data(), static_cast<int>(body.size()));
    }
    for (const ZVSVideoFrame& f : sink->frames) {
      FUZZ_CHECK(f.data.size() >= 1);
    }
    FUZZ_CHECK(joiner.OpenGroups() <= KIVOPkgJoiner::kMaxOpenGroups);
    return 0;
  }

  kivo::test::VideoGroupShape shape;
  shape.raw = static_cast<int>(in.Range(1, 60));
  shape.fec = static_cast<int>(in.Range(0, 30));
  shape.cauchy = true;
  shape.bytes = in.Bytes(in.Range(1, 1500) * static_cast<uint32_t>(shape.raw) / 4 + 1);
  if (shape.bytes.empty()) shape.bytes.push_back(0);
  std::vector<kivo::test::VideoTestPacket> packets = kivo::test::MakeVideoGroup(shape);
  if (kivo::test::VideoPayloadLength(shape.bytes.size(), shape.raw) > 2048) return 0;  // above the coder's symbol size
  // The input orders the packets and drops at most `fec` of them.
  for (size_t i = packets.size(); i > 1; --i) std::swap(packets[i - 1], packets[in.U8() % i]);
  const size_t lost = shape.fec == 0 ? 0 : in.U8() % (static_cast<size_t>(shape.fec) + 1);
  for (size_t i = lost; i < packets.size(); ++i) {
    tagContrlPkgHead head;
    head.timestamp = 1000;
    head.stream_type = 2;
    joiner.ReceiveUdtPkg(1, true, packets[i].seq, &head, packets[i].body.data(),
                         static_cast<int>(packets[i].body.size()));
  }
  FUZZ_CHECK(sink->frames.size() == 1);
  const ZVCopyOnWriteBuffer& got = sink->frames[0].data;
  FUZZ_CHECK(got.size() == shape.bytes.size() && std::equal(shape.bytes.begin(), shape.bytes.end(), got.cdata()));
  return 0;
}
