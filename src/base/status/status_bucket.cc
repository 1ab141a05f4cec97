/*
 * Holds figures in a map of maps, record id first and then key, with a type tag beside each value.
 * The typed setters and getters all pass through set and get, which take the mutex for one slot at
 * a time, so several reads in a row are not one snapshot. Merge fills gaps from another bucket,
 * and ToString dumps the table under a single lock.
 */
#include "base/status/status_bucket.h"

namespace zvmorvik::basic {

void StatusBucket::set(const std::string& id, int key, uint32_t type, uint64_t value) {
  if (id.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Creates the record and the slot on first use.
  StatusValue& slot = values_[id][static_cast<int32_t>(key)];
  slot.type = type;
  slot.value = value;
}

uint64_t StatusBucket::get(const std::string& id, int key, uint32_t type) {
  if (id.empty()) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  auto record = values_.find(id);
  if (record == values_.end()) return 0;
  auto slot = record->second.find(static_cast<int32_t>(key));
  // A wrong type looks the same as a missing slot: 5 stored by SetUint64Status reads as 0 through
  // GetUint32Status.
  if (slot == record->second.end() || slot->second.type != type) return 0;
  return slot->second.value;
}

void StatusBucket::SetBoolStatus(const std::string& id, int key, bool value) {
  set(id, key, StatusValue::kBool, value ? 1 : 0);
}

void StatusBucket::SetUint32Status(const std::string& id, int key, unsigned value) {
  set(id, key, StatusValue::kUint32, value);
}

void StatusBucket::SetUint64Status(const std::string& id, int key, unsigned long long value) {
  set(id, key, StatusValue::kUint64, value);
}

bool StatusBucket::GetBoolStatus(const std::string& id, int key) {
  return (get(id, key, StatusValue::kBool) & 1u) != 0;
}

unsigned StatusBucket::GetUint32Status(const std::string& id, int key) {
  return static_cast<unsigned>(get(id, key, StatusValue::kUint32));
}

unsigned long long StatusBucket::GetUint64Status(const std::string& id, int key) {
  return get(id, key, StatusValue::kUint64);
}

bool StatusBucket::CheckStatusExist(const std::string& id) {
  if (id.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  auto record = values_.find(id);
  return record != values_.end() && !record->second.empty();
}

void StatusBucket::Merge(StatusBucket* other) {
  // Merging a bucket into itself has to stop here, because the same non-recursive mutex would
  // otherwise be locked twice.
  if (other == nullptr || other == this) return;
  // Takes both mutexes with deadlock avoidance, so two threads may merge the same two buckets in
  // opposite directions.
  std::scoped_lock lock(mutex_, other->mutex_);
  for (const auto& [id, slots] : other->values_) {
    // When several buckets are merged in turn, the first to bring a key decides its value.
    auto& mine = values_[id];
    for (const auto& [key, value] : slots) mine.emplace(key, value);  // keeps existing slots
  }
}

std::string StatusBucket::ToString() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  // Records come out in the hash map's unspecified order; just the keys within a record are
  // sorted.
  for (const auto& [id, slots] : values_) {
    out += "ID:";
    out += id;
    out += "\n";
    for (const auto& [key, slot] : slots) {
      out += "==>key:";
      out += std::to_string(key);
      out += " value:";
      if (slot.type == StatusValue::kBool) {
        out += (slot.value & 1u) != 0 ? "true" : "false";
      } else if (slot.type == StatusValue::kUint32 || slot.type == StatusValue::kUint64) {
        out += std::to_string(slot.value);
      }
      out += "\n";
    }
  }
  return out;
}

bool CheckStatusExist(const char* id, StatusBucket* bucket) {
  // The null test must come first, since the call below builds a std::string from id.
  if (id == nullptr || bucket == nullptr) return false;
  return bucket->CheckStatusExist(id);
}

}  // namespace zvmorvik::basic
