/*
 * Runs the WebRTC voice detector over decoded audio and keeps one activity flag. Enable() creates
 * the detector on first use and initialises it; Update() then stops it on comfort noise, SID
 * frames or rates above 16000 Hz, and restarts it after enough calls without them.
 */
#include "audio/jitter/post_decode_vad.h"

namespace zvmorvik {

PostDecodeVad::~PostDecodeVad() {
  if (vad_instance_ != nullptr) WebRtcVad_Free(vad_instance_);
}

void PostDecodeVad::Enable() {
  if (vad_instance_ == nullptr) {
    vad_instance_ = WebRtcVad_Create();
    if (vad_instance_ == nullptr) {
      Disable();
      return;
    }
  }
  Init();
  enabled_ = true;
}

void PostDecodeVad::Disable() {
  enabled_ = false;
  running_ = false;
}

void PostDecodeVad::Init() {
  running_ = false;
  // A fresh count: otherwise the auto re-enable would re-initialise the
  // detector on every later call and it could never learn the noise.
  sid_interval_counter_ = 0;
  if (vad_instance_ != nullptr) {
    WebRtcVad_Init(vad_instance_);
    WebRtcVad_set_mode(vad_instance_, kVadMode);
    running_ = true;
  }
}

void PostDecodeVad::Update(int16_t* signal, size_t length, SpeechType speech_type, bool sid_frame, int fs_hz) {
  if (vad_instance_ == nullptr || !enabled_) return;
  if (speech_type == kComfortNoise || sid_frame || fs_hz > 16000) {
    running_ = false;
    // While the detector is stopped the audio counts as speech.
    active_speech_ = true;
    sid_interval_counter_ = 0;
  } else if (!running_) {
    // Counts only while stopped, and each interruption above sets it back to 0, so the calls must
    // be consecutive.
    ++sid_interval_counter_;
  }
  if (sid_interval_counter_ >= kVadAutoEnable) Init();

  if (length > 0 && running_ && signal != nullptr && fs_hz > 0) {
    size_t vad_sample_index = 0;
    active_speech_ = false;
    // Takes the largest blocks first: 640 samples at 16000 Hz split into 480 and 160. A rest
    // shorter than 10 ms is not analysed.
    for (int vad_frame_size_ms = 30; vad_frame_size_ms >= 10; vad_frame_size_ms -= 10) {
      const size_t vad_frame_size_samples = static_cast<size_t>(vad_frame_size_ms * fs_hz / 1000);
      if (vad_frame_size_samples == 0) break;  // a rate too low to hold one block
      while (length - vad_sample_index >= vad_frame_size_samples) {
        const int vad_return =
            WebRtcVad_Process(vad_instance_, fs_hz, &signal[vad_sample_index], vad_frame_size_samples);
        // One active block is enough to mark the whole signal as speech.
        active_speech_ |= (vad_return == 1);
        vad_sample_index += vad_frame_size_samples;
      }
    }
  }
}

}  // namespace zvmorvik
