/*
 * Plays the proxy's side of a SOCKS5 exchange from a script on its own thread, with a second
 * loopback socket for datagrams. Both sockets are bound before the steps are made and the thread
 * starts, so the ports are known before a client exists. The thread accepts one connection,
 * records and answers each step, then signals done_ and ends. conn_fd_ has no lock, so a test
 * should use the connection only once the script has finished.
 */
#include "net/socks5/scripted_proxy.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace kivo::test {
namespace {

// Binding to port 0 lets the kernel pick a free port, which getsockname reads back.
int BoundSocket(int type, int* port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

bool WaitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

}  // namespace

std::string Socks5UdpHeader(const char* ip, uint16_t port) {
  std::string h("\x00\x00\x00\x01", 4);
  in_addr a{};
  inet_pton(AF_INET, ip, &a);
  h.append(reinterpret_cast<const char*>(&a), 4);
  uint16_t p = htons(port);
  h.append(reinterpret_cast<const char*>(&p), 2);
  return h;
}

// Capturing steps by reference works because the other constructor calls the function before it
// returns.
ScriptedProxy::ScriptedProxy(std::vector<Step> steps)
    : ScriptedProxy([&steps](uint16_t) { return std::move(steps); }) {}

ScriptedProxy::ScriptedProxy(const std::function<std::vector<Step>(uint16_t relay_port)>& make_steps) {
  listen_fd_ = BoundSocket(SOCK_STREAM, &port_);
  ::listen(listen_fd_, 4);
  relay_fd_ = BoundSocket(SOCK_DGRAM, &relay_port_);
  steps_ = make_steps(static_cast<uint16_t>(relay_port_));
  thread_ = std::thread([this] { Run(); });
}

// The join comes before the closes, so the thread cannot touch a closed descriptor.
ScriptedProxy::~ScriptedProxy() {
  stop_ = true;
  thread_.join();
  if (conn_fd_ >= 0) ::close(conn_fd_);
  ::close(listen_fd_);
  ::close(relay_fd_);
}

// Never reads beyond n, so surplus bytes stay queued for the next step or for the test. The short
// poll lets stop_ end the wait early, and a partial read stays in out.
bool ScriptedProxy::ReadExactly(int fd, size_t n, std::string& out, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[1024];
  while (out.size() < n && !stop_) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!WaitReadable(fd, 20)) continue;
    ssize_t r = ::recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
    if (r <= 0) return false;
    out.append(buf, static_cast<size_t>(r));
  }
  return out.size() == n;
}

void ScriptedProxy::Run() {
  while (!stop_ && !WaitReadable(listen_fd_, 20)) {
  }
  if (stop_) return;
  conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  accepted_ = true;
  for (const Step& step : steps_) {
    std::string got;
    bool ok = ReadExactly(conn_fd_, step.expect, got, 5000);
    {
      // Recorded before the reply goes out, so whatever the client does in response, its message
      // is already in received().
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(got);
    }
    if (!ok) break;
    if (step.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(step.delay_ms));
    if (!step.reply.empty()) ::send(conn_fd_, step.reply.data(), step.reply.size(), MSG_NOSIGNAL);
  }
  // Reached after a failed step as well, so done() alone does not prove that the whole script was
  // played.
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
  cv_.notify_all();
}

std::vector<std::string> ScriptedProxy::received() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

bool ScriptedProxy::done() {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; });
}

std::string ScriptedProxy::Read(size_t n) {
  std::string out;
  ReadExactly(conn_fd_, n, out, 5000);
  return out;
}

bool ScriptedProxy::ReadEof() {
  if (!WaitReadable(conn_fd_, 5000)) return false;
  char c;
  return ::recv(conn_fd_, &c, 1, 0) == 0;
}

void ScriptedProxy::Send(const std::string& bytes) {
  ::send(conn_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

std::string ScriptedProxy::RelayReceive(sockaddr_in* from) {
  if (!WaitReadable(relay_fd_, 5000)) return "";
  char buf[8192];
  sockaddr_in src{};
  socklen_t len = sizeof(src);
  ssize_t n = ::recvfrom(relay_fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&src), &len);
  // Filled in even when the receive fails, in which case it is all zeros.
  if (from != nullptr) *from = src;
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void ScriptedProxy::RelaySend(const std::string& bytes, const sockaddr_in& to) {
  ::sendto(relay_fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

}  // namespace kivo::test
