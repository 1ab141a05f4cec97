// The listener interfaces through which the engine hands PCM and encoded
// audio to parties outside it, and the format a PCM listener may ask for.
// The engine holds every listener weakly and locks it before each call; a
// delivered frame is valid only during the call (keep neither the pointer
// nor the data). Listeners must not block: several are called on the audio
// I/O thread.
#pragma once

#include <cstdint>
#include <string>

namespace zvmorvik {
class AudioFrame;
}

namespace zvmorvik::audio {

// 16-bit capture PCM (raw, effect-processed, the local mix, custom capture),
// on the capture path or the local stream thread.
class AudioCaptureDataCallback {
 public:
  virtual ~AudioCaptureDataCallback() = default;
  virtual void OnCaptureData(AudioFrame* frame) = 0;
};

// One encoded frame of the local stream, on the local stream thread.
class EncodedAudioDataCallback {
 public:
  virtual ~EncodedAudioDataCallback() = default;
  virtual void OnEncodedData(AudioFrame* frame) = 0;
};

// One ULMA-packed packet (also FEC and end-of-stream packets).
class EncodedAudioDataPackWithULMAHeaderCallback {
 public:
  virtual ~EncodedAudioDataPackWithULMAHeaderCallback() = default;
  virtual void OnEncodedDataPackWithULMAHeader(AudioFrame* frame) = 0;
};

// The mixed playout PCM, on the audio I/O thread (also the read-only taps).
class AudioPlayoutDataCallback {
 public:
  virtual ~AudioPlayoutDataCallback() = default;
  virtual void OnPlayoutData(AudioFrame* frame) = 0;
};

// One remote user's decoded PCM, from inside that user's jitter-buffer read
// on the audio I/O thread.
class RemoteAudioStreamDataCallback {
 public:
  virtual ~RemoteAudioStreamDataCallback() = default;
  virtual void OnRemoteStreamPlayoutData(AudioFrame* frame, std::string const& user_id) = 0;
};

// Capture and playout mixed together (48 kHz stereo, 20 ms), from the data
// mixer on whichever thread wrote last.
class MixedAllDataCallback {
 public:
  virtual ~MixedAllDataCallback() = default;
  virtual void OnMixedAllData(AudioFrame const& frame) = 0;
};

// A listener's request: a field that is 0 or invalid keeps what is produced.
struct DataCallbackFormat {
  int32_t sample_rate = 0;  // Hz
  int32_t channels = 0;
  int32_t length = 0;  // samples per channel per call
};

}  // namespace zvmorvik::audio
