// enterRoom of the room object through a scripted room core: parameter
// checks, room resolution, scenes, repeated and overlapping enters, the
// identity check, the audience warning and the enter record.
#include <algorithm>
#include <gtest/gtest.h>

#include <json/json.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_config.h"
#include "api/kivo_encode_type_decision.h"
#include "api/kivo_records.h"
#include "api/kivo_room_core.h"
#include "api/kivo_room_info.h"
#include "base/log/zvc_log.h"
#include "platform/data_root.h"
#include "platform/dispatch_queue.h"
#include "support/test_support.h"
#include "telemetry/data_report_manager.h"
#include "telemetry/key_point_report.h"
#include "telemetry/online_log.h"
#include "support/log_lines.h"

namespace kivo::api {
namespace {

// Records Init, EnterRoom (with its record) and ExitRoom; never answers.
class EnterCore : public KIVORoomCore {
 public:
  // The room object gets no answer from this core, so a test that needs the outcome of an enter or
  // an exit calls onEnterRoom or onExitRoom on the room object itself.
  EnterCore() : KIVORoomCore(nullptr) {}
  int Init(std::weak_ptr<zvmorvik::KIVONetwork::Delegate>,
           const zvmorvik::_KIVONetworkInitParam&) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("Init");
    return 0;
  }
  int EnterRoom(const zvmorvik::_KIVONetworkEnterRoomParam& param) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("EnterRoom");
    // Stores a copy, so a test can examine the record long after the caller's parameter is gone.
    records.push_back(param);
    return 0;
  }
  int ExitRoom() override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("ExitRoom");
    return 0;
  }
  size_t Count(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const auto& c : calls) n += c == name;
    return n;
  }
  // Requires that an enter has already reached this core: back() on an empty vector is undefined
  // behaviour. Returns a copy, so the result stays the same when a later enter adds another
  // record.
  zvmorvik::_KIVONetworkEnterRoomParam Last() {
    std::lock_guard<std::mutex> lock(mutex);
    return records.back();
  }
  // Guards both lists, since the room object calls the core from its own queue while the test
  // thread counts and reads.
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<zvmorvik::_KIVONetworkEnterRoomParam> records;
};

// Turns each callback into one string in a single list, so an expectation can compare kinds,
// codes, texts and their order at once. The JSON extra of errors and warnings is dropped.
class Host : public KIVOCloudDelegate {
 public:
  void onEnterRoom(int64_t result) override { push("enter:" + std::to_string(result)); }
  void onExitRoom(int64_t reason) override { push("exit:" + std::to_string(reason)); }
  void onError(int32_t code, const std::string& msg, const json::Object&) override {
    push("error:" + std::to_string(code) + ":" + msg);
  }
  void onWarning(int32_t code, const std::string& msg, const json::Object&) override {
    push("warning:" + std::to_string(code) + ":" + msg);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  void push(std::string e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

using Lines = kivo::test::LogLines;

// A parameter set that passes the checks; each test spoils or changes just the fields it is about.
// The role is left at its default, which the record test below expects to arrive as 20.
std::shared_ptr<KIVOParams> Params(uint32_t roomId = 4321) {
  auto p = std::make_shared<KIVOParams>();
  p->sdkAppId = 1400000001;
  p->userId = "alice";
  p->userSig = "sig-alice";
  p->roomId = roomId;
  return p;
}

// The check is non-fatal: on bad text the test is marked as failed and prints the text, but goes
// on with whatever root holds.
Json::Value ParseObject(const std::string& text) {
  Json::CharReaderBuilder reader;
  Json::Value root;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(reader, in, &root, &errors)) << text;
  return root;
}

class CloudEnterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetDataRoot(dir_.path());
    // The factory captures this fixture, so TearDown has to put the old one back. Cores are kept
    // in the order of creation: a test with one room uses core(0), and a loop that makes a room
    // per pass uses the last index.
    old_ = KIVORoomCore::SetFactory([this](zvmorvik::KivoTerminalType, uint32_t) {
      auto core = std::make_shared<EnterCore>();
      std::lock_guard<std::mutex> lock(mutex_);
      cores_.push_back(core);
      return core;
    });
    // Lines::Count looks at lines kept outside the fixture, so they are cleared before the hook is
    // set; otherwise lines from an earlier test would be counted.
    Lines::Clear();
    zvf_log_set_hooker(&Lines::Hook);
  }
  void TearDown() override {
    zvf_log_set_hooker(nullptr);
    KIVORoomCore::SetFactory(old_);
  }
  std::shared_ptr<KIVOCloudImpl> makeRoom() {
    auto cloud = KIVOCloudImpl::initInternal(KIVOCloudImpl::createQueue());
    cloud->setDelegateQueueValue(hostQueue_);
    cloud->setDelegateValue(host_);
    return cloud;
  }
  // at() throws on a missing index, so a room that never asked for a core fails the test instead
  // of reading past the end.
  std::shared_ptr<EnterCore> core(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return cores_.at(i);
  }
  // Waits for an empty task on the room queue and then on the host queue, which lets tasks posted
  // before it finish. Work may hop from one queue to the other and back, so a single round could
  // miss the last hop; three rounds follow such a chain. Work on a delay is not waited for.
  void settle(const std::shared_ptr<KIVOCloudImpl>& cloud) {
    for (int i = 0; i < 3; ++i) {
      cloud->_queue->Sync([] {}).wait();
      hostQueue_->Sync([] {}).wait();
    }
  }
  // Runs f on the room object's queue and blocks until it is done, so tests can read and set
  // private state without racing the object's own tasks. Capturing locals by reference is fine for
  // the same reason.
  void onQueue(const std::shared_ptr<KIVOCloudImpl>& cloud, std::function<void()> f) {
    cloud->_queue->Sync(std::move(f)).wait();
  }

  // Declared first and therefore destroyed last, after the host, its queue and the cores.
  test::TempDir dir_;
  KIVORoomCore::Factory old_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<EnterCore>> cores_;
  KIVODispatchQueuePtr hostQueue_ = platform::DispatchQueue::Create("TestHostQueue");
  std::shared_ptr<Host> host_ = std::make_shared<Host>();
};

TEST_F(CloudEnterTest, ParameterErrorsAreReportedInOrderAndChangeNothing) {
  auto cloud = makeRoom();
  // The object is put in a room first, so a rejected enter that wrongly left it or reset the state
  // would show in the last check.
  onQueue(cloud, [&] { cloud->_roomState = 2; });
  auto bad = Params();
  // Three fields are bad at once to fix the order of the reports: sdkAppId, then userSig, then
  // userId. Each gives an enter result followed by an error with the same code, so one call yields
  // six events, and the null parameter below adds two more.
  bad->sdkAppId = 0;
  bad->userSig = "";
  bad->userId = "";
  cloud->enterRoom(bad, 0);
  cloud->enterRoom(nullptr, 0);
  settle(cloud);
  EXPECT_EQ((std::vector<std::string>{
                "enter:-3317", "error:-3317:enter room sdkAppId invalid.", "enter:-3320",
                "error:-3320:enter room userSig invalid.", "enter:-3319",
                "error:-3319:enter room userId invalid.", "enter:-3316",
                "error:-3316:enter room param nil."}),
            host_->Events());
  // The three bad fields share one log line, although the host hears of each separately.
  EXPECT_EQ(1u, Lines::Count("enter room, param invalid sdkappid:0 sig:0 id:!"));
  EXPECT_EQ(1u, Lines::Count("enter room, param nil!"));
  // The sum is zero only if each of the three counts is zero, so one comparison covers the calls.
  EXPECT_EQ(0u, core(0)->Count("Init") + core(0)->Count("EnterRoom") + core(0)->Count("ExitRoom"));
  EXPECT_EQ(2u, cloud->_roomState);
}

TEST_F(CloudEnterTest, RoomResolution) {
  // One enter per case. With roomId 4294967295, the largest 32-bit value, the text id comes from
  // strGroupId in the business info; with 0 it comes from strRoomId; another number is used as it
  // is, with no text id.
  struct Case {
    uint32_t roomId;
    std::optional<std::string> strRoomId;
    std::optional<std::string> bussInfo;
    int32_t error;            // 0: entered
    std::string textRoom;     // the record's text id
    std::string keptMembers;  // "k" / "" (empty business info) / "asis"
  };
  const std::string full = R"({"strGroupId":"abc","Role":"x","k":1})";
  // For the first row, the group id becomes the text room, and strGroupId and Role are taken out
  // of the business info, leaving {"k":1}. A missing, empty or non-string group id, a root that is
  // an array, and unparsable text all end in -3318. With roomId 0 the group id in the business
  // info does not help: an empty or absent strRoomId fails too.
  const Case cases[] = {
      {4294967295u, std::nullopt, full, 0, "abc", "k"},
      {4294967295u, std::nullopt, R"({"strGroupId":"abc"})", 0, "abc", ""},
      {4294967295u, std::nullopt, R"({"k":1})", -3318, "", ""},
      {4294967295u, std::nullopt, R"({"strGroupId":""})", -3318, "", ""},
      {4294967295u, std::nullopt, R"({"strGroupId":5})", -3318, "", ""},
      {4294967295u, std::nullopt, R"([{"strGroupId":"abc"}])", -3318, "", ""},
      {4294967295u, std::nullopt, "not json", -3318, "", ""},
      // Nesting past the JSON reader's depth limit (it throws inside).
      {4294967295u, std::nullopt, R"({"strGroupId":"abc","k":)" + std::string(3000, '[') + std::string(3000, ']') + "}",
       -3318, "", ""},
      {4294967295u, std::nullopt, std::nullopt, -3318, "", ""},
      {0, std::string(""), full, -3318, "", ""},
      {0, std::nullopt, full, -3318, "", ""},
      {0, std::string("r1"), full, 0, "r1", "k"},
      {77, std::nullopt, full, 0, "", "asis"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.roomId) + " " + c.bussInfo.value_or("(none)").substr(0, 60));
    // All rooms in this loop share one host, whose list keeps growing, so the events of this case
    // are found from the old size onwards.
    const size_t before = host_->Events().size();
    Lines::Clear();
    auto cloud = makeRoom();
    auto p = Params(c.roomId);
    p->strRoomId = c.strRoomId;
    p->bussInfo = c.bussInfo;
    cloud->enterRoom(p, 0);
    settle(cloud);
    // Each pass makes a fresh room, so the newest core belongs to this case.
    auto enterCore = core(cores_.size() - 1);
    if (c.error != 0) {
      auto events = host_->Events();
      ASSERT_EQ(before + 2, events.size());
      EXPECT_EQ("enter:-3318", events[before]);
      EXPECT_EQ("error:-3318:room id invalid.", events[before + 1]);
      EXPECT_EQ(0u, enterCore->Count("EnterRoom"));
      // The log line is written only for the 4294967295 failures. The two failing cases with
      // roomId 0 give the host the same events but leave no such line.
      EXPECT_EQ(c.roomId == 0 ? 0u : 1u, Lines::Count("enter room, room id error"));
      continue;
    }
    ASSERT_EQ(1u, enterCore->Count("EnterRoom"));
    auto record = enterCore->Last();
    EXPECT_EQ(c.roomId, record.roomId);
    EXPECT_EQ(c.textRoom, record.strRoomId);
    if (c.keptMembers == "asis") {
      // With a plain number such as 77 the text is passed on unchanged, strGroupId and Role
      // included.
      EXPECT_EQ(full, record.bussInfo);
    } else if (c.keptMembers.empty()) {
      // When nothing is left after the group id is removed, the record carries an empty string and
      // not "{}".
      EXPECT_EQ("", record.bussInfo);
    } else {
      // Compared after parsing, because the remaining members are written out anew and their
      // formatting does not matter.
      Json::Value kept = ParseObject(record.bussInfo);
      EXPECT_EQ(std::vector<std::string>{"k"}, kept.getMemberNames());
      EXPECT_EQ(1, kept["k"].asInt());
    }
    EXPECT_EQ(c.textRoom, cloud->_strRoomId);
  }
}

TEST_F(CloudEnterTest, ScenesMapForTheConfigurationAndTheDecision) {
  // The scene given to enterRoom, the scene in the enter record and the encode decision, and the
  // one in the configuration. The configuration knows only 0 and 1: scene 2 enters as 2 but
  // configures as 0, and 3 enters as 3 but configures as 1. Values out of range, such as 9 and -1,
  // become 0 in both.
  struct Case {
    int64_t scene;
    uint32_t entered;
    int64_t configScene;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{1, 1, 1}, Case{2, 2, 0}, Case{3, 3, 1}, Case{9, 0, 0},
                        Case{-1, 0, 0}}) {
    SCOPED_TRACE(c.scene);
    auto cloud = makeRoom();
    cloud->enterRoom(Params(), c.scene);
    settle(cloud);
    EXPECT_EQ(c.entered, core(cores_.size() - 1)->Last().appScene);
    EXPECT_EQ(static_cast<int64_t>(c.entered), cloud->_mEncodeDecision->scene());
    EXPECT_EQ(c.configScene, cloud->_config->appScene);
  }
  EXPECT_EQ(1u, Lines::Count("enter room scene:9 error! default to VideoCall!"));
}

TEST_F(CloudEnterTest, RepeatedOverlappingAndSwitchingEnters) {
  auto cloud = makeRoom();
  cloud->enterRoom(Params(100), 0);
  settle(cloud);
  ASSERT_EQ(1u, core(0)->Count("EnterRoom"));
  // State 1 is an enter that was sent and not yet answered. This core never answers, so the object
  // stays there until the test changes it.
  EXPECT_EQ(1u, cloud->_roomState);

  // The same room again: a warning line, then -3340 once asked for.
  cloud->enterRoom(Params(100), 0);
  settle(cloud);
  EXPECT_EQ(1u, Lines::Count("enter the same room[100()] again!!!"));
  EXPECT_TRUE(host_->Events().empty());
  onQueue(cloud, [&] { cloud->_checkDuplicateEnterRoom = 1; });
  cloud->enterRoom(Params(100), 0);
  settle(cloud);
  EXPECT_EQ((std::vector<std::string>{"enter:-3340", "error:-3340:enter the same room."}),
            host_->Events());
  // Refusing the duplicate must not disturb the enter still under way.
  EXPECT_EQ(1u, cloud->_roomState);

  // Another room while entering: dropped.
  cloud->enterRoom(Params(200), 0);
  settle(cloud);
  EXPECT_EQ(1u, core(0)->Count("EnterRoom"));
  EXPECT_EQ(1u, Lines::Count("when entering room [100()], return !!!"));

  // Another room while in a room: the old one is left quietly.
  onQueue(cloud, [&] { cloud->_roomState = 2; });
  cloud->enterRoom(Params(200), 0);
  settle(cloud);
  EXPECT_EQ(1u, core(0)->Count("ExitRoom"));
  EXPECT_EQ(2u, core(0)->Count("EnterRoom"));
  EXPECT_EQ(200u, core(0)->Last().roomId);
  // The flag is still set when the core's report about room 100 arrives below, and that report
  // must not reach the host.
  EXPECT_TRUE(cloud->_isSwitchingRoom);
  EXPECT_EQ(1u, Lines::Count("enter new room"));
  cloud->onExitRoom(0, "");
  settle(cloud);
  // The two events are the -3340 pair from above, so this also shows that neither the dropped
  // enter nor the switch told the host anything.
  EXPECT_EQ(2u, host_->Events().size());  // no onExitRoom for the old room
}

// A failed enter stops what the enter started, and the exit notice says the
// enter failed (its code), not that the host left a room (0).
TEST_F(CloudEnterTest, AFailedEnterIsNotReportedAsALeftRoom) {
  auto cloud = makeRoom();
  cloud->enterRoom(Params(100), 0);
  settle(cloud);
  ASSERT_EQ(1u, core(0)->Count("EnterRoom"));
  // Plays the core's answer. The failure code has to come back twice, as the enter result and as
  // the exit reason.
  cloud->onEnterRoom(-3301, "request timeout");
  settle(cloud);
  const auto events = host_->Events();
  // Counts exact matches and leaves order and further events open, since only these notices matter
  // here.
  auto has = [&](const std::string& e) { return std::count(events.begin(), events.end(), e); };
  EXPECT_EQ(1, has("enter:-3301"));
  EXPECT_EQ(1, has("exit:-3301"));
  EXPECT_EQ(0, has("exit:0"));
  EXPECT_EQ(0u, cloud->_roomState);

  // The next stay's exit says 0 again.
  cloud->enterRoom(Params(100), 0);
  settle(cloud);
  cloud->onEnterRoom(0, "");
  settle(cloud);
  cloud->exitRoom();
  settle(cloud);
  EXPECT_EQ("exit:0", host_->Events().back());
}

TEST_F(CloudEnterTest, TheCoreIsInitialisedAgainOnlyForANewIdentity) {
  auto cloud = makeRoom();
  // Sets the state to 0 by hand instead of calling exitRoom. A real exit would remove the
  // will-terminate observer and so spoil the check that repeated enters keep one token.
  auto enterAndLeave = [&](const std::shared_ptr<KIVOParams>& p) {
    cloud->enterRoom(p, 0);
    settle(cloud);
    onQueue(cloud, [&] { cloud->_roomState = 0; });
  };
  enterAndLeave(Params());
  uint64_t observer = 0;
  onQueue(cloud, [&] { observer = cloud->_willTerminateToken; });
  EXPECT_NE(0u, observer);
  EXPECT_EQ(1u, core(0)->Count("Init"));
  enterAndLeave(Params());
  // One will-terminate observer per object, however often it enters.
  onQueue(cloud, [&] { EXPECT_EQ(observer, cloud->_willTerminateToken); });
  EXPECT_EQ(1u, core(0)->Count("Init"));
  EXPECT_EQ(2u, core(0)->Count("EnterRoom"));
  auto other = Params();
  // The private map key counts as part of the identity: one changed key takes Init from 1 to 2.
  other->privateMapKey = "new key";
  enterAndLeave(other);
  EXPECT_EQ(2u, core(0)->Count("Init"));
  auto noInfo = Params();
  noInfo->privateMapKey = "new key";
  // Without business info an identity matches nothing, not even itself: both enters below
  // initialise the core, so Init goes from 2 to 4 although the second repeats the first exactly.
  noInfo->bussInfo.reset();
  enterAndLeave(noInfo);
  enterAndLeave(noInfo);
  EXPECT_EQ(4u, core(0)->Count("Init"));
  // Each enter is sent on whether or not Init ran first: two with the first identity, one with the
  // new key and two without business info.
  EXPECT_EQ(5u, core(0)->Count("EnterRoom"));
}

TEST_F(CloudEnterTest, AnAudienceWithLocalCaptureIsWarnedOncePerEnter) {
  auto cloud = makeRoom();
  // Stands for running local capture, which is what makes an enter as audience worth a warning.
  onQueue(cloud, [&] { cloud->_startedPreview = true; });
  auto audience = Params();
  // Role 21 is the audience and 20 the anchor.
  audience->role = 21;
  for (int i = 0; i < 2; ++i) {
    cloud->enterRoom(audience, 0);
    settle(cloud);
    // Back to state 0, otherwise the second pass would count as entering the same room and never
    // reach the warning.
    onQueue(cloud, [&] { cloud->_roomState = 0; });
  }
  EXPECT_EQ((std::vector<std::string>{"warning:6001:ignore upstream for audience",
                                      "warning:6001:ignore upstream for audience"}),
            host_->Events());
  EXPECT_EQ(21, cloud->currentRole);
  // An anchor is not warned.
  cloud->enterRoom(Params(), 0);
  settle(cloud);
  EXPECT_EQ(2u, host_->Events().size());
}

TEST_F(CloudEnterTest, TheEnterRecordAndTheDeviceDescription) {
  // The module is one instance for the whole process; old calls would let the search for the start
  // call succeed without this enter.
  zvmorvik::ZVCKeyPointReportModule::getInstance()->clearForTesting();
  auto cloud = makeRoom();
  // These three values come from the room object and not from the enter parameters, so they are
  // set on its queue before the enter.
  onQueue(cloud, [&] {
    cloud->_recvMode = 3;
    cloud->_roomType = 5;
    cloud->_enableLowLatencyMode = true;
  });
  auto p = Params();
  p->privateMapKey = "pmk";
  p->streamId = "stream-1";
  p->userDefineRecordId = "record-1";
  p->bussInfo.reset();
  cloud->enterRoom(p, 0);
  settle(cloud);
  // A copy, kept because the device name and version are compared with the reports after the
  // second enter.
  auto r = core(0)->Last();
  EXPECT_EQ(4321u, r.roomId);
  EXPECT_EQ("", r.strRoomId);
  EXPECT_EQ(20u, r.role);
  EXPECT_EQ(3u, r.recvMode);
  EXPECT_EQ(255u, r.enterMask);
  EXPECT_EQ("sig-alice", r.userSig);
  EXPECT_EQ("pmk", r.privateMapKey);
  // Absent business info arrives as an empty string.
  EXPECT_EQ("", r.bussInfo);
  EXPECT_EQ(1u, r.rpsSupported);
  EXPECT_FALSE(r.deviceName.empty());
  // The version must be dotted and without a suffix: "5.10" would pass, "5.10-rc1" would not.
  EXPECT_NE(std::string::npos, r.osVersion.find('.'));
  EXPECT_EQ(std::string::npos, r.osVersion.find('-'));
  EXPECT_EQ("record-1", r.userDefineRecordId);
  EXPECT_EQ("stream-1", r.streamId);
  EXPECT_EQ(5u, r.roomType);
  // Compared with the decision object's own answer rather than a fixed number.
  EXPECT_EQ(cloud->_mEncodeDecision->supportVideoCodecOption(), r.supportedVideoCodecs);
  EXPECT_EQ(0u, r.currentVideoCodec);
  EXPECT_EQ(1, r.enableLowLatencyMode);
  EXPECT_EQ(4321u, cloud->_roomInfo->roomId);

  // Outside the video-call scene the RPS flag is 0.
  onQueue(cloud, [&] { cloud->_roomState = 0; });
  cloud->enterRoom(Params(), 1);
  settle(cloud);
  EXPECT_EQ(0u, core(0)->Last().rpsSupported);

  auto basic = zvmorvik::ZVCKeyPointReportModule::getInstance()->deviceInfoForTesting();
  EXPECT_EQ(2u, basic.osType);
  EXPECT_EQ(1400000001u, basic.appId);
  // Scene 1 belongs to the second enter: the description follows the latest one.
  EXPECT_EQ(1u, basic.scene);
  EXPECT_EQ(r.deviceName, basic.deviceName);
  EXPECT_EQ(r.osVersion, basic.osVersion);
  auto device = zvmorvik::KivoDataReportManager::getInstance()->deviceInfoForTesting();
  EXPECT_EQ(2u, device.terminalType);
  EXPECT_EQ(1400000001u, device.appId);
  auto session = morvik::monitor::OnlineLogSessionForTesting();
  EXPECT_EQ("alice", session.userId);
  EXPECT_EQ("4321", session.roomId);
  bool started = false;
  // Looks for a start of id 30001 at any position, because other calls may have been recorded
  // around it.
  for (const auto& call : zvmorvik::ZVCKeyPointReportModule::getInstance()->callsForTesting()) {
    started |= call.kind == zvmorvik::ZVCKeyPointReportModule::Call::kStart && call.id == 30001;
  }
  EXPECT_TRUE(started);
  // The request line names the room and the user, never the secrets.
  EXPECT_GE(Lines::Count("enterRoom roomId:4321() userId:alice sdkAppId:1400000001"), 1u);
  EXPECT_EQ(0u, Lines::Count("sig-alice"));
  EXPECT_EQ(0u, Lines::Count("pmk"));
}

}  // namespace
}  // namespace kivo::api
