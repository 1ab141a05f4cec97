// ZVCStatusModule: a value that a producer embeds to write its figures under
// one record id. It keeps that record open while it holds the id. Not
// thread-safe itself: its owner sets the id; the value calls go straight to
// the (thread-safe) status recorder.
#pragma once

#include <string>

namespace zvmorvik {

class ZVCStatusModule {
 public:
  ZVCStatusModule() = default;
  virtual ~ZVCStatusModule();
  // Each holder opens its record once; copying would close it twice.
  ZVCStatusModule(const ZVCStatusModule&) = delete;
  ZVCStatusModule& operator=(const ZVCStatusModule&) = delete;

  // Closes the current id, then opens `id` unless it is empty. Setting the
  // same id again closes and re-opens it (values are lost when this module
  // was the only holder).
  void setID(const std::string& id);
  // The number in decimal.
  void setID(const unsigned long long& id);
  void clearID();
  std::string getID() const { return id_; }

  // The recorder's result; a module without an id writes nothing.
  bool setIntStatus(int key, long long value);
  bool setIntStatus(int key, int key2, long long value);
  bool setDoubleStatus(int key, double value);
  bool setDoubleStatus(int key, int key2, double value);
  bool setStringStatus(int key, const char* value);
  bool setStringStatus(int key, int key2, const char* value);

  long long getIntValue(int key);
  long long getIntValue(int key, int key2);
  double getDoubleValue(int key);
  double getDoubleValue(int key, int key2);
  std::string getStrValue(int key);
  std::string getStrValue(int key, int key2);

  static int MakeKey(int key, int key2);

 private:
  std::string id_;
};

}  // namespace zvmorvik
