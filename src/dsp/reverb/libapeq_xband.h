// The C interface of the ten-band equaliser: one equaliser with its limiter
// and compressor behind a handle, configured from a caller's band list and
// run on mono float frames in −1..1.
//
// Create, Parser and Free report what failed on the standard streams and
// return 0 (Free refuses a null handle with −1). One handle belongs to one
// audio thread at a time; Proc never allocates or locks.
#pragma once

#include <cstdint>

extern "C" {

// Allocates a zeroed equaliser, constructs its limiter and creates its
// compressor (a failure is printed to standard error; the equaliser then
// runs without it). −1 only for a null `out`.
int32_t MORVIK_libApeqXbandCreate(void** out);
// Frees the compressor, then the equaliser (kept, with a message, when the
// compressor could not be freed). −1 for a null handle.
int32_t MORVIK_libApeqXbandFree(void* handle);
// The equaliser's initialisation: flat sections, unity gain.
int32_t MORVIK_libApeqXbandReset(void* handle);
// Applies a curve. Bands at or above rate / 2 are moved to
// frequency x rate / 48000 with gain 0, in the caller's arrays. `gains`
// holds ten band gains and the overall gain (dB). Switch: 0 neither, 1 the
// compressor, 2 the limiter, anything else the compressor. A record the
// equaliser refuses prints "Apeq XbandParser Interface Parser Failed" and
// leaves the equaliser initialised and flat (compressor and limiter off). Always 0 (−1 for a null
// handle or array).
int32_t MORVIK_libApeqXbandParser(void* handle, float* freqs, const float* qs, float* gains, int32_t sampleRate,
                                  int32_t mode, int32_t flag);
// One frame: input gain, shelves and peaks, then compressor and limiter as
// switched. 0, or −1 when the limiter fails or an argument is null.
int32_t MORVIK_libApeqXbandProc(void* handle, const float* in, float* out, int32_t count);

}  // extern "C"
