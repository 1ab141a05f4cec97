// Room environment switching and name resolution of the signaling.
#include "signaling/env/kivo_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "base/log/zvc_log.h"
#include "base/thread/zvc_mutex.h"
#include "net/env/zv_env_profile.h"
#include "net/env/zv_global_env_config.h"

#define KIVOENV_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

namespace {

// The signaling ports, in this order. Never destroyed (read by detached
// threads, possibly at exit).
const std::vector<uint32_t>& s_port_list() {
  static const std::vector<uint32_t>* ports = new std::vector<uint32_t>{8000, 8080, 16285};
  return *ports;
}

// Resolved information servers. Made on first use and never destroyed, so a
// detached resolution thread may still finish while the process exits.
struct DnsState {
  ZVCMutex DNSIp_lock_;  // not recursive; guards every field below
  std::vector<JQ_Server> DNSIplist;
  int DNSIplistEnv = -1;
  // Bumped whenever the kind changes: a resolution started for an earlier
  // kind finds it changed and keeps its results out of the new list.
  uint64_t generation = 0;
};

DnsState& Dns() {
  static DnsState* state = new DnsState();
  return *state;
}

std::atomic<int> defaultIpCount{2};

// The shuffle's own generator, so the host's rand() sequence is untouched.
std::mutex g_random_mutex;
std::minstd_rand& Random() {
  static std::minstd_rand* random = new std::minstd_rand(std::random_device{}());
  return *random;
}

[[maybe_unused]] const bool g_state_made_at_load = (s_port_list(), Dns(), Random(), true);

std::string CurrentEnvName() {
  return ZVEnvProfile::EnvToString(ZVGlobalEnvConfig::curEnvType());
}

void NameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Starts the resolution of the current kind's signaling host name. The
// thread owns copies of the host, kind and generation taken here, so what it
// stores always belongs to the kind it was started for. Needs DNSIp_lock_.
void StartDnsResolutionLocked() {
  DnsState& dns = Dns();
  dns.DNSIplistEnv = ZVGlobalEnvConfig::curEnvType();
  const uint64_t generation = dns.generation;
  std::string host = ZVGlobalEnvConfig::curEnvKIVOSignalHostName();
  std::thread([host = std::move(host), generation] {
    NameThisThread("KIVOEnvDNS");
    std::vector<JQ_Server> servers;
    KIVOEnv::resolveHostname(host, 0, SOCK_DGRAM, &servers);
    if (servers.empty()) {
      // An environment that gives its access addresses and no host name
      // has nothing to resolve: that is no error.
      KIVOENV_LOG(host.empty() ? kLevelInfo : kLevelError, "Signal: getHostByName error");
      return;
    }
    DnsState& state = Dns();
    std::lock_guard<ZVCMutex> lock(state.DNSIp_lock_);
    if (generation != state.generation) return;  // the kind changed meanwhile
    for (const JQ_Server& server : servers) {
      bool known = false;
      for (const JQ_Server& existing : state.DNSIplist) {
        if (existing == server) {
          known = true;
          break;
        }
      }
      if (!known) state.DNSIplist.push_back(server);
    }
  }).detach();
}

}  // namespace

void KIVOEnv::setEnv(int kind) {
  if (kind == ZVEnvProfile::kCustom) {
    KIVOENV_LOG(kLevelWarn, "KIVOEnv: setEnv can not set custom env.");
    return;
  }
  const int previous = ZVGlobalEnvConfig::curEnvType();
  const std::string name = ZVEnvProfile::EnvToString(static_cast<ZVEnvProfile::EnvType>(kind));
  ZVGlobalEnvConfig::setGlobalEnv(name.c_str());
  defaultIpCount.store(static_cast<int>(ZVGlobalEnvConfig::curEnvKIVOAccessIP().size()));
  if (previous != ZVGlobalEnvConfig::curEnvType()) {
    DnsState& dns = Dns();
    std::lock_guard<ZVCMutex> lock(dns.DNSIp_lock_);
    dns.DNSIplist.clear();
    ++dns.generation;
    StartDnsResolutionLocked();
  }
  KIVOENV_LOG(kLevelInfo, "KIVOEnv: setEnv kivoEnv %s", name.c_str());
}

int KIVOEnv::currentEnv() { return ZVGlobalEnvConfig::curEnvType(); }

std::string KIVOEnv::envToString(int kind) {
  return ZVEnvProfile::EnvToString(static_cast<ZVEnvProfile::EnvType>(kind));
}

void KIVOEnv::prepareDNSInfoServer() {
  DnsState& dns = Dns();
  std::lock_guard<ZVCMutex> lock(dns.DNSIp_lock_);
  StartDnsResolutionLocked();
}

std::string KIVOEnv::getSignalHostName() {
  KIVOENV_LOG(kLevelInfo, "KIVOEnv: getSignalHostName kivoEnv %s", CurrentEnvName().c_str());
  return ZVGlobalEnvConfig::curEnvKIVOSignalHostName();
}

std::string KIVOEnv::getAnycastHostName() {
  KIVOENV_LOG(kLevelInfo, "KIVOEnv: getAnycastHostName kivoEnv %s", CurrentEnvName().c_str());
  return ZVGlobalEnvConfig::curEnvKIVOAnycastHostName();
}

std::vector<JQ_Server> KIVOEnv::getSignalDefaultIp() {
  KIVOENV_LOG(kLevelInfo, "KIVOEnv: getSignalDefaultIp kivoEnv %s", CurrentEnvName().c_str());
  const ZVEnvProfile profile = ZVGlobalEnvConfig::GetCurrentEnv();
  const ZVEnvProfile::EnvType kind = ZVGlobalEnvConfig::curEnvType();
  const std::vector<std::string>& ips = profile.GetKIVOEnv().access_ip_list;
  defaultIpCount.store(static_cast<int>(ips.size()));
  const bool shuffle = kind == ZVEnvProfile::kDefault || kind == ZVEnvProfile::kDefaultOld ||
                       kind == ZVEnvProfile::kGDPR;
  return getServerFromIPList(ips, shuffle);
}

std::vector<JQ_Server> KIVOEnv::getServerFromIPList(const std::vector<std::string>& ips,
                                                    bool shuffle) {
  std::vector<JQ_Server> servers;
  servers.reserve(ips.size());
  for (const std::string& text : ips) {
    JQ_Server server;
    server.port = s_port_list()[0];
    server.type = 0;
    if (text.find(':') != std::string::npos) {
      in6_addr addr6{};
      if (inet_pton(AF_INET6, text.c_str(), &addr6) != 1) {
        KIVOENV_LOG(kLevelWarn, "KIVOEnv: skip invalid IPv6 address %s", text.c_str());
        continue;
      }
      server.IPv6.assign(reinterpret_cast<const char*>(&addr6), sizeof(addr6));
      server.addr_family = AF_INET6;
    } else {
      // inet_aton takes the same forms as inet_addr but tells a bad text
      // from 255.255.255.255, so no entry ever points at the broadcast.
      in_addr addr4{};
      if (inet_aton(text.c_str(), &addr4) == 0 || addr4.s_addr == INADDR_NONE) {
        KIVOENV_LOG(kLevelWarn, "KIVOEnv: skip invalid IPv4 address %s", text.c_str());
        continue;
      }
      std::memcpy(&server.ip, &addr4, sizeof(server.ip));
      server.addr_family = AF_INET;
    }
    servers.push_back(std::move(server));
  }
  const size_t n = servers.size();
  if (shuffle && n >= 2) {
    std::lock_guard<std::mutex> lock(g_random_mutex);
    std::minstd_rand& random = Random();
    for (size_t i = 0; i < n; ++i) {
      const size_t j = i + static_cast<size_t>(random()) % (n - i);
      std::swap(servers[i], servers[j]);
    }
  }
  return servers;
}

const std::vector<uint32_t>& KIVOEnv::getSignalPorts() { return s_port_list(); }

int KIVOEnv::getDefaultIpCount() { return defaultIpCount.load(); }

std::vector<JQ_Server> KIVOEnv::getDNSInfoServer() {
  const int kind = ZVGlobalEnvConfig::curEnvType();
  DnsState& dns = Dns();
  std::lock_guard<ZVCMutex> lock(dns.DNSIp_lock_);
  if (!dns.DNSIplist.empty() && dns.DNSIplistEnv == kind) return dns.DNSIplist;
  return {};
}

int KIVOEnv::resolveHostname(const std::string& host, int family, int socktype,
                             std::vector<JQ_Server>* out) {
  if (out == nullptr) return -1;
  out->clear();
  if (host.empty()) return EAI_NONAME;  // nothing to look up: ask no resolver
  addrinfo hints{};
  hints.ai_flags = AI_ADDRCONFIG;
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  addrinfo* results = nullptr;
  const int error = getaddrinfo(host.c_str(), nullptr, &hints, &results);
  if (error != 0) return error;
  for (const addrinfo* info = results; info != nullptr; info = info->ai_next) {
    if (family != 0 && info->ai_family != family) continue;
    JQ_Server server;
    if (IPFromAddrInfo(info, server)) out->push_back(std::move(server));
  }
  freeaddrinfo(results);
  return 0;
}

void KIVOEnv::resolveAnycastDNS(AnycastCallback callback) {
  const std::string host = ZVGlobalEnvConfig::curEnvKIVOAnycastHostName();
  if (host.empty()) return;
  std::thread([host, callback = std::move(callback)] {
    NameThisThread("KIVOEnvAnycast");
    std::vector<JQ_Server> servers;
    resolveHostname(host, 0, SOCK_DGRAM, &servers);
    if (callback) callback(servers, host);
  }).detach();
}

bool IPFromAddrInfo(const addrinfo* info, JQ_Server& server) {
  if (info == nullptr || info->ai_addr == nullptr) return false;
  if (info->ai_family == AF_INET6 && info->ai_addrlen >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(info->ai_addr);
    server.ip = 0;
    server.IPv6.assign(reinterpret_cast<const char*>(&in6->sin6_addr), sizeof(in6->sin6_addr));
    server.addr_family = AF_INET6;
  } else if (info->ai_family == AF_INET && info->ai_addrlen >= sizeof(sockaddr_in)) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(info->ai_addr);
    std::memcpy(&server.ip, &in4->sin_addr, sizeof(server.ip));
    server.IPv6.clear();
    server.addr_family = AF_INET;
  } else {
    return false;
  }
  server.port = s_port_list()[0];
  server.type = 0;
  return true;
}

}  // namespace zvmorvik
