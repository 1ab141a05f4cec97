// ZVCMediaStreamIPCTunnel: the app's end of the screen-share link to a
// broadcast extension (a separate process of the same app group). It
// listens on a Unix-domain socket in the app group's container (or, when
// that path is too long, on 127.0.0.1 ports 19200..19207), announces the
// socket with cross-process notifications, accepts the extension, sends it
// the encoder settings and control commands, and parses the packets it sends
// back into ZVSNALPacket and ZVSAudioPacket records for its delegate.
//
// Wire (all integers big-endian). App to extension: a 32-bit length N, then
// an N-byte body starting with the 16-bit command. Extension to app: a type
// byte (1 video, 2 PCM), a 32-bit length L and L payload bytes.
//
// Threading: sockets, accepting, reading and parsing run on the receive
// looper "com.brelsen.kivo.receiver". Every delegate call is posted to the
// delegate queue. pause(), resume() and stop() run synchronously on the
// delegate queue (never call them on that queue when it is serial).
// Notification blocks run on the main queue. Other methods: any thread.
// Create with initWithAppGroup (callbacks hold the tunnel weakly).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/zvc_audio_data_callbacks.h"
#include "platform/async_socket.h"
#include "video/codec/zvs_nal_packet.h"

namespace kivo::platform {
class DispatchQueue;
}

namespace zvmorvik {

class ZVCIOLooper;
class ZVCDarwinNotificationCenter;
class ZVCMediaStreamIPCTunnel;

// The encoder-settings message: eight unsigned 16-bit fields in wire order.
struct ZVC264TunnelEncodeParam {
  uint16_t cmd = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t orientation = 0;  // image orientation code
  uint16_t fps = 0;
  uint16_t gop = 0;
  uint16_t bitrate = 0;
  uint16_t streamType = 0;
};

// The image orientation code the extension gets for the controller's home
// orientation: 0 -> 6, 1 -> 3, 2 -> 8, any other -> 1 (the pixel utilities'
// image-code table turned a half turn). Part of the wire contract.
uint16_t ZVCTunnelImageOrientation(int64_t homeOrientation);

class ZVCMediaStreamIPCTunnelDelegate {
 public:
  virtual ~ZVCMediaStreamIPCTunnelDelegate() = default;
  virtual void tunnelOnReceivePacket(ZVCMediaStreamIPCTunnel* tunnel, const ZVSNALPacketPtr& packet) = 0;
  virtual void tunnelOnReceivePCMPacket(ZVCMediaStreamIPCTunnel* tunnel,
                                        const std::shared_ptr<ZVSAudioPacket>& packet) = 0;
  virtual void onTunnelConnected(ZVCMediaStreamIPCTunnel* tunnel) = 0;
  // byUser: the extension announced that the broadcast finished (true), or
  // a socket closed (false).
  virtual void onTunnelDisconnected(ZVCMediaStreamIPCTunnel* tunnel, bool byUser) = 0;
};

// Codec of the video payload: type byte, frame bytes, then gopIndex,
// gopFrameIndex, frameIndex, refFrameIndex, pts, dts (64-bit) and codecId,
// streamType, rotation (32-bit). L >= 61.
class ZVCNALMarshal {
 public:
  static constexpr size_t kTrailerBytes = 60;
  static constexpr size_t kMinPayloadBytes = 61;

  static std::vector<uint8_t> dataFromZVSNALPacket(const ZVSNALPacket& packet);
  // The payload copied: null below 61 bytes.
  static ZVSNALPacketPtr nalPacketFromData(const uint8_t* data, size_t length);
  // The payload as its first byte and the rest (frame bytes and trailer) in
  // `memoryOwner`. The packet takes the owner's bytes over (no copy) when it
  // is their only holder, else copies them. Null when the payload (1 + rest)
  // is below 61 bytes.
  static ZVSNALPacketPtr nalPacketFromData(uint8_t firstByte, kivo::platform::ZVMemoryOwner memoryOwner);
  // Frame bytes copied into a new buffer by the functions above so far.
  static uint64_t frameCopyCount();
};

// Codec of the PCM payload: sample rate (32-bit), channel count (32-bit),
// then 2048 or 4096 bytes of 16-bit PCM.
class ZVCPCMMarshal {
 public:
  static bool validatePCMParams(int32_t sampleRate, int32_t channels);
  static std::shared_ptr<ZVSAudioPacket> audioPacketFromData(const uint8_t* data, size_t length);
};

class ZVCMediaStreamIPCTunnel : public kivo::platform::ZVAsyncSocketDelegate,
                                public std::enable_shared_from_this<ZVCMediaStreamIPCTunnel> {
  struct Passkey {};

 public:
  using NotificationBlock = std::function<void(const std::string& name)>;

  static constexpr const char* kSocketFileName = "__rp.X.kivo_";
  static constexpr size_t kMaxSocketPathLength = 105;  // container + file name must stay below
  static constexpr uint16_t kFirstPort = 19200;
  static constexpr uint16_t kPortCount = 8;
  // Largest video payload accepted; larger lengths (and 0) disconnect the peer.
  static constexpr uint32_t kMaxNalPayloadBytes = 16u << 20;
  static constexpr uint32_t kMaxPcmPayloadBytes = 4104;

  // Commands to the extension.
  static constexpr uint16_t kCmdRequestIFrame = 5;
  static constexpr uint16_t kCmdEncoderParams = 10;
  static constexpr uint16_t kCmdPause = 15;
  static constexpr uint16_t kCmdResume = 16;
  static constexpr uint16_t kCmdStop = 20;
  static constexpr uint16_t kCmdVersion = 30;
  static constexpr uint16_t kCmdClockOffset = 35;
  static constexpr uint16_t kCmdAnnexB = 40;

  // Status values.
  static constexpr int64_t kStatusPaused = 0;
  static constexpr int64_t kStatusRunning = 1;
  static constexpr int64_t kStatusStopped = 2;

  // Notification names.
  static constexpr const char* kExtensionStarted = "ZVBroadcastExtensionStarted";
  static constexpr const char* kExtensionPaused = "ZVBroadcastExtensionPaused";
  static constexpr const char* kExtensionResumed = "ZVBroadcastExtensionResumed";
  static constexpr const char* kExtensionFinish = "ZVBroadcastExtensionFinish";
  static constexpr const char* kServerStarted = "ZVBroadcastNotificatinServerStarted";
  static constexpr const char* kPortPrefix = "ZVBroadcastExtensionPort";

  // Chooses the transport, makes the receive looper and the listening
  // socket, registers the four extension notifications. Nothing listens yet.
  static std::shared_ptr<ZVCMediaStreamIPCTunnel> initWithAppGroup(
      const std::optional<std::string>& appGroup, std::weak_ptr<ZVCMediaStreamIPCTunnelDelegate> delegate,
      std::shared_ptr<kivo::platform::DispatchQueue> delegateQueue, NotificationBlock onStarted,
      NotificationBlock onPaused, NotificationBlock onResumed, NotificationBlock onFinished);
  ZVCMediaStreamIPCTunnel(Passkey, std::weak_ptr<ZVCMediaStreamIPCTunnelDelegate> delegate,
                          std::shared_ptr<kivo::platform::DispatchQueue> delegateQueue);
  ~ZVCMediaStreamIPCTunnel() override;
  ZVCMediaStreamIPCTunnel(const ZVCMediaStreamIPCTunnel&) = delete;
  ZVCMediaStreamIPCTunnel& operator=(const ZVCMediaStreamIPCTunnel&) = delete;

  // Stores the settings (command set to 10) and listens; false with
  // `error` filled when no socket could listen.
  bool startListenWithParams(const ZVC264TunnelEncodeParam* params, std::string* error);
  void updateEncoderParams(const ZVC264TunnelEncodeParam* params);
  void setIsAnnexB(bool annexB);
  void requestIFrame();
  void pause();
  void resume();
  void stop();
  void onReplayKitRequestStop();

  bool isAnnexB() const { return isAnnexB_.load(); }
  int64_t status() const { return status_.load(); }
  void setDelegate(std::weak_ptr<ZVCMediaStreamIPCTunnelDelegate> delegate);
  const std::shared_ptr<kivo::platform::DispatchQueue>& delegateQueue() const { return delegateQueue_; }
  // The socket path; none when listening on TCP.
  const std::optional<std::string>& socketURL() const { return socketURL_; }
  std::shared_ptr<kivo::platform::ZVAsyncSocket> serverSocket() const { return serverSocket_; }
  std::shared_ptr<kivo::platform::ZVAsyncSocket> clientSocket();
  const std::shared_ptr<ZVCIOLooper>& receivedSocketQueue() const { return receivedSocketQueue_; }
  ZVC264TunnelEncodeParam encoderParams();
  // The loopback address the TCP fallback listens on (default 127.0.0.1;
  // tests give each process its own). Set before listening.
  void setListenInterfaceForTesting(const std::string& address) { listenInterface_ = address; }
  // The center the tunnel observes and posts with.
  const std::shared_ptr<ZVCDarwinNotificationCenter>& center() const { return center_; }

  // Whole messages as they go on the wire (length prefix included).
  static std::vector<uint8_t> commandMessage(uint16_t cmd);
  static std::vector<uint8_t> versionMessage(const char* version);
  static std::vector<uint8_t> clockOffsetMessage(int64_t offsetMs);
  static std::vector<uint8_t> annexBMessage(bool annexB);
  static std::vector<uint8_t> encoderParamsMessage(const ZVC264TunnelEncodeParam& params);
  // The PTS clock minus the absolute time, in ms.
  static int64_t clockOffsetMs();
  // Milliseconds since 2001-01-01 (the extension stamps frames with it).
  static int64_t absoluteTimeMs();

  // ZVAsyncSocketDelegate (receive looper).
  void socketDidAcceptNewSocket(kivo::platform::ZVAsyncSocket* sock,
                                const std::shared_ptr<kivo::platform::ZVAsyncSocket>& newSocket) override;
  void socketDidReadData(kivo::platform::ZVAsyncSocket* sock, kivo::platform::ZVMemoryOwner data, long tag) override;
  void socketDidDisconnect(kivo::platform::ZVAsyncSocket* sock, const std::string& error) override;

 private:
  enum ReadTag : long { kTagType = 0, kTagNalLength, kTagPcmLength, kTagNalType, kTagNalRest, kTagNalShort, kTagPcmPayload };

  void init(const std::optional<std::string>& appGroup, NotificationBlock onStarted, NotificationBlock onPaused,
            NotificationBlock onResumed, NotificationBlock onFinished);
  void tellSocketInfoToClient();
  void send(std::vector<uint8_t> message);
  void handleNalPacket(ZVSNALPacketPtr packet);
  void handlePcmPacket(std::shared_ptr<ZVSAudioPacket> packet);
  // Posts `call` with the packet to the delegate queue, where it runs only
  // while the tunnel is running (a null packet logs `errorLine` instead).
  template <class Packet, class Call>
  void deliverWhenRunning(std::shared_ptr<Packet> packet, const char* errorLine, Call call);
  std::shared_ptr<ZVCMediaStreamIPCTunnelDelegate> delegate();
  void postToDelegate(std::function<void(ZVCMediaStreamIPCTunnel*, ZVCMediaStreamIPCTunnelDelegate*)> call);

  std::shared_ptr<kivo::platform::DispatchQueue> delegateQueue_;
  std::shared_ptr<ZVCIOLooper> receivedSocketQueue_;
  std::shared_ptr<ZVCDarwinNotificationCenter> center_;
  std::optional<std::string> socketURL_;
  bool usePort_ = false;  // the container path is too long for a socket
  std::string listenInterface_ = "127.0.0.1";
  std::shared_ptr<kivo::platform::ZVAsyncSocket> serverSocket_;
  std::atomic<bool> isAnnexB_{false};
  std::atomic<int64_t> status_{kStatusRunning};

  std::mutex mutex_;
  std::weak_ptr<ZVCMediaStreamIPCTunnelDelegate> delegate_;      // guarded by mutex_
  ZVC264TunnelEncodeParam encoderParams_;                        // guarded by mutex_
  std::shared_ptr<kivo::platform::ZVAsyncSocket> clientSocket_;  // guarded by mutex_

  // Receive looper only: the NAL payload's first byte while its rest is read.
  uint8_t nalFirstByte_ = 0;
  uint32_t nalLength_ = 0;
};

}  // namespace zvmorvik
