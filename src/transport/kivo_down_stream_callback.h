// The interfaces around a remote stream (KIVODownStream):
// - IKIVODownStreamCallback: what the down stream asks of the room session;
//   held weakly by the stream and locked before each call. Calls come from
//   the stream's receive loop (or the jitter buffer's thread); an
//   implementation only records or posts.
// - the facets through which the stream's collaborators call it: the loss
//   tracker, the packet joiner, the reference finder, the video jitter
//   buffer, and the audio-NACK sink registered under
//   SINK_AUDIO_SEND_ARQ_REQUEST (IAudioSendARQRequest, called on the audio
//   side's thread; the stream only posts to its loop).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <memory>

#include "base/buffer/zv_copy_on_write_buffer.h"
#include "video/codec/zv_codec_data_processing_callback.h"
#include "video/codec/zvi_video_jitter_buffer_listener.h"

namespace zvmorvik {

struct ZVSVideoFrame;
namespace audio {
struct AudioSyncInfo;
}

class IKIVODownStreamCallback {
 public:
  virtual ~IKIVODownStreamCallback() = default;
  // The audio engine asks for retransmission of audio packets.
  virtual void OnSendAudioARQRequest(std::string streamKey, const std::vector<uint32_t>& seqs) = 0;
  // The loss tracker has sequences due for a request.
  virtual void OnSendVideoARQRequest(std::string streamKey, const std::vector<uint32_t>& seqs) = 0;
  // A frame of a reference-picture profile entered the jitter buffer.
  virtual void OnSendRPSAckInfo(std::string streamKey, uint32_t gopIndex, uint32_t frameIndex, uint32_t count,
                                uint16_t bitmap) = 0;
  virtual void OnSendVideoKeyFrameRequest(std::string streamKey) = 0;
  // An SEI frame left the jitter buffer.
  virtual void OnReceiveSEIMessage(std::string streamKey, ZVCopyOnWriteBuffer payload) = 0;
  virtual void OnRecvFirstIFrame(std::string streamKey) = 0;
};

// Facet 1: the loss tracker's callback.
class IKIVOARQRecoverCallback {
 public:
  virtual ~IKIVOARQRecoverCallback() = default;
  virtual void OnSendARQRequest(const std::vector<uint32_t>& seqs) = 0;
};

// Facet 2: the packet joiner's callback.
class IKIVOPkgJoinerCallback {
 public:
  virtual ~IKIVOPkgJoinerCallback() = default;
  virtual void OnNetworkReceiveVideoFrame(const ZVSVideoFrame& frame) = 0;
  virtual void OnNotifyUdtPkgSeqsRecoveredByFEC(const std::vector<uint64_t>& seqs) = 0;
};

// Facet 3: the reference finder's callback.
class OnRefFinderCallback {
 public:
  virtual ~OnRefFinderCallback() = default;
  virtual void OnCompleteFrame(ZVSVideoFrame& frame) = 0;
  virtual void onRequestKeyFrame() = 0;
};

// Facet 4: the video jitter buffer's listener, ZVIVideoJitterBufferListener
// (video/codec/zvi_video_jitter_buffer_listener.h).

// Facet 5: the audio-NACK sink, found in the sink registry under
// SINK_AUDIO_SEND_ARQ_REQUEST by (decimal tiny id, stream id 1).
class IAudioSendARQRequest {
 public:
  virtual ~IAudioSendARQRequest() = default;
  virtual void OnSendAudioARQRequest(const std::vector<uint32_t>& seqs) = 0;
};

}  // namespace zvmorvik
