/*
 * Modulates a mono signal by reading it back through delay taps that sines sweep. Calcu loads a
 * preset if the option names one, derives each voice and sets maxDelay from the longest reach. Run
 * appends each block to the history, gets one delay per sample from a voice's generator, sums the
 * taps and shifts the history. maxDelay is both the upper clamp on the delays and the amount of
 * past kept, so Calcu must come before Run.
 */
#include "dsp/voice_changer_blocks/sine_delay.h"

#include <cstring>

#include "dsp/base/adsp_log.h"
#include "dsp/base/sample_convert.h"

namespace {

struct Preset {
  float delay_ms, rate_hz, depth_ms;
  float phases[MORVIK_SINEDELAY_VOICES];
  float gains[MORVIK_SINEDELAY_VOICES];
  int32_t mix_dry;
};

constexpr Preset kVibrato{7.5f, 7.0f, 3.0f, {0, 0, 0, 0}, {1.0f, 0, 0, 0}, 0};
// The depth exceeds the base delay, so the sweep spans −7 to 13 ms; Delays holds the negative part
// at 0.
constexpr Preset kFlanger{3.0f, 1.0f, 10.0f, {0, 0, 0, 0}, {0.7f, 0, 0, 0}, 1};
// The zero gain in the last place ends the tap loop in RunBlock, so three voices sound.
constexpr Preset kChorus{20.0f, 2.0f, 10.0f, {0, 1.5707964f, 3.1415927f, 0}, {0.5f, 0.4f, 0.4f, 0.0f}, 1};
constexpr Preset kEasyEcho{70.0f, 7.0f, 0.0f, {0, 0, 0, 0}, {0.7f, 0, 0, 0}, 1};

// The first voice gets the settings; the others are whole copies of it with
// their own start phase.
void Load(SineDelayState* s, const Preset& p) {
  SineDelayVoice& first = s->voices[0];
  first.delayMs = p.delay_ms;
  first.rateHz = p.rate_hz;
  first.depthMs = p.depth_ms;
  first.startPhase = p.phases[0];
  for (int32_t v = 1; v < MORVIK_SINEDELAY_VOICES; ++v) {
    // This copies the first voice's generator state as well as its settings.
    s->voices[v] = first;
    s->voices[v].startPhase = p.phases[v];
  }
  for (int32_t v = 0; v < MORVIK_SINEDELAY_VOICES; ++v) s->gains[v] = p.gains[v];
  s->mixDry = p.mix_dry;
}

// Delays of one voice for m samples, kept inside the history.
void Delays(SineDelayVoice* v, int32_t len, int32_t m, int32_t* d) {
  MORVIK_GeneratorSINmonoRun_API_f(&v->generator, d, m, v->baseDelay);
  // With these bounds the index len + i − d stays within i to len + i: not before the buffer and
  // not ahead of the current sample.
  for (int32_t i = 0; i < m; ++i) d[i] = d[i] < 0 ? 0 : (d[i] > len ? len : d[i]);
}

void RunBlock(SineDelayState* s, const int16_t* in, int32_t m, int16_t* out) {
  const int32_t len = s->maxDelay;
  int16_t* x = s->inputHistory;
  // The buffer holds len past samples, oldest first, then the m new ones. At the largest sizes,
  // 10656 + 1056 fills its 11712 entries exactly.
  std::memcpy(x + len, in, sizeof(int16_t) * static_cast<size_t>(m));
  int32_t d[MORVIK_SINEDELAY_BLOCK];
  float acc[MORVIK_SINEDELAY_BLOCK];
  Delays(&s->voices[0], len, m, d);
  const float g1 = s->gains[0];
  for (int32_t i = 0; i < m; ++i) {
    const float tap = g1 * static_cast<float>(x[len + i - d[i]]);
    acc[i] = s->mixDry == 1 ? static_cast<float>(x[len + i]) + tap : tap;
  }
  // The first zero gain ends the loop: voices after it stay silent whatever their gain, and their
  // generators do not advance. Voice 0 runs in any case.
  for (int32_t v = 1; v < MORVIK_SINEDELAY_VOICES && s->gains[v] != 0.0f; ++v) {
    Delays(&s->voices[v], len, m, d);
    const float g = s->gains[v];
    for (int32_t i = 0; i < m; ++i) acc[i] += g * static_cast<float>(x[len + i - d[i]]);
  }
  for (int32_t i = 0; i < m; ++i) out[i] = MORVIK_saturate_s16(acc[i]);
  // The ranges overlap whenever m is below len, which rules out memcpy.
  std::memmove(x, x + m, sizeof(int16_t) * static_cast<size_t>(len));
}

}  // namespace

extern "C" {

void MORVIK_SINEDELAYReset_API(SineDelayState* s) {
  std::memset(s->inputHistory, 0, sizeof(s->inputHistory));
  for (SineDelayVoice& v : s->voices) MORVIK_GeneratorReset_API(&v.generator);
}

float MORVIK_setdk(SineDelayVoice* v) {
  const float rate = static_cast<float>(v->sampleRate);
  v->baseDelay = v->delayMs / 1000.0f * rate;
  GeneratorState* g = &v->generator;
  g->sampleRate = v->sampleRate;
  g->kind = MORVIK_GEN_SINE;
  g->frequencyHz = v->rateHz;
  g->startPhase = v->startPhase;
  MORVIK_GeneratorCalcu_API(g);
  // The amplitude is a depth in samples, not a level. The vibrato preset at 48 kHz gives a base of
  // 360 and an amplitude of about 144, so the reach is about 504.
  g->amplitude = v->depthMs / 1000.0f * rate;
  return g->amplitude + v->baseDelay;
}

// Options 1 to 4 overwrite voices, gains and mixDry at each call, so custom settings need another
// option value.
void MORVIK_SINEDELAYCalcu_API(SineDelayState* s) {
  switch (s->option) {
    case 1: Load(s, kVibrato); break;
    case 2: Load(s, kFlanger); break;
    case 3: Load(s, kChorus); break;
    case 4: Load(s, kEasyEcho); break;
    default: break;
  }
  int32_t longest = 0;
  for (SineDelayVoice& v : s->voices) {
    v.sampleRate = s->sampleRate;
    const float reach = MORVIK_setdk(&v);
    // The comparison is made in float because converting a value too large for int32_t is
    // undefined. A NaN fails both tests and adds nothing. The limit of 10656 samples is 222 ms at
    // 48 kHz.
    if (reach > static_cast<float>(MORVIK_SINEDELAY_MAX_DELAY)) {
      longest = MORVIK_SINEDELAY_MAX_DELAY + 1;  // capped below
    } else if (reach >= 1.0f && static_cast<int32_t>(reach) > longest) {
      longest = static_cast<int32_t>(reach);
    }
  }
  if (longest > MORVIK_SINEDELAY_MAX_DELAY) {
    longest = MORVIK_SINEDELAY_MAX_DELAY;
    MORVIK_ADSP_LOG("[zubosinedelay]Calcu capped the delay at %d samples rate=%d\n", longest, s->sampleRate);
  }
  s->maxDelay = longest;
}

void MORVIK_SINEDELAYRun_API(SineDelayState* s, const int16_t* in, int32_t n, int16_t* out) {
  if (s == nullptr || in == nullptr || out == nullptr || n <= 0 || s->channels != 1) return;
  if (s->maxDelay < 0 || s->maxDelay > MORVIK_SINEDELAY_MAX_DELAY) return;  // a record Calcu never saw
  for (int32_t done = 0; done < n; done += MORVIK_SINEDELAY_BLOCK) {
    const int32_t m = n - done < MORVIK_SINEDELAY_BLOCK ? n - done : MORVIK_SINEDELAY_BLOCK;
    RunBlock(s, in + done, m, out + done);
  }
}

void MORVIK_default_VibratoOption(SineDelayState* s) { Load(s, kVibrato); }
void MORVIK_default_FlangeOption(SineDelayState* s) { Load(s, kFlanger); }
void MORVIK_default_ChorusOption(SineDelayState* s) { Load(s, kChorus); }
void MORVIK_default_EasyEchoOption(SineDelayState* s) { Load(s, kEasyEcho); }

}  // extern "C"
