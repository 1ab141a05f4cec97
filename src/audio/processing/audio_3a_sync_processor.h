// Audio3aSyncProcessor: runs a factory-made 3A processor in line, on the
// caller's thread. Captured frames are handed to the processor as mono
// 20 ms pieces at the frame's own rate and come back in the frame's format;
// played frames feed the echo reference.
// Threads: one mutex serialises every operation (capture on the audio I/O
// thread or the engine's custom-capture thread, played data on the playout
// path, control calls on the device or engine threads); processing happens
// while it is held, so a control call waits for the block in progress.
// OnCaptureData is the callbacker's call-back from inside
// ProcessCapturedData and takes no lock. Owned through std::shared_ptr
// (Create); owners call Stop before dropping it: the destructor does not
// destroy the processor.
#pragma once

#include <memory>

#include "audio/engine/audio_data_callbacks.h"
#include "audio/engine/audio_frame.h"
#include "audio/processing/audio_3a_interfaces.h"
#include "base/thread/zvc_mutex.h"

namespace zvmorvik::audio {

class FormattedCaptureDataCallbacker;

class Audio3aSyncProcessor : public AudioCaptureDataCallback,
                             public AudioPlayoutDataCallback,
                             public std::enable_shared_from_this<Audio3aSyncProcessor> {
 public:
  static std::shared_ptr<Audio3aSyncProcessor> Create();
  ~Audio3aSyncProcessor() override;
  Audio3aSyncProcessor(const Audio3aSyncProcessor&) = delete;
  Audio3aSyncProcessor& operator=(const Audio3aSyncProcessor&) = delete;

  // Makes the processor with the factory when there is none.
  void Start(const Audio3aProcessingFactory& factory);
  // Destroys the processor through its factory; clears config and buffers.
  void Stop();
  // Restarts the processor's adaptive state and drops buffered audio.
  void Reset();
  void SetAecLevel(int level);
  void SetAnsLevel(int level);
  void SetAgcLevel(int level);
  void SetConfig(const Audio3aConfig& config);
  // Processes the frame in place. With all levels 0 the frame is left as it
  // is; otherwise its length may read 0 while a 20 ms piece is incomplete.
  void ProcessCapturedData(AudioFrame* frame);
  void ReceivePlayedData(const AudioFrame& frame);

  void OnPlayoutData(AudioFrame* frame) override;
  void OnCaptureData(AudioFrame* frame) override;

  // For owners and tests.
  Audio3aConfig config();
  bool has_processor();
  bool has_callbacker();

 private:
  Audio3aSyncProcessor();

  ZVCMutex mutex_{false};
  Audio3aConfig config_;                               // guarded by mutex_
  Audio3aProcessingFactory factory_;                   // guarded by mutex_
  AudioPreProcessorInterface* processor_ = nullptr;    // guarded by mutex_
  std::unique_ptr<FormattedCaptureDataCallbacker> callbacker_;  // guarded by mutex_
};

}  // namespace zvmorvik::audio
