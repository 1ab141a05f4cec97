/*
 * Works directly on caller-owned 16-bit buffers and keeps no state between calls. The channel
 * conversions share one argument check and report the bytes produced, while mixing and volume
 * clamp their results so that loud sums do not wrap. The statistics build on each other, from mean
 * and mean product up to correlation. The AAC helpers all go through one lookup in the sample-rate
 * table, whose index selects the bitrate and fills the ADTS header. Level helpers, debug printing
 * and time functions complete the set.
 */
#include "audio/engine/pcm_utils.h"

#include <sys/time.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "audio/engine/audio_frame.h"
#include "base/time/zvc_time.h"

namespace zvmorvik {
namespace {

// MPEG-4 sampling-frequency index table (ISO/IEC 14496-3).
constexpr int kSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};
// Runs parallel to kSampleRates, so both tables must keep the same order: 48000 is index 3 and
// gets 64000. A 0 means no bitrate is offered for that rate.
constexpr int kHwAacBitrates[13] = {0, 0, 0, 64000, 64000, 54000, 48000, 32000, 32000, 32000, 0, 24000, 0};

// A plain cast would wrap instead, turning 40000 into -25536.
int16_t Saturate(int32_t v) {
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<int16_t>(v);
}

bool ConvertArgsOk(int bits, const void* in, int in_bytes, const void* out) {
  return bits == 16 && in != nullptr && out != nullptr && in_bytes > 0;
}

}  // namespace

// ---- Volume and mixing ----

void zvf_mix_audio(int16_t* dst, const int16_t* src, unsigned length_bytes) {
  // The length is in bytes, so an odd last byte is left alone.
  if (dst == nullptr || src == nullptr || length_bytes < 2) return;
  const unsigned n = length_bytes / 2;
  for (unsigned i = 0; i < n; ++i) dst[i] = Saturate(int32_t{dst[i]} + src[i]);
}

void zvf_set_volume_bit16(int16_t* samples, int length_bytes, int volume_q16) {
  if (samples == nullptr || length_bytes < 2) return;
  // Splits the factor into fraction and whole part. For 1.5 (98304) they are 32768 and 1, so a
  // sample of 1000 becomes 500 + 1000 = 1500. Negative factors work too: -0.5 splits into 32768
  // and -1, giving 500 - 1000 = -500.
  const int64_t frac = volume_q16 & 0xFFFF;
  const int64_t whole = volume_q16 >> 16;
  const int n = length_bytes / 2;
  for (int i = 0; i < n; ++i) {
    const int64_t s = samples[i];
    int64_t v = ((s * frac) >> 16) + s * whole;
    if (v > 32767) v = 32767;
    if (v < -32768) v = -32768;
    samples[i] = static_cast<int16_t>(v);
  }
}

uint32_t zvf_get_volume_from_linear(float gain) {
  if (!(gain > 0.0f)) return 0;  // also NaN
  double value = 0.0;
  if (gain <= 2.0f) {
    value = std::round(gain * 65536.0f);  // product in single precision
  } else {
    // The constant makes both branches meet at 2.0 when the gain is 2; beyond that the curve
    // flattens, so a gain of 8 yields a factor of about 2.74.
    value = std::round((2.0 - std::cbrt(2.0) + std::cbrt(static_cast<double>(gain))) * 65536.0);
  }
  // Capping before the cast keeps huge or infinite gains in range, and the result still fits the
  // signed factor of zvf_set_volume_bit16.
  if (value > 2147483647.0) return 2147483647u;
  return static_cast<uint32_t>(value);
}

// ---- Channel conversion ----

int zvg_channel_convert_up(int bits, const void* mono, int in_bytes, void* out) {
  if (!ConvertArgsOk(bits, mono, in_bytes, out)) return 0;
  const auto* in = static_cast<const int16_t*>(mono);
  auto* o = static_cast<int16_t*>(out);
  const int n = in_bytes / 2;
  // The output needs twice the input's bytes and must be a separate buffer: writing the first pair
  // in place would overwrite the second mono sample before it is read.
  for (int i = 0; i < n; ++i) o[2 * i] = o[2 * i + 1] = in[i];
  return in_bytes * 2;
}

int zvg_channel_convert_up_with_lr(int bits, const void* left, const void* right, int bytes_each,
                                   void* out) {
  if (!ConvertArgsOk(bits, left, bytes_each, out) || right == nullptr) return 0;
  const auto* l = static_cast<const int16_t*>(left);
  const auto* r = static_cast<const int16_t*>(right);
  auto* o = static_cast<int16_t*>(out);
  const int n = bytes_each / 2;
  for (int i = 0; i < n; ++i) {
    o[2 * i] = l[i];
    o[2 * i + 1] = r[i];
  }
  return bytes_each * 2;
}

namespace {
// Channel is 0 for left and 1 for right, the offset inside each 4-byte stereo frame. The write
// position is never ahead of the read position, so converting in place works.
int PickChannel(int bits, const void* stereo, int in_bytes, void* out, int channel) {
  if (!ConvertArgsOk(bits, stereo, in_bytes, out)) return 0;
  const auto* in = static_cast<const int16_t*>(stereo);
  auto* o = static_cast<int16_t*>(out);
  const int frames = in_bytes / 4;
  for (int i = 0; i < frames; ++i) o[i] = in[2 * i + channel];
  return in_bytes / 2;
}
}  // namespace

int zvg_channel_convert_down_to_l(int bits, const void* stereo, int in_bytes, void* out) {
  return PickChannel(bits, stereo, in_bytes, out, 0);
}

int zvg_channel_convert_down_to_r(int bits, const void* stereo, int in_bytes, void* out) {
  return PickChannel(bits, stereo, in_bytes, out, 1);
}

int zvg_channel_convert_down_with_mix_ex(int bits, const void* stereo, int in_bytes, void* out,
                                         bool difference) {
  if (!ConvertArgsOk(bits, stereo, in_bytes, out)) return 0;
  const auto* in = static_cast<const int16_t*>(stereo);
  auto* o = static_cast<int16_t*>(out);
  const int frames = in_bytes / 4;
  for (int i = 0; i < frames; ++i) {
    const int32_t l = in[2 * i];
    const int32_t r = in[2 * i + 1];
    // Halving in 32 bits always fits the result: the extremes are (32767 + 32768) / 2 = 32767 and
    // (-32768 - 32768) / 2 = -32768, so no clamping is needed.
    o[i] = static_cast<int16_t>(difference ? (l - r) / 2 : (l + r) / 2);
  }
  return in_bytes / 2;
}

int zvg_channel_convert_down_with_mix(int bits, const void* stereo, int in_bytes, void* out) {
  if (!ConvertArgsOk(bits, stereo, in_bytes, out)) return 0;
  const auto* in = static_cast<const int16_t*>(stereo);
  auto* o = static_cast<int16_t*>(out);
  const int frames = in_bytes / 4;
  // Keeps the full sum, so two samples of 20000 clip to 32767 where the halving mix would give
  // 20000.
  for (int i = 0; i < frames; ++i) o[i] = Saturate(int32_t{in[2 * i]} + in[2 * i + 1]);
  return in_bytes / 2;
}

int zvg_channel_convert_down_with_drop(int bits, const void* stereo, int in_bytes, void* out) {
  if (!ConvertArgsOk(bits, stereo, in_bytes, out)) return 0;
  const auto* in = static_cast<const int16_t*>(stereo);
  const int frames = in_bytes / 4;
  int64_t sum_l = 0;
  int64_t sum_r = 0;
  for (int i = 0; i < frames; ++i) {
    sum_l += std::abs(int32_t{in[2 * i]});
    sum_r += std::abs(int32_t{in[2 * i + 1]});
  }
  // Left wins unless it is nearly silent beside the right: sums of 100 and 2000 still pick left,
  // 100 and 2001 pick right, and total silence picks left. The choice is made afresh for each
  // call, so it can change between blocks.
  return PickChannel(bits, stereo, in_bytes, out, 20 * sum_l < sum_r ? 1 : 0);
}

// ---- Signal statistics ----

float zvg_ex(const int16_t* x, int n) {
  if (x == nullptr || n < 1) return 0.0f;
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += x[i];
  return static_cast<float>(sum / n);
}

float zvg_exy(const int16_t* x, const int16_t* y, int n) {
  if (x == nullptr || y == nullptr || n < 1) return 0.0f;
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * y[i];
  return static_cast<float>(sum / n);
}

// Variance as mean square minus squared mean: samples 1 and 3 give 5 - 4 = 1.
float zvg_dx(const int16_t* x, int n) {
  const float mean = zvg_ex(x, n);
  return zvg_exy(x, x, n) - mean * mean;
}

float zvg_cxy(const int16_t* x, const int16_t* y, int n) {
  return zvg_exy(x, y, n) - zvg_ex(x, n) * zvg_ex(y, n);
}

float zvg_rxy(const int16_t* x, const int16_t* y, int n) {
  if (n < 1) return 0.0f;
  // The small constant keeps the divisor above zero when an input is silent, so the result is then
  // 0 instead of NaN.
  return static_cast<float>(zvg_cxy(x, y, n) /
                            std::sqrt(static_cast<double>(zvg_dx(x, n)) * zvg_dx(y, n) + 1e-10));
}

// ---- Sample rates and AAC ----

int zvg_get_samplerate_index(int rate) {
  for (int i = 0; i < 13; ++i) {
    if (kSampleRates[i] == rate) return i;
  }
  return -1;
}

int zvg_get_sample_rate_index(int rate) { return zvg_get_samplerate_index(rate); }

int zvg_get_samplerate(int index) { return index >= 0 && index < 13 ? kSampleRates[index] : 0; }

int zvg_get_invalid_samplerate_index(int rate) { return rate == 0 ? 0 : -1; }

int zvg_get_hw_aac_enc_bitrate(int rate) {
  const int index = zvg_get_samplerate_index(rate);
  return index < 0 ? 0 : kHwAacBitrates[index];
}

void zvg_get_aac_header(int payload_bytes, uint8_t* out, int rate, int channels) {
  if (out == nullptr) return;
  const int index = zvg_get_samplerate_index(rate);
  // The ADTS length field counts the 7 header bytes as well. It has 13 bits, so the payload may be
  // at most 8184 bytes.
  const int n = payload_bytes + 7;
  out[0] = 0xFF;
  out[1] = 0xF9;
  // The index sits in bits 2 to 5: 48000 is index 3, giving 0x4C. An unknown rate sets all of
  // those bits instead.
  out[2] = static_cast<uint8_t>(index < 0 ? 0xFC : 0x40 | (index << 2));
  // The length is spread over three bytes: its top 2 bits here, the next 8 in byte 4 and the last
  // 3 at the top of byte 5. A 200-byte payload makes 207, stored as 0, 0x19 and 7.
  out[3] = static_cast<uint8_t>((channels << 6) | ((n >> 11) & 3));
  out[4] = static_cast<uint8_t>(n >> 3);
  out[5] = static_cast<uint8_t>((n << 5) | 0x1F);
  // Buffer fullness low bits and one raw data block per frame.
  out[6] = 0xFC;
}

int zvg_dump_aac(const AudioFrame* frame, FILE* file) {
  if (frame == nullptr || file == nullptr) return 0;
  const int length = frame->data != nullptr && frame->length > 0 ? frame->length : 0;
  uint8_t header[7];
  // The header states 48000 Hz mono whatever the frame says, and an empty frame still produces a
  // header of its own.
  zvg_get_aac_header(length, header, 48000, 1);
  fwrite(header, 1, sizeof header, file);
  if (length == 0) return 0;
  return static_cast<int>(fwrite(frame->data, 1, static_cast<size_t>(length), file));
}

// ---- Frames ----

void zvg_copy_without_buf_info(const AudioFrame* source, AudioFrame* destination) {
  if (destination != nullptr) destination->CopyInfo(source);
}

// The four tests compare one field with different values, so at most one holds for a frame; null
// fails them all.
bool zvg_is_raw(const AudioFrame* frame) { return frame != nullptr && frame->packet_type == 1; }
bool zvg_is_fec(const AudioFrame* frame) { return frame != nullptr && frame->packet_type == 2; }
bool zvg_is_arq(const AudioFrame* frame) { return frame != nullptr && frame->packet_type == 3; }
bool zvg_is_eos(const AudioFrame* frame) { return frame != nullptr && frame->packet_type == 4; }

uint64_t zvg_convert_ms_to_samples(uint64_t ms, int rate, int channels) {
  // Counts samples over all channels and divides last to keep precision: 10 ms of 44100 Hz stereo
  // is 882000 / 1000 = 882.
  return static_cast<uint64_t>(rate) * ms * static_cast<uint64_t>(channels) / 1000;
}

// The tolerance is absolute: from 16 upwards neighbouring floats lie further apart than this, so
// only identical values match. NaN equals nothing.
bool zvg_float_is_equal(float a, float b) { return std::fabs(a - b) < 1e-6f; }

// ---- Sample conversion and level ----

void fixedPointToSInt16(float* in, short* out, int n) {
  if (in == nullptr || out == nullptr) return;
  for (int i = 0; i < n; ++i) {
    float v = in[i] * 32768.0f;
    if (v > 32767.0f) v = 32767.0f;
    if (v < -32768.0f) v = -32768.0f;
    // NaN fails both comparisons above and would reach the integer cast, where its result is
    // undefined.
    if (v != v) v = 0.0f;  // NaN
    // The scaled value replaces the input, so a second call on the same buffer would scale it
    // again.
    in[i] = v;
    out[i] = static_cast<short>(v);
  }
}

namespace {
float ToUnit(short s) {
  // Dividing by 32768 maps -32768 to exactly -1 and 32767 to just below 1, and fixedPointToSInt16
  // restores the same sample.
  float v = static_cast<float>(s) * (1.0f / 32768.0f);
  if (v > 1.0f) v = 1.0f;
  if (v < -1.0f) v = -1.0f;
  return v;
}
}  // namespace

void SInt16ToFixedPoint(const short* in, float* out, int n) {
  if (in == nullptr || out == nullptr) return;
  for (int i = 0; i < n; ++i) out[i] = ToUnit(in[i]);
}

void SInt16ToFixedPointL(const short* in, float* out, int n) {
  if (in == nullptr || out == nullptr) return;
  // The input must hold 2 * n samples, since n counts only one channel.
  for (int i = 0; i < n; ++i) out[i] = ToUnit(in[2 * i]);
}

void SInt16ToFixedPointR(const short* in, float* out, int n) {
  if (in == nullptr || out == nullptr) return;
  for (int i = 0; i < n; ++i) out[i] = ToUnit(in[2 * i + 1]);
}

void AdjustPCMVolume(uint8_t* bytes, int length_bytes, int volume) {
  if (bytes == nullptr || length_bytes < 2 || volume < 0 || volume > 100) return;
  auto* s = reinterpret_cast<int16_t*>(bytes);
  const int n = length_bytes / 2;
  // Multiplying in 32 bits before dividing keeps small samples accurate: -101 at volume 50 is
  // -5050 / 100 = -50.
  for (int i = 0; i < n; ++i) s[i] = static_cast<int16_t>(int32_t{s[i]} * volume / 100);
}

int PcmToDB(uint16_t amplitude) {
  if (amplitude == 0) return 0;
  // Amplitudes up to 10 end at 0. For 5000 this is 53.98, cut to 53, and the scaling below gives
  // 530 / 7 = 75. A peak of 32768 from GetMaxAudioEnergy gives 70, hence 100.
  int d = static_cast<int>(20.0 * std::log10(static_cast<double>(amplitude)) - 20.0);
  if (d < 0) d = 0;
  return d * 10 / 7;
}

int GetMaxAudioEnergy(const int16_t* samples, int n) {
  if (samples == nullptr || n < 1) return 0;
  int max = 0;
  for (int i = 0; i < n; ++i) {
    // Widening to int first lets -32768 become 32768.
    const int a = std::abs(int{samples[i]});
    if (a > max) max = a;
  }
  return max;
}

int GetResampleLen(int in_rate, int out_rate, int length) {
  if (in_rate == 0 || out_rate == 0 || length == 0 || in_rate < 100) return 0;
  // Both rates are reduced to samples per 10 ms first: 441 samples from 44100 to 48000 Hz give 480
  // * 441 / 441 = 480. Input rates below 100 would make the divisor zero, hence the check above.
  return static_cast<int>(int64_t{out_rate / 100} * length / (in_rate / 100));
}

// ---- Opus bitrates ----

int GetOpusEncodeDefaultBitRate(int rate, int channels) {
  // Only these two exact pairs have their own value; 48000 Hz mono, for instance, takes the last
  // one.
  if (rate == 16000 && channels == 1) return 16384;
  if (rate == 48000 && channels == 2) return 131072;
  return 51200;
}

int GetOpusEncodeMinBitRate(int rate, int channels) {
  // Equal to the default for this pair, so 16000 Hz mono has no room to go lower.
  if (rate == 16000 && channels == 1) return 16384;
  if (rate == 48000 && channels == 2) return 65536;
  return 40960;
}

// ---- Debug printing and time ----

void zvg_printf_buf(const char* label, const uint8_t* bytes, int length_bytes) {
  const int n = length_bytes / 2;
  printf("\n%s  :  len(%d)\n", label != nullptr ? label : "", n);
  if (bytes != nullptr) {
    for (int i = 0; i < n; ++i) {
      if (i > 0 && i % 64 == 0) printf("\n");
      int16_t s = 0;
      // Copying the bytes avoids any need for aligned input, and the unsigned cast below prints -1
      // as ffff, not ffffffff.
      memcpy(&s, bytes + 2 * i, 2);
      printf("%x ", static_cast<unsigned>(static_cast<uint16_t>(s)));
    }
  }
  printf("\n");
}

void zvg_printf_buf_hex(const char* label, const uint8_t* bytes, int length) {
  printf("\n%s  :  len(%d)\n", label != nullptr ? label : "", length);
  if (bytes != nullptr) {
    for (int i = 0; i < length; ++i) {
      if (i > 0 && i % 16 == 0) printf("\nrealing : ");
      printf("%x ", bytes[i]);
    }
  }
  printf("\n");
}

void printfPcm(const uint8_t* bytes, int length_bytes) {
  printf("realing test current : ");
  if (bytes != nullptr) {
    for (int i = 0; i < length_bytes / 2; ++i) {
      int16_t s = 0;
      memcpy(&s, bytes + 2 * i, 2);
      // Quiet samples are skipped, so a buffer within 1000 of zero prints just the label.
      if (std::abs(int{s}) > 1000) printf(" %d", s);
    }
  }
  printf(" \n");
}

void ZVC_xp_msleep(int ms) {
  if (ms <= 0) return;
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // An interrupted nanosleep stores the time left in ts, so the loop sleeps only the remainder;
  // any other error ends it.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int ZVC_xp_gettimeofday(struct timeval* tv, struct timezone* /*tz*/) {
  if (tv == nullptr) return 0;
  // The tick is not the time of day, so the result suits measuring intervals. It moves in whole
  // milliseconds: 1234567 becomes 1234 s and 567000 us.
  const uint64_t ms = zvf_gettickcount();
  tv->tv_sec = static_cast<time_t>(ms / 1000);
  tv->tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
  return 0;
}

}  // namespace zvmorvik
