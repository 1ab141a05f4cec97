/*
 * Holds the converter's filter coefficients as exported read-only arrays. The 2x stage values come
 * from the constants in icm_resampler_coefs.h, so these arrays and the stages that use the
 * constants directly cannot drift apart; the FIR and ARMA4 tables are literals here. The header's
 * extern declarations must be seen first: without them C++ gives const objects internal linkage
 * and other units could not link to them.
 */
#include "dsp/resample/icm_resampler.h"
#include "dsp/resample/icm_resampler_coefs.h"

extern "C" {

// All-pass coefficients of the 2x stages (Q16).
using namespace morvik_dsp::icm_coefs;  // NOLINT: the values themselves
const int16_t MORVIK_icm_resampler_down2_0 = kDown2_0;
const int16_t MORVIK_icm_resampler_down2_1 = kDown2_1;
const int16_t MORVIK_icm_resampler_up2_lq_0 = kUp2Lq0;
const int16_t MORVIK_icm_resampler_up2_lq_1 = kUp2Lq1;
const int16_t MORVIK_icm_resampler_up2_hq_0[2] = {kUp2Hq0[0], kUp2Hq0[1]};
const int16_t MORVIK_icm_resampler_up2_hq_1[2] = {kUp2Hq1[0], kUp2Hq1[1]};
const int16_t MORVIK_icm_resampler_up2_hq_notch[4] = {kUp2HqNotch[0], kUp2HqNotch[1], kUp2HqNotch[2], kUp2HqNotch[3]};

// Down-sampling FIR tables: 2 AR2 coefficients, then 6 taps per phase.
const int16_t MORVIK_Icm_Resampler_3_4_COEFS[20] = {
    -18249, -12532, -97, 284, -495, 309, 10268, 20317, -94, 156,
    -48,    -720,   5984, 18278, -45, -4, 237, -847, 2540, 14662,
};
// Two phases of 6 taps after the AR2 pair make 14 entries; the 20-entry tables hold three phases,
// the 8-entry ones a single phase.
const int16_t MORVIK_Icm_Resampler_2_3_COEFS[14] = {
    -11891, -12486, 20, 211, -657, 688, 8423, 15911, -44, 197, -152, -653, 3855, 13015,
};
const int16_t MORVIK_Icm_Resampler_1_2_COEFS[8] = {2415, -13101, 158, -295, -400, 1265, 4832, 7968};
const int16_t MORVIK_Icm_Resampler_3_8_COEFS[20] = {
    13270, -13738, -294, -123, 747, 2043, 3339, 3995, -151, -311,
    414,   1583,   2947, 3877, -33, -389, 143, 1141, 2503, 3653,
};
const int16_t MORVIK_Icm_Resampler_1_3_COEFS[8] = {16643, -14000, -331, 19, 581, 1421, 2290, 2845};
const int16_t MORVIK_Icm_Resampler_2_3_COEFS_LQ[6] = {-2797, -6507, 4697, 10739, 1567, 8276};
const int16_t MORVIK_Icm_Resampler_1_3_COEFS_LQ[5] = {16777, -9792, 890, 1614, 2148};

// Two biquads and an output gain for the 441-based ratios.
const int16_t MORVIK_Icm_Resampler_320_441_ARMA4_COEFS[7] = {31454, 24746, -9706, -3386, -17911, -13243, 24797};
const int16_t MORVIK_Icm_Resampler_240_441_ARMA4_COEFS[7] = {28721, 11254, 3189, -2546, -1495, -12618, 11562};
const int16_t MORVIK_Icm_Resampler_160_441_ARMA4_COEFS[7] = {23492, -6457, 14358, -4856, 14654, -13008, 4456};
const int16_t MORVIK_Icm_Resampler_120_441_ARMA4_COEFS[7] = {19311, -15569, 19489, -6950, 21441, -13559, 2370};
// The last entry shrinks with the ratio, from 24797 at 320/441 to 1065 here.
const int16_t MORVIK_Icm_Resampler_80_441_ARMA4_COEFS[7] = {13248, -23849, 24126, -9486, 26806, -14286, 1065};

}  // extern "C"
