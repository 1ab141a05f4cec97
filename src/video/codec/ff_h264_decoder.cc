/*
 * Feeds compressed packets to libavcodec and passes the pictures it releases to a borrowed
 * callback. Init opens the codec context and allocates the one packet and one frame that each
 * DoCodec call reuses; DoCodec sends a padded copy of the input, then drains the library,
 * describing, delivering and releasing one picture at a time. The description points into the
 * frame, so its planes last until the frame is released after the callback. A packet count and a
 * table of rotations by pts follow packets across calls, and UnInit resets both. The codec id and
 * the abort setting are read by Init, so changing them affects the next opening.
 */
#include "video/codec/ff_h264_decoder.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
}

#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "platform/media/core_media.h"

namespace zvmorvik {

// A macro so that __FILE__ and __LINE__ name the place of the failure.
#define FF_LOG(func, ...) zvf_log(kLevelError, __FILE__, __LINE__, func, __VA_ARGS__)

// ---- listener adaptor ----

CFF264DecoderListenerAdpt::~CFF264DecoderListenerAdpt() { setHandler(nullptr); }

void CFF264DecoderListenerAdpt::onDecodeDone(tagDecInfoParam* info, int32_t size) {
  // The handler is copied under the lock and called outside it, so it may call setHandler itself
  // without deadlock. A call already past the copy can still run the old handler after setHandler
  // has returned.
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler = m_DecodeHandler;
  }
  if (handler) handler(info, size);
}

void CFF264DecoderListenerAdpt::setHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  m_DecodeHandler = std::move(handler);
}

// ---- decoder ----

FFH264Decoder::FFH264Decoder() : m_codecId(AV_CODEC_ID_H264) {}

FFH264Decoder::~FFH264Decoder() {
  // UnInit frees nothing when the decoder is not open, hence the frees below. After a normal
  // UnInit the pointers are null and those frees do nothing. The input buffer m_pInput outlives
  // UnInit and is freed here.
  if (m_bIsInit) UnInit();
  // A failed Init leaves what it allocated until here.
  av_frame_free(&m_pFrame);
  av_packet_free(&m_pPacket);
  avcodec_free_context(&m_pInputCodecCtx);
  av_freep(&m_pInput);
  ReallocYUV420Cache(0);
  m_vTaskCost.clear();
}

bool FFH264Decoder::SizeAllowed(int32_t width, int32_t height) {
  // Only both sides above 1920 together are refused: 4096 x 1080 and 1080 x 4096 pass, 1921 x 1921
  // does not.
  return !((width >= 1921 && height > 1920) || width < 1 || height < 1);
}

int FFH264Decoder::SetCodecCallBack(IZVCVideoDecoder* callback) {
  // Borrowed, so it must stay valid while DoCodec can run. With null, pictures are still decoded
  // and counted but not delivered.
  m_pDecodeNotify = callback;
  return 1;
}

int32_t FFH264Decoder::GetThreadCount() const { return m_pInputCodecCtx ? m_pInputCodecCtx->thread_count : 0; }

bool FFH264Decoder::AbortsOnMinorError() const {
  return m_pInputCodecCtx && (m_pInputCodecCtx->err_recognition & AV_EF_EXPLODE) != 0;
}

void FFH264Decoder::ReallocYUV420Cache(int32_t length) {
  if (length <= 0) {
    std::free(m_pYUV420Cache);
    m_pYUV420Cache = nullptr;
    m_nYUV420CacheLen = 0;
    return;
  }
  if (length <= m_nYUV420CacheLen) return;
  // The result goes to a separate pointer because a failed realloc returns null and leaves the old
  // block allocated; the old cache and its length then stay in use.
  auto* grown = static_cast<uint8_t*>(std::realloc(m_pYUV420Cache, static_cast<size_t>(length)));
  if (!grown) return;
  m_pYUV420Cache = grown;
  m_nYUV420CacheLen = length;
}

int FFH264Decoder::Init(bool needSortFrame) {
  // Must run before the lock is taken: UnInit locks the same non-recursive mutex.
  if (m_bIsInit) UnInit();
  std::lock_guard<std::mutex> lock(m_lock);
  // Leftovers of an earlier failed Init.
  av_frame_free(&m_pFrame);
  av_packet_free(&m_pPacket);
  avcodec_free_context(&m_pInputCodecCtx);
  m_pCodec = avcodec_find_decoder(static_cast<AVCodecID>(m_codecId));
  if (!m_pCodec) {
    FF_LOG("Init", "FFH264Decoder::Init could't find AV_CODEC_ID_H264 decoder");
    return 0;
  }
  m_pInputCodecCtx = avcodec_alloc_context3(m_pCodec);
  if (!m_pInputCodecCtx) {
    FF_LOG("Init", "FFH264Decoder::Init avcodec_alloc_context3 failed");
    return 0;
  }
  if (m_bAbortOnMinorError) m_pInputCodecCtx->err_recognition |= AV_EF_EXPLODE;
  m_pInputCodecCtx->thread_type |= FF_THREAD_FRAME;
  // Threading and error settings have to be in place before avcodec_open2. A count of 0 lets the
  // library choose its number of workers; 1 decodes without the delay of frame threading.
  m_pInputCodecCtx->thread_count = needSortFrame ? 0 : 1;
  // A remote sender chooses the picture size: bound the memory it can make
  // the library use.
  const uint64_t limit = kivo::platform::VideoDecodeSizeLimit();
  // max_pixels is signed, so a larger unsigned limit is capped rather than turning negative in the
  // cast.
  m_pInputCodecCtx->max_pixels = limit > INT64_MAX ? INT64_MAX : static_cast<int64_t>(limit);
  if (avcodec_open2(m_pInputCodecCtx, m_pCodec, nullptr) < 0) {
    FF_LOG("Init", "FFH264Decoder::Init open codec failed.\n");
    return 0;
  }
  m_pPacket = av_packet_alloc();
  if (!m_pPacket) {
    FF_LOG("Init", "FFH264Decoder::Init malloc AVPacket failed");
    return 0;
  }
  m_pPacket->pts = AV_NOPTS_VALUE;
  m_pPacket->dts = AV_NOPTS_VALUE;
  m_pFrame = av_frame_alloc();
  if (!m_pFrame) {
    FF_LOG("Init", "FFH264Decoder::Init av_frame_alloc failed");
    return 0;
  }
  m_cacheFrameCount = 0;
  m_uLastCostTime = 0;
  m_uDecodeCost = 0;
  // Set last, so after a failure at any earlier step DoCodec refuses to run on a half-built
  // decoder.
  m_bIsInit = 1;
  return 1;
}

int FFH264Decoder::UnInit() {
  std::lock_guard<std::mutex> lock(m_lock);
  // A second UnInit is harmless. The last picture's width and height are not reset, so GetWidth
  // and GetHeight still return them after closing.
  if (m_bIsInit) {
    av_frame_free(&m_pFrame);
    av_packet_free(&m_pPacket);
    avcodec_free_context(&m_pInputCodecCtx);
    m_nDecImgNum = 0;
    m_bIsInit = 0;
    m_uLastCostTime = 0;
    m_uDecodeCost = 0;
    // Packets still inside the library are gone with it.
    m_cacheFrameCount = 0;
    m_rotations.clear();
    ReallocYUV420Cache(0);
  }
  return 1;
}

int32_t FFH264Decoder::DescribePicture() {
  const AVFrame* f = m_pFrame;
  // Starting from a blank description leaves the plane pointers null when the layout is
  // unsupported; the returned size is then 0.
  m_decInfo = tagDecInfoParam{};
  m_decInfo.color_range = f->color_range;
  m_decInfo.color_space = f->colorspace;
  m_decInfo.nWidth = f->width;
  m_decInfo.nHeight = f->height;
  m_decInfo.nPts = f->pts;
  m_decInfo.nRotation = m_rotations.take(f->pts);
  // The YUVJ formats mean full range by themselves, while plain YUV formats need this separate
  // flag to tell J420 from I420 and J422 from I422.
  const bool fullRange = f->color_range == AVCOL_RANGE_JPEG;
  int32_t format = tagDecInfoParam::kFormatUnsupported;
  switch (f->format) {
    case AV_PIX_FMT_YUVJ420P:
      format = tagDecInfoParam::kFormatJ420;
      break;
    case AV_PIX_FMT_YUV420P:
      format = fullRange ? tagDecInfoParam::kFormatJ420 : tagDecInfoParam::kFormatI420;
      break;
    case AV_PIX_FMT_YUVJ422P:
      format = tagDecInfoParam::kFormatJ422;
      break;
    case AV_PIX_FMT_YUV422P:
      format = fullRange ? tagDecInfoParam::kFormatJ422 : tagDecInfoParam::kFormatI422;
      break;
    default:
      break;
  }
  m_decInfo.nDataFormat = format;
  const int64_t area = static_cast<int64_t>(f->width) * f->height;
  if (format == tagDecInfoParam::kFormatUnsupported) return 0;
  m_decInfo.pYBuf = f->data[0];
  m_decInfo.pUBuf = f->data[1];
  m_decInfo.pVBuf = f->data[2];
  // Strides may be wider than the picture because of padding, so readers must step rows by stride,
  // not by width.
  m_decInfo.nYStride = f->linesize[0];
  m_decInfo.nUStride = f->linesize[1];
  m_decInfo.nVStride = f->linesize[2];
  // Counted from the picture's dimensions, without stride padding: 640 x 480 is 307200 pixels,
  // giving 460800 bytes for 4:2:0 and 614400 for 4:2:2. The 64-bit area avoids overflow before the
  // cap below.
  const int64_t size =
      (format == tagDecInfoParam::kFormatI422 || format == tagDecInfoParam::kFormatJ422) ? area * 2 : area * 3 / 2;
  return static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX));
}

int FFH264Decoder::DoCodec(const uint8_t* data, int32_t size, int64_t pts, int64_t /*dts*/, int32_t rotation) {
  if (!m_bIsInit) {
    FF_LOG("DoCodec", "FFH264Decoder::DoCodec not init");
    return 0;
  }
  if (!data || size < 0) {
    FF_LOG("DoCodec", "FFH264Decoder::DoCodec data invalid");
    return 0;
  }
  // Counted before the packet is sent; the failure exits below that come before the library
  // accepts it must take the count back.
  ++m_cacheFrameCount;
  const uint64_t start = zvf_gettickcount();
  // The library reads up to AV_INPUT_BUFFER_PADDING_SIZE bytes past the end
  // of a packet: the copy carries that many zero bytes.
  av_fast_padded_malloc(&m_pInput, &m_nInputLen, static_cast<size_t>(size));
  if (!m_pInput) {
    m_nInputLen = 0;
    --m_cacheFrameCount;
    FF_LOG("DoCodec", "FFH264Decoder::DoCodec calloc error");
    return 0;
  }
  if (size > 0) std::memcpy(m_pInput, data, static_cast<size_t>(size));
  m_pPacket->data = m_pInput;
  m_pPacket->size = size;
  m_pPacket->pts = pts;
  m_rotations.put(pts, rotation);
  int ret = avcodec_send_packet(m_pInputCodecCtx, m_pPacket);
  // The packet has no reference-counted buffer, so the library made its own copy on sending.
  // Clearing the pointer keeps the packet from referring to m_pInput, which the next call may
  // reallocate.
  m_pPacket->data = nullptr;
  m_pPacket->size = 0;
  if (ret < 0) {
    // The packet never entered the library.
    m_rotations.forget(pts);
    --m_cacheFrameCount;
    FF_LOG("DoCodec", "FFH264Decoder::DoCodec Decode frame fail. errCode = %d\n", ret);
    return 0;
  }
  int result = 1;
  // Draining until the library asks for more input keeps pending output from blocking the next
  // send. An error sets the result to 0, but later pictures are still collected and delivered.
  for (;;) {
    ret = avcodec_receive_frame(m_pInputCodecCtx, m_pFrame);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) break;
    if (ret < 0) {
      // The library gave up on a packet it held.
      --m_cacheFrameCount;
      FF_LOG("DoCodec", "FFH264Decoder::DoCodec Decode frame fail. errCode = %d\n", ret);
      result = 0;
      continue;
    }
    const int32_t pictureSize = DescribePicture();
    m_nActiveDecWidth = m_pFrame->width;
    m_nActiveDecHeight = m_pFrame->height;
    ++m_nDecImgNum;
    --m_cacheFrameCount;
    const uint64_t now = zvf_gettickcount();
    // Measured from the start of this call, so a second picture's cost includes the first one's
    // callback. Once more than 1000 ticks have passed, the largest cost becomes the published one:
    // 8, 12 and 9 give 12. Until then it stays 0 after Init.
    m_vTaskCost.push_back(static_cast<int32_t>(now - start));
    if (m_uLastCostTime == 0) m_uLastCostTime = now;
    if (now > m_uLastCostTime + 1000) {
      m_uDecodeCost = m_vTaskCost.empty()
                          ? 0
                          : static_cast<uint32_t>(*std::max_element(m_vTaskCost.begin(), m_vTaskCost.end()));
      m_vTaskCost.clear();
      m_uLastCostTime = now;
    }
    // Checked after the bookkeeping, so a refused picture still updates the active size and leaves
    // the held count, but it never reaches the callback.
    if (!SizeAllowed(m_pFrame->width, m_pFrame->height)) {
      FF_LOG("DoCodec", "FFH264Decoder::DoCodec ERROR!!! width or height overflow. width = %d, height = %d, ret = %d.",
             m_pFrame->width, m_pFrame->height, ret);
      av_frame_unref(m_pFrame);
      result = 0;
      continue;
    }
    if (m_pDecodeNotify) m_pDecodeNotify->onDecodeDone(&m_decInfo, pictureSize);
    av_frame_unref(m_pFrame);
  }
  // The library holds at most its reorder depth plus, with frame threading,
  // one packet per worker. A packet beyond that gave no picture and never
  // will (a broken or picture-less access unit): it no longer counts as
  // held, and the push is reported as failed so the caller's count of
  // frames in the decoder stays balanced too.
  int32_t held = m_pInputCodecCtx->has_b_frames;
  // active_thread_type tells what the library really uses, not what Init asked for. With a reorder
  // depth of 2 and 4 workers, 6 packets may be held; a count of 7 is set back to 6 and the call
  // returns 0.
  if (m_pInputCodecCtx->active_thread_type & FF_THREAD_FRAME) held += m_pInputCodecCtx->thread_count;
  if (m_cacheFrameCount.load() > held) {
    m_cacheFrameCount = held;
    result = 0;
  }
  // A packet holding more than one picture gave more than it counted.
  if (m_cacheFrameCount.load() < 0) m_cacheFrameCount = 0;
  return result;
}

}  // namespace zvmorvik
