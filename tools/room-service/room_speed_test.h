// The service's speed-test endpoint: the HTTPS list a client asks for
// (which access point to probe, how many probes, how far apart) and the
// access point itself, a UDP socket that echoes every probe (command 725)
// with command 726 and, after the last one, says how many it received
// (command 730) and sends as many datagrams down (command 728). Reports
// the client posts afterwards are kept.
//
// The HTTPS side has its own throw-away certificate authority; a client
// trusts it through its extra CA file (caFile()). Threads: the HTTPS server's
// own and one for the access point; every method may be called from any
// thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivo::test {
class TestPki;
class TlsTestServer;
}  // namespace kivo::test

namespace testroom {

class SpeedTestEndpoint {
 public:
  struct Plan {
    uint32_t packets = 10;
    uint32_t interval_ms = 20;
    uint32_t timeout_ms = 1000;
    uint32_t packet_len = 200;
  };
  // Serves on loopback; the access point binds `address` (a loopback
  // address). Check ok() after making it.
  SpeedTestEndpoint(const std::string& address, Plan plan);
  ~SpeedTestEndpoint();
  SpeedTestEndpoint(const SpeedTestEndpoint&) = delete;
  SpeedTestEndpoint& operator=(const SpeedTestEndpoint&) = delete;

  bool ok() const { return https_ != nullptr && fd_ >= 0; }
  // "https://127.0.0.1:<port>/speed_test" and ".../speed_report".
  std::string requestUrl() const;
  std::string reportUrl() const;
  std::string caFile() const;
  uint16_t accessPointPort() const { return port_; }
  // Probes received, and the bodies of the reports posted, so far.
  uint32_t probesReceived() const { return probes_.load(); }
  std::vector<std::string> reports() const;

 private:
  void Serve();

  std::string dir_;
  std::string address_;
  Plan plan_;
  std::unique_ptr<kivo::test::TestPki> pki_;
  std::unique_ptr<kivo::test::TlsTestServer> https_;
  int fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<uint32_t> probes_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> reports_;
  std::thread thread_;
};

}  // namespace testroom
