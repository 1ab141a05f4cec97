/*
 * Feeds application PCM into up to two queues, one for publishing and one for local playout.
 * Enabling creates a queue and hands it to the track target, which by default forwards to the
 * engine singleton; disabling detaches and drops it. Pushed frames go into whichever queues exist
 * at that moment. The two mutexes are taken one after the other and never nested, so neither path
 * waits on the other while holding a lock.
 */
#include "audio/engine/audio_sub_stream_apple.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "audio/engine/audio_engine.h"
#include "audio/engine/audio_event.h"
#include "audio/engine/audio_event_codes.h"
#include "audio/engine/audio_track.h"
#include "base/log/zvc_log.h"

namespace zvmorvik::audio {
namespace {

constexpr const char* kTag = "AudioEngine:AudioEngine";

class EngineTrackTarget : public ExternalAudioTrackTarget {
 public:
  void AddTrackerToLocalStream(std::weak_ptr<AudioTrackInterface> track) override {
    AudioEngine::GetInstance()->AddTrackerToLocalStream(std::move(track));
  }
  void DelTrackerFromLocalStream(int track_id) override {
    AudioEngine::GetInstance()->DelTrackerFromLocalStream(track_id);
  }
  void AddTrackerToRemoteStream(std::weak_ptr<AudioTrackInterface> track) override {
    AudioEngine::GetInstance()->AddTrackerToRemoteStream(std::move(track));
  }
  void DelTrackerFromRemoteStream(int track_id) override {
    AudioEngine::GetInstance()->DelTrackerFromRemoteStream(track_id);
  }
};

}  // namespace

AudioSubStreamApple::AudioSubStreamApple()
    : AudioSubStreamApple(std::make_shared<EngineTrackTarget>()) {}

AudioSubStreamApple::AudioSubStreamApple(std::shared_ptr<ExternalAudioTrackTarget> target)
    : target_(std::move(target)) {}

AudioSubStreamApple::~AudioSubStreamApple() {
  // The flag drops first, so IsPublishEnable already reads false while the tracks are being
  // detached.
  publish_enabled_.store(false);
  UpdatePublishTrack(false);
  UpdatePlayoutTrack(false);
}

void AudioSubStreamApple::EnableMixExternalAudioFrame(bool publish, bool playout) {
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s enableMixExternalAudioFrame:%d %d", kTag,
          publish ? 1 : 0, playout ? 1 : 0);
  {
    // The inner block ends the event helper's life before the flags and tracks change.
    morvik::AudioEventNotifyHelper event(0, kAudioEventStartAppendExternalAudio, "audio|Event|local|",
                                         nullptr);
    event.message << "AudioDevice: start append external audio frame" << " [enable:" << (publish ? 1 : 0)
                  << "," << (playout ? 1 : 0) << "]";
  }
  publish_enabled_.store(publish);
  playout_enabled_.store(playout);
  UpdatePublishTrack(publish);
  UpdatePlayoutTrack(playout);
}

// Acts on a change only: enabling with a track present, or disabling without one, does nothing, so
// repeated calls keep the queued audio.
void AudioSubStreamApple::UpdatePublishTrack(bool enable) {
  std::lock_guard<ZVCMutex> lock(publish_mutex_);
  if (!enable && publish_track_) {
    // The id is read from the track, so detaching has to come before the reset.
    if (target_) target_->DelTrackerFromLocalStream(static_cast<int>(publish_track_->audio_track_id_));
    publish_track_.reset();
  } else if (enable && !publish_track_) {
    publish_track_ = std::make_shared<AudioTrackBase>(kTrackBytes);
    // The target receives a weak_ptr; publish_track_ is the owning reference that keeps the track
    // alive.
    if (target_) target_->AddTrackerToLocalStream(publish_track_);
  }
}

void AudioSubStreamApple::UpdatePlayoutTrack(bool enable) {
  std::lock_guard<ZVCMutex> lock(playout_mutex_);
  if (!enable && playout_track_) {
    if (target_) target_->DelTrackerFromRemoteStream(static_cast<int>(playout_track_->audio_track_id_));
    playout_track_.reset();
  } else if (enable && !playout_track_) {
    playout_track_ = std::make_shared<AudioTrackBase>(kTrackBytes);
    if (target_) target_->AddTrackerToRemoteStream(playout_track_);
  }
}

int AudioSubStreamApple::MixExternalAudioFrame(const AudioFrame* frame) {
  int result = kNoTrack;
  // The track is taken by reference, so the shared_ptr itself is read under its mutex and cannot
  // be reset halfway through by a disable call.
  auto feed = [&](ZVCMutex& mutex, const std::shared_ptr<AudioTrackBase>& track) {
    std::lock_guard<ZVCMutex> lock(mutex);
    if (!track) return;
    if (frame) track->WriteData(frame);
    const int buffered = track->AvailableReadDurationInMs();
    // The sentinel needs its own case, as min(-4, 40) would stay -4. With 40 ms and 25 ms queued
    // the result goes from -4 to 40 to 25.
    result = result == kNoTrack ? buffered : std::min(result, buffered);
  };
  feed(publish_mutex_, publish_track_);
  feed(playout_mutex_, playout_track_);
  return result;
}

void AudioSubStreamApple::ClearTrackData() {
  {
    std::lock_guard<ZVCMutex> lock(publish_mutex_);
    if (publish_track_) publish_track_->Clear();
  }
  std::lock_guard<ZVCMutex> lock(playout_mutex_);
  if (playout_track_) playout_track_->Clear();
}

}  // namespace zvmorvik::audio
