// The local stream controller's audio side: starting and stopping the
// engine's local stream with the controller's callbacks, the settings it
// forwards, the callbacks' answers (the packed frames go to the room core
// through AudioDataSender), and PCM the host supplies itself.
#include <algorithm>
#include <cstring>

#include "audio/engine/audio_engine.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/audio_sub_stream_apple.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "pipeline/zv_sample_buffer.h"
#include "pipeline/zvc_capture_and_enc.h"

#include "pipeline/zv_replay_kit_mixer.h"

namespace zvmorvik {

namespace {
// The soft AEC, AGC and ANS switches take a level instead of a bool: 100 when on, 0 when off.
constexpr int kSoftLevelOn = 100;
// Shortest gap between two "no buffer" log lines, since samples can keep arriving while no buffer
// exists.
constexpr uint64_t kNoBufferLogIntervalMs = 1000;
}  // namespace

// ---- Publishing ----

void ZVCCaptureAndEnc::startLocalAudio() {
  audio::AudioEngine* engine = audioEngine();
  // The callbacks go in before StartLocalAudio at the end, so the first frame of the run already
  // finds its receiver.
  engine->SetCaptureRawDataCallback(audioRawCaptureCallback_);
  engine->SetCaptureDataCallback(audioCaptureCallback_);
  engine->SetAudioEngineEncodedDataCallback(encodedAudioCallback_);
  // The format is read here, at start. setAudioFormat stores the value and publishes the status
  // but installs nothing, so a change to or from 11 during a run does not add or remove this
  // callback.
  if (audioFormat_.load() == 11) engine->SetAudioEngineEncodedDataPackWithULMAHeaderCallback(audioEncodedULMACallback_);
  std::shared_ptr<audio::DataCallbackFormat> format;
  {
    // The pointer is copied under the lock and the engine is called after it is released. The copy
    // stays consistent because setAudioCallbackDataFormat swaps in a new object instead of editing
    // the shared one.
    std::lock_guard<std::mutex> lock(delegate_mutex_);
    format = audioCallbackDataFormat_;
  }
  if (format) engine->SetCaptureDataCallbackFormat(*format);
  audio::AudioCaptureParams params;
  params.codec_format = static_cast<uint32_t>(audioFormat_.load());
  params.custom_capture = enableCustomAudioCapture_.load();
  params.option_flag = true;
  params.extra_output = false;
  // Reset before the engine starts, so that a true value, set by onRecordEncData, belongs to this
  // run and not to the previous one.
  hasRecvFirstAudioFrame_.store(false);
  if (audioSubStream_) audioSubStream_->ClearTrackData();
  engine->StartLocalAudio(params);
}

void ZVCCaptureAndEnc::stopLocalAudio() {
  audio::AudioEngine* engine = audioEngine();
  // The engine is stopped first and loses its callbacks afterwards, the reverse of
  // startLocalAudio. The ULMA callback is cleared whatever the format is now, because the format
  // may have changed since the start.
  engine->StopLocalAudio();
  engine->SetAudioEngineEncodedDataPackWithULMAHeaderCallback({});
  engine->SetCaptureRawDataCallback({});
  engine->SetCaptureDataCallback({});
  engine->SetAudioEngineEncodedDataCallback({});
}

void ZVCCaptureAndEnc::switchCustomAudioCapture(bool enable) {
  // The flag is stored even while audio is off: startLocalAudio reads it as custom_capture, and
  // sendCustomPCMData refuses host PCM without it. The engine is switched at once only when audio
  // is enabled.
  enableCustomAudioCapture_.store(enable);
  if (audioEnableFlag_.load() != 0) audioEngine()->SwitchLocalCaptureSource(enable);
}

void ZVCCaptureAndEnc::pauseRecord() { audioEngine()->PauseAudioCapture(true); }

void ZVCCaptureAndEnc::resumeRecord() { audioEngine()->ResumeAudioCapture(); }

// ---- Settings ----

void ZVCCaptureAndEnc::setEnableMute(bool enable) {
  enableMute_.store(enable);
  audioEngine()->MuteLocalAudio(enable);
}

void ZVCCaptureAndEnc::setEnableSoftAEC(bool enable) { audioEngine()->SetSoftAEC(enable ? kSoftLevelOn : 0); }
void ZVCCaptureAndEnc::setEnableSoftAGC(bool enable) { audioEngine()->SetSoftAGC(enable ? kSoftLevelOn : 0); }
void ZVCCaptureAndEnc::setEnableSoftANS(bool enable) { audioEngine()->SetSoftANS(enable ? kSoftLevelOn : 0); }

void ZVCCaptureAndEnc::setEnableAudioPreview(bool enable) {
  enableAudioPreview_.store(enable);
  audioEngine()->EnableAudioEarMonitoring(enable, false);
}

void ZVCCaptureAndEnc::setAudioSampleRate(int32_t rate) {
  audioEngine()->SetEncoderSampleRate(static_cast<_ZVESampleRate>(rate));
}
// Read back from the engine, not from a copy kept here; sendCustomPCMData without a format relies
// on the same engine value.
int32_t ZVCCaptureAndEnc::audioSampleRate() { return static_cast<int32_t>(audioEngine()->GetEncoderSampleRate()); }

void ZVCCaptureAndEnc::setAudioChannels(int32_t channels) {
  audioEngine()->SetEncoderChannels(static_cast<_ZVEChannelsPerSample>(channels));
}
int32_t ZVCCaptureAndEnc::audioChannels() { return static_cast<int32_t>(audioEngine()->GetEncoderChannels()); }

void ZVCCaptureAndEnc::setAudioFormat(int32_t format) {
  // Stored for the next startLocalAudio, which passes it on as the codec format; the status entry
  // is published right away.
  audioFormat_.store(format);
  setStatusValue(format, kStatusAudioFormat, static_cast<uint16_t>(streamType_.load()));
}

uint32_t ZVCCaptureAndEnc::volumeLevel() {
  return static_cast<uint32_t>(audioEngine()->GetSoftwareCaptureVolumeLevel());
}

void ZVCCaptureAndEnc::setEnableEosMode(bool enable) { audioEngine()->EnableCaptureEOSMode(enable); }

void ZVCCaptureAndEnc::setAudioCallbackDataFormat(const audio::DataCallbackFormat& format) {
  {
    std::lock_guard<std::mutex> lock(delegate_mutex_);
    // A fresh object is made for each call, so a startLocalAudio that has already copied the old
    // pointer goes on reading an unchanged format.
    audioCallbackDataFormat_ = std::make_shared<audio::DataCallbackFormat>(format);
  }
  audioEngine()->SetCaptureDataCallbackFormat(format);
}

void ZVCCaptureAndEnc::setAudioQosWithFrameLen(int64_t frameLenMs, int64_t bitrate, float fecRate) {
  audioEngine()->SetAudioEncoderParam(static_cast<_ZVEAudioFrameLenMs>(frameLenMs), static_cast<int>(bitrate));
  audioEngine()->SetEncoderFECPercent(fecRate);
}

// ---- Engine callbacks (audio engine threads; no blocking) ----

void ZVCCaptureAndEnc::onRecordPcmData(AudioFrame* frame) {
  if (auto custom = customPreprocessDelegate()) {
    // A negative length is clamped to 0 before the cast; as a size_t, -1 would turn into an
    // enormous byte count.
    custom->onRecordRawPcmData(frame->data, static_cast<size_t>(std::max(frame->length, 0)), frame->timestamp_ms,
                               static_cast<int32_t>(frame->sample_rate), static_cast<int32_t>(frame->channels), false);
  }
}

void ZVCCaptureAndEnc::onRecordSpeedPcmData(AudioFrame* frame) {
  if (auto custom = customPreprocessDelegate()) {
    custom->onRecordPcmData(frame->data, static_cast<size_t>(std::max(frame->length, 0)), frame->timestamp_ms,
                            static_cast<int32_t>(frame->sample_rate), static_cast<int32_t>(frame->channels));
  }
  // The host delegate gets the same frame object after the custom receiver has returned, so the
  // two run one after the other on this thread.
  if (auto host = delegate()) host->captureOnPreEncodeAudioFrame(this, frame);
}

void ZVCCaptureAndEnc::onRecordEncData(AudioFrame* frame) {
  if (auto host = delegate()) host->onEncAudio(frame);
  // Set after the host has been given the frame, so a reader that sees true knows that one encoded
  // frame has already been passed on.
  hasRecvFirstAudioFrame_.store(true);
}

void ZVCCaptureAndEnc::onEncodeDataWithULMDHeader(AudioFrame* frame) {
  // fetch_add returns the count before the addition, so adding 1 gives this frame's own number:
  // the first frame logs 1.
  const int64_t ticks = audioFramesSent_.fetch_add(1) + 1;
  const uint32_t pts = frame->timestamp_ms;
  // The log lambda captures plain copies of the two numbers and does not refer to the frame.
  audioSendLogger_([pts, ticks](int64_t) {
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "[AudioCapture] send pts: %lu, ticks: %ld",
            static_cast<unsigned long>(pts), static_cast<long>(ticks));
  });
  audioDataSender_->SendAudioFrame(frame);
}

// ---- Host PCM ----

int ZVCCaptureAndEnc::sendCustomPCMData(const uint8_t* data, uint32_t length) {
  // Short form for hosts that give no format: the block is stamped with the current time and the
  // encoder's rate and channel count, and then passes the same checks as in the full form.
  audio::AudioEngine* engine = audioEngine();
  return sendCustomPCMData(data, length, zvf_generatePTS_ms(), static_cast<int32_t>(engine->GetEncoderSampleRate()),
                           static_cast<int32_t>(engine->GetEncoderChannels()));
}

int ZVCCaptureAndEnc::sendCustomPCMData(const uint8_t* data, uint32_t length, uint64_t timestampMs,
                                        int32_t sampleRate, int32_t channels) {
  // The two sizes are 1024 16-bit samples in mono (2048 / 2 / 1) and in stereo (4096 / 2 / 2).
  // Other sizes are refused, not split; sendAudioSampleBuffer does the splitting for buffers of
  // free length.
  if (length != 2048 && length != 4096) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__,
            "sendCustomPCMData failed with invalid data len, only support [2048 or 4096], cur[%u]", length);
    return -1;
  }
  if (!enableCustomAudioCapture_.load()) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__,
            "sendCustomPCMData failed with invalid mode type for send custom data");
    return -1;
  }
  // The engine divides by both: a block without them cannot be placed.
  if (sampleRate <= 0 || channels <= 0 || data == nullptr) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__,
            "sendCustomPCMData failed with invalid format, sampleRate:%d channels:%d", sampleRate, channels);
    return -1;
  }
  // Borrowed, never written: the engine copies what it keeps.
  AudioFrame frame(const_cast<uint8_t*>(data), static_cast<int>(length));
  frame.sample_rate = static_cast<uint32_t>(sampleRate);
  frame.channels = static_cast<uint32_t>(channels);
  frame.bits_per_sample = 16;
  // Bytes to samples to samples per channel: 4096 bytes in stereo give 4096 / 2 / 2 = 1024. The
  // check above keeps channels from being zero here.
  frame.samples_per_channel = length / 2 / static_cast<uint32_t>(channels);
  // A timestamp of 0 means "now". The frame holds 32 bits, so the low 32 bits of the millisecond
  // value are what is sent.
  frame.timestamp_ms = static_cast<uint32_t>(timestampMs != 0 ? timestampMs : zvf_generatePTS_ms());
  // An installed receiver takes the block in place of the engine. The frame lives on this stack
  // and points into the caller's data, so it is valid only until the call returns.
  if (customPCMReceiver_) {
    customPCMReceiver_(&frame);
  } else {
    audioEngine()->AppendCustomPCMData(&frame);
  }
  // Zero says that the block passed the checks and was handed on; it carries no result from the
  // receiver or the engine.
  return 0;
}

void ZVCCaptureAndEnc::createCustomAudioBuffer() {
  std::lock_guard<std::mutex> lock(audioBufferLock_);
  // A second call leaves an existing buffer and its accumulated bytes alone. A non-empty buffer is
  // also the sign sendAudioSampleBuffer looks for before it writes.
  if (audioBuffer_.empty()) audioBuffer_.assign(kCustomAudioBufferBytes, 0);
}

void ZVCCaptureAndEnc::freeCustomAudioBuffer() {
  std::lock_guard<std::mutex> lock(audioBufferLock_);
  // Swapping with an empty vector gives the memory back, which clear() would not. The offset is
  // reset under the same lock, because it must not point into a buffer that is gone.
  std::vector<uint8_t>().swap(audioBuffer_);
  audioBufferOffset_ = 0;
}

uint32_t ZVCCaptureAndEnc::customAudioBufferOffset() {
  std::lock_guard<std::mutex> lock(audioBufferLock_);
  return audioBufferOffset_;
}

void ZVCCaptureAndEnc::sendAudioSampleBuffer(const ZVSampleBuffer& buffer) {
  // A sample without a byte block is skipped silently, while an empty block is logged.
  if (!buffer.bytes) return;
  const std::vector<uint8_t>& bytes = *buffer.bytes;
  if (bytes.empty()) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "no audio data");
    return;
  }
  // Held through the copy and the sending below, so blocks leave in the order in which their bytes
  // arrived.
  std::lock_guard<std::mutex> lock(audioBufferLock_);
  if (audioBuffer_.empty()) {
    // No custom capture with custom audio: nothing may be written.
    const uint64_t now = zvf_gettickcount();
    // A tick of 0 means nothing has been logged yet. After a log at 5000, a drop at 5600 is silent
    // and one at 6000 logs again.
    if (lastNoBufferLogTick_ == 0 || now - lastNoBufferLogTick_ >= kNoBufferLogIntervalMs) {
      lastNoBufferLogTick_ = now;
      zvf_log(kLevelError, __FILE__, __LINE__, __func__,
              "sendAudioSampleBuffer dropped %zu bytes: no custom audio capture buffer", bytes.size());
    }
    return;
  }
  // In 64 bits: a length near 2^32 must not wrap below the limit.
  if (static_cast<uint64_t>(bytes.size()) + audioBufferOffset_ > kCustomAudioBufferBytes) {
    // The new buffer is dropped whole and the bytes gathered so far stay. A buffer that fills the
    // space exactly is still accepted.
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "Buffer size over %d, %d", static_cast<int>(bytes.size()),
            static_cast<int>(audioBufferOffset_));
    return;
  }
  std::memcpy(audioBuffer_.data() + audioBufferOffset_, bytes.data(), bytes.size());
  audioBufferOffset_ += static_cast<uint32_t>(bytes.size());
  sendAccumulatedBlocksLocked(buffer);
}

// The caller holds audioBufferLock_, a plain mutex, and keeps it during the sends. A
// customPCMReceiver_ must therefore not call back into a method that takes this lock, or it
// deadlocks.
void ZVCCaptureAndEnc::sendAccumulatedBlocksLocked(const ZVSampleBuffer& buffer) {
  uint32_t total = audioBufferOffset_;
  uint32_t sent = 0;
  // Taken once, so blocks cut from one buffer are spaced by their playing time and not by how fast
  // this loop runs.
  const uint64_t base = zvf_generatePTS_ms();
  // Offset of the next block from base. At 44100 Hz a step is 1024000 / 44100 = 23.2 ms, so the
  // blocks get 0, 23, 46 and 69.
  uint64_t shift = 0;
  // Without a description there is no rate or channel count to send with, so the bytes stay in the
  // buffer for a later call.
  if (buffer.description) {
    const ZVAudioStreamBasicDescription& d = *buffer.description;
    while (total >= kCustomAudioBlockBytes) {
      // The result is not looked at: a refused block counts as used, so it cannot hold up the ones
      // behind it.
      sendCustomPCMData(audioBuffer_.data() + sent, kCustomAudioBlockBytes, base + shift,
                        static_cast<int32_t>(d.mSampleRate), static_cast<int32_t>(d.mChannelsPerFrame));
      total -= kCustomAudioBlockBytes;
      sent += kCustomAudioBlockBytes;
      // 1024 16-bit samples in ms, accumulated with truncation.
      if (d.mSampleRate > 0) shift = static_cast<uint64_t>(static_cast<double>(shift) + 1024000.0 / d.mSampleRate);
    }
  }
  // The rest, shorter than one block, moves to the front, where the next buffer is appended to it.
  if (sent > 0) std::memmove(audioBuffer_.data(), audioBuffer_.data() + sent, total);
  audioBufferOffset_ = total;
}

std::shared_ptr<ZVReplayKitMixer> ZVCCaptureAndEnc::replayKitMixer() {
  std::lock_guard<std::mutex> lock(rpMixerLock_);
  // Created on first use. The caller gets its own reference and can use the mixer after the lock
  // is released.
  if (!rpMixer_) rpMixer_ = std::make_shared<ZVReplayKitMixer>();
  return rpMixer_;
}

void ZVCCaptureAndEnc::setReplayKitStartTime(const kivo::platform::CMTime& time) {
  replayKitMixer()->setStartTime(time);
}

int64_t ZVCCaptureAndEnc::replayKitDeltaTime() {
  std::lock_guard<std::mutex> lock(rpMixerLock_);
  // Asking for the delta does not create a mixer; without one the answer is 0.
  return rpMixer_ ? rpMixer_->deltaTime() : 0;
}

void ZVCCaptureAndEnc::sendAudioSampleBuffer(const ZVSampleBuffer& buffer, int64_t type) {
  // Fetched before the locked block below, because replayKitMixer takes the same non-recursive
  // mutex.
  std::shared_ptr<ZVReplayKitMixer> mixer = replayKitMixer();
  std::weak_ptr<ZVCCaptureAndEnc> weak = weak_from_this();
  // A real buffer ends the silence; the main queue orders this before the
  // new delayed start below.
  {
    std::lock_guard<std::mutex> lock(rpMixerLock_);
    // Cancelled here at once, without waiting for the main queue; the queued call then also
    // resumes the mixer.
    if (mutedSend_) mutedSend_->Cancel();
    mutedSend_.reset();
  }
  kivo::platform::DispatchQueue::Main().Async([weak] {
    if (auto self = weak.lock()) self->cancelSendMutedAudioSampleBuffer();
  });
  // The mixer may return nothing, and then nothing is sent. A mixed sample goes to the
  // one-argument overload, which cuts it into blocks.
  if (std::optional<ZVSampleBuffer> mixed = mixer->newSampleByMix(buffer, type)) sendAudioSampleBuffer(*mixed);
  // The delay is armed again after each buffer, even if the mix gave no sample, so silence starts
  // only once buffers stop coming.
  kivo::platform::DispatchQueue::Main().Async([weak] {
    if (auto self = weak.lock()) self->sendMutedAudioSampleBufferDelay();
  });
}

void ZVCCaptureAndEnc::sendMutedAudioSampleBufferDelay() {
  std::weak_ptr<ZVCCaptureAndEnc> weak = weak_from_this();
  auto token = kivo::platform::DispatchQueue::Main().AfterCancelable(1000, [weak] {
    if (auto self = weak.lock()) self->sendMutedAudioSampleBuffer();
  });
  std::lock_guard<std::mutex> lock(rpMixerLock_);
  // One pending start at a time: a replaced one is cancelled, not left.
  if (mutedSend_) mutedSend_->Cancel();
  mutedSend_ = std::move(token);
}

void ZVCCaptureAndEnc::sendMutedAudioSampleBuffer() {
  std::weak_ptr<ZVCCaptureAndEnc> weak = weak_from_this();
  // Silence goes straight to the one-argument overload. The overload with a type would cancel the
  // silence and arm the delay again. The weak reference keeps the mixer's callback from holding
  // the controller alive.
  replayKitMixer()->pause([weak](const ZVSampleBuffer& silence) {
    if (auto self = weak.lock()) self->sendAudioSampleBuffer(silence);
  });
}

void ZVCCaptureAndEnc::cancelSendMutedAudioSampleBuffer() {
  std::shared_ptr<ZVReplayKitMixer> mixer;
  {
    std::lock_guard<std::mutex> lock(rpMixerLock_);
    if (mutedSend_) mutedSend_->Cancel();
    mutedSend_.reset();
    // Read directly instead of through replayKitMixer, so cancelling does not create a mixer;
    // resume then runs outside the lock.
    mixer = rpMixer_;
  }
  if (mixer) mixer->resume();
}

void ZVCCaptureAndEnc::setCustomAudioMuted(bool muted) {
  // Read once, so that one call stays in one mode. With custom capture, muting keeps the stream
  // fed with silence; otherwise capture is stopped and the stream paused, and unmuting undoes
  // these in reverse order.
  const bool custom = enableCustomAudioCapture_.load();
  if (muted && custom) {
    sendMutedAudioSampleBuffer();
  } else if (muted) {
    stopCustomCapture();
    pause();
  } else if (custom) {
    std::shared_ptr<ZVReplayKitMixer> mixer;
    {
      std::lock_guard<std::mutex> lock(rpMixerLock_);
      mixer = rpMixer_;
    }
    if (mixer) mixer->resume();
  } else {
    resume();
    startCustomCapture();
  }
}

}  // namespace zvmorvik
