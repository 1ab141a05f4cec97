// Real streams of the software codec decoded by libavcodec: plain H.264
// without selection, and the reference-picture-selection loop against a
// simulated receiver that loses frames, skips what it cannot decode and
// acknowledges what it decoded after a seeded network delay. Time is
// virtual: the codec's pacing sleeps move the clock, and due
// acknowledgements are handed back while it sleeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>

#include "base/log/zvc_log.h"
#include "base/util/seq_num_unwrapper.h"
#include "support/log_lines.h"
#include "video/codec/zvc_software_video_codec.h"
#include "video/encode_test_util.h"
#include "video/sw_codec_test_util.h"

namespace {

using kivo::test::ClipI420;
using kivo::test::LogLines;
using kivo::test::Picture;
using kivo::test::EncodedFrameSink;
using kivo::test::SteerableClock;
using kivo::test::StepDecoder;
using kivo::test::SwParam;
using zvmorvik::ZVCSoftwareVideoCodec;
using zvmorvik::ZVSVideoFrame;

constexpr int kW = 640;
constexpr int kH = 360;
constexpr uint64_t kFrameMs = 66;

// The receiving side of one stream.
class Receiver {
 public:
  // Acknowledgements come back `ackMinMs` to `ackMaxMs` after the frame
  // (uniformly, seeded), in the order they are due.
  Receiver(std::shared_ptr<ZVCSoftwareVideoCodec> codec, uint32_t seed, double lossRate, uint64_t ackMinMs = 80,
           uint64_t ackMaxMs = 200)
      : codec_(std::move(codec)), rng_(seed), lossRate_(lossRate), ackMinMs_(ackMinMs), ackMaxMs_(ackMaxMs) {}

  struct Record {
    int64_t frame = 0;  // receiver-side unwrapped number
    int64_t ref = 0;
    int32_t type = 0;
    bool lost = false;
    bool decoded = false;
    bool refAcked = false;  // the reference had been acknowledged when the frame was made
  };

  // On the encoder thread, for each frame the codec sends.
  void OnFrame(const ZVSVideoFrame& f, uint64_t now) {
    Record r;
    r.frame = static_cast<int64_t>(unwrapper_.Unwrap(f.gop_index * 256 + static_cast<uint32_t>(f.gop_frame_index)));
    const int64_t offset = ((f.gop_frame_index - f.ref_frame_index) % 256 + 256) % 256;
    r.ref = r.frame - offset;
    r.type = f.frame_type;
    r.refAcked = acked_.count(r.ref) != 0;
    const bool key = ZVSVideoFrame::IsKeyFrameType(f.frame_type);
    if (burstLeft_ > 0) {
      --burstLeft_;
      r.lost = true;
    } else if (std::uniform_real_distribution<double>(0, 1)(rng_) < lossRate_) {
      r.lost = true;
      if (std::uniform_int_distribution<int>(0, 2)(rng_) == 0) burstLeft_ = 2;  // a burst of 3
    }
    // Lost frames and frames whose reference is gone are not decoded.
    const bool refHeld = held_.count(r.ref) != 0 && r.frame - r.ref < 16;
    if (!r.lost && (key || refHeld)) {
      bool accepted = false;
      // Pictures come out by pts; after a gap the decoder may withhold the
      // first picture from display (it still holds it as a reference).
      for (auto& [pts, picture] : decoder_.Send(f.data.cdata(), f.data.size(), f.pts, &accepted)) {
        shown_.push_back(kivo::test::Psnr(picture, kivo::test::ClipPicture(kW, kH, static_cast<int>(pts / kFrameMs))));
        if (picture.width != kW) shown_.back() = 0;
      }
      if (accepted) {
        r.decoded = true;
        if (f.frame_type == 0) held_.clear();
        held_.insert(r.frame);
        uint16_t bitmap = 0;
        for (int i = 0; i < 16; ++i) {
          if (held_.count(r.frame - i) != 0) bitmap |= static_cast<uint16_t>(1u << (15 - i));
        }
        const uint64_t delay = std::uniform_int_distribution<uint64_t>(ackMinMs_, ackMaxMs_)(rng_);
        pending_.push_back({now + delay, f.gop_index, static_cast<uint32_t>(f.gop_frame_index), bitmap, r.frame});
      }
    }
    records_.push_back(r);
  }

  // Hands back every acknowledgement due by `now`.
  void Deliver(uint64_t now) {
    std::vector<Ack> due;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->due <= now) {
        due.push_back(*it);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    std::sort(due.begin(), due.end(), [](const Ack& a, const Ack& b) { return a.due < b.due; });
    for (const Ack& a : due) {
      for (int i = 0; i < 16; ++i) {
        if (a.bitmap & (1u << (15 - i))) acked_.insert(a.frame - i);
      }
      if (firstAckAt_ < 0) firstAckAt_ = static_cast<int64_t>(records_.size());
      codec_->OnRpsReport(a.gop, a.index, a.bitmap, now);
    }
  }

  const std::vector<Record>& records() const { return records_; }
  // PSNR of every picture the decoder showed, in display order.
  const std::vector<double>& shown() const { return shown_; }
  int64_t firstAckAt() const { return firstAckAt_; }

 private:
  struct Ack {
    uint64_t due;
    uint32_t gop;
    uint32_t index;
    uint16_t bitmap;
    int64_t frame;
  };
  std::shared_ptr<ZVCSoftwareVideoCodec> codec_;
  std::mt19937 rng_;
  double lossRate_;
  uint64_t ackMinMs_;
  uint64_t ackMaxMs_;
  int burstLeft_ = 0;
  zvmorvik::SeqNumUnwrapper unwrapper_{256, 65535};
  StepDecoder decoder_;
  std::set<int64_t> held_;
  std::set<int64_t> acked_;
  std::vector<Ack> pending_;
  std::vector<Record> records_;
  std::vector<double> shown_;
  int64_t firstAckAt_ = -1;
};

class SwRpsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogLines::Clear();
    zvf_log_set_hooker(&LogLines::Hook);
    codec = std::make_shared<ZVCSoftwareVideoCodec>();
    codec->setClockForTesting(clock.Clock());
    kivo::test::RegisterSink(sink, 2);
  }
  void TearDown() override {
    codec->stop();
    kivo::test::UnregisterSink(sink, 2);
    zvf_log_set_hooker(nullptr);
  }
  // Pushes clip pictures [first, first + count) (never dropped) and waits
  // for them all.
  void Run(int count, int first = 0) {
    for (int i = first; i < first + count; ++i) {
      const auto bytes = ClipI420(kW, kH, i);
      codec->pushFrameSync(bytes.data(), kW, kH, static_cast<uint64_t>(i) * kFrameMs);
    }
    ASSERT_TRUE(sink->WaitFrames(static_cast<size_t>(first + count)));
  }

  SteerableClock clock;
  std::shared_ptr<EncodedFrameSink> sink = std::make_shared<EncodedFrameSink>();
  std::shared_ptr<ZVCSoftwareVideoCodec> codec;
};

TEST_F(SwRpsStreamTest, PlainStreamDecodesAbove32Db) {
  ASSERT_EQ(0, codec->start(SwParam(kW, kH, 15, false)));
  codec->setBitrate(586);  // 600 kbps for x264
  Run(300);
  StepDecoder decoder;
  double sum = 0, worst = 99;
  const auto frames = sink->Frames();
  ASSERT_EQ(300u, frames.size());
  for (const auto& f : frames) {
    const Picture out = decoder.Decode(f.data.cdata(), f.data.size());
    ASSERT_EQ(kW, out.width);
    const double psnr = kivo::test::Psnr(out, kivo::test::ClipPicture(kW, kH, static_cast<int>(f.pts / kFrameMs)));
    sum += psnr;
    worst = std::min(worst, psnr);
  }
  EXPECT_GE(sum / 300, 32.0);
  EXPECT_GE(worst, 30.0);
  EXPECT_EQ(0, frames[0].frame_type);
  // Key frames every gop x fps pictures (2 s at 15 fps).
  EXPECT_EQ(0, frames[30].frame_type);
  EXPECT_EQ(1, frames[31].frame_type);
}

struct LossCase {
  double lossRate;
  int frames;
  uint32_t seed;
  // Rate control 2 (average bitrate: constant bitrate with selection on),
  // and a target that moves halfway through (0: none).
  int32_t rcMethod = 1;
  uint32_t laterKbps = 0;
};

class SwRpsLossTest : public SwRpsStreamTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(SwRpsLossTest, ReceiverRecoversFromAcknowledgedReferencesWithoutKeyFrames) {
  const LossCase c = GetParam();
  Receiver receiver(codec, c.seed, c.lossRate);
  sink->onFrame = [&](const ZVSVideoFrame& f) { receiver.OnFrame(f, clock.Now()); };
  clock.SetOnSleep([&](uint64_t now) { receiver.Deliver(now); });
  zvmorvik::ZVSVideoEncoderParam p = SwParam(kW, kH, 15, true);
  p.rcMethod = c.rcMethod;
  ASSERT_EQ(0, codec->start(p));
  codec->setBitrate(586);
  const int half = c.laterKbps != 0 ? c.frames / 2 : c.frames;
  Run(half);
  if (c.laterKbps != 0) {
    codec->setBitrate(c.laterKbps);
    Run(c.frames - half, half);
  }
  codec->stop();
  clock.SetOnSleep(nullptr);
  if (c.rcMethod == 2) {
    // Rate control 2 sends its target in both halves once the acknowledged
    // references carry the stream (x264 counts kilobits of 1000 bits, the
    // codec's targets of 1024).
    const auto frames = sink->Frames();
    auto kbps = [&](int from, int to) {
      size_t bytes = 0;
      for (int i = from; i < to; ++i) bytes += frames[static_cast<size_t>(i)].data.size();
      return static_cast<double>(bytes) * 8.0 / ((to - from) * kFrameMs / 1000.0) / 1000.0;
    };
    const double first = kbps(half / 3, half), second = kbps(half + (c.frames - half) / 3, c.frames);
    std::printf("sent %.0f, then %.0f kbit/s\n", first, second);
    EXPECT_NEAR(first, 600, 60);
    EXPECT_NEAR(second, c.laterKbps * 1.024, c.laterKbps * 0.1024);
  }

  const auto& records = receiver.records();
  ASSERT_EQ(static_cast<size_t>(c.frames), records.size());
  ASSERT_GE(receiver.firstAckAt(), 0);
  // The opening IDR run ends with the first acknowledgements.
  size_t firstNonIdr = 0;
  while (firstNonIdr < records.size() && records[firstNonIdr].type == 0) ++firstNonIdr;
  ASSERT_LT(firstNonIdr, 4u);
  int idrsAfter = 0, losses = 0, decoded = 0, recoveries = 0;
  double worst = 99;
  bool recovering = false;
  for (size_t i = firstNonIdr; i < records.size(); ++i) {
    const auto& r = records[i];
    idrsAfter += r.type == 0;
    if (r.lost) {
      ++losses;
      recovering = true;
      continue;
    }
    if (!r.decoded) continue;
    ++decoded;
    if (recovering) ++recoveries;
    if (recovering && r.type != 0 && r.type != 8) {
      // The first picture decoded after a loss predicts from a picture
      // the receiver had acknowledged, well within the distance limit.
      EXPECT_TRUE(r.refAcked) << "frame " << r.frame << " ref " << r.ref;
      EXPECT_LT(r.frame - r.ref, 120);
    }
    recovering = false;
  }
  if (c.lossRate > 0) {
    EXPECT_GT(losses, c.frames / 50);
  }
  EXPECT_LT(idrsAfter, 2);
  for (double psnr : receiver.shown()) worst = std::min(worst, psnr);
  // libavcodec withholds from display a few pictures after each frame_num
  // gap (its output-order guess); they still serve as references. Every
  // picture it shows was checked above.
  const size_t decodedAll = static_cast<size_t>(
      std::count_if(records.begin(), records.end(), [](const Receiver::Record& r) { return r.decoded; }));
  EXPECT_GE(receiver.shown().size() * 10, decodedAll * 8);
  if (c.lossRate == 0) {
    // Without loss every picture is decoded and shown.
    EXPECT_EQ(records.size(), receiver.shown().size());
    double sum = 0;
    for (double psnr : receiver.shown()) sum += psnr;
    EXPECT_GE(sum / static_cast<double>(receiver.shown().size()), 32.0);
  }
  if (c.lossRate > 0) {
    EXPECT_GT(recoveries, 0);
  }

  EXPECT_GE(worst, 30.0);
  // Most pictures that arrive are decodable again.
  EXPECT_GT(decoded, c.frames * 7 / 10);
  EXPECT_EQ(0u, LogLines::Count("RPS[W] push: encoded frame with a long term reference."));
}

INSTANTIATE_TEST_SUITE_P(Loss, SwRpsLossTest,
                         ::testing::Values(LossCase{0.0, 300, 7}, LossCase{0.05, 600, 11},
                                           LossCase{0.0, 300, 7, 2, 1200}, LossCase{0.05, 600, 11, 2, 1200}));

}  // namespace

namespace {

// A loaded receiver acknowledges late (a third of a second to most of a
// second: 5 to 13 frame intervals), and the service may ask for nearest
// mode 0. The encoder must neither fall into a loop of key pictures (every
// reference invalidated before its acknowledgement came back: 167-211 intra
// pictures in these 30 s, and 403-429 of 450 pictures decoded without any
// loss) nor stop recovering from acknowledged pictures: without loss every
// picture is decoded and at most one intra picture follows the opening one;
// with frames lost (bursts of three included) intra pictures stay rare.
struct LateAckCase {
  double lossRate;
  uint32_t seed;
  int32_t nearest;
  uint64_t ackMinMs;
  uint64_t ackMaxMs;
  size_t maxIntra;  // in 30 s
  double minDecodedShare;
};

class SwRpsLateAckTest : public SwRpsStreamTest, public ::testing::WithParamInterface<LateAckCase> {};

TEST_P(SwRpsLateAckTest, LateAcknowledgementsKeepTheStreamWithoutAKeyPictureLoop) {
  const LateAckCase c = GetParam();
  constexpr int kFrames = 450;  // 30 s at 15 fps
  Receiver receiver(codec, c.seed, c.lossRate, c.ackMinMs, c.ackMaxMs);
  sink->onFrame = [&](const ZVSVideoFrame& f) { receiver.OnFrame(f, clock.Now()); };
  clock.SetOnSleep([&](uint64_t now) { receiver.Deliver(now); });
  ASSERT_EQ(0, codec->start(SwParam(kW, kH, 15, true)));
  codec->setBitrate(586);
  codec->enableNearestRPS(c.nearest);
  Run(kFrames);
  codec->stop();
  clock.SetOnSleep(nullptr);

  const auto& records = receiver.records();
  ASSERT_EQ(static_cast<size_t>(kFrames), records.size());
  size_t intra = 0, decoded = 0;
  for (size_t i = 1; i < records.size(); ++i) {
    intra += records[i].type == 0 || records[i].type == 8;
    decoded += records[i].decoded;
  }
  std::printf("loss %.0f %%, nearest mode %d, acknowledgements after %llu-%llu ms: %zu intra pictures after the "
              "first, %zu of %d decoded\n",
              c.lossRate * 100, c.nearest, static_cast<unsigned long long>(c.ackMinMs),
              static_cast<unsigned long long>(c.ackMaxMs), intra, decoded, kFrames);
  EXPECT_LE(intra, c.maxIntra);
  EXPECT_GE(static_cast<double>(decoded), c.minDecodedShare * kFrames);
  EXPECT_EQ(0u, LogLines::Count("RPS[W] push: encoded frame with a long term reference."));
}

INSTANTIATE_TEST_SUITE_P(Lag, SwRpsLateAckTest,
                         // Without loss at most the one I picture of mode I, when the first
                         // acknowledgement comes a second after the IDR.
                         ::testing::Values(LateAckCase{0.0, 21, 0, 300, 700, 1, 0.99},
                                           LateAckCase{0.0, 22, 0, 600, 900, 1, 0.99},
                                           LateAckCase{0.0, 25, 3, 600, 900, 1, 0.99},
                                           // One intra picture per 2 s at the most.
                                           LateAckCase{0.10, 23, 0, 300, 700, 15, 0.45},
                                           LateAckCase{0.10, 26, 3, 300, 700, 15, 0.5},
                                           // Bursts take out about half the frames: one a second.
                                           LateAckCase{0.30, 24, 0, 300, 700, 30, 0.08},
                                           LateAckCase{0.30, 27, 3, 300, 700, 30, 0.1}));

}  // namespace
