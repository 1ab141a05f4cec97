// AudioEffectorProcessor: the effect chain run in place on 16-bit interleaved
// PCM frames: up to three effectors, applied in the fixed order speed,
// reverb, voice changer. When the effects change a frame's length, the
// output is evened out through a byte ring so that the caller gets a frame
// of its nominal size (or an empty, zeroed frame) and fetches the surplus
// with GetAudioFrame.
// Thread-safe: every operation takes one plain (non-recursive) mutex for its
// whole duration; setters come from API threads, Process and GetAudioFrame
// from the capture or music-player thread, ClearCache from the mixing
// thread. The effectors are reached only under that mutex.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/effects/audio_effector_types.h"
#include "base/thread/zvc_mutex.h"

namespace zvmorvik {
class AudioFrame;
}

namespace zvmorvik::audio {

class AudioEffectorBase;
class AudioEffectorSpeedControl;
class AudioFrameRingBuffer;

class AudioEffectorProcessor {
 public:
  AudioEffectorProcessor();
  virtual ~AudioEffectorProcessor();
  AudioEffectorProcessor(const AudioEffectorProcessor&) = delete;
  AudioEffectorProcessor& operator=(const AudioEffectorProcessor&) = delete;

  // Type 0 empties the slot; any other type replaces the slot's effector by
  // a new one for (type, rate, channels), also when the type is the same.
  void SetReverbType(ReverbType type, _ZVESampleRate rate, _ZVEChannelsPerSample channels);
  void SetChangerType(AudioChangerType type, _ZVESampleRate rate,
                      _ZVEChannelsPerSample channels);
  // Speed 1.0 with pitch 0.0 (within 1e-6) empties the speed slot; otherwise
  // the present effector takes the new value in place, or a new one is made
  // for (rate, channels). An effector made for another format is replaced.
  void SetSpeedRate(float speed_rate, _ZVESampleRate rate, _ZVEChannelsPerSample channels);
  void SetPitch(float pitch, _ZVESampleRate rate, _ZVEChannelsPerSample channels);

  // Runs the chain on `frame` in place. When the effects keep the length
  // (and no surplus is queued) the frame comes back as they left it;
  // otherwise it holds one frame of its nominal size, or is empty (length 0,
  // zeroed buffer) when not that much output is ready. Frames that are not
  // 16-bit, and frames no effector acts on, pass unchanged.
  void Process(AudioFrame* frame);
  // Takes one frame of `frame`'s nominal size of surplus output into
  // `frame`; returns its byte count, or 0 (frame emptied and zeroed) when
  // less than one frame is buffered.
  int GetAudioFrame(AudioFrame* frame);
  // Drops the buffered surplus output.
  void ClearCache();
  // Empties all three slots; speed rate 1.0 and pitch 0.0. The surplus
  // output stays.
  void Clear();

  bool ShouldProcess() const;
  bool HasSpeedEffect() const;
  // Bytes written into the output ring since construction (diagnostics:
  // stays 0 while no effect changes a frame's length).
  uint64_t GetRingBytesWritten() const;

 protected:
  // Where the slots get their effectors: the effector factory. A derived
  // chain may supply its own (called under the mutex).
  virtual std::unique_ptr<AudioEffectorBase> CreateReverbEffector(ReverbType type,
                                                                  _ZVESampleRate rate,
                                                                  _ZVEChannelsPerSample channels);
  virtual std::unique_ptr<AudioEffectorBase> CreateChangerEffector(
      AudioChangerType type, _ZVESampleRate rate, _ZVEChannelsPerSample channels);
  virtual std::unique_ptr<AudioEffectorBase> CreateSpeedEffector(
      float speed_rate, float pitch, _ZVESampleRate rate, _ZVEChannelsPerSample channels);

 private:
  // Puts a new speed effector for (speed_rate, pitch, rate, channels) into
  // the slot, or empties it when none can be had.
  void FillSpeedSlot(float speed_rate, float pitch, _ZVESampleRate rate,
                     _ZVEChannelsPerSample channels);
  void EmptySpeedSlot();
  // True when the speed slot holds an effector made for (rate, channels).
  bool SpeedSlotMatches(_ZVESampleRate rate, _ZVEChannelsPerSample channels) const;
  int GetAudioFrameLocked(AudioFrame* frame);

  mutable ZVCMutex mutex_{false};
  std::unique_ptr<AudioEffectorBase> reverb_effector_;
  std::unique_ptr<AudioEffectorBase> changer_effector_;
  std::unique_ptr<AudioEffectorBase> speed_effector_;
  // Surplus output of frames whose length the effects changed.
  std::unique_ptr<AudioFrameRingBuffer> output_ring_;
  // The speed effector's steering (null when it offers none) and format.
  AudioEffectorSpeedControl* speed_control_ = nullptr;
  _ZVESampleRate speed_sample_rate_ = 0;
  _ZVEChannelsPerSample speed_channels_ = 0;
  float speed_rate_ = 1.0f;
  float pitch_ = 0.0f;
  uint64_t ring_bytes_written_ = 0;
};

}  // namespace zvmorvik::audio
