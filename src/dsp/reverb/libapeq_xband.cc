/*
 * Wraps the multi-band equaliser and its compressor behind one opaque handle. Create allocates the
 * state and a compressor inside it, Parser turns caller arrays into parameters and applies them,
 * Proc runs samples through, and Free releases both. An equaliser can exist without a compressor,
 * so code here tests that pointer before using it.
 */
#include "dsp/reverb/libapeq_xband.h"

#include <cstdio>
#include <new>

#include "dsp/reverb/apeq_xband.h"
#include "dsp/reverb/drc.h"

extern "C" {

int32_t MORVIK_libApeqXbandCreate(void** out) {
  if (out == nullptr) return -1;
  auto* st = new (std::nothrow) ApeqXbandState();  // zeroed, limiter constructed
  *out = st;
  if (st == nullptr) return -1;
  const int32_t code = MORVIK_lib_drc_init(&st->drc);
  if (code != 0) {
    // A failed compressor is only logged: creation still returns 0 and the null pointer marks its
    // absence.
    st->drc = nullptr;
    std::fprintf(stderr, "%s [%s : %d]libApeqXbandCreate lib_drc_init fail, error code: %d \r\n", __FILE__, __func__,
                 __LINE__, code);
  }
  return 0;
}

int32_t MORVIK_libApeqXbandFree(void* handle) {
  if (handle == nullptr) return -1;
  auto* st = static_cast<ApeqXbandState*>(handle);
  // The compressor goes first because its handle is stored in the state deleted below.
  const int32_t code = st->drc ? MORVIK_lib_drc_free(st->drc) : 0;
  if (code != 0) {
    std::fprintf(stderr, "%s [%s : %d]libApeqXbandFree lib_drc_free fail, error code: %d \r\n", __FILE__, __func__,
                 __LINE__, code);
    return 0;
  }
  delete st;
  return 0;
}

int32_t MORVIK_libApeqXbandReset(void* handle) {
  if (handle == nullptr) return -1;
  return MORVIK_ApeqXbandInit(static_cast<ApeqXbandState*>(handle));
}

int32_t MORVIK_libApeqXbandParser(void* handle, float* freqs, const float* qs, float* gains, int32_t sampleRate,
                                  int32_t mode, int32_t flag) {
  if (handle == nullptr || freqs == nullptr || qs == nullptr || gains == nullptr) return -1;
  auto* st = static_cast<ApeqXbandState*>(handle);
  for (int k = 0; k < APEQ_XBAND_BANDS; ++k) {
    // Bands at or above half the sample rate are muted and moved, in the caller's own arrays. At
    // 32000 Hz a 20000 Hz band becomes about 13333 Hz with 0 dB gain.
    if (freqs[k] >= static_cast<float>(sampleRate) / 2.0f) {
      freqs[k] = freqs[k] * static_cast<float>(sampleRate) / 48000.0f;
      gains[k] = 0.0f;
    }
  }
  ApeqXbandIfParams record{};
  record.mode = mode;
  record.sampleRate = sampleRate;
  for (int k = 0; k < APEQ_XBAND_BANDS; ++k) {
    record.freq[k] = freqs[k];
    record.gainDb[k] = gains[k];
    record.q[k] = qs[k];
  }
  // The gains array therefore needs one entry more than there are bands.
  record.mainGainDb = gains[APEQ_XBAND_BANDS];
  // Flag 0 selects neither stage, 2 the limiter alone, and other values the compressor alone.
  record.iFlagLimiter = flag == 2 ? 1 : 0;
  record.iFlagDrc = (flag == 0 || flag == 2) ? 0 : 1;
  ApeqXbandParams params{};
  const bool parsed = MORVIK_ApeqXbandIfParser(&params, &record) == 0;
  if (!parsed) std::printf("Apeq XbandParser Interface Parser Failed\n");
  // Init runs even after a refused record, so earlier settings do not linger, and it must precede
  // Set, whose values it would otherwise replace. Failures from here on are printed and do not
  // change the return value.
  if (MORVIK_ApeqXbandInit(st) != 0) std::printf("Apeq XbandParser Init Failed\n");
  if (parsed) {
    if (MORVIK_ApeqXbandSet(st, &params) != 0) std::printf("Apeq XbandParser Set Failed\n");
  } else {
    // Unfilled parameters would set zero gains or NaNs: a refused record
    // leaves the equaliser as initialised, and the compressor that Init
    // switched on is switched off again so the output stays flat.
    st->drcFlag = 0;
    if (st->drc != nullptr) MORVIK_lib_drc_set_drc_flag(st->drc, 0);
  }
  return 0;
}

int32_t MORVIK_libApeqXbandProc(void* handle, const float* in, float* out, int32_t count) {
  if (handle == nullptr || in == nullptr || out == nullptr || count < 0) return -1;
  // A count of 0 is passed on, and any nonzero result is reported as −1.
  return MORVIK_ApeqXbandFbProc(in, out, count, static_cast<ApeqXbandState*>(handle)) == 0 ? 0 : -1;
}

}  // extern "C"
