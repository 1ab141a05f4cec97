// KIVODownStream, video half: packets through loss tracking, frame assembly
// and the reference finder into the jitter buffer; retransmission requests
// and their rules; FEC-rebuilt and resent packets in the statistics and the
// loss list; first key frame, RPS acknowledgements, key-frame requests.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/zvc_log.h"
#include "base/loop/io_looper.h"
#include "room/log_lines.h"
#include "support/test_support.h"
#include "transport/kivo_arq_recover.h"
#include "transport/kivo_down_stream.h"
#include "transport/udt_test_packets.h"
#include "transport/video_group_packets.h"
#include "video/codec/zvc_rtc_video_jitter_buffer.h"

namespace zvmorvik {
namespace {

using kivo::test::MakeVideoGroup;
using kivo::test::VideoGroupShape;
using kivo::test::WaitUntil;

// Stands in for the room and records what the stream asks of it. Calls can come from the loop
// while a test reads, so every recorded value is guarded by `mutex`. The counting helpers lock it
// themselves; a test that reads the vectors directly must hold it, and must not call those helpers
// meanwhile, because the mutex is not recursive.
struct RoomSide : IKIVODownStreamCallback {
  void OnSendAudioARQRequest(std::string, const std::vector<uint32_t>&) override {}
  void OnSendVideoARQRequest(std::string key, const std::vector<uint32_t>& seqs) override {
    std::lock_guard<std::mutex> lock(mutex);
    nacks.push_back(seqs);
    last_key = key;
  }
  void OnSendRPSAckInfo(std::string, uint32_t gop, uint32_t frame, uint32_t count, uint16_t bitmap) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Stored flat as gop, frame, count and bitmap, so that a test can compare a whole
    // acknowledgement with one vector.
    acks.push_back({gop, frame, count, bitmap});
  }
  void OnSendVideoKeyFrameRequest(std::string) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++key_requests;
  }
  void OnReceiveSEIMessage(std::string, ZVCopyOnWriteBuffer) override {}
  void OnRecvFirstIFrame(std::string) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++first_iframes;
  }
  int KeyRequests() {
    std::lock_guard<std::mutex> lock(mutex);
    return key_requests;
  }
  int FirstIFrames() {
    std::lock_guard<std::mutex> lock(mutex);
    return first_iframes;
  }
  size_t Nacks() {
    std::lock_guard<std::mutex> lock(mutex);
    return nacks.size();
  }
  std::mutex mutex;
  std::vector<std::vector<uint32_t>> nacks;
  std::vector<std::vector<uint32_t>> acks;
  std::string last_key;
  int key_requests = 0;
  int first_iframes = 0;
};

// A received video packet: UDT v3 with packet type, sequence, pts and the
// frame type byte of the control head.
ZVCopyOnWriteBuffer VideoPacket(uint16_t type, uint32_t seq, const std::vector<uint8_t>& body, uint32_t pts,
                                uint8_t frameType) {
  // Id 55 and stream type 2 match the stream the fixture builds.
  ZVCopyOnWriteBuffer p = kivo::test::MakeUdtPacket(55, 2, type, seq, body, {}, pts);
  uint8_t* d = p.data();
  const size_t tlv = (size_t{d[29]} << 8) | d[30];
  // The control head starts after the 31 fixed bytes and the TLV area, and the frame type is its
  // sixth byte. With a TLV area of 6 bytes, that is byte 42.
  d[tlv + 31 + 5] = frameType;
  return p;
}

// Runs a started video stream on a real loop, with RoomSide as its callback and a jitter buffer
// that keeps its frames for inspection. Tests send whole frames with SendFrame, wait with
// WaitPendingDrained, then look at the buffer, the loss tracker or the recorded room calls.
class DownStreamVideoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zvf_log_set_hooker(&room_test::LogLines::Hook);
    room_test::LogLines::Clear();
    loop_ = std::make_shared<ZVCIOLooper>("KIVODownStreamThread", false);
    loop_->Start();
    room_ = std::make_shared<RoomSide>();
    stream_ = std::make_shared<KIVODownStream>("key-55-2", loop_);
    stream_->SetCommonInfo(2, 55, 0);
    stream_->SetCallback(room_);
    // Frames stay in the buffer: no pull thread.
    stream_->jitterBufferForTesting()->SetThreadlessForTesting(true);
    stream_->Start();
  }
  void TearDown() override {
    // The stream is stopped and released before the loop it was given is stopped.
    stream_->Stop();
    stream_.reset();
    loop_->Stop();
    zvf_log_set_hooker(nullptr);
  }
  void Drain() {
    for (int i = 0; i < 2; ++i) {  // a task posted by a task runs too
      std::promise<void> done;
      loop_->PostTask(ZV_FROM_HERE, [&] { done.set_value(); });
      ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
  }
  // Runs `f` on the stream's loop and waits.
  void OnLoop(const std::function<void()>& f) {
    std::promise<void> done;
    loop_->PostTask(ZV_FROM_HERE, [&] {
      f();
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  // The pending list is emptied before its packets are parsed, so a count of 0 can be seen while
  // parsing is still under way. Drain then waits for that task and for one it may have posted.
  void WaitPendingDrained() {
    ASSERT_TRUE(WaitUntil([&] { return stream_->pendingPackets() == 0; }));
    Drain();
  }
  // Sends a frame's group except the packets numbered in `lost`.
  void SendFrame(const VideoGroupShape& shape, uint32_t pts, uint8_t frameType, std::vector<int> lost = {}) {
    auto packets = MakeVideoGroup(shape);
    for (size_t i = 0; i < packets.size(); ++i) {
      bool skip = false;
      for (int l : lost) skip |= (static_cast<size_t>(l) == i);
      if (skip) continue;
      stream_->ReceiveUdtPkg(VideoPacket(packets[i].fec ? 1012 : 1010, packets[i].seq, packets[i].body, pts, frameType),
                             1);
    }
  }
  // In these tests the id is 65280 plus the frame index, so frame 2 shows up as 65282.
  std::vector<uint64_t> BufferedIds() { return stream_->jitterBufferForTesting()->PidsForTesting(); }

  std::shared_ptr<ZVCIOLooper> loop_;
  std::shared_ptr<RoomSide> room_;
  std::shared_ptr<KIVODownStream> stream_;
};

// Describes a frame cut into four raw and two FEC packets. Four raw packets use four sequence
// numbers, so tests start successive frames at 100, 104 and 108; any other step would look like
// loss or overlap. FEC packets are numbered from 50000 + `seq`, well away from the raw ones.
VideoGroupShape FrameShape(int frameIndex, int ref, uint32_t seq, size_t bytes, int profile = 1) {
  VideoGroupShape s;
  s.bytes.resize(bytes);
  // Mixing in the frame index gives neighbouring frames different contents.
  for (size_t i = 0; i < bytes; ++i) s.bytes[i] = static_cast<uint8_t>(i * 7 + frameIndex);
  s.raw = 4;
  s.fec = 2;
  s.frame_index = frameIndex;
  s.ref_frame_index = ref;
  s.frame_seq = seq;
  s.fec_seq = 50000 + seq;
  s.profile = profile;
  return s;
}

TEST_F(DownStreamVideoTest, FramesWithLossRepairedByFecReachTheJitterBufferInOrder) {
  SendFrame(FrameShape(0, 0, 100, 3000), 1000, 0, {1});       // IDR, one raw lost
  // Two raw and two FEC packets remain, four in all, which is just enough to rebuild a group with
  // four raw packets.
  SendFrame(FrameShape(1, 0, 104, 2000), 1066, 1, {0, 3});    // P, two raw lost
  SendFrame(FrameShape(2, 1, 108, 2500), 1132, 1);
  WaitPendingDrained();
  EXPECT_EQ(BufferedIds(), (std::vector<uint64_t>{65280, 65281, 65282}));
  EXPECT_EQ(room_->FirstIFrames(), 1);
  // Rebuilt packets left the loss list: nothing is asked for.
  auto tracker = stream_->lossTrackerForTesting();
  // The tracker is read on the loop, where the stream's own tasks run.
  OnLoop([&] { EXPECT_EQ(tracker->LossCount(), 0u); });
  int audio_ratio = 0, video_ratio = 0;
  stream_->GetFECRatio(audio_ratio, video_ratio);
  // Two FEC packets for four raw ones make 50 percent.
  EXPECT_EQ(video_ratio, 50);
}

TEST_F(DownStreamVideoTest, FrameWithoutItsReferenceWaitsUntilTheReferenceArrives) {
  SendFrame(FrameShape(0, 0, 100, 1000), 1000, 0);
  // Frame 2 refers to frame 1, which has not been sent, so it is held back although all its
  // packets arrived. When frame 1 comes, both enter the buffer, in frame order.
  SendFrame(FrameShape(2, 1, 108, 1000), 1132, 1);
  WaitPendingDrained();
  EXPECT_EQ(BufferedIds(), (std::vector<uint64_t>{65280}));
  SendFrame(FrameShape(1, 0, 104, 1000), 1066, 1);
  WaitPendingDrained();
  EXPECT_EQ(BufferedIds(), (std::vector<uint64_t>{65280, 65281, 65282}));
}

TEST_F(DownStreamVideoTest, ResentPacketCountsAndLeavesTheLossList) {
  // The checks in this test look at sequence tracking and statistics, not at assembled frames, so
  // the body need not form one.
  const std::vector<uint8_t> junk = {0, 200, 0, 10, 0, 1, 1, 2, 3};
  // The jump from 2 to 5 puts 3 and 4 on the loss list.
  for (uint32_t seq : {1u, 2u, 5u}) stream_->ReceiveUdtPkg(VideoPacket(1010, seq, junk, 10 + seq, 1), 1);
  WaitPendingDrained();
  auto tracker = stream_->lossTrackerForTesting();
  OnLoop([&] { EXPECT_TRUE(tracker->HasLoss(3)); });
  // Type 1014 marks a resent packet. It takes 3 off the list and must leave 4 there.
  stream_->ReceiveUdtPkg(VideoPacket(1014, 3, junk, 13, 1), 1);
  WaitPendingDrained();
  OnLoop([&] {
    EXPECT_FALSE(tracker->HasLoss(3));
    EXPECT_TRUE(tracker->HasLoss(4));
  });
  // The figures cover closed two-second intervals: keep packets coming until
  // the interval holding the resent packet is closed.
  uint32_t next = 6;
  EXPECT_TRUE(WaitUntil(
      [&] {
        // Every poll of the wait sends one more packet. The numbers run on from 6 without a gap,
        // so no new losses are added.
        stream_->ReceiveUdtPkg(VideoPacket(1010, next, junk, 10 + next, 1), 1);
        ++next;
        int total = 0, rate = 0, lost = 0, final_loss = 0, fec = 0, arq = 0, requests = 0, answered = 0;
        stream_->GetVideoStatisticInfo(total, rate, lost, final_loss, fec, arq, requests, answered);
        return arq == 1;
      },
      std::chrono::seconds(20)));
  // The service answers for 4: it is no longer asked for.
  stream_->ReceiveVideoARQResponse({4});
  Drain();
  OnLoop([&] { EXPECT_FALSE(tracker->HasLoss(4)); });
}

TEST_F(DownStreamVideoTest, LossesAreRequestedThroughTheRoomSide) {
  const std::vector<uint8_t> junk = {0, 200, 0, 10, 0, 1, 1, 2, 3};
  // 10 followed by 13 leaves 11 and 12 missing, and both should go out in a single request.
  stream_->ReceiveUdtPkg(VideoPacket(1010, 10, junk, 1, 1), 1);
  stream_->ReceiveUdtPkg(VideoPacket(1010, 13, junk, 2, 1), 1);
  ASSERT_TRUE(WaitUntil([&] { return room_->Nacks() != 0; }));
  std::lock_guard<std::mutex> lock(room_->mutex);
  // Only the first request is compared, since losses that stay open may be asked for again.
  EXPECT_EQ(room_->nacks[0], (std::vector<uint32_t>{11, 12}));
  EXPECT_EQ(room_->last_key, "key-55-2");
}

TEST_F(DownStreamVideoTest, NoVideoNackForAFluidStreamOnAVerySlowLink) {
  struct Case {
    uint32_t rtt;
    size_t nacks;
  };
  // The first frame-rate reading is 15 frames per second.
  for (const Case c : {Case{1001, 0}, Case{1000, 1}}) {
    SCOPED_TRACE(c.rtt);
    auto stream = std::make_shared<KIVODownStream>("k", loop_);
    stream->SetCommonInfo(2, 56, 0);
    auto room = std::make_shared<RoomSide>();
    stream->SetCallback(room);
    stream->UpdateRTT(c.rtt);
    OnLoop([&] { stream->OnSendARQRequest({7}); });
    EXPECT_EQ(room->Nacks(), c.nacks);
  }
}

TEST_F(DownStreamVideoTest, CacheTooMuchThresholds) {
  struct Case {
    uint64_t frames;
    uint32_t ms;
    bool too_much;
  };
  // Either 30 frames, whatever their duration, or 20 frames lasting at least 3000 ms count as too
  // much. 29 frames at 2999 ms miss both limits, and 19 frames stay under even at 5000 ms.
  for (const Case c : {Case{30, 0, true}, Case{29, 2999, false}, Case{20, 3000, true}, Case{19, 5000, false}}) {
    EXPECT_EQ(KIVODownStream::IsVideoCacheTooMuch(c.frames, c.ms), c.too_much) << c.frames << " " << c.ms;
  }
  EXPECT_FALSE(stream_->VideoJitterBufferCacheTooMuch());
}

TEST_F(DownStreamVideoTest, FirstKeyFrameReportedAgainAfterReset) {
  ZVSVideoFrame p;
  p.stream_type = 2;
  p.profile_type = 1;
  p.frame_type = 1;
  p.gop_index = 1;
  OnLoop([&] { stream_->OnNetworkReceiveVideoFrame(p); });
  EXPECT_EQ(room_->FirstIFrames(), 0);  // the first report waits for a key frame
  ZVSVideoFrame idr = p;
  idr.frame_type = 0;
  OnLoop([&] { stream_->OnNetworkReceiveVideoFrame(idr); });
  EXPECT_EQ(room_->FirstIFrames(), 1);
  // After the reset the next frame is reported even though it is not a key frame, and the one
  // after it is not reported again.
  stream_->ResetHasReportRecvFirstIFrame();
  OnLoop([&] { stream_->OnNetworkReceiveVideoFrame(p); });
  EXPECT_EQ(room_->FirstIFrames(), 2);
  OnLoop([&] { stream_->OnNetworkReceiveVideoFrame(p); });
  EXPECT_EQ(room_->FirstIFrames(), 2);
}

TEST_F(DownStreamVideoTest, RpsProfileFramesAreAcknowledged) {
  // Profile 11 replaces the default profile 1 of FrameShape; with it, each of the two frames is
  // acknowledged.
  SendFrame(FrameShape(0, 0, 100, 800, 11), 1000, 0);
  SendFrame(FrameShape(1, 0, 104, 800, 11), 1066, 1);
  WaitPendingDrained();
  std::lock_guard<std::mutex> lock(room_->mutex);
  ASSERT_EQ(room_->acks.size(), 2u);
  // Gop 1, frame 1, count 1. 0xC000 has its two highest bits set, after two received frames.
  EXPECT_EQ(room_->acks[1], (std::vector<uint32_t>{1, 1, 1, 0xC000}));
}

TEST_F(DownStreamVideoTest, JitterResetAsksForAKeyFrameAndRestartsTheFinder) {
  stream_->OnNotifyJitterReset();
  ASSERT_TRUE(WaitUntil([&] { return room_->KeyRequests() == 1; }));
  EXPECT_EQ(room_test::LogLines::Count("KIVODownStream : VideoJitterBuffer Reset, Request Key Frame!"), 1);
  // The finder starts over: the next P frame asks for a key frame too.
  ZVSVideoFrame p;
  p.stream_type = 2;
  p.profile_type = 1;
  p.frame_type = 1;
  p.gop_index = 1;
  p.gop_frame_index = 3;
  p.ref_frame_index = 2;
  // The frame refers to frame 2, which the restarted finder has not seen. The request is made
  // before OnLoop returns, so the count can be checked without a wait.
  OnLoop([&] { stream_->OnNetworkReceiveVideoFrame(p); });
  EXPECT_EQ(room_->KeyRequests(), 2);
}

}  // namespace
}  // namespace zvmorvik
