// Session-key agreement with the room service: a fresh P-256 key pair per
// attempt, ECDH against the service's public key, MD5 of the shared x
// coordinate as the 16-byte session key. Stateless: any thread may call.
#pragma once

#include <cstdint>
#include <string>

#include "base/buffer/zv_copy_on_write_buffer.h"

namespace zvmorvik {

// Result codes of GetECDHShareKey.
enum : int {
  kECDHOk = 0,
  kECDHNewKeyFailed = -1,
  kECDHGenerateFailed = -2,
  kECDHPublicKeyFailed = -3,
  kECDHPoint2OctFailed = -4,
  kECDHGroupFailed = -5,
  kECDHPointNewFailed = -6,
  kECDHOct2PointFailed = -7,
  kECDHComputeFailed = -8,
};

// Reads `text` two characters at a time as hexadecimal into `out` (which
// must hold (length + 1) / 2 bytes); `count` becomes the number of pairs,
// the last one possibly a single character. A pair that does not parse
// gives 0. Nothing happens when a pointer is null; count 0 for length < 1.
void ReadBufferHex(const char* text, int length, uint8_t* out, int* count);

// The server key used when the caller passes none: the default server
// environment's access public key (66 hex digits, a compressed P-256 point).
const std::string& BuiltInAccessPublicKey();

// Makes a fresh P-256 pair, appends its compressed public key (33 bytes) to
// `ownPublicKey`, and on success writes the 16-byte session key into
// `shareKey` (left as it was on failure). `serverKeyHex` is the server's
// compressed public key as 66 hex digits; empty selects the built-in key.
// 0 on success (or -3 when only the size query of the public point failed),
// else one of the negative codes above.
int GetECDHShareKey(const std::string& serverKeyHex, ZVCopyOnWriteBuffer& shareKey,
                    ZVCopyOnWriteBuffer& ownPublicKey);
int GetECDHShareKey(ZVCopyOnWriteBuffer& shareKey, ZVCopyOnWriteBuffer& ownPublicKey);

}  // namespace zvmorvik
