// The VoIP engine's pipeline: open and close, the capture and render paths,
// the DC high-pass, the AGC's parameter callback and the resets. Commands are
// in ulma_voip_ctrl.cc.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "dsp/base/adsp_cpu.h"
#include "dsp/base/adsp_time.h"
#include "dsp/base/gain_ramp.h"
#include "dsp/ns/ns_interface.h"
#include "dsp/voip/ulma_voip_internal.h"

namespace {

constexpr const char* kVersion = "3.0.0.0.@AudioDSP@local";
// A stage call of this many µs or more is logged.
constexpr uint64_t kSlowUs = 20001;

bool MultipleOf8k(const MORVIK_ulma_voip* v) { return v->processRate % 8000 == 0 && v->decimation >= 1; }

int16_t Saturate(int32_t x) { return static_cast<int16_t>(std::clamp(x, -32768, 32767)); }

// Converts n samples; without a converter (same rate) copies them.
int32_t Convert(MORVIK_ulma_resample* r, const int16_t* in, int32_t n, int16_t* out) {
  if (r == nullptr) {
    if (in != out) std::memmove(out, in, static_cast<size_t>(n) * sizeof(int16_t));
    return n;
  }
  return MORVIK_ulma_resample_run(r, in, n, out);
}

// Every step-th sample of `in` into `out`; returns count / step.
int32_t Decimate(const MORVIK_ulma_voip* v, const int16_t* in, int32_t count, int16_t* out) {
  const int32_t step = v->decimation;
  const int32_t n = std::min(count / step, static_cast<int32_t>(MORVIK_VOIP_BLOCK_16K));
  for (int32_t i = 0; i < n; ++i) out[i] = in[i * step];
  return n;
}

// The meters' level of one block: on its 8 kHz copy (plus 0.5 dB) when the
// processing rate is a multiple of 8000, else on the whole block.
float MeasureLevel(MORVIK_ulma_voip* v, MORVIK_LevelState* meter, const int16_t* block, int32_t count) {
  if (MultipleOf8k(v)) {
    const int32_t n = Decimate(v, block, count, v->buf8k);
    return MORVIK_LevelRun_API_avgxdb(meter, v->buf8k, n) + 0.5f;
  }
  return MORVIK_LevelRun_API_avgxdb(meter, block, count);
}

int32_t MeterRate(int32_t processRate) { return processRate % 8000 == 0 ? 8000 : processRate; }

// The 16 kHz dither: a 31-bit linear congruential sequence whose top bits
// (seed >> shift) are added with saturation.
void Dither(uint32_t* seed, const int16_t* in, int16_t* out, int32_t n, int shift) {
  for (int32_t i = 0; i < n; ++i) {
    *seed = (*seed * 69069u + 1u) & 0x7fffffffu;
    out[i] = Saturate(static_cast<int32_t>(in[i]) + static_cast<int32_t>(*seed >> shift));
  }
}

uint64_t Since(uint64_t t) { return MORVIK_dsp_get_timestamp() - t; }

double BlockEnergy(const int16_t* x, int32_t n) {
  double e = 0.0;
  for (int32_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

// How much of the gain control's lift a block keeps, from what the echo
// canceller took down (`before` and `after` its whole front: energies of the
// block's n samples). A block taken down by 9 dB or more while the far end
// talks is what is left of an echo: the lift would only give back the echo
// removal it has gained; between 3 and 9 dB the lift is taken back in
// proportion. A near talker in double talk also comes out a few dB down (the
// filter removed the echo under it), yet the residual-echo stage, which
// passes a talker and takes what is left of an echo down, took little of it:
// the lift is withheld only as far as that stage also took the block down
// (6 dB: none of it, 12 dB: all of it, in proportion between), or as far as
// the whole front took it down beyond any talker (12 dB: none, 18 dB: all),
// where the filter alone removed what was echo. Until the canceller has
// judged the capture (no delay settled yet, and its filter placed at a found
// delay less than kJudgedBlocks blocks, 40 ms, ago) a block the far end talks
// in is withheld the whole lift: the first echo of a call at 48
// kHz came through the canceller 3.5 dB down in the block the filter was
// placed, the rules above read that as a talker, and the lift made it louder
// than the microphone (the first half second 2.8 dB short of the call
// without gain control). Before any delay is found the far end's hang does
// not run, so a call with no echo path keeps its lift.
constexpr int32_t kJudgedBlocks = 10;

float EchoLiftScale(const MORVIK_ulma_voip* v, double before, double after, int32_t n, float liftDb) {
  if (liftDb <= 0.0f || v->aecOn == 0 || v->aec == nullptr || v->aec->hang <= 0) return 1.0f;
  if (v->aec->ctx.delayReady == 0 && v->aec->aec->placed_blocks < kJudgedBlocks) return std::pow(10.0f, -liftDb / 20.0f);
  const double removedDb = 10.0 * std::log10((before + 1.0) / (after + 1.0));
  const double overall = std::clamp((removedDb - 3.0) / 6.0, 0.0, 1.0);
  const double stageIn = static_cast<double>(v->aec->linearBlockOut) * n;
  const double residualDb = 10.0 * std::log10((stageIn + 1.0) / (after + 1.0));
  const double echoShare = std::max(std::clamp((residualDb - 6.0) / 6.0, 0.0, 1.0),
                                    std::clamp((removedDb - 12.0) / 6.0, 0.0, 1.0));
  const float share = static_cast<float>(overall * echoShare);
  return std::pow(10.0f, -share * liftDb / 20.0f);
}

bool OpenStages(MORVIK_ulma_voip* v, int32_t rate, int32_t channels) {
  v->inputRate = rate;
  v->internalRate = 32000;
  v->internalBlock = MORVIK_VOIP_MAX_BLOCK;
  v->channels = std::clamp(channels, 1, MORVIK_VOIP_MAX_CHANNELS);
  if (rate == 22050 || rate > 32000) {
    v->resampling = 1;
    v->processRate = 32000;
    v->renderIn = MORVIK_ulma_resample_open(rate, 32000);
    v->captureIn = MORVIK_ulma_resample_open(rate, 32000);
    v->captureOut = MORVIK_ulma_resample_open(32000, rate);
    if (v->renderIn == nullptr || v->captureIn == nullptr || v->captureOut == nullptr) return false;
    v->tenMs = 320;
    v->wideBand = 1;
  } else {
    v->resampling = 0;
    v->processRate = rate;
    v->tenMs = rate / 100;
    v->wideBand = rate > 16000 ? 1 : 0;
  }
  if (v->processRate < 8000 || v->tenMs > MORVIK_VOIP_MAX_BLOCK / 2) return false;
  v->decimation = v->processRate / 8000;
  MORVIK_ulma_asm_init();

  v->constantOne = 1;
  v->aecOn = 1;
  v->nsOn = 1;
  v->nsPolicy = 3;
  v->rnnLevel = -30.0f;
  for (float& f : v->userFloats) f = -1.0f;
  v->renderLevel = -90.0f;
  v->echoLiftScale = 1.0f;
  v->dcOffset.channels = 1;
  v->dcOffset.sample_rate = v->processRate;
  MORVIK_DCCCalcu_API(&v->dcOffset);
  MORVIK_DCCReset_API(&v->dcOffset);
  for (MORVIK_LevelState* m : {&v->captureMeter, &v->renderMeter}) {
    m->channels = 1;
    m->sample_rate = MeterRate(v->processRate);
    m->release_ms = 300.0f;
    MORVIK_LevelCalcu_API(m);
    MORVIK_LevelReset_API(m);
  }

  v->noise = MORVIK_ulma_background_noise_open(v->processRate, 1);
  if (v->noise == nullptr) return false;

  v->aec = MORVIK_ulma_aec_open(v->processRate, v->processRate, v->processRate, v->wideBand, 1, 0);
  if (v->aec == nullptr) return false;
  int32_t one = 1;
  MORVIK_ulma_aec_ctrl(v->aec, 57, &one);
  MORVIK_ulma_aec_ctrl(v->aec, 19, &one);
  MORVIK_ulma_aec_ctrl(v->aec, 41, &one);
  MORVIK_ulma_aec_query(v->aec, 500, &v->ns);
  MORVIK_ULMA_Ns_Set_SceneMode(v->ns, 0);
  MORVIK_ULMA_Ns_Set_NRpolicy(v->ns, 3);
  MORVIK_ULMA_Ns_Set_RnnLevel(v->ns, -30.0f);

  v->agc = MORVIK_ulma_agc_open(v->processRate, 1);
  if (v->agc == nullptr) return false;
  MORVIK_ulma_agc_ctrl(v->agc, 400, v);
  MORVIK_ulma_agc_ctrl(v->agc, 401, reinterpret_cast<void*>(&MORVIK_agc_param_cb));
  MORVIK_ulma_agc_ctrl(v->agc, 13, &v->noiseWarning);
  MORVIK_ulma_agc_ctrl(v->agc, 32, &v->micOffOn);
  MORVIK_ulma_agc_ctrl(v->agc, 221, &v->gainType);
  MORVIK_ulma_agc_ctrl(v->agc, 214, &v->initGain);
  MORVIK_ulma_agc_ctrl(v->agc, 215, &v->maxGain);
  MORVIK_ulma_agc_ctrl(v->agc, 216, &v->minGain);
  MORVIK_ulma_agc_ctrl(v->agc, 217, &v->targetLevel);

  if (MORVIK_VOLNCreate_API(&v->voln) != 0 || v->voln == nullptr) return false;
  MORVIK_VOLNReset_API(v->voln);
  MORVIK_VOLNCalcu_API2(v->voln, 8000, 1, v->gainType, 0, 1, 0, v->maxGain, v->initGain, v->minGain,
                        v->targetLevel);
  MORVIK_volnrunsetmoba_API(v->voln, 0);
  MORVIK_VOIP_LOG("[AGC]  gain_type = %d,max_gain = %f,init_gain = %f,target_level = %f,min_gain = %f \n",
                  v->gainType, static_cast<double>(v->maxGain), static_cast<double>(v->initGain),
                  static_cast<double>(v->targetLevel), static_cast<double>(v->minGain));

  // A rising half-cosine over 10 ms.
  const int32_t n = v->tenMs;
  for (int32_t i = 0; i < n; ++i) {
    v->ramp[i] = n > 1 ? static_cast<float>((1.0 - std::cos(i * M_PI / (n - 1))) / 2.0) : 1.0f;
  }
  MORVIK_ulma_voip_dc_remove_init(v, v->channels);

  v->voice = 1;
  v->hangCounter = 50;
  v->hangLength = 50;
  for (MORVIK_PESVState* p : {&v->pesv1, &v->pesv2}) {
    p->channels = 1;
    p->sample_rate = MeterRate(v->processRate);
    p->dc_switch = 0;
    MORVIK_PESVResetCalcu_API(p);
  }

  v->block16k = MORVIK_VOIP_BLOCK_16K;
  if (v->processRate != 16000) {
    v->micOffDown = MORVIK_ulma_resample_open(v->processRate, 16000);
    v->micOffUp = MORVIK_ulma_resample_open(16000, v->processRate);
    v->howlingDown = MORVIK_ulma_resample_open(v->processRate, 16000);
    v->howlingUp = MORVIK_ulma_resample_open(16000, v->processRate);
    if (v->micOffDown == nullptr || v->micOffUp == nullptr || v->howlingDown == nullptr || v->howlingUp == nullptr)
      return false;
  }
  return true;
}

}  // namespace

extern "C" {

const char* MORVIK_ulma_get_version(void) { return kVersion; }

MORVIK_ulma_voip* MORVIK_ulma_voip_open(int32_t sample_rate, int32_t channels) {
  auto* v = static_cast<MORVIK_ulma_voip*>(std::calloc(1, sizeof(MORVIK_ulma_voip)));
  if (v == nullptr) return nullptr;
  MORVIK_VOIP_LOG("version: %s commit: %s branch: %s", kVersion, "local", "local");
  MORVIK_VOIP_LOG("This is a linux platform");
  if (!OpenStages(v, sample_rate, channels)) {
    MORVIK_ulma_voip_close(v);
    MORVIK_VOIP_LOG("error_ulma_voip_open");
    return nullptr;
  }
  return v;
}

void MORVIK_ulma_voip_close(MORVIK_ulma_voip* v) {
  if (v == nullptr) return;
  MORVIK_ulma_resample_close(v->renderIn);
  MORVIK_ulma_resample_close(v->captureIn);
  MORVIK_ulma_resample_close(v->captureOut);
  MORVIK_ulma_aec_close(v->aec);  // also frees the noise suppressor
  MORVIK_ulma_agc_close(v->agc);
  MORVIK_ulma_background_noise_close(v->noise);
  if (v->voln != nullptr) MORVIK_VOLNFree_API(v->voln);
  MORVIK_ulma_nn_ns_close(v->micOffModel);
  MORVIK_ulma_resample_close(v->micOffDown);
  MORVIK_ulma_resample_close(v->micOffUp);
  MORVIK_ulma_lite_gru_howling_close(v->howlingModel);
  MORVIK_ulma_resample_close(v->howlingDown);
  MORVIK_ulma_resample_close(v->howlingUp);
  std::free(v);
}

void MORVIK_ulma_voip_dc_remove_init(MORVIK_ulma_voip* v, int32_t channels) {
  if (v == nullptr) return;
  if (v->processRate == 8000) v->dcA = 0.9f;
  if (v->processRate == 16000) v->dcA = 0.982f;
  if (v->processRate == 32000) v->dcA = 0.992f;
  const float a = v->dcA;
  v->dcB = a * a + 0.7f * (1.0f - a) * (1.0f - a);
  const int32_t n = std::clamp(channels, 0, MORVIK_VOIP_MAX_CHANNELS);
  for (int32_t c = 0; c < n; ++c) v->dcState[c][0] = v->dcState[c][1] = 0.0f;
}

void MORVIK_ulma_voip_dc_remove_run(MORVIK_ulma_voip* v, int16_t* samples, int32_t count) {
  if (v == nullptr || samples == nullptr) return;
  const float a = v->dcA, b = v->dcB;
  float p = v->dcState[0][0], q = v->dcState[0][1];
  for (int32_t i = 0; i < count; ++i) {
    const float x = samples[i];
    const float u = p + x;
    const float y = a * u;
    p = q + 2.0f * (y - x);
    q = x - b * u;
    samples[i] = static_cast<int16_t>(std::clamp(y, -32768.0f, 32767.0f));
  }
  v->dcState[0][0] = p;
  v->dcState[0][1] = q;
}

int32_t MORVIK_ulma_voip_process_capture(MORVIK_ulma_voip* v, int16_t* samples, int16_t count) {
  if (v == nullptr || v->aec == nullptr || v->noise == nullptr || samples == nullptr) return -1;
  // Only the 20 ms block of the input rate fits the working buffers.
  if (count != v->inputRate / 50 || count < 1) return -1;
  const uint64_t t0 = MORVIK_dsp_get_timestamp();
  int16_t* block = samples;
  int32_t n = count;
  if (v->resampling) {
    n = MORVIK_ulma_resample_run(v->captureIn, samples, count, v->captureBuf);
    block = v->captureBuf;
  }
  v->blockCounter += 1;
  v->captureLevel = MeasureLevel(v, &v->captureMeter, block, n);
  if (v->aecOn + v->nsOn + v->agcMode + v->vadOn + v->micOffOn >= 1) MORVIK_ulma_voip_dc_remove_run(v, block, n);
  v->noiseLevel = MORVIK_ulma_background_noise_run(v->noise, block, n, v->renderLevel, -90.0f) - 20.0f * v->nsOn;

  const double beforeAec = v->agcMode == 1 ? BlockEnergy(block, n) : 0.0;

  // Echo cancellation with noise suppression.
  v->aecLastFlag = 1;
  int32_t status = 0;
  const uint64_t t1 = MORVIK_dsp_get_timestamp();
  MORVIK_ulma_aec_near_run(v->aec, block, n, block, &status, 0, &v->echoState, v->aecOn, v->nsOn, v->aecLastFlag);
  const uint64_t aecUs = Since(t1);
  MORVIK_ulma_ns_ctrl(v->ns, 315, &v->nsTime1Us);
  MORVIK_ulma_ns_ctrl(v->ns, 316, &v->nsTime2Us);
  v->aecTimeUs = static_cast<int64_t>(aecUs) - v->nsTime1Us - v->nsTime2Us;
  if (aecUs >= kSlowUs) MORVIK_VOIP_LOG("ulma_aec_near_run timeout: %u ms", static_cast<unsigned>(aecUs / 1000));

  if (v->howlingOn == 1 && v->howlingOpen) {
    const int32_t m = Convert(v->howlingDown, block, n, v->howlingBuf);
    Dither(&v->ditherSeed, v->howlingBuf, v->howlingBuf, m, 26);
    MORVIK_ulma_lite_gru_howling_run(v->howlingModel, v->howlingBuf, m);
    Convert(v->howlingUp, v->howlingBuf, m, block);
  }
  if (v->micOffOn == 1 && v->micOffOpen) {
    const int32_t m = Convert(v->micOffDown, block, n, v->micOffIn);
    Dither(&v->ditherSeed, v->micOffIn, v->micOffDither, m, 22);
    MORVIK_ulma_nn_ns_run(v->micOffModel, v->micOffDither, m, v->micOffOut);
    Convert(v->micOffUp, v->micOffOut, m, block);
  }

  // Echo-output tap for the AGC's warnings.
  if (v->rnnMode >= 1 && (v->noiseWarning != 0 || v->micOffOn != 0)) {
    v->nsOutNoRnn = nullptr;
    MORVIK_ulma_aec_query(v->aec, 501, &v->nsOutNoRnn);
    const int16_t* tap = v->nsOutNoRnn;
    if (tap == nullptr) {
      std::memcpy(v->analysis, block, static_cast<size_t>(n) * sizeof(int16_t));
      tap = v->analysis;
    }
    if (MultipleOf8k(v)) Decimate(v, tap, n, v->echoOut8k);
  }

  // Speech estimators and gain control.
  const bool eight = MultipleOf8k(v);
  const int32_t n8 = eight ? n / v->decimation : n;
  if (v->agcMode != 1) v->echoLiftScale = 1.0f;
  if (v->vadOn != 0 || v->agcMode != 0) {
    if (eight) Decimate(v, block, n, v->buf8k);
    if (v->agcMode != 0) {
      MORVIK_PESVRun_API(&v->pesv1, eight ? v->buf8k : block, eight ? n8 : n);
      const uint64_t ta = MORVIK_dsp_get_timestamp();
      // The line gain this block gets (the gain control decides the next
      // block's at the end of this one).
      float liftDb = 0.0f;
      if (v->agcMode == 1) MORVIK_ulma_agc_ctrl(v->agc, 218, &liftDb);
      const double afterAec = v->agcMode == 1 ? BlockEnergy(block, n) : 0.0;
      MORVIK_ulma_agc_run(v->agc, block, n);
      if (v->agcMode == 1) {
        const float scale = EchoLiftScale(v, beforeAec, afterAec, n, liftDb);
        // A lift taken back fades across the block; one given back (a near
        // talker's onset) is whole within its first quarter.
        MORVIK_gain_ramp(block, n, scale > v->echoLiftScale ? n / 4 : n, v->echoLiftScale, scale);
        v->echoLiftScale = scale;
      }
      const uint64_t agcUs = Since(ta);
      if (agcUs >= kSlowUs) MORVIK_VOIP_LOG("ulma_agc_run timeout: %u ms", static_cast<unsigned>(agcUs / 1000));
      v->agcVolume = MORVIK_ulma_agc_get_volume(v->agc);
      if (eight) {
        Decimate(v, block, n, v->buf8k);
        MORVIK_PESVRun_API(&v->pesv2, v->buf8k, n8);
      } else {
        MORVIK_PESVRun_API(&v->pesv2, block, n);
      }
      if (v->pesv1.vwlevel.frames > 500 && v->pesv2.vwlevel.frames > 500) {
        float s1 = 0.0f, s2 = 0.0f;
        MORVIK_PESV_REPORT_API(&v->pesv1, &s1);
        MORVIK_PESV_REPORT_API(&v->pesv2, &s2);
        v->report1 = static_cast<int32_t>(100.0f * s1);
        v->report2 = static_cast<int32_t>(100.0f * s2);
      }
    }
  }
  // The AGC's warnings still need their analysis while the block keeps its level.
  if (v->micOffOn != 0 && v->agcMode == 0) {
    std::memcpy(v->analysis, block, static_cast<size_t>(n) * sizeof(int16_t));
    MORVIK_ulma_agc_run(v->agc, v->analysis, n);
  }

  if (v->vadOn != 0) {
    if (v->agcMode != 0) {
      MORVIK_volnrun_enable_setpitch_API(v->voln, 1);
      MORVIK_volnrun_setpitch_API(v->voln, MORVIK_ulma_agc_get_digital_pitch(v->agc));
    } else {
      MORVIK_volnrun_enable_setpitch_API(v->voln, 0);
    }
    const int32_t decision = MORVIK_VOLNRun_BGN_API(v->voln, v->buf8k, eight ? n8 : std::min(n, 320), v->buf8k, 0,
                                                    v->noiseLevel);
    if (decision != 0) v->hangCounter = v->hangLength;
    if (v->hangCounter >= 0) {
      v->hangCounter -= 1;
      v->voice = 1;
    } else {
      v->voice = 0;
    }
    if (v->vadOn == 1 && v->prevVoice == 0 && v->voice == 1 && n >= 2) {
      const int32_t half = std::min(n / 2, static_cast<int32_t>(MORVIK_VOIP_MAX_BLOCK / 2));
      for (int32_t i = 0; i < half; ++i) block[i] = static_cast<int16_t>(block[i] * v->ramp[i]);
    }
    v->prevVoice = v->voice;
  }

  if (v->resampling) MORVIK_ulma_resample_run(v->captureOut, v->captureBuf, n, samples);
  const uint64_t total = Since(t0);
  if (total >= kSlowUs)
    MORVIK_VOIP_LOG("ulma_voip_process_capture timeout: %u ms", static_cast<unsigned>(total / 1000));
  return v->voice;
}

void MORVIK_ulma_voip_process_render(MORVIK_ulma_voip* v, const int16_t* samples, int16_t count) {
  if (v == nullptr || v->aec == nullptr || samples == nullptr) return;
  if (count != v->inputRate / 50 || count < 1) return;
  const int16_t* block = samples;
  int32_t n = count;
  if (v->resampling) {
    n = MORVIK_ulma_resample_run(v->renderIn, samples, count, v->renderBuf);
    block = v->renderBuf;
  }
  v->renderLevel = MeasureLevel(v, &v->renderMeter, block, n);
  MORVIK_ulma_aec_far_run(v->aec, block, n);
}

void MORVIK_ulma_voip_aec_reset(MORVIK_ulma_voip* v) {
  if (v != nullptr && v->aec != nullptr) MORVIK_ulma_aec_reset(v->aec);
}

void MORVIK_ulma_voip_agc_reset(MORVIK_ulma_voip* v) {
  if (v == nullptr || v->aec == nullptr) return;
  MORVIK_ulma_agc_reset(v->agc);
  MORVIK_VOLNReset_API(v->voln);
}

int32_t MORVIK_agc_param_cb(void* context, int32_t* agc_mode, int32_t* ns_mode, float* capture_level,
                            float* render_level, float* noise_level, int32_t* start_values, int16_t** buffer_8k,
                            int16_t** echo_out_8k, float* speech_gain) {
  auto* v = static_cast<MORVIK_ulma_voip*>(context);
  if (v == nullptr) return -1;
  if (agc_mode) *agc_mode = v->agcMode;
  if (ns_mode) *ns_mode = v->rnnMode;
  if (capture_level) *capture_level = v->captureLevel;
  if (render_level) *render_level = v->renderLevel;
  if (noise_level) *noise_level = v->noiseLevel;
  if (start_values)
    for (int i = 0; i < 5; ++i) start_values[i] = -1;
  if (buffer_8k) *buffer_8k = v->buf8k;
  if (echo_out_8k) *echo_out_8k = v->echoOut8k;
  if (speech_gain) *speech_gain = 0.0f;
  if (v->rnnMode >= 1 && speech_gain != nullptr) {
    void* ns = nullptr;
    MORVIK_ulma_aec_query(v->aec, 500, &ns);
    float gains[513] = {};
    const int32_t count = std::min(MORVIK_ULMA_Ns_GetSpeechGain(ns, gains), 513);
    if (count >= 4) {
      float sum = 0.0f;
      for (int32_t i = 3; i < count; ++i) sum += gains[i];
      *speech_gain = sum / static_cast<float>(count - 3);
    }
  }
  return 0;
}

}  // extern "C"
