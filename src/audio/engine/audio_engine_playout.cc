// The engine's playout side: remote users, playout tracks, the rules that
// start and stop device playout and the remote stream, custom rendering,
// the mixed-all callback and the dump file.
#include <utility>

#include "audio/device/audio_device_interface.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/audio_event_codes.h"
#include "audio/engine/audio_file_write_stream.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/audio_track.h"
#include "audio/engine/local_audio_stream.h"
#include "audio/engine/remote_audio_stream.h"
#include "audio/engine/track_mixer.h"
#include "audio/jitter/stream_selector.h"
#include "base/event/zvc_event_recorder.h"
#include "base/log/zvc_log.h"

namespace zvmorvik::audio {
namespace {

// Feeds received packets and per-user settings into the remote stream and decides when the device
// plays the result. Starting a user or adding a track starts the stream and, unless custom
// rendering is on, the device, which takes its audio from the stream through a callback. Removing
// one stops both only when nothing is left to play and no kept mixed playout callback is alive.
// Under custom rendering the host fetches the mix itself. The mixed-all mixer and the dump file
// attach to the local and remote streams as further listeners.
constexpr char kTag[] = "AudioEngine:AudioEngine";

#define AE_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

}  // namespace

// ---- Remote users ----

void AudioEngine::AppendRemoteAudioData(const std::string& user_id, const ZVSAudioFrame& frame) {
  // The shared pointer is copied under the lock and called after it is released. The receiver may
  // therefore call setters that take seam_mutex_ themselves, and it stays alive if another thread
  // replaces it during the call.
  std::shared_ptr<RemotePacketReceiver> receiver;
  {
    std::lock_guard<std::mutex> lock(seam_mutex_);
    receiver = receiver_;
  }
  // Both the pointer and the function in it are tested, because calling an empty std::function
  // throws.
  if (receiver && *receiver) {
    (*receiver)(user_id, frame);
    // An installed receiver takes the packet in place of the stream, so nothing is decoded or
    // played from it.
    return;
  }
  GetRemoteAudioStream()->AppendRemoteAudioData(user_id, frame);
}

void AudioEngine::StartRemoteAudio(const std::string& user_id, bool is_realtime) {
  AE_LOG(kLevelInfo, "%s StartRemoteAudio uid:%s", kTag, user_id.c_str());
  // Playout is brought up first; StartAudioPlay does not look at the number of users, so it also
  // works for the first one.
  StartAudioPlay();
  auto remote = GetRemoteAudioStream();
  // The stored mode is applied at each start and before the user is started, so a stream that was
  // created only just now has it too.
  remote->EnableLowLatencyMode(low_latency_.load());
  remote->StartRemoteAudio(user_id, is_realtime);
  // Read after the start, so that the device is told the count as it stands with this user
  // handled.
  device()->SetDownStreamNumber(remote->GetRemoteAudioCount());
}

void AudioEngine::StopRemoteAudio(const std::string& user_id) {
  AE_LOG(kLevelInfo, "%s StopRemoteAudio uid:%s", kTag, user_id.c_str());
  auto remote = GetRemoteAudioStream();
  remote->StopRemoteAudio(user_id);
  // Two different counts are used here: GetPlayoutAudioCount decides whether playout ends,
  // GetRemoteAudioCount is what the device is told. Both stop helpers check the playout count
  // again and also respect a kept mixed playout callback.
  if (remote->GetPlayoutAudioCount() == 0) {
    StopRemoteStreamInternal();
    StopAudioPlay();
  }
  device()->SetDownStreamNumber(remote->GetRemoteAudioCount());
}

void AudioEngine::StopAllRemoteAudio() {
  AE_LOG(kLevelInfo, "%s StopAllRemoteAudio", kTag);
  auto remote = GetRemoteAudioStream();
  remote->StopAllRemoteAudio();
  // Stopping all users need not silence the device: if the stream still counts something to play,
  // both it and the device go on.
  if (remote->GetPlayoutAudioCount() == 0) {
    StopRemoteStreamInternal();
    StopAudioPlay();
  }
}

void AudioEngine::MuteRemoteAudio(const std::string& user_id, bool mute) {
  AE_LOG(kLevelInfo, "%s MuteRemoteAudio uid:%s mute:%d", kTag, user_id.c_str(), mute);
  GetRemoteAudioStream()->MuteRemoteAudio(user_id, mute);
  ZVCEventRecorder::getInstance()->addEventMsg(user_id, ZVEEventPlayMute, mute ? 1u : 0u, ZVCEventRecorder::kNoParam,
                                               "", KivoStreamTypeNone);
}

void AudioEngine::AddTrackerToRemoteStream(std::weak_ptr<AudioTrackInterface> track) {
  AE_LOG(kLevelInfo, "%s AddTrackerToRemoteStream", kTag);
  // The strong reference is held to the end of the method, so the track cannot be destroyed
  // between this check and AddTrack.
  std::shared_ptr<AudioTrackInterface> alive = track.lock();
  // Returning here keeps an expired track from starting playout that nothing would feed.
  if (!alive) {
    AE_LOG(kLevelError, "%s AddTrackerToRemoteStream audio_track is null pointer", kTag);
    return;
  }
  StartAudioPlay();
  // The track's own id is the key under which DelTrackerFromRemoteStream removes it later.
  GetRemoteAudioStream()->AddTrack(static_cast<int>(alive->audio_track_id_), alive);
}

void AudioEngine::DelTrackerFromRemoteStream(int track_id) {
  AE_LOG(kLevelInfo, "%s DelTrackerFromRemoteStream track_id:%d", kTag, track_id);
  auto remote = GetRemoteAudioStream();
  remote->RemoveTrack(track_id);
  // Playout goes on while a user or another track still counts; with the count at 0 the device and
  // the stream are stopped, unless a kept callback holds them.
  if (remote->GetPlayoutAudioCount() == 0) {
    StopAudioPlay();
    StopRemoteStreamInternal();
  }
}

void AudioEngine::SetMaxSelectedPlayStreams(unsigned count) {
  // The limit lives in the process-wide StreamSelector, not in the remote stream, so setting it
  // creates no stream.
  StreamSelector::GetInstance()->SetMaxSelectedStreams(static_cast<int>(count));
}

// ---- Forwarders to the remote stream ----

void AudioEngine::MuteRemoteAudioInSpeaker(const std::string& user_id, bool mute) {
  AE_LOG(kLevelInfo, "%s MuteRemoteAudioInSpeaker uid:%s mute:%d", kTag, user_id.c_str(), mute);
  GetRemoteAudioStream()->MuteRemoteAudioInSpeaker(user_id, mute);
}

// Like the other setters that go through GetRemoteAudioStream, this creates the stream when there
// is none, so a setting can come before the first user.
void AudioEngine::ResetRemoteUserChoices(const std::string& user_id) {
  GetRemoteAudioStream()->ResetRemoteUserChoices(user_id);
}

void AudioEngine::MuteAllRemoteAudio(bool mute) {
  AE_LOG(kLevelInfo, "%s MuteAllRemoteAudioPlay mute:%d", kTag, mute);
  GetRemoteAudioStream()->MuteAllRemoteAudio(mute);
}

bool AudioEngine::IsRemoteAudioPlaying(const std::string& user_id) {
  AE_LOG(kLevelInfo, "%s IsRemoteAudioPlaying uid:%s", kTag, user_id.c_str());
  // Queries use the stream only if it exists, so asking has no side effect; without a stream
  // nobody is playing and the answer is false.
  auto remote = remote_stream_if_any();
  return remote ? remote->IsRemoteAudioPlaying(user_id) : false;
}

void AudioEngine::SetPlayoutDataCallbackFormat(const DataCallbackFormat& format) {
  GetRemoteAudioStream()->SetPlayoutDataCallbackFormat(format);
}

void AudioEngine::SetRemoteStreamDataCallback(const std::string& user_id,
                                              std::weak_ptr<RemoteAudioStreamDataCallback> callback) {
  AE_LOG(kLevelInfo, "%s SetRemoteStreamDataCallback uid:%s", kTag, user_id.c_str());
  GetRemoteAudioStream()->SetRemoteStreamDataCallback(user_id, std::move(callback));
}

void AudioEngine::SetRemoteStreamDataCallbackFormat(const std::string& user_id, const DataCallbackFormat& format) {
  GetRemoteAudioStream()->SetRemoteStreamDataCallbackFormat(user_id, format);
}

void AudioEngine::SetRemoteAudioEventCallback(const std::string& user_id,
                                              std::weak_ptr<AudioJitterBufferCallback> callback) {
  AE_LOG(kLevelInfo, "%s SetRemoteAudioEventCallback uid:%s", kTag, user_id.c_str());
  GetRemoteAudioStream()->SetRemoteAudioEventCallback(user_id, std::move(callback));
}

void AudioEngine::SetMixingPlayoutVolume(int volume) { GetRemoteAudioStream()->SetPlayoutVolume(volume); }

int AudioEngine::GetMixingPlayoutVolume() {
  auto remote = remote_stream_if_any();
  // 0 is also the answer when no stream exists, so a caller cannot tell that case from a volume
  // set to 0.
  return remote ? remote->GetPlayoutVolume() : 0;
}

int AudioEngine::GetMixingPlayoutVolumeLevel() {
  auto remote = remote_stream_if_any();
  return remote ? remote->GetPlayoutVolumeLevel() : 0;
}

void AudioEngine::SetRemotePlayoutVolume(const std::string& user_id, int volume) {
  GetRemoteAudioStream()->SetRemotePlayVolume(user_id, volume);
}

int AudioEngine::GetRemotePlayoutVolume(const std::string& user_id) {
  auto remote = remote_stream_if_any();
  return remote ? remote->GetRemoteAudioVolume(user_id) : 0;
}

int AudioEngine::GetRemotePlayoutVolumeLevel(const std::string& user_id) {
  auto remote = remote_stream_if_any();
  return remote ? remote->GetRemoteAudioVolumeLevel(user_id) : 0;
}

// The per-user setters also keep their last value for the room's tests.
void AudioEngine::SetRemoteAudioCacheParams(const std::string& user_id, const AudioCacheParams& params) {
  {
    // The block ends the lock before the stream is called, so seam_mutex_ is not held while the
    // stream takes its own locks.
    std::lock_guard<std::mutex> lock(seam_mutex_);
    // operator[] creates the user's entry on the first setting; the optional fields that were not
    // set stay empty.
    settings_[user_id].cache_params = params;
  }
  GetRemoteAudioStream()->SetRemoteAudioCacheParams(user_id, params);
}

void AudioEngine::SetRemoteAudioNetEQParams(const std::string& user_id, const AudioNetEQParams& params) {
  {
    std::lock_guard<std::mutex> lock(seam_mutex_);
    settings_[user_id].neteq_params = params;
  }
  GetRemoteAudioStream()->SetRemoteAudioNetEQParams(user_id, params);
}

void AudioEngine::GetRemoteAudioStatus(const std::string& user_id, AudioSyncInfo& info) {
  // Without a remote stream info is left as the caller passed it, so the caller should initialise
  // it.
  if (auto remote = remote_stream_if_any()) remote->GetRemoteAudioStatus(user_id, info);
}

void AudioEngine::SetRemoteAudioBlockThreshold(const std::string& user_id, int threshold_ms) {
  {
    std::lock_guard<std::mutex> lock(seam_mutex_);
    settings_[user_id].block_threshold_ms = threshold_ms;
  }
  GetRemoteAudioStream()->SetRemoteAudioBlockThreshold(user_id, threshold_ms);
}

void AudioEngine::SetRemoteAudioSenderMuted(const std::string& user_id, bool muted) {
  // Creates no stream: when there is none, the sender's mute state is dropped and not kept for
  // later.
  if (auto remote = remote_stream_if_any()) remote->SetRemoteAudioSenderMuted(user_id, muted);
}

void AudioEngine::SetRemoteAudioJitterCycle(const std::string& user_id, int cycle_ms) {
  GetRemoteAudioStream()->SetRemoteAudioJitterCycle(user_id, cycle_ms);
}

void AudioEngine::SetRTTAndUpdateNetEQ(int rtt_ms) {
  {
    // The lock covers only the stored value. The stream call below takes the jitter-buffer mutexes
    // and must run with no engine lock held.
    std::lock_guard<std::mutex> lock(seam_mutex_);
    rtt_ms_ = rtt_ms;
  }
  GetRemoteAudioStream()->SetRTTAndUpdateNetEQ(rtt_ms);
}

void AudioEngine::ResetRemoteAudioObsoleteStatus(const std::string& user_id) {
  {
    std::lock_guard<std::mutex> lock(seam_mutex_);
    // A new entry starts at 0, so the first reset for a user makes it 1 and the second makes it 2.
    ++settings_[user_id].reset_obsolete_count;
  }
  GetRemoteAudioStream()->ResetRemoteAudioObsoleteStatus(user_id);
}

void AudioEngine::SetRemoteAudioAVSyncDelay(const std::string& user_id, int delay_ms) {
  {
    std::lock_guard<std::mutex> lock(seam_mutex_);
    settings_[user_id].av_sync_delay_ms = delay_ms;
  }
  GetRemoteAudioStream()->SetRemoteAudioAVSyncDelay(user_id, delay_ms);
}

int AudioEngine::GetRemoteAudioCount() {
  auto remote = remote_stream_if_any();
  return remote ? remote->GetRemoteAudioCount() : 0;
}

void AudioEngine::SetRemoteStreamAudioCodecDataProcessingCallbackParams(
    const std::string& stream_id, const morvik::basic::AudioCodecDataProcessingCallbackParams& params) {
  {
    std::lock_guard<std::mutex> lock(seam_mutex_);
    // The stream id is a key in the same map as the user ids of the other setters. The reference
    // is used only inside this block, while the lock keeps the map from changing.
    RemoteUserSettings& s = settings_[stream_id];
    s.has_codec_data_params = true;
    s.codec_data_params = params;
  }
  GetRemoteAudioStream()->SetRemoteStreamAudioCodecDataProcessingCallbackParams(stream_id, params);
}

void AudioEngine::SetCacheParams(int min_ms, int max_ms) { GetRemoteAudioStream()->SetCacheParams(min_ms, max_ms); }

void AudioEngine::EnableAudioJitterBufferAccelerate(bool enable) {
  GetRemoteAudioStream()->EnableAudioJitterBufferAccelerate(enable);
}

// ---- Playout control ----

void AudioEngine::StartAudioPlay() {
  AE_LOG(kLevelInfo, "%s StartAudioPlay", kTag);
  auto remote = GetRemoteAudioStream();
  // The stream runs before the device is started, so the device has a working source once it
  // begins to ask for audio.
  remote->Start();
  // Under custom rendering the host fetches the mix through GetCustomAudioRenderingFrame, so the
  // device is neither started nor given a callback.
  if (!custom_rendering_.load()) {
    AudioDeviceInterface* d = device();
    d->StartPlay();
    d->SetAudioDevicePlayCallback(remote);
  }
  // Set under custom rendering as well: the flag says that playout was started, not that the
  // device is running. IsAudioDevicePlaying asks the device itself.
  playout_started_.store(true);
}

// Needs both the flag and a callback that is still alive. Once its owner has destroyed the
// callback, the flag alone no longer holds playout running.
bool AudioEngine::KeepsPlayoutForCallback(RemoteAudioStream& remote) {
  if (!keep_playout_.load()) return false;
  return remote.GetPlayoutDataCallback().lock() != nullptr;
}

void AudioEngine::StopAudioPlay() {
  auto remote = GetRemoteAudioStream();
  // A kept callback expects mixed frames even with nobody to play, so the device is left running
  // for it.
  if (KeepsPlayoutForCallback(*remote)) return;
  // With two users playing and one stopped the count is 1 and the device goes on; only at 0 does
  // it stop.
  if (remote->GetPlayoutAudioCount() == 0) StopAudioPlayInternal();
}

// Applies the same two conditions as StopAudioPlay, but stops the stream and leaves the device
// alone. Callers that want both stopped call both.
void AudioEngine::StopRemoteStreamInternal() {
  auto remote = GetRemoteAudioStream();
  if (KeepsPlayoutForCallback(*remote)) return;
  if (remote->GetPlayoutAudioCount() == 0) remote->Stop();
}

void AudioEngine::StopRemoteAudioStream() { StopRemoteStreamInternal(); }

// Stops the device without checking counts or callbacks. StopAudioPlay makes those checks first,
// while EnableCustomAudioRendering needs the stop even with users playing.
void AudioEngine::StopAudioPlayInternal() {
  AE_LOG(kLevelInfo, "%s StopAudioPlay", kTag);
  device()->StopPlay();
  playout_started_.store(false);
  AE_LOG(kLevelInfo, "StopAudioPlay OK");
}

void AudioEngine::SetAudioEnginePlayoutDataCallback(std::weak_ptr<AudioPlayoutDataCallback> callback) {
  // Tested before the move below, which leaves the parameter empty.
  const bool alive = callback.lock() != nullptr;
  // Must come before the stop calls: KeepsPlayoutForCallback reads the callback from the stream,
  // and an old one still alive there would make both of them return early.
  GetRemoteAudioStream()->SetPlayoutDataCallback(std::move(callback));
  // Unless playout is kept for the callback, installing or clearing it only changes who listens
  // and does not start or stop playout.
  if (!keep_playout_.load()) return;
  if (alive) {
    StartAudioPlay();
  } else {
    StopAudioPlay();
    StopRemoteStreamInternal();
  }
}

// Only stores the flag. It takes effect when a playout callback is next set or when something next
// tries to stop playout.
void AudioEngine::ForceCallbackMixedPlayAudioFrame(bool force) { keep_playout_.store(force); }

void AudioEngine::EnableCustomAudioRendering(bool enable) {
  AE_LOG(kLevelInfo, "%s EnableCustomAudioRendering enable:%d", kTag, enable);
  // exchange returns the previous value, so an event is raised only on a real change: enabling
  // twice in a row raises one start event.
  if (custom_rendering_.exchange(enable) != enable) {
    if (enable) {
      RaiseLocalEvent(kAudioEventStartCustomRendering, "AudioCustom: start custom audio rendering");
    } else {
      RaiseLocalEvent(kAudioEventStopCustomRendering, "AudioCustom: stop custom audio rendering");
    }
  }
  // Done on each enabling call, even a repeated one, so a device that was started some other way
  // is stopped too.
  if (enable) {
    StopAudioPlayInternal();
    // Clears the device's link to the remote stream, so that the device does not draw audio from
    // it alongside the host.
    device()->SetAudioDevicePlayCallback({});
  }
}

void AudioEngine::GetCustomAudioRenderingFrame(AudioFrame* frame) {
  // With custom rendering off the frame is left untouched, because the device is then the one that
  // takes the mix.
  if (frame == nullptr || !custom_rendering_.load()) return;
  GetRemoteAudioStream()->OnGetDatatoPlay(frame);
}

// A live callback attaches the mixer to both streams, creating them if needed; an empty or expired
// one detaches it.
void AudioEngine::SetMixedAllDataCallback(std::weak_ptr<MixedAllDataCallback> callback) {
  std::shared_ptr<MixedAllDataCallback> alive = callback.lock();
  if (alive) {
    AE_LOG(kLevelInfo, "%s SetMixedAllDataCallback to %p", kTag, static_cast<void*>(alive.get()));
    // The callback is in place before the mixer is attached, so the first mixed data already has a
    // receiver.
    mixer_->SetCallback(callback);
    // The mixer hears the local side after effects and, through the next line, the remote playout
    // mix.
    GetLocalAudioStream()->AddEffectProcessedDataCallback(mixer_);
    GetRemoteAudioStream()->AddReadonlyPlayoutDataCallback(mixer_);
    return;
  }
  AE_LOG(kLevelInfo, "%s SetMixedAllDataCallback to null", kTag);
  mixer_->Reset();
  // Detaches only from streams that exist, so clearing the callback does not create one.
  if (auto local = local_stream_if_any()) local->RemoveEffectProcessedDataCallback(mixer_);
  if (auto remote = remote_stream_if_any()) remote->RemoveReadonlyPlayoutDataCallback(mixer_);
}

// ---- Dump files ----

std::shared_ptr<AudioFileWriteStream> AudioEngine::file_stream_if_any() {
  std::lock_guard<std::mutex> lock(file_mutex_);
  return file_stream_;
}

std::shared_ptr<AudioFileWriteStream> AudioEngine::GetFileWriteStream() {
  std::lock_guard<std::mutex> lock(file_mutex_);
  // Created on first use and initialised while the mutex is held, so no other thread can get the
  // stream before Init has run.
  if (!file_stream_) {
    file_stream_ = std::make_shared<AudioFileWriteStream>();
    file_stream_->Init();
  }
  return file_stream_;
}

int AudioEngine::StartAudioFileDumping(const AudioFileWriteConfig& config) {
  AE_LOG(kLevelInfo, "%s StartAudioRecording", kTag);
  auto file = GetFileWriteStream();
  // Checked before Config, so a second start leaves the running dump's configuration alone.
  if (file->IsStarted()) return -1;
  // The writer opens its file before any source is attached, so that a
  // refused configuration leaves no listener behind.
  const int config_result = file->Config(config);
  if (config_result < 0) return config_result;
  // The content selects the sources: 0 attaches both the processed local audio and the remote
  // playout, 1 only the mixed local audio, 2 only the remote playout. Tracks added by
  // AddFileDumpingTracker are mixed in for 0 and 2 but not for 1.
  switch (config.recording_content) {
    case 0:
      file->EnableMixAudioTrackers(true);
      GetLocalAudioStream()->AddEffectProcessedDataCallback(file);
      GetRemoteAudioStream()->AddReadonlyPlayoutDataCallback(file);
      break;
    case 1:
      file->EnableMixAudioTrackers(false);
      GetLocalAudioStream()->AddMixedDataCallback(file);
      break;
    case 2:
      file->EnableMixAudioTrackers(true);
      GetRemoteAudioStream()->AddReadonlyPlayoutDataCallback(file);
      break;
    default:
      AE_LOG(kLevelError, "%s StartAudioFileDumping: invalid param", kTag);
      break;
  }
  const int start_result = file->Start();
  // The sources were attached before Start, so a failed start has to take them off again, or the
  // streams would go on feeding a file stream that is not running.
  if (start_result < 0) {
    DetachFileWriteStream(*file);
    return start_result;
  }
  return 0;
}

void AudioEngine::DetachFileWriteStream(AudioFileWriteStream& file) {
  // Needs an object already owned by a shared_ptr, which GetFileWriteStream ensures; otherwise
  // shared_from_this throws. The streams remove their listeners by this pointer.
  std::shared_ptr<AudioFileWriteStream> self = file.shared_from_this();
  // Tries all three attachment points, because the content the dump was started with is not
  // remembered here.
  if (auto local = local_stream_if_any()) {
    local->RemoveEffectProcessedDataCallback(self);
    local->RemoveMixedDataCallback(self);
  }
  if (auto remote = remote_stream_if_any()) remote->RemoveReadonlyPlayoutDataCallback(self);
}

void AudioEngine::StopAudioFileDumping() {
  AE_LOG(kLevelInfo, "%s StopAudioRecording", kTag);
  auto file = file_stream_if_any();
  if (!file) return;
  // Sources are detached before the file stream is stopped. The object itself stays in
  // file_stream_ and serves the next dump.
  DetachFileWriteStream(*file);
  file->Stop();
}

void AudioEngine::AddFileDumpingTracker(std::weak_ptr<AudioTrackInterface> track) {
  AE_LOG(kLevelInfo, "%s AddFileDumpingTracker", kTag);
  // Creates the file stream when absent, so tracks can be added before the dump is started.
  GetFileWriteStream()->AddAudioTracker(std::move(track));
}

void AudioEngine::DelFileDumpingTracker(int track_id) {
  AE_LOG(kLevelInfo, "%s DelFileDumpingTracker track_id:%d", kTag, track_id);
  // With no file stream there can be no track to remove, so none is created.
  if (auto file = file_stream_if_any()) file->DelAudioTracker(track_id);
}

void AudioEngine::SetAudioFileDumpingCallback(std::weak_ptr<LocalAudioFileWriteCallback> callback) {
  AE_LOG(kLevelInfo, "%s SetAudioRecordingCallback", kTag);
  // Also creates the file stream on demand, so the callback can be installed ahead of
  // StartAudioFileDumping.
  GetFileWriteStream()->SetCallback(std::move(callback));
}

}  // namespace zvmorvik::audio
