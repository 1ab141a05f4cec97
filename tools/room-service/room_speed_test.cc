/*
 * Runs a network speed test's server side on one IPv4 address: an HTTPS endpoint hands out the
 * test plan and stores posted reports, and a UDP socket answers the probes that the plan asks for.
 * A client first fetches the plan, which carries the UDP port and key, then sends numbered probes;
 * a background thread echoes them and closes a run with downstream datagrams and a count of what
 * arrived. Stored reports are shared under a mutex, while the per-run probe counts stay local to
 * the thread.
 */
#include "room-service/room_speed_test.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <utility>

#include "room-service/room_frame.h"
#include "room-service/test_room_impl.h"
#include "support/tls_test_server.h"

namespace testroom {
namespace {

constexpr uint16_t kProbe = 725;
constexpr uint16_t kEcho = 726;
constexpr uint16_t kDown = 728;
constexpr uint16_t kUpCount = 730;
// Goes into the JSON head of the HTTPS answer, unlike the datagram commands above.
constexpr uint32_t kListAnswer = 1004;
constexpr char kKey[] = "room-service-speed-test";

// An answer datagram: head, key, access-point number, value and (for 728)
// the extra wait, no extension, closed by 0x03.
std::vector<uint8_t> Answer(uint16_t cmd, uint32_t probe, const std::string& key, uint32_t ap, uint16_t value) {
  // With the 23-byte kKey this is 78 bytes: access point at 67, value at 71, the extra wait left
  // zero at 73 to 76, and the closing byte at 77.
  const size_t size = 44 + key.size() + 10 + 1;
  std::vector<uint8_t> d(size, 0);
  d[0] = 0x02;
  WriteU16(&d[1], static_cast<uint16_t>(size));
  WriteU32(&d[3], probe);
  WriteU16(&d[7], cmd);
  WriteU16(&d[42], static_cast<uint16_t>(key.size()));
  std::copy(key.begin(), key.end(), d.begin() + 44);
  WriteU32(&d[44 + key.size()], ap);
  WriteU16(&d[48 + key.size()], value);
  d[size - 1] = 0x03;
  return d;
}

}  // namespace

// Failures are logged, not thrown. The thread starts last, so Serve finds the socket bound and the
// stop pipe open.
SpeedTestEndpoint::SpeedTestEndpoint(const std::string& address, Plan plan) : address_(address), plan_(plan) {
  char dir[] = "/tmp/room-speed-test.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    Log("SpeedTest: no folder for the certificate authority");
    return;
  }
  dir_ = dir;
  try {
    pki_ = std::make_unique<kivo::test::TestPki>(dir_);
    https_ = std::make_unique<kivo::test::TlsTestServer>(
        *pki_, [this](const kivo::test::TlsTestServer::Request& request) {
          kivo::test::TlsTestServer::Response response;
          if (request.target == "/speed_report") {
            std::lock_guard<std::mutex> lock(mutex_);
            reports_.push_back(request.body);
            response.body = "{}";
            return response;
          }
          if (request.target != "/speed_test") {
            response.status = 404;
            return response;
          }
          // The address and key are pasted in unescaped, so neither may hold a quote or backslash.
          response.body = "{\"RspHead\":{\"Cmd\":" + std::to_string(kListAnswer) +
                          ",\"SeqNo\":1,\"ActionStatus\":\"OK\",\"ErrorInfo\":\"\",\"ErrorCode\":0},"
                          "\"RspBody\":{\"TinyId\":1,\"PacketNum\":" + std::to_string(plan_.packets) +
                          ",\"Interval\":" + std::to_string(plan_.interval_ms) +
                          ",\"Timeout\":" + std::to_string(plan_.timeout_ms) +
                          ",\"PacketLen\":" + std::to_string(plan_.packet_len) +
                          ",\"AccessList\":[{\"SpeedTestKey\":\"" + kKey + "\",\"Ip\":\"" + address_ +
                          "\",\"Port\":" + std::to_string(port_) + ",\"Type\":1}]}}";
          return response;
        });
  } catch (const std::exception& e) {
    Log("SpeedTest: HTTPS endpoint not started: %s", e.what());
    // Makes requestUrl and reportUrl return an empty string, which tells the caller there is no
    // endpoint.
    https_.reset();
    return;
  }
  // The port stays 0 for bind, so the system picks a free one; getsockname then writes it back
  // into the same structure.
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof(a);
  if (fd_ < 0 || inet_pton(AF_INET, address_.c_str(), &a.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    Log("SpeedTest: access point not bound on %s", address_.c_str());
    if (fd_ >= 0) ::close(fd_);
    // Keeps the destructor from closing a descriptor number that may since belong to something
    // else.
    fd_ = -1;
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

SpeedTestEndpoint::~SpeedTestEndpoint() {
  if (thread_.joinable()) {
    // Any byte wakes the endless poll in Serve. The thread must be joined before its descriptors
    // are closed below.
    char c = 1;
    (void)!::write(stop_pipe_[1], &c, 1);
    thread_.join();
  }
  for (int fd : {fd_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  // The server was built on the authority and its handler uses this object, so it goes first; the
  // folder goes last.
  https_.reset();
  pki_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string SpeedTestEndpoint::requestUrl() const { return https_ ? https_->Url("/speed_test") : ""; }
std::string SpeedTestEndpoint::reportUrl() const { return https_ ? https_->Url("/speed_report") : ""; }
std::string SpeedTestEndpoint::caFile() const { return pki_ ? pki_->ca_file() : ""; }

std::vector<std::string> SpeedTestEndpoint::reports() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_;
}

void SpeedTestEndpoint::Serve() {
  std::vector<uint8_t> buf(65536);
  // Probes received per (prober, access point) in the current run.
  std::map<std::pair<std::string, uint32_t>, uint32_t> received;
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the socket, so waiting probes cannot delay a stop.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    // A failed receive gives -1, which the signed comparison with 57 drops like a short datagram.
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A probe: 0x02, its length, number, command 725, ..., key, access
    // point and count; anything else is dropped.
    if (n < 57 || buf[0] != 0x02 || ReadU16(&buf[7]) != kProbe) continue;
    const size_t l = ReadU16(&buf[42]);
    // The key length comes from the datagram itself: a 23-byte key needs at least 80 bytes, or the
    // reads below would pass the received data.
    if (static_cast<size_t>(n) < 57 + l) continue;
    const uint32_t probe = ReadU32(&buf[3]);
    const std::string key(reinterpret_cast<const char*>(&buf[44]), l);
    const uint32_t ap = ReadU32(&buf[44 + l]);
    const uint16_t count = ReadU16(&buf[48 + l]);
    char host[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, host, sizeof(host));
    const auto who = std::make_pair(std::string(host) + ":" + std::to_string(ntohs(from.sin_port)), ap);
    if (received.size() > 1024) received.clear();  // bounded: a run restarts its count
    // A new run from the same port starts again at zero. If probe 4 of 10 is lost, the count
    // stands at 9 when probe 10 arrives.
    if (probe <= 1) received[who] = 0;
    const uint32_t got = ++received[who];
    probes_.fetch_add(1);
    auto send = [&](const std::vector<uint8_t>& d) {
      ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof(from));
    };
    // Only the probe whose number equals the announced count closes the run; the others just get
    // their echo.
    if (probe != count) {
      send(Answer(kEcho, probe, key, ap, 1));
      continue;
    }
    // The last probe: as many datagrams down as the client sent up, each
    // saying how many there are, then how many came up, then its echo. The
    // client counts its test done once the ups and the downs are all in, so
    // the downs go first.
    for (uint32_t i = 0; i < count; ++i) send(Answer(kDown, i + 1, key, ap, count));
    send(Answer(kUpCount, 0, key, ap, static_cast<uint16_t>(got)));
    send(Answer(kEcho, probe, key, ap, 1));
  }
}

}  // namespace testroom
