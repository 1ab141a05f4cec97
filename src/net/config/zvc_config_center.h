// ZVCConfigCenter: server-controlled settings. A built-in document, then
// the cached "serverconfig.txt", then (at most once per due time, and only
// when a getter asks) a download that is deciphered, unzipped and put in
// force at once. Getters run on their callers' threads and may be called
// from any thread; the download completes on the HTTPS worker thread. The
// configuration in force is replaced whole, so a reader sees the old or the
// new one, never a mix. Values are JsonCpp values; a null value stands for
// "absent".
#ifndef KIVO_NET_CONFIG_ZVC_CONFIG_CENTER_H_
#define KIVO_NET_CONFIG_ZVC_CONFIG_CENTER_H_

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zvmorvik {

class ZVCConfigCenter {
 public:
  // The process's instance (created once, thread-safe, never destroyed).
  static ZVCConfigCenter* shareInstance();

  // A separate instance over the same persisted state (for tests).
  ZVCConfigCenter();
  // Waits for a download in flight to finish.
  ~ZVCConfigCenter();
  ZVCConfigCenter(const ZVCConfigCenter&) = delete;
  ZVCConfigCenter& operator=(const ZVCConfigCenter&) = delete;

  // appIDConfig[appID][module][key], else the "Global" value; runs
  // checkConfig first.
  Json::Value getCloudConfig(const std::string& module, const std::string& key);
  // appIDConfig["Global"][module][key]; no checkConfig.
  Json::Value getGlobalConfig(const std::string& module, const std::string& key);
  Json::Value getCloudConfigString(const std::string& module, const std::string& key);
  // The value as a number; -1.0 / -1 when absent (or not a number, a
  // boolean or a text).
  float getCloudConfigDouble(const std::string& module, const std::string& key);
  int64_t getCloudConfigLong(const std::string& module, const std::string& key);
  // True when `host` is one of the white list's domains or lies under one
  // of them (suffix on a label boundary, case-sensitive); no checkConfig.
  bool getHostInDNSWhiteList(const std::string& host);
  // The "InfoList" of the HEVC black list of `codec` ("Encoder" or
  // "Decoder"): an empty array when the codec has no entry; the stored
  // value (null when absent) otherwise. Runs checkConfig.
  Json::Value getH265BlackConfigList(const std::string& codec);

  void checkConfig();
  void loadConfig();
  bool needUpdate();
  void updateServerConfig();
  // The deciphering and unpacking of a downloaded body; true when a new
  // document was parsed and put in force. Null data is refused.
  bool parseServerResponse(const std::vector<uint8_t>* data);
  // Parses a document and puts its "AppIDConfig" in force; during a
  // download also schedules the next check from "UpdateFrequency". True
  // when the text was a JSON object. Null data is refused.
  bool parseServerConfig(const std::string* data);

  std::string appID();
  void setAppID(const std::string& app_id);
  std::string userId();
  void setUserId(const std::string& user_id);
  Json::Value appIDConfig();
  bool isLoaded() const { return is_loaded_.load(); }
  bool isUpdating() const { return is_updating_.load(); }

  // The file holding the private RSA key that deciphers downloads (PEM or
  // the one-line base64 PKCS #8 text). Default: <data root>/Keys/
  // serverconfig.key. The key is deployment data and never built in.
  static void setPrivateKeyPath(const std::string& path);
  static std::string privateKeyPath();

  // The built-in document read first on every start.
  static const char* BuiltInConfig();

 private:
  void FinishUpdate(long status, int transfer_code, const std::vector<uint8_t>& body,
                    const std::map<std::string, std::string>& headers);

  std::mutex mutex_;                   // guards the four fields below
  std::string app_id_;
  std::string user_id_;
  std::shared_ptr<const Json::Value> app_id_config_;
  std::mutex load_mutex_;              // one loadConfig at a time
  std::atomic<bool> is_loaded_{false};
  std::atomic<bool> is_updating_{false};
};

}  // namespace zvmorvik

#endif  // KIVO_NET_CONFIG_ZVC_CONFIG_CENTER_H_
