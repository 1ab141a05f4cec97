// Ten-band equaliser on float audio in −1..1: a low shelf, eight peaking
// sections and a high shelf, an overall gain, an optional dynamic-range
// compressor and an optional look-ahead limiter.
//
// The caller describes the curve in an interface record (its own ten bands in
// mode 0, or one of eight built-in curves in modes 1 to 8). Check validates
// it, Parser turns it into section parameters, Set loads them into the state,
// FbProc shapes one frame. Owner's order: allocate the state and create the
// compressor handle (MORVIK_lib_drc_init), Init, Parser into a temporary
// ApeqXbandParams, Set, then FbProc per frame; a new curve is applied with
// Parser and Set between frames. When Parser fails, skipping Set leaves the
// equaliser as it was (flat after Init).
//
// Single precision throughout. The state is used by one thread at a time (its
// owner's audio thread). FbProc never allocates or locks; Check, Parser, Init
// and Set print their diagnostics (check failures on standard output,
// compressor failures on standard error), as do FbProc's compressor failures.
#pragma once

#include <cstdint>

#include "dsp/reverb/ap_equalizer.h"
#include "dsp/reverb/limiter.h"

extern "C" {

#define APEQ_XBAND_BANDS 10
#define APEQ_XBAND_PEAKS 8
#define APEQ_XBAND_GAIN_MIN (-12.0f)
#define APEQ_XBAND_GAIN_MAX 12.0f
#define APEQ_XBAND_Q_MIN 0.1f
#define APEQ_XBAND_Q_MAX 10000.0f
#define APEQ_XBAND_MODE_MAX 8

// Check codes.
#define APEQ_XBAND_ERR_RATE (-11)
#define APEQ_XBAND_ERR_MODE (-12)  // also an out-of-range main gain
#define APEQ_XBAND_ERR_FREQ (-13)
#define APEQ_XBAND_ERR_GAIN (-14)
#define APEQ_XBAND_ERR_Q (-15)
#define APEQ_XBAND_ERR_DRC_FLAG (-16)
#define APEQ_XBAND_ERR_LIMITER_FLAG (-17)

// The interface record, filled by the caller. Every field is checked
// whatever the mode.
typedef struct ApeqXbandIfParams {
  int32_t mode;        // 0 custom bands, 1..8 built-in curves
  int32_t sampleRate;  // Hz, > 0
  // Band 0 low-shelf corner, 1..8 peak centres, 9 high-shelf corner; each in
  // (0, sampleRate/2).
  float freq[APEQ_XBAND_BANDS];
  float gainDb[APEQ_XBAND_BANDS];  // each in [−12, 12]
  // Bands 1..8 in [0.1, 10000]; 0 and 9 unused. For a sound designer: this
  // Q sets the bandwidth of the peak's all-pass section (centre over the
  // all-pass's 90° bandwidth), not the width between the −3 dB points of the
  // boost as most equalisers define it, and the sections are not
  // independent: adjacent bands with large gains raise each other's
  // response by up to 6 dB. Check the summed curve, not each band alone.
  float q[APEQ_XBAND_BANDS];
  float mainGainDb;                // [−12, 12]
  int32_t iFlagLimiter;            // 0 or 1
  int32_t iFlagDrc;                // 0 or 1
} ApeqXbandIfParams;

// Section parameters produced by Parser.
typedef struct ApeqXbandParams {
  ApeqPeakParams peaks[APEQ_XBAND_PEAKS];
  ApeqShelfParams lowShelf;   // type +1
  ApeqShelfParams highShelf;  // type −1
  float limiterGate;
  float drcCT;
  float drcLT;
  float mainGain;  // linear
  int32_t limiterFlag;
  int32_t drcFlag;
} ApeqXbandParams;

// The equaliser. The owner creates and releases `drc` (MORVIK_lib_drc_*).
typedef struct ApeqXbandState {
  ApeqPeakState peaks[APEQ_XBAND_PEAKS];
  ApeqShelfState shelves[2];  // low, then high
  CLimiter limiter;
  void* drc;
  float mainGain;
  int32_t limiterFlag;
  int32_t drcFlag;
} ApeqXbandState;

// 0, or the first failing code in this order: rate (−11), mode (−12), each
// band's frequency (−13) then gain (−14), the qualities of bands 1..8 (−15),
// the main gain (−12), iFlagDrc (−16), iFlagLimiter (−17). The failure's
// message goes to standard output. A NaN anywhere counts as out of range.
int32_t MORVIK_ApeqXbandIfCheck(const ApeqXbandIfParams* p);

// Writes limiterGate (0.99), then checks the record: on failure prints
// "Apeq Interface parameter check error, error code: %d\n" and returns −1
// with nothing else written. Otherwise fills every field and returns 0.
int32_t MORVIK_ApeqXbandIfParser(ApeqXbandParams* out, const ApeqXbandIfParams* in);

// Flat sections, main gain 1, limiter cleared (gate kept) and the compressor
// reset (switched on with its defaults until Set). Always 0; a compressor
// failure is printed to standard error.
int32_t MORVIK_ApeqXbandInit(ApeqXbandState* st);

// Loads the sections, main gain and limiter flag, resets the limiter with the
// new gate, then configures the compressor (ratio 2, attack 0.5, the first
// peak's sample rate, no make-up gain, its switch from drcFlag), stopping at
// the first compressor failure with a message on standard error. Always 0.
int32_t MORVIK_ApeqXbandSet(ApeqXbandState* st, const ApeqXbandParams* p);

// One frame of n samples; in may equal out. Sections at unity are skipped.
// 0 (also after a compressor failure, which is printed and leaves the frame
// uncompressed but still limited), or −1 if the limiter fails.
int32_t MORVIK_ApeqXbandFbProc(const float* in, float* out, int32_t n, ApeqXbandState* st);

}  // extern "C"
