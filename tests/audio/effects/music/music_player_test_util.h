// Helpers of the music player and manager tests: a recording event
// receiver, an audio-event listener, a drain thread that plays a track out
// like the engine's mixer does, marker-run analysis, a recording track
// target and the player fixture.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/effects/music/audio_bgm_player.h"
#include "audio/effects/music/audio_bgm_types.h"
#include "audio/engine/audio_event.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/audio_track.h"
#include "audio/engine/audio_track_target.h"
#include "support/music_files.h"
#include "support/test_support.h"

namespace kivo::test {

struct MusicEvent {
  std::string kind;  // "start", "progress", "loop", "end"
  int64_t id = 0;
  int64_t a = 0;  // error code, position or loops left
  int64_t b = 0;  // total duration
  std::string msg;
  int playout_queued = -1;  // bytes queued for playout when "end" came
};

class MusicEvents : public zvmorvik::audio::AudioBGMNotifyCallback {
 public:
  // Read at "end" to see how much was still queued for playout.
  std::shared_ptr<zvmorvik::audio::AudioTrackBase> playout;

  void OnPlayStart(int64_t id, int32_t code, const std::string& msg) override { Add({"start", id, code, 0, msg}); }
  void OnPlayProgress(int64_t id, int64_t cur, int64_t total) override { Add({"progress", id, cur, total, ""}); }
  void OnPlayLoop(int64_t id, int64_t remain) override { Add({"loop", id, remain, 0, ""}); }
  void OnPlayEnd(int64_t id, int32_t code, const std::string& msg) override {
    MusicEvent e{"end", id, code, 0, msg};
    if (playout) e.playout_queued = playout->AvailableReadSize();
    Add(e);
  }

  std::vector<MusicEvent> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  int Count(const std::string& kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(events_.begin(), events_.end(), [&](const MusicEvent& e) { return e.kind == kind; }));
  }
  // Events other than progress, in order.
  std::vector<MusicEvent> Milestones() {
    std::vector<MusicEvent> out;
    for (const auto& e : All()) {
      if (e.kind != "progress") out.push_back(e);
    }
    return out;
  }

 private:
  void Add(const MusicEvent& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(e);
  }
  std::mutex mutex_;
  std::vector<MusicEvent> events_;
};

class AudioEventLog : public zvmorvik::basic::EventCallback {
 public:
  void OnEvent(const std::string&, int code, const std::string& msg, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.emplace_back(code, msg);
  }
  void OnError(const std::string&, int, const std::string&, const std::string&) override {}
  std::vector<std::string> Messages(int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [c, m] : events_) {
      if (c == code) out.push_back(m);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> events_;
};

// Reads 20 ms frames of 48 kHz stereo from a track every `period` and keeps
// them, as the playout mixer would (faster than real time when period < 20 ms).
// A `follower` (the publish track beside the playout one) is emptied on the
// same thread after each read: the player writes both together, paced by the
// playout track's room, so the follower never holds more than the playout
// track can, however the test's threads are scheduled (a drainer of its own,
// starved under load, let the publish track fill and drop its oldest audio).
class TrackDrainer {
 public:
  TrackDrainer(std::shared_ptr<zvmorvik::audio::AudioTrackBase> track, std::chrono::milliseconds period,
               std::shared_ptr<zvmorvik::audio::AudioTrackBase> follower = nullptr)
      : track_(std::move(track)), follower_(std::move(follower)), period_(period), thread_([this] { Run(); }) {}
  ~TrackDrainer() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::vector<int16_t> Pcm() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pcm_;
  }
  size_t Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pcm_.size() / 1920;
  }
  std::vector<int16_t> FollowerPcm() {
    std::lock_guard<std::mutex> lock(mutex_);
    return follower_pcm_;
  }

 private:
  void Run() {
    zvmorvik::AudioFrame format;
    format.sample_rate = 48000;
    format.channels = 2;
    format.bits_per_sample = 16;
    format.frame_len_ms = 20;
    while (!stop_.load()) {
      track_->ReadData(&format, [this](zvmorvik::AudioFrame* f) {
        const auto* s = reinterpret_cast<const int16_t*>(f->data);
        std::lock_guard<std::mutex> lock(mutex_);
        pcm_.insert(pcm_.end(), s, s + f->length / 2);
      });
      while (follower_ != nullptr && follower_->ReadData(&format, [this](zvmorvik::AudioFrame* f) {
               const auto* s = reinterpret_cast<const int16_t*>(f->data);
               std::lock_guard<std::mutex> lock(mutex_);
               follower_pcm_.insert(follower_pcm_.end(), s, s + f->length / 2);
             }) > 0) {
      }
      std::this_thread::sleep_for(period_);
    }
  }
  std::shared_ptr<zvmorvik::audio::AudioTrackBase> track_;
  std::shared_ptr<zvmorvik::audio::AudioTrackBase> follower_;
  std::chrono::milliseconds period_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<int16_t> pcm_;
  std::vector<int16_t> follower_pcm_;
  std::thread thread_;
};

// The marker segments heard, in order: runs of at least two frames of one
// marker, repeats collapsed, frames without a marker skipped.
inline std::vector<int> MarkerRuns(const std::vector<int16_t>& stereo48k) {
  const std::vector<int> frames = DetectMarkers(stereo48k);
  std::vector<int> runs;
  for (size_t i = 0; i < frames.size();) {
    size_t j = i;
    while (j < frames.size() && frames[j] == frames[i]) ++j;
    if (frames[i] >= 0 && j - i >= 2 && (runs.empty() || runs.back() != frames[i])) runs.push_back(frames[i]);
    i = j;
  }
  return runs;
}

// Segments first..first+count-1 of a marker file, as MarkerRuns reports them.
inline std::vector<int> MarkerSequence(int first, int count) {
  std::vector<int> out;
  for (int k = first; k < first + count; ++k) out.push_back(k % 16);
  return out;
}

inline std::vector<int> Concat(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Records what is attached where, by track id.
class RecordingTrackTarget : public zvmorvik::audio::ExternalAudioTrackTarget {
 public:
  void AddTrackerToLocalStream(std::weak_ptr<zvmorvik::audio::AudioTrackInterface> track) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto t = track.lock()) local_[static_cast<int>(t->audio_track_id_)] = t;
  }
  void DelTrackerFromLocalStream(int track_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    local_.erase(track_id);
  }
  void AddTrackerToRemoteStream(std::weak_ptr<zvmorvik::audio::AudioTrackInterface> track) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto t = track.lock()) remote_[static_cast<int>(t->audio_track_id_)] = t;
  }
  void DelTrackerFromRemoteStream(int track_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    remote_.erase(track_id);
  }
  size_t LocalCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return local_.size();
  }
  size_t RemoteCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return remote_.size();
  }
  bool HasLocal(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return local_.count(id) != 0;
  }
  bool HasRemote(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return remote_.count(id) != 0;
  }

 private:
  std::mutex mutex_;
  std::map<int, std::shared_ptr<zvmorvik::audio::AudioTrackInterface>> local_;
  std::map<int, std::shared_ptr<zvmorvik::audio::AudioTrackInterface>> remote_;
};

// Writes a marker file and fails the test when it cannot.
inline std::string MarkerFile(const std::string& path, double seconds, MusicFormat format = MusicFormat::kWav16) {
  MusicParams file;
  file.format = format;
  file.seconds = seconds;
  EXPECT_TRUE(WriteMusicFile(path, file)) << path;
  return path;
}

// A player with an event recorder; its tracks are drained by the tests.
class MusicPlayerFixture : public ::testing::Test {
 protected:
  void SetUp() override { Make(nullptr); }
  void TearDown() override {
    if (player_) player_->Uninitialize();
  }
  void Make(std::shared_ptr<zvmorvik::audio::AudioEffectorProcessor> effects) {
    if (player_) player_->Uninitialize();
    player_ = std::make_shared<zvmorvik::audio::AudioBGMPlayer>(std::move(effects));
    player_->Initialize();
    events_ = std::make_shared<MusicEvents>();
    events_->playout = player_->GetPlayoutAudioTrack();
    player_->SetNotifyCallback(7, events_);
  }
  void Start(const std::string& path, int loops = 0, bool publish = true, bool preload = false,
             bool short_file = false) {
    zvmorvik::AudioBGMParams params;
    params.path = path;
    params.loopCount = loops;
    params.publish = publish;
    params.preload = preload;
    params.isShortFile = short_file;
    player_->StartPlay(params);
  }
  // Waits until the player's thread has run every task queued before (a
  // seek, say): the public calls only queue their work there.
  bool Settle() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    if (!player_->RunOnPlayerThreadForTesting([done] { done->store(true); })) return false;
    return WaitUntil([&] { return done->load(); });
  }
  bool WaitEnd(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return WaitUntil([&] { return events_->Count("end") > 0; }, timeout);
  }

  TempDir dir_;
  std::shared_ptr<zvmorvik::audio::AudioBGMPlayer> player_;
  std::shared_ptr<MusicEvents> events_;
};

}  // namespace kivo::test
