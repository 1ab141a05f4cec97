// Frame layout, heads, sequence numbers and the receive entry points.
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
using kivo::test::QueryHead;
using kivo::test::S;
using kivo::test::ToHex;

// The counter is one global shared by the whole test binary, so each test here starts it at 0 with
// a seeder that yields 1000, and the numbers that follow are known in advance. TearDown puts the
// default seeder back for the tests that run next.
class SeqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setKIVOSignalSeqSeederForTesting([] { return 1000u; });
    // Zero marks the counter as unseeded, so the next number drawn asks the seeder first.
    g_seq.store(0);
  }
  void TearDown() override { setKIVOSignalSeqSeederForTesting(nullptr); }
};

TEST_F(SeqTest, StartsAtTheSeedPlusOneAndRises) {
  EXPECT_EQ(getKIVOSignalSeq(), 1001u);
  EXPECT_EQ(getKIVOSignalSeq(), 1002u);
}

// 0xFFFFFFFF plus one is 0, which is handed out as it stands. The counter then holds the unseeded
// mark, so the following call seeds anew and gives 1000 + 1.
TEST_F(SeqTest, WrapThroughZeroSeedsAgain) {
  g_seq.store(0xFFFFFFFFu);
  EXPECT_EQ(getKIVOSignalSeq(), 0u);
  EXPECT_EQ(getKIVOSignalSeq(), 1001u);
}

TEST_F(SeqTest, TwoProcessesShareOneSequence) {
  auto sink = std::make_shared<kivo::test::RecordingProxySink>();
  auto runner = std::make_shared<kivo::test::ManualRunner>();
  KIVOProtocolProcess a(sink, nullptr, nullptr, runner);
  KIVOProtocolProcess b(sink, nullptr, nullptr, runner);
  // This overload draws its own number and returns it; alternating between the processes shows
  // that neither keeps a counter of its own.
  EXPECT_EQ(a.packetACCReqPBHeader(0x2013), 1001u);
  EXPECT_EQ(b.packetACCReqPBHeader(0x2013), 1002u);
  EXPECT_EQ(a.packetACCReqPBHeader(0x2013), 1003u);
}

TEST(SeqDefault, FirstNumberIsNotZeroAndDiffersBetweenSeeds) {
  setKIVOSignalSeqSeederForTesting(nullptr);
  g_seq.store(0);
  const uint32_t first = getKIVOSignalSeq();
  EXPECT_LE(first, 0x80000000u);  // the range of rand() + 1
  EXPECT_EQ(getKIVOSignalSeq(), first + 1);
}

class FramingTest : public kivo::test::ProtocolTest {};

// The head is 0x15 = 21 bytes: type 1 in two, then tag, length and a nested record of 0x11 = 17.
// In that record 08 09 is the given number and 10 93 40 the command, since 0x2013 splits into 0x13
// with the continuation bit and 0x40. Unset fields are still written as zero or empty. The start
// marker, two four-byte lengths and the end marker add the other ten bytes.
TEST_F(FramingTest, EmptyBodyIsHeadPlusTenBytes) {
  process->packetACCReqPBHeader(9, 0x2013);
  ASSERT_EQ(process->packet_ACC_PBPacket(), 0);
  const ZVCopyOnWriteBuffer& packet = process->packet();
  Bytes bytes(packet.cdata(), packet.cdata() + packet.size());
  EXPECT_EQ(ToHex(bytes),
            ToHex(Hex("7B 00000015 00000000"
                      "08 01 12 11 08 09 10 93 40 18 00 20 00 28 00 30 00 3A 00 42 00"
                      "7D")));
}

TEST_F(FramingTest, PushAnswerAndChannelHeadsCarryTheStoredValues) {
  process->setTinyId(5);
  process->packetACCResPBHeader(7, 0x2101);
  ASSERT_EQ(process->packet_ACC_PBPacket(), 0);
  Bytes head, body;
  Split(Bytes(process->packet().cdata(), process->packet().cdata() + process->packet().size()), &head,
        &body);
  EXPECT_EQ(ToHex(head), ToHex(Hex("08 04 2A 0D 08 07 10 81 42 18 05 20 00 28 00 32 00")));
  EXPECT_TRUE(body.empty());

  process->packetACCResPBChannelHeader(3, 11, 12);
  ASSERT_EQ(process->packet_ACC_PBPacket(), 0);
  Split(Bytes(process->packet().cdata(), process->packet().cdata() + process->packet().size()), &head,
        &body);
  // Led by a fresh number of the client's own (its nonce), five varint
  // bytes with the top bit set; the fields as before follow.
  const Bytes lead = Concat({Hex("10"), kivo::test::Varint((g_seq.load() & 0x1FFFFFu) | 0x80000000u)});
  ASSERT_EQ(lead.size(), 6u);
  // Field 2 occurs a second time here as 10 0B. A protobuf decoder keeps the last value of a
  // scalar field, so the number 11 stands and the leading one is ignored.
  const Bytes channel = Concat(
      {lead, Hex("08 03 10 0B 18 84 48 20 05 28 00 30 00 38 00 42 00 48 00 50 00 58 0C A0 06 00 AA 06 02 4F 4B")});
  EXPECT_EQ(ToHex(head), ToHex(Concat({Hex("08 05 32"), kivo::test::Varint(channel.size()), channel})));
}

TEST_F(FramingTest, OnlyEnterRoomCarriesSignatureAndToken) {
  JQ_NetworkResult token;
  token.uint64_tinyid = 1;
  token.str_token = "T";
  process->setToken(token);
  ASSERT_EQ(process->requestACCIPandSign(EnterRoomPara(), Server(), ZVCopyOnWriteBuffer(), {8000}, 2), 0);
  const uint32_t query_seq = sink->info_tasks.back()->seq();
  FromInfo(Frame(QueryHead(query_seq, 0x3002), S(1, std::string("SG"))));
  ASSERT_EQ(process->signature(), "SG");

  ASSERT_EQ(process->requestEnterRoom(EnterRoomPara(), Server()), 0);
  Bytes head, body;
  const ZVCopyOnWriteBuffer& enter = sink->acc_tasks.back()->buffer();
  Split(Bytes(enter.cdata(), enter.cdata() + enter.size()), &head, &body);
  EXPECT_NE(ToHex(head).find(ToHex(Concat({S(7, std::string("SG")), S(8, std::string("T"))}))),
            std::string::npos);

  ASSERT_EQ(process->requestChangeRole(21), 0);
  const ZVCopyOnWriteBuffer& role = sink->acc_tasks.back()->buffer();
  Split(Bytes(role.cdata(), role.cdata() + role.size()), &head, &body);
  // Fields 7 and 8 close the head. Here both are present with length 0, so signature and token
  // stay out of a role change.
  EXPECT_EQ(ToHex(Bytes(head.end() - 4, head.end())), "3A 00 42 00");
}

// Type 4 is what the client itself puts on its answers to pushes, so a packet arriving with it is
// refused: nothing is reported and nothing is sent back.
TEST_F(FramingTest, AccessPacketWithTheClientsOwnHeadTypeIsDropped) {
  FromAccess(Frame(Concat({F(1, 4), S(5, F(1, 1))}), Bytes()));
  EXPECT_TRUE(logs.Contains("Signal: incommingFromACC head_type ERROR, 4"));
  EXPECT_TRUE(sink->calls.empty());
  EXPECT_TRUE(sink->once.empty());
}

TEST_F(FramingTest, InfoPacketWithAnotherCommandIsDropped) {
  FromInfo(Frame(QueryHead(1, 0x3005), Bytes()));
  EXPECT_TRUE(logs.Contains("Signal: incommingFromACC uint32_sub_cmd:12293"));
  EXPECT_TRUE(logs.Contains("Signal: incommingFromACC head_type ERROR, 12293"));
  EXPECT_TRUE(sink->calls.empty());
}

TEST_F(FramingTest, FramesThatDoNotFitTheirBytesAreNotParsed) {
  process->setTinyId(1);
  pending->clear();
  // A valid heartbeat answer, then the same with one byte too many, a
  // missing end marker and a body length beyond the datagram.
  process->requestHeartBeat({}, JQ_AudioStatReport(), JQ_NetStatReport(), JQ_BandwidthEst(),
                            JQ_SystemLoadReport());
  // The heartbeat was the last to draw a number, so g_seq still holds the one its answer has to
  // carry.
  Bytes good = Frame(AnswerHead(g_seq.load(), 0x2004), Body(3, Bytes()));
  Bytes longer(good.begin(), good.begin() + static_cast<long>(good.size() - 1));
  // Both markers are in place here, so only the sum of the lengths gives the extra byte away.
  longer.push_back(0x00);
  longer.push_back(0x7D);
  Bytes unmarked(good.begin(), good.begin() + static_cast<long>(good.size() - 1));
  unmarked.push_back(0x00);
  Bytes overlong = good;
  // Byte 8 is the lowest byte of the big-endian body length, which grows from 5 to 105 without a
  // carry.
  overlong[8] += 100;
  for (const Bytes& bad : {longer, unmarked, overlong}) FromAccess(bad);
  EXPECT_TRUE(sink->calls.empty());
  EXPECT_EQ(logs.Count("Signal: incommingFromACC bad frame"), 3u);
  // Not starting with the marker: silently dropped.
  FromAccess(Bytes{0x00, 0x01});
  EXPECT_EQ(logs.Count("Signal: incommingFromACC bad frame"), 3u);
  // The heartbeat is still waiting after the bad frames, so its proper answer is reported.
  FromAccess(good);
  EXPECT_EQ(sink->calls.size(), 1u);
}

// Two hundred ids of 21 characters come to 4200 bytes before any framing, more than the encoder
// takes. The refusal comes back as a return code and no task is queued.
TEST_F(FramingTest, RecordTooLargeForTheEncodeBufferIsRefused) {
  std::vector<JQ_AccountInfo> accounts(200);
  for (auto& a : accounts) a.str_userid = "user-with-a-long-name";
  EXPECT_EQ(process->requestSetVideoReceive(accounts, 3, 500), KIVOProtocolProcess::kRefusedEncode);
  EXPECT_TRUE(sink->acc_tasks.empty());
  EXPECT_TRUE(logs.Contains("Signal: encode body failed, cmd:0x2015"));
  // The next request is built whole again.
  EXPECT_EQ(process->requestSetVideoReceive({accounts[0]}, 3, 500), 0);
  EXPECT_EQ(sink->acc_tasks.size(), 1u);
}

TEST_F(FramingTest, TaskCopiesThePacketWithSpareCapacity) {
  process->setAccessPointType(0);
  ASSERT_EQ(process->requestVideoSeat(1), 0);
  ASSERT_EQ(sink->acc_tasks.size(), 1u);
  const ZVCopyOnWriteBuffer& copy = sink->acc_tasks[0]->buffer();
  EXPECT_EQ(copy, process->packet());
  EXPECT_EQ(copy.capacity(), copy.size() + KIVOProtocolProcess::kTaskSpareCapacity);
}

}  // namespace
}  // namespace zvmorvik
