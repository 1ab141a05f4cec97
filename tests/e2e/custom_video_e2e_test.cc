// Custom video capture end to end on the local room service: A (the shared
// room object) enters room 4321 with custom capture on the big stream and
// pushes 640 x 360 I420 colour bars as byte data at 15 fps for 3 s; B
// (room_peer) watches A and its view shows the bars, while A's local render
// delegate (I420 byte data) receives the pictures as they go out.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/kivo_cloud.h"
#include "api/kivo_cloud_delegate.h"
#include "api/kivo_records.h"
#include "api/kivo_video_frame.h"
#include "e2e/bars_video.h"
#include "e2e/cloud_host.h"
#include "e2e/cloud_room_fixture.h"
#include "e2e/room_peer_process.h"
#include "platform/dispatch_queue.h"
#include "support/test_support.h"

namespace kivo::api {
namespace {

using kivo::test::RoomPeerProcess;
using kivo::test::WaitUntil;

constexpr uint32_t kRoom = 4321;
constexpr auto kDeadline = std::chrono::seconds(30);
constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 360;
constexpr int kFps = 15;
constexpr int kFrames = 3 * kFps;
constexpr int kBarTolerance = 8;

// The bars as one I420 block (BT.601 video-range values).
std::vector<uint8_t> BarsI420() {
  std::vector<uint8_t> block(kWidth * kHeight * 3 / 2);
  uint8_t* y = block.data();
  uint8_t* u = y + kWidth * kHeight;
  uint8_t* v = u + kWidth * kHeight / 4;
  const uint32_t barWidth = kWidth / zvmorvik::e2e::kBars;
  for (uint32_t row = 0; row < kHeight; ++row) {
    for (uint32_t col = 0; col < kWidth; ++col) {
      const auto yuv = zvmorvik::e2e::BarYuv(zvmorvik::e2e::kBarRgb[col / barWidth]);
      y[row * kWidth + col] = static_cast<uint8_t>(yuv[0]);
      if (row % 2 == 0 && col % 2 == 0) {
        u[(row / 2) * (kWidth / 2) + col / 2] = static_cast<uint8_t>(yuv[1]);
        v[(row / 2) * (kWidth / 2) + col / 2] = static_cast<uint8_t>(yuv[2]);
      }
    }
  }
  return block;
}

class LocalFrames : public KIVOVideoRenderDelegate {
 public:
  void onRenderVideoFrame(std::shared_ptr<KIVOVideoFrame> frame, std::optional<std::string> userId,
                          int64_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    if (frame->pixelFormat != 1 || frame->bufferType != 2 || userId.has_value()) ++wrongKind_;
    sizes_.push_back(frame->data ? frame->data->size() : 0);
    if (frame->width != 640 || (frame->height != 360 && frame->height != 368)) ++wrongSize_;
    if (!frame->data || frame->data->size() != size_t{frame->width} * frame->height * 3 / 2) ++wrongSize_;
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  int wrongSize() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wrongSize_;
  }
  int wrongKind() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wrongKind_;
  }
  std::vector<size_t> sizes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sizes_;
  }

 private:
  std::mutex mutex_;
  int count_ = 0;
  int wrongKind_ = 0;
  int wrongSize_ = 0;
  std::vector<size_t> sizes_;
};

class CustomVideoE2ETest : public test::CloudRoomFixture {
 protected:
  // The largest channel error of the bars B's portrait view shows of A's
  // landscape picture. The view (368 x 640) fills itself with the 640 x 368
  // encode, which holds the pushed 640 x 360 cropped to 626 x 360 around its
  // centre: only the middle bars are visible. Columns near a bar's edge are
  // left out; the best of the two matrix pairs a view may use counts.
  static int BarError(const std::string& png) {
    auto image = zvmorvik::ZVReadPNG(png);
    if (!image || image->width < 8 || image->height < 10) return 255;
    const double scale = static_cast<double>(image->height) / 368.0;  // view pixels per encode pixel
    const double cropWidth = 640.0 * 360.0 / 368.0;
    std::array<std::array<long, 3>, zvmorvik::e2e::kBars> sum{};
    std::array<int, zvmorvik::e2e::kBars> n{};
    for (int x = 0; x < image->width; ++x) {
      const double encodeX = (x + 0.5 - image->width / 2.0) / scale + 320.0;
      const double sourceX = (640.0 - cropWidth) / 2 + encodeX * cropWidth / 640.0;
      const double barPos = sourceX / (640.0 / zvmorvik::e2e::kBars);
      const double frac = barPos - std::floor(barPos);
      const int bar = static_cast<int>(std::floor(barPos));
      if (bar < 0 || bar >= zvmorvik::e2e::kBars || frac < 0.2 || frac > 0.8) continue;
      for (int y = image->height / 2 - 5; y < image->height / 2 + 5; ++y) {
        const uint8_t* p = &image->rgba[(static_cast<size_t>(y) * image->width + x) * 4];
        for (int c = 0; c < 3; ++c) sum[bar][c] += p[c];
        ++n[bar];
      }
    }
    int best = 255;
    for (bool videoRange : {true, false}) {
      int worst = 0;
      int bars = 0;
      for (int bar = 0; bar < zvmorvik::e2e::kBars; ++bar) {
        if (n[bar] == 0) continue;
        ++bars;
        const auto want = zvmorvik::e2e::ShownRgb(zvmorvik::e2e::BarYuv(zvmorvik::e2e::kBarRgb[bar]), videoRange);
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(want[c] - static_cast<int>(sum[bar][c] / n[bar])));
      }
      if (bars >= 3) best = std::min(best, worst);
    }
    return best;
  }
  KIVODispatchQueuePtr hostQueue_ = platform::DispatchQueue::Create("E2ECustomVideoHost");
};

TEST_F(CustomVideoE2ETest, PushedBarsReachTheWatcherAndTheLocalRenderDelegate) {
  auto host = std::make_shared<RecordingCloudHost>();
  auto local = std::make_shared<LocalFrames>();
  auto a = KIVOCloud::sharedInstance();
  a->setDelegateQueue(hostQueue_);
  a->setDelegate(host);
  auto enc = std::make_shared<KIVOVideoEncParam>();
  enc->videoResolution = 108;
  enc->resMode = 0;  // landscape, like the bars
  enc->videoFps = kFps;
  a->setVideoEncoderParam(enc);
  ASSERT_EQ(0, a->setLocalVideoRenderDelegate(local, 1, 2));
  a->enableCustomVideoCapture(0, true);
  a->enterRoom(Alice(kRoom), 0);
  ASSERT_TRUE(WaitUntil([&] { return host->Entered() >= 0; }, kDeadline));

  RoomPeerProcess b(KIVO_ROOM_PEER,
                    {"--room", std::to_string(kRoom), "--user", "bob", "--scene", "0", "--env-file", envFile(),
                     "--data-root", dir_.path() + "/peer"},
                    dir_.path() + "/peer.log");
  ASSERT_TRUE(b.Running());
  ASSERT_TRUE(b.WaitFor({"\"event\":\"onEnterRoom\""}, kDeadline));
  b.Send("startRemoteView alice");

  const std::vector<uint8_t> bars = BarsI420();
  auto push = [&](int frames) {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
      auto frame = std::make_shared<KIVOVideoFrame>();
      frame->pixelFormat = 1;
      frame->bufferType = 2;
      frame->width = kWidth;
      frame->height = kHeight;
      frame->data = bars;
      a->sendCustomVideoData(frame);
      next += std::chrono::milliseconds(1000 / kFps);
      std::this_thread::sleep_until(next);  // the host's capture clock
    }
  };
  push(kFrames);

  // The local render delegate saw the pushed pictures as I420 byte data at
  // the encode size: 640 x 360 aligned to 640 x 368 (353,280 bytes). The
  // pacing may repeat or merge a few on a loaded machine.
  ASSERT_TRUE(WaitUntil([&] { return local->count() >= kFrames / 2; }, kDeadline)) << local->count();
  EXPECT_LE(local->count(), kFrames * 3);
  EXPECT_EQ(0, local->wrongKind());
  EXPECT_EQ(0, local->wrongSize()) << local->sizes().front();

  // B's view shows the bars; A keeps pushing while B looks.
  std::atomic<bool> pushing{true};
  std::thread more([&] {
    while (pushing) push(kFps);
  });
  int shots = 0;
  int error = 255;
  const bool shown = WaitUntil(
      [&] {
        const std::string png = dir_.path() + "/view-" + std::to_string(++shots) + ".png";
        b.Send("snapshot " + png);
        if (!b.WaitFor({"\"event\":\"snapshot\"", png}, kDeadline)) return false;
        if (b.Find({"\"event\":\"snapshot\"", png, "\"ok\":true"}) == -1) return false;
        error = BarError(png);
        // The I420 levels go through preprocessing unchanged: only coding
        // loss and the view's scaling remain.
        return error <= kBarTolerance;
      },
      kDeadline);
  pushing = false;
  more.join();
  EXPECT_TRUE(shown) << "the best bar error was " << error << " after " << shots << " snapshots";

  a->enableCustomVideoCapture(0, false);
  b.CloseInput();
  ASSERT_TRUE(b.WaitExit(kDeadline));
}

}  // namespace
}  // namespace kivo::api
