// The contract of every remote user's jitter buffer and the records that
// cross it. Received packets enter through WriteData on the user's receive
// thread; the audio I/O thread pulls PCM through ReadData; setters come from
// the engine's callers. Each buffer serialises all of them with its own
// non-recursive mutex, except GetSyncInfo, which reads atomics.
// Callbacks: OnRequestNack is made with the buffer's mutex held (listeners
// only post), OnAudioFirstPlay after it is released; a callback must not
// call back into the same buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/engine/audio_data_callbacks.h"
#include "video/codec/zv_codec_data_processing_callback.h"

namespace zvmorvik {
class AudioFrame;
}

namespace zvmorvik::audio {

class RemoteAudioStatistics;

// Cache bounds. The real-time buffers read only the two durations and take
// the smaller as minimum and the larger as maximum.
struct AudioCacheParams {
  bool force_loading = false;          // live buffer only
  int32_t target_cache_duration = 0;   // ms, live buffer only
  int32_t min_cache_duration = 0;      // ms
  int32_t max_cache_duration = 0;      // ms
};

// Adaptation parameters of the adaptive buffer, as the room passes them.
struct AudioNetEQParams {
  int32_t expired_extra_duration = 0;  // ms: base of the expiry horizon
  float peak_factor = 0.0f;            // scales the delay peak height
  float keep_factor = 0.0f;            // scales the peak period that keeps peak mode on
  float limit_probability = 0.0f;      // IAT quantile of the target level
};

// Read by the video side without the buffer's lock; each value is stored
// and loaded atomically on its own (the four are not one snapshot).
struct AudioSyncInfo {
  std::atomic<uint32_t> playing_timestamp_ms{0};
  std::atomic<uint32_t> received_timestamp_ms{0};
  std::atomic<uint32_t> buffered_duration_ms{0};
  std::atomic<uint32_t> target_delay_ms{0};

  AudioSyncInfo() = default;
  AudioSyncInfo(const AudioSyncInfo& o) { *this = o; }
  AudioSyncInfo& operator=(const AudioSyncInfo& o) {
    playing_timestamp_ms.store(o.playing_timestamp_ms.load());
    received_timestamp_ms.store(o.received_timestamp_ms.load());
    buffered_duration_ms.store(o.buffered_duration_ms.load());
    target_delay_ms.store(o.target_delay_ms.load());
    return *this;
  }
};

// Listener of a buffer's events, held weakly and locked before each call.
class AudioJitterBufferCallback {
 public:
  virtual ~AudioJitterBufferCallback() = default;
  virtual void OnAudioFirstPlay(const std::string& /*user_id*/) {}
  virtual void OnAudioBlockBegin(const std::string& /*user_id*/) {}
  virtual void OnAudioBlockEnd(const std::string& /*user_id*/) {}
  // Called on the audio I/O thread with the buffer's mutex held: only post.
  virtual void OnRequestNack(const std::string& /*user_id*/, const std::vector<uint32_t>& /*sequence_numbers*/) {}
};

// Per-user settings kept by the remote stream before the buffer exists;
// each value has its own pending flag.
struct JitterBufferParams {
  AudioCacheParams cache_params{true, 5000, 1000, 5000};
  bool cache_params_pending = false;
  AudioNetEQParams neteq_params{300, 1.0f, 2.0f, 0.95f};
  bool neteq_params_pending = false;
  int32_t play_volume = 100;
  bool play_volume_pending = false;
  int32_t av_sync_delay_ms = 0;
  bool av_sync_delay_pending = false;
  int32_t block_threshold_ms = 0;
  bool block_threshold_pending = false;
  int32_t jitter_cycle = 0;
  bool jitter_cycle_pending = false;
  std::weak_ptr<AudioJitterBufferCallback> event_callback;
  bool event_callback_pending = false;
  bool mute = false;
  bool mute_pending = false;
  bool mute_in_speaker = false;
  bool mute_in_speaker_pending = false;
  std::weak_ptr<RemoteAudioStreamDataCallback> data_callback;
  bool data_callback_pending = false;
  DataCallbackFormat data_callback_format{};
  bool data_callback_format_pending = false;
  morvik::basic::AudioCodecDataProcessingCallbackParams codec_data_processing_params;
  bool codec_data_processing_params_pending = false;
};

class AudioJitterBufferInterface {
 public:
  virtual ~AudioJitterBufferInterface() = default;
  virtual void SetId(const std::string& user_id) = 0;
  virtual void SetCallback(std::weak_ptr<AudioJitterBufferCallback> callback) = 0;
  virtual void SetDataCallback(std::weak_ptr<RemoteAudioStreamDataCallback> callback) = 0;
  virtual void SetDataCallbackFormat(const DataCallbackFormat& format) = 0;
  virtual void SetAudioCodecDataProcessingCallbackParams(
      const morvik::basic::AudioCodecDataProcessingCallbackParams& params) = 0;
  // Fills `out` (its sample rate, channels and frame_len_ms are the request;
  // it may borrow the buffer's bytes until the next call) and returns the
  // bytes in it, 0 when nothing plays. `on_frame` is called once with `out`.
  virtual int ReadData(AudioFrame* out, std::function<void(AudioFrame*)> on_frame) = 0;
  // Takes ownership of the packet (it is destroyed in every case); returns
  // its length when accepted, 0 when refused.
  virtual int WriteData(AudioFrame* packet) = 0;
  virtual void SetCacheParams(const AudioCacheParams& params) = 0;
  virtual void SetCustomCacheParams(int min_ms, int max_ms) = 0;
  virtual void SetNetEQParams(const AudioNetEQParams& params) = 0;
  virtual void SetBlockThreshold(int ms) = 0;
  virtual void SetJitterCycle(int /*cycle*/) {}
  virtual void SetAVSyncDelay(int ms) = 0;
  virtual void SetRTTAndUpdateNetEQ(int rtt_ms) = 0;
  virtual void GetSyncInfo(AudioSyncInfo& info) = 0;
  virtual void ResetObsoleteStatus() = 0;
  virtual void SetStatistics(std::weak_ptr<RemoteAudioStatistics> statistics) = 0;
  virtual void EnableAudioVolumeEvaluation(bool /*enable*/) {}
  virtual void MuteAudio(bool mute) = 0;
  virtual void MuteAudioInSpeaker(bool mute) = 0;
  virtual void SetPlayVolume(int volume) = 0;
  virtual int GetAudioVolume() = 0;
  virtual int GetAudioVolumeLevel() = 0;
  virtual void EnableAudioJitterAccelerate(bool /*enable*/) {}
};

}  // namespace zvmorvik::audio
