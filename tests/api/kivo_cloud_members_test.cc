// Remote members of the room object: enter, leave and state changes become
// availability callbacks in the right order, first I-frames and jitter
// reports become video status, the status filter drops what is stale, and
// down-stream results switch a member's video type.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/kivo_cloud_test_fixture.h"

namespace kivo::api {
namespace {

using M = KIVOCloudDelegate::Method;

class MembersTest : public CloudTestFixture {
 protected:
  void SetUp() override {
    CloudTestFixture::SetUp();
    // The members' real controllers may report their first (silent) play
    // at any time; these tests are about the member callbacks only.
    host_->methods.reset(static_cast<size_t>(M::kOnFirstAudioFrame));
    onQueue([&] { cloud_->_roomState = 2; });
  }
  static std::shared_ptr<KIVOUserInfo> Member(const std::string& id, uint64_t tinyId, int32_t state,
                                              uint32_t exitReason = 0) {
    auto u = std::make_shared<KIVOUserInfo>();
    u->userId = id;
    u->tinyId = tinyId;
    u->strTinyId = std::to_string(tinyId);
    u->videoState = state;
    u->exitReason = exitReason;
    return u;
  }
  void Enter(const std::string& id, uint64_t tinyId, int32_t state) {
    cloud_->onAVUserListChange({Member(id, tinyId, state)}, {}, {});
    settle();
  }
  void Change(const std::string& id, uint64_t tinyId, int32_t state) {
    cloud_->onAVUserListChange({}, {}, {Member(id, tinyId, state)});
    settle();
  }
  void FirstFrame(uint64_t tinyId, KivoStreamType type = KivoStreamTypeBigVideo) {
    cloud_->onRecvFirstVideo(&tinyId, type);
    settle();
  }
  // The jitter buffer's report for a member (decimal tiny id).
  void Jitter(uint64_t tinyId, int32_t status, int32_t reason) {
    cloud_->OnRemoteVideoStatusUpdated(std::to_string(tinyId), KivoStreamTypeBigVideo, status, reason);
    settle();
  }
  std::vector<std::string> TakeEvents() {
    auto e = host_->Events();
    host_->Clear();
    return e;
  }
};

TEST_F(MembersTest, EnterReportsTheMemberThenWhatItSends) {
  struct Case {
    int32_t state;
    std::vector<std::string> events;
  } cases[] = {
      {8, {"enter:bob", "audio:bob:1"}},
      {8 + 64, {"enter:bob"}},  // audio muted by the sender
      {4, {"enter:bob", "sub:bob:1"}},
      {4 + 32, {"enter:bob"}},
      {0, {"enter:bob"}},
  };
  for (const Case& c : cases) {
    Enter("bob", 7, c.state);
    EXPECT_EQ(c.events, TakeEvents()) << c.state;
    ASSERT_TRUE(cloud_->_roomInfo->userForId(std::string("bob")));
    cloud_->onAVUserListChange({}, {Member("bob", 7, c.state)}, {});
    settle();
    host_->Clear();
  }
}

TEST_F(MembersTest, LeavingTellsWhatStoppedBeforeTheExit) {
  Enter("bob", 7, 8 + 4);
  host_->Clear();
  cloud_->onAVUserListChange({}, {Member("bob", 7, 8 + 4, 3)}, {});
  settle();
  EXPECT_EQ((std::vector<std::string>{"audio:bob:0", "sub:bob:0", "exit:bob:3"}), host_->Events());
  EXPECT_FALSE(cloud_->_roomInfo->userForId(std::string("bob")));
}

TEST_F(MembersTest, MemberListsOutsideARoomAreDropped) {
  onQueue([&] { cloud_->_roomState = 0; });
  Enter("bob", 7, 8);
  EXPECT_TRUE(host_->Events().empty());
  EXPECT_EQ(1u, Lines::Count("user list change while not in a room"));
  // The whole list neither: a list the core delivers after the exit says
  // nothing about a room the host is in.
  cloud_->onWholeUserListChange({Member("bob", 7, 0), Member("carol", 8, 0)}, {Member("dave", 9, 0, 2)});
  settle();
  EXPECT_TRUE(host_->Events().empty());
  EXPECT_EQ(1u, Lines::Count("user list while not in a room"));
}

TEST_F(MembersTest, TheWholeListReportsOnlyRemoteUsersWhileInTheRoom) {
  onQueue([&] { cloud_->_roomInfo->userId = "alice"; });
  // The core's whole list names everyone in the room, the local user too.
  cloud_->onWholeUserListChange({Member("alice", 5, 0), Member("bob", 7, 0), Member("carol", 8, 0)},
                                {Member("alice", 5, 0, 1), Member("dave", 9, 0, 2)});
  settle();
  EXPECT_EQ((std::vector<std::string>{"roomEnter:bob", "roomEnter:carol", "roomLeave:dave:2"}), host_->Events());
  host_->Clear();

  // Left (the exit clears the room state): a list that arrives after the
  // exit gives no event at all.
  onQueue([&] { cloud_->_roomState = 0; });
  cloud_->onWholeUserListChange({Member("alice", 5, 0), Member("bob", 7, 0)}, {Member("carol", 8, 0, 0)});
  cloud_->onAVUserListChange({Member("erin", 10, 8)}, {}, {});
  settle();
  for (const std::string& e : host_->Events()) {
    EXPECT_TRUE(e.rfind("roomEnter:", 0) != 0 && e.rfind("roomLeave:", 0) != 0 && e.rfind("enter:", 0) != 0)
        << "member event after the exit: " << e;
  }
}

TEST_F(MembersTest, ManualVideoReceiveReportsAvailabilityAtOnce) {
  onQueue([&] { cloud_->_recvMode = 2; });
  Enter("bob", 7, 9);
  EXPECT_EQ((std::vector<std::string>{"enter:bob", "audio:bob:1", "video:bob:1"}), TakeEvents());
  FirstFrame(7);
  EXPECT_EQ((std::vector<std::string>{"status:bob:0:1:3", "video:bob:1"}), TakeEvents());

  Change("bob", 7, 25);  // main video muted by the sender while playing
  EXPECT_EQ((std::vector<std::string>{"status:bob:0:0:6", "video:bob:0"}), TakeEvents());
  Change("bob", 7, 9);
  EXPECT_EQ((std::vector<std::string>{"video:bob:1"}), TakeEvents());
  FirstFrame(7);
  EXPECT_EQ((std::vector<std::string>{"status:bob:0:1:5"}), TakeEvents());
}

TEST_F(MembersTest, AutomaticVideoReceiveWaitsForTheFirstIFrame) {
  onQueue([&] { cloud_->_recvMode = 1; });
  Enter("bob", 7, 9);
  EXPECT_EQ((std::vector<std::string>{"enter:bob", "audio:bob:1"}), TakeEvents());
  Change("bob", 7, 25);
  Change("bob", 7, 9);
  EXPECT_TRUE(TakeEvents().empty());
  FirstFrame(7);
  EXPECT_EQ((std::vector<std::string>{"status:bob:0:1:3", "video:bob:1"}), TakeEvents());
  FirstFrame(7);  // a second first frame gives no availability
  EXPECT_TRUE(TakeEvents().empty());
  Change("bob", 7, 25);
  EXPECT_EQ((std::vector<std::string>{"status:bob:0:0:6", "video:bob:0"}), TakeEvents());
  // Reports about unknown members are dropped.
  FirstFrame(99);
  Jitter(99, 2, 1);
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(MembersTest, StatusFilterPassesOnlyRealChanges) {
  onQueue([&] { cloud_->_recvMode = 1; });
  Enter("bob", 7, 9);
  Jitter(7, 2, 1);  // a stall before anything played
  FirstFrame(7);
  TakeEvents();
  struct Step {
    int32_t status, reason;
    bool passes;
  } steps[] = {
      {1, 3, false},  // equal to the last status
      {1, 2, false},  // a recovery while playing
      {2, 1, true},   // the stall while playing
      {1, 3, false},  // a first frame while stalled
      {1, 2, true},   // the recovery after the stall
      {2, 2, false},  // a "recovery" into a stall
  };
  for (const Step& s : steps) {
    Jitter(7, s.status, s.reason);
    const auto events = TakeEvents();
    const std::string want = "status:bob:0:" + std::to_string(s.status) + ":" + std::to_string(s.reason);
    EXPECT_EQ(s.passes ? std::vector<std::string>{want} : std::vector<std::string>{}, events)
        << s.status << "/" << s.reason;
  }
}

TEST_F(MembersTest, NoAvailabilityReceiverSkipsTheBookkeeping) {
  host_->methods.reset(static_cast<size_t>(M::kOnUserAudioAvailable));
  host_->methods.reset(static_cast<size_t>(M::kOnUserVideoAvailable));
  host_->methods.reset(static_cast<size_t>(M::kOnUserSubStreamAvailable));
  onQueue([&] { cloud_->_recvMode = 2; });
  Enter("bob", 7, 9 + 4);
  Change("bob", 7, 25);  // main video muted, sub stream gone
  auto bob = cloud_->_roomInfo->userForId(std::string("bob"));
  ASSERT_TRUE(bob);
  EXPECT_EQ(0, bob->lastMainVideoStatusChangeOperation);
  EXPECT_EQ(0, bob->lastSubVideoStatusChangeOperation);
  EXPECT_EQ(25, bob->videoState);  // the state word is still taken over
  for (const auto& e : host_->Events()) {
    EXPECT_TRUE(e.rfind("audio:", 0) != 0 && e.rfind("video:", 0) != 0 && e.rfind("sub:", 0) != 0) << e;
  }
}

TEST_F(MembersTest, AMuteChosenBeforeEnteringIsAppliedOnEnter) {
  cloud_->muteRemoteAudio("bob", true);
  settle();
  EXPECT_TRUE(core_->Calls().empty());
  Enter("bob", 7, 8);
  EXPECT_EQ((std::vector<std::string>{"Cancel(7,1,1)"}), core_->Calls());
  EXPECT_EQ(1, cloud_->_roomInfo->userForId(std::string("bob"))->audioMuted);
}

TEST_F(MembersTest, DownStreamResultSwitchesTheVideoType) {
  auto bob = AddUser("bob", 7);
  auto render = std::make_shared<LevelRender>();
  bob->setRender(render);
  render->KIVORemoteStreamRender::setStreamType(KivoStreamTypeBigVideo);
  cloud_->onRequestDownStream(0, "", 7, KivoStreamTypeSmallVideo);
  cloud_->onRequestDownStream(0, "", 7, KivoStreamTypeSmallVideo);  // already on it
  cloud_->onRequestDownStream(0, "", 99, KivoStreamTypeSmallVideo);  // unknown: dropped
  cloud_->onRequestDownStream(0, "", 7, KivoStreamTypeAudio);
  settle();
  EXPECT_EQ((std::vector<std::string>{"stopVideo", "type(3)", "startVideo"}), render->Calls());
  EXPECT_TRUE(host_->Events().empty());

  // A failed stream is the host's error only when it views that stream:
  // the room's removal of video it was sent unasked (-3310) is not.
  struct Failure {
    bool viewsMain, viewsSub;
    int code;
    KivoStreamType type;
    size_t errors;
  } failures[] = {
      {false, false, -3310, KivoStreamTypeBigVideo, 0},
      {false, false, -3310, KivoStreamTypeSmallVideo, 0},
      {false, false, -3310, KivoStreamTypeSubVideo, 0},
      {true, false, -3310, KivoStreamTypeBigVideo, 1},
      {true, false, -3310, KivoStreamTypeSubVideo, 0},
      {false, true, -2, KivoStreamTypeSubVideo, 1},
      {true, false, -1, KivoStreamTypeBigVideo, 1},
  };
  for (const Failure& f : failures) {
    host_->Clear();
    onQueue([&] {
      bob->startsRenderMainStream = f.viewsMain;
      bob->startsRenderSubStream = f.viewsSub;
    });
    cloud_->onRequestDownStream(f.code, "Request failed", 7, f.type);
    settle();
    EXPECT_EQ(f.errors, host_->CountPrefix("error:")) << f.code << " type " << f.type << " main " << f.viewsMain;
  }
  // A request failure that names no member (the sub-stream list) is the
  // host's own.
  host_->Clear();
  cloud_->onRequestDownStream(-2, "no sub", 0, KivoStreamTypeSubVideo);
  settle();
  EXPECT_EQ(1u, host_->CountPrefix("error:"));

  // A member without a controller gets one on the type asked for.
  auto carol = AddUser("carol", 8);
  cloud_->onRequestDownStream(0, "", 8, KivoStreamTypeSmallVideo);
  settle();
  ASSERT_TRUE(carol->render());
  EXPECT_EQ(KivoStreamTypeSmallVideo, carol->render()->streamType());
}

TEST_F(MembersTest, KeyFrameRequestsReadTheWholeUnsignedRange) {
  cloud_->onRequestKeyFrame("18446744073709551615", KivoStreamTypeBigVideo);
  cloud_->onRequestKeyFrame("9223372036854775808", KivoStreamTypeSubVideo);
  for (const char* bad : {"", "-1", "12x", "18446744073709551616", " 5"}) {
    cloud_->onRequestKeyFrame(bad, KivoStreamTypeBigVideo);
  }
  settle();
  EXPECT_EQ((std::vector<std::string>{"KeyFrame(18446744073709551615,2)", "KeyFrame(9223372036854775808,7)"}),
            core_->Calls());
  EXPECT_EQ(5u, Lines::Count("key frame request for bad tiny id dropped"));
}

TEST_F(MembersTest, NoticesNameTheMemberAndErrorsReachTheHost) {
  AddUser("bob", 7);
  cloud_->onNotify(7, KivoStreamTypeAudio, 0, "fine");
  cloud_->onNotify(7, KivoStreamTypeAudio, -1301, "broken");
  settle();
  EXPECT_EQ((std::vector<std::string>{"error:-1301:broken"}), host_->Events());
  EXPECT_EQ(std::optional<std::string>("bob"), cloud_->_userIDFromTinyID("7"));
  EXPECT_EQ(std::nullopt, cloud_->_userIDFromTinyID("8"));
}

}  // namespace
}  // namespace kivo::api
