// Runs the voice-activity detector over decoded frames so that background
// noise is learnt only from noise. Owned by one jitter buffer and used on its
// read path (audio I/O thread); not thread-safe.
#ifndef KIVO_AUDIO_JITTER_POST_DECODE_VAD_H_
#define KIVO_AUDIO_JITTER_POST_DECODE_VAD_H_

#include <cstddef>
#include <cstdint>

#include "audio/jitter/vad_core.h"

namespace zvmorvik {

// What a decoder produced for a frame.
enum SpeechType { kSpeech = 1, kComfortNoise = 2 };

class PostDecodeVad {
 public:
  PostDecodeVad() = default;
  virtual ~PostDecodeVad();

  PostDecodeVad(const PostDecodeVad&) = delete;
  PostDecodeVad& operator=(const PostDecodeVad&) = delete;

  // Creates the detector when missing (a failure disables), then Init().
  void Enable();
  void Disable();
  // Re-initialises the detector (mode 0) and restarts the count toward the
  // auto re-enable; running when one exists.
  void Init();
  // Classifies `signal` (length samples at fs_hz) in 30, 20 and 10 ms blocks.
  // Comfort noise, SID frames and rates above 16 kHz stop the detector and
  // count as active speech; after 3000 such calls it is re-initialised.
  void Update(int16_t* signal, size_t length, SpeechType speech_type, bool sid_frame, int fs_hz);

  bool enabled() const { return enabled_; }
  bool running() const { return running_; }
  bool active_speech() const { return active_speech_; }

 private:
  static constexpr int kVadMode = 0;
  static constexpr int kVadAutoEnable = 3000;

  bool enabled_ = false;
  bool running_ = false;
  bool active_speech_ = true;
  int sid_interval_counter_ = 0;
  WebRtcVadInst* vad_instance_ = nullptr;
};

}  // namespace zvmorvik

#endif  // KIVO_AUDIO_JITTER_POST_DECODE_VAD_H_
