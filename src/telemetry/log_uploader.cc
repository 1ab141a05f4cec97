#include "telemetry/log_uploader.h"

#include "base/log/zvc_log.h"

#define UPLOADER_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

ZVCLogUploader* ZVCLogUploader::instance() {
  static ZVCLogUploader* uploader = new ZVCLogUploader();
  return uploader;
}

void ZVCLogUploader::tryUploadLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++info_.tries;
}

void ZVCLogUploader::setSDKInfo(uint32_t sdkAppId, const std::string& userId) {
  std::lock_guard<std::mutex> lock(mutex_);
  UPLOADER_LOG(kLevelInfo, "info.sdkAppId[%d], sdkAppId[%d], info.userId[%s], userId[%s]",
               static_cast<int>(info_.sdkAppId), static_cast<int>(sdkAppId), info_.userId.c_str(),
               userId.c_str());
  info_.sdkAppId = sdkAppId;
  info_.userId = userId;
}

void ZVCLogUploader::setRoomId(const std::string& roomId) {
  std::lock_guard<std::mutex> lock(mutex_);
  info_.roomId = roomId;
}

void ZVCLogUploader::setExtraInfo(uint32_t role, const std::string& deviceName) {
  const char* text = role == 20 ? "Anchor" : (role == 21 ? "Audience" : "");
  std::lock_guard<std::mutex> lock(mutex_);
  UPLOADER_LOG(kLevelInfo, "info.role[%s], role[%s], info.device_name[%s] device_name[%s]",
               info_.role.c_str(), text, info_.deviceName.c_str(), deviceName.c_str());
  info_.role = text;
  info_.deviceName = deviceName;
}

void ZVCLogUploader::recordLogInfo() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++info_.recordings;
}

void ZVCLogUploader::setServerConfig(uint32_t offUpload, uint32_t maxUploadCount,
                                     uint32_t maxLogSize) {
  std::lock_guard<std::mutex> lock(mutex_);
  UPLOADER_LOG(kLevelInfo,
               "sdkAppId[%d], roomid[%s], userId[%s], off_upload[%d], max_upload_count[%d], "
               "max_log_size[%d]",
               static_cast<int>(info_.sdkAppId), info_.roomId.c_str(), info_.userId.c_str(),
               static_cast<int>(offUpload), static_cast<int>(maxUploadCount),
               static_cast<int>(maxLogSize));
  info_.offUpload = offUpload;
  info_.maxUploadCount = maxUploadCount;
  info_.maxLogSize = maxLogSize;
}

ZVCLogUploader::Info ZVCLogUploader::infoForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return info_;
}

}  // namespace zvmorvik
