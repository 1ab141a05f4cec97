/*
 * Keeps the settings in force as an immutable JSON tree behind a shared pointer and refreshes it
 * from the server. A getter goes through checkConfig, which loads the local documents once and
 * starts a download when the stored due time has passed. The response comes back through
 * FinishUpdate to parseServerResponse, which deciphers and unpacks it, and parseServerConfig swaps
 * in the new tree. The is_updating_ flag spans that whole path: it admits one download at a time,
 * lets parseServerConfig move the due time, and holds back the destructor.
 */
#include "net/config/zvc_config_center.h"

#include <json/reader.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/json/jsoncpp_parse.h"
#include "base/log/zvc_log.h"
#include "net/config/zvc_config_archive.h"
#include "net/config/zvc_config_crypto.h"
#include "net/env/zv_global_env_config.h"
#include "net/https/https_client.h"
#include "platform/app_directories.h"
#include "platform/data_root.h"
#include "platform/user_defaults.h"

// The log lines of the center carry its own name as their source file.
#define CC_LOG(level, ...) zvf_log(level, "ZVCConfigCenter", __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {
namespace {

// Holds the moment from which the next download is due, in seconds since the epoch, not the moment
// of the last one.
constexpr char kUpdateTimeKey[] = "ZVCConfigCenter_Update_Time";
// Holds the server's Last-Modified text unchanged, to be sent back as If-Modified-Since.
constexpr char kLastModifyKey[] = "ZVCConfigCenter_Last_Modify_Time";
constexpr char kArchiveName[] = "serverconfig_dec.zip";
constexpr char kConfigName[] = "serverconfig.txt";
constexpr double kDaySeconds = 86400.0;
constexpr int kDownloadTimeoutS = 15;
// A configuration document is a few kilobytes; anything near this is not one.
constexpr size_t kMaxConfigSize = 16 * 1024 * 1024;

// Must stay valid under the strict JSON reader used by parseServerConfig. A later document
// replaces the whole AppIDConfig and is not merged with this one, so a key found only here is
// absent once another document is in force.
constexpr char kBuiltInConfig[] = R"({
  "version": 3,
  "UpdateFrequency": 1,
  "AppIDConfig": {
    "Global": {
      "DataReport": {"UserPortrait": 0},
      "DNSWhiteList": {"InfoList": ["kivo.local", "kivo-edge.local"]},
      "Audio": {
        "RTC_JitterCycle": 240,
        "LIVE_JitterCycle": 500,
        "LoadingThreshold": 800,
        "SmoothModeAdjust": 300,
        "SmoothAdjust": 10,
        "BlockThreshold": 100,
        "RtcPlayHungryTimeThreshold": 20,
        "SmoothSpeed": 1.2
      },
      "Network": {
        "EnableRouteOptimize": 0,
        "RouteSamplingMaxCount": 0,
        "QualityDataCacheCount": 0,
        "NACKRetryCnt": 8,
        "AccRetryCountWithoutSecret": 0
      },
      "QUICMode": {"Live": 2, "LinkMain": 2, "LinkSub": 2, "RTC": 2, "AVRoom": 0},
      "HEVCConfig": {
        "Encoder": {"BlackConfig": {"InfoList": []}},
        "Decoder": {"BlackConfig": {"InfoList": []}}
      }
    }
  }
})";

std::mutex& KeyPathMutex() {
  static std::mutex m;
  return m;
}
// Hands out a reference to shared state, so callers hold KeyPathMutex for as long as they use it.
std::string& KeyPathOverride() {
  static auto* path = new std::string;  // never destroyed
  return *path;
}

// Wall-clock time, because the due time it is compared with is stored and must still make sense
// after a restart.
double NowSeconds() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// A member of an object value; null for anything else.
const Json::Value& Member(const Json::Value& v, const std::string& key) {
  static const Json::Value& kNull = *new Json::Value;  // never destroyed
  // Answering null for a non-object lets lookups be chained without checks: a missing level simply
  // passes null down to the last one. The result refers into v, so v must outlive it.
  if (!v.isObject()) return kNull;
  const Json::Value* found = v.find(key.data(), key.data() + key.size());
  return found != nullptr ? *found : kNull;
}

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  // An empty file counts as read: the insertion then marks ss as failed, not the input stream, and
  // out becomes an empty string, which the JSON parser refuses. On failure out is left untouched.
  if (in.bad()) return false;
  out = ss.str();
  return true;
}

// Writes `data` to `path` through a temporary file renamed into place.
bool WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& data) {
  // Per process: two processes on one data folder never write one file.
  std::string temp = path + ".tmp." + std::to_string(::getpid());
  {
    // The inner block closes the stream before the rename below.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // Flushing before the test brings out errors that buffering would hide, such as a full disk,
    // while the old file is still in place.
    out.flush();
    if (!out) {
      out.close();
      ::unlink(temp.c_str());
      return false;
    }
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// Path and host of a URL "scheme://[user@]host[:port]/path?query#fragment".
void SplitUrl(const std::string& url, std::string& host, std::string& path) {
  host.clear();
  path.clear();
  size_t scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t authority_end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, authority_end == std::string::npos
                                                ? std::string::npos
                                                : authority_end - start);
  // Searches from the right, so an '@' inside the user part does not end up in the host.
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  // A bracketed IPv6 host contains colons itself, so it is cut at the closing bracket instead of
  // the first colon. The brackets are not kept.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  // When the authority is ended by '?' or '#', or by the end of the text, the path stays empty.
  if (authority_end != std::string::npos && url[authority_end] == '/') {
    size_t path_end = url.find_first_of("?#", authority_end);
    path = url.substr(authority_end, path_end == std::string::npos ? std::string::npos
                                                                    : path_end - authority_end);
  }
}

// NSString-like leading-number reads of a text value.
int64_t TextToLong(const std::string& s) {
  // Reads as far as the digits go: "12abc" gives 12, and text without a leading number gives 0.
  // Values out of range stop at the int64 limits.
  const char* p = s.c_str();
  while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
  errno = 0;
  long long v = std::strtoll(p, nullptr, 10);
  return errno == ERANGE ? (v < 0 ? INT64_MIN : INT64_MAX) : static_cast<int64_t>(v);
}

}  // namespace

ZVCConfigCenter* ZVCConfigCenter::shareInstance() {
  // As the instance is never deleted, the raw pointer captured by a download stays valid however
  // late the response arrives.
  static ZVCConfigCenter* instance = new ZVCConfigCenter();
  return instance;
}

// Starts with an empty object rather than a null pointer, so getters can dereference the
// configuration before anything is loaded.
ZVCConfigCenter::ZVCConfigCenter()
    : app_id_config_(std::make_shared<const Json::Value>(Json::objectValue)) {}

// The download callback holds a raw pointer to this object. Clearing is_updating_ is the last
// thing FinishUpdate does with it, so the members may go once the flag is down.
ZVCConfigCenter::~ZVCConfigCenter() {
  while (is_updating_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

const char* ZVCConfigCenter::BuiltInConfig() { return kBuiltInConfig; }

void ZVCConfigCenter::setPrivateKeyPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(KeyPathMutex());
  KeyPathOverride() = path;
}

std::string ZVCConfigCenter::privateKeyPath() {
  {
    std::lock_guard<std::mutex> lock(KeyPathMutex());
    if (!KeyPathOverride().empty()) return KeyPathOverride();
  }
  const std::string root = kivo::platform::DataRoot();
  return root.empty() ? std::string() : root + "/Keys/serverconfig.key";
}

std::string ZVCConfigCenter::appID() {
  std::lock_guard<std::mutex> lock(mutex_);
  return app_id_;
}

void ZVCConfigCenter::setAppID(const std::string& app_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  app_id_ = app_id;
}

std::string ZVCConfigCenter::userId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return user_id_;
}

void ZVCConfigCenter::setUserId(const std::string& user_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  user_id_ = user_id;
}

Json::Value ZVCConfigCenter::appIDConfig() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Copies the whole tree while the lock is held. The single-value getters copy only the shared
  // pointer under the lock.
  return *app_id_config_;
}

Json::Value ZVCConfigCenter::getCloudConfig(const std::string& module, const std::string& key) {
  checkConfig();
  std::shared_ptr<const Json::Value> config;
  std::string app_id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Configuration and app ID are taken under one lock, so they belong to the same moment. The
    // tree is never changed after publication, so it can be searched without the lock.
    config = app_id_config_;
    app_id = app_id_;
  }
  const Json::Value& value = Member(Member(Member(*config, app_id), module), key);
  // Only null falls back to "Global"; a stored 0, false or empty text is an answer. With just the
  // built-in document, app "1001" asking for "Audio" and "SmoothSpeed" finds no section of its own
  // and gets the global 1.2.
  if (!value.isNull()) return value;
  return getGlobalConfig(module, key);
}

Json::Value ZVCConfigCenter::getGlobalConfig(const std::string& module, const std::string& key) {
  std::shared_ptr<const Json::Value> config;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    config = app_id_config_;
  }
  // The value is copied out while the local pointer still keeps the tree alive, even if a download
  // replaces it meanwhile.
  return Member(Member(Member(*config, "Global"), module), key);
}

Json::Value ZVCConfigCenter::getCloudConfigString(const std::string& module,
                                                  const std::string& key) {
  return getCloudConfig(module, key);
}

float ZVCConfigCenter::getCloudConfigDouble(const std::string& module, const std::string& key) {
  Json::Value v = getCloudConfig(module, key);
  if (v.isNumeric()) return v.asFloat();
  // Reads the leading number of the text, so "1.5x" gives 1.5, and text without one gives 0 rather
  // than -1.
  if (v.isString()) return std::strtof(v.asCString(), nullptr);
  return -1.0f;
}

int64_t ZVCConfigCenter::getCloudConfigLong(const std::string& module, const std::string& key) {
  Json::Value v = getCloudConfig(module, key);
  if (v.isInt64()) return v.asInt64();
  if (v.isBool()) return v.asBool() ? 1 : 0;
  if (v.isUInt64()) return static_cast<int64_t>(v.asUInt64());
  if (v.isDouble()) {
    double d = v.asDouble();
    // Converting NaN or a value outside int64 would be undefined, so NaN becomes 0 and the bounds
    // sit just inside the limits of about 9.22e18. Other fractions are cut toward zero: 2.7 gives
    // 2 and -2.7 gives -2.
    if (d != d) return 0;
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  if (v.isString()) return TextToLong(v.asString());
  return -1;
}

bool ZVCConfigCenter::getHostInDNSWhiteList(const std::string& host) {
  Json::Value list = getGlobalConfig("DNSWhiteList", "InfoList");
  if (!list.isArray() || host.empty()) return false;
  for (const Json::Value& item : list) {
    if (!item.isString()) continue;
    std::string domain = item.asString();
    // A leading dot is optional in the list: ".kivo.local" is treated like "kivo.local".
    if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
    // An empty domain has to be skipped, because the suffix test below would accept it for every
    // host that ends in a dot.
    if (domain.empty()) continue;
    if (host == domain) return true;
    // Only whole labels count: "a.kivo.local" is under "kivo.local",
    // "evilkivo.local" is not.
    if (host.size() > domain.size() &&
        host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
        host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

Json::Value ZVCConfigCenter::getH265BlackConfigList(const std::string& codec) {
  checkConfig();
  // Looks only in the "Global" section; a list stored under the app's own ID is not consulted.
  Json::Value hevc = getGlobalConfig("HEVCConfig", codec);
  if (hevc.isNull()) return Json::Value(Json::arrayValue);
  const Json::Value& black = Member(hevc, "BlackConfig");
  return Member(black, "InfoList");
}

void ZVCConfigCenter::checkConfig() {
  // The second test under the lock keeps a thread that waited here from loading again. The flag is
  // raised only after loadConfig returns, so whoever sees it set finds a loaded configuration. The
  // lock is not mutex_, which parseServerConfig takes itself and which would deadlock here.
  if (!is_loaded_.load()) {
    std::lock_guard<std::mutex> lock(load_mutex_);
    if (!is_loaded_.load()) {
      loadConfig();
      is_loaded_.store(true);
    }
  }
  // Comes after the load, since loading later could put the older cached document over a freshly
  // downloaded one.
  if (needUpdate()) updateServerConfig();
}

void ZVCConfigCenter::loadConfig() {
  const std::string built_in = kBuiltInConfig;
  // The order gives the cached document precedence. If it is missing, does not parse or has no
  // "AppIDConfig", the built-in settings stay in force.
  parseServerConfig(&built_in);
  const std::string docs = kivo::platform::DocumentsDirectory();
  std::string cached;
  if (!docs.empty() && ReadFile(docs + "/" + kConfigName, cached)) parseServerConfig(&cached);
}

bool ZVCConfigCenter::needUpdate() {
  if (is_updating_.load()) return false;
  // With nothing stored the due time is 0, so the first check on a new installation starts a
  // download.
  double due = kivo::platform::UserDefaults::Standard().GetDouble(kUpdateTimeKey).value_or(0.0);
  return NowSeconds() > due;
}

void ZVCConfigCenter::updateServerConfig() {
  bool expected = false;
  // needUpdate reads the flag without claiming it, so several threads can arrive here together;
  // the exchange lets one of them through.
  if (!is_updating_.compare_exchange_strong(expected, true)) return;  // one download at a time

  kivo::net::HttpsRequest request;
  request.method = "GET";
  request.url = ZVGlobalEnvConfig::curEnvServerConfigUrl();
  request.timeout_s = kDownloadTimeoutS;
  const std::string proxy_domain = ZVGlobalEnvConfig::curEnvProxyDomain();
  const int proxy_app_id = ZVGlobalEnvConfig::curEnvProxySDKAppId();
  // Takes the proxy route only when both its ID and its domain are set. The URL is rebuilt from
  // the proxy domain and the original path, and the original host travels in a header.
  if (proxy_app_id != 0 && !proxy_domain.empty()) {
    std::string host, path;
    SplitUrl(request.url, host, path);
    request.url = proxy_domain + path;
    request.headers.emplace_back("X-Kivo-Real-Host", host);
    request.headers.emplace_back("X-Kivo-Sdkappid", std::to_string(proxy_app_id));
  }
  std::optional<std::string> last =
      kivo::platform::UserDefaults::Standard().GetString(kLastModifyKey);
  // Makes the request conditional, so an unchanged document is answered with a bare 304.
  if (last && !last->empty()) request.headers.emplace_back("If-Modified-Since", *last);

  // From here on is_updating_ stays set until the callback has run FinishUpdate.
  kivo::net::HttpsClient::Shared().Start(std::move(request),
                                         [this](kivo::net::HttpsResponse& response) {
                                           FinishUpdate(response.status, response.curl_code,
                                                        response.body, response.headers);
                                         });
}

void ZVCConfigCenter::FinishUpdate(long status, int transfer_code, const std::vector<uint8_t>& body,
                                   const std::map<std::string, std::string>& headers) {
  CC_LOG(kLevelInfo, "ZVCConfigCenter updateServerConfig statusCode == %u",
         static_cast<unsigned>(status));
  auto& defaults = kivo::platform::UserDefaults::Standard();
  if (transfer_code == 0 && status == 304) {
    CC_LOG(kLevelInfo, "ZVCConfigCenter updateServerConfig return 304(code), update time.");
    // A 304 brings no document and hence no "UpdateFrequency", so the next check is set one day
    // ahead. After a 200 the due time comes from parseServerConfig instead, and other outcomes
    // leave it as it was.
    defaults.SetDouble(kUpdateTimeKey, NowSeconds() + kDaySeconds);
  } else if (transfer_code == 0 && status == 200) {
    // Last-Modified is remembered only for a document now in force, so a
    // failed update is fetched again instead of being answered with 304.
    if (parseServerResponse(&body)) {
      std::string last_modified;
      for (const auto& [name, value] : headers) {
        // HTTP header names are case-insensitive, while the map compares them exactly, hence the
        // scan instead of a lookup.
        if (strcasecmp(name.c_str(), "Last-Modified") == 0) last_modified = value;
      }
      if (last_modified.empty()) {
        // Drops the date of the previous document, which would otherwise be sent as if it
        // described the new one.
        defaults.Remove(kLastModifyKey);
      } else {
        defaults.SetString(kLastModifyKey, last_modified);
      }
    }
  }
  // Has to be the last step: parseServerConfig needs the flag still set to schedule the next
  // check, and the destructor may finish as soon as it is cleared.
  is_updating_.store(false);
}

bool ZVCConfigCenter::parseServerResponse(const std::vector<uint8_t>* data) {
  if (data == nullptr) {
    CC_LOG(kLevelError, "ZVCConfigCenter parseServerResponse error, data is nil");
    return false;
  }
  // The key is loaded anew for each response, so a path set by setPrivateKeyPath takes effect with
  // the next download.
  ConfigPrivateKey key = LoadConfigPrivateKey(privateKeyPath());
  if (!key) {
    CC_LOG(kLevelError, "ZVCConfigCenter parseServerResponse error, no private key");
    return false;
  }
  std::optional<std::vector<uint8_t>> plain = DecipherConfigBlocks(key.get(), *data);
  if (!plain) {
    CC_LOG(kLevelError, "ZVCConfigCenter parseServerResponse error, decrypt fail!");
    return false;
  }
  const std::string docs = kivo::platform::DocumentsDirectory();
  // The download lies under a temporary name until its configuration
  // parsed: a bad one never replaces the last good archive.
  const std::string kept = docs + "/" + kArchiveName;
  // Per-process working names: two processes on one data folder each
  // replace the kept files whole, never write into the other's.
  const std::string pid = std::to_string(::getpid());
  const std::string archive = kept + ".new." + pid;
  if (docs.empty() || !WriteFileAtomically(archive, *plain)) {
    ::unlink(archive.c_str());
    CC_LOG(kLevelError, "ZVCConfigCenter parseServerResponse error, writeToFile fail!");
    return false;
  }
  // Only the configuration document is taken from the archive, by its
  // exact name, into a temporary file; it replaces "serverconfig.txt" once
  // it has been parsed.
  const std::string extracted = docs + "/" + kConfigName + ".new." + pid;
  // The unpacked size is limited as well as the name, since a small archive can expand to a very
  // large file.
  ArchiveResult unzipped = ExtractArchiveEntry(archive, kConfigName, extracted, kMaxConfigSize);
  if (unzipped == ArchiveResult::kCannotOpen) {
    ::unlink(archive.c_str());
    CC_LOG(kLevelError, "ZVCConfigCenter parseServerResponse error, archive can't be opened");
    return false;
  }
  std::string text;
  if (unzipped != ArchiveResult::kOk || !ReadFile(extracted, text)) {
    ::unlink(extracted.c_str());
    ::unlink(archive.c_str());
    CC_LOG(kLevelError, "ZVCConfigCenter parseServerResponse can't read data from serverconfig.txt");
    return false;
  }
  // This is the turning point: success puts the new settings in force before either kept file is
  // replaced. On failure both working files go, and the cached document for the next start stays
  // the old one.
  if (!parseServerConfig(&text)) {
    ::unlink(extracted.c_str());
    ::unlink(archive.c_str());
    return false;
  }
  // A failed rename here does not fail the update, because loadConfig reads only the extracted
  // text and never the archive.
  if (::rename(archive.c_str(), kept.c_str()) != 0) ::unlink(archive.c_str());
  if (::rename(extracted.c_str(), (docs + "/" + kConfigName).c_str()) != 0) {
    // In force now, but not cached for the next start: fetch it again.
    ::unlink(extracted.c_str());
    CC_LOG(kLevelError, "ZVCConfigCenter parseServerResponse error, writeToFile fail!");
    // Returning false keeps FinishUpdate from storing the new Last-Modified, so the next request
    // cannot be answered with 304 for a document that was not cached.
    return false;
  }
  CC_LOG(kLevelInfo, "ZVCConfigCenter parseServerResponse success!");
  return true;
}

bool ZVCConfigCenter::parseServerConfig(const std::string* data) {
  if (data == nullptr) {
    CC_LOG(kLevelError, "ZVCConfigCenter parseServerConfig error, configData is nil");
    return false;
  }
  Json::CharReaderBuilder builder;
  // Strict mode refuses comments and other departures from plain JSON, for the local documents as
  // well as the downloaded one.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  Json::Value root;
  std::string errors;
  std::istringstream in(*data);
  if (!kivo::base::ParseJsonCpp(builder, in, &root, &errors)) {
    CC_LOG(kLevelError, "ZVCConfigCenter parseServerConfig error:%s", errors.c_str());
    return false;
  }
  if (!root.isObject()) {
    CC_LOG(kLevelError, "ZVCConfigCenter parseServerConfig error:%s", "top level is not an object");
    return false;
  }
  const Json::Value& app_config = Member(root, "AppIDConfig");
  // A document without "AppIDConfig" still counts as parsed but leaves the settings in force
  // unchanged.
  if (!app_config.isNull()) {
    // The tree is copied before the lock is taken, so readers wait only for the pointer swap.
    // Those already holding the old pointer finish on the old tree.
    auto next = std::make_shared<const Json::Value>(app_config);
    std::lock_guard<std::mutex> lock(mutex_);
    app_id_config_ = std::move(next);
  }
  const Json::Value& frequency = Member(root, "UpdateFrequency");
  // The flag tells a download from the load at start, which must not push the due time ahead
  // without having asked the server. An "UpdateFrequency" of 2 puts the next check 172800 seconds
  // from now.
  if (is_updating_.load() && !frequency.isNull()) {
    int64_t days = 1;
    if (frequency.isInt64()) {
      days = frequency.asInt64();
    } else if (frequency.isNumeric() || frequency.isBool()) {
      // Clamped before the conversion: a value outside int64 (or NaN)
      // would make it undefined.
      const double d = frequency.asDouble();
      // The negated comparison is also true for NaN, which therefore becomes 1. Likewise 0.5 gives
      // 1, 2.9 gives 2 and 5000.5 gives 3650.
      days = !(d >= 1.0) ? 1 : d >= 3650.0 ? 3650 : static_cast<int64_t>(d);
    }
    // Raises an integer 0 or a negative count to one day; otherwise the due time would already
    // have passed and the next check would download again.
    days = std::max<int64_t>(days, 1);
    kivo::platform::UserDefaults::Standard().SetDouble(
        kUpdateTimeKey, NowSeconds() + static_cast<double>(days) * kDaySeconds);
  }
  return true;
}

}  // namespace zvmorvik
