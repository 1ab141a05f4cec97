// The engine's own in-band redundancy for Opus ("40 ms FEC" packets):
//   253 | a | part 1 (a bytes) | b | part 2 (b bytes) | main Opus packet
// Part 1 is a low-rate re-encoding of the frame two before this one, part 2
// of the frame just before it. The sender side is a context over two Opus
// encoders (the stream's and a secondary 10 kbit/s one); the receiver side
// is one decode function that picks a part. A context is used by one thread
// at a time; no call allocates after creation.
#pragma once

#include <cstdint>

struct OpusEncoder;
struct OpusDecoder;

namespace zvmorvik::audio {

inline constexpr uint8_t kOpus40msFecMarker = 253;
inline constexpr int kOpus40msFecHistorySamples = 8192;
inline constexpr int kOpus40msFecCacheBytes = 8191;
// Part lengths travel in one byte.
inline constexpr int kOpus40msFecMaxPartBytes = 255;

// Decode modes of zvc_opus_decode_40msFEC (the decode types of the jitter
// buffers).
enum Opus40msFecMode {
  kOpus40msFecMain = 0,
  kOpus40msFecConceal = 1,
  kOpus40msFecPrev = 2,      // part 2: the frame just before
  kOpus40msFecPrevPrev = 3,  // part 1: the frame two before
};

struct ZVCOpus40msFecEncoder {
  ::OpusEncoder* main = nullptr;
  ::OpusEncoder* fec = nullptr;
  int16_t history[kOpus40msFecHistorySamples] = {};
  int32_t history_len = 0;
  int32_t send_prev = 1;
  int32_t send_cached = 1;
  // Kept from packet to packet; cleared by the reset.
  bool main_started = false;
  bool has_cached = false;
  uint8_t cached_len = 0;
  uint8_t cached[kOpus40msFecCacheBytes] = {};
  uint8_t scratch[kOpus40msFecCacheBytes] = {};
  int32_t channels = 1;
};

// A context for the stream's rate and channels whose main encoder uses
// `application`; null with *error = -7 (OPUS_ALLOC_FAIL) when either
// encoder cannot be made.
ZVCOpus40msFecEncoder* zvc_opus_encoder_40msFEC_create(int32_t sample_rate, int channels,
                                                       int application, int* error);
// The secondary encoder: VoIP, 10000 bit/s, complexity 5, no in-band FEC,
// 20 ms frames, no DTX, wideband. Null with the library's error.
::OpusEncoder* zvc_opus_fec_encoder_create(int32_t sample_rate, int channels, int* error);
// Encodes one frame of `samples_per_channel`, with the previous frame as
// part 2 when it had the same size. Packet length, or -1.
int zvc_opus_encode_40msFEC(ZVCOpus40msFecEncoder* ctx, const int16_t* pcm,
                            int samples_per_channel, uint8_t* out, int32_t capacity);
int zvc_opus_encode_40msFEC_native(ZVCOpus40msFecEncoder* ctx, const int16_t* pcm,
                                   const int16_t* prev, int samples_per_channel, uint8_t* out,
                                   int32_t capacity);
// >= 101: both parts; 1..100: part 2 only; <= 0: none.
void zvc_opus_encoder_40msFEC_setloss(ZVCOpus40msFecEncoder* ctx, int value);
void zvc_opus_encoder_40msFEC_reset(ZVCOpus40msFecEncoder* ctx);
void zvc_opus_encoder_40msFEC_destroy(ZVCOpus40msFecEncoder* ctx);

// Decodes the part named by `mode` into at most `samples_per_channel`
// samples per channel of `pcm`. Samples per channel, -1 for a malformed
// packet or a decode error, 0 for an unknown mode. No data, length 0 or
// mode 1 conceal; an absent part conceals too.
int zvc_opus_decode_40msFEC(::OpusDecoder* decoder, const uint8_t* packet, int32_t length,
                            int16_t* pcm, int samples_per_channel, int mode);

// Reads a codec payload: true when it is a well-formed 40 ms FEC packet,
// with *ratio = 200 (both parts), 100 (part 2 only) or 0. False, ratio 0,
// otherwise. The ULMA parser answers GetInbandFECRatio with it.
bool zvc_opus_40msFEC_payload_ratio(const uint8_t* payload, int32_t length, int* ratio);

}  // namespace zvmorvik::audio
