// How many parties the local room service carries with every party still
// hearing every other. Each party is a loopback socket made a member with
// addMemberForTesting; every 20 ms it sends one sealed audio datagram
// (200 bytes, 50 per second, as a voice call does) and, with video, five
// 1,200-byte datagrams (250 per second, about 2.4 Mbit/s). One iteration
// is two seconds of such a call; afterwards each receiver has drained what
// reached it. Counters: "pairs_heard" is the share of (sender, receiver)
// pairs that got at least 90 % of the sender's audio, "min_pair_pct" the
// worst pair's share, "stale_drops" the media the service dropped because
// it fell half a second behind. Rows: parties in one room (2..32), and
// rooms of two parties per service (1..32).
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "room-service/room_crypto.h"
#include "room-service/room_frame.h"
#include "room-service/test_room.h"
#include "support/peer.h"

namespace {

constexpr int kSeconds = 2;
constexpr int kTickMs = 20;
const uint8_t kKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

struct Party {
  uint64_t tiny_id = 0;
  uint32_t room = 0;
  int fd = -1;
  sockaddr_in address{};
  uint32_t seq = 0;
};

// A sealed UDT datagram of `party` as its client sends it.
std::vector<uint8_t> Datagram(Party& party, uint8_t stream_type, size_t payload) {
  testroom::Bytes packet = testroom::BuildUdt(1009, party.tiny_id, stream_type, ++party.seq, 100,
                                              testroom::Bytes(payload, 0x5A));
  testroom::SealUdt(&packet, kKey, 16);
  return packet;
}

void Call(benchmark::State& state, int rooms, int parties_per_room, bool video) {
  testroom::TestRoomOptions options;
  options.address = "127.0.0.224";
  options.access_port = 0;
  options.heartbeat_timeout_ms = 600000;
  testroom::TestRoom room(options);
  if (!room.start()) return state.SkipWithError("the room service did not start");
  std::vector<Party> parties;
  for (int r = 0; r < rooms; ++r) {
    for (int p = 0; p < parties_per_room; ++p) {
      Party party;
      party.tiny_id = (static_cast<uint64_t>(r * 100 + p + 1)) << 16;
      party.room = 5000 + static_cast<uint32_t>(r);
      party.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      party.address.sin_family = AF_INET;
      inet_pton(AF_INET, "127.0.0.1", &party.address.sin_addr);
      bind(party.fd, reinterpret_cast<sockaddr*>(&party.address), sizeof party.address);
      socklen_t len = sizeof party.address;
      getsockname(party.fd, reinterpret_cast<sockaddr*>(&party.address), &len);
      const int buffer = 4 << 20;
      setsockopt(party.fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
      if (!room.addMemberForTesting(party.room, party.tiny_id, party.address, kKey)) {
        return state.SkipWithError("the service's tables are full");
      }
      parties.push_back(party);
    }
  }
  const sockaddr_in to = room.accessAddress();
  double heard_share = 0, min_share = 1;
  std::vector<uint8_t> buffer(2048);
  for (auto _ : state) {
    // (receiver index, sender tiny id) -> audio datagrams received.
    std::map<std::pair<size_t, uint64_t>, int> got;
    auto drain = [&] {
      for (size_t i = 0; i < parties.size(); ++i) {
        for (;;) {
          const ssize_t n = recv(parties[i].fd, buffer.data(), buffer.size(), 0);
          if (n <= 0) break;
          testroom::UdtPacket udt;
          if (testroom::ParseUdtV3(buffer.data(), static_cast<size_t>(n), &udt) && udt.stream_type == 1)
            ++got[{i, udt.tiny_id}];
        }
      }
    };
    const auto start = std::chrono::steady_clock::now();
    const int ticks = kSeconds * 1000 / kTickMs;
    for (int t = 0; t < ticks; ++t) {
      for (Party& party : parties) {
        const auto audio = Datagram(party, 1, 200);
        sendto(party.fd, audio.data(), audio.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        for (int v = 0; video && v < 5; ++v) {
          const auto frame = Datagram(party, 2, 1100);
          sendto(party.fd, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
      }
      drain();
      std::this_thread::sleep_until(start + std::chrono::milliseconds(kTickMs * (t + 1)));
    }
    // The last datagrams: half a second to arrive.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < settle) {
      drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int pairs = 0, heard = 0;
    double worst = 1;
    for (size_t i = 0; i < parties.size(); ++i) {
      for (const Party& sender : parties) {
        if (sender.tiny_id == parties[i].tiny_id || sender.room != parties[i].room) continue;
        ++pairs;
        const double share = static_cast<double>(got[{i, sender.tiny_id}]) / ticks;
        worst = std::min(worst, share);
        if (share >= 0.9) ++heard;
      }
    }
    heard_share = pairs > 0 ? static_cast<double>(heard) / pairs : 0;
    min_share = std::min(min_share, worst);
  }
  state.counters["pairs_heard"] = heard_share;
  state.counters["min_pair_pct"] = 100 * min_share;
  state.counters["stale_drops"] = static_cast<double>(room.staleMediaDrops());
  for (Party& party : parties) close(party.fd);
  room.stop();
}

[[maybe_unused]] const bool registered = [] {
  for (int parties : {2, 5, 10, 20, 32}) {
    for (bool video : {false, true}) {
      const std::string row = "room service: " + std::to_string(parties) + " parties in one room" +
                              (video ? ", audio and video" : ", audio");
      kivo_bench::Row(row, kivo_bench::kOwn, [parties, video](benchmark::State& s) { Call(s, 1, parties, video); })
          ->UseRealTime()
          ->Iterations(1)
          ->Unit(benchmark::kSecond);
    }
  }
  for (int rooms : {1, 8, 16, 32}) {
    const std::string row = "room service: " + std::to_string(rooms) + " rooms of two parties, audio and video";
    kivo_bench::Row(row, kivo_bench::kOwn, [rooms](benchmark::State& s) { Call(s, rooms, 2, true); })
        ->UseRealTime()
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  }
  return true;
}();

}  // namespace
