// Flag smoother: delays changes of a per-frame decision by separate numbers
// of frames for switching on (attack) and off (release). Caller-owned record,
// one thread.
#pragma once

#include <cstdint>

extern "C" {

typedef struct MORVIK_SimpleSmoothFlag {
  int32_t counter;
  int32_t flag;            // the current smoothed flag
  int32_t release_frames;  // frames a change away from a set flag must last
  int32_t attack_frames;   // frames a change away from 0 must last
  float word;              // carried for the owner
} MORVIK_SimpleSmoothFlag;

// Sets the frame counts and the owner's word; the current flag becomes 0.
void MORVIK_SimpleSmoothFlag_SetCoef(MORVIK_SimpleSmoothFlag* s, int32_t release_frames, int32_t attack_frames,
                                     float word);
// Returns the smoothed flag; a null smoother returns the input.
int32_t MORVIK_SimpleSmoothFlag_UpdateFlag(MORVIK_SimpleSmoothFlag* s, int32_t flag);

}  // extern "C"
