/*
 * Turns one accepted socket into a two-way link: small framed commands go out, and a chain of
 * sized reads brings typed media packets in. The marshal classes convert between payload bytes and
 * packet records, and the tunnel owns the sockets, the looper and the notification observers. Each
 * finished read requests the next one, and a parsed packet is posted to the delegate queue, where
 * the status is checked before delivery. The mutex guards the delegate, the encoder settings and
 * the current connection, while the status and the annex-B flag are atomics. The factory must run
 * first, then listening; accepting a connection sends the stored state and requests the first
 * read.
 */
#include "pipeline/zvc_media_stream_ipc_tunnel.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

#include "base/log/zvc_log.h"
#include "base/loop/io_looper.h"
#include "base/time/zvc_time.h"
#include "pipeline/zvc_darwin_notification_center.h"
#include "platform/app_group.h"
#include "platform/dispatch_queue.h"
#include "platform/system_log.h"

#define TUNNEL_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace zvmorvik {

using kivo::platform::ZVAsyncSocket;
using kivo::platform::ZVMemoryOwner;

namespace {

// Seconds from 1970-01-01 to 2001-01-01, the epoch of the absolute time the
// extension stamps its frames with.
constexpr int64_t kAbsoluteEpochOffsetMs = 978307200000LL;

// Counts for the whole process, across tunnels. Relaxed increments are enough because no other
// data depends on the order.
std::atomic<uint64_t> gFrameCopies{0};

// High byte first, so 0x1234 is appended as 0x12, 0x34. The cast keeps only the low eight bits of
// the shifted value.
void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  // The shift runs 24, 16, 8, 0 and must be signed: the loop ends when it reaches -8, which an
  // unsigned counter could not represent.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Each high byte is widened to unsigned before its shift; a plain byte would be promoted to int,
// and a value from 0x80 up shifted by 24 would reach the sign bit. The caller guarantees four
// readable bytes.
uint32_t GetU32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint64_t GetU64(const uint8_t* p) { return (static_cast<uint64_t>(GetU32(p)) << 32) | GetU32(p + 4); }

// The length-prefixed frame of a message body.
std::vector<uint8_t> Framed(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out;
  out.reserve(4 + body.size());
  // The prefix counts the body only, not its own four bytes: command 5 alone becomes 00 00 00 02
  // 00 05.
  PutU32(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Fills the packet's fields from the 60-byte trailer.
void ReadTrailer(ZVSNALPacket& packet, const uint8_t* t) {
  // Six 64-bit fields fill offsets 0 to 47 and three 32-bit fields offsets 48 to 59. The order
  // must match the writes in dataFromZVSNALPacket, and both callers check the length before coming
  // here.
  packet.gopIndex = GetU64(t);
  packet.gopFrameIndex = GetU64(t + 8);
  packet.frameIndex = GetU64(t + 16);
  packet.refFrameIndex = GetU64(t + 24);
  packet.pts = GetU64(t + 32);
  packet.dts = GetU64(t + 40);
  packet.codecId = GetU32(t + 48);
  packet.streamType = GetU32(t + 52);
  packet.rotation = GetU32(t + 56);
}

}  // namespace

uint16_t ZVCTunnelImageOrientation(int64_t homeOrientation) {
  switch (homeOrientation) {
    case 0:
      return 6;
    case 1:
      return 3;
    case 2:
      return 8;
    default:
      return 1;
  }
}

// ---- ZVCNALMarshal ----

std::vector<uint8_t> ZVCNALMarshal::dataFromZVSNALPacket(const ZVSNALPacket& packet) {
  std::vector<uint8_t> out;
  // The minimum is the type byte plus the trailer, so a 100-byte frame gives 161 bytes. The packet
  // type byte and the 32-bit length that precede a payload on the wire are not added here.
  out.reserve(kMinPayloadBytes + packet.nalData.size());
  out.push_back(static_cast<uint8_t>(packet.nalType));
  out.insert(out.end(), packet.nalData.begin(), packet.nalData.end());
  PutU64(out, packet.gopIndex);
  PutU64(out, packet.gopFrameIndex);
  PutU64(out, packet.frameIndex);
  PutU64(out, packet.refFrameIndex);
  PutU64(out, packet.pts);
  PutU64(out, packet.dts);
  PutU32(out, packet.codecId);
  PutU32(out, packet.streamType);
  PutU32(out, packet.rotation);
  return out;
}

ZVSNALPacketPtr ZVCNALMarshal::nalPacketFromData(const uint8_t* data, size_t length) {
  if (!data || length < kMinPayloadBytes) return nullptr;
  auto packet = std::make_shared<ZVSNALPacket>();
  packet->nalType = data[0];
  // The length check above keeps this subtraction from wrapping. A length of 161 gives n = 100:
  // the frame is at offsets 1 to 100 and the trailer starts at 101. A length of exactly 61 gives a
  // packet with an empty frame.
  const size_t n = length - kMinPayloadBytes;
  packet->nalData.assign(data + 1, data + 1 + n);
  gFrameCopies.fetch_add(1, std::memory_order_relaxed);
  ReadTrailer(*packet, data + 1 + n);
  return packet;
}

ZVSNALPacketPtr ZVCNALMarshal::nalPacketFromData(uint8_t firstByte, ZVMemoryOwner memoryOwner) {
  // One is added because the first byte was read separately and is not in the buffer. The smallest
  // accepted buffer is therefore 60 bytes, all trailer.
  if (!memoryOwner || memoryOwner->size() + 1 < kMinPayloadBytes) return nullptr;
  auto packet = std::make_shared<ZVSNALPacket>();
  packet->nalType = firstByte;
  const size_t n = memoryOwner->size() - kTrailerBytes;
  // Must come before the move below, which takes the bytes away from the owner.
  ReadTrailer(*packet, memoryOwner->data() + n);
  // The owner is a by-value parameter, so the count is 1 only if the caller moved its reference in
  // and nobody else holds one. With another holder, moving the bytes out would empty a buffer
  // still in use.
  if (memoryOwner.use_count() == 1) {
    // The read buffer becomes the frame: the trailer is cut off, the bytes stay.
    packet->nalData = std::move(*memoryOwner);
    // Shrinking a vector keeps its storage, so the frame bytes are not copied here.
    packet->nalData.resize(n);
  } else {
    packet->nalData.assign(memoryOwner->begin(), memoryOwner->begin() + static_cast<std::ptrdiff_t>(n));
    gFrameCopies.fetch_add(1, std::memory_order_relaxed);
  }
  return packet;
}

uint64_t ZVCNALMarshal::frameCopyCount() { return gFrameCopies.load(); }

// ---- ZVCPCMMarshal ----

bool ZVCPCMMarshal::validatePCMParams(int32_t sampleRate, int32_t channels) {
  // A zero rate does not return at once, so a bad channel count is logged in the same call; the
  // last line then rejects the rate.
  if (sampleRate == 0) {
    kivo::platform::SystemLog("[ZVCMediaStreamIPCTunnel] validatePCMParams sampleRate invalidate! value:%d", sampleRate);
  }
  // The cast folds negative counts into the same test: -1 becomes 4294967295 and is refused like
  // 3.
  if (static_cast<uint32_t>(channels) >= 3) {
    kivo::platform::SystemLog("[ZVCMediaStreamIPCTunnel] validatePCMParams channels invalidate! value:%d", channels);
    return false;
  }
  return sampleRate != 0;
}

std::shared_ptr<ZVSAudioPacket> ZVCPCMMarshal::audioPacketFromData(const uint8_t* data, size_t length) {
  // More than eight bytes are needed so that both header fields can be read and the later length -
  // 8 is at least 1.
  if (!data || length <= 8) {
    TUNNEL_LOG(kLevelError, "[ZVCMediaStreamIPCTunnel] handlePCMData data length invalidate! length:%ld",
               static_cast<long>(length));
    return nullptr;
  }
  const auto sampleRate = static_cast<int32_t>(GetU32(data));
  const auto channels = static_cast<int32_t>(GetU32(data + 4));
  if (!validatePCMParams(sampleRate, channels)) {
    TUNNEL_LOG(kLevelError, "[ZVCMediaStreamIPCTunnel] handlePCMData param invalidate!");
    return nullptr;
  }
  // Both sizes include the 8-byte header: 8 + 2048 and 8 + 4096. The log line prints the size
  // without the header, so a payload of 1000 bytes is reported as 992.
  if (length != 2056 && length != 4104) {
    TUNNEL_LOG(kLevelError, "[ZVCMediaStreamIPCTunnel] handlePCMData length invalidate! value:%ld",
               static_cast<long>(length - 8));
    return nullptr;
  }
  auto packet = std::make_shared<ZVSAudioPacket>();
  packet->sampleRate = sampleRate;
  packet->channelsPerSample = channels;
  packet->audioData = ZVCopyOnWriteBuffer(data + 8, length - 8);
  packet->packetType = 6;
  packet->bitsPerChannel = 16;
  return packet;
}

// ---- Messages ----

std::vector<uint8_t> ZVCMediaStreamIPCTunnel::commandMessage(uint16_t cmd) {
  std::vector<uint8_t> body;
  PutU16(body, cmd);
  return Framed(body);
}

std::vector<uint8_t> ZVCMediaStreamIPCTunnel::versionMessage(const char* version) {
  std::vector<uint8_t> body;
  PutU16(body, kCmdVersion);
  // Zero-filled, so a short version is padded and a null one is sent as 20 zeros. The body is 22
  // bytes whatever the text, and strnlen stops the read of the source at the field size.
  char text[20] = {};
  // At most 20 bytes; a text of 20 or more has no terminating zero.
  if (version) std::memcpy(text, version, strnlen(version, sizeof(text)));
  body.insert(body.end(), text, text + sizeof(text));
  return Framed(body);
}

std::vector<uint8_t> ZVCMediaStreamIPCTunnel::clockOffsetMessage(int64_t offsetMs) {
  std::vector<uint8_t> body;
  PutU16(body, kCmdClockOffset);
  // The cast keeps the two's complement bits, so a negative offset survives the trip: -1 is sent
  // as eight 0xFF bytes.
  PutU64(body, static_cast<uint64_t>(offsetMs));
  return Framed(body);
}

std::vector<uint8_t> ZVCMediaStreamIPCTunnel::annexBMessage(bool annexB) {
  std::vector<uint8_t> body;
  PutU16(body, kCmdAnnexB);
  // The flag takes a full 16-bit field, which makes the body four bytes.
  PutU16(body, annexB ? 1 : 0);
  return Framed(body);
}

std::vector<uint8_t> ZVCMediaStreamIPCTunnel::encoderParamsMessage(const ZVC264TunnelEncodeParam& p) {
  std::vector<uint8_t> body;
  // The list order is the wire order, giving a 16-byte body. The command is taken from the struct
  // as it stands, so the caller must have set it, as updateEncoderParams does.
  for (uint16_t v : {p.cmd, p.width, p.height, p.orientation, p.fps, p.gop, p.bitrate, p.streamType}) PutU16(body, v);
  return Framed(body);
}

int64_t ZVCMediaStreamIPCTunnel::absoluteTimeMs() {
  // Read from the wall clock, so the result moves when the system time is changed.
  const int64_t unixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  return unixMs - kAbsoluteEpochOffsetMs;
}

int64_t ZVCMediaStreamIPCTunnel::clockOffsetMs() {
  // Adding this offset to an absolute time gives the time on the PTS clock. With a PTS clock of
  // 5000 and an absolute time of 8000 the offset is -3000, and a frame stamped 8040 maps to 5040.
  return static_cast<int64_t>(zvf_generatePTS_ms()) - absoluteTimeMs();
}

// ---- Life cycle ----

std::shared_ptr<ZVCMediaStreamIPCTunnel> ZVCMediaStreamIPCTunnel::initWithAppGroup(
    const std::optional<std::string>& appGroup, std::weak_ptr<ZVCMediaStreamIPCTunnelDelegate> delegate,
    std::shared_ptr<kivo::platform::DispatchQueue> delegateQueue, NotificationBlock onStarted,
    NotificationBlock onPaused, NotificationBlock onResumed, NotificationBlock onFinished) {
  // Built in two steps because init needs weak_from_this, which yields nothing until a shared_ptr
  // owns the object.
  auto tunnel = std::make_shared<ZVCMediaStreamIPCTunnel>(Passkey{}, std::move(delegate), std::move(delegateQueue));
  tunnel->init(appGroup, std::move(onStarted), std::move(onPaused), std::move(onResumed), std::move(onFinished));
  return tunnel;
}

ZVCMediaStreamIPCTunnel::ZVCMediaStreamIPCTunnel(Passkey, std::weak_ptr<ZVCMediaStreamIPCTunnelDelegate> delegate,
                                                 std::shared_ptr<kivo::platform::DispatchQueue> delegateQueue)
    : delegateQueue_(delegateQueue ? std::move(delegateQueue)
                                   : kivo::platform::DispatchQueue::Global(
                                         kivo::platform::DispatchQueue::GlobalKind::kDefault)),
      delegate_(std::move(delegate)) {}

void ZVCMediaStreamIPCTunnel::init(const std::optional<std::string>& appGroup, NotificationBlock onStarted,
                                   NotificationBlock onPaused, NotificationBlock onResumed,
                                   NotificationBlock onFinished) {
  if (auto container = kivo::platform::ZVAppGroup::containerPath(appGroup)) {
    // The file name has 12 characters, so a container path of 92 bytes still passes (104 < 105)
    // and one of 93 switches to TCP. Without a container neither the path nor the port flag is
    // set, and listening later fails.
    if (container->size() + std::strlen(kSocketFileName) < kMaxSocketPathLength) {
      socketURL_ = *container + "/" + kSocketFileName;
    } else {
      TUNNEL_LOG(kLevelError, "[ZVCMediaStreamIPCTunnel] domain socket path is too long, switching to port");
      usePort_ = true;
    }
  } else {
    TUNNEL_LOG(kLevelError, "[ZVCMediaStreamIPCTunnel] invalid domain socket path: %s",
               appGroup ? appGroup->c_str() : "<NULL>");
  }
  receivedSocketQueue_ = std::make_shared<ZVCIOLooper>("com.brelsen.kivo.receiver", true);
  receivedSocketQueue_->Start();
  std::weak_ptr<ZVCMediaStreamIPCTunnel> weak = weak_from_this();
  serverSocket_ = ZVAsyncSocket::Create(std::weak_ptr<kivo::platform::ZVAsyncSocketDelegate>(weak_from_this()),
                                        receivedSocketQueue_);
  // Running from the start, so the first packets after a connection are delivered without a call
  // to resume.
  status_.store(kStatusRunning);
  center_ = ZVCDarwinNotificationCenter::create();

  auto logReceived = [](const std::string& name) {
    TUNNEL_LOG(kLevelInfo, "[ZVCMediaStreamIPCTunnel] received %s", name.c_str());
  };
  // An extension launched after listening began has missed the first announcement, so it is
  // repeated here. The caller's block runs after the tunnel's own step, and also when the tunnel
  // is already gone.
  center_->addObserverWithName(kExtensionStarted, [weak, logReceived, onStarted](const std::string& name) {
    logReceived(name);
    if (auto self = weak.lock()) self->tellSocketInfoToClient();
    if (onStarted) onStarted(name);
  });
  center_->addObserverWithName(kExtensionPaused, [logReceived, onPaused](const std::string& name) {
    logReceived(name);
    if (onPaused) onPaused(name);
  });
  center_->addObserverWithName(kExtensionResumed, [logReceived, onResumed](const std::string& name) {
    logReceived(name);
    if (onResumed) onResumed(name);
  });
  // The finish is handled by the tunnel first, which closes the listening socket and queues the
  // report to the delegate, before the caller's block runs.
  center_->addObserverWithName(kExtensionFinish, [weak, logReceived, onFinished](const std::string& name) {
    logReceived(name);
    if (auto self = weak.lock()) self->onReplayKitRequestStop();
    if (onFinished) onFinished(name);
  });
}

ZVCMediaStreamIPCTunnel::~ZVCMediaStreamIPCTunnel() {
  TUNNEL_LOG(kLevelInfo, "[ZVCMediaStreamIPCTunnel] dealloc %p", static_cast<void*>(this));
  // Null when init never ran. Observers go first, so that no notification starts new work while
  // the sockets are being taken down.
  if (center_) {
    for (const char* name : {kExtensionPaused, kExtensionResumed, kExtensionFinish, kExtensionStarted}) {
      center_->removeObserverWithName(std::string(name));
    }
  }
  std::shared_ptr<ZVAsyncSocket> client;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    client = std::move(clientSocket_);
  }
  // Each delegate is cleared before the socket is released, so that closing it does not call back
  // into an object being destroyed. The connection was moved to a local first, which lets both
  // sockets share this loop without holding the mutex.
  for (auto* socket : {&serverSocket_, &client}) {
    if (!*socket) continue;
    (*socket)->setDelegate({});
    socket->reset();  // closes the descriptor
  }
  // Stopped last, because the sockets were created on this looper.
  if (receivedSocketQueue_) receivedSocketQueue_->Stop();
}

void ZVCMediaStreamIPCTunnel::setDelegate(std::weak_ptr<ZVCMediaStreamIPCTunnelDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<ZVCMediaStreamIPCTunnelDelegate> ZVCMediaStreamIPCTunnel::delegate() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The strong reference keeps the delegate alive for the length of the caller's use; it is null
  // once the delegate is gone.
  return delegate_.lock();
}

std::shared_ptr<ZVAsyncSocket> ZVCMediaStreamIPCTunnel::clientSocket() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy of the pointer, so the caller can go on using the socket without the lock even
  // if a new connection replaces it meanwhile.
  return clientSocket_;
}

ZVC264TunnelEncodeParam ZVCMediaStreamIPCTunnel::encoderParams() {
  std::lock_guard<std::mutex> lock(mutex_);
  return encoderParams_;
}

void ZVCMediaStreamIPCTunnel::postToDelegate(
    std::function<void(ZVCMediaStreamIPCTunnel*, ZVCMediaStreamIPCTunnelDelegate*)> call) {
  std::weak_ptr<ZVCMediaStreamIPCTunnel> weak = weak_from_this();
  // The delegate is looked up when the block runs, not when it is posted, so a change made in
  // between takes effect. The weak reference means a queued call does not prolong the tunnel's
  // life; it is dropped instead.
  delegateQueue_->Async([weak, call = std::move(call)] {
    auto self = weak.lock();
    if (!self) return;
    if (auto d = self->delegate()) call(self.get(), d.get());
  });
}

// ---- Listening ----

bool ZVCMediaStreamIPCTunnel::startListenWithParams(const ZVC264TunnelEncodeParam* params, std::string* error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Null keeps the settings already stored. The command is overwritten on the next line whatever
    // the caller's struct holds.
    if (params) encoderParams_ = *params;
    encoderParams_.cmd = kCmdEncoderParams;
  }
  // Stays empty on success, and the return value is derived from that.
  std::string failure;
  if (socketURL_) {
    if (serverSocket_->acceptOnUrl(*socketURL_, &failure)) {
      TUNNEL_LOG(kLevelInfo, "[ZVCMediaStreamIPCTunnel] setSocketURL success: %s", socketURL_->c_str());
      tellSocketInfoToClient();
    } else {
      TUNNEL_LOG(kLevelError, "[ZVCMediaStreamIPCTunnel] setSocketURL failed: %s %s", socketURL_->c_str(),
                 failure.c_str());
    }
  } else if (!usePort_) {
    // Without a usable app-group container there is no private folder for
    // the socket; loopback TCP would accept any local process.
    failure = "no app group container for the socket";
  } else {
    for (uint16_t i = 0; i < kPortCount; ++i) {
      const uint16_t port = kFirstPort + i;
      // Cleared for each port so that an earlier failure does not outlive a later success: with
      // 19200 taken and 19201 free, the result is true and the error is empty. If all eight fail,
      // the last port's error is returned.
      failure.clear();
      if (serverSocket_->acceptOnInterface(listenInterface_, port, &failure)) {
        TUNNEL_LOG(kLevelInfo, "[ZVCMediaStreamIPCTunnel] setSocketPort success: %u", port);
        tellSocketInfoToClient();
        break;
      }
      TUNNEL_LOG(kLevelError, "[ZVCMediaStreamIPCTunnel] setSocketPort %u bind error: %s", port, failure.c_str());
    }
  }
  // Also written on success, where it clears old text in the caller's string.
  if (error) *error = failure;
  TUNNEL_LOG(kLevelInfo, "[ZVCMediaStreamIPCTunnel] startListenWithParams error: %s", failure.c_str());
  return failure.empty();
}

void ZVCMediaStreamIPCTunnel::tellSocketInfoToClient() {
  if (socketURL_) {
    center_->postNotificationName(kServerStarted);
    return;
  }
  const uint16_t port = serverSocket_ ? serverSocket_->localPort() : 0;
  // The port travels inside the notification name, for example ZVBroadcastExtensionPort19201. A
  // port of 0 means there is nothing to connect to and is not announced.
  if (port != 0) center_->postNotificationName(kPortPrefix + std::to_string(port));
}

// ---- Commands ----

void ZVCMediaStreamIPCTunnel::send(std::vector<uint8_t> message) {
  // Without a connection the message is dropped, not queued. The annex-B flag and the encoder
  // settings are kept in members and sent when a connection is accepted.
  if (auto client = clientSocket()) client->writeData(std::move(message), 0);
}

void ZVCMediaStreamIPCTunnel::updateEncoderParams(const ZVC264TunnelEncodeParam* params) {
  ZVC264TunnelEncodeParam stored;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Null means send the stored settings again, which the accept path uses. The copy is taken
    // under the lock, so the message is built from one consistent set and the write happens
    // outside it.
    if (params) encoderParams_ = *params;
    encoderParams_.cmd = kCmdEncoderParams;
    stored = encoderParams_;
  }
  auto client = clientSocket();
  if (!client) return;
  TUNNEL_LOG(kLevelInfo, "[ZVCMediaStreamIPCTunnel] %p <-> %p enc_param: %ux%u@%u fps:%u gop:%u bitrate:%u",
             static_cast<void*>(this), static_cast<void*>(client.get()), stored.width, stored.height,
             stored.orientation, stored.fps, stored.gop, stored.bitrate);
  client->writeData(encoderParamsMessage(stored), 0);
}

void ZVCMediaStreamIPCTunnel::setIsAnnexB(bool annexB) {
  // The exchange stores and compares in one step, so when two threads set the same new value only
  // one of them sends it.
  if (isAnnexB_.exchange(annexB) == annexB) return;
  send(annexBMessage(annexB));
}

void ZVCMediaStreamIPCTunnel::requestIFrame() { send(commandMessage(kCmdRequestIFrame)); }

void ZVCMediaStreamIPCTunnel::pause() {
  // Running on the delegate queue orders the status change with the delivery blocks, which test it
  // there. Calling this again while paused sends no second command.
  delegateQueue_->SyncRun([this] {
    if (status_.load() != kStatusPaused) send(commandMessage(kCmdPause));
    status_.store(kStatusPaused);
  });
}

void ZVCMediaStreamIPCTunnel::resume() {
  delegateQueue_->SyncRun([this] {
    // The command goes out only when leaving the paused state; resuming a running tunnel sends
    // nothing.
    if (status_.load() == kStatusPaused) {
      auto client = clientSocket();
      TUNNEL_LOG(kLevelInfo, "[ZVCMediaStreamIPCTunnel] %p <-> %p resume", static_cast<void*>(this),
                 static_cast<void*>(client.get()));
      send(commandMessage(kCmdResume));
    }
    status_.store(kStatusRunning);
  });
}

void ZVCMediaStreamIPCTunnel::stop() {
  delegateQueue_->SyncRun([this] {
    auto client = clientSocket();
    TUNNEL_LOG(kLevelInfo, "[ZVCMediaStreamIPCTunnel] %p <-> %p stop", static_cast<void*>(this),
               static_cast<void*>(client.get()));
    // Removed before the stop command, because the extension's finish notification would otherwise
    // run onReplayKitRequestStop and report an end by the user.
    center_->removeObserverWithName(std::string(kExtensionFinish));
    center_->removeObserverWithName(std::string(kExtensionStarted));
    // Must be queued before the connection is told to close after writing, or the extension would
    // not get it. The stopped status then makes packets still waiting on the delegate queue fall
    // away.
    send(commandMessage(kCmdStop));
    status_.store(kStatusStopped);
    serverSocket_->disconnectAfterWriting();
    // The owner usually drops the tunnel right after: the connection keeps
    // itself until the stop command is out, then closes.
    if (client) client->disconnectAfterWriting();
  });
}

void ZVCMediaStreamIPCTunnel::onReplayKitRequestStop() {
  auto client = clientSocket();
  TUNNEL_LOG(kLevelInfo, "[ZVCMediaStreamIPCTunnel] %p <-> %p onReplayKitRequestStop", static_cast<void*>(this),
             static_cast<void*>(client.get()));
  // Cleared before the disconnect, so that closing the listening socket does not also reach
  // socketDidDisconnect and report a second end with byUser false.
  serverSocket_->setDelegate({});
  serverSocket_->disconnect();
  // A strong reference, unlike in postToDelegate: the final report still arrives if the owner
  // drops the tunnel before the block runs.
  std::shared_ptr<ZVCMediaStreamIPCTunnel> self = shared_from_this();
  delegateQueue_->Async([self] {
    if (auto d = self->delegate()) d->onTunnelDisconnected(self.get(), true);
  });
}

// ---- Socket events (receive looper) ----

void ZVCMediaStreamIPCTunnel::socketDidAcceptNewSocket(ZVAsyncSocket* /*sock*/,
                                                       const std::shared_ptr<ZVAsyncSocket>& newSocket) {
  TUNNEL_LOG(kLevelInfo, "[ZVCMediaStreamIPCTunnel] didAcceptNewSocket: %p", static_cast<void*>(newSocket.get()));
  std::shared_ptr<ZVAsyncSocket> previous;
  {
    // The tunnel serves one connection at a time and the newest wins. The swap is done under the
    // lock and the old connection is closed outside it. It must precede updateEncoderParams below,
    // which sends to the stored connection.
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::move(clientSocket_);
    clientSocket_ = newSocket;
  }
  if (previous) {
    // Cleared first, so the replaced connection reports no disconnect.
    previous->setDelegate({});
    previous->disconnect();
  }
  // Turns off the delay that TCP uses to gather small writes, so short commands leave at once. A
  // failure is only logged and the connection goes on.
  newSocket->performBlock([](int fd) {
    const int on = 1;
    if (fd < 0 || setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
      kivo::platform::SystemLog("[ProcessDelay] TCP_NODELAY");
    }
  });
  postToDelegate([](ZVCMediaStreamIPCTunnel* self, ZVCMediaStreamIPCTunnelDelegate* d) { d->onTunnelConnected(self); });
  const char* version = zvf_get_sdk_version();
  TUNNEL_LOG(kLevelInfo, "[ZVCMediaStreamIPCTunnel] %p <-> %p ver: %s", static_cast<void*>(this),
             static_cast<void*>(newSocket.get()), version);
  newSocket->writeData(versionMessage(version), 0);
  newSocket->writeData(clockOffsetMessage(clockOffsetMs()), 0);
  newSocket->writeData(annexBMessage(isAnnexB_.load()), 0);
  updateEncoderParams(nullptr);
  // Starts the read chain; without this first request no packet would be read from the connection.
  newSocket->readDataToLength(1, kTagType);
}

// A small state machine in which the tag names the part just read. A video payload of 161 bytes
// arrives as reads of 1 (type), 4 (length), 1 (first byte) and 160 (rest), after which the next
// type byte is requested. The cases that return have requested their own next read or ended the
// chain, and those that break share the request at the end.
void ZVCMediaStreamIPCTunnel::socketDidReadData(ZVAsyncSocket* sock, ZVMemoryOwner data, long tag) {
  if (!data || data->empty()) return;
  const uint8_t* bytes = data->data();
  switch (tag) {
    case kTagType:
      if (bytes[0] == 1) {
        sock->readDataToLength(4, kTagNalLength);
      } else if (bytes[0] == 2) {
        sock->readDataToLength(4, kTagPcmLength);
      } else {
        TUNNEL_LOG(kLevelError, "[ZVCMediaStreamIPCTunnel] didReadData wrong type!");
      }
      return;
    case kTagNalLength: {
      const uint32_t length = GetU32(bytes);
      // Tested before the payload is requested, so a wrong length does not size a read. The limit
      // is 16777216 bytes, itself still accepted.
      if (length == 0 || length > kMaxNalPayloadBytes) {
        TUNNEL_LOG(kLevelError, "[ZVCMediaStreamIPCTunnel] video payload length %u refused, disconnecting", length);
        sock->disconnect();
        return;
      }
      nalLength_ = length;
      // The first byte is read alone so that the rest lands in a buffer that begins with the frame
      // bytes and can become the frame without a copy. A payload too short to parse, say 40 bytes,
      // is still read whole, which keeps the stream aligned on the next type byte.
      sock->readDataToLength(length < ZVCNALMarshal::kMinPayloadBytes ? length : 1,
                             length < ZVCNALMarshal::kMinPayloadBytes ? kTagNalShort : kTagNalType);
      return;
    }
    case kTagNalType:
      nalFirstByte_ = bytes[0];
      sock->readDataToLength(nalLength_ - 1, kTagNalRest);
      return;
    case kTagNalRest:
      // Moving the buffer gives up this function's reference, which the takeover without a copy
      // depends on. The bytes pointer must not be used after this.
      handleNalPacket(ZVCNALMarshal::nalPacketFromData(nalFirstByte_, std::move(data)));
      break;
    case kTagNalShort:
      // The bytes are discarded; the null packet makes the delegate queue log the error if the
      // tunnel is running.
      handleNalPacket(nullptr);
      break;
    case kTagPcmLength: {
      const uint32_t length = GetU32(bytes);
      // The upper limit equals the largest valid payload, 8 + 4096 bytes. A smaller wrong size,
      // such as 1000, is read in full and then refused by audioPacketFromData, so the connection
      // survives it.
      if (length == 0 || length > kMaxPcmPayloadBytes) {
        TUNNEL_LOG(kLevelError, "[ZVCMediaStreamIPCTunnel] PCM payload length %u refused, disconnecting", length);
        sock->disconnect();
        return;
      }
      sock->readDataToLength(length, kTagPcmPayload);
      return;
    }
    case kTagPcmPayload:
      handlePcmPacket(ZVCPCMMarshal::audioPacketFromData(bytes, data->size()));
      break;
    default:
      return;
  }
  // Reached once a whole payload is consumed, well formed or not, and starts the next packet.
  sock->readDataToLength(1, kTagType);
}

void ZVCMediaStreamIPCTunnel::handleNalPacket(ZVSNALPacketPtr packet) {
  deliverWhenRunning(std::move(packet), "[ZVCMediaStreamIPCTunnel] handleNalPacketData error:",
                     [](ZVCMediaStreamIPCTunnel* self, ZVCMediaStreamIPCTunnelDelegate* d, const ZVSNALPacketPtr& p) {
                       d->tunnelOnReceivePacket(self, p);
                     });
}

void ZVCMediaStreamIPCTunnel::handlePcmPacket(std::shared_ptr<ZVSAudioPacket> packet) {
  deliverWhenRunning(std::move(packet), "[ZVCMediaStreamIPCTunnel] handlePCMData error:",
                     [](ZVCMediaStreamIPCTunnel* self, ZVCMediaStreamIPCTunnelDelegate* d,
                        const std::shared_ptr<ZVSAudioPacket>& p) { d->tunnelOnReceivePCMPacket(self, p); });
}

template <class Packet, class Call>
void ZVCMediaStreamIPCTunnel::deliverWhenRunning(std::shared_ptr<Packet> packet, const char* errorLine, Call call) {
  std::weak_ptr<ZVCMediaStreamIPCTunnel> weak = weak_from_this();
  // Only a running tunnel delivers, and only it reports a malformed packet.
  delegateQueue_->Async([weak, packet = std::move(packet), errorLine, call] {
    auto self = weak.lock();
    // Tested when the block runs, so packets queued before a pause or stop are dropped too.
    // Dropped packets are not kept for a later resume.
    if (!self || self->status_.load() != kStatusRunning) return;
    if (!packet) {
      TUNNEL_LOG(kLevelError, "%s", errorLine);
      return;
    }
    if (auto d = self->delegate()) call(self.get(), d.get(), packet);
  });
}

void ZVCMediaStreamIPCTunnel::socketDidDisconnect(ZVAsyncSocket* sock, const std::string& error) {
  TUNNEL_LOG(kLevelInfo, "[ZVCMediaStreamIPCTunnel] socketDidDisconnect %p error: %s", static_cast<void*>(sock),
             error.c_str());
  std::shared_ptr<ZVAsyncSocket> client;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moved out under the lock for either socket. When the connection itself closed, this drops
    // the tunnel's reference and leaves the listening socket open for another connection.
    client = std::move(clientSocket_);
  }
  // Clearing the connection's delegate here means its own later close is not reported, so the
  // delegate hears of one disconnect instead of two.
  if (client && client.get() != sock) {
    // The listening socket closed: the connection goes once its writes are out.
    client->setDelegate({});
    client->disconnectAfterWriting();
  }
  postToDelegate(
      [](ZVCMediaStreamIPCTunnel* self, ZVCMediaStreamIPCTunnelDelegate* d) { d->onTunnelDisconnected(self, false); });
}

}  // namespace zvmorvik
