// OpenSSL frees its tables from an exit handler by default. This library's
// worker threads (HTTPS transfers and log uploads, the signaling's ciphers)
// are not joined when the process exits and may still call into OpenSSL
// while that handler runs, which crashes inside libcrypto. Initialising
// OpenSSL before main without the handler keeps it usable until the
// process is gone; the exit itself returns the memory.
#include <openssl/crypto.h>

namespace kivo::base {
namespace {

__attribute__((constructor)) void KeepCryptoThroughExit() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace
}  // namespace kivo::base
