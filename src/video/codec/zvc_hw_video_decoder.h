// ZVCHWVideoDecoder: decodes H.264 and H.265 through the platform's
// decompression session. Each pushed Annex-B frame is walked for its NAL
// units; the parameter sets of a key frame build the session (rebuilt only
// when they change byte for byte); the frame is rewritten once into
// 4-byte length-prefixed NAL units and decoded. Pictures come back as
// '420f' (or 'f420' when outFormat is 0), are put back into presentation
// order through a list of up to five and handed to the base class.
//
// Threading: start, stop and pushNal run on the front's serial decode
// queue. The output callback runs on the thread that drives the session
// (the same queue: inside a decode or inside releaseDecoder's wait).
// releaseDecoder and the reorder list share one recursive lock.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/media/video_toolbox.h"
#include "video/codec/zvi_video_decoder.h"

namespace zvmorvik {

// One frame on its way through the decoding service.
struct ZVSHWVideoDecoderFrameInfo {
  kivo::platform::CMSampleBufferRef sampleBuffer;
  uint64_t pts = 0;
  uint64_t dts = 0;
  int64_t frameType = 0;  // 1 key frame, 2 any other
  uint64_t frameIndex = 0;
  uint8_t rotation = 0;
};
using ZVSHWVideoDecoderFrameInfoPtr = std::shared_ptr<ZVSHWVideoDecoderFrameInfo>;

class ZVCHWVideoDecoder : public ZVIVideoDecoder {
 public:
  static constexpr size_t kSortDepth = 5;
  static constexpr uint64_t kFailReportIntervalMs = 3001;

  ZVCHWVideoDecoder();
  ~ZVCHWVideoDecoder() override;

  int32_t start(bool isH265) override;
  int32_t stop() override;
  int32_t pushNal(const ZVSFramePtr& frame) override;

  bool isSupportH265();
  int32_t createDecoder(bool isH265);
  void releaseDecoder(bool all);

  // Reached from the session's output callback.
  void onDecodeCallBack(const ZVSHWVideoDecoderFrameInfoPtr& info, kivo::platform::OSStatus status, uint32_t flags,
                        const kivo::platform::CVImageBufferRef& image);
  void callDecodeResult(const ZVSHWVideoDecoderFrameInfoPtr& info);
  void callDecodeError(uint64_t code, uint64_t index, int64_t type);
  // A new three-plane 'f420' copy of a two-plane picture (null on failure).
  static kivo::platform::CVImageBufferRef nv12ToI420PixelBuffer(const kivo::platform::CVImageBufferRef& image);
  static kivo::platform::CVImageBufferRef createPixelBuffer(int width, int height, kivo::platform::OSType format);

  // Test hooks (decode queue).
  uint64_t frameIndexForTesting() const { return frameIndex_; }
  uint64_t decoderStatusForTesting() const { return decoderStatus_; }
  uint64_t sessionBuildsForTesting() const { return sessionBuilds_; }
  bool hasSessionForTesting() const { return session_ != nullptr; }
  size_t heldPicturesForTesting();
  kivo::platform::VTDecompressionSessionStats sessionStatsForTesting() const;

 private:
  static void ZVVTDecompressionOutputCallback(void* decoder, void* frameRef, kivo::platform::OSStatus status,
                                              uint32_t flags, kivo::platform::CVImageBufferRef image,
                                              kivo::platform::CMTime pts, kivo::platform::CMTime duration);
  void reportError(uint64_t code, int32_t frameType);

  std::recursive_mutex lock_;
  kivo::platform::VTDecompressionSessionRef session_;
  kivo::platform::CMVideoFormatDescriptionRef formatDesc_;
  std::vector<uint8_t> lastSpsPps_;
  std::vector<uint8_t> curSpsPps_;
  std::vector<std::vector<uint8_t>> curSpsPpsArray_;
  std::vector<uint8_t> nalBufferForDec_;
  std::list<ZVSHWVideoDecoderFrameInfoPtr> frameArrayForSort_;  // guarded by lock_, highest pts first
  uint64_t frameIndex_ = 0;
  uint64_t decoderStatus_ = 0;  // 0 never started, 1 H.265, 2 H.264
  uint32_t decodeFailCount_ = 0;
  uint64_t lastDecodeFailReportTime_ = 0;
  uint64_t sessionBuilds_ = 0;
  kivo::platform::VTDecompressionSessionStats pastStats_;
};

}  // namespace zvmorvik
