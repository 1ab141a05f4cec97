/*
 * Wraps an Opus decoder with the small amount of state a jitter buffer needs between packets.
 * Received data passes through DecodeNative, which picks plain Opus or the 40 ms FEC reader and
 * records whether the packet looked like DTX. Successful decodes store their size in
 * last_decoded_samples, which later sets how much audio concealment produces and what duration is
 * estimated for a missing packet. The remaining functions inspect packet headers without decoding.
 */
#include "audio/codec/zv_webrtc_opus.h"

#include <opus/opus.h>

#include <algorithm>
#include <climits>
#include <new>

#include "audio/codec/opus_fec_40ms.h"
#include "audio/jitter/operations.h"

namespace zvmorvik::audio {
namespace {

// Decodes into at most `max_samples` per channel; -1 below 1 sample.
int DecodeNative(WebRtcOpusDecInst* inst, const uint8_t* packet, size_t length, int16_t* pcm,
                 int16_t* audio_type, int max_samples, int decode_type) {
  // Both decode calls take a 32-bit length, so a larger one is refused before the casts.
  if (length > static_cast<size_t>(INT32_MAX)) return -1;
  int result;
  if (decode_type == kDecodePlain) {
    result = opus_decode(inst->opus_decoder, packet, static_cast<opus_int32>(length), pcm,
                         max_samples, 0);
  } else {
    result = zvc_opus_decode_40msFEC(inst->opus_decoder, packet, static_cast<int32_t>(length),
                                     pcm, max_samples, decode_type);
  }
  // A result of 0, which the FEC reader gives for an unknown mode, also becomes an error.
  // Returning here leaves the DTX flag as the last good packet set it.
  if (result < 1) return -1;
  // Packets of one or two bytes are taken as DTX; the flag then lets a following empty packet
  // report audio type 2 as well.
  if (length == 1 || length == 2) {
    inst->in_dtx = 1;
    if (audio_type != nullptr) *audio_type = 2;
  } else {
    inst->in_dtx = 0;
    if (audio_type != nullptr) *audio_type = 0;
  }
  return result;
}

}  // namespace

int16_t ZVWebRtcOpus_DecoderCreate(WebRtcOpusDecInst** inst, int32_t sample_rate,
                                   size_t channels) {
  if (inst == nullptr) return -7;
  *inst = nullptr;
  auto* state = new (std::nothrow) WebRtcOpusDecInst();
  if (state == nullptr) return -1;
  int error = OPUS_OK;
  state->opus_decoder = opus_decoder_create(sample_rate, static_cast<int>(channels), &error);
  if (state->opus_decoder == nullptr || error != OPUS_OK) {
    if (state->opus_decoder != nullptr) opus_decoder_destroy(state->opus_decoder);
    delete state;
    return static_cast<int16_t>(error != OPUS_OK ? error : -1);
  }
  state->sample_rate = sample_rate;
  state->channels = channels;
  *inst = state;
  return 0;
}

int16_t ZVWebRtcOpus_DecoderFree(WebRtcOpusDecInst* inst) {
  if (inst == nullptr) return -1;
  if (inst->opus_decoder != nullptr) opus_decoder_destroy(inst->opus_decoder);
  delete inst;
  return 0;
}

// last_decoded_samples survives the reset, so concealment right afterwards still uses the earlier
// frame size.
int ZVWebRtcOpus_DecoderInit(WebRtcOpusDecInst* inst) {
  if (inst == nullptr || inst->opus_decoder == nullptr) return -1;
  const int result = opus_decoder_ctl(inst->opus_decoder, OPUS_RESET_STATE);
  inst->in_dtx = 0;
  return result;
}

size_t ZVWebRtcOpus_DecoderChannels(const WebRtcOpusDecInst* inst) {
  return inst != nullptr ? inst->channels : 0;
}

int ZVWebRtcOpus_Decode(WebRtcOpusDecInst* inst, const uint8_t* packet, size_t length,
                        int16_t* pcm, int16_t* audio_type, int decode_type) {
  if (inst == nullptr || inst->opus_decoder == nullptr || pcm == nullptr) return -1;
  int result;
  if (length == 0) {
    if (audio_type != nullptr) *audio_type = inst->in_dtx ? 2 : 0;
    result = ZVWebRtcOpus_DecodePlc(inst, pcm, 1);
  } else {
    result = DecodeNative(inst, packet, length, pcm, audio_type, kZVWebRtcOpusMaxSamples,
                          decode_type);
  }
  if (result < 0) return -1;
  inst->last_decoded_samples = result;
  return result;
}

int ZVWebRtcOpus_DecodePlc(WebRtcOpusDecInst* inst, int16_t* pcm, int frames) {
  if (inst == nullptr || inst->opus_decoder == nullptr || pcm == nullptr || frames < 1) return -1;
  // Multiplied in 64 bits and then capped to what `pcm` holds: 960 samples times 3 frames gives
  // 2880, while 10 frames would give 9600 and is cut to 5760.
  const int64_t wanted = static_cast<int64_t>(inst->last_decoded_samples) * frames;
  const int samples = static_cast<int>(std::min<int64_t>(wanted, kZVWebRtcOpusMaxSamples));
  const int result =
      zvc_opus_decode_40msFEC(inst->opus_decoder, nullptr, 0, pcm, samples, kOpus40msFecConceal);
  return result < 1 ? -1 : result;
}

int ZVWebRtcOpus_DecodeFec(WebRtcOpusDecInst* inst, const uint8_t* packet, size_t length,
                           int16_t* pcm, int16_t* audio_type) {
  if (inst == nullptr || inst->opus_decoder == nullptr || pcm == nullptr) return -1;
  if (ZVWebRtcOpus_PacketHasFec(packet, length, inst->sample_rate) != 1) return 0;
  // PacketHasFec has already turned away null and empty packets and rates below 1, so the first
  // byte can be read here.
  const int frame = opus_packet_get_samples_per_frame(packet, inst->sample_rate);
  const int samples = std::min(frame, kZVWebRtcOpusMaxSamples);
  const int result =
      DecodeNative(inst, packet, length, pcm, audio_type, samples, kOpus40msFecConceal);
  if (result < 0) return -1;
  inst->last_decoded_samples = result;
  return result;
}

int ZVWebRtcOpus_PacketHasFec(const uint8_t* packet, size_t length, int32_t sample_rate) {
  // The top bit of the first byte marks a CELT-only packet, which has no SILK layer and so cannot
  // carry this FEC.
  if (packet == nullptr || length == 0 || sample_rate <= 0 || (packet[0] & 0x80) != 0) return 0;
  if (length > static_cast<size_t>(INT32_MAX)) return 0;
  int frame_ms = opus_packet_get_samples_per_frame(packet, sample_rate) * 1000 / sample_rate;
  if (frame_ms < 10) frame_ms = 10;
  // A SILK frame covers at most 20 ms, so a 40 ms Opus frame holds two and a 60 ms one three. That
  // count sets where the FEC flag lies.
  int silk_frames;
  switch (frame_ms) {
    case 10:
    case 20: silk_frames = 1; break;
    case 40: silk_frames = 2; break;
    case 60: silk_frames = 3; break;
    default: return 0;
  }
  // 48 is the most frames an Opus packet can hold: 120 ms of 2.5 ms frames.
  const unsigned char* frames[48];
  opus_int16 sizes[48];
  if (opus_packet_parse(packet, static_cast<opus_int32>(length), nullptr, frames, sizes,
                        nullptr) < 1) {
    return 0;
  }
  // A first frame of at most one byte has no speech data behind it, and an empty one has no byte
  // to test below.
  if (sizes[0] <= 1) return 0;
  const int channels = opus_packet_get_nb_channels(packet);
  for (int n = 0; n < channels; ++n) {
    // Each channel's header has one voice-activity bit per SILK frame followed by its FEC flag,
    // from the top bit down. For 20 ms the flag is 0x40 for the first channel and 0x10 for the
    // second; for 60 ms mono it is 0x10.
    if (frames[0][0] & (0x80 >> ((n + 1) * (silk_frames + 1) - 1))) return 1;
  }
  return 0;
}

int ZVWebRtcOpus_PlcDuration(WebRtcOpusDecInst* inst) {
  if (inst == nullptr) return 0;
  return std::min(inst->last_decoded_samples, kZVWebRtcOpusMaxSamples);
}

int ZVWebRtcOpus_DurationEst(WebRtcOpusDecInst* inst, const uint8_t* packet, size_t length) {
  // Comes before the null checks because a missing packet has no data pointer; PlcDuration checks
  // the instance itself.
  if (length == 0) return ZVWebRtcOpus_PlcDuration(inst);
  if (inst == nullptr || packet == nullptr || length > static_cast<size_t>(INT32_MAX)) return 0;
  const int frames = opus_packet_get_nb_frames(packet, static_cast<opus_int32>(length));
  if (frames < 0) return 0;
  const int samples = frames * opus_packet_get_samples_per_frame(packet, inst->sample_rate);
  // At 48 kHz the bounds are 2.5 ms and 120 ms: three frames of 960 give 2880 and pass.
  if (samples < 120 || samples > kZVWebRtcOpusMaxSamples) return 0;
  return samples;
}

int ZVWebRtcOpus_FecDurationEst(const uint8_t* packet, size_t length, int32_t sample_rate) {
  if (ZVWebRtcOpus_PacketHasFec(packet, length, sample_rate) != 1) return 0;
  const int samples = opus_packet_get_samples_per_frame(packet, sample_rate);
  // The result covers a single frame, not the whole packet; the lower bound of 480 is 10 ms at 48
  // kHz.
  if (samples < 480 || samples > kZVWebRtcOpusMaxSamples) return 0;
  return samples;
}

}  // namespace zvmorvik::audio
