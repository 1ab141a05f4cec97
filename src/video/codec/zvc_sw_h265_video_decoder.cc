/*
 * Feeds H.265 frames to a decoder made by the app's factory and turns the pictures it reports into
 * sample buffers. pushNal stores a frame's rotation under its pts and calls Decode; the listener
 * later passes the picture to the handler set in start, which fetches the rotation and calls
 * callDecodeResult. Pictures may arrive on another thread, so the rotation map and the pool share
 * one mutex and frameIndex is atomic. start must come before pushNal, as it creates the decoder
 * and connects the callback.
 */
#include "video/codec/zvc_sw_h265_video_decoder.h"

#include <algorithm>

#include "base/log/zvc_log.h"

namespace zvmorvik {

using namespace kivo::platform;

#define H265DEC_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

// ---- callback adaptor ----

CH265DecoderListenerAdpt::~CH265DecoderListenerAdpt() { setHandler(nullptr); }

void CH265DecoderListenerAdpt::setHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  m_DecodeHandler = std::move(handler);
}

// Copies the handler under the lock and calls it outside, so a long picture callback does not
// block setHandler. A call already under way can therefore still finish after the handler was
// cleared. The info object lives on this stack and points at the reported planes, so the handler
// must not keep it.
void CH265DecoderListenerAdpt::OnDecodeDone(const morvik::DecodedData& picture, uint32_t /*reserved*/) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler = m_DecodeHandler;
  }
  if (!handler) return;
  tagDecInfoParam info;
  info.pYBuf = picture.y;
  info.pUBuf = picture.u;
  info.pVBuf = picture.v;
  info.nYStride = picture.yStride;
  info.nUStride = picture.uStride;
  info.nVStride = picture.vStride;
  info.nWidth = picture.width;
  info.nHeight = picture.height;
  info.nDataFormat = tagDecInfoParam::kFormatI420;
  info.nPts = picture.pts;
  // The product is formed in 64 bits and clamped, so large dimensions cannot overflow the int32
  // argument. A 1920x1080 picture gives 3110400 bytes.
  const int64_t size = static_cast<int64_t>(picture.width) * picture.height * 3 / 2;
  handler(&info, static_cast<int32_t>(std::clamp<int64_t>(size, 0, INT32_MAX)));
}

// ---- decoder ----

ZVCSWH265VideoDecoder::ZVCSWH265VideoDecoder() {
  cacheFrameCount = 0;
  isH265 = true;
}

// The handler is cleared first, so a picture reported while the factory destroys the decoder is
// dropped in OnDecodeDone.
ZVCSWH265VideoDecoder::~ZVCSWH265VideoDecoder() {
  H265DecListenerAdpt.setHandler(nullptr);
  if (mH265Decoder && decoderFactory) CallDestroyHEVCDecoder(*decoderFactory, mH265Decoder);
  mH265Decoder = nullptr;
}

// Types 0 to 2 keep their value and 7 becomes 3; every other value, negatives included, becomes
// kFrameTypeOther.
uint32_t ZVCSWH265VideoDecoder::MapFrameType(int32_t frameType) {
  switch (frameType) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return 2;
    case 7:
      return 3;
    default:
      return IZVMorvikVideoDecoder::kFrameTypeOther;
  }
}

int32_t ZVCSWH265VideoDecoder::start(bool /*isH265*/) {
  releaseDecoder(true);
  // The handler holds us weakly: the app may report after we are gone.
  std::weak_ptr<ZVCSWH265VideoDecoder> weak = weak_from_this();
  H265DecListenerAdpt.setHandler([weak](tagDecInfoParam* info, int32_t size) {
    auto self = weak.lock();
    if (!self || !info) return;
    // The picture carries a pts but no rotation, so the value pushNal stored is fetched here,
    // before callDecodeResult reads it. The locked `self` keeps this object alive until the result
    // is delivered.
    info->nRotation = self->takeRotation(info->nPts);
    self->callDecodeResult(info, size);
  });
  // The app's decoder is kept over stop and start: releaseDecoder only calls UnInit on it, so the
  // factory is asked again just when there is none.
  if (!mH265Decoder && decoderFactory) {
    IZVMorvikVideoDecoder* made = nullptr;
    if (!CallCreateHEVCDecoder(*decoderFactory, &made)) {
      H265DEC_LOG(kLevelError, "ZVCSWH265VideoDecoder: the decoder factory cannot create a decoder");
    }
    mH265Decoder = made;
  }
  if (!mH265Decoder) {
    sendNotifyEvent(kEventNoDecoder);
    return kVideoDecodeErrNoDecoder;
  }
  if (mH265Decoder->Init()) {
    // decoderStatus is not cleared by stop, so the text goes with the first successful start and
    // later ones send the plain event.
    if (decoderStatus == 0) {
      const std::string text = "Enable default H265 Software decoder.";
      sendNotifyEvent(kEventSWDecode, &text);
    } else {
      sendNotifyEvent(kEventSWDecode);
    }
    decoderStatus = 1;
  } else {
    sendNotifyEvent(kEventNoDecoder);
  }
  mH265Decoder->SetCallback(&H265DecListenerAdpt);
  failReport_.reset();
  return kVideoDecodeOK;
}

int32_t ZVCSWH265VideoDecoder::stop() {
  releaseDecoder(true);
  return kVideoDecodeOK;
}

void ZVCSWH265VideoDecoder::releaseDecoder(bool /*all*/) {
  failReport_.reset();
  frameIndex = 0;
  // UnInit runs before the mutex is taken. A picture reported meanwhile needs that mutex in
  // takeRotation and createPixelBuffer, so holding it here would deadlock if UnInit waited for the
  // reporting thread.
  if (mH265Decoder) mH265Decoder->UnInit();
  std::lock_guard<std::recursive_mutex> lock(mutex);
  pixelBufferPool.reset();
}

void ZVCSWH265VideoDecoder::reportFailure() {
  callDecodeError(kVideoDecodeErrDecodeFailed, frameIndex.load());
  // frameIndex is 0 until a picture has been delivered since the last release, so failures before
  // the first picture give an error result without this event.
  if (frameIndex.load() != 0) sendNotifyEvent(kEventDecodeFailed);
  failReport_.onFailure();
}

int32_t ZVCSWH265VideoDecoder::pushNal(const ZVSFramePtr& frame) {
  if (!frame || frame->frameData.data() == nullptr || frame->frameData.size() == 0) {
    callDecodeError(kVideoDecodeErrNoData, frameIndex.load());
    sendNotifyEvent(kEventDecodeFailed);
    return kVideoDecodeOK;
  }
  if (frame->rpsOpen != rpsOpen && frame->frameType == 0) {
    H265DEC_LOG(kLevelWarn, "%s abort decoding on minor error! restart ffmpeg decoder",
                frame->rpsOpen ? "enable" : "disable");
    rpsOpen = frame->rpsOpen;
  }
  const uint32_t type = MapFrameType(frame->frameType);
  if (!mH265Decoder) {
    sendNotifyEvent(kEventNoDecoder);
    reportFailure();
    return kVideoDecodeOK;
  }
  const int64_t pts = static_cast<int64_t>(frame->pts);
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Stored before Decode because the picture may be reported while Decode is still running, and
    // the handler would then find no rotation.
    rotationDic.put(pts, static_cast<int32_t>(frame->rotation));
  }
  const size_t size = frame->frameData.size();
  // A frame longer than 32 bits can express is refused before the cast, which would otherwise cut
  // 4294967306 bytes down to 10. It then takes the same path as a frame Decode refuses.
  if (size <= UINT32_MAX && mH265Decoder->Decode(frame->frameData.data(), static_cast<uint32_t>(size), pts,
                                                  static_cast<int64_t>(frame->dts), type)) {
    return kVideoDecodeOK;
  }
  {
    // A frame the app's decoder refused never comes back.
    std::lock_guard<std::recursive_mutex> lock(mutex);
    rotationDic.forget(pts);
  }
  reportFailure();
  return kVideoDecodeOK;
}

int32_t ZVCSWH265VideoDecoder::takeRotation(int64_t pts) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return rotationDic.take(pts);
}

// Reuses the pool while width, height and format all match the request and replaces it otherwise.
// The lock covers both the check and the allocation, so releaseDecoder cannot drop the pool
// between them.
CVPixelBufferRef ZVCSWH265VideoDecoder::createPixelBuffer(int width, int height, OSType format) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (pixelBufferPool) {
    const auto& a = pixelBufferPool->attributes();
    if (a.width != width || a.height != height || a.pixelFormat != format) pixelBufferPool.reset();
  }
  if (!pixelBufferPool) {
    CVPixelBufferAttributes attributes;
    attributes.width = width;
    attributes.height = height;
    attributes.pixelFormat = format;
    attributes.ioSurfaceProperties = true;
    const CVReturn status = CVPixelBufferPoolCreate(attributes, &pixelBufferPool);
    if (status != kCVReturnSuccess) {
      H265DEC_LOG(kLevelError, "CVPixelBufferPoolCreate failed %d", status);
      pixelBufferPool.reset();
      return nullptr;
    }
  }
  CVPixelBufferRef buffer;
  const CVReturn status = CVPixelBufferPoolCreatePixelBuffer(pixelBufferPool, &buffer);
  if (status != kCVReturnSuccess) {
    H265DEC_LOG(kLevelError, "CVPixelBufferCreate falied %d", status);
    return nullptr;
  }
  return buffer;
}

void ZVCSWH265VideoDecoder::callDecodeResult(tagDecInfoParam* info, int32_t /*size*/) {
  if (!info) {
    callDecodeError(kVideoDecodeErrDecodeFailed, frameIndex.load());
    return;
  }
  // The pts counts milliseconds: 2500 with timescale 1000 is 2.5 s, used as both presentation and
  // decode time.
  const CMTime at = CMTimeMake(info->nPts, 1000);
  const CMSampleTimingInfo timing{CMTimeMake(1, 1000), at, at};
  CMSampleBufferRef sample = MakeDecodedSample(
      *info, outFormat.load(), [this](int w, int h, OSType f) { return createPixelBuffer(w, h, f); }, timing);
  if (!sample) {
    callDecodeError(kVideoDecodeErrDecodeFailed, frameIndex.load());
    return;
  }
  --cacheFrameCount;
  // Pictures are numbered from 0 after each release; errors do not advance the counter.
  const uint64_t index = frameIndex++;
  const uint64_t pts = static_cast<uint64_t>(info->nPts);
  onDecodeFrame(sample, 0, 1, index, pts, pts, static_cast<uint8_t>(info->nRotation & 0xFF), 0);
}

// Delivers a null sample with the error code. The index passed by the callers here is that of the
// next picture: after pictures 0 to 4, an error carries 5.
void ZVCSWH265VideoDecoder::callDecodeError(uint64_t code, uint64_t index) {
  --cacheFrameCount;
  onDecodeFrame(nullptr, 0, 1, index, 0, 0, 0, code);
}

size_t ZVCSWH265VideoDecoder::rotationCountForTesting() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return rotationDic.size();
}

CVPixelBufferPoolRef ZVCSWH265VideoDecoder::poolForTesting() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return pixelBufferPool;
}

}  // namespace zvmorvik
