// Colour bars as a video source for end-to-end tests: eight vertical bars
// (RGB away from the ends of the range), their BT.601 video-range YUV, what
// a render view shows of them with either matrix pair, an x264 encoder of
// the bars through libavcodec (with the render controller's time code
// painted at capture) and the check of a drawn picture against the bars.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/time/zvc_time.h"
#include "pipeline/zvc_render_and_dec.h"
#include "pipeline/zvc_render_view.h"
#include "video/codec/zvc_video_utils.h"
#include "video/codec/zvs_video_frame.h"

namespace zvmorvik::e2e {

// Numbers one sender's access units as pictures of the big stream: a key
// unit (and the first) opens a new group; `index` gives the time stamp at
// `fps` pictures a second.
class BigStreamFrames {
 public:
  ZVSVideoFrame Next(const std::vector<uint8_t>& au, bool key, int64_t index, int fps) {
    if (key || index == 0) {
      ++gop_;
      inGop_ = 0;
    }
    ZVSVideoFrame frame;
    frame.stream_type = KivoStreamTypeBigVideo;
    frame.profile_type = 1;
    frame.frame_type = key ? 0 : 1;
    frame.gop_index = gop_;
    frame.gop_frame_index = inGop_;
    frame.ref_frame_index = inGop_ == 0 ? 0 : inGop_ - 1;
    frame.pts = frame.dts = static_cast<uint32_t>(1000 + index * 1000 / fps);
    frame.data = ZVCopyOnWriteBuffer(au.data(), au.size());
    ++inGop_;
    return frame;
  }

 private:
  uint32_t gop_ = 0;
  int64_t inGop_ = 0;
};

inline constexpr int kBars = 8;
inline constexpr int kTimeCodeRows = 16;  // one macroblock row, so the code survives the encoder

// RGB of the bars, away from the ends of the range so that no channel clips.
inline constexpr std::array<std::array<int, 3>, kBars> kBarRgb{{{200, 200, 200},
                                                                {200, 200, 40},
                                                                {40, 200, 200},
                                                                {40, 200, 40},
                                                                {200, 40, 200},
                                                                {200, 40, 40},
                                                                {40, 40, 200},
                                                                {40, 40, 40}}};

// BT.601 video range.
inline std::array<int, 3> BarYuv(const std::array<int, 3>& rgb) {
  const double r = rgb[0], g = rgb[1], b = rgb[2];
  return {static_cast<int>(std::lround(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255)),
          static_cast<int>(std::lround(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255)),
          static_cast<int>(std::lround(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255))};
}

// What the view's shader makes of a bar with the matrix pair it uses.
inline std::array<int, 3> ShownRgb(const std::array<int, 3>& yuv, bool videoRange) {
  const float* m = videoRange ? bt601_videorage_ffmpeg_matrix : kZVRenderColorConversion601FullRangeDefault;
  const float* o = videoRange ? bt601_videorange_ffmpeg_offset : kZVRenderColorOffset601FullRangeDefault;
  const double y = yuv[0] / 255.0 + o[0], u = yuv[1] / 255.0 + o[1], v = yuv[2] / 255.0 + o[2];
  std::array<int, 3> rgb{};
  for (int c = 0; c < 3; ++c) {
    const double value = m[c] * y + m[3 + c] * u + m[6 + c] * v;
    rgb[c] = static_cast<int>(std::lround(std::clamp(value, 0.0, 1.0) * 255));
  }
  return rgb;
}

// The largest difference of one channel between the mean of a bar's middle
// (half its width, ten rows around the middle) in `image` and the bar of
// video-range YUV `barYuv` as the view shows it; 255 for a picture too
// small to hold the bars.
inline int MaxBarError(const ZVCImage& image, bool videoRange, const std::array<std::array<int, 3>, kBars>& barYuv) {
  const int barWidth = image.width / kBars;
  if (barWidth < 4 || image.height < 10) return 255;
  int worst = 0;
  for (int bar = 0; bar < kBars; ++bar) {
    const auto want = ShownRgb(barYuv[static_cast<size_t>(bar)], videoRange);
    std::array<long, 3> sum{};
    int n = 0;
    for (int y = image.height / 2 - 5; y < image.height / 2 + 5; ++y) {
      for (int x = bar * barWidth + barWidth / 4; x < (bar + 1) * barWidth - barWidth / 4; ++x) {
        const uint8_t* p = &image.rgba[(static_cast<size_t>(y) * image.width + x) * 4];
        for (int c = 0; c < 3; ++c) sum[c] += p[c];
        ++n;
      }
    }
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(want[c] - static_cast<int>(sum[c] / n)));
  }
  return worst;
}

// The same for the bars above.
inline int MaxBarError(const ZVCImage& image, bool videoRange) {
  std::array<std::array<int, 3>, kBars> yuv{};
  for (size_t bar = 0; bar < kBars; ++bar) yuv[bar] = BarYuv(kBarRgb[bar]);
  return MaxBarError(image, videoRange, yuv);
}

// The best match of the bars in a PNG written from a view, over both matrix
// pairs a view may use; 255 when the file holds no picture.
inline int PngBarError(const std::string& png) {
  auto image = ZVReadPNG(png);
  if (!image) return 255;
  return std::min(MaxBarError(*image, true), MaxBarError(*image, false));
}

// x264 through libavcodec: the bars with the time code painted at capture.
class BarsEncoder {
 public:
  BarsEncoder(int width = 640, int height = 360, int fps = 15) : width_(width), height_(height), fps_(fps) {}
  BarsEncoder(const BarsEncoder&) = delete;
  BarsEncoder& operator=(const BarsEncoder&) = delete;
  bool Open() {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return false;
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->width = width_;
    ctx_->height = height_;
    ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx_->time_base = {1, fps_};
    ctx_->gop_size = 4 * fps_;
    ctx_->max_b_frames = 0;
    ctx_->bit_rate = 900000;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "preset", "ultrafast", 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
    av_dict_set(&opts, "forced-idr", "1", 0);
    const bool ok = avcodec_open2(ctx_, codec, &opts) >= 0;
    av_dict_free(&opts);
    if (!ok) return false;
    pic_ = av_frame_alloc();
    pic_->format = AV_PIX_FMT_YUV420P;
    pic_->width = width_;
    pic_->height = height_;
    av_frame_get_buffer(pic_, 0);
    pkt_ = av_packet_alloc();
    return true;
  }
  ~BarsEncoder() {
    av_packet_free(&pkt_);
    av_frame_free(&pic_);
    avcodec_free_context(&ctx_);
  }
  // One access unit; `key` is set for an IDR.
  std::vector<uint8_t> Encode(int64_t index, bool forceKey, bool* key) {
    av_frame_make_writable(pic_);
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) pic_->data[0][y * pic_->linesize[0] + x] = Yuv(x)[0];
    }
    for (int p = 1; p < 3; ++p) {
      for (int y = 0; y < height_ / 2; ++y) {
        for (int x = 0; x < width_ / 2; ++x) pic_->data[p][y * pic_->linesize[p] + x] = Yuv(2 * x)[p];
      }
    }
    const uint64_t now = zvf_getutctick();
    for (int row = 0; row < kTimeCodeRows; ++row) {
      ZVCRenderAndDec::paintTimeCode(pic_->data[0] + row * pic_->linesize[0], width_, now);
    }
    pic_->pts = index;
    pic_->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    std::vector<uint8_t> out;
    *key = false;
    if (avcodec_send_frame(ctx_, pic_) < 0) return out;
    while (avcodec_receive_packet(ctx_, pkt_) == 0) {
      out.insert(out.end(), pkt_->data, pkt_->data + pkt_->size);
      *key = *key || (pkt_->flags & AV_PKT_FLAG_KEY) != 0;
      av_packet_unref(pkt_);
    }
    return out;
  }

 private:
  std::array<uint8_t, 3> Yuv(int x) const {
    const auto yuv = BarYuv(kBarRgb[static_cast<size_t>(x / (width_ / kBars))]);
    return {static_cast<uint8_t>(yuv[0]), static_cast<uint8_t>(yuv[1]), static_cast<uint8_t>(yuv[2])};
  }
  int width_;
  int height_;
  int fps_;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* pic_ = nullptr;
  AVPacket* pkt_ = nullptr;
};

}  // namespace zvmorvik::e2e
