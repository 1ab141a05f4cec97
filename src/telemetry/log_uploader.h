// ZVCLogUploader: keeps copies of the local log file taken when a room ends
// or fails, remembers them in an upload record stored in the user defaults
// ("__KIVO_LOG_CONFIG_DISK__"), and uploads them to the service's log
// storage at most a configured number of times per UTC day: signature
// request, zip of one app id's files, upload (protocol 4 or 5), report.
//
// Threading: any method may be called from any thread. Uploads and the
// bookkeeping of recorded files run on the looper "ZVCLogUploader", one
// step after another (each exchange blocks it); recordLogInfo cuts or
// copies the log file on the caller's thread at the moment of the call.
// One mutex guards the identity, the allowance and the recorded files; it
// is never held across a file copy or an exchange. The instance is made on
// first use and lives for the process.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "telemetry/log_upload_protocol.h"

namespace zvmorvik {

class CKIVOHttpSendRecv;
class ZVCIOLooper;

class ZVCLogUploader {
 public:
  // What tests read back (`tries` counts tryUploadLog calls, `recordings`
  // recordLogInfo calls).
  struct Info {
    uint32_t sdkAppId = 0;
    std::string userId;
    std::string roomId;
    std::string role;  // "Anchor" (20), "Audience" (21), else empty
    std::string deviceName;
    uint32_t offUpload = 1;
    uint32_t maxUploadCount = 10;
    uint32_t maxLogSize = 10485760;
    int uploadedTimes = 0;
    int64_t lastUploadTime = 0;  // UTC seconds
    int tries = 0;
    int recordings = 0;
  };

  static ZVCLogUploader* instance();

  // Uploads what is recorded, on the looper; nothing while upload is off or
  // the day's allowance is used up.
  void tryUploadLog();
  void setSDKInfo(uint32_t sdkAppId, const std::string& userId);
  void setRoomId(const std::string& roomId);
  void setExtraInfo(uint32_t role, const std::string& deviceName);
  // Cuts the current log file away when it reached the size limit, copies
  // it when an upload is still allowed today, records the new file and
  // tries an upload.
  void recordLogInfo();
  // Upload switch (non-zero: off), uploads per day, log size limit in bytes.
  void setServerConfig(uint32_t offUpload, uint32_t maxUploadCount, uint32_t maxLogSize);
  // The log storage's account (deployment data; a built-in default).
  void setStorageAccount(const log_upload::StorageAccount& account);

  // True when another upload is allowed today (UTC); resets the day's count
  // on a new day.
  bool hasUploadTimes();
  // True when `utcSeconds` is positive and falls on the current UTC day.
  static bool isDateInToday(int64_t utcSeconds);
  static std::string getPlatformName() { return "ios"; }
  // Made only of [A-Za-z0-9._-], no leading dot, no "..", at most 64 bytes:
  // ids from the host become file names, multipart names and object keys.
  static std::string SafeName(const std::string& text);

  // Test hooks. Each waits until the looper ran what was posted before.
  Info infoForTesting();
  std::map<int32_t, std::vector<ZVCLogSDKInfo>> recordsForTesting();
  void flushForTesting();

  ~ZVCLogUploader();
  ZVCLogUploader(const ZVCLogUploader&) = delete;
  ZVCLogUploader& operator=(const ZVCLogUploader&) = delete;

 private:
  ZVCLogUploader();

  void post(std::function<void()> task);
  void loadConfig();
  void storageConfig();  // call with mutex_ held
  bool hasUploadTimesLocked();
  void addRecordInternal(ZVCLogSDKInfo info);
  void tryUploadLogInternal();
  // One app id: sign, pack, upload, report. True on success.
  bool uploadAppId(int32_t appId, std::vector<ZVCLogSDKInfo>& list);
  bool compressFile(ZVCLopUploaderParam& param, std::vector<ZVCLogSDKInfo>& list);
  // Deletes `path` when it resolves to a file inside the log folder.
  static void deleteLogCopy(const std::string& path);
  static bool insideLogFolder(const std::string& path);

  std::shared_ptr<ZVCIOLooper> looper_;
  std::shared_ptr<CKIVOHttpSendRecv> sender_;

  std::mutex mutex_;
  Info info_;                                              // guarded by mutex_
  log_upload::StorageAccount account_;                     // guarded by mutex_
  std::map<int32_t, std::vector<ZVCLogSDKInfo>> records_;  // guarded by mutex_; written on the looper
  std::string last_suffix_time_;                           // guarded by mutex_
  int suffix_counter_ = 1;                                 // guarded by mutex_
};

}  // namespace zvmorvik
