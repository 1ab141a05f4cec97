// Body protection of the room's datagrams: AES-128-GCM over the body of a
// signaling packet or a UDT packet, the tag appended and the length field
// rewritten, head and markers in clear. The tag of a UDT packet also covers
// its clear head from byte 3 to the body (additional authenticated data,
// no byte more on the wire), so no field of it can be changed on the way.
// Pure functions over the caller's buffer; any thread.
#pragma once

#include <cstdint>

#include "base/buffer/zv_copy_on_write_buffer.h"
#include "base/event/kivo_stream_type.h"

namespace zvmorvik {

class ZVCAes;

// Results of SealDatagram / OpenDatagram.
enum class DatagramCryptoResult {
  kOk = 0,
  kUnknownKind,     // sealing: the datagram is no signaling or UDT packet
  kEmptyBody,       // sealing: nothing to seal
  kCipherFailed,    // the cipher refused (bad key, authentication failure, ...)
  kBodyTooShort,    // opening: 0 < body length <= tag length
  kUnsealedEmpty,   // opening: an empty signaling body, passed on unchanged
};

// What classification found in a datagram.
struct DatagramInfo {
  int kind = 0;  // 0 unknown, 1 signaling, 2 UDT v2, 3 UDT v3
  uint32_t body_length = 0;
  uint32_t body_offset = 0;
  uint64_t tinyid = 0;
  KivoStreamType stream_type = KivoStreamTypeNone;
};

// The 12-byte nonce of a datagram of `kind`: for kinds 2 and 3 bytes 3 to
// 14; for kind 1 the head-length field (bytes 1 to 4), the first min(8, H)
// head bytes, then zeros.
void DatagramNonce(const uint8_t* data, int kind, uint32_t head_length, uint8_t nonce[12]);

// Tag lengths outside 8..16 bytes are refused by both directions
// (kCipherFailed).
// Seals `packet` in place with a 16-byte key (the key's first 16 bytes) and
// `tag_length`: the body becomes cipher text + tag before the end byte and
// the length field (kind 1: body length; kinds 2 and 3: datagram size)
// grows by the tag length. `info` receives the classification of the plain
// datagram. Works in place: on failure the packet's bytes are unspecified
// and the caller drops it. `cipher`, when given, is an AES-128-GCM cipher
// already built for `key` and `tag_length`, used instead of building one
// (same bytes); the caller keeps it to one thread at a time.
DatagramCryptoResult SealDatagram(ZVCopyOnWriteBuffer& packet, const ZVCopyOnWriteBuffer& key,
                                  uint32_t tag_length, DatagramInfo* info, ZVCAes* cipher = nullptr);

// Opens a classified datagram in place (the reverse of SealDatagram); on
// failure the packet's bytes are unspecified and the caller drops it. An
// empty signaling body cannot have been sealed: it is left as is and
// reported as kUnsealedEmpty for the caller to judge. `cipher` as for
// SealDatagram.
DatagramCryptoResult OpenDatagram(ZVCopyOnWriteBuffer& packet, const DatagramInfo& info,
                                  const ZVCopyOnWriteBuffer& key, uint32_t tag_length, ZVCAes* cipher = nullptr);

// True when an unsealed signaling packet with an empty body is an answer
// that carries a non-zero error code in its head (an access answer or an
// information-server answer); only such packets may pass unsealed.
bool IsUnsealedErrorAnswer(const ZVCopyOnWriteBuffer& packet, const DatagramInfo& info);

}  // namespace zvmorvik
