// Send tasks on a virtual clock: queues, supersession, the 129-task cap,
// the serial queue, resends and the time-out code of every command.
#include "engine_test_support.h"

namespace zvmorvik::engine_test {
namespace {

// Adds two helpers to the engine fixture: Enter brings the engine into a room, and Task builds a
// send task by hand, so a test can choose the sequence number, retries and interval that a request
// method would otherwise set.
class SendTaskEngineTest : public EngineFixture {
 protected:
  // An engine inside a room: access list known and the enter answered.
  void Enter() {
    // The order matters: the access answer supplies the server that the enter request goes to, and
    // only after that is there an enter to answer.
    engine_->enterroom(EnterRoomPara());
    const auto body = AccessAnswer({Server("127.3.1.1", 18000)});
    engine_->onRequestACCIP(0, "OK", &body, Server(kInfo1, 8000));
    runner_->RunPending();
    JQ_CreateRoomAndInRes result;
    engine_->onRequestEnterRoom(0, "OK", &result, Server("127.3.1.1", 18000));
    // Entering may leave tasks, callbacks and datagrams of its own. They are dropped here so that
    // a test counts only what it caused itself.
    engine_->pendingQueue()->clear();
    sink_->calls.clear();
    sent_.clear();
  }

  // The destination is set because a task without one times out at once instead of being sent. The
  // text travels in the user parameter, where kSerialTaskMark puts the task into the serial queue.
  std::shared_ptr<SendTask> Task(uint32_t cmd, uint32_t seq, uint32_t retries = 5, uint32_t interval = 500,
                                 const std::string& text = "") {
    auto task = std::make_shared<SendTask>(cmd);
    const uint8_t bytes[] = {0x7B, 0, 0, 0, 0, 0, 0, 0, 0, 0x7D};
    task->init(seq, ZVCopyOnWriteBuffer(bytes, sizeof(bytes)), retries, interval);
    task->setUserPara(7, 0, text);
    task->setServerAddr(Server("127.3.1.1", 18000));
    return task;
  }
};

TEST_F(SendTaskEngineTest, TimeoutsReportTheirCommandsCode) {
  struct Case {
    const char* name;
    std::function<void(KIvoSignalingImpl&)> request;
    std::string callback;
    int32_t code;
    bool recorded;
  };
  JQ_AccountInfo account;
  account.uint64_tinyid = 5;
  // Codes are not unique to a command: 0x2019 and 0x201D share -3327, but only the second is
  // recorded as a key point error. That is why each row carries its own recorded flag.
  const Case cases[] = {
      {"0x2005", [](KIvoSignalingImpl& e) { e.requestVideoSeat(77); }, "seat", -3309, false},
      {"0x2007", [](KIvoSignalingImpl& e) { e.requestChangeAbility(JQ_ChangeAbilityReq()); }, "ability", -3311,
       true},
      {"0x200D", [](KIvoSignalingImpl& e) { e.requestQuitRoom(2, 500, 1); }, "quit", -3325, false},
      {"0x2011", [](KIvoSignalingImpl& e) { e.requestStatusReport(JQ_StatusReport()); }, "status", -3312, false},
      {"0x2013", [](KIvoSignalingImpl& e) { e.requestCloseVideo(); }, "closevideo", -3313, false},
      {"0x2015", [account](KIvoSignalingImpl& e) { e.requestSetVideoReceive(account, 2, 300); }, "setrecv",
       -3314, false},
      {"0x2019", [](KIvoSignalingImpl& e) { e.requestDisconnectOtherRoom(); }, "disconnect", -3327, false},
      {"0x201B", [](KIvoSignalingImpl& e) { e.requestSendCustomJsonCMD("{}", "back"); }, "json", -3332, false},
      {"0x201D", [](KIvoSignalingImpl& e) { e.requestChangeRole(21); }, "role", -3327, true},
      {"0x2021", [](KIvoSignalingImpl& e) { e.requestStartPublishCDN(JQ_PublishCDNParam()); }, "startcdn", -3321,
       true},
      {"0x2023", [](KIvoSignalingImpl& e) { e.requestStopPublishCDN(JQ_PublishCDNParam()); }, "stopcdn", -3321,
       true},
      {"0x2025", [](KIvoSignalingImpl& e) { e.requestStartMCUMix(JQ_StartMcuMixReq()); }, "startmix", -3322,
       true},
      {"0x2027", [](KIvoSignalingImpl& e) { e.requestStopMCUMix(JQ_StopMcuMixReq()); }, "stopmix", -3322, true},
      {"0x2029", [](KIvoSignalingImpl& e) { e.requestStartPublishing(JQ_StartPublishingReq()); }, "startpub",
       -3333, true},
      {"0x202B", [](KIvoSignalingImpl& e) { e.requestStopPublishing(JQ_StopPublishingReq()); }, "stoppub",
       -3335, true},
  };
  Enter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both stores are emptied for each row. Otherwise the -3321 recorded for 0x2021 would still be
    // there and satisfy the check for 0x2023, which uses the same code.
    sink_->calls.clear();
    ZVCKeyPointReportModule::getInstance()->clearForTesting();
    c.request(*engine_);
    // One minute of virtual time outlasts the resends of each command in the table. The count of
    // exactly one below also catches a time-out that is reported twice.
    runner_->Advance(60000);
    const auto calls = sink_->Named(c.callback);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, c.code);
    EXPECT_EQ(calls[0].msg, c.callback == "json" ? "" : "Request Timeout");
    const auto errors = ZVCKeyPointReportModule::getInstance()->errorCodesForTesting();
    // Compares two truth values, so a code that is recorded although its row says false fails as
    // well.
    EXPECT_EQ(std::find(errors.begin(), errors.end(), c.code) != errors.end(), c.recorded);
  }
  // The time-out callback hands back what the request was given: the seat value 77, and the second
  // argument of the JSON command.
  EXPECT_EQ(sink_->seat_value, 77u);
  EXPECT_EQ(sink_->last_text, "back");
}

TEST_F(SendTaskEngineTest, TasksWithoutADestinationTimeOutAtOnce) {
  engine_->enterroom(EnterRoomPara());  // no access server known
  engine_->requestStatusReport(JQ_StatusReport());
  EXPECT_TRUE(sink_->Named("status").empty());  // posted, not called inline
  runner_->RunPending();
  ASSERT_EQ(sink_->Named("status").size(), 1u);
  EXPECT_EQ(sink_->Named("status")[0].code, -3312);
  // The time-out came without a single datagram: no resends are spent on a task that has nowhere
  // to go.
  EXPECT_TRUE(SentCmd(0x2011).empty());
  // Commands without a table entry only log.
  engine_->onSendToInfoServer(Task(0x210C, 1, 0, 500));
  engine_->requestQueryConfig(JQ_Server(), 20);  // no address: -4001 at once
  runner_->RunPending();
  ASSERT_EQ(sink_->Named("config").size(), 1u);
  EXPECT_EQ(sink_->Named("config")[0].code, -4001);
}

TEST_F(SendTaskEngineTest, TheQuitTimeoutEndsItsKeyPoint) {
  Enter();
  // Cleared after Enter, so the key point calls seen below come from the quit.
  ZVCKeyPointReportModule::getInstance()->clearForTesting();
  engine_->requestQuitRoom(1, 200, 1);
  runner_->Advance(1000);
  ASSERT_EQ(sink_->Named("quit").size(), 1u);
  const auto calls = ZVCKeyPointReportModule::getInstance()->callsForTesting();
  ASSERT_FALSE(calls.empty());
  // The last call must be the end of key point 31002, carrying the same code that the quit
  // callback reports on time-out.
  EXPECT_EQ(calls.back().kind, ZVCKeyPointReportModule::Call::kEnd);
  EXPECT_EQ(calls.back().id, 31002);
  EXPECT_EQ(calls.back().value, -3325);
}

TEST_F(SendTaskEngineTest, TheOldestOf130PendingTasksIsDroppedSilently) {
  Enter();
  // Sequence numbers 1 to 130 go in and the queue holds 129, so adding number 130 pushes out
  // number 1 and leaves number 2 at the front.
  for (uint32_t seq = 1; seq <= 130; ++seq) engine_->onSendToACCServer(Task(0x2011, seq, 1, 500));
  ASSERT_EQ(engine_->pendingQueue()->size(), 129u);
  EXPECT_EQ(engine_->pendingQueue()->front()->seq(), 2u);
  runner_->Advance(5000);
  // 129 callbacks, not 130: the dropped task reports no time-out, so its requester hears nothing.
  EXPECT_EQ(sink_->Named("status").size(), 129u);
  EXPECT_TRUE(engine_->pendingQueue()->empty());
}

TEST_F(SendTaskEngineTest, ASecondRequestOfASupersedingCommandReplacesThePendingOne) {
  Enter();
  for (uint32_t cmd : {0x2007u, 0x2015u, 0x2021u}) {
    SCOPED_TRACE(cmd);
    // Removes the task left by the previous command, so the size of 1 below speaks for this
    // command alone.
    engine_->pendingQueue()->clear();
    engine_->onSendToACCServer(Task(cmd, 100, 1, 500));
    engine_->onSendToACCServer(Task(cmd, 101, 1, 500));
    ASSERT_EQ(engine_->pendingQueue()->size(), 1u);
    EXPECT_EQ(engine_->pendingQueue()->front()->seq(), 101u);
  }
  // Two of one command other than these stay side by side.
  engine_->pendingQueue()->clear();
  engine_->onSendToACCServer(Task(0x2011, 200, 1, 500));
  engine_->onSendToACCServer(Task(0x2011, 201, 1, 500));
  EXPECT_EQ(engine_->pendingQueue()->size(), 2u);
}

TEST_F(SendTaskEngineTest, OnlyOneChangeAbilityTimesOutWhenItWasSuperseded) {
  Enter();
  engine_->requestChangeAbility(JQ_ChangeAbilityReq());
  // Far shorter than the minute below, so the first request is still pending when the second one
  // replaces it. Its time-out has to vanish with it.
  runner_->Advance(100);
  engine_->requestChangeAbility(JQ_ChangeAbilityReq());
  runner_->Advance(60000);
  EXPECT_EQ(sink_->Named("ability").size(), 1u);
}

TEST_F(SendTaskEngineTest, SerialTasksGoOneAtATime) {
  Enter();
  // The mark puts both tasks into the serial queue. The first is sent at once, while the second
  // waits until the first has left.
  engine_->onSendToACCServer(Task(0x2025, 10, 2, 300, kSerialTaskMark));
  engine_->onSendToACCServer(Task(0x2027, 11, 2, 300, kSerialTaskMark));
  ASSERT_EQ(SentCmd(0x2025).size(), 1u);
  EXPECT_TRUE(SentCmd(0x2027).empty());
  // The answer handler marks the first answered; it leaves at its next timer.
  runner_->Advance(100);
  // Stands in for the answer handler: no retries left, and the mark replaced by the answered text.
  // The task stays in the queue until its running 300 ms timer fires.
  engine_->serialQueue()->front()->setRetries(0);
  engine_->serialQueue()->front()->setUserPara(0, 0, kSerialTaskAnswered);
  // 100 + 199 = 299 ms after the first send, one short of the timer, so the second task must still
  // be waiting. The next millisecond releases it.
  runner_->Advance(199);
  EXPECT_TRUE(SentCmd(0x2027).empty());
  runner_->Advance(1);
  ASSERT_EQ(SentCmd(0x2027).size(), 1u);
  EXPECT_EQ(SentCmd(0x2027)[0].at, sent_.front().at + 300);
  // An answered task leaves without a time-out callback, although its retries are at 0.
  EXPECT_TRUE(sink_->Named("startmix").empty());
  // The second is not answered: resent twice, then its time-out.
  runner_->Advance(2000);
  EXPECT_EQ(SentCmd(0x2027).size(), 3u);
  ASSERT_EQ(sink_->Named("stopmix").size(), 1u);
  EXPECT_EQ(sink_->Named("stopmix")[0].code, -3322);
  EXPECT_TRUE(engine_->serialQueue()->empty());
}

TEST_F(SendTaskEngineTest, ResendsAreByteIdenticalEvenWhenAGeneratorWouldRebuildThePacket) {
  Enter();
  std::vector<std::vector<uint8_t>> seen;
  engine_->setSendObserverForTesting([&](uint32_t, uint32_t, const ZVCopyOnWriteBuffer& p, const JQ_Server&) {
    seen.emplace_back(p.cdata(), p.cdata() + p.size());
  });
  // Two retries make three sends. The generator would change byte 1, which belongs to the head
  // that a sealed datagram's nonce is built from, so a rebuilt resend would no longer be the same
  // datagram.
  auto task = Task(0x2011, 300, 2, 500);
  task->setReqGenerator([](ZVCopyOnWriteBuffer& b) { b[1] = 0x55; });
  engine_->onSendToACCServer(task);
  runner_->Advance(3000);
  // The copies are compared with one another, not with the bytes Task put in, so the test says
  // nothing about whether the generator ran for the first send.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_EQ(seen[2], seen[0]);
}

TEST_F(SendTaskEngineTest, VideoSeatDoublesItsIntervalOnceFewerThanThreeResendsAreLeft) {
  Enter();
  engine_->onSendToACCServer(Task(0x2005, 400, 4, 100));
  runner_->Advance(10000);
  std::vector<uint64_t> at;
  for (const auto& s : SentCmd(0x2005)) at.push_back(s.at - SentCmd(0x2005)[0].at);
  // The interval doubles after each resend made with fewer than 3 left.
  EXPECT_EQ(at, (std::vector<uint64_t>{0, 100, 200, 300, 500}));
  // Traced: the resends at 100 and 200 are made with 4 and 3 left and keep the 100 ms. Those at
  // 300 and 500 are made with 2 and 1 left and raise it to 200 and then 400, so the time-out comes
  // at 500 + 400 = 900.
  ASSERT_EQ(sink_->Named("seat").size(), 1u);
  EXPECT_EQ(sink_->Named("seat")[0].at - SentCmd(0x2005)[0].at, 900u);
}

TEST_F(SendTaskEngineTest, AnEmptyVideoReceiveListSendsNothing) {
  Enter();
  // Returns 0 although nothing is queued, and no callback follows, so a caller must not wait for
  // one after passing an empty list.
  EXPECT_EQ(engine_->requestSetVideoReceive(std::vector<JQ_AccountInfo>(), 2, 300), 0);
  runner_->Advance(5000);
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(sink_->calls.empty());
}

TEST_F(SendTaskEngineTest, TheRoomKeyIsRenewedBeforeItsSequenceWindowCouldRepeat) {
  MakeEngine(ValidToken());
  // 2 means the engine enters with the cached token, 1 that it has to agree a key first. The last
  // check of this test relies on that difference.
  EXPECT_EQ(engine_->enterroom(EnterRoomPara()), 2);
  const auto body = AccessAnswer({Server("127.3.1.1", 18000)});
  engine_->onRequestACCIP(0, "OK", &body, Server(kInfo1, 8000));
  runner_->RunPending();
  ASSERT_EQ(SentCmd(0x2001).size(), 1u);
  JQ_CreateRoomAndInRes result;
  engine_->onRequestEnterRoom(0, "OK", &result, Server("127.3.1.1", 18000));
  engine_->requestStatusReport(JQ_StatusReport());
  // Shows that a status report does go out under this key, so its absence further down is due to
  // the used-up window.
  ASSERT_EQ(SentCmd(0x2011).size(), 1u);
  // The process-wide counter moves on by a whole window under this key.
  g_seq.fetch_add(KIvoSignalingImpl::kRoomKeySeqWindow);
  sent_.clear();
  engine_->requestStatusReport(JQ_StatusReport());
  EXPECT_TRUE(SentCmd(0x2011).empty());
  // The next entry agrees a fresh key instead of reusing the token.
  EXPECT_EQ(engine_->enterroom(EnterRoomPara()), 1);
}

}  // namespace
}  // namespace zvmorvik::engine_test
