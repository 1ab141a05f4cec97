/*
 * Debounces a per-frame flag: the output follows the input only after an unbroken run of frames
 * that disagree with it.
 */
#include "dsp/vad/smooth_flag.h"

extern "C" {

void MORVIK_SimpleSmoothFlag_SetCoef(MORVIK_SimpleSmoothFlag* s, int32_t release_frames, int32_t attack_frames,
                                     float word) {
  if (s == nullptr) return;
  s->release_frames = release_frames;
  s->attack_frames = attack_frames;
  s->word = word;
  s->flag = 0;
  s->counter = 0;
}

int32_t MORVIK_SimpleSmoothFlag_UpdateFlag(MORVIK_SimpleSmoothFlag* s, int32_t flag) {
  if (s == nullptr) return flag;
  if (flag == s->flag) {
    s->counter = 0;
    return s->flag;
  }
  // The frame after the full count makes the switch: attack_frames 2 turns inputs 1, 1, 1 into 0,
  // 0, 1.
  const int32_t needed = s->flag == 0 ? s->attack_frames : s->release_frames;
  if (s->counter >= needed) {
    s->flag = flag;
    s->counter = 0;
  } else {
    s->counter++;
  }
  return s->flag;
}

}  // extern "C"
