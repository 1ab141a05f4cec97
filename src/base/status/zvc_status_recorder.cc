/*
 * Stores typed values in a two-level map, first by record id and then by packed key. Holders open
 * a record with startRecord(), which counts them; writes reach only open records, and the last
 * stopRecord() erases the record with its values. The public calls that touch the map take mutex_
 * and then use slotForWrite() or findSlot(), which do not lock. As mutex_ is not recursive, code
 * that holds it must not call those public methods.
 */
#include "base/status/zvc_status_recorder.h"

#include <mutex>

namespace zvmorvik {

ZVCStatusRecorder* ZVCStatusRecorder::sharedInstance() {
  // Made on first use and never destroyed, so producers that run during
  // process exit still find it.
  static ZVCStatusRecorder* const s_instance = new ZVCStatusRecorder();
  return s_instance;
}

// The work is done unsigned so that the shift into bit 31 is well defined. Key 3 with key2 2 gives
// 2 * 1048576 + 3 = 2097155. Key 1048579 with key2 2 gives the same result, because bits of key
// above 19 are masked off; keys must stay below 1048576 to remain distinct.
int ZVCStatusRecorder::MakeKey(int key, int key2) {
  const uint32_t low = static_cast<uint32_t>(key) & 0xFFFFFu;
  const uint32_t high = (static_cast<uint32_t>(key2) & 0xFFFu) << 20;
  return static_cast<int>(low | high);
}

void ZVCStatusRecorder::startRecord(const char* id) {
  if (id == nullptr) return;
  std::lock_guard<ZVCMutex> lock(mutex_);
  auto it = records_.find(std::string_view(id));
  // Only a missing record is created, so a second holder joins the existing one and sees its
  // values.
  if (it == records_.end()) it = records_.emplace(std::string(id), Record{}).first;
  ++it->second.ref_count;
}

void ZVCStatusRecorder::stopRecord(const char* id) {
  if (id == nullptr) return;
  std::lock_guard<ZVCMutex> lock(mutex_);
  auto it = records_.find(std::string_view(id));
  if (it == records_.end()) return;
  // With two holders the first stop takes the count from 2 to 1 and keeps the values; the second
  // reaches 0 and erases them.
  if (--it->second.ref_count <= 0) records_.erase(it);
}

ZVCStatusRecorder::SC_Value* ZVCStatusRecorder::slotForWrite(const char* id, int key) {
  auto it = records_.find(std::string_view(id));
  if (it == records_.end()) return nullptr;
  // operator[] adds a kEmpty slot for a new key. The pointer is valid only under the lock, since a
  // stopRecord() may erase the record afterwards.
  return &it->second.values[static_cast<int32_t>(key)];
}

const ZVCStatusRecorder::SC_Value* ZVCStatusRecorder::findSlot(const char* id, int key) const {
  auto it = records_.find(std::string_view(id));
  if (it == records_.end()) return nullptr;
  auto slot = it->second.values.find(static_cast<int32_t>(key));
  return slot == it->second.values.end() ? nullptr : &slot->second;
}

namespace {
// Leaving a text slot frees its copy, as the slot no longer holds text.
void dropText(ZVCStatusRecorder::SC_Value& slot) {
  // Swapping with a temporary releases the buffer, whereas clear() may keep its capacity.
  if (slot.type == ZVCStatusRecorder::SC_Value::kText) std::string().swap(slot.text);
}
}  // namespace

bool ZVCStatusRecorder::setValue(const char* id, int key, long long value) {
  if (id == nullptr) return false;
  std::lock_guard<ZVCMutex> lock(mutex_);
  SC_Value* slot = slotForWrite(id, key);
  if (slot == nullptr) return false;
  // This must come before the type changes, because dropText() looks at the old type to decide
  // whether there is text to free.
  dropText(*slot);
  slot->type = SC_Value::kInt64;
  slot->int_value = value;
  return true;
}

bool ZVCStatusRecorder::setValue(const char* id, int key, double value) {
  if (id == nullptr) return false;
  std::lock_guard<ZVCMutex> lock(mutex_);
  SC_Value* slot = slotForWrite(id, key);
  if (slot == nullptr) return false;
  dropText(*slot);
  slot->type = SC_Value::kDouble;
  slot->double_value = value;
  return true;
}

bool ZVCStatusRecorder::setValue(const char* id, int key, const char* text) {
  if (id == nullptr) return false;
  std::lock_guard<ZVCMutex> lock(mutex_);
  SC_Value* slot = slotForWrite(id, key);
  if (slot == nullptr) return false;
  slot->type = SC_Value::kText;
  // Numbers left from an earlier type stay in the slot, but the getters check the type and ignore
  // them.
  slot->text.assign(text != nullptr ? text : "");
  return true;
}

long long ZVCStatusRecorder::getIntValue(const char* id, int key) {
  if (id == nullptr) return 0;
  std::lock_guard<ZVCMutex> lock(mutex_);
  const SC_Value* slot = findSlot(id, key);
  // A slot that holds the double 2.5 reads as 0 here, not 2.
  return slot != nullptr && slot->type == SC_Value::kInt64 ? slot->int_value : 0;
}

double ZVCStatusRecorder::getDoubleValue(const char* id, int key) {
  if (id == nullptr) return 0.0;
  std::lock_guard<ZVCMutex> lock(mutex_);
  const SC_Value* slot = findSlot(id, key);
  return slot != nullptr && slot->type == SC_Value::kDouble ? slot->double_value : 0.0;
}

std::string ZVCStatusRecorder::getStrValue(const char* id, int key) {
  if (id == nullptr) return std::string();
  std::lock_guard<ZVCMutex> lock(mutex_);
  const SC_Value* slot = findSlot(id, key);
  return slot != nullptr && slot->type == SC_Value::kText ? slot->text : std::string();
}

std::set<std::string> ZVCStatusRecorder::getAllId() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  std::set<std::string> ids;
  for (const auto& entry : records_) ids.insert(entry.first);
  return ids;
}

}  // namespace zvmorvik
