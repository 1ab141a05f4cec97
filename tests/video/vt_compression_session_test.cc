// The compression-session stand-in: real libx264/libx265 output checked by
// decoding it, the property mapping, the test knobs, the frame silo and the
// two-pass statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/app_directories.h"
#include "platform/media/video_toolbox_encode.h"
#include "video/encode_test_util.h"
#include "video/hevc_fixtures.h"

namespace kivo::test {
namespace {

using namespace kivo::platform;

// One call of the output callback. ref is the picture number that went in as the frame's reference
// pointer, and sample is empty when a picture was dropped or failed.
struct Output {
  intptr_t ref;
  OSStatus status;
  uint32_t flags;
  CMSampleBufferRef sample;
};

// Gathers what a session puts out. The session holds a raw pointer to it, so it has to outlive the
// session; the tests declare it first for that reason. The mutex lets Callback and Take run on
// different threads.
struct Collector {
  std::mutex mutex;
  std::vector<Output> outputs;
  static void Callback(void* refCon, void* frameRef, OSStatus status, uint32_t flags, const CMSampleBufferRef& s) {
    auto* c = static_cast<Collector*>(refCon);
    std::lock_guard<std::mutex> lock(c->mutex);
    c->outputs.push_back({reinterpret_cast<intptr_t>(frameRef), status, flags, s});
  }
  // Returns a copy and leaves the list in place, so a later call sees the earlier outputs again.
  // The two-pass test depends on this and cuts off the first pass itself.
  std::vector<Output> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    return outputs;
  }
};

struct SessionSetup {
  int width = 640;
  int height = 360;
  CMVideoCodecType codec = kCMVideoCodecType_H264;
  int fps = 15;
  int keyint = 30;
  // In units of 1024 bits per second: 600 becomes an average bitrate of 614400.
  int64_t kbps = 600;
  bool realTime = true;
  bool reordering = false;
};

// Properties are set between creation and the prepare call, so the encoder starts with them.
// Errors are only recorded here, and the caller still gets the session.
VTCompressionSessionRef MakeSession(const SessionSetup& s, Collector* c) {
  VTCompressionSessionRef session;
  EXPECT_EQ(noErr, VTCompressionSessionCreate(s.width, s.height, s.codec, &Collector::Callback, c, &session));
  VTCompressionProperties p;
  p.maxKeyFrameInterval = s.keyint;
  p.realTime = s.realTime;
  p.allowFrameReordering = s.reordering;
  p.expectedFrameRate = s.fps;
  p.averageBitRate = s.kbps * 1024;
  // The reordering test checks the measured delay against this limit of five pictures.
  p.maxFrameDelayCount = 5;
  p.profileLevel = s.codec == kCMVideoCodecType_HEVC ? VTProfileLevel::kHEVCMainAuto : VTProfileLevel::kH264HighAuto;
  EXPECT_EQ(noErr, VTSessionSetProperties(session, p));
  EXPECT_EQ(noErr, VTCompressionSessionPrepareToEncodeFrames(session));
  return session;
}

// Picture i gets the pts 1000 + i * 1000 / fps in milliseconds, so at 15 fps picture 2 is at 1133.
// Calling again with first set to the previous end continues the same timeline. The properties go
// along with the first picture of the call only.
void EncodeFrames(const VTCompressionSessionRef& session, const SessionSetup& s, int first, int count,
                  const VTCompressionProperties* props = nullptr) {
  for (int i = first; i < first + count; ++i) {
    const CMSampleBufferRef in = PictureSample(ClipPicture(s.width, s.height, i), 1000 + int64_t{i} * 1000 / s.fps);
    // The picture number travels as a pointer value that is never dereferenced; Collector casts it
    // back. A failed assertion here leaves this helper, not the calling test.
    ASSERT_EQ(noErr, VTCompressionSessionEncodeFrame(session, in->imageBuffer, in->timing[0].presentationTimeStamp,
                                                     kCMTimeInvalid, i == first ? props : nullptr,
                                                     reinterpret_cast<void*>(static_cast<intptr_t>(i)), nullptr));
  }
}

// Decodes the samples and answers the lowest PSNR against the source
// pictures (the reference number of each sample is its picture number).
double WorstPsnr(const std::vector<Output>& outputs, const SessionSetup& s) {
  std::vector<EncodedFrame> frames;
  for (const Output& o : outputs) {
    // Dropped or failed pictures have no sample and are left out, so the count below compares only
    // what could be decoded.
    if (!o.sample) continue;
    frames.push_back({SampleToAnnexB(o.sample), !o.sample->notSync, o.ref});
  }
  const auto decoded = ReferenceDecode(frames, s.codec == kCMVideoCodecType_HEVC);
  // The decoder must give one picture per sample; a lost one would otherwise just be missing from
  // the minimum.
  EXPECT_EQ(frames.size(), decoded.size());
  // With nothing decoded the answer stays 99, which would pass any threshold. Callers therefore
  // assert the number of outputs before they use it.
  double worst = 99;
  for (const auto& [i, picture] : decoded) {
    worst = std::min(worst, Psnr(picture, ClipPicture(s.width, s.height, static_cast<int>(i))));
  }
  return worst;
}

TEST(VTCompressionSessionTest, H264OutputDecodesWithParameterSetsOnKeySamples) {
  Collector c;
  const SessionSetup s;
  auto session = MakeSession(s, &c);
  EncodeFrames(session, s, 0, 75);
  ASSERT_EQ(noErr, VTCompressionSessionCompleteFrames(session, kCMTimeInvalid));
  const auto outputs = c.Take();
  // 75 pictures are 5 s at 15 fps. With a key interval of 30, pictures 0, 30 and 60 must be the
  // key samples.
  ASSERT_EQ(75u, outputs.size());
  for (size_t i = 0; i < outputs.size(); ++i) {
    const Output& o = outputs[i];
    ASSERT_TRUE(o.sample);
    EXPECT_EQ(static_cast<intptr_t>(i), o.ref);  // matched by pts
    EXPECT_EQ(1000 + static_cast<int64_t>(i) * 1000 / 15, o.sample->timing[0].presentationTimeStamp.value);
    EXPECT_EQ(1000, o.sample->timing[0].presentationTimeStamp.timescale);
    EXPECT_EQ(i % 30 != 0, o.sample->notSync) << i;
    const auto types = NalTypes(SampleToAnnexB(o.sample), false);
    EXPECT_EQ(0, std::count(types.begin(), types.end(), 9));  // no delimiters
    if (!o.sample->notSync) {
      // Null pointers for the set itself ask only for the number of sets and the size of the NAL
      // length prefix.
      size_t count = 0;
      int nalLength = 0;
      ASSERT_EQ(noErr, CMVideoFormatDescriptionGetH264ParameterSetAtIndex(o.sample->formatDescription, 0, nullptr,
                                                                         nullptr, &count, &nalLength));
      EXPECT_EQ(2u, count);
      EXPECT_EQ(4, nalLength);
      // Sequence (7) and picture (8) parameter sets must precede the picture data, since a decoder
      // joining at this key sample has nothing else to start from.
      EXPECT_EQ(7, types.at(0));
      EXPECT_EQ(8, types.at(1));
    }
  }
  EXPECT_GE(WorstPsnr(outputs, s), 32.0);
  const auto stats = VTCompressionSessionGetStats(session);
  EXPECT_EQ(0u, stats.maxDelayFrames);  // real time: no picture held back
  VTCompressionSessionInvalidate(session);
  // An invalidated session has to answer with an error instead of taking the picture.
  EXPECT_EQ(kVTInvalidSessionErr, VTCompressionSessionEncodeFrame(session, PatternSample(640, 360, 0, 0)->imageBuffer,
                                                                  CMTimeMake(0, 1000), kCMTimeInvalid, nullptr,
                                                                  nullptr, nullptr));
}

TEST(VTCompressionSessionTest, ReorderingKeepsReferencesAndAtMostFiveFramesOfDelay) {
  Collector c;
  SessionSetup s;
  s.realTime = false;
  // Together with realTime off, this lets the encoder hold pictures back and use later ones as
  // references.
  s.reordering = true;
  auto session = MakeSession(s, &c);
  EncodeFrames(session, s, 0, 60);
  ASSERT_EQ(noErr, VTCompressionSessionCompleteFrames(session, kCMTimeInvalid));
  const auto outputs = c.Take();
  ASSERT_EQ(60u, outputs.size());
  bool reordered = false;
  int64_t lastDts = INT64_MIN;
  for (const Output& o : outputs) {
    const int64_t pts = o.sample->timing[0].presentationTimeStamp.value;
    const int64_t dts = o.sample->timing[0].decodeTimeStamp.value;
    // Outputs arrive in decode order, so the list position no longer equals the picture number.
    // The pts is derived from the reference number, which also proves that each reference stayed
    // with its picture.
    EXPECT_EQ(1000 + o.ref * 1000 / 15, pts);
    // Decode times must rise strictly, and no picture may be decoded later than it is shown.
    // Starting from INT64_MIN lets any first value pass.
    EXPECT_GT(dts, lastDts);
    EXPECT_LE(dts, pts);
    lastDts = dts;
    reordered = reordered || dts != pts;
  }
  // Guards against a vacuous pass: if every dts equalled its pts, no reordering would have taken
  // place.
  EXPECT_TRUE(reordered);
  const auto stats = VTCompressionSessionGetStats(session);
  EXPECT_GT(stats.maxDelayFrames, 0u);
  EXPECT_LE(stats.maxDelayFrames, 5u);
  EXPECT_GE(WorstPsnr(outputs, s), 32.0);
}

TEST(VTCompressionSessionTest, HevcOutputDecodesWithThreeParameterSets) {
  if (!HaveX265()) GTEST_SKIP() << "no libx265";
  Collector c;
  SessionSetup s;
  s.width = 320;
  s.height = 180;
  s.codec = kCMVideoCodecType_HEVC;
  s.kbps = 400;
  auto session = MakeSession(s, &c);
  EncodeFrames(session, s, 0, 40);
  ASSERT_EQ(noErr, VTCompressionSessionCompleteFrames(session, kCMTimeInvalid));
  const auto outputs = c.Take();
  ASSERT_EQ(40u, outputs.size());
  // The parameter sets are read from the first sample, which has to be a key sample for decoding
  // to start there.
  ASSERT_FALSE(outputs[0].sample->notSync);
  size_t count = 0;
  ASSERT_EQ(noErr, CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(outputs[0].sample->formatDescription, 0,
                                                                     nullptr, nullptr, &count, nullptr));
  // HEVC adds a video parameter set to the sequence and picture sets that H.264 has.
  EXPECT_EQ(3u, count);
  EXPECT_GE(WorstPsnr(outputs, s), 30.0);
}

// Bytes of the samples whose reference number lies in [from, to).
size_t BytesBetween(const std::vector<Output>& outputs, intptr_t from, intptr_t to) {
  // Selects by reference number and not by output position, so reordering does not shift the
  // window. Only the data buffer counts, not the parameter sets in the format description.
  size_t n = 0;
  for (const Output& o : outputs) {
    if (o.sample && o.ref >= from && o.ref < to) n += o.sample->dataBuffer->length;
  }
  return n;
}

TEST(VTCompressionSessionTest, PerFrameBitrateChangeIsAppliedOnceAndFollowed) {
  Collector c;
  SessionSetup s;
  s.kbps = 1200;
  auto session = MakeSession(s, &c);
  EncodeFrames(session, s, 0, 120);
  VTCompressionProperties lower;
  lower.averageBitRate = 300 * 1024;
  // The limit is in bytes per window: 300 * 1024 * 2.6 / 8 = 99840 bytes in 2 s, or 1.3 times the
  // average rate per second.
  lower.dataRateLimits = VTDataRateLimits{300 * 1024 * 2.6 / 8, 2.0};
  // Starts at 120 so that pts go on without a gap. The new properties accompany picture 120 alone
  // and must stay in force for the 119 that follow.
  EncodeFrames(session, s, 120, 120, &lower);
  ASSERT_EQ(noErr, VTCompressionSessionCompleteFrames(session, kCMTimeInvalid));
  const auto outputs = c.Take();
  // Exactly one reconfiguration: the pictures after the change must not trigger it again.
  EXPECT_EQ(1u, VTCompressionSessionGetStats(session).reconfigs);
  // Last 4 s of each half: kbps of 1024 bits as the encoders measure them.
  const double high = BytesBetween(outputs, 60, 120) * 8.0 / 4.0 / 1024;
  // Each half lasts 120 / 15 = 8 s. Leaving out pictures 120 to 179 gives the rate control 4 s to
  // settle at the lower rate.
  const double low = BytesBetween(outputs, 180, 240) * 8.0 / 4.0 / 1024;
  EXPECT_NEAR(high, 1200, 1200 * 0.25);
  EXPECT_NEAR(low, 300, 300 * 0.25);
}

// A source that delivers fewer pictures than the session expects (a slow
// machine, a dim camera) still gets the bitrate it was set to, for H.264 and
// HEVC. The clip is a 30 fps scene: at a lower rate every (30 / rate)-th
// picture of it arrives, with its capture pts.
TEST(VTCompressionSessionTest, BitrateHoldsTheTargetAtTheInputRate) {
  struct Case {
    CMVideoCodecType codec;
    int fps;
  };
  for (const Case& k : {Case{kCMVideoCodecType_H264, 4}, Case{kCMVideoCodecType_H264, 10},
                        Case{kCMVideoCodecType_H264, 30}, Case{kCMVideoCodecType_HEVC, 4},
                        Case{kCMVideoCodecType_HEVC, 30}}) {
    // Passes over the HEVC cases only, where a skip would end the whole test and lose the H.264
    // cases after them.
    if (k.codec == kCMVideoCodecType_HEVC && !HaveX265()) continue;
    SCOPED_TRACE(std::to_string(k.fps) + " fps in, " + (k.codec == kCMVideoCodecType_HEVC ? "HEVC" : "H.264"));
    Collector c;
    SessionSetup s;
    s.codec = k.codec;
    // The session is told 30 fps in every case, while k.fps sets how many pictures really arrive.
    // An encoder that budgets by the expected rate would spend only 4 / 30 of the target at 4 fps.
    s.fps = 30;
    s.keyint = 60;
    s.kbps = 300;
    auto session = MakeSession(s, &c);
    constexpr int kSeconds = 12;
    // At 4 fps this sends 48 pictures 250 ms apart, each 30 / 4 = 7 scene steps after the last by
    // integer division.
    for (int i = 0; i < k.fps * kSeconds; ++i) {
      const CMSampleBufferRef in =
          PictureSample(ClipPicture(s.width, s.height, i * (30 / k.fps)), 1000 + int64_t{i} * 1000 / k.fps);
      ASSERT_EQ(noErr, VTCompressionSessionEncodeFrame(session, in->imageBuffer, in->timing[0].presentationTimeStamp,
                                                       kCMTimeInvalid, nullptr,
                                                       reinterpret_cast<void*>(static_cast<intptr_t>(i)), nullptr));
    }
    ASSERT_EQ(noErr, VTCompressionSessionCompleteFrames(session, kCMTimeInvalid));
    // The last 10 s, in kbps of 1024 bits as the encoders count them.
    const double kbps = BytesBetween(c.Take(), 2 * k.fps, kSeconds * k.fps) * 8.0 / 10.0 / 1024;
    // For the 300 kbps target the accepted span is 180 to 390.
    EXPECT_GE(kbps, 0.6 * s.kbps);
    EXPECT_LE(kbps, 1.3 * s.kbps);
  }
}

// Each open costs a key picture. A loaded machine's picture rate swings by
// a third for a second or two at a time; that opens no new encoder. A rate
// that really changes and stays reopens once.
TEST(VTCompressionSessionTest, PictureRateSwingsDoNotReopenTheEncoder) {
  struct Case {
    const char* name;
    // Seconds of pts at each rate, repeated until `seconds`.
    std::vector<std::pair<double, int>> pattern;  // (seconds, fps)
    int seconds;
    // Also the expected number of key pictures, since the key interval is set too long to add any.
    uint64_t opens;
  };
  const Case cases[] = {
      {"swinging 30/18 fps", {{1.5, 30}, {1.5, 18}}, 24, 1},
      {"swinging 30/12 fps", {{2.0, 30}, {1.0, 12}}, 24, 1},
      {"steady at 30 fps", {{1.0, 30}}, 12, 1},
      {"falls to 10 fps and stays", {{2.0, 30}, {100.0, 10}}, 14, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Collector c;
    SessionSetup s;
    s.width = 320;
    s.height = 180;
    s.fps = 30;
    s.keyint = 100000;  // no key boundary in the run
    s.kbps = 300;
    auto session = MakeSession(s, &c);
    // Kept as a double so that steps such as 1000 / 18 = 55.56 ms do not lose their fraction each
    // time; only the value given to the sample is cut to whole milliseconds.
    double pts = 1000;
    int picture = 0;
    while (pts < 1000 + k.seconds * 1000.0) {
      for (const auto& [span, fps] : k.pattern) {
        // Each span starts where the last one really ended. The extra test in the inner loop stops
        // a long span at the end of the run, so the 100 s at 10 fps are cut to about 12.
        const double end = pts + span * 1000;
        for (; pts < end && pts < 1000 + k.seconds * 1000.0; pts += 1000.0 / fps, ++picture) {
          const CMSampleBufferRef in = PictureSample(ClipPicture(s.width, s.height, picture), static_cast<int64_t>(pts));
          ASSERT_EQ(noErr, VTCompressionSessionEncodeFrame(session, in->imageBuffer,
                                                           in->timing[0].presentationTimeStamp, kCMTimeInvalid,
                                                           nullptr, reinterpret_cast<void*>(intptr_t{picture}), nullptr));
        }
      }
    }
    ASSERT_EQ(noErr, VTCompressionSessionCompleteFrames(session, kCMTimeInvalid));
    EXPECT_EQ(k.opens, VTCompressionSessionGetStats(session).opens);
    size_t keys = 0;
    for (const Output& o : c.Take()) keys += o.sample && !o.sample->notSync ? 1 : 0;
    EXPECT_EQ(k.opens, keys) << "one key picture per open";
  }
}

// A capture that dips to a low picture rate for a few seconds and comes
// back: from a second after each change on, the stream keeps its average
// bitrate and, over every two seconds, its data-rate limit (1.3 x the
// average per second, as the encoders set it), without a reopen per second.
// The scene runs at 30 fps of its own; a slower capture skips pictures of it.
TEST(VTCompressionSessionTest, BitrateHoldsThroughAPictureRateDipAndReturn) {
  struct Case {
    int lowFps;
    double dipSeconds;
    // Without limits only the average bitrate is checked, not the two-second windows.
    bool limits;
  };
  const Case cases[] = {{5, 4.0, true}, {5, 8.0, true}, {5, 6.0, false}, {15, 6.0, true}, {10, 5.0, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.lowFps) + " fps for " + std::to_string(k.dipSeconds) + " s" +
                 (k.limits ? ", data-rate limits" : ""));
    Collector c;
    SessionSetup s;
    s.fps = 30;
    s.keyint = 60;
    s.kbps = 900;
    auto session = MakeSession(s, &c);
    if (k.limits) {
      VTCompressionProperties limits;
      // For 900 kbps this allows 900 * 1024 * 2.6 / 8 = 299520 bytes in any 2 s, which matches the
      // limit of 1170 kbps checked further down.
      limits.dataRateLimits = VTDataRateLimits{static_cast<double>(s.kbps) * 1024 * 2.6 / 8, 2.0};
      ASSERT_EQ(noErr, VTSessionSetProperties(session, limits));
    }
    // Six seconds at full rate, the dip, then seven more at full rate. A 4 s dip runs from 6000 to
    // 10000 ms and the clip ends at 17000.
    const double dipAt = 6000, backAt = dipAt + k.dipSeconds * 1000, endAt = backAt + 7000;
    // Holds the capture time without the 1000 ms offset that the pts carries, so it compares
    // directly with dipAt and backAt.
    std::vector<double> ptsOf;  // by reference number
    for (double t = 0; t < endAt;) {
      // The scene follows the clock and not the picture count: at 5 fps each picture lies 6 scene
      // steps after the last. Rounding absorbs the error that builds up from adding 33.33 ms
      // steps.
      const int scene = static_cast<int>(std::lround(t * 30 / 1000));
      const int64_t pts = 1000 + static_cast<int64_t>(t);
      const CMSampleBufferRef in = PictureSample(ClipPicture(s.width, s.height, scene), pts);
      ASSERT_EQ(noErr, VTCompressionSessionEncodeFrame(
                           session, in->imageBuffer, in->timing[0].presentationTimeStamp, kCMTimeInvalid, nullptr,
                           reinterpret_cast<void*>(static_cast<intptr_t>(ptsOf.size())), nullptr));
      // Added after the encode call, which used the size before it as the reference number, so
      // every reference is the index of its own time.
      ptsOf.push_back(t);
      t += 1000.0 / (t >= dipAt && t < backAt ? k.lowFps : s.fps);
    }
    ASSERT_EQ(noErr, VTCompressionSessionCompleteFrames(session, kCMTimeInvalid));
    const auto outputs = c.Take();
    // kbps (of 1024 bits, as the encoders count them) of the pictures
    // captured in [from, to) ms.
    auto kbpsBetween = [&](double from, double to) {
      size_t bytes = 0;
      for (const Output& o : outputs) {
        // The reference is used as an index below, so empty samples and numbers outside the table
        // are passed over first.
        if (!o.sample || o.ref < 0 || static_cast<size_t>(o.ref) >= ptsOf.size()) continue;
        const double t = ptsOf[static_cast<size_t>(o.ref)];
        if (t >= from && t < to) bytes += o.sample->dataBuffer->length;
      }
      return bytes * 8.0 / ((to - from) / 1000) / 1024;
    };
    const double target = static_cast<double>(s.kbps);
    const double limit = 1.3 * target;
    for (double settled : {dipAt + 1000, backAt + 1000}) {
      // Each phase is judged from one second after its rate change up to the next change or the
      // end, so the jump itself is not counted.
      const double until = settled == dipAt + 1000 ? backAt : endAt;
      SCOPED_TRACE(settled == dipAt + 1000 ? "through the dip" : "after the return");
      EXPECT_LE(kbpsBetween(settled, until), 1.1 * target);
      // Windows overlap in steps of 500 ms to catch a burst that straddles two of them. A 4 s dip
      // gives starts at 7000, 7500 and 8000; a later one would reach past the return to full rate.
      for (double from = settled; k.limits && from + 2000 <= until; from += 500) {
        EXPECT_LE(kbpsBetween(from, from + 2000), limit) << "two seconds from " << from << " ms";
      }
    }
    // Back at the full rate the picture quality comes back too: the
    // stream uses most of its bitrate once it has settled.
    EXPECT_GE(kbpsBetween(backAt + 2000, endAt), 0.6 * target);
    // No reopen storm: key pictures come on the key interval's grid, plus
    // at most one where the rate falls and one where it comes back.
    size_t keys = 0;
    for (const Output& o : outputs) keys += o.sample && !o.sample->notSync ? 1 : 0;
    // The 3 covers the very first key picture, one at the fall and one at the return. With 5 fps
    // for 4 s there are about 180 + 20 + 210 = 410 pictures, so 410 / 60 + 3 = 9 keys are allowed.
    EXPECT_LE(keys, ptsOf.size() / static_cast<size_t>(s.keyint) + 3);
    std::printf("%d fps for %.0f s:", k.lowFps, k.dipSeconds);
    for (double from = 0; from + 1000 <= endAt; from += 1000) std::printf(" %.0f", kbpsBetween(from, from + 1000));
    std::printf(" kbps; %zu keys, %llu opens\n", keys,
                static_cast<unsigned long long>(VTCompressionSessionGetStats(session).opens));
  }
}

TEST(VTCompressionSessionTest, KnobsInjectEncodeErrorsAndOutputFaults) {
  struct Case {
    const char* name;
    VTOutputFault fault;
    OSStatus status;
    uint32_t flags;
    bool sample;
    // -1 stands for a sample without an attachments array. The value is compared only when a
    // sample is expected, so the 1 in the first two cases is not used for the faulty output.
    int attachments;
  };
  const Case cases[] = {
      {"dropped", VTOutputFault::kFrameDropped, noErr, kVTEncodeInfo_FrameDropped, false, 1},
      {"status", VTOutputFault::kErrorStatus, kVTVideoEncoderMalfunctionErr, 0, false, 1},
      {"no attachments", VTOutputFault::kNoAttachments, noErr, 0, true, -1},
  };
  for (const Case& k : cases) {
    Collector c;
    const SessionSetup s;
    auto session = MakeSession(s, &c);
    // Makes the next encode call itself fail, once. The refused picture must leave no trace in the
    // outputs, hence two and not three below.
    VTInjectEncodeStatusForTesting(kVTInvalidSessionErr, 1);
    const CMSampleBufferRef in = PatternSample(s.width, s.height, 0, 0);
    EXPECT_EQ(kVTInvalidSessionErr, VTCompressionSessionEncodeFrame(session, in->imageBuffer, CMTimeMake(0, 1000),
                                                                    kCMTimeInvalid, nullptr, nullptr, nullptr));
    // Armed only after the refused call, for a single output. Picture 0 carries the fault and
    // picture 1 has to come out whole.
    VTInjectOutputFaultForTesting(k.fault, 1);
    EncodeFrames(session, s, 0, 2);
    ASSERT_EQ(noErr, VTCompressionSessionCompleteFrames(session, kCMTimeInvalid));
    const auto outputs = c.Take();
    ASSERT_EQ(2u, outputs.size()) << k.name;  // the refused picture never comes out
    EXPECT_EQ(0, outputs[0].ref) << k.name;
    EXPECT_EQ(k.status, outputs[0].status) << k.name;
    EXPECT_EQ(k.flags, outputs[0].flags) << k.name;
    EXPECT_EQ(k.sample, outputs[0].sample != nullptr) << k.name;
    if (outputs[0].sample) {
      EXPECT_EQ(k.attachments, outputs[0].sample->attachments) << k.name;
    }
    ASSERT_TRUE(outputs[1].sample) << k.name;  // one output only
    EXPECT_EQ(1, outputs[1].sample->attachments) << k.name;
  }
}

TEST(VTCompressionSessionTest, RefusesWrongPicturesAndSizes) {
  VTCompressionSessionRef session;
  EXPECT_EQ(kVTParameterErr, VTCompressionSessionCreate(0, 360, kCMVideoCodecType_H264, nullptr, nullptr, &session));
  // An odd width is refused, as 4:2:0 chroma halves both sides.
  EXPECT_EQ(kVTParameterErr, VTCompressionSessionCreate(641, 360, kCMVideoCodecType_H264, nullptr, nullptr, &session));
  EXPECT_EQ(kVTCouldNotFindVideoEncoderErr,
            VTCompressionSessionCreate(640, 360, FourCC('v', 'p', '0', '9'), nullptr, nullptr, &session));
  Collector c;
  auto ok = MakeSession(SessionSetup{}, &c);
  // A picture of another size or format is refused, not cropped.
  const CMSampleBufferRef small = PatternSample(320, 180, 0, 0);
  EXPECT_EQ(kVTPixelTransferNotSupportedErr,
            VTCompressionSessionEncodeFrame(ok, small->imageBuffer, CMTimeMake(0, 1000), kCMTimeInvalid, nullptr,
                                            nullptr, nullptr));
  CVPixelBufferAttributes a{640, 360, kCVPixelFormatType_32BGRA};
  CVPixelBufferRef bgra;
  ASSERT_EQ(kCVReturnSuccess, CVPixelBufferCreate(a, &bgra));
  EXPECT_EQ(kVTPixelTransferNotSupportedErr,
            VTCompressionSessionEncodeFrame(ok, bgra, CMTimeMake(0, 1000), kCMTimeInvalid, nullptr, nullptr, nullptr));
  std::vector<std::string> keys;
  ASSERT_EQ(noErr, VTSessionCopySupportedPropertyDictionary(ok, &keys));
  // The key has to be listed because a caller can look here before it sets up multi-pass encoding,
  // as the two-pass test does.
  EXPECT_NE(keys.end(), std::find(keys.begin(), keys.end(), kVTCompressionPropertyKey_MultiPassStorage));
}

// Builds an H.264 sample by hand. The data must already be in length-prefixed form: 0, 0, 0, 1,
// 0x65 is a length of one followed by a one-byte NAL unit.
CMSampleBufferRef SiloSample(int64_t pts, int64_t dts, bool key, std::vector<uint8_t> data) {
  auto format = std::make_shared<CMVideoFormatDescription>();
  format->codecType = kCMVideoCodecType_H264;
  format->parameterSets = {{0x67, 1, 2}, {0x68, 3}};
  // Read before the move below, which leaves the vector without its contents.
  const size_t size = data.size();
  CMBlockBufferRef block;
  CMBlockBufferCreateWithData(std::move(data), &block);
  CMSampleTimingInfo timing{kCMTimeInvalid, CMTimeMake(pts, 1000), CMTimeMake(dts, 1000)};
  CMSampleBufferRef s;
  CMSampleBufferCreate(block, true, format, 1, 1, &timing, 1, &size, &s);
  s->notSync = !key;
  return s;
}

TEST(VTFrameSiloTest, ReadsBackInDecodeOrderAndDropsReplacedRanges) {
  VTFrameSiloRef silo;
  ASSERT_EQ(noErr, VTFrameSiloCreate(nullptr, kCMTimeRangeInvalid, &silo));
  ASSERT_EQ(noErr, VTFrameSiloAddSampleBuffer(silo, SiloSample(100, 90, true, {0, 0, 0, 1, 0x65})));
  ASSERT_EQ(noErr, VTFrameSiloAddSampleBuffer(silo, SiloSample(300, 110, false, {0, 0, 0, 2, 0x41, 7})));
  // Added last but with dts 100, which lies between the 90 and 110 already stored. Reading must
  // therefore sort by decode time, giving pts 100, 200, 300.
  ASSERT_EQ(noErr, VTFrameSiloAddSampleBuffer(silo, SiloSample(200, 100, false, {0, 0, 0, 1, 0x01})));
  // Copies every field out of the callback, so the results can be compared after the samples are
  // gone. The invalid time range selects the whole silo, and returning noErr keeps the walk going.
  auto read = [&] {
    std::vector<std::tuple<int64_t, int64_t, bool, std::vector<uint8_t>, size_t>> got;
    EXPECT_EQ(noErr, VTFrameSiloCallFunctionForEachSampleBuffer(silo, kCMTimeRangeInvalid, [&](const CMSampleBufferRef& s) {
      got.emplace_back(s->timing[0].presentationTimeStamp.value, s->timing[0].decodeTimeStamp.value, !s->notSync,
                       std::vector<uint8_t>(s->dataBuffer->data, s->dataBuffer->data + s->dataBuffer->length),
                       s->formatDescription ? s->formatDescription->parameterSets.size() : 0);
      return noErr;
    }));
    return got;
  };
  auto got = read();
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(std::make_tuple(int64_t{100}, int64_t{90}, true, std::vector<uint8_t>{0, 0, 0, 1, 0x65}, size_t{2}),
            got[0]);
  EXPECT_EQ(200, std::get<0>(got[1]));
  EXPECT_EQ(300, std::get<0>(got[2]));
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 2, 0x41, 7}), std::get<3>(got[2]));
  // A range is a start and a duration, so this covers 150 to 350 ms. It is matched on pts: the
  // samples at 200 and 300 go, although their decode times of 100 and 110 lie outside.
  ASSERT_EQ(noErr, VTFrameSiloSetTimeRangesForNextPass(silo, {{CMTimeMake(150, 1000), CMTimeMake(200, 1000)}}));
  got = read();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(100, std::get<0>(got[0]));
}

TEST(VTFrameSiloTest, ADamagedFileEndsTheReadWithAnError) {
  const std::string path = TemporaryDirectory() + "/damaged-silo";
  VTFrameSiloRef silo;
  ASSERT_EQ(noErr, VTFrameSiloCreate(&path, kCMTimeRangeInvalid, &silo));
  ASSERT_EQ(noErr, VTFrameSiloAddSampleBuffer(silo, SiloSample(100, 100, true, {0, 0, 0, 1, 0x65})));
  ASSERT_EQ(noErr, VTFrameSiloAddSampleBuffer(silo, SiloSample(200, 200, false, {0, 0, 0, 1, 0x41})));
  const auto size = std::filesystem::file_size(path);
  // Cuts into the end of the second record and leaves the first one whole.
  std::filesystem::resize_file(path, size - 3);
  int seen = 0;
  EXPECT_NE(noErr, VTFrameSiloCallFunctionForEachSampleBuffer(silo, kCMTimeRangeInvalid, [&](const CMSampleBufferRef&) {
    ++seen;
    return noErr;
  }));
  EXPECT_EQ(1, seen);  // what was whole still comes out
  // A record length far past the file is refused without a huge allocation.
  FILE* f = std::fopen(path.c_str(), "wb");
  const uint8_t huge[] = {0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3};
  std::fwrite(huge, 1, sizeof(huge), f);
  std::fclose(f);
  EXPECT_NE(noErr, VTFrameSiloCallFunctionForEachSampleBuffer(silo, kCMTimeRangeInvalid,
                                                             [](const CMSampleBufferRef&) { return noErr; }));
  std::remove(path.c_str());
}

TEST(VTCompressionSessionTest, TwoPassWritesStatisticsAndAsksForTheWholeRangeWhenSetTo) {
  for (bool further : {false, true}) {
    VTSetRequestFurtherPassForTesting(further);
    Collector c;
    SessionSetup s;
    s.realTime = false;
    // Built by hand instead of with MakeSession, because the storage has to be among the
    // properties before the prepare call.
    VTCompressionSessionRef session;
    ASSERT_EQ(noErr, VTCompressionSessionCreate(s.width, s.height, s.codec, &Collector::Callback, &c, &session));
    VTMultiPassStorageRef storage;
    ASSERT_EQ(noErr, VTMultiPassStorageCreate(nullptr, kCMTimeRangeInvalid, &storage));
    VTCompressionProperties p;
    p.maxKeyFrameInterval = 30;
    p.expectedFrameRate = 15;
    p.averageBitRate = 600 * 1024;
    p.multiPassStorage = storage;
    ASSERT_EQ(noErr, VTSessionSetProperties(session, p));
    ASSERT_EQ(noErr, VTCompressionSessionPrepareToEncodeFrames(session));
    ASSERT_EQ(noErr, VTCompressionSessionBeginPass(session, 0));
    EncodeFrames(session, s, 0, 45);
    // Preset to the opposite of the expected answer, so the check fails if EndPass never writes
    // it.
    bool more = !further;
    ASSERT_EQ(noErr, VTCompressionSessionEndPass(session, &more));
    EXPECT_EQ(further, more);
    EXPECT_TRUE(std::filesystem::exists(VTMultiPassStoragePath(storage)));
    std::vector<CMTimeRange> ranges;
    ASSERT_EQ(noErr, VTCompressionSessionGetTimeRangesForNextPass(session, &ranges));
    ASSERT_EQ(further ? 1u : 0u, ranges.size());
    if (!further) continue;
    EXPECT_EQ(1000, ranges[0].start.value);
    // The last picture lies 44 * 1000 / 15 = 2933 ms after the first. The extra 1 makes the
    // duration 2934, so that this picture falls inside a range whose end is exclusive.
    EXPECT_EQ(1000 * 44 / 15 + 1, ranges[0].duration.value);
    ASSERT_EQ(noErr, VTCompressionSessionBeginPass(session, 0));
    // The second pass must get the same pictures with the same times, as the requested range
    // covers all of the first.
    EncodeFrames(session, s, 0, 45);
    ASSERT_EQ(noErr, VTCompressionSessionEndPass(session, &more));
    EXPECT_FALSE(more);  // one further pass at most
    auto outputs = c.Take();
    ASSERT_EQ(90u, outputs.size());
    // Both passes use the reference numbers 0 to 44. Dropping the first 45 outputs leaves one
    // picture per number, and the quality is judged on the final pass alone.
    outputs.erase(outputs.begin(), outputs.begin() + 45);
    EXPECT_GE(WorstPsnr(outputs, s), 32.0);
  }
  // The knob is not tied to a session, so it is put back for the tests that follow.
  VTSetRequestFurtherPassForTesting(false);
}

}  // namespace
}  // namespace kivo::test
