/*
 * Holds constant coefficients for a cascade of three second-order high-pass sections at six sample
 * rates. The loader MORVIK_SecOrSecMatlab multiplies each coefficient row by the first value of
 * the gain row before it, and folds the closing gain row into the last section. The header has to
 * be included here: its extern declarations give these const arrays external linkage, which C++
 * would otherwise make internal.
 */
#include "dsp/filter/agc_highpass_tables.h"

// Each section is (1, -2, 1) over (1, a1, a2); the final gain row is 1.
extern "C" {

// The numerator 1, -2, 1 sums to zero, so a constant offset is removed. Each gain is (1 - a1 + a2)
// / 4 up to rounding, which gives unit gain at half the sample rate: here (1 + 1.594641 +
// 0.789707) / 4 = 0.846087. A numerator therefore belongs with its own rate's denominator.
const float MORVIK_NUM8[MORVIK_HP_TABLE_LENGTH] = {
    0.846087f, 0.0f, 0.0f,
    1.0f, -2.0f, 1.0f,
    0.715737f, 0.0f, 0.0f,
    1.0f, -2.0f, 1.0f,
    0.657274f, 0.0f, 0.0f,
    1.0f, -2.0f, 1.0f,
    1.0f, 0.0f, 0.0f,
};
const float MORVIK_DEN8[MORVIK_HP_TABLE_LENGTH] = {
    1.0f, 0.0f, 0.0f,
    1.0f, -1.594641f, 0.789707f,
    1.0f, 0.0f, 0.0f,
    1.0f, -1.348968f, 0.513982f,
    1.0f, 0.0f, 0.0f,
    1.0f, -1.238781f, 0.390317f,
    1.0f, 0.0f, 0.0f,
};
const float MORVIK_NUM16[MORVIK_HP_TABLE_LENGTH] = {
    0.929995f, 0.0f, 0.0f,
    1.0f, -2.0f, 1.0f,
    0.846459f, 0.0f, 0.0f,
    1.0f, -2.0f, 1.0f,
    0.804726f, 0.0f, 0.0f,
    1.0f, -2.0f, 1.0f,
    1.0f, 0.0f, 0.0f,
};
const float MORVIK_DEN16[MORVIK_HP_TABLE_LENGTH] = {
    1.0f, 0.0f, 0.0f,
    1.0f, -1.833933f, 0.886045f,
    1.0f, 0.0f, 0.0f,
    1.0f, -1.669203f, 0.716634f,
    1.0f, 0.0f, 0.0f,
    1.0f, -1.586907f, 0.631999f,
    1.0f, 0.0f, 0.0f,
};
const float MORVIK_NUM24[MORVIK_HP_TABLE_LENGTH] = {
    0.955171f, 0.0f, 0.0f,
    1.0f, -2.0f, 1.0f,
    0.894859f, 0.0f, 0.0f,
    1.0f, -2.0f, 1.0f,
    0.863383f, 0.0f, 0.0f,
    1.0f, -2.0f, 1.0f,
    1.0f, 0.0f, 0.0f,
};
const float MORVIK_DEN24[MORVIK_HP_TABLE_LENGTH] = {
    1.0f, 0.0f, 0.0f,
    1.0f, -1.898509f, 0.922175f,
    1.0f, 0.0f, 0.0f,
    1.0f, -1.778632f, 0.800803f,
    1.0f, 0.0f, 0.0f,
    1.0f, -1.716071f, 0.737462f,
    1.0f, 0.0f, 0.0f,
};
const float MORVIK_NUM32[MORVIK_HP_TABLE_LENGTH] = {
    0.967114f, 0.0f, 0.0f,
    1.0f, -2.0f, 1.0f,
    0.920066f, 0.0f, 0.0f,
    1.0f, -2.0f, 1.0f,
    0.894931f, 0.0f, 0.0f,
    1.0f, -2.0f, 1.0f,
    1.0f, 0.0f, 0.0f,
};
const float MORVIK_DEN32[MORVIK_HP_TABLE_LENGTH] = {
    1.0f, 0.0f, 0.0f,
    1.0f, -1.927501f, 0.940954f,
    1.0f, 0.0f, 0.0f,
    1.0f, -1.833733f, 0.846532f,
    1.0f, 0.0f, 0.0f,
    1.0f, -1.783636f, 0.796086f,
    1.0f, 0.0f, 0.0f,
};
const float MORVIK_NUM441[MORVIK_HP_TABLE_LENGTH] = {
    0.976593f, 0.0f, 0.0f,
    1.0f, -2.0f, 1.0f,
    0.941342f, 0.0f, 0.0f,
    1.0f, -2.0f, 1.0f,
    0.922125f, 0.0f, 0.0f,
    1.0f, -2.0f, 1.0f,
    1.0f, 0.0f, 0.0f,
};
const float MORVIK_DEN441[MORVIK_HP_TABLE_LENGTH] = {
    1.0f, 0.0f, 0.0f,
    1.0f, -1.949613f, 0.956759f,
    1.0f, 0.0f, 0.0f,
    1.0f, -1.87924f, 0.886127f,
    1.0f, 0.0f, 0.0f,
    1.0f, -1.840876f, 0.847623f,
    1.0f, 0.0f, 0.0f,
};
const float MORVIK_NUM48[MORVIK_HP_TABLE_LENGTH] = {
    0.978587f, 0.0f, 0.0f,
    1.0f, -2.0f, 1.0f,
    0.945977f, 0.0f, 0.0f,
    1.0f, -2.0f, 1.0f,
    0.92812f, 0.0f, 0.0f,
    1.0f, -2.0f, 1.0f,
    1.0f, 0.0f, 0.0f,
};
// Poles lie nearer the unit circle than at 8 kHz: the first section's radius is sqrt(0.960195),
// about 0.98, against 0.89.
const float MORVIK_DEN48[MORVIK_HP_TABLE_LENGTH] = {
    1.0f, 0.0f, 0.0f,
    1.0f, -1.954152f, 0.960195f,
    1.0f, 0.0f, 0.0f,
    1.0f, -1.889033f, 0.894874f,
    1.0f, 0.0f, 0.0f,
    1.0f, -1.853375f, 0.859106f,
    1.0f, 0.0f, 0.0f,
};

}  // extern "C"
