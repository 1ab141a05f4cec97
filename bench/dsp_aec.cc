// The whole echo canceller front per 10 ms at 16 and 48 kHz beside webrtc's
// audio processing (AEC with the true stream delay, and AECM), with ERLE
// counters; the block echo canceller beside the webrtc AEC (stream delay 0)
// and AECM on the same aligned far/near pair (16 kHz speech far end through a
// seeded 48 ms decaying echo path, −60 dBFS near-end noise): time per 10 ms
// and the steady-state ERLE (after 3 s) as a counter; the fingerprint matcher
// and the echo delay estimator alone. Per-frame allocation of ours is counted
// too.
#include <benchmark/benchmark.h>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dsp/aec/aecm_aec.h"
#include "dsp/aec/aec_room.h"
#include "dsp/aec/block_aec.h"
#include "dsp/aec/echo_delay.h"
#include "dsp/kernels/vector_kernels.h"
#include "support/alloc_counter.h"
#include "support/test_signals.h"

namespace {

using kivo::test::Pcm;
constexpr int kRate = 16000;
constexpr int kFrame = 160;

// The room's bulk delay at sample i: 120 ms, 220 ms from 12 s on.
int BulkMs(size_t i, int rate) { return i >= static_cast<size_t>(12.0 * rate) ? 220 : 120; }

struct Pair {
  Pcm far, near;
};

const Pair& Signals() {
  static const Pair pair = [] {
    Pair p;
    p.far = kivo::test::LoadSpeech(kRate);
    uint32_t seed = 42;
    const int taps = kRate * 48 / 1000;
    std::vector<double> h(taps);
    for (int i = 0; i < taps; ++i) {
      seed = seed * 1664525u + 1013904223u;
      h[i] = 0.4 * std::exp(-6.9 * i / (0.15 * kRate)) * ((seed >> 8) / 8388608.0 - 1.0);
    }
    h[20] += 0.5;
    p.near.resize(p.far.size());
    for (size_t t = 0; t < p.far.size(); ++t) {
      double acc = 0;
      for (int i = 0; i < taps && i <= static_cast<int>(t); ++i) acc += h[i] * p.far[t - i];
      seed = seed * 1664525u + 1013904223u;
      acc += 56.8 * ((seed >> 8) / 8388608.0 - 1.0);
      p.near[t] = static_cast<int16_t>(std::clamp(std::lround(acc), -32768L, 32767L));
    }
    return p;
  }();
  return pair;
}

double Erle(const Pcm& d, const Pcm& e) {
  double sd = 0, se = 0;
  for (size_t i = 3 * kRate; i < d.size() && i < e.size(); ++i) {
    sd += static_cast<double>(d[i]) * d[i];
    se += static_cast<double>(e[i]) * e[i];
  }
  return 10 * std::log10(sd / (se + 1e-9));
}

void BM_BlockAec(benchmark::State& state) {
  const Pair& s = Signals();
  MORVIK_ULMA_Aec* aec = nullptr;
  MORVIK_ULMA_Aec_Creat(&aec);
  MORVIK_ULMA_Aec_Init(aec, 64, 16, kRate);
  Pcm out(s.near.size());
  for (size_t p = 0; p + 64 <= s.near.size(); p += 64) {
    MORVIK_ULMA_Aec_ProcessBlock(aec, s.near.data() + p, s.far.data() + p, out.data() + p);
  }
  const double erle = Erle(s.near, out);
  int16_t block[kFrame];
  size_t pos = 0;
  const int64_t allocs = kivo_bench::g_allocations.load();
  for (auto _ : state) {
    // 10 ms: two and a half 64-sample blocks; run 5 blocks per 2 iterations
    // by processing 160 samples as blocks of 64, 64 and the 32 carried over.
    for (int b = 0; b < 2; ++b) {
      MORVIK_ULMA_Aec_ProcessBlock(aec, s.near.data() + pos, s.far.data() + pos, block);
      pos = pos + 128 <= s.near.size() ? pos + 64 : 0;
    }
    if (state.iterations() % 2 == 0) {
      MORVIK_ULMA_Aec_ProcessBlock(aec, s.near.data() + pos, s.far.data() + pos, block);
      pos = pos + 128 <= s.near.size() ? pos + 64 : 0;
    }
    benchmark::DoNotOptimize(block);
  }
  state.counters["allocs_per_frame"] = static_cast<double>(kivo_bench::g_allocations.load() - allocs) / static_cast<double>(state.iterations());
  state.counters["erle_db"] = erle;
  MORVIK_ULMA_Aec_Free(aec);
}

// webrtc's audio processing with its AEC, or with AECM.
std::unique_ptr<webrtc::AudioProcessing> MakeApm(bool mobile) {
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
  if (mobile) {
    apm->echo_control_mobile()->Enable(true);
  } else {
    apm->echo_cancellation()->Enable(true);
  }
  return apm;
}

void BM_WebRtc(benchmark::State& state) {
  const bool mobile = state.range(0) != 0;
  const Pair& s = Signals();
  auto make = [mobile] { return MakeApm(mobile); };
  webrtc::AudioFrame far, near;
  for (webrtc::AudioFrame* f : {&far, &near}) {
    f->sample_rate_hz_ = kRate;
    f->num_channels_ = 1;
    f->samples_per_channel_ = kFrame;
  }
  auto step = [&](webrtc::AudioProcessing* apm, size_t pos, int16_t* out) {
    std::memcpy(far.data_, s.far.data() + pos, sizeof(int16_t) * kFrame);
    std::memcpy(near.data_, s.near.data() + pos, sizeof(int16_t) * kFrame);
    apm->AnalyzeReverseStream(&far);
    apm->set_stream_delay_ms(0);
    apm->ProcessStream(&near);
    std::memcpy(out, near.data_, sizeof(int16_t) * kFrame);
  };
  auto apm = make();
  Pcm out(s.near.size());
  for (size_t p = 0; p + kFrame <= s.near.size(); p += kFrame) step(apm.get(), p, out.data() + p);
  const double erle = Erle(s.near, out);
  int16_t frame[kFrame];
  size_t pos = 0;
  for (auto _ : state) {
    step(apm.get(), pos, frame);
    benchmark::DoNotOptimize(frame);
    pos = pos + 2 * kFrame <= s.near.size() ? pos + kFrame : 0;
  }
  state.counters["erle_db"] = erle;
}


// ---- The whole front beside webrtc's audio processing ----------------------
// Far end: the first talker of the dsp tests, looped over 20 s; capture: its
// echo through a room (bulk 120 ms, 220 ms from 12 s on, seeded tail with
// T60 about 150 ms cut at 60 ms) plus -60 dBFS noise. Arg: capture rate.

constexpr double kSeconds = 20.0;
constexpr double kJumpAt = 12.0;

struct Room {
  int rate = 0;
  Pcm far, near;
};

const Room& RoomAt(int rate) {
  static Room rooms[2];
  Room& r = rooms[rate == 16000 ? 0 : 1];
  if (r.rate == rate) return r;
  r.rate = rate;
  Pcm voice;
  int vr = 0, ch = 0;
  kivo::test::ReadWav(std::string(KIVO_AEC_DATA_DIR) + "/speech_voice1_32k.wav", &voice, &vr, &ch);
  if (voice.empty()) voice = kivo::test::LoadSpeech(32000);
  voice = kivo::test::Resample(voice, 32000, rate);
  const size_t n = static_cast<size_t>(kSeconds * rate);
  r.far.resize(n);
  for (size_t i = 0; i < n; ++i) r.far[i] = voice[i % voice.size()];
  r.near = kivo::test::RoomCapture(r.far, {}, rate, BulkMs(0, rate), BulkMs(n, rate) - BulkMs(0, rate),
                                   static_cast<size_t>(kJumpAt * rate));
  return r;
}

double WindowErle(const Room& r, const Pcm& out, double t0, double t1) {
  double sd = 0, se = 0;
  for (size_t i = static_cast<size_t>(t0 * r.rate); i < static_cast<size_t>(t1 * r.rate) && i < out.size(); ++i) {
    sd += static_cast<double>(r.near[i]) * r.near[i];
    se += static_cast<double>(out[i]) * out[i];
  }
  return 10 * std::log10(sd / (se + 1.0));
}

// Steady-state ERLE (5 s to the jump), seconds until a 0.5 s window first
// reaches 20 dB, and the ERLE of the second ending 3 s after the jump.
void ErleCounters(benchmark::State& state, const Room& r, const Pcm& out) {
  state.counters["erle_steady_db"] = WindowErle(r, out, 5.0, kJumpAt);
  double reach = -1;
  for (double t = 0; t + 0.5 <= kJumpAt; t += 0.1) {
    if (WindowErle(r, out, t, t + 0.5) >= 20.0) {
      reach = t + 0.5;
      break;
    }
  }
  state.counters["s_to_20db"] = reach;
  state.counters["erle_3s_after_jump_db"] = WindowErle(r, out, kJumpAt + 2.0, kJumpAt + 3.0);
}

// Two 10 ms far calls and one 20 ms near call (the suppressor's frame).
void FrontStep(MORVIK_AecmAecInst* a, const Room& r, size_t p, int16_t* out) {
  const int f10 = r.rate / 100;
  MORVIK_ulma_aec_far_run(a, r.far.data() + p, f10);
  MORVIK_ulma_aec_far_run(a, r.far.data() + p + f10, f10);
  int32_t n = 0, flag = 0;
  MORVIK_ulma_aec_near_run(a, r.near.data() + p, 2 * f10, out, &n, 0, &flag, 1, 1, 1);
}

MORVIK_AecmAecInst* OpenFront(int rate) {
  MORVIK_AecmAecInst* a = MORVIK_ulma_aec_open(rate, rate, rate, 1, 1, 0);
  int32_t quiet = 0;
  MORVIK_ulma_aec_ctrl(a, 67, &quiet);
  return a;
}

void BM_AecFront(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const Room& r = RoomAt(rate);
  const int f20 = rate / 50;
  Pcm out(r.near.size());
  {
    MORVIK_AecmAecInst* a = OpenFront(rate);
    for (size_t p = 0; p + f20 <= r.near.size(); p += f20) FrontStep(a, r, p, out.data() + p);
    MORVIK_ulma_aec_close(a);
  }
  const int64_t bytesBefore = kivo_bench::g_bytes.load();
  MORVIK_AecmAecInst* a = OpenFront(rate);
  const int64_t openBytes = kivo_bench::g_bytes.load() - bytesBefore;
  std::vector<int16_t> frame(f20);
  size_t pos = 0;
  const int64_t allocs = kivo_bench::g_allocations.load();
  for (auto _ : state) {
    FrontStep(a, r, pos, frame.data());
    benchmark::DoNotOptimize(frame.data());
    pos = pos + 2 * f20 <= r.near.size() ? pos + f20 : 0;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["allocs_per_frame"] = static_cast<double>(kivo_bench::g_allocations.load() - allocs) / iterations;
  // Each iteration is 20 ms of audio.
  state.counters["s_per_10ms"] = benchmark::Counter(2 * iterations, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["open_bytes"] = static_cast<double>(openBytes);
  ErleCounters(state, r, out);
  MORVIK_ulma_aec_close(a);
  // The work differs from the peer row's: the report prints this beside it.
  state.SetLabel("whole front per 20 ms (delay estimation and alignment, then the canceller): compare s_per_10ms");
}

// webrtc's AEC (stream delay = the true bulk delay) or AECM (8 and 16 kHz
// only) per 10 ms on the same room.
void BM_WebRtcFront(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const bool mobile = state.range(1) != 0;
  if (mobile && rate > 16000) {
    state.SkipWithError("AECM runs at 8 and 16 kHz only");
    return;
  }
  const Room& r = RoomAt(rate);
  const size_t f10 = static_cast<size_t>(rate / 100);
  auto make = [mobile] { return MakeApm(mobile); };
  webrtc::AudioFrame far, near;
  for (webrtc::AudioFrame* f : {&far, &near}) {
    f->sample_rate_hz_ = rate;
    f->num_channels_ = 1;
    f->samples_per_channel_ = f10;
  }
  auto step = [&](webrtc::AudioProcessing* apm, size_t pos, int16_t* out) {
    std::memcpy(far.data_, r.far.data() + pos, sizeof(int16_t) * f10);
    std::memcpy(near.data_, r.near.data() + pos, sizeof(int16_t) * f10);
    apm->AnalyzeReverseStream(&far);
    apm->set_stream_delay_ms(BulkMs(pos, rate));
    apm->ProcessStream(&near);
    std::memcpy(out, near.data_, sizeof(int16_t) * f10);
  };
  Pcm out(r.near.size());
  {
    auto apm = make();
    for (size_t p = 0; p + f10 <= r.near.size(); p += f10) step(apm.get(), p, out.data() + p);
  }
  auto apm = make();
  std::vector<int16_t> frame(f10);
  size_t pos = 0;
  for (auto _ : state) {
    step(apm.get(), pos, frame.data());
    benchmark::DoNotOptimize(frame.data());
    pos = pos + 2 * f10 <= r.near.size() ? pos + f10 : 0;
  }
  state.counters["s_per_10ms"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  ErleCounters(state, r, out);
  state.SetLabel(std::string(mobile ? "AECM" : "AEC") +
                 " alone per 10 ms, told the true echo delay (no delay estimation): less work than the whole front");
}

// The matcher's distance search for one 64-sample hop: (Dmax + 1) × W
// xor-popcounts. Arg 0: portable kernel, 1: four-lane kernel; Dmax 67 and
// W 30 (780 ms, the echo-delay preset) or Dmax 155 and W 25 (1800 ms).
void BM_FingerprintSearch(benchmark::State& state) {
  const bool lanes = state.range(0) != 0;
  const int32_t dmax = static_cast<int32_t>(state.range(1));
  const int32_t w = dmax > 100 ? 25 : 30;
  std::vector<uint32_t> a(w), b(dmax + w);
  uint32_t x = 12345;
  for (auto& v : a) v = x = x * 1664525u + 1013904223u;
  for (auto& v : b) v = x = x * 1664525u + 1013904223u;
  std::vector<int32_t> out(dmax + 1);
  const auto fn = lanes ? MORVIK_ulma_vector_xor_popcnt_neon : MORVIK_ulma_vector_xor_popcnt_c;
  for (auto _ : state) {
    fn(a.data(), b.data(), dmax, w, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}

// The whole echo delay estimator (mode 0) per 10 ms at 16 kHz on speech with
// a 120 ms echo.
void BM_EchoDelayEstimator(benchmark::State& state) {
  auto est = std::make_unique<MORVIK_ECDelayState>();
  est->firstRate = est->secondRate = 16000;
  est->mode = 0;
  MORVIK_ECDelayReset_API(est.get());
  MORVIK_ECDelayCalcu_API(est.get());
  const kivo::test::Pcm far = kivo::test::LoadSpeech(16000);
  kivo::test::Pcm near(far.size(), 0);
  for (size_t i = 1920; i < far.size(); ++i) near[i] = static_cast<int16_t>(far[i - 1920] / 2);
  size_t pos = 0;
  float ms = 0;
  for (auto _ : state) {
    if (pos + 160 > far.size()) pos = 0;
    ms = MORVIK_ECDelayRun_API(est.get(), far.data() + pos, 160, near.data() + pos, 160);
    pos += 160;
  }
  state.counters["delay_ms"] = ms;
  state.counters["realtime_factor"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 0.01, benchmark::Counter::kIsRate);
  MORVIK_ECDelayClose(est.get());
}

// One try of the filter's taps at another alignment over `count` capture
// blocks, as a delay move does (a scan block runs 16 tries of 6 blocks, a
// search's move up to 22 of 16).
void BM_BlockAecTrial(benchmark::State& state) {
  const Pair& s = Signals();
  const int count = static_cast<int>(state.range(0));
  MORVIK_ULMA_Aec* aec = nullptr;
  MORVIK_ULMA_Aec_Creat(&aec);
  MORVIK_ULMA_Aec_Init(aec, 64, 16, kRate);
  Pcm out(s.near.size());
  for (size_t p = 0; p + 64 <= s.near.size(); p += 64)
    MORVIK_ULMA_Aec_ProcessBlock(aec, s.near.data() + p, s.far.data() + p, out.data() + p);
  const size_t at = 64 * 200;
  std::vector<const int16_t*> far, near;
  for (int i = 0; i <= ULMA_AEC_P + count; ++i) far.push_back(s.far.data() + at - (ULMA_AEC_P + count + 1 - i) * 64);
  for (int m = 0; m <= count; ++m) near.push_back(s.near.data() + at - (count + 1 - m) * 64);
  float left = 0.0f;
  for (auto _ : state) {
    left = MORVIK_ULMA_Aec_Trial(aec, far.data(), near.data(), count, 0);
    benchmark::DoNotOptimize(left);
  }
  state.counters["left"] = left;
  MORVIK_ULMA_Aec_Free(aec);
}

BENCHMARK(BM_FingerprintSearch)->ArgsProduct({{0, 1}, {67, 155}})->ArgNames({"lanes", "dmax"});
BENCHMARK(BM_EchoDelayEstimator)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockAec)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockAecTrial)->Arg(6)->Arg(16)->ArgName("blocks")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WebRtc)->Arg(0)->Arg(1)->ArgName("aecm")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AecFront)->Arg(16000)->Arg(48000)->ArgName("rate")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WebRtcFront)->ArgsProduct({{16000, 48000}, {0, 1}})->ArgNames({"rate", "aecm"})->Unit(benchmark::kMicrosecond);

}  // namespace
