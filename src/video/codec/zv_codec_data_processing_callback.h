// The codec-data hooks: the object between the media paths and the host's
// encoded-data listener. Consumers hold it weakly (through
// AudioCodecDataProcessingCallbackParams) and lock it for each call; calls
// may come from several media threads at once. Without a listener every
// face leaves the bytes alone; with one (reset) each face forwards to it
// under the bridge's mutex, so after reset returns the previous listener is
// never called again.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/buffer/zv_buffer.h"
#include "base/buffer/zv_copy_on_write_buffer.h"
#include "base/event/kivo_stream_type.h"

namespace morvik::basic {

// What the host installs to see and change encoded media in place (for
// example to encrypt it end to end). Called on media threads.
class ZVIEncodedDataProcessingListener {
 public:
  virtual ~ZVIEncodedDataProcessingListener() = default;
  virtual bool didEncodeVideo(zvmorvik::ZVCopyOnWriteBuffer& /*data*/, KivoStreamType /*type*/) {
    return false;
  }
  virtual bool didEncodeAudio(zvmorvik::ZVBuffer& /*buffer*/) { return false; }
  virtual int willDecodeAudio(zvmorvik::ZVBuffer& /*buffer*/, const std::string& /*user_id*/) { return 0; }
};

class ZVCodecDataProcessingCallback {
 public:
  virtual ~ZVCodecDataProcessingCallback() = default;

  // Replaces the listener (null removes it). The host keeps it alive until
  // it is removed.
  void reset(ZVIEncodedDataProcessingListener* listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = listener;
  }

  // One freshly encoded local audio frame; true when `buffer` now holds the
  // bytes to send, false to keep the bytes as they were.
  virtual bool didEncodeAudio(zvmorvik::ZVBuffer& buffer) {
    std::lock_guard<std::mutex> lock(mutex_);
    return listener_ ? listener_->didEncodeAudio(buffer) : false;
  }
  // One received encoded frame of `user_id` before decoding; non-zero when
  // `buffer` was replaced, 0 when it was left as it was.
  virtual int willDecodeAudio(zvmorvik::ZVBuffer& buffer, const std::string& user_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return listener_ ? listener_->willDecodeAudio(buffer, user_id) : 0;
  }
  // One encoded local video frame before it is sent; the listener may
  // change or replace `data` (its own copy through copy-on-write).
  virtual void didEncodeVideo(zvmorvik::ZVCopyOnWriteBuffer& data, KivoStreamType type) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listener_) listener_->didEncodeVideo(data, type);
  }

 private:
  std::mutex mutex_;
  ZVIEncodedDataProcessingListener* listener_ = nullptr;  // guarded by mutex_
};

// What an audio consumer keeps: the hook, weakly, and the user id it
// reports (empty for the local stream).
struct AudioCodecDataProcessingCallbackParams {
  std::weak_ptr<ZVCodecDataProcessingCallback> callback;
  std::string user_id;
};

}  // namespace morvik::basic
