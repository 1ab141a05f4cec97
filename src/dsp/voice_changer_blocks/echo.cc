/*
 * Runs 16-bit PCM through a feedback delay line with either a fixed delay or one moved by a sine.
 * A preset fills the six parameters, Calcu turns them into a delay and a sine amplitude in
 * samples, and Run uses those derived values, so a parameter change has no full effect until Calcu
 * has run. Run cuts the frame into passes; each pass appends new input behind the kept history,
 * computes the line, then slides the newest samples to the front. Both stereo channels share one
 * delay curve but have separate histories.
 */
#include "dsp/voice_changer_blocks/echo.h"

#include <cmath>
#include <cstring>

#include "dsp/base/adsp_log.h"
#include "dsp/base/sample_convert.h"
#include "dsp/frame/channel_convert.h"

namespace {

EchoState* SetParameters(EchoState* e, float wet, float feedback, float dry, float delay_ms, float depth_ms,
                         float rate_hz) {
  e->wetGain = wet;
  e->feedback = feedback;
  e->dryGain = dry;
  e->delayMs = delay_ms;
  e->depthMs = depth_ms;
  e->rateHz = rate_hz;
  return e;
}

// History length kept between passes: D in fixed mode, trunc(A + D) in swept
// mode (at least 1 there, so that a delay of 1 always has its sample).
int32_t HistoryLength(const EchoState* e, bool swept) {
  // In swept mode the longest reachable delay is amplitude plus base: 7.5 ms and 3 ms at 16 kHz
  // give D = 120 and A = 48, so 168 samples are kept. The negated test below also maps a NaN sum
  // to 1.
  if (!swept) return e->delaySamples;
  const float sum = e->generator.amplitude + static_cast<float>(e->delaySamples);
  if (!(sum >= 1.0f)) return 1;
  return sum < static_cast<float>(MORVIK_ECHO_MAX_DELAY) ? static_cast<int32_t>(sum) : MORVIK_ECHO_MAX_DELAY;
}

// One channel, m <= MORVIK_ECHO_BLOCK samples; d is null in fixed mode.
void RunChannel(const EchoState* e, int16_t* hist_in, float* hist_wet, int32_t len, const int16_t* x, int32_t m,
                const int32_t* d, int16_t* out) {
  // The input is copied into the history before anything is written to out, which is why x and out
  // may be the same buffer. len + m must fit the history array; the cap on len and the pass size
  // ensure it.
  std::memcpy(hist_in + len, x, sizeof(int16_t) * static_cast<size_t>(m));
  const float g = e->feedback;
  const float wet = e->wetGain;
  if (d == nullptr) {
    for (int32_t i = 0; i < m; ++i) {
      // len equals D here, so index i lies exactly D samples behind len + i. With a delay shorter
      // than the pass, hist_wet[i] may be a value written earlier in this loop, so the order must
      // stay ascending.
      hist_wet[len + i] = g * hist_wet[i] + static_cast<float>(hist_in[i]);
      out[i] = MORVIK_saturate_s16(wet * hist_wet[len + i] + static_cast<float>(hist_in[len + i]));
    }
  } else {
    const float dry = e->dryGain;
    for (int32_t i = 0; i < m; ++i) {
      // With 1 <= d[i] <= len, k stays between i and len + i − 1: inside the array and already
      // written.
      const int32_t k = len + i - d[i];
      hist_wet[len + i] = g * hist_wet[k] + static_cast<float>(hist_in[k]);
      out[i] = MORVIK_saturate_s16(wet * hist_wet[len + i] + dry * static_cast<float>(hist_in[len + i]));
    }
  }
  // Keep the newest `len` samples at the front for the next pass.
  std::memmove(hist_in, hist_in + m, sizeof(int16_t) * static_cast<size_t>(len));
  // len may exceed m, so source and destination can overlap and memcpy would not do.
  std::memmove(hist_wet, hist_wet + m, sizeof(float) * static_cast<size_t>(len));
}

}  // namespace

extern "C" {

void MORVIK_EchoReset_API(EchoState* e) {
  std::memset(e->inputHistoryL, 0, sizeof(e->inputHistoryL));
  std::memset(e->wetHistoryL, 0, sizeof(e->wetHistoryL));
  std::memset(e->inputHistoryR, 0, sizeof(e->inputHistoryR));
  std::memset(e->wetHistoryR, 0, sizeof(e->wetHistoryR));
  MORVIK_GeneratorReset_API(&e->generator);
}

void MORVIK_EchoCalcu_API(EchoState* e) {
  const double d = std::trunc(static_cast<double>(e->delayMs) / 1000.0 * static_cast<double>(e->sampleRate));
  GeneratorState* gen = &e->generator;
  gen->kind = MORVIK_GEN_SINE;
  gen->startPhase = 0.0f;
  gen->sampleRate = e->sampleRate;
  gen->frequencyHz = e->rateHz;
  MORVIK_GeneratorCalcu_API(gen);
  // Must follow the generator's Calcu, which sets the amplitude from its level in dB; here it
  // becomes the sweep depth in samples.
  gen->amplitude = e->depthMs / 1000.0f * static_cast<float>(e->sampleRate);

  // The histories hold MORVIK_ECHO_MAX_DELAY samples plus one pass.
  bool capped = false;
  // Negated so that a NaN delay also becomes 0, though only a negative one counts as capped.
  if (!(d >= 0.0)) {
    e->delaySamples = 0;
    capped = d < 0.0;
  } else if (d > MORVIK_ECHO_MAX_DELAY) {
    e->delaySamples = MORVIK_ECHO_MAX_DELAY;
    capped = true;
  } else {
    e->delaySamples = static_cast<int32_t>(d);
  }
  // The base delay takes its share first: with D = 13,000 of 13,440 samples, the sweep gets an
  // amplitude of at most 440.
  const float room = static_cast<float>(MORVIK_ECHO_MAX_DELAY - e->delaySamples);
  if (e->depthMs != 0.0f && gen->amplitude > room) {
    gen->amplitude = room;
    capped = true;
  }
  if (capped) {
    MORVIK_ADSP_LOG("[zuboecho]EchoCalcu capped delay=%.2fms depth=%.2fms rate=%d\n", e->delayMs, e->depthMs,
                    e->sampleRate);
  }
}

void MORVIK_EchoRun_API(EchoState* e, const int16_t* in, int32_t n, int16_t* out) {
  if (e == nullptr || in == nullptr || out == nullptr || n <= 0) return;
  if (e->channels != 1 && e->channels != 2) return;
  const bool swept = e->depthMs != 0.0f;
  const int32_t len = HistoryLength(e, swept);
  const int32_t frames = e->channels == 2 ? n / 2 : n;
  int32_t d[MORVIK_ECHO_BLOCK];
  for (int32_t done = 0; done < frames; done += MORVIK_ECHO_BLOCK) {
    const int32_t m = frames - done < MORVIK_ECHO_BLOCK ? frames - done : MORVIK_ECHO_BLOCK;
    const int32_t* delays = nullptr;
    if (swept) {
      // One call per pass, outside the channel branches, so the sine advances one step per frame
      // in stereo as in mono.
      MORVIK_GeneratorSINmonoRun_API_f(&e->generator, d, m, static_cast<float>(e->delaySamples));
      for (int32_t i = 0; i < m; ++i) d[i] = d[i] < 1 ? 1 : (d[i] > len ? len : d[i]);
      delays = d;
    }
    if (e->channels == 1) {
      RunChannel(e, e->inputHistoryL, e->wetHistoryL, len, in + done, m, delays, out + done);
      continue;
    }
    int16_t left[MORVIK_ECHO_BLOCK];
    int16_t right[MORVIK_ECHO_BLOCK];
    MORVIK_ChanelConvert(1, 2, 2 * m, in + 2 * done, nullptr, left, right);
    RunChannel(e, e->inputHistoryL, e->wetHistoryL, len, left, m, delays, left);
    RunChannel(e, e->inputHistoryR, e->wetHistoryR, len, right, m, delays, right);
    MORVIK_ChanelConvert(2, 1, m, left, right, out + 2 * done, nullptr);
  }
  // A stereo n of 2113 gives 1056 frames, and out[2112] is copied from the input.
  if (e->channels == 2 && (n & 1) != 0) out[n - 1] = in[n - 1];
}

// A nonzero depth with rate 0 selects swept mode but leaves the sine at 0 after a Reset, so the
// delay stays at D. What this changes is the mix: dryGain 0 then removes the direct input, which
// fixed mode would add.
EchoState* MORVIK_Transformers(EchoState* e) { return SetParameters(e, 1.0f, 0.5f, 0.0f, 60.0f, 10.0f, 0.0f); }
EchoState* MORVIK_Transformerslight(EchoState* e) { return SetParameters(e, 1.0f, 0.2f, 0.0f, 60.0f, 10.0f, 0.0f); }
EchoState* MORVIK_Transformersheavy(EchoState* e) { return SetParameters(e, 1.0f, 0.6f, 0.0f, 80.0f, 10.0f, 0.0f); }
EchoState* MORVIK_setflashback(EchoState* e) { return SetParameters(e, 1.0f, 0.78f, 0.0f, 17.0f, 10.0f, 0.01f); }
// Equal depth and base delay sweep from the 1-sample minimum up to 5.7 ms.
EchoState* MORVIK_sethighschoolmoive(EchoState* e) {
  return SetParameters(e, 0.5f, 0.0f, 0.5f, 2.85f, 2.85f, 30.0f);
}
EchoState* MORVIK_setVibrato(EchoState* e) { return SetParameters(e, 1.0f, 0.0f, 0.0f, 7.5f, 3.0f, 7.0f); }
// Depth 0 selects fixed mode, where the input is added at full level and dryGain is not read.
EchoState* MORVIK_setBMB(EchoState* e) { return SetParameters(e, 0.23f, 0.5f, 1.0f, 190.0f, 0.0f, 0.0f); }
EchoState* MORVIK_setDialectHeavy(EchoState* e) { return SetParameters(e, 1.0f, 0.0f, 0.0f, 36.0f, 12.0f, 2.83f); }
EchoState* MORVIK_setDialectMid(EchoState* e) { return SetParameters(e, 1.0f, 0.0f, 0.0f, 13.0f, 11.0f, 2.46f); }
EchoState* MORVIK_setDialectLight(EchoState* e) { return SetParameters(e, 1.0f, 0.0f, 0.0f, 23.0f, 10.0f, 1.5f); }

}  // extern "C"
