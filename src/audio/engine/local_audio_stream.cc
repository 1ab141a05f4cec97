// The stream object, its lifecycle, the capture entry and the controls
// outside the processing pass (which lives in local_audio_stream_process.cc).
#include "audio/engine/audio_delay_ledger.h"
#include "audio/engine/local_audio_stream.h"

#include <chrono>
#include <future>

#include "audio/codec/audio_codec_types.h"
#include "audio/engine/audio_event.h"
#include "audio/engine/audio_event_codes.h"
#include "audio/engine/audio_statistics.h"
#include "audio/engine/audio_stream_preprocessor.h"
#include "audio/engine/audio_track.h"
#include "audio/engine/formatted_data_callbackers.h"
#include "audio/engine/inline_pass_thread.h"
#include "audio/engine/pcm_utils.h"
#include "audio/engine/ulma_packager.h"
#include "audio/engine/weak_function.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"

#define LAS_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace zvmorvik::audio {
namespace {

constexpr const char* kTag = "AudioEngine:LocalAudioStream";
constexpr const char* kLocalEventTag = "audio|Event|local|";
// How long UnInit waits for the stream thread to finish what it was given.
constexpr int kDrainTimeoutMs = 5000;

// Removes expired entries and those equal to `callback` (both lock to the
// same object); entries without a control block go too.
template <class T>
void EraseExpiredOrEqual(std::vector<std::weak_ptr<T>>& list, const std::weak_ptr<T>& callback) {
  const std::shared_ptr<T> target = callback.lock();
  std::erase_if(list, [&](const std::weak_ptr<T>& entry) {
    const std::shared_ptr<T> locked = entry.lock();
    return !locked || (target && locked == target);
  });
}

template <class T>
const void* Address(const std::weak_ptr<T>& callback) {
  return static_cast<const void*>(callback.lock().get());
}

}  // namespace

LocalAudioStream::LocalAudioStream()
    : statistics_(std::make_unique<LocalAudioStatistics>()),
      capture_track_(std::make_unique<AudioTrackBase>(kCaptureTrackSize)),
      mixed_track_(std::make_unique<AudioTrackBase>(kMixedTrackSize)),
      preprocessor_(std::make_unique<AudioStreamPreProcessor>()),
      raw_callbacker_(std::make_unique<FormattedCaptureDataCallbacker>()),
      processed_callbacker_(std::make_unique<FormattedCaptureDataCallbacker>()),
      packager_(std::make_unique<UlmaPackager>()) {
  LAS_LOG(kLevelInfo, "%s new LocalAudioStream", kTag);
  capture_track_->SetTimestampLoggingEnabled(true);
  mixed_track_->SetTimestampLoggingEnabled(true);
  for (auto& entry : energy_history_) entry.store(0, std::memory_order_relaxed);
  LAS_LOG(kLevelInfo, "%s new LocalAudioStream OK", kTag);
}

LocalAudioStream::~LocalAudioStream() {
  LAS_LOG(kLevelInfo, "%s free LocalAudioStream", kTag);
  std::shared_ptr<MessageLoop> loop;
  {
    std::lock_guard<std::mutex> lock(loop_mutex_);
    loop.swap(loop_);
  }
  if (loop) loop->Quit();
}

// ---- Loop and posting ----

void LocalAudioStream::InitLoop(std::shared_ptr<MessageLoop> loop) {
  LAS_LOG(kLevelInfo, "%s Init", kTag);
  std::lock_guard<std::mutex> lock(loop_mutex_);
  if (!loop_) {
    loop_ = std::move(loop);
  } else if (loop) {
    loop->Quit();
  }
}

void LocalAudioStream::Init() {
  {
    std::lock_guard<std::mutex> lock(loop_mutex_);
    if (loop_) {
      LAS_LOG(kLevelInfo, "%s Init", kTag);
      return;
    }
  }
  InitLoop(MessageLoop::Create("LocalAudioStreamThread"));
}

void LocalAudioStream::InitWithClockForTesting(MessageLoop::SteadyNsSource clock) {
  InitLoop(MessageLoop::CreateWithClockForTesting("LocalAudioStreamThread", std::move(clock)));
}

void LocalAudioStream::UnInit() {
  LAS_LOG(kLevelInfo, "%s Uninit", kTag);
  std::shared_ptr<MessageLoop> loop = this->loop();
  if (!loop) return;
  // From here on every pass goes through the loop, which is drained below.
  closed_.store(true);
  // Drained before it quits, so that no pass still holds the stream when its
  // owner lets go: the stream is then destroyed on the owner's thread, never
  // on its own thread after the owner (or the process) has moved on.
  if (!loop->BelongsToCurrentThread()) {
    auto drained = std::make_shared<std::promise<void>>();
    std::future<void> done = drained->get_future();
    loop->PostTask([drained] { drained->set_value(); });
    if (done.wait_for(std::chrono::milliseconds(kDrainTimeoutMs)) != std::future_status::ready) {
      LAS_LOG(kLevelError, "%s Uninit: the stream thread did not drain in %d ms", kTag, kDrainTimeoutMs);
    }
    // A pass that a capture thread began in line before the mark ends first.
    std::lock_guard<std::mutex> wait_for_pass(stream_mutex_);
  }
  loop->Quit();
  LAS_LOG(kLevelInfo, "%s Uninit OK", kTag);
}

std::shared_ptr<MessageLoop> LocalAudioStream::loop() const {
  std::lock_guard<std::mutex> lock(loop_mutex_);
  return loop_;
}

uint64_t LocalAudioStream::NowMs() const {
  std::shared_ptr<MessageLoop> loop = this->loop();
  return loop ? loop->TickMs() : zvf_gettickcount();
}

bool LocalAudioStream::PostWeak(std::function<void()> fn) {
  std::shared_ptr<MessageLoop> loop = this->loop();
  if (!loop) return false;
  // Counted before it is posted, so a capture that comes after this call
  // sees it waiting and queues its pass behind it.
  waiting_tasks_.fetch_add(1, std::memory_order_seq_cst);
  loop->PostTask(WeakFunction<LocalAudioStream>(weak_from_this(), [this, fn = std::move(fn)] {
    // No longer waiting once it holds the lock: a capture during the task
    // finds the lock taken and posts its pass behind it.
    std::lock_guard<std::mutex> lock(stream_mutex_);
    waiting_tasks_.fetch_sub(1, std::memory_order_seq_cst);
    fn();
  }));
  return true;
}

void LocalAudioStream::Clean() {
  LAS_LOG(kLevelInfo, "%s Clean", kTag);
  ClearAudioExtraData();
  // A publish mute belongs to the room object that set it: a stop keeps it
  // for that object's next start, but a clean hands the engine to the next
  // room object, which starts unmuted. The capture track's switch is
  // atomic; the mixing tracks belong to the loop.
  capture_track_->MuteAudio(false);
  if (!PostWeak([this] { MutePublishAudioInternal(false); })) mute_.store(false);
  EnableCaptureVolumeEvaluation(false, 0);
  preprocessor_->Clear();
  raw_callbacker_->SetCallbackFormat(DataCallbackFormat{});
  processed_callbacker_->SetCallbackFormat(DataCallbackFormat{});
}

void LocalAudioStream::ResetRoomObjectSettings() {
  // The ear monitoring volume is the loop's: its setter posts there, so a
  // volume set just before the hand-over may still wait on the loop. Reset
  // behind it, or it lands in the next room object.
  if (!PostWeak([this] { ear_monitoring_volume_.Reset(); })) ear_monitoring_volume_.Reset();
}

DataCallbackFormat LocalAudioStream::GetCaptureRawDataCallbackFormatForTesting() {
  return raw_callbacker_->GetCallbackFormatForTesting();
}

DataCallbackFormat LocalAudioStream::GetLocalProcessedDataCallbackFormatForTesting() {
  return processed_callbacker_->GetCallbackFormatForTesting();
}

ReverbType LocalAudioStream::GetCaptureReverbTypeForTesting() const { return preprocessor_->capture_reverb_type(); }

AudioChangerType LocalAudioStream::GetCaptureVoiceChangerForTesting() const {
  return preprocessor_->capture_voice_changer();
}

// ---- Capture entry ----

void LocalAudioStream::OnCaptureData(AudioFrame* frame) {
  if (frame == nullptr || !loop()) {
    // Per capture: at the first of every 3000, like the other per-frame lines.
    if (no_loop_cnt_.fetch_add(1, std::memory_order_relaxed) % kLogInterval == 0) {
      LAS_LOG(kLevelError, "%s message_looper_ is nullptr!", kTag);
    }
    return;
  }
  if (frame->data == nullptr || frame->length < 1) {
    // Nothing to queue; logged like a missing loop, at the first of every
    // 3000 so that a host feeding empty frames cannot flood the log.
    if (dropped_frame_cnt_.fetch_add(1, std::memory_order_relaxed) % kLogInterval == 0) {
      LAS_LOG(kLevelError, "%s OnCaptureData drops an empty frame [data:%p] [length:%d]", kTag,
              static_cast<const void*>(frame->data), frame->length);
    }
    return;
  }
  window_captures_.fetch_add(1, std::memory_order_relaxed);
  AudioDelayLedger::Mark(AudioDelayLedger::kCapturedAfter3a, frame->timestamp_ms);
  statistics_->SetCaptureEnergy(static_cast<unsigned>(capture_track_->GetMaxEnergyPer2Seconds()));
  raw_callbacker_->Process(frame);
  preprocessor_->Process(frame);
  if (drop_capture_.load()) return;  // stopped: see Stop

  const uint32_t count = append_cnt_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (count % kLogInterval == 1 || count % kLogInterval == 2) {
    LAS_LOG(kLevelInfo, "%s AppendCaptureData append_capture_data_cnt_:%u current frame size:%d",
            kTag, count, frame->length);
  }
  capture_track_->WriteData(frame);

  if (extra_output_.load(std::memory_order_relaxed)) {
    AudioFrame& scratch = capture_scratch_;  // grows once, then reused
    scratch.CopyInfo(frame);
    scratch.ReSize(frame->length);
    scratch.length = frame->length;
    while (preprocessor_->GetAudioFrame(&scratch) >= 1) {
      const uint32_t n = append_cnt_.fetch_add(1, std::memory_order_relaxed) + 1;
      if (n % kLogInterval == 1 || n % kLogInterval == 2) {
        LAS_LOG(kLevelInfo,
                "%s AppendCaptureData append_capture_data_cnt_:%u current frame size:%d", kTag, n,
                scratch.length);
      }
      capture_track_->WriteData(&scratch);
      frame->AppendData(scratch.data, scratch.length);
    }
  }
  bool ear_monitoring;
  {
    std::lock_guard<std::mutex> lock(ear_monitoring_mutex_);
    ear_monitoring = ear_monitoring_;
  }
  if (ear_monitoring) ear_monitoring_volume_.Process(frame);
  RunOrPostProcessPass();
}

void LocalAudioStream::RunOrPostProcessPass() {
  // In line only where nothing posted earlier could be overtaken: no task
  // and no pass waiting on the loop, and nobody inside the stream. A capture
  // thread never waits for the lock; when it is taken the pass is posted.
  if (InlineCapturePassAllowedOnThisThread() && !closed_.load() &&
      waiting_tasks_.load(std::memory_order_seq_cst) == 0 &&
      !pass_pending_.load(std::memory_order_seq_cst)) {
    std::unique_lock<std::mutex> lock(stream_mutex_, std::try_to_lock);
    if (lock.owns_lock() && !closed_.load() && waiting_tasks_.load(std::memory_order_seq_cst) == 0 &&
        !pass_pending_.load(std::memory_order_seq_cst)) {
      inline_pass_cnt_.fetch_add(1, std::memory_order_relaxed);
      DoProcess();
      return;
    }
  }
  PostProcessPass();
}

bool LocalAudioStream::IdleForTesting() {
  if (waiting_tasks_.load() != 0 || pass_pending_.load()) return false;
  std::unique_lock<std::mutex> lock(stream_mutex_, std::try_to_lock);
  return lock.owns_lock();
}

void LocalAudioStream::PostProcessPass() {
  // One pass takes every capture that is waiting, so one pending pass is
  // enough: later captures only count. The pass closure is made once and
  // posted by weak reference, so a capture allocates nothing.
  if (pass_pending_.exchange(true, std::memory_order_acq_rel)) return;
  std::shared_ptr<MessageLoop> loop = this->loop();
  if (!pass_task_) {
    std::weak_ptr<LocalAudioStream> weak = weak_from_this();
    pass_task_ = std::make_shared<const std::function<void()>>([weak] {
      if (auto self = weak.lock()) self->RunProcessPass();
    });
  }
  if (!loop) {
    pass_pending_.store(false, std::memory_order_release);
    return;
  }
  posted_pass_cnt_.fetch_add(1, std::memory_order_relaxed);
  loop->PostSharedTask(pass_task_);
}

void LocalAudioStream::RunProcessPass() {
  std::lock_guard<std::mutex> lock(stream_mutex_);
  // Cleared first: a capture arriving during the pass posts the next one.
  pass_pending_.store(false, std::memory_order_seq_cst);
  DoProcess();
}

// ---- Direct controls ----

void LocalAudioStream::SetCaptureSpeedRate(float speed_rate) {
  LAS_LOG(kLevelInfo, "%s SetCaptureSpeedRate speed_rate:%f", kTag, static_cast<double>(speed_rate));
  preprocessor_->SetCaptureSpeedRate(speed_rate);
}

void LocalAudioStream::SetCaptureReverbType(ReverbType type) {
  LAS_LOG(kLevelInfo, "%s SetCaptureReverbType reverb_type:%d", kTag, static_cast<int>(type));
  preprocessor_->SetCaptureReverbType(type);
}

void LocalAudioStream::SetCaptureVoiceChanger(AudioChangerType type) {
  LAS_LOG(kLevelInfo, "%s SetCaptureVoiceChanger type:%d", kTag, static_cast<int>(type));
  preprocessor_->SetCaptureVoiceChanger(type);
}

void LocalAudioStream::EnableAudioEarMonitoring(bool on) {
  LAS_LOG(kLevelInfo, "%s EnableAudioEarMonitoring enable:%d", kTag, on ? 1 : 0);
  std::lock_guard<std::mutex> lock(ear_monitoring_mutex_);
  ear_monitoring_ = on;
}

bool LocalAudioStream::GetAudioEarMonitoringStatus() {
  std::lock_guard<std::mutex> lock(ear_monitoring_mutex_);
  return ear_monitoring_;
}

void LocalAudioStream::SetMicCaptureVolume(int volume) {
  capture_track_->SetVolume(volume);
  morvik::AudioEventNotifyHelper event(0, kAudioEventSetSoftwareCaptureVolume, kLocalEventTag, "");
  event.message << "LocalStream: set software capture volume" << " " << "[volume:" << volume
                << "]";
}

int LocalAudioStream::GetCaptureVolume() { return capture_track_->GetVolume(); }

void LocalAudioStream::EnableCaptureVolumeEvaluation(bool on, int interval_ms) {
  LAS_LOG(kLevelInfo, "%s EnableCaptureVolumeEvaluation enable:%d interval_ms:%d", kTag, on ? 1 : 0,
          interval_ms);
  volume_evaluation_.store(on, std::memory_order_relaxed);
  evaluation_interval_ms_.store(interval_ms, std::memory_order_relaxed);
}

int LocalAudioStream::GetCaptureVolumeLevel() {
  if (!volume_evaluation_.load(std::memory_order_relaxed)) return 0;
  const uint64_t now = NowMs();
  if (last_level_read_ms_.load(std::memory_order_relaxed) <= now) {
    last_reported_level_.store(highest_mix_level_.exchange(0, std::memory_order_relaxed),
                               std::memory_order_relaxed);
    last_level_read_ms_.store(now, std::memory_order_relaxed);
  }
  return static_cast<int>(last_reported_level_.load(std::memory_order_relaxed));
}

void LocalAudioStream::EnableMixMode(bool on) {
  LAS_LOG(kLevelDebug, "%s EnableMixMode:%d ", kTag, on ? 1 : 0);
  mix_mode_.store(on);
}

void LocalAudioStream::EnableInbandFEC(bool on) {
  LAS_LOG(kLevelDebug, "%s EnableInbandFEC:%d ", kTag, on ? 1 : 0);
  inband_fec_.store(on, std::memory_order_relaxed);
}

void LocalAudioStream::EnableLowLatencyMode(bool on) {
  low_latency_.store(on, std::memory_order_relaxed);
}

void LocalAudioStream::EnableEosMode(bool on) {
  LAS_LOG(kLevelWarn, "%s eos mode[%d] is deprecated temporarily!", kTag, on ? 1 : 0);
}

void LocalAudioStream::SetCaptureRawDataCallbackFormat(const DataCallbackFormat& format) {
  LAS_LOG(kLevelInfo,
          "%s SetCaptureRawDataCallbackFormat [sample rate:%d, channels:%d, frame_length:%d]", kTag,
          format.sample_rate, format.channels, format.length);
  raw_callbacker_->SetCallbackFormat(format);
}

void LocalAudioStream::SetLocalProcessedDataCallbackFormat(const DataCallbackFormat& format) {
  LAS_LOG(kLevelInfo,
          "%s SetLocalProcessedDataCallbackFormat [sample rate:%d, channels:%d, frame_length:%d]",
          kTag, format.sample_rate, format.channels, format.length);
  processed_callbacker_->SetCallbackFormat(format);
}

void LocalAudioStream::SetAudioFrameExtraData(const uint8_t* data, uint32_t length) {
  std::lock_guard<std::mutex> lock(extra_data_mutex_);
  if (data != nullptr && length != 0) extra_data_.SetData(data, length);
}

void LocalAudioStream::ClearAudioExtraData() {
  std::lock_guard<std::mutex> lock(extra_data_mutex_);
  extra_data_ = ZVCopyOnWriteBuffer();
}

void LocalAudioStream::SetLocalStreamAudioCodecDataProcessingCallbackParams(
    const morvik::basic::AudioCodecDataProcessingCallbackParams& params) {
  // The pass reads the pair on the stream thread: replace it whole under the
  // lock so neither half is ever seen torn.
  std::lock_guard<std::mutex> lock(hook_mutex_);
  hook_params_ = params;
}

std::shared_ptr<basic::StatusBucket> LocalAudioStream::GetStatus(unsigned interval) {
  if (!statistics_) return nullptr;
  unsigned low = 0;
  unsigned silent = 0;
  for (const auto& entry : energy_history_) {
    const int32_t value = entry.load(std::memory_order_relaxed);
    if (value == 1) ++low;
    if (value == 0) ++silent;
  }
  statistics_->SetCaptureLowEnergyTime(low);
  statistics_->SetCaptureSilentTime(silent);
  return statistics_->GetStatus(interval);
}

// ---- Posted operations ----

void LocalAudioStream::Start(const AudioPublishParams& params) {
  LAS_LOG(kLevelInfo, "%s Start", kTag);
  // Capture from this call on belongs to the start (it may come before the
  // start runs on the loop).
  lifecycle_calls_.fetch_add(1);
  drop_capture_.store(false);
  if (!PostWeak([this, params] { StartInternal(params); })) {
    LAS_LOG(kLevelError, "%s message_looper_ is nullptr!", kTag);
    return;
  }
  LAS_LOG(kLevelInfo, "%s Start OK", kTag);
}

void LocalAudioStream::Stop() {
  LAS_LOG(kLevelInfo, "%s Stop", kTag);
  const uint32_t call = lifecycle_calls_.fetch_add(1) + 1;
  if (!PostWeak([this, call] {
        // Capture that still arrives while the stream stands stopped (the
        // device's last cycles before it stops, a microphone that runs on)
        // was said before the next start: queued, it went out first at that
        // start, heard late, and the queue (up to 2 s) stayed as delay in the
        // receivers' buffers. Unless a start was called meanwhile, the entry
        // drops it until the next start is called.
        if (lifecycle_calls_.load() == call) drop_capture_.store(true);
        StopInternal();
      })) {
    LAS_LOG(kLevelError, "%s message_looper_ is nullptr!", kTag);
    return;
  }
  LAS_LOG(kLevelInfo, "%s Stop OK", kTag);
}

void LocalAudioStream::Pause(std::function<void()> completion) {
  LAS_LOG(kLevelInfo, "%s Pause", kTag);
  if (!PostWeak([this, completion] {
        PauseInternal();
        if (completion) completion();
      })) {
    LAS_LOG(kLevelError, "%s message_looper_ is nullptr!", kTag);
    return;
  }
  LAS_LOG(kLevelInfo, "%s Pause OK", kTag);
}

void LocalAudioStream::Resume() {
  LAS_LOG(kLevelInfo, "%s Resume", kTag);
  if (!PostWeak([this] { ResumeInternal(); })) {
    LAS_LOG(kLevelError, "%s message_looper_ is nullptr!", kTag);
    return;
  }
  LAS_LOG(kLevelInfo, "%s Resume OK", kTag);
}

void LocalAudioStream::AddTrack(int id, std::shared_ptr<AudioTrackInterface> track) {
  LAS_LOG(kLevelInfo, "%s AddTrack track_id:%d", kTag, id);
  if (!PostWeak([this, id, track] { AddTrackInternal(id, track); })) {
    LAS_LOG(kLevelError, "%s message_looper_ is nullptr!", kTag);
    return;
  }
  LAS_LOG(kLevelInfo, "%s AddTrack OK", kTag);
}

void LocalAudioStream::RemoveTrack(int id) {
  LAS_LOG(kLevelInfo, "%s RemoveTrack track_id:%d", kTag, id);
  if (!PostWeak([this, id] { RemoveTrackInternal(id); })) {
    LAS_LOG(kLevelError, "%s message_looper_ is nullptr!", kTag);
    return;
  }
  LAS_LOG(kLevelInfo, "%s RemoveTrack OK", kTag);
}

void LocalAudioStream::SetAudioEarMonitoringVolume(int volume) {
  PostWeak([this, volume] { ear_monitoring_volume_.SetIntVolume(volume); });
}

void LocalAudioStream::SetPublishVolume(int volume) {
  if (!PostWeak([this, volume] { publish_volume_.SetIntVolume(volume); })) {
    LAS_LOG(kLevelError, "%s message_looper_ is nullptr!", kTag);
    return;
  }
  LAS_LOG(kLevelInfo, "%s SetVolume OK", kTag);
}

void LocalAudioStream::MutePublishAudio(bool mute) {
  LAS_LOG(kLevelInfo, "%s MuteOutputData mute:%d", kTag, mute ? 1 : 0);
  if (!PostWeak([this, mute] { MutePublishAudioInternal(mute); })) {
    LAS_LOG(kLevelError, "%s message_looper_ is nullptr!", kTag);
  }
}

void LocalAudioStream::SetEncFecRatio(float ratio) {
  if (!PostWeak([this, ratio] { SetEncFecRatioInternal(ratio); })) {
    LAS_LOG(kLevelError, "%s message_looper_ is nullptr!", kTag);
  }
}

void LocalAudioStream::SetEncParams(int frame_len_ms, int bitrate) {
  if (!PostWeak([this, frame_len_ms, bitrate] { SetEncParamsInternal(frame_len_ms, bitrate); })) {
    LAS_LOG(kLevelError, "%s message_looper_ is nullptr!", kTag);
  }
}

void LocalAudioStream::SetCaptureRawDataCallback(std::weak_ptr<AudioCaptureDataCallback> callback) {
  LAS_LOG(kLevelInfo, "%s SetCaptureRawDataCallback", kTag);
  if (!PostWeak([this, callback] {
        LAS_LOG(kLevelInfo, "%s SetCaptureRawDataCallbackInternal", kTag);
        raw_callbacker_->SetDataCallback(callback.lock());
      })) {
    LAS_LOG(kLevelError, "%s message_looper_ is nullptr!", kTag);
  }
}

void LocalAudioStream::SetCaptureDataCallback(std::weak_ptr<AudioCaptureDataCallback> callback) {
  LAS_LOG(kLevelInfo, "%s SetCaptureDataCallback", kTag);
  if (!PostWeak([this, callback] {
        LAS_LOG(kLevelInfo, "%s SetCaptureDataCallbackInternal", kTag);
        processed_data_callback_ = callback;
        processed_callbacker_->SetDataCallback(callback.lock());
      })) {
    LAS_LOG(kLevelError, "%s message_looper_ is nullptr!", kTag);
  }
}

void LocalAudioStream::SetEncodedDataCallback(std::weak_ptr<EncodedAudioDataCallback> callback) {
  LAS_LOG(kLevelInfo, "%s SetEncodedDataCallBack", kTag);
  if (!PostWeak([this, callback] {
        LAS_LOG(kLevelInfo, "%s SetEncodedDataCallbackInternal", kTag);
        encoded_data_callback_ = callback;
      })) {
    LAS_LOG(kLevelError, "%s message_looper_ is nullptr!", kTag);
  }
}

void LocalAudioStream::SetEncodedDataPackWithULMAHeaderCallback(
    std::weak_ptr<EncodedAudioDataPackWithULMAHeaderCallback> callback) {
  LAS_LOG(kLevelInfo, "%s SetEncodedDataPackWithULMAHeaderCallback", kTag);
  if (!PostWeak([this, callback] {
        packed_data_callback_ = callback;
        packing_ = callback.lock() != nullptr;
      })) {
    LAS_LOG(kLevelError, "%s message_looper_ is nullptr!", kTag);
  }
}

void LocalAudioStream::AddEffectProcessedDataCallback(
    std::weak_ptr<AudioCaptureDataCallback> callback) {
  LAS_LOG(kLevelInfo, "%s AddEffectProcessedDataCallback %p", kTag, Address(callback));
  PostWeak([this, callback] {
    EraseExpiredOrEqual(effect_processed_callbacks_, callback);
    effect_processed_callbacks_.push_back(callback);
  });
}

void LocalAudioStream::RemoveEffectProcessedDataCallback(
    std::weak_ptr<AudioCaptureDataCallback> callback) {
  LAS_LOG(kLevelInfo, "%s DeleteEffectProcessedDataCallback %p", kTag, Address(callback));
  PostWeak([this, callback] { EraseExpiredOrEqual(effect_processed_callbacks_, callback); });
}

void LocalAudioStream::AddMixedDataCallback(std::weak_ptr<AudioCaptureDataCallback> callback) {
  LAS_LOG(kLevelInfo, "%s AddMixedDataCallback %p", kTag, Address(callback));
  PostWeak([this, callback] {
    EraseExpiredOrEqual(mixed_callbacks_, callback);
    mixed_callbacks_.push_back(callback);
  });
}

void LocalAudioStream::RemoveMixedDataCallback(std::weak_ptr<AudioCaptureDataCallback> callback) {
  LAS_LOG(kLevelInfo, "%s RemoveMixedDataCallback %p", kTag, Address(callback));
  PostWeak([this, callback] { EraseExpiredOrEqual(mixed_callbacks_, callback); });
}

// ---- Lifecycle on the loop ----

void LocalAudioStream::StartInternal(const AudioPublishParams& params) {
  LAS_LOG(kLevelInfo, "%s StartInternal", kTag);
  const uint32_t state = state_.load();
  if (state == kStateStarted || state == kStatePaused) {
    LAS_LOG(kLevelInfo, "%s is already start or paused. local_audio_stream_state_:%u!", kTag,
            state);
    return;
  }
  state_.store(kStateStarted);
  extra_output_.store(params.extra_output, std::memory_order_relaxed);
  if (params.audio_format == 0) {
    LAS_LOG(kLevelError, "%s param audio_format err:%d", kTag, params.audio_format);
    return;
  }
  mix_sample_rate_ = static_cast<uint32_t>(params.sample_rate);
  mix_channels_ = static_cast<uint32_t>(params.channels);
  mix_bits_ = static_cast<uint32_t>(params.bits_per_sample);
  LAS_LOG(kLevelInfo, "%s SetMixPcmFormatInternal sample rate:%d channels:%d bits:%d", kTag,
          params.sample_rate, params.channels, params.bits_per_sample);
  if (params.audio_format == kZVEAudioCodecFormatPCM) {
    encoder_.reset();
    encoder_enabled_ = false;
  } else {
    CreateAudioEncoderInternal(params);
  }
  for (auto& entry : energy_history_) entry.store(0, std::memory_order_relaxed);
  LAS_LOG(kLevelInfo, "%s StartInternal OK", kTag);
}

void LocalAudioStream::StopInternal() {
  LAS_LOG(kLevelInfo, "%s StopInternal", kTag);
  if (state_.load() == kStateStopped) {
    LAS_LOG(kLevelInfo, "%s is already stop!", kTag);
    return;
  }
  for (auto& [id, track] : tracks_) {
    if (track) track->Clear();
  }
  packing_ = false;
  window_start_ms_ = 0;
  window_passes_ = 0;
  window_captures_.store(0, std::memory_order_relaxed);
  capture_track_->Clear();
  process_cnt_ = 0;
  encode_success_cnt_ = 0;
  mix_fail_cnt_ = 0;
  packed_callback_cnt_ = 0;
  encoded_callback_cnt_ = 0;
  append_cnt_.store(0, std::memory_order_relaxed);
  encode_pass_cnt_ = 0;
  {
    std::lock_guard<std::mutex> lock(ear_monitoring_mutex_);
    ear_monitoring_ = false;
  }
  publish_volume_.Reset();
  mute_.store(false);
  encoder_.reset();
  raw_callbacker_->ClearCache();
  processed_callbacker_->ClearCache();
  processed_data_callback_.reset();
  encoded_data_callback_.reset();
  packed_data_callback_.reset();
  mixed_track_->Clear();
  mix_mode_.store(false);
  fec_encoder_.reset();
  extra_output_.store(false, std::memory_order_relaxed);
  ClearAudioExtraData();
  state_.store(kStateStopped);
  highest_mix_level_.store(0, std::memory_order_relaxed);
  last_reported_level_.store(0, std::memory_order_relaxed);
  last_level_read_ms_.store(0, std::memory_order_relaxed);
  evaluation_interval_ms_.store(0, std::memory_order_relaxed);
  LAS_LOG(kLevelInfo, "%s StopInternal OK", kTag);
}

void LocalAudioStream::PauseInternal() {
  LAS_LOG(kLevelInfo, "%s PauseInternal", kTag);
  uint32_t expected = kStateStarted;
  state_.compare_exchange_strong(expected, kStatePaused);
}

void LocalAudioStream::ResumeInternal() {
  LAS_LOG(kLevelInfo, "%s ResumeInternal", kTag);
  uint32_t expected = kStatePaused;
  state_.compare_exchange_strong(expected, kStateStarted);
}

void LocalAudioStream::MutePublishAudioInternal(bool mute) {
  LAS_LOG(kLevelInfo, "%s MuteOutputDataInternal mute:%d", kTag, mute ? 1 : 0);
  capture_track_->MuteAudio(mute);
  for (auto& [id, track] : tracks_) {
    if (track) track->MuteAudio(mute);
  }
  if (mute_.load() && !mute && encoder_ && audio_format_ == kZVEAudioCodecFormatOpus) {
    const AudioEncoderParams p = encoder_->GetParam();
    encoder_->SetBitrate(GetOpusEncodeDefaultBitRate(p.sample_rate, p.channels));
  }
  mute_.store(mute);
}

void LocalAudioStream::CheckThreadOverload() {
  ++process_cnt_;
  if (process_cnt_ % kLogInterval == 1 || process_cnt_ % kLogInterval == 2) {
    LAS_LOG(kLevelInfo,
            "%s audio up stream is try to DoProcess local_audio_stream_process_cnt_:%u "
            "enable_encoder_:%d",
            kTag, process_cnt_, encoder_enabled_ ? 1 : 0);
  }
  const uint64_t now = NowMs();
  if (window_start_ms_ == 0) window_start_ms_ = now;
  ++window_passes_;
  if (now - window_start_ms_ < 10000) return;
  const uint32_t captures = window_captures_.load(std::memory_order_relaxed);
  const auto elapsed = static_cast<int>(now - window_start_ms_);
  LAS_LOG(kLevelInfo,
          "%s receive_capture_data_cnt_in_10s_:%u do_process_cnt_in_10s_:%u time_delta:%d", kTag,
          captures, window_passes_, elapsed);
  if (static_cast<int64_t>(window_passes_) < static_cast<int64_t>(captures) - 1) {
    morvik::AudioEventNotifyHelper event(0, kAudioEventLocalThreadOverload, kLocalEventTag, "");
    event.message << "LocalStream: local thread process overload" << " " << "[receive:" << captures
                  << " do:" << window_passes_ << "][time:" << elapsed << "]";
  }
  window_start_ms_ = now;
  window_passes_ = 0;
  // Captures counted meanwhile on the caller's thread belong to the new window.
  window_captures_.fetch_sub(captures, std::memory_order_relaxed);
}

bool LocalAudioStream::GetEncoderParamsForTesting(AudioEncoderParams* params) const {
  if (!encoder_ || params == nullptr) return false;
  *params = encoder_->GetParam();
  return true;
}

}  // namespace zvmorvik::audio
