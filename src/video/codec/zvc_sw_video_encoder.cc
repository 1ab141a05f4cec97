/*
 * Encodes planar 4:2:0 sample buffers through ZVCSoftwareVideoCodec and passes the resulting
 * packets to a delegate. Starting, stopping and pushing frames run as tasks on queue_, while the
 * rate, reference and statistics calls go straight to the codec from the caller's thread. Output
 * returns through the listener adapter, whose callbacks hold the encoder weakly, to callDelegate
 * and onEncodeFinished. Objects must come from create(), because init() connects those callbacks
 * and cannot run inside the constructor.
 */
#include "video/codec/zvc_sw_video_encoder.h"

#include "base/log/zvc_log.h"
#include "platform/media/core_video.h"
#include "video/codec/zvc_software_video_codec.h"

#define SWE_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace zvmorvik {

using namespace kivo::platform;

void CSoftwareVideoEncoderListenerAdpt::setFrameCallback(FrameCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  frame_ = std::move(callback);
}

void CSoftwareVideoEncoderListenerAdpt::setFinishedCallback(FinishedCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  finished_ = std::move(callback);
}

// The callback is copied under the lock and run outside it, so it may itself replace a callback
// without deadlocking on the mutex. Clearing a callback does not wait for one already running.
void CSoftwareVideoEncoderListenerAdpt::onEncodeNAL(const tagZVSNALPacket* packet, ZVEVideoEncoderError code) {
  FrameCallback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback = frame_;
  }
  if (callback) callback(packet, code);
}

void CSoftwareVideoEncoderListenerAdpt::onEncodeFinished(uint32_t streamType, uint64_t gopIndex,
                                                         uint64_t gopFrameIndex) {
  FinishedCallback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback = finished_;
  }
  if (callback) callback(streamType, gopIndex, gopFrameIndex);
}

std::shared_ptr<ZVCSWVideoEncoder> ZVCSWVideoEncoder::create() {
  // weak_from_this gives an empty pointer until a shared_ptr owns the object, so init has to
  // follow make_shared; called from the constructor, its callbacks would never reach the encoder.
  auto encoder = std::make_shared<ZVCSWVideoEncoder>();
  encoder->init();
  return encoder;
}

ZVCSWVideoEncoder::ZVCSWVideoEncoder()
    : codec_(std::make_shared<ZVCSoftwareVideoCodec>()),
      adapter_(std::make_shared<CSoftwareVideoEncoderListenerAdpt>()),
      queue_(DispatchQueue::Create("SWVideoEncoderQueue")) {
  codec_->setListener(adapter_);
}

void ZVCSWVideoEncoder::init() {
  std::weak_ptr<ZVCSWVideoEncoder> weak = weak_from_this();
  adapter_->setFrameCallback([weak](const tagZVSNALPacket* packet, ZVEVideoEncoderError error) {
    auto self = weak.lock();
    if (!self) return;
    // The delegate gets the packet or error first, the failure event second.
    self->callDelegate(packet, error);
    if (error != 0) self->sendNotifyEvent(kEventEncodeFailed);
  });
  adapter_->setFinishedCallback([weak](uint32_t streamType, uint64_t gopIndex, uint64_t frameIndex) {
    if (auto self = weak.lock()) self->onEncodeFinished(streamType, gopIndex, frameIndex);
  });
}

// Clears the callbacks before stopping the codec, so output from the stop is not forwarded. The
// codec is stopped directly rather than through stop(), whose queued task could no longer lock its
// weak pointer here.
ZVCSWVideoEncoder::~ZVCSWVideoEncoder() {
  adapter_->setFrameCallback(nullptr);
  adapter_->setFinishedCallback(nullptr);
  stopInternal();
  queue_->Stop();
}

int32_t ZVCSWVideoEncoder::startWith(const ZVSVideoEncoderParam* param) {
  // Queues the stop of the previous run ahead of the new start. With a null param nothing follows,
  // so the call acts as a plain stop.
  stop();
  if (param == nullptr) return 0;
  // The task may run after this call has returned, when the caller's param may be gone, so it
  // captures a copy.
  const ZVSVideoEncoderParam copy = *param;
  streamType_.store(copy.streamType);
  std::weak_ptr<ZVCSWVideoEncoder> weak = weak_from_this();
  queue_->Async([weak, copy] {
    auto self = weak.lock();
    if (!self) return;
    // The codec's result is known only inside the task, after startWith has returned 0; a failed
    // start is reported by event alone.
    if (self->codec_->start(copy) == 0) {
      self->sendNotifyEvent(kEventSWEncode);
      self->sendNotifyEvent(kEventEncoderType);
    } else {
      self->sendNotifyEvent(kEventSWStartFailed);
    }
  });
  SWE_LOG(kLevelInfo, "Enables software encoding");
  return 0;
}

int32_t ZVCSWVideoEncoder::stop() {
  std::weak_ptr<ZVCSWVideoEncoder> weak = weak_from_this();
  // Returns before the codec has stopped. The weak pointer lets the encoder be destroyed with this
  // task still waiting, in which case the task does nothing.
  queue_->Async([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->stopInternal();
    // callDelegate publishes the frame rate under 4001, so this zero replaces the last measured
    // rate once encoding ends.
    self->setStatusValue(0.0, 4001, static_cast<uint16_t>(self->streamType_.load()));
  });
  return 0;
}

void ZVCSWVideoEncoder::stopInternal() { codec_->stop(); }

int32_t ZVCSWVideoEncoder::pushSampleBuffer(const CMSampleBufferRef& sampleBuffer, uint64_t timestampMs) {
  if (!sampleBuffer) {
    callDelegate(nullptr, kVideoEncodeErrEncodeFailed);
    sendNotifyEvent(kEventEncodeFailed);
    return kVideoEncodeErrEncodeFailed;
  }
  // SyncRun blocks until the task is done, which is why capturing `this` and the caller's sample
  // by reference is valid here, unlike in the Async tasks.
  queue_->SyncRun([this, &sampleBuffer, timestampMs] {
    CVPixelBufferRef pixels = CMSampleBufferGetImageBuffer(sampleBuffer);
    if (!pixels) return;
    const OSType format = CVPixelBufferGetPixelFormatType(pixels);
    // The code below needs separate U and V planes, so two-plane formats such as NV12 are
    // rejected. The rejection is logged, while the method still returns 0.
    if (format != kCVPixelFormatType_420YpCbCr8PlanarFullRange && format != kCVPixelFormatType_420YpCbCr8Planar) {
      SWE_LOG(kLevelError, "ZVCSWVideoEncoder pushSampleBuffer error. unsupport pixelFormat:%u", format);
      return;
    }
    const int width = CVPixelBufferGetWidth(pixels);
    const int height = CVPixelBufferGetHeight(pixels);
    // Plane addresses are valid only while the buffer is locked, so they are fetched after this
    // call. Every path from here reaches the unlock with the same read-only flag.
    CVPixelBufferLockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
    const uint8_t* y = CVPixelBufferGetBaseAddressOfPlane(pixels, 0);
    const uint8_t* u = CVPixelBufferGetBaseAddressOfPlane(pixels, 1);
    const uint8_t* v = CVPixelBufferGetBaseAddressOfPlane(pixels, 2);
    const auto ys = static_cast<int32_t>(CVPixelBufferGetBytesPerRowOfPlane(pixels, 0));
    const auto us = static_cast<int32_t>(CVPixelBufferGetBytesPerRowOfPlane(pixels, 1));
    const auto vs = static_cast<int32_t>(CVPixelBufferGetBytesPerRowOfPlane(pixels, 2));
    // The codec copies the planes before it returns, so the lock may span
    // the push.
    if (y != nullptr && u != nullptr && v != nullptr && width > 0 && height > 0) {
      codec_->pushFrame(y, ys, u, us, v, vs, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                        timestampMs, 0);
    }
    CVPixelBufferUnlockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
  });
  return 0;
}

void ZVCSWVideoEncoder::restartIDR() { codec_->restartIDR(); }
void ZVCSWVideoEncoder::enableNearestRPS(int64_t mode) { codec_->enableNearestRPS(static_cast<int32_t>(mode)); }

// Calls the codec directly without going through queue_, so it can overlap a frame being pushed
// there.
void ZVCSWVideoEncoder::setBitrateFromQos(int64_t kbps, int32_t totalKbps) {
  codec_->setBitrateFromQos(static_cast<uint32_t>(kbps), static_cast<uint32_t>(totalKbps));
}

void ZVCSWVideoEncoder::setEncodeIdrFpsFromQos(int64_t idrFps) {
  codec_->setEncodeIdrFpsFromQos(static_cast<uint32_t>(idrFps));
}

void ZVCSWVideoEncoder::setRPSRefBitmap(uint64_t frameIndex, uint64_t bitmap, uint64_t recvTimestamp) {
  // The codec takes a 16-bit bitmap, so just the low 16 bits are passed on: 0x12345 arrives as
  // 0x2345.
  codec_->setRPSRefBitmap(static_cast<int64_t>(frameIndex), static_cast<uint16_t>(bitmap),
                          static_cast<int64_t>(recvTimestamp));
}

void ZVCSWVideoEncoder::setBitrate(int64_t kbps) {
  // The base class setter is called as well, because this override hides it from callers;
  // setEncodeFps follows the same pattern.
  ZVIVideoEncoder::setBitrate(kbps);
  codec_->setBitrate(static_cast<uint32_t>(kbps));
}

void ZVCSWVideoEncoder::setEncodeFps(int64_t fps) {
  ZVIVideoEncoder::setEncodeFps(fps);
  codec_->setEncodeFps(static_cast<uint32_t>(fps));
}

// Uses the same codec call as setRPSRefBitmap, with an empty bitmap and a zero receive time.
void ZVCSWVideoEncoder::setFrameRef(int64_t frame) { codec_->setRPSRefBitmap(frame, 0, 0); }

int64_t ZVCSWVideoEncoder::realBitrate() { return codec_->getRealBitrate(); }
int64_t ZVCSWVideoEncoder::realFPS() { return codec_->getRealFPS(); }
int64_t ZVCSWVideoEncoder::encodeFrameCount() { return codec_->getEncodeFrameCount(); }
int64_t ZVCSWVideoEncoder::encodeGop() { return codec_->getGop(); }

void ZVCSWVideoEncoder::setID(const std::string& id) {
  ZVCModule::setID(id);
  // Passes on getID() rather than the argument, so the codec gets the id as the module reports it.
  codec_->setID(getID());
}

// Publishes bitrate and frame rate, keyed by the low 16 bits of the stream type, before looking
// for a delegate, so the figures stay current without one.
void ZVCSWVideoEncoder::callDelegate(const tagZVSNALPacket* packet, ZVEVideoEncoderError error) {
  const auto key2 = static_cast<uint16_t>(streamType_.load());
  setStatusValue(codec_->getRealBitrate(), 4002, key2);
  setStatusValue(static_cast<double>(codec_->getRealFPS()), 4001, key2);
  auto d = delegate();
  if (!d) return;
  // The delegate receives a packet object even on failure: when `packet` is null the fields keep
  // their defaults, and `error` tells the two cases apart.
  auto out = std::make_shared<ZVSNALPacket>();
  if (packet != nullptr) {
    if (!packet->data.empty()) out->nalData = packet->data;
    out->nalType = packet->nalType;
    out->gopIndex = packet->gopIndex;
    out->gopFrameIndex = packet->gopFrameIndex;
    out->frameIndex = packet->frameIndex;
    out->refFrameIndex = packet->refFrameIndex;
    out->pts = packet->pts;
    out->dts = packet->dts;
  }
  d->onEncodeNAL(out, error);
}

void ZVCSWVideoEncoder::onEncodeFinished(uint32_t streamType, uint64_t gopIndex, uint64_t rpsFrameIndex) {
  // The delegate is fetched once into `d`, so the object that was tested is the one that is
  // called.
  if (auto d = delegate()) d->onEncodeFinished(streamType, gopIndex, rpsFrameIndex);
}

}  // namespace zvmorvik
