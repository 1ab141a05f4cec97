// The 3A worker's signal path per 20 ms of a 48 kHz mono call, as the
// asynchronous processor runs it: the captured piece converted to the 32 kHz
// processing rate, the default processor (AEC, ANS and AGC at level 100,
// the VoIP engine at 32 kHz), the result converted back to 48 kHz; the
// played audio in 10 ms blocks at 48 kHz through the processor's own
// converter. Signals: the first talker of the dsp tests as the far end,
// the second talker alone in [10, 17.5) s with white noise 20 dB below it
// throughout. "echo": the far end played into a room (80 ms bulk delay and
// a seeded decaying tail) reaches the microphone; "no echo": a headset-like
// call, the microphone hears only the near end while the far end plays.
// Counters: "us_per_10ms" (CPU per 10 ms of call), "ms_per_s" (the same as
// ms of CPU per second of call), "erle_mean_db" (far-end-only 1 s windows
// after 5 s, echo case), "out_rms_dbfs" (whole output level) and
// "out_hash" (FNV-1a of the whole output's samples, 24 bits: equal between
// two builds means they give the same output to the bit).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "dsp/aec/aec_room.h"
#include "dsp/voip/voip_engine_fixture.h"
#include "support/device_route.h"
#include "support/peer.h"
#include "support/test_signals.h"

namespace {

using kivo::test::Pcm;

constexpr int kRate = 48000;
constexpr double kSeconds = 25.0, kNearFrom = 10.0, kNearTo = 17.5;
constexpr int kBulkMs = 80;
constexpr size_t kPiece = kRate / 50;  // 20 ms

struct Call {
  Pcm far, capture;
  static size_t At(double t) { return static_cast<size_t>(t * kRate); }
};

Pcm LoadVoice(int voice) {
  Pcm pcm = kivo::test::LoadTalker(KIVO_VOIP_DATA_DIR, voice, kRate);
  return pcm.empty() ? kivo::test::LoadSpeech(kRate) : pcm;
}

const Call& CallOf(bool echo) {
  static Call calls[2];
  Call& c = calls[echo ? 1 : 0];
  if (!c.far.empty()) return c;
  const Pcm v1 = LoadVoice(1), v2 = LoadVoice(2);
  const size_t n = Call::At(kSeconds);
  Pcm nearClean(n, 0);
  c.far.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (i < Call::At(kNearFrom) || i >= Call::At(kNearTo)) c.far[i] = v1[i % v1.size()];
    if (i >= Call::At(kNearFrom) && i < Call::At(kNearTo)) nearClean[i] = v2[(i - Call::At(kNearFrom)) % v2.size()];
  }
  const double talk = kivo::test::RmsDbfs(v2.data(), Call::At(kNearTo - kNearFrom));
  const Pcm noise = kivo::test::MakeNoise(kRate, kSeconds + 1, talk - 20.0, 1);
  Pcm talkAndNoise(n);
  for (size_t i = 0; i < n; ++i)
    talkAndNoise[i] = static_cast<int16_t>(std::clamp(nearClean[i] + noise[i], -32768, 32767));
  c.capture = echo ? kivo::test::RoomCapture(c.far, talkAndNoise, kRate, kBulkMs, 0, n) : talkAndNoise;
  return c;
}

// The worker's route for one 20 ms piece.
class Chain {
 public:
  void Step(const Call& c, size_t pos, int16_t* out) { route_.Step(c.far.data() + pos, c.capture.data() + pos, out); }

 private:
  kivo_bench::DeviceRoute route_{kRate};
};

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double Energy(const Pcm& x, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to && i < x.size(); ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

void Run(benchmark::State& state, bool echo) {
  const Call& c = CallOf(echo);
  {
    Pcm out(c.capture.size(), 0);
    Chain chain;
    for (size_t p = 0; p + kPiece <= out.size(); p += kPiece) chain.Step(c, p, out.data() + p);
    double sum = 0;
    int windows = 0;
    for (double t = 5.0; t + 1.0 <= kSeconds + 1e-9; t += 1.0) {
      if (t + 1.0 > kNearFrom && t < kNearTo + 1.0) continue;
      const size_t a = Call::At(t), b = Call::At(t + 1.0);
      sum += 10 * std::log10((Energy(c.capture, a, b) + 1) / (Energy(out, a, b) + static_cast<double>(b - a)));
      ++windows;
    }
    if (echo) state.counters["erle_mean_db"] = sum / windows;
    state.counters["out_rms_dbfs"] = kivo::test::RmsDbfs(out);
    uint32_t hash = 2166136261u;
    for (int16_t v : out) hash = (hash ^ static_cast<uint16_t>(v)) * 16777619u;
    state.counters["out_hash"] = static_cast<double>(hash & 0xFFFFFFu);
  }
  Chain chain;
  std::vector<int16_t> block(kPiece);
  size_t pos = 0;
  const double cpuBefore = ThreadCpuSeconds();
  for (auto _ : state) {
    chain.Step(c, pos, block.data());
    benchmark::DoNotOptimize(block.data());
    pos = pos + 2 * kPiece <= c.capture.size() ? pos + kPiece : 0;
  }
  const double cpu = ThreadCpuSeconds() - cpuBefore;
  const double iterations = static_cast<double>(state.iterations());
  // Plain numbers: 10 ms is half a piece, a second of call is 50 pieces.
  state.counters["us_per_10ms"] = iterations > 0 ? cpu * 1e6 / (2 * iterations) : 0;
  state.counters["ms_per_s"] = iterations > 0 ? cpu * 1e3 / (0.02 * iterations) : 0;
}

[[maybe_unused]] const bool registered = [] {
  kivo_bench::Row("3A worker chain 20 ms at 48 kHz", "echo", [](benchmark::State& s) { Run(s, true); })
      ->Unit(benchmark::kMicrosecond);
  kivo_bench::Row("3A worker chain 20 ms at 48 kHz", "no echo", [](benchmark::State& s) { Run(s, false); })
      ->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace
