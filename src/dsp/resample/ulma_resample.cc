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

// Samples the inner function writes for one call of k samples, k at most
// one of its batches.
int64_t InnerBatchCount(const MORVIK_icm_resampler_state& c, int64_t k) {
  if (c.resample_function == MORVIK_icm_resampler_private_copy) return k;
  if (c.resample_function == MORVIK_icm_resampler_private_up2_HQ_wrapper) return 2 * k;
  int64_t end = 0;  // Q16 end of the output positions
  if (c.resample_function == MORVIK_icm_resampler_private_down_FIR) {
    end = (c.input2x == 1 ? k >> 1 : k) << 16;
  } else {
    end = k << (16 + c.input2x);
  }
  return c.inv_ratio_q16 > 0 ? (end + c.inv_ratio_q16 - 1) / c.inv_ratio_q16 : 0;
}

// Equal rates and the exact 2x up-sampler carry no phase: they take blocks
// of any size as they are.
bool CoreTakesAnyBlock(const MORVIK_icm_resampler_state& c) {
  return c.pre_downsamplers + c.post_upsamplers == 0 &&
         (c.resample_function == MORVIK_icm_resampler_private_copy ||
          c.resample_function == MORVIK_icm_resampler_private_up2_HQ_wrapper);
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

// Whether the core turns every 10 ms (or every batch of whole rate cycles)
// into exactly its share of output with the phase it would have in one long
// call: only then do whole batches make one continuous stream. A rate a
// little off its nominal value (44,101 Hz: no whole rate cycle fits a
// batch; 96,001 Hz: halved to 48,000 for the inner stage, whose 10 ms then
// yield 480 samples where 480.005 are due) restarts the phase at every batch
// and gains or loses output over time.
bool CoreConvertsExactly(const MORVIK_icm_resampler_state& c) {
  const int64_t pre = c.pre_downsamplers, post = c.post_upsamplers;
  const int64_t in = c.input_rate, out = c.output_rate;
  // A run of n samples from `from` to `to` Hz is whole rate cycles and the
  // inner function writes exactly its share for it (its step is rounded up,
  // which over a long batch loses the last output: 8,001 -> 44,100 Hz writes
  // 2,099 samples for a batch of 381 where 2,100 are due).
  auto exact_run = [&c](int64_t n, int64_t from, int64_t to) {
    return n > 0 && (n * to) % from == 0 && InnerBatchCount(c, n) == n * to / from;
  };
  if (pre + post == 0) return CoreTakesAnyBlock(c) || exact_run(c.batch_size, in, out);
  // Staged: each 10 ms piece must split evenly through the stages, and the
  // inner function restarts at every inner batch and at the piece's end.
  const int64_t piece = c.batch_size_prepost;
  if (piece * 100 != in || (in & ((1 << pre) - 1)) != 0 || (out & ((1 << post) - 1)) != 0) return false;
  if ((piece * out) % in != 0 || ((c.ratio_q16 * piece) >> 16) != piece * out / in) return false;
  if ((piece * out / in) % (int64_t{1} << post) != 0 || piece % (int64_t{1} << pre) != 0) return false;
  if (c.resample_function == MORVIK_icm_resampler_private_copy ||
      c.resample_function == MORVIK_icm_resampler_private_up2_HQ_wrapper) {
    return true;
  }
  const int64_t inner_in = in >> pre, inner_out = out >> post, inner_piece = piece >> pre;
  const int64_t rest = inner_piece % c.batch_size;
  return exact_run(c.batch_size, inner_in, inner_out) && (rest == 0 || exact_run(rest, inner_in, inner_out));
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
  // Downward ratios without an anti-alias table, and rates the core cannot
  // turn into one continuous stream (not exactly, or not within the
  // stream's FIFO: 8,001 -> 44,100 Hz has 2,100-sample batches), take the
  // speexdsp path, which carries its phase and its surplus from one call to
  // the next.
  r->stream_ok = MORVIK_icm_stream_init(&r->stream, &r->core) == 0 ? 1 : 0;
  if (CoreDownsamplesWithoutFilter(r->core) || !CoreConvertsExactly(r->core) ||
      (r->stream_ok == 0 && !CoreTakesAnyBlock(r->core))) {
    std::memset(&r->core, 0, sizeof(r->core));
    std::memset(&r->stream, 0, sizeof(r->stream));
    r->stream_ok = 0;
    return OpenSpeex(r);
  }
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
  // Equal rates or the 2x up-sampler: exactly n or 2n samples, the count due.
  MORVIK_icm_resampler(&r->core, out, in, n);
  return want;
}

void MORVIK_ulma_resample_close(MORVIK_ulma_resample* r) {
  if (r == nullptr) return;
  if (r->speex != nullptr) speex_resampler_destroy(r->speex);
  std::memset(r, 0, sizeof(*r));
  std::free(r);
}

}  // extern "C"
