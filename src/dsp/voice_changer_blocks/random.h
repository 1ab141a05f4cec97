// Seeded random sources of the voice-changer blocks: a 20-bit linear
// congruential generator and a twelve-draw Gaussian built on it. Pure
// functions; the caller owns the seed (one thread at a time per seed).
#pragma once

#include <cstdint>

extern "C" {

// Advances *seed to (seed × 2045 + 1) mod 2^20 and returns
// low + (high − low) × seed × 2^−20, a value in [low, high). A seed in
// [0, 2^20) stays there; a larger one is folded into that range first.
float MORVIK_uniform(uint32_t* seed, float low, float high);

// Sums twelve successive MORVIK_uniform(seed, 0, 1) draws and returns
// (sum − 6) × deviation + mean: close to Gaussian with that mean and deviation.
float MORVIK_gauss(uint32_t* seed, float mean, float deviation);

}  // extern "C"
