// The room service's fixture for tests that drive it with scripted
// clients: members that entered one room, and the requests every such test
// sends. One test thread uses it.
#pragma once

#include <memory>
#include <string>

#include "room-service/test_room_fixture.h"
#include "room_service/scripted_client.h"

namespace testroom {

inline constexpr uint32_t kRoom = 4321;

// A heartbeat record (0x2003 field 3) with the client's time stamp.
inline PbWriter HeartBeat(uint64_t client_ts) {
  PbWriter time;
  time.Varint(1, 0).Varint(2, 0).Varint(3, client_ts);
  PbWriter beat;
  beat.Message(4, time);
  return beat;
}

class RoomServiceTest : public TestRoomFixture {
 protected:
  // A client that asked for access and entered kRoom.
  std::unique_ptr<ScriptedClient> Join(const std::string& user, uint32_t role = 20) {
    auto client = std::make_unique<ScriptedClient>(room(), user, kRoom, role);
    EXPECT_TRUE(client->QueryAccess(false)) << user;
    EXPECT_TRUE(client->Enter()) << user;
    return client;
  }
  // The client announces 32 kbps audio in 20 ms frames (0x2007), as a
  // client does; the loss-driven push keeps the encoder at that.
  static bool AnnounceAudio(ScriptedClient& client) {
    PbWriter audio;
    audio.Varint(3, 20).Varint(4, 32000);
    PbWriter speci;
    speci.Message(2, audio);
    PbWriter ability;
    ability.Message(3, speci);
    PbWriter change;
    change.Message(1, ability);
    Received answer;
    return client.Request(0x2007, 5, &change, &answer);
  }
};

}  // namespace testroom
