/*
 * Adds reverberation to 16-bit audio held in caller-owned records. Calcu turns milliseconds and
 * decay time into sample delays and gains. The run functions cut a frame into passes of at most
 * MORVIK_REVERB_BLOCK samples per channel, and RunPass sums four combs, applies two all-passes in
 * series and mixes in the dry input. Tails pass from one pass to the next only through the
 * histories in the channel state, so passes must follow in signal order.
 */
#include "dsp/voice_changer_blocks/schroeder.h"

#include <cmath>
#include <cstring>

#include "dsp/base/adsp_log.h"
#include "dsp/base/sample_convert.h"
#include "dsp/frame/channel_convert.h"

namespace {

constexpr int32_t kCombMs[4] = {30, 35, 40, 45};
// Comb delays in samples at 48 kHz, the highest rate Calcu uses: 30 ms × 48 = 1440. They must
// match the array lengths in SchroederChannelState, because the check in RunPass relies on them.
constexpr int32_t kCombHistory[4] = {1440, 1680, 1920, 2160};
constexpr int32_t kMaxLag = 2160;  // longest history any stage keeps

struct Comb {
  int16_t* x;
  float* y;
};

Comb CombOf(SchroederChannelState* c, int32_t i) {
  switch (i) {
    case 0: return {c->comb1InputHistory, c->comb1OutputHistory};
    case 1: return {c->comb2InputHistory, c->comb2OutputHistory};
    case 2: return {c->comb3InputHistory, c->comb3OutputHistory};
    default: return {c->comb4InputHistory, c->comb4OutputHistory};
  }
}

// Delay in samples + 1, as the stages take it; Calcu keeps it in range.
int32_t StageDelay(float samples) { return static_cast<int32_t>(samples) + 1; }

// One pass of m <= MORVIK_REVERB_BLOCK samples; dry/wet are per-sample gains
// or null for the record's constant gains.
void RunPass(SchroederChannelState* c, const ReverbState* r, const int16_t* in, int32_t m, int16_t* out,
             const float* dry, const float* wet, bool variable) {
  // Zeroed because the combs accumulate into it. In modes without combs the all-passes still run
  // on this silence, so their tails ring out.
  float s[MORVIK_REVERB_BLOCK] = {};
  const int32_t mode = variable && r->combInputMode != 1 ? 0 : r->combInputMode;
  if (mode == 0 || mode == 1) {
    float comb[MORVIK_REVERB_BLOCK];
    for (int32_t i = 0; i < 4; ++i) {
      const int32_t dy = StageDelay(r->combDelays[i]);
      if (dy - 1 > kCombHistory[i]) continue;  // a record Calcu never saw
      const Comb h = CombOf(c, i);
      // A dx of 1 means no input delay, so mode 0 leaves the comb's input history untouched.
      ZUBOcomb_sindout(comb, in, m, h.y, h.x, mode == 0 ? 1 : dy, dy, r->combGains[i]);
      for (int32_t k = 0; k < m; ++k) s[k] += comb[k];
    }
  }
  const int32_t d1 = StageDelay(r->allpassDelays[0]);
  const int32_t d2 = StageDelay(r->allpassDelays[1]);
  if (d1 - 1 <= MORVIK_REVERB_ALLPASS_HISTORY && d2 - 1 <= MORVIK_REVERB_ALLPASS_HISTORY) {
    // The output history goes before the input history. Both are float pointers, so the compiler
    // would not notice a swap.
    ZUBOap_dindout(s, s, m, c->allpass1OutputHistory, c->allpass1InputHistory, d1, d1, r->allpassGains[0]);
    ZUBOap_dindout(s, s, m, c->allpass2OutputHistory, c->allpass2InputHistory, d2, d2, r->allpassGains[1]);
  }
  // out is written only here, after the combs have read all of in, and in[k] is read before out[k]
  // is stored. That is what lets both be the same buffer.
  for (int32_t k = 0; k < m; ++k) {
    const float dg = dry != nullptr ? dry[k] : r->dryGain;
    const float wg = wet != nullptr ? wet[k] : r->wetGain;
    out[k] = MORVIK_saturate_s16(wg * s[k] + dg * static_cast<float>(in[k]));
  }
}

void RunChannel(SchroederChannelState* c, const ReverbState* r, const int16_t* in, int32_t n, int16_t* out,
                const float* dry, const float* wet, bool variable) {
  if (c == nullptr || r == nullptr || in == nullptr || out == nullptr || n <= 0) return;
  // Null gains must stop here, since RunPass takes a null array as a request for the record's
  // constant gain.
  if (variable && (dry == nullptr || wet == nullptr)) return;
  for (int32_t done = 0; done < n; done += MORVIK_REVERB_BLOCK) {
    const int32_t m = n - done < MORVIK_REVERB_BLOCK ? n - done : MORVIK_REVERB_BLOCK;
    RunPass(c, r, in + done, m, out + done, variable ? dry + done : nullptr, variable ? wet + done : nullptr,
            variable);
  }
}

// Stereo calls RunPass directly, so the checks of RunChannel are repeated here.
void Run(ReverbState* r, const int16_t* in, int32_t n, int16_t* out, const float* dry, const float* wet,
         bool variable) {
  if (r == nullptr || in == nullptr || out == nullptr || n <= 0) return;
  if (variable && (dry == nullptr || wet == nullptr)) return;
  if (r->channels == 1) {
    RunChannel(&r->channelState[0], r, in, n, out, dry, wet, variable);
    return;
  }
  if (r->channels != 2) return;
  // n counts both channels, while histories and gain arrays advance per frame: n = 2113 gives 1056
  // frames, one full pass, and one odd sample for the copy at the end.
  const int32_t frames = n / 2;
  int16_t left[MORVIK_REVERB_BLOCK];
  int16_t right[MORVIK_REVERB_BLOCK];
  for (int32_t done = 0; done < frames; done += MORVIK_REVERB_BLOCK) {
    const int32_t m = frames - done < MORVIK_REVERB_BLOCK ? frames - done : MORVIK_REVERB_BLOCK;
    MORVIK_ChanelConvert(1, 2, 2 * m, in + 2 * done, nullptr, left, right);
    const float* d = variable ? dry + done : nullptr;
    const float* w = variable ? wet + done : nullptr;
    RunPass(&r->channelState[0], r, left, m, left, d, w, variable);
    RunPass(&r->channelState[1], r, right, m, right, d, w, variable);
    MORVIK_ChanelConvert(2, 1, m, left, right, out + 2 * done, nullptr);
  }
  if ((n & 1) != 0) out[n - 1] = in[n - 1];
}

}  // namespace

extern "C" {

void MORVIK_ReverbReset_API(ReverbState* r) { std::memset(r->channelState, 0, sizeof(r->channelState)); }

// Unlike Run, neither Reset nor Calcu checks r for null. Clamping works on local copies and leaves
// the caller's fields as given, so an out-of-range setting is logged again at each call.
void MORVIK_ReverbCalcu_API(ReverbState* r) {
  bool clamped = false;
  int32_t rate = r->sampleRate;
  if (rate > MORVIK_REVERB_MAX_RATE || rate < 1) {
    rate = rate < 1 ? 1 : MORVIK_REVERB_MAX_RATE;
    clamped = true;
  }
  // The rate is clamped first, which bounds the integer product at 48000 × 45 = 2,160,000. At
  // 44100 Hz the 35 ms comb gets 1543.5 samples; StageDelay returns 1544 and the stage delays by
  // 1543.
  for (int32_t i = 0; i < 4; ++i) r->combDelays[i] = static_cast<float>(rate * kCombMs[i]) / 1000.0f;
  for (int32_t j = 0; j < 2; ++j) {
    float d = r->allpassDelayMs[j] * static_cast<float>(rate) / 1000.0f;
    // The negated comparison also catches NaN, which then fails d > 0 and becomes 0.
    if (!(d >= 0.0f) || d > static_cast<float>(MORVIK_REVERB_ALLPASS_HISTORY)) {
      d = d > 0.0f ? static_cast<float>(MORVIK_REVERB_ALLPASS_HISTORY) : 0.0f;
      clamped = true;
    }
    r->allpassDelays[j] = d;
  }
  int32_t t = r->reverbTimeMs;
  if (t < 1) {
    t = 1;
    clamped = true;
  }
  for (int32_t i = 0; i < 4; ++i) {
    // 60 dB is a factor of 10^-3, reached after T/delay trips round the loop, so one trip gets
    // 10^(-3·delay/T); 90 + 15·i is three times the delay in ms. T = 1000 gives gains from about
    // 0.813 down to 0.733. With T at least 1 they stay below 1 and the feedback decays.
    r->combGains[i] = static_cast<float>(std::pow(10.0, -static_cast<double>(90 + 15 * i) / static_cast<double>(t)));
  }
  r->allpassGains[0] = r->allpassGains[1] = 0.7f;
  if (clamped) {
    MORVIK_ADSP_LOG("[zuboreverb]ReverbCalcu clamped rate=%d allpass=%.2f/%.2fms T=%d\n", r->sampleRate,
                    r->allpassDelayMs[0], r->allpassDelayMs[1], r->reverbTimeMs);
  }
}

void MORVIK_ReverbRun_API(ReverbState* r, const int16_t* in, int32_t n, int16_t* out) {
  Run(r, in, n, out, nullptr, nullptr, false);
}

void MORVIK_ReverbRun_API_VR(ReverbState* r, const int16_t* in, int32_t n, int16_t* out, const float* dry,
                             const float* wet) {
  Run(r, in, n, out, dry, wet, true);
}

void MORVIK_Schroeder(SchroederChannelState* c, const ReverbState* r, const int16_t* in, int32_t n, int16_t* out) {
  RunChannel(c, r, in, n, out, nullptr, nullptr, false);
}

void MORVIK_Schroeder_VR(SchroederChannelState* c, const ReverbState* r, const int16_t* in, int32_t n,
                         int16_t* out, const float* dry, const float* wet) {
  RunChannel(c, r, in, n, out, dry, wet, true);
}

void ZUBOcomb_sindout(float* out, const int16_t* in, int32_t n, float* yh, int16_t* xh, int32_t dx, int32_t dy,
                      float g) {
  // These limits keep lag plus n inside the scratch arrays. Whether xh and yh really hold dx − 1
  // and dy − 1 entries cannot be checked here.
  if (n <= 0 || n > MORVIK_REVERB_BLOCK || dx < 1 || dy < 1 || dx - 1 > kMaxLag || dy - 1 > kMaxLag) return;
  const int32_t xk = dx - 1;
  const int32_t yk = dy - 1;
  int16_t x[kMaxLag + MORVIK_REVERB_BLOCK];
  float y[kMaxLag + MORVIK_REVERB_BLOCK];
  std::memcpy(x, xh, sizeof(int16_t) * static_cast<size_t>(xk));
  std::memcpy(x + xk, in, sizeof(int16_t) * static_cast<size_t>(n));
  std::memcpy(y, yh, sizeof(float) * static_cast<size_t>(yk));
  // With no feedback delay the loop would read the slot it writes: start it at 0.
  if (yk == 0) std::memset(y, 0, sizeof(float) * static_cast<size_t>(n));
  // When yk is smaller than n, later steps read outputs made earlier in this loop, so t must
  // ascend: with yk = 3, step 3 reads the y[3] that step 0 wrote.
  for (int32_t t = 0; t < n; ++t) y[yk + t] = static_cast<float>(x[t]) + g * y[t];
  std::memcpy(out, y + yk, sizeof(float) * static_cast<size_t>(n));
  // Keeps the newest xk inputs even when n is shorter than the delay: xk = 1440 and n = 480 leave
  // 960 old samples followed by the 480 new ones.
  std::memcpy(xh, x + n, sizeof(int16_t) * static_cast<size_t>(xk));
  std::memcpy(yh, y + n, sizeof(float) * static_cast<size_t>(yk));
}

void ZUBOap_dindout(float* out, const float* in, int32_t n, float* yh, float* xh, int32_t dx, int32_t dy, float g) {
  if (n <= 0 || n > MORVIK_REVERB_BLOCK || dx < 1 || dy < 1 || dx - 1 > kMaxLag || dy - 1 > kMaxLag) return;
  const int32_t xk = dx - 1;
  const int32_t yk = dy - 1;
  float x[kMaxLag + MORVIK_REVERB_BLOCK];
  float y[kMaxLag + MORVIK_REVERB_BLOCK];
  std::memcpy(x, xh, sizeof(float) * static_cast<size_t>(xk));
  std::memcpy(x + xk, in, sizeof(float) * static_cast<size_t>(n));
  std::memcpy(y, yh, sizeof(float) * static_cast<size_t>(yk));
  if (yk == 0) std::memset(y, 0, sizeof(float) * static_cast<size_t>(n));
  // For a single input of 1 with g = 0.7 and equal delays D, the output is 0.7 at once, 1 − 0.49 =
  // 0.51 after D samples and −0.357 after 2D.
  for (int32_t t = 0; t < n; ++t) y[yk + t] = g * x[xk + t] + x[t] - g * y[t];
  std::memcpy(out, y + yk, sizeof(float) * static_cast<size_t>(n));
  std::memcpy(xh, x + n, sizeof(float) * static_cast<size_t>(xk));
  std::memcpy(yh, y + n, sizeof(float) * static_cast<size_t>(yk));
}

}  // extern "C"
