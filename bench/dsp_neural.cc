// Per-frame cost of the neural suppressors: the GRU noise suppressor at 16
// and 32 kHz on a production-shaped model (random weights), the howling and
// microphone-off stages, the 32 kHz feature extraction alone, one LSTM hop
// on a do-nothing inference runtime (the library's side only) and the three
// network kernels in portable and four-lane form. "audio_x" is seconds of
// audio handled per second of CPU (real-time factor).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dsp/kernels/vector_kernels.h"
#include "dsp/neural/nn_layer.h"
#include "dsp/neural/ns_gru.h"
#include "dsp/neural/ns_lstm.h"
#include "dsp/neural/speech_features.h"
#include "dsp/obra/obra_engine_table.h"
#include "support/temp_path.h"

namespace {

// One 20 ms frame, the amount each suppressor iteration handles: 320 samples at 16 kHz or 640 at
// 32 kHz.
constexpr double kFrameSeconds = 0.02;

// The value is scaled by iterations over measured time. A 0.02 s frame that takes 100 µs therefore
// reads as 200 times real time.
void SetAudioRate(benchmark::State& state, double seconds_per_frame) {
  state.counters["audio_x"] =
      benchmark::Counter(seconds_per_frame, benchmark::Counter::kIsIterationInvariantRate);
}

// Values are uniform from -range up to range and repeat for a given seed. The callers here all
// keep the default of 0.1, for model weights and kernel operands alike.
std::vector<float> RandomFloats(size_t n, unsigned seed, float range = 0.1f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-range, range);
  std::vector<float> v(n);
  for (float& f : v) f = dist(rng);
  return v;
}

// A voiced-like test signal: harmonics of 140 Hz plus a little noise.
std::vector<int16_t> Voice(int rate, int samples) {
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0.0, 200.0);
  std::vector<int16_t> x(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    double v = noise(rng);
    // The harmonic amplitudes 2500/h sum to about 7760 at most, so even with noise of deviation
    // 200 the cast to int16_t below has ample headroom without a clamp. The top harmonic is 1680
    // Hz, well under half of either rate.
    for (int h = 1; h <= 12; ++h) v += 2500.0 / h * std::sin(2 * M_PI * 140.0 * h * i / rate);
    x[static_cast<size_t>(i)] = static_cast<int16_t>(v);
  }
  return x;
}

// dense (B + 20 → H, tanh) → GRU (H) → GRU (H) → dense (H → B, sigmoid).
std::string WriteModel(int bands, int hidden) {
  // An empty string is the failure result, both here and when the file cannot be opened for
  // writing.
  const std::string path = kivo_bench::MakeTempFile("kivo_bench_nn_");
  if (path.empty()) return "";
  const size_t in = static_cast<size_t>(bands) + 20, h = static_cast<size_t>(hidden);
  // The file is a text header with one line per layer (type, name, activation, inputs, outputs),
  // directly followed by raw floats. Each layer's output count must equal the next one's input
  // count.
  std::string text = "vrqe\nnum_layers: 4\n#\n";
  text += "dense in_0 actn_tanh " + std::to_string(in) + " " + std::to_string(h) + " alloc bind\n";
  text += "gru d_1 actn_tanh " + std::to_string(h) + " " + std::to_string(h) + " alloc bind\n";
  text += "gru g_2 actn_tanh " + std::to_string(h) + " " + std::to_string(h) + " alloc bind\n";
  text += "dense g_3 actn_sigmoid " + std::to_string(h) + " " + std::to_string(bands) + " alloc bind\n";
  text += "vrqe weights\n";
  std::vector<float> w;
  // Appends n random weights. The seed follows the current length of w, so each layer gets a
  // different sequence.
  auto add = [&](size_t n) {
    const auto r = RandomFloats(n, static_cast<unsigned>(w.size() + 1));
    w.insert(w.end(), r.begin(), r.end());
  };
  // Blocks must follow the order of the header lines. A dense layer needs outputs × inputs weights
  // plus one bias per output: with 56 bands and 96 hidden units, 96 × 76 + 96 = 7392 floats.
  add(h * in + h);
  // A GRU layer holds three sets of an input matrix, a recurrent matrix and a bias vector. For h =
  // 96 that is 3 × 9216 × 2 + 288 = 55584 floats.
  add(3 * h * h * 2 + 3 * h);
  add(3 * h * h * 2 + 3 * h);
  add(static_cast<size_t>(bands) * h + static_cast<size_t>(bands));
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return "";
  std::fwrite(text.data(), 1, text.size(), f);
  std::fwrite(w.data(), sizeof(float), w.size(), f);
  // Closing flushes the buffered data, so the file is complete before the caller hands its path to
  // an open function.
  std::fclose(f);
  return path;
}

void GruSuppressor(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  // The band count depends on the rate and sizes both ends of the model: 56 bands give 76 inputs
  // and 56 outputs, 48 give 68 and 48.
  const int bands = rate == 16000 ? 56 : 48;
  const int frame = rate / 50;
  const std::string path = WriteModel(bands, 96);
  MORVIK_ulma_nn_ns* ns = MORVIK_ulma_ns_gru_open(rate, path.c_str());
  // Removed before the null check, so a failed open leaves no temporary file behind either.
  std::remove(path.c_str());
  if (ns == nullptr) {
    state.SkipWithError("open failed");
    return;
  }
  // Fifty frames make exactly one second, which holds whole cycles of each harmonic, so the tones
  // continue in phase when the read position wraps.
  const auto in = Voice(rate, frame * 50);
  std::vector<int16_t> out(static_cast<size_t>(frame));
  size_t at = 0;
  for (auto _ : state) {
    MORVIK_ulma_ns_gru_run(ns, in.data() + at, frame, out.data());
    // The input length is a multiple of the frame, so the position returns to exactly 0 and a read
    // never runs past the end. At 16 kHz it goes 0, 320, up to 15680, then 0.
    at = (at + static_cast<size_t>(frame)) % in.size();
    benchmark::DoNotOptimize(out.data());
  }
  SetAudioRate(state, kFrameSeconds);
  MORVIK_ulma_ns_gru_close(ns);
}
BENCHMARK(GruSuppressor)->Arg(16000)->Arg(32000);

void HowlingStage(benchmark::State& state) {
  const std::string path = WriteModel(24, 48);
  MORVIK_ulma_howling_state* st = MORVIK_ulma_lite_gru_howling_open(16000, path.c_str());
  std::remove(path.c_str());
  if (st == nullptr) {
    state.SkipWithError("open failed");
    return;
  }
  const auto in = Voice(16000, 320 * 50);
  std::vector<int16_t> frame(320);
  size_t at = 0;
  for (auto _ : state) {
    // This stage works in place, so each iteration copies a fresh frame; otherwise it would
    // process its own output again. The 640-byte copy is part of the measured time.
    std::memcpy(frame.data(), in.data() + at, 320 * sizeof(int16_t));
    MORVIK_ulma_lite_gru_howling_run(st, frame.data(), 320);
    at = (at + 320) % in.size();
    benchmark::DoNotOptimize(frame.data());
  }
  SetAudioRate(state, kFrameSeconds);
  MORVIK_ulma_lite_gru_howling_close(st);
}
BENCHMARK(HowlingStage);

void MicOffStage(benchmark::State& state) {
  const std::string path = WriteModel(24, 48);
  // Only the open call is specific to this stage; running and closing go through the general
  // functions for the shared handle type.
  MORVIK_ulma_nn_ns* ns = MORVIK_ulma_lite_gru_micoff_open(16000, path.c_str());
  std::remove(path.c_str());
  if (ns == nullptr) {
    state.SkipWithError("open failed");
    return;
  }
  const auto in = Voice(16000, 320 * 50);
  std::vector<int16_t> out(320);
  size_t at = 0;
  for (auto _ : state) {
    MORVIK_ulma_nn_ns_run(ns, in.data() + at, 320, out.data());
    at = (at + 320) % in.size();
    benchmark::DoNotOptimize(out.data());
  }
  SetAudioRate(state, kFrameSeconds);
  MORVIK_ulma_nn_ns_close(ns);
}
BENCHMARK(MicOffStage);

void FeatureExtraction32k(benchmark::State& state) {
  // The state is used straight from zero-filled memory with no open call, and so is released with
  // free.
  auto* st = static_cast<MORVIK_ulma_denoise_state*>(std::calloc(1, sizeof(MORVIK_ulma_denoise_state)));
  ne10_fft_r2c_plan_float32_t* fx = MORVIK_dsp_fft_open(1024);
  ne10_fft_r2c_plan_float32_t* fp = MORVIK_dsp_fft_open(1024);
  const auto voice = Voice(32000, 640 * 50);
  // The conversion to float keeps the 16-bit sample scale; nothing is normalised to ±1.
  std::vector<float> in(voice.begin(), voice.end());
  // X and P each hold the 513 complex bins of a 1024-point real transform, hence 1026 floats.
  std::vector<float> X(1026), P(1026), Ex(29), Ep(29), Exp(29), features(49);
  size_t at = 0;
  for (auto _ : state) {
    MORVIK_ulma_compute_frame_features(st, X.data(), P.data(), fx, fp, Ex.data(), Ep.data(),
                                       Exp.data(), features.data(), in.data() + at);
    at = (at + 640) % in.size();
    benchmark::DoNotOptimize(features.data());
  }
  SetAudioRate(state, kFrameSeconds);
  MORVIK_dsp_fft_close(fx);
  MORVIK_dsp_fft_close(fp);
  std::free(st);
}
BENCHMARK(FeatureExtraction32k);

// A runtime that answers at once: what remains is the suppressor's own work.
int g_token;
int32_t Yes(int32_t, int32_t* s) { *s = 1; return 0; }
// The caller receives a real zero-filled structure, not the token address, so its fields can be
// read and written.
int32_t Param(int32_t, OBRAInitParam_** out) {
  *out = static_cast<OBRAInitParam_*>(std::calloc(1, sizeof(OBRAInitParam_)));
  return 0;
}
// The token's address serves as a non-null handle here and in Create. No stub dereferences it.
int32_t Init(OBRAInitParam_*, void** c) { *c = &g_token; return 0; }
int32_t Handle(void*) { return 0; }
int32_t Create(void*, const OBRAModelEngineParam_*, void** e) { *e = &g_token; return 0; }
// Ignores the name, so every blob is reported with the same shape.
int32_t Dim(void*, const char*, OBRABlobDimension_* d) { *d = {1, 3, 1, 257}; return 0; }
// Leaves the output buffers untouched: the suppressor goes on with whatever they held before the
// call.
int32_t Process(void*, float* const*, float* const*) { return 0; }
const char* Version() { return "bench"; }
int32_t SetLog(MORVIK_OBRALogFunc) { return 0; }
// Entries are matched by position, so their order must follow the table's fields. Handle fills
// three slots that share one signature.
const MORVIK_OBRAEngineTable kInstant = {Yes, Param, Init, Handle, Create, Dim, Process, Handle, Handle, Version, SetLog};

void LstmHopOurSide(benchmark::State& state) {
  // Installed before the open so that the open already meets the stubs. The setting is global, so
  // both exits put it back to null for the benchmarks that run later.
  MORVIK_obra_set_engine_table(&kInstant);
  // Create ignores its parameters, so the stub runtime loads nothing for these two names.
  MORVIK_ulma_nn_ns* ns = MORVIK_ulma_ns_lstm_open(16000, "m", "w", nullptr, -1, 0, nullptr);
  if (ns == nullptr) {
    MORVIK_obra_set_engine_table(nullptr);
    state.SkipWithError("open failed");
    return;
  }
  const auto in = Voice(16000, 320 * 50);
  std::vector<int16_t> out(320);
  size_t at = 0;
  for (auto _ : state) {
    MORVIK_ulma_ns_lstm_run(ns, in.data() + at, 320, out.data());
    at = (at + 320) % in.size();
    benchmark::DoNotOptimize(out.data());
  }
  SetAudioRate(state, kFrameSeconds);
  // Closed while the table is still installed, so any runtime call made during the close lands in
  // the stubs.
  MORVIK_ulma_ns_lstm_close(ns);
  MORVIK_obra_set_engine_table(nullptr);
}
BENCHMARK(LstmHopOurSide);

// Kernels at a GRU layer's size (n outputs, m inputs); Arg 0 portable, 1 four-lane.
void DenseKernel(benchmark::State& state) {
  // 96 matches the hidden width GruSuppressor uses, giving a matrix of 9216 weights. The kernel
  // benchmarks set no audio_x, as one call is not a whole frame.
  const int n = 96, m = 96;
  const auto w = RandomFloats(n * m, 1), b = RandomFloats(n, 2), x = RandomFloats(m, 3);
  std::vector<float> y(n);
  // Both forms share a signature, so one pointer picked before the loop keeps the choice out of
  // the timing.
  auto fn = state.range(0) == 0 ? MORVIK_ulma_dense_flt32_c : MORVIK_ulma_dense_flt32_neon;
  for (auto _ : state) {
    fn(w.data(), b.data(), x.data(), n, m, y.data());
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(DenseKernel)->Arg(0)->Arg(1);

void RnnGateKernel(benchmark::State& state) {
  const int n = 96, m = 96;
  // The input matrix is n × m and the recurrent one n × n. Different seeds keep the operands
  // distinct although n equals m.
  const auto wx = RandomFloats(n * m, 1), wh = RandomFloats(n * n, 4), b = RandomFloats(n, 2);
  const auto x = RandomFloats(m, 3), h = RandomFloats(n, 5);
  std::vector<float> y(n);
  auto fn = state.range(0) == 0 ? MORVIK_ulma_rnn_gate_flt32_c : MORVIK_ulma_rnn_gate_flt32_neon;
  for (auto _ : state) {
    fn(wx.data(), wh.data(), b.data(), x.data(), h.data(), n, m, y.data());
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(RnnGateKernel)->Arg(0)->Arg(1);

void GruOutputKernel(benchmark::State& state) {
  const int n = 96, m = 96;
  const auto wx = RandomFloats(n * m, 1), wh = RandomFloats(n * n, 4), b = RandomFloats(n, 2);
  const auto x = RandomFloats(m, 3), h = RandomFloats(n, 5), r = RandomFloats(n, 6), z = RandomFloats(n, 7);
  std::vector<float> y(n);
  auto fn = state.range(0) == 0 ? MORVIK_ulma_gru_o_gate_flt32_c : MORVIK_ulma_gru_o_gate_flt32_neon;
  for (auto _ : state) {
    // The result goes to y, not back into h, so each iteration computes the same step from the
    // same previous state. The activation is an argument, so its work is included in the time.
    fn(wx.data(), wh.data(), b.data(), x.data(), h.data(), r.data(), z.data(), n, m, y.data(), MORVIK_tansig);
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(GruOutputKernel)->Arg(0)->Arg(1);

}  // namespace
