/*
 * Splits 32 kHz sound by sending odd-indexed samples through all-pass branch A and even-indexed
 * ones through B; half their sum is the low band, half their difference the high band. Synthesis
 * takes the difference and sum of the bands and swaps the branches. MORVIK_Split_Init must zero
 * the state before the first block; analysis and synthesis use separate halves of it, so calls in
 * the two directions may interleave.
 */
#include "dsp/aec/band_split.h"

#include <cstring>

namespace {

constexpr float kBranchA[3] = {0.054237172f, 0.3988274f, 0.86293155f};
constexpr float kBranchB[2] = {0.6211261f, 0.19971976f};

// Cascade of first-order all-pass sections: y = xp + a·(x − yp).
template <int N>
float AllPass(const float (&coefficients)[N], float x, float* inputs, float* outputs) {
  for (int k = 0; k < N; ++k) {
    // Reads the previous input and output, so both are replaced afterwards. From zero state with
    // coefficient 0.5, a constant 100 gives 50, then 125, then 87.5.
    const float y = inputs[k] + coefficients[k] * (x - outputs[k]);
    inputs[k] = x;
    outputs[k] = y;
    x = y;
  }
  return x;
}

// The same cascade with its states held by value for a block.
template <int N>
struct Branch {
  float inputs[N], outputs[N];
  Branch(const float* in, const float* out) {
    for (int k = 0; k < N; ++k) {
      inputs[k] = in[k];
      outputs[k] = out[k];
    }
  }
  float Run(const float (&coefficients)[N], float x) { return AllPass(coefficients, x, inputs, outputs); }
  void Store(float* in, float* out) const {
    for (int k = 0; k < N; ++k) {
      in[k] = inputs[k];
      out[k] = outputs[k];
    }
  }
};

// Converting an out-of-range float to int16 is undefined, hence the clamp; fractions are cut
// toward zero.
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
  // The all-pass states live in locals for the block (the same arithmetic;
  // through the pointers every sample would reload and store them).
  Branch<3> a(aInputs, aOutputs);
  Branch<2> b(bInputs, bOutputs);
  for (int32_t i = 0; i < count / 2; ++i) {
    const float av = a.Run(kBranchA, static_cast<float>(input[2 * i + 1]));
    const float bv = b.Run(kBranchB, static_cast<float>(input[2 * i]));
    // The sections pass a constant unchanged once settled, so a steady 1000 ends up as 1000 in the
    // low band and 0 in the high.
    low[i] = Saturate((av + bv) * 0.5f);
    high[i] = Saturate((av - bv) * 0.5f);
  }
  a.Store(aInputs, aOutputs);
  b.Store(bInputs, bOutputs);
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
  Branch<3> a(state->synthesisAIn, state->synthesisAOut);
  Branch<2> b(state->synthesisBIn, state->synthesisBOut);
  for (int32_t i = 0; i < count / 2; ++i) {
    const float l = static_cast<float>(low[i]);
    const float h = static_cast<float>(high[i]);
    // Apart from rounding, l - h is what branch B gave for the even samples and l + h what A gave
    // for the odd ones. Crossing them over means both have passed A and B and share one phase
    // response.
    const float d = a.Run(kBranchA, l - h);
    const float s = b.Run(kBranchB, l + h);
    output[2 * i] = Saturate(d);
    output[2 * i + 1] = Saturate(s);
  }
  a.Store(state->synthesisAIn, state->synthesisAOut);
  b.Store(state->synthesisBIn, state->synthesisBOut);
  return 0;
}

}  // extern "C"
