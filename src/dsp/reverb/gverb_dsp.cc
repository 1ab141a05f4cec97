/*
 * Creates, clears and releases the delay and filter records of the reverb, and searches for primes
 * near a given number. Each make function returns either a complete record or null, and a record
 * with a buffer owns it until its free function runs. Flushing clears the stored signal but keeps
 * sizes, coefficients and positions.
 */
#include "dsp/reverb/gverb_dsp.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// A zeroed buffer of size floats: null for size 0 (an empty buffer), and
// *ok = false when memory cannot be had.
float* MakeBuffer(int32_t size, bool* ok) {
  *ok = true;
  if (size < 1) return nullptr;
  auto* buf = static_cast<float*>(std::calloc(static_cast<size_t>(size), sizeof(float)));
  if (buf == nullptr) *ok = false;
  return buf;
}

void ZeroBuffer(float* buf, int32_t size) {
  if (buf != nullptr && size >= 1) std::memset(buf, 0, static_cast<size_t>(size) * sizeof(float));
}

// isprime's rule for a signed candidate: negatives never pass.
bool PassesTrialDivision(int64_t n) {
  if (n < 0) return false;
  // The sign test must come first: −3 cast to unsigned would be tested as 4294967293.
  return isprime(static_cast<uint32_t>(n)) == 1;
}

}  // namespace

extern "C" {

diffuser* diffuser_make(int32_t size, float coefficient) {
  if (size < 0) return nullptr;
  auto* p = static_cast<diffuser*>(std::malloc(sizeof(diffuser)));
  if (p == nullptr) return nullptr;
  bool ok = false;
  p->buffer = MakeBuffer(size, &ok);
  // A null buffer is also the valid result for size 0, so only the flag tells that allocation
  // failed.
  if (!ok) {
    std::free(p);
    return nullptr;
  }
  p->size = size;
  p->coefficient = coefficient;
  p->index = 0;
  return p;
}

void diffuser_free(diffuser* p) {
  if (p == nullptr) return;
  std::free(p->buffer);
  std::free(p);
}

void diffuser_flush(diffuser* p) {
  if (p != nullptr) ZeroBuffer(p->buffer, p->size);
}

damper* damper_make(float damping) {
  auto* p = static_cast<damper*>(std::malloc(sizeof(damper)));
  if (p == nullptr) return nullptr;
  p->damping = damping;
  p->delayed = 0.0f;
  return p;
}

// A damper has no buffer of its own, and free ignores null.
void damper_free(damper* p) { std::free(p); }

void damper_flush(damper* p) {
  if (p != nullptr) p->delayed = 0.0f;
}

fixeddelay* fixeddelay_make(int32_t size) {
  if (size < 0) return nullptr;
  auto* p = static_cast<fixeddelay*>(std::malloc(sizeof(fixeddelay)));
  if (p == nullptr) return nullptr;
  bool ok = false;
  p->buffer = MakeBuffer(size, &ok);
  if (!ok) {
    std::free(p);
    return nullptr;
  }
  p->size = size;
  p->index = 0;
  return p;
}

void fixeddelay_free(fixeddelay* p) {
  if (p == nullptr) return;
  std::free(p->buffer);
  std::free(p);
}

void fixeddelay_flush(fixeddelay* p) {
  if (p != nullptr) ZeroBuffer(p->buffer, p->size);
}

int32_t isprime(uint32_t n) {
  // Two has to be accepted before the even numbers are turned away.
  if (n == 2) return 1;
  if ((n & 1u) == 0) return 0;
  const auto s = static_cast<uint32_t>(std::sqrt(static_cast<float>(n)));
  // A root below 3 means an odd n under 9, which has no odd divisor to try: 1, 3, 5 and 7 pass.
  // For 49 the root is 7, and the loop rejects it there.
  if (s < 3) return 1;
  for (uint32_t d = 3; d <= s; d += 2) {
    if (n % d == 0) return 0;
  }
  return 1;
}

int32_t nearest_prime(int32_t n, float range) {
  if (n == 2) return 2;
  if ((n & 1) != 0 && PassesTrialDivision(n)) return n;
  const float span = static_cast<float>(n) * range;
  // Also refuses a NaN or negative span.
  if (!(span >= 1.0f)) return -1;
  // The cap keeps the conversion within range for a huge span. With n = 90 and range 0.1 there are
  // 9 steps: 91 fails as 7·13, then 89 is returned.
  const int64_t m = span >= 2147483647.0f ? INT32_MAX : static_cast<int64_t>(span);
  for (int64_t k = 1; k <= m; ++k) {
    // The 64-bit sums cannot overflow near the ends of the int32_t range.
    const int64_t up = static_cast<int64_t>(n) + k;
    if (up <= INT32_MAX && PassesTrialDivision(up)) return static_cast<int32_t>(up);
    const int64_t down = static_cast<int64_t>(n) - k;
    if (PassesTrialDivision(down)) return static_cast<int32_t>(down);
  }
  return -1;
}

}  // extern "C"
