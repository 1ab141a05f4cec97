// Pitch and tempo stage of the voice changer: a chain of SoundTouch
// stretchers (four held, one or three used) that shift pitch and change
// tempo; the automatic pitch controller that turns a tracked pitch lag into
// a semitone shift per voice kind; and the note-sheet player that walks a
// built-in melody of semitone shifts.
//
// Plain functions over caller-owned records (they live inside the voice
// changer engine). No locks; one record belongs to one audio thread. After
// the stretchers' scratch buffers have grown to the largest frame (done at
// construction for frames up to 20 ms of 48 kHz stereo), nothing allocates.
#pragma once

#include <cstdint>

#include "dsp/queue/buf_state.h"
#include "dsp/voice_changer/soundtouch_pcm.h"
#include "dsp/voice_changer_blocks/pitch.h"

#define VCST_STRETCHERS 4
// Samples SoundTouchRun_API may write; the output buffer must hold this many.
// What does not fit stays in the stretcher for the next call.
#define VCST_MAX_OUT 16384

// Stage memory ("mVCST" of the engine).
struct VoiceChangerBySoundTouch_channel_memory {
  zvmorvik::dsp::SoundTouchPcm stretchers[VCST_STRETCHERS];
  // Output FIFO of the pitch-only path: keeps each frame at its input length.
  MORVIK_BufState fifo;
  float pitch;        // semitones
  float tempoChange;  // percent
  float rateChange;   // percent (0 for every voice kind)
  int32_t tuning;     // 1: speech timing settings (sequence/seek/overlap 40/15/8 ms)
  int32_t sampleRate;
  int32_t channels;   // 1 or 2
  int32_t stnum;      // chained stretchers: 1 or 3
  int16_t work[2][VCST_MAX_OUT];  // between chained stretchers
};

// Automatic pitch record. The lag gating (history, jump tests, window and
// run length) is the pitch averager's; `gate.average` is the mean lag m.
struct AutoPitchDelta_channel_memory {
  PitchAvgState gate;
  float stored[6];  // o1, o2, o3, og, o5, o6
  float mean;       // last m (0 when not computed)
  int32_t holdA;
  int32_t holdB;
  int32_t kind;
};

// A note: start and end shift in tenths of a semitone, duration in frames.
struct PitchNote {
  int16_t start;
  int16_t end;
  int16_t frames;
};

#define FUNC_PITCH_MAX_NOTES 500

struct FuncPitchDelta_channel_memory {
  int32_t note;   // index of the current note
  int32_t frame;  // frame within the note
  float slope[FUNC_PITCH_MAX_NOTES];
  const PitchNote* sheet;
  int16_t count;
};

// The built-in melody: shifts 2, 5, 7, 1, -3, -5, -6, 6 semitones over 210 frames.
extern const PitchNote songsheet40[8];

// Applies rate, channels, tempo, pitch, rate change and settings to all four stretchers.
void SoundTouchCalcu_API(VoiceChangerBySoundTouch_channel_memory* m);
// Empties the output FIFO and the stretchers.
void SoundTouchReset_API(VoiceChangerBySoundTouch_channel_memory* m);
// One frame of len samples (all channels) through the chain. Pitch only
// (tempo and rate change 0): exactly len samples out (zeros while the
// stretcher fills). Otherwise whatever the chain has ready, at most
// VCST_MAX_OUT samples.
void SoundTouchRun_API(VoiceChangerBySoundTouch_channel_memory* m, const int16_t* in, int32_t len, int16_t* out,
                       int32_t* outLen);

// Clears history, window, flags, sums, counters; stored outputs to 9.05,
// -3.79, 6.03, 9.05, -4.53, 5.4.
void PitchDeltaReset_API(AutoPitchDelta_channel_memory* r);
// Gating parameters for r->kind (kinds -1 and 0 leave them unchanged).
void PitchDeltaCalcu_API(AutoPitchDelta_channel_memory* r);
// The semitone shift for this frame given the tracked lag (8 kHz samples, 0 unvoiced).
float PitchDeltaRun_API(AutoPitchDelta_channel_memory* r, int32_t lag);

void FucPitchDeltaReset_API(FuncPitchDelta_channel_memory* r);
// Slopes of the sheet's notes (a one-frame note keeps its start shift).
void FucPitchDeltaCalcu_API(FuncPitchDelta_channel_memory* r);
// The semitone shift for this frame; advances through the sheet and wraps.
float FucPitchDeltaRun_API(FuncPitchDelta_channel_memory* r);
