#include "telemetry/key_point_report.h"

#include <algorithm>

#include "base/time/zvc_time.h"

namespace zvmorvik {

namespace {
constexpr size_t kMaxErrorCodes = 10;
}

ZVCKeyPointReportModule* ZVCKeyPointReportModule::getInstance() {
  static ZVCKeyPointReportModule* instance = new ZVCKeyPointReportModule();
  return instance;
}

void ZVCKeyPointReportModule::Record(Call call) {
  if (calls_.size() >= kKeptCalls) calls_.erase(calls_.begin());
  calls_.push_back(call);
}

void ZVCKeyPointReportModule::tagKeyPointStart(int32_t id, int64_t time) {
  if (time == -1) time = static_cast<int64_t>(zvf_gettickcount());
  std::lock_guard<std::mutex> lock(mutex_);
  Record({Call::kStart, id, time});
}

void ZVCKeyPointReportModule::tagKeyPointEnd(int32_t id, int32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record({Call::kEnd, id, code});
}

void ZVCKeyPointReportModule::setBasicInfo(int32_t type, int value) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record({Call::kBasicInfo, type, value});
}

void ZVCKeyPointReportModule::setErrorCode(int32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record({Call::kErrorCode, 0, code});
  if (error_codes_.size() < kMaxErrorCodes &&
      std::find(error_codes_.begin(), error_codes_.end(), code) == error_codes_.end()) {
    error_codes_.push_back(code);
  }
}

std::vector<ZVCKeyPointReportModule::Call> ZVCKeyPointReportModule::callsForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<int32_t> ZVCKeyPointReportModule::errorCodesForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_codes_;
}

void ZVCKeyPointReportModule::clearForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
  error_codes_.clear();
}

}  // namespace zvmorvik
