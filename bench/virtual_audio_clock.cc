// The virtual sound card's clock: real-time start error, late and dropped
// cycles at 20 ms and 5 ms periods, and the card's own cost per cycle on the
// manual clock (the callback does nothing); then the same cycle through the
// audio unit wrapper with empty data callbacks, whose difference to the bare
// cycle is the wrapper's own cost per callback.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "audio/device/audio_unit_wrapper.h"
#include "audio/engine/data_basic_description.h"
#include "platform/audio/coreaudio_compat.h"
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

}  // namespace
