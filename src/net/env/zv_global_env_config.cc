// The process-wide current environment.
#include "net/env/zv_global_env_config.h"

#include <mutex>

#include "base/log/zvc_log.h"
#include "base/thread/zvc_mutex.h"

namespace zvmorvik {

namespace {

struct GlobalEnvState {
  ZVCMutex mutex;  // not recursive; guards both fields
  ZVEnvProfile profile{ZVEnvProfile::kDefault};
  ZVEnvProfile::EnvType type = ZVEnvProfile::kDefault;
};

// Made on first use (at the latest by the initialiser below, at library
// load) and never destroyed, so detached threads may read it at exit.
GlobalEnvState& State() {
  static GlobalEnvState* state = new GlobalEnvState();
  return *state;
}

[[maybe_unused]] const bool g_state_made_at_load = (State(), true);

// Copies one field of the current profile under the mutex.
template <typename Getter>
auto ReadField(Getter getter) {
  GlobalEnvState& s = State();
  std::lock_guard<ZVCMutex> lock(s.mutex);
  return getter(static_cast<const ZVEnvProfile&>(s.profile));
}

}  // namespace

int ZVGlobalEnvConfig::setGlobalEnv(const char* env_config) {
  if (env_config == nullptr) {
    zvf_log(kLevelWarn, __FILE__, __LINE__, __FUNCTION__, "setGlobalEnv env_config is null");
    return -1;
  }
  zvf_log(kLevelInfo, __FILE__, __LINE__, __FUNCTION__, "setGlobalEnv env_config %s",
          env_config);
  ZVEnvProfile::EnvType type = ZVEnvProfile::kCustom;
  ZVEnvProfile::StringToEnv(env_config, type);
  if (type != ZVEnvProfile::kCustom) {
    SetCurrentEnv(ZVEnvProfile(type), type);
    return 0;
  }
  // The override is parsed outside the lock, on a copy; a concurrent
  // override that lands in between is replaced by this one's result.
  ZVEnvProfile profile = GetCurrentEnv();
  if (!ZVEnvProfile::ModifyEnv(profile, env_config)) {
    zvf_log(kLevelWarn, __FILE__, __LINE__, __FUNCTION__, "setGlobalEnv invalid env_config: %s",
            env_config);
    return -1;
  }
  SetCurrentEnv(profile, type);
  return 0;
}

ZVEnvProfile ZVGlobalEnvConfig::GetCurrentEnv() {
  return ReadField([](const ZVEnvProfile& p) { return p; });
}

void ZVGlobalEnvConfig::SetCurrentEnv(const ZVEnvProfile& profile, ZVEnvProfile::EnvType type) {
  GlobalEnvState& s = State();
  std::lock_guard<ZVCMutex> lock(s.mutex);
  s.profile = profile;
  s.type = type;
}

ZVEnvProfile::EnvType ZVGlobalEnvConfig::curEnvType() {
  GlobalEnvState& s = State();
  std::lock_guard<ZVCMutex> lock(s.mutex);
  return s.type;
}

std::string ZVGlobalEnvConfig::curEnvTypeString() {
  return ZVEnvProfile::EnvToString(curEnvType());
}

std::vector<std::string> ZVGlobalEnvConfig::curEnvKIVOAccessIP() {
  return ReadField([](const ZVEnvProfile& p) { return p.GetKIVOEnv().access_ip_list; });
}
std::string ZVGlobalEnvConfig::curEnvKIVOSignalHostName() {
  return ReadField([](const ZVEnvProfile& p) { return p.GetKIVOEnv().signal_host_name; });
}
std::string ZVGlobalEnvConfig::curEnvKIVOAnycastHostName() {
  return ReadField([](const ZVEnvProfile& p) { return p.GetKIVOEnv().anycast_host_name; });
}
std::string ZVGlobalEnvConfig::curEnvKIVOAccessPublicKey() {
  return ReadField([](const ZVEnvProfile& p) { return p.GetKIVOEnv().access_public_key; });
}
std::string ZVGlobalEnvConfig::curEnvKIVOEndReportUrl() {
  return ReadField([](const ZVEnvProfile& p) { return p.GetKIVOEnv().end_report_url; });
}
std::string ZVGlobalEnvConfig::curEnvSpeedTestReqUrl() {
  return ReadField([](const ZVEnvProfile& p) { return p.GetKIVOEnv().speed_test_req_url; });
}
std::string ZVGlobalEnvConfig::curEnvSpeedTestReportUrl() {
  return ReadField([](const ZVEnvProfile& p) { return p.GetKIVOEnv().speed_test_report_url; });
}
std::string ZVGlobalEnvConfig::curEnvLiveTranscodingUrl() {
  return ReadField([](const ZVEnvProfile& p) { return p.GetKIVOEnv().live_transcoding_url; });
}
std::string ZVGlobalEnvConfig::curEnvLiveTranscodingTestUrl() {
  return ReadField([](const ZVEnvProfile& p) { return p.GetKIVOEnv().live_transcoding_test_url; });
}
std::string ZVGlobalEnvConfig::curEnvLivePushDomainSuffix() {
  return ReadField([](const ZVEnvProfile& p) { return p.GetKIVOEnv().live_push_domain_suffix; });
}
std::string ZVGlobalEnvConfig::curEnvLogSignUrl() {
  return ReadField([](const ZVEnvProfile& p) { return p.GetLogEnv().sign_url; });
}
std::string ZVGlobalEnvConfig::curEnvLogVeskUrl() {
  return ReadField([](const ZVEnvProfile& p) { return p.GetLogEnv().vesk_url; });
}
std::string ZVGlobalEnvConfig::curEnvLogReportUrl() {
  return ReadField([](const ZVEnvProfile& p) { return p.GetLogEnv().report_url; });
}
int ZVGlobalEnvConfig::curEnvLogVeskType() {
  return ReadField([](const ZVEnvProfile& p) { return p.GetLogEnv().vesk_type; });
}
std::string ZVGlobalEnvConfig::curEnvServerConfigUrl() {
  return ReadField([](const ZVEnvProfile& p) { return p.GetServerConfig().url; });
}
std::string ZVGlobalEnvConfig::curEnvKibanaDomain() {
  return ReadField([](const ZVEnvProfile& p) { return p.GetKibanaEnv().domain; });
}
std::string ZVGlobalEnvConfig::curEnvKibanaAnycastIP() {
  return ReadField([](const ZVEnvProfile& p) { return p.GetKibanaEnv().anycast_ip; });
}
std::vector<std::string> ZVGlobalEnvConfig::curEnvKibanaAccessIP() {
  return ReadField([](const ZVEnvProfile& p) { return p.GetKibanaEnv().access_ip_list; });
}
std::string ZVGlobalEnvConfig::curEnvProxyDomain() {
  return ReadField([](const ZVEnvProfile& p) { return p.GetProxyEnv().domain; });
}
int ZVGlobalEnvConfig::curEnvProxySDKAppId() {
  return ReadField([](const ZVEnvProfile& p) { return p.GetProxyEnv().sdk_app_id; });
}
std::vector<std::string> ZVGlobalEnvConfig::curEnvPingIPList() {
  return ReadField([](const ZVEnvProfile& p) { return p.GetPingEnv().ip_list; });
}

}  // namespace zvmorvik
