#include "audio/effects/audio_effector_factory.h"

#include <atomic>

#include "audio/effects/audio_effector_base.h"
#include "audio/effects/audio_reverb_effector.h"
#include "base/log/zvc_log.h"

namespace zvmorvik::audio {
namespace {

// One flag per effect kind: a requested but missing effector is reported
// once per process, not on every request.
enum MissingKind { kMissingVoiceChanger, kMissingSpeed, kMissingKinds };
std::atomic<bool> g_reported[kMissingKinds];

void ReportMissing(MissingKind kind, const char* what) {
  if (g_reported[kind].exchange(true)) return;
  zvf_log(kLevelWarn, __FILE__, __LINE__, __func__,
          "AudioEffectorFactory: %s effect is not available in this build; the request is ignored", what);
}

}  // namespace

std::unique_ptr<AudioEffectorBase> AudioEffectorFactory::CreateAudioEffect(
    AudioChangerType /*type*/, _ZVESampleRate /*rate*/, _ZVEChannelsPerSample /*channels*/) {
  ReportMissing(kMissingVoiceChanger, "voice changer");
  return nullptr;
}

std::unique_ptr<AudioEffectorBase> AudioEffectorFactory::CreateAudioEffect(
    float /*speed_rate*/, float /*pitch*/, _ZVESampleRate /*rate*/,
    _ZVEChannelsPerSample /*channels*/) {
  ReportMissing(kMissingSpeed, "speed and pitch");
  return nullptr;
}

std::unique_ptr<AudioEffectorBase> AudioEffectorFactory::CreateAudioEffect(
    _ZVESampleRate /*rate*/, _ZVEChannelsPerSample /*channels*/) {
  ReportMissing(kMissingSpeed, "speed and pitch");
  return nullptr;
}

std::unique_ptr<AudioEffectorBase> AudioEffectorFactory::CreateAudioEffect(
    ReverbType type, _ZVESampleRate rate, _ZVEChannelsPerSample channels) {
  return std::make_unique<AudioReverbEffector>(type, rate, channels);
}

void AudioEffectorFactory::ForgetReportedForTesting() {
  for (auto& reported : g_reported) reported = false;
}

}  // namespace zvmorvik::audio
