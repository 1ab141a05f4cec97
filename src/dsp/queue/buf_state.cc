/*
 * Sample queues of 16-bit and 32-bit values in two layouts over the same structs. The linear
 * functions keep the oldest sample at data[0] and track only `count`; the circular ones track only
 * `read` and `write`. A queue therefore has to stay with one family, since neither updates the
 * other's fields. In the circular form `read` is the slot before the oldest sample and `write` is
 * the newest one, so equal indices mean empty. Nothing here locks, so callers sharing a queue must
 * serialise access.
 */
#include "dsp/queue/buf_state.h"

#include <cstdlib>
#include <cstring>

#include "dsp/base/sample_convert.h"

namespace {

// The templates use this one size for both queue types, so both data arrays need at least this
// many slots.
constexpr int32_t kSize = MORVIK_BUF_SIZE;

inline int32_t Next(int32_t slot) { return slot + 1 == kSize ? 0 : slot + 1; }
inline int32_t Wrap(int64_t slot) {
  // The remainder takes the sign of `slot`, so -1 gives -1 here and becomes kSize - 1 below.
  const int64_t r = slot % kSize;
  return static_cast<int32_t>(r < 0 ? r + kSize : r);
}

template <typename Queue>
int32_t Held(const Queue* q) {
  // Adding kSize keeps the difference positive after a wrap: with write 2 and read kSize - 3 the
  // result is 5, for slots kSize - 2, kSize - 1, 0, 1 and 2.
  return Wrap(static_cast<int64_t>(q->write) + kSize - q->read);
}

// Linear append with a per-sample conversion.
template <typename Queue, typename In, typename Convert>
void PutLinear(Queue* q, const In* in, int32_t n, Convert convert) {
  if (n <= 0) return;
  const int32_t room = kSize - q->count;
  // Input beyond the free room is dropped, so a full queue keeps its old samples and loses the new
  // ones.
  const int32_t m = n < room ? n : room;
  for (int32_t i = 0; i < m; ++i) q->data[q->count + i] = convert(in[i]);
  q->count += m;
}

// Circular append of in[0], in[step], ... below n; stops when full.
template <typename Queue, typename In, typename Convert>
void PutLoop(Queue* q, const In* in, int32_t n, int32_t step, Convert convert) {
  for (int32_t i = 0; i < n; i += step) {
    const int32_t next = Next(q->write);
    // One slot stays unused, because filling it would make `write` equal `read` and look empty.
    // The queue thus holds at most kSize - 1 samples.
    if (next == q->read) return;
    q->write = next;
    q->data[next] = convert(in[i]);
  }
}

// Linear drop of n samples from the front.
template <typename Queue>
void DropLinear(Queue* q, int32_t n) {
  if (n <= 0) return;
  const int32_t take = n < q->count ? n : q->count;
  // Source and destination overlap whenever more samples remain than are dropped, which memcpy
  // does not allow.
  std::memmove(q->data, q->data + take, sizeof(q->data[0]) * static_cast<size_t>(q->count - take));
  q->count -= take;
}

template <typename Queue>
void DropLoop(Queue* q, int32_t n) {
  for (int32_t i = 0; i < n && q->read != q->write; ++i) q->read = Next(q->read);
}

// Does not check the level: callers must ensure 0 <= n <= count.
void TakeLinear(MORVIK_BufState* q, int16_t* out, int32_t n) {
  std::memcpy(out, q->data, sizeof(int16_t) * static_cast<size_t>(n));
  DropLinear(q, n);
}

// Callers must check Held() first, since this loop would run past `write` on a short queue.
void TakeLoop(MORVIK_BufState* q, int16_t* out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    q->read = Next(q->read);
    out[i] = q->data[q->read];
  }
}

inline int16_t Same(int16_t x) { return x; }
inline uint32_t Same32(uint32_t x) { return x; }

}  // namespace

extern "C" {

// ---- linear ----

void MORVIK_BufresetAPI(MORVIK_BufState* q) { std::memset(q->data, 0, sizeof(q->data)); }

void MORVIK_putinAPI(MORVIK_BufState* q, const int16_t* in, int32_t n) { PutLinear(q, in, n, Same); }

void MORVIK_putin_iNormalizeAPI(MORVIK_BufState* q, const float* in, int32_t n) {
  PutLinear(q, in, n, MORVIK_normalized_to_s16);
}

// Returns how many zeros were padded on: with 100 samples held and n = 160, it delivers 100,
// clears the last 60 and returns 60.
int32_t MORVIK_putoutAPI(MORVIK_BufState* q, int16_t* out, int32_t n) {
  if (n <= 0) return 0;
  const int32_t take = n < q->count ? n : q->count;
  TakeLinear(q, out, take);
  std::memset(out + take, 0, sizeof(int16_t) * static_cast<size_t>(n - take));
  return n - take;
}

void MORVIK_putoutAPI_onlymove(MORVIK_BufState* q, int32_t n) { DropLinear(q, n); }

// All or nothing: when too few samples are held, both the queue and `out` stay untouched.
int32_t MORVIK_putoutAPI_ForReframe(MORVIK_BufState* q, int16_t* out, int32_t n) {
  if (n < 0 || q->count < n) return 0;
  TakeLinear(q, out, n);
  return 1;
}

int32_t MORVIK_putoutAPI_ForReframe_0(MORVIK_BufState* q, int16_t* out, int32_t n) {
  if (n < 0) return 0;
  // A short queue keeps its samples for a later call; only the output is zeroed.
  if (q->count < n) {
    std::memset(out, 0, sizeof(int16_t) * static_cast<size_t>(n));
    return 0;
  }
  TakeLinear(q, out, n);
  return 1;
}

// Appending before taking makes the samples already held the delay: with d held and room for n
// more, the output lags the input by d samples and the level stays at d.
int32_t MORVIK_BufDelayRun_API(MORVIK_BufState* q, const int16_t* in, int32_t n, int16_t* out) {
  MORVIK_putinAPI(q, in, n);
  return MORVIK_putoutAPI(q, out, n);
}

// ---- circular ----

void MORVIK_putinAPI_loop(MORVIK_BufState* q, const int16_t* in, int32_t n) { PutLoop(q, in, n, 1, Same); }

void MORVIK_putinAPI_loop_onlychannelLin(MORVIK_BufState* q, const int16_t* in, int32_t n) {
  // `n` counts input values, not pairs: n = 6 stores in[0], in[2] and in[4].
  PutLoop(q, in, n, 2, Same);
}

void MORVIK_putin_iNormalizeAPI_loop(MORVIK_BufState* q, const float* in, int32_t n) {
  PutLoop(q, in, n, 1, MORVIK_normalized_to_s16);
}

int32_t MORVIK_putoutAPI_loop(MORVIK_BufState* q, int16_t* out, int32_t n) {
  int32_t padded = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (q->read == q->write) {
      out[i] = 0;
      ++padded;
    } else {
      q->read = Next(q->read);
      out[i] = q->data[q->read];
    }
  }
  return padded;
}

void MORVIK_putoutAPI_onlymove_loop(MORVIK_BufState* q, int32_t n) { DropLoop(q, n); }

int32_t MORVIK_putoutAPI_ForReframe_loop(MORVIK_BufState* q, int16_t* out, int32_t n) {
  if (n < 0 || Held(q) < n) return 0;
  TakeLoop(q, out, n);
  return 1;
}

int32_t MORVIK_putoutAPI_ForReframe_0_loop(MORVIK_BufState* q, int16_t* out, int32_t n) {
  if (n < 0) return 0;
  if (Held(q) < n) {
    std::memset(out, 0, sizeof(int16_t) * static_cast<size_t>(n));
    return 0;
  }
  TakeLoop(q, out, n);
  return 1;
}

int32_t MORVIK_BufDelayRun_API_loop(MORVIK_BufState* q, const int16_t* in, int32_t n, int16_t* out) {
  MORVIK_putinAPI_loop(q, in, n);
  return MORVIK_putoutAPI_loop(q, out, n);
}

int32_t MORVIK_queuehave_API(const MORVIK_BufState* q) { return Held(q); }

// Moves the held samples and both indices by `shift` slots, leaving level and order unchanged.
// With read 10, write 13 and shift 2, slots 13, 12, 11 go to 15, 14, 13, and the indices become 12
// and 15.
int32_t MORVIK_fastmoveAPI_loop(MORVIK_BufState* q, int32_t shift) {
  const int32_t held = Held(q);
  // Widened first, because the magnitude of the smallest int32 does not fit in 32 bits.
  const int64_t magnitude = std::llabs(static_cast<int64_t>(shift));
  // This bound also keeps a move from wrapping round onto samples not yet copied.
  if (held + magnitude >= kSize - 1) return -1;
  if (shift > 0) {
    // Newest first, so a sample is read before a lower one lands on its slot.
    for (int32_t i = 0, k = q->write; i < held; ++i, k = Wrap(k - 1)) {
      q->data[Wrap(static_cast<int64_t>(k) + shift)] = q->data[k];
    }
  } else if (shift < 0) {
    // Moving down needs the opposite order, oldest first, for the same reason.
    for (int32_t i = 0, k = Next(q->read); i < held; ++i, k = Next(k)) {
      q->data[Wrap(static_cast<int64_t>(k) + shift)] = q->data[k];
    }
  }
  q->read = Wrap(static_cast<int64_t>(q->read) + shift);
  q->write = Wrap(static_cast<int64_t>(q->write) + shift);
  return 0;
}

int32_t MORVIK_insert0frontAPI_loop(MORVIK_BufState* q, int32_t n) {
  if (n < 0 || static_cast<int64_t>(Held(q)) + n >= kSize - 1) return -1;
  // Slot `read` is itself free, so filling starts there and runs downwards: read 10 and n = 3 fill
  // 10, 9 and 8, then `read` becomes 7 and slot 8 is the next one taken.
  for (int32_t i = 0; i < n; ++i) q->data[Wrap(static_cast<int64_t>(q->read) - i)] = -440;
  q->read = Wrap(static_cast<int64_t>(q->read) - n);
  return 0;
}

int32_t MORVIK_insert0behindAPI_loop(MORVIK_BufState* q, int32_t n) {
  if (n < 0 || static_cast<int64_t>(Held(q)) + n >= kSize - 1) return -1;
  // Starts one past `write`, which holds the newest sample; the added samples come out after
  // everything already queued.
  for (int32_t i = 1; i <= n; ++i) q->data[Wrap(static_cast<int64_t>(q->write) + i)] = -40;
  q->write = Wrap(static_cast<int64_t>(q->write) + n);
  return 0;
}

int32_t MORVIK_copyAPI_loop(MORVIK_BufState* destination, const MORVIK_BufState* source) {
  destination->read = source->read;
  destination->write = source->write;
  // Copies only the occupied slots, at the same positions; the destination's other slots and its
  // `count` keep their old values.
  for (int32_t k = source->read; k != source->write;) {
    k = Next(k);
    destination->data[k] = source->data[k];
  }
  return 0;
}

// ---- 32-bit ----

void MORVIK_Buf_32uint_resetAPI(MORVIK_Buf32State* q) { std::memset(q->data, 0, sizeof(q->data)); }

void MORVIK_putin_32uint_API(MORVIK_Buf32State* q, const uint32_t* in, int32_t n) {
  PutLinear(q, in, n, Same32);
}

void MORVIK_putin_32uint_API_loop(MORVIK_Buf32State* q, const uint32_t* in, int32_t n) {
  PutLoop(q, in, n, 1, Same32);
}

// Drops at most what is held and does not report a shortfall.
void MORVIK_putout_32uint_API_nottooutput(MORVIK_Buf32State* q, int32_t n) { DropLinear(q, n); }

void MORVIK_putout_32uint_API_nottooutput_loop(MORVIK_Buf32State* q, int32_t n) { DropLoop(q, n); }

}  // extern "C"
