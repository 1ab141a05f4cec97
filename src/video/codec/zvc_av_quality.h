// ZVCAVQuality: the quality score (5 poor .. 50 excellent, 0 none) of one
// sent or received video stream, estimated per frame from the frame's QP,
// the picture size and the frame's byte size, averaged over periods of a
// little more than two seconds and published in the status recorder
// (13016 local, 17019 remote, under the stream's user id and stream type);
// for a remote stream the running mean of the averages also goes to the
// key-point report (kind 40011).
//
// No lock: the owner makes the frame calls and the refreshes of one
// estimator from one thread at a time (the remote jitter buffer does both
// on its own thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "video/codec/h264_qp_parser.h"

namespace zvmorvik {

class ZVCAVQuality {
 public:
  static constexpr uint64_t kRefreshPeriodMs = 2000;  // a period lasts more than this
  static constexpr int kLocalSizeKey = 4003;
  static constexpr int kRemoteSizeKey = 5003;
  static constexpr int kLocalQualityKey = 13016;
  static constexpr int kRemoteQualityKey = 17019;
  static constexpr int32_t kRemoteQualityKind = 40011;

  ZVCAVQuality();
  ~ZVCAVQuality();
  ZVCAVQuality(const ZVCAVQuality&) = delete;
  ZVCAVQuality& operator=(const ZVCAVQuality&) = delete;

  // Stream type 7 marks the sub (screen) stream; others leave the mark.
  void setUserID(const std::string& userId, uint32_t streamType, bool isLocal);
  void setWidthHeight(uint32_t width, uint32_t height);

  // Scores one encoded frame of kind `frameType` (the frame record's type)
  // and returns the score. Not scored (0, nothing changes) while the
  // picture size is unknown or for H.265 (`codecId` 1), whose headers this
  // estimator does not parse.
  uint32_t getVideoFrameQuality(uint64_t nowMs, int32_t frameType, const uint8_t* data, size_t size,
                                uint8_t codecId = 0);
  // Publishes the period's average when more than 2000 ms have passed since
  // the last refresh: 1 when it refreshed, 0 otherwise.
  int freshVideoQuality(uint64_t nowMs);

  uint32_t lastQp() const { return last_qp_; }
  uint32_t lastScore() const { return last_score_; }
  size_t pendingScores() const { return scores_.size(); }

 private:
  void ReadPictureSize();

  uint8_t stream_mark_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t last_qp_ = 0;
  uint32_t last_score_ = 0;
  uint64_t last_frame_time_ = 0;
  uint64_t last_interval_ = 0;
  std::unique_ptr<H264Context> context_;
  std::vector<uint32_t> scores_;
  uint64_t last_refresh_ = 0;
  std::string user_id_;
  bool is_local_ = false;
  uint32_t stream_type_ = 0;
  uint64_t score_sum_ = 0;
  uint32_t score_count_ = 0;
};

// The score of one frame: 0 for QP outside 1..51 or fewer than 10 bytes;
// kind 6 maps an H.265 QP to H.264 first. The unnamed arguments are not used.
uint32_t GetVideoFrameQuality(int32_t frameKind, float qp, uint32_t bytes, int32_t, uint32_t width,
                              uint32_t height, bool, uint8_t streamMark);
// The average of `count` scores (0 for too few: fewer than 4 for the sub
// stream, 8 otherwise), limited to 5..50.
uint32_t GetAvgVideoQuality(const uint32_t* scores, int32_t count, uint8_t streamMark);
// `score` discounted for a long gap between displayed frames.
uint32_t GetLastDispVideoQuality(bool, uint32_t score, uint64_t intervalMs, uint32_t streamType, int32_t = 0,
                                 int32_t = 0, int32_t = 0, int32_t = 0, int32_t = 0, int32_t = 0, int32_t = 0,
                                 int32_t = 0);

}  // namespace zvmorvik
