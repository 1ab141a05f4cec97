/*
 * Turns received packets into frame descriptions and routes them by kind. Audio is handled in two
 * stages: on receipt the header fields are read while the frame keeps its packet bytes, because
 * recovery files whole packets as sources; on the read path the codec payload is cut out. The
 * description of the last audio frame and the last good repair header live on between calls, for
 * the age rule of recovery and for the repair ratio.
 */
#include "audio/engine/ulma_parser.h"

#include <cstring>

#include "audio/format/ulma_format.h"
#include "audio/jitter/packet.h"
#include "audio/jitter/packet_buffer.h"
#include "base/log/zvc_log.h"

namespace zvmorvik {
namespace {

constexpr uint32_t kCodecFormatAac = 10;
constexpr uint32_t kCodecFormatOpus = 11;
constexpr uint32_t kLogEvery = 3000;

}  // namespace

ZVCUlmaParser::ZVCUlmaParser(PacketBuffer* packet_buffer) : packet_buffer_(packet_buffer) {}

ZVCUlmaParser::~ZVCUlmaParser() = default;

bool ZVCUlmaParser::ShouldLog(LogKind kind) { return log_counts_[kind]++ % kLogEvery == 0; }

int ZVCUlmaParser::ReceivePacket(AudioFrame* frame) {
  if (frame == nullptr || frame->data == nullptr || frame->length == 0) return -1;
  frame_s record;
  if (fmt_decode(frame->data, frame->length, &record) != 0) {
    if (ShouldLog(kLogFmt)) {
      zvf_log(kLevelDebug, __FILE__, __LINE__, __func__, "[ERROR] CFECDec: Fmt error.");
    }
    return -1;
  }
  if (fmt_is_eos(&record)) return ParseUlmaEos(frame, &record);
  if (fmt_is_merge(&record)) return ParseUlmaMerge(frame, &record);
  if (fmt_is_audio(&record)) return ParseUlmaAudio(frame, &record, false);
  if (fmt_is_fec(&record)) return ParseUlmaFec(frame, &record);
  return 0;  // other control items, packet types 3 and 4
}

int ZVCUlmaParser::ParseUlmaEos(AudioFrame* frame, frame_s* record) {
  // The header is read before the bytes are dropped, so the end mark still carries its sequence
  // number and timestamp.
  ConvertUlmaAudioInfo(frame, record, false);
  frame->SetBuffer(nullptr, 0, false);
  frame->request_bytes = 0;
  frame->packet_type = 4;
  return 0;
}

int ZVCUlmaParser::ParseUlmaAudio(Packet* packet) {
  if (packet == nullptr) return -1;
  AudioFrame* frame = &packet->frame;
  if (frame->data == nullptr || frame->length == 0) return -1;
  frame_s record;
  if (fmt_decode(frame->data, frame->length, &record) != 0) {
    if (ShouldLog(kLogFmt)) {
      zvf_log(kLevelDebug, __FILE__, __LINE__, __func__, "[ERROR] CFECDec: Fmt error.");
    }
    return -1;
  }
  // Merged packets pass this test as well, because ParseUlmaMerge relabels them as plain audio on
  // receipt.
  if (!fmt_is_audio(&record)) return -1;
  return ParseUlmaAudio(frame, &record, true);
}

int ZVCUlmaParser::ParseUlmaAudio(AudioFrame* frame, frame_s* record, bool take_payload) {
  if (ConvertUlmaAudioInfo(frame, record, take_payload) != 0) return -1;
  // A late or repeated packet does not move last_seq_ back, but its description still becomes
  // last_audio_ below.
  if (IsNewerUint16(frame->seq, last_seq_)) {
    last_seq_ = frame->seq;
    if (last_fec_header_.source_count > 0 && frame->frame_len_ms != 0) {
      // The repair header expires once audio runs 500 ms past its group key. With 20 ms frames and
      // key 100 the horizon is 125, so packet 126 clears it and GetFecRatio falls to 0. The cast
      // lets the horizon wrap with the 16-bit sequence numbers.
      const uint16_t horizon =
          static_cast<uint16_t>(last_fec_header_.seq + 500 / frame->frame_len_ms);
      if (IsNewerUint16(frame->seq, horizon)) last_fec_header_ = FECHeader();
    }
  }
  last_audio_.CopyInfo(frame);
  return 0;
}

int ZVCUlmaParser::ParseUlmaMerge(AudioFrame* frame, frame_s* record) {
  if (ParseUlmaAudio(frame, record, false) != 0) return -1;
  if (fmt_payload(record, nullptr, nullptr) < 0) return -1;
  if (record->payload_len < 4) return 0;  // nothing merged
  if (fmt_dec_end(record, nullptr, nullptr) != 0) return -1;
  const int embedded_len = record->payload_len;
  // The embedded packet lies at the tail, so a shorter length is enough to cut it off. Its bytes
  // stay where they are and `embedded` borrows them, which is why it is parsed before this method
  // returns.
  frame->length -= embedded_len;
  AudioFrame embedded(const_cast<uint8_t*>(record->payload), embedded_len);
  frame_s embedded_record;
  if (fmt_decode(embedded.data, embedded.length, &embedded_record) != 0) return -1;
  // The result is not used: a repair packet refused here does not cost the audio it came with.
  ParseUlmaFec(&embedded, &embedded_record);
  fmt_set_packettype(0, frame->data);
  return 0;
}

int ZVCUlmaParser::ConvertUlmaAudioInfo(AudioFrame* frame, frame_s* record, bool take_payload) {
  frame->header_timestamp = record->timestamp;
  frame->seq = record->seq;
  frame->channels = record->channels;
  frame->sample_rate = static_cast<uint32_t>(fmt_samplerate(static_cast<char>(record->rate_index)));
  if (record->codec == FMT_CODEC_AAC) {
    frame->codec_format = kCodecFormatAac;
  } else if (record->codec == FMT_CODEC_OPUS) {
    frame->codec_format = kCodecFormatOpus;
  } else if (ShouldLog(kLogCodec)) {
    zvf_log(kLevelDebug, __FILE__, __LINE__, __func__,
            "[ERROR] ConvertUlmaAudioInfo  cCodec  error.");
  }
  // Any other code leaves the frame length the frame already had.
  if (record->duration_code == 1) frame->frame_len_ms = 20;
  if (record->duration_code == 2) frame->frame_len_ms = 40;
  frame->energy = record->energy;
  if (!take_payload) return 0;

  const uint8_t* payload = nullptr;
  int payload_len = 0;
  if (fmt_payload(record, &payload, &payload_len) < 0) return -1;
  if (frame->codec_format == kCodecFormatAac) {
    // The high four bits of the first byte tell how many bytes follow it before the audio: 0x20
    // gives 2 + 1 = 3 bytes to skip. An empty payload gets a prefix of 1 so that the check below
    // refuses it.
    const int prefix = payload_len > 0 ? (payload[0] >> 4) + 1 : 1;
    if (payload_len < prefix) {
      if (ShouldLog(kLogAac)) {
        zvf_log(kLevelDebug, __FILE__, __LINE__, __func__,
                "%s ulma aac payload length invalid!", "AudioEngine:");
      }
      return -1;
    }
    payload += prefix;
    payload_len -= prefix;
  }
  // An owning frame must keep the start of its buffer, so the payload is moved to the front; the
  // two ranges can overlap, hence memmove. A borrowing frame just points at the payload.
  if (frame->owns_data) {
    // The payload lies inside the frame's own buffer: keep the buffer.
    if (payload_len > 0) std::memmove(frame->data, payload, static_cast<size_t>(payload_len));
    frame->length = payload_len;
    frame->request_bytes = static_cast<uint32_t>(payload_len);
  } else {
    frame->SetBuffer(const_cast<uint8_t*>(payload), payload_len, false);
  }
  return 0;
}

// A whole percentage, rounded down: 2 repairs over 3 sources give 66. A source count of 0 means no
// current repair header and must not reach the division.
int ZVCUlmaParser::GetFecRatio() const {
  if (last_fec_header_.source_count == 0) return 0;
  return last_fec_header_.repair_count * 100 / last_fec_header_.source_count;
}

}  // namespace zvmorvik
