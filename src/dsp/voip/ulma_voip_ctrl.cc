// The VoIP engine's control entry: integer command ids that set the engine's
// switches and values, open the 16 kHz neural stages, answer queries, or are
// passed unchanged to the echo canceller or the AGC. Runs on the engine's
// thread between blocks.
#include <cmath>
#include <cstring>

#include "dsp/ns/ns_interface.h"
#include "dsp/voip/ulma_voip_internal.h"

namespace {

bool In(int32_t id, int32_t lo, int32_t hi) { return id >= lo && id <= hi; }

// Ids listed here or in PassedToAgc are handled before Set and Query run, so a case added there
// for one of them would never be reached. The two lists and the case labels share no id at
// present.
bool PassedToEchoCanceller(int32_t id) {
  return id == 6 || In(id, 8, 12) || id == 27 || In(id, 29, 31) || In(id, 34, 36) || In(id, 38, 40) ||
         id == 42 || id == 46 || id == 48 || In(id, 52, 67) || id == 152 || In(id, 154, 161) || id == 163 ||
         id == 223 || In(id, 225, 233) || id == 303 || In(id, 308, 313) || In(id, 317, 321) || id == 325;
}

bool PassedToAgc(int32_t id) {
  return id == 1 || id == 2 || id == 26 || id == 33 || In(id, 43, 45) || In(id, 206, 208) || In(id, 214, 218) ||
         id == 222 || id == 224 || id == 323;
}

// Keeps an owned copy of a model path (the caller's string may go away
// before the model is opened). A path that does not fit is refused.
void StorePath(char* slot, const void* argument, const char* what) {
  const char* path = static_cast<const char*>(argument);
  // The length search is bounded, so a string with no terminator within MORVIK_VOIP_PATH_SIZE
  // bytes is refused. A refused path leaves the earlier one in the slot.
  const size_t len = strnlen(path, MORVIK_VOIP_PATH_SIZE);
  if (len >= MORVIK_VOIP_PATH_SIZE) {
    MORVIK_VOIP_LOG("%s is too long, ignored", what);
    return;
  }
  // The extra byte is the terminator, which fits because len is below the slot size here.
  std::memcpy(slot, path, len + 1);
  MORVIK_VOIP_LOG("%s = %s", what, slot);
}

// The model is opened on the change from 0 to 1, so command 51 must store the path first. If the
// open fails, micOffOn still becomes 1 while micOffOpen stays 0: capture then skips the stage, and
// another 1 does not retry until a 0 has been sent.
void SetMicOff(MORVIK_ulma_voip* v, int32_t value, void* argument) {
  if (value == 1 && v->micOffOn == 0) {
    MORVIK_ulma_nn_ns_close(v->micOffModel);
    v->micOffModel = MORVIK_ulma_lite_gru_micoff_open(16000, v->micOffPath);
    v->micOffOpen = v->micOffModel != nullptr ? 1 : 0;
  } else if (value == 0 && v->micOffOn == 1) {
    MORVIK_ulma_nn_ns_close(v->micOffModel);
    // MORVIK_ulma_voip_close closes this pointer again, so it must not keep pointing at the closed
    // model.
    v->micOffModel = nullptr;
    v->micOffOpen = 0;
  }
  if (value == 0 || value == 1) {
    v->micOffOn = value;
    MORVIK_ulma_agc_ctrl(v->agc, 32, &v->micOffOn);
    if (v->aec != nullptr) MORVIK_ulma_aec_ctrl(v->aec, 7, argument);
  }
  MORVIK_VOIP_LOG("spk enable %s", value != 0 ? "Y" : "N");
}

// Follows the same pattern as SetMicOff: the path from command 68 is read when the switch goes
// from 0 to 1, and capture needs both howlingOn equal to 1 and howlingOpen set.
void SetHowling(MORVIK_ulma_voip* v, int32_t value) {
  if (value == 1 && v->howlingOn == 0) {
    MORVIK_ulma_lite_gru_howling_close(v->howlingModel);
    v->howlingModel = MORVIK_ulma_lite_gru_howling_open(16000, v->howlingPath);
    v->howlingOpen = v->howlingModel != nullptr ? 1 : 0;
  } else if (value == 0 && v->howlingOn == 1) {
    MORVIK_ulma_lite_gru_howling_close(v->howlingModel);
    v->howlingModel = nullptr;
    v->howlingOpen = 0;
  }
  v->howlingOn = value;
}

// A copy of the value handed to the echo canceller when it lies in [lo, hi].
void ForwardCopy(MORVIK_ulma_voip* v, int32_t id, int32_t value, int32_t lo, int32_t hi, int32_t* copy) {
  *copy = value;
  // The copy is filled even for a value outside the range, so the caller can log it although
  // nothing was forwarded.
  if (value >= lo && value <= hi && v->aec != nullptr) MORVIK_ulma_aec_ctrl(v->aec, id, copy);
}

// Commands that set the engine's state. -2 when the id is not one of them.
int32_t Set(MORVIK_ulma_voip* v, int32_t id, void* argument) {
  // Paths are strings, possibly shorter than an int.
  if (id == 51) return StorePath(v->micOffPath, argument, "liteGRU_micoff_file"), 0;
  // The comma expression returns 0 even when StorePath refuses the path; the log line is the sole
  // sign of that.
  if (id == 68) return StorePath(v->howlingPath, argument, "liteGRU_howling_file"), 0;
  // This read happens before the id is known to be a setting, so a query's argument must also
  // point to at least four readable bytes.
  const int32_t value = *static_cast<const int32_t*>(argument);
  int32_t copy = 0;
  switch (id) {
    // Capture reloads its counter from this at the next positive voice decision and counts down
    // through zero. With 50, the voice flag stays 1 for 51 blocks including the deciding one,
    // about 1 s.
    case 3: v->hangLength = value; return 0;
    case 4: return v->ns != nullptr ? (MORVIK_ULMA_Ns_Set_Bluetooth_Model(v->ns, value), 0) : -1;
    case 5:
      // Cleared first, so an out-of-range value or one the suppressor refuses leaves mode 0 stored
      // and the echo canceller is not told.
      v->leakEchoMode = 0;
      if (value >= 0 && value <= 2 && MORVIK_ULMA_Ns_Set_LeakEcho_Mode(v->ns, value) == 0) {
        v->leakEchoMode = value;
        copy = value;
        MORVIK_ulma_aec_ctrl(v->aec, 5, &copy);
      }
      return 0;
    case 7:
      if ((value == 0 || value == 1) && v->aec != nullptr) {
        MORVIK_ulma_aec_ctrl(v->aec, 7, argument);
      } else {
        MORVIK_VOIP_LOG("DNE_flag is out of range or p_aec is NULL!");
      }
      return 0;
    case 13:
      v->noiseWarning = 0;
      MORVIK_ulma_agc_ctrl(v->agc, 13, &v->noiseWarning);
      if (v->aec != nullptr) MORVIK_ulma_aec_ctrl(v->aec, 7, argument);
      MORVIK_VOIP_LOG("hardcode close nw:%d", v->noiseWarning);
      return 0;
    case 14:
      if (value == 0 || value == 1) v->aecLastFlag = value;
      return 0;
    case 15:
      if (value == 0 || value == 1) {
        // Read at the next captured block, where it is an argument to the echo canceller; the
        // canceller's call itself is made either way.
        v->aecOn = value;
        MORVIK_VOIP_LOG("aec:%d", value != 0 ? 1 : 0);
      }
      return 0;
    case 16:
      if (value == 0 || value == 1) {
        // Besides switching suppression, this lowers the noiseLevel computed in capture by 20 dB
        // while it is 1.
        v->nsOn = value;
        MORVIK_VOIP_LOG("ns:%d", value != 0 ? 1 : 0);
      }
      return 0;
    case 17:
      if (value >= 0 && value <= 3) {
        // Any nonzero mode runs the AGC on the block, but the echo-dependent take-back of its lift
        // applies in mode 1 alone. The log shows 1 for modes 1 to 3.
        v->agcMode = value;
        MORVIK_VOIP_LOG("agc:%d", value != 0 ? 1 : 0);
      }
      return 0;
    case 18:
      // While this is 0, capture makes no new decision and keeps returning the last voice flag.
      if (value == 0 || value == 1) v->vadOn = value;
      MORVIK_VOIP_LOG("vad:%d", value != 0 ? 1 : 0);
      return 0;
    case 19: return v->aec != nullptr ? (MORVIK_ulma_aec_ctrl(v->aec, 19, argument), 0) : -1;
    case 20:
      if (value >= 0 && value <= 2) {
        v->nsSceneMode = value;
        MORVIK_ULMA_Ns_Set_SceneMode(v->ns, value);
      }
      MORVIK_VOIP_LOG("ns scene_mode = %d", value);
      return 0;
    case 21:
      if (value >= -4 && value <= 3) {
        v->nsPolicy = value;
        MORVIK_ULMA_Ns_Set_NRpolicy(v->ns, value);
      }
      MORVIK_VOIP_LOG("ns policy = %d", value);
      return 0;
    case 22:
      if (value >= 0 && value <= 10) {
        v->rnnMode = value;
        MORVIK_ULMA_Ns_Set_RnnMode(v->ns, value);
      }
      return 0;
    case 23:
      // The argument's four bytes are a float here, so the integer read above is meaningless for
      // this id; command 70 works the same way.
      v->rnnLevel = *static_cast<const float*>(argument);
      MORVIK_ULMA_Ns_Set_RnnLevel(v->ns, v->rnnLevel);
      return 0;
    // Capture overwrites this after each block with a nonzero agcMode, so a set value lasts only
    // while gain control is off.
    case 24: v->agcVolume = value; return 0;
    // The argument must cover the whole userFloats array, not one value.
    case 25: std::memcpy(v->userFloats, argument, sizeof(v->userFloats)); return 0;
    case 28:
      ForwardCopy(v, 28, value, 0, 100, &copy);
      MORVIK_VOIP_LOG("aec-ns handle id=%d", copy);
      return 0;
    case 32: SetMicOff(v, value, argument); return 0;
    case 37:
      ForwardCopy(v, 37, value, 0, 3, &copy);
      MORVIK_VOIP_LOG("aec-ns headset-mode=%d", value);
      return 0;
    case 47:
      ForwardCopy(v, 47, value, 0, 3, &copy);
      MORVIK_VOIP_LOG("aec-ns build-in-mode=%d", value);
      return 0;
    case 49:
      ForwardCopy(v, 49, value, 0, 4, &copy);
      MORVIK_VOIP_LOG("sw-3A special mode = %d", value);
      return 0;
    case 50:
      ForwardCopy(v, 50, value, 1, 1, &copy);
      MORVIK_VOIP_LOG("Clear report-data:%d", value);
      return 0;
    case 69: SetHowling(v, value); return 0;
    case 70: MORVIK_ULMA_Ns_Set_NRlevel(v->ns, *static_cast<const float*>(argument)); return 0;
    default: return -2;
  }
}

// Truncates toward zero: 1999 µs gives 1 and 999 µs gives 0.
int32_t Ms(int64_t us) { return static_cast<int32_t>(us / 1000); }

// Queries answered by the engine. -2 when the id is not one of them.
int32_t Query(MORVIK_ulma_voip* v, int32_t id, void* argument) {
  auto* out = static_cast<int32_t*>(argument);
  switch (id) {
    case 151: *out = v->constantOne; return 0;
    case 162: {
      // Each bin is scaled so that the full total maps to 254, rounding down: 3 of 8 gives 762 / 8
      // = 95. An empty histogram gives zeros, avoiding a division by zero. The argument must have
      // room for eight bytes.
      uint8_t bytes[8];
      for (int i = 0; i < 8; ++i)
        bytes[i] = v->histogramTotal ? static_cast<uint8_t>(v->histogram[i] * 254u / v->histogramTotal) : 0;
      std::memcpy(argument, bytes, sizeof(bytes));
      return 0;
    }
    case 201: *out = v->aecOn; return 0;
    case 202: *out = v->agcMode; return 0;
    case 203: *out = v->nsOn; return 0;
    case 204: *out = v->vadOn; return 0;
    case 205: *out = v->rnnMode; return 0;
    case 209: *static_cast<float*>(argument) = v->noiseLevel; return 0;
    case 211: *out = static_cast<int32_t>(std::lround(v->captureLevel)); return 0;
    case 212: *out = MORVIK_ULMA_Ns_Get_RnnMode(v->ns); return 0;
    case 213: *out = v->nsSceneMode; return 0;
    case 219: *out = 0; return 0;
    case 220: {
      float gain = 0.0f;
      // Id 218 yields the line gain in dB that capture also reads before running the AGC. Added to
      // the noise level it gives the noise after gain: 12 dB on -70 gives -58.
      MORVIK_ulma_agc_ctrl(v->agc, 218, &gain);
      *static_cast<float*>(argument) = gain + v->noiseLevel;
      return 0;
    }
    // Reports 1 and 2 are the speech meters' results before and after the AGC, times 100. They
    // stay 0 until both meters have counted more than 500 frames.
    case 300: *out = v->report1; return 0;
    case 301: *out = v->report2; return 0;
    case 302: *out = v->report3; return 0;
    case 304: *out = v->agcVolume; return 0;
    case 305: std::memcpy(argument, v->userFloats, sizeof(v->userFloats)); return 0;
    case 306: *out = MORVIK_ulma_agc_get_boost(v->agc); return 0;
    case 307: *out = MORVIK_ULMA_Ns_Get_LeakEcho_RnnMode(v->ns); return 0;
    // Capture has already subtracted the two suppressor times reported by 315 and 316 from this
    // one.
    case 314: *out = Ms(v->aecTimeUs); return 0;
    case 315: *out = Ms(v->nsTime1Us); return 0;
    case 316: *out = Ms(v->nsTime2Us); return 0;
    case 322: *out = MORVIK_ULMA_Ns_Get_gruMode(v->ns); return 0;
    // Tells whether the model is open, which can be 0 although the stage was switched on.
    case 324: *out = v->micOffOpen; return 0;
    case 327: *out = v->howlingOpen; return 0;
    default: return -2;
  }
}

}  // namespace

extern "C" int32_t MORVIK_ulma_voip_ctrl(MORVIK_ulma_voip* v, int32_t id, void* argument) {
  if (v == nullptr || argument == nullptr) return -1;
  if (PassedToEchoCanceller(id)) {
    MORVIK_ulma_aec_ctrl(v->aec, id, argument);
    return 0;
  }
  if (PassedToAgc(id)) {
    MORVIK_ulma_agc_ctrl(v->agc, id, argument);
    return 0;
  }
  int32_t result = Set(v, id, argument);
  // Only -2 moves on to the queries; a -1 from Set, as for a missing stage, goes straight back to
  // the caller.
  if (result == -2) result = Query(v, id, argument);
  if (result == -2) {
    MORVIK_VOIP_LOG("Not find identification: %d", id);
    return -1;
  }
  return result;
}
