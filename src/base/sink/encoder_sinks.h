// The sinks between the encoders and whoever publishes their output, both
// directions. Encoded frames go up: an encoder queries the sink registry
// (SINK_VIDEO_ENCODE_COMPLETE for the local user and its stream type, SINK_AUDIO_ENCODE_COMPLETE for the
// local user and stream 1) for each frame and calls the one operation; it
// knows nothing about the consumer. Calls come on the encoder's thread; an
// implementation copies what it keeps (the frame is only valid for the call).
#pragma once

#include <cstdint>

namespace zvmorvik {

struct ZVSVideoFrame;
class ZVSAudioFrame;

class IVideoEncodeComplete {
 public:
  virtual ~IVideoEncodeComplete() = default;
  virtual void onSinkCall(const ZVSVideoFrame& frame) = 0;
};

class IAudioEncodeComplete {
 public:
  virtual ~IAudioEncodeComplete() = default;
  virtual void onSinkCall(const ZVSAudioFrame& frame) = 0;
};

// Registered by a video encoder as SINK_VIDEO_RPS_CTRL (local user, its
// stream type): the send path asks it for key frames and relays the
// receivers' reference-picture reports. Any thread; the encoder schedules.
class IVideoRPSCtrl {
 public:
  virtual ~IVideoRPSCtrl() = default;
  virtual void OnRpsReport(uint32_t /*gopIndex*/, uint32_t /*frameIndex*/, uint16_t /*bitmap*/,
                           uint64_t /*timeMs*/) {}
  virtual void OnRequestIFrame() {}
};

}  // namespace zvmorvik
