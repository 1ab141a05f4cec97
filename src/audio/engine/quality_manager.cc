/*
 * Holds the publishing encoder's format, bitrates and mode together with the system volume type,
 * and decides which caller may replace each value. An encoder entry is written when the caller's
 * priority is at least the stored one, so between equals the latest call wins. Presets, explicit
 * settings and the single-value setters all pass through SetEncoderConfig, which derives the Opus
 * bitrates again whenever the format is written. The volume type carries its own priority and
 * reaches the device through ApplyVolumeType, which may also report it.
 */
#include "audio/engine/quality_manager.h"

#include <utility>

#include "audio/device/audio_device_interface.h"
#include "audio/engine/pcm_utils.h"
#include "base/log/zvc_log.h"
#include "telemetry/key_point_report.h"

namespace zvmorvik::audio {
namespace {

constexpr int kKeyPointSystemVolumeType = 40033;
constexpr int kMaxBitrateKbps = 512;

// Warnings of the explicit settings name the function they come from.
#define QM_WARN(...) zvf_log(kLevelWarn, __FILE__, __LINE__, "SetQuality", __VA_ARGS__)
#define QM_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

constexpr char kTag[] = "AudioEngine:QualityManager";

// Opus also knows 12000 and 24000 Hz, but those two are not accepted here.
bool PacketizerCanLabel(_ZVESampleRate rate) {
  return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000;
}

}  // namespace

QualityManager::QualityManager(std::function<AudioDeviceInterface*()> device) : device_(std::move(device)) {}

// Reset applies the volume type once more, so the device callable and whatever it returns must
// still be usable while this object is destroyed.
QualityManager::~QualityManager() { Reset(); }

AudioDeviceInterface* QualityManager::device() const {
  return device_ ? device_() : AudioDeviceInterface::GetInstance();
}

void QualityManager::Reset() {
  volume_type_priority_ = 0;
  volume_type_ = kAudioDeviceSystemVolumeTypeAuto;
  config_ = AudioEncoderConfig{};
  custom_capture_ = false;
  low_latency_ = false;
  // This comes last because EffectiveVolumeType reads the two flags cleared above; with either
  // still set the device would get media instead of the adapted auto type.
  ApplyVolumeType(false);
}

AudioEncoderConfig QualityManager::GenerateEncodeConfig(_ZVESampleRate sample_rate,
                                                        _ZVEChannelsPerSample channels) {
  AudioEncoderConfig config;
  config.sample_rate = {0, sample_rate};
  config.channels = {0, channels};
  const int rate = static_cast<int>(sample_rate);
  const int ch = static_cast<int>(channels);
  config.bitrate = {0, static_cast<uint32_t>(GetOpusEncodeDefaultBitRate(rate, ch))};
  config.min_bitrate = {0, static_cast<uint32_t>(GetOpusEncodeMinBitRate(rate, ch))};
  config.encode_mode = {0, 0};
  return config;
}

// Each bitrate keeps its own priority: one given explicitly at 3 survives a format change made by
// a preset at 2, while one derived at 2 is computed again for the new format.
void QualityManager::UpdateBitrateInternal(AudioQualityPriority priority) {
  const int rate = static_cast<int>(config_.sample_rate.value);
  const int ch = static_cast<int>(config_.channels.value);
  if (config_.bitrate.priority <= priority) {
    config_.bitrate = {priority, static_cast<uint32_t>(GetOpusEncodeDefaultBitRate(rate, ch))};
  }
  if (config_.min_bitrate.priority <= priority) {
    config_.min_bitrate = {priority, static_cast<uint32_t>(GetOpusEncodeMinBitRate(rate, ch))};
  }
}

bool QualityManager::SetEncoderConfig(_ZVESampleRate sample_rate, _ZVEChannelsPerSample channels,
                                      int bitrate_kbps, int encode_mode, AudioQualityPriority priority) {
  // True means that an entry was written, not that its value differs: giving the stored rate again
  // with enough priority also counts as a change.
  bool changed = false;
  bool format_changed = false;
  bool rate_changed = false;
  if (sample_rate != 0 && config_.sample_rate.priority <= priority) {
    config_.sample_rate = {priority, sample_rate};
    format_changed = rate_changed = true;
  }
  bool skip_to_bitrate = false;
  if (channels != 0) {
    if (config_.channels.priority <= priority) {
      config_.channels = {priority, channels};
      format_changed = true;
    } else if (!rate_changed) {
      skip_to_bitrate = true;
    }
  }
  if (!skip_to_bitrate && format_changed) {
    UpdateBitrateInternal(priority);
    changed = true;
  }
  // This runs after the derivation above, so a bitrate given together with a new format replaces
  // the default just computed for it.
  if (bitrate_kbps != -1 && config_.bitrate.priority <= priority) {
    // The factor is 1024, so 64 is stored as 65536. The range is checked by the explicit
    // SetQuality, not here.
    config_.bitrate = {priority, static_cast<uint32_t>(bitrate_kbps) * 1024u};
    // Raising the minimum to the same value leaves no room below a bitrate that was asked for.
    config_.min_bitrate = config_.bitrate;
    changed = true;
  }
  if (encode_mode != 0 && config_.encode_mode.priority <= priority) {
    config_.encode_mode = {priority, encode_mode};
    return true;
  }
  return changed;
}

bool QualityManager::SetEncoderConfig(_ZVESampleRate sample_rate, _ZVEChannelsPerSample channels,
                                      AudioQualityPriority priority) {
  return SetEncoderConfig(sample_rate, channels, -1, 0, priority);
}

void QualityManager::SetEncoderSampleRate(_ZVESampleRate sample_rate) {
  // Only rates the packet header can name may reach the encoder: anything
  // else would go out labelled with a different rate.
  if (!PacketizerCanLabel(sample_rate)) {
    QM_LOG(kLevelWarn, "%s SetEncoderSampleRate refuses %u Hz (kept %u)", kTag, sample_rate,
           config_.sample_rate.value);
    return;
  }
  // The current channel count goes along, so channels held at preset priority or lower are also
  // stamped with preset priority.
  SetEncoderConfig(sample_rate, config_.channels.value, -1, 0, kAudioQualityPriorityPreset);
}

void QualityManager::SetEncoderChannels(_ZVEChannelsPerSample channels) {
  SetEncoderConfig(config_.sample_rate.value, channels, -1, 0, kAudioQualityPriorityPreset);
}

void QualityManager::SetQuality(AudioQualityType type, AudioQualityPriority priority) {
  _ZVESampleRate rate = 0;
  _ZVEChannelsPerSample channels = 0;
  AudioDeviceSystemVolumeType volume_type = kAudioDeviceSystemVolumeTypeAuto;
  switch (type) {
    case kAudioQualitySpeech:
      rate = 16000, channels = 1, volume_type = kAudioDeviceSystemVolumeTypeVOIP;
      break;
    case kAudioQualityDefault:
      rate = 48000, channels = 1, volume_type = kAudioDeviceSystemVolumeTypeAuto;
      break;
    case kAudioQualityMusic:
      rate = 48000, channels = 2, volume_type = kAudioDeviceSystemVolumeTypeMedia;
      break;
    default:
      return;
  }
  // A preset names both rate and channels, so false means that both are held by a higher priority;
  // the volume type is then left alone too. If just one is held, the preset goes on.
  if (!SetEncoderConfig(rate, channels, -1, 0, priority)) return;
  if (volume_type_priority_ <= priority) {
    volume_type_priority_ = priority;
    volume_type_ = volume_type;
  }
  ApplyVolumeType(true);
}

void QualityManager::SetQuality(_ZVESampleRate sample_rate, _ZVEChannelsPerSample channels, int bitrate_kbps,
                                int encode_mode, int system_volume_type, AudioQualityPriority priority) {
  if (sample_rate != 0 && sample_rate != 16000 && sample_rate != 48000) {
    QM_WARN("setAudioQuality with invalid sampleRate %d", static_cast<int>(sample_rate));
    // Zero makes SetEncoderConfig skip the entry, so one bad argument does not discard the others
    // in the same call.
    sample_rate = 0;
  }
  if (channels >= 3) {
    QM_WARN("setAudioQuality with invalid channels %d", static_cast<int>(channels));
    channels = 0;
  }
  if (bitrate_kbps != -1) {
    // For example, 0 becomes 1 and 600 becomes 512, each with a warning, whereas -1 never gets
    // here and keeps its meaning of "leave alone".
    const int clamped = bitrate_kbps < 1 ? 1 : (bitrate_kbps > kMaxBitrateKbps ? kMaxBitrateKbps : bitrate_kbps);
    if (clamped != bitrate_kbps) QM_WARN("setAudioQuality with invalid bit rate %d", bitrate_kbps);
    bitrate_kbps = clamped;
  }
  // The unsigned cast turns a negative mode into a huge number, so one comparison rejects both
  // ends.
  if (static_cast<unsigned>(encode_mode) >= 3) {
    QM_WARN("setAudioQuality with invalid encode mode %d", encode_mode);
    encode_mode = 0;
  }
  // The result is ignored: unlike a preset, the volume type below is handled even when no encoder
  // entry was written.
  SetEncoderConfig(sample_rate, channels, bitrate_kbps, encode_mode, priority);

  if (system_volume_type == -1) return;
  if (system_volume_type < -1 || system_volume_type > 2) {
    QM_WARN("setAudioQuality with invalid system volume type %d", system_volume_type);
    return;
  }
  if (volume_type_priority_ <= priority) {
    volume_type_priority_ = priority;
    volume_type_ = static_cast<AudioDeviceSystemVolumeType>(system_volume_type);
  }
  ApplyVolumeType(true);
}

void QualityManager::SetSystemVolumeType(AudioDeviceSystemVolumeType type) {
  // The stored priority becomes preset whatever it was below explicit, so a later room scene
  // cannot take the type back.
  if (volume_type_priority_ < kAudioQualityPriorityExplicit) {
    volume_type_priority_ = kAudioQualityPriorityPreset;
    volume_type_ = type;
  }
  ApplyVolumeType(true);
}

void QualityManager::SetVolumeTypeInternal(AudioDeviceSystemVolumeType type, AudioQualityPriority priority) {
  if (priority >= volume_type_priority_) {
    volume_type_priority_ = priority;
    volume_type_ = type;
  }
  ApplyVolumeType(true);
}

void QualityManager::SetIsCustomCaptureEnabled(bool enabled) {
  custom_capture_ = enabled;
  ApplyVolumeType(true);
}

// The override leaves volume_type_ as it is, so the stored type returns once custom capture and
// low latency are both off.
AudioDeviceSystemVolumeType QualityManager::EffectiveVolumeType() const {
  if (custom_capture_ || low_latency_) return kAudioDeviceSystemVolumeTypeMedia;
  return SystemVolumeTypePlatformAdaptIOS(volume_type_);
}

void QualityManager::ApplyVolumeType(bool report) {
  const AudioDeviceSystemVolumeType type = EffectiveVolumeType();
  // Without a device the type is not applied, but a requested report still goes out.
  if (AudioDeviceInterface* d = device()) d->SetAudioDeviceVolumeType(type);
  if (report) {
    ZVCKeyPointReportModule::getInstance()->setLocalQuality(kKeyPointSystemVolumeType, static_cast<uint32_t>(type),
                                                           KivoStreamTypeAudio);
  }
}

}  // namespace zvmorvik::audio
