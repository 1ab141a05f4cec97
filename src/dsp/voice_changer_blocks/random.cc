#include "dsp/voice_changer_blocks/random.h"

extern "C" {

float MORVIK_uniform(uint32_t* seed, float low, float high) {
  // Within 20 bits the product stays below 2^31, so this is the signed
  // recurrence exactly; the mask keeps a foreign seed from overflowing.
  *seed = ((*seed & 0xFFFFFu) * 2045u + 1u) & 0xFFFFFu;
  return low + (high - low) * static_cast<float>(*seed) * (1.0f / 1048576.0f);
}

float MORVIK_gauss(uint32_t* seed, float mean, float deviation) {
  float sum = 0.0f;
  for (int i = 0; i < 12; ++i) sum += MORVIK_uniform(seed, 0.0f, 1.0f);
  return (sum - 6.0f) * deviation + mean;
}

}  // extern "C"
