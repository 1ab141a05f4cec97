// Statistics and network-quality reports: the grade table, the records read
// from the status store, the four-stage report through the room object and
// the rules of when a host receives what.
#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_records.h"
#include "api/kivo_remote_render.h"
#include "api/kivo_room_core.h"
#include "api/kivo_room_info.h"
#include "base/status/zvc_status.h"
#include "base/status/zvc_status_recorder.h"
#include "base/time/zvc_clock.h"
#include "platform/data_root.h"
#include "platform/dispatch_queue.h"
#include "support/test_support.h"

namespace kivo::api {
namespace {

using zvmorvik::ZVCStatus;
using M = KIVOCloudDelegate::Method;

// Tests the path from stored figures to host callbacks. Figures are written to the process-wide
// status store under a user's id, or under this local id, with a numeric key and sometimes a
// stream type. The record tests read them back through static functions, while the report tests
// set room state on the engine queue, run the timer's handler and let the queues drain before
// looking at what the host received. Stream types 2, 3 and 7 appear in entries as 0, 1 and 2.
const std::string kLocal = zvmorvik::kZVCStatusLocalID;

// Records every report; `methods` says which of the two it implements.
class StatsHost : public KIVOCloudDelegate {
 public:
  // Sets one bit per callback the host claims to implement. The room object reads this set to
  // decide what to send and whether to start the timer at all.
  explicit StatsHost(bool statistics, bool quality) {
    if (statistics) methods_.set(static_cast<size_t>(M::kOnStatistics));
    if (quality) methods_.set(static_cast<size_t>(M::kOnNetworkQuality));
  }
  MethodSet implementedMethods() const override { return methods_; }
  void onStatistics(std::shared_ptr<KIVOStatistics> s) override {
    std::lock_guard<std::mutex> lock(mutex_);
    statistics.push_back(std::move(s));
  }
  // Both lists grow together, so locals[i] and remotes[i] belong to the same report.
  void onNetworkQuality(std::shared_ptr<KIVOQualityInfo> local,
                        const std::vector<std::shared_ptr<KIVOQualityInfo>>& remote) override {
    std::lock_guard<std::mutex> lock(mutex_);
    locals.push_back(std::move(local));
    remotes.push_back(remote);
  }
  size_t StatisticsCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statistics.size();
  }
  size_t QualityCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return locals.size();
  }
  // The lists below are public and tests index them without the lock, which relies on settle()
  // having let the deliveries finish first.
  std::mutex mutex_;
  std::vector<std::shared_ptr<KIVOStatistics>> statistics;
  std::vector<std::shared_ptr<KIVOQualityInfo>> locals;
  std::vector<std::vector<std::shared_ptr<KIVOQualityInfo>>> remotes;

 private:
  MethodSet methods_;
};

// A render that only reports a stream type, which is what decides the stream type of a user's main
// entry.
class TypedRender : public KIVORemoteStreamRender {
 public:
  explicit TypedRender(int32_t type) : type_(type) {}
  void setAudioPlayDataDelegate(std::weak_ptr<KIVOAudioPlayDataDelegate>) override {}
  int32_t streamType() const override { return type_; }

 private:
  int32_t type_;
};

class CloudStatisticsTest : public ::testing::Test {
 protected:
  // The room core is the real class built on a null argument, so the tests drive the room object
  // by setting its fields instead of entering a room.
  void SetUp() override {
    platform::SetDataRoot(dir_.path());
    old_ = KIVORoomCore::SetFactory([](zvmorvik::KivoTerminalType, uint32_t) {
      return std::make_shared<KIVORoomCore>(nullptr);
    });
    cloud_ = KIVOCloudImpl::initInternal(KIVOCloudImpl::createQueue());
    cloud_->setDelegateQueueValue(hostQueue_);
  }
  void TearDown() override {
    // The timer is stopped on the engine queue before the object is taken down, so that no new
    // report starts during destruction.
    onQueue([&] { cloud_->stopStatistics(); });
    cloud_->destroyClean();
    settle();
    // The factory is process-wide and is put back only after the room object has settled.
    KIVORoomCore::SetFactory(old_);
  }
  void onQueue(std::function<void()> f) { cloud_->_queue->Sync(std::move(f)).wait(); }
  // Waits until every task posted to the global queue so far has ended:
  // its two threads take tasks in order, so once both hold one of these
  // two, everything posted before them is done.
  static void drainGlobal() {
    auto global = platform::DispatchQueue::Global(platform::DispatchQueue::GlobalKind::kUtility);
    // Neither task can pass until both have arrived, so each must occupy a thread of its own.
    // Capturing the latch by reference is sound because both tasks are waited for before it goes
    // out of scope.
    std::latch both(2);
    auto first = global->Sync([&] { both.arrive_and_wait(); });
    auto second = global->Sync([&] { both.arrive_and_wait(); });
    first.wait();
    second.wait();
  }
  // Lets every stage already posted run to its end (statistics queue,
  // engine queue, statistics queue, delegate queue).
  void settle() {
    // One round covers the path named above in its order; the second catches work that was posted
    // while the first was running.
    for (int i = 0; i < 2; ++i) {
      drainGlobal();
      cloud_->_queue->Sync([] {}).wait();
      drainGlobal();
      hostQueue_->Sync([] {}).wait();
    }
  }
  // Replaces the current host. The caller should keep the returned pointer, both to read the
  // reports and to keep the host alive.
  std::shared_ptr<StatsHost> useHost(bool statistics, bool quality) {
    auto host = std::make_shared<StatsHost>(statistics, quality);
    cloud_->setDelegateValue(host);
    return host;
  }
  // Opens a status record under the decimal tiny id and adds the user on the engine queue. The
  // video state is a set of bits: 1 big, 2 small, 4 sub, 8 audio. A main type of 0 leaves the user
  // without a render.
  void addUser(const std::string& userId, uint64_t tinyId, int32_t videoState, int32_t mainType) {
    ZVCStatus::startRecord(std::to_string(tinyId));
    onQueue([&] {
      auto user = std::make_shared<KIVOUserInfo>();
      user->userId = userId;
      user->tinyId = tinyId;
      user->strTinyId = std::to_string(tinyId);
      user->videoState = videoState;
      if (mainType != 0) user->setRender(std::make_shared<TypedRender>(mainType));
      cloud_->_roomInfo->addUser(user, userId);
    });
  }
  // One report, run by hand (no timer).
  void report() {
    // Posts the handler to the queue the timer uses, so a report made by hand takes the same route
    // from there on.
    cloud_->_statisticTimerQueue->Async([this] { cloud_->_onStatisticsTimer(); });
    settle();
  }

  test::TempDir dir_;
  KIVORoomCore::Factory old_;
  KIVODispatchQueuePtr hostQueue_ = platform::DispatchQueue::Create("StatsHostQueue");
  std::shared_ptr<KIVOCloudImpl> cloud_;
};

// ---- grades ----

TEST_F(CloudStatisticsTest, GradesFollowTheTableAndALostConnectionIsSix) {
  // The rows sit on both sides of each limit: 10/100, 20/200, 30/350 and 50/500 for loss and
  // round-trip time. The worse of the two decides, so loss 10 with 101 ms is already grade 2. The
  // largest 32-bit loss still gives 5 and does not wrap.
  struct Case {
    uint32_t loss, rtt;
    int64_t grade;
  } cases[] = {
      {0, 0, 1},     {10, 100, 1}, {11, 100, 2},  {10, 101, 2},       {20, 200, 2},
      {21, 200, 3},  {30, 350, 3}, {31, 350, 4},  {50, 500, 4},       {51, 500, 5},
      {50, 501, 5},  {0, 100000, 5}, {4294967295u, 0, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.grade, cloud_->calcNetworkQualityWithLoss(c.loss, c.rtt)) << c.loss << "/" << c.rtt;
  }
  cloud_->_connectLost = true;
  // With the connection lost the figures no longer matter; even 0/0 grades 6.
  for (const Case& c : cases) EXPECT_EQ(6, cloud_->calcNetworkQualityWithLoss(c.loss, c.rtt));
}

// ---- records ----

class StatisticsRecords : public ::testing::Test {
 protected:
  // No room object is needed here, since the record functions are static and read only the status
  // store. The local record has to be open before values are set.
  void SetUp() override { ZVCStatus::startRecord(kLocal); }
};

// Gives each figure a different value, so an entry field read from the wrong key shows up as a
// wrong number.
TEST_F(StatisticsRecords, RemoteEntryReadsItsUsersFigures) {
  const std::string id = "7001";
  ZVCStatus::startRecord(id);
  // The explicit int64_t matters: counts are stored as integers and frame rates as doubles, and
  // the argument's type picks the kind. The last argument is the stream type; figures for the
  // whole user leave it out.
  ZVCStatus::setValue(int64_t{12}, id, 17011, 2);
  ZVCStatus::setValue(int64_t{30}, id, 18014);
  // A picture size is one number with the width above the low 16 bits and the height in them, so
  // this reads back as 640 by 360.
  ZVCStatus::setValue(int64_t{(640 << 16) | 360}, id, 5003, 2);
  ZVCStatus::setValue(int64_t{(320 << 16) | 180}, id, 5003, 3);
  ZVCStatus::setValue(29.5, id, 17003, 2);
  ZVCStatus::setValue(int64_t{800}, id, 17002, 2);
  ZVCStatus::setValue(int64_t{48000}, id, 18003);
  ZVCStatus::setValue(int64_t{32}, id, 18002);
  ZVCStatus::setValue(int64_t{120}, id, 2007);
  ZVCStatus::setValue(int64_t{95}, id, 18042);
  ZVCStatus::setValue(int64_t{150}, id, 18031);
  ZVCStatus::setValue(int64_t{10000}, id, 18030);
  ZVCStatus::setValue(int64_t{300}, id, 6006, 2);
  ZVCStatus::setValue(int64_t{900}, id, 6012, 2);

  auto big = KIVOCloudImpl::remoteStatistcsWithStreamType(2, id);
  EXPECT_EQ(30u, big->finalLoss);  // the larger of video and audio loss
  EXPECT_EQ(640u, big->width);
  EXPECT_EQ(360u, big->height);
  EXPECT_EQ(30u, big->frameRate);  // halves round away from zero
  EXPECT_EQ(800u, big->videoBitrate);
  EXPECT_EQ(48000u, big->audioSampleRate);
  EXPECT_EQ(32u, big->audioBitrate);
  EXPECT_EQ(120u, big->jitterBufferDelay);
  EXPECT_EQ(95u, big->point2PointDelay);
  EXPECT_EQ(0, big->streamType);
  EXPECT_EQ(150u, big->audioTotalBlockTime);
  EXPECT_EQ(2u, big->audioBlockRate);  // 1.5 % + 0.9, truncated
  EXPECT_EQ(300u, big->videoTotalBlockTime);
  EXPECT_EQ(34u, big->videoBlockRate);  // 33.3 % + 0.9, truncated

  // Type 3 has its own size but no block figures, so the size is filled in and the rate stays 0
  // although the big stream has one.
  auto small = KIVOCloudImpl::remoteStatistcsWithStreamType(3, id);
  EXPECT_EQ(320u, small->width);
  EXPECT_EQ(180u, small->height);
  EXPECT_EQ(1, small->streamType);
  EXPECT_EQ(0u, small->videoBlockRate);  // no reference for this stream
  EXPECT_EQ(2, KIVOCloudImpl::remoteStatistcsWithStreamType(7, id)->streamType);

  // Without a reference there is no rate, and a user without figures reads 0.
  ZVCStatus::setValue(int64_t{0}, id, 18030);
  EXPECT_EQ(0u, KIVOCloudImpl::remoteStatistcsWithStreamType(2, id)->audioBlockRate);
  auto unknown = KIVOCloudImpl::remoteStatistcsWithStreamType(2, "7999");
  EXPECT_EQ(0u, unknown->finalLoss);
  EXPECT_EQ(0u, unknown->audioSampleRate);
}

// The down stream publishes a video stream's loss under its stream type: a
// video-only sender's loss is the entry's loss, and one stream's loss is not
// another's.
TEST_F(StatisticsRecords, RemoteEntryLossIsItsVideoStreamsLoss) {
  const std::string id = "7002";
  ZVCStatus::startRecord(id);
  ZVCStatus::setValue(int64_t{24}, id, 17011, 2);
  ZVCStatus::setValue(int64_t{7}, id, 17011, 7);
  EXPECT_EQ(24u, KIVOCloudImpl::remoteStatistcsWithStreamType(2, id)->finalLoss);
  EXPECT_EQ(7u, KIVOCloudImpl::remoteStatistcsWithStreamType(7, id)->finalLoss);
  EXPECT_EQ(0u, KIVOCloudImpl::remoteStatistcsWithStreamType(3, id)->finalLoss);
  // The audio loss belongs to the user and not to a stream. Once it is 31, it exceeds the big
  // stream's 24 and becomes the entry's loss.
  ZVCStatus::setValue(int64_t{31}, id, 18014);
  EXPECT_EQ(31u, KIVOCloudImpl::remoteStatistcsWithStreamType(2, id)->finalLoss);
}

// Capture rate and encoder rate are stored under different keys, with 30 for capture, so an entry
// that read the wrong one would show 30.
TEST_F(StatisticsRecords, LocalEntryRateIsWhatEachStreamsEncoderSent) {
  ZVCStatus::setValue(int64_t{(1280 << 16) | 720}, kLocal, 4003, 2);
  ZVCStatus::setValue(int64_t{(320 << 16) | 180}, kLocal, 4003, 3);
  // The camera delivers 30 fps; the encoders put out 14.5, 7 and 5.4.
  ZVCStatus::setValue(30.0, kLocal, 1001, 2);
  ZVCStatus::setValue(30.0, kLocal, 1001, 7);
  ZVCStatus::setValue(14.5, kLocal, 4001, 2);
  ZVCStatus::setValue(7.0, kLocal, 4001, 3);
  ZVCStatus::setValue(5.4, kLocal, 4001, 7);
  ZVCStatus::setValue(int64_t{1200}, kLocal, 13001, 2);
  ZVCStatus::setValue(int64_t{48000}, kLocal, 14003);
  ZVCStatus::setValue(int64_t{40}, kLocal, 14002);

  auto main = KIVOCloudImpl::locaStatisticsWithStreamType(2);
  EXPECT_EQ(1280u, main->width);
  EXPECT_EQ(720u, main->height);
  // The encoder's 14.5 rounds up to 15, as the 5.4 of the sub stream rounds down to 5.
  EXPECT_EQ(15u, main->frameRate);
  EXPECT_EQ(1200u, main->videoBitrate);
  EXPECT_EQ(48000u, main->audioSampleRate);
  EXPECT_EQ(40u, main->audioBitrate);
  EXPECT_EQ(0, main->streamType);
  auto small = KIVOCloudImpl::locaStatisticsWithStreamType(3);
  EXPECT_EQ(320u, small->width);
  EXPECT_EQ(7u, small->frameRate);
  EXPECT_EQ(1, small->streamType);
  auto sub = KIVOCloudImpl::locaStatisticsWithStreamType(7);
  EXPECT_EQ(5u, sub->frameRate);
  EXPECT_EQ(2, sub->streamType);
}

// The state is the position of the lowest set bit, counted from 1, within the three low bits. The
// value 6 has its second and third bits set and gives 2; 8 has none of the three and gives 0.
TEST_F(StatisticsRecords, CaptureStateIsTheLowestSetBit) {
  const struct {
    int64_t bits;
    uint32_t state;
  } cases[] = {{0, 0}, {1, 1}, {7, 1}, {2, 2}, {6, 2}, {4, 3}, {8, 0}};
  for (const auto& c : cases) {
    ZVCStatus::setValue(c.bits, kLocal, 14032);
    EXPECT_EQ(c.state, KIVOCloudImpl::locaStatisticsWithStreamType(2)->audioCaptureState) << c.bits;
  }
}

// ---- the report ----

TEST_F(CloudStatisticsTest, OneReportCombinesLocalRemoteAndGrades) {
  auto host = useHost(true, true);
  for (const char* id : {"8001", "8002", "8003"}) ZVCStatus::startRecord(id);
  // Loss and round trip feed the grades as well. A round trip of 100 is still within grade 1, so
  // any worse remote grade below comes from loss.
  ZVCStatus::setValue(int64_t{100}, kLocal, 12002);
  ZVCStatus::setValue(int64_t{7}, kLocal, 12003);
  ZVCStatus::setValue(int64_t{5000}, kLocal, 12004);
  ZVCStatus::setValue(int64_t{2}, kLocal, 12005);
  ZVCStatus::setValue(int64_t{9000}, kLocal, 16004);
  ZVCStatus::setValue(int64_t{20}, kLocal, 12008);
  ZVCStatus::setValue(30.0, kLocal, 4001, 3);
  // a: audio only, played by a small-stream controller; loss 11 grades 2.
  ZVCStatus::setValue(int64_t{11}, "8001", 18014);
  ZVCStatus::setValue(int64_t{48000}, "8001", 18003);
  ZVCStatus::setValue(int64_t{4}, "8001", 16002);
  // b: only a small video stream: no entry, graded with loss 0.
  ZVCStatus::setValue(int64_t{60}, "8002", 18014);
  ZVCStatus::setValue(int64_t{9}, "8002", 16002);
  // c: big and sub; the main loss is 0, so the sub loss (25) grades 3.
  ZVCStatus::setValue(int64_t{25}, "8003", 17011, 7);
  ZVCStatus::setValue(int64_t{0}, "8003", 16002);
  // User a sends audio only but has a render of type 3, b sends only small video, and c sends big,
  // sub and audio with a render of type 2.
  addUser("a", 8001, 8, 3);
  addUser("b", 8002, 2, 3);
  addUser("c", 8003, 1 | 4 | 8, 2);
  // The room fields are set in one task on the engine queue. State 2 is the one in which reports
  // go out; the small-video switch and the sub stream type account for the second and third local
  // entries.
  onQueue([&] {
    cloud_->_roomState = 2;
    cloud_->_startedLocalAudio = true;
    cloud_->_enableSmallVideo = true;
    cloud_->_enableCustomVideoCapture = true;  // a picture source runs
    cloud_->_streamsTypes = {KivoStreamTypeAudio, KivoStreamTypeSubVideo};
  });

  report();
  // A failed ASSERT ends the test here, before the lists are indexed.
  ASSERT_EQ(1u, host->StatisticsCount());
  ASSERT_EQ(1u, host->QualityCount());
  const auto& s = *host->statistics[0];
  EXPECT_EQ(100u, s.rtt);
  EXPECT_EQ(20u, s.gatewayRtt);
  EXPECT_EQ(7u, s.upLoss);  // local audio is published
  EXPECT_EQ(5000u, s.sentBytes);
  EXPECT_EQ(9000u, s.receivedBytes);
  // The users' figures are 4, 9 and 0. User b counts towards this maximum even though it has no
  // statistics entry.
  EXPECT_EQ(9u, s.downLoss);  // the largest user figure, b's included
  ASSERT_EQ(3u, s.localStatistics.size());
  EXPECT_EQ(0, s.localStatistics[0]->streamType);
  EXPECT_EQ(1, s.localStatistics[1]->streamType);
  EXPECT_EQ(30u, s.localStatistics[1]->frameRate);
  EXPECT_EQ(2, s.localStatistics[2]->streamType);

  // Entries by user in the room's order (a, b, c): a once, b never, c twice.
  ASSERT_EQ(3u, s.remoteStatistics.size());
  EXPECT_EQ("a", s.remoteStatistics[0]->userId.value_or(""));
  EXPECT_EQ(1, s.remoteStatistics[0]->streamType);  // its controller's stream
  EXPECT_EQ(48000u, s.remoteStatistics[0]->audioSampleRate);
  EXPECT_EQ("c", s.remoteStatistics[1]->userId.value_or(""));
  EXPECT_EQ(0, s.remoteStatistics[1]->streamType);
  EXPECT_EQ("c", s.remoteStatistics[2]->userId.value_or(""));
  EXPECT_EQ(2, s.remoteStatistics[2]->streamType);

  EXPECT_FALSE(host->locals[0]->userId.has_value());
  // Loss 7 with a round trip of 100 would grade 1 in the table, so this is not a result of those
  // two. It equals the 2 stored under key 12005.
  EXPECT_EQ(2, host->locals[0]->quality);
  const auto& remote = host->remotes[0];
  ASSERT_EQ(3u, remote.size());
  EXPECT_EQ("a", remote[0]->userId.value_or(""));
  EXPECT_EQ(2, remote[0]->quality);
  EXPECT_EQ("b", remote[1]->userId.value_or(""));
  // The audio loss of 60 stored for b would grade 5; with no entry to take it from, b is graded on
  // loss 0.
  EXPECT_EQ(1, remote[1]->quality);
  EXPECT_EQ("c", remote[2]->userId.value_or(""));
  EXPECT_EQ(3, remote[2]->quality);
}

// A remote video the host does not view is not drawn, so it has no stall
// time; a viewed one reports its block time and rate. Each stream by its
// own view.
TEST_F(CloudStatisticsTest, OnlyAViewedRemoteVideoReportsBlockTime) {
  // Both streams have block figures in the store throughout; only the two view flags change. The
  // rates are 3000 of 4000, or 75 %, for the main stream and 1000 of 4000, or 25 %, for the sub
  // stream.
  auto host = useHost(true, false);
  ZVCStatus::startRecord("8201");
  ZVCStatus::setValue(int64_t{3000}, "8201", 6006, 2);
  ZVCStatus::setValue(int64_t{4000}, "8201", 6012, 2);
  ZVCStatus::setValue(int64_t{1000}, "8201", 6006, 7);
  ZVCStatus::setValue(int64_t{4000}, "8201", 6012, 7);
  addUser("e", 8201, 1 | 4 | 8, 2);
  onQueue([&] { cloud_->_roomState = 2; });
  struct Case {
    bool main, sub;
    uint32_t mainBlock, mainRate, subBlock, subRate;
  } cases[] = {
      {false, false, 0, 0, 0, 0},
      {true, false, 3000, 75, 0, 0},
      {false, true, 0, 0, 1000, 25},
      {true, true, 3000, 75, 1000, 25},
  };
  for (const Case& c : cases) {
    // The flags are changed on the engine queue, where the user list is also filled, and the user
    // is looked up afresh for each case.
    onQueue([&] {
      auto user = cloud_->_roomInfo->userForId(std::string("e"));
      user->startsRenderMainStream = c.main;
      user->startsRenderSubStream = c.sub;
    });
    // Reports add up over the cases, so exactly one more is expected each time and the newest is
    // examined.
    const size_t before = host->StatisticsCount();
    report();
    ASSERT_EQ(before + 1, host->StatisticsCount());
    const auto& s = *host->statistics.back();
    ASSERT_EQ(2u, s.remoteStatistics.size());
    // The user's main entry comes first and the sub entry second. The flags are printed on failure
    // to tell which case it was.
    EXPECT_EQ(c.mainBlock, s.remoteStatistics[0]->videoTotalBlockTime) << c.main << c.sub;
    EXPECT_EQ(c.mainRate, s.remoteStatistics[0]->videoBlockRate) << c.main << c.sub;
    EXPECT_EQ(c.subBlock, s.remoteStatistics[1]->videoTotalBlockTime) << c.main << c.sub;
    EXPECT_EQ(c.subRate, s.remoteStatistics[1]->videoBlockRate) << c.main << c.sub;
  }
}

// The local entry shows video figures while a picture source runs; once
// the custom capture (or camera, or screen) stops, the encoder's last
// figures no longer describe anything sent, and the entry reads 0.
TEST_F(CloudStatisticsTest, LocalVideoFiguresEndWithThePictureSource) {
  // Makes three reports from the same stored figures: with custom capture, with no source, and
  // with the camera preview. The store is not touched in between, so the zeros in the middle come
  // from the missing source alone.
  auto host = useHost(true, false);
  ZVCStatus::setValue(int64_t{(368 << 16) | 640}, kLocal, 4003, 2);
  ZVCStatus::setValue(9.0, kLocal, 4001, 2);
  ZVCStatus::setValue(int64_t{500}, kLocal, 13001, 2);
  ZVCStatus::setValue(int64_t{48000}, kLocal, 14003);
  onQueue([&] {
    cloud_->_roomState = 2;
    cloud_->_enableCustomVideoCapture = true;
  });
  report();
  onQueue([&] { cloud_->_enableCustomVideoCapture = false; });
  report();
  onQueue([&] { cloud_->_startedPreview = true; });
  report();
  ASSERT_EQ(3u, host->StatisticsCount());
  // One value per report, in the order they were made; a width of 0 also tells the checks below to
  // expect no height and no bitrate.
  const uint32_t widths[] = {368, 0, 368};
  const uint32_t rates[] = {9, 0, 9};
  for (size_t i = 0; i < 3; ++i) {
    const auto& local = *host->statistics[i]->localStatistics[0];
    EXPECT_EQ(widths[i], local.width) << i;
    EXPECT_EQ(widths[i] == 0 ? 0u : 640u, local.height) << i;
    EXPECT_EQ(rates[i], local.frameRate) << i;
    EXPECT_EQ(widths[i] == 0 ? 0u : 500u, local.videoBitrate) << i;
    EXPECT_EQ(48000u, local.audioSampleRate) << i;  // the audio figures stay
  }
}

TEST_F(CloudStatisticsTest, TheMainEntryGradesAUserWhenItHasLoss) {
  auto host = useHost(false, true);
  ZVCStatus::startRecord("8101");
  // A round trip of 0 keeps the grade dependent on loss alone.
  ZVCStatus::setValue(int64_t{0}, kLocal, 12002);
  ZVCStatus::setValue(int64_t{15}, "8101", 18014);  // main: 15 -> grade 2
  ZVCStatus::setValue(int64_t{45}, "8101", 17011, 2);  // the big stream's loss
  ZVCStatus::setValue(int64_t{45}, "8101", 17011, 7);  // the sub stream's
  // Bits 1 and 4 give the user a big and a sub stream, so there are two entries that could decide
  // the grade.
  addUser("d", 8101, 1 | 4, 2);
  onQueue([&] { cloud_->_roomState = 2; });
  report();
  ASSERT_EQ(1u, host->QualityCount());
  // Both entries see max(45, 15); the main one decides: 45 grades 4.
  EXPECT_EQ(4, host->remotes[0][0]->quality);
  EXPECT_EQ(0u, host->StatisticsCount());  // not implemented: not called
}

// The stored loss is 33 in both reports. It is hidden while nothing is sent and appears once
// custom video capture is on.
TEST_F(CloudStatisticsTest, UpLossIsZeroWhenNothingLocalIsPublished) {
  auto host = useHost(true, false);
  ZVCStatus::setValue(int64_t{33}, kLocal, 12003);
  onQueue([&] { cloud_->_roomState = 2; });
  report();
  onQueue([&] { cloud_->_enableCustomVideoCapture = true; });
  report();
  ASSERT_EQ(2u, host->StatisticsCount());
  EXPECT_EQ(0u, host->statistics[0]->upLoss);
  EXPECT_EQ(33u, host->statistics[1]->upLoss);
  EXPECT_EQ(1u, host->statistics[0]->localStatistics.size());  // main only
}

// Tests room state 0 with two hosts. One that implements both callbacks gets neither, while one
// that implements only the quality callback still gets its report.
TEST_F(CloudStatisticsTest, OutsideTheRoomOnlyAQualityOnlyHostHearsAnything) {
  auto both = useHost(true, true);
  onQueue([&] { cloud_->_roomState = 0; });
  report();
  EXPECT_EQ(0u, both->StatisticsCount());
  EXPECT_EQ(0u, both->QualityCount());

  // Takes the place of the first host on the same room object, with the room state still 0.
  auto qualityOnly = useHost(false, true);
  report();
  EXPECT_EQ(1u, qualityOnly->QualityCount());
}

// ---- start and stop ----

TEST_F(CloudStatisticsTest, StartsOnlyInTheRoomForAHostThatWantsReports) {
  // At least one callback and room state 2 are both needed. Either callback alone is enough, while
  // states 0 and 1 prevent the start even for a host that implements both.
  struct Case {
    bool statistics, quality;
    uint64_t roomState;
    bool starts;
  } cases[] = {
      {true, false, 2, true}, {false, true, 2, true}, {false, false, 2, false},
      {true, true, 1, false}, {true, true, 0, false},
  };
  for (const Case& c : cases) {
    auto host = useHost(c.statistics, c.quality);
    // The result is carried out of the queue task in a local, because the timer is stopped again
    // before that task ends.
    bool started = false;
    onQueue([&] {
      cloud_->_roomState = c.roomState;
      cloud_->tryStartStatistics();
      started = cloud_->_statisticTimer != nullptr;
      // Stopping within the same task leaves no running timer for the next case, where it would be
      // mistaken for a fresh start.
      cloud_->stopStatistics();
    });
    EXPECT_EQ(c.starts, started) << c.statistics << c.quality << c.roomState;
  }
  // With no host at all the timer must not start, even in the right room state.
  cloud_->setDelegateValue(nullptr);
  onQueue([&] {
    cloud_->_roomState = 2;
    cloud_->tryStartStatistics();
    EXPECT_EQ(nullptr, cloud_->_statisticTimer);
  });
}

TEST_F(CloudStatisticsTest, TheTimerFiresAtOnceThenEveryTwoSecondsUntilStopped) {
  // Replaces the process-wide time source, so the two-second period is tested by moving the clock
  // and not by waiting. It is a local and must be uninstalled before the test returns.
  zvmorvik::FakeClock clock;
  zvmorvik::SetClockSourceForTesting(&clock);
  auto host = useHost(false, true);
  auto global = platform::DispatchQueue::Global(platform::DispatchQueue::GlobalKind::kUtility);
  // Moves the clock, makes the global queue look at its due timers, then lets the resulting report
  // reach the host.
  auto step = [&](int64_t ms) {
    clock.AdvanceMs(ms);
    global->Flush();
    settle();
  };
  // settle() makes each step complete: a firing a flush started has
  // delivered by the time the step returns.
  onQueue([&] {
    cloud_->_roomState = 2;
    cloud_->tryStartStatistics();
    cloud_->tryStartStatistics();  // a running timer is kept, not doubled
  });
  // The first firing needs no clock movement, so real time is enough to wait for it. A doubled
  // timer would show up in the exact counts that follow.
  ASSERT_TRUE(test::WaitUntil([&] { return host->QualityCount() == 1; }));
  // One millisecond short of the period must give nothing; the next step completes the 2000 and
  // gives the second report.
  step(1999);
  EXPECT_EQ(1u, host->QualityCount());
  step(1);
  EXPECT_EQ(2u, host->QualityCount());
  step(2000);
  EXPECT_EQ(3u, host->QualityCount());

  onQueue([&] { cloud_->stopStatistics(); });
  settle();
  // The count is taken after settling, so a report already on its way when the timer stopped is
  // not held against the stop.
  const size_t atStop = host->QualityCount();
  // Together these steps cover three periods, enough for a surviving timer to show itself.
  step(4000);
  step(2000);
  EXPECT_EQ(atStop, host->QualityCount());
  zvmorvik::SetClockSourceForTesting(nullptr);
}

// Leaving the room has to stop the timer by itself, without a separate call to stopStatistics().
TEST_F(CloudStatisticsTest, ExitStopsTheReports) {
  auto host = useHost(true, true);
  onQueue([&] {
    cloud_->_roomState = 2;
    cloud_->_param = std::make_shared<KIVOParams>();
    cloud_->tryStartStatistics();
  });
  // At least one report proves that the timer was running before the exit. The real clock is in
  // use here, so the count is not fixed.
  ASSERT_TRUE(test::WaitUntil([&] { return host->StatisticsCount() >= 1; }));
  cloud_->exitRoom();
  settle();
  // The timer pointer is read on the engine queue, the queue on which the test also starts it.
  onQueue([&] { EXPECT_EQ(nullptr, cloud_->_statisticTimer); });
}

}  // namespace
}  // namespace kivo::api
