// The screen-share tunnel against the extension emulator: transport choice,
// the connect handshake, command bytes, packet parsing and its limits,
// pause/resume/stop, a replacing connection and the peer check.
#include "pipeline/zvc_media_stream_ipc_tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "broadcast-ext/broadcast_ext.h"
#include "base/loop/io_looper.h"
#include "platform/async_socket.h"
#include "platform/bundle.h"
#include "platform/darwin_notify.h"
#include "platform/data_root.h"
#include "platform/dispatch_queue.h"
#include "support/child_process.h"
#include "support/log_lines.h"
#include "support/test_support.h"

namespace zvmorvik {
namespace {

using kivo::platform::DispatchQueue;
using kivo::platform::ZVDarwinNotifyCenter;
using kivo::tools::BroadcastExtension;
using kivo::tools::BroadcastExtensionOptions;
using Bytes = std::vector<uint8_t>;

// Upper limit for one wait, not a delay: each wait returns as soon as its condition holds, so only
// a failing test spends the full twenty seconds.
constexpr auto kWait = std::chrono::seconds(20);
constexpr const char* kBundleId = "com.kivo.tunneltest";
constexpr const char* kGroup = "group.kivo.test";

// Collects what the tunnel reports. The callbacks run on the delegate queue while the test thread
// looks at the lists, so callbacks write through record() and tests look through waitFor() or
// read(), which all take the same mutex.
class RecordingDelegate : public ZVCMediaStreamIPCTunnelDelegate {
 public:
  void tunnelOnReceivePacket(ZVCMediaStreamIPCTunnel*, const ZVSNALPacketPtr& packet) override {
    record([&] { nals.push_back(packet); });
  }
  void tunnelOnReceivePCMPacket(ZVCMediaStreamIPCTunnel*, const std::shared_ptr<ZVSAudioPacket>& packet) override {
    record([&] { pcms.push_back(packet); });
  }
  void onTunnelConnected(ZVCMediaStreamIPCTunnel*) override { record([&] { ++connected; }); }
  void onTunnelDisconnected(ZVCMediaStreamIPCTunnel*, bool byUser) override {
    record([&] { disconnects.push_back(byUser); });
  }

  // The condition is evaluated with the mutex held, so it may look at the fields directly but must
  // not call read(), which would lock the same non-recursive mutex again. The result is the
  // condition's last value, hence false after a timeout.
  bool waitFor(const std::function<bool()>& condition) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kWait, condition);
  }
  // The plain auto return type drops references, so a lambda that names a list hands back a copy
  // made under the lock. The test can then inspect that copy while further packets arrive.
  template <class F>
  auto read(F f) {
    std::lock_guard<std::mutex> lock(mutex);
    return f();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ZVSNALPacketPtr> nals;
  std::vector<std::shared_ptr<ZVSAudioPacket>> pcms;
  int connected = 0;
  // One entry for each disconnect report, holding its byUser flag: true after the extension's
  // finish notice, false when the socket went away.
  std::vector<bool> disconnects;

 private:
  template <class F>
  void record(F f) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      f();
    }
    // Notified after the inner scope has released the mutex, so a woken waiter can take it at
    // once.
    changed.notify_all();
  }
};

// Most significant byte first, as the wire format wants: 4105 becomes 00 00 10 09.
void PutU32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void PutU64(Bytes& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// One extension-to-app packet: type byte, length, payload.
Bytes Packet(uint8_t type, const Bytes& payload) {
  Bytes out{type};
  // The length covers the payload alone, not the type byte or itself. A PCM payload of 2056 bytes
  // is announced as 00 00 08 08 and takes 2061 bytes on the wire.
  PutU32(out, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A PCM payload: rate, channels, then `sampleBytes` bytes counting up.
Bytes PcmPayload(uint32_t rate, uint32_t channels, size_t sampleBytes, uint8_t seed = 0) {
  Bytes out;
  PutU32(out, rate);
  PutU32(out, channels);
  // The cast wraps the count after 255. The first sample byte equals the seed, which lets a test
  // tell which of several blocks was delivered.
  for (size_t i = 0; i < sampleBytes; ++i) out.push_back(static_cast<uint8_t>(i + seed));
  return out;
}

// A video payload written field by field from the wire layout.
Bytes NalPayload(uint8_t type, const Bytes& frame) {
  Bytes out{type};
  out.insert(out.end(), frame.begin(), frame.end());
  // In order: gopIndex 11, gopFrameIndex 12, frameIndex 13, refFrameIndex 14, pts and dts, then
  // codecId 0, streamType 7 and rotation 3. With the type byte, the fixed part is 1 + 6 * 8 + 3 *
  // 4 = 61 bytes, and the frame sits between the type and these fields.
  for (uint64_t v : {11ull, 12ull, 13ull, 14ull, 1500ull, 1499ull}) PutU64(out, v);
  for (uint32_t v : {0u, 7u, 3u}) PutU32(out, v);
  return out;
}

// Gives each test a private data root and notification folder, a serial delegate queue and a
// recording delegate. A test normally calls makeTunnel(), starts listening and then adds
// extensions; connected() does all of that in one step.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These settings are process-wide and must be in place before a tunnel or extension is made,
    // because socket paths and notices are resolved through them.
    kivo::platform::SetDataRoot(dir_.path());
    ZVDarwinNotifyCenter::SetFolder(dir_.path() + "/n");
    kivo::platform::SetBundleIdentifier(kBundleId);
    params_.width = 720;
    params_.height = 1552;
    params_.orientation = 6;
    params_.fps = 15;
    params_.gop = 2;
    params_.bitrate = 1200;
    params_.streamType = 7;
  }
  void TearDown() override {
    // Extensions go first, then the tunnel, and the process-wide folders are reset last, when
    // neither end needs them any more.
    extensions_.clear();
    tunnel_.reset();
    ZVDarwinNotifyCenter::SetFolder("");
    kivo::platform::SetDataRoot("");
  }

  std::shared_ptr<ZVCMediaStreamIPCTunnel> makeTunnel(const std::optional<std::string>& group = std::string(kGroup)) {
    tunnel_ = ZVCMediaStreamIPCTunnel::initWithAppGroup(group, delegate_, queue_, nullptr, nullptr, nullptr, nullptr);
    // Has to come before startListenWithParams(). Port tests occupy ports on this same address, so
    // the tunnel must bind there to meet them.
    tunnel_->setListenInterfaceForTesting(kivo::test::ExclusiveLoopbackAddress());
    return tunnel_;
  }

  BroadcastExtension& makeExtension(const std::string& group = kGroup) {
    BroadcastExtensionOptions options;
    options.appBundleId = kBundleId;
    options.appGroup = group;
    // The emulator's own media is switched off, so the packets a test counts are exactly those it
    // passes to sendRaw().
    options.sendVideo = false;
    options.sendAudio = false;
    options.loopbackAddress = kivo::test::ExclusiveLoopbackAddress();
    // Held through unique_ptr so that a returned reference stays valid when a later extension
    // makes the vector grow.
    extensions_.push_back(std::make_unique<BroadcastExtension>(options));
    return *extensions_.back();
  }

  // A listening tunnel with one connected extension that got the handshake.
  BroadcastExtension& connected() {
    makeTunnel();
    std::string error;
    EXPECT_TRUE(tunnel_->startListenWithParams(&params_, &error)) << error;
    BroadcastExtension& ext = makeExtension();
    EXPECT_TRUE(ext.connectNow());
    // The handshake is four commands. Waiting for them and for the delegate call means that both
    // ends have settled before the test goes on. The check for exactly one connection makes this
    // helper fit only for the first connection of a test.
    EXPECT_TRUE(ext.waitForCommands(4, 20000));
    EXPECT_TRUE(delegate_->waitFor([&] { return delegate_->connected == 1; }));
    return ext;
  }

  // Waits until every delegate call posted so far has run (serial queue).
  void drainDelegateQueue() { queue_->Sync([] {}).wait(); }

  kivo::test::TempDir dir_;
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::Create("tunnel.delegate");
  ZVC264TunnelEncodeParam params_;
  std::shared_ptr<ZVCMediaStreamIPCTunnel> tunnel_;
  std::vector<std::unique_ptr<BroadcastExtension>> extensions_;
};

// ---- Messages and tables ----

TEST(TunnelWireTest, CommandMessagesMatchTheirBytes) {
  struct Case {
    const char* what;
    Bytes actual;
    Bytes expected;
  };
  ZVC264TunnelEncodeParam p{10, 720, 1552, 6, 15, 2, 1200, 7};
  Bytes version{0, 0, 0, 22, 0, 30, '8', '.', '9', '.', '1', '0', '3', '7', '2'};
  // The nine characters are padded with zeros to the fixed 20-byte field: 4 length bytes plus 22
  // counted bytes make 26 in all.
  version.resize(4 + 22, 0);
  Bytes longVersion{0, 0, 0, 22, 0, 30};
  // The 23-character input below loses its last three characters, and the full field leaves no
  // room for a zero at the end.
  for (char c : std::string("12345678901234567890")) longVersion.push_back(static_cast<uint8_t>(c));
  const Case cases[] = {
      {"request key frame", ZVCMediaStreamIPCTunnel::commandMessage(5), {0, 0, 0, 2, 0, 5}},
      {"pause", ZVCMediaStreamIPCTunnel::commandMessage(15), {0, 0, 0, 2, 0, 15}},
      {"resume", ZVCMediaStreamIPCTunnel::commandMessage(16), {0, 0, 0, 2, 0, 16}},
      {"stop", ZVCMediaStreamIPCTunnel::commandMessage(20), {0, 0, 0, 2, 0, 20}},
      {"version", ZVCMediaStreamIPCTunnel::versionMessage("8.9.10372"), version},
      {"version of 20 bytes, no terminator", ZVCMediaStreamIPCTunnel::versionMessage("12345678901234567890XYZ"),
       longVersion},
      {"clock offset -2", ZVCMediaStreamIPCTunnel::clockOffsetMessage(-2),
       {0, 0, 0, 10, 0, 35, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}},
      {"annex-b on", ZVCMediaStreamIPCTunnel::annexBMessage(true), {0, 0, 0, 4, 0, 40, 0, 1}},
      {"annex-b off", ZVCMediaStreamIPCTunnel::annexBMessage(false), {0, 0, 0, 4, 0, 40, 0, 0}},
      {"encoder settings", ZVCMediaStreamIPCTunnel::encoderParamsMessage(p),
       {0, 0, 0, 16, 0, 10, 0x02, 0xd0, 0x06, 0x10, 0, 6, 0, 15, 0, 2, 0x04, 0xb0, 0, 7}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

TEST(TunnelWireTest, ClockOffsetIsNegative) {
  // The PTS clock starts near zero, the absolute time counts from 2001.
  EXPECT_LT(ZVCMediaStreamIPCTunnel::clockOffsetMs(), -600000000000LL);
}

TEST(TunnelWireTest, OrientationTableSentToTheExtensionIsPinned) {
  // Only 0 to 3 have their own codes. The entries 5 and -1 stand for values outside that range,
  // which fall back to 1.
  const std::pair<int64_t, uint16_t> table[] = {{0, 6}, {1, 3}, {2, 8}, {3, 1}, {5, 1}, {-1, 1}};
  for (const auto& [home, code] : table) EXPECT_EQ(ZVCTunnelImageOrientation(home), code) << home;
}

// ---- Marshals ----

TEST(TunnelMarshalTest, PcmPayloadChecks) {
  struct Case {
    const char* what;
    Bytes payload;
    bool gives;
  };
  // A payload is 8 header bytes plus 1024 samples of two bytes per channel: 8 + 2048 = 2056 for
  // mono and 8 + 4096 = 4104 for stereo. The cases one byte to either side show that the size must
  // match exactly.
  const Case cases[] = {
      {"2056 bytes, 48 kHz mono", PcmPayload(48000, 1, 2048), true},
      {"4104 bytes, 44.1 kHz stereo", PcmPayload(44100, 2, 4096), true},
      {"2055 bytes", PcmPayload(48000, 1, 2047), false},
      {"2057 bytes", PcmPayload(48000, 1, 2049), false},
      {"3 channels", PcmPayload(48000, 3, 2048), false},
      {"rate 0", PcmPayload(0, 1, 2048), false},
      {"8 bytes", PcmPayload(48000, 1, 0), false},
      // Accepted by the codec; the controller keeps such blocks from the mixer.
      {"0 channels", PcmPayload(48000, 0, 2048), true},
      {"7 Hz", PcmPayload(7, 1, 2048), true},
  };
  for (const Case& c : cases) {
    auto packet = ZVCPCMMarshal::audioPacketFromData(c.payload.data(), c.payload.size());
    EXPECT_EQ(packet != nullptr, c.gives) << c.what;
  }
  const Bytes payload = PcmPayload(48000, 1, 2048, 5);
  auto packet = ZVCPCMMarshal::audioPacketFromData(payload.data(), payload.size());
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->sampleRate, 48000);
  EXPECT_EQ(packet->channelsPerSample, 1);
  EXPECT_EQ(packet->bitsPerChannel, 16);
  EXPECT_EQ(packet->packetType, 6);
  ASSERT_EQ(packet->audioData.size(), 2048u);
  // The samples begin at offset 8, after rate and channels. The seed of 5 makes them differ from a
  // block that simply counts from zero.
  EXPECT_EQ(0, std::memcmp(packet->audioData.cdata(), payload.data() + 8, 2048));
  EXPECT_FALSE(ZVCPCMMarshal::validatePCMParams(48000, -1));  // compared unsigned
  EXPECT_TRUE(ZVCPCMMarshal::validatePCMParams(8000, 2));
}

TEST(TunnelMarshalTest, NalPayloadLayoutAndOwnerWithoutCopy) {
  const Bytes frame{0, 0, 0, 3, 0x65, 0x88, 0x84};
  const Bytes payload = NalPayload(8, frame);
  ASSERT_EQ(payload.size(), 61u + frame.size());

  // The same values as in NalPayload(), set through the struct. Comparing with the hand-built
  // bytes pins the layout itself; a mere round trip would still pass if writer and reader shared
  // the same mistake.
  ZVSNALPacket written;
  written.nalType = 8;
  written.nalData = frame;
  written.gopIndex = 11;
  written.gopFrameIndex = 12;
  written.frameIndex = 13;
  written.refFrameIndex = 14;
  written.pts = 1500;
  written.dts = 1499;
  written.codecId = 0;
  written.streamType = 7;
  written.rotation = 3;
  EXPECT_EQ(ZVCNALMarshal::dataFromZVSNALPacket(written), payload);

  auto copied = ZVCNALMarshal::nalPacketFromData(payload.data(), payload.size());
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->nalType, 8);
  EXPECT_EQ(copied->nalData, frame);
  EXPECT_EQ(copied->frameIndex, 13u);
  EXPECT_EQ(copied->pts, 1500u);
  EXPECT_EQ(copied->dts, 1499u);
  EXPECT_EQ(copied->streamType, 7u);
  EXPECT_EQ(copied->rotation, 3u);

  // With the read buffer as owner the frame stays where it was read.
  auto owner = std::make_shared<std::vector<uint8_t>>(payload.begin() + 1, payload.end());
  // The address must be noted before the move below empties the pointer. The owner lacks the type
  // byte, which is passed separately, so the frame starts at its first byte and adoption has to
  // keep this very address.
  const uint8_t* where = owner->data();
  // The counter belongs to the class and not to a packet, so only the difference from a reading
  // taken just before says anything about this call.
  const uint64_t copiesBefore = ZVCNALMarshal::frameCopyCount();
  auto adopted = ZVCNALMarshal::nalPacketFromData(payload[0], std::move(owner));
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->nalData, frame);
  EXPECT_EQ(adopted->nalData.data(), where);
  EXPECT_EQ(adopted->refFrameIndex, 14u);
  EXPECT_EQ(ZVCNALMarshal::frameCopyCount(), copiesBefore);

  const Bytes shortest = NalPayload(1, {});
  auto empty = ZVCNALMarshal::nalPacketFromData(shortest.data(), shortest.size());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->nalData.empty());
  // One byte less than the fixed 61, so the trailing fields can no longer be complete.
  EXPECT_EQ(ZVCNALMarshal::nalPacketFromData(shortest.data(), 60), nullptr);
}

// ---- Transport ----

TEST_F(TunnelTest, ContainerPathOf92GivesSocketAnd93GivesPortWithWarning) {
  // The container path is the data root, "/AppGroups/" and the group name. With a 20-character
  // root the prefix is 31, so a group name of 61 characters reaches exactly 92.
  const size_t prefix = dir_.path().size() + std::strlen("/AppGroups/");
  ASSERT_LT(prefix + 1, 92u) << "temporary folder too long for this test";
  kivo::test::ScopedLogLines logs;

  const std::string group92(92 - prefix, 'g');
  auto withSocket = makeTunnel(group92);
  ASSERT_TRUE(withSocket->socketURL());
  // 92 for the container, one separator and a file name of 12 characters: 105 in total.
  EXPECT_EQ(withSocket->socketURL()->size(), 92u + 1 + 12);
  std::string error;
  EXPECT_TRUE(withSocket->startListenWithParams(&params_, &error)) << error;
  struct stat st {};
  ASSERT_EQ(stat(withSocket->socketURL()->c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ASSERT_EQ(stat((dir_.path() + "/AppGroups/" + group92).c_str(), &st), 0);
  // The container folder must be open to its owner only, which keeps other users from reaching the
  // socket by its path.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(logs.Count("switching to port"), 0u);
  tunnel_.reset();

  const std::string group93(93 - prefix, 'g');
  auto withPort = makeTunnel(group93);
  EXPECT_FALSE(withPort->socketURL());
  EXPECT_EQ(logs.Count("[ZVCMediaStreamIPCTunnel] domain socket path is too long, switching to port"), 1u);
  EXPECT_TRUE(withPort->startListenWithParams(&params_, &error)) << error;
  // Only a lower bound, because a port already in use moves the tunnel on to the next one.
  EXPECT_GE(withPort->serverSocket()->localPort(), ZVCMediaStreamIPCTunnel::kFirstPort);
}

TEST_F(TunnelTest, WithoutAnAppGroupNothingListens) {
  kivo::test::ScopedLogLines logs;
  auto tunnel = makeTunnel(std::nullopt);
  EXPECT_EQ(logs.Count("[ZVCMediaStreamIPCTunnel] invalid domain socket path: <NULL>"), 1u);
  std::string error;
  // Making the tunnel succeeds without a group. The failure shows only here, and it has to come
  // with an error text.
  EXPECT_FALSE(tunnel->startListenWithParams(&params_, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(tunnel->serverSocket()->isListening());
}

class PortTunnelTest : public TunnelTest {
 protected:
  // Occupies `port` on this process's loopback address.
  void occupy(uint16_t port) {
    // Binds and listens on the address the tunnel will use, so the tunnel's own bind to that port
    // fails with EADDRINUSE. The descriptor is kept open until TearDown(), as closing it would
    // free the port.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, kivo::test::ExclusiveLoopbackAddress().c_str(), &addr.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << port;
    ASSERT_EQ(listen(fd, 1), 0);
    busy_.push_back(fd);
  }
  void TearDown() override {
    for (int fd : busy_) close(fd);
    TunnelTest::TearDown();
  }
  std::shared_ptr<ZVCMediaStreamIPCTunnel> portTunnel() {
    return makeTunnel(std::string(120, 'p'));  // too long for a socket path
  }
  std::vector<int> busy_;
};

TEST_F(PortTunnelTest, ListensOnFirstFreePortAndAnnouncesIt) {
  // Seven ports are taken, which leaves 19207, the eighth and last one tried.
  for (uint16_t port = 19200; port <= 19206; ++port) occupy(port);
  std::atomic<int> announced{0};
  // Registered before listening starts, so that the first announcement is not missed. The callback
  // refers to a local variable and is therefore removed at the end of the test, before that
  // variable goes away.
  ZVDarwinNotifyCenter::Shared().AddObserver(&announced, std::string(kBundleId) + "_ZVBroadcastExtensionPort19207",
                                             [&](const std::string&, const void*) { announced.fetch_add(1); });
  auto tunnel = portTunnel();
  kivo::test::ScopedLogLines logs;
  std::string error;
  ASSERT_TRUE(tunnel->startListenWithParams(&params_, &error)) << error;
  EXPECT_EQ(tunnel->serverSocket()->localPort(), 19207);
  EXPECT_EQ(logs.Count("setSocketPort 19206 bind error"), 1u);
  EXPECT_EQ(logs.Count("[ZVCMediaStreamIPCTunnel] setSocketPort success: 19207"), 1u);
  EXPECT_TRUE(kivo::test::WaitUntil([&] { return announced.load() >= 1; }, kWait));

  // The extension reaches it through the announced port.
  BroadcastExtension& ext = makeExtension(std::string(120, 'p'));
  ASSERT_TRUE(ext.connectNow(uint16_t{19207}));
  EXPECT_TRUE(ext.waitForCommands(4, 20000));
  ZVDarwinNotifyCenter::Shared().RemoveEveryObserver(&announced);
}

TEST_F(PortTunnelTest, AllEightBusyFailsWithTheLastPortsError) {
  for (uint16_t port = 19200; port <= 19207; ++port) occupy(port);
  auto tunnel = portTunnel();
  kivo::test::ScopedLogLines logs;
  std::string error;
  EXPECT_FALSE(tunnel->startListenWithParams(&params_, &error));
  EXPECT_NE(error.find(std::strerror(EADDRINUSE)), std::string::npos) << error;
  // The text handed to the caller must be the very one logged for the last port, so an earlier
  // port's error would fail here.
  EXPECT_EQ(logs.Count("setSocketPort 19207 bind error: " + error), 1u);
}

// ---- Connection ----

TEST_F(TunnelTest, ConnectSendsVersionClockAnnexBAndSettingsInOrder) {
  makeTunnel();
  tunnel_->setIsAnnexB(true);  // nobody connected: stored only
  std::string error;
  ASSERT_TRUE(tunnel_->startListenWithParams(&params_, &error)) << error;
  // The extension announces itself and connects on the app's answer.
  BroadcastExtension& ext = makeExtension();
  ext.start();
  ASSERT_TRUE(ext.waitForCommands(4, 20000));
  EXPECT_EQ(ext.commandNumbers(), (std::vector<uint16_t>{30, 35, 40, 10}));
  const auto commands = ext.commands();
  Bytes version{'8', '.', '9', '.', '1', '0', '3', '7', '2'};
  version.resize(20, 0);
  EXPECT_EQ(commands[0].body, version);
  ASSERT_EQ(commands[1].body.size(), 8u);
  // The exact offset changes with the clock, so only its top byte is checked; 0xff there means a
  // small negative number in two's complement.
  EXPECT_EQ(commands[1].body[0], 0xff);  // negative offset
  EXPECT_EQ(commands[2].body, (Bytes{0, 1}));
  // Width 0x02d0 is 720, height 0x0610 is 1552 and bitrate 0x04b0 is 1200. Orientation, fps, gop
  // and stream type fit in the low byte of their fields.
  EXPECT_EQ(commands[3].body, (Bytes{0x02, 0xd0, 0x06, 0x10, 0, 6, 0, 15, 0, 2, 0x04, 0xb0, 0, 7}));
  EXPECT_EQ(ext.lastOrientation(), 6);
  EXPECT_TRUE(delegate_->waitFor([&] { return delegate_->connected == 1; }));
  EXPECT_EQ(tunnel_->encoderParams().cmd, 10);

  // A later change goes out at once.
  ZVC264TunnelEncodeParam changed = params_;
  changed.orientation = 3;
  tunnel_->updateEncoderParams(&changed);
  tunnel_->requestIFrame();
  ASSERT_TRUE(ext.waitForCommands(6, 20000));
  EXPECT_EQ(ext.commandNumbers(), (std::vector<uint16_t>{30, 35, 40, 10, 10, 5}));
  EXPECT_EQ(ext.lastOrientation(), 3);
}

TEST_F(TunnelTest, SecondConnectionReplacesFirstWithoutDisconnectReport) {
  BroadcastExtension& first = connected();
  BroadcastExtension& second = makeExtension();
  ASSERT_TRUE(second.connectNow());
  ASSERT_TRUE(second.waitForCommands(4, 20000));
  EXPECT_TRUE(kivo::test::WaitUntil([&] { return !first.isConnected(); }, kWait));
  // This packet acts as a marker. Once it has been delivered and the queue has drained, a
  // disconnect report posted earlier for the first connection would have been recorded too, so the
  // empty list below means something.
  ASSERT_TRUE(second.sendRaw(Packet(2, PcmPayload(48000, 1, 2048))));
  ASSERT_TRUE(delegate_->waitFor([&] { return delegate_->pcms.size() == 1; }));
  drainDelegateQueue();
  EXPECT_EQ(delegate_->read([&] { return delegate_->connected; }), 2);
  EXPECT_TRUE(delegate_->read([&] { return delegate_->disconnects.empty(); }));
}

TEST_F(TunnelTest, ParsesVideoAndPcmPacketsWithoutCopyingFrames) {
  BroadcastExtension& ext = connected();
  const uint64_t copiesBefore = ZVCNALMarshal::frameCopyCount();
  const Bytes frame{0, 0, 0, 2, 0x41, 0x9a};
  ASSERT_TRUE(ext.sendRaw(Packet(1, NalPayload(1, {}))));     // exactly 61 bytes
  ASSERT_TRUE(ext.sendRaw(Packet(1, NalPayload(0, frame))));
  ASSERT_TRUE(ext.sendRaw(Packet(2, PcmPayload(48000, 1, 2048, 9))));
  ASSERT_TRUE(delegate_->waitFor([&] { return delegate_->nals.size() == 2 && delegate_->pcms.size() == 1; }));
  auto nals = delegate_->read([&] { return delegate_->nals; });
  EXPECT_TRUE(nals[0]->nalData.empty());
  EXPECT_EQ(nals[0]->gopIndex, 11u);
  EXPECT_EQ(nals[1]->nalData, frame);
  EXPECT_EQ(nals[1]->nalType, 0);
  EXPECT_EQ(nals[1]->rotation, 3u);
  // Covers the whole path from socket to delegate: the frame must still lie in the buffer it was
  // read into.
  EXPECT_EQ(ZVCNALMarshal::frameCopyCount(), copiesBefore);
  auto pcm = delegate_->read([&] { return delegate_->pcms[0]; });
  ASSERT_EQ(pcm->audioData.size(), 2048u);
  EXPECT_EQ(pcm->audioData[0], 9);
}

TEST_F(TunnelTest, MalformedLengthsDisconnectThePeer) {
  struct Case {
    const char* what;
    Bytes header;
  };
  Bytes huge{1};
  // One more than each limit: 16777217 bytes for video, and 4105 for PCM, where 8 + 4096 is the
  // largest valid block. Only the five header bytes are sent, so the tunnel has to judge the
  // length without waiting for a payload.
  PutU32(huge, (16u << 20) + 1);
  Bytes bigPcm{2};
  PutU32(bigPcm, 4105);
  const Case cases[] = {{"video length 0", {1, 0, 0, 0, 0}},
                        {"pcm length 0", {2, 0, 0, 0, 0}},
                        {"video above 16 MiB", huge},
                        {"pcm above 4104", bigPcm}};
  int expectedDisconnects = 0;
  for (const Case& c : cases) {
    // The first round sets up the tunnel through connected(). Later rounds only add an extension,
    // which also shows that the tunnel keeps listening after it has dropped a peer.
    BroadcastExtension& ext = extensions_.empty() ? connected() : makeExtension();
    if (expectedDisconnects > 0) {
      ASSERT_TRUE(ext.connectNow()) << c.what;
      ASSERT_TRUE(ext.waitForCommands(4, 20000)) << c.what;
    }
    ASSERT_TRUE(ext.sendRaw(c.header)) << c.what;
    ++expectedDisconnects;
    // The count runs across all rounds, so a second report for an earlier peer would break the
    // match as well.
    EXPECT_TRUE(delegate_->waitFor([&] { return static_cast<int>(delegate_->disconnects.size()) == expectedDisconnects; }))
        << c.what;
    EXPECT_FALSE(delegate_->read([&] { return delegate_->disconnects.back(); })) << c.what;
    EXPECT_TRUE(kivo::test::WaitUntil([&] { return !ext.isConnected(); }, kWait)) << c.what;
  }
}

TEST_F(TunnelTest, UnknownTypeByteStopsReadingButKeepsTheConnection) {
  BroadcastExtension& ext = connected();
  kivo::test::ScopedLogLines logs;
  ASSERT_TRUE(ext.sendRaw({3}));
  // A valid packet right behind the unknown byte. It must stay undelivered, since without a known
  // type the tunnel cannot tell where the next packet starts.
  ASSERT_TRUE(ext.sendRaw(Packet(2, PcmPayload(48000, 1, 2048))));
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return logs.Count("[ZVCMediaStreamIPCTunnel] didReadData wrong type!") == 1; },
                                    kWait));
  EXPECT_TRUE(ext.isConnected());
  // Closing from the extension side is still noticed; nothing was delivered.
  ext.disconnect();
  ASSERT_TRUE(delegate_->waitFor([&] { return delegate_->disconnects.size() == 1; }));
  drainDelegateQueue();
  EXPECT_TRUE(delegate_->read([&] { return delegate_->pcms.empty(); }));
}

TEST_F(TunnelTest, PauseResumeStopCommandsAndDroppedPackets) {
  BroadcastExtension& ext = connected();
  kivo::test::ScopedLogLines logs;
  // The calls without effect are checked at the end: the command list there holds exactly one 15
  // and one 16.
  tunnel_->resume();  // running: nothing sent
  tunnel_->pause();
  tunnel_->pause();  // paused already: nothing sent
  EXPECT_EQ(tunnel_->status(), ZVCMediaStreamIPCTunnel::kStatusPaused);

  // Dropped while paused; the malformed block after it marks when it was read.
  ASSERT_TRUE(ext.sendRaw(Packet(2, PcmPayload(48000, 1, 2048, 1))));
  // 8 + 2049 = 2057 bytes lies within the length limit, so the connection survives and the block
  // gets as far as the size check. The logged value is the 2049 sample bytes.
  ASSERT_TRUE(ext.sendRaw(Packet(2, PcmPayload(48000, 1, 2049))));
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return logs.Count("handlePCMData length invalidate! value:2049") == 1; }, kWait));
  drainDelegateQueue();

  tunnel_->resume();
  ASSERT_TRUE(ext.sendRaw(Packet(2, PcmPayload(48000, 1, 2048, 2))));
  ASSERT_TRUE(delegate_->waitFor([&] { return delegate_->pcms.size() == 1; }));
  // Seed 2 is the block sent after resume; a 1 here would mean that the paused block had been kept
  // and delivered late.
  EXPECT_EQ(delegate_->read([&] { return delegate_->pcms[0]->audioData[0]; }), 2);
  // Only a running tunnel reports the malformed block.
  EXPECT_EQ(logs.Count("handlePCMData error:"), 0u);

  tunnel_->stop();
  ASSERT_TRUE(ext.waitForCommands(7, 20000));
  EXPECT_EQ(ext.commandNumbers(), (std::vector<uint16_t>{30, 35, 40, 10, 15, 16, 20}));
  EXPECT_EQ(tunnel_->status(), ZVCMediaStreamIPCTunnel::kStatusStopped);
  // Closing the listening socket ends the link with a socket report.
  ASSERT_TRUE(delegate_->waitFor([&] { return !delegate_->disconnects.empty(); }));
  EXPECT_FALSE(delegate_->read([&] { return delegate_->disconnects[0]; }));
  EXPECT_TRUE(kivo::test::WaitUntil([&] { return !ext.isConnected(); }, kWait));
}

TEST_F(TunnelTest, FinishNoticeReportsStopByUser) {
  BroadcastExtension& ext = connected();
  ext.postFinish();
  ASSERT_TRUE(delegate_->waitFor([&] { return !delegate_->disconnects.empty(); }));
  EXPECT_TRUE(delegate_->read([&] { return delegate_->disconnects[0]; }));
  // Read right after the report without waiting, so the tunnel has to stop listening before it
  // tells the delegate.
  EXPECT_FALSE(tunnel_->serverSocket()->isListening());
}

TEST_F(TunnelTest, ExtensionProgramConnectsFromAnotherProcess) {
  makeTunnel();
  std::string error;
  ASSERT_TRUE(tunnel_->startListenWithParams(&params_, &error)) << error;
  kivo::test::ChildProcess child;
  const std::string out = dir_.file("ext.out");
  // The child does not share this process's settings, so the data root and notification folder are
  // passed along; otherwise the two sides would not find each other. Three seconds at 10 fps give
  // about 30 frames, well above the five waited for.
  ASSERT_TRUE(child.Start({KIVO_BROADCAST_EXT_BIN, "--app-bundle-id", kBundleId, "--app-group", kGroup, "--data-root",
                           dir_.path(), "--notify-dir", dir_.path() + "/n", "--seconds", "3", "--fps", "10",
                           "--width", "320", "--height", "240"},
                          out, dir_.file("ext.err")));
  // Frames x264 encoded in the other process and PCM blocks of its tone.
  EXPECT_TRUE(delegate_->waitFor([&] { return delegate_->nals.size() >= 5 && delegate_->pcms.size() >= 10; }));
  // Its finish notice ends the share as the user's stop.
  EXPECT_TRUE(delegate_->waitFor([&] { return !delegate_->disconnects.empty(); }));
  const auto status = child.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << kivo::test::ReadText(dir_.file("ext.err"));
  EXPECT_NE(kivo::test::ReadText(out).find("commands: 30 35 40 10"), std::string::npos) << kivo::test::ReadText(out);
  EXPECT_EQ(delegate_->read([&] { return delegate_->connected; }), 1);
  EXPECT_TRUE(delegate_->read([&] { return delegate_->disconnects[0]; }));
  auto nals = delegate_->read([&] { return delegate_->nals; });
  EXPECT_EQ(nals[0]->nalType, 0);
  EXPECT_GT(nals[0]->nalData.size(), 100u);
  auto pcm = delegate_->read([&] { return delegate_->pcms[0]; });
  EXPECT_EQ(pcm->sampleRate, 48000);
  EXPECT_EQ(pcm->audioData.size(), 2048u);
}

// ---- Peer check ----

class PeerCheckDelegate : public kivo::platform::ZVAsyncSocketDelegate {
 public:
  // Runs on the looper's thread, hence the lock. Keeping the socket in the list lets the test
  // disconnect it at the end.
  void socketDidAcceptNewSocket(kivo::platform::ZVAsyncSocket*,
                                const std::shared_ptr<kivo::platform::ZVAsyncSocket>& s) override {
    std::lock_guard<std::mutex> lock(mutex);
    accepted.push_back(s);
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return accepted.size();
  }
  std::mutex mutex;
  std::vector<std::shared_ptr<kivo::platform::ZVAsyncSocket>> accepted;
};

// Connects from a child running as `uid`; true when the server closed the
// connection without sending anything.
bool ConnectAsUid(const std::string& path, uid_t uid) {
  const pid_t child = fork();
  if (child == 0) {
    // The group must change first: once the user id is no longer root, setgid() would be refused.
    // The child leaves through _exit() throughout, so it never runs the test program's exit
    // handlers. Codes 3, 4 and 5 stand for a failed switch, a failed connect, and data or a
    // timeout.
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(4);
    // Without a limit, a server that accepted the peer and stayed silent would block the child,
    // and the parent's waitpid(), forever. On timeout recv() gives -1, not the 0 of an orderly
    // close.
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char byte;
    _exit(recv(fd, &byte, 1, 0) == 0 ? 0 : 5);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(AsyncSocketPeerTest, PeerOfAnotherUserIsRefusedAtAccept) {
  if (getuid() != 0) GTEST_SKIP() << "switching uid needs root";
  kivo::test::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);  // lets the other user reach the socket
  auto looper = std::make_shared<ZVCIOLooper>("peer.check", true);
  looper->Start();
  auto delegate = std::make_shared<PeerCheckDelegate>();
  auto server = kivo::platform::ZVAsyncSocket::Create(delegate, looper);
  const std::string path = dir.file("s");
  std::string error;
  ASSERT_TRUE(server->acceptOnUrl(path, &error)) << error;
  // Connecting needs write permission on the socket file. With folder and file open to everyone, a
  // refusal can only come from the check at accept.
  ASSERT_EQ(chmod(path.c_str(), 0777), 0);
  kivo::test::ScopedLogLines logs;

  EXPECT_TRUE(ConnectAsUid(path, 65534));
  EXPECT_EQ(delegate->count(), 0u);
  EXPECT_EQ(logs.Count("refused a peer of another user (uid 65534)"), 1u);

  // The same user is accepted.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_TRUE(kivo::test::WaitUntil([&] { return delegate->count() == 1; }, kWait));
  close(fd);
  for (auto& s : delegate->accepted) s->disconnect();
  server->disconnect();
  // Closing may finish on the looper after disconnect() has returned, so the looper is stopped
  // only once the server no longer listens.
  EXPECT_TRUE(kivo::test::WaitUntil([&] { return !server->isListening(); }, kWait));
  looper->Stop();
}

}  // namespace
}  // namespace zvmorvik
