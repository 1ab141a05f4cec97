// LocalAudioStream: the publish side of the audio engine. OnCaptureData
// runs on the caller's thread (audio I/O, 3A queue or the host's custom
// capture) and queues the frame. On a thread marked for it (the 3A worker,
// see inline_pass_thread.h) it then runs the processing pass right there when
// nothing posted to the stream is still waiting and the stream lock is free;
// otherwise it posts the pass unless one is pending (without allocating: see
// PostProcessPass). Every *Internal operation and every posted pass runs on
// "LocalAudioStreamThread"; passes and *Internal operations hold the stream
// lock, so they never overlap and keep their post order. The direct
// operations (first group below) may be called from any thread. Always create
// the stream as a shared object: posts hold it weakly, so a task posted
// before its destruction does nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "audio/codec/audio_encoder_base.h"
#include "audio/effects/audio_effector_types.h"
#include "audio/effects/volume_controller.h"
#include "audio/engine/audio_data_callbacks.h"
#include "audio/engine/audio_device_callbacks.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/fec/fec_encoder.h"
#include "audio/engine/zvc_volume_level_s16.h"
#include "base/buffer/zv_buffer.h"
#include "base/buffer/zv_copy_on_write_buffer.h"
#include "base/loop/message_loop.h"
#include "video/codec/zv_codec_data_processing_callback.h"

namespace zvmorvik::basic {
class StatusBucket;
}

namespace zvmorvik::audio {

class AudioStreamPreProcessor;
class AudioTrackBase;
class AudioTrackInterface;
class FormattedCaptureDataCallbacker;
class LocalAudioStatistics;
class UlmaPackager;

// What Start needs: the publish format and codec (10 AAC, 11 Opus, 99 PCM
// without encoding).
struct AudioPublishParams {
  int32_t sample_rate = 48000;
  int32_t channels = 1;
  int32_t bits_per_sample = 16;
  int32_t bitrate = 0;  // bits per second
  int32_t encode_mode = 0;
  int32_t audio_format = 11;
  bool option_flag = false;  // not read by the stream
  bool extra_output = false;
};

class LocalAudioStream : public AudioDeviceCapCallback,
                         public FECEncoderListener,
                         public std::enable_shared_from_this<LocalAudioStream> {
 public:
  enum State : uint32_t { kStateNew = 0, kStateStarted = 1, kStatePaused = 2, kStateStopped = 3 };

  static constexpr int kMixedTrackSize = 10240;
  static constexpr int kCaptureTrackSize = 196608;
  static constexpr int kMixFrameLenMs = 20;
  static constexpr uint32_t kLogInterval = 3000;
  static constexpr int kEnergyHistorySize = 180;

  LocalAudioStream();
  ~LocalAudioStream() override;
  LocalAudioStream(const LocalAudioStream&) = delete;
  LocalAudioStream& operator=(const LocalAudioStream&) = delete;

  // ---- Direct operations (caller's thread) ----
  void Init();
  // Init with a loop that reads `clock` (tests steer the overload window).
  void InitWithClockForTesting(MessageLoop::SteadyNsSource clock);
  // Waits (up to 5 s) until the stream thread has run what was posted
  // before, then asks it to quit; later posts are dropped. Call it before
  // letting go of the stream so that it is destroyed on the caller's thread.
  void UnInit();
  // Forgets the settings of the room the stream was used in (extra data,
  // preprocessing and voice effects, callback formats, the publish mute,
  // the capture volume evaluation).
  void Clean();
  // The hand-over to the next room object: the ear-monitoring volume too,
  // which a room object keeps from room to room.
  void ResetRoomObjectSettings();
  void OnCaptureData(AudioFrame* frame) override;
  void SetCaptureSpeedRate(float speed_rate);
  void SetCaptureReverbType(ReverbType type);
  void SetCaptureVoiceChanger(AudioChangerType type);
  void EnableAudioEarMonitoring(bool on);
  bool GetAudioEarMonitoringStatus();
  void SetMicCaptureVolume(int volume);
  int GetCaptureVolume();
  void EnableCaptureVolumeEvaluation(bool on, int interval_ms);
  int GetCaptureVolumeLevel();
  void EnableMixMode(bool on);
  void EnableInbandFEC(bool on);
  void EnableLowLatencyMode(bool on);
  void EnableEosMode(bool on);
  void SetCaptureRawDataCallbackFormat(const DataCallbackFormat& format);
  void SetLocalProcessedDataCallbackFormat(const DataCallbackFormat& format);
  void SetAudioFrameExtraData(const uint8_t* data, uint32_t length);
  void ClearAudioExtraData();
  void SetLocalStreamAudioCodecDataProcessingCallbackParams(
      const morvik::basic::AudioCodecDataProcessingCallbackParams& params);
  std::shared_ptr<basic::StatusBucket> GetStatus(unsigned interval);

  // ---- Posted operations (run on the stream thread) ----
  void Start(const AudioPublishParams& params);
  void Stop();
  void Pause(std::function<void()> completion);
  void Resume();
  void AddTrack(int id, std::shared_ptr<AudioTrackInterface> track);
  void RemoveTrack(int id);
  void SetAudioEarMonitoringVolume(int volume);
  void SetPublishVolume(int volume);
  void MutePublishAudio(bool mute);
  void SetEncFecRatio(float ratio);
  void SetEncParams(int frame_len_ms, int bitrate);
  void SetCaptureRawDataCallback(std::weak_ptr<AudioCaptureDataCallback> callback);
  void SetCaptureDataCallback(std::weak_ptr<AudioCaptureDataCallback> callback);
  void SetEncodedDataCallback(std::weak_ptr<EncodedAudioDataCallback> callback);
  void SetEncodedDataPackWithULMAHeaderCallback(
      std::weak_ptr<EncodedAudioDataPackWithULMAHeaderCallback> callback);
  void AddEffectProcessedDataCallback(std::weak_ptr<AudioCaptureDataCallback> callback);
  void RemoveEffectProcessedDataCallback(std::weak_ptr<AudioCaptureDataCallback> callback);
  void AddMixedDataCallback(std::weak_ptr<AudioCaptureDataCallback> callback);
  void RemoveMixedDataCallback(std::weak_ptr<AudioCaptureDataCallback> callback);

  // FEC encoder output, on the stream thread from inside DoEncode.
  void OnFECPacket(AudioFrame& packet) override;

  // Test views (read on any thread; values may be one pass stale).
  uint32_t GetStateForTesting() const { return state_.load(); }
  // Passes run in line on a capture thread, and passes posted.
  uint32_t GetInlinePassCountForTesting() const { return inline_pass_cnt_.load(); }
  uint32_t GetPostedPassCountForTesting() const { return posted_pass_cnt_.load(); }
  // Nothing posted waits and nobody holds the stream: a capture on a marked
  // thread would run its pass in line now.
  bool IdleForTesting();
  int GetEarMonitoringVolumeForTesting() { return ear_monitoring_volume_.GetIntVolume(); }
  bool GetPublishMuteForTesting() const { return mute_.load(); }
  bool GetCaptureVolumeEvaluationForTesting() const { return volume_evaluation_.load(); }
  DataCallbackFormat GetCaptureRawDataCallbackFormatForTesting();
  DataCallbackFormat GetLocalProcessedDataCallbackFormatForTesting();
  ReverbType GetCaptureReverbTypeForTesting() const;
  AudioChangerType GetCaptureVoiceChangerForTesting() const;
  // The current encoder's parameters; false without an encoder. Stream
  // thread only (post it).
  bool GetEncoderParamsForTesting(AudioEncoderParams* params) const;
  // Posts `task` behind everything posted so far (a weak task like every
  // other); false without a loop.
  bool RunOnStreamThreadForTesting(std::function<void()> task) { return PostWeak(std::move(task)); }

 private:
  // Processing pass (local_audio_stream_process.cc).
  void DoProcess();
  // Capture thread: runs the pass in line where it may (see the class
  // comment), else posts it.
  void RunOrPostProcessPass();
  // Capture thread: posts the processing pass unless one is pending.
  void PostProcessPass();
  // Stream thread: the posted pass.
  void RunProcessPass();
  int DoMix();
  bool IsAllAudioTrackDataEnough();
  void CallbackEffectProcessedData(AudioFrame* frame);
  void CallbackMixedData(AudioFrame* frame);
  void CalcMixDataVolume();
  void DoEncode();
  bool EncodeAudioFrame(AudioFrame& in, AudioFrame& out);
  void CreateAudioEncoderInternal(const AudioPublishParams& params);
  void SetEncParamsInternal(int frame_len_ms, int bitrate);
  void SetEncFecRatioInternal(float ratio);
  void AddTrackInternal(int id, std::shared_ptr<AudioTrackInterface> track);
  void RemoveTrackInternal(int id);

  // Lifecycle and controls (local_audio_stream.cc).
  void StartInternal(const AudioPublishParams& params);
  void StopInternal();
  void PauseInternal();
  void ResumeInternal();
  void MutePublishAudioInternal(bool mute);
  void CheckThreadOverload();
  std::shared_ptr<MessageLoop> loop() const;
  uint64_t NowMs() const;
  // Posts `fn` as a weak task; false (nothing posted) without a loop.
  bool PostWeak(std::function<void()> fn);
  void InitLoop(std::shared_ptr<MessageLoop> loop);

  std::unique_ptr<LocalAudioStatistics> statistics_;
  // Held by every pass and every posted task while it runs: what the pass
  // and the *Internal operations share ("stream thread only" below) is
  // touched under it, whichever thread runs the pass.
  std::mutex stream_mutex_;
  // Tasks posted through PostWeak that have not run yet: while any waits, a
  // capture posts its pass behind them instead of running it in line.
  std::atomic<uint32_t> waiting_tasks_{0};
  std::atomic<bool> closed_{false};  // UnInit began: no more in-line passes
  std::atomic<uint32_t> inline_pass_cnt_{0};
  std::atomic<uint32_t> posted_pass_cnt_{0};
  mutable std::mutex loop_mutex_;
  std::shared_ptr<MessageLoop> loop_;  // guarded by loop_mutex_

  // Stream thread only (under stream_mutex_).
  std::weak_ptr<AudioCaptureDataCallback> processed_data_callback_;
  std::weak_ptr<EncodedAudioDataCallback> encoded_data_callback_;
  std::weak_ptr<EncodedAudioDataPackWithULMAHeaderCallback> packed_data_callback_;
  std::vector<std::weak_ptr<AudioCaptureDataCallback>> effect_processed_callbacks_;
  std::vector<std::weak_ptr<AudioCaptureDataCallback>> mixed_callbacks_;
  std::atomic<uint32_t> state_{kStateNew};
  std::map<int, std::shared_ptr<AudioTrackInterface>> tracks_;

  std::mutex ear_monitoring_mutex_;
  std::unique_ptr<AudioTrackBase> capture_track_;
  bool ear_monitoring_ = false;  // guarded by ear_monitoring_mutex_
  std::atomic<bool> volume_evaluation_{false};

  std::unique_ptr<AudioEncoderBase> encoder_;
  uint32_t audio_format_ = 11;
  AudioFrame mix_frame_;
  AudioFrame encode_input_frame_;
  AudioFrame encoded_frame_;
  AudioFrame packed_frame_;
  std::unique_ptr<AudioTrackBase> mixed_track_;
  std::unique_ptr<AudioStreamPreProcessor> preprocessor_;
  std::unique_ptr<FormattedCaptureDataCallbacker> raw_callbacker_;
  std::unique_ptr<FormattedCaptureDataCallbacker> processed_callbacker_;
  VolumeController ear_monitoring_volume_;
  VolumeController publish_volume_;
  ZVCVolumeLevelS16 mix_level_meter_;
  std::atomic<bool> mix_mode_{false};
  std::atomic<bool> mute_{false};
  bool encoder_enabled_ = false;
  std::unique_ptr<FECEncoder> fec_encoder_;
  std::unique_ptr<UlmaPackager> packager_;
  bool packing_ = false;
  uint32_t mix_sample_rate_ = 0;
  uint32_t mix_channels_ = 0;
  uint32_t mix_bits_ = 0;
  uint16_t seq_ = 0;

  uint32_t process_cnt_ = 0;
  uint32_t encode_success_cnt_ = 0;
  uint32_t mix_fail_cnt_ = 0;
  uint32_t packed_callback_cnt_ = 0;
  uint32_t encoded_callback_cnt_ = 0;
  std::atomic<uint32_t> append_cnt_{0};
  uint32_t encode_pass_cnt_ = 0;
  uint32_t no_encoder_cnt_ = 0;
  uint32_t stopped_pass_cnt_ = 0;
  uint32_t pack_fail_cnt_ = 0;    // frames the packager made nothing of
  uint32_t encode_fail_cnt_ = 0;  // encoder errors
  std::atomic<uint32_t> no_loop_cnt_{0};  // captures that found no loop
  // The processing pass: at most one posted at a time, its closure made on
  // the first capture and reused (pass_task_: capture thread only).
  std::atomic<bool> pass_pending_{false};
  std::shared_ptr<const std::function<void()>> pass_task_;
  AudioFrame capture_scratch_;  // capture thread only: frames of the extra output
  std::atomic<uint32_t> dropped_frame_cnt_{0};
  // Start and Stop calls so far, and whether the capture entry drops what
  // comes (from a stop's run until the next Start call).
  std::atomic<uint32_t> lifecycle_calls_{0};
  std::atomic<bool> drop_capture_{false};

  uint64_t window_start_ms_ = 0;
  uint32_t window_passes_ = 0;
  std::atomic<uint32_t> window_captures_{0};

  std::mutex hook_mutex_;
  morvik::basic::AudioCodecDataProcessingCallbackParams hook_params_;  // guarded by hook_mutex_
  ZVBuffer hook_scratch_;

  std::mutex extra_data_mutex_;
  ZVCopyOnWriteBuffer extra_data_;  // guarded by extra_data_mutex_

  std::atomic<bool> extra_output_{false};
  std::atomic<bool> inband_fec_{false};
  std::atomic<uint32_t> highest_mix_level_{0};
  std::atomic<uint32_t> last_reported_level_{0};
  std::atomic<uint64_t> last_level_read_ms_{0};
  std::atomic<int32_t> evaluation_interval_ms_{0};
  std::atomic<bool> low_latency_{false};
  std::array<std::atomic<int32_t>, kEnergyHistorySize> energy_history_{};
};

}  // namespace zvmorvik::audio
