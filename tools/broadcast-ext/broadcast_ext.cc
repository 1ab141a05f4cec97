/*
 * Plays the sending side of a screen broadcast: it connects to a server over loopback TCP or a
 * Unix socket and streams an H.264 test pattern and a PCM tone. Notifications drive the
 * connecting: start() registers for them, and onNotice() calls connectNow(), which starts a reader
 * and a sender thread for that connection. The reader turns commands into atomic settings that the
 * sender picks up on its next pass, so neither waits for the other. mutex_ guards the announced
 * port, the thread handles and the command list, while writeMutex_ keeps messages whole on the
 * socket. Either side ends a connection by resetting fd_ to -1.
 */
#include "broadcast-ext/broadcast_ext.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>

extern "C" {
#include <x264.h>
}

#include "pipeline/zvc_media_stream_ipc_tunnel.h"
#include "platform/app_group.h"
#include "platform/darwin_notify.h"
#include "platform/screen_recorder.h"

namespace kivo::tools {
namespace {

using zvmorvik::ZVCMediaStreamIPCTunnel;

// One audio message's worth of 16-bit samples: 1024 per block in mono, 512 per channel in stereo.
constexpr size_t kPcmBlockBytes = 2048;

// Big-endian, so the bytes 02 D0 give 720. The caller makes sure that two bytes are there.
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Appends the value big-endian: 2056 becomes 00 00 08 08.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Moves exactly `length` bytes (reading or writing); false on a close or error.
bool TransferAll(int fd, uint8_t* data, size_t length, bool write) {
  size_t done = 0;
  while (done < length) {
    // A stream socket may take or give fewer bytes than asked, hence the loop. MSG_NOSIGNAL turns
    // a write to a closed peer into an error return, where SIGPIPE would otherwise end the
    // process.
    const ssize_t n = write ? ::send(fd, data + done, length - done, MSG_NOSIGNAL)
                            : ::recv(fd, data + done, length - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// One x264 encoder for a size and framing; reopened when either changes.
class PatternEncoder {
 public:
  ~PatternEncoder() { close(); }

  bool ensure(int width, int height, int fps, bool annexB) {
    // The encoder is kept while size and framing stay the same, so this can be called before every
    // frame at no cost.
    if (encoder_ && width == width_ && height == height_ && annexB == annexB_) return true;
    // Closing first clears encoder_, so if a step below fails, the stored size cannot match by
    // accident and the next call tries again from the start.
    close();
    x264_param_t param;
    // The zerolatency tuning turns off lookahead and B-frames, so a picture comes out of the call
    // that put it in and decoding order equals display order.
    if (x264_param_default_preset(&param, "ultrafast", "zerolatency") < 0) return false;
    param.i_width = width;
    param.i_height = height;
    param.i_csp = X264_CSP_I420;
    param.i_fps_num = static_cast<uint32_t>(fps > 0 ? fps : 15);
    param.i_fps_den = 1;
    // At most two seconds between keyframes: 30 frames at 15 fps.
    param.i_keyint_max = static_cast<int>(param.i_fps_num) * 2;
    param.i_threads = 1;
    // Repeats the parameter sets before each keyframe, so a receiver that joins late can start
    // decoding at the next one.
    param.b_repeat_headers = 1;
    // Annex B puts start codes before the NAL units; otherwise each carries a length prefix.
    param.b_annexb = annexB ? 1 : 0;
    param.rc.i_rc_method = X264_RC_CRF;
    param.rc.f_rf_constant = 18;
    param.i_log_level = X264_LOG_NONE;
    if (x264_param_apply_profile(&param, "baseline") < 0) return false;
    encoder_ = x264_encoder_open(&param);
    if (!encoder_) return false;
    if (x264_picture_alloc(&picture_, X264_CSP_I420, width, height) < 0) {
      close();
      return false;
    }
    havePicture_ = true;
    // The pattern is drawn once per opened encoder. encode() then submits the same picture again
    // and changes just its timestamp.
    kivo::platform::ZVScreenRecorder::fillTestPattern(
        picture_.img.plane[0], static_cast<size_t>(picture_.img.i_stride[0]), picture_.img.plane[1],
        static_cast<size_t>(picture_.img.i_stride[1]), picture_.img.plane[2],
        static_cast<size_t>(picture_.img.i_stride[2]), width, height, false);
    width_ = width;
    height_ = height;
    annexB_ = annexB;
    return true;
  }

  // One frame of the pattern; false when nothing came out.
  bool encode(int64_t index, std::vector<uint8_t>* bytes, bool* key) {
    // x264 needs rising timestamps, so the caller must pass a larger index each time.
    picture_.i_pts = index;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    if (x264_encoder_encode(encoder_, &nals, &count, &picture_, &out) < 0 || count <= 0) return false;
    bytes->clear();
    // The payloads belong to the encoder and last only until its next call, so they are copied
    // out.
    for (int i = 0; i < count; ++i) bytes->insert(bytes->end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    *key = out.b_keyframe != 0;
    return !bytes->empty();
  }

 private:
  // The flag and the null check make this harmless on a half-opened or already closed encoder,
  // which ensure() and the destructor rely on.
  void close() {
    if (havePicture_) x264_picture_clean(&picture_);
    havePicture_ = false;
    if (encoder_) x264_encoder_close(encoder_);
    encoder_ = nullptr;
  }

  x264_t* encoder_ = nullptr;
  x264_picture_t picture_{};
  bool havePicture_ = false;
  int width_ = 0, height_ = 0;
  bool annexB_ = false;
};

}  // namespace

// The initial size and rate are read from the member options_, because the argument has already
// been moved from. options_ therefore has to be declared before them.
BroadcastExtension::BroadcastExtension(BroadcastExtensionOptions options)
    : options_(std::move(options)), width_(options_.width), height_(options_.height), fps_(options_.fps) {}

// Observers go first, so that a later notice cannot open a new connection once disconnect() has
// run.
BroadcastExtension::~BroadcastExtension() {
  kivo::platform::ZVDarwinNotifyCenter::Shared().RemoveEveryObserver(this);
  disconnect();
}

std::string BroadcastExtension::fullName(const std::string& shortName) const {
  return options_.appBundleId + "_" + shortName;
}

void BroadcastExtension::start() {
  auto& center = kivo::platform::ZVDarwinNotifyCenter::Shared();
  auto callback = [this](const std::string& name, const void*) { onNotice(name); };
  // Every observer is in place before the extension announces itself below, so a server that
  // answers at once is still heard. The callback holds a bare `this`, which is why the destructor
  // removes the observers.
  center.AddObserver(this, fullName(ZVCMediaStreamIPCTunnel::kServerStarted), callback);
  // The port number travels in the notification's name, so each possible port needs an observer of
  // its own.
  for (uint16_t i = 0; i < ZVCMediaStreamIPCTunnel::kPortCount; ++i) {
    const uint16_t port = ZVCMediaStreamIPCTunnel::kFirstPort + i;
    center.AddObserver(this, fullName(ZVCMediaStreamIPCTunnel::kPortPrefix + std::to_string(port)), callback);
  }
  center.PostNotification(fullName(ZVCMediaStreamIPCTunnel::kExtensionStarted));
}

void BroadcastExtension::onNotice(const std::string& name) {
  const std::string portPrefix = fullName(ZVCMediaStreamIPCTunnel::kPortPrefix);
  std::optional<uint16_t> port;
  if (name.compare(0, portPrefix.size(), portPrefix) == 0) {
    // What follows the prefix is a number, since the names registered in start() are built from
    // one. The port is remembered even when a connection already exists.
    port = static_cast<uint16_t>(std::stoi(name.substr(portPrefix.size())));
    std::lock_guard<std::mutex> lock(mutex_);
    port_ = port;
  }
  // A server-started notice carries no port, and the empty value makes connectNow() use the Unix
  // socket.
  if (!isConnected()) connectNow(port);
}

std::optional<uint16_t> BroadcastExtension::announcedPort() {
  std::lock_guard<std::mutex> lock(mutex_);
  return port_;
}

void BroadcastExtension::postPaused() {
  kivo::platform::ZVDarwinNotifyCenter::Shared().PostNotification(fullName(ZVCMediaStreamIPCTunnel::kExtensionPaused));
}

void BroadcastExtension::postResumed() {
  kivo::platform::ZVDarwinNotifyCenter::Shared().PostNotification(fullName(ZVCMediaStreamIPCTunnel::kExtensionResumed));
}

void BroadcastExtension::postFinish() {
  kivo::platform::ZVDarwinNotifyCenter::Shared().PostNotification(fullName(ZVCMediaStreamIPCTunnel::kExtensionFinish));
}

bool BroadcastExtension::connectNow(std::optional<uint16_t> port) {
  {
    // The threads of an earlier connection end once its descriptor is gone.
    std::thread reader, sender;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (fd_.load() >= 0) return true;
      reader = std::move(reader_);
      sender = std::move(sender_);
    }
    // Joined without holding mutex_, because the reader takes that lock to store a command and
    // would otherwise never finish.
    if (reader.joinable()) reader.join();
    if (sender.joinable()) sender.join();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked again, because the lock was released during the joins and another caller may have
  // connected meanwhile.
  if (fd_.load() >= 0) return true;
  int fd = -1;
  if (port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(*port);
    inet_pton(AF_INET, options_.loopbackAddress.c_str(), &addr.sin_addr);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      fd = -1;
    }
    // Turns off Nagle's algorithm, so small messages leave at once instead of waiting to be
    // combined.
    const int on = 1;
    if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  } else {
    const auto container = kivo::platform::ZVAppGroup::containerPath(options_.appGroup);
    if (!container) return false;
    const std::string path = *container + "/" + ZVCMediaStreamIPCTunnel::kSocketFileName;
    sockaddr_un addr{};
    // The path needs room for its terminating zero, which the copy below includes, so a path of
    // exactly the array's size is refused too.
    if (path.size() >= sizeof(addr.sun_path)) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return false;
  // Set before the threads start, because sendLoop() runs only while fd_ equals its own descriptor
  // and would otherwise exit straight away.
  fd_.store(fd);
  running_.store(true);
  paused_.store(false);
  // The descriptor is closed once both threads are done with it, whichever
  // ends last, so neither uses a number the process may already have reused.
  std::shared_ptr<void> closer(nullptr, [fd](void*) { ::close(fd); });
  reader_ = std::thread([this, fd, closer] { readLoop(fd); });
  sender_ = std::thread([this, fd, closer] { sendLoop(fd); });
  return true;
}

void BroadcastExtension::disconnect() {
  std::thread reader, sender;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_.store(false);
    const int fd = fd_.exchange(-1);
    // Shutdown wakes a thread blocked in recv or send but leaves the closing to the closer. A
    // descriptor still found in fd_ is open, since readLoop() clears fd_ before it lets go.
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    reader = std::move(reader_);
    sender = std::move(sender_);
  }
  if (reader.joinable()) reader.join();
  if (sender.joinable()) sender.join();
}

bool BroadcastExtension::writeAll(int fd, const uint8_t* data, size_t length) {
  // Keeps messages from sendRaw() and the sender thread from mixing in the byte stream. Being
  // separate from mutex_, it lets commands be stored while a send is blocked.
  std::lock_guard<std::mutex> lock(writeMutex_);
  return TransferAll(fd, const_cast<uint8_t*>(data), length, true);
}

bool BroadcastExtension::sendRaw(const std::vector<uint8_t>& bytes) {
  const int fd = fd_.load();
  return fd >= 0 && writeAll(fd, bytes.data(), bytes.size());
}

void BroadcastExtension::readLoop(int fd) {
  for (;;) {
    uint8_t header[4];
    if (!TransferAll(fd, header, sizeof(header), false)) break;
    const uint32_t length = (static_cast<uint32_t>(header[0]) << 24) | (static_cast<uint32_t>(header[1]) << 16) |
                            (static_cast<uint32_t>(header[2]) << 8) | header[3];
    // The length must cover the two-byte command number, and the upper limit bounds the
    // allocation. After a bad length the next message's start is unknown, so the connection is
    // given up.
    if (length < 2 || length > 4096) break;
    std::vector<uint8_t> body(length);
    if (!TransferAll(fd, body.data(), length, false)) break;
    BroadcastCommand command;
    command.cmd = GetU16(body.data());
    command.body.assign(body.begin() + 2, body.end());
    // Applied before it is listed, so when waitForCommands() returns, the settings from that
    // command are already in force.
    handleCommand(command);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      commands_.push_back(std::move(command));
    }
    changed_.notify_all();
  }
  running_.store(false);
  int expected = fd;
  // Clears fd_ only if it still holds this connection, and leaves it alone when disconnect() has
  // already taken it.
  if (fd_.compare_exchange_strong(expected, -1)) shutdown(fd, SHUT_RDWR);
  changed_.notify_all();
}

void BroadcastExtension::handleCommand(const BroadcastCommand& command) {
  const auto& b = command.body;
  switch (command.cmd) {
    case ZVCMediaStreamIPCTunnel::kCmdEncoderParams:
      if (b.size() >= 14) {
        // Rounded down to even, because I420 chroma has half the luma's width and height: 721
        // becomes 720, and 1 becomes 0, which is then ignored.
        const int width = GetU16(&b[0]) & ~1;
        const int height = GetU16(&b[2]) & ~1;
        if (width > 0 && height > 0) {
          width_.store(width);
          height_.store(height);
        }
        orientation_.store(GetU16(&b[4]));
        if (GetU16(&b[6]) > 0) fps_.store(GetU16(&b[6]));
        // The frames carry the stream the app publishes them on.
        if (GetU16(&b[12]) > 0) streamType_.store(GetU16(&b[12]));
      }
      break;
    case ZVCMediaStreamIPCTunnel::kCmdPause:
      paused_.store(true);
      break;
    case ZVCMediaStreamIPCTunnel::kCmdResume:
      paused_.store(false);
      break;
    case ZVCMediaStreamIPCTunnel::kCmdStop:
      // Stops the media but keeps the connection open, so commands are still read. Resume clears
      // only paused_; running_ becomes true again in connectNow().
      running_.store(false);
      break;
    case ZVCMediaStreamIPCTunnel::kCmdClockOffset:
      if (b.size() >= 8) {
        // Collects eight big-endian bytes. The cast then restores the sign, so eight FF bytes mean
        // -1 ms.
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | b[static_cast<size_t>(i)];
        clockOffsetMs_.store(static_cast<int64_t>(v));
      }
      break;
    case ZVCMediaStreamIPCTunnel::kCmdAnnexB:
      if (b.size() >= 2) annexB_.store(GetU16(&b[0]) != 0);
      break;
    default:
      break;
  }
}

void BroadcastExtension::sendLoop(int fd) {
  PatternEncoder encoder;
  const auto start = std::chrono::steady_clock::now();
  int64_t frameIndex = 0;
  uint64_t gopIndex = 0, gopFrameIndex = 0;
  int64_t audioBlocks = 0;
  int64_t samplePhase = 0;
  // One sample takes two bytes per channel. The channel count has to divide 1024 for a block to
  // fill its 2048 bytes exactly.
  const int64_t samplesPerBlock = static_cast<int64_t>(kPcmBlockBytes / 2 / static_cast<size_t>(options_.channels));
  std::vector<uint8_t> frame;
  while (fd_.load() == fd) {
    // At least 1, since the pause at the end of the loop divides by it.
    const int fps = std::max(fps_.load(), 1);
    if (running_.load() && !paused_.load()) {
      if (options_.sendVideo && encoder.ensure(width_.load(), height_.load(), fps, annexB_.load())) {
        bool key = false;
        if (encoder.encode(frameIndex, &frame, &key)) {
          zvmorvik::ZVSNALPacket packet;
          // A keyframe opens a new group. The second condition makes numbering start at 1 even if
          // the first output is not marked as a keyframe.
          if (key || gopIndex == 0) {
            ++gopIndex;
            gopFrameIndex = 0;
          }
          packet.nalType = key ? 0 : 1;
          packet.nalData = std::move(frame);
          packet.gopIndex = gopIndex;
          packet.gopFrameIndex = gopFrameIndex;
          // Each frame refers to the one before it, so frame 3 of a group names 2, and the first
          // names 0.
          packet.refFrameIndex = gopFrameIndex == 0 ? 0 : gopFrameIndex - 1;
          ++gopFrameIndex;
          packet.frameIndex = static_cast<uint64_t>(frameIndex);
          packet.pts = packet.dts = static_cast<uint64_t>(ZVCMediaStreamIPCTunnel::absoluteTimeMs() + clockOffsetMs_.load());
          packet.streamType = streamType_.load();
          std::vector<uint8_t> payload = zvmorvik::ZVCNALMarshal::dataFromZVSNALPacket(packet);
          // Messages start with a type byte, 1 for video and 2 for audio, then a four-byte size
          // that excludes these five bytes.
          std::vector<uint8_t> message{1};
          PutU32(message, static_cast<uint32_t>(payload.size()));
          message.insert(message.end(), payload.begin(), payload.end());
          if (!writeAll(fd, message.data(), message.size())) break;
          framesSent_.fetch_add(1);
          // Takes the buffer back from the packet, so its memory serves the next frame.
          frame = std::move(packet.nalData);
        }
        ++frameIndex;
      }
      if (options_.sendAudio) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The number of blocks that should have gone out since the loop began. At 44100 Hz in
        // stereo, one second gives 44100 / 512, so 86. The loop below sends the shortfall, often
        // several blocks per pass, so audio keeps time whatever the frame rate.
        const auto due = static_cast<int64_t>(elapsed * options_.sampleRate / static_cast<double>(samplesPerBlock));
        while (audioBlocks < due) {
          std::vector<uint8_t> message{2};
          // The 8 covers the sample rate and channel count that precede the samples.
          PutU32(message, static_cast<uint32_t>(8 + kPcmBlockBytes));
          PutU32(message, static_cast<uint32_t>(options_.sampleRate));
          PutU32(message, static_cast<uint32_t>(options_.channels));
          // samplePhase carries on from block to block, so the sine has no jump at block borders.
          for (int64_t i = 0; i < samplesPerBlock; ++i, ++samplePhase) {
            const double s = options_.toneAmplitude *
                             std::sin(2.0 * M_PI * options_.toneHz * static_cast<double>(samplePhase) / options_.sampleRate);
            const auto v = static_cast<int16_t>(std::lround(s * 32767.0));
            for (int c = 0; c < options_.channels; ++c) {
              message.push_back(static_cast<uint8_t>(v & 0xff));  // the samples' own (little-endian) order
              message.push_back(static_cast<uint8_t>((v >> 8) & 0xff));
            }
          }
          if (!writeAll(fd, message.data(), message.size())) break;
          audioBlocksSent_.fetch_add(1);
          ++audioBlocks;
        }
      }
    } else {
      // Paused or stopped: audio restarts from now, not with a burst.
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      audioBlocks = static_cast<int64_t>(elapsed * options_.sampleRate / static_cast<double>(samplesPerBlock));
    }
    // Used purely as a sleep: no descriptors are watched. At 15 fps it waits 66 ms, on top of the
    // time spent on encoding and sending.
    pollfd none{-1, 0, 0};
    poll(&none, 0, 1000 / fps);
  }
}

std::vector<BroadcastCommand> BroadcastExtension::commands() {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

std::vector<uint16_t> BroadcastExtension::commandNumbers() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint16_t> out;
  for (const auto& c : commands_) out.push_back(c.cmd);
  return out;
}

bool BroadcastExtension::waitForCommands(size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The count covers all commands stored so far, not just those arriving during the wait, so it
  // returns at once if enough are already there. It is false when the time runs out first.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return commands_.size() >= count; });
}

}  // namespace kivo::tools
