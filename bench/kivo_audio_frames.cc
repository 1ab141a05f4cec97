// Cost of the room object's PCM frame callbacks as the audio threads call
// them every 10-20 ms: time and heap allocations per call, with a host frame
// delegate that implements the callback and with one that does not (no frame
// is built then). The mixed-all frame is copied and handed to the delegate
// queue: its allocations per frame are reported too.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "api/kivo_audio_adapters.h"
#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_records.h"
#include "audio/engine/audio_frame.h"
#include "platform/dispatch_queue.h"
#include "support/alloc_counter.h"

using kivo_bench::g_allocations;

namespace {

using kivo::api::KIVOAudioFrame;
using kivo::api::KIVOAudioFrameDelegate;
using kivo::api::KIVOCloudImpl;
using FM = KIVOAudioFrameDelegate::Method;

// A host that touches the first sample of each frame it takes.
class Host : public KIVOAudioFrameDelegate {
 public:
  explicit Host(bool implements) : implements_(implements) {}
  MethodSet implementedMethods() const override { return implements_ ? MethodSet().set() : MethodSet(); }
  void onCapturedRawAudioFrame(KIVOAudioFrame& f) override { sink_ += f.data[0]; }
  void onLocalProcessedAudioFrame(KIVOAudioFrame& f) override { sink_ += f.data[0]; }
  void onRemoteUserAudioFrame(KIVOAudioFrame& f, const std::string&) override { sink_ += f.data[0]; }
  void onMixedPlayAudioFrame(KIVOAudioFrame& f) override { sink_ += f.data[0]; }
  void onMixedAllAudioFrame(KIVOAudioFrame& f) override { sink_ += f.data[0]; }

 private:
  bool implements_;
  uint64_t sink_ = 0;
};

struct Room {
  explicit Room(bool implements) {
    cloud = std::make_shared<KIVOCloudImpl>();
    cloud->init(KIVOCloudImpl::createQueue());
    cloud->setDelegateQueueValue(hostQueue);
    host = std::make_shared<Host>(implements);
    cloud->setAudioFrameDelegate(host);
    cloud->_queue->Sync([] {}).wait();
  }
  ~Room() {
    hostQueue->Sync([] {}).wait();
    cloud->destroyClean();
    cloud->_queue->Sync([] {}).wait();
  }
  kivo::api::KIVODispatchQueuePtr hostQueue = kivo::platform::DispatchQueue::Create("BenchHostQueue");
  std::shared_ptr<KIVOCloudImpl> cloud;
  std::shared_ptr<Host> host;
};

enum Callback { kRaw, kProcessed, kRemoteUser, kPlayout };

// 20 ms of 48 kHz mono 16-bit PCM.
constexpr size_t kFrameBytes = 1920;

void BM_FrameCallback(benchmark::State& state) {
  const auto which = static_cast<Callback>(state.range(0));
  Room room(state.range(1) != 0);
  std::vector<uint8_t> pcm(kFrameBytes, 1);
  zvmorvik::AudioFrame engineFrame(pcm.data(), static_cast<int>(pcm.size()));
  engineFrame.sample_rate = 48000;
  engineFrame.channels = 1;
  zvmorvik::ZVCAudioPlayoutDataCallback playout(std::weak_ptr<kivo::api::KIVOAudioDataDelegate>(room.cloud));
  std::shared_ptr<KIVOAudioFrameDelegate> member = room.cloud->remoteUserAudioFrameReceiver();
  const std::string user = "bob";
  KIVOAudioFrame memberFrame;
  memberFrame.data = pcm;

  auto call = [&] {
    switch (which) {
      case kRaw: room.cloud->onRecordRawPcmData(pcm.data(), pcm.size(), 0, 48000, 1, false); break;
      case kProcessed: room.cloud->onRecordPcmData(pcm.data(), pcm.size(), 0, 48000, 1); break;
      case kRemoteUser:
        // As the member record does: a frame only when the receiver takes it.
        if (member->respondsTo(FM::kOnRemoteUserAudioFrame)) member->onRemoteUserAudioFrame(memberFrame, user);
        break;
      case kPlayout: playout.OnPlayoutData(&engineFrame); break;
    }
  };
  for (int i = 0; i < 10; ++i) call();
  kivo_bench::SetCountingThisThread(true);
  const int64_t allocsBefore = g_allocations.load();
  const uint64_t builtBefore = kivo::api::AudioFramesBuiltCounter().load();
  int64_t n = 0;
  for (auto _ : state) {
    call();
    ++n;
  }
  state.counters["allocs_per_call"] = static_cast<double>(g_allocations.load() - allocsBefore) / static_cast<double>(n);
  state.counters["frames_built_per_call"] =
      static_cast<double>(kivo::api::AudioFramesBuiltCounter().load() - builtBefore) / static_cast<double>(n);
  kivo_bench::SetCountingThisThread(false);
}
BENCHMARK(BM_FrameCallback)
    ->ArgNames({"callback", "implemented"})
    ->ArgsProduct({{kRaw, kProcessed, kRemoteUser, kPlayout}, {1, 0}})
    ->Unit(benchmark::kMicrosecond);

// The mixed-all frame: a copy of the engine's bytes and one task on the
// delegate queue per frame (the calling thread's allocations are counted).
void BM_MixedAllFrame(benchmark::State& state) {
  Room room(state.range(0) != 0);
  std::vector<uint8_t> pcm(kFrameBytes, 1);
  zvmorvik::AudioFrame engineFrame(pcm.data(), static_cast<int>(pcm.size()));
  engineFrame.sample_rate = 48000;
  engineFrame.channels = 1;
  zvmorvik::AudioMixedAllDataCallbackAdapter adapter(std::weak_ptr<kivo::api::KIVOAudioDataDelegate>(room.cloud));
  kivo_bench::SetCountingThisThread(true);
  const int64_t allocsBefore = g_allocations.load();
  int64_t n = 0;
  for (auto _ : state) {
    adapter.OnMixedAllData(engineFrame);
    ++n;
    if (n % 256 == 0) {
      state.PauseTiming();
      room.hostQueue->Sync([] {}).wait();  // keep the queue from piling up
      state.ResumeTiming();
    }
  }
  state.counters["allocs_per_frame"] = static_cast<double>(g_allocations.load() - allocsBefore) / static_cast<double>(n);
  kivo_bench::SetCountingThisThread(false);
}
BENCHMARK(BM_MixedAllFrame)->ArgNames({"implemented"})->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
