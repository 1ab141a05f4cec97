// The three formatted callbackers that stand between the engine and a PCM
// listener asking for its own format. Playout and capture convert both
// ways: what the listener leaves in its converted blocks becomes the
// engine's audio. Listeners are held weakly and skipped once gone.
// Threads: FormattedPlayoutDataCallbacker runs on the audio I/O thread only;
// FormattedRemoteStreamDataCallbacker under its jitter buffer's lock;
// FormattedCaptureDataCallbacker locks itself (the format is set from the
// API thread while capture runs elsewhere; a setter never waits for a
// delivery in progress).
#pragma once

#include <memory>
#include <string>

#include "audio/engine/audio_data_callbacks.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/pcm_format_converter.h"
#include "base/thread/zvc_mutex.h"

namespace zvmorvik::audio {

class FormattedPlayoutDataCallbacker : public PCMFormatConverter::Callback {
 public:
  class RawDataProvider {
   public:
    virtual ~RawDataProvider() = default;
    // Fills the frame (format, buffer and length set) with playout PCM and
    // sets its `length` to the bytes produced (0 when there is nothing).
    virtual void OnGetRawPlayoutData(AudioFrame* frame) = 0;
  };

  // The provider must outlive the callbacker.
  explicit FormattedPlayoutDataCallbacker(RawDataProvider* provider);
  ~FormattedPlayoutDataCallbacker() override;

  // Channels 0 counts as 2; the same requested format keeps the converter.
  void SetDataCallback(std::weak_ptr<AudioPlayoutDataCallback> listener, DataCallbackFormat format);
  // Fills the device's frame, through the listener's format when one is set.
  void GetPlayoutData(AudioFrame* frame);
  void OnFormattedPCM(AudioFrame& frame) override;

  PCMFormatConverter* converter() { return converter_.get(); }

 private:
  // Produces one raw block into the converter; the bytes produced.
  int PullRawBlock(const AudioFrame& device_frame);

  RawDataProvider* provider_;
  std::weak_ptr<AudioPlayoutDataCallback> listener_;
  std::unique_ptr<PCMFormatConverter> converter_;
  std::unique_ptr<AudioFrame> pull_frame_;
};

class FormattedRemoteStreamDataCallbacker : public PCMFormatConverter::Callback {
 public:
  FormattedRemoteStreamDataCallbacker();
  ~FormattedRemoteStreamDataCallbacker() override;

  void SetID(std::string const& user_id);
  // An empty or expired listener drops the converter.
  void SetDataCallback(std::weak_ptr<RemoteAudioStreamDataCallback> listener);
  // Channels 0 counts as 2; the same requested format keeps the converter.
  void SetCallbackFormat(DataCallbackFormat format);
  // Delivers one block of a remote user's PCM (converted when asked).
  void AppendRawFormatData(AudioFrame* frame);
  void OnFormattedPCM(AudioFrame& frame) override;

  PCMFormatConverter* converter() { return converter_.get(); }

 private:
  std::weak_ptr<RemoteAudioStreamDataCallback> listener_;
  std::string user_id_;
  std::unique_ptr<PCMFormatConverter> converter_;
};

class FormattedCaptureDataCallbacker : public PCMFormatConverter::Callback {
 public:
  FormattedCaptureDataCallbacker();
  ~FormattedCaptureDataCallbacker() override;

  // The setters and ClearCache never wait for a delivery: a listener may
  // call them (or anything that reaches them, such as the engine's clean)
  // from inside its own callback.
  void SetDataCallback(std::shared_ptr<AudioCaptureDataCallback> listener);
  // Each field or 0 when invalid (channels 0 stays 0: the capture's own).
  void SetCallbackFormat(DataCallbackFormat const& format);
  DataCallbackFormat GetCallbackFormatForTesting();
  // Delivers a capture block, converted when asked; with conversion the
  // block's audio becomes what the listener left, converted back (length 0
  // until a whole block is buffered).
  void Process(AudioFrame* frame);
  // Drops the converter with its buffered audio (at the next block).
  void ClearCache();
  void OnFormattedPCM(AudioFrame& frame) override;

 private:
  // Whole 20 ms pieces when the block is a multiple of 20 ms, else whole.
  void DeliverWithoutConversion(AudioFrame* frame);

  // The listener and the requested format: held only to copy them.
  ZVCMutex settings_lock_{false};
  std::weak_ptr<AudioCaptureDataCallback> listener_;  // guarded by settings_lock_
  PCMFormat requested_;                               // guarded by settings_lock_
  DataCallbackFormat requested_raw_{};                // guarded by settings_lock_
  bool clear_requested_ = false;                      // guarded by settings_lock_

  // One delivery at a time; held while the listener runs.
  ZVCMutex process_lock_{false};
  std::unique_ptr<PCMFormatConverter> converter_;       // guarded by process_lock_
  std::shared_ptr<AudioCaptureDataCallback> delivering_;  // guarded by process_lock_
};

}  // namespace zvmorvik::audio
