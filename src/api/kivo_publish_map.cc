#include "api/kivo_publish_map.h"

#include <iterator>

namespace kivo::api {

void PublishMap::set(uint32_t streamType, const std::weak_ptr<KIVOCloudImpl>& cloud) {
  setEach({streamType}, cloud);
}

void PublishMap::setEach(std::initializer_list<uint32_t> streamTypes, const std::weak_ptr<KIVOCloudImpl>& cloud) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (uint32_t streamType : streamTypes) {
    if (cloud.expired()) {
      entries_.erase(streamType);
    } else {
      entries_[streamType] = cloud;
    }
  }
}

std::shared_ptr<KIVOCloudImpl> PublishMap::get(uint32_t streamType) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(streamType);
  if (it == entries_.end()) return nullptr;
  auto cloud = it->second.lock();
  if (!cloud) entries_.erase(it);
  return cloud;
}

void PublishMap::remove(uint32_t streamType) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(streamType);
}

void PublishMap::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

size_t PublishMap::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = it->second.expired() ? entries_.erase(it) : std::next(it);
  }
  return entries_.size();
}

}  // namespace kivo::api
