// Building blocks of the room reverb: an all-pass diffuser, a one-pole
// damper and a fixed delay line, with their creation, release and flushing,
// and the prime helpers the reverb uses to pick delay lengths. The
// per-sample processing of these records belongs to the room reverb.
//
// The room reverb makes, uses and frees its records on one thread; nothing
// here locks. The make functions allocate (at open only) and return null
// when memory cannot be had or the size is negative, having released what
// they took.
#pragma once

#include <cstdint>

extern "C" {

typedef struct diffuser {
  int32_t size;       // delay length in samples
  float coefficient;  // all-pass gain
  int32_t index;      // current position, 0 at creation
  float* buffer;      // size floats, owned; null when size is 0
} diffuser;

typedef struct damper {
  float damping;
  float delayed;  // one-sample state, 0 at creation
} damper;

typedef struct fixeddelay {
  int32_t size;
  int32_t index;  // 0 at creation
  float* buffer;  // size floats, owned; null when size is 0
} fixeddelay;

// A diffuser with a zeroed buffer of `size` floats, or null.
diffuser* diffuser_make(int32_t size, float coefficient);
// Releases the buffer, then the record; null is ignored.
void diffuser_free(diffuser* p);
// Zeroes the buffer; the index stays.
void diffuser_flush(diffuser* p);

damper* damper_make(float damping);
void damper_free(damper* p);
// delayed = 0.
void damper_flush(damper* p);

// A delay line with a zeroed buffer of `size` floats, or null.
fixeddelay* fixeddelay_make(int32_t size);
void fixeddelay_free(fixeddelay* p);
// Zeroes the buffer; the index stays.
void fixeddelay_flush(fixeddelay* p);

// 1 when n passes trial division by 2 and the odd numbers up to
// trunc(sqrt(n)) (single precision), else 0. 2 is prime; 1 counts as prime.
int32_t isprime(uint32_t n);

// The prime closest to n within trunc(n·range) steps, testing n + k before
// n − k (ties go to the larger prime); n itself when it passes. −1 when no
// candidate passes. Negative numbers are never taken as prime.
int32_t nearest_prime(int32_t n, float range);

}  // extern "C"
