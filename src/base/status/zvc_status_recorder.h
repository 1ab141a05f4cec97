// ZVCStatusRecorder: the process-wide blackboard of running figures. Typed
// values (int64, double, text) live under a record id and a 32-bit key;
// a record exists while at least one holder keeps it open. Every method may
// be called from any thread; one non-recursive mutex serialises them and no
// caller code ever runs under it. The instance is never destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/thread/zvc_mutex.h"

namespace zvmorvik {

// The record id of the local side (the local user and room-wide figures):
// 2^64 - 1 in decimal. A remote user's record id is its tiny id in decimal.
inline constexpr const char kZVCStatusLocalID[] = "18446744073709551615";

class ZVCStatusRecorder {
 public:
  // One value of a record. Only the member named by `type` is meaningful.
  struct SC_Value {
    enum Type : uint32_t { kEmpty = 0, kInt64 = 1, kDouble = 2, kText = 3 };
    uint32_t type = kEmpty;
    int64_t int_value = 0;
    double double_value = 0.0;
    std::string text;
  };

  static ZVCStatusRecorder* sharedInstance();

  // Bits 0..19 of `key` with bits 0..11 of `key2` in bits 20..31 (a key2 of
  // 2048 or more gives a negative key; higher bits of key2 are dropped).
  static int MakeKey(int key, int key2);

  // Opens (or re-opens) the record; each opening needs one stopRecord.
  void startRecord(const char* id);
  // Closes one opening; the last closing drops the record and its values.
  void stopRecord(const char* id);

  // True when stored; false for a null id or a record that is not open.
  // A write of another type replaces the slot's type. A null text is stored
  // as empty text.
  bool setValue(const char* id, int key, long long value);
  bool setValue(const char* id, int key, double value);
  bool setValue(const char* id, int key, const char* text);

  // 0 / 0.0 / empty text when the id, record or key is missing or the slot
  // holds another type; no conversion between types is made. The text is a
  // copy taken under the lock, so a concurrent write cannot pull it away.
  long long getIntValue(const char* id, int key);
  double getDoubleValue(const char* id, int key);
  std::string getStrValue(const char* id, int key);

  // Ids of all open records, in byte order.
  std::set<std::string> getAllId();

  ZVCStatusRecorder() = default;
  ZVCStatusRecorder(const ZVCStatusRecorder&) = delete;
  ZVCStatusRecorder& operator=(const ZVCStatusRecorder&) = delete;

 private:
  struct Record {
    int32_t ref_count = 0;
    std::map<int32_t, SC_Value> values;
  };
  using RecordMap = std::map<std::string, Record, std::less<>>;

  // The slot of (id, key), created when the record is open; null when the
  // record is not open. Call under the lock.
  SC_Value* slotForWrite(const char* id, int key);
  // The slot of (id, key) or null; call under the lock.
  const SC_Value* findSlot(const char* id, int key) const;

  ZVCMutex mutex_;
  RecordMap records_;  // guarded by mutex_
};

}  // namespace zvmorvik
