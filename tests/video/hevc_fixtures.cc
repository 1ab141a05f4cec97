/*
 * Encodes the moving test pattern to H.265 through libavcodec, and wraps libavcodec's HEVC decoder
 * in the decoder interface. Decode feeds the codec on the calling thread and copies each finished
 * picture into an Owned. Without the threaded option it reports the pictures right there;
 * otherwise they pass through pending_ to Run, which reports them from its own thread. The single
 * condition variable wake_ works both ways: it tells Run about new pictures and UnInit about
 * finished ones. Init must come before Decode, which otherwise answers false.
 */
#include "video/hevc_fixtures.h"

#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace kivo::test {

bool HaveX265() { return avcodec_find_encoder_by_name("libx265") != nullptr; }

std::vector<EncodedFrame> EncodeX265(const X265Options& o) {
  const AVCodec* encoder = avcodec_find_encoder_by_name("libx265");
  if (!encoder) throw std::runtime_error("no libx265");
  AVCodecContext* enc = avcodec_alloc_context3(encoder);
  enc->width = o.width;
  enc->height = o.height;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->time_base = {1, 25};
  enc->gop_size = o.keyint;
  enc->max_b_frames = 0;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "preset", "ultrafast", 0);
  // Equal keyint and min-keyint with scene cuts off put key frames at a fixed distance: 0, 50 and
  // so on for keyint 50.
  const std::string params = "log-level=none:repeat-headers=1:bframes=0:scenecut=0:frame-threads=1:pools=none:qp=" +
                             std::to_string(o.qp) + ":keyint=" + std::to_string(o.keyint) +
                             ":min-keyint=" + std::to_string(o.keyint);
  av_dict_set(&opts, "x265-params", params.c_str(), 0);
  if (avcodec_open2(enc, encoder, &opts) < 0) throw std::runtime_error("x265 open");
  av_dict_free(&opts);
  AVFrame* pic = av_frame_alloc();
  pic->format = AV_PIX_FMT_YUV420P;
  pic->width = o.width;
  pic->height = o.height;
  av_frame_get_buffer(pic, 0);
  AVPacket* pkt = av_packet_alloc();
  std::vector<EncodedFrame> frames;
  // Takes packets until the encoder wants more input or has ended. The bytes are copied out
  // because the packet's buffer is released at once.
  auto take = [&] {
    while (avcodec_receive_packet(enc, pkt) == 0) {
      frames.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), (pkt->flags & AV_PKT_FLAG_KEY) != 0,
                        pkt->pts});
      av_packet_unref(pkt);
    }
  };
  for (int i = 0; i < o.frames; ++i) {
    // The encoder may still hold a reference to the buffer of the last picture sent; this call
    // gives pic a buffer of its own before it is drawn over.
    av_frame_make_writable(pic);
    // firstPicture shifts the drawing but not the pts: with 50, frame 0 shows pattern picture 50.
    DrawTestPattern(o.width, o.height, o.firstPicture + i, pic->data, pic->linesize);
    pic->pts = i;
    avcodec_send_frame(enc, pic);
    take();
  }
  // A null frame starts draining, and the take after it collects the packets that the encoder was
  // still holding.
  avcodec_send_frame(enc, nullptr);
  take();
  av_packet_free(&pkt);
  av_frame_free(&pic);
  avcodec_free_context(&enc);
  return frames;
}

// ---- test decoder ----

struct TestHevcDecoder::Codec {
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  // The libavcodec free functions accept null members, so a Codec that was only partly filled can
  // be deleted too.
  ~Codec() {
    avcodec_free_context(&ctx);
    av_packet_free(&pkt);
    av_frame_free(&frame);
  }
};

TestHevcDecoder::TestHevcDecoder(Options options) : options_(options) {
  // Started in the body, when mutex_, wake_ and the queue already exist, because Run uses them at
  // once.
  if (options_.threaded) thread_ = std::thread([this] { Run(); });
}

// quit_ is set under the mutex so that Run cannot miss it between testing its condition and going
// to sleep. Pictures still in pending_ are dropped unreported.
TestHevcDecoder::~TestHevcDecoder() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  delete codec_;
}

// Each call replaces the codec, so a second Init starts with no reference pictures. With
// initResult false it reports failure even though the codec has opened.
bool TestHevcDecoder::Init() {
  ++inits;
  delete codec_;
  codec_ = new Codec;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  codec_->ctx = avcodec_alloc_context3(codec);
  // Frame threading would delay the output by further pictures; one thread avoids that.
  codec_->ctx->thread_count = 1;
  codec_->pkt = av_packet_alloc();
  codec_->frame = av_frame_alloc();
  if (avcodec_open2(codec_->ctx, codec, nullptr) < 0) return false;
  return options_.initResult;
}

void TestHevcDecoder::UnInit() {
  ++uninits;
  // Reports every picture still queued before returning, as a decoder that
  // flushes on UnInit would.
  std::unique_lock<std::mutex> lock(mutex_);
  // Lowers the number Run waits for from 2 to 1, so that with swapPairs an odd last picture gets
  // out instead of waiting for a partner.
  flushing_ = true;
  wake_.notify_all();
  // An empty queue is not enough: busy_ covers a batch that Run has taken out but is still
  // reporting. Without the decoder thread nothing is ever queued, and the wait ends at once.
  wake_.wait(lock, [&] { return quit_ || (pending_.empty() && !busy_); });
  flushing_ = false;
}

void TestHevcDecoder::SetCallback(zvmorvik::IZVMorvikVideoDecoderCallback* callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = callback;
}

std::vector<uint32_t> TestHevcDecoder::FrameTypes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return types_;
}

bool TestHevcDecoder::Decode(const uint8_t* data, uint32_t size, int64_t pts, int64_t /*dts*/, uint32_t frameType) {
  ++decodes;
  {
    // Recorded before the codec check, so frames that fail to decode also show up in FrameTypes.
    std::lock_guard<std::mutex> lock(mutex_);
    types_.push_back(frameType);
  }
  if (!codec_ || !codec_->ctx) return false;
  av_new_packet(codec_->pkt, static_cast<int>(size));
  std::memcpy(codec_->pkt->data, data, size);
  codec_->pkt->pts = pts;
  const int sent = avcodec_send_packet(codec_->ctx, codec_->pkt);
  av_packet_unref(codec_->pkt);
  if (sent < 0) return false;
  std::vector<Owned> out;
  while (avcodec_receive_frame(codec_->ctx, codec_->frame) == 0) {
    const AVFrame* f = codec_->frame;
    Owned p;
    p.width = f->width;
    p.height = f->height;
    p.pts = f->pts;
    // Chroma sizes round up, so a width of 321 has 161 chroma samples per row.
    const int cw = (f->width + 1) / 2, ch = (f->height + 1) / 2;
    // Rows are copied one by one because linesize may be wider than the picture. The copy has no
    // padding, which lets Report give the width as the stride.
    for (int r = 0; r < f->height; ++r) p.y.insert(p.y.end(), f->data[0] + r * f->linesize[0], f->data[0] + r * f->linesize[0] + f->width);
    for (int r = 0; r < ch; ++r) {
      p.u.insert(p.u.end(), f->data[1] + r * f->linesize[1], f->data[1] + r * f->linesize[1] + cw);
      p.v.insert(p.v.end(), f->data[2] + r * f->linesize[2], f->data[2] + r * f->linesize[2] + cw);
    }
    out.push_back(std::move(p));
    av_frame_unref(codec_->frame);
  }
  if (!options_.threaded) {
    for (const auto& p : out) Report(p);
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& p : out) pending_.push_back(std::move(p));
  }
  wake_.notify_all();
  return true;
}

// The callback is read under the mutex but called without it, so it may call FrameTypes or
// SetCallback without a deadlock. The plane pointers in d lead into p and hold only during the
// call.
void TestHevcDecoder::Report(const Owned& p) {
  zvmorvik::IZVMorvikVideoDecoderCallback* callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback = callback_;
  }
  if (!callback) return;
  morvik::DecodedData d;
  d.y = p.y.data();
  d.u = p.u.data();
  d.v = p.v.data();
  d.yStride = p.width;
  d.uStride = d.vStride = (p.width + 1) / 2;
  d.width = p.width;
  d.height = p.height;
  d.pts = p.pts;
  callback->OnDecodeDone(d, 0);
}

void TestHevcDecoder::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    auto want = [&]() -> size_t { return options_.swapPairs && !flushing_ ? 2 : 1; };
    wake_.wait(lock, [&] { return quit_ || pending_.size() >= want(); });
    if (quit_) return;
    std::vector<Owned> batch;
    for (size_t i = want(); i > 0; --i) {
      batch.push_back(std::move(pending_.front()));
      pending_.pop_front();
    }
    // Set before the mutex is released, so UnInit never sees an empty queue while this batch is
    // still on its way.
    busy_ = true;
    lock.unlock();
    // Backwards, so that a pair 0, 1 is reported as 1, 0; a single picture is not affected.
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) Report(*it);
    lock.lock();
    busy_ = false;
    wake_.notify_all();
  }
}

// The caller gives the decoder back through destroyHEVCDecoder, which deletes it. last keeps
// pointing to the newest one and does not own it.
zvmorvik::IZVMorvikVideoDecoder* TestHevcFactory::createHEVCDecoder() {
  ++created;
  auto* d = new TestHevcDecoder(options_);
  last = d;
  return d;
}

void TestHevcFactory::destroyHEVCDecoder(zvmorvik::IZVMorvikVideoDecoder* decoder) {
  ++destroyed;
  delete decoder;
}

}  // namespace kivo::test
