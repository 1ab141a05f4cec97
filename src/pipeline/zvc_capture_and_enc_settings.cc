// The local stream controller's video settings: the setters whose work is
// posted to the camera queue (compare, store, act there) and those that act
// on the caller's thread.
#include <algorithm>
#include <utility>

#include "base/log/zvc_log.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "pipeline/zvc_media_stream_ipc_tunnel.h"
#include "video/capture/zvc_camera_capturer.h"
#include "video/capture/zvc_video_preprocessor_ex.h"
#include "video/codec/zvc_video_encoder.h"

namespace zvmorvik {

namespace {
// Runs `block` with the controller on its camera queue, unless it is gone.
template <class F>
void Post(ZVCCaptureAndEnc& controller, F block) {
  // The block runs only if the controller still exists, and the locked pointer keeps it alive
  // until the block returns. A controller not owned by a shared_ptr gives an empty weak pointer,
  // and its blocks would not run. The stored block is const inside this lambda, so a posted lambda
  // cannot be mutable.
  std::weak_ptr<ZVCCaptureAndEnc> self = controller.weak_from_this();
  controller.cameraCapturer().runZVCAsynchronouslyOnCameraProcessingQueue([self, block = std::move(block)] {
    if (auto c = self.lock()) block(*c);
  });
}
}  // namespace

// ---- Posted ----

void ZVCCaptureAndEnc::setEnableH265Encode(bool enable) {
  // The exchange returns the old value, so the background and black NAL units are rebuilt on a
  // real change, whereas the encoder restart is posted on each call.
  if (enableH265Encode_.exchange(enable) != enable) {
    updateBackgroundNal();
    updateBlackNal();
  }
  Post(*this, [](ZVCCaptureAndEnc& c) { c.restartEncoder(); });
}

void ZVCCaptureAndEnc::setMinQP(int32_t minQP, int32_t maxQP) {
  if (minQP == minQP_.load() && maxQP == maxQP_.load()) return;
  Post(*this, [minQP, maxQP](ZVCCaptureAndEnc& c) {
    c.minQP_.store(minQP);
    c.maxQP_.store(maxQP);
    c.restartEncoder();
  });
}

void ZVCCaptureAndEnc::setEnableMirror(bool enable) {
  Post(*this, [enable](ZVCCaptureAndEnc& c) {
    // No comparison with the old value is made here, so repeated calls with the same setting still
    // reach the capturer.
    c.enableMirror_.store(enable);
    c.cameraCapturer_->setMirror(enable);
  });
}

void ZVCCaptureAndEnc::setHomeOrientation(int64_t orientation) {
  {
    // On the caller's thread: queued custom frames of the old orientation
    // are dropped, a frame being handed on stops before the encoders, and
    // the next frame handed on takes the new one.
    std::lock_guard<std::recursive_mutex> lock(customLock_);
    sampleBufferArray_.clear();
    isLastSampleBuffer_ = false;
    ++customGeneration_;
    sampleHomeOrientation_.store(orientation);
  }
  Post(*this, [orientation](ZVCCaptureAndEnc& c) {
    // Stored before the tunnel update, because replayKitParams() reads homeOrientation_ to build
    // the record sent to the extension.
    c.homeOrientation_.store(orientation);
    c.cameraCapturer_->setHomeOrientation(orientation);
    c.updateTunnelEncoderParams();
  });
}

void ZVCCaptureAndEnc::setRotation(int64_t rotation) {
  Post(*this, [rotation](ZVCCaptureAndEnc& c) {
    c.rotation_.store(rotation);
    c.cameraCapturer_->setRotation(rotation);
  });
}

void ZVCCaptureAndEnc::setOutputRotation(int64_t rotation) {
  Post(*this, [rotation](ZVCCaptureAndEnc& c) {
    c.outputRotation_.store(rotation);
    c.cameraCapturer_->setOutputRotation(rotation);
  });
}

void ZVCCaptureAndEnc::setFrontCamera(bool front) {
  // The flag changes on the caller's thread, while the camera itself switches later on its queue.
  // Between the two, the flag already names the new side.
  enableFrontCamera_.store(front);
  Post(*this, [front](ZVCCaptureAndEnc& c) {
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "setFrontCamera: %d", front ? 1 : 0);
    c.cameraCapturer_->setFront(front);
  });
}

void ZVCCaptureAndEnc::setCaptureResolution(double width, double height) {
  // Changes what the camera captures. The encoded size in videoWidth_ and videoHeight_ belongs to
  // setVideoSize and is not touched.
  Post(*this, [width, height](ZVCCaptureAndEnc& c) { c.cameraCapturer_->setResolution(width, height); });
}

void ZVCCaptureAndEnc::setVideoFPS(int32_t fps) {
  Post(*this, [fps](ZVCCaptureAndEnc& c) {
    // An unchanged rate ends here, which spares a needless encoder restart. A new one needs the
    // restart because startEncoder passes the rate in the parameter record at start, and the
    // extension gets its own copy through the tunnel.
    if (c.videoFPS_.load() == fps) return;
    c.videoFPS_.store(fps);
    c.cameraCapturer_->setFrameRate(fps);
    c.restartEncoder();
    c.updateTunnelEncoderParams();
  });
}

void ZVCCaptureAndEnc::setVideoSize(double width, double height) {
  Post(*this, [width, height](ZVCCaptureAndEnc& c) {
    c.cameraCapturer_->setVideoSize(width, height);
    // Compared before the stores below; the other way round the size would never count as changed
    // and the encoder would keep the old one. The tunnel and background updates come last because
    // they follow the new size.
    if (c.videoWidth_.load() != width || c.videoHeight_.load() != height) c.restartEncoder();
    c.videoWidth_.store(width);
    c.videoHeight_.store(height);
    if (auto beauty = c.beautyManager()) beauty->forbidSharpnessEnhancement(forbidsSharpnessEnhancement(width, height));
    c.updateTunnelEncoderParams();
    c.updateBackgroundNal();
  });
}

void ZVCCaptureAndEnc::setEnableVideoHWAcceleration(bool enable) {
  // H.265 is tied to the hardware encoder, so switching to software is refused while it is on.
  // H.265 has to be turned off first.
  if (!enable && enableH265Encode_.load()) {
    zvf_log(kLevelWarn, __FILE__, __LINE__, __func__, "Current encoding is H265, can not close HW Acceleration.");
    return;
  }
  Post(*this, [enable](ZVCCaptureAndEnc& c) {
    if (c.enableVideoHWAcceleration_.load() == enable) return;
    c.enableVideoHWAcceleration_.store(enable);
    // Type 1 is the hardware encoder and 2 the software one. Without a big encoder the stored flag
    // is enough, since startEncoder derives the type from it.
    if (auto big = c.bigEncoder()) big->setEncoderType(enable ? 1 : 2);
  });
}

void ZVCCaptureAndEnc::setVideoEncodeGop(int64_t gop) {
  Post(*this, [gop](ZVCCaptureAndEnc& c) {
    if (c.videoEncodeGop_.load() == gop) return;
    c.videoEncodeGop_.store(gop);
    c.restartEncoder();
    c.updateTunnelEncoderParams();
  });
}

void ZVCCaptureAndEnc::setRealtimeMode(bool enable) {
  Post(*this, [enable](ZVCCaptureAndEnc& c) {
    if (c.realtimeMode_.load() == enable) return;
    c.realtimeMode_.store(enable);
    c.restartEncoder();
  });
}

void ZVCCaptureAndEnc::setRcMethod(int32_t method) {
  // Values outside the range move to the nearer end: 0 becomes 1 and 5 becomes 2.
  const int32_t clamped = std::clamp(method, 1, 2);
  Post(*this, [clamped](ZVCCaptureAndEnc& c) {
    if (c.rcMethod_.load() == clamped) return;
    c.rcMethod_.store(clamped);
    c.restartEncoder();
  });
}

void ZVCCaptureAndEnc::setExposureTargetBias(float bias) {
  Post(*this, [bias](ZVCCaptureAndEnc& c) { c.cameraCapturer_->setExposureTargetBias(bias); });
}

void ZVCCaptureAndEnc::lockOutput(bool lock) {
  // While this is set, encodeFrame stops before the encoders, but the snapshot manager and the
  // delegate's pre-encode callback still receive the frames.
  Post(*this, [lock](ZVCCaptureAndEnc& c) { c.lockOutput_.store(lock); });
}

void ZVCCaptureAndEnc::setEnableRPS(bool enable) {
  Post(*this, [enable](ZVCCaptureAndEnc& c) {
    // A request on a device without encoder type 2 is stored as off, so the comparison below works
    // with the value in effect, not the one asked for.
    const bool value = enable && isRPSSupported();
    if (c.enableRPS_.load() == value) return;
    c.enableRPS_.store(value);
    // RPS without H.265 runs on the software encoder.
    if (c.streamType_.load() != 0) c.setEnableVideoHWAcceleration(value ? c.enableH265Encode_.load() : true);
    zvf_log(kLevelInfo, __FILE__, __LINE__, "setEnableRPS", "enable rps:%d", enable ? 1 : 0);
    c.restartEncoder();
  });
}

void ZVCCaptureAndEnc::enableSmallVideo(bool enable, double width, double height, int64_t bitrate,
                                        int64_t fps) {
  Post(*this, [=](ZVCCaptureAndEnc& c) {
    c.enableSmallVideo_.store(enable);
    c.smallVideoWidth_.store(width);
    c.smallVideoHeight_.store(height);
    c.smallVideoBitrate_.store(static_cast<int32_t>(bitrate));
    c.smallVideoFps_.store(static_cast<int32_t>(fps));
    {
      // An earlier network decision for the small stream would override the new bitrate in
      // startBitrate, so it is forgotten here. Stopping the encoder then lets the next frame start
      // it with the new size, rate and bitrate.
      std::lock_guard<std::mutex> lock(c.encoder_mutex_);
      c.smallQos_ = QosDecision{};
    }
    c.stopSmallVideoEncoder();
  });
}

// ---- QoS decisions ----

void ZVCCaptureAndEnc::setVideoQosWithFps(int64_t fps, int64_t /*videoGop*/, int64_t bitrate,
                                          int32_t totalBitrate, double width, double height,
                                          uint32_t streamType) {
  // Counts the decision before the stream type is looked at, so ignored ones are included.
  videoQosDecisions_.fetch_add(1);
  std::shared_ptr<ZVCVideoEncoder> encoder;
  // Stream type 3 goes to the small encoder and 2 to the big one. Type 7 also means the big
  // encoder, but just on a controller whose own type is 7; elsewhere it is ignored and nothing is
  // stored.
  const bool small = streamType == 3;
  if (small) {
    encoder = smallEncoder();
  } else if (streamType == 2 || (streamType == 7 && streamType_.load() == 7)) {
    // A screen recording keeps its own size.
    if ((width != videoWidth_.load() || height != videoHeight_.load()) && !isScreenRecording_.load()) {
      setVideoSize(width, height);
    }
    encoder = bigEncoder();
  } else {
    return;
  }
  {
    // Kept even when no encoder exists yet, so that the next start can pick up the bitrate in
    // startBitrate and the frame rate in replayQosFps.
    std::lock_guard<std::mutex> lock(encoder_mutex_);
    (small ? smallQos_ : bigQos_) = QosDecision{true, fps, bitrate};
  }
  if (!encoder) return;
  encoder->setEncodeFps(fps);
  encoder->setBitrateFromQos(bitrate, totalBitrate);
}

int64_t ZVCCaptureAndEnc::startBitrate(bool small, int64_t host) {
  std::lock_guard<std::mutex> lock(encoder_mutex_);
  const QosDecision& q = small ? smallQos_ : bigQos_;
  // A valid decision with a positive bitrate wins over the configured one: with 1200 configured
  // and 800 decided, the encoder starts at 800. Without a decision, or with a bitrate of 0, it
  // starts at 1200.
  return q.valid && q.bitrate > 0 ? q.bitrate : host;
}

void ZVCCaptureAndEnc::replayQosFps(const std::shared_ptr<ZVCVideoEncoder>& encoder, bool small) {
  QosDecision q;
  {
    std::lock_guard<std::mutex> lock(encoder_mutex_);
    // Copied under the lock so that the encoder is called without holding encoder_mutex_.
    q = small ? smallQos_ : bigQos_;
  }
  if (q.valid) encoder->setEncodeFps(q.fps);
}

void ZVCCaptureAndEnc::setVideoQosWithIDRFps(int64_t idrFps) {
  // Stored as well as applied, because startEncoder passes it on again when it creates the encoder
  // and after each successful start.
  idrFps_.store(static_cast<int32_t>(idrFps));
  if (auto big = bigEncoder()) big->setEncodeIdrFpsFromQos(idrFps);
}

void ZVCCaptureAndEnc::enableNearestRPS(int64_t mode) {
  if (auto big = bigEncoder()) big->enableNearestRPS(mode);
}

bool ZVCCaptureAndEnc::isRPSSupported() { return ZVCVideoEncoder::hasEncoder(2); }

// ---- Immediate ----

void ZVCCaptureAndEnc::setVideoBitrate(int64_t kbps) {
  videoBitrate_.store(kbps);
  {
    std::lock_guard<std::mutex> lock(encoder_mutex_);
    // The configured bitrate replaces the earlier network decision, which would otherwise win at
    // the next start. The decided frame rate is forgotten with it, while the small stream's
    // decision stays.
    bigQos_ = QosDecision{};
  }
  if (auto big = bigEncoder()) big->setBitrate(kbps);
  updateTunnelEncoderParams();
}

void ZVCCaptureAndEnc::setIsAnnexB(bool annexB) {
  // The flag serves the encoders at their next start and a tunnel created later; a tunnel already
  // listening is told at once.
  isAnnexB_.store(annexB);
  if (auto tunnel = nalTunnel()) tunnel->setIsAnnexB(annexB);
}

void ZVCCaptureAndEnc::setRenderMode(int64_t mode) { renderMode_.store(mode); }

bool ZVCCaptureAndEnc::setEnableFlash(bool enable) { return cameraCapturer_->setFlashEnable(enable); }

void ZVCCaptureAndEnc::setEnableFaceDetect(bool enable) {
  enableFaceDetect_.store(enable);
  cameraCapturer_->setFaceDetect(enable);
}

void ZVCCaptureAndEnc::setEnableTouchFocus(bool enable) { enableTouchFocus_.store(enable); }

void ZVCCaptureAndEnc::setEnableZoom(bool enable) {
  // The zoom returns to 1.0 on a change in either direction, so enabling also begins from the
  // unzoomed picture. A repeated value keeps the current zoom.
  if (enableZoom_.exchange(enable) == enable) return;
  cameraCapturer_->setZoomScale(1.0);
}

void ZVCCaptureAndEnc::setEnableGSensor(bool enable) {
  enableGSensor_.store(enable);
  cameraCapturer_->setEnableGSensor(enable);
}

void ZVCCaptureAndEnc::setEnableCustomProcess(bool enable) {
  // Returns early when nothing changes. The value is stored even when there is no preprocessor to
  // receive it yet.
  if (enableCustomProcess_.exchange(enable) == enable) return;
  if (auto preprocessor = videoPreprocessor()) preprocessor->setCustomProcessed(enable);
}

void ZVCCaptureAndEnc::setCustomPreprocessFormat(int64_t format) {
  customPreprocessFormat_.store(format);
  if (auto preprocessor = videoPreprocessor()) preprocessor->setCustomProcessFormat(format);
}

void ZVCCaptureAndEnc::setCustomRenderFormat(int64_t format) {
  customRenderFormat_.store(format);
  if (auto preprocessor = videoPreprocessor()) preprocessor->setCustomRenderOutputFormat(format);
}

void ZVCCaptureAndEnc::setLocalMirrorMode(int64_t mode) { cameraCapturer_->setRenderMirrorMode(mode); }

void ZVCCaptureAndEnc::setCameraPreviewOrientation(int64_t orientation) {
  cameraCapturer_->setCameraPreviewOrientation(orientation);
}

}  // namespace zvmorvik
