/*
 * Puts one replaceable encoder behind a fixed front. Calls load the atomic pointer into a local
 * shared_ptr and forward to it; without an encoder they do nothing or return 0. The local copy
 * keeps an encoder alive through a call even if setEncoderType replaces it meanwhile. Type and
 * running flag change under mutex_, while the call record has its own lock. After a type switch
 * the owner must set delegates, id and rates again and call startWith, as the front hands no
 * earlier settings to the new encoder.
 */
#include "video/codec/zvc_video_encoder.h"

#include <algorithm>
#include <utility>

#include "platform/media/video_toolbox_encode.h"
#include "video/codec/zvc_hw_two_pass_video_encoder.h"
#include "video/codec/zvc_hw_video_encoder.h"
#include "video/codec/zvc_sw_video_encoder.h"

namespace zvmorvik {

using namespace kivo::platform;

namespace {

std::atomic<int> g_probes{0};

// Tries the feature on a throwaway session: the platform must accept a storage as a property and
// also list that property as supported. If either step fails, the answer is false.
bool ProbeMultipass() {
  g_probes.fetch_add(1);
  VTMultiPassStorageRef storage;
  if (VTMultiPassStorageCreate(nullptr, kCMTimeRangeInvalid, &storage) != noErr) return false;
  bool supported = false;
  VTCompressionSessionRef session;
  if (VTCompressionSessionCreate(720, 1280, kCMVideoCodecType_H264, nullptr, nullptr, &session) == noErr) {
    VTCompressionProperties p;
    p.multiPassStorage = storage;
    std::vector<std::string> keys;
    if (VTSessionSetProperties(session, p) == noErr && VTSessionCopySupportedPropertyDictionary(session, &keys) == noErr) {
      supported = std::find(keys.begin(), keys.end(), kVTCompressionPropertyKey_MultiPassStorage) != keys.end();
    }
    // The session goes first because it was given the storage that is closed next.
    VTCompressionSessionInvalidate(session);
  }
  VTMultiPassStorageClose(storage);
  return supported;
}

}  // namespace

std::shared_ptr<ZVCVideoEncoder> ZVCVideoEncoder::encoder(int32_t type) {
  return std::make_shared<ZVCVideoEncoder>(type);
}

bool ZVCVideoEncoder::hasEncoder(int32_t type) {
  if (type == 1 || type == 2) return true;
  // The first question about type 3 runs the probe, which opens a compression session; later ones
  // read the stored answer.
  if (type == 3) return supportMultipassEncoding();
  return false;
}

bool ZVCVideoEncoder::supportMultipassEncoding() {
  static std::once_flag once;
  static bool supported = false;
  // call_once makes concurrent first callers wait for the one probe, so they all read the finished
  // answer.
  std::call_once(once, [] { supported = ProbeMultipass(); });
  return supported;
}

int ZVCVideoEncoder::supportMultipassProbeCountForTesting() { return g_probes.load(); }

ZVCVideoEncoder::ZVCVideoEncoder(int32_t type) { createEncoderWithType(type); }

ZVCVideoEncoder::~ZVCVideoEncoder() {
  // videoEncoder() hands out shared pointers, so dropping the front's reference might not end the
  // encoder; it is stopped explicitly.
  if (auto e = videoEncoder_.load()) e->stop();
}

void ZVCVideoEncoder::createEncoderWithType(int32_t type) {
  // setEncoderType calls this with mutex_ already held, which works because the mutex is
  // recursive.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (type == 1) {
    videoEncoder_.store(std::make_shared<ZVCHWVideoEncoder>());
  } else if (type == 2) {
    videoEncoder_.store(ZVCSWVideoEncoder::create());
  } else if (type == 3) {
    videoEncoder_.store(std::make_shared<ZVCHWTwoPassVideoEncoder>());
  }
  type_ = type;
}

void ZVCVideoEncoder::setEncoderType(int32_t type) {
  Record("setEncoderType(" + std::to_string(type) + ")");
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Asking for the current type leaves a running encoder untouched, though the request is still
  // recorded.
  if (type == type_) return;
  // Stops the old encoder before its pointer is replaced; afterwards the front could no longer
  // reach it.
  if (auto e = videoEncoder_.load()) e->stop();
  createEncoderWithType(type);
  running_ = false;
}

int32_t ZVCVideoEncoder::encoderType() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return type_;
}

int32_t ZVCVideoEncoder::startWith(const ZVSVideoEncoderParam* param) {
  Record("startWith()");
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    running_ = true;
  }
  // The lock is released before forwarding, so isRunning() on another thread does not wait for the
  // encoder to start.
  auto e = videoEncoder_.load();
  return e ? e->startWith(param) : 0;
}

bool ZVCVideoEncoder::isRunning() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return running_;
}

int32_t ZVCVideoEncoder::stop() {
  Record("stop()");
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    running_ = false;
  }
  auto e = videoEncoder_.load();
  return e ? e->stop() : 0;
}

int32_t ZVCVideoEncoder::pushSampleBuffer(const CMSampleBufferRef& sampleBuffer, uint64_t timestampMs) {
  auto e = videoEncoder_.load();
  return e ? e->pushSampleBuffer(sampleBuffer, timestampMs) : 0;
}

void ZVCVideoEncoder::finishPushSampleBuffer() {
  auto e = videoEncoder_.load();
  // Encoders that report no such step are left alone.
  if (e && e->hasFinishPushSampleBuffer()) e->finishPushSampleBuffer();
}

void ZVCVideoEncoder::setFirstPassEncodeFinished(FirstPassEncodeFinished callback) {
  // The callback is dropped unless the current encoder is the two-pass one, so set it after
  // choosing type 3.
  if (auto two = std::dynamic_pointer_cast<ZVCHWTwoPassVideoEncoder>(videoEncoder_.load())) {
    two->setFirstPassEncodeFinished(std::move(callback));
  }
}

void ZVCVideoEncoder::setDelegate(std::weak_ptr<ZVIVideoEncoderDelegate> delegate) {
  if (auto e = videoEncoder_.load()) e->setDelegate(std::move(delegate));
}

void ZVCVideoEncoder::setNotifyDelegate(std::weak_ptr<ZVINotifyDelegate> delegate) {
  if (auto e = videoEncoder_.load()) e->setNotifyDelegate(std::move(delegate));
}

void ZVCVideoEncoder::setID(const std::string& id) {
  Record("setID(" + id + ")");
  auto e = videoEncoder_.load();
  if (!e) return;
  // The software encoder also hands the id to its codec.
  if (auto sw = std::dynamic_pointer_cast<ZVCSWVideoEncoder>(e)) {
    sw->setID(id);
  } else {
    e->setID(id);
  }
}

void ZVCVideoEncoder::setBitrate(int64_t kbps) {
  Record("setBitrate(" + std::to_string(kbps) + ")");
  if (auto e = videoEncoder_.load()) e->setBitrate(kbps);
}

void ZVCVideoEncoder::restartIDR() {
  Record("restartIDR()");
  if (auto e = videoEncoder_.load()) e->restartIDR();
}

void ZVCVideoEncoder::setEncodeFps(int64_t fps) {
  Record("setEncodeFps(" + std::to_string(fps) + ")");
  if (auto e = videoEncoder_.load()) e->setEncodeFps(fps);
}

void ZVCVideoEncoder::setBitrateFromQos(int64_t kbps, int32_t totalKbps) {
  Record("setBitrateFromQos(" + std::to_string(kbps) + "," + std::to_string(totalKbps) + ")");
  if (auto e = videoEncoder_.load()) e->setBitrateFromQos(kbps, totalKbps);
}

void ZVCVideoEncoder::setEncodeIdrFpsFromQos(int64_t idrFps) {
  Record("setEncodeIdrFpsFromQos(" + std::to_string(idrFps) + ")");
  if (auto e = videoEncoder_.load()) e->setEncodeIdrFpsFromQos(idrFps);
}

void ZVCVideoEncoder::enableNearestRPS(int64_t mode) {
  Record("enableNearestRPS(" + std::to_string(mode) + ")");
  if (auto e = videoEncoder_.load()) e->enableNearestRPS(mode);
}

// Not recorded, unlike the QoS calls above.
void ZVCVideoEncoder::setRPSRefBitmap(uint64_t frameIndex, uint64_t bitmap, uint64_t recvTimestamp) {
  if (auto e = videoEncoder_.load()) e->setRPSRefBitmap(frameIndex, bitmap, recvTimestamp);
}

// The 0 returned without an encoder looks the same as a real reading of 0; the three getters below
// share this.
int64_t ZVCVideoEncoder::realBitrate() {
  auto e = videoEncoder_.load();
  return e ? e->realBitrate() : 0;
}

int64_t ZVCVideoEncoder::realFPS() {
  auto e = videoEncoder_.load();
  return e ? e->realFPS() : 0;
}

int64_t ZVCVideoEncoder::encodeFrameCount() {
  auto e = videoEncoder_.load();
  return e ? e->encodeFrameCount() : 0;
}

int64_t ZVCVideoEncoder::realGop() {
  auto e = videoEncoder_.load();
  return e ? e->encodeGop() : 0;
}

std::vector<std::string> ZVCVideoEncoder::callsForTesting() {
  // Copies under the lock, so the caller's list does not change as further calls are recorded.
  std::lock_guard<std::mutex> lock(callsMutex_);
  return calls_;
}

void ZVCVideoEncoder::Record(std::string call) {
  std::lock_guard<std::mutex> lock(callsMutex_);
  calls_.push_back(std::move(call));
}

}  // namespace zvmorvik
