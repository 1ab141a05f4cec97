/*
 * Turns encoded frame sizes into periodic records of bitrate and frame count. Samples gather until
 * inputFrame closes a window, folds them into one item, and starts the next window at the tick of
 * the closing frame. Changing either target drops the gathered samples, so no record mixes frames
 * from both sides of a change.
 */
#include "video/codec/zv_bitrate_statistics.h"

#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"

#define STAT_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace zvmorvik {

ZVBitrateStatistics::ZVBitrateStatistics(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return zvf_gettickcount(); })) {}

ZVBitrateStatistics::~ZVBitrateStatistics() = default;

void ZVBitrateStatistics::inputFrame(int frameType, int size, int value) {
  const uint64_t now = clock_();
  samples_.push_back({now, static_cast<uint32_t>(frameType), static_cast<uint32_t>(size)});
  if (windowStart_ == 0) windowStart_ = now;
  if (now - windowStart_ < 1000 || samples_.size() < 2) return;
  const uint64_t span = samples_.back().tick - samples_.front().tick;
  // Happens when the samples share one tick, as with two frames in the same millisecond long after
  // a target change. They are kept, so a later frame can still close the window.
  if (span == 0) {
    STAT_LOG(kLevelError, "statistic span = 0! error");
    return;
  }
  uint64_t bits = 0;
  // The factor is 8 bits times 1000, since the divisor is in milliseconds. Eleven 12800-byte
  // frames 100 ms apart span 1000 ms, stretched to 1100: 1126400000 / 1100 = 1024000, and the
  // shift gives 1000.
  for (const auto& s : samples_) bits += static_cast<uint64_t>(s.size) * 8000;
  const uint64_t n = samples_.size();
  samples_.clear();
  // The n - 1 gaps between the first and the last sample stretched to n
  // frame durations.
  const uint64_t adjusted = span * n / (n - 1);
  ZVBitrateStatisticsItem item;
  item.tick = now;
  item.targetBitrate = targetBitrate_;
  item.realBitrate = static_cast<uint32_t>((bits / adjusted) >> 10);
  item.targetFps = targetFps_;
  item.realFps = static_cast<uint32_t>(n);
  item.value = static_cast<uint32_t>(value);
  item.cpuRate = 0;
  items_.push_back(item);
  // The signed comparison makes a zero or negative rate write after each record.
  if (static_cast<int64_t>(items_.size()) >= writeRate_) write();
  windowStart_ = now;
}

void ZVBitrateStatistics::setTargetBirate(int kbps) {
  targetBitrate_ = static_cast<uint32_t>(kbps);
  windowStart_ = clock_();
  samples_.clear();
}

void ZVBitrateStatistics::setTargetFps(int fps) {
  targetFps_ = static_cast<uint32_t>(fps);
  windowStart_ = clock_();
  samples_.clear();
}

void ZVBitrateStatistics::write() {
  if (consoleOutput_) {
    for (const auto& it : items_) {
      STAT_LOG(kLevelInfo,
               "it->targetBitrate[%d] it->targetFps [%d] it->realBitrate[%d] it->realFps[%d] it->cpuRate[%d]\n",
               static_cast<int>(it.targetBitrate), static_cast<int>(it.targetFps), static_cast<int>(it.realBitrate),
               static_cast<int>(it.realFps), static_cast<int>(it.cpuRate));
    }
  }
  items_.clear();
}

}  // namespace zvmorvik
