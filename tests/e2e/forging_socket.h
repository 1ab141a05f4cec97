// ForgingSocket: an attacker on the same host for end-to-end tests. From
// its own sockets (one on the room service's address with a port of its
// own, one on 127.0.0.1) it keeps sending forged, unsealed error answers
// (access query, enter, heartbeat) and forged pushes, numbered around the
// process's current signaling sequence, to every UDP port this process has
// open. Runs on a thread of its own from construction to destruction.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace zvmorvik::e2e {

class ForgingSocket {
 public:
  explicit ForgingSocket(const std::string& service_address);
  ~ForgingSocket();
  ForgingSocket(const ForgingSocket&) = delete;
  ForgingSocket& operator=(const ForgingSocket&) = delete;

  uint64_t sent() const { return sent_.load(); }

 private:
  void Run();
  // Local ports of this process's IPv4 UDP sockets.
  static std::vector<uint16_t> OwnUdpPorts();

  std::vector<int> fds_;
  std::vector<uint16_t> own_ports_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

}  // namespace zvmorvik::e2e
