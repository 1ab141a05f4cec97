// ZVGlobalEnvConfig: the one server environment of the process, a current
// ZVEnvProfile and its kind. Every operation is static and may be called
// from any thread; each accessor returns a copy of its field taken under
// one mutex, and the profile and kind always change together.
#ifndef KIVO_NET_ENV_ZV_GLOBAL_ENV_CONFIG_H_
#define KIVO_NET_ENV_ZV_GLOBAL_ENV_CONFIG_H_

#include <string>
#include <vector>

#include "net/env/zv_env_profile.h"

namespace zvmorvik {

class ZVGlobalEnvConfig {
 public:
  ZVGlobalEnvConfig() = delete;

  // Selects a built-in kind by name ("default", "Development", ...) or, for
  // any other text, applies it as a JSON override on top of the current
  // profile (overrides accumulate; a built-in name discards them) and sets
  // the kind to CUSTOM. 0 on success; -1 for a null or unreadable text, with
  // nothing changed.
  static int setGlobalEnv(const char* env_config);

  static ZVEnvProfile GetCurrentEnv();
  static void SetCurrentEnv(const ZVEnvProfile& profile, ZVEnvProfile::EnvType type);

  static ZVEnvProfile::EnvType curEnvType();
  static std::string curEnvTypeString();

  static std::vector<std::string> curEnvKIVOAccessIP();
  static std::string curEnvKIVOSignalHostName();
  static std::string curEnvKIVOAnycastHostName();
  static std::string curEnvKIVOAccessPublicKey();
  static std::string curEnvKIVOEndReportUrl();
  static std::string curEnvSpeedTestReqUrl();
  static std::string curEnvSpeedTestReportUrl();
  static std::string curEnvLiveTranscodingUrl();
  static std::string curEnvLiveTranscodingTestUrl();
  static std::string curEnvLivePushDomainSuffix();

  static std::string curEnvLogSignUrl();
  static std::string curEnvLogVeskUrl();
  static std::string curEnvLogReportUrl();
  static int curEnvLogVeskType();

  static std::string curEnvServerConfigUrl();

  static std::string curEnvKibanaDomain();
  static std::string curEnvKibanaAnycastIP();
  static std::vector<std::string> curEnvKibanaAccessIP();

  static std::string curEnvProxyDomain();
  static int curEnvProxySDKAppId();

  static std::vector<std::string> curEnvPingIPList();
};

}  // namespace zvmorvik

#endif  // KIVO_NET_ENV_ZV_GLOBAL_ENV_CONFIG_H_
