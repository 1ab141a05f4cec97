// ZVEnvProfile: the complete set of server endpoints of one deployment of
// the room service, in six parts. A plain value: no locks; the process-wide
// current profile lives in ZVGlobalEnvConfig, which every component reads.
//
// Built-in contents are deployment data. Every built-in kind points at
// loopback (127.0.0.0/8 and ::1 address literals; the log storage pattern
// under "localhost"), so nothing built in can reach outside the machine; a
// real deployment, and the local room service, replace the endpoints with a
// JSON override (ZVGlobalEnvConfig::setGlobalEnv). The
// built-in access public key is a placeholder: a valid compressed P-256
// point derived from a public seed, whose private half nobody holds. The
// room service writes its own public key into the override it hands to
// clients; no private key is ever part of this code.
#ifndef KIVO_NET_ENV_ZV_ENV_PROFILE_H_
#define KIVO_NET_ENV_ZV_ENV_PROFILE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace zvmorvik {

class ZVEnvProfile {
 public:
  enum EnvType : int32_t {
    kDefault = 0,
    kDevelopment = 1,
    kExperience = 2,
    kPSTN = 3,
    kDefaultOld = 4,
    kGDPR = 5,
    kCustom = 6,
  };

  // Room (signaling) servers and the key of the session-key agreement.
  struct KIVOEnvProfile {
    std::vector<std::string> access_ip_list;  // IPv4/IPv6 literals
    std::string anycast_host_name;
    std::string signal_host_name;
    std::string access_public_key;  // compressed P-256 point, 66 hex digits
    std::string end_report_url;
    std::string speed_test_req_url;
    std::string speed_test_report_url;
    // The live-transcoding service: production and test endpoints (HTTPS,
    // path "/v3/liveinterface/") and the suffix of the live push domain
    // that follows the business id.
    std::string live_transcoding_url;
    std::string live_transcoding_test_url;
    std::string live_push_domain_suffix;
  };

  struct LogEnvProfile {
    std::string sign_url;
    std::string vesk_url;  // storage URL, or a pattern with five "%s"
    std::string report_url;
    int32_t vesk_type = 0;
  };

  struct ServerConfigProfile {
    std::string url;
  };

  struct KibanaEnvProfile {
    std::string domain;
    std::string anycast_ip;
    std::vector<std::string> access_ip_list;
  };

  struct PingEnvProfile {
    std::vector<std::string> ip_list;
  };

  struct ProxyEnvProfile {
    std::string domain;
    int32_t sdk_app_id = 0;
  };

  explicit ZVEnvProfile(EnvType type = kDefault);
  ZVEnvProfile(const ZVEnvProfile& other);
  ZVEnvProfile& operator=(const ZVEnvProfile& other);
  virtual ~ZVEnvProfile();

  KIVOEnvProfile& GetKIVOEnv() { return kivo_env_; }
  LogEnvProfile& GetLogEnv() { return log_env_; }
  ServerConfigProfile& GetServerConfig() { return server_config_; }
  KibanaEnvProfile& GetKibanaEnv() { return kibana_env_; }
  PingEnvProfile& GetPingEnv() { return ping_env_; }
  ProxyEnvProfile& GetProxyEnv() { return proxy_env_; }
  const KIVOEnvProfile& GetKIVOEnv() const { return kivo_env_; }
  const LogEnvProfile& GetLogEnv() const { return log_env_; }
  const ServerConfigProfile& GetServerConfig() const { return server_config_; }
  const KibanaEnvProfile& GetKibanaEnv() const { return kibana_env_; }
  const PingEnvProfile& GetPingEnv() const { return ping_env_; }
  const ProxyEnvProfile& GetProxyEnv() const { return proxy_env_; }

  // Built-in part of a kind. A kind outside 0..6 gets an empty room-server
  // part and the other parts of kind 0.
  static KIVOEnvProfile GetKIVOEnvProfile(EnvType type);
  static LogEnvProfile GetLogEnvProfile(EnvType type);
  static ServerConfigProfile GetServerConfigProfile(EnvType type);
  static KibanaEnvProfile GetKibanaEnvProfile(EnvType type);
  static PingEnvProfile GetPingEnvProfile(EnvType type);
  static ProxyEnvProfile GetProxyEnvProfile(EnvType type);

  // "default", "Development", "Experience", "PSTN", "default_old", "GDPR",
  // "CUSTOM"; "Unknown" for any other value.
  static std::string EnvToString(EnvType type);
  // Exact, case-sensitive match of a built-in name; any other text
  // ("CUSTOM" and JSON texts included) gives kCustom. Always true.
  static bool StringToEnv(const std::string& name, EnvType& out);
  // Applies a JSON override to `profile`. False, with nothing changed, for
  // a null, empty or unreadable text; true otherwise, also when no key
  // matched. Only values of the expected kind are taken; an override cannot
  // empty a list.
  static bool ModifyEnv(ZVEnvProfile& profile, const char* json);

 private:
  KIVOEnvProfile kivo_env_;
  LogEnvProfile log_env_;
  ServerConfigProfile server_config_;
  KibanaEnvProfile kibana_env_;
  PingEnvProfile ping_env_;
  ProxyEnvProfile proxy_env_;
};

}  // namespace zvmorvik

#endif  // KIVO_NET_ENV_ZV_ENV_PROFILE_H_
