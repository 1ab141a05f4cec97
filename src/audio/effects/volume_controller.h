// VolumeController: the software volume of one stream or track, an integer
// 0..150 where 100 is unity. At or below 100 it scales linearly; above 100 it
// scales linearly and then boosts and compresses (VolumeDigitalProcessor).
// Thread-safe: every method takes the controller's own mutex, so a volume
// set from an API thread takes effect between two frames of the processing
// thread.
#pragma once

#include <cstdint>

#include "audio/effects/volume_digital_processor.h"
#include "base/thread/zvc_mutex.h"

namespace zvmorvik {
class AudioFrame;
}

namespace zvmorvik::audio {

class VolumeController {
 public:
  static constexpr int kMinVolume = 0;
  static constexpr int kUnityVolume = 100;
  static constexpr int kMaxVolume = 150;

  VolumeController();
  VolumeController(const VolumeController&) = delete;
  VolumeController& operator=(const VolumeController&) = delete;

  // Clamps to 0..150 without a message, then stores it with its gain.
  void SetIntVolume(int volume);
  int GetIntVolume();
  // Back to 100.
  void Reset();
  // 16.16 gain of a volume as a float (65536 for 100).
  static float GetLinearVolume(int volume);
  // Applies the volume to the frame's 16-bit samples in place.
  void Process(AudioFrame* frame);

  // For tests: the stored 16.16 gain and the digital stage.
  uint32_t GetGainQ16();
  const VolumeDigitalProcessor& digital_processor() const { return digital_; }

 private:
  void SetVolumeInternal(int volume);

  ZVCMutex mutex_{false};
  int32_t volume_ = kUnityVolume;  // guarded by mutex_
  uint32_t gain_ = 65536;          // guarded by mutex_
  VolumeDigitalProcessor digital_; // guarded by mutex_
};

}  // namespace zvmorvik::audio
