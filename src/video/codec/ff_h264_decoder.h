// FFH264Decoder: a small H.264 decoder over libavcodec for the software
// decode path. Each DoCodec hands one Annex-B access unit to the library
// and delivers every picture that comes out, synchronously, through the
// IZVCVideoDecoder callback. With frame threading (needSortFrame) the
// library decodes on its own workers and pictures come out some packets
// later; m_cacheFrameCount counts the packets still inside the library.
//
// Threading: one caller thread at a time (the decode queue) for DoCodec and
// the accessors; m_lock serialises Init and UnInit. Pictures are delivered
// on the caller's thread, inside DoCodec; a delivered description and its
// planes are valid during the callback only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "video/codec/zvc_rotations_by_pts.h"

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace zvmorvik {

// One decoded picture.
struct tagDecInfoParam {
  // Values of nDataFormat.
  static constexpr int32_t kFormatI420 = 0;
  static constexpr int32_t kFormatJ420 = 4;  // full range
  static constexpr int32_t kFormatI422 = 5;
  static constexpr int32_t kFormatJ422 = 6;  // full range
  // A picture of a layout the picture stage cannot write: no planes.
  static constexpr int32_t kFormatUnsupported = -1;

  const uint8_t* pYBuf = nullptr;
  const uint8_t* pUBuf = nullptr;
  const uint8_t* pVBuf = nullptr;
  int32_t nYStride = 0;
  int32_t nUStride = 0;
  int32_t nVStride = 0;
  int32_t nWidth = 0;
  int32_t nHeight = 0;
  int32_t nDataFormat = kFormatI420;
  int32_t color_space = 0;
  int32_t color_range = 0;
  int64_t nPts = 0;  // ms
  int32_t nRotation = 0;
};

// Picture callback of FFH264Decoder.
class IZVCVideoDecoder {
 public:
  virtual ~IZVCVideoDecoder() = default;
  virtual void onDecodeDone(tagDecInfoParam* info, int32_t size) = 0;
};

// Forwards each picture to a handler (picture description, size).
class CFF264DecoderListenerAdpt : public IZVCVideoDecoder {
 public:
  using Handler = std::function<void(tagDecInfoParam*, int32_t)>;
  CFF264DecoderListenerAdpt() = default;
  ~CFF264DecoderListenerAdpt() override;
  void onDecodeDone(tagDecInfoParam* info, int32_t size) override;
  void setHandler(Handler handler);

 private:
  std::mutex mutex_;
  Handler m_DecodeHandler;  // guarded by mutex_
};

class FFH264Decoder {
 public:
  FFH264Decoder();
  virtual ~FFH264Decoder();
  FFH264Decoder(const FFH264Decoder&) = delete;
  FFH264Decoder& operator=(const FFH264Decoder&) = delete;

  // 1 ok, 0 failure (logged). Re-opens when already open.
  int Init(bool needSortFrame);
  // Always 1.
  int UnInit();
  // 1 when the packet was taken and every picture it released was
  // delivered; 0 when the decoder is closed, the data is invalid, the
  // library refused the packet or reported an error, or a picture broke
  // the size rule.
  int DoCodec(const uint8_t* data, int32_t size, int64_t pts, int64_t dts, int32_t rotation);

  void AbortDecodingOnMinorError(bool abort) { m_bAbortOnMinorError = abort; }
  int SetCodecCallBack(IZVCVideoDecoder* callback);
  void setCodecId(int32_t codecId) { m_codecId = codecId; }

  int32_t GetWidth() const { return m_nActiveDecWidth; }
  int32_t GetHeight() const { return m_nActiveDecHeight; }
  int32_t GetCacheCount() const { return m_cacheFrameCount.load(); }
  bool HasInit() const { return m_bIsInit != 0; }
  uint32_t GetDecodeCost() const { return m_uDecodeCost; }
  // The library's worker count once open (1 without frame threading).
  int32_t GetThreadCount() const;
  bool AbortsOnMinorError() const;

  // Pictures wider than 1920 and taller than 1920 at once, or empty, are
  // refused.
  static bool SizeAllowed(int32_t width, int32_t height);

 private:
  void ReallocYUV420Cache(int32_t length);
  // Fills m_decInfo from m_pFrame, with the rotation its own packet came
  // with; the picture's size in bytes.
  int32_t DescribePicture();

  std::mutex m_lock;
  int32_t m_bIsInit = 0;
  int32_t m_nActiveDecWidth = 0;
  int32_t m_nActiveDecHeight = 0;
  int32_t m_nDecImgNum = 0;
  tagDecInfoParam m_decInfo;
  IZVCVideoDecoder* m_pDecodeNotify = nullptr;  // not owned
  int32_t m_codecId;
  AVFrame* m_pFrame = nullptr;
  const AVCodec* m_pCodec = nullptr;
  AVPacket* m_pPacket = nullptr;
  AVCodecContext* m_pInputCodecCtx = nullptr;
  uint8_t* m_pInput = nullptr;  // padded copy of the packet, reused
  unsigned int m_nInputLen = 0;
  uint8_t* m_pYUV420Cache = nullptr;
  int32_t m_nYUV420CacheLen = 0;
  std::atomic<int32_t> m_cacheFrameCount{0};
  bool m_bAbortOnMinorError = false;
  std::vector<int32_t> m_vTaskCost;
  // With frame threading a picture comes out some packets after its own, so
  // each packet's rotation is kept by pts until its picture is described.
  ZVCRotationsByPts m_rotations;
  uint64_t m_uLastCostTime = 0;
  uint32_t m_uDecodeCost = 0;
};

}  // namespace zvmorvik
