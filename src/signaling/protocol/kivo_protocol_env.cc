/*
 * Reads the current environment from ZVGlobalEnvConfig afresh on each call and keeps no copy, so
 * two calls can answer differently once it changes.
 */
#include "signaling/protocol/kivo_protocol_env.h"

#include <vector>

#include "net/env/zv_global_env_config.h"

namespace zvmorvik {
namespace signaling_env {

std::string firstAccessIP() {
  const std::vector<std::string> list = ZVGlobalEnvConfig::curEnvKIVOAccessIP();
  return list.empty() ? std::string() : list.front();
}

bool hasProxy() {
  return ZVGlobalEnvConfig::curEnvProxySDKAppId() != 0 &&
         !ZVGlobalEnvConfig::curEnvProxyDomain().empty();
}

}  // namespace signaling_env
}  // namespace zvmorvik
