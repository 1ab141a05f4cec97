#include "audio/engine/audio_engine.h"

#include <memory>
#include <utility>

#include "audio/engine/audio_frame.h"

namespace zvmorvik::audio {

AudioEngine* AudioEngine::GetInstance() {
  // Never destroyed: receive threads may still call in during process exit.
  static AudioEngine* instance = new AudioEngine();
  return instance;
}

void AudioEngine::AppendRemoteAudioData(const std::string& user_id, const ZVSAudioFrame& frame) {
  std::shared_ptr<RemotePacketReceiver> receiver;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    receiver = receiver_;
  }
  if (receiver && *receiver) (*receiver)(user_id, frame);
}

void AudioEngine::GetRemoteAudioStatus(const std::string&, AudioSyncInfo&) {}

void AudioEngine::SetRemoteAudioAVSyncDelay(const std::string& user_id, int delay_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_[user_id].av_sync_delay_ms = delay_ms;
}

void AudioEngine::SetRemoteAudioBlockThreshold(const std::string& user_id, int threshold_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_[user_id].block_threshold_ms = threshold_ms;
}

void AudioEngine::SetRemoteAudioCacheParams(const std::string& user_id, const AudioCacheParams& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_[user_id].cache_params = params;
}

void AudioEngine::SetRemoteAudioNetEQParams(const std::string& user_id, const AudioNetEQParams& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_[user_id].neteq_params = params;
}

void AudioEngine::ResetRemoteAudioObsoleteStatus(const std::string& user_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++settings_[user_id].reset_obsolete_count;
}

void AudioEngine::SetRTTAndUpdateNetEQ(int rtt_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  rtt_ms_ = rtt_ms;
}

void AudioEngine::SetLocalStreamAudioCodecDataProcessingCallbackParams(
    const morvik::basic::AudioCodecDataProcessingCallbackParams& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  local_codec_data_params_ = params;
}

void AudioEngine::SetRemoteStreamAudioCodecDataProcessingCallbackParams(
    const std::string& stream_id, const morvik::basic::AudioCodecDataProcessingCallbackParams& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  RemoteUserSettings& s = settings_[stream_id];
  s.has_codec_data_params = true;
  s.codec_data_params = params;
}

// Not wired to the streams yet: the facade takes these over.
void AudioEngine::StartRemoteAudio(const std::string&, bool) {}
void AudioEngine::StopRemoteAudio(const std::string&) {}
void AudioEngine::AddTrackerToLocalStream(std::weak_ptr<AudioTrackInterface>) {}
void AudioEngine::DelTrackerFromLocalStream(int) {}
void AudioEngine::AddTrackerToRemoteStream(std::weak_ptr<AudioTrackInterface>) {}
void AudioEngine::DelTrackerFromRemoteStream(int) {}

void AudioEngine::SetRemotePacketReceiver(RemotePacketReceiver receiver) {
  auto holder = receiver ? std::make_shared<RemotePacketReceiver>(std::move(receiver)) : nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  receiver_ = std::move(holder);
}

std::optional<AudioEngine::RemoteUserSettings> AudioEngine::GetRemoteUserSettings(const std::string& user_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = settings_.find(user_id);
  if (it == settings_.end()) return std::nullopt;
  return it->second;
}

int AudioEngine::last_rtt_ms() {
  std::lock_guard<std::mutex> lock(mutex_);
  return rtt_ms_;
}

void AudioEngine::ResetForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  receiver_.reset();
  settings_.clear();
  local_codec_data_params_ = {};
  rtt_ms_ = 0;
}

}  // namespace zvmorvik::audio
