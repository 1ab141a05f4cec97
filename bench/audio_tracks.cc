// Cost of the frame resampler per 10 ms block (with speexdsp at quality 3
// on the same mono input beside it) and the heap traffic of track reads.
// Counters: "audio_x" seconds of audio per CPU second (real-time factor);
// "allocs" heap allocations per block or per read once formats are stable
// (counted by interposing malloc in this program; must be 0).
#include <benchmark/benchmark.h>
#include <speex/speex_resampler.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/engine/audio_frame.h"
#include "audio/engine/audio_track.h"
#include "audio/engine/silk_resampler.h"
#include "support/alloc_counter.h"

using kivo_bench::g_allocations;

namespace {

using zvmorvik::AudioFrame;
using zvmorvik::audio::AudioTrackBase;
using zvmorvik::audio::SilkResampler;

// 10 ms of a two-tone signal, interleaved over `channels`.
AudioFrame Block(int rate, int channels, int index) {
  // Whole samples per channel for 10 ms: 441 at 44100 Hz, 160 at 16000 Hz.
  const int n = rate / 100;
  AudioFrame frame(n * channels * 2);
  auto* p = reinterpret_cast<int16_t*>(frame.data);
  for (int i = 0; i < n; ++i) {
    // Time runs on across indexes, so consecutive blocks join smoothly. Ten blocks span 100 ms,
    // which is 44 periods of 440 Hz and 310 of 3100 Hz, so going from block 9 back to block 0
    // makes no jump either.
    const double t = static_cast<double>(index * n + i) / rate;
    // The amplitudes add up to at most 12000, well inside the 16-bit range.
    const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * t) + 4000 * std::sin(2 * M_PI * 3100 * t));
    // The second channel gets half the level, so stereo input is not just two equal channels.
    for (int c = 0; c < channels; ++c) p[i * channels + c] = c == 1 ? static_cast<int16_t>(v / 2) : v;
  }
  frame.length = n * channels * 2;
  frame.sample_rate = static_cast<uint32_t>(rate);
  frame.channels = static_cast<uint32_t>(channels);
  frame.bits_per_sample = 16;
  frame.frame_len_ms = 10;
  return frame;
}

void BM_SilkResampler(benchmark::State& state) {
  const int in_rate = static_cast<int>(state.range(0));
  const int in_ch = static_cast<int>(state.range(1));
  const int out_rate = static_cast<int>(state.range(2));
  const int out_ch = static_cast<int>(state.range(3));
  std::vector<AudioFrame> blocks;
  // Signal generation stays outside the timed loop, which cycles through these ten blocks.
  for (int i = 0; i < 10; ++i) blocks.push_back(Block(in_rate, in_ch, i));
  SilkResampler resampler;
  resampler.Config(in_rate, in_ch, out_rate, out_ch);
  AudioFrame out;
  for (int i = 0; i < 10; ++i) {  // warm-up: frames and sub-resamplers reach size
    // The same output frame is used throughout so that its buffer can be kept; its length is
    // cleared before each call.
    out.length = 0;
    resampler.Resample(&blocks[i], &out);
  }
  // Snapshot after the warm-up, so allocations made while buffers first grow are left out of the
  // result.
  const int64_t allocs_before = g_allocations.load();
  int64_t n = 0;
  for (auto _ : state) {
    out.length = 0;
    resampler.Resample(&blocks[n % 10], &out);
    benchmark::DoNotOptimize(out.data);
    ++n;
  }
  // kIsRate divides by the CPU time of the loop: 10000 blocks are 100 s of audio, and if they take
  // 0.5 s the counter shows 200.
  state.counters["audio_x"] = benchmark::Counter(0.01 * static_cast<double>(n), benchmark::Counter::kIsRate);
  state.counters["allocs"] = static_cast<double>(g_allocations.load() - allocs_before) / static_cast<double>(n);
}
BENCHMARK(BM_SilkResampler)
    ->ArgNames({"in_rate", "in_ch", "out_rate", "out_ch"})
    ->Args({48000, 1, 16000, 1})
    ->Args({16000, 1, 48000, 1})
    ->Args({44100, 1, 48000, 1})
    ->Args({48000, 2, 16000, 1})
    ->Args({48000, 2, 16000, 2})
    ->Args({16000, 2, 48000, 2})
    ->Args({44100, 2, 48000, 2});

// speexdsp (quality 3) on the same mono blocks, for comparison.
void BM_SpeexResampler(benchmark::State& state) {
  const int in_rate = static_cast<int>(state.range(0));
  const int out_rate = static_cast<int>(state.range(1));
  int err = 0;
  SpeexResamplerState* speex = speex_resampler_init(1, in_rate, out_rate, 3, &err);
  std::vector<AudioFrame> blocks;
  for (int i = 0; i < 10; ++i) blocks.push_back(Block(in_rate, 1, i));
  // Room for 10 ms of output plus 16 spare samples, 496 at 48000 Hz, since a single block may
  // yield slightly more than the average.
  std::vector<int16_t> out(out_rate / 100 + 16);
  int64_t n = 0;
  for (auto _ : state) {
    // Both lengths are set again per call because speex overwrites them with the samples consumed
    // and written. Carrying them over would shrink the next call's input or output space.
    spx_uint32_t in_len = static_cast<spx_uint32_t>(in_rate / 100);
    spx_uint32_t out_len = static_cast<spx_uint32_t>(out.size());
    speex_resampler_process_int(speex, 0, reinterpret_cast<const int16_t*>(blocks[n % 10].data), &in_len, out.data(),
                                &out_len);
    benchmark::DoNotOptimize(out.data());
    ++n;
  }
  speex_resampler_destroy(speex);
  state.counters["audio_x"] = benchmark::Counter(0.01 * static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SpeexResampler)
    ->ArgNames({"in_rate", "out_rate"})
    ->Args({48000, 16000})
    ->Args({16000, 48000})
    ->Args({44100, 48000});

// One 20 ms read per two 10 ms writes of 48 kHz stereo, through ReadData
// (same format or converted) or UnsafeReadData.
void BM_TrackRead(benchmark::State& state) {
  // Selects the read path; the two writes before it are the same in both cases.
  const bool unsafe = state.range(0) != 0;
  const uint32_t out_rate = static_cast<uint32_t>(state.range(1));
  const uint32_t out_ch = static_cast<uint32_t>(state.range(2));
  AudioTrackBase track(51200);
  track.SetVolume(80);
  std::vector<AudioFrame> blocks;
  for (int i = 0; i < 10; ++i) blocks.push_back(Block(48000, 2, i));
  AudioFrame request;
  request.sample_rate = out_rate;
  request.channels = out_ch;
  request.bits_per_sample = 16;
  request.frame_len_ms = 20;
  int64_t delivered = 0;
  auto deliver = [&delivered](AudioFrame* f) { delivered += f->length; };
  // One step writes 20 ms and asks for 20 ms, so the track's fill level should stay level over a
  // long run. Step 7 uses blocks 4 and 5 with timestamps 140 and 150.
  auto step = [&](int64_t i) {
    // Blocks come round again every five steps, so their timestamps are rewritten to keep time
    // moving forward.
    blocks[(2 * i) % 10].timestamp_ms = static_cast<uint32_t>(20 * i);
    blocks[(2 * i + 1) % 10].timestamp_ms = static_cast<uint32_t>(20 * i + 10);
    track.WriteData(&blocks[(2 * i) % 10]);
    track.WriteData(&blocks[(2 * i + 1) % 10]);
    if (unsafe) {
      // The wanted format is restored before each unsafe read, so whatever an earlier call left in
      // the request does not carry over.
      request.sample_rate = out_rate;
      request.channels = out_ch;
      // This path adds the returned value, while ReadData reports through the callback, which adds
      // the frame length.
      delivered += track.UnsafeReadData(&request);
    } else {
      track.ReadData(&request, deliver);
    }
  };
  int64_t i = 0;
  // The counter i carries on into the timed loop, so timestamps do not restart: the first timed
  // step writes 2000 and 2010.
  for (; i < 100; ++i) step(i);  // warm-up: buffers reach size
  const int64_t allocs_before = g_allocations.load();
  int64_t reads = 0;
  for (auto _ : state) {
    step(i++);
    ++reads;
  }
  // Keeps the total observable, so the compiler cannot drop the work that feeds it.
  benchmark::DoNotOptimize(delivered);
  // Covers the whole step, so an allocation in either WriteData call shows up here as well as one
  // in the read.
  state.counters["allocs"] = static_cast<double>(g_allocations.load() - allocs_before) / static_cast<double>(reads);
  state.counters["audio_x"] = benchmark::Counter(0.02 * static_cast<double>(reads), benchmark::Counter::kIsRate);
}
// The writes are 48000 Hz stereo, so the 48000/2 rows read the same format and the 16000/1 rows
// need both resampling and a mix down to mono.
BENCHMARK(BM_TrackRead)
    ->ArgNames({"unsafe", "out_rate", "out_ch"})
    ->Args({0, 48000, 2})
    ->Args({0, 16000, 1})
    ->Args({1, 48000, 2})
    ->Args({1, 16000, 1});

}  // namespace
