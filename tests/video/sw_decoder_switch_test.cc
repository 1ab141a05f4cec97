// One software decoder front (decoder type 2) that follows a stream from
// H.264 to H.265 and back: it stops and starts the right decoder at each
// switch, and every picture from each first key frame on reaches the
// delegate at full quality.
#include <gtest/gtest.h>

#include "platform/dispatch_queue.h"
#include "support/test_support.h"
#include "telemetry/online_log.h"
#include "video/codec/zvc_sw_h265_video_decoder.h"
#include "video/codec/zvc_sw_video_decoder.h"
#include "video/codec/zvc_video_decoder.h"
#include "video/decode_test_util.h"
#include "video/hevc_fixtures.h"

namespace zvmorvik {
namespace {

using kivo::test::EncodedFrame;

// Stamps each frame by its position in the whole test stream instead of the encoder's own pts, so
// time keeps rising across the segment switches. The check loop turns it back into an index: index
// 100 gets pts 5000, and (5000 - 1000) / 40 = 100. The codec id and profile change together with
// `hevc`.
ZVSVideoFrame ToVideoFrame(const EncodedFrame& f, bool hevc, uint32_t index) {
  ZVSVideoFrame v;
  v.stream_type = 2;
  v.profile_type = hevc ? 14 : 1;
  v.codec_id = hevc ? 1 : 0;
  v.frame_type = f.key ? 0 : 1;
  v.data = ZVCopyOnWriteBuffer(f.bytes.data(), f.bytes.size());
  v.pts = 1000 + 40 * index;
  v.dts = v.pts;
  return v;
}

TEST(SoftwareDecoderSwitchTest, H264ThenH265ThenH264InOneStream) {
  if (!kivo::test::HaveX265()) GTEST_SKIP() << "libavcodec has no libx265 encoder";
  kivo::test::X264Options o264;
  o264.width = 160;
  o264.height = 96;
  o264.frames = 100;
  o264.qp = 26;
  o264.preset = "ultrafast";
  const auto h264 = kivo::test::EncodeX264(o264);
  kivo::test::X265Options o265;
  o265.frames = 100;
  o265.firstPicture = 100;
  const auto h265 = kivo::test::EncodeX265(o265);
  ASSERT_EQ(100u, h264.size());
  ASSERT_EQ(100u, h265.size());

  auto queue = kivo::platform::DispatchQueue::Create("test.VideoDecoderQueue");
  auto factory = std::make_shared<kivo::test::TestHevcFactory>();
  auto delegate = std::make_shared<kivo::test::RecordingDecoderDelegate>();
  auto notify = std::make_shared<kivo::test::RecordingNotify>();
  // The start and stop lines are counted at the end, so lines left by earlier tests must go first.
  morvik::monitor::ClearOnlineLogForTesting();
  auto front = std::make_shared<ZVCVideoDecoder>();
  front->initBy(ZVCVideoDecoder::kTypeSoftware, false, queue, factory);
  front->setDelegate(delegate);
  front->setNotifyDelegate(notify);
  front->setI420Out(true);
  front->start(false);
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return front->isRunningForTesting(); }));

  // Three segments: H.264 pictures 0..99, H.265 100..199, H.264 0..99 again.
  std::vector<std::pair<ZVSVideoFrame, int>> stream;  // frame, source picture
  for (uint32_t i = 0; i < 300; ++i) {
    const bool hevc = i >= 100 && i < 200;
    // The third segment reuses the first one's units: i = 250 takes h264[50], while i = 150 takes
    // h265[50].
    const EncodedFrame& f = hevc ? h265[i - 100] : h264[i % 100];
    // ToVideoFrame drops the encoder's pts, so the source picture number is kept beside the frame
    // for the PSNR check. H.265 units count from 0 within their segment, hence the added 100.
    stream.emplace_back(ToVideoFrame(f, hevc, i), hevc ? static_cast<int>(f.pts) + 100 : static_cast<int>(f.pts));
  }
  for (auto& [frame, picture] : stream) ASSERT_EQ(0, front->pushVideoFrame(frame));
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return delegate->Entries().size() >= 300; }))
      << delegate->Entries().size() << " results, " << delegate->Errors() << " errors";
  // Waiting for an empty task lets work queued before it finish, so the counters and log lines
  // read below have settled.
  queue->Sync([] {}).wait();

  const auto entries = delegate->Entries();
  ASSERT_EQ(300u, entries.size());
  EXPECT_EQ(0u, delegate->Errors());
  for (const auto& e : entries) {
    const uint32_t i = static_cast<uint32_t>((e.pts - 1000) / 40);
    // Guards the stream[i] lookup below against a pts that was not pushed.
    ASSERT_LT(i, 300u);
    const bool hevc = i >= 100 && i < 200;
    EXPECT_EQ(hevc ? 1 : 0, e.codec) << "frame " << i;
    const auto& size = hevc ? std::pair{o265.width, o265.height} : std::pair{o264.width, o264.height};
    EXPECT_GE(kivo::test::Psnr(kivo::test::PatternPicture(size.first, size.second, stream[i].second), e.picture), 35.0)
        << "frame " << i;
  }
  EXPECT_EQ(3, notify->Count(2022)) << "one start per segment";
  int starts = 0, stops = 0;
  for (const auto& line : morvik::monitor::OnlineLogLinesForTesting()) {
    starts += line.message.find("Start [type:software]") != std::string::npos;
    stops += line.message.find("Stop [tinyID:") != std::string::npos;
  }
  EXPECT_EQ(3, starts);
  // Only the two switches have stopped a decoder so far; the third one runs until front->stop()
  // below.
  EXPECT_EQ(2, stops);
  EXPECT_EQ(1, factory->created.load());
  EXPECT_EQ(1, factory->destroyed.load()) << "the H.265 decoder is gone after the switch back";
  // After the last segment the front must hold the H.264 decoder again.
  EXPECT_NE(nullptr, dynamic_cast<ZVCSWVideoDecoder*>(front->decoderForTesting().get()));
  EXPECT_EQ(0, front->getCacheFrameCount());
  front->stop();
  // Lets tasks still queued by stop finish before the front is released and the queue itself is
  // stopped.
  queue->Sync([] {}).wait();
  front.reset();
  queue->Stop();
}

}  // namespace
}  // namespace zvmorvik
