// FastRTCAudioJitterBuffer: the jitter buffer of a real-time user while the
// engine's low-latency mode is on. It shares the adaptive buffer's write path
// (NACK, rollback check and FEC recovery always on, frame length kept at
// 20 ms, no stream selection on write) but reads much more simply: every
// 20 ms pass decodes what arrived, lets the decoder conceal a missing frame,
// and only speeds up (fast accelerate, 40 ms in) when more packets are
// buffered than the maximum cache allows. No delay estimation, no expand,
// merge or preemptive expand.
// Threads: as RTCAudioJitterBuffer (one mutex; GetSyncInfo reads atomics).
// ReadData runs on the audio I/O thread and does not allocate after the
// first pass of a format.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/jitter/rtc_audio_jitter_buffer.h"

namespace zvmorvik::audio {

class FastRTCAudioJitterBuffer : public RTCAudioJitterBuffer {
 public:
  static constexpr int kDefaultMaxCacheMs = 200;
  static constexpr int kDefaultMinCacheMs = 20;
  static constexpr int kFrameLenMs = 20;

  explicit FastRTCAudioJitterBuffer(bool hardware_decoder, StreamSelector* selector = nullptr);

  int ReadData(AudioFrame* out, std::function<void(AudioFrame*)> on_frame) override;
  void SetCacheParams(const AudioCacheParams& params) override;
  void SetNetEQParams(const AudioNetEQParams& /*params*/) override {}
  void SetAVSyncDelay(int /*ms*/) override {}
  void SetJitterCycle(int /*cycle*/) override {}
  void EnableAudioVolumeEvaluation(bool /*enable*/) override {}
  void EnableAudioJitterAccelerate(bool /*enable*/) override {}
  void SetRTTAndUpdateNetEQ(int rtt_ms) override;
  void ResetObsoleteStatus() override;
  void MuteAudio(bool mute) override;

  int GetEstimatedDelay() { return 0; }

  // Read-only view of the last pass, for tests and diagnostics.
  struct PassInfo {
    Operations operation = kUndefined;
    int samples = 0;  // interleaved samples the pass yielded
    int channels = 0;
  };
  PassInfo GetLastPass();

 protected:
  uint32_t FrameLenInSamples() const override;
  int FrameLenInMsLocked() const override { return kFrameLenMs; }
  void ApplyCacheBounds() override;
  void UpdateSyncTargets() override;
  void OnStreamRestart(const Packet& packet) override;
  void OnDecodingPacket(const Packet& packet) override;
  // No delay manager to raise: the low-latency cache stays as set.
  void OnLossSeenLocked() override {}

 private:
  void InitFastDecision(int sample_rate, int channels);
  // One 20 ms pass; returns the interleaved samples it left in the decoded
  // buffer (0: nothing to play).
  int RunFastPass();
  int GetFastDecision(Operations* operation);
  int ExtractFastPackets(size_t required_samples);
  int DecodeFast(int* decoded_length);
  int ConcealOneFrame(int* decoded_length);

  AudioFrame conceal_request_;  // an empty frame: the decoder conceals one frame
  PassInfo last_pass_;
  size_t required_samples_ = 960;      // 20 ms per channel
  size_t fast_request_samples_ = 1920;  // 40 ms per channel
};

}  // namespace zvmorvik::audio
