// BroadcastExtension: plays the broadcast upload extension's side of the
// screen-share tunnel, for tests and the demo. It observes the app's socket
// notices, announces itself, connects (Unix socket in the app group's
// container, or the announced loopback port), records every command the app
// sends, and sends x264-encoded frames of a test pattern (colour bars) and
// 16-bit PCM blocks of a tone. Pause (15), resume (16) and stop (20) from the
// app stop and restart the sending; the orientation of command 10 is only
// recorded.
//
// Threading: every method may be called from any thread. The connection has
// a reader thread and a sender thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kivo::tools {

struct BroadcastExtensionOptions {
  std::string appBundleId;  // the containing app's bundle identifier
  std::string appGroup;     // the app group shared with the app
  int width = 640;          // until command 10 says otherwise
  int height = 360;
  int fps = 15;
  double toneHz = 500;
  double toneAmplitude = 0.3;  // of full scale
  int32_t sampleRate = 48000;
  int32_t channels = 1;
  bool sendVideo = true;
  bool sendAudio = true;
  std::string loopbackAddress = "127.0.0.1";  // where an announced port is reached
};

struct BroadcastCommand {
  uint16_t cmd = 0;
  std::vector<uint8_t> body;  // after the command field
};

class BroadcastExtension {
 public:
  explicit BroadcastExtension(BroadcastExtensionOptions options);
  ~BroadcastExtension();
  BroadcastExtension(const BroadcastExtension&) = delete;
  BroadcastExtension& operator=(const BroadcastExtension&) = delete;

  // Observes the app's notices and posts "ZVBroadcastExtensionStarted"; the
  // app answers with its socket notice and the extension connects.
  void start();
  // Connects at once to the app group's socket, or to `port` when given.
  bool connectNow(std::optional<uint16_t> port = std::nullopt);
  // Posts the paused, resumed or finish notice.
  void postPaused();
  void postResumed();
  void postFinish();
  // Closes the connection and stops sending.
  void disconnect();

  // Raw bytes to the app (wire tests).
  bool sendRaw(const std::vector<uint8_t>& bytes);

  bool isConnected() const { return fd_.load() >= 0; }
  std::vector<BroadcastCommand> commands();
  std::vector<uint16_t> commandNumbers();
  // Waits until at least `count` commands arrived (true) or `timeoutMs` passed.
  bool waitForCommands(size_t count, int timeoutMs);
  uint64_t framesSent() const { return framesSent_.load(); }
  uint64_t audioBlocksSent() const { return audioBlocksSent_.load(); }
  bool paused() const { return paused_.load(); }
  uint16_t lastOrientation() const { return orientation_.load(); }
  std::optional<uint16_t> announcedPort();

 private:
  void onNotice(const std::string& fullName);
  void readLoop(int fd);
  void sendLoop(int fd);
  bool writeAll(int fd, const uint8_t* data, size_t length);
  void handleCommand(const BroadcastCommand& command);
  std::string fullName(const std::string& shortName) const;

  const BroadcastExtensionOptions options_;
  std::atomic<int> fd_{-1};
  std::atomic<bool> running_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> annexB_{false};
  std::atomic<int> width_, height_, fps_;
  std::atomic<uint16_t> orientation_{0};
  std::atomic<uint16_t> streamType_{2};  // from command 10
  std::atomic<int64_t> clockOffsetMs_{0};
  std::atomic<uint64_t> framesSent_{0}, audioBlocksSent_{0};
  std::mutex writeMutex_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<BroadcastCommand> commands_;  // guarded by mutex_
  std::optional<uint16_t> port_;            // guarded by mutex_
  std::thread reader_, sender_;             // guarded by mutex_
};

}  // namespace kivo::tools
