/*
 * Turns drawn-frame notifications into stall counts, stall durations and a frame rate.
 * notifyRender measures the gap to the previous frame, updates the counters, then calls two
 * self-timed reporters that publish a window's figures to the status recorder and, for a remote
 * id, to the key-point report. The frame-rate reporter also stores fps, which
 * isTooFrequentToRender uses to tell a caller that a frame comes too soon. Resets zero the
 * last-frame times, so the pause before the next frame is not taken for a stall.
 */
#include "pipeline/zvc_render_stats.h"

#include <memory>
#include <string>
#include <utility>

#include "base/event/kivo_stream_type.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "telemetry/key_point_report.h"

namespace zvmorvik {

namespace {
constexpr char kAllUsersId[] = "18446744073709551615";
}  // namespace

ZVCRenderStats::ZVCRenderStats() {
  blockReport_ = createBlockReporter();
  fpsReport_ = createFpsReporter();
}

ZVCRenderStats::~ZVCRenderStats() {
  SetStatus(kStatusBlock500Count, int64_t{0});
  SetStatus(kStatusMaxBlockDuration, uint64_t{0});
  SetStatus(kStatusBlock1000Count, int64_t{0});
  SetStatus(kStatusBlockDuration, uint64_t{0});
  SetStatus(kStatusRenderDuration, uint64_t{0});
  SetStatus(kStatusRenderFps, 0.0);
  reportRemoteEvent(kQualityRenderFps, 0);
}

void ZVCRenderStats::notifyRender(const std::function<void()>& block) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!isEnableRenderReport) return;
  ++frameCount;
  const uint64_t now = zvf_gettickcount();
  if (renderStartTime == 0) renderStartTime = now;
  const uint64_t feelingGap = now - lastFeelingRenderTime;
  const uint64_t gap = now - lastRenderTime;
  // Zero marks no earlier frame, so the first frame after construction or a full reset has no gap;
  // the value computed above is then ignored.
  if (lastRenderTime != 0) {
    lastBlockTime = gap;
    if (gap >= 201) {
      ++block200MsCount;
      SetStatus(kStatusBlock200Count, block200MsCount);
      zvf_log(kLevelError, __FILE__, __LINE__, __func__, "render frame count:%ld block time:%lu > 200",
              static_cast<long>(frameCount), static_cast<unsigned long>(gap));
      // The classes are nested: a gap of 600 ms counts under 200 and 500, and one of 1200 ms under
      // all three.
      if (gap >= 501) {
        ++block500MsCount;
        SetStatus(kStatusBlock500Count, block500MsCount);
        updateMaxBlockDuration(gap);
        zvf_log(kLevelError, __FILE__, __LINE__, __func__, "render frame count:%ld block time:%lu > 500",
                static_cast<long>(frameCount), static_cast<unsigned long>(gap));
        if (gap >= 1001) {
          ++block1000MsCount;
          SetStatus(kStatusBlock1000Count, block1000MsCount);
          zvf_log(kLevelError, __FILE__, __LINE__, __func__, "render frame count:%ld block time:%lu > 1000",
                  static_cast<long>(frameCount), static_cast<unsigned long>(gap));
        }
      }
    }
    // A negative threshold turns stall accounting off; with 800, a gap of 800 ms passes and 801
    // counts. The callback runs under the lock, which it may re-enter from this thread.
    if (blockThreshold >= 0 && gap > static_cast<uint64_t>(blockThreshold)) {
      if (block) block();
      blockThresholdDuration += gap;
      blockDuration += gap;
      SetStatus(kStatusBlockDuration, blockDuration);
      zvf_log(kLevelError, __FILE__, __LINE__, __func__, "render frame count:%ld block time:%lu > %ld",
              static_cast<long>(frameCount), static_cast<unsigned long>(gap), static_cast<long>(blockThreshold));
    }
  }
  // Measured from its own start, so after a feeling reset the next frame can add to blockDuration
  // yet not to the feeling figures.
  if (lastFeelingRenderTime != 0 && blockThreshold >= 0 && feelingGap > static_cast<uint64_t>(blockThreshold)) {
    ++feelingBlockThresholdCount;
    feelingBlockThresholdDuration += feelingGap;
  }
  lastRenderTime = now;
  lastFeelingRenderTime = lastRenderTime;
  // Called after the counters are updated, so the frame that ends a window has its stall included
  // in that window.
  if (blockReport_) blockReport_();
  if (fpsReport_) fpsReport_();
}

void ZVCRenderStats::updateRenderFps() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Also works without new frames: the count difference is then 0 and the published rate falls to
  // 0.
  if (fpsReport_) fpsReport_();
}

bool ZVCRenderStats::isTooFrequentToRender() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // fps starts at 31, so the limit applies even before the first measurement.
  return fps >= 31 && zvf_gettickspan(lastRenderTime) < 16;
}

void ZVCRenderStats::resetPeriodStatistics() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  resetPeriodFeelingStatistics();
  lastRenderTime = 0;
  blockThresholdDuration = 0;
  reportRemoteEvent(kQualityBlockThresholdDuration, 0);
}

void ZVCRenderStats::resetPeriodFeelingStatistics() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  lastFeelingRenderTime = 0;
  feelingBlockThresholdCount = 0;
  feelingBlockThresholdDuration = 0;
  // New reporters drop the running window, and the next call only starts another. fps keeps its
  // last measured value.
  blockReport_ = createBlockReporter();
  reportRemoteEvent(kQualityFeelingBlockDuration, 0);
  reportRemoteEvent(kQualityPeriod, 0);
  fpsReport_ = createFpsReporter();
  SetStatus(kStatusRenderFps, 0.0);
  reportRemoteEvent(kQualityRenderFps, 0);
}

void ZVCRenderStats::updateMaxBlockDuration(uint64_t ms) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (ms > maxBlockDuration) {
    maxBlockDuration = ms;
    SetStatus(kStatusMaxBlockDuration, maxBlockDuration);
  }
}

void ZVCRenderStats::reportRemoteEvent(int32_t type, uint64_t value) {
  const std::string id = getID();
  if (id.empty() || id == kAllUsersId) return;
  ZVCKeyPointReportModule::getInstance()->setRemoteQuality(id, type, value,
                                                           static_cast<KivoStreamType>(streamType.load()));
}

ZVCRenderStats::Reporter ZVCRenderStats::createBlockReporter() {
  // The reporter lives in this object, so it may use `this` for its life.
  return createReportTimer(2000, [this](uint64_t now, uint64_t elapsed) {
    SetStatus(kStatusFeelingBlockCount, feelingBlockThresholdCount);
    SetStatus(kStatusFeelingBlockDuration, feelingBlockThresholdDuration);
    SetStatus(kStatusRenderDuration, now - renderStartTime);
    reportRemoteEvent(kQualityBlockThresholdDuration, blockThresholdDuration);
    reportRemoteEvent(kQualityFeelingBlockDuration, feelingBlockThresholdDuration);
    reportRemoteEvent(kQualityPeriod, elapsed);
    blockThresholdDuration = 0;
    feelingBlockThresholdCount = 0;
    feelingBlockThresholdDuration = 0;
  });
}

ZVCRenderStats::Reporter ZVCRenderStats::createFpsReporter() {
  auto counted = std::make_shared<int64_t>(frameCount);
  return createReportTimer(950, [this, counted](uint64_t, uint64_t elapsed) {
    // elapsed is above 950 here, so the division is defined. 30 frames in 960 ms give 31.25, cut
    // to 31, which is enough to arm isTooFrequentToRender.
    const double rate = static_cast<double>(frameCount - *counted) * 1000.0 / static_cast<double>(elapsed);
    const uint32_t measured = rate <= 0 ? 0u : static_cast<uint32_t>(rate);
    SetStatus(kStatusRenderFps, static_cast<double>(measured));
    reportRemoteEvent(kQualityRenderFps, measured);
    *counted = frameCount;
    fps = measured;
  });
}

ZVCRenderStats::Reporter ZVCRenderStats::createReportTimer(uint64_t periodMs, ReportBlock block) {
  auto lastRun = std::make_shared<uint64_t>(0);
  return [periodMs, block = std::move(block), lastRun] {
    const uint64_t now = zvf_gettickcount();
    if (*lastRun == 0) {
      *lastRun = now;
      return;
    }
    // With a period of 2000, 2000 ms elapsed does nothing and 2001 runs the block; the window then
    // restarts from now, not from a fixed grid.
    if (now - *lastRun <= periodMs) return;
    block(now, now - *lastRun);
    *lastRun = now;
  };
}

}  // namespace zvmorvik
