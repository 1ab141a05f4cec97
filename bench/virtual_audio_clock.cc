// The virtual sound card's clock: real-time start error, late and dropped
// cycles at 20 ms and 5 ms periods, and the card's own cost per cycle on the
// manual clock (the callback does nothing); then the same cycle through the
// audio unit wrapper with empty data callbacks, whose difference to the bare
// cycle is the wrapper's own cost per callback; and the microphone file's
// cost: loading a ten-minute file, and reading one 10 ms cycle of it, at
// 22.05, 44.1 and 48 kHz (a file at another rate is converted as it is read).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/device/audio_unit_wrapper.h"
#include "audio/engine/data_basic_description.h"
#include "platform/audio/coreaudio_compat.h"
#include "platform/audio/mic_source.h"
#include "platform/audio/riff_wav.h"
#include "platform/audio/virtual_audio_hardware.h"
#include "platform/audio/virtual_audio_session.h"

namespace {

using kivo::platform::AudioClockMode;
using kivo::platform::VirtualAudioHardware;
using kivo::platform::VirtualAudioSession;

std::atomic<int64_t> g_calls{0};

OSStatus CountingCallback(void*, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32,
                          AudioBufferList*) {
  g_calls.fetch_add(1, std::memory_order_relaxed);
  return noErr;
}

AudioUnit MakeDuplexUnit() {
  AudioComponentDescription d{kAudioUnitType_Output, kAudioUnitSubType_RemoteIO, kAudioUnitManufacturer_System, 0, 0};
  AudioUnit unit = nullptr;
  AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &d), &unit);
  UInt32 on = 1;
  AudioStreamBasicDescription f{48000, kAudioFormatLinearPCM, 12, 2, 1, 2, 1, 16, 0};
  AURenderCallbackStruct cb{&CountingCallback, nullptr};
  AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &on, 4);
  AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &f, sizeof(f));
  AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &f, sizeof(f));
  AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &cb, sizeof(cb));
  AudioUnitInitialize(unit);
  return unit;
}

// Real time: 3000 cycles at the given period (ms).
void BM_RealTimeClock(benchmark::State& state) {
  auto& card = VirtualAudioHardware::Instance();
  for (auto _ : state) {
    card.ResetForTesting();
    VirtualAudioSession::sharedInstance().setPreferredIOBufferDuration(state.range(0) / 1000.0, nullptr);
    AudioUnit unit = MakeDuplexUnit();
    g_calls = 0;
    AudioOutputUnitStart(unit);
    while (g_calls.load() < 3000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    AudioComponentInstanceDispose(unit);
  }
  const auto s = card.Stats();
  state.counters["start_err_p50_us"] = s.start_error_us_p50;
  state.counters["start_err_p99_us"] = s.start_error_us_p99;
  state.counters["late"] = static_cast<double>(s.late);
  state.counters["dropped"] = static_cast<double>(s.dropped);
  state.counters["cycles"] = static_cast<double>(s.cycles);
  card.ResetForTesting();
}
BENCHMARK(BM_RealTimeClock)->Arg(20)->Arg(5)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Manual clock: ns of card overhead per cycle at 240 and 960 frames.
void BM_ManualCycle(benchmark::State& state) {
  auto& card = VirtualAudioHardware::Instance();
  card.ResetForTesting();
  card.SetClockMode(AudioClockMode::kManual);
  VirtualAudioSession::sharedInstance().setPreferredIOBufferDuration(state.range(0) / 48000.0, nullptr);
  AudioUnit unit = MakeDuplexUnit();
  AudioOutputUnitStart(unit);
  for (auto _ : state) card.Tick(1);
  state.SetItemsProcessed(state.iterations());
  state.counters["frames"] = static_cast<double>(state.range(0));
  AudioComponentInstanceDispose(unit);
  card.ResetForTesting();
}
BENCHMARK(BM_ManualCycle)->Arg(240)->Arg(960);

struct EmptyCapture : zvmorvik::audio::AudioUnitCaptureDataCallback {
  void OnCaptureData(zvmorvik::AudioFrame*) override {}
};
struct EmptyPlay : zvmorvik::audio::AudioUnitPlayDataCallback {
  void OnGetDatatoPlay(zvmorvik::AudioFrame*) override {}
};

// Manual clock: ns per cycle through the wrapper at 240 and 960 frames,
// full duplex (second argument 1) or capture-only (0), 48 kHz mono.
void BM_WrapperPass(benchmark::State& state) {
  auto& card = VirtualAudioHardware::Instance();
  card.ResetForTesting();
  card.SetClockMode(AudioClockMode::kManual);
  VirtualAudioSession::sharedInstance().setPreferredIOBufferDuration(state.range(0) / 48000.0, nullptr);
  const bool duplex = state.range(1) != 0;
  EmptyCapture capture;
  EmptyPlay play;
  {
    zvmorvik::audio::AudioUnitWrapper wrapper(zvmorvik::audio::AudioUnitDescription(
        false, true, duplex, zvmorvik::audio::DataBasicDescription(48000, 1, 16)));
    wrapper.SetCaptureDataCallback(&capture);
    wrapper.SetPlayDataCallback(&play);
    if (!wrapper.Start().IsSuccess()) state.SkipWithError("wrapper did not start");
    for (auto _ : state) card.Tick(1);
    wrapper.Stop();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["frames"] = static_cast<double>(state.range(0));
  card.ResetForTesting();
}
BENCHMARK(BM_WrapperPass)->Args({240, 1})->Args({960, 1})->Args({240, 0})->Args({960, 0});

// A mono WAV file of `seconds` of a 200-8000 Hz sweep at `rate`, in a fresh
// temporary folder; "" when it cannot be written.
std::string SweepFile(int rate, int seconds) {
  char folder[] = "/tmp/kivo-bench-mic.XXXXXX";
  if (mkdtemp(folder) == nullptr) return "";
  const std::string path = std::string(folder) + "/sweep.wav";
  std::vector<int16_t> pcm(static_cast<size_t>(rate) * seconds);
  double phase = 0;
  for (size_t i = 0; i < pcm.size(); ++i) {
    const double t = static_cast<double>(i % static_cast<size_t>(rate)) / rate;
    phase += 2 * M_PI * (200 + 7800 * t) / rate;
    pcm[i] = static_cast<int16_t>(8000 * std::sin(phase));
  }
  kivo::platform::WavFileWriter wav;
  if (!wav.Open(path, rate, 1) || !wav.Append(pcm.data(), pcm.size())) return "";
  wav.Close();
  return path;
}

void RemoveSweepFile(const std::string& path) {
  unlink(path.c_str());
  rmdir(path.substr(0, path.rfind('/')).c_str());
}

// ms to load a ten-minute microphone file at the given rate.
void BM_MicFileLoad(benchmark::State& state) {
  const std::string path = SweepFile(static_cast<int>(state.range(0)), 600);
  if (path.empty()) return state.SkipWithError("cannot write the file");
  for (auto _ : state) {
    std::unique_ptr<kivo::platform::MicSource> source;
    if (kivo::platform::LoadMicWav(path, 48000, kivo::platform::MicEndMode::kSilence, &source) !=
        kivo::platform::kWavOk)
      state.SkipWithError("cannot load the file");
  }
  RemoveSweepFile(path);
}
BENCHMARK(BM_MicFileLoad)->Arg(22050)->Arg(44100)->Arg(48000)->Unit(benchmark::kMillisecond)->Iterations(3);

// ns per 10 ms cycle (480 frames, mono) read from a microphone file at the
// given rate, in order as the card reads (10 µs is 0.1 % of one core).
void BM_MicFileRead(benchmark::State& state) {
  const std::string path = SweepFile(static_cast<int>(state.range(0)), 60);
  std::unique_ptr<kivo::platform::MicSource> source;
  if (path.empty() ||
      kivo::platform::LoadMicWav(path, 48000, kivo::platform::MicEndMode::kLoop, &source) != kivo::platform::kWavOk)
    return state.SkipWithError("cannot load the file");
  std::vector<int16_t> cycle(480);
  int64_t pos = 0;
  for (auto _ : state) {
    source->Read(pos, cycle.data(), 480, 1);
    pos += 480;
    benchmark::DoNotOptimize(cycle.data());
  }
  state.SetItemsProcessed(state.iterations());
  RemoveSweepFile(path);
}
BENCHMARK(BM_MicFileRead)->Arg(22050)->Arg(44100)->Arg(48000);

}  // namespace
