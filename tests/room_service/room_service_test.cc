// The room service against a scripted client: key agreement and token
// paths, entry, heartbeat, quit, member pushes, the media relay, controls
// and impairment.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "room-service/room_frame.h"
#include "room-service/room_messages.h"
#include "room-service/test_room_fixture.h"
#include "room-service/test_room_impl.h"
#include "room_service/scripted_client.h"
#include "room_service/scripted_room_fixture.h"
#include "net/env/zv_global_env_config.h"
#include "support/test_support.h"

namespace testroom {
namespace {

using std::chrono::milliseconds;

int32_t ErrorCode(const Received& answer) { return static_cast<int32_t>(answer.head.Varint(4)); }

TEST_F(RoomServiceTest, AccessAnswerCarriesTheServiceAndTheClient) {
  ScriptedClient a(room(), "alice", kRoom);
  ASSERT_TRUE(a.QueryAccess(false, 8080));
  const PbMessage& head = a.lastQueryHead();
  const PbMessage& body = a.lastQueryBody();
  EXPECT_EQ(head.Varint(2), 0x3002u);
  EXPECT_EQ(head.Varint(4), room().tinyIdFor("alice"));
  EXPECT_EQ(a.tinyId() & 0xFFFF, 0u);  // the user part lies in the upper six bytes
  PbMessage server;
  ASSERT_TRUE(body.Message(2, &server));
  in_addr bound{};
  inet_pton(AF_INET, room().address().c_str(), &bound);
  EXPECT_EQ(server.Varint(1), bound.s_addr);
  EXPECT_EQ(server.Varint(2), room().accessPort());
  EXPECT_EQ(body.Varint(3), kRoom);
  EXPECT_EQ(body.Varint(5), 0u);
  EXPECT_EQ(body.Bytes(6).size(), 32u);
  EXPECT_EQ(body.Varint(7), 16u);
  EXPECT_FALSE(body.Bytes(8).empty());
  EXPECT_EQ(body.Varint(9), 86400u);
  EXPECT_EQ(body.Varint(11), bound.s_addr);
  PbMessage ping;
  ASSERT_TRUE(body.Message(13, &ping));
  EXPECT_EQ(ping.Varint(1, 99), 0u);
  EXPECT_EQ(room().openFailures(), 0u);
}

// Media nonces carry the upper six bytes of the sender's tiny id, so no two
// users may share them, also once the user table (4096) is full: the two
// late users below have equal hashes in those bytes.
TEST_F(RoomServiceTest, TinyIdsStayApartBeyondTheUserTable) {
  std::set<uint64_t> uppers;
  for (size_t i = 0; i < kMaxUsers; ++i) {
    ScriptedClient client(room(), "u" + std::to_string(i), kRoom);
    ASSERT_TRUE(client.QueryAccess(false)) << i;
    uppers.insert(client.tinyId() >> 16);
  }
  ASSERT_EQ(uppers.size(), kMaxUsers);
  for (const char* user : {"late-17859", "late-42484", "late-17859"}) {
    ScriptedClient client(room(), user, kRoom);
    ASSERT_TRUE(client.QueryAccess(false)) << user;
    EXPECT_TRUE(uppers.insert(client.tinyId() >> 16).second) << user << " shares its id's upper six bytes";
    ASSERT_TRUE(client.Enter()) << user;
  }
}

TEST_F(RoomServiceTest, EnterHeartbeatAndQuit) {
  auto a = Join("alice");
  auto members = room().members(kRoom);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].tiny_id, a->tinyId());
  EXPECT_EQ(members[0].state_bits, kStateAudio);  // role 20
  EXPECT_EQ(ntohs(members[0].address.sin_port), a->localPort());

  const PbWriter beat = HeartBeat(777);
  Received answer;
  ASSERT_TRUE(a->Request(0x2003, 3, &beat, &answer));
  EXPECT_EQ(ErrorCode(answer), 0);
  PbMessage res;
  PbMessage time;
  ASSERT_TRUE(answer.body.Message(3, &res));
  ASSERT_TRUE(res.Message(2, &time));
  EXPECT_EQ(time.Varint(1), 777u);
  EXPECT_GT(time.Varint(3), 0u);

  PbWriter quit;
  quit.Varint(1, 1);
  ASSERT_TRUE(a->Request(0x200D, 8, &quit, &answer));
  EXPECT_EQ(ErrorCode(answer), 0);
  EXPECT_EQ(answer.head.Varint(2), 0x200Eu);
  EXPECT_TRUE(room().members(kRoom).empty());
  EXPECT_EQ(room().openFailures(), 0u);
  EXPECT_EQ(room().counters(0x2003).answered, 1u);
}

TEST_F(RoomServiceTest, TokenPathRepeatsTheTokenAndAcceptsEverySignature) {
  ScriptedClient a(room(), "alice", kRoom);
  ASSERT_TRUE(a.QueryAccess(false));
  const std::string token = a.token();
  const std::string first_sign = a.sign();
  Bytes key(a.roomKey(), a.roomKey() + 16);
  ASSERT_TRUE(a.QueryAccess(true, 16285));
  EXPECT_EQ(a.token(), token);
  EXPECT_EQ(Bytes(a.roomKey(), a.roomKey() + 16), key);
  EXPECT_NE(a.sign(), first_sign);
  ASSERT_TRUE(a.Enter());
  EXPECT_EQ(room().members(kRoom).size(), 1u);
}

TEST_F(RoomServiceTest, TwoClientsHearEachOtherThroughTheRelay) {
  auto a = Join("alice", 20);
  auto b = Join("bob", 21);

  // Alice hears of Bob's entry (counter 1) and gets the list of publishers.
  Received push;
  ASSERT_TRUE(a->WaitPush(0x2108, &push));
  EXPECT_EQ(push.head.Varint(3), a->tinyId());
  EXPECT_EQ(push.head.Varint(5), a->roomnum());
  PbMessage inc;
  PbMessage state;
  ASSERT_TRUE(push.body.Message(20, &inc));
  ASSERT_TRUE(inc.Message(1, &state));
  EXPECT_EQ(state.Varint(1), b->tinyId());
  EXPECT_EQ(state.Bytes(3), "bob");
  EXPECT_EQ(state.Varint(5), 1u);
  EXPECT_EQ(inc.Varint(2), 1u);
  ASSERT_TRUE(b->WaitPush(0x2102, &push));
  PbMessage list;
  std::vector<PbMessage> accounts;
  ASSERT_TRUE(push.body.Message(10, &list));
  ASSERT_TRUE(list.Messages(1, &accounts));
  ASSERT_EQ(accounts.size(), 1u);  // only Alice publishes
  EXPECT_EQ(accounts[0].Varint(1), a->tinyId());
  EXPECT_EQ(accounts[0].Varint(4), kStateAudio);

  const struct {
    uint16_t sent;
    uint16_t received;
  } kTypes[] = {{1009, 1010}, {1011, 1012}, {1013, 1014}};
  uint32_t seq = 1;
  for (const auto& t : kTypes) {
    const Bytes payload = {0xDE, 0xAD, static_cast<uint8_t>(seq), 0xEF};
    a->SendMedia(t.sent, 1, seq++, payload);
    Received media;
    ASSERT_TRUE(b->WaitMedia(&media)) << t.sent;
    UdtPacket udt;
    ASSERT_TRUE(ParseUdtV3(media.bytes.data(), media.bytes.size(), &udt));
    EXPECT_EQ(udt.packet_type, t.received);
    EXPECT_EQ(udt.tiny_id, a->tinyId());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), media.bytes.begin() + 43));
  }
  EXPECT_EQ(room().relayed(a->tinyId(), b->tinyId(), 1), 3u);

  // Bob's first audio makes him a publisher: a new list goes out.
  b->SendMedia(1009, 1, 1, {1, 2, 3});
  Received media;
  ASSERT_TRUE(a->WaitMedia(&media));
  ASSERT_TRUE(room().waitFor([&] {
    auto m = room().members(kRoom);
    return m.size() == 2 && m[1].state_bits == kStateAudio;
  }));
  // Alice's lists: after her entry, after Bob's, after his audio.
  for (size_t expected : {1u, 1u, 2u}) {
    ASSERT_TRUE(a->WaitPush(0x2102, &push));
    ASSERT_TRUE(push.body.Message(10, &list));
    ASSERT_TRUE(list.Messages(1, &accounts));
    EXPECT_EQ(accounts.size(), expected);
  }
  EXPECT_EQ(room().openFailures(), 0u);
}

// A service that fell behind (stopped by the system, or a room too busy for
// its one thread) answers its members first and drops media that waited
// past half a second, instead of relaying seconds of stale media ahead of
// heartbeats and entries.
TEST_F(RoomServiceTest, ABacklogOfMediaNeitherDelaysSignalingNorIsRelayedLate) {
  auto a = Join("alice");
  auto b = Join("bob");
  a->Drain(milliseconds(200));
  const PbWriter beat = HeartBeat(1);
  const Bytes payload(200, 0x5A);
  uint32_t seq = 1;

  // Media that waited two seconds is dropped; the heartbeat behind it is
  // answered.
  room().stallForTesting(2000);
  for (int i = 0; i < 300; ++i) b->SendMedia(1009, 1, seq++, payload);
  Received answer;
  ASSERT_TRUE(a->Request(0x2003, 3, &beat, &answer, milliseconds(10000)));
  EXPECT_TRUE(room().waitFor([&] { return room().staleMediaDrops() == 300; }));
  EXPECT_EQ(room().relayed(b->tinyId(), a->tinyId(), 1), 0u);

  // Fresh media read in one batch with a heartbeat goes out after its answer.
  const size_t before = a->inboxSize();
  room().stallForTesting(300);
  for (int i = 0; i < 100; ++i) b->SendMedia(1009, 1, seq++, payload);
  ASSERT_TRUE(a->Request(0x2003, 3, &beat, &answer, milliseconds(10000)));
  EXPECT_EQ(a->inboxSize(), before) << "media arrived ahead of the heartbeat's answer";
  EXPECT_TRUE(room().waitFor([&] { return room().relayed(b->tinyId(), a->tinyId(), 1) == 100; }));
  EXPECT_EQ(room().staleMediaDrops(), 300u);
}

// With the stale drop off (tests whose modelled loss must be the only loss)
// the same backlog is relayed whole, late as it is.
TEST_F(RoomServiceTest, WithoutTheStaleDropABacklogIsRelayedWhole) {
  auto a = Join("alice");
  auto b = Join("bob");
  a->Drain(milliseconds(200));
  room().setStaleMediaDrop(false);
  const Bytes payload(200, 0x5A);
  uint32_t seq = 1;
  room().stallForTesting(2000);
  for (int i = 0; i < 300; ++i) b->SendMedia(1009, 1, seq++, payload);
  EXPECT_TRUE(room().waitFor([&] { return room().relayed(b->tinyId(), a->tinyId(), 1) == 300; }));
  EXPECT_EQ(room().staleMediaDrops(), 0u);
}

// Media the service drops because it fell behind was sent: the sender's
// way in counts it as arrived, so the loss-driven push never answers the
// service's own drops with more redundancy. Loss on the way in while the
// service drops is held back too (more packets would deepen its backlog).
TEST_F(RoomServiceTest, MediaTheServiceDropsItselfRaisesNoRedundancy) {
  auto a = Join("alice");
  auto b = Join("bob");
  ASSERT_TRUE(AnnounceAudio(*a));
  Received answer;
  const PbWriter beat = HeartBeat(1);
  ASSERT_TRUE(a->Request(0x2003, 3, &beat, &answer));  // the span starts here
  const Bytes payload(100, 0x5A);
  uint32_t seq = 1;
  for (int i = 0; i < 20; ++i) a->SendMedia(1009, 1, seq++, payload);
  ASSERT_TRUE(room().waitFor([&] { return room().relayed(a->tinyId(), b->tinyId(), 1) == 20; }));
  room().stallForTesting(2000);
  for (int i = 0; i < 200; ++i) a->SendMedia(1009, 1, seq++, payload);
  // Alice beats on through the stall, as a client does: she is not cut off
  // (a silence of hers would read as an outage, which steers nothing).
  const auto stall_end = std::chrono::steady_clock::now() + milliseconds(2000);
  while (std::chrono::steady_clock::now() < stall_end) {
    a->SendRequest(0x2003, 3, &beat);
    std::this_thread::sleep_for(milliseconds(250));
  }
  ASSERT_TRUE(a->Request(0x2003, 3, &beat, &answer, milliseconds(10000)));
  ASSERT_TRUE(room().waitFor([&] { return room().staleMediaDrops() == 200; }));
  // What was dropped counts as arrived: the heartbeat that follows the
  // drops sees the whole span.
  for (int i = 0; i < 20; ++i) a->SendMedia(1009, 1, seq++, payload);
  ASSERT_TRUE(room().waitFor([&] { return room().relayed(a->tinyId(), b->tinyId(), 1) == 40; }));
  ASSERT_TRUE(a->Request(0x2003, 3, &beat, &answer));
  PbMessage res;
  ASSERT_TRUE(answer.body.Message(3, &res));
  EXPECT_EQ(res.Varint(3), res.Varint(4)) << "the service's own drops read as the sender's loss";
  EXPECT_EQ(room().audioLossDrivenPushes(), 0u);

  // Real loss on the way in (every other packet missing) while the service
  // has just been dropping: held back, no push.
  for (int i = 0; i < 40; ++i, seq += 2) a->SendMedia(1009, 1, seq, payload);
  ASSERT_TRUE(room().waitFor([&] { return room().relayed(a->tinyId(), b->tinyId(), 1) == 80; }));
  ASSERT_TRUE(a->Request(0x2003, 3, &beat, &answer));
  EXPECT_EQ(room().audioLossDrivenPushes(), 0u);
  EXPECT_GE(room().heldLossRaises(), 1u);
}

// A receiver's status report steers the sender's audio by the share of
// that sender's packets missing on arrival (its network part), not by the
// audio its jitter buffer left unplayed (late, or dropped by a full
// buffer), which redundancy cannot repair. While the service drops media
// itself the reports include its drops: they read as no loss, and a raise
// is taken back.
TEST_F(RoomServiceTest, AudioRedundancyFollowsTheNetworkLossReceiversReport) {
  auto a = Join("alice");
  auto b = Join("bob");
  ASSERT_TRUE(AnnounceAudio(*a));
  // Bob's down-stream part for Alice: audio {11 packets, 12 lost before
  // repair}, network {3 loss in percent}.
  auto report = [&](uint32_t packets, uint32_t audio_lost, uint32_t network_loss) {
    PbWriter user;
    user.Varint(2, a->tinyId());
    PbWriter audio;
    audio.Varint(11, packets).Varint(12, audio_lost);
    PbWriter network;
    network.Varint(3, network_loss);
    PbWriter down;
    down.Message(1, user).Message(2, audio).Message(4, network);
    PbWriter record;
    record.Message(7, down);
    Received res;
    return b->Request(0x2011, 16, &record, &res);
  };
  auto pushed_fec = [&](uint64_t* fec) {
    Received push;
    PbMessage control, audio;
    if (!a->WaitPush(0x2100, &push) || !push.body.Message(9, &control) || !control.Message(1, &audio)) return false;
    *fec = audio.Varint(4);
    return true;
  };

  ASSERT_TRUE(report(100, 40, 0));
  ASSERT_TRUE(report(100, 35, 0));
  EXPECT_EQ(room().audioLossDrivenPushes(), 0u) << "audio left unplayed read as network loss";

  ASSERT_TRUE(report(100, 30, 30));
  uint64_t fec = 0;
  ASSERT_TRUE(pushed_fec(&fec));
  EXPECT_EQ(fec, AudioRedundancyForLoss(30));
  EXPECT_EQ(room().audioLossDrivenPushes(), 1u);

  room().stallForTesting(2000);
  const Bytes payload(100, 0x5A);
  for (uint32_t seq = 1; seq <= 200; ++seq) a->SendMedia(1009, 1, seq, payload);
  ASSERT_TRUE(room().waitFor([&] { return room().staleMediaDrops() == 200; }, milliseconds(10000)));
  ASSERT_TRUE(report(100, 45, 45));
  ASSERT_TRUE(pushed_fec(&fec));
  EXPECT_EQ(fec, 0u) << "the service's own drops kept their redundancy";
  ASSERT_TRUE(report(100, 50, 50));
  EXPECT_EQ(room().audioLossDrivenPushes(), 2u);
}

TEST_F(RoomServiceTest, RepeatedRequestGetsTheSameSealedAnswer) {
  ScriptedClient a(room(), "alice", kRoom);
  ASSERT_TRUE(a.QueryAccess(false));
  PbWriter enter;
  enter.Bytes(1, "alice").Bytes(7, "").Varint(12, 1);
  const uint32_t seq = a.SendRequest(0x2001, 2, &enter, a.sign(), a.token());
  Received first;
  ASSERT_TRUE(a.WaitAnswer(0x2001, seq, &first));
  a.ResendLast();
  Received second;
  ASSERT_TRUE(a.WaitAnswer(0x2001, seq, &second));
  EXPECT_EQ(first.bytes, second.bytes);
  EXPECT_EQ(room().counters(0x2001).received, 2u);
  EXPECT_EQ(room().counters(0x2001).answered, 2u);
  EXPECT_EQ(room().members(kRoom).size(), 1u);
  EXPECT_EQ(room().pushesSent(0x2102), 1u);  // the repeat changed nothing
}

TEST_F(RoomServiceTest, EntryRefusesForeignSignatureAndOtherUsersTiny) {
  ScriptedClient a(room(), "alice", kRoom);
  ASSERT_TRUE(a.QueryAccess(false));
  PbWriter enter;
  enter.Bytes(1, "alice").Bytes(7, "").Varint(12, 1);
  Received answer;
  uint32_t seq = a.SendRequest(0x2001, 2, &enter, "not-issued", a.token());
  ASSERT_TRUE(a.WaitAnswer(0x2001, seq, &answer));
  EXPECT_NE(ErrorCode(answer), 0);
  PbWriter other;
  other.Bytes(1, "mallory").Bytes(7, "").Varint(12, 1);
  seq = a.SendRequest(0x2001, 2, &other, a.sign(), a.token());
  ASSERT_TRUE(a.WaitAnswer(0x2001, seq, &answer));
  EXPECT_NE(ErrorCode(answer), 0);
  EXPECT_TRUE(room().members(kRoom).empty());
}

TEST_F(RoomServiceTest, RoomCommandsAreAnswered) {
  auto a = Join("alice");
  auto b = Join("bob", 21);
  Received answer;

  // Whole list: both members, entered.
  PbWriter sync;
  sync.Varint(1, 0);
  ASSERT_TRUE(a->Request(0x210C, 30, &sync, &answer));
  PbMessage whole;
  std::vector<PbMessage> states;
  ASSERT_TRUE(answer.body.Message(30, &whole));
  ASSERT_TRUE(whole.Messages(3, &states));
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(whole.Varint(1), 1u);  // Alice heard of Bob once
  EXPECT_EQ(states[1].Bytes(3), "bob");
  EXPECT_EQ(states[1].Varint(4), 21u);
  EXPECT_EQ(states[1].Varint(5), 1u);

  // Own state bits.
  PbWriter account;
  account.Varint(1, b->tinyId()).Bytes(2, "").Varint(3, 0).Varint(4, 0x09);
  PbWriter receive;
  receive.Message(1, account);
  ASSERT_TRUE(b->Request(0x2015, 19, &receive, &answer));
  EXPECT_EQ(answer.head.Varint(2), 0x2016u);
  EXPECT_EQ(room().members(kRoom)[1].state_bits, 0x09u);

  // Retransmission answer with an empty field 14; other odd commands with
  // field 1 only.
  PbWriter reget;
  ASSERT_TRUE(a->Request(0x200F, 14, &reget, &answer));
  EXPECT_TRUE(answer.body.Has(14));
  EXPECT_EQ(answer.body.Bytes(14), "");
  for (uint32_t cmd : {0x2005u, 0x2007u, 0x2011u, 0x201Du, 0x202Bu}) {
    ASSERT_TRUE(a->Request(cmd, 0, nullptr, &answer)) << cmd;
    EXPECT_EQ(ErrorCode(answer), 0);
    ASSERT_EQ(answer.body.fields().size(), 1u);
    EXPECT_EQ(answer.body.Varint(1), ScriptedClient::kAppId);
  }
  // A role change keeps the member's new role; the answer stays as above.
  PbWriter role;
  role.Varint(1, 21);
  ASSERT_TRUE(a->Request(0x201D, 24, &role, &answer));
  EXPECT_EQ(ErrorCode(answer), 0);
  EXPECT_EQ(answer.body.fields().size(), 1u);
  EXPECT_EQ(room().members(kRoom)[0].role, 21u);
  // Push answers are counted, never answered.
  a->SendRequest(0x2020, 0, nullptr);  // even: not a request
  EXPECT_TRUE(room().waitFor([&] { return room().counters(0x2020).dropped == 1; }));
  EXPECT_EQ(room().openFailures(), 0u);
}

TEST_F(RoomServiceTest, ConfigurationQueryOnTheTokenKey) {
  ScriptedClient a(room(), "alice", kRoom);
  ASSERT_TRUE(a.QueryAccess(false));
  // 0x3003 goes to port 9000 with the token in the head.
  PbWriter head;
  head.Varint(1, 77).Varint(2, 0x3003).Bytes(3, a.token()).Varint(4, a.tinyId()).Int32(5, 0)
      .Bytes(6, "");
  PbWriter body;
  body.Varint(1, ScriptedClient::kAppId).Varint(2, kRoom).Bytes(3, "alice");
  Bytes packet = BuildSignalFrame(head.bytes(), body.bytes());
  ASSERT_TRUE(SealSignal(&packet, a.roomKey(), a.tagLength()));
  a.SendRawTo(9000, packet);
  ASSERT_TRUE(room().waitFor([&] { return room().counters(0x3003).answered == 1; }));
  EXPECT_EQ(room().openFailures(), 0u);
}

TEST_F(RoomServiceTest, TamperedAndUnframedDatagramsAreCountedAndDropped) {
  auto a = Join("alice");
  const PbWriter beat = HeartBeat(1);
  a->SendRequest(0x2003, 3, &beat);
  Bytes tampered = a->lastSent();
  tampered[tampered.size() - 3] ^= 0x01;
  a->SendRawTo(a->accessPort(), tampered);
  a->SendRawTo(8000, {0x7B, 0x00, 0x01});
  a->SendRawTo(a->accessPort(), Bytes(60, 0x02));  // UDT v2 framing: read by nobody here
  ASSERT_TRUE(room().waitFor([&] {
    return room().openFailures() == 1 && room().framingDrops() == 2 &&
           room().counters(0x2003).answered == 1;
  }));

  // Media from an address that never entered.
  ScriptedClient stranger(room(), "eve", kRoom);
  stranger.SendRawTo(a->accessPort(), BuildUdt(1009, a->tinyId(), 1, 1, 0, {1, 2, 3}));
  ASSERT_TRUE(room().waitFor([&] { return room().unknownSenders() == 1; }));
}

TEST_F(RoomServiceTest, InjectedFailuresDropsAndSilence) {
  ScriptedClient a(room(), "alice", kRoom);
  room().failCommand(0x3001, -100021, 30);
  EXPECT_FALSE(a.QueryAccess(false));
  EXPECT_EQ(static_cast<int32_t>(a.lastQueryHead().Varint(5)), -100021);
  EXPECT_EQ(a.lastQueryHead().Varint(8), 30u);
  ASSERT_TRUE(a.QueryAccess(false));

  room().silencePort(8000);
  EXPECT_FALSE(a.QueryAccess(false, 8000, "sig", milliseconds(300)));
  room().silencePort(8000, false);

  room().failCommand(0x2001, -3319);
  EXPECT_FALSE(a.Enter());
  EXPECT_TRUE(room().members(kRoom).empty());
  ASSERT_TRUE(a.Enter());

  room().dropCommand(0x2003);
  const PbWriter beat = HeartBeat(5);
  Received answer;
  EXPECT_FALSE(a.Request(0x2003, 3, &beat, &answer, milliseconds(300)));
  EXPECT_TRUE(a.Request(0x2003, 3, &beat, &answer));
  EXPECT_EQ(room().counters(0x2003).dropped, 1u);

  room().freezeHeartbeats(a.tinyId());
  EXPECT_FALSE(a.Request(0x2003, 3, &beat, &answer, milliseconds(300)));
  room().freezeHeartbeats(a.tinyId(), false);

  room().delayCommand(0x2011, 300);
  const uint32_t seq = a.SendRequest(0x2011, 0, nullptr);
  EXPECT_FALSE(a.WaitAnswer(0x2011, seq, &answer, milliseconds(150)));
  EXPECT_TRUE(a.WaitAnswer(0x2011, seq, &answer));
}

TEST_F(RoomServiceTest, KickOutPushesTheMemberAndTellsTheOthers) {
  auto a = Join("alice");
  auto b = Join("bob");
  ASSERT_TRUE(room().kickOut(b->tinyId(), 7, "bye"));
  Received push;
  ASSERT_TRUE(b->WaitPush(0x210A, &push));
  PbMessage kick;
  ASSERT_TRUE(push.body.Message(26, &kick));
  EXPECT_EQ(kick.Varint(1), 7u);
  EXPECT_EQ(kick.Bytes(2), "bye");
  PbMessage inc;
  PbMessage state;
  ASSERT_TRUE(a->WaitPush(0x2108, &push));  // Bob entered
  ASSERT_TRUE(a->WaitPush(0x2108, &push));  // Bob left
  ASSERT_TRUE(push.body.Message(20, &inc));
  ASSERT_TRUE(inc.Message(1, &state));
  EXPECT_EQ(state.Varint(1), b->tinyId());
  EXPECT_EQ(state.Varint(5), 2u);
  EXPECT_EQ(inc.Varint(2), 2u);
  EXPECT_EQ(room().members(kRoom).size(), 1u);
  EXPECT_FALSE(room().kickOut(b->tinyId(), 7, "again"));
}

// Until a receiver's set-video-receive list names a sender, its receive
// mode decides what the relay forwards from that sender.
TEST_F(RoomServiceTest, ForwardMaskFollowsTheReceiveModeByDefault) {
  const struct {
    uint32_t mode;
    uint32_t mask;
  } kCases[] = {{1, 0x8 | 0x1 | 0x4}, {2, 0x8}, {3, 0x1 | 0x4}, {4, 0}, {0, 0x8 | 0x1 | 0x4}};
  auto a = Join("alice");
  int n = 0;
  for (const auto& c : kCases) {
    auto r = std::make_unique<ScriptedClient>(room(), "receiver" + std::to_string(n++), kRoom, 21);
    r->setRecvMode(c.mode);
    ASSERT_TRUE(r->QueryAccess(false));
    ASSERT_TRUE(r->Enter());
    EXPECT_EQ(room().forwardMask(r->tinyId(), a->tinyId()), c.mask) << "mode " << c.mode;
  }
  EXPECT_EQ(room().forwardMask(0x7777, a->tinyId()), 0u);  // not a member
}

// A list entry naming another member sets the mask for that sender; the
// own entry keeps its meaning (state bits). The relay obeys the mask per
// stream type, and a first video packet announces its publisher.
TEST_F(RoomServiceTest, SetVideoReceiveListSteersTheRelay) {
  auto a = Join("alice");
  auto b = std::make_unique<ScriptedClient>(room(), "bob", kRoom, 21);
  b->setRecvMode(2);  // audio only
  ASSERT_TRUE(b->QueryAccess(false));
  ASSERT_TRUE(b->Enter());
  Received media;
  a->SendMedia(1009, 2, 1, {1});  // big video: not forwarded in mode 2
  a->SendMedia(1009, 1, 2, {2});  // audio: forwarded
  ASSERT_TRUE(b->WaitMedia(&media));
  UdtPacket udt;
  ASSERT_TRUE(ParseUdtV3(media.bytes.data(), media.bytes.size(), &udt));
  EXPECT_EQ(udt.stream_type, 1);
  EXPECT_EQ(room().relayed(a->tinyId(), b->tinyId(), 2), 0u);
  // Alice's first big-video packet made her a video publisher.
  ASSERT_TRUE(room().waitFor([&] { return (room().members(kRoom)[0].state_bits & 0x1) != 0; }));

  PbWriter other;
  other.Varint(1, a->tinyId()).Bytes(2, "").Varint(3, 0).Varint(4, 0x1 | 0x4);
  PbWriter own;
  own.Varint(1, b->tinyId()).Bytes(2, "").Varint(3, 0).Varint(4, 0);
  PbWriter receive;
  receive.Message(1, other).Message(1, own);
  Received answer;
  ASSERT_TRUE(b->Request(0x2015, 19, &receive, &answer));
  EXPECT_EQ(room().forwardMask(b->tinyId(), a->tinyId()), 0x1u | 0x4u);
  EXPECT_EQ(room().forwardMask(a->tinyId(), b->tinyId()), 0x8u | 0x1u | 0x4u);  // Alice's unchanged
  EXPECT_EQ(room().members(kRoom)[1].state_bits, 0u);

  const uint64_t audio_before = room().relayed(a->tinyId(), b->tinyId(), 1);
  a->SendMedia(1009, 1, 3, {3});  // audio: now held back
  a->SendMedia(1009, 3, 4, {4});  // small video: not asked for
  a->SendMedia(1009, 7, 5, {5});  // sub video: forwarded
  ASSERT_TRUE(b->WaitMedia(&media));
  ASSERT_TRUE(ParseUdtV3(media.bytes.data(), media.bytes.size(), &udt));
  EXPECT_EQ(udt.stream_type, 7);
  EXPECT_EQ(room().relayed(a->tinyId(), b->tinyId(), 1), audio_before);
  EXPECT_EQ(room().relayed(a->tinyId(), b->tinyId(), 3), 0u);
  EXPECT_EQ(room().relayed(a->tinyId(), b->tinyId(), 7), 1u);
  ASSERT_TRUE(room().waitFor([&] { return room().members(kRoom)[0].state_bits == (0x8u | 0x1u | 0x2u | 0x4u); }));
  // The last publisher list Bob hears carries Alice's four streams.
  uint64_t last_bits = 0;
  Received push;
  while (b->WaitPush(0x2102, &push, milliseconds(500))) {
    PbMessage list;
    std::vector<PbMessage> accounts;
    if (push.body.Message(10, &list) && list.Messages(1, &accounts) && !accounts.empty()) {
      last_bits = accounts[0].Varint(4);
    }
  }
  EXPECT_EQ(last_bits, 0x8u | 0x1u | 0x2u | 0x4u);
}

TEST_F(RoomServiceTest, SeededImpairmentLosesOrDuplicatesMedia) {
  auto a = Join("alice");
  auto b = Join("bob");
  Impairment lossy;
  lossy.loss = 1.0;
  room().setImpairment(Direction::kDownlink, lossy);
  a->SendMedia(1009, 1, 1, {9, 9});
  Received media;
  EXPECT_FALSE(b->WaitMedia(&media, milliseconds(200)));

  Impairment twice;
  twice.duplicate = 1.0;
  twice.delay_ms = 20;
  room().setImpairment(Direction::kDownlink, twice);
  a->SendMedia(1009, 1, 2, {9, 9});
  ASSERT_TRUE(b->WaitMedia(&media));
  ASSERT_TRUE(b->WaitMedia(&media));
  EXPECT_FALSE(b->WaitMedia(&media, milliseconds(100)));

  // Signaling passes untouched unless asked for.
  room().setImpairment(Direction::kUplink, lossy);
  const PbWriter beat = HeartBeat(3);
  Received answer;
  EXPECT_TRUE(a->Request(0x2003, 3, &beat, &answer));
}

TEST_F(RoomServiceTest, HeartbeatAnswerCountsUplinkPacketsBySenderSequence) {
  auto a = Join("alice");
  auto b = Join("bob");
  // Audio 10, 11, 13 (12 lost) and video 100, 101.
  for (uint32_t seq : {10u, 11u, 13u}) a->SendMedia(1009, 1, seq, {1});
  for (uint32_t seq : {100u, 101u}) a->SendMedia(1009, 2, seq, {2});
  a->SendMedia(1013, 1, 11, {1});  // a copy repeats a counted sequence
  ASSERT_TRUE(room().waitFor([&] { return room().relayedTotal() == 6; }));
  const PbWriter beat = HeartBeat(1);
  Received answer;
  ASSERT_TRUE(a->Request(0x2003, 3, &beat, &answer));
  PbMessage res;
  ASSERT_TRUE(answer.body.Message(3, &res));
  EXPECT_EQ(res.Varint(3), 6u);  // expected: 10..13 and 100..101
  EXPECT_EQ(res.Varint(4), 5u);  // received
  // The next span starts after the last counted sequence.
  a->SendMedia(1009, 1, 15, {1});
  ASSERT_TRUE(room().waitFor([&] { return room().relayedTotal() == 7; }));
  ASSERT_TRUE(a->Request(0x2003, 3, &beat, &answer));
  ASSERT_TRUE(answer.body.Message(3, &res));
  EXPECT_EQ(res.Varint(3), 2u);
  EXPECT_EQ(res.Varint(4), 1u);
}

TEST_F(RoomServiceTest, HeartbeatAnswerSplitsAudioAndEachVideoTypeThatSent) {
  auto a = Join("alice");
  auto b = Join("bob");
  // Audio 10..14 with 12 lost; big video 100..103 with 101 lost; sub video 7..8.
  for (uint32_t seq : {10u, 11u, 13u, 14u}) a->SendMedia(1009, 1, seq, {1});
  for (uint32_t seq : {100u, 102u, 103u}) a->SendMedia(1009, 2, seq, {2});
  for (uint32_t seq : {7u, 8u}) a->SendMedia(1009, 7, seq, {3});
  ASSERT_TRUE(room().waitFor([&] { return room().relayedTotal() == 9; }));
  const PbWriter beat = HeartBeat(1);
  Received answer;
  ASSERT_TRUE(a->Request(0x2003, 3, &beat, &answer));
  PbMessage res;
  ASSERT_TRUE(answer.body.Message(3, &res));
  EXPECT_EQ(res.Varint(3), 11u);
  EXPECT_EQ(res.Varint(4), 9u);
  PbMessage audio;
  ASSERT_TRUE(res.Message(5, &audio));
  EXPECT_EQ(audio.Varint(1), 5u);
  EXPECT_EQ(audio.Varint(2), 4u);
  std::vector<PbMessage> video;
  ASSERT_TRUE(res.Messages(6, &video));
  ASSERT_EQ(video.size(), 2u);
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> by_type;
  for (const PbMessage& v : video) by_type[v.Varint(7)] = {v.Varint(1), v.Varint(2)};
  EXPECT_EQ(by_type[2], std::make_pair(uint64_t{4}, uint64_t{3}));
  EXPECT_EQ(by_type[7], std::make_pair(uint64_t{2}, uint64_t{2}));
  EXPECT_FALSE(res.Has(7));
  EXPECT_FALSE(res.Has(8));

  // Only the big video sends next: no audio record, one video record; the
  // extras appear once set.
  HeartbeatExtras extras;
  extras.has_bandwidth_est = true;
  extras.bandwidth_est = 800000;
  extras.has_download_ability = true;
  extras.download_ability = 3;
  room().setHeartbeatExtras(extras);
  a->SendMedia(1009, 2, 104, {2});
  ASSERT_TRUE(room().waitFor([&] { return room().relayedTotal() == 10; }));
  ASSERT_TRUE(a->Request(0x2003, 3, &beat, &answer));
  ASSERT_TRUE(answer.body.Message(3, &res));
  EXPECT_FALSE(res.Has(5));
  ASSERT_TRUE(res.Messages(6, &video));
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0].Varint(7), 2u);
  EXPECT_EQ(video[0].Varint(1), 1u);
  PbMessage remb;
  PbMessage ability;
  ASSERT_TRUE(res.Message(7, &remb));
  ASSERT_TRUE(res.Message(8, &ability));
  EXPECT_EQ(remb.Varint(1), 800000u);
  EXPECT_EQ(ability.Varint(1), 3u);
  room().setHeartbeatExtras({});
  ASSERT_TRUE(a->Request(0x2003, 3, &beat, &answer));
  ASSERT_TRUE(answer.body.Message(3, &res));
  EXPECT_FALSE(res.Has(7));
  EXPECT_FALSE(res.Has(8));
  EXPECT_FALSE(res.Has(6));
}

TEST_F(RoomServiceTest, StatusReportAnswerCarriesTheIntervalOnceSet) {
  auto a = Join("alice");
  Received answer;
  ASSERT_TRUE(a->Request(0x2011, 0, nullptr, &answer));
  EXPECT_FALSE(answer.body.Has(16));
  room().setReportInterval(1);
  ASSERT_TRUE(a->Request(0x2011, 0, nullptr, &answer));
  EXPECT_EQ(answer.head.Varint(2), 0x2012u);
  PbMessage res;
  ASSERT_TRUE(answer.body.Message(16, &res));
  EXPECT_EQ(res.Varint(2), 1u);
}

TEST_F(RoomServiceTest, LastRequestBodyKeepsTheLatestPerCommandAndSender) {
  auto a = Join("alice");
  auto b = Join("bob");
  EXPECT_TRUE(room().lastRequestBody(0x2003).empty());
  Received answer;
  const PbWriter beat_a = HeartBeat(111);
  const PbWriter beat_b = HeartBeat(222);
  ASSERT_TRUE(a->Request(0x2003, 3, &beat_a, &answer));
  ASSERT_TRUE(b->Request(0x2003, 3, &beat_b, &answer));
  const auto client_ts = [](const std::vector<uint8_t>& bytes) {
    PbMessage body, beat, time;
    if (!PbMessage::Parse(bytes.data(), bytes.size(), &body) || !body.Message(3, &beat) ||
        !beat.Message(4, &time)) {
      return uint64_t{0};
    }
    return time.Varint(3);
  };
  EXPECT_EQ(client_ts(room().lastRequestBody(0x2003)), 222u);
  EXPECT_EQ(client_ts(room().lastRequestBody(0x2003, a->tinyId())), 111u);
  EXPECT_EQ(client_ts(room().lastRequestBody(0x2003, b->tinyId())), 222u);
  EXPECT_TRUE(room().lastRequestBody(0x2011).empty());
}

TEST_F(RoomServiceTest, SignalingImpairmentOnlyWhenAskedFor) {
  auto a = Join("alice");
  Impairment lossy;
  lossy.loss = 1.0;
  lossy.media = false;
  lossy.signaling = true;
  room().setImpairment(Direction::kDownlink, lossy);
  const PbWriter beat = HeartBeat(3);
  Received answer;
  EXPECT_FALSE(a->Request(0x2003, 3, &beat, &answer, milliseconds(200)));
  EXPECT_EQ(room().counters(0x2003).answered, 1u);  // answered, then lost on the way
  room().setImpairment(Direction::kDownlink, Impairment{});
  EXPECT_TRUE(a->Request(0x2003, 3, &beat, &answer));
}

TEST_F(RoomServiceTest, RateCapHoldsBackABurst) {
  auto a = Join("alice");
  auto b = Join("bob");
  Impairment slow;
  slow.rate_kbps = 5;  // a 1044-byte packet takes about 1.7 s
  room().setImpairment(Direction::kDownlink, slow);
  const Bytes payload(1000, 0x55);
  a->SendMedia(1009, 2, 1, payload);
  a->SendMedia(1009, 2, 2, payload);
  a->SendMedia(1009, 2, 3, payload);  // would wait beyond the queue bound: lost
  Received media;
  ASSERT_TRUE(b->WaitMedia(&media));
  EXPECT_FALSE(b->WaitMedia(&media, milliseconds(600)));
  ASSERT_TRUE(b->WaitMedia(&media, std::chrono::seconds(4)));
  EXPECT_EQ(ReadU32(&media.bytes[3]), 2u);
  EXPECT_FALSE(b->WaitMedia(&media, milliseconds(300)));
}

TEST_F(RoomServiceTest, EnvironmentOverrideIsReadByTheClientConfiguration) {
  ASSERT_EQ(zvmorvik::ZVGlobalEnvConfig::setGlobalEnv(room().envOverrideJson().c_str()), 0);
  EXPECT_EQ(zvmorvik::ZVGlobalEnvConfig::curEnvKIVOAccessIP(),
            std::vector<std::string>{room().address()});
  EXPECT_EQ(zvmorvik::ZVGlobalEnvConfig::curEnvKIVOSignalHostName(), "");
  EXPECT_EQ(zvmorvik::ZVGlobalEnvConfig::curEnvKIVOAnycastHostName(), "");
  EXPECT_EQ(zvmorvik::ZVGlobalEnvConfig::curEnvKIVOAccessPublicKey(), room().publicKeyHex());
  EXPECT_EQ(zvmorvik::ZVGlobalEnvConfig::curEnvProxyDomain(), "");
  EXPECT_EQ(zvmorvik::ZVGlobalEnvConfig::curEnvProxySDKAppId(), 0);
  EXPECT_EQ(zvmorvik::ZVGlobalEnvConfig::curEnvPingIPList(),
            std::vector<std::string>{room().address()});
  EXPECT_EQ(zvmorvik::ZVGlobalEnvConfig::curEnvKibanaAccessIP(),
            std::vector<std::string>{room().address()});
  for (const std::string& url :
       {zvmorvik::ZVGlobalEnvConfig::curEnvKIVOEndReportUrl(),
        zvmorvik::ZVGlobalEnvConfig::curEnvSpeedTestReqUrl(),
        zvmorvik::ZVGlobalEnvConfig::curEnvSpeedTestReportUrl(),
        zvmorvik::ZVGlobalEnvConfig::curEnvLogSignUrl(),
        zvmorvik::ZVGlobalEnvConfig::curEnvLogVeskUrl(),
        zvmorvik::ZVGlobalEnvConfig::curEnvLogReportUrl(),
        zvmorvik::ZVGlobalEnvConfig::curEnvServerConfigUrl(),
        zvmorvik::ZVGlobalEnvConfig::curEnvKibanaDomain()}) {
    EXPECT_NE(url.find("://" + room().address() + "/"), std::string::npos) << url;
  }
}

TEST_F(RoomServiceTest, NoCryptAndShortTagAreIssuedWithTheToken) {
  room().setNoCrypt(true);
  auto a = Join("alice");
  auto b = Join("bob");
  EXPECT_TRUE(a->nocrypt());
  a->SendMedia(1009, 1, 1, {4, 5, 6});
  Received media;
  ASSERT_TRUE(b->WaitMedia(&media));
  EXPECT_EQ(media.bytes.size(), 3u + 44u);

  room().setNoCrypt(false);
  room().setTagLength(8);
  auto c = Join("carol");
  EXPECT_EQ(c->tagLength(), 8u);
  EXPECT_FALSE(c->nocrypt());
  c->SendMedia(1009, 1, 1, {7});
  ASSERT_TRUE(a->WaitMedia(&media));
  EXPECT_EQ(room().openFailures(), 0u);
}

class ShortHeartbeatTest : public RoomServiceTest {
 protected:
  TestRoomOptions RoomOptions() const override {
    TestRoomOptions options = TestRoomFixture::RoomOptions();
    options.heartbeat_timeout_ms = 300;
    return options;
  }
};

TEST_F(ShortHeartbeatTest, SilentMemberIsRemovedAndPushedOut) {
  auto a = Join("alice");
  auto b = Join("bob");
  // Alice keeps beating; Bob falls silent.
  const PbWriter beat = HeartBeat(1);
  Received answer;
  ASSERT_TRUE(room().waitFor(
      [&] {
        a->Request(0x2003, 3, &beat, &answer, milliseconds(100));
        return room().members(kRoom).size() == 1;
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(room().members(kRoom)[0].tiny_id, a->tinyId());
  Received push;
  ASSERT_TRUE(a->WaitPush(0x2108, &push));
  ASSERT_TRUE(a->WaitPush(0x2108, &push));
  PbMessage inc;
  PbMessage state;
  ASSERT_TRUE(push.body.Message(20, &inc));
  ASSERT_TRUE(inc.Message(1, &state));
  EXPECT_EQ(state.Varint(1), b->tinyId());
  EXPECT_EQ(state.Varint(5), 2u);
}

TEST(RoomServiceStartTest, RefusesAddressesOutsideLoopback) {
  for (const char* address : {"10.1.2.3", "0.0.0.0", "::1", "not an address"}) {
    TestRoomOptions options;
    options.address = address;
    TestRoom room(options);
    EXPECT_FALSE(room.start()) << address;
  }
}

TEST(RoomServiceStartTest, SecretsPersistOwnerOnly) {
  kivo::test::TempDir dir;
  TestRoomOptions options;
  options.address = kivo::test::ExclusiveLoopbackAddress();
  options.access_port = 0;
  options.data_dir = dir.file("room");
  std::string first_key;
  {
    TestRoom room(options);
    ASSERT_TRUE(room.start());
    first_key = room.publicKeyHex();
    EXPECT_EQ(first_key.size(), 66u);
  }
  struct stat st {};
  ASSERT_EQ(stat(dir.file("room/service_key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.file("room/token_secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    TestRoom room(options);
    ASSERT_TRUE(room.start());
    EXPECT_EQ(room.publicKeyHex(), first_key);
    EXPECT_NE(room.envOverrideJson().find("\"access_public_key\":\"" + first_key + "\""),
              std::string::npos);
  }
  chmod(dir.file("room/token_secret").c_str(), 0644);
  TestRoom room(options);
  EXPECT_FALSE(room.start());
}

}  // namespace
}  // namespace testroom

namespace testroom {
namespace {

class RoomReplayTest : public TestRoomFixture {
 protected:
  // Enough answered heartbeats that every earlier cached answer is gone.
  void TurnTheCacheOver(ScriptedClient& client) {
    const PbWriter beat = HeartBeat(1);
    for (size_t i = 0; i <= kMaxAnswerCache; ++i) {
      Received answer;
      ASSERT_TRUE(client.Request(0x2003, 3, &beat, &answer)) << i;
    }
  }
};

TEST_F(RoomReplayTest, AnEnterReplayedAfterTheCacheTurnedOverMovesNobody) {
  ScriptedClient a(room(), "alice", kRoom);
  ASSERT_TRUE(a.QueryAccess(false));
  ASSERT_TRUE(a.Enter());
  const Bytes captured = a.lastSent();
  TurnTheCacheOver(a);

  ScriptedClient attacker(room(), "mallory", kRoom);
  attacker.SendRawTo(room().accessPort(), captured);
  ASSERT_TRUE(room().waitFor([&] { return room().counters(0x2001).received == 2; }));
  attacker.Drain(milliseconds(200));
  const auto members = room().members(kRoom);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(ntohs(members[0].address.sin_port), a.localPort());
  EXPECT_EQ(room().counters(0x2001).answered, 2u);  // with an error, to the replayer

  // The member keeps working at its own address.
  const PbWriter beat = HeartBeat(2);
  Received answer;
  EXPECT_TRUE(a.Request(0x2003, 3, &beat, &answer));
}

TEST_F(RoomReplayTest, AReplayedAccessQueryIsNotAnsweredAfterItsAnswerExpired) {
  ScriptedClient a(room(), "alice", kRoom);
  ASSERT_TRUE(a.QueryAccess(false));
  const Bytes captured = a.lastSent();
  ASSERT_TRUE(a.Enter());
  TurnTheCacheOver(a);

  const uint64_t answered = room().counters(0x3001).answered;
  ScriptedClient attacker(room(), "mallory", kRoom);
  attacker.SendRawTo(8000, captured);
  ASSERT_TRUE(room().waitFor([&] { return room().counters(0x3001).received == 2; }));
  EXPECT_EQ(room().counters(0x3001).answered, answered);
  EXPECT_EQ(room().counters(0x3001).dropped, 1u);
}

}  // namespace
}  // namespace testroom
