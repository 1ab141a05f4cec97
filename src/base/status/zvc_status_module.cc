/*
 * Ties one opening of a recorder record to the life of this object and forwards typed values to
 * it. setID() and clearID() keep the openings balanced: a non-empty id_ stands for one
 * startRecord() that still needs its stopRecord(). The calls without key2 go through the two-key
 * forms with key2 = 0. No lock protects id_, so changing it while another thread makes a value
 * call is a data race.
 */
#include "base/status/zvc_status_module.h"

#include "base/status/zvc_status_recorder.h"

namespace zvmorvik {

namespace {
ZVCStatusRecorder* recorder() { return ZVCStatusRecorder::sharedInstance(); }
}  // namespace

ZVCStatusModule::~ZVCStatusModule() { clearID(); }

void ZVCStatusModule::setID(const std::string& id) {
  // The old id must be closed before id_ is overwritten, or its opening could no longer be matched
  // with a stopRecord().
  clearID();
  if (id.empty()) return;
  id_ = id;
  recorder()->startRecord(id_.c_str());
}

// An id of 42 becomes "42", and the largest value, 2^64 - 1, becomes the same text as
// kZVCStatusLocalID.
void ZVCStatusModule::setID(const unsigned long long& id) { setID(std::to_string(id)); }

void ZVCStatusModule::clearID() {
  if (id_.empty()) return;
  // stopRecord() needs the text of id_, so the id is emptied only afterwards.
  recorder()->stopRecord(id_.c_str());
  id_.clear();
}

int ZVCStatusModule::MakeKey(int key, int key2) { return ZVCStatusRecorder::MakeKey(key, key2); }

bool ZVCStatusModule::setIntStatus(int key, long long value) { return setIntStatus(key, 0, value); }

bool ZVCStatusModule::setIntStatus(int key, int key2, long long value) {
  return recorder()->setValue(id_.c_str(), MakeKey(key, key2), value);
}

bool ZVCStatusModule::setDoubleStatus(int key, double value) {
  return setDoubleStatus(key, 0, value);
}

bool ZVCStatusModule::setDoubleStatus(int key, int key2, double value) {
  return recorder()->setValue(id_.c_str(), MakeKey(key, key2), value);
}

bool ZVCStatusModule::setStringStatus(int key, const char* value) {
  return setStringStatus(key, 0, value);
}

bool ZVCStatusModule::setStringStatus(int key, int key2, const char* value) {
  return recorder()->setValue(id_.c_str(), MakeKey(key, key2), value);
}

long long ZVCStatusModule::getIntValue(int key) { return getIntValue(key, 0); }

long long ZVCStatusModule::getIntValue(int key, int key2) {
  return recorder()->getIntValue(id_.c_str(), MakeKey(key, key2));
}

double ZVCStatusModule::getDoubleValue(int key) { return getDoubleValue(key, 0); }

double ZVCStatusModule::getDoubleValue(int key, int key2) {
  return recorder()->getDoubleValue(id_.c_str(), MakeKey(key, key2));
}

std::string ZVCStatusModule::getStrValue(int key) { return getStrValue(key, 0); }

std::string ZVCStatusModule::getStrValue(int key, int key2) {
  return recorder()->getStrValue(id_.c_str(), MakeKey(key, key2));
}

}  // namespace zvmorvik
