// AudioBGMPlayer: thread, timers, control operations, state machine, start
// and seek handling, progress, loops, the end of play and the events.
#include "audio/effects/music/audio_bgm_player.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "audio/effects/audio_effector_processor.h"
#include "audio/engine/audio_event.h"
#include "audio/engine/audio_event_codes.h"
#include "audio/engine/audio_track.h"
#include "base/log/zvc_log.h"
#include "base/loop/message_loop.h"
#include "base/loop/task_timer.h"
#include "platform/media_asset.h"

// A macro rather than a function, so that __FILE__, __LINE__ and __func__ name the place that
// logs.
#define BGM_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace zvmorvik::audio {

namespace {
constexpr char kTag[] = "AudioEngine : AudioBGMPlayer";
constexpr char kThreadName[] = "AudioBGMPlayerThread";
constexpr char kEventTag[] = "audio|Event|local|";
// Shared by a failed open, a local file without duration and a round that decoded nothing; the
// reason text, and whether it arrives through OnPlayStart or OnPlayEnd, tells them apart.
constexpr int32_t kOpenFailedCode = -4001;
constexpr char kOpenFailedReason[] = "audio_reader open failed!";
constexpr char kNoAudioReason[] = "no audio";


// Range values arrive unsigned from the host; keep them representable.
int64_t ToMs(uint64_t value) { return static_cast<int64_t>(std::min<uint64_t>(value, INT64_MAX)); }
}  // namespace

// No thread starts here: Initialize posts a task holding shared_from_this(), which needs the
// player to be owned by a shared_ptr already. Without a processor passed in, the player makes its
// own, so effects_ is set either way.
AudioBGMPlayer::AudioBGMPlayer(std::shared_ptr<AudioEffectorProcessor> effects)
    : decode_buffer_(std::make_unique<AudioTrackBase>(kDecodeBufferBytes)),
      publish_track_(std::make_shared<AudioTrackBase>(kPublishTrackBytes)),
      playout_track_(std::make_shared<AudioTrackBase>(kTrackBytes)),
      frame_template_(std::make_unique<AudioFrame>(kFrameBytes)),
      effects_(effects != nullptr ? std::move(effects) : std::make_shared<AudioEffectorProcessor>()) {
  frame_template_->sample_rate = static_cast<uint32_t>(sample_rate_);
  frame_template_->channels = static_cast<uint32_t>(channels_);
  frame_template_->bits_per_sample = static_cast<uint32_t>(bits_);
  BGM_LOG(kLevelInfo, "%s Construct, %p", kTag, static_cast<void*>(this));
}

// Queued operations hold a strong reference, so the last owner can be a task and not the host.
// After UninitializeInternal this is a second Quit, because message_loop_ stays set there.
AudioBGMPlayer::~AudioBGMPlayer() {
  // A player dropped without its teardown must not leave its thread behind.
  if (message_loop_ != nullptr) message_loop_->Quit();
  BGM_LOG(kLevelInfo, "%s DeConstruct, %p", kTag, static_cast<void*>(this));
}

// Drops the task with a log line when Initialize has not been called. After Uninitialize the loop
// pointer is still set, so tasks that need a live player also check initialized_ themselves.
template <class F>
void AudioBGMPlayer::Post(F&& f) {
  if (message_loop_ == nullptr) {
    BGM_LOG(kLevelError, "%s Not Initialize!!", kTag);
    return;
  }
  message_loop_->PostTask(std::forward<F>(f));
}

// Runs a parameterless operation on the player thread, keeping the player alive until it has run.
// The initialized check sits inside the task because initialized_ is itself set by a queued task:
// an operation called straight after Initialize finds it true once its turn comes.
void AudioBGMPlayer::PostControl(const char* /*name*/, void (AudioBGMPlayer::*task)()) {
  Post([self = shared_from_this(), task] {
    if (self->CheckInitialized()) ((*self).*task)();
  });
}

bool AudioBGMPlayer::CheckInitialized() {
  if (initialized_.load()) return true;
  BGM_LOG(kLevelError, "%s Not Initialize!!", kTag);
  return false;
}

// Works once per player: message_loop_ stays set after Uninitialize, so a later call returns here
// and does not bring the player back.
void AudioBGMPlayer::Initialize() {
  if (message_loop_ != nullptr) return;
  message_loop_ = MessageLoop::Create(kThreadName);
  Post([self = shared_from_this()] { self->InitializeInternal(); });
}

void AudioBGMPlayer::Uninitialize() {
  Post([self = shared_from_this()] { self->UninitializeInternal(); });
}

// Skips the initialized check, so the task is posted even around setup and teardown. False means
// there is no loop yet.
bool AudioBGMPlayer::RunOnPlayerThreadForTesting(std::function<void()> task) {
  if (message_loop_ == nullptr) return false;
  message_loop_->PostTask(std::move(task));
  return true;
}

void AudioBGMPlayer::InitializeInternal() {
  BGM_LOG(kLevelInfo, "%s Initialize begin", kTag);
  decode_timer_ = TaskTimer::Create(message_loop_);
  publish_timer_ = TaskTimer::Create(message_loop_);
  path_.clear();
  // Set after both timers exist, since operations that pass CheckInitialized may start them.
  initialized_.store(true);
  BGM_LOG(kLevelInfo, "%s Initialize end, %p", kTag, static_cast<void*>(this));
}

// Runs as a task on the loop it ends, so Quit comes last. The buffer and track pointers become
// null here, which is why the other methods test them before use.
void AudioBGMPlayer::UninitializeInternal() {
  BGM_LOG(kLevelInfo, "%s Uninitialize begin", kTag);
  reader_.reset();
  StopTimers();
  decode_buffer_.reset();
  {
    // Other threads fetch these pointers through the getters. A caller that already holds a copy
    // keeps its track alive; later callers get null.
    std::lock_guard<std::mutex> lock(tracks_mutex_);
    publish_track_.reset();
    playout_track_.reset();
  }
  step_publish_.reset();
  step_playout_.reset();
  cycle_.store(0);
  mute_duration_to_publish_.store(0);
  path_.clear();
  decode_finished_ = false;
  initialized_.store(false);
  first_frame_logged_ = false;
  message_loop_->Quit();
  BGM_LOG(kLevelInfo, "%s Uninitialize end, %p", kTag, static_cast<void*>(this));
}

// Written directly on the calling thread and not queued like the other setters, so it belongs
// before the first StartPlay, whose task reads both fields.
void AudioBGMPlayer::SetNotifyCallback(int64_t id, std::weak_ptr<AudioBGMNotifyCallback> callback) {
  music_id_ = id;
  notify_callback_ = std::move(callback);
}

void AudioBGMPlayer::SetMuteDataDurationToPublishTrack(uint64_t ms) { mute_duration_to_publish_.store(ms); }

// Returns a shared copy, so the track outlives a teardown that happens while the caller uses it.
// Null after UninitializeInternal.
std::shared_ptr<AudioTrackBase> AudioBGMPlayer::GetPlayoutAudioTrack() {
  std::lock_guard<std::mutex> lock(tracks_mutex_);
  return playout_track_;
}

std::shared_ptr<AudioTrackBase> AudioBGMPlayer::GetPublishAudioTrack() {
  std::lock_guard<std::mutex> lock(tracks_mutex_);
  return publish_track_;
}

int64_t AudioBGMPlayer::GetTotalDurationInMs() {
  BGM_LOG(kLevelInfo, "%s GetTotalDurationInMs no parameter", kTag);
  return duration_.load();
}

int64_t AudioBGMPlayer::GetCurrentPositionInMs() { return current_position_.load(); }

// The PCM size of the play range, not the amount buffered. At 48000 Hz, 16-bit stereo, a range of
// 2000 ms gives 2000 * 48000 * 2 * 2 / 1000 = 384000 bytes; an empty or reversed range gives 0.
int64_t AudioBGMPlayer::GetAvailableBGMBytes() {
  const int64_t ms = range_end_.load() - range_start_.load();
  if (ms <= 0) return 0;
  return ms * sample_rate_ * (bits_ / 8) * channels_ / 1000;
}

// Whole bytes only: 48000 Hz, 16-bit stereo gives exactly 192, while 44100 Hz gives 176 from
// 176.4. Offsets built from it are multiples of that rounded figure.
int64_t AudioBGMPlayer::BytesPerMs() const {
  return static_cast<int64_t>(sample_rate_) * (bits_ / 8) * channels_ / 1000;
}

// ---- Queued operations ----

bool AudioBGMPlayer::StartPlay(const AudioBGMParams& params) {
  Post([self = shared_from_this(), params] {
    if (self->CheckInitialized()) self->StartPlayInternal(params);
  });
  // True says only that the call was made; success or failure of the start arrives later through
  // OnPlayStart.
  return true;
}

void AudioBGMPlayer::StopPlay() { PostControl("StopPlay", &AudioBGMPlayer::StopPlayInternal); }
void AudioBGMPlayer::Pause() { PostControl("Pause", &AudioBGMPlayer::PauseInternal); }
void AudioBGMPlayer::Resume() { PostControl("Resume", &AudioBGMPlayer::ResumeInternal); }

// Kept apart from enable_publish_, which each start takes from its own parameters.
void AudioBGMPlayer::SetPublishOn(bool on) {
  Post([self = shared_from_this(), on] {
    if (self->CheckInitialized()) self->publish_on_.store(on);
  });
}

void AudioBGMPlayer::SeekToTime(uint64_t ms) {
  Post([self = shared_from_this(), ms] {
    if (self->CheckInitialized()) self->SeekToTimeInternal(ms);
  });
}

void AudioBGMPlayer::SeekToPosition(uint64_t byte_pos) {
  Post([self = shared_from_this(), byte_pos] {
    if (self->CheckInitialized()) self->SeekToPositionInternal(byte_pos);
  });
}

void AudioBGMPlayer::StartPlayRange(uint64_t start_ms, uint64_t end_ms) {
  Post([self = shared_from_this(), start_ms, end_ms] {
    if (!self->CheckInitialized()) return;
    // Only stores the range; nothing moves in the current play. It is fitted to the file by the
    // next start, and a looping play that is not cached goes back to the new start at its next
    // round.
    self->range_start_.store(ToMs(start_ms));
    self->range_end_.store(ToMs(end_ms));
    self->requested_end_ = ToMs(end_ms);
  });
}

// Needs no initialized check: the tracks exist from construction, and the null test covers the
// time after teardown.
void AudioBGMPlayer::SetPlayoutVolume(int32_t volume) {
  Post([self = shared_from_this(), volume] {
    if (auto track = self->GetPlayoutAudioTrack()) track->SetVolume(volume);
  });
}

void AudioBGMPlayer::SetPublishVolume(int32_t volume) {
  Post([self = shared_from_this(), volume] {
    if (auto track = self->GetPublishAudioTrack()) track->SetVolume(volume);
  });
}

void AudioBGMPlayer::SetPitch(float pitch) {
  pitch = std::clamp(pitch, -1.0f, 1.0f);
  Post([self = shared_from_this(), pitch] {
    if (self->CheckInitialized()) self->effects_->SetPitch(pitch, self->sample_rate_, self->channels_);
  });
}

void AudioBGMPlayer::SetSpeedRate(float rate, bool playout_only) {
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s AudioBGMPlayer SetSpeedRate speed_rate: %f", "AudioEngine:",
          static_cast<double>(rate));
  // The log line above shows the rate as the host gave it; from here on 3.0 counts as 2.0 and 0.1
  // as 0.5.
  rate = std::clamp(rate, 0.5f, 2.0f);
  Post([self = shared_from_this(), rate, playout_only] {
    if (!self->CheckInitialized()) return;
    // Changed in the same task as the rate, so other tasks on this thread see both new values or
    // neither.
    self->effect_only_on_playout_ = playout_only;
    self->effects_->SetSpeedRate(rate, self->sample_rate_, self->channels_);
  });
}

void AudioBGMPlayer::SetVoiceChangerType(AudioChangerType type) {
  Post([self = shared_from_this(), type] {
    if (self->CheckInitialized()) self->effects_->SetChangerType(type, self->sample_rate_, self->channels_);
  });
}

void AudioBGMPlayer::SetReverbType(ReverbType type) {
  Post([self = shared_from_this(), type] {
    if (self->CheckInitialized()) self->effects_->SetReverbType(type, self->sample_rate_, self->channels_);
  });
}

// ---- Task bodies ----

void AudioBGMPlayer::StartPlayInternal(const AudioBGMParams& params) {
  BGM_LOG(kLevelInfo, "%s StartPlay = %s, cycle = %d enable_publish_:%d is_short_file_:%d current_state_:%d", kTag,
          params.path.c_str(), cycle_.load(), params.publish ? 1 : 0, params.isShortFile ? 1 : 0,
          current_state_.load());
  // Read before the store below, because the choice between continuing a preload and starting
  // afresh depends on the state the player was in.
  const int32_t old = current_state_.load();
  current_state_.store(params.preload ? kPreloaded : kPlaying);
  if (old == kPreloaded) {
    // Output continues from what was decoded since the preload.
    if (params.preload) return;
    // The real start replaces the loop count and flags given with the preload, then sends the
    // start event that the preload held back.
    cycle_.store(params.loopCount);
    enable_publish_.store(params.publish);
    is_short_file_.store(params.isShortFile);
    NotifyStart();
    return;
  }
  cycle_.store(params.loopCount);
  enable_publish_.store(params.publish);

  if (!path_.empty() && path_ == params.path && is_short_file_.load()) {
    // The whole clip is still in the decode ring: play it again from the
    // range start without reopening the file.
    RegulatePlayRange();
    // The ring starts at start_offset_ in the file, so the range start sits
    // that much earlier in it; a range outside the ring plays from its edge.
    const int64_t decoded_end = decode_buffer_ != nullptr ? decode_buffer_->GetWritePos() : 0;
    // At 192 bytes per ms and a ring that begins 500 ms into the file, a range start of 1000 ms
    // gives 192000 - 96000 = 96000. A range start of 200 ms comes out negative and becomes 0.
    PositionSeek(std::clamp<int64_t>(range_start_.load() * BytesPerMs() - start_offset_, 0, decoded_end));
    if (!params.preload) NotifyStart();
    return;
  }

  // An empty path_ means nothing was started since Initialize, so there is nothing to clear.
  // Otherwise audio of the previous file must go before the ring is resized and refilled.
  if (!path_.empty()) ClearBuffers();
  path_ = params.path;
  is_short_file_.store(params.isShortFile);
  int buffer_bytes = kDecodeBufferBytes;
  if (params.isShortFile) {
    // Sized for the whole file, but never beyond what a cached clip may
    // hold (a long file flagged short keeps the normal ring); the start
    // re-decides cached mode from the real size.
    const int64_t d = GetDurationByPath(path_);
    // One frame per 20 ms plus one more, so a partial last step still fits: 3010 ms gives 150 + 1
    // = 151 frames.
    const int64_t wanted = (d / 20 + 1) * kFrameBytes;
    const int64_t cap = (kMaxCachedClipMs / 20 + 1) * kFrameBytes;
    if (d >= 0 && wanted <= cap) buffer_bytes = static_cast<int>(wanted);
  }
  // Also runs for files not flagged short, which brings the ring back to its normal size after a
  // cached clip changed it.
  if (decode_buffer_ != nullptr) decode_buffer_->AdjustBufferSize(buffer_bytes);
  StartInternal(path_);
}

void AudioBGMPlayer::StartInternal(const std::string& path) {
  BGM_LOG(kLevelInfo, "%s StartInternal url = %s", kTag, path.c_str());
  source_stamp_ = kivo::platform::StampOfFile(TrimFileScheme(path));
  reader_ = CreateFileReader(path);
  reader_->SetDecodeDataCallback(this);
  if (!reader_->Open(TrimFileScheme(path))) {
    // Timers of an earlier start would keep driving an unopened reader and
    // could report an end right after this failure.
    StopTimers();
    ReportError("StartInternal failed", kOpenFailedCode, kOpenFailedReason, true);
    return;
  }
  reader_->SetOutputAudioParameters(sample_rate_, channels_, bits_);
  duration_.store(reader_->GetDuration(path.c_str()));
  // A network location may open without a known duration, so it passes; SetDuration can replace
  // the value later.
  if (duration_.load() <= 0 && !kivo::platform::IsNetworkLocation(TrimFileScheme(path))) {
    // A local file that opens with nothing to play (a header without
    // samples) is a failed start, not a start that ends at once.
    StopTimers();
    ReportError("StartInternal failed", kOpenFailedCode, kNoAudioReason, true);
    return;
  }
  // Size of the whole file as PCM in the player's own output format: 3000 ms at 48000 Hz, 16-bit
  // stereo is 576000 bytes.
  total_size_.store(duration_.load() * sample_rate_ * (bits_ / 8) * channels_ / 1000);
  start_offset_ = 0;
  // Overrides the caller's flag in both directions: a flagged file that does not fit is played as
  // a normal one, and an unflagged file that fits the free space is cached. The ring must have
  // been cleared and resized before this test.
  is_short_file_.store(decode_buffer_ != nullptr && total_size_.load() < decode_buffer_->AvailableWriteSize());
  BGM_LOG(kLevelInfo,
          "%s StartInternal: path = %s, duration = %ld, totalsize = %lu, bits = %d, sampleRate = %d, channels = %d, "
          "startTime = %ld, endTime = %ld enable_bgm_cache_:%d",
          kTag, path.c_str(), static_cast<long>(duration_.load()), static_cast<unsigned long>(total_size_.load()),
          bits_, sample_rate_, channels_, static_cast<long>(range_start_.load()), static_cast<long>(range_end_.load()),
          is_short_file_.load() ? 1 : 0);
  // Needs duration_ from the opened reader, and has to come before the seek, which uses the fitted
  // start.
  RegulatePlayRange();
  if (range_start_.load() >= 1) {
    reader_->SeekTo(range_start_.load());
    // start_offset_ is the file position, in output bytes, of the first byte in the ring. Progress
    // adds it and the cached replay subtracts it, so it must change with every seek of the reader.
    start_offset_ = range_start_.load() * BytesPerMs();
  }
  // Each decode tick is posted to the thread running this method, so no decode step can run before
  // the resets below are done.
  StartDecodeTimer();
  StartPublishTimer();
  decoded_bytes_ = 0;
  round_had_audio_ = false;
  decode_finished_ = false;
  pending_error_ = false;
  if (decode_buffer_ != nullptr) decode_buffer_->ResetTotalReadedDataPos();
  // A preload stays silent here; StartPlayInternal sends the event when the real start arrives.
  if (current_state_.load() == kPlaying) NotifyStart();
}

void AudioBGMPlayer::RegulatePlayRange() {
  // The start is fitted first because the end is then compared with it. With a duration of 10000,
  // a range of 12000 to 15000 becomes 10000 to 10000, which is empty and not reversed.
  range_start_.store(std::min(range_start_.load(), duration_.load()));
  RegulateRangeEnd();
}

void AudioBGMPlayer::RegulateRangeEnd() {
  // From the host's own end each time: an end regulated against an earlier
  // file's (or an earlier estimate's) duration must not cut this one.
  const int64_t duration = duration_.load();
  const int64_t start = range_start_.load();
  const int64_t end = requested_end_;
  // With a duration of 10000 and a start of 5000, a requested end of 0 means the whole file and
  // gives 10000, an end of 2000 gives 5000, and an end of 12000 gives 10000.
  if (end < 1) {
    range_end_.store(duration);
  } else if (end < start) {
    range_end_.store(start);
  } else {
    range_end_.store(std::min(end, duration));
  }
}

// Corrects the length during a play. Total size and range end follow it; the range start stays,
// since start_offset_ may already be derived from it.
void AudioBGMPlayer::SetDuration(int64_t ms) {
  duration_.store(ms);
  total_size_.store(ms * BytesPerMs());
  RegulateRangeEnd();
}

// Moves the read position inside the ring; byte_pos counts from the ring's first byte, not from
// the file's. Audio already passed on to the tracks and effects is dropped, so the new position is
// not preceded by leftovers of the old one.
void AudioBGMPlayer::PositionSeek(int64_t byte_pos) {
  if (decode_buffer_ == nullptr) return;
  const int64_t write_pos = decode_buffer_->GetWritePos();
  // MoveReadPos takes an int distance, hence the upper bound.
  const int64_t b = std::clamp<int64_t>(byte_pos, 0, INT32_MAX);
  if (write_pos >= b) {
    decode_buffer_->MoveReadPos(static_cast<int>(b - decode_buffer_->GetReadPos()));
  } else {
    const int64_t skip = b - decode_buffer_->GetReadPos();
    const int moved = decode_buffer_->MoveReadPos(static_cast<int>(skip));
    // What the ring could not cover is remembered for later. With the read position at 40000, a
    // target of 120000 and 56000 bytes moved, 80000 - 56000 = 24000 remain to be skipped.
    pending_skip_ = static_cast<uint32_t>(std::max<int64_t>(skip - moved, 0));
  }
  if (auto track = GetPublishAudioTrack()) track->Clear();
  if (auto track = GetPlayoutAudioTrack()) track->Clear();
  effects_->ClearCache();
  // CheckEnd may have stopped both timers at the end of the last play, so a replay from the ring
  // has to start them again.
  StartDecodeTimer();
  StartPublishTimer();
}

// Drops audio waiting at every stage but leaves start_offset_ to the caller. round_had_audio_ is
// left alone too, so that a seek to the end after some audio still counts as a round that played.
void AudioBGMPlayer::ClearBuffers() {
  if (decode_buffer_ != nullptr) decode_buffer_->Clear();
  if (auto track = GetPublishAudioTrack()) track->Clear();
  if (auto track = GetPlayoutAudioTrack()) track->Clear();
  effects_->ClearCache();
  decode_finished_ = false;
  pending_error_ = false;
  // CheckProgress compares this count with the ring's total read position, so the two must go back
  // to zero together.
  decoded_bytes_ = 0;
  if (decode_buffer_ != nullptr) decode_buffer_->ResetTotalReadedDataPos();
}

void AudioBGMPlayer::StopPlayInternal() {
  BGM_LOG(kLevelInfo, "%s Stop begin", kTag);
  // CheckEnd sets kStopped as well, so a StopPlay after a natural end returns here and leaves
  // ring, duration and range in place, which a cached replay of the same path relies on.
  if (current_state_.load() == kStopped) {
    BGM_LOG(kLevelError, "%s is already Stop", kTag);
    return;
  }
  current_state_.store(kStopped);
  ClearBuffers();
  {
    morvik::AudioEventNotifyHelper event(0, kAudioEventStopMixBgmToPlay, kEventTag, "");
    event.message << "AudioBGM: stop mix bgm to play" << " " << "[sample_rate:" << sample_rate_
                  << " channels:" << channels_ << " bits:" << bits_ << "]";
  }
  first_frame_logged_ = false;
  decoded_frame_counter_ = 0;
  progress_counter_ = 0;
  // The range does not survive a stop: a StartPlayRange meant for the next play has to be queued
  // after the StopPlay.
  range_start_.store(0);
  range_end_.store(0);
  requested_end_ = 0;
  total_size_.store(0);
  duration_.store(0);
  BGM_LOG(kLevelInfo, "%s Stop end, %p", kTag, static_cast<void*>(this));
}

void AudioBGMPlayer::PauseInternal() {
  BGM_LOG(kLevelInfo, "%s Pause, %p", kTag, static_cast<void*>(this));
  int32_t expected = kPlaying;
  // Takes effect only while playing; a preloaded or stopped player keeps its state, and the timers
  // are not touched.
  current_state_.compare_exchange_strong(expected, kPaused);
}

void AudioBGMPlayer::ResumeInternal() {
  BGM_LOG(kLevelInfo, "%s Resume, %p", kTag, static_cast<void*>(this));
  int32_t expected = kPaused;
  // Only a paused player goes on, so a late Resume cannot revive a play that was stopped.
  current_state_.compare_exchange_strong(expected, kPlaying);
}

void AudioBGMPlayer::SeekToTimeInternal(uint64_t ms) {
  BGM_LOG(kLevelInfo, "%s SeekToTime = %llu, %p", kTag, static_cast<unsigned long long>(ms),
          static_cast<void*>(this));
  const auto t = static_cast<int32_t>(ms);
  const int64_t target = t < 0 ? 0 : std::min<int64_t>(t, duration_.load());
  // Compares with the last reported position, which is refreshed only by progress reports. A null
  // reader means no file was started yet.
  if (target == current_position_.load() || reader_ == nullptr) return;
  BGM_LOG(kLevelInfo, "%s ffmpeg Seek time=%d", kTag, static_cast<int>(target));
  const bool result = reader_->SeekTo(target);
  BGM_LOG(kLevelInfo, "%s ffmpeg Seek success result=%d", kTag, result ? 1 : 0);
  // At 192 bytes per ms, a seek to 5000 ms makes the emptied ring begin at byte 960000 of the
  // file.
  start_offset_ = target * BytesPerMs();
  ClearBuffers();
  // CheckEnd stops the decode timer once the decoded data is used up, so a seek while the last
  // audio drains must start it again.
  StartDecodeTimer();
}

void AudioBGMPlayer::SeekToPositionInternal(uint64_t byte_pos) {
  // A byte offset in the ring names a fixed place only while the whole clip is held there.
  if (!is_short_file_.load()) {
    BGM_LOG(kLevelError, "%s SeekPosition only available when is_short_file_ is true", kTag);
    return;
  }
  BGM_LOG(kLevelInfo, "%s SeekPosition = %llu", kTag, static_cast<unsigned long long>(byte_pos));
  PositionSeek(static_cast<int64_t>(std::min<uint64_t>(byte_pos, INT32_MAX)));
}

// ---- Timers ----

void AudioBGMPlayer::StartDecodeTimer() {
  if (decode_timer_ == nullptr) return;
  timer_interval_ = is_short_file_.load() ? kCachedTimerMs : kNormalTimerMs;
  BGM_LOG(kLevelInfo, "%s StartDecodeByTimer...timer_interval_ %d", kTag, timer_interval_);
  decode_timer_->Stop();
  // Built once and owned by the player. The timer holds both the task and the loop weakly, so a
  // running timer keeps neither the player nor its thread alive, and a tick that comes too late
  // does nothing.
  if (decode_task_ == nullptr) {
    std::weak_ptr<AudioBGMPlayer> weak = weak_from_this();
    decode_task_ = std::make_shared<const std::function<void()>>([weak] {
      if (auto self = weak.lock()) self->DecodeStep();
    });
  }
  decode_timer_->Start(timer_interval_, [weak_loop = std::weak_ptr<MessageLoop>(message_loop_),
                                         task = std::weak_ptr<const std::function<void()>>(decode_task_)] {
    if (auto loop = weak_loop.lock()) loop->PostSharedTask(task);
  });
}

void AudioBGMPlayer::StartPublishTimer() {
  if (publish_timer_ == nullptr) return;
  timer_interval_ = is_short_file_.load() ? kCachedTimerMs : kNormalTimerMs;
  publish_timer_->Stop();
  // The tick calls PublishStep directly, without posting a task first. A strong reference here
  // would let the repeating timer keep the player alive.
  publish_timer_->Start(timer_interval_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->PublishStep();
  });
}

void AudioBGMPlayer::StopTimers() {
  if (decode_timer_ != nullptr) decode_timer_->Stop();
  if (publish_timer_ != nullptr) publish_timer_->Stop();
}

// ---- Progress, loops and the end ----

void AudioBGMPlayer::CheckProgress() {
  const int64_t r = decode_buffer_->GetTotalReadedDataPos();
  // The round is over when less than one frame is left unread and the decoder has finished. With
  // frames of 3840 bytes and 10000 decoded, 6160 read is not enough (9999), while 6161 is. The
  // caller must make sure decode_buffer_ exists.
  if (r + kFrameBytes - 1 >= decoded_bytes_ && decode_finished_) {
    CheckEnd();
    return;
  }
  progress_counter_ = (progress_counter_ + 1) % 20;
  const int64_t total = total_size_.load();
  // Reports on one call in twenty, beginning with the first after a stop has zeroed the counter.
  // The size test keeps the division below from dividing by zero while the length is unknown.
  if (progress_counter_ == 1 && total >= 1) {
    // The file position as a share of the total size, scaled to the duration: with 1920000 bytes
    // for 10000 ms, an offset of 960000 and 192000 bytes read give 6000 ms.
    const uint64_t position = static_cast<uint64_t>(start_offset_ + r) * static_cast<uint64_t>(duration_.load()) /
                              static_cast<uint64_t>(total);
    // The duration follows the decoder, which runs ahead of the listener,
    // within a little slack (a stream a few ms longer than its header says).
    ReportProgress(std::min(static_cast<int64_t>(position), duration_.load()));
  }
}

void AudioBGMPlayer::CheckEnd() {
  // A round that decoded nothing (a file with no decodable audio, or one
  // whose header promises samples it does not hold) ends the play, looped
  // or not, with its error: replaying it would only repeat the failure. A
  // round that had audio before a time seek to its end did play.
  const bool played_nothing = !round_had_audio_;
  if (cycle_.load() == 0 || played_nothing) {
    decode_timer_->Stop();
    // Too little free space means audio is still waiting to be played, so the end is left to a
    // later call, which passes through the same checks again.
    if (step_playout_ == nullptr || step_playout_->AvailableWriteSize() < kDrainedPlayoutFree) return;
    current_state_.store(kStopped);
    publish_timer_->Stop();
    if (!notify_callback_.expired()) ReportProgress(duration_.load());
    // One outcome is reported per end: a decode error first, then a round without audio, and
    // otherwise a normal end with code 0.
    if (pending_error_) {
      pending_error_ = false;
      ReportError("decode error code", pending_error_code_, pending_error_msg_, false);
    } else if (played_nothing) {
      ReportError("decode error code", kOpenFailedCode, kNoAudioReason, false);
    } else if (auto callback = notify_callback_.lock()) {
      callback->OnPlayEnd(music_id_, 0, "");
    }
    BGM_LOG(kLevelInfo, "%s OnPlayEnd", kTag);
    return;
  }
  if (is_short_file_.load()) {
    // Replay the clip held in the ring from its first byte.
    decode_buffer_->MoveReadPos(static_cast<int>(-decode_buffer_->GetTotalReadedDataPos()));
  } else {
    decode_finished_ = false;
    // The next round meets (and reports) its own errors.
    pending_error_ = false;
    decoded_bytes_ = 0;
    round_had_audio_ = false;
    decode_buffer_->ResetTotalReadedDataPos();
    if (reader_ != nullptr) reader_->SeekTo(range_start_.load());
    start_offset_ = range_start_.load() * BytesPerMs();
    StartDecodeTimer();
  }
  // With a loop count of 2, the first two rounds report 1 and 0 remaining and the third ends the
  // play, so the file is heard three times. A negative count is not zero at the end of a round, so
  // it goes on looping.
  const int32_t remain = cycle_.fetch_sub(1) - 1;
  ReportProgress(duration_.load());
  if (auto callback = notify_callback_.lock()) callback->OnPlayLoop(music_id_, remain);
}

void AudioBGMPlayer::ReportProgress(int64_t position_ms) {
  // Stored even when nobody listens: GetCurrentPositionInMs and the same-position test in
  // SeekToTimeInternal read it.
  current_position_.store(position_ms);
  if (auto callback = notify_callback_.lock()) callback->OnPlayProgress(music_id_, position_ms, duration_.load());
}

void AudioBGMPlayer::NotifyStart() {
  {
    morvik::AudioEventNotifyHelper event(0, kAudioEventStartMixBgmToPlay, kEventTag, "");
    event.message << "AudioBGM: start mix bgm to play" << " " << "[sample_rate:" << sample_rate_
                  << " channels:" << channels_ << " bits:" << bits_ << "]";
  }
  // Locking keeps the receiver alive during the call; one that is already gone is skipped.
  if (auto callback = notify_callback_.lock()) callback->OnPlayStart(music_id_, 0, "");
}

void AudioBGMPlayer::ReportError(const char* name, int32_t code, const std::string& reason, bool at_start) {
  BGM_LOG(kLevelError, "%s %s: %d, %s", kTag, name, code, reason.c_str());
  {
    morvik::AudioEventNotifyHelper event(0, kAudioEventBgmPlayError, kEventTag, "");
    event.message << "AudioBGM: play error" << " " << "[msg:" << name << " reason:" << reason << " err:" << code
                  << "]";
  }
  auto callback = notify_callback_.lock();
  if (callback == nullptr) return;
  // The code travels in the ordinary start or end event, so a receiver has to check err_code there
  // to tell failure from success.
  if (at_start) {
    callback->OnPlayStart(music_id_, code, reason);
  } else {
    callback->OnPlayEnd(music_id_, code, reason);
  }
}

}  // namespace zvmorvik::audio
