/*
 * Keeps the fixed taps of the coloured-noise filters, where a numerator and the denominator with
 * the same suffix have equal length and form one filter.
 */
#include "dsp/voice_changer_blocks/generator_tables.h"

extern "C" {

const float MORVIK_bpink[6] = {0.002f, 0.0059608f, -0.1567492f, -0.13935994f, 0.56177121f, -0.26823959f};
const float MORVIK_apink[6] = {1.0f, -1.753f, 0.50530106f, 0.37483293f, -0.1373606f, 0.01083498f};

const float MORVIK_bbrown[11] = {0.000004f,     0.0000238432f, -0.000591465679f, -0.00242614117f,
                                 0.0251560062f, 0.0493133701f, -0.159891054f,    -0.0724841133f,
                                 0.39035061f,   -0.301378578f, 0.0719524771f};
const float MORVIK_abrown[11] = {1.0f,          -3.506f,        4.08361101f,      -1.02191961f,
                                 -1.33355629f,  0.88206321f,    -0.0363046527f,   -0.0920246989f,
                                 0.0269905534f, -0.00297659962f, 0.000117396841f};

// Equal taps put a zero at half the sample rate, and the gain at 0 Hz is 2 · 0.193599612 / (1 −
// 0.612800777) ≈ 1.
const float MORVIK_bbut[2] = {0.193599612f, 0.193599612f};
const float MORVIK_abut[2] = {1.0f, -0.612800777f};

const float MORVIK_ball[MORVIK_SPEECH_MODEL_LENGTH] = {1.0f};

}  // extern "C"
