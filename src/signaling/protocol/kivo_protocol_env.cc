#include "signaling/protocol/kivo_protocol_env.h"

namespace zvmorvik {
namespace signaling_env {

// The environment configuration is not part of this build yet: no default
// access address and no proxy.
std::string firstAccessIP() { return std::string(); }
bool hasProxy() { return false; }

}  // namespace signaling_env
}  // namespace zvmorvik
