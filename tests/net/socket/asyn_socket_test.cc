/*
 * Runs asynchronous TCP and UDP sockets against real loopback peers while an I/O looper thread
 * serves them. A fixture starts the looper and gives the sockets it makes one shared recorder; the
 * tests then poll that recorder until the expected callbacks are in and compare their value,
 * thread, data and sender. Plain kernel sockets play the other side, so what was sent, refused or
 * reset shows up independently of the class being tested. Where bytes must pile up in the kernel
 * or the looper must lag behind, a test parks the looper thread inside one task and releases it
 * later. An empty task run on the looper serves as a barrier behind work already posted to it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/loop/io_looper.h"
#include "base/loop/log_line_recorder.h"
#include "gtest/gtest.h"
#include "net/socket/asyn_base_socket.h"
#include "net/socket/asyn_socket.h"
#include "support/test_support.h"

namespace zvmorvik::network {
namespace {

using kivo::test::LogLineRecorder;
using kivo::test::WaitUntil;

// Records every callback with the thread it came on.
class Recorder : public AsynSocketCallback {
 public:
  // The callbacks below fill this by position, so the order of the fields must match their
  // initialiser lists.
  struct Event {
    std::string kind;  // "connect", "send", "recv", "close"
    // Compared with the socket's descriptor number. A test that expects a close has to read that
    // number beforehand, since GetSocketFD() is negative once the close has been reported.
    long id = 0;
    long value = 0;  // ok, byte count or reason
    std::string data;
    sockaddr_storage from{};
    pthread_t thread{};
  };

  void OnConnect(long id, bool ok) override { Add({"connect", id, ok, "", {}, pthread_self()}); }
  void OnSendEvent(long id) override { Add({"send", id, 0, "", {}, pthread_self()}); }
  // Copies the bytes during the callback, so a recorded event does not depend on the buffer behind
  // data afterwards.
  void OnRecvData(long id, void* data, size_t len, const sockaddr_storage& from) override {
    Add({"recv", id, static_cast<long>(len), std::string(static_cast<char*>(data), len), from,
         pthread_self()});
  }
  void OnClose(long id, AsynSocketError reason) override {
    Add({"close", id, reason, "", {}, pthread_self()});
  }

  // Returns copies in order of arrival, made under the lock, so a test can index the result while
  // the looper thread keeps appending.
  std::vector<Event> Of(const std::string& kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  size_t Count(const std::string& kind) const { return Of(kind).size(); }
  // Joins the data of all receive events, whichever socket they came from, and loses the datagram
  // boundaries: "ping" and "pong" give "pingpong". Tests that care about boundaries compare the
  // events themselves.
  std::string Received() const {
    std::string all;
    for (const auto& e : Of("recv")) all += e.data;
    return all;
  }

 private:
  // Callbacks come both on the test's thread, as for a UDP connect, and on the looper thread, so
  // the list is touched only under the lock.
  void Add(Event e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Takes the port in host byte order. Port 0 lets the kernel choose one at bind, and PortOf() then
// reads it back.
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// The socket must be bound already; before that the kernel has no port to report and the result is
// 0.
uint16_t PortOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// A plain listening TCP socket on 127.0.0.1 with an OS-chosen port.
struct RawServer {
  explicit RawServer(int backlog = 16) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(fd, backlog);
    port = PortOf(fd);
  }
  ~RawServer() { close(fd); }
  int Accept() { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
  // Connections that finished the handshake and wait in the accept queue.
  unsigned Queued() const {
    // On a listening socket Linux puts the current length of the accept queue into tcpi_unacked,
    // the field that counts unacknowledged segments on a connected one.
    tcp_info info{};
    socklen_t len = sizeof(info);
    getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len);
    return info.tcpi_unacked;
  }
  int fd;
  uint16_t port;
};

// Bound at once, so its port can serve both as a destination and as the sender address that a
// receiver should report.
struct RawUdp {
  RawUdp() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    port = PortOf(fd);
  }
  ~RawUdp() { close(fd); }
  // An empty string still sends a datagram, one of zero length.
  void SendTo(uint16_t to, const std::string& data) {
    sockaddr_in addr = Loopback(to);
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  int fd;
  uint16_t port;
};

// Keeps the looper busy in one task until released (or destroyed).
class HoldLooper {
 public:
  // Returns only once the looper thread is inside the task, so nothing else runs on the looper
  // from then until Release(). The task shares ownership of what it waits on and signals.
  // Constructing this on the looper thread itself would wait forever.
  explicit HoldLooper(const std::shared_ptr<ZVCIOLooper>& looper) {
    std::shared_future<void> gate = gate_.get_future().share();
    auto held = std::make_shared<std::promise<void>>();
    std::future<void> held_future = held->get_future();
    looper->PostTask(ZV_FROM_HERE, [gate, held] {
      held->set_value();
      gate.wait();
    });
    held_future.wait();
  }
  ~HoldLooper() { Release(); }
  // Setting a promise twice throws, so the flag lets a test release early and still leave the
  // destructor to run. When a failed ASSERT leaves the test body, the destructor frees the looper
  // before TearDown() needs it.
  void Release() {
    if (!released_) gate_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> gate_;
  bool released_ = false;
};

class AsynSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    looper_ = std::make_shared<ZVCIOLooper>("SocketTest", true);
    ASSERT_TRUE(looper_->Start());
    recorder_ = std::make_shared<Recorder>();
  }
  void TearDown() override {
    // Sockets are closed and dropped while the looper still runs, because their registrations are
    // removed on its thread. A socket the test already closed may be closed again here.
    for (auto& s : sockets_) RunOn([&] { s->Close(); });
    sockets_.clear();
    looper_->Stop();
  }

  // Runs `f` on the looper thread and waits for it.
  void RunOn(const std::function<void()>& f) {
    // The promise is shared so that a task which runs after the wait has timed out still has
    // something to signal. The ASSERT leaves only this function, so after a timeout the calling
    // test carries on with a failure recorded.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    looper_->PostTask(ZV_FROM_HERE, [f, done] {
      f();
      done->set_value();
    });
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }

  // Keeps a reference in sockets_ until TearDown(). A test that needs a socket destroyed earlier
  // must call CreateSocket() itself.
  std::shared_ptr<AsynSocketInterface> Make(SocketType type, uint8_t family = AF_INET) {
    auto s = AsynSocketInterface::CreateSocket(type, family, looper_, false);
    s->SetAsynSocketCallback(recorder_);
    sockets_.push_back(s);
    return s;
  }
  // The cast is unchecked and relies on the factory returning an AsynSocket, which the first test
  // verifies. The reference keeps nothing alive, so the caller must go on holding the socket.
  static AsynBaseSocket& Base(const std::shared_ptr<AsynSocketInterface>& s) {
    return *std::static_pointer_cast<AsynSocket>(s)->base();
  }

  // Declared first, so it is constructed before the looper and the sockets and destroyed after
  // them.
  LogLineRecorder log_;
  std::shared_ptr<ZVCIOLooper> looper_;
  std::shared_ptr<Recorder> recorder_;
  std::vector<std::shared_ptr<AsynSocketInterface>> sockets_;
};

TEST_F(AsynSocketTest, FactoryGivesPlainSocketsOfTheRequestedType) {
  for (SocketType type : {TCP, UDP}) {
    for (bool no_proxy : {false, true}) {
      auto s = AsynSocketInterface::CreateSocket(type, AF_INET, looper_, no_proxy);
      ASSERT_NE(std::dynamic_pointer_cast<AsynSocket>(s), nullptr);
      EXPECT_EQ(s->Type(), type);
      EXPECT_GE(s->GetSocketFD(), 0);
      EXPECT_FALSE(s->Connected());
    }
  }
  EXPECT_EQ(AsynSocketInterface::GetErrorInfo(ECONNRESET), strerror(ECONNRESET));
}

TEST_F(AsynSocketTest, SendBeforeConnectWouldBlockAndSendsNothing) {
  RawUdp peer;
  auto udp = Make(UDP);
  auto tcp = Make(TCP);
  sockaddr_in to = Loopback(peer.port);
  // Naming a destination is not enough: until Connect() has succeeded, even a UDP socket answers
  // that it would block.
  EXPECT_EQ(udp->SendData("x", 1, reinterpret_cast<sockaddr*>(&to)), kAsynSocketWouldBlock);
  EXPECT_EQ(tcp->SendData("x", 1, nullptr), kAsynSocketWouldBlock);
  char buf[4];
  EXPECT_LT(recv(peer.fd, buf, sizeof(buf), MSG_DONTWAIT), 0);
}

TEST_F(AsynSocketTest, UdpConnectReportsOnCallerThreadAndDatagramsFlowBothWays) {
  auto a = Make(UDP);
  auto b = Make(UDP);
  ASSERT_TRUE(b->Connect("", 0, 0));  // open and register only
  const uint16_t b_port = Base(b).LocalPort();
  ASSERT_NE(b_port, 0);
  ASSERT_TRUE(a->Connect("127.0.0.1", b_port, 0));
  // No waiting is needed, because a UDP Connect() reports on the calling thread before it returns.
  // The events therefore stand in call order, b first and a second.
  auto connects = recorder_->Of("connect");
  ASSERT_EQ(connects.size(), 2u);
  for (const auto& c : connects) {
    EXPECT_TRUE(pthread_equal(c.thread, pthread_self()));
    EXPECT_EQ(c.value, 1);
  }
  EXPECT_EQ(connects[1].id, a->GetSocketFD());
  EXPECT_EQ(Base(a).RemoteHost(), "127.0.0.1");
  EXPECT_EQ(Base(a).RemotePort(), b_port);
  EXPECT_GE(Base(a).RecvBufSize(), 0);

  EXPECT_EQ(a->SendData("ping", 4, nullptr), 4);
  ASSERT_TRUE(WaitUntil([&] { return recorder_->Count("recv") == 1; }));
  auto got = recorder_->Of("recv")[0];
  EXPECT_EQ(got.id, b->GetSocketFD());
  EXPECT_EQ(got.data, "ping");
  EXPECT_TRUE(pthread_equal(got.thread, looper_->GetWorkThreadID()));
  EXPECT_EQ(AsynBaseSocket::GetAddrPort(reinterpret_cast<sockaddr*>(&got.from)),
            Base(a).LocalPort());
  // b was opened without a peer, so its sends name the destination, once as the address taken from
  // the received datagram and once as text with a port. With "ping" at b and these two at a, the
  // recorder holds three receives.
  EXPECT_EQ(b->SendData("pong", 4, reinterpret_cast<sockaddr*>(&got.from)), 4);
  EXPECT_EQ(Base(b).SendData("text", 4, "127.0.0.1", Base(a).LocalPort()), 4);
  ASSERT_TRUE(WaitUntil([&] { return recorder_->Count("recv") == 3; }));
  EXPECT_EQ(recorder_->Received(), "pingpongtext");
}

TEST_F(AsynSocketTest, UdpAddressThatDoesNotParseIsRefused) {
  RawUdp local_service;
  auto s = Make(UDP);
  for (const char* bad : {"not-an-ip", "1.2.3", "::zz"}) {
    EXPECT_FALSE(s->Connect(bad, local_service.port, 0)) << bad;
  }
  EXPECT_FALSE(s->Connected());
  EXPECT_EQ(recorder_->Count("connect"), 0u);
  ASSERT_TRUE(s->Connect("", 0, 0));
  // The all-zero address would be this host: nothing may go there.
  EXPECT_EQ(Base(s).SendData("x", 1, "bogus", local_service.port), kAsynSocketOtherError);
  char buf[4];
  EXPECT_LT(recv(local_service.fd, buf, sizeof(buf), MSG_DONTWAIT), 0);
}

TEST_F(AsynSocketTest, UdpConnectToIpv6TextReopensTheSocketAsIpv6) {
  const int probe = socket(AF_INET6, SOCK_DGRAM, 0);
  if (probe < 0) GTEST_SKIP() << "no IPv6 on this machine";
  close(probe);
  auto s = Make(UDP, AF_INET);
  EXPECT_EQ(Base(s).Family(), AF_INET);
  // The socket was created for IPv4, so this call has to replace its descriptor. The id in the
  // event is therefore compared with the number read after Connect(), not with an earlier one.
  ASSERT_TRUE(s->Connect("::1", 9, 0));
  EXPECT_EQ(Base(s).Family(), AF_INET6);
  EXPECT_EQ(AF_INET6, 10);
  ASSERT_EQ(recorder_->Count("connect"), 1u);
  auto c = recorder_->Of("connect")[0];
  EXPECT_EQ(c.id, s->GetSocketFD());
  EXPECT_EQ(c.value, 1);
  EXPECT_TRUE(pthread_equal(c.thread, pthread_self()));
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  getsockname(s->GetSocketFD(), reinterpret_cast<sockaddr*>(&local), &len);
  EXPECT_EQ(local.ss_family, AF_INET6);
  EXPECT_EQ(Base(s).RemoteHost(), "::1");
}

TEST_F(AsynSocketTest, UdpBroadcastDestinationEnablesBroadcast) {
  auto s = Make(UDP);
  // Without SO_BROADCAST the kernel refuses sends to a broadcast address. The option is read back,
  // so the test puts no datagram on the network.
  ASSERT_TRUE(s->Connect("255.255.255.255", 9, 0));
  int on = 0;
  socklen_t len = sizeof(on);
  getsockopt(s->GetSocketFD(), SOL_SOCKET, SO_BROADCAST, &on, &len);
  EXPECT_EQ(on, 1);
  EXPECT_TRUE(s->Connected());
}

TEST_F(AsynSocketTest, EmptyUdpDatagramDoesNotCloseTheSocket) {
  RawUdp peer;
  auto s = Make(UDP);
  ASSERT_TRUE(s->Connect("127.0.0.1", peer.port, 0));
  const uint16_t port = Base(s).LocalPort();
  // A read of zero bytes ends a TCP stream but is a valid datagram on UDP. The empty one produces
  // no receive event, and the arrival of "after" shows that the socket read on past it.
  peer.SendTo(port, "");
  peer.SendTo(port, "after");
  ASSERT_TRUE(WaitUntil([&] { return recorder_->Count("recv") == 1; }));
  EXPECT_EQ(recorder_->Received(), "after");
  EXPECT_EQ(recorder_->Count("close"), 0u);
  EXPECT_TRUE(s->Connected());
}

// Datagrams that wait together are taken in batches: every one must arrive,
// in order, whole and with its sender, whether the queue is shorter than a
// batch, exactly a batch (the next call then finds nothing) or several.
TEST_F(AsynSocketTest, DatagramsQueuedTogetherAllArriveInOrderWithTheirSenders) {
  RawUdp first_peer;
  RawUdp second_peer;
  auto s = Make(UDP);
  ASSERT_TRUE(s->Connect("", 0, 0));
  const uint16_t port = Base(s).LocalPort();
  constexpr size_t kBatch = AsynBaseSocket::kRecvBatch;
  size_t expected_total = 0;
  // The counts need a batch size of at least 2: with 1, the second count would be 0 and the wait
  // for queued bytes below could not succeed.
  for (size_t count : {size_t{1}, kBatch - 1, kBatch, kBatch + 1, 2 * kBatch, 5 * kBatch + 3}) {
    std::vector<std::string> sent;
    {
      HoldLooper hold(looper_);  // all of them wait in the kernel together
      for (size_t i = 0; i < count; ++i) {
        // One large datagram in the middle of a batch: no slot may spill
        // into the next.
        std::string data = std::to_string(count) + ":" + std::to_string(i) + ":";
        // Lengths grow by 7 (20, 27, 34 and so on) and the fill letter changes with i, so a
        // swapped, cut or merged datagram does not compare equal. Every third one, starting with i
        // = 2, comes from the second peer.
        data.resize(i == kBatch / 2 ? 60000 : 20 + i * 7, static_cast<char>('a' + i % 26));
        (i % 3 == 2 ? second_peer : first_peer).SendTo(port, data);
        sent.push_back(data);
      }
      // For UDP, FIONREAD gives the size of the next waiting datagram, not the total, so this
      // shows only that the queue is not empty.
      ASSERT_TRUE(WaitUntil([&] {
        int queued = 0;
        ioctl(s->GetSocketFD(), FIONREAD, &queued);
        return queued > 0;
      }));
    }
    expected_total += count;
    ASSERT_TRUE(WaitUntil([&] { return recorder_->Count("recv") == expected_total; })) << count;
    auto got = recorder_->Of("recv");
    for (size_t i = 0; i < count; ++i) {
      // The recorder keeps the earlier rounds, so this skips them. The first round leaves the
      // total at 1; the second adds kBatch - 1, and its datagrams start at index kBatch - (kBatch
      // - 1) = 1.
      const auto& e = got[expected_total - count + i];
      EXPECT_EQ(e.data, sent[i]) << count << " #" << i;
      EXPECT_EQ(e.value, static_cast<long>(sent[i].size()));
      EXPECT_EQ(AsynBaseSocket::GetAddrPort(reinterpret_cast<const sockaddr*>(&e.from)),
                i % 3 == 2 ? second_peer.port : first_peer.port);
    }
  }
  EXPECT_EQ(recorder_->Count("close"), 0u);
  EXPECT_TRUE(s->Connected());
}

// A receiver that closes its socket in the middle of a batch gets nothing
// more from it, and the socket reports no close of its own.
TEST_F(AsynSocketTest, CloseFromTheReceiveCallbackStopsTheBatch) {
  class ClosingRecorder : public Recorder {
   public:
    void OnRecvData(long id, void* data, size_t len, const sockaddr_storage& from) override {
      // Recording comes first, so the datagram that triggers the close is counted. The recorder's
      // lock is free again when Close() is called.
      Recorder::OnRecvData(id, data, len, from);
      if (Count("recv") == 3) socket->Close();
    }
    std::shared_ptr<AsynSocketInterface> socket;
  };
  auto closing = std::make_shared<ClosingRecorder>();
  RawUdp peer;
  auto s = Make(UDP);
  s->SetAsynSocketCallback(closing);
  closing->socket = s;
  ASSERT_TRUE(s->Connect("", 0, 0));
  const uint16_t port = Base(s).LocalPort();
  {
    HoldLooper hold(looper_);
    // d0 and d1 are only recorded, d2 brings the count to 3 and closes the socket, and d3 to d5
    // must be dropped even if the same batch has already fetched them.
    for (int i = 0; i < 6; ++i) peer.SendTo(port, "d" + std::to_string(i));
    ASSERT_TRUE(WaitUntil([&] {
      int queued = 0;
      ioctl(s->GetSocketFD(), FIONREAD, &queued);
      return queued > 0;
    }));
  }
  ASSERT_TRUE(WaitUntil([&] { return !s->Connected(); }));
  RunOn([] {});  // the looper has finished that event
  EXPECT_EQ(closing->Received(), "d0d1d2");
  EXPECT_EQ(closing->Count("close"), 0u);
  closing->socket.reset();
}

TEST_F(AsynSocketTest, TcpConnectSendReceiveAndPeerClose) {
  RawServer server;
  auto s = Make(TCP);
  RunOn([&] { EXPECT_TRUE(s->Connect("127.0.0.1", server.port, 3000)); });
  // The first send event follows the connect event, so waiting for it lets the connect events be
  // read without another wait.
  ASSERT_TRUE(WaitUntil([&] { return recorder_->Count("send") == 1; }));
  const long id = s->GetSocketFD();
  auto connects = recorder_->Of("connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].id, id);
  EXPECT_EQ(connects[0].value, 1);
  EXPECT_TRUE(pthread_equal(connects[0].thread, looper_->GetWorkThreadID()));
  const int peer = server.Accept();
  ASSERT_GE(peer, 0);

  long sent = 0;
  RunOn([&] { sent = s->SendData("hello", 5, nullptr); });
  EXPECT_EQ(sent, 5);
  char buf[16] = {};
  EXPECT_EQ(recv(peer, buf, sizeof(buf), 0), 5);

  // Connect on a connected socket reports success again, from the looper.
  RunOn([&] { EXPECT_TRUE(s->Connect("", 0, 0)); });
  ASSERT_TRUE(WaitUntil([&] { return recorder_->Count("connect") == 2; }));
  EXPECT_EQ(recorder_->Of("connect")[1].value, 1);

  ASSERT_EQ(send(peer, "world", 5, 0), 5);
  // The peer has read "hello", so this close ends the stream in the normal way; unread bytes would
  // turn it into a reset. The socket must deliver "world" before it reports the close, and even
  // this orderly end is reported as kAsynSocketReset.
  close(peer);
  ASSERT_TRUE(WaitUntil([&] { return recorder_->Count("close") == 1; }));
  EXPECT_EQ(recorder_->Received(), "world");
  auto closes = recorder_->Of("close");
  EXPECT_EQ(closes[0].id, id);
  EXPECT_EQ(closes[0].value, kAsynSocketReset);
  EXPECT_LT(s->GetSocketFD(), 0);
  EXPECT_EQ(recorder_->Count("send"), 1u);
}

// The connect lines carry the flag under its member name, as log readers
// search for it.
TEST_F(AsynSocketTest, ConnectLinesNameTheConnectedFlag) {
  auto udp = Make(UDP);
  ASSERT_TRUE(udp->Connect("", 0, 0));
  EXPECT_EQ(log_.Count("AsynBaseSocket socket connect do |fd:"), 1);
  EXPECT_EQ(log_.Count("|type:UDP|connected_:1|ip:"), 1);

  RawServer server;
  auto tcp = Make(TCP);
  RunOn([&] { EXPECT_TRUE(tcp->Connect("127.0.0.1", server.port, 3000)); });
  ASSERT_TRUE(WaitUntil([&] { return recorder_->Count("connect") == 2; }));
  EXPECT_EQ(log_.Count("AsynBaseSocket::HandleWriteEvent-HandleConnectEvent |fd:"), 1);
  EXPECT_EQ(log_.Count("|type:TCP|connected_:1|"), 1);
  RunOn([&] { EXPECT_TRUE(tcp->Connect("", 0, 0)); });
  // Connect() on a connected socket returns true but still writes this line.
  EXPECT_EQ(log_.Count("AsynBaseSocket socket connect status error |fd:"), 1);
  EXPECT_EQ(log_.Count("|type:TCP|connected_:1|ip:127.0.0.1|"), 1);
  // A log macro that prints the source text of its argument would put this expression into the
  // line in place of the member name.
  EXPECT_EQ(log_.Count("connected_.load()"), 0);
}

TEST_F(AsynSocketTest, TcpConnectFromAnotherThreadIsNotMistakenForAHangUp) {
  // Connect is called here, off the looper, which serves the socket as soon
  // as it is registered: it must never see the not-yet-connected socket.
  RawServer server;
  for (int i = 0; i < 20; ++i) {
    auto s = Make(TCP);
    const size_t before = recorder_->Count("connect");
    EXPECT_TRUE(s->Connect("127.0.0.1", server.port, 3000));
    ASSERT_TRUE(WaitUntil([&] { return recorder_->Count("connect") == before + 1; }));
    ASSERT_EQ(recorder_->Of("connect").back().value, 1) << "attempt " << i;
    RunOn([&] { s->Close(); });
    // Takes the finished connection out of the accept queue. Twenty rounds exceed the backlog of
    // 16, so connections left there would in the end stall later handshakes.
    close(server.Accept());
  }
  EXPECT_EQ(recorder_->Count("close"), 0u);
}

TEST_F(AsynSocketTest, TcpRefusedConnectReportsFailureAndOneClose) {
  // A bound port that never listens answers the handshake with a reset.
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The socket stays bound until the end of the test, so no other process can take the port and
  // start listening on it.
  sockaddr_in addr = Loopback(0);
  bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  const uint16_t port = PortOf(silent);
  auto s = Make(TCP);
  long id = -1;
  // The descriptor is read in the same task as the connect: the looper cannot handle the refusal,
  // and close the socket, before this task returns.
  RunOn([&] {
    EXPECT_TRUE(s->Connect("127.0.0.1", port, 0));
    id = s->GetSocketFD();
  });
  ASSERT_TRUE(WaitUntil([&] { return recorder_->Count("close") >= 1; }));
  // A sentinel round trip through the looper lets any second report show.
  RunOn([] {});
  auto connects = recorder_->Of("connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].value, 0);
  auto closes = recorder_->Of("close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].id, id);
  EXPECT_EQ(closes[0].value, kAsynSocketOtherError);
  close(silent);
}

TEST_F(AsynSocketTest, TcpConnectTimeoutReportsOnceAndLeavesTheSocketOpen) {
  // With a backlog of 0 Linux still queues one connection, so a single filler is enough to fill
  // it.
  RawServer server(0);
  // Fill the accept queue so that further handshakes are not answered.
  const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(server.port);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The filler's connect() can return before the server side has put the connection into its
  // queue, so the test waits for the queue itself.
  ASSERT_TRUE(WaitUntil([&] { return server.Queued() >= 1; }));

  auto s = Make(TCP);
  RunOn([&] { EXPECT_TRUE(s->Connect("127.0.0.1", server.port, 300)); });
  ASSERT_TRUE(WaitUntil([&] { return recorder_->Count("connect") == 1; }));
  EXPECT_EQ(recorder_->Of("connect")[0].value, 0);
  EXPECT_GE(s->GetSocketFD(), 0);
  // The timeout is only a report: the descriptor stays open and the kernel goes on trying. A
  // caller can thus get a failed connect event followed by a successful one for the same socket.
  EXPECT_EQ(Base(s).GetState(), AsynBaseSocket::kConnecting);
  EXPECT_EQ(recorder_->Count("close"), 0u);

  // Room in the queue again: the retried handshake completes.
  const int first = server.Accept();
  // The kernel repeats an unanswered SYN after about a second and then at growing intervals, so
  // this event can come well after the accept.
  ASSERT_TRUE(WaitUntil([&] { return recorder_->Count("connect") == 2; }));
  auto connects = recorder_->Of("connect");
  EXPECT_EQ(connects[1].value, 1);
  EXPECT_EQ(recorder_->Count("close"), 0u);
  close(first);
  close(filler);
}

TEST_F(AsynSocketTest, TcpSendThatWouldBlockGetsExactlyOneSendEvent) {
  RawServer server;
  auto s = Make(TCP);
  RunOn([&] { s->Connect("127.0.0.1", server.port, 0); });
  ASSERT_TRUE(WaitUntil([&] { return recorder_->Count("send") == 1; }));
  const int peer = server.Accept();
  const std::string chunk(65536, 'a');
  long result = 0;
  size_t total = 0;
  // The whole loop is one looper task, so the looper cannot handle writability between two sends.
  // A send may take only part of a chunk, hence the sum of results; the limit of 100000 rounds
  // merely keeps the loop finite.
  RunOn([&] {
    for (int i = 0; i < 100000; ++i) {
      result = s->SendData(chunk.data(), chunk.size(), nullptr);
      if (result < 0) break;
      total += static_cast<size_t>(result);
    }
  });
  ASSERT_EQ(result, kAsynSocketWouldBlock);
  EXPECT_EQ(recorder_->Count("send"), 1u);
  // Drain everything; the socket becomes writable and says so once.
  std::vector<char> buf(1 << 16);
  size_t drained = 0;
  while (drained < total) {
    const ssize_t n = recv(peer, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0);
    drained += static_cast<size_t>(n);
  }
  ASSERT_TRUE(WaitUntil([&] { return recorder_->Count("send") == 2; }));
  // The timer gives a surplus send event 150 ms to appear. The flag is captured by reference, so
  // the test waits for it before leaving the scope.
  std::atomic<bool> sentinel{false};
  looper_->PostPeriodTask(ZV_FROM_HERE, 150, [&] { sentinel = true; }, false);
  ASSERT_TRUE(WaitUntil([&] { return sentinel.load(); }));
  EXPECT_EQ(recorder_->Count("send"), 2u);
  close(peer);
}

TEST_F(AsynSocketTest, CloseTwiceIsTrueAndNeverReportsClose) {
  RawServer server;
  auto tcp = Make(TCP);
  auto udp = Make(UDP);
  RunOn([&] { tcp->Connect("127.0.0.1", server.port, 0); });
  ASSERT_TRUE(WaitUntil([&] { return tcp->Connected(); }));
  ASSERT_TRUE(udp->Connect("127.0.0.1", 9, 0));
  // Closing from one's own side is silent: the close event is kept for endings that the caller did
  // not ask for.
  RunOn([&] {
    EXPECT_TRUE(tcp->Close());
    EXPECT_TRUE(tcp->Close());
  });
  EXPECT_TRUE(udp->Close());
  EXPECT_TRUE(udp->Close());
  RunOn([] {});
  EXPECT_EQ(recorder_->Count("close"), 0u);
  EXPECT_FALSE(tcp->Connected());
  // After Close() a send answers just as it does before the first Connect().
  EXPECT_EQ(udp->SendData("x", 1, nullptr), kAsynSocketWouldBlock);
}

TEST_F(AsynSocketTest, ResetConnectionsLogRecvErrorsOnceAndNeverRaiseSigpipe) {
  RawServer server;
  auto a = Make(TCP);
  auto b = Make(TCP);
  RunOn([&] {
    a->Connect("127.0.0.1", server.port, 0);
    b->Connect("127.0.0.1", server.port, 0);
  });
  ASSERT_TRUE(WaitUntil([&] { return a->Connected() && b->Connected(); }));
  // Hold the looper so that only this thread touches the sockets.
  HoldLooper hold(looper_);
  for (int i = 0; i < 2; ++i) {
    const int peer = server.Accept();
    // Lingering switched on with a time of 0 makes close() abort the connection instead of ending
    // it in order.
    linger hard{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    close(peer);  // sends a reset
  }
  char buf[8];
  ASSERT_TRUE(WaitUntil([&] { return Base(a).UnrecvSize() == 0 && Base(b).UnrecvSize() == 0; }));
  long ra = 0;
  long rb = 0;
  // The reset may not have arrived yet, in which case the read would block and is tried again.
  ASSERT_TRUE(WaitUntil([&] {
    ra = Base(a).RecvData(buf, sizeof(buf), nullptr);
    return ra != kAsynSocketWouldBlock || !a->Connected();
  }));
  ASSERT_TRUE(WaitUntil([&] {
    rb = Base(b).RecvData(buf, sizeof(buf), nullptr);
    return rb != kAsynSocketWouldBlock || !b->Connected();
  }));
  EXPECT_EQ(ra, kAsynSocketReset);
  EXPECT_EQ(rb, kAsynSocketReset);
  // Both sockets failed, yet one line is expected: the limit applies across sockets, not to each
  // one.
  EXPECT_EQ(log_.Count("AsynBaseSocket socket recv packet error"), 1);
  // A send on a reset stream returns an error; without MSG_NOSIGNAL the
  // process would die of SIGPIPE here.
  EXPECT_LT(Base(a).SendData("x", 1, nullptr), 0);
  EXPECT_FALSE(a->Connected());
  hold.Release();
}

TEST_F(AsynSocketTest, KernelQueueSizesAndAddressesAreReported) {
  RawServer server;
  auto s = Make(TCP);
  RunOn([&] { s->Connect("127.0.0.1", server.port, 0); });
  ASSERT_TRUE(WaitUntil([&] { return s->Connected(); }));
  const int peer = server.Accept();
  AsynBaseSocket& base = Base(s);
  EXPECT_EQ(base.RemoteHost(), "127.0.0.1");
  EXPECT_EQ(base.RemotePort(), server.port);
  EXPECT_EQ(base.LocalHost(), "127.0.0.1");
  EXPECT_NE(base.LocalPort(), 0);
  EXPECT_GT(base.SendBufSize(), 0);
  EXPECT_EQ(base.UnsentSize(), 0);
  // Hold the looper so the bytes stay in the kernel's receive queue.
  HoldLooper hold(looper_);
  ASSERT_EQ(send(peer, "12345", 5, 0), 5);
  EXPECT_TRUE(WaitUntil([&] { return base.UnrecvSize() == 5; }));
  hold.Release();
  // Bytes that arrived during the hold must still be delivered after it. Only once they are
  // recorded can the kernel queue be expected to be empty.
  ASSERT_TRUE(WaitUntil([&] { return recorder_->Received() == "12345"; }));
  EXPECT_EQ(base.UnrecvSize(), 0);
  close(peer);
}

TEST_F(AsynSocketTest, SocketDestroyedWithoutCloseFreesItsRegistration) {
  RawUdp peer;
  int lost_fd = -1;
  {
    // Not made with Make(), whose reference in sockets_ would keep the socket alive past this
    // block.
    auto lost = AsynSocketInterface::CreateSocket(UDP, AF_INET, looper_, true);
    ASSERT_TRUE(lost->Connect("127.0.0.1", peer.port, 0));
    lost_fd = lost->GetSocketFD();
    RunOn([] {});  // registered on the looper
  }  // destroyed without Close
  RunOn([] {});  // the looper has dropped the registration and closed the descriptor
  auto next = Make(UDP);
  // The kernel hands out the lowest free descriptor, so getting the same number back shows that
  // the old one was really closed. A registration left under that number would clash with the new
  // socket.
  ASSERT_EQ(next->GetSocketFD(), lost_fd);  // the kernel reuses the number
  ASSERT_TRUE(next->Connect("127.0.0.1", peer.port, 0));
  const uint16_t port = Base(next).LocalPort();
  peer.SendTo(port, "reaches");
  ASSERT_TRUE(WaitUntil([&] { return recorder_->Count("recv") == 1; }));
  EXPECT_EQ(log_.Count("different ZVCIOEventDispatcher has same FD"), 0);
  next->Close();
  // The looper is stopped inside this test, so TearDown() must find no socket left to close
  // through it.
  sockets_.clear();
  auto stopped = std::async(std::launch::async, [&] { return looper_->Stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(AsynSocketTest, NumberIsNotReusedBeforeTheLooperDroppedTheRegistration) {
  RawUdp peer;
  auto closed = Make(UDP);
  auto lost = AsynSocketInterface::CreateSocket(UDP, AF_INET, looper_, true);
  ASSERT_TRUE(closed->Connect("127.0.0.1", peer.port, 0));
  ASSERT_TRUE(lost->Connect("127.0.0.1", peer.port, 0));
  RunOn([] {});  // both registered on the looper
  const int closed_fd = closed->GetSocketFD();
  const int lost_fd = lost->GetSocketFD();
  {
    // While the looper has not yet taken them out of its set, a new
    // descriptor must not get either number: the pending removal would act
    // on the new descriptor.
    HoldLooper hold(looper_);
    // The looper is held, so this close cannot complete its removal there. The descriptor has to
    // stay open until then, which is what keeps its number from being handed out.
    EXPECT_TRUE(closed->Close());
    lost.reset();  // destroyed without Close
    auto meanwhile = Make(UDP);
    EXPECT_NE(meanwhile->GetSocketFD(), closed_fd);
    EXPECT_NE(meanwhile->GetSocketFD(), lost_fd);
  }
  RunOn([] {});
  // F_GETFD fails on a number that is not open, so -1 shows that both descriptors were closed once
  // the looper ran again.
  for (int fd : {closed_fd, lost_fd}) EXPECT_EQ(fcntl(fd, F_GETFD), -1) << fd;  // closed since
  auto next = Make(UDP);
  ASSERT_TRUE(next->Connect("127.0.0.1", peer.port, 0));
  peer.SendTo(Base(next).LocalPort(), "reaches");
  ASSERT_TRUE(WaitUntil([&] { return recorder_->Count("recv") == 1; }));
  EXPECT_EQ(log_.Count("different ZVCIOEventDispatcher has same FD"), 0);
}

TEST(AsynSocketOwnLooperTest, SocketWithoutLiveLooperRunsOnItsOwn) {
  LogLineRecorder log;
  auto recorder = std::make_shared<Recorder>();
  RawUdp peer;
  {
    auto s = AsynSocketInterface::CreateSocket(UDP, AF_INET, std::weak_ptr<ZVCIOLooper>(), true);
    s->SetAsynSocketCallback(recorder);
    ASSERT_TRUE(s->Connect("127.0.0.1", peer.port, 0));
    peer.SendTo(std::static_pointer_cast<AsynSocket>(s)->base()->LocalPort(), "own");
    ASSERT_TRUE(WaitUntil([&] { return recorder->Count("recv") == 1; }));
    // Linux thread names hold 15 characters and a terminator, so "AsynBaseSocketThread" is cut to
    // "AsynBaseSocketT". The name is read while the socket, and with it the looper's thread, still
    // exists.
    char name[16] = {};
    pthread_getname_np(recorder->Of("recv")[0].thread, name, sizeof(name));
    EXPECT_STREQ(name, "AsynBaseSocketT");
  }  // destruction stops and releases its looper
  EXPECT_EQ(log.Count("IOLooper: looper stop work|name:AsynBaseSocketThread"), 1);
}

}  // namespace
}  // namespace zvmorvik::network
