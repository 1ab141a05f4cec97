/*
 * Evens out loudness one sample pair at a time: the louder channel drives a peak envelope, its
 * level in dB picks a gain from a five-segment curve, and the smoothed gain scales delayed samples
 * before a final clamp. Accepted parameter changes, except a manual make-up gain, end in Reset,
 * which derives the values the per-sample code reads; a field assigned directly has no such effect
 * until the next Reset. Envelope, gain and delay positions carry over between calls, so a stream
 * can be cut into frames of differing lengths.
 */
#include "dsp/reverb/drc.h"

#include <cmath>
#include <cstring>
#include <new>

namespace {

constexpr float kTimeConstant = -2.2f;
// Times 32768 this is 32767, the largest 16-bit sample, and −1 gives −32768, the smallest.
constexpr float kLimitHigh = 0.9999695f;
constexpr float kLimitLow = -1.0f;

// Share of the remaining distance covered per sample, so that exp(−2.2), about 11 %, is left after
// ms milliseconds. At 48000 Hz, 0.5 ms is 24 samples and gives about 0.088; 200 ms is 9600 samples
// and gives about 0.00023.
float Coefficient(int32_t rate, float ms) {
  return 1.0f - std::exp(kTimeConstant / (static_cast<float>(rate) * ms / 1000.0f));
}

CDrc* AsDrc(void* handle) { return static_cast<CDrc*>(handle); }

// Runs every pair of the frame through the compressor. Mono input feeds both
// members of a pair and the output takes the first; reading a pair before
// writing it lets in and out be the same buffer.
template <typename Sample, typename Load, typename Store>
void RunFrame(CDrc* drc, const Sample* in, Sample* out, int32_t frames, int32_t channels, Load load,
              Store store) {
  for (int32_t k = 0; k < frames; ++k) {
    float y0 = 0.0f;
    float y1 = 0.0f;
    if (channels == 2) {
      drc->DRC_Processor(load(in[2 * k]), load(in[2 * k + 1]), &y0, &y1);
      out[2 * k] = store(y0);
      out[2 * k + 1] = store(y1);
    } else {
      const float x = load(in[k]);
      drc->DRC_Processor(x, x, &y0, &y1);
      out[k] = store(y0);
    }
  }
}

bool FrameArgsValid(const void* handle, const void* in, const void* out, int32_t frames, int32_t channels) {
  return handle != nullptr && in != nullptr && out != nullptr && frames >= 1 && frames <= 48000 &&
         (channels == 1 || channels == 2);
}

}  // namespace

CDrc::CDrc() {
  std::memset(delay_line, 0, sizeof(delay_line));
  delay_index[0] = delay_index[1] = 0;
  // Init leaves the switch alone, so it needs its first value here.
  processing = 0;
  Init();
}

void CDrc::Init() {
  attack_time = 0.5f;
  release_time = 200.0f;
  LT = -0.5f;
  CT = -20.0f;
  ET = -90.0f;
  NT = -120.0f;
  CR = 1.0f;
  ER = 1.0f;
  gate_ratio = 0.0001f;
  limiter_slope = 1.0f;
  make_up_mode = 1;
  delay_size = 20;
  smoothed_gain = 1.0f;
  envelope = 0.0f;
  make_up_gain = 0.0f;
  level = 0.0f;
  delay_index[0] = delay_index[1] = 0;
  std::memset(delay_line, 0, sizeof(delay_line));
  sample_rate = 48000;
  Reset();
}

void CDrc::Reset() {
  attack = Coefficient(sample_rate, attack_time);
  release = Coefficient(sample_rate, release_time);
  limiter_slope = 1.0f;
  // CR = 4 gives 0.75, so 4 dB over CT is turned down by 3 dB. The expander turns down for ratios
  // below 1: ER = 0.5 gives −1, and a level 10 dB under ET loses another 10 dB.
  compressor_slope = 1.0f - 1.0f / CR;
  expander_slope = 1.0f - 1.0f / ER;
  gate_slope = 1.0f - 1.0f / gate_ratio;
  // Brings a level at LT to 0 dB. With CT = −20, LT = −0.5 and CR = 4 this is 20 − 19.5/4 = 15.125
  // dB, while the curve takes off 14.625 dB: −0.5 − 14.625 + 15.125 = 0.
  if (make_up_mode == 1) make_up_gain = -CT - (LT - CT) / CR;
  // The indexes wrap below delay_size, so later entries need no clearing; a new size must be
  // stored before this runs.
  for (int i = 0; i < delay_size; ++i) {
    delay_line[0][i] = 0.0f;
    delay_line[1][i] = 0.0f;
  }
}

float CDrc::delay_samples(int ch, float x) {
  int16_t& index = delay_index[ch];
  // The old sample is read before its slot is overwritten, so even a size of 1 delays by one step.
  const float y = delay_line[ch][index];
  delay_line[ch][index] = x;
  ++index;
  if (index >= delay_size) index = 0;
  return y;
}

float CDrc::hard_limiter(float x) {
  if (x > kLimitHigh) return kLimitHigh;
  if (x < kLimitLow) return kLimitLow;
  return x;
}

void CDrc::DRC_Processor(float x0, float x1, float* y0, float* y1) {
  const float p = std::fmax(std::fabs(x0), std::fabs(x1));
  // The envelope moves towards a higher peak by the attack share, but otherwise shrinks by a fixed
  // proportion, however quiet the input is.
  if (p > envelope) {
    envelope = p * attack + envelope * (1.0f - attack);
  } else {
    envelope = envelope * (1.0f - release);
  }
  // The small addend keeps log10 away from zero; silence reads as about −120 dB.
  level = 20.0f * std::log10(envelope + 0.000001f);

  float g;
  // Testing from the top down relies on LT > CT > ET > NT. Both upper segments agree at LT, and
  // above it the slope of 1 cancels each further dB.
  if (level > LT) {
    g = compressor_slope * (CT - LT) - limiter_slope * (level - LT);
  } else if (level > CT) {
    g = -compressor_slope * (level - CT);
  } else if (level > ET) {
    g = 0.0f;
  } else if (level > NT) {
    g = -expander_slope * (level - ET);
  } else {
    g = expander_slope * (ET - NT) - gate_slope * (level - ET);
  }

  const float target = std::pow(10.0f, (g + make_up_gain) / 20.0f);
  // A falling gain moves by the attack share, a rising one by the release share. It follows the
  // newest pair but multiplies the pair leaving the delay line, so it starts to drop before a peak
  // is output.
  const float c = target < smoothed_gain ? attack : release;
  smoothed_gain = target * c + smoothed_gain * (1.0f - c);

  *y0 = hard_limiter(delay_samples(0, x0) * smoothed_gain);
  *y1 = hard_limiter(delay_samples(1, x1) * smoothed_gain);
}

// Reset empties the look-ahead, so after this or another setter that runs it, the next delay_size
// output pairs are zero.
void CDrc::Set_DRC_Attack_time(float ms) {
  attack_time = ms;
  Reset();
}
void CDrc::Set_DRC_Release_time(float ms) {
  release_time = ms;
  Reset();
}
void CDrc::Set_DRC_LT(float db) {
  LT = db;
  Reset();
}
void CDrc::Set_DRC_CT(float db) {
  CT = db;
  Reset();
}
void CDrc::Set_DRC_ET(float db) {
  ET = db;
  Reset();
}
void CDrc::Set_DRC_NT(float db) {
  NT = db;
  Reset();
}
void CDrc::Set_DRC_CR(float ratio) {
  CR = ratio;
  Reset();
}
void CDrc::Set_DRC_ER(float ratio) {
  ER = ratio;
  Reset();
}
void CDrc::Set_DRC_sample_rate(int32_t rate) {
  sample_rate = rate;
  Reset();
}

void CDrc::Set_DRC_M_gain(int32_t mode, float gain) {
  make_up_mode = mode;
  if (mode == 1) {
    Reset();
  } else {
    // Reset rewrites the gain in mode 1 only, so a manual value survives later parameter changes.
    make_up_gain = gain;
  }
}

void CDrc::Set_DRC_Delay_size(int32_t size) {
  if (size < 1 || size > kMaxDelay) return;
  delay_size = size;
  // Going from 50 to 10 with an index at 30 would otherwise output entry 30 first, which Reset
  // does not clear at the new size.
  delay_index[0] = delay_index[1] = 0;
  Reset();
}

extern "C" {

int32_t MORVIK_lib_drc_init(void** handle) {
  if (handle == nullptr) return MORVIK_DRC_ERR_ALLOC;
  CDrc* drc = new (std::nothrow) CDrc();
  *handle = drc;
  if (drc == nullptr) return MORVIK_DRC_ERR_ALLOC;
  drc->processing = 1;
  drc->Reset();
  return 0;
}

int32_t MORVIK_lib_drc_free(void* handle) {
  delete AsDrc(handle);
  return 0;
}

int32_t MORVIK_lib_drc_reset(void* handle) {
  if (handle == nullptr) return MORVIK_DRC_ERR_HANDLE;
  CDrc* drc = AsDrc(handle);
  drc->Init();
  drc->processing = 1;
  drc->Reset();
  return 0;
}

// Returning 0 means the handle was not null, not that the value was taken: a delay size of 101 is
// ignored and still gives 0.
#define KIVO_DRC_SETTER(name, type, call)          \
  int32_t name(void* handle, type v) {             \
    if (handle == nullptr) return MORVIK_DRC_ERR_HANDLE; \
    AsDrc(handle)->call(v);                        \
    return 0;                                      \
  }

KIVO_DRC_SETTER(MORVIK_lib_drc_set_sample_rate, int32_t, Set_DRC_sample_rate)
KIVO_DRC_SETTER(MORVIK_lib_drc_set_drc_LT, float, Set_DRC_LT)
KIVO_DRC_SETTER(MORVIK_lib_drc_set_drc_CT, float, Set_DRC_CT)
KIVO_DRC_SETTER(MORVIK_lib_drc_set_drc_ET, float, Set_DRC_ET)
KIVO_DRC_SETTER(MORVIK_lib_drc_set_drc_NT, float, Set_DRC_NT)
KIVO_DRC_SETTER(MORVIK_lib_drc_set_drc_CR, float, Set_DRC_CR)
KIVO_DRC_SETTER(MORVIK_lib_drc_set_drc_ER, float, Set_DRC_ER)
KIVO_DRC_SETTER(MORVIK_lib_Set_DRC_Attack_time, float, Set_DRC_Attack_time)
KIVO_DRC_SETTER(MORVIK_lib_Set_DRC_Release_time, float, Set_DRC_Release_time)
KIVO_DRC_SETTER(MORVIK_lib_Set_DRC_Delay_size, int32_t, Set_DRC_Delay_size)
#undef KIVO_DRC_SETTER

int32_t MORVIK_lib_Set_DRC_M_gain(void* handle, int32_t mode, float gain) {
  if (handle == nullptr) return MORVIK_DRC_ERR_HANDLE;
  AsDrc(handle)->Set_DRC_M_gain(mode, gain);
  return 0;
}

int32_t MORVIK_lib_drc_set_drc_flag(void* handle, int32_t flag) {
  if (handle == nullptr) return MORVIK_DRC_ERR_HANDLE;
  AsDrc(handle)->processing = flag;
  return 0;
}

int32_t MORVIK_lib_drc_get_drc_flag(void* handle) {
  if (handle == nullptr) return MORVIK_DRC_ERR_HANDLE;
  return AsDrc(handle)->processing;
}

int32_t MORVIK_lib_drc_proc(void* handle, const int16_t* in, int16_t* out, int32_t frames, int32_t channels) {
  if (!FrameArgsValid(handle, in, out, frames, channels)) return MORVIK_DRC_ERR_PROC;
  CDrc* drc = AsDrc(handle);
  // The plain copy adds no look-ahead delay and leaves the state frozen. Samples held in the delay
  // line come out first when processing resumes, unless a Reset has cleared them.
  if (drc->processing == 0) {
    if (in != out) std::memmove(out, in, sizeof(int16_t) * static_cast<size_t>(frames) * channels);
    return 0;
  }
  RunFrame(
      drc, in, out, frames, channels, [](int16_t s) { return static_cast<float>(s) / 32768.0f; },
      [](float y) { return static_cast<int16_t>(y * 32768.0f); });
  return 0;
}

int32_t MORVIK_lib_drc_proc_floatIO(void* handle, const float* in, float* out, int32_t frames, int32_t channels) {
  if (!FrameArgsValid(handle, in, out, frames, channels)) return MORVIK_DRC_ERR_PROC;
  CDrc* drc = AsDrc(handle);
  if (drc->processing == 0) {
    if (in != out) std::memmove(out, in, sizeof(float) * static_cast<size_t>(frames) * channels);
    return 0;
  }
  RunFrame(
      drc, in, out, frames, channels, [](float s) { return s; }, [](float y) { return y; });
  return 0;
}

}  // extern "C"
