// Built-in environment profiles (all on loopback) and the JSON override.
#include "net/env/zv_env_profile.h"

#include <cstring>

#include "net/json/json.h"

namespace zvmorvik {

namespace {

using EnvType = ZVEnvProfile::EnvType;

// Placeholder access public key, the same in every built-in kind: the
// compressed P-256 point whose x coordinate is SHA-256 of the text "kivo
// placeholder access key" followed by one zero byte. It lies on the curve,
// and nobody knows its private half; a deployment overrides it through
// "kivo_env"/"access_public_key".
constexpr char kAccessPublicKey[] =
    "028125F9A95532410DFDFF524873F8A5EAD5C5BB2910D9098F0C0973E8FE7C3007";

// Loopback stand-ins for the servers of each deployment, as address
// literals so that resolving them never asks a name server. 127.1.<kind>.<n>
// stays clear of the per-test addresses (127.0.x.y) that tests bind.
// Default (also CUSTOM's starting point).
constexpr char kDefaultAccessIp1[] = "127.1.0.1";
constexpr char kDefaultAccessIp2[] = "127.1.0.2";
constexpr char kDefaultQueryHost[] = "127.1.0.15";
constexpr char kDefaultAccelerateHost[] = "127.1.0.3";
constexpr char kDefaultEndReport[] = "https://127.1.0.4";
constexpr char kDefaultSpeedTest[] = "https://127.1.0.5";
constexpr char kLogServer[] = "https://127.1.0.6";
// Filled by the log uploader: bucket, then four path parts. The bucket
// prefix makes a name under "localhost" that only a name server could
// answer: tests of the uploader override "log_env"/"vesk_url".
constexpr char kLogStoragePattern[] = "https://%s.localhost/files/v2/%s/%s/%s/%s";
constexpr char kServerConfigUrl[] = "https://127.1.0.7/morviksvrcfg/ios/serverconfig_en.zip";
constexpr char kDataReportDomain[] = "http://127.1.0.8/";
constexpr char kPublicWebHost[] = "127.1.0.9";
constexpr char kDefaultProxy[] = "https://127.1.0.10";
constexpr const char* kDataReportAccess[] = {"127.1.0.11", "127.1.0.12", "127.1.0.13",
                                             "127.1.0.14"};
// Development and Experience share one IPv6 test address.
constexpr char kTestAccessIp6[] = "::1";
constexpr char kDevelopmentAccessIp[] = "127.1.1.1";
constexpr char kDevelopmentQueryHost[] = "127.1.1.2";
constexpr char kDevelopmentAccelerateHost[] = "127.1.1.3";
constexpr char kTestEndReport[] = "https://127.1.1.4";
constexpr char kTestProxy[] = "https://127.1.1.5";
constexpr char kExperienceAccessIp[] = "127.1.2.1";
constexpr char kExperienceQueryHost[] = "127.1.2.2";
constexpr char kExperienceTestQueryHost[] = "127.1.2.3";
constexpr char kPstnAccessIp1[] = "127.1.3.1";
constexpr char kPstnAccessIp2[] = "127.1.3.2";
constexpr char kPstnQueryHost[] = "127.1.3.3";
constexpr char kOldAccessIp1[] = "127.1.4.1";
constexpr char kOldAccessIp2[] = "127.1.4.2";
constexpr char kOldQueryHost[] = "127.1.4.3";
// GDPR (international).
constexpr char kIntlAccessIp1[] = "127.1.5.1";
constexpr char kIntlAccessIp2[] = "127.1.5.2";
constexpr char kIntlQueryHost[] = "127.1.5.3";
constexpr char kIntlAccelerateHost[] = "127.1.5.4";
constexpr char kIntlEndReportHost[] = "127.1.5.5";
constexpr char kIntlSpeedTest[] = "https://127.1.5.6";
constexpr char kIntlLogServer[] = "https://127.1.5.7";
constexpr char kIntlStorageBucket[] = "https://127.1.5.8";
constexpr char kIntlDataReportDomain[] = "http://127.1.5.9/";
constexpr char kIntlProxy[] = "https://127.1.5.10";
constexpr const char* kIntlDataReportAccess[] = {"127.1.5.11", "127.1.5.12", "127.1.5.13",
                                                 "127.1.5.14"};
constexpr char kIntlPing1[] = "127.1.5.15";
constexpr char kIntlPing2[] = "127.1.5.16";
// The live-transcoding service; the test endpoint serves Development.
constexpr char kLiveTranscodingUrl[] = "https://127.1.0.16/v3/liveinterface/";
constexpr char kLiveTranscodingTestUrl[] = "https://127.1.1.6/v3/liveinterface/";
constexpr char kLivePushDomainSuffix[] = ".livepush.localhost";

// ---- override helpers: take a value only when it is of the expected kind ----

void SetText(json::Value& section, const char* key, std::string& field) {
  json::Value& value = section[key];
  if (value.GetType() == json::StringVal) field = value.ToString();
}

void SetInt(json::Value& section, const char* key, int32_t& field) {
  json::Value& value = section[key];
  if (value.GetType() == json::IntVal) field = value.ToInt();
}

void SetList(json::Value& section, const char* key, std::vector<std::string>& field) {
  json::Value& value = section[key];
  if (value.GetType() != json::ArrayVal) return;
  json::Array array = value.ToArray();
  if (array.size() == 0) return;
  std::vector<std::string> list;
  list.reserve(array.size());
  for (const json::Value& element : array) list.push_back(element.ToString());
  field = std::move(list);
}

}  // namespace

ZVEnvProfile::ZVEnvProfile(EnvType type)
    : kivo_env_(GetKIVOEnvProfile(type)),
      log_env_(GetLogEnvProfile(type)),
      server_config_(GetServerConfigProfile(type)),
      kibana_env_(GetKibanaEnvProfile(type)),
      ping_env_(GetPingEnvProfile(type)),
      proxy_env_(GetProxyEnvProfile(type)) {}

ZVEnvProfile::ZVEnvProfile(const ZVEnvProfile& other) = default;

ZVEnvProfile& ZVEnvProfile::operator=(const ZVEnvProfile& other) {
  if (this != &other) {
    kivo_env_ = other.kivo_env_;
    log_env_ = other.log_env_;
    server_config_ = other.server_config_;
    kibana_env_ = other.kibana_env_;
    ping_env_ = other.ping_env_;
    proxy_env_ = other.proxy_env_;
  }
  return *this;
}

ZVEnvProfile::~ZVEnvProfile() = default;

ZVEnvProfile::KIVOEnvProfile ZVEnvProfile::GetKIVOEnvProfile(EnvType type) {
  KIVOEnvProfile p;
  switch (type) {
    case kDefault:
    case kCustom:
      p.access_ip_list = {kDefaultAccessIp1, kDefaultAccessIp2};
      p.signal_host_name = kDefaultQueryHost;
      p.anycast_host_name = kDefaultAccelerateHost;
      p.end_report_url = kDefaultEndReport;
      break;
    case kDevelopment:
      p.access_ip_list = {kTestAccessIp6, kDevelopmentAccessIp};
      p.signal_host_name = kDevelopmentQueryHost;
      p.anycast_host_name = kDevelopmentAccelerateHost;
      p.end_report_url = kTestEndReport;
      break;
    case kExperience:
      p.access_ip_list = {kTestAccessIp6, kExperienceAccessIp};
      p.signal_host_name = kExperienceQueryHost;
      p.anycast_host_name = kExperienceTestQueryHost;
      p.end_report_url = kTestEndReport;
      break;
    case kPSTN:
      p.access_ip_list = {kPstnAccessIp1, kPstnAccessIp2};
      p.signal_host_name = kPstnQueryHost;
      p.end_report_url = kTestEndReport;
      break;
    case kDefaultOld:
      p.access_ip_list = {kOldAccessIp1, kOldAccessIp2};
      p.signal_host_name = kOldQueryHost;
      p.end_report_url = kDefaultEndReport;
      break;
    case kGDPR:
      p.access_ip_list = {kIntlAccessIp1, kIntlAccessIp2};
      p.signal_host_name = kIntlQueryHost;
      p.anycast_host_name = kIntlAccelerateHost;
      p.end_report_url = std::string("https://") + kIntlEndReportHost;
      p.speed_test_req_url = kIntlSpeedTest;
      p.speed_test_report_url = kIntlSpeedTest;
      p.access_public_key = kAccessPublicKey;
      p.live_transcoding_url = kLiveTranscodingUrl;
      p.live_transcoding_test_url = kLiveTranscodingTestUrl;
      p.live_push_domain_suffix = kLivePushDomainSuffix;
      return p;
    default:
      return p;  // unknown kind: an entirely empty room-server part
  }
  p.access_public_key = kAccessPublicKey;
  p.speed_test_req_url = kDefaultSpeedTest;
  p.speed_test_report_url = kDefaultSpeedTest;
  p.live_transcoding_url = kLiveTranscodingUrl;
  p.live_transcoding_test_url = kLiveTranscodingTestUrl;
  p.live_push_domain_suffix = kLivePushDomainSuffix;
  return p;
}

ZVEnvProfile::LogEnvProfile ZVEnvProfile::GetLogEnvProfile(EnvType type) {
  LogEnvProfile p;
  if (type == kGDPR) {
    p.sign_url = std::string(kIntlLogServer) + "/log/appsign";
    p.vesk_url = kIntlStorageBucket;
    p.report_url = std::string(kIntlLogServer) + "/log/report";
    p.vesk_type = 1;
  } else {
    p.sign_url = std::string(kLogServer) + "/log/appsign.php";
    p.vesk_url = kLogStoragePattern;
    p.report_url = std::string(kLogServer) + "/log/report.php";
    p.vesk_type = 0;
  }
  return p;
}

ZVEnvProfile::ServerConfigProfile ZVEnvProfile::GetServerConfigProfile(EnvType type) {
  ServerConfigProfile p;
  p.url = type == kGDPR ? std::string(kIntlStorageBucket) + "/morviksvrcfg/ios/serverconfig_en.zip"
                        : std::string(kServerConfigUrl);
  return p;
}

ZVEnvProfile::KibanaEnvProfile ZVEnvProfile::GetKibanaEnvProfile(EnvType type) {
  KibanaEnvProfile p;
  if (type == kGDPR) {
    p.domain = kIntlDataReportDomain;
    p.access_ip_list.assign(std::begin(kIntlDataReportAccess), std::end(kIntlDataReportAccess));
  } else {
    p.domain = kDataReportDomain;
    p.access_ip_list.assign(std::begin(kDataReportAccess), std::end(kDataReportAccess));
  }
  return p;  // the anycast IP is empty in every built-in kind
}

ZVEnvProfile::PingEnvProfile ZVEnvProfile::GetPingEnvProfile(EnvType type) {
  PingEnvProfile p;
  switch (type) {
    case kDefaultOld:
      p.ip_list = {kOldAccessIp1, kOldAccessIp2, kOldQueryHost, kPublicWebHost};
      break;
    case kGDPR:
      p.ip_list = {kIntlPing1, kIntlPing2, kIntlQueryHost, kIntlEndReportHost};
      break;
    default:
      p.ip_list = {kDefaultAccessIp1, kDefaultAccessIp2, kDefaultQueryHost, kPublicWebHost};
      break;
  }
  return p;
}

ZVEnvProfile::ProxyEnvProfile ZVEnvProfile::GetProxyEnvProfile(EnvType type) {
  ProxyEnvProfile p;
  if (type == kDevelopment) {
    p.domain = kTestProxy;
  } else if (type == kGDPR) {
    p.domain = kIntlProxy;
  } else {
    p.domain = kDefaultProxy;
  }
  p.sdk_app_id = 0;
  return p;
}

std::string ZVEnvProfile::EnvToString(EnvType type) {
  switch (type) {
    case kDefault: return "default";
    case kDevelopment: return "Development";
    case kExperience: return "Experience";
    case kPSTN: return "PSTN";
    case kDefaultOld: return "default_old";
    case kGDPR: return "GDPR";
    case kCustom: return "CUSTOM";
  }
  return "Unknown";
}

bool ZVEnvProfile::StringToEnv(const std::string& name, EnvType& out) {
  static const EnvType kBuiltIn[] = {kDefault, kDevelopment, kExperience,
                                     kPSTN,    kDefaultOld,  kGDPR};
  for (EnvType type : kBuiltIn) {
    if (name == EnvToString(type)) {
      out = type;
      return true;
    }
  }
  out = kCustom;
  return true;
}

bool ZVEnvProfile::ModifyEnv(ZVEnvProfile& profile, const char* text) {
  if (text == nullptr || text[0] == '\0') return false;
  json::Value root = json::Deserialize(text);
  if (root.IsNull()) return false;

  json::Value kivo = root["kivo_env"];
  KIVOEnvProfile& k = profile.kivo_env_;
  SetList(kivo, "access_ip", k.access_ip_list);
  SetText(kivo, "access_host", k.signal_host_name);
  SetText(kivo, "anycast_domain", k.anycast_host_name);
  SetText(kivo, "access_public_key", k.access_public_key);
  if (!kivo["access_public_key"].IsNull() && kivo["access_public_key"].GetType() != json::StringVal) {
    // A key of another type is a bad key, not a missing one: keeping the
    // built-in key would send the query to a service that cannot read it.
    // Key agreement fails on this text at once.
    k.access_public_key = "not a key";
  }
  SetText(kivo, "end_report", k.end_report_url);
  json::Value speed_test = kivo["speed_test"];
  if (speed_test.GetType() == json::ObjectVal) {
    SetText(speed_test, "req_url", k.speed_test_req_url);
    SetText(speed_test, "report_url", k.speed_test_report_url);
  }
  json::Value live = kivo["live_transcoding"];
  if (live.GetType() == json::ObjectVal) {
    SetText(live, "url", k.live_transcoding_url);
    SetText(live, "test_url", k.live_transcoding_test_url);
    SetText(live, "push_domain_suffix", k.live_push_domain_suffix);
  }

  json::Value log = root["log_env"];
  SetText(log, "sign_url", profile.log_env_.sign_url);
  SetText(log, "vesk_url", profile.log_env_.vesk_url);
  SetText(log, "report_url", profile.log_env_.report_url);
  SetInt(log, "vesk_upload_type", profile.log_env_.vesk_type);

  json::Value server_config = root["server_config"];
  if (server_config["path_ios"].IsNull()) {
    SetText(server_config, "path", profile.server_config_.url);
  } else {
    SetText(server_config, "path_ios", profile.server_config_.url);
  }

  json::Value kibana = root["kibana_env"];
  SetText(kibana, "domain", profile.kibana_env_.domain);
  SetText(kibana, "anycast_ip", profile.kibana_env_.anycast_ip);
  SetList(kibana, "access_ip", profile.kibana_env_.access_ip_list);

  json::Value ping = root["ping_env"];
  SetList(ping, "ip_list", profile.ping_env_.ip_list);

  json::Value proxy = root["proxy_env"];
  SetText(proxy, "domain", profile.proxy_env_.domain);
  SetInt(proxy, "sdk_appid", profile.proxy_env_.sdk_app_id);
  return true;
}

}  // namespace zvmorvik
