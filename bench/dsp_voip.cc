// The VoIP engine per 20 ms block at 16 and 48 kHz, set up as the default 3A
// processor sets it for AEC 100 / ANS 100 / AGC 100, and for ANS 120 with
// production-shaped GRU models, beside webrtc's full audio-processing chain
// (high-pass filter, AEC with the true stream delay, noise suppression kHigh,
// adaptive-digital gain control) on the same far and capture signals: the
// first talker of the dsp tests played into a room (80 ms bulk delay plus a
// seeded decaying tail), the second talker alone in [10, 17.5) s, white
// noise 20 dB below that talker throughout. Counters: µs per 10 ms, real-time
// factor on one core, ERLE of the far-end-only 1 s windows after 5 s (minimum
// and mean), noise attenuation in the talker's pauses, bytes allocated by the
// engine's open, allocations per block. The same chain on the device's route
// (the default 3A processor, converted to 32 kHz and back at 48 kHz) beside
// webrtc's.
#include <benchmark/benchmark.h>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dsp/aec/aec_room.h"
#include "dsp/neural/vrqe_writer.h"
#include "dsp/voip/ulma_voip.h"
#include "dsp/voip/voip_engine_fixture.h"
#include "support/alloc_counter.h"
#include "support/device_route.h"
#include "support/peer.h"
#include "support/test_signals.h"
#include "support/test_support.h"

namespace {

using kivo::test::Pcm;

constexpr double kSeconds = 25.0, kNearFrom = 10.0, kNearTo = 17.5;
constexpr int kBulkMs = 80;

struct Call {
  int rate = 0;
  Pcm far, nearClean, capture;
  size_t At(double t) const { return static_cast<size_t>(t * rate); }
};

Pcm LoadVoice(int voice, int rate) {
  Pcm pcm = kivo::test::LoadTalker(KIVO_VOIP_DATA_DIR, voice, rate);
  return pcm.empty() ? kivo::test::LoadSpeech(rate) : pcm;
}

const Call& CallAt(int rate) {
  static Call calls[2];
  Call& c = calls[rate == 16000 ? 0 : 1];
  if (c.rate == rate) return c;
  c.rate = rate;
  const Pcm v1 = LoadVoice(1, rate), v2 = LoadVoice(2, rate);
  const size_t n = c.At(kSeconds);
  c.far.assign(n, 0);
  c.nearClean.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (i < c.At(kNearFrom) || i >= c.At(kNearTo)) c.far[i] = v1[i % v1.size()];
    if (i >= c.At(kNearFrom) && i < c.At(kNearTo)) c.nearClean[i] = v2[(i - c.At(kNearFrom)) % v2.size()];
  }
  const double talk = kivo::test::RmsDbfs(v2.data(), c.At(kNearTo - kNearFrom));
  const Pcm noise = kivo::test::MakeNoise(rate, kSeconds + 1, talk - 20.0, 1);
  Pcm talkAndNoise(n);
  for (size_t i = 0; i < n; ++i)
    talkAndNoise[i] = static_cast<int16_t>(std::clamp(c.nearClean[i] + noise[i], -32768, 32767));
  c.capture = kivo::test::RoomCapture(c.far, talkAndNoise, rate, kBulkMs, 0, n);
  return c;
}

double Energy(const Pcm& x, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to && i < x.size(); ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

// ERLE over far-only windows and the noise drop in the talker's pauses.
void QualityCounters(benchmark::UserCounters& counters, const Call& c, const Pcm& out) {
  double minErle = 1e9, sumErle = 0;
  int windows = 0;
  for (double t = 5.0; t + 1.0 <= kSeconds + 1e-9; t += 1.0) {
    if (t + 1.0 > kNearFrom && t < kNearTo + 1.0) continue;
    const size_t a = c.At(t), b = c.At(t + 1.0);
    // Output of exact zeros would read as infinite: floor it at 1 LSB².
    const double erle = 10 * std::log10(Energy(c.capture, a, b) / (Energy(out, a, b) + static_cast<double>(b - a)));
    minErle = std::min(minErle, erle);
    sumErle += erle;
    ++windows;
  }
  const size_t a = c.At(kNearFrom), e = c.At(kNearTo);
  const int lag = kivo::test::FindDelay(c.nearClean.data() + a, e - a, out.data() + a, e - a, c.rate / 20);
  const size_t w = static_cast<size_t>(c.rate / 50);
  double in = 0, got = 0;
  for (size_t p = a + 2 * w; p + 3 * w + lag <= e; p += w) {
    if (kivo::test::RmsDbfs(c.nearClean.data() + p - 2 * w, 5 * w) >= -70.0) continue;
    in += Energy(c.capture, p, p + w);
    got += Energy(out, p + lag, p + lag + w) + static_cast<double>(w);
  }
  counters["erle_min_db"] = minErle;
  counters["erle_mean_db"] = windows ? sumErle / windows : 0;
  counters["pause_noise_drop_db"] = 10 * std::log10((in + 1) / (got + 1));
  // The report's quality column (dB, larger is better).
  counters["q_erle_mean"] = counters["erle_mean_db"];
  counters["q_pause_noise_drop"] = counters["pause_noise_drop_db"];
}

// The quality counters of a chain come from processing the whole 25 s call,
// seconds of work that the harness would repeat for every run of the row
// (its iteration estimates, warm-up and each repetition): they are worked
// out once per process and chain (`key`), and every run reuses them, so
// only the timed blocks repeat. `process` returns the processed capture and
// may add counters of its own.
template <typename Process>
void CachedQuality(benchmark::State& state, const std::string& key, const Call& c, Process&& process) {
  static std::map<std::string, benchmark::UserCounters> cache;
  auto it = cache.find(key);
  if (it == cache.end()) {
    benchmark::UserCounters counters;
    const Pcm out = process(counters);
    QualityCounters(counters, c, out);
    it = cache.emplace(key, std::move(counters)).first;
  }
  for (const auto& [name, value] : it->second) state.counters[name] = value;
}

// The GRU models of the AI level (production-shaped, seeded weights), made
// once per process in a temporary folder.
const std::string& ModelDir() {
  static kivo::test::TempDir dir;
  static const std::string path = [] {
    const std::string d = dir.path() + "/";
    vrqe::WriteFile(d + "gru_16k.bin", vrqe::Serialize(vrqe::ProductionShaped(56, 96, 16)));
    vrqe::WriteFile(d + "gru_32k.bin", vrqe::Serialize(vrqe::ProductionShaped(48, 96, 32)));
    return d;
  }();
  return path;
}

// The commands of the default processor for AEC 100, ANS 100 (or 120 with
// the GRU models) and AGC 100.
void Configure(MORVIK_ulma_voip* e, bool ai) {
  auto set = [e](int32_t id, int32_t v) { MORVIK_ulma_voip_ctrl(e, id, &v); };
  auto setf = [e](int32_t id, float v) { MORVIK_ulma_voip_ctrl(e, id, &v); };
  set(15, 0);
  set(16, 0);
  set(17, 0);
  set(15, 1);
  set(42, 1);
  set(16, 1);
  set(21, 3);
  set(20, 0);
  if (ai) {
    std::string g32 = ModelDir() + "gru_32k.bin", g16 = ModelDir() + "gru_16k.bin";
    MORVIK_ulma_voip_ctrl(e, 46, g32.data());
    MORVIK_ulma_voip_ctrl(e, 48, g16.data());
    set(22, 6);
    setf(23, -70.0f);
  } else {
    setf(70, -70.0f);
  }
  set(17, 1);
  setf(44, 9.0f);
  setf(43, 4.0f);
}

void EngineStep(MORVIK_ulma_voip* e, const Call& c, size_t p, int16_t* block) {
  const int16_t n = static_cast<int16_t>(c.rate / 50);
  std::memcpy(block, c.capture.data() + p, sizeof(int16_t) * static_cast<size_t>(n));
  MORVIK_ulma_voip_process_render(e, c.far.data() + p, n);
  MORVIK_ulma_voip_process_capture(e, block, n);
}

// ai: ANS 120 with the GRU models (the default 3A processor runs without).
void VoipEngine(benchmark::State& state, int rate, bool ai) {
  const Call& c = CallAt(rate);
  const size_t f20 = static_cast<size_t>(rate / 50);
  CachedQuality(state, "kivo " + std::to_string(rate) + (ai ? " gru" : ""), c, [&](benchmark::UserCounters& counters) {
    Pcm out = c.capture;
    MORVIK_ulma_voip* e = MORVIK_ulma_voip_open(rate, 1);
    Configure(e, ai);
    for (size_t p = 0; p + f20 <= out.size(); p += f20) EngineStep(e, c, p, out.data() + p);
    int32_t rnn = 0;
    MORVIK_ulma_voip_ctrl(e, 212, &rnn);
    counters["rnn_mode"] = rnn;
    MORVIK_ulma_voip_close(e);
    return out;
  });
  const int64_t bytesBefore = kivo_bench::g_bytes.load();
  MORVIK_ulma_voip* e = MORVIK_ulma_voip_open(rate, 1);
  Configure(e, ai);
  state.counters["engine_bytes"] = static_cast<double>(kivo_bench::g_bytes.load() - bytesBefore);
  std::vector<int16_t> block(f20);
  size_t pos = 0;
  const int64_t allocs = kivo_bench::g_allocations.load();
  for (auto _ : state) {
    EngineStep(e, c, pos, block.data());
    benchmark::DoNotOptimize(block.data());
    pos = pos + 2 * f20 <= c.capture.size() ? pos + f20 : 0;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["allocs_per_block"] = static_cast<double>(kivo_bench::g_allocations.load() - allocs) / iterations;
  state.counters["s_per_10ms"] = benchmark::Counter(2 * iterations, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["realtime_factor"] = benchmark::Counter(iterations * 0.02, benchmark::Counter::kIsRate);
  MORVIK_ulma_voip_close(e);
}

// webrtc's chain per 10 ms on the same call; two calls make one 20 ms block.
// Built as its stages name it: high-pass, echo canceller, noise suppression
// and the adaptive digital gain control. The library's default construction
// also runs its experimental gain control on top (1.35-1.6x the CPU of the
// named chain); `experimentalAgc` keeps that form as a second row.
void WebRtcChain(benchmark::State& state, int rate, bool experimentalAgc = false) {
  const Call& c = CallAt(rate);
  const size_t f10 = static_cast<size_t>(rate / 100);
  auto make = [experimentalAgc] {
    webrtc::Config config;
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(experimentalAgc));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    apm->high_pass_filter()->Enable(true);
    apm->echo_cancellation()->Enable(true);
    apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
    apm->noise_suppression()->Enable(true);
    apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
    apm->gain_control()->Enable(true);
    return apm;
  };
  webrtc::AudioFrame far, near;
  for (webrtc::AudioFrame* f : {&far, &near}) {
    f->sample_rate_hz_ = rate;
    f->num_channels_ = 1;
    f->samples_per_channel_ = f10;
  }
  auto step = [&](webrtc::AudioProcessing* apm, size_t p, int16_t* o) {
    for (size_t h = 0; h < 2; ++h) {
      std::memcpy(far.data_, c.far.data() + p + h * f10, sizeof(int16_t) * f10);
      std::memcpy(near.data_, c.capture.data() + p + h * f10, sizeof(int16_t) * f10);
      apm->AnalyzeReverseStream(&far);
      apm->set_stream_delay_ms(kBulkMs);
      apm->ProcessStream(&near);
      std::memcpy(o + h * f10, near.data_, sizeof(int16_t) * f10);
    }
  };
  const std::string key = std::string(experimentalAgc ? "webrtc-default " : "webrtc ") + std::to_string(rate);
  CachedQuality(state, key, c, [&](benchmark::UserCounters&) {
    Pcm out(c.capture.size());
    auto apm = make();
    for (size_t p = 0; p + 2 * f10 <= out.size(); p += 2 * f10) step(apm.get(), p, out.data() + p);
    return out;
  });
  auto apm = make();
  std::vector<int16_t> block(2 * f10);
  size_t pos = 0;
  for (auto _ : state) {
    step(apm.get(), pos, block.data());
    benchmark::DoNotOptimize(block.data());
    pos = pos + 4 * f10 <= c.capture.size() ? pos + 2 * f10 : 0;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["s_per_10ms"] = benchmark::Counter(2 * iterations, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["realtime_factor"] = benchmark::Counter(iterations * 0.02, benchmark::Counter::kIsRate);
}

// The default 3A processor on the device's route (kivo_bench::DeviceRoute):
// at 48 kHz the capture converted to 32 kHz around it, the played audio
// through the processor's own converter; at 16 kHz as captured. The CPU a
// call pays for its voice chain, beside webrtc's chain on the same call.
void DeviceRouteChain(benchmark::State& state, int rate) {
  const Call& c = CallAt(rate);
  const size_t f20 = static_cast<size_t>(rate / 50);
  CachedQuality(state, "route " + std::to_string(rate), c, [&](benchmark::UserCounters&) {
    Pcm out(c.capture.size());
    kivo_bench::DeviceRoute route(rate);
    for (size_t p = 0; p + f20 <= out.size(); p += f20) route.Step(c.far.data() + p, c.capture.data() + p, out.data() + p);
    return out;
  });
  kivo_bench::DeviceRoute route(rate);
  std::vector<int16_t> block(f20);
  size_t pos = 0;
  for (auto _ : state) {
    route.Step(c.far.data() + pos, c.capture.data() + pos, block.data());
    benchmark::DoNotOptimize(block.data());
    pos = pos + 2 * f20 <= c.capture.size() ? pos + f20 : 0;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["s_per_10ms"] = benchmark::Counter(2 * iterations, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["realtime_factor"] = benchmark::Counter(iterations * 0.02, benchmark::Counter::kIsRate);
}

// Side by side (scripts/bench.sh tables "<row>/kivo" beside "<row>/webrtc"):
// the default chain against webrtc's at each rate; the GRU form has no peer.
[[maybe_unused]] const bool registered = [] {
  for (int rate : {16000, 48000}) {
    const std::string row = "voice chain 20 ms/" + std::to_string(rate / 1000) + " kHz";
    kivo_bench::Row(row, kivo_bench::kOwn, [rate](benchmark::State& s) { VoipEngine(s, rate, false); })
        ->Unit(benchmark::kMicrosecond);
    kivo_bench::Row(row, "webrtc", [rate](benchmark::State& s) { WebRtcChain(s, rate); })->Unit(benchmark::kMicrosecond);
    kivo_bench::Row(row, "webrtc-default",
                    [rate](benchmark::State& s) { WebRtcChain(s, rate, true); })
        ->Unit(benchmark::kMicrosecond);
    const std::string route = "voice chain 20 ms on the device's route/" + std::to_string(rate / 1000) + " kHz";
    kivo_bench::Row(route, kivo_bench::kOwn, [rate](benchmark::State& s) { DeviceRouteChain(s, rate); })
        ->Unit(benchmark::kMicrosecond);
    kivo_bench::Row(route, "webrtc", [rate](benchmark::State& s) { WebRtcChain(s, rate); })->Unit(benchmark::kMicrosecond);
    kivo_bench::Row("voice chain 20 ms with GRU noise suppression/" + std::to_string(rate / 1000) + " kHz", "alone",
                    [rate](benchmark::State& s) { VoipEngine(s, rate, true); })
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

}  // namespace
