#include "dsp/resample/ulma_resample.h"

#include <speex/speex_resampler.h>

#include <cstdlib>
#include <cstring>

#include "dsp/base/adsp_log.h"
#include "dsp/resample/icm_resampler.h"
#include "dsp/resample/ulma_resample_internal.h"


extern "C" {

MORVIK_ulma_resample* MORVIK_ulma_resample_open(int32_t input_rate, int32_t output_rate) {
  auto* r = static_cast<MORVIK_ulma_resample*>(std::calloc(1, sizeof(MORVIK_ulma_resample)));
  if (r == nullptr) {
    MORVIK_ADSP_LOG("[zuboresample]resample_open malloc fail\n");
    return nullptr;
  }
  r->input_rate = input_rate;
  r->output_rate = output_rate;
  if (output_rate % 100 != 0 || (input_rate % 100 != 0 && output_rate > 48000)) {
    if (input_rate <= 0 || output_rate <= 0) {
      std::free(r);
      return nullptr;
    }
    int err = 0;
    r->speex = speex_resampler_init(1, static_cast<spx_uint32_t>(input_rate), static_cast<spx_uint32_t>(output_rate),
                                    3, &err);
    if (r->speex == nullptr) {
      MORVIK_ADSP_LOG("[zuboresample]speex_resampler_init %d->%d fail %d\n", input_rate, output_rate, err);
      std::free(r);
      return nullptr;
    }
    return r;
  }
  if (MORVIK_icm_resampler_init(&r->core, input_rate, output_rate) != 0) {
    MORVIK_ADSP_LOG("[zuboresample]resample_open unsupported %d->%d\n", input_rate, output_rate);
    std::free(r);
    return nullptr;
  }
  return r;
}

void MORVIK_ulma_resample_run(MORVIK_ulma_resample* r, const int16_t* in, int32_t n, int16_t* out) {
  if (r == nullptr || in == nullptr || out == nullptr || n <= 0) return;
  if (r->speex != nullptr) {
    const int64_t want = static_cast<int64_t>(r->output_rate) * n / r->input_rate;
    if (want <= 0) return;
    spx_uint32_t in_len = static_cast<spx_uint32_t>(n);
    spx_uint32_t out_len = static_cast<spx_uint32_t>(want);
    speex_resampler_process_int(r->speex, 0, in, &in_len, out, &out_len);
    // Callers read the nominal count: never leave stale samples behind.
    if (out_len < static_cast<spx_uint32_t>(want)) {
      std::memset(out + out_len, 0, sizeof(int16_t) * static_cast<size_t>(want - out_len));
    }
    return;
  }
  MORVIK_icm_resampler(&r->core, out, in, n);
}

void MORVIK_ulma_resample_close(MORVIK_ulma_resample* r) {
  if (r == nullptr) return;
  if (r->speex != nullptr) speex_resampler_destroy(r->speex);
  std::memset(r, 0, sizeof(*r));
  std::free(r);
}

}  // extern "C"
