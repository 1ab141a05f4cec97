/*
 * Runs one engine from configuration to output samples. Configure picks and sets up the blocks for
 * a rate, voice kind and environment, while Reset clears the histories and builds the noise
 * suppressors. Run refuses frames until both have succeeded, in either order. A frame is then
 * suppressed in place, shifted and stretched into stageOut, and queued in the reframe FIFO. Chunks
 * of the input length leave that FIFO through RunChain into the caller's buffer. Suppression,
 * pitch tracking and the LPC effect share the planes scratch, so nothing kept there survives from
 * one step to the next.
 */
#include "dsp/voice_changer/voice_changer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "dsp/frame/channel_convert.h"
#include "dsp/ns/ns_interface.h"
#include "dsp/voice_changer/voice_changer_engine.h"
#include "dsp/voice_changer_blocks/zubo_stats.h"

namespace {

// 20·log10(1 / 32768) = -90.309, one step of the 16-bit scale.
constexpr float kModulatorLevelDb = -90.309f;  // amplitude 1: the sine multiplies the voice
constexpr float kModulatorHz = 16.689f;

// ConfigureKind and RunStage both ask this, so a kind whose controller was set up is also the one
// that runs it. Kinds 12 and 40 have their own control branches; 0, 7, 8 and 11 keep the fixed
// settings made at configuration.
bool IsAutoPitchKind(int32_t kind) {
  return (kind >= 1 && kind <= 6) || kind == 9 || kind == 10 || (kind >= 13 && kind <= 15) || kind == 1111;
}

bool IsValidKind(int32_t kind) { return (kind >= -1 && kind <= 15) || kind == 40 || kind == 1111; }

// Clamps before the cast because converting an out-of-range float to int16_t is undefined, and
// maps NaN, the one value unequal to itself, to 0. The cast drops the fraction: 1.9 gives 1 and
// -1.9 gives -1.
int16_t TruncToS16(float x) {
  if (!(x == x)) return 0;
  const float t = x < -32768.0f ? -32768.0f : (x > 32767.0f ? 32767.0f : x);
  return static_cast<int16_t>(t);
}

void SetEcho(EchoState* e, float e0, float e1, float e2, float e3, float e4) {
  e->wetGain = e0;
  e->feedback = e1;
  e->dryGain = e2;
  e->delayMs = e3;
  e->depthMs = e4;
}

void SetSine(GeneratorState* g, int32_t rate, int32_t channels) {
  g->kind = MORVIK_GEN_SINE;
  g->levelDb = kModulatorLevelDb;
  g->frequencyHz = kModulatorHz;
  g->startPhase = 0.0f;
  g->sampleRate = rate;
  g->channels = channels;
  g->sineMode = 1;
  MORVIK_GeneratorCalcu_API(g);
}

void SetReverb(ReverbState* r, float dry, float wet, float ap1, float ap2, int32_t decay_ms, int32_t comb_mode) {
  r->dryGain = dry;
  r->wetGain = wet;
  r->allpassDelayMs[0] = ap1;
  r->allpassDelayMs[1] = ap2;
  r->reverbTimeMs = decay_ms;
  r->combInputMode = comb_mode;
}

// Block order of each environment's chain: R reverb, E echo, G modulator.
const char* ChainOf(int32_t env) {
  // RunChain deals with 4, 50, 51, 52 and 55 before it asks for a chain, so the empty default
  // serves -1 and 0, where the chunk is copied unchanged.
  switch (env) {
    case 1:
      return "R";
    case 2: case 3: case 5: case 7: case 20: case 49: case 53: case 54:
      return "E";
    case 6:
      return "G";
    case 8: case 21:
      return "EG";
    case 9: case 22:
      return "GE";
    case 10: case 23: case 31: case 41:
      return "RE";
    case 11: case 24: case 32: case 42:
      return "ER";
    case 12: case 33:
      return "GR";
    case 13: case 34:
      return "RG";
    case 14: case 25: case 35: case 43:
      return "RGE";
    case 15: case 26: case 36: case 44:
      return "REG";
    case 16: case 27: case 37: case 45:
      return "EGR";
    case 17: case 28: case 38: case 46:
      return "ERG";
    case 18: case 29: case 39: case 47:
      return "GRE";
    case 19: case 30: case 40: case 48:
      return "GER";
    default:
      return "";
  }
}

// The branches fill in parameters and raise flags; the Calcu calls at the end then run once on the
// finished values. Environments 6 to 48, 53 and 54 prepare all three blocks, even where ChainOf
// names fewer: 6 runs just the modulator.
void ConfigureEnvironment(vc_channel_memory* vc) {
  const int32_t env = vc->environment;
  const int32_t rate = vc->samplerate;
  const int32_t ch = vc->channel;
  vc->reverb.sampleRate = rate;
  vc->reverb.channels = ch;
  vc->echo.sampleRate = rate;
  vc->echo.channels = ch;
  bool reverb = false;
  bool echo = false;
  bool modulator = false;
  if (env == 1) {
    SetReverb(&vc->reverb, 0.38f, 0.09f, 2.3f, 1.2f, 1300, 0);
    reverb = true;
  } else if (env == 2) {
    SetEcho(&vc->echo, 0.6f, 0.4f, 1.0f, 230.0f, 0.0f);
    echo = true;
  } else if (env == 3) {
    MORVIK_setVibrato(&vc->echo);
    echo = true;
  } else if (env == 4) {
    // The sine lives in the echo state's own generator, which RunChain calls directly, so no echo
    // flag is raised here.
    SetSine(&vc->echo.generator, rate, ch);
  } else if (env == 5) {
    SetEcho(&vc->echo, 1.0f, 0.0f, 0.0f, 13.0f, 11.0f);
    vc->echo.rateHz = 2.46f;
    echo = true;
  } else if ((env >= 6 && env <= 48) || env == 53 || env == 54) {
    // Environments with the same chain differ in the reverb's comb input mode and the echo preset.
    // 14, 25, 35 and 43 all run RGE: 14 has mode 0 with flashback, 25 mode 0 with Transformers, 35
    // mode 1 with flashback, 43 mode 1 with Transformers.
    const bool comb1 = env >= 31 && env <= 48;
    SetReverb(&vc->reverb, 0.0f, 0.4f, 5.0f, 1.7f, 600, comb1 ? 1 : 0);
    if (env == 53) {
      MORVIK_Transformerslight(&vc->echo);
    } else if (env == 54) {
      MORVIK_Transformersheavy(&vc->echo);
    } else if ((env >= 20 && env <= 30) || (env >= 41 && env <= 48)) {
      MORVIK_Transformers(&vc->echo);
    } else {
      MORVIK_setflashback(&vc->echo);
    }
    reverb = echo = modulator = true;
  } else if (env == 49) {
    SetEcho(&vc->echo, 0.7f, 0.3f, 1.0f, 130.0f, 0.0f);
    echo = true;
  } else if (env == 50 || env == 52 || env == 55) {
    const int32_t mode = env == 50 ? 1 : (env == 52 ? 3 : 6);
    // Both states are prepared even for mono, where RunChain uses the first alone. The frame
    // length is 40 ms per channel, 640 samples at 16000 Hz.
    for (LpcState& l : vc->lpc) {
      l.sampleRate = rate;
      l.frameLength = static_cast<int32_t>(rate * 0.04);
      l.order = 12;
      l.mode = mode;
      MORVIK_LPCCalcu_API(&l);
    }
  } else if (env == 51) {
    vc->vad.channels = ch;
    vc->vad.sample_rate = rate;
    MORVIK_VADCalcu_API(&vc->vad);
  }
  if (reverb) MORVIK_ReverbCalcu_API(&vc->reverb);
  if (echo) MORVIK_EchoCalcu_API(&vc->echo);
  if (modulator) SetSine(&vc->modulator, rate, ch);
}

void ConfigureResampler(MORVIK_ResampleState* r, int32_t from, int32_t to, int32_t channels, int32_t mode) {
  r->input_rate = from;
  r->channels = channels;
  r->output_rate = to;
  r->filter_order = 12;
  r->direct_decimation = 0;
  r->mode = mode;
  MORVIK_ResampleCalcu_API(r);
  MORVIK_ResampleReset_API(r);
}

// Fills the stretcher settings that SoundTouchCalcu_API is given afterwards, so Configure must
// call this first. Kind 1111 takes just the decoded tempo here: its decoded pitch is an offset
// that RunStage adds to the controller's output on each frame.
void ConfigureKind(vc_channel_memory* vc) {
  VoiceChangerBySoundTouch_channel_memory* st = &vc->mVCST;
  const int32_t kind = vc->kind;
  st->rateChange = 0.0f;
  st->stnum = 1;
  float pitch = 0.0f;
  float tempo = 0.0f;
  if (kind == 0) {
    pitch = vc->decodedPitch;
    tempo = vc->decodedTempo;
  } else if (kind == 7) {
    pitch = 2.5f;
    tempo = 70.0f;
  } else if (kind == 8) {
    tempo = -40.0f;
  } else if (kind == 9) {
    tempo = 70.0f;
  } else if (kind == 11 || kind == 12) {
    tempo = kind == 11 ? -27.0f : 0.0f;
    // Replaces the single stretcher set above. ApplyShift reaches stretcher 0 alone, so a kind
    // that shifts pitch per frame has to stay at one.
    st->stnum = 3;
  } else if (kind == 1111) {
    tempo = vc->decodedTempo;
  }
  st->pitch = pitch;
  st->tempoChange = tempo;
  if (IsAutoPitchKind(kind)) {
    vc->autoPitch.kind = kind;
    PitchDeltaCalcu_API(&vc->autoPitch);
  } else if (kind == 12) {
    GeneratorState* g = &vc->randomSource;
    g->kind = MORVIK_GEN_UNIFORM;
    g->levelDb = -34.0f;
    g->sampleRate = vc->samplerate;
    g->channels = 1;
    MORVIK_GeneratorCalcu_API(g);
    // Written after Calcu so that this value stands. It pairs with the scaling in RunStage, where
    // v / 10000 + 0.5 maps -5000..5000 to 0..1; changing one without the other shifts the odds of
    // kind 12.
    g->amplitude = 5000.0f;
  } else if (kind == 40) {
    vc->noteSheet.sheet = songsheet40;
    vc->noteSheet.count = 8;
    FucPitchDeltaCalcu_API(&vc->noteSheet);
  }
}

// Noise suppression of one frame in place, at the suppressors' rate.
void Suppress(vc_channel_memory* vc, int16_t* in, int32_t len) {
  const int32_t ch = vc->channel;
  // len counts all channels, so it is divided by ch first: 1764 stereo samples at 44100 Hz are 882
  // frames, 20 ms. The division truncates, so 10.5 ms counts as 10, while a 15 ms frame leaves
  // here unsuppressed.
  const int32_t ms = (len * 1000 / ch) / vc->samplerate;
  if (ms != 10 && ms != 20) return;  // the suppressors take 10 or 20 ms only
  // Configure and Reset store -1 in memnsframelenms, which forces this initialisation on the next
  // frame of 10 or 20 ms. Freshly created suppressors depend on it.
  if (ms != vc->memnsframelenms) {
    vc->memnsframelenms = ms;
    for (void* h : vc->ns) {
      if (h != nullptr) MORVIK_ULMA_Ns_Init(h, vc->internalRate, ms);
    }
  }
  const bool resampled = vc->samplerate != vc->internalRate;
  int16_t* x = in;
  int32_t n = len;
  if (resampled) {
    uint32_t count = 0;
    MORVIK_ResampleRun_API(&vc->toInternal, in, len, vc->nsFrame, &count);
    x = vc->nsFrame;
    n = static_cast<int32_t>(count);
  }
  // A frame whose resampled length is not the suppressors' frame (rates off
  // the 10 ms grid) passes unsuppressed rather than be cut or padded.
  if (n == vc->internalRate / 1000 * ms * ch) {
    if (ch == 2) {
      // Each channel has its own suppressor, so the frame is split and joined again. The converter
      // takes the total sample count when splitting but the count per channel when joining, hence
      // n here and n / 2 below.
      MORVIK_ChanelConvert(1, 2, n, x, nullptr, vc->planes[0], vc->planes[1]);
      MORVIK_ULMA_Ns_Process(vc->ns[0], vc->planes[0], vc->planes[0], static_cast<int16_t>(n / 2));
      MORVIK_ULMA_Ns_Process(vc->ns[1], vc->planes[1], vc->planes[1], static_cast<int16_t>(n / 2));
      MORVIK_ChanelConvert(2, 1, n / 2, vc->planes[0], vc->planes[1], x, nullptr);
    } else {
      MORVIK_ULMA_Ns_Process(vc->ns[0], x, x, static_cast<int16_t>(n));
    }
  }
  if (resampled) {
    uint32_t count = 0;
    MORVIK_ResampleRun_API(&vc->fromInternal, x, n, vc->backFrame, &count);
    // The frame is replaced only if the way back gives exactly len samples; with any other count
    // the caller's samples stay as they came in.
    if (static_cast<int32_t>(count) == len) std::memcpy(in, vc->backFrame, sizeof(int16_t) * len);
  }
}

// The pitch lag (8 kHz samples, 0 when unvoiced) of the frame's first channel.
int32_t TrackPitch(vc_channel_memory* vc, const int16_t* in, int32_t len) {
  const int32_t frames = len / vc->channel;
  const int16_t* first = in;
  if (vc->channel == 2) {
    MORVIK_ChanelConvert(1, 2, len, in, nullptr, vc->planes[0], vc->planes[1]);
    first = vc->planes[0];
  }
  const int16_t* a = first;
  int32_t n = frames;
  if (vc->samplerate != 8000) {
    uint32_t count = 0;
    MORVIK_ResampleRun_API(&vc->analysisResampler, first, frames, vc->analysis, &count);
    a = vc->analysis;
    n = static_cast<int32_t>(count);
  }
  int16_t* h = vc->analysisHistory;
  // Keeps the newest MORVIK_PITCH_FRAME samples at 8 kHz. A longer frame supplies the whole window
  // from its tail; a shorter one pushes out the n oldest samples and appends its own.
  if (n >= MORVIK_PITCH_FRAME) {
    std::memcpy(h, a + (n - MORVIK_PITCH_FRAME), sizeof(int16_t) * MORVIK_PITCH_FRAME);
  } else if (n > 0) {
    std::memmove(h, h + n, sizeof(int16_t) * (MORVIK_PITCH_FRAME - n));
    std::memcpy(h + (MORVIK_PITCH_FRAME - n), a, sizeof(int16_t) * n);
  }
  PitchNccState* tracker = &vc->tracker[0];
  // Taking turns applies only when a frame is exactly half a window. Tracker 0 then sees frames
  // 1-2, 3-4 and so on, and tracker 1 sees 2-3, 4-5. Other lengths stay with tracker 0.
  if (2 * n == MORVIK_PITCH_FRAME) {
    tracker = &vc->tracker[vc->trackerTurn];
    vc->trackerTurn ^= 1;
  }
  return MORVIK_pitch_NCCRun_API(tracker, h);
}

// A new shift reaches the stretcher only when it moved by at least a cent:
// every pitch change makes SoundTouch redesign (and reallocate) its
// anti-alias filter, and the controller's exponential approach would
// otherwise change the shift by inaudible amounts on every frame.
constexpr float kMinShiftStep = 0.01f;

// Compares with the last shift handed over, not the last one asked for, so slow drift adds up
// instead of being lost: from 0, requests of 0.004 and 0.008 are skipped and 0.012 is applied. A
// NaN shift fails the comparison and is ignored.
void ApplyShift(vc_channel_memory* vc, float shift) {
  if (std::fabs(shift - vc->mVCST.pitch) >= kMinShiftStep) {
    vc->mVCST.pitch = shift;
    vc->mVCST.stretchers[0].setPitchSemiTones(shift);
  }
}

// The pitch and tempo stage: writes vc->stageOut and returns its sample
// count; *result gets the value Run returns.
int32_t RunStage(vc_channel_memory* vc, const int16_t* in, int32_t len, int32_t* result) {
  const int32_t kind = vc->kind;
  int32_t out_len = 0;
  *result = 0;
  // Bypasses the stretcher, so the output has the input's length. The -1 stored as the result is
  // this kind's normal return value, not a failure.
  if (kind == -1) {
    std::memcpy(vc->stageOut, in, sizeof(int16_t) * len);
    *result = -1;
    return len;
  }
  if (IsAutoPitchKind(kind)) {
    const int32_t lag = TrackPitch(vc, in, len);
    // A lag of 0 is passed on too, so the controller also hears about unvoiced frames.
    // decodedPitch is 0 for plain codes and the caller's offset for packed ones.
    ApplyShift(vc, PitchDeltaRun_API(&vc->autoPitch, lag) + vc->decodedPitch);
    *result = lag;
  } else if (kind == 12) {
    int16_t v = 0;
    MORVIK_GeneratorRun_API(&vc->randomSource, nullptr, 1, &v);
    const float u = static_cast<float>(v) / 10000.0f + 0.5f;
    // Slows speech down at random moments. u < 0.1 means v below -4000, one chance in ten per
    // frame for a uniform v. A hit on a voiced frame sets the hold to 7, and it then falls by one
    // per frame: voiced frames get -27 % while it runs from 7 to 1, and the next hit can come 20
    // frames after the last. At -12 the countdown stops and waits for a voiced hit.
    const bool ready = vc->randomHold < -11 && u < 0.1f;
    const int32_t lag = TrackPitch(vc, in, len);
    if (ready && lag != 0) {
      vc->randomHold = 7;
    } else if (vc->randomHold >= -11) {
      vc->randomHold -= 1;
    }
    const float tempo = (vc->randomHold > 0 && lag != 0) ? -27.0f : 0.2f;
    // Exact comparison works because tempo is one of two literals. The configured value is 0, so
    // the first frame already sets one of them.
    if (tempo != vc->mVCST.tempoChange) {
      vc->mVCST.tempoChange = tempo;
      for (auto& st : vc->mVCST.stretchers) st.setTempoChange(tempo);
    }
  } else if (kind == 40) {
    ApplyShift(vc, FucPitchDeltaRun_API(&vc->noteSheet));
  }
  // The count returned may be zero or exceed len, since the stretcher buffers audio and changes
  // its duration; the FIFO in Run evens this out.
  SoundTouchRun_API(&vc->mVCST, in, len, vc->stageOut, &out_len);
  return out_len;
}

// Environment 50's make-up gain of 1.8 (5.1 dB) takes loud speech past full
// scale, where a plain product clipped it hard (a third of the LPC output's
// peaks at -3 dBFS input). The gain backs off before a sample that would pass
// the ceiling instead: the whole chunk is at hand, so the gain starts falling
// kAttackMs ahead of the peak, and it returns to 1.8 over kReleaseMs. Speech
// quiet enough for the full gain gets exactly the plain product. Channels of
// a frame share the gain, so a stereo image stays put.
constexpr float kFormantGain = 1.8f;
constexpr float kFormantCeiling = 30000.0f;  // -0.8 dBFS
constexpr float kAttackMs = 2.0f;
constexpr float kReleaseMs = 200.0f;

// Plans the gain per frame backwards, then applies it forwards. The result is the highest gain
// that respects each peak's limit, the attack slope ahead of it and the release slope after it
// within the chunk.
void ApplyFormantGain(vc_channel_memory* vc, int16_t* x, int32_t len) {
  const int32_t ch = vc->channel;
  const int32_t frames = len / ch;
  const float per_ms = static_cast<float>(vc->samplerate) / 1000.0f;
  // Gain change per frame. At 48000 Hz the attack is 0.8 / 96 = 0.0083 and the release 0.8 / 9600
  // = 0.000083.
  const float attack = (kFormantGain - 1.0f) / (kAttackMs * per_ms);
  const float release = (kFormantGain - 1.0f) / (kReleaseMs * per_ms);
  float* plan = vc->gainPlan;
  // Backwards: the most each frame may get, falling towards every peak.
  float g = kFormantGain;
  for (int32_t f = frames - 1; f >= 0; --f) {
    int32_t peak = 0;
    // Widening to 32 bits first matters for -32768, whose magnitude does not fit in int16_t.
    for (int32_t c = 0; c < ch; ++c) peak = std::max(peak, std::abs(static_cast<int32_t>(x[f * ch + c])));
    // Peaks up to 16666 keep the full 1.8, since 30000 / 1.8 = 16666.7. A peak of 25000 is limited
    // to 1.2. Silence takes the full gain and avoids dividing by zero.
    const float limit = peak > 0 ? kFormantCeiling / static_cast<float>(peak) : kFormantGain;
    g = std::min(std::min(limit, kFormantGain), g + attack);
    plan[f] = g;
  }
  // Forwards: the slow return.
  g = vc->formantGain;
  // Starts from the gain the previous chunk ended with, so a recovery continues across chunks. The
  // gain may drop to the plan at once but rises by at most one release step per frame.
  for (int32_t f = 0; f < frames; ++f) {
    g = std::min(plan[f], g + release);
    for (int32_t c = 0; c < ch; ++c) x[f * ch + c] = TruncToS16(static_cast<float>(x[f * ch + c]) * g);
  }
  vc->formantGain = g;
}

// One chunk through the environment's chain into dst (len samples, or none
// when the voice gate drops it: vc->speech is then 0).
void RunChain(vc_channel_memory* vc, const int16_t* chunk, int32_t len, int16_t* dst) {
  // Sets speech to 1 up front because Run multiplies its write position by it; environment 51
  // alone can turn it to 0.
  const int32_t env = vc->environment;
  vc->speech = 1;
  if (env == 4) {
    MORVIK_GeneratorRun_API(&vc->echo.generator, chunk, len, dst);
    return;
  }
  if (env == 50 || env == 52 || env == 55) {
    if (vc->channel == 2) {
      MORVIK_ChanelConvert(1, 2, len, chunk, nullptr, vc->planes[0], vc->planes[1]);
      MORVIK_LPCRun_API(&vc->lpc[0], vc->planes[0], len / 2, vc->planes[0]);
      MORVIK_LPCRun_API(&vc->lpc[1], vc->planes[1], len / 2, vc->planes[1]);
      MORVIK_ChanelConvert(2, 1, len / 2, vc->planes[0], vc->planes[1], dst, nullptr);
    } else {
      MORVIK_LPCRun_API(&vc->lpc[0], chunk, len, dst);
    }
    if (env == 50) ApplyFormantGain(vc, dst, len);
    return;
  }
  if (env == 51) {
    vc->speech = MORVIK_VADRun_API(&vc->vad, chunk, len) != 0 ? 1 : 0;
    // A dropped chunk leaves dst unwritten. Run does not advance then, so the next chunk takes the
    // same place.
    if (vc->speech != 0) std::memcpy(dst, chunk, sizeof(int16_t) * len);
    return;
  }
  const char* chain = ChainOf(env);
  if (chain[0] == '\0') {
    std::memcpy(dst, chunk, sizeof(int16_t) * len);
    return;
  }
  const int16_t* src = chunk;
  // The first block reads the chunk and writes dst; later blocks work in place on dst. For RGE
  // that is chunk to reverb to dst, then modulator and echo over dst.
  for (const char* b = chain; *b != '\0'; ++b) {
    if (*b == 'R') {
      MORVIK_ReverbRun_API(&vc->reverb, src, len, dst);
    } else if (*b == 'E') {
      MORVIK_EchoRun_API(&vc->echo, src, len, dst);
    } else {
      MORVIK_GeneratorRun_API(&vc->modulator, src, len, dst);
    }
    src = dst;
  }
}

// Clears each handle after freeing it, so Reset, its failure path and the destructor can all call
// this on the same engine without a double free.
void FreeSuppressors(vc_channel_memory* vc) {
  for (void*& h : vc->ns) {
    if (h != nullptr) MORVIK_ULMA_Ns_Free(h);
    h = nullptr;
  }
}

int32_t Configure(vc_channel_memory* vc, int32_t rate, int32_t channels, int32_t code, int32_t environment) {
  // All checks, including the kind check below, come before the first write to the engine, so a
  // refused call leaves the earlier configuration working.
  if (rate < 8000 || rate > 48000 || (channels != 1 && channels != 2) || environment < -1 || environment > 55) {
    return -1;
  }
  float decoded[2] = {0.0f, 0.0f};
  const int32_t packed = decodevoice(decoded, code);
  // A packed code becomes kind 1111 or 0; a plain code is the kind itself.
  const int32_t kind = packed < 0 ? code : (packed == 1 ? 1111 : 0);
  if (packed < 0) decoded[0] = decoded[1] = 0.0f;
  if (!IsValidKind(kind)) return -1;

  vc->kindCode = code;
  vc->kind = kind;
  vc->decodedPitch = decoded[0];
  vc->decodedTempo = decoded[1];
  vc->samplerate = rate;
  vc->channel = channels;
  vc->environment = environment;

  for (PitchNccState& t : vc->tracker) {
    t.energyThresholdDb = 30.0f;
    t.confidenceThreshold = 0.62f;
    MORVIK_pitch_NCCCalcu_API(&t);
  }
  vc->mVCST.sampleRate = rate;
  vc->mVCST.channels = channels;
  vc->mVCST.tuning = 1;
  vc->mVCST.stnum = 1;
  // Suppression runs at the input rate where that is 8, 16 or 32 kHz. Otherwise it is 32000, which
  // is why the two resamplers below can name that rate outright.
  vc->internalRate = (rate == 8000 || rate == 16000 || rate == 32000) ? rate : 32000;
  ConfigureKind(vc);
  SoundTouchCalcu_API(&vc->mVCST);

  // Mode 0 goes with whole-number ratios such as 48000 to 8000, mode 2 with others such as 44100
  // to 8000.
  ConfigureResampler(&vc->analysisResampler, rate, 8000, 1, (rate % 8000 == 0) ? 0 : 2);
  if (vc->internalRate != rate) {
    ConfigureResampler(&vc->toInternal, rate, 32000, channels, (rate % 32000 == 0) ? 0 : 2);
    ConfigureResampler(&vc->fromInternal, 32000, rate, channels, (rate <= 32000 && 32000 % rate == 0) ? 0 : 2);
  }
  // A new frame length or rate re-initialises the suppressors on the next Run.
  vc->memnsframelenms = -1;
  vc->formantGain = kFormantGain;
  ConfigureEnvironment(vc);
  vc->configured = true;
  return 0;
}

}  // namespace

// The suppressors are raw handles, so they need freeing by hand.
vc_channel_memory::~vc_channel_memory() { FreeSuppressors(this); }

extern "C" {

// The low half holds the pitch times 10, the high half the tempo, both signed and truncated. Bits
// 30 and 29 are overwritten with opposite values as the packed mark, so a tempo survives only
// within -8192..8191. Pitch 2.5 and tempo 70 with flag 0 give 0x0019 and 0x0046, and bit 29 makes
// the word 0x20460019.
int32_t encodevoice(const float pair[2], int32_t flag) {
  auto to16 = [](float v) -> uint32_t {
    if (!(v == v)) return 0;
    const float t = std::clamp(v, -32768.0f, 32767.0f);
    // Going through uint16_t keeps a negative value inside its 16 bits; sign extension would
    // overwrite the other half in the OR.
    return static_cast<uint16_t>(static_cast<int16_t>(t));
  };
  uint32_t word = to16(pair[0] * 10.0f) | (to16(pair[1]) << 16);
  MORVIK_setbitvalue(&word, 2, flag == 1 ? 1 : 0);  // bit 30
  MORVIK_setbitvalue(&word, 3, flag == 1 ? 0 : 1);  // bit 29
  return static_cast<int32_t>(word);
}

int32_t decodevoice(float out[2], int32_t word) {
  uint32_t w = static_cast<uint32_t>(word);
  const int32_t b30 = MORVIK_getbitvalue(w, 2);
  // Equal marks mean a plain code: small positive numbers have both bits 0, small negative ones
  // such as -1 both 1. out is left untouched then.
  if (b30 == MORVIK_getbitvalue(w, 3)) return -1;
  const int32_t sign = MORVIK_getbitvalue(w, 1);
  // Restores the two tempo bits from the sign. Tempo -40 is 0xFFD8, packed with flag 1 as 0xDFD8;
  // the sign bit is 1, so both bits return to 1 and give -40 again.
  MORVIK_setbitvalue(&w, 2, sign);
  MORVIK_setbitvalue(&w, 3, sign);
  out[0] = static_cast<float>(static_cast<int16_t>(w & 0xFFFFu)) / 10.0f;
  out[1] = static_cast<float>(static_cast<int16_t>(w >> 16));
  return b30 == 1 ? 1 : 0;
}

int32_t MORVIK_libVoiceChangerCreate_API(void** handle) {
  if (handle == nullptr) return -1;
  auto* vc = new (std::nothrow) vc_channel_memory();
  if (vc == nullptr) return -1;
  *handle = vc;
  return 0;
}

int32_t MORVIK_libVoiceChangerFree_API(void* handle) {
  if (handle == nullptr) return -1;
  delete static_cast<vc_channel_memory*>(handle);
  return 0;
}

// Leaves `configured` alone, so Run needs no new Calcu afterwards.
int32_t MORVIK_libVoiceChangerReset_API(void* handle) {
  if (handle == nullptr) return -1;
  auto* vc = static_cast<vc_channel_memory*>(handle);
  SoundTouchReset_API(&vc->mVCST);
  PitchDeltaReset_API(&vc->autoPitch);
  FucPitchDeltaReset_API(&vc->noteSheet);
  // The FIFO reset only zeroes the samples: empty it by its count too.
  MORVIK_BufresetAPI(&vc->reframe);
  vc->reframe.count = 0;
  vc->randomHold = 0;
  std::memset(vc->analysisHistory, 0, sizeof(vc->analysisHistory));
  for (PitchNccState& t : vc->tracker) MORVIK_pitch_NCCReset_API(&t);
  vc->trackerTurn = 0;
  MORVIK_ReverbReset_API(&vc->reverb);
  MORVIK_EchoReset_API(&vc->echo);
  for (LpcState& l : vc->lpc) MORVIK_LPCReset_API(&l);
  vc->formantGain = kFormantGain;
  MORVIK_VADReset_API(&vc->vad);
  vc->speech = 1;
  MORVIK_GeneratorReset_API(&vc->randomSource);
  MORVIK_GeneratorReset_API(&vc->modulator);
  MORVIK_ResampleReset_API(&vc->analysisResampler);
  MORVIK_ResampleReset_API(&vc->toInternal);
  MORVIK_ResampleReset_API(&vc->fromInternal);
  FreeSuppressors(vc);
  vc->memnsframelenms = -1;
  // Stays false until both suppressors exist, so after a failed creation Run refuses frames until
  // a later Reset succeeds.
  vc->resetDone = false;
  for (void*& h : vc->ns) {
    if (MORVIK_ULMA_Ns_Create(&h) != 0 || h == nullptr) {
      FreeSuppressors(vc);
      return -1;
    }
  }
  vc->resetDone = true;
  return 0;
}

int32_t MORVIK_libVoiceChangerCalcu_API(void* handle, int32_t rate, int32_t channels, int32_t kind,
                                        int32_t environment) {
  if (handle == nullptr) return -1;
  return Configure(static_cast<vc_channel_memory*>(handle), rate, channels, kind, environment);
}

int32_t MORVIK_libVoiceChangerCalcu_API2(void* handle, int32_t rate, int32_t channels, int32_t auto_flag,
                                         int32_t kind, int32_t environment, int32_t mode, float a, float b) {
  if (handle == nullptr) return -1;
  if (mode == 2) {
    // The order is swapped: b is the pitch offset and a the tempo. The kind passed in is discarded
    // in this mode.
    const float pair[2] = {b, a};
    kind = encodevoice(pair, auto_flag);
  }
  return Configure(static_cast<vc_channel_memory*>(handle), rate, channels, kind, environment);
}

int32_t MORVIK_libVoiceChangerRun_API(void* handle, int16_t* in, int32_t len, int16_t* out, int32_t* outLen) {
  if (handle == nullptr || outLen == nullptr) return -1;
  *outLen = 0;
  auto* vc = static_cast<vc_channel_memory*>(handle);
  // Has to precede the modulo below: channel is 0 until Configure has succeeded.
  if (in == nullptr || out == nullptr || !vc->configured || !vc->resetDone) return -1;
  const int32_t ch = vc->channel;
  if (len <= 0 || len % ch != 0) return -1;
  const double frames = static_cast<double>(len / ch);
  // Compared as doubles, so rates off the grid work: 11025 Hz accepts 111 to 220 frames. The upper
  // bound also protects the scratch buffers: 20 ms of 48000 Hz stereo is 1920 samples, within
  // their 2112.
  if (frames < 0.01 * vc->samplerate || frames > 0.02 * vc->samplerate) return -1;

  // With both the code and the environment at -1 the samples skip suppression and pass unaltered,
  // though still through the FIFO.
  if (!(vc->kindCode == -1 && vc->environment == -1)) Suppress(vc, in, len);
  int32_t result = 0;
  const int32_t staged = RunStage(vc, in, len, &result);
  MORVIK_putinAPI(&vc->reframe, vc->stageOut, staged);
  int32_t pos = 0;
  // The cap bounds what is written to out; the rest stays queued. For len 960, tempo -40 yields
  // about 960 / 0.6 = 1600 samples per call, so one or two chunks, while tempo 70 yields about 565
  // and some calls return none.
  for (int32_t chunks = 0; chunks < VC_MAX_CHUNKS_PER_RUN; ++chunks) {
    if (MORVIK_putoutAPI_ForReframe(&vc->reframe, vc->chunk, len) == 0) break;
    RunChain(vc, vc->chunk, len, out + pos);
    pos += len * vc->speech;
  }
  *outLen = pos;
  return result;
}

int32_t MORVIK_libVoiceChangerGetMEMpitch(void* handle, float* out, int32_t index) {
  if (handle == nullptr || out == nullptr || index < 1 || index > 6) return -1;
  *out = static_cast<vc_channel_memory*>(handle)->autoPitch.stored[index - 1];
  return 0;
}

int32_t MORVIK_libVoiceChangerSetMEMpitch(void* handle, int32_t index, float value) {
  if (handle == nullptr || index < 1 || index > 6) return -1;
  static_cast<vc_channel_memory*>(handle)->autoPitch.stored[index - 1] = value;
  return 0;
}

int32_t MORVIK_libVoiceChangerGetSamplerate(void* handle) {
  if (handle == nullptr) return -1;
  return static_cast<vc_channel_memory*>(handle)->samplerate;
}

}  // extern "C"
