// Per-party CPU of a call's audio paths outside the 3A and the network,
// piece by piece:
//  - BM_FecSecondaryEncode: one 20 ms frame through the 40 ms FEC packet's
//    secondary (10 kbit/s wideband) encoder at 48 kHz, at the complexity
//    given (the library's setting is 5), on a speech-like signal.
//    "frame_us" per frame; the stream's own encoder costs about as much as
//    complexity 5 here.
//  - BM_RemotePull: one device pull of the remote stream for one talker
//    whose packets carry the 40 ms FEC parts (as in a call), with one
//    read-only playout tap; "allocs_per_pull" heap allocations made by the
//    pull (the audio I/O thread must make none), "pull_us" its mean cost.
//  - BM_CaptureGuardChecks: the capture guard with the device's 50 ms
//    interval and 150 ms threshold while the device delivers every 10 ms,
//    on a test clock: "checks_per_s" wake-ups of the guard thread per second.
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "audio/codec/opus_encoder_sw.h"
#include "audio/codec/opus_fec_40ms.h"
#include "audio/device/audio_device_capture_guard.h"
#include "audio/engine/audio_data_callbacks.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/remote_audio_stream.h"
#include "audio/engine/ulma_packager.h"
#include "base/time/zvc_clock.h"
#include "support/alloc_counter.h"

namespace {

using zvmorvik::AudioFrame;
using namespace zvmorvik::audio;

constexpr int kRate = 48000;
constexpr int kFrame = 960;  // 20 ms

// Voiced bursts with noise and pauses: what a speech encoder sees.
std::vector<int16_t> Speechlike(int frames) {
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * kFrame);
  uint32_t seed = 1;
  for (size_t i = 0; i < pcm.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / kRate;
    const double env = std::max(0.0, std::sin(2 * M_PI * 1.5 * t));
    const double f0 = 140 + 40 * std::sin(2 * M_PI * 0.7 * t);
    const double v = env * (5000 * std::sin(2 * M_PI * f0 * t) + 2000 * std::sin(2 * M_PI * 3 * f0 * t)) +
                     static_cast<int>(seed >> 22) - 512;
    pcm[i] = static_cast<int16_t>(v);
  }
  return pcm;
}

void BM_FecSecondaryEncode(benchmark::State& state) {
  static const std::vector<int16_t> pcm = Speechlike(250);
  int error = 0;
  ::OpusEncoder* enc = zvc_opus_fec_encoder_create(kRate, 1, &error);
  if (enc == nullptr) return state.SkipWithError("create failed");
  opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(static_cast<int>(state.range(0))));
  uint8_t out[kOpus40msFecCacheBytes];
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(opus_encode(enc, pcm.data() + i * kFrame, kFrame, out, sizeof out));
    if (++i == 250) i = 0;
  }
  opus_encoder_destroy(enc);
  state.counters["frame_us"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FecSecondaryEncode)->Arg(0)->Arg(2)->Arg(5)->ArgName("complexity");

class CountingTap : public AudioPlayoutDataCallback {
 public:
  void OnPlayoutData(AudioFrame* frame) override { bytes += static_cast<uint64_t>(frame->length); }
  uint64_t bytes = 0;
};

void BM_RemotePull(benchmark::State& state) {
  // Packets as a talker's stream encoder makes them: Opus with the 40 ms
  // FEC parts, in ULMA packets.
  static const std::vector<std::vector<uint8_t>> packets = [] {
    std::vector<std::vector<uint8_t>> out;
    OpusEncoderSW encoder;
    AudioEncoderParams p;
    p.sample_rate = kRate;
    p.channels = 1;
    p.bitrate = 51200;
    p.frame_len_ms = 20;
    p.inband_fec = true;
    encoder.Open(p);
    UlmaPackager packager;
    packager.SetParam(11, kRate, 1, 16, 20);
    std::vector<int16_t> pcm = Speechlike(250);
    for (int f = 0; f < 250; ++f) {
      AudioFrame in(reinterpret_cast<uint8_t*>(pcm.data() + static_cast<size_t>(f) * kFrame), kFrame * 2);
      in.samples_per_channel = kFrame;
      AudioFrame enc;
      if (encoder.EncodeOneFrame(in, enc) != 0) continue;
      enc.samples_per_channel = kFrame;
      enc.seq = static_cast<uint16_t>(f);
      AudioFrame packed;
      packager.PackEncodedFrame(enc, packed);
      out.emplace_back(packed.data, packed.data + packed.length);
    }
    return out;
  }();
  zvmorvik::FakeClock clock;
  zvmorvik::SetClockSourceForTesting(&clock);
  double total_us = 0;
  int64_t allocs = 0;
  {
    auto stream = std::make_shared<RemoteAudioStream>();
    auto tap = std::make_shared<CountingTap>();
    stream->Start();
    stream->StartRemoteAudio("talker", true);
    stream->AddReadonlyPlayoutDataCallback(tap);
    AudioFrame out(kRate * 2 / 50);
    uint32_t index = 0;
    auto feed = [&] {
      const auto& bytes = packets[index % packets.size()];
      zvmorvik::ZVSAudioFrame z;
      z.payload = zvmorvik::ZVCopyOnWriteBuffer(bytes.data(), bytes.size());
      z.timestamp_ms = 1000 + index * 20;
      z.seq = static_cast<uint16_t>(index);
      z.packet_type = 1;
      z.source_kind = 6;
      z.has_ulma_header = 1;
      stream->AppendRemoteAudioData("talker", z);
      ++index;
      clock.AdvanceMs(20);
    };
    auto pull = [&] {
      out.length = 0;
      out.sample_rate = kRate;
      out.channels = 1;
      out.bits_per_sample = 16;
      out.frame_len_ms = 20;
      out.use_request_bytes = 1;
      out.request_bytes = kFrame * 2;
      stream->OnGetDatatoPlay(&out);
    };
    for (int i = 0; i < 100; ++i) {
      feed();
      pull();
    }
    for (auto _ : state) {
      state.PauseTiming();
      feed();
      kivo_bench::SetCountingThisThread(true);
      const int64_t before = kivo_bench::g_allocations.load();
      state.ResumeTiming();
      const auto t0 = std::chrono::steady_clock::now();
      pull();
      total_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      allocs += kivo_bench::g_allocations.load() - before;
      kivo_bench::SetCountingThisThread(false);
      benchmark::DoNotOptimize(out.data);
    }
    stream->Stop();
  }
  zvmorvik::SetClockSourceForTesting(nullptr);
  const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["allocs_per_pull"] = static_cast<double>(allocs) / n;
  state.counters["pull_us"] = total_us / n;
}
BENCHMARK(BM_RemotePull)->Unit(benchmark::kMicrosecond);

class NullGuardSink : public AudioCaptureGuardCallback {
 public:
  void OnCaptureGuardAudioData(AudioFrame*) override {}
};

void BM_CaptureGuardChecks(benchmark::State& state) {
  zvmorvik::FakeClock clock;
  zvmorvik::SetClockSourceForTesting(&clock);
  NullGuardSink sink;
  constexpr int kSeconds = 10;
  uint64_t checks = 0;
  for (auto _ : state) {
    AudioDeviceCaptureGuard guard([&clock] { return clock.SteadyNs(); });
    guard.SetCallback(&sink);
    guard.SetConfig(50, 150);
    guard.Start(kRate, 1, 16);
    auto drain = [&guard] {
      auto done = std::make_shared<std::promise<void>>();
      std::future<void> f = done->get_future();
      guard.PostForTesting([done] { done->set_value(); });
      f.wait();
    };
    drain();
    for (int ms = 0; ms < kSeconds * 1000; ms += 10) {
      guard.OnDeviceCaptureEvent(kRate, 1, 16);
      clock.AdvanceMs(10);
      drain();
    }
    checks += guard.checks_for_testing();
    guard.Stop();
  }
  zvmorvik::SetClockSourceForTesting(nullptr);
  state.counters["checks_per_s"] =
      static_cast<double>(checks) / static_cast<double>(state.iterations()) / kSeconds;
}
BENCHMARK(BM_CaptureGuardChecks)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
