// The local room service's media relay beside a bare UDP forwarder, the
// floor for moving a datagram through one thread on loopback. One
// iteration sends a batch of 32 sealed 1,200-byte UDT audio datagrams from
// one member and waits until the other member has every relayed copy
// (items/s = datagrams per second through the relay thread). The relay
// opens each datagram with the sender's key, rewrites its type, counts it
// and reseals it for the receiver; the floor only receives and sends.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "audio/engine/audio_frame.h"
#include "room-service/test_room.h"
#include "support/peer.h"
#include "transport/udp_channel_crypto.h"
#include "transport/udt_pack_helper.h"

namespace {

using namespace zvmorvik;  // NOLINT

constexpr int kBatch = 32;
constexpr size_t kPayload = 1100;  // about 1,200 bytes on the wire
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

int BoundSocket(const char* ip, sockaddr_in* bound) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof *bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(bound), &len);
  timeval tv{0, 200000};  // a lost datagram ends the wait after 200 ms
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const int buffer = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  return fd;
}

// A sealed UDT audio datagram of member 1001 as its client sends it.
std::vector<uint8_t> SealedDatagram(uint32_t seq) {
  UdtPackHelper helper;
  helper.SetCommonInfo(1001, 4321, 9);
  ZVSAudioFrame frame;
  frame.seq = static_cast<uint16_t>(seq);
  frame.packet_type = 1;
  std::vector<uint8_t> body(kPayload, 0x5A);
  frame.payload = ZVCopyOnWriteBuffer(body.data(), body.size());
  ZVCopyOnWriteBuffer packet;
  PackUdtAudioPkg(helper, frame, &packet);
  packet.EnsureCapacity(packet.size() + 64);
  DatagramInfo info;
  SealDatagram(packet, ZVCopyOnWriteBuffer(kKey, sizeof kKey), 16, &info);
  return std::vector<uint8_t>(packet.cdata(), packet.cdata() + packet.size());
}

// Sends batches to `to` from `out` and waits for them on `in`.
void Batches(benchmark::State& state, int out, const sockaddr_in& to, int in) {
  std::vector<std::vector<uint8_t>> datagrams;
  for (uint32_t i = 0; i < 256; ++i) datagrams.push_back(SealedDatagram(i));
  std::vector<uint8_t> buffer(2048);
  size_t next = 0;
  int64_t lost = 0;
  for (auto _ : state) {
    for (int k = 0; k < kBatch; ++k) {
      const auto& d = datagrams[next++ % datagrams.size()];
      sendto(out, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    for (int k = 0; k < kBatch; ++k) {
      if (recv(in, buffer.data(), buffer.size(), 0) <= 0) {
        lost += kBatch - k;
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["lost"] = static_cast<double>(lost);
}

void Relay(benchmark::State& state) {
  testroom::TestRoomOptions options;
  options.address = "127.0.0.223";
  options.access_port = 0;
  options.heartbeat_timeout_ms = 600000;
  testroom::TestRoom room(options);
  if (!room.start()) return state.SkipWithError("the room service did not start");
  sockaddr_in a{}, b{};
  const int sender = BoundSocket("127.0.0.1", &a);
  const int receiver = BoundSocket("127.0.0.1", &b);
  room.addMemberForTesting(4321, 1001, a, kKey);
  room.addMemberForTesting(4321, 1002, b, kKey);
  Batches(state, sender, room.accessAddress(), receiver);
  close(sender);
  close(receiver);
  room.stop();
}

void Floor(benchmark::State& state) {
  sockaddr_in a{}, f{}, b{};
  const int sender = BoundSocket("127.0.0.1", &a);
  const int forwarder = BoundSocket("127.0.0.1", &f);
  const int receiver = BoundSocket("127.0.0.1", &b);
  std::atomic<bool> stop{false};
  std::thread thread([&] {
    std::vector<uint8_t> buffer(2048);
    while (!stop.load()) {
      const ssize_t n = recv(forwarder, buffer.data(), buffer.size(), 0);
      if (n > 0) sendto(forwarder, buffer.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&b), sizeof b);
    }
  });
  Batches(state, sender, f, receiver);
  stop = true;
  thread.join();
  close(sender);
  close(forwarder);
  close(receiver);
}

[[maybe_unused]] const bool registered = [] {
  kivo_bench::Row("relay 1200-byte datagrams, one thread, loopback", kivo_bench::kOwn, Relay)->UseRealTime();
  kivo_bench::Row("relay 1200-byte datagrams, one thread, loopback", "bare udp forwarder floor", Floor)->UseRealTime();
  return true;
}();

}  // namespace
