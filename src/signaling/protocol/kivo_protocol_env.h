// What the packet layer reads of the current server environment. Callable
// from any thread.
#pragma once

#include <string>

namespace zvmorvik {
namespace signaling_env {

// The first default access address of the current environment; empty when
// it has none.
std::string firstAccessIP();
// True when the environment routes through a proxy (a proxy application id
// and a non-empty proxy domain).
bool hasProxy();

}  // namespace signaling_env
}  // namespace zvmorvik
