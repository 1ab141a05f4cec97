// The codec-data hooks: the object between the media paths and the host's
// encoded-data listener. Consumers hold it weakly (through
// AudioCodecDataProcessingCallbackParams) and lock it for each call; calls
// may come from several media threads at once. This is the audio face the
// audio engine calls; without a listener both hooks leave the bytes alone.
#pragma once

#include <memory>
#include <string>

#include "base/buffer/zv_buffer.h"

namespace morvik::basic {

class ZVCodecDataProcessingCallback {
 public:
  virtual ~ZVCodecDataProcessingCallback() = default;

  // One freshly encoded local audio frame; true when `buffer` now holds the
  // bytes to send, false to keep the bytes as they were.
  virtual bool didEncodeAudio(zvmorvik::ZVBuffer& /*buffer*/) { return false; }
  // One received encoded frame of `user_id` before decoding; non-zero when
  // `buffer` was replaced, 0 when it was left as it was.
  virtual int willDecodeAudio(zvmorvik::ZVBuffer& /*buffer*/, const std::string& /*user_id*/) {
    return 0;
  }
};

// What an audio consumer keeps: the hook, weakly, and the user id it
// reports (empty for the local stream).
struct AudioCodecDataProcessingCallbackParams {
  std::weak_ptr<ZVCodecDataProcessingCallback> callback;
  std::string user_id;
};

}  // namespace morvik::basic
