// Colouring-filter tables of the signal generator (single precision,
// a[0] = 1). Read-only data, safe from any thread.
#pragma once

extern "C" {

#define MORVIK_SPEECH_MODEL_LENGTH 21

extern const float MORVIK_bpink[6];
extern const float MORVIK_apink[6];
extern const float MORVIK_bbrown[11];
extern const float MORVIK_abrown[11];
extern const float MORVIK_bbut[2];
extern const float MORVIK_abut[2];
// Numerator of the speech-shaped noise: {1} followed by zeros.
extern const float MORVIK_ball[MORVIK_SPEECH_MODEL_LENGTH];
// 20th-order all-pole models of an average speech spectrum per sample rate
// (speech_model_tables.cc, written by make_speech_model_tables.py).
extern const float MORVIK_a8[MORVIK_SPEECH_MODEL_LENGTH];
extern const float MORVIK_a16[MORVIK_SPEECH_MODEL_LENGTH];
extern const float MORVIK_a24[MORVIK_SPEECH_MODEL_LENGTH];
extern const float MORVIK_a32[MORVIK_SPEECH_MODEL_LENGTH];
extern const float MORVIK_a441[MORVIK_SPEECH_MODEL_LENGTH];
extern const float MORVIK_a48[MORVIK_SPEECH_MODEL_LENGTH];

}  // extern "C"
