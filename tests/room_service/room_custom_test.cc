// The room service's custom-message channel and JSON commands against
// scripted clients: a member's message is acknowledged to it and forwarded
// to every other member; the service never seals two channel packets under
// one key with one nonce; a client packet that reuses a nonce with other
// content is dropped and counted, while an exact resend is acknowledged
// again without a second forward; JSON commands get the configured answer.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "room-service/room_frame.h"
#include "room-service/room_messages.h"
#include "room-service/test_room_fixture.h"
#include "room_service/scripted_client.h"

namespace testroom {
namespace {

constexpr uint32_t kRoom = 4321;

// A 0x2401 packet laid out from the wire table: channel head (head type 5,
// sub-head field 6) and body field 17 {1 data}, sealed under the client's key.
Bytes ChannelMessage(const ScriptedClient& c, uint32_t cmdId, uint32_t seq, uint32_t msgSeq,
                     const std::string& data) {
  PbWriter ch;
  ch.Varint(1, cmdId)
      .Varint(2, seq)
      .Varint(3, 0x2401)
      .Varint(4, c.tinyId())
      .Varint(5, kRoom)
      .Varint(6, c.roomnum())
      .Varint(7, 1)
      .Bytes(8, "")
      .Varint(9, 1)
      .Varint(10, 1)
      .Varint(11, msgSeq)
      .Int32(100, 0);
  PbWriter head;
  head.Varint(1, 5).Message(6, ch);
  PbWriter info;
  info.Bytes(1, data);
  PbWriter body;
  body.Varint(1, ScriptedClient::kAppId).Message(17, info);
  Bytes packet = BuildSignalFrame(head.bytes(), body.bytes());
  if (!c.nocrypt()) SealSignal(&packet, c.roomKey(), c.tagLength());
  return packet;
}

// The nonce of a received signaling datagram (its head bytes are clear).
std::string NonceOf(const Received& r) {
  SignalFrame frame;
  if (!ParseSignalFrame(r.bytes.data(), r.bytes.size(), &frame)) return "";
  uint8_t nonce[12];
  SignalNonce(r.bytes.data(), frame.head_length, nonce);
  return std::string(reinterpret_cast<const char*>(nonce), 12);
}

class RoomCustomTest : public TestRoomFixture {
 protected:
  std::unique_ptr<ScriptedClient> Join(const std::string& user) {
    auto client = std::make_unique<ScriptedClient>(room(), user, kRoom, 20);
    EXPECT_TRUE(client->QueryAccess(false)) << user;
    EXPECT_TRUE(client->Enter()) << user;
    return client;
  }
  void Send(ScriptedClient& c, const Bytes& packet) { c.SendRawTo(c.accessPort(), packet); }
};

TEST_F(RoomCustomTest, MessageIsAcknowledgedToTheSenderAndForwardedToTheOthers) {
  auto a = Join("alice");
  auto b = Join("bob");
  auto c = Join("carol");
  Send(*a, ChannelMessage(*a, 5, 7001, 3, "hi"));

  Received ack;
  ASSERT_TRUE(a->WaitChannel(0x2402, &ack));
  EXPECT_EQ(ack.head.Varint(2), 7001u);  // the sender's own sequence (the last field 2)
  EXPECT_EQ(ack.head.Varint(1), 5u);
  EXPECT_EQ(ack.head.Varint(11), 3u);
  EXPECT_EQ(ack.head.Varint(100), 0u);
  EXPECT_EQ(ack.head.Bytes(101), "OK");
  PbMessage receipt;
  ASSERT_TRUE(ack.body.Message(17, &receipt));
  EXPECT_EQ(receipt.Varint(1), a->tinyId());
  EXPECT_EQ(receipt.Varint(2), 5u);
  EXPECT_EQ(receipt.Varint(3), 3u);
  // The service's counter leads the channel head, inside the nonce bytes.
  SignalFrame frame;
  ASSERT_TRUE(ParseSignalFrame(ack.bytes.data(), ack.bytes.size(), &frame));
  ASSERT_GE(frame.head_length, 5u);
  EXPECT_EQ(frame.head[0], 0x08);
  EXPECT_EQ(frame.head[1], 0x05);
  EXPECT_EQ(frame.head[2], 0x32);
  EXPECT_EQ(frame.head[4], 0x10);

  for (ScriptedClient* to : {b.get(), c.get()}) {
    Received forward;
    ASSERT_TRUE(to->WaitChannel(0x2403, &forward));
    EXPECT_EQ(forward.head.Varint(4), a->tinyId());
    EXPECT_EQ(forward.head.Varint(1), 5u);
    EXPECT_EQ(forward.head.Varint(11), 3u);
    EXPECT_EQ(forward.head.Varint(9), 1u);
    EXPECT_EQ(forward.head.Varint(10), 1u);
    PbMessage info;
    ASSERT_TRUE(forward.body.Message(17, &info));
    EXPECT_EQ(info.Bytes(1), "hi");
  }
  Received none;
  EXPECT_FALSE(a->WaitChannel(0x2403, &none, std::chrono::milliseconds(200)));
  EXPECT_FALSE(room().lastRequestBody(0x2401, a->tinyId()).empty());
  EXPECT_EQ(room().counters(0x2401).answered, 1u);
  EXPECT_EQ(room().nonceReuses(), 0u);
}

TEST_F(RoomCustomTest, TheServiceNeverSealsTwoChannelPacketsUnderOneNonce) {
  auto a = Join("alice");
  auto b = Join("bob");
  // Both members send 150 messages each, under 128 per command id, so that
  // their own nonces stay fresh too; each hears acknowledgements and
  // forwards interleaved, and every packet it gets has a nonce of its own.
  constexpr int kMessages = 150;
  std::set<std::string> at_a;
  std::set<std::string> at_b;
  for (int i = 0; i < kMessages; ++i) {
    const uint32_t cmd = 1 + static_cast<uint32_t>(i / 100);
    const uint32_t msg_seq = static_cast<uint32_t>(i % 100) + 1;
    Send(*a, ChannelMessage(*a, cmd, 5000 + static_cast<uint32_t>(i), msg_seq, "a" + std::to_string(i)));
    Send(*b, ChannelMessage(*b, cmd, 9000 + static_cast<uint32_t>(i), msg_seq, "b" + std::to_string(i)));
    Received got;
    ASSERT_TRUE(a->WaitChannel(0x2402, &got)) << i;
    at_a.insert(NonceOf(got));
    ASSERT_TRUE(a->WaitChannel(0x2403, &got)) << i;
    at_a.insert(NonceOf(got));
    ASSERT_TRUE(b->WaitChannel(0x2402, &got)) << i;
    at_b.insert(NonceOf(got));
    ASSERT_TRUE(b->WaitChannel(0x2403, &got)) << i;
    at_b.insert(NonceOf(got));
  }
  EXPECT_EQ(at_a.size(), static_cast<size_t>(2 * kMessages));
  EXPECT_EQ(at_b.size(), static_cast<size_t>(2 * kMessages));
  EXPECT_EQ(room().nonceReuses(), 0u);
}

TEST_F(RoomCustomTest, ANonceReusedWithOtherContentIsDroppedAndAResendIsAcknowledgedAgain) {
  auto a = Join("alice");
  auto b = Join("bob");
  // Sequences 128 apart under one command id, equal lengths: one nonce.
  const Bytes first = ChannelMessage(*a, 9, 3000, 1, "aa");
  const Bytes reuse = ChannelMessage(*a, 9, 3128, 1, "bb");
  Send(*a, first);
  Received ack;
  ASSERT_TRUE(a->WaitChannel(0x2402, &ack));
  Received forward;
  ASSERT_TRUE(b->WaitChannel(0x2403, &forward));

  Send(*a, reuse);
  ASSERT_TRUE(room().waitFor([&] { return room().nonceReuses() == 1; }));
  EXPECT_FALSE(b->WaitChannel(0x2403, &forward, std::chrono::milliseconds(200)));

  // The exact packet again: the same acknowledgement, byte for byte, and
  // nothing new for the others.
  Send(*a, first);
  Received again;
  ASSERT_TRUE(a->WaitChannel(0x2402, &again));
  EXPECT_EQ(again.bytes, ack.bytes);
  EXPECT_FALSE(b->WaitChannel(0x2403, &forward, std::chrono::milliseconds(200)));
  EXPECT_EQ(room().nonceReuses(), 1u);
}

TEST_F(RoomCustomTest, PacketsOfStrangersAreDropped) {
  auto a = Join("alice");
  auto b = Join("bob");
  ScriptedClient stranger(room(), "mallory", kRoom, 20);
  ASSERT_TRUE(stranger.QueryAccess(false));  // a key, but never entered
  const uint64_t before = room().unknownSenders();
  Send(stranger, ChannelMessage(stranger, 1, 10, 1, "x"));
  ASSERT_TRUE(room().waitFor([&] { return room().unknownSenders() == before + 1; }));
  Received forward;
  EXPECT_FALSE(b->WaitChannel(0x2403, &forward, std::chrono::milliseconds(200)));
}

TEST_F(RoomCustomTest, JsonCommandsGetTheConfiguredAnswer) {
  auto a = Join("alice");
  PbWriter req;
  req.Bytes(1, "{\"q\":1}");
  Received answer;
  ASSERT_TRUE(a->Request(0x201B, 23, &req, &answer));
  PbMessage result;
  ASSERT_TRUE(answer.body.Message(23, &result));
  EXPECT_EQ(result.Bytes(1), "{}");

  room().setJsonCommandAnswer("{\"a\":1}");
  ASSERT_TRUE(a->Request(0x201B, 23, &req, &answer));
  ASSERT_TRUE(answer.body.Message(23, &result));
  EXPECT_EQ(result.Bytes(1), "{\"a\":1}");

  room().failCommand(0x201B, -77);
  ASSERT_TRUE(a->Request(0x201B, 23, &req, &answer));
  EXPECT_EQ(static_cast<int32_t>(answer.head.Varint(4)), -77);
  EXPECT_FALSE(answer.body.Has(23));
}

}  // namespace
}  // namespace testroom
