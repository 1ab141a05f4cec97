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

}  // namespace



// Public methods not built yet.
void KIVOCloudImpl::enableCustomVideoCapture(bool enable) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::enableCustomVideoCapture(int64_t streamType, bool enable) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::sendCustomVideoData(std::shared_ptr<KIVOVideoFrame> frame) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::sendCustomVideoData(int64_t streamType, std::shared_ptr<KIVOVideoFrame> frame) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::enableCustomAudioCapture(bool enable) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::sendCustomAudioData(const KIVOAudioFrame& frame) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::enableMixExternalAudioFrame(bool enablePublish, bool enablePlayout) { return notBuilt<void>(__func__); }
int32_t KIVOCloudImpl::mixExternalAudioFrame(const KIVOAudioFrame& frame) { return notBuilt<int32_t>(__func__); }
void KIVOCloudImpl::enableCustomAudioRendering(bool enable) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::getCustomAudioRenderingFrame(KIVOAudioFrame& frame) { return notBuilt<void>(__func__); }
uint64_t KIVOCloudImpl::generateCustomPTS() { return notBuilt<uint64_t>(__func__); }
int32_t KIVOCloudImpl::setLocalVideoRenderDelegate(std::shared_ptr<KIVOVideoRenderDelegate> delegate, int64_t pixelFormat, int64_t bufferType) { return notBuilt<int32_t>(__func__); }
int32_t KIVOCloudImpl::setRemoteVideoRenderDelegate(const std::string& userId, std::shared_ptr<KIVOVideoRenderDelegate> delegate, int64_t pixelFormat, int64_t bufferType) { return notBuilt<int32_t>(__func__); }
int32_t KIVOCloudImpl::setLocalVideoProcessDelegete(std::shared_ptr<KIVOVideoFrameDelegate> delegate, int64_t pixelFormat, int64_t bufferType) { return notBuilt<int32_t>(__func__); }



// Called by the up-stream operations; built with their own work.
void KIVOCloudImpl::enableSubCustomVideoCapture(bool enable) { return notBuilt<void>(__func__); }


void KIVOCloudImpl::onCallExperimentalAPI(int code, std::string json) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onRenderVideoFrame(const zvmorvik::ZVSVFrame* frame, int32_t steamType) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onCustomPreprocessFrame(const zvmorvik::ZVSVFrame* srcFrame, zvmorvik::ZVSVFrame* dstFrame, int32_t format) { return notBuilt<void>(__func__); }
void KIVOCloudImpl::onTextureDestoryed() { return notBuilt<void>(__func__); }
bool KIVOCloudImpl::onCustomRender(const std::string& tinyId, const zvmorvik::ZVSVFrame* frame, int32_t rotation, uint64_t pts) { return notBuilt<bool>(__func__); }

}  // namespace kivo::api
