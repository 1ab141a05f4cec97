// AAC helpers: the 2-byte audio specific configuration (ISO/IEC 14496-3)
// and the 7-byte ADTS frame header (ISO/IEC 13818-7) with its bit writer.
// Stateless apart from the writer the caller holds; any thread.
#pragma once

#include <cstdint>
#include <functional>

namespace zvmorvik {
class AudioFrame;
}

namespace zvmorvik::audio {

struct aac_simple_header {
  uint8_t object_type = 0;
  uint8_t freq_index = 0;
  uint8_t channel_config = 0;
  uint16_t frame_length = 0;  // bytes of the whole ADTS frame (writer only)
};

// The configuration for AAC LC at `sample_rate` with `channels` & 15, as a
// u16 whose low byte is the first byte (store it to get the bytes in order).
uint16_t get_aac_header(int sample_rate, int channels);

// AudioFrame::data_type of a frame that carries the AAC configuration.
inline constexpr uint32_t kSequenceHeader = 1;

// Gives an AAC decoder the stream's configuration before its first access
// unit: a frame with an audio packet header brings none, so one is built
// from the frame's rate and channels; a sequence-header frame is used as it
// is; anything else is refused with a warning tagged `tag`. Returns what
// `decode_header` returned, false when there was nothing to decode.
bool FeedAacSequenceHeader(zvmorvik::AudioFrame& frame, const char* tag,
                           const std::function<bool(zvmorvik::AudioFrame&)>& decode_header);
// Reads a configuration's 2 bytes; false for a null pointer.
bool get_aac_simple_header(aac_simple_header* header, const uint8_t* bytes);
// Writes the ADTS header of `header` to `out` (7 bytes); returns 7, or 0
// for a null pointer.
int output_aac_header(uint8_t* out, const aac_simple_header& header);

// Most-significant-bit-first writer over a caller's buffer.
struct ZVBitStreamMy {
  uint8_t* buffer;
  uint32_t bits_written;
  uint32_t size;
  uint32_t bit_position;
};
// Clears `size` bytes of `buffer`; null for a null buffer or size 0.
ZVBitStreamMy* OpenBitStreamMy(uint32_t size, uint8_t* buffer);
// Appends the low `n` (0..32) bits of `value`; byte index modulo the size.
void PutBitMy(ZVBitStreamMy* writer, uint32_t value, int n);
// Frees the writer; returns the bytes written, rounded up.
int CloseBitStreamMy(ZVBitStreamMy* writer);

}  // namespace zvmorvik::audio
