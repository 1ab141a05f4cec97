// The receivers the 3A glue reports to, held weakly (std::weak_ptr) and
// locked before each call: a live receiver answers every call. The default
// bodies give the zero result, so a receiver overrides only what it serves.
#pragma once

#include "audio/engine/audio_frame.h"
#include "audio/processing/audio_3a_interfaces.h"

namespace zvmorvik::audio {

// The audio device as seen by the processor manager, and the processor
// manager as seen by its asynchronous processor.
class Audio3aProcessorDelegate {
 public:
  virtual ~Audio3aProcessorDelegate() = default;
  // The 3A decision for the next captured frame (audio I/O thread).
  virtual Audio3aStrategyResult onGet3aStrategy() { return Audio3aStrategyResult{}; }
  // A processed (or passed-through) captured frame, valid during the call:
  // on the audio I/O thread (in-line routes) or on the asynchronous
  // processor's worker.
  virtual void onSend3aProcessedData(AudioFrame* /*frame*/) {}
};

// The playout preprocessor's source of 16-bit audio in 10 ms pieces (audio
// I/O thread). The frame arrives zero-filled with its format and size set.
class AudioPlayPreprocessedDelegate {
 public:
  virtual ~AudioPlayPreprocessedDelegate() = default;
  virtual void onGetDataToPlayPreprocess(AudioFrame* /*frame*/) {}
};

}  // namespace zvmorvik::audio
