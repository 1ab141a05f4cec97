// ZVCRenderStats: how smoothly one rendered video stream reaches the screen:
// render frame rate, gaps between drawn frames in three size classes, the
// longest gap, time spent above a stall threshold, and a "feeling" stall
// count that the owner can restart on its own. Values go to the status
// recorder under (module id, key, stream type) and, for a real remote user,
// to the key-point report's remote qualities.
//
// Threading: the methods below take the object's own (recursive) lock: the
// drawing thread counts frames while the owner's queue resets the periods.
// The stream type and the report switch change while frames are drawn
// (stream switches, pauses), so they are atomics; the other plain fields are
// settings the owner writes before drawing starts, or figures read by tests.
// Reporters run only when called (on renders and updateRenderFps, under the
// lock), never on their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/event/kivo_stream_type.h"
#include "base/status/zvc_module.h"

namespace zvmorvik {

class ZVCRenderStats : public ZVCModule {
 public:
  // Runs the inner block with (now, elapsed) once more than the period has
  // passed since its last run; the first call only starts the period.
  using ReportBlock = std::function<void(uint64_t now, uint64_t elapsed)>;
  using Reporter = std::function<void()>;

  static constexpr int32_t kStatusRenderFps = 6002;
  static constexpr int32_t kStatusBlock500Count = 6003;
  static constexpr int32_t kStatusBlock1000Count = 6004;
  static constexpr int32_t kStatusMaxBlockDuration = 6005;
  static constexpr int32_t kStatusBlockDuration = 6006;
  static constexpr int32_t kStatusBlock200Count = 6009;
  static constexpr int32_t kStatusRenderDuration = 6012;
  static constexpr int32_t kStatusFeelingBlockCount = 17015;
  static constexpr int32_t kStatusFeelingBlockDuration = 17016;
  static constexpr int32_t kQualityRenderFps = 40001;
  static constexpr int32_t kQualityBlockThresholdDuration = 40005;
  static constexpr int32_t kQualityPeriod = 40006;
  static constexpr int32_t kQualityFeelingBlockDuration = 40065;

  ZVCRenderStats();
  // Sets 6003, 6005, 6004, 6006, 6012 to 0, 6002 to 0.0 and quality 40001 to 0.
  ~ZVCRenderStats() override;

  // One drawn frame; `block` runs when the gap before it is above the
  // threshold. Nothing while reporting is disabled.
  void notifyRender(const std::function<void()>& block = nullptr);
  void updateRenderFps();
  // Fewer than 16 ms since the last frame while the rate is 31 or more.
  bool isTooFrequentToRender() const;
  void resetPeriodStatistics();
  void resetPeriodFeelingStatistics();
  void enableReport(bool enable) { isEnableRenderReport = enable; }
  void updateMaxBlockDuration(uint64_t ms);
  // Nothing for an empty module id or the all-users id.
  void reportRemoteEvent(int32_t type, uint64_t value);

  Reporter createBlockReporter();
  Reporter createFpsReporter();
  static Reporter createReportTimer(uint64_t periodMs, ReportBlock block);

  std::atomic<bool> isEnableRenderReport{true};
  // The figures' stream type. A remote stream starts as the main (big)
  // stream and its controller only passes changes on, so that is the
  // start value: with 0 the main stream's stalls went under a key the
  // statistics never read.
  std::atomic<int64_t> streamType{KivoStreamTypeBigVideo};
  int64_t blockThreshold = 800;
  uint64_t lastBlockTime = 0;
  int64_t frameCount = 0;
  uint64_t renderStartTime = 0;
  uint64_t lastRenderTime = 0;
  uint64_t lastFeelingRenderTime = 0;
  int64_t fps = 31;
  uint64_t maxBlockDuration = 0;
  int64_t block200MsCount = 0;
  int64_t block500MsCount = 0;
  int64_t block1000MsCount = 0;
  uint64_t blockThresholdDuration = 0;
  int64_t feelingBlockThresholdCount = 0;
  uint64_t feelingBlockThresholdDuration = 0;
  uint64_t blockDuration = 0;

 private:
  mutable std::recursive_mutex mutex_;
  template <class T>
  void SetStatus(int32_t key, T value) {
    setStatusValue(value, key, static_cast<uint16_t>(streamType.load()));
  }

  Reporter blockReport_;
  Reporter fpsReport_;
};

}  // namespace zvmorvik
