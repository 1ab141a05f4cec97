/*
 * Keeps a persistent list of log files for each app id and uploads them as zips within a daily
 * allowance. recordLogInfo slices or copies the current log on the caller's thread and hands the
 * entry to the looper, where addRecordInternal stores it and starts an upload round. A round takes
 * each app id through signature, zip, upload and report, and clears its entries on success. mutex_
 * guards the settings, counters and records, but is not held during zipping or network exchanges.
 * After construction the lists change only on the looper, so a round can work on a copy.
 */
#include "telemetry/log_uploader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/log/zvc_log.h"
#include "base/logfacade/zvc_log_facade.h"
#include "base/logfacade/zvc_log_utils.h"
#include "base/loop/io_looper.h"
#include "base/loop/location.h"
#include "base/time/zvc_time.h"
#include "net/https/ckivo_http_send_recv.h"
#include "net/json/json.h"

#define UPLOADER_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

namespace {

constexpr int kDefaultMaxUploads = 10;
constexpr int kDefaultMaxLogSize = 10485760;
// Trimming starts at 31 entries and goes down to 25, so a full list is cut by six at once and not
// again on every new recording.
constexpr size_t kTrimAt = 31;
constexpr size_t kTrimTo = 25;
// In bytes. The log suffix and the zip name each contain two such names, at most 128 bytes
// together, which leaves room under the 255-byte limit usual for file names on Linux.
constexpr size_t kMaxNameLength = 64;

int64_t UtcSeconds() { return static_cast<int64_t>(zvf_getutctick() / 1000); }

std::tm LocalTime() {
  const time_t now = static_cast<time_t>(UtcSeconds());
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Returns -1 when the file cannot be examined, which keeps that case apart from an empty file of
// size 0.
int64_t FileSize(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Values outside the int range are stored as a double, which is exact up to 2^53 and so ample for
// times in seconds. ToInt64 reads back either form.
json::Value Number(int64_t v) {
  if (v >= INT_MIN && v <= INT_MAX) return json::Value(static_cast<int>(v));
  return json::Value(static_cast<double>(v));
}

int64_t ToInt64(const json::Value& v) {
  if (v.GetType() == json::UInt64Val) return static_cast<int64_t>(v.ToUInt64());
  if (v.GetType() == json::DoubleVal || v.GetType() == json::FloatVal) return static_cast<int64_t>(v.ToDouble());
  return v.ToInt();
}

}  // namespace

// The object is created on first use and never deleted here, so its looper is not stopped by
// static destruction at exit while other threads may still call in.
ZVCLogUploader* ZVCLogUploader::instance() {
  static std::mutex creation;
  std::lock_guard<std::mutex> lock(creation);
  static ZVCLogUploader* uploader = new ZVCLogUploader();
  return uploader;
}

ZVCLogUploader::ZVCLogUploader()
    : looper_(std::make_shared<ZVCIOLooper>("ZVCLogUploader", false)),
      sender_(std::make_shared<CKIVOHttpSendRecv>()) {
  looper_->Start();
  loadConfig();
}

ZVCLogUploader::~ZVCLogUploader() { looper_->Stop(); }

// Runs the task at once when already on the looper, otherwise queues it. Callers must not hold
// mutex_: the tasks lock it themselves, and an inline run would deadlock on the non-recursive
// mutex.
void ZVCLogUploader::post(std::function<void()> task) {
  if (looper_->IsCurrentThread()) {
    task();
  } else {
    looper_->PostTask(ZV_FROM_HERE, std::move(task));
  }
}

// ---- Settings ----

void ZVCLogUploader::setServerConfig(uint32_t offUpload, uint32_t maxUploadCount, uint32_t maxLogSize) {
  std::lock_guard<std::mutex> lock(mutex_);
  UPLOADER_LOG(kLevelInfo,
               "sdkAppId[%d], roomid[%s], userId[%s], off_upload[%d], max_upload_count[%d], "
               "max_log_size[%d]",
               static_cast<int>(info_.sdkAppId), info_.roomId.c_str(), info_.userId.c_str(),
               static_cast<int>(offUpload), static_cast<int>(maxUploadCount), static_cast<int>(maxLogSize));
  // Changes memory only; the values reach the disk with the next storageConfig call, after a
  // recording or an upload round.
  info_.offUpload = offUpload != 0 ? 1 : 0;
  info_.maxUploadCount = maxUploadCount;
  info_.maxLogSize = maxLogSize;
}

void ZVCLogUploader::setSDKInfo(uint32_t sdkAppId, const std::string& userId) {
  std::lock_guard<std::mutex> lock(mutex_);
  UPLOADER_LOG(kLevelInfo, "info.sdkAppId[%d], sdkAppId[%d], info.userId[%s], userId[%s]",
               static_cast<int>(info_.sdkAppId), static_cast<int>(sdkAppId), info_.userId.c_str(), userId.c_str());
  // Applies to later recordings. Entries already recorded carry their own copy of the ids and stay
  // under their old app id.
  info_.sdkAppId = sdkAppId;
  info_.userId = userId;
}

void ZVCLogUploader::setRoomId(const std::string& roomId) {
  std::lock_guard<std::mutex> lock(mutex_);
  info_.roomId = roomId;
}

void ZVCLogUploader::setExtraInfo(uint32_t role, const std::string& deviceName) {
  // Any role other than 20 or 21 gives an empty text, which also replaces a role set earlier.
  const char* text = role == 20 ? "Anchor" : (role == 21 ? "Audience" : "");
  std::lock_guard<std::mutex> lock(mutex_);
  UPLOADER_LOG(kLevelInfo, "info.role[%s], role[%s], info.device_name[%s] device_name[%s]", info_.role.c_str(),
               text, info_.deviceName.c_str(), deviceName.c_str());
  info_.role = text;
  info_.deviceName = deviceName;
}

void ZVCLogUploader::setStorageAccount(const log_upload::StorageAccount& account) {
  std::lock_guard<std::mutex> lock(mutex_);
  // uploadAppId copies the account when it starts on an app id, so a change made during an upload
  // takes effect with the next one.
  account_ = account;
}

// ---- Allowance ----

bool ZVCLogUploader::isDateInToday(int64_t utcSeconds) {
  // Days are counted in UTC, not local time: second 86399 belongs to day 0 and 86400 to day 1. A
  // time of 0 stands for no upload yet and is never today.
  return utcSeconds > 0 && utcSeconds / 86400 == UtcSeconds() / 86400;
}

bool ZVCLogUploader::hasUploadTimes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return hasUploadTimesLocked();
}

// The caller must hold mutex_. This is more than a query: on the first call of a new day it resets
// the counter. With a maximum of 10 and 10 uploads made yesterday, uploadedTimes becomes 0 and the
// answer is true.
bool ZVCLogUploader::hasUploadTimesLocked() {
  const int max = static_cast<int>(info_.maxUploadCount);
  if (isDateInToday(info_.lastUploadTime)) return max > info_.uploadedTimes;
  info_.uploadedTimes = 0;
  return max > 0;
}

// ---- Names and paths ----

std::string ZVCLogUploader::SafeName(const std::string& text) {
  // Works byte by byte, so a character of two bytes in UTF-8 becomes two underscores. For example
  // "a/b" gives "a_b", "a..b" gives "a._b" and "../a" gives "_._a".
  std::string out;
  for (char c : text) {
    if (out.size() >= kMaxNameLength) break;
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || c == '.';
    char next = plain ? c : '_';
    // No leading dot and no "..": a name never climbs out of its folder.
    if (next == '.' && (out.empty() || out.back() == '.')) next = '_';
    out += next;
  }
  return out;
}

bool ZVCLogUploader::insideLogFolder(const std::string& path) {
  const std::string folder = ZVCLog::getLogPath();
  if (path.empty() || folder.empty()) return false;
  // realpath resolves symbolic links and "..", so the comparison sees where a path really leads.
  // It returns null for a path that does not exist, and such a file then counts as outside.
  char* realFolder = ::realpath(folder.c_str(), nullptr);
  char* realFile = ::realpath(path.c_str(), nullptr);
  bool inside = false;
  if (realFolder && realFile) {
    const std::string f(realFolder), p(realFile);
    // The slash test stops a mere common prefix from matching: with the folder "/x/log", the file
    // "/x/log2/a" is refused and "/x/log/a" accepted. The folder itself is not inside either.
    inside = p.size() > f.size() + 1 && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/';
  }
  std::free(realFolder);
  std::free(realFile);
  return inside;
}

void ZVCLogUploader::deleteLogCopy(const std::string& path) {
  if (!insideLogFolder(path)) {
    UPLOADER_LOG(kLevelError, "refused to delete a file outside the log folder: %s", path.c_str());
    return;
  }
  ::unlink(path.c_str());
}

// ---- Upload record ----

void ZVCLogUploader::loadConfig() {
  json::Value root = json::Deserialize(readLogConfigFromDisk());
  // An absent or unreadable record leaves the settings and lists as they are; nothing has been
  // cleared yet.
  if (root.GetType() != json::ObjectVal) return;
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
  // The five settings are taken together or not at all: if one key is missing, the current values
  // stay. The file list below is read either way.
  if (root.HasKeys({"offUpload", "maxUploadTimes", "maxLogSize", "uploadedTimes", "lastUploadTime"}) == -1) {
    info_.offUpload = root["offUpload"].ToBool() ? 1 : 0;
    int64_t maxUploads = ToInt64(root["maxUploadTimes"]);
    int64_t maxLogSize = ToInt64(root["maxLogSize"]);
    int64_t uploaded = ToInt64(root["uploadedTimes"]);
    int64_t last = ToInt64(root["lastUploadTime"]);
    if (last < 0) last = 0;
    if (uploaded < 0) uploaded = 0;
    // A stored maximum of 0 is kept and means that no upload is allowed; only a negative one falls
    // back to 10. A log size of 0 falls back as well, since every file would count as too large.
    if (maxUploads < 0) maxUploads = kDefaultMaxUploads;
    if (maxLogSize < 1) maxLogSize = kDefaultMaxLogSize;
    // Capped at INT_MAX because hasUploadTimesLocked casts the maximum to int, where a larger
    // value could turn negative.
    info_.maxUploadCount = static_cast<uint32_t>(std::min<int64_t>(maxUploads, INT_MAX));
    info_.maxLogSize = static_cast<uint32_t>(std::min<int64_t>(maxLogSize, INT_MAX));
    info_.uploadedTimes = static_cast<int>(std::min<int64_t>(uploaded, INT_MAX));
    info_.lastUploadTime = last;
  }
  if (!root.HasKey("uploadFileList")) return;
  const json::Array list = root["uploadFileList"].ToArray();
  for (const json::Value& item : list) {
    json::Value e = item;
    // An entry lacking any of these keys is skipped and the rest still load. Adding a key to this
    // list would therefore drop entries saved before storageConfig wrote it.
    if (e.GetType() != json::ObjectVal ||
        e.HasKeys({"sdkAppId", "userId", "roomId", "role", "deviceName", "fullpath", "needDelLog"}) != -1) {
      continue;
    }
    ZVCLogSDKInfo info;
    info.sdkAppId = static_cast<int32_t>(ToInt64(e["sdkAppId"]));
    info.userId = e["userId"].ToString();
    info.roomId = e["roomId"].ToString();
    info.role = e["role"].ToString();
    info.deviceName = e["deviceName"].ToString();
    info.fullpath = e["fullpath"].ToString();
    info.needDelLog = e["needDelLog"].ToBool();
    records_[info.sdkAppId].push_back(std::move(info));
  }
}

// The caller must hold mutex_, which also keeps the file writes in the order of the changes. The
// whole record is rewritten each time, and its keys must match those loadConfig reads.
void ZVCLogUploader::storageConfig() {
  json::Object root;
  root["offUpload"] = json::Value(info_.offUpload != 0);
  root["maxUploadTimes"] = Number(info_.maxUploadCount);
  root["maxLogSize"] = Number(info_.maxLogSize);
  root["uploadedTimes"] = Number(info_.uploadedTimes);
  root["lastUploadTime"] = Number(info_.lastUploadTime);
  json::Array list;
  for (const auto& [appId, entries] : records_) {
    for (const ZVCLogSDKInfo& e : entries) {
      json::Object item;
      item["sdkAppId"] = Number(e.sdkAppId);
      item["userId"] = json::Value(e.userId);
      item["roomId"] = json::Value(e.roomId);
      item["role"] = json::Value(e.role);
      item["deviceName"] = json::Value(e.deviceName);
      item["fullpath"] = json::Value(e.fullpath);
      item["needDelLog"] = json::Value(e.needDelLog);
      list.push_back(json::Value(std::move(item)));
    }
  }
  root["uploadFileList"] = json::Value(std::move(list));
  writeLogConfigToDisk(json::Serialize(json::Value(std::move(root))));
}

// ---- Recording ----

void ZVCLogUploader::recordLogInfo() {
  ZVCLogSDKInfo entry;
  std::string suffix;
  bool large = false;
  bool allowed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++info_.recordings;
    if (info_.sdkAppId == 0) {
      UPLOADER_LOG(kLevelError, "cutRecordLog error， sdkappid = 0");
      return;
    }
    const int64_t size = FileSize(zvf_log_file_path() ? zvf_log_file_path() : "");
    // A size of -1, for a log that cannot be examined, is not large, so the copy path is taken.
    large = size >= 0 && size >= static_cast<int64_t>(info_.maxLogSize);
    allowed = hasUploadTimesLocked();
    const std::tm tm = LocalTime();
    char time[16];
    std::snprintf(time, sizeof(time), "%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    const std::string room = SafeName(info_.roomId);
    const std::string user = SafeName(info_.userId);
    suffix = "_" + std::string(time) + "_" + std::to_string(info_.sdkAppId) + "_" + room + "_" + user;
    // Keeps names distinct within one second: three recordings at 10:15:30 get a suffix without a
    // number, then "(1)", then "(2)". The next different second sets the counter back to 1.
    if (last_suffix_time_ == time) {
      suffix += "(" + std::to_string(suffix_counter_++) + ")";
    } else {
      suffix_counter_ = 1;
    }
    last_suffix_time_ = time;
    // An id above INT_MAX wraps here, so 3000000000 is kept as -1294967296. uploadAppId casts it
    // back to uint32_t and recovers the original value.
    entry.sdkAppId = static_cast<int32_t>(info_.sdkAppId);
    entry.userId = info_.userId;
    entry.roomId = info_.roomId;
    entry.role = info_.role;
    entry.deviceName = info_.deviceName;
  }
  // A file with no upload left today is not copied: an entry without a
  // file would only be dropped when packed.
  if (!large && !allowed) {
    UPLOADER_LOG(kLevelInfo, "recordLogInfo: no upload left today, nothing recorded");
    return;
  }
  int result = 0;
  // Done after the lock is released, so that slicing or copying a log file does not hold up other
  // threads calling the setters.
  entry.fullpath = large ? ZVCLog::sliceLogFile(suffix, &result) : ZVCLog::copyLogFile(suffix, &result);
  UPLOADER_LOG(kLevelInfo, "fullpath:%s, retOpt:%d", entry.fullpath.c_str(), result);
  if (entry.fullpath.empty()) return;
  // Only a copy may be deleted after its upload. A sliced file is part of the log itself, so it is
  // left in place when its entry goes.
  entry.needDelLog = allowed && !large;
  post([this, entry = std::move(entry)]() mutable { addRecordInternal(std::move(entry)); });
}

void ZVCLogUploader::addRecordInternal(ZVCLogSDKInfo info) {
  if (info.sdkAppId == 0) {
    UPLOADER_LOG(kLevelError, "error task， sdkappid = 0");
    return;
  }
  std::vector<std::string> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& list = records_[info.sdkAppId];
    list.push_back(std::move(info));
    // Trimming: every list of 31 or more keeps its 25 newest; the copies
    // made only for uploading go with their entries.
    for (auto& [appId, entries] : records_) {
      if (entries.size() < kTrimAt) continue;
      // With 31 entries, drop is 6. New entries are appended at the back, so the ones removed from
      // the front are the oldest.
      const size_t drop = entries.size() - kTrimTo;
      for (size_t i = 0; i < drop; ++i) {
        if (entries[i].needDelLog) dropped.push_back(entries[i].fullpath);
      }
      entries.erase(entries.begin(), entries.begin() + static_cast<long>(drop));
    }
    storageConfig();
  }
  // Deletion follows the saved record: if the process stops in between, a leftover file remains,
  // but no saved entry names a file that is already gone.
  for (const auto& path : dropped) deleteLogCopy(path);
  tryUploadLogInternal();
}

// ---- Uploading ----

void ZVCLogUploader::tryUploadLog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++info_.tries;
  }
  post([this] { tryUploadLogInternal(); });
}

// Runs one upload round on the looper. Recording goes on while uploads are switched off; the
// entries then wait here until a later round.
void ZVCLogUploader::tryUploadLogInternal() {
  std::map<int32_t, std::vector<ZVCLogSDKInfo>> work;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (info_.offUpload != 0) return;
    if (!hasUploadTimesLocked()) {
      UPLOADER_LOG(kLevelWarn, "tryUploadLog failure uploaded times(%d) has limited today", info_.uploadedTimes);
      return;
    }
    // Copied so that mutex_ is free during the round. Each app id needs up to three exchanges of
    // up to 75 s, or 225 s, for which the setters would otherwise block.
    work = records_;
  }
  bool any = false;
  int succeeded = 0;
  for (auto& [appId, list] : work) {
    if (list.empty()) continue;
    if (uploadAppId(appId, list)) {
      ++succeeded;
      any = true;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Only this looper changes the lists, so the worked copies replace them.
  records_ = std::move(work);
  // Each app id that succeeded counts as one upload, so failures use up no allowance. The time is
  // set after a failed round too, and the counter goes with that day.
  info_.uploadedTimes += succeeded;
  info_.lastUploadTime = UtcSeconds();
  // Empty lists come from finished uploads, but also from app ids for which compressFile gave up
  // and cleared the entries.
  for (auto it = records_.begin(); it != records_.end();) {
    it = it->second.empty() ? records_.erase(it) : std::next(it);
  }
  storageConfig();
  UPLOADER_LOG(kLevelInfo, "bRet:%d, lastUploadTime:%lld", any ? 1 : 0,
               static_cast<long long>(info_.lastUploadTime));
}

// Handles one app id. The signature comes first because compressFile writes its logKey into the
// description. If a step fails, the entries left in the list stay recorded for the next round; a
// failed report therefore means that the files are uploaded again.
bool ZVCLogUploader::uploadAppId(int32_t appId, std::vector<ZVCLogSDKInfo>& list) {
  ZVCLopUploaderParam param;
  param.sdkAppId = static_cast<uint32_t>(appId);
  log_upload::StorageAccount account;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    account = account_;
  }
  if (!log_upload::reqVeskSign(sender_, param)) {
    UPLOADER_LOG(kLevelError, "tryUploadLog failure reqVeskSign, sdkappid:%d", appId);
    return false;
  }
  if (!compressFile(param, list)) {
    UPLOADER_LOG(kLevelError, "tryUploadLog failure compressFile, sdkappid:%d", appId);
    return false;
  }
  const bool uploaded = log_upload::uploadFile(sender_, param, account);
  ::unlink(param.zipPath.c_str());
  if (!uploaded) {
    UPLOADER_LOG(kLevelError, "tryUploadLog failure uploadFile, sdkappid:%d", appId);
    return false;
  }
  if (!log_upload::report(sender_, param)) {
    UPLOADER_LOG(kLevelError, "tryUploadLog failure report, sdkappid:%d", appId);
    return false;
  }
  UPLOADER_LOG(kLevelInfo, "uploadFile succ, sdkappid:%d, fileurl:%s", appId, param.fileUrl.c_str());
  for (const ZVCLogSDKInfo& e : list) {
    if (e.needDelLog) deleteLogCopy(e.fullpath);
  }
  list.clear();
  return true;
}

// Packs the listed files into one zip and fills the param's names and paths from them. It makes at
// most two attempts, the second with the newer half of the list, and may shorten or clear the
// list; the caller stores that result.
bool ZVCLogUploader::compressFile(ZVCLopUploaderParam& param, std::vector<ZVCLogSDKInfo>& list) {
  int64_t maxLogSize = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    maxLogSize = info_.maxLogSize;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (list.empty()) return false;
    std::string zipName;
    for (size_t i = 0; i < list.size(); ++i) {
      const ZVCLogSDKInfo& e = list[i];
      if (param.userIds.find(e.userId) == std::string::npos || param.userIds.empty()) {
        if (!param.userIds.empty()) param.userIds += " | ";
        param.userIds += e.userId;
      }
      // The first entry gives the zip its name and the description its role and device, even if
      // its own file is then skipped. After halving, the second attempt rebuilds both from the new
      // first entry.
      if (i == 0) {
        const std::tm tm = LocalTime();
        char t[32];
        std::snprintf(t, sizeof(t), "%d%02d%02d_%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
        zipName = std::to_string(e.sdkAppId) + "_" + SafeName(e.roomId) + "_" + SafeName(e.userId) + "_" + t + "_" +
                  getPlatformName();
        param.desc = "platform:" + getPlatformName() + ", sdkver:" + zvf_get_sdk_version() + ", role:" + e.role +
                     ", device_name:" + e.deviceName + ", logkey:" + param.logKey + ", zipname: " + zipName + ".zip";
      }
      // Entries can come from the record on disk, so the path is checked again before its content
      // is packed. A skipped entry stays in the list and is cleared with the others after a
      // successful upload.
      if (!FileExists(e.fullpath) || !insideLogFolder(e.fullpath)) {
        UPLOADER_LOG(kLevelError, "filePath: %s no exists", e.fullpath.c_str());
        continue;
      }
      if (std::find(param.packedPaths.begin(), param.packedPaths.end(), e.fullpath) != param.packedPaths.end()) {
        continue;
      }
      param.packedPaths.push_back(e.fullpath);
      if (!param.fileList.empty()) param.fileList += ",";
      param.fileList += BaseName(e.fullpath);
    }
    // None of the files can be packed, so a later round would fare no better; clearing the list
    // lets the app id drop out of the record.
    if (param.packedPaths.empty()) {
      list.clear();
      return false;
    }
    std::string zipPath;
    if (!compressFileToZip(param.packedPaths, zipName, zipPath)) {
      UPLOADER_LOG(kLevelError, "tryCompressFile == false");
      if (!zipPath.empty()) ::unlink(zipPath.c_str());
      return false;
    }
    param.zipPath = zipPath;
    std::string ext = zipPath.size() >= 3 ? zipPath.substr(zipPath.size() - 3) : "";
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext != "zip" || !FileExists(zipPath)) {
      UPLOADER_LOG(kLevelError, "error zip path: %s", zipPath.c_str());
      return false;
    }
    // The limit is exclusive: a zip of exactly maxLogSize bytes counts as too large.
    if (FileSize(zipPath) < maxLogSize) return true;
    ::unlink(zipPath.c_str());
    // The loop appends to these fields, so what the first attempt left would mix with the second.
    // The description needs no reset because it is assigned anew.
    param.userIds.clear();
    param.packedPaths.clear();
    param.zipPath.clear();
    param.fileList.clear();
    if (attempt == 0) {
      const size_t half = list.size() / 2;
      if (half == 0) {
        UPLOADER_LOG(kLevelError, "error filelist.size == 0");
        return false;
      }
      // Drops the older half: of five entries, two go and the three newest remain for the second
      // attempt.
      list.erase(list.begin(), list.begin() + static_cast<long>(half));
    } else {
      UPLOADER_LOG(kLevelError, "error tryCompressCnt <= 0");
      list.clear();
    }
  }
  return false;
}

// ---- Test hooks ----

void ZVCLogUploader::flushForTesting() {
  // On the looper itself, waiting for a task queued behind the current one could not succeed
  // before the time-out.
  if (looper_->IsCurrentThread()) return;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  looper_->PostTask(ZV_FROM_HERE, [&] {
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  cv.wait_for(lock, std::chrono::seconds(120), [&] { return done; });
}

ZVCLogUploader::Info ZVCLogUploader::infoForTesting() {
  // Flushes before taking the lock, because the queued tasks need mutex_ to finish.
  flushForTesting();
  std::lock_guard<std::mutex> lock(mutex_);
  return info_;
}

std::map<int32_t, std::vector<ZVCLogSDKInfo>> ZVCLogUploader::recordsForTesting() {
  flushForTesting();
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

}  // namespace zvmorvik
