// MD5 digests (RFC 1321) over OpenSSL's EVP interface. Pure functions,
// callable from any thread.
#pragma once

#include <string>

namespace zvmorvik {

// The digest of the bytes as 32 lower-case hex digits; empty on a failure
// of the crypto library.
std::string getMD5(std::string data);
// The 16 raw digest bytes; empty on a failure of the crypto library.
std::string getMD5_Raw(std::string data);

}  // namespace zvmorvik
