// ZVBitrateStatistics: measures what the software codec really sends. Each
// delivered frame is a sample (tick, type, size); once a window of at least
// a second holds two or more samples it becomes one record of the measured
// bitrate and frame count beside the targets. Every `writeRate` records are
// printed (when console output is on) and discarded.
//
// Threading: no lock; one thread at a time (the codec's "EncoderThread").
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <list>
#include <vector>

namespace zvmorvik {

struct ZVEncoderFrame {
  uint64_t tick = 0;  // monotonic ms of input
  uint32_t frameType = 0;
  uint32_t size = 0;  // bytes
};

struct ZVBitrateStatisticsItem {
  uint64_t tick = 0;  // monotonic ms at the end of the window
  uint32_t targetBitrate = 0;  // kbps
  uint32_t realBitrate = 0;    // kbps (bits per second / 1024)
  uint32_t targetFps = 0;
  uint32_t realFps = 0;  // samples in the window
  uint32_t value = 0;    // the third value given to inputFrame
  uint32_t cpuRate = 0;  // always 0
};

class ZVBitrateStatistics {
 public:
  // Monotonic milliseconds; defaults to the steady clock.
  using Clock = std::function<uint64_t()>;

  explicit ZVBitrateStatistics(Clock clock = nullptr);
  virtual ~ZVBitrateStatistics();
  ZVBitrateStatistics(const ZVBitrateStatistics&) = delete;
  ZVBitrateStatistics& operator=(const ZVBitrateStatistics&) = delete;

  void inputFrame(int frameType, int size, int value);
  // Store the target and restart the window.
  void setTargetBirate(int kbps);
  void setTargetFps(int fps);
  void setConsoleOutput(bool on) { consoleOutput_ = on; }
  void setWriteRate(int rate) { writeRate_ = rate; }
  // Logs the records when console output is on, then discards them.
  void write();
  void close() { write(); }
  // Records reach only the log: nothing is opened.
  void open() {}

  const std::list<ZVBitrateStatisticsItem>& items() const { return items_; }
  size_t sampleCount() const { return samples_.size(); }

 private:
  Clock clock_;
  uint32_t targetBitrate_ = 0;
  uint32_t targetFps_ = 0;
  uint64_t windowStart_ = 0;  // 0: not started
  std::vector<ZVEncoderFrame> samples_;
  std::list<ZVBitrateStatisticsItem> items_;
  std::ofstream file_;  // never opened
  bool consoleOutput_ = false;
  int writeRate_ = 10;
};

}  // namespace zvmorvik
