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

template <typename R>
R notBuilt(const char* name) {
  zvf_log(kLevelWarn, __FILE__, __LINE__, name, "not built: %s", name);
  if constexpr (!std::is_void_v<R>) return R{};
}

std::mutex gSharedMutex;
std::shared_ptr<KIVOCloud> gShared;  // guarded by gSharedMutex

}  // namespace

// The process-wide object. Until the proxy and the full initialisation
// land, it is a bare room object whose pending operations log and return.
std::shared_ptr<KIVOCloud> KIVOCloud::sharedInstance() {
  std::lock_guard<std::mutex> lock(gSharedMutex);
  if (!gShared) gShared = std::make_shared<KIVOCloudImpl>();
  return gShared;
}

void KIVOCloud::destroySharedIntance() {
  std::lock_guard<std::mutex> lock(gSharedMutex);
  gShared.reset();
}

void KIVOCloud::setNetEnv(int32_t env) { notBuilt<void>(__func__); }
std::string KIVOCloud::getSDKVersion() { return notBuilt<std::string>(__func__); }
void KIVOCloud::setLogLevel(int64_t level) { notBuilt<void>(__func__); }
void KIVOCloud::setConsoleEnabled(bool enabled) { notBuilt<void>(__func__); }
void KIVOCloud::setLogCompressEnabled(bool enabled) { notBuilt<void>(__func__); }
void KIVOCloud::setLogDirPath(const std::string& path) { notBuilt<void>(__func__); }
void KIVOCloud::setLogDelegate(std::shared_ptr<KIVOLogDelegate> delegate) { notBuilt<void>(__func__); }

KIVOCloudImpl::KIVOCloudImpl() = default;
KIVOCloudImpl::~KIVOCloudImpl() = default;

#define KIVO_CLOUD_METHOD(Ret, Name, Params, Args) \
  Ret KIVOCloudImpl::Name Params { return notBuilt<Ret>(__func__); }
#include "api/kivo_cloud_methods.inc"
#undef KIVO_CLOUD_METHOD


void KIVOCloudImpl::init(KIVODispatchQueuePtr queue) { return notBuilt<void>(__func__); }
std::shared_ptr<KIVOCloudImpl> KIVOCloudImpl::initInternal() { return notBuilt<std::shared_ptr<KIVOCloudImpl>>(__func__); }
std::shared_ptr<KIVOCloudImpl> KIVOCloudImpl::initInternal(KIVODispatchQueuePtr queue) { return notBuilt<std::shared_ptr<KIVOCloudImpl>>(__func__); }
KIVODispatchQueuePtr KIVOCloudImpl::createQueue() { return notBuilt<KIVODispatchQueuePtr>(__func__); }
void KIVOCloudImpl::identifyKIVOFrameworkType() { return notBuilt<void>(__func__); }
void KIVOCloudImpl::releaseAudioCapture() { return notBuilt<void>(__func__); }
void KIVOCloudImpl::asyncRun(Task task) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::syncRun(Task task) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::asyncRunOnDelegateQueue(Task task) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::destroyClean() { return notBuilt<void>(__func__); }
void KIVOCloudImpl::apiLog(const std::string& text) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::apiLog(const std::string& text, bool toKibana) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onLog(const std::string& log, int64_t level, const std::string& module) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::sendErrorToDelegate(int32_t code, const std::string& message, std::optional<json::Object> extInfo) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::sendWarningToDelegate(int32_t code, const std::string& message, std::optional<json::Object> extInfo) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::tryStartStatistics() { return notBuilt<void>(__func__); }
void KIVOCloudImpl::startStatistics() { return notBuilt<void>(__func__); }
void KIVOCloudImpl::stopStatistics() { return notBuilt<void>(__func__); }
int64_t KIVOCloudImpl::calcNetworkQuality(uint32_t loss, uint32_t rtt) { return notBuilt<int64_t>(__func__); }
void KIVOCloudImpl::exitRoomInternal(bool stopCapture, bool reqExit, const std::string& reason) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::makeStreamsEffectiveAfterNetworkInited() { return notBuilt<void>(__func__); }
void KIVOCloudImpl::muteLocalVideo(const std::shared_ptr<KIVOCloudImpl>& requester, int64_t streamType, bool mute) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::muteLocalAudio(const std::shared_ptr<KIVOCloudImpl>& requester, bool mute) { return notBuilt<void>(__func__); }

void KIVOCloudImpl::onRequestToken(int code, std::string errMsg, uint64_t tinyId, const zvmorvik::ZVCopyOnWriteBuffer* token) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onRequestAccIP(int code, std::string errMsg, bool isAcc) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onEnterRoom(int code, std::string errMsg) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onExitRoom(int code, std::string errMsg) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onKickOut(int code, std::string errMsg) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onConnectOtherRoom(std::string userId, int errCode, std::string errMsg) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onDisconnectOtherRoom(int code, std::string errMsg) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onSwitchRoom(int code, std::string errMsg) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onCallExperimentalAPI(int code, std::string json) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onAVUserListChange(const UserInfoList& userEnter, const UserInfoList& userExit, const UserInfoList& userChange) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onWholeUserListChange(const UserInfoList& userList, const UserInfoList& userExit) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onAddUpStream(int code, std::string errMsg, KivoStreamType type) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onRemoveUpStream(int code, std::string errMsg, KivoStreamType type) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onRequestDownStream(int code, std::string errMsg, uint64_t tinyId, KivoStreamType type) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onNotify(uint64_t tinyId, KivoStreamType type, int errCode, std::string errMsg) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onNetworkTestCallback(std::shared_ptr<KIVOSpeedTestResult> result, uint32_t finishedCount, uint32_t totalCount) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onVideoQosChange(const zvmorvik::VideoQosPara* para) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onAudioQosChange(const zvmorvik::AudioQosPara* para) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onIdrFpsChanged(int fps) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onVideoBlockThresholdChanged(uint32_t threshold) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onVideoConfigChanged(const zvmorvik::ZVVideoConfig* config) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onRecvFirstAudio(const uint64_t* tinyId) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onRecvFirstVideo(const uint64_t* tinyId, KivoStreamType type) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onConnectionLost() { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onTryToReconnect() { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onConnectionRecovery() { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onSendCustomCmdMsgResult(uint32_t streamId, uint32_t seq, int errCode, std::string errMsg) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onRecvCustomCmdMsg(const zvmorvik::ZVSMsgItem* item) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onRecvSEIMsg(uint64_t tinyId, int streamType, const zvmorvik::ZVCopyOnWriteBuffer* msg) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onStreamPublished(int code, std::string msg) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onStreamUnpublished(int code, std::string msg) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onTranscodingUpdated(int code, std::string msg) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onCancelTranscoding(int code, std::string msg) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onStartPublishing(int code, std::string msg) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onStopPublishing(int code, std::string msg) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onChangeRole(int code, std::string msg) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onSendFirstLocalVideoFrame(int streamType) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onSendFirstLocalAudioFrame() { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onRecvVideoServerConfig(const zvmorvik::KIVOVideoServerConfig* config) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onRecvAudioServerConfig(const zvmorvik::KIVOAudioServerConfig* config) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onRecvEnterRoomVideoConfig(bool enableH265) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::store(const std::string* key, const std::string* value) { return notBuilt<void>(__func__); }
bool KIVOCloudImpl::query(const std::string* key, std::string* value) { return notBuilt<bool>(__func__); }
void KIVOCloudImpl::OnRemoteVideoStatusUpdated(std::string userId, int32_t streamType, int32_t streamStatus, int32_t reason) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::OnRemoteAudioStatusUpdated(std::string userId, int32_t streamStatus, int32_t reason) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onEncNAL(const zvmorvik::ZVSEncodedFrame* frame) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onScreenCaptureEncNAL(const zvmorvik::ZVSEncodedFrame* frame) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onScreenShareStart() { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onScreenShareStop(int32_t reason) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onScreenSharePause(int32_t reason) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onScreenShareResume(int32_t reason) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onRenderVideoFrame(const zvmorvik::ZVSVFrame* frame, int32_t steamType) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onCustomPreprocessFrame(const zvmorvik::ZVSVFrame* srcFrame, zvmorvik::ZVSVFrame* dstFrame, int32_t format) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onTextureDestoryed() { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onRequestKeyFrame(const std::string& tinyId, KivoStreamType streamType) { return notBuilt<void>(__func__); }
bool KIVOCloudImpl::onCustomRender(const std::string& tinyId, const zvmorvik::ZVSVFrame* frame, int32_t rotation, uint64_t pts) { return notBuilt<bool>(__func__); }
void KIVOCloudImpl::onNotifyEvent(int32_t eventId, const json::Object& params) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onAudioEngineEvent(const std::string& id, int32_t code, const std::string& message, const std::string& params) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onAudioEngineError(const std::string& id, int32_t code, const std::string& message, const std::string& params) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onAudioEngineWarning(const std::string& id, int32_t code, const std::string& message, const std::string& params) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onAudioRouteChanged(int32_t route, int32_t fromRoute) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onAudioDeviceListChanged(const std::string& deviceId, bool isAdded, bool isInput) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onAudioEngineMixedAllAudioFrame(zvmorvik::AudioFrame* frame) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onPlayData(std::span<const uint8_t> data, uint64_t timestamp, int32_t sampleRate, int32_t channels) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onLocalAudioWriteFail() { return notBuilt<void>(__func__); }

}  // namespace kivo::api
