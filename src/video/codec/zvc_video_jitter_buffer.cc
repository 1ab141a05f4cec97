/*
 * Queues incoming video frames and releases them to the decoder at a pace set by dts gaps and the
 * audio clock. PushFrame fills frames_ and sei_frames_. RunPass, repeated by ThreadLoop, refreshes
 * the audio and decoder figures, pulls the frames that are due, passes each to the sink and then
 * the listener, followed by SEI up to its pts, and last trims an overfull queue. mutex_ guards the
 * shared state, and a bump of generation_ tells a running loop to end. Stop, not Start, does the
 * reset.
 */
#include "video/codec/zvc_video_jitter_buffer.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "audio/jitter/audio_jitter_buffer_interface.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "telemetry/online_log.h"

#define VJB_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace zvmorvik {

namespace {
constexpr uint32_t kWaitLogIntervalMs = 2001;
constexpr uint64_t kStatisticsPeriodMs = 200;
constexpr uint32_t kNoSinkLogMs = 2000;
constexpr int kSEIFrameType = 17;
constexpr char kStreamTypeDetail[] = "streamType: 2-big, 3-small, 7-sub";
}  // namespace

// Compares across the 32-bit wrap through the signed difference: 5 counts as after 0xFFFFFFFE
// because the difference is 7. Exactly half the range apart, the difference is negative both ways,
// so the larger number wins and just one direction is true.
bool IsAtOrAfter32(uint32_t a, uint32_t b) {
  const uint32_t d = a - b;
  if (d == 0x80000000u) return a > b;
  return static_cast<int32_t>(d) >= 0;
}
bool IsAfter32(uint32_t a, uint32_t b) { return a != b && IsAtOrAfter32(a, b); }
bool IsAtOrAfter64(uint64_t a, uint64_t b) {
  const uint64_t d = a - b;
  if (d == 0x8000000000000000ull) return a > b;
  return static_cast<int64_t>(d) >= 0;
}
bool IsAfter64(uint64_t a, uint64_t b) { return a != b && IsAtOrAfter64(a, b); }

ZVCVideoJitterBuffer::ZVCVideoJitterBuffer() = default;

ZVCVideoJitterBuffer::~ZVCVideoJitterBuffer() { JoinThread(); }

void ZVCVideoJitterBuffer::JoinThread() {
  std::unique_ptr<ZVCThread> thread;
  {
    std::lock_guard<ZVCMutex> lock(mutex_);
    if (!thread_) return;
    // The loop compares generation_ with the number it was started with, so this bump ends it at
    // its next check.
    ++generation_;
    thread = std::move(thread_);
    started_ = false;
  }
  wake_.notify_all();
  // Joined with mutex_ released, because the loop needs that lock to see the new generation.
  thread->join();
}

std::string ZVCVideoJitterBuffer::Identity() const {
  char id[32];
  std::snprintf(id, sizeof id, "%p", static_cast<const void*>(this));
  return id;
}

// ---- lifecycle ----

void ZVCVideoJitterBuffer::Start(const std::string& userId, KivoStreamType streamType,
                                 ZVIVideoJitterBufferListener* listener) {
  {
    std::lock_guard<ZVCMutex> lock(mutex_);
    if (started_) {
      VJB_LOG(kLevelError, "Start VideoJitterBuffer: failed! VideoJitterBuffer has started! user_id = %s",
              user_id_.c_str());
      return;
    }
  }
  const std::string line = "Remote-VideoJitter[" + Identity() + "]: Start [tinyID:" + userId + "] [streamType:" +
                           std::to_string(static_cast<int>(streamType)) + "]";
  morvik::monitor::OnlineLog(kLevelInfo, line.c_str(), kStreamTypeDetail, 0, nullptr);
  uint64_t generation = 0;
  {
    std::lock_guard<ZVCMutex> lock(mutex_);
    user_id_ = userId;
    stream_type_ = streamType;
    listener_ = listener;
    quality_.setUserID(userId, static_cast<uint32_t>(streamType), false);
    std::shared_ptr<ZVIVideoJitterBufferSink> self = shared_from_this();
    auto* sinks = ZVCSinkManager::Instance();
    sinks->Unreg(SINK_VIDEO_JITTERBUFFER, self, userId, static_cast<unsigned long long>(streamType));
    sinks->Reg(SINK_VIDEO_JITTERBUFFER, self, userId, static_cast<unsigned long long>(streamType), 0);
    generation = ++generation_;
    started_ = true;
    if (!threadless_) {
      thread_ = std::make_unique<ZVCThread>([this, generation] { ThreadLoop(generation); }, "video_jitter_buffer");
      thread_->start();
    }
  }
  VJB_LOG(kLevelError, "Start VideoJitterBuffer: user_id = %s", userId.c_str());
}

// Must not run on the loop thread, for instance from a listener callback, since it joins that
// thread. Once it has returned, the loop has ended.
void ZVCVideoJitterBuffer::Stop() {
  std::unique_ptr<ZVCThread> thread;
  std::string user;
  {
    std::lock_guard<ZVCMutex> lock(mutex_);
    if (!started_) {
      VJB_LOG(kLevelError, "Stop VideoJitterBuffer: failed! VideoJitterBuffer has stopped! user_id = %s",
              user_id_.c_str());
      return;
    }
    const std::string line = "Remote-VideoJitter[" + Identity() + "]: Stop [tinyID:" + user_id_ +
                             "] [streamType:" + std::to_string(static_cast<int>(stream_type_)) + "]";
    morvik::monitor::OnlineLog(kLevelInfo, line.c_str(), kStreamTypeDetail, 0, nullptr);
    std::shared_ptr<ZVIVideoJitterBufferSink> self = shared_from_this();
    // Needs user_id_ and stream_type_ as Start registered them, so it comes before both are
    // cleared.
    ZVCSinkManager::Instance()->Unreg(SINK_VIDEO_JITTERBUFFER, self, user_id_,
                                      static_cast<unsigned long long>(stream_type_));
    ++generation_;
    Reset();
    user = user_id_;
    user_id_.clear();
    stream_type_ = KivoStreamTypeNone;
    listener_ = nullptr;
    started_ = false;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread) thread->join();
  VJB_LOG(kLevelInfo, "Stop VideoJitterBuffer: user_id = %s", user.c_str());
}

// Takes no lock itself; Stop calls it with mutex_ held.
void ZVCVideoJitterBuffer::Reset() {
  frames_.clear();
  sei_frames_.clear();
  min_cache_ms_ = kDefaultMinCacheMs;
  loop_interval_ms_ = 20;
  render_pts_ = received_pts_ = 0;
  lag_ = 0;
  last_pull_tick_ = 0;
  last_pulled_dts_ = 0;
  last_pulled_gop_index_ = 0;
  last_pulled_gop_frame_index_ = 0;
  audio_play_ts_ = audio_received_ts_ = audio_buffered_ms_ = 0;
  // PushFrame now refuses frames until a key frame arrives, as other frames cannot be decoded
  // without one.
  waiting_key_frame_ = true;
  loading_ = false;
  fps_interval_sum_ = 0;
  fps_samples_ = 0;
  fps_last_dts_ = 0;
  // Starting guess until five gaps have been measured; it gives a nominal interval of 1000 / 15 =
  // 66 ms.
  fps_ = 15;
  no_sink_counter_ = 0;
  statistics_tick_ = 0;
  cache_duration_sum_ = 0;
  cache_duration_samples_ = 0;
  cached_frames_sum_ = cached_frames_samples_ = cached_frames_max_ = 0;
  decoder_cached_frames_ = total_cached_frames_ = 0;
  expired_frames_ = continuous_expired_frames_ = 0;
  sender_delay_sum_ = 0;
  sender_delay_samples_ = 0;
  gop_counter_ = gop_ = received_frames_ = 0;
}

// ---- the thread ----

void ZVCVideoJitterBuffer::ThreadLoop(uint64_t generation) {
  for (;;) {
    uint32_t interval = 0;
    {
      std::lock_guard<ZVCMutex> lock(mutex_);
      if (generation_ != generation) return;
    }
    RunPass();
    {
      std::lock_guard<ZVCMutex> lock(mutex_);
      if (generation_ != generation) return;
      interval = loop_interval_ms_;
    }
    std::unique_lock<std::mutex> wait(wake_mutex_);
    // The predicate takes mutex_ while wake_mutex_ is held, so wake_mutex_ must not be taken by
    // code that already holds mutex_.
    wake_.wait_for(wait, std::chrono::milliseconds(interval), [&] {
      std::lock_guard<ZVCMutex> lock(mutex_);
      return generation_ != generation;
    });
  }
}

void ZVCVideoJitterBuffer::RunPass() {
  // Runs before the counts are refreshed, so it works with the decoder count of the previous pass.
  UpdateAudioJitterBufferInfo();
  std::shared_ptr<ZVIVideoDecodeDataSink> sink = GetVideoDecoderSink();
  UpdateCachedFrameCounts(sink);
  std::string user;
  bool loading = false;
  {
    std::lock_guard<ZVCMutex> lock(mutex_);
    user = user_id_;
    loading = loading_;
    if (!sink) {
      ++no_sink_counter_;
      if (static_cast<uint64_t>(no_sink_counter_) * loop_interval_ms_ >= kNoSinkLogMs) {
        VJB_LOG(kLevelWarn, "videojitterbuffer can not find video_decode_sink, stop decode video, userid[%s]!!",
                user.c_str());
        no_sink_counter_ = 0;
      }
    }
  }
  if (sink && !loading) {
    for (;;) {
      ZVSVideoFrame frame = PullFrame();
      // An empty frame means the queue is empty or its front is not due yet.
      if (frame.frame_type == ZVSVideoFrame::kFrameTypeEmpty) break;
      morvik::basic::VideoCodecDataProcessingCallbackParams hook;
      {
        std::lock_guard<ZVCMutex> lock(mutex_);
        hook = hook_;
      }
      if (auto bridge = hook.callback.lock()) {
        bridge->willDecodeVideo(frame.data, static_cast<KivoStreamType>(frame.stream_type), hook.user_id);
      }
      // The sink is called without mutex_, so PushFrame can go on during a slow call. The listener
      // just below runs with the lock held and must not wait for a thread that needs it.
      sink->OnReceiveVideoFrame(frame);
      std::lock_guard<ZVCMutex> lock(mutex_);
      if (listener_) listener_->OnNotifyFrameOut(frame);
      DeliverSEI(frame.pts);
    }
  }
  // Trims even when there is no sink or loading is set, so the queue stays bounded then too.
  DropFrame();
  std::lock_guard<ZVCMutex> lock(mutex_);
  const uint64_t now = zvf_gettickcount();
  if (statistics_tick_ == 0) statistics_tick_ = now;
  if (now - statistics_tick_ > kStatisticsPeriodMs) {
    cache_duration_sum_ += GetCacheDurationLocked();
    ++cache_duration_samples_;
    cached_frames_sum_ += total_cached_frames_;
    ++cached_frames_samples_;
    cached_frames_max_ = std::max(cached_frames_max_, total_cached_frames_);
    statistics_tick_ = now;
    quality_.freshVideoQuality(now);
  }
}

std::shared_ptr<ZVIVideoDecodeDataSink> ZVCVideoJitterBuffer::GetVideoDecoderSink() {
  std::weak_ptr<SinkManager::ISink> cached;
  std::string user;
  KivoStreamType type;
  uint32_t high, low;
  {
    std::lock_guard<ZVCMutex> lock(mutex_);
    cached = decoder_sink_;
    user = user_id_;
    type = stream_type_;
    high = hw_cache_high_;
    low = hw_cache_low_;
  }
  if (auto handle = cached.lock()) {
    if (auto object = handle->get()) {
      // The aliasing constructor shares ownership with object, so the sink lives as long as the
      // returned pointer. The cast relies on the type registered under SINK_VIDEO_DECODE_DATA.
      return std::shared_ptr<ZVIVideoDecodeDataSink>(object, static_cast<ZVIVideoDecodeDataSink*>(object.get()));
    }
  }
  std::weak_ptr<SinkManager::ISink> found;
  long extra = 0;
  if (!ZVCSinkManager::Instance()->QuerySink(SINK_VIDEO_DECODE_DATA, user, static_cast<unsigned long long>(type),
                                             found, extra)) {
    return nullptr;
  }
  auto handle = found.lock();
  auto object = handle ? handle->get() : nullptr;
  if (!object) return nullptr;
  {
    std::lock_guard<ZVCMutex> lock(mutex_);
    decoder_sink_ = found;
    decoder_sink_extra_ = extra;
  }
  std::shared_ptr<ZVIVideoDecodeDataSink> sink(object, static_cast<ZVIVideoDecodeDataSink*>(object.get()));
  sink->OnSetHWCacheFrameCount(high, low);
  VJB_LOG(kLevelError, "ZVCVideoJitterBuffer: getVideoDecoderSink SetHWCacheFrameCount! High:[%u],Low:[%u]", high,
          low);
  return sink;
}

void ZVCVideoJitterBuffer::UpdateCachedFrameCounts(const std::shared_ptr<ZVIVideoDecodeDataSink>& sink) {
  const int32_t in_decoder = sink ? sink->OnRequestVideoDecoderCacheNum() : 0;
  std::lock_guard<ZVCMutex> lock(mutex_);
  // A negative answer would otherwise turn into a huge unsigned count.
  decoder_cached_frames_ = in_decoder > 0 ? static_cast<uint64_t>(in_decoder) : 0;
  total_cached_frames_ = frames_.size() + decoder_cached_frames_;
}

void ZVCVideoJitterBuffer::UpdateAudioJitterBufferInfo() {
  std::string source;
  ZVIVideoJitterBufferListener* listener = nullptr;
  uint32_t fps = 0;
  uint64_t decoder_cached = 0;
  uint32_t stored_extra = 0;
  {
    std::lock_guard<ZVCMutex> lock(mutex_);
    source = av_sync_source_.empty() ? user_id_ : av_sync_source_;
    listener = listener_;
    fps = fps_;
    decoder_cached = decoder_cached_frames_;
    stored_extra = sync_extra_delay_ms_;
  }
  audio::AudioSyncInfo info;
  if (listener) listener->OnGetRemoteAudioSyncInfo(source, info);
  const uint32_t play = info.playing_timestamp_ms.load();
  const uint32_t received = info.received_timestamp_ms.load();
  const uint32_t buffered = info.buffered_duration_ms.load();
  const uint32_t target = info.target_delay_ms.load();

  // At 15 fps with 4 frames in the decoder the delay is 66 * 4 = 264 ms. With a target of 100,
  // case_b holds and the listener is told 100 + 164 = 264 ms.
  const uint64_t video_delay = fps == 0 ? 0 : static_cast<uint64_t>(1000 / fps) * decoder_cached;
  // With fewer than 3 frames the excess must be over 100 ms; from 3 on any excess counts. Both
  // cases keep video_delay above target, so the subtraction below cannot wrap.
  const bool case_a = video_delay > uint64_t{target} + 100 && decoder_cached < 3;
  const bool case_b = video_delay > target && decoder_cached >= 3;
  if (fps != 0 && (case_a || case_b)) {
    const uint32_t extra = (case_a ? 200u : 100u) + static_cast<uint32_t>(video_delay - target);
    {
      std::lock_guard<ZVCMutex> lock(mutex_);
      sync_extra_delay_ms_ = extra;
    }
    if (listener) listener->OnNotifyRemoteAudioSyncDelay(source, extra);
  } else if (stored_extra != 0 && (video_delay < uint64_t{target} + 100 || decoder_cached <= 4)) {
    if (listener) listener->OnNotifyRemoteAudioSyncDelay(source, 0);
  }

  std::lock_guard<ZVCMutex> lock(mutex_);
  audio_received_ts_ = received;
  audio_buffered_ms_ = buffered;
  target_delay_ms_ = delay_level_extra_ + target;
  // A play position equal to the stored one with nothing buffered is stored as 0, which PullFrame
  // and GetDecodeSpeed read as no audio clock to follow.
  audio_play_ts_ = (buffered == 0 && play == audio_play_ts_) ? 0 : play;
}

// ---- default push, pull, drop ----

bool ZVCVideoJitterBuffer::PushFrame(const ZVSVideoFrame& frame) {
  if (frame.frame_type == ZVSVideoFrame::kFrameTypeEmpty) {
    VJB_LOG(kLevelError, "ZVCVideoJitterBuffer PushFrame : frame is invalid!!");
    return false;
  }
  std::lock_guard<ZVCMutex> lock(mutex_);
  const bool key = ZVSVideoFrame::IsKeyFrameType(frame.frame_type);
  if (waiting_key_frame_) {
    if (!key) {
      const uint64_t now = zvf_gettickcount();
      if (wait_log_tick_ == 0 || now - wait_log_tick_ >= kWaitLogIntervalMs) {
        wait_log_tick_ = now;
        VJB_LOG(kLevelWarn, "ZVCVideoJitterBuffer PushFrame : is waiting for I frame, drop it [dts:%lu, pts:%lu, frametype:%d]",
                static_cast<unsigned long>(frame.dts), static_cast<unsigned long>(frame.pts), frame.frame_type);
        if (listener_) listener_->OnNotifyJitterReset();
      }
      return false;
    }
    waiting_key_frame_ = false;
  }
  // SEI frames bypass the queue, so they do not affect received_pts_, the GOP count or the queue
  // limit.
  if (frame.frame_type == kSEIFrameType) {
    InsertSEI(frame, false);
    return true;
  }
  if (received_pts_ == 0 || IsAfter32(frame.pts, received_pts_)) received_pts_ = frame.pts;
  LowerRenderPts();
  if (key) {
    // gop_ gets the length of the group that just ended: a key frame and three others leave 4 in
    // the counter.
    gop_ = gop_counter_;
    gop_counter_ = 1;
  } else {
    ++gop_counter_;
  }
  ++received_frames_;
  frames_.push_back(frame);
  return true;
}

// With byPts a frame goes behind those with an equal or earlier pts, so equals keep their arrival
// order; otherwise it goes to the end. The caller holds mutex_.
void ZVCVideoJitterBuffer::InsertSEI(const ZVSVideoFrame& frame, bool byPts) {
  if (byPts) {
    auto it = sei_frames_.begin();
    while (it != sei_frames_.end() && !IsAfter32(it->pts, frame.pts)) ++it;
    sei_frames_.insert(it, frame);
  } else {
    sei_frames_.push_back(frame);
  }
  if (sei_frames_.size() > kMaxSEIFrames) {
    VJB_LOG(kLevelWarn, "---videojitter : too many SEI frames, drop the oldest [pts:%u], userid[%s]",
            sei_frames_.front().pts, user_id_.c_str());
    sei_frames_.pop_front();
  }
}

// Pulls the render position back when it is past the newest received pts, so it does not run ahead
// of what has arrived.
void ZVCVideoJitterBuffer::LowerRenderPts() {
  if (IsAfter32(render_pts_, received_pts_)) render_pts_ = received_pts_;
}

ZVSVideoFrame ZVCVideoJitterBuffer::PullFrame() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  if (frames_.empty()) return ZVSVideoFrame();
  LowerRenderPts();
  const uint64_t now = zvf_gettickcount();
  // 0 means there is no earlier pull to pace against, as after a reset or a drop, so the front
  // frame goes out at once.
  if (last_pull_tick_ != 0) {
    const ZVSVideoFrame& front = frames_.front();
    uint32_t interval;
    if (IsAfter32(front.dts, last_pulled_dts_)) {
      interval = AdjustDecInterval(front.dts - last_pulled_dts_);
    } else {
      VJB_LOG(kLevelError, "---videojitter : pull frame current dts [%llu] < last dts[%llu]!!!",
              static_cast<unsigned long long>(front.dts), static_cast<unsigned long long>(last_pulled_dts_));
      interval = fps_ == 0 ? 0 : 1000 / fps_;
    }
    // Holds video that is more than 500 ms ahead of the audio: with audio at 1000, a front pts of
    // 1600 waits until audio reaches 1100. From 70 queued frames on the hold no longer applies.
    // Moving last_pull_tick_ restarts the interval.
    if (audio_play_ts_ != 0 && static_cast<uint32_t>(audio_play_ts_ + 500) < front.pts && frames_.size() <= 69) {
      last_pull_tick_ = now;
      return ZVSVideoFrame();
    }
    // lag_ carries lateness into the next wait: with a 40 ms interval, a pull at 1050 instead of
    // 1040 leaves lag_ at 10, so the next is due at 1080. The cap of one interval limits catching
    // up after a long pause.
    if (lag_ + now < last_pull_tick_ + interval) return ZVSVideoFrame();
    lag_ = std::min<uint64_t>(lag_ + now - last_pull_tick_ - interval, interval);
  }
  ZVSVideoFrame frame = std::move(frames_.front());
  frames_.pop_front();
  if (fps_last_dts_ != 0) {
    // Five rates of 1000 / gap are averaged on the following pull: gaps of 33 ms give 30 each, so
    // fps_ becomes 30 and the loop drops to 5 ms, where it stays until Reset. Averages outside 2
    // to 200 are ignored.
    if (fps_samples_ >= 5) {
      const int32_t avg = fps_interval_sum_ / fps_samples_;
      if (avg >= 2 && avg <= 200) fps_ = static_cast<uint32_t>(avg);
      if (fps_ >= 30 && loop_interval_ms_ != 5) loop_interval_ms_ = 5;
      fps_interval_sum_ = 0;
      fps_samples_ = 0;
    } else if (IsAfter32(frame.dts, fps_last_dts_)) {
      fps_interval_sum_ += static_cast<int32_t>(1000 / (frame.dts - fps_last_dts_));
      ++fps_samples_;
    }
  }
  fps_last_dts_ = frame.dts;
  last_pull_tick_ = now;
  last_pulled_dts_ = frame.dts;
  last_pulled_gop_index_ = frame.gop_index;
  last_pulled_gop_frame_index_ = static_cast<uint64_t>(frame.gop_frame_index);
  return frame;
}

// Divides the gap by the decode speed: 40 ms becomes 26 at 1.5 and 57 at 0.7, before the clamp.
// The window is the drift tolerated before the speed changes further, wider without audio.
uint32_t ZVCVideoJitterBuffer::AdjustDecInterval(uint32_t gap) {
  if (gap == 0) return fps_ == 0 ? 0 : 1000 / fps_;
  const uint32_t floor = audio_play_ts_ != 0 ? 50 : 200;
  const uint32_t window = std::max(gap, floor);
  const float speed = GetDecodeSpeed(window);
  const float ratio = static_cast<float>(gap) / speed;
  // Converting a float beyond the uint32_t range is undefined, so it is capped first.
  uint32_t interval = ratio >= 4294967295.0f ? UINT32_MAX : static_cast<uint32_t>(ratio);
  return std::clamp(interval, kMinIntervalMs, kMaxIntervalMs);
}

// Prefers the pts span between rendered and received; failing that it estimates from frame counts,
// so 6 frames at 15 fps give 400 ms.
uint32_t ZVCVideoJitterBuffer::GetCacheDurationLocked() const {
  if (render_pts_ != 0 && IsAfter32(received_pts_, render_pts_)) return received_pts_ - render_pts_;
  if (fps_ == 0) return 0;
  return static_cast<uint32_t>(total_cached_frames_ * 1000 / fps_);
}

// Steers video towards the audio clock. With render_pts_ at 1000 and a window of 50, audio at 1060
// gives 2.2 and at 1030 gives 1.5, provided 221 ms and three frames are cached. With audio at
// 1000, video at 1100 slows to 0.9 and from 1250 to 0.7.
float ZVCVideoJitterBuffer::GetDecodeSpeed(uint32_t window) {
  const uint32_t cache = GetCacheDurationLocked();
  if (audio_play_ts_ != 0 && IsAtOrAfter32(audio_play_ts_, render_pts_)) {
    if (cache >= 221 && frames_.size() >= 3) {
      return IsAtOrAfter32(audio_play_ts_, render_pts_ + window) ? 2.2f : 1.5f;
    }
    return 1.0f;
  }
  if (audio_play_ts_ != 0) {
    if (IsAtOrAfter32(render_pts_, audio_play_ts_ + window)) {
      return IsAtOrAfter32(render_pts_, audio_play_ts_ + window + 200) ? 0.7f : 0.9f;
    }
    return 1.0f;
  }
  const uint64_t decoder_ms = fps_ == 0 ? 0 : decoder_cached_frames_ * 1000 / fps_;
  // Without audio, speed rises once the cache exceeds this floor plus the window: 3 decoder frames
  // at 15 fps make 200 ms, which a 200 ms window raises to 400. A negative min_cache_ms_ counts as
  // 0.
  const uint64_t floor = std::max<uint64_t>(decoder_ms, static_cast<uint64_t>(std::max(min_cache_ms_, 0)));
  if (IsAfter32(received_pts_, render_pts_) && cache > floor + window) return 1.2f;
  return 1.0f;
}

// K P P K P counts 1 2 3 1 2 and returns 2; without a key frame the result is the queue size.
size_t ZVCVideoJitterBuffer::FramesFromLastKey() const {
  size_t k = 0;
  for (const ZVSVideoFrame& f : frames_) {
    k = ZVSVideoFrame::IsKeyFrameType(f.frame_type) ? 1 : k + 1;
  }
  return k;
}

// Stops at the first later pts, so it relies on the order of the list.
void ZVCVideoJitterBuffer::DeliverSEI(uint32_t pts) {
  while (!sei_frames_.empty() && !IsAfter32(sei_frames_.front().pts, pts)) {
    ZVSVideoFrame sei = std::move(sei_frames_.front());
    sei_frames_.pop_front();
    if (listener_) listener_->OnNotifyFrameOut(sei);
  }
}

void ZVCVideoJitterBuffer::RemoveFront(size_t n) {
  for (size_t i = 0; i < n && !frames_.empty(); ++i) {
    ZVSVideoFrame frame = std::move(frames_.front());
    frames_.pop_front();
    // The listener hears of just the last frame removed, while SEI goes out for each one.
    if ((i + 1 == n || frames_.empty()) && listener_) listener_->OnNotifyFrameOut(frame);
    DeliverSEI(frame.pts);
  }
}

void ZVCVideoJitterBuffer::DropFrame() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  const size_t size = frames_.size();
  if (size <= kMaxCacheFrames) return;
  const size_t k = FramesFromLastKey();
  // Keeps the last key frame and what follows: with 5 frames and k = 2, 3 go. If size equals k,
  // the queue has no key frame or its last one is at the front, so everything goes.
  const size_t n = size > k ? size - k : size;
  VJB_LOG(kLevelWarn, "---videojitter : too many cache, drop %lu frame, current fps [%d], current cache[%lu]!!!",
          static_cast<unsigned long>(n), static_cast<int>(fps_), static_cast<unsigned long>(size));
  RemoveFront(n);
  last_pull_tick_ = 0;
  // After a partial cut the front is a key frame; an emptied queue has to wait for a new one.
  if (frames_.empty() || !ZVSVideoFrame::IsKeyFrameType(frames_.front().frame_type)) waiting_key_frame_ = true;
}

}  // namespace zvmorvik
