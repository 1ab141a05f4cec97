#include "dsp/aec/aecm_aec.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "dsp/aec/ec_detect.h"
#include "dsp/base/gain_ramp.h"
#include "dsp/base/adsp_cpu.h"
#include "dsp/base/adsp_log.h"
#include "dsp/ns/ns_interface.h"

namespace {

bool SupportedRate(int32_t r) {
  switch (r) {
    case 8000: case 16000: case 22050: case 24000: case 32000: case 44100: case 48000: case 96000: case 192000:
      return true;
    default:
      return false;
  }
}

// The output's gain while the echo path is lost (about -34 dB).
constexpr float kLostPathGain = 0.02f;

int32_t BlockOf(int32_t rate) { return static_cast<int32_t>(rate * 0.01 + 0.5); }

void CloseResamplers(MORVIK_AecmAecInst* inst) {
  for (MORVIK_ulma_resample** r : {&inst->farToAec, &inst->captureToNs, &inst->nsToOutput, &inst->captureToAec,
                                   &inst->nsToAec}) {
    MORVIK_ulma_resample_close(*r);
    *r = nullptr;
  }
}

// Null only when the rates differ and no converter could be made.
bool OpenResampler(MORVIK_ulma_resample** out, int32_t from, int32_t to) {
  *out = nullptr;
  if (from == to) return true;
  *out = MORVIK_ulma_resample_open(from, to);
  return *out != nullptr;
}

void ReleaseAll(MORVIK_AecmAecInst* inst) {
  if (inst->aec != nullptr) MORVIK_ULMA_Aec_Free(inst->aec);
  MORVIK_StartBound_Free(&inst->startBound);
  if (inst->align != nullptr) MORVIK_iAecm_Free(inst->align);
  CloseResamplers(inst);
  MORVIK_EC_Free(inst);
  if (inst->ns != nullptr) MORVIK_ULMA_Ns_Free(inst->ns);
  delete inst;
}

// The coarse reference stands in for the filter's echo estimate over the
// call's first moments: from the filter's first placement at the coarse
// delay for kStartReferenceBlocks blocks (0.5 s at 16 kHz), while the
// filter removes less than 10 dB, in the calls where the reference is the
// louder of the two. The far end it is formed from is the one aligned to the
// filter, which sits a few blocks ahead of the echo. Gating it on how well
// the envelopes still agree at that delay was tried: in an echo-only call
// that likeness falls from 0.9 to 0.55 within 0.1 s of the placement (the
// detector's sums are young), so it let the first syllable's echo through.
// A mid-call search (the detector re-armed) leaves it off: the filter
// there has learnt the room and only moves. So does a first placement found
// over a talking near end (the detector's rule for a far end that starts
// while the near end talks): there the reference took 0.1-0.5 dB more of
// the talker over its first 2 s (0.2-0.6 dB under a far-end onset) for
// 1-2 dB more echo removed in its pauses.
constexpr int32_t kStartReferenceBlocks = 125;

// After a far-end onset over a near talker who spoke first, the filter is
// placed under the talker and removes 5-9 dB of the echo for most of a
// second, and the echo of the talker's short gaps between words (one 20 ms
// frame, the echo 10-20 dB over the talker's level) passes at the talker's
// gain: there the suppressor's echo estimate covers the whole input in
// every band, but its gain rule carries the clean speech of the frame before
// into the gap. For kCoveredFreshMs from the placement it takes such bands
// as echo alone from that frame on (MORVIK_ULMA_Ns_Set_CoveredEchoFresh).
// The far voice from 5 s over a talker, echo removed in the talker's pauses
// over the first second (read at the route's latency): one-tap 16 / 48
// kHz, diffuse 16 / 48 kHz 28.1 / 64.7 / 31.1 / 26.0 -> 31.7 / 64.8 / 35.0
// / 26.8 dB, the talker within 0.03 dB; on other voices, stretches and
// delays (16 more calls) 0-1.8 dB more, the talker within 0.04 dB. Held 0.6
// s it missed the second gap of the test call (+0.3 dB); 2-5 s raised the
// seconds after by 0.3-2.5 dB for up to 0.06 dB more of the talker. With
// half the bands covered instead of two thirds the talker lost up to 0.14
// dB, with any number up to 0.15 dB; counting a band as covered from -0.5
// dB (0.9 of its power, half the bands) met 30 dB on the four test calls
// (35.3 / 65.1 / 40.8 / 30.9 dB) but took up to 0.3 dB of the talker
// elsewhere, from -3 dB up to 2.9 dB.
constexpr int32_t kCoveredFreshMs = 1000;

// The call's first placement at a coarse delay found without a talker, and
// the half second after it.
bool InStartWindow(const MORVIK_AecmAecInst* inst) {
  const MORVIK_AecmCore* core = inst->align->core;
  return inst->aec->placed && inst->aec->placed_blocks < kStartReferenceBlocks && inst->ctx.earlyDelay >= 0 &&
         core->early.quickAllowed != 0 && core->early.overTalker == 0;
}

bool StartReference(MORVIK_AecmAecInst* inst, int32_t aecN, int32_t nsN) {
  const MORVIK_AecmAlignContext& ctx = inst->ctx;
  // The echo's gain is measured from the placement on: before it the far
  // end aligned to the filter does not line up with the echo.
  const bool start = InStartWindow(inst);
  // A filter placed under a talker after the far end's onset gets no
  // reference, but the echo's gain is measured for the start bound.
  const bool measure = start || (inst->aec->placed && ctx.earlyDelay >= 0 && inst->startBound.onset != 0);
  const int32_t lead = measure ? std::max(0, ctx.earlyDelay - ctx.appliedDelay) : -1;
  const bool has = MORVIK_StartEcho_Process(&inst->startEcho, inst->farFrame, inst->captureAec, aecN, lead,
                                            inst->startLow) != 0;
  if (!start || !has || inst->linearOut * 10.0f <= inst->linearIn) return false;
  const int16_t* ref = inst->startLow;
  if (inst->nsRate > inst->aecRate) {
    const int32_t nsBlock = BlockOf(inst->nsRate), aecBlock = BlockOf(inst->aecRate);
    for (int32_t b = 0; b * aecBlock < aecN; ++b)
      MORVIK_Synth_Process(&inst->startSplit, inst->startLow + b * aecBlock, inst->zeros, 32000,
                           inst->startRef + b * nsBlock, nsBlock);
    ref = inst->startRef;
  } else {
    std::memcpy(inst->startRef, ref, sizeof(int16_t) * static_cast<size_t>(nsN));
  }
  float er = 0.0f, ee = 0.0f;
  for (int32_t i = 0; i < nsN; ++i) {
    er += static_cast<float>(inst->startRef[i]) * inst->startRef[i];
    ee += static_cast<float>(inst->echoEst[i]) * inst->echoEst[i];
  }
  return er > ee;
}

}  // namespace

extern "C" {

MORVIK_AecmAecInst* MORVIK_ulma_aec_open(int32_t far_rate, int32_t capture_rate, int32_t output_rate,
                                         int32_t wide_band, int32_t use_fingerprint_delay,
                                         int32_t long_history) {
  MORVIK_ulma_asm_init();
  auto* inst = new (std::nothrow) MORVIK_AecmAecInst{};
  if (inst == nullptr) {
    MORVIK_ADSP_LOG("[AEC] open: out of memory");
    return nullptr;
  }
  if (MORVIK_ULMA_Aec_Creat(&inst->aec) != 0 ||
      MORVIK_iAecm_Create(&inst->align, long_history, use_fingerprint_delay) != 0 ||
      MORVIK_ULMA_Ns_Create(&inst->ns) != 0) {
    MORVIK_ADSP_LOG("[AEC] open: out of memory");
    ReleaseAll(inst);
    return nullptr;
  }
  inst->ctx.aec = inst->aec;
  inst->ctx.ns = inst->ns;
  inst->ctx.fixedDelay = -1;
  inst->ctx.runMode = 1;
  inst->ctx.echoEstimateUse = 1;
  inst->ctx.appliedDelay = inst->ctx.binaryResult = inst->ctx.fingerprintDelay = -5;
  inst->ctx.earlyDelay = -1;
  inst->defaultRunMode = 1;
  inst->nldMode = 1;
  inst->muteArmed = 1;
  MORVIK_EC_InitState(&inst->det);
  MORVIK_SimpleSmoothFlag_SetCoef(&inst->nearSmoother, 10, 25, 0.0f);
  if (MORVIK_Aecmaec_Init(inst, far_rate, capture_rate, output_rate, wide_band, use_fingerprint_delay) != 0) {
    ReleaseAll(inst);
    return nullptr;
  }
  inst->outputGain = 1.0f;
  inst->lostGain = 1.0f;
  inst->specialWorkMode = 4;
  inst->printFlag = 1;
  return inst;
}

int32_t MORVIK_Aecmaec_Init(MORVIK_AecmAecInst* inst, int32_t far_rate, int32_t capture_rate, int32_t output_rate,
                            int32_t wide_band, int32_t use_fingerprint_delay) {
  if (inst == nullptr) return -3;
  if (!SupportedRate(far_rate)) {
    MORVIK_ADSP_LOG("ID=%d:Wrong Ref SampleRateFreq!", inst->id);
    return -2;
  }
  if (!SupportedRate(capture_rate)) {
    MORVIK_ADSP_LOG("ID=%d:Wrong Mic SampleRateFreq!", inst->id);
    return -2;
  }
  if (!SupportedRate(output_rate)) {
    MORVIK_ADSP_LOG("ID=%d:Wrong Out SampleRateFreq!", inst->id);
    return -2;
  }
  if (far_rate == inst->farRate && capture_rate == inst->captureRate && output_rate == inst->outputRate) return 0;
  inst->align->core->useFingerprint = use_fingerprint_delay;
  // Rate plan.
  inst->bandSplit = 0;
  if (far_rate == 8000 || capture_rate == 8000 || output_rate == 8000) {
    inst->aecRate = inst->nsRate = 8000;
  } else {
    inst->aecRate = 16000;
    inst->nsRate = 16000;
    const int32_t m = std::min(capture_rate, output_rate);
    if (capture_rate != 22050 && capture_rate != 24000 && (m == 32000 || m == 44100 || m == 48000) &&
        wide_band >= 1) {
      inst->nsRate = 32000;
      inst->bandSplit = 1;
    }
  }
  CloseResamplers(inst);
  bool ok = OpenResampler(&inst->farToAec, far_rate, inst->aecRate) &&
            OpenResampler(&inst->captureToNs, capture_rate, inst->nsRate) &&
            OpenResampler(&inst->nsToOutput, inst->nsRate, output_rate) &&
            OpenResampler(&inst->nsToAec, inst->nsRate, inst->aecRate);
  if (ok && capture_rate % inst->aecRate != 0) ok = OpenResampler(&inst->captureToAec, capture_rate, inst->aecRate);
  if (!ok) {
    MORVIK_ADSP_LOG("[AEC] ID=%d: resampler open failed", inst->id);
    CloseResamplers(inst);
    return -2;
  }
  MORVIK_ULMA_Aec_Init(inst->aec, 64, 16, inst->aecRate);
  MORVIK_ADSP_LOG("ID=%d:ULMA_Aec_Init,NR_PART= %d", inst->id, 16);
  MORVIK_iAecm_Init(inst->align, inst->aecRate);
  MORVIK_Split_Init(&inst->split[0]);
  MORVIK_Split_Init(&inst->split[1]);
  MORVIK_Split_Init(&inst->startSplit);
  MORVIK_StartEcho_Reset(&inst->startEcho);
  if (MORVIK_StartBound_Init(&inst->startBound, inst->aecRate) != 0) return -1;
  std::memset(inst->highLine, 0, sizeof(inst->highLine));
  if (MORVIK_ULMA_Ns_Init(inst->ns, inst->nsRate, 20) != 0) return -1;
  MORVIK_ULMA_Ns_Set_NRpolicy(inst->ns, 3);
  MORVIK_ULMA_Ns_Set_SceneMode(inst->ns, 0);
  MORVIK_ULMA_Ns_SetTnsWorkMode(inst->ns, 0);
  for (MORVIK_TdVADState* v : {&inst->farVad, &inst->nearVad, &inst->outVad})
    MORVIK_TdVAD_Initial(v, inst->aecRate, 32767.0f);
  inst->farA = 0;
  inst->farBRelease = 6;
  MORVIK_SimpleSmoothFlag_SetCoef(&inst->farASmoother, 50, 3, 0.0f);
  MORVIK_SimpleSmoothFlag_SetCoef(&inst->farBSmoother, 6, 0, 0.0f);
  MORVIK_EC_Reconfigure(inst);
  inst->farActivityCount = 0;
  inst->ctx.delayReady = 0;
  inst->det.ecInvalidPeak = inst->det.echoPeak = -1;
  inst->det.lastEcInvalidPeak = inst->det.lastEchoPeak = -1;
  inst->peakStep = inst->nsRate == 32000 ? 10 : 5;
  inst->farRate = far_rate;
  inst->captureRate = capture_rate;
  inst->outputRate = output_rate;
  return 0;
}

int32_t MORVIK_ulma_aec_far_run(MORVIK_AecmAecInst* inst, const int16_t* samples, int32_t count) {
  if (inst == nullptr || samples == nullptr) return -3;
  if (count < 1) return -5;
  // The converted length is checked before anything is stored, so a refused
  // frame leaves the far-end frame and the converter as they were.
  const int64_t scaled = static_cast<int64_t>(count) * inst->aecRate;
  const int32_t n = static_cast<int32_t>(scaled / inst->farRate);
  const int32_t piece = BlockOf(inst->aecRate);
  if (n > MORVIK_AEC_MAX_AEC_SAMPLES) return -5;
  if (n == 0) return -1;
  if (n % piece != 0 || scaled % inst->farRate != 0) return -5;
  // The far-end frame keeps the latest 20 ms in time order: a 10 ms frame
  // moves the previous one to the front half, so a 20 ms capture call that
  // follows two 10 ms far calls sees both (not a stale second half).
  const int32_t frame = MORVIK_AEC_MAX_AEC_SAMPLES;
  int16_t* dst = inst->farFrame + frame - n;
  std::memmove(inst->farFrame, inst->farFrame + n, sizeof(int16_t) * (frame - n));
  if (inst->farToAec == nullptr) {
    std::memcpy(dst, samples, sizeof(int16_t) * n);
  } else {
    const int32_t got = MORVIK_ulma_resample_run(inst->farToAec, samples, count, inst->farWork);
    if (got < n) std::memset(inst->farWork + std::max(got, 0), 0, sizeof(int16_t) * (n - std::max(got, 0)));
    std::memcpy(dst, inst->farWork, sizeof(int16_t) * n);
  }
  int32_t result = 0;
  for (int32_t p = 0; p < n; p += piece) result = MORVIK_iAecm_BufferFarend(inst->align, dst + p, 0, piece);
  return result;
}

int32_t MORVIK_iAecm_Find(MORVIK_AecmAecInst* inst, const int16_t* nearIn, int16_t* out, int32_t count,
                          int32_t delayMs, int16_t* echoOut, int16_t* farIo) {
  if (inst == nullptr || inst->align == nullptr) return -1;
  MORVIK_AecmWrapper* w = inst->align;
  const bool twoBands = inst->nsRate > inst->aecRate;
  if (twoBands && count > 160) {
    w->errorCode = MORVIK_AECM_BAD_PARAMETER_ERROR;
    return -1;
  }
  const int32_t nsBlock = BlockOf(inst->nsRate);
  const int16_t* low = nearIn;
  int16_t* lowOut = out;
  int16_t* lowEcho = echoOut;
  if (twoBands && nearIn != nullptr) {
    int32_t lc = 0, hc = 0;
    MORVIK_Split_Process(&inst->split[0], nearIn, nsBlock, 32000, inst->lowIn, &lc, inst->highIn, &hc);
    low = inst->lowIn;
    lowOut = inst->lowOut;
    lowEcho = inst->lowEcho;
  }
  const int32_t r = MORVIK_iAecm_FindAligned(w, &inst->ctx, low, lowOut, count, delayMs, lowEcho, farIo,
                                             inst->consumed);
  if (r != 0 && w->errorCode != MORVIK_AECM_BAD_PARAMETER_WARNING) return r;
  if (inst->det.ecInvalid != nullptr || inst->det.echo != nullptr) {
    for (int32_t f = 0; f < count / MORVIK_AECM_FRAME; ++f) {
      std::memcpy(inst->detectorRef + inst->detectorSlot * MORVIK_AECM_FRAME, inst->consumed + f * MORVIK_AECM_FRAME,
                  sizeof(int16_t) * MORVIK_AECM_FRAME);
      inst->detectorSlot = (inst->detectorSlot + 1) & 3;
    }
  }
  if (twoBands && inst->bandSplit == 1) {
    // The high band waits 48 samples to meet the low band's processing delay.
    int16_t* line = inst->highLine;
    std::memcpy(line + MORVIK_AEC_HIGH_DELAY, inst->highIn, sizeof(int16_t) * count);
    MORVIK_Synth_Process(&inst->split[0], lowOut, line, 32000, out, nsBlock);
    MORVIK_Synth_Process(&inst->split[1], lowEcho, inst->zeros, 32000, echoOut, nsBlock);
    std::memmove(line, line + count, sizeof(int16_t) * MORVIK_AEC_HIGH_DELAY);
  }
  return r;
}

int32_t MORVIK_ulma_aec_near_run(MORVIK_AecmAecInst* inst, const int16_t* capture, int32_t count,
                                 int16_t* output, int32_t* output_count, int32_t delay_ms,
                                 int32_t* echo_flag_out, int32_t aec_enable, int32_t ns_enable,
                                 int32_t no_start_mute) {
  // 1. Arguments. Counts are whole 10 ms blocks that fit the buffers; the
  // suppressor takes exactly its 20 ms frame.
  if (inst == nullptr || capture == nullptr || output == nullptr || output_count == nullptr) return -3;
  if (inst->align == nullptr || inst->align->core == nullptr || inst->aec == nullptr || inst->ns == nullptr)
    return -3;
  if (count < 1) return -5;
  const int32_t capBlock = BlockOf(inst->captureRate), aecBlock = BlockOf(inst->aecRate),
                nsBlock = BlockOf(inst->nsRate);
  if (count % capBlock != 0) return -5;
  const int32_t blocks = count / capBlock;
  const int32_t nsN = blocks * nsBlock, aecN = blocks * aecBlock;
  if (nsN > MORVIK_AEC_MAX_NS_SAMPLES || aecN > MORVIK_AEC_MAX_AEC_SAMPLES) return -5;
  // 2, 6.
  int32_t ecOn = inst->ctx.runMode != 0 ? aec_enable : 0;
  if (inst->transparentMode != 0 && inst->ctx.hardware3A) ecOn = 0;
  const int32_t aecRun = (ecOn && inst->specialWorkMode != 3) ? 1 : 0;
  const int32_t use = inst->ctx.echoEstimateUse != 0 ? aecRun : 0;
  if ((use == 1 || ns_enable) && nsN != 2 * nsBlock) return -5;
  inst->ecOn = ecOn;
  inst->det.hw3aScore = 0.0f;
  // 3.
  MORVIK_ULMA_Ns_Set_OnlyNs(inst->ns, ecOn < 1);
  MORVIK_ULMA_Ns_EnableSupressStationaryNoise(inst->ns, static_cast<uint32_t>(ns_enable));
  // 4. Suppressor input at the NS rate.
  if (inst->captureToNs != nullptr) {
    const int32_t got = MORVIK_ulma_resample_run(inst->captureToNs, capture, count, inst->nsIn);
    if (got < nsN) std::memset(inst->nsIn + std::max(got, 0), 0, sizeof(int16_t) * (nsN - std::max(got, 0)));
  } else {
    std::memcpy(inst->nsIn, capture, sizeof(int16_t) * nsN);
  }
  // 5. Echo-path input at the AEC rate.
  const int16_t* aecIn = inst->captureAec;
  if (inst->captureRate == inst->aecRate) {
    std::memcpy(inst->captureAec, capture, sizeof(int16_t) * aecN);
  } else if (inst->captureRate % inst->aecRate == 0) {
    const int32_t k = inst->captureRate / inst->aecRate;
    for (int32_t i = 0; i < aecN; ++i) inst->captureAec[i] = capture[i * k];
  } else {
    const int32_t got = MORVIK_ulma_resample_run(inst->captureToAec, capture, count, inst->captureAec);
    if (got < aecN)
      std::memset(inst->captureAec + std::max(got, 0), 0, sizeof(int16_t) * (aecN - std::max(got, 0)));
  }
  // 7. Per 10 ms block.
  MORVIK_ULMA_Aec* aec = inst->aec;
  for (int32_t b = 0; b < blocks; ++b) {
    inst->nearFlag = MORVIK_TdVAD_ProcessShort(&inst->nearVad, aecIn + b * aecBlock, aecBlock);
    if (aecRun) {
      const int32_t r = MORVIK_iAecm_Find(inst, inst->nsIn + b * nsBlock, inst->cancelled + b * nsBlock, aecBlock,
                                          delay_ms, inst->echoEst + b * nsBlock, inst->farFrame + b * aecBlock);
      if (r != 0) return r;
      inst->det.hw3aScore = std::max(inst->det.hw3aScore, inst->ctx.maxSimilarity);
    }
    aec->far_active = MORVIK_TdVAD_ProcessShort3(&inst->farVad, inst->farFrame + b * aecBlock, aecBlock);
    inst->farActivityCount += inst->farVad.frame_decision;
    aec->far_total += aec->far_active;
    if (aec->far_total > 100) {
      aec->far_total = 101;
      aec->startup = 0;
      aec->start_mute = 0;
    } else {
      aec->startup = 1;
    }
  }
  // 8.
  if (!aecRun) std::memcpy(inst->detectorRef, inst->farFrame, sizeof(inst->detectorRef));
  // 9.
  const int32_t farDecision = inst->farVad.frame_decision;
  inst->farA = MORVIK_SimpleSmoothFlag_UpdateFlag(&inst->farASmoother, farDecision);
  inst->farB = MORVIK_SimpleSmoothFlag_UpdateFlag(&inst->farBSmoother, farDecision);
  if (farDecision == 1 && inst->hang == 0) {
    inst->hang = 19;
  } else if (inst->hang > 0) {
    inst->hang -= 1;
  }
  aec->hang = inst->hang;
  // 10. A linear stage whose output is louder than the capture over the
  // last ~60 ms removes no echo: it adds what it fitted to the near end (with
  // no echo path, a far-end-shaped signal). The suppressor then takes the
  // capture itself, with no echo estimate: the capture as late as the linear
  // stage's output (that output plus its echo estimate). The raw capture runs
  // ahead of it by the stage's re-blocking, and every change between the two
  // would step the near end's phase (a click, and a tone's window spoiled).
  bool linearAdds = false;
  if (aecRun) {
    float in = 0.0f, outE = 0.0f;
    for (int32_t i = 0; i < nsN; ++i) {
      in += static_cast<float>(inst->nsIn[i]) * inst->nsIn[i];
      outE += static_cast<float>(inst->cancelled[i]) * inst->cancelled[i];
    }
    inst->linearBlockIn = in / static_cast<float>(nsN);
    inst->linearBlockOut = outE / static_cast<float>(nsN);
    inst->linearIn = 0.7f * inst->linearIn + 0.3f * in;
    inst->linearOut = 0.7f * inst->linearOut + 0.3f * outE;
    linearAdds = inst->linearOut > 1.26f * inst->linearIn + static_cast<float>(nsN);
  } else {
    // No linear stage: what follows gets the capture as it came.
    float in = 0.0f;
    for (int32_t i = 0; i < nsN; ++i) in += static_cast<float>(inst->nsIn[i]) * inst->nsIn[i];
    inst->linearBlockIn = inst->linearBlockOut = in / static_cast<float>(nsN);
  }
  if (linearAdds) {
    for (int32_t i = 0; i < nsN; ++i) {
      const int32_t x = static_cast<int32_t>(inst->cancelled[i]) + inst->echoEst[i];
      inst->alignedCapture[i] = static_cast<int16_t>(std::clamp(x, -32768, 32767));
    }
  }
  const int16_t* supIn = !aecRun ? inst->nsIn : linearAdds ? inst->alignedCapture : inst->cancelled;
  const bool startRef = aecRun && StartReference(inst, aecN, nsN);
  const int16_t* echoRef = (inst->ctx.echoEstimateUse != 0 && aecRun && !linearAdds)
                               ? (startRef ? inst->startRef : inst->echoEst)
                               : nullptr;
  if (inst->ctx.echoEstimateUse == 2) inst->hang = aec->hang = 0;
  // 11. Non-linear detection once a delay is known.
  uint32_t nld = 0;
  // A coarse early delay is found only where the capture follows the far
  // end (an echo path), so the residual-echo stage starts with it.
  if (inst->ctx.delayReady || (inst->ctx.binaryResult >= 1 && inst->nsEchoCount >= 10) ||
      inst->ctx.earlyDelay >= 0) {
    nld = static_cast<uint32_t>(inst->nldMode);
  } else {
    inst->hang = aec->hang = 0;
  }
  if (aec->level == 3 || aec->level == 4) {
    nld = 0;
    inst->hang = aec->hang = 0;
  }
  MORVIK_ULMA_Ns_EnableNLD(inst->ns, nld);
  int32_t capBands = 0;
  if (aecRun) {
    // Armed again at a far-end onset over a talker, the bound stays through
    // the placement, and the filter's 10 dB count only once it is placed (a
    // talker's capture alone can come out of the unplaced filter 10 dB
    // lower).
    // Nor does a filter restarted mid-call count before it is placed again:
    // the capture runs ahead of the linear stage's output, so the first
    // block of an echo after a silent stretch (the playout back after a
    // pause) reads 10 dB over it, and the bound ended there let the echo's
    // first 0.1-0.2 s through (0.2 s playout pause, other voice at 48 kHz:
    // 16 dB removed over the first half second against 64 at a call's
    // start).
    if (aec->placed) inst->restartUnplaced = 0;
    if ((inst->linearOut * 10.0f <= inst->linearIn &&
         (aec->placed || (inst->startBound.onset == 0 && inst->restartUnplaced == 0))) ||
        (aec->placed && !InStartWindow(inst) && inst->startBound.onset == 0))
      MORVIK_StartBound_Release(&inst->startBound);
    MORVIK_StartBound_SetCoarsePlacement(&inst->startBound, inst->ctx.earlyDelay >= 0 ? 1 : 0);
    MORVIK_StartBound_SetFilterRemoval(&inst->startBound, inst->linearBlockIn, inst->linearBlockOut);
    // A first placement after a far-end onset in a talker's pause holds the
    // suppressor's widest estimate for half a second, over the talker's
    // next syllables; the bound armed at that onset holds the pause's echo
    // there already. Without the hold the talker kept over the second after
    // such an onset at 48 kHz (diffuse room) rose from -13.2 to -7.1 dB, the
    // echo removed in its pauses the same.
    if (aec->placed && inst->startBound.onset != 0 && inst->startBound.pauseOnset != 0 &&
        inst->startBound.placedBlocks == 0)
      MORVIK_ULMA_Ns_End_DelayHold(inst->ns);
    if (aec->placed && inst->startBound.onset != 0 && inst->startBound.doubleTalk == 0 &&
        inst->startBound.pauseOnset == 0 && inst->startBound.placedBlocks == 0)
      inst->coveredFreshMs = kCoveredFreshMs;
    MORVIK_StartBound_SetReference(&inst->startBound, inst->startLow);
    capBands = MORVIK_StartBound_Process(&inst->startBound, inst->farFrame, inst->captureAec, aecN, aec->placed,
                                         linearAdds ? 1 : 0, inst->startEcho.gain2);
  }
  MORVIK_ULMA_Ns_Set_StartCap(inst->ns, inst->startBound.cap, capBands, MORVIK_START_BOUND_BAND_HZ);
  if (!aecRun) inst->coveredFreshMs = 0;
  MORVIK_ULMA_Ns_Set_CoveredEchoFresh(inst->ns, inst->coveredFreshMs > 0 ? 1 : 0);
  if (inst->coveredFreshMs > 0) inst->coveredFreshMs -= std::max<int32_t>(1, nsN * 1000 / inst->nsRate);
  // 12. Suppression.
  const int16_t* out = supIn;
  if (use == 1 || ns_enable) {
    if (inst->leakEchoMode >= 1) inst->nearSmoothed = MORVIK_SimpleSmoothFlag_UpdateFlag(&inst->nearSmoother, inst->nearFlag);
    MORVIK_ULMA_Ns_Set_EchoFlag(inst->ns, static_cast<uint32_t>(inst->farB), static_cast<uint32_t>(aec->hang),
                                static_cast<uint32_t>(inst->nearFlag), static_cast<uint32_t>(inst->nearSmoothed),
                                static_cast<uint32_t>(inst->farA));
    if (aec->level == 4 && ns_enable == 0) {
      std::memcpy(inst->nsOut, supIn, sizeof(int16_t) * nsN);
    } else {
      int32_t flag = 0;
      MORVIK_ULMA_Ns_ProcessEcho(inst->ns, supIn, echoRef, inst->nsOut, static_cast<int16_t>(nsN), &flag);
      inst->nsEchoIndication = flag;
      if (flag != 0) inst->nsEchoCount += 1;
    }
    // Start mute: the first second of far-end talk is not let through while
    // the filter has not converged yet.
    if (use == 1 && aec->start_mute && aec->far_active && inst->leakEchoMode == 0 && inst->transparentMode == 0 &&
        no_start_mute == 0 && inst->headset == 0) {
      std::memset(inst->nsOut, 0, sizeof(int16_t) * nsN);
      if (inst->muteArmed && (inst->id == 0 || inst->id == 1)) {
        MORVIK_ADSP_LOG("ID=%d:EC:mute data 1 second to avoid echo remained at the begining of each communication.",
                        inst->id);
        inst->muteArmed = 0;
      }
    }
    // A filter that removed echo and now lets a loud capture through louder
    // still has lost the echo path (its delay stepped): until it stops adding
    // what comes through while the far end talks is that echo, which
    // the suppressor, given no estimate that matches it, would pass. It is
    // taken down instead, faded across the call's samples. The fade ends
    // with the first call whose linear output is no louder than its capture:
    // the filter no longer adds to the echo, and a near talker over it would
    // otherwise stay down for the rest of the core's mark.
    if (inst->ctx.echoPathLost == 0)
      inst->lostFadeDone = 0;
    else if (use == 1 && inst->linearBlockOut <= inst->linearBlockIn)
      inst->lostFadeDone = 1;
    const bool lost = use == 1 && inst->ctx.echoPathLost != 0 && inst->lostFadeDone == 0 && inst->hang > 0 &&
                      inst->leakEchoMode == 0 && inst->transparentMode == 0 && inst->headset == 0;
    const float lostTarget = lost ? kLostPathGain : 1.0f;
    MORVIK_gain_ramp(inst->nsOut, nsN, nsN, inst->lostGain, lostTarget);
    inst->lostGain = lostTarget;
    const int16_t peak = MORVIK_EC_GetMaxAbs(inst->nsOut, nsN, inst->peakStep);
    if (peak > inst->peaks[inst->periodIndex]) inst->peaks[inst->periodIndex] = peak;
    out = inst->nsOut;
  }
  // 13.
  if (inst->howling) {
    int16_t* target = aecRun ? inst->cancelled : inst->nsIn;
    MORVIK_ULMA_Ns_AfcProcess(inst->ns, target, target, nsN);
    out = target;
  }
  // 14.
  if (inst->id != 0) {
    inst->det.hw3aState = -1;
    inst->det.simplexFlag = 0;
  } else {
    MORVIK_EC_DetectAll(inst, out, nsN);
  }
  // 15.
  const int32_t outN = static_cast<int32_t>(static_cast<int64_t>(nsN) * inst->outputRate / inst->nsRate);
  if (inst->nsToOutput != nullptr) {
    const int32_t got = MORVIK_ulma_resample_run(inst->nsToOutput, out, nsN, output);
    if (got < outN) std::memset(output + std::max(got, 0), 0, sizeof(int16_t) * (outN - std::max(got, 0)));
  } else {
    std::memmove(output, out, sizeof(int16_t) * nsN);
  }
  *output_count = outN;
  if (echo_flag_out != nullptr) *echo_flag_out = inst->nsEchoIndication;
  // 16. Period statistics.
  if (++inst->callCounter >= 100) {
    inst->callCounter = 0;
    inst->periodIndex += 1;
    inst->det.lastEcInvalidPeak = inst->det.ecInvalidPeak;
    inst->det.lastEchoPeak = inst->det.echoPeak;
    inst->det.ecInvalidPeak = inst->det.echoPeak = -1;
    if (inst->periodIndex >= 5) {
      inst->periodIndex = 0;
      if (inst->printFlag)
        MORVIK_ADSP_LOG("ecns%d-Out:%d,%d,%d,%d,%d, level:%d\n", inst->id, inst->peaks[0], inst->peaks[1],
                        inst->peaks[2], inst->peaks[3], inst->peaks[4], aec->level);
      std::memset(inst->peaks, 0, sizeof(inst->peaks));
    }
  }
  return 0;
}

int32_t MORVIK_ulma_aec_query(MORVIK_AecmAecInst* inst, int32_t id, void* result) {
  if (inst == nullptr || result == nullptr) return -1;
  if (id == 500) {
    *static_cast<void**>(result) = inst->ns;
    return 0;
  }
  if (id == 501) {
    *static_cast<int16_t**>(result) = MORVIK_ULMA_Get_ProcessOutNoRNN(inst->ns);
    return 0;
  }
  return -1;
}

int32_t MORVIK_ulma_aec_reset(MORVIK_AecmAecInst* inst) {
  if (inst == nullptr) return -1;
  MORVIK_iAecm_Reset(inst->align);
  MORVIK_Aec_Set_SpeakerSwitch(inst->aec);
  MORVIK_Aec_set_reset_flag(inst->aec);
  // The filter starts from nothing, so its start protections must arm again
  // as at the call's open. Left at their mark from the first placement (a
  // reset mid-call: the playout stopped while the capture went on), the
  // start step, the start window's reference and the gain control's
  // withheld lift never came back, and the echo after the playout returned
  // passed 10-15 dB down for the whole second after (the filter relearning
  // at its slow step) where a fresh call removes 25-75 dB.
  MORVIK_Aec_RearmStart(inst->aec);
  inst->restartUnplaced = 1;
  MORVIK_ULMA_Ns_Set_SpeakerSwitch(inst->ns);
  MORVIK_iAecm_clean_farend(inst->align);
  inst->farVad.loud_frames = 0;
  inst->farVad.quiet_frames = 0;
  inst->ctx.appliedDelay = inst->ctx.binaryResult = inst->ctx.fingerprintDelay = -5;
  inst->ctx.earlyDelay = -1;
  inst->ctx.delayReady = 0;
  inst->det.simplexCounter = 0;
  inst->det.simplexFlag = 0;
  inst->muteArmed = 1;
  inst->nsEchoCount = 0;
  inst->linearIn = inst->linearOut = 0.0f;
  MORVIK_Split_Init(&inst->startSplit);
  MORVIK_StartEcho_Reset(&inst->startEcho);
  MORVIK_StartBound_Reset(&inst->startBound);
  inst->ctx.echoPathLost = 0;
  inst->lostGain = 1.0f;
  inst->lostFadeDone = 0;
  inst->coveredFreshMs = 0;
  inst->linearBlockIn = inst->linearBlockOut = 0.0f;
  MORVIK_ADSP_LOG("ID=%d:[AEC] run ulma_aec_reset!", inst->id);
  return 0;
}

void MORVIK_ulma_aec_close(MORVIK_AecmAecInst* inst) {
  if (inst == nullptr) return;
  ReleaseAll(inst);
}

}  // extern "C"
