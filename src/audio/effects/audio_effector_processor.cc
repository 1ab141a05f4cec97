/*
 * Runs up to three effectors over a frame and keeps frame sizes even for the caller. Setters fill
 * or empty the slots; Process sends the frame through the filled ones and, once a length has
 * changed, passes the whole output through output_ring_ so that it stays in order. The speed slot
 * serves two settings, speed and pitch, whose last values are kept so that either setter can judge
 * whether the slot is still needed. Public methods take mutex_, and the helpers that run inside
 * them must not take it again.
 */
#include "audio/effects/audio_effector_processor.h"

#include <climits>
#include <cstring>
#include <mutex>

#include "audio/effects/audio_effector_base.h"
#include "audio/effects/audio_effector_factory.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/audio_frame_ring_buffer.h"
#include "audio/engine/pcm_utils.h"

namespace zvmorvik::audio {

namespace {

using Lock = std::lock_guard<ZVCMutex>;

// 240 ms and 1.2 s of 44.1 kHz stereo 16-bit PCM.
constexpr int kRingMinCapacity = 42336;
constexpr int kRingMaxCapacity = 211680;

// Used by the constructor and by ClearCache, so both give the same limits and output_ring_ is
// never null when Process or GetAudioFrameLocked uses it.
std::unique_ptr<AudioFrameRingBuffer> MakeRing() {
  return std::make_unique<AudioFrameRingBuffer>(kRingMinCapacity, kRingMaxCapacity);
}

// Both settings share one effector, so speed 1.0 alone is not enough: at pitch 0.5 the slot must
// stay filled.
bool IsNeutral(float speed_rate, float pitch) {
  return zvg_float_is_equal(speed_rate, 1.0f) && zvg_float_is_equal(pitch, 0.0f);
}

// One frame of the frame's format: its explicit byte size when set and
// positive, else rate x channels x bits x ms / 1000 / 8; 0 when that does
// not fit an int32.
int NominalFrameSize(const AudioFrame& frame) {
  if (frame.use_request_bytes != 0 && frame.request_bytes > 0) {
    return frame.request_bytes > static_cast<uint32_t>(INT_MAX)
               ? 0
               : static_cast<int>(frame.request_bytes);
  }
  // 44100 Hz, 2 channels, 16 bits and 10 ms give 14112000 / 1000 / 8 = 1764 bytes. The first cast
  // widens the whole product, so large fields meet the INT_MAX test instead of wrapping in 32
  // bits. Division rounds down: 11025 Hz mono gives 220, not 220.5.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(frame.sample_rate) *
                                  frame.channels * frame.bits_per_sample * frame.frame_len_ms /
                                  1000 / 8;
  return bytes > static_cast<unsigned __int128>(INT_MAX) ? 0 : static_cast<int>(bytes);
}

// Clears the whole capacity, not only the bytes in use, so that a reader that ignores length finds
// silence.
void EmptyFrame(AudioFrame* frame) {
  frame->length = 0;
  if (frame->data != nullptr && frame->capacity > 0) {
    memset(frame->data, 0, static_cast<size_t>(frame->capacity));
  }
}

}  // namespace

AudioEffectorProcessor::AudioEffectorProcessor() : output_ring_(MakeRing()) {}

// Defined here because the header only forward-declares the effector and ring types, and
// unique_ptr needs them complete to delete them.
AudioEffectorProcessor::~AudioEffectorProcessor() = default;

// Runs with mutex_ held by SetReverbType, so an override must not call a public method of this
// class: the mutex is not recursive. The same holds for the two creators below.
std::unique_ptr<AudioEffectorBase> AudioEffectorProcessor::CreateReverbEffector(
    ReverbType type, _ZVESampleRate rate, _ZVEChannelsPerSample channels) {
  return AudioEffectorFactory::CreateAudioEffect(type, rate, channels);
}

std::unique_ptr<AudioEffectorBase> AudioEffectorProcessor::CreateChangerEffector(
    AudioChangerType type, _ZVESampleRate rate, _ZVEChannelsPerSample channels) {
  return AudioEffectorFactory::CreateAudioEffect(type, rate, channels);
}

std::unique_ptr<AudioEffectorBase> AudioEffectorProcessor::CreateSpeedEffector(
    float speed_rate, float pitch, _ZVESampleRate rate, _ZVEChannelsPerSample channels) {
  return AudioEffectorFactory::CreateAudioEffect(speed_rate, pitch, rate, channels);
}

void AudioEffectorProcessor::SetReverbType(ReverbType type, _ZVESampleRate rate,
                                           _ZVEChannelsPerSample channels) {
  Lock lock(mutex_);
  // The old effector goes first, so that two never exist at once.
  reverb_effector_.reset();
  // When the creator returns null, the slot stays empty and Process skips it.
  if (type != 0) reverb_effector_ = CreateReverbEffector(type, rate, channels);
}

void AudioEffectorProcessor::SetChangerType(AudioChangerType type, _ZVESampleRate rate,
                                            _ZVEChannelsPerSample channels) {
  Lock lock(mutex_);
  changer_effector_.reset();
  if (type != 0) changer_effector_ = CreateChangerEffector(type, rate, channels);
}

void AudioEffectorProcessor::SetSpeedRate(float speed_rate, _ZVESampleRate rate,
                                          _ZVEChannelsPerSample channels) {
  Lock lock(mutex_);
  // Stored first, because the neutral test needs the new speed together with the last pitch.
  speed_rate_ = speed_rate;
  if (IsNeutral(speed_rate_, pitch_)) {
    EmptySpeedSlot();
  } else if (speed_effector_ != nullptr && SpeedSlotMatches(rate, channels)) {
    // Steering the live effector keeps the audio it has buffered inside; a new one would start
    // without it.
    if (speed_control_ != nullptr) speed_control_->SetSpeedRate(speed_rate_);
  } else if (speed_effector_ != nullptr) {
    // Made for another format: effectors never change format, so a new one
    // takes over with both present settings.
    FillSpeedSlot(speed_rate_, pitch_, rate, channels);
  } else {
    FillSpeedSlot(speed_rate_, 0.0f, rate, channels);
  }
}

void AudioEffectorProcessor::SetPitch(float pitch, _ZVESampleRate rate,
                                      _ZVEChannelsPerSample channels) {
  Lock lock(mutex_);
  pitch_ = pitch;
  if (IsNeutral(speed_rate_, pitch_)) {
    EmptySpeedSlot();
  } else if (speed_effector_ != nullptr && SpeedSlotMatches(rate, channels)) {
    if (speed_control_ != nullptr) speed_control_->SetPitch(pitch_);
  } else if (speed_effector_ != nullptr) {
    FillSpeedSlot(speed_rate_, pitch_, rate, channels);
  } else {
    FillSpeedSlot(1.0f, pitch_, rate, channels);
  }
}

void AudioEffectorProcessor::FillSpeedSlot(float speed_rate, float pitch, _ZVESampleRate rate,
                                           _ZVEChannelsPerSample channels) {
  // Emptying first also clears the control pointer and the format, so a creator that returns null
  // leaves a consistently empty slot.
  EmptySpeedSlot();
  speed_effector_ = CreateSpeedEffector(speed_rate, pitch, rate, channels);
  if (speed_effector_ == nullptr) return;
  speed_control_ = dynamic_cast<AudioEffectorSpeedControl*>(speed_effector_.get());
  speed_sample_rate_ = rate;
  speed_channels_ = channels;
}

void AudioEffectorProcessor::EmptySpeedSlot() {
  // The borrowed pointer is dropped before its owner frees the effector, so it never dangles.
  speed_control_ = nullptr;
  speed_effector_.reset();
  speed_sample_rate_ = 0;
  speed_channels_ = 0;
}

bool AudioEffectorProcessor::SpeedSlotMatches(_ZVESampleRate rate,
                                              _ZVEChannelsPerSample channels) const {
  return speed_sample_rate_ == rate && speed_channels_ == channels;
}

void AudioEffectorProcessor::Process(AudioFrame* frame) {
  if (frame == nullptr) return;
  Lock lock(mutex_);
  // Without effectors the frame passes untouched, and queued surplus stays for GetAudioFrame.
  if (speed_effector_ == nullptr && reverb_effector_ == nullptr && changer_effector_ == nullptr) {
    return;
  }
  const int32_t noted_length = frame->length;
  bool ran = false;
  // The |= operator does not short-circuit, so each filled slot runs even when an earlier one has
  // already acted. Reverb and changer work on the length that speed left.
  if (speed_effector_ != nullptr) ran |= speed_effector_->Process(frame);
  if (reverb_effector_ != nullptr) ran |= reverb_effector_->Process(frame);
  if (changer_effector_ != nullptr) ran |= changer_effector_->Process(frame);
  if (!ran) return;
  // Output of the same length goes straight back, unless older surplus is
  // still queued: then it must queue behind it to keep the audio in order.
  if (frame->length == noted_length && output_ring_->GetReadableBytes() == 0) return;

  // Even the length out: the whole output (possibly nothing) joins the
  // surplus and the frame takes one frame of its nominal size back.
  output_ring_->Write(*frame);
  if (frame->data != nullptr && frame->length > 0) {
    ring_bytes_written_ += static_cast<uint64_t>(frame->length);
  }
  frame->length = noted_length;
  // With a nominal size of 1764 bytes and an empty ring, an output of 3528 gives 1764 back now and
  // leaves 1764 for GetAudioFrame. An output of 882 gives an empty frame now, and the next 882
  // completes the first 1764. GetAudioFrame itself would deadlock here, as mutex_ is already held.
  GetAudioFrameLocked(frame);
}

int AudioEffectorProcessor::GetAudioFrame(AudioFrame* frame) {
  if (frame == nullptr) return 0;
  Lock lock(mutex_);
  return GetAudioFrameLocked(frame);
}

int AudioEffectorProcessor::GetAudioFrameLocked(AudioFrame* frame) {
  const int size = NominalFrameSize(*frame);
  // A partial frame stays in the ring until later output completes it. A size of 0 leaves the ring
  // untouched.
  if (size > 0 && output_ring_->GetReadableFrameNumber(size) >= 1) {
    AudioFrame read = output_ring_->Read(size);
    if (read.data != nullptr && read.length == size && frame->Deepcopy(read)) {
      return frame->length;
    }
  }
  // Never stale data: the caller gets an empty, zeroed frame.
  EmptyFrame(frame);
  return 0;
}

void AudioEffectorProcessor::ClearCache() {
  // Built before the lock is taken and, after the swap, freed once it is released: fresh is
  // declared before lock and so destroyed after it. The audio threads do not wait while a ring is
  // allocated or freed.
  std::unique_ptr<AudioFrameRingBuffer> fresh = MakeRing();
  Lock lock(mutex_);
  output_ring_.swap(fresh);
}

void AudioEffectorProcessor::Clear() {
  Lock lock(mutex_);
  reverb_effector_.reset();
  changer_effector_.reset();
  EmptySpeedSlot();
  // Left at 1.5, the old speed would make a later SetPitch(0.0) look non-neutral and fill the slot
  // again.
  speed_rate_ = 1.0f;
  pitch_ = 0.0f;
}

// The answer holds only for the moment of the lock. A setter may change the slots before the next
// call, so Process tests them again itself.
bool AudioEffectorProcessor::ShouldProcess() const {
  Lock lock(mutex_);
  return speed_effector_ != nullptr || reverb_effector_ != nullptr ||
         changer_effector_ != nullptr;
}

bool AudioEffectorProcessor::HasSpeedEffect() const {
  Lock lock(mutex_);
  return speed_effector_ != nullptr;
}

uint64_t AudioEffectorProcessor::GetRingBytesWritten() const {
  Lock lock(mutex_);
  return ring_bytes_written_;
}

}  // namespace zvmorvik::audio
