/*
 * Builds and reads packets that carry, beside the current Opus packet, low-rate copies of the one
 * or two frames before it. On the sending side the context keeps the previous PCM frame,
 * re-encodes it with the secondary encoder as part 2, and caches those bytes so that the next
 * packet can send them as part 1. Frames must therefore be encoded in stream order, with a reset
 * before a new stream. The receiving side needs only the OpusDecoder: it walks the two length
 * bytes to find the requested part, and conceals when that part is absent.
 */
#include "audio/codec/opus_fec_40ms.h"

#include <opus/opus.h>

#include <cstring>
#include <new>

namespace zvmorvik::audio {
namespace {

// The frame size the Opus encoder picks for `samples` at `rate` under its
// expert frame duration: at least 2.5 ms, the duration's size when one is
// set (never more than given), and one of 2.5..120 ms. -1 when invalid.
int SelectFrameSize(int samples, int duration, int rate) {
  if (samples < rate / 400) return -1;
  int size;
  if (duration == OPUS_FRAMESIZE_ARG) {
    size = samples;
  } else if (duration >= OPUS_FRAMESIZE_2_5_MS && duration <= OPUS_FRAMESIZE_120_MS) {
    if (duration <= OPUS_FRAMESIZE_40_MS) {
      // Up to 40 ms the duration constants are consecutive and each doubles the last, so their
      // distance is a shift count: 20 ms at 48000 Hz gives 120 << 3 = 960.
      size = (rate / 400) << (duration - OPUS_FRAMESIZE_2_5_MS);
    } else {
      // Above 40 ms the constants step by 20 ms, one fiftieth of a second: 60 ms is five after 2.5
      // ms, so (5 - 2) * 48000 / 50 = 2880.
      size = (duration - OPUS_FRAMESIZE_2_5_MS - 2) * rate / 50;
    }
  } else {
    return -1;
  }
  if (size > samples) return -1;
  // Widened because under OPUS_FRAMESIZE_ARG the size is whatever the caller passed, and 400 times
  // that could overflow an int.
  const int64_t s = size;
  if (400 * s != rate && 200 * s != rate && 100 * s != rate && 50 * s != rate && 25 * s != rate &&
      50 * s != 3 * rate && 50 * s != 4 * rate && 50 * s != 5 * rate && 50 * s != 6 * rate) {
    return -1;
  }
  return size;
}

}  // namespace

::OpusEncoder* zvc_opus_fec_encoder_create(int32_t sample_rate, int channels, int* error) {
  int err = OPUS_OK;
  ::OpusEncoder* enc = opus_encoder_create(sample_rate, channels, OPUS_APPLICATION_VOIP, &err);
  if (error != nullptr) *error = err;
  if (enc == nullptr || err != OPUS_OK) {
    if (enc != nullptr) opus_encoder_destroy(enc);
    return nullptr;
  }
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(10000));
  opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(5));
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(0));
  opus_encoder_ctl(enc, OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_20_MS));
  opus_encoder_ctl(enc, OPUS_SET_DTX(0));
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(0));
  opus_encoder_ctl(enc, OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_WIDEBAND));
  return enc;
}

ZVCOpus40msFecEncoder* zvc_opus_encoder_40msFEC_create(int32_t sample_rate, int channels,
                                                       int application, int* error) {
  auto* ctx = new (std::nothrow) ZVCOpus40msFecEncoder();
  if (ctx == nullptr) {
    if (error != nullptr) *error = OPUS_ALLOC_FAIL;
    return nullptr;
  }
  int err = OPUS_OK;
  ctx->main = opus_encoder_create(sample_rate, channels, application, &err);
  if (ctx->main != nullptr && err == OPUS_OK) {
    ctx->fec = zvc_opus_fec_encoder_create(sample_rate, channels, &err);
  }
  // If the main encoder failed, the secondary was not attempted and is null. The destroy call
  // skips null members, so it can release a half-built context.
  if (ctx->main == nullptr || ctx->fec == nullptr) {
    zvc_opus_encoder_40msFEC_destroy(ctx);
    if (error != nullptr) *error = OPUS_ALLOC_FAIL;
    return nullptr;
  }
  ctx->channels = channels;
  if (error != nullptr) *error = OPUS_OK;
  return ctx;
}

void zvc_opus_encoder_40msFEC_destroy(ZVCOpus40msFecEncoder* ctx) {
  if (ctx == nullptr) return;
  if (ctx->main != nullptr) opus_encoder_destroy(ctx->main);
  if (ctx->fec != nullptr) opus_encoder_destroy(ctx->fec);
  delete ctx;
}

void zvc_opus_encoder_40msFEC_setloss(ZVCOpus40msFecEncoder* ctx, int value) {
  if (ctx == nullptr) return;
  // The thresholds line up with the ratios zvc_opus_40msFEC_payload_ratio reports: 200 asks for
  // both parts, 100 for part 2 only.
  if (value >= 101) {
    ctx->send_prev = 1;
    ctx->send_cached = 1;
  } else if (value < 1) {
    ctx->send_prev = 0;
    ctx->send_cached = 0;
  } else {
    ctx->send_prev = 1;
    ctx->send_cached = 0;
  }
}

// Makes the next packet count as the first of a stream, so it goes out without redundancy. The
// setloss flags and the state inside the two Opus encoders are kept.
void zvc_opus_encoder_40msFEC_reset(ZVCOpus40msFecEncoder* ctx) {
  if (ctx == nullptr) return;
  ctx->main_started = false;
  ctx->has_cached = false;
  ctx->cached_len = 0;
  ctx->history_len = 0;
}

int zvc_opus_encode_40msFEC(ZVCOpus40msFecEncoder* ctx, const int16_t* pcm,
                            int samples_per_channel, uint8_t* out, int32_t capacity) {
  if (ctx == nullptr || ctx->main == nullptr || ctx->fec == nullptr) return -1;
  // Both encoders are given one frame size, so a previous frame of another size cannot serve:
  // after 960 samples, a 1920-sample frame goes out without part 2.
  const int16_t* prev =
      (ctx->history_len == samples_per_channel && samples_per_channel > 0) ? ctx->history : nullptr;
  // Must run before the history is overwritten, because `prev` points into it; otherwise part 2
  // would repeat the current frame.
  const int result =
      zvc_opus_encode_40msFEC_native(ctx, pcm, prev, samples_per_channel, out, capacity);
  // The history holds the whole previous frame (all channels) or nothing, so
  // the secondary encoder never reads past it.
  const int64_t total = static_cast<int64_t>(samples_per_channel) * ctx->channels;
  // The limit counts samples over all channels: stereo frames of 1920 take 3840 and fit, while
  // stereo frames of 5760 take 11520 and leave the history empty.
  if (pcm != nullptr && samples_per_channel > 0 && total <= kOpus40msFecHistorySamples) {
    std::memcpy(ctx->history, pcm, static_cast<size_t>(total) * sizeof(int16_t));
    ctx->history_len = samples_per_channel;
  } else {
    ctx->history_len = 0;
  }
  return result;
}

int zvc_opus_encode_40msFEC_native(ZVCOpus40msFecEncoder* ctx, const int16_t* pcm,
                                   const int16_t* prev, int samples_per_channel, uint8_t* out,
                                   int32_t capacity) {
  if (ctx == nullptr || ctx->main == nullptr || ctx->fec == nullptr) return -1;
  int duration = OPUS_FRAMESIZE_ARG;
  int rate = 0;
  opus_encoder_ctl(ctx->main, OPUS_GET_EXPERT_FRAME_DURATION(&duration));
  opus_encoder_ctl(ctx->main, OPUS_GET_SAMPLE_RATE(&rate));
  const int frame_size = SelectFrameSize(samples_per_channel, duration, rate);
  if (frame_size < 1 || capacity < 1 || out == nullptr) return -1;

  out[0] = kOpus40msFecMarker;
  int pos = 1;
  // Part 1: the cached part 2 of an earlier packet.
  int a = 0;
  // Part 1 has to be copied out before part 2 is encoded below, since a new part 2 replaces the
  // cache.
  if (ctx->has_cached && ctx->send_cached && ctx->cached_len + 1 < capacity) {
    a = ctx->cached_len;
  }
  if (pos + 1 + a > capacity) return -1;
  out[pos++] = static_cast<uint8_t>(a);
  if (a > 0) {
    std::memcpy(out + pos, ctx->cached, static_cast<size_t>(a));
    pos += a;
  }
  // Part 2: the previous frame at low rate; the first packet of a stream
  // carries none.
  int b = 0;
  // Evaluated before main_started is set further down, or no packet would ever count as the first.
  const bool first_packet = !ctx->has_cached && !ctx->main_started;
  if (!first_packet && prev != nullptr && ctx->send_prev) {
    const int room_after_part1 = capacity - pos;
    // Encoded into scratch, so the cache changes only once the length has been accepted.
    const int len = opus_encode(ctx->fec, prev, frame_size, ctx->scratch, kOpus40msFecCacheBytes);
    // Its length travels in one byte: a longer part is left out.
    if (len > 0 && len < kOpus40msFecCacheBytes && len < room_after_part1 &&
        len <= kOpus40msFecMaxPartBytes) {
      b = len;
      std::memcpy(ctx->cached, ctx->scratch, static_cast<size_t>(len));
      ctx->cached_len = static_cast<uint8_t>(len);
      ctx->has_cached = true;
    } else {
      // Nothing valid to hand on as the next packet's part 1.
      ctx->has_cached = false;
      ctx->cached_len = 0;
    }
  }
  if (pcm != nullptr) ctx->main_started = true;

  // Three bytes of framing: the marker and two lengths. With a = 20 and b = 30 the main packet
  // starts at offset 53, and at least one byte must remain for it.
  const int header = 3 + a + b;
  if (header > capacity || capacity - header < 1) return -1;
  out[pos++] = static_cast<uint8_t>(b);
  if (b > 0) {
    // The cache now holds this packet's part 2; the same bytes become part 1 of the next packet if
    // send_cached is set.
    std::memcpy(out + pos, ctx->cached, static_cast<size_t>(b));
    pos += b;
  }
  // The main packet comes last and needs no length field: the receiver takes everything after part
  // 2.
  const int main_len = opus_encode(ctx->main, pcm, frame_size, out + header, capacity - header);
  if (main_len < 0) return -1;
  return header + main_len;
}

int zvc_opus_decode_40msFEC(::OpusDecoder* decoder, const uint8_t* packet, int32_t length,
                            int16_t* pcm, int samples_per_channel, int mode) {
  const int n = samples_per_channel;
  if (n < 1 || decoder == nullptr || pcm == nullptr) return -1;
  auto conceal = [&]() {
    const int r = opus_decode(decoder, nullptr, 0, pcm, n, 0);
    return r < 0 ? -1 : r;
  };
  auto decode = [&](const uint8_t* bytes, int32_t count) {
    const int r = opus_decode(decoder, bytes, count, pcm, n, 0);
    return r < 0 ? -1 : r;
  };
  if (packet == nullptr || length <= 0 || mode == kOpus40msFecConceal) return conceal();
  if (mode != kOpus40msFecMain && mode != kOpus40msFecPrev && mode != kOpus40msFecPrevPrev) {
    return 0;
  }
  if (length < 2) return -1;
  const int a = packet[1];
  if (mode == kOpus40msFecPrevPrev) {
    if (a == 0) return conceal();
    // Part 1 may end exactly at the end of the packet, as nothing behind it is read in this mode.
    if (a + 2 > length) return -1;
    return decode(packet + 2, a);
  }
  // The second length byte sits right after part 1, so index a + 2 must lie inside the packet
  // before it is read.
  if (a + 2 >= length) return -1;
  const int b = packet[a + 2];
  if (mode == kOpus40msFecPrev) {
    if (b == 0) return conceal();
    if (a + 3 + b > length) return -1;
    return decode(packet + a + 3, b);
  }
  // Requires at least one main byte. For a = 20 and b = 30, a packet of 53 bytes fails and one of
  // 54 passes a single byte to the decoder.
  if (a + b + 3 >= length) return -1;
  return decode(packet + a + b + 3, length - 3 - a - b);
}

bool zvc_opus_40msFEC_payload_ratio(const uint8_t* payload, int32_t length, int* ratio) {
  if (ratio != nullptr) *ratio = 0;
  // Four bytes is the smallest valid packet: marker, two zero lengths and one byte of main data.
  if (payload == nullptr || length < 4 || payload[0] != kOpus40msFecMarker) return false;
  const int a = payload[1];
  if (length <= a + 2) return false;
  const int b = payload[a + 2];
  if (length <= a + b + 3) return false;
  // Part 1 without part 2 counts as 0, because the ratio grows outward from the nearest earlier
  // frame.
  if (ratio != nullptr) *ratio = (a != 0 && b != 0) ? 200 : (b != 0 ? 100 : 0);
  return true;
}

}  // namespace zvmorvik::audio
