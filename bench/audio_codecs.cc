// Encode cost per frame of the audio encoders, as a fraction of real time:
// Opus 48 kHz mono at 51200 bit/s (plain, with the 40 ms FEC secondary
// encoder, and libopus called directly on the same input) and AAC 48 kHz.
// "allocs_per_frame" counts heap allocations (malloc and friends, hence
// also operator new) made inside the timed loop; the Opus encode path is
// expected to make none.
// The local stream benchmark runs whole processing passes (mix, encode,
// ULMA packing, packet FEC) for one second of 20 ms captures and reports
// the pass cost per frame, packets and wire bytes per second, and the heap
// allocations made on "LocalAudioStreamThread" per frame, in two ways:
// bursts of 50 captures per wake-up, and paced, one capture per wake-up as
// an audio device delivers them, where it also counts the allocations made
// inside OnCaptureData on the capture (audio I/O) thread. Target for Opus:
// 0 on both threads.
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <vector>

#include "audio/codec/aac_encoder_hw.h"
#include "audio/codec/opus_encoder_sw.h"
#include "audio/engine/audio_data_callbacks.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/local_audio_stream.h"

// Counting allocator: forwards to glibc's own entry points.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
std::atomic<uint64_t> g_allocs{0};
std::atomic<uint64_t> g_stream_thread_allocs{0};
std::atomic<uint64_t> g_capture_thread_allocs{0};
thread_local bool t_count_stream_thread = false;
thread_local bool t_count_capture_thread = false;

inline void CountAlloc() {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (t_count_stream_thread) {
    g_stream_thread_allocs.fetch_add(1, std::memory_order_relaxed);
  }
  if (t_count_capture_thread) {
    g_capture_thread_allocs.fetch_add(1, std::memory_order_relaxed);
  }
}
}  // namespace

extern "C" {
void* malloc(size_t size) {
  CountAlloc();
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
  CountAlloc();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
  CountAlloc();
  return __libc_realloc(p, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  CountAlloc();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) { __libc_free(p); }
}

namespace {

using namespace zvmorvik;
using namespace zvmorvik::audio;

std::vector<int16_t> Speechlike(int rate, int channels, int samples) {
  std::vector<int16_t> pcm(static_cast<size_t>(samples) * channels);
  uint32_t seed = 1;
  for (int i = 0; i < samples; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / rate;
    const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
    const double v = env * (6000 * std::sin(2 * M_PI * 180 * t) + 2500 * std::sin(2 * M_PI * 720 * t)) +
                     static_cast<int>(seed >> 20) - 2048;
    for (int c = 0; c < channels; ++c) pcm[static_cast<size_t>(i) * channels + c] = static_cast<int16_t>(v);
  }
  return pcm;
}

void Report(benchmark::State& state, double frame_seconds, uint64_t allocs) {
  state.counters["frame_us"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["realtime_fraction"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * frame_seconds,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_frame"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

// Runs `encoder` over one second of input, frame after frame.
void RunEncoder(benchmark::State& state, AudioEncoderBase& encoder, int rate, int channels,
                double frame_seconds) {
  const int frame_bytes = encoder.GetFrameLength();
  const int frame_samples = frame_bytes / 2 / channels;
  const int frames = rate / frame_samples;
  auto pcm = Speechlike(rate, channels, frames * frame_samples);
  AudioFrame out;
  int i = 0;
  uint64_t bytes = 0;
  // Warm up past the codecs' look-ahead before counting.
  for (int w = 0; w < 4; ++w) {
    AudioFrame in(reinterpret_cast<uint8_t*>(pcm.data()) + static_cast<size_t>(w) * frame_bytes,
                  frame_bytes);
    encoder.EncodeOneFrame(in, out);
  }
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    AudioFrame in(reinterpret_cast<uint8_t*>(pcm.data()) + static_cast<size_t>(i) * frame_bytes,
                  frame_bytes);
    if (encoder.EncodeOneFrame(in, out) != 0) state.SkipWithError("encode failed");
    bytes += static_cast<uint64_t>(out.length);
    benchmark::DoNotOptimize(out.data);
    if (++i == frames) i = 0;
  }
  Report(state, frame_seconds, g_allocs.load() - before);
  state.counters["payload_bytes_per_frame"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void BM_OpusEncode48kMono(benchmark::State& state) {
  const bool fec = state.range(0) != 0;
  OpusEncoderSW encoder;
  AudioEncoderParams p;
  p.sample_rate = 48000;
  p.channels = 1;
  p.bitrate = 51200;
  p.frame_len_ms = 20;
  p.inband_fec = fec;
  if (encoder.Open(p) != 0) return state.SkipWithError("open failed");
  if (fec) encoder.SetInbandFECRatio(200);
  RunEncoder(state, encoder, 48000, 1, 0.020);
}
BENCHMARK(BM_OpusEncode48kMono)->Arg(0)->Arg(1)->ArgName("fec40ms");

// libopus alone on the same input and settings, for comparison.
void BM_LibopusEncode48kMono(benchmark::State& state) {
  int error = 0;
  ::OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(51200));
  opus_encoder_ctl(enc, OPUS_SET_VBR(0));
  opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(1));
  opus_encoder_ctl(enc, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_SUPERWIDEBAND));
  auto pcm = Speechlike(48000, 1, 48000);
  uint8_t out[1920];
  int i = 0;
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(opus_encode(enc, pcm.data() + i * 960, 960, out, sizeof out));
    if (++i == 50) i = 0;
  }
  Report(state, 0.020, g_allocs.load() - before);
  opus_encoder_destroy(enc);
}
BENCHMARK(BM_LibopusEncode48kMono);

// One 1024-sample AAC frame (21.3 ms at 48 kHz).
void BM_AacEncode48k(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  AACEncoderHW encoder;
  AudioEncoderParams p;
  p.sample_rate = 48000;
  p.channels = channels;
  p.frame_len_ms = 21;
  if (encoder.Open(p) != 0) return state.SkipWithError("open failed");
  RunEncoder(state, encoder, 48000, channels, 1024.0 / 48000.0);
}
BENCHMARK(BM_AacEncode48k)->Arg(1)->Arg(2)->ArgName("channels");

// Counts what leaves the stream: ULMA packets and their bytes.
class PacketCounter : public EncodedAudioDataPackWithULMAHeaderCallback {
 public:
  void OnEncodedDataPackWithULMAHeader(AudioFrame* frame) override {
    ++(frame->packet_type == 2 ? fec_packets : audio_packets);
    bytes += static_cast<uint64_t>(frame->length);
  }
  uint64_t audio_packets = 0, fec_packets = 0, bytes = 0;
};

void RunOnStream(LocalAudioStream& stream, std::function<void()> task) {
  std::promise<void> done;
  stream.RunOnStreamThreadForTesting([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

// One second (50 captures of 20 ms) through the stream per iteration.
void BM_LocalStreamSecond(benchmark::State& state) {
  const float fec_ratio = static_cast<float>(state.range(0));
  auto stream = std::make_shared<LocalAudioStream>();
  auto counter = std::make_shared<PacketCounter>();
  stream->Init();
  stream->SetEncodedDataPackWithULMAHeaderCallback(counter);
  AudioPublishParams params;
  params.sample_rate = 48000;
  params.channels = 1;
  params.bitrate = 51200;
  params.audio_format = 11;
  stream->Start(params);
  stream->SetEncFecRatio(fec_ratio);
  auto pcm = Speechlike(48000, 1, 48000);
  std::vector<AudioFrame> frames;
  for (int i = 0; i < 50; ++i) {
    frames.emplace_back(reinterpret_cast<uint8_t*>(pcm.data()) + i * 1920, 1920);
    frames.back().sample_rate = 48000;
    frames.back().channels = 1;
    frames.back().bits_per_sample = 16;
  }
  auto feed_second = [&] {
    for (auto& f : frames) stream->OnCaptureData(&f);
    RunOnStream(*stream, [] {});
  };
  feed_second();  // warm-up: formats settle, buffers reach their size
  RunOnStream(*stream, [&] {
    *counter = PacketCounter();
    t_count_stream_thread = true;
  });
  const uint64_t before = g_stream_thread_allocs.load();
  for (auto _ : state) feed_second();
  const uint64_t allocs = g_stream_thread_allocs.load() - before;
  RunOnStream(*stream, [] { t_count_stream_thread = false; });
  const double seconds = static_cast<double>(state.iterations());
  state.counters["frame_us"] = benchmark::Counter(
      seconds * 50, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["audio_packets_per_s"] = static_cast<double>(counter->audio_packets) / seconds;
  state.counters["fec_packets_per_s"] = static_cast<double>(counter->fec_packets) / seconds;
  state.counters["wire_bytes_per_s"] = static_cast<double>(counter->bytes) / seconds;
  state.counters["stream_thread_allocs_per_frame"] = static_cast<double>(allocs) / (seconds * 50);
  stream->Stop();
  stream->UnInit();
}
BENCHMARK(BM_LocalStreamSecond)->Arg(0)->Arg(25)->Arg(100)->ArgName("fec_ratio")->UseRealTime();

// One capture per wake-up: each capture is followed by a wait until the
// stream thread has taken it, as with a device delivering 20 ms at a time.
void BM_LocalStreamPaced(benchmark::State& state) {
  auto stream = std::make_shared<LocalAudioStream>();
  auto counter = std::make_shared<PacketCounter>();
  stream->Init();
  stream->SetEncodedDataPackWithULMAHeaderCallback(counter);
  AudioPublishParams params;
  params.sample_rate = 48000;
  params.channels = 1;
  params.bitrate = 51200;
  params.audio_format = 11;
  stream->Start(params);
  auto pcm = Speechlike(48000, 1, 48000);
  std::vector<AudioFrame> frames;
  for (int i = 0; i < 50; ++i) {
    frames.emplace_back(reinterpret_cast<uint8_t*>(pcm.data()) + i * 1920, 1920);
    frames.back().sample_rate = 48000;
    frames.back().channels = 1;
    frames.back().bits_per_sample = 16;
  }
  auto feed_paced = [&] {
    for (auto& f : frames) {
      t_count_capture_thread = true;
      stream->OnCaptureData(&f);
      t_count_capture_thread = false;
      RunOnStream(*stream, [] {});  // the pass has run: the next capture wakes the thread again
    }
  };
  feed_paced();  // warm-up
  RunOnStream(*stream, [] { t_count_stream_thread = true; });
  const uint64_t stream_before = g_stream_thread_allocs.load();
  const uint64_t capture_before = g_capture_thread_allocs.load();
  for (auto _ : state) feed_paced();
  const uint64_t stream_allocs = g_stream_thread_allocs.load() - stream_before;
  const uint64_t capture_allocs = g_capture_thread_allocs.load() - capture_before;
  RunOnStream(*stream, [] { t_count_stream_thread = false; });
  const double frames_run = static_cast<double>(state.iterations()) * 50;
  state.counters["frame_us"] = benchmark::Counter(frames_run, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // The barrier task after each capture is the benchmark's own: its closure
  // is made on the capture thread outside the counted call, and running it
  // allocates nothing on the stream thread.
  state.counters["stream_thread_allocs_per_frame"] = static_cast<double>(stream_allocs) / frames_run;
  state.counters["capture_thread_allocs_per_frame"] = static_cast<double>(capture_allocs) / frames_run;
  stream->Stop();
  stream->UnInit();
}
BENCHMARK(BM_LocalStreamPaced)->UseRealTime();

}  // namespace
