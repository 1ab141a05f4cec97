// AudioUnitWrapper: owns one audio I/O unit (voice-processing in VOIP mode,
// remote I/O otherwise), enables the buses its description asks for, sets
// their format, installs one callback and turns each callback into an
// AudioFrame for the device layer's capture or play callback. A wrapper is
// never reconfigured: a new configuration needs a new wrapper.
//
// Threading: construction, Start, Stop and destruction run on the audio
// device's control loop. The I/O callback runs on the audio I/O thread; it
// only try-locks the callback lock (a pass is skipped rather than delayed)
// and allocates nothing but the capture-only buffer list, once per larger
// frame count. Stop and destruction wait for a running pass.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/device/device_error_apple.h"
#include "audio/engine/data_basic_description.h"
#include "platform/audio/coreaudio_compat.h"

namespace zvmorvik {
class AudioFrame;
}

namespace zvmorvik::audio {

class VolumeFader;

// The device layer's data callbacks, called on the audio I/O thread with
// a frame that borrows the unit's buffer for the call only.
class AudioUnitCaptureDataCallback {
 public:
  virtual ~AudioUnitCaptureDataCallback() = default;
  virtual void OnCaptureData(AudioFrame* frame) = 0;
};

class AudioUnitPlayDataCallback {
 public:
  virtual ~AudioUnitPlayDataCallback() = default;
  // Fills the frame's buffer with PCM to play.
  virtual void OnGetDatatoPlay(AudioFrame* frame) = 0;
};

// Events and errors of a running unit. OnAudioUnitError may come from the
// audio I/O thread and must not block.
class AudioUnitEventListener {
 public:
  virtual ~AudioUnitEventListener() = default;
  virtual void OnAudioUnitEvent(const DeviceErrorApple& event) = 0;
  virtual void OnAudioUnitError(const DeviceErrorApple& error) = 0;
};

class AudioUnitDescription {
 public:
  AudioUnitDescription() = default;
  AudioUnitDescription(bool voip, bool capture, bool play, DataBasicDescription format)
      : voip(voip), capture(capture), play(play), data_format(format) {}
  virtual ~AudioUnitDescription() = default;
  AudioUnitDescription(const AudioUnitDescription&) = default;
  AudioUnitDescription& operator=(const AudioUnitDescription&) = default;
  bool operator==(const AudioUnitDescription& o) const {
    return voip == o.voip && capture == o.capture && play == o.play && data_format == o.data_format;
  }

  bool voip = false;
  bool capture = false;
  bool play = false;
  DataBasicDescription data_format;
};

// One interleaved buffer list sized for a frame count; it only grows.
class AudioBufferListHelper {
 public:
  explicit AudioBufferListHelper(const AudioStreamBasicDescription& format);
  virtual ~AudioBufferListHelper() = default;
  AudioBufferListHelper(const AudioBufferListHelper&) = delete;
  AudioBufferListHelper& operator=(const AudioBufferListHelper&) = delete;

  void ResizeIfNeeded(unsigned frames);
  // A non-interleaved format gets no buffers.
  void ReInitializeAudioBufferList(unsigned frames);
  void MallocMemoryForAudioBufferList(unsigned count);
  void MallocMemoryForAudioBuffer(unsigned index, unsigned size);
  void InitializeAudioBuffer(unsigned index, unsigned frames);

  // Points `frame` at buffer 0 of `list` (borrowed) when it has data.
  static void InitializeBufferOfAudioFrame(AudioFrame* frame, const AudioBufferList* list);
  // Zeroes the buffers in order up to the first empty one.
  static void SetMemoryToZero(AudioBufferList* list);

  AudioBufferList* buffer_list() const { return buffer_list_; }
  unsigned capacity() const { return capacity_; }

 private:
  AudioStreamBasicDescription format_;
  AudioBufferList* buffer_list_ = nullptr;
  std::vector<uint8_t> list_storage_;
  std::vector<uint8_t> buffer_storage_;
  unsigned capacity_ = 0;
};

class AudioUnitWrapper {
 public:
  explicit AudioUnitWrapper(const AudioUnitDescription& description);
  virtual ~AudioUnitWrapper();
  AudioUnitWrapper(const AudioUnitWrapper&) = delete;
  AudioUnitWrapper& operator=(const AudioUnitWrapper&) = delete;

  // Set before Start; the pointers must outlive the wrapper.
  void SetCaptureDataCallback(AudioUnitCaptureDataCallback* callback) { capture_callback_ = callback; }
  void SetPlayDataCallback(AudioUnitPlayDataCallback* callback) { play_callback_ = callback; }
  void SetEventListener(AudioUnitEventListener* listener) { event_listener_ = listener; }

  // Initialises and starts the unit (a new fade-in each time). Success and
  // nothing done when there is no unit or it runs already.
  DeviceErrorApple Start();
  // Stops and uninitialises a started unit, waiting for a running pass.
  DeviceErrorApple Stop();

  const AudioUnitDescription& description() const { return description_; }
  const AudioStreamBasicDescription& stream_format() const { return stream_format_; }
  bool has_unit() const { return unit_ != nullptr; }
  bool started() const { return started_; }
  // Tests hold it to play a stop in progress.
  std::mutex& callback_lock_for_testing() { return lock_; }

  // The unit's callback; `ref` is the wrapper.
  static OSStatus IOCallback(void* ref, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time_stamp,
                             UInt32 bus, UInt32 frames, AudioBufferList* list);

  static const char* BusName(AudioUnitElement bus);
  static AudioUnitScope BusScope(AudioUnitElement bus);

 private:
  DeviceErrorApple InitializeAudioUnit();
  OSStatus OnIO(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time_stamp, UInt32 frames,
                AudioBufferList* list);
  DeviceErrorApple CapturePass(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time_stamp, UInt32 frames,
                               AudioBufferList* list);
  void PlayPass(UInt32 frames, AudioBufferList* list);
  // The frame's format fields and its length in ms.
  void DescribeFrame(AudioFrame& frame, UInt32 frames) const;

  bool started_ = false;
  AudioUnitDescription description_;
  AudioStreamBasicDescription stream_format_{};
  AudioUnit unit_ = nullptr;
  std::unique_ptr<AudioBufferListHelper> capture_buffer_list_;  // I/O thread under lock_
  AudioUnitPlayDataCallback* play_callback_ = nullptr;
  AudioUnitCaptureDataCallback* capture_callback_ = nullptr;
  AudioUnitEventListener* event_listener_ = nullptr;
  std::mutex lock_;
  int32_t render_failure_count_ = 0;      // I/O thread under lock_
  std::unique_ptr<VolumeFader> fader_;    // replaced at Start
};

}  // namespace zvmorvik::audio
