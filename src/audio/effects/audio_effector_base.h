// AudioEffectorBase: one effect of the effect chain. It cuts each frame into
// whole chunks through its frame cache and hands every chunk to the derived
// effect, collecting the results in its own output frame. Used only under
// the effect chain's mutex (one thread at a time); no locks of its own.
// Effects act on 16-bit interleaved PCM only: frames of another sample width
// are never handed to an effect and pass unchanged.
#pragma once

#include <cstdint>

#include "audio/effects/audio_effector_frame_cache.h"
#include "audio/effects/audio_effector_types.h"
#include "audio/engine/audio_frame.h"

namespace zvmorvik::audio {

class AudioEffectorBase {
 public:
  // Chunks of `frame_ms` of `rate` Hz and `channels` channels; the output
  // frame starts with one chunk of capacity.
  AudioEffectorBase(int frame_ms, _ZVESampleRate rate, _ZVEChannelsPerSample channels);
  virtual ~AudioEffectorBase();
  AudioEffectorBase(const AudioEffectorBase&) = delete;
  AudioEffectorBase& operator=(const AudioEffectorBase&) = delete;

  // Whether the effect acts on this (16-bit) frame at all.
  virtual bool ShouldProcessEffect(const AudioFrame& frame) = 0;
  // Processes one whole chunk of `length` bytes and appends the result
  // behind `out`'s data, growing `out` as needed (CheckToExtendAudioFrame)
  // and raising its length.
  virtual int ProcessEffect(const uint8_t* data, unsigned int length, AudioFrame* out) = 0;

  // Runs the chunk pass; when it ran, `frame` receives a copy of the output
  // (data, length and format), otherwise it is left untouched. True when the
  // pass ran.
  bool Process(AudioFrame* frame);
  // The same, but `out` receives the output when the pass ran, else `in`.
  void Process(const AudioFrame& in, AudioFrame* out);

  // Grows `frame` by `length` bytes of capacity when fewer than `length`
  // bytes are free behind its data.
  static void CheckToExtendAudioFrame(AudioFrame* frame, unsigned int length);

 private:
  // True when the pass ran (the output frame then holds the whole chunks
  // this frame completed, possibly none).
  bool RunChunkPass(const AudioFrame& frame);

  AudioEffectorFrameCache frame_cache_;
  AudioFrame output_frame_;
};

// Implemented by the speed-and-pitch effector beside AudioEffectorBase: the
// processor changes the rate and pitch of the effector in its speed slot in
// place through it. Same threading as the effector.
class AudioEffectorSpeedControl {
 public:
  virtual ~AudioEffectorSpeedControl() = default;
  virtual void SetSpeedRate(float speed_rate) = 0;
  virtual void SetPitch(float pitch) = 0;
};

}  // namespace zvmorvik::audio
