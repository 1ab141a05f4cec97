// HardwareCallbackImpl turns the hardware manager's three callbacks (capture
// data, play data, unit events) into calls of AudioHardwareCallbackAdapter,
// which hands them to its weakly held delegate, the audio device. Data calls
// come on the audio I/O thread, events on the control loop or the I/O
// thread; nothing here locks or allocates beyond the weak_ptr lock.
#pragma once

#include <memory>

#include "audio/device/hardware_manager.h"

namespace zvmorvik::audio {

class AudioHardwareDelegate {
 public:
  virtual ~AudioHardwareDelegate() = default;
  virtual void onCaptureData(AudioFrame* /*frame*/) {}
  virtual void onGetDatatoPlay(AudioFrame* /*frame*/) {}
  virtual void onAudioUnitEvent(const DeviceErrorApple& /*event*/) {}
  virtual void onAudioUnitError(const DeviceErrorApple& /*error*/) {}
};

class AudioHardwareCallbackAdapter;

class HardwareCallbackImpl : public AudioUnitCaptureDataCallback,
                             public AudioUnitPlayDataCallback,
                             public HardwareManagerEventCallback {
 public:
  explicit HardwareCallbackImpl(std::weak_ptr<AudioHardwareCallbackAdapter> adapter) : adapter_(std::move(adapter)) {}
  void OnCaptureData(AudioFrame* frame) override;
  void OnGetDatatoPlay(AudioFrame* frame) override;
  void OnAudioUnitEvent(const DeviceErrorApple& event) override;
  void OnAudioUnitError(const DeviceErrorApple& error) override;

 private:
  std::weak_ptr<AudioHardwareCallbackAdapter> adapter_;
};

// The hardware-change forwarders have no caller and are left out.
class AudioHardwareCallbackAdapter : public std::enable_shared_from_this<AudioHardwareCallbackAdapter> {
 public:
  // init: — the delegate is held weakly.
  static std::shared_ptr<AudioHardwareCallbackAdapter> Create(std::weak_ptr<AudioHardwareDelegate> delegate);

  AudioUnitCaptureDataCallback* getCaptureDataCallback() const { return callback_.get(); }
  AudioUnitPlayDataCallback* getPlayDataCallback() const { return callback_.get(); }
  HardwareManagerEventCallback* getEventCallback() const { return callback_.get(); }

  void capturePortprocess(AudioFrame* frame);
  void getDataToPlay(AudioFrame* frame);
  void notifyAudioUnitEvent(const DeviceErrorApple& event);
  void notifyAudioUnitError(const DeviceErrorApple& error);

 private:
  AudioHardwareCallbackAdapter() = default;
  std::unique_ptr<HardwareCallbackImpl> callback_;
  std::weak_ptr<AudioHardwareDelegate> delegate_;
};

}  // namespace zvmorvik::audio
