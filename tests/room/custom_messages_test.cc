// Custom messages, JSON commands and the connection to another room against
// a fake signaling: what reaches the signaling, how received messages are
// completed (sender names, room id text), how JSON answers are merged into
// the user data, and the refusals of bad connection parameters.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "room/room_enter_fixture.h"

namespace zvmorvik {
namespace {

using room_test::LogLines;
using room_test::OnWork;
using room_test::RoomEnterTest;

using CustomMessagesTest = RoomEnterTest;

TEST_F(CustomMessagesTest, MessagesAndCommandsReachTheSignalingUnchanged) {
  EXPECT_EQ(network_->sendCustomCmdMsg(7, std::string("h\0i", 3), true, false), 0u);
  network_->SendCustomJsonCMD("{\"q\":1}", "{\"cmd\":\"x\"}");
  network_->DisconnectOtherRoom();
  Settle();
  EXPECT_TRUE(HasDetail("requestSendCustomCmdMsg(7," + std::string("h\0i", 3) + ",1,0)"));
  EXPECT_TRUE(HasDetail("requestSendCustomJsonCMD({\"q\":1},{\"cmd\":\"x\"})"));
  EXPECT_EQ(SignalCalls("requestDisconnectOtherRoom"), 1);

  // Without a signaling object nothing is sent and nothing breaks.
  network_->Uninit();
  Settle();
  network_->sendCustomCmdMsg(8, "late", true, true);
  network_->SendCustomJsonCMD("{}", "");
  network_->ConnectOtherRoom("{\"roomId\":1,\"userId\":\"u\"}");
  Settle();
  EXPECT_EQ(DetailsStartingWith("requestSendCustomCmdMsg(8"), 0);
  EXPECT_EQ(DetailsStartingWith("requestConnectOtherRoom"), 0);
}

TEST_F(CustomMessagesTest, ReceivedMessageGetsSenderNameAndRoomIdText) {
  OnWork(core(), [](KIVONetworkImpl& self) {
    self.setRoomForTesting(4321, 1);
    self.setLocalTinyIdForTesting(77);
    self.setMembersForTesting({{10, "bob", 0x8}, {11, "first", 0x8}, {11, "second", 0x8}});
  });
  struct Case {
    uint64_t sender;
    std::string channelUser;
    std::string expectedUser;
  };
  const std::vector<Case> cases = {
      {10, "", "bob"},          // a member
      {11, "", "second"},       // two members of one tiny id: the last wins
      {99, "chan", "chan"},     // not a member: the channel's text stays
      {77, "", "alice"},        // the local user's own message
  };
  uint32_t seq = 0;
  for (const Case& c : cases) {
    ZVSMsgItem item;
    item.cmdId = 3;
    item.msgSeq = ++seq;
    item.data = "hello";
    item.tinyId = c.sender;
    item.userId = c.channelUser;
    OnWork(core(), [item](KIVONetworkImpl& self) { self.onRecvCustomCmdMsg(item); });
    EXPECT_TRUE(Has("onRecvCustomCmdMsg(3," + std::to_string(seq) + ",hello,user " + c.expectedUser +
                    ",room 4321)"))
        << "sender " << c.sender;
  }
}

TEST_F(CustomMessagesTest, SendResultsAndRoomAnswersPassToTheDelegate) {
  Deliver([](KIvoSignalSink& sink) {
    sink.onRequestConnectOtherRoom("u1", 0, "OK");
    sink.onRequestDisconnectOtherRoom(-3327, "time out");
  });
  OnWork(core(), [](KIVONetworkImpl& self) { self.onSendCustomCmdMsgResult(5, 9, -1, "refused"); });
  EXPECT_TRUE(Has("onConnectOtherRoom:u1(0,OK)"));
  EXPECT_TRUE(Has("onDisConnectOtherRoom(-3327,time out)"));
  EXPECT_TRUE(Has("onSendCustomCmdMsgResult:5:9(-1,refused)"));
}

// A message the signaling refuses (too big to encode, nothing to send it
// on) is reported to the delegate as not sent, never dropped in silence.
TEST_F(CustomMessagesTest, AMessageTheSignalingRefusesIsReportedAsNotSent) {
  fakes_.last()->setCustomCmdMsgResult(0);
  network_->sendCustomCmdMsg(6, "big", true, true);
  Settle();
  EXPECT_TRUE(Has("onSendCustomCmdMsgResult:6:0(-1,custom message not sent)"));
  fakes_.last()->setCustomCmdMsgResult(1);
  network_->sendCustomCmdMsg(6, "ok", true, true);
  Settle();
  EXPECT_EQ(DetailsStartingWith("requestSendCustomCmdMsg(6"), 2);
  EXPECT_FALSE(Has("onSendCustomCmdMsgResult:6:1(-1,custom message not sent)"));
}

TEST_F(CustomMessagesTest, JsonAnswerIsMergedIntoTheUserData) {
  struct Case {
    int code;
    std::string result;
    std::string userData;
    std::string reported;
  };
  const std::vector<Case> cases = {
      {0, "{\"a\":1}", "{\"cmd\":\"x\"}", "{\"cmd\":\"x\",\"resultData\":{\"a\":1}}"},
      {0, "", "{\"cmd\":\"x\"}", "{\"cmd\":\"x\"}"},                          // no answer text
      {0, "no json", "{\"cmd\":\"x\"}", "{\"cmd\":\"x\",\"resultData\":null}"},  // unreadable answer
      {-3332, "", "{\"cmd\":\"y\"}", "{\"cmd\":\"y\"}"},                      // time-out
      {0, "[1,2]", "{}", "{\"resultData\":[1,2]}"},
  };
  for (const Case& c : cases) {
    Deliver([c](KIvoSignalSink& sink) { sink.onReceiveCustomJsonCMD(c.code, c.result, c.userData); });
    EXPECT_TRUE(Has("onReceiveCustomJsonCMD(" + std::to_string(c.code) + "," + c.reported + ")"))
        << "answer " << c.result;
  }
}

TEST_F(CustomMessagesTest, ConnectOtherRoomSendsGoodParametersAndRefusesBadOnes) {
  struct Case {
    std::string json;
    std::string sent;     // the request's detail, empty when nothing may go out
    std::string refused;  // the delegate's answer, empty when none
  };
  const std::string invalid = "(-3328,parameter invalid. )";
  const std::vector<Case> cases = {
      {"{\"roomId\":123,\"userId\":\"u1\"}", "requestConnectOtherRoom(123,u1,)", ""},
      {"{\"strRoomId\":\"abc\",\"userId\":\"u2\",\"sign\":\"s3cr3t\"}", "requestConnectOtherRoom(abc,u2,s3cr3t)", ""},
      {"{\"roomId\":-5,\"strRoomId\":\"ignored\",\"userId\":\"u3\"}", "requestConnectOtherRoom(-5,u3,)", ""},
      {"{\"strRoomId\":\"abc\"}", "", "onConnectOtherRoom:" + invalid},
      {"", "", "onConnectOtherRoom:" + invalid},
      {"not json", "", "onConnectOtherRoom:" + invalid},
      {"{\"userId\":\"u4\"}", "", "onConnectOtherRoom:u4" + invalid},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(delegate_->record()->mutex);
      delegate_->record()->entries.clear();
    }
    const size_t before = fake_->details().size();
    network_->ConnectOtherRoom(c.json);
    Settle();
    const auto details = fake_->details();
    if (c.sent.empty()) {
      EXPECT_EQ(details.size(), before) << c.json;
      EXPECT_TRUE(Has(c.refused)) << c.json;
    } else {
      ASSERT_EQ(details.size(), before + 1) << c.json;
      EXPECT_EQ(details.back(), c.sent);
      EXPECT_TRUE(Calls().empty()) << c.json;
    }
  }
  // The signature is logged by its length only.
  EXPECT_EQ(LogLines::Count("s3cr3t"), 0);
  EXPECT_EQ(LogLines::Count("KIVONetwork:ConnectOtherRoom roomId:abc,userid:u2,sign:6"), 1);
}

}  // namespace
}  // namespace zvmorvik
