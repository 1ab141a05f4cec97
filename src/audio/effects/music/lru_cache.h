// LruCache: a fixed-capacity map that forgets the least recently found or
// added entry when full. Every operation locks the cache, so it may be
// shared between threads; `find` returns a copy of the value taken under the
// lock (never a reference another thread could evict).
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <utility>

namespace zvmorvik {

template <class Key, class Value>
class LruCache {
 public:
  explicit LruCache(size_t capacity) : capacity_(capacity) {}
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // On a hit, makes the entry the newest and returns its value; on a miss
  // returns the empty value.
  Value find(const Key& key) {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = index_.find(key);
    if (it == index_.end()) return empty_;
    recency_.splice(recency_.end(), recency_, it->second);
    return it->second->second;
  }

  // Adds the entry as the newest, removing the oldest when full. A key
  // already present keeps its stored value.
  void put(const Key& key, Value value) {
    std::lock_guard<std::mutex> lock(lock_);
    if (capacity_ == 0 || index_.count(key) != 0) return;
    if (index_.size() == capacity_) removeOldest();
    recency_.emplace_back(key, std::move(value));
    index_.emplace(key, std::prev(recency_.end()));
  }

  // Forgets the entry, when there is one.
  void erase(const Key& key) {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = index_.find(key);
    if (it == index_.end()) return;
    recency_.erase(it->second);
    index_.erase(it);
  }

  size_t size() {
    std::lock_guard<std::mutex> lock(lock_);
    return index_.size();
  }

  void clear() {
    std::lock_guard<std::mutex> lock(lock_);
    index_.clear();
    recency_.clear();
  }

 private:
  using Node = std::pair<Key, Value>;

  // Caller holds lock_.
  void removeOldest() {
    if (recency_.empty()) return;
    index_.erase(recency_.front().first);
    recency_.pop_front();
  }

  std::mutex lock_;
  const size_t capacity_;
  std::list<Node> recency_;  // oldest at the front, newest at the back
  std::map<Key, typename std::list<Node>::iterator> index_;
  const Value empty_{};
};

}  // namespace zvmorvik
