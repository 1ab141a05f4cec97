#include "video/codec/zvc_rtc_video_jitter_buffer.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/log/zvc_log.h"
#include "base/sink/remote_av_status_listener.h"
#include "base/time/zvc_time.h"
#include "telemetry/online_log.h"

#define VJB_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace zvmorvik {

namespace {
constexpr int kSEIFrameType = 17;
constexpr uint32_t kDayMs = 86400000;
constexpr uint32_t kMaxSenderDelayMs = 29999;
constexpr unsigned long long kAllStreams = ~0ULL;
}  // namespace

ZVCRTCVideoJitterBuffer::ZVCRTCVideoJitterBuffer() {
  min_cache_ms_ = kStartMinCacheMs;
  loop_interval_ms_ = kStartLoopIntervalMs;
}

ZVCRTCVideoJitterBuffer::~ZVCRTCVideoJitterBuffer() { JoinThread(); }

void ZVCRTCVideoJitterBuffer::Reset() {
  ZVCVideoJitterBuffer::Reset();
  dts_unwrapper_.Reset();
  last_pulled_pid_ = 0;
  last_pid_ = 0;
  last_pulled_seq_ = 0;
  last_unwrapped_dts_ = 0;
  loop_interval_ms_ = kStartLoopIntervalMs;
  arrivals_.clear();
}

void ZVCRTCVideoJitterBuffer::AddArrival(uint64_t now, uint32_t pts) {
  // Across a pause of the pictures there is no link to measure, and the
  // window would lose the arrivals before it as if they were old: a
  // stream back after a few seconds went untrusted a second later and held
  // three frames (about 110 ms more at 15 fps) until two more seconds had
  // come. The arrivals before the pause are moved up to the first one after
  // it, so their spread still counts and the pause adds none.
  if (!arrivals_.empty() && now - arrivals_.back().first >= kArrivalPauseMs) {
    const uint64_t dt = now - arrivals_.back().first;
    const uint32_t dp = pts - arrivals_.back().second;
    for (auto& [t, p] : arrivals_) {
      t += dt;
      p += dp;
    }
  }
  arrivals_.emplace_back(now, pts);
  while (!arrivals_.empty() && now - arrivals_.front().first > kJitterWindowMs) arrivals_.pop_front();
}

int32_t ZVCRTCVideoJitterBuffer::ArrivalJitterLocked() const {
  if (arrivals_.size() < 2 || arrivals_.back().first - arrivals_.front().first < kJitterSettleMs) return -1;
  // Transit times relative to the first picture of the window (the clocks'
  // offset cancels; pts differences are wrap-aware).
  const auto [t0, p0] = arrivals_.front();
  int64_t lowest = 0, highest = 0;
  for (const auto& [t, p] : arrivals_) {
    const int64_t transit = static_cast<int64_t>(t - t0) - static_cast<int32_t>(p - p0);
    lowest = std::min(lowest, transit);
    highest = std::max(highest, transit);
  }
  return static_cast<int32_t>(std::min<int64_t>(highest - lowest, INT32_MAX));
}

int32_t ZVCRTCVideoJitterBuffer::ArrivalJitterForTesting() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return ArrivalJitterLocked();
}

bool ZVCRTCVideoJitterBuffer::PushFrame(const ZVSVideoFrame& frame) {
  if (frame.frame_type == ZVSVideoFrame::kFrameTypeEmpty) {
    VJB_LOG(kLevelError, "ZVCVideoJitterBuffer PushFrame : frame is invalid!!");
    return false;
  }
  std::lock_guard<ZVCMutex> lock(mutex_);
  if (frame.frame_type == kSEIFrameType) {
    InsertSEI(frame, true);
    return true;
  }
  const bool key = ZVSVideoFrame::IsKeyFrameType(frame.frame_type);
  const uint64_t u = dts_unwrapper_.Unwrap(frame.dts);
  if (last_unwrapped_dts_ != 0 &&
      IsAtOrAfter64(u, last_unwrapped_dts_) != IsAtOrAfter64(frame.pid, last_pid_)) {
    VJB_LOG(kLevelError,
            "ZVCVideoJitterBuffer PushFrame : invalid pid and timestamp ts[%llu|%llu] pid[%llu|%llu], "
            "userid[%s],reset lead drop [frame:%lu, sei:%lu]!!",
            static_cast<unsigned long long>(u), static_cast<unsigned long long>(last_unwrapped_dts_),
            static_cast<unsigned long long>(frame.pid), static_cast<unsigned long long>(last_pid_),
            user_id_.c_str(), static_cast<unsigned long>(frames_.size()),
            static_cast<unsigned long>(sei_frames_.size()));
    Reset();
    if (!key && listener_) listener_->OnNotifyJitterReset();
  }
  // A picture that comes too late to be shown is the best evidence of
  // jitter: it counts before the stale check refuses it.
  AddArrival(zvf_gettickcount(), frame.pts);
  if (last_pulled_dts_ != 0 && IsAtOrAfter64(last_pulled_pid_, frame.pid)) {
    ++expired_frames_;
    continuous_expired_frames_ += key ? 10 : 1;
    VJB_LOG(kLevelError,
            "ZVCVideoJitterBuffer PushFrame : pid out of order [%llu|%llu], userid[%s], dts[%u]!!, "
            "continuous_expired_frames_count_[%u]",
            static_cast<unsigned long long>(last_pulled_pid_), static_cast<unsigned long long>(frame.pid),
            user_id_.c_str(), frame.dts, continuous_expired_frames_);
    if (continuous_expired_frames_ < static_cast<uint32_t>(kStaleResetCount)) return false;
    continuous_expired_frames_ = 0;
    Reset();
    if (!key && listener_) listener_->OnNotifyJitterReset();
  }
  continuous_expired_frames_ = 0;
  last_unwrapped_dts_ = u;
  last_pid_ = frame.pid;
  if (waiting_key_frame_) {
    if (!key) {
      VJB_LOG(kLevelWarn, "---videojitter waiting for I frame, drop it [dts:%lu, pid:%llu]",
              static_cast<unsigned long>(frame.dts), static_cast<unsigned long long>(frame.pid));
      return false;
    }
    VJB_LOG(kLevelWarn, "---videojitter receive I frame [pid:%llu,dts:%lu], stop waiting!!!",
            static_cast<unsigned long long>(frame.pid), static_cast<unsigned long>(frame.dts));
    waiting_key_frame_ = false;
  }
  if (frame.pts == 0) VJB_LOG(kLevelInfo, "frame error! push frame pts: %d, seq: %d", 0, static_cast<int>(frame.seq));
  if (received_pts_ == 0 || IsAfter32(frame.pts, received_pts_)) received_pts_ = frame.pts;
  LowerRenderPts();
  // Frames mostly arrive in order: find the place from the back.
  auto it = frames_.end();
  while (it != frames_.begin()) {
    auto prev = std::prev(it);
    if (prev->pid == frame.pid) return true;  // duplicate
    if (!IsAfter64(prev->pid, frame.pid)) break;
    it = prev;
  }
  frames_.insert(it, frame);
  return true;
}

ZVSVideoFrame ZVCRTCVideoJitterBuffer::PullFrame() {
  const uint64_t now = zvf_gettickcount();
  ZVSVideoFrame frame;
  bool empty = false;
  {
    std::lock_guard<ZVCMutex> lock(mutex_);
    if (frames_.empty()) {
      lag_ = 0;
      empty = true;
    } else {
      LowerRenderPts();
      bool due = true;
      if (last_pull_tick_ != 0) {
        const uint32_t front_dts = frames_.front().dts;
        uint32_t gap = 0;
        if (IsAfter32(front_dts, last_pulled_dts_)) {
          gap = front_dts - last_pulled_dts_;
        } else {
          VJB_LOG(kLevelError, "---videojitter : pull frame current dts [%u] < last dts[%u]!!!", front_dts,
                  last_pulled_dts_);
        }
        const uint32_t interval = AdjustDecInterval(gap);
        if (frames_.size() < 3) lag_ = 0;
        if (lag_ + now < last_pull_tick_ + interval) {
          due = false;
        } else {
          lag_ = std::min<uint64_t>(interval, lag_ + now - last_pull_tick_ - interval);
        }
      }
      if (due) {
        frame = std::move(frames_.front());
        frames_.pop_front();
        CalcFpsAndGop(frame);
        last_pull_tick_ = now;
        last_pulled_dts_ = frame.dts;
        last_pulled_pid_ = frame.pid;
        last_pulled_gop_index_ = frame.gop_index;
        last_pulled_gop_frame_index_ = static_cast<uint64_t>(frame.gop_frame_index);
        last_pulled_seq_ = frame.seq;
        CalculateP2PDelay(frame.pts);
        quality_.getVideoFrameQuality(now, frame.frame_type, frame.data.cdata(), frame.data.size(), frame.codec_id);
      }
    }
  }
  ReportFrameBufferStatus(now, empty);
  return frame;
}

void ZVCRTCVideoJitterBuffer::CalcFpsAndGop(const ZVSVideoFrame& frame) {
  if (ZVSVideoFrame::IsKeyFrameType(frame.frame_type)) {
    gop_ = gop_counter_;
    gop_counter_ = 1;
  } else if (IsAfter64(frame.pid, last_pulled_pid_)) {
    gop_counter_ += static_cast<uint32_t>(frame.pid - last_pulled_pid_);
  } else {
    gop_counter_ += 1;
  }
  if (fps_last_dts_ != 0) {
    if (fps_samples_ >= 5) {
      const int32_t avg = fps_interval_sum_ / fps_samples_;
      if (avg >= 2 && avg <= 200) fps_ = static_cast<uint32_t>(avg);
      if (fps_ >= 40) {
        loop_interval_ms_ = 5;
      } else if (fps_ >= 30) {
        loop_interval_ms_ = 20;
      }
      fps_interval_sum_ = 0;
      fps_samples_ = 0;
    } else if (IsAfter32(frame.dts, fps_last_dts_) && IsAfter64(frame.pid, last_pulled_pid_) &&
               frame.pid - last_pulled_pid_ <= frame.dts - fps_last_dts_) {
      const uint32_t per_frame = static_cast<uint32_t>((frame.dts - fps_last_dts_) / (frame.pid - last_pulled_pid_));
      if (per_frame != 0) {
        fps_interval_sum_ += static_cast<int32_t>(1000 / per_frame);
        ++fps_samples_;
      }
    }
  }
  fps_last_dts_ = frame.dts;
  last_pulled_pid_ = frame.pid;
}

void ZVCRTCVideoJitterBuffer::CalculateP2PDelay(uint32_t pts) {
  const uint32_t now = zvf_diffFromTheBeginOfNTPSyncDay(static_cast<uint32_t>(zvf_generatePTS_ms()));
  uint32_t d;
  if (now > pts) {
    d = now - pts;
    if (static_cast<uint32_t>(d - (kDayMs + 1)) < kMaxSenderDelayMs) d -= kDayMs;
  } else {
    d = std::max(static_cast<uint32_t>(now + kDayMs), pts) - pts;
  }
  if (d >= 1 && d <= kMaxSenderDelayMs) {
    sender_delay_sum_ += d;
    ++sender_delay_samples_;
  } else {
    sender_delay_sum_ = 0;
    sender_delay_samples_ = 0;
  }
}

void ZVCRTCVideoJitterBuffer::ReportFrameBufferStatus(uint64_t now, bool empty) {
  int32_t status = 0, reason = 0;
  std::string user;
  KivoStreamType type;
  std::weak_ptr<SinkManager::ISink> cached;
  {
    std::lock_guard<ZVCMutex> lock(mutex_);
    if (empty) {
      if (stream_status_ != kStatusFlowing || now - last_frame_tick_ < kDryAfterMs) return;
      stream_status_ = status = kStatusDry;
      reason = kReasonDry;
    } else {
      last_frame_tick_ = now;
      if (stream_status_ != kStatusDry) return;
      stream_status_ = status = kStatusFlowing;
      reason = kReasonFlowing;
    }
    user = user_id_;
    type = stream_type_ == KivoStreamTypeSubVideo ? KivoStreamTypeSubVideo : KivoStreamTypeBigVideo;
    cached = status_sink_;
  }
  std::shared_ptr<void> object;
  if (auto handle = cached.lock()) object = handle->get();
  if (!object) {
    std::weak_ptr<SinkManager::ISink> found;
    long extra = 0;
    if (ZVCSinkManager::Instance()->QuerySink(SINK_REMOTE_AV_STATUS, kSinkLocalUserID, kAllStreams, found, extra)) {
      if (auto handle = found.lock()) object = handle->get();
      std::lock_guard<ZVCMutex> lock(mutex_);
      status_sink_ = found;
      status_sink_extra_ = extra;
    }
  }
  if (!object) return;
  static_cast<IRemoteAVStatusListener*>(object.get())->OnRemoteVideoStatusUpdated(user, type, status, reason);
}

size_t ZVCRTCVideoJitterBuffer::DropThreshold() const {
  const int64_t threshold = static_cast<int64_t>(min_cache_ms_ / 50) * fps_;
  return static_cast<size_t>(std::clamp<int64_t>(threshold, kMinDropThreshold, kMaxDropThreshold));
}

void ZVCRTCVideoJitterBuffer::DropFrame() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  const size_t size = frames_.size();
  if (size <= DropThreshold()) return;
  const size_t k = FramesFromLastKey();
  const size_t n = size > k ? size - k : size;
  const std::string line = "Remote-VideoJitter[" + Identity() + "]: too many cache, drop " + std::to_string(n) +
                           " frame [tinyID:" + user_id_ + "] [streamType:" +
                           std::to_string(static_cast<int>(stream_type_)) + "]";
  morvik::monitor::OnlineLog(kLevelError, line.c_str(), "streamType: 2-big, 3-small, 7-sub", 0, nullptr);
  RemoveFront(n);
  last_pull_tick_ = 0;
  if (frames_.empty() || !ZVSVideoFrame::IsKeyFrameType(frames_.front().frame_type)) {
    waiting_key_frame_ = true;
    VJB_LOG(kLevelWarn, "---videojitter after drop , no i frame, so request i frame and wait for it !!!");
    if (listener_) listener_->OnNotifyFrameDrop();
  }
}

float ZVCRTCVideoJitterBuffer::GetDecodeSpeed(uint32_t window) {
  if (audio_play_ts_ == 0) {
    // Without audio the buffer catches up only once its cache exceeds the
    // minimum cache by a window of at least 200 ms. On a link whose measured
    // arrival jitter asks for less, the cache may shrink to that jitter plus
    // one frame interval (at least the 50 ms window of the audio rules);
    // where the jitter calls for more, the rule above stands.
    const int32_t jitter = ArrivalJitterLocked();
    if (jitter < 0 || fps_ == 0) return ZVCVideoJitterBuffer::GetDecodeSpeed(window);
    const uint64_t decoder_ms = static_cast<uint64_t>(decoder_cached_frames_) * 1000 / fps_;
    const uint64_t held = std::max<uint64_t>(decoder_ms, static_cast<uint64_t>(std::max(min_cache_ms_, 0))) + window;
    const uint64_t needed =
        std::max<uint64_t>(decoder_ms, static_cast<uint64_t>(jitter)) + std::max<uint64_t>(1000 / fps_, 50);
    const uint32_t c = GetCacheDurationLocked();
    return IsAfter32(received_pts_, render_pts_) && c > std::min(held, needed) ? 1.2f : 1.0f;
  }
  const uint32_t c = GetCacheDurationLocked();
  const uint32_t t = target_delay_ms_;
  const uint32_t n = static_cast<uint32_t>(decoder_cached_frames_) + static_cast<uint32_t>(frames_.size());
  int32_t a;
  if (t < 300) {
    a = 150;
  } else if (t < 400) {
    a = 50;
  } else if (t < 640) {
    a = 0;
  } else {
    a = -50;
  }
  const uint32_t play = audio_play_ts_;
  const uint32_t big_a = play + static_cast<uint32_t>(a);
  if (IsAtOrAfter32(big_a, render_pts_) && ((c >= 221 && n >= 3) || (t <= 300 && n >= 2))) {
    if (t <= 300 && IsAtOrAfter32(play, render_pts_ + 200)) return 1.8f;
    if (t <= 400 && IsAtOrAfter32(big_a - 50, render_pts_)) return 1.5f;
    return 1.2f;
  }
  if (t >= 321 && (c < 90 || n < 2)) return 0.8f;
  if (t >= 640 && n < 4) return 0.8f;
  if (IsAtOrAfter32(render_pts_, play + 6 * window) || IsAtOrAfter32(render_pts_, big_a + window)) return 0.9f;
  if (t >= 321 && (c < 200 || n < 4)) return 0.9f;
  return 1.0f;
}

void ZVCRTCVideoJitterBuffer::GetLastDecodeFrameInfo(uint32_t& gopIndex, uint64_t& gopFrameIndex, uint32_t& seq) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  gopIndex = last_pulled_gop_index_;
  gopFrameIndex = last_pulled_gop_frame_index_;
  seq = last_pulled_seq_;
}

size_t ZVCRTCVideoJitterBuffer::DropThresholdForTesting() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return DropThreshold();
}

std::vector<uint64_t> ZVCRTCVideoJitterBuffer::PidsForTesting() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  std::vector<uint64_t> pids;
  for (const ZVSVideoFrame& f : frames_) pids.push_back(f.pid);
  return pids;
}

}  // namespace zvmorvik
