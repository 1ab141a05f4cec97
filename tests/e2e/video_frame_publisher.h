// Stands in for the big-video encoder: a frame of `frameBytes` (4 KB by
// default) every 66 ms (15 fps, a key frame each second) handed to the room
// facade from a thread of its own, until stopped or destroyed. The facade
// must outlive it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "room/kivo_network.h"
#include "video/codec/zvs_video_frame.h"

namespace zvmorvik::e2e {

class VideoFramePublisher {
 public:
  explicit VideoFramePublisher(size_t frameBytes = 4096) : frame_bytes_(frameBytes) {}
  ~VideoFramePublisher() { Stop(); }
  VideoFramePublisher(const VideoFramePublisher&) = delete;
  VideoFramePublisher& operator=(const VideoFramePublisher&) = delete;

  void Start(KIVONetwork* network) {
    thread_ = std::thread([this, network] {
      std::vector<uint8_t> bytes(frame_bytes_);
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 5);
      for (uint32_t i = 0; !stop_.load(); ++i) {
        ZVSVideoFrame frame;
        frame.stream_type = KivoStreamTypeBigVideo;
        frame.profile_type = 1;
        frame.frame_type = i % 15 == 0 ? 0 : 1;
        frame.gop_frame_index = i % 15;
        frame.pts = frame.dts = i * 66;
        bytes[0] = static_cast<uint8_t>(i);
        frame.data = ZVCopyOnWriteBuffer(bytes.data(), bytes.size());
        network->PushVideo(frame);
        std::this_thread::sleep_for(std::chrono::milliseconds(66));  // the encoder's pace
      }
    });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  size_t frame_bytes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zvmorvik::e2e
