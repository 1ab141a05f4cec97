// Request building: send policy of every builder, the access-point gate,
// the overload guard, the resend rule and the bytes of the records filled in.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <functional>

#include "base/util/zvc_system_util.h"
#include "signaling/protocol/protocol_fixture.h"

namespace zvmorvik {
namespace {

using kivo::test::AnswerHead;
using kivo::test::Body;
using kivo::test::Buffer;
using kivo::test::Bytes;
using kivo::test::Concat;
using kivo::test::F;
using kivo::test::Frame;
using kivo::test::QueryHead;
using kivo::test::S;
using kivo::test::ToHex;

// Fixture for the request builders. A test calls a method of `process` and reads what reached the
// recording `sink`: access and config queries land in `info_tasks`, the other tasks in
// `acc_tasks`, and packets sent a single time in `once`. Answers go back in through FromInfo and
// FromAccess under the sequence number of their request. The clocks `utc` and `tick` stand still
// between the additions a test makes, so deadlines and round trips have exact values.
class RequestsTest : public kivo::test::ProtocolTest {
 protected:
  // Sends an access query and returns its task.
  std::shared_ptr<SendTask> Query(uint32_t role, const ZVCopyOnWriteBuffer& key = ZVCopyOnWriteBuffer()) {
    EnterRoomPara para;
    para.uint32_role = role;
    // A refused query adds no task. Comparing the count before and after tells a new task from an
    // older one still at the back of the list, so a refusal comes out as nullptr while its code
    // stays in `last_result`.
    const size_t before = sink->info_tasks.size();
    // Port 8000 is both the server's port and the first entry of the polling list, so the task
    // hands out 8000 first and 8080 next.
    const int result = process->requestACCIPandSign(para, Server("10.0.0.9", 8000), key,
                                                    {8000, 8080, 16285}, 5);
    last_result = result;
    return sink->info_tasks.size() > before ? sink->info_tasks.back() : nullptr;
  }
  // Answers the access query with `seq` by an error code and retry-after.
  // A sealed error answer: it carries a body (an unsealed one, without,
  // sets no overload wait).
  void AnswerQueryError(uint32_t seq, int32_t code, uint32_t retry_after) {
    FromInfo(Frame(QueryHead(seq, 0x3002, code, retry_after), F(5, 0)));
  }
  void AnswerQuery(uint32_t seq, const Bytes& body) { FromInfo(Frame(QueryHead(seq, 0x3002), body)); }

  static Bytes PacketBytes(const ZVCopyOnWriteBuffer& packet) {
    return Bytes(packet.cdata(), packet.cdata() + packet.size());
  }
  Bytes BodyOf(const ZVCopyOnWriteBuffer& packet) {
    Bytes head, body;
    Split(PacketBytes(packet), &head, &body);
    return body;
  }

  int last_result = 0;
};

// One row per builder, shared by the policy test and the gate test. For a row with `once` set, the
// policy test stops before comparing `cmd`, `retries` and `interval`, so the values in those rows
// are informative and not checked.
struct Policy {
  const char* name;
  // The gate test also uses this value to single out the custom message, whose result means
  // something different when it is refused.
  uint32_t cmd;
  bool gated;        // refused while the access point type is 1
  bool once;         // sent once, no task
  uint32_t retries;  // task values
  uint32_t interval;
  // Expected `text` of the task's user values. It comes from the call in some rows ("bob", "back")
  // and is a constant of the builder in others ("serialTask").
  std::string text;  // user text
  // Returns 0 when the request was accepted. A builder with another convention is adapted inside
  // its lambda.
  std::function<int(KIVOProtocolProcess&)> build;
};

// Builds the table anew on each call. The lambdas capture `conn` and `json` by value because they
// run after this function has returned. Quit (4, 700) and receive (6, 300) take their retry values
// from the call's own arguments, so those rows show that the arguments reach the task; the other
// rows show values fixed by the builder.
std::vector<Policy> Policies() {
  JQ_ConnRoomReq conn;
  conn.str_userid = "bob";
  JQ_AbstractCmdReq json;
  json.str_json = "{}";
  return {
      {"enter", 0x2001, false, false, 5, 500, "", [](KIVOProtocolProcess& p) {
         JQ_Server s;
         s.ip = 1;
         s.port = 2;
         return p.requestEnterRoom(EnterRoomPara(), s);
       }},
      {"heartbeat", 0x2003, false, true, 0, 0, "", [](KIVOProtocolProcess& p) {
         return p.requestHeartBeat({}, {}, {}, {}, {});
       }},
      {"seat", 0x2005, true, false, 5, 500, "", [](KIVOProtocolProcess& p) { return p.requestVideoSeat(3); }},
      {"ability", 0x2007, false, false, 10, 500, "",
       [](KIVOProtocolProcess& p) { return p.requestChangeAbility(JQ_ChangeAbilityReq()); }},
      {"video", 0x2009, false, true, 0, 0, "", [](KIVOProtocolProcess& p) { return p.requestVideo(1, {}); }},
      {"iframe", 0x200B, true, true, 0, 0, "", [](KIVOProtocolProcess& p) { return p.requestIFrame({}); }},
      {"rps", 0x200B, true, true, 0, 0, "", [](KIVOProtocolProcess& p) { return p.requestSendRPSAck({}); }},
      {"quit", 0x200D, false, false, 4, 700, "",
       [](KIVOProtocolProcess& p) { return p.requestQuitRoom(4, 700, 1); }},
      {"arq", 0x200F, false, true, 0, 0, "", [](KIVOProtocolProcess& p) { return p.requestARQ({}); }},
      {"status", 0x2011, false, false, 2, 500, "",
       [](KIVOProtocolProcess& p) { return p.requestStatusReport(JQ_StatusReport()); }},
      {"close", 0x2013, true, false, 3, 500, "", [](KIVOProtocolProcess& p) { return p.requestCloseVideo(); }},
      {"receive", 0x2015, false, false, 6, 300, "",
       [](KIVOProtocolProcess& p) { return p.requestSetVideoReceive({JQ_AccountInfo()}, 6, 300); }},
      {"connect", 0x2017, true, false, 5, 500, "bob",
       [conn](KIVOProtocolProcess& p) { return p.requestConnectOtherRoom(conn); }},
      {"disconnect", 0x2019, true, false, 5, 500, "",
       [](KIVOProtocolProcess& p) { return p.requestDisconnectOtherRoom(); }},
      {"json", 0x201B, false, false, 3, 500, "back",
       [json](KIVOProtocolProcess& p) { return p.requestSendCustomJsonCMD(json, "back"); }},
      {"role", 0x201D, true, false, 5, 500, "", [](KIVOProtocolProcess& p) { return p.requestChangeRole(21); }},
      {"cdn start", 0x2021, true, false, 15, 100, "",
       [](KIVOProtocolProcess& p) { return p.requestStartPublishCDN(JQ_PublishCDNParam()); }},
      {"cdn stop", 0x2023, true, false, 5, 500, "",
       [](KIVOProtocolProcess& p) { return p.requestStopPublishCDN(JQ_PublishCDNParam()); }},
      {"mix start", 0x2025, true, false, 10, 1000, "serialTask",
       [](KIVOProtocolProcess& p) { return p.requestStartMCUMix(JQ_StartMcuMixReq()); }},
      {"mix stop", 0x2027, true, false, 10, 1000, "serialTask",
       [](KIVOProtocolProcess& p) { return p.requestStopMCUMix(JQ_StopMcuMixReq()); }},
      {"publish start", 0x2029, true, false, 10, 1000, "serialTask",
       [](KIVOProtocolProcess& p) { return p.requestStartPublishing(JQ_StartPublishingReq()); }},
      {"publish stop", 0x202B, true, false, 10, 1000, "serialTask",
       [](KIVOProtocolProcess& p) { return p.requestStopPublishing(JQ_StopPublishingReq()); }},
      {"whole sync", 0x210C, false, false, 2, 1000, "",
       [](KIVOProtocolProcess& p) { return p.requestC2SWholeSyncUserList(4); }},
      {"message", 0x2401, true, false, 3, 500, "", [](KIVOProtocolProcess& p) {
         // This builder returns the packet's sequence number, with 0 for a refusal. The lambda
         // turns that round to the table's convention: nonzero becomes 0, and 0 becomes -1.
         return p.requestSendCustomCmdMsg(1, "hi", true, false) != 0 ? 0 : -1;
       }},
  };
}

TEST_F(RequestsTest, EveryBuilderFollowsItsSendPolicy) {
  // Type 0 opens the gate; with type 1 the gated rows would send nothing and the size checks below
  // would fail.
  process->setAccessPointType(0);
  for (const Policy& policy : Policies()) {
    // Both lists are emptied for each row, so the size checks count what this one builder sent.
    sink->once.clear();
    sink->acc_tasks.clear();
    ASSERT_EQ(policy.build(*process), 0) << policy.name;
    if (policy.once) {
      EXPECT_EQ(sink->once.size(), 1u) << policy.name;
      EXPECT_TRUE(sink->acc_tasks.empty()) << policy.name;
      // A packet sent once leaves no task behind, so there is nothing further to compare.
      continue;
    }
    ASSERT_EQ(sink->acc_tasks.size(), 1u) << policy.name;
    const SendTask& task = *sink->acc_tasks[0];
    EXPECT_EQ(task.cmd(), policy.cmd) << policy.name;
    EXPECT_EQ(task.retries(), policy.retries) << policy.name;
    EXPECT_EQ(task.interval(), policy.interval) << policy.name;
    EXPECT_EQ(task.getUserPara().text, policy.text) << policy.name;
    // The task must hold the very packet the process built last, not a second encoding with other
    // contents.
    EXPECT_EQ(PacketBytes(task.buffer()), PacketBytes(process->packet())) << policy.name;
  }
}

// A gated builder drops the request silently: it returns 0 as if it had succeeded, so a caller
// can't tell from the result that nothing was sent. Rows without the mark must still send while
// the type is 1.
TEST_F(RequestsTest, AccessPointTypeOneGatesTheMarkedBuilders) {
  process->setAccessPointType(1);
  for (const Policy& policy : Policies()) {
    sink->once.clear();
    sink->acc_tasks.clear();
    const int result = policy.build(*process);
    // Looks at both lists, because a gated builder may be of either kind: "iframe" sends once,
    // "seat" makes a task.
    const bool sent = !sink->once.empty() || !sink->acc_tasks.empty();
    if (policy.gated) {
      EXPECT_FALSE(sent) << policy.name;
      // The refused message returns sequence number 0, which its lambda maps to -1, so the result
      // check leaves it out. The raw 0 is checked after the loop.
      if (policy.cmd != 0x2401) {
        EXPECT_EQ(result, 0) << policy.name;
      }
    } else {
      EXPECT_TRUE(sent) << policy.name;
    }
  }
  EXPECT_EQ(process->requestSendCustomCmdMsg(1, "x", true, true), 0u);
}

// A builder stores values in the task that the packet bytes alone would not give back to the
// sender later: the seat number for a seat request, the time of sending for the two queries.
TEST_F(RequestsTest, UserValuesTravelWithTheTask) {
  process->setAccessPointType(0);
  process->requestVideoSeat(3);
  EXPECT_EQ(sink->acc_tasks.back()->getUserPara().first, 3u);
  // Moves the clock off its start value, so the comparison below shows that the time is read when
  // the query is sent and not when the fixture is set up.
  utc += 5;
  auto task = Query(20);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->getUserPara().first, utc);
  process->requestQueryConfig(Server("10.0.0.9", 9000), 20, 1, 1);
  SendTask& config = *sink->info_tasks.back();
  EXPECT_EQ(config.cmd(), 0x3003u);
  EXPECT_EQ(config.retries(), 3u);
  EXPECT_EQ(config.interval(), 500u);
  EXPECT_EQ(config.getUserPara().first, utc);
  // The config query keeps the port it was given.
  EXPECT_EQ(config.getServerAddr().port, 9000u);
}

// The clock starts at 2000000000 ms, so a retry-after of 60 s puts the deadline at 2000060000.
// After 30000 ms the query is still inside the wait and is refused locally, with the same callback
// that reports a server error. The code decides which role has to wait, not the role of the query
// that was answered.
TEST_F(RequestsTest, OverloadAnswerRefusesTheRoleForItsRetryAfter) {
  auto task = Query(20);
  ASSERT_TRUE(task);
  AnswerQueryError(task->seq(), -100021, 60);
  EXPECT_EQ(sink->calls.back(), "accip:-100021:");
  // Drops the server's own error report, so the next check sees just the one made by the local
  // refusal.
  sink->calls.clear();

  utc += 30000;
  // Halfway through the wait: nothing is sent, and the caller learns of it both by the return code
  // and by the callback.
  EXPECT_FALSE(Query(20));
  EXPECT_EQ(last_result, KIVOProtocolProcess::kRefusedOverload);
  ASSERT_EQ(sink->calls.size(), 1u);
  EXPECT_EQ(sink->calls[0], "accip:-100021:server overload");
  // A local refusal has no answer to pass on, so the callback gets no body and a default server.
  EXPECT_FALSE(sink->accip_bodies.back());
  EXPECT_EQ(sink->accip_servers.back(), JQ_Server());
  EXPECT_TRUE(logs.Contains("requestACCIPandSign overload, current:2000030000, gap:30000"));

  // Code -100021 set a wait for role 20 alone, so role 21 can still query.
  auto other = Query(21);
  ASSERT_TRUE(other);
  EXPECT_EQ(last_result, 0);

  // A wait beyond 120 s is not honoured.
  AnswerQueryError(other->seq(), -100021, 300);
  // Role 20 still had 30 s of its first wait left. The 300 s answer replaces that wait as well, so
  // the role can query again at once, although the answer belonged to a query of role 21.
  EXPECT_TRUE(Query(20));
  EXPECT_EQ(last_result, 0);
}

// Two codes set a wait for both roles, one for role 20, one for role 21, and an ordinary error
// such as -1 for neither. Each query is made as role 20, so the role 21 column shows that the code
// alone picks the roles.
TEST_F(RequestsTest, OverloadCodesSetTheirDeadlines) {
  const struct {
    int32_t code;
    bool role20, role21;
  } cases[] = {{-100019, true, true}, {-100020, true, true}, {-100021, true, false},
               {-100022, false, true}, {-1, false, false}};
  for (const auto& c : cases) {
    auto task = Query(20);
    ASSERT_TRUE(task) << c.code;
    AnswerQueryError(task->seq(), c.code, 10);
    EXPECT_EQ(KIVOProtocolProcess::overloadDeadline(20) != 0, c.role20) << c.code;
    EXPECT_EQ(KIVOProtocolProcess::overloadDeadline(21) != 0, c.role21) << c.code;
    // The deadlines are static and outlive a single query. Without the reset, the next case's
    // Query(20) would be refused and flags of the previous code would show up in its result.
    KIVOProtocolProcess::setOverloadDeadline(20, 0);
    KIVOProtocolProcess::setOverloadDeadline(21, 0);
  }
}

// A query proves itself in one of two ways. With a key, the head carries the key in field 7 and
// the body the signature in field 13; without one, the head carries the token in field 3 and the
// body has no signature. The token is set for both queries, so its absence from the first is the
// key's doing.
TEST_F(RequestsTest, AccessQueryWithKeyCarriesKeyAndSignatureElseToken) {
  JQ_NetworkResult token;
  token.str_token = "TK";
  process->setToken(token);
  const uint8_t key_bytes[3] = {0x02, 0xAB, 0xCD};
  auto with_key = Query(20, ZVCopyOnWriteBuffer(key_bytes, 3));
  ASSERT_TRUE(with_key);
  Bytes head, body;
  Split(PacketBytes(with_key->buffer()), &head, &body);
  const std::string head_hex = ToHex(head);
  // Searches for the whole encoded field, tag and length included: 3A 03 02 AB CD for the key. A
  // match of the value alone could come from another field.
  EXPECT_NE(head_hex.find(ToHex(S(7, Bytes{0x02, 0xAB, 0xCD}))), std::string::npos);
  EXPECT_EQ(head_hex.find(ToHex(S(3, std::string("TK")))), std::string::npos);
  EXPECT_NE(ToHex(body).find(ToHex(S(13, std::string("sig-alice")))), std::string::npos);
  EXPECT_EQ(with_key->interval(), 500u);
  // Reading the address advances the port, so these two lines depend on their order: the first
  // read gives 8000, the second 8080.
  EXPECT_EQ(with_key->getServerAddr().port, 8000u);
  EXPECT_EQ(with_key->getServerAddr().port, 8080u);
  // The query with a key reports the start of step 30004. The last line of the test finds the
  // count still at 1, so the token query reports nothing.
  auto calls = ZVCKeyPointReportModule::getInstance()->callsForTesting();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, ZVCKeyPointReportModule::Call::kStart);
  EXPECT_EQ(calls[0].id, 30004);

  // The saved interval replaces the 500 ms seen above for queries built from here on; a task that
  // already exists is not looked at again.
  saveQueryAccInterval(800);
  auto with_token = Query(20);
  ASSERT_TRUE(with_token);
  Split(PacketBytes(with_token->buffer()), &head, &body);
  EXPECT_NE(ToHex(head).find(ToHex(S(3, std::string("TK")))), std::string::npos);
  EXPECT_EQ(ToHex(body).find(ToHex(S(13, std::string("sig-alice")))), std::string::npos);
  EXPECT_EQ(with_token->interval(), 800u);
  EXPECT_EQ(ZVCKeyPointReportModule::getInstance()->callsForTesting().size(), 1u);
}

// Compares the complete body, so a missing, added or reordered field fails the test. Fields with
// value 0 are written too (2, 16, 17 and 20), while field 13, the signature, is absent because no
// key was passed.
TEST_F(RequestsTest, AccessQueryBodyFollowsTheFieldTable) {
  EnterRoomPara para;
  para.uint32_groupid = 77;
  para.str_groupid = "room-a";
  para.uint32_access_ext = 5;
  para.str_access_ext = "ax";
  para.uint32_role = 21;
  para.uint32_scene = 2;
  para.uint32_solution = 3;
  para.str_uc_params = "uc";
  para.str_comm_ext1 = "e1";
  para.bool_flag_18 = true;
  para.uint32_ext_45 = 9;
  ASSERT_EQ(process->requestACCIPandSign(para, Server(), ZVCopyOnWriteBuffer(), {}, 1), 0);
  EXPECT_EQ(ToHex(BodyOf(sink->info_tasks.back()->buffer())),
            ToHex(Concat({F(1, 1400), F(2, 0), F(3, 5), S(4, std::string("ax")), F(5, 2), F(6, 4),
                          F(7, 3), S(8, std::string("uc")), S(9, std::string("room-a")), F(10, 21),
                          S(11, std::string("alice")), F(12, 2), F(14, 3), S(15, std::string("e1")),
                          F(16, 0), F(17, 0), F(18, 1), F(19, 9), F(20, 0)})));
  // The numeric group id does not appear in the body, which carries the string id in field 9. It
  // is kept in the process instead.
  EXPECT_EQ(process->groupId(), 77u);
}

// Follows the timing through two heartbeats. The first has no answer to report and sends zeros
// with its own stamp. The answer then supplies a round trip and a server stamp, and the second
// heartbeat sends both back along with the time that passed since the answer came in.
TEST_F(RequestsTest, HeartbeatCarriesTheLastAnswersTiming) {
  ASSERT_EQ(process->requestHeartBeat({}, {}, {}, {}, {}), 0);
  // A heartbeat leaves no task to ask for its number, so the number is read from the global
  // counter before another request moves it.
  const uint32_t beat = g_seq.load();
  const Bytes audio = Concat({S(1, Concat({F(1, 0), F(2, 0)})), S(2, Concat({F(1, 0), F(2, 0), F(3, 0)}))});
  // The parameters are named after the record's fields. In a request, `client_ts` holds the stamp
  // last received from the server and `server_ts` the client's own clock.
  auto expected = [&](uint32_t rtt, uint64_t client_ts, uint32_t delay, uint64_t server_ts) {
    const Bytes hb = Concat({S(2, audio), S(3, Concat({F(1, 0), F(2, rtt), F(3, 0), F(4, 0), F(5, 0)})),
                             S(4, Concat({F(1, client_ts), F(2, delay), F(3, server_ts)})),
                             S(5, F(1, 0)), S(6, F(1, 0))});
    return ToHex(Body(3, hb));
  };
  EXPECT_EQ(ToHex(BodyOf(Buffer(sink->once.back()))), expected(0, 0, 0, kivo::test::kTestClockStart));

  // The answer echoes our stamp; it left the server 5 ms after arriving there.
  tick += 45;
  // Round trip: 45 ms on our clock minus the 5 ms spent in the server gives the 40 in the callback
  // below.
  FromAccess(Frame(AnswerHead(beat, 0x2004),
                   Body(3, S(2, Concat({F(1, kivo::test::kTestClockStart), F(2, 5), F(3, 7777)})))));
  ASSERT_FALSE(sink->calls.empty());
  EXPECT_EQ(sink->calls.back(), "heartbeat:0:OK,40");
  EXPECT_FALSE(logs.Contains("RTT Serious Warning"));

  tick += 1000;
  ASSERT_EQ(process->requestHeartBeat({}, {}, {}, {}, {}), 0);
  // 40 is the measured round trip, 7777 the server's stamp echoed, 1000 the ms since the answer
  // arrived, and `tick` the new stamp.
  EXPECT_EQ(ToHex(BodyOf(Buffer(sink->once.back()))), expected(40, 7777, 1000, tick));
}

TEST_F(RequestsTest, EnterRoomBodyAndResendsAreFixed) {
  EnterRoomPara para;
  para.uint32_role = 20;
  // A nonzero app id is what makes the encoder write the CDN record at all.
  para.cdn.uint32_appid = 3;
  para.str_businfo = "biz";
  para.uint32_v_mod = 1;
  ASSERT_EQ(process->requestEnterRoom(para, Server()), 0);
  SendTask& task = *sink->acc_tasks.back();
  EXPECT_EQ(task.getServerAddr(), Server());
  // Resends go out byte for byte: no generator rebuilds the packet.
  EXPECT_FALSE(task.getReqGenerator());
  const std::string body = ToHex(BodyOf(task.buffer()));
  EXPECT_NE(body.find(ToHex(S(1, std::string("alice")))), std::string::npos);
  EXPECT_NE(body.find(ToHex(S(6, std::string("biz")))), std::string::npos);
  // Field 12 is the send time taken from the clock. As the packet is fixed, a resend carries the
  // time of the first sending.
  EXPECT_NE(body.find(ToHex(F(12, tick))), std::string::npos);
  EXPECT_NE(body.find(ToHex(Concat({F(1, 3), F(2, 0)}))), std::string::npos);  // CDN for role 20
  EXPECT_TRUE(logs.Contains("enterroom businfo:biz"));
}

// A custom message has its own head type, with the sequence number, the command id and a separate
// message number that counts up within a command. Reliable messages become tasks, unreliable ones
// are sent once, and both draw on the same message counter.
TEST_F(RequestsTest, CustomMessageUsesTheChannelHead) {
  process->setAccessPointType(0);
  const uint32_t seq = process->requestSendCustomCmdMsg(7, "hello", true, true);
  ASSERT_NE(seq, 0u);
  const SendTask& task = *sink->acc_tasks.back();
  EXPECT_EQ(task.seq(), seq);
  EXPECT_EQ(task.cmd(), 0x2401u);
  Bytes head, body;
  Split(PacketBytes(task.buffer()), &head, &body);
  JQ_GroupVideoHead decoded;
  ASSERT_TRUE(kivo::test::Decode(head, &decoded));
  EXPECT_EQ(decoded.head_type, 5u);
  EXPECT_EQ(decoded.msg_channel_head.uint32_cmd_id, 7u);
  EXPECT_EQ(decoded.msg_channel_head.uint32_seq, seq);
  EXPECT_EQ(decoded.msg_channel_head.uint32_sub_cmd, 0x2401u);
  EXPECT_TRUE(decoded.msg_channel_head.bool_reliable);
  EXPECT_TRUE(decoded.msg_channel_head.bool_ordered);
  const uint32_t msg_seq = decoded.msg_channel_head.uint32_msg_seq;
  // The first message number is not a fixed value, just below 1073741824, so the later check
  // compares against it and not against a constant.
  EXPECT_LT(msg_seq, 1u << 30);
  EXPECT_EQ(ToHex(body), ToHex(Body(17, S(1, std::string("hello")))));

  // Unreliable: sent once; the next message of the command counts up.
  ASSERT_NE(process->requestSendCustomCmdMsg(7, "x", false, false), 0u);
  // Still the one task of the reliable message: the unreliable one went to `once`.
  ASSERT_EQ(sink->acc_tasks.size(), 1u);
  Split(sink->once.back(), &head, &body);
  ASSERT_TRUE(kivo::test::Decode(head, &decoded));
  EXPECT_EQ(decoded.msg_channel_head.uint32_msg_seq, msg_seq + 1);
}

// The channel head starts with the sequence number, so a sealed message's
// nonce (its head's first bytes) carries the number's low 21 bits: messages
// of one command never share a nonce under a key, whatever was sent between
// them (before, only 7 bits: a repeat after 128 signaling packets).
TEST_F(RequestsTest, CustomMessageNoncesDoNotRepeatAcrossOtherRequests) {
  process->setAccessPointType(0);
  std::set<Bytes> nonces;
  for (int i = 0; i < 1000; ++i) {
    process->requestHeartBeat({}, JQ_AudioStatReport(), JQ_NetStatReport(), JQ_BandwidthEst(),
                              JQ_SystemLoadReport());
    ASSERT_NE(process->requestSendCustomCmdMsg(7, "m" + std::to_string(i), false, true), 0u);
    // The heartbeat also goes to `once`, but before the message, so the last entry is the message.
    const Bytes packet = sink->once.back();
    Bytes head, body;
    Split(packet, &head, &body);
    JQ_GroupVideoHead decoded;
    ASSERT_TRUE(kivo::test::Decode(head, &decoded));
    EXPECT_EQ(decoded.msg_channel_head.uint32_cmd_id, 7u);
    // The nonce: the 4-byte head length and the head's first 8 bytes.
    const size_t from_head = std::min<size_t>(8, head.size());
    Bytes nonce(4 + from_head);
    // The head length starts at the packet's second byte, after one leading byte.
    std::copy_n(packet.begin() + 1, 4, nonce.begin());
    std::copy_n(head.begin(), from_head, nonce.begin() + 4);
    // insert() reports false when the value is already in the set, which is how a repeat shows up;
    // `i` names the round.
    EXPECT_TRUE(nonces.insert(nonce).second) << i;
  }
}

// A message too big for the body is refused before it takes a message
// sequence number, so receivers never wait for it.
TEST_F(RequestsTest, CustomMessagesThatDoNotFitAreRefusedBeforeTakingANumber) {
  process->setAccessPointType(0);
  EXPECT_TRUE(KIVOProtocolProcess::customCmdMsgFits(2035));
  EXPECT_FALSE(KIVOProtocolProcess::customCmdMsgFits(2036));
  ASSERT_NE(process->requestSendCustomCmdMsg(3, "a", false, true), 0u);
  EXPECT_EQ(process->requestSendCustomCmdMsg(3, std::string(2036, 'x'), false, true), 0u);
  EXPECT_EQ(process->requestSendCustomCmdMsg(3, std::string(10000, 'x'), true, true), 0u);
  ASSERT_NE(process->requestSendCustomCmdMsg(3, std::string(2035, 'x'), false, true), 0u);
  ASSERT_EQ(sink->once.size(), 2u);
  std::vector<uint32_t> msg_seqs;
  for (const Bytes& packet : sink->once) {
    Bytes head, body;
    Split(packet, &head, &body);
    JQ_GroupVideoHead decoded;
    ASSERT_TRUE(kivo::test::Decode(head, &decoded));
    msg_seqs.push_back(decoded.msg_channel_head.uint32_msg_seq);
  }
  // Had the two refused messages taken numbers, the difference would be 3 and a receiver would
  // wait for two messages that were never sent.
  EXPECT_EQ(msg_seqs[1], msg_seqs[0] + 1);
}

// Tests the resend rule that the server sends in an access answer. SetUp leaves one query open,
// Control answers it with a rule, and Ask runs the rule for a command and returns the resulting
// count and interval.
class RetryRuleTest : public RequestsTest {
 protected:
  void SetUp() override {
    // Must come first: Query needs the process and the sink that the base class sets up.
    RequestsTest::SetUp();
    auto task = Query(20);
    ASSERT_TRUE(task);
    seq = task->seq();
  }
  // The rule is field 10 of the answer: field 1 holds the interval for commands without an entry,
  // followed by one field 2 per command.
  void Control(uint32_t fallback, const Bytes& states) {
    AnswerQuery(seq, S(10, Concat({F(1, fallback), states})));
  }
  // An entry names a command and its fixed interval. The listed intervals follow as a repeated
  // field 3, one tag per value.
  static Bytes State(uint32_t cmd, uint32_t fixed, std::vector<uint32_t> list = {}) {
    Bytes b = Concat({F(1, cmd), F(2, fixed)});
    for (uint32_t v : list) b = Concat({b, F(3, v)});
    return S(2, b);
  }
  std::pair<uint32_t, uint32_t> Ask(uint32_t cmd, uint32_t attempt, uint32_t retries = 5,
                                    uint32_t interval = 500) {
    // Count and interval are in-out arguments: the builder's values go in, and what the rule
    // doesn't change comes back as it was.
    process->queryRetryInterval(cmd, retries, interval, attempt);
    return {retries, interval};
  }
  uint32_t seq = 0;
};

// Attempt 0 takes the count from the list's length and the first interval. Later attempts count
// down: of three intervals, attempt 2 picks index 3 - 2 = 1, which is 400, and attempt 1 picks
// index 2, which is 800. The count then stays as passed in.
TEST_F(RetryRuleTest, ListedIntervalsSetCountAndStep) {
  Control(0, Concat({State(0x2005, 0, {200, 400, 800}), State(0x2007, 0, {50})}));
  EXPECT_EQ(Ask(0x2005, 0), std::make_pair(3u, 200u));
  EXPECT_EQ(Ask(0x2005, 2), std::make_pair(5u, 400u));
  EXPECT_EQ(Ask(0x2005, 1), std::make_pair(5u, 800u));
  EXPECT_EQ(Ask(0x2005, 4), std::make_pair(5u, 500u));  // beyond the list: default 0 is ignored
  EXPECT_EQ(Ask(0x2007, 0), std::make_pair(1u, 500u));  // 50 ms is out of range
  // This command has no entry and the fallback is 0, so both values pass through.
  EXPECT_EQ(Ask(0x2009, 0), std::make_pair(5u, 500u));
}

// 0xFFFFFFFF as the fallback means no resend for any command, and it wins over the 300 ms entry of
// 0x2005. The interval comes back unchanged.
TEST_F(RetryRuleTest, NoRetryDefaultStopsEveryResend) {
  Control(0xFFFFFFFF, State(0x2005, 300));
  EXPECT_EQ(Ask(0x2005, 0), std::make_pair(0u, 500u));
  EXPECT_EQ(Ask(0x2001, 3), std::make_pair(0u, 500u));
}

// 0xFFFFFFFF in an entry sets that command's count to 0, though its interval still becomes the
// fallback 700. Another entry uses its own 300, and a command without an entry takes 700 and keeps
// its count.
TEST_F(RetryRuleTest, NoRetryStateStopsOnlyItsCommand) {
  Control(700, Concat({State(0x2005, 0xFFFFFFFF), State(0x2007, 300)}));
  EXPECT_EQ(Ask(0x2005, 0), std::make_pair(0u, 700u));
  EXPECT_EQ(Ask(0x2007, 2), std::make_pair(5u, 300u));
  EXPECT_EQ(Ask(0x2001, 0), std::make_pair(5u, 700u));
}

TEST_F(RetryRuleTest, BeforeAnyAnswerTheBuildersValuesStand) {
  EXPECT_EQ(Ask(0x2005, 0), std::make_pair(5u, 500u));
}

// 0x3001 is the access query's own command. Its fixed interval is stored outside the task when the
// answer arrives, where the next query picks it up.
TEST_F(RetryRuleTest, QueryIntervalIsSavedFromItsState) {
  Control(0, State(0x3001, 900));
  // Starts at 0, so the check fails if the getter writes nothing.
  uint32_t saved = 0;
  getQueryAccInterval(saved);
  EXPECT_EQ(saved, 900u);
}

}  // namespace
}  // namespace zvmorvik
