/*
 * Decodes H.264 on the calling thread through FFH264Decoder and delivers each picture as a sample
 * buffer. pushNal hands a frame to DoCodec, which calls back into callDecodeResult before it
 * returns, so the frame counter needs no lock. Wherever the library is closed, the packets it
 * still holds are first taken off cacheFrameCount. start opens the library, and pushNal reopens it
 * when a frame of type 0 changes the rpsOpen setting.
 */
#include "video/codec/zvc_sw_video_decoder.h"

#include "base/log/zvc_log.h"
#include "video/codec/zvc_video_utils.h"

namespace zvmorvik {

using namespace kivo::platform;

#define SWDEC_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

ZVCSWVideoDecoder::ZVCSWVideoDecoder() {
  cacheFrameCount = 0;
  // Pictures arrive synchronously inside ff264Decoder.DoCodec, which only
  // this object calls: the handler cannot outlive it.
  ff264DecListenerAdpt.setHandler([this](tagDecInfoParam* info, int32_t size) { callDecodeResult(info, size); });
  ff264Decoder.SetCodecCallBack(&ff264DecListenerAdpt);
  SWDEC_LOG(kLevelInfo, "ZVCSWVideoDecoder init:%p", static_cast<void*>(this));
}

ZVCSWVideoDecoder::~ZVCSWVideoDecoder() {
  SWDEC_LOG(kLevelInfo, "ZVCSWVideoDecoder dealloc:%p", static_cast<void*>(this));
  // Detached before the members are destroyed, so a picture put out while the library closes
  // cannot call into an object that is half gone.
  ff264Decoder.SetCodecCallBack(nullptr);
}

int32_t ZVCSWVideoDecoder::start(bool h265) {
  // Release comes before the codec check, so a refused H.265 start also closes a decoder that was
  // running.
  releaseDecoder(true);
  if (h265) {
    sendNotifyEvent(kEventSWStartFailed);
    return kVideoDecodeErrStartFailed;
  }
  ff264Decoder.AbortDecodingOnMinorError(rpsOpen);
  // needSortFrame is read when the library is opened; a later change waits for the next start or
  // reopening.
  const bool opened = ff264Decoder.Init(needSortFrame.load()) != 0;
  sendNotifyEvent(opened ? kEventSWDecode : kEventSWStartFailed);
  failReport_.reset();
  return kVideoDecodeOK;
}

int32_t ZVCSWVideoDecoder::stop() {
  releaseDecoder(true);
  return kVideoDecodeOK;
}

void ZVCSWVideoDecoder::releaseDecoder(bool /*all*/) {
  frameIndex = 0;
  // Packets still inside the library are dropped with it; they no longer
  // count as held by the decoder.
  if (ff264Decoder.HasInit()) cacheFrameCount -= ff264Decoder.GetCacheCount();
  ff264Decoder.UnInit();
}

int32_t ZVCSWVideoDecoder::pushNal(const ZVSFramePtr& frame) {
  if (!frame || frame->frameData.data() == nullptr || frame->frameData.size() == 0) {
    callDecodeError(kVideoDecodeErrNoData, frameIndex);
    sendNotifyEvent(kEventDecodeFailed);
    return kVideoDecodeOK;
  }
  // A change seen on another frame type stays pending, since rpsOpen keeps its old value until a
  // type 0 frame arrives. Reopening discards the reference pictures, so doing it elsewhere would
  // break frames that depend on them.
  if (frame->rpsOpen != rpsOpen && frame->frameType == 0) {
    SWDEC_LOG(kLevelWarn, "%s abort decoding on minor error! restart ffmpeg decoder",
              frame->rpsOpen ? "enable" : "disable");
    if (ff264Decoder.HasInit()) cacheFrameCount -= ff264Decoder.GetCacheCount();
    ff264Decoder.UnInit();
    rpsOpen = frame->rpsOpen;
    ff264Decoder.AbortDecodingOnMinorError(rpsOpen);
    ff264Decoder.Init(needSortFrame.load());
  }
  const size_t size = frame->frameData.size();
  // DoCodec takes an int32 length, so a larger frame counts as failed without being passed on; the
  // cast could make its size negative.
  const int ok = size > static_cast<size_t>(INT32_MAX)
                     ? 0
                     : ff264Decoder.DoCodec(frame->frameData.data(), static_cast<int32_t>(size),
                                            static_cast<int64_t>(frame->pts), static_cast<int64_t>(frame->dts),
                                            static_cast<int32_t>(frame->rotation));
  if (ok) return kVideoDecodeOK;
  callDecodeError(kVideoDecodeErrDecodeFailed, frameIndex);
  if (frameIndex != 0) sendNotifyEvent(kEventDecodeFailed);
  failReport_.onFailure();
  return kVideoDecodeOK;
}

CVPixelBufferRef ZVCSWVideoDecoder::createPixelBuffer(int width, int height, OSType format) {
  return ZVCVideoUtils::createPixelBufferWidth(width, height, format);
}

void ZVCSWVideoDecoder::callDecodeResult(tagDecInfoParam* info, int32_t /*size*/) {
  if (!info) {
    callDecodeError(kVideoDecodeErrDecodeFailed, frameIndex);
    return;
  }
  // The sample itself has presentation time 0 and no decode time; the real pts goes to
  // onDecodeFrame as a separate argument.
  const CMSampleTimingInfo timing{CMTimeMake(1, 1000), CMTimeMake(0, 1000), kCMTimeInvalid};
  CMSampleBufferRef sample = MakeDecodedSample(*info, outFormat.load(), &ZVCSWVideoDecoder::createPixelBuffer, timing);
  if (!sample) {
    callDecodeError(kVideoDecodeErrDecodeFailed, frameIndex);
    return;
  }
  --cacheFrameCount;
  const uint64_t index = frameIndex++;
  const uint64_t pts = static_cast<uint64_t>(info->nPts);
  onDecodeFrame(sample, 0, 0, index, pts, pts, static_cast<uint8_t>(info->nRotation & 0xFF), 0);
}

// Errors reuse the current index without advancing it, so the numbers of delivered pictures have
// no gaps.
void ZVCSWVideoDecoder::callDecodeError(uint64_t code, uint64_t index) {
  --cacheFrameCount;
  onDecodeFrame(nullptr, 0, 0, index, 0, 0, 0, code);
}

}  // namespace zvmorvik
