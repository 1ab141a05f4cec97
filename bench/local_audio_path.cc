// The local stream controller's audio hot paths: one ULMA-packed frame from
// the engine's callback to the audio sink (µs and heap allocations per
// frame; the target is one, the payload copy), one 2048-byte custom PCM
// block handed to the audio engine, and the render statistics per drawn
// frame. Allocations are every operator new in the process divided by the
// frames.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "audio/engine/audio_frame.h"
#include "base/sink/encoder_sinks.h"
#include "base/sink/zvc_sink_manager.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "pipeline/zvc_render_stats.h"
#include "support/alloc_counter.h"

// The counting operator new below hands out malloc memory that the matching
// operator delete frees; GCC flags each inlined delete as mismatched.
using kivo_bench::g_allocations;  // counts every heap allocation of the program

namespace zvmorvik {
namespace {

class NullSink : public IAudioEncodeComplete {
 public:
  void onSinkCall(const ZVSAudioFrame& frame) override { benchmark::DoNotOptimize(frame.payload.size()); }
};

void BM_PackedFrameToSink(benchmark::State& state) {
  auto controller = ZVCCaptureAndEnc::initWithStreamType(2);
  std::shared_ptr<IAudioEncodeComplete> sink = std::make_shared<NullSink>();
  ZVCSinkManager::Instance()->Reg(SINK_AUDIO_ENCODE_COMPLETE, std::weak_ptr<void>(sink), kSinkLocalUserID, 1, 0);
  std::vector<uint8_t> packet(160, 0x5A);
  AudioFrame frame(packet.data(), static_cast<int>(packet.size()));
  frame.packet_type = 2;
  auto callback = controller->ulmaCallbackForTesting();
  callback->OnEncodedDataPackWithULMAHeader(&frame);  // the coalescing logger's first line
  const int64_t before = g_allocations.load();
  for (auto _ : state) callback->OnEncodedDataPackWithULMAHeader(&frame);
  state.counters["allocs_per_frame"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
  ZVCSinkManager::Instance()->Unreg(SINK_AUDIO_ENCODE_COMPLETE, std::weak_ptr<void>(sink), kSinkLocalUserID, 1);
}
BENCHMARK(BM_PackedFrameToSink)->Unit(benchmark::kMicrosecond);

void BM_SendCustomPCMData2048(benchmark::State& state) {
  auto controller = ZVCCaptureAndEnc::initWithStreamType(2);
  controller->setEnableCustomAudioCapture(true);
  std::vector<uint8_t> pcm(2048, 1);
  for (auto _ : state) benchmark::DoNotOptimize(controller->sendCustomPCMData(pcm.data(), 2048, 1, 48000, 1));
}
BENCHMARK(BM_SendCustomPCMData2048)->Unit(benchmark::kMicrosecond);

void BM_RenderStatsPerFrame(benchmark::State& state) {
  ZVCRenderStats stats;
  stats.setID("1234");
  stats.streamType = 2;
  for (auto _ : state) stats.notifyRender();
}
BENCHMARK(BM_RenderStatsPerFrame);

}  // namespace
}  // namespace zvmorvik
