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

void ZVCKeyPointReportModule::init(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  init_path_ = path;
  Record({Call::kInit, 0, 0});
}

std::string ZVCKeyPointReportModule::initPathForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return init_path_;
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

namespace {
// The decimal tiny id a remote user is keyed by; false for anything else.
bool ParseTinyId(const std::string& text, uint64_t* tinyId) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *tinyId = value;
  return true;
}
}  // namespace

void ZVCKeyPointReportModule::tagKeyPoint(uint32_t seq, int32_t id, int32_t phase, uint64_t time,
                                          int32_t code) {
  (void)seq;
  (void)time;
  (void)code;
  std::lock_guard<std::mutex> lock(mutex_);
  Record({Call::kSequenced, id, phase});
}

void ZVCKeyPointReportModule::tagKeyPointAudio(const std::string& tinyIdText, int32_t id) {
  uint64_t tiny = 0;
  if (!ParseTinyId(tinyIdText, &tiny)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  Record({Call::kRemoteAudio, id, static_cast<int64_t>(tiny)});
}

void ZVCKeyPointReportModule::tagKeyPointVideo(const std::string& tinyIdText, int32_t id) {
  uint64_t tiny = 0;
  if (!ParseTinyId(tinyIdText, &tiny)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  Record({Call::kRemoteVideo, id, static_cast<int64_t>(tiny)});
}

void ZVCKeyPointReportModule::setReenterRoomReason(uint32_t reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  fields_.reenterReason = reason;
}

void ZVCKeyPointReportModule::setLocalUserInfo(const std::string& userId, uint64_t tinyId) {
  std::lock_guard<std::mutex> lock(mutex_);
  fields_.localUserId = userId;
  fields_.localTinyId = tinyId;
}

void ZVCKeyPointReportModule::setLocalUserRole(uint32_t role) {
  std::lock_guard<std::mutex> lock(mutex_);
  fields_.localRole = role;
}

void ZVCKeyPointReportModule::setAccServerIP(uint32_t ip, uint32_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  fields_.accIp = ip;
  fields_.accPort = port;
}

void ZVCKeyPointReportModule::setRoomInfo(const std::string& roomId) {
  std::lock_guard<std::mutex> lock(mutex_);
  fields_.roomId = roomId;
}

void ZVCKeyPointReportModule::setLocalQuality(int32_t type, uint32_t value,
                                              KivoStreamType streamType) {
  std::lock_guard<std::mutex> lock(mutex_);
  fields_.localQuality[{type, static_cast<int32_t>(streamType)}] = value;
}

void ZVCKeyPointReportModule::setRemoteQuality(const std::string& tinyIdText, int32_t type,
                                               uint64_t value, KivoStreamType streamType) {
  uint64_t tiny = 0;
  if (!ParseTinyId(tinyIdText, &tiny)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  fields_.remoteQuality[{tinyIdText, type, static_cast<int32_t>(streamType)}] = value;
}

void ZVCKeyPointReportModule::addRemoteUserInfo(const std::string& userId, uint64_t tinyId,
                                                uint32_t videoState, bool inEnterAnswer) {
  (void)videoState;
  std::lock_guard<std::mutex> lock(mutex_);
  fields_.remoteUsers[tinyId] = userId;
  if (inEnterAnswer) fields_.entryUsers.insert(tinyId);
}

void ZVCKeyPointReportModule::removeRemoteUserInfo(uint64_t tinyId) {
  std::lock_guard<std::mutex> lock(mutex_);
  fields_.remoteUsers.erase(tinyId);
  fields_.entryUsers.erase(tinyId);
}

void ZVCKeyPointReportModule::setCpu(uint32_t appCpu, uint32_t sysCpu) {
  std::lock_guard<std::mutex> lock(mutex_);
  fields_.appCpu = appCpu;
  fields_.sysCpu = sysCpu;
}

void ZVCKeyPointReportModule::sendCacheReport() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++fields_.cacheReportRequests;
}

void ZVCKeyPointReportModule::setDeviceInfo(const KIVOBasicInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  device_info_ = info;
}

KIVOBasicInfo ZVCKeyPointReportModule::deviceInfoForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return device_info_;
}

ZVCKeyPointReportModule::Fields ZVCKeyPointReportModule::fieldsForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return fields_;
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
  fields_ = Fields();
}

}  // namespace zvmorvik
