// LiveAudioJitterBuffer: the jitter buffer of a remote user watched live
// (not in real time). It caches whole encoded frames in arrival order,
// starts playing on the first read that finds data, keeps the cache near a
// target adapted to the arrival jitter, catches up by playing slightly
// faster through a time stretcher (never by dropping, unless playout has
// stalled), and reports blocks (the cache running dry) as events.
// Threads: WriteData on the user's receive thread, ReadData on the audio
// I/O thread, setters from the engine's callers; one mutex serialises them.
// GetSyncInfo reads atomics. OnAudioFirstPlay, OnAudioBlockBegin and
// OnAudioBlockEnd are called with the mutex held (listeners only post); the
// data callback and `on_frame` after it is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/codec/audio_decoder_interface.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/audio_track.h"
#include "audio/engine/ulma_parser.h"
#include "audio/jitter/audio_jitter_buffer_interface.h"

namespace soundtouch {
class SoundTouch;
}

namespace zvmorvik::audio {

class LiveAudioJitterBuffer : public AudioJitterBufferInterface {
 public:
  static constexpr size_t kCacheLimit = 100000;
  static constexpr int kTrackBytes = 51200;

  explicit LiveAudioJitterBuffer(bool hardware_decoder);
  ~LiveAudioJitterBuffer() override;
  LiveAudioJitterBuffer(const LiveAudioJitterBuffer&) = delete;
  LiveAudioJitterBuffer& operator=(const LiveAudioJitterBuffer&) = delete;

  void SetId(const std::string& user_id) override;
  void SetCallback(std::weak_ptr<AudioJitterBufferCallback> callback) override;
  void SetDataCallback(std::weak_ptr<RemoteAudioStreamDataCallback> callback) override;
  void SetDataCallbackFormat(const DataCallbackFormat&) override {}
  void SetAudioCodecDataProcessingCallbackParams(const morvik::basic::AudioCodecDataProcessingCallbackParams&) override {}
  int ReadData(AudioFrame* out, std::function<void(AudioFrame*)> on_frame) override;
  int WriteData(AudioFrame* frame) override;
  void SetCacheParams(const AudioCacheParams& params) override;
  void SetCustomCacheParams(int, int) override {}
  void SetNetEQParams(const AudioNetEQParams&) override {}
  void SetBlockThreshold(int ms) override;
  void SetJitterCycle(int cycle_ms) override;
  void SetAVSyncDelay(int) override {}
  void SetRTTAndUpdateNetEQ(int) override {}
  void GetSyncInfo(AudioSyncInfo& info) override;
  void ResetObsoleteStatus() override;
  void SetStatistics(std::weak_ptr<RemoteAudioStatistics> statistics) override;
  void EnableAudioVolumeEvaluation(bool enable) override;
  void MuteAudio(bool mute) override;
  void MuteAudioInSpeaker(bool mute) override;
  void SetPlayVolume(int volume) override;
  int GetAudioVolume() override;
  int GetAudioVolumeLevel() override;
  void EnableAudioJitterAccelerate(bool enable) override;

  // 0 fixed small cache (min == max < 2000 ms), 1 fixed cache, 2 adaptive.
  int GetPlayMode();

  // Read-only views for tests and diagnostics (take the mutex).
  struct State {
    int target_cache_ms, min_cache_ms, max_cache_ms;
    int loading_state;  // 0 not started, 1 playing, 2 loading
    float tempo;
    int level, quiet_windows;
    size_t cached_frames;
    int cache_duration_ms;
  };
  State GetState();

 private:
  int CacheDurationLocked() const;
  // A whole ULMA packet (as the room delivers it) becomes the bare codec
  // frame it carries, with the format its header names. False for packets
  // that carry no playable audio (repair, end of stream) or a bad header.
  bool UnwrapUlma(AudioFrame* frame);
  bool CreateAndInitDecoder(AudioFrame* frame);
  void CalcJitter(uint64_t now, uint32_t codec_format);
  void DiscardCache(uint64_t now);
  void MakeDecision(int cache_ms, uint64_t now);
  void AdjustTargetCache(int window_jitter, uint64_t now);
  void SetSpeedState(bool speed_up, int cache_ms);
  bool NeedLoading(int cache_ms, uint64_t now);
  bool FixedSmallCache() const { return min_cache_ms_ == max_cache_ms_ && min_cache_ms_ < 2000; }
  // Pops and decodes the oldest frame into decoded_; false when its format
  // is refused (the read then yields nothing).
  bool DecodeOldest(bool adjust_timestamp);
  bool CheckAndSaveAudioInfo(int rate, int channels, int frame_len);
  void InitSoundTouch();
  int ReadAcceleratedPCMData(uint8_t* buffer, int bytes);
  int ReadNonAcceleratingPCMData(uint8_t* buffer, int bytes);

  std::mutex mutex_;
  std::string user_id_;
  std::weak_ptr<AudioJitterBufferCallback> callback_;
  std::mutex data_callback_mutex_;
  std::weak_ptr<RemoteAudioStreamDataCallback> data_callback_;
  std::weak_ptr<RemoteAudioStatistics> statistics_;
  AudioTrackBase track_{kTrackBytes};

  AudioFrame staging_;
  int staging_offset_ = 0;
  AudioFrame work_;
  AudioFrame decoded_;

  int samples_per_frame_ = 1024;
  int sample_rate_ = 48000;
  int channels_ = 2;

  int32_t jitter_avg_ms_ = 0;
  int32_t jitter_sum_ms_ = 0;
  int32_t jitter_count_ = 0;

  uint64_t last_read_ms_ = 0;
  uint64_t last_write_ms_ = 0;
  uint64_t window_start_ms_ = 0;
  uint64_t last_level_decay_ms_ = 0;
  uint64_t decrease_start_ms_ = 0;
  uint64_t last_data_read_ms_ = 0;
  uint64_t last_force_log_ms_ = 0;

  std::atomic<uint32_t> playing_timestamp_ms_{0};
  std::atomic<uint32_t> received_timestamp_ms_{0};
  std::atomic<uint32_t> cache_duration_ms_{0};

  int target_cache_ms_ = 5000;
  int min_cache_ms_ = 1000;
  int max_cache_ms_ = 5000;
  int block_threshold_ms_ = 800;
  bool force_loading_ = false;

  int jitter_cycle_ms_ = 500;
  int level_ = 0;
  int quiet_windows_ = 0;

  const bool hardware_decoder_;
  // Reads ULMA headers only: it files no repair groups for this buffer.
  ZVCUlmaParser ulma_parser_{nullptr};
  std::unique_ptr<AudioDecoderInterface> decoder_;
  std::unique_ptr<soundtouch::SoundTouch> stretcher_;
  int stretcher_rate_ = 0;
  int stretcher_channels_ = 0;
  float tempo_ = 1.0f;
  std::vector<float> float_scratch_;  // int16 <-> float at the stretcher

  std::deque<std::unique_ptr<AudioFrame>> cache_;
  int loading_state_ = 0;
  bool first_play_ = true;
  bool accelerate_ = true;
};

}  // namespace zvmorvik::audio
