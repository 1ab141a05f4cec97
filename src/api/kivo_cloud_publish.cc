// The room object's publishing under a host stream id, the CDN relay, the
// cloud mix configuration, and the sound-effect and legacy background-music
// operations served by the audio effect manager.
//
// Publishing checks and the empty-id result run on the caller's thread;
// every hand-over to the room core runs on the engine queue in call order.
// The effect and music operations run on the caller's thread: the manager
// moves its own work to the engine queue and its notices to the delegate
// queue.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_records.h"
#include "api/zv_audio_effect_manager.h"
#include "base/log/zvc_log.h"
#include "base/util/str_util.h"
#include "room/com/kivo_transcoding_config.h"
#include "room/kivo_network.h"
#include "room/kivo_network_records.h"
#include "telemetry/key_point_report.h"

namespace kivo::api {
namespace {

// The key-point report's code of a publish request without a stream id.
constexpr int32_t kKeyPointEmptyStreamId = -4002;
constexpr int32_t kErrEmptyStreamId = -3334;
constexpr int32_t kErrScreenSharingTemplate = -3324;
constexpr int64_t kScreenSharingTemplate = 4;
constexpr int32_t kPublicSubStream = 2;

std::string textOrEmpty(const std::optional<std::string>& text) { return text.value_or(std::string()); }

// A rectangle side in whole pixels, cut toward zero; values a 32-bit side
// cannot hold (and NaN) become 0 rather than undefined.
int32_t truncatedSide(double value) {
  // Written as a negated comparison because a comparison with NaN is false, so NaN takes the zero
  // path as well. For example 1279.9 gives 1279, -0.5 gives 0 and 3e9 gives 0.
  if (!(std::fabs(value) < 2147483648.0)) return 0;
  return static_cast<int32_t>(value);
}

// Flattens one host mix user into plain values: the rectangle is cut to whole pixels, enums become
// 32-bit integers, the audio flag becomes 1 or 0, and absent strings become empty ones.
zvmorvik::KIVOMixUserInternal mixUserInternal(const KIVOMixUser& user) {
  zvmorvik::KIVOMixUserInternal out;
  out.userId = textOrEmpty(user.userId);
  out.roomId = textOrEmpty(user.roomID);
  out.x = truncatedSide(user.rect.x);
  out.y = truncatedSide(user.rect.y);
  out.width = truncatedSide(user.rect.width);
  out.height = truncatedSide(user.rect.height);
  out.zOrder = user.zOrder;
  out.pureAudio = user.pureAudio ? 1 : 0;
  out.inputType = static_cast<int32_t>(user.inputType);
  out.streamType = static_cast<int32_t>(user.streamType);
  out.streamId = textOrEmpty(user.streamId);
  return out;
}

}  // namespace

// ---- Publishing ----

void KIVOCloudImpl::startPublishing(std::optional<std::string> streamId, int64_t streamType) {
  apiLog(format("startPublishing:%s streamType:%lld", streamId ? streamId->c_str() : "(null)",
                static_cast<long long>(streamType)),
         true);
  // Only the value 2 selects the sub stream; any other value is published as the main stream.
  const bool sub = streamType == kPublicSubStream;
  // Without an id nothing is posted to the engine queue. The host still gets a result, -3334,
  // whose text ends in aux or main to tell which stream was asked for.
  if (!streamId) {
    zvmorvik::ZVCKeyPointReportProxy::setErrorCode(kKeyPointEmptyStreamId);
    onStartPublishing(kErrEmptyStreamId, std::string("Empty streamId! Type: ") + (sub ? "aux" : "main"));
    return;
  }
  // The id is copied into the task because the task outlives this call. Capturing a bare this is
  // sound here: asyncRun locks a weak reference around the task and drops the task when the object
  // is gone.
  asyncRun([this, id = *streamId, sub] {
    if (_kivoNetWork) _kivoNetWork->startPublishing(id, sub ? KivoStreamTypeSubVideo : KivoStreamTypeBigVideo);
  });
}

void KIVOCloudImpl::stopPublishing() {
  apiLog("stopPublishing", true);
  asyncRun([this] {
    if (_kivoNetWork) _kivoNetWork->stopPublishing();
  });
}

void KIVOCloudImpl::startPublishCDNStream(std::shared_ptr<KIVOPublishCDNParam> param) {
  // The address may carry push credentials in its query: it is logged
  // without it.
  const std::string url = param ? textOrEmpty(param->url) : std::string();
  // This line runs before the null check, so a call without a parameter is logged too, with zero
  // ids and an empty url.
  apiLog(format("startPublishCDNStream bizId:%d appId:%d url:%s", param ? param->bizId : 0, param ? param->appId : 0,
                zvmorvik::UrlWithoutQuery(url).c_str()));
  if (!param) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "startPublishCDNStream param invalid.");
    return;
  }
  // The values are taken over on the caller's thread, so the host may change or release its
  // parameter object as soon as this call returns.
  zvmorvik::KIVOPublishCDNParamInternal internal;
  internal.appId = static_cast<uint32_t>(param->appId);
  internal.bizId = static_cast<uint32_t>(param->bizId);
  internal.url = url;
  asyncRun([this, internal] {
    if (_kivoNetWork) _kivoNetWork->startPublishCDNStream(internal);
  });
}

void KIVOCloudImpl::stopPublishCDNStream() {
  apiLog("stopPublishCDNStream");
  asyncRun([this] {
    if (_kivoNetWork) _kivoNetWork->stopPublishCDNStream();
  });
}

// ---- Cloud mix ----

zvmorvik::KIVOTranscodingConfigInternal KIVOCloudImpl::transcodingConfigInternal(
    const KIVOTranscodingConfig& config) {
  zvmorvik::KIVOTranscodingConfigInternal out;
  out.mode = static_cast<int32_t>(config.mode);
  out.appId = config.appId;
  out.bizId = config.bizId;
  out.videoWidth = config.videoWidth;
  out.videoHeight = config.videoHeight;
  out.videoBitrate = config.videoBitrate;
  out.videoFramerate = config.videoFramerate;
  out.videoGOP = config.videoGOP;
  out.backgroundColor = config.backgroundColor;
  out.backgroundImage = textOrEmpty(config.backgroundImage);
  out.audioSampleRate = config.audioSampleRate;
  out.audioBitrate = config.audioBitrate;
  out.audioChannels = config.audioChannels;
  out.streamId = textOrEmpty(config.streamId);
  out.backgroundImageUrl = textOrEmpty(config.backgroundImageUrl);
  out.mixExtraInfo = textOrEmpty(config.mixExtraInfo);
  // Null entries are skipped and the others keep their order, so the result can be shorter than
  // the host's list.
  for (const std::shared_ptr<KIVOMixUser>& user : config.mixUsers) {
    if (user) out.mixUsers.push_back(mixUserInternal(*user));
  }
  return out;
}

void KIVOCloudImpl::setMixTranscodingConfig(std::shared_ptr<KIVOTranscodingConfig> config) {
  apiLog("setMixTranscodingConfig");
  // Copied before posting, so the task works on the state at the time of the call and not on the
  // host's own object. A null config stays null and reaches the task as the request to cancel the
  // mix.
  std::shared_ptr<KIVOTranscodingConfig> copy = config ? config->copy() : nullptr;
  asyncRun([this, copy] {
    if (!copy) {
      apiLog("cancelLiveMixTranscoding", true);
      if (_kivoNetWork) _kivoNetWork->setMixTranscodingConfig(nullptr);
      return;
    }
    // Mode 4 is refused before the core is reached, so this call changes nothing there; the host
    // learns of it through error -3324 on the delegate queue.
    if (copy->mode == kScreenSharingTemplate) {
      apiLog("use Template_ScreenSharing on iOS ??", true);
      // The delegate is resolved to a strong reference here and held by the block, so it stays
      // alive until the notice is delivered. It may be null, hence the test inside the block.
      std::shared_ptr<KIVOCloudDelegate> host = delegate();
      asyncRunOnDelegateQueue([host] {
        if (host) host->onSetMixTranscodingConfig(kErrScreenSharingTemplate, "can not use Template_ScreenSharing on iOS");
      });
      return;
    }
    // The converted config lives in this block only, and the core receives its address for the
    // length of the call.
    const zvmorvik::KIVOTranscodingConfigInternal internal = transcodingConfigInternal(*copy);
    if (_kivoNetWork) _kivoNetWork->setMixTranscodingConfig(&internal);
  });
}

// ---- Sound effects ----

int64_t KIVOCloudImpl::newEffectIDFrom(int32_t effectId) {
  // The cast through uint32_t prevents sign extension. Effect id -1 becomes 4294967295, with the
  // upper 32 bits clear, before kEffectIdBit is set; a direct cast to 64 bits would fill the upper
  // half with ones.
  return static_cast<int64_t>(static_cast<uint32_t>(effectId)) | ZVAudioEffectManager::kEffectIdBit;
}

std::shared_ptr<KIVOAudioEffectManager> KIVOCloudImpl::getAudioEffectManager() { return audioEffectManager(); }

void KIVOCloudImpl::onAudioEffectFinished(int32_t effectId, int32_t code) {
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "effect = %d play finish, code = %d", effectId, code);
  // The delegate is chosen when the effect finishes, not when the block runs: a delegate set in
  // between does not receive this notice.
  std::shared_ptr<KIVOCloudDelegate> host = delegate();
  asyncRunOnDelegateQueue([host, effectId, code] {
    if (host) host->onAudioEffectFinished(effectId, code);
  });
}

void KIVOCloudImpl::playAudioEffect(std::shared_ptr<KIVOAudioEffectParam> effect) {
  if (!effect) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "playAudioEffect: no effect. self:%p",
            static_cast<void*>(this));
    return;
  }
  const int32_t effectId = effect->effectId;
  // The volume is stored under the effect's id before its player starts.
  setAudioEffectVolume(effectId, effect->volume);
  auto param = std::make_shared<ZVAudioMusicParam>(effectId, effect->path, effect->loopCount, effect->publish, true);
  // The callbacks are handed to the manager, so they hold the room object weakly: a playing effect
  // does not keep it alive, and a notice that comes after its release is dropped.
  std::weak_ptr<KIVOCloudImpl> weak = weak_from_this();
  auto onStart = [weak, effectId](int64_t code) {
    // A failed start ends the effect.
    if (code == 0) return;
    if (auto self = weak.lock()) self->onAudioEffectFinished(effectId, static_cast<int32_t>(code));
  };
  // Completion passes on its code whatever it is, while onStart reports non-zero codes only. A
  // successful start is therefore silent, and both kinds of ending reach the host through
  // onAudioEffectFinished under the host's own effect id.
  auto onComplete = [weak, effectId](int64_t code) {
    if (auto self = weak.lock()) self->onAudioEffectFinished(effectId, static_cast<int32_t>(code));
  };
  // The null argument is the progress callback, the place playBGM fills with onProgress; effects
  // report no progress to the host.
  audioEffectManager()->_startPlayMusic(newEffectIDFrom(effectId), param, onStart, nullptr, onComplete);
}

void KIVOCloudImpl::stopAudioEffect(int32_t effectId) {
  // Every per-effect operation must map the id in the same way as playAudioEffect, or the manager
  // would be asked about another player.
  audioEffectManager()->_stopPlayMusic(newEffectIDFrom(effectId));
}

void KIVOCloudImpl::stopAllAudioEffects() { audioEffectManager()->stopAllAudioEffects(); }

void KIVOCloudImpl::setAudioEffectVolume(int32_t effectId, int32_t volume) {
  const int64_t id = newEffectIDFrom(effectId);
  // One host value drives both sides: what is heard locally and what is published.
  audioEffectManager()->_setMusicPlayoutVolume(id, volume);
  audioEffectManager()->_setMusicPublishVolume(id, volume);
}

void KIVOCloudImpl::setAllAudioEffectsVolume(int32_t volume) { audioEffectManager()->setAllAudioEffectsVolume(volume); }

void KIVOCloudImpl::pauseAudioEffect(int32_t effectId) {
  audioEffectManager()->_pausePlayMusic(newEffectIDFrom(effectId));
}

void KIVOCloudImpl::resumeAudioEffect(int32_t effectId) {
  audioEffectManager()->_resumePlayMusic(newEffectIDFrom(effectId));
}

// ---- Legacy background music ----

void KIVOCloudImpl::playBGM(const std::string& path, KIVOBGMBeginNotify beginNotify,
                            KIVOBGMProgressNotify progressNotify, KIVOBGMCompleteNotify completeNotify) {
  // The parameter's id is 32 bits wide and takes the low half of legacyBGMID, while the manager
  // calls for this music use the full 64-bit value.
  auto param = std::make_shared<ZVAudioMusicParam>(static_cast<int32_t>(legacyBGMID & 0xFFFFFFFF), path);
  // The host may leave out any of the three callbacks, so each is wrapped in a test. The wrappers
  // capture the callback alone and do not depend on the room object's lifetime.
  auto onStart = [beginNotify](int64_t code) {
    if (beginNotify) beginNotify(code);
  };
  auto onProgress = [progressNotify](int64_t position, int64_t duration) {
    if (progressNotify) progressNotify(position, duration);
  };
  auto onComplete = [completeNotify](int64_t code) {
    if (completeNotify) completeNotify(code);
  };
  audioEffectManager()->_startPlayMusic(legacyBGMID, param, onStart, onProgress, onComplete);
}

void KIVOCloudImpl::stopBGM() { audioEffectManager()->_stopPlayMusic(legacyBGMID); }

void KIVOCloudImpl::pauseBGM() { audioEffectManager()->_pausePlayMusic(legacyBGMID); }

void KIVOCloudImpl::resumeBGM() { audioEffectManager()->_resumePlayMusic(legacyBGMID); }

int64_t KIVOCloudImpl::getBGMDuration(const std::string& path) {
  return audioEffectManager()->getMusicDurationInMS(path);
}

int64_t KIVOCloudImpl::setBGMPosition(int64_t pos) {
  // The seek's outcome is not passed back: the returned 0 is a constant.
  audioEffectManager()->_seekMusicToPosInMS(legacyBGMID, pos);
  return 0;
}

void KIVOCloudImpl::setBGMVolume(int64_t volume) {
  // Sets both sides at once, while the two setters below change one side each. Calling
  // setBGMVolume(80) and then setBGMPublishVolume(30) leaves 80 as the last playout value and 30
  // as the last published one.
  audioEffectManager()->_setMusicPlayoutVolume(legacyBGMID, volume);
  audioEffectManager()->_setMusicPublishVolume(legacyBGMID, volume);
}

void KIVOCloudImpl::setBGMPlayoutVolume(int64_t volume) {
  audioEffectManager()->_setMusicPlayoutVolume(legacyBGMID, volume);
}

void KIVOCloudImpl::setBGMPublishVolume(int64_t volume) {
  audioEffectManager()->_setMusicPublishVolume(legacyBGMID, volume);
}

// ---- Voice effects ----

// The software capture volume only: the room object's capture volume stays.
void KIVOCloudImpl::setMicVolumeOnMixing(int64_t volume) {
  apiLog(format("setMicVolumeOnMixing volume:%lld", static_cast<long long>(volume)));
  postCaptureVolume(volume);
}

void KIVOCloudImpl::setReverbType(int64_t reverbType) { audioEffectManager()->setVoiceReverbType(reverbType); }

void KIVOCloudImpl::setVoiceChangerType(int64_t voiceChangerType) {
  audioEffectManager()->setVoiceChangerType(voiceChangerType);
}

}  // namespace kivo::api
