#include "dsp/resample/block_resampler.h"

#include <cstring>

#include "dsp/base/adsp_log.h"
#include "dsp/base/sample_convert.h"
#include "dsp/filter/filter_design.h"
#include "dsp/resample/resample_helpers.h"

namespace {

// One channel's view of a Run: input and output may be interleaved.
struct Io {
  const int16_t* in;
  int32_t in_stride;
  int32_t n;  // input samples of this channel
  int16_t* out;
  int32_t out_stride;
};

using Impl = uint32_t (*)(MORVIK_ResampleChannel*, MORVIK_ResampleState*, const Io&);

inline int16_t In(const Io& io, int64_t i) { return io.in[i * io.in_stride]; }

struct Emitter {
  const Io& io;
  uint32_t count = 0;
  void Put(float v) { io.out[static_cast<int64_t>(count++) * io.out_stride] = MORVIK_saturate_s16(v); }
  void Put16(int16_t v) { io.out[static_cast<int64_t>(count++) * io.out_stride] = v; }
};

void Filter(MORVIK_ResampleState* rec, MORVIK_ResampleChannel* ch, float* x, int32_t n) {
  MORVIK_filterc(rec->b, rec->a, 2, rec->filter_order / 2, x, n, ch->x_history, ch->y_history);
}

// Decimation by D over a chunk, continuing the channel's phase.
void Decimate(MORVIK_ResampleState* rec, MORVIK_ResampleChannel* ch, const float* x, int32_t len, Emitter* e) {
  int32_t idx = ch->decimation_phase;
  for (; idx < len; idx += rec->down) e->Put(x[idx]);
  ch->decimation_phase = idx - len;
}

// Zero-stuffing by I (in[k] at k × I), filtered chunk by chunk; decimated by
// D when asked. The chunks give the same numbers as one pass over I × n.
uint32_t Stuffed(MORVIK_ResampleChannel* ch, MORVIK_ResampleState* rec, const Io& io, bool decimate) {
  Emitter e{io};
  const int64_t up = rec->up;
  const int64_t total = up * io.n;
  float* w = rec->work;
  for (int64_t start = 0; start < total; start += MORVIK_RESAMPLE_WORK) {
    const int32_t len = static_cast<int32_t>(total - start < MORVIK_RESAMPLE_WORK ? total - start
                                                                                    : MORVIK_RESAMPLE_WORK);
    std::memset(w, 0, sizeof(float) * static_cast<size_t>(len));
    int64_t first = (start + up - 1) / up * up;  // first multiple of I in the chunk
    for (int64_t j = first; j < start + len; j += up) w[j - start] = static_cast<float>(In(io, j / up));
    Filter(rec, ch, w, len);
    if (decimate) {
      Decimate(rec, ch, w, len, &e);
    } else {
      for (int32_t k = 0; k < len; ++k) e.Put(w[k]);
    }
  }
  return e.count;
}

uint32_t IDShannon(MORVIK_ResampleChannel* ch, MORVIK_ResampleState* rec, const Io& io) {
  return Stuffed(ch, rec, io, true);
}

uint32_t IShannon(MORVIK_ResampleChannel* ch, MORVIK_ResampleState* rec, const Io& io) {
  return Stuffed(ch, rec, io, false);
}

uint32_t DShannon(MORVIK_ResampleChannel* ch, MORVIK_ResampleState* rec, const Io& io) {
  Emitter e{io};
  float* w = rec->work;
  for (int32_t start = 0; start < io.n; start += MORVIK_RESAMPLE_WORK) {
    const int32_t len = io.n - start < MORVIK_RESAMPLE_WORK ? io.n - start : MORVIK_RESAMPLE_WORK;
    for (int32_t k = 0; k < len; ++k) w[k] = static_cast<float>(In(io, start + k));
    Filter(rec, ch, w, len);
    Decimate(rec, ch, w, len, &e);
  }
  return e.count;
}

uint32_t DDResample(MORVIK_ResampleChannel* ch, MORVIK_ResampleState* rec, const Io& io) {
  Emitter e{io};
  int32_t idx = ch->decimation_phase;
  for (; idx < io.n; idx += rec->down) e.Put16(In(io, idx));
  ch->decimation_phase = idx - io.n;
  return e.count;
}

inline float Lerp(const MORVIK_ResampleState* rec, int32_t phase, float x0, float x1) {
  return rec->complement[phase] * x0 + rec->fraction[phase] * x1;
}

inline void NextPhase(const MORVIK_ResampleState* rec, int32_t* phase, int32_t* p) {
  *phase = (*phase + 1) % rec->up;
  *p += rec->step[*phase];
}

uint32_t DIDLinear(MORVIK_ResampleChannel* ch, MORVIK_ResampleState* rec, const Io& io) {
  Emitter e{io};
  int32_t p = ch->interp_position;
  int32_t phase = ch->interp_phase;
  while (p < io.n) {
    const float x0 = static_cast<float>(p == 0 ? ch->previous_input : In(io, p - 1));
    e.Put(Lerp(rec, phase, x0, static_cast<float>(In(io, p))));
    NextPhase(rec, &phase, &p);
  }
  ch->interp_position = p - io.n;
  ch->interp_phase = phase;
  ch->previous_input = In(io, io.n - 1);
  return e.count;
}

uint32_t IDLinear(MORVIK_ResampleChannel* ch, MORVIK_ResampleState* rec, const Io& io) {
  Emitter e{io};
  float* w = rec->work;
  int32_t fill = 0;
  auto flush = [&]() {
    Filter(rec, ch, w, fill);
    for (int32_t k = 0; k < fill; ++k) e.Put(w[k]);
    fill = 0;
  };
  int32_t p = ch->interp_position;
  int32_t phase = ch->interp_phase;
  while (p < io.n) {
    const float x0 = static_cast<float>(p == 0 ? ch->previous_input : In(io, p - 1));
    w[fill++] = Lerp(rec, phase, x0, static_cast<float>(In(io, p)));
    if (fill == MORVIK_RESAMPLE_WORK) flush();
    NextPhase(rec, &phase, &p);
  }
  if (fill > 0) flush();
  ch->interp_position = p - io.n;
  ch->interp_phase = phase;
  ch->previous_input = In(io, io.n - 1);
  return e.count;
}

uint32_t DILinear(MORVIK_ResampleChannel* ch, MORVIK_ResampleState* rec, const Io& io) {
  Emitter e{io};
  float* w = rec->work;
  int32_t p = ch->interp_position;
  int32_t phase = ch->interp_phase;
  for (int32_t start = 0; start < io.n; start += MORVIK_RESAMPLE_WORK) {
    const int32_t len = io.n - start < MORVIK_RESAMPLE_WORK ? io.n - start : MORVIK_RESAMPLE_WORK;
    for (int32_t k = 0; k < len; ++k) w[k] = static_cast<float>(In(io, start + k));
    Filter(rec, ch, w, len);
    while (p < len) {
      const float x0 = p == 0 ? ch->previous_filtered : w[p - 1];
      e.Put(Lerp(rec, phase, x0, w[p]));
      NextPhase(rec, &phase, &p);
    }
    p -= len;
    ch->previous_filtered = w[len - 1];
  }
  ch->interp_position = p;
  ch->interp_phase = phase;
  return e.count;
}

struct KernelEntry {
  MORVIK_ResampleKernel kernel;
  Impl impl;
};

const KernelEntry kKernels[] = {
    {MORVIK_I_D_Shannon, IDShannon}, {MORVIK_I_Shannon, IShannon},   {MORVIK_D_Shannon, DShannon},
    {MORVIK_DD_Resample, DDResample}, {MORVIK_I_D_Linear, IDLinear}, {MORVIK_D_I_Linear, DILinear},
    {MORVIK_D_ID_Linear, DIDLinear},
};

Impl FindImpl(MORVIK_ResampleKernel kernel) {
  for (const KernelEntry& k : kKernels) {
    if (k.kernel == kernel) return k.impl;
  }
  return nullptr;
}

uint32_t RunMono(Impl impl, MORVIK_ResampleChannel* ch, MORVIK_ResampleState* rec, const int16_t* in, int32_t n,
                 int16_t* out) {
  if (n <= 0) return 0;
  return impl(ch, rec, Io{in, 1, n, out, 1});
}

void ResetChannel(MORVIK_ResampleChannel* ch, int32_t up) {
  std::memset(ch, 0, sizeof(*ch));
  ch->interp_phase = up - 1;
}

}  // namespace

extern "C" {

int32_t MORVIK_Gcd(int32_t a, int32_t b) {
  while (b != 0) {
    const int32_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

void MORVIK_CalcuLinearParameter(int32_t d, int32_t i, int32_t* step, float* fraction, float* complement) {
  if (i <= 0) return;
  const float r = static_cast<float>(d) / static_cast<float>(i);
  step[0] = static_cast<int32_t>(r);
  fraction[0] = r - static_cast<float>(static_cast<int32_t>(r));
  for (int32_t k = 1; k < i; ++k) {
    const float p = k == i - 1 ? static_cast<float>(d) : r * static_cast<float>(k + 1);
    step[k] = static_cast<int32_t>(p) - static_cast<int32_t>(r * static_cast<float>(k));
    fraction[k] = p - static_cast<float>(static_cast<int32_t>(p));
  }
  for (int32_t k = 0; k < i; ++k) complement[k] = 1.0f - fraction[k];
}

void MORVIK_CalcuLinearParameter2(int32_t d, int32_t i, int32_t* step, float* fraction, float* complement) {
  if (i <= 0) return;
  const float r = static_cast<float>(d) / static_cast<float>(i);
  step[0] = 0;
  fraction[0] = 1.0f;
  complement[0] = 0.0f;
  for (int32_t k = 1; k < i; ++k) {
    const float rk = r * static_cast<float>(k);
    step[k] = static_cast<int32_t>(rk) - static_cast<int32_t>(r * static_cast<float>(k - 1));
    fraction[k] = rk - static_cast<float>(static_cast<int32_t>(rk));
    complement[k] = 1.0f - fraction[k];
  }
}

#define MORVIK_KERNEL_ENTRY(name, impl)                                                                    \
  void name(MORVIK_ResampleChannel* ch, MORVIK_ResampleState* rec, const int16_t* in, int32_t n, int16_t* out, \
            uint32_t* count) {                                                                             \
    const uint32_t c = RunMono(impl, ch, rec, in, n, out);                                                 \
    if (count != nullptr) *count = c;                                                                      \
  }

MORVIK_KERNEL_ENTRY(MORVIK_I_D_Shannon, IDShannon)
MORVIK_KERNEL_ENTRY(MORVIK_I_Shannon, IShannon)
MORVIK_KERNEL_ENTRY(MORVIK_D_Shannon, DShannon)
MORVIK_KERNEL_ENTRY(MORVIK_DD_Resample, DDResample)
MORVIK_KERNEL_ENTRY(MORVIK_I_D_Linear, IDLinear)
MORVIK_KERNEL_ENTRY(MORVIK_D_I_Linear, DILinear)
MORVIK_KERNEL_ENTRY(MORVIK_D_ID_Linear, DIDLinear)

#undef MORVIK_KERNEL_ENTRY

void MORVIK_ResampleReset_API(MORVIK_ResampleState* rec) {
  ResetChannel(&rec->left, rec->up);
  ResetChannel(&rec->right, rec->up);
}

void MORVIK_ResampleCalcu_API(MORVIK_ResampleState* rec) {
  if (rec->input_rate <= 0 || rec->output_rate <= 0) {
    MORVIK_ADSP_LOG("[zubors]ResampleCalcu_API rates %d %d refused\n", rec->input_rate, rec->output_rate);
    return;
  }
  const int32_t g = MORVIK_Gcd(rec->input_rate, rec->output_rate);
  const int32_t up = rec->output_rate / g;
  const int32_t down = rec->input_rate / g;
  const int32_t order = rec->filter_order;
  if (up > MORVIK_RESAMPLE_MAX_FACTOR || down > MORVIK_RESAMPLE_MAX_FACTOR || order > MORVIK_RESAMPLE_MAX_ORDER ||
      order < 0 || order % 2 != 0 || rec->mode < 0 || rec->mode > 5) {
    MORVIK_ADSP_LOG("[zubors]ResampleCalcu_API I=%d D=%d order=%d mode=%d refused\n", up, down, order, rec->mode);
    return;
  }
  rec->up = up;
  rec->down = down;
  MORVIK_ResampleKernel kernel = nullptr;
  switch (rec->mode) {
    case 0:
      if (down == 1) {
        kernel = MORVIK_I_Shannon;
      } else if (up == 1) {
        kernel = rec->direct_decimation == 1 ? MORVIK_DD_Resample : MORVIK_D_Shannon;
      } else {
        kernel = MORVIK_I_D_Shannon;
      }
      break;
    case 1:
    case 2:
      kernel = down > up ? MORVIK_D_I_Linear : MORVIK_I_D_Linear;
      break;
    case 3:
      kernel = down > up ? MORVIK_D_I_Linear : MORVIK_D_ID_Linear;
      break;
    case 4:
      kernel = down <= up ? MORVIK_I_D_Linear : MORVIK_D_ID_Linear;
      break;
    default:
      kernel = MORVIK_D_ID_Linear;
      break;
  }
  rec->kernel = kernel;
  const bool shannon = kernel == MORVIK_I_D_Shannon || kernel == MORVIK_I_Shannon || kernel == MORVIK_D_Shannon;
  const int32_t hi = up > down ? up : down;
  const int32_t lo = up > down ? down : up;
  if (shannon) {
    const float fc = 1.0f / (2.0f * static_cast<float>(hi));
    MORVIK_ChebyII_Lowpassc(order, rec->b, rec->a, 0.93f * fc, fc, 90.0f);
    if (order >= 2) {
      for (int32_t j = 0; j < 3; ++j) rec->b[j] *= static_cast<float>(up);  // gain lost to zero stuffing
    }
  } else {
    MORVIK_CalcuLinearParameter(down, up, rec->step, rec->fraction, rec->complement);
    const float r = static_cast<float>(hi) / static_cast<float>(lo);
    const float fc = 1.0f / (2.0f * r);
    MORVIK_ChebyII_Lowpassc(order, rec->b, rec->a, 0.93f * fc, fc, 90.0f);
  }
  MORVIK_ResampleReset_API(rec);
}

void MORVIK_ResampleInit_API(MORVIK_ResampleState* rec) {
  MORVIK_ResampleCalcu_API(rec);
  MORVIK_ResampleReset_API(rec);
}

void MORVIK_ResampleRun_API(MORVIK_ResampleState* rec, const int16_t* in, int32_t n, int16_t* out,
                            uint32_t* count) {
  if (count != nullptr) *count = 0;
  if (rec == nullptr || in == nullptr || out == nullptr || n <= 0) return;
  const Impl impl = FindImpl(rec->kernel);
  if (impl == nullptr || rec->up <= 0 || rec->down <= 0) return;  // never configured
  uint32_t written = 0;
  if (rec->channels == 1) {
    written = impl(&rec->left, rec, Io{in, 1, n, out, 1});
  } else if (rec->channels == 2) {
    const int32_t frames = n / 2;
    if (frames <= 0) return;
    const uint32_t l = impl(&rec->left, rec, Io{in, 2, frames, out, 2});
    const uint32_t r = impl(&rec->right, rec, Io{in + 1, 2, frames, out + 1, 2});
    written = 2 * (l < r ? l : r);
  }
  if (count != nullptr) *count = written;
}

}  // extern "C"
