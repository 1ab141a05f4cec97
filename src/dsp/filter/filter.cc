/*
 * Filters blocks of samples with FIR, direct-form IIR, section-cascade or moving-average kernels,
 * keeping the history in the caller's state between calls. Coefficients are loaded first;
 * MORVIK_FilterRun_API then checks with MonoRunFits that counts and block fit the fixed buffers
 * and sends each channel through RunChannel, while MORVIK_FilterfRun_API serves float samples with
 * double coefficients. The direct kernels hold history and block in one array, so earlier samples
 * are reached by negative offsets. A refused call leaves the output unwritten.
 */
#include "dsp/filter/filter.h"

#include <cmath>
#include <cstring>

#include "dsp/base/adsp_log.h"
#include "dsp/base/sample_convert.h"
#include "dsp/filter/section_cascade.h"
#include "dsp/frame/channel_convert.h"

namespace {

// Stack capacities of MORVIK_iirtmp, each covering kept history plus block. With nb = na = 3 two
// values are kept on either side, so the output limit decides and n may reach 1084.
constexpr int32_t kIirTmpInputMax = 1090;
constexpr int32_t kIirTmpOutputMax = 1086;

// Counts are stored in 32-bit words but read as 16-bit values.
int32_t Count16(int32_t word) { return static_cast<int16_t>(word); }

// Histories contiguous with the block: the `keep` values that follow the
// first n of the previous contents move to the front.
template <typename T>
void ShiftHistory(T* h, int32_t n, int32_t keep) {
  // memmove, because source and destination overlap when n is below keep. With n = 160 and keep =
  // 2, h[160] and h[161] become h[0] and h[1].
  if (keep > 0) std::memmove(h, h + n, sizeof(T) * static_cast<size_t>(keep));
}

// The kernels take the history from just after the previous block, which is
// where it lies only when that block had this one's length. The float record
// keeps its history at the front between calls instead (moved there by
// ShiftHistory after each block), so callers may change the block length from
// call to call, as the LPC stage does when it splits long frames: before a
// block the history moves to where this block's kernel looks for it.
template <typename T>
void ParkBeforeBlock(T* h, int32_t n, int32_t keep) {
  if (keep > 0) std::memmove(h + n, h, sizeof(T) * static_cast<size_t>(keep));
}

// FIR over a contiguous 16-bit history: T - 1 samples then the block.
void Fir16(int16_t* out, const int16_t* in, int32_t n, int16_t* xh, const float* b, int32_t taps) {
  if (taps < 1) {
    for (int32_t i = 0; i < n; ++i) out[i] = 0;
    return;
  }
  // The old tail has to move before the new block is copied over it. As the tail is looked for at
  // offset n, n must match the previous call's block length. Copying the whole input before any
  // output is written also lets out and in be the same buffer, which the stereo path relies on.
  ShiftHistory(xh, n, taps - 1);
  std::memcpy(xh + taps - 1, in, sizeof(int16_t) * static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const int16_t* x = xh + taps - 1 + i;
    float y = 0.0f;
    for (int32_t k = 0; k < taps; ++k) y += b[k] * static_cast<float>(x[-k]);
    out[i] = MORVIK_saturate_s16(y);
  }
}

// a[0] is never read and counts as 1. Feedback uses the stored y, before any clamping by the
// caller. With b = {1}, a = {1, -0.5} and input 8, 0, 0 the outputs are 8, 4, 2. When nb is below
// 1, x is not touched and may be null.
template <typename Sample, typename Acc, typename Coef>
void DirectFormIir(Acc* y, const Sample* x, int32_t n, const Coef* b, int32_t nb, const Coef* a, int32_t na) {
  // x points at the block inside a history of nb - 1 earlier samples; y at
  // the block's outputs after na - 1 earlier outputs.
  for (int32_t i = 0; i < n; ++i) {
    Acc acc = 0;
    for (int32_t k = 0; k < nb; ++k) acc += static_cast<Acc>(b[k]) * static_cast<Acc>(x[i - k]);
    for (int32_t k = 1; k < na; ++k) acc -= static_cast<Acc>(a[k]) * y[i - k];
    y[i] = acc;
  }
}

// Output history moved to the front with values under 1e-6 flushed to zero.
template <typename T>
void ShiftFlush(T* yh, int32_t n, int32_t keep) {
  // Ascending order is safe for the overlap, since each value is read from n places further on.
  // The flush stops a decaying tail from reaching denormal floats, which many processors handle
  // slowly. A NaN fails the comparison and is kept, so it goes on circulating until the history is
  // cleared.
  for (int32_t k = 0; k < keep; ++k) {
    const T v = yh[n + k];
    yh[k] = std::fabs(v) < T(1e-6) ? T(0) : v;
  }
}

// Bounds the indices RunChannel will use: history plus block must fit one array, and n must fit
// the stack blocks. For a moving average the history is a ring of nb samples, so n does not count
// against it, and nb >= 1 keeps the later division and modulo valid.
bool MonoRunFits(const MORVIK_FilterState* f, int32_t n) {
  if (n > MORVIK_FILTER_MAX_BLOCK) return false;
  const int32_t nb = Count16(f->b_count);
  const int32_t na = Count16(f->a_count);
  switch (f->kind) {
    case MORVIK_FILTER_FIR:
      return nb <= MORVIK_FILTER_COEFS && (nb < 1 || nb - 1 + n <= MORVIK_FILTER_HISTORY);
    case MORVIK_FILTER_IIR:
      return nb <= MORVIK_FILTER_COEFS && na <= MORVIK_FILTER_COEFS &&
             (nb < 1 || nb - 1 + n <= MORVIK_FILTER_HISTORY) && (na < 2 || na - 1 + n <= MORVIK_FILTER_HISTORY);
    case MORVIK_FILTER_SOS:
      return (f->section_order == 2 || f->section_order == 4) && f->section_count >= 0 &&
             f->section_count * (f->section_order + 1) <= MORVIK_FILTER_SECTION_RESET;
    case MORVIK_FILTER_MOVING_AVERAGE:
      return nb >= 1 && nb <= MORVIK_FILTER_HISTORY;
    default:
      return false;
  }
}

struct Channel {
  int16_t* x;
  int32_t* ma_position;
  int32_t* ma_sum;
  float* y;
  float* sec_x;
  float* sec_y;
};

void RunChannel(MORVIK_FilterState* f, const Channel& ch, const int16_t* in, int32_t n, int16_t* out) {
  const int32_t nb = Count16(f->b_count);
  const int32_t na = Count16(f->a_count);
  switch (f->kind) {
    case MORVIK_FILTER_FIR:
      Fir16(out, in, n, ch.x, f->b, nb);
      break;
    case MORVIK_FILTER_IIR:
      ZUBOiir(out, in, n, ch.y, ch.x, f->b, nb, f->a, na);
      break;
    case MORVIK_FILTER_SOS: {
      // The cascade works in place on floats, so clamping to 16 bits happens once, after the last
      // section.
      float block[MORVIK_FILTER_MAX_BLOCK];
      for (int32_t i = 0; i < n; ++i) block[i] = static_cast<float>(in[i]);
      filterNOrNsSec(f->b, f->a, f->section_order, f->section_count, block, n, ch.sec_x, ch.sec_y);
      for (int32_t i = 0; i < n; ++i) out[i] = MORVIK_saturate_s16(block[i]);
      break;
    }
    case MORVIK_FILTER_MOVING_AVERAGE: {
      const float scale = 1.0f / static_cast<float>(nb);
      int32_t pos = *ch.ma_position;
      // A stored position can lie outside the window when nb has become smaller since the last
      // run.
      if (pos < 0 || pos >= nb) pos = 0;
      int32_t sum = *ch.ma_sum;
      for (int32_t i = 0; i < n; ++i) {
        // Swaps the oldest sample for the newest, so each output costs the same for any window
        // length. This relies on ma_sum being the sum of the first nb ring entries. From a cleared
        // state with nb = 4, inputs 8, 8 give sums 8, 16 and outputs 2, 4; the cast drops
        // fractions toward zero.
        sum = sum - ch.x[pos] + in[i];
        ch.x[pos] = in[i];
        pos = (pos + 1) % nb;
        out[i] = static_cast<int16_t>(static_cast<float>(sum) * scale);
      }
      *ch.ma_position = pos;
      *ch.ma_sum = sum;
      break;
    }
    default:
      break;
  }
}

}  // namespace

extern "C" {

// Clears the signal history only; coefficients, kind and channel count stay, so the filter can run
// again at once. Ring, position and sum of the moving average are cleared together because they
// must agree.
void MORVIK_FilterReset_API(MORVIK_FilterState* f) {
  std::memset(f->x_left, 0, sizeof(f->x_left));
  std::memset(f->y_left, 0, sizeof(f->y_left));
  std::memset(f->x_right, 0, sizeof(f->x_right));
  std::memset(f->y_right, 0, sizeof(f->y_right));
  f->ma_position_left = f->ma_sum_left = 0;
  f->ma_position_right = f->ma_sum_right = 0;
  const size_t sec = sizeof(float) * MORVIK_FILTER_SECTION_RESET;
  std::memset(f->sec_x_left, 0, sec);
  std::memset(f->sec_y_left, 0, sec);
  std::memset(f->sec_x_right, 0, sec);
  std::memset(f->sec_y_right, 0, sec);
}

// Rows alternate gain, coefficients, and one gain row closes the table, so three sections read 7
// rows, or 21 floats, from each of num and den. The results are packed three per section without
// gain rows.
void MORVIK_SecOrSecMatlab(float* b, float* a, const float* num, const float* den, int32_t sections) {
  for (int32_t k = 0; k < sections; ++k) {
    const float gn = num[3 * (2 * k)];
    const float gd = den[3 * (2 * k)];
    for (int32_t j = 0; j < 3; ++j) {
      b[3 * k + j] = gn * num[3 * (2 * k + 1) + j];
      a[3 * k + j] = gd * den[3 * (2 * k + 1) + j];
    }
  }
  // Without this return the closing gain would be applied at index -3.
  if (sections < 1) return;
  const float gn = num[3 * (2 * sections)];
  const float gd = den[3 * (2 * sections)];
  for (int32_t j = 0; j < 3; ++j) {
    b[3 * (sections - 1) + j] *= gn;
    a[3 * (sections - 1) + j] *= gd;
  }
}

void MORVIK_FilterCalcu_API_FromMatlabTable(MORVIK_FilterState* f, const float* num, const float* den,
                                            int32_t order, int32_t section_flag) {
  // Refusing before the first write leaves the previously loaded filter intact. A successful load
  // does not touch the histories or the channel count, so a fresh start also needs
  // MORVIK_FilterReset_API.
  if (order < 0 || order + 1 > MORVIK_FILTER_COEFS || num == nullptr || den == nullptr) {
    MORVIK_ADSP_LOG("[zubofilter]FilterCalcu order=%d refused\n", order);
    return;
  }
  f->b_count = order + 1;
  f->a_count = order + 1;
  f->order = order;
  f->section_count = (order + 1) / 2;
  f->section_order = 2;
  // The flag is stored as the kind unchanged, so it also selects the branch RunChannel takes.
  // Order 6 gives 7 / 2 = 3 sections.
  f->kind = section_flag;
  if (section_flag < 1) {
    std::memcpy(f->b, num, sizeof(float) * static_cast<size_t>(order + 1));
    std::memcpy(f->a, den, sizeof(float) * static_cast<size_t>(order + 1));
  } else {
    MORVIK_SecOrSecMatlab(f->b, f->a, num, den, f->section_count);
  }
}

void MORVIK_FilterRun_API(MORVIK_FilterState* f, const int16_t* in, int32_t n, int16_t* out) {
  if (f == nullptr || in == nullptr || out == nullptr || n <= 0) return;
  const Channel left{f->x_left, &f->ma_position_left, &f->ma_sum_left, f->y_left, f->sec_x_left, f->sec_y_left};
  if (f->channels == 1) {
    if (!MonoRunFits(f, n)) {
      MORVIK_ADSP_LOG("[zubofilter]FilterRun_API refused kind=%d n=%d\n", f->kind, n);
      return;
    }
    RunChannel(f, left, in, n, out);
  } else if (f->channels == 2) {
    // For two channels n counts the samples of both, and an odd last one is dropped: n = 321 runs
    // 160 frames and leaves out[320] unwritten. Moving average runs on mono only.
    const int32_t frames = n / 2;
    if (f->kind == MORVIK_FILTER_MOVING_AVERAGE || frames <= 0) return;
    if (!MonoRunFits(f, frames)) {
      MORVIK_ADSP_LOG("[zubofilter]FilterRun_API refused kind=%d n=%d\n", f->kind, n);
      return;
    }
    const Channel right{f->x_right, &f->ma_position_right, &f->ma_sum_right, f->y_right, f->sec_x_right,
                        f->sec_y_right};
    int16_t l[MORVIK_FILTER_MAX_BLOCK];
    int16_t r[MORVIK_FILTER_MAX_BLOCK];
    MORVIK_ChanelConvert(1, 2, frames * 2, in, nullptr, l, r);
    // Both channels use the same coefficients but separate histories, and each is filtered in
    // place.
    RunChannel(f, left, l, frames, l);
    RunChannel(f, right, r, frames, r);
    MORVIK_ChanelConvert(2, 1, frames, l, r, out, nullptr);
  }
}

// Expects the same n as the previous call, with xh holding nb - 1 + n samples and yh na - 1 + n.
// yh keeps the unclamped floats, so saturation of out does not feed back into the filter.
void ZUBOiir(int16_t* out, const int16_t* in, int32_t n, float* yh, int16_t* xh, const float* b, int32_t nb,
             const float* a, int32_t na) {
  if (n <= 0) return;
  const int32_t xkeep = nb - 1;
  const int32_t ykeep = na > 1 ? na - 1 : 0;
  if (nb >= 1) {
    ShiftHistory(xh, n, xkeep);
    std::memcpy(xh + xkeep, in, sizeof(int16_t) * static_cast<size_t>(n));
  }
  ShiftFlush(yh, n, ykeep);
  float* y = yh + ykeep;
  DirectFormIir<int16_t, float, float>(y, nb >= 1 ? xh + xkeep : nullptr, n, b, nb, a, na);
  for (int32_t i = 0; i < n; ++i) out[i] = MORVIK_saturate_s16(y[i]);
}

// Keeps its histories at the front of xh and yh and works on stack copies, so n may change between
// calls. Unlike ZUBOiir it does not flush small outputs to zero.
void MORVIK_iirtmp(int16_t* out, const int16_t* in, int32_t n, float* yh, int16_t* xh, const float* b, int32_t nb,
                   const float* a, int32_t na) {
  if (n <= 0) return;
  const int32_t xkeep = nb > 1 ? nb - 1 : 0;
  const int32_t ykeep = na > 1 ? na - 1 : 0;
  if (xkeep + n > kIirTmpInputMax || ykeep + n > kIirTmpOutputMax) {
    MORVIK_ADSP_LOG("[zubofilter]iirtmp refused nb=%d na=%d n=%d\n", nb, na, n);
    return;
  }
  int16_t x[kIirTmpInputMax];
  float y[kIirTmpOutputMax];
  std::memcpy(x, xh, sizeof(int16_t) * static_cast<size_t>(xkeep));
  std::memcpy(x + xkeep, in, sizeof(int16_t) * static_cast<size_t>(n));
  std::memcpy(y, yh, sizeof(float) * static_cast<size_t>(ykeep));
  DirectFormIir<int16_t, float, float>(y + ykeep, x + xkeep, n, b, nb, a, na);
  for (int32_t i = 0; i < n; ++i) out[i] = MORVIK_saturate_s16(y[ykeep + i]);
  // Starting at n picks the newest values even for a short block: with nb = 3 and n = 1, one old
  // sample and the new one are saved.
  std::memcpy(xh, x + n, sizeof(int16_t) * static_cast<size_t>(xkeep));
  std::memcpy(yh, y + n, sizeof(float) * static_cast<size_t>(ykeep));
}

void filterNOrNsSec(const float* b, const float* a, int32_t section_order, int32_t section_count, float* x,
                    int32_t n, float* xh, float* yh) {
  // Other orders leave x as it came in, unfiltered.
  if (section_order != 2 && section_order != 4) return;
  morvik_dsp::SectionCascade(b, a, section_order, section_count, x, n, xh, yh);
}

void MORVIK_FilterfReset_API(MORVIK_FilterfState* f) {
  std::memset(f->x, 0, sizeof(f->x));
  std::memset(f->y, 0, sizeof(f->y));
}

// Feedback stays in double; only the copy to out is rounded to float, so that rounding never
// re-enters the recursion. Output is not clamped.
void MORVIK_Qiirf(float* out, const float* in, int32_t n, double* yh, float* xh, const double* b, int32_t nb,
                  const double* a, int32_t na) {
  if (n <= 0) return;
  const int32_t xkeep = nb - 1;
  const int32_t ykeep = na > 1 ? na - 1 : 0;
  if (nb >= 1) {
    ShiftHistory(xh, n, xkeep);
    std::memcpy(xh + xkeep, in, sizeof(float) * static_cast<size_t>(n));
  }
  ShiftFlush(yh, n, ykeep);
  double* y = yh + ykeep;
  DirectFormIir<float, double, double>(y, nb >= 1 ? xh + xkeep : nullptr, n, b, nb, a, na);
  for (int32_t i = 0; i < n; ++i) out[i] = static_cast<float>(y[i]);
}

void MORVIK_Qfirf(float* out, const float* in, int32_t n, float* history, const double* taps, int32_t tap_count) {
  if (n <= 0) return;
  if (tap_count < 1) {
    for (int32_t i = 0; i < n; ++i) out[i] = 0.0f;
    return;
  }
  ShiftHistory(history, n, tap_count - 1);
  std::memcpy(history + tap_count - 1, in, sizeof(float) * static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const float* x = history + tap_count - 1 + i;
    double y = 0.0;
    for (int32_t k = 0; k < tap_count; ++k) y += taps[k] * static_cast<double>(x[-k]);
    out[i] = static_cast<float>(y);
  }
}

void MORVIK_FilterfRun_API(MORVIK_FilterfState* f, const float* in, int32_t n, float* out) {
  if (f == nullptr || in == nullptr || out == nullptr || n <= 0) return;
  const int32_t nb = Count16(f->b_count);
  const int32_t na = Count16(f->a_count);
  const bool counts_fit = nb <= MORVIK_FILTERF_COEFS && na <= MORVIK_FILTERF_COEFS &&
                          (nb < 1 || nb - 1 + n <= MORVIK_FILTERF_HISTORY) &&
                          (na < 2 || na - 1 + n <= MORVIK_FILTERF_HISTORY);
  if (f->kind == MORVIK_FILTER_FIR) {
    if (!counts_fit) {
      MORVIK_ADSP_LOG("[zubofilter]FilterfRun_API refused n=%d\n", n);
      return;
    }
    // Parks the history where the kernel's own shift expects it, then brings the new tail back to
    // the front. With nb = 5 and n = 160, h[0..3] goes to h[160..163], the kernel returns it to
    // h[0..3] and puts the block behind it, and the final shift saves h[160..163]. A next block of
    // 80 can then park at h[80..83].
    ParkBeforeBlock(f->x, n, nb - 1);
    MORVIK_Qfirf(out, in, n, f->x, f->b, nb);
    ShiftHistory(f->x, n, nb - 1);
  } else if (f->kind == MORVIK_FILTER_IIR) {
    if (!counts_fit) {
      MORVIK_ADSP_LOG("[zubofilter]FilterfRun_API refused n=%d\n", n);
      return;
    }
    ParkBeforeBlock(f->x, n, nb - 1);
    ParkBeforeBlock(f->y, n, na - 1);
    MORVIK_Qiirf(out, in, n, f->y, f->x, f->b, nb, f->a, na);
    ShiftHistory(f->x, n, nb - 1);
    ShiftHistory(f->y, n, na - 1);
  }
}

// Samples keep their 16-bit scale in the float output. Null f or out is caught by
// MORVIK_FilterfRun_API.
void MORVIK_FilterfRun_API_shortin(MORVIK_FilterfState* f, const int16_t* in, int32_t n, float* out) {
  if (in == nullptr || n <= 0) return;
  if (n > MORVIK_FILTER_MAX_BLOCK) {
    MORVIK_ADSP_LOG("[zubofilter]FilterfRun_API_shortin refused n=%d\n", n);
    return;
  }
  float block[MORVIK_FILTER_MAX_BLOCK];
  for (int32_t i = 0; i < n; ++i) block[i] = static_cast<float>(in[i]);
  MORVIK_FilterfRun_API(f, block, n, out);
}

}  // extern "C"
