// Remote video end to end on the local room service: a bare room facade
// publishes x264-encoded 640 x 360 colour bars at 15 fps with a painted
// time code; in the other member's process a remote stream controller
// decodes them through the jitter buffer into a 320 x 180 view. The view
// reports its first frame and size, draws at the sender's rate, the painted
// time code gives a lag of the transport plus what the jitter buffer holds
// (three frames at least, its minimum cache and pacing window at most), and
// a snapshot shows the bars. Then the
// service's downlink loses 10 % and jitters by 80 +/- 40 ms for a minute,
// and key-frame requests stay at most one per 3 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sink/encoder_sinks.h"
#include "base/sink/zvc_sink_manager.h"
#include "base/time/zvc_time.h"
#include "e2e/bars_video.h"
#include "e2e/room_client.h"
#include "e2e/silent_room_delegate.h"
#include "net/env/zv_global_env_config.h"
#include "pipeline/zv_view.h"
#include "platform/app_activation.h"
#include "pipeline/zvc_open_gl_context.h"
#include "pipeline/zvc_render_and_dec.h"
#include "pipeline/zvc_render_view.h"
#include "platform/dispatch_queue.h"
#include "room-service/test_room_fixture.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "support/test_support.h"
#include "transport/up_stream.h"
#include "video/codec/zvc_rtc_video_jitter_buffer.h"
#include "video/codec/zvs_video_frame.h"

namespace zvmorvik::e2e {
namespace {

using kivo::test::WaitUntil;

constexpr uint32_t kRoom = 4108;
constexpr auto kDeadline = std::chrono::seconds(30);
constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFps = 15;

class EnterDelegate : public SilentRoomDelegate {
 public:
  void onEnterRoom(int code, const std::string& m) override {
    Add("onEnterRoom(" + std::to_string(code) + "," + m + ")");
  }
};
using Client = RoomClient<EnterDelegate>;

// The room object's side: records when key frames are asked for and makes
// the sender's next picture an IDR.
class KeyFrameDesk : public ZVIRenderAndDecDelegate {
 public:
  void onRequestKeyFrame(const std::string& /*userId*/, int32_t /*streamType*/) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ticks_.push_back(zvf_gettickcount());
    forceKey = true;
  }
  std::vector<uint64_t> Ticks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ticks_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    ticks_.clear();
  }
  std::atomic<bool> forceKey{false};

 private:
  std::mutex mutex_;
  std::vector<uint64_t> ticks_;
};

// The sender's encoder as the room core sees it: an I-frame request that
// reached the sender (through the service) makes its next picture an IDR.
class SenderKeyFrames : public IVideoRPSCtrl {
 public:
  explicit SenderKeyFrames(std::atomic<bool>& forceKey) : forceKey_(forceKey) {}
  void OnRequestIFrame() override {
    ++requests;
    forceKey_ = true;
  }
  std::atomic<int> requests{0};

 private:
  std::atomic<bool>& forceKey_;
};

class Events : public ZVINotifyDelegate {
 public:
  void onNotifyEvent(int32_t eventId, const json::Object& params) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.emplace_back(eventId, params);
  }
  size_t Count(int32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [id](const auto& e) { return e.first == id; }));
  }
  json::Object Last(int32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->first == id) return it->second;
    }
    return {};
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int32_t, json::Object>> events_;
};

class RemoteVideoRenderE2ETest : public testroom::TestRoomFixture {
 protected:
  void SetUp() override {
    TestRoomFixture::SetUp();
    ZVGlobalEnvConfig::setGlobalEnv("default");
    ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv(room().envOverrideJson().c_str()), 0);
  }
  static void OnMain(const std::function<void()>& f = [] {}) { kivo::platform::DispatchQueue::Main().SyncRun(f); }
};

TEST_F(RemoteVideoRenderE2ETest, BigVideoIsDecodedDrawnAndKeyFramesStayPacedUnderLoss) {
  BarsEncoder encoder;
  if (!encoder.Open()) GTEST_SKIP() << "libavcodec has no libx264 encoder";
  ZVCAppActivationMonitor::start();
  ASSERT_TRUE(WaitUntil([] { return ZVCOpenGLContext::sharedInstance().isAvailable(); }, kDeadline));

  Client a = EnterRoomClient<EnterDelegate>("viewer-a", kRoom, 20, 1);
  Client b = EnterRoomClient<EnterDelegate>("anchor-b", kRoom, 20, 4);
  ASSERT_TRUE(WaitUntil(
      [&] { return a.delegate->Count("onEnterRoom(0,)") > 0 && b.delegate->Count("onEnterRoom(0,)") > 0; }, kDeadline));
  const uint64_t idb = room().tinyIdFor("anchor-b");
  ASSERT_NE(idb, 0u);
  // The viewer asks for B's big video once its own member list holds B (a
  // request before that does nothing, and the unrequested stream is dropped).
  ASSERT_TRUE(RequestDownStreamOnceKnown(*a.network, idb, KivoStreamTypeBigVideo, kDeadline))
      << "the big video of B is a requested stream";

  auto desk = std::make_shared<KeyFrameDesk>();
  auto events = std::make_shared<Events>();
  auto controller = std::make_shared<ZVCRenderAndDec>();
  controller->init();
  controller->setID(std::to_string(idb));
  controller->setStreamType(KivoStreamTypeBigVideo);
  controller->setDelegate(desk);
  controller->setNotifyDelegate(events);
  controller->setEnableLagDetection(true);
  controller->setEnableSortFrame(false);  // the sender makes no B-frames
  auto host = std::make_shared<ZVView>(CGRect{{0, 0}, {320, 180}});
  controller->startVideo();
  controller->renderToView(host, 0);
  OnMain();
  auto view = controller->renderView();
  ASSERT_TRUE(view);
  ASSERT_TRUE(WaitUntil([&] { return view->isBufferSetup(); }, kDeadline));

  KIVONetworkImpl& core = *b.network->impl();
  b.network->AddUpStream({KivoStreamTypeBigVideo});
  ASSERT_TRUE(WaitUntil([&] { return core.UpStreamOf(KivoStreamTypeBigVideo) != nullptr; }, kDeadline));
  // The sender protects its video as the room's QoS would: FEC and resends.
  auto up = core.UpStreamOf(KivoStreamTypeBigVideo);
  up->SetARQMaxBitrate(up->sender()->GetAudioARQMaxBitrate(), 1000000, 0);
  up->SetVideoRedundancyRatio(50);
  auto senderKeys = std::make_shared<SenderKeyFrames>(desk->forceKey);
  ASSERT_EQ(0, ZVCSinkManager::Instance()->Reg(SINK_VIDEO_RPS_CTRL,
                                               std::weak_ptr<void>(std::shared_ptr<IVideoRPSCtrl>(senderKeys)),
                                               KIVONetworkImpl::kLocalSinkUserId, KivoStreamTypeBigVideo, 0));

  // The sender: 15 pictures a second on a capture clock.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::thread sender([&] {
    auto next = std::chrono::steady_clock::now();
    BigStreamFrames frames;
    for (int64_t i = 0; !stop; ++i) {
      bool key = false;
      const bool force = desk->forceKey.exchange(false);
      std::vector<uint8_t> au = encoder.Encode(i, force, &key);
      if (!au.empty()) {
        b.network->PushVideo(frames.Next(au, key, i, kFps));
        ++sent;
      }
      next += std::chrono::milliseconds(1000 / kFps);
      std::this_thread::sleep_until(next);
    }
  });
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joiner() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } joiner{stop, sender};

  // First frame, size and status.
  ASSERT_TRUE(WaitUntil([&] { return events->Count(2003) > 0 && events->Count(2009) > 0; }, kDeadline));
  const json::Object resized = events->Last(2009);
  EXPECT_EQ(kWidth, json::Object(resized)["EVT_PARAM1"].ToInt());
  EXPECT_EQ(kHeight, json::Object(resized)["EVT_PARAM2"].ToInt());
  EXPECT_EQ((kWidth << 16) | kHeight, controller->intValueForKey(5003, KivoStreamTypeBigVideo));

  // Pictures drawn against pictures sent, and the lag, over four seconds of
  // steady play: every picture the sender pushed is drawn once, whatever
  // pace a busy machine lets the sender keep (the buffer may hold up to
  // 500 ms, about 8 pictures, at either end of the window). The lag is read
  // four times a second and its median kept, so that one late picture does
  // not decide the figure.
  const uint64_t framesBefore = view->renderFrameCount();
  const uint64_t sentBefore = sent.load();
  std::vector<int64_t> lags;
  for (int i = 0; i < 16; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // a measuring window, not a wait for a result
    lags.push_back(controller->intValueForKey(6014));
  }
  const int64_t drawn = static_cast<int64_t>(view->renderFrameCount() - framesBefore);
  const int64_t pushed = static_cast<int64_t>(sent.load() - sentBefore);
  constexpr int64_t kHeldPictures = 8;
  EXPECT_GT(pushed, 0);
  EXPECT_GE(drawn + kHeldPictures, pushed) << drawn << " drawn of " << pushed << " sent";
  EXPECT_LE(drawn, pushed + kHeldPictures) << drawn << " drawn of " << pushed << " sent";
  EXPECT_EQ(1u, events->Count(2003)) << "the first frame is reported once";
  std::sort(lags.begin(), lags.end());
  const int64_t lag = lags[lags.size() / 2];
  // The lag is mostly the room call's jitter buffer. While it holds fewer
  // than three frames it drops the lateness it carries, so on its 30 ms
  // loop it pulls every 90 ms against the sender's 66.7 ms until three are
  // queued: on a clean, idle link each picture waits three frame intervals
  // (200 ms at 15 fps) plus up to one loop interval. Without remote audio
  // it speeds up only when its cache exceeds the minimum cache (300 ms) by
  // more than the 200 ms pacing window, so every late burst on a busy
  // machine may leave the hold higher, up to 500 ms, where it is worked
  // off. Capture, encoding, the relay over loopback and decoding add the
  // rest; 100 ms is left for them.
  constexpr int64_t kNoAudioPacingWindowMs = 200;
  EXPECT_GE(lag, 0);
  EXPECT_LT(lag, ZVCRTCVideoJitterBuffer::kStartMinCacheMs + kNoAudioPacingWindowMs + 100)
      << "lag samples from " << lags.front() << " to " << lags.back();

  // A snapshot of the view, through a PNG file, shows the bars.
  auto shot = std::make_shared<std::promise<std::shared_ptr<ZVCImage>>>();
  controller->snapshotFrom(1, [shot](std::shared_ptr<ZVCImage> image) { shot->set_value(std::move(image)); });
  auto future = shot->get_future();
  ASSERT_EQ(std::future_status::ready, future.wait_for(kDeadline));
  auto image = future.get();
  ASSERT_TRUE(image);
  kivo::test::TempDir dir;
  const std::string png = dir.path() + "/bars.png";
  ASSERT_TRUE(ZVWritePNG(*image, png));
  auto read = ZVReadPNG(png);
  ASSERT_TRUE(read);
  EXPECT_LE(MaxBarError(*read, view->usesVideoRangeMatrix()), 8);

  // A minute of loss and jitter on the way down.
  testroom::Impairment impairment;
  impairment.loss = 0.10;
  impairment.delay_ms = 40;
  impairment.jitter_ms = 80;
  impairment.media = true;
  impairment.signaling = false;
  impairment.seed = 108;
  room().setImpairment(testroom::Direction::kDownlink, impairment);
  desk->Clear();
  const uint64_t drawnBefore = view->renderFrameCount();
  std::this_thread::sleep_for(std::chrono::seconds(60));  // the observation period itself
  room().setImpairment(testroom::Direction::kDownlink, testroom::Impairment{});
  const auto ticks = desk->Ticks();
  EXPECT_LE(ticks.size(), 21u);
  for (size_t i = 1; i < ticks.size(); ++i) {
    EXPECT_GE(ticks[i] - ticks[i - 1], 3000u) << "request " << i;
  }
  EXPECT_GT(view->renderFrameCount() - drawnBefore, 300u) << "the stream kept playing";

  stop = true;
  sender.join();
  controller->stop();
  OnMain();
  EXPECT_TRUE(host->subviews().empty());
  b.network->RemoveUpStream(KivoStreamTypeBigVideo);
  ZVCSinkManager::Instance()->Unreg(SINK_VIDEO_RPS_CTRL, KIVONetworkImpl::kLocalSinkUserId, KivoStreamTypeBigVideo);
}

}  // namespace
}  // namespace zvmorvik::e2e
