// Helpers for the virtual sound card tests: a fixture that resets the card
// and session, unit set-up through the unit functions, and signal figures.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/audio/coreaudio_compat.h"
#include "platform/audio/virtual_audio_hardware.h"
#include "platform/audio/virtual_audio_session.h"

namespace kivo::test {

class VirtualAudioTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    platform::VirtualAudioHardware::Instance().ResetForTesting();
    platform::VirtualAudioSession::sharedInstance().ResetForTesting();
  }
  platform::VirtualAudioHardware& card() { return platform::VirtualAudioHardware::Instance(); }
  platform::VirtualAudioSession& session() { return platform::VirtualAudioSession::sharedInstance(); }
};

inline AudioStreamBasicDescription Pcm16(UInt32 channels, double rate = 48000) {
  return {rate, kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked,
          2 * channels, 1, 2 * channels, channels, 16, 0};
}

// What a test's callback does each cycle; `list` is null for capture-only.
using CycleFn = std::function<OSStatus(AudioUnit, const AudioTimeStamp*, UInt32 frames, AudioBufferList* list)>;

// A unit wired to a std::function; counts callbacks and their frame counts.
struct TestUnit {
  AudioUnit unit = nullptr;
  CycleFn fn;
  std::atomic<int> calls{0};
  std::vector<UInt32> frames;        // written on the I/O thread; read after stop
  std::vector<UInt64> host_times;
  std::vector<Float64> sample_times;
  std::vector<int16_t> captured;     // what the default loopback rendered

  static OSStatus Entry(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp* ts, UInt32,
                        UInt32 n, AudioBufferList* list) {
    auto* self = static_cast<TestUnit*>(ref);
    if (self->frames.size() < self->frames.capacity()) {
      self->frames.push_back(n);
      self->host_times.push_back(ts->mHostTime);
      self->sample_times.push_back(ts->mSampleTime);
    }
    self->calls.fetch_add(1);
    return self->fn ? self->fn(self->unit, ts, n, list) : noErr;
  }

  // Builds capture and/or play buses at `channels`; initialised, not started.
  OSStatus Create(bool capture, bool play, UInt32 channels, bool voice = false) {
    frames.reserve(200000);
    host_times.reserve(200000);
    sample_times.reserve(200000);
    AudioComponentDescription d{kAudioUnitType_Output, voice ? kAudioUnitSubType_VoiceProcessingIO
                                                             : kAudioUnitSubType_RemoteIO,
                                kAudioUnitManufacturer_System, 0, 0};
    AudioComponent c = AudioComponentFindNext(nullptr, &d);
    if (!c) return -1;
    if (OSStatus s = AudioComponentInstanceNew(c, &unit); s != noErr) return s;
    UInt32 on = capture ? 1 : 0, play_on = play ? 1 : 0;
    AudioStreamBasicDescription f = Pcm16(channels);
    AURenderCallbackStruct cb{&TestUnit::Entry, this};
    OSStatus s = noErr;
    if (capture) s = AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &on, 4);
    if (!s) s = AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, &play_on, 4);
    if (!s && capture) s = AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &f, sizeof(f));
    if (!s && play) s = AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &f, sizeof(f));
    if (!s) {
      s = play ? AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &cb, sizeof(cb))
               : AudioUnitSetProperty(unit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0, &cb,
                                      sizeof(cb));
    }
    if (!s) s = AudioUnitInitialize(unit);
    return s;
  }

  // The loopback: render the capture into the play list and leave it there.
  void UseLoopback() {
    fn = [](AudioUnit u, const AudioTimeStamp* ts, UInt32 n, AudioBufferList* list) {
      AudioUnitRenderActionFlags flags = 0;
      return AudioUnitRender(u, &flags, ts, 1, n, list);
    };
  }

  ~TestUnit() {
    if (unit) AudioComponentInstanceDispose(unit);
  }
};

inline double RmsDb(const std::vector<int16_t>& x, size_t from = 0, size_t step = 1) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = from; i < x.size(); i += step, ++n) sum += static_cast<double>(x[i]) * x[i];
  return n ? 10 * std::log10(sum / n / (32768.0 * 32768.0) + 1e-20) : -200;
}

// Lag (in samples) of the strongest cross-correlation of `sig` against `ref`
// within ±max_lag.
inline int BestLag(const std::vector<float>& ref, const std::vector<float>& sig, int max_lag) {
  int best = 0;
  double best_v = -1e300;
  for (int lag = -max_lag; lag <= max_lag; ++lag) {
    double acc = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
      const long j = static_cast<long>(i) + lag;
      if (j >= 0 && j < static_cast<long>(sig.size())) acc += ref[i] * sig[static_cast<size_t>(j)];
    }
    if (acc > best_v) best_v = acc, best = lag;
  }
  return best;
}

}  // namespace kivo::test
