// ZVCLogUploader: uploads recorded log files to the service. All methods may
// be called from any thread; one mutex guards the state.
//
// This build keeps the values it is given and counts the upload tries and
// recordings; recording and uploading files is not wired yet.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace zvmorvik {

class ZVCLogUploader {
 public:
  struct Info {
    uint32_t sdkAppId = 0;
    std::string userId;
    std::string roomId;
    std::string role;  // "Anchor" (20), "Audience" (21), else empty
    std::string deviceName;
    uint32_t offUpload = 0;
    uint32_t maxUploadCount = 0;
    uint32_t maxLogSize = 0;
    int tries = 0;       // tryUploadLog calls
    int recordings = 0;  // recordLogInfo calls
  };

  static ZVCLogUploader* instance();

  void tryUploadLog();
  void setSDKInfo(uint32_t sdkAppId, const std::string& userId);
  void setRoomId(const std::string& roomId);
  void setExtraInfo(uint32_t role, const std::string& deviceName);
  void recordLogInfo();
  // Upload switch, uploads per day, log size limit in bytes.
  void setServerConfig(uint32_t offUpload, uint32_t maxUploadCount, uint32_t maxLogSize);

  Info infoForTesting();

 private:
  ZVCLogUploader() = default;

  std::mutex mutex_;
  Info info_;
};

}  // namespace zvmorvik
