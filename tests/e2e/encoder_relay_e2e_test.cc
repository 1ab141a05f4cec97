// Steering encoders end to end on the local room service: a viewer's
// key-frame request reaches the anchor's encoder through the service
// (0x200B forwarded as 0x2104), custom SEI messages ride in the anchor's
// video and come out at the viewer, screen video takes (or is refused) the
// sub-video seat (0x2005), and the service's ping push reaches the
// anchor's ping tool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log/zvc_log.h"
#include "base/sink/encoder_sinks.h"
#include "base/sink/zvc_sink_manager.h"
#include "base/time/zvc_time.h"
#include "e2e/room_client.h"
#include "e2e/silent_room_delegate.h"
#include "net/env/zv_global_env_config.h"
#include "room-service/test_room_fixture.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "support/test_support.h"
#include "transport/up_stream.h"
#include "video/codec/zvi_video_jitter_buffer_listener.h"
#include "video/codec/zvs_video_frame.h"

namespace zvmorvik::e2e {
namespace {

using kivo::test::WaitUntil;

constexpr uint32_t kRoom = 4321;
constexpr auto kDeadline = std::chrono::seconds(20);
constexpr int kFps = 15;
constexpr uint32_t kVideoFastCtrl = 0x200B;
constexpr uint32_t kVideoFastPush = 0x2104;
constexpr uint32_t kVideoSeat = 0x2005;
constexpr uint32_t kUserListPush = 0x2102;
constexpr uint32_t kPingPush = 0x210E;

class Delegate : public SilentRoomDelegate {
 public:
  void onEnterRoom(int code, const std::string& m) override {
    Add("onEnterRoom(" + std::to_string(code) + "," + m + ")");
  }
  void onRecvSEIMsg(uint64_t tinyId, int type, const ZVCopyOnWriteBuffer& payload) override {
    Add("onRecvSEIMsg(" + std::to_string(tinyId) + "," + std::to_string(type) + "," +
        std::string(reinterpret_cast<const char*>(payload.cdata()), payload.size()) + ")");
  }
  void onAddUpStream(int code, const std::string& m, KivoStreamType type) override {
    Add("onAddUpStream(" + std::to_string(code) + "," + m + "," + std::to_string(type) + ")");
  }
  void onAVUserListChange(const std::vector<_KIVOAccountInfo>&, const std::vector<_KIVOAccountInfo>&,
                          const std::vector<_KIVOAccountInfo>& changed) override {
    for (const auto& user : changed) Add("changed(" + std::to_string(user.tinyId) + "," + std::to_string(user.state) + ")");
  }
};
using Client = RoomClient<Delegate>;

class TestRpsCtrl : public IVideoRPSCtrl {
 public:
  void OnRequestIFrame() override { ++key_frames; }
  std::atomic<int> key_frames{0};
};

// Stands in for the viewer's decoder, so the jitter buffer hands frames on.
class DecoderStandIn : public ZVIVideoDecodeDataSink {
 public:
  void OnReceiveVideoFrame(ZVSVideoFrame&) override { ++frames; }
  int32_t OnRequestVideoDecoderCacheNum() override { return 0; }
  void OnSetHWCacheFrameCount(uint32_t, uint32_t) override {}
  std::atomic<int> frames{0};
};

// Lines of the ping tool about a server push (any client of this process).
std::atomic<int> g_push_ping_lines{0};
void CountPushPing(ZVELogLevel, const char*, const char* message) {
  if (message != nullptr && std::strstr(message, "push ping") != nullptr) ++g_push_ping_lines;
}

// Feeds 15 fps of synthetic video of one stream type until stopped.
class FramePump {
 public:
  FramePump(std::shared_ptr<KIVONetwork> network, KivoStreamType type) : network_(std::move(network)), type_(type) {
    thread_ = std::thread([this] { Run(); });
  }
  ~FramePump() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run() {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; !stop_; ++i) {
      ZVSVideoFrame frame;
      frame.stream_type = type_;
      frame.profile_type = 1;
      frame.frame_type = i % 30 == 0 ? 0 : 1;
      frame.gop_index = static_cast<uint32_t>(1 + i / 30);
      frame.gop_frame_index = i % 30;
      frame.ref_frame_index = i % 30 == 0 ? 0 : i % 30 - 1;
      // Stamped with the media clock, as encoders stamp their output.
      frame.pts = frame.dts = static_cast<uint32_t>(zvf_generatePTS_ms());
      std::vector<uint8_t> bytes(3000, static_cast<uint8_t>(i));
      bytes[0] = bytes[1] = bytes[2] = 0;
      bytes[3] = 1;
      bytes[4] = frame.frame_type == 0 ? 0x65 : 0x41;
      frame.data = ZVCopyOnWriteBuffer(bytes.data(), bytes.size());
      network_->PushVideo(frame);
      next += std::chrono::milliseconds(1000 / kFps);
      std::this_thread::sleep_until(next);
    }
  }
  std::shared_ptr<KIVONetwork> network_;
  const KivoStreamType type_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class EncoderRelayE2ETest : public testroom::TestRoomFixture {
 protected:
  void SetUp() override {
    TestRoomFixture::SetUp();
    ZVGlobalEnvConfig::setGlobalEnv("default");
    ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv(room().envOverrideJson().c_str()), 0);
    rps_ = std::make_shared<TestRpsCtrl>();
    ASSERT_EQ(ZVCSinkManager::Instance()->Reg(SINK_VIDEO_RPS_CTRL,
                                              std::weak_ptr<void>(std::shared_ptr<IVideoRPSCtrl>(rps_)),
                                              KIVONetworkImpl::kLocalSinkUserId, KivoStreamTypeBigVideo, 0),
              0);
  }
  void TearDown() override {
    ZVCSinkManager::Instance()->Unreg(SINK_VIDEO_RPS_CTRL, KIVONetworkImpl::kLocalSinkUserId, KivoStreamTypeBigVideo);
    zvf_log_set_hooker(nullptr);
    TestRoomFixture::TearDown();
  }
  // A (anchor, publishing big video) and B (receive mode 1) in the room.
  void EnterBoth() {
    a_ = EnterRoomClient<Delegate>("anchor-a", kRoom, 20, 1);
    b_ = EnterRoomClient<Delegate>("viewer-b", kRoom, 20, 1);
    ASSERT_TRUE(WaitUntil(
        [&] { return a_.delegate->Count("onEnterRoom(0,)") > 0 && b_.delegate->Count("onEnterRoom(0,)") > 0; },
        kDeadline));
    ida_ = room().tinyIdFor("anchor-a");
    ASSERT_NE(ida_, 0u);
    // The enter report can come before the room core's own enter steps.
    ASSERT_TRUE(WaitUntil([&] { return a_.network->impl()->state() == KIVONetworkImpl::Statu_InRoom; }, kDeadline));
  }
  uint32_t ServiceStateOf(uint64_t tinyId) {
    for (const auto& m : room().members(room().groupIdForText(std::to_string(kRoom)))) {
      if (m.tiny_id == tinyId) return m.state_bits;
    }
    for (const auto& m : room().members(kRoom)) {
      if (m.tiny_id == tinyId) return m.state_bits;
    }
    return 0;
  }

  std::shared_ptr<TestRpsCtrl> rps_;
  Client a_, b_;
  uint64_t ida_ = 0;
};

TEST_F(EncoderRelayE2ETest, KeyFrameRequestAndSeiMessagesCrossTheRoom) {
  EnterBoth();
  if (HasFatalFailure()) return;
  auto decoder = std::make_shared<DecoderStandIn>();
  ASSERT_EQ(ZVCSinkManager::Instance()->Reg(SINK_VIDEO_DECODE_DATA, std::weak_ptr<void>(decoder),
                                            std::to_string(ida_), KivoStreamTypeBigVideo, 0),
            0);
  a_.network->AddUpStream({KivoStreamTypeBigVideo});
  ASSERT_TRUE(WaitUntil([&] { return a_.network->impl()->UpStreamOf(KivoStreamTypeBigVideo) != nullptr; }, kDeadline));
  ASSERT_TRUE(RequestDownStreamOnceKnown(*b_.network, ida_, KivoStreamTypeBigVideo, kDeadline));
  FramePump pump(a_.network, KivoStreamTypeBigVideo);
  ASSERT_TRUE(WaitUntil([&] { return decoder->frames.load() >= 10; }, kDeadline));

  // A key frame asked for by B: the service pushes it to A only.
  const int key_frames = rps_->key_frames.load();
  b_.network->RequestKeyFrame(ida_, KivoStreamTypeBigVideo);
  ASSERT_TRUE(WaitUntil([&] { return room().pushesSent(kVideoFastPush) == 1; }, kDeadline));
  ASSERT_TRUE(WaitUntil([&] { return rps_->key_frames.load() >= key_frames + 1; }, kDeadline));
  EXPECT_EQ(rps_->key_frames.load(), key_frames + 1);
  EXPECT_EQ(room().counters(kVideoFastCtrl).received, 1u);

  // A 10-byte message carried three times comes out three times at B.
  const std::string message = "hello-sei!";
  ASSERT_EQ(message.size(), 10u);
  EXPECT_EQ(a_.network->sendSEIMessage(ZVCopyOnWriteBuffer(message.data(), message.size()), 3), 0);
  const std::string report = "onRecvSEIMsg(" + std::to_string(ida_) + ",2," + message + ")";
  ASSERT_TRUE(WaitUntil([&] { return b_.delegate->Count(report) == 3; }, kDeadline));
  // No later frame carries it.
  const int frames = decoder->frames.load();
  WaitUntil([&] { return decoder->frames.load() >= frames + 10; }, kDeadline);
  EXPECT_EQ(b_.delegate->Count(report), 3);
  ZVCSinkManager::Instance()->Unreg(SINK_VIDEO_DECODE_DATA, std::weak_ptr<void>(decoder), std::to_string(ida_),
                                    KivoStreamTypeBigVideo);
}

TEST_F(EncoderRelayE2ETest, SubVideoTakesTheSeatAndPingPushArrives) {
  g_push_ping_lines = 0;
  zvf_log_set_hooker(&CountPushPing);
  EnterBoth();
  if (HasFatalFailure()) return;
  const uint64_t seat_requests = room().counters(kVideoSeat).received;
  FramePump pump(a_.network, KivoStreamTypeSubVideo);
  a_.network->AddUpStream({KivoStreamTypeSubVideo});
  ASSERT_TRUE(WaitUntil([&] { return (ServiceStateOf(ida_) & 0x4) != 0; }, kDeadline));
  EXPECT_GE(room().counters(kVideoSeat).received, seat_requests + 1);
  EXPECT_GT(room().pushesSent(kUserListPush), 0u);
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& call : b_.delegate->Calls()) {
          if (call.rfind("changed(" + std::to_string(ida_) + ",", 0) == 0) {
            const uint32_t state = static_cast<uint32_t>(std::stoul(call.substr(call.find(',') + 1)));
            if ((state & 0x4) != 0) return true;
          }
        }
        return false;
      },
      kDeadline));
  // The seat request leaves before the up stream is made: wait for it.
  EXPECT_TRUE(WaitUntil([&] { return a_.network->impl()->UpStreamOf(KivoStreamTypeSubVideo) != nullptr; },
                        kDeadline));
  EXPECT_TRUE(WaitUntil([&] { return a_.delegate->Count("onAddUpStream(0,,7)") == 1; }, kDeadline));

  ASSERT_TRUE(room().pushPing(ida_));
  ASSERT_TRUE(WaitUntil([&] { return room().pushesSent(kPingPush) == 1 && g_push_ping_lines.load() == 1; },
                        kDeadline));
}

TEST_F(EncoderRelayE2ETest, RefusedSeatRemovesTheSubUpStream) {
  EnterBoth();
  if (HasFatalFailure()) return;
  room().failCommand(kVideoSeat, -102015);
  FramePump pump(a_.network, KivoStreamTypeSubVideo);
  a_.network->AddUpStream({KivoStreamTypeSubVideo});
  ASSERT_TRUE(WaitUntil([&] { return a_.delegate->Count("onAddUpStream(-102015,injected failure,7)") == 1; },
                        kDeadline));
  ASSERT_TRUE(WaitUntil([&] { return a_.network->impl()->UpStreamOf(KivoStreamTypeSubVideo) == nullptr; },
                        kDeadline));
  // The state update that withdraws the sub stream reaches the service after
  // the local removal.
  EXPECT_TRUE(WaitUntil([&] { return (ServiceStateOf(ida_) & 0x4) == 0u; }, kDeadline));
}

}  // namespace
}  // namespace zvmorvik::e2e
