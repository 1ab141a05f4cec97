#include "audio/engine/audio_file_write_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <utility>

#include "audio/codec/audio_codec_factory.h"
#include "audio/codec/audio_encoder_base.h"
#include "audio/engine/audio_track.h"
#include "audio/engine/pcm_utils.h"
#include "audio/engine/zvc_webrtc_ring_buffer.h"
#include "base/log/zvc_log.h"
#include "base/loop/message_loop.h"
#include "base/loop/task_timer.h"
#include "base/time/zvc_time.h"
#include "platform/audio/riff_wav.h"

#define AFW_LOG(level, ...) zvf_log(level, "AudioMixStream/audio_file_write_stream", __LINE__, __func__, __VA_ARGS__)

namespace zvmorvik::audio {
namespace {

constexpr const char* kTag = "AudioEngine:AudioFileWriteStream";
constexpr int kFrameMs = 20;
// How long UnInit waits for the writer thread to finish what it was given.
constexpr int kDrainTimeoutMs = 5000;
constexpr int kAacCodecFormat = 10;
constexpr int kAacBitrate = 71680;
constexpr int kAacFrameLenField = 21;
constexpr int kAdtsHeaderBytes = 7;
// Largest 20 ms frame the work frames hold without growing: 48 kHz stereo.
constexpr int kWorkFrameBytes = 48000 * 2 * 2 * kFrameMs / 1000;

// "can not work" lines share one pacing clock across instances.
std::atomic<uint64_t> g_last_not_working_log_ms{0};

// The text after the last '.', or the whole path without one; upper case
// when it has exactly three characters, empty otherwise.
std::string Extension(const std::string& path) {
  const size_t dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? path : path.substr(dot + 1);
  if (ext.size() != 3) return {};
  for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return ext;
}

// The directory part: up to the last '/', or the last '\' without one.
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) slash = path.rfind('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void DescribeFrame(AudioFrame& frame, int rate, int channels, int bits) {
  frame.sample_rate = static_cast<uint32_t>(rate);
  frame.channels = static_cast<uint32_t>(channels);
  frame.bits_per_sample = static_cast<uint32_t>(bits);
  frame.frame_len_ms = kFrameMs;
  frame.use_request_bytes = 0;
  frame.samples_per_channel = static_cast<uint32_t>(rate * kFrameMs / 1000);
}

}  // namespace

AudioFileWriteStream::AudioFileWriteStream()
    : capture_track_(std::make_unique<AudioTrackBase>(102400)),
      playout_track_(std::make_unique<AudioTrackBase>(102400)),
      scratch_frame_(kWorkFrameBytes),
      mix_frame_(kWorkFrameBytes),
      encoder_out_frame_(0),
      wav_data_limit_(kivo::platform::kMaxWavDataBytes) {
  AFW_LOG(kLevelInfo, "%s new AudioFileWriteStream", kTag);
  loop_ = MessageLoop::Create("AudioFileWriteStreamThread");
  timer_ = TaskTimer::Create(loop_);
}

AudioFileWriteStream::~AudioFileWriteStream() {
  AFW_LOG(kLevelInfo, "%s free AudioFileWriteStream", kTag);
  timer_->Stop();
  int fails = 0;
  {
    // No task can hold the stream any more: a recording left open is
    // finished here so the file is complete and the handle not leaked.
    std::lock_guard<std::mutex> lock(file_mutex_);
    if (file_ != nullptr) FinishFileLocked();
    FreeRingBufferLocked();
    fails = std::exchange(pending_write_fails_, 0);
  }
  DeliverWriteFails(fails);
  loop_->Quit();
}

void AudioFileWriteStream::Init() { AFW_LOG(kLevelInfo, "%s Init", kTag); }

void AudioFileWriteStream::UnInit() {
  AFW_LOG(kLevelInfo, "%s Uninit", kTag);
  // The thread is drained before it is told to quit: a pending finishing
  // task runs, and no pass is left running when the owner lets go. Without
  // this the last reference could fall on the writer's own thread, which
  // would then finish the file (and close the encoder) after its owner has
  // moved on, possibly while the process is already exiting.
  timer_->Stop();
  if (!loop_->BelongsToCurrentThread() && !WaitIdleForTesting(kDrainTimeoutMs)) {
    AFW_LOG(kLevelError, "%s Uninit: the writer thread did not drain in %d ms", kTag, kDrainTimeoutMs);
  }
  loop_->Quit();
  AFW_LOG(kLevelInfo, "%s Uninit OK", kTag);
}

int AudioFileWriteStream::Config(const AudioFileWriteConfig& config) {
  if (config.file_path.empty()) {
    AFW_LOG(kLevelError, "%s %s file path is empty!!", kTag, __func__);
    return -2;
  }
  int result = 0;
  int fails = 0;
  {
    std::lock_guard<std::mutex> lock(file_mutex_);
    // A recording whose finishing task has not run yet is finished now.
    if (file_ != nullptr) FinishFileLocked();
    FreeRingBufferLocked();
    fails = std::exchange(pending_write_fails_, 0);
    result = OpenFileLocked(config);
    if (result == 0) {
      file_generation_.fetch_add(1);
      bytes_written_.store(0, std::memory_order_release);
      CreateRingBufferLocked(buffer_size_);
      config_ = config;
      file_path_ = config.file_path;
    }
  }
  DeliverWriteFails(fails);
  if (result != 0) AFW_LOG(kLevelError, "%s error:%d", kTag, result);
  return result;
}

int AudioFileWriteStream::OpenFileLocked(const AudioFileWriteConfig& config) {
  const std::string& path = config.file_path;
  const std::string ext = Extension(path);
  file_kind_ = kFileNone;
  encoder_.reset();
  if (ext == "AAC") {
    AFW_LOG(kLevelInfo, "%s sampleRate:%f channels:%d bitsPerChannel:%d", kTag,
            static_cast<double>(config.sample_rate), config.channels, config.bits_per_channel);
    encoder_ = AudioEncoderFactory::CreateEncoder(kAacCodecFormat);
    if (!encoder_) {
      AFW_LOG(kLevelError, "%s AudioEncoderFactory::CreateEncoder fail. audio format:%d", kTag, kAacCodecFormat);
      return -3;
    }
    AudioEncoderParams params;
    params.sample_rate = static_cast<int32_t>(config.sample_rate);
    params.channels = config.channels;
    params.bits_per_sample = config.bits_per_channel;
    params.bitrate = kAacBitrate;
    params.frame_len_ms = kAacFrameLenField;
    params.inband_fec = false;
    const int opened = encoder_->Open(params);
    encoder_frame_bytes_ = opened == 0 ? encoder_->GetFrameLength() : 0;
    AFW_LOG(kLevelInfo, "%s encoder_bytes_per_frame_:%d", kTag, encoder_frame_bytes_);
    if (encoder_frame_bytes_ < 1) {
      // An encoder that cannot take this format would never consume the
      // staging ring: refuse the file instead of recording nothing.
      AFW_LOG(kLevelError, "%s AudioEncoderFactory::CreateEncoder fail. audio format:%d", kTag, kAacCodecFormat);
      encoder_.reset();
      return -3;
    }
    encode_ = true;
    file_kind_ = kFileAac;
  } else if (ext == "WAV" || ext == "PCM") {
    encode_ = false;
    encoder_.reset();
    file_kind_ = ext == "WAV" ? kFileWav : kFilePcm;
    raw_sample_rate_ = static_cast<int32_t>(config.sample_rate);
    raw_channels_ = config.channels;
    raw_bits_ = config.bits_per_channel;
  } else {
    AFW_LOG(kLevelError, "%s %s format is invalide!!", kTag, path.c_str());
    return -3;
  }

  // Opening, creating one directory level and replacing the file at the
  // caller's path is the job; a path without a directory part writes into
  // the current directory.
  const std::string dir = DirectoryOf(path);
  if (!dir.empty() && access(dir.c_str(), F_OK) != 0 && mkdir(dir.c_str(), 0700) != 0) {
    AFW_LOG(kLevelError, "%s %s make dir failed!!", kTag, dir.c_str());
    return OpenFailedLocked(-2);
  }
  if (access(path.c_str(), F_OK) == 0 && remove(path.c_str()) != 0) {
    AFW_LOG(kLevelError, "%s %s file exist and remove failed!!", kTag, path.c_str());
    return OpenFailedLocked(-2);
  }
  file_ = fopen(path.c_str(), "wb+");
  if (file_ == nullptr) {
    AFW_LOG(kLevelError, "%s %s file open failed! errno = %d", kTag, path.c_str(), errno);
    return OpenFailedLocked(-2);
  }
  AFW_LOG(kLevelInfo, "%s %s file open ok!", kTag, path.c_str());
  if (file_kind_ == kFileWav) {
    // A real header from the start, its sizes brought up to date after
    // every pass and once more when the recording ends: a process that
    // stops while recording leaves a WAV that states what it holds (44
    // zero bytes there would leave a file no player opens).
    uint8_t header[44];
    GetWAVHeader(raw_sample_rate_, raw_channels_, raw_bits_, 0, header);
    fwrite(header, 1, sizeof header, file_);
  }
  return 0;
}

int AudioFileWriteStream::OpenFailedLocked(int result) {
  file_kind_ = kFileNone;
  encoder_.reset();
  return result;
}

void AudioFileWriteStream::CreateRingBufferLocked(int size) {
  AFW_LOG(kLevelInfo, "%s ring_buffer_size:%d", kTag, size);
  int result = ZVCWebRtc_CreateBuffer(&ring_, static_cast<size_t>(size), 1);
  if (result != 0) {
    AFW_LOG(kLevelError, "%s ZVCWebRtc_CreateBuffer error:%d", kTag, result);
    ring_ = nullptr;
    return;
  }
  result = ZVCWebRtc_InitBuffer(ring_);
  if (result != 0) AFW_LOG(kLevelError, "%s ZVCWebRtc_InitBuffer error:%d", kTag, result);
}

void AudioFileWriteStream::FreeRingBufferLocked() {
  if (ring_ == nullptr) return;
  const int result = ZVCWebRtc_FreeBuffer(ring_);
  if (result != 0) AFW_LOG(kLevelError, "%s ZVCWebRtc_FreeBuffer error:%d", kTag, result);
  ring_ = nullptr;
}

int AudioFileWriteStream::Start() {
  AFW_LOG(kLevelInfo, "%s Start audio_file_write_stream", kTag);
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (state_ == kStateStarted) {
      AFW_LOG(kLevelInfo, "%s is already start!", kTag);
      return -1;
    }
    state_ = kStateStarted;
  }
  std::weak_ptr<AudioFileWriteStream> weak = weak_from_this();
  loop_->PostTask([weak] {
    if (auto self = weak.lock()) self->StartWorkThread();
  });
  return 0;
}

void AudioFileWriteStream::StartWorkThread() {
  AFW_LOG(kLevelInfo, "%s StartWorkThread", kTag);
  bytes_written_.store(0, std::memory_order_release);
  std::weak_ptr<AudioFileWriteStream> weak = weak_from_this();
  std::weak_ptr<MessageLoop> loop = loop_;
  // The timer runs its task on the loop: the pass runs there directly.
  timer_->Start(timer_period_ms_, [weak] {
    if (auto self = weak.lock()) self->DoProcess();
  });
}

bool AudioFileWriteStream::IsStarted() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return state_ == kStateStarted;
}

void AudioFileWriteStream::Stop() {
  AFW_LOG(kLevelInfo, "%s Stop audio_down_stream", kTag);
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (state_ == kStateStopped) {
      AFW_LOG(kLevelInfo, "%s is already stop!", kTag);
      return;
    }
    state_ = kStateStopped;
  }
  std::weak_ptr<AudioFileWriteStream> weak = weak_from_this();
  const uint64_t generation = file_generation_.load();
  loop_->PostTask([weak, generation] {
    if (auto self = weak.lock()) self->FinishTask(generation);
  });
}

void AudioFileWriteStream::FinishTask(uint64_t generation) {
  int fails = 0;
  {
    std::lock_guard<std::mutex> lock(file_mutex_);
    if (generation == file_generation_.load()) {
      if (ring_ == nullptr) {
        AFW_LOG(kLevelInfo, "%s ringbuffer is already free!", kTag);
      } else {
        FreeRingBufferLocked();
      }
      FinishFileLocked();
    }
    fails = std::exchange(pending_write_fails_, 0);
  }
  DeliverWriteFails(fails);
  timer_->Stop();
}

void AudioFileWriteStream::FinishFileLocked() {
  const uint32_t written = bytes_written_.load(std::memory_order_acquire);
  if (file_ != nullptr) {
    if (file_kind_ == kFileWav && written >= 1) {
      uint8_t header[44];
      GetWAVHeader(raw_sample_rate_, raw_channels_, raw_bits_, written, header);
      if (fseek(file_, 0, SEEK_SET) != 0 || fwrite(header, 1, sizeof header, file_) != sizeof header) {
        AFW_LOG(kLevelError, "%s %s wav header write failed! errno = %d", kTag, file_path_.c_str(), errno);
      }
    }
    fclose(file_);
    file_ = nullptr;
  }
  file_kind_ = kFileNone;
  if (encoder_) encoder_->Close();
  encoder_.reset();
  if (written == 0) {
    if (!file_path_.empty() && remove(file_path_.c_str()) != 0) {
      AFW_LOG(kLevelError, "%s %s file size is zero and remove failed!!", kTag, file_path_.c_str());
    }
    ++pending_write_fails_;
  }
}

void AudioFileWriteStream::Flush() { DoProcess(); }

void AudioFileWriteStream::SetCallback(std::weak_ptr<LocalAudioFileWriteCallback> callback) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  callback_ = std::move(callback);
}

void AudioFileWriteStream::DeliverWriteFails(int count) {
  if (count < 1) return;
  std::shared_ptr<LocalAudioFileWriteCallback> listener;
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    listener = callback_.lock();
  }
  if (!listener) return;
  for (int i = 0; i < count; ++i) listener->OnLocalAudioWriteFail();
}

void AudioFileWriteStream::AddAudioTracker(std::weak_ptr<AudioTrackInterface> tracker) {
  auto live = tracker.lock();
  if (!live) return;
  std::lock_guard<std::mutex> lock(tracker_mutex_);
  trackers_[static_cast<int>(live->audio_track_id_)] = std::move(tracker);
}

void AudioFileWriteStream::DelAudioTracker(int track_id) {
  std::lock_guard<std::mutex> lock(tracker_mutex_);
  trackers_.erase(track_id);
}

void AudioFileWriteStream::EnableMixAudioTrackers(bool enable) {
  std::lock_guard<std::mutex> lock(tracker_mutex_);
  mix_trackers_ = enable;
}

void AudioFileWriteStream::OnCaptureData(AudioFrame* frame) {
  if (frame != nullptr) capture_track_->WriteData(frame);
}

void AudioFileWriteStream::OnPlayoutData(AudioFrame* frame) {
  if (frame != nullptr) playout_track_->WriteData(frame);
}

void AudioFileWriteStream::GetWAVHeader(int sample_rate, int channels, int bits, uint32_t data_length,
                                        uint8_t* out) {
  if (out == nullptr) return;
  kivo::platform::WavPcmHeader(sample_rate, channels, bits, data_length, out);
}

int AudioFileWriteStream::DoProcess() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (state_ == kStateStopped) {
      const uint64_t now = zvf_gettickcount();
      uint64_t last = g_last_not_working_log_ms.load();
      if (now - last >= 1001 && g_last_not_working_log_ms.compare_exchange_strong(last, now)) {
        AFW_LOG(kLevelInfo, "%s can not work know, state_:%d", kTag, state_);
      }
      return kProcessNotWorking;
    }
  }
  int result = kProcessDone;
  int fails = 0;
  {
    std::lock_guard<std::mutex> lock(file_mutex_);
    result = DoProcessLocked();
    fails = std::exchange(pending_write_fails_, 0);
  }
  DeliverWriteFails(fails);
  return result;
}

int AudioFileWriteStream::DoProcessLocked() {
  if (file_kind_ == kFileNone) return kProcessNoOutput;
  int rate = raw_sample_rate_;
  int channels = raw_channels_;
  int bits = raw_bits_;
  if (file_kind_ == kFileAac) {
    if (!encoder_) return kProcessNoOutput;
    const AudioEncoderParams params = encoder_->GetParam();
    rate = params.sample_rate;
    channels = params.channels;
    bits = params.bits_per_sample;
  }
  const int capture_ms = capture_track_->AvailableReadDurationInMs() / kFrameMs * kFrameMs;
  const int playout_ms = playout_track_->AvailableReadDurationInMs() / kFrameMs * kFrameMs;
  // The shorter of the two, unless the capture leads by the limit or more
  // (then the playout part runs short and only the capture is heard).
  const bool capture_rules =
      capture_ms >= 1 && (capture_ms <= playout_ms || capture_ms - playout_ms >= capture_lead_limit_ms_);
  const int duration = capture_rules ? capture_ms : playout_ms;
  const int64_t product = static_cast<int64_t>(rate) * duration * channels * bits;
  if (duration < 1 || product < 8000) return kProcessDone;
  int64_t budget = product / 8000;
  DescribeFrame(mix_frame_, rate, channels, bits);
  const uint32_t before = bytes_written_.load(std::memory_order_acquire);
  while (true) {
    const int yield = NextMixFrameLocked();
    if (yield < 1) break;
    WriteMixFrameLocked();
    budget -= yield;
    if (budget < 1) break;
  }
  if (bytes_written_.load(std::memory_order_acquire) != before) EndPassLocked();
  return kProcessDone;
}

void AudioFileWriteStream::EndPassLocked() {
  if (file_ == nullptr) return;
  // What the pass wrote reaches the file now rather than when the stream's
  // buffer fills, and a WAV header states it: the file on disk is whole
  // after every pass, even if the recording is never finished.
  const bool ok = file_kind_ == kFileWav ? kivo::platform::PatchWavSizes(file_, bytes_written_.load())
                                         : fflush(file_) == 0;
  if (!ok) AFW_LOG(kLevelError, "%s %s flush failed! errno = %d", kTag, file_path_.c_str(), errno);
}

int AudioFileWriteStream::NextMixFrameLocked() {
  scratch_frame_.CopyInfo(&mix_frame_);
  mix_frame_.length = 0;
  scratch_frame_.length = 0;
  auto into = [](AudioFrame& target) {
    return [&target](AudioFrame* delivered) { target.Deepcopy(*delivered); };
  };
  const int captured = capture_track_->ReadData(&mix_frame_, into(mix_frame_));
  if (captured < 1) {
    if (playout_track_->ReadData(&mix_frame_, into(mix_frame_)) < 1) mix_frame_.length = 0;
  } else if (playout_track_->ReadData(&scratch_frame_, into(scratch_frame_)) >= 1) {
    zvf_mix_audio(reinterpret_cast<int16_t*>(mix_frame_.data), reinterpret_cast<const int16_t*>(scratch_frame_.data),
                  static_cast<unsigned>(std::min(mix_frame_.length, scratch_frame_.length)));
    mix_frame_.length = captured;
  }
  if (mix_frame_.length < 1) return 0;

  std::lock_guard<std::mutex> lock(tracker_mutex_);
  if (!mix_trackers_) return mix_frame_.length;
  for (auto& [id, weak] : trackers_) {
    auto tracker = weak.lock();
    if (!tracker) continue;
    scratch_frame_.length = 0;
    // A tracker with nothing queued adds nothing; the capture and playout
    // audio of this frame stay as they are.
    if (tracker->ReadData(&mix_frame_, into(scratch_frame_)) < 1) continue;
    zvf_mix_audio(reinterpret_cast<int16_t*>(mix_frame_.data), reinterpret_cast<const int16_t*>(scratch_frame_.data),
                  static_cast<unsigned>(std::min(mix_frame_.length, scratch_frame_.length)));
  }
  return mix_frame_.length;
}

void AudioFileWriteStream::WriteMixFrameLocked() {
  if (file_kind_ != kFileAac) {
    WriteToFileLocked(mix_frame_.data, static_cast<size_t>(mix_frame_.length));
    return;
  }
  if (ring_ == nullptr || !encoder_) return;
  ZVCWebRtc_WriteBuffer(ring_, mix_frame_.data, static_cast<size_t>(mix_frame_.length));
  const AudioEncoderParams params = encoder_->GetParam();
  const size_t frame_bytes = static_cast<size_t>(encoder_frame_bytes_);
  while (ZVCWebRtc_available_read(ring_) >= frame_bytes) {
    void* bytes = nullptr;
    if (ZVCWebRtc_ReadBuffer(ring_, &bytes, nullptr, frame_bytes) != frame_bytes) break;
    encoder_in_frame_.SetBuffer(static_cast<uint8_t*>(bytes), static_cast<int>(frame_bytes), false);
    encoder_in_frame_.CopyInfo(&mix_frame_);
    encoder_in_frame_.frame_len_ms = static_cast<uint32_t>(params.frame_len_ms);
    encoder_in_frame_.samples_per_channel =
        static_cast<uint32_t>(frame_bytes / static_cast<size_t>(params.bits_per_sample / 8) /
                              static_cast<size_t>(params.channels));
    encoder_in_frame_.timestamp_ms = static_cast<uint32_t>(zvf_gettickcount());
    encoder_out_frame_.length = 0;
    if (encoder_->EncodeOneFrame(encoder_in_frame_, encoder_out_frame_) != 0) continue;
    if (encoder_out_frame_.length < 1 || file_ == nullptr) continue;
    // The header states the encoder's own rate and channels.
    uint8_t header[kAdtsHeaderBytes];
    zvg_get_aac_header(encoder_out_frame_.length, header, params.sample_rate, params.channels);
    WriteToFileLocked(header, sizeof header);
    WriteToFileLocked(encoder_out_frame_.data, static_cast<size_t>(encoder_out_frame_.length));
  }
  encoder_in_frame_.SetBuffer(nullptr, 0, false);
}

size_t AudioFileWriteStream::WriteToFileLocked(const uint8_t* bytes, size_t size) {
  size_t written = 0;
  // A WAV stops growing where its header can no longer state its size (a
  // write past it fails like any other); beyond that its sizes would wrap
  // and state a few bytes for a file of 4 GB.
  const bool wav_full =
      file_kind_ == kFileWav && bytes_written_.load(std::memory_order_acquire) + uint64_t{size} > wav_data_limit_;
  if (file_ != nullptr && bytes != nullptr && size > 0 && !wav_full) {
    if (write_hook_) write_hook_(size);
    written = fwrite(bytes, 1, size, file_);
  }
  if (written == 0) {
    ++pending_write_fails_;
    return 0;
  }
  bytes_written_.fetch_add(static_cast<uint32_t>(written), std::memory_order_acq_rel);
  return written;
}

void AudioFileWriteStream::SetWavDataLimitForTesting(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(file_mutex_);
  wav_data_limit_ = bytes;
}

void AudioFileWriteStream::SetWriteHookForTesting(WriteHook hook) {
  std::lock_guard<std::mutex> lock(file_mutex_);
  write_hook_ = std::move(hook);
}

bool AudioFileWriteStream::WaitIdleForTesting(int timeout_ms) {
  struct Marker {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto marker = std::make_shared<Marker>();
  loop_->PostTask([marker] {
    std::lock_guard<std::mutex> lock(marker->mutex);
    marker->done = true;
    marker->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(marker->mutex);
  return marker->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return marker->done; });
}

}  // namespace zvmorvik::audio
