/*
 * Drives the low-latency audio jitter buffer from end to end: Opus packets go in through
 * WriteData, PCM comes out through ReadData, and the tests judge the sound, the cache length and
 * the last pass. Most tests share a fixture that installs a fake clock; the FEC test builds its
 * own buffers to compare the fast one with the adaptive class it derives from. Audio leaves only
 * when a test reads, so the number of packets written between reads sets how full the buffer gets.
 */
#include "audio/jitter/fast_rtc_audio_jitter_buffer.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "audio/codec/opus_fec_40ms.h"
#include "audio/engine/audio_statistics.h"
#include "audio/engine/ulma_packager.h"
#include "audio/jitter/stream_selector.h"
#include "base/log/zvc_log.h"
#include "base/status/status_bucket.h"
#include "base/time/zvc_clock.h"
#include "support/test_signals.h"
#include "audio/jitter/opus_packet_source.h"
#include "video/codec/zv_codec_data_processing_callback.h"

namespace zvmorvik::audio {
namespace {

using testing::OpusPacketSource;
constexpr int kRate = 48000;

// Guards g_log_lines, which CaptureLog fills and Logged reads. The lines outlive a test, so one
// that counts them must clear them first.
std::mutex g_log_mutex;
std::vector<std::string> g_log_lines;
void CaptureLog(ZVELogLevel, const char*, const char* message) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log_lines.emplace_back(message);
}
int Logged(const std::string& fragment) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  return static_cast<int>(std::count_if(g_log_lines.begin(), g_log_lines.end(),
                                        [&](const std::string& l) { return l.find(fragment) != std::string::npos; }));
}

// Reads `ms` of 48 kHz output in `channels` and appends it to `sink`.
int Read(AudioJitterBufferInterface& jb, kivo::test::Pcm* sink, int ms = 20, int channels = 1) {
  // The frame carries the request in and the samples out. The return value is in bytes over all
  // channels: 20 ms of mono is 960 samples of two bytes, 1920. A return of 0 or less appends
  // nothing to the sink.
  AudioFrame out;
  out.sample_rate = kRate;
  out.channels = static_cast<uint32_t>(channels);
  out.bits_per_sample = 16;
  out.frame_len_ms = static_cast<uint32_t>(ms);
  const int bytes = jb.ReadData(&out, nullptr);
  if (sink && bytes > 0 && out.data) {
    const auto* s = reinterpret_cast<const int16_t*>(out.data);
    sink->insert(sink->end(), s, s + bytes / 2);
  }
  return bytes;
}

class Listener : public AudioJitterBufferCallback {
 public:
  void OnAudioFirstPlay(const std::string& id) override { first_plays.push_back(id); }
  std::vector<std::string> first_plays;
};

// Exposes the stored frame length of the shared write path.
class ProbedFastBuffer : public FastRTCAudioJitterBuffer {
 public:
  using FastRTCAudioJitterBuffer::FastRTCAudioJitterBuffer;
  int StoredFrameLenMs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frame_len_ms_;
  }
};

class FastRTCJitterBufferTest : public ::testing::Test {
 protected:
  FastRTCJitterBufferTest() {
    SetClockSourceForTesting(&clock_);
    jb_.SetId("user");
    jb_.SetCallback(listener_);
  }
  // The fake clock is a member and dies with the fixture, so the global source must let go of it
  // first.
  ~FastRTCJitterBufferTest() override { SetClockSourceForTesting(nullptr); }

  FakeClock clock_;
  StreamSelector selector_;
  ProbedFastBuffer jb_{false, &selector_};
  std::shared_ptr<Listener> listener_ = std::make_shared<Listener>();
};

TEST_F(FastRTCJitterBufferTest, CacheBoundsAreClampedToTheLowLatencyRange) {
  EXPECT_EQ(jb_.GetMaxCacheDuration(), 200);
  EXPECT_EQ(jb_.GetMinCacheDuration(), 20);
  EXPECT_EQ(jb_.GetFrameLenInMS(), 20);
  EXPECT_EQ(jb_.GetEstimatedDelay(), 0);
  struct Case {
    int min, max, want_min, want_max;
  };
  // The larger value of a pair ends up as the maximum, cut to 0..200, and the smaller as the
  // minimum, cut to 0..20. So 500/50 gives 20/200 just like 50/500, 10/100 passes unchanged and a
  // negative pair becomes 0/0.
  for (const Case& c : {Case{50, 500, 20, 200}, Case{500, 50, 20, 200}, Case{10, 100, 10, 100},
                        Case{-5, -1, 0, 0}}) {
    AudioCacheParams params;
    params.min_cache_duration = c.min;
    params.max_cache_duration = c.max;
    jb_.SetCacheParams(params);
    EXPECT_EQ(jb_.GetMinCacheDuration(), c.want_min) << c.min << "/" << c.max;
    EXPECT_EQ(jb_.GetMaxCacheDuration(), c.want_max) << c.min << "/" << c.max;
  }
  jb_.SetCustomCacheParams(20, 60);
  EXPECT_EQ(jb_.GetMaxCacheDuration(), 60);
  jb_.SetCustomCacheParams(80, 60);  // invalid: kept
  EXPECT_EQ(jb_.GetMaxCacheDuration(), 60);
}

TEST_F(FastRTCJitterBufferTest, ToneKeepsItsFrequencyAndPurityAtLowDelay) {
  OpusPacketSource src(kivo::test::MakeTone(kRate, 1000, 2.0, -12));
  kivo::test::Pcm out;
  for (size_t i = 0; i < src.frames(); ++i) {
    EXPECT_GT(jb_.WriteData(src.Ulma(i)), 0);
    EXPECT_EQ(Read(jb_, &out), 1920);
    EXPECT_LE(jb_.GetCacheDuration(), 40);
  }
  ASSERT_EQ(listener_->first_plays.size(), 1u);
  const size_t skip = kRate / 5;  // codec start-up
  // skip is 9600 samples. Requiring more than three times that leaves over 0.4 s to analyse and
  // keeps the unsigned out.size() - skip from wrapping around.
  ASSERT_GT(out.size(), skip * 3);
  EXPECT_NEAR(kivo::test::DominantFrequency(out.data() + skip, out.size() - skip, kRate), 1000, 10);
  EXPECT_LT(kivo::test::ThdNDb(out.data() + skip, out.size() - skip, kRate, 1000), -30);
  AudioSyncInfo info;
  jb_.GetSyncInfo(info);
  EXPECT_EQ(info.target_delay_ms.load(), 0u);
}

// More packets than max/20 make one pass take 40 ms and accelerate it back
// to about 20 ms, in every channel. 20 ms packets count in the packet
// buffer, whose own 200 ms limit trims it to 8 packets when the 10th
// arrives, so the rule is shown with smaller custom maxima (the remote
// stream's 60 ms: more than 3 packets).
TEST_F(FastRTCJitterBufferTest, OverfullBufferFastAcceleratesFortyMsToAboutTwenty) {
  struct Case {
    int channels;
    int custom_max;
    int buffered;
  };
  // Each burst is one packet above the limit: 60 / 20 = 3 against 4, and 100 / 20 = 5 against 6.
  for (const Case& c : {Case{1, 60, 4}, Case{1, 100, 6}, Case{2, 100, 6}}) {
    const int channels = c.channels;
    SCOPED_TRACE(::testing::Message() << channels << " channels, " << c.buffered << " buffered");
    StreamSelector selector;
    FastRTCAudioJitterBuffer jb(false, &selector);
    jb.SetId("user");
    jb.SetCustomCacheParams(20, c.custom_max);
    OpusPacketSource src(kivo::test::MakeTone(kRate, 300, 1.0, -12, channels), channels);
    auto packet = [&](size_t i) { return src.Ulma(i); };
    // Warm up the codec and the buffer at one packet per read.
    size_t next = 0;
    for (; next < 10; ++next) {
      ASSERT_GT(jb.WriteData(packet(next)), 0);
      Read(jb, nullptr, 20, channels);
    }
    // Shows that the warm-up ended in ordinary playout, so the fast accelerate below is due to the
    // burst.
    EXPECT_EQ(jb.GetLastPass().operation, kNormal);
    for (int k = 0; k < c.buffered; ++k) jb.WriteData(packet(next++));
    EXPECT_EQ(jb.GetState().packets, static_cast<size_t>(c.buffered));
    kivo::test::Pcm out;
    ASSERT_GT(Read(jb, &out, 20, channels), 0);
    const auto pass = jb.GetLastPass();
    EXPECT_EQ(pass.operation, kFastAccelerate);
    EXPECT_EQ(pass.channels, channels);
    ASSERT_EQ(pass.samples % channels, 0);
    // pass.samples counts all channels together: 1920 for stereo is 1920 / 2 * 1000 / 48000 = 20
    // ms. Both bounds, 12 and 30 ms, lie below the 40 ms taken in, so the pass must have removed
    // audio.
    const int per_channel_ms = pass.samples / channels * 1000 / kRate;
    EXPECT_GE(per_channel_ms, 12);
    EXPECT_LE(per_channel_ms, 30);
    EXPECT_LE(jb.GetState().packets, static_cast<size_t>(c.buffered - 2));  // the pass took two
    // Every channel still carries the tone.
    for (int i = 0; i < 6; ++i) Read(jb, &out, 20, channels);
    for (int ch = 0; ch < channels; ++ch) {
      const kivo::test::Pcm one = kivo::test::TakeChannel(out, channels, ch);
      EXPECT_GT(testing::ToneAmplitude(one.data(), one.size(), kRate, 300), 0.1) << "channel " << ch;
    }
  }
}

// Overrides nothing: the test depends on a hook being present, not on what it does.
class DecodeHook : public morvik::basic::ZVCodecDataProcessingCallback {};

// A 40 ms FEC Opus stream: placeholders are inserted even with a will-decode
// hook, and the statistics see in-band FEC off (the adaptive buffer, for
// contrast, skips placeholders under a hook and reports what it sees).
TEST(FastRTCJitterBufferFecTest, FortyMsFecPacketsInsertPlaceholdersAndReportFecOff) {
  FakeClock clock;
  SetClockSourceForTesting(&clock);
  const kivo::test::Pcm tone = kivo::test::MakeTone(kRate, 440, 0.2, -12);
  int err = 0;
  ZVCOpus40msFecEncoder* enc = zvc_opus_encoder_40msFEC_create(kRate, 1, OPUS_APPLICATION_VOIP, &err);
  ASSERT_NE(enc, nullptr);
  zvc_opus_encoder_40msFEC_setloss(enc, 200);
  UlmaPackager packager;
  packager.SetParam(11, kRate, 1, 16, 20);
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> payload(1500);
    const int n = zvc_opus_encode_40msFEC(enc, tone.data() + i * 960, 960, payload.data(), 1500);
    ASSERT_GT(n, 0);
    AudioFrame in(payload.data(), n);
    in.seq = static_cast<uint16_t>(100 + i);
    in.samples_per_channel = 960;
    in.energy = 3000;
    AudioFrame packed;
    packager.PackEncodedFrame(in, packed);
    packets.emplace_back(packed.data, packed.data + packed.length);
  }
  zvc_opus_encoder_40msFEC_destroy(enc);
  auto frame = [&](size_t i) {
    // Builds a new heap frame on each call, since every case hands its own to WriteData; the test
    // never deletes it. Index 2 yields seq 102 and timestamp 1040.
    auto* f = new AudioFrame(static_cast<int>(packets[i].size()));
    f->AppendData(packets[i].data(), static_cast<int>(packets[i].size()));
    f->timestamp_ms = static_cast<uint32_t>(1000 + i * 20);
    f->seq = static_cast<uint16_t>(100 + i);
    f->packet_type = 1;
    f->source_kind = 6;
    f->has_ulma_header = 1;
    return f;
  };
  auto hook = std::make_shared<DecodeHook>();
  struct Case {
    bool fast;
    bool with_hook;
    size_t packets_after_last;  // the packet and its placeholders
    uint32_t inband_reported;
  };
  // The middle case differs from the first only in the buffer type and from the last only in the
  // hook, so each change in the counts has a single cause: the hook costs the adaptive buffer its
  // two placeholders, while the fast one keeps them.
  for (const Case& c : {Case{true, true, 3, 0}, Case{false, true, 1, 0}, Case{false, false, 3, 1}}) {
    SCOPED_TRACE(std::string(c.fast ? "fast" : "adaptive") + (c.with_hook ? " with hook" : ""));
    StreamSelector selector;
    std::unique_ptr<RTCAudioJitterBuffer> jb;
    if (c.fast) {
      jb = std::make_unique<FastRTCAudioJitterBuffer>(false, &selector);
    } else {
      jb = std::make_unique<RTCAudioJitterBuffer>(false, &selector);
    }
    jb->SetId("4711");
    auto stats = std::make_shared<RemoteAudioStatistics>("4711");
    jb->SetStatistics(stats);
    if (c.with_hook) jb->SetAudioCodecDataProcessingCallbackParams({hook, "4711"});
    // The third packet alone: its two placeholders (seq 100, 101) join it.
    ASSERT_GT(jb->WriteData(frame(2)), 0);
    EXPECT_EQ(jb->GetState().packets, c.packets_after_last);
    stats->GetStatus(2);
    clock.AdvanceMs(2001);
    auto bucket = stats->GetStatus(2);
    EXPECT_EQ(bucket->GetUint32Status("4711", 10210), c.inband_reported);
  }
  SetClockSourceForTesting(nullptr);
}

TEST_F(FastRTCJitterBufferTest, FortyMsFrameLengthIsLoggedButTwentyIsKept) {
  zvf_log_set_hooker(&CaptureLog);
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log_lines.clear();
  }
  OpusPacketSource src(kivo::test::MakeTone(kRate, 500, 0.4, -12));
  UlmaPackager packager;
  // Labels the packets as 40 ms although each is declared with 960 samples, 20 ms.
  packager.SetParam(11, kRate, 1, 16, 40);
  for (size_t i = 0; i < 3; ++i) {
    std::vector<uint8_t> payload = src.Encode(i);
    AudioFrame in(payload.data(), static_cast<int>(payload.size()));
    in.seq = static_cast<uint16_t>(i);
    in.samples_per_channel = 960;
    in.energy = 3000;
    AudioFrame packed;
    packager.PackEncodedFrame(in, packed);
    auto* f = new AudioFrame(packed.length);
    f->AppendData(packed.data, packed.length);
    f->timestamp_ms = static_cast<uint32_t>(1000 + i * 20);
    f->seq = static_cast<uint16_t>(i);
    f->packet_type = 1;
    f->has_ulma_header = 1;
    ASSERT_GT(jb_.WriteData(f), 0);
    EXPECT_EQ(jb_.StoredFrameLenMs(), 20);
  }
  zvf_log_set_hooker(nullptr);
  // Had 40 been stored, the second packet would have found nothing changed. Instead 20 is kept
  // each time, so all three packets log a change: the first from the starting value 21, the other
  // two from 20.
  EXPECT_EQ(Logged("frame_len_in_ms changed old[21] new[40]"), 1);
  EXPECT_EQ(Logged("frame_len_in_ms changed old[20] new[40]"), 2);
  EXPECT_EQ(jb_.GetFrameLenInMS(), 20);
}

// Speech with 10 % loss and arrival jitter: the decoder conceals the gaps,
// the envelope survives and the buffer never holds more than its maximum.
TEST_F(FastRTCJitterBufferTest, SpeechThroughLossKeepsItsEnvelopeAndLowDelay) {
  const kivo::test::Pcm speech = kivo::test::Resample(kivo::test::LoadSpeech(16000), 16000, kRate);
  OpusPacketSource src(speech);
  std::mt19937 rng(35);
  std::uniform_real_distribution<double> u(0, 1);
  std::uniform_int_distribution<int> jitter(0, 30);
  // Sorted by arrival time. Packets are 20 ms apart and jitter reaches 30 ms, so they can swap:
  // packet 1 delayed by 30 arrives at 50, after packet 2 delayed by 0 at 40. Two packets can share
  // a time, which a plain map would not hold.
  std::multimap<int, size_t> arrivals;
  for (size_t i = 0; i < src.frames(); ++i) {
    if (u(rng) < 0.1) continue;
    arrivals.emplace(static_cast<int>(i * 20) + jitter(rng), i);
  }
  kivo::test::Pcm out;
  int max_cache = 0;
  auto it = arrivals.begin();
  bool playing = false;
  // Each step delivers what has arrived by t, then advances the clock and reads 20 ms. The extra
  // 200 ms run on after the last arrival, so the end needs concealment too.
  for (int t = 0; t < static_cast<int>(src.frames() * 20) + 200; t += 20) {
    for (; it != arrivals.end() && it->first <= t; ++it) jb_.WriteData(src.Ulma(it->second));
    clock_.AdvanceMs(20);
    const int bytes = Read(jb_, &out);
    // Reads before the first packet may return nothing. The flag is set after this check, so the
    // full-length rule starts with the read after the first one that gave sound.
    if (playing) {
      EXPECT_EQ(bytes, 1920) << t;  // concealment fills every gap
    }
    playing = playing || bytes > 0;
    max_cache = std::max(max_cache, jb_.GetCacheDuration());
  }
  EXPECT_LE(max_cache, 200);
  const int delay = kivo::test::FindDelay(speech, out, kRate / 4);
  // A negative delay cast to size_t would become huge and spoil the length computed next.
  ASSERT_GE(delay, 0);
  const size_t n = std::min(speech.size(), out.size() - static_cast<size_t>(delay));
  EXPECT_GE(kivo::test::EnvelopeCorrelation(speech.data(), n, out.data() + delay, n, 480), 0.7) << delay;
}

TEST_F(FastRTCJitterBufferTest, BadInputIsRefusedWithoutPlaying) {
  EXPECT_EQ(jb_.WriteData(nullptr), 0);
  EXPECT_EQ(jb_.WriteData(new AudioFrame(0)), 0);
  // Sixteen bytes flagged as carrying a ULMA header, of which only the first three are non-zero;
  // the flags alone must not get them accepted.
  auto* junk = new AudioFrame(16);
  const uint8_t bytes[16] = {1, 2, 3};
  junk->AppendData(bytes, 16);
  junk->has_ulma_header = 1;
  junk->packet_type = 1;
  EXPECT_EQ(jb_.WriteData(junk), 0);
  EXPECT_EQ(Read(jb_, nullptr), 0);  // no decoder: nothing to play
  AudioFrame zero;
  zero.sample_rate = kRate;
  zero.channels = 1;
  zero.bits_per_sample = 16;
  zero.frame_len_ms = 0;
  EXPECT_EQ(jb_.ReadData(&zero, nullptr), 0);
  EXPECT_TRUE(listener_->first_plays.empty());
}

}  // namespace
}  // namespace zvmorvik::audio
