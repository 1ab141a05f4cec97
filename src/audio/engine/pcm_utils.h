// Small stateless helpers on 16-bit PCM shared by the whole audio engine:
// mixing and volume, channel conversion, signal statistics, the MPEG-4
// sample-rate table and the ADTS header, packet-type tests on frames, sample
// conversion, levels and the Opus bitrate defaults. Every function may be
// called from any thread; none allocates, locks or logs.
#pragma once

#include <cstdint>
#include <cstdio>

struct timeval;
struct timezone;

namespace zvmorvik {

class AudioFrame;

// ---- Volume and mixing ----

// dst := dst + src, saturated, for length_bytes / 2 samples; nothing for a
// null pointer or length_bytes < 2.
void zvf_mix_audio(int16_t* dst, const int16_t* src, unsigned length_bytes);
// Scales length_bytes / 2 samples by the 16.16 factor volume_q16, saturated.
void zvf_set_volume_bit16(int16_t* samples, int length_bytes, int volume_q16);
// The 16.16 factor of a linear gain: linear up to 2, a cube-root knee above
// (2 - cbrt(2) + cbrt(gain)); 0 for gain <= 0 (and NaN), rounded half away
// from zero, capped at 2147483647.
uint32_t zvf_get_volume_from_linear(float gain);

// ---- Channel conversion of interleaved 16-bit samples ----
// Each returns the output bytes, or 0 (writing nothing) when bits is not 16,
// a pointer is null or the input length is not positive. Lengths in bytes.

int zvg_channel_convert_up(int bits, const void* mono, int in_bytes, void* out);
int zvg_channel_convert_up_with_lr(int bits, const void* left, const void* right, int bytes_each,
                                   void* out);
int zvg_channel_convert_down_to_l(int bits, const void* stereo, int in_bytes, void* out);
int zvg_channel_convert_down_to_r(int bits, const void* stereo, int in_bytes, void* out);
// (L + R) / 2, or (L - R) / 2 with `difference`, truncated toward zero.
int zvg_channel_convert_down_with_mix_ex(int bits, const void* stereo, int in_bytes, void* out,
                                         bool difference);
// L + R saturated; the input is left unchanged.
int zvg_channel_convert_down_with_mix(int bits, const void* stereo, int in_bytes, void* out);
// The right channel when 20 * sum|L| < sum|R| over the input, else the left.
int zvg_channel_convert_down_with_drop(int bits, const void* stereo, int in_bytes, void* out);

// ---- Signal statistics over n samples (0 for n < 1) ----

float zvg_ex(const int16_t* x, int n);
float zvg_exy(const int16_t* x, const int16_t* y, int n);
float zvg_dx(const int16_t* x, int n);
float zvg_cxy(const int16_t* x, const int16_t* y, int n);
float zvg_rxy(const int16_t* x, const int16_t* y, int n);

// ---- Sample rates and AAC ----

// Index in the MPEG-4 sample-rate table, or -1.
int zvg_get_samplerate_index(int rate);
int zvg_get_sample_rate_index(int rate);
// Table entry, 0 for an index outside 0..12.
int zvg_get_samplerate(int index);
// 0 for rate 0, else -1.
int zvg_get_invalid_samplerate_index(int rate);
// Bitrate offered to the hardware AAC encoder; 0 for a rate not in the table.
int zvg_get_hw_aac_enc_bitrate(int rate);
// Writes the 7-byte ADTS header (MPEG-2, no CRC, AAC LC, fullness 0x7FF,
// one raw data block) of a frame of `payload_bytes` to `out` (nothing when
// null).
void zvg_get_aac_header(int payload_bytes, uint8_t* out, int rate, int channels);
// Writes a 48 kHz mono ADTS header and the frame's bytes; returns the
// second write's count (0 for a null frame or file).
int zvg_dump_aac(const AudioFrame* frame, FILE* file);

// ---- Frames ----

void zvg_copy_without_buf_info(const AudioFrame* source, AudioFrame* destination);
bool zvg_is_raw(const AudioFrame* frame);
bool zvg_is_fec(const AudioFrame* frame);
bool zvg_is_arq(const AudioFrame* frame);
bool zvg_is_eos(const AudioFrame* frame);
uint64_t zvg_convert_ms_to_samples(uint64_t ms, int rate, int channels);
bool zvg_float_is_equal(float a, float b);

// ---- Sample conversion and level ----

// in[i] *= 32768 clamped to [-32768, 32767] (written back), out[i] = it
// truncated toward zero.
void fixedPointToSInt16(float* in, short* out, int n);
// out[i] = in[i] * 2^-15 clamped to [-1, 1]; the L/R forms read the n left or
// right samples of interleaved stereo.
void SInt16ToFixedPoint(const short* in, float* out, int n);
void SInt16ToFixedPointL(const short* in, float* out, int n);
void SInt16ToFixedPointR(const short* in, float* out, int n);
// sample * volume / 100 for volume 0..100; otherwise nothing changes.
void AdjustPCMVolume(uint8_t* bytes, int length_bytes, int volume);
// Level 0..100 of an amplitude (32767 gives 100).
int PcmToDB(uint16_t amplitude);
// Largest absolute sample (32768 for -32768); 0 for n < 1.
int GetMaxAudioEnergy(const int16_t* samples, int n);
// Output length of a resampling; 0 for a zero argument or in_rate < 100.
int GetResampleLen(int in_rate, int out_rate, int length);

// ---- Opus bitrates (bits per second) ----

int GetOpusEncodeDefaultBitRate(int rate, int channels);
int GetOpusEncodeMinBitRate(int rate, int channels);

// ---- Debug printing (stdout) and time ----

void zvg_printf_buf(const char* label, const uint8_t* bytes, int length_bytes);
void zvg_printf_buf_hex(const char* label, const uint8_t* bytes, int length);
void printfPcm(const uint8_t* bytes, int length_bytes);
void ZVC_xp_msleep(int ms);
// From the monotonic millisecond tick; ignores the zone; returns 0.
int ZVC_xp_gettimeofday(struct timeval* tv, struct timezone* tz);

}  // namespace zvmorvik
