// Datagram framing classifier and the in-place hexadecimal decoder used on
// server answers. Pure functions, callable from any thread; they read only
// the bytes they are given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/buffer/zv_copy_on_write_buffer.h"
#include "base/event/kivo_stream_type.h"

namespace zvmorvik {

// Datagram kinds.
enum : int {
  kPacketUnknown = 0,
  kPacketSignaling = 1,  // 0x7B, BE u32 head length, BE u32 body length, head, body, 0x7D
  kPacketUDTv2 = 2,      // 0x02 ... 0x03
  kPacketUDTv3 = 3,      // 0x07 ... 0x08
};

// Classifies one datagram by its framing. For kinds 1 to 3 it fills the body
// length and offset (any output may be null); tiny id and stream type only
// for kinds 2 and 3. A datagram shorter than 5 bytes, or one that fails its
// kind's size test, is kind 0 and leaves the outputs untouched.
int ParsePacketInfo(const uint8_t* data, size_t size, uint32_t* body_length, uint32_t* body_offset,
                    uint64_t* tinyid = nullptr, KivoStreamType* stream_type = nullptr);
int ParsePacketInfo(const ZVCopyOnWriteBuffer& packet, uint32_t* body_length, uint32_t* body_offset,
                    uint64_t* tinyid = nullptr, KivoStreamType* stream_type = nullptr);

// Decodes hexadecimal text in place: for each i below length / 2, byte i
// becomes the value of the digit pair at 2i and 2i + 1 (0-9, a-f, A-F; any
// other character counts as 0). The caller takes length / 2 bytes.
void Base16Decode(uint8_t* bytes, size_t length);

}  // namespace zvmorvik
