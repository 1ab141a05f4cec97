// Cost of one device pull of the remote stream (decode of every user's
// buffer, the mix, playout volume and level meter) for 1, 4, 8 and 16
// real-time users, each fed one 20 ms Opus packet per period as a steady
// talker would. Counters: "period_pct" the share (percent) of the 20 ms device
// period one pull takes on this machine (mean wall time of a pull over
// 20 ms; the audio thread must stay well below 100 with room for the capture
// side), "p99_us" the slow pulls.
// LiveBurstPeakBytes: one not-real-time user whose sender bursts at 10 times
// real time (ten 20 ms packets per device period) until the live buffer
// holds its 100000-frame cap; the heap bytes in use at the peak, above the
// idle stream ("peak_bytes"), per cached frame, and the frames held.
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "audio/engine/audio_frame.h"
#include "audio/engine/remote_audio_stream.h"
#include "audio/engine/ulma_packager.h"
#include "audio/jitter/live_audio_jitter_buffer.h"
#include "base/time/zvc_clock.h"

namespace {

using zvmorvik::AudioFrame;
using zvmorvik::audio::RemoteAudioStream;

constexpr int kRate = 48000;
constexpr int kFrame = 960;    // 20 ms
constexpr int kPackets = 250;  // 5 s of distinct packets, replayed

// 5 s of a voiced-like tone sweep encoded once, as received packets.
std::vector<std::vector<uint8_t>> MakePackets() {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_AUDIO, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  zvmorvik::audio::UlmaPackager packager;
  packager.SetParam(11, kRate, 1, 16, 20);
  std::vector<std::vector<uint8_t>> out;
  std::vector<int16_t> pcm(kFrame);
  for (int p = 0; p < kPackets; ++p) {
    for (int i = 0; i < kFrame; ++i) {
      const double t = static_cast<double>(p * kFrame + i) / kRate;
      pcm[static_cast<size_t>(i)] =
          static_cast<int16_t>(6000.0 * std::sin(2 * M_PI * (150 + 50 * std::sin(t)) * t) * (0.6 + 0.4 * std::sin(3 * t)));
    }
    std::vector<uint8_t> payload(4000);
    const int n = opus_encode(enc, pcm.data(), kFrame, payload.data(), 4000);
    payload.resize(static_cast<size_t>(std::max(n, 0)));
    AudioFrame in(payload.data(), static_cast<int>(payload.size()));
    in.samples_per_channel = kFrame;
    in.energy = 3000;
    AudioFrame packed;
    packager.PackEncodedFrame(in, packed);
    out.emplace_back(packed.data, packed.data + packed.length);
  }
  opus_encoder_destroy(enc);
  return out;
}

void BM_OnGetDatatoPlay(benchmark::State& state) {
  const int users = static_cast<int>(state.range(0));
  static const std::vector<std::vector<uint8_t>> packets = MakePackets();
  zvmorvik::FakeClock clock;
  zvmorvik::SetClockSourceForTesting(&clock);
  std::vector<double> pull_us;
  {
    auto stream = std::make_shared<RemoteAudioStream>();
    stream->Start();
    std::vector<std::string> ids;
    for (int u = 0; u < users; ++u) {
      ids.push_back("user" + std::to_string(u));
      stream->StartRemoteAudio(ids.back(), true);
    }
    AudioFrame out(kRate * 2 * 2 / 50);
    uint32_t index = 0;
    auto feed = [&] {
      const auto& bytes = packets[index % kPackets];
      for (const auto& id : ids) {
        zvmorvik::ZVSAudioFrame z;
        z.payload = zvmorvik::ZVCopyOnWriteBuffer(bytes.data(), bytes.size());
        z.timestamp_ms = 1000 + index * 20;
        z.seq = static_cast<uint16_t>(index);
        z.packet_type = 1;
        z.source_kind = 6;
        z.has_ulma_header = 1;
        stream->AppendRemoteAudioData(id, z);
      }
      ++index;
      clock.AdvanceMs(20);
    };
    auto pull = [&] {
      out.length = 0;
      out.sample_rate = kRate;
      out.channels = 2;
      out.bits_per_sample = 16;
      out.frame_len_ms = 20;
      stream->OnGetDatatoPlay(&out);
    };
    // Past start-up so every buffer is playing steadily.
    for (int i = 0; i < 100; ++i) {
      feed();
      pull();
    }
    for (auto _ : state) {
      state.PauseTiming();
      feed();
      state.ResumeTiming();
      const auto t0 = std::chrono::steady_clock::now();
      pull();
      pull_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      benchmark::DoNotOptimize(out.data);
    }
    stream->Stop();
  }
  zvmorvik::SetClockSourceForTesting(nullptr);
  double mean_us = 0;
  for (double us : pull_us) mean_us += us;
  mean_us /= static_cast<double>(std::max<size_t>(pull_us.size(), 1));
  std::sort(pull_us.begin(), pull_us.end());
  state.counters["period_pct"] = mean_us / 200.0;  // mean pull over 20 ms, in percent
  state.counters["p99_us"] = pull_us.empty() ? 0 : pull_us[pull_us.size() * 99 / 100];
  state.counters["users"] = users;
}
BENCHMARK(BM_OnGetDatatoPlay)->Arg(1)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMicrosecond);

void BM_LiveBurstPeakBytes(benchmark::State& state) {
  static const std::vector<std::vector<uint8_t>> packets = MakePackets();
  constexpr size_t kCap = zvmorvik::audio::LiveAudioJitterBuffer::kCacheLimit;
  for (auto _ : state) {
    zvmorvik::FakeClock clock;
    zvmorvik::SetClockSourceForTesting(&clock);
    size_t peak = 0, idle = 0, held = 0;
    {
      auto stream = std::make_shared<RemoteAudioStream>();
      stream->Start();
      stream->StartRemoteAudio("live", false);
      auto live = std::dynamic_pointer_cast<zvmorvik::audio::LiveAudioJitterBuffer>(stream->GetJitterBuffer("live"));
      AudioFrame out(kRate * 2 * 2 / 50);
      idle = mallinfo2().uordblks;
      uint32_t index = 0;
      for (int period = 0; held < kCap; ++period) {
        for (int k = 0; k < 10; ++k, ++index) {
          const auto& bytes = packets[index % kPackets];
          zvmorvik::ZVSAudioFrame z;
          z.payload = zvmorvik::ZVCopyOnWriteBuffer(bytes.data(), bytes.size());
          z.timestamp_ms = 1000 + index * 20;
          z.seq = static_cast<uint16_t>(index);
          z.packet_type = 1;
          z.source_kind = 6;
          z.has_ulma_header = 1;
          stream->AppendRemoteAudioData("live", z);
        }
        clock.AdvanceMs(20);
        out.length = 0;
        out.sample_rate = kRate;
        out.channels = 2;
        out.bits_per_sample = 16;
        out.frame_len_ms = 20;
        stream->OnGetDatatoPlay(&out);
        if (period % 100 == 0 || held + 10 >= kCap) {
          held = live->GetState().cached_frames;
          peak = std::max(peak, static_cast<size_t>(mallinfo2().uordblks));
        }
      }
      stream->Stop();
    }
    zvmorvik::SetClockSourceForTesting(nullptr);
    const double bytes = static_cast<double>(peak - std::min(peak, idle));
    state.counters["peak_bytes"] = bytes;
    state.counters["bytes_per_frame"] = bytes / static_cast<double>(std::max<size_t>(held, 1));
    state.counters["frames_held"] = static_cast<double>(held);
  }
}
BENCHMARK(BM_LiveBurstPeakBytes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
