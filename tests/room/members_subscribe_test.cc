// Remote members and subscriptions of the room core: the member-list merge
// (filters, reports and their order, subscriptions by receive mode, state
// changes, empty lists), the roster's sequence rules, the request and
// cancel operations, the collapsed set-video-receive list, the time-out
// check on a fake clock, and a stress run of merges against the receive
// dispatch (meant for ThreadSanitizer builds too).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine/audio_engine.h"
#include "base/sink/encoder_sinks.h"
#include "base/sink/zvc_sink_manager.h"
#include "base/time/zvc_clock.h"
#include "room/in_room_fixture.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "room/log_lines.h"
#include "room/recording_delegate.h"
#include "support/test_support.h"
#include "transport/udt_test_packets.h"

namespace zvmorvik {
namespace {

using kivo::test::FakeSignalingFactory;
using kivo::test::MakeAudioPacket;
using kivo::test::RecordingDelegate;
using kivo::test::WaitUntil;
using room_test::LogLines;

// Tiny id of the local user. The remote members in these tests are mostly 7 and 8, so an entry
// with this number is always the core's own.
constexpr uint64_t kSelf = 99;

// The state bits used in these tests are 0x01 for big video, 0x02 for small, 0x04 for sub video,
// 0x08 for audio, 0x10 for a muted big video and 0x80 for PK. So 0x0B is a user who publishes
// audio, big and small video.
JQ_AccountInfo Entry(uint64_t tinyId, const std::string& userId, uint32_t state) {
  JQ_AccountInfo entry;
  entry.uint64_tinyid = tinyId;
  entry.str_userid = userId;
  entry.uint32_stream_bits = state;
  return entry;
}

// In the tests below action 1 brings a user into the roster and action 2 takes them out.
JQ_SyncUserState SyncState(uint64_t tinyId, const std::string& userId, uint32_t action) {
  JQ_SyncUserState state;
  state.uint64_tinyid = tinyId;
  state.str_userid = userId;
  state.uint32_action = action;
  return state;
}

// Counts how often a video encoder would be asked for a key frame. The counter is atomic because
// the test reads it from outside the core's work loop.
class RecordingRps : public IVideoRPSCtrl {
 public:
  void OnRequestIFrame() override { ++requests; }
  std::atomic<int> requests{0};
};

class MembersTest : public room_test::InRoomTest {
 protected:
  // The audio engine is a process-wide singleton, so it is reset here and once more in TearDown to
  // keep streams of one test out of the next.
  void SetUp() override {
    audio::AudioEngine::GetInstance()->ResetForTesting();
    EnterCore(kSelf, [this](KIVONetworkImpl& self) {
      _KIVONetworkEnterRoomParam enter;
      enter.recvMode = RecvMode();
      self.setEnterParamForTesting(enter);
      self.userListManager()->start(kSelf);  // as a successful entry does
    });
  }
  void TearDown() override {
    InRoomTest::TearDown();
    audio::AudioEngine::GetInstance()->ResetForTesting();
  }
  // Called while SetUp runs, so a derived fixture can choose another mode before the first merge.
  // Mode 1 subscribes to audio and big video by itself; modes 4 and 0 subscribe to nothing.
  virtual uint32_t RecvMode() const { return 1; }
  // Calls the merge directly, whereas Push goes through the receive handler with its state check.
  // Passing the list by reference relies on OnWork returning only after the task has run; an empty
  // OnWork elsewhere in the tests waits for queued work in the same way.
  void Merge(const std::vector<JQ_AccountInfo>& list) {
    OnWork([&](KIVONetworkImpl& self) { self.MergeAVUserList(list, false); });
  }
  // Takes a pointer, so that a test can also pass the missing list that the handler treats as an
  // empty room.
  void Push(const std::vector<JQ_AccountInfo>* list) {
    OnWork([&](KIVONetworkImpl& self) { self.onReceiveUserListPush(0, "OK", list); });
  }
  // Matches the beginning of the recorded text. "on" therefore selects every such callback, while
  // "onAVUserListChange([],[" selects only reports in which nobody entered.
  std::vector<std::string> Calls(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : delegate_->record()->Entries()) {
      if (e.call.rfind(prefix, 0) == 0) out.push_back(e.call);
    }
    return out;
  }
  int SignalingCalls(const std::string& name) {
    int n = 0;
    for (const auto& c : fakes_.last()->calls()) n += c.name == name;
    return n;
  }
  // Returns a default record for an unknown id, so zero bits alone do not prove that the user is a
  // member.
  KIVONetworkImpl::_UserInfo Member(uint64_t tinyId) {
    for (const auto& m : core().membersSnapshot()) {
      if (m.tinyId == tinyId) return m;
    }
    return {};
  }
  // True as soon as the stream object exists, whether or not its data has been requested.
  bool HasStream(uint64_t tinyId, KivoStreamType type) { return core().downStreamOf(tinyId, type) != nullptr; }
  // Zero has two meanings: there is no such stream, or it exists but was never requested. Tests
  // combine this with HasStream where the difference matters.
  uint64_t ReqTick(uint64_t tinyId, KivoStreamType type) {
    KIVONetworkImpl::_DownStreamInfo info;
    return core().downStreamInfoOf(tinyId, type, &info) ? info.reqTick : 0;
  }

};

TEST_F(MembersTest, MergeFiltersEntriesAndNormalisesThem) {
  // Only the local user: no member, no report, no subscription.
  Merge({Entry(kSelf, "u", 0x08)});
  EXPECT_TRUE(core().membersSnapshot().empty());
  EXPECT_TRUE(Calls("onAVUserListChange").empty());
  EXPECT_EQ(core().downStreamCount(), 0u);
  // The local entry is kept out of the member list, but its state is still taken over.
  EXPECT_EQ(core().selfAccount().state, 0x08u);

  // Two of the four entries survive: the local user and tiny id 0 are dropped, and the two others
  // keep the order of the list.
  Merge({Entry(kSelf, "u", 0x08), Entry(0, "zero", 0x08), Entry(7, "", 0x83), Entry(8, "eight", 0x08)});
  const auto members = core().membersSnapshot();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].userId, "7");  // empty id: the decimal tiny id
  EXPECT_EQ(members[0].state, 0x81u);  // PK clears small video
  EXPECT_EQ(members[0].recvBits, 0x8u | 0x1u);
  // recvBits holds what the receive mode wants, not what is published: user 8 sends audio only,
  // yet the big-video bit is recorded. No big-video stream is created for them, as the checks
  // below show.
  EXPECT_EQ(members[1].recvBits, 0x8u | 0x1u);
  EXPECT_EQ(Calls("onAVUserListChange([").back(), "onAVUserListChange([7:7:81,8:eight:8],[],[])");
  // Audio is requested for both; big video only where it is published.
  EXPECT_NE(ReqTick(7, KivoStreamTypeAudio), 0u);
  EXPECT_NE(ReqTick(8, KivoStreamTypeAudio), 0u);
  EXPECT_TRUE(HasStream(7, KivoStreamTypeBigVideo));
  EXPECT_EQ(ReqTick(7, KivoStreamTypeBigVideo), 0u);
  EXPECT_FALSE(HasStream(8, KivoStreamTypeBigVideo));
  EXPECT_EQ(LogLines::Count("Remote-KIVONetwork: Enter UserList: [7|7|PK----Vbig--][eight|8|----A---]"), 1);
  // The dump shows the list as received (the empty id stays empty).
  EXPECT_EQ(LogLines::Count("KIVONetwork: dump avuser  [7] state:83"), 1);
}

class NothingAutomaticTest : public MembersTest {
  uint32_t RecvMode() const override { return 4; }
};

// The user publishes audio and big video, so only the receive mode can be the reason that nothing
// is subscribed.
TEST_F(NothingAutomaticTest, EnteredUsersAreReportedButNotSubscribed) {
  Merge({Entry(7, "seven", 0x09)});
  EXPECT_EQ(Calls("onAVUserListChange([").back(), "onAVUserListChange([7:seven:9],[],[])");
  EXPECT_EQ(Member(7).recvBits, 0u);
  EXPECT_EQ(core().downStreamCount(), 0u);
}

// Covers three pushes in a row: a list with two new users, the same list again, and no list at
// all. The counters and reports have to move on the first and the third only.
TEST_F(MembersTest, IdenticalListsAreSilentAndAnEmptyPushEmptiesTheRoom) {
  auto big = std::make_shared<RecordingRps>();
  auto sub = std::make_shared<RecordingRps>();
  ZVCSinkManager::Instance()->Reg(SINK_VIDEO_RPS_CTRL, std::static_pointer_cast<IVideoRPSCtrl>(big), kSinkLocalUserID, 2, 0);
  ZVCSinkManager::Instance()->Reg(SINK_VIDEO_RPS_CTRL, std::static_pointer_cast<IVideoRPSCtrl>(sub), kSinkLocalUserID, 7, 0);
  const std::vector<JQ_AccountInfo> list = {Entry(7, "seven", 0x09), Entry(8, "eight", 0x08)};
  Push(&list);
  // Two users entered with one push, but each video stream is asked for a key frame only once.
  EXPECT_EQ(big->requests.load(), 1);  // someone new watches
  EXPECT_EQ(sub->requests.load(), 1);
  const size_t reports = Calls("onAVUserListChange").size();
  // Cleared so that the missing dump line below speaks for the second push alone.
  LogLines::Clear();
  Push(&list);
  EXPECT_EQ(Calls("onAVUserListChange").size(), reports);
  EXPECT_EQ(LogLines::Count("dump avuser"), 0);
  EXPECT_EQ(big->requests.load(), 1);
  // Three streams: audio and big video of user 7, and audio of user 8.
  EXPECT_EQ(core().downStreamCount(), 3u);

  Push(nullptr);  // no list: everybody left
  EXPECT_EQ(LogLines::Count("KIVONetwork: recv user list nullptr"), 1);
  EXPECT_TRUE(core().membersSnapshot().empty());
  EXPECT_EQ(Calls("onAVUserListChange([],[").back(), "onAVUserListChange([],[7:seven:9,8:eight:8],[])");
  // Four cancel callbacks come for each user who leaves, even though 7 had only two streams and 8
  // had one.
  EXPECT_EQ(Calls("onCancelDownStream:7:").size(), 4u);
  EXPECT_EQ(Calls("onCancelDownStream:8:").size(), 4u);
  EXPECT_EQ(core().downStreamCount(), 0u);
  EXPECT_EQ(core().receiveLoopCount(), 0u);
  EXPECT_EQ(big->requests.load(), 2);
  EXPECT_EQ(sub->requests.load(), 2);
  // The sink manager is process-wide, so the two recorders are taken out again before the next
  // test.
  ZVCSinkManager::Instance()->Unreg(SINK_VIDEO_RPS_CTRL, kSinkLocalUserID, 2);
  ZVCSinkManager::Instance()->Unreg(SINK_VIDEO_RPS_CTRL, kSinkLocalUserID, 7);
}

// Below entering a roster push is dropped. After a leave (idle) it is a push
// the service sent before it took the quit, another member's leave crossing
// ours at the end of a call: logged, but not as an error.
TEST_F(MembersTest, PushesBelowEnteringAreDropped) {
  const struct {
    uint32_t state;
    ZVELogLevel level;
  } cases[] = {{KIVONetworkImpl::Statu_RequestingAccIP, kLevelError}, {KIVONetworkImpl::Statu_Idle, kLevelInfo}};
  for (const auto& c : cases) {
    LogLines::Clear();
    // Sets the state directly, without going through the steps that normally lead to it, so each
    // case tests the handler's check alone.
    OnWork([&](KIVONetworkImpl& self) { self.setStateForTesting(c.state); });
    const std::vector<JQ_AccountInfo> list = {Entry(7, "seven", 0x08)};
    Push(&list);
    const std::string line = "KIVONetwork: recv user list push, but statu[" + std::to_string(c.state) + "] error!!!";
    EXPECT_EQ(LogLines::CountAt(c.level, line), 1) << c.state;
    // Together with the count at the expected level this shows that the line was written once and
    // at no other level.
    EXPECT_EQ(LogLines::Count(line), 1) << c.state;
    EXPECT_TRUE(core().membersSnapshot().empty()) << c.state;
  }
}

// Compares the complete list of callbacks, so an extra or swapped report fails too. One push leads
// to an empty member report, then the roster entry with state 0, and last the member with the
// pushed state 8.
TEST_F(MembersTest, AUserUnknownToTheRosterIsReportedThreeTimesInOrder) {
  const std::vector<JQ_AccountInfo> list = {Entry(7, "seven", 0x08)};
  Push(&list);
  EXPECT_EQ(Calls("on"), (std::vector<std::string>{"onAVUserListChange([],[],[])",
                                                  "onWholeUserListChange([7:seven:0],[])",
                                                  "onAVUserListChange([7:seven:8],[],[])"}));
}

TEST_F(MembersTest, StateChangesMoveBetweenBigAndSmall) {
  Merge({Entry(7, "seven", 0x09)});
  ASSERT_TRUE(HasStream(7, KivoStreamTypeBigVideo));
  // 0x0B adds small video to audio and big. A better stream is already being received, so the wish
  // stays 0x9 and no new request goes out.
  Merge({Entry(7, "seven", 0x0B)});  // small appears: stays on big
  EXPECT_EQ(Member(7).recvBits, 0x9u);
  EXPECT_TRUE(HasStream(7, KivoStreamTypeBigVideo));
  EXPECT_FALSE(HasStream(7, KivoStreamTypeSmallVideo));
  EXPECT_EQ(Calls("onAVUserListChange([],[],[").back(), "onAVUserListChange([],[],[7:seven:B])");
  EXPECT_EQ(SignalingCalls("requestSetVideoReceive"), 0);

  Merge({Entry(7, "seven", 0x0A)});  // big gone: moves to small, list follows
  EXPECT_EQ(Member(7).recvBits, 0xAu);
  EXPECT_FALSE(HasStream(7, KivoStreamTypeBigVideo));
  EXPECT_TRUE(HasStream(7, KivoStreamTypeSmallVideo));
  // The list is sent a little later so that changes can be collected; the test has to wait for it
  // instead of checking at once.
  ASSERT_TRUE(WaitUntil([&] { return SignalingCalls("requestSetVideoReceive") == 1; }));
  EXPECT_EQ(SignalingCalls("requestVideoData"), 1);
  EXPECT_EQ(fakes_.last()->lastSetVideoReceive(), (std::vector<std::pair<uint64_t, uint32_t>>{{7, 0xA}}));
}

// An increment counts only if its number is exactly one above the current one. Starting from 5,
// the test sends 5 (old), 7 (a gap) and then 6, which is the only one to bring user 8 in.
TEST_F(MembersTest, RosterTakesOnlyTheNextSequence) {
  auto roster = core().userListManager();
  ASSERT_TRUE(roster);
  OnWork([&](KIVONetworkImpl& self) {
    JQ_C2SWholeSyncRoomRes whole;
    whole.uint32_sync_seq = 5;
    whole.rpt_sync_user_state = {SyncState(7, "seven", 1)};
    self.onRequestWholeSyncUserList(0, whole);
  });
  EXPECT_EQ(roster->seq(), 5u);
  EXPECT_EQ(Calls("onWholeUserListChange"), std::vector<std::string>{"onWholeUserListChange([7:seven:0],[])"});
  // Sends one increment for a user named after the id, such as "user8". The number is passed in,
  // so that a test can send old and skipped ones.
  auto inc = [&](uint64_t id, uint32_t action, uint32_t seq) {
    const JQ_SyncUserState state = SyncState(id, "user" + std::to_string(id), action);
    OnWork([&](KIVONetworkImpl& self) { self.onReceiveIncSyncUserStatusPush(0, "", &state, seq); });
  };
  inc(8, 1, 5);  // not above 5
  inc(8, 1, 7);  // skips 6
  EXPECT_EQ(roster->seq(), 5u);
  EXPECT_EQ(roster->users().count(8), 0u);
  inc(8, 1, 6);
  EXPECT_EQ(roster->seq(), 6u);
  EXPECT_EQ(Calls("onWholeUserListChange").back(), "onWholeUserListChange([8:user8:0],[])");
  const size_t reports = Calls("on").size();
  inc(kSelf, 2, 7);  // about the local user: taken, nothing changes
  // The number advances even though no report follows; otherwise the next increment, 8, would look
  // like a gap and be refused.
  EXPECT_EQ(roster->seq(), 7u);
  EXPECT_EQ(Calls("on").size(), reports);

  // Whole lists with an old number or a non-zero field 2 are ignored.
  for (const auto& [seq, flag] : {std::pair<uint32_t, uint32_t>{7, 0}, {9, 1}}) {
    OnWork([&](KIVONetworkImpl& self) {
      JQ_C2SWholeSyncRoomRes whole;
      whole.uint32_sync_seq = seq;
      whole.uint32_sync_flag = flag;
      self.onRequestWholeSyncUserList(0, whole);
    });
  }
  // The two ignored lists contain no users, so accepting either one would have emptied the roster.
  EXPECT_EQ(roster->users().size(), 2u);
  EXPECT_EQ(roster->seq(), 7u);

  // A member that leaves the roster leaves the member list too.
  Merge({Entry(8, "user8", 0x08)});
  ASSERT_TRUE(HasStream(8, KivoStreamTypeAudio));
  // Leaving the roster also removes the member and the audio stream, and both lists report the
  // departure with the last known state 8.
  inc(8, 2, 8);
  EXPECT_TRUE(core().membersSnapshot().empty());
  EXPECT_EQ(Calls("onAVUserListChange([],[").back(), "onAVUserListChange([],[8:user8:8],[])");
  EXPECT_EQ(Calls("onWholeUserListChange").back(), "onWholeUserListChange([],[8:user8:8])");
  EXPECT_FALSE(HasStream(8, KivoStreamTypeAudio));
}

// Tiny id 0 names nobody: a whole list, an increment or a member-list push
// naming it reports no member (the host would see an entry of user "").
TEST_F(MembersTest, TinyIdZeroNeverReachesTheRoster) {
  auto roster = core().userListManager();
  ASSERT_TRUE(roster);
  OnWork([&](KIVONetworkImpl& self) {
    JQ_C2SWholeSyncRoomRes whole;
    whole.uint32_sync_seq = 5;
    whole.rpt_sync_user_state = {SyncState(0, "", 1), SyncState(7, "seven", 1)};
    self.onRequestWholeSyncUserList(0, whole);
  });
  const JQ_SyncUserState zero = SyncState(0, "", 1);
  // 6 is the number the roster expects next, so the sequence rule cannot be what stops this entry.
  OnWork([&](KIVONetworkImpl& self) { self.onReceiveIncSyncUserStatusPush(0, "", &zero, 6); });
  const std::vector<JQ_AccountInfo> list = {Entry(0, "", 0x08)};
  Push(&list);
  EXPECT_EQ(roster->users().count(0), 0u);
  // Exactly one report, from the whole list and with user 7 only: neither the increment nor the
  // push has added another.
  EXPECT_EQ(Calls("onWholeUserListChange"), std::vector<std::string>{"onWholeUserListChange([7:seven:0],[])"});
}

TEST_F(MembersTest, RequestDownStreamRules) {
  // Replaces the fixture's mode 1, so each stream that appears below was asked for by the test.
  OnWork([](KIVONetworkImpl& self) {
    self.setEnterParamForTesting(_KIVONetworkEnterRoomParam());  // recvMode 0: nothing automatic
  });
  Merge({Entry(7, "seven", 0x08), Entry(8, "eight", 0x01)});
  // With the last argument false the wanted video type is only remembered; no bit is set and no
  // stream is made.
  network_->RequestDownStream(7, KivoStreamTypeBigVideo, false);
  OnWork([](KIVONetworkImpl&) {});
  EXPECT_EQ(Member(7).reqVideoType, 2u);
  EXPECT_EQ(Member(7).recvBits, 0u);
  EXPECT_EQ(core().downStreamCount(), 0u);

  network_->RequestDownStream(7, KivoStreamTypeBigVideo, true);  // published or not
  OnWork([](KIVONetworkImpl&) {});
  EXPECT_EQ(Member(7).recvBits, 0x1u);
  EXPECT_NE(ReqTick(7, KivoStreamTypeBigVideo), 0u);

  network_->RequestDownStream(8, KivoStreamTypeSmallVideo, true);  // 8 publishes big only
  OnWork([](KIVONetworkImpl&) {});
  // The wish and the request differ: 0x2 records that small video was asked for, but user 8
  // publishes only big video, so that is the stream requested. The list sent to the service names
  // the big one too, as {8, 0x1}.
  EXPECT_EQ(Member(8).recvBits, 0x2u);
  EXPECT_NE(ReqTick(8, KivoStreamTypeBigVideo), 0u);
  EXPECT_FALSE(HasStream(8, KivoStreamTypeSmallVideo));
  ASSERT_TRUE(WaitUntil([&] { return SignalingCalls("requestSetVideoReceive") == 1; }));
  EXPECT_EQ(fakes_.last()->lastSetVideoReceive(), (std::vector<std::pair<uint64_t, uint32_t>>{{7, 0x1}, {8, 0x1}}));
  network_->RequestDownStream(1234, KivoStreamTypeAudio, true);  // not a member
  OnWork([](KIVONetworkImpl&) {});
  EXPECT_FALSE(HasStream(1234, KivoStreamTypeAudio));
}

TEST_F(MembersTest, CancelRulesAndOneListForManyChanges) {
  // 0x19 is audio, big video and the mute bit; 0x0D is audio, sub video and big video. Both users
  // start with the automatic 0x9.
  Merge({Entry(7, "seven", 0x19), Entry(8, "eight", 0x0D)});  // 7: big muted
  ASSERT_EQ(Member(7).recvBits, 0x9u);
  network_->CancelDownStream(7, KivoStreamTypeBigVideo, false);  // muted: stays recorded
  network_->CancelDownStream(7, KivoStreamTypeAudio, false);      // audio always goes
  OnWork([](KIVONetworkImpl&) {});
  EXPECT_EQ(Member(7).recvBits, 0x1u);
  EXPECT_FALSE(HasStream(7, KivoStreamTypeAudio));
  EXPECT_EQ(SignalingCalls("requestSetVideoReceive"), 0);  // without muteStream no list

  // Five changes inside 100 ms: one video-data request and one list.
  OnWork([](KIVONetworkImpl& self) {
    // All five calls run inside one task, so nothing can be sent between them. The result is audio
    // back for 7, giving 0x9, while 8 gains sub video, loses and regains big and loses audio,
    // giving 0x5.
    self.RequestDownStream(8, KivoStreamTypeSubVideo, true);
    self.RequestDownStream(7, KivoStreamTypeAudio, true);
    self.CancelDownStream(8, KivoStreamTypeBigVideo, true);
    self.RequestDownStream(8, KivoStreamTypeBigVideo, true);
    self.CancelDownStream(8, KivoStreamTypeAudio, true);
  });
  ASSERT_TRUE(WaitUntil([&] { return SignalingCalls("requestSetVideoReceive") == 1; }));
  // Starts at 1, so the zero expected below must really have come from the core.
  uint32_t pending = 1;
  OnWork([&](KIVONetworkImpl& self) { pending = self.periodTaskIds()[1]; });
  EXPECT_EQ(pending, 0u);  // no further list is waiting
  EXPECT_EQ(SignalingCalls("requestSetVideoReceive"), 1);
  EXPECT_EQ(SignalingCalls("requestVideoData"), 1);
  EXPECT_EQ(fakes_.last()->lastVideoDataFlag(), 1u);  // someone's sub video is received
  EXPECT_EQ(fakes_.last()->lastSetVideoReceive(),
            (std::vector<std::pair<uint64_t, uint32_t>>{{7, 0x9}, {8, 0x5}}));
}

class TimeoutTest : public MembersTest {
 protected:
  // The fake clock goes in before the core is entered, so that all its times come from one source.
  // Mode 0 then makes sure that a stream created by a packet counts as unrequested.
  void SetUp() override {
    SetClockSourceForTesting(&clock_);
    MembersTest::SetUp();
    OnWork([](KIVONetworkImpl& self) { self.setEnterParamForTesting(_KIVONetworkEnterRoomParam()); });
  }
  // The core is taken down before the real clock returns, so it does not see time jump between the
  // two sources.
  void TearDown() override {
    MembersTest::TearDown();
    SetClockSourceForTesting(nullptr);
  }
  void Check() { OnWork([](KIVONetworkImpl& self) { self.CheckRequestVideoTimeout(); }); }
  // Feeds one audio packet through the normal receive path; the first one creates the stream even
  // though nobody requested it.
  void Audio(uint64_t tinyId) {
    core().OnRecvUDT(kivo::test::Fresh(MakeAudioPacket(tinyId)), sockaddr_storage{}, tinyId, KivoStreamTypeAudio, 1);
  }
  FakeClock clock_;
};

TEST_F(TimeoutTest, UnrequestedAudioGoesFiveSecondsAfterItsFirstPacketWithoutReport) {
  Merge({Entry(7, "seven", 0x08)});
  Audio(7);
  ASSERT_TRUE(HasStream(7, KivoStreamTypeAudio));
  // A packet arrives in every round, so silence cannot be what ends the stream. After the fifth
  // round exactly 5000 ms have passed and it is still there; one more millisecond removes it.
  for (int i = 0; i < 5; ++i) {
    clock_.AdvanceMs(1000);
    Audio(7);
    Check();
    ASSERT_TRUE(HasStream(7, KivoStreamTypeAudio)) << i;  // not yet more than 5000 ms
  }
  clock_.AdvanceMs(1);
  Audio(7);
  Check();
  EXPECT_FALSE(HasStream(7, KivoStreamTypeAudio));
  EXPECT_EQ(core().receiveLoopCount(), 0u);
  EXPECT_TRUE(Calls("onRequestDownStream").empty());
}

TEST_F(TimeoutTest, UnrequestedVideoGoesFiveSecondsAfterItsFirstKeyFrameWithReport) {
  Merge({Entry(7, "seven", 0x01)});
  core().OnRecvUDT(kivo::test::Fresh(kivo::test::MakeUdtPacket(7, 2, 1010, 1, {1}, {})), sockaddr_storage{}, 7, KivoStreamTypeBigVideo, 1);
  ASSERT_TRUE(HasStream(7, KivoStreamTypeBigVideo));
  // For video the five seconds count from this mark and not from the first packet.
  core().OnRecvFirstIFrame(KIVONetworkImpl::StreamKey(7, KivoStreamTypeBigVideo));  // marks the first data
  OnWork([](KIVONetworkImpl&) {});
  clock_.AdvanceMs(5001);
  // A fresh packet just before the check keeps the stream from counting as silent, so only the
  // missing request can remove it.
  core().OnRecvUDT(kivo::test::Fresh(kivo::test::MakeUdtPacket(7, 2, 1010, 2, {1}, {})), sockaddr_storage{}, 7, KivoStreamTypeBigVideo, 1);
  Check();
  EXPECT_FALSE(HasStream(7, KivoStreamTypeBigVideo));
  EXPECT_EQ(Calls("onRequestDownStream"), std::vector<std::string>{"onRequestDownStream:7:2(-3310,Request failed)"});
}

// Follows two streams on one clock: unrequested audio that falls silent, and requested big video
// that never delivers. The checks fall at 3, 10 and 45 seconds; the audio goes at the second,
// while the video is retried and kept.
TEST_F(TimeoutTest, SilentStreamsAndRequestsThatNeverDeliver) {
  Merge({Entry(7, "seven", 0x08), Entry(8, "eight", 0x01)});
  Audio(7);  // unrequested, then silent
  network_->RequestDownStream(8, KivoStreamTypeBigVideo, true);
  OnWork([](KIVONetworkImpl&) {});
  const uint64_t requested = ReqTick(8, KivoStreamTypeBigVideo);
  ASSERT_NE(requested, 0u);
  // The retries are counted as a difference, so lines already present do not matter.
  const int retries_before = LogLines::Count("KIVONetwork: retry request video data");
  clock_.AdvanceMs(3000);
  Check();  // requested big video without data: retry
  Check();  // not again within 2000 ms
  EXPECT_EQ(LogLines::Count("KIVONetwork: retry request video data"), retries_before + 1);
  // The clock is now at 10 s. That is the limit for the silent audio, and also more than 2 s after
  // the last retry, so the video is requested once more.
  clock_.AdvanceMs(7000);
  Check();  // audio silent for 10 s and never requested: gone
  EXPECT_FALSE(HasStream(7, KivoStreamTypeAudio));
  EXPECT_EQ(LogLines::Count("KIVONetwork: retry request video data"), retries_before + 2);
  clock_.AdvanceMs(35000);
  Check();  // 45 s without any data: kept, request time restarts
  ASSERT_TRUE(HasStream(8, KivoStreamTypeBigVideo));
  // The request time moves forward by the full 45 s, so the stream begins a new waiting period
  // instead of being removed.
  EXPECT_EQ(ReqTick(8, KivoStreamTypeBigVideo), requested + 45000);
  EXPECT_EQ(LogLines::Count("Requested, never receive data, more than 45s"), 1);
}

// Merges (subscribing and cancelling on the work loop) against the receive
// dispatch on other threads; under ThreadSanitizer this checks the lock
// order of the member and down-stream mutexes.
TEST_F(MembersTest, MergesAgainstDispatchStress) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (uint64_t id : {7u, 8u}) {
    // The id is captured by value because the loop variable is gone long before the thread ends;
    // the core and the stop flag outlive the threads and are captured by reference.
    senders.emplace_back([&, id] {
      while (!stop.load()) core().OnRecvUDT(kivo::test::Fresh(MakeAudioPacket(id)), sockaddr_storage{}, id, KivoStreamTypeAudio, 1);
    });
  }
  // One cycle adds both users, moves 7 to small video while 8 leaves, empties the room, and brings
  // both back in the opposite order.
  const std::vector<JQ_AccountInfo> lists[] = {
      {Entry(7, "seven", 0x09), Entry(8, "eight", 0x0B)},
      {Entry(7, "seven", 0x0A)},
      {},
      {Entry(8, "eight", 0x0D), Entry(7, "seven", 0x08)},
  };
  // Forty rounds are ten full cycles. The last one uses list 3, so members are still present when
  // the loop ends and the final empty push has something to remove.
  for (int round = 0; round < 40; ++round) Push(&lists[round % 4]);
  stop = true;
  // The senders are joined before that last push, so no late packet can arrive while the end state
  // is being checked.
  for (auto& t : senders) t.join();
  Push(&lists[2]);
  OnWork([](KIVONetworkImpl& self) { self.CheckRequestVideoTimeout(); });
  EXPECT_TRUE(core().membersSnapshot().empty());
}

}  // namespace
}  // namespace zvmorvik
