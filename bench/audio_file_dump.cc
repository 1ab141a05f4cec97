// What the dump writer costs the threads that feed it: the time of one
// OnCaptureData plus one OnPlayoutData call (a 20 ms 48 kHz stereo frame
// each) while the writer's own thread mixes, encodes and writes an AAC dump.
// Arg: simulated disk latency per file write in ms (0: the real disk only;
// above 0 a write hook sleeps that long, a disk that stalls). Frames arrive
// ten times faster than real time so the writer is always busy.
// Counters: "p99_us" and "max_us" of the per-frame call pair, "aac_kB"
// written during the run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine/audio_file_write_stream.h"
#include "audio/engine/audio_frame.h"
#include "support/temp_path.h"

namespace {

using zvmorvik::AudioFrame;
using zvmorvik::audio::AudioFileWriteConfig;
using zvmorvik::audio::AudioFileWriteStream;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kSamples = kRate / 50;

AudioFrame ToneFrame(double hz, int index) {
  AudioFrame frame(kSamples * kChannels * 2);
  auto* p = reinterpret_cast<int16_t*>(frame.data);
  for (int i = 0; i < kSamples; ++i) {
    const double t = static_cast<double>(index * kSamples + i) / kRate;
    const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * t));
    for (int c = 0; c < kChannels; ++c) p[i * kChannels + c] = v;
  }
  frame.length = kSamples * kChannels * 2;
  frame.sample_rate = kRate;
  frame.channels = kChannels;
  frame.bits_per_sample = 16;
  return frame;
}

void BM_FeedWhileWritingAac(benchmark::State& state) {
  const int disk_ms = static_cast<int>(state.range(0));
  const std::string made = kivo_bench::MakeTempDir("kivo_dump_bench_");
  const char* dir = made.empty() ? nullptr : made.c_str();
  if (dir == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string path = std::string(dir) + "/bench.aac";
  auto stream = std::make_shared<AudioFileWriteStream>();
  if (disk_ms > 0) {
    stream->SetWriteHookForTesting(
        [disk_ms](size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(disk_ms)); });
  }
  AudioFileWriteConfig config;
  config.sample_rate = kRate;
  config.channels = kChannels;
  config.file_path = path;
  if (stream->Config(config) != 0 || stream->Start() != 0) {
    state.SkipWithError("dump could not start");
    return;
  }
  // Ten frames of each source, reused (the writer copies them).
  std::vector<AudioFrame> voice;
  std::vector<AudioFrame> music;
  for (int i = 0; i < 10; ++i) {
    voice.push_back(ToneFrame(440, i));
    music.push_back(ToneFrame(1500, i));
  }
  std::vector<double> costs_us;
  costs_us.reserve(static_cast<size_t>(state.max_iterations));
  const auto pace = std::chrono::microseconds(2000);
  auto next = Clock::now();
  int index = 0;
  for (auto _ : state) {
    const auto begin = Clock::now();
    stream->OnCaptureData(&voice[static_cast<size_t>(index % 10)]);
    stream->OnPlayoutData(&music[static_cast<size_t>(index % 10)]);
    const auto end = Clock::now();
    const double seconds = std::chrono::duration<double>(end - begin).count();
    state.SetIterationTime(seconds);
    costs_us.push_back(seconds * 1e6);
    ++index;
    next += pace;
    std::this_thread::sleep_until(next);
  }
  stream->Stop();
  stream->WaitIdleForTesting(10000);
  const double written_kb = stream->bytes_written() / 1024.0;
  stream->UnInit();
  stream.reset();
  unlink(path.c_str());
  rmdir(dir);

  std::sort(costs_us.begin(), costs_us.end());
  if (!costs_us.empty()) {
    state.counters["p99_us"] = costs_us[std::min(costs_us.size() - 1, costs_us.size() * 99 / 100)];
    state.counters["max_us"] = costs_us.back();
  }
  state.counters["aac_kB"] = written_kb;
}
BENCHMARK(BM_FeedWhileWritingAac)->Arg(0)->Arg(30)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
