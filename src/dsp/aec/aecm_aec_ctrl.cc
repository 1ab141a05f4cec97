// Command and reader table of the echo canceller front.
#include <cmath>

#include "dsp/aec/aecm_aec.h"
#include "dsp/aec/ec_detect.h"
#include "dsp/base/adsp_log.h"
#include "dsp/ns/ns_interface.h"

namespace {

// Ids listed here belong wholly to the suppressor: the dispatcher hands them on with the caller's
// argument untouched and keeps no copy in the front. An id the front must also remember, such as
// 29, 47 or 67, has its own case in the dispatcher instead, because a listed id never reaches that
// switch.
bool ForwardedToSuppressor(int32_t id) {
  switch (id) {
    case 8: case 9: case 10: case 11: case 12: case 30: case 31: case 34: case 35: case 36: case 38: case 39:
    case 40: case 46: case 48: case 53: case 55: case 56: case 58: case 59: case 60: case 61: case 62: case 63:
    case 64: case 223: case 229: case 230: case 231: case 232: case 233: case 303: case 308: case 309: case 319:
    case 320: case 321: case 325:
      return true;
    default:
      return false;
  }
}

// Forces the run mode and sets runModeFixed, after which SetHeadset no longer touches the mode.
// Values above 4 are only logged.
void SetRunMode(MORVIK_AecmAecInst* inst, int32_t v) {
  if (v > 4) {
    MORVIK_ADSP_LOG("ID=%d:SET_AECNS_EC_INTERNAL_RUN_MODE:%d\n", inst->id, v);
    return;
  }
  // Entering mode 1 from another mode restarts the canceller. The fields are written after the
  // reset, so they hold whatever the reset does to them. Asking for 1 while already in 1 takes the
  // other branch and keeps the running state.
  if (v == 1 && inst->ctx.runMode != 1) {
    MORVIK_ulma_aec_reset(inst);
    inst->runModeFixed = 1;
    inst->ctx.runMode = inst->defaultRunMode = 1;
  } else {
    inst->ctx.runMode = inst->defaultRunMode = v;
    inst->runModeFixed = 1;
    // Only 3 and 4 also select a block canceller level; the other modes leave the level as it was.
    if (v == 3 || v == 4) inst->aec->level = v;
  }
  MORVIK_ADSP_LOG("ID=%d:SET_AECNS_EC_INTERNAL_RUN_MODE:%d\n", inst->id, v);
}

// Derives run mode and NLD from the headset value, starting from the defaults each time, so
// nothing carries over from the previous headset. With hardware3A set and a default mode of 1,
// value 2 gives mode 0 and NLD 0; going back to 0 restores mode 1 and the stored nldMode. An
// unchanged value returns early.
void SetHeadset(MORVIK_AecmAecInst* inst, int32_t v) {
  if (inst->ns == nullptr || v == inst->headset) return;
  MORVIK_ADSP_LOG("ID=%d:HeadsetOn:%d \n", inst->id, v);
  inst->headset = v;
  if (inst->runModeFixed == 0) {
    const int32_t old = inst->ctx.runMode;
    // A local copy, so switching NLD off for a headset does not lose the setting made by command
    // 27.
    int32_t nld = inst->nldMode;
    inst->ctx.runMode = inst->defaultRunMode;
    if (v == 2) {
      if (inst->ctx.hardware3A) inst->ctx.runMode = nld = 0;
    } else if (v == 1) {
      nld = 0;
      if (inst->ctx.hardware3A) inst->ctx.runMode = 0;
    }
    MORVIK_ULMA_Ns_EnableNLD(inst->ns, static_cast<uint32_t>(nld));
    MORVIK_ADSP_LOG("ID=%d:Due to set HeadsetOn:InternalEcRunMode:%d->%d,(default)%d\n", inst->id, old,
                    inst->ctx.runMode, inst->defaultRunMode);
    MORVIK_ADSP_LOG("ID=%d:Due to set HeadsetOn:NLD_mode:%d\n", inst->id, nld);
    // Compares the final mode with the one before the call, so only a real change into mode 1
    // resets.
    if (inst->ctx.runMode != old && inst->ctx.runMode == 1) {
      MORVIK_ulma_aec_reset(inst);
      MORVIK_ADSP_LOG("ID=%d:Due to set HeadsetOn:ulma_aec_reset\n", inst->id);
    }
  }
  MORVIK_ULMA_Ns_Set_HeadsetOn(inst->ns, static_cast<uint32_t>(v));
}

// Reader ids; false when id is not one.
bool Read(MORVIK_AecmAecInst* inst, int32_t id, void* arg) {
  int32_t* out = static_cast<int32_t*>(arg);
  const MORVIK_EcDetectors& d = inst->det;
  switch (id) {
    case 152: *out = inst->ctx.appliedDelay; return true;
    case 154: *out = inst->ctx.binaryResult; return true;
    case 155: *out = inst->ctx.fingerprintDelay; return true;
    case 156: *out = d.lastEcInvalidPeak; return true;
    case 157: *out = d.ecInvalidFlag; return true;
    case 158: *out = d.detectorDelay; return true;
    case 159: *out = d.ecInvalidEvents; return true;
    case 160: *out = d.lastEchoPeak; return true;
    case 161: *out = d.echoBlocks; return true;
    // Packs two values: headset 2 with state 1 reads 21, and state -1 reads 19.
    case 163: *out = inst->headset * 10 + d.hw3aState; return true;
    case 225: *out = inst->ns ? static_cast<int32_t>(MORVIK_ULMA_Ns_Get_LSTM_Better_Duration(inst->ns)) : 0; return true;
    case 226: *static_cast<float*>(arg) = inst->ns ? MORVIK_ULMA_Ns_Get_LSTM_Better_Ratio(inst->ns) : 0.0f; return true;
    case 227: *out = 0; return true;
    case 228: *static_cast<float*>(arg) = static_cast<float>(MORVIK_ULMA_Ns_Get_ValforTest(inst->ns)); return true;
    case 310: *out = d.echoLeakCount; return true;
    case 311: *out = d.above065; return true;
    case 312: *out = d.simplexFlag; return true;
    case 313: *out = d.midEvents; return true;
    // Whole-number mean, truncated: a sum of 7 over 2 counts reads 3. The count check also
    // prevents a division by zero.
    case 317: *out = (d.hw3aSum >= 1 && d.hw3aCount > 0) ? d.hw3aSum / d.hw3aCount : 0; return true;
    case 318: *out = inst->ctx.runMode; return true;
    default: return false;
  }
}

}  // namespace

extern "C" {

// Tries readers first, then forwarded ids, then the front's own commands. Readers must precede the
// load of v, since their argument is an output the caller need not have filled.
int32_t MORVIK_ulma_aec_ctrl(MORVIK_AecmAecInst* inst, int32_t id, void* argument) {
  if (inst == nullptr || argument == nullptr || id < 5 || id > 607) return -1;
  if (Read(inst, id, argument)) return 0;
  if (ForwardedToSuppressor(id)) return MORVIK_ulma_ns_ctrl(inst->ns, id, argument) == 0 ? 0 : -1;
  const int32_t v = *static_cast<const int32_t*>(argument);
  switch (id) {
    case 5:
      inst->leakEchoMode = v;
      inst->farBRelease = v > 0 ? 30 : 6;
      MORVIK_SimpleSmoothFlag_SetCoef(&inst->farBSmoother, inst->farBRelease, 0, 0.0f);
      MORVIK_ADSP_LOG("SET_LSTM_LEAKECHO_MODE:%d ", v);
      return 0;
    // Other values are ignored yet still return 0. SetHeadset looks at this flag only when the
    // headset value changes, so send 6 before 37.
    case 6:
      if (v == 0 || v == 1) {
        inst->ctx.hardware3A = v;
        MORVIK_ULMA_Ns_set_HW3A(inst->ns, static_cast<uint32_t>(v));
        MORVIK_ADSP_LOG("ID=%d:SET_HW3A_FLAG %d", inst->id, v);
      }
      return 0;
    case 7:
      // Takes effect only when the suppressor's output needs no rate conversion; otherwise the
      // command is dropped with result 0.
      if (inst->outputRate == inst->nsRate) MORVIK_ULMA_Ns_set_DetectNoisy(inst->ns, static_cast<uint32_t>(v));
      return 0;
    case 19: MORVIK_EC_SetEchoDetectMode(inst, v); return 0;
    case 27:
      if (v >= 0 && v <= 2) {
        inst->nldMode = v;
        MORVIK_ULMA_Ns_EnableNLD(inst->ns, static_cast<uint32_t>(v));
      }
      MORVIK_ADSP_LOG("ID=%d:ns nld_mode=%d", inst->id, v);
      return 0;
    case 28:
    case 607:
      inst->id = v;
      MORVIK_ULMA_Ns_Set_IdName(inst->ns, static_cast<uint32_t>(v));
      return 0;
    case 29:
      if (v < 4) {
        inst->transparentMode = v;
        // Unlike the forwarded ids, the suppressor's result is not passed back here.
        MORVIK_ulma_ns_ctrl(inst->ns, 29, argument);
      }
      MORVIK_ADSP_LOG("ID=%d:SET_AECNS_TRANSPARENT_MODE:%d\n", inst->id, v);
      return 0;
    case 37: SetHeadset(inst, v); return 0;
    case 41:
      inst->hw3aDetect = v;
      MORVIK_ADSP_LOG("ID=%d:Enable HW3A detect:%d\n", inst->id, v);
      return 0;
    case 42: SetRunMode(inst, v); return 0;
    case 47:
      inst->cmd47 = v;
      MORVIK_ulma_ns_ctrl(inst->ns, 47, argument);
      return 0;
    case 49:
      inst->specialWorkMode = v;
      MORVIK_ULMA_Ns_set_SpecialWorkMode(inst->ns, static_cast<uint32_t>(v));
      return 0;
    // Restarts the counts behind readers 159, 161 and 310 to 313; the last peaks (156, 160) stay.
    // The suppressor then gets the same command.
    case 50:
      inst->det.ecInvalidEvents = inst->det.midEvents = 0;
      inst->det.echoBlocks = inst->det.above065 = 0;
      inst->det.echoLeakCount = 0;
      inst->det.simplexFlag = 0;
      MORVIK_ulma_ns_ctrl(inst->ns, 50, argument);
      return 0;
    // Divides by four, rounding down: 120 is stored as 30, 43 as 10.
    case 52: inst->ctx.fixedDelay = v >> 2; return 0;
    case 54: inst->cmd54 = v; return 0;
    case 604: inst->cmd604 = v; return 0;
    case 605: inst->cmd605 = v; return 0;
    case 57: MORVIK_EC_SetEcInvalidMode(inst, v); return 0;
    case 65:
      if (v <= 2) MORVIK_ULMA_Ns_EnableBandwidthDetect(inst->ns, v);
      return 0;
    case 66: inst->ctx.echoEstimateUse = v; return 0;
    case 67:
      inst->printFlag = v;
      MORVIK_ulma_ns_ctrl(inst->ns, 67, argument);
      MORVIK_ADSP_LOG("ID=%d:print_data_log=%d", inst->id, v);
      return 0;
    case 600:
      if (inst->ns != nullptr) {
        inst->howling = v;
        MORVIK_ULMA_Ns_Set_Howling(inst->ns, static_cast<uint32_t>(v));
        MORVIK_ADSP_LOG("ID=%d:howling flag %d\n", inst->id, v);
      }
      return 0;
    // Accepted without effect, so callers get 0 and not the -1 of an unknown id.
    case 602:
    case 603:
      return 0;
    case 606:
      // Reads the argument's bits as a float in decibels and stores a linear amplitude factor: 0
      // gives 1.0, 20 gives 10.0, -6 about 0.5. The integer v means nothing for this id.
      inst->outputGain = std::pow(10.0f, *static_cast<const float*>(argument) / 20.0f);
      return 0;
    default:
      return -1;
  }
}

}  // extern "C"
