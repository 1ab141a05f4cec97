/*
 * Encodes pictures to H.264 and sound to AAC and muxes both into an MP4 file through FFmpeg.
 * writerForPath opens the encoders; the first picture, or the first audio given to
 * writeAudioFrame, then opens the file, writes its header and sets the time from which later
 * stamps are measured. AppendPicture and AppendAudio send frames to their encoder, and Drain moves
 * the resulting packets into the file. Finish flushes both encoders and writes the trailer, from a
 * dispatch queue or from the destructor. The write methods hold mutex_ while they touch Impl and
 * call back after releasing it.
 */
#include "pipeline/zv_mp4_asset_writer.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "base/log/zvc_log.h"

namespace zvmorvik {

using namespace kivo::platform;

#define MP4_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

// Picture stamps count in these ticks: 1/15 s is 6000 of them.
constexpr int kVideoTimescale = 90000;
constexpr int kNominalFps = 15;
// Moves the encoders' informational lines (summaries such as the AAC
// encoder's "Qavg") below FFmpeg's default level, off the host's stderr;
// warnings and errors still show.
constexpr int kQuietInfo = AV_LOG_VERBOSE - AV_LOG_INFO;

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof(text));
  return text;
}

// The libswscale format of a pixel buffer, and whether it is full range.
bool SourceFormat(OSType f, AVPixelFormat* out, bool* fullRange) {
  *fullRange = true;
  // The video-range cases clear fullRange and fall through to share the format of their full-range
  // twin; the two packed RGB formats keep it true.
  switch (f) {
    case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
      *fullRange = false;
      [[fallthrough]];
    case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
      *out = AV_PIX_FMT_NV12;
      return true;
    case kCVPixelFormatType_420YpCbCr8Planar:
      *fullRange = false;
      [[fallthrough]];
    case kCVPixelFormatType_420YpCbCr8PlanarFullRange:
      *out = AV_PIX_FMT_YUV420P;
      return true;
    case kCVPixelFormatType_32BGRA:
      *out = AV_PIX_FMT_BGRA;
      return true;
    case kCVPixelFormatType_32ARGB:
      *out = AV_PIX_FMT_ARGB;
      return true;
    default:
      return false;
  }
}

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// Drops the fraction and the low bit, with 2 as the minimum: 101.7 gives 100, 1.5 gives 2. Sizes
// must be even because the 4:2:0 chroma planes are half as wide and high as luma.
int Even(double v) { return std::max(2, static_cast<int>(v) & ~1); }

// NV12 or I420 planes into I420 planes of the same size.
void CopyYuv420(AVPixelFormat format, const uint8_t* const src[4], const int srcStride[4], int w, int h,
                uint8_t* const dst[4], const int dstStride[4]) {
  // Copies row by row, since the strides of source and destination can differ. Width and height
  // are expected to be even.
  for (int r = 0; r < h; ++r) std::memcpy(dst[0] + r * dstStride[0], src[0] + r * srcStride[0], static_cast<size_t>(w));
  for (int r = 0; r < h / 2; ++r) {
    uint8_t* u = dst[1] + r * dstStride[1];
    uint8_t* v = dst[2] + r * dstStride[2];
    if (format == AV_PIX_FMT_NV12) {
      const uint8_t* uv = src[1] + r * srcStride[1];
      // NV12 holds chroma as U, V pairs: bytes 0 and 1 go to u[0] and v[0], bytes 2 and 3 to u[1]
      // and v[1].
      for (int c = 0; c < w / 2; ++c) u[c] = uv[2 * c], v[c] = uv[2 * c + 1];
    } else {
      std::memcpy(u, src[1] + r * srcStride[1], static_cast<size_t>(w / 2));
      std::memcpy(v, src[2] + r * srcStride[2], static_cast<size_t>(w / 2));
    }
  }
}

}  // namespace

// Owns the FFmpeg objects and the state of one file. A null venc or aenc means the file has no
// such track. The status leaves unknown once, for writing or failed, and writing ends as completed
// or failed. It has no lock of its own: the write and finish paths enter it with the writer's
// mutex_ held.
struct ZVMP4AssetWriter::Impl {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* venc = nullptr;
  AVCodecContext* aenc = nullptr;
  AVStream* vst = nullptr;
  AVStream* ast = nullptr;
  AVFrame* vframe = nullptr;
  AVFrame* aframe = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* sws = nullptr;
  int status = kStatusUnknown;
  std::string error;
  int64_t videoBitRate = 0;  // as asked (the encoder rounds to kbit/s)
  CMTime start;
  // Starts below zero so that a first picture at tick 0 passes the rising-stamp test.
  int64_t lastVideoPts = -1;
  // Set when the first audio that reaches past the file's start has fixed audioNextPts. From then
  // on audio stamps only count samples, and the buffers' own times are no longer read.
  bool audioAnchored = false;
  int64_t audioNextPts = 0;
  // The planes grow and shrink together, so the size of plane 0 stands for all of them.
  std::vector<std::vector<float>> audioPending;  // one plane per channel

  ~Impl() {
    sws_freeContext(sws);
    av_frame_free(&vframe);
    av_frame_free(&aframe);
    av_packet_free(&packet);
    avcodec_free_context(&venc);
    avcodec_free_context(&aenc);
    if (fmt) {
      // Freeing the format context does not close its file, so that comes first. After Finish pb
      // is already null.
      if (fmt->pb) avio_closep(&fmt->pb);
      avformat_free_context(fmt);
    }
  }

  // Failure is final: nothing moves the status out of failed, so later writes are refused.
  void Fail(const std::string& what) {
    error = what;
    status = kStatusFailed;
    MP4_LOG(kLevelError, "writer error %s", what.c_str());
  }

  // Moves every packet the encoder has into the file.
  bool Drain(AVCodecContext* enc, AVStream* st) {
    while (true) {
      const int r = avcodec_receive_packet(enc, packet);
      // Both codes are normal ends: the encoder wants more input, or it has been flushed and is
      // empty.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) {
        Fail("encode: " + AvError(r));
        return false;
      }
      // The muxer may replace a stream's time base when it writes the header, so stamps in the
      // encoder's units must be converted before the write.
      av_packet_rescale_ts(packet, enc->time_base, st->time_base);
      packet->stream_index = st->index;
      const int w = av_interleaved_write_frame(fmt, packet);
      av_packet_unref(packet);
      if (w < 0) {
        Fail("mux: " + AvError(w));
        return false;
      }
    }
  }

  // Adds the video track, which has to happen before the header is written. If the encoder can't
  // be opened, venc goes back to null and the writer carries on without video.
  bool OpenVideo(int64_t width, int64_t height, int32_t bitRate, int32_t gop) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (!codec) return false;
    venc = avcodec_alloc_context3(codec);
    // Odd sizes lose a row or column: 1081 becomes 1080.
    venc->width = Even(static_cast<double>(width));
    venc->height = Even(static_cast<double>(height));
    venc->pix_fmt = AV_PIX_FMT_YUV420P;
    // AppendPicture delivers full-range samples, so this mark and its conversion have to change
    // together.
    venc->color_range = AVCOL_RANGE_JPEG;
    venc->time_base = AVRational{1, kVideoTimescale};
    // Pictures come at the capture's own pace; the nominal rate only sizes
    // the rate control's per-picture budget (the time stamps rule).
    venc->framerate = AVRational{kNominalFps, 1};
    venc->bit_rate = bitRate;
    videoBitRate = bitRate;
    // Zero or less leaves the encoder's default key picture interval.
    if (gop > 0) venc->gop_size = gop;
    // Without B-pictures, packets come out in the order the pictures went in.
    venc->max_b_frames = 0;
    // MP4 keeps the codec's setup data in the file's header, so the encoder is told to put it in
    // its context, not in the stream. The flag only works if set before avcodec_open2.
    if (fmt->oformat->flags & AVFMT_GLOBALHEADER) venc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Results are ignored on purpose here: an H.264 encoder that lacks these private options still
    // opens with its own settings.
    av_opt_set(venc->priv_data, "preset", "veryfast", 0);
    av_opt_set(venc->priv_data, "tune", "zerolatency", 0);
    // The encoder's own summary lines would land on the host's stderr.
    av_opt_set(venc->priv_data, "x264-params", "log=-1", 0);
    venc->log_level_offset = kQuietInfo;
    const int r = avcodec_open2(venc, codec, nullptr);
    if (r < 0) {
      MP4_LOG(kLevelError, "video encoder open failed: %s", AvError(r).c_str());
      avcodec_free_context(&venc);
      return false;
    }
    vst = avformat_new_stream(fmt, nullptr);
    vst->time_base = venc->time_base;
    // Copied after the open, because the setup data for the header exists only from then on.
    avcodec_parameters_from_context(vst->codecpar, venc);
    vframe = av_frame_alloc();
    vframe->format = venc->pix_fmt;
    vframe->width = venc->width;
    vframe->height = venc->height;
    vframe->color_range = AVCOL_RANGE_JPEG;
    return av_frame_get_buffer(vframe, 0) >= 0;
  }

  bool OpenAudio(int32_t channels, double sampleRate) {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) return false;
    aenc = avcodec_alloc_context3(codec);
    // The encoder takes one plane of floats per channel, which is why AppendAudio splits and
    // scales the 16-bit samples.
    aenc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    aenc->sample_rate = static_cast<int>(sampleRate);
    av_channel_layout_default(&aenc->ch_layout, channels);
    // Scales 128 kbit/s at 44100 Hz with the rate, so 22050 Hz gets 64000 bit/s. The channel count
    // plays no part.
    aenc->bit_rate = static_cast<int64_t>(sampleRate * 128000 / 44100);
    // One tick is one sample, so audioNextPts can simply count samples.
    aenc->time_base = AVRational{1, aenc->sample_rate};
    if (fmt->oformat->flags & AVFMT_GLOBALHEADER) aenc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    aenc->log_level_offset = kQuietInfo;
    const int r = avcodec_open2(aenc, codec, nullptr);
    if (r < 0) {
      MP4_LOG(kLevelError, "audio encoder open failed: %s", AvError(r).c_str());
      avcodec_free_context(&aenc);
      return false;
    }
    ast = avformat_new_stream(fmt, nullptr);
    ast->time_base = aenc->time_base;
    avcodec_parameters_from_context(ast->codecpar, aenc);
    aframe = av_frame_alloc();
    aframe->format = aenc->sample_fmt;
    aframe->nb_samples = aenc->frame_size;
    av_channel_layout_copy(&aframe->ch_layout, &aenc->ch_layout);
    aframe->sample_rate = aenc->sample_rate;
    audioPending.assign(static_cast<size_t>(channels), {});
    return av_frame_get_buffer(aframe, 0) >= 0;
  }

  void StartSession(const std::string& path, const CMTime& time) {
    // The first sample to arrive sets the start; later calls change nothing. Streams can't be
    // added once the header is out, so both encoders are already open by now.
    if (status != kStatusUnknown) return;
    int r = avio_open(&fmt->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (r < 0) return Fail("open " + AvError(r));
    // The index (moov) goes at the end, where the muxer writes it in one
    // pass: the recording is a local file played whole, not streamed while
    // it downloads, and moving the index to the front takes a second pass
    // over the file that the muxer announces on the host's stderr (its log
    // has no per-context level to keep that line quiet).
    r = avformat_write_header(fmt, nullptr);
    if (r < 0) return Fail("header " + AvError(r));
    start = time;
    status = kStatusWriting;
  }

  // Where the picture goes in the output frame and which part of the
  // source it comes from.
  void Placement(const std::string& mode, int sw, int sh, Rect* src, Rect* dst) const {
    *src = Rect{0, 0, sw, sh};
    *dst = Rect{0, 0, venc->width, venc->height};
    const double sAspect = static_cast<double>(sw) / sh, dAspect = static_cast<double>(venc->width) / venc->height;
    // The plain resize mode stretches the whole source over the whole frame; with equal shapes
    // there is nothing to crop or pad in the other modes either.
    if (mode == AVVideoScalingModeResize || std::abs(sAspect - dAspect) < 1e-6) return;
    if (mode == AVVideoScalingModeResizeAspectFill) {
      // Fill crops the longer side of the source. For 1920x1080 into 720x720, src becomes 1080
      // wide at x = 420. Offsets are made even so that their halves land on whole chroma samples.
      if (sAspect > dAspect) {
        src->w = Even(sh * dAspect);
        src->x = ((sw - src->w) / 2) & ~1;
      } else {
        src->h = Even(sw / dAspect);
        src->y = ((sh - src->h) / 2) & ~1;
      }
      return;
    }
    // The remaining modes show the whole source between bars. For 1920x1080 into 720x1280, the
    // height 405 is cut to 404 and the picture sits at y = 438.
    if (sAspect > dAspect) {
      dst->h = Even(venc->width / sAspect);
      dst->y = ((venc->height - dst->h) / 2) & ~1;
    } else {
      dst->w = Even(venc->height * sAspect);
      dst->x = ((venc->width - dst->w) / 2) & ~1;
    }
  }

  bool AppendPicture(const CVPixelBufferRef& image, const CMTime& pts, const std::string& mode) {
    if (!venc || status != kStatusWriting) return false;
    AVPixelFormat srcFormat;
    bool fullRange;
    if (!SourceFormat(image->pixelFormat(), &srcFormat, &fullRange)) {
      MP4_LOG(kLevelError, "unsupported pixel format %08x", image->pixelFormat());
      return false;
    }
    const CMTime offset = CMTimeSubtract(pts, start);
    // Rounds to the nearest tick: 0.1 s after the start gives 9000.
    const int64_t ts = static_cast<int64_t>(CMTimeGetSeconds(offset) * kVideoTimescale + 0.5);
    // Refuses pictures from before the start and those whose tick is not above the last one sent,
    // which includes two pictures that round to the same tick. The encoder and muxer need rising
    // stamps.
    if (!CMTimeIsValid(offset) || CMTimeGetSeconds(offset) < 0 || ts <= lastVideoPts) return false;

    Rect src, dst;
    Placement(mode, image->width(), image->height(), &src, &dst);
    // Reuses the scaler while sizes and source format stay the same, and replaces it when one
    // changes.
    sws = sws_getCachedContext(sws, src.w, src.h, srcFormat, dst.w, dst.h, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                               nullptr, nullptr);
    // The encoder may still hold the last picture's buffers, in which case this gives vframe new
    // ones. It therefore has to come before vframe's planes are painted or their addresses taken.
    if (!sws || av_frame_make_writable(vframe) < 0) return false;
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
    // Only the source range varies; the output is full range, as the encoder was told. Both sides
    // use the BT.601 matrix, with brightness, contrast and saturation left neutral.
    sws_setColorspaceDetails(sws, coefficients, fullRange ? 1 : 0, coefficients, 1, 0, 1 << 16, 1 << 16);
    // Paints black, which is luma 0 and chroma 128 in full range, wherever the picture will leave
    // bars. It is repeated for each such picture because vframe's buffers are reused or replaced.
    if (dst.w != venc->width || dst.h != venc->height) {
      for (int p = 0; p < 3; ++p) {
        const int rows = p == 0 ? vframe->height : vframe->height / 2;
        std::memset(vframe->data[p], p == 0 ? 0 : 128, static_cast<size_t>(vframe->linesize[p]) * rows);
      }
    }
    CVPixelBufferLockBaseAddress(image, kCVPixelBufferLock_ReadOnly);
    const uint8_t* srcPlanes[4] = {nullptr, nullptr, nullptr, nullptr};
    int srcStrides[4] = {0, 0, 0, 0};
    // A packed format reports no planes and is read as a single plane of 4 bytes per pixel.
    const size_t planes = std::max<size_t>(1, image->planeCount());
    for (size_t p = 0; p < planes; ++p) {
      const size_t stride = CVPixelBufferGetBytesPerRowOfPlane(image, p);
      const bool chroma = p > 0;
      const int x = chroma ? src.x / 2 : src.x, y = chroma ? src.y / 2 : src.y;
      // For a crop at x = 420 the chroma column is 210. That is 420 bytes into an NV12 row, where
      // each pair takes 2 bytes, and 210 bytes into an I420 row.
      const int bytesPerPixel = image->planeCount() == 0 ? 4 : (srcFormat == AV_PIX_FMT_NV12 && chroma ? 2 : 1);
      srcPlanes[p] = CVPixelBufferGetBaseAddressOfPlane(image, p) + static_cast<size_t>(y) * stride +
                     static_cast<size_t>(x) * bytesPerPixel;
      srcStrides[p] = static_cast<int>(stride);
    }
    uint8_t* dstPlanes[4] = {vframe->data[0] + dst.y * vframe->linesize[0] + dst.x,
                             vframe->data[1] + dst.y / 2 * vframe->linesize[1] + dst.x / 2,
                             vframe->data[2] + dst.y / 2 * vframe->linesize[2] + dst.x / 2, nullptr};
    if (src.w == dst.w && src.h == dst.h && fullRange && srcFormat != AV_PIX_FMT_BGRA && srcFormat != AV_PIX_FMT_ARGB) {
      // Same size, same range: a plane copy keeps every sample as it is.
      CopyYuv420(srcFormat, srcPlanes, srcStrides, dst.w, dst.h, dstPlanes, vframe->linesize);
    } else {
      // The plane pointers already include the crop offset, so the slice starts at row 0.
      // Video-range pictures take this path even at equal size, as their levels must be stretched.
      sws_scale(sws, srcPlanes, srcStrides, 0, src.h, dstPlanes, vframe->linesize);
    }
    CVPixelBufferUnlockBaseAddress(image, kCVPixelBufferLock_ReadOnly);

    vframe->pts = ts;
    const int r = avcodec_send_frame(venc, vframe);
    // A refused picture does not fail the file, and lastVideoPts stays put, so the next one is
    // judged against the last picture accepted. An error in Drain, by contrast, ends the writing.
    if (r < 0) {
      MP4_LOG(kLevelError, "video frame refused: %s", AvError(r).c_str());
      return false;
    }
    lastVideoPts = ts;
    return Drain(venc, vst);
  }

  // Sends whole encoder frames and keeps the rest for the next call; flush also sends the rest,
  // padded with silence. With 2500 samples pending and frames of 1024, two go out and 452 stay; a
  // flush sends those with 572 zeros.
  bool EncodeAudioFrames(bool flush) {
    const int frameSize = aenc->frame_size > 0 ? aenc->frame_size : 1024;
    while (!audioPending.empty() &&
           (audioPending[0].size() >= static_cast<size_t>(frameSize) || (flush && !audioPending[0].empty()))) {
      // As with pictures, the encoder may still refer to the previous frame's buffers.
      if (av_frame_make_writable(aframe) < 0) return false;
      const size_t n = std::min<size_t>(frameSize, audioPending[0].size());
      for (size_t c = 0; c < audioPending.size(); ++c) {
        auto* out = reinterpret_cast<float*>(aframe->data[c]);
        std::copy_n(audioPending[c].begin(), n, out);
        std::fill(out + n, out + frameSize, 0.0f);
        audioPending[c].erase(audioPending[c].begin(), audioPending[c].begin() + static_cast<std::ptrdiff_t>(n));
      }
      aframe->pts = audioNextPts;
      audioNextPts += frameSize;
      const int r = avcodec_send_frame(aenc, aframe);
      if (r < 0) {
        MP4_LOG(kLevelError, "audio frame refused: %s", AvError(r).c_str());
        return false;
      }
      if (!Drain(aenc, ast)) return false;
    }
    return true;
  }

  bool AppendAudio(const ZVSampleBuffer& audio) {
    if (!aenc || status != kStatusWriting || !audio.bytes || !audio.description) return false;
    const ZVAudioStreamBasicDescription& d = *audio.description;
    const int channels = aenc->ch_layout.nb_channels;
    // Nothing is resampled or remixed here, so the buffer must match the track exactly: 16-bit
    // little-endian PCM with the same channel count and rate.
    if (d.mFormatID != kAudioFormatLinearPCM || d.mBitsPerChannel != 16 ||
        static_cast<int>(d.mChannelsPerFrame) != channels || static_cast<int>(d.mSampleRate) != aenc->sample_rate ||
        (d.mFormatFlags & kAudioFormatFlagIsBigEndian)) {
      MP4_LOG(kLevelError, "audio buffer does not match the track (%d Hz, %u channels)", static_cast<int>(d.mSampleRate),
              d.mChannelsPerFrame);
      return false;
    }
    const auto* pcm = reinterpret_cast<const int16_t*>(audio.bytes->data());
    // A sample for each channel makes one frame, and an incomplete last one is ignored: 4099
    // stereo bytes give 1024 frames.
    size_t frames = audio.bytes->size() / (2 * static_cast<size_t>(channels));
    size_t skip = 0;
    if (!audioAnchored) {
      const CMTime offset = CMTimeSubtract(audio.presentationTime, start);
      const auto at = static_cast<int64_t>(CMTimeGetSeconds(offset) * aenc->sample_rate + 0.5);
      // Cuts off what lies before the file's start. At 44100 Hz, a buffer 10 ms early gives -441 +
      // 0.5, truncated to -440, so 440 frames are skipped and audio begins at 0. One that is 0.5 s
      // late begins at 22050.
      if (at < 0) skip = std::min<size_t>(frames, static_cast<size_t>(-at));
      // Leaves audioAnchored unset, so the next buffer is measured afresh. An empty buffer ends
      // here too.
      if (skip == frames) return true;  // entirely before the file's start
      audioNextPts = std::max<int64_t>(0, at);
      audioAnchored = true;
    }
    for (size_t f = skip; f < frames; ++f) {
      for (int c = 0; c < channels; ++c) {
        // Maps 16-bit values to -1.0 up to just below 1.0: 16384 becomes 0.5.
        audioPending[static_cast<size_t>(c)].push_back(pcm[f * channels + c] / 32768.0f);
      }
    }
    return EncodeAudioFrames(false);
  }

  // Needs a written header, so callers check for kStatusWriting first. Leftover samples go in
  // before the null frame, which tells an encoder that no more input follows, and both encoders
  // must be drained before the trailer closes the file.
  void Finish() {
    if (aenc) {
      EncodeAudioFrames(true);
      avcodec_send_frame(aenc, nullptr);
      Drain(aenc, ast);
    }
    if (venc) {
      avcodec_send_frame(venc, nullptr);
      Drain(venc, vst);
    }
    const int r = av_write_trailer(fmt);
    if (r < 0) {
      Fail("trailer " + AvError(r));
    } else if (status == kStatusWriting) {
      status = kStatusCompleted;
    }
    // Also sets pb to null, which keeps ~Impl from closing it again.
    avio_closep(&fmt->pb);
  }
};

// Returns a writer even when setup fails, so callers learn the outcome from status, hasVideoTrack
// and hasAudioTrack. An existing file at path is removed here, before anything is written.
std::shared_ptr<ZVMP4AssetWriter> ZVMP4AssetWriter::writerForPath(const std::string& path, int32_t videoBitRate,
                                                                  int64_t width, int64_t height,
                                                                  const std::string& scalingMode, int32_t audioChannels,
                                                                  double sampleRate, int32_t gop,
                                                                  const std::string& streamUrl) {
  std::shared_ptr<ZVMP4AssetWriter> writer(new ZVMP4AssetWriter());
  writer->path_ = path;
  writer->streamUrl_ = streamUrl;
  const bool known = scalingMode == AVVideoScalingModeResizeAspect || scalingMode == AVVideoScalingModeResizeAspectFill ||
                     scalingMode == AVVideoScalingModeResize || scalingMode == AVVideoScalingModeFit;
  writer->scalingMode_ = known ? scalingMode : AVVideoScalingModeResizeAspect;

  // Errors in removing the old file or making the folder are not reported here; a path that can't
  // be opened shows up in StartSession.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);

  auto impl = std::make_unique<Impl>();
  if (avformat_alloc_output_context2(&impl->fmt, nullptr, "mp4", path.c_str()) < 0 || !impl->fmt) {
    MP4_LOG(kLevelError, "mp4 muxer could not be made for the recording");
    // With impl_ left null, status reports failed and the write methods refuse everything.
    return writer;
  }
  impl->packet = av_packet_alloc();
  // A zero width, height or bit rate asks for a file without video and is not logged; other values
  // outside the limits are logged, and the track is left out.
  if (height != 0 && width != 0 && videoBitRate != 0 && (width < 2 || height < 2 || width > kCVMaxDimension ||
                                                        height > kCVMaxDimension || videoBitRate < 0)) {
    MP4_LOG(kLevelError, "video track refused: %lldx%lld at %d bit/s", static_cast<long long>(width),
            static_cast<long long>(height), videoBitRate);
  } else if (height != 0 && width != 0 && videoBitRate != 0) {
    impl->OpenVideo(width, height, videoBitRate, gop);
  }
  // A rate below 1 would become 0 as an integer and break the encoder's time base.
  if (audioChannels > 0 && sampleRate >= 1) {
    impl->OpenAudio(audioChannels, sampleRate);
  } else if (audioChannels != 0 && sampleRate != 0) {
    MP4_LOG(kLevelError, "audio track refused: %d channels at %f Hz", audioChannels, sampleRate);
  }
  writer->impl_ = std::move(impl);
  return writer;
}

ZVMP4AssetWriter::~ZVMP4AssetWriter() {
  // A writer let go while it writes (its recorder released mid-recording,
  // the room object torn down) completes the file: without the index the
  // muxer writes at the end, an MP4 opens in no player at all.
  std::lock_guard<std::mutex> lock(mutex_);
  if (impl_ && impl_->status == kStatusWriting) {
    MP4_LOG(kLevelWarn, "writer released while writing: the file is completed");
    impl_->Finish();
  }
}

// These four getters take no lock: the tracks are set up in writerForPath before the writer is
// handed out, and the values read here stay as they were then.
bool ZVMP4AssetWriter::hasVideoTrack() const { return impl_ && impl_->venc; }
bool ZVMP4AssetWriter::hasAudioTrack() const { return impl_ && impl_->aenc; }
int64_t ZVMP4AssetWriter::videoBitRate() const { return hasVideoTrack() ? impl_->videoBitRate : 0; }
int64_t ZVMP4AssetWriter::audioBitRate() const { return hasAudioTrack() ? impl_->aenc->bit_rate : 0; }

int ZVMP4AssetWriter::status() {
  std::lock_guard<std::mutex> lock(mutex_);
  return impl_ && impl_->fmt ? impl_->status : kStatusFailed;
}

std::string ZVMP4AssetWriter::error() {
  std::lock_guard<std::mutex> lock(mutex_);
  return impl_ ? impl_->error : std::string("no writer");
}

bool ZVMP4AssetWriter::canWriteVideoFrame() {
  std::lock_guard<std::mutex> lock(mutex_);
  // An unknown status counts as writable, because the first picture is what starts the session.
  return impl_ && impl_->fmt && impl_->status != kStatusFailed;
}

bool ZVMP4AssetWriter::canWriteAudioFrame() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stays false until a session has started, even though writeAudioFrame can start one itself.
  return impl_ && impl_->aenc && impl_->status == kStatusWriting;
}

void ZVMP4AssetWriter::writeFrame(const CMSampleBufferRef& video, bool isVideo, const Result& result) {
  bool ok = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const CVPixelBufferRef image = video && video->dataReady ? CMSampleBufferGetImageBuffer(video) : nullptr;
    if (isVideo && image && impl_ && impl_->fmt) {
      const CMTime pts = CMSampleBufferGetPresentationTimeStamp(video);
      if (impl_->status == kStatusUnknown) impl_->StartSession(path_, pts);
      if (impl_->status == kStatusFailed) {
        MP4_LOG(kLevelError, "writer error %s", impl_->error.c_str());
      } else {
        ok = impl_->AppendPicture(image, pts, scalingMode_);
      }
    }
  }
  // Called with the lock released, so the callback may use this writer again; mutex_ is not
  // recursive and would deadlock.
  if (result) result(ok);
}

void ZVMP4AssetWriter::writeFrame(const ZVSampleBuffer& audio, bool isVideo, const Result& result) {
  bool ok = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isVideo && audio.bytes && impl_ && impl_->fmt) {
      if (impl_->status == kStatusFailed) {
        MP4_LOG(kLevelError, "writer error %s", impl_->error.c_str());
      } else {
        // This overload does not start a session: audio that arrives before the first picture is
        // refused, which lets the picture set the file's start.
        ok = impl_->AppendAudio(audio);
      }
    }
  }
  if (result) result(ok);
}

void ZVMP4AssetWriter::writeAudioFrame(const ZVSampleBuffer& audio, const Result& onComplete) {
  bool ok = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!audio.bytes) {
      MP4_LOG(kLevelWarn, "warning:sample buffer status is not ready to write.");
    } else if (!impl_ || !impl_->fmt) {
      MP4_LOG(kLevelError, "error:asset writer is nil");
    } else {
      // Unlike the writeFrame overload for audio, this one may open the file itself, with the
      // buffer's time as the start, so it also serves recordings without pictures.
      if (impl_->status == kStatusUnknown) impl_->StartSession(path_, audio.presentationTime);
      if (impl_->status == kStatusFailed) {
        MP4_LOG(kLevelError, "writer error %s", impl_->error.c_str());
      } else if (!impl_->aenc || impl_->status != kStatusWriting) {
        MP4_LOG(kLevelWarn, "warning:audioInput status is not ready.");
      } else {
        ok = impl_->AppendAudio(audio);
      }
    }
  }
  if (onComplete) onComplete(ok);
}

// The direct form of writing a picture: it starts the session when needed, as writeFrame does, but
// returns the result instead of calling back.
bool ZVMP4AssetWriter::writeVideo(const CVPixelBufferRef& pixelBuffer, const CMTime& pts) {
  const CVPixelBufferRef held = pixelBuffer;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!held || !impl_ || !impl_->fmt) return false;
  if (impl_->status == kStatusUnknown) impl_->StartSession(path_, pts);
  if (impl_->status == kStatusFailed) {
    MP4_LOG(kLevelError, "writer error %s", impl_->error.c_str());
    return false;
  }
  if (!impl_->venc || impl_->status != kStatusWriting) return false;
  if (!impl_->AppendPicture(held, pts, scalingMode_)) {
    MP4_LOG(kLevelError, "drelm write video pixelBuffer error!");
    return false;
  }
  return true;
}

void ZVMP4AssetWriter::finishWithCompletionHandler(std::function<void()> handler) {
  bool started;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // With no session there is no file to complete, so the handler runs at once on the caller's
    // thread.
    started = impl_ && impl_->fmt && impl_->status != kStatusUnknown;
  }
  if (!started) {
    if (handler) handler();
    return;
  }
  // The job holds a reference, so the writer can't be destroyed before the file is complete and
  // the handler has run.
  auto self = shared_from_this();
  const bool posted = DispatchQueue::Global(DispatchQueue::GlobalKind::kDefault)->Async([self, handler] {
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      // Checked again under the lock, since an earlier finish may have completed the file or a
      // write may have failed. The handler runs in those cases too.
      if (self->impl_->status == kStatusWriting) self->impl_->Finish();
    }
    if (handler) handler();
  });
  // If the queue refuses the job, the handler still runs, on this thread. The file is then still
  // being written and is completed by the destructor.
  if (!posted && handler) handler();
}

}  // namespace zvmorvik
