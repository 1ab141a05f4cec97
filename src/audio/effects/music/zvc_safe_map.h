// ZVCSafeMap: an ordered map from key to shared pointer of value behind one
// mutex. Every operation may be called from any thread; for_each and
// find_or_create run their function object under the mutex, so it must not
// call back into the map.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace zvmorvik {

template <class Key, class Value>
class ZVCSafeMap {
 public:
  using Pointer = std::shared_ptr<Value>;

  bool find(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return map_.count(key) != 0;
  }
  // The stored pointer, null when absent (nothing is inserted).
  Pointer get(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
  }
  // Inserts an empty pointer when absent; the reference stays valid until
  // the key is erased.
  Pointer& operator[](const Key& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return map_[key];
  }
  // The stored pointer, or the one `make()` returns, stored under the key in
  // the same critical section (so two threads never both create). The flag
  // tells whether it was created now; a null result of make() is not stored.
  template <class Make>
  std::pair<Pointer, bool> find_or_create(const Key& key, Make&& make) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = map_.find(key);
    if (it != map_.end() && it->second != nullptr) return {it->second, false};
    Pointer created = make();
    if (created != nullptr) map_[key] = created;
    return {created, created != nullptr};
  }
  // Calls f(key, pointer copy) for each entry in key order.
  template <class F>
  void for_each(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, value] : map_) f(key, Pointer(value));
  }
  size_t erase(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return map_.erase(key);
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return map_.size();
  }

 private:
  std::mutex mutex_;
  std::map<Key, Pointer> map_;
};

}  // namespace zvmorvik
