// The room service's capture, audio and H.265 settings: applied when the
// room core reports them, the audio switches persisted in the standard user
// defaults and applied again when the next room object is created.
//
// Threading: the capture and audio configurations are copied on the core's
// thread and applied on the engine queue; the enter-room H.265 permission
// is applied on the core's thread; the persisted switches are read while
// the room object is initialised.
#include <cstdlib>
#include <optional>
#include <string>

#include "api/kivo_cloud_impl.h"
#include "api/kivo_config.h"
#include "api/kivo_encode_type_decision.h"
#include "audio/device/zvc_audio_device_apple_impl.h"
#include "audio/engine/audio_encoder_config.h"
#include "audio/engine/audio_engine.h"
#include "base/log/zvc_log.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "platform/user_defaults.h"
#include "room/kivo_network_records.h"

namespace kivo::api {
namespace {

// Keys of the persisted audio switches.
constexpr const char* kKeyAutoRestart = "KIVO.0x0.AudioDeviceAutoRestart";
constexpr const char* kKeyInbandFec = "KIVO.Audio.enable.inbandfec";
constexpr const char* kKeyDurationFactor = "KIVO.0x0.AudioCaptureAndPlayDurationFactor";
constexpr const char* kKeyRestartInterval = "KIVO.AudioDevice.restart.interval";
constexpr const char* kKey16kStrategy = "KIVO.Audio.16K.package.strategy";
constexpr const char* kKeyMaxPlayStreams = "KIVO.Audio.max.selected.play.streams";
constexpr const char* kKeySync3a = "KIVO.Audio.enable.synce.3a";
constexpr const char* kKeyInactivateSession = "KIVO.Audio.enable.inactivate.audio.session";
constexpr const char* kKeyAbnormalDetection = "KIVO.Audio.enable.device.abnormal.detection";
constexpr const char* kKeyAi3a = "KIVO.Audio.enable_AI_3a";
constexpr const char* kKeyForceVoip = "KIVO.Audio.forceVoipWhenCaptureOnly";
constexpr const char* kKeySessionHook = "KIVO.Audio.enable.hook.audio.session";
constexpr const char* kKeySampleRate = "KIVO.Audio.quality.config.audio.samplerate";
constexpr const char* kKeyChannel = "KIVO.Audio.quality.config.audio.channel";
constexpr const char* kKeyBitrate = "KIVO.Audio.quality.config.audio.bitrate";
constexpr const char* kKeyEncodeMode = "KIVO.Audio.quality.config.encode.mode";
constexpr const char* kKeyVolumeType = "KIVO.Audio.quality.config.system.volume.type";

zvmorvik::audio::AudioEngine* engine() { return zvmorvik::audio::AudioEngine::GetInstance(); }

// The value of a key holding a number (integer, double or boolean).
std::optional<int64_t> numberValue(platform::UserDefaults& defaults, const char* key) {
  if (std::optional<int64_t> v = defaults.GetInt64(key)) return v;
  if (std::optional<double> d = defaults.GetDouble(key)) return static_cast<int64_t>(*d);
  return std::nullopt;
}

// The integer value of a key holding anything: a number as it is, a text by
// its leading integer, other kinds 0.
std::optional<int64_t> presentValue(platform::UserDefaults& defaults, const char* key) {
  if (!defaults.Has(key)) return std::nullopt;
  if (std::optional<int64_t> v = numberValue(defaults, key)) return v;
  if (std::optional<std::string> text = defaults.GetString(key)) {
    return static_cast<int64_t>(std::strtoll(text->c_str(), nullptr, 10));
  }
  return 0;
}

}  // namespace

void KIVOCloudImpl::applyAudioServerConfigByUserDefaults() {
  platform::UserDefaults& defaults = platform::UserDefaults::Standard();
  auto device = zvmorvik::audio::ZVCAudioDeviceAppleImpl::sharedInstance;

  if (auto v = numberValue(defaults, kKeyAutoRestart)) {
    enableAudioDeviceAutoRestart(static_cast<uint32_t>(static_cast<int32_t>(*v)));
  }
  if (auto v = numberValue(defaults, kKeyInbandFec)) {
    enableAudioInbandFEC(static_cast<uint32_t>(static_cast<int32_t>(*v)));
  }
  if (auto v = numberValue(defaults, kKeyDurationFactor)) {
    engine()->SetDeviceCaptureAndPlayDurationFactor(static_cast<int>(*v));
  }
  if (auto v = presentValue(defaults, kKeyRestartInterval)) {
    engine()->SetAutoRestartInterval(static_cast<uint32_t>(*v));
  }
  if (auto v = presentValue(defaults, kKeyMaxPlayStreams)) {
    engine()->SetMaxSelectedPlayStreams(static_cast<uint32_t>(*v));
  }
  // Only 1 turns synchronous 3A on when the server sends it, so a stored
  // value other than 0 or 1 is ignored rather than read as "on".
  if (auto v = presentValue(defaults, kKeySync3a); v && (*v == 0 || *v == 1)) {
    engine()->EnableSync3A(*v == 1);
  }
  if (auto v = presentValue(defaults, kKeyInactivateSession)) {
    engine()->EnableInactivateAudioSession(static_cast<int>(*v));
  }
  if (auto v = presentValue(defaults, kKeyAbnormalDetection)) {
    engine()->EnableDeviceAbnormalDetection(*v != 0);
  }
  if (auto v = presentValue(defaults, kKeyAi3a)) {
    device()->enableAI3aAbility(static_cast<uint32_t>(*v));
  }
  if (auto v = presentValue(defaults, kKeyForceVoip)) {
    device()->forceVoipWhenCaptureOnly(static_cast<int>(*v));
  }
  if (auto v = numberValue(defaults, kKeySessionHook)) {
    engine()->EnableAudioSessionHook(static_cast<int>(*v));
  }
  const int64_t sampleRate = numberValue(defaults, kKeySampleRate).value_or(0);
  const int64_t channels = numberValue(defaults, kKeyChannel).value_or(0);
  const int64_t bitrate = numberValue(defaults, kKeyBitrate).value_or(0);
  const int64_t encodeMode = numberValue(defaults, kKeyEncodeMode).value_or(0);
  const int64_t volumeType = numberValue(defaults, kKeyVolumeType).value_or(0);
  engine()->SetAudioQuality(static_cast<uint32_t>(sampleRate),
                            static_cast<uint32_t>(channels),
                            static_cast<int>(bitrate), static_cast<int>(encodeMode),
                            static_cast<int>(volumeType), zvmorvik::kAudioQualityPriorityServer);
}

void KIVOCloudImpl::onRecvVideoServerConfig(const zvmorvik::KIVOVideoServerConfig* config) {
  if (config == nullptr) return;
  const zvmorvik::KIVOVideoServerConfig copy = *config;
  asyncRun([this, copy] { applyVideoCaptureServerConfig(copy); });
}

void KIVOCloudImpl::applyVideoCaptureServerConfig(const zvmorvik::KIVOVideoServerConfig& config) {
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "onRecvVideoServerConfig fps:%u lowComplexityBeauty:%u",
          config.video_max_capture_fps, config.ios_using_low_complexity_beauty);
  _cameraMaxCaptureFps = config.video_max_capture_fps;
  // 0 is no cap, and a cap of 60 or more never lowers the camera's rate.
  if (config.video_max_capture_fps >= 1 && config.video_max_capture_fps <= 59 && _capture) {
    _capture->setVideoFPS(getBigStreamVideoFPS());
  }
  flushBigVideoEncodeConfig();
  flushSmallVideoEncodeConfig();
}

void KIVOCloudImpl::onRecvAudioServerConfig(const zvmorvik::KIVOAudioServerConfig* config) {
  if (config == nullptr) return;
  const zvmorvik::KIVOAudioServerConfig copy = *config;
  asyncRun([this, copy] { applyAudioCaptureServerConfig(copy); });
}

void KIVOCloudImpl::applyAudioCaptureServerConfig(const zvmorvik::KIVOAudioServerConfig& c) {
  const auto& q = c.msg_force_audio_quality;
  enableAudioDeviceAutoRestart(c.enable_auto_restart_device);
  enableAudioInbandFEC(c.enable_inbandfec);
  engine()->SetDeviceCaptureAndPlayDurationFactor(static_cast<int>(c.audiounit_iobuffer_duration_factor));
  engine()->SetAutoRestartInterval(c.device_auto_restart_interval);
  engine()->SetMaxSelectedPlayStreams(c.audio_max_selected_play_streams);
  engine()->EnableSync3A(c.enable_sync_3A == 1);
  engine()->EnableInactivateAudioSession(static_cast<int>(c.enable_inactivate_audio_session));
  engine()->EnableDeviceAbnormalDetection(c.enable_audio_abnormal_detection != 0);
  engine()->EnableAudioSessionHook(static_cast<int>(c.enable_hook_audio_session));
  engine()->SetAudioQuality(q.uint32_audio_samplerate, q.uint32_audio_channel,
                            static_cast<int>(q.uint32_audio_bitrate), static_cast<int>(q.uint32_encode_mode),
                            static_cast<int>(q.uint32_system_volume_type), zvmorvik::kAudioQualityPriorityServer);
  auto device = zvmorvik::audio::ZVCAudioDeviceAppleImpl::sharedInstance();
  device->enableAI3aAbility(c.enable_obra);
  device->forceVoipWhenCaptureOnly(static_cast<int>(c.force_voip_when_capture_only));

  // Stored as given, also values a switch ignores: the next start applies
  // them through the same rules.
  platform::UserDefaults& defaults = platform::UserDefaults::Standard();
  const std::pair<const char*, uint32_t> stored[] = {
      {kKeyAutoRestart, c.enable_auto_restart_device},
      {kKeyInbandFec, c.enable_inbandfec},
      {kKeyDurationFactor, c.audiounit_iobuffer_duration_factor},
      {kKeyRestartInterval, c.device_auto_restart_interval},
      {kKey16kStrategy, c.audio_16k_package_strategy},
      {kKeyMaxPlayStreams, c.audio_max_selected_play_streams},
      {kKeySync3a, c.enable_sync_3A},
      {kKeyInactivateSession, c.enable_inactivate_audio_session},
      {kKeyAbnormalDetection, c.enable_audio_abnormal_detection},
      {kKeyAi3a, c.enable_obra},
      {kKeyForceVoip, c.force_voip_when_capture_only},
      {kKeySessionHook, c.enable_hook_audio_session},
      {kKeySampleRate, q.uint32_audio_samplerate},
      {kKeyChannel, q.uint32_audio_channel},
      {kKeyBitrate, q.uint32_audio_bitrate},
      {kKeyEncodeMode, q.uint32_encode_mode},
      {kKeyVolumeType, q.uint32_system_volume_type},
  };
  for (const auto& [key, value] : stored) defaults.SetUInt64(key, value);
}

void KIVOCloudImpl::onRecvEnterRoomVideoConfig(bool enableH265) {
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "onRecvEnterRoomVideoConfig:[enableH265: %d]",
          enableH265 ? 1 : 0);
  if (!_config || _config->appScene != 1) return;
  _mEncodeDecision->saveLatestEnterRoomEncodeType(enableH265 ? 1 : 0);
  setupH265EnabledByServerConfig(enableH265);
  // The host hears the encoder type now in force (warning 1104), switched or
  // not.
  sendNotifyEventWithCurrentEncodeType(_capture && _capture->enableH265Encode() ? 1 : 0);
}

bool KIVOCloudImpl::setupH265EnabledByServerConfig(bool enable) {
  _mEncodeDecision->setEnableH265EncodeByServer(enable);
  const bool decided = _mEncodeDecision->enableH265Encode();
  if (!_capture) return false;
  if (decided == _capture->enableH265Encode()) return false;
  // H.265 is encoded in hardware.
  if (decided) _capture->setEnableVideoHWAcceleration(true);
  _capture->setEnableH265Encode(decided);
  return true;
}

}  // namespace kivo::api
