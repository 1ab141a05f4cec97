// H.265 decoding through the app's decoder factory: the contract with the
// app's decoder (scripted doubles that report when and how the test says),
// and real libx265 streams through the test factory, whose decoders report
// from their own thread.
#include <gtest/gtest.h>

#include <thread>

#include "base/log/zvc_log.h"
#include "support/log_lines.h"
#include "support/test_support.h"
#include "video/codec/zvc_sw_h265_video_decoder.h"
#include "video/decode_test_util.h"
#include "video/hevc_fixtures.h"

namespace zvmorvik {
namespace {

using kivo::test::LogLines;
namespace platform = kivo::platform;

// Takes every frame and reports only when the test asks.
class ScriptedDecoder : public IZVMorvikVideoDecoder {
 public:
  bool Init() override {
    ++inits;
    return initResult;
  }
  void UnInit() override { ++uninits; }
  void SetCallback(IZVMorvikVideoDecoderCallback* cb) override { callback = cb; }
  // Records the frame before answering, so a refused frame still shows up in `pushed` and `types`.
  // The bytes are ignored, which is why the tests can pass the same dummy unit each time.
  bool Decode(const uint8_t*, uint32_t, int64_t pts, int64_t, uint32_t frameType) override {
    pushed.push_back(pts);
    types.push_back(frameType);
    return decodeResult;
  }
  // A flat picture of the given size, luma = pts % 251.
  void Report(int64_t pts, int width = 16, int height = 16) {
    // The modulus keeps the luma within a byte and ties the picture to its pts: 1080 gives 1080 -
    // 4 * 251 = 76. The planes live only for this call, so the receiver has to be done with them
    // when OnDecodeDone returns.
    std::vector<uint8_t> y(static_cast<size_t>(width) * height, static_cast<uint8_t>(pts % 251));
    // Chroma sizes round up, so an odd width or height still gets its last column or row; 16x16
    // luma has 8x8 chroma.
    std::vector<uint8_t> uv(static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2), 128);
    morvik::DecodedData d;
    d.y = y.data();
    d.u = uv.data();
    d.v = uv.data();
    d.yStride = width;
    d.uStride = d.vStride = (width + 1) / 2;
    d.width = width;
    d.height = height;
    d.pts = pts;
    // Runs on whichever thread called Report, and needs the callback that start() installs.
    callback->OnDecodeDone(d, 0);
  }
  bool initResult = true;
  bool decodeResult = true;
  int inits = 0, uninits = 0;
  IZVMorvikVideoDecoderCallback* callback = nullptr;
  std::vector<int64_t> pushed;
  std::vector<uint32_t> types;
};

// Counts creations and hand-backs for the tests. `last` is a plain pointer to the newest decoder
// and dangles once destroyHEVCDecoder has deleted it, so tests must not touch it after releasing
// the codec object that used it.
class ScriptedFactory : public ZVMorvikDecoderFactoryInterface {
 public:
  IZVMorvikVideoDecoder* createHEVCDecoder() override {
    // Counted before the `makes` check, so a request answered with null is counted as well.
    ++created;
    if (!makes) return nullptr;
    auto* d = new ScriptedDecoder;
    d->initResult = initResult;
    last = d;
    return d;
  }
  void destroyHEVCDecoder(IZVMorvikVideoDecoder* d) override {
    ++destroyed;
    delete d;
  }
  bool makes = true;
  bool initResult = true;
  int created = 0, destroyed = 0;
  ScriptedDecoder* last = nullptr;
};

// Implements neither operation.
class SilentFactory : public ZVMorvikDecoderFactoryInterface {};

// Wires an H.265 decoder to a recording delegate and notifier, with log lines hooked. Tests drive
// it synchronously through start and pushNal, then let the scripted app decoder report pictures
// when they choose.
class H265DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zvf_log_set_hooker(&LogLines::Hook);
    LogLines::Clear();
    delegate_ = std::make_shared<kivo::test::RecordingDecoderDelegate>();
    notify_ = std::make_shared<kivo::test::RecordingNotify>();
  }
  // Takes the hook out again so that later tests do not log into LogLines.
  void TearDown() override { zvf_log_set_hooker(nullptr); }
  std::shared_ptr<ZVCSWH265VideoDecoder> Make(std::shared_ptr<ZVMorvikDecoderFactoryInterface> factory) {
    auto d = std::make_shared<ZVCSWH265VideoDecoder>();
    d->decoderFactory = std::move(factory);
    d->setDelegate(delegate_);
    d->setNotifyDelegate(notify_);
    // Format 3 produces bi-planar 4:2:0 pictures, as the pool test checks; tests that need planar
    // output set 0 after Make.
    d->outFormat = 3;
    return d;
  }
  // Builds a one-unit frame, by default a non-key one (type 1) without rotation. The pts is the
  // key by which a decoded picture later finds its rotation.
  static ZVSFramePtr Frame(uint64_t pts, int32_t type = 1, uint32_t rotation = 0) {
    auto f = std::make_shared<ZVSFrame>();
    f->codecId = 1;
    f->frameType = type;
    f->pts = pts;
    f->dts = pts;
    f->rotation = rotation;
    const uint8_t bytes[] = {0, 0, 0, 1, 0x26, 0x01, 0xAF};
    f->frameData = ZVCopyOnWriteBuffer(bytes, sizeof(bytes));
    return f;
  }

  std::shared_ptr<kivo::test::RecordingDecoderDelegate> delegate_;
  std::shared_ptr<kivo::test::RecordingNotify> notify_;
};

// Covers three ways to end up without an app decoder: no factory, a factory that implements
// nothing, and one that answers with null. Pushing still returns 0 in each case; the failure
// reaches the app through the notifier and as an error entry at the delegate.
TEST_F(H265DecoderTest, WithoutAnAppDecoderEveryPushFails) {
  struct Case {
    const char* name;
    std::shared_ptr<ZVMorvikDecoderFactoryInterface> factory;
  } cases[] = {{"no factory", nullptr},
               {"silent factory", std::make_shared<SilentFactory>()},
               {"factory making none", [] {
                  auto f = std::make_shared<ScriptedFactory>();
                  f->makes = false;
                  return f;
                }()}};
  for (auto& c : cases) {
    auto notify = std::make_shared<kivo::test::RecordingNotify>();
    auto delegate = std::make_shared<kivo::test::RecordingDecoderDelegate>();
    auto d = std::make_shared<ZVCSWH265VideoDecoder>();
    d->decoderFactory = c.factory;
    d->setDelegate(delegate);
    d->setNotifyDelegate(notify);
    EXPECT_EQ(kVideoDecodeErrNoDecoder, d->start(true)) << c.name;
    EXPECT_EQ(1, notify->Count(-2312)) << c.name;
    EXPECT_EQ("UNKNOWN event -2312", notify->Events().back().message);
    EXPECT_EQ(0, d->pushNal(Frame(1000, 0)));
    EXPECT_EQ(0, d->pushNal(Frame(1040)));
    // One event from start and one from each of the two pushes make 3.
    EXPECT_EQ(3, notify->Count(-2312)) << c.name;
    const auto entries = delegate->Entries();
    ASSERT_EQ(2u, entries.size());
    for (const auto& e : entries) {
      EXPECT_EQ(static_cast<uint64_t>(kVideoDecodeErrDecodeFailed), e.error);
      EXPECT_EQ(1, e.codec) << "the H.265 flag";
    }
    // A frame that failed must not leave its rotation behind, since no picture will ever collect
    // it.
    EXPECT_EQ(0u, d->rotationCountForTesting());
    d.reset();  // nothing to hand back
  }
  SilentFactory silent;
  // Starts as a non-null dummy, never dereferenced, so the null check below proves that the call
  // cleared it.
  IZVMorvikVideoDecoder* made = reinterpret_cast<IZVMorvikVideoDecoder*>(1);
  EXPECT_FALSE(CallCreateHEVCDecoder(silent, &made));
  EXPECT_EQ(nullptr, made);
  EXPECT_FALSE(CallDestroyHEVCDecoder(silent, nullptr));
  ScriptedFactory answering;
  answering.makes = false;
  // The result tells whether the factory implements the operation, not whether a decoder was made:
  // this factory answers with null and the call still returns true.
  EXPECT_TRUE(CallCreateHEVCDecoder(answering, &made));
  EXPECT_TRUE(CallDestroyHEVCDecoder(answering, nullptr));
}

// Follows one app decoder through start, stop, a second start and release. Stop only uninitialises
// it; the object is kept for the next start and goes back to the factory when its owner is
// destroyed. The start message differs between the first and the second start.
TEST_F(H265DecoderTest, StartInitialisesInstallsTheCallbackAndHandsTheDecoderBack) {
  auto factory = std::make_shared<ScriptedFactory>();
  auto d = Make(factory);
  EXPECT_EQ(0, d->start(true));
  ScriptedDecoder* app = factory->last;
  ASSERT_NE(nullptr, app);
  EXPECT_EQ(1, app->inits);
  EXPECT_NE(nullptr, app->callback);
  ASSERT_EQ(1, notify_->Count(2022));
  EXPECT_EQ("Enable default H265 Software decoder.", notify_->Events().back().message);
  d->stop();
  EXPECT_EQ(1, app->uninits);
  EXPECT_EQ(0, d->start(true));
  EXPECT_EQ(1, factory->created) << "one app decoder per object";
  EXPECT_EQ(2, notify_->Count(2022));
  EXPECT_EQ("Enables H265 software decoding", notify_->Events().back().message);
  d.reset();
  EXPECT_EQ(1, factory->destroyed);
}

// An Init that returns false is reported as -2312 in place of the 2022 start event, yet start
// returns 0 and frames still go to the decoder. The picture it reports is delivered with its
// rotation.
TEST_F(H265DecoderTest, FailedInitStillUsesTheDecoder) {
  auto factory = std::make_shared<ScriptedFactory>();
  factory->initResult = false;
  auto d = Make(factory);
  EXPECT_EQ(0, d->start(true));
  EXPECT_EQ(1, notify_->Count(-2312));
  EXPECT_EQ(0, notify_->Count(2022));
  ScriptedDecoder* app = factory->last;
  d->pushNal(Frame(1000, 0, 1));
  ASSERT_EQ(1u, app->pushed.size());
  app->Report(1000);
  ASSERT_EQ(1u, delegate_->Pictures());
  EXPECT_EQ(1, delegate_->Entries()[0].rotation);
}

TEST_F(H265DecoderTest, FrameTypesAreMappedForTheApp) {
  // Types 0 to 2 pass unchanged, 7 becomes 3, and the other values tried, negative ones included,
  // become 65535.
  const std::pair<int32_t, uint32_t> cases[] = {{0, 0}, {1, 1}, {2, 2}, {7, 3}, {8, 65535}, {17, 65535}, {-1, 65535}};
  for (const auto& [in, out] : cases) EXPECT_EQ(out, ZVCSWH265VideoDecoder::MapFrameType(in)) << in;
}

TEST_F(H265DecoderTest, RefusedFramesAreReportedAndForgotten) {
  auto factory = std::make_shared<ScriptedFactory>();
  auto d = Make(factory);
  d->start(true);
  factory->last->decodeResult = false;
  d->pushNal(Frame(1000, 0));
  // The delegate gets an error entry for this refusal too, but event 2101 is held back until a
  // first picture has come out.
  EXPECT_EQ(0, notify_->Count(2101)) << "no picture yet";
  factory->last->decodeResult = true;
  d->pushNal(Frame(1040));
  factory->last->Report(1040);
  factory->last->decodeResult = false;
  d->pushNal(Frame(1080));
  EXPECT_EQ(1, notify_->Count(2101));
  const auto entries = delegate_->Entries();
  ASSERT_EQ(3u, entries.size());
  EXPECT_EQ(static_cast<uint64_t>(kVideoDecodeErrDecodeFailed), entries[0].error);
  EXPECT_EQ(0u, entries[1].error);
  EXPECT_EQ(static_cast<uint64_t>(kVideoDecodeErrDecodeFailed), entries[2].error);
  // Refusals do not use up a frame index: the picture before this one is the only entry that
  // advanced it, so the second refusal carries 1.
  EXPECT_EQ(1u, entries[2].frameIndex);
  // Both refused frames had their rotation removed, and the decoded one gave its up when the
  // picture arrived.
  EXPECT_EQ(0u, d->rotationCountForTesting());
}

// Pictures reported from another thread, out of order, keep the rotation
// of their own frame; a pts never pushed gets 0.
TEST_F(H265DecoderTest, RotationFollowsThePtsAcrossThreadsAndOrder) {
  auto factory = std::make_shared<ScriptedFactory>();
  auto d = Make(factory);
  d->start(true);
  // Frame i carries rotation i, so a picture matched to the wrong frame shows at once: pts 1080
  // belongs to i = 2 and must come back with 2.
  for (uint32_t i = 0; i < 4; ++i) d->pushNal(Frame(1000 + 40 * i, i == 0 ? 0 : 1, i));
  ScriptedDecoder* app = factory->last;
  std::thread reporter([app] {
    for (int64_t pts : {1080, 1000, 1120, 1040, 9999}) app->Report(pts);
  });
  // Joining first makes sure that all five reports have been recorded before the entries are read.
  reporter.join();
  const auto entries = delegate_->Entries();
  ASSERT_EQ(5u, entries.size());
  const std::pair<uint64_t, uint8_t> want[] = {{1080, 2}, {1000, 0}, {1120, 3}, {1040, 1}, {9999, 0}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(want[i].first, entries[i].pts);
    // Report sets no dts, so the delegate is expected to see the pts in both fields.
    EXPECT_EQ(want[i].first, entries[i].dts);
    EXPECT_EQ(want[i].second, entries[i].rotation) << "pts " << want[i].first;
    // The index follows the order in which pictures are reported, not their pts.
    EXPECT_EQ(i, entries[i].frameIndex);
    EXPECT_EQ(1, entries[i].codec);
    EXPECT_EQ(static_cast<uint8_t>(want[i].first % 251), entries[i].picture.y[0]);
  }
  // Each reported picture takes one off the count, the unknown pts included, and nothing in this
  // test adds to it, so five reports leave -5.
  EXPECT_EQ(-5, d->cacheFrameCount.load());
}

TEST_F(H265DecoderTest, RotationsOfLostFramesDoNotPileUp) {
  auto factory = std::make_shared<ScriptedFactory>();
  auto d = Make(factory);
  d->start(true);
  // Nothing is reported during these pushes, so the stored rotations grow until the cap stops
  // them.
  for (uint64_t i = 0; i < 400; ++i) d->pushNal(Frame(1000 + 40 * i, 1, 1));
  EXPECT_EQ(ZVCSWH265VideoDecoder::kMaxRotations, d->rotationCountForTesting());
  // A picture 10 s on: the frames more than a second older are forgotten,
  // the ones just before it stay (they may still come, out of order).
  const int64_t late = 1000 + 40 * 350;
  factory->last->Report(late);
  EXPECT_EQ(1, delegate_->Entries().back().rotation);
  // `late` is 15000, the pts of frame 350. Frames 325 to 349 (14000 to 14960) are at most a second
  // older and stay, which makes 25; frames 351 to 399 are newer, which makes 49. Frame 350 itself
  // has been used up.
  EXPECT_EQ(25u + 49u, d->rotationCountForTesting());
  // Frame 349, one interval older than the picture just shown, still finds its rotation when it
  // comes late.
  factory->last->Report(late - 40);
  EXPECT_EQ(1, delegate_->Entries().back().rotation);
}

// The pixel buffer pool is reused as long as size and format stay the same, replaced when either
// changes, and dropped by stop. The pictures are reported without a push, since the pool depends
// only on what the decoder hands out.
TEST_F(H265DecoderTest, PoolIsKeptPerSizeAndFormat) {
  auto factory = std::make_shared<ScriptedFactory>();
  auto d = Make(factory);
  d->start(true);
  ScriptedDecoder* app = factory->last;
  app->Report(1000, 16, 16);
  auto first = d->poolForTesting();
  ASSERT_TRUE(first);
  app->Report(1040, 16, 16);
  EXPECT_EQ(first, d->poolForTesting());
  app->Report(1080, 32, 16);
  auto second = d->poolForTesting();
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  EXPECT_EQ(32, second->attributes().width);
  // Changed while the decoder is running: the next picture picks it up and gets a planar pool,
  // although its size has not changed.
  d->outFormat = 0;
  app->Report(1120, 32, 16);
  EXPECT_NE(second, d->poolForTesting());
  EXPECT_EQ(platform::kCVPixelFormatType_420YpCbCr8Planar, d->poolForTesting()->attributes().pixelFormat);
  const auto entries = delegate_->Entries();
  ASSERT_EQ(4u, entries.size());
  EXPECT_EQ(platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, entries[0].format);
  EXPECT_EQ(32, entries[2].picture.width);
  d->stop();
  EXPECT_FALSE(d->poolForTesting());
}

// The flag on a non-key frame is ignored, and the one on a key frame takes effect. The log line
// speaks of a restart, but the app decoder is not initialised again.
TEST_F(H265DecoderTest, ReferenceSelectionFlagChangesOnKeyFramesOnly) {
  auto factory = std::make_shared<ScriptedFactory>();
  auto d = Make(factory);
  d->start(true);
  auto p = Frame(1000, 1);
  p->rpsOpen = true;
  d->pushNal(p);
  EXPECT_FALSE(d->rpsOpenForTesting());
  auto key = Frame(1040, 0);
  key->rpsOpen = true;
  d->pushNal(key);
  EXPECT_TRUE(d->rpsOpenForTesting());
  EXPECT_EQ(1u, LogLines::Count("enable abort decoding on minor error! restart ffmpeg decoder"));
  EXPECT_EQ(1, factory->last->inits) << "nothing is restarted";
}

// How the test decoder reports: on the pushing thread or on its own, and in order or with
// neighbouring pictures exchanged.
struct HevcCase {
  const char* name;
  bool threaded;
  bool swapPairs;
};

// Adds the parameter to the H265DecoderTest fixture, so stream tests share its Make, delegate and
// notifier.
class H265StreamTest : public H265DecoderTest, public ::testing::WithParamInterface<HevcCase> {};

// A real libx265 stream through the test factory: every picture arrives,
// bit-identical to a plain HEVC decode and at least 35 dB from the source,
// with its own frame's rotation.
TEST_P(H265StreamTest, PicturesArriveAtFullQuality) {
  if (!kivo::test::HaveX265()) GTEST_SKIP() << "libavcodec has no libx265 encoder";
  const auto& c = GetParam();
  kivo::test::X265Options o;
  o.frames = 100;
  const auto frames = kivo::test::EncodeX265(o);
  ASSERT_EQ(100u, frames.size());
  // A plain decode of the same units gives the exact pixels to expect, looked up by picture
  // number.
  const auto reference = kivo::test::ReferenceDecode(frames, true);
  auto factory = std::make_shared<kivo::test::TestHevcFactory>(
      kivo::test::TestHevcDecoder::Options{true, c.threaded, c.swapPairs});
  auto d = Make(factory);
  d->outFormat = 0;
  ASSERT_EQ(0, d->start(true));
  for (size_t i = 0; i < frames.size(); ++i) {
    auto f = kivo::test::ToZVSFrame(frames[i], i);
    f->codecId = 1;
    // Derived from the picture number so that the check can work it out again from the output pts
    // alone: pts 3120 is picture 53, and 53 % 4 = 1.
    f->rotation = static_cast<uint32_t>(frames[i].pts % 4);
    d->pushNal(f);
  }
  // With a threaded decoder the pictures arrive after the pushes have returned, so the test has to
  // wait. Error entries count towards the size too, hence the separate check for errors below.
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return delegate_->Entries().size() >= frames.size(); }));
  const auto entries = delegate_->Entries();
  EXPECT_EQ(0u, delegate_->Errors());
  for (const auto& e : entries) {
    const int64_t n = (static_cast<int64_t>(e.pts) - 1000) / 40;
    EXPECT_EQ(static_cast<uint8_t>(n % 4), e.rotation) << "picture " << n;
    // Equality with the reference shows that nothing changed on the way to the delegate; the PSNR
    // check then ties the picture to its source, which a wrongly numbered picture would fail.
    EXPECT_EQ(reference.at(n), e.picture) << "picture " << n;
    EXPECT_GE(kivo::test::Psnr(kivo::test::PatternPicture(o.width, o.height, static_cast<int>(n)), e.picture), 35.0)
        << "picture " << n;
  }
  // Confirms that the swapped case really delivered out of order; otherwise the rotation checks
  // would prove nothing about reordering.
  if (c.swapPairs) {
    EXPECT_GT(entries[0].pts, entries[1].pts) << "the test decoder swapped the order";
  }
  EXPECT_EQ(0u, d->rotationCountForTesting());
  EXPECT_EQ(-100, d->cacheFrameCount.load());
  // Must be read before the reset below, which hands the decoder back to the factory. The values
  // are the types the app decoder received: key for the first frame, 1 for the last.
  const auto types = factory->last.load()->FrameTypes();
  EXPECT_EQ(0u, types.front());
  EXPECT_EQ(1u, types.back());
  d.reset();
  EXPECT_EQ(1, factory->destroyed.load());
}

// The lambda puts each case's name in its test name, so a failure shows which reporting mode
// broke.
INSTANTIATE_TEST_SUITE_P(Hevc, H265StreamTest,
                         ::testing::Values(HevcCase{"Inline", false, false}, HevcCase{"OwnThread", true, false},
                                           HevcCase{"OwnThreadSwapped", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zvmorvik
