#include "audio/jitter/rtc_audio_jitter_buffer.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "audio/codec/aac_encoder_hw.h"
#include "audio/codec/aac_header.h"
#include "audio/engine/ulma_packager.h"
#include "audio/jitter/neteq_modes.h"
#include "audio/jitter/stream_selector.h"
#include "base/buffer/zv_buffer.h"
#include "video/codec/zv_codec_data_processing_callback.h"
#include "base/time/zvc_clock.h"
#include "support/test_signals.h"

namespace zvmorvik::audio {
namespace {

constexpr int kRate = 48000;
constexpr int kFrame = 960;  // 20 ms

// Encodes mono 48 kHz PCM into 20 ms Opus frames and packs them as ULMA
// packets (type 1) or hands out bare payloads.
class Publisher {
 public:
  explicit Publisher(const kivo::test::Pcm& pcm) : pcm_(pcm) {
    int err = 0;
    enc_ = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &err);
    opus_encoder_ctl(enc_, OPUS_SET_BITRATE(32000));
    packager_.SetParam(11, kRate, 1, 16, 20);
  }
  ~Publisher() { opus_encoder_destroy(enc_); }
  size_t frames() const { return pcm_.size() / kFrame; }

  std::vector<uint8_t> Encode(size_t index) {
    std::vector<uint8_t> out(1500);
    const int n = opus_encode(enc_, pcm_.data() + index * kFrame, kFrame, out.data(), 1500);
    out.resize(static_cast<size_t>(std::max(n, 0)));
    return out;
  }
  // A received ULMA packet frame of frame `index`.
  AudioFrame* Ulma(size_t index, uint32_t packet_type = 1) {
    std::vector<uint8_t> payload = Encode(index);
    AudioFrame in(payload.data(), static_cast<int>(payload.size()));
    in.seq = static_cast<uint16_t>(index);
    in.samples_per_channel = kFrame;
    in.energy = 3000;
    AudioFrame packed;
    packager_.PackEncodedFrame(in, packed);
    return Received(packed.data, packed.length, index, packet_type, true);
  }
  static AudioFrame* Received(const uint8_t* data, int length, size_t index, uint32_t packet_type, bool ulma) {
    auto* f = new AudioFrame(length);
    f->AppendData(data, length);
    f->timestamp_ms = static_cast<uint32_t>(1000 + index * 20);
    f->seq = static_cast<uint16_t>(index);
    f->packet_type = packet_type;
    f->source_kind = 6;
    f->has_ulma_header = ulma ? 1 : 0;
    return f;
  }

 private:
  kivo::test::Pcm pcm_;
  OpusEncoder* enc_ = nullptr;
  UlmaPackager packager_;
};

AudioFrame Request(int ms = 10) {
  AudioFrame out;
  out.sample_rate = kRate;
  out.channels = 1;
  out.bits_per_sample = 16;
  out.frame_len_ms = static_cast<uint32_t>(ms);
  return out;
}

// Reads `ms` of mono 48 kHz output and appends it to `sink`.
int Read(RTCAudioJitterBuffer& jb, kivo::test::Pcm* sink, int ms = 10) {
  AudioFrame out = Request(ms);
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
  void OnRequestNack(const std::string&, const std::vector<uint32_t>& seqs) override {
    nacks.push_back(seqs);
  }
  std::vector<std::string> first_plays;
  std::vector<std::vector<uint32_t>> nacks;
};

class RTCJitterBufferTest : public ::testing::Test {
 protected:
  RTCJitterBufferTest() {
    SetClockSourceForTesting(&clock_);
    jb_.SetId("user");
    jb_.SetCallback(listener_);
  }
  ~RTCJitterBufferTest() override { SetClockSourceForTesting(nullptr); }

  FakeClock clock_;
  StreamSelector selector_;
  RTCAudioJitterBuffer jb_{false, &selector_};
  std::shared_ptr<Listener> listener_ = std::make_shared<Listener>();
  Publisher tone_{kivo::test::MakeTone(kRate, 1000, 2.0, -12)};
};

TEST_F(RTCJitterBufferTest, FreshBufferDefaults) {
  AudioSyncInfo info;
  info.target_delay_ms = 7;
  jb_.GetSyncInfo(info);
  EXPECT_EQ(info.playing_timestamp_ms.load() + info.received_timestamp_ms.load() +
                info.buffered_duration_ms.load() + info.target_delay_ms.load(),
            0u);
  EXPECT_EQ(jb_.GetMaxCacheDuration(), 1200);
  EXPECT_EQ(jb_.GetMinCacheDuration(), 200);
  jb_.SetCustomCacheParams(100, 400);
  EXPECT_EQ(jb_.GetMaxCacheDuration(), 400);
  for (auto [lo, hi] : std::vector<std::pair<int, int>>{{0, 0}, {50, 20}, {-1, 100}}) {
    jb_.SetCustomCacheParams(lo, hi);
    EXPECT_EQ(jb_.GetMinCacheDuration(), 100);
    EXPECT_EQ(jb_.GetMaxCacheDuration(), 400);
  }
  jb_.SetCustomCacheParams(-1, -1);
  EXPECT_EQ(jb_.GetMinCacheDuration(), 200);
  EXPECT_EQ(jb_.GetMaxCacheDuration(), 1200);
  jb_.SetCacheParams({true, 0, 3000, 10});  // order does not matter; floors 50/100
  EXPECT_EQ(jb_.GetMinCacheDuration(), 50);
  EXPECT_EQ(jb_.GetMaxCacheDuration(), 3000);
}

TEST_F(RTCJitterBufferTest, BadInputIsRefused) {
  EXPECT_EQ(jb_.WriteData(nullptr), 0);
  auto* empty = new AudioFrame(16);
  EXPECT_EQ(jb_.WriteData(empty), 0);  // length 0
  auto* no_data = new AudioFrame();
  no_data->length = 10;
  EXPECT_EQ(jb_.WriteData(no_data), 0);
  const uint8_t garbage[] = {0xFF, 0x13, 0x00, 0x42, 0x99};
  EXPECT_EQ(jb_.WriteData(Publisher::Received(garbage, sizeof(garbage), 0, 1, true)), 0);
  EXPECT_EQ(jb_.GetState().packets, 0u);
}

TEST_F(RTCJitterBufferTest, BareFramesGetLocalNumberingAndPlay) {
  RTCAudioJitterBuffer jb(false, &selector_);
  auto bare = [&](size_t i, uint32_t codec, uint32_t rate) {
    std::vector<uint8_t> payload = tone_.Encode(i);
    AudioFrame* f = Publisher::Received(payload.data(), static_cast<int>(payload.size()), i, 0, false);
    f->seq = 777;  // ignored: the buffer numbers bare frames itself
    f->codec_format = codec;
    f->sample_rate = rate;
    f->channels = 1;
    f->frame_len_ms = 20;
    return jb.WriteData(f);
  };
  EXPECT_EQ(bare(0, 5, kRate), 0);     // unknown codec
  EXPECT_EQ(bare(0, 11, 45000), 0);    // invalid rate
  for (size_t i = 0; i < 50; ++i) EXPECT_GT(bare(i, 11, kRate), 0);
  const auto state = jb.GetState();
  EXPECT_TRUE(state.local_numbering);
  EXPECT_FALSE(state.nack_enabled);
  EXPECT_FALSE(state.fec_recovery);
  EXPECT_FALSE(state.rollback_check);
  EXPECT_EQ(state.channels, 1);
  kivo::test::Pcm out;
  for (int i = 0; i < 100; ++i) Read(jb, &out);
  ASSERT_EQ(out.size(), 100u * 480);
  // Consecutive numbering: the tone plays without gaps at 1 kHz.
  const kivo::test::Pcm tail(out.begin() + 9600, out.begin() + 9600 * 4);
  EXPECT_NEAR(kivo::test::DominantFrequency(tail.data(), tail.size(), kRate), 1000, 20);
  EXPECT_LT(kivo::test::ThdNDb(tail, kRate, 1000), -12);  // Opus at 32 kbps plus time stretching
}

TEST_F(RTCJitterBufferTest, OtherTypesBeforeFirstRawAreRefused) {
  for (uint32_t type : {2u, 3u, 4u}) EXPECT_EQ(jb_.WriteData(tone_.Ulma(0, type)), 0) << type;
  EXPECT_GT(jb_.WriteData(tone_.Ulma(1, 1)), 0);
  EXPECT_GT(jb_.WriteData(tone_.Ulma(2, 3)), 0);  // ARQ after the first raw one
  const auto state = jb_.GetState();
  EXPECT_TRUE(state.nack_enabled);
  EXPECT_TRUE(state.fec_recovery);
  EXPECT_FALSE(state.local_numbering);
  EXPECT_EQ(state.packets, 2u);
}

TEST_F(RTCJitterBufferTest, EosPacketsStopPlayoutUntilNewerAudio) {
  for (size_t i = 0; i < 5; ++i) ASSERT_GT(jb_.WriteData(tone_.Ulma(i)), 0);
  EXPECT_EQ(jb_.WriteData(tone_.Ulma(5, 4)), 0);  // EOS: never inserted
  EXPECT_TRUE(jb_.GetState().eos_mode);
  EXPECT_EQ(jb_.GetState().packets, 5u);
  EXPECT_EQ(Read(jb_, nullptr), 0);
  AudioFrame* old = tone_.Ulma(4);
  EXPECT_EQ(jb_.WriteData(old), 0);  // not newer than the EOS packet
  EXPECT_GT(jb_.WriteData(tone_.Ulma(6)), 0);
  EXPECT_FALSE(jb_.GetState().eos_mode);
  EXPECT_GT(Read(jb_, nullptr), 0);
}

TEST_F(RTCJitterBufferTest, EmptyBufferConcealsThenPlaysMutedSilence) {
  const uint32_t start = jb_.GetState().playout_timestamp;
  kivo::test::Pcm out;
  for (int i = 1; i <= 300; ++i) {
    ASSERT_GT(Read(jb_, &out), 0);
    EXPECT_EQ(jb_.GetState().playout_timestamp - start, static_cast<uint32_t>(480 * i));
  }
  EXPECT_EQ(jb_.GetState().last_mode, kModeExpand);
  EXPECT_EQ(kivo::test::PeakAbs(out.data() + out.size() - 4800, 4800), 0);
  EXPECT_EQ(listener_->first_plays, std::vector<std::string>{"user"});  // once per buffer
}

TEST_F(RTCJitterBufferTest, TwentyMsPacketsDecodeEverySecondPassAndFirstPlayOnce) {
  for (size_t i = 0; i < 20; ++i) ASSERT_GT(jb_.WriteData(tone_.Ulma(i)), 0);
  size_t packets = jb_.GetState().packets;
  std::vector<size_t> taken;
  for (int pass = 0; pass < 10; ++pass) {
    Read(jb_, nullptr);
    const size_t now = jb_.GetState().packets;
    taken.push_back(packets - now);
    packets = now;
  }
  // After the first pass (which may take two to fill 30 ms), one packet
  // every second pass.
  size_t total = 0;
  for (size_t i = 2; i < taken.size(); ++i) total += taken[i];
  EXPECT_EQ(total, 4u);
  EXPECT_EQ(listener_->first_plays.size(), 1u);
  const uint64_t ticks = jb_.GetState().ticks;
  Read(jb_, nullptr, 20);  // two passes
  EXPECT_EQ(jb_.GetState().ticks, ticks + 2);
}

TEST_F(RTCJitterBufferTest, UnselectedUserPlaysOutItsBufferThenStops) {
  selector_.RemoveStream("user");
  selector_.SetMaxSelectedStreams(1);
  selector_.AddStream("user");
  selector_.AddStream("other");
  for (size_t i = 0; i < 5; ++i) ASSERT_GT(jb_.WriteData(tone_.Ulma(i)), 0);  // selected: room in the set
  // A louder talker displaces "user" and builds a history it cannot beat.
  for (int i = 0; i < 50; ++i) selector_.SetCurrentStreamEnergy("other", i % 2 ? 10000 : 20000);
  ASSERT_FALSE(selector_.IsStreamSelected("user"));
  EXPECT_EQ(jb_.WriteData(tone_.Ulma(5)), 0);  // refused while unselected
  int passes = 0;
  while (Read(jb_, nullptr) > 0 && passes < 200) ++passes;
  EXPECT_GE(passes, 5);
  EXPECT_LT(passes, 200);
  EXPECT_EQ(jb_.GetState().packets, 0u);
  EXPECT_EQ(Read(jb_, nullptr), 0);
}

TEST_F(RTCJitterBufferTest, NackListsAreSentEveryTwentyMsOfOutput) {
  for (size_t i = 0; i < 40; ++i) {
    if (i >= 10 && i < 14) continue;  // lost
    ASSERT_GT(jb_.WriteData(tone_.Ulma(i)), 0);
  }
  EXPECT_TRUE(listener_->nacks.empty());  // nothing read: nothing sent
  Read(jb_, nullptr);  // the first read also switches the output to mono: two passes
  ASSERT_EQ(listener_->nacks.size(), 1u);
  EXPECT_EQ(listener_->nacks[0], (std::vector<uint32_t>{10, 11, 12, 13}));
  clock_.AdvanceMs(100);
  Read(jb_, nullptr);  // 10 ms since the last list: not due
  EXPECT_EQ(listener_->nacks.size(), 1u);
  Read(jb_, nullptr);
  EXPECT_EQ(listener_->nacks.size(), 2u);
  Read(jb_, nullptr, 20);  // due again, but within 0.6 x 50 ms on the clock
  EXPECT_EQ(listener_->nacks.size(), 2u);
}

class SteeredBuffer : public RTCAudioJitterBuffer {
 public:
  using RTCAudioJitterBuffer::RTCAudioJitterBuffer;
  unsigned loss = 0, final_loss = 0, expired = 0;

 protected:
  bool FetchNetworkStats(unsigned& l, unsigned& f, unsigned& e) override {
    l = loss, f = final_loss, e = expired;
    return true;
  }
};

TEST_F(RTCJitterBufferTest, NetworkAdaptationRaisesThenDecaysAdditions) {
  SteeredBuffer jb(false, &selector_);
  jb.SetNetEQParams({100, 1.0f, 2.0f, 0.95f});
  jb.loss = 100;
  jb.final_loss = 10;
  jb.SetRTTAndUpdateNetEQ(160);  // smoothed RTT 80, smoothed loss 50
  auto s = jb.GetState();
  EXPECT_EQ(s.delay_floor_addition_ms, 200);
  EXPECT_EQ(s.expiry_addition_ms, 300);
  EXPECT_EQ(s.minimum_delay_ms, 400);
  EXPECT_EQ(s.expired_duration_ms, 400);
  jb.loss = jb.final_loss = 0;
  clock_.AdvanceMs(20001);
  std::vector<std::pair<int, int>> steps;
  for (int i = 0; i < 9; ++i) {
    jb.SetRTTAndUpdateNetEQ(0);
    s = jb.GetState();
    steps.push_back({s.delay_floor_addition_ms, s.expiry_addition_ms});
  }
  // The first call still sees smoothed loss 25 (the quiet rule applies,
  // final loss 0): both fall 25 / 50 per call down to 0.
  EXPECT_EQ(steps[0], (std::pair<int, int>{175, 250}));
  EXPECT_EQ(steps[1], (std::pair<int, int>{150, 200}));
  EXPECT_EQ(steps[5], (std::pair<int, int>{50, 0}));
  EXPECT_EQ(steps[8], (std::pair<int, int>{0, 0}));
  EXPECT_EQ(jb.GetState().minimum_delay_ms, 200);
}

// A 5 s stall of the relay, as the buffer's network adaptation sees it:
// the heartbeat answered during the stall measures a 5 s round trip, the
// statistics interval after it reports the dropped part of the backlog as
// lost and expired (200 packets), and then the link is clean (1 ms round
// trip, heartbeats every 2 s on the fake clock). The loss floor and the
// expiry addition it brought are gone within a minute. Before, the 5 s
// sample made the repair time 2.5 s, the floor rose to its 600 ms cap and
// lost 10-25 ms per heartbeat, and the expired figure lost one per
// heartbeat: the minimum was still 300 ms above clean after 40 s, and the
// expiry addition stayed raised for minutes.
TEST_F(RTCJitterBufferTest, AStallDoesNotHoldTheFloorUp) {
  SteeredBuffer jb(false, &selector_);
  jb.SetNetEQParams({1500, 3.0f, 1.0f, 0.95f});
  AudioCacheParams cache;
  cache.min_cache_duration = 60;
  cache.max_cache_duration = 1600;
  cache.target_cache_duration = 1600;
  jb.SetCacheParams(cache);
  for (int i = 0; i < 5; ++i) {
    clock_.AdvanceMs(2000);
    jb.SetRTTAndUpdateNetEQ(1);
  }
  const int clean_minimum = jb.GetState().minimum_delay_ms;
  clock_.AdvanceMs(2000);
  jb.SetRTTAndUpdateNetEQ(5000);
  jb.loss = 60;
  jb.final_loss = 60;
  jb.expired = 200;
  int seconds_to_clean = -1, minimum_at_40s = 0;
  for (int s = 2; s <= 400 && seconds_to_clean < 0; s += 2) {
    clock_.AdvanceMs(2000);
    jb.SetRTTAndUpdateNetEQ(1);
    jb.loss = jb.final_loss = jb.expired = 0;
    const auto state = jb.GetState();
    if (s == 40) minimum_at_40s = state.minimum_delay_ms;
    if (state.delay_floor_addition_ms == 0 && state.expiry_addition_ms == 0) seconds_to_clean = s;
  }
  ASSERT_GT(seconds_to_clean, 0) << "still raised after 400 s";
  EXPECT_LE(seconds_to_clean, 60);
  EXPECT_LE(minimum_at_40s, clean_minimum + 50);
  EXPECT_EQ(jb.GetState().minimum_delay_ms, clean_minimum);
}

// Packets through a seeded loss and jitter shim, read in 10 ms passes on
// the fake clock: what a listener hears keeps the speech's loudness contour.
TEST_F(RTCJitterBufferTest, SpeechThroughLossAndJitterKeepsItsEnvelope) {
  const kivo::test::Pcm speech = kivo::test::Resample(kivo::test::LoadSpeech(16000), 16000, kRate);
  Publisher pub(speech);
  std::mt19937 rng(34);
  std::uniform_real_distribution<double> u(0, 1);
  std::uniform_int_distribution<int> jitter(40, 120);
  std::multimap<int, size_t> arrivals;  // ms -> frame
  size_t lost = 0;
  for (size_t i = 0; i < pub.frames(); ++i) {
    if (u(rng) < 0.1) {
      ++lost;
      continue;
    }
    arrivals.emplace(static_cast<int>(i * 20) + jitter(rng), i);
  }
  kivo::test::Pcm out;
  int longest_silence = 0, silence = 0;
  const int total_ms = static_cast<int>(pub.frames() * 20) + 400;
  auto it = arrivals.begin();
  for (int t = 0; t < total_ms; t += 10) {
    for (; it != arrivals.end() && it->first <= t; ++it) jb_.WriteData(pub.Ulma(it->second));
    clock_.AdvanceMs(10);
    if (Read(jb_, &out) == 0) {
      silence += 10;
      longest_silence = std::max(longest_silence, silence);
    } else {
      silence = 0;
    }
  }
  EXPECT_GT(lost, pub.frames() / 20);
  const int delay = kivo::test::FindDelay(speech, out, kRate / 2);
  ASSERT_GE(delay, 0);
  const size_t n = std::min(speech.size(), out.size() - static_cast<size_t>(delay));
  const double corr = kivo::test::EnvelopeCorrelation(speech.data(), n, out.data() + delay, n, 480);
  // Plain Opus concealment of 10 % loss (no FEC in this loop).
  EXPECT_GE(corr, 0.7) << "delay " << delay;
  EXPECT_LE(longest_silence, 250);
}

}  // namespace
}  // namespace zvmorvik::audio

namespace zvmorvik::audio {
namespace {

// Random and mutated ULMA packets through both paths: no crash, no hang,
// bounded buffering.
TEST(RTCJitterBufferFuzzTest, RandomAndMutatedPacketsAreSurvived) {
  StreamSelector selector;
  RTCAudioJitterBuffer jb(false, &selector);
  jb.SetId("fuzz");
  Publisher pub(kivo::test::MakeTone(kRate, 440, 1.0, -12));
  std::mt19937 rng(3434);
  for (int i = 0; i < 3000; ++i) {
    AudioFrame* f = pub.Ulma(static_cast<size_t>(i) % pub.frames());
    f->seq = static_cast<uint16_t>(rng());
    f->timestamp_ms = rng() % 4 == 0 ? static_cast<uint32_t>(rng()) : f->timestamp_ms + static_cast<uint32_t>(i * 20);
    f->packet_type = 1 + rng() % 4;
    const int flips = static_cast<int>(rng() % 4);
    for (int k = 0; k < flips && f->length > 0; ++k) f->data[rng() % static_cast<uint32_t>(f->length)] ^= static_cast<uint8_t>(1u << (rng() % 8));
    if (rng() % 10 == 0) f->length = static_cast<int32_t>(rng() % static_cast<uint32_t>(f->length + 1));
    jb.WriteData(f);
    if (rng() % 7 == 0) {
      std::vector<uint8_t> junk(rng() % 64 + 1);
      for (auto& b : junk) b = static_cast<uint8_t>(rng());
      jb.WriteData(Publisher::Received(junk.data(), static_cast<int>(junk.size()), 0, 1 + rng() % 4, true));
    }
    if (i % 2 == 0) Read(jb, nullptr, 10 + static_cast<int>(rng() % 3) * 10);
    ASSERT_LE(jb.GetCacheDuration(), 1300) << i;
  }
}

}  // namespace
}  // namespace zvmorvik::audio

namespace zvmorvik::audio {
namespace {

// Opus frames of a tone at any Opus rate and layout, packed as ULMA
// packets the way a sender packs them.
class ToneSender {
 public:
  ToneSender(int rate, int channels, double hz, uint16_t first_seq = 0)
      : rate_(rate), channels_(channels), seq_(first_seq) {
    int err = 0;
    enc_ = opus_encoder_create(rate, channels, OPUS_APPLICATION_AUDIO, &err);
    opus_encoder_ctl(enc_, OPUS_SET_BITRATE(64000 * channels));
    pcm_ = kivo::test::MakeTone(rate, hz, 4.0, -12, channels);
    packager_.SetParam(11, rate, channels, 16, 20);
  }
  ~ToneSender() { opus_encoder_destroy(enc_); }
  int frame() const { return rate_ / 50; }

  // The next 20 ms as a bare Opus packet.
  std::vector<uint8_t> Next() {
    std::vector<uint8_t> out(1500);
    const size_t at = (index_ * static_cast<size_t>(frame() * channels_)) % (pcm_.size() - static_cast<size_t>(frame() * channels_));
    const int n = opus_encode(enc_, pcm_.data() + at, frame(), out.data(), 1500);
    out.resize(static_cast<size_t>(std::max(n, 0)));
    ++index_;
    return out;
  }
  // `payload` as the received ULMA packet with the next sequence number.
  AudioFrame* Pack(const std::vector<uint8_t>& payload) {
    AudioFrame in(const_cast<uint8_t*>(payload.data()), static_cast<int>(payload.size()));
    in.seq = seq_;
    in.samples_per_channel = static_cast<uint32_t>(frame());
    in.energy = 3000;
    AudioFrame packed;
    packager_.PackEncodedFrame(in, packed);
    AudioFrame* f = Publisher::Received(packed.data, packed.length, seq_, 1, true);
    ++seq_;
    return f;
  }
  AudioFrame* NextPacket() { return Pack(Next()); }
  void Skip(int n) {
    for (int i = 0; i < n; ++i) Next(), ++seq_;
  }

 private:
  int rate_, channels_;
  uint16_t seq_;
  size_t index_ = 0;
  OpusEncoder* enc_ = nullptr;
  kivo::test::Pcm pcm_;
  UlmaPackager packager_;
};

// 253, a, frame n-2, b, frame n-1, main frame n: the in-band FEC wrapper
// (ratio 200: both earlier frames present).
std::vector<uint8_t> Wrap(const std::vector<uint8_t>& prev_prev, const std::vector<uint8_t>& prev,
                          const std::vector<uint8_t>& main) {
  std::vector<uint8_t> w = {253, static_cast<uint8_t>(prev_prev.size())};
  w.insert(w.end(), prev_prev.begin(), prev_prev.end());
  w.push_back(static_cast<uint8_t>(prev.size()));
  w.insert(w.end(), prev.begin(), prev.end());
  w.insert(w.end(), main.begin(), main.end());
  return w;
}

class CountingHook : public morvik::basic::ZVCodecDataProcessingCallback {
 public:
  int willDecodeAudio(ZVBuffer& buffer, const std::string& user_id) override {
    ++calls;
    users.push_back(user_id);
    if (replacement.empty()) return 0;
    buffer.SetData(replacement.data(), replacement.size());
    return 1;
  }
  int calls = 0;
  std::vector<std::string> users;
  std::vector<uint8_t> replacement;
};

class RTCJitterBufferFormatTest : public ::testing::Test {
 public:
  RTCJitterBufferFormatTest() { SetClockSourceForTesting(&clock_); }
  ~RTCJitterBufferFormatTest() override { SetClockSourceForTesting(nullptr); }

  StreamSelector& selector() { return selector_; }
  // Reads `passes` of 10 ms mono 48 kHz; counts the concealment passes.
  kivo::test::Pcm Play(RTCAudioJitterBuffer& jb, int passes, int* expands = nullptr) {
    kivo::test::Pcm out;
    for (int i = 0; i < passes; ++i) {
      clock_.AdvanceMs(10);
      Read(jb, &out);
      if (expands && jb.GetState().last_mode == kModeExpand) ++*expands;
    }
    return out;
  }

 protected:
  FakeClock clock_;
  StreamSelector selector_;
};

TEST_F(RTCJitterBufferFormatTest, NewFormatOfARawPacketDestroysTheDecoderAndRestarts) {
  // The packet header labels 8, 16, 24, 32 and 48 kHz only: a 16 kHz mono
  // sender stands for any other format.
  RTCAudioJitterBuffer jb(false, &selector_);
  jb.SetId("user");
  ToneSender stereo(48000, 2, 440);
  for (int i = 0; i < 10; ++i) ASSERT_GT(jb.WriteData(stereo.NextPacket()), 0);
  Play(jb, 4);
  auto s = jb.GetState();
  EXPECT_EQ(s.sample_rate, 48000);
  EXPECT_EQ(s.channels, 2);
  ASSERT_GT(s.packets, 0u);

  ToneSender mono(16000, 1, 1000, 10);
  ASSERT_GT(jb.WriteData(mono.NextPacket()), 0);
  s = jb.GetState();
  EXPECT_EQ(s.sample_rate, 16000);
  EXPECT_EQ(s.channels, 1);
  EXPECT_TRUE(s.has_decoder);
  EXPECT_EQ(s.packets, 1u);  // the stereo packets went with the old stream
  for (int i = 0; i < 40; ++i) ASSERT_GT(jb.WriteData(mono.NextPacket()), 0);
  const kivo::test::Pcm out = Play(jb, 60);
  // The new talker is heard at its own pitch, decoded by the new decoder.
  const kivo::test::Pcm tail(out.end() - 9600, out.end());
  EXPECT_NEAR(kivo::test::DominantFrequency(tail.data(), tail.size(), kRate), 1000, 20);
  EXPECT_LT(kivo::test::ThdNDb(tail, kRate, 1000), -20);
}

// Frames 0-7 plain, 8 and 9 lost, 10 carries both in its FEC wrapper,
// 11-40 plain; `hook` installed (and dropped again with `release_hook`).
struct InbandRun {
  size_t packets_after_write = 0;
  int expands = 0;
  double thdn_db = 0;
};

InbandRun RunInband(RTCJitterBufferFormatTest& t, std::shared_ptr<CountingHook> hook, bool release_hook) {
  RTCAudioJitterBuffer jb(false, &t.selector());
  jb.SetId("fec-user");
  if (hook) jb.SetAudioCodecDataProcessingCallbackParams({hook, "fec-user"});
  if (release_hook) hook.reset();
  ToneSender sender(48000, 1, 700);
  for (int i = 0; i < 8; ++i) jb.WriteData(sender.NextPacket());
  const auto f8 = sender.Next();
  delete sender.Pack(f8);  // lost
  const auto f9 = sender.Next();
  delete sender.Pack(f9);  // lost
  jb.WriteData(sender.Pack(Wrap(f8, f9, sender.Next())));
  InbandRun r;
  r.packets_after_write = jb.GetState().packets;
  for (int i = 0; i < 30; ++i) jb.WriteData(sender.NextPacket());
  const kivo::test::Pcm out = t.Play(jb, 40, &r.expands);
  const kivo::test::Pcm mid(out.begin() + 4800, out.begin() + 4800 + 9600);
  r.thdn_db = kivo::test::ThdNDb(mid, kRate, 700);
  return r;
}

TEST_F(RTCJitterBufferFormatTest, FortyMsFecPacketWithRatio200InsertsTwoPlaceholders) {
  const InbandRun plain = RunInband(*this, nullptr, false);
  EXPECT_EQ(plain.packets_after_write, 8u + 1u + 2u);  // placeholders at seq - 2 and seq - 1
  EXPECT_EQ(plain.expands, 0);  // both lost frames come from the FEC parts
  EXPECT_LT(plain.thdn_db, -15);

  auto hook = std::make_shared<CountingHook>();
  const InbandRun hooked = RunInband(*this, hook, false);
  EXPECT_EQ(hooked.packets_after_write, 8u + 1u);  // none while a hook is set
  EXPECT_GT(hooked.expands, 0);  // 8 and 9 are concealed
  EXPECT_GT(hook->calls, 0);
  // The hooked packet keeps its wrapper and is decoded by its main part.
  EXPECT_LT(hooked.thdn_db, -10);

  // A hook whose owner went away is no hook.
  const InbandRun released = RunInband(*this, std::make_shared<CountingHook>(), true);
  EXPECT_EQ(released.packets_after_write, 8u + 1u + 2u);
  EXPECT_EQ(released.expands, 0);
}

TEST_F(RTCJitterBufferFormatTest, WillDecodeHookSeesEveryPacketAndMayReplaceIt) {
  RTCAudioJitterBuffer jb(false, &selector_);
  jb.SetId("user");
  auto hook = std::make_shared<CountingHook>();
  jb.SetAudioCodecDataProcessingCallbackParams({hook, "reported-id"});
  ToneSender sender(48000, 1, 440);
  for (int i = 0; i < 20; ++i) ASSERT_GT(jb.WriteData(sender.NextPacket()), 0);
  kivo::test::Pcm out = Play(jb, 20);
  EXPECT_GE(hook->calls, 8);
  EXPECT_EQ(hook->users.front(), "reported-id");
  const kivo::test::Pcm first(out.end() - 4800, out.end());
  EXPECT_NEAR(kivo::test::DominantFrequency(first.data(), first.size(), kRate), 440, 15);

  // From now on the hook hands the decoder a 1500 Hz frame instead.
  ToneSender other(48000, 1, 1500);
  for (int i = 0; i < 5; ++i) other.Next();  // past the encoder's start-up
  hook->replacement = other.Next();
  for (int i = 0; i < 40; ++i) ASSERT_GT(jb.WriteData(sender.NextPacket()), 0);
  out = Play(jb, 60);
  const kivo::test::Pcm replaced(out.end() - 9600, out.end());
  EXPECT_NEAR(kivo::test::DominantFrequency(replaced.data(), replaced.size(), kRate), 1500, 30);
}

// A decoder that puts out 44.1 kHz (AAC from a bare-frame sender) is
// resampled to 48 kHz before its samples join the stream: the tone keeps
// its pitch and stays clean.
TEST_F(RTCJitterBufferFormatTest, FortyFourKilohertzOutputIsResampledTo48k) {
  constexpr int kAacRate = 44100;
  AACEncoderHW enc;
  AudioEncoderParams params;
  params.sample_rate = kAacRate;
  params.channels = 1;
  params.frame_len_ms = 21;
  params.bitrate = 96000;
  ASSERT_EQ(0, enc.Open(params));
  RTCAudioJitterBuffer jb(false, &selector_);
  jb.SetId("aac-user");
  auto bare = [&](const uint8_t* data, int length, uint32_t data_type) {
    auto* f = new AudioFrame(length);
    f->AppendData(data, length);
    f->codec_format = 10;
    f->data_type = data_type;
    f->sample_rate = kAacRate;
    f->channels = 1;
    f->frame_len_ms = 23;
    return jb.WriteData(f);
  };
  const uint16_t config = get_aac_header(kAacRate, 1);
  uint8_t config_bytes[2];
  std::memcpy(config_bytes, &config, 2);
  EXPECT_EQ(bare(config_bytes, 2, 1), 0);  // configures the decoder, never stored
  const kivo::test::Pcm tone = kivo::test::MakeTone(kAacRate, 1000, 3.0, -12);
  int units = 0;
  for (size_t at = 0; at + 1024 <= tone.size() && units < 60; at += 1024) {
    AudioFrame in(reinterpret_cast<uint8_t*>(const_cast<int16_t*>(tone.data() + at)), 2048);
    in.sample_rate = kAacRate;
    in.channels = 1;
    AudioFrame out;
    ASSERT_EQ(0, enc.EncodeOneFrame(in, out));
    if (out.length <= 0) continue;
    ASSERT_GT(bare(out.data, out.length, 0), 0);
    ++units;
  }
  ASSERT_GE(units, 50);
  EXPECT_EQ(jb.GetState().sample_rate, kAacRate);
  const kivo::test::Pcm out = Play(jb, 100);
  const kivo::test::Pcm tail(out.begin() + 48000 / 2, out.end());
  // Played at 48 kHz without resampling the tone would sound at 1088 Hz.
  EXPECT_NEAR(kivo::test::DominantFrequency(tail.data(), tail.size(), kRate), 1000, 10);
  // Each packet steps the timeline by 1115 samples while the resampler
  // gives 1114.56 on average, so the odd short concealment joins the
  // decoded stretches: judge the typical 100 ms.
  std::vector<double> thdn;
  for (size_t k = 4800; k + 4800 <= out.size(); k += 4800) {
    thdn.push_back(kivo::test::ThdNDb(out.data() + k, 4800, kRate, 1000));
  }
  std::sort(thdn.begin(), thdn.end());
  EXPECT_LT(thdn[thdn.size() / 2], -18);
}

}  // namespace
}  // namespace zvmorvik::audio
