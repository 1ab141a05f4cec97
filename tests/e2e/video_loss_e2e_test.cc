// Video under heavy seeded loss, end to end on the local room service: A
// (room_peer) films a detailed film (fresh noise in every picture, so its
// encoder sends the full 900 kbps) on the virtual camera at 640 x 368 and
// 30 fps in the video-call scene; B, the room object of this process,
// watches A through a render delegate. The service loses 10 %, 20 % or 30 %
// of the media it sends down to B, seeded, and in one case 30 % of what A
// sends up as well (51 % end to end). The service steers A's redundancy by
// the loss B reports, as a room service does under server-controlled QoS,
// or (push off) leaves A at its start values. Retransmission, FEC and
// reference selection must keep B's picture moving: the pictures B decodes
// are counted by their media time stamps, against the pictures A sent in
// the same media time (counted by the service), and the frozen share (the
// media time spent in gaps of more than 200 ms, and of more than three
// frame intervals, between decoded pictures) and the longest gap are
// bounded, as are the key pictures A sends and the key frames asked of it.
// Judged in media time, not wall-clock time, and against what A sent: a
// loaded machine that captures fewer pictures, or none for a while, shows
// no freeze for it (A's viewers see that pause whatever the network does).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/kivo_cloud.h"
#include "api/kivo_cloud_delegate.h"
#include "api/kivo_records.h"
#include "api/kivo_video_frame.h"
#include "api/kivo_view.h"
#include "e2e/cloud_host.h"
#include "e2e/cloud_room_fixture.h"
#include "e2e/room_peer_process.h"
#include "platform/audio/virtual_audio_hardware.h"
#include "platform/dispatch_queue.h"
#include "support/test_support.h"

namespace kivo::api {
namespace {

using kivo::test::RoomPeerProcess;
using kivo::test::WaitUntil;

constexpr uint32_t kRoom = 4330;
constexpr auto kDeadline = std::chrono::seconds(30);
constexpr uint64_t kFreezeMs = 200;  // the shortest gap that counts as a freeze
// The media time observed under loss, in A's time stamps.
constexpr uint64_t kObservedMediaMs = 20000;

// The media time stamps of the pictures B decodes of A, in arrival order.
class DecodedPictures : public KIVOVideoRenderDelegate {
 public:
  void onRenderVideoFrame(std::shared_ptr<KIVOVideoFrame> frame, std::optional<std::string>, int64_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    stamps_.push_back(frame->timestamp);
    ticks_.push_back(std::chrono::steady_clock::now());
  }
  std::vector<std::chrono::steady_clock::time_point> Ticks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ticks_;
  }
  std::vector<uint64_t> Stamps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stamps_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stamps_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<uint64_t> stamps_;
  std::vector<std::chrono::steady_clock::time_point> ticks_;
};

struct Figures {
  size_t distinct = 0;       // distinct pictures (by time stamp)
  uint64_t spanMs = 0;       // media time from the first to the last
  uint64_t intervalMs = 0;   // the stream's own frame interval
  uint64_t freezeMs = 0;     // a gap longer than this is a freeze
  uint64_t frozenMs = 0;     // media time in such gaps of what B showed
  uint64_t senderFrozenMs = 0;  // the same of what A sent
  uint64_t longestGapMs = 0;
  uint64_t longestSenderGapMs = 0;
  // How long B's picture stood still for pictures that A sent and B never
  // showed: a gap less the longest pause of A's own inside it, plus one
  // frame interval.
  uint64_t longestLossGapMs = 0;
  size_t backwards = 0;      // pictures older than one shown before

  // The frozen media time that the loss caused: A's own pauses (a loaded
  // machine that captures or encodes nothing for a while) freeze the
  // picture for A's viewers whatever the network does.
  uint64_t lossFrozenMs() const { return frozenMs - std::min(frozenMs, senderFrozenMs); }
};

// The gaps between the stamps of `sorted` in [from, from + span], the
// first from `from` and the last to the end of the span.
std::vector<uint64_t> Gaps(const std::vector<uint64_t>& sorted, uint64_t from, uint64_t spanMs) {
  std::vector<uint64_t> gaps;
  uint64_t last = from;
  for (uint64_t t : sorted) {
    gaps.push_back(t - last);
    last = t;
  }
  gaps.push_back(from + spanMs - last);
  return gaps;
}

uint64_t Median(std::vector<uint64_t> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Figures of the pictures B showed from media time `from` on, over
// `spanMs`, against the pictures A sent in that time (`sent`, sorted, in
// B's time stamps). A freeze is a gap of more than 200 ms, and more than
// three of the stream's own frame intervals (the median gap of what A
// sent): on a loaded machine A may capture only 7 pictures a second, and
// one picture lost is then no freeze. Only media time is judged.
Figures Measure(const std::vector<uint64_t>& stamps, const std::vector<uint64_t>& sent, uint64_t from,
                uint64_t spanMs) {
  std::vector<uint64_t> shown;
  Figures f;
  for (uint64_t t : stamps) {
    if (t < from || t > from + spanMs) continue;
    if (!shown.empty() && t <= shown.back()) {
      if (t < shown.back()) ++f.backwards;
      continue;
    }
    shown.push_back(t);
  }
  const std::vector<uint64_t> gaps = Gaps(shown, from, spanMs);
  const std::vector<uint64_t> senderGaps = Gaps(sent, from, spanMs);
  const uint64_t interval = Median(sent.empty() ? gaps : senderGaps);
  f.intervalMs = interval;
  f.freezeMs = std::max(kFreezeMs, 3 * interval);
  for (uint64_t gap : senderGaps) {
    f.longestSenderGapMs = std::max(f.longestSenderGapMs, gap);
    if (gap > f.freezeMs) f.senderFrozenMs += gap;
  }
  uint64_t start = from;
  for (uint64_t gap : gaps) {
    const uint64_t end = start + gap;
    f.longestGapMs = std::max(f.longestGapMs, gap);
    if (gap > f.freezeMs) f.frozenMs += gap;
    // A's longest pause inside this gap, and whether A sent a picture in
    // it that B did not show.
    uint64_t ownPause = 0;
    uint64_t last = start;
    bool missed = false;
    for (auto it = std::upper_bound(sent.begin(), sent.end(), start); it != sent.end() && *it <= end; ++it) {
      if (*it < end || end == from + spanMs) missed = true;
      ownPause = std::max(ownPause, *it - last);
      last = *it;
    }
    ownPause = std::max(ownPause, end - last);
    if (missed) f.longestLossGapMs = std::max(f.longestLossGapMs, gap - ownPause + interval);
    start = end;
  }
  f.distinct = shown.size();
  f.spanMs = spanMs;
  return f;
}

// The longest wait between the arrivals of two pictures of the span.
uint64_t LongestArrivalGap(const std::vector<uint64_t>& stamps,
                           const std::vector<std::chrono::steady_clock::time_point>& ticks, uint64_t from,
                           uint64_t spanMs) {
  int64_t longest = 0;
  bool any = false;
  std::chrono::steady_clock::time_point last;
  for (size_t i = 0; i < stamps.size() && i < ticks.size(); ++i) {
    if (stamps[i] < from || stamps[i] > from + spanMs) continue;
    if (any) {
      longest = std::max<int64_t>(
          longest, std::chrono::duration_cast<std::chrono::milliseconds>(ticks[i] - last).count());
    }
    last = ticks[i];
    any = true;
  }
  return static_cast<uint64_t>(longest);
}

struct LossCase {
  double loss;
  bool bothLegs;  // A's way up loses as much as B's way down
  bool push;      // the service's loss-driven QoS push
  uint64_t seed;
  double maxFrozenShare;    // of the observed media time
  uint64_t maxLongestGapMs;  // at 30 pictures a second
  double maxKeyRequestsPerMinute;
  double minShownShare;        // distinct pictures shown per picture A sent
  double maxKeyPicturesPerMinute;  // key pictures A sent
};

// What B's status reports of A's big video say about the run: packets
// expected and lost before repair, repaired by FEC and by resends, and lost
// for good, summed over the reports sent since `since`.
struct Repairs {
  uint64_t expected = 0;
  uint64_t lost = 0;
  uint64_t fec = 0;
  uint64_t resent = 0;
  uint64_t finalLost = 0;
};

Repairs RepairsReported(const std::vector<testroom::StatusReport>& reports, uint64_t watcher, uint64_t sender,
                        std::chrono::steady_clock::time_point since) {
  // The service stamps reports with its own steady clock in ms.
  const auto sinceMs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since.time_since_epoch()).count());
  Repairs r;
  for (const testroom::StatusReport& report : reports) {
    if (report.sender != watcher || report.received_ms < sinceMs) continue;
    for (const testroom::ReportStreams& part : report.down) {
      if (part.user.tiny_id != sender) continue;
      for (const testroom::PbNumbers& video : part.video) {
        auto field = [&](uint32_t n) {
          auto it = video.find(n);
          return it == video.end() ? uint64_t{0} : it->second;
        };
        if (field(1) != 2) continue;
        r.expected += field(18);
        r.lost += field(19);
        r.fec += field(14);
        r.resent += field(16);
        r.finalLost += field(20);
      }
    }
  }
  return r;
}

// A y4m film of fine detail that changes in every picture (seeded noise):
// no encoder compresses it below its target, so A sends all the bits it is
// set to, however fast the machine captures, and the repair budget is
// really tested (the moving pattern of the virtual camera compresses to a
// fraction of the target, which retransmission alone could cover).
std::string WriteDetailFilm(const std::string& path, int width, int height, int pictures) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return "";
  std::fprintf(f, "YUV4MPEG2 W%d H%d F30:1 Ip A1:1 C420jpeg\n", width, height);
  const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
  std::vector<uint8_t> picture(luma * 3 / 2, 128);
  uint32_t state = 12345;
  for (int k = 0; k < pictures; ++k) {
    for (size_t i = 0; i < luma; ++i) {
      state = state * 1664525u + 1013904223u;
      picture[i] = static_cast<uint8_t>(16 + (state >> 24) * 219 / 255);
    }
    std::fprintf(f, "FRAME\n");
    std::fwrite(picture.data(), 1, picture.size(), f);
  }
  std::fclose(f);
  return path;
}

class VideoLossE2ETest : public test::CloudRoomFixture, public ::testing::WithParamInterface<LossCase> {
 protected:
  void SetUp() override {
    CloudRoomFixture::SetUp();
    platform::VirtualAudioHardware::Instance().SetMicrophoneSilence();
  }
  KIVODispatchQueuePtr hostQueue_ = platform::DispatchQueue::Create("E2EVideoLossHost");
};

TEST_P(VideoLossE2ETest, PictureKeepsMovingUnderSeededLoss) {
  const LossCase c = GetParam();
  auto host = std::make_shared<RecordingCloudHost>();
  auto decoded = std::make_shared<DecodedPictures>();
  auto b = KIVOCloud::sharedInstance();
  b->setDelegateQueue(hostQueue_);
  b->setDelegate(host);
  auto params = std::make_shared<KIVOParams>();
  params->sdkAppId = 1400000001;
  params->userId = "B";
  params->userSig = "signature-of-B";
  params->roomId = kRoom;
  params->role = 20;
  b->enterRoom(params, 0);
  ASSERT_TRUE(WaitUntil([&] { return host->Entered() >= 0; }, kDeadline));

  const std::string film = WriteDetailFilm(dir_.path() + "/detail.y4m", 640, 368, 30);
  ASSERT_FALSE(film.empty());
  RoomPeerProcess a(KIVO_ROOM_PEER,
                    {"--room", std::to_string(kRoom), "--user", "A", "--scene", "0", "--env-file", envFile(),
                     "--data-root", dir_.path() + "/peer", "--camera-y4m", film},
                    dir_.path() + "/peer.log");
  ASSERT_TRUE(a.Running());
  ASSERT_TRUE(a.WaitFor({"\"event\":\"onEnterRoom\""}, kDeadline));
  a.Send("setVideoEncoderParam 108 30 900 0");
  a.Send("startLocalPreview");
  ASSERT_EQ(0, b->setRemoteVideoRenderDelegate("A", decoded, 1, 2));
  auto view = std::make_shared<KIVOView>(platform::CGRectMake(0, 0, 640, 368));
  b->startRemoteView("A", 0, view);
  ASSERT_TRUE(WaitUntil([&] { return decoded->Count() > 30; }, kDeadline)) << "no pictures of A without loss";
  const uint64_t ida = room().tinyIdFor("A");
  ASSERT_NE(ida, 0u);
  room().setLossDrivenQos(c.push);

  testroom::Impairment impairment;
  impairment.loss = c.loss;
  impairment.media = true;
  impairment.signaling = false;
  impairment.seed = c.seed;
  // The legs that lose: everything the service sends down to B, resends
  // included, and with both legs everything A sends up too.
  room().setImpairment(testroom::Direction::kDownlink, impairment);
  if (c.bothLegs) {
    impairment.seed = c.seed + 1;
    room().setImpairment(testroom::Direction::kUplink, impairment);
  }
  const uint64_t keysBefore = room().keyFrameRequestsTo(ida);
  const uint64_t pushesBefore = room().lossDrivenPushes();
  const auto lossStart = std::chrono::steady_clock::now();
  // Pictures A captured from here on were sent into the loss; the next
  // one B decodes marks the start of the observed media time.
  const size_t before = decoded->Count();
  ASSERT_TRUE(WaitUntil([&] { return decoded->Count() > before; }, kDeadline));
  const uint64_t from = decoded->Stamps().back() + 500;  // past what was on its way already
  // The run lasts until B holds a picture past the observed span, or until
  // A's clock has covered it and a generous margin for a frozen picture.
  WaitUntil(
      [&] {
        const auto stamps = decoded->Stamps();
        return !stamps.empty() && stamps.back() > from + kObservedMediaMs;
      },
      std::chrono::milliseconds(kObservedMediaMs) + kDeadline);
  const double minutes =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - lossStart).count() / 60.0;
  const uint64_t keyRequests = room().keyFrameRequestsTo(ida) - keysBefore;
  const uint64_t pushes = room().lossDrivenPushes() - pushesBefore;
  room().setImpairment(testroom::Direction::kDownlink, testroom::Impairment{});
  room().setImpairment(testroom::Direction::kUplink, testroom::Impairment{});
  const Repairs repairs = RepairsReported(room().statusReports(), room().tinyIdFor("B"), ida, lossStart);
  // How long B's picture stood still by the clock, for the record only: a
  // loaded machine stretches it without any loss.
  const uint64_t wallLongestMs = LongestArrivalGap(decoded->Stamps(), decoded->Ticks(), from, kObservedMediaMs);

  // What A sent in the same media time (its 32-bit media ms), in B's
  // time stamps.
  std::vector<uint64_t> sent;
  size_t keyPictures = 0;
  for (const auto& [stamp, key] : room().bigVideoFrameStampsFrom(ida)) {
    const auto first = static_cast<uint32_t>(from);
    if (static_cast<int32_t>(stamp - first) < 0 || stamp - first > kObservedMediaMs) continue;
    sent.push_back(from + (stamp - first));
    keyPictures += key ? 1 : 0;
  }
  std::sort(sent.begin(), sent.end());
  sent.erase(std::unique(sent.begin(), sent.end()), sent.end());
  const Figures f = Measure(decoded->Stamps(), sent, from, kObservedMediaMs);
  const double frozenShare = static_cast<double>(f.lossFrozenMs()) / static_cast<double>(f.spanMs);
  const double shownShare =
      sent.empty() ? 0.0 : static_cast<double>(f.distinct) / static_cast<double>(sent.size());
  const double keysPerMinute = static_cast<double>(keyPictures) * 60000.0 / static_cast<double>(kObservedMediaMs);
  std::printf("loss %.0f %%%s, push %s: %zu distinct pictures of %zu sent (%.2f) with %zu key pictures in %llu ms "
              "of media time, frozen %.1f %% by the loss (gaps over %llu ms: %.1f %% of what B showed, %.1f %% "
              "of what A sent), longest gap %llu ms (%llu ms by the loss, %llu ms of A's own, %llu ms by the "
              "clock), %llu key-frame requests in %.2f min; B reported %llu of %llu packets lost, %llu repaired "
              "by FEC, %llu by resends, %llu lost for good; %llu QoS pushes\n",
              c.loss * 100, c.bothLegs ? " on both legs" : "", c.push ? "on" : "off", f.distinct, sent.size(),
              shownShare, keyPictures, static_cast<unsigned long long>(f.spanMs), frozenShare * 100,
              static_cast<unsigned long long>(f.freezeMs), 100.0 * static_cast<double>(f.frozenMs) / f.spanMs,
              100.0 * static_cast<double>(f.senderFrozenMs) / f.spanMs,
              static_cast<unsigned long long>(f.longestGapMs), static_cast<unsigned long long>(f.longestLossGapMs),
              static_cast<unsigned long long>(f.longestSenderGapMs), static_cast<unsigned long long>(wallLongestMs),
              static_cast<unsigned long long>(keyRequests), minutes, static_cast<unsigned long long>(repairs.lost),
              static_cast<unsigned long long>(repairs.expected), static_cast<unsigned long long>(repairs.fec),
              static_cast<unsigned long long>(repairs.resent), static_cast<unsigned long long>(repairs.finalLost),
              static_cast<unsigned long long>(pushes));
  // Enough of A's film to judge: two pictures a second at the least (a
  // loaded machine captures and encodes far fewer than 30).
  ASSERT_GE(sent.size(), kObservedMediaMs / 1000 * 2) << "A sent too little to judge the loss by";
  EXPECT_EQ(0u, f.backwards) << "the picture never goes back in time";
  // Freezes are judged by what the loss did: A's own pauses (a loaded
  // machine that captures nothing for a while) are no fault of the repair.
  EXPECT_LE(frozenShare, c.maxFrozenShare);
  // The receiver asks for a key picture after a count of pictures it could
  // not show, so the longest gap is bounded in A's pictures: the bound's
  // number of 30 fps pictures, which a loaded A that captures fewer stretches
  // in media time (never below the bound itself).
  const uint64_t maxLossGapMs = std::max<uint64_t>(c.maxLongestGapMs, c.maxLongestGapMs * 30 * f.intervalMs / 1000);
  EXPECT_LE(f.longestLossGapMs, maxLossGapMs) << "A's frame interval " << f.intervalMs << " ms";
  EXPECT_LE(static_cast<double>(keyRequests), c.maxKeyRequestsPerMinute * std::max(minutes, 1.0 / 3.0));
  // Counts, not rates: a loaded machine sends fewer pictures, but B shows
  // most of those A sent, and A's key pictures stay rare.
  EXPECT_GE(shownShare, c.minShownShare);
  EXPECT_LE(keysPerMinute, c.maxKeyPicturesPerMinute);

  b->stopRemoteView("A", 0);
  a.CloseInput();
  ASSERT_TRUE(a.WaitExit(kDeadline));
}

INSTANTIATE_TEST_SUITE_P(Loss, VideoLossE2ETest,
                         ::testing::Values(LossCase{0.10, false, true, 1010, 0.10, 1000, 12, 0.8, 30},
                                           LossCase{0.10, false, false, 1011, 0.10, 1000, 12, 0.8, 30},
                                           LossCase{0.20, false, true, 2020, 0.10, 1000, 12, 0.7, 30},
                                           LossCase{0.30, false, true, 3030, 0.15, 1000, 12, 0.6, 30},
                                           // Without the push A keeps its start values: no FEC,
                                           // resends alone repair, within A's start ceiling. On a
                                           // machine loaded far past its cores a packet is now and
                                           // then still lost for good (resends bunch up behind a
                                           // stalled loop): one key picture mends it, hence the
                                           // longer gap; the frozen share stays bounded.
                                           LossCase{0.30, false, false, 3033, 0.15, 2000, 12, 0.6, 30},
                                           // The service sees loss on both legs only at the next
                                           // heartbeats and reports (0.5-2 s): until then only
                                           // resends repair 51 %, hence the longer first gap.
                                           LossCase{0.30, true, true, 3131, 0.15, 1500, 12, 0.5, 30}),
                         [](const ::testing::TestParamInfo<LossCase>& info) {
                           return "Percent" + std::to_string(static_cast<int>(info.param.loss * 100 + 0.5)) +
                                  (info.param.bothLegs ? "BothLegs" : "") + (info.param.push ? "" : "NoPush");
                         });

}  // namespace
}  // namespace kivo::api
