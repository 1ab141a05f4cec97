// ZVCSWH265VideoDecoder: H.265 decoding of decoder type 2 through the
// decoder the app's factory makes (there is no H.265 software decoder of
// our own). Frames go to the app's IZVMorvikVideoDecoder; its pictures come
// back through CH265DecoderListenerAdpt, get the rotation of the frame with
// the same pts, are written once into a buffer of a kept pixel-buffer pool
// (remade when the size or format changes) and go to the base class.
//
// Threading: start, stop and pushNal run on the front's serial decode
// queue. The app's decoder may report pictures from any thread, during or
// after Decode: the picture path runs on the reporting thread, the rotation
// map and the pool are guarded by `mutex`. The reporting handler holds the
// decoder weakly, so make it with std::make_shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/media/core_media.h"
#include "video/codec/ff_h264_decoder.h"
#include "video/codec/zv_morvik_video_decoder.h"
#include "video/codec/zvc_rotations_by_pts.h"
#include "video/codec/zvc_sw_decode_common.h"
#include "video/codec/zvi_video_decoder.h"

namespace zvmorvik {

// The callback given to the app's decoder: each picture becomes a
// tagDecInfoParam (planar 4:2:0, video range) for the handler.
class CH265DecoderListenerAdpt : public IZVMorvikVideoDecoderCallback {
 public:
  using Handler = std::function<void(tagDecInfoParam*, int32_t)>;
  CH265DecoderListenerAdpt() = default;
  ~CH265DecoderListenerAdpt() override;
  void OnDecodeDone(const morvik::DecodedData& picture, uint32_t reserved) override;
  void setHandler(Handler handler);

 private:
  std::mutex mutex_;
  Handler m_DecodeHandler;  // guarded by mutex_
};

class ZVCSWH265VideoDecoder : public ZVIVideoDecoder, public std::enable_shared_from_this<ZVCSWH265VideoDecoder> {
 public:
  static constexpr int32_t kEventNoDecoder = -2312;
  static constexpr size_t kMaxRotations = ZVCRotationsByPts::kMaxRotations;

  ZVCSWH265VideoDecoder();
  // Hands the app's decoder back to the factory when it takes it.
  ~ZVCSWH265VideoDecoder() override;

  // 0 with an app decoder, 10010004 (event -2312) without one.
  int32_t start(bool isH265) override;
  int32_t stop() override;
  // Always 0; failures reach the delegate as error results.
  int32_t pushNal(const ZVSFramePtr& frame) override;
  void releaseDecoder(bool all);
  void clearData(bool /*all*/) {}

  // On the reporting thread.
  void callDecodeResult(tagDecInfoParam* info, int32_t size);
  void callDecodeError(uint64_t code, uint64_t index);
  kivo::platform::CVPixelBufferRef createPixelBuffer(int width, int height, kivo::platform::OSType format);

  // Frame types of the stream (0, 1, 2, 7) as the app's decoder takes them.
  static uint32_t MapFrameType(int32_t frameType);

  // Test hooks.
  bool hasAppDecoderForTesting() const { return mH265Decoder != nullptr; }
  size_t rotationCountForTesting();
  kivo::platform::CVPixelBufferPoolRef poolForTesting();
  bool rpsOpenForTesting() const { return rpsOpen; }

 private:
  static constexpr int32_t def_InputType_YUVJ420 = tagDecInfoParam::kFormatJ420;

  // The rotation stored for `pts` (0 when none), forgetting it and the
  // entries too old to be asked for.
  int32_t takeRotation(int64_t pts);
  void reportFailure();

  IZVMorvikVideoDecoder* mH265Decoder = nullptr;  // the app's, made by the factory
  CH265DecoderListenerAdpt H265DecListenerAdpt;
  std::atomic<uint64_t> frameIndex{0};  // decode queue and reporting thread
  bool rpsOpen = false;     // decode queue
  uint64_t decoderStatus = 0;  // decode queue: 1 once started successfully
  ZVCDecodeFailReport failReport_;  // decode queue
  std::recursive_mutex mutex;
  ZVCRotationsByPts rotationDic;                          // guarded by mutex
  kivo::platform::CVPixelBufferPoolRef pixelBufferPool;  // guarded by mutex
};

}  // namespace zvmorvik
