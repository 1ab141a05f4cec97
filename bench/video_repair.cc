// Received-video repair: the cost of rebuilding one packet group by
// Reed-Solomon, the packet rate through the frame joiner under 5 % loss, and
// the open groups (count and memory) the joiner holds under 20 % loss at
// 30 fps without retransmission.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "base/time/zvc_clock.h"
#include "transport/kivo_pkg_joiner.h"
#include "transport/video_group_packets.h"
#include "video/codec/zvs_video_frame.h"

namespace {

using kivo::test::MakeVideoGroup;
using kivo::test::VideoGroupShape;
using kivo::test::VideoTestPacket;
using zvmorvik::KIVOPkgJoiner;
using zvmorvik::tagContrlPkgHead;
using zvmorvik::UdtPkgGroup;

struct CountingSink : zvmorvik::IKIVOPkgJoinerCallback {
  void OnNetworkReceiveVideoFrame(const zvmorvik::ZVSVideoFrame&) override { ++frames; }
  void OnNotifyUdtPkgSeqsRecoveredByFEC(const std::vector<uint64_t>& seqs) override { rebuilt += seqs.size(); }
  uint64_t frames = 0;
  uint64_t rebuilt = 0;
};

std::vector<uint8_t> FrameBytes(size_t size, std::mt19937& rng) {
  std::vector<uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

// One group of 50 raw and 25 FEC packets (1200-byte payloads) with 25 raw
// packets lost: every iteration makes the group, adds the 50 survivors and
// rebuilds the 25 missing packets.
void BM_GroupRecovery50x25(benchmark::State& state) {
  std::mt19937 rng(1);
  VideoGroupShape shape;
  shape.raw = 50;
  shape.fec = 25;
  shape.bytes = FrameBytes(50 * 1200 - kivo::test::kTestFrameHeadBytes, rng);
  const auto packets = MakeVideoGroup(shape);
  std::vector<const VideoTestPacket*> kept;
  for (int i = 0; i < 75; ++i) {
    if (i < 50 && i % 2 == 0) continue;  // 25 raw lost
    kept.push_back(&packets[static_cast<size_t>(i)]);
  }
  const size_t head = 6 + 4;  // RTP head and the FEC-matrix item
  const int payload = static_cast<int>(packets[0].body.size() - head);
  for (auto _ : state) {
    auto group = std::make_unique<UdtPkgGroup>(1, payload, 1, 0, true, 3000, 2, 1, 0, 1, 50, 25);
    for (const VideoTestPacket* p : kept) {
      const int index = p->body[0];
      const bool fec = index >= 50;
      group->AddUdtPkg(fec ? UdtPkgGroup::kFec : UdtPkgGroup::kRaw, p->seq, fec ? index - 50 : index,
                       p->body.data() + head, payload, true);
    }
    if (!group->complete()) state.SkipWithError("the group did not complete");
    benchmark::DoNotOptimize(group);
  }
  state.SetItemsProcessed(state.iterations());  // groups; the time column is µs per group
}
BENCHMARK(BM_GroupRecovery50x25)->Unit(benchmark::kMicrosecond);

struct Stream {
  std::vector<VideoTestPacket> packets;
  std::vector<uint32_t> pts;
  size_t frames = 0;
};

// `frames` frames of 2-8 KB (an IDR of 30 KB every 30) with 50 % FEC, each
// packet lost with probability `loss`.
Stream MakeStream(size_t frames, double loss, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  Stream s;
  s.frames = frames;
  uint32_t seq = 1;
  for (size_t f = 0; f < frames; ++f) {
    VideoGroupShape shape;
    const size_t size = f % 30 == 0 ? 30000 : 2048 + rng() % 6144;
    shape.bytes = FrameBytes(size, rng);
    shape.raw = static_cast<int>((size + 1229) / 1230);
    shape.fec = (shape.raw + 1) / 2;
    shape.frame_index = static_cast<int>(f % 30);
    shape.gop_index = static_cast<int>(1 + (f / 30) % 255);
    shape.frame_seq = seq;
    shape.fec_seq = 1000000 + seq;
    seq += static_cast<uint32_t>(shape.raw);
    for (auto& p : MakeVideoGroup(shape)) {
      if (coin(rng) < loss) continue;
      s.packets.push_back(std::move(p));
      s.pts.push_back(static_cast<uint32_t>(1000 + f * 33));
    }
  }
  return s;
}

void BM_JoinerPacketsWithFivePercentLoss(benchmark::State& state) {
  const Stream stream = MakeStream(300, 0.05, 7);
  uint64_t delivered = 0;
  for (auto _ : state) {
    auto sink = std::make_shared<CountingSink>();
    KIVOPkgJoiner joiner;
    joiner.SetCallback(sink);
    for (size_t i = 0; i < stream.packets.size(); ++i) {
      const VideoTestPacket& p = stream.packets[i];
      tagContrlPkgHead head;
      head.timestamp = stream.pts[i];
      head.stream_type = 2;
      head.frame_type = 1;
      joiner.ReceiveUdtPkg(1, true, p.seq, &head, p.body.data(), static_cast<int>(p.body.size()));
    }
    delivered = sink->frames;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * stream.packets.size()));
  state.counters["frames_delivered_of_300"] = static_cast<double>(delivered);
}
BENCHMARK(BM_JoinerPacketsWithFivePercentLoss)->Unit(benchmark::kMillisecond);

// 20 s at 30 fps with 20 % loss and no resends: groups FEC cannot complete
// stay until they are 5 s old. Reports the peak count and bytes held.
void BM_OpenGroupsUnderTwentyPercentLoss(benchmark::State& state) {
  const Stream stream = MakeStream(600, 0.20, 11);
  zvmorvik::FakeClock clock;
  zvmorvik::SetClockSourceForTesting(&clock);
  size_t peak_groups = 0;
  size_t peak_bytes = 0;
  for (auto _ : state) {
    KIVOPkgJoiner joiner;
    auto sink = std::make_shared<CountingSink>();
    joiner.SetCallback(sink);
    uint32_t last_pts = 0;
    int64_t since_clean = 0;
    for (size_t i = 0; i < stream.packets.size(); ++i) {
      if (stream.pts[i] != last_pts && last_pts != 0) {
        clock.AdvanceMs(33);
        since_clean += 33;
        if (since_clean >= 500) {
          joiner.ClearLocalCache();
          since_clean = 0;
        }
      }
      last_pts = stream.pts[i];
      const VideoTestPacket& p = stream.packets[i];
      tagContrlPkgHead head;
      head.timestamp = stream.pts[i];
      head.stream_type = 2;
      head.frame_type = 1;
      joiner.ReceiveUdtPkg(1, true, p.seq, &head, p.body.data(), static_cast<int>(p.body.size()));
      peak_groups = std::max(peak_groups, joiner.OpenGroups());
      peak_bytes = std::max(peak_bytes, joiner.HeldBytes());
    }
  }
  zvmorvik::SetClockSourceForTesting(nullptr);
  state.counters["peak_open_groups"] = static_cast<double>(peak_groups);
  state.counters["peak_held_KiB"] = static_cast<double>(peak_bytes) / 1024.0;
  state.counters["group_object_KiB"] = static_cast<double>(sizeof(UdtPkgGroup)) / 1024.0;
}
BENCHMARK(BM_OpenGroupsUnderTwentyPercentLoss)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
