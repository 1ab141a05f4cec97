// The status report manager: the event queue and its identities, the
// up-stream and down-stream reports, the task cost and the collectors'
// readings of the status store.
#include "telemetry/data_report_manager.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/event/zvc_event_recorder.h"
#include "base/status/zvc_status_recorder.h"
#include "base/time/zvc_clock.h"
#include "base/time/zvc_time.h"
#include "signaling/records/jq_body_wrappers.h"

namespace zvmorvik {
namespace {

constexpr const char* kLocal = kZVCStatusLocalID;

// Opens status records for the local user and two remote users before each test. The manager and
// the store are shared instances, so whatever a test leaves in them outlives the fixture unless
// TearDown or the test itself undoes it.
class DataReportManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store()->startRecord(kLocal);
    for (const char* id : kRemotes) store()->startRecord(id);
  }
  // Starts are counted, so one stop would not be enough after a test that called start twice: the
  // loop stops until the count is 0. The collected reports are taken last, which keeps them from a
  // later test in the same process.
  void TearDown() override {
    while (manager()->startCountForTesting() > 0) manager()->stop();
    for (const char* id : kRemotes) store()->stopRecord(id);
    store()->stopRecord(kLocal);
    manager()->takeCollectedReportsForTesting();
  }

  static KivoDataReportManager* manager() { return KivoDataReportManager::getInstance(); }
  static ZVCStatusRecorder* store() { return ZVCStatusRecorder::sharedInstance(); }
  // The number is passed both as the event id and as the argument after it, so a test can
  // recognise its event in a report by event_id alone.
  static void Event(const std::string& id, uint32_t eventId) {
    ZVCEventRecorder::getInstance()->addEventMsg(id, static_cast<ZVEEventID>(eventId), eventId, ZVCEventRecorder::kNoParam,
                                                 "", KivoStreamTypeNone);
  }
  // Every up-stream report is made for room 4321 and for alice with tinyid 7, which is the
  // identity the events of kLocal appear under. The map's keys choose whose events are taken; its
  // values are the masks of streams.
  static JQ_StatusReport Up(const std::map<std::string, uint32_t>& masks) {
    return manager()->collectUpStreamStatusReport(masks, 4321, "4321", "alice", 7);
  }
  // Same room and user as Up, but with no stream counter. The test that needs the counter calls
  // the manager directly.
  static JQ_StatusReport Down(const std::map<std::string, uint32_t>& masks) {
    return manager()->collectDownStreamStatusReport(masks, 4321, "4321", "alice", 7, nullptr);
  }

  // Users outside this list, such as 103 in the down-stream test, have no status record opened for
  // them.
  static constexpr const char* kRemotes[] = {"101", "102"};
};

// Starts are counted and events are queued while the count is above 0. Here start, start, stop
// leaves 1, so events 2 and 3 are queued, while event 1 came before the first start and is lost.
TEST_F(DataReportManagerTest, EventsAreQueuedOnlyWhileStartedAndTheQueueKeepsThe499Newest) {
  Event(kLocal, 1);  // before the first start: nobody listens
  manager()->start();
  manager()->start();
  Event(kLocal, 2);
  manager()->stop();  // one start still held: events keep being queued
  Event(kLocal, 3);
  // A mask of 0 is enough to collect events: the user's key has to be in the map, but no stream
  // has to be published.
  auto report = Up({{kLocal, 0}});
  ASSERT_EQ(report.event_msg.size(), 2u);
  EXPECT_EQ(report.event_msg[0].event_id, 2u);
  EXPECT_EQ(report.event_msg[1].event_id, 3u);

  manager()->stop();
  Event(kLocal, 4);  // after the last stop
  manager()->stop();  // more stops than starts leave the count at 0
  EXPECT_EQ(manager()->startCountForTesting(), 0);
  // A count that had gone below 0 would need more than one start to recover. The empty report that
  // follows also shows that event 4 was dropped and not kept for the next start.
  manager()->start();
  EXPECT_TRUE(Up({{kLocal, 0}}).event_msg.empty());

  // 600 events into a queue of 499 push out the 101 oldest, ids 10000 to 10100, so the first one
  // left is 10101.
  for (uint32_t i = 0; i < 600; ++i) Event(kLocal, 10000 + i);
  EXPECT_EQ(manager()->queuedEventsForTesting(), 499u);
  // The 499 newest, in order, over as many reports as the body limit needs.
  std::vector<uint32_t> ids;
  // Each report removes the events it takes, so the queue shrinks from pass to pass. The limit of
  // 100 passes ends the loop if a report ever takes nothing, and the count check after it then
  // fails instead of the test hanging.
  for (int i = 0; i < 100 && manager()->queuedEventsForTesting() > 0; ++i) {
    for (const auto& e : Up({{kLocal, 0}}).event_msg) ids.push_back(e.event_id);
  }
  ASSERT_EQ(ids.size(), 499u);
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], 10000u + 101 + i) << i;
}

// The signaling body the report travels in (field 16 next to the app id),
// encoded into the signaling's 2048-byte window; 0 when it does not fit.
size_t SignalingBodySize(const JQ_StatusReport& report) {
  // Stands in for the real sender: it puts the report into the same kind of body and encodes it,
  // so the size includes what the body adds around the report.
  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = 0xFFFFFFFFu;  // the longest app id
  body.uint32_cmd = 0x2011;
  body.msg_status_report = report;
  // The window is a hard limit, because the encoder is given its size and cannot grow it. When
  // encoding fails the function returns 0, which is why callers check for a size above 0 and not
  // for one below 2048.
  std::vector<uint8_t> window(2048);
  zv_pb_buffer_t buf{window.data(), static_cast<uint32_t>(window.size()), 0};
  return body.CodeStruct(&buf) ? buf.position : 0;
}

// Checks two limits at once: no report may outgrow the signaling body, and splitting the queue
// over reports may neither lose, repeat nor reorder events.
TEST_F(DataReportManagerTest, AFullQueueIsSentOverSeveralReportsThatEachFitTheSignalingBody) {
  manager()->start();
  manager()->addRemoteUserInfo("bob", 101);
  // Long identities and texts make each event large; remote events too.
  for (uint32_t i = 0; i < 600; ++i) {
    // Odd numbers go to the local user and even ones to 101, so the two identities alternate in
    // the queue. The loop number is also passed as a parameter, which lets the test follow each
    // event through the reports.
    ZVCEventRecorder::getInstance()->addEventMsg(i % 2 ? kLocal : "101", static_cast<ZVEEventID>(3001), i, i,
                                                 "{\"reason\":\"a text that makes the event longer\"}",
                                                 KivoStreamTypeAudio);
  }
  ASSERT_EQ(manager()->queuedEventsForTesting(), 499u);
  // Both users must be in the map. Events of a user left out would stay queued, and the loop below
  // would not empty the queue.
  const std::map<std::string, uint32_t> masks = {{kLocal, 8}, {"101", 8}};
  std::vector<uint32_t> params;
  int reports = 0;
  // The bound of 200 reports turns a manager that makes no progress into a failed check and not an
  // endless loop.
  while (manager()->queuedEventsForTesting() > 0 && reports < 200) {
    const JQ_StatusReport report = Up(masks);
    ++reports;
    const size_t size = SignalingBodySize(report);
    ASSERT_GT(size, 0u) << "report " << reports << " with " << report.event_msg.size() << " events";
    ASSERT_FALSE(report.event_msg.empty()) << "a report took no event while events were waiting";
    for (const auto& e : report.event_msg) params.push_back(e.uint32_param1);
  }
  // If everything fitted in one report, the splitting would not have been tested at all.
  EXPECT_GT(reports, 1);
  ASSERT_EQ(params.size(), 499u);
  // Numbers 0 to 100 were pushed out of the full queue, so the first event reported carries 101
  // and the last 101 + 498 = 599.
  for (size_t i = 0; i < params.size(); ++i) ASSERT_EQ(params[i], 101u + i) << i;
}

// The 1500-character event sits between two small ones. If it stayed at the head of the queue
// waiting for a report with room, event 3 could never be sent; it is removed instead, and 1 and 3
// travel together.
TEST_F(DataReportManagerTest, AnEventTooLargeForAnyReportIsDroppedAndDoesNotHoldUpTheOthers) {
  manager()->start();
  Event(kLocal, 1);
  ZVCEventRecorder::getInstance()->addEventMsg(kLocal, static_cast<ZVEEventID>(2), 2, ZVCEventRecorder::kNoParam,
                                               std::string(1500, 'x'), KivoStreamTypeNone);
  Event(kLocal, 3);
  const auto report = Up({{kLocal, 0}});
  ASSERT_EQ(report.event_msg.size(), 2u);
  EXPECT_EQ(report.event_msg[0].event_id, 1u);
  EXPECT_EQ(report.event_msg[1].event_id, 3u);
  // An empty queue shows that the large event was discarded and not put back for a later try.
  EXPECT_EQ(manager()->queuedEventsForTesting(), 0u);
  EXPECT_GT(SignalingBodySize(report), 0u);
}

// The name is looked up when the report is built, not when the event is queued: carol was known
// when event 3003 arrived, yet it is reported as plain 102 because she was removed before the
// report.
TEST_F(DataReportManagerTest, EventsAreReportedUnderTheUsersIdentitiesAndWaitForTheirUser) {
  manager()->start();
  manager()->addRemoteUserInfo("bob", 101);
  manager()->addRemoteUserInfo("carol", 102);
  Event(kLocal, 3001);
  Event("101", 3002);
  Event("102", 3003);
  // Carol is not in this report's map: her event stays queued.
  auto report = Up({{kLocal, 8}, {"101", 8}});
  ASSERT_EQ(report.event_msg.size(), 2u);
  EXPECT_EQ(report.event_msg[0].str_identifier, "alice");
  EXPECT_EQ(report.event_msg[0].tinyid, 7u);
  EXPECT_EQ(report.event_msg[1].str_identifier, "bob");
  EXPECT_EQ(report.event_msg[1].tinyid, 101u);
  // The one event left is 3003 for user 102. A missing key delays an event and does not drop it.
  EXPECT_EQ(manager()->queuedEventsForTesting(), 1u);

  // Carol left: her queued event keeps its raw identity once reported.
  manager()->removeRemoteUserInfo(102);
  report = Up({{kLocal, 8}, {"102", 8}});
  ASSERT_EQ(report.event_msg.size(), 1u);
  EXPECT_EQ(report.event_msg[0].str_identifier, "102");
  EXPECT_EQ(report.event_msg[0].event_id, 3003u);
  // Each event is reported once.
  EXPECT_TRUE(Up({{kLocal, 8}, {"101", 8}, {"102", 8}}).event_msg.empty());
}

// Adds are counted per user. After two adds the first remove leaves one, so 101 is still known,
// under the latest name; the second remove forgets the user.
TEST_F(DataReportManagerTest, AUserAddedTwiceNeedsTwoRemovesAndTheLastStopForgetsEveryone) {
  manager()->start();
  manager()->addRemoteUserInfo("bob", 101);
  manager()->addRemoteUserInfo("bobby", 101);  // a newer name replaces the older
  manager()->removeRemoteUserInfo(101);
  EXPECT_EQ(manager()->remoteUsersForTesting(), (std::map<uint64_t, std::string>{{101, "bobby"}}));
  auto report = Down({{"101", 8}});
  ASSERT_EQ(report.down_stream_info.size(), 1u);
  EXPECT_EQ(report.down_stream_info[0].user_info.identifier, "bobby");
  EXPECT_EQ(report.down_stream_info[0].user_info.tinyid, 101u);

  manager()->removeRemoteUserInfo(101);
  EXPECT_TRUE(manager()->remoteUsersForTesting().empty());
  report = Down({{"101", 8}});
  ASSERT_EQ(report.down_stream_info.size(), 1u);
  // The part for a forgotten user still carries a user_info, but without an identifier. A reader
  // must check has_identifier before using the name.
  EXPECT_TRUE(report.down_stream_info[0].has_user_info);
  EXPECT_FALSE(report.down_stream_info[0].user_info.has_identifier);
  // Removing a user never added changes nothing.
  manager()->removeRemoteUserInfo(999);
  EXPECT_TRUE(manager()->remoteUsersForTesting().empty());

  manager()->addRemoteUserInfo("bob", 101);
  manager()->stop();
  EXPECT_TRUE(manager()->remoteUsersForTesting().empty());
  // The listener registration went with the last stop.
  manager()->start();
  // Starting again does not bring back listening for 101. The user has to be added again after the
  // start before events under that id are queued.
  Event("101", 5);
  EXPECT_EQ(manager()->queuedEventsForTesting(), 0u);
}

// Each test runs in its own process (ctest), so nothing has set the facts yet.
TEST_F(DataReportManagerTest, BeforeDeviceFactsAReportHasAnEmptyVersionAndTerminalType1) {
  // The terminal type falls back to 1, and the device name is marked present even though no device
  // facts were given. Calling setDeviceInfo earlier in the same process would change both.
  const auto report = Up({{kLocal, 0}});
  EXPECT_EQ(report.sdk_version, "");
  EXPECT_EQ(report.device_info.terminal_type, 1u);
  EXPECT_TRUE(report.device_info.has_device_name);
  EXPECT_EQ(report.device_info.device_name, "");
  EXPECT_EQ(report.device_info.os_version, "");
}

TEST_F(DataReportManagerTest, ReportsCarryHeaderDeviceFactsAndAddresses) {
  manager()->setDeviceInfo(2, "machine", "6.1", 1400000001, "1.2.3");
  store()->setValue(kLocal, 11006, 1LL);
  // 5,000,000 times 1000 is 5,000,000,000, which is past the 32-bit range, so the field carries
  // 5,000,000,000 - 4,294,967,296 = 705,032,704.
  store()->setValue(kLocal, 11003, 5000000LL);  // overflows when scaled: 32-bit, as carried
  // A capture cost and a play cost are treated alike: a stored 0 leaves the field out of the
  // report, while the 3 under key 14018 is sent.
  store()->setValue(kLocal, 18029, 0LL);
  store()->setValue(kLocal, 14018, 3LL);
  store()->setValue(kLocal, 10001, "10.0.0.1");
  store()->setValue(kLocal, 10002, "");
  const auto report = Up({{kLocal, 0}});
  EXPECT_EQ(report.sdk_version, "1.2.3");
  EXPECT_EQ(report.room_num, 4321u);
  EXPECT_EQ(report.string_room_num, "4321");
  EXPECT_EQ(report.user_info.identifier, "alice");
  EXPECT_EQ(report.user_info.tinyid, 7u);
  EXPECT_GT(report.datetime, 0u);
  EXPECT_EQ(report.device_info.terminal_type, 2u);
  EXPECT_EQ(report.device_info.device_name, "machine");
  EXPECT_EQ(report.device_info.os_version, "6.1");
  EXPECT_EQ(report.device_info.net_type, 1u);
  EXPECT_EQ(report.device_info.app_memory, static_cast<uint32_t>(5000000u * 1000u));
  EXPECT_FALSE(report.device_info.has_audio_play_cost);
  EXPECT_TRUE(report.device_info.has_audio_capture_cost);
  EXPECT_EQ(report.device_info.audio_capture_cost, 3u);
  EXPECT_EQ(report.acc_ip, "10.0.0.1");
  EXPECT_FALSE(report.has_client_ip);
  // The address lives in the shared store, so it is put back for whatever reads the store next.
  store()->setValue(kLocal, 10001, "");
}

// The local user's mask decides what is collected: 8 gives the audio part, 4 the sub stream of
// type 7 and 1 the big stream of type 2. Without the local key the up-stream part exists but holds
// nothing.
TEST_F(DataReportManagerTest, UpStreamPartFollowsTheLocalMask) {
  // No local key: an empty up-stream part, not even a network part.
  auto report = Up({{"101", 8}});
  EXPECT_TRUE(report.has_up_stream_info);
  EXPECT_FALSE(report.up_stream_info.has_network_stat);
  EXPECT_FALSE(report.up_stream_info.has_audio_stat);
  EXPECT_TRUE(report.up_stream_info.video_stat.empty());

  store()->setValue(kLocal, ZVCStatusRecorder::MakeKey(15002, KivoStreamTypeBigVideo), 800LL);
  store()->setValue(kLocal, ZVCStatusRecorder::MakeKey(15002, KivoStreamTypeSubVideo), 0LL);
  report = Up({{kLocal, 8 | 4 | 1}});
  EXPECT_TRUE(report.up_stream_info.has_audio_stat);
  ASSERT_EQ(report.up_stream_info.video_stat.size(), 2u);
  // The sub stream comes before the big one, whatever the order of the bits in the mask. Checks by
  // index rely on this.
  EXPECT_EQ(report.up_stream_info.video_stat[0].video_stream_type, 7u);
  EXPECT_EQ(report.up_stream_info.video_stat[1].video_stream_type, 2u);
  // The sub stream has no target bit rate: only the big stream's QoS entry.
  ASSERT_EQ(report.up_stream_info.qos.size(), 1u);
  EXPECT_EQ(report.up_stream_info.qos[0].video_stream_type, 2u);
  // The stored target of 800 is multiplied by 1000 on its way into the report.
  EXPECT_EQ(report.up_stream_info.qos[0].video_bitrate, 800000u);
  EXPECT_TRUE(report.up_stream_info.has_network_stat);
  store()->setValue(kLocal, ZVCStatusRecorder::MakeKey(15002, KivoStreamTypeBigVideo), 0LL);
}

// The map is written as 102, 101, 103 but std::map sorts its keys, so the parts come out as 101,
// 102, 103.
TEST_F(DataReportManagerTest, DownStreamReportsHaveOnePartPerUserInKeyOrderAndNoEvents) {
  manager()->start();
  manager()->addRemoteUserInfo("bob", 101);
  manager()->addRemoteUserInfo("carol", 102);
  Event("101", 3001);
  size_t streams = 0;
  const auto report =
      manager()->collectDownStreamStatusReport({{"102", 2}, {"101", 8}, {"103", 0}}, 1, "1", "alice", 7, &streams);
  // Counts published streams and not users: one audio stream for 101, one video stream for 102 and
  // none for 103, whose mask is 0.
  EXPECT_EQ(streams, 2u);
  EXPECT_TRUE(report.event_msg.empty());
  EXPECT_FALSE(report.has_up_stream_info);
  ASSERT_EQ(report.down_stream_info.size(), 3u);
  EXPECT_EQ(report.down_stream_info[0].user_info.identifier, "bob");
  EXPECT_TRUE(report.down_stream_info[0].has_audio_stat);
  EXPECT_TRUE(report.down_stream_info[0].video_stat.empty());
  EXPECT_EQ(report.down_stream_info[1].user_info.identifier, "carol");
  EXPECT_FALSE(report.down_stream_info[1].has_audio_stat);
  ASSERT_EQ(report.down_stream_info[1].video_stat.size(), 1u);
  EXPECT_EQ(report.down_stream_info[1].video_stat[0].video_stream_type, 3u);
  // User 103 publishes nothing and has no record open, yet still gets a part with network values.
  EXPECT_TRUE(report.down_stream_info[2].has_network_stat);
  // The event is still there for the next up-stream report.
  EXPECT_EQ(manager()->queuedEventsForTesting(), 1u);
}

// The cost lags one report behind. The first report shows 0 while it finds the largest of 12, 3
// and 40 and resets those sources; the second shows 40; the third shows 0, because nothing new was
// stored in between.
TEST_F(DataReportManagerTest, TaskCostIsTheLargestCostOfThePreviousReport) {
  store()->setValue(kLocal, 11007, 0LL);
  store()->setValue(kLocal, ZVCStatusRecorder::MakeKey(8001, KivoStreamTypeBigVideo), 12LL);
  store()->setValue(kLocal, 8005, 3LL);
  store()->setValue("101", ZVCStatusRecorder::MakeKey(8004, KivoStreamTypeSubVideo), 40LL);
  store()->setValue("102", ZVCStatusRecorder::MakeKey(8003, KivoStreamTypeBigVideo), 55LL);
  // 102 is not in the map: its cost is neither read nor reset.
  const std::map<std::string, uint32_t> masks = {{kLocal, 0}, {"101", 8}};
  EXPECT_EQ(Up(masks).device_info.task_cost, 0u);
  EXPECT_EQ(Up(masks).device_info.task_cost, 40u);
  EXPECT_EQ(Up(masks).device_info.task_cost, 0u);  // the sources were reset
  EXPECT_EQ(store()->getIntValue("102", ZVCStatusRecorder::MakeKey(8003, KivoStreamTypeBigVideo)), 55);
  // A down-stream report computes no cost.
  store()->setValue(kLocal, 8005, 9LL);
  // Had this call gathered the cost, the next up-stream report would already show 9. It shows 0
  // and the one after it shows 9, so the up-stream report did the gathering.
  Down({{"101", 8}});
  EXPECT_EQ(Up(masks).device_info.task_cost, 0u);
  EXPECT_EQ(Up(masks).device_info.task_cost, 9u);
}

// ---- Collectors ----

TEST_F(DataReportManagerTest, VideoStatusReadsSizeFpsAndResetsTheRemoteBlockCounters) {
  // Frame rates are stored as doubles and reported as unsigned integers: 14.9 is cut to 14, a
  // negative rate becomes 0, and 1e12 stops at the largest 32-bit value.
  struct Case {
    double fps;
    uint32_t expected;
  } cases[] = {{14.9, 14}, {-3.0, 0}, {30.0, 30}, {1e12, 0xFFFFFFFFu}};
  const int sizeKey = ZVCStatusRecorder::MakeKey(4003, KivoStreamTypeSmallVideo);
  // One integer holds both sizes, the width in the upper 16 bits and the height in the lower 16:
  // 640 << 16 | 480 is read back as 640 by 480.
  store()->setValue(kLocal, sizeKey, static_cast<long long>(640u << 16 | 480u));
  for (const Case& c : cases) {
    // The small stream reports the big stream's capture rate.
    store()->setValue(kLocal, ZVCStatusRecorder::MakeKey(1001, KivoStreamTypeBigVideo), c.fps);
    // 99 is a decoy: if the collector read the small stream's own rate, every case would fail.
    store()->setValue(kLocal, ZVCStatusRecorder::MakeKey(1001, KivoStreamTypeSmallVideo), 99.0);
    JQ_VideoStatus local;
    manager()->collectVideoStatByUserId(local, kLocal, KivoStreamTypeSmallVideo, true);
    EXPECT_EQ(local.video_capture_fps, c.expected) << c.fps;
    EXPECT_EQ(local.video_width, 640u);
    EXPECT_EQ(local.video_height, 480u);
    EXPECT_EQ(local.video_stream_type, 3u);
  }

  const int blocks = ZVCStatusRecorder::MakeKey(17015, KivoStreamTypeBigVideo);
  const int blockTime = ZVCStatusRecorder::MakeKey(17016, KivoStreamTypeBigVideo);
  // Block count and block time are totals since the last read. Reading resets both in the store,
  // so collecting twice for one report would lose the first reading.
  store()->setValue("101", blocks, 4LL);
  store()->setValue("101", blockTime, 700LL);
  store()->setValue("101", ZVCStatusRecorder::MakeKey(17002, KivoStreamTypeBigVideo), 900LL);
  JQ_VideoStatus remote;
  manager()->collectVideoStatByUserId(remote, "101", KivoStreamTypeBigVideo, false);
  EXPECT_EQ(remote.video_block_cnt, 4u);
  EXPECT_EQ(remote.video_block_time, 700u);
  EXPECT_EQ(remote.video_codec_bitrate, 900000u);
  EXPECT_FALSE(remote.has_video_capture_fps);
  EXPECT_FALSE(remote.has_video_rps_interval);
  EXPECT_EQ(store()->getIntValue("101", blocks), 0);
  EXPECT_EQ(store()->getIntValue("101", blockTime), 0);
}

// A target of 0 makes collectQos return false before it fills the video bit rate, so the caller
// can leave the entry out.
TEST_F(DataReportManagerTest, QosIsSkippedWithoutATargetAndScalesTheAudioRate) {
  JQ_QOS qos;
  store()->setValue(kLocal, ZVCStatusRecorder::MakeKey(15002, KivoStreamTypeBigVideo), 0LL);
  EXPECT_FALSE(manager()->collectQos(qos, KivoStreamTypeBigVideo));
  EXPECT_FALSE(qos.has_video_bitrate);
  store()->setValue(kLocal, ZVCStatusRecorder::MakeKey(15002, KivoStreamTypeBigVideo), 1200LL);
  store()->setValue(kLocal, 15007, 64000LL);
  ASSERT_TRUE(manager()->collectQos(qos, KivoStreamTypeBigVideo));
  EXPECT_EQ(qos.video_bitrate, 1200000u);
  // 64000 * 1000 wraps in 32 bits before the shift, as the service expects.
  EXPECT_EQ(qos.audio_bitrate, static_cast<uint32_t>(64000u * 1000u) >> 10);
  // 64000 * 1000 = 64,000,000, and shifting right by 10 divides by 1024, which gives 62,500.
  EXPECT_EQ(qos.audio_bitrate, 62500u);
  store()->setValue(kLocal, ZVCStatusRecorder::MakeKey(15002, KivoStreamTypeBigVideo), 0LL);
}

// The fake clock stands still between storing the time and collecting, so the ages are exact. The
// limit is exclusive: 2999 ms is still reported, 3000 ms is not.
TEST_F(DataReportManagerTest, GatewayRoundTripIsReportedOnlyWhileFresh) {
  FakeClock clock;
  SetClockSourceForTesting(&clock);
  store()->setValue(kLocal, 12002, 80LL);
  store()->setValue(kLocal, 16001, 300LL);
  store()->setValue("101", 16002, 5LL);
  store()->setValue("101", 16003, 17LL);
  struct Case {
    int64_t ageMs;
    bool reported;
  } cases[] = {{0, true}, {2999, true}, {3000, false}, {10000, false}};
  for (const Case& c : cases) {
    // Stored anew for each case, because a stale reading is not just skipped but also set to 0 in
    // the store.
    store()->setValue(kLocal, 12008, 45LL);
    store()->setValue(kLocal, 12009, static_cast<long long>(zvf_gettickcount() - c.ageMs));
    const JQ_NetworkStat s = manager()->collectNetworkStatByUserId("101", false);
    EXPECT_EQ(s.has_gateway_rtt, c.reported) << c.ageMs;
    if (c.reported) {
      EXPECT_EQ(s.gateway_rtt, 45u);
    }
    EXPECT_EQ(store()->getIntValue(kLocal, 12008), c.reported ? 45 : 0) << c.ageMs;
    // A remote user's bit rate and round trip are the whole connection's.
    EXPECT_EQ(s.bitrate, 300000u);
    EXPECT_EQ(s.rtt, 80u);
    EXPECT_EQ(s.lost, 5u);
    EXPECT_EQ(s.jitter, 17u);
  }
  // The clock source is a local variable of this test, so it must be detached before the function
  // returns. The checks above are EXPECT ones, which do not leave the function early.
  SetClockSourceForTesting(nullptr);
}

TEST_F(DataReportManagerTest, RemoteAudioBlockCountersRestartOnceRead) {
  // The flag chooses the set of fields: false gives the playback side with blocks and cache, true,
  // as below, gives the capture side with its energy.
  const JQ_AudioStatus s = manager()->collectAudioStatByUserId("101", false);
  EXPECT_TRUE(s.has_audio_block_cnt);
  EXPECT_TRUE(s.has_audio_cache_ms);
  EXPECT_FALSE(s.has_audio_capture_energy);
  EXPECT_EQ(store()->getIntValue("101", 18027), 0);
  EXPECT_EQ(store()->getIntValue("101", 18026), 0);
  const JQ_AudioStatus l = manager()->collectAudioStatByUserId("", true);
  EXPECT_TRUE(l.has_audio_capture_energy);
  EXPECT_FALSE(l.has_audio_block_cnt);
}

}  // namespace
}  // namespace zvmorvik
