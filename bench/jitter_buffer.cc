// RTCAudioJitterBuffer costs and what a listener gets on a lossy trace:
// - ReadPass: µs per 10 ms ReadData pass (decode + DSP) at 48 kHz mono and
//   stereo, clean and under a seeded 10 % loss trace with packet FEC 4 + 4;
//   counters p50_us / p99_us, concealment ratio (expand passes / passes),
//   added delay (buffered ms, mean and p95), residual loss (%, statistics
//   10206 / 10202) and heap allocations per pass once running.
// - WriteWithFec: µs per WriteData (audio or repair packet) on the lossy
//   trace, Reed-Solomon recovery included.
// - OpusPlc: the codec's own concealment of one 20 ms frame (decode with no
//   data), for the cost of concealed frames.
// - FastRead: µs per 20 ms ReadData of the low-latency buffer fed one packet
//   per read (steady talker), mono and stereo; p50_us / p99_us.
// - LiveRead: µs per 20 ms ReadData of the live buffer: straight from the
//   decoder (mode 0), through its time stretcher at tempo 1.0 (mode 1) and
//   at 1.02 (mode 2, the cache kept above its catch-up threshold). Mode 2
//   minus mode 0 is the tempo-stretch cost per 20 ms.
// - SoundTouchAlone: the stretcher alone at tempo 1.02 on the same decoded
//   PCM, float in and out (the floor under the live path's 16-bit
//   conversion and bookkeeping).
#include <SoundTouch.h>
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "audio/engine/audio_statistics.h"
#include "audio/engine/fec/fec_encoder.h"
#include "audio/engine/ulma_packager.h"
#include "audio/engine/ulma_parser.h"
#include "audio/jitter/packet.h"
#include "audio/jitter/fast_rtc_audio_jitter_buffer.h"
#include "audio/jitter/live_audio_jitter_buffer.h"
#include "audio/jitter/neteq_modes.h"
#include "audio/jitter/rtc_audio_jitter_buffer.h"
#include "audio/jitter/stream_selector.h"
#include "base/status/status_bucket.h"
#include "base/time/zvc_clock.h"

// The replaced global allocator below counts heap allocations; g++ cannot see
// that its new and delete match once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace zvmorvik;
using namespace zvmorvik::audio;

constexpr int kRate = 48000;

struct Sent {
  uint32_t type;
  uint16_t seq;
  std::vector<uint8_t> bytes;
  uint32_t timestamp_ms = 0;  // the sender's clock
};

class Collect : public FECEncoderListener {
 public:
  explicit Collect(UlmaPackager* packager, std::vector<Sent>* out) : packager_(packager), out_(out) {}
  uint32_t timestamp_ms = 0;
  void OnFECPacket(AudioFrame& p) override {
    AudioFrame packed;
    packager_->PackFECFrame(p, packed);
    out_->push_back({2, p.seq, std::vector<uint8_t>(packed.data, packed.data + packed.length), timestamp_ms});
  }

 private:
  UlmaPackager* packager_;
  std::vector<Sent>* out_;
};

// `frames` of 20 ms speech-like signal (a gliding tone with a syllable
// envelope) as ULMA audio packets, each group of 4 followed by 4 repairs.
std::vector<Sent> MakeStream(int channels, int frames) {
  std::vector<Sent> out;
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(kRate, channels, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000 * channels));
  UlmaPackager packager;
  packager.SetParam(11, kRate, channels, 16, 20);
  auto fec = std::make_unique<FECEncoder>();
  auto listener = std::make_shared<Collect>(&packager, &out);
  fec->SetListener(listener);
  fec->SetRatio(4, 4);
  std::vector<int16_t> pcm(960 * static_cast<size_t>(channels));
  std::vector<uint8_t> bytes(1500);
  double phase = 0;
  for (int f = 0; f < frames; ++f) {
    for (int i = 0; i < 960; ++i) {
      const double t = (f * 960 + i) / static_cast<double>(kRate);
      const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
      phase += 2 * M_PI * (200 + 100 * std::sin(2 * M_PI * 0.5 * t)) / kRate;
      const auto v = static_cast<int16_t>(8000 * env * std::sin(phase));
      for (int c = 0; c < channels; ++c) pcm[static_cast<size_t>(i * channels + c)] = v;
    }
    const int n = opus_encode(enc, pcm.data(), 960, bytes.data(), 1500);
    AudioFrame in(bytes.data(), n);
    in.seq = static_cast<uint16_t>(f);
    in.samples_per_channel = 960;
    in.energy = 8000;
    AudioFrame packed;
    packager.PackEncodedFrame(in, packed);
    const auto ts = static_cast<uint32_t>(1000 + f * 20);
    out.push_back({1, static_cast<uint16_t>(f), std::vector<uint8_t>(packed.data, packed.data + packed.length), ts});
    listener->timestamp_ms = ts;
    fec->EncodeOneFrame(packed);
  }
  opus_encoder_destroy(enc);
  return out;
}

AudioFrame* Received(const Sent& s) {
  auto* f = new AudioFrame(static_cast<int>(s.bytes.size()));
  f->AppendData(s.bytes.data(), static_cast<int>(s.bytes.size()));
  f->seq = s.seq;
  f->timestamp_ms = s.timestamp_ms;
  f->packet_type = s.type;
  f->source_kind = 6;
  f->has_ulma_header = 1;
  return f;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// One user's buffer fed by the trace on the fake clock: packets of frame k
// arrive at 20 k ms plus 40-120 ms of jitter unless lost.
class TraceRun {
 public:
  TraceRun(int channels, double loss, int frames) : stream_(MakeStream(channels, frames)), channels_(channels) {
    SetClockSourceForTesting(&clock_);
    jb_ = std::make_unique<RTCAudioJitterBuffer>(false, &selector_);
    jb_->SetId("bench");
    stats_ = std::make_shared<RemoteAudioStatistics>("bench");
    jb_->SetStatistics(stats_);
    std::mt19937 rng(34);
    std::uniform_real_distribution<double> u(0, 1);
    std::uniform_int_distribution<int> jitter(loss > 0 ? 40 : 60, loss > 0 ? 120 : 60);
    size_t audio = 0;
    for (size_t i = 0; i < stream_.size(); ++i) {
      audio += stream_[i].type == 1;
      if (u(rng) < loss) continue;
      arrivals_.push_back({static_cast<int>(audio * 20) + jitter(rng), i});
    }
    std::stable_sort(arrivals_.begin(), arrivals_.end(), [](auto& a, auto& b) { return a.first < b.first; });
    out_.sample_rate = kRate;
    out_.channels = static_cast<uint32_t>(channels);
    out_.bits_per_sample = 16;
    out_.frame_len_ms = 10;
  }
  ~TraceRun() {
    jb_.reset();
    SetClockSourceForTesting(nullptr);
  }
  bool Done() const { return next_ >= arrivals_.size(); }
  // Delivers what arrived by now; returns µs spent in WriteData.
  double Deliver() {
    double us = 0;
    for (; next_ < arrivals_.size() && arrivals_[next_].first <= now_ms_; ++next_) {
      const Sent& s = stream_[arrivals_[next_].second];
      AudioFrame* f = Received(s);
      const auto t0 = std::chrono::steady_clock::now();
      jb_->WriteData(f);
      us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      ++writes_;
    }
    return us;
  }
  // One 10 ms pass; µs spent in ReadData.
  double Read() {
    now_ms_ += 10;
    clock_.AdvanceMs(10);
    const auto t0 = std::chrono::steady_clock::now();
    jb_->ReadData(&out_, nullptr);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  }
  RTCAudioJitterBuffer& jb() { return *jb_; }
  int channels() const { return channels_; }
  size_t writes() const { return writes_; }
  void CollectLoss(uint64_t* expected, uint64_t* lost) {
    clock_.AdvanceMs(1100);
    auto bucket = stats_->GetStatus(1);
    *expected += bucket->GetUint32Status("bench", 10202);
    *lost += bucket->GetUint32Status("bench", 10206);
  }
  void MaybeCollect(uint64_t* expected, uint64_t* lost) {
    auto bucket = stats_->GetStatus(1);
    const unsigned total = bucket->GetUint32Status("bench", 10113);
    if (total == intervals_) return;
    intervals_ = total;
    *expected += bucket->GetUint32Status("bench", 10202);
    *lost += bucket->GetUint32Status("bench", 10206);
  }

 private:
  FakeClock clock_;
  StreamSelector selector_;
  std::vector<Sent> stream_;
  int channels_;
  std::unique_ptr<RTCAudioJitterBuffer> jb_;
  std::shared_ptr<RemoteAudioStatistics> stats_;
  std::vector<std::pair<int, size_t>> arrivals_;
  size_t next_ = 0;
  int now_ms_ = 0;
  size_t writes_ = 0;
  unsigned intervals_ = 0;
  AudioFrame out_;
};

constexpr int kTraceFrames = 1500;  // 30 s

// Args: channels, loss percent.
void BM_ReadPass(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const double loss = static_cast<double>(state.range(1)) / 100.0;
  std::vector<double> pass_us, buffered_ms;
  uint64_t passes = 0, expands = 0, allocations = 0, counted_passes = 0, expected = 0, lost = 0;
  auto run = std::make_unique<TraceRun>(channels, loss, kTraceFrames);
  for (auto _ : state) {
    if (run->Done()) {
      state.PauseTiming();
      run->MaybeCollect(&expected, &lost);
      run->CollectLoss(&expected, &lost);
      run = std::make_unique<TraceRun>(channels, loss, kTraceFrames);
      state.ResumeTiming();
    }
    run->Deliver();
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    const double us = run->Read();
    const uint64_t made = g_allocations.load(std::memory_order_relaxed) - before;
    ++passes;
    if (passes > 100) {  // running: InitDecision done, stream settled
      allocations += made;
      ++counted_passes;
    }
    pass_us.push_back(us);
    const auto s = run->jb().GetState();
    expands += s.last_mode == kModeExpand;
    buffered_ms.push_back(run->jb().GetCacheDuration());
    if (passes % 100 == 0) run->MaybeCollect(&expected, &lost);
  }
  double mean_buffered = 0;
  for (double b : buffered_ms) mean_buffered += b;
  mean_buffered /= std::max<size_t>(buffered_ms.size(), 1);
  state.counters["p50_us"] = Percentile(pass_us, 0.5);
  state.counters["p99_us"] = Percentile(pass_us, 0.99);
  state.counters["conceal_ratio"] = passes ? static_cast<double>(expands) / static_cast<double>(passes) : 0;
  state.counters["buffered_ms_mean"] = mean_buffered;
  state.counters["buffered_ms_p95"] = Percentile(buffered_ms, 0.95);
  state.counters["residual_loss_pct"] = expected ? 100.0 * static_cast<double>(lost) / static_cast<double>(expected) : 0;
  state.counters["allocs_per_pass"] =
      counted_passes ? static_cast<double>(allocations) / static_cast<double>(counted_passes) : 0;
}
BENCHMARK(BM_ReadPass)->ArgNames({"channels", "loss_pct"})->Args({1, 0})->Args({1, 10})->Args({2, 0})->Args({2, 10})->Iterations(6000);

// µs per WriteData on the lossy mono trace (the reads between are untimed).
void BM_WriteWithFec(benchmark::State& state) {
  auto run = std::make_unique<TraceRun>(1, 0.10, kTraceFrames);
  std::vector<double> per_write;
  for (auto _ : state) {
    if (run->Done()) {
      state.PauseTiming();
      run = std::make_unique<TraceRun>(1, 0.10, kTraceFrames);
      state.ResumeTiming();
    }
    const size_t before = run->writes();
    const double us = run->Deliver();
    const size_t n = run->writes() - before;
    if (n > 0) per_write.push_back(us / static_cast<double>(n));
    state.SetIterationTime(us / 1e6);
    run->Read();
  }
  state.counters["p50_us_per_write"] = Percentile(per_write, 0.5);
  state.counters["p99_us_per_write"] = Percentile(per_write, 0.99);
}
BENCHMARK(BM_WriteWithFec)->UseManualTime()->Iterations(6000);

// The codec's own concealment of one 20 ms mono frame.
void BM_OpusPlc(benchmark::State& state) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(kRate, 1, &err);
  std::vector<int16_t> pcm(960);
  for (auto _ : state) {
    benchmark::DoNotOptimize(opus_decode(dec, nullptr, 0, pcm.data(), 960, 0));
  }
  opus_decoder_destroy(dec);
}
BENCHMARK(BM_OpusPlc);

// The audio packets (no repairs) of a clean stream, for the buffers that are
// fed one packet per read.
std::vector<Sent> AudioOnly(int channels, int frames) {
  std::vector<Sent> all = MakeStream(channels, frames);
  std::vector<Sent> audio;
  for (Sent& s : all)
    if (s.type == 1) audio.push_back(std::move(s));
  return audio;
}

AudioFrame PlayoutRequest(int channels) {
  AudioFrame out;
  out.sample_rate = kRate;
  out.channels = static_cast<uint32_t>(channels);
  out.bits_per_sample = 16;
  out.frame_len_ms = 20;
  return out;
}

// Arg: channels.
void BM_FastRead(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const std::vector<Sent> packets = AudioOnly(channels, 500);
  FakeClock clock;
  SetClockSourceForTesting(&clock);
  std::vector<double> read_us;
  {
    StreamSelector selector;
    FastRTCAudioJitterBuffer jb(false, &selector);
    jb.SetId("bench");
    AudioFrame out = PlayoutRequest(channels);
    size_t next = 0;
    for (auto _ : state) {
      state.PauseTiming();
      jb.WriteData(Received(packets[next++ % packets.size()]));
      clock.AdvanceMs(20);
      state.ResumeTiming();
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(jb.ReadData(&out, nullptr));
      read_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  SetClockSourceForTesting(nullptr);
  state.counters["p50_us"] = Percentile(read_us, 0.5);
  state.counters["p99_us"] = Percentile(read_us, 0.99);
}
BENCHMARK(BM_FastRead)->ArgName("channels")->Arg(1)->Arg(2)->Iterations(5000);

// Arg: 0 no stretcher, 1 stretcher at tempo 1.0, 2 at tempo 1.02 (the
// cache held above max + margin, so every read speeds up).
void BM_LiveRead(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const bool speed = mode == 2;
  const std::vector<Sent> packets = AudioOnly(1, 500);
  FakeClock clock;
  SetClockSourceForTesting(&clock);
  std::vector<double> read_us;
  float tempo = 0;
  {
    LiveAudioJitterBuffer jb(false);
    jb.SetId("bench");
    AudioCacheParams cache;
    cache.force_loading = false;
    cache.min_cache_duration = speed ? 100 : 1000;
    cache.max_cache_duration = speed ? 200 : 5000;
    cache.target_cache_duration = speed ? 150 : 3000;
    jb.SetCacheParams(cache);
    jb.EnableAudioJitterAccelerate(mode != 0);
    size_t next = 0;
    // 4 s ahead at tempo 1.02 (speed-up above 700 ms); 200 ms otherwise.
    for (int i = 0; i < (speed ? 200 : 10); ++i) jb.WriteData(Received(packets[next++ % packets.size()]));
    AudioFrame out = PlayoutRequest(1);
    for (auto _ : state) {
      state.PauseTiming();
      jb.WriteData(Received(packets[next++ % packets.size()]));
      clock.AdvanceMs(20);
      state.ResumeTiming();
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(jb.ReadData(&out, nullptr));
      read_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    tempo = jb.GetState().tempo;
  }
  SetClockSourceForTesting(nullptr);
  state.counters["p50_us"] = Percentile(read_us, 0.5);
  state.counters["p99_us"] = Percentile(read_us, 0.99);
  state.counters["tempo"] = tempo;
}
BENCHMARK(BM_LiveRead)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2)->Iterations(5000);

// SoundTouch alone at tempo 1.02, with the live buffer's settings, on the
// same stream decoded once: per 20 ms block, putSamples + receiveSamples.
void BM_SoundTouchAlone(benchmark::State& state) {
  const std::vector<Sent> packets = AudioOnly(1, 500);
  std::vector<std::vector<float>> blocks;
  {
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(kRate, 1, &err);
    std::vector<float> pcm(960);
    for (const Sent& s : packets) {
      // The codec payload sits behind the ULMA header; decoding the whole
      // packet as Opus would be wrong, so take it the way the buffers do.
      AudioFrame* f = Received(s);
      Packet packet;
      packet.frame = std::move(*f);
      delete f;
      ZVCUlmaParser parser(nullptr);
      if (parser.ParseUlmaAudio(&packet) != 0) continue;
      const int n = opus_decode_float(dec, packet.frame.data, packet.frame.length, pcm.data(), 960, 0);
      if (n > 0) blocks.emplace_back(pcm.begin(), pcm.begin() + n);
    }
    opus_decoder_destroy(dec);
  }
  soundtouch::SoundTouch st;
  st.setSampleRate(kRate);
  st.setChannels(1);
  st.setTempoChange(2.0);
  st.setPitchSemiTones(0);
  st.setRateChange(0);
  st.setSetting(SETTING_SEQUENCE_MS, 40);
  st.setSetting(SETTING_SEEKWINDOW_MS, 16);
  st.setSetting(SETTING_OVERLAP_MS, 8);
  st.setSetting(SETTING_USE_QUICKSEEK, 1);
  std::vector<float> out(960);
  size_t next = 0;
  for (auto _ : state) {
    const std::vector<float>& block = blocks[next++ % blocks.size()];
    st.putSamples(block.data(), static_cast<unsigned>(block.size()));
    while (st.receiveSamples(out.data(), 960) > 0) benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_SoundTouchAlone)->Iterations(5000);

}  // namespace
