// The decoder front and its sink adapter, with a recording concrete decoder
// standing in for the real ones, on a real decode queue.
#include <gtest/gtest.h>

#include <atomic>

#include "base/sink/zvc_sink_manager.h"
#include "telemetry/online_log.h"
#include "video/codec/zvc_hw_video_decoder.h"
#include "video/codec/zvc_video_decoder.h"
#include "video/decode_test_util.h"
#include "video/jitter_test_util.h"

namespace zvmorvik {
namespace {

// Notes each call as text, so a test can compare whole call sequences in order. Calls arrive on
// the decode queue while the test thread reads the list, hence the lock and the copy handed out by
// Calls. It reports no decoded pictures, so frames pushed to it stay outstanding.
class FakeDecoder : public ZVIVideoDecoder {
 public:
  int32_t start(bool h265) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(h265 ? "start(265)" : "start(264)");
    isH265 = h265;
    return 0;
  }
  int32_t stop() override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("stop");
    return 0;
  }
  int32_t pushNal(const ZVSFramePtr& frame) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(frame->codecId == 1 ? "push(265)" : "push(264)");
    return 0;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  std::mutex mutex;
  std::vector<std::string> calls;
};

class RenderPtsSink : public ZVIVideoJitterBufferSink {
 public:
  void OnNotifyRenderPts(uint32_t pts) override { last = pts; }
  void OnNotifyLoadingEvent(bool) override {}
  std::atomic<uint32_t> last{0};
};

// One number serves as the first three arguments of MakeFrame. Types 0 and 8 open the stream, type
// 1 depends on an earlier frame; codec 1 selects H265 and 0 selects H264.
ZVSVideoFrame Frame(int32_t type, uint32_t pts, uint8_t codec = 0) {
  ZVSVideoFrame f = kivo::test::MakeFrame(pts, pts, pts, type);
  f.codec_id = codec;
  f.stream_type = 2;
  return f;
}

class FrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue_ = kivo::platform::DispatchQueue::Create("test.VideoDecoderQueue");
    notify_ = std::make_shared<kivo::test::RecordingNotify>();
  }
  void TearDown() override {
    front_.reset();
    queue_->Stop();
  }
  // The maker is installed before start is called, so the front picks up recording decoders
  // instead of building real ones, and made_ keeps them in order of creation.
  void Make(int64_t type) {
    front_ = std::make_shared<ZVCVideoDecoder>();
    front_->initBy(type, true, queue_, nullptr);
    front_->setDecoderMakerForTesting([this](bool) {
      auto d = std::make_shared<FakeDecoder>();
      made_.push_back(d);
      return d;
    });
    front_->setNotifyDelegate(notify_);
  }
  // Waits for an empty block put on the queue behind the work already there. Look at made_ or at
  // recorded calls only after this.
  void Drain() { queue_->Sync([] {}).wait(); }
  std::shared_ptr<FakeDecoder> Last() { return made_.empty() ? nullptr : made_.back(); }

  std::shared_ptr<kivo::platform::DispatchQueue> queue_;
  std::shared_ptr<kivo::test::RecordingNotify> notify_;
  std::shared_ptr<ZVCVideoDecoder> front_;
  std::vector<std::shared_ptr<FakeDecoder>> made_;  // touched on the decode queue, read after Drain
};

TEST_F(FrontTest, NonKeyFramesWaitForTheFirstKeyFrame) {
  Make(ZVCVideoDecoder::kTypeHardware);
  front_->updateUserID("7001");
  front_->start(false);
  Drain();
  morvik::monitor::ClearOnlineLogForTesting();
  EXPECT_EQ(kVideoDecodeErrDecodeFailed, front_->pushVideoFrame(Frame(1, 40)));
  EXPECT_EQ(0, front_->getCacheFrameCount()) << "counted frames are not reported before a key frame";
  EXPECT_EQ(0, front_->pushVideoFrame(Frame(0, 80)));
  EXPECT_EQ(0, front_->pushVideoFrame(Frame(1, 120)));
  Drain();
  EXPECT_EQ((std::vector<std::string>{"start(264)", "push(264)", "push(264)"}), Last()->Calls());
  bool firstFrameLine = false;
  for (const auto& line : morvik::monitor::OnlineLogLinesForTesting()) {
    // The line shows stream type 0 although the frames carry 2, since setStreamType was not called
    // in this test.
    firstFrameLine |= line.message.find("Decode first frame [tinyID:7001] [streamType:0]") != std::string::npos;
  }
  EXPECT_TRUE(firstFrameLine);
  // Three pushes leave a count of 1: the refused frame and the key frame do not show in it.
  EXPECT_EQ(1, front_->getCacheFrameCount());
}

TEST_F(FrontTest, IntraFrameOfType8AlsoOpensTheStream) {
  Make(ZVCVideoDecoder::kTypeHardware);
  front_->start(false);
  Drain();
  EXPECT_EQ(0, front_->pushVideoFrame(Frame(8, 40)));
  Drain();
  EXPECT_EQ(2u, Last()->Calls().size());
}

// The opening key frame is not counted, so the 41st P frame is the first to exceed 40 and raises
// event 2020. Counting then begins again: frames 42 to 81 are 40 more and stay silent, and frame
// 82 raises the second event.
TEST_F(FrontTest, CacheEventEveryFortyOneUnreturnedFrames) {
  Make(ZVCVideoDecoder::kTypeHardware);
  front_->start(false);
  Drain();
  front_->pushVideoFrame(Frame(0, 0));
  for (uint32_t i = 1; i <= 41; ++i) front_->pushVideoFrame(Frame(1, 40 * i));
  EXPECT_EQ(1, notify_->Count(2020));
  for (uint32_t i = 42; i <= 81; ++i) front_->pushVideoFrame(Frame(1, 40 * i));
  EXPECT_EQ(1, notify_->Count(2020));
  front_->pushVideoFrame(Frame(1, 40 * 82));
  EXPECT_EQ(2, notify_->Count(2020));
  EXPECT_EQ("Number of decoder buffered frames>40", notify_->Events().front().message);
  Drain();
}

TEST_F(FrontTest, HardwareDecoderIsRestartedWithTheNewCodec) {
  Make(ZVCVideoDecoder::kTypeHardware);
  front_->start(false);
  Drain();
  front_->pushVideoFrame(Frame(0, 0));
  front_->pushVideoFrame(Frame(0, 40, 1));
  Drain();
  ASSERT_EQ(1u, made_.size());
  EXPECT_EQ((std::vector<std::string>{"start(264)", "push(264)", "start(265)", "push(265)"}), Last()->Calls());
}

// Here a codec change makes a second decoder, where the hardware type restarts the one it has. The
// first decoder gets a stop as its last call and never sees the H265 frame; the second begins with
// a start for H265.
TEST_F(FrontTest, SoftwareDecoderIsReplacedForTheNewCodec) {
  Make(ZVCVideoDecoder::kTypeSoftware);
  front_->start(false);
  Drain();
  front_->pushVideoFrame(Frame(0, 0));
  front_->pushVideoFrame(Frame(0, 40, 1));
  Drain();
  ASSERT_EQ(2u, made_.size());
  EXPECT_EQ((std::vector<std::string>{"start(264)", "push(264)", "stop"}), made_[0]->Calls());
  EXPECT_EQ("start(265)", made_[1]->Calls().front());
  EXPECT_TRUE(front_->isRunningForTesting());
}

// start is left out, so there is no decoder and the push returns an error, yet the frame's pts
// still reaches the jitter buffer sink. The sink is registered by user and stream type, so both
// must match the front's values.
TEST_F(FrontTest, PushWithoutDecoderStillMovesTheRenderPts) {
  Make(ZVCVideoDecoder::kTypeHardware);
  front_->updateUserID("7002");
  front_->setStreamType(2);
  Drain();
  auto sink = std::make_shared<RenderPtsSink>();
  kivo::test::SinkRegistration<ZVIVideoJitterBufferSink> reg(SINK_VIDEO_JITTERBUFFER, sink, "7002", 2);
  EXPECT_EQ(kVideoDecodeErrNoDecoder, front_->pushVideoFrame(Frame(0, 1234)));
  EXPECT_EQ(1234u, sink->last.load());
  EXPECT_EQ(kVideoDecodeErrNoDecoder, front_->pushNal(std::make_shared<ZVSFrame>()));
}

TEST_F(FrontTest, AdapterIsRegisteredUnderUserAndStreamType) {
  Make(ZVCVideoDecoder::kTypeHardware);
  front_->updateUserID("7003");
  front_->setStreamType(3);
  front_->start(false);
  Drain();
  std::weak_ptr<SinkManager::ISink> found;
  long extra = -1;
  ASSERT_TRUE(ZVCSinkManager::Instance()->QuerySink(SINK_VIDEO_DECODE_DATA, "7003", 3, found, extra));
  EXPECT_EQ(0, extra);
  EXPECT_FALSE(ZVCSinkManager::Instance()->QuerySink(SINK_VIDEO_DECODE_DATA, "7003", 0, found, extra));
  // object keeps the adapter alive while the raw sink pointer is in use; the registry itself
  // handed out a weak reference.
  auto object = found.lock()->get();
  auto* sink = static_cast<ZVIVideoDecodeDataSink*>(object.get());
  ZVSVideoFrame key = Frame(0, 40);
  sink->OnReceiveVideoFrame(key);
  Drain();
  EXPECT_EQ(2u, Last()->Calls().size());
  EXPECT_TRUE(sink->OnCheckFirstFrameDecoded());
  // The test's own reference is dropped first, then destroying the front has to remove the
  // registration.
  object.reset();
  front_.reset();
  EXPECT_FALSE(ZVCSinkManager::Instance()->QuerySink(SINK_VIDEO_DECODE_DATA, "7003", 3, found, extra));
}

// An id without a text falls back to its number, 2106 takes the codec name from isH265, and a text
// given by the caller is used as it is.
TEST(DecoderEventsTest, EventsCarryTheirMessages) {
  auto notify = std::make_shared<kivo::test::RecordingNotify>();
  ZVCHWVideoDecoder decoder;
  decoder.setNotifyDelegate(notify);
  decoder.sendNotifyEvent(2050);
  decoder.isH265 = true;
  decoder.sendNotifyEvent(2106);
  const std::string custom = "custom text";
  decoder.sendNotifyEvent(2101, &custom);
  const auto events = notify->Events();
  ASSERT_EQ(3u, events.size());
  EXPECT_EQ("UNKNOWN event 2050", events[0].message);
  EXPECT_EQ("Failed to enable H265 hardware decoding", events[1].message);
  EXPECT_EQ("custom text", events[2].message);
}

}  // namespace
}  // namespace zvmorvik
