// KIVORefFinder: frames go on only after their reference, the stash and its
// retries, drops of inconsistent frames, resets, RPS acknowledgements and
// key-frame requests.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/event/zvc_event_recorder.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_clock.h"
#include "room/log_lines.h"
#include "transport/kivo_ref_finder.h"

namespace zvmorvik {
namespace {

using room_test::LogLines;

struct FinderSink : OnRefFinderCallback {
  void OnCompleteFrame(ZVSVideoFrame& frame) override {
    out.push_back(frame.gop_frame_index);
    ids.push_back(frame.pid);
  }
  void onRequestKeyFrame() override { ++key_requests; }
  std::vector<int64_t> out;
  std::vector<uint64_t> ids;
  int key_requests = 0;
};

ZVSVideoFrame Frame(uint32_t gop, int64_t index, int64_t ref, uint32_t pts, int32_t type = 1, int32_t profile = 1) {
  ZVSVideoFrame f;
  f.stream_type = 2;
  f.profile_type = profile;
  f.frame_type = type;
  f.gop_index = gop;
  f.gop_frame_index = index;
  f.ref_frame_index = ref;
  f.pts = pts;
  return f;
}

class RefFinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zvf_log_set_hooker(&LogLines::Hook);
    LogLines::Clear();
    finder_.SetTinyId(42);
  }
  void TearDown() override { zvf_log_set_hooker(nullptr); }
  // A frame goes on: the down stream acknowledges it as decoded.
  void Ack(uint64_t id) {
    uint32_t g, f, c;
    uint16_t b;
    finder_.getRpsAckInfo(id, g, f, c, b);
  }
  void Check(const ZVSVideoFrame& f) {
    const size_t before = sink_.ids.size();
    finder_.checkRefFrame(f);
    for (size_t i = before; i < sink_.ids.size(); ++i) Ack(sink_.ids[i]);
  }

  FinderSink sink_;
  KIVORefFinder finder_{&sink_};
};

TEST_F(RefFinderTest, IdrGoesOnAtOncePFrameAfterItsReference) {
  Check(Frame(1, 0, 0, 100, 0));
  EXPECT_EQ(sink_.out, (std::vector<int64_t>{0}));
  EXPECT_EQ(sink_.ids, (std::vector<uint64_t>{65280}));
  Check(Frame(1, 1, 0, 166));
  EXPECT_EQ(sink_.out, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(sink_.key_requests, 0);
}

TEST_F(RefFinderTest, StashedFrameGoesOnWithinTheCallThatFreesIt) {
  Check(Frame(1, 0, 0, 100, 0));
  Check(Frame(1, 2, 1, 232));  // waits for 1
  Check(Frame(1, 3, 2, 298));  // waits for 2
  EXPECT_EQ(finder_.StashSize(), 2u);
  // Without acknowledging the frame that went on, nothing is released.
  finder_.checkRefFrame(Frame(1, 1, 0, 166));
  EXPECT_EQ(sink_.out, (std::vector<int64_t>{0, 1}));
  Ack(sink_.ids.back());
  finder_.retryStashedFrames();
  EXPECT_EQ(sink_.out, (std::vector<int64_t>{0, 1, 2}));  // 3 needs 2 acknowledged first
  Ack(sink_.ids.back());
  finder_.retryStashedFrames();
  EXPECT_EQ(sink_.out, (std::vector<int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(finder_.StashSize(), 0u);
}

// A sink that acknowledges inside the callback, as the down stream does.
struct AckingSink : OnRefFinderCallback {
  void OnCompleteFrame(ZVSVideoFrame& frame) override {
    out.push_back(frame.gop_frame_index);
    uint32_t g, f, c;
    uint16_t b;
    finder->getRpsAckInfo(frame.pid, g, f, c, b);
  }
  void onRequestKeyFrame() override {}
  KIVORefFinder* finder = nullptr;
  std::vector<int64_t> out;
};

TEST(RefFinderChainTest, AChainOfStashedFramesGoesOnInOneCall) {
  AckingSink sink;
  KIVORefFinder finder(&sink);
  sink.finder = &finder;
  finder.checkRefFrame(Frame(1, 0, 0, 100, 0));
  for (int i = 5; i >= 2; --i) finder.checkRefFrame(Frame(1, i, i - 1, 100 + 66 * i));
  EXPECT_EQ(finder.StashSize(), 4u);
  finder.checkRefFrame(Frame(1, 1, 0, 166));
  EXPECT_EQ(sink.out, (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
}

TEST_F(RefFinderTest, LostReferenceWaitsAndIsDroppedByClearTo) {
  Check(Frame(1, 0, 0, 100, 0));
  Check(Frame(1, 2, 1, 232));
  EXPECT_EQ(finder_.StashSize(), 1u);
  finder_.clearTo(65280 + 2);
  EXPECT_EQ(finder_.StashSize(), 0u);
  EXPECT_EQ(finder_.getFrameDropCount(), 1u);
  EXPECT_EQ(LogLines::Count("RPS[W] play: drop frame count without pop = 1, tinyid = 42"), 1);
}

TEST_F(RefFinderTest, ReferenceDistanceWrapsModulo256) {
  const ZVSVideoFrame f = Frame(1, 2, 254, 0);
  EXPECT_EQ(KIVORefFinder::RefDistance(f), 4u);
  Check(Frame(1, 0, 0, 100, 0));
  ZVSVideoFrame p = Frame(2, 2, 254, 200);  // gop 2 frame 2 references gop 1 frame 254
  Check(p);
  EXPECT_EQ(finder_.StashSize(), 1u);  // 65280 + 510 - 4 = 65280 + 254 not decoded
}

TEST_F(RefFinderTest, StashHoldsAtMost51) {
  Check(Frame(1, 0, 0, 100, 0));
  for (int i = 0; i < 52; ++i) Check(Frame(1, 2 + i, 1 + i, 200 + i));
  EXPECT_EQ(finder_.StashSize(), 51u);
  // The oldest (frame 2) was pushed out: freeing frame 1 releases nothing.
  Check(Frame(1, 1, 0, 150));
  EXPECT_EQ(sink_.out, (std::vector<int64_t>{0, 1}));
}

TEST_F(RefFinderTest, InconsistentFramesAreDropped) {
  Check(Frame(1, 0, 0, 100, 0));
  struct Case {
    ZVSVideoFrame frame;
    const char* log;
  };
  const Case cases[] = {
      {Frame(0, 1, 0, 150), "RPS[E] play: gopIndex can not be zero!"},
      {Frame(1, 4, 3, 160, 0), "RPS[E] play: recv I frame with error reference!!!"},
      {Frame(1, 4, 3, 160, 8), "RPS[E] play: recv I frame with error reference!!!"},
  };
  for (const Case& c : cases) {
    LogLines::Clear();
    Check(c.frame);
    EXPECT_EQ(LogLines::Count(c.log), 1) << c.log;
  }
  EXPECT_EQ(sink_.out, (std::vector<int64_t>{0}));
  EXPECT_EQ(finder_.StashSize(), 0u);
}

TEST_F(RefFinderTest, SmallerPtsInANewGopResetsAndIdsKeepGrowing) {
  Check(Frame(1, 0, 0, 5000, 0));
  Check(Frame(1, 2, 1, 5132));  // stashed
  Check(Frame(2, 0, 0, 100, 0));  // larger id, smaller pts
  EXPECT_EQ(LogLines::Count("RPS[E] play: frameId revert! reset."), 1);
  EXPECT_EQ(finder_.StashSize(), 0u);
  EXPECT_EQ(sink_.out, (std::vector<int64_t>{0}));
  // After the reset the finder waits for an IDR again; its id lies in the
  // next cycle.
  Check(Frame(2, 0, 0, 100, 0));
  ASSERT_EQ(sink_.ids.size(), 2u);
  EXPECT_EQ(sink_.ids[1], 2 * KIVORefFinder::kIdCycle + 256);
  // Frame type 6 is exempt from the order check.
  Check(Frame(2, 1, 0, 50, 6));
  EXPECT_EQ(sink_.out.back(), 1);
}

TEST_F(RefFinderTest, RpsAcknowledgement) {
  uint32_t gop = 0, frame = 0, count = 0;
  uint16_t bitmap = 0;
  EXPECT_TRUE(finder_.getRpsAckInfo(65285, gop, frame, count, bitmap));
  EXPECT_EQ(gop, 1u);
  EXPECT_EQ(frame, 5u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(bitmap, 0x8000);
  finder_.getRpsAckInfo(65283, gop, frame, count, bitmap);
  finder_.getRpsAckInfo(65286, gop, frame, count, bitmap);
  EXPECT_EQ(bitmap, 0x8000 | 0x4000 | 0x1000);  // itself, 65285, 65283
}

TEST_F(RefFinderTest, DecodedIdsKeepTheNewest200) {
  for (uint64_t id = 65280; id < 65280 + 201; ++id) Ack(id);
  uint32_t g, f, c;
  uint16_t bitmap;
  // 65280 fell out, and this call pushes out 65281 before adding 65295.
  finder_.getRpsAckInfo(65280 + 15, g, f, c, bitmap);
  EXPECT_EQ(bitmap, 0xFFFC);
}

TEST_F(RefFinderTest, KeyFrameRequests) {
  // 30 frames a second on a fake clock.
  FakeClock clock;
  SetClockSourceForTesting(&clock);
  // Before the first IDR a frame of another type asks.
  Check(Frame(1, 1, 0, 100));
  EXPECT_EQ(sink_.key_requests, 1);
  clock.AdvanceMs(1000);
  Check(Frame(1, 0, 0, 90, 0));  // pts goes back with the id: no reversal
  sink_.key_requests = 0;
  // Frames whose reference never comes: the 20th in a row asks, then the
  // first due one after each second.
  std::vector<int> asked_at;
  for (int i = 1; i <= 70; ++i) {
    clock.AdvanceMs(33);
    const int before = sink_.key_requests;
    Check(Frame(1, 10 + i, 9, 200 + i));
    if (sink_.key_requests != before) asked_at.push_back(i);
  }
  SetClockSourceForTesting(nullptr);
  EXPECT_EQ(asked_at, (std::vector<int>{20, 51}));
  EXPECT_EQ(LogLines::Count("RPS[E] play: cache too many frame without output"), 2);
}

// A lost IDR at 30 frames a second: every frame after it would ask for a
// key frame until one arrives, and each request the sender honours costs a
// key frame. One request goes out per second.
TEST_F(RefFinderTest, RequestsBeforeTheFirstIdrAreOnePerSecond) {
  FakeClock clock;
  SetClockSourceForTesting(&clock);
  for (int i = 1; i <= 60; ++i) {
    clock.AdvanceMs(33);
    Check(Frame(1, i, i - 1, 100 + 33 * static_cast<uint32_t>(i)));
  }
  SetClockSourceForTesting(nullptr);
  EXPECT_EQ(sink_.key_requests, 2);
  EXPECT_TRUE(sink_.ids.empty());
}

struct EventListener : ZVIEventRecorderDelegate {
  void onEventMsg(ZVCEventMsg msg) override { events.push_back(msg.toString()); }
  std::vector<std::string> events;
};

TEST_F(RefFinderTest, FirstIdrIsReportedOncePerFinder) {
  auto listener = std::make_shared<EventListener>();
  ZVCEventRecorder::getInstance()->addEventListener("42", listener);
  Check(Frame(1, 0, 0, 100, 0));
  finder_.reset();
  Check(Frame(2, 0, 0, 200, 0));
  ZVCEventRecorder::getInstance()->removeEventListener("42", listener);
  ASSERT_EQ(listener->events.size(), 1u);
  EXPECT_NE(listener->events[0].find("videoStreamType:2 eventId:5006"), std::string::npos) << listener->events[0];
  EXPECT_EQ(LogLines::Count("RPS[I] play: get first IDR frame, tinyid = 42"), 2);
}

TEST_F(RefFinderTest, RpsModeChangeResets) {
  Check(Frame(1, 0, 0, 100, 0));
  Check(Frame(1, 2, 1, 232));
  EXPECT_FALSE(finder_.rpsEnabled());
  Check(Frame(1, 3, 0, 298, 1, 11));
  EXPECT_TRUE(finder_.rpsEnabled());
  EXPECT_EQ(LogLines::Count("RPS[I] play: enableRPS = 0 -> 1"), 1);
  EXPECT_EQ(finder_.StashSize(), 1u);  // the old stash went; frame 3 waits for 0
}

}  // namespace
}  // namespace zvmorvik
