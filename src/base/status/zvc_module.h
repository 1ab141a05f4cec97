// ZVCModule: base of the media modules (stream controllers, capturer, render
// statistics, encoder, preprocessor). It holds one record id and writes its
// figures under it through ZVCStatus. setID() is serialised by moduleLock;
// the value calls take no module lock and may run on any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/status/zvc_status.h"

namespace zvmorvik {

class ZVCModule {
 public:
  ZVCModule() = default;
  virtual ~ZVCModule();
  ZVCModule(const ZVCModule&) = delete;
  ZVCModule& operator=(const ZVCModule&) = delete;

  // Under moduleLock: clearID(), then, when `id` is not empty, keep it and
  // open its record.
  void setID(const std::string& id);
  // Closes the record of the current id, if any, and empties the id.
  void clearID();
  std::string getID() const;

  bool setStatusValue(const ZVCStatusValue& value, int32_t key);
  bool setStatusValue(const ZVCStatusValue& value, int32_t key, uint16_t key2);
  int64_t intValueForKey(int32_t key);
  int64_t intValueForKey(int32_t key, uint16_t key2);
  double doubleValueForKey(int32_t key);
  double doubleValueForKey(int32_t key, uint16_t key2);
  std::string stringValueForKey(int32_t key);
  std::string stringValueForKey(int32_t key, uint16_t key2);

  std::mutex& moduleLock() { return moduleLock_; }

 private:
  std::mutex moduleLock_;
  mutable std::mutex id_mutex_;  // makes mID an atomic property
  std::string mID_;              // guarded by id_mutex_
};

}  // namespace zvmorvik
