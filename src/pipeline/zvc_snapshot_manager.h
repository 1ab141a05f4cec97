// ZVCSnapshotManager: the pending snapshot requests of one stream
// controller. The next frame handed to callbackWithSampleBuffer answers
// every pending request with the same image; a request no frame answers
// within one second is answered with no image, exactly once.
//
// Threads: any thread may add requests and hand frames. The list is
// guarded by a mutex, so a request is taken off it exactly once, by a
// frame or by its time-out, whichever comes first; callbacks run on the
// manager's queue (frames) or on the request's time-out queue, never under
// the lock. Made with Create / CreateWithThreadSafeMode.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch_queue.h"
#include "platform/media/core_media.h"
#include "video/codec/zvc_video_utils.h"

namespace zvmorvik {

class ZVCSnapshotManager : public std::enable_shared_from_this<ZVCSnapshotManager> {
 public:
  using Callback = std::function<void(std::shared_ptr<ZVCImage>)>;
  static constexpr int64_t kTimeoutMs = 1000;

  // Without a queue of its own: work runs on the caller's thread.
  static std::shared_ptr<ZVCSnapshotManager> Create();
  // With its serial queue "com.brelsen.snapshotManager".
  static std::shared_ptr<ZVCSnapshotManager> CreateWithThreadSafeMode();

  // Adds a request whose time-out runs on `queue`, or on the manager's own
  // queue when null (a manager without one uses the global default queue).
  void addSnapshotCallback(Callback callback, std::shared_ptr<kivo::platform::DispatchQueue> queue = nullptr);
  // Answers every pending request with this frame's picture (none when the
  // conversion fails).
  void callbackWithSampleBuffer(const kivo::platform::CMSampleBufferRef& buffer);
  // Runs `block` on the manager's queue, or at once without one.
  void process(std::function<void()> block);
  size_t pendingCount() const;

 private:
  struct Request {
    uint64_t id = 0;
    Callback callback;
  };
  explicit ZVCSnapshotManager(std::shared_ptr<kivo::platform::DispatchQueue> queue);
  void timeOut(uint64_t id);

  const std::shared_ptr<kivo::platform::DispatchQueue> queue_;
  mutable std::mutex mutex_;
  std::vector<Request> snapshotBlocks_;
  uint64_t nextId_ = 1;
};

}  // namespace zvmorvik
