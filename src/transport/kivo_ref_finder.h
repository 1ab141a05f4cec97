// KIVORefFinder: lets a received video frame go on to the jitter buffer
// only once the frame it references has gone on (reference-picture
// selection and lost frames leave gaps). Frames waiting for their
// reference sit in a stash of at most 51 and are retried whenever a frame
// goes on. It also builds the RPS acknowledgement of a frame, asks for a
// key frame when nothing goes on for a while or before the first IDR (at
// most once per kKeyFrameRequestIntervalMs), and reports the first IDR.
// Frame id: frame index + 256 x gop index, unwrapped into 64 bits.
// Threads: the down stream's loop only, except getFrameDropCount (atomic),
// which the statistics refresh reads. Callbacks run synchronously.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <set>

#include "base/util/seq_num_unwrapper.h"
#include "transport/kivo_down_stream_callback.h"
#include "video/codec/zvs_video_frame.h"

namespace zvmorvik {

class KIVORefFinder {
 public:
  static constexpr size_t kMaxStash = 51;
  static constexpr size_t kMaxDecodedIds = 200;
  static constexpr uint64_t kIdCycle = 65280;
  static constexpr int32_t kKeyFrameRequestAfter = 19;
  static constexpr uint32_t kNoReferenceLogEvery = 21;
  static constexpr uint64_t kAckSlowMs = 1001;
  static constexpr uint64_t kKeyFrameRequestIntervalMs = 1000;
  enum Result { kStash = 0, kDecodable = 1, kDrop = 2 };

  explicit KIVORefFinder(OnRefFinderCallback* callback);
  KIVORefFinder(const KIVORefFinder&) = delete;
  KIVORefFinder& operator=(const KIVORefFinder&) = delete;

  void SetTinyId(uint64_t tinyId) { tiny_id_ = tinyId; }
  void checkRefFrame(const ZVSVideoFrame& frame);
  // Writes the frame id into `frame`.
  int checkRefFrameGeneric(ZVSVideoFrame* frame, bool retry);
  void retryStashedFrames();
  // Discards stashed frames whose id is not above `frameId`.
  void clearTo(uint64_t frameId);
  // Records `frameId` as decoded and builds its acknowledgement.
  bool getRpsAckInfo(uint64_t frameId, uint32_t& gopIndex, uint32_t& frameIndex, uint32_t& count, uint16_t& bitmap);
  uint32_t getFrameDropCount() const { return dropped_frames_.load(); }
  void reset();

  // The reference distance of a frame: (frame index - reference index) mod 256.
  static uint64_t RefDistance(const ZVSVideoFrame& frame) {
    return static_cast<uint64_t>((frame.gop_frame_index - frame.ref_frame_index) & 0xFF);
  }
  size_t StashSize() const { return stash_.size(); }
  bool rpsEnabled() const { return rps_enabled_; }

 private:
  uint64_t UnwrapFrameId(const ZVSVideoFrame& frame);
  // Asks for a key frame unless one was asked for within the interval.
  bool requestKeyFrame();

  OnRefFinderCallback* callback_;
  std::deque<ZVSVideoFrame> stash_;  // newest at the front
  std::set<uint64_t> decoded_;
  uint64_t tiny_id_ = 0;
  SeqNumUnwrapper unwrapper_{256, 65535};
  uint64_t id_offset_ = 0;  // whole cycles added after a reset
  uint64_t last_unwrapped_ = 0;
  bool rps_enabled_ = false;
  std::atomic<uint32_t> dropped_frames_{0};
  bool first_idr_seen_ = false;
  int32_t frames_without_output_ = 0;
  uint64_t last_frame_id_ = 0;
  uint64_t last_pts_ = 0;
  bool first_idr_reported_ = false;
  uint64_t last_ack_time_ = 0;
  uint64_t last_ack_id_ = 0;
  uint32_t frames_without_reference_ = 0;
  uint64_t last_key_request_ms_ = 0;  // kept across resets
};

}  // namespace zvmorvik
