// Heartbeat and status report of the room core: upstream loss, loss
// windows, grades, the miss limit and its time-out, the overload switch, the
// RTT fan-out outside the down-stream mutex, the report interval and the
// down-report batches, and the up-stream status switch.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "audio/engine/audio_engine.h"
#include "base/status/zvc_status_recorder.h"
#include "base/time/zvc_clock.h"
#include "base/time/zvc_time.h"
#include "room/in_room_fixture.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "room/log_lines.h"
#include "room/recording_delegate.h"
#include "support/test_support.h"
#include "transport/kivo_down_stream.h"
#include "transport/udt_test_packets.h"
#include "telemetry/data_report_manager.h"
#include "telemetry/online_log.h"

namespace zvmorvik {
namespace {

using kivo::test::WaitUntil;
using room_test::LogLines;
using kivo::test::RecordingDelegate;
using kivo::test::MakeUdtPacket;
using kivo::test::WithSenderSeq;

// This is the largest 64-bit unsigned value (2^64 - 1) written out in decimal. The tests use it as
// the recorder key for room-wide values, and the status report is expected to carry an entry under
// the same key.
constexpr const char* kRoom = "18446744073709551615";

// Each test drives the core by hand: heartbeats, answers and reports run as steps on the work
// loop, time moves only when a test advances the fake clock, and results are read back from the
// core, the recorder, the fake signaling or the delegate.
class HeartBeatTest : public room_test::InRoomTest {
 protected:
  // The fake clock goes in before the core exists, so the core never takes a time from the real
  // one. Recording for the room starts before the enter, and the last answer is stamped with the
  // current time so that a test begins with an answer of age 0.
  void SetUp() override {
    SetClockSourceForTesting(&clock_);
    audio::AudioEngine::GetInstance()->ResetForTesting();
    morvik::monitor::ClearOnlineLogForTesting();
    ZVCStatusRecorder::sharedInstance()->startRecord(kRoom);
    EnterCore(1000, [](KIVONetworkImpl& self) { self.setLastHeartBeatAnswerForTesting(zvf_gettickcount()); });
  }
  // The base class drops the core first, while the fake clock is still installed. The clock source
  // must be cleared before this fixture is destroyed, since it points at the member clock_.
  void TearDown() override {
    InRoomTest::TearDown();
    ZVCStatusRecorder::sharedInstance()->stopRecord(kRoom);
    SetClockSourceForTesting(nullptr);
    audio::AudioEngine::GetInstance()->ResetForTesting();
  }
  // Feeds one successful heartbeat answer straight into the core. The step captures the local
  // record by reference, so this relies on OnWork returning only after the step has run.
  void Answer(uint32_t rtt, uint32_t expected, uint32_t received, std::vector<JQ_VideoStat> video = {}) {
    JQ_HeartBeatRes res;
    res.uint32_expect_pkg = expected;
    res.uint32_real_pkg = received;
    res.rpt_video_stat = std::move(video);
    OnWork([&](KIVONetworkImpl& self) { self.onRequestHeartBeat(0, "", rtt, &res); });
  }
  long long Room(int key) { return ZVCStatusRecorder::sharedInstance()->getIntValue(kRoom, key); }
  // Counts exact name matches on the newest fake. The factory holds its fakes weakly, so this may
  // be called only while the core is alive.
  int SignalingCalls(const std::string& name) {
    int n = 0;
    for (const auto& c : fakes_.last()->calls()) n += c.name == name;
    return n;
  }
  int DelegateCalls(const std::string& name) {
    int n = 0;
    for (const auto& e : delegate_->record()->Entries()) n += e.call == name;
    return n;
  }

  FakeClock clock_;
};

// The percentage is cut down, not rounded: 150 of 200 gives 25, but 93 of 100 gives 6, where plain
// integer arithmetic, (100 - 93) * 100 / 100, would give 7. Changing how the ratio is computed can
// break that middle case.
TEST_F(HeartBeatTest, UpstreamLossFromTheAnswer) {
  struct Case {
    uint32_t expected, received;
    uint32_t loss;
  } cases[] = {{200, 150, 25}, {100, 93, 6}, {1000, 1000, 0}};
  OnWork([](KIVONetworkImpl& self) { self.CheckIfCollectUpStreamsStatus(); });
  for (const Case& c : cases) {
    Answer(40, c.expected, c.received);
    EXPECT_EQ(core().upstreamLoss(), c.loss) << c.expected << "/" << c.received;
  }
  // Expected 0, or received above expected: RTT and 12002 only.
  Answer(77, 0, 0);
  EXPECT_EQ(core().currentRtt(), 77u);
  EXPECT_EQ(Room(12002), 77);
  EXPECT_EQ(core().upstreamLoss(), 0u);
  // A preset of 9 tells "left alone" from "computed as 0" when 11 packets are received out of 10
  // expected.
  core().setUpstreamLossForTesting(9);
  Answer(78, 10, 11);
  EXPECT_EQ(core().upstreamLoss(), 9u);
  EXPECT_TRUE(core().upLossWindows().empty());
}

TEST_F(HeartBeatTest, LossWindowKeepsTheWorstSampleFor1800Ms) {
  // Seven lost of 200 is 3.5 percent. The 7 looked up below is the stream type, the key of the
  // window, and not that count.
  OnWork([](KIVONetworkImpl& self) { self.maxLossRatioInReportPeriod(7, 200, 1, KivoStreamTypeSubVideo); });
  EXPECT_EQ(core().upLossWindows().at(7).lossRatio, 4u);  // 3.5 rounds up
  // The first two numbers are expected and received, so this sample lost 10 and the next one 5.
  // The fifth comes back as finalLoss and the last is the stream type that picks the window.
  JQ_VideoStat ten{100, 90, 0, 0, 3, 15, 2};
  JQ_VideoStat five{100, 95, 0, 0, 1, 15, 2};
  Answer(30, 100, 90, {ten});
  clock_.AdvanceMs(1000);
  Answer(30, 100, 95, {five});
  EXPECT_EQ(core().upLossWindows().at(2).lost, 10u);
  EXPECT_EQ(core().upLossWindows().at(2).finalLoss, 3u);
  // The milder sample at 1000 ms must not restart the window: if it did, the window would be only
  // 801 ms old here and would still hold the 10.
  clock_.AdvanceMs(801);  // 1801 ms after the window opened
  Answer(30, 100, 95, {five});
  EXPECT_EQ(core().upLossWindows().at(2).lost, 5u);
  // An invalid count logs and counts no loss.
  JQ_VideoStat invalid{10, 12, 0, 0, 0, 0, 3};
  Answer(30, 100, 95, {invalid});
  EXPECT_EQ(core().upLossWindows().at(3).lost, 0u);
  EXPECT_EQ(LogLines::Count("KIVONetwork: invalid VideoStatInfo, streamType = 3"), 1);
}

// A higher grade is worse, and one bad measure is enough: no loss, no delay and a fresh answer
// give 1, while a loss of 51 alone, or an answer 2400 ms old alone, gives 5.
TEST_F(HeartBeatTest, NetworkGrades) {
  struct Case {
    uint32_t loss, rtt;
    uint64_t age;
    uint32_t grade;
  } cases[] = {{11, 50, 0, 2}, {5, 150, 0, 2}, {5, 90, 1100, 2}, {0, 0, 2400, 5},
               {0, 0, 0, 1},   {31, 0, 0, 4},  {0, 201, 0, 3},  {51, 0, 0, 5}};
  for (const Case& c : cases) {
    uint32_t grade = 0;
    OnWork([&](KIVONetworkImpl& self) {
      self.setUpstreamLossForTesting(c.loss);
      JQ_HeartBeatRes res;  // sets the RTT only
      self.onRequestHeartBeat(0, "", c.rtt, &res);
      // The age is set after the answer is handled, so that handling it cannot overwrite the age
      // under test.
      self.setLastHeartBeatAnswerForTesting(zvf_gettickcount() - c.age);
      grade = self.calcNetworkQuality();
    });
    EXPECT_EQ(grade, c.grade) << c.loss << " " << c.rtt << " " << c.age;
  }
}

TEST_F(HeartBeatTest, MissLimitDeclaresTheConnectionLostAndRetries) {
  // The stored reason starts at 1 so that the change to 4 after the time-out can be seen.
  OnWork([](KIVONetworkImpl& self) {
    _KIVONetworkEnterRoomParam enter;
    enter.reenterReason = 1;
    self.setEnterParamForTesting(enter);
  });
  // Both 1 and 10 seconds end at 16 misses, not at the 2 and 20 that two ticks a second would
  // give. The 5 seconds set at the end do follow that rate: 5 * 2 = 10.
  for (uint32_t s : {1u, 10u}) {
    network_->setHeartBeatTimeoutSec(s);
    // The empty step waits for work already queued on the loop, so the new limit is in place when
    // it is read.
    OnWork([](KIVONetworkImpl&) {});
    EXPECT_EQ(core().heartbeatMissLimit(), 16u) << s;
  }
  // The first tick finds the last answer 1001 ms old and already counts as a miss, which is why 15
  // ticks give a count of 15.
  clock_.AdvanceMs(1001);
  for (int tick = 1; tick <= 15; ++tick) {
    OnWork([](KIVONetworkImpl& self) { self.DoHeartBeat(); });
    clock_.AdvanceMs(500);
  }
  EXPECT_EQ(core().heartbeatMissCount(), 15u);
  EXPECT_EQ(DelegateCalls("onConnectionLost"), 0);
  EXPECT_EQ(SignalingCalls("requestHeartBeat"), 15);
  OnWork([](KIVONetworkImpl& self) { self.DoHeartBeat(); });
  EXPECT_EQ(SignalingCalls("requestHeartBeat"), 15);  // the 16th sends nothing
  ASSERT_TRUE(WaitUntil([&] { return DelegateCalls("onConnectionLost") == 1; }));
  EXPECT_EQ(Room(12005), 6);
  EXPECT_EQ(core().state(), KIVONetworkImpl::Statu_Retrying);
  EXPECT_EQ(core().enterParam().reenterReason, 4u);
  // The count starts again from 0, so misses from the lost connection do not count against the
  // next one.
  EXPECT_EQ(core().heartbeatMissCount(), 0u);
  bool logged = false;
  for (const auto& line : morvik::monitor::OnlineLogLinesForTesting()) {
    logged = logged || (line.level == 4 && line.message == "KIVONetwork: HeartBeat timeout");
  }
  EXPECT_TRUE(logged);
  network_->setHeartBeatTimeoutSec(5);
  OnWork([](KIVONetworkImpl&) {});
  EXPECT_EQ(core().heartbeatMissLimit(), 10u);
}

TEST_F(HeartBeatTest, OverloadSwitchesOnceAfterThirteenTicks) {
  // The test runs 46 ticks, far more than the 16 misses allowed, so each tick first renews the
  // answer time to keep the connection from being declared lost.
  auto tick = [&] {
    OnWork([](KIVONetworkImpl& self) {
      self.setLastHeartBeatAnswerForTesting(zvf_gettickcount());
      self.DoHeartBeat();
    });
  };
  auto* recorder = ZVCStatusRecorder::sharedInstance();
  recorder->setValue(kRoom, 11002, 90LL);
  for (int i = 0; i < 12; ++i) tick();
  // One tick with a low value clears the 12 counted so far; the run has to be unbroken. The second
  // run uses key 11007 while 11002 stays low, so either value can cause the switch.
  recorder->setValue(kRoom, 11002, 10LL);
  tick();
  EXPECT_EQ(core().overloadCount(), 0u);
  recorder->setValue(kRoom, 11007, 67LL);
  for (int i = 0; i < 12; ++i) tick();
  EXPECT_FALSE(core().highPerformanceDone());
  tick();
  EXPECT_TRUE(core().highPerformanceDone());
  EXPECT_EQ(core().supportRps(), 0u);
  for (int i = 0; i < 20; ++i) tick();
  int lines = 0;
  for (const auto& line : morvik::monitor::OnlineLogLinesForTesting()) {
    lines += line.message == "KIVONetwork: LowPerformance, support rps 1->0";
  }
  EXPECT_EQ(lines, 1);
  recorder->setValue(kRoom, 11007, 0LL);
}

TEST_F(HeartBeatTest, SwitchIsRefusedWhenNotAllowed) {
  network_->SetAllowSwitchToHighPerformanceMode(false);
  // Calling the switch directly skips the tick count, leaving the permission as the only thing
  // that can stop it.
  OnWork([](KIVONetworkImpl& self) { self.switchToHighPerformanceMode(); });
  EXPECT_FALSE(core().highPerformanceDone());
  EXPECT_EQ(core().supportRps(), 1u);
}

TEST_F(HeartBeatTest, EngineRttIsSetWithTheDownStreamMutexReleased) {
  // One audio stream gives the RTT a single receiver, hence exactly one hook call. The hook tries
  // the mutex at that moment, and success means the core is not holding it.
  OnWork([](KIVONetworkImpl& self) {
    self.setMembersForTesting({{7, "seven", 0x8}});
    self.AddDownStreamInternal(7, KivoStreamTypeAudio, true);
  });
  std::vector<bool> free_when_called;
  OnWork([&](KIVONetworkImpl& self) {
    self.setEngineRttHookForTesting(
        [&](int) { free_when_called.push_back(self.tryDownStreamMutexForTesting()); });
  });
  Answer(120, 0, 0);
  ASSERT_EQ(free_when_called.size(), 1u);
  EXPECT_TRUE(free_when_called[0]);
}

// Seconds become two ticks each, and 0 keeps the interval of 4 set before each answer. The
// 3-second case must stay last, because the ticks below rely on the 6 it leaves behind.
TEST_F(HeartBeatTest, ReportIntervalFromTheServer) {
  struct Case {
    uint32_t seconds;
    uint64_t ticks;
  } cases[] = {{0, 4}, {1, 2}, {3, 6}};
  for (const Case& c : cases) {
    JQ_StatusReportRes res;
    res.report_interval = c.seconds;
    res.has_report_interval = true;
    OnWork([&](KIVONetworkImpl& self) {
      self.setStatusReportIntervalForTesting(4);
      self.onRequestStatusReport(0, "", &res);
    });
    EXPECT_EQ(core().statusReportInterval(), c.ticks) << c.seconds;
  }
  // Every 6 ticks: the report goes out on the 6th; forced ones keep the count.
  KivoDataReportManager::getInstance()->takeCollectedReportsForTesting();
  for (int i = 0; i < 5; ++i) OnWork([](KIVONetworkImpl& self) { self.DoDataReport(false); });
  EXPECT_EQ(SignalingCalls("requestStatusReport"), 0);
  OnWork([](KIVONetworkImpl& self) { self.DoDataReport(false); });
  EXPECT_EQ(SignalingCalls("requestStatusReport"), 1);
  EXPECT_EQ(core().reportTickCount(), 0u);
  // A forced report is sent at once and still counts as a tick: one plain and one forced call
  // leave the count at 2.
  OnWork([](KIVONetworkImpl& self) { self.DoDataReport(false); });
  OnWork([](KIVONetworkImpl& self) { self.DoDataReport(true); });
  EXPECT_EQ(SignalingCalls("requestStatusReport"), 2);
  EXPECT_EQ(core().reportTickCount(), 2u);
  const auto reports = KivoDataReportManager::getInstance()->takeCollectedReportsForTesting();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].masks, (std::map<std::string, uint32_t>{{kRoom, 0}}));
}

TEST_F(HeartBeatTest, TwentyUsersGiveDownBatchesOfEightEightAndOne) {
  OnWork([](KIVONetworkImpl& self) {
    std::vector<KIVONetworkImpl::MemberForTesting> members;
    for (uint64_t id = 101; id <= 120; ++id) members.push_back({id, "user" + std::to_string(id), 0x8});
    self.setMembersForTesting(members);
    for (uint64_t id = 101; id <= 120; ++id) self.AddDownStreamInternal(id, KivoStreamTypeAudio, true);
  });
  KivoDataReportManager::getInstance()->takeCollectedReportsForTesting();
  OnWork([](KIVONetworkImpl& self) { self.DoDataReport(true); });
  const auto reports = KivoDataReportManager::getInstance()->takeCollectedReportsForTesting();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_TRUE(reports[0].up);
  // The 20 users and the entry under kRoom, which the report also carries in a room without
  // members.
  EXPECT_EQ(reports[0].masks.size(), 21u);
  EXPECT_EQ(reports[1].masks.size(), 8u);
  EXPECT_EQ(reports[2].masks.size(), 8u);
  EXPECT_EQ(reports[3].masks.size(), 1u);
  // The masks are ordered by key as text. All ids here have three digits, so text order matches
  // number order and the first key is the lowest id; the third batch starts at 101 + 16 = 117.
  EXPECT_EQ(reports[1].masks.begin()->first, "101");
  EXPECT_EQ(reports[3].masks.begin()->first, "117");
  EXPECT_EQ(reports[1].masks.begin()->second, 8u);
  EXPECT_EQ(SignalingCalls("requestStatusReport"), 4);
}

TEST_F(HeartBeatTest, DownLossPerUserComesFromItsStreamsPacketCounts) {
  std::atomic<int> delivered{0};
  audio::AudioEngine::GetInstance()->SetRemotePacketReceiver(
      [&](const std::string&, const ZVSAudioFrame&) { delivered.fetch_add(1); });
  OnWork([](KIVONetworkImpl& self) {
    self.setMembersForTesting({{5, "user5", 0x8}, {6, "user6", 0x8}});
    self.AddDownStreamInternal(5, KivoStreamTypeAudio, true);
    self.AddDownStreamInternal(6, KivoStreamTypeAudio, true);
  });
  auto stream = core().downStreamOf(5, KivoStreamTypeAudio);
  ASSERT_TRUE(stream);
  // Sender sequences 1..50 with every tenth (3, 13, ..., 43) lost: 45 of 50.
  int sent = 0;
  // Numbers 1 and 50 are both sent, so all five gaps lie inside the range: 5 of 50 missing is the
  // 10 percent expected below.
  for (uint32_t seq = 1; seq <= 50; ++seq) {
    if (seq % 10 == 3) continue;
    stream->ReceiveUdtPkg(WithSenderSeq(kivo::test::MakeAudioPacket(5, 1010, seq), seq), zvf_gettickcount());
    ++sent;
  }
  ASSERT_EQ(sent, 45);
  // A packet is counted before the engine gets it: once the engine holds all
  // 45 the counts are complete.
  ASSERT_TRUE(WaitUntil([&] { return delivered.load() == 45; }));
  auto* recorder = ZVCStatusRecorder::sharedInstance();
  recorder->startRecord("5");
  recorder->startRecord("6");
  // The preset of 77 shows that collecting writes a 0 for a user without packets and does not just
  // skip that user.
  recorder->setValue("6", 16002, 77LL);
  OnWork([](KIVONetworkImpl& self) { self.CollectStatus(); });
  EXPECT_EQ(recorder->getIntValue("5", 16002), 10);
  EXPECT_EQ(recorder->getIntValue("6", 16002), 0);  // nothing expected: no loss
  recorder->stopRecord("5");
  recorder->stopRecord("6");
  // The receiver refers to the local counter, so it is removed before the counter goes out of
  // scope.
  audio::AudioEngine::GetInstance()->SetRemotePacketReceiver(nullptr);
}

TEST_F(HeartBeatTest, StatusModuleFollowsTheLocalStreams) {
  OnWork([](KIVONetworkImpl& self) { self.AddUpStreamNow({KivoStreamTypeAudio}); });
  EXPECT_TRUE(core().collectingUpStatus());
  Answer(40, 200, 150);
  EXPECT_EQ(Room(12003), 25);
  OnWork([](KIVONetworkImpl& self) { self.RemoveUpStreamNow(KivoStreamTypeAudio); });
  EXPECT_FALSE(core().collectingUpStatus());
  // The earlier 25 is cleared first. Were the module still recording, the next answer, 50 of 100,
  // would put 50 here.
  ZVCStatusRecorder::sharedInstance()->setValue(kRoom, 12003, 0LL);
  Answer(40, 100, 50);
  EXPECT_EQ(Room(12003), 0);  // no longer recorded by the module
}

}  // namespace
}  // namespace zvmorvik
