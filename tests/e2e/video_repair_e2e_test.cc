// Received video repaired end to end on the local room service: an anchor
// sends H.264-shaped frames at 15 fps with FEC, the service loses 5 % of the
// media it sends down, and the other member's jitter buffer still hands its
// decoder the frames byte for byte and in order: FEC rebuilds what it can,
// the rest is asked for through the service (0x200F, pushed to the sender as
// 0x2106) and resent from the sender's cache. Without loss nobody asks.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/sink/zvc_sink_manager.h"
#include "net/env/zv_global_env_config.h"
#include "room-service/test_room_fixture.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "support/test_support.h"
#include "e2e/room_client.h"
#include "e2e/silent_room_delegate.h"
#include "base/loop/io_looper.h"
#include "transport/kivo_arq_recover.h"
#include "transport/kivo_down_stream.h"
#include "transport/pkg_sender.h"
#include "transport/up_stream.h"
#include "video/codec/zvi_video_jitter_buffer_listener.h"
#include "video/codec/zvs_video_frame.h"

namespace zvmorvik::e2e {
namespace {

using kivo::test::WaitUntil;

constexpr uint32_t kRoom = 4377;
constexpr auto kDeadline = std::chrono::seconds(20);
constexpr int kFps = 15;
constexpr int kGop = 30;
constexpr uint32_t kRegetCmd = 0x200F;
constexpr uint32_t kRegetPush = 0x2106;
constexpr uint32_t kRegetPushAnswer = 0x2107;

class EnterDelegate : public SilentRoomDelegate {
 public:
  void onEnterRoom(int code, const std::string& m) override {
    Add("onEnterRoom(" + std::to_string(code) + "," + m + ")");
  }
};
using Client = RoomClient<EnterDelegate>;

// Stands in for the decoder: keeps what the jitter buffer hands it.
class DecoderStandIn : public ZVIVideoDecodeDataSink {
 public:
  void OnReceiveVideoFrame(ZVSVideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(frame);
  }
  int32_t OnRequestVideoDecoderCacheNum() override { return 0; }
  void OnSetHWCacheFrameCount(uint32_t, uint32_t) override {}
  std::vector<ZVSVideoFrame> Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::vector<ZVSVideoFrame> frames_;
};

// One H.264-shaped access unit of 2-8 KB: a start code, an IDR or non-IDR
// slice NAL header, then the frame number and seeded bytes.
std::vector<uint8_t> AccessUnit(int index, std::mt19937& rng) {
  const size_t size = 2048 + rng() % (6 * 1024 + 1);
  std::vector<uint8_t> bytes(size);
  bytes[0] = 0;
  bytes[1] = 0;
  bytes[2] = 0;
  bytes[3] = 1;
  bytes[4] = index % kGop == 0 ? 0x65 : 0x41;
  bytes[5] = static_cast<uint8_t>(index >> 8);
  bytes[6] = static_cast<uint8_t>(index);
  for (size_t i = 7; i < size; ++i) bytes[i] = static_cast<uint8_t>(rng());
  return bytes;
}

class VideoRepairE2ETest : public testroom::TestRoomFixture {
 protected:
  void SetUp() override {
    TestRoomFixture::SetUp();
    ZVGlobalEnvConfig::setGlobalEnv("default");
    ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv(room().envOverrideJson().c_str()), 0);
  }

  struct Sent {
    std::map<int, std::vector<uint8_t>> frames;  // by frame number
  };

  // A (anchor) sends `count` frames at 15 fps to B (receive mode 1); what
  // B's decoder got is left in `decoder`.
  void RunCall(int count, bool lossy, const std::shared_ptr<DecoderStandIn>& decoder, Sent* sent,
               uint64_t* resent) {
    if (lossy) {
      testroom::Impairment loss;
      loss.loss = 0.05;
      loss.media = true;
      loss.signaling = false;
      loss.seed = 671;
      room().setImpairment(testroom::Direction::kDownlink, loss);
    }
    Client a = EnterRoomClient<EnterDelegate>("anchor-a", kRoom, 20, 4);
    Client b = EnterRoomClient<EnterDelegate>("viewer-b", kRoom, 20, 1);
    ASSERT_TRUE(WaitUntil([&] { return a.delegate->Count("onEnterRoom(0,)") > 0 && b.delegate->Count("onEnterRoom(0,)") > 0; },
                          kDeadline));
    const uint64_t ida = room().tinyIdFor("anchor-a");
    ASSERT_NE(ida, 0u);
    // The seeded loss must be the only loss: a machine that stalls the
    // service's thread would otherwise add its stale-media drops.
    room().setStaleMediaDrop(false);
    // Asked for before B knows A, the request does nothing and the first
    // group of pictures never reaches B: ask once known, and wait until the
    // service forwards A's big video to B.
    ASSERT_TRUE(RequestDownStreamOnceKnown(*b.network, ida, KivoStreamTypeBigVideo, kDeadline));
    const uint64_t idb = room().tinyIdFor("viewer-b");
    ASSERT_TRUE(WaitUntil([&] { return (room().forwardMask(idb, ida) & 0x1) != 0; }, kDeadline));
    // The jitter buffer of B's stream of A finds its decoder by (A, big video).
    ASSERT_EQ(ZVCSinkManager::Instance()->Reg(SINK_VIDEO_DECODE_DATA, std::weak_ptr<void>(decoder),
                                              std::to_string(ida), KivoStreamTypeBigVideo, 0),
              0);

    KIVONetworkImpl& core = *a.network->impl();
    a.network->AddUpStream({KivoStreamTypeBigVideo});
    ASSERT_TRUE(WaitUntil([&] { return core.UpStreamOf(KivoStreamTypeBigVideo) != nullptr; }, kDeadline));
    auto up = core.UpStreamOf(KivoStreamTypeBigVideo);
    up->SetARQMaxBitrate(up->sender()->GetAudioARQMaxBitrate(), 1000000, 0);
    up->SetVideoRedundancyRatio(50);

    std::mt19937 rng(4242);
    // Frames leave on a 15 fps capture clock, as a camera would hand them.
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      ZVSVideoFrame frame;
      frame.stream_type = KivoStreamTypeBigVideo;
      frame.profile_type = 1;
      frame.frame_type = i % kGop == 0 ? 0 : 1;
      frame.gop_index = static_cast<uint32_t>(1 + i / kGop);
      frame.gop_frame_index = i % kGop;
      frame.ref_frame_index = i % kGop == 0 ? 0 : i % kGop - 1;
      frame.pts = frame.dts = static_cast<uint32_t>(1000 + i * 1000 / kFps);
      std::vector<uint8_t> bytes = AccessUnit(i, rng);
      frame.data = ZVCopyOnWriteBuffer(bytes.data(), bytes.size());
      sent->frames[i] = std::move(bytes);
      a.network->PushVideo(frame);
      next += std::chrono::milliseconds(1000 / kFps);
      std::this_thread::sleep_until(next);
    }
    // The buffer holds a few hundred milliseconds: wait for the tail.
    WaitUntil([&] { return decoder->Frames().size() >= static_cast<size_t>(count); }, std::chrono::seconds(10));
    uint32_t audio_resent = 0, video_resent = 0;
    up->sender()->GetARQRetransmitPkgCnt(audio_resent, video_resent);
    *resent = video_resent;
    ZVCSinkManager::Instance()->Unreg(SINK_VIDEO_DECODE_DATA, std::weak_ptr<void>(decoder), std::to_string(ida),
                                      KivoStreamTypeBigVideo);
  }

  // Every frame handed on is one that was sent, byte for byte, in order.
  static int CheckFrames(const std::vector<ZVSVideoFrame>& got, const Sent& sent) {
    int last = -1;
    int matched = 0;
    for (const ZVSVideoFrame& f : got) {
      const std::vector<uint8_t> bytes(f.data.cdata(), f.data.cdata() + f.data.size());
      EXPECT_GE(bytes.size(), 7u);
      if (bytes.size() < 7) continue;
      const int index = (bytes[5] << 8) | bytes[6];
      EXPECT_GT(index, last) << "frames out of order";
      last = index;
      auto it = sent.frames.find(index);
      EXPECT_TRUE(it != sent.frames.end() && it->second == bytes) << "frame " << index << " differs";
      if (it != sent.frames.end() && it->second == bytes) ++matched;
    }
    return matched;
  }
};

TEST_F(VideoRepairE2ETest, LossyDownlinkIsRepairedByFecAndRetransmission) {
  auto decoder = std::make_shared<DecoderStandIn>();
  Sent sent;
  uint64_t resent = 0;
  RunCall(300, true, decoder, &sent, &resent);
  if (HasFatalFailure()) return;
  const auto got = decoder->Frames();
  EXPECT_GE(CheckFrames(got, sent), 297) << "received " << got.size();
  // The seed loses, among others, more packets of some groups than their
  // FEC can rebuild: those are asked for and resent.
  EXPECT_GT(room().counters(kRegetCmd).received, 0u);
  EXPECT_GT(room().pushesSent(kRegetPush), 0u);
  EXPECT_GT(resent, 0u);
}

TEST_F(VideoRepairE2ETest, WithoutLossNoRetransmissionIsAskedFor) {
  auto decoder = std::make_shared<DecoderStandIn>();
  Sent sent;
  uint64_t resent = 0;
  RunCall(45, false, decoder, &sent, &resent);
  if (HasFatalFailure()) return;
  EXPECT_EQ(CheckFrames(decoder->Frames(), sent), 45);
  EXPECT_EQ(room().counters(kRegetCmd).received, 0u);
  EXPECT_EQ(room().pushesSent(kRegetPush), 0u);
  EXPECT_EQ(resent, 0u);
}

// The forwarding itself: sequences the sender no longer holds come back
// with result 0 and the receiver stops asking for them; an entry naming
// someone outside the room is answered at once, with result 0, unpushed.
TEST_F(VideoRepairE2ETest, ForwardedRequestsAnswerWhatTheSenderCannotResend) {
  Client a = EnterRoomClient<EnterDelegate>("anchor-a", kRoom, 20, 4);
  Client b = EnterRoomClient<EnterDelegate>("viewer-b", kRoom, 20, 1);
  ASSERT_TRUE(WaitUntil([&] { return a.delegate->Count("onEnterRoom(0,)") > 0 && b.delegate->Count("onEnterRoom(0,)") > 0; },
                        kDeadline));
  const uint64_t ida = room().tinyIdFor("anchor-a");
  b.network->RequestDownStream(ida, KivoStreamTypeBigVideo, true);
  KIVONetworkImpl& core_a = *a.network->impl();
  a.network->AddUpStream({KivoStreamTypeBigVideo});
  ASSERT_TRUE(WaitUntil([&] { return core_a.UpStreamOf(KivoStreamTypeBigVideo) != nullptr; }, kDeadline));
  std::mt19937 rng(9);
  ZVSVideoFrame frame;
  frame.stream_type = KivoStreamTypeBigVideo;
  frame.profile_type = 1;
  frame.frame_type = 0;
  frame.gop_index = 1;
  frame.pts = frame.dts = 1000;
  const std::vector<uint8_t> bytes = AccessUnit(0, rng);
  frame.data = ZVCopyOnWriteBuffer(bytes.data(), bytes.size());
  a.network->PushVideo(frame);
  KIVONetworkImpl& core_b = *b.network->impl();
  ASSERT_TRUE(WaitUntil([&] { return core_b.downStreamOf(ida, KivoStreamTypeBigVideo) != nullptr; }, kDeadline));
  auto tracker = core_b.downStreamOf(ida, KivoStreamTypeBigVideo)->lossTrackerForTesting();
  auto on_loop = [&](const std::function<void()>& body) {
    std::promise<void> done;
    tracker->looper()->PostTask(ZV_FROM_HERE, [&] {
      body();
      done.set_value();
    });
    done.get_future().wait();
  };
  // Sequences far past what A sent: A's cache cannot hold them.
  on_loop([&] {
    tracker->UpdateRTT(60000);  // one request each
    tracker->AddLossUdtPkg(90000, 90003);
  });
  core_b.OnSendVideoARQRequest(KIVONetworkImpl::StreamKey(ida, KivoStreamTypeBigVideo), {90000, 90001, 90002});
  ASSERT_TRUE(WaitUntil([&] {
    bool left = true;
    on_loop([&] { left = tracker->HasLoss(90000) || tracker->HasLoss(90001) || tracker->HasLoss(90002); });
    return !left;
  }, kDeadline));
  EXPECT_GE(room().pushesSent(kRegetPush), 1u);
  EXPECT_GE(room().counters(kRegetPushAnswer).received, 1u);

  const uint64_t pushes = room().pushesSent(kRegetPush);
  const uint64_t answered = room().counters(kRegetCmd).answered;
  core_b.OnSendVideoARQRequest(KIVONetworkImpl::StreamKey(424242, KivoStreamTypeBigVideo), {1, 2});
  ASSERT_TRUE(WaitUntil([&] { return room().counters(kRegetCmd).answered > answered; }, kDeadline));
  EXPECT_EQ(room().pushesSent(kRegetPush), pushes);
}

}  // namespace
}  // namespace zvmorvik::e2e
