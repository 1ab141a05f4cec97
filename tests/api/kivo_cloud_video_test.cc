// The room object's video surface: encoder parameters (frame-rate clamp,
// encode size, RPS, sub stream), the QoS and H.265 switches, remote views
// and their down-stream requests, remote video mute, the local preview and
// the takeover of the local video by a sub-room.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/kivo_cloud_test_fixture.h"
#include "api/kivo_config.h"
#include "api/kivo_encode_type_decision.h"
#include "api/kivo_view.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "pipeline/zvc_render_view.h"
#include "platform/dispatch_queue.h"
#include "video/capture/zvc_camera_capturer.h"

namespace kivo::api {
namespace {

using M = KIVOCloudDelegate::Method;
using Calls = std::vector<std::string>;

// The local side's video events (4006 to 4009) as "id:param1:param2:type"
// (param2 0 when not given).
class VideoEvents : public zvmorvik::ZVIEventRecorderDelegate {
 public:
  // Drops messages outside 4006 to 4009, so unrelated events cannot upset an exact comparison. The
  // unsigned parameters are cast to int32_t before printing, which is how a frame rate of -5 reads
  // "-5" in the text and not 4294967291.
  void onEventMsg(zvmorvik::ZVCEventMsg msg) override {
    if (msg.event_id() < 4006 || msg.event_id() > 4009) return;
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::to_string(msg.event_id()) + ":" + std::to_string(static_cast<int32_t>(msg.uint32_param1())) +
                      ":" + std::to_string(static_cast<int32_t>(msg.uint32_param2())) + ":" +
                      std::to_string(msg.video_stream_type()));
  }
  // Hands over the list and leaves an empty one behind, so each take covers the events since the
  // previous take. A test that never took before sees everything since SetUp.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// A remote render whose playing state the test sets.
class PlayingRender : public LevelRender {
 public:
  explicit PlayingRender(bool playing) : playing_(playing) {}
  bool isPlaying() const override { return playing_; }

 private:
  bool playing_;
};

// Tests drive the room object cloud_, wait for its queues, then compare what was recorded: core
// calls through TakeCore, host callbacks in host_, events in events_ and log lines. State of the
// room object is read and written inside onQueue, which returns after its function has run.
class CloudVideoTest : public CloudTestFixture {
 protected:
  void SetUp() override {
    CloudTestFixture::SetUp();
    host_->methods.reset(static_cast<size_t>(M::kOnFirstAudioFrame));
    // The recorder is a singleton that outlives the test, so TearDown has to remove the listener
    // again, with this same key string.
    zvmorvik::ZVCEventRecorder::getInstance()->addEventListener("18446744073709551615", events_);
    // The state is set directly, without going through an enter call, so a test starts with an
    // empty record of core calls.
    onQueue([&] { cloud_->_roomState = 2; });
  }
  void TearDown() override {
    // Removed before the base fixture tears down the room object, so events raised during that
    // teardown no longer reach this listener.
    zvmorvik::ZVCEventRecorder::getInstance()->removeEventListener("18446744073709551615", events_);
    CloudTestFixture::TearDown();
  }
  // Engine queue, delegate queue, then the main queue and the camera queue.
  void settleAll() {
    // The order follows the work: an engine task may post to the main queue, and that may post
    // back, hence the second settle below. Reading view or capture state after a plain settle
    // could come too early.
    settle();
    platform::DispatchQueue::Main().Sync([] {}).wait();
    settle();
    // This drains the camera queue of the main capture alone. A test that reads the sub stream's
    // capture has to drain that one itself.
    cloud_->_capture->cameraCapturer().runZVCSynchronouslyOnCameraProcessingQueue([] {});
  }
  // Builds a fresh record for each call, which matters because setVideoEncoderParam writes the
  // clamped frame rate back into it. With resMode 1 code 108 gives 368x640; resMode 0 swaps the
  // sides. The fixed bitrate of 900 is the value seen in event 4009.
  static std::shared_ptr<KIVOVideoEncParam> Params(int64_t resolution, int32_t fps, int64_t resMode = 1) {
    auto p = std::make_shared<KIVOVideoEncParam>();
    p->videoResolution = resolution;
    p->videoFps = fps;
    p->resMode = resMode;
    p->videoBitrate = 900;
    return p;
  }
  static std::shared_ptr<KIVOView> View() { return std::make_shared<KIVOView>(platform::CGRectMake(0, 0, 64, 64)); }
  // A user in the room with the given main-stream status.
  std::shared_ptr<KIVOUserInfo> Playing(const std::string& id, uint64_t tinyId) {
    // Both stream statuses start at 1, so that a later stop or mute is a change of status and gets
    // reported to the host.
    auto user = AddUser(id, tinyId);
    user->lastMainVideoStreamStatus = 1;
    user->lastSubVideoStreamStatus = 1;
    return user;
  }
  // The core's calls since the last take, key-frame requests apart: a
  // view's controller asks for one from its decode queue, in its own time,
  // so they are set aside in keyFrames_.
  Calls TakeCore() {
    // Call it after the queues have settled: it reads the core's record and then clears it, so the
    // next take starts from nothing.
    Calls c;
    for (std::string& call : core_->Calls()) {
      // rfind with position 0 can match at the start of the string and nowhere else, which makes
      // this a prefix test.
      if (call.rfind("KeyFrame(", 0) == 0) {
        std::lock_guard<std::mutex> lock(keyFramesMutex_);
        keyFrames_.push_back(std::move(call));
      } else {
        c.push_back(std::move(call));
      }
    }
    core_->Clear();
    return c;
  }
  std::mutex keyFramesMutex_;
  Calls keyFrames_;

  std::shared_ptr<VideoEvents> events_ = std::make_shared<VideoEvents>();
};

// ---- Encoder parameters ----

TEST_F(CloudVideoTest, FrameRatesAreClampedWhileEvent4008KeepsTheGivenValue) {
  struct Case {
    int32_t given, encoded;
    const char* warning;
  };
  for (const Case& c : {Case{60, 30, "fix fps to KIVO_MAX_FPS"}, Case{0, 15, "fix 0 fps to default 15fps"},
                        Case{-5, 15, "fix negative fps -5 to default 15fps"}, Case{24, 24, nullptr}}) {
    SCOPED_TRACE(c.given);
    // Cleared for each case, since the count of the warning below must be about this case alone.
    test::LogLines::Clear();
    auto p = Params(108, c.given);
    cloud_->setVideoEncoderParam(p);
    settleAll();
    EXPECT_EQ(c.encoded, p->videoFps) << "the caller's record holds the rate in force";
    onQueue([&] { EXPECT_EQ(c.encoded, cloud_->_config->videoFps); });
    EXPECT_EQ(c.encoded, cloud_->_capture->videoFPS());
    const auto events = events_->Take();
    // One call reports three events in this order: size, frame rate, bitrate. For the case -5 the
    // middle one is "4008:-5:0:2" although 15 is what the encoder gets.
    EXPECT_EQ((std::vector<std::string>{"4007:368:640:2", "4008:" + std::to_string(c.given) + ":0:2", "4009:900:0:2"}),
              events);
    if (c.warning) {
      EXPECT_EQ(1u, test::LogLines::Count(c.warning));
    }
  }
}

TEST_F(CloudVideoTest, EncodeSizeIsAppliedOnlyWhenItChanges) {
  cloud_->setVideoEncoderParam(Params(110, 15));
  settleAll();
  // 540 is aligned to 544 for the encoder.
  EXPECT_EQ(544, cloud_->_capture->videoWidth());
  EXPECT_EQ(960, cloud_->_capture->videoHeight());

  // The same resolution and mode again: the controller's size is not set
  // again (a size changed behind the room object's back stays).
  cloud_->_capture->setVideoSize(10, 10);
  // Without this the "setVideoSize:" line of the first call would still be counted below.
  test::LogLines::Clear();
  cloud_->setVideoEncoderParam(Params(110, 15));
  settleAll();
  EXPECT_EQ(0u, test::LogLines::Count("setVideoSize:"));
  // The width of 10 survives because the room object compares with the size it applied last, not
  // with what the capture holds now.
  EXPECT_EQ(10, cloud_->_capture->videoWidth());

  // Landscape is a change.
  cloud_->setVideoEncoderParam(Params(110, 15, 0));
  settleAll();
  EXPECT_EQ(960, cloud_->_capture->videoWidth());
  EXPECT_EQ(544, cloud_->_capture->videoHeight());

  // A custom 0 x 720 is no custom size: the resolution code holds.
  cloud_->doSetVideoEncoderParam(Params(108, 15), KIVOSize{0, 720});
  settleAll();
  // The size is dropped as a whole: the valid height of 720 is not kept beside the width of 0.
  onQueue([&] { EXPECT_EQ(0, cloud_->_config->videoSize.height); });
  EXPECT_EQ(368, cloud_->_capture->videoWidth());
  // Nothing was taken before, so the list holds three events for each of the four calls, the
  // unchanged second one included. Index 9 is therefore the first event of the fourth call, its
  // size.
  EXPECT_EQ("4007:368:640:2", events_->Take()[9]);
}

TEST_F(CloudVideoTest, VideoCallUsesRpsOnlyBelow720p) {
  onQueue([&] { cloud_->_config->appScene = 0; });
  // The custom size wins over resolution code 108, which would give 368x640.
  cloud_->doSetVideoEncoderParam(Params(108, 15), KIVOSize{1280, 720});
  settleAll();
  EXPECT_FALSE(cloud_->_capture->enableRPS());
  EXPECT_EQ(1u, test::LogLines::Count("enter room, res:1280x720"));
  onQueue([&] { EXPECT_EQ(1280, cloud_->_config->videoSize.width); });

  cloud_->doSetVideoEncoderParam(Params(108, 15), KIVOSize{960, 540});
  settleAll();
  // Compared with the platform's own answer, so the test holds on machines with and without RPS
  // support.
  EXPECT_EQ(zvmorvik::ZVCCaptureAndEnc::isRPSSupported(), cloud_->_capture->enableRPS());
  // The log was not cleared, so this one line is still that of 1280x720: the smaller size does not
  // log it.
  EXPECT_EQ(1u, test::LogLines::Count("enter room, res:"));
  onQueue([&] {
    EXPECT_TRUE(cloud_->_config->setByAPI);
    EXPECT_EQ(900, cloud_->_config->videoBitrate);
  });
}

TEST_F(CloudVideoTest, SubStreamParametersNeverEnableRpsOrResolutionAdjustment) {
  auto p = Params(110, 60);
  p->enableAdjustRes = true;
  p->gop = 3;
  p->minQP = 10;
  p->maxQP = 40;
  // Scene 0 with a size below 720p is the case in which the main stream follows the platform's RPS
  // support, so a false below comes from the stream being the sub stream.
  onQueue([&] { cloud_->_config->appScene = 0; });
  auto& sub = *cloud_->_subStreamCapture;
  // The main stream's G-sensor mode does not reach the sub stream, and an
  // update switches a G-sensor the sub stream had off.
  cloud_->setGSensorMode(1);
  sub.setEnableGSensor(true);
  cloud_->setSubStreamEncoderParam(p);
  settleAll();
  // settleAll drained the main capture's camera queue; the sub capture has its own, and its
  // settings are read next.
  sub.cameraCapturer().runZVCSynchronouslyOnCameraProcessingQueue([] {});
  EXPECT_FALSE(sub.enableRPS());
  EXPECT_FALSE(sub.enableGSensor());
  EXPECT_TRUE(cloud_->_capture->enableGSensor());
  EXPECT_EQ(30, sub.videoFPS());
  EXPECT_EQ(3, sub.videoEncodeGop());
  EXPECT_EQ(10, sub.minQP());
  EXPECT_EQ(40, sub.maxQP());
  onQueue([&] {
    EXPECT_FALSE(cloud_->_subStreamConfig->enableAdjustRes);
    EXPECT_FALSE(cloud_->_subStreamConfig->setByAPI);
    EXPECT_EQ(30, cloud_->_subStreamConfig->videoFps);
    ASSERT_NE(nullptr, cloud_->_subStreamVideoEncParam);
  });
  EXPECT_EQ(60, p->videoFps) << "the sub stream clamps its own copy";
  EXPECT_TRUE(events_->Take().empty()) << "events 4007 to 4009 belong to the main stream";
}

// ---- QoS, H.265 and the codec report ----

TEST_F(CloudVideoTest, QosPreferenceOutsideOneAndTwoBecomesTwo) {
  auto qos = std::make_shared<KIVONetworkQosParam>();
  qos->preference = 0;
  qos->controlMode = 0;
  cloud_->setNetworkQosParam(qos);
  // Checked before settle: the correction is written to the caller's record during the call
  // itself, not later on the engine queue.
  EXPECT_EQ(2, qos->preference);
  settle();
  onQueue([&] {
    EXPECT_EQ(2, cloud_->_qosPreference);
    EXPECT_EQ(0, cloud_->_qosMode);
  });
  qos->preference = 1;
  cloud_->setNetworkQosParam(qos);
  EXPECT_EQ(1, qos->preference);
}

TEST_F(CloudVideoTest, H265SwitchNeedsTheEnableKeyAndCodecFlushLogsIt) {
  json::Object on;
  on["enable"] = json::Value(true);
  onQueue([&] {
    EXPECT_TRUE(cloud_->enableH265EncodeByParams(on));
    EXPECT_TRUE(cloud_->_mEncodeDecision->enableEncH265ByPrivateAPI());
    EXPECT_FALSE(cloud_->enableH265EncodeByParams(json::Object()));
  });
  // Two calls but one line: the call without the "enable" key answers false and logs nothing.
  EXPECT_EQ(1u, test::LogLines::Count("enable h265:"));
  cloud_->flushVideoCodec(5, 0);
  settle();
  EXPECT_EQ(1u, test::LogLines::Count("flush Video Codec: 5"));
  EXPECT_EQ(Calls{"Codec(5,0)"}, TakeCore());
}

// ---- Remote views ----

TEST_F(CloudVideoTest, AViewBeforeTheUserIsKeptAndRendersWhenTheUserArrives) {
  auto view = View();
  bool taken = false;
  onQueue([&] { taken = cloud_->startRemoteRenderInternal("bob", view); });
  EXPECT_TRUE(taken);
  settleAll();
  EXPECT_TRUE(TakeCore().empty()) << "nothing is requested before the user is in the room";

  auto bob = std::make_shared<KIVOUserInfo>();
  bob->userId = "bob";
  bob->tinyId = 7;
  bob->strTinyId = "7";
  auto subView = View();
  // The record exists now: the sub view is kept with its flag, though the
  // start answers false for a user without a tiny id.
  onQueue([&] { EXPECT_FALSE(cloud_->startRemoteScreenRenderInternal("bob", subView)); });
  onQueue([&] { cloud_->onAVMemberEnter(bob); });
  settleAll();
  // The first number is the user's tiny id and the second the stream: 2 main, 3 small, 7 sub.
  // Down(7,7,1) is thus the sub stream of bob, whose tiny id happens to be 7 as well.
  EXPECT_EQ((Calls{"Down(7,2,1)", "Down(7,7,1)"}), TakeCore());
  ASSERT_EQ(1u, view->subviews().size());
  EXPECT_NE(nullptr, std::dynamic_pointer_cast<zvmorvik::ZVCRenderView>(view->subviews()[0]));
  EXPECT_EQ(1u, subView->subviews().size());
  // This record was not known to the room object when the views were given, so the flag was
  // carried over to it on entering.
  EXPECT_TRUE(bob->startsRenderSubStream);
}

TEST_F(CloudVideoTest, TheSameViewTwiceIsIgnoredAndANewViewRequestsAgain) {
  AddUser("bob", 7);
  auto view = View();
  cloud_->startRemoteView("bob", view);
  cloud_->startRemoteView("bob", view);
  settleAll();
  EXPECT_EQ(Calls{"Down(7,2,1)"}, TakeCore());
  EXPECT_EQ(1u, test::LogLines::Count("ignore duplicated calls on view"));

  auto other = View();
  cloud_->startRemoteView("bob", other);
  settleAll();
  // A changed view repeats the request even though the main stream was requested before.
  EXPECT_EQ(Calls{"Down(7,2,1)"}, TakeCore());
  EXPECT_TRUE(view->subviews().empty()) << "the render moved";
  EXPECT_EQ(1u, other->subviews().size());

  // Public type 1 asks for the small stream afterwards.
  cloud_->startRemoteView("bob", 1, View());
  settleAll();
  EXPECT_EQ((Calls{"Down(7,2,1)", "Down(7,3,0)"}), TakeCore());
}

TEST_F(CloudVideoTest, AMutedStreamIsCancelledInsteadOfRequested) {
  AddUser("bob", 7);
  cloud_->muteRemoteVideoStream("bob", true);
  settle();
  // Throws away the cancels of the mute itself, leaving the ones caused by starting the view.
  TakeCore();
  auto view = View();
  cloud_->startRemoteView("bob", view);
  settleAll();
  // The last number differs by cause: a start on a muted stream and a stop give 0, the mute calls
  // give 1.
  EXPECT_EQ(Calls{"Cancel(7,2,0)"}, TakeCore());
  EXPECT_EQ(1u, view->subviews().size()) << "the view is bound all the same";
}

TEST_F(CloudVideoTest, StoppingCancelsTheStreamsAndUnknownTypesDoNothing) {
  auto bob = Playing("bob", 7);
  cloud_->startRemoteView("bob", View());
  cloud_->startRemoteSubStreamView("bob", View());
  settleAll();
  EXPECT_EQ((Calls{"Down(7,2,1)", "Down(7,7,1)"}), TakeCore());

  cloud_->stopRemoteView("bob", 5);
  settleAll();
  EXPECT_TRUE(TakeCore().empty());

  cloud_->stopRemoteView("bob", 0);
  cloud_->stopRemoteView("bob", 2);
  settleAll();
  // Type 0 ends the main and the small stream together, type 2 the sub stream. The two cancels of
  // type 0 still make a single status report, under stream 0.
  EXPECT_EQ((Calls{"Cancel(7,2,0)", "Cancel(7,3,0)", "Cancel(7,7,0)"}), TakeCore());
  EXPECT_EQ(1u, host_->CountPrefix("status:bob:0:0:4"));
  EXPECT_EQ(1u, host_->CountPrefix("status:bob:2:0:4"));
  onQueue([&] {
    EXPECT_FALSE(bob->startsRenderMainStream);
    EXPECT_FALSE(bob->startsRenderSubStream);
    EXPECT_NE(nullptr, cloud_->_roomInfo->userForId(std::string("bob"))) << "only the video stops";
  });
}

// Neither user was added. Render parameters for an unknown user are kept by creating a record for
// them; a rotation for an unknown user leaves none.
TEST_F(CloudVideoTest, RenderSettingsCreateARecordOnlyWhereTheyShould) {
  auto params = std::make_shared<KIVORenderParams>();
  params->fillMode = 1;
  cloud_->setRemoteRenderParams("carol", 0, params);
  cloud_->setRemoteViewRotation("dave", 1);
  settle();
  onQueue([&] {
    EXPECT_NE(nullptr, cloud_->_roomInfo->userForId(std::string("carol")));
    EXPECT_EQ(nullptr, cloud_->_roomInfo->userForId(std::string("dave")));
  });
}

// ---- Remote mute ----

TEST_F(CloudVideoTest, MutingTwiceReportsOnceAndTheTypeChoosesTheStreams) {
  struct Case {
    int64_t publicType;
    Calls calls;
    const char* status;
  };
  for (const Case& c : {Case{0, {"Cancel(7,2,1)", "Cancel(7,3,1)"}, "status:bob:0:0:4"},
                        Case{1, {"Cancel(7,2,1)", "Cancel(7,3,1)"}, "status:bob:0:0:4"},
                        Case{2, {"Cancel(7,7,1)"}, "status:bob:2:0:4"}}) {
    SCOPED_TRACE(c.publicType);
    // Gives each case a new record for bob; the mute state of the case before would otherwise
    // suppress the status report.
    onQueue([&] { cloud_->_roomInfo->removeAllUsers(); });
    Playing("bob", 7);
    host_->Clear();
    TakeCore();
    // The second mute reaches the queue after the first has run (back to
    // back, the two would be one task): the queue's barrier alone orders
    // them, so the first one's calls are on the core as soon as it returns.
    cloud_->muteRemoteVideoStream("bob", c.publicType, true);
    settle();
    ASSERT_EQ(c.calls, TakeCore()) << "the engine queue's barrier returned before the first mute ran";
    cloud_->muteRemoteVideoStream("bob", c.publicType, true);
    settle();
    EXPECT_EQ(1u, host_->CountPrefix(c.status));
    EXPECT_EQ(1u, host_->CountPrefix("status:"));
    // The second mute sends its cancels to the core again. What happens once is the status report
    // to the host.
    EXPECT_EQ(c.calls, TakeCore());
  }
  // Unmuting requests the user's main stream again.
  cloud_->muteRemoteVideoStream("bob", 0, false);
  settle();
  // Bob is still the user of the last case, where the sub stream was muted. Type 0 does not touch
  // that mute, so no Down for stream 7 appears, and the small stream is not requested either.
  EXPECT_EQ(Calls{"Down(7,2,1)"}, TakeCore());
}

TEST_F(CloudVideoTest, MuteForAUserNotInTheRoomIsStoredAndAppliedOnEnter) {
  // An empty id returns early with a log line and stores nothing, while bob's mute waits for him.
  cloud_->muteRemoteVideoStream("", true);
  cloud_->muteRemoteVideoStream("bob", true);
  settle();
  EXPECT_TRUE(TakeCore().empty());
  EXPECT_EQ(1u, test::LogLines::Count("muteRemoteVideoStream return. userId is null"));
  auto bob = std::make_shared<KIVOUserInfo>();
  bob->userId = "bob";
  bob->tinyId = 7;
  bob->strTinyId = "7";
  onQueue([&] { cloud_->onAVMemberEnter(bob); });
  settle();
  EXPECT_EQ((Calls{"Cancel(7,2,1)", "Cancel(7,3,1)"}), TakeCore());
  // The field is not a plain flag: it reads 1 after a mute and 2 after an explicit unmute, as the
  // restore test shows.
  EXPECT_EQ(1, bob->mainVideoMuted);
}

TEST_F(CloudVideoTest, RestoreAllRequestsTheSubStreamOnlyWherePlaying) {
  auto bob = Playing("bob", 7);
  auto eve = Playing("eve", 9);
  // The renders are replaced so that isPlaying has a known answer; restoring asks it before
  // requesting a sub stream.
  bob->subRender = std::make_shared<PlayingRender>(true);
  eve->subRender = std::make_shared<PlayingRender>(false);
  cloud_->muteAllRemoteVideoStreams(true);
  settle();
  const Calls muted = TakeCore();
  for (const char* c : {"Cancel(7,2,1)", "Cancel(7,3,1)", "Cancel(7,7,1)", "Cancel(9,2,1)", "Cancel(9,3,1)",
                        "Cancel(9,7,1)"}) {
    // Counted one by one because the order in which the users are visited is not part of the
    // contract.
    EXPECT_EQ(1, std::count(muted.begin(), muted.end(), c)) << c;
  }
  // Two users with a main and a sub report each make 4; the small stream adds none.
  EXPECT_EQ(4u, host_->CountPrefix("status:"));

  cloud_->muteAllRemoteVideoStreams(false);
  settle();
  Calls restored = TakeCore();
  std::sort(restored.begin(), restored.end());
  EXPECT_EQ((Calls{"Down(7,2,1)", "Down(7,7,1)", "Down(9,2,1)"}), restored);
  EXPECT_EQ(2, bob->mainVideoMuted);
}

TEST_F(CloudVideoTest, MuteAllBeforeAnyoneEntersMutesLaterUsers) {
  cloud_->muteAllRemoteVideoStreams(true);
  settle();
  auto bob = std::make_shared<KIVOUserInfo>();
  bob->userId = "bob";
  bob->tinyId = 7;
  bob->strTinyId = "7";
  onQueue([&] { cloud_->onAVMemberEnter(bob); });
  cloud_->startRemoteView("bob", View());
  settleAll();
  const Calls calls = TakeCore();
  EXPECT_EQ(0, std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("Down", 0) == 0; }));
  // The 0 at the end marks the cancel made by starting the view, apart from the mute's own cancels
  // on entering, which end in 1.
  EXPECT_EQ(1, std::count(calls.begin(), calls.end(), "Cancel(7,2,0)"));
  EXPECT_EQ(1, bob->mainVideoMuted);
  EXPECT_EQ(1, bob->subVideoMuted);
}

// ---- Local preview ----

TEST_F(CloudVideoTest, ASecondPreviewStartChangesNothing) {
  auto view = View();
  cloud_->startLocalPreview(true, view);
  cloud_->startLocalPreview(false, View());
  settleAll();
  EXPECT_EQ(Calls{"Add(2)"}, TakeCore());
  // The first parameter of 4006 names the action: 2 for a preview start, 3 for a stop, 1 for a
  // mute and 0 for an unmute. The ignored second start reports nothing.
  EXPECT_EQ(std::vector<std::string>{"4006:2:0:2"}, events_->Take());
  ASSERT_EQ(1u, view->subviews().size());
  EXPECT_EQ(cloud_->_capture->renderView(), view->subviews()[0]);
  EXPECT_TRUE(cloud_->_capture->enableFrontCamera());

  auto moved = View();
  cloud_->updateLocalView(moved);
  settleAll();
  EXPECT_TRUE(view->subviews().empty());
  EXPECT_EQ(1u, moved->subviews().size());

  cloud_->stopLocalPreview();
  settleAll();
  // The small stream is removed too, although the start had added just stream 2.
  EXPECT_EQ((Calls{"Remove(2)", "Remove(3)"}), TakeCore());
  EXPECT_TRUE(moved->subviews().empty());
  EXPECT_EQ(nullptr, cloud_->_capture->renderView());
  cloud_->stopLocalPreview();
  settleAll();
  EXPECT_TRUE(TakeCore().empty());
  // The second stop makes no core call but still reports its event, hence two equal entries.
  EXPECT_EQ((std::vector<std::string>{"4006:3:0:2", "4006:3:0:2"}), events_->Take());
}

TEST_F(CloudVideoTest, LeavingTheRoomStopsThePreview) {
  auto view = View();
  cloud_->startLocalPreview(true, view);
  settleAll();
  TakeCore();
  onQueue([&] {
    cloud_->_param = std::make_shared<KIVOParams>();  // in a room
    cloud_->exitRoomInternalWithStopCapture(true, false, "test");
  });
  settleAll();
  EXPECT_FALSE(cloud_->_startedPreview);
  EXPECT_TRUE(view->subviews().empty());
  EXPECT_EQ(1u, test::LogLines::Count("stopPreview"));
}

TEST_F(CloudVideoTest, ScreenCaptureBlocksThePreviewAndAudienceStillGetsIt) {
  onQueue([&] { cloud_->_startedScreenCapture = true; });
  cloud_->startLocalPreview(true, View());
  settleAll();
  EXPECT_EQ(1u, host_->CountPrefix("warning:4000:Capture is occupied by screen recording"));
  EXPECT_FALSE(cloud_->_startedPreview);
  EXPECT_TRUE(TakeCore().empty());

  onQueue([&] {
    cloud_->_startedScreenCapture = false;
    cloud_->currentRole = 21;
  });
  cloud_->startLocalPreview(true, View());
  settleAll();
  // Unlike the screen capture case, this warning does not refuse the start: the preview runs and
  // the main stream is still added.
  EXPECT_EQ(1u, host_->CountPrefix("warning:6001:ignore video upload for role audience"));
  EXPECT_TRUE(cloud_->_startedPreview);
  EXPECT_EQ(Calls{"Add(2)"}, TakeCore());
}

TEST_F(CloudVideoTest, StoppingWithTheBlackStreamKeepsTheBigStream) {
  json::Object black;
  black["enable"] = json::Value(true);
  black["width"] = json::Value(64);
  onQueue([&] {
    EXPECT_FALSE(cloud_->enableBlackStreamByParams(json::Object()));
    EXPECT_TRUE(cloud_->enableBlackStreamByParams(black));
  });
  settleAll();
  EXPECT_TRUE(cloud_->_capture->enableBlackStreamNal());
  EXPECT_EQ(0u, test::LogLines::Count("setupBlackStreamSize")) << "width alone keeps the size";
  cloud_->startLocalPreview(true, View());
  settleAll();
  TakeCore();
  cloud_->stopLocalPreview();
  settleAll();
  // A normal stop also sends Remove(2). Here stream 2 stays published to carry the black stream,
  // and the small stream alone goes.
  EXPECT_EQ(Calls{"Remove(3)"}, TakeCore());
}

// ---- Local mute and publisher takeover ----

TEST_F(CloudVideoTest, MuteKeepsTheStreamOpenWhilePausePicturesCanBeSent) {
  cloud_->muteLocalVideo(true);
  settleAll();
  // The middle number is 1 while muted without a picture. Once an image is set it becomes 0,
  // because the stream must stay open to carry it; an unmute sends 0 as well.
  EXPECT_EQ(Calls{"Mute(2,1,1)"}, TakeCore());
  EXPECT_EQ(std::vector<std::string>{"4006:1:0:2"}, events_->Take());

  auto image = std::make_shared<KIVOImage>();
  image->width = 2;
  image->height = 2;
  // Four bytes for each of the 2 x 2 pixels, so 16 bytes.
  image->rgba.assign(16, 255);
  cloud_->setVideoMuteImage(image, 5);
  settleAll();
  EXPECT_EQ(Calls{"Mute(2,0,1)"}, TakeCore());

  cloud_->muteLocalVideo(false);
  settleAll();
  EXPECT_EQ(Calls{"Mute(2,0,1)"}, TakeCore());
  EXPECT_EQ(std::vector<std::string>{"4006:0:0:2"}, events_->Take());
}

TEST_F(CloudVideoTest, ASubRoomThatUnmutesTakesTheVideoOverAndTheMainMuteIsIgnored) {
  // The sub-room runs on the main room's queue, so settling that queue covers both. Its core is
  // the second one created, cores_[1].
  auto sub = KIVOCloudImpl::initInternal(cloud_->_queue);
  ASSERT_EQ(2u, cores_.size());
  auto subCore = cores_[1];
  onQueue([&] {
    // With the small video on, stream 3 has to change hands together with stream 2, while the sub
    // stream 7 stays with the main room.
    cloud_->_enableSmallVideo = true;
    cloud_->muteLocalVideo(sub, 0, false);
  });
  settle();
  EXPECT_EQ(sub, cloud_->_currentPublishClouds.get(2));
  EXPECT_EQ(sub, cloud_->_currentPublishClouds.get(3));
  EXPECT_EQ(cloud_, cloud_->_currentPublishClouds.get(7));
  const Calls old = TakeCore();
  EXPECT_EQ(1, std::count(old.begin(), old.end(), "Remove(2)"));
  EXPECT_EQ(1, std::count(old.begin(), old.end(), "Remove(3)"));
  const Calls now = subCore->Calls();
  EXPECT_EQ(1, std::count(now.begin(), now.end(), "Add(2)"));
  EXPECT_EQ(1, std::count(now.begin(), now.end(), "Mute(2,0,1)"));
  subCore->Clear();

  cloud_->muteLocalVideo(true);
  settle();
  // The main room no longer publishes the video, so its mute reaches neither core and its own
  // muted flag stays false.
  EXPECT_TRUE(TakeCore().empty());
  EXPECT_TRUE(subCore->Calls().empty());
  onQueue([&] { EXPECT_FALSE(cloud_->_isVideoMuted); });
  sub->destroyClean();
  // Waits until whatever destroyClean put on the shared queue has run, before the fixture takes
  // the main room down.
  cloud_->_queue->Sync([] {}).wait();
}

// ---- Orientation ----

TEST_F(CloudVideoTest, OutputRotationWaitsForTheGSensorToBeOff) {
  cloud_->setVideoEncoderRotation(1);
  settleAll();
  onQueue([&] { EXPECT_EQ(1, cloud_->_config->outputRotation); });
  cloud_->setLocalViewRotation(2);
  cloud_->setLocalViewFillMode(1);
  cloud_->setGSensorMode(0);
  settleAll();
  EXPECT_EQ(2, cloud_->_capture->rotation());
  EXPECT_EQ(1, cloud_->_capture->renderMode());
  onQueue([&] {
    // Switching the G-sensor mode to 0 leaves the view rotation of 2 in place, both here and on
    // the capture.
    EXPECT_EQ(0, cloud_->_config->gsensorMode);
    EXPECT_EQ(2, cloud_->_config->renderRotation);
  });
}

}  // namespace
}  // namespace kivo::api
