// Leaving, switching room and changing role against a fake signaling: the
// quits and their settings, what the exit resets and reports, the exit that
// waits for the running enter, the kick-out, the switch and role checks,
// and the role texts.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "room/kivo_network_records.h"
#include "room/room_enter_fixture.h"
#include "signaling/records/jq_room_control.h"
#include "transport/up_stream.h"

namespace zvmorvik {
namespace {

using room_test::Access;
using room_test::LogLines;
using room_test::OnWork;
using room_test::RoomEnterTest;
using room_test::Token;
using room_test::V4Server;
using kivo::test::WaitUntil;

// Tests read two logs of the fake: calls() gives bare names for counting and ordering, details()
// gives texts that also carry the arguments.
class RoomLeaveTest : public RoomEnterTest {
 protected:
  std::vector<std::string> Details() { return fake_->details(); }
  // Compares the whole text, so one match on requestQuitRoom(5,1000,1) checks tries, interval and
  // reason together.
  bool HasDetail(const std::string& detail) {
    const auto all = Details();
    return std::find(all.begin(), all.end(), detail) != all.end();
  }
  // Gives the position of the first call with this name, or -1 when there was none. A test that
  // compares two positions must first rule out -1, because it would sort before any real call.
  int SignalIndex(const std::string& name) {
    const auto calls = fake_->calls();
    for (size_t i = 0; i < calls.size(); ++i)
      if (calls[i].name == name) return static_cast<int>(i);
    return -1;
  }
  // A first enter in `role` (new token) walked to state 6 in room 4321.
  void EnterAs(uint32_t role, uint32_t roomType = 0) {
    // Result 1 goes with the token answer that DeliverRest sends here. Tests that pass false for
    // the token set result 2 first, which takes the enter straight to waiting for the access
    // answer.
    fake_->setEnterResult(1);
    auto param = DefaultParam();
    param.role = role;
    param.roomType = roomType;
    Enter(param);
    DeliverRest(4321, true);
  }
  // The answers after the enter call: token (when asked), access, enter.
  void DeliverRest(uint32_t roomNum, bool token) {
    const JQ_NetworkResult record = Token(77);
    const auto access = Access();
    // The answers run in one delivered callback, in the order token, access, enter. Everything is
    // captured by value, so the callback needs nothing from this stack frame.
    Deliver([record, access, roomNum, token](KIvoSignalSink& sink) {
      if (token) {
        // The captured record is const, so the sink gets a pointer to a local copy it may write
        // to.
        JQ_NetworkResult t = record;
        sink.onRequestToken(0, "", &t);
      }
      sink.onRequestACCIP(0, "", &access, V4Server(), nullptr);
      JQ_CreateRoomAndInRes res;
      res.uint32_roomnum = roomNum;
      sink.onRequestEnterRoom(0, "", &res, V4Server());
    });
  }
  // ASSERT_NE returns only from this helper: if the stream is absent the test is marked failed,
  // but the calling test still runs on.
  void AddAudioUpStream() {
    network_->AddUpStream({KivoStreamTypeAudio});
    Settle();
    ASSERT_NE(core().UpStreamOf(KivoStreamTypeAudio), nullptr);
  }
};

// ---- exit ----

TEST_F(RoomLeaveTest, ExitInTheRoomReportsFirstQuitsThenResetsAndReportsLast) {
  EnterFully();
  AddAudioUpStream();
  ASSERT_EQ(core().state(), KIVONetworkImpl::Statu_InRoom);
  // Taken before the exit so that the check on the last report can show it was added by the exit
  // and not left over from the enter.
  const size_t before = Calls().size();
  network_->ExitRoom();
  Settle();

  const int report = SignalIndex("requestStatusReport");
  const int quit = SignalIndex("requestQuitRoom");
  ASSERT_GE(report, 0);
  ASSERT_GT(quit, report);  // the final data report leaves before the quit
  // In order: 5 tries, 1000 ms apart, reason 1.
  EXPECT_TRUE(HasDetail("requestQuitRoom(5,1000,1)"));
  ASSERT_GT(Calls().size(), before);
  EXPECT_EQ(Calls().back(), "onExitRoom(0,)");
  EXPECT_EQ(core().state(), KIVONetworkImpl::Statu_Idle);
  EXPECT_EQ(core().roomNum(), 0u);
  EXPECT_EQ(core().enterParam().roomId, 0u);
  EXPECT_TRUE(core().requestedUpStreams().empty());
  EXPECT_EQ(core().UpStreamOf(KivoStreamTypeAudio), nullptr);
  EXPECT_EQ(core().localUserId(), "alice");  // kept for the next enter

  // The next enter needs no new Init.
  fake_->setEnterResult(2);
  // With result 2 the enter goes straight to the access request, which is why DeliverRest below
  // sends no token.
  Enter();
  EXPECT_EQ(EnterCalls(), 2);
  EXPECT_EQ(core().state(), KIVONetworkImpl::Statu_RequestingAccIP);
  DeliverRest(4321, false);
  EXPECT_EQ(core().state(), KIVONetworkImpl::Statu_InRoom);
}

// An exit during a running enter only calls notifyQuitRoom and stays pending. The real quit and
// the onExitRoom report wait until the engine answers the access request.
TEST_F(RoomLeaveTest, ExitWhileTheAccessAnswerIsAwaitedCompletesOnTheAnswer) {
  fake_->setEnterResult(2);
  Enter();
  ASSERT_EQ(core().state(), KIVONetworkImpl::Statu_RequestingAccIP);
  network_->ExitRoom();
  Settle();
  EXPECT_EQ(SignalCalls("requestQuitRoom"), 0);
  EXPECT_EQ(SignalCalls("notifyQuitRoom"), 1);
  EXPECT_FALSE(Has("onExitRoom(0,)"));
  EXPECT_EQ(LogLines::Count("delay exitRoomInternal, return"), 1);
  EXPECT_TRUE(core().exitPending());

  // The engine refuses the late access answer with -3341: the exit happens
  // and the refusal is not reported as an enter failure.
  Deliver([](KIvoSignalSink& sink) {
    sink.onRequestACCIP(-3341, "request quit room when entering room", nullptr, V4Server(), nullptr);
  });
  EXPECT_TRUE(HasDetail("requestQuitRoom(5,1000,1)"));
  EXPECT_EQ(Calls().back(), "onExitRoom(0,)");
  EXPECT_FALSE(core().exitPending());
  EXPECT_EQ(core().state(), KIVONetworkImpl::Statu_Idle);
  // rfind with position 0 matches only at the start of the text, so this catches an onEnterRoom
  // report with any code or message.
  for (const auto& call : Calls()) EXPECT_EQ(call.rfind("onEnterRoom(", 0), std::string::npos) << call;
}

// A new enter does not wait for the old answer: it completes the pending exit itself. The two
// enter calls are the abandoned one and the new one.
TEST_F(RoomLeaveTest, EnterWhileAnExitWaitsReportsTheExitFirst) {
  fake_->setEnterResult(1);
  Enter();
  network_->ExitRoom();
  Settle();
  ASSERT_TRUE(core().exitPending());
  Enter();
  const int exited = Index("onExitRoom(0,)");
  ASSERT_GE(exited, 0);
  EXPECT_FALSE(core().exitPending());
  EXPECT_EQ(EnterCalls(), 2);
}

TEST_F(RoomLeaveTest, ReleasingTheFacadeRightAfterExitStillLetsTheQuitLeave) {
  EnterFully();
  // A weak pointer lets the test watch the lifetime of the implementation without prolonging it.
  std::weak_ptr<KIVONetworkImpl> weak = network_->impl();
  network_->ExitRoom();
  network_.reset();
  // After the facade is gone something must still hold the implementation, or the quit could not
  // be sent. The waits below check that this hold ends once the exit is done.
  EXPECT_FALSE(weak.expired());
  ASSERT_TRUE(WaitUntil([&] { return HasDetail("requestQuitRoom(5,1000,1)"); }));
  ASSERT_TRUE(WaitUntil([&] { return weak.expired(); }, std::chrono::seconds(10)));
  EXPECT_EQ(Calls().back(), "onExitRoom(0,)");
}

// The app's quit: the online-log line where it was asked, the quit on the
// work loop.
std::mutex g_quit_threads_mutex;
std::vector<std::string> g_quit_threads;
// Forwards to LogLines::Hook first, so line counting keeps working while this hook is installed.
// The thread name is read inside the hook and is therefore that of the thread on which the hook is
// called.
void RecordQuitThread(ZVELogLevel level, const char* tag, const char* message) {
  LogLines::Hook(level, tag, message);
  if (message && std::string(message) == "requestQuitRoom") {
    std::lock_guard<std::mutex> lock(g_quit_threads_mutex);
    g_quit_threads.push_back(kivo::test::CurrentThreadName());
  }
}

TEST_F(RoomLeaveTest, AppQuitLogsOnTheCallersThreadAndQuitsOnTheWorkLoop) {
  EnterFully();
  zvf_log_set_hooker(&RecordQuitThread);
  std::thread foreign([&] {
    pthread_setname_np(pthread_self(), "ForeignQuit");
    network_->requestQuitRoom(2);
  });
  foreign.join();
  ASSERT_TRUE(WaitUntil([&] { return HasDetail("requestQuitRoom(5,1000,2)"); }));
  // The hook stays in place until the quit has reached the fake. A second requestQuitRoom line
  // logged from the work loop before that would also be recorded and break the one-element
  // comparison below.
  zvf_log_set_hooker(&LogLines::Hook);
  {
    std::lock_guard<std::mutex> lock(g_quit_threads_mutex);
    EXPECT_EQ(g_quit_threads, std::vector<std::string>{"ForeignQuit"});
  }
  // The wait above has already shown that a quit was made, so this loop does check at least one
  // call.
  for (const auto& call : fake_->calls()) {
    if (call.name == "requestQuitRoom") {
      EXPECT_EQ(call.thread, "KivoWorkThread");
    }
  }
  // Nothing else changes.
  EXPECT_EQ(core().state(), KIVONetworkImpl::Statu_InRoom);
  EXPECT_FALSE(Has("onExitRoom(0,)"));
}

// ---- kick-out ----

TEST_F(RoomLeaveTest, KickOutForAnotherRoomIsOnlyLogged) {
  // The push names room 999 while the client is in 4321. The log line shows both numbers, and its
  // reason is blank because the push sets none.
  EnterFully();
  Deliver([](KIvoSignalSink& sink) {
    JQ_S2CKickOutReq push;
    push.uint32_code = 7;
    sink.onReceiveKickOutPush(999, &push);
  });
  EXPECT_EQ(LogLines::Count("KIVONetwork: onReceiveKickOutPush, roomNum:999 m_RoomID:4321 kickOut code:7 reason:"),
            1);
  EXPECT_EQ(SignalCalls("requestQuitRoom"), 0);
  EXPECT_EQ(core().state(), KIVONetworkImpl::Statu_InRoom);
}

TEST_F(RoomLeaveTest, KickOutExitsWithReasonFourAndReportsAfterAHundredMs) {
  // 0xFFFFFFF9 is 4294967289, and less 4294967296 that gives -7. The same case leaves the reason
  // empty to show that a default text is reported in its place.
  struct Case {
    uint32_t code;
    std::string reason;
    std::string expected;
  } cases[] = {
      {7, "bye", "onKickOut(7,bye)"},
      {0xFFFFFFF9u, "", "onKickOut(-7,kick out by server)"},  // the wire's bits as an int32
  };
  for (const Case& c : cases) {
    EnterFully();
    // The clock starts before the push is delivered, so the measured time covers the whole delay
    // and can only be longer than it.
    const auto start = std::chrono::steady_clock::now();
    Deliver([c](KIvoSignalSink& sink) {
      JQ_S2CKickOutReq push;
      push.uint32_code = c.code;
      push.str_reason = c.reason;
      sink.onReceiveKickOutPush(4321, &push);
    });
    ASSERT_TRUE(WaitUntil([&] { return Has(c.expected); })) << c.expected;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // duration_cast drops the fraction, so a wait that ends just short of a full millisecond reads
    // one lower. The slack of 1 absorbs that.
    EXPECT_GE(elapsed.count(), KIVONetworkImpl::kKickOutDelayMs - 1);
    const int exited = Index("onExitRoom(0,)");
    ASSERT_GE(exited, 0);
    EXPECT_LT(exited, Index(c.expected));
    EXPECT_TRUE(HasDetail("requestQuitRoom(5,1000,4)"));
    EXPECT_EQ(core().state(), KIVONetworkImpl::Statu_Idle);
    // Without this the second round would find the onExitRoom entry of the first and the order
    // check would prove nothing.
    delegate_->record()->entries.clear();
  }
}

// ---- switch of room ----

TEST_F(RoomLeaveTest, SwitchRoomRefusals) {
  // No room has been entered yet either, but the answer is -3318 and not -3301: the check of the
  // id comes before the check for an earlier enter.
  SwitchRoomConfig none;
  network_->SwitchRoom(none);
  Settle();
  EXPECT_EQ(Calls().back(), "onSwitchRoom(-3318,Room id is invalid!)");
  SwitchRoomConfig other;
  other.roomId = 4322;
  network_->SwitchRoom(other);
  Settle();
  EXPECT_EQ(Calls().back(), "onSwitchRoom(-3301,Haven't entered room before!)");

  fake_->setEnterResult(1);
  auto param = DefaultParam();
  param.strRoomId = "abc";
  Enter(param);
  DeliverRest(4321, true);
  const int enters = EnterCalls();
  // The room is known by the number 4321 and by the text abc, and a match on either one counts as
  // the same room. Such a switch reports success without a quit or a new enter.
  for (SwitchRoomConfig same : {SwitchRoomConfig{4321, "", "", ""}, SwitchRoomConfig{0, "abc", "", ""}}) {
    network_->SwitchRoom(same);
    Settle();
    EXPECT_EQ(Calls().back(), "onSwitchRoom(0,Switch room to the same one)");
  }
  EXPECT_EQ(EnterCalls(), enters);
  EXPECT_EQ(SignalCalls("requestQuitRoom"), 0);
  EXPECT_FALSE(core().switchPending());
}

TEST_F(RoomLeaveTest, SwitchRoomQuitsEntersTheNewRoomAndAddsTheUpStreamsAgain) {
  EnterFully();
  AddAudioUpStream();
  fake_->setEnterResult(2);
  SwitchRoomConfig target;
  target.roomId = 4322;
  target.userSig = "sig2";
  network_->SwitchRoom(target);
  Settle();
  // A switch quits with a 200 ms interval where a plain exit uses 1000, but with the same reason
  // 1.
  EXPECT_TRUE(HasDetail("requestQuitRoom(5,200,1)"));
  EXPECT_TRUE(core().switchPending());
  EXPECT_EQ(EnterCalls(), 2);
  EXPECT_EQ(fake_->lastEnter().uint32_groupid, 4322u);
  EXPECT_EQ(fake_->lastEnter().uint32_enter_reason, 1u);
  EXPECT_EQ(fake_->lastEnter().str_user_sig, "sig2");
  EXPECT_EQ(core().state(), KIVONetworkImpl::Statu_RequestingAccIP);  // from 3: the token stays
  // The stream is gone while the switch runs and comes back only after the new room is entered,
  // which the wait at the end checks.
  EXPECT_EQ(core().UpStreamOf(KivoStreamTypeAudio), nullptr);

  // A second switch while this one runs is refused without a report.
  const size_t reports = Calls().size();
  network_->SwitchRoom(SwitchRoomConfig{4323, "", "", ""});
  Settle();
  EXPECT_EQ(LogLines::Count("Switch room hasn't finished!"), 1);
  EXPECT_EQ(Calls().size(), reports);
  EXPECT_EQ(EnterCalls(), 2);

  DeliverRest(4322, false);
  EXPECT_TRUE(Has("onSwitchRoom(0,)"));
  const auto calls = Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "onEnterRoom(0,)"), 1);  // the first enter only
  // Each poll settles first, so work queued after the enter answer can run before the stream is
  // looked up.
  ASSERT_TRUE(WaitUntil([&] {
    Settle();
    return core().UpStreamOf(KivoStreamTypeAudio) != nullptr;
  }));
  EXPECT_EQ(core().roomNum(), 4322u);
  EXPECT_FALSE(core().switchPending());
}

// ---- role change ----

TEST_F(RoomLeaveTest, ChangeRoleRefusals) {
  // No role has been set by an enter at this point, so the text after "Current role: " is empty.
  network_->ChangeRole(21);
  Settle();
  EXPECT_EQ(Calls().back(), "onChangeRole(-102029,Change role failed, roomid invalid. Current role: )");
  EnterAs(21);
  network_->ChangeRole(21);
  Settle();
  EXPECT_EQ(Calls().back(), "onChangeRole(0,Same role. Current role: Audience)");
}

TEST_F(RoomLeaveTest, AudienceOnAnAccessServerChangesRoleByCommandAndARefusalKeepsAudience) {
  EnterAs(21);
  const int queries = SignalCalls("requestQueryConfig");
  network_->ChangeRole(20);
  Settle();
  EXPECT_TRUE(HasDetail("requestChangeRole(20)"));
  // The new role is stored as soon as the command is sent, before any answer. The refusal below
  // must therefore put 21 back, and it also triggers one more config query.
  EXPECT_EQ(core().enterParam().role, 20u);
  EXPECT_EQ(core().state(), KIVONetworkImpl::Statu_InRoom);  // no re-entry
  EXPECT_EQ(EnterCalls(), 1);

  Deliver([](KIvoSignalSink& sink) { sink.onRequestChangeRole(-5, "refused"); });
  EXPECT_EQ(Calls().back(), "onChangeRole(-5,refused. Current role: Audience)");
  EXPECT_EQ(core().enterParam().role, 21u);
  EXPECT_EQ(SignalCalls("requestQueryConfig"), queries + 1);
}

// Unlike a room switch, a re-entry for a role change must not tear down streams or the member
// list. It quits with reason 3, and the enter request carries reason 3 as well.
TEST_F(RoomLeaveTest, RoleChangeInTheRoomReentersKeepingStreamsAndMembers) {
  EnterFully();
  AddAudioUpStream();
  OnWork(core(), [](KIVONetworkImpl& self) {
    self.setMembersForTesting({{7, "seven", 0x8}});
    self.AddDownStreamInternal(7, KivoStreamTypeAudio, true);
  });
  // Kept to compare after the re-entry: equality shows that the same stream object survived and
  // was not replaced by a new one.
  auto up = core().UpStreamOf(KivoStreamTypeAudio);
  fake_->setEnterResult(2);
  network_->ChangeRole(21);
  Settle();
  EXPECT_TRUE(HasDetail("requestQuitRoom(5,200,3)"));
  EXPECT_EQ(fake_->lastEnter().uint32_enter_reason, 3u);
  EXPECT_EQ(fake_->lastEnter().uint32_role, 21u);
  EXPECT_TRUE(core().roleChangePending());
  EXPECT_EQ(core().UpStreamOf(KivoStreamTypeAudio), up);
  EXPECT_NE(core().downStreamOf(7, KivoStreamTypeAudio), nullptr);
  EXPECT_EQ(core().membersSnapshot().size(), 1u);

  DeliverRest(4321, false);
  // The result arrives as onChangeRole, and the re-entry must not show up as a connection
  // recovery.
  EXPECT_TRUE(Has("onChangeRole(0,Current role: Audience)"));
  EXPECT_FALSE(Has("onConnectionRecovery"));
  EXPECT_FALSE(core().roleChangePending());
  EXPECT_EQ(core().state(), KIVONetworkImpl::Statu_InRoom);
}

// The joint depends on the message: one ending in a dot gets only a space, one without gets a dot
// and a space, and an empty one gets neither. Role 0 has no name, so the text ends after the
// colon.
TEST_F(RoomLeaveTest, RoleTexts) {
  struct Case {
    uint32_t role;
    std::string message;
    std::string expected;
  } cases[] = {
      {20, "x.", "x. Current role: Anchor"},
      {20, "abc", "abc. Current role: Anchor"},
      {21, "", "Current role: Audience"},
      {0, "m", "m. Current role: "},
  };
  for (const Case& c : cases) {
    std::string text;
    OnWork(core(), [&](KIVONetworkImpl& self) {
      auto p = self.enterParam();
      p.role = c.role;
      self.setEnterParamForTesting(p);
      text = self.ChangeRoleMsg(c.message);
    });
    EXPECT_EQ(text, c.expected);
  }
}

}  // namespace
}  // namespace zvmorvik
