// The software H.264 decoder and its libavcodec core, driven on the test
// thread as the decode queue would drive them, on real libx264 streams
// checked picture by picture against a plain libavcodec decode and against
// the source pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "base/event/zvc_event_recorder.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_clock.h"
#include "platform/media/core_media.h"
#include "support/log_lines.h"
#include "video/codec/ff_h264_decoder.h"
#include "video/codec/zvc_sw_decode_common.h"
#include "video/codec/zvc_sw_video_decoder.h"
#include "video/decode_test_util.h"

namespace zvmorvik {
namespace {

using kivo::test::EncodedFrame;
using kivo::test::LogLines;
using kivo::test::X264Options;
namespace platform = kivo::platform;

// The size is 10 by 6 whole 16-pixel macroblocks, so no cropping is involved. The ultrafast preset
// codes without B-frames, which keeps packets in display order. With the default keyint of 50, a
// 120-frame clip has key frames at 0, 50 and 100.
X264Options Small(int frames, int keyint = 50) {
  X264Options o;
  o.width = 160;
  o.height = 96;
  o.frames = frames;
  o.keyint = keyint;
  o.qp = 26;
  o.preset = "ultrafast";
  return o;
}

// Both recorders are filled during pushNal itself, so a test can read them straight after a push
// without waiting. Settings such as outFormat and needSortFrame are plain fields and have to be
// set before start.
class SWDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook is a static function, so the recorded lines are shared by all tests in the process.
    // Clearing them here lets each test count log lines from zero.
    zvf_log_set_hooker(&LogLines::Hook);
    LogLines::Clear();
    delegate_ = std::make_shared<kivo::test::RecordingDecoderDelegate>();
    notify_ = std::make_shared<kivo::test::RecordingNotify>();
    decoder_ = std::make_unique<ZVCSWVideoDecoder>();
    decoder_->setDelegate(delegate_);
    decoder_->setNotifyDelegate(notify_);
    // 3 asks for the two-plane layout and 0 for the three-plane one. With needSortFrame false the
    // library runs on one thread, so a picture comes out in the push that carried it.
    decoder_->outFormat = 3;
    decoder_->needSortFrame = false;
  }
  void TearDown() override {
    // The decoder goes before the hook, so anything it logs while closing still lands in LogLines.
    decoder_.reset();
    zvf_log_set_hooker(nullptr);
    // This limit belongs to the platform layer and not to decoder_, so resetting the decoder does
    // not restore it. Setting 3840 * 2160 = 8294400 here gives every test the same starting point.
    platform::SetVideoDecodeSizeLimit(uint64_t{3840} * 2160);
  }
  // Frame numbering restarts at 0 on each call, so a second call in one test needs another base to
  // keep its timestamps apart. The assertion only shows that the push was accepted, because
  // pushNal answers 0 for undecodable data too. A failed ASSERT leaves this helper, not the
  // calling test.
  void PushAll(const std::vector<EncodedFrame>& frames, uint64_t base = 1000) {
    for (size_t i = 0; i < frames.size(); ++i) {
      ASSERT_EQ(0, decoder_->pushNal(kivo::test::ToZVSFrame(frames[i], i, base)));
    }
  }
  // Wraps raw bytes as a frame, marked as a non-key frame by default since key frames carry type
  // 0. An empty vector gives a frame object without data, which is a different case from a null
  // frame pointer.
  ZVSFramePtr Bytes(std::vector<uint8_t> bytes, int32_t type = 1) {
    auto f = std::make_shared<ZVSFrame>();
    f->frameType = type;
    f->pts = 5000;
    f->frameData = ZVCopyOnWriteBuffer(bytes.data(), bytes.size());
    return f;
  }

  std::shared_ptr<kivo::test::RecordingDecoderDelegate> delegate_;
  std::shared_ptr<kivo::test::RecordingNotify> notify_;
  std::unique_ptr<ZVCSWVideoDecoder> decoder_;
};

// A refused start must leave the library closed and the object reusable: the same decoder then
// opens for H.264 once isH265 is cleared. The event tells the two outcomes apart, 2109 for the
// refusal and 2022 for the H.264 start.
TEST_F(SWDecoderTest, StartRefusesH265AndOpensH264) {
  decoder_->isH265 = true;
  EXPECT_EQ(kVideoDecodeErrStartFailed, decoder_->start(true));
  EXPECT_EQ(1, notify_->Count(2109));
  EXPECT_EQ("Failed to enable H265 software decoding", notify_->Events().back().message);
  EXPECT_FALSE(decoder_->ffDecoderForTesting().HasInit());
  decoder_->isH265 = false;
  EXPECT_EQ(0, decoder_->start(false));
  EXPECT_EQ(1, notify_->Count(2022));
  EXPECT_EQ("Enables H264 software decoding", notify_->Events().back().message);
  EXPECT_TRUE(decoder_->ffDecoderForTesting().HasInit());
  EXPECT_EQ(1, decoder_->ffDecoderForTesting().GetThreadCount()) << "needSortFrame false decodes on one thread";
  decoder_->stop();
  EXPECT_FALSE(decoder_->ffDecoderForTesting().HasInit());
}

TEST_F(SWDecoderTest, EmptyAndCorruptFramesAreReportedAndDecodingGoesOn) {
  decoder_->start(false);
  const auto frames = kivo::test::EncodeX264(Small(3));
  // Empty: 10010003 with 2101, push still answers 0.
  EXPECT_EQ(0, decoder_->pushNal(Bytes({})));
  EXPECT_EQ(0, decoder_->pushNal(nullptr));
  EXPECT_EQ(2, notify_->Count(2101));
  // Corrupt before the first picture: 10010005, no 2101.
  EXPECT_EQ(0, decoder_->pushNal(Bytes({0, 0, 0, 1, 0x65, 0xFF, 0x13, 0x00, 0x42})));
  EXPECT_EQ(2, notify_->Count(2101));
  PushAll({frames[0]});
  // After a picture: 2101 as well.
  EXPECT_EQ(0, decoder_->pushNal(Bytes({0, 0, 0, 1, 0x41, 0x9A, 0x00, 0x13})));
  EXPECT_EQ(3, notify_->Count(2101));
  const auto entries = delegate_->Entries();
  // Five pushes give five entries in push order: two empty frames, one corrupt frame, one picture,
  // one corrupt frame.
  ASSERT_EQ(5u, entries.size());
  EXPECT_EQ(static_cast<uint64_t>(kVideoDecodeErrNoData), entries[0].error);
  EXPECT_EQ(static_cast<uint64_t>(kVideoDecodeErrNoData), entries[1].error);
  EXPECT_EQ(static_cast<uint64_t>(kVideoDecodeErrDecodeFailed), entries[2].error);
  EXPECT_EQ(0u, entries[3].error);
  // frameIndex counts delivered pictures, not pushes. The picture gets 0 although three errors
  // came before it, and the error after it carries 1, the index the next picture would have had.
  EXPECT_EQ(0u, entries[3].frameIndex);
  EXPECT_EQ(static_cast<uint64_t>(kVideoDecodeErrDecodeFailed), entries[4].error);
  EXPECT_EQ(1u, entries[4].frameIndex);
  // Pushing does not raise this counter; each outcome lowers it by one. Five outcomes therefore
  // take it from 0 to -5, and whoever queues frames has to do the adding.
  EXPECT_EQ(-5, decoder_->cacheFrameCount.load()) << "one picture or one error per push";
}

TEST_F(SWDecoderTest, ReferenceSelectionFlagReopensOnKeyFramesOnly) {
  decoder_->start(false);
  EXPECT_FALSE(decoder_->ffDecoderForTesting().AbortsOnMinorError());
  // A keyint of 3 puts key frames at 0 and 3, so frames[1] is a P frame and frames[3] is a point
  // where decoding can begin afresh.
  const auto frames = kivo::test::EncodeX264(Small(6, 3));
  auto p = kivo::test::ToZVSFrame(frames[1], 1);
  // Re-opening the library throws away its reference pictures, which a P frame still needs. The
  // flag on this frame must therefore have no effect until a key frame carries it.
  p->rpsOpen = true;
  decoder_->pushNal(kivo::test::ToZVSFrame(frames[0], 0));
  decoder_->pushNal(p);
  EXPECT_FALSE(decoder_->rpsOpenForTesting()) << "a P frame does not re-open";
  EXPECT_EQ(0u, LogLines::Count("abort decoding on minor error"));
  auto key = kivo::test::ToZVSFrame(frames[3], 3);
  // The rest of the test rests on this frame being a key frame, so it stops here if the encoder
  // placed its key frames elsewhere.
  ASSERT_EQ(0, key->frameType);
  key->rpsOpen = true;
  decoder_->pushNal(key);
  EXPECT_TRUE(decoder_->rpsOpenForTesting());
  EXPECT_TRUE(decoder_->ffDecoderForTesting().AbortsOnMinorError());
  EXPECT_EQ(1u, LogLines::Count("enable abort decoding on minor error! restart ffmpeg decoder"));
  // The three pictures are frames 0, 1 and 3. Frame 2 is never pushed, which does no harm because
  // the key frame refers to nothing before it.
  EXPECT_EQ(3u, delegate_->Pictures()) << "the re-opened library decodes from the key frame";
  // This P frame leaves rpsOpen at its default of false. The mode must stay on, since switching
  // back would also need a re-open and so a key frame.
  auto back = kivo::test::ToZVSFrame(frames[4], 4);
  decoder_->pushNal(back);
  EXPECT_TRUE(decoder_->rpsOpenForTesting());
  // The flag survives a restart: the library opens with it again.
  decoder_->start(false);
  EXPECT_TRUE(decoder_->ffDecoderForTesting().AbortsOnMinorError());
}

// Captures what the library core delivers.
struct CorePictures : IZVCVideoDecoder {
  // Copies the fields out during the callback instead of keeping the pointer. One call appends to
  // all four vectors, so the same index describes the same picture in each.
  void onDecodeDone(tagDecInfoParam* info, int32_t size) override {
    sizes.push_back(size);
    formats.push_back(info->nDataFormat);
    pts.push_back(info->nPts);
    rotations.push_back(info->nRotation);
  }
  std::vector<int32_t> sizes, formats, rotations;
  std::vector<int64_t> pts;
};

// 1080 is not a multiple of 16, so H.264 codes 1088 rows and crops 8. The expected size is that of
// the visible picture, 1920 * 1080 * 3 / 2 = 3110400 bytes, where the coded rows would give
// 3133440.
TEST(FFH264DecoderTest, FullHdPictureSizeAndFields) {
  X264Options o;
  o.width = 1920;
  o.height = 1080;
  o.frames = 1;
  o.preset = "ultrafast";
  const auto frames = kivo::test::EncodeX264(o);
  FFH264Decoder core;
  CorePictures got;
  core.SetCodecCallBack(&got);
  EXPECT_EQ(0, core.DoCodec(frames[0].bytes.data(), static_cast<int32_t>(frames[0].bytes.size()), 7, 7, 0))
      << "closed";
  // Init and DoCodec answer 1 for success and 0 for failure, the reverse of start and pushNal,
  // which answer 0 for success.
  ASSERT_EQ(1, core.Init(false));
  EXPECT_EQ(0, core.DoCodec(nullptr, 4, 0, 0, 0));
  // 1234 and 99 differ on purpose, so handing back the wrong one of the two shows in got.pts. The
  // single entry in each vector also proves that the two failed calls above delivered nothing.
  EXPECT_EQ(1, core.DoCodec(frames[0].bytes.data(), static_cast<int32_t>(frames[0].bytes.size()), 1234, 99, 90));
  EXPECT_EQ((std::vector<int32_t>{3110400}), got.sizes);
  EXPECT_EQ((std::vector<int32_t>{tagDecInfoParam::kFormatI420}), got.formats);
  EXPECT_EQ((std::vector<int64_t>{1234}), got.pts);
  EXPECT_EQ((std::vector<int32_t>{90}), got.rotations);
  EXPECT_EQ(1920, core.GetWidth());
  EXPECT_EQ(1080, core.GetHeight());
  EXPECT_EQ(0, core.GetCacheCount());
}

// The rule is not a pixel count: 1920 x 16384 passes while the far smaller 1921 x 1921 fails. A
// picture is refused when both sides exceed 1920, or when a side is zero.
TEST(FFH264DecoderTest, SizeRule) {
  struct Case {
    int w, h;
    bool ok;
  } cases[] = {{1920, 1080, true}, {3840, 1080, true}, {1920, 16384, true}, {1921, 1920, true},
               {1921, 1921, false}, {3840, 2160, false}, {0, 720, false},  {1280, 0, false}};
  for (const auto& c : cases) EXPECT_EQ(c.ok, FFH264Decoder::SizeAllowed(c.w, c.h)) << c.w << "x" << c.h;
}

TEST_F(SWDecoderTest, WidePicturePassesAndLargeSquareFailsWithTheOverflowLog) {
  decoder_->start(false);
  X264Options o;
  o.frames = 1;
  o.preset = "ultrafast";
  o.width = 3840;
  o.height = 1080;
  PushAll(kivo::test::EncodeX264(o));
  // Both sides are just above 1920, and even because 4:2:0 halves them for chroma. The new size
  // reaches a decoder that is already running, so the check must also hold when the stream changes
  // size after start.
  o.width = 1922;
  o.height = 1922;
  PushAll(kivo::test::EncodeX264(o), 2000);
  const auto entries = delegate_->Entries();
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ(0u, entries[0].error);
  EXPECT_EQ(3840, entries[0].picture.width);
  EXPECT_EQ(static_cast<uint64_t>(kVideoDecodeErrDecodeFailed), entries[1].error);
  EXPECT_EQ(1u, LogLines::Count("width or height overflow. width = 1922, height = 1922"));
}

// The stream's range picks the full or video range constant, and outFormat picks two planes or
// three. Each case builds its own decoder, so no format carries over from the case before.
TEST_F(SWDecoderTest, OutputFormatFollowsRangeAndLayout) {
  struct Case {
    bool fullrange;
    int32_t outFormat;
    platform::OSType want;
  } cases[] = {{true, 3, platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange},
               {true, 0, platform::kCVPixelFormatType_420YpCbCr8PlanarFullRange},
               {false, 3, platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange},
               {false, 0, platform::kCVPixelFormatType_420YpCbCr8Planar}};
  for (const auto& c : cases) {
    X264Options o = Small(2);
    o.fullrange = c.fullrange;
    const auto frames = kivo::test::EncodeX264(o);
    const auto reference = kivo::test::ReferenceDecode(frames);
    auto delegate = std::make_shared<kivo::test::RecordingDecoderDelegate>();
    ZVCSWVideoDecoder decoder;
    decoder.setDelegate(delegate);
    decoder.needSortFrame = false;
    decoder.outFormat = c.outFormat;
    decoder.start(false);
    for (size_t i = 0; i < frames.size(); ++i) decoder.pushNal(kivo::test::ToZVSFrame(frames[i], i));
    const auto entries = delegate->Entries();
    ASSERT_EQ(2u, entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(c.want, entries[i].format) << c.fullrange << "/" << c.outFormat;
      // The recorded picture has to equal the reference in both layouts, so a mistake in
      // interleaving the chroma for outFormat 3 would show here.
      EXPECT_EQ(reference.at(static_cast<int64_t>(i)), entries[i].picture);
      EXPECT_EQ(entries[i].pts, entries[i].dts);
    }
  }
}

// The name becomes the last part of the gtest test name, so it must be unique and made of letters,
// digits or underscores. sort is copied to needSortFrame and turns on frame threading.
struct StreamCase {
  const char* name;
  X264Options options;
  bool sort;
};

class SWDecoderStreamTest : public SWDecoderTest, public ::testing::WithParamInterface<StreamCase> {};

// Every picture is bit-identical to a plain libavcodec decode of the same
// packets, at least 35 dB from the source, with the frame's pts as pts and
// dts and its rotation.
TEST_P(SWDecoderStreamTest, PicturesMatchThePlainDecodeAndTheSource) {
  const auto& c = GetParam();
  const auto frames = kivo::test::EncodeX264(c.options);
  const auto reference = kivo::test::ReferenceDecode(frames);
  // Has to precede start, which opens the library with the thread mode this flag selects.
  decoder_->needSortFrame = c.sort;
  decoder_->outFormat = 0;
  decoder_->start(false);
  for (size_t i = 0; i < frames.size(); ++i) {
    auto f = kivo::test::ToZVSFrame(frames[i], i);
    // Distinct for every frame of the stream, so a picture given another
    // frame's rotation shows whatever the library's picture delay is.
    f->rotation = static_cast<uint32_t>(frames[i].pts % 251);
    decoder_->pushNal(f);
  }
  const auto entries = delegate_->Entries();
  EXPECT_EQ(0u, delegate_->Errors());
  // Read before stop, which drops the packets still inside. With frame threading the last pictures
  // are not out yet: if 3 of 120 packets are held, 117 entries are expected. On one thread held is
  // 0.
  const int held = decoder_->ffDecoderForTesting().GetCacheCount();
  EXPECT_EQ(frames.size(), entries.size() + static_cast<size_t>(held));
  decoder_->stop();
  EXPECT_EQ(-static_cast<int64_t>(frames.size()), decoder_->cacheFrameCount.load())
      << "packets dropped inside the library at stop leave the count too";
  std::set<int64_t> seen;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // Turns the timestamp back into the source picture number, with 1000 as base and 40 ms per
    // picture. In the loss stream packet 20 is source picture 22: its pts is 1000 + 22 * 40 =
    // 1880, which gives n = 22, while its frameIndex stays 20.
    const int64_t n = (static_cast<int64_t>(e.pts) - 1000) / 40;
    ASSERT_TRUE(seen.insert(n).second) << "picture " << n << " delivered twice";
    EXPECT_EQ(e.pts, e.dts);
    EXPECT_EQ(i, e.frameIndex);
    EXPECT_EQ(static_cast<uint8_t>(n % 251), e.rotation) << "picture " << n;
    ASSERT_TRUE(reference.count(n));
    EXPECT_EQ(reference.at(n), e.picture) << "picture " << n;
    // The reference comes from libavcodec as well, so a fault common to both decodes would pass
    // the comparison above. Measuring against the regenerated source picture closes that gap.
    EXPECT_GE(kivo::test::Psnr(kivo::test::PatternPicture(c.options.width, c.options.height, static_cast<int>(n)),
                               e.picture),
              35.0)
        << "picture " << n;
  }
}

// Pictures 20 and 21 are left out of a 60-picture stream. The keyint of 100 lies beyond the end,
// so no regular key frame hides the gap, and four references leave room for picture 19 to be kept
// past it.
X264Options Loss() {
  X264Options o = Small(60, 100);
  o.refs = 4;
  o.lossAt = 20;
  o.lossCount = 2;
  return o;
}

// Baseline and FrameThreaded use the same stream options and differ only in sort, so a failure in
// just one of them points at the threading mode.
INSTANTIATE_TEST_SUITE_P(Streams, SWDecoderStreamTest,
                         ::testing::Values(StreamCase{"Baseline", Small(120), false},
                                           StreamCase{"RecoveredFromLoss", Loss(), false},
                                           StreamCase{"FrameThreaded", Small(120), true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Guards the RecoveredFromLoss case above, which would prove little if the encoder answered the
// loss with a key frame. Packets 0 to 19 keep their numbers and 20 and 21 are gone, so index 20
// holds the picture with pts 22.
TEST(FFH264DecoderTest, LossRecoveryStreamReallyRefersBehindTheGap) {
  const auto frames = kivo::test::EncodeX264(Loss());
  // The frames after the gap are P frames, not a new key frame.
  ASSERT_EQ(58u, frames.size());
  EXPECT_FALSE(frames[20].key);
  EXPECT_EQ(22, frames[20].pts);
}

// Frame threading: each picture comes out once, at most the library's
// worker count behind its packet; the count of packets held always matches.
TEST(FFH264DecoderTest, FrameThreadingLagsByAtMostTheWorkerCount) {
  const auto frames = kivo::test::EncodeX264(Small(300, 60));
  FFH264Decoder core;
  CorePictures got;
  core.SetCodecCallBack(&got);
  ASSERT_EQ(1, core.Init(true));
  // The count depends on the machine, so the test asks for at least one worker and uses the actual
  // number as the bound.
  const int threads = core.GetThreadCount();
  EXPECT_GE(threads, 1);
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(1, core.DoCodec(frames[i].bytes.data(), static_cast<int32_t>(frames[i].bytes.size()), frames[i].pts, 0, 0));
    const int64_t pushed = static_cast<int64_t>(i) + 1;
    // Packets pushed minus pictures delivered must equal the cache count after each packet. With
    // 10 packets in and 7 pictures out, it has to be 3.
    ASSERT_EQ(pushed - static_cast<int64_t>(got.pts.size()), core.GetCacheCount()) << "after packet " << i;
    ASSERT_LE(core.GetCacheCount(), threads);
  }
  // Runs over the delivered pictures only, since the last packets may still be inside the library.
  // The source pts run 0, 1, 2 and so on, so the k-th picture must carry k.
  for (size_t k = 0; k < got.pts.size(); ++k) EXPECT_EQ(static_cast<int64_t>(k), got.pts[k]) << "in order, once";
  // Closing drops whatever was still held, and the count must follow, or a later Init would begin
  // with packets that no longer exist.
  core.UnInit();
  EXPECT_EQ(0, core.GetCacheCount());
}

TEST(FFH264DecoderTest, SingleThreadYieldsEachPictureInItsOwnPush) {
  const auto frames = kivo::test::EncodeX264(Small(40, 20));
  FFH264Decoder core;
  CorePictures got;
  core.SetCodecCallBack(&got);
  ASSERT_EQ(1, core.Init(false));
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(1, core.DoCodec(frames[i].bytes.data(), static_cast<int32_t>(frames[i].bytes.size()), frames[i].pts, 0, 0));
    // Exactly one more picture after each packet rules out both a delay and a double delivery,
    // which an end total of 40 could not.
    ASSERT_EQ(i + 1, got.pts.size());
    EXPECT_EQ(frames[i].pts, got.pts.back());
    EXPECT_EQ(0, core.GetCacheCount());
  }
}

// Damaged streams never crash, every push ends in one picture or one
// 10010005 error, and the library's count stays within its bound.
TEST_F(SWDecoderTest, DamagedStreamsStayBalanced) {
  const auto frames = kivo::test::EncodeX264(Small(30, 10));
  // The fixed seed makes mt19937 yield the same sequence on each run, so the same bits are flipped
  // and a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> damaged;
  // The three treatments rotate: intact, cut in half, eight bit flips. Key frames sit at 0, 10 and
  // 20, so one is left intact, one is truncated and one gets flipped bits.
  for (size_t i = 0; i < frames.size(); ++i) {
    auto bytes = frames[i].bytes;
    if (i % 3 == 1) bytes.resize(bytes.size() / 2);  // truncated
    if (i % 3 == 2) {
      for (int k = 0; k < 8; ++k) bytes[rng() % bytes.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    }
    damaged.push_back(std::move(bytes));
  }
  // An SPS claiming 8192 x 8192, with its PPS and an IDR slice.
  kivo::test::SpsFields sps;
  // The SPS stores sizes in 16-pixel macroblocks minus one, so 511 means (511 + 1) * 16 = 8192.
  sps.width_mbs_minus1 = 511;
  sps.height_map_units_minus1 = 511;
  damaged.push_back(kivo::test::Concat({kivo::test::MakeSps(sps), kivo::test::MakePps({}), kivo::test::MakeSlice({})}));
  // Runs the same packets through a fresh decoder with rpsOpen off and on. When on, the key frame
  // at index 0 re-opens the library in its stricter mode.
  for (bool abortOnMinor : {false, true}) {
    auto delegate = std::make_shared<kivo::test::RecordingDecoderDelegate>();
    ZVCSWVideoDecoder decoder;
    decoder.setDelegate(delegate);
    decoder.needSortFrame = false;
    decoder.start(false);
    for (size_t i = 0; i < damaged.size(); ++i) {
      auto f = std::make_shared<ZVSFrame>();
      // Marks 0, 10, 20 and 30 as key frames, matching the keyint of 10 even where the data is
      // damaged. Index 30 is the oversized picture appended last.
      f->frameType = i % 10 == 0 ? 0 : 1;
      f->rpsOpen = abortOnMinor;
      f->pts = 1000 + 40 * i;
      f->frameData = ZVCopyOnWriteBuffer(damaged[i].data(), damaged[i].size());
      EXPECT_EQ(0, decoder.pushNal(f));
      ASSERT_EQ(i + 1, delegate->Entries().size()) << "push " << i;
      EXPECT_GE(decoder.ffDecoderForTesting().GetCacheCount(), 0);
      EXPECT_LE(decoder.ffDecoderForTesting().GetCacheCount(), 16);
    }
    for (const auto& e : delegate->Entries()) {
      if (e.error != 0) {
        // No buffer here is empty, so the no-data error must not appear; damage has to surface as
        // a decode failure.
        EXPECT_EQ(static_cast<uint64_t>(kVideoDecodeErrDecodeFailed), e.error);
      }
    }
    EXPECT_EQ(static_cast<uint64_t>(kVideoDecodeErrDecodeFailed), delegate->Entries().back().error)
        << "the 8192 x 8192 picture is refused";
    // The balance checks would also hold if every push failed or every push succeeded. Asking for
    // both kinds shows that the damage was noticed and that decoding recovered.
    EXPECT_GT(delegate->Errors(), 0u);
    EXPECT_GT(delegate->Pictures(), 0u);
  }
}

// A 4:2:2 picture is written as 4:2:0 from its even chroma rows; a picture
// without planes is an error, not a delivery.
TEST(SWPictureStageTest, ChromaOf422ComesFromTheEvenRows) {
  // Chroma in 4:2:2 has half the width but full height, so each chroma plane is 4 x 6 here and
  // must shrink to 4 x 3.
  const int w = 8, h = 6;
  std::vector<uint8_t> y(w * h, 100), u(4 * h), v(4 * h);
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < 4; ++c) {
      // The value encodes its own position: row 2 starts at 20 and row 3 at 30. Output row 1 must
      // start with 20; averaging the two rows would give 25. U stays within 0 to 53 and V within
      // 147 to 200, so swapped planes show as well.
      u[r * 4 + c] = static_cast<uint8_t>(10 * r + c);
      v[r * 4 + c] = static_cast<uint8_t>(200 - 10 * r - c);
    }
  }
  tagDecInfoParam info;
  info.pYBuf = y.data();
  info.pUBuf = u.data();
  info.pVBuf = v.data();
  info.nYStride = w;
  info.nUStride = info.nVStride = 4;
  info.nWidth = w;
  info.nHeight = h;
  info.nDataFormat = tagDecInfoParam::kFormatJ422;
  const platform::CMSampleTimingInfo timing{platform::CMTimeMake(1, 1000), platform::CMTimeMake(0, 1000),
                                            platform::kCMTimeInvalid};
  for (int32_t outFormat : {0, 3}) {
    auto sample = MakeDecodedSample(info, outFormat, &ZVCSWVideoDecoder::createPixelBuffer, timing);
    ASSERT_TRUE(sample);
    auto image = platform::CMSampleBufferGetImageBuffer(sample);
    EXPECT_EQ(outFormat == 0 ? platform::kCVPixelFormatType_420YpCbCr8PlanarFullRange
                             : platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
              image->pixelFormat());
    const auto p = kivo::test::FromPixelBuffer(image);
    for (int r = 0; r < h / 2; ++r) {
      for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(u[2 * r * 4 + c], p.u[r * 4 + c]);
        EXPECT_EQ(v[2 * r * 4 + c], p.v[r * 4 + c]);
      }
    }
  }
  // The format is still a supported one, so the missing plane alone has to make the conversion
  // return an empty sample.
  info.pUBuf = nullptr;
  EXPECT_FALSE(MakeDecodedSample(info, 3, &ZVCSWVideoDecoder::createPixelBuffer, timing));
  auto delegate = std::make_shared<kivo::test::RecordingDecoderDelegate>();
  ZVCSWVideoDecoder decoder;
  decoder.setDelegate(delegate);
  info.nDataFormat = tagDecInfoParam::kFormatUnsupported;
  // Called directly, without start or a push, to exercise the delivery step alone. It must turn a
  // picture it cannot convert into exactly one error entry.
  decoder.callDecodeResult(&info, 0);
  ASSERT_EQ(1u, delegate->Entries().size());
  EXPECT_EQ(static_cast<uint64_t>(kVideoDecodeErrDecodeFailed), delegate->Entries()[0].error);
  EXPECT_EQ(-1, decoder.cacheFrameCount.load()) << "an undeliverable picture still leaves the count";
}

class FailureEvents : public ZVIEventRecorderDelegate {
 public:
  void onEventMsg(ZVCEventMsg msg) override {
    // The recorder also carries other events, so only 4013 is kept. param1 and param2 grow
    // together and share an index.
    if (msg.event_id() == 4013) {
      param1.push_back(msg.uint32_param1());
      param2.push_back(msg.uint32_param2());
    }
  }
  std::vector<uint32_t> param1, param2;
};

TEST_F(SWDecoderTest, FailuresAreReportedOncePerInterval) {
  FakeClock clock;
  SetClockSourceForTesting(&clock);
  auto events = std::make_shared<FailureEvents>();
  ZVCEventRecorder::getInstance()->addEventListener("18446744073709551615", events);
  decoder_->start(false);
  // The failures fall at 0, 100 and so on up to 1900 ms, all within one report interval. Only the
  // first is reported at once, with a count of 1.
  for (int i = 0; i < 20; ++i) {
    decoder_->pushNal(Bytes({0, 0, 0, 1, 0x41, 0x9A, 0x00, 0x13}));
    clock.AdvanceMs(100);
  }
  EXPECT_EQ((std::vector<uint32_t>{1}), events->param2);
  clock.AdvanceMs(1200);  // 3100 ms after the first report
  decoder_->pushNal(Bytes({0, 0, 0, 1, 0x41, 0x9A, 0x00, 0x13}));
  // The 19 failures held back after the first report are not lost: they are added to the new one,
  // which gives 19 + 1 = 20.
  EXPECT_EQ((std::vector<uint32_t>{1, 20}), events->param2);
  EXPECT_EQ((std::vector<uint32_t>{0, 0}), events->param1);
  // The recorder is a process-wide singleton, so the listener has to be taken out under the key it
  // was added with, or it would go on receiving events from later tests.
  ZVCEventRecorder::getInstance()->removeEventListener("18446744073709551615", events);
  // The clock is a local of this test while decoder_ belongs to the fixture and would outlive it.
  // The decoder is destroyed first, then the clock source is detached, so nothing can read a dead
  // clock.
  decoder_.reset();
  SetClockSourceForTesting(nullptr);
}

}  // namespace
}  // namespace zvmorvik
