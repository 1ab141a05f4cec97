// The two listener interfaces that carry PCM between the audio device and
// the engine. The device holds both weakly (std::weak_ptr) and skips one
// whose owner is gone. Each frame is valid only during the call, and
// implementations must not block: OnCaptureData comes from the audio I/O
// thread, the capture 3A queue or the capture guard's thread, and
// OnGetDatatoPlay from the audio I/O thread.
#pragma once

namespace zvmorvik {
class AudioFrame;
}

namespace zvmorvik::audio {

class AudioDeviceCapCallback {
 public:
  virtual ~AudioDeviceCapCallback() = default;
  // 16-bit PCM that has passed capture 3A, or 20 ms of silence from the
  // capture guard.
  virtual void OnCaptureData(AudioFrame* frame) = 0;
};

class AudioDevicePlayCallback {
 public:
  virtual ~AudioDevicePlayCallback() = default;
  // Fills the frame, whose sample rate, channels, bits and buffer are set,
  // with PCM to play.
  virtual void OnGetDatatoPlay(AudioFrame* frame) = 0;
};

}  // namespace zvmorvik::audio
