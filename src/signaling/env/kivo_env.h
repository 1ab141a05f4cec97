// KIVOEnv: the signaling's view of the server environment. It switches the
// environment, turns its default access addresses into server entries,
// resolves the signaling and anycast host names on short-lived detached
// threads, keeps the resolved information servers and the signaling ports.
// Only static operations over process-wide state; every one may be called
// from any thread. The anycast callback runs on its resolution thread.
#ifndef KIVO_SIGNALING_ENV_KIVO_ENV_H_
#define KIVO_SIGNALING_ENV_KIVO_ENV_H_

#include <netdb.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "signaling/records/jq_server.h"

namespace zvmorvik {

class KIVOEnv {
 public:
  using AnycastCallback =
      std::function<void(const std::vector<JQ_Server>& servers, const std::string& host)>;

  KIVOEnv() = delete;

  // Selects a built-in kind (0..5) by name; kind 6 (CUSTOM) is refused.
  // Refreshes the default address count; a change of kind empties the
  // resolved list and starts a new resolution.
  static void setEnv(int kind);
  static int currentEnv();
  static std::string envToString(int kind);

  // Resolves the signaling host name on a detached thread and appends the
  // servers not yet known to the list of the current kind.
  static void prepareDNSInfoServer();
  static std::string getSignalHostName();
  static std::string getAnycastHostName();

  // The default access addresses as servers (port 8000, type 0), shuffled
  // for the kinds default, default_old and GDPR.
  static std::vector<JQ_Server> getSignalDefaultIp();
  // IPv6 literals (texts with ':') and IPv4 literals to servers; texts that
  // are not valid addresses are skipped with a warning.
  static std::vector<JQ_Server> getServerFromIPList(const std::vector<std::string>& ips,
                                                    bool shuffle);
  // 8000, 8080, 16285.
  static const std::vector<uint32_t>& getSignalPorts();
  static int getDefaultIpCount();
  // The resolved servers when they belong to the current kind, else empty.
  static std::vector<JQ_Server> getDNSInfoServer();

  // getaddrinfo with AI_ADDRCONFIG for `host` (family 0: any). -1 for a
  // null list; getaddrinfo's error code as is; 0 otherwise (also when
  // nothing matched). `out` is emptied first.
  static int resolveHostname(const std::string& host, int family, int socktype,
                             std::vector<JQ_Server>* out);
  // Resolves the anycast host name on a detached thread and calls back with
  // the servers (possibly none) and the host name; without an anycast host
  // name nothing happens and the callback is never called.
  static void resolveAnycastDNS(AnycastCallback callback);
};

// Fills `server` (port 8000, type 0) from an IPv4 or IPv6 result; false for
// a null info, one without an address, or another family.
bool IPFromAddrInfo(const addrinfo* info, JQ_Server& server);

}  // namespace zvmorvik

#endif  // KIVO_SIGNALING_ENV_KIVO_ENV_H_
