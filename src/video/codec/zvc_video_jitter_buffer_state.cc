// The video jitter buffer's setters, getters and sink notifications.
#include <algorithm>

#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "video/codec/zvc_video_jitter_buffer.h"

// A macro rather than a function, so that the file, line and function name passed to the log are
// those of the call site.
#define VJB_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace zvmorvik {

namespace {
// Serves two tests in SetAudioDelayLevelFix: how long the level must have been steady for a rise
// to count as mild, and how long the extra delay lasts after the last rise.
constexpr uint64_t kDelayLevelHoldMs = 20000;
}  // namespace

// Keeps the render position from running ahead of what has been received. The comparison is
// wrap-aware: with received_pts_ at 1000 a report of 1040 is stored as 1000, and with
// received_pts_ at 0xFFFFFFF0 a report of 5 counts as later and is cut back too.
void ZVCVideoJitterBuffer::OnNotifyRenderPts(uint32_t pts) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  render_pts_ = IsAfter32(pts, received_pts_) ? received_pts_ : pts;
}

void ZVCVideoJitterBuffer::OnNotifyLoadingEvent(bool loading) {
  VJB_LOG(kLevelInfo, "ZVCVideoJitterBuffer : recv loading event %d", loading ? 1 : 0);
  std::lock_guard<ZVCMutex> lock(mutex_);
  loading_ = loading;
}

// The cast drops any fraction of a millisecond; 1.5 seconds becomes 1500.
void ZVCVideoJitterBuffer::SetMinCacheDuration(float seconds) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  min_cache_ms_ = static_cast<int32_t>(seconds * 1000.0f);
}

void ZVCVideoJitterBuffer::SetHWCacheFrameCount(uint32_t high, uint32_t low) {
  VJB_LOG(kLevelInfo, "ZVCVideoJitterBuffer: SetHWCacheFrameCount! High:[%u],Low:[%u]", high, low);
  // Equal marks are accepted; a zero high mark or a low mark above the high one leaves the old
  // pair in force.
  if (high == 0 || high < low) return;
  std::weak_ptr<SinkManager::ISink> cached;
  {
    std::lock_guard<ZVCMutex> lock(mutex_);
    hw_cache_high_ = high;
    hw_cache_low_ = low;
    // The weak pointer is copied out so that the sink is called after the mutex is released. The
    // mutex is not recursive, so a sink that called back into this buffer under it would deadlock.
    // Without a live cached sink, the new marks are just stored.
    cached = decoder_sink_;
  }
  if (auto handle = cached.lock()) {
    if (auto object = handle->get()) static_cast<ZVIVideoDecodeDataSink*>(object.get())->OnSetHWCacheFrameCount(high, low);
  }
}

void ZVCVideoJitterBuffer::SetVideoJitterBufferListener(ZVIVideoJitterBufferListener* listener) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  listener_ = listener;
}

// Clears the listener only if it is still the one given, so a late call from a former owner cannot
// remove its successor. Listener callbacks run under the same mutex, so none is in progress on
// that listener once this returns.
void ZVCVideoJitterBuffer::ClearVideoJitterBufferListener(ZVIVideoJitterBufferListener* listener) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  if (listener_ == listener) listener_ = nullptr;
}

// Turns rises of the level into extra audio delay. If the first call, at tick 1000, brings level
// 1, the extra is 300. Level 2 at 22000 is a rise of one after 21000 ms, so it gives 150; level 3
// at 23000 comes too soon and gives 300. A call at 44000 still at level 3 sets it to 0. The expiry
// is checked on these calls, so they must keep coming even when the level stands still. A lower
// level does not reduce delay_level_.
void ZVCVideoJitterBuffer::SetAudioDelayLevelFix(uint32_t level) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  const uint64_t now = zvf_gettickcount();
  // Zero means not stamped yet. Stamping first makes the elapsed time 0, so a rise on the very
  // first call takes the 300 branch.
  if (delay_level_tick_ == 0) delay_level_tick_ = now;
  if (level > delay_level_) {
    const bool calm = now - delay_level_tick_ > kDelayLevelHoldMs && level - delay_level_ == 1;
    delay_level_extra_ = calm ? 150 : 300;
    delay_level_tick_ = now;
    delay_level_ = level;
  } else if (now - delay_level_tick_ > kDelayLevelHoldMs) {
    delay_level_extra_ = 0;
  }
}

void ZVCVideoJitterBuffer::SetAVSyncPlayAudioSource(const std::string& userId) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  av_sync_source_ = userId;
  VJB_LOG(kLevelInfo, "SetAVSyncPlayAudioSource, current video:%s, remote audio:%s", user_id_.c_str(),
          userId.c_str());
}

void ZVCVideoJitterBuffer::SetAheadMs(int32_t ms) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  // An unchanged value returns before the log line, so repeated calls do not fill the log.
  if (ms == ahead_ms_) return;
  VJB_LOG(kLevelInfo, "ZVCVideoJitterBuffer : ahead_ms %d", ms);
  ahead_ms_ = ms;
}

void ZVCVideoJitterBuffer::SetVideoCodecDataProcessingCallbackParams(
    const morvik::basic::VideoCodecDataProcessingCallbackParams& params) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  hook_ = params;
}

uint32_t ZVCVideoJitterBuffer::GetCacheDuration() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return GetCacheDurationLocked();
}

// Reports the stored total, not the current size of frames_.
uint64_t ZVCVideoJitterBuffer::GetCacheFrameNumber() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return total_cached_frames_;
}

uint64_t ZVCVideoJitterBuffer::GetDecoderCacheFrameNumber() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return decoder_cached_frames_;
}

uint32_t ZVCVideoJitterBuffer::GetCurrentRenderPts() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return render_pts_;
}

uint32_t ZVCVideoJitterBuffer::GetCurrentReceivedPts() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return received_pts_;
}

uint32_t ZVCVideoJitterBuffer::GetCurrentReceivedFrameCount() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return received_frames_;
}

// Positive when audio is ahead of the picture. The unsigned subtraction followed by the signed
// cast survives a timestamp wrap: audio at 100 and render at 0xFFFFFFCE, 50 before the wrap, give
// 150.
int32_t ZVCVideoJitterBuffer::GetAVPlayInterval() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return static_cast<int32_t>(audio_play_ts_ - render_pts_);
}

int32_t ZVCVideoJitterBuffer::GetAVNetRecvInterval() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return static_cast<int32_t>(audio_received_ts_ - received_pts_);
}

uint32_t ZVCVideoJitterBuffer::GetGop() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return gop_;
}

uint32_t ZVCVideoJitterBuffer::GetExpiredFramesCount() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return expired_frames_;
}

uint64_t ZVCVideoJitterBuffer::GetMaxCacheFrameNumber() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return cached_frames_max_;
}

// Each call starts a new averaging period, so two readers would split the samples between them.
// Division drops the remainder: 10 frames over 4 samples give 2. A result of 0 can also mean that
// no sample was taken.
uint64_t ZVCVideoJitterBuffer::GetAverageCacheFrameNumber() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  const uint64_t avg = cached_frames_samples_ == 0 ? 0 : cached_frames_sum_ / cached_frames_samples_;
  cached_frames_sum_ = cached_frames_samples_ = 0;
  return avg;
}

uint32_t ZVCVideoJitterBuffer::GetAverageCacheDuration() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  // The sample count is signed, so it is checked for being positive before the cast to unsigned.
  const uint32_t avg =
      cache_duration_samples_ <= 0 ? 0 : cache_duration_sum_ / static_cast<uint32_t>(cache_duration_samples_);
  cache_duration_sum_ = 0;
  cache_duration_samples_ = 0;
  return avg;
}

uint32_t ZVCVideoJitterBuffer::GetAverageP2PDelay() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  const uint32_t avg =
      sender_delay_samples_ <= 0 ? 0 : sender_delay_sum_ / static_cast<uint32_t>(sender_delay_samples_);
  sender_delay_sum_ = 0;
  sender_delay_samples_ = 0;
  return avg;
}

void ZVCVideoJitterBuffer::GetLastDecodeFrameInfo(uint32_t& gopIndex, uint64_t& gopFrameIndex, uint32_t& third) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  gopIndex = last_pulled_gop_index_;
  gopFrameIndex = last_pulled_gop_frame_index_;
  third = 0;
}

// ---- test hooks ----

float ZVCVideoJitterBuffer::GetDecodeSpeedForTesting(uint32_t window) {
  // GetDecodeSpeed expects the mutex to be held and is virtual, so a derived class's rule is what
  // runs here.
  std::lock_guard<ZVCMutex> lock(mutex_);
  return GetDecodeSpeed(window);
}

void ZVCVideoJitterBuffer::ResetForTesting() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  Reset();
}

uint32_t ZVCVideoJitterBuffer::AdjustDecIntervalForTesting(uint32_t gap) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return AdjustDecInterval(gap);
}

uint32_t ZVCVideoJitterBuffer::LoopIntervalForTesting() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return loop_interval_ms_;
}

uint32_t ZVCVideoJitterBuffer::FpsForTesting() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return fps_;
}

size_t ZVCVideoJitterBuffer::FrameCountForTesting() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return frames_.size();
}

size_t ZVCVideoJitterBuffer::SEICountForTesting() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return sei_frames_.size();
}

bool ZVCVideoJitterBuffer::WaitingForKeyFrameForTesting() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return waiting_key_frame_;
}

int32_t ZVCVideoJitterBuffer::MinCacheForTesting() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return min_cache_ms_;
}

uint32_t ZVCVideoJitterBuffer::DelayLevelExtraForTesting() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return delay_level_extra_;
}

// Tests whether a thread object exists, so it stays false in threadless mode even after Start.
bool ZVCVideoJitterBuffer::RunningForTesting() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return thread_ != nullptr;
}

}  // namespace zvmorvik
