// Classic noise suppressor beside the webrtc audio-processing noise
// suppressor on the same noisy speech (16 kHz, 10 ms frames; white and pink
// noise at 5 and 10 dB): time per 10 ms frame, and as counters the segmental
// SNR gain, the noise attenuation on speech-absent frames and the change of
// the active-speech level (all in dB, measured once per run).
#include <benchmark/benchmark.h>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "dsp/ns/ns_interface.h"
#include "support/test_signals.h"

namespace {

using kivo::test::Pcm;
// 160 samples at 16000 Hz are 10 ms, the unit that the noise figures, both suppressors and the
// timed loop step by.
constexpr int kRate = 16000;
constexpr int kFrame = 160;

// The target SNR is set over the whole clip, pauses included, so the ratio during active speech is
// higher. The fixed seed gives both suppressors identical noise. An empty clip would divide by
// zero.
Pcm NoiseAt(const Pcm& clean, double snr_db, bool pink) {
  double es = 0;
  for (int16_t v : clean) es += static_cast<double>(v) * v;
  // At 10 dB the noise RMS becomes 0.316 of the clip's RMS.
  const double rms = std::sqrt(es / clean.size()) * std::pow(10.0, -snr_db / 20.0);
  std::vector<double> x(clean.size());
  uint32_t seed = 2024;
  double rows[16] = {}, sum = 0, e = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    if (pink) {
      for (int r = 0; r < 16; ++r) {
        // Row r takes a new random value every 2^r samples: row 0 at each sample, row 3 at every
        // eighth. At i = 0 all 16 rows are filled.
        if ((i & ((1u << r) - 1)) == 0) {
          seed = seed * 1664525u + 1013904223u;
          // The running sum swaps the row's old value for the new one, so it must change before
          // the row is overwritten.
          sum += (seed >> 8) / 16777216.0 - 0.5 - rows[r];
          rows[r] += (seed >> 8) / 16777216.0 - 0.5 - rows[r];
        }
      }
      x[i] = sum;
    } else {
      seed = seed * 1664525u + 1013904223u;
      x[i] = (seed >> 8) / 16777216.0 - 0.5;
    }
    e += x[i] * x[i];
  }
  // Scaling by the measured energy of the generated noise makes the level exact for either colour,
  // before rounding and clipping.
  const double g = rms / std::sqrt(e / x.size());
  Pcm noisy(clean.size());
  for (size_t i = 0; i < x.size(); ++i) {
    noisy[i] = static_cast<int16_t>(std::clamp(std::lround(clean[i] + g * x[i]), -32768L, 32767L));
  }
  return noisy;
}

// Segmental SNR over active 10 ms frames, noise power on absent frames and
// the active level; `sig` is aligned to `clean` by FindDelay.
void Figures(const Pcm& clean, const Pcm& sig, double* seg, double* absent, double* active) {
  const int lag = kivo::test::FindDelay(clean, sig, 400);
  double peak = 0;
  auto energy = [](const int16_t* x, int n) {
    double e = 0;
    for (int i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
    return e;
  };
  // The loudest clean frame sets the scale for the activity thresholds below.
  for (size_t p = 0; p + kFrame <= clean.size(); p += kFrame) peak = std::max(peak, energy(clean.data() + p, kFrame));
  double s = 0, a = 0, v = 0;
  int ns = 0, na = 0;
  // The first second is not scored, which keeps a suppressor's start-up adaptation out of the
  // figures.
  for (size_t p = kRate; p + kFrame + lag < sig.size() && p + kFrame <= clean.size(); p += kFrame) {
    const double ec = energy(clean.data() + p, kFrame);
    const int16_t* y = sig.data() + p + lag;
    // The clean signal decides the class: active lies within 30 dB of the peak, absent more than
    // 60 dB below it. Frames in between count for neither.
    if (ec > peak * 1e-3) {
      double err = 0;
      for (int i = 0; i < kFrame; ++i) err += std::pow(static_cast<double>(y[i]) - clean[p + i], 2);
      // The clamp stops single frames from dominating the mean; an exact match scores 35 dB.
      s += std::clamp(10 * std::log10(ec / (err + 1e-9)), -10.0, 35.0);
      v += energy(y, kFrame);
      ++ns;
    } else if (ec < peak * 1e-6) {
      a += energy(y, kFrame);
      ++na;
    }
  }
  *seg = s / std::max(1, ns);
  *absent = 10 * std::log10(a / std::max(1, na) + 1e-9);
  *active = 10 * std::log10(v / std::max(1, ns) + 1e-9);
}

using FrameFn = std::function<void(int16_t*)>;

// The quality pass and the timed loop share one stateful suppressor, so timing starts after it has
// already run through the whole clip.
void Run(benchmark::State& state, const FrameFn& process, bool pink, double snr) {
  const Pcm clean = kivo::test::LoadSpeech(kRate);
  const Pcm noisy = NoiseAt(clean, snr, pink);
  Pcm out = noisy;
  for (size_t p = 0; p + kFrame <= out.size(); p += kFrame) process(out.data() + p);
  double s0, a0, v0, s1, a1, v1;
  Figures(clean, noisy, &s0, &a0, &v0);
  Figures(clean, out, &s1, &a1, &v1);
  Pcm frame(noisy.begin(), noisy.begin() + kFrame);
  size_t pos = 0;
  for (auto _ : state) {
    // Processing is in place, so each iteration needs a fresh noisy frame; this copy is part of
    // the measured time.
    std::memcpy(frame.data(), noisy.data() + pos, kFrame * sizeof(int16_t));
    process(frame.data());
    benchmark::DoNotOptimize(frame.data());
    // Wraps once the next whole frame would not fit: 480 samples give positions 0, 160, 320, then
    // 0.
    pos = pos + 2 * kFrame <= noisy.size() ? pos + kFrame : 0;
  }
  state.counters["segsnr_gain_db"] = s1 - s0;
  // Before minus after, so a positive value means quieter pauses.
  state.counters["noise_atten_db"] = a0 - a1;
  state.counters["speech_change_db"] = v1 - v0;
}

void BM_Ours(benchmark::State& state) {
  void* ns = nullptr;
  MORVIK_ULMA_Ns_Create(&ns);
  MORVIK_ULMA_Ns_Init(ns, kRate, 10);
  MORVIK_ULMA_Ns_Set_NRpolicy(ns, static_cast<int32_t>(state.range(0)));
  Run(state, [ns](int16_t* f) { MORVIK_ULMA_Ns_Process(ns, f, f, kFrame); }, state.range(1) != 0,
      static_cast<double>(state.range(2)));
  // The lambda holds the raw handle, so it is freed only after Run returns.
  MORVIK_ULMA_Ns_Free(ns);
}

void BM_WebRtc(benchmark::State& state) {
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
  const webrtc::NoiseSuppression::Level levels[] = {webrtc::NoiseSuppression::kModerate,
                                                     webrtc::NoiseSuppression::kHigh,
                                                     webrtc::NoiseSuppression::kVeryHigh};
  // Policies 1 to 3 map to indices 0 to 2.
  apm->noise_suppression()->set_level(levels[state.range(0) - 1]);
  apm->noise_suppression()->Enable(true);
  webrtc::AudioFrame frame;
  frame.sample_rate_hz_ = kRate;
  frame.num_channels_ = 1;
  frame.samples_per_channel_ = kFrame;
  Run(
      state,
      [&](int16_t* f) {
        // The copies into and out of the reused frame count towards this row's time.
        std::memcpy(frame.data_, f, kFrame * sizeof(int16_t));
        apm->ProcessStream(&frame);
        std::memcpy(f, frame.data_, kFrame * sizeof(int16_t));
      },
      state.range(1) != 0, static_cast<double>(state.range(2)));
}

// Args: policy (ours 1..3; webrtc kModerate, kHigh, kVeryHigh), pink, SNR dB.
void Cases(benchmark::internal::Benchmark* b) {
  // Three levels, two colours and two SNRs make 12 rows per suppressor.
  for (int level : {1, 2, 3}) {
    for (int pink : {0, 1}) {
      for (int snr : {5, 10}) b->Args({level, pink, snr});
    }
  }
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Ours)->Apply(Cases);
BENCHMARK(BM_WebRtc)->Apply(Cases);

}  // namespace
