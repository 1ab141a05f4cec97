// The format-description checks and the decompression session of the
// platform stand-in, on real streams (x264, and x265 through libavcodec).
#include <gtest/gtest.h>

#include <map>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "platform/media/parameter_sets.h"
#include "platform/media/video_toolbox.h"
#include "video/codec/zvc_hw_video_decoder.h"
#include "video/codec/zvc_video_codec_utils.h"
#include "video/codec/zvc_video_codec_utils_testing.h"
#include "video/codec/zvc_video_decoder_util.h"
#include "video/decode_test_util.h"

namespace zvmorvik {
namespace {

namespace platform = kivo::platform;
using kivo::test::EncodedFrame;

// One encoded frame taken apart: the parameter sets alone, for a format description, and the whole
// frame in length-prefixed form, for a decode session.
struct Split {
  std::vector<std::vector<uint8_t>> sets;
  std::vector<uint8_t> avcc;  // every NAL unit with a 4-byte length
};

Split SplitFrame(const std::vector<uint8_t>& bytes, bool hevc) {
  ZVSFrame frame;
  frame.codecId = hevc ? 1 : 0;
  frame.frameData = ZVCopyOnWriteBuffer(bytes.data(), bytes.size());
  Split s;
  // Kinds from 3 upwards are taken as parameter sets. They go into sets and also stay in avcc, so
  // a caller that wants slices only has to filter again.
  ZVCVideoDecoderUtil::enumAllNal(frame, [&](const uint8_t* nal, int64_t len, int32_t kind) {
    if (kind >= 3) s.sets.emplace_back(nal, nal + len);
    const uint32_t n = static_cast<uint32_t>(len);
    // The length is written with its high byte first: 300 becomes 0, 0, 1, 44.
    s.avcc.insert(s.avcc.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                 static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    s.avcc.insert(s.avcc.end(), nal, nal + len);
  });
  return s;
}

platform::OSStatus Describe(const std::vector<std::vector<uint8_t>>& sets, bool hevc,
                            platform::CMVideoFormatDescriptionRef* out, int nalLength = 4) {
  // The pointer array borrows from sets and holds no bytes of its own, so it is good only while
  // sets is unchanged, which covers the call below.
  std::vector<const uint8_t*> p;
  std::vector<size_t> n;
  for (const auto& s : sets) {
    p.push_back(s.data());
    n.push_back(s.size());
  }
  return hevc ? platform::CMVideoFormatDescriptionCreateFromHEVCParameterSets(p.size(), p.data(), n.data(), nalLength, out)
              : platform::CMVideoFormatDescriptionCreateFromH264ParameterSets(p.size(), p.data(), n.data(), nalLength, out);
}

TEST(FormatDescriptionTest, ReadsTheCroppedSizeAndChecksTheSets) {
  kivo::test::X264Options o;
  o.width = 640;
  o.height = 360;  // 23 macroblock rows, cropped by 8
  o.frames = 1;
  const Split s = SplitFrame(kivo::test::EncodeX264(o)[0].bytes, false);
  ASSERT_EQ(2u, s.sets.size());
  platform::CMVideoFormatDescriptionRef format;
  ASSERT_EQ(platform::noErr, Describe(s.sets, false, &format));
  EXPECT_EQ(640, format->dimensions.width);
  EXPECT_EQ(360, format->dimensions.height);
  EXPECT_NE(platform::noErr, Describe({s.sets[0]}, false, &format)) << "PPS missing";
  // The variable still held the good description from before, so this shows that a failed call
  // also clears its output.
  EXPECT_FALSE(format);
  EXPECT_NE(platform::noErr, Describe({s.sets[1], s.sets[1]}, false, &format)) << "SPS missing";
  EXPECT_NE(platform::noErr, Describe(s.sets, false, &format, 2)) << "only 4-byte lengths";
  EXPECT_NE(platform::noErr, Describe(s.sets, true, &format)) << "H.264 sets are no HEVC sets";
  // The picture has 640 * 360 = 230400 pixels, so a limit of 230399 is the largest that must
  // refuse it. The limit outlasts the call, hence the new value set below for whatever runs next.
  platform::SetVideoDecodeSizeLimit(640 * 360 - 1);
  EXPECT_EQ(platform::kCMFormatDescriptionError_ValueNotAvailable, Describe(s.sets, false, &format));
  platform::SetVideoDecodeSizeLimit(uint64_t{3840} * 2160);
}

TEST(FormatDescriptionTest, TruncatedOrHostileSpsNeverReadsOutside) {
  kivo::test::X264Options o;
  o.frames = 1;
  const Split s = SplitFrame(kivo::test::EncodeX264(o)[0].bytes, false);
  const auto& sps = s.sets[0];
  for (size_t n = 0; n < sps.size(); ++n) {
    // Each prefix, from empty to one byte short, gets a vector of its own length, so a read past
    // the cut leaves the vector's contents instead of landing on the rest of the SPS. A prefix may
    // still parse if the size comes before the cut; then the width has to be positive.
    std::vector<uint8_t> cut(sps.begin(), sps.begin() + static_cast<long>(n));
    const auto size = platform::ParseH264SpsSize(cut.data(), cut.size());
    if (size) {
      EXPECT_GT(size->width, 0);
    }
  }
  // An SPS claiming 65536 x 65536 macroblocks is refused, not multiplied.
  const std::vector<uint8_t> huge = {0x67, 0x42, 0x00, 0x1E, 0xF4, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40};
  const auto size = platform::ParseH264SpsSize(huge.data(), huge.size());
  if (size) {
    // Either outcome passes: no size at all, or one within this bound. The cast comes before the
    // multiplication so that the product is formed in 64 bits.
    EXPECT_LE(static_cast<uint64_t>(size->width) * size->height, uint64_t{65535} * 65535);
  }
}

// Session with a counting callback: every reference comes back once.
struct Counter {
  // Keyed by the frame reference, so the map's size tells how many different frames came back and
  // each value how often.
  std::map<intptr_t, int> calls;
  std::map<intptr_t, platform::OSStatus> status;
  int pictures = 0;
};

void CountingCallback(void* refCon, void* frameRef, platform::OSStatus status, uint32_t, platform::CVImageBufferRef image,
                      platform::CMTime, platform::CMTime) {
  auto* c = static_cast<Counter*>(refCon);
  // The reference is a plain number that Decode turned into a pointer; it is converted back and
  // never dereferenced.
  const auto id = reinterpret_cast<intptr_t>(frameRef);
  ++c->calls[id];
  c->status[id] = status;
  if (image) ++c->pictures;
}

class SessionTest : public ::testing::Test {
 protected:
  // The format comes from the first frame's parameter sets, so frames must not be empty and the
  // first one has to carry its sets. The session gets the address of counter_, which the callback
  // writes to for as long as the session delivers.
  void Open(const std::vector<EncodedFrame>& frames) {
    frames_ = frames;
    const Split first = SplitFrame(frames[0].bytes, false);
    ASSERT_EQ(platform::noErr, Describe(first.sets, false, &format_));
    platform::VTDecompressionOutputCallbackRecord cb{&CountingCallback, &counter_};
    ASSERT_EQ(platform::noErr, platform::VTDecompressionSessionCreate(format_, nullptr, nullptr, &cb, &session_));
  }
  // Wraps the bytes as a sample with one entry of the full size and submits it. The return value
  // tells only whether the session took the frame; how the decoding went arrives through the
  // callback under the same id.
  platform::OSStatus Decode(const std::vector<uint8_t>& avcc, intptr_t id) {
    platform::CMBlockBufferRef block;
    platform::CMBlockBufferCreateWithMemoryBlock(avcc.data(), avcc.size(), &block);
    platform::CMSampleBufferRef sample;
    const size_t size = avcc.size();
    platform::CMSampleBufferCreate(block, true, format_, 1, 0, nullptr, 1, &size, &sample);
    return platform::VTDecompressionSessionDecodeFrame(session_, sample, 0, reinterpret_cast<void*>(id), nullptr);
  }
  std::vector<EncodedFrame> frames_;
  platform::CMVideoFormatDescriptionRef format_;
  platform::VTDecompressionSessionRef session_;
  Counter counter_;
};

TEST_F(SessionTest, EveryReferenceIsCalledBackExactlyOnceOnBFrameStreams) {
  kivo::test::X264Options o;
  o.width = 160;
  o.height = 96;
  o.frames = 50;
  // B-frames make the decoding order differ from the display order, so the session has pictures to
  // reorder and could lose or repeat a reference.
  o.bframes = 3;
  o.keyint = 25;
  Open(kivo::test::EncodeX264(o));
  for (size_t i = 0; i < frames_.size(); ++i) {
    // Key frames without their sets: the session puts the format's in front.
    Split s = SplitFrame(frames_[i].bytes, false);
    // The first frame keeps its sets. With a key interval of 25 in 50 frames, at least one later
    // key frame goes through this branch.
    if (frames_[i].key && i > 0) {
      ZVSFrame f;
      f.frameData = ZVCopyOnWriteBuffer(frames_[i].bytes.data(), frames_[i].bytes.size());
      std::vector<uint8_t> slicesOnly;
      ZVCVideoDecoderUtil::enumAllNal(f, [&](const uint8_t* nal, int64_t len, int32_t kind) {
        if (kind >= 3) return;
        const uint32_t n = static_cast<uint32_t>(len);
        slicesOnly.insert(slicesOnly.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
        slicesOnly.insert(slicesOnly.end(), nal, nal + len);
      });
      s.avcc = slicesOnly;
    }
    // Ids start at 1, so no frame is submitted with a null reference.
    ASSERT_EQ(platform::noErr, Decode(s.avcc, static_cast<intptr_t>(i + 1)));
  }
  // Callbacks may still be due after the last submission, and the counter has no lock, so the test
  // waits before it reads the results.
  platform::VTDecompressionSessionWaitForAsynchronousFrames(session_);
  // As many ids as frames means none is lost; a count of one for each id means none is repeated.
  ASSERT_EQ(frames_.size(), counter_.calls.size());
  for (const auto& [id, n] : counter_.calls) EXPECT_EQ(1, n) << "reference " << id;
  EXPECT_EQ(static_cast<int>(frames_.size()), counter_.pictures);
}

// Tells two kinds of failure apart: damaged data is accepted and reported through the callback,
// whereas a session that returns an error on submission must not call back for that frame.
TEST_F(SessionTest, BadDataIsCalledBackAndRefusedFramesAreNot) {
  kivo::test::X264Options o;
  o.width = 160;
  o.height = 96;
  o.frames = 3;
  Open(kivo::test::EncodeX264(o));
  // A length prefix running past the sample.
  const std::vector<uint8_t> broken = {0, 0, 0, 9, 0x65, 0x88};
  EXPECT_EQ(platform::noErr, Decode(broken, 1));
  // Read without waiting, so the callback has to have run by the time Decode returns. Without a
  // call the map would yield 0, which fails the check as well.
  EXPECT_EQ(platform::kVTVideoDecoderBadDataErr, counter_.status[1]);
  platform::VTSetDecodeStatusOverrideForTesting(platform::kVTVideoDecoderMalfunctionErr);
  EXPECT_EQ(platform::kVTVideoDecoderMalfunctionErr, Decode(SplitFrame(frames_[0].bytes, false).avcc, 2));
  // The override is cleared before the session is invalidated, so the next refusal comes from the
  // invalid session and not from the forced status.
  platform::VTSetDecodeStatusOverrideForTesting(0);
  platform::VTDecompressionSessionInvalidate(session_);
  EXPECT_EQ(platform::kVTInvalidSessionErr, Decode(SplitFrame(frames_[0].bytes, false).avcc, 3));
  // Uses count because indexing the map would create the very entry whose absence is being
  // checked.
  EXPECT_EQ(0u, counter_.calls.count(2));
  EXPECT_EQ(0u, counter_.calls.count(3));
}

// HEVC end to end through the hardware decoder: x265 (through libavcodec)
// encodes, the decoder's pictures match a plain HEVC decode.
TEST(HevcDecodeTest, HardwareDecoderDecodesAnX265Stream) {
  const AVCodec* encoder = avcodec_find_encoder_by_name("libx265");
  if (!encoder) GTEST_SKIP() << "libavcodec has no libx265 encoder";
  // An empty array stands in for the H.265 black list, so the outcome does not depend on entries
  // from elsewhere. The skip above returns before this point and has nothing to undo; the null at
  // the end of the test takes the replacement out again.
  setH265BlackListSourceForTesting([](const std::string&) { return Json::Value(Json::arrayValue); });
  AVCodecContext* enc = avcodec_alloc_context3(encoder);
  enc->width = 192;
  enc->height = 112;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->time_base = {1, 25};
  enc->gop_size = 10;
  // Without B-frames the decoding order is the display order, which is why the decoder below can
  // run with needSortFrame off.
  enc->max_b_frames = 0;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "preset", "ultrafast", 0);
  // repeat-headers puts the parameter sets into the stream at key frames. Both decoders below are
  // given only packet bytes, never the encoder's extradata, so they depend on this.
  av_dict_set(&opts, "x265-params", "log-level=none:repeat-headers=1:bframes=0", 0);
  ASSERT_EQ(0, avcodec_open2(enc, encoder, &opts));
  // avcodec_open2 leaves the options it did not use in the dictionary, which the caller has to
  // free.
  av_dict_free(&opts);
  AVFrame* pic = av_frame_alloc();
  pic->format = AV_PIX_FMT_YUV420P;
  pic->width = 192;
  pic->height = 112;
  av_frame_get_buffer(pic, 0);
  AVPacket* pkt = av_packet_alloc();
  std::vector<EncodedFrame> frames;
  // Takes every packet that is ready, which may be none: the encoder can hold pictures back and
  // release several later.
  auto take = [&] {
    while (avcodec_receive_packet(enc, pkt) == 0) {
      frames.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), (pkt->flags & AV_PKT_FLAG_KEY) != 0,
                        pkt->pts});
      av_packet_unref(pkt);
    }
  };
  for (int i = 0; i < 12; ++i) {
    // The encoder may still hold a reference to the buffer of the previous picture; this call
    // swaps in a fresh one in that case, so drawing does not alter a picture still being encoded.
    av_frame_make_writable(pic);
    kivo::test::DrawTestPattern(192, 112, i, pic->data, pic->linesize);
    pic->pts = i;
    avcodec_send_frame(enc, pic);
    take();
  }
  // A null frame starts the flush, after which the packets held back can be received.
  avcodec_send_frame(enc, nullptr);
  take();
  av_packet_free(&pkt);
  av_frame_free(&pic);
  avcodec_free_context(&enc);
  ASSERT_GE(frames.size(), 12u);

  // Reference: plain libavcodec HEVC decoding.
  std::map<int64_t, kivo::test::Picture> reference;
  {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // A single thread avoids the extra output delay of frame threading, which matters because
    // pictures are collected only right after each packet.
    ctx->thread_count = 1;
    ASSERT_EQ(0, avcodec_open2(ctx, codec, nullptr));
    AVPacket* p = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    for (const auto& e : frames) {
      av_new_packet(p, static_cast<int>(e.bytes.size()));
      std::memcpy(p->data, e.bytes.data(), e.bytes.size());
      p->pts = e.pts;
      avcodec_send_packet(ctx, p);
      av_packet_unref(p);
      while (avcodec_receive_frame(ctx, f) == 0) {
        kivo::test::Picture out;
        out.width = f->width;
        out.height = f->height;
        // A line in the frame can be longer than the picture is wide, so rows are copied one at a
        // time and the padding is left out. The chroma planes have half the width and half the
        // rows: 96 x 56 for 192 x 112.
        for (int r = 0; r < f->height; ++r) out.y.insert(out.y.end(), f->data[0] + r * f->linesize[0], f->data[0] + r * f->linesize[0] + f->width);
        for (int r = 0; r < f->height / 2; ++r) {
          out.u.insert(out.u.end(), f->data[1] + r * f->linesize[1], f->data[1] + r * f->linesize[1] + f->width / 2);
          out.v.insert(out.v.end(), f->data[2] + r * f->linesize[2], f->data[2] + r * f->linesize[2] + f->width / 2);
        }
        // Keyed by pts, which the encoder was given as the picture number, so the pictures can be
        // matched without relying on output order.
        reference[f->pts] = std::move(out);
      }
    }
    av_frame_free(&f);
    av_packet_free(&p);
    avcodec_free_context(&ctx);
  }

  auto delegate = std::make_shared<kivo::test::RecordingDecoderDelegate>();
  ZVCHWVideoDecoder decoder;
  decoder.setDelegate(delegate);
  decoder.outFormat = 3;
  decoder.needSortFrame = false;
  ASSERT_EQ(0, decoder.start(true));
  for (size_t i = 0; i < frames.size(); ++i) {
    auto f = kivo::test::ToZVSFrame(frames[i], i);
    // 1 marks HEVC, the same value that SplitFrame sets.
    f->codecId = 1;
    EXPECT_EQ(0, decoder.pushNal(f)) << "frame " << i;
  }
  // A gop size of 10 gives the 12 pictures a second key frame with repeated sets; unchanged sets
  // must not make the decoder build another session.
  EXPECT_EQ(1u, decoder.sessionBuildsForTesting());
  decoder.stop();
  const auto entries = delegate->Entries();
  ASSERT_EQ(frames.size(), entries.size());
  for (const auto& e : entries) {
    ASSERT_EQ(0u, e.error);
    EXPECT_EQ(1, e.codec);
    // Turns the output time back into the picture number, taking picture i as stamped 1000 + 40 *
    // i: a pts of 1120 looks up reference 3. A number with no reference makes at() throw, so a
    // wrong time stamp fails the test too.
    EXPECT_TRUE(e.picture == reference.at(static_cast<int64_t>((e.pts - 1000) / 40)));
  }
  setH265BlackListSourceForTesting(nullptr);
}

}  // namespace
}  // namespace zvmorvik
