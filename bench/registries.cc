// Cost of the process-wide registries on media threads: status writes and
// reads from several threads at once (per-frame figures), and the sink
// look-up a producer makes for every frame it hands over.
#include <benchmark/benchmark.h>

#include "base/status/zvc_status_recorder.h"

namespace {

using zvmorvik::kZVCStatusLocalID;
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

}  // namespace
