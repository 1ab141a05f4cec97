// ZVCRTCVideoJitterBuffer: the video jitter buffer of a room call. Keeps the
// thread, pacing, audio/video sync, statistics and sinks of
// ZVCVideoJitterBuffer and replaces its push, pull, drop, decode speed and
// reset with low-delay rules: frames are ordered by frame id (pid), frame
// ids and decoding times must move forward together, stale frames are
// refused and a run of them resets the buffer, the drop threshold follows
// the minimum cache and the frame rate, the decode speed also follows the
// audio target delay (and, without audio, on a link whose measured arrival
// jitter asks for less than the minimum cache and its window, drains what
// the jitter does not call for), the sender-to-receiver delay is measured,
// and the
// stream's dry and flowing changes go to the remote status listener
// (SINK_REMOTE_AV_STATUS, all users).
//
// Threading as the base class: PushFrame on the receive thread, PullFrame
// on the buffer's thread; the status listener is called without the mutex.
#pragma once

#include <deque>
#include <utility>

#include "base/util/seq_num_unwrapper.h"
#include "video/codec/zvc_video_jitter_buffer.h"

namespace zvmorvik {

class ZVCRTCVideoJitterBuffer : public ZVCVideoJitterBuffer {
 public:
  static constexpr int32_t kStartMinCacheMs = 300;
  static constexpr uint32_t kStartLoopIntervalMs = 30;
  static constexpr int32_t kStaleResetCount = 50;
  static constexpr uint64_t kDryAfterMs = 601;
  static constexpr size_t kMinDropThreshold = 70;
  static constexpr size_t kMaxDropThreshold = 700;
  // Arrival jitter: the spread of (arrival time - pts) over this window;
  // trusted once it spans kJitterSettleMs.
  static constexpr uint64_t kJitterWindowMs = 4000;
  static constexpr uint64_t kJitterSettleMs = 2000;
  // Pictures that stop this long and come back paused (a mute, a stopped
  // view, a sender's pause): the pause is taken out of the window.
  static constexpr uint64_t kArrivalPauseMs = 1000;
  // Stream status reported to the status listener and its reasons.
  static constexpr int32_t kStatusFlowing = 1;
  static constexpr int32_t kStatusDry = 2;
  static constexpr int32_t kReasonDry = 1;
  static constexpr int32_t kReasonFlowing = 2;

  ZVCRTCVideoJitterBuffer();
  ~ZVCRTCVideoJitterBuffer() override;

  bool PushFrame(const ZVSVideoFrame& frame) override;
  // gop index, gop frame index and seq of the last pulled frame.
  void GetLastDecodeFrameInfo(uint32_t& gopIndex, uint64_t& gopFrameIndex, uint32_t& seq) override;
  void SetAccDecode(bool /*enable*/) override {}
  ZVSVideoFrame PullFrame() override;
  void DropFrame() override;

  // Frames the list may hold before a drop.
  size_t DropThresholdForTesting();
  // The frame ids held, front first.
  std::vector<uint64_t> PidsForTesting();
  // The measured arrival jitter (ms), -1 while not yet measured.
  int32_t ArrivalJitterForTesting();

 protected:
  float GetDecodeSpeed(uint32_t window) override;
  void Reset() override;

 private:
  size_t DropThreshold() const;
  void AddArrival(uint64_t now, uint32_t pts);
  int32_t ArrivalJitterLocked() const;
  void CalcFpsAndGop(const ZVSVideoFrame& frame);
  void CalculateP2PDelay(uint32_t pts);
  void ReportFrameBufferStatus(uint64_t now, bool empty);

  SeqNumUnwrapper dts_unwrapper_{0, 0xFFFFFFFFull};
  uint64_t last_unwrapped_dts_ = 0;
  uint64_t last_pid_ = 0;
  uint64_t last_pulled_pid_ = 0;
  uint32_t last_pulled_seq_ = 0;
  int32_t stream_status_ = kStatusDry;
  uint64_t last_frame_tick_ = 0;
  // (arrival tick, pts) of the accepted pictures of the jitter window.
  std::deque<std::pair<uint64_t, uint32_t>> arrivals_;
  std::weak_ptr<SinkManager::ISink> status_sink_;
  long status_sink_extra_ = 0;
};

}  // namespace zvmorvik
