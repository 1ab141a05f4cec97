// The interfaces around a remote video jitter buffer:
// - ZVIVideoJitterBufferListener: implemented by the down stream. The frame
//   and reset notifications come on the buffer's thread (or the pushing
//   thread) with the buffer's mutex held: an implementation only posts its
//   work and never calls back into the buffer from them. The two audio-sync
//   calls come on the buffer's thread without the mutex.
// - ZVIVideoJitterBufferSink: what a decoder reaches through the sink
//   registry (SINK_VIDEO_JITTERBUFFER, user id and stream type); any thread.
// - ZVIVideoDecodeDataSink: the decoder side, registered by the decoder
//   front as SINK_VIDEO_DECODE_DATA (user id, stream type); called on the
//   buffer's thread without its mutex.
#pragma once

#include <cstdint>
#include <string>

namespace zvmorvik {

struct ZVSVideoFrame;
namespace audio {
struct AudioSyncInfo;
}

class ZVIVideoJitterBufferListener {
 public:
  virtual ~ZVIVideoJitterBufferListener() = default;
  // A frame left the buffer: pulled, the last one of a drop, or an SEI frame.
  virtual void OnNotifyFrameOut(ZVSVideoFrame& frame) = 0;
  // Frames were dropped and no key frame is next: ask the sender for one.
  virtual void OnNotifyFrameDrop() = 0;
  // The buffer reset itself: ask the sender for a key frame.
  virtual void OnNotifyJitterReset() = 0;
  // Fills the play, received and buffered state of `user`'s remote audio.
  virtual void OnGetRemoteAudioSyncInfo(const std::string& user, audio::AudioSyncInfo& info) = 0;
  // Extra playout delay for `user`'s remote audio (0 removes it).
  virtual void OnNotifyRemoteAudioSyncDelay(const std::string& user, uint32_t ms) = 0;
};

class ZVIVideoJitterBufferSink {
 public:
  virtual ~ZVIVideoJitterBufferSink() = default;
  // The decoder produced the picture with this pts.
  virtual void OnNotifyRenderPts(uint32_t pts) = 0;
  // While set, the buffer hands out no frames.
  virtual void OnNotifyLoadingEvent(bool loading) = 0;
};

class ZVIVideoDecodeDataSink {
 public:
  virtual ~ZVIVideoDecodeDataSink() = default;
  virtual void OnReceiveVideoFrame(ZVSVideoFrame& frame) = 0;
  // Frames held inside the decoder.
  virtual int32_t OnRequestVideoDecoderCacheNum() = 0;
  virtual void OnSetHWCacheFrameCount(uint32_t high, uint32_t low) = 0;
  virtual bool OnCheckFirstFrameDecoded() { return false; }
};

}  // namespace zvmorvik
