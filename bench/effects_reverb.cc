// Cost of the compressor, the GVerb reverb wrapper and the voice reverb's
// block network on 10 ms chunks at 48 kHz, mono and stereo, with sox's own
// reverb effect (libsox) on the same input beside them.
//
// Counters: "audio_x" is seconds of audio per second of CPU (the real-time
// factor); "allocs" is heap allocations per chunk on the calling thread
// (malloc is interposed in this program; ours must read 0); "bytes" is the
// memory one open instance holds (heap allocated while opening, or the
// caller-owned states' size for the blocks). The input is one second of
// voiced, syllable-rate modulated tones with a little noise, looped.
#include <benchmark/benchmark.h>
#include <sox.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "audio/effects/audio_reverb_effector.h"
#include "dsp/reverb/drc.h"
#include "dsp/reverb/libapeq_xband.h"
#include "dsp/reverb/libkaraoke.h"
#include "dsp/reverb/libireverb.h"
#include "dsp/reverb/vreb_blocks.h"
#include "support/alloc_counter.h"

using kivo_bench::g_allocations;
using kivo_bench::g_bytes;

namespace {

constexpr int32_t kRate = 48000;
constexpr int32_t kFrame = kRate / 100;
constexpr int32_t kChunks = 100;  // one second of input, looped

class Counting {
 public:
  Counting() {
    g_allocations = 0;
    g_bytes = 0;
    kivo_bench::SetCountingThisThread(true);
  }
  ~Counting() { kivo_bench::SetCountingThisThread(false); }
};

// One second of interleaved input in 16-bit scale.
std::vector<float> Input(int channels) {
  std::vector<float> x(static_cast<size_t>(kRate) * channels);
  uint32_t seed = 12345;
  for (int32_t i = 0; i < kRate; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * t);
    const double voiced = std::sin(2 * M_PI * 180 * t) + 0.5 * std::sin(2 * M_PI * 360 * t) +
                          0.25 * std::sin(2 * M_PI * 1250 * t);
    seed = seed * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(seed >> 8) / (1 << 24) - 0.5) * 0.05;
    const double v = 8000.0 * env * voiced + 8000.0 * noise;
    for (int c = 0; c < channels; ++c) x[static_cast<size_t>(i) * channels + c] = static_cast<float>(c ? 0.7 * v : v);
  }
  return x;
}

void Report(benchmark::State& state, int64_t allocs, int64_t bytes) {
  state.counters["audio_x"] = benchmark::Counter(0.01, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["allocs"] = static_cast<double>(allocs) / std::max<int64_t>(state.iterations(), 1);
  state.counters["bytes"] = static_cast<double>(bytes);
}

// range(0): channels.
void BM_Compressor(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  int64_t bytes;
  void* h = nullptr;
  {
    Counting c;
    MORVIK_lib_drc_init(&h);
    bytes = g_bytes;
  }
  if (h == nullptr) return state.SkipWithError("init failed");
  MORVIK_lib_drc_set_drc_CR(h, 2.0f);
  MORVIK_lib_drc_set_drc_CT(h, -20.0f);
  std::vector<float> in = Input(channels);
  for (float& v : in) v /= 32768.0f;
  std::vector<float> out(static_cast<size_t>(kFrame) * channels);
  int64_t allocs;
  {
    Counting c;
    int32_t k = 0;
    for (auto _ : state) {
      MORVIK_lib_drc_proc_floatIO(h, in.data() + static_cast<size_t>(k) * kFrame * channels, out.data(), kFrame,
                                  channels);
      benchmark::ClobberMemory();
      k = (k + 1) % kChunks;
    }
    allocs = g_allocations;
  }
  MORVIK_lib_drc_free(h);
  Report(state, allocs, bytes);
}
BENCHMARK(BM_Compressor)->ArgName("channels")->Arg(1)->Arg(2);

// range(0): channels. The open defaults (1 s output delay line), a long tail.
void BM_Gverb(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  int64_t bytes;
  myReverb* r;
  {
    Counting c;
    r = MORVIK_LibIReverbOpen(kRate, channels, kFrame, 1.0f);
    bytes = g_bytes;
  }
  if (r == nullptr) return state.SkipWithError("open failed");
  MORVIK_LibIReverbSetReverb(r, 1, 0.2f);
  const std::vector<float> in = Input(channels);
  const int32_t count = kFrame * channels;
  std::vector<float> out(count);
  int64_t allocs;
  {
    Counting c;
    int32_t k = 0;
    for (auto _ : state) {
      MORVIK_LibIReverbProcess(r, in.data() + static_cast<size_t>(k) * count, count, out.data(), count);
      benchmark::ClobberMemory();
      k = (k + 1) % kChunks;
    }
    allocs = g_allocations;
  }
  MORVIK_LibIReverbClose(r);
  Report(state, allocs, bytes);
}
BENCHMARK(BM_Gverb)->ArgName("channels")->Arg(1)->Arg(2);

// The voice reverb's chain per channel: excitation, echo, then the
// four-branch network, mixed with the dry signal.
struct BlockNetwork {
  VrebExcState exc;
  VrebEchoState echo;
  VrebFdnState fdn;
  VrebParams p;
  float excOut[kFrame];
  float echoOut[kFrame];

  BlockNetwork() {
    VrebIfParams in{};
    in.rate = kRate;
    in.excFreq1 = 1500.0f;
    in.excFreq2 = 3000.0f;
    in.excMix = 0.3f;
    in.fdnSizeFactor = 3;
    in.fdnMixGain = 0.9f;
    in.fdnFilterValue[0] = 8000.0f;
    in.fdnFilterValue[1] = 200.0f;
    in.fdnFilterValue[2] = 6000.0f;
    in.echoFirstMs = 10.0f;
    in.echoLastMs = 110.0f;
    in.echoDecay = 0.5f;
    in.dryDb = -3.0f;
    in.wetDb = -6.0f;
    MORVIK_VrebIfParser(&p, &in);
    MORVIK_VrebExcInit(&exc);
    MORVIK_VrebExcSet(&exc, &p);
    MORVIK_VrebEchoInit(&echo);
    MORVIK_VrebEchoSet(&echo, &p);
    MORVIK_VrebFdnInit(&fdn);
    MORVIK_VrebFdnSet(&fdn, &p);
  }

  void Run(const float* in, float* out) {
    MORVIK_VrebExcFbProc(&exc, in, excOut, kFrame);
    MORVIK_VrebEchoFbProc(&echo, excOut, echoOut, kFrame);
    for (int32_t i = 0; i < kFrame; ++i) out[i] = p.dryGain * in[i] + p.wetGain * MORVIK_VrebFdnProc(&fdn, echoOut[i]);
  }
};

// range(0): channels (one network per channel on split planes).
void BM_BlockNetwork(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<BlockNetwork>> nets;
  for (int c = 0; c < channels; ++c) nets.push_back(std::make_unique<BlockNetwork>());
  const int64_t bytes = static_cast<int64_t>(sizeof(VrebExcState) + sizeof(VrebEchoState) + sizeof(VrebFdnState)) *
                        channels;
  // Split planes once, as a caller with planar buffers would hold them.
  const std::vector<float> inter = Input(channels);
  std::vector<std::vector<float>> planes(channels, std::vector<float>(kRate));
  for (int32_t i = 0; i < kRate; ++i)
    for (int c = 0; c < channels; ++c) planes[c][i] = inter[static_cast<size_t>(i) * channels + c];
  std::vector<float> out(kFrame);
  int64_t allocs;
  {
    Counting c;
    int32_t k = 0;
    for (auto _ : state) {
      for (int ch = 0; ch < channels; ++ch) nets[ch]->Run(planes[ch].data() + static_cast<size_t>(k) * kFrame, out.data());
      benchmark::ClobberMemory();
      k = (k + 1) % kChunks;
    }
    allocs = g_allocations;
  }
  Report(state, allocs, bytes);
}
BENCHMARK(BM_BlockNetwork)->ArgName("channels")->Arg(1)->Arg(2);

// sox's "reverb" effect with its defaults, driven directly through its
// handler on the same chunks (32-bit samples, as libsox wants them).
void BM_SoxReverb(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  static const bool initialised = sox_init() == SOX_SUCCESS;
  if (!initialised) return state.SkipWithError("sox_init failed");
  const sox_effect_handler_t* handler = sox_find_effect("reverb");
  if (handler == nullptr) return state.SkipWithError("libsox has no reverb effect");
  if ((handler->flags & SOX_EFF_MCHAN) == 0) return state.SkipWithError("reverb is not multichannel");
  int64_t bytes;
  sox_effect_t* eff;
  {
    Counting c;
    eff = sox_create_effect(handler);
    if (eff == nullptr || sox_effect_options(eff, 0, nullptr) != SOX_SUCCESS) {
      return state.SkipWithError("reverb options refused");
    }
    eff->in_signal.rate = kRate;
    eff->in_signal.channels = static_cast<unsigned>(channels);
    eff->in_signal.precision = 32;
    eff->out_signal = eff->in_signal;
    if (eff->handler.start(eff) != SOX_SUCCESS) return state.SkipWithError("reverb start failed");
    bytes = g_bytes;
  }
  const std::vector<float> in = Input(channels);
  std::vector<sox_sample_t> samples(in.size());
  for (size_t i = 0; i < in.size(); ++i) samples[i] = static_cast<sox_sample_t>(in[i] * 65536.0f);
  // Mono input may come out as two channels.
  std::vector<sox_sample_t> out(static_cast<size_t>(kFrame) * 2 * channels);
  const size_t count = static_cast<size_t>(kFrame) * channels;
  int64_t allocs;
  {
    Counting c;
    int32_t k = 0;
    for (auto _ : state) {
      size_t isamp = count, osamp = out.size();
      eff->handler.flow(eff, samples.data() + k * count, out.data(), &isamp, &osamp);
      benchmark::ClobberMemory();
      k = (k + 1) % kChunks;
    }
    allocs = g_allocations;
  }
  sox_delete_effect(eff);
  Report(state, allocs, bytes);
}
BENCHMARK(BM_SoxReverb)->ArgName("channels")->Arg(1)->Arg(2);

}  // namespace

// The reverb effector per type (1..6 the plate network, 7..10 the karaoke
// library) on 10 ms chunks of 16-bit PCM; "bytes" is what constructing one
// effector allocates.
void BM_ReverbEffector(benchmark::State& state) {
  const auto type = static_cast<zvmorvik::ReverbType>(state.range(0));
  const int channels = static_cast<int>(state.range(1));
  std::unique_ptr<zvmorvik::audio::AudioReverbEffector> fx;
  int64_t bytes;
  {
    Counting c;
    fx = std::make_unique<zvmorvik::audio::AudioReverbEffector>(type, kRate, static_cast<uint32_t>(channels));
    bytes = g_bytes;
  }
  const std::vector<float> in = Input(channels);
  std::vector<int16_t> pcm(in.size());
  for (size_t i = 0; i < in.size(); ++i) pcm[i] = static_cast<int16_t>(in[i]);
  const int chunk_samples = kFrame * channels;
  zvmorvik::AudioFrame frame(chunk_samples * 2);
  auto one = [&](int32_t k) {
    frame.length = 0;
    frame.AppendData(reinterpret_cast<const uint8_t*>(pcm.data() + static_cast<size_t>(k) * chunk_samples),
                     chunk_samples * 2);
    frame.sample_rate = kRate;
    frame.channels = static_cast<uint32_t>(channels);
    frame.bits_per_sample = 16;
    frame.frame_len_ms = 10;
    fx->Process(&frame);
    benchmark::DoNotOptimize(frame.data);
  };
  for (int32_t k = 0; k < 10; ++k) one(k);  // scratch frames reach their size
  int64_t allocs;
  {
    Counting c;
    int32_t k = 0;
    for (auto _ : state) {
      one(k);
      k = (k + 1) % kChunks;
    }
    allocs = g_allocations;
  }
  Report(state, allocs, bytes);
}
BENCHMARK(BM_ReverbEffector)
    ->ArgNames({"type", "channels"})
    ->ArgsProduct({{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, 2}});

// Runs `proc` over the input's mono chunks scaled to [-1, 1), one chunk per
// iteration; the allocations made while it ran.
template <typename Proc>
int64_t RunFloatChunks(benchmark::State& state, Proc proc) {
  std::vector<float> in = Input(1);
  for (float& v : in) v /= 32768.0f;
  std::vector<float> out(kFrame);
  Counting c;
  int32_t k = 0;
  for (auto _ : state) {
    proc(in.data() + static_cast<size_t>(k) * kFrame, out.data());
    benchmark::ClobberMemory();
    k = (k + 1) % kChunks;
  }
  return g_allocations;
}

// The karaoke library alone (preset 9 with the type-9 arrays), mono floats.
void BM_Karaoke(benchmark::State& state) {
  void* h = nullptr;
  int64_t bytes;
  {
    Counting c;
    MORVIK_libKaraokeCreate(&h);
    MORVIK_libKaraokeReset(h, kRate, 1, kRate / 50, 1.0f);
    bytes = g_bytes;
  }
  float eq[11] = {3, 3, 3, 3, 3, 3, 3, 0, 0, 0, 0};
  float rev[7] = {0.1f, 0.2f, 0.3f, 0.1f, 0.5f, 0.17f, 0.1f};
  MORVIK_libKaraokeParserUserDefinedIF(h, kRate, 9, eq, rev);
  const int64_t allocs =
      RunFloatChunks(state, [h](const float* in, float* out) { MORVIK_libKaraokeProc(h, in, out, kFrame); });
  MORVIK_libKaraokeFree(h);
  Report(state, allocs, bytes);
}
BENCHMARK(BM_Karaoke);

// The ten-band equaliser interface alone (every band +3 dB, compressor on).
void BM_EqualiserInterface(benchmark::State& state) {
  void* h = nullptr;
  int64_t bytes;
  {
    Counting c;
    MORVIK_libApeqXbandCreate(&h);
    bytes = g_bytes;
  }
  float freqs[10] = {32, 63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
  float qs[10] = {1.4142f, 1.4142f, 1.4142f, 1.4142f, 1.4142f, 1.4142f, 1.4142f, 1.4142f, 1.4142f, 1.4142f};
  float gains[11] = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 0};
  MORVIK_libApeqXbandParser(h, freqs, qs, gains, kRate, 0, 1);
  const int64_t allocs =
      RunFloatChunks(state, [h](const float* in, float* out) { MORVIK_libApeqXbandProc(h, in, out, kFrame); });
  MORVIK_libApeqXbandFree(h);
  Report(state, allocs, bytes);
}
BENCHMARK(BM_EqualiserInterface);
