// Lifecycle, users and settings of the remote audio stream.
#include "audio/engine/remote_audio_stream.h"

#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "audio/engine/audio_event.h"
#include "audio/engine/audio_event_codes.h"
#include "audio/engine/audio_statistics.h"
#include "audio/engine/audio_track.h"
#include "audio/jitter/fast_rtc_audio_jitter_buffer.h"
#include "audio/jitter/live_audio_jitter_buffer.h"
#include "audio/jitter/rtc_audio_jitter_buffer.h"
#include "base/log/zvc_log.h"
#include "base/status/status_bucket.h"

namespace zvmorvik::audio {

namespace {
constexpr const char* kTag = "AudioEngine:RemoteAudioStream";
constexpr const char* kRemoteEventTag = "audio|Event|remote|";
using Guard = std::lock_guard<ZVCMutex>;

// The buffer kind of a user: live for a stream not played in real time,
// the low-latency buffer (with the 20/60 ms custom cache) for a real-time
// one in low-latency mode, else the adaptive buffer. Every kind decodes in
// software (hardware decoder off).
std::shared_ptr<AudioJitterBufferInterface> MakeJitterBuffer(bool is_realtime, bool low_latency) {
  // Real time is tested first, so a live stream gets its live buffer even in low-latency mode.
  if (!is_realtime) return std::make_shared<LiveAudioJitterBuffer>(false);
  if (low_latency) return std::make_shared<FastRTCAudioJitterBuffer>(false);
  return std::make_shared<RTCAudioJitterBuffer>(false);
}

}  // namespace

#define RAS_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

RemoteAudioStream::RemoteAudioStream() { RAS_LOG(kLevelInfo, "%s new RemoteAudioStream OK", kTag); }

// Stop does the work here; on a stream that is already stopped it returns at once.
RemoteAudioStream::~RemoteAudioStream() {
  RAS_LOG(kLevelInfo, "%s ~RemoteAudioStream", kTag);
  Stop();
  RAS_LOG(kLevelInfo, "%s ~RemoteAudioStream OK", kTag);
}

void RemoteAudioStream::Start() {
  RAS_LOG(kLevelInfo, "%s Start", kTag);
  Guard lock(state_lock_);
  // State 1 is started and 3 is stopped. A second Start leaves everything alone, including the
  // format flag.
  if (state_ == 1) {
    RAS_LOG(kLevelInfo, "%s is already start or paused state_:%d!", kTag, state_);
    return;
  }
  {
    // format_lock_ is taken inside state_lock_ here; code that needs both must keep this order, or
    // two threads can block each other.
    Guard format(format_lock_);
    format_changed_ = true;
  }
  state_ = 1;
}

void RemoteAudioStream::Stop() {
  RAS_LOG(kLevelInfo, "%s Stop", kTag);
  {
    Guard lock(state_lock_);
    if (state_ == 3) {
      RAS_LOG(kLevelInfo, "%s is already stop!", kTag);
      return;
    }
    // The state changes before the clean-up and the lock is released at once, so the users and
    // tracks are removed without state_lock_ being held.
    state_ = 3;
  }
  StopAllRemoteAudio();
  {
    Guard lock(track_lock_);
    tracks_.clear();
  }
  {
    Guard lock(buffer_lock_);
    // Of the settings for everyone just the mute is dropped, so users of the next run start
    // without it. Volume evaluation, acceleration and the custom cache limits carry over.
    all_users_.mute_all = false;
  }
  pull_count_ = 0;
  empty_mix_count_ = 0;
  // The per-user settings stay: the stream stops whenever its last user
  // does, and a user who comes back keeps what was given for it (the down
  // stream gives the room's play settings once). The room object's reset
  // forgets those of users without a buffer.
  RAS_LOG(kLevelInfo, "%s Stop OK", kTag);
}

// ---- Users -------------------------------------------------------------------

void RemoteAudioStream::StartRemoteAudio(const std::string& user_id, bool is_realtime) {
  RAS_LOG(kLevelInfo, "%s StartRemoteAudio uid:%s is_realtime:%d", kTag, user_id.c_str(), is_realtime ? 1 : 0);
  // For a user who already has a buffer is_realtime has no effect: the kind of buffer is fixed at
  // creation, and changing it takes a StopRemoteAudio first. Such a repeated start merely
  // refreshes the receiver mute.
  if (!FindBuffer(user_id)) {
    CreateJitterBuffer(user_id, is_realtime);
    // Every setting given for the user, also to an earlier buffer of the
    // user (who left and came back, or whose stream stopped with its last
    // user), goes to the new one.
    ReplayPendingSettings(user_id);
  }
  // The mute is passed on after creation and replay, because a new buffer comes with new
  // statistics that have not been told of any mute yet.
  UpdateReceiverMute(user_id);
}

void RemoteAudioStream::CreateJitterBuffer(const std::string& user_id, bool is_realtime) {
  if (FindBuffer(user_id)) {
    RAS_LOG(kLevelError, "%s CreateJitterBuffer uid:%s is already created", kTag, user_id.c_str());
    return;
  }
  // Fetched before buffer_lock_ is taken. The shared pointer keeps the record alive even if it is
  // dropped from settings_ meanwhile.
  std::shared_ptr<JitterBufferParams> params = GetOrCreateParams(user_id);
  std::shared_ptr<AudioJitterBufferInterface> buffer;
  bool mute_all = false;
  bool evaluation = false;
  int custom_min = -1;
  int custom_max = -1;
  // Read once, so that the kind of buffer and the cache limits set at the end agree even if the
  // mode is switched during the call.
  const bool low_latency = low_latency_.load();
  {
    Guard lock(buffer_lock_);
    if (buffers_.count(user_id) != 0) {
      // Another thread created it between the look-up and here.
      RAS_LOG(kLevelError, "%s CreateJitterBuffer uid:%s is already created", kTag, user_id.c_str());
      return;
    }
    RAS_LOG(kLevelInfo, "%s CreateJitterBuffer uid:%s is_realtime:%d", kTag, user_id.c_str(), is_realtime ? 1 : 0);
    buffer = MakeJitterBuffer(is_realtime, low_latency);
    auto statistics = std::make_shared<RemoteAudioStatistics>(user_id);
    // The statistics enter their map under the same lock as the buffer enters its own, so a thread
    // holding buffer_lock_ finds both or neither. The buffer shares the object, which lets it
    // write what GetStatus later reads.
    statistics_[user_id] = statistics;
    buffer->SetStatistics(statistics);
    {
      // Lock order: buffer_lock_ outside, settings_lock_ inside, as in UpdateReceiverMute and
      // ResetRoomSettings. Taking them the other way round anywhere could deadlock with these.
      Guard settings(settings_lock_);
      if (params->event_callback_pending) {
        buffer->SetCallback(params->event_callback);
        params->event_callback_pending = false;
      }
    }
    buffer->EnableAudioJitterAccelerate(all_users_.accelerate);
    buffers_[user_id] = buffer;
    // all_users_ is guarded by buffer_lock_, so its values are copied here for the setters that
    // run after the lock is released.
    mute_all = all_users_.mute_all;
    evaluation = all_users_.volume_evaluation;
    custom_min = all_users_.custom_min_cache_ms;
    custom_max = all_users_.custom_max_cache_ms;
  }
  buffer->SetId(user_id);
  buffer->MuteAudio(mute_all);
  buffer->EnableAudioVolumeEvaluation(evaluation);
  // In low-latency mode the fixed limits are used and the pair stored for all users is passed
  // over.
  if (low_latency) {
    buffer->SetCustomCacheParams(kLowLatencyMinCacheMs, kLowLatencyMaxCacheMs);
  } else {
    buffer->SetCustomCacheParams(custom_min, custom_max);
  }
}

// Removes the buffer and the statistics but not the record in settings_, which is what lets
// StartRemoteAudio replay the user's settings later. An unknown user is simply ignored.
void RemoteAudioStream::StopRemoteAudio(const std::string& user_id) {
  RAS_LOG(kLevelInfo, "%s StopRemoteAudio uid:%s", kTag, user_id.c_str());
  std::shared_ptr<AudioJitterBufferInterface> buffer;
  std::shared_ptr<RemoteAudioStatistics> statistics;
  {
    Guard lock(buffer_lock_);
    auto it = buffers_.find(user_id);
    if (it != buffers_.end()) {
      // The pointer is moved out before the erase; otherwise the erase could drop the last
      // reference and destroy the buffer while the playout pass waits for the lock.
      buffer = std::move(it->second);
      buffers_.erase(it);
    }
    auto st = statistics_.find(user_id);
    if (st != statistics_.end()) {
      statistics = std::move(st->second);
      statistics_.erase(st);
    }
  }
  // The objects die here, outside the lock, unless a pull still holds them.
}

void RemoteAudioStream::StopAllRemoteAudio() {
  RAS_LOG(kLevelInfo, "%s StopAllRemoteAudio", kTag);
  // StopRemoteAudio takes buffer_lock_ itself and erases from buffers_, so looping over the map
  // directly would lock twice and invalidate the iterator. The copy also holds a reference to each
  // buffer, so none of them is destroyed before this method returns. A user who starts after the
  // copy was made is not stopped.
  BufferMap copy;
  {
    Guard lock(buffer_lock_);
    copy = buffers_;
  }
  for (const auto& entry : copy) StopRemoteAudio(entry.first);
}

bool RemoteAudioStream::IsRemoteAudioPlaying(const std::string& user_id) {
  RAS_LOG(kLevelInfo, "%s IsRemoteAudioPlaying uid:%s", kTag, user_id.c_str());
  // Playing means that the user has a buffer: a muted user, or one whose data has not arrived yet,
  // counts as well.
  return FindBuffer(user_id) != nullptr;
}

void RemoteAudioStream::AppendRemoteAudioData(const std::string& user_id, const ZVSAudioFrame& frame) {
  std::shared_ptr<AudioJitterBufferInterface> buffer = FindBuffer(user_id);
  // Data that arrives before StartRemoteAudio or after StopRemoteAudio is dropped here, before a
  // frame is allocated for it.
  if (!buffer) return;
  // The frame is handed over as a raw pointer and not touched or deleted here afterwards.
  buffer->WriteData(new AudioFrame(FromZVSAudioFrame(frame)));
}

int RemoteAudioStream::GetRemoteAudioCount() {
  Guard lock(buffer_lock_);
  return static_cast<int>(buffers_.size());
}

// Users and tracks are counted under separate locks, one after the other, so neither is held while
// waiting for the other. Two users and one track give 3.
int RemoteAudioStream::GetPlayoutAudioCount() {
  const int users = GetRemoteAudioCount();
  Guard lock(track_lock_);
  return users + static_cast<int>(tracks_.size());
}

std::shared_ptr<basic::StatusBucket> RemoteAudioStream::GetStatus(unsigned interval_seconds) {
  auto merged = std::make_shared<basic::StatusBucket>();
  // The playout pass takes buffer_lock_ every 10 ms: hold it only to copy
  // the list, and build the buckets (allocations) outside it.
  std::vector<std::shared_ptr<RemoteAudioStatistics>> statistics;
  {
    Guard lock(buffer_lock_);
    statistics.reserve(statistics_.size());
    for (const auto& entry : statistics_) statistics.push_back(entry.second);
  }
  for (const auto& entry : statistics) {
    if (!entry) continue;
    // The copied pointers keep the statistics alive, so a user who is stopped during this loop is
    // still merged. With no users the result is an empty bucket, not null.
    std::shared_ptr<basic::StatusBucket> bucket = entry->GetStatus(interval_seconds);
    merged->Merge(bucket.get());
  }
  return merged;
}

// Returns a shared pointer, so the caller can use the buffer without the lock even if the user is
// stopped meanwhile. The result is null for a user without a buffer, and callers must check for
// that.
std::shared_ptr<AudioJitterBufferInterface> RemoteAudioStream::FindBuffer(const std::string& user_id) {
  Guard lock(buffer_lock_);
  auto it = buffers_.find(user_id);
  return it == buffers_.end() ? nullptr : it->second;
}

std::shared_ptr<AudioJitterBufferInterface> RemoteAudioStream::GetJitterBuffer(const std::string& user_id) {
  return FindBuffer(user_id);
}

std::shared_ptr<JitterBufferParams> RemoteAudioStream::GetOrCreateParams(const std::string& user_id) {
  Guard lock(settings_lock_);
  // The look-up inserts an empty pointer for a new user, which the next line fills. This also
  // serves users who have not started, and it is how settings given early are kept. The reference
  // points into the map and is valid just under the lock; the caller gets a copy.
  std::shared_ptr<JitterBufferParams>& params = settings_[user_id];
  if (!params) params = std::make_shared<JitterBufferParams>();
  return params;
}

// ---- Per-user settings -----------------------------------------------------

template <typename Apply, typename Store>
void RemoteAudioStream::ApplyOrRemember(const std::string& user_id, Apply apply, Store store) {
  // Shared path of the per-user setters. An existing buffer gets the value at once, and the record
  // is written in either case. The pending flag therefore means "was given", not "still to be
  // applied": it stays set after a successful apply so that the user's next buffer receives the
  // value again. The apply step runs without a lock, on a buffer kept alive by the local pointer.
  std::shared_ptr<AudioJitterBufferInterface> buffer = FindBuffer(user_id);
  if (buffer) apply(*buffer);
  std::shared_ptr<JitterBufferParams> params = GetOrCreateParams(user_id);
  Guard lock(settings_lock_);
  store(*params, true);
}

void RemoteAudioStream::SetRemotePlayVolume(const std::string& user_id, int volume) {
  // The lambdas may capture by reference because both are run before ApplyOrRemember returns;
  // neither is stored.
  ApplyOrRemember(
      user_id, [&](AudioJitterBufferInterface& b) { b.SetPlayVolume(volume); },
      [&](JitterBufferParams& p, bool pending) {
        p.play_volume = volume;
        p.play_volume_pending = pending;
      });
}

void RemoteAudioStream::MuteRemoteAudio(const std::string& user_id, bool mute) {
  RAS_LOG(kLevelInfo, "%s MuteRemoteAudio0 uid:%s mute:%d", kTag, user_id.c_str(), mute ? 1 : 0);
  ApplyOrRemember(
      user_id, [&](AudioJitterBufferInterface& b) { b.MuteAudio(mute); },
      [&](JitterBufferParams& p, bool pending) {
        p.mute = mute;
        p.mute_pending = pending;
      });
  // This must follow the store above, since UpdateReceiverMute reads the mute from the record and
  // would otherwise pass on the old one.
  UpdateReceiverMute(user_id);
}

// Tells the statistics whether the receiver hears the user at all: muted when everyone is muted or
// when this user is. With mute_all true and the user's own mute false the result is still true.
// Call it after a change to either of the two, or when the statistics object is new.
void RemoteAudioStream::UpdateReceiverMute(const std::string& user_id) {
  bool muted = false;
  std::shared_ptr<RemoteAudioStatistics> statistics;
  {
    Guard lock(buffer_lock_);
    auto it = statistics_.find(user_id);
    if (it == statistics_.end()) return;
    statistics = it->second;
    muted = all_users_.mute_all;
    Guard settings(settings_lock_);
    auto p = settings_.find(user_id);
    if (p != settings_.end() && p->second) muted = muted || p->second->mute;
  }
  // Called after both locks are released; the local shared pointer keeps the object valid if the
  // user is stopped just then.
  statistics->SetReceiverMuted(muted);
}

void RemoteAudioStream::UpdateReceiverMuteOfAll() {
  // The names are collected first because UpdateReceiverMute takes buffer_lock_ itself. A user who
  // leaves in between is skipped by its own look-up.
  std::vector<std::string> users;
  {
    Guard lock(buffer_lock_);
    for (const auto& entry : statistics_) users.push_back(entry.first);
  }
  for (const auto& user : users) UpdateReceiverMute(user);
}

void RemoteAudioStream::MuteRemoteAudioInSpeaker(const std::string& user_id, bool mute) {
  RAS_LOG(kLevelInfo, "%s MuteRemoteAudioInSpeaker uid:%s mute:%d", kTag, user_id.c_str(), mute ? 1 : 0);
  // Unlike MuteRemoteAudio, this does not touch the receiver mute in the statistics: a user
  // silenced just in the speaker is not counted as muted there.
  ApplyOrRemember(
      user_id, [&](AudioJitterBufferInterface& b) { b.MuteAudioInSpeaker(mute); },
      [&](JitterBufferParams& p, bool pending) {
        p.mute_in_speaker = mute;
        p.mute_in_speaker_pending = pending;
      });
}

void RemoteAudioStream::SetRemoteAudioCacheParams(const std::string& user_id, const AudioCacheParams& params) {
  RAS_LOG(kLevelInfo, "%s min_cache_duration:%d max_cache_duration:%d target_cache_duration:%d force_loading:%d",
          kTag, params.min_cache_duration, params.max_cache_duration, params.target_cache_duration,
          params.force_loading ? 1 : 0);
  ApplyOrRemember(
      user_id, [&](AudioJitterBufferInterface& b) { b.SetCacheParams(params); },
      [&](JitterBufferParams& p, bool pending) {
        p.cache_params = params;
        p.cache_params_pending = pending;
      });
}

void RemoteAudioStream::SetRemoteAudioNetEQParams(const std::string& user_id, const AudioNetEQParams& params) {
  RAS_LOG(kLevelInfo, "%s keep_factor:%f limit_probability:%f peak_factor:%f expired_extra_duration:%d", kTag,
          static_cast<double>(params.keep_factor), static_cast<double>(params.limit_probability),
          static_cast<double>(params.peak_factor), params.expired_extra_duration);
  ApplyOrRemember(
      user_id, [&](AudioJitterBufferInterface& b) { b.SetNetEQParams(params); },
      [&](JitterBufferParams& p, bool pending) {
        p.neteq_params = params;
        p.neteq_params_pending = pending;
      });
}

void RemoteAudioStream::SetRemoteAudioJitterCycle(const std::string& user_id, int cycle_ms) {
  ApplyOrRemember(
      user_id, [&](AudioJitterBufferInterface& b) { b.SetJitterCycle(cycle_ms); },
      [&](JitterBufferParams& p, bool pending) {
        p.jitter_cycle = cycle_ms;
        p.jitter_cycle_pending = pending;
      });
}

void RemoteAudioStream::SetRemoteAudioBlockThreshold(const std::string& user_id, int threshold_ms) {
  RAS_LOG(kLevelInfo, "%s uid:%s block_threshold:%d", kTag, user_id.c_str(), threshold_ms);
  ApplyOrRemember(
      user_id, [&](AudioJitterBufferInterface& b) { b.SetBlockThreshold(threshold_ms); },
      [&](JitterBufferParams& p, bool pending) {
        p.block_threshold_ms = threshold_ms;
        p.block_threshold_pending = pending;
      });
}

void RemoteAudioStream::SetRemoteAudioSenderMuted(const std::string& user_id, bool muted) {
  std::shared_ptr<RemoteAudioStatistics> statistics;
  {
    Guard lock(buffer_lock_);
    auto it = statistics_.find(user_id);
    if (it != statistics_.end()) statistics = it->second;
  }
  // The sender's mute goes to the statistics alone and is not put in the record, so it has no
  // effect for a user who has not started and is not replayed to later statistics.
  if (statistics) statistics->SetSenderMuted(muted);
}

void RemoteAudioStream::SetRemoteAudioAVSyncDelay(const std::string& user_id, int delay_ms) {
  ApplyOrRemember(
      user_id, [&](AudioJitterBufferInterface& b) { b.SetAVSyncDelay(delay_ms); },
      [&](JitterBufferParams& p, bool pending) {
        p.av_sync_delay_ms = delay_ms;
        p.av_sync_delay_pending = pending;
      });
}

void RemoteAudioStream::SetRemoteAudioEventCallback(const std::string& user_id,
                                                    std::weak_ptr<AudioJitterBufferCallback> callback) {
  // The buffer and the record both get a weak pointer, so registering a callback does not keep it
  // alive; its owner has to.
  ApplyOrRemember(
      user_id, [&](AudioJitterBufferInterface& b) { b.SetCallback(callback); },
      [&](JitterBufferParams& p, bool pending) {
        p.event_callback = callback;
        p.event_callback_pending = pending;
      });
}

void RemoteAudioStream::SetRemoteStreamDataCallbackFormat(const std::string& user_id,
                                                          const DataCallbackFormat& format) {
  RAS_LOG(kLevelInfo, "%s SetRemoteStreamDataCallbackFormat uid:%s sample_rate:%d channels:%d length:%d", kTag,
          user_id.c_str(), format.sample_rate, format.channels, format.length);
  ApplyOrRemember(
      user_id, [&](AudioJitterBufferInterface& b) { b.SetDataCallbackFormat(format); },
      [&](JitterBufferParams& p, bool pending) {
        p.data_callback_format = format;
        p.data_callback_format_pending = pending;
      });
}

void RemoteAudioStream::SetRemoteStreamDataCallback(const std::string& user_id,
                                                    std::weak_ptr<RemoteAudioStreamDataCallback> callback) {
  ApplyOrRemember(
      user_id, [&](AudioJitterBufferInterface& b) { b.SetDataCallback(callback); },
      [&](JitterBufferParams& p, bool pending) {
        p.data_callback = callback;
        p.data_callback_pending = pending;
      });
}

void RemoteAudioStream::SetRemoteStreamAudioCodecDataProcessingCallbackParams(
    const std::string& user_id, const morvik::basic::AudioCodecDataProcessingCallbackParams& params) {
  ApplyOrRemember(
      user_id, [&](AudioJitterBufferInterface& b) { b.SetAudioCodecDataProcessingCallbackParams(params); },
      [&](JitterBufferParams& p, bool pending) {
        p.codec_data_processing_params = params;
        p.codec_data_processing_params_pending = pending;
      });
}

// Takes back three choices: play volume, mute and speaker mute. Cache, NetEQ, callback and other
// settings in the record stay as they were given.
void RemoteAudioStream::ResetRemoteUserChoices(const std::string& user_id) {
  RAS_LOG(kLevelInfo, "%s ResetRemoteUserChoices uid:%s", kTag, user_id.c_str());
  const UserChoices defaults;
  if (std::shared_ptr<AudioJitterBufferInterface> buffer = FindBuffer(user_id)) {
    bool mute_all = false;
    {
      Guard lock(buffer_lock_);
      mute_all = all_users_.mute_all;
    }
    buffer->SetPlayVolume(defaults.play_volume);
    // The buffer's one mute also carries the mute of everyone.
    buffer->MuteAudio(defaults.mute || mute_all);
    buffer->MuteAudioInSpeaker(defaults.mute_in_speaker);
  }
  {
    Guard lock(settings_lock_);
    // A plain look-up is used, so resetting a user who was never given a setting does not create a
    // record.
    auto it = settings_.find(user_id);
    if (it != settings_.end() && it->second) {
      JitterBufferParams& p = *it->second;
      p.play_volume = defaults.play_volume;
      // Clearing the flag next to the value stops ReplayPendingSettings from setting it again on
      // the user's next buffer.
      p.play_volume_pending = false;
      p.mute = defaults.mute;
      p.mute_pending = false;
      p.mute_in_speaker = defaults.mute_in_speaker;
      p.mute_in_speaker_pending = false;
    }
  }
  UpdateReceiverMute(user_id);
}

RemoteAudioStream::UserChoices RemoteAudioStream::GetRemoteUserChoicesForTesting(const std::string& user_id) {
  UserChoices choices;
  Guard lock(settings_lock_);
  auto it = settings_.find(user_id);
  if (it == settings_.end() || !it->second) return choices;
  const JitterBufferParams& p = *it->second;
  // A choice counts when its flag is set; otherwise the default from UserChoices is returned, the
  // same as for an unknown user.
  if (p.mute_pending) choices.mute = p.mute;
  if (p.mute_in_speaker_pending) choices.mute_in_speaker = p.mute_in_speaker;
  if (p.play_volume_pending) choices.play_volume = p.play_volume;
  return choices;
}

// Must run after the buffer is in buffers_, because the setters reach it through FindBuffer.
void RemoteAudioStream::ReplayPendingSettings(const std::string& user_id) {
  // A snapshot of the record; each setter below finds the buffer now.
  JitterBufferParams p;
  {
    Guard lock(settings_lock_);
    auto it = settings_.find(user_id);
    if (it == settings_.end() || !it->second) return;
    // Copied so that the lock can be released before the setters run: they take buffer_lock_ and
    // settings_lock_ themselves, and holding settings_lock_ here would reverse the lock order.
    p = *it->second;
  }
  // The setters write the same value and flag back, so the record is ready for the buffer after
  // this one. Settings that were not given are skipped and the buffer keeps its own defaults for
  // them.
  if (p.play_volume_pending) SetRemotePlayVolume(user_id, p.play_volume);
  if (p.mute_pending) MuteRemoteAudio(user_id, p.mute);
  if (p.mute_in_speaker_pending) MuteRemoteAudioInSpeaker(user_id, p.mute_in_speaker);
  if (p.cache_params_pending) SetRemoteAudioCacheParams(user_id, p.cache_params);
  if (p.neteq_params_pending) SetRemoteAudioNetEQParams(user_id, p.neteq_params);
  if (p.jitter_cycle_pending) SetRemoteAudioJitterCycle(user_id, p.jitter_cycle);
  if (p.block_threshold_pending) SetRemoteAudioBlockThreshold(user_id, p.block_threshold_ms);
  if (p.av_sync_delay_pending) SetRemoteAudioAVSyncDelay(user_id, p.av_sync_delay_ms);
  if (p.event_callback_pending) SetRemoteAudioEventCallback(user_id, p.event_callback);
  if (p.data_callback_format_pending) SetRemoteStreamDataCallbackFormat(user_id, p.data_callback_format);
  if (p.data_callback_pending) SetRemoteStreamDataCallback(user_id, p.data_callback);
  if (p.codec_data_processing_params_pending) {
    SetRemoteStreamAudioCodecDataProcessingCallbackParams(user_id, p.codec_data_processing_params);
  }
}

// ---- Per-user queries ------------------------------------------------------

void RemoteAudioStream::ResetRemoteAudioObsoleteStatus(const std::string& user_id) {
  RAS_LOG(kLevelInfo, "%s ResetRemoteAudioStatus uid:%s", kTag, user_id.c_str());
  if (auto buffer = FindBuffer(user_id)) buffer->ResetObsoleteStatus();
}

void RemoteAudioStream::GetRemoteAudioStatus(const std::string& user_id, AudioSyncInfo& info) {
  // Without a buffer info is left untouched, so the caller should fill it with defaults
  // beforehand.
  if (auto buffer = FindBuffer(user_id)) buffer->GetSyncInfo(info);
}

int RemoteAudioStream::GetRemoteAudioVolume(const std::string& user_id) {
  auto buffer = FindBuffer(user_id);
  // Zero stands both for a silent user and for one without a buffer; IsRemoteAudioPlaying tells
  // them apart.
  return buffer ? buffer->GetAudioVolume() : 0;
}

int RemoteAudioStream::GetRemoteAudioVolumeLevel(const std::string& user_id) {
  auto buffer = FindBuffer(user_id);
  return buffer ? buffer->GetAudioVolumeLevel() : 0;
}

// ---- All users -------------------------------------------------------------

void RemoteAudioStream::MuteAllRemoteAudio(bool mute) {
  RAS_LOG(kLevelInfo, "%s MuteAllRemoteAudio mute:%d", kTag, mute ? 1 : 0);
  {
    Guard lock(buffer_lock_);
    // Stored as well as applied, so that CreateJitterBuffer can give it to users who start later.
    all_users_.mute_all = mute;
    for (auto& entry : buffers_) entry.second->MuteAudio(mute);
  }
  // Done outside the block above because it takes buffer_lock_ again.
  UpdateReceiverMuteOfAll();
}

void RemoteAudioStream::SetRTTAndUpdateNetEQ(int rtt_ms) {
  Guard lock(buffer_lock_);
  // The value is not stored: a buffer created afterwards learns the round-trip time from the next
  // call.
  for (auto& entry : buffers_) entry.second->SetRTTAndUpdateNetEQ(rtt_ms);
}

void RemoteAudioStream::EnableAudioVolumeEvaluation(bool enable, int /*interval_ms*/) {
  Guard lock(buffer_lock_);
  all_users_.volume_evaluation = enable;
  // Kept twice: all_users_ serves new buffers under the lock, while this copy lets
  // GetPlayoutVolumeLevel check the switch without taking buffer_lock_.
  volume_evaluation_ = enable;
  for (auto& entry : buffers_) entry.second->EnableAudioVolumeEvaluation(enable);
}

void RemoteAudioStream::EnableAudioJitterBufferAccelerate(bool enable) {
  Guard lock(buffer_lock_);
  all_users_.accelerate = enable;
  for (auto& entry : buffers_) entry.second->EnableAudioJitterAccelerate(enable);
}

void RemoteAudioStream::SetCacheParams(int min_ms, int max_ms) {
  Guard lock(buffer_lock_);
  // The pair is kept for buffers created later outside low-latency mode; the loop covers those
  // that exist now.
  all_users_.custom_min_cache_ms = min_ms;
  all_users_.custom_max_cache_ms = max_ms;
  for (auto& entry : buffers_) entry.second->SetCustomCacheParams(min_ms, max_ms);
}

void RemoteAudioStream::EnableLowLatencyMode(bool enable) {
  // The kind of buffer is chosen at creation, so a user who is already playing keeps the current
  // buffer and gets new cache limits. Switching to the low-latency kind takes a stop and a start
  // of that user.
  low_latency_.store(enable);
  if (enable) {
    SetCacheParams(kLowLatencyMinCacheMs, kLowLatencyMaxCacheMs);
  } else {
    SetCacheParams(-1, -1);
  }
}

void RemoteAudioStream::ResetRoomObjectSettings() {
  RAS_LOG(kLevelInfo, "%s ResetRoomObjectSettings", kTag);
  ResetRoomSettings();
  // Sets the volume directly instead of through SetPlayoutVolume, so a reset produces no volume
  // event.
  playout_volume_.SetIntVolume(100);
  SetPlayoutDataCallbackFormat(DataCallbackFormat{});
}

void RemoteAudioStream::ResetRoomSettings() {
  RAS_LOG(kLevelInfo, "%s ResetRoomSettings", kTag);
  low_latency_.store(false);
  {
    Guard lock(buffer_lock_);
    // The defaults are stored for new buffers and then pushed to the existing ones, because a
    // buffer does not read all_users_ itself.
    all_users_ = AllUserSettings{};
    volume_evaluation_ = all_users_.volume_evaluation;
    for (auto& entry : buffers_) {
      entry.second->MuteAudio(all_users_.mute_all);
      entry.second->EnableAudioVolumeEvaluation(all_users_.volume_evaluation);
      entry.second->EnableAudioJitterAccelerate(all_users_.accelerate);
      entry.second->SetCustomCacheParams(all_users_.custom_min_cache_ms, all_users_.custom_max_cache_ms);
    }
    // Both locks are held for the clean-up, so no user can gain or lose a buffer between the check
    // and the erase.
    Guard settings(settings_lock_);
    for (auto it = settings_.begin(); it != settings_.end();) {
      // Erasing returns the next valid iterator, which is why the loop header does not advance it.
      // With records for A and B and a buffer for A alone, B's record goes and A's stays.
      it = buffers_.count(it->first) == 0 ? settings_.erase(it) : std::next(it);
    }
  }
  UpdateReceiverMuteOfAll();
}

std::shared_ptr<RemoteAudioStatistics> RemoteAudioStream::GetStatisticsForTesting(const std::string& user_id) {
  Guard lock(buffer_lock_);
  auto it = statistics_.find(user_id);
  return it == statistics_.end() ? nullptr : it->second;
}

RemoteAudioStream::AllUserSettings RemoteAudioStream::GetAllUserSettingsForTesting() {
  Guard lock(buffer_lock_);
  return all_users_;
}

// ---- Playout settings, taps and tracks -------------------------------------

void RemoteAudioStream::SetPlayoutVolume(int volume) {
  playout_volume_.SetIntVolume(volume);
  morvik::AudioEventNotifyHelper event(0, kAudioEventSetSoftwarePlayVolume, kRemoteEventTag, "");
  event.message << "RemoteStream: set software play volume" << " " << "[volume:" << volume << "]";
}

int RemoteAudioStream::GetPlayoutVolume() { return playout_volume_.GetIntVolume(); }

int RemoteAudioStream::GetPlayoutVolumeLevel() {
  // With evaluation off the meter is not asked, so an old level is not returned as if it were
  // current.
  if (!volume_evaluation_.load()) return 0;
  return level_meter_.GetVolumeLevel();
}

void RemoteAudioStream::SetPlayoutDataCallbackFormat(const DataCallbackFormat& format) {
  RAS_LOG(kLevelInfo, "%s SetPlayoutDataCallbackFormat sample_rate:%d channels:%d length:%d", kTag,
          format.sample_rate, format.channels, format.length);
  Guard lock(format_lock_);
  playout_format_ = format;
  // The format and its flag change under the same lock, so a reader holding format_lock_ cannot
  // see one without the other.
  format_changed_ = true;
}

DataCallbackFormat RemoteAudioStream::GetPlayoutDataCallbackFormatForTesting() {
  Guard lock(format_lock_);
  return playout_format_;
}

void RemoteAudioStream::SetPlayoutDataCallback(std::weak_ptr<AudioPlayoutDataCallback> callback) {
  // Locking the weak pointer shows whether there is a callback at all. Declared before the guard,
  // this reference is released after the lock, so the callback is not destroyed while format_lock_
  // is held.
  std::shared_ptr<AudioPlayoutDataCallback> alive = callback.lock();
  RAS_LOG(kLevelInfo, "%s SetPlayoutDataCallback %p", kTag, static_cast<void*>(alive.get()));
  Guard lock(format_lock_);
  playout_callback_ = callback;
  // An empty or expired callback counts as removal and takes the format with it; a later callback
  // needs its format set again if it wants other than the default.
  if (!alive) playout_format_ = DataCallbackFormat{};
  format_changed_ = true;
}

std::weak_ptr<AudioPlayoutDataCallback> RemoteAudioStream::GetPlayoutDataCallback() {
  Guard lock(format_lock_);
  return playout_callback_;
}

// The caller must hold tap_lock_. Weak pointers cannot be compared directly, so both sides are
// locked first. Expired entries go along with the one asked for, and if the given callback is
// itself expired just the dead ones are removed.
void RemoteAudioStream::PruneTapsLocked(const std::weak_ptr<AudioPlayoutDataCallback>& callback) {
  std::shared_ptr<AudioPlayoutDataCallback> alive = callback.lock();
  taps_.remove_if([&](const std::weak_ptr<AudioPlayoutDataCallback>& entry) {
    std::shared_ptr<AudioPlayoutDataCallback> held = entry.lock();
    return !held || (alive && held == alive);
  });
}

void RemoteAudioStream::AddReadonlyPlayoutDataCallback(std::weak_ptr<AudioPlayoutDataCallback> callback) {
  Guard lock(tap_lock_);
  // Pruning before the insert keeps a callback that is added twice from being listed twice; it
  // moves to the end instead.
  PruneTapsLocked(callback);
  taps_.push_back(std::move(callback));
}

void RemoteAudioStream::RemoveReadonlyPlayoutDataCallback(std::weak_ptr<AudioPlayoutDataCallback> callback) {
  Guard lock(tap_lock_);
  PruneTapsLocked(callback);
}

size_t RemoteAudioStream::ReadonlyCallbackCount() {
  Guard lock(tap_lock_);
  // Expired callbacks are counted until the next add or remove prunes them.
  return taps_.size();
}

void RemoteAudioStream::AddTrack(int track_id, std::shared_ptr<AudioTrackInterface> track) {
  RAS_LOG(kLevelInfo, "%s AddTrack track_id:%d", kTag, track_id);
  if (!track) {
    RAS_LOG(kLevelError, "%s audio_track is nullptr when addtrack to RemoteAudioStream!", kTag);
    return;
  }
  Guard lock(track_lock_);
  // An id already in use has its track replaced. The cast maps a negative id such as -1 to
  // 4294967295, and RemoveTrack uses the same cast, so the two match.
  tracks_[static_cast<uint32_t>(track_id)] = std::move(track);
  RAS_LOG(kLevelInfo, "%s AddTrack current audiotrack count:%d", kTag, static_cast<int>(tracks_.size()));
}

void RemoteAudioStream::RemoveTrack(int track_id) {
  RAS_LOG(kLevelInfo, "%s RemoveTrack track_id:%d", kTag, track_id);
  Guard lock(track_lock_);
  // The erase returns the number of entries removed, so looking up and removing happen in one step
  // under the lock; an unknown id is logged and changes nothing.
  if (tracks_.erase(static_cast<uint32_t>(track_id)) == 0) {
    RAS_LOG(kLevelError, "%s RemoveTrack error, track_id:%d is not found!", kTag, track_id);
    return;
  }
  RAS_LOG(kLevelInfo, "%s RemoveTrack current audiotrack count:%d", kTag, static_cast<int>(tracks_.size()));
}

}  // namespace zvmorvik::audio
