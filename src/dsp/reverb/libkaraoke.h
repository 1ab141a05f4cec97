// Karaoke voice processing: a voice reverb followed by the ten-band
// equaliser on mono float frames in −1..1, configured from ten presets or
// from a caller's equaliser gains and reverb values; and a wrapper that runs
// one karaoke instance per channel on interleaved 16-bit PCM.
//
// Lifecycle: Create → Reset (format) → Parser or ParserUserDefinedIF →
// Proc per frame → Free; a parser may run again between frames. The wrapper
// builds its instances in its parser and rebuilds them only when the rate,
// channels or preset change (so the reverb tails carry on otherwise).
//
// Failures of the inner libraries are printed on standard output with a
// line end. One handle (karaoke or wrapper) is used by one thread at a time;
// each wrapper owns its conversion buffers, so different wrappers may run on
// different threads at once. Create, Reset, the parsers and Free allocate or
// release; Proc never allocates or locks.
#pragma once

#include <cstdint>

extern "C" {

#define KARAOKE_BANDS 10
#define KARAOKE_PRESETS 10
#define KARAOKE_EQ_GAINS 11       // ten band gains, then the overall gain (dB)
#define KARAOKE_REVERB_PARAMS 7   // the voice reverb's user values
#define KARAOKE_WRAP_MAX_COUNT 48000
#define KARAOKE_WRAP_MAX_RATE 48000
#define KARAOKE_WRAP_MAX_CHANNELS 2
#define KARAOKE_WRAP_BUFFER 96000

// −1 for a null `handle`; otherwise 0 with *handle set (an inner library that
// could not be created is printed and left out: without its reverb the
// instance copies, without its equaliser it skips that stage).
int32_t MORVIK_libKaraokeCreate(void** handle);
// −1 for null; releases both inner libraries and the instance.
int32_t MORVIK_libKaraokeFree(void* handle);
// Switches both stages on, resets the reverb for the format (its last
// argument is handed to the reverb as it stands) and the equaliser; the
// equaliser's result, −1 for null.
int32_t MORVIK_libKaraokeReset(void* handle, int32_t sampleRate, int32_t channels, int32_t frameLength,
                               float gain);
// Built-in preset 0..9 (0 turns both stages off; others out of range share
// one setting); the equaliser's result, −1 for null.
int32_t MORVIK_libKaraokeParser(void* handle, int32_t sampleRate, int32_t preset);
// As Parser, but preset 9 takes the caller's eleven equaliser gains and
// seven reverb values. Bands at or above half the rate are moved and their
// gains zeroed in `eqGains`. −1 for a null argument.
int32_t MORVIK_libKaraokeParserUserDefinedIF(void* handle, int32_t sampleRate, int32_t preset, float* eqGains,
                                             float* reverbParams);
// One mono frame from in to out (different arrays). 0, or the equaliser's
// failure code; −1 for a null argument or a negative count.
int32_t MORVIK_libKaraokeProc(void* handle, const float* in, float* out, int32_t count);

// −1 for null or a failed allocation; else an empty wrapper (no channel).
int32_t MORVIK_libWrapKaraokeCreate(void** handle);
// −1 for null; releases the instances and the wrapper.
int32_t MORVIK_libWrapKaraokeFree(void* handle);
// (Re)builds one instance per channel with the built-in parser; frameLength
// counts the samples of all channels. −1 for null, a rate above 48000 or
// channels outside 1..2, or when building an instance fails (the wrapper
// then has no channel until a later call succeeds); 0 otherwise.
int32_t MORVIK_libWrapKaraokeParser(void* handle, int32_t sampleRate, int32_t channels, int32_t preset,
                                    int32_t frameLength);
// The same with the user-defined parser.
int32_t MORVIK_libWrapKaraokeParserUserDefinedIF(void* handle, int32_t sampleRate, int32_t channels,
                                                 int32_t preset, int32_t frameLength, float* eqGains,
                                                 float* reverbParams);
// One interleaved frame of `count` samples (all channels). Results are
// saturated to −32768..32767. −1 for null arguments or a count outside
// 0..48000; 0 with nothing written when no channel is configured; else the
// last channel's karaoke result.
int32_t MORVIK_libWrapKaraokeProc(void* handle, const int16_t* in, int16_t* out, int32_t count);

}  // extern "C"
