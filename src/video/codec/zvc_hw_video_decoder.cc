/*
 * Decodes H.264 or H.265 frames in a hardware session and hands the pictures on, sorted by pts
 * where needSortFrame asks for it. pushNal splits a frame into NAL units, lets createDecoder build
 * a session when the parameter sets have changed, and submits the data with a heap-allocated
 * reference to the frame's times. The output callback takes that reference back, wraps the picture
 * with the times and puts it into frameArrayForSort_ under lock_, from which callDecodeResult
 * delivers. Each delivery and each error takes one off cacheFrameCount.
 */
#include "video/codec/zvc_hw_video_decoder.h"

#include <cstring>

#include "base/event/zvc_event_recorder_proxy.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "video/codec/zvc_video_codec_utils.h"
#include "video/codec/zvc_video_decoder_util.h"
#include "video/codec/zvc_video_utils.h"

namespace zvmorvik {

using namespace kivo::platform;

#define HWDEC_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {
constexpr char kAllUsersEventId[] = "18446744073709551615";
}

ZVCHWVideoDecoder::ZVCHWVideoDecoder() {
  HWDEC_LOG(kLevelInfo, "ZVCHWVideoDecoder init:%p", static_cast<void*>(this));
}

ZVCHWVideoDecoder::~ZVCHWVideoDecoder() {
  HWDEC_LOG(kLevelInfo, "ZVCHWVideoDecoder dealloc:%p", static_cast<void*>(this));
  // Waits for frames still inside the session, whose callback uses a bare pointer to this object.
  releaseDecoder(true);
}

bool ZVCHWVideoDecoder::isSupportH265() { return ZVCVideoCodecUtils::isSupportDecodeH265(); }

// Only resets and announces the codec. The session is built in pushNal once parameter sets arrive,
// so success here does not mean that one exists.
int32_t ZVCHWVideoDecoder::start(bool h265) {
  releaseDecoder(true);
  isH265 = h265;
  if (h265 && !isSupportH265()) {
    HWDEC_LOG(kLevelError, "ZVCHWVideoDecoder start fail! device not support H265 decoder");
    sendNotifyEvent(kEventH265HWStartFailed);
    return kVideoDecodeErrStartFailed;
  }
  // decoderStatus_ is set to 1 or 2 below and stop leaves it, so the text goes out with the first
  // successful start and not with later ones.
  if (decoderStatus_ == 0) {
    const std::string text = h265 ? "Enable default H265 hardware decoder." : "Enable default H264 hardware decoder.";
    sendNotifyEvent(kEventHWDecode, &text);
  } else {
    sendNotifyEvent(kEventHWDecode);
  }
  decoderStatus_ = h265 ? 1 : 2;
  decodeFailCount_ = 0;
  lastDecodeFailReportTime_ = 0;
  return kVideoDecodeOK;
}

int32_t ZVCHWVideoDecoder::stop() {
  releaseDecoder(true);
  return kVideoDecodeOK;
}

void ZVCHWVideoDecoder::reportError(uint64_t code, int32_t frameType) {
  callDecodeError(code, frameIndex_, frameType != 0 ? 2 : 1);
}

// Uses the member buffers without a lock, so calls must not overlap. The finer cause of a refused
// decode goes out through reportError, while the return value is kVideoDecodeErrDecodeFailed in
// each case.
int32_t ZVCHWVideoDecoder::pushNal(const ZVSFramePtr& frame) {
  if (!frame) return kVideoDecodeErrNoData;
  const bool frameH265 = frame->codecId == 1;
  if (frameH265 != isH265.load()) {
    isH265 = frameH265;
    sendNotifyEvent(kEventHWDecode);
  }
  if (frameH265 && !isSupportH265()) {
    HWDEC_LOG(kLevelError, "ZVCHWVideoDecoder pushNal fail! device not support H265 decoder");
    reportError(kVideoDecodeErrNoData, frame->frameType);
    sendNotifyEvent(kEventDecodeFailed);
    return kVideoDecodeErrNoData;
  }
  curSpsPpsArray_.clear();
  curSpsPps_.clear();
  nalBufferForDec_.clear();
  unsigned mask = 0;
  int slices = 0;
  ZVCVideoDecoderUtil::enumAllNal(*frame, [&](const uint8_t* nal, int64_t len, int32_t kind) {
    const size_t n = static_cast<size_t>(len);
    if (kind == ZVCVideoDecoderUtil::kNalSps || kind == ZVCVideoDecoderUtil::kNalPps ||
        kind == ZVCVideoDecoderUtil::kNalVps) {
      curSpsPpsArray_.emplace_back(nal, nal + n);
      curSpsPps_.insert(curSpsPps_.end(), nal, nal + n);
      // The bits gather which sets the frame carries: SPS 1, PPS 2, VPS 4. H.264 needs the first
      // two, giving 3, and H.265 all three, giving 7.
      mask |= kind == ZVCVideoDecoderUtil::kNalSps ? 1u : kind == ZVCVideoDecoderUtil::kNalPps ? 2u : 4u;
    } else if (kind == ZVCVideoDecoderUtil::kNalKeySlice || kind == ZVCVideoDecoderUtil::kNalSlice) {
      ++slices;
    }
    // The session expects each unit behind its length in 4 big-endian bytes: 300 becomes 00 00 01
    // 2C. The size matches the 4 given to the format description in createDecoder.
    const uint32_t be = static_cast<uint32_t>(n);
    const uint8_t prefix[4] = {static_cast<uint8_t>(be >> 24), static_cast<uint8_t>(be >> 16),
                               static_cast<uint8_t>(be >> 8), static_cast<uint8_t>(be)};
    nalBufferForDec_.insert(nalBufferForDec_.end(), prefix, prefix + 4);
    nalBufferForDec_.insert(nalBufferForDec_.end(), nal, nal + n);
  });

  if ((!frameH265 && mask == 3) || (frameH265 && mask == 7)) {
    const int32_t result = createDecoder(frameH265);
    if (result != kVideoDecodeOK) {
      reportError(static_cast<uint64_t>(result), frame->frameType);
      sendNotifyEvent(isH265.load() ? kEventH265HWStartFailed : kEventHWStartFailed);
      return result;
    }
  }
  // A frame with parameter sets alone has already built the session at this point, but holds no
  // picture and is reported as failed.
  if (slices == 0) {
    reportError(kVideoDecodeErrDecodeFailed, frame->frameType);
    if (session_) sendNotifyEvent(kEventDecodeFailed);
    return kVideoDecodeErrDecodeFailed;
  }
  if (!session_ || nalBufferForDec_.empty()) {
    reportError(kVideoDecodeErrNoData, frame->frameType);
    return kVideoDecodeErrNoData;
  }

  CMBlockBufferRef block;
  OSStatus status = CMBlockBufferCreateWithMemoryBlock(nalBufferForDec_.data(), nalBufferForDec_.size(), &block);
  if (status != noErr) {
    HWDEC_LOG(kLevelError, "ZVCHWVideoDecoder CMBlockBufferCreateWithMemoryBlock error:%d ", status);
    reportError(kVideoDecodeErrDecodeFailed, frame->frameType);
    sendNotifyEvent(kEventDecodeFailed);
    return kVideoDecodeErrDecodeFailed;
  }
  CMSampleBufferRef sample;
  // The sample carries no real time, only 0 as pts; pts and dts travel in the info attached to the
  // frame.
  const CMSampleTimingInfo timing{CMTimeMake(1, 100000000), CMTimeMake(0, 1), kCMTimeInvalid};
  const size_t sampleSize = nalBufferForDec_.size();
  status = CMSampleBufferCreate(block, true, formatDesc_, 1, 1, &timing, 1, &sampleSize, &sample);
  block.reset();
  if (status != noErr || !sample) {
    HWDEC_LOG(kLevelError, "ZVCHWVideoDecoder CMSampleBufferCreate error:%d ", status);
    reportError(kVideoDecodeErrDecodeFailed, frame->frameType);
    sendNotifyEvent(kEventDecodeFailed);
    return kVideoDecodeErrDecodeFailed;
  }

  auto info = std::make_shared<ZVSHWVideoDecoderFrameInfo>();
  info->pts = frame->pts;
  info->dts = frame->dts;
  info->rotation = static_cast<uint8_t>(frame->rotation & 0xFF);
  info->frameType = frame->frameType == 0 ? 1 : 2;
  info->frameIndex = frameIndex_;
  // The per-frame reference: owned by the session once it accepted the
  // frame (released by the callback), by us when it refused it.
  auto* ref = new ZVSHWVideoDecoderFrameInfoPtr(info);
  status = VTDecompressionSessionDecodeFrame(session_, sample, 0, ref, nullptr);
  sample.reset();
  if (status != noErr) {
    delete ref;
    HWDEC_LOG(kLevelError, "ZVCHWVideoDecoder VTDecompressionSessionDecodeFrame error:%d frameIdx:%llu", status,
              static_cast<unsigned long long>(frameIndex_));
    // An invalid session can't be used again. The full release also clears lastSpsPps_, so the
    // next frame with parameter sets builds a new one.
    if (status == kVTInvalidSessionErr) {
      releaseDecoder(true);
      reportError(kVideoDecodeErrSessionInvalid, frame->frameType);
    } else if (status == kVTVideoDecoderMalfunctionErr) {
      reportError(kVideoDecodeErrMalfunction, frame->frameType);
    } else {
      reportError(kVideoDecodeErrDecodeFailed, frame->frameType);
    }
    sendNotifyEvent(kEventDecodeFailed);
    // Failures are gathered and sent as one count, at most once per interval, so a broken stream
    // does not flood the event recorder.
    ++decodeFailCount_;
    const uint64_t now = zvf_gettickcount();
    if (now - lastDecodeFailReportTime_ >= kFailReportIntervalMs) {
      ZVCEventRecorderProxy::addEventMsg(kAllUsersEventId, 4013, 1, decodeFailCount_, "", 0);
      lastDecodeFailReportTime_ = now;
      decodeFailCount_ = 0;
    }
    return kVideoDecodeErrDecodeFailed;
  }
  // Counts accepted frames only, so a refused one leaves no gap in the indexes.
  ++frameIndex_;
  return kVideoDecodeOK;
}

int32_t ZVCHWVideoDecoder::createDecoder(bool h265) {
  if (curSpsPps_.empty()) return kVideoDecodeErrNoDecoder;
  // Repeated parameter sets, as many streams send with each key frame, keep the running session.
  if (session_ && curSpsPps_ == lastSpsPps_) return kVideoDecodeOK;
  // False keeps curSpsPpsArray_, which is read below, and the pictures still waiting in the sort
  // list.
  releaseDecoder(false);
  lastSpsPps_ = curSpsPps_;
  std::vector<const uint8_t*> pointers;
  std::vector<size_t> sizes;
  for (const auto& set : curSpsPpsArray_) {
    pointers.push_back(set.data());
    sizes.push_back(set.size());
  }
  OSStatus status = h265 ? CMVideoFormatDescriptionCreateFromHEVCParameterSets(pointers.size(), pointers.data(),
                                                                               sizes.data(), 4, &formatDesc_)
                         : CMVideoFormatDescriptionCreateFromH264ParameterSets(pointers.size(), pointers.data(),
                                                                               sizes.data(), 4, &formatDesc_);
  if (status != noErr) {
    HWDEC_LOG(kLevelError, "ZVCHWVideoDecoder CMVideoFormatDescriptionCreateFromH264ParameterSets error:%d ", status);
    lastSpsPps_.clear();  // the same sets fail again; nothing was built from them
    return kVideoDecodeErrNoDecoder;
  }
  VTDestinationImageAttributes attributes;
  attributes.pixelFormat = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
  VTDecompressionOutputCallbackRecord callback{&ZVCHWVideoDecoder::ZVVTDecompressionOutputCallback, this};
  status = VTDecompressionSessionCreate(formatDesc_, nullptr, &attributes, &callback, &session_);
  if (status != noErr) {
    HWDEC_LOG(kLevelError, "ZVCHWVideoDecoder VTDecompressionSessionCreate error:%d ", status);
    lastSpsPps_.clear();
    return kVideoDecodeErrNoDecoder;
  }
  ++sessionBuilds_;
  return kVideoDecodeOK;
}

// Ends the session and restarts the frame numbering. With all set, it also forgets the parameter
// sets and drops held pictures. lock_ is recursive, so an output callback that runs on this thread
// during the wait can take it again.
void ZVCHWVideoDecoder::releaseDecoder(bool all) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  frameIndex_ = 0;
  if (session_) {
    VTDecompressionSessionWaitForAsynchronousFrames(session_);
    VTDecompressionSessionInvalidate(session_);
    // Read after the wait, so the last frames are included, and added up here because the
    // session's own figures go with it.
    const VTDecompressionSessionStats s = VTDecompressionSessionGetStats(session_);
    pastStats_.samples += s.samples;
    pastStats_.pictures += s.pictures;
    pastStats_.badData += s.badData;
    pastStats_.annexBBytes += s.annexBBytes;
    pastStats_.copiedBytes += s.copiedBytes;
    pastStats_.poolCreated += s.poolCreated;
    pastStats_.poolReused += s.poolReused;
    session_.reset();
  }
  if (all) {
    lastSpsPps_.clear();
    curSpsPps_.clear();
    nalBufferForDec_.clear();
    curSpsPpsArray_.clear();
    // Held pictures are dropped undelivered; they no longer count as held
    // by the decoder.
    cacheFrameCount -= static_cast<int64_t>(frameArrayForSort_.size());
    frameArrayForSort_.clear();
  }
  formatDesc_.reset();
}

void ZVCHWVideoDecoder::ZVVTDecompressionOutputCallback(void* decoder, void* frameRef, OSStatus status, uint32_t flags,
                                                        CVImageBufferRef image, CMTime /*pts*/, CMTime /*duration*/) {
  // Takes over the reference made in pushNal, so it is freed on each way out.
  std::unique_ptr<ZVSHWVideoDecoderFrameInfoPtr> info(static_cast<ZVSHWVideoDecoderFrameInfoPtr*>(frameRef));
  auto* self = static_cast<ZVCHWVideoDecoder*>(decoder);
  if (!self) return;
  self->onDecodeCallBack(info ? *info : nullptr, status, flags, image);
}

void ZVCHWVideoDecoder::onDecodeCallBack(const ZVSHWVideoDecoderFrameInfoPtr& info, OSStatus status,
                                         uint32_t /*flags*/, const CVImageBufferRef& imageIn) {
  auto fail = [&] {
    callDecodeError(kVideoDecodeErrDecodeFailed, info ? info->frameIndex : 0, info ? info->frameType : 0);
  };
  if (!info || status != noErr || !imageIn) {
    fail();
    return;
  }
  CVImageBufferRef image = imageIn;
  // Format 0 asks for I420, so the two-plane picture is converted; with others it goes on as it
  // came.
  if (outFormat.load() == 0) {
    image = nv12ToI420PixelBuffer(imageIn);
    if (!image) {
      fail();
      return;
    }
  }
  CVPixelBufferLockBaseAddress(image, 0);
  CMVideoFormatDescriptionRef format;
  OSStatus s = CMVideoFormatDescriptionCreateForImageBuffer(image, &format);
  if (s != noErr) {
    HWDEC_LOG(kLevelError, "ZVCHWVideoDecoder CMVideoFormatDescriptionCreateForImageBuffer error:%d ", s);
    CVPixelBufferUnlockBaseAddress(image, 0);
    fail();
    return;
  }
  // The real times come back here: a pts of 40 becomes 40/1000 s.
  const CMSampleTimingInfo timing{CMTimeMake(1, 100000000), CMTimeMake(static_cast<int64_t>(info->pts), 1000),
                                  CMTimeMake(static_cast<int64_t>(info->dts), 1000)};
  CMSampleBufferRef sample;
  s = CMSampleBufferCreateForImageBuffer(image, true, format, &timing, &sample);
  CVPixelBufferUnlockBaseAddress(image, 0);
  if (s != noErr || !sample) {
    HWDEC_LOG(kLevelError, "ZVCHWVideoDecoder CMSampleBufferCreateForImageBuffer error:%d ", s);
    fail();
    return;
  }
  info->sampleBuffer = std::move(sample);

  ZVSHWVideoDecoderFrameInfoPtr out;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    auto& list = frameArrayForSort_;
    // Sorted pictures run from the highest pts in front to the lowest at the back. With 120, 80
    // and 40 held, a picture of 100 passes 120 and lands before 80. A picture of type 1, or any
    // when sorting is off, goes to the front without comparison.
    if (info->frameType == 1 || !needSortFrame.load()) {
      list.push_front(info);
    } else {
      auto it = list.begin();
      while (it != list.end() && (*it)->pts > info->pts) ++it;
      list.insert(it, info);
    }
    const auto& last = list.back();
    // Holds the picture back until kSortDepth are waiting, so a later one with a smaller pts can
    // still go ahead. A type 1 picture at the back leaves at once. At most one picture goes out
    // per picture that comes in.
    if (needSortFrame.load() && last->frameType != 1 && list.size() < kSortDepth) return;
    out = last;
    list.pop_back();
  }
  // Outside the block above, so this method no longer holds lock_ while the receiver works.
  callDecodeResult(out);
}

void ZVCHWVideoDecoder::callDecodeResult(const ZVSHWVideoDecoderFrameInfoPtr& info) {
  if (!info) {
    callDecodeError(kVideoDecodeErrDecodeFailed, 0, 1);
    return;
  }
  --cacheFrameCount;
  onDecodeFrame(info->sampleBuffer, info->frameType, isH265.load() ? 1 : 0, info->frameIndex, info->pts, info->dts,
                info->rotation, 0);
}

// Errors reported by pushNal and by the callback both end here: no sample, times 0, and the code
// set.
void ZVCHWVideoDecoder::callDecodeError(uint64_t code, uint64_t index, int64_t type) {
  --cacheFrameCount;
  onDecodeFrame(nullptr, type, isH265.load() ? 1 : 0, index, 0, 0, 0, code);
}

CVImageBufferRef ZVCHWVideoDecoder::createPixelBuffer(int width, int height, OSType format) {
  return ZVCVideoUtils::createPixelBufferWidth(width, height, format);
}

CVImageBufferRef ZVCHWVideoDecoder::nv12ToI420PixelBuffer(const CVImageBufferRef& src) {
  // Other layouts give null, which onDecodeCallBack reports as a failed frame.
  if (!src || CVPixelBufferGetPlaneCount(src) != 2) return nullptr;
  return ZVCVideoUtils::newI420FromNv12(src);
}

size_t ZVCHWVideoDecoder::heldPicturesForTesting() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return frameArrayForSort_.size();
}

VTDecompressionSessionStats ZVCHWVideoDecoder::sessionStatsForTesting() const {
  // Starts from a copy, so the running session's figures are not added to the stored sums twice.
  VTDecompressionSessionStats s = pastStats_;
  if (session_) {
    const VTDecompressionSessionStats c = VTDecompressionSessionGetStats(session_);
    s.samples += c.samples;
    s.pictures += c.pictures;
    s.badData += c.badData;
    s.annexBBytes += c.annexBBytes;
    s.copiedBytes += c.copiedBytes;
    s.poolCreated += c.poolCreated;
    s.poolReused += c.poolReused;
  }
  return s;
}

}  // namespace zvmorvik
