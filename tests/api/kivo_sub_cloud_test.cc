// The sub-room beside a main room object over scripted room cores: its
// creation and destruction, the switched-off operations, its own enter and
// exit, volume reports, the mutes it hands to the main object, the server
// configuration it never applies itself, and its experimental entry point.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/kivo_config.h"
#include "api/kivo_sub_cloud.h"
#include "kivo_cloud_test_fixture.h"
#include "room/kivo_network_records.h"
#include "telemetry/data_report_manager.h"
#include "telemetry/key_point_report.h"

namespace kivo::api {
namespace {

// Records the room calls of a sub-room's core besides the stream calls.
class SubCore : public AudioCore {
 public:
  // The record and the call name are stored under one lock, so Room() and Records() stay in step.
  // Returning 0 lets the sub-room carry on, but no enter result is ever reported from here.
  int EnterRoom(const zvmorvik::_KIVONetworkEnterRoomParam& param) override {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(param);
    room_.push_back("EnterRoom");
    return 0;
  }
  int ExitRoom() override { return roomCall("ExitRoom"); }
  int Uninit() override { return roomCall("Uninit"); }
  // Returns a copy made under the lock, because the room's queue may add calls while the test
  // thread compares.
  std::vector<std::string> Room() {
    std::lock_guard<std::mutex> lock(mutex_);
    return room_;
  }
  std::vector<zvmorvik::_KIVONetworkEnterRoomParam> Records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

 private:
  int roomCall(const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    room_.push_back(name);
    return 0;
  }
  std::mutex mutex_;
  std::vector<std::string> room_;
  std::vector<zvmorvik::_KIVONetworkEnterRoomParam> records_;
};

// Turns each callback into one short text, so a test can compare kind, values and order of events
// in a single list.
class SubHost : public KIVOCloudDelegate {
 public:
  void onEnterRoom(int64_t result) override { push("enter:" + std::to_string(result)); }
  void onExitRoom(int64_t reason) override { push("exit:" + std::to_string(reason)); }
  void onError(int32_t code, const std::string& msg, const json::Object&) override {
    push("error:" + std::to_string(code) + ":" + msg);
  }
  void onUserVoiceVolume(const std::vector<std::shared_ptr<KIVOVolumeInfo>>& volumes, int64_t total) override {
    std::string s = "volume:" + std::to_string(total) + "[";
    // An entry without a user id is the local microphone and is written as "local".
    for (const auto& v : volumes) s += (v->userId ? *v->userId : std::string("local")) + "=" + std::to_string(v->volume) + ";";
    push(s + "]");
  }
  // Takes the events and leaves the list empty, so each check sees just what happened since the
  // previous one.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  void push(std::string e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// Valid parameters for entering a numeric room. Tests change single fields, so a rejected enter
// can be traced to that change.
std::shared_ptr<KIVOParams> Params(uint32_t roomId = 4322) {
  auto p = std::make_shared<KIVOParams>();
  p->sdkAppId = 1400000001;
  p->userId = "sub-user";
  p->userSig = "sig-sub";
  p->roomId = roomId;
  p->role = 20;
  return p;
}

// Puts one sub-room beside the main object of the base fixture, with a recording core, host and
// callback queue of its own. Calls on the sub-room are queued, so tests call settle() before
// looking at results and read its fields inside onQueue.
class SubCloudTest : public CloudTestFixture {
 protected:
  void SetUp() override {
    CloudTestFixture::SetUp();
    // The factory must be in place before createSubCloud, which leads to the creation of the
    // sub-room's core. It is installed after the base SetUp, so index 0 of subCores_ is the
    // sub-room and not the main object.
    KIVORoomCore::SetFactory([this](zvmorvik::KivoTerminalType, uint32_t) {
      auto core = std::make_shared<SubCore>();
      std::lock_guard<std::mutex> lock(subMutex_);
      subCores_.push_back(core);
      return core;
    });
    sub_ = std::static_pointer_cast<KIVOSubCloud>(cloud_->createSubCloud());
    sub_->setDelegateValue(subHost_);
    sub_->setDelegateQueueValue(hostQueue_);
    settle();
  }
  void TearDown() override {
    // The sub-room goes first, while the main object and its queue still work, and settle() lets
    // the teardown finish before the last reference is dropped. One test has already reset sub_,
    // so null can be passed here.
    cloud_->destroySubCloud(sub_);
    settle();
    sub_.reset();
    CloudTestFixture::TearDown();
  }
  std::shared_ptr<SubCore> subCore(size_t i = 0) {
    std::lock_guard<std::mutex> lock(subMutex_);
    // Index 0 is the fixture's sub-room, later ones follow in order of creation. at() throws if no
    // such core was made, instead of reading past the end.
    return subCores_.at(i);
  }
  // Enters and waits for the enter record.
  void enter(std::shared_ptr<KIVOParams> p, int64_t scene = 0) {
    sub_->enterRoom(std::move(p), scene);
    settle();
  }

  std::mutex subMutex_;
  std::vector<std::shared_ptr<SubCore>> subCores_;
  std::shared_ptr<KIVOSubCloud> sub_;
  std::shared_ptr<SubHost> subHost_ = std::make_shared<SubHost>();
};

// ---- Creation and destruction ----

TEST_F(SubCloudTest, CreatedOnTheMainQueueAndDestroyedOnlyWhenAMember) {
  // Sharing the queue puts the work of both objects in one order, so neither needs a lock against
  // the other for state touched there.
  EXPECT_EQ(cloud_->_queue, sub_->_queue);
  EXPECT_EQ(cloud_, sub_->mainCloud());
  EXPECT_EQ(nullptr, sub_->_capture);
  onQueue([&] {
    // The role starts as 21 and changes to the requested one on entering; the enter test below
    // sees 20.
    EXPECT_EQ(21, sub_->currentRole);
    EXPECT_EQ(21, sub_->targetRole);
    ASSERT_EQ(1u, cloud_->_subClouds.size());
    // The main object's list holds weak references, so being a member does not keep a sub-room
    // alive.
    EXPECT_EQ(sub_, cloud_->_subClouds[0].lock());
  });
  // Sub-rooms do not nest: asking one for another gives null.
  EXPECT_EQ(nullptr, sub_->createSubCloud());

  // Not a member (another main object's sub-room): nothing happens to it.
  auto other = KIVOSubCloud::initInternal(cloud_, cloud_->_queue);
  // initInternal builds a sub-room without adding it to the main object's list. Destroying it must
  // therefore leave both its core and the member count untouched.
  cloud_->destroySubCloud(other);
  settle();
  EXPECT_TRUE(subCore(1)->Room().empty());
  onQueue([&] { EXPECT_EQ(1u, cloud_->_subClouds.size()); });

  // The member is torn down even when the caller drops it right away.
  std::weak_ptr<KIVOSubCloud> weak = sub_;
  // The list is weak and the caller lets go on the next line, so the queued teardown has to hold
  // the object itself until Uninit has run. The expired weak pointer at the end shows that it lets
  // go afterwards.
  cloud_->destroySubCloud(sub_);
  sub_.reset();
  settle();
  EXPECT_EQ(std::vector<std::string>{"Uninit"}, subCore(0)->Room());
  onQueue([&] { EXPECT_TRUE(cloud_->_subClouds.empty()); });
  EXPECT_TRUE(weak.expired());
}

TEST_F(SubCloudTest, SwitchedOffOperationsAnswerTheirFixedValues) {
  // Calling through the base type proves that the overrides answer, as they do for a host that
  // knows just KIVOCloud.
  KIVOCloud& api = *sub_;
  KIVOAudioFrame frame;
  EXPECT_EQ(-3, api.mixExternalAudioFrame(frame));
  EXPECT_EQ(-1, api.startAudioRecording(std::make_shared<KIVOAudioRecordingParams>()));
  EXPECT_EQ(-1, api.enableEncSmallVideoStream(true, nullptr));
  EXPECT_EQ(-1, api.stopScreenCapture());
  EXPECT_EQ(-1, api.pauseScreenCapture());
  EXPECT_EQ(-1, api.resumeScreenCapture());
  EXPECT_EQ(-1, api.setLocalVideoRenderDelegate(nullptr, 0, 0));
  EXPECT_EQ(-1, api.setBGMPosition(10));
  EXPECT_EQ(0, api.getAudioCaptureVolume());
  EXPECT_EQ(0, api.getAudioPlayoutVolume());
  EXPECT_EQ(0, api.getBGMDuration("/nowhere.wav"));
  EXPECT_FALSE(api.enbaleTorch(true));
  EXPECT_FALSE(api.isCameraZoomSupported());
  EXPECT_EQ(nullptr, api.getBeautyManager());
  EXPECT_EQ(nullptr, api.createSubCloud());

  // Capture stays the main object's: a local audio start here starts nothing.
  api.startLocalAudio();
  api.setAudioCaptureVolume(10);
  settle();
  EXPECT_FALSE(cloud_->_startedLocalAudio);
  // The main object's volume is still 100, so the 10 set on the sub-room did not reach it.
  EXPECT_EQ(100, cloud_->getAudioCaptureVolume());
}

// ---- Enter and exit ----

TEST_F(SubCloudTest, ParameterErrorsAreReportedAndChangeNothing) {
  // 4294967295 is the largest 32-bit value and is refused as a room number.
  auto p = Params(4294967295u);
  p->bussInfo = R"({"Role":"x"})";
  enter(p);
  enter(nullptr);
  // Each refused enter produces two events in a fixed order: the enter result with the negative
  // code, then an error with the same code and a text.
  EXPECT_EQ((std::vector<std::string>{"enter:-3318", "error:-3318:room id invalid.", "enter:-3316",
                                      "error:-3316:enter room param nil."}),
            subHost_->Take());
  EXPECT_TRUE(subCore()->Room().empty());
  // The check comes before any state change, so the room state stays 0 and a corrected enter can
  // follow.
  onQueue([&] { EXPECT_EQ(0u, sub_->_roomState); });
}

TEST_F(SubCloudTest, TheEnterRecordKeepsTheCodecDefaultsAndAnUnknownSceneIsVideoCall) {
  onQueue([&] {
    // Low latency is switched on in both objects, so the 0 expected in the record cannot come from
    // a flag that happened to be off.
    cloud_->_enableLowLatencyMode = true;
    sub_->_enableLowLatencyMode = true;
    sub_->_recvMode = 2;
  });
  // A numeric room of 0 is accepted because the text room names the room.
  auto p = Params(0);
  p->strRoomId = "text-room";
  enter(p, 7);
  const auto records = subCore()->Records();
  ASSERT_EQ(1u, records.size());
  const auto& r = records[0];
  // The sub-room sends fixed codec values, 3 as supported and 0 as current, without asking for an
  // encode decision.
  EXPECT_EQ(3u, r.supportedVideoCodecs);
  EXPECT_EQ(0u, r.currentVideoCodec);
  EXPECT_EQ(0, r.enableLowLatencyMode);
  // Scene 7 is not known and becomes 0, both in the record sent and in the stored config checked
  // below.
  EXPECT_EQ(0u, r.appScene);
  EXPECT_EQ("text-room", r.strRoomId);
  EXPECT_EQ(2u, r.recvMode);
  EXPECT_EQ(20u, r.role);
  onQueue([&] {
    EXPECT_EQ(0, sub_->_config->appScene);
    EXPECT_EQ(1u, sub_->_roomState);
    EXPECT_EQ(20, sub_->currentRole);
  });
  EXPECT_EQ(1u, Lines::Count("enterRoom(sub) roomId:0(text-room) userId:sub-user"));
  // The core has accepted the call but reported no result, so the state is already 1 while the
  // host has heard nothing.
  EXPECT_TRUE(subHost_->Take().empty());
}

TEST_F(SubCloudTest, SameRoomAgainIsIgnoredUnlessTheCheckIsOnAndAnotherRoomLeavesTheOld) {
  enter(Params());
  enter(Params());
  // The second enter is dropped silently: no second record and no event for the host.
  EXPECT_EQ(1u, subCore()->Records().size());
  EXPECT_TRUE(subHost_->Take().empty());

  // With the check on, the same repeated enter is answered with -3340, and still nothing goes to
  // the core.
  sub_->callExperimentalAPI(R"({"api":"checkDuplicateEnterRoom","params":{"check":1}})");
  enter(Params());
  EXPECT_EQ((std::vector<std::string>{"enter:-3340", "error:-3340:enter the same room."}), subHost_->Take());

  enter(Params(4323));
  // The old room is left before the new one is entered. The list also proves that neither repeated
  // enter above reached the core.
  EXPECT_EQ((std::vector<std::string>{"EnterRoom", "ExitRoom", "EnterRoom"}), subCore()->Room());
  onQueue([&] { EXPECT_TRUE(sub_->_isSwitchingRoom); });
  // Leaving the old room is part of the switch, so the host gets no exit event for it.
  EXPECT_TRUE(subHost_->Take().empty());
}

TEST_F(SubCloudTest, ExitLeavesTheRoomAndTellsTheHostOnlyWhenInOne) {
  // Without a room the exit stops early: no core call and no event.
  sub_->exitRoom();
  settle();
  EXPECT_TRUE(subCore()->Room().empty());
  EXPECT_TRUE(subHost_->Take().empty());

  enter(Params());
  auto user = std::make_shared<KIVOUserInfo>();
  user->userId = "c";
  onQueue([&] { sub_->_roomInfo->addUser(user, "c"); });
  // Clears the stream calls made while entering, so the list checked below belongs to the exit
  // alone. The room calls are kept, which is why EnterRoom still appears there.
  subCore()->Clear();
  sub_->exitRoom();
  settle();
  EXPECT_EQ((std::vector<std::string>{"EnterRoom", "ExitRoom"}), subCore()->Room());
  // Stream types 1, 2, 3 and 7 are all removed, in this order.
  EXPECT_EQ((std::vector<std::string>{"Remove(1)", "Remove(2)", "Remove(3)", "Remove(7)"}), subCore()->Calls());
  EXPECT_EQ(std::vector<std::string>{"exit:0"}, subHost_->Take());
  onQueue([&] {
    EXPECT_EQ(0u, sub_->_roomState);
    EXPECT_TRUE(sub_->_roomInfo->allUsers().empty());
  });
}

// ---- Volume ----

TEST_F(SubCloudTest, VolumeEvaluationIntervalAndReportsWithoutATotal) {
  sub_->enableAudioVolumeEvaluation(50);
  settle();
  // A requested interval of 50 is raised to 100. The 0 below is not raised, because it switches
  // the reports off.
  onQueue([&] { EXPECT_EQ(100u, sub_->_volumeCallbackIntervalMs); });
  sub_->enableAudioVolumeEvaluation(0);
  settle();
  onQueue([&] { EXPECT_EQ(0u, sub_->_volumeCallbackIntervalMs); });

  auto render = std::make_shared<LevelRender>();
  render->level = 42;
  auto user = std::make_shared<KIVOUserInfo>();
  user->userId = "c";
  user->setRender(render);
  onQueue([&] {
    sub_->_roomInfo->addUser(user, "c");
    // The second argument, 77, must not come through: the report gives 0 as its total, with the
    // microphone level 30 first and then the user's level from its render.
    sub_->volumeCallbackWithMicVolume(30, 77);
  });
  settle();
  EXPECT_EQ(std::vector<std::string>{"volume:0[local=30;c=42;]"}, subHost_->Take());
}

// ---- Routed to the main object ----

TEST_F(SubCloudTest, UnmutingVideoTakesThePublicationAndStartsThePushWhichMutingKeeps) {
  // The push must be off at the start, or the check after unmuting would prove nothing.
  ASSERT_FALSE(cloud_->_capture->isPushing());
  sub_->muteLocalVideo(false);
  settle();
  // The sub-room has no capture of its own, so unmuting starts the main object's and makes the
  // sub-room the publisher of stream types 2, 3 and 7.
  EXPECT_TRUE(cloud_->_capture->isPushing());
  EXPECT_EQ(std::shared_ptr<KIVOCloudImpl>(sub_), cloud_->_currentPublishClouds.get(2));
  EXPECT_EQ(std::shared_ptr<KIVOCloudImpl>(sub_), cloud_->_currentPublishClouds.get(3));
  // The one-argument form asks for the screen stream as well.
  EXPECT_EQ(std::shared_ptr<KIVOCloudImpl>(sub_), cloud_->_currentPublishClouds.get(7));

  sub_->muteLocalVideo(true);
  settle();
  // Muting does not stop the capture push; it sets the muted flag on the main object.
  EXPECT_TRUE(cloud_->_capture->isPushing());
  onQueue([&] { EXPECT_TRUE(cloud_->_isVideoMuted); });

  sub_->muteLocalAudio(false);
  settle();
  // Audio is stream type 1 and is taken over separately by the audio call.
  EXPECT_EQ(std::shared_ptr<KIVOCloudImpl>(sub_), cloud_->_currentPublishClouds.get(1));

  // Without its main object the requests are dropped.
  auto orphan = KIVOSubCloud::initInternal(nullptr, cloud_->_queue);
  orphan->muteLocalVideo(2, false);
  orphan->muteLocalAudio(true);
  settle();
  EXPECT_EQ(std::shared_ptr<KIVOCloudImpl>(sub_), cloud_->_currentPublishClouds.get(1));
  EXPECT_EQ(std::shared_ptr<KIVOCloudImpl>(sub_), cloud_->_currentPublishClouds.get(7));
}

TEST_F(SubCloudTest, ServerConfigurationNeverCreatesTheSharedObject) {
  // Any shared object left from before is removed first, so one found at the end could only have
  // been made by the two calls below.
  KIVOCloud::destroySharedIntance();
  zvmorvik::KIVOVideoServerConfig video;
  video.video_max_capture_fps = 20;
  zvmorvik::KIVOAudioServerConfig audio;
  sub_->onRecvVideoServerConfig(&video);
  sub_->onRecvAudioServerConfig(&audio);
  settle();
  // This lookup does not create the object, unlike asking for the shared instance, so the check
  // cannot spoil its own result.
  EXPECT_EQ(nullptr, KIVOCloudImpl::existingSharedInstance());
  // Nor is the configuration applied by the main object that made it.
  onQueue([&] { EXPECT_EQ(0u, cloud_->_cameraMaxCaptureFps); });
}

// ---- Experimental entry point ----

TEST_F(SubCloudTest, ExperimentalRequestsAreCheckedAndLogged) {
  struct Case {
    const char* request;
    const char* line;
  };
  // The rows follow the checks in order: JSON syntax, a text "api", a known name, then the type
  // and range of the parameters. Payload type 6 is refused as out of range, while 243 passes that
  // check and fails later in the setter, which logs a different line.
  for (const Case& c : {
           Case{"not json", "callExperimentalAPI[json invalid]: not json"},
           Case{R"({"api":5})", "callExperimentalAPI[lack api or illegal type]: {\"api\":5}"},
           Case{R"({"api":"setSEIPayloadType","params":{"payloadType":6}})",
                "setSEIPayloadType[invalid param]: payloadType[6]"},
           Case{R"({"api":"setSEIPayloadType","params":{"payloadType":243}})",
                "setSEIPayloadType[failed]: setSEIPayloadType(243)"},
           Case{R"({"api":"setSEIPayloadType","params":{"payloadType":"5"}})",
                "setSEIPayloadType[lack parameter or illegal type]: payloadType"},
           Case{R"({"api":"setRoomType","params":{"type":"1"}})",
                "setRoomType[lack parameter or illegal type]: type."},
           Case{R"({"api":"enableHevcEncode","params":{}})", "callExperimentalAPI[illegal api]: enableHevcEncode"},
           Case{R"({"api":"muteRemoteAudioInSpeaker","params":{"mute":1}})",
                "callExperimentalAPI[lack parameter or illegal type]: userID"},
           Case{R"({"api":"setFramework","params":{"framework":1,"sdkappid":2}})",
                "setFramework[lack parameter or illegal type]: appscene"},
       }) {
    SCOPED_TRACE(c.request);
    // Clearing the log for every row makes the expected count of one belong to that request alone.
    Lines::Clear();
    sub_->callExperimentalAPI(std::string(c.request));
    settle();
    EXPECT_EQ(1u, Lines::Count(c.line));
  }
  // 5 is accepted like 243, and a number room type is taken.
  Lines::Clear();
  sub_->callExperimentalAPI(R"({"api":"setSEIPayloadType","params":{"payloadType":5}})");
  sub_->callExperimentalAPI(R"({"api":"setRoomType","params":{"type":7}})");
  // A known name with empty params must not be logged as an illegal api, unlike enableHevcEncode
  // above.
  sub_->callExperimentalAPI(R"({"api":"setCaptureResolution","params":{}})");
  settle();
  EXPECT_EQ(0u, Lines::Count("invalid param"));
  EXPECT_EQ(0u, Lines::Count("illegal api"));
  // The number 7 is stored, whereas the text "1" was refused for its type.
  onQueue([&] { EXPECT_EQ(7u, sub_->_roomType); });
}

TEST_F(SubCloudTest, SetFrameworkDescribesTheDeviceToBothReports) {
  sub_->callExperimentalAPI(R"({"api":"setFramework","params":{"framework":5,"appscene":1,"sdkappid":1400000009}})");
  settle();
  const zvmorvik::KIVOBasicInfo basic = zvmorvik::ZVCKeyPointReportModule::getInstance()->deviceInfoForTesting();
  // The system type is not in the request; it is filled in by the code, while framework, scene and
  // app id come from the JSON.
  EXPECT_EQ(2u, basic.osType);
  EXPECT_EQ(5u, basic.frameworkType);
  EXPECT_EQ(1u, basic.scene);
  EXPECT_EQ(1400000009u, basic.appId);
  // Both report modules must get the same description, so the app id is read from the second one
  // too.
  EXPECT_EQ(1400000009u, zvmorvik::KivoDataReportManager::getInstance()->deviceInfoForTesting().appId);
}

TEST_F(SubCloudTest, MuteInSpeakerForAnAbsentUserIsKeptForWhenTheUserEnters) {
  // The order matters: muting everyone comes first, while u1 is unknown, so the record created for
  // u1 by the next call has to pick up that choice.
  sub_->muteAllRemoteAudio(true);
  sub_->callExperimentalAPI(R"({"api":"muteRemoteAudioInSpeaker","params":{"userID":"u1","mute":1}})");
  settle();
  onQueue([&] {
    // The request created a record for a user who has not entered, which is where the setting
    // waits.
    auto user = sub_->_roomInfo->userForId(std::string("u1"));
    ASSERT_NE(nullptr, user);
    EXPECT_TRUE(user->audioMutedInSpeaker);
    EXPECT_EQ(1, user->audioMuted);  // the choice made for all users holds too
  });
}

TEST_F(SubCloudTest, ASnapshotWithoutARemoteUserOrACompletionTakesNothing) {
  // Atomic because a completion could run on another thread than the test.
  std::atomic<int> calls{0};
  sub_->snapshotVideo(std::string(""), 0, [&](std::shared_ptr<KIVOImage>) { ++calls; });
  sub_->snapshotVideo(std::nullopt, 0, [&](std::shared_ptr<KIVOImage>) { ++calls; });
  sub_->snapshotVideo(std::string("c"), 0, nullptr);
  settle();
  EXPECT_EQ(0, calls.load());
  // Each of the three calls is logged even though none of them takes a picture, so the log shows
  // requests and not results.
  EXPECT_EQ(3u, Lines::Count("snapshotVideo, userId: "));
}

TEST_F(SubCloudTest, SecretsOfARequestReachNoLog) {
  sub_->callExperimentalAPI(R"({"api":"updatePrivateMapKey","params":{"privateMapKey":"TOPSECRET"}})");
  sub_->callExperimentalAPI(R"({"api":"sendJsonCMD","params":{"userSig": "SIGSECRET"}})");
  // The closing braces are missing, so this one fails to parse. An unparsable text cannot be
  // searched for secret fields, so its log line carries a length instead of the content.
  sub_->callExperimentalAPI(R"({"api":"x", "params":{"userSig":"SIGSECRET")");
  settle();
  EXPECT_EQ(0u, Lines::Count("TOPSECRET"));
  EXPECT_EQ(0u, Lines::Count("SIGSECRET"));
  // The harmless "not json" in the earlier test was logged in full, so replacing the text by its
  // length depends on what the request contains.
  EXPECT_EQ(1u, Lines::Count("callExperimentalAPI[json invalid]: <len:"));
}

}  // namespace
}  // namespace kivo::api
