// Background music end to end: the music manager plays a generated MP3
// marker file; its publish track goes into a real LocalAudioStream that
// encodes Opus, its playout track is drained on a 20 ms clock, as the
// engine does. Both what is sent (decoded again) and what is heard must
// carry the marker sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/effects/music/audio_bgm_manager.h"
#include "audio/effects/music/music_player_test_util.h"
#include "audio/engine/audio_data_callbacks.h"
#include "audio/engine/audio_event.h"
#include "audio/engine/audio_track.h"
#include "audio/engine/local_audio_stream.h"
#include "support/music_files.h"
#include "support/test_signals.h"
#include "support/test_support.h"
#include "support/ulma_opus_decode.h"

namespace zvmorvik::audio {
namespace {

using kivo::test::AudioEventLog;
using kivo::test::Concat;
using kivo::test::MarkerFile;
using kivo::test::MarkerRuns;
using kivo::test::MarkerSequence;
using kivo::test::MusicEvents;
using kivo::test::MusicFormat;
using kivo::test::TempDir;
using kivo::test::WaitUntil;
using namespace std::chrono_literals;

class PacketSink : public EncodedAudioDataPackWithULMAHeaderCallback {
 public:
  void OnEncodedDataPackWithULMAHeader(AudioFrame* frame) override {
    if (frame->packet_type != 1) return;
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.emplace_back(frame->data, frame->data + frame->length);
  }
  std::vector<std::vector<uint8_t>> Packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> packets_;
};

// What the local stream mixes for its encoder, frame by frame.
class MixedTap : public AudioCaptureDataCallback {
 public:
  void OnCaptureData(AudioFrame* frame) override {
    const auto* s = reinterpret_cast<const int16_t*>(frame->data);
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.emplace_back(s, s + frame->length / 2);
  }
  std::vector<std::vector<int16_t>> Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<int16_t>> frames_;
};

// Stands in for the audio engine: publish tracks go into a real local
// stream fed with capture every 20 ms (silence, or a talker's tone); the
// playout track is read every 20 ms (silence when none is attached or it
// runs dry).
class EngineRig : public ExternalAudioTrackTarget {
 public:
  EngineRig() {
    stream_->Init();
    stream_->AddMixedDataCallback(mixed_);
    stream_->SetEncodedDataPackWithULMAHeaderCallback(sink_);
    AudioPublishParams params;
    params.sample_rate = 48000;
    params.channels = 1;
    params.bitrate = 64000;
    params.audio_format = 11;
    stream_->Start(params);
  }
  ~EngineRig() override {
    StopClock();
    stream_->UnInit();
  }
  void StartClock() {
    clock_ = std::thread([this] { Run(); });
  }
  void StopClock() {
    stop_.store(true);
    if (clock_.joinable()) clock_.join();
  }

  void AddTrackerToLocalStream(std::weak_ptr<AudioTrackInterface> track) override {
    if (auto t = track.lock()) stream_->AddTrack(static_cast<int>(t->audio_track_id_), t);
  }
  void DelTrackerFromLocalStream(int track_id) override { stream_->RemoveTrack(track_id); }
  void AddTrackerToRemoteStream(std::weak_ptr<AudioTrackInterface> track) override {
    std::lock_guard<std::mutex> lock(mutex_);
    playout_ = track.lock();
  }
  void DelTrackerFromRemoteStream(int track_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (playout_ && static_cast<int>(playout_->audio_track_id_) == track_id) playout_.reset();
  }

  std::vector<int16_t> Heard() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
  }
  size_t HeardFrames() { return Heard().size() / 1920; }
  // The microphone says a tone of `hz` from its next frame on (0: silence).
  void SetMicTone(double hz) { mic_hz_.store(hz); }
  // The tone of each captured frame, in capture order.
  std::vector<double> MicTones() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mic_tones_;
  }
  std::vector<std::vector<int16_t>> Mixed() { return mixed_->Frames(); }
  // The sent packets decoded (mono), widened to stereo for the detector.
  std::vector<int16_t> Sent() {
    const auto mono = kivo::test::DecodeUlmaOpusPackets(sink_->Packets());
    std::vector<int16_t> stereo(mono.size() * 2);
    for (size_t i = 0; i < mono.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
    return stereo;
  }

 private:
  void Run() {
    AudioFrame format;
    format.sample_rate = 48000;
    format.channels = 2;
    format.bits_per_sample = 16;
    format.frame_len_ms = 20;
    auto next = std::chrono::steady_clock::now();
    uint32_t timestamp = 1000;
    while (!stop_.load()) {
      AudioFrame capture(1920);
      capture.length = 1920;
      capture.sample_rate = 48000;
      capture.channels = 1;
      capture.bits_per_sample = 16;
      capture.frame_len_ms = 20;
      capture.timestamp_ms = timestamp;
      timestamp += 20;
      const double hz = mic_hz_.load();
      auto* mic = reinterpret_cast<int16_t*>(capture.data);
      for (int i = 0; i < 960; ++i, ++mic_samples_) {
        mic[i] = hz > 0 ? static_cast<int16_t>(2000.0 * std::sin(2.0 * M_PI * hz * mic_samples_ / 48000.0)) : 0;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        mic_tones_.push_back(hz);
      }
      stream_->OnCaptureData(&capture);
      std::vector<int16_t> frame(1920, 0);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (playout_) {
          playout_->ReadData(&format, [&](AudioFrame* f) {
            std::copy_n(reinterpret_cast<const int16_t*>(f->data), std::min<size_t>(f->length / 2, 1920), frame.begin());
          });
        }
        heard_.insert(heard_.end(), frame.begin(), frame.end());
      }
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  }

  std::shared_ptr<LocalAudioStream> stream_ = std::make_shared<LocalAudioStream>();
  std::shared_ptr<PacketSink> sink_ = std::make_shared<PacketSink>();
  std::shared_ptr<MixedTap> mixed_ = std::make_shared<MixedTap>();
  std::atomic<double> mic_hz_{0};
  int64_t mic_samples_ = 0;  // clock thread
  std::vector<double> mic_tones_;
  std::mutex mutex_;
  std::shared_ptr<AudioTrackInterface> playout_;
  std::vector<int16_t> heard_;
  std::atomic<bool> stop_{false};
  std::thread clock_;
};

class MusicEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AudioEventDispatcher::GetInstance()->AddCallback(audio_events_);
    manager_->SetTrackTarget(rig_);
    manager_->SetNotifyCallback(0, events_);
    manager_->SetPublishOn(true);
    path_ = MarkerFile(dir_.file("marker.mp3"), 6.0, MusicFormat::kMp3);
    rig_->StartClock();
  }
  void TearDown() override {
    if (manager_->CheckBGMIsExist(1)) manager_->StopPlay(1);
    manager_->SetPublishOn(false);
    rig_->StopClock();
    AudioEventDispatcher::GetInstance()->RemoveCallback(audio_events_);
  }
  void Start(int loops) {
    AudioBGMParams params;
    params.path = path_;
    params.loopCount = loops;
    params.publish = true;
    manager_->StartPlayRange(1, 0, 0);
    ASSERT_TRUE(manager_->StartPlay(1, params));
  }

  AudioBGMManager* manager_ = AudioBGMManager::GetInstance();
  std::shared_ptr<EngineRig> rig_ = std::make_shared<EngineRig>();
  std::shared_ptr<MusicEvents> events_ = std::make_shared<MusicEvents>();
  std::shared_ptr<AudioEventLog> audio_events_ = std::make_shared<AudioEventLog>();
  TempDir dir_;
  std::string path_;
};

TEST_F(MusicEndToEndTest, LoopedMusicIsHeardAndSentTwiceInOrder) {
  Start(1);
  ASSERT_TRUE(WaitUntil([&] { return events_->Count("end") == 1; }, 60s));
  rig_->StopClock();

  const auto twice = Concat(MarkerSequence(0, 24), MarkerSequence(0, 24));
  EXPECT_EQ(MarkerRuns(rig_->Heard()), twice);
  EXPECT_EQ(MarkerRuns(rig_->Sent()), twice);

  const auto milestones = events_->Milestones();
  ASSERT_EQ(milestones.size(), 3u);
  EXPECT_EQ(milestones[0].kind, "start");
  EXPECT_EQ(milestones[0].a, 0);
  EXPECT_EQ(milestones[1].kind, "loop");
  EXPECT_EQ(milestones[1].a, 0);
  EXPECT_EQ(milestones[2].kind, "end");
  EXPECT_EQ(milestones[2].a, 0);
  // Progress within each pass moves forward in small steps and ends at the
  // duration. (Its position is what went into the tracks, which run up to
  // 400 ms ahead of what was heard, so a late timer on a loaded machine
  // shows as one larger step.)
  int64_t last = -1;
  int64_t widest = 0;
  int reports = 0;
  for (const auto& e : events_->All()) {
    if (e.kind == "loop") last = -1;
    if (e.kind != "progress") continue;
    ++reports;
    if (last >= 0) {
      EXPECT_GE(e.a, last);
      widest = std::max(widest, e.a - last);
    }
    last = e.a;
    EXPECT_NEAR(e.b, 6000, 100);
    EXPECT_LE(e.a, e.b);
  }
  EXPECT_EQ(last, events_->All()[events_->All().size() - 2].b);
  EXPECT_GE(reports, 12000 / 200);
  EXPECT_LE(widest, 1000);
  const auto started = audio_events_->Messages(10025);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_NE(started[0].find("AudioBGM: start mix bgm to play [sample_rate:48000 channels:2 bits:16]"),
            std::string::npos)
      << started[0];
  // An ended play is already stopped: only a stop of a playing one is
  // announced.
  EXPECT_TRUE(audio_events_->Messages(10026).empty());
  Start(0);
  ASSERT_TRUE(WaitUntil([&] { return events_->Count("start") == 2; }));
  manager_->StopPlay(1);
  ASSERT_TRUE(WaitUntil([&] { return audio_events_->Messages(10026).size() == 1; }));
  EXPECT_NE(audio_events_->Messages(10026)[0].find("AudioBGM: stop mix bgm to play [sample_rate:48000 channels:2 bits:16]"),
            std::string::npos);
}

TEST_F(MusicEndToEndTest, PauseLeavesAGapAndATimeSeekJumpsToItsMarker) {
  Start(0);
  ASSERT_TRUE(WaitUntil([&] {
    const auto runs = MarkerRuns(rig_->Heard());
    return std::find(runs.begin(), runs.end(), 3) != runs.end();
  }, 30s));
  manager_->Pause(1);
  const size_t paused_at = rig_->HeardFrames();
  ASSERT_TRUE(WaitUntil([&] { return rig_->HeardFrames() >= paused_at + 30; }, 30s));
  manager_->Resume(1);
  // Both the playout and the sent stream reach marker 6 before the seek (the
  // sent one may trail the playout under load).
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& pcm : {rig_->Heard(), rig_->Sent()}) {
      const auto runs = MarkerRuns(pcm);
      if (std::find(runs.begin(), runs.end(), 6) == runs.end()) return false;
    }
    return true;
  }, 30s));
  manager_->SeekToTime(1, 3000);
  ASSERT_TRUE(WaitUntil([&] { return events_->Count("end") == 1; }, 60s));
  rig_->StopClock();

  for (const auto& pcm : {rig_->Heard(), rig_->Sent()}) {
    const auto frames = kivo::test::DetectMarkers(pcm);
    // The pause: a stretch of at least 20 silent frames between markers.
    size_t first_music = 0;
    while (first_music < frames.size() && frames[first_music] < 0) ++first_music;
    size_t longest = 0;
    size_t run = 0;
    for (size_t i = first_music; i < frames.size(); ++i) {
      if (frames[i] >= 0) {
        longest = std::max(longest, run);
        run = 0;
      } else {
        ++run;
      }
    }
    EXPECT_GE(longest, 20u);
    // Before the seek the music runs from 0 on; after it, from marker 12 to
    // the end of the file (segments 12..23).
    const auto runs = MarkerRuns(pcm);
    const auto tail = MarkerSequence(12, 12);
    ASSERT_GE(runs.size(), tail.size() + 4);
    EXPECT_EQ(std::vector<int>(runs.end() - static_cast<long>(tail.size()), runs.end()), tail);
    EXPECT_EQ(std::vector<int>(runs.begin(), runs.begin() + 4), MarkerSequence(0, 4));
    const int before_jump = runs[runs.size() - tail.size() - 1];
    EXPECT_GE(before_jump, 6);
    EXPECT_LT(before_jump, 11) << "the seek skipped ahead";
  }
}


// Published music paused and resumed while the talker goes on: the talker
// says one tone before the pause, another during it and a third after it,
// over music of noise that lines up with itself at one lag only, so that
// each 20 ms frame the stream mixes for its encoder (and each one played
// locally) shows where in the file it comes from. After the resume the
// music goes on from the frame after the last one sent before the pause
// (no skip, no repeat), as loud as before (no burst), with the same lag
// behind the local playout as before the pause, and none of the talker's
// audio of before or during the pause is sent after it.
class MusicPauseTest : public MusicEndToEndTest, public ::testing::WithParamInterface<int> {
 protected:
  static constexpr int kFrame = 960;  // 20 ms at 48 kHz
  static constexpr double kBeforeHz = 8000, kDuringHz = 10000, kAfterHz = 12000;

  struct Place {
    int64_t pos = -1;  // sample of the file's channel, -1 where no music is found
    double corr = 0;
  };
  // Where in `ref` the frame `x` comes from, searched within `span`
  // samples of `expected` (anywhere when `expected` < 0).
  static Place Locate(const std::vector<int16_t>& ref, const int16_t* x, int64_t expected, int64_t span) {
    const int64_t from = expected < 0 ? 0 : std::max<int64_t>(0, expected - span);
    const int64_t to = expected < 0 ? static_cast<int64_t>(ref.size())
                                    : std::min<int64_t>(static_cast<int64_t>(ref.size()), expected + span + kFrame);
    Place p;
    if (to - from < kFrame) return p;
    const int lag = kivo::test::FindDelay(x, kFrame, ref.data() + from, static_cast<size_t>(to - from),
                                          static_cast<int>(to - from - kFrame));
    double xy = 0, xx = 0, yy = 0;
    for (int i = 0; i < kFrame; ++i) {
      const double a = x[i], b = ref[static_cast<size_t>(from + lag + i)];
      xy += a * b;
      xx += a * a;
      yy += b * b;
    }
    p.corr = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
    if (p.corr >= 0.7) p.pos = from + lag;
    return p;
  }
  // The places of `frames[begin, end)`, each searched within a second of
  // the file's frame after the last one found.
  static std::vector<Place> Track(const std::vector<int16_t>& ref, const std::vector<std::vector<int16_t>>& frames,
                                  size_t begin, size_t end) {
    std::vector<Place> out(frames.size());
    int64_t last = -1;
    for (size_t i = begin; i < end && i < frames.size(); ++i) {
      if (frames[i].size() < static_cast<size_t>(kFrame)) continue;
      out[i] = Locate(ref, frames[i].data(), last < 0 ? -1 : last + kFrame, 48000);
      if (out[i].pos >= 0) last = out[i].pos;
    }
    return out;
  }
  static double RmsOf(const std::vector<int16_t>& x) { return kivo::test::RmsDbfs(x.data(), x.size()); }
  static std::vector<std::vector<int16_t>> LeftFrames(const std::vector<int16_t>& stereo) {
    std::vector<std::vector<int16_t>> out(stereo.size() / (2 * kFrame));
    for (size_t f = 0; f < out.size(); ++f) {
      out[f].resize(kFrame);
      for (int i = 0; i < kFrame; ++i) out[f][static_cast<size_t>(i)] = stereo[(f * kFrame + i) * 2];
    }
    return out;
  }
};

TEST_P(MusicPauseTest, TheMusicGoesOnWhereItPausedAndNothingOfThePauseIsSentLate) {
  const int pause_frames = GetParam() / 20;
  kivo::test::MusicParams music;
  music.noise = true;
  music.seconds = 12.0;
  path_ = dir_.file("noise.wav");
  ASSERT_TRUE(kivo::test::WriteMusicFile(path_, music));
  const std::vector<int16_t> stereo_ref = kivo::test::MarkerSignal(music);
  std::vector<int16_t> ref(stereo_ref.size() / 2);
  for (size_t i = 0; i < ref.size(); ++i) ref[i] = stereo_ref[2 * i];

  rig_->SetMicTone(kBeforeHz);
  Start(0);
  ASSERT_TRUE(WaitUntil([&] { return events_->Count("start") == 1; }, 30s));
  // Two seconds of music and talk before the pause.
  const size_t started = rig_->MicTones().size();
  ASSERT_TRUE(WaitUntil([&] { return rig_->MicTones().size() >= started + 100; }, 60s));
  // The player takes the pause and the resume on its control queue: the
  // frames are counted from when it has taken each (under load the queue
  // can run a few hundred ms after the call while the clock mixes on).
  const auto player = manager_->GetPlayer(1);
  ASSERT_NE(player, nullptr);
  manager_->Pause(1);
  rig_->SetMicTone(kDuringHz);
  ASSERT_TRUE(WaitUntil([&] { return player->GetState() == zvmorvik::audio::AudioBGMPlayer::kPaused; }, 30s));
  const size_t paused = rig_->MicTones().size();
  ASSERT_TRUE(WaitUntil([&] { return rig_->MicTones().size() >= paused + static_cast<size_t>(pause_frames); }, 60s));
  rig_->SetMicTone(kAfterHz);
  manager_->Resume(1);
  ASSERT_TRUE(WaitUntil([&] { return player->GetState() == zvmorvik::audio::AudioBGMPlayer::kPlaying; }, 30s));
  const size_t resumed = rig_->MicTones().size();
  // Three seconds after the resume (the clock runs on until all of them are
  // mixed and played).
  ASSERT_TRUE(WaitUntil([&] { return rig_->Mixed().size() >= resumed + 150 && rig_->HeardFrames() >= resumed + 150; }, 60s));
  rig_->StopClock();

  const auto tones = rig_->MicTones();
  const auto mixed = rig_->Mixed();
  const auto heard = LeftFrames(rig_->Heard());
  ASSERT_GE(mixed.size(), resumed + 150);

  // The talker: each frame mixed carries the tone captured with it, from
  // the resume on none of before or during the pause.
  int stale_talk = 0, own_talk = 0;
  for (size_t i = resumed; i < resumed + 150; ++i) {
    const double before = kivo::test::ToneAmplitude(mixed[i].data(), mixed[i].size(), 48000, kBeforeHz);
    const double during = kivo::test::ToneAmplitude(mixed[i].data(), mixed[i].size(), 48000, kDuringHz);
    const double own = kivo::test::ToneAmplitude(mixed[i].data(), mixed[i].size(), 48000, tones[i]);
    stale_talk += before > 0.02 || during > 0.02;
    own_talk += own > 0.04;
  }
  EXPECT_EQ(stale_talk, 0) << "frames after the resume carrying talk from before or during the pause";
  EXPECT_EQ(own_talk, 150) << "frames after the resume carrying the talk captured with them";

  // The music, sent and heard.
  const size_t from = started + 25, to = resumed + 150;
  const auto sent_at = Track(ref, mixed, from, to);
  const auto heard_at = Track(ref, heard, from, to);
  // The last frame of music before the pause and the first after it.
  auto edges = [&](const std::vector<Place>& at, size_t* last, size_t* first) {
    *last = *first = 0;
    for (size_t i = from; i < resumed; ++i) {
      if (at[i].pos >= 0) *last = i;
    }
    for (size_t i = resumed; i < to; ++i) {
      if (at[i].pos >= 0) {
        *first = i;
        break;
      }
    }
  };
  for (const auto* at : {&sent_at, &heard_at}) {
    SCOPED_TRACE(at == &sent_at ? "sent" : "heard");
    size_t last = 0, first = 0;
    edges(*at, &last, &first);
    ASSERT_GT(last, from) << "no music before the pause";
    ASSERT_GE(first, resumed) << "no music after the resume";
    ASSERT_GT((*at)[first].pos, 0) << "no music after the resume";
    EXPECT_LT(last, paused + 5) << "music went on " << (last - paused) * 20 << " ms after the pause";
    // Resumed where it paused: the next 20 ms of the file.
    EXPECT_NEAR((*at)[first].pos - (*at)[last].pos, kFrame, kFrame / 2)
        << "the music after the resume is " << ((*at)[first].pos - (*at)[last].pos - kFrame) / 48 << " ms off";
    // And runs on from there, frame after frame, for two seconds.
    int off = 0;
    for (size_t i = first; i < first + 100 && i < to; ++i) {
      off += (*at)[i].pos < 0 || (*at)[i].pos != (*at)[first].pos + static_cast<int64_t>(i - first) * kFrame;
    }
    EXPECT_EQ(off, 0) << "frames of the two seconds after the resume not where the music had reached";
    EXPECT_LT(first, resumed + 10) << "the music came back " << (first - resumed) * 20 << " ms after the resume";
  }
  // No burst: the first 200 ms sent after the resume is as loud as the
  // music before the pause.
  size_t last_sent = 0, first_sent = 0;
  edges(sent_at, &last_sent, &first_sent);
  std::vector<double> before_levels;
  for (size_t i = last_sent - 50; i < last_sent; ++i) before_levels.push_back(RmsOf(mixed[i]));
  std::nth_element(before_levels.begin(), before_levels.begin() + 25, before_levels.end());
  for (size_t i = first_sent; i < first_sent + 10; ++i) {
    EXPECT_LT(RmsOf(mixed[i]), before_levels[25] + 3.0) << "frame " << i - first_sent << " after the resume";
  }
  // The sent music's lag behind the local playout, before and after.
  auto lag = [&](size_t a, size_t b) {
    std::vector<int64_t> d;
    for (size_t i = a; i < b; ++i) {
      if (sent_at[i].pos >= 0 && heard_at[i].pos >= 0) d.push_back(heard_at[i].pos - sent_at[i].pos);
    }
    if (d.empty()) return int64_t{-1000000};
    std::nth_element(d.begin(), d.begin() + static_cast<long>(d.size() / 2), d.end());
    return d[d.size() / 2];
  };
  const int64_t lag_before = lag(last_sent - 50, last_sent), lag_after = lag(first_sent + 25, first_sent + 100);
  printf("music pause %d ms: sent %lld ms behind the playout before the pause, %lld ms after\n", GetParam(),
         static_cast<long long>(lag_before / 48), static_cast<long long>(lag_after / 48));
  EXPECT_NEAR(lag_after, lag_before, kFrame) << "ms behind the playout before: " << lag_before / 48
                                              << ", after: " << lag_after / 48;
}

INSTANTIATE_TEST_SUITE_P(Routes, MusicPauseTest, ::testing::Values(500, 3000),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 500 ? std::string("HalfSecond") : std::string("ThreeSeconds");
                         });

}  // namespace
}  // namespace zvmorvik::audio
