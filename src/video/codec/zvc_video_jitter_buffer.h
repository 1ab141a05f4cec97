// ZVCVideoJitterBuffer: the buffer between the receive path of one remote
// video stream and its decoder. The down stream pushes complete frames on
// its receive thread; the buffer's own thread "video_jitter_buffer" pulls
// them at a paced rate, keeps video in step with the user's audio, drops
// back to the last key frame when too much piles up, holds SEI frames until
// their picture has left, publishes statistics and hands each frame to the
// decoder sink (SINK_VIDEO_DECODE_DATA for the user and stream type).
//
// Threading: every public method may be called from any thread. One
// non-recursive mutex guards all fields. The listener's OnNotifyFrameOut,
// OnNotifyFrameDrop and OnNotifyJitterReset run with that mutex held; the
// audio-sync calls, the codec-data hook and the decoder sink run without
// it. Reset() and GetDecodeSpeed() expect the caller to hold the mutex.
// Stop() ends the thread by moving the generation on and joins it outside
// the mutex. Create buffers with std::make_shared (the buffer registers
// itself weakly in the sink registry).
//
// ZVCRTCVideoJitterBuffer (zvc_rtc_video_jitter_buffer.h) replaces push,
// pull, drop, decode speed and reset with the room-call rules.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "base/sink/zvc_sink_manager.h"
#include "base/thread/zvc_mutex.h"
#include "base/thread/zvc_thread.h"
#include "video/codec/zv_codec_data_processing_callback.h"
#include "video/codec/zvc_av_quality.h"
#include "video/codec/zvi_video_jitter_buffer_listener.h"
#include "video/codec/zvs_video_frame.h"

namespace zvmorvik {

// Wrap-aware order: a is at or after b when a - b (mod 2^N) is 2^(N-1) with
// a > b, or is not negative as a signed N-bit number.
bool IsAtOrAfter32(uint32_t a, uint32_t b);
bool IsAfter32(uint32_t a, uint32_t b);
bool IsAtOrAfter64(uint64_t a, uint64_t b);
bool IsAfter64(uint64_t a, uint64_t b);

class ZVCVideoJitterBuffer : public ZVIVideoJitterBufferSink,
                             public std::enable_shared_from_this<ZVCVideoJitterBuffer> {
 public:
  static constexpr size_t kMaxCacheFrames = 700;  // a drop starts above this
  static constexpr size_t kMaxSEIFrames = 700;    // oldest dropped beyond this
  static constexpr uint32_t kMinIntervalMs = 5;
  static constexpr uint32_t kMaxIntervalMs = 500;
  static constexpr int32_t kDefaultMinCacheMs = 5000;

  ZVCVideoJitterBuffer();
  ~ZVCVideoJitterBuffer() override;
  ZVCVideoJitterBuffer(const ZVCVideoJitterBuffer&) = delete;
  ZVCVideoJitterBuffer& operator=(const ZVCVideoJitterBuffer&) = delete;

  // Jitter-buffer sink (decoders, through the sink registry).
  void OnNotifyRenderPts(uint32_t pts) override;
  void OnNotifyLoadingEvent(bool loading) override;

  // Registers the buffer as SINK_VIDEO_JITTERBUFFER and starts the thread.
  void Start(const std::string& userId, KivoStreamType streamType, ZVIVideoJitterBufferListener* listener);
  // Unregisters, resets and joins the thread.
  void Stop();

  // True when the frame was taken (a duplicate counts as taken).
  virtual bool PushFrame(const ZVSVideoFrame& frame);
  virtual uint32_t GetExpiredFramesCount();
  virtual void GetLastDecodeFrameInfo(uint32_t& gopIndex, uint64_t& gopFrameIndex, uint32_t& third);
  virtual void SetAccDecode(bool /*enable*/) {}
  // The next due frame, or an empty one (type 65535). The thread's own.
  virtual ZVSVideoFrame PullFrame();
  virtual void DropFrame();

  void SetMinCacheDuration(float seconds);
  void SetHWCacheFrameCount(uint32_t high, uint32_t low);
  void SetVideoJitterBufferListener(ZVIVideoJitterBufferListener* listener);
  void ClearVideoJitterBufferListener(ZVIVideoJitterBufferListener* listener);
  // `level` is the down stream's count of frames dropped for missing
  // references; a rise adds audio delay for a while.
  void SetAudioDelayLevelFix(uint32_t level);
  void SetAVSyncPlayAudioSource(const std::string& userId);
  void SetAheadMs(int32_t ms);
  void SetVideoCodecDataProcessingCallbackParams(const morvik::basic::VideoCodecDataProcessingCallbackParams& params);

  uint32_t GetCacheDuration();
  uint64_t GetCacheFrameNumber();
  uint64_t GetDecoderCacheFrameNumber();
  uint32_t GetCurrentRenderPts();
  uint32_t GetCurrentReceivedPts();
  uint32_t GetCurrentReceivedFrameCount();
  int32_t GetAVPlayInterval();
  int32_t GetAVNetRecvInterval();
  uint32_t GetGop();
  uint64_t GetMaxCacheFrameNumber();
  // The three averages clear their sums.
  uint64_t GetAverageCacheFrameNumber();
  uint32_t GetAverageCacheDuration();
  uint32_t GetAverageP2PDelay();

  // Test hooks. Threadless mode (set before Start): Start starts no thread
  // and RunPassForTesting runs one pass of the loop on the caller's thread.
  void SetThreadlessForTesting(bool threadless) { threadless_ = threadless; }
  void RunPassForTesting() { RunPass(); }
  float GetDecodeSpeedForTesting(uint32_t window);
  void ResetForTesting();
  uint32_t LoopIntervalForTesting();
  uint32_t FpsForTesting();
  size_t FrameCountForTesting();
  size_t SEICountForTesting();
  bool WaitingForKeyFrameForTesting();
  int32_t MinCacheForTesting();
  uint32_t DelayLevelExtraForTesting();
  uint32_t AdjustDecIntervalForTesting(uint32_t gap);
  bool RunningForTesting();

 protected:
  // Caller holds mutex_.
  virtual float GetDecodeSpeed(uint32_t window);
  virtual void Reset();

  // The rest: caller holds mutex_ unless said otherwise.
  uint32_t AdjustDecInterval(uint32_t gap);
  uint32_t GetCacheDurationLocked() const;
  void DeliverSEI(uint32_t pts);
  void InsertSEI(const ZVSVideoFrame& frame, bool byPts);
  // Removes `n` frames from the front: the last one goes to the listener,
  // due SEI frames after each removal.
  void RemoveFront(size_t n);
  // Frames from the last key frame in the list to its end.
  size_t FramesFromLastKey() const;
  void LowerRenderPts();
  std::string Identity() const;
  // Ends the thread and waits for it (no mutex held); derived destructors
  // call it before their state goes.
  void JoinThread();

  mutable ZVCMutex mutex_{false};
  std::string user_id_;
  KivoStreamType stream_type_ = KivoStreamTypeNone;
  ZVIVideoJitterBufferListener* listener_ = nullptr;
  std::deque<ZVSVideoFrame> frames_;
  std::deque<ZVSVideoFrame> sei_frames_;

  int32_t min_cache_ms_ = kDefaultMinCacheMs;
  uint32_t loop_interval_ms_ = 20;
  uint32_t render_pts_ = 0;
  uint32_t received_pts_ = 0;
  uint64_t lag_ = 0;
  uint64_t last_pull_tick_ = 0;
  uint32_t last_pulled_dts_ = 0;
  uint32_t last_pulled_gop_index_ = 0;
  uint64_t last_pulled_gop_frame_index_ = 0;
  bool waiting_key_frame_ = true;
  bool loading_ = false;

  int32_t fps_interval_sum_ = 0;
  int32_t fps_samples_ = 0;
  uint32_t fps_last_dts_ = 0;
  uint32_t fps_ = 15;

  std::string av_sync_source_;
  uint32_t audio_play_ts_ = 0;
  uint32_t audio_received_ts_ = 0;
  uint32_t audio_buffered_ms_ = 0;
  uint32_t target_delay_ms_ = 0;
  uint32_t sync_extra_delay_ms_ = 0;
  uint32_t delay_level_ = 0;
  uint64_t delay_level_tick_ = 0;
  uint32_t delay_level_extra_ = 0;

  std::weak_ptr<SinkManager::ISink> decoder_sink_;
  long decoder_sink_extra_ = 0;
  uint64_t decoder_cached_frames_ = 0;
  uint64_t total_cached_frames_ = 0;
  uint32_t hw_cache_high_ = 8;
  uint32_t hw_cache_low_ = 6;
  uint32_t no_sink_counter_ = 0;

  uint64_t statistics_tick_ = 0;
  uint32_t cache_duration_sum_ = 0;
  int32_t cache_duration_samples_ = 0;
  uint64_t cached_frames_sum_ = 0;
  uint64_t cached_frames_samples_ = 0;
  uint64_t cached_frames_max_ = 0;
  uint32_t expired_frames_ = 0;
  uint32_t continuous_expired_frames_ = 0;
  uint32_t sender_delay_sum_ = 0;
  int32_t sender_delay_samples_ = 0;
  uint32_t gop_counter_ = 0;
  uint32_t gop_ = 0;
  uint32_t received_frames_ = 0;
  uint64_t wait_log_tick_ = 0;
  int32_t ahead_ms_ = 0;

  morvik::basic::VideoCodecDataProcessingCallbackParams hook_;
  ZVCAVQuality quality_;

 private:
  void ThreadLoop(uint64_t generation);
  // One pass of the loop: audio sync, decoder lookup, pulls, drop, statistics.
  void RunPass();
  void UpdateAudioJitterBufferInfo();
  // The decoder sink (cached, else looked up); null without one. No mutex held.
  std::shared_ptr<ZVIVideoDecodeDataSink> GetVideoDecoderSink();
  void UpdateCachedFrameCounts(const std::shared_ptr<ZVIVideoDecodeDataSink>& sink);

  std::unique_ptr<ZVCThread> thread_;  // guarded by mutex_ (joined outside it)
  bool started_ = false;               // guarded by mutex_
  bool threadless_ = false;
  uint64_t generation_ = 0;            // guarded by mutex_
  std::mutex wake_mutex_;
  std::condition_variable wake_;
};

}  // namespace zvmorvik
