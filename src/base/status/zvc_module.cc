/*
 * Keeps one record open for the current id and routes the value calls to it. Each value call
 * copies the id under id_mutex_ and calls ZVCStatus with that copy, so id_mutex_ is not held
 * during the status call. setID() takes moduleLock_ first and id_mutex_ second; keep that order.
 */
#include "base/status/zvc_module.h"

namespace zvmorvik {

ZVCModule::~ZVCModule() { clearID(); }

void ZVCModule::setID(const std::string& id) {
  // moduleLock_ is not recursive, so a caller that already holds moduleLock() must not call
  // setID().
  std::lock_guard<std::mutex> lock(moduleLock_);
  clearID();
  if (id.empty()) return;
  {
    std::lock_guard<std::mutex> id_lock(id_mutex_);
    mID_ = id;
  }
  ZVCStatus::startRecord(id);
}

void ZVCModule::clearID() {
  // Taking the id out in one step means two concurrent clears close the
  // record once, not twice.
  std::string old;
  {
    std::lock_guard<std::mutex> id_lock(id_mutex_);
    old.swap(mID_);
  }
  if (!old.empty()) ZVCStatus::stopRecord(old);
}

std::string ZVCModule::getID() const {
  std::lock_guard<std::mutex> id_lock(id_mutex_);
  return mID_;
}

// After clearID() the copied id is empty, so ZVCStatus refuses the write and this returns false.
bool ZVCModule::setStatusValue(const ZVCStatusValue& value, int32_t key) {
  return ZVCStatus::setValue(value, getID(), key);
}

bool ZVCModule::setStatusValue(const ZVCStatusValue& value, int32_t key, uint16_t key2) {
  return ZVCStatus::setValue(value, getID(), key, key2);
}

int64_t ZVCModule::intValueForKey(int32_t key) { return ZVCStatus::intValueForID(getID(), key); }

int64_t ZVCModule::intValueForKey(int32_t key, uint16_t key2) {
  return ZVCStatus::intValueForID(getID(), key, key2);
}

double ZVCModule::doubleValueForKey(int32_t key) {
  return ZVCStatus::doubleValueForID(getID(), key);
}

double ZVCModule::doubleValueForKey(int32_t key, uint16_t key2) {
  return ZVCStatus::doubleValueForID(getID(), key, key2);
}

std::string ZVCModule::stringValueForKey(int32_t key) {
  return ZVCStatus::stringValueForID(getID(), key);
}

std::string ZVCModule::stringValueForKey(int32_t key, uint16_t key2) {
  return ZVCStatus::stringValueForID(getID(), key, key2);
}

}  // namespace zvmorvik
