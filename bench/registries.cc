// Cost of the process-wide registries on media threads: status writes and
// reads from several threads at once (per-frame figures), and the sink
// look-up a producer makes for every frame it hands over.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "base/sink/zvc_sink_manager.h"
#include "base/status/zvc_status_recorder.h"

namespace {

using zvmorvik::kZVCStatusLocalID;
using zvmorvik::ZVCSinkManager;
using zvmorvik::ZVCStatusRecorder;

// One set and one get per iteration; each thread writes its own stream key
// under the shared local record, as the up streams do.
void BM_StatusSetGet(benchmark::State& state) {
  ZVCStatusRecorder* recorder = ZVCStatusRecorder::sharedInstance();
  if (state.thread_index() == 0) recorder->startRecord(kZVCStatusLocalID);
  const int key = ZVCStatusRecorder::MakeKey(13001, state.thread_index() + 2);
  long long value = 0;
  for (auto _ : state) {
    recorder->setValue(kZVCStatusLocalID, key, ++value);
    benchmark::DoNotOptimize(recorder->getIntValue(kZVCStatusLocalID, key));
  }
  state.SetItemsProcessed(state.iterations() * 2);
  if (state.thread_index() == 0) recorder->stopRecord(kZVCStatusLocalID);
}
BENCHMARK(BM_StatusSetGet)->Threads(1)->Threads(4)->UseRealTime();

// What a producer does for each frame: query, lock the wrapper, get the
// consumer. Other keys are registered beside it, as in a room with users.
void BM_QuerySinkPerFrame(benchmark::State& state) {
  ZVCSinkManager* registry = ZVCSinkManager::Instance();
  auto consumer = std::make_shared<int>(1);
  std::vector<std::shared_ptr<int>> others;
  for (int i = 0; i < 32; ++i) {
    others.push_back(std::make_shared<int>(i));
    registry->Reg(zvmorvik::SINK_VIDEO_DECODE_DATA, others.back(), std::to_string(1000000 + i), 2,
                  0);
  }
  registry->Reg(zvmorvik::SINK_VIDEO_ENCODE_COMPLETE, consumer, zvmorvik::kSinkLocalUserID, 2, 0);
  for (auto _ : state) {
    std::weak_ptr<zvmorvik::SinkManager::ISink> sink;
    long extra = 0;
    if (registry->QuerySink(zvmorvik::SINK_VIDEO_ENCODE_COMPLETE, zvmorvik::kSinkLocalUserID, 2,
                            sink, extra)) {
      if (auto wrapper = sink.lock()) benchmark::DoNotOptimize(wrapper->get());
    }
  }
  state.SetItemsProcessed(state.iterations());
  registry->Unreg(consumer);
  for (const auto& other : others) registry->Unreg(other);
}
BENCHMARK(BM_QuerySinkPerFrame);

}  // namespace
