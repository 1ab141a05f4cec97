// The host's own media: custom video capture for the main and sub streams,
// custom audio capture, custom audio rendering (the host pulls the playout
// mix), external audio mixing, and the video frame delegates (local and
// remote rendering, local preprocessing).
//
// Threading: the switches and registrations log on the caller's thread and
// change state on the engine queue. sendCustomVideoData checks and wraps the
// frame on the caller's thread and hands it on from the engine queue; the
// PCM entry points run wholly on the caller's thread and borrow the host's
// bytes for the call. The frame-delegate paths run on the controllers'
// capture, preprocessing and decoding threads and read only atomics.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <memory>
#include <string>

#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_config.h"
#include "api/kivo_records.h"
#include "api/kivo_remote_render.h"
#include "api/kivo_room_info.h"
#include "api/kivo_util.h"
#include "api/kivo_video_frame.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/audio_sub_stream_apple.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "pipeline/zvc_pusher_util.h"
#include "telemetry/key_point_report.h"
#include "telemetry/online_log.h"
#include "video/capture/zvs_vframe.h"

namespace kivo::api {
namespace {

using platform::CMSampleBufferRef;
using platform::CVPixelBufferRef;

constexpr int64_t kRoleAudience = 21;
constexpr int32_t kWarningAudience = 6001;
constexpr int32_t kWarningCustomFrameRefused = 6002;
constexpr int32_t kQualityCustomVideo = 40046;
constexpr int32_t kQualityCustomAudio = 40050;
constexpr int64_t kPublicSubStream = 2;

constexpr int64_t kFormatI420 = 1;
constexpr int64_t kFormatNV12 = 5;
constexpr int64_t kFormatBGRA = 6;
constexpr int64_t kBufferPixelBuffer = 1;
constexpr int64_t kBufferData = 2;
// Capture-side format numbers of the stream controllers.
constexpr int64_t kCaptureNV12 = 1;
constexpr int64_t kCaptureI420 = 2;

zvmorvik::audio::AudioEngine* engine() { return zvmorvik::audio::AudioEngine::GetInstance(); }

bool IsAcceptedPixelFormat(int64_t format) {
  return format == kFormatI420 || format == kFormatNV12 || format == kFormatBGRA;
}

bool IsRenderBufferType(int64_t type) { return type == kBufferPixelBuffer || type == kBufferData; }

// Whether a byte-data frame's length fits its format and size. Sizes are
// computed in 64 bits; a side of 0 or above the pixel buffers' limit is
// refused. YUV frames accept both listed sizes (the planes' own size,
// w x h + 2 x ceil(w / 2) x ceil(h / 2), which is w x h x 3 / 2 for even
// sides, and w x h x 4 as hosts that reuse one buffer send); BGRA needs its
// own w x h x 4, since that is what the copy reads.
bool ByteDataFits(int64_t format, uint32_t width, uint32_t height, size_t length) {
  if (width == 0 || height == 0 || width > static_cast<uint32_t>(platform::kCVMaxDimension) ||
      height > static_cast<uint32_t>(platform::kCVMaxDimension)) {
    return false;
  }
  const uint64_t pixels = uint64_t{width} * height;
  const uint64_t yuv = pixels + 2 * ((uint64_t{width} + 1) / 2) * ((uint64_t{height} + 1) / 2);
  const uint64_t bgra = pixels * 4;
  if (format == kFormatBGRA) return length == bgra;
  return length == yuv || length == bgra;
}

platform::OSType PixelBufferTypeOf(int64_t format) {
  if (format == kFormatI420) return platform::kCVPixelFormatType_420YpCbCr8PlanarFullRange;
  if (format == kFormatNV12) return platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
  return platform::kCVPixelFormatType_32BGRA;
}

int CopyFormatOf(int64_t format) {
  if (format == kFormatI420) return zvmorvik::kPusherCopyI420;
  if (format == kFormatNV12) return zvmorvik::kPusherCopyNV12;
  return zvmorvik::kPusherCopyBGRA;
}

// The engine's view of a host PCM frame: the host's bytes, borrowed for
// the call (the engine writes rendered audio into them in place).
zvmorvik::AudioFrame EngineFrame(const KIVOAudioFrame& frame, bool withTimestamp) {
  zvmorvik::AudioFrame out(const_cast<uint8_t*>(frame.data.data()), static_cast<int>(frame.data.size()));
  out.sample_rate = static_cast<uint32_t>(frame.sampleRate);
  out.channels = static_cast<uint32_t>(frame.channels);
  out.bits_per_sample = 16;
  if (withTimestamp) {
    out.timestamp_ms = static_cast<uint32_t>(frame.timestamp != 0 ? frame.timestamp : zvf_generatePTS_ms());
  }
  return out;
}

// Whether a PCM frame names whole 16-bit sample frames at a real rate.
bool IsWholePcm(const KIVOAudioFrame& frame) {
  if (frame.sampleRate <= 0 || frame.channels <= 0) return false;
  return frame.data.size() % (2 * static_cast<size_t>(frame.channels)) == 0;
}

// Public stream type of a controller's KivoStreamType: 2 big, 3 small,
// anything else the sub stream.
int64_t PublicStreamType(int32_t streamType) {
  if (streamType == KivoStreamTypeBigVideo) return 0;
  if (streamType == KivoStreamTypeSmallVideo) return 1;
  return 2;
}

// A render frame for the host from a picture: BGRA requested means a BGRA
// copy; byte data adds a packed copy.
void FillRenderFrame(KIVOVideoFrame& out, const CVPixelBufferRef& image, int64_t pixelFormat, int64_t bufferType) {
  out.pixelBuffer = pixelFormat == kFormatBGRA && image ? zvmorvik::ZVCPusherUtil::newNV12ToBGRAPixelBuffer(image)
                                                        : image;
  if (out.pixelBuffer) {
    out.width = static_cast<uint32_t>(platform::CVPixelBufferGetWidth(out.pixelBuffer));
    out.height = static_cast<uint32_t>(platform::CVPixelBufferGetHeight(out.pixelBuffer));
  }
  out.pixelFormat = pixelFormat;
  out.bufferType = bufferType;
  if (bufferType == kBufferData && out.pixelBuffer) out.data = KIVOUtil::copyDataFromPixelBuffer(out.pixelBuffer);
}

}  // namespace

// ---- Custom video capture ----

void KIVOCloudImpl::enableCustomVideoCapture(int64_t streamType, bool enable) {
  if (streamType == kPublicSubStream) {
    enableSubCustomVideoCapture(enable);
  } else {
    enableCustomVideoCapture(enable);
  }
}

void KIVOCloudImpl::enableCustomVideoCapture(bool enable) {
  asyncRun([this, enable] {
    if (enable == _enableCustomVideoCapture) {
      apiLog("enableCustomVideoCapture unchange. ignored!!!");
      return;
    }
    apiLog(format("enableCustomVideoCapture:%d self:%p", enable ? 1 : 0, static_cast<void*>(this)), true);
    if (currentRole == kRoleAudience) {
      sendWarningToDelegate(kWarningAudience, "ignore start send custom video,for role audience", std::nullopt);
      zvf_log(kLevelInfo, __FILE__, __LINE__, "enableCustomVideoCapture",
              "enableCustomVideoCapture, ignore for role audience.");
    }
    _enableCustomVideoCapture = enable;
    if (enable) {
      if (_capture) {
        // Host frames go through the preprocessor, which the start makes
        // only in this mode; the capture configuration of an enter sets the
        // same, but a capture switched on before entering needs it now.
        _capture->setPreprocessInCustomMode(!KIVOUtil::isiOSAppExtension());
        _capture->startCustomCapture();
        // A preprocessor made by the start takes the local render format.
        if (_customRenderFormat != 0) _capture->setCustomRenderFormat(_customRenderFormat);
      }
      _lastCaptureCalculateTS = 0;
      enableLocalVideoInternal(true, 0);
    } else {
      if (_capture) _capture->stopCustomCapture();
      if (!_startedPreview) enableLocalVideoInternal(false, 0);
    }
    zvmorvik::ZVCKeyPointReportModule::getInstance()->setLocalQuality(kQualityCustomVideo, enable ? 1 : 0,
                                                                     KivoStreamTypeBigVideo);
  });
}

void KIVOCloudImpl::enableSubCustomVideoCapture(bool enable) {
  asyncRun([this, enable] {
    if (enable == _enableSubCustomVideoCapture) {
      apiLog("enableSubCustomVideoCapture unchange. ignored!!!");
      return;
    }
    const std::string line = format("enableSubCustomVideoCapture:%d self:%p", enable ? 1 : 0, static_cast<void*>(this));
    apiLog(line);
    morvik::monitor::OnlineLog(1, line.c_str(), nullptr, 0, nullptr);
    if (currentRole == kRoleAudience) {
      sendWarningToDelegate(kWarningAudience, "ignore start send sub custom video,for role audience", std::nullopt);
      zvf_log(kLevelInfo, __FILE__, __LINE__, "enableSubCustomVideoCapture",
              "enableSubCustomVideoCapture, ignore for role audience.");
    }
    _enableSubCustomVideoCapture = enable;
    if (enable) {
      if (_subStreamCapture) {
        _subStreamCapture->setPreprocessInCustomMode(true);
        _subStreamCapture->startCustomCapture();
      }
      _subStreamLastCaptureCalculateTS = 0;
    } else if (_subStreamCapture) {
      _subStreamCapture->stopCustomCapture();
    }
    enableLocalVideoInternal(enable, kPublicSubStream);
    zvmorvik::ZVCKeyPointReportModule::getInstance()->setLocalQuality(kQualityCustomVideo, enable ? 1 : 0,
                                                                     KivoStreamTypeSubVideo);
  });
}

void KIVOCloudImpl::sendCustomVideoData(std::shared_ptr<KIVOVideoFrame> frame) {
  sendCustomVideoData(0, std::move(frame));
}

void KIVOCloudImpl::sendCustomVideoData(int64_t streamType, std::shared_ptr<KIVOVideoFrame> frame) {
  const int64_t pixelFormat = frame ? frame->pixelFormat : 0;
  if (!IsAcceptedPixelFormat(pixelFormat)) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__,
            "input video pixel format error!! %d. Only NV12 I420 32BGRA format is supported. self:%p",
            static_cast<int>(pixelFormat), static_cast<void*>(this));
    warnCustomFrameRefused(frame ? frame->width : 0, frame ? frame->height : 0, 0);
    return;
  }
  const bool isData = frame->bufferType == kBufferData;
  // Byte data needs its length to fit; every other buffer type needs a
  // pixel buffer (a texture frame carries none that could be sent).
  const bool valid = frame->bufferType != 0 &&
                     (isData ? frame->data.has_value() &&
                                   ByteDataFits(pixelFormat, frame->width, frame->height, frame->data->size())
                             : frame->pixelBuffer != nullptr);
  auto frameError = [&] {
    zvf_log(kLevelError, __FILE__, __LINE__, "sendCustomVideoData", "input video frame error!! %p %d self:%p",
            static_cast<void*>(frame.get()), static_cast<int>(frame->bufferType), static_cast<void*>(this));
    warnCustomFrameRefused(frame->width, frame->height, frame->data ? frame->data->size() : 0);
  };
  if (!valid) {
    frameError();
    return;
  }
  if (!_enableCustomVideoCapture && !_enableSubCustomVideoCapture) return;

  const CMSampleBufferRef sample = customVideoSampleBuffer(*frame);
  if (!sample) {
    frameError();
    return;
  }

  auto vframe = std::make_shared<zvmorvik::ZVSVFrame>();
  vframe->setSampleBuffer(sample);
  vframe->setTimeStamp(frame->timestamp);
  const int64_t angle = frame->rotation >= 0 && frame->rotation <= 3 ? frame->rotation : 0;
  vframe->setAngle(angle);
  vframe->setGravityAngel(angle);
  vframe->setIsCustomData(true);

  const bool sub = streamType == kPublicSubStream;
  // The frame names its sample buffer weakly: the task holds it until the
  // controller has queued its own reference.
  asyncRun([this, sub, vframe, sample] {
    uint64_t& count = sub ? _subStreamCaptureFrameCount : _captureFrameCount;
    uint64_t& lastCount = sub ? _subStreamLastCaptureFrameCount : _lastCaptureFrameCount;
    uint64_t& lastTs = sub ? _subStreamLastCaptureCalculateTS : _lastCaptureCalculateTS;
    vframe->setFrameIndex(static_cast<int64_t>(count + 3));
    const std::shared_ptr<zvmorvik::ZVCCaptureAndEnc>& controller = sub ? _subStreamCapture : _capture;
    if (controller) {
      if (KIVOUtil::isiOSAppExtension()) {
        controller->sendVideoSampleBuffer(sample);
      } else {
        controller->sendVideoFrame(vframe);
      }
    }
    if (lastTs == 0) {
      lastTs = zvf_gettickcount();
      count = 0;
      lastCount = 0;
    } else {
      ++count;
    }
  });
}

void KIVOCloudImpl::warnCustomFrameRefused(uint32_t width, uint32_t height, size_t bytes) {
  // At most one warning a second: a host sending a wrong shape sends it at
  // the frame rate.
  const uint64_t now = zvf_gettickcount();
  uint64_t last = _lastCustomFrameWarningMs.load();
  if (last != 0 && now - last < 1000) return;
  if (!_lastCustomFrameWarningMs.compare_exchange_strong(last, now)) return;
  json::Object ext;
  ext["width"] = static_cast<int>(std::min<uint32_t>(width, INT32_MAX));
  ext["height"] = static_cast<int>(std::min<uint32_t>(height, INT32_MAX));
  ext["bytes"] = static_cast<int>(std::min<size_t>(bytes, INT32_MAX));
  sendWarningToDelegate(kWarningCustomFrameRefused, "custom video frame refused: format, size or length", ext);
}

CMSampleBufferRef KIVOCloudImpl::customVideoSampleBuffer(const KIVOVideoFrame& frame) {
  CVPixelBufferRef image = frame.pixelBuffer;
  if (frame.bufferType == kBufferData) {
    if (!frame.data) return nullptr;
    // A pooled buffer, not cleared: the copy writes every picture byte, and
    // a frame whose copy is refused is dropped (it would carry an old
    // picture or whatever the allocator left).
    platform::CVPixelBufferAttributes attributes;
    attributes.width = static_cast<int>(frame.width);
    attributes.height = static_cast<int>(frame.height);
    attributes.pixelFormat = PixelBufferTypeOf(frame.pixelFormat);
    attributes.ioSurfaceProperties = true;
    attributes.clearPixels = false;
    if (platform::CVPixelBufferCreateFromSharedPool(attributes, &image) != platform::kCVReturnSuccess) return nullptr;
    if (!zvmorvik::ZVCPusherUtil::copyDataToSampleBuffer(
            frame.data->data(), frame.data->size(), image,
            platform::CGSize{static_cast<double>(frame.width), static_cast<double>(frame.height)},
            CopyFormatOf(frame.pixelFormat))) {
      return nullptr;
    }
  }
  if (!image) return nullptr;
  platform::CMVideoFormatDescriptionRef description;
  platform::CMVideoFormatDescriptionCreateForImageBuffer(image, &description);
  const uint64_t pts = frame.timestamp != 0 ? frame.timestamp : zvf_generatePTS_ms();
  const platform::CMSampleTimingInfo timing{platform::CMTimeMake(1, 30),
                                            platform::CMTimeMake(static_cast<int64_t>(pts), 1000),
                                            platform::kCMTimeInvalid};
  CMSampleBufferRef sample;
  if (platform::CMSampleBufferCreateForImageBuffer(image, true, description, &timing, &sample) != platform::noErr) {
    return nullptr;
  }
  return sample;
}

uint64_t KIVOCloudImpl::generateCustomPTS() { return zvf_generatePTS_ms(); }

// ---- Custom audio ----

void KIVOCloudImpl::enableCustomAudioCapture(bool enable) {
  asyncRun([this, enable] {
    if (enable == _enableCustomAudioCapture) {
      apiLog("enableCustomAudioCapture unchange. ignore!!!");
      return;
    }
    apiLog(format("enableCustomAudioCapture:%d self:%p", enable ? 1 : 0, static_cast<void*>(this)), true);
    if (currentRole == kRoleAudience) {
      sendWarningToDelegate(kWarningAudience, "ignore start send custom audio,for role audience", std::nullopt);
      zvf_log(kLevelInfo, __FILE__, __LINE__, "enableCustomAudioCapture",
              "enableCustomAudioCapture, ignore for role audience.");
    }
    _enableCustomAudioCapture = enable;
    // The host's PCM takes the place of a running microphone at once, and
    // gives back one the host started when switched off, so neither is
    // dropped silently. Off without a started microphone, the stop below
    // ends the stream without opening the device first.
    if (_capture) {
      if (enable || _startedLocalAudio) {
        _capture->switchCustomAudioCapture(enable);
      } else {
        _capture->setEnableCustomAudioCapture(false);
      }
    }
    zvmorvik::ZVCKeyPointReportModule::getInstance()->setLocalQuality(kQualityCustomAudio, enable ? 1 : 0,
                                                                     KivoStreamTypeAudio);
    if (!_roomCore) return;
    if (enable) {
      if (_capture) _capture->startAudioRecord();
      addUpStream(KivoStreamTypeAudio);
      setNetworkAudioEncodeConfig();
    } else if (!_startedLocalAudio) {
      // A microphone the host started stays on.
      if (_capture) _capture->stopAudioRecord();
      removeUpStream(KivoStreamTypeAudio);
    }
  });
}

void KIVOCloudImpl::sendCustomAudioData(const KIVOAudioFrame& frame) {
  // The engine would take a rate or channel count of 0, or a length that
  // splits a sample frame, as the shape of every later block.
  if (frame.data.empty() || !IsWholePcm(frame)) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__,
            "sendCustomAudioData refused: %zu bytes, %" PRId64 " Hz, %d channels", frame.data.size(),
            frame.sampleRate, static_cast<int>(frame.channels));
    return;
  }
  zvmorvik::AudioFrame engineFrame = EngineFrame(frame, true);
  engine()->AppendCustomPCMData(&engineFrame);
}

void KIVOCloudImpl::enableCustomAudioRendering(bool enable) {
  asyncRun([this, enable] {
    if (enable == _enableCustomAudioRendering) {
      apiLog("enableCustomAudioRender unchange. ignore!!!");
      return;
    }
    apiLog(format("enableCustomAudioRender:%d self:%p", enable ? 1 : 0, static_cast<void*>(this)), true);
    _enableCustomAudioRendering = enable;
    engine()->EnableCustomAudioRendering(enable);
  });
}

void KIVOCloudImpl::getCustomAudioRenderingFrame(KIVOAudioFrame& frame) {
  if (!_enableCustomAudioRendering || frame.data.empty() || frame.channels == 0 || frame.sampleRate == 0) return;
  zvmorvik::audio::AudioEngine* audio = engine();
  if (!audio) return;
  const int64_t bytesPerSecond = frame.sampleRate * frame.channels * 2;
  const int64_t durationMs = static_cast<int64_t>(frame.data.size()) * 1000 / bytesPerSecond;
  if (durationMs != 10 && durationMs != 20) return;
  zvmorvik::AudioFrame engineFrame = EngineFrame(frame, false);
  engineFrame.frame_len_ms = static_cast<uint32_t>(durationMs);
  audio->GetCustomAudioRenderingFrame(&engineFrame);
}

void KIVOCloudImpl::enableMixExternalAudioFrame(bool enablePublish, bool enablePlayout) {
  asyncRun([this, enablePublish, enablePlayout] {
    if (_audioSubStream && _audioSubStream->IsPublishEnable() == enablePublish &&
        _audioSubStream->IsPlayoutEnable() == enablePlayout) {
      apiLog("enableMixExternalAudioFrame unchange. ignore!!!");
      return;
    }
    const std::string line = format("enableMixExternalAudioFrame:%d playout:%d, self:%p", enablePublish ? 1 : 0,
                                    enablePlayout ? 1 : 0, static_cast<void*>(this));
    apiLog(line);
    morvik::monitor::OnlineLog(1, line.c_str(), nullptr, 0, nullptr);
    if (currentRole == kRoleAudience) {
      sendWarningToDelegate(kWarningAudience, "ignore start mix external audio,for role audience", std::nullopt);
      zvf_log(kLevelInfo, __FILE__, __LINE__, "enableMixExternalAudioFrame",
              "enableMixExternalAudioFrame, ignore for role audience.");
    }
    if (!_roomCore) return;
    if (_audioSubStream) _audioSubStream->EnableMixExternalAudioFrame(enablePublish, enablePlayout);
    if (enablePublish) {
      if (!_startedLocalAudio) {
        if (_capture) _capture->startAudioRecord();
        addUpStream(KivoStreamTypeAudio);
        setNetworkAudioEncodeConfig();
      }
      return;
    }
    stopAudioRecording();
    // The capture switched on for publishing ends with it, unless local or
    // custom audio still feeds the up stream.
    if (!_startedLocalAudio && !_enableCustomAudioCapture) {
      if (_capture) _capture->stopAudioRecord();
      removeUpStream(KivoStreamTypeAudio);
    }
  });
}

int32_t KIVOCloudImpl::mixExternalAudioFrame(const KIVOAudioFrame& frame) {
  if (frame.data.empty()) return -2;
  const std::shared_ptr<zvmorvik::audio::AudioSubStreamApple> input = _audioSubStream;
  if (!input) return -1;
  zvmorvik::AudioFrame engineFrame = EngineFrame(frame, true);
  return input->MixExternalAudioFrame(&engineFrame);
}

// ---- Frame delegates ----

int32_t KIVOCloudImpl::setLocalVideoRenderDelegate(std::shared_ptr<KIVOVideoRenderDelegate> delegate,
                                                   int64_t pixelFormat, int64_t bufferType) {
  apiLog(format("setLocalVideoRenderDelegate pixelFormat:%u", static_cast<unsigned>(pixelFormat)));
  if (!IsAcceptedPixelFormat(pixelFormat)) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "setLocalVideoRenderDelegate error pixelFormat %d not support! self:%p",
            static_cast<int>(pixelFormat), static_cast<void*>(this));
    return -1327;
  }
  if (!IsRenderBufferType(bufferType)) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__,
            "setLocalVideoRenderDelegate error buffer type %d not support! self:%p", static_cast<int>(bufferType),
            static_cast<void*>(this));
    return -1328;
  }
  asyncRun([this, delegate, pixelFormat, bufferType] {
    _localRenderDelegate.store(delegate);
    _config->localBufferType = bufferType;
    _config->localPixelFormat = pixelFormat;
    _localPixelFormat.store(pixelFormat);
    _localBufferType.store(bufferType);
    _customRenderFormat = delegate && pixelFormat == kFormatI420 ? kCaptureI420 : kCaptureNV12;
    if (_capture) _capture->setCustomRenderFormat(_customRenderFormat);
  });
  return 0;
}

int32_t KIVOCloudImpl::setRemoteVideoRenderDelegate(const std::string& userId,
                                                    std::shared_ptr<KIVOVideoRenderDelegate> delegate,
                                                    int64_t pixelFormat, int64_t bufferType) {
  apiLog(format("setRemoteVideoRenderDelegate uid: %s pixelFormat:%u", userId.c_str(),
                static_cast<unsigned>(pixelFormat)));
  if (!IsAcceptedPixelFormat(pixelFormat)) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__,
            "setRemoteVideoRenderDelegate error, pixelFormat:%u not support! self:%p",
            static_cast<unsigned>(pixelFormat), static_cast<void*>(this));
    return -1327;
  }
  if (!IsRenderBufferType(bufferType)) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__,
            "setRemoteVideoRenderDelegate error, buffer type %d not support! self:%p", static_cast<int>(bufferType),
            static_cast<void*>(this));
    return -1328;
  }
  asyncRun([this, userId, delegate, pixelFormat, bufferType] {
    // Kept for a user not listed yet (set from onRemoteUserEnterRoom, say):
    // the user's render takes it when it starts.
    if (delegate) {
      _config->remoteRenderConfigMap[userId] = KIVOConfigRenderConfig::newWithDelegate(delegate, pixelFormat, bufferType);
    } else {
      _config->remoteRenderConfigMap.erase(userId);
    }
    publishRemoteRenderConfigs();
    const std::shared_ptr<KIVOUserInfo> user = _roomInfo->userForId(userId);
    if (!user) return;
    std::shared_ptr<KIVORemoteStreamRender> renders[] = {user->render(), user->subRender};
    for (const auto& render : renders) {
      if (!render) continue;
      render->setCustomRenderReceiver(delegate ? std::weak_ptr<KIVORenderAndDecDelegate>(weak_from_this())
                                               : std::weak_ptr<KIVORenderAndDecDelegate>());
      render->setPixelFormat(delegate && pixelFormat == kFormatI420 ? kCaptureI420 : kCaptureNV12);
    }
  });
  return 0;
}

void KIVOCloudImpl::publishRemoteRenderConfigs() {
  _remoteRenderConfigs.store(std::make_shared<const RemoteRenderConfigs>(_config->remoteRenderConfigMap));
}

int32_t KIVOCloudImpl::setLocalVideoProcessDelegete(std::shared_ptr<KIVOVideoFrameDelegate> delegate,
                                                    int64_t pixelFormat, int64_t bufferType) {
  apiLog(format("setLocalVideoProcessDelegete: %p, format: %" PRId64 ", type: %" PRId64,
                static_cast<void*>(delegate.get()), pixelFormat, bufferType),
         true);
  asyncRun([this, delegate, pixelFormat, bufferType] {
    _preprocessDelegate.store(delegate);
    _config->localProcessBufferType = bufferType;
    _localProcessBufferType.store(bufferType);
    if (_capture) _capture->setCustomPreprocessFormat(ConvertVideoFormatFromKIVO(pixelFormat));
  });
  return 0;
}

// Capture thread of the main or sub controller.
void KIVOCloudImpl::onRenderVideoFrame(const zvmorvik::ZVSVFrame* frame, int32_t steamType) {
  const std::shared_ptr<KIVOVideoRenderDelegate> delegate = _localRenderDelegate.load().lock();
  if (!frame || !delegate || !delegate->respondsTo(KIVOVideoRenderDelegate::Method::kOnRenderVideoFrame)) return;
  const int64_t pixelFormat = _localPixelFormat.load();
  std::shared_ptr<KIVOVideoFrame> out = KIVOVideoFrame::initWithVFrame(*frame);
  const CVPixelBufferRef image = out->pixelBuffer;
  FillRenderFrame(*out, image, pixelFormat, _localBufferType.load());
  delegate->onRenderVideoFrame(out, std::nullopt, PublicStreamType(steamType));
  if (pixelFormat != kFormatBGRA || !out->pixelBuffer || !_capture) return;
  // What the host painted into its BGRA copy goes back into the pipeline.
  const CMSampleBufferRef old = frame->sampleBuffer();
  const CVPixelBufferRef encode = _capture->createPixelBufferForEncodeFromBGRABuffer(out->pixelBuffer);
  if (!old || !encode) return;
  const CMSampleBufferRef replaced = zvmorvik::ZVCVideoUtils::createSampleBufferFromPixelBuffer(
      encode, platform::CMSampleBufferGetPresentationTimeStamp(old));
  if (!replaced) return;
  // The frame is lent for the call; its buffer record is shared with the
  // controller, which reads the picture after we return.
  *old = *replaced;
}

// Preprocessing thread.
void KIVOCloudImpl::onCustomPreprocessFrame(const zvmorvik::ZVSVFrame* srcFrame, zvmorvik::ZVSVFrame* dstFrame,
                                            int32_t format) {
  const std::shared_ptr<KIVOVideoFrameDelegate> delegate = _preprocessDelegate.load().lock();
  if (!srcFrame || !dstFrame || !delegate ||
      !delegate->respondsTo(KIVOVideoFrameDelegate::Method::kOnProcessVideoFrame)) {
    return;
  }
  std::lock_guard<std::mutex> lock(_preprocessFramesMutex);
  if (!_srcVideoFrame) _srcVideoFrame = std::make_shared<KIVOVideoFrame>();
  if (!_dstVideoFrame) _dstVideoFrame = std::make_shared<KIVOVideoFrame>();
  const int64_t bufferType = _localProcessBufferType.load();
  _srcVideoFrame->copyFromVFrame(*srcFrame, format, bufferType);
  _dstVideoFrame->copyFromVFrame(*dstFrame, format, bufferType);
  delegate->onProcessVideoFrame(_srcVideoFrame, _dstVideoFrame);
  if (!_dstVideoFrame->copyDataToVFrame(*dstFrame)) _srcVideoFrame->copyDataToVFrame(*dstFrame);
}

void KIVOCloudImpl::onTextureDestoryed() {
  if (auto delegate = _preprocessDelegate.load().lock()) {
    if (delegate->respondsTo(KIVOVideoFrameDelegate::Method::kOnGLContextDestory)) delegate->onGLContextDestory();
  }
}

// Decoding thread of a remote controller.
bool KIVOCloudImpl::onCustomRender(const std::string& tinyId, int32_t streamType, const zvmorvik::ZVSVFrame* frame,
                                   int32_t rotation, uint64_t pts) {
  const CMSampleBufferRef sample = frame ? frame->sampleBuffer() : nullptr;
  const std::optional<std::string> userId = _userIDFromTinyID(tinyId);
  if (!sample || !userId) return false;
  const std::shared_ptr<const RemoteRenderConfigs> configs = _remoteRenderConfigs.load();
  if (!configs) return false;
  const auto it = configs->find(*userId);
  if (it == configs->end() || !it->second) return false;
  const std::shared_ptr<KIVOVideoRenderDelegate> delegate = it->second->delegate.lock();
  if (!delegate || !delegate->respondsTo(KIVOVideoRenderDelegate::Method::kOnRenderVideoFrame)) return false;
  auto out = std::make_shared<KIVOVideoFrame>();
  FillRenderFrame(*out, platform::CMSampleBufferGetImageBuffer(sample), it->second->pixelFormat,
                  it->second->bufferType);
  out->rotation = rotation;
  out->timestamp = pts;
  delegate->onRenderVideoFrame(out, *userId, PublicStreamType(streamType));
  return false;
}

}  // namespace kivo::api
