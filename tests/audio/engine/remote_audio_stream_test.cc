#include "audio/engine/remote_audio_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/engine/audio_event.h"
#include "audio/engine/audio_statistics.h"
#include "audio/engine/audio_track.h"
#include "audio/jitter/fast_rtc_audio_jitter_buffer.h"
#include "audio/jitter/live_audio_jitter_buffer.h"
#include "audio/jitter/opus_packet_source.h"
#include "audio/jitter/rtc_audio_jitter_buffer.h"
#include "base/log/zvc_log.h"
#include "base/status/status_bucket.h"
#include "base/time/zvc_clock.h"
#include "support/test_signals.h"
#if KIVO_COUNT_ALLOCATIONS
#include "support/alloc_counter.h"
#endif

namespace zvmorvik::audio {
namespace {

using testing::OpusPacketSource;
using testing::ToneAmplitude;
constexpr int kRate = 48000;

// Counts log lines that contain a text (the hook sees every line).
std::vector<std::string>* g_lines = nullptr;
void Hook(ZVELogLevel, const char*, const char* message) {
  if (g_lines) g_lines->push_back(message);
}
class LogCapture {
 public:
  LogCapture() {
    g_lines = &lines_;
    zvf_log_set_hooker(&Hook);
  }
  ~LogCapture() {
    zvf_log_set_hooker(nullptr);
    g_lines = nullptr;
  }
  int Count(const std::string& text) const {
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::vector<std::string> lines_;
};

// A device frame of 20 ms at 48 kHz stereo with its own buffer.
struct DeviceFrame {
  explicit DeviceFrame(int rate = kRate, int channels = 2) : frame(rate * channels * 2 / 50) {
    frame.sample_rate = static_cast<uint32_t>(rate);
    frame.channels = static_cast<uint32_t>(channels);
    frame.bits_per_sample = 16;
    frame.frame_len_ms = 20;
  }
  AudioFrame frame;
};

// A track that hands out a fixed block of PCM of a chosen length.
class FixedTrack : public AudioTrackBase {
 public:
  FixedTrack(kivo::test::Pcm pcm) : AudioTrackBase(4096), pcm_(std::move(pcm)) {}
  int ReadData(const AudioFrame*, std::function<void(AudioFrame*)> deliver) override {
    AudioFrame f(reinterpret_cast<uint8_t*>(pcm_.data()), static_cast<int>(pcm_.size() * 2));
    if (deliver) deliver(&f);
    return f.length;
  }

 private:
  kivo::test::Pcm pcm_;
};

class Tap : public AudioPlayoutDataCallback {
 public:
  void OnPlayoutData(AudioFrame* frame) override {
    ++calls;
    last_rate = frame->sample_rate;
    last_channels = frame->channels;
    last_length = frame->length;
    const auto* s = reinterpret_cast<const int16_t*>(frame->data);
    for (int i = 0; i < frame->length / 2; i += static_cast<int>(frame->channels)) pcm.push_back(s[i]);
  }
  int calls = 0;
  uint32_t last_rate = 0, last_channels = 0;
  int last_length = 0;
  kivo::test::Pcm pcm;  // first channel
};

class RemoteAudioStreamTest : public ::testing::Test {
 protected:
  RemoteAudioStreamTest() { SetClockSourceForTesting(&clock_); }
  ~RemoteAudioStreamTest() override {
    stream_.reset();
    SetClockSourceForTesting(nullptr);
  }

  void Feed(const std::string& uid, OpusPacketSource& src, size_t index) {
    std::unique_ptr<AudioFrame> p(src.Ulma(index));
    ZVSAudioFrame z;
    z.payload = ZVCopyOnWriteBuffer(p->data, static_cast<size_t>(p->length));
    z.timestamp_ms = p->timestamp_ms;
    z.seq = p->seq;
    z.packet_type = p->packet_type;
    z.source_kind = p->source_kind;
    z.has_ulma_header = 1;
    stream_->AppendRemoteAudioData(uid, z);
  }

  // Plays `frames` device periods, feeding each listed user one packet per
  // period; returns the first channel of the output.
  kivo::test::Pcm Play(int frames, std::vector<std::pair<std::string, OpusPacketSource*>> users) {
    kivo::test::Pcm out;
    for (int i = 0; i < frames; ++i) {
      for (auto& [uid, src] : users) Feed(uid, *src, next_index_);
      ++next_index_;
      DeviceFrame d;
      stream_->OnGetDatatoPlay(&d.frame);
      clock_.AdvanceMs(20);
      const auto* s = reinterpret_cast<const int16_t*>(d.frame.data);
      for (int k = 0; k < d.frame.length / 2; k += 2) out.push_back(s[k]);
    }
    return out;
  }

  FakeClock clock_;
  std::shared_ptr<RemoteAudioStream> stream_ = std::make_shared<RemoteAudioStream>();
  OpusPacketSource low_{kivo::test::MakeTone(kRate, 440, 4.0, -12)};
  OpusPacketSource high_{kivo::test::MakeTone(kRate, 1500, 4.0, -12)};
  size_t next_index_ = 0;
};

TEST_F(RemoteAudioStreamTest, TwoUsersAreMixedAndThePlayoutVolumeScalesTheMix) {
  stream_->Start();
  stream_->StartRemoteAudio("a", true);
  stream_->StartRemoteAudio("b", true);
  EXPECT_EQ(stream_->GetRemoteAudioCount(), 2);
  Play(50, {{"a", &low_}, {"b", &high_}});  // settle the buffers
  kivo::test::Pcm mix = Play(50, {{"a", &low_}, {"b", &high_}});
  const double a = ToneAmplitude(mix.data(), mix.size(), kRate, 440);
  const double b = ToneAmplitude(mix.data(), mix.size(), kRate, 1500);
  const double peak = std::pow(10.0, -12 / 20.0);
  EXPECT_NEAR(a, peak, peak * 0.3);
  EXPECT_NEAR(b, peak, peak * 0.3);

  stream_->SetPlayoutVolume(50);
  EXPECT_EQ(stream_->GetPlayoutVolume(), 50);
  kivo::test::Pcm half = Play(50, {{"a", &low_}, {"b", &high_}});
  EXPECT_NEAR(ToneAmplitude(half.data(), half.size(), kRate, 440) / a, 0.5, 0.1);
  EXPECT_NEAR(ToneAmplitude(half.data(), half.size(), kRate, 1500) / b, 0.5, 0.1);

  // A packet for a user without a buffer is dropped silently.
  Feed("nobody", low_, 0);
  auto status = stream_->GetStatus(2);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->CheckStatusExist("a"));
  EXPECT_TRUE(status->CheckStatusExist("b"));
  EXPECT_FALSE(status->CheckStatusExist("nobody"));
}

// Low-latency mode gives real-time users the low-latency buffer with the
// 20/60 ms cache; it plays their audio and keeps it short.
TEST_F(RemoteAudioStreamTest, LowLatencyRealtimeUsersGetTheFastBuffer) {
  stream_->Start();
  stream_->StartRemoteAudio("rtc", true);
  stream_->EnableLowLatencyMode(true);
  stream_->StartRemoteAudio("a", true);
  stream_->StartRemoteAudio("live", false);
  EXPECT_FALSE(std::dynamic_pointer_cast<FastRTCAudioJitterBuffer>(stream_->GetJitterBuffer("rtc")));
  EXPECT_TRUE(std::dynamic_pointer_cast<LiveAudioJitterBuffer>(stream_->GetJitterBuffer("live")));
  auto fast = std::dynamic_pointer_cast<FastRTCAudioJitterBuffer>(stream_->GetJitterBuffer("a"));
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->GetMinCacheDuration(), 20);
  EXPECT_EQ(fast->GetMaxCacheDuration(), 60);

  Play(25, {{"a", &low_}});  // settle
  kivo::test::Pcm out = Play(50, {{"a", &low_}});
  const double peak = std::pow(10.0, -12 / 20.0);
  EXPECT_NEAR(ToneAmplitude(out.data(), out.size(), kRate, 440), peak, peak * 0.3);
  EXPECT_LE(fast->GetCacheDuration(), 60);
}

TEST_F(RemoteAudioStreamTest, PlayoutCallbackGetsItsFormatAndIsRebuiltOnChange) {
  auto listener = std::make_shared<Tap>();
  stream_->StartRemoteAudio("a", true);
  stream_->SetPlayoutDataCallback(listener);
  stream_->SetPlayoutDataCallbackFormat({16000, 1, 320});
  Play(60, {{"a", &low_}});
  ASSERT_GT(listener->calls, 0);
  EXPECT_EQ(listener->last_rate, 16000u);
  EXPECT_EQ(listener->last_channels, 1u);
  EXPECT_EQ(listener->last_length, 640);
  const size_t skip = listener->pcm.size() / 2;
  EXPECT_NEAR(kivo::test::DominantFrequency(listener->pcm.data() + skip, listener->pcm.size() - skip, 16000), 440,
              5);

  listener->calls = 0;
  stream_->SetPlayoutDataCallbackFormat({32000, 2, 320});
  Play(10, {{"a", &low_}});
  ASSERT_GT(listener->calls, 0);
  EXPECT_EQ(listener->last_rate, 32000u);
  EXPECT_EQ(listener->last_channels, 2u);
  EXPECT_EQ(listener->last_length, 1280);
}

TEST_F(RemoteAudioStreamTest, SettingsBeforeStartAreReplayedAndLaterOnesApplyAtOnce) {
  stream_->SetRemotePlayVolume("a", 30);
  EXPECT_EQ(stream_->GetRemoteAudioVolume("a"), 0);  // no buffer yet
  stream_->StartRemoteAudio("a", true);
  EXPECT_EQ(stream_->GetRemoteAudioVolume("a"), 30);
  stream_->SetRemotePlayVolume("a", 70);
  EXPECT_EQ(stream_->GetRemoteAudioVolume("a"), 70);

  // A new buffer of the user gets every value given for it, also those
  // applied live to the one before (a user who left and came back).
  stream_->StopRemoteAudio("a");
  EXPECT_FALSE(stream_->IsRemoteAudioPlaying("a"));
  stream_->StartRemoteAudio("a", true);
  EXPECT_EQ(stream_->GetRemoteAudioVolume("a"), 70);

  // Starting an existing user keeps its buffer even when another kind is asked.
  auto before = stream_->GetJitterBuffer("a");
  stream_->EnableLowLatencyMode(true);
  stream_->StartRemoteAudio("a", false);
  EXPECT_EQ(stream_->GetJitterBuffer("a"), before);

  // The stream stops whenever its last user does; what was given for the
  // users holds for their next buffers. The room object's reset forgets it.
  stream_->SetRemotePlayVolume("c", 20);
  stream_->Stop();
  EXPECT_EQ(stream_->GetRemoteAudioCount(), 0);
  stream_->StartRemoteAudio("c", true);
  EXPECT_EQ(stream_->GetRemoteAudioVolume("c"), 20);
  stream_->StopRemoteAudio("c");
  stream_->ResetRoomObjectSettings();
  stream_->StartRemoteAudio("c", true);
  EXPECT_EQ(stream_->GetRemoteAudioVolume("c"), 100);
}

// The room's play settings reach a user's buffer through its down stream
// once. A party that enters again gets a new down stream, which gives them
// while the old buffer still plays; the old buffer is then stopped and a new
// one made: that one plays with the room's cache floor, not the buffer's
// own default.
TEST_F(RemoteAudioStreamTest, ABufferMadeAgainForAUserKeepsTheCacheSettingsGivenToTheOldOne) {
  AudioCacheParams room_cache;
  room_cache.force_loading = false;
  room_cache.min_cache_duration = 60;
  room_cache.max_cache_duration = 1600;
  room_cache.target_cache_duration = 1600;
  stream_->StartRemoteAudio("a", true);
  stream_->SetRemoteAudioCacheParams("a", room_cache);
  auto minimum = [&] {
    auto buffer = std::dynamic_pointer_cast<RTCAudioJitterBuffer>(stream_->GetJitterBuffer("a"));
    return buffer ? buffer->GetMinCacheDuration() : -1;
  };
  ASSERT_EQ(minimum(), 60);
  stream_->StopRemoteAudio("a");
  stream_->Stop();  // the last user stopped
  stream_->Start();
  stream_->StartRemoteAudio("a", true);
  EXPECT_EQ(minimum(), 60);
}

TEST_F(RemoteAudioStreamTest, MuteAllReachesLaterUsersUntilStop) {
  stream_->MuteAllRemoteAudio(true);
  stream_->StartRemoteAudio("a", true);
  kivo::test::Pcm muted = Play(60, {{"a", &low_}});
  EXPECT_LT(kivo::test::RmsDbfs(muted.data() + 1500, muted.size() - 1500), -80);

  stream_->Stop();
  stream_->Start();
  stream_->StartRemoteAudio("a", true);
  kivo::test::Pcm heard = Play(60, {{"a", &low_}});
  EXPECT_GT(kivo::test::RmsDbfs(heard.data() + 1500, heard.size() - 1500), -25);
}

// The host muting a user (alone or with everyone) stops taking the user's
// stream: the user's statistics hear of it, so the silence until the unmute
// is not counted as a stall (the statistics' own tests measure that).
TEST_F(RemoteAudioStreamTest, TheUsersStatisticsKnowWhenTheHostMutedThem) {
  auto receiverMuted = [this] {
    auto statistics = stream_->GetStatisticsForTesting("a");
    return statistics && statistics->ReceiverMutedForTesting();
  };
  stream_->Start();
  stream_->MuteRemoteAudio("a", true);  // before the user plays
  stream_->StartRemoteAudio("a", true);
  EXPECT_TRUE(receiverMuted());
  stream_->MuteRemoteAudio("a", false);
  EXPECT_FALSE(receiverMuted());
  stream_->MuteAllRemoteAudio(true);
  EXPECT_TRUE(receiverMuted());
  stream_->MuteRemoteAudio("a", false);  // everyone stays muted
  EXPECT_TRUE(receiverMuted());
  stream_->MuteAllRemoteAudio(false);
  EXPECT_FALSE(receiverMuted());
  stream_->MuteAllRemoteAudio(true);
  stream_->ResetRoomObjectSettings();  // the next room object
  EXPECT_FALSE(receiverMuted());
}

TEST_F(RemoteAudioStreamTest, RawMixSilenceLengthsAndErrorPacing) {
  LogCapture log;
  DeviceFrame d;
  stream_->OnGetRawPlayoutData(&d.frame);
  EXPECT_EQ(d.frame.length, 3840);  // 20 ms at 48 kHz stereo
  d.frame.use_request_bytes = 1;
  d.frame.request_bytes = 1000;
  stream_->OnGetRawPlayoutData(&d.frame);
  EXPECT_EQ(d.frame.length, 1000);
  d.frame.use_request_bytes = 0;
  for (int i = 0; i < 3000; ++i) stream_->OnGetRawPlayoutData(&d.frame);
  EXPECT_EQ(log.Count("no data got from audiotrack when domix"), 2);  // mixes 1 and 3001

  // Stopped: the whole buffer zeroed, length 0, no error line.
  stream_->Stop();
  std::memset(d.frame.data, 0x55, static_cast<size_t>(d.frame.capacity));
  stream_->OnGetRawPlayoutData(&d.frame);
  EXPECT_EQ(d.frame.length, 0);
  for (int i = 0; i < d.frame.capacity; ++i) ASSERT_EQ(d.frame.data[i], 0) << i;
  EXPECT_EQ(log.Count("no data got from audiotrack when domix"), 2);
}

TEST_F(RemoteAudioStreamTest, TracksMixToTheLongestAndAreCutAtCapacity) {
  kivo::test::Pcm shorter(400, 1000);  // 800 bytes
  kivo::test::Pcm longer(1000, 2000);  // 2000 bytes
  stream_->AddTrack(1, std::make_shared<FixedTrack>(shorter));
  stream_->AddTrack(2, std::make_shared<FixedTrack>(longer));
  stream_->AddTrack(3, nullptr);
  EXPECT_EQ(stream_->GetPlayoutAudioCount(), 2);
  DeviceFrame d;
  stream_->OnGetRawPlayoutData(&d.frame);
  ASSERT_EQ(d.frame.length, 2000);
  const auto* s = reinterpret_cast<const int16_t*>(d.frame.data);
  EXPECT_EQ(s[0], 3000);
  EXPECT_EQ(s[399], 3000);
  EXPECT_EQ(s[400], 2000);
  EXPECT_EQ(s[999], 2000);

  LogCapture log;
  stream_->RemoveTrack(7);
  EXPECT_EQ(log.Count("RemoveTrack error, track_id:7 is not found!"), 1);
  EXPECT_EQ(stream_->GetPlayoutAudioCount(), 2);
  stream_->RemoveTrack(1);
  stream_->RemoveTrack(2);
  stream_->AddTrack(4, std::make_shared<FixedTrack>(kivo::test::Pcm(4000, 100)));  // 8000 bytes
  stream_->OnGetRawPlayoutData(&d.frame);
  EXPECT_EQ(d.frame.length, d.frame.capacity);
}

TEST_F(RemoteAudioStreamTest, ReadonlyTapsAreKeptOnceAndExpiredOnesDropped) {
  auto tap = std::make_shared<Tap>();
  auto gone = std::make_shared<Tap>();
  stream_->AddReadonlyPlayoutDataCallback(tap);
  stream_->AddReadonlyPlayoutDataCallback(tap);
  stream_->AddReadonlyPlayoutDataCallback(gone);
  EXPECT_EQ(stream_->ReadonlyCallbackCount(), 2u);
  gone.reset();
  DeviceFrame d;
  stream_->OnGetDatatoPlay(&d.frame);
  EXPECT_EQ(tap->calls, 1);
  stream_->RemoveReadonlyPlayoutDataCallback(std::weak_ptr<AudioPlayoutDataCallback>());
  EXPECT_EQ(stream_->ReadonlyCallbackCount(), 1u);
  stream_->RemoveReadonlyPlayoutDataCallback(tap);
  EXPECT_EQ(stream_->ReadonlyCallbackCount(), 0u);
}

#if KIVO_COUNT_ALLOCATIONS
// The device pull runs on the audio I/O thread, which must not allocate:
// once a talker's buffer runs, a pull takes no stopwatch, countdown or
// packet-list node from the heap, and still plays the speech.
TEST_F(RemoteAudioStreamTest, SteadyPullsOfATalkerAllocateNothing) {
  OpusPacketSource speech{kivo::test::LoadSpeech(kRate)};
  stream_->Start();
  stream_->StartRemoteAudio("a", true);
  kivo::test::Pcm heard;
  auto step = [&](bool count) {
    Feed("a", speech, next_index_++);
    DeviceFrame d;
    if (count) kivo_bench::SetCountingThisThread(true);
    const int64_t before = kivo_bench::g_allocations.load();
    stream_->OnGetDatatoPlay(&d.frame);
    const int64_t made = kivo_bench::g_allocations.load() - before;
    if (count) kivo_bench::SetCountingThisThread(false);
    clock_.AdvanceMs(20);
    const auto* s = reinterpret_cast<const int16_t*>(d.frame.data);
    for (int k = 0; k < d.frame.length / 2; k += 2) heard.push_back(s[k]);
    return made;
  };
  for (int i = 0; i < 100; ++i) step(false);
  heard.clear();
  int64_t allocations = 0;
  for (int i = 0; i < 250; ++i) allocations += step(true);
  EXPECT_EQ(0, allocations);
  EXPECT_GT(kivo::test::RmsDbfs(heard), -40.0);
}
#endif

}  // namespace
}  // namespace zvmorvik::audio
