/*
 * Holds callers' requests for a picture until a video frame or a time-out answers them. Adding a
 * request stores its callback under a fresh id and schedules a time-out carrying that id; a frame
 * takes the whole list, a time-out only its own entry. Both take entries under the same mutex,
 * which settles the race between them.
 */
#include "pipeline/zvc_snapshot_manager.h"

#include <utility>

namespace zvmorvik {

using kivo::platform::DispatchQueue;

ZVCSnapshotManager::ZVCSnapshotManager(std::shared_ptr<DispatchQueue> queue) : queue_(std::move(queue)) {}

std::shared_ptr<ZVCSnapshotManager> ZVCSnapshotManager::Create() {
  return std::shared_ptr<ZVCSnapshotManager>(new ZVCSnapshotManager(nullptr));
}

std::shared_ptr<ZVCSnapshotManager> ZVCSnapshotManager::CreateWithThreadSafeMode() {
  return std::shared_ptr<ZVCSnapshotManager>(
      new ZVCSnapshotManager(DispatchQueue::Create("com.brelsen.snapshotManager")));
}

void ZVCSnapshotManager::process(std::function<void()> block) {
  if (!block) return;
  if (queue_) {
    queue_->Async(std::move(block));
  } else {
    block();
  }
}

size_t ZVCSnapshotManager::pendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return snapshotBlocks_.size();
}

void ZVCSnapshotManager::addSnapshotCallback(Callback callback, std::shared_ptr<DispatchQueue> queue) {
  if (!callback) return;
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = nextId_++;
    snapshotBlocks_.push_back(Request{id, std::move(callback)});
  }
  std::shared_ptr<DispatchQueue> timeoutQueue = queue ? std::move(queue) : queue_;
  if (!timeoutQueue) timeoutQueue = DispatchQueue::Global(DispatchQueue::GlobalKind::kDefault);
  // A weak reference lets the manager be destroyed before the time-out; requests still pending
  // then go unanswered.
  std::weak_ptr<ZVCSnapshotManager> weak = weak_from_this();
  timeoutQueue->After(kTimeoutMs, [weak, id] {
    if (auto self = weak.lock()) self->timeOut(id);
  });
}

void ZVCSnapshotManager::timeOut(uint64_t id) {
  // The callback is moved out under the lock and called after it, so it may itself add a request
  // without deadlocking.
  Callback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = snapshotBlocks_.begin(); it != snapshotBlocks_.end(); ++it) {
      if (it->id == id) {
        callback = std::move(it->callback);
        snapshotBlocks_.erase(it);
        break;
      }
    }
  }
  if (callback) callback(nullptr);  // answered already: nothing
}

void ZVCSnapshotManager::callbackWithSampleBuffer(const kivo::platform::CMSampleBufferRef& buffer) {
  if (!buffer || pendingCount() == 0) return;
  std::weak_ptr<ZVCSnapshotManager> weak = weak_from_this();
  process([weak, buffer] {
    auto self = weak.lock();
    // Several frames can be queued before the first block runs; once that one has emptied the
    // list, the later ones stop here and skip the conversion.
    if (!self || self->pendingCount() == 0) return;
    std::shared_ptr<ZVCImage> image =
        ZVCVideoUtils::imageFromPixelBuffer(kivo::platform::CMSampleBufferGetImageBuffer(buffer));
    std::vector<Request> answered;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      answered.swap(self->snapshotBlocks_);
    }
    for (Request& r : answered) r.callback(image);
  });
}

}  // namespace zvmorvik
