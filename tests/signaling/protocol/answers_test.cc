// Answers: matching to waiting tasks, success and error reports, the enter
// and heartbeat timing and the info-server answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "base/status/zvc_status_recorder.h"
#include "net/env/zv_global_env_config.h"
#include "signaling/protocol/protocol_fixture.h"
#include "telemetry/online_log.h"

namespace zvmorvik {
namespace {

using kivo::test::AnswerHead;
using kivo::test::Body;
using kivo::test::Bytes;
using kivo::test::Concat;
using kivo::test::F;
using kivo::test::Frame;
using kivo::test::QueryHead;
using kivo::test::S;

// Plays the server's side of the protocol. Tests let the process send a request, build an answer
// frame around that request's sequence number, feed it in through the access or the info-server
// entry and compare the text lines the sink recorded. An answer counts only while its request is
// still waiting, so many tests send the same frame twice or look at the pending list afterwards. A
// frame with a body is sealed and is acted on; an error without one is at most remembered. The
// clocks tick and utc are set by hand, which makes round-trip times and expiry exact.
class AnswersTest : public kivo::test::ProtocolTest {
 protected:
  void SetUp() override {
    ProtocolTest::SetUp();
    process->setAccessPointType(0);
    // The log is global and outlives the fixture. Lines left by an earlier test would upset a
    // check for exactly one line.
    morvik::monitor::ClearOnlineLogForTesting();
  }
  // Number of the newest access request, which its answer has to carry. Call it only after a
  // request was made and while the sink exists, since it reads the sink's last task.
  uint32_t LastTaskSeq() const { return sink->acc_tasks.back()->seq(); }
  // Sends an access query and returns its task. The default address is also the one FromInfo
  // answers from by default; a test that gives another ip has to name it again when it answers
  // from there.
  std::shared_ptr<SendTask> Query(const char* ip = "10.0.0.9") {
    process->requestACCIPandSign(EnterRoomPara(), Server(ip, 8000), ZVCopyOnWriteBuffer(), {8000}, 5);
    return sink->info_tasks.back();
  }
  // Sends a heartbeat; its sequence number.
  uint32_t Beat() {
    process->requestHeartBeat({}, JQ_AudioStatReport(), JQ_NetStatReport(), JQ_BandwidthEst(),
                              JQ_SystemLoadReport());
    // A heartbeat leaves no waiting task to ask, so the number is read from the global counter
    // right after sending. Another request in between would make it the wrong one.
    return g_seq.load();
  }
  // The timing record of an answer: the client's own stamp sent back, the delay spent at the
  // server, and the server's clock. The round trip is arrival - client_ts - delay.
  static Bytes TimeInfo(uint64_t client_ts, uint32_t delay, uint64_t server_ts) {
    return Concat({F(1, client_ts), F(2, delay), F(3, server_ts)});
  }
};

TEST_F(AnswersTest, EnterAnswerIsTakenOnceAndFixesTheServerClock) {
  ASSERT_EQ(process->requestEnterRoom(EnterRoomPara(), Server()), 0);
  const uint32_t seq = LastTaskSeq();
  uint32_t client_ip = 0;
  // inet_pton writes the address in network byte order, and the answer head carries it in that
  // form. The dotted text checked further down shows that the bytes were not swapped on the way.
  inet_pton(AF_INET, "192.168.7.9", &client_ip);
  const uint64_t sent = tick;
  const uint64_t arrival = sent + 110;
  const Bytes answer =
      Frame(AnswerHead(seq, 0x2002, 0, "", client_ip, 4000),
            Body(2, Concat({F(2, 31), F(4, 41), S(7, S(2, std::string("bob"))),
                            S(11, TimeInfo(sent, 10, 5000000))})));
  // Handling starts 3 ms after arrival. The arrival time is passed separately, so this local wait
  // is added to the server time and kept out of the round trip.
  tick = arrival + 3;
  FromAccess(answer, arrival);
  ASSERT_EQ(sink->calls, std::vector<std::string>{"enter:0:OK"});
  // The answer took the task out of the pending list; that removal is what makes the repeat below
  // count as late.
  EXPECT_TRUE(pending->empty());
  EXPECT_EQ(process->roomNum(), 31u);
  EXPECT_EQ(process->locationId(), 41u);
  EXPECT_EQ(sink->enter.rpt_account_info.size(), 1u);

  // rtt = 110 - 10; server time = 5000000 + rtt / 2 + the 3 ms spent here.
  EXPECT_EQ(ntp, std::vector<uint64_t>{5000053});
  auto lines = morvik::monitor::OnlineLogLinesForTesting();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, kLevelInfo);
  EXPECT_NE(lines[0].message.find("server ntp time is "), std::string::npos);
  EXPECT_NE(lines[0].message.find(" original server ts: 5000053 server_ts: 5000000 rtt: 100 "
                                  "local_process_time: 3"),
            std::string::npos);

  EXPECT_EQ(ZVCStatusRecorder::sharedInstance()->getStrValue("18446744073709551615", 10002),
            "192.168.7.9");
  auto calls = ZVCKeyPointReportModule::getInstance()->callsForTesting();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, 50002);
  EXPECT_EQ(calls[0].value, static_cast<int>(client_ip));
  EXPECT_TRUE(logs.Contains("myIP:ip:192.168.7.9 port:4000"));

  // The same frame again finds no waiting task, so it only writes the time-out line and the sink
  // hears nothing.
  FromAccess(answer, arrival);
  EXPECT_EQ(sink->calls.size(), 1u);
  EXPECT_TRUE(logs.Contains(
      "Signal: handleACC_C2S_Response Error, The Packet is Timeout, seq:" + std::to_string(seq) +
      ", cmd:0x2002"));
}

TEST_F(AnswersTest, EnterAnswerWithAStampAfterArrivalLeavesTheClock) {
  ASSERT_EQ(process->requestEnterRoom(EnterRoomPara(), Server()), 0);
  // The stamp lies 50 ms after the arrival, which would give a round trip of -50. The room is
  // still entered, but no server time is set from such a record.
  FromAccess(Frame(AnswerHead(LastTaskSeq(), 0x2002),
                   Body(2, Concat({F(2, 7), S(11, TimeInfo(tick + 50, 0, 123))}))));
  EXPECT_EQ(sink->calls, std::vector<std::string>{"enter:0:OK"});
  EXPECT_TRUE(ntp.empty());
}

// A sealed answer whose record does not decode, or an enter answer naming no
// room, is no answer: the enter reports the time-out code (so the next
// access server is asked and the session retries), nothing is taken from the
// record, and a heartbeat or member-list answer reports no success.
TEST_F(AnswersTest, AnswersThatDoNotDecodeAreErrorsNeverOK) {
  Bytes random(64);
  // A fixed pattern (11, 48, 85 and so on, cut to a byte), so a failure can be repeated.
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(i * 37 + 11);
  const Bytes huge_length = {0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x10, 0x05};  // field 2, 2^32-1 bytes
  // A tag alone: it announces field 1 as a varint, and the record ends before the value.
  const Bytes one_varint = {0x08};
  // The first three bodies fail in the decoder. The last two decode well and are refused later
  // because field 2, the room number, is missing, so the reason text differs.
  const struct {
    const char* name;
    Bytes body;
    const char* why;
  } enters[] = {
      {"random bytes", random, "answer body does not decode"},
      {"2^32-1 length", huge_length, "answer body does not decode"},
      {"one varint", one_varint, "answer body does not decode"},
      {"no room number", Body(2, F(4, 41)), "enter answer names no room"},
      {"empty record", Body(2, Bytes()), "enter answer names no room"},
  };
  for (const auto& c : enters) {
    SCOPED_TRACE(c.name);
    sink->calls.clear();
    // Each case needs a request of its own, because an unusable answer still ends the one it
    // belongs to.
    ASSERT_EQ(process->requestEnterRoom(EnterRoomPara(), Server()), 0);
    FromAccess(Frame(AnswerHead(LastTaskSeq(), 0x2002, 0, "", 0x0100007F, 4000), c.body));
    EXPECT_EQ(sink->calls, std::vector<std::string>{std::string("enter:-3308:") + c.why});
    EXPECT_EQ(process->roomNum(), 0u);
    EXPECT_TRUE(pending->empty());
  }
  EXPECT_TRUE(logs.Contains("Signal: handleACC_C2S_Response, unusable answer, seq:"));

  sink->calls.clear();
  const uint32_t beat = Beat();
  FromAccess(Frame(AnswerHead(beat, 0x2004), one_varint));
  // The heartbeat reports -1 and a round trip of 0: no time may be taken from a record that did
  // not decode.
  EXPECT_EQ(sink->calls, std::vector<std::string>{"heartbeat:-1:answer body does not decode,0"});
}

// Error answers below carry a body (F(11, 1), as the service's do): they are
// sealed, so they are believed; unsealed ones are tested further down.
TEST_F(AnswersTest, SerialTaskBusyAnswerKeepsItRetryingUntilTaken) {
  ASSERT_EQ(process->requestStartMCUMix(JQ_StartMcuMixReq()), 0);
  ASSERT_EQ(serial->size(), 1u);
  auto task = serial->front();
  // Busy is not an outcome: the sink hears nothing and the task keeps its 10 retries, so the later
  // answer with the same number can still complete it.
  FromAccess(Frame(AnswerHead(task->seq(), 0x2026, -102078, "busy"), F(11, 1)));
  EXPECT_TRUE(sink->calls.empty());
  EXPECT_EQ(task->retries(), 10u);

  FromAccess(Frame(AnswerHead(task->seq(), 0x2026), Body(32, Bytes())));
  EXPECT_EQ(sink->calls, std::vector<std::string>{"mix:0:OK"});
  // Zero retries mark the task as answered. It stays in the queue, so this count is what tells a
  // repeat from a first answer.
  EXPECT_EQ(task->retries(), 0u);
  EXPECT_EQ(task->getUserPara().text, "res");
  EXPECT_EQ(serial->size(), 1u);  // the engine's timer takes it out

  // Answered already: a repeat is ignored.
  FromAccess(Frame(AnswerHead(task->seq(), 0x2026), Body(32, Bytes())));
  EXPECT_EQ(sink->calls.size(), 1u);
}

TEST_F(AnswersTest, SerialTaskWithoutRetriesTakesOnlyTheBusyCode) {
  ASSERT_EQ(process->requestStopMCUMix(JQ_StopMcuMixReq()), 0);
  auto task = serial->front();
  // Puts the task into the state an answered one has. The -5 that follows is then ignored as a
  // late repeat.
  task->setRetries(0);
  FromAccess(Frame(AnswerHead(task->seq(), 0x2028, -5, "no"), F(11, 1)));
  EXPECT_TRUE(sink->calls.empty());
  // The busy code is handled even in this state: it writes the result text, and it is the only
  // code in the error list, where -5 does not appear.
  FromAccess(Frame(AnswerHead(task->seq(), 0x2028, -102078, "busy"), F(11, 1)));
  EXPECT_EQ(task->getUserPara().text, "res");
  EXPECT_EQ(ZVCKeyPointReportModule::getInstance()->errorCodesForTesting(),
            std::vector<int32_t>{-102078});
}

TEST_F(AnswersTest, ErrorAnswersReportWithTheTasksValues) {
  JQ_ConnRoomReq conn;
  // The name is set on the request alone. Finding it in the report shows that it came from the
  // task, since the answer carries just -7 and bad.
  conn.str_userid = "carol";
  const struct {
    std::function<void()> build;
    uint32_t answer;
    std::string expected;
  } cases[] = {
      {[&] { process->requestVideoSeat(6); }, 0x2006, "seat:-7:bad,6"},
      {[&] { process->requestConnectOtherRoom(conn); }, 0x2018, "connect:-7:carol,bad"},
      {[&] { process->requestSendCustomJsonCMD(JQ_AbstractCmdReq(), "txt"); }, 0x201C, "json:-7:,txt"},
      {[&] { process->requestChangeAbility(JQ_ChangeAbilityReq()); }, 0x2008, "ability:-7:bad,null"},
      {[&] { process->requestQuitRoom(1, 100, 1); }, 0x200E, "quit:-7:bad"},
  };
  for (const auto& c : cases) {
    sink->calls.clear();
    c.build();
    // The answer's command has to be the one that belongs to the request just built, which is why
    // the table pairs them.
    FromAccess(Frame(AnswerHead(LastTaskSeq(), c.answer, -7, "bad"), F(11, 1)));
    EXPECT_EQ(sink->calls, std::vector<std::string>{c.expected}) << c.answer;
    EXPECT_TRUE(pending->empty()) << c.answer;
  }
  EXPECT_TRUE(logs.Contains("Signal: handleACC_C2S_Response, Request Error, seq:"));
  // Five error answers with the same code leave a single entry.
  EXPECT_EQ(ZVCKeyPointReportModule::getInstance()->errorCodesForTesting(), std::vector<int32_t>{-7});
}

TEST_F(AnswersTest, SuccessAnswersCarryTheTasksValues) {
  process->requestVideoSeat(2);
  FromAccess(Frame(AnswerHead(LastTaskSeq(), 0x2006), Body(4, Bytes())));
  process->requestSendCustomJsonCMD(JQ_AbstractCmdReq(), "back");
  // The two texts come from different ends: done is in the answer's body, back was kept with the
  // request.
  FromAccess(Frame(AnswerHead(LastTaskSeq(), 0x201C), Body(23, S(1, std::string("done")))));
  EXPECT_EQ(sink->calls, (std::vector<std::string>{"seat:0:OK,2", "json:0:done,back"}));
}

TEST_F(AnswersTest, HeartbeatRttBelowZeroBecomesTen) {
  const uint32_t beat = Beat();
  tick += 1000;
  // The stamp is 5 ms later than the arrival, so the round trip comes out as -5. The log keeps
  // that raw value while the sink is given 10.
  FromAccess(Frame(AnswerHead(beat, 0x2004), Body(3, S(2, TimeInfo(tick + 5, 0, 1)))));
  EXPECT_EQ(sink->calls, std::vector<std::string>{"heartbeat:0:OK,10"});
  EXPECT_TRUE(logs.Contains("Signal: handleACC_C2S_Rsp_HeartBeat error rtt:-5"));
}

TEST_F(AnswersTest, SlowHandlingOrLongRttWarns) {
  // Three beats are sent first because each can be answered once.
  const uint32_t beats[] = {Beat(), Beat(), Beat()};
  // Arrived 20 ms ago and handled only now: a handling delay of 20 is enough to warn, although the
  // round trip is a mere 10 ms.
  FromAccess(Frame(AnswerHead(beats[0], 0x2004), Body(3, S(2, TimeInfo(tick - 30, 0, 1)))), tick - 20);
  EXPECT_EQ(logs.Count("Signal: RTT Serious Warning!!!!!! delay[20]"), 1u);
  // Handled without delay, but the round trip is 1000 ms, which warns by itself.
  FromAccess(Frame(AnswerHead(beats[1], 0x2004), Body(3, S(2, TimeInfo(tick - 1000, 0, 1)))));
  EXPECT_EQ(logs.Count("rtt[1000]"), 1u);
  // The delay is 19 and the round trip is (tick - 19) - (tick - 999) = 980, both below the values
  // that warned above, so the count stays at 2.
  FromAccess(Frame(AnswerHead(beats[2], 0x2004), Body(3, S(2, TimeInfo(tick - 999, 0, 1)))), tick - 19);
  EXPECT_EQ(logs.Count("RTT Serious Warning"), 2u);
}

TEST_F(AnswersTest, FirstAccessAnswerTakesTokenThenListAndDropsParallelQueries) {
  auto first = Query();
  // Several queries run side by side and the one in the middle is answered first, to show that the
  // others are dropped whatever their place in the list.
  auto second = Query();
  Query();
  ASSERT_EQ(pending->size(), 3u);
  // utc counts milliseconds, while the token's expiry is in seconds: 1700000000000 / 1000 plus the
  // 3600 from field 9.
  utc = 1700000000000ull;
  const Bytes body = Concat({S(1, std::string("SIGN")), S(2, Concat({F(1, 0x0100000A), F(2, 8000)})),
                             F(3, 55), F(4, 2), S(6, std::string("0aFf")), F(7, 16),
                             S(8, std::string("TOKEN-SECRET")), F(9, 3600), F(11, 99)});
  FromInfo(Frame(QueryHead(second->seq(), 0x3002, 0, 0, 321), body));
  EXPECT_TRUE(pending->empty());
  // The token is reported before the access address, so a sink already holds it when it learns
  // where to connect.
  EXPECT_EQ(sink->calls, (std::vector<std::string>{"token:0:OK", "accip:0:OK"}));
  ASSERT_EQ(sink->tokens.size(), 1u);
  const JQ_NetworkResult& token = sink->tokens[0];
  EXPECT_EQ(token.uint32_sdkappid, 1400u);
  EXPECT_EQ(token.str_identifier, "alice");
  EXPECT_EQ(token.uint32_encrypt_param, 16u);
  EXPECT_EQ(token.uint64_tinyid, 321u);
  EXPECT_EQ(token.uint64_expire_time, 1700000000ull + 3600);
  // Field 6 is hex text in mixed case: 0aFf becomes the two bytes 0a and ff.
  EXPECT_EQ(token.str_token_key, std::string("\x0a\xff", 2));
  EXPECT_EQ(token.str_token, "TOKEN-SECRET");
  EXPECT_TRUE(token.rpt_servers.empty());
  EXPECT_FALSE(token.str_access_ip.empty());
  // The address in the token result comes from the environment's configuration and not from the
  // server list in the answer.
  EXPECT_EQ(token.str_access_ip, ZVGlobalEnvConfig::curEnvKIVOAccessIP().front());
  EXPECT_EQ(process->token(), "TOKEN-SECRET");
  EXPECT_EQ(process->signature(), "SIGN");
  EXPECT_EQ(process->tinyId(), 321u);
  // The token never reaches the log; its length does.
  for (const std::string& line : logs.All()) EXPECT_EQ(line.find("TOKEN-SECRET"), std::string::npos);
  EXPECT_TRUE(logs.Contains("Signal: handleReponseToken Succ identifier:alice, tinyid:321, token length:12"));
  auto calls = ZVCKeyPointReportModule::getInstance()->callsForTesting();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().id, 50003);
  EXPECT_EQ(calls.back().value, 99);

  // This query was never answered itself; it left the pending list together with the second one,
  // so its answer is now late.
  FromInfo(Frame(QueryHead(first->seq(), 0x3002), body));
  EXPECT_EQ(sink->calls.size(), 2u);
  EXPECT_TRUE(logs.Contains("Signal: handleResponseACCIPandSign Error, The Packet is Timeout, seq:" +
                            std::to_string(first->seq())));

  // A new query before clear: only the token is reported.
  sink->calls.clear();
  auto again = Query();
  FromInfo(Frame(QueryHead(again->seq(), 0x3002), body));
  EXPECT_EQ(sink->calls, std::vector<std::string>{"token:0:OK"});
  EXPECT_TRUE(logs.Contains("Signal: handleResponseACCIPandSign, has recieved Acc ip. SUCC"));

  process->clear();
  sink->calls.clear();
  auto after_clear = Query();
  // clear() also forgot that an access address had been received, so it is reported again. The
  // answer holds no token fields, and so no token report comes before it.
  FromInfo(Frame(QueryHead(after_clear->seq(), 0x3002), S(1, std::string("SIGN2"))));
  EXPECT_EQ(sink->calls, std::vector<std::string>{"accip:0:OK"});
  EXPECT_EQ(process->signature(), "SIGN2");
}

TEST_F(AnswersTest, TextRoomTakesTheServersNumber) {
  EnterRoomPara para;
  para.str_groupid = "room-a";
  process->requestACCIPandSign(para, Server(), ZVCopyOnWriteBuffer(), {}, 1);
  // The request names the room by text only. Field 3 of the answer supplies the number that the
  // process uses from then on.
  FromInfo(Frame(QueryHead(sink->info_tasks.back()->seq(), 0x3002), F(3, 8888)));
  EXPECT_EQ(process->groupId(), 8888u);
}

TEST_F(AnswersTest, ConfigAnswerIsMatchedAndDecodedWithDefaults) {
  process->requestQueryConfig(Server("10.0.0.9", 9000), 20, 1, 1);
  // Only the first setting is present in the answer; the 10 upload times checked below come from
  // the record's default.
  FromInfo(Frame(QueryHead(sink->info_tasks.back()->seq(), 0x3004), S(1, F(1, 1))));
  EXPECT_EQ(sink->calls, std::vector<std::string>{"config:0:OK"});
  EXPECT_EQ(sink->config.msg_log_upload_config.uint32_auto_upload, 1u);
  EXPECT_EQ(sink->config.msg_log_upload_config.uint32_max_upload_times, 10u);

  process->requestQueryConfig(Server("10.0.0.9", 9000), 20, 1, 1);
  const uint32_t seq = sink->info_tasks.back()->seq();
  // The sealed error ends the query and is reported once. The identical frame after it finds
  // nothing waiting.
  FromInfo(Frame(QueryHead(seq, 0x3004, -9), F(11, 1)), "10.0.0.9", 9000);
  EXPECT_EQ(sink->calls.back(), "config:-9:");
  FromInfo(Frame(QueryHead(seq, 0x3004, -9), F(11, 1)), "10.0.0.9", 9000);
  EXPECT_TRUE(logs.Contains("Signal: handleResponseQueryConfig Error, The Packet is Timeout"));
}

TEST_F(AnswersTest, GoneSinkSkipsReportsButAnswersAreStillTaken) {
  process->requestVideoSeat(1);
  const uint32_t seq = LastTaskSeq();
  // The number had to be read before this, because LastTaskSeq() goes through the sink. The task
  // must leave the pending list even with nobody to report to.
  sink.reset();
  FromAccess(Frame(AnswerHead(seq, 0x2006), Body(4, Bytes())));
  EXPECT_TRUE(pending->empty());
}

TEST_F(AnswersTest, UnsealedQueryErrorsAreHintsForTheOneQueryTheyAnswer) {
  auto first = Query("10.0.0.9");
  // Sent to another address, so that an error can match one query and miss the other.
  auto second = Query("10.0.0.8");
  ASSERT_EQ(pending->size(), 2u);
  // The body is empty, so nothing in the frame is sealed: the error code and the 120 stand in the
  // head alone.
  const Bytes forged = Frame(QueryHead(first->seq(), 0x3002, -100020, 120), Bytes());
  // Another address, or the right address with an unknown number: ignored.
  FromInfo(forged, "10.0.0.8", 8000);
  FromInfo(forged, "10.0.0.9", 8080);
  FromInfo(Frame(QueryHead(first->seq() + 100, 0x3002, -100020, 120), Bytes()));
  EXPECT_TRUE(sink->calls.empty());
  EXPECT_EQ(pending->size(), 2u);

  EXPECT_EQ(first->unsealedCode(), 0);

  // From the address the query went to: nothing ends, the query keeps the
  // code for its time-out, and no overload wait is set by a packet anyone
  // could have sent.
  FromInfo(forged);
  EXPECT_TRUE(sink->calls.empty());
  EXPECT_EQ(pending->size(), 2u);
  EXPECT_EQ(first->unsealedCode(), -100020);
  EXPECT_EQ(second->unsealedCode(), 0);
  EXPECT_EQ(KIVOProtocolProcess::overloadDeadline(20), 0u);
  EXPECT_EQ(KIVOProtocolProcess::overloadDeadline(21), 0u);

  // A sealed answer (it has a body) still sets the wait.
  FromInfo(Frame(QueryHead(second->seq(), 0x3002, -100020, 120), S(1, std::string("x"))), "10.0.0.8");
  // The 120 in the head counts seconds and utc milliseconds, hence 120 * 1000.
  EXPECT_EQ(KIVOProtocolProcess::overloadDeadline(20), utc + 120000);
}

TEST_F(AnswersTest, UnsealedAccessErrorsNeedTheTaskAndItsAddress) {
  process->requestVideoSeat(3);
  const uint32_t seq = LastTaskSeq();
  const Bytes forged = Frame(AnswerHead(seq, 0x2006, -7, "bad"), Bytes());
  // Right number, wrong address. The next frame is the reverse, right address and wrong number;
  // neither may leave a trace on the task.
  process->incommingFromACC(kivo::test::Buffer(forged), Server("10.0.0.2", 8000), tick);
  FromAccess(Frame(AnswerHead(seq + 1, 0x2006, -7, "bad"), Bytes()));
  // No task waits for a heartbeat or an I-frame answer: an unsealed error
  // for one is never believed.
  FromAccess(Frame(AnswerHead(seq, 0x200C, -7, "bad"), Bytes()));
  EXPECT_TRUE(sink->calls.empty());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->front()->unsealedCode(), 0);
  // From the right address: kept for the time-out, nothing reported yet.
  FromAccess(forged);
  EXPECT_TRUE(sink->calls.empty());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->front()->unsealedCode(), -7);
  EXPECT_EQ(pending->front()->unsealedMsg(), "bad");
  // A sealed answer still ends it.
  FromAccess(Frame(AnswerHead(seq, 0x2006), Body(4, Bytes())));
  EXPECT_EQ(sink->calls, std::vector<std::string>{"seat:0:OK,3"});
  EXPECT_TRUE(pending->empty());
}

// A flood of late, replayed or forged answers writes one line a second.
TEST_F(AnswersTest, LinesAboutStrayAnswersArePaced) {
  const Bytes body = Body(3, S(2, TimeInfo(tick - 30, 0, 1)));
  // Three kinds of stray answer arrive in turn, 300 in all, through both entries. They share one
  // pace, so both texts together are counted and must give a single line.
  for (int i = 0; i < 100; ++i) {
    FromAccess(Frame(AnswerHead(900 + i, 0x2004), body));
    FromAccess(Frame(AnswerHead(900 + i, 0x2006), Body(4, Bytes())));
    FromInfo(Frame(QueryHead(900 + i, 0x3002, 0), S(1, std::string("x"))));
  }
  EXPECT_EQ(logs.Count("not outstanding") + logs.Count("The Packet is Timeout"), 1u);
  // A full second later the next stray may write again.
  tick += 1000;
  FromAccess(Frame(AnswerHead(2000, 0x2004), body));
  EXPECT_EQ(logs.Count("not outstanding") + logs.Count("The Packet is Timeout"), 2u);
  EXPECT_TRUE(logs.Contains("dropped:300"));
}

TEST_F(AnswersTest, HeartbeatAnswersAreTakenOnceForOutstandingBeatsOnly) {
  const Bytes body = Body(3, S(2, TimeInfo(tick - 30, 0, 1)));
  // No beat with this number was sent, so even a sealed and well-formed answer is not taken.
  FromAccess(Frame(AnswerHead(77, 0x2004), body));
  EXPECT_TRUE(sink->calls.empty());
  const uint32_t beat = Beat();
  FromAccess(Frame(AnswerHead(beat, 0x2004), body));
  FromAccess(Frame(AnswerHead(beat, 0x2004), body));  // replayed
  EXPECT_EQ(sink->calls.size(), 1u);
  // Only the last few beats are remembered.
  const uint32_t old_beat = Beat();
  // As many newer beats as the process remembers push the old one out. Its answer is then treated
  // like that of a beat never sent.
  for (size_t i = 0; i < KIVOProtocolProcess::kOutstandingHeartbeats; ++i) Beat();
  FromAccess(Frame(AnswerHead(old_beat, 0x2004), body));
  EXPECT_EQ(sink->calls.size(), 1u);
  EXPECT_TRUE(logs.Contains("Signal: handleACC_C2S_Rsp_HeartBeat not outstanding"));
}

TEST_F(AnswersTest, ATokenWithATagShorterThanEightBytesFailsLikeAFailedAgreement) {
  // 4 is too short, and 17 is refused as well; the 16 used in the first-access test above is
  // accepted.
  for (uint32_t tag : {4u, 17u}) {
    sink->calls.clear();
    auto query = Query();
    // Signature, address, key and expiry are all present, so the tag length is the one reason left
    // for the refusal.
    const Bytes body = Concat({S(1, std::string("SIGN")), S(2, Concat({F(1, 0x0100000A), F(2, 8000)})),
                               S(6, std::string("0aFf")), F(7, tag), S(8, std::string("TOKEN")), F(9, 3600)});
    FromInfo(Frame(QueryHead(query->seq(), 0x3002, 0, 0, 321), body));
    // The failure is reported through the access-address call with -8. No token report is made and
    // the process stores no token, so nothing can go on with a half-accepted one.
    EXPECT_EQ(sink->calls, std::vector<std::string>{"accip:-8:key agreement failed"}) << tag;
    EXPECT_TRUE(sink->tokens.empty());
    EXPECT_TRUE(process->token().empty());
    EXPECT_TRUE(logs.Contains("token tag length " + std::to_string(tag) + " refused"));
  }
}

}  // namespace
}  // namespace zvmorvik
