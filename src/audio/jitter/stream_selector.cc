/*
 * Decides which streams may play by comparing their recent energies. SetCurrentStreamEnergy
 * records each report in the stream's StreamInfo, takes a free slot in selected_ if there is one,
 * and otherwise lets the stream challenge the weakest selected one from time to time. registered_
 * and selected_ share the same StreamInfo object, so a selected stream's later reports are what it
 * is judged by. A stream must go through AddStream before its reports count.
 */
#include "audio/jitter/stream_selector.h"

#include <cmath>

#include "base/log/zvc_log.h"

namespace zvmorvik::audio {

namespace {
std::mutex g_instance_mutex;
StreamSelector* g_instance = nullptr;

float LevelDb(uint32_t energy) {
  // Raising 0 to 1 keeps the logarithm finite: the floor is about -90.3 dB, and 32768 is 0 dB.
  return 20.0f * std::log10(static_cast<float>(energy < 1 ? 1 : energy) / 32768.0f);
}
}  // namespace

StreamSelector* StreamSelector::GetInstance() {
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  if (!g_instance) g_instance = new StreamSelector();  // lives for the process
  return g_instance;
}

StreamSelector::StreamSelector() {
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "StreamSelector : orignal max_selected_stream_count_ is %d",
          applied_max_.load());
}

// The limit changes only with an empty registry because nothing trims selected_: Challenge swaps
// one stream for another, so a limit lowered in mid-use would leave the set too large.
void StreamSelector::ApplyRequestedMax() {
  // Caller holds registry_mutex_.
  if (!registered_.empty()) return;
  if (applied_max_.load() != requested_max_) {
    applied_max_ = requested_max_;
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "StreamSelector : set max_selected_stream_count_ to %d",
            requested_max_);
  }
}

void StreamSelector::AddStream(const std::string& id) {
  std::lock_guard<std::mutex> lock(registry_mutex_);
  // Must come before the insertion, since a non-empty registry blocks the change. Adding an id
  // again keeps its existing history.
  ApplyRequestedMax();
  if (registered_.count(id) == 0) registered_.emplace(id, std::make_shared<StreamInfo>());
}

void StreamSelector::RemoveStream(const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(registry_mutex_);
    registered_.erase(id);
  }
  {
    std::lock_guard<std::mutex> lock(selected_mutex_);
    selected_.erase(id);
  }
  // A waiting maximum is tried only after the slot in selected_ has been released. The registry
  // lock is taken afresh because it was dropped before selected_mutex_ was acquired.
  std::lock_guard<std::mutex> lock(registry_mutex_);
  ApplyRequestedMax();
}

void StreamSelector::SetMaxSelectedStreams(int n) {
  std::lock_guard<std::mutex> lock(registry_mutex_);
  requested_max_ = n;
  ApplyRequestedMax();
}

int StreamSelector::applied_max_selected_streams() const { return applied_max_.load(); }

size_t StreamSelector::NumSelected() {
  std::lock_guard<std::mutex> lock(selected_mutex_);
  return selected_.size();
}

// Also true for a stream outside the set while a slot is free: with a maximum of 3 and two
// selected, every id passes.
bool StreamSelector::IsStreamSelected(const std::string& id) {
  const int max = applied_max_.load();
  if (id.empty() || max < 1) return true;
  std::lock_guard<std::mutex> lock(selected_mutex_);
  return selected_.size() < static_cast<size_t>(max) || selected_.count(id) != 0;
}

std::shared_ptr<StreamSelector::StreamInfo> StreamSelector::GetStreamInfo(const std::string& id) {
  std::lock_guard<std::mutex> lock(registry_mutex_);
  auto it = registered_.find(id);
  return it == registered_.end() ? nullptr : it->second;
}

void StreamSelector::RefreshStreamInfo(const std::shared_ptr<StreamInfo>& info, uint16_t energy) {
  if (!info) return;
  std::lock_guard<std::mutex> lock(info->mutex);
  const uint32_t i = info->write_index % kHistorySize;
  // Energy and level share one slot of the ring, which lets Challenge pair them by index.
  info->energy_history[i] = energy;
  info->level_history[i] = CalculateVolume(energy);
  if (energy > info->max_energy_since_challenge) info->max_energy_since_challenge = energy;
  ++info->updates_since_challenge;
  info->write_index = (i + 1) % kHistorySize;
}

float StreamSelector::ComputeVoiceDB(uint32_t energy) { return LevelDb(energy); }

int StreamSelector::CalculateVolume(uint32_t energy) {
  if (energy == 0) return -90;
  // The cast truncates toward zero, so subtracting 0.5 first rounds negative levels to the nearest
  // integer: 16384 is -6.02 dB, becomes -6.52 and ends as -6.
  return static_cast<int>(20.0 * std::log10(static_cast<double>(energy) / 32768.0) - 0.5);
}

bool StreamSelector::SetCurrentStreamEnergy(const std::string& id, uint16_t energy) {
  const int max = applied_max_.load();
  if (id.empty() || max < 1) return true;
  std::shared_ptr<StreamInfo> info = GetStreamInfo(id);
  // An unregistered stream is let through without being recorded.
  if (!info) return true;
  RefreshStreamInfo(info, energy);
  {
    std::lock_guard<std::mutex> lock(selected_mutex_);
    // emplace does nothing if the id is already selected, so a stream never takes two slots.
    if (selected_.size() < static_cast<size_t>(max)) selected_.emplace(id, info);
  }
  if (IsStreamSelected(id)) return true;
  {
    std::lock_guard<std::mutex> lock(info->mutex);
    // Challenge resets this counter, so a rejected stream waits for five more reports before its
    // next attempt.
    if (info->updates_since_challenge < kChallengeUpdates) return false;
  }
  return Challenge(id, info);
}

bool StreamSelector::Challenge(const std::string& id, const std::shared_ptr<StreamInfo>& info) {
  uint16_t strength;
  {
    // The newcomer's lock is released before selected_mutex_ is taken. The loop below locks each
    // StreamInfo inside selected_mutex_, so holding both in the opposite order could deadlock.
    std::lock_guard<std::mutex> lock(info->mutex);
    strength = info->max_energy_since_challenge;
    info->max_energy_since_challenge = 0;
    info->updates_since_challenge = 0;
  }
  std::lock_guard<std::mutex> lock(selected_mutex_);
  auto candidate = selected_.end();
  uint16_t candidate_level = 0;
  for (auto it = selected_.begin(); it != selected_.end(); ++it) {
    StreamInfo& other = *it->second;
    std::lock_guard<std::mutex> other_lock(other.mutex);
    uint32_t loudest = 0;
    for (uint32_t k = 1; k < kHistorySize; ++k) {
      if (other.energy_history[k] > other.energy_history[loudest]) loudest = k;
    }
    const int32_t peak_level = other.level_history[loudest];
    uint64_t sum = 0;
    uint32_t count = 0;
    for (uint32_t k = 0; k < kHistorySize; ++k) {
      // Averages only the slots above -31 dB and at least 2 dB under the peak, which leaves out
      // near silence and the loudest moments. With a peak of -10, levels from -30 to -12 count.
      if (other.level_history[k] > -31 && other.level_history[k] <= peak_level - 2) {
        sum += other.energy_history[k];
        ++count;
      }
    }
    if (count == 0) {
      // Silence or a flat history: nothing typical to defend with.
      candidate = it;
      // Level 1 is about -90.3 dB, so with the margin below a newcomer of strength 2 (-84.3 dB)
      // wins, while one of strength 0 or 1 does not.
      candidate_level = 1;
      break;
    }
    const uint16_t average = static_cast<uint16_t>(sum / count);
    if (candidate == selected_.end() || average < candidate_level) {
      candidate = it;
      candidate_level = average;
    }
  }
  if (candidate == selected_.end()) return false;
  const float newcomer_db = LevelDb(strength);
  const float candidate_db = LevelDb(candidate_level);
  // A quiet defender gets 3 dB of protection against swaps over small differences: an average of
  // 1000 (-30.3 dB) yields only to a strength above about 1412.
  const float margin = candidate_db <= -30.0f ? 3.0f : 0.0f;
  if (newcomer_db > candidate_db + margin) {
    // Erasing and inserting under one hold of the lock keeps the set's size unchanged for other
    // threads.
    selected_.erase(candidate);
    selected_.emplace(id, info);
    return true;
  }
  return false;
}

}  // namespace zvmorvik::audio
