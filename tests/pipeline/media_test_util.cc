/*
 * Builds synthetic pictures and turns encoded video back into something a test can measure. On the
 * input side, a colour function fills pixel buffers, which can then be wrapped as timed sample
 * buffers. On the output side, FFmpeg decodes H.264 units or a whole MP4, and both routes copy
 * each picture through FromFrame() into tightly packed planes that outlive the decoder's frame.
 * Unusable input mostly shows up as empty slots or default fields rather than as an error, so
 * callers have to check the result.
 */
#include "pipeline/media_test_util.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

#include "pipeline/zvc_pusher_util.h"

namespace zvmorvik::testing {

using namespace kivo::platform;

// Full-range BT.601 conversion, rounded and clamped to 0..255. With Y 128, U 128 and V 228, red is
// 128 + 140.2 and clamps to 255, green is 56.6 and rounds to 57, and blue stays 128.
std::array<int, 3> Yuv420::Rgb(int x, int row) const {
  const double yy = Y(x, row), cb = U(x, row) - 128.0, cr = V(x, row) - 128.0;
  auto c = [](double v) { return static_cast<int>(std::clamp(std::lround(v), 0L, 255L)); };
  return {c(yy + 1.402 * cr), c(yy - 0.344136 * cb - 0.714136 * cr), c(yy + 1.772 * cb)};
}

CVPixelBufferRef MakeBgra(int width, int height, const RgbAt& rgb) {
  CVPixelBufferRef buffer = ZVCPusherUtil::createPixelBufferWidth(width, height, kCVPixelFormatType_32BGRA);
  CVPixelBufferLockBaseAddress(buffer, 0);
  uint8_t* base = CVPixelBufferGetBaseAddress(buffer);
  const size_t stride = CVPixelBufferGetBytesPerRow(buffer);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto c = rgb(x, y);
      // Rows are addressed through the buffer's stride, which may be larger than 4 * width. Bytes
      // are stored as blue, green, red, alpha, so the RGB triple is written in reverse.
      uint8_t* p = base + y * stride + 4 * x;
      p[0] = c[2], p[1] = c[1], p[2] = c[0], p[3] = 255;
    }
  }
  CVPixelBufferUnlockBaseAddress(buffer, 0);
  return buffer;
}

CVPixelBufferRef MakeNv12(int width, int height, const RgbAt& rgb) {
  return ZVCPusherUtil::newBGRAToNV12PixelBuffer(MakeBgra(width, height, rgb));
}

CMSampleBufferRef Wrap(const CVPixelBufferRef& image, int64_t ptsMs) {
  CMVideoFormatDescriptionRef format;
  CMVideoFormatDescriptionCreateForImageBuffer(image, &format);
  // Duration, presentation time and decode time, in that order. A ptsMs of 1500 means 1.5 s; the
  // invalid decode time says there is none apart from the presentation time.
  CMSampleTimingInfo timing{CMTimeMake(1, 15), CMTimeMake(ptsMs, 1000), kCMTimeInvalid};
  CMSampleBufferRef out;
  CMSampleBufferCreateForImageBuffer(image, true, format, &timing, &out);
  return out;
}

std::array<uint8_t, 3> ColourBar(int x, int width) {
  static constexpr std::array<std::array<uint8_t, 3>, 8> kBars = {{{235, 235, 235},
                                                                    {235, 235, 16},
                                                                    {16, 235, 235},
                                                                    {16, 235, 16},
                                                                    {235, 16, 235},
                                                                    {235, 16, 16},
                                                                    {16, 16, 235},
                                                                    {16, 16, 16}}};
  // With width 320, x = 100 gives 800 / 320 = 2, the third bar. The minimum keeps an x at or
  // beyond the width in the last bar.
  return kBars[static_cast<size_t>(std::min(7, x * 8 / width))];
}

// Swaps each four-byte length for a start code: 00 00 00 03 65 88 84 becomes 00 00 00 01 65 88 84.
// A unit that claims more bytes than remain ends the loop, and what was converted before it is
// kept.
std::vector<uint8_t> LengthPrefixedToAnnexB(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i + 4 <= in.size()) {
    const size_t n = (size_t{in[i]} << 24) | (size_t{in[i + 1]} << 16) | (size_t{in[i + 2]} << 8) | in[i + 3];
    i += 4;
    if (i + n > in.size()) break;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(i), in.begin() + static_cast<std::ptrdiff_t>(i + n));
    i += n;
  }
  return out;
}

namespace {

Yuv420 FromFrame(const AVFrame* f) {
  Yuv420 p;
  p.width = f->width;
  p.height = f->height;
  p.y.resize(static_cast<size_t>(f->width) * f->height);
  p.u.resize(static_cast<size_t>(f->width / 2) * (f->height / 2));
  p.v.resize(p.u.size());
  // Copied row by row because linesize may include padding; the result has none. Chroma planes
  // have half the width and height, rounded down.
  for (int r = 0; r < f->height; ++r) std::copy_n(f->data[0] + r * f->linesize[0], f->width, &p.y[r * f->width]);
  for (int r = 0; r < f->height / 2; ++r) {
    std::copy_n(f->data[1] + r * f->linesize[1], f->width / 2, &p.u[r * (f->width / 2)]);
    std::copy_n(f->data[2] + r * f->linesize[2], f->width / 2, &p.v[r * (f->width / 2)]);
  }
  return p;
}

}  // namespace

std::vector<std::optional<Yuv420>> DecodeH264Sequence(const std::vector<std::vector<uint8_t>>& units) {
  std::vector<std::optional<Yuv420>> out(units.size());
  // Also protects the units.size() - 1 below, which would wrap around for an empty list.
  if (units.empty()) return out;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  // Each picture as soon as its unit is in: the pictures map to the units.
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // Frame threading would hold pictures back and shift them to later units.
  ctx->thread_count = 1;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return out;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  for (size_t i = 0; i <= units.size(); ++i) {
    std::vector<uint8_t> data;
    if (i < units.size()) {
      data = units[i];
      // FFmpeg may read past the end of a packet, so zeroed padding follows the data while
      // pkt->size keeps the real length.
      data.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
      pkt->data = data.data();
      pkt->size = static_cast<int>(units[i].size());
      if (avcodec_send_packet(ctx, pkt) < 0) continue;
    } else {
      avcodec_send_packet(ctx, nullptr);  // what the decoder still holds
    }
    // The extra last round drains the decoder and credits its pictures to the last unit: with
    // three units, i = 3 maps to slot 2. A slot already filled keeps its first picture.
    const size_t at = std::min(i, units.size() - 1);
    while (avcodec_receive_frame(ctx, frame) >= 0) {
      if (!out[at]) out[at] = FromFrame(frame);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

std::optional<Yuv420> DecodeH264(const std::vector<uint8_t>& annexB) { return DecodeH264Sequence({annexB})[0]; }

Mp4Info ProbeMp4(const std::string& path) {
  Mp4Info info;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return info;
  avformat_find_stream_info(fmt, nullptr);
  info.opened = true;
  // FFmpeg counts in microseconds here, so 2500000 becomes 2.5 s. An unknown duration is negative
  // and is reported as 0.
  info.duration = fmt->duration > 0 ? fmt->duration / static_cast<double>(AV_TIME_BASE) : 0;
  int vIndex = -1, aIndex = -1;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVCodecParameters* par = fmt->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      ++info.videoStreams;
      vIndex = static_cast<int>(i);
      info.videoCodec = avcodec_get_name(par->codec_id);
      info.width = par->width;
      info.height = par->height;
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      ++info.audioStreams;
      aIndex = static_cast<int>(i);
      info.audioCodec = avcodec_get_name(par->codec_id);
      info.sampleRate = par->sample_rate;
    }
  }
  AVCodecContext* vdec = nullptr;
  AVCodecContext* adec = nullptr;
  auto open = [&](int index) -> AVCodecContext* {
    const AVCodecParameters* par = fmt->streams[index]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, par);
    // Freeing also sets ctx to null, so a failed open returns null. The read loop then still
    // counts packets but skips decoding.
    if (avcodec_open2(ctx, codec, nullptr) < 0) avcodec_free_context(&ctx);
    return ctx;
  };
  if (vIndex >= 0) vdec = open(vIndex);
  if (aIndex >= 0) adec = open(aIndex);
  std::vector<Yuv420> frames;
  bool firstVideo = true, firstAudio = true;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&](AVCodecContext* ctx, bool video) {
    while (avcodec_receive_frame(ctx, frame) >= 0) {
      if (video) {
        frames.push_back(FromFrame(frame));
      } else {
        // Takes the samples as planar float and reads the first plane, so stereo contributes its
        // first channel only. Clamping first keeps the scaled value within int16_t.
        const auto* plane = reinterpret_cast<const float*>(frame->data[0]);
        for (int s = 0; s < frame->nb_samples; ++s) {
          info.audioPcm.push_back(static_cast<int16_t>(std::clamp(plane[s], -1.0f, 1.0f) * 32767));
        }
      }
    }
  };
  while (av_read_frame(fmt, pkt) >= 0) {
    const AVRational tb = fmt->streams[pkt->stream_index]->time_base;
    if (pkt->stream_index == vIndex) {
      // Packet times are in stream ticks: a pts of 1536 with a time base of 1/15360 is 0.1 s.
      if (firstVideo) info.videoStart = pkt->pts * av_q2d(tb), firstVideo = false;
      ++info.videoFrames;
      if (pkt->flags & AV_PKT_FLAG_KEY) ++info.videoKeyFrames;
      if (vdec && avcodec_send_packet(vdec, pkt) >= 0) drain(vdec, true);
    } else if (pkt->stream_index == aIndex) {
      if (firstAudio) info.audioStart = pkt->pts * av_q2d(tb), firstAudio = false;
      if (adec && avcodec_send_packet(adec, pkt) >= 0) drain(adec, false);
    }
    av_packet_unref(pkt);
  }
  if (vdec) {
    // A null packet makes the decoder hand out the pictures it still holds, so the list is
    // complete before its middle is chosen.
    avcodec_send_packet(vdec, nullptr);
    drain(vdec, true);
  }
  if (!frames.empty()) info.middleFrame = frames[frames.size() / 2];
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&vdec);
  avcodec_free_context(&adec);
  avformat_close_input(&fmt);
  return info;
}

}  // namespace zvmorvik::testing
