// Loss read across an outage: when the service hears nothing of a member
// for a while (its link down, its process suspended), the packets that went
// nowhere show as heavy loss in the readings that span the silence. They are
// not loss of the link, which is clean again, and steer no redundancy.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "room-service/test_room_impl.h"
#include "room_service/scripted_client.h"
#include "room_service/scripted_room_fixture.h"

namespace testroom {
namespace {

using std::chrono::milliseconds;

// The service's rule on its own, on a hand-made room and clock: a reading
// counts unless the sender or the receiver was silent for the outage time
// within the settle time before it, or the sender's media was and what it
// sent meanwhile went nowhere: a link that drops media while the heartbeats
// pass (they keep the member heard) swallows it as surely.
TEST(RoomOutageRuleTest, ReadingsWithinTheSettleTimeOfEitherPartysOutageAreSetAside) {
  using Impl = TestRoom::Impl;
  constexpr uint64_t kSender = 0x10000, kReceiver = 0x20000, kStart = 2000000000;
  enum Silence { kAll, kMediaLost, kMediaPaused };
  struct Case {
    const char* name;
    bool sender_silent;    // the sender (else the receiver) is cut off
    Silence silence;       // nothing of it heard; its media lost (heartbeats
                           // go on); or it sent no media (heartbeats go on)
    uint64_t silence_ms;   // how long
    uint64_t read_after;   // ms after the silence ended that the reading comes
    bool counted;
  } cases[] = {
      {"sender out, read at once", true, kAll, 3000, 0, false},
      {"sender out, read late in the settle time", true, kAll, 3000, Impl::kOutageSettleMs - 1, false},
      {"sender out, read after the settle time", true, kAll, 3000, Impl::kOutageSettleMs, true},
      {"receiver out, read at once", false, kAll, 3000, 100, false},
      {"receiver out, read after the settle time", false, kAll, 3000, Impl::kOutageSettleMs + 500, true},
      {"a pause shorter than an outage", true, kAll, Impl::kOutageMs - 1, 0, true},
      {"a pause as long as an outage", false, kAll, Impl::kOutageMs, 0, false},
      {"sender's media lost, read at once", true, kMediaLost, 3000, 0, false},
      {"sender's media lost, read a reading after the end", true, kMediaLost, 3000, 1000, false},
      {"sender's media lost as long as an outage", true, kMediaLost, Impl::kOutageMs, 0, false},
      {"sender's media lost, read after the settle time", true, kMediaLost, 3000, Impl::kOutageSettleMs, true},
      {"sender's media lost shorter than an outage", true, kMediaLost, Impl::kOutageMs - 1, 0, true},
      // Nothing was sent, so nothing was lost: the loss read next is the
      // link's.
      {"sender sent no media for a while", true, kMediaPaused, 3000, 0, true},
      // The receiver's reports of others' streams are what reached it.
      {"receiver's own media lost", false, kMediaLost, 3000, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Impl impl{TestRoomOptions{}};
    Room room;
    room.members.resize(2);
    Member& sender = room.members[0];
    Member& receiver = room.members[1];
    sender.tiny_id = kSender;
    receiver.tiny_id = kReceiver;
    // Both send a media packet every 20 ms for a second; then one falls
    // silent (or only its media does, its heartbeats coming every 500 ms)
    // while the other goes on.
    uint32_t seq[2] = {1, 1};
    auto media = [&](int who, uint64_t t) {
      UdtPacket udt;
      udt.packet_type = 1009;
      udt.stream_type = 1;
      udt.sender_seq = seq[who]++;
      impl.HeardMedia(room.members[who], t, udt);
    };
    uint64_t now = kStart;
    for (; now < kStart + 1000; now += 20) {
      media(0, now);
      media(1, now);
    }
    const int silent = c.sender_silent ? 0 : 1;
    const uint64_t last = now - 20;
    for (; now < last + c.silence_ms; now += 20) {
      media(1 - silent, now);
      if (c.silence != kAll && (now - last) % 500 == 0) impl.Heard(room.members[silent], now);
      if (c.silence != kMediaPaused) ++seq[silent];  // sent, and lost on the way
    }
    now = last + c.silence_ms;
    media(silent, now);
    for (uint64_t t = now; t <= now + c.read_after; t += 20) {
      media(0, t);
      media(1, t);
    }
    now += c.read_after;
    StreamLossWatch watch;
    uint32_t loss = 0;
    // 85 of 100 packets missing, as three seconds of outage read.
    EXPECT_EQ(impl.ReadLoss(room, sender, watch, kReceiver, 100, 85, now, &loss), c.counted);
    EXPECT_EQ(impl.ReadLoss(room, sender, watch, 0, 100, 85, now, &loss), c.counted || !c.sender_silent)
        << "the sender's way in";
    if (c.counted) {
      EXPECT_EQ(loss, 85u);
    }
  }
}

// A status report of `receiver` naming `sender`'s audio: `percent` of its
// packets missing on arrival.
bool ReportNetworkLoss(ScriptedClient& receiver, uint64_t sender, uint32_t percent) {
  PbWriter user;
  user.Varint(2, sender);
  PbWriter audio;
  audio.Varint(11, 100).Varint(12, percent);
  PbWriter network;
  network.Varint(3, percent);
  PbWriter down;
  down.Message(1, user).Message(2, audio).Message(4, network);
  PbWriter record;
  record.Message(7, down);
  Received res;
  return receiver.Request(0x2011, 16, &record, &res);
}

// A heartbeat of `client` counting what it received in the last second.
bool BeatWithCounts(ScriptedClient& client, uint32_t expected, uint32_t received) {
  PbWriter net;
  net.Varint(3, expected).Varint(4, received);
  PbWriter beat = HeartBeat(1);
  beat.Message(3, net);
  Received answer;
  return client.Request(0x2003, 3, &beat, &answer);
}

// Three members, two of them sending audio. One of the two parties of the
// stream alice -> bob is cut off for two seconds (nothing of it reaches the
// service, or nothing of alice's media while her heartbeats pass), the rest
// of the room goes on; once it is back, every reading
// that spans the outage (alice's way in, bob's report and receive counts)
// reads 70-85 % loss. None of them raises alice's redundancy, while a real
// loss of carol's stream read at the same time still does.
TEST_F(RoomServiceTest, LossReadAcrossAnOutageRaisesNoRedundancy) {
  const Bytes payload(100, 0x5A);
  enum Cut { kSender, kSendersMedia, kReceiver };
  for (Cut cut : {kSender, kSendersMedia, kReceiver}) {
    const bool sender_cut = cut != kReceiver;
    SCOPED_TRACE(cut == kSender ? "alice (sending) cut off" : cut == kSendersMedia ? "alice's media cut off"
                                                                                  : "bob (receiving) cut off");
    const std::string tag = std::to_string(static_cast<int>(cut) + 1);
    auto alice = Join("alice" + tag);
    auto bob = Join("bob" + tag);
    auto carol = Join("carol" + tag);
    ASSERT_TRUE(AnnounceAudio(*alice));
    ASSERT_TRUE(AnnounceAudio(*carol));
    const uint64_t pushes_before = room().audioLossDrivenPushes();
    const uint64_t set_aside_before = room().outageLossReadings();
    Received answer;
    const PbWriter beat = HeartBeat(1);
    ASSERT_TRUE(alice->Request(0x2003, 3, &beat, &answer));  // alice's way-in span starts here
    uint32_t alice_seq = 1, carol_seq = 1;
    for (int i = 0; i < 20; ++i) {
      alice->SendMedia(1009, 1, alice_seq++, payload);
      carol->SendMedia(1009, 1, carol_seq++, payload);
    }
    ASSERT_TRUE(room().waitFor([&] { return room().relayed(alice->tinyId(), bob->tinyId(), 1) == 20; }));

    // The outage: the cut-off party is silent for two seconds while the
    // others go on, heartbeats and media.
    const auto outage_end = std::chrono::steady_clock::now() + milliseconds(2000);
    while (std::chrono::steady_clock::now() < outage_end) {
      if (sender_cut) {
        ASSERT_TRUE(bob->Request(0x2003, 3, &beat, &answer));
        if (cut == kSendersMedia) {
          ASSERT_TRUE(alice->Request(0x2003, 3, &beat, &answer));
        }
      } else {
        for (int i = 0; i < 12; ++i) alice->SendMedia(1009, 1, alice_seq++, payload);
        ASSERT_TRUE(alice->Request(0x2003, 3, &beat, &answer));
      }
      for (int i = 0; i < 12; ++i) carol->SendMedia(1009, 1, carol_seq++, payload);
      std::this_thread::sleep_for(milliseconds(250));
    }

    // Back: the packets the outage swallowed are missing from each reading.
    if (sender_cut) {
      alice_seq += 100;
      for (int i = 0; i < 20; ++i) alice->SendMedia(1009, 1, alice_seq++, payload);
      ASSERT_TRUE(room().waitFor([&] { return room().relayed(alice->tinyId(), bob->tinyId(), 1) == 40; }));
      // Way in: 100 missing of what was sent since the last answer (her
      // answers went on while only her media was cut).
      ASSERT_TRUE(alice->Request(0x2003, 3, &beat, &answer));
      PbMessage counts;
      ASSERT_TRUE(answer.body.Message(3, &counts));
      EXPECT_EQ(counts.Varint(3), cut == kSender ? 140u : 120u);
      EXPECT_EQ(counts.Varint(4), cut == kSender ? 40u : 20u);
    }
    ASSERT_TRUE(BeatWithCounts(*bob, 150, 45));
    ASSERT_TRUE(ReportNetworkLoss(*bob, alice->tinyId(), 85));
    EXPECT_GE(room().outageLossReadings() - set_aside_before, sender_cut ? 3u : 2u);

    if (sender_cut) {
      // Carol's stream to bob lost a third for real, and bob was never cut
      // off: that reading steers her audio.
      ASSERT_TRUE(ReportNetworkLoss(*bob, carol->tinyId(), 30));
      Received push;
      ASSERT_TRUE(carol->WaitPush(0x2100, &push));
      PbMessage control, audio;
      ASSERT_TRUE(push.body.Message(9, &control));
      ASSERT_TRUE(control.Message(1, &audio));
      EXPECT_EQ(audio.Varint(4), AudioRedundancyForLoss(30));
    }
    EXPECT_EQ(room().audioLossDrivenPushes() - pushes_before, sender_cut ? 1u : 0u)
        << "an outage read as loss of alice's link";
  }
}

}  // namespace
}  // namespace testroom
