// Stands in for a local audio encoder: hands the room core a 20 ms encoded
// audio frame every 20 ms from a thread of its own, as the encoder's sink
// would, until stopped or destroyed. The core must outlive it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "audio/engine/audio_frame.h"
#include "room/kivo_network_impl.h"

namespace zvmorvik::e2e {

class AudioFramePublisher {
 public:
  AudioFramePublisher() = default;
  ~AudioFramePublisher() { Stop(); }
  AudioFramePublisher(const AudioFramePublisher&) = delete;
  AudioFramePublisher& operator=(const AudioFramePublisher&) = delete;

  void Start(KIVONetworkImpl* core) {
    Stop();
    stop_ = false;
    thread_ = std::thread([this, core] {
      uint32_t timestamp = 0;
      const uint8_t bytes[40] = {0x48};
      while (!stop_.load()) {
        ZVSAudioFrame frame;
        frame.timestamp_ms = timestamp += 20;
        frame.payload = ZVCopyOnWriteBuffer(bytes, sizeof(bytes));
        frame.has_ulma_header = 1;
        core->onAudioEnc(frame);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the encoder's pace
      }
    });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zvmorvik::e2e
