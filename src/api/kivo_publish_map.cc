/*
 * Tracks the current publisher of each stream type beside a stack of those it displaced, both held
 * weakly. takeOver pushes the displaced publisher while installing the new one. takeEarlier pops
 * that stack but leaves the current entry alone, so its caller must install the result. set,
 * setEach and remove change only the current publisher, and clear empties both.
 */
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

void PublishMap::takeOver(std::initializer_list<uint32_t> streamTypes, const std::shared_ptr<KIVOCloudImpl>& cloud,
                          bool replacedMuted) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (uint32_t streamType : streamTypes) {
    // If A publishes, B takes over and then C, the list is [A, B]. When A takes the stream back,
    // its old place goes and C is added, giving [B, C].
    std::vector<Replaced>& earlier = earlier_[streamType];
    // One place per object: a publisher that takes a stream back is no
    // longer an earlier one.
    std::erase_if(earlier, [&cloud](const Replaced& r) {
      auto c = r.cloud.lock();
      return !c || c == cloud;
    });
    auto it = entries_.find(streamType);
    auto old = it == entries_.end() ? nullptr : it->second.lock();
    if (old && old != cloud) earlier.push_back({old, replacedMuted});
    if (cloud) {
      entries_[streamType] = cloud;
    } else {
      entries_.erase(streamType);
    }
  }
}

PublishMap::Earlier PublishMap::takeEarlier(uint32_t streamType, const KIVOCloudImpl* leaving) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Replaced>& earlier = earlier_[streamType];
  Earlier found;
  // Pops newest first: [A, expired, leaving] loses all three entries and yields A.
  while (!earlier.empty() && !found.cloud) {
    Replaced last = earlier.back();
    earlier.pop_back();
    auto c = last.cloud.lock();
    if (c && c.get() != leaving) found = {c, last.muted};
  }
  // The loop stops at its first hit, so `leaving` may still sit deeper: [leaving, A] yields A and
  // is emptied here.
  std::erase_if(earlier, [leaving](const Replaced& r) {
    auto c = r.cloud.lock();
    return !c || c.get() == leaving;
  });
  return found;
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
  earlier_.clear();
}

size_t PublishMap::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = it->second.expired() ? entries_.erase(it) : std::next(it);
  }
  return entries_.size();
}

}  // namespace kivo::api
