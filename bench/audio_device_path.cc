// Cost of one full-duplex callback through the audio device: the capture
// path (energy, detector, pass-through 3A, delivery to the engine) followed
// by the playout path (play preprocessor, a stub remote stream, far-end
// reference to 3A), at 240 and 960 frames of 48 kHz mono.
// - Time is the measured duration of the two device calls per iteration;
//   "p50_us" and "p99_us" are percentiles over the iterations.
// - "allocs" counts operator new calls on the bench thread per callback,
//   after a warm-up that lets every format-dependent buffer settle.
// RestartToFirstCallback: the card on its real-time clock, capture and play
// running; ms from onNeedRestartAudioUnit (the watchdog's restart request)
// to the first capture callback of the rebuilt unit (p50_ms / p99_ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "audio/device/hardware_manager_ios.h"
#include "audio/device/zvc_audio_device_apple_impl.h"
#include "audio/engine/audio_device_callbacks.h"
#include "audio/engine/audio_frame.h"
#include "platform/audio/virtual_audio_hardware.h"
#include "platform/audio/virtual_audio_session.h"

// The counting operator new below hands out malloc memory that the matching
// operator delete frees; GCC flags each inlined delete as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
thread_local bool t_counting = false;
std::atomic<int64_t> g_allocations{0};
}  // namespace

// Counts only while the bench thread asks, so the device's loops and the
// card's own threads do not blur the figure.
void* operator new(std::size_t size) {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using zvmorvik::AudioFrame;
using zvmorvik::audio::ZVCAudioDeviceAppleImpl;
using Clock = std::chrono::steady_clock;
namespace P = kivo::platform;

// The engine side: capture frames are dropped, the remote stream plays a
// 440 Hz tone.
class StubEngine : public zvmorvik::audio::AudioDeviceCapCallback, public zvmorvik::audio::AudioDevicePlayCallback {
 public:
  void OnCaptureData(AudioFrame* frame) override { captured_bytes += frame->length; }
  void OnGetDatatoPlay(AudioFrame* frame) override {
    auto* d = reinterpret_cast<int16_t*>(frame->data);
    const int n = frame->length / 2;
    for (int i = 0; i < n; ++i) {
      d[i] = static_cast<int16_t>(8000 * std::sin(phase));
      phase += 2 * M_PI * 440 / 48000.0;
      if (phase > 2 * M_PI) phase -= 2 * M_PI;
    }
  }
  int64_t captured_bytes = 0;
  double phase = 0;
};

AudioFrame MonoFrame(int frames) {
  AudioFrame f(frames * 2);
  f.length = f.capacity;
  f.sample_rate = 48000;
  f.channels = 1;
  f.bits_per_sample = 16;
  return f;
}

void BM_FullDuplexCallback(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  P::VirtualAudioHardware::Instance().ResetForTesting();
  P::VirtualAudioSession::sharedInstance().ResetForTesting();
  // Manual card clock: the card's own unit stays idle and the bench thread
  // is the only caller of the data path.
  P::VirtualAudioHardware::Instance().SetClockMode(P::AudioClockMode::kManual);
  auto engine = std::make_shared<StubEngine>();
  auto device = ZVCAudioDeviceAppleImpl::CreateForTesting(nullptr);
  device->setDataCaptureCallback(engine);
  device->setDataPlayCallback(engine);
  device->startCapture(48000, 1);
  device->WaitIdleForTesting();
  // Pass-through 3A.
  device->enableSoftAEC(false);
  device->enableSoftANS(false);
  device->enableSoftAGC(false);
  device->startPlay();
  device->WaitIdleForTesting();

  AudioFrame mic = MonoFrame(frames);
  std::vector<int16_t> tone(static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) tone[i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 1000 * i / 48000.0));
  AudioFrame out = MonoFrame(frames);
  auto once = [&] {
    std::memcpy(mic.data, tone.data(), tone.size() * 2);
    mic.length = frames * 2;
    const auto t0 = Clock::now();
    device->onCaptureData(&mic);
    device->onGetDatatoPlay(&out);
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  };
  // Warm-up: first-data tasks, ring buffers and the 3A pieces settle.
  for (int i = 0; i < 400; ++i) once();
  device->WaitIdleForTesting();
  // A device that never started would time an early return.
  if (engine->captured_bytes == 0 || !device->isPlayStarted()) state.SkipWithError("the data path is not running");

  std::vector<double> us;
  us.reserve(1 << 20);
  int64_t allocations = 0, callbacks = 0;
  for (auto _ : state) {
    g_allocations.store(0);
    t_counting = true;
    const double d = once();
    t_counting = false;
    allocations += g_allocations.load();
    ++callbacks;
    if (us.size() < us.capacity()) us.push_back(d);
    state.SetIterationTime(d / 1e6);
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  state.counters["allocs"] = callbacks ? static_cast<double>(allocations) / static_cast<double>(callbacks) : 0.0;
  state.counters["ms_audio"] = frames / 48.0;
  benchmark::DoNotOptimize(engine->captured_bytes);

  device->stopCapture();
  device->stopPlay();
  device->WaitIdleForTesting();
  device.reset();
  P::VirtualAudioHardware::Instance().ResetForTesting();
  P::VirtualAudioSession::sharedInstance().ResetForTesting();
}
BENCHMARK(BM_FullDuplexCallback)->Arg(240)->Arg(960)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Stamps every capture callback with the steady clock.
class CallbackClock : public zvmorvik::audio::AudioDeviceCapCallback {
 public:
  void OnCaptureData(AudioFrame*) override {
    last_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    count.fetch_add(1, std::memory_order_acq_rel);
  }
  std::atomic<int64_t> last_ns{0};
  std::atomic<int64_t> count{0};
};

void BM_RestartToFirstCallback(benchmark::State& state) {
  P::VirtualAudioHardware::Instance().ResetForTesting();
  P::VirtualAudioSession::sharedInstance().ResetForTesting();
  P::VirtualAudioHardware::Instance().SetClockMode(P::AudioClockMode::kRealTime);
  auto stamps = std::make_shared<CallbackClock>();
  auto device = ZVCAudioDeviceAppleImpl::CreateForTesting(nullptr);
  device->setEnableAutoRestart(false);  // only the bench asks for restarts
  device->setDataCaptureCallback(stamps);
  device->startCapture(48000, 1);
  device->startPlay();
  device->WaitIdleForTesting();
  auto wait_for = [&](int64_t count) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (stamps->count.load(std::memory_order_acquire) < count) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  };
  if (!wait_for(5)) state.SkipWithError("the card delivers no capture callbacks");

  std::vector<double> ms;
  for (auto _ : state) {
    // The restart spacing rule would refuse back-to-back requests.
    zvmorvik::audio::HardwareManagerIOS::last_force_restart_time = 0;
    device->WaitIdleForTesting();
    const auto t0 = Clock::now();
    // Called as the watchdog does, with the control loop idle.
    device->onNeedRestartAudioUnit();
    const int64_t after = stamps->count.load(std::memory_order_acquire);
    if (!wait_for(after + 1)) {
      state.SkipWithError("no callback after the restart");
      break;
    }
    const double d = static_cast<double>(stamps->last_ns.load(std::memory_order_acquire) -
                                         t0.time_since_epoch().count()) / 1e6;
    ms.push_back(d);
    state.SetIterationTime(d / 1e3);
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  device->stopCapture();
  device->stopPlay();
  device->WaitIdleForTesting();
  device.reset();
  P::VirtualAudioHardware::Instance().ResetForTesting();
  P::VirtualAudioSession::sharedInstance().ResetForTesting();
}
BENCHMARK(BM_RestartToFirstCallback)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
