// The engine's singleton, lifecycle and publishing side.
#include "audio/engine/audio_engine.h"

#include <utility>

#include "audio/device/audio_device_interface.h"
#include "audio/device/zvc_audio_device_apple_impl.h"
#include "audio/effects/music/audio_bgm_manager.h"
#include "audio/engine/audio_event.h"
#include "audio/engine/audio_event_codes.h"
#include "audio/engine/audio_file_write_stream.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/audio_track.h"
#include "audio/engine/local_audio_stream.h"
#include "audio/engine/remote_audio_stream.h"
#include "audio/engine/track_mixer.h"
#include "audio/processing/audio_3a_processing_factory_manager.h"
#include "audio/processing/audio_3a_sync_processor.h"
#include "base/log/zvc_log.h"
#include "base/status/status_bucket.h"

namespace zvmorvik::audio {
namespace {

constexpr char kTag[] = "AudioEngine:AudioEngine";

// A macro rather than a function, so that the file, line and function logged are those of the
// caller.
#define AE_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

bool IsHeadset(int play_device) { return play_device == kDeviceWiredHeadSet || play_device == kDeviceBluetoothHeadSet; }

}  // namespace

// The lambda runs once, under the language's guard for static locals, so concurrent first callers
// wait and then get one engine whose weak_self_ is already set. Nothing called from inside the
// lambda may call GetInstance again, because re-entering the initialisation of a static is
// undefined.
AudioEngine* AudioEngine::GetInstance() {
  // Never destroyed: receive threads may still call in during process exit.
  // The shared owner exists so that the engine can hand itself out weakly as
  // an event listener.
  static std::shared_ptr<AudioEngine>* instance = [] {
    AE_LOG(kLevelInfo, "%s new AudioEngine", kTag);
    auto* holder = new std::shared_ptr<AudioEngine>(new AudioEngine());
    (*holder)->weak_self_ = *holder;
    // Music tracks are mixed through the engine from now on.
    AudioBGMManager::GetInstance()->SetTrackTarget(std::weak_ptr<ExternalAudioTrackTarget>(*holder));
    return holder;
  }();
  return instance->get();
}

// The quality object gets a function instead of a device pointer. The device is looked up on every
// use, so one set later through SetAudioDeviceForTesting is picked up without rebuilding anything.
AudioEngine::AudioEngine()
    : quality_([this] { return device(); }),
      mixer_(std::make_shared<DataMixer>()),
      sync_3a_(Audio3aSyncProcessor::Create()) {}

AudioEngine::~AudioEngine() { AE_LOG(kLevelInfo, "%s release AudioEngine", kTag); }

// A device set for testing wins over the real singleton. The engine keeps it as a raw pointer and
// does not own it, so it must stay alive until it has been replaced or set back to null.
AudioDeviceInterface* AudioEngine::device() {
  AudioDeviceInterface* d = device_for_testing_.load();
  return d != nullptr ? d : AudioDeviceInterface::GetInstance();
}

void AudioEngine::RaiseLocalEvent(int code, const std::string& text) {
  morvik::AudioEventNotifyHelper helper(kAudioLevelEvent, code, kAudioTagEventLocal, nullptr);
  helper.message << text;
}

// Creates the stream on first use. Init runs while local_mutex_ is still held, so a second thread
// cannot receive the stream before it is initialised; for the same reason Init must not call back
// into this method, as the mutex is not recursive.
std::shared_ptr<LocalAudioStream> AudioEngine::GetLocalAudioStream() {
  std::lock_guard<std::mutex> lock(local_mutex_);
  if (!local_stream_) {
    local_stream_ = std::make_shared<LocalAudioStream>();
    local_stream_->Init();
  }
  return local_stream_;
}

std::shared_ptr<RemoteAudioStream> AudioEngine::GetRemoteAudioStream() {
  std::lock_guard<std::mutex> lock(remote_mutex_);
  if (!remote_stream_) remote_stream_ = std::make_shared<RemoteAudioStream>();
  return remote_stream_;
}

// Unlike GetLocalAudioStream this returns null instead of creating a stream. Stop, status and
// volume queries use it so that merely asking or stopping does not bring a stream into being. The
// returned shared pointer keeps the stream alive after the lock is released, even if
// ResetForTesting takes it out of the engine meanwhile.
std::shared_ptr<LocalAudioStream> AudioEngine::local_stream_if_any() {
  std::lock_guard<std::mutex> lock(local_mutex_);
  return local_stream_;
}

std::shared_ptr<RemoteAudioStream> AudioEngine::remote_stream_if_any() {
  std::lock_guard<std::mutex> lock(remote_mutex_);
  return remote_stream_;
}

// Resets the settings of a room but does not stop publishing: local_started_, the custom capture
// flag and the ear monitoring flags are left as they are. The streams are fetched with the
// creating getters, so both exist afterwards. The quality lock is scoped to its own block and is
// not held while the device and the streams are cleaned.
void AudioEngine::Clean() {
  {
    std::lock_guard<std::mutex> lock(quality_mutex_);
    quality_.Reset();
  }
  device()->Clean();
  GetLocalAudioStream()->Clean();
  // Everything the room set for the remote users at once (the mute of all,
  // cache, volume evaluation) is reset as one record.
  GetRemoteAudioStream()->ResetRoomSettings();
  SetMixedAllDataCallback({});
  custom_rendering_.store(false);
  low_latency_.store(false);
  playout_started_.store(false);
  soft_aec_level_.store(0);
}

// Goes further than Clean, which it runs first: it also undoes the settings that belong to one
// room object, such as ear monitoring, the play route and the music volume, so that the next
// object starts from the defaults.
void AudioEngine::HandOverToNextRoomObject() {
  Clean();
  device()->ResetRoomObjectSettings();
  GetLocalAudioStream()->ResetRoomObjectSettings();
  // Ear monitoring is the room object's own setting: the next object starts
  // without it (quietly: no event goes to the listeners of the object that
  // set it).
  ear_monitoring_.store(false);
  // Both flags are cleared before the monitoring path is switched off. A device change that
  // OnEvent handles after this point therefore computes "off" and cannot switch the path on again.
  ear_monitoring_forced_.store(false);
  EnablePlayMicrophoneData(false);
  // The playout volume and the mixed-play PCM format.
  GetRemoteAudioStream()->ResetRoomObjectSettings();
  // The exchange stores the default and returns the old route in one step, so the device is called
  // only when the route really differed.
  if (play_route_.exchange(kAudioDevicePlayRouteSpeaker) != kAudioDevicePlayRouteSpeaker) {
    device()->SetAudioDevicePlayRoute(kAudioDevicePlayRouteSpeaker);
  }
  // Keeping playout for the mixed-play frames and the volume every new
  // music player starts with: the next object's playout stops with its last
  // remote user, and its music starts at full volume.
  keep_playout_.store(false);
  AudioBGMManager::GetInstance()->SetAllVolume(100);
}

// Starts from the device's bucket, or from an empty one if the device gives none, so the caller
// never gets null. The streams add their figures only if they already exist.
std::shared_ptr<basic::StatusBucket> AudioEngine::GetStatus(unsigned interval_seconds) {
  std::shared_ptr<basic::StatusBucket> merged(device()->GetStatus(interval_seconds));
  if (!merged) merged = std::make_shared<basic::StatusBucket>();
  if (auto local = local_stream_if_any()) {
    auto bucket = local->GetStatus(interval_seconds);
    merged->Merge(bucket.get());
  }
  if (auto remote = remote_stream_if_any()) {
    auto bucket = remote->GetStatus(interval_seconds);
    merged->Merge(bucket.get());
  }
  return merged;
}

void AudioEngine::AddEventCallback(std::weak_ptr<basic::EventCallback> callback) {
  // A listener that is already gone is not registered. One that dies later is not a concern here,
  // since only a weak reference is handed on.
  if (callback.expired()) return;
  AudioEventDispatcher::GetInstance()->AddCallback(std::move(callback));
}

// Reapplies the ear monitoring rule when the output device changes; other codes are ignored.
// ear_monitoring_ holds what was asked for, not what is audible: with monitoring enabled but not
// forced, pulling out the headset silences it, and plugging the headset back in restores it
// without a new request.
void AudioEngine::OnEvent(const std::string&, int code, const std::string&, const std::string&) {
  if (code != kAudioEventPlayDeviceChanged) return;
  const int play_device = device()->GetActivePlayDeviceState();
  EnablePlayMicrophoneData(ear_monitoring_.load() && (IsHeadset(play_device) || ear_monitoring_forced_.load()));
}

// ---- Publishing ----

void AudioEngine::StartLocalAudio(const AudioCaptureParams& params) {
  if (params.codec_format == 0) {
    AE_LOG(kLevelError, "%s audio_format is err:ZVE_AUDIO_CODEC_FORMAT_NONE", kTag);
    return;
  }
  // The engine listens to its own events so that OnEvent sees device changes. The weak reference
  // keeps the dispatcher from owning it.
  AddEventCallback(weak_self_);
  EnableCustomAudioCapture(params.custom_capture);
  AudioEncoderConfig config;
  {
    std::lock_guard<std::mutex> lock(quality_mutex_);
    quality_.SetIsCustomCaptureEnabled(params.custom_capture);
    config = quality_.GetAudioEncoderConfig();
  }
  AudioPublishParams publish;
  publish.sample_rate = static_cast<int32_t>(config.sample_rate.value);
  publish.channels = static_cast<int32_t>(config.channels.value);
  publish.bits_per_sample = 16;
  publish.bitrate = static_cast<int32_t>(config.bitrate.value);
  publish.encode_mode = config.encode_mode.value;
  publish.audio_format = static_cast<int32_t>(params.codec_format);
  publish.option_flag = params.option_flag;
  publish.extra_output = params.extra_output;
  AE_LOG(kLevelInfo, "%s StartLocalAudio sample_rate:%d channels:%d audio_format:%d(AAC:10 OPUS:11 PCM:99) ", kTag,
         publish.sample_rate, publish.channels, publish.audio_format);

  auto local = GetLocalAudioStream();
  // EnableLowLatencyMode only stores the flag on the engine side, so the stream receives it here,
  // ahead of its start.
  local->EnableLowLatencyMode(low_latency_.load());
  local->Start(publish);
  AudioBGMManager::GetInstance()->SetPublishOn(true);
  // Remembered for SwitchLocalCaptureSource, which reopens the device with the same format the
  // encoder was started with.
  local_rate_.store(publish.sample_rate);
  local_channels_.store(publish.channels);
  // Application audio does not come through the device, so it gets its 3A from sync_3a_. That
  // processor also listens to the playout, which gives it the far-end signal echo cancellation
  // needs. The creating getter is used so that it is attached even when no remote audio has been
  // requested yet.
  if (params.custom_capture) {
    sync_3a_->Start(Audio3aProcessingFactoryManager::GetInstance()->GetFactory());
    GetRemoteAudioStream()->AddReadonlyPlayoutDataCallback(sync_3a_);
  } else {
    StartAudioDeviceCapture(publish.sample_rate, publish.channels);
  }
  // From here on the encoder setters and both SetAudioQuality overloads return without effect,
  // until StopLocalAudio clears the flag.
  local_started_.store(true);
  AE_LOG(kLevelInfo, "%s StartLocalAudio OK", kTag);
}

// Undoes StartLocalAudio for either source without checking which one was in use. The quality
// settings are kept, so a later start publishes with the same ones.
void AudioEngine::StopLocalAudio() {
  AE_LOG(kLevelInfo, "%s StopLocalAudio", kTag);
  AudioBGMManager::GetInstance()->SetPublishOn(false);
  if (auto local = local_stream_if_any()) local->Stop();
  // Zeroed so that the first application frame of the next session raises the start event again.
  custom_capture_frames_.store(0);
  EnableAudioEarMonitoring(false, false);
  EnableCustomAudioCapture(false);
  // The playout feed is detached before the processor is stopped, so the remote stream is no
  // longer asked to deliver to it once it has stopped.
  if (auto remote = remote_stream_if_any()) remote->RemoveReadonlyPlayoutDataCallback(sync_3a_);
  sync_3a_->Stop();
  StopAudioDeviceCapture();
  // Cleared last: quality changes stay refused until the stream and the capture have been told to
  // stop.
  local_started_.store(false);
  AE_LOG(kLevelInfo, "%s StopLocalAudio OK", kTag);
}

void AudioEngine::PauseLocalStream(std::function<void()> paused) {
  AE_LOG(kLevelInfo, "%s PauseLocalStream", kTag);
  GetLocalAudioStream()->Pause(std::move(paused));
}

void AudioEngine::ResumeLocalStream() {
  AE_LOG(kLevelInfo, "%s ResumeLocalStream", kTag);
  GetLocalAudioStream()->Resume();
}

// The exchange makes the change and the comparison one step, so of two threads setting the same
// value only one raises the event, and repeating the current value raises none.
void AudioEngine::EnableCustomAudioCapture(bool enable) {
  const bool was = custom_capture_.exchange(enable);
  if (was == enable) return;
  if (enable) {
    RaiseLocalEvent(kAudioEventStartCustomProcess, "AudioCustom: start custom process");
  } else {
    RaiseLocalEvent(kAudioEventStopCustomProcess, "AudioCustom: stop custom process");
  }
}

// Changes the source under a running local stream, which is neither stopped nor restarted, so its
// encoder configuration stays as it was. It does nothing when not publishing or when the requested
// source is already active.
void AudioEngine::SwitchLocalCaptureSource(bool custom) {
  if (!local_started_.load() || custom_capture_.load() == custom) return;
  AE_LOG(kLevelInfo, "%s SwitchLocalCaptureSource custom:%d", kTag, custom ? 1 : 0);
  {
    std::lock_guard<std::mutex> lock(quality_mutex_);
    quality_.SetIsCustomCaptureEnabled(custom);
  }
  if (custom) {
    // The microphone is stopped first and the custom flag is raised last. AppendCustomPCMData
    // drops frames while the flag is down, so application audio is admitted only after its 3A has
    // been started and the frame counter is back at zero.
    StopAudioDeviceCapture();
    sync_3a_->Start(Audio3aProcessingFactoryManager::GetInstance()->GetFactory());
    GetRemoteAudioStream()->AddReadonlyPlayoutDataCallback(sync_3a_);
    custom_capture_frames_.store(0);
    EnableCustomAudioCapture(true);
    return;
  }
  // The reverse order on the way back: the flag goes down first, so new application frames are
  // refused before their processor is detached and stopped, and the microphone starts only after
  // that.
  EnableCustomAudioCapture(false);
  if (auto remote = remote_stream_if_any()) remote->RemoveReadonlyPlayoutDataCallback(sync_3a_);
  sync_3a_->Stop();
  StartAudioDeviceCapture(local_rate_.load(), local_channels_.load());
}

// Takes application PCM through 3A and into the local stream, on the caller's thread. Frames that
// are null or empty, or that arrive while custom capture is off, are dropped without an error.
void AudioEngine::AppendCustomPCMData(AudioFrame* frame) {
  if (frame == nullptr || !custom_capture_.load() || frame->length == 0) return;
  // Application audio and microphone audio never run together.
  AudioDeviceInterface* d = device();
  // Checked on each frame, so a microphone that something else has started in the meantime is
  // stopped by the next application frame.
  if (d->IsCapturing()) d->StopCapture();
  const bool far_end = playout_started_.load() || custom_rendering_.load();
  // Echo can only come from audio that is being played. With a level of 2 set by SetSoftAEC, a
  // frame arriving while nothing is played or custom-rendered is processed at level 0, and the
  // level returns to 2 with the first frame after playout starts.
  sync_3a_->SetAecLevel(far_end ? soft_aec_level_.load() : 0);
  sync_3a_->ProcessCapturedData(frame);
  // The frame is processed in place and its length is read again afterwards: a length of 0 means
  // there is nothing to pass on from this call.
  if (frame->length != 0) {
    if (auto local = local_stream_if_any()) local->OnCaptureData(frame);
  }
  // fetch_add returns the count before the addition, so only the first frame after a reset sees 0
  // and raises the event. The frame counts even if processing left it empty.
  if (custom_capture_frames_.fetch_add(1) == 0) {
    AE_LOG(kLevelInfo, "%s start custom capture", kTag);
    RaiseLocalEvent(kAudioEventStartCustomCapture, "AudioCustom: start custom capture");
  }
}

void AudioEngine::SetEncoderSampleRate(_ZVESampleRate rate) {
  // The encoder takes its format when publishing starts, so a change during publishing is ignored
  // here, not kept for later. The caller is not told; it has to set the value again after
  // StopLocalAudio.
  if (local_started_.load()) return;
  std::lock_guard<std::mutex> lock(quality_mutex_);
  quality_.SetEncoderSampleRate(rate);
}

void AudioEngine::SetEncoderChannels(_ZVEChannelsPerSample channels) {
  if (local_started_.load()) return;
  std::lock_guard<std::mutex> lock(quality_mutex_);
  quality_.SetEncoderChannels(channels);
}

_ZVESampleRate AudioEngine::GetEncoderSampleRate() {
  std::lock_guard<std::mutex> lock(quality_mutex_);
  return quality_.GetEncoderSampleRate();
}

_ZVEChannelsPerSample AudioEngine::GetEncoderChannels() {
  std::lock_guard<std::mutex> lock(quality_mutex_);
  return quality_.GetEncoderChannels();
}

AudioEncoderConfig AudioEngine::GetAudioEncoderConfig() {
  std::lock_guard<std::mutex> lock(quality_mutex_);
  return quality_.GetAudioEncoderConfig();
}

// Applies a preset under the given priority. As with the encoder setters, a call during publishing
// is dropped, and it is dropped before the log line and the event, so an event means the request
// reached the quality object, not that its priority was high enough to win.
void AudioEngine::SetAudioQuality(AudioQualityType type, AudioQualityPriority priority) {
  if (local_started_.load()) return;
  AE_LOG(kLevelInfo, "%s setAudioQuality type:%d priority:%d", kTag, type, priority);
  RaiseLocalEvent(kAudioEventSetAudioQuality, "AudioEngine: SetAudioQuality [AudioQualityType:" +
                                                  std::to_string(type) + "][priority:" + std::to_string(priority) +
                                                  "]");
  std::lock_guard<std::mutex> lock(quality_mutex_);
  quality_.SetQuality(type, priority);
}

// Sets the individual values, with two meanings for system_volume_type. Below server priority it
// is passed on unchanged. At server priority it is a server code and is translated first: type 4
// with a bitrate of 0 reaches the quality object as the automatic volume type with a bitrate of
// -1, and the device is told 1 through ForceVoipWhenCaptureOnly.
void AudioEngine::SetAudioQuality(_ZVESampleRate sample_rate, _ZVEChannelsPerSample channels, int bitrate_kbps,
                                  int encode_mode, int system_volume_type, AudioQualityPriority priority) {
  if (local_started_.load()) return;
  RaiseLocalEvent(kAudioEventSetAudioQuality,
                  "AudioEngine: SetAudioQuality [sample_rate:" + std::to_string(sample_rate) +
                      "][channel:" + std::to_string(channels) + "][bitrate:" + std::to_string(bitrate_kbps) +
                      "][encode_mode:" + std::to_string(encode_mode) + "][priority:" + std::to_string(priority) +
                      "]");
  if (priority != kAudioQualityPriorityServer) {
    std::lock_guard<std::mutex> lock(quality_mutex_);
    quality_.SetQuality(sample_rate, channels, bitrate_kbps, encode_mode, system_volume_type, priority);
    return;
  }
  // The server's configuration: its volume type codes, and 0 kbit/s for
  // "unchanged".
  int mapped = -1;
  switch (system_volume_type) {
    case 1:
      mapped = kAudioDeviceSystemVolumeTypeVOIP;
      break;
    case 2:
      mapped = kAudioDeviceSystemVolumeTypeMedia;
      break;
    // Codes 3 and 4 both mean automatic; what separates them is the capture-only flag given to the
    // device below.
    case 3:
    case 4:
      mapped = kAudioDeviceSystemVolumeTypeAuto;
      break;
    // Codes outside 1 to 4 are passed on as -1 rather than rejected, so the other values of the
    // same server configuration still take effect.
    default:
      mapped = -1;
      break;
  }
  if (bitrate_kbps == 0) bitrate_kbps = -1;
  // The device is called only for the two automatic codes, so any other code leaves its earlier
  // flag standing. The call is made before quality_mutex_ is taken.
  if (system_volume_type == 3 || system_volume_type == 4) {
    device()->ForceVoipWhenCaptureOnly(system_volume_type == 4 ? 1 : 0);
  }
  std::lock_guard<std::mutex> lock(quality_mutex_);
  quality_.SetQuality(sample_rate, channels, bitrate_kbps, encode_mode, mapped, kAudioQualityPriorityServer);
}

// Not tied to local_started_, unlike the encoder settings: the volume type can be changed while
// publishing.
void AudioEngine::SetSystemVolumeType(AudioDeviceSystemVolumeType type) {
  AE_LOG(kLevelInfo, "%s SetSystemVolumeType type:%d", kTag, static_cast<int>(type));
  std::lock_guard<std::mutex> lock(quality_mutex_);
  quality_.SetSystemVolumeType(type);
}

AudioDeviceSystemVolumeType AudioEngine::GetSystemVolumeTypeForTesting() {
  std::lock_guard<std::mutex> lock(quality_mutex_);
  return quality_.GetSystemVolumeType();
}

// The setting goes to three places: the engine's flag for the next StartLocalAudio, the device,
// and the quality object. A local stream that is already running is not told from here.
void AudioEngine::EnableLowLatencyMode(bool enable) {
  AE_LOG(kLevelInfo, "%s EnableLowLatencyMode enable %d", kTag, enable);
  low_latency_.store(enable);
  device()->EnableLowLatencyMode(enable);
  std::lock_guard<std::mutex> lock(quality_mutex_);
  quality_.EnableLowLatencyMode(enable);
}

// Microphone audio is played back only through a headset, because through a speaker the microphone
// would pick it up again; forced overrides this. Enabling without a headset still stores the
// request, and OnEvent acts on it when one is connected. The event reports a change of the
// request, so it is raised even if nothing can be heard yet.
void AudioEngine::EnableAudioEarMonitoring(bool enable, bool forced) {
  AE_LOG(kLevelInfo, "%s EnableAudioEarMonitoring enable:%d", kTag, enable);
  const int play_device = device()->GetActivePlayDeviceState();
  AE_LOG(kLevelInfo, "%s EnableAudioEarMonitoring play_device:%d", kTag, play_device);
  EnablePlayMicrophoneData(enable && (IsHeadset(play_device) || forced));
  ear_monitoring_forced_.store(forced);
  if (ear_monitoring_.exchange(enable) != enable) {
    if (enable) {
      RaiseLocalEvent(kAudioEventEnableEarMonitoring, "AudioEngine: enable ear monitoring");
    } else {
      RaiseLocalEvent(kAudioEventDisableEarMonitoring, "AudioEngine: disable ear monitoring");
    }
  }
}

// The single switch for the monitoring path, which keeps the local stream and the device in step.
// It compares with the stream's own state, so repeated calls do not reach the device. It creates
// the local stream if there is none, even when switching off.
void AudioEngine::EnablePlayMicrophoneData(bool on) {
  AE_LOG(kLevelInfo, "%s EnablePlayMicrophoneData enable:%d", kTag, on);
  auto local = GetLocalAudioStream();
  if (local->GetAudioEarMonitoringStatus() == on) return;
  local->EnableAudioEarMonitoring(on);
  device()->EnableEarMonitoring(on);
}

void AudioEngine::SetAudioEarMonitoringVolume(int volume) {
  GetLocalAudioStream()->SetAudioEarMonitoringVolume(volume);
  device()->SetAudioEarMonitoringVolume(volume);
}

void AudioEngine::StartLocalAudioRecording(std::weak_ptr<AudioCaptureDataCallback> callback) {
  AE_LOG(kLevelInfo, "%s StartLocalAudioRecording", kTag);
  GetLocalAudioStream()->AddMixedDataCallback(std::move(callback));
}

void AudioEngine::StopLocalAudioRecording(std::weak_ptr<AudioCaptureDataCallback> callback) {
  AE_LOG(kLevelInfo, "%s StopLocalAudioRecording", kTag);
  GetLocalAudioStream()->RemoveMixedDataCallback(std::move(callback));
}

// The lock turns the weak reference into an owning one for the length of the call, so the track
// cannot vanish between reading its id and adding it. The track is filed under its own
// audio_track_id_, which is the id DelTrackerFromLocalStream has to be given.
void AudioEngine::AddTrackerToLocalStream(std::weak_ptr<AudioTrackInterface> track) {
  AE_LOG(kLevelInfo, "%s AddTrackerToLocalStream", kTag);
  std::shared_ptr<AudioTrackInterface> alive = track.lock();
  if (!alive) {
    AE_LOG(kLevelError, "%s AddTrackerToLocalStream audio_track is null pointer", kTag);
    return;
  }
  GetLocalAudioStream()->AddTrack(static_cast<int>(alive->audio_track_id_), alive);
}

void AudioEngine::DelTrackerFromLocalStream(int track_id) {
  AE_LOG(kLevelInfo, "%s DelTrackerFromLocalStream track_id:%d", kTag, track_id);
  GetLocalAudioStream()->RemoveTrack(track_id);
}

// The level is stored instead of being sent to sync_3a_, because AppendCustomPCMData decides for
// each frame whether to apply it. AGC and ANS below do not depend on playout and go straight to
// the processor.
void AudioEngine::SetSoftAEC(int level) {
  AE_LOG(kLevelInfo, "%s SetSoftAEC level:%d", kTag, level);
  device()->SetSoftAEC(level);
  soft_aec_level_.store(level);
}

void AudioEngine::SetSoftAGC(int level) {
  AE_LOG(kLevelInfo, "%s SetSoftAGC level:%d", kTag, level);
  device()->SetSoftAGC(level);
  sync_3a_->SetAgcLevel(level);
}

void AudioEngine::SetSoftANS(int level) {
  AE_LOG(kLevelInfo, "%s SetSoftANS level:%d", kTag, level);
  device()->SetSoftANS(level);
  sync_3a_->SetAnsLevel(level);
}

// ---- Forwarders to the local stream ----

void AudioEngine::MuteLocalAudio(bool mute) {
  AE_LOG(kLevelInfo, "%s MuteLocalAudio mute:%d", kTag, mute);
  GetLocalAudioStream()->MutePublishAudio(mute);
}

void AudioEngine::EnableMixMode(bool enable) {
  AE_LOG(kLevelInfo, "%s EnableMixMode enable:%d", kTag, enable);
  GetLocalAudioStream()->EnableMixMode(enable);
}

void AudioEngine::SetCaptureRawDataCallback(std::weak_ptr<AudioCaptureDataCallback> callback) {
  GetLocalAudioStream()->SetCaptureRawDataCallback(std::move(callback));
}

void AudioEngine::SetCaptureDataCallbackFormat(const DataCallbackFormat& format) {
  GetLocalAudioStream()->SetCaptureRawDataCallbackFormat(format);
}

void AudioEngine::SetLocalProcessedDataCallbackFormat(const DataCallbackFormat& format) {
  GetLocalAudioStream()->SetLocalProcessedDataCallbackFormat(format);
}

void AudioEngine::SetCaptureDataCallback(std::weak_ptr<AudioCaptureDataCallback> callback) {
  GetLocalAudioStream()->SetCaptureDataCallback(std::move(callback));
}

void AudioEngine::SetAudioEngineEncodedDataCallback(std::weak_ptr<EncodedAudioDataCallback> callback) {
  GetLocalAudioStream()->SetEncodedDataCallback(std::move(callback));
}

void AudioEngine::SetAudioEngineEncodedDataPackWithULMAHeaderCallback(
    std::weak_ptr<EncodedAudioDataPackWithULMAHeaderCallback> callback) {
  GetLocalAudioStream()->SetEncodedDataPackWithULMAHeaderCallback(std::move(callback));
}

void AudioEngine::SetSoftwareCaptureVolume(int volume) { GetLocalAudioStream()->SetMicCaptureVolume(volume); }

// Reports 0 when there is no local stream, so a result of 0 does not by itself mean that the
// volume was set to 0.
int AudioEngine::GetSoftwareCaptureVolume() {
  auto local = local_stream_if_any();
  return local ? local->GetCaptureVolume() : 0;
}

int AudioEngine::GetSoftwareCaptureVolumeLevel() {
  auto local = local_stream_if_any();
  return local ? local->GetCaptureVolumeLevel() : 0;
}

void AudioEngine::SetMixingPublishVolume(int volume) { GetLocalAudioStream()->SetPublishVolume(volume); }

void AudioEngine::SetAudioEncoderParam(_ZVEAudioFrameLenMs frame_len, int bitrate) {
  GetLocalAudioStream()->SetEncParams(static_cast<int>(frame_len), bitrate);
}

void AudioEngine::SetEncoderFECPercent(float percent) { GetLocalAudioStream()->SetEncFecRatio(percent); }

void AudioEngine::EnableCaptureEOSMode(bool enable) {
  AE_LOG(kLevelInfo, "%s EnableCaptureEOSMode enable:%d ", kTag, enable);
  GetLocalAudioStream()->EnableEosMode(enable);
}

void AudioEngine::EnableInbandFEC(bool enable) {
  AE_LOG(kLevelInfo, "%s EnableInbandFEC enable:%d ", kTag, enable);
  GetLocalAudioStream()->EnableInbandFEC(enable);
}

void AudioEngine::SetCaptureSpeedRate(float speed_rate) {
  AE_LOG(kLevelInfo, "%s SetCaptureSpeedRate speed_rate:%f", kTag, static_cast<double>(speed_rate));
  GetLocalAudioStream()->SetCaptureSpeedRate(speed_rate);
}

void AudioEngine::SetCaptureReverbType(ReverbType type) {
  AE_LOG(kLevelInfo, "%s SetCaptureReverbType type:%d", kTag, static_cast<int>(type));
  GetLocalAudioStream()->SetCaptureReverbType(type);
}

void AudioEngine::SetCaptureVoiceChanger(AudioChangerType type) {
  AE_LOG(kLevelInfo, "%s SetCaptureVoiceChanger type:%d", kTag, static_cast<int>(type));
  GetLocalAudioStream()->SetCaptureVoiceChanger(type);
}

void AudioEngine::SetAudioFrameExtraData(const uint8_t* data, unsigned length) {
  GetLocalAudioStream()->SetAudioFrameExtraData(data, length);
}

void AudioEngine::SetLocalStreamAudioCodecDataProcessingCallbackParams(
    const morvik::basic::AudioCodecDataProcessingCallbackParams& params) {
  GetLocalAudioStream()->SetLocalStreamAudioCodecDataProcessingCallbackParams(params);
}

// One call drives both directions, with the same interval for the captured audio and for the
// remote users.
void AudioEngine::EnableAudioVolumeEvaluation(bool enable, int interval_ms) {
  AE_LOG(kLevelInfo, "%s EnableAudioVolumeEvaluation enable:%d interval_ms:%d", kTag, enable, interval_ms);
  GetLocalAudioStream()->EnableCaptureVolumeEvaluation(enable, interval_ms);
  GetRemoteAudioStream()->EnableAudioVolumeEvaluation(enable, interval_ms);
  AE_LOG(kLevelInfo, "%s EnableAudioVolumeEvaluation OK", kTag);
}

// ---- Test seams ----

void AudioEngine::SetRemotePacketReceiver(RemotePacketReceiver receiver) {
  auto holder = receiver ? std::make_shared<RemotePacketReceiver>(std::move(receiver)) : nullptr;
  std::lock_guard<std::mutex> lock(seam_mutex_);
  receiver_ = std::move(holder);
}

// Returns a copy made under the lock, so the caller can read it while the settings change; nullopt
// means that nothing is recorded for this user.
std::optional<AudioEngine::RemoteUserSettings> AudioEngine::GetRemoteUserSettings(const std::string& user_id) {
  std::lock_guard<std::mutex> lock(seam_mutex_);
  auto it = settings_.find(user_id);
  if (it == settings_.end()) return std::nullopt;
  return it->second;
}

int AudioEngine::last_rtt_ms() {
  std::lock_guard<std::mutex> lock(seam_mutex_);
  return rtt_ms_;
}

void AudioEngine::SetAudioDeviceForTesting(AudioDeviceInterface* device) { device_for_testing_.store(device); }

// Brings the singleton back to its starting state between tests, since it is never destroyed.
// Activity is stopped first, then callbacks and flags are cleared, and the streams are taken down
// last, so that the stop calls still find the streams they act on.
void AudioEngine::ResetForTesting() {
  if (local_started_.load()) StopLocalAudio();
  StopAudioFileDumping();
  SetMixedAllDataCallback({});
  if (auto remote = remote_stream_if_any()) {
    remote->StopAllRemoteAudio();
    remote->SetPlayoutDataCallback({});
    remote->Stop();
  }
  if (playout_started_.load()) StopAudioPlayInternal();
  device()->SetAudioDevicePlayCallback({});
  device()->SetAuidoDeviceCaptureCallback({});
  {
    std::lock_guard<std::mutex> lock(quality_mutex_);
    quality_.Reset();
  }
  // The flags are written directly, without the methods that normally change them, so no events
  // are raised for listeners of the next test.
  ear_monitoring_.store(false);
  ear_monitoring_forced_.store(false);
  custom_rendering_.store(false);
  custom_capture_.store(false);
  custom_capture_frames_.store(0);
  keep_playout_.store(false);
  low_latency_.store(false);
  soft_aec_level_.store(0);
  // The pointers are moved out under their own locks, but the teardown runs with none of them
  // held. A stream thread that calls a getter while it is being drained can then take the mutex
  // and finish, where holding it across UnInit could deadlock. The next call of a getter builds a
  // fresh stream.
  std::shared_ptr<LocalAudioStream> local;
  std::shared_ptr<RemoteAudioStream> remote;
  std::shared_ptr<AudioFileWriteStream> file;
  {
    std::lock_guard<std::mutex> lock(local_mutex_);
    local = std::move(local_stream_);
  }
  {
    std::lock_guard<std::mutex> lock(remote_mutex_);
    remote = std::move(remote_stream_);
  }
  {
    std::lock_guard<std::mutex> lock(file_mutex_);
    file = std::move(file_stream_);
  }
  // Both threads are drained before the streams go, so they are destroyed
  // here and nothing of theirs runs on after the reset.
  if (local) local->UnInit();
  if (file) file->UnInit();
  // The device's control loop may still hold starts and restarts posted
  // before the stops above; a test that resets the virtual sound card next
  // must not see a unit started while it resets.
  if (device_for_testing_.load() == nullptr) ZVCAudioDeviceAppleImpl::sharedInstance()->WaitIdleForTesting();
  // Declared after the local stream pointers, so it is released before they are destroyed at the
  // end of the function.
  std::lock_guard<std::mutex> lock(seam_mutex_);
  receiver_.reset();
  settings_.clear();
  rtt_ms_ = 0;
}

}  // namespace zvmorvik::audio
