// ZVWebRtcOpus_: a small function interface over the Opus decoder that
// tracks DTX and the last decoded size and routes every decode through the
// 40 ms FEC reader (or plain Opus for decode type 4). An instance is used by
// one thread at a time (its jitter buffer's, under that buffer's lock).
#pragma once

#include <cstddef>
#include <cstdint>

struct OpusDecoder;

namespace zvmorvik::audio {

// Largest decode: 120 ms at 48 kHz, per channel.
inline constexpr int kZVWebRtcOpusMaxSamples = 5760;

struct WebRtcOpusDecInst {
  ::OpusDecoder* opus_decoder = nullptr;
  int32_t last_decoded_samples = 960;
  int32_t sample_rate = 0;
  size_t channels = 0;
  int32_t in_dtx = 0;
};
using ZVWebRtcOpus = WebRtcOpusDecInst;

// 0; -7 for a null out pointer, -1 when memory runs out, or the library's
// error.
int16_t ZVWebRtcOpus_DecoderCreate(WebRtcOpusDecInst** inst, int32_t sample_rate, size_t channels);
// 0, -1 for a null instance.
int16_t ZVWebRtcOpus_DecoderFree(WebRtcOpusDecInst* inst);
// The library's reset result; clears the DTX state.
int ZVWebRtcOpus_DecoderInit(WebRtcOpusDecInst* inst);
size_t ZVWebRtcOpus_DecoderChannels(const WebRtcOpusDecInst* inst);
// Samples per channel written to `pcm` (which holds kZVWebRtcOpusMaxSamples
// per channel), or -1. Length 0 conceals one frame (audio type 2 in DTX).
int ZVWebRtcOpus_Decode(WebRtcOpusDecInst* inst, const uint8_t* packet, size_t length,
                        int16_t* pcm, int16_t* audio_type, int decode_type);
// Conceals min(last decoded × frames, 5760) samples per channel, or -1.
int ZVWebRtcOpus_DecodePlc(WebRtcOpusDecInst* inst, int16_t* pcm, int frames);
// 0 when the packet has no library FEC; otherwise conceals the packet's
// frame size (samples), -1 on failure.
int ZVWebRtcOpus_DecodeFec(WebRtcOpusDecInst* inst, const uint8_t* packet, size_t length,
                           int16_t* pcm, int16_t* audio_type);
// 1 when the first Opus frame carries the library's own in-band FEC.
int ZVWebRtcOpus_PacketHasFec(const uint8_t* packet, size_t length, int32_t sample_rate);
// Frames × samples per frame, 0 outside 120..5760 or unparsable; length 0
// gives ZVWebRtcOpus_PlcDuration.
int ZVWebRtcOpus_DurationEst(WebRtcOpusDecInst* inst, const uint8_t* packet, size_t length);
int ZVWebRtcOpus_PlcDuration(WebRtcOpusDecInst* inst);
// Samples per frame when the packet has FEC and that lies in 480..5760.
int ZVWebRtcOpus_FecDurationEst(const uint8_t* packet, size_t length, int32_t sample_rate);

}  // namespace zvmorvik::audio
