// Operations of the room object that are declared but not built yet. Each
// logs "not built: <name>" and returns the zero value, so the library links
// and a host gets a clear line instead of a crash. Each operation moves out
// of this file into the file of the work that builds it.
#include <mutex>

#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_records.h"
#include "base/log/zvc_log.h"

// The stubs take the declared parameters and use none of them.
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace kivo::api {
namespace {

// Shared body of the stubs below. R is given explicitly at each call because nothing in the
// arguments lets the compiler deduce it, and a non-void R must be constructible from empty braces.
// It runs wholly on the caller's thread: no lock is taken, nothing is queued and no member of the
// room object is read or changed.
template <typename R>
R notBuilt(const char* name) {
  // The caller passes its own __func__ as name, since __func__ evaluated here would give notBuilt
  // for every stub. stopBGM, for example, logs "not built: stopBGM". __FILE__ and __LINE__ still
  // expand here, so the stubs share one source position and only the name tells them apart.
  zvf_log(kLevelWarn, __FILE__, __LINE__, name, "not built: %s", name);
  // The test must be if constexpr: for void the return is discarded at compile time, whereas a
  // plain if would still have to compile R{} as a returned value. Otherwise R{} value-initializes,
  // giving false for bool, 0 for int64_t and a null pointer for shared_ptr.
  if constexpr (!std::is_void_v<R>) return R{};
}

}  // namespace



// Public methods not built yet.
std::shared_ptr<KIVOCloud> KIVOCloudImpl::createSubCloud() { return notBuilt<std::shared_ptr<KIVOCloud>>(__func__); }
// Returning a void expression from a void function is legal C++, which lets void stubs keep the
// same form as the others. The by-value pointer gives up its reference when the call ends; the
// object lives on if another owner holds it.
void KIVOCloudImpl::destroySubCloud(std::shared_ptr<KIVOCloud> subCloud) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::setBeautyStyle(int64_t beautyStyle, int64_t beautyLevel, int64_t whitenessLevel, int64_t ruddinessLevel) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::setFilter(std::shared_ptr<KIVOImage> image) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::setFilterConcentration(float concentration) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::setGreenScreenFile(std::optional<std::string> fileUrl) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::selectMotionTmpl(const std::string& tmplPath) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::setMotionMute(bool motionMute) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::setWatermark(std::shared_ptr<KIVOImage> image, int64_t streamType, KIVORect rect) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::switchCamera() { return notBuilt<void>(__func__); }
// The capability queries answer false, so a host that asks before using a camera feature takes its
// unsupported path.
bool KIVOCloudImpl::isCameraZoomSupported() { return notBuilt<bool>(__func__); }
bool KIVOCloudImpl::isCameraTorchSupported() { return notBuilt<bool>(__func__); }
bool KIVOCloudImpl::isCameraAutoFocusFaceModeSupported() { return notBuilt<bool>(__func__); }
bool KIVOCloudImpl::isCameraFocusPositionInPreviewSupported() { return notBuilt<bool>(__func__); }
void KIVOCloudImpl::enableAutoFaceFoucs(bool enable) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::setZoom(double distance) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::setFocusPosition(KIVOPoint touchPoint) { return notBuilt<void>(__func__); }
bool KIVOCloudImpl::enbaleTorch(bool enable) { return notBuilt<bool>(__func__); }
// The completion is destroyed with the parameters and never invoked, so a host must not block
// waiting for it.
void KIVOCloudImpl::snapshotVideo(std::optional<std::string> userId, int64_t streamType, KIVOSnapshotCompletion completion) { return notBuilt<void>(__func__); }
// Both overloads log the same text, because __func__ holds the bare function name without its
// parameters.
void KIVOCloudImpl::snapshotVideo(std::optional<std::string> userId, int64_t streamType, uint64_t sourceType, KIVOSnapshotCompletion completion) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::callExperimentalAPI(std::optional<std::string> jsonStr) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::startPublishing(const std::string& streamId, int64_t streamType) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::stopPublishing() { return notBuilt<void>(__func__); }
void KIVOCloudImpl::startPublishCDNStream(std::shared_ptr<KIVOPublishCDNParam> param) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::stopPublishCDNStream() { return notBuilt<void>(__func__); }
void KIVOCloudImpl::setMixTranscodingConfig(std::shared_ptr<KIVOTranscodingConfig> config) { return notBuilt<void>(__func__); }
// Yields a null manager, so the result has to be checked before it is dereferenced.
std::shared_ptr<KIVOAudioEffectManager> KIVOCloudImpl::getAudioEffectManager() { return notBuilt<std::shared_ptr<KIVOAudioEffectManager>>(__func__); }
// None of the three notifications is called, not even the one for completion.
void KIVOCloudImpl::playBGM(const std::string& path, KIVOBGMBeginNotify beginNotify, KIVOBGMProgressNotify progressNotify, KIVOBGMCompleteNotify completeNotify) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::stopBGM() { return notBuilt<void>(__func__); }
void KIVOCloudImpl::pauseBGM() { return notBuilt<void>(__func__); }
void KIVOCloudImpl::resumeBGM() { return notBuilt<void>(__func__); }
// The 0 returned here is the value-initialized int64_t; the path is not opened or checked.
int64_t KIVOCloudImpl::getBGMDuration(const std::string& path) { return notBuilt<int64_t>(__func__); }
int64_t KIVOCloudImpl::setBGMPosition(int64_t pos) { return notBuilt<int64_t>(__func__); }
void KIVOCloudImpl::setBGMVolume(int64_t volume) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::setBGMPlayoutVolume(int64_t volume) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::setBGMPublishVolume(int64_t volume) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::setMicVolumeOnMixing(int64_t volume) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::setReverbType(int64_t reverbType) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::setVoiceChangerType(int64_t voiceChangerType) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::playAudioEffect(std::shared_ptr<KIVOAudioEffectParam> effect) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::setAudioEffectVolume(int32_t effectId, int32_t volume) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::stopAudioEffect(int32_t effectId) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::stopAllAudioEffects() { return notBuilt<void>(__func__); }
void KIVOCloudImpl::setAllAudioEffectsVolume(int32_t volume) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::pauseAudioEffect(int32_t effectId) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::resumeAudioEffect(int32_t effectId) { return notBuilt<void>(__func__); }



// Called by the up-stream operations; built with their own work.


void KIVOCloudImpl::onCallExperimentalAPI(int code, std::string json) { return notBuilt<void>(__func__); }
// The frame is neither read, kept nor freed, so its ownership stays as it was before the call.
void KIVOCloudImpl::onEncNAL(const zvmorvik::ZVSEncodedFrame* frame) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onScreenCaptureEncNAL(const zvmorvik::ZVSEncodedFrame* frame) { return notBuilt<void>(__func__); }

}  // namespace kivo::api
