// Passing a copy-on-write payload by value: the cost must be one reference
// count update, independent of the payload's size (no byte copies).
#include <benchmark/benchmark.h>

#include <vector>

#include "base/buffer/zv_copy_on_write_buffer.h"

namespace {

using zvmorvik::ZVCopyOnWriteBuffer;

__attribute__((noinline)) size_t TakeByValue(ZVCopyOnWriteBuffer buffer) {
  return buffer.size();
}

void BM_PassByValue(benchmark::State& state) {
  const ZVCopyOnWriteBuffer payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(TakeByValue(payload));
  }
}
BENCHMARK(BM_PassByValue)->Arg(64)->Arg(1500)->Arg(65536);

// A queue hop: copy into a slot, move out again.
void BM_QueueHop(benchmark::State& state) {
  const ZVCopyOnWriteBuffer payload(static_cast<size_t>(state.range(0)));
  std::vector<ZVCopyOnWriteBuffer> queue;
  queue.reserve(1);
  for (auto _ : state) {
    queue.push_back(payload);
    ZVCopyOnWriteBuffer out = std::move(queue.back());
    queue.pop_back();
    benchmark::DoNotOptimize(out.cdata());
  }
}
BENCHMARK(BM_QueueHop)->Arg(1500);

// For comparison: the first write through a shared copy clones the bytes.
void BM_WriteThroughSharedCopy(benchmark::State& state) {
  const ZVCopyOnWriteBuffer payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    ZVCopyOnWriteBuffer copy = payload;
    copy[0] = 1;
    benchmark::DoNotOptimize(copy.cdata());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteThroughSharedCopy)->Arg(1500);

}  // namespace
