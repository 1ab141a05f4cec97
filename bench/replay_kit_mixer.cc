// The in-app screen recording's audio mixer: the cost of one 2048-byte
// block with microphone and app audio both present (queue, align, mix,
// stamp), and how evenly the silence timer sends while paused.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pipeline/zv_replay_kit_mixer.h"

namespace {

using zvmorvik::ZVReplayKitMixer;
using zvmorvik::ZVSampleBuffer;

ZVSampleBuffer Block(double hz, int64_t index) {
  std::vector<int16_t> s(1024);
  for (size_t i = 0; i < s.size(); ++i) {
    s[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * static_cast<double>(index * 1024 + i) / 44100.0));
  }
  ZVSampleBuffer b;
  b.description = ZVReplayKitMixer::OutputDescription();
  b.bytes = std::vector<uint8_t>(s.size() * 2);
  std::memcpy(b.bytes->data(), s.data(), b.bytes->size());
  b.presentationTime = kivo::platform::CMTimeMake(index * 1024, 44100);
  return b;
}

// One app block then one microphone block per iteration: one mixed block out.
void BM_MixedBlock(benchmark::State& state) {
  auto mixer = std::make_shared<ZVReplayKitMixer>();
  mixer->setStartTime(kivo::platform::CMTimeMake(0, 44100));
  std::vector<ZVSampleBuffer> mic, app;
  for (int64_t i = 0; i < 256; ++i) {
    mic.push_back(Block(440, i));
    app.push_back(Block(1000, i));
  }
  mixer->newSampleByMix(mic[0], ZVReplayKitMixer::kMicAudioType);  // the microphone runs
  int64_t i = 1;
  size_t bytes = 0;
  for (auto _ : state) {
    // The times keep rising: blocks are re-stamped from the reused set.
    ZVSampleBuffer a = app[static_cast<size_t>(i % 256)];
    ZVSampleBuffer m = mic[static_cast<size_t>(i % 256)];
    a.presentationTime = m.presentationTime = kivo::platform::CMTimeMake(i * 1024, 44100);
    mixer->newSampleByMix(a, ZVReplayKitMixer::kAppAudioType);
    auto out = mixer->newSampleByMix(m, ZVReplayKitMixer::kMicAudioType);
    if (out) bytes += out->bytes->size();
    ++i;
  }
  state.counters["bytes_per_block"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MixedBlock)->Unit(benchmark::kMicrosecond);

// Ten seconds paused: the worst and mean gap between silent blocks (the
// period is 23.22 ms).
void BM_SilenceGaps(benchmark::State& state) {
  for (auto _ : state) {
    auto mixer = std::make_shared<ZVReplayKitMixer>();
    mixer->setStartTime(kivo::platform::CMTimeMake(0, 44100));
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> ticks;
    mixer->pause([&](const ZVSampleBuffer&) {
      std::lock_guard<std::mutex> lock(mutex);
      ticks.push_back(std::chrono::steady_clock::now());
    });
    std::this_thread::sleep_for(std::chrono::seconds(10));
    mixer->resume();
    std::lock_guard<std::mutex> lock(mutex);
    double worst = 0;
    for (size_t k = 1; k < ticks.size(); ++k) {
      worst = std::max(worst, std::chrono::duration<double, std::milli>(ticks[k] - ticks[k - 1]).count());
    }
    state.counters["blocks"] = static_cast<double>(ticks.size());
    state.counters["worst_gap_ms"] = worst;
    state.counters["mean_gap_ms"] =
        ticks.size() > 1 ? std::chrono::duration<double, std::milli>(ticks.back() - ticks.front()).count() /
                               static_cast<double>(ticks.size() - 1)
                         : 0;
  }
}
BENCHMARK(BM_SilenceGaps)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
