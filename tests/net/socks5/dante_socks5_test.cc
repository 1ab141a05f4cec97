// The proxied sockets against a real SOCKS5 server (Dante), run as a child
// process on this test process's own loopback address. Skipped when danted
// is not installed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/loop/io_looper.h"
#include "net/socks5/asyn_socks5_socket.h"
#include "support/test_support.h"

namespace zvmorvik::network {
namespace {

using kivo::test::ExclusiveLoopbackAddress;
using kivo::test::WaitUntil;

constexpr char kDanted[] = "/usr/sbin/danted";
// A fixed port is enough because the server binds an address that no other test process shares.
constexpr int kProxyPort = 1080;

// Expects a dotted IPv4 string. Port 0 leaves the choice to the kernel when the result is passed
// to bind.
sockaddr_in Address(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// Echo servers on the exclusive loopback address: one TCP connection, and
// UDP datagrams sent straight back.
class EchoServers {
 public:
  // Both sockets are bound to port 0 and their real ports read back. The TCP socket is already
  // listening before the thread starts, so a client may connect as soon as the constructor
  // returns.
  EchoServers() {
    const sockaddr_in any = Address(ExclusiveLoopbackAddress(), 0);
    tcp_ = ::socket(AF_INET, SOCK_STREAM, 0);
    udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::bind(tcp_, reinterpret_cast<const sockaddr*>(&any), sizeof(any));
    ::bind(udp_, reinterpret_cast<const sockaddr*>(&any), sizeof(any));
    ::listen(tcp_, 2);
    tcp_port_ = PortOf(tcp_);
    udp_port_ = PortOf(udp_);
    thread_ = std::thread([this] { Run(); });
  }
  // The thread must be joined before the descriptors are closed, or it could poll or read a number
  // that has since been reused. The 20 ms poll limit bounds how long the join waits for the flag
  // to be noticed. conn_ has no lock and is read here only after the thread has ended.
  ~EchoServers() {
    stop_ = true;
    thread_.join();
    ::close(tcp_);
    ::close(udp_);
    if (conn_ >= 0) ::close(conn_);
  }
  uint16_t tcp_port() const { return tcp_port_; }
  uint16_t udp_port() const { return udp_port_; }

 private:
  static uint16_t PortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  void Run() {
    while (!stop_) {
      pollfd fds[3] = {{tcp_, POLLIN, 0}, {udp_, POLLIN, 0}, {conn_, POLLIN, 0}};
      // Until a client has been accepted, conn_ is -1 and the count of 2 leaves it out. The time
      // limit makes the loop look at stop_ again when nothing arrives.
      if (::poll(fds, conn_ >= 0 ? 3 : 2, 20) <= 0) continue;
      char buf[2048];
      // On the pass that accepts the first client, the third entry was not polled and its revents
      // is still 0, so the new connection is first read on the next pass.
      if (fds[0].revents & POLLIN) conn_ = ::accept(tcp_, nullptr, nullptr);
      if (fds[1].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = ::recvfrom(udp_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) ::sendto(udp_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
      if (conn_ >= 0 && (fds[2].revents & POLLIN)) {
        ssize_t n = ::recv(conn_, buf, sizeof(buf), 0);
        // MSG_NOSIGNAL makes a vanished peer an error return instead of a SIGPIPE that would end
        // the test process.
        if (n > 0) ::send(conn_, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
    }
  }
  int tcp_ = -1, udp_ = -1, conn_ = -1;
  uint16_t tcp_port_ = 0, udp_port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The getters return copies under the lock, so the test thread can poll them while callbacks
// arrive.
class Events : public AsynSocketCallback {
 public:
  void OnConnect(long, bool ok) override {
    std::lock_guard<std::mutex> lock(mutex_);
    connects_.push_back(ok);
  }
  void OnSendEvent(long) override {}
  void OnRecvData(long, void* data, size_t len, const sockaddr_storage& from) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Appending means a stream echo that arrives in several pieces still compares equal to the
    // whole text. Only the latest sender is kept.
    data_ += std::string(static_cast<char*>(data), len);
    from_ = from;
  }
  void OnClose(long, AsynSocketError) override {}
  std::vector<bool> connects() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connects_;
  }
  std::string data() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }
  sockaddr_in from() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reinterpret_cast<const sockaddr_in&>(from_);
  }

 private:
  std::mutex mutex_;
  std::vector<bool> connects_;
  std::string data_;
  sockaddr_storage from_{};
};

class DanteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp here, but TearDown still runs, so it has to cope with a null looper_,
    // a null socket_ and a pid_ of -1.
    if (::access(kDanted, X_OK) != 0) GTEST_SKIP() << "danted is not installed";
    const std::string ip = ExclusiveLoopbackAddress();
    const std::string conf = dir_.file("danted.conf");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child starts and reads it.
    std::ofstream(conf) << "logoutput: " << dir_.file("danted.log") << "\n"
                        << "internal: " << ip << " port = " << kProxyPort << "\n"
                        << "external: " << ip << "\n"
                        << "socksmethod: none\nclientmethod: none\n"
                        << "user.privileged: root\nuser.unprivileged: nobody\n"
                        << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                        << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 "
                        << "command: connect udpassociate udpreply }\n";
    // The fork comes before the looper starts its thread, since a child process inherits only the
    // thread that called fork.
    pid_ = ::fork();
    // execl returns only when it fails. _exit then ends the child without running the exit
    // handlers it inherited from the test process.
    if (pid_ == 0) {
      ::execl(kDanted, kDanted, "-f", conf.c_str(), "-N", "1", "-p", dir_.file("danted.pid").c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid_, 0);
    // Each try uses a new socket, and a successful connect shows that the server is listening.
    // Without this wait the first test could connect too early and be refused.
    ASSERT_TRUE(WaitUntil([&] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = Address(ip, kProxyPort);
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
      ::close(fd);
      return up;
    })) << "danted did not start";
    looper_ = std::make_shared<ZVCIOLooper>("dante-test", true);
    looper_->Start();
  }
  // The socket is closed while the looper still runs, because Run waits for a posted task to
  // complete.
  void TearDown() override {
    if (socket_) Run([&] { return socket_->Close(); });
    socket_.reset();
    if (looper_) looper_->Stop();
    // The guard matters: kill with -1 would signal every process this user may signal. Waiting for
    // the child reaps it and frees the address and port for the next test's server.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  template <class F>
  auto Run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    looper_->PostTask(ZV_FROM_HERE, [&task] { task(); });
    return result.get();
  }

  // Members are destroyed after TearDown, so the directory with the configuration, log and pid
  // file outlasts the server that uses it.
  kivo::test::TempDir dir_;
  pid_t pid_ = -1;
  std::shared_ptr<ZVCIOLooper> looper_;
  std::shared_ptr<AsynSocks5Socket> socket_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

TEST_F(DanteTest, TcpTunnelEchoes) {
  EchoServers echo;
  socket_ = std::make_shared<AsynSocks5Socket>(TCP, AF_INET, looper_, ExclusiveLoopbackAddress(), kProxyPort,
                                               "", "");
  socket_->SetAsynSocketCallback(events_);
  EXPECT_TRUE(Run([&] { return socket_->Connect(ExclusiveLoopbackAddress(), echo.tcp_port(), 5000); }));
  ASSERT_TRUE(WaitUntil([&] { return !events_->connects().empty(); }));
  ASSERT_TRUE(events_->connects()[0]);
  EXPECT_EQ(Run([&] { return socket_->SendData("through dante", 13, nullptr); }), 13);
  EXPECT_TRUE(WaitUntil([&] { return events_->data() == "through dante"; }));
}

TEST_F(DanteTest, UdpAssociateEchoes) {
  EchoServers echo;
  socket_ = std::make_shared<AsynSocks5Socket>(UDP, AF_INET, looper_, ExclusiveLoopbackAddress(), kProxyPort,
                                               "", "");
  socket_->SetAsynSocketCallback(events_);
  // An association needs no target here, since each datagram names its own destination.
  EXPECT_TRUE(Run([&] { return socket_->Connect("", 0, 0); }));
  ASSERT_TRUE(WaitUntil([&] { return !events_->connects().empty(); }));
  ASSERT_TRUE(events_->connects()[0]);
  const sockaddr_in to = Address(ExclusiveLoopbackAddress(), echo.udp_port());
  std::string payload(100, 'd');
  // The return value counts the 10-byte header along with the 100 bytes of payload.
  EXPECT_EQ(Run([&] { return socket_->SendData(payload.data(), payload.size(), reinterpret_cast<const sockaddr*>(&to)); }),
            110);
  ASSERT_TRUE(WaitUntil([&] { return events_->data() == payload; }));
  const sockaddr_in from = events_->from();
  // The sender reported is the echo server taken from the datagram's header, not the relay that
  // delivered it.
  EXPECT_EQ(from.sin_addr.s_addr, to.sin_addr.s_addr);
  EXPECT_EQ(from.sin_port, to.sin_port);
}

}  // namespace
}  // namespace zvmorvik::network
