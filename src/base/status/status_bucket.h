// StatusBucket: a self-contained typed status table (bool, uint32, uint64
// under a record id and a signed 32-bit key) that the audio engine fills on
// request and merges. Every method is thread-safe; Merge also locks the
// bucket it reads from.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zvmorvik::basic {

struct StatusValue {
  enum Type : uint32_t { kBool = 1, kUint32 = 2, kUint64 = 3 };
  uint32_t type = 0;
  uint64_t value = 0;  // a bool as 0 or 1
};

class StatusBucket {
 public:
  StatusBucket() = default;
  StatusBucket(const StatusBucket&) = delete;
  StatusBucket& operator=(const StatusBucket&) = delete;

  // An empty id is ignored; a set replaces the slot whatever its type.
  void SetBoolStatus(const std::string& id, int key, bool value);
  void SetUint32Status(const std::string& id, int key, unsigned value);
  void SetUint64Status(const std::string& id, int key, unsigned long long value);

  // false / 0 for an empty or missing id, a missing key or another type.
  bool GetBoolStatus(const std::string& id, int key);
  unsigned GetUint32Status(const std::string& id, int key);
  unsigned long long GetUint64Status(const std::string& id, int key);

  // Whether the bucket holds any value for the id.
  bool CheckStatusExist(const std::string& id);

  // Adds every slot of `other` that this bucket does not hold yet; slots
  // already here keep their values. Null or this bucket itself: nothing.
  void Merge(StatusBucket* other);

  // "ID:<id>\n" per id, then "==>key:<key> value:<value>\n" per key in
  // ascending order ("true"/"false" for a bool, unsigned decimal otherwise).
  std::string ToString();

 private:
  void set(const std::string& id, int key, uint32_t type, uint64_t value);
  // The slot's value when it exists with `type`, else 0.
  uint64_t get(const std::string& id, int key, uint32_t type);

  std::mutex mutex_;
  std::unordered_map<std::string, std::map<int32_t, StatusValue>> values_;  // guarded by mutex_
};

// false when either is null, else bucket->CheckStatusExist(id).
bool CheckStatusExist(const char* id, StatusBucket* bucket);

// Copy the audio engine's figures into the status recorder under `id`
// (writes to a record that is not open are dropped). Nothing when either
// argument is null. The local conversion reads the bucket's local-side
// record; the remote one reads the record of `id`.
void ConvertLocalAudioStatus(const char* id, StatusBucket* bucket);
void ConvertRemoteAudioStatus(const char* id, StatusBucket* bucket);

}  // namespace zvmorvik::basic
