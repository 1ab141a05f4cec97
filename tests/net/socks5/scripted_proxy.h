// A scripted SOCKS5 proxy for tests: listens on 127.0.0.1 (OS-chosen
// port), takes one connection and plays a script of steps: read exactly
// `expect` bytes (recorded), then send `reply` in one write. After the
// script the connection stays open for Send/Read by the test; a UDP socket
// on 127.0.0.1 stands in for the relay.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivo::test {

class ScriptedProxy {
 public:
  struct Step {
    size_t expect;
    std::string reply;
    int delay_ms = 0;  // waited before the reply goes out
  };

  explicit ScriptedProxy(std::vector<Step> steps);
  // The script made once the relay port is known.
  explicit ScriptedProxy(const std::function<std::vector<Step>(uint16_t relay_port)>& make_steps);
  ~ScriptedProxy();
  ScriptedProxy(const ScriptedProxy&) = delete;
  ScriptedProxy& operator=(const ScriptedProxy&) = delete;

  int port() const { return port_; }
  // Bytes read for each finished step (a step cut short by a close or a
  // time-out records what came).
  std::vector<std::string> received();
  // True once the script ran to its end or the client went away.
  bool done();
  bool accepted() const { return accepted_; }
  // Waits up to 5 s for `n` more bytes on the tunnel (after the script).
  std::string Read(size_t n);
  // True when the client closed the control connection (read gives 0).
  bool ReadEof();
  void Send(const std::string& bytes);

  // The relay stand-in.
  int relay_port() const { return relay_port_; }
  // Waits up to 5 s for a datagram on the relay; empty on time-out.
  std::string RelayReceive(sockaddr_in* from = nullptr);
  void RelaySend(const std::string& bytes, const sockaddr_in& to);

 private:
  void Run();
  bool ReadExactly(int fd, size_t n, std::string& out, int timeout_ms);

  std::vector<Step> steps_;
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  int relay_fd_ = -1;
  int port_ = 0;
  int relay_port_ = 0;
  std::atomic<bool> accepted_{false};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::vector<std::string> received_;
  std::thread thread_;
};

// Header of a datagram to or from the relay: 00 00 00 01, address, port.
std::string Socks5UdpHeader(const char* ip, uint16_t port);

}  // namespace kivo::test
