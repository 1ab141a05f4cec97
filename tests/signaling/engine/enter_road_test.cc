// The engine's enter road on a virtual clock: token reuse, the staggered
// access queries, access answers, enter-room over the access list and the
// classification of received datagrams.
#include <netinet/in.h>

#include "engine_test_support.h"
#include "signaling/crypto/ecdh_key.h"
#include "signaling/env/kivo_env.h"
#include "support/test_support.h"

namespace zvmorvik::engine_test {
namespace {

using EnterRoadTest = EngineFixture;

TEST_F(EnterRoadTest, ACachedTokenIsReusedUntilExactlyTwoHoursBeforeItsExpiry) {
  struct Case {
    const char* name;
    int64_t valid_seconds;
    std::string access_ip;
    bool force;
    // The return value of enterroom: 2 when the token is reused, 1 when a new key agreement is
    // made.
    int want;
  };
  const Case cases[] = {
      {"expiry exactly now + 7200 s", 7200, kInfo1, false, 2},
      {"one second less", 7199, kInfo1, false, 1},
      {"token of another environment", 86400, "127.9.9.9", false, 1},
      {"forced invalid", 86400, kInfo1, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JQ_NetworkResult token = ValidToken(static_cast<uint64_t>(c.valid_seconds));
    token.str_access_ip = c.access_ip;
    // MakeEngine replaces only the engine, so the records of the previous row are dropped by hand.
    sink_->calls.clear();
    sent_.clear();
    MakeEngine(token);
    if (c.force) engine_->forceTokenInvalid();
    const int rc = engine_->enterroom(EnterRoomPara());
    EXPECT_EQ(rc, c.want);
    if (c.want == 2) {
      // Reported inside enterroom, before it returned.
      ASSERT_EQ(sink_->calls.size(), 1u);
      EXPECT_EQ(sink_->calls[0].name, "token");
      EXPECT_EQ(sink_->calls[0].code, 0);
      EXPECT_EQ(sink_->calls[0].msg, "OK");
      // With a reused token no key pair is made, so an empty public key proves that the agreement
      // was skipped.
      EXPECT_TRUE(engine_->ownPublicKey().empty());
    } else {
      EXPECT_TRUE(sink_->calls.empty());
      EXPECT_EQ(engine_->ownPublicKey().size(), 33u);
    }
    // Either way the first query leaves at once.
    ASSERT_FALSE(SentCmd(0x3001).empty());
    EXPECT_EQ(SentCmd(0x3001)[0].at, 0u);
  }
  // The forced flag is consumed by the agreement: the next entry reuses.
  EXPECT_EQ(engine_->enterroom(EnterRoomPara()), 2);
}

TEST_F(EnterRoadTest, BuiltInServersAreAskedEvery300MsOnRotatingPorts) {
  EXPECT_EQ(engine_->enterroom(EnterRoomPara()), 1);
  // Late enough for the third query at 600 and the first one's resend at 500, but before the
  // second query's resend at 800.
  runner_->Advance(700);
  const auto first = FirstSends(0x3001);
  ASSERT_EQ(first.size(), 3u);
  const std::vector<std::tuple<uint64_t, std::string, uint32_t>> want = {
      {0, kInfo1, 8000}, {300, kInfo2, 8080}, {600, kInfo3, 16285}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::make_tuple(first[i].at, first[i].ip, first[i].port), want[i]) << i;
    ASSERT_NE(PendingTask(first[i].seq), nullptr);
    // Each query starts with 5 resends; by 700 only the first has used one.
    EXPECT_EQ(PendingTask(first[i].seq)->retries(), i == 0 ? 4u : 5u);  // the first resent at 500
  }
}

TEST_F(EnterRoadTest, AQueryStartingOn8080ResendsOnTheNextPortsAndTimesOutAfterFiveResends) {
  engine_->enterroom(EnterRoomPara());
  runner_->Advance(6000);
  // Index 1 is the query to the second server, which starts at 300 on port 8080.
  const uint32_t seq = FirstSends(0x3001)[1].seq;
  std::vector<std::pair<uint64_t, uint32_t>> sends;
  for (const auto& s : SentCmd(0x3001)) {
    if (s.seq == seq) sends.emplace_back(s.at, s.port);
  }
  // The gaps are 500, 500 and then 1000 each, while the port runs through 8080, 16285, 8000 and
  // begins again.
  const std::vector<std::pair<uint64_t, uint32_t>> want = {
      {300, 8080}, {800, 16285}, {1300, 8000}, {2300, 8080}, {3300, 16285}, {4300, 8000}};
  EXPECT_EQ(sends, want);
  // Every server timed out: one total failure, reported once.
  const auto accip = sink_->Named("accip");
  ASSERT_EQ(accip.size(), 1u);
  EXPECT_EQ(accip[0].code, -3307);
  EXPECT_EQ(accip[0].msg, "Request Timeout");
  // The last query left at 600, and a query with five resends gives up 5000 ms after its first
  // send.
  EXPECT_EQ(accip[0].at, 5600u);
  EXPECT_TRUE(engine_->isFailedOnRequestAccIPByAllIp());
}

TEST_F(EnterRoadTest, ResolvedServersKnownBeforehandGetTheFirstPortAfter500Ms) {
  SetEnvironment({kInfo1, kInfo2, kInfo3}, "127.3.0.9");
  KIVOEnv::prepareDNSInfoServer();
  // The lookup finishes in real time, not on the virtual clock, so the test waits for it before
  // entering.
  ASSERT_TRUE(kivo::test::WaitUntil([] { return !KIVOEnv::getDNSInfoServer().empty(); }));
  engine_->enterroom(EnterRoomPara());
  runner_->Advance(700);
  const auto first = FirstSends(0x3001);
  ASSERT_EQ(first.size(), 4u);
  // The last number is the total of resends a query may make. The resolved server takes port 8000,
  // so the built-in ones begin on 8080. The query sent at 600, after the resolved one, also gets 2
  // resends and not 5.
  const std::vector<std::tuple<uint64_t, std::string, uint32_t, uint32_t>> want = {
      {0, kInfo1, 8080, 5}, {300, kInfo2, 16285, 5}, {500, "127.3.0.9", 8000, 2}, {600, kInfo3, 8000, 2}};
  for (size_t i = 0; i < 4; ++i) {
    auto task = PendingTask(first[i].seq);
    ASSERT_NE(task, nullptr);
    // Retries still left plus the resends already made.
    const uint32_t resends = static_cast<uint32_t>(std::count_if(
        sent_.begin(), sent_.end(), [&](const Sent& s) { return s.seq == first[i].seq; })) - 1;
    // Adding both gives the starting allowance whatever has been sent so far: the first query has
    // 4 left and 1 made at this point, so 5.
    EXPECT_EQ(std::make_tuple(first[i].at, first[i].ip, first[i].port, task->retries() + resends), want[i])
        << i;
  }
}

TEST_F(EnterRoadTest, WhenEveryBuiltInServerTimesOutTheResolvedOnesAreAskedBeforeFailing) {
  SetEnvironment({kInfo1, kInfo2}, "127.3.0.9");
  KIVOEnv::prepareDNSInfoServer();
  ASSERT_TRUE(kivo::test::WaitUntil([] { return !KIVOEnv::getDNSInfoServer().empty(); }));
  engine_->enterroom(EnterRoomPara());
  // Cleared after enterroom, so that only codes noted by the failures below are looked at.
  ZVCKeyPointReportModule::getInstance()->clearForTesting();
  runner_->Advance(100);
  // The timeout is handed in directly instead of waiting for it. One of two built-in servers has
  // failed, so nothing is noted yet.
  engine_->onRequestACCIP(-3307, "Request Timeout", nullptr, Server(kInfo1, 8000));
  EXPECT_TRUE(ZVCKeyPointReportModule::getInstance()->errorCodesForTesting().empty());
  engine_->onRequestACCIP(-3307, "Request Timeout", nullptr, Server(kInfo2, 8080));
  // Every built-in server failed: the resolved ones go on, noted as -4005.
  EXPECT_TRUE(sink_->Named("accip").empty());
  const auto errors = ZVCKeyPointReportModule::getInstance()->errorCodesForTesting();
  EXPECT_NE(std::find(errors.begin(), errors.end(), -4005), errors.end());
  // The resolved server (asked at 500 ms with 2 resends) times out at 3000 ms.
  runner_->AdvanceTo(kStartMs + 2999);
  EXPECT_TRUE(sink_->Named("accip").empty());
  runner_->AdvanceTo(kStartMs + 3000);
  ASSERT_EQ(sink_->Named("accip").size(), 1u);
  EXPECT_EQ(sink_->Named("accip")[0].code, -3307);
  EXPECT_EQ(sink_->Named("accip")[0].at, 3000u);
}

TEST_F(EnterRoadTest, AFailureOtherThanATimeoutEndsTheAttemptAtOnce) {
  engine_->enterroom(EnterRoomPara());
  // Only -3307 means waiting for the others; this code ends the attempt although two servers have
  // not answered.
  engine_->onRequestACCIP(-100013, "refused", nullptr, Server(kInfo2, 8080));
  ASSERT_EQ(sink_->Named("accip").size(), 1u);
  EXPECT_EQ(sink_->Named("accip")[0].code, -100013);
  EXPECT_TRUE(engine_->isFailedOnRequestAccIPByAllIp());
  // A later good answer is ignored: the sink heard the result already.
  const auto body = AccessAnswer({Server("127.3.1.1", 18000)});
  engine_->onRequestACCIP(0, "OK", &body, Server(kInfo1, 8000));
  EXPECT_EQ(sink_->Named("accip").size(), 1u);
}

TEST_F(EnterRoadTest, ATimeoutWaitsForTheOtherServers) {
  engine_->enterroom(EnterRoomPara());
  // A timeout alone says nothing about the other two servers, so the sink is not told.
  engine_->onRequestACCIP(-3307, "Request Timeout", nullptr, Server(kInfo1, 8000));
  EXPECT_TRUE(sink_->Named("accip").empty());
  const auto body = AccessAnswer({Server("127.3.1.1", 18000)});
  engine_->onRequestACCIP(0, "OK", &body, Server(kInfo2, 16285));
  ASSERT_EQ(sink_->Named("accip").size(), 1u);
  EXPECT_EQ(sink_->Named("accip")[0].code, 0);
  // State 1 marks a server that answered. The entries stand in the order given to SetEnvironment,
  // so index 1 is kInfo2.
  EXPECT_EQ(engine_->infoServers()[1].state, 1u);
  // A second answer changes only its entry's state.
  engine_->onRequestACCIP(0, "OK", &body, Server(kInfo3, 8000));
  EXPECT_EQ(sink_->Named("accip").size(), 1u);
  // The list came from the first answer and is still one entry long after the second.
  EXPECT_EQ(engine_->accessServers().size(), 1u);
  EXPECT_EQ(engine_->infoServers()[2].state, 1u);
}

TEST_F(EnterRoadTest, EnterRoomIsResentOnItsBackOffAndMovesToTheNextAccessServer) {
  engine_->enterroom(EnterRoomPara());
  std::vector<std::string> order;
  // Notes the callback names as they come, to prove that the sink hears of the access list before
  // any enter request leaves.
  sink_->on_call = [&](const SinkCall& c) { order.push_back(c.name); };
  JQ_Server v6;
  // The length is given because the text contains zero bytes and would otherwise end at the first
  // one. The 16 bytes are the address ::1.
  v6.IPv6 = std::string("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1", 16);
  v6.ip = Ip("127.3.1.1");
  v6.port = 18000;
  const auto body = AccessAnswer({v6, Server("127.3.1.2", 18001)});
  runner_->Advance(100);
  // Drops the access queries, so that what is recorded from here on belongs to the enter step.
  sent_.clear();
  const uint64_t t0 = runner_->NowMs() - kStartMs;
  engine_->onRequestACCIP(0, "OK", &body, Server(kInfo1, 8000));
  // IPv6 entry first, then the same server's IPv4 address.
  ASSERT_EQ(engine_->accessServers().size(), 3u);
  EXPECT_EQ(engine_->accessServers()[0].addr_family, AF_INET6);
  EXPECT_EQ(engine_->accessServers()[1].addr_family, AF_INET);
  EXPECT_TRUE(SentCmd(0x2001).empty());  // the sink is told first
  ASSERT_EQ(order, std::vector<std::string>{"accip"});
  // Three servers take 5000 ms each, so 15500 lies past the last failure.
  runner_->Advance(15500);
  std::map<std::string, std::vector<uint64_t>> by_server;
  for (const auto& s : SentCmd(0x2001)) by_server[s.ip].push_back(s.at - t0);
  // A first send and five resends, and after 5000 ms without an answer the next server has its
  // turn.
  const std::vector<uint64_t> schedule = {0, 500, 1000, 2000, 3000, 4000};
  EXPECT_EQ(by_server["::1"], schedule);
  std::vector<uint64_t> second;
  // The same schedule, shifted by the 5000 ms spent on the first address.
  for (uint64_t t : schedule) second.push_back(t + 5000);
  EXPECT_EQ(by_server["127.3.1.1"], second);
  std::vector<uint64_t> third;
  for (uint64_t t : schedule) third.push_back(t + 10000);
  EXPECT_EQ(by_server["127.3.1.2"], third);
  // -3308 only after the last server.
  const auto enter = sink_->Named("enter");
  ASSERT_EQ(enter.size(), 1u);
  EXPECT_EQ(enter[0].code, -3308);
  EXPECT_EQ(enter[0].at - t0, 15000u);
}

TEST_F(EnterRoadTest, OnlyEnterAnswersFromTheAccessListAreAccepted) {
  engine_->enterroom(EnterRoomPara());
  const auto body = AccessAnswer({Server("127.3.1.1", 18000), Server("127.3.1.2", 18001)});
  engine_->onRequestACCIP(0, "OK", &body, Server(kInfo1, 8000));
  // The first enter request is queued rather than sent inside onRequestACCIP, so it needs this run
  // to leave.
  runner_->RunPending();
  JQ_CreateRoomAndInRes result;
  // The port matches but the address is not on the access list, so the answer is ignored.
  engine_->onRequestEnterRoom(0, "OK", &result, Server("127.3.1.9", 18000));
  EXPECT_TRUE(sink_->Named("enter").empty());
  engine_->onRequestEnterRoom(0, "OK", &result, Server("127.3.1.1", 18000));
  ASSERT_EQ(sink_->Named("enter").size(), 1u);
  EXPECT_EQ(engine_->currentAccessServer(), Server("127.3.1.1", 18000));
  // A second success takes the error road with its code 0.
  engine_->onRequestEnterRoom(0, "OK", &result, Server("127.3.1.2", 18001));
  // The second answer reaches the sink as well, but the server chosen by the first one stays
  // current.
  EXPECT_EQ(sink_->Named("enter").size(), 2u);
  EXPECT_EQ(engine_->currentAccessServer(), Server("127.3.1.1", 18000));
  EXPECT_NE(engine_->statis().toString().find("signal statis:(token:18446744073709551615 getip:0"),
            std::string::npos);
}

TEST_F(EnterRoadTest, LeavingWhileEnteringAdmitsNobody) {
  const auto body = AccessAnswer({Server("127.3.1.1", 18000)});
  // Both ways of leaving run on the same engine, so the second round also shows that a new attempt
  // works after an abandoned one.
  for (bool by_quit_request : {false, true}) {
    SCOPED_TRACE(by_quit_request ? "requestQuitRoom" : "notifyQuitRoom");
    sink_->calls.clear();
    sent_.clear();
    engine_->enterroom(EnterRoomPara());
    if (by_quit_request) {
      EXPECT_EQ(engine_->requestQuitRoom(1, 500, 1), 0);
    } else {
      engine_->notifyQuitRoom();
    }
    // A good access list arrives after leaving, yet the sink gets -3341 and no enter request
    // follows.
    engine_->onRequestACCIP(0, "OK", &body, Server(kInfo1, 8000));
    // This late timeout must not add a second result.
    engine_->onRequestACCIP(-3307, "Request Timeout", nullptr, Server(kInfo2, 8000));
    // Longer than a full run of resends, so anything still queued would have shown up by now.
    runner_->Advance(6000);
    const auto accip = sink_->Named("accip");
    ASSERT_EQ(accip.size(), 1u);
    EXPECT_EQ(accip[0].code, -3341);
    EXPECT_EQ(accip[0].msg, "request quit room when entering room");
    EXPECT_TRUE(SentCmd(0x2001).empty());
    EXPECT_TRUE(SentCmd(0x200D).empty());
  }
  // The mark belongs to its attempt.
  sink_->calls.clear();
  engine_->enterroom(EnterRoomPara());
  engine_->onRequestACCIP(0, "OK", &body, Server(kInfo1, 8000));
  runner_->RunPending();
  EXPECT_EQ(sink_->Named("accip").at(0).code, 0);
  // One send, because RunPending does not move the clock to the first resend 500 ms later.
  EXPECT_EQ(SentCmd(0x2001).size(), 1u);
}

TEST_F(EnterRoadTest, QuitBeforeAnyAccessListWithReason3DoesNothing) {
  engine_->enterroom(EnterRoomPara());
  ZVCKeyPointReportModule::getInstance()->clearForTesting();
  EXPECT_EQ(engine_->requestQuitRoom(1, 500, 3), 0);
  // With reason 3 no end record with id 31002 may appear.
  for (const auto& call : ZVCKeyPointReportModule::getInstance()->callsForTesting()) {
    EXPECT_FALSE(call.kind == ZVCKeyPointReportModule::Call::kEnd && call.id == 31002);
  }
  // The same call with reason 1 does close that record, with the value 5101, so the reason alone
  // makes the difference.
  EXPECT_EQ(engine_->requestQuitRoom(1, 500, 1), 0);
  const auto calls = ZVCKeyPointReportModule::getInstance()->callsForTesting();
  // Guards the calls to back() below, which need at least one record.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().kind, ZVCKeyPointReportModule::Call::kEnd);
  EXPECT_EQ(calls.back().id, 31002);
  EXPECT_EQ(calls.back().value, 5101);
}

TEST_F(EnterRoadTest, AFailedKeyAgreementFailsTheAttemptWithoutSending) {
  // The key has the right size, 2 + 64 = 66 digits, but 05 is not the first byte of a compressed
  // point, so it fails in decoding and not on length.
  SetEnvironment({kInfo1, kInfo2, kInfo3}, "", std::string("05") + std::string(64, '1'));
  // The return value is still 1; the failure reaches the caller only through the sink.
  EXPECT_EQ(engine_->enterroom(EnterRoomPara()), 1);
  // Passes the times 300 and 600 at which the other servers would have been asked.
  runner_->Advance(1000);
  EXPECT_TRUE(sent_.empty());
  ASSERT_EQ(sink_->Named("accip").size(), 1u);
  EXPECT_EQ(sink_->Named("accip")[0].code, kECDHOct2PointFailed);
  // GetECDHShareKey has already appended the client's key when decoding fails, so the engine must
  // not keep it after the failure.
  EXPECT_TRUE(engine_->ownPublicKey().empty());
}

// A signaling packet whose head is an information-server answer.
ZVCopyOnWriteBuffer QueryAnswer(uint32_t seq, uint32_t cmd, int32_t errcode) {
  JQ_GroupVideoQueryHead head;
  head.uint32_seq = seq;
  head.uint32_sub_cmd = cmd;
  head.int32_errcode = errcode;
  head.str_errmsg = "failed";
  uint8_t buf[256];
  zv_pb_buffer_t pb{buf, sizeof(buf), 0};
  // Encoding moves pb.position forward, and the lines below use it as the length of the head.
  EXPECT_TRUE(head.CodeStruct(&pb));
  // After the opening 0x7B comes the head length in four bytes, high byte first, and then four
  // zero bytes. Only the lowest length byte is filled in, so the head must stay under 256 bytes:
  // 40 would give 00 00 00 28. The packet ends with 0x7D.
  std::vector<uint8_t> packet = {0x7B, 0, 0, 0, static_cast<uint8_t>(pb.position), 0, 0, 0, 0};
  packet.insert(packet.end(), buf, buf + pb.position);
  packet.push_back(0x7D);
  return ZVCopyOnWriteBuffer(packet.data(), packet.size());
}

sockaddr_storage Address(const char* ip, uint16_t port) {
  sockaddr_storage addr{};
  auto* in = reinterpret_cast<sockaddr_in*>(&addr);
  in->sin_family = AF_INET;
  // Socket addresses need network byte order, unlike the plain port number in JQ_Server.
  in->sin_port = htons(port);
  in->sin_addr.s_addr = Ip(ip);
  return addr;
}

TEST_F(EnterRoadTest, DatagramsAreAcceptedOnlyFromKnownServersOnTheirPorts) {
  engine_->enterroom(EnterRoomPara());
  EXPECT_EQ(engine_->requestQueryConfig(Server(kInfo2, 1234), 20), 0);
  const auto config = SentCmd(0x3003);
  ASSERT_EQ(config.size(), 1u);
  // The port 1234 given in the request is not used; configuration queries go to 9000.
  EXPECT_EQ(config[0].port, 9000u);
  // The answers below carry this number, so only their source address decides whether they count.
  const uint32_t seq = config[0].seq;
  // Port 9001 and an unknown address are dropped; 9000 is an info server.
  // The error answer is unsealed: the query goes on and reports its code
  // only when it times out.
  engine_->incomming(QueryAnswer(seq, 0x3004, -5), Address(kInfo2, 9001), 0);
  engine_->incomming(QueryAnswer(seq, 0x3004, -6), Address("127.3.7.7", 9000), 0);
  EXPECT_TRUE(sink_->Named("config").empty());
  engine_->incomming(QueryAnswer(seq, 0x3004, -5), Address(kInfo2, 9000), 0);
  // The accepted error is kept back too, as the query is still open.
  EXPECT_TRUE(sink_->Named("config").empty());
  runner_->Advance(10000);
  ASSERT_EQ(sink_->Named("config").size(), 1u);
  // The code from the accepted answer takes the place of the usual timeout code.
  EXPECT_EQ(sink_->Named("config")[0].code, -5);
  // An unanswered query times out with -4001.
  engine_->requestQueryConfig(Server(kInfo2, 1234), 20);
  runner_->Advance(10000);
  ASSERT_EQ(sink_->Named("config").size(), 2u);
  // The -5 of the earlier query does not carry over into this one.
  EXPECT_EQ(sink_->Named("config")[1].code, -4001);
  EXPECT_EQ(sink_->Named("config")[1].msg, "Request Timeout");

  // Returns 1 for an information server on one of its ports and 0 for a sender that matches
  // nothing.
  EXPECT_EQ(engine_->fromServer(Server(kInfo1, 8000)), 1);
  EXPECT_EQ(engine_->fromServer(Server(kInfo1, 16285)), 1);
  EXPECT_EQ(engine_->fromServer(Server(kInfo1, 9001)), 0);
  EXPECT_EQ(engine_->fromServer(Server(kInfo1, 8000, 1)), 0);  // another type
}

TEST_F(EnterRoadTest, CompareWithoutPortLooksAtFamilyTypeAndAddress) {
  JQ_Server a6;
  a6.addr_family = AF_INET6;
  a6.IPv6 = std::string(16, '\1');
  JQ_Server b6 = a6;
  // A different port must not matter to the comparison.
  b6.port = 99;
  JQ_Server empty6;
  empty6.addr_family = AF_INET6;
  JQ_Server empty6b = empty6;
  empty6b.ip = 7;  // not compared for IPv6
  EXPECT_TRUE(KIvoSignalingImpl::compareWithoutPort(a6, b6));
  EXPECT_TRUE(KIvoSignalingImpl::compareWithoutPort(empty6, empty6b));
  // One side has no address bytes, so the two differ although both are of the IPv6 family.
  EXPECT_FALSE(KIvoSignalingImpl::compareWithoutPort(a6, empty6));
  EXPECT_TRUE(KIvoSignalingImpl::compareWithoutPort(Server(kInfo1, 1), Server(kInfo1, 2)));
  EXPECT_FALSE(KIvoSignalingImpl::compareWithoutPort(Server(kInfo1, 1), Server(kInfo2, 1)));
  // Address and family agree here, so the type alone makes them unequal.
  EXPECT_FALSE(KIvoSignalingImpl::compareWithoutPort(Server(kInfo1, 1, 0), Server(kInfo1, 1, 1)));
}

}  // namespace
}  // namespace zvmorvik::engine_test
