/*
 * Brings decoded output and source pictures into one packed I420 form, so that pictures from
 * libavcodec, from pixel buffers and from the pattern generator can be compared directly or by
 * PSNR. The recorders append each callback to a list under a mutex and hand out copies, so a test
 * can read them while another thread is still delivering. Counting happens under the same lock
 * without copying any entry.
 */
#include "video/decode_test_util.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "platform/media/core_media.h"

namespace kivo::test {

std::map<int64_t, Picture> ReferenceDecode(const std::vector<EncodedFrame>& frames, bool hevc) {
  std::map<int64_t, Picture> out;
  const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  // Has to be set before avcodec_open2, which sets up the decoder's threading.
  ctx->thread_count = 1;
  if (avcodec_open2(ctx, codec, nullptr) < 0) throw std::runtime_error("open");
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&] {
    // A non-zero result ends the loop, whether the decoder wants more input or has reached the end
    // of the stream.
    while (avcodec_receive_frame(ctx, frame) == 0) {
      Picture p;
      p.width = frame->width;
      p.height = frame->height;
      const int cw = p.width / 2, ch = p.height / 2;
      for (int r = 0; r < p.height; ++r) {
        // linesize can be larger than the width because of padding, so rows are copied one by one,
        // visible samples only.
        p.y.insert(p.y.end(), frame->data[0] + r * frame->linesize[0], frame->data[0] + r * frame->linesize[0] + p.width);
      }
      for (int r = 0; r < ch; ++r) {
        p.u.insert(p.u.end(), frame->data[1] + r * frame->linesize[1], frame->data[1] + r * frame->linesize[1] + cw);
        p.v.insert(p.v.end(), frame->data[2] + r * frame->linesize[2], frame->data[2] + r * frame->linesize[2] + cw);
      }
      // Keyed by pts, so the map iterates in display order although packets go in by decode order.
      // A repeated pts would replace the earlier picture.
      out[frame->pts] = std::move(p);
      av_frame_unref(frame);
    }
  };
  for (const auto& f : frames) {
    // av_new_packet also allocates the zeroed padding that libavcodec's bitstream readers may run
    // into, which the plain byte vector does not promise.
    av_new_packet(pkt, static_cast<int>(f.bytes.size()));
    std::memcpy(pkt->data, f.bytes.data(), f.bytes.size());
    pkt->pts = f.pts;
    avcodec_send_packet(ctx, pkt);
    av_packet_unref(pkt);
    drain();
  }
  // A null packet starts draining; without it the pictures held back for reordering would be
  // missing from the result.
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

Picture PatternPicture(int width, int height, int i) {
  Picture p;
  p.width = width;
  p.height = height;
  p.y.resize(static_cast<size_t>(width) * height);
  p.u.resize(static_cast<size_t>(width / 2) * (height / 2));
  p.v.resize(p.u.size());
  uint8_t* const planes[3] = {p.y.data(), p.u.data(), p.v.data()};
  // Strides equal to the plane widths leave no padding, which keeps the picture comparable with
  // the other packed ones.
  const int strides[3] = {width, width / 2, width / 2};
  DrawTestPattern(width, height, i, planes, strides);
  return p;
}

// A null buffer gives an empty 0x0 picture. Two planes are read as interleaved chroma, any other
// count as separate U and V planes; the pixel format itself is not checked.
Picture FromPixelBuffer(const platform::CVPixelBufferRef& b) {
  Picture p;
  if (!b) return p;
  p.width = b->width();
  p.height = b->height();
  const int cw = p.width / 2, ch = p.height / 2;
  for (int r = 0; r < p.height; ++r) {
    const uint8_t* row = b->planeAddress(0) + static_cast<size_t>(r) * b->plane(0).bytesPerRow;
    p.y.insert(p.y.end(), row, row + p.width);
  }
  for (int r = 0; r < ch; ++r) {
    if (b->planeCount() == 2) {
      const uint8_t* row = b->planeAddress(1) + static_cast<size_t>(r) * b->plane(1).bytesPerRow;
      for (int c = 0; c < cw; ++c) {
        p.u.push_back(row[2 * c]);
        p.v.push_back(row[2 * c + 1]);
      }
    } else {
      const uint8_t* u = b->planeAddress(1) + static_cast<size_t>(r) * b->plane(1).bytesPerRow;
      const uint8_t* v = b->planeAddress(2) + static_cast<size_t>(r) * b->plane(2).bytesPerRow;
      p.u.insert(p.u.end(), u, u + cw);
      p.v.insert(p.v.end(), v, v + cw);
    }
  }
  return p;
}

// Squared errors are pooled over all samples, so luma weighs four times as much as either chroma
// plane. An error of 1 in every sample gives about 48.1 dB, an error of 4 about 36.1 dB. Differing
// sizes give 0, which fails any positive threshold.
double Psnr(const Picture& a, const Picture& b) {
  if (a.width != b.width || a.height != b.height) return 0;
  double se = 0;
  size_t n = 0;
  auto add = [&](const std::vector<uint8_t>& x, const std::vector<uint8_t>& y) {
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      const double d = static_cast<double>(x[i]) - y[i];
      se += d * d;
    }
    n += x.size();
  };
  add(a.y, b.y);
  add(a.u, b.u);
  add(a.v, b.v);
  // Avoids dividing by zero; two empty pictures end here as well.
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}

zvmorvik::ZVSFramePtr ToZVSFrame(const EncodedFrame& f, size_t decodeIndex, uint64_t base) {
  auto frame = std::make_shared<zvmorvik::ZVSFrame>();
  frame->frameType = f.key ? 0 : 1;
  // No reorder offset is added, so pts can fall below dts: encoder pts 1 at decode index 2 gives
  // pts 1040 and dts 1080 with the default base.
  frame->pts = base + static_cast<uint64_t>(f.pts) * 40;
  frame->dts = base + decodeIndex * 40;
  frame->frameData = zvmorvik::ZVCopyOnWriteBuffer(f.bytes.data(), f.bytes.size());
  return frame;
}

void RecordingDecoderDelegate::onDecodeFrame(const platform::CMSampleBufferRef& sample, int64_t frameType,
                                             int64_t codec, uint64_t frameIndex, uint64_t pts, uint64_t dts,
                                             uint8_t rotation, uint64_t error) {
  // Filled by position, so this must follow the member order of Entry. Without an image the entry
  // is still recorded, with format 0 and an empty picture.
  Entry e{frameType, codec, frameIndex, pts, error, {}, 0, dts, rotation};
  if (auto image = platform::CMSampleBufferGetImageBuffer(sample)) {
    e.format = image->pixelFormat();
    if (keepPictures) e.picture = FromPixelBuffer(image);
  }
  // Taken only after the pixels are copied, so readers do not wait for that work.
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back(std::move(e));
}

std::vector<RecordingDecoderDelegate::Entry> RecordingDecoderDelegate::Entries() {
  // The copy includes the pictures: 300 of 640x360 come to about 104 MB when keepPictures is on.
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

size_t RecordingDecoderDelegate::Pictures() {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  // Counts callbacks with error 0, whether or not they carried an image.
  for (const auto& e : entries_) n += e.error == 0;
  return n;
}

size_t RecordingDecoderDelegate::Errors() {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& e : entries_) n += e.error != 0;
  return n;
}

void RecordingNotify::onNotifyEvent(int32_t code, const json::Object& params) {
  std::string message;
  for (const auto& [key, value] : params) {
    // An event without this key is still recorded, with an empty message.
    if (key == "EVT_MSG") message = value.ToString();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back({code, message});
}

std::vector<RecordingNotify::Event> RecordingNotify::Events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

int RecordingNotify::Count(int32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& e : events_) n += e.code == code;
  return n;
}

}  // namespace kivo::test
