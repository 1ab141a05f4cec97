#include "dsp/resample/ulma_resample.h"

#include <speex/speex_resampler.h>

#include <cstdlib>
#include <cstring>

#include "dsp/base/adsp_log.h"
#include "dsp/resample/icm_resampler.h"
#include "dsp/resample/ulma_resample_internal.h"


namespace {

// The fixed-point core lowers the rate through its interpolator only when
// no down-FIR or ARMA4 table fits the ratio (48 → 44.1 kHz, 48 → 40 kHz):
// the interpolator has no low-pass below the output's Nyquist frequency, so
// everything between the two Nyquist frequencies folds back at nearly full
// level. Those ratios take the speexdsp path, whose filter follows the
// lower rate.
bool CoreDownsamplesWithoutFilter(const MORVIK_icm_resampler_state& core) {
  const int32_t in = core.input_rate >> core.pre_downsamplers;
  const int32_t out = core.output_rate >> core.post_upsamplers;
  return out < in && core.resample_function == MORVIK_icm_resampler_private_IIR_FIR &&
         core.coefs == nullptr;
}

// Samples the core writes for one call of k input samples, k at most one
// of its batches (an outer 10 ms batch when a pre/post stage runs).
int64_t CoreBatchCount(const MORVIK_icm_resampler_state& c, int32_t k) {
  if (c.pre_downsamplers + c.post_upsamplers > 0) return (static_cast<int64_t>(c.ratio_q16) * k) >> 16;
  if (c.resample_function == MORVIK_icm_resampler_private_copy) return k;
  if (c.resample_function == MORVIK_icm_resampler_private_up2_HQ_wrapper) return 2 * static_cast<int64_t>(k);
  int64_t end = 0;  // Q16 end of the output positions
  if (c.resample_function == MORVIK_icm_resampler_private_down_FIR) {
    end = static_cast<int64_t>(c.input2x == 1 ? k >> 1 : k) << 16;
  } else {
    end = static_cast<int64_t>(k) << (16 + c.input2x);
  }
  return c.inv_ratio_q16 > 0 ? (end + c.inv_ratio_q16 - 1) / c.inv_ratio_q16 : 0;
}

// Rates whose stream could not be sized (no batch of whole rate cycles fits
// in the core's 480 samples, such as 44,101 -> 48,000 Hz) feed the core
// directly. The core gives each inner batch the ceiling of its share, so a
// block of several batches can get more than the count returned (961
// samples for 882 in at 44,101 -> 48,000 Hz, whose ceiling is 960): written
// straight to the caller's buffer, sized for the ceiling, the surplus ran
// past it. The core runs batch by batch into a scratch instead and only the
// count returned is handed out; the samples are those of one call over the
// block (the core cuts it into the same batches itself).
constexpr int32_t kDirectScratch = 6 * MORVIK_ICM_RESAMPLER_MAX_BATCH + 2;  // a batch at 6x, 10 ms at 192 kHz

int32_t RunCoreDirect(MORVIK_icm_resampler_state* core, const int16_t* in, int32_t n, int16_t* out, int32_t want) {
  const bool staged = core->pre_downsamplers + core->post_upsamplers > 0;
  const int32_t chunk = staged ? core->batch_size_prepost : core->batch_size;
  int16_t scratch[kDirectScratch];
  int32_t written = 0;
  while (n > 0 && chunk > 0) {
    const int32_t k = n < chunk ? n : chunk;
    const int64_t got = CoreBatchCount(*core, k);
    if (got > kDirectScratch) break;  // not for rates init accepts
    // A pre stage alone over a piece that is not a whole number of its
    // steps counts a sample more than it writes: that one reads as 0.
    std::memset(scratch, 0, sizeof(int16_t) * static_cast<size_t>(got));
    MORVIK_icm_resampler(core, scratch, in, k);
    const int64_t take = got < want - written ? got : want - written;
    if (take > 0) {
      std::memcpy(out + written, scratch, sizeof(int16_t) * static_cast<size_t>(take));
      written += static_cast<int32_t>(take);
    }
    in += k;
    n -= k;
  }
  if (written < want) std::memset(out + written, 0, sizeof(int16_t) * static_cast<size_t>(want - written));
  return want;
}

MORVIK_ulma_resample* OpenSpeex(MORVIK_ulma_resample* r) {
  int err = 0;
  r->speex = speex_resampler_init(1, static_cast<spx_uint32_t>(r->input_rate),
                                  static_cast<spx_uint32_t>(r->output_rate), 3, &err);
  if (r->speex == nullptr) {
    MORVIK_ADSP_LOG("[zuboresample]speex_resampler_init %d->%d fail %d\n", r->input_rate, r->output_rate, err);
    std::free(r);
    return nullptr;
  }
  return r;
}

}  // namespace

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
    return OpenSpeex(r);
  }
  if (MORVIK_icm_resampler_init(&r->core, input_rate, output_rate) != 0) {
    MORVIK_ADSP_LOG("[zuboresample]resample_open unsupported %d->%d\n", input_rate, output_rate);
    std::free(r);
    return nullptr;
  }
  if (CoreDownsamplesWithoutFilter(r->core)) {
    std::memset(&r->core, 0, sizeof(r->core));
    return OpenSpeex(r);
  }
  r->stream_ok = MORVIK_icm_stream_init(&r->stream, &r->core) == 0 ? 1 : 0;
  return r;
}

int32_t MORVIK_ulma_resample_run(MORVIK_ulma_resample* r, const int16_t* in, int32_t n, int16_t* out) {
  if (r == nullptr || in == nullptr || out == nullptr || n <= 0 || r->input_rate <= 0) return 0;
  // Running floor of the output count.
  const int64_t total = r->out_remainder + static_cast<int64_t>(n) * r->output_rate;
  const auto want = static_cast<int32_t>(total / r->input_rate);
  if (r->speex != nullptr) {
    r->out_remainder = total % r->input_rate;
    MORVIK_icm_stream* s = &r->stream;
    if (s->primed == 0) {
      // Its phase may leave speexdsp's running total a sample short of the
      // floor: start the stream two samples later, once.
      MORVIK_icm_stream_fifo_lead(s, 2);
      s->primed = 1;
    }
    // All of the input goes in (none is dropped); what is not handed out
    // waits in the FIFO for the next call.
    int32_t got = 0;
    while (n > 0) {
      const int32_t room = MORVIK_ICM_STREAM_FIFO / 2;
      int16_t* dst = MORVIK_icm_stream_fifo_reserve(s, room);
      spx_uint32_t in_len = static_cast<spx_uint32_t>(n);
      spx_uint32_t out_len = static_cast<spx_uint32_t>(room);
      speex_resampler_process_int(r->speex, 0, in, &in_len, dst, &out_len);
      s->out_fill += static_cast<int32_t>(out_len);
      in += in_len;
      n -= static_cast<int32_t>(in_len);
      got += MORVIK_icm_stream_fifo_take(s, out + got, want - got);
      if (in_len == 0 && out_len == 0) break;
    }
    got += MORVIK_icm_stream_fifo_take(s, out + got, want - got);
    if (got < want) std::memset(out + got, 0, sizeof(int16_t) * static_cast<size_t>(want - got));
    return want;
  }
  if (r->core.magic != MORVIK_ICM_RESAMPLER_MAGIC) return 0;
  r->out_remainder = total % r->input_rate;
  if (r->stream_ok) return MORVIK_icm_stream_run(&r->stream, &r->core, in, n, out, want);
  return RunCoreDirect(&r->core, in, n, out, want);
}

void MORVIK_ulma_resample_close(MORVIK_ulma_resample* r) {
  if (r == nullptr) return;
  if (r->speex != nullptr) speex_resampler_destroy(r->speex);
  std::memset(r, 0, sizeof(*r));
  std::free(r);
}

}  // extern "C"
