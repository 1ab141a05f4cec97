// The audio engine singleton: the one entry point through which the room
// session and the media transport reach the remote audio path (received
// packets, per-user jitter-buffer settings, encoded-data hooks).
//
// Threading: every call may come from any thread (the per-user receive
// loops, the network thread in low-latency mode, the room's work thread).
// The engine serialises its own state with one mutex that is never held
// while a receiver or a stream is called.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/jitter/audio_jitter_buffer_interface.h"
#include "video/codec/zv_codec_data_processing_callback.h"

namespace zvmorvik {
class ZVSAudioFrame;
}

namespace zvmorvik::audio {

class AudioTrackInterface;

class AudioEngine {
 public:
  // Takes every received audio packet in place of the remote audio path
  // while installed (tests record what the transport delivers).
  using RemotePacketReceiver = std::function<void(const std::string& user_id, const ZVSAudioFrame& frame)>;

  // The last value each remote-user setter received (unset: never called).
  struct RemoteUserSettings {
    std::optional<int> av_sync_delay_ms;
    std::optional<int> block_threshold_ms;
    std::optional<AudioCacheParams> cache_params;
    std::optional<AudioNetEQParams> neteq_params;
    int reset_obsolete_count = 0;
    bool has_codec_data_params = false;
    morvik::basic::AudioCodecDataProcessingCallbackParams codec_data_params;
  };

  static AudioEngine* GetInstance();

  // Hands one received packet (user id = decimal tiny id) to that user's
  // jitter buffer; nothing happens when the user has none.
  void AppendRemoteAudioData(const std::string& user_id, const ZVSAudioFrame& frame);
  void GetRemoteAudioStatus(const std::string& user_id, AudioSyncInfo& info);
  void SetRemoteAudioAVSyncDelay(const std::string& user_id, int delay_ms);
  void SetRemoteAudioBlockThreshold(const std::string& user_id, int threshold_ms);
  void SetRemoteAudioCacheParams(const std::string& user_id, const AudioCacheParams& params);
  void SetRemoteAudioNetEQParams(const std::string& user_id, const AudioNetEQParams& params);
  void ResetRemoteAudioObsoleteStatus(const std::string& user_id);
  void SetRTTAndUpdateNetEQ(int rtt_ms);
  void SetLocalStreamAudioCodecDataProcessingCallbackParams(
      const morvik::basic::AudioCodecDataProcessingCallbackParams& params);
  void SetRemoteStreamAudioCodecDataProcessingCallbackParams(
      const std::string& stream_id, const morvik::basic::AudioCodecDataProcessingCallbackParams& params);

  // Playout of one remote user and the tracks mixed into the local and the
  // remote stream.
  void StartRemoteAudio(const std::string& user_id, bool is_realtime);
  void StopRemoteAudio(const std::string& user_id);
  void AddTrackerToLocalStream(std::weak_ptr<AudioTrackInterface> track);
  void DelTrackerFromLocalStream(int track_id);
  void AddTrackerToRemoteStream(std::weak_ptr<AudioTrackInterface> track);
  void DelTrackerFromRemoteStream(int track_id);

  void SetRemotePacketReceiver(RemotePacketReceiver receiver);
  std::optional<RemoteUserSettings> GetRemoteUserSettings(const std::string& user_id);
  int last_rtt_ms();
  // Forgets every receiver, setting and hook (tests start from a clean engine).
  void ResetForTesting();

 private:
  AudioEngine() = default;

  std::mutex mutex_;
  std::shared_ptr<RemotePacketReceiver> receiver_;       // guarded by mutex_
  std::map<std::string, RemoteUserSettings> settings_;    // guarded by mutex_
  morvik::basic::AudioCodecDataProcessingCallbackParams local_codec_data_params_;  // guarded by mutex_
  int rtt_ms_ = 0;                                        // guarded by mutex_
};

}  // namespace zvmorvik::audio
