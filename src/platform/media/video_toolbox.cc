/*
 * Decodes H.264 and HEVC samples with libavcodec behind a VideoToolbox-style session. Each
 * accepted sample files the caller's reference under a serial number, is rewritten from length
 * prefixes to Annex B, and is sent with the serial as its timestamp. A picture coming out brings
 * the serial back, which finds the reference; the picture is copied into a pooled NV12 buffer and
 * passed to the callback. Callbacks run on the calling thread, inside the decode and wait calls. A
 * session has no lock, so calls on one session must not overlap.
 */
#include "platform/media/video_toolbox.h"

#include <atomic>
#include <cstring>
#include <map>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace kivo::platform {
namespace {

// Affects the support query alone; creating an HEVC session does not consult it.
std::atomic<bool> g_hevcAllowed{true};
// While nonzero, every decode call returns this value before any other check, without a callback.
std::atomic<OSStatus> g_statusOverride{0};

// Pictures the decoder may hold back beyond its reorder depth before a
// waiting reference is given up as bad data.
constexpr size_t kPendingSlack = 16;

// Tells whether a NAL can start decoding: HEVC types 16 to 21, or H.264 type 5. The HEVC type sits
// in bits 1 to 6, so header 0x26 gives 19; the H.264 type is the low five bits, so 0x65 gives 5.
bool IsKeyNal(bool hevc, uint8_t header) {
  if (hevc) {
    const int type = (header >> 1) & 0x3F;
    return type >= 16 && type <= 21;
  }
  return (header & 0x1F) == 5;
}

bool IsParameterSetNal(bool hevc, uint8_t header) {
  if (hevc) {
    const int type = (header >> 1) & 0x3F;
    return type >= 32 && type <= 34;
  }
  const int type = header & 0x1F;
  return type == 7 || type == 8;
}

}  // namespace

class VTDecompressionSession {
 public:
  VTDecompressionSession(CMVideoFormatDescriptionRef format, VTDecompressionOutputCallbackRecord callback)
      : format_(std::move(format)), callback_(callback) {}
  // The libav free functions accept null, so a session whose Open() failed halfway can be
  // destroyed too. References still pending get no callback here; drain first if they must be
  // answered.
  ~VTDecompressionSession() {
    avcodec_free_context(&context_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    av_buffer_unref(&packetBuffer_);
  }

  OSStatus Open() {
    const bool hevc = format_->codecType == kCMVideoCodecType_HEVC;
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!codec) return kVTCouldNotFindVideoDecoderErr;
    context_ = avcodec_alloc_context3(codec);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!context_ || !packet_ || !frame_) return kVTVideoDecoderMalfunctionErr;
    // With a single thread the decoder adds no frame-threading delay, and low delay asks it to put
    // pictures out as early as it can.
    context_->thread_count = 1;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    const uint64_t limit = VideoDecodeSizeLimit();
    // Bounds the size the stream itself asks for, which may differ from the format description
    // checked at creation. The clamp is needed because max_pixels is signed.
    context_->max_pixels = limit > INT64_MAX ? INT64_MAX : static_cast<int64_t>(limit);
    if (avcodec_open2(context_, codec, nullptr) < 0) return kVTVideoDecoderMalfunctionErr;
    return noErr;
  }

  // An error returned from here means no callback for this sample. Once the reference is filed the
  // result is noErr, and a failure is reported through the callback, so a caller does not hear of
  // it twice.
  OSStatus Decode(const CMSampleBufferRef& sample, void* ref) {
    if (OSStatus forced = g_statusOverride.load(); forced != 0) return forced;
    if (invalid_) return kVTInvalidSessionErr;
    if (!sample || !sample->dataBuffer || !sample->dataBuffer->data) return kVTParameterErr;
    ++stats_.samples;
    const CMTime pts = sample->timing.empty() ? kCMTimeInvalid : sample->timing[0].presentationTimeStamp;
    // The serial, not the caller's time, identifies a sample, since times may be invalid or
    // repeat.
    const int64_t serial = nextSerial_++;
    // Filed before sending because the picture may come out within this same call.
    pending_.emplace(serial, Pending{ref, pts});
    if (!BuildPacket(*sample->dataBuffer)) {
      Fail(serial);
      return noErr;
    }
    packet_->pts = serial;
    packet_->dts = serial;
    const int sent = avcodec_send_packet(context_, packet_);
    // Drops this side's reference, so the packet buffer can be reused unless the decoder still
    // holds it.
    av_packet_unref(packet_);
    if (sent < 0) Fail(serial);
    // Also runs after a refused packet, to deliver earlier pictures that are ready.
    ReceiveAll();
    ExpireOld();
    return noErr;
  }

  void Drain() {
    if (!context_) return;
    // A null packet starts draining, which releases the pictures held back for reordering.
    if (avcodec_send_packet(context_, nullptr) >= 0) ReceiveAll();
    while (!pending_.empty()) Fail(pending_.begin()->first);
    // Leaves the draining state; without the flush the decoder would refuse further packets.
    avcodec_flush_buffers(context_);
  }

  // Just makes later decode calls fail; pending references stay until a drain, and memory until
  // the last session reference goes.
  void Invalidate() { invalid_ = true; }

  VTDecompressionSessionStats Stats() const {
    VTDecompressionSessionStats s = stats_;
    // stats_ holds the totals of replaced pools, and the current pool's counters are added to the
    // copy alone, so repeated calls do not count them twice.
    if (pool_) {
      s.poolCreated += pool_->createdCount();
      s.poolReused += pool_->reusedCount();
    }
    return s;
  }

 private:
  struct Pending {
    void* ref;
    CMTime pts;
  };

  // Length-prefixed sample -> Annex B, in the reused packet buffer.
  bool BuildPacket(const CMBlockBuffer& block) {
    // Works in two passes: the first checks every length and adds up the size, the second writes.
    // A malformed sample is thus refused before the packet buffer is touched.
    const bool hevc = format_->codecType == kCMVideoCodecType_HEVC;
    const uint8_t* p = block.data;
    const size_t n = block.length;
    size_t out = 0;
    bool key = false, sets = false;
    for (size_t i = 0; i < n;) {
      if (n - i < 4) return false;
      const size_t len = (size_t{p[i]} << 24) | (size_t{p[i + 1]} << 16) | (size_t{p[i + 2]} << 8) | p[i + 3];
      i += 4;
      // Compared with the bytes left, so a huge length cannot overflow a sum. Refusing 0 also
      // ensures that the header byte read next exists.
      if (len == 0 || len > n - i) return false;
      key = key || IsKeyNal(hevc, p[i]);
      sets = sets || IsParameterSetNal(hevc, p[i]);
      // The start code is as long as the prefix it replaces: 00 00 00 02 65 88 becomes 00 00 00 01
      // 65 88.
      out += 4 + len;
      i += len;
    }
    if (out == 0) return false;
    // A key picture needs its parameter sets, so those of the format are put in front unless the
    // sample brings its own.
    const bool prepend = key && !sets;
    if (prepend) {
      for (const auto& set : format_->parameterSets) out += 4 + set.size();
    }
    const size_t capacity = out + AV_INPUT_BUFFER_PADDING_SIZE;
    // Not writable means the decoder still refers to the bytes; overwriting them would change its
    // input, so a new buffer is taken and the old one lives on through the decoder's reference.
    if (!packetBuffer_ || static_cast<size_t>(packetBuffer_->size) < capacity || !av_buffer_is_writable(packetBuffer_)) {
      av_buffer_unref(&packetBuffer_);
      // Half as much again is allocated so that slightly larger samples still fit: a need of 1000
      // gives 1500.
      packetBuffer_ = av_buffer_alloc(capacity + capacity / 2);
      if (!packetBuffer_) return false;
    }
    uint8_t* dst = packetBuffer_->data;
    size_t w = 0;
    auto put = [&](const uint8_t* nal, size_t len) {
      dst[w] = 0;
      dst[w + 1] = 0;
      dst[w + 2] = 0;
      dst[w + 3] = 1;
      std::memcpy(dst + w + 4, nal, len);
      w += 4 + len;
    };
    if (prepend) {
      for (const auto& set : format_->parameterSets) put(set.data(), set.size());
    }
    for (size_t i = 0; i < n;) {
      // Needs no bounds checks, since the first pass covered these same lengths.
      const size_t len = (size_t{p[i]} << 24) | (size_t{p[i + 1]} << 16) | (size_t{p[i + 2]} << 8) | p[i + 3];
      put(p + i + 4, len);
      i += 4 + len;
    }
    // libavcodec may read past the end of the data and requires this padding to be zeroed.
    std::memset(dst + w, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    stats_.annexBBytes += w;
    // A counted reference lets the decoder keep the data without copying it.
    packet_->buf = av_buffer_ref(packetBuffer_);
    if (!packet_->buf) return false;
    packet_->data = dst;
    packet_->size = static_cast<int>(w);
    return true;
  }

  void ReceiveAll() {
    // Stops on any nonzero result, whether more input is needed, the stream has ended or decoding
    // failed.
    while (avcodec_receive_frame(context_, frame_) == 0) {
      const int64_t serial = frame_->pts != AV_NOPTS_VALUE ? frame_->pts : frame_->best_effort_timestamp;
      auto it = pending_.find(serial);
      // A picture whose reference was already given up is dropped, as its caller has had an
      // answer.
      if (it != pending_.end()) {
        Pending p = it->second;
        // Erased before the callback so that the reference cannot be answered again.
        pending_.erase(it);
        CVPixelBufferRef image = CopyOut();
        if (image) {
          ++stats_.pictures;
          Call(p.ref, noErr, image, p.pts);
        } else {
          ++stats_.badData;
          Call(p.ref, kVTVideoDecoderBadDataErr, nullptr, p.pts);
        }
      }
      av_frame_unref(frame_);
    }
  }

  // Gives up references the decoder can no longer be holding.
  void ExpireOld() {
    // With a reorder depth of 2, up to 18 references may wait; a 19th makes the oldest fail.
    const size_t depth = static_cast<size_t>(context_->has_b_frames > 0 ? context_->has_b_frames : 0);
    while (pending_.size() > depth + kPendingSlack) Fail(pending_.begin()->first);
  }

  void Fail(int64_t serial) {
    auto it = pending_.find(serial);
    if (it == pending_.end()) return;
    Pending p = it->second;
    pending_.erase(it);
    ++stats_.badData;
    Call(p.ref, kVTVideoDecoderBadDataErr, nullptr, p.pts);
  }

  void Call(void* ref, OSStatus status, const CVImageBufferRef& image, CMTime pts) {
    if (callback_.decompressionOutputCallback) {
      callback_.decompressionOutputCallback(callback_.decompressionOutputRefCon, ref, status, 0, image, pts,
                                            CMTimeMake(1, 100000000));
    }
  }

  // One copy of the picture into a pooled NV12 buffer.
  CVPixelBufferRef CopyOut() {
    // Other layouts, such as 10-bit pictures, yield null, which the caller reports as bad data.
    if (frame_->format != AV_PIX_FMT_YUV420P && frame_->format != AV_PIX_FMT_YUVJ420P) return nullptr;
    const int w = frame_->width, h = frame_->height;
    if (w <= 0 || h <= 0) return nullptr;
    // A pool serves one size, so a size change in the stream replaces it. Its counters are saved
    // first, as they vanish with it.
    if (!pool_ || pool_->attributes().width != w || pool_->attributes().height != h) {
      if (pool_) {
        stats_.poolCreated += pool_->createdCount();
        stats_.poolReused += pool_->reusedCount();
      }
      CVPixelBufferAttributes a;
      a.width = w;
      a.height = h;
      a.pixelFormat = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
      if (CVPixelBufferPoolCreate(a, &pool_) != kCVReturnSuccess) return nullptr;
    }
    CVPixelBufferRef out;
    if (CVPixelBufferPoolCreatePixelBuffer(pool_, &out) != kCVReturnSuccess) return nullptr;
    CVPixelBufferLockBaseAddress(out, 0);
    uint8_t* y = CVPixelBufferGetBaseAddressOfPlane(out, 0);
    const size_t yStride = CVPixelBufferGetBytesPerRowOfPlane(out, 0);
    for (int r = 0; r < h; ++r) {
      // Copied row by row because the strides differ. linesize may be negative in libav, hence the
      // signed offset.
      std::memcpy(y + static_cast<size_t>(r) * yStride, frame_->data[0] + static_cast<ptrdiff_t>(r) * frame_->linesize[0],
                  static_cast<size_t>(w));
    }
    uint8_t* uv = CVPixelBufferGetBaseAddressOfPlane(out, 1);
    const size_t uvStride = CVPixelBufferGetBytesPerRowOfPlane(out, 1);
    // Rounds up like the buffer's own chroma plane: 5x3 gives 3x2 pairs.
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    for (int r = 0; r < ch; ++r) {
      const uint8_t* u = frame_->data[1] + static_cast<ptrdiff_t>(r) * frame_->linesize[1];
      const uint8_t* v = frame_->data[2] + static_cast<ptrdiff_t>(r) * frame_->linesize[2];
      uint8_t* d = uv + static_cast<size_t>(r) * uvStride;
      for (int c = 0; c < cw; ++c) {
        d[2 * c] = u[c];
        d[2 * c + 1] = v[c];
      }
    }
    CVPixelBufferUnlockBaseAddress(out, 0);
    // Counts picture bytes without row padding: 1920x1080 adds 2073600 + 960 * 540 * 2 = 3110400.
    stats_.copiedBytes += static_cast<uint64_t>(w) * h + static_cast<uint64_t>(cw) * ch * 2;
    return out;
  }

  CMVideoFormatDescriptionRef format_;
  VTDecompressionOutputCallbackRecord callback_;
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVBufferRef* packetBuffer_ = nullptr;
  CVPixelBufferPoolRef pool_;
  // The ordering matters: begin() is the oldest sample, the first to be given up.
  std::map<int64_t, Pending> pending_;  // by call serial
  int64_t nextSerial_ = 0;
  bool invalid_ = false;
  VTDecompressionSessionStats stats_;
};

OSStatus VTDecompressionSessionCreate(const CMVideoFormatDescriptionRef& format, const void* /*decoderSpecification*/,
                                      const VTDestinationImageAttributes* destination,
                                      const VTDecompressionOutputCallbackRecord* callback,
                                      VTDecompressionSessionRef* out) {
  if (!out) return kVTParameterErr;
  out->reset();
  if (!format || !callback || !callback->decompressionOutputCallback) return kVTParameterErr;
  if (format->codecType != kCMVideoCodecType_H264 && format->codecType != kCMVideoCodecType_HEVC) {
    return kVTCouldNotFindVideoDecoderErr;
  }
  // The packet builder reads four-byte length prefixes and no other size.
  if (format->parameterSets.empty() || format->nalUnitHeaderLength != 4) return kVTParameterErr;
  // A format of 0 states no preference; otherwise it must be the one that the copy step produces.
  if (destination && destination->pixelFormat != 0 &&
      destination->pixelFormat != kCVPixelFormatType_420YpCbCr8BiPlanarFullRange) {
    return kVTParameterErr;
  }
  if (static_cast<uint64_t>(format->dimensions.width) * static_cast<uint64_t>(format->dimensions.height) >
      VideoDecodeSizeLimit()) {
    return kVTVideoDecoderUnsupportedDataFormatErr;
  }
  auto session = std::make_shared<VTDecompressionSession>(format, *callback);
  // Handed out after a successful open, so callers never hold a session without a decoder.
  if (OSStatus status = session->Open(); status != noErr) return status;
  *out = std::move(session);
  return noErr;
}

OSStatus VTDecompressionSessionDecodeFrame(const VTDecompressionSessionRef& session, const CMSampleBufferRef& sample,
                                           uint32_t /*decodeFlags*/, void* sourceFrameRefCon, uint32_t* infoFlagsOut) {
  // Cleared even when the call fails; decoding is done before returning, so no asynchronous flag
  // is reported.
  if (infoFlagsOut) *infoFlagsOut = 0;
  if (!session) return kVTInvalidSessionErr;
  return session->Decode(sample, sourceFrameRefCon);
}

// Answers every pending reference, with a picture or an error, before it returns; it works on an
// invalidated session too.
OSStatus VTDecompressionSessionWaitForAsynchronousFrames(const VTDecompressionSessionRef& session) {
  if (!session) return kVTInvalidSessionErr;
  session->Drain();
  return noErr;
}

void VTDecompressionSessionInvalidate(const VTDecompressionSessionRef& session) {
  if (session) session->Invalidate();
}

// Support here means that libavcodec has a decoder for the codec; HEVC must also be allowed by the
// switch.
bool VTIsHardwareDecodeSupported(CMVideoCodecType codec) {
  if (codec == kCMVideoCodecType_H264) return avcodec_find_decoder(AV_CODEC_ID_H264) != nullptr;
  if (codec == kCMVideoCodecType_HEVC) return g_hevcAllowed.load() && avcodec_find_decoder(AV_CODEC_ID_HEVC) != nullptr;
  return false;
}

void VTSetHEVCHardwareDecodeAllowed(bool allowed) { g_hevcAllowed.store(allowed); }

void VTSetDecodeStatusOverrideForTesting(OSStatus status) { g_statusOverride.store(status); }

VTDecompressionSessionStats VTDecompressionSessionGetStats(const VTDecompressionSessionRef& session) {
  return session ? session->Stats() : VTDecompressionSessionStats{};
}

}  // namespace kivo::platform
