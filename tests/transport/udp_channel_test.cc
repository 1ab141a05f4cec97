// The channel on loopback: a plain UDP socket plays the server.
#include "transport/udp_channel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/zvc_log.h"
#include "base/loop/io_looper.h"
#include "support/test_support.h"
#include "transport/packet_info.h"
#include "transport/udp_channel_crypto.h"

namespace zvmorvik {
namespace {

using Bytes = std::vector<uint8_t>;

// Sealed uses this key, so a test that switches the channel to another key has to call
// SealDatagram directly.
const Bytes kKey = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                    0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
const Bytes kHead = {0x08, 0x03, 0x22, 0x05, 0x08, 0x07, 0x10, 0x82, 0x42};

Bytes U32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// Ten bytes of framing around head and body: with the 9-byte kHead and a 3-byte body the packet is
// 22 bytes and the body starts at 18.
Bytes Signaling(const Bytes& head, const Bytes& body) {
  Bytes p = {0x7B};
  for (auto b : U32(static_cast<uint32_t>(head.size()))) p.push_back(b);
  for (auto b : U32(static_cast<uint32_t>(body.size()))) p.push_back(b);
  p.insert(p.end(), head.begin(), head.end());
  p.insert(p.end(), body.begin(), body.end());
  p.push_back(0x7D);
  return p;
}

// The body starts at 43 and the packet is 44 bytes plus the body. The tiny id bytes 0x30 0x39 are
// 12345, the value expected from OnRecvUDT, and stream is written at offset 41.
Bytes UdtV3(const Bytes& body, uint8_t stream) {
  const uint16_t size = static_cast<uint16_t>(38 + 6 + body.size());
  Bytes p = {0x07, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), 0, 0, 0, 1, 0x03, 0xF2,
             0, 0, 0, 0, 0, 0, 0x30, 0x39, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 5, 0x00, 0x06,
             0x27, 0x13, 0x00, 0x02, 0x01, 0x02, 0, 0, 0, 0, stream, 0x01};
  p.insert(p.end(), body.begin(), body.end());
  p.push_back(0x08);
  return p;
}

ZVCopyOnWriteBuffer Buf(const Bytes& b) { return ZVCopyOnWriteBuffer(b.data(), b.size()); }
Bytes Vec(const ZVCopyOnWriteBuffer& b) { return Bytes(b.cdata(), b.cdata() + b.size()); }

// Gives the exact bytes expected on the wire. This works because the nonce is taken from the
// packet, so sealing the same plain packet again yields the same result as the channel's own
// sealing.
Bytes Sealed(const Bytes& plain, uint32_t tag) {
  ZVCopyOnWriteBuffer p = Buf(plain);
  EXPECT_EQ(SealDatagram(p, Buf(kKey), tag, nullptr), DatagramCryptoResult::kOk);
  return Vec(p);
}

// A plain socket on loopback that plays the far end.
class Peer {
 public:
  // The port is left at 0, so the kernel picks a free one and tests do not collide on a fixed
  // number. getsockname then reads back the chosen port, which address() hands to the channel.
  explicit Peer(int family = AF_INET) : family_(family) {
    fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage addr{};
    socklen_t len;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    }
    // Kept as a flag instead of failing here, so that the IPv6 test can skip on a host without an
    // IPv6 loopback.
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    socklen_t got = sizeof(address_);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &got);
  }
  ~Peer() { close(fd_); }

  bool bound() const { return bound_; }
  const sockaddr_storage& address() const { return address_; }

  // The next datagram within `timeout_ms`, empty when none came.
  Bytes Receive(int timeout_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return {};
    // Larger than the biggest possible UDP datagram, so nothing received is cut off and
    // comparisons see all the bytes.
    uint8_t buf[70000];
    socklen_t len = sizeof(last_from_);
    // Also records the sender in last_from_, the address SendBack replies to.
    const ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&last_from_), &len);
    return n > 0 ? Bytes(buf, buf + n) : Bytes();
  }
  // Replies to the sender of the last datagram received, so a Receive must have succeeded first;
  // until then last_from_ is all zero and holds no destination. The address length has to match
  // the socket's family.
  void SendBack(const Bytes& data) {
    const socklen_t len = family_ == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&last_from_), len);
  }

 private:
  int family_;
  int fd_ = -1;
  bool bound_ = false;
  sockaddr_storage address_{};
  sockaddr_storage last_from_{};
};

struct Received {
  int kind;  // 1 OnRecvPb, 3 OnRecvUDT, 0 OnRecv
  Bytes bytes;
  uint64_t tinyid;
  KivoStreamType stream;
  uint64_t recv_ms;
};

// Collects what the channel reports. The test thread reads while the channel may be delivering
// from its looper, so callbacks and accessors all take the mutex; tests should use the accessors
// rather than the public fields.
class Recorder : public KIVOUDPChannel::Delegate {
 public:
  void OnStatus(KIVOUDPChannel::Status s, KIVOUDPChannel::Error e) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Stored as plain integers, so tests can compare pairs: {0, 0} for connecting, {1, 0} for
    // connected and {2, 1} for disconnected with an error.
    statuses.emplace_back(s, e);
  }
  void OnRecvPb(ZVCopyOnWriteBuffer b, const sockaddr_storage&, uint64_t ms) override {
    Add({1, Vec(b), 0, KivoStreamTypeNone, ms});
  }
  void OnRecvUDT(ZVCopyOnWriteBuffer b, const sockaddr_storage&, uint64_t tiny, KivoStreamType st,
                 uint64_t ms) override {
    Add({3, Vec(b), tiny, st, ms});
  }
  void OnRecv(ZVCopyOnWriteBuffer b, const sockaddr_storage&, uint64_t ms) override {
    Add({0, Vec(b), 0, KivoStreamTypeNone, ms});
  }
  void Add(Received r) {
    std::lock_guard<std::mutex> lock(mutex);
    received.push_back(std::move(r));
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return received.size();
  }
  // Returns a copy, because a reference could dangle once another datagram arrives and the vector
  // grows. An index past the end throws instead of reading stray memory.
  Received at(size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return received.at(i);
  }
  std::vector<std::pair<int, int>> status_list() {
    std::lock_guard<std::mutex> lock(mutex);
    return statuses;
  }

  std::mutex mutex;
  std::vector<Received> received;
  std::vector<std::pair<int, int>> statuses;
};

// Log lines captured through the log hook.
std::mutex g_log_mutex;
// Shared by all tests in this program because the hook is a plain function without a context
// argument; SetUp empties it so that Logged cannot match a line from an earlier test.
std::vector<std::string> g_log;
void Hook(ZVELogLevel, const char*, const char* message) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.emplace_back(message);
}
bool Logged(const std::string& fragment) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  for (const auto& line : g_log) {
    if (line.find(fragment) != std::string::npos) return true;
  }
  return false;
}

class UdpChannelTest : public ::testing::Test {
 protected:
  // Order matters: the log hook goes in before the channel exists, so its first lines are caught,
  // and the clock and delegate are set before Start, so the first status reports reach the
  // recorder.
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_log_mutex);
      g_log.clear();
    }
    zvf_log_set_hooker(Hook);
    looper_ = std::make_shared<ZVCIOLooper>("KivoNetThread", true);
    looper_->Start();
    channel_ = std::make_shared<KIVOUDPChannel>(looper_, true);
    // Time stands still unless a test moves now_, which makes receive times and the reconnect
    // interval exact.
    channel_->SetClockForTesting([this] { return now_.load(); });
    recorder_ = std::make_shared<Recorder>();
    channel_->SetDelegate(recorder_);
    channel_->Start();
  }
  // The channel is closed and released while its looper still runs, and the log hook is removed
  // last so that lines written during shutdown still have somewhere to go.
  void TearDown() override {
    channel_->Close();
    channel_.reset();
    looper_->Stop();
    zvf_log_set_hooker(nullptr);
  }

  // Sends to the peer and returns what arrived.
  Bytes RoundTrip(const Bytes& packet) {
    // The 7 is the packet id, which shows up in the log when a send fails. If the channel drops
    // the packet, Receive waits its full five seconds and returns empty.
    channel_->Send(Buf(packet), 7, &peer_.address());
    return peer_.Receive();
  }

  // Declared first and so destroyed last among the members: the channel's clock reads it through
  // the captured fixture pointer.
  std::atomic<uint64_t> now_{2000000000};
  std::shared_ptr<ZVCIOLooper> looper_;
  std::shared_ptr<KIVOUDPChannel> channel_;
  std::shared_ptr<Recorder> recorder_;
  Peer peer_;
};

TEST_F(UdpChannelTest, StartReportsConnectingThenConnected) {
  // Read without waiting, so both reports must have been made by the time Start returned.
  EXPECT_EQ(recorder_->status_list(), (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}}));
  EXPECT_EQ(channel_->status(), KIVOUDPChannel::kStatusConnected);
  EXPECT_FALSE(channel_->IsFDClosed());
}

TEST_F(UdpChannelTest, PlainDatagramsTravelUnchangedAndAreCounted) {
  const Bytes sig = Signaling(kHead, {1, 2, 3});
  EXPECT_EQ(RoundTrip(sig), sig);
  // The counters add 28 bytes for each datagram, the IPv4 and UDP headers (20 + 8). The 22-byte
  // packet therefore counts as 50, and the 3-byte one below brings the total to 81 while the
  // signaling count stays at 50.
  EXPECT_EQ(channel_->getAllSendBytes(), sig.size() + 28);
  EXPECT_EQ(channel_->getSignalSendBytes(), sig.size() + 28);
  const Bytes other = {0xAA, 0xBB, 0xCC};
  EXPECT_EQ(RoundTrip(other), other);
  EXPECT_EQ(channel_->getAllSendBytes(), sig.size() + other.size() + 56);
  EXPECT_EQ(channel_->getSignalSendBytes(), sig.size() + 28);
}

TEST_F(UdpChannelTest, PlainAudioDatagramsCountAsAudioBytesLikeSealedOnes) {
  const Bytes audio = UdtV3({5, 6, 7}, 1);
  const Bytes video = UdtV3({5, 6, 7}, 2);
  EXPECT_EQ(RoundTrip(audio), audio);  // protection off
  EXPECT_EQ(RoundTrip(video), video);
  // Only stream type 1 counts here: the audio packet has 47 bytes, so 75 with headers, and the
  // video packet adds nothing. The second plain packet makes it 150, and the sealed one, 16 bytes
  // longer, adds 91 for a total of 241.
  EXPECT_EQ(channel_->getAllSendAudioBytes(), audio.size() + 28);
  channel_->SetEncrypt(true);  // switch on, still no key: plain
  EXPECT_EQ(RoundTrip(audio), audio);
  EXPECT_EQ(channel_->getAllSendAudioBytes(), 2 * (audio.size() + 28));
  channel_->SetEncryptParam(Buf(kKey), 16);
  EXPECT_EQ(RoundTrip(audio), Sealed(audio, 16));
  EXPECT_EQ(channel_->getAllSendAudioBytes(), 2 * (audio.size() + 28) + audio.size() + 16 + 28);
}

TEST_F(UdpChannelTest, ProtectionNeedsTheSwitchAKeyAndATagLength) {
  const Bytes sig = Signaling(kHead, {1, 2, 3});
  channel_->SetEncrypt(true);
  EXPECT_EQ(RoundTrip(sig), sig);  // no key yet
  // A tag length of 0 leaves protection inactive even with the switch on and a key present; the
  // packet goes out plain instead of being dropped.
  channel_->SetEncryptParam(Buf(kKey), 0);
  EXPECT_EQ(RoundTrip(sig), sig);  // no tag length
  channel_->SetEncryptParam(Buf(kKey), 8);
  EXPECT_EQ(RoundTrip(sig), Sealed(sig, 8));
  channel_->SetEncrypt(false);
  EXPECT_EQ(RoundTrip(sig), sig);
  EXPECT_TRUE(Logged("KIVOUDPChannel: set encrypt 1"));
}

TEST_F(UdpChannelTest, WithProtectionOnUnknownDatagramsAreNotSent) {
  channel_->SetEncrypt(true);
  channel_->SetEncryptParam(Buf(kKey), 16);
  // The same kind of unframed bytes does go out when protection is off. With it on they cannot be
  // sealed, so the channel logs and drops them rather than sending them in the clear.
  channel_->Send(Buf({0x01, 0x02, 0x03, 0x04, 0x05, 0x06}), 1, &peer_.address());
  channel_->Send(Buf(Signaling(kHead, {})), 1, &peer_.address());  // nothing to seal
  const Bytes udt = UdtV3({5, 6, 7}, 1);
  // Serves as a marker: since it is the first datagram to reach the peer, neither of the two sent
  // before it went out.
  channel_->Send(Buf(udt), 1, &peer_.address());
  // Only the third datagram arrives.
  EXPECT_EQ(peer_.Receive(), Sealed(udt, 16));
  EXPECT_TRUE(Logged("KIVOUDPChannel: encrypt unknown[0] pkt"));
  EXPECT_TRUE(Logged("KIVOUDPChannel: encrypt packet[1]"));
  EXPECT_EQ(channel_->getAllSendAudioBytes(), udt.size() + 16 + 28);
}

TEST_F(UdpChannelTest, TheDefaultDestinationServesDatagramsWithoutOne) {
  // Neither an address nor a default exists yet, so the packet is dropped with a log line. It is
  // not queued either: the first thing the peer receives below is {4, 5, 6}.
  channel_->Send(Buf({1, 2, 3}), 3, nullptr);
  EXPECT_TRUE(Logged("KIVOUDPChannel::Send failed without sockaddr"));
  channel_->SetDefaultToAddr(peer_.address());
  channel_->Send(Buf({4, 5, 6}), 3, nullptr);
  EXPECT_EQ(peer_.Receive(), (Bytes{4, 5, 6}));
  sockaddr_storage no_port = peer_.address();
  reinterpret_cast<sockaddr_in*>(&no_port)->sin_port = 0;
  channel_->Send(Buf({7}), 3, &no_port);  // port 0 counts as "not given"
  EXPECT_EQ(peer_.Receive(), (Bytes{7}));
  EXPECT_TRUE(Logged("KIVOUDPChannel: set default sendto addr:127.0.0.1:"));
}

TEST_F(UdpChannelTest, AnIPv6DestinationReopensTheSocketForIPv6) {
  Peer peer6(AF_INET6);
  if (!peer6.bound()) GTEST_SKIP() << "no IPv6 loopback";
  // SetUp started the channel without any IPv6 address, so the switch has to happen inside Send,
  // and the packet that triggers it must still be delivered. The send after it checks the opposite
  // direction.
  channel_->Send(Buf({1, 2}), 0, &peer6.address());
  EXPECT_EQ(peer6.Receive(), (Bytes{1, 2}));
  channel_->Send(Buf({3}), 0, &peer_.address());  // and back to IPv4
  EXPECT_EQ(peer_.Receive(), (Bytes{3}));
}

TEST_F(UdpChannelTest, ReceivedDatagramsAreOpenedClassifiedAndDispatched) {
  channel_->SetEncrypt(true);
  channel_->SetEncryptParam(Buf(kKey), 8);
  // Sent only so that the peer learns where to reply; SendBack has no address before the first
  // Receive.
  channel_->Send(Buf(Signaling(kHead, {1})), 0, &peer_.address());
  ASSERT_FALSE(peer_.Receive().empty());  // the peer now knows the channel's port

  const Bytes sig = Signaling(kHead, {0x0A, 0x0B, 0x0C});
  const Bytes udt = UdtV3({1, 2, 3, 4}, 2);
  // Matches neither frame. Received packets of this sort are still passed on, through OnRecv and
  // unchanged, even with protection on, whereas sending them is refused.
  const Bytes unknown = {0x55, 0x66, 0x77, 0x88, 0x99};
  peer_.SendBack(Sealed(sig, 8));
  peer_.SendBack(Sealed(udt, 8));
  peer_.SendBack(unknown);
  // Delivery happens on the looper, so the test has to wait for the count before it looks at the
  // entries.
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return recorder_->count() == 3; }));
  EXPECT_EQ(recorder_->at(0).kind, 1);
  // The delegate gets the plain packet with its length field restored, not the sealed bytes.
  EXPECT_EQ(recorder_->at(0).bytes, sig);
  EXPECT_EQ(recorder_->at(0).recv_ms, 2000000000u);
  EXPECT_EQ(recorder_->at(1).kind, 3);
  EXPECT_EQ(recorder_->at(1).bytes, udt);
  EXPECT_EQ(recorder_->at(1).tinyid, 12345u);
  EXPECT_EQ(recorder_->at(1).stream, KivoStreamTypeBigVideo);
  EXPECT_EQ(recorder_->at(2).kind, 0);
  EXPECT_EQ(recorder_->at(2).bytes, unknown);
  // Receive counters use the size on the wire, before opening: 30 + 56 + 5 bytes plus three times
  // 28 for headers gives 175. The signaling share is 30 + 28 = 58.
  EXPECT_EQ(channel_->getAllRecvBytes(), Sealed(sig, 8).size() + Sealed(udt, 8).size() + unknown.size() + 84);
  EXPECT_EQ(channel_->getSignalRecvBytes(), Sealed(sig, 8).size() + 28);
}

// The channel keeps one cipher per key: a new key or tag length takes
// effect for the next datagram in both directions.
TEST_F(UdpChannelTest, ANewKeyTakesEffectForTheNextDatagramBothWays) {
  const Bytes other_key = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                           0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
  const Bytes udt = UdtV3({1, 2, 3, 4, 5}, 1);
  channel_->SetEncrypt(true);
  channel_->SetEncryptParam(Buf(kKey), 8);
  EXPECT_EQ(RoundTrip(udt), Sealed(udt, 8));
  channel_->SetEncryptParam(Buf(other_key), 12);
  // Sealed is tied to kKey, so the packet for the new key and its 12-byte tag is sealed here by
  // hand.
  ZVCopyOnWriteBuffer expected = Buf(udt);
  ASSERT_EQ(SealDatagram(expected, Buf(other_key), 12, nullptr), DatagramCryptoResult::kOk);
  EXPECT_EQ(RoundTrip(udt), Vec(expected));
  // Received: sealed with the old key it no longer opens; with the new one it does.
  peer_.SendBack(Sealed(udt, 8));
  peer_.SendBack(Vec(expected));
  // Both packets hold the same plain bytes, so the content alone cannot tell which of them opened.
  // The count of one together with the decrypt log line for kind 3 shows that the packet under the
  // old key was refused.
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return recorder_->count() == 1; }));
  EXPECT_EQ(recorder_->at(0).bytes, udt);
  EXPECT_TRUE(Logged("KIVOUDPChannel: decrypt packet[3]"));
}

TEST_F(UdpChannelTest, DatagramsThatDoNotOpenNeverReachTheDelegate) {
  channel_->SetEncrypt(true);
  channel_->SetEncryptParam(Buf(kKey), 8);
  channel_->Send(Buf(Signaling(kHead, {1})), 0, &peer_.address());
  ASSERT_FALSE(peer_.Receive().empty());

  Bytes tampered = Sealed(Signaling(kHead, {1, 2, 3}), 8);
  // The packet is 30 bytes with the tag at 21 to 28, so this changes byte 27 and leaves the
  // framing intact.
  tampered[tampered.size() - 3] ^= 0x10;  // inside the tag
  peer_.SendBack(tampered);
  peer_.SendBack(Signaling(kHead, {1, 2, 3}));  // plain: fails to open
  peer_.SendBack(Signaling(kHead, {1, 2}));     // not longer than the tag
  peer_.SendBack(Signaling(kHead, {}));         // an unsealed empty push
  // An unsealed empty answer carrying an error code passes.
  const Bytes error_answer =
      Signaling({0x08, 0x02, 0x1A, 0x0B, 0x08, 0x07, 0x10, 0x82, 0x40, 0x20, 0xC8, 0xE8, 0xFF, 0xFF, 0x0F}, {});
  peer_.SendBack(error_answer);
  // Sent last as a marker: once it has been delivered, the packets before it have been handled
  // too, so a count of two means that the other four were dropped.
  const Bytes last = Signaling(kHead, {9});
  peer_.SendBack(Sealed(last, 8));
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return recorder_->count() == 2; }));
  // Passed on exactly as it came, since there was nothing to open.
  EXPECT_EQ(recorder_->at(0).bytes, error_answer);
  EXPECT_EQ(recorder_->at(1).bytes, last);
  EXPECT_TRUE(Logged("KIVOUDPChannel: decrypt packet[1]"));
}

TEST_F(UdpChannelTest, ASendErrorClosesAndTheNextSendReconnectsAtMostEvery4000Ms) {
  const Bytes too_big(70000, 0x42);  // EMSGSIZE: an error that is not "would block"
  // The failed send changes the status before Send returns, so the checks below need no waiting.
  channel_->Send(Buf(too_big), 9, &peer_.address());
  EXPECT_TRUE(Logged("KIVOUDPChannel: Send packet error |id:9|"));
  EXPECT_EQ(channel_->status(), KIVOUDPChannel::kStatusDisconnected);
  EXPECT_EQ(recorder_->status_list().back(), (std::pair<int, int>(2, 1)));

  // The first reconnect may go at once (the last attempt lies far back).
  EXPECT_EQ(RoundTrip({1}), (Bytes{1}));
  EXPECT_TRUE(Logged("KIVOUDPChannel: socket reconnect"));
  EXPECT_EQ(channel_->status(), KIVOUDPChannel::kStatusConnected);

  channel_->Send(Buf(too_big), 9, &peer_.address());
  ASSERT_EQ(channel_->status(), KIVOUDPChannel::kStatusDisconnected);
  // One millisecond short of the interval. The next step reaches exactly 4000, which is already
  // enough, so the limit is inclusive.
  now_ += 3999;
  channel_->Send(Buf({2}), 0, &peer_.address());  // dropped: too soon
  EXPECT_EQ(channel_->status(), KIVOUDPChannel::kStatusDisconnected);
  now_ += 1;
  channel_->Send(Buf({3}), 0, &peer_.address());
  // Getting {3} first shows that {2} was discarded and not held back for the new socket.
  EXPECT_EQ(peer_.Receive(), (Bytes{3}));
  const auto statuses = recorder_->status_list();
  using Statuses = std::vector<std::pair<int, int>>;
  // The refused attempt at 3999 ms leaves no trace in the reports: the disconnect is followed
  // directly by the connecting and connected pair.
  const Statuses want = {{2, 1}, {0, 0}, {1, 0}};
  EXPECT_EQ(Statuses(statuses.end() - 3, statuses.end()), want);
}

TEST_F(UdpChannelTest, AClosedChannelSendsNothingUntilStartedAgain) {
  channel_->Close();
  EXPECT_TRUE(channel_->IsFDClosed());
  EXPECT_EQ(recorder_->status_list().back(), (std::pair<int, int>(2, 1)));
  // Unlike after a send error, a send does not reopen the socket here, although no earlier
  // reconnect stands in the way. Only Start does, and the lost packet is not sent later: the peer
  // sees {2} first.
  channel_->Send(Buf({1}), 0, &peer_.address());
  channel_->Start();
  channel_->Send(Buf({2}), 0, &peer_.address());
  EXPECT_EQ(peer_.Receive(), (Bytes{2}));
  EXPECT_FALSE(channel_->IsFDClosed());
}

TEST(UdpChannelRateTest, RateCalculatorFollowsItsStoreRule) {
  KIVOUDPChannel::_RateCalc calc;
  const uint64_t t0 = 2000000000;
  // The rate is the count difference times 8000 over the elapsed milliseconds, which turns bytes
  // into bits per second. Measured from zero, the first reading gives 8000000 / 2000000000, which
  // is 0 in integer division.
  EXPECT_EQ(calc.rate(1000, true, t0), 1000u * 8000 / t0);  // first reading is stored
  EXPECT_EQ(calc.last_time, t0);
  // (2000 - 1000) * 8000 / 1000 = 8000. With store false the base stays at 1000 and t0, so a
  // caller can look at the rate without starting a new interval.
  EXPECT_EQ(calc.rate(2000, false, t0 + 1000), 8000u);      // not stored
  EXPECT_EQ(calc.last_count, 1000u);
  // Still measured from the first reading, because the one before was not stored: (3000 - 1000) *
  // 8000 / 1000 = 16000.
  EXPECT_EQ(calc.rate(3000, true, t0 + 1000), 16000u);      // stored
  // Equal times would mean dividing by zero, so the result is 0.
  EXPECT_EQ(calc.rate(5000, true, t0 + 1000), 0u);          // no time passed
  // A count below the stored one would wrap around in unsigned subtraction. The result is 0
  // instead, and both stored values are cleared, so the next reading counts as a first one again.
  EXPECT_EQ(calc.rate(100, true, t0 + 2000), 0u);           // counter restarted: zeroed
  EXPECT_EQ(calc.last_count, 0u);
  EXPECT_EQ(calc.last_time, 0u);
}

}  // namespace
}  // namespace zvmorvik
