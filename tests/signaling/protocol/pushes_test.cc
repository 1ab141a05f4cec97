// Server pushes with their answers, sub-packet joining and the packets of
// the custom-message channel.
#include <gtest/gtest.h>

#include "signaling/protocol/protocol_fixture.h"

namespace zvmorvik {
namespace {

using kivo::test::AnswerHead;
using kivo::test::Body;
using kivo::test::Bytes;
using kivo::test::Concat;
using kivo::test::F;
using kivo::test::Frame;
using kivo::test::Hex;
using kivo::test::PushHead;
using kivo::test::S;
using kivo::test::ToHex;

// Fixes the tiny id at 5, which Answer expects in field 3 of each answer head, and supplies
// builders for the pushes the tests send and the packets they expect back.
class PushesTest : public kivo::test::ProtocolTest {
 protected:
  void SetUp() override {
    ProtocolTest::SetUp();
    process->setAccessPointType(0);
    process->setTinyId(5);
  }
  // The client's answer to push `seq`: head_type 4 and the answer body.
  static std::string Answer(uint32_t seq, uint32_t cmd, const Bytes& body) {
    // `body` is a field already encoded; it follows the sdkappid 1400 the process was initialised
    // with. Empty bytes stand for an answer without a record, as for a ping.
    const Bytes head = Concat({F(1, 4), S(5, Concat({F(1, seq), F(2, cmd), F(3, 5), F(4, 0), F(5, 0),
                                                     S(6, std::string())}))});
    return ToHex(Frame(head, Concat({F(1, 1400), body})));
  }
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const Bytes& b : sink->once) out.push_back(ToHex(b));
    return out;
  }
  static Bytes KickOut(uint32_t seq) {
    return Frame(PushHead(seq, 0x210A, 3), Body(26, Concat({F(1, 8), S(2, std::string("bye"))})));
  }
  // `seq` numbers the push that carries the part, while `gid` names the group to join; `index`
  // counts from 0 and must stay below `total`.
  static Bytes Part(uint32_t seq, uint32_t gid, uint32_t total, uint32_t index, const Bytes& data) {
    return Frame(PushHead(seq, 0x2300),
                 Body(13, Concat({F(1, gid), F(2, total), F(3, index), S(4, data)})));
  }
  static Bytes Slice(const Bytes& b, size_t from, size_t to) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
  }
};

TEST_F(PushesTest, PushesAreReportedAndAnswered) {
  FromAccess(Frame(PushHead(11, 0x2100), Body(9, Bytes())));
  FromAccess(Frame(PushHead(12, 0x210E, 9), Bytes()));
  FromAccess(KickOut(13));
  FromAccess(Frame(PushHead(14, 0x2106), Body(15, S(1, F(1, 2)))));
  EXPECT_EQ(sink->calls,
            (std::vector<std::string>{"qos:0:OK", "ping:0:9", "kick:0:3,bye", "arqpush:0:OK,14"}));
  // Each answer uses the push's command plus one, so 0x210A is answered by 0x210B. Push 14 has no
  // answer yet: it is reported with its number, which the caller passes back to reponseARQPush.
  EXPECT_EQ(Sent(), (std::vector<std::string>{Answer(11, 0x2101, S(9, Bytes())),
                                              Answer(12, 0x210F, Bytes()),
                                              Answer(13, 0x210B, S(26, Bytes()))}));
  EXPECT_TRUE(logs.Contains("Signal: handleACC_S2C_Req_KickOut_Push seq:13, code:8, reason:bye"));

  // The retransmission push is answered later with the results.
  JQ_RegetDataResult result;
  result.uint64_tinyid = 2;
  process->reponseARQPush(14, {result});
  EXPECT_EQ(Sent().back(), Answer(14, 0x2107, S(15, S(1, Concat({F(1, 2), F(2, 0)})))));
}

TEST_F(PushesTest, ARepeatedPushIsAnsweredAgainButReportedOnce) {
  const Bytes kick = KickOut(21);
  const Bytes qos = Frame(PushHead(22, 0x2100), Body(9, Bytes()));
  for (int i = 0; i < 3; ++i) {
    FromAccess(kick);
    FromAccess(qos);
  }
  EXPECT_EQ(sink->calls, (std::vector<std::string>{"kick:0:3,bye", "qos:0:OK"}));
  // The server waits for an answer to each copy.
  EXPECT_EQ(Sent().size(), 6u);
  EXPECT_EQ(Sent()[4], Answer(21, 0x210B, S(26, Bytes())));
  EXPECT_TRUE(logs.Contains("Signal: handleACC_S2C_Request repeated push dropped, seq:21"));

  // The same number from another access server is its own push.
  process->incommingFromACC(kivo::test::Buffer(qos), Server("10.0.0.2", 8000), tick);
  EXPECT_EQ(sink->calls.size(), 3u);

  // The window holds the last numbers only: far older ones are new again,
  // the recent ones stay repeats.
  for (uint32_t seq = 100; seq < 100 + KIVOProtocolProcess::kPushReplayWindow; ++seq) {
    FromAccess(Frame(PushHead(seq, 0x210E, 9), Bytes()));
  }
  sink->calls.clear();
  // The loop has filled the window with new numbers and pushed 21 out. The last of them is still
  // remembered and gives no report, while the kick with 21 is then reported as new.
  FromAccess(Frame(PushHead(100 + KIVOProtocolProcess::kPushReplayWindow - 1, 0x210E, 9), Bytes()));
  EXPECT_TRUE(sink->calls.empty());
  FromAccess(kick);
  EXPECT_EQ(sink->calls, std::vector<std::string>{"kick:0:3,bye"});
}

// The process has entered no room, so its own room number is 0 and the push for room 4 is a
// mismatch, logged as (4,0). It is dropped without an answer; the same list for room 0 is reported
// and answered.
TEST_F(PushesTest, UserListOfAnotherRoomInstanceIsNeitherReportedNorAnswered) {
  const Bytes list = Body(10, S(1, Concat({F(1, 9), S(2, std::string("u"))})));
  FromAccess(Frame(PushHead(21, 0x2102, 4), list));
  EXPECT_TRUE(sink->calls.empty());
  EXPECT_TRUE(sink->once.empty());
  EXPECT_TRUE(logs.Contains("Signal: handleACC_S2C_Req_UserList_Push, Error(room_num),seq:21,roomnum:(4,0)"));

  FromAccess(Frame(PushHead(22, 0x2102, 0), list));
  EXPECT_EQ(sink->calls, std::vector<std::string>{"userlist:0:OK,1"});
  EXPECT_EQ(Sent(), std::vector<std::string>{Answer(22, 0x2103, S(10, Bytes()))});
}

TEST_F(PushesTest, KeyFrameRequestNeedsEntries) {
  // Field 2 holds the entries. With none the push is dropped without an answer; one entry is
  // enough to have it reported and answered.
  FromAccess(Frame(PushHead(31, 0x2104), Body(11, F(1, 1))));
  EXPECT_TRUE(sink->calls.empty());
  EXPECT_TRUE(sink->once.empty());
  EXPECT_TRUE(logs.Contains("Signal: handleACC_S2C_Push requestIFrame seq:31, size = 0, Error."));
  FromAccess(Frame(PushHead(32, 0x2104), Body(11, Concat({F(1, 1), S(2, F(1, 4))}))));
  EXPECT_EQ(sink->calls, std::vector<std::string>{"iframe:0:OK,1"});
  EXPECT_EQ(Sent(), std::vector<std::string>{Answer(32, 0x2105, S(11, F(1, 1)))});
}

TEST_F(PushesTest, UnsupportedPushIsLoggedOnly) {
  FromAccess(Frame(PushHead(41, 0x210C), Bytes()));
  EXPECT_TRUE(logs.Contains("signal: receive S2C unsupported CMD:8460 seq:41"));
  EXPECT_TRUE(sink->once.empty());
}

// The kick frame is 39 bytes, so it is cut into three parts of 13, which arrive as 2, 0, 0, 1.
// Each carrier push has its own number, so the second copy of part 0 is not stopped as a repeated
// push, and it is the group that must recognise an index it already holds.
TEST_F(PushesTest, SubPacketsJoinInIndexOrder) {
  const Bytes whole = KickOut(50);
  const size_t third = whole.size() / 3;
  const Bytes parts[3] = {Slice(whole, 0, third), Slice(whole, third, 2 * third),
                          Slice(whole, 2 * third, whole.size())};
  FromAccess(Part(60, 7, 3, 2, parts[2]));
  FromAccess(Part(61, 7, 3, 0, parts[0]));
  FromAccess(Part(62, 7, 3, 0, parts[0]));  // repeated: answered, stored once
  EXPECT_TRUE(sink->calls.empty());
  EXPECT_EQ(process->openSubPacketGroups(), 1u);
  FromAccess(Part(63, 7, 3, 1, parts[1]));
  EXPECT_EQ(sink->calls, std::vector<std::string>{"kick:0:3,bye"});
  EXPECT_EQ(process->openSubPacketGroups(), 0u);
  // Parts are answered one by one with group and index. On the last one the joined packet is
  // handled first, so the answer to push 50 goes out before the one to push 63.
  EXPECT_EQ(Sent(), (std::vector<std::string>{
                        Answer(60, 0x2301, S(13, Concat({F(1, 7), F(2, 2)}))),
                        Answer(61, 0x2301, S(13, Concat({F(1, 7), F(2, 0)}))),
                        Answer(62, 0x2301, S(13, Concat({F(1, 7), F(2, 0)}))),
                        Answer(50, 0x210B, S(26, Bytes())),
                        Answer(63, 0x2301, S(13, Concat({F(1, 7), F(2, 1)}))),
                    }));
}

// With a total of 1 the first part completes the group, so the frame inside is handled during the
// same call and nothing stays open.
TEST_F(PushesTest, OnePartGroupIsDeliveredAtOnce) {
  FromAccess(Part(70, 8, 1, 0, KickOut(51)));
  EXPECT_EQ(sink->calls, std::vector<std::string>{"kick:0:3,bye"});
  EXPECT_EQ(process->openSubPacketGroups(), 0u);
}

TEST_F(PushesTest, PartsOutsideTheirGroupAreNotStored) {
  // A total of 0, a total of 65, and indexes at or past the total: 3 of 3 and 7 of 2. Index 1
  // would fit in 65, so that part is refused for its total alone.
  const struct {
    uint32_t total, index;
  } bad[] = {{0, 0}, {65, 1}, {3, 3}, {2, 7}};
  uint32_t seq = 80;
  for (const auto& b : bad) FromAccess(Part(seq++, 9, b.total, b.index, Bytes{1, 2}));
  EXPECT_EQ(process->openSubPacketGroups(), 0u);
  EXPECT_EQ(sink->once.size(), 4u);  // each still answered
  EXPECT_EQ(logs.Count("Signal: handleACC_S2C_Req_SubPacket_Push bad part"), 4u);
}

TEST_F(PushesTest, JoinedBytesThatAreNoFrameAreDropped) {
  // Joined, the two halves give 7B, a head length of 50, a body length of 0 and 7D: ten bytes with
  // both markers in place but no room for the head. Joined bytes have to pass the same frame check
  // as a datagram.
  FromAccess(Part(90, 10, 2, 0, Bytes{0x7B, 0, 0, 0, 50}));
  FromAccess(Part(91, 10, 2, 1, Bytes{0, 0, 0, 0, 0x7D}));
  EXPECT_TRUE(sink->calls.empty());
  EXPECT_TRUE(logs.Contains("Signal: incommingFromACC bad frame, size:10"));
}

TEST_F(PushesTest, ThirtyThirdOpenGroupEvictsTheOldest) {
  for (uint32_t gid = 0; gid < 33; ++gid) {
    // Each group gets its own time, one step apart, so that group 0 is plainly the oldest; its
    // time, 2000000000, is the one in the eviction log.
    utc = kivo::test::kTestClockStart + gid;
    FromAccess(Part(100 + gid, gid, 2, 0, Bytes{1}));
  }
  EXPECT_EQ(process->openSubPacketGroups(), 32u);
  EXPECT_TRUE(logs.Contains("Signal: handleACC_S2C_Req_SubPacket_Push AA erase gid:0, 2000000000"));
  // Group 0 starts afresh; group 1 is still open and completes.
  FromAccess(Part(200, 1, 2, 1, Bytes{2}));
  // The joined bytes 1 and 2 are no frame, yet the group is closed: 32 - 1.
  EXPECT_EQ(process->openSubPacketGroups(), 31u);
}

TEST_F(PushesTest, GroupsAreKeptApartBySender) {
  const Bytes whole = KickOut(52);
  const Bytes a = Slice(whole, 0, 5), b = Slice(whole, 5, whole.size());
  process->incommingFromACC(kivo::test::Buffer(Part(1, 3, 2, 0, a)), Server("10.0.0.1"), tick);
  process->incommingFromACC(kivo::test::Buffer(Part(2, 3, 2, 1, b)), Server("10.0.0.2"), tick);
  EXPECT_EQ(process->openSubPacketGroups(), 2u);
  EXPECT_TRUE(sink->calls.empty());
  process->incommingFromACC(kivo::test::Buffer(Part(3, 3, 2, 1, b)), Server("10.0.0.1"), tick);
  EXPECT_EQ(sink->calls, std::vector<std::string>{"kick:0:3,bye"});
}

TEST_F(PushesTest, ClearForgetsOpenGroups) {
  // One part of two keeps the group open, so the count of 0 is the work of clear().
  FromAccess(Part(1, 3, 2, 0, Bytes{1}));
  process->clear();
  EXPECT_EQ(process->openSubPacketGroups(), 0u);
}

// ---- the custom-message channel ----

Bytes ChannelHead(uint32_t cmd_id, uint32_t seq, uint32_t sub_cmd, uint64_t tinyid, uint32_t msg_seq,
                  int32_t result = 0, const std::string& result_msg = "") {
  // Fields 9 and 10 are set, which the receiver reads as reliable and ordered. The result is
  // sign-extended to 64 bits, so -20 takes ten bytes; the message field is left out when empty.
  Bytes sub = Concat({F(1, cmd_id), F(2, seq), F(3, sub_cmd), F(4, tinyid), F(9, 1), F(10, 1),
                      F(11, msg_seq), F(100, static_cast<uint64_t>(static_cast<int64_t>(result)))});
  if (!result_msg.empty()) sub = Concat({sub, S(101, result_msg)});
  return Concat({F(1, 5), S(6, sub)});
}

TEST_F(PushesTest, ChannelPushIsDeliveredAndAcknowledged) {
  FromAccess(Frame(ChannelHead(4, 300, 0x2403, 77, 9), Body(17, S(1, std::string("hey")))));
  ASSERT_EQ(delegate->items.size(), 1u);
  const ZVSMsgItem& item = delegate->items[0];
  EXPECT_EQ(item.cmdId, 4u);
  EXPECT_EQ(item.msgSeq, 9u);
  EXPECT_EQ(item.data, "hey");
  EXPECT_EQ(item.tinyId, 77u);
  EXPECT_TRUE(item.reliable);
  EXPECT_TRUE(item.ordered);
  EXPECT_EQ(item.recvTime, runner->now);

  // Led by a fresh number of the client's own: the acknowledgement's nonce.
  const Bytes ack_head =
      Concat({Hex("10"), kivo::test::Varint((g_seq.load() & 0x1FFFFFu) | 0x80000000u),
              Hex("08 04 10 AC 02 18 84 48 20 05 28 00 30 00 38 00 42 00 48 00 50 00 58 09"
                  "A0 06 00 AA 06 02 4F 4B")});
  // The acknowledgement's head carries the client's own tiny id 5 and echoes number 300 as AC 02,
  // while its body names the sender's 77 with command id 4 and message 9.
  const Bytes expected = Frame(Concat({F(1, 5), S(6, ack_head)}),
                               Body(17, Concat({F(1, 77), F(2, 4), F(3, 9)})));
  EXPECT_EQ(Sent(), std::vector<std::string>{ToHex(expected)});

  // A repeat is acknowledged again but delivered once.
  FromAccess(Frame(ChannelHead(4, 300, 0x2403, 77, 9), Body(17, S(1, std::string("hey")))));
  EXPECT_EQ(delegate->items.size(), 1u);
  EXPECT_EQ(sink->once.size(), 2u);
}

TEST_F(PushesTest, ChannelAcknowledgementEndsTheTaskAndReportsTheResult) {
  // The returned number ties the acknowledgement to the pending task. The message number 123 in
  // the result is the one from the acknowledgement.
  const uint32_t seq = process->requestSendCustomCmdMsg(4, "x", true, false);
  ASSERT_EQ(pending->size(), 1u);
  FromAccess(Frame(ChannelHead(4, seq, 0x2402, 5, 123, 0, "fine"), Body(17, Bytes())));
  EXPECT_TRUE(pending->empty());
  ASSERT_EQ(delegate->results.size(), 1u);
  EXPECT_EQ(delegate->results[0].code, 0);
  EXPECT_EQ(delegate->results[0].msgSeq, 123u);
  EXPECT_EQ(delegate->results[0].message, "fine");

  // The task is gone after the first acknowledgement, so a second finds nothing to end and reports
  // no result.
  FromAccess(Frame(ChannelHead(4, seq, 0x2402, 5, 123), Body(17, Bytes())));
  EXPECT_EQ(delegate->results.size(), 1u);
  EXPECT_TRUE(logs.Contains(
      "Signal: handleACC_C2S_Rsp_Custom_Cmd_Message Error, The Packet is Timeout or repeat recv"));

  const uint32_t failing = process->requestSendCustomCmdMsg(4, "y", true, false);
  FromAccess(Frame(ChannelHead(4, failing, 0x2402, 5, 124, -20, "full"), Bytes()));
  ASSERT_EQ(delegate->results.size(), 2u);
  EXPECT_EQ(delegate->results[1].code, -20);
  EXPECT_EQ(delegate->results[1].message, "full");
  // Only the failure is recorded; the earlier success with 0 left no entry.
  EXPECT_EQ(ZVCKeyPointReportModule::getInstance()->errorCodesForTesting(), std::vector<int32_t>{-20});
}

// With the third argument false, no result is reported for the acknowledgement even though it
// carries the number the send returned.
TEST_F(PushesTest, UnreliableMessagesAcknowledgementFindsNoTask) {
  const uint32_t seq = process->requestSendCustomCmdMsg(4, "x", false, false);
  FromAccess(Frame(ChannelHead(4, seq, 0x2402, 5, 1), Bytes()));
  EXPECT_TRUE(delegate->results.empty());
}

}  // namespace
}  // namespace zvmorvik
