#include "dsp/aec/band_split.h"

#include <cstring>

namespace {

constexpr float kBranchA[3] = {0.054237172f, 0.3988274f, 0.86293155f};
constexpr float kBranchB[2] = {0.6211261f, 0.19971976f};

// Cascade of first-order all-pass sections: y = xp + a·(x − yp).
template <int N>
float AllPass(const float (&coefficients)[N], float x, float* inputs, float* outputs) {
  for (int k = 0; k < N; ++k) {
    const float y = inputs[k] + coefficients[k] * (x - outputs[k]);
    inputs[k] = x;
    outputs[k] = y;
    x = y;
  }
  return x;
}

int16_t Saturate(float x) {
  if (x > 32767.0f) return 32767;
  if (x < -32768.0f) return -32768;
  return static_cast<int16_t>(x);
}

}  // namespace

extern "C" {

int32_t MORVIK_Split_Init(MORVIK_SplitState* state) {
  std::memset(state, 0, sizeof(*state));
  return 0;
}

int32_t MORVIK_SplitQMF(const int16_t* input, int32_t count, int16_t* low, int16_t* high,
                        float* aInputs, float* aOutputs, float* bInputs, float* bOutputs) {
  for (int32_t i = 0; i < count / 2; ++i) {
    const float a = AllPass(kBranchA, static_cast<float>(input[2 * i + 1]), aInputs, aOutputs);
    const float b = AllPass(kBranchB, static_cast<float>(input[2 * i]), bInputs, bOutputs);
    low[i] = Saturate((a + b) * 0.5f);
    high[i] = Saturate((a - b) * 0.5f);
  }
  return 0;
}

int32_t MORVIK_Split_Process(MORVIK_SplitState* state, const int16_t* input, int32_t count,
                             int32_t rate, int16_t* low, int32_t* lowCount, int16_t* high,
                             int32_t* highCount) {
  if (rate != 32000) return 0;
  *lowCount = count / 2;
  *highCount = count / 2;
  return MORVIK_SplitQMF(input, count, low, high, state->analysisAIn, state->analysisAOut,
                         state->analysisBIn, state->analysisBOut);
}

int32_t MORVIK_Synth_Process(MORVIK_SplitState* state, const int16_t* low, const int16_t* high,
                             int32_t rate, int16_t* output, int32_t count) {
  if (rate != 32000 || count < 2) return 0;
  for (int32_t i = 0; i < count / 2; ++i) {
    const float l = static_cast<float>(low[i]);
    const float h = static_cast<float>(high[i]);
    const float d = AllPass(kBranchA, l - h, state->synthesisAIn, state->synthesisAOut);
    const float s = AllPass(kBranchB, l + h, state->synthesisBIn, state->synthesisBOut);
    output[2 * i] = Saturate(d);
    output[2 * i + 1] = Saturate(s);
  }
  return 0;
}

}  // extern "C"
