// A coarse echo delay found from the first syllables, before the main
// estimators lock: band-energy envelopes of the far end and the capture
// (log energies with their slow mean removed, so steady noise or a steady
// near-end tone carries nothing) are correlated over a range of lags, block
// by block. An echo path makes the capture's envelope follow the far end's
// at one lag; a near talker (double talk) is not correlated with the far end
// and only lowers the peak, it does not move it. With no echo path there is
// no peak, and no estimate.
//
// Caller-owned record, reset before use; Process runs per 64-sample block on
// the magnitude spectra the alignment core already computes and never
// allocates. One thread per record.
#pragma once

#include <cstdint>

extern "C" {

// Lags searched, in 64-sample blocks (512 ms at 16 kHz).
#define MORVIK_EARLY_DELAY_LAGS 128
#define MORVIK_EARLY_DELAY_BANDS 8

typedef struct MORVIK_EarlyDelay {
  float farMean[MORVIK_EARLY_DELAY_BANDS], nearMean[MORVIK_EARLY_DELAY_BANDS];
  float farHistory[MORVIK_EARLY_DELAY_LAGS][MORVIK_EARLY_DELAY_BANDS];  // ring, newest at head
  float farPowerHistory[MORVIK_EARLY_DELAY_LAGS];
  uint8_t farActiveHistory[MORVIK_EARLY_DELAY_LAGS];  // the far block carried talk
  int32_t head;
  float cross[MORVIK_EARLY_DELAY_LAGS];
  float farPower[MORVIK_EARLY_DELAY_LAGS];
  float nearPower;
  // The same sums over the blocks the far end talked at each lag only, and
  // how many blocks that was.
  float crossAt[MORVIK_EARLY_DELAY_LAGS];
  float farPowerAt[MORVIK_EARLY_DELAY_LAGS];
  float nearPowerAt[MORVIK_EARLY_DELAY_LAGS];
  float farActiveAt[MORVIK_EARLY_DELAY_LAGS];
  int32_t blocks;
  int32_t nearBlocks;
  int32_t nearMoving;  // blocks whose capture spectrum moved
  int32_t candidate, stable, quickStable;
  int32_t talkerCandidate, talkerStable;  // the rule for a far end starting over a talker
  int32_t overTalker;  // 1: the estimate came from that rule
  int32_t quickRun;  // 1 while the blocks since a strong first peak keep to it
  int32_t estimate;  // blocks, -1 while none
  // 1 (after reset): the call's start. A strong first peak may be taken by
  // the quicker rule, and the far envelope's mean starts from the floor. A
  // search in mid-call clears it: a near talker over a filter that has lost
  // its footing can raise a brief strong likeness at a wrong lag, and the
  // far end it replays is already talking.
  int32_t quickAllowed;
} MORVIK_EarlyDelay;

void MORVIK_EarlyDelay_Reset(MORVIK_EarlyDelay* e);
// The envelopes' correlation (-1 .. 1) within 2 blocks of `lag`, the best of
// them; -1 outside the lags searched.
float MORVIK_EarlyDelay_Likeness(const MORVIK_EarlyDelay* e, int32_t lag);
// Adds one far block to the history only (a search started mid-call first
// replays the far end it has missed this way).
void MORVIK_EarlyDelay_Far(MORVIK_EarlyDelay* e, const uint16_t* farMagnitude, int32_t farQ);
// One block: the magnitude spectra (65 bins of a 128-point transform, scaled
// up by 2^farQ and 2^nearQ). Returns the estimate in blocks, or -1.
int32_t MORVIK_EarlyDelay_Process(MORVIK_EarlyDelay* e, const uint16_t* farMagnitude, int32_t farQ,
                                  const uint16_t* nearMagnitude, int32_t nearQ);

}  // extern "C"
