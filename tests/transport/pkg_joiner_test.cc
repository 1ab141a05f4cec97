// KIVOPkgJoiner and UdtPkgGroup: frames assembled from packet groups, FEC
// rebuilding (XOR and Reed-Solomon) as soon as the count allows, slices,
// late packets, head checks, malformed extension items and frame heads,
// the open-group bound, ageing and the frame rate.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "base/log/zvc_log.h"
#include "base/time/zvc_clock.h"
#include "room/log_lines.h"
#include "transport/kivo_pkg_joiner.h"
#include "transport/video_group_packets.h"
#include "video/codec/zvs_video_frame.h"

namespace zvmorvik {
namespace {

using kivo::test::MakeVideoGroup;
using kivo::test::VideoGroupShape;
using kivo::test::VideoTestPacket;
using room_test::LogLines;

struct JoinerSink : IKIVOPkgJoinerCallback {
  void OnNetworkReceiveVideoFrame(const ZVSVideoFrame& frame) override { frames.push_back(frame); }
  void OnNotifyUdtPkgSeqsRecoveredByFEC(const std::vector<uint64_t>& seqs) override {
    rebuilt.insert(rebuilt.end(), seqs.begin(), seqs.end());
  }
  std::vector<ZVSVideoFrame> frames;
  std::vector<uint64_t> rebuilt;
};

std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

std::vector<uint8_t> Data(const ZVSVideoFrame& f) { return std::vector<uint8_t>(f.data.cdata(), f.data.cdata() + f.data.size()); }

class PkgJoinerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockSourceForTesting(&clock_);
    zvf_log_set_hooker(&LogLines::Hook);
    LogLines::Clear();
    sink_ = std::make_shared<JoinerSink>();
    joiner_.SetCallback(sink_);
  }
  // Both globals are put back because clock_ dies with the fixture; code that runs afterwards
  // would otherwise read the time through a dangling pointer.
  void TearDown() override {
    zvf_log_set_hooker(nullptr);
    SetClockSourceForTesting(nullptr);
  }
  // The fixed receive time of 77 comes back as the frame's receive_time_ms. The pts tells frames
  // apart: packets with the same pts build one frame, and another pts means another frame even
  // when the packet numbers repeat.
  void Feed(const VideoTestPacket& p, uint32_t pts = 3000, uint8_t frameType = 0) {
    tagContrlPkgHead head;
    head.timestamp = pts;
    head.stream_type = 2;
    head.frame_type = frameType;
    joiner_.ReceiveUdtPkg(77, true, p.seq, &head, p.body.data(), static_cast<int>(p.body.size()));
  }
  // For packets written out byte by byte. In these bodies byte 0 is the packet's index in its
  // group, byte 1 the raw count, byte 2 the FEC count and byte 3 the extension count, where 10
  // means no items; the payload then begins at byte 6.
  void FeedBody(std::vector<uint8_t> body, uint32_t seq = 1, uint32_t pts = 3000) {
    Feed(VideoTestPacket{false, seq, std::move(body)}, pts);
  }

  FakeClock clock_;
  std::shared_ptr<JoinerSink> sink_;
  KIVOPkgJoiner joiner_;
};

// Any three packets of this 3+1 group are enough. Packets 0 and 1 are only two, so nothing comes
// out; the FEC packet is the third, and packet 2 is computed from them.
TEST_F(PkgJoinerTest, OneLostRawPacketIsRebuiltByXorWhenTheFecPacketArrives) {
  VideoGroupShape shape;
  shape.bytes = Bytes(2500, 1);
  shape.frame_index = 7;
  shape.ref_frame_index = 7;
  shape.rotation = 90;
  shape.profile = 14;
  auto packets = MakeVideoGroup(shape);  // raw 0, 1, 2, FEC
  Feed(packets[0]);
  Feed(packets[1]);
  EXPECT_TRUE(sink_->frames.empty());
  Feed(packets[3]);
  ASSERT_EQ(sink_->frames.size(), 1u);
  const ZVSVideoFrame& f = sink_->frames[0];
  EXPECT_EQ(Data(f), shape.bytes);
  EXPECT_EQ(sink_->rebuilt, (std::vector<uint64_t>{shape.frame_seq + 2}));
  EXPECT_EQ(f.stream_type, 2);
  EXPECT_EQ(f.frame_type, 0);
  EXPECT_EQ(f.profile_type, 14);
  EXPECT_EQ(f.codec_id, 1);
  EXPECT_EQ(f.rotation, 90);
  EXPECT_EQ(f.gop_frame_index, 7);
  EXPECT_EQ(f.ref_frame_index, 7);
  EXPECT_EQ(f.gop_index, 1u);
  EXPECT_EQ(f.pts, 3000u);
  EXPECT_EQ(f.dts, 3000u);
  EXPECT_EQ(f.seq, shape.frame_seq);
  EXPECT_EQ(f.receive_time_ms, 77);
  EXPECT_EQ(joiner_.OpenGroups(), 0u);
  // One FEC packet for three raw ones: 100 / 3 = 33 in whole percent.
  EXPECT_EQ(joiner_.GetFECRatio(), 33u);
}

// One FEC packet cannot replace two raw ones, so the group has to stay open instead of giving up.
// Packet 2 brings the count to three; then only packet 1 is missing and it can be rebuilt.
TEST_F(PkgJoinerTest, TwoLostWithOneFecWaitsForARetransmission) {
  VideoGroupShape shape;
  shape.bytes = Bytes(2000, 2);
  auto packets = MakeVideoGroup(shape);
  Feed(packets[0]);
  Feed(packets[3]);
  EXPECT_TRUE(sink_->frames.empty());
  EXPECT_EQ(LogLines::Count("FEC Recover Failed!!! nFecPkgCnt[1] nLostPkgCnt[2]"), 0);  // count not reached yet
  Feed(packets[2]);
  ASSERT_EQ(sink_->frames.size(), 1u);
  EXPECT_EQ(Data(sink_->frames[0]), shape.bytes);
  EXPECT_EQ(sink_->rebuilt, (std::vector<uint64_t>{shape.frame_seq + 1}));
}

// Each case loses as many packets as it has FEC packets, so exactly the raw count arrives, 14 - 4
// = 10 in the first case, and the frame can come out only with the last packet fed.
TEST_F(PkgJoinerTest, ReedSolomonRebuildsUpToTheFecCount) {
  struct Case {
    int raw, fec;
    bool cauchy;
    std::vector<int> lost;
  };
  const Case cases[] = {
      {10, 4, true, {0, 3, 5, 9}},
      {5, 2, true, {1, 4}},
      {50, 25, true, {}},  // filled below: 25 lost
      {3, 3, true, {0, 1, 2}},
  };
  uint32_t pts = 1000;
  for (Case c : cases) {
    if (c.raw == 50)
      for (int i = 0; i < 25; ++i) c.lost.push_back(i * 2);
    SCOPED_TRACE(c.raw);
    VideoGroupShape shape;
    shape.bytes = Bytes(static_cast<size_t>(c.raw) * 900, pts);
    shape.raw = c.raw;
    shape.fec = c.fec;
    shape.cauchy = c.cauchy;
    auto packets = MakeVideoGroup(shape);
    sink_->frames.clear();
    sink_->rebuilt.clear();
    for (int i = 0; i < c.raw + c.fec; ++i) {
      bool lost = false;
      for (int l : c.lost) lost |= (l == i);
      if (!lost) Feed(packets[static_cast<size_t>(i)], pts);
    }
    ASSERT_EQ(sink_->frames.size(), 1u);
    EXPECT_EQ(Data(sink_->frames[0]), shape.bytes);
    // The lost packets are all raw ones, so each must be reported as rebuilt. In the 3+3 case no
    // raw packet arrives and the frame comes from FEC packets alone.
    EXPECT_EQ(sink_->rebuilt.size(), c.lost.size());
    // With the old pts the next case's packets would count as late ones of a frame already
    // delivered.
    pts += 66;
  }
}

// Packet 3 completes the frame in place of packet 2. When packet 2 turns up afterwards, the joiner
// must still know that the frame was delivered, or it would open a group for packets that have
// already come.
TEST_F(PkgJoinerTest, LatePacketOfADeliveredFrameCreatesNoGroup) {
  VideoGroupShape shape;
  shape.bytes = Bytes(1500, 3);
  auto packets = MakeVideoGroup(shape);
  Feed(packets[0]);
  Feed(packets[1]);
  Feed(packets[3]);
  ASSERT_EQ(sink_->frames.size(), 1u);
  Feed(packets[2]);
  EXPECT_EQ(joiner_.OpenGroups(), 0u);
  EXPECT_EQ(sink_->frames.size(), 1u);
}

// Both slices share one pts, and each is a packet group of its own. Slice 1 arrives first and
// slice 0 backwards, so the 1800 + 1200 bytes match only if slices are ordered by index and
// packets by position, not by arrival.
TEST_F(PkgJoinerTest, SlicedFrameIsDeliveredWhenAllSlicesCompleteInIndexOrder) {
  VideoGroupShape s0, s1;
  s0.bytes = Bytes(1800, 4);
  s1.bytes = Bytes(1200, 5);
  s0.slice_count = s1.slice_count = 2;
  s1.slice_index = 1;
  s1.frame_seq = 200;
  s0.fec = s1.fec = 0;
  s0.raw = 2;
  auto p0 = MakeVideoGroup(s0);
  auto p1 = MakeVideoGroup(s1);
  for (const auto& p : p1) Feed(p, 3000);  // slice 1 first
  EXPECT_TRUE(sink_->frames.empty());
  Feed(p0[1], 3000);
  EXPECT_TRUE(sink_->frames.empty());
  Feed(p0[0], 3000);
  ASSERT_EQ(sink_->frames.size(), 1u);
  std::vector<uint8_t> expected = s0.bytes;
  expected.insert(expected.end(), s1.bytes.begin(), s1.bytes.end());
  EXPECT_EQ(Data(sink_->frames[0]), expected);
  EXPECT_EQ(joiner_.OpenGroups(), 0u);
}

// Checks both sides of each limit: 200 raw packets pass and 201 do not, 128 FEC packets pass and
// 129 do not. An accepted packet leaves its group open, since one packet cannot complete it.
TEST_F(PkgJoinerTest, PacketCountLimits) {
  struct Case {
    int raw, fec;
    bool accepted;
  };
  for (const Case c : {Case{201, 0, false}, Case{10, 129, false}, Case{200, 0, true}, Case{10, 128, true}}) {
    SCOPED_TRACE(c.raw * 1000 + c.fec);
    KIVOPkgJoiner joiner;
    std::vector<uint8_t> body = {0, static_cast<uint8_t>(c.raw), static_cast<uint8_t>(c.fec), 10, 0, 1, 9, 9, 9};
    tagContrlPkgHead head;
    head.timestamp = 1;
    head.stream_type = 2;
    joiner.ReceiveUdtPkg(1, true, 1, &head, body.data(), static_cast<int>(body.size()));
    EXPECT_EQ(joiner.OpenGroups(), c.accepted ? 1u : 0u);
  }
}

// The first packet fixes the payload length of its group. The copy of packet 1 with one byte more
// is refused, which leaves two good packets of three. It must not occupy the slot either, because
// the right packet 1 still has to complete the frame.
TEST_F(PkgJoinerTest, PayloadOfAnotherLengthIsIgnored) {
  VideoGroupShape shape;
  shape.bytes = Bytes(900, 6);
  auto packets = MakeVideoGroup(shape);
  Feed(packets[0]);
  auto longer = packets[1];
  longer.body.push_back(0);
  Feed(longer);
  Feed(packets[2]);
  EXPECT_TRUE(sink_->frames.empty());
  EXPECT_EQ(LogLines::Count("UDT PKG: invalid payload len"), 1);
  Feed(packets[1]);
  ASSERT_EQ(sink_->frames.size(), 1u);
  EXPECT_EQ(Data(sink_->frames[0]), shape.bytes);
}

// 9 and 21 are read as no extension at all rather than as an error, so the four frame head bytes
// follow the six-byte RTP head directly.
TEST_F(PkgJoinerTest, ExtensionCountOutsideRangeMeansNoExtensionArea) {
  for (uint8_t count : {uint8_t{9}, uint8_t{21}}) {
    SCOPED_TRACE(count);
    sink_->frames.clear();
    // One raw packet whose payload follows the RTP head directly.
    std::vector<uint8_t> body = {0, 1, 0, count, 0, 1};
    const std::vector<uint8_t> head = {0, 0, 1, 0};  // frame head without items
    body.insert(body.end(), head.begin(), head.end());
    body.insert(body.end(), {0xAA, 0xBB, 0xCC});
    FeedBody(body, 5, 4000 + count);
    ASSERT_EQ(sink_->frames.size(), 1u);
    EXPECT_EQ(Data(sink_->frames[0]), (std::vector<uint8_t>{0xAA, 0xBB, 0xCC}));
  }
}

// An item begins with its length. 0 and 1 are too short for an item, and 40 runs past the 10 bytes
// left after the RTP head. The packet must be refused before a group is opened, or it would leave
// one behind.
TEST_F(PkgJoinerTest, MalformedExtensionItemsDropThePacket) {
  struct Case {
    std::vector<uint8_t> ext;
  };
  const Case cases[] = {{{0, 1}}, {{1, 1}}, {{40, 1, 2, 0}}};
  for (const Case& c : cases) {
    LogLines::Clear();
    std::vector<uint8_t> body = {0, 1, 0, 11, 0, 1};
    body.insert(body.end(), c.ext.begin(), c.ext.end());
    body.insert(body.end(), {0, 0, 1, 0, 5, 6});
    FeedBody(body);
    EXPECT_EQ(joiner_.OpenGroups(), 0u);
    EXPECT_TRUE(sink_->frames.empty());
    EXPECT_EQ(LogLines::Count("invalid pkg ext item"), 1);
  }
}

TEST_F(PkgJoinerTest, FrameHeadThatDoesNotFitItsPacketDropsTheFrame) {
  // E = 200 in a 10-byte slot: the head cannot be read, so head bytes and
  // picture bytes cannot be told apart. Nothing is handed on, not even when
  // the packet comes again; the next frame is delivered as usual.
  std::vector<uint8_t> body = {0, 1, 0, 10, 0, 1, 5, 90, 2, 200, 1, 2, 3, 4, 5, 6};
  FeedBody(body);
  FeedBody(body);
  EXPECT_EQ(LogLines::Count("ParseFrameHead Failed"), 1);
  EXPECT_EQ(LogLines::Count("malformed frame head, frame dropped"), 1);
  EXPECT_TRUE(sink_->frames.empty());
  FeedBody({0, 1, 0, 10, 0, 1, 0, 0, 1, 0, 7, 8, 9}, 2, 3100);
  ASSERT_EQ(sink_->frames.size(), 1u);
  EXPECT_EQ(Data(sink_->frames[0]), (std::vector<uint8_t>{7, 8, 9}));
}

// Each call stops at a different check: 5 bytes fall short of the 6-byte RTP head, the next two
// packets have nothing left as payload, and the null arguments fail before any size is looked at.
TEST_F(PkgJoinerTest, ShortAndEmptyPacketsAreDropped) {
  FeedBody({0, 1, 0, 10, 0});  // 5 bytes
  FeedBody({0, 1, 0, 10, 0, 1});  // nothing after the RTP head
  FeedBody({0, 1, 0, 11, 0, 1, 4, 4, 1, 0});  // nothing after the extension
  joiner_.ReceiveUdtPkg(1, true, 1, nullptr, nullptr, 0);
  EXPECT_EQ(joiner_.OpenGroups(), 0u);
  EXPECT_EQ(LogLines::Count("invalid pkg size, before parse RtpPackHead"), 1);
  EXPECT_EQ(LogLines::Count("invalid pkg size, after parse RtpPackHead!!!"), 1);
  EXPECT_EQ(LogLines::Count("invalid pkg size, after parse PkgExtHead!!!"), 1);
  EXPECT_EQ(LogLines::Count("invalid params"), 1);
}

// Each packet is the first of two under its own pts, so its group stays open. With a limit of N,
// packet N + 1 pushes out pts 1 and leaves the count at N.
TEST_F(PkgJoinerTest, OpenGroupsAreBoundedAndTheOldestGoes) {
  for (uint32_t pts = 1; pts <= KIVOPkgJoiner::kMaxOpenGroups + 1; ++pts) {
    FeedBody({0, 2, 0, 10, 0, 1, 0, 0, 1, 0, 1, 2}, pts, pts);
  }
  EXPECT_EQ(joiner_.OpenGroups(), KIVOPkgJoiner::kMaxOpenGroups);
  EXPECT_EQ(LogLines::Count("too many open frame groups"), 1);
  // The second group is still there and completes.
  FeedBody({1, 2, 0, 10, 0, 1, 9, 9, 9, 9, 9, 9}, 2, 2);
  EXPECT_EQ(sink_->frames.size(), 1u);
  // The first is gone: its second packet starts a new group.
  FeedBody({1, 2, 0, 10, 0, 1, 9, 9, 9, 9, 9, 9}, 1, 1);
  EXPECT_EQ(sink_->frames.size(), 1u);
  EXPECT_EQ(joiner_.OpenGroups(), KIVOPkgJoiner::kMaxOpenGroups);
}

// The age limit is exclusive: at exactly 5000 ms the open group and the record of the delivered
// frame both stay, and one millisecond later both go.
TEST_F(PkgJoinerTest, AgeingForgetsGroupsAndDeliveredFramesAfterFiveSeconds) {
  VideoGroupShape shape;
  shape.bytes = Bytes(900, 7);
  auto packets = MakeVideoGroup(shape);
  Feed(packets[0], 100);
  Feed(packets[1], 100);
  Feed(packets[2], 100);
  ASSERT_EQ(sink_->frames.size(), 1u);
  Feed(packets[0], 200);  // another frame, incomplete
  clock_.AdvanceMs(5000);
  joiner_.ClearLocalCache();
  EXPECT_EQ(joiner_.OpenGroups(), 1u);
  EXPECT_EQ(joiner_.DeliveredFrames(), 1u);
  clock_.AdvanceMs(1);
  joiner_.ClearLocalCache();
  EXPECT_EQ(joiner_.OpenGroups(), 0u);
  EXPECT_EQ(joiner_.DeliveredFrames(), 0u);
}

// A call divides the frames since the call before by the time between them: 6 frames in 200 ms are
// 30 per second. The first call and one in the same millisecond have no time span and answer 15; a
// second without frames gives 0.
TEST_F(PkgJoinerTest, FrameRate) {
  EXPECT_EQ(joiner_.GetVideoFPS(), 15u);  // no previous call
  for (uint32_t pts = 1; pts <= 6; ++pts) FeedBody({0, 1, 0, 10, 0, 1, 0, 0, 1, 0, 7}, pts, pts);
  clock_.AdvanceMs(200);
  EXPECT_EQ(joiner_.GetVideoFPS(), 30u);
  EXPECT_EQ(joiner_.GetVideoFPS(), 15u);  // same millisecond
  clock_.AdvanceMs(1000);
  EXPECT_EQ(joiner_.GetVideoFPS(), 0u);
}

// A 25 fps stream with a resend check every 4 ms: the statistics still read
// 25, and the resend check reads whole-second windows (25 too), not one
// frame per few milliseconds.
TEST_F(PkgJoinerTest, ResendChecksDoNotShortenTheStatisticsWindow) {
  using Reader = KIVOPkgJoiner::FpsReader;
  EXPECT_EQ(joiner_.GetVideoFPS(Reader::kStatistics), KIVOPkgJoiner::kDefaultFps);
  EXPECT_EQ(joiner_.GetVideoFPS(Reader::kArq), KIVOPkgJoiner::kDefaultFps);
  std::vector<uint32_t> arq;
  for (int second = 0; second < 3; ++second) {
    for (int ms = 0; ms < 1000; ms += 4) {
      if (ms % 40 == 0) {
        const uint32_t pts = static_cast<uint32_t>(second * 25 + ms / 40 + 1);
        FeedBody({0, 1, 0, 10, 0, 1, 0, 0, 1, 0, 7}, pts, pts);
      }
      clock_.AdvanceMs(4);
      // This polls 250 times a second. A window cut at each poll would hold one frame in 4 ms,
      // read as 250, or none, read as 0.
      arq.push_back(joiner_.GetVideoFPS(Reader::kArq));
    }
    EXPECT_EQ(joiner_.GetVideoFPS(Reader::kStatistics), 25u) << second;
  }
  for (uint32_t fps : arq) {
    EXPECT_TRUE(fps == KIVOPkgJoiner::kDefaultFps || fps == 25u) << fps;
  }
  // Without this check a reader stuck on the default would pass the loop above.
  EXPECT_EQ(arq.back(), 25u);
}

// Random frames with at most m losses per group come out byte-identical.
TEST_F(PkgJoinerTest, RandomFramesAndLossesDeliverIdenticalFrames) {
  std::mt19937 rng(1234);
  int delivered = 0;
  for (int frame = 0; frame < 150; ++frame) {
    VideoGroupShape shape;
    shape.raw = 1 + static_cast<int>(rng() % 40);
    shape.fec = static_cast<int>(rng() % 4 == 0 ? 1 : 1 + rng() % 20);
    const size_t bytes = static_cast<size_t>(shape.raw) * (20 + rng() % 1200) + rng() % 50;
    shape.bytes = Bytes(bytes, static_cast<uint32_t>(frame));
    shape.frame_index = frame % 256;
    shape.frame_seq = static_cast<uint32_t>(frame * 100 + 1);
    auto packets = MakeVideoGroup(shape);
    std::vector<size_t> order(packets.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    // Between no loss and as many losses as there are FEC packets. The first entries of the
    // shuffled order are the lost ones, so raw and FEC packets can both go missing. With fewer
    // losses the surplus packets arrive after delivery and must not bring a second frame.
    const size_t losses = rng() % (static_cast<size_t>(shape.fec) + 1);
    sink_->frames.clear();
    for (size_t i = losses; i < order.size(); ++i) Feed(packets[order[i]], static_cast<uint32_t>(frame + 1));
    ASSERT_EQ(sink_->frames.size(), 1u) << "frame " << frame << " raw " << shape.raw << " fec " << shape.fec;
    ASSERT_EQ(Data(sink_->frames[0]), shape.bytes) << "frame " << frame;
    ++delivered;
  }
  EXPECT_EQ(delivered, 150);
  EXPECT_EQ(joiner_.OpenGroups(), 0u);
}

}  // namespace
}  // namespace zvmorvik
