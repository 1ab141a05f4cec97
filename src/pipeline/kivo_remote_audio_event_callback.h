// KIVORemoteAudioEventCallback: the remote audio path's listener that routes
// an audio jitter buffer's retransmission request to the remote stream that
// receives that user's audio, found in the sink registry under
// SINK_AUDIO_SEND_ARQ_REQUEST by (user id, stream id 1).
// Threads: OnRequestNack is called on the audio side's thread (with the
// jitter buffer's mutex held); it only queries the registry, and the remote
// stream only posts to its own loop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/jitter/audio_jitter_buffer_interface.h"

namespace zvmorvik {

class KIVORemoteAudioEventCallback : public audio::AudioJitterBufferCallback {
 public:
  // Returns true when a live remote stream took the request.
  static bool RouteNack(const std::string& user_id, const std::vector<uint32_t>& seqs);

  void OnRequestNack(const std::string& user_id, const std::vector<uint32_t>& seqs) override;
};

}  // namespace zvmorvik
