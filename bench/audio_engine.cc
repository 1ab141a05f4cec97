// Whole-engine cost per 20 ms: 20 ms of host PCM through custom capture,
// the local stream (mix, Opus encode, ULMA pack, FEC), every packet handed
// back as received audio of 1 or 8 remote users, and one 20 ms pull of the
// playout mix (decode of every user, mix, volume). Counter "rtf": the
// fraction of real time the loop takes on this machine.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "audio/device/audio_device_interface.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/local_audio_stream.h"

namespace {

using zvmorvik::AudioFrame;
using zvmorvik::ZVSAudioFrame;
using zvmorvik::audio::AudioEngine;

constexpr int kRate = 48000;
constexpr int kFrame = 960;  // 20 ms

// Hands every packed packet back to the engine as audio of each user.
class Loopback : public zvmorvik::audio::EncodedAudioDataPackWithULMAHeaderCallback {
 public:
  explicit Loopback(int users) {
    for (int i = 0; i < users; ++i) users_.push_back("bench-" + std::to_string(i));
  }
  void OnEncodedDataPackWithULMAHeader(AudioFrame* frame) override {
    ZVSAudioFrame z = zvmorvik::ToZVSAudioFrame(*frame);
    z.source_kind = 6;
    z.has_ulma_header = 1;
    for (const auto& u : users_) AudioEngine::GetInstance()->AppendRemoteAudioData(u, z);
  }
  const std::vector<std::string>& users() const { return users_; }

 private:
  std::vector<std::string> users_;
};

// A device that does nothing: the benchmark drives capture and playout.
class SilentDevice : public zvmorvik::audio::AudioDeviceApple {
 public:
  void StartCapture(int, int) override {}
  void StopCapture() override {}
  void StartPlay() override {}
  void StopPlay() override {}
  bool IsCapturing() override { return false; }
  bool IsPlaying() override { return false; }
  void SetAudioDeviceVolumeType(zvmorvik::AudioDeviceSystemVolumeType) override {}
  void SetDownStreamNumber(int) override {}
  void SetAudioDevicePlayCallback(std::weak_ptr<zvmorvik::audio::AudioDevicePlayCallback>) override {}
  void SetAuidoDeviceCaptureCallback(std::weak_ptr<zvmorvik::audio::AudioDeviceCapCallback>) override {}
};

void BM_EngineLoop(benchmark::State& state) {
  const int users = static_cast<int>(state.range(0));
  static SilentDevice device;
  AudioEngine* engine = AudioEngine::GetInstance();
  engine->SetAudioDeviceForTesting(&device);
  engine->ResetForTesting();
  auto loopback = std::make_shared<Loopback>(users);
  engine->SetAudioEngineEncodedDataPackWithULMAHeaderCallback(loopback);
  engine->EnableCustomAudioRendering(true);
  zvmorvik::audio::AudioCaptureParams params;
  params.codec_format = 11;
  params.custom_capture = true;
  engine->StartLocalAudio(params);
  for (const auto& u : loopback->users()) engine->StartRemoteAudio(u, true);

  std::vector<int16_t> pcm(kFrame);
  int64_t phase = 0;
  auto local = engine->GetLocalAudioStream();
  for (auto _ : state) {
    for (int i = 0; i < kFrame; ++i, ++phase) {
      pcm[static_cast<size_t>(i)] = static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * phase / kRate));
    }
    AudioFrame in(reinterpret_cast<uint8_t*>(pcm.data()), kFrame * 2);
    in.sample_rate = kRate;
    in.channels = 1;
    in.bits_per_sample = 16;
    engine->AppendCustomPCMData(&in);
    std::atomic<bool> done{false};
    local->RunOnStreamThreadForTesting([&done] { done.store(true, std::memory_order_release); });
    while (!done.load(std::memory_order_acquire)) {
    }
    AudioFrame out(kFrame * 2 * 2);
    out.sample_rate = kRate;
    out.channels = 2;
    out.bits_per_sample = 16;
    out.frame_len_ms = 20;
    engine->GetCustomAudioRenderingFrame(&out);
    benchmark::DoNotOptimize(out.data);
  }
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.020,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  engine->ResetForTesting();
  engine->SetAudioDeviceForTesting(nullptr);
}
BENCHMARK(BM_EngineLoop)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
