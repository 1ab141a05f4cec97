// Gain-control engine per 20 ms at 16, 32 and 48 kHz beside webrtc audio
// processing's gain control (adaptive digital, target -3 dBFS, compression
// gain 9 dB, limiter on) on the same four talkers (active levels -45, -35,
// -25 and -10 dBFS over -70 dBFS noise). Counters for each: the output active
// level after 10 s, the time until the output level stays within 2 dB of its
// final value, clipped samples, the gain the pause noise got, and (ours)
// heap allocations per frame after open.
#include <benchmark/benchmark.h>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "dsp/agc/agc_talkers.h"
#include "dsp/agc/ulma_agc.h"
#include "dsp/resample/ulma_resample.h"
#include "support/alloc_counter.h"

namespace {

using kivo::agc_test::Pcm;
namespace at = kivo::agc_test;

struct Talker {
  Pcm in, clean;
  std::vector<bool> active;
};

const Talker& GetTalker(int rate, int level) {
  static std::map<std::pair<int, int>, Talker> cache;
  auto it = cache.find({rate, level});
  if (it != cache.end()) return it->second;
  Talker t;
  t.in = at::MakeTalker(at::LoadTalkers(rate), rate, level, -70.0, 7, &t.clean);
  t.active = at::ActiveFrames(t.clean, rate);
  return cache.emplace(std::make_pair(rate, level), std::move(t)).first->second;
}

void SetFigures(benchmark::State& state, const Talker& t, const Pcm& out, int rate) {
  const int fl = at::FrameLength(rate);
  state.counters["out_level_db"] = at::ActiveLevelDb(out, t.active, rate, 10000 / at::kFrameMs);
  // Gain on the speech of each second (output over input active level); the
  // settling time is where it stays within 2 dB of the last second's.
  std::vector<double> per_second;
  for (size_t f = 0; f + 50 <= t.active.size(); f += 50) {
    std::vector<bool> window(t.active.size(), false);
    for (size_t k = f; k < f + 50; ++k) window[k] = t.active[k];
    const double in = at::ActiveLevelDb(t.in, window, rate);
    per_second.push_back(in > -150 ? at::ActiveLevelDb(out, window, rate) - in : 1e9);
  }
  while (!per_second.empty() && per_second.back() > 1e8) per_second.pop_back();
  size_t settle = 0;
  for (size_t s = 0; s < per_second.size(); ++s)
    if (per_second[s] < 1e8 && std::fabs(per_second[s] - per_second.back()) > 2.0) settle = s + 1;
  state.counters["settle_s"] = static_cast<double>(settle);
  double clipped = 0;
  for (int16_t v : out) clipped += (v >= 32767 || v <= -32768) ? 1 : 0;
  state.counters["clipped"] = clipped;
  // Pause noise: frames whose speech lies 50 dB under the talker.
  const double quiet = at::ActiveLevelDb(t.clean, t.active, rate) - 50.0;
  double pin = 0, pout = 0;
  for (size_t f = 0; (f + 1) * fl <= out.size(); ++f) {
    if (at::FramePowerDb(&t.clean[f * fl], fl) > quiet) continue;
    pin += at::FrameAcPower(&t.in[f * fl], fl);
    pout += at::FrameAcPower(&out[f * fl], fl);
  }
  state.counters["pause_gain_db"] = 10.0 * std::log10((pout + 1.0) / (pin + 1.0));
}

// The engine opens at 8, 16 and 32 kHz (its special-signal detector's
// rates); for 48 kHz capture the voice pipeline runs it at 32 kHz between two
// rate converters, and so does this benchmark.
struct Path {
  explicit Path(int rate) : rate(rate), engine_rate(rate > 32000 ? 32000 : rate) {
    agc = at::OpenEngine(engine_rate, &feed);
    if (engine_rate != rate) {
      down = MORVIK_ulma_resample_open(rate, engine_rate);
      up = MORVIK_ulma_resample_open(engine_rate, rate);
    }
    work.resize(at::FrameLength(engine_rate) + 8);
  }
  ~Path() {
    MORVIK_ulma_agc_close(agc);
    MORVIK_ulma_resample_close(down);
    MORVIK_ulma_resample_close(up);
  }
  void Run(int16_t* frame) {
    const int fl = at::FrameLength(rate);
    if (down == nullptr) {
      MORVIK_ulma_agc_run(agc, frame, fl);
      return;
    }
    const int32_t n = MORVIK_ulma_resample_run(down, frame, fl, work.data());
    MORVIK_ulma_agc_run(agc, work.data(), n);
    const int32_t m = MORVIK_ulma_resample_run(up, work.data(), n, frame);
    for (int32_t i = m; i < fl; ++i) frame[i] = 0;
  }
  int rate, engine_rate;
  at::EngineFeed feed;
  MORVIK_ulma_agc* agc = nullptr;
  MORVIK_ulma_resample* down = nullptr;
  MORVIK_ulma_resample* up = nullptr;
  Pcm work;
};

void BM_AgcEngine(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int level = static_cast<int>(state.range(1));
  const Talker& t = GetTalker(rate, level);
  const int fl = at::FrameLength(rate);
  Path path(rate);
  if (path.agc == nullptr) {
    state.SkipWithError("the engine did not open");
    return;
  }
  Pcm out = t.in;
  for (size_t p = 0; p + fl <= out.size(); p += fl) path.Run(out.data() + p);
  SetFigures(state, t, out, rate);
  Pcm frame(fl);
  size_t pos = 0;
  const int64_t allocs = kivo_bench::g_allocations.load();
  for (auto _ : state) {
    std::memcpy(frame.data(), t.in.data() + pos, sizeof(int16_t) * fl);
    path.Run(frame.data());
    benchmark::DoNotOptimize(frame.data());
    pos = pos + 2 * fl <= t.in.size() ? pos + fl : 0;
  }
  state.counters["allocs_per_frame"] =
      static_cast<double>(kivo_bench::g_allocations.load() - allocs) / static_cast<double>(state.iterations());
  state.counters["realtime_factor"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 0.02, benchmark::Counter::kIsRate);
}

// The same with the noise warning and speaking detection switched on, as the
// voice pipeline does with its mic-off stage: still no allocation per frame.
void BM_AgcEngineWithWarnings(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const Talker& t = GetTalker(rate, -25);
  const int fl = at::FrameLength(rate);
  Path path(rate);
  int32_t on = 1;
  MORVIK_ulma_agc_ctrl(path.agc, 13, &on);
  MORVIK_ulma_agc_ctrl(path.agc, 32, &on);
  Pcm frame(fl);
  size_t pos = 0;
  const int64_t allocs = kivo_bench::g_allocations.load();
  for (auto _ : state) {
    std::memcpy(frame.data(), t.in.data() + pos, sizeof(int16_t) * fl);
    path.Run(frame.data());
    benchmark::DoNotOptimize(frame.data());
    pos = pos + 2 * fl <= t.in.size() ? pos + fl : 0;
  }
  state.counters["allocs_per_frame"] =
      static_cast<double>(kivo_bench::g_allocations.load() - allocs) / static_cast<double>(state.iterations());
}

void BM_WebRtcGainControl(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int level = static_cast<int>(state.range(1));
  const Talker& t = GetTalker(rate, level);
  const int fl = at::FrameLength(rate);
  const int half = fl / 2;  // the processor takes 10 ms frames
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
  webrtc::GainControl* gc = apm->gain_control();
  gc->set_mode(webrtc::GainControl::kAdaptiveDigital);
  gc->set_target_level_dbfs(3);
  gc->set_compression_gain_db(9);
  gc->enable_limiter(true);
  gc->Enable(true);
  webrtc::AudioFrame af;
  af.sample_rate_hz_ = rate;
  af.num_channels_ = 1;
  af.samples_per_channel_ = half;
  auto step = [&](int16_t* x) {
    for (int h = 0; h < 2; ++h) {
      std::memcpy(af.data_, x + h * half, sizeof(int16_t) * half);
      apm->ProcessStream(&af);
      std::memcpy(x + h * half, af.data_, sizeof(int16_t) * half);
    }
  };
  Pcm out = t.in;
  for (size_t p = 0; p + fl <= out.size(); p += fl) step(out.data() + p);
  SetFigures(state, t, out, rate);
  Pcm frame(fl);
  size_t pos = 0;
  for (auto _ : state) {
    std::memcpy(frame.data(), t.in.data() + pos, sizeof(int16_t) * fl);
    step(frame.data());
    benchmark::DoNotOptimize(frame.data());
    pos = pos + 2 * fl <= t.in.size() ? pos + fl : 0;
  }
  state.counters["realtime_factor"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 0.02, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_AgcEngine)
    ->ArgsProduct({{16000, 32000, 48000}, {-45, -35, -25, -10}})
    ->ArgNames({"rate", "level"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AgcEngineWithWarnings)->Arg(16000)->Arg(32000)->ArgName("rate")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WebRtcGainControl)
    ->ArgsProduct({{16000, 32000, 48000}, {-45, -35, -25, -10}})
    ->ArgNames({"rate", "level"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
