/*
 * Keeps the latest capture and encoding figures of the local stream and turns encoded byte counts
 * into a rate per closed second. The setters overwrite plain fields, while SetEncodedSize
 * accumulates bytes and files a rate under a rising second number. GetStatus copies the fields and
 * the mean of the newest rates into a fresh bucket under one lock, so a report is a consistent
 * snapshot.
 */
#include <mutex>

#include "audio/engine/audio_frame.h"
#include "audio/engine/audio_statistics.h"
#include "audio/engine/pcm_utils.h"
#include "base/time/zvc_time.h"

namespace zvmorvik::audio {
namespace {
// An energy value older than this is reported as 0.
constexpr uint64_t kEnergyStaleMs = 4000;
}  // namespace

LocalAudioStatistics::LocalAudioStatistics() = default;

void LocalAudioStatistics::SetRouteStatus(bool value) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  route_status_ = value;
}
void LocalAudioStatistics::SetBackgroundStatus(bool value) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  background_ = value;
}
void LocalAudioStatistics::SetOtherAppPlayingStatus(bool value) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  other_app_playing_ = value;
}
void LocalAudioStatistics::SetCaptureSampleRate(unsigned value) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  capture_sample_rate_ = value;
}
void LocalAudioStatistics::SetEncodeOneFrameCostTime(unsigned value) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  encode_time_ = value;
}
void LocalAudioStatistics::SetFECRatio(unsigned value) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  fec_ratio_ = value;
}
void LocalAudioStatistics::SetCaptureLowEnergyTime(unsigned value) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  capture_low_energy_time_ = value;
}
void LocalAudioStatistics::SetCaptureSilentTime(unsigned value) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  capture_silent_time_ = value;
}
void LocalAudioStatistics::SetCaptureEnergy(unsigned value) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  capture_energy_ = value;
  capture_energy_tick_ = zvf_gettickcount();
}
void LocalAudioStatistics::SetCaptureFrame(const AudioFrame& /*frame*/) {
  std::lock_guard<ZVCMutex> lock(mutex_);
}
void LocalAudioStatistics::SetEncodeInputFrame(const AudioFrame& /*frame*/) {
  std::lock_guard<ZVCMutex> lock(mutex_);
}

void LocalAudioStatistics::SetEncodedSize(unsigned bytes) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  // The tick is cut to 32 bits, and the unsigned subtraction below still gives the right elapsed
  // time when the counter wraps.
  const uint32_t now = static_cast<uint32_t>(zvf_gettickcount());
  second_bytes_ += bytes;
  // Zero means that no second is open yet, so the first call only starts the clock and its bytes
  // count towards the second it opens.
  if (second_start_tick_ == 0) second_start_tick_ = now;
  const uint32_t elapsed = now - second_start_tick_;
  if (elapsed < 1000) return;
  // Seconds close only when data arrives. 16000 bytes over 1000 ms give 16000 * 8 * 1000 / (1000 *
  // 1024) = 125, and the same bytes over 4000 ms give 31.
  ++second_counter_;
  // kbit/s over the real elapsed time: a long pause lowers the rate.
  rates_[second_counter_] = static_cast<uint32_t>(static_cast<uint64_t>(second_bytes_) * 8 * 1000 /
                                                  (static_cast<uint64_t>(elapsed) * 1024));
  second_start_tick_ = now;
  second_bytes_ = 0;
  const uint32_t keep = 2 * window_seconds_;
  if (second_counter_ > keep && second_counter_ % window_seconds_ == 0) {
    rates_.erase(rates_.lower_bound(second_counter_ - keep),
                 rates_.upper_bound(second_counter_ - window_seconds_ - 1));
  }
}

unsigned LocalAudioStatistics::GetBitRate(unsigned seconds) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return GetBitRateLocked(seconds);
}

// The caller must hold the mutex; GetStatus already does, which is why it uses this form and not
// GetBitRate.
unsigned LocalAudioStatistics::GetBitRateLocked(unsigned seconds) const {
  // Early in a stream the mean covers only the seconds that exist: with 3 closed and 10 asked for,
  // the sum is divided by 3. The k == 0 test below keeps the division from hitting zero.
  const uint32_t k = seconds < second_counter_ ? seconds : second_counter_;
  if (seconds == 0 || k == 0) return 0;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < k; ++i) {
    auto it = rates_.find(second_counter_ - i);
    if (it != rates_.end()) sum += it->second;
  }
  return static_cast<unsigned>(sum / k);
}

std::shared_ptr<basic::StatusBucket> LocalAudioStatistics::GetStatus(unsigned interval_seconds) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  // The stored value itself is cleared, so later reports stay at 0 until SetCaptureEnergy runs
  // again.
  if (zvf_gettickcount() - capture_energy_tick_.load() > kEnergyStaleMs) capture_energy_ = 0;
  auto bucket = std::make_shared<basic::StatusBucket>();
  bucket->SetUint32Status(user_id_, 10001, capture_sample_rate_);
  bucket->SetUint32Status(user_id_, 10002, encode_time_);
  bucket->SetUint32Status(user_id_, 10000,
                          static_cast<unsigned>(PcmToDB(static_cast<uint16_t>(capture_energy_))));
  bucket->SetUint32Status(user_id_, 10011, capture_energy_);
  // The span is the shorter of the report interval and the window, as the pruning in
  // SetEncodedSize spares the newest window_seconds_ rates.
  bucket->SetUint32Status(
      user_id_, 10003,
      GetBitRateLocked(window_seconds_ < interval_seconds ? window_seconds_ : interval_seconds));
  bucket->SetUint32Status(user_id_, 10004, fec_ratio_);
  bucket->SetBoolStatus(user_id_, 10404, route_status_);
  bucket->SetBoolStatus(user_id_, 10409, background_);
  bucket->SetBoolStatus(user_id_, 10408, other_app_playing_);
  bucket->SetUint64Status(user_id_, 10007, 0);
  bucket->SetUint64Status(user_id_, 10008, 0);
  bucket->SetUint32Status(user_id_, 10017, capture_low_energy_time_);
  bucket->SetUint32Status(user_id_, 10018, capture_silent_time_);
  return bucket;
}

}  // namespace zvmorvik::audio
