/*
 * Scores frames and publishes the average of each period. getVideoFrameQuality gets the QP from
 * the frame, scores it and queues scores, which freshVideoQuality averages, publishes and clears.
 * setUserID must come first, because the user id, stream type and local flag select the recorder
 * entries for both the picture size and the result.
 */
#include "video/codec/zvc_av_quality.h"

#include <algorithm>
#include <cmath>

#include "base/status/zvc_status_recorder.h"
#include "telemetry/key_point_report.h"

namespace zvmorvik {

namespace {

// H.265 QP (rounded) -> the H.264 QP of similar quality.
constexpr uint8_t kH265QpTable[52] = {0,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 17, 18, 19,
                                      19, 20, 21, 22, 22, 24, 24, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 35,
                                      36, 37, 38, 38, 39, 40, 41, 41, 42, 43, 44, 45, 47, 48, 49, 49};

}  // namespace

// A higher QP lowers the score and a larger picture raises it. For 1280x720 at QP 30 the root is
// 960, r is 3.6, base 71.5 and penalty 45, so the score is 30.
uint32_t GetVideoFrameQuality(int32_t frameKind, float qp, uint32_t bytes, int32_t, uint32_t width,
                              uint32_t height, bool, uint8_t streamMark) {
  if (qp > 51.0f || qp <= 0.0f || bytes < 10) return 0;
  if (frameKind == 6) {
    // Rounds to the nearest table index: QP 29.6 reads entry 30, which is 31.
    const int index = std::clamp(static_cast<int>(std::floor(qp + 0.5f)), 0, 51);
    qp = kH265QpTable[index];
  }
  const double q = std::clamp(static_cast<double>(qp), 10.0, 50.0);
  const float root = static_cast<float>(std::sqrt(static_cast<double>(width) * static_cast<double>(height)));
  float r = static_cast<float>(0.01 * static_cast<double>(root) - 6.0);
  // The size term turns positive above a root of 600. The sub stream forgoes that bonus but keeps
  // the deduction for small pictures.
  if (r > 0.0f && streamMark == 7) r = 0.0f;
  const double base = 0.75 * q + 49.0;
  const double penalty = 0.05 * q * q;
  if (static_cast<double>(r) + base <= penalty) return 5;
  const double s = std::trunc(static_cast<double>(r) + (base - penalty));
  if (s > 50.0) return 50;
  return static_cast<uint32_t>(std::max(s, 5.0));
}

uint32_t GetAvgVideoQuality(const uint32_t* scores, int32_t count, uint8_t streamMark) {
  if (count < 1 || !scores) return 0;
  uint32_t sum = 0;
  for (int32_t i = 0; i < count; ++i) sum += scores[i];
  const int32_t needed = streamMark == 7 ? 4 : 8;
  if (sum == 0 || count < needed) return 0;
  // Zero scores count in the divisor: four 40s and four 0s average 20. An average that truncates
  // to 0 stays 0 instead of being raised to 5.
  const uint32_t avg = sum / static_cast<uint32_t>(count);
  if (avg > 50) return 50;
  if (avg == 0) return 0;
  return std::max<uint32_t>(avg, 5);
}

uint32_t GetLastDispVideoQuality(bool, uint32_t score, uint64_t intervalMs, uint32_t streamType, int32_t, int32_t,
                                 int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
  if (score == 0) return 0;
  const double x = static_cast<double>(std::max<uint64_t>(intervalMs, 50));
  // The sub stream tolerates gaps up to 200 ms without any discount.
  if (streamType == 7 && x < 201.0) return score;
  // The factor is 10, meaning no loss, up to 100 ms and falls to 1 near 800 ms. A score of 40 at
  // 300 ms gives f 5.23 and p 0.15, hence 17.
  const double f = std::clamp((3.0 - std::log10(x)) * 10.0, 1.0, 10.0);
  const double p = std::min(std::floor(x / 300.0) * 0.15, 0.5);
  const double v = std::trunc(std::max(f * score * 0.1 * (1.0 - p), 5.0));
  if (v > 50.0) return 50;
  return static_cast<uint32_t>(std::max(v, 5.0));
}

ZVCAVQuality::ZVCAVQuality() : context_(std::make_unique<H264Context>()) {}
ZVCAVQuality::~ZVCAVQuality() = default;

void ZVCAVQuality::setUserID(const std::string& userId, uint32_t streamType, bool isLocal) {
  user_id_ = userId;
  stream_type_ = streamType;
  is_local_ = isLocal;
  if (streamType == 7) stream_mark_ = 7;
}

void ZVCAVQuality::setWidthHeight(uint32_t width, uint32_t height) {
  width_ = width;
  height_ = height;
}

void ZVCAVQuality::ReadPictureSize() {
  const int key = ZVCStatusRecorder::MakeKey(is_local_ ? kLocalSizeKey : kRemoteSizeKey,
                                             static_cast<int>(stream_type_));
  const long long v = ZVCStatusRecorder::sharedInstance()->getIntValue(user_id_.c_str(), key);
  // Width sits in bits 16 to 31 and height in the low 16: 83886800 unpacks to 1280x720.
  width_ = static_cast<uint32_t>((v >> 16) & 0xFFFF);
  height_ = static_cast<uint32_t>(v & 0xFFFF);
}

uint32_t ZVCAVQuality::getVideoFrameQuality(uint64_t nowMs, int32_t frameType, const uint8_t* data, size_t size,
                                            uint8_t codecId) {
  if (codecId == 1) return 0;
  if (width_ == 0) ReadPictureSize();
  if (width_ == 0) return 0;
  // Queues the score of the previous frame, so the newest score waits for the next call and the
  // first frame queues nothing.
  if (last_frame_time_ != 0) {
    last_interval_ = nowMs - last_frame_time_;
    scores_.push_back(last_score_);
  }
  const int32_t qp = GetFrameQp(0, data, size, context_.get());
  // A negative QP wraps to a huge value here, which the range check in GetVideoFrameQuality turns
  // into score 0.
  last_qp_ = static_cast<uint32_t>(qp);
  last_score_ = GetVideoFrameQuality(frameType, static_cast<float>(last_qp_), static_cast<uint32_t>(size), 0,
                                     width_, height_, false, stream_mark_);
  last_frame_time_ = nowMs;
  return last_score_;
}

int ZVCAVQuality::freshVideoQuality(uint64_t nowMs) {
  // The first call only starts the period and returns 0.
  if (last_refresh_ == 0) last_refresh_ = nowMs;
  if (nowMs - last_refresh_ <= kRefreshPeriodMs) return 0;
  // Picks up resolution changes once per period, and overwrites a size given through
  // setWidthHeight.
  ReadPictureSize();
  if (!scores_.empty()) {
    const uint32_t avg = GetAvgVideoQuality(scores_.data(), static_cast<int32_t>(scores_.size()), stream_mark_);
    const int key = ZVCStatusRecorder::MakeKey(is_local_ ? kLocalQualityKey : kRemoteQualityKey,
                                               static_cast<int>(stream_type_));
    ZVCStatusRecorder::sharedInstance()->setValue(user_id_.c_str(), key, static_cast<long long>(avg));
    scores_.clear();
    // A period with too few scores adds 0 yet still counts, so 40 followed by 0 reports a mean of
    // 20.
    score_sum_ += avg;
    score_count_ += 1;
    if (!is_local_) {
      ZVCKeyPointReportModule::getInstance()->setRemoteQuality(user_id_, kRemoteQualityKind,
                                                               score_sum_ / score_count_,
                                                               static_cast<KivoStreamType>(stream_type_));
    }
  }
  last_refresh_ = nowMs;
  return 1;
}

}  // namespace zvmorvik
