/*
 * Runs one Core Audio I/O unit for capture, play or both. The constructor finds and creates the
 * unit, Start configures, initialises and starts it, and Stop undoes this so that Start can run
 * again. Core Audio then calls IOCallback on its I/O thread; OnIO renders microphone data for the
 * capture callback and hands the output buffer to the play callback to fill. lock_ is shared by
 * that path and the stopping code, so buffers and fader are not freed under a running callback.
 */
#include "audio/device/audio_unit_wrapper.h"

#include <cstring>
#include <string>

#include "audio/effects/volume_fader.h"
#include "audio/engine/audio_frame.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"

namespace zvmorvik::audio {

namespace {

// On an I/O unit, element 0 faces the output hardware and element 1 the input hardware.
constexpr AudioUnitElement kPlayBus = 0;
constexpr AudioUnitElement kCaptureBus = 1;
constexpr uint32_t kCodecFormatPcm = 99;
constexpr uint32_t kPacketTypeRaw = 1;
constexpr int kRenderFailureReport = 50;
constexpr int32_t kEventCodeCaptureRenderFailed = 10050;
constexpr char kTag[] = "AudioEngine:Device";

// Describes interleaved linear PCM, where a packet is one frame. With 16 bits and 2 channels, a
// frame and a packet are both 16 / 8 * 2 = 4 bytes. 16-bit samples are signed integers and 32-bit
// ones are floats.
AudioStreamBasicDescription StreamFormatOf(const DataBasicDescription& d) {
  AudioStreamBasicDescription f{};
  f.mSampleRate = static_cast<Float64>(d.sample_rate);
  f.mFormatID = kAudioFormatLinearPCM;
  if (d.bits_per_sample == 16) {
    f.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  } else if (d.bits_per_sample == 32) {
    f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  } else {
    f.mFormatFlags = kAudioFormatFlagIsPacked;
  }
  const UInt32 bytes = static_cast<UInt32>(d.bits_per_sample / 8 * d.channels);
  f.mBytesPerPacket = bytes;
  f.mFramesPerPacket = 1;
  f.mBytesPerFrame = bytes;
  f.mChannelsPerFrame = static_cast<UInt32>(d.channels);
  f.mBitsPerChannel = static_cast<UInt32>(d.bits_per_sample);
  f.mReserved = 0;
  return f;
}

}  // namespace

// ---- AudioBufferListHelper

AudioBufferListHelper::AudioBufferListHelper(const AudioStreamBasicDescription& format) : format_(format) {}

// Allocates only on growth, because this runs on the I/O thread: periods of 512, 1024 and 512
// frames allocate twice, and the third reuses the larger buffer.
void AudioBufferListHelper::ResizeIfNeeded(unsigned frames) {
  if (capacity_ >= frames) return;
  capacity_ = frames;
  ReInitializeAudioBufferList(frames);
}

void AudioBufferListHelper::ReInitializeAudioBufferList(unsigned frames) {
  // One buffer can't hold non-interleaved channels, so such a format gets no list here.
  // StreamFormatOf never sets this flag.
  if (format_.mFormatFlags & kAudioFormatFlagIsNonInterleaved) return;
  MallocMemoryForAudioBufferList(1);
  buffer_list_->mNumberBuffers = 1;
  InitializeAudioBuffer(0, frames);
}

void AudioBufferListHelper::MallocMemoryForAudioBufferList(unsigned count) {
  // Room for an AudioBufferList in its 64-bit layout: 8 bytes for the count and its padding, then
  // 16 per AudioBuffer, so 24 for one entry. The swap frees the old block on return, so
  // buffer_list_ has to be pointed at the new one.
  std::vector<uint8_t> storage(8 + 16 * static_cast<size_t>(count), 0);
  list_storage_.swap(storage);
  buffer_list_ = reinterpret_cast<AudioBufferList*>(list_storage_.data());
}

void AudioBufferListHelper::MallocMemoryForAudioBuffer(unsigned index, unsigned size) {
  if (!buffer_list_) return;
  AudioBuffer& entry = buffer_list_->mBuffers[index];
  entry.mDataByteSize = size;
  std::vector<uint8_t> storage(size, 0);
  buffer_storage_.swap(storage);
  // The entry must be pointed at the new storage, as the block it referred to before is freed when
  // this returns.
  entry.mData = buffer_storage_.data();
}

void AudioBufferListHelper::InitializeAudioBuffer(unsigned index, unsigned frames) {
  if (!buffer_list_) return;
  buffer_list_->mBuffers[index].mNumberChannels = format_.mChannelsPerFrame;
  // The size is in bytes: 4 bytes per frame and 1024 frames make 4096.
  MallocMemoryForAudioBuffer(index, format_.mBytesPerFrame * frames);
}

void AudioBufferListHelper::InitializeBufferOfAudioFrame(AudioFrame* frame, const AudioBufferList* list) {
  // Only the first buffer is used, since interleaved data sits in one. A null or empty one leaves
  // the frame without a buffer, so callbacks must be ready for that.
  if (!frame || !list || list->mNumberBuffers < 1) return;
  const AudioBuffer& b = list->mBuffers[0];
  if (!b.mData || b.mDataByteSize == 0) return;
  frame->SetBuffer(static_cast<uint8_t*>(b.mData), static_cast<int>(b.mDataByteSize), false);
}

void AudioBufferListHelper::SetMemoryToZero(AudioBufferList* list) {
  if (!list) return;
  for (UInt32 i = 0; i < list->mNumberBuffers; ++i) {
    AudioBuffer& b = list->mBuffers[i];
    if (!b.mData || b.mDataByteSize == 0) return;
    std::memset(b.mData, 0, b.mDataByteSize);
  }
}

// ---- AudioUnitWrapper

const char* AudioUnitWrapper::BusName(AudioUnitElement bus) {
  switch (bus) {
    case kPlayBus: return "play bus";
    case kCaptureBus: return "capture bus";
    default: return "invalid bus";
  }
}

// Gives the hardware side of each bus, which is where EnableIO has to be set: input scope for
// capture, output scope for play.
AudioUnitScope AudioUnitWrapper::BusScope(AudioUnitElement bus) {
  switch (bus) {
    case kCaptureBus: return kAudioUnitScope_Input;
    case kPlayBus: return kAudioUnitScope_Output;
    default: return 3;
  }
}

// A failure here is only logged and leaves unit_ unset, which Start, Stop and the destructor each
// check before touching the unit.
AudioUnitWrapper::AudioUnitWrapper(const AudioUnitDescription& description)
    : description_(description), stream_format_(StreamFormatOf(description.data_format)) {
  AudioComponentDescription d{kAudioUnitType_Output,
                              description.voip ? kAudioUnitSubType_VoiceProcessingIO : kAudioUnitSubType_RemoteIO,
                              kAudioUnitManufacturer_System, 0, 0};
  AudioComponent component = AudioComponentFindNext(nullptr, &d);
  if (!component) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "%s create audio unit failed because of failed to find component",
            kTag);
    return;
  }
  AudioUnit unit = nullptr;
  const OSStatus status = AudioComponentInstanceNew(component, &unit);
  if (status != noErr) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "%s create audio unit failed[error:%d]", kTag,
            static_cast<int>(status));
    return;
  }
  unit_ = unit;
}

AudioUnitWrapper::~AudioUnitWrapper() {
  if (unit_) {
    {
      // Waits for a callback in progress; one that arrives while the lock is held leaves at once.
      // The unit must be stopped before it is uninitialised and disposed of, as its callback
      // carries a raw pointer to this object.
      std::lock_guard<std::mutex> lock(lock_);
      AudioOutputUnitStop(unit_);
    }
    AudioUnitUninitialize(unit_);
    AudioComponentInstanceDispose(unit_);
    unit_ = nullptr;
  }
}

// All properties are set before AudioUnitInitialize, because I/O enabling and stream formats can't
// be changed freely on an initialised unit. The first failing step returns its status and the
// later ones are not tried.
DeviceErrorApple AudioUnitWrapper::InitializeAudioUnit() {
  // Enable I/O: the capture bus when asked, the play bus always set.
  const UInt32 capture_on = 1, play_on = description_.play ? 1 : 0;
  if (description_.capture) {
    OSStatus s = AudioUnitSetProperty(unit_, kAudioOutputUnitProperty_EnableIO, BusScope(kCaptureBus), kCaptureBus,
                                      &capture_on, sizeof(capture_on));
    if (s != noErr) return DeviceErrorApple(s, std::string("enable ") + BusName(kCaptureBus) + " bus of audio unit failed");
  }
  // An I/O unit starts with output on and input off. Capture alone therefore needs an explicit 0
  // here, while the capture bus needs a call only to switch it on.
  OSStatus s = AudioUnitSetProperty(unit_, kAudioOutputUnitProperty_EnableIO, BusScope(kPlayBus), kPlayBus, &play_on,
                                    sizeof(play_on));
  if (s != noErr) return DeviceErrorApple(s, std::string("enable ") + BusName(kPlayBus) + " bus of audio unit failed");

  // Stream format: the capture bus's output side, the play bus's input side.
  if (description_.capture) {
    // These are the sides the program reads from and writes to; the opposite sides belong to the
    // hardware, and the unit converts between the two.
    s = AudioUnitSetProperty(unit_, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, kCaptureBus,
                             &stream_format_, sizeof(stream_format_));
    if (s != noErr) return DeviceErrorApple(s, std::string("set ") + BusName(kCaptureBus) + " data format of audio unit failed");
  }
  if (description_.play) {
    s = AudioUnitSetProperty(unit_, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, kPlayBus,
                             &stream_format_, sizeof(stream_format_));
    if (s != noErr) return DeviceErrorApple(s, std::string("set ") + BusName(kPlayBus) + " data format of audio unit failed");
  }

  // One callback: render whenever the play bus runs, input for capture only.
  AURenderCallbackStruct callback{&AudioUnitWrapper::IOCallback, this};
  // With both directions on, no input callback is set: OnIO pulls the microphone data from inside
  // the render callback.
  if (description_.play) {
    s = AudioUnitSetProperty(unit_, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, kPlayBus, &callback,
                             sizeof(callback));
    if (s != noErr) return DeviceErrorApple(s, std::string("set audio unit callback to ") + BusName(kPlayBus) + " of failed");
  } else if (description_.capture) {
    s = AudioUnitSetProperty(unit_, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, kPlayBus,
                             &callback, sizeof(callback));
    if (s != noErr) {
      return DeviceErrorApple(s, std::string("set audio unit callback to ") + BusName(kCaptureBus) + " of failed");
    }
  }

  s = AudioUnitInitialize(unit_);
  if (s != noErr) return DeviceErrorApple(s, "initialize audio unit failed!");
  return {};
}

DeviceErrorApple AudioUnitWrapper::Start() {
  if (started_ || !unit_) return {};
  // A new fader for each start lets playback fade in again. It is made before the unit starts
  // because PlayPass may use it from the first callback on.
  fader_ = std::make_unique<VolumeFader>();
  DeviceErrorApple r = InitializeAudioUnit();
  if (r.IsFailed()) return r;
  const OSStatus s = AudioOutputUnitStart(unit_);
  if (s != noErr) return DeviceErrorApple(s, "start audio unit failed");
  started_ = true;
  return {};
}

DeviceErrorApple AudioUnitWrapper::Stop() {
  if (!started_) return {};
  started_ = false;
  if (!unit_) return {};
  {
    // Once this lock is held no callback is inside OnIO, so the capture list and the fader can be
    // freed.
    std::lock_guard<std::mutex> lock(lock_);
    const OSStatus s = AudioOutputUnitStop(unit_);
    if (s != noErr) return DeviceErrorApple(s, "stop audio unit failed");
    capture_buffer_list_.reset();
    render_failure_count_ = 0;
    fader_.reset();
  }
  // Undoes AudioUnitInitialize, so that the next Start can set the properties again.
  const OSStatus s = AudioUnitUninitialize(unit_);
  if (s != noErr) return DeviceErrorApple(s, "uninitialize audio unit failed");
  return {};
}

OSStatus AudioUnitWrapper::IOCallback(void* ref, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time_stamp,
                                      UInt32 /*bus*/, UInt32 frames, AudioBufferList* list) {
  if (!ref) return -1;
  // ref is the this pointer that InitializeAudioUnit stored in the callback struct.
  return static_cast<AudioUnitWrapper*>(ref)->OnIO(flags, time_stamp, frames, list);
}

OSStatus AudioUnitWrapper::OnIO(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time_stamp, UInt32 frames,
                                AudioBufferList* list) {
  // Never blocks: AudioOutputUnitStop may wait for the running callback, so waiting here for the
  // lock its caller holds could deadlock. The lock stays held through the capture, play and error
  // callbacks, so none of them may call Stop on this thread.
  std::unique_lock<std::mutex> lock(lock_, std::try_to_lock);
  if (!lock.owns_lock()) return noErr;  // a stop is in progress
  DeviceErrorApple result;
  if (description_.capture && description_.play) {
    // The microphone samples are rendered into the output list itself, and PlayPass then passes
    // the same memory to the play callback to overwrite. Capture must therefore finish first, and
    // its failure skips play for this period.
    result = CapturePass(flags, time_stamp, frames, list);
    if (result.IsSuccess()) PlayPass(frames, list);
  } else if (description_.capture) {
    // An input callback brings no buffers of its own, so capture alone renders into a list kept
    // here. It is made on first use and freed by Stop.
    if (!capture_buffer_list_) capture_buffer_list_ = std::make_unique<AudioBufferListHelper>(stream_format_);
    capture_buffer_list_->ResizeIfNeeded(frames);
    result = CapturePass(flags, time_stamp, frames, capture_buffer_list_->buffer_list());
  } else if (description_.play) {
    PlayPass(frames, list);
  }
  return static_cast<OSStatus>(result.code);
}

void AudioUnitWrapper::DescribeFrame(AudioFrame& frame, UInt32 frames) const {
  frame.sample_rate = static_cast<uint32_t>(stream_format_.mSampleRate);
  frame.channels = stream_format_.mChannelsPerFrame;
  frame.bits_per_sample = stream_format_.mBitsPerChannel;
  frame.samples_per_channel = frames;
  if (frame.sample_rate > 0) {
    // Whole milliseconds, rounded down: 512 frames at 48000 Hz give 512000 / 48000 = 10. The
    // 64-bit product can't overflow, and a zero rate skips the division.
    frame.frame_len_ms = static_cast<uint32_t>(static_cast<uint64_t>(frames) * 1000 / frame.sample_rate);
  }
  if (stream_format_.mFormatID == kAudioFormatLinearPCM) frame.codec_format = kCodecFormatPcm;
  frame.packet_type = kPacketTypeRaw;
}

DeviceErrorApple AudioUnitWrapper::CapturePass(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time_stamp,
                                               UInt32 frames, AudioBufferList* list) {
  // A missing list becomes a parameter error without calling the unit, and counts as a render
  // failure like any other.
  const OSStatus s = list ? AudioUnitRender(unit_, flags, time_stamp, kCaptureBus, frames, list) : kAudio_ParamError;
  DeviceErrorApple result(s, s == noErr ? "" : "microphone can not capture data!");
  if (result.IsFailed()) {
    // Testing for equality reports a run of failures once, at the 50th in a row; the 51st is
    // silent. A success resets the count, so 49 failures, one success and 49 more report nothing.
    if (++render_failure_count_ == kRenderFailureReport) {
      result.event_code = kEventCodeCaptureRenderFailed;
      if (event_listener_) event_listener_->OnAudioUnitError(result);
    }
    return result;
  }
  render_failure_count_ = 0;
  if (capture_callback_) {
    AudioFrame frame;
    AudioBufferListHelper::InitializeBufferOfAudioFrame(&frame, list);
    DescribeFrame(frame, frames);
    // Cut to 32 bits, so the value wraps after 2^32 ms, about 49.7 days.
    frame.timestamp_ms = static_cast<uint32_t>(zvf_generatePTS_ms());
    capture_callback_->OnCaptureData(&frame);
  }
  return {};
}

void AudioUnitWrapper::PlayPass(UInt32 frames, AudioBufferList* list) {
  if (!play_callback_) return;
  AudioFrame frame;
  AudioBufferListHelper::InitializeBufferOfAudioFrame(&frame, list);
  DescribeFrame(frame, frames);
  frame.use_request_bytes = 1;  // read exactly one device period
  play_callback_->OnGetDatatoPlay(&frame);
  // Comes after the callback because it works on the samples just written; captured audio is not
  // faded.
  if (fader_) fader_->FadeIn(frame);
}

}  // namespace zvmorvik::audio
