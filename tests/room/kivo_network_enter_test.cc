// The enter road against a fake signaling: the guarded states, the enter
// parameters, the business information and ids, the answers, the token the
// delegate persists, the public result codes, signal errors and retries.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/engine/audio_frame.h"
#include "base/log/zvc_log.h"
#include "base/pb/zv_pb.h"
#include "base/sink/encoder_sinks.h"
#include "base/sink/zvc_sink_manager.h"
#include "base/time/zvc_clock.h"
#include "base/time/zvc_time.h"
#include "room/fake_signaling.h"
#include "signaling/env/kivo_env.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "room/recording_delegate.h"
#include "room/log_lines.h"
#include "room/room_enter_fixture.h"
#include "support/test_support.h"
#include "transport/up_stream.h"
#include "video/codec/zvs_video_frame.h"

namespace zvmorvik {
namespace {

using kivo::test::FakeSignaling;
using kivo::test::FakeSignalingFactory;
using kivo::test::RecordingDelegate;
using kivo::test::WaitUntil;
using room_test::LogLines;


using room_test::RoomEnterTest;
using room_test::OnWork;
using room_test::Token;
using room_test::Access;
using room_test::V4Server;

// ---- the state machine ----

TEST_F(RoomEnterTest, FirstEnterWalksEveryStateAndIgnoresAnswersOutOfState) {
  fake_->setEnterResult(1);
  Enter();
  // The enter steps from the state it is in: a first enter logs no failed
  // step (no error line in a normal call).
  EXPECT_EQ(LogLines::Count("expectState["), 0);
  EXPECT_EQ(core().state(), KIVONetworkImpl::Statu_RequestingTokon);
  ASSERT_EQ(EnterCalls(), 1);

  // An enter answer before its state only moves the destination.
  Deliver([](KIvoSignalSink& sink) {
    JQ_CreateRoomAndInRes res;
    sink.onRequestEnterRoom(0, "", &res, V4Server());
  });
  EXPECT_EQ(core().state(), KIVONetworkImpl::Statu_RequestingTokon);

  const JQ_NetworkResult token = Token(77);
  Deliver([token](KIvoSignalSink& sink) {
    JQ_NetworkResult t = token;
    sink.onRequestToken(0, "", &t);
  });
  EXPECT_EQ(core().state(), KIVONetworkImpl::Statu_RequestingAccIP);
  const auto calls = Calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.rfind("onRequestToken(0,,77,", 0) == 0; }),
            1);
  ASSERT_EQ(delegate_->record()->Tokens().size(), 1u);

  // A second token answer in state 4 is ignored.
  Deliver([token](KIvoSignalSink& sink) {
    JQ_NetworkResult t = token;
    sink.onRequestToken(0, "", &t);
  });
  EXPECT_EQ(delegate_->record()->Tokens().size(), 1u);
  EXPECT_EQ(LogLines::Count("KIVONetwork: onRequestToken 0, status[4]"), 1);

  const auto access = Access();
  Deliver([access](KIvoSignalSink& sink) { sink.onRequestACCIP(0, "", &access, V4Server(), nullptr); });
  EXPECT_EQ(core().state(), KIVONetworkImpl::Statu_EnteringRoom);
  EXPECT_TRUE(Has("onRequestAccIP(0,,1)"));
  // The key and the switch reach the channel before the access result is reported.
  const int key = Index("SetEncryptParam(0123456789abcdef,16)");
  const int on = Index("SetEncrypt(1)");
  ASSERT_GE(key, 0);
  ASSERT_GE(on, 0);
  EXPECT_LT(on, Index("onRequestAccIP(0,,1)"));

  Deliver([](KIvoSignalSink& sink) {
    JQ_CreateRoomAndInRes res;
    res.uint32_roomnum = 4321;
    res.uint32_locationid = 9;
    res.uint32_res_8 = 0;
    sink.onRequestEnterRoom(0, "", &res, V4Server());
  });
  EXPECT_EQ(core().state(), KIVONetworkImpl::Statu_InRoom);
  EXPECT_TRUE(Has("onEnterRoom(0,)"));
  EXPECT_EQ(core().enterCount(), 1u);
  EXPECT_EQ(core().roomNum(), 4321u);
  EXPECT_FALSE(core().mcuMix());
  bool stepped = true;
  OnWork(core(), [&](KIVONetworkImpl& self) { stepped = self.StepNext(6); });
  EXPECT_FALSE(stepped);
  EXPECT_EQ(core().state(), KIVONetworkImpl::Statu_InRoom);
}

TEST_F(RoomEnterTest, EnterAnswerInStateFourSetsAnIPv6DestinationButDoesNotEnter) {
  Enter();  // the fake reports a reused token: state 4
  ASSERT_EQ(core().state(), KIVONetworkImpl::Statu_RequestingAccIP);
  JQ_Server v6;
  v6.addr_family = AF_INET6;
  v6.port = 8000;
  v6.IPv6 = std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16);
  Deliver([v6](KIvoSignalSink& sink) {
    JQ_CreateRoomAndInRes res;
    sink.onRequestEnterRoom(0, "", &res, v6);
  });
  EXPECT_EQ(core().state(), KIVONetworkImpl::Statu_RequestingAccIP);
  EXPECT_FALSE(Has("onEnterRoom(0,)"));
  const auto& dest = core().channelDestination();
  ASSERT_EQ(dest.ss_family, AF_INET6);
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&dest);
  EXPECT_EQ(ntohs(in6->sin6_port), 8000);
  EXPECT_EQ(memcmp(&in6->sin6_addr, v6.IPv6.data(), 16), 0);
}

// ---- the enter parameters ----

struct SceneCase {
  uint32_t scene;
  uint8_t lowLatency;
  uint32_t mode;
  uint32_t kind;
};

class RoomEnterSceneTest : public RoomEnterTest, public ::testing::WithParamInterface<SceneCase> {};

TEST_P(RoomEnterSceneTest, SceneGivesModeAndKind) {
  auto p = DefaultParam();
  p.appScene = GetParam().scene;
  p.enableLowLatencyMode = GetParam().lowLatency;
  p.role = 5;
  p.roomId = 4294967295u;
  p.strRoomId = "room-a";
  Enter(p);
  const EnterRoomPara sent = fake_->lastEnter();
  EXPECT_EQ(sent.uint32_scene, GetParam().mode);
  EXPECT_EQ(sent.uint32_solution, GetParam().kind);
  EXPECT_EQ(sent.uint32_role, 20u);
  EXPECT_EQ(sent.uint32_groupid, 0u);
  EXPECT_EQ(sent.str_groupid, "room-a");
}

INSTANTIATE_TEST_SUITE_P(Scenes, RoomEnterSceneTest,
                         ::testing::Values(SceneCase{0, 0, 1, 1}, SceneCase{1, 0, 2, 1},
                                           SceneCase{2, 0, 1, 2}, SceneCase{3, 0, 2, 2},
                                           SceneCase{7, 0, 1, 1}, SceneCase{3, 1, 2, 3}));

TEST_F(RoomEnterTest, EveryEnterFieldLandsInItsPlace) {
  _KIVONetworkEnterRoomParam p = DefaultParam();
  p.role = 21;
  p.enterMask = 0x55;
  p.privateMapKey = "pmk";
  p.recvMode = 2;
  p.enterOption = 3;
  p.bussInfo = "plain";
  p.rpsSupported = 0;
  p.deviceName = "dev";
  p.osVersion = "6.1";
  p.roomType = 9;
  p.isBgp = 1;
  Enter(p);
  const EnterRoomPara s = fake_->lastEnter();
  EXPECT_EQ(s.uint32_groupid, 4321u);
  EXPECT_EQ(s.uint32_role, 21u);
  EXPECT_EQ(s.uint32_access_ext, 0x55u);
  EXPECT_EQ(s.str_access_ext, "pmk");
  EXPECT_EQ(s.uint32_v_mod, 2u);
  EXPECT_EQ(s.uint32_share, 3u);
  EXPECT_EQ(s.str_businfo, "plain");
  EXPECT_EQ(s.str_uc_params, "");
  EXPECT_EQ(s.uint32_use_rps, 0u);
  EXPECT_EQ(s.str_comm_ext1, "dev");
  EXPECT_EQ(s.str_comm_ext2, "6.1");
  EXPECT_EQ(s.uint32_ext_45, 9u);
  EXPECT_EQ(s.str_user_sig, "sig");  // Init's signature
  EXPECT_EQ(s.uint32_reenter, 0u);
  EXPECT_TRUE(s.bool_flag_18);
  EXPECT_EQ(s.uint32_enter_reason, 1u);
  // The key and the signature are logged by length only.
  EXPECT_EQ(LogLines::Count("pmk"), 0);
}

TEST_F(RoomEnterTest, StoredAnycastListJoinsTheEnterParameters) {
  delegate_->store(std::string(KIVONetworkImpl::kAnycastStoreKey) + KIVOEnv::getAnycastHostName(),
                   "127.0.0.9;;::1;bogus.x");
  Enter();
  const auto servers = fake_->lastEnter().servers;
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].addr_family, AF_INET);
  EXPECT_EQ(servers[0].ip, htonl(0x7F000009));
  EXPECT_EQ(servers[1].addr_family, AF_INET6);
  EXPECT_EQ(servers[1].IPv6.size(), 16u);
}

struct BussCase {
  std::string in;
  std::string out;
};

TEST_F(RoomEnterTest, AudioSceneBusinessInformation) {
  const BussCase cases[] = {
      {"", R"({"Str_uc_params":{"pure_audio_push_mod":1}})"},
      {"{}", "{}"},
      {R"({"Str_uc_params":{}})", R"({"Str_uc_params":{"pure_audio_push_mod":1}})"},
      {"not json", "not json"},
  };
  for (const auto& c : cases) {
    auto p = DefaultParam();
    p.appScene = 2;
    p.bussInfo = c.in;
    Enter(p);
    EXPECT_EQ(fake_->lastEnter().str_businfo, c.out) << c.in;
  }
}

TEST_F(RoomEnterTest, InvalidStreamIdFailsBeforeAnythingIsSent) {
  auto p = DefaultParam();
  p.streamId = "a.b";
  Enter(p);
  EXPECT_TRUE(Has("onEnterRoom(-3301,[-3301]custom stream id is invalid)"));
  EXPECT_EQ(EnterCalls(), 0);
  EXPECT_EQ(core().state(), KIVONetworkImpl::Statu_Idle);
}

TEST_F(RoomEnterTest, RecordIdWithADotIsValidOneWithASpaceIsNot) {
  auto p = DefaultParam();
  p.userDefineRecordId = "r.1";
  p.streamId = "main_1";
  Enter(p);
  ASSERT_EQ(EnterCalls(), 1);
  EXPECT_EQ(fake_->lastEnter().str_businfo,
            R"({"Str_uc_params":{"userdefine_record_id":"r.1","userdefine_streamid_main":"main_1"}})");
  p.streamId.clear();
  p.userDefineRecordId = "r 1";
  Enter(p);
  EXPECT_TRUE(Has("onEnterRoom(-3301,[-3301]userDefineRecordId is invalid)"));
  EXPECT_EQ(EnterCalls(), 1);
}

TEST(RoomEnterIds, UrlEncodedCharacters) {
  EXPECT_TRUE(KIVONetworkImpl::IsURLEncoded("", false));
  EXPECT_TRUE(KIVONetworkImpl::IsURLEncoded("aZ09-_", false));
  EXPECT_FALSE(KIVONetworkImpl::IsURLEncoded("a.b", false));
  EXPECT_TRUE(KIVONetworkImpl::IsURLEncoded("a.b", true));
  EXPECT_FALSE(KIVONetworkImpl::IsURLEncoded("a/b", true));
  EXPECT_FALSE(KIVONetworkImpl::IsURLEncoded("\xc3\xa9", true));
}

TEST_F(RoomEnterTest, BusinessInformationStreamIdsAndPureAudioAreRead) {
  OnWork(core(), [](KIVONetworkImpl& self) {
    self.ParseBussInfo(
        R"({"Str_uc_params":{"userdefine_streamid_main":"m1","userdefine_streamid_aux":"s1","pure_audio_push_mod":1}})");
  });
  EXPECT_EQ(core().mainStreamId(), "m1");
  EXPECT_EQ(core().subStreamId(), "s1");
  EXPECT_TRUE(core().pureAudio());
}

// ---- the public result ----

TEST_F(RoomEnterTest, EnterResultCodesMapToThePublicSet) {
  const struct {
    int32_t code;
    std::string expect;
  } cases[] = {
      {0, "onEnterRoom(0,m)"},
      {-3307, "onEnterRoom(-3308,[-3307]m)"},
      {-3306, "onEnterRoom(-3308,[-3306]m)"},
      {-3318, "onEnterRoom(-3318,m)"},
      {-3316, "onEnterRoom(-3316,m)"},
      {-3320, "onEnterRoom(-3320,m)"},
      {-3321, "onEnterRoom(-3301,[-3321]m)"},
      {-100013, "onEnterRoom(-100013,m)"},
      {7, "onEnterRoom(-3301,[7]m)"},
  };
  for (const auto& c : cases) {
    OnWork(core(), [&](KIVONetworkImpl& self) { self.NotifyEnterRoomResult(c.code, "m"); });
    ASSERT_FALSE(Calls().empty());
    EXPECT_EQ(Calls().back(), c.expect);
  }
  OnWork(core(), [](KIVONetworkImpl& self) {
    self.setSwitchPendingForTesting(true);
    self.NotifyEnterRoomResult(-3307, "m");
  });
  EXPECT_EQ(Calls().back(), "onSwitchRoom(-3308,[-3307]m)");
}

// ---- the token ----

TEST_F(RoomEnterTest, LargeTokenRecordIsPersistedWholeAndDecodesEqual) {
  fake_->setEnterResult(1);
  Enter();
  // Each text stays within what a record field may carry; together they
  // make the record larger than 1024 bytes.
  JQ_NetworkResult token = Token(88, 1000);
  token.str_access_ip = "127.0.0.1";
  for (uint32_t i = 0; i < 3; ++i) token.rpt_servers.push_back(V4Server());
  Deliver([token](KIvoSignalSink& sink) {
    JQ_NetworkResult t = token;
    sink.onRequestToken(0, "", &t);
  });
  const auto tokens = delegate_->record()->Tokens();
  ASSERT_EQ(tokens.size(), 1u);
  ASSERT_GT(tokens[0].size(), 1024u);
  std::vector<uint8_t> bytes(tokens[0].begin(), tokens[0].end());
  zv_pb_buffer_t buf{bytes.data(), static_cast<uint32_t>(bytes.size()), 0};
  JQ_NetworkResult decoded;
  ASSERT_TRUE(decoded.DecodeStruct(&buf));
  EXPECT_EQ(decoded.str_token, token.str_token);
  EXPECT_EQ(decoded.str_token_key, token.str_token_key);
  EXPECT_EQ(decoded.uint64_tinyid, 88u);
  EXPECT_EQ(decoded.str_identifier, "alice");
  EXPECT_EQ(decoded.rpt_servers.size(), 3u);
}

TEST_F(RoomEnterTest, PlainRoomChannelWhenTheAccessAnswerSaysNoCrypt) {
  Enter();
  const auto access = Access(1);
  Deliver([access](KIvoSignalSink& sink) { sink.onRequestACCIP(0, "", &access, V4Server(), nullptr); });
  EXPECT_TRUE(Has("SetEncrypt(0)"));
  EXPECT_FALSE(Has("SetEncrypt(1)"));
}

TEST_F(RoomEnterTest, ReusedTokenReportedInsideEnterroomPersistsTheSameBytesAgain) {
  const JQ_NetworkResult token = Token(99);
  fake_->setEnterResult(2);
  fake_->setOnEnter([token](KIvoSignalSink& sink) {
    JQ_NetworkResult t = token;
    sink.onRequestToken(0, "OK", &t);
  });
  Enter();
  EXPECT_EQ(core().state(), KIVONetworkImpl::Statu_RequestingAccIP);
  Enter();
  EXPECT_EQ(core().state(), KIVONetworkImpl::Statu_RequestingAccIP);
  const auto tokens = delegate_->record()->Tokens();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_FALSE(tokens[0].empty());
  EXPECT_EQ(tokens[0], tokens[1]);
}

TEST_F(RoomEnterTest, TokenAnswerWithoutRecordFailsTheEnter) {
  fake_->setEnterResult(1);
  Enter();
  Deliver([](KIvoSignalSink& sink) { sink.onRequestToken(0, "", nullptr); });
  EXPECT_TRUE(Has("onRequestToken(-3329,request token failed, param null,0,0)"));
  EXPECT_TRUE(Has("onEnterRoom(-3301,[-3329]request token failed, param null)"));
}

TEST_F(RoomEnterTest, AccessAnswerWithoutRecordIsAnEmptyList) {
  Enter();
  Deliver([](KIvoSignalSink& sink) { sink.onRequestACCIP(0, "", nullptr, V4Server(), nullptr); });
  EXPECT_TRUE(Has("onEnterRoom(-3308,[-3307]request ACC IP return IP list size empty)"));
  EXPECT_EQ(core().state(), KIVONetworkImpl::Statu_RequestingAccIP);
}

// ---- errors ----

TEST_F(RoomEnterTest, ServerErrorOnTheAccessAnswerInvalidatesTheTokenBeforeReporting) {
  Enter();
  Deliver([](KIvoSignalSink& sink) { sink.onRequestACCIP(-100021, "bad", nullptr, V4Server(), nullptr); });
  EXPECT_EQ(SignalCalls("forceTokenInvalid"), 1);
  const int token = Index("onRequestToken(-100021,bad,0,0)");
  const int enter = Index("onEnterRoom(-3301,[-100021]bad)");
  ASSERT_GE(token, 0);
  ASSERT_GE(enter, 0);
  EXPECT_LT(token, enter);
}

TEST_F(RoomEnterTest, SignalErrorActions) {
  EnterFully();
  OnWork(core(), [](KIVONetworkImpl& self) {
    self.onHandleSignalError(-102019, "down");
    self.onHandleSignalError(-100006, "other");
    self.onHandleSignalError(-102015, "sub");
    self.onHandleSignalError(-3312, "quiet");
  });
  EXPECT_TRUE(Has("onRequestDownStream:0:7(-102019,down)"));
  EXPECT_TRUE(Has("onNotify:0:0(-100006,other)"));
  EXPECT_TRUE(Has("onAddUpStream:7(-102015,sub)"));
  EXPECT_EQ(LogLines::Count("quiet"), 1);  // only the error line
  EXPECT_EQ(core().state(), KIVONetworkImpl::Statu_InRoom);

  OnWork(core(), [](KIVONetworkImpl& self) { self.onHandleSignalError(-101000, "expired"); });
  EXPECT_EQ(SignalCalls("forceTokenInvalid"), 1);
  EXPECT_EQ(core().state(), KIVONetworkImpl::Statu_Retrying);
  EXPECT_NE(core().periodTaskIds()[3], 0u);
}

// ---- time-outs and retries ----

class RoomRetryTest : public RoomEnterTest {
 protected:
  void SetUp() override {
    SetClockSourceForTesting(&clock_);
    RoomEnterTest::SetUp();
  }
  // Answers a retry's access-point request and enter, the answer naming
  // `roomNum` (0: none).
  void AnswerReEnter(uint32_t roomNum = 0) {
    const auto access = Access();
    Deliver([access, roomNum](KIvoSignalSink& sink) {
      sink.onRequestACCIP(0, "", &access, V4Server(), nullptr);
      JQ_CreateRoomAndInRes res;
      res.uint32_roomnum = roomNum;
      sink.onRequestEnterRoom(0, "", &res, V4Server());
    });
  }
  FakeClock clock_;
};

TEST_F(RoomRetryTest, EarlyTokenTimeoutRetriesAndTheRetryTriesToReconnect) {
  fake_->setEnterResult(1);
  Enter();
  clock_.AdvanceMs(5000);
  Deliver([](KIvoSignalSink& sink) { sink.onRequestToken(-3306, "slow", nullptr); });
  EXPECT_EQ(core().state(), KIVONetworkImpl::Statu_Retrying);
  EXPECT_FALSE(Has("onEnterRoom(-3308,[-3306]slow)"));
  ASSERT_TRUE(WaitUntil([&] { return EnterCalls() == 2; }, std::chrono::seconds(30)));
  Settle();
  EXPECT_TRUE(Has("onTryToReconnect"));
  EXPECT_EQ(fake_->lastEnter().uint32_reenter, 1u);
}

TEST_F(RoomRetryTest, LateTokenTimeoutOnAFirstEnterGivesUp) {
  fake_->setEnterResult(1);
  Enter();
  clock_.AdvanceMs(25000);
  Deliver([](KIvoSignalSink& sink) { sink.onRequestToken(-3306, "slow", nullptr); });
  EXPECT_TRUE(Has("onEnterRoom(-3308,[-3306]slow)"));
  EXPECT_EQ(core().state(), KIVONetworkImpl::Statu_RequestingTokon);
  EXPECT_EQ(core().periodTaskIds()[3], 0u);
}

TEST_F(RoomRetryTest, OnceEnteredATimeoutRetriesEvenAnHourLater) {
  EnterFully();
  ASSERT_EQ(core().state(), KIVONetworkImpl::Statu_InRoom);
  clock_.AdvanceMs(3600 * 1000);
  OnWork(core(), [](KIVONetworkImpl& self) { self.onHandleSignalError(-3308, "lost"); });
  EXPECT_EQ(core().state(), KIVONetworkImpl::Statu_Retrying);
  EXPECT_FALSE(Has("onEnterRoom(-3308,[-3308]lost)"));
}

// The service numbers its roster pushes afresh at every accepted enter. A
// member left and another joined while the host was away: after the
// re-enter the roster counts from 0 again, the first whole list (still
// numbered 0 or 1) repairs the leave and the join, and later pushes are
// taken from the service's new count on.
TEST_F(RoomRetryTest, AReEnterRestartsTheRosterNumberingAndTheWholeListRepairsIt) {
  auto state = [](uint64_t id, uint32_t action) {
    JQ_SyncUserState s;
    s.uint64_tinyid = id;
    s.str_userid = "user" + std::to_string(id);
    s.uint32_action = action;
    return s;
  };
  auto whole = [&](uint32_t seq, const std::vector<uint64_t>& ids) {
    JQ_C2SWholeSyncRoomRes res;
    res.uint32_sync_seq = seq;
    for (uint64_t id : ids) res.rpt_sync_user_state.push_back(state(id, 1));
    Deliver([res](KIvoSignalSink& sink) { sink.onRequestWholeSyncUserList(0, res); });
  };
  auto inc = [&](uint64_t id, uint32_t action, uint32_t seq) {
    const JQ_SyncUserState s = state(id, action);
    Deliver([s, seq](KIvoSignalSink& sink) { sink.onReceiveIncSyncUserStatusPush(0, "", &s, seq); });
  };
  EnterFully();
  auto roster = core().userListManager();
  inc(7, 1, 1);
  inc(8, 1, 2);
  inc(6, 1, 3);
  inc(6, 2, 4);
  ASSERT_EQ(roster->seq(), 4u);

  fake_->setEnterResult(2);
  OnWork(core(), [](KIVONetworkImpl& self) { self.StepToRetry(1); });
  ASSERT_TRUE(WaitUntil([&] { return EnterCalls() == 2; }, std::chrono::seconds(30)));
  Settle();
  AnswerReEnter(4321);
  ASSERT_TRUE(Has("onConnectionRecovery"));
  EXPECT_EQ(roster->seq(), 0u);
  // Away: 8 left, 9 joined; no push since the enter, so the whole list
  // carries the service's new count, 0.
  whole(0, {7, 9});
  EXPECT_TRUE(Has("onWholeUserListChange([9:user9:0],[8:user8:0])")) << ::testing::PrintToString(Calls());
  whole(0, {7, 9, 8});  // the same number again: already taken
  EXPECT_EQ(roster->users().count(8), 0u);
  inc(7, 2, 1);
  EXPECT_EQ(roster->users().count(7), 0u);
  EXPECT_TRUE(Has("onWholeUserListChange([],[7:user7:0])"));
}

TEST_F(RoomRetryTest, RoleChangePendingTooLongFailsOnAnAccessTimeoutAndStillRetries) {
  EnterFully();
  OnWork(core(), [this](KIVONetworkImpl& self) {
    self.setRoleChangeForTesting(true, static_cast<uint64_t>(clock_.SteadyMs()));
  });
  clock_.AdvanceMs(16000);
  OnWork(core(), [](KIVONetworkImpl& self) {
    self.setStateForTesting(KIVONetworkImpl::Statu_RequestingAccIP);
    self.onRequestACCIP(-3307, "acc", nullptr, JQ_Server(), nullptr);
  });
  EXPECT_TRUE(Has("onChangeRole(-3307,acc. Current role: Anchor)"));
  EXPECT_EQ(core().enterParam().role, 21u);
  EXPECT_EQ(core().enterParam().reenterReason, 5u);
  EXPECT_EQ(core().state(), KIVONetworkImpl::Statu_Retrying);
}

// Audio encoded while the room is entered again is the past of a live call:
// flushed with the next frame after the answer, seconds of it reached the
// receivers in one burst and played that late. Only the newest 100 ms stay
// pending; the first enter's list goes out whole (see the up-stream tests).
TEST_F(RoomRetryTest, AReEnterDropsTheAudioEncodedWhileAwayButItsNewest) {
  EnterFully();
  fake_->setEnterResult(2);
  OnWork(core(), [](KIVONetworkImpl& self) { self.StepToRetry(1); });
  // Three seconds of 20 ms frames while away (the list keeps 5 s).
  for (uint32_t i = 0; i < 150; ++i) {
    ZVSAudioFrame frame;
    frame.packet_type = 1;
    frame.timestamp_ms = 0xFFFFF000u + i * 20;  // the encoder's clock wraps on the way
    const uint8_t bytes[60] = {1};
    frame.payload = ZVCopyOnWriteBuffer(bytes, sizeof(bytes));
    core().onAudioEnc(frame);
  }
  ASSERT_EQ(core().pendingFrameCount(), 150u);
  ASSERT_TRUE(WaitUntil([&] { return EnterCalls() == 2; }, std::chrono::seconds(30)));
  Settle();
  AnswerReEnter();
  ASSERT_TRUE(Has("onConnectionRecovery"));
  EXPECT_EQ(core().pendingFrameCount(), 6u);  // 100 ms and the newest frame
}

class KeyFrameRequests : public IVideoRPSCtrl {
 public:
  void OnRequestIFrame() override { ++requests; }
  std::atomic<int> requests{0};
};

// The pictures encoded while away (a key frame and what followed it, of
// the big and the screen stream) are dropped at the re-enter, not sent in
// one burst to be shown seconds late; both encoders are asked for a key
// frame so that receivers go on from a fresh picture.
TEST_F(RoomRetryTest, AReEnterDropsThePicturesEncodedWhileAwayAndAsksForKeyFrames) {
  auto big = std::make_shared<KeyFrameRequests>();
  auto sub = std::make_shared<KeyFrameRequests>();
  ZVCSinkManager::Instance()->Reg(SINK_VIDEO_RPS_CTRL, std::static_pointer_cast<IVideoRPSCtrl>(big), kSinkLocalUserID, 2, 0);
  ZVCSinkManager::Instance()->Reg(SINK_VIDEO_RPS_CTRL, std::static_pointer_cast<IVideoRPSCtrl>(sub), kSinkLocalUserID, 7, 0);
  EnterFully();
  fake_->setEnterResult(2);
  OnWork(core(), [](KIVONetworkImpl& self) { self.StepToRetry(1); });
  const uint8_t bytes[60] = {0, 0, 0, 1};
  for (int i = 0; i < 45; ++i) {  // 3 s at 15 fps of each stream
    for (int32_t type : {2, 7}) {
      ZVSVideoFrame frame;
      frame.stream_type = type;
      frame.frame_type = i == 0 ? 0 : 1;
      frame.data = ZVCopyOnWriteBuffer(bytes, sizeof(bytes));
      core().onVideoEnc(frame);
    }
    ZVSAudioFrame audio;
    audio.packet_type = 1;
    audio.timestamp_ms = static_cast<uint32_t>(i * 66);
    audio.payload = ZVCopyOnWriteBuffer(bytes, sizeof(bytes));
    core().onAudioEnc(audio);
  }
  ASSERT_EQ(core().pendingFrameCount(), 135u);
  const int big_before = big->requests.load(), sub_before = sub->requests.load();
  ASSERT_TRUE(WaitUntil([&] { return EnterCalls() == 2; }, std::chrono::seconds(30)));
  Settle();
  AnswerReEnter();
  ASSERT_TRUE(Has("onConnectionRecovery"));
  for (int type : core().pendingFrameTypes()) EXPECT_EQ(type, 1) << "a picture from the time away waits to be sent";
  EXPECT_EQ(core().pendingFrameCount(), 2u);  // the newest 100 ms of audio
  EXPECT_GT(big->requests.load(), big_before);
  EXPECT_GT(sub->requests.load(), sub_before);
  ZVCSinkManager::Instance()->Unreg(SINK_VIDEO_RPS_CTRL, kSinkLocalUserID, 2);
  ZVCSinkManager::Instance()->Unreg(SINK_VIDEO_RPS_CTRL, kSinkLocalUserID, 7);
}

// A stream published before the room is entered (a microphone or camera
// started before enterRoom, or a sub room given the main room's streams
// before its own enter): the frames encoded meanwhile wait in the pending
// list. At the first enter only the newest 100 ms of audio goes out, not
// the whole wait in one burst that receivers would play that much late,
// and the pictures of the wait are dropped for a key frame asked of each
// encoder that made them. What is encoded after the enter goes out at once.
class FirstEnterPendingTest : public RoomEnterTest, public ::testing::WithParamInterface<int> {};

TEST_P(FirstEnterPendingTest, OnlyFreshMediaLeavesAtTheFirstEnter) {
  const int wait_ms = GetParam();
  auto big = std::make_shared<KeyFrameRequests>();
  auto sub = std::make_shared<KeyFrameRequests>();
  ZVCSinkManager::Instance()->Reg(SINK_VIDEO_RPS_CTRL, std::static_pointer_cast<IVideoRPSCtrl>(big), kSinkLocalUserID, 2, 0);
  ZVCSinkManager::Instance()->Reg(SINK_VIDEO_RPS_CTRL, std::static_pointer_cast<IVideoRPSCtrl>(sub), kSinkLocalUserID, 7, 0);
  core().AddUpStream({KivoStreamTypeAudio, KivoStreamTypeBigVideo, KivoStreamTypeSubVideo});
  Settle();
  const uint8_t bytes[60] = {0, 0, 0, 1};
  // 20 ms audio frames and 15 pictures a second of each video stream, the
  // first of them key pictures.
  for (int t = 0; t < wait_ms; t += 20) {
    ZVSAudioFrame audio;
    audio.packet_type = 1;
    audio.timestamp_ms = static_cast<uint32_t>(5000 + t);
    audio.payload = ZVCopyOnWriteBuffer(bytes, sizeof(bytes));
    core().onAudioEnc(audio);
    if (t % 60 != 0) continue;
    for (int32_t type : {2, 7}) {
      ZVSVideoFrame frame;
      frame.stream_type = type;
      frame.frame_type = t == 0 ? 0 : 1;
      frame.pts = static_cast<uint32_t>(5000 + t);
      frame.data = ZVCopyOnWriteBuffer(bytes, sizeof(bytes));
      core().onVideoEnc(frame);
    }
  }
  ASSERT_GT(core().pendingFrameCount(), static_cast<size_t>(wait_ms / 20));
  const int big_before = big->requests.load(), sub_before = sub->requests.load();
  JQ_CreateRoomAndInRes entered;
  entered.uint32_roomnum = 4321;
  entered.uint32_locationid = 9;
  fake_->setEnterResult(1);
  Enter();
  const JQ_NetworkResult token = Token(77);
  const auto access = Access();
  Deliver([token, access, entered](KIvoSignalSink& sink) {
    JQ_NetworkResult t = token;
    sink.onRequestToken(0, "", &t);
    sink.onRequestACCIP(0, "", &access, V4Server(), nullptr);
    JQ_CreateRoomAndInRes res = entered;
    sink.onRequestEnterRoom(0, "", &res, V4Server());
  });
  ASSERT_TRUE(Has("onEnterRoom(0,)"));
  EXPECT_EQ(core().pendingFrameCount(), 0u);
  auto audio_up = core().UpStreamOf(1);
  auto big_up = core().UpStreamOf(2);
  auto sub_up = core().UpStreamOf(7);
  ASSERT_TRUE(audio_up && big_up && sub_up);
  // The newest 100 ms and the newest frame itself.
  EXPECT_LE(audio_up->audioPackets(), 6u) << "audio of the " << wait_ms << " ms before the enter sent at it";
  EXPECT_GE(audio_up->audioPackets(), 1u);
  EXPECT_GT(big->requests.load(), big_before);
  EXPECT_GT(sub->requests.load(), sub_before);
  // Fresh media after the enter goes out at once; a picture of the wait
  // would have been sent before it.
  const uint64_t audio_at_enter = audio_up->audioPackets();
  ZVSAudioFrame fresh_audio;
  fresh_audio.packet_type = 1;
  fresh_audio.timestamp_ms = static_cast<uint32_t>(5000 + wait_ms);
  fresh_audio.payload = ZVCopyOnWriteBuffer(bytes, sizeof(bytes));
  core().onAudioEnc(fresh_audio);
  EXPECT_EQ(audio_up->audioPackets(), audio_at_enter + 1);
  for (int32_t type : {2, 7}) {
    ZVSVideoFrame key;
    key.stream_type = type;
    key.frame_type = 0;
    key.pts = static_cast<uint32_t>(5000 + wait_ms);
    key.data = ZVCopyOnWriteBuffer(bytes, sizeof(bytes));
    core().onVideoEnc(key);
  }
  for (const auto& up : {big_up, sub_up}) {
    ASSERT_TRUE(WaitUntil([&] { return up->rawVideoPackets() >= 1 && up->pendingFrames() == 0; }));
    EXPECT_EQ(up->rawVideoPackets(), 1u) << "pictures of the wait before the enter were sent after it";
  }
  ZVCSinkManager::Instance()->Unreg(SINK_VIDEO_RPS_CTRL, kSinkLocalUserID, 2);
  ZVCSinkManager::Instance()->Unreg(SINK_VIDEO_RPS_CTRL, kSinkLocalUserID, 7);
}

INSTANTIATE_TEST_SUITE_P(Routes, FirstEnterPendingTest, ::testing::Values(500, 3000),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 500 ? std::string("HalfSecondBeforeTheEnter")
                                                    : std::string("ThreeSecondsBeforeTheEnter");
                         });

TEST_F(RoomRetryTest, SecondSuccessReportsRecoveryAndARetryAfterAnExitDoesNothing) {
  EnterFully();
  fake_->setEnterResult(2);
  OnWork(core(), [](KIVONetworkImpl& self) { self.StepToRetry(1); });
  ASSERT_TRUE(WaitUntil([&] { return EnterCalls() == 2; }, std::chrono::seconds(30)));
  Settle();
  ASSERT_EQ(core().state(), KIVONetworkImpl::Statu_RequestingAccIP);
  AnswerReEnter();
  EXPECT_TRUE(Has("onConnectionRecovery"));
  int entered = 0;
  for (const auto& c : Calls()) entered += c == "onEnterRoom(0,)";
  EXPECT_EQ(entered, 1);

  // A retry that finds the room left only logs.
  OnWork(core(), [](KIVONetworkImpl& self) {
    self.StepToRetry(1);
    self.setStateForTesting(KIVONetworkImpl::Statu_Idle);
  });
  ASSERT_TRUE(WaitUntil([&] {
    return LogLines::Count("KIVONetwork: retry enter room, but statu[0] not retrying, exited?") == 1;
  }));
  EXPECT_EQ(EnterCalls(), 2);
}

TEST_F(RoomEnterTest, ReenterRoomKeepsAStoredReasonAndIsRefusedWhenDisabled) {
  Enter();
  OnWork(core(), [](KIVONetworkImpl& self) {
    auto p = self.enterParam();
    p.reenterReason = 3;
    self.setEnterParamForTesting(p);
  });
  network_->ReenterRoom(60000, true);
  Settle();
  EXPECT_EQ(core().enterParam().reenterReason, 3u);
  EXPECT_EQ(core().enterParam().isBgp, 1u);
  EXPECT_EQ(core().state(), KIVONetworkImpl::Statu_Retrying);

  OnWork(core(), [](KIVONetworkImpl& self) {
    auto p = self.enterParam();
    p.reenterReason = 1;
    self.setEnterParamForTesting(p);
  });
  network_->ReenterRoom(60000, false);
  Settle();
  EXPECT_EQ(core().enterParam().reenterReason, 2u);

  // An access answer that disables re-entering.
  Enter();
  const auto access = Access(0, 1);
  Deliver([access](KIvoSignalSink& sink) { sink.onRequestACCIP(0, "", &access, V4Server(), nullptr); });
  ASSERT_TRUE(core().reenterDisabled());
  const uint32_t state = core().state();
  network_->ReenterRoom(100, false);
  Settle();
  EXPECT_EQ(core().state(), state);
}

}  // namespace
}  // namespace zvmorvik
