// Cost of the jitter buffer's signal processing per 10 ms pass at 48 kHz:
// expand (first call of a loss period, with analysis, and later calls),
// merge, accelerate and preemptive expand, mono and stereo. The "rtf"
// counter is processing time per second of audio (real-time factor).
// Peer: SoundTouch (Debian libsoundtouch), the closest library doing the same
// work: a WSOLA time stretch of the same voiced signal, 30 ms in per pass,
// shortened by about one pitch period (tempo 1.2, beside accelerate) or
// lengthened by one (tempo 1/1.2, beside preemptive expand), float in and
// out with its speech settings. SoundTouch streams (its output lags by a
// sequence), so its pass is put + receive whatever is ready. The concealment
// rows (expand, merge) have no Debian peer: no packaged library synthesises
// pitch-period concealment from a history buffer.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <SoundTouch.h>

#include "support/peer.h"

#include "audio/jitter/accelerate.h"
#include "audio/jitter/background_noise.h"
#include "audio/jitter/expand.h"
#include "audio/jitter/merge.h"
#include "audio/jitter/preemptive_expand.h"
#include "audio/jitter/random_vector.h"
#include "audio/jitter/sync_buffer.h"

namespace {

using namespace zvmorvik;

constexpr int kFs = 48000;
constexpr size_t kFrame = 480;  // 10 ms

int16_t Voiced(size_t n, size_t channel) {
  const double t = static_cast<double>(n) / kFs;
  double v = 0;
  for (int h = 1; h <= 6; ++h) v += std::sin(2 * M_PI * (170.0 + 10 * channel) * h * t) / h;
  return static_cast<int16_t>(std::lround(5000 * v));
}

struct Setup {
  explicit Setup(size_t channels)
      : sync(channels, 8640 * 6), bgn(channels), expand(&bgn, &sync, &random, kFs, channels),
        merge(kFs, channels, &expand, &sync), output(channels) {
    random.Reset();
    for (size_t ch = 0; ch < channels; ++ch) {
      for (size_t i = 0; i < sync.Size(); ++i) sync[ch][i] = Voiced(i, ch);
    }
  }
  SyncBuffer sync;
  BackgroundNoise bgn;
  RandomVector random;
  Expand expand;
  Merge merge;
  AudioMultiVector output;
};

std::vector<int16_t> Interleaved(size_t samples_per_channel, size_t channels, size_t offset) {
  std::vector<int16_t> x(samples_per_channel * channels);
  for (size_t i = 0; i < samples_per_channel; ++i) {
    for (size_t ch = 0; ch < channels; ++ch) x[i * channels + ch] = Voiced(offset + i, ch);
  }
  return x;
}

void ReportRealTime(benchmark::State& state) {
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.010,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// 10 ms of concealment, the first pitch period including the analysis.
void BM_ExpandFirstCall(benchmark::State& state) {
  Setup s(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    s.expand.Reset();
    size_t produced = 0;
    while (produced < kFrame) {
      s.expand.Process(&s.output);
      produced += s.output.Size();
    }
    benchmark::DoNotOptimize(s.output[0][0]);
  }
  ReportRealTime(state);
}
BENCHMARK(BM_ExpandFirstCall)->Arg(1)->Arg(2);

// 10 ms of concealment later in a loss period.
void BM_ExpandLaterCalls(benchmark::State& state) {
  Setup s(static_cast<size_t>(state.range(0)));
  s.expand.Process(&s.output);
  for (auto _ : state) {
    size_t produced = 0;
    while (produced < kFrame) {
      s.expand.Process(&s.output);
      produced += s.output.Size();
    }
    benchmark::DoNotOptimize(s.output[0][0]);
  }
  ReportRealTime(state);
}
BENCHMARK(BM_ExpandLaterCalls)->Arg(1)->Arg(2);

// Merging a 10 ms frame into running concealment.
void BM_Merge(benchmark::State& state) {
  const size_t channels = static_cast<size_t>(state.range(0));
  Setup s(channels);
  auto input = Interleaved(kFrame, channels, s.sync.Size());
  std::vector<int16_t> mute(channels, 16384);
  s.expand.Process(&s.output);
  for (auto _ : state) {
    s.sync.set_next_index(s.sync.Size() - 200);
    std::fill(mute.begin(), mute.end(), int16_t{16384});
    s.output.Clear();
    benchmark::DoNotOptimize(s.merge.Process(input.data(), input.size(), mute.data(), &s.output));
  }
  ReportRealTime(state);
}
BENCHMARK(BM_Merge)->Arg(1)->Arg(2);

// One accelerate pass over 30 ms of decoded audio.
void Accelerate30(benchmark::State& state, size_t channels) {
  BackgroundNoise bgn(channels);
  Accelerate accelerate(kFs, channels, bgn);
  AudioMultiVector output(channels);
  const auto input = Interleaved(3 * kFrame, channels, 0);
  size_t change = 0;
  for (auto _ : state) {
    output.Clear();
    benchmark::DoNotOptimize(accelerate.Process(input.data(), input.size(), false, &output, &change));
  }
  ReportRealTime(state);
}

// One preemptive-expand pass over 30 ms with 5 ms already played.
void PreemptiveExpand30(benchmark::State& state, size_t channels) {
  BackgroundNoise bgn(channels);
  PreemptiveExpand preemptive(kFs, channels, bgn, 30);
  AudioMultiVector output(channels);
  const auto input = Interleaved(3 * kFrame, channels, 0);
  size_t change = 0;
  for (auto _ : state) {
    output.Clear();
    benchmark::DoNotOptimize(preemptive.Process(input.data(), input.size(), 240, &output, &change));
  }
  ReportRealTime(state);
}

// SoundTouch on 30 ms passes of the same signal at the given tempo,
// continuing through a 2 s loop of input.
void SoundTouch30(benchmark::State& state, size_t channels, double tempo) {
  constexpr size_t kLoop = 2 * kFs;
  const auto pcm = Interleaved(kLoop, channels, 0);
  std::vector<float> input(pcm.begin(), pcm.end());
  for (float& v : input) v /= 32768.0f;
  soundtouch::SoundTouch st;
  st.setSampleRate(kFs);
  st.setChannels(static_cast<unsigned>(channels));
  st.setTempo(tempo);
  st.setSetting(SETTING_SEQUENCE_MS, 40);
  st.setSetting(SETTING_SEEKWINDOW_MS, 16);
  st.setSetting(SETTING_OVERLAP_MS, 8);
  st.setSetting(SETTING_USE_QUICKSEEK, 1);
  std::vector<float> out(8 * kFrame * channels);
  size_t at = 0;
  for (auto _ : state) {
    st.putSamples(input.data() + at * channels, 3 * kFrame);
    at = (at + 3 * kFrame) % (kLoop - 3 * kFrame);
    while (st.receiveSamples(out.data(), 8 * kFrame) > 0) benchmark::DoNotOptimize(out.data());
  }
  ReportRealTime(state);
  // Not the same algorithm: the report prints this beside the row.
  state.SetLabel("differs: SoundTouch's continuous tempo change (40 ms sequences, overlap-add) against one "
                 "pitch-period cut or repeat per 30 ms; same signal and tempo");
}

[[maybe_unused]] const bool registered = [] {
  for (size_t channels : {size_t{1}, size_t{2}}) {
    const std::string layout = channels == 1 ? "/mono" : "/stereo";
    kivo_bench::Row("accelerate 30 ms" + layout, kivo_bench::kOwn, [channels](benchmark::State& s) { Accelerate30(s, channels); });
    kivo_bench::Row("accelerate 30 ms" + layout, "soundtouch", [channels](benchmark::State& s) { SoundTouch30(s, channels, 1.2); });
    kivo_bench::Row("preemptive expand 30 ms" + layout, kivo_bench::kOwn,
        [channels](benchmark::State& s) { PreemptiveExpand30(s, channels); });
    kivo_bench::Row("preemptive expand 30 ms" + layout, "soundtouch",
        [channels](benchmark::State& s) { SoundTouch30(s, channels, 1.0 / 1.2); });
  }
  return true;
}();

}  // namespace
