// Cost of the neural model files check and of the capture abnormality
// detector:
// - verify_en_file over a signed folder of 5 files, 8 MB in all, as every
//   capture start pays it on the device's control thread ("ms" per check,
//   "MB_per_s" of MD5 reading);
// - AudioAbnormalDetectWrapper::Process per 10 ms of 48 kHz capture, mono
//   and stereo, in 10 ms device buffers (two calls per 20 ms frame: one
//   buffers, one analyses two 10 ms blocks with one 960-point FFT each);
//   "rtf" is the share of real time, "allocs" heap allocations per call
//   once the format is known (the detector makes none; what shows is the
//   benchmark framework's own handful over the whole run);
// - "detector_bytes": the detector's memory with the peak history bounded.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/processing/ai_models_sign_verify.h"
#include "audio/processing/audio_abnormal_detect_wrapper.h"
#include "audio/processing/wave_audio_abnormal_detect.h"
#include "support/alloc_counter.h"
#include "support/model_files_writer.h"
#include "support/test_signals.h"
#include "support/test_support.h"

using kivo_bench::g_allocations;

namespace {

using zvmorvik::audio::AudioAbnormalDetectWrapper;
using zvmorvik::audio::ZVCAIModelsSignVerify;

void BM_VerifyModelFolder(benchmark::State& state) {
  kivo::test::TempDir dir;
  kivo::test::ModelSigningKey key;
  // Sizes like a real set: two GRU models, a leak-echo network and two
  // small description files, 8 MB in all.
  const size_t sizes[] = {3000000, 2500000, 2000000, 300000, 588608};
  const char* names[] = {"chimera_20ms_leakecho_int8.bin", "gru_32k.bin", "gru_16k.bin",
                         "chimera_20ms_leakecho.json.en", "chimera_20ms_leakecho_table.json"};
  std::vector<kivo::test::ModelFile> files;
  uint32_t seed = 1;
  size_t total = 0;
  for (int i = 0; i < 5; ++i) {
    std::string bytes(sizes[i], '\0');
    for (char& c : bytes) {
      seed = seed * 1664525u + 1013904223u;
      c = static_cast<char>(seed >> 24);
    }
    total += bytes.size();
    files.emplace_back(names[i], std::move(bytes));
  }
  if (!ZVCAIModelsSignVerify::SetPublicKey(key.PublicPoint()) ||
      !kivo::test::WriteSignedFolder(dir.path(), key, files)) {
    state.SkipWithError("could not write the signed folder");
    return;
  }
  ZVCAIModelsSignVerify verify;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<std::string> out;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = verify.verify_en_file(dir.path() + "/", out);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok || out.size() != 5) {
      state.SkipWithError("the folder did not verify");
      return;
    }
  }
  state.counters["ms"] = 1000.0 * seconds / static_cast<double>(state.iterations());
  state.counters["MB_per_s"] = static_cast<double>(total) * static_cast<double>(state.iterations()) / seconds / 1e6;
}
BENCHMARK(BM_VerifyModelFolder)->Unit(benchmark::kMillisecond);

void BM_AbnormalDetect48k(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const kivo::test::Pcm speech = kivo::test::LoadSpeech(48000);
  if (speech.size() < 48000) {
    state.SkipWithError("speech file missing");
    return;
  }
  // 1 s of speech, interleaved, cut into 10 ms buffers.
  std::vector<int16_t> pcm(48000 * channels);
  for (int i = 0; i < 48000; ++i) {
    for (int c = 0; c < channels; ++c) pcm[i * channels + c] = speech[i];
  }
  AudioAbnormalDetectWrapper wrapper;
  const unsigned bytes = 480 * channels * 2;
  auto* data = reinterpret_cast<unsigned char*>(pcm.data());
  size_t at = 0;
  // The first call sets the format up (allocations allowed there).
  wrapper.Process(data, bytes, 48000, channels);
  const uint64_t allocs_before = g_allocations.load();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    wrapper.Process(data + at, bytes, 48000, channels);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    at = (at + bytes) % (pcm.size() * 2);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["us_per_10ms"] = 1e6 * seconds / n;
  state.counters["rtf"] = seconds / (n * 0.010);
  state.counters["allocs"] = static_cast<double>(g_allocations.load() - allocs_before) / n;
  state.counters["detector_bytes"] =
      static_cast<double>(sizeof(zvmorvik::waveaudiodetect::WaveAudioAbnormalDetectImpl) +
                          zvmorvik::waveaudiodetect::WaveAudioAbnormalDetectImpl::kPeakHistory * sizeof(float) +
                          960 * (sizeof(rnn_kiss_fft_cpx) + sizeof(int16_t)));
  if (wrapper.disabled_for_cost()) state.SkipWithError("the cost rule switched the detector off");
}
BENCHMARK(BM_AbnormalDetect48k)->Arg(1)->Arg(2)->ArgName("channels")->Unit(benchmark::kMicrosecond);

}  // namespace
