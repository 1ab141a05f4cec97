// QualityManager: the publishing encoder's configuration and the device's
// system volume type, each value guarded by the priority of whoever set it
// (room scene < application preset < explicit settings < server).
// Threading: not synchronised; its owner (the audio engine) serialises the
// calls (the public API's queue). The device it applies the volume type to
// serialises itself.
#pragma once

#include <cstdint>
#include <functional>

#include "audio/device/voip_mode_manager.h"
#include "audio/engine/audio_encoder_config.h"

namespace zvmorvik::audio {

class AudioDeviceInterface;

class QualityManager {
 public:
  // `device` names the device the volume type goes to (called at each
  // application); empty: the process-wide device.
  explicit QualityManager(std::function<AudioDeviceInterface*()> device = {});
  ~QualityManager();
  QualityManager(const QualityManager&) = delete;
  QualityManager& operator=(const QualityManager&) = delete;

  // Back to the construction values, then the volume type is applied
  // (without a report).
  void Reset();

  AudioEncoderConfig GetAudioEncoderConfig() const { return config_; }
  _ZVESampleRate GetEncoderSampleRate() const { return config_.sample_rate.value; }
  _ZVEChannelsPerSample GetEncoderChannels() const { return config_.channels.value; }
  AudioDeviceSystemVolumeType GetSystemVolumeType() const { return volume_type_; }

  // Presets: speech 16 kHz mono VOIP, default 48 kHz mono auto, music
  // 48 kHz stereo media. Any other type does nothing.
  void SetQuality(AudioQualityType type, AudioQualityPriority priority);
  // Explicit settings, checked and logged (rate 0/16000/48000, channels
  // below 3, bitrate in kbit/s clamped to 1..512 unless -1, mode below 3,
  // system volume type -1..2 where -1 leaves it alone).
  void SetQuality(_ZVESampleRate sample_rate, _ZVEChannelsPerSample channels, int bitrate_kbps,
                  int encode_mode, int system_volume_type, AudioQualityPriority priority);
  // The core rule: a rate or channels of 0, a bitrate of -1 and a mode of 0
  // leave that entry alone. Returns whether anything changed.
  bool SetEncoderConfig(_ZVESampleRate sample_rate, _ZVEChannelsPerSample channels, int bitrate_kbps,
                        int encode_mode, AudioQualityPriority priority);
  bool SetEncoderConfig(_ZVESampleRate sample_rate, _ZVEChannelsPerSample channels,
                        AudioQualityPriority priority);
  // Priority 2. A rate the ULMA header cannot label (anything but 8000,
  // 16000, 32000 and 48000) is refused with a log line and changes nothing.
  void SetEncoderSampleRate(_ZVESampleRate sample_rate);
  void SetEncoderChannels(_ZVEChannelsPerSample channels);
  // Priority 2 unless a priority of 3 or more holds the type; then applied
  // with a report.
  void SetSystemVolumeType(AudioDeviceSystemVolumeType type);
  void SetVolumeTypeInternal(AudioDeviceSystemVolumeType type, AudioQualityPriority priority);
  void SetIsCustomCaptureEnabled(bool enabled);
  // Takes effect at the next application of the volume type.
  void EnableLowLatencyMode(bool enabled) { low_latency_ = enabled; }

  // A configuration for the format with its default and minimum Opus
  // bitrates, mode 0, all priorities 0.
  static AudioEncoderConfig GenerateEncodeConfig(_ZVESampleRate sample_rate, _ZVEChannelsPerSample channels);

  // The type the device receives: media under custom capture or low
  // latency, else the stored type after the platform adaptation.
  AudioDeviceSystemVolumeType EffectiveVolumeType() const;

 private:
  void UpdateBitrateInternal(AudioQualityPriority priority);
  void ApplyVolumeType(bool report);
  AudioDeviceInterface* device() const;

  std::function<AudioDeviceInterface*()> device_;
  AudioQualityPriority volume_type_priority_ = 0;
  AudioDeviceSystemVolumeType volume_type_ = kAudioDeviceSystemVolumeTypeAuto;
  AudioEncoderConfig config_;
  bool custom_capture_ = false;
  bool low_latency_ = false;
};

}  // namespace zvmorvik::audio
