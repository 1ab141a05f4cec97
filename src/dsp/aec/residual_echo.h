// Spectral helpers of the noise suppressor's echo path: the residual echo
// bound from the input and echo power spectra, and the comfort-noise power
// tracker. Called once per frame by the suppressor's frame driver on the
// caller's thread; state lives in the suppressor record.
#pragma once

#include <cstdint>

struct ULMA_NsInst;

// Writes the suppressor's residual echo estimate (bins values) from the input
// power P and the echo power estimate Y, with the late echo beyond the
// linear filter's span that earlier frames' Y leave; returns the upper cap
// used.
float MORVIK_ULMA_ResidualEchoEst(const float* P, const float* Y, int32_t bins, ULMA_NsInst* ns);
// Updates the comfort-noise power C and the running minimum M from the
// smoothed power S.
void MORVIK_ULMA_CNG_NoiseEst(const float* S, float* C, float* M, int32_t* counter, int32_t bins,
                              const ULMA_NsInst* ns);
