// The room object's video, end to end on the local room service: A is the
// shared room object of this process, its virtual camera filming colour
// bars, with its local preview in a view; B is the room_peer program. Both
// enter room 4321 in the video-call scene. B's view of A shows the bars at
// the default portrait encode size; A's mute, B's mute of A's main stream
// and A's frame-rate request reach B as the host expects.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/kivo_cloud.h"
#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_cloud_proxy.h"
#include "api/kivo_records.h"
#include "api/kivo_view.h"
#include "base/event/zvc_event_recorder.h"
#include "e2e/bars_video.h"
#include "e2e/cloud_host.h"
#include "e2e/cloud_room_fixture.h"
#include "e2e/room_peer_process.h"
#include "pipeline/zv_view.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "platform/camera/capture_device.h"
#include "platform/camera/virtual_camera.h"
#include "platform/dispatch_queue.h"
#include "support/test_support.h"
#include "video/capture/zvc_camera_capturer.h"

namespace kivo::api {
namespace {

using kivo::test::RoomPeerProcess;
using kivo::test::WaitUntil;
using zvmorvik::e2e::kBarRgb;
using zvmorvik::e2e::kBars;

constexpr uint32_t kRoom = 4321;
constexpr auto kDeadline = std::chrono::seconds(30);
constexpr const char* kLocalUserId = "18446744073709551615";
// The camera's landscape picture that becomes the 368 x 640 portrait
// encode size once turned upright: no crop, no scale.
constexpr int kCameraWidth = 640;
constexpr int kCameraHeight = 368;

// Full-range BT.601 of an RGB bar (the camera's '420f' pictures).
std::array<uint8_t, 3> FullRangeYuv(const std::array<int, 3>& rgb) {
  const double r = rgb[0], g = rgb[1], b = rgb[2];
  auto clamp = [](double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
  return {clamp(0.299 * r + 0.587 * g + 0.114 * b), clamp(128 - 0.168736 * r - 0.331264 * g + 0.5 * b),
          clamp(128 + 0.5 * r - 0.418688 * g - 0.081312 * b)};
}

// One NV12 picture of the bars for the virtual camera: the bars run along
// the camera's rows (bar 0 at the bottom), so that turned upright for
// portrait they stand side by side, bar 0 on the left.
std::string WriteCameraBars(const kivo::test::TempDir& dir) {
  const std::string path = dir.path() + "/bars.nv12";
  std::vector<uint8_t> picture(static_cast<size_t>(kCameraWidth) * kCameraHeight * 3 / 2);
  const int band = kCameraHeight / kBars;
  auto barOfRow = [&](int y) { return std::min(kBars - 1, (kCameraHeight - 1 - y) / band); };
  for (int y = 0; y < kCameraHeight; ++y) {
    const auto yuv = FullRangeYuv(kBarRgb[static_cast<size_t>(barOfRow(y))]);
    std::fill_n(&picture[static_cast<size_t>(y) * kCameraWidth], kCameraWidth, yuv[0]);
  }
  uint8_t* chroma = &picture[static_cast<size_t>(kCameraWidth) * kCameraHeight];
  for (int y = 0; y < kCameraHeight / 2; ++y) {
    const auto yuv = FullRangeYuv(kBarRgb[static_cast<size_t>(barOfRow(2 * y))]);
    for (int x = 0; x < kCameraWidth / 2; ++x) {
      chroma[static_cast<size_t>(y) * kCameraWidth + 2 * x] = yuv[1];
      chroma[static_cast<size_t>(y) * kCameraWidth + 2 * x + 1] = yuv[2];
    }
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return {};
  const bool ok = std::fwrite(picture.data(), 1, picture.size(), f) == picture.size();
  std::fclose(f);
  return ok ? path : std::string();
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

// The frame rate of `user`'s main stream in one of room_peer's statistics
// lines; 0 when the line holds none.
int FrameRateOf(const std::string& line, const std::string& user) {
  if (line.find("\"event\":\"onStatistics\"") == std::string::npos) return 0;
  const std::string key = "{\"userId\":\"" + user + "\"";
  int best = 0;
  for (size_t at = line.find(key); at != std::string::npos; at = line.find(key, at + 1)) {
    const size_t close = line.find('}', at);
    const std::string entry = line.substr(at, close - at);
    if (entry.find("\"streamType\":0") == std::string::npos) continue;
    const size_t rate = entry.find("\"frameRate\":");
    if (rate != std::string::npos) best = std::max(best, std::atoi(entry.c_str() + rate + 12));
  }
  return best;
}

// A's video events 4006 to 4009 as "id:param1".
class LocalVideoEvents : public zvmorvik::ZVIEventRecorderDelegate {
 public:
  void onEventMsg(zvmorvik::ZVCEventMsg msg) override {
    if (msg.event_id() < 4006 || msg.event_id() > 4009) return;
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::to_string(msg.event_id()) + ":" +
                      std::to_string(static_cast<int32_t>(msg.uint32_param1())));
  }
  size_t Count(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(events_.begin(), events_.end(), e));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// The rate in force at A: its encoder's and its camera's (the camera's
// period, the capture clock of the encoded pictures), as "encoder/camera";
// empty when A has no camera controller.
std::string RatesInForce(const std::shared_ptr<KIVOCloud>& cloud) {
  auto proxy = std::dynamic_pointer_cast<KIVOCloudProxy>(cloud);
  auto impl = proxy ? proxy->cloudInstance() : nullptr;
  if (!impl || !impl->_capture) return {};
  auto device = impl->_capture->cameraCapturer().inputCamera();
  if (!device) return {};
  const platform::CMTime period = device->activeVideoMinFrameDuration();
  if (period.value <= 0) return {};
  return std::to_string(impl->_capture->videoFPS()) + "/" + std::to_string(period.timescale / period.value);
}

class CloudVideoE2ETest : public test::CloudRoomFixture {
 protected:
  void SetUp() override {
    CloudRoomFixture::SetUp();
    platform::VirtualAudioHardware::Instance().SetMicrophoneSilence();
    platform::VirtualCamera::Reset();
    zvmorvik::ZVCEventRecorder::getInstance()->addEventListener(kLocalUserId, events_);
  }
  void TearDown() override {
    zvmorvik::ZVCEventRecorder::getInstance()->removeEventListener(kLocalUserId, events_);
    CloudRoomFixture::TearDown();
    platform::VirtualCamera::Reset();
  }
  static std::shared_ptr<KIVOParams> Params(const std::string& user) {
    auto p = std::make_shared<KIVOParams>();
    p->sdkAppId = 1400000001;
    p->userId = user;
    p->userSig = "signature-of-" + user;
    p->roomId = kRoom;
    p->role = 20;
    return p;
  }
  std::unique_ptr<RoomPeerProcess> StartPeer(const std::string& user) {
    auto peer = std::make_unique<RoomPeerProcess>(
        KIVO_ROOM_PEER,
        std::vector<std::string>{"--room", std::to_string(kRoom), "--user", user, "--scene", "0", "--env-file",
                                 envFile(), "--data-root", dir_.path() + "/peer-" + user},
        dir_.path() + "/peer-" + user + ".log");
    return peer;
  }
  // The best match of the bars in a PNG over both matrix pairs a view may
  // use; 255 when unreadable.
  static int BarError(const std::string& png) {
    auto image = zvmorvik::ZVReadPNG(png);
    if (!image) return 255;
    return std::min(zvmorvik::e2e::MaxBarError(*image, true), zvmorvik::e2e::MaxBarError(*image, false));
  }

  KIVODispatchQueuePtr hostQueue_ = platform::DispatchQueue::Create("E2EVideoHost");
  std::shared_ptr<LocalVideoEvents> events_ = std::make_shared<LocalVideoEvents>();
};

TEST_F(CloudVideoE2ETest, CameraBarsReachAPeerWhoseMutesAndFrameRateBehave) {
  const std::string bars = WriteCameraBars(dir_);
  ASSERT_FALSE(bars.empty());
  ASSERT_TRUE(platform::VirtualCamera::UseNv12File(bars, kCameraWidth, kCameraHeight));

  auto host = std::make_shared<RecordingCloudHost>();
  auto a = KIVOCloud::sharedInstance();
  a->setDelegateQueue(hostQueue_);
  a->setDelegate(host);
  a->enterRoom(Params("A"), 0);
  auto preview = std::make_shared<KIVOView>(platform::CGRectMake(0, 0, 368, 640));
  a->startLocalPreview(true, preview);
  ASSERT_TRUE(WaitUntil([&] { return host->Entered() >= 0; }, kDeadline));

  auto b = StartPeer("B");
  ASSERT_TRUE(b->Running());
  ASSERT_TRUE(b->WaitFor({"\"event\":\"onEnterRoom\""}, kDeadline));
  ASSERT_EQ(-1, b->Find({"\"event\":\"onEnterRoom\"", "\"result\":-"})) << "B's enter failed";
  ASSERT_TRUE(room().waitFor([&] { return room().tinyIdFor("B") != 0; }));
  const uint64_t ida = room().tinyIdFor("A");
  const uint64_t idb = room().tinyIdFor("B");

  b->Send("startRemoteView A");
  ASSERT_TRUE(
      b->WaitFor({"\"event\":\"onUserVideoAvailable\"", "\"userId\":\"A\"", "\"available\":true"}, kDeadline));
  ASSERT_TRUE(b->WaitFor({"\"event\":\"onFirstVideoFrame\"", "\"userId\":\"A\"", "\"streamType\":0"}, kDeadline));
  EXPECT_NE(-1, b->Find({"\"event\":\"onFirstVideoFrame\"", "\"userId\":\"A\"", "\"width\":368", "\"height\":640"}))
      << "the first frame comes at the default portrait encode size";

  // B's view shows the bars.
  int shots = 0;
  int error = 255;
  auto showsBars = [&] {
    const std::string png = dir_.path() + "/view-" + std::to_string(++shots) + ".png";
    b->Send("snapshot " + png);
    if (!b->WaitFor({"\"event\":\"snapshot\"", png}, kDeadline)) return false;
    if (b->Find({"\"event\":\"snapshot\"", png, "\"ok\":true"}) == -1) return false;
    error = BarError(png);
    return error <= 8;
  };
  ASSERT_TRUE(WaitUntil(showsBars, kDeadline)) << "the best bar error was " << error << " after " << shots
                                               << " snapshots";

  EXPECT_EQ("15/15", RatesInForce(a)) << "the default rate";
  // 60 fps asked: A reports the request as given (event 4008), and its
  // camera and encoder run at 30 (15 before). B keeps getting A's pictures,
  // and they are still the bars. B's statistics of A's main stream count
  // the pictures B received per reporting period: how many a loaded
  // machine manages is a benchmark's business; none may show more than A
  // sends.
  auto param = std::make_shared<KIVOVideoEncParam>();
  param->videoResolution = 108;
  param->videoFps = 60;
  param->videoBitrate = 900;
  param->resMode = 1;
  a->setVideoEncoderParam(param);
  ASSERT_TRUE(WaitUntil([&] { return events_->Count("4008:60") == 1; }, kDeadline));
  EXPECT_TRUE(WaitUntil([&] { return RatesInForce(a) == "30/30"; }, kDeadline)) << RatesInForce(a);
  const size_t statisticsFrom = b->Lines().size();
  int best = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto lines = b->Lines();
        for (size_t i = statisticsFrom; i < lines.size(); ++i) best = std::max(best, FrameRateOf(lines[i], "A"));
        return best > 0;
      },
      kDeadline))
      << "B reported no pictures of A after the change";
  error = 255;
  EXPECT_TRUE(WaitUntil(showsBars, kDeadline)) << "after the change the best bar error was " << error;
  const auto lines = b->Lines();
  for (size_t i = statisticsFrom; i < lines.size(); ++i) best = std::max(best, FrameRateOf(lines[i], "A"));
  EXPECT_LE(best, 33);

  // B's mute of A's main video: the stopped status, and the relay stops.
  ASSERT_TRUE(room().waitFor([&] { return room().relayed(ida, idb, 2) > 0; }, kDeadline));
  b->Send("muteRemoteVideoStream A 0 1");
  ASSERT_TRUE(b->WaitFor({"\"event\":\"onRemoteVideoStatusUpdated\"", "\"userId\":\"A\"", "\"streamType\":0",
                          "\"status\":0", "\"reason\":4"},
                         kDeadline))
      << Joined(b->Lines());
  EXPECT_TRUE(WaitUntil(
      [&] {
        const uint64_t before = room().relayed(ida, idb, 2);
        // An observation window: A sends about 30 pictures a second.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return room().relayed(ida, idb, 2) == before;
      },
      kDeadline));

  // A's mute of its video tells B the video went.
  a->muteLocalVideo(true);
  EXPECT_TRUE(
      b->WaitFor({"\"event\":\"onUserVideoAvailable\"", "\"userId\":\"A\"", "\"available\":false"}, kDeadline));

  // Unmuted, the video is there for B again.
  a->muteLocalVideo(false);
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto lines = b->Lines();
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
          if (it->find("\"event\":\"onUserVideoAvailable\"") != std::string::npos) {
            return it->find("\"available\":true") != std::string::npos;
          }
        }
        return false;
      },
      kDeadline));

  b->CloseInput();
  int status = -1;
  ASSERT_TRUE(b->WaitExit(kDeadline, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << b->ErrorTail();
}

}  // namespace
}  // namespace kivo::api
