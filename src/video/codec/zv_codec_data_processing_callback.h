// The codec-data hooks: the one object between the media paths and the
// host's encoded-data listener. The room core owns it (shared) and installs
// the listener with reset; consumers hold it weakly and lock it for each
// call. Calls come from several media threads at once and take the
// listener lock shared, so they never wait for one another; reset takes it
// exclusively, so once reset returns the previous listener is not called
// again. The listener runs on the calling media thread and must not call
// reset on the same bridge.
#pragma once

#include <memory>
#include <string>

#include "base/buffer/zv_buffer.h"
#include "base/buffer/zv_copy_on_write_buffer.h"
#include "base/event/kivo_stream_type.h"
#include "base/thread/rw_lock.h"

namespace morvik {

// What the host's listener receives per call. `userId` is the remote user
// (null for local data and for an empty id); `streamType` is the public
// numbering (0 big video and all audio, 1 small video, 2 sub video).
// `processedData` is empty on entry; the listener may fill it with the
// bytes to use instead.
struct ZVMorvikEncodedData {
  const char* userId = nullptr;
  int32_t streamType = 0;
  zvmorvik::ZVBuffer* originData = nullptr;
  zvmorvik::ZVBuffer* processedData = nullptr;
};

// The host's encoded-data listener (for example end-to-end encryption).
// Each operation returns true when it replaced the data. The host keeps
// the listener alive while it is installed.
class IZVMorvikEncodedDataProcessingListener {
 public:
  virtual ~IZVMorvikEncodedDataProcessingListener() = default;
  virtual bool didEncodeVideo(ZVMorvikEncodedData& /*data*/) { return false; }
  virtual bool willDecodeVideo(ZVMorvikEncodedData& /*data*/) { return false; }
  virtual bool didEncodeAudio(ZVMorvikEncodedData& /*data*/) { return false; }
  virtual bool willDecodeAudio(ZVMorvikEncodedData& /*data*/) { return false; }
};

}  // namespace morvik

namespace morvik::basic {

// A raw pointer guarded by a read/write lock: readers hold the lock shared
// while they use the pointee, reset replaces it under the exclusive lock.
// Destroying the holder clears the pointer under the exclusive lock.
template <class T>
class SafePtr : public std::enable_shared_from_this<SafePtr<T>> {
 public:
  SafePtr() : lock_(RWLockWrapper::CreateRWLock()) {}
  virtual ~SafePtr() {
    if (lock_) {
      lock_->AcquireLockExclusive();
      ptr_ = nullptr;
      lock_->ReleaseLockExclusive();
    }
  }
  SafePtr(const SafePtr&) = delete;
  SafePtr& operator=(const SafePtr&) = delete;

  void reset(T* ptr) {
    if (!lock_) return;
    lock_->AcquireLockExclusive();
    ptr_ = ptr;
    lock_->ReleaseLockExclusive();
  }

  // Runs fn(T*) with the lock held shared; fn sees null without a pointee.
  template <class F>
  auto withShared(F&& fn) {
    struct Guard {
      RWLockWrapper* l;
      ~Guard() {
        if (l) l->ReleaseLockShared();
      }
    } guard{lock_.get()};
    if (lock_) lock_->AcquireLockShared();
    return fn(lock_ ? ptr_ : nullptr);
  }

 private:
  T* ptr_ = nullptr;  // guarded by lock_
  std::unique_ptr<RWLockWrapper> lock_;
};

// The video face, as the jitter buffers and the send path call it.
class IVideoCodecDataProcessingCallback {
 public:
  virtual ~IVideoCodecDataProcessingCallback() = default;
  // One encoded local frame before it is sent; true when `data` was replaced.
  virtual bool didEncodeVideo(zvmorvik::ZVCopyOnWriteBuffer& data, KivoStreamType type) = 0;
  // One remote frame of `userId` before decoding; true when replaced.
  virtual bool willDecodeVideo(zvmorvik::ZVCopyOnWriteBuffer& data, KivoStreamType type,
                               const std::string& userId) = 0;
};

// The audio face, as the audio engine calls it.
class IAudioCodecDataProcessingCallback {
 public:
  virtual ~IAudioCodecDataProcessingCallback() = default;
  // One freshly encoded local frame; true when `buffer` was replaced.
  virtual bool didEncodeAudio(zvmorvik::ZVBuffer& buffer) = 0;
  // One received frame of `userId` before decoding; 1 when `buffer` was
  // replaced, 0 when it was left as it was.
  virtual int willDecodeAudio(zvmorvik::ZVBuffer& buffer, const std::string& userId) = 0;
};

class ZVCodecDataProcessingCallback : public IVideoCodecDataProcessingCallback,
                                      public IAudioCodecDataProcessingCallback {
 public:
  ZVCodecDataProcessingCallback();
  ~ZVCodecDataProcessingCallback() override;
  ZVCodecDataProcessingCallback(const ZVCodecDataProcessingCallback&) = delete;
  ZVCodecDataProcessingCallback& operator=(const ZVCodecDataProcessingCallback&) = delete;

  // Replaces the listener (null removes it); waits for calls inside the
  // previous one to return.
  void reset(IZVMorvikEncodedDataProcessingListener* listener);

  // Without a listener each face returns false (0) and leaves the bytes
  // alone. With one, the data is replaced when the listener answers true
  // (an empty processed buffer then empties the frame) or fills the
  // processed buffer whatever it answers.
  bool didEncodeVideo(zvmorvik::ZVCopyOnWriteBuffer& data, KivoStreamType type) override;
  bool willDecodeVideo(zvmorvik::ZVCopyOnWriteBuffer& data, KivoStreamType type,
                       const std::string& userId) override;
  bool didEncodeAudio(zvmorvik::ZVBuffer& buffer) override;
  int willDecodeAudio(zvmorvik::ZVBuffer& buffer, const std::string& userId) override;

  // The public numbering of a stream type: 7 gives 2, 3 gives 1, else 0.
  static int32_t convertInternalStreamTypeToAPI(int32_t type);

 private:
  bool ProcessVideo(bool encode, zvmorvik::ZVCopyOnWriteBuffer& data, KivoStreamType type,
                    const std::string& userId);
  bool ProcessAudio(bool encode, zvmorvik::ZVBuffer& buffer, const std::string& userId);

  std::shared_ptr<SafePtr<morvik::IZVMorvikEncodedDataProcessingListener>> listener_;
};

// What an audio consumer keeps: the hook, weakly, and the user id it
// reports (empty for the local stream).
struct AudioCodecDataProcessingCallbackParams {
  std::weak_ptr<ZVCodecDataProcessingCallback> callback;
  std::string user_id;
};

// What a remote video stream hands its jitter buffer: the hook, weakly,
// and the remote user id.
struct VideoCodecDataProcessingCallbackParams {
  std::weak_ptr<ZVCodecDataProcessingCallback> callback;
  std::string user_id;
};

}  // namespace morvik::basic
