/*
 * Packs and unpacks the bit fields of the AAC headers. The 2-byte configuration is handled with
 * plain shifts; the ADTS header goes through a small bit writer that is opened on the caller's
 * buffer, fed field by field in order, and closed to get the byte count. FeedAacSequenceHeader
 * uses the former to give a decoder callback its configuration.
 */
#include "audio/codec/aac_header.h"

#include <cstring>
#include <new>

#include "audio/codec/audio_codec_types.h"
#include "audio/codec/codec_log.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/pcm_utils.h"

namespace zvmorvik::audio {

uint16_t get_aac_header(int sample_rate, int channels) {
  const int index = zvg_get_samplerate_index(sample_rate) & 15;
  // The fields are 5 bits of object type (2), 4 bits of rate index split 3 and 1 across the bytes,
  // and 4 bits of channels. Index 3 with 2 channels gives 0x11 0x90.
  const uint8_t byte0 = static_cast<uint8_t>((2 << 3) | (index >> 1));
  const uint8_t byte1 = static_cast<uint8_t>(((index & 1) << 7) | ((channels & 15) << 3));
  uint16_t value;
  const uint8_t bytes[2] = {byte0, byte1};
  // Copying the bytes keeps their order in memory on any host, which a shift into value would not.
  std::memcpy(&value, bytes, 2);
  return value;
}

bool get_aac_simple_header(aac_simple_header* header, const uint8_t* bytes) {
  if (header == nullptr || bytes == nullptr) return false;
  // The reverse of get_aac_header: 0x11 0x90 gives type 2, index 3 and 2 channels. frame_length is
  // left as it was.
  header->object_type = static_cast<uint8_t>(bytes[0] >> 3);
  header->freq_index = static_cast<uint8_t>(((bytes[0] & 7) << 1) | (bytes[1] >> 7));
  header->channel_config = static_cast<uint8_t>((bytes[1] >> 3) & 15);
  return true;
}

ZVBitStreamMy* OpenBitStreamMy(uint32_t size, uint8_t* buffer) {
  if (buffer == nullptr || size == 0) return nullptr;
  auto* writer = new (std::nothrow) ZVBitStreamMy{buffer, 0, size, 0};
  if (writer != nullptr) std::memset(buffer, 0, size);
  return writer;
}

void PutBitMy(ZVBitStreamMy* writer, uint32_t value, int n) {
  if (writer == nullptr || n <= 0) return;
  if (n > 32) n = 32;
  for (int i = n - 1; i >= 0; --i) {
    const uint32_t byte_index = (writer->bit_position / 8) % writer->size;
    const uint32_t bit = writer->bit_position % 8;
    // A byte is cleared on entry, so after the index wraps to the start the old bits do not mix
    // with the new ones.
    if (bit == 0) writer->buffer[byte_index] = 0;
    if ((value >> i) & 1u) writer->buffer[byte_index] |= static_cast<uint8_t>(0x80u >> bit);
    ++writer->bit_position;
    ++writer->bits_written;
  }
}

int CloseBitStreamMy(ZVBitStreamMy* writer) {
  if (writer == nullptr) return 0;
  const int bytes = static_cast<int>((writer->bits_written + 7) / 8);
  delete writer;
  return bytes;
}

int output_aac_header(uint8_t* out, const aac_simple_header& header) {
  ZVBitStreamMy* w = OpenBitStreamMy(7, out);
  if (w == nullptr) return 0;
  PutBitMy(w, 0xFFF, 12);                  // syncword
  PutBitMy(w, 1, 1);                       // ID
  PutBitMy(w, 0, 2);                       // layer
  PutBitMy(w, 1, 1);                       // protection absent
  PutBitMy(w, header.object_type, 2);      // profile
  PutBitMy(w, header.freq_index, 4);
  PutBitMy(w, 0, 1);                       // private bit
  PutBitMy(w, header.channel_config, 3);
  PutBitMy(w, 0, 1);                       // original/copy
  PutBitMy(w, 0, 1);                       // home
  PutBitMy(w, 0, 1);                       // copyright id bit
  PutBitMy(w, 0, 1);                       // copyright id start
  PutBitMy(w, header.frame_length, 13);
  PutBitMy(w, 0x7FF, 11);                  // buffer fullness
  PutBitMy(w, 0, 2);                       // raw data blocks - 1
  // The fields above add up to 56 bits, hence 7 bytes; a changed width must keep that sum.
  return CloseBitStreamMy(w);
}

bool FeedAacSequenceHeader(zvmorvik::AudioFrame& frame, const char* tag,
                           const std::function<bool(zvmorvik::AudioFrame&)>& decode_header) {
  // This test comes first, so a frame with a packet header gets a built configuration whatever its
  // data_type says.
  if (frame.has_ulma_header) {
    zvmorvik::AudioFrame header;
    header.CopyInfo(&frame);
    // asc and header are locals, so decode_header must have finished with their bytes when it
    // returns.
    uint16_t asc = get_aac_header(static_cast<int>(frame.sample_rate), static_cast<int>(frame.channels));
    header.SetBuffer(reinterpret_cast<uint8_t*>(&asc), 2, false);
    header.data_type = kSequenceHeader;
    return decode_header(header);
  }
  if (frame.data_type == kSequenceHeader) return decode_header(frame);
  CODEC_LOG(kLevelWarn, "%s audio frame is invalid, not receive aac header!", tag);
  return false;
}

}  // namespace zvmorvik::audio
