// The room object's pushVideo, which every encoder calls per frame: the
// publisher lookup, the frame build and the one copy of the NAL bytes,
// handed to a room core that only keeps the frame's size. Also the time
// the publish map's mutex is held per lookup while four threads push.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "api/kivo_cloud_impl.h"
#include "api/kivo_room_core.h"
#include "base/thread/coalescing_operation.h"
#include "video/codec/zvs_nal_packet.h"
#include "video/codec/zvs_video_frame.h"

namespace {

using kivo::api::KIVOCloudImpl;

class CountingCore : public kivo::api::KIVORoomCore {
 public:
  CountingCore() : KIVORoomCore(nullptr) {}
  void PushVideo(const zvmorvik::ZVSVideoFrame& frame) override {
    bytes.fetch_add(frame.data.size(), std::memory_order_relaxed);
  }
  std::atomic<uint64_t> bytes{0};
};

std::shared_ptr<KIVOCloudImpl> MakePublisher() {
  auto cloud = std::make_shared<KIVOCloudImpl>();
  cloud->_roomCore = std::make_shared<CountingCore>();
  cloud->_videoSendLogger = zvmorvik::createCoalescingOperationWithIntervals({1, 10, 30});
  cloud->_currentPublishClouds.set(KivoStreamTypeBigVideo, cloud);
  return cloud;
}

zvmorvik::ZVSNALPacket Packet20K() {
  zvmorvik::ZVSNALPacket packet;
  packet.streamType = KivoStreamTypeBigVideo;
  packet.nalData.assign(20 * 1024, 0x5A);
  return packet;
}

// µs per pushVideo of a 20 KB packet (real time per iteration).
void BM_PushVideo20K(benchmark::State& state) {
  static std::shared_ptr<KIVOCloudImpl> cloud;
  if (state.thread_index() == 0) cloud = MakePublisher();
  const zvmorvik::ZVSNALPacket packet = Packet20K();
  for (auto _ : state) cloud->pushVideo(packet);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 20 * 1024);
  if (state.thread_index() == 0) cloud.reset();
}
BENCHMARK(BM_PushVideo20K)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PushVideo20K)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(4);

// The publisher lookup alone (the span the map's mutex is held), with four
// threads contending.
void BM_PublisherLookup(benchmark::State& state) {
  static std::shared_ptr<KIVOCloudImpl> cloud;
  if (state.thread_index() == 0) cloud = MakePublisher();
  for (auto _ : state) benchmark::DoNotOptimize(cloud->_currentPublishClouds.get(KivoStreamTypeBigVideo));
  if (state.thread_index() == 0) cloud.reset();
}
BENCHMARK(BM_PublisherLookup)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
