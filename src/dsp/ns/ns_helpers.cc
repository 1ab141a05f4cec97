/*
 * Supplies the numeric groundwork for spectral noise suppression and a separate frame-by-frame
 * noise level tracker. Spectral data goes from bins to 24 overlapping bands and back through index
 * and weight tables that GetTables builds on first request, and gains are then applied to a packed
 * spectrum. The tracker keeps its state in one heap record: open prepares it, run decides per
 * frame whether to measure or to hold the last estimate, and close releases it.
 */
#include "dsp/ns/ns_helpers.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "dsp/base/adsp_log.h"
#include "dsp/meter/noise_tracker.h"

namespace {

// Bark position of frequency f (Zwicker).
double Bark(double f) { return 13.0 * std::atan(0.00076 * f) + 3.5 * std::atan((f / 7500.0) * (f / 7500.0)); }

// The table member points into the four arrays of the same object, so a copied set would still
// refer to the original's arrays.
struct BandSet {
  int16_t left[257];
  int16_t right[257];
  float lw[257];
  float rw[257];
  MORVIK_ULMA_BandTable table;
};

// Bin k of the 10 ms transform sits at z(f_k)/delta on the 24-band scale,
// kept just below the last band edge so every bin has two bands.
void BuildSet(BandSet* s, int32_t rate, int32_t n10, double delta) {
  const int32_t entries = n10 / 2 + 1;
  for (int32_t k = 0; k < entries; ++k) {
    // At 16000 Hz with n10 = 256, bin 16 is 1000 Hz: Bark gives about 8.51, divided by 0.924 about
    // 9.21, so bands 9 and 10 get weights of about 0.79 and 0.21. The top bin, 8000 Hz, would land
    // near 23.03; the cap keeps its right band at 23, the last valid index.
    double pos = Bark(static_cast<double>(k) * rate / n10) / delta;
    if (pos > 22.95) pos = 22.95;
    if (pos < 0.0) pos = 0.0;
    int32_t left = static_cast<int32_t>(pos);
    if (left > 22) left = 22;
    const double frac = pos - left;
    s->left[k] = static_cast<int16_t>(left);
    s->right[k] = static_cast<int16_t>(left + 1);
    s->rw[k] = static_cast<float>(frac);
    s->lw[k] = static_cast<float>(1.0 - frac);
  }
  s->table = {entries, s->left, s->right, s->lw, s->rw};
}

struct Tables {
  BandSet b8, b16, b32;
  float lsa[512];
};

const Tables& GetTables() {
  // The object is never deleted, so pointers handed out by the getters stay valid until the
  // process ends.
  static Tables* tables = [] {
    auto* t = new Tables();
    BuildSet(&t->b8, 8000, 128, 0.757);
    BuildSet(&t->b16, 16000, 256, 0.924);
    BuildSet(&t->b32, 32000, 512, 1.055);
    for (int i = 0; i < 511; ++i) {
      // Entry i stands for v = (i + 1) / 100, so index 0 is 0.01 and index 510 is 5.11. The last
      // entry is set to 1, the limit of the curve as E1 tends to 0.
      const double v = (i + 1) / 100.0;
      // E1(v) = −Ei(−v).
      t->lsa[i] = static_cast<float>(std::exp(-std::expint(-v) / 2.0));
    }
    t->lsa[511] = 1.0f;
    return t;
  }();
  return *tables;
}

}  // namespace

extern "C" {

const float MORVIK_ULMA_SmoothWin[3] = {0.25f, 0.5f, 0.25f};

const MORVIK_ULMA_BandTable* MORVIK_ULMA_GetBandTable(int32_t base_rate) {
  const Tables& t = GetTables();
  switch (base_rate) {
    case 8000: return &t.b8.table;
    case 16000: return &t.b16.table;
    case 32000: return &t.b32.table;
    default: return nullptr;
  }
}

const float* MORVIK_ULMA_LsaTable(void) { return GetTables().lsa; }

void MORVIK_ULMA_Float2Short(const float* in, int16_t* out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const float v = in[i];
    // The limits are tested before the cast because converting an out-of-range float to int16_t is
    // undefined in C++.
    if (v > 32767.0f) {
      out[i] = 32767;
    } else if (v < -32768.0f) {
      out[i] = -32768;
    } else {
      out[i] = static_cast<int16_t>(v);
    }
  }
}

// With table weights that add up to 1 per bin, the band total equals the bin total apart from
// rounding. Bands hold sums, not averages, so Bark2Bin does not undo this step.
void MORVIK_ULMA_Bin2Bark(const float* in, float* bands, int32_t n, const int16_t* left, const int16_t* right,
                          const float* left_w, const float* right_w) {
  for (int32_t b = 0; b < MORVIK_ULMA_NS_BANDS; ++b) bands[b] = 0.0f;
  for (int32_t k = 0; k < n; ++k) {
    bands[left[k]] += in[k] * left_w[k];
    bands[right[k]] += in[k] * right_w[k];
  }
}

void MORVIK_ULMA_Bark2Bin(float* out, const float* bands, int32_t n, const int16_t* left, const int16_t* right,
                          const float* left_w, const float* right_w) {
  for (int32_t k = 0; k < n; ++k) out[k] = bands[left[k]] * left_w[k] + bands[right[k]] * right_w[k];
}

void MORVIK_ULMA_Bin2Bark_Update(const float* in, float* bands, int32_t n, const int16_t* left,
                                 const int16_t* right, const float* left_w, const float* right_w) {
  for (int32_t b = 0; b < MORVIK_ULMA_NS_BANDS; ++b) bands[b] = 0.0f;
  if (n < 1) return;
  const int32_t entries = (n - 1) / 2 + 1;
  for (int32_t j = 0; j < entries; ++j) {
    // For n = 257 there are 129 entries: 0 to 127 take two bins each and 128 takes bin 256 alone,
    // since in[257] would be past the end.
    const float s = j < entries - 1 ? in[2 * j] + in[2 * j + 1] : in[2 * j];
    bands[left[j]] += s * left_w[j];
    bands[right[j]] += s * right_w[j];
  }
}

void MORVIK_ULMA_Bark2Bin_Update(float* out, const float* bands, int32_t n, const int16_t* left,
                                 const int16_t* right, const float* left_w, const float* right_w) {
  if (n < 1) return;
  const int32_t entries = (n - 1) / 2 + 1;
  for (int32_t j = 0; j < entries; ++j) {
    const float v = bands[left[j]] * left_w[j] + bands[right[j]] * right_w[j];
    out[2 * j] = v;
    if (j < entries - 1) out[2 * j + 1] = v;
  }
}

void MORVIK_ULMA_MultiByGain(float* spectrum, const float* gain, const float* /*unused*/, int32_t n) {
  if (n < 2) return;
  spectrum[0] = 0.0f;
  // The first and last bins of a real-input transform have no imaginary part, so they are handled
  // outside the loop; gain[0] is not read.
  spectrum[2 * (n - 1)] *= gain[n - 1];
  for (int32_t k = 1; k < n - 1; ++k) {
    spectrum[2 * k] *= gain[k];
    spectrum[2 * k + 1] *= gain[k];
  }
}

// w[-1] is read, so pass the address of the middle weight, such as MORVIK_ULMA_SmoothWin + 1. The
// buffers must not be the same, because out[k - 1] is written before in[k - 1] is needed for
// out[k]. The ends are not renormalised: a constant 1 gives 0.75 there with those weights.
void MORVIK_ULMA_smooth(const float* in, float* out, const float* w, int32_t n) {
  if (n < 2) {
    if (n == 1) out[0] = w[0] * in[0];
    return;
  }
  for (int32_t k = 1; k <= n - 2; ++k) out[k] = w[-1] * in[k + 1] + w[0] * in[k] + w[1] * in[k - 1];
  out[0] = w[0] * in[0] + w[-1] * in[1];
  out[n - 1] = w[0] * in[n - 1] + w[1] * in[n - 2];
}

float MORVIK_ULMA_ns_mean(const float* x, int32_t n) {
  if (n < 2) return n == 1 ? x[0] : 0.0f;
  float s = 0.0f;
  for (int32_t i = 0; i < n; ++i) s += x[i];
  return s / static_cast<float>(n);
}

float MORVIK_ULMA_exp_expint(float v) {
  if (!(v >= 0.01f)) v = 0.01f;  // NaN lands here too
  if (v > 5.12f) v = 5.12f;
  // Rounds to the nearest hundredth and shifts to the table's base: v = 0.5 gives 50, then index
  // 49, which was built for 0.50.
  int32_t i = static_cast<int32_t>(v * 100.0f + 0.5f) - 1;
  if (i < 0) i = 0;
  if (i > 511) i = 511;
  return MORVIK_ULMA_LsaTable()[i];
}

void MORVIK_ULMA_Sort(const float* in, float* out, int32_t n) {
  if (n < 1) return;
  if (out != in) std::memmove(out, in, sizeof(float) * static_cast<size_t>(n));
  for (int32_t i = 0; i < n - 1; ++i) {
    for (int32_t j = i + 1; j < n; ++j) {
      if (out[j] < out[i]) {
        const float t = out[i];
        out[i] = out[j];
        out[j] = t;
      }
    }
  }
}

float MORVIK_ULMA_GetMedian(const float* x, int32_t n) {
  if (n < 1) return 0.0f;
  // The cap protects the fixed stack array below. For {4, 1, 3, 2} the sorted copy is {1, 2, 3, 4}
  // and index 2 returns 3.
  if (n > MORVIK_ULMA_MEDIAN_MAX) {
    MORVIK_adsp_log_write("Ns_interface", __LINE__, 4, 0, "ULMA_GetMedian: %d values exceed %d", n,
                          MORVIK_ULMA_MEDIAN_MAX);
    return 0.0f;
  }
  float copy[MORVIK_ULMA_MEDIAN_MAX];
  MORVIK_ULMA_Sort(x, copy, n);
  return copy[n / 2];
}

// x[0] is read before the loop, so n must be at least 1; GetMin has the same precondition.
float MORVIK_ULMA_GetMax(const float* x, int32_t n) {
  float m = x[0];
  for (int32_t i = 1; i < n; ++i) m = x[i] > m ? x[i] : m;
  return m;
}

float MORVIK_ULMA_GetMin(const float* x, int32_t n) {
  float m = x[0];
  for (int32_t i = 1; i < n; ++i) m = x[i] < m ? x[i] : m;
  return m;
}

void MORVIK_ULMA_GetOlaWin(float* w, int32_t M, int32_t N) {
  for (int32_t i = 0; i < N; ++i) {
    if (i < M) {
      w[i] = static_cast<float>(std::sin(M_PI * i / (2.0 * M)));
    } else if (i >= N - M) {
      // At offset j into the falling flank this equals cos(πj/2M), while the next window rises as
      // sin(πj/2M). Their squares add up to 1, so a window applied twice at hop N − M overlaps to
      // unity.
      w[i] = static_cast<float>(std::sin(M_PI * (N - i) / (2.0 * M)));
    } else {
      w[i] = 1.0f;
    }
  }
}

MORVIK_ULMA_NoiseRepairOptions* MORVIK_Options_for_ULMA_NoiseRepair(MORVIK_ULMA_NoiseRepairOptions* options) {
  if (options != nullptr) {
    options->smoothing = 0.5f;
    options->limit = 100.0f;
  }
  return options;
}

void MORVIK_ULMA_NS_Afc_FrameProcess1(void) {}
void MORVIK_ULMA_NS_Afc_FrameProcess2(void) {}

MORVIK_ulma_background_noise* MORVIK_ulma_background_noise_open(int32_t rate, int32_t mode) {
  auto* bn = static_cast<MORVIK_ulma_background_noise*>(std::calloc(1, sizeof(MORVIK_ulma_background_noise)));
  if (bn == nullptr) return nullptr;
  // Room for 20 ms of interleaved samples: 48000 Hz with mode 2 gives 480 × 2 × 2 = 1920. If this
  // buffer cannot be had, the record is still returned and run answers −90.
  const int32_t count = rate / 100 * mode * 2;
  bn->levels = count > 0 ? static_cast<float*>(std::calloc(static_cast<size_t>(count), sizeof(float))) : nullptr;
  bn->mode = mode;
  bn->meter.channels = mode;
  bn->meter.sample_rate = rate;
  bn->meter.smoothing = 0.5f;
  bn->meter.release_ms = 300.0f;
  MORVIK_LevelCalcu_API(&bn->meter);
  MORVIK_LevelReset_API(&bn->meter);
  return bn;
}

float MORVIK_ulma_background_noise_run(MORVIK_ulma_background_noise* bn, const int16_t* pcm, int32_t n,
                                       float level_a, float level_b) {
  if (bn == nullptr || bn->levels == nullptr) return -90.0f;
  bool silent = n < 1 || pcm == nullptr;
  if (!silent) {
    silent = true;
    for (int32_t i = 0; i < n; ++i) {
      if (pcm[i] != 0) {
        silent = false;
        break;
      }
    }
  }
  if (silent) {
    bn->nonsilent = 1;
  } else if (bn->nonsilent < 30) {
    bn->nonsilent += 1;
  }
  // Reaching 30 restarts the measurement once; the step to 31 stops both the counting and a second
  // restart. A silent frame puts the counter back to 1, so 29 further non-silent frames are needed
  // before the next restart.
  if (bn->nonsilent == 30) {
    MORVIK_LevelReset_API(&bn->meter);
    bn->estimate = 0.0f;
    bn->tracker_counter = 0;
    std::memset(bn->history, 0, sizeof(bn->history));
    bn->hold = 0;
    bn->nonsilent = 31;
  }
  const bool active = level_a > -16.0f || level_b > -2.3f;
  // An active frame leaves hold at 99 after the decrement, so measuring resumes on the 99th
  // inactive frame in a row at the earliest.
  if (active) bn->hold = 100;
  if (active || bn->hold >= 1) bn->hold -= 1;
  if (silent || bn->nonsilent < 30 || bn->hold != 0) {
    // After a restart the estimate is 0, which lies outside this window and is therefore reported
    // as −90.
    return (bn->estimate > -80.0f && bn->estimate < -21.0f) ? bn->estimate : -90.0f;
  }
  // The level buffer holds rate/100 × mode × 2 values: longer frames are
  // measured on their first part only.
  const int32_t capacity = bn->meter.sample_rate / 100 * bn->mode * 2;
  const int32_t measured = n < capacity ? n : capacity;
  MORVIK_LevelRun_API(&bn->meter, pcm, measured, bn->levels);
  // In mode 2 half as many level values as samples are scanned. Modes other than 1 and 2 scan
  // none, so peak stays at −140.
  int32_t m = bn->mode == 1 ? measured : (bn->mode == 2 ? measured / 2 : 0);
  float peak = -140.0f;
  for (int32_t i = 0; i < m; ++i) peak = bn->levels[i] > peak ? bn->levels[i] : peak;
  MORVIK_noise_db3(m, &bn->estimate, &bn->tracker_counter, bn->history, 100, peak);
  return bn->estimate;
}

void MORVIK_ulma_background_noise_close(MORVIK_ulma_background_noise* bn) {
  if (bn == nullptr) return;
  std::free(bn->levels);
  std::free(bn);
}

}  // extern "C"
