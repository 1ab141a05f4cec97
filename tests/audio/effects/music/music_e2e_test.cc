// Background music end to end: the music manager plays a generated MP3
// marker file; its publish track goes into a real LocalAudioStream that
// encodes Opus, its playout track is drained on a 20 ms clock, as the
// engine does. Both what is sent (decoded again) and what is heard must
// carry the marker sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// Stands in for the audio engine: publish tracks go into a real local
// stream fed with silent capture every 20 ms; the playout track is read
// every 20 ms (silence when none is attached or it runs dry).
class EngineRig : public ExternalAudioTrackTarget {
 public:
  EngineRig() {
    stream_->Init();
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

}  // namespace
}  // namespace zvmorvik::audio
