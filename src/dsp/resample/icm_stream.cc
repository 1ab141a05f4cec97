/*
 * Cuts a stream of arbitrary blocks into whole core batches and returns the exact sample count
 * requested. Init derives the batch sizes; run completes the carried batch first, converts further
 * batches straight from the caller's input, then stores the tail. Converted samples pass through a
 * linear FIFO whose oldest sample sits at index 0, so taking and dropping shift the rest down.
 */
#include "dsp/resample/icm_stream.h"

#include <cstring>

namespace {

int64_t Gcd64(int64_t a, int64_t b) {
  while (b != 0) {
    const int64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Writes at the FIFO's end. Reserve does not count the new samples, so the fill is raised here, by
// the batch_out computed in init.
void ConvertBatch(MORVIK_icm_stream* s, MORVIK_icm_resampler_state* core, const int16_t* in) {
  int16_t* dst = MORVIK_icm_stream_fifo_reserve(s, s->batch_out);
  MORVIK_icm_resampler(core, dst, in, s->batch_in);
  s->out_fill += s->batch_out;
}

}  // namespace

extern "C" {

int32_t MORVIK_icm_stream_init(MORVIK_icm_stream* s, const MORVIK_icm_resampler_state* core) {
  if (s == nullptr) return -1;
  // Cleared before the checks, so after a refused core batch_in stays 0 and run returns -1.
  std::memset(s, 0, sizeof(*s));
  if (core == nullptr || core->magic != MORVIK_ICM_RESAMPLER_MAGIC) return -1;
  // Exact-ratio paths carry no phase: they take blocks of any length.
  const bool staged = core->pre_downsamplers + core->post_upsamplers > 0;
  if (!staged && (core->resample_function == MORVIK_icm_resampler_private_copy ||
                  core->resample_function == MORVIK_icm_resampler_private_up2_HQ_wrapper)) {
    return -1;
  }
  const int64_t in_rate = core->input_rate;
  const int64_t out_rate = core->output_rate;
  // The core restarts its phase at every outer (10 ms) batch when pre/post
  // stages run, else at every inner batch: feed it whole ones of those.
  int64_t batch = staged ? core->batch_size_prepost : core->batch_size;
  if (batch <= 0) return -1;
  // A batch must also be a whole number of rate cycles.
  const int64_t cycle = in_rate / Gcd64(in_rate, out_rate);
  // 44,100 to 48,000 Hz has a cycle of 147, which divides a batch of 441 and gives 480 out; 44,101
  // Hz has a cycle of 44,101, which no batch here can hold.
  if (batch % cycle != 0) return -1;
  const int64_t batch_out = batch * out_rate / in_rate;
  if (batch > MORVIK_ICM_STREAM_MAX_BATCH || 2 * batch_out > MORVIK_ICM_STREAM_FIFO) return -1;
  s->batch_in = static_cast<int32_t>(batch);
  s->batch_out = static_cast<int32_t>(batch_out);
  return 0;
}

void MORVIK_icm_stream_reset(MORVIK_icm_stream* s) {
  if (s == nullptr) return;
  s->in_fill = 0;
  s->out_fill = 0;
  // Allows a new lead after the reset; the batch sizes stay.
  s->primed = 0;
}

int16_t* MORVIK_icm_stream_fifo_reserve(MORVIK_icm_stream* s, int32_t count) {
  if (count > MORVIK_ICM_STREAM_FIFO) count = MORVIK_ICM_STREAM_FIFO;
  // With 4,000 waiting and 480 wanted, excess is 384: the oldest 384 go and writing starts at
  // 3,616.
  const int32_t excess = s->out_fill + count - MORVIK_ICM_STREAM_FIFO;
  if (excess > 0) {
    std::memmove(s->fifo, s->fifo + excess, sizeof(int16_t) * static_cast<size_t>(s->out_fill - excess));
    s->out_fill -= excess;
  }
  return s->fifo + s->out_fill;
}

void MORVIK_icm_stream_fifo_lead(MORVIK_icm_stream* s, int32_t count) {
  if (count <= 0) return;
  MORVIK_icm_stream_fifo_reserve(s, count);
  if (count > MORVIK_ICM_STREAM_FIFO - s->out_fill) count = MORVIK_ICM_STREAM_FIFO - s->out_fill;
  // Shift before zeroing, or the zeros would overwrite waiting samples.
  std::memmove(s->fifo + count, s->fifo, sizeof(int16_t) * static_cast<size_t>(s->out_fill));
  std::memset(s->fifo, 0, sizeof(int16_t) * static_cast<size_t>(count));
  s->out_fill += count;
}

int32_t MORVIK_icm_stream_fifo_take(MORVIK_icm_stream* s, int16_t* out, int32_t count) {
  const int32_t k = count < s->out_fill ? count : s->out_fill;
  if (k <= 0) return 0;
  std::memcpy(out, s->fifo, sizeof(int16_t) * static_cast<size_t>(k));
  std::memmove(s->fifo, s->fifo + k, sizeof(int16_t) * static_cast<size_t>(s->out_fill - k));
  s->out_fill -= k;
  return k;
}

int32_t MORVIK_icm_stream_run(MORVIK_icm_stream* s, MORVIK_icm_resampler_state* core, const int16_t* in, int32_t n,
                              int16_t* out, int32_t out_len) {
  if (s == nullptr || core == nullptr || core->magic != MORVIK_ICM_RESAMPLER_MAGIC || s->batch_in <= 0) return -1;
  if (n < 0 || (n > 0 && in == nullptr) || out_len < 0 || (out_len > 0 && out == nullptr)) return -1;
  // What whole batches this call completes yields; short of the request
  // only when the blocks do not line up with the batches: give the lead.
  const int64_t ready = s->out_fill + static_cast<int64_t>((s->in_fill + n) / s->batch_in) * s->batch_out;
  if (s->primed == 0 && ready < out_len) {
    MORVIK_icm_stream_fifo_lead(s, s->batch_out);
    s->primed = 1;
  }
  int32_t written = 0;
  if (s->in_fill > 0) {
    const int32_t take = n < s->batch_in - s->in_fill ? n : s->batch_in - s->in_fill;
    std::memcpy(s->in_carry + s->in_fill, in, sizeof(int16_t) * static_cast<size_t>(take));
    s->in_fill += take;
    in += take;
    n -= take;
    if (s->in_fill == s->batch_in) {
      ConvertBatch(s, core, s->in_carry);
      s->in_fill = 0;
      written += MORVIK_icm_stream_fifo_take(s, out + written, out_len - written);
    }
  }
  // Here either the carry is empty or n is 0, so batches never overtake carried input.
  while (n >= s->batch_in) {
    ConvertBatch(s, core, in);
    in += s->batch_in;
    n -= s->batch_in;
    // Taking after each batch frees FIFO room, so a long block does not push out samples still
    // due.
    written += MORVIK_icm_stream_fifo_take(s, out + written, out_len - written);
  }
  if (n > 0) {
    std::memcpy(s->in_carry + s->in_fill, in, sizeof(int16_t) * static_cast<size_t>(n));
    s->in_fill += n;
  }
  written += MORVIK_icm_stream_fifo_take(s, out + written, out_len - written);
  if (written < out_len) std::memset(out + written, 0, sizeof(int16_t) * static_cast<size_t>(out_len - written));
  return out_len;
}

}  // extern "C"
