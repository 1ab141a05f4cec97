/*
 * Checks the proxied sockets against a scripted proxy on loopback, comparing the bytes they send
 * and the callbacks they raise with what each case expects. The test thread posts socket calls to
 * a looper through Run and waits for their results, while callbacks collect in a mutex-guarded
 * Recorder that it polls. A wire test scripts the proxy, aims a socket at its port with Make,
 * connects, and waits for the connect event before looking at anything else. The UDP tests add the
 * proxy's datagram socket as the relay and take the client's own relay port from the request it
 * sent.
 */
#include "net/socks5/asyn_socks5_socket.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/loop/io_looper.h"
#include "base/loop/log_line_recorder.h"
#include "net/socket/asyn_socket.h"
#include "net/socks5/asyn_tcp_socks5_socket.h"
#include "net/socks5/asyn_udp_socks5_socket.h"
#include "net/socks5/scripted_proxy.h"
#include "support/test_support.h"

namespace zvmorvik::network {
namespace {

using kivo::test::LogLineRecorder;
using kivo::test::ScriptedProxy;
using kivo::test::WaitUntil;

// The explicit length is needed because the third byte is zero, where a plain C string would end.
// Version 5 offers three methods, 0, 1 and 2, which makes five bytes and is why the scripts here
// start with a step of 5.
const std::string kGreeting("\x05\x03\x00\x01\x02", 5);

// Taking ints lets a list hold values such as 0xff, which would be a narrowing error in a list of
// signed chars.
std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// High byte first, as on the wire: 8080 is 0x1f90 and gives 1f 90.
std::string Port(uint16_t port) { return Bytes({port >> 8, port & 0xff}); }

// Keeps events in the order they arrive. The lock lets the test thread read while callbacks are
// still adding.
class Recorder : public AsynSocketCallback {
 public:
  struct Event {
    std::string kind;
    long id = 0;
    // Depends on kind: 1 or 0 for connect, the byte count for recv, the reason for close, and 0
    // for send.
    long value = 0;
    std::string data;
    sockaddr_storage from{};
  };
  void OnConnect(long id, bool ok) override { Add({"connect", id, ok, "", {}}); }
  void OnSendEvent(long id) override { Add({"send", id, 0, "", {}}); }
  // The bytes are copied into the event, so the caller's buffer need not outlive the callback.
  void OnRecvData(long id, void* data, size_t len, const sockaddr_storage& from) override {
    Add({"recv", id, static_cast<long>(len), std::string(static_cast<char*>(data), len), from});
  }
  void OnClose(long id, AsynSocketError reason) override { Add({"close", id, reason, "", {}}); }

  // Returns copies, so a test can index the result without the lock while further events come in.
  std::vector<Event> Of(const std::string& kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

 private:
  void Add(Event e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::mutex mutex_;
  std::vector<Event> events_;
};

class Socks5Test : public ::testing::Test {
 protected:
  void SetUp() override {
    looper_ = std::make_shared<ZVCIOLooper>("socks5-test", true);
    ASSERT_TRUE(looper_->Start());
  }
  // The close has to come before Stop, because Run depends on the looper to execute the posted
  // task.
  void TearDown() override {
    Run([&] {
      if (socket_) socket_->Close();
    });
    socket_.reset();
    looper_->Stop();
  }

  // Runs `f` on the looper thread and waits for it, as an owner would.
  template <class F>
  auto Run(F f) -> decltype(f()) {
    // A packaged_task can only be moved, so the posted lambda refers to this one on the stack, and
    // get() holds the frame until the result is there. An exception thrown by f reaches the caller
    // through the future.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    looper_->PostTask(ZV_FROM_HERE, [&task] { task(); });
    return result.get();
  }

  // The socket gets whatever recorder_ holds at this moment, so a test that wants a fresh event
  // list must replace recorder_ before calling this.
  void Make(SocketType type, const ScriptedProxy& proxy, const std::string& user = "",
            const std::string& password = "") {
    socket_ = std::make_shared<AsynSocks5Socket>(type, AF_INET, looper_, "127.0.0.1", proxy.port(), user,
                                                 password);
    socket_->SetAsynSocketCallback(recorder_);
  }
  // Counts connect events of either outcome. Whether the attempt succeeded is in the event's
  // value, which the test checks itself.
  bool WaitConnect(size_t n = 1) {
    return WaitUntil([&] { return recorder_->Of("connect").size() >= n; });
  }

  std::shared_ptr<ZVCIOLooper> looper_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<AsynSocks5Socket> socket_;
};

TEST_F(Socks5Test, FactoryHandsOutProxiedSocketsOnlyWhenConfigured) {
  struct Case {
    std::string ip;
    int port;
    bool no_proxy;
    bool proxied;
  };
  // A proxied socket needs both an address and a non-zero port, and no_proxy overrides a complete
  // configuration.
  const Case cases[] = {
      {"127.0.0.1", 1080, false, true},
      {"127.0.0.1", 1080, true, false},
      {"", 1080, false, false},
      {"127.0.0.1", 0, false, false},
  };
  for (const Case& c : cases) {
    AsynSocketInterface::SetSocks5Proxy(c.ip, c.port, "u", "p");
    for (SocketType type : {TCP, UDP}) {
      auto s = AsynSocketInterface::CreateSocket(type, AF_INET, looper_, c.no_proxy);
      EXPECT_EQ(std::dynamic_pointer_cast<AsynSocks5Socket>(s) != nullptr, c.proxied);
      EXPECT_EQ(std::dynamic_pointer_cast<AsynSocket>(s) != nullptr, !c.proxied);
      EXPECT_EQ(s->Type(), type);
      Run([&] { return s->Close(); });
    }
  }
  // The proxy setting is static and would carry over into later tests, so it is cleared with port
  // 0, which the last row shows is enough to turn proxying off.
  AsynSocketInterface::SetSocks5Proxy("", 0, "", "");
}

TEST_F(Socks5Test, TcpTunnelWithoutAuthentication) {
  // Version 5, command 1 (connect), a reserved zero, address type 1 (IPv4), four address bytes and
  // two port bytes: 10 in all, the size the second step waits for.
  const std::string connect_request = Bytes({5, 1, 0, 1, 10, 1, 2, 3}) + Port(8080);
  ScriptedProxy proxy({{5, Bytes({5, 0})}, {10, Bytes({5, 0, 0, 1, 10, 9, 9, 9, 0x1f, 0x90})}});
  // Credentials are set, yet the proxy picks method 0, so the two recorded messages must have no
  // authentication message between them.
  Make(TCP, proxy, "user", "secret");
  EXPECT_TRUE(Run([&] { return socket_->Connect("10.1.2.3", 8080, 3000); }));
  ASSERT_TRUE(WaitConnect());
  ASSERT_TRUE(proxy.done());
  EXPECT_EQ(proxy.received(), (std::vector<std::string>{kGreeting, connect_request}));
  auto connects = recorder_->Of("connect");
  EXPECT_EQ(connects[0].value, 1);
  EXPECT_EQ(connects[0].id, Run([&] { return socket_->GetSocketFD(); }));
  EXPECT_TRUE(socket_->Connected());

  // The tunnel carries bytes both ways.
  EXPECT_EQ(Run([&] { return socket_->SendData("abc", 3, nullptr); }), 3);
  EXPECT_EQ(proxy.Read(3), "abc");
  proxy.Send("hello");
  ASSERT_TRUE(WaitUntil([&] { return !recorder_->Of("recv").empty(); }));
  EXPECT_EQ(recorder_->Of("recv")[0].data, "hello");

  // Connect again on a standing tunnel reports success at once.
  EXPECT_TRUE(Run([&] { return socket_->Connect("10.1.2.3", 8080, 0); }));
  // The proxy accepts one connection and its script has ended, so this second success cannot come
  // from a new handshake.
  ASSERT_TRUE(WaitConnect(2));
  EXPECT_EQ(recorder_->Of("connect")[1].value, 1);
}

TEST_F(Socks5Test, MethodTwoSendsCredentialsEvenWhenEmpty) {
  struct Case {
    std::string user, password, auth;
  };
  // The message is 1, user length, user, password length, password. "alice" and "pw" give
  // 1+1+5+1+2 = 10 bytes, and the largest case 1+1+250+1+3 = 256.
  const Case cases[] = {
      {"", "", Bytes({1, 0, 0})},
      {"alice", "pw", Bytes({1, 5}) + "alice" + Bytes({2}) + "pw"},
      // The largest pair that fits the 256-byte message.
      {std::string(250, 'u'), "pwd", Bytes({1, 250}) + std::string(250, 'u') + Bytes({3}) + "pwd"},
  };
  for (const Case& c : cases) {
    ScriptedProxy proxy({{5, Bytes({5, 2})},
                         {c.auth.size(), Bytes({1, 0})},
                         {10, Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})}});
    // A new recorder for each case makes event 0 belong to this case and not to an earlier one.
    recorder_ = std::make_shared<Recorder>();
    Make(TCP, proxy, c.user, c.password);
    EXPECT_TRUE(Run([&] { return socket_->Connect("127.0.0.1", 9, 3000); }));
    ASSERT_TRUE(WaitConnect());
    ASSERT_TRUE(proxy.done());
    auto received = proxy.received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[1], c.auth);
    EXPECT_EQ(recorder_->Of("connect")[0].value, 1);
    Run([&] { return socket_->Close(); });
  }
}

TEST_F(Socks5Test, OverlongCredentialsAreRefusedBeforeConnecting) {
  ScriptedProxy proxy(std::vector<ScriptedProxy::Step>{});
  // The three framing bytes count towards the 256-byte limit: this pair needs 256+1+3 = 260, and
  // the UDP one below 1+300+3 = 304. Each Connect must return false without raising an event.
  Make(TCP, proxy, std::string(256, 'u'), "p");
  EXPECT_FALSE(Run([&] { return socket_->Connect("127.0.0.1", 9, 1000); }));
  Make(TCP, proxy, std::string(200, 'u'), std::string(54, 'p'));  // 257 bytes in all
  EXPECT_FALSE(Run([&] { return socket_->Connect("127.0.0.1", 9, 1000); }));
  Make(UDP, proxy, "u", std::string(300, 'p'));
  EXPECT_FALSE(Run([&] { return socket_->Connect("", 0, 1000); }));
  EXPECT_FALSE(proxy.accepted());
  EXPECT_TRUE(recorder_->Of("connect").empty());
}

TEST_F(Socks5Test, ThreeByteMethodChoiceStopsTheHandshake) {
  LogLineRecorder log;
  // A method choice is exactly two bytes. The extra one here must stop the exchange without a
  // connect event, which is why the test waits for a log line instead.
  ScriptedProxy proxy({{5, Bytes({5, 0, 0})}});
  Make(TCP, proxy);
  EXPECT_TRUE(Run([&] { return socket_->Connect("127.0.0.1", 9, 0); }));
  ASSERT_TRUE(WaitUntil([&] { return log.Count("OnRecvSock5Handshake recv size not 2") == 1; }));
  // Closing comes first because ReadEof waits for the end of the stream. It gives false if it
  // finds a byte instead, so true also shows that no request followed the greeting.
  Run([&] { return socket_->Close(); });
  EXPECT_TRUE(proxy.ReadEof());  // nothing was sent after the greeting
  EXPECT_TRUE(recorder_->Of("connect").empty());
}

TEST_F(Socks5Test, RefusalsReportFailure) {
  struct Case {
    const char* what;
    std::vector<ScriptedProxy::Step> steps;
  };
  // An IPv6 answer is 4+16+2 = 22 bytes and is refused although its status is 0. The second case
  // carries status 5 in its second byte, and the third a non-zero authentication status. That last
  // one expects 3 bytes because Make's default credentials produce 1, 0, 0.
  const Case cases[] = {
      {"IPv6 bound address", {{5, Bytes({5, 0})}, {10, Bytes({5, 0, 0, 4}) + std::string(18, '\0')}}},
      {"request refused", {{5, Bytes({5, 0})}, {10, Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}}},
      {"authentication refused", {{5, Bytes({5, 2})}, {3, Bytes({1, 1})}}},
  };
  for (const Case& c : cases) {
    recorder_ = std::make_shared<Recorder>();
    ScriptedProxy proxy(c.steps);
    Make(TCP, proxy);
    // True means only that the attempt started. The refusal arrives later through OnConnect.
    EXPECT_TRUE(Run([&] { return socket_->Connect("127.0.0.1", 9, 2000); })) << c.what;
    ASSERT_TRUE(WaitConnect()) << c.what;
    EXPECT_EQ(recorder_->Of("connect")[0].value, 0) << c.what;
    EXPECT_FALSE(socket_->Connected()) << c.what;
    Run([&] { return socket_->Close(); });
  }
}

TEST_F(Socks5Test, UnusableMethodEndsAtTheHandshakeTimeout) {
  // 0xff is the standard's answer for no acceptable method. Connect has already returned true by
  // then, so the failure has to come through OnConnect.
  ScriptedProxy proxy({{5, Bytes({5, 0xff})}});
  Make(TCP, proxy);
  EXPECT_TRUE(Run([&] { return socket_->Connect("127.0.0.1", 9, 200); }));
  ASSERT_TRUE(WaitConnect());
  EXPECT_EQ(recorder_->Of("connect")[0].value, 0);
}

TEST_F(Socks5Test, NonNumericConnectTargetIsRefused) {
  ScriptedProxy proxy(std::vector<ScriptedProxy::Step>{});
  Make(TCP, proxy);
  // A host name and an IPv6 literal are both turned down by the return value itself, so there is
  // no event to wait for.
  EXPECT_FALSE(Run([&] { return socket_->Connect("example.test", 80, 1000); }));
  EXPECT_FALSE(Run([&] { return socket_->Connect("::1", 80, 1000); }));
}

class Socks5UdpTest : public Socks5Test {
 protected:
  // Runs a UDP ASSOCIATE against a proxy whose relay is its own UDP socket.
  void Associate(ScriptedProxy& proxy) {
    Make(UDP, proxy);
    // Before the association there is no relay to send to, which SendData reports as -2.
    EXPECT_EQ(Run([&] { return socket_->SendData("x", 1, reinterpret_cast<sockaddr*>(&dest_)); }), -2);
    EXPECT_TRUE(Run([&] { return socket_->Connect("", 0, 0); }));
    ASSERT_TRUE(WaitConnect());
    ASSERT_TRUE(proxy.done());
  }
  // Needs a finished script, since it reads the second recorded message. The port sits at offset
  // 8, after four header and four address bytes, and is already in network order, so it is copied
  // without htons.
  sockaddr_in ClientAddress(ScriptedProxy& proxy) {
    // The client's relay socket announced its port in the request.
    const std::string request = proxy.received()[1];
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(&to.sin_port, request.data() + 8, 2);
    return to;
  }
  static sockaddr_in Address(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
  }

  // Nothing has to listen here: datagrams go to the relay, and this address only appears inside
  // their header.
  sockaddr_in dest_ = Address("127.0.0.9", 5555);
};

// The proxy's answer to UDP ASSOCIATE naming 127.0.0.1 and `port`.
ScriptedProxy::Step AssociateStep(uint16_t port) {
  return {10, Bytes({5, 0, 0, 1, 127, 0, 0, 1}) + Port(port)};
}

TEST_F(Socks5UdpTest, AssociateRelaysDatagramsBothWays) {
  // The answer must name the relay's port, which is known only after the proxy has bound it, so
  // the script is built by a function that receives it.
  ScriptedProxy proxy([](uint16_t relay) {
    return std::vector<ScriptedProxy::Step>{{5, Bytes({5, 0})}, AssociateStep(relay)};
  });
  Associate(proxy);
  auto connects = recorder_->Of("connect");
  EXPECT_EQ(connects[0].value, 1);
  const std::string request = proxy.received()[1];
  // Command 3 asks for a UDP association and the address is left as zeros. The last two bytes vary
  // from run to run and are compared below with the port the datagram really came from.
  EXPECT_EQ(request.substr(0, 8), Bytes({5, 3, 0, 1, 0, 0, 0, 0}));
  // OnConnect names the control descriptor; the socket's own is the relay's.
  EXPECT_GT(connects[0].id, 0);
  EXPECT_NE(connects[0].id, Run([&] { return socket_->GetSocketFD(); }));
  EXPECT_TRUE(socket_->Connected());

  // A 100-byte send goes out as 110 bytes: header with the destination,
  // then the payload.
  std::string payload(100, 'p');
  EXPECT_EQ(Run([&] { return socket_->SendData(payload.data(), payload.size(),
                                               reinterpret_cast<sockaddr*>(&dest_)); }),
            110);
  sockaddr_in client{};
  EXPECT_EQ(proxy.RelayReceive(&client), kivo::test::Socks5UdpHeader("127.0.0.9", 5555) + payload);
  EXPECT_EQ(ntohs(client.sin_port), ntohs(ClientAddress(proxy).sin_port));

  // What the relay sends back reaches the user without its header, from
  // the sender the header names; everything else is dropped.
  const sockaddr_in to = ClientAddress(proxy);
  // Sends the same valid bytes as the relay does, but from another port, so only the check on the
  // sender can drop them.
  int foreign = ::socket(AF_INET, SOCK_DGRAM, 0);
  const std::string good = kivo::test::Socks5UdpHeader("1.2.3.4", 4321) + "abcde";
  ::sendto(foreign, good.data(), good.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  proxy.RelaySend(std::string("\x00\x00\x00\x01\x01", 5), to);                      // shorter than a header
  proxy.RelaySend(Bytes({0, 0, 0, 4}) + std::string(18, '\x01') + "v6", to);        // IPv6 sender
  proxy.RelaySend(Bytes({0, 0, 0, 3, 4}) + "name" + Port(1) + "dn", to);            // named sender
  // The valid datagram goes last: once it has been delivered, the earlier ones have had their
  // turn, so a count of one shows they were dropped.
  proxy.RelaySend(good, to);
  ::close(foreign);
  ASSERT_TRUE(WaitUntil([&] { return !recorder_->Of("recv").empty(); }));
  auto received = recorder_->Of("recv");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].data, "abcde");
  const auto& from = reinterpret_cast<const sockaddr_in&>(received[0].from);
  EXPECT_EQ(from.sin_family, AF_INET);
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
  EXPECT_STREQ(ip, "1.2.3.4");
  EXPECT_EQ(ntohs(from.sin_port), 4321);

  // Payloads that cannot fit the send buffer with their header are refused.
  std::string big(AsynUdpSocks5Socket::kSendBufferSize - 9, 'b');
  EXPECT_EQ(Run([&] { return socket_->SendData(big.data(), big.size(), reinterpret_cast<sockaddr*>(&dest_)); }),
            -3);
  big.pop_back();
  EXPECT_EQ(Run([&] { return socket_->SendData(big.data(), big.size(), reinterpret_cast<sockaddr*>(&dest_)); }),
            static_cast<long>(AsynUdpSocks5Socket::kSendBufferSize));
  // Without a destination the header cannot be written, so this is refused like an oversized
  // payload.
  EXPECT_EQ(Run([&] { return socket_->SendData("x", 1, nullptr); }), -3);
}

TEST_F(Socks5UdpTest, RelayAddressIsTheDottedAnswer) {
  ScriptedProxy proxy([](uint16_t) {
    // The port bytes 0x30 0x39 are 48*256+57 = 12345.
    return std::vector<ScriptedProxy::Step>{{5, Bytes({5, 0})}, {10, Bytes({5, 0, 0, 1, 192, 0, 2, 17, 0x30, 0x39})}};
  });
  // Uses the UDP socket directly to read the relay address it parsed. TearDown knows only socket_,
  // so the test has to close this one itself.
  auto inner = std::make_shared<AsynUdpSocks5Socket>(looper_, AF_INET, "127.0.0.1", proxy.port(), "", "");
  inner->SetAsynSocketCallback(recorder_);
  EXPECT_TRUE(Run([&] { return inner->Connect("", 0, 5000); }));
  ASSERT_TRUE(WaitConnect());
  EXPECT_EQ(recorder_->Of("connect")[0].value, 1);
  EXPECT_EQ(inner->RelayAddress(), "192.0.2.17");
  EXPECT_EQ(inner->RelayPort(), 12345);
  Run([&] { return inner->Close(); });
}

TEST_F(Socks5UdpTest, ARelayNamedAsAnyAddressIsTheProxyItself) {
  ScriptedProxy proxy([](uint16_t relay) {
    return std::vector<ScriptedProxy::Step>{{5, Bytes({5, 0})}, {10, Bytes({5, 0, 0, 1, 0, 0, 0, 0}) + Port(relay)}};
  });
  Associate(proxy);
  ASSERT_EQ(recorder_->Of("connect")[0].value, 1);
  // Datagrams go to the proxy's address, and its answers are taken.
  const std::string payload = "any";
  // 10 header bytes and 3 of payload.
  EXPECT_EQ(Run([&] { return socket_->SendData(payload.data(), payload.size(), reinterpret_cast<sockaddr*>(&dest_)); }),
            13);
  EXPECT_EQ(proxy.RelayReceive(), kivo::test::Socks5UdpHeader("127.0.0.9", 5555) + payload);
  proxy.RelaySend(kivo::test::Socks5UdpHeader("1.2.3.4", 4321) + "back", ClientAddress(proxy));
  ASSERT_TRUE(WaitUntil([&] { return !recorder_->Of("recv").empty(); }));
  EXPECT_EQ(recorder_->Of("recv")[0].data, "back");
}

TEST_F(Socks5UdpTest, FailedAssociateClosesEverything) {
  struct Case {
    const char* what;
    std::string answer;
  };
  // Each answer breaks one rule: a relay port of zero, one byte short of the ten, a non-zero
  // status, and an address type other than IPv4.
  const Case cases[] = {
      {"relay port 0", Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 0})},
      {"nine bytes", Bytes({5, 0, 0, 1, 127, 0, 0, 1, 1})},
      {"refused", Bytes({5, 1, 0, 1, 127, 0, 0, 1, 1, 1})},
      {"IPv6", Bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    recorder_ = std::make_shared<Recorder>();
    ScriptedProxy proxy({{5, Bytes({5, 0})}, {10, c.answer}});
    Associate(proxy);
    EXPECT_EQ(recorder_->Of("connect")[0].value, 0) << c.what;
    EXPECT_FALSE(socket_->Connected()) << c.what;
    EXPECT_EQ(Run([&] { return socket_->GetSocketFD(); }), 0) << c.what;
    // The test has not called Close, so the end of the stream shows that the socket dropped the
    // control connection by itself.
    EXPECT_TRUE(proxy.ReadEof()) << c.what;  // the control connection is closed
    EXPECT_EQ(Run([&] { return socket_->SendData("x", 1, reinterpret_cast<sockaddr*>(&dest_)); }), -2);
  }
}

TEST_F(Socks5UdpTest, NamedRelayIsResolved) {
  ScriptedProxy proxy([](uint16_t relay) {
    // Address type 3 carries a length byte and a name. The name here is the 9 characters of a
    // dotted address, so resolving it needs no name server.
    return std::vector<ScriptedProxy::Step>{
        {5, Bytes({5, 0})}, {10, Bytes({5, 0, 0, 3, 9}) + "127.0.0.1" + Port(relay)}};
  });
  Associate(proxy);
  EXPECT_EQ(recorder_->Of("connect")[0].value, 1);
  std::string payload = "named";
  EXPECT_EQ(Run([&] { return socket_->SendData(payload.data(), payload.size(), reinterpret_cast<sockaddr*>(&dest_)); }),
            15);
  EXPECT_EQ(proxy.RelayReceive(), kivo::test::Socks5UdpHeader("127.0.0.9", 5555) + payload);
}

}  // namespace
}  // namespace zvmorvik::network
