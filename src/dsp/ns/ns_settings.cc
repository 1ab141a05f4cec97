// Setters, getters, neural attachments and the command switch of the classic
// noise suppressor (see ns_interface.h).
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "dsp/base/adsp_log.h"
#include "dsp/base/adsp_string.h"
#include "dsp/ns/ns_inst.h"
#include "dsp/ns/ns_interface.h"

// A macro rather than a function, so that __LINE__ is the line of the call.
#define NS_LOG(...) MORVIK_adsp_log_write("Ns_interface", __LINE__, 4, 0, __VA_ARGS__)

namespace {

ULMA_NsInst* Inst(void* h) { return static_cast<ULMA_NsInst*>(h); }
// Adds a half and truncates, which rounds correctly only for values of zero and above (-1.6 would
// give -1).
int32_t Round(float x) { return static_cast<int32_t>(x + 0.5f); }
bool HasBit(const ULMA_NsInst* s, int32_t bit) { return (s->path_mask >> bit) & 1u; }
// The caller's sign doesn't matter: with lo 5 and hi 70, both 12 and -12 give -12, 3 gives -5 and
// 90 gives -70.
float ClampAbs(float v, float lo, float hi) {
  float a = std::fabs(v);
  if (!(a >= lo)) a = lo;  // NaN takes the low end
  if (a > hi) a = hi;
  return -a;
}

// One row per file command: id is the command number, path the index into s->paths, bit the
// position in path_mask. The last two differ from command 34 on (34 stores paths[5] and sets bit
// 6), so HasBit takes a bit and never a path number.
struct PathCmd {
  int32_t id, path, bit;
  const char* name;
};
const PathCmd kPathCmds[] = {
    {8, 0, 0, "SET_LSTM_PARAM_FILE"},           {9, 1, 1, "SET_LSTM_BIN_FILE"},
    {10, 2, 2, "SET_LSTM_TABLE_FILE"},          {11, 3, 3, "SET_LSTM_BLUETOOTH_PARAM_FILE"},
    {12, 4, 4, "SET_LSTM_BLUETOOTH_BIN_FILE"},  {34, 5, 6, "SET_LSTM_LEAKECHO_PARAM_FILE"},
    {35, 6, 7, "SET_LSTM_LEAKECHO_BIN_FILE"},   {36, 7, 8, "SET_LSTM_LEAKECHO_TABLE_FILE"},
    {38, 8, 9, "SET_LSTM_PARAM_FILE_32k"},      {39, 9, 10, "SET_LSTM_BIN_FILE_32k"},
    {40, 10, 11, "SET_LSTM_TABLE_FILE_32k"},    {46, 11, 12, "SET_BIN_FILE_GRU32K"},
    {48, 12, 13, "SET_BIN_FILE_GRU16K"},        {59, 13, 14, "SET_LSTM_CLAP_PARAM_FILE"},
    {60, 14, 15, "SET_LSTM_CLAP_BIN_FILE"},     {61, 15, 16, "SET_LSTM_CLAP_TABLE_FILE"},
    {62, 16, 17, "SET_LSTM_CLAP_PARAM_FILE_2"}, {63, 17, 18, "SET_LSTM_CLAP_BIN_FILE_2"},
    {64, 18, 19, "SET_LSTM_CLAP_TABLE_FILE_2"},
};

// Path numbers by role.
enum {
  // Each clap set lies in the order param, bin, table, and Set_Clap_Mode relies on it by using
  // base + 1 and base + 2.
  kParam16 = 0, kBin16 = 1, kTable16 = 2, kLeakParam = 5, kLeakBin = 6, kLeakTable = 7, kParam32 = 8,
  kBin32 = 9, kTable32 = 10, kGru32 = 11, kGru16 = 12, kClapParam = 13, kClap2Param = 16,
};

// A quantisation table path set to empty text is no table: the model then
// runs in single precision rather than failing to open "".
const char* TablePath(const ULMA_NsInst* s, int32_t table_path) {
  const char* path = s->paths[table_path];
  return path != nullptr && path[0] != '\0' ? path : nullptr;
}

// The struct borrows the instance's path strings and its stats array, so nothing in it is to be
// freed. The weights file isn't part of it: callers pass that path to the open call separately.
MORVIK_ulma_nn_ns_param Params(ULMA_NsInst* s, int32_t param_path, int32_t table_path, int32_t mode, int32_t flag) {
  MORVIK_ulma_nn_ns_param p{};
  p.model_path = s->paths[param_path];
  p.table_path = TablePath(s, table_path);
  p.running_mode = mode;
  p.mask = flag;
  p.error_codes = s->stats;
  return p;
}

// Passing null for %s is undefined in printf-style formatting, hence the substitute text.
const char* Str(const char* p) { return p != nullptr ? p : "NULL"; }

}  // namespace

extern "C" {

int32_t MORVIK_ULMA_Ns_Set_NRlevel(void* handle, float db) {
  ULMA_NsInst* s = Inst(handle);
  if (s == nullptr) return -1;
  // The level is kept in dB and gain_floor as an amplitude factor: -12 dB gives 10^(-0.6), about
  // 0.25. The limits of -5 and -70 dB give about 0.56 and 0.0003.
  s->level = ClampAbs(db, 5.0f, 70.0f);
  s->gain_floor = s->saved_gain_floor = std::pow(10.0f, s->level / 20.0f);
  return 0;
}

int32_t MORVIK_ULMA_Ns_Set_NRpolicy(void* handle, int32_t policy) {
  ULMA_NsInst* s = Inst(handle);
  if (s == nullptr) return -1;
  if (policy == s->policy) return 0;
  // The comparison above uses the caller's value, the stored one is clamped:
  // an out-of-range value applies its row again on every call.
  s->policy = policy < -4 ? -4 : (policy > 3 ? 3 : policy);
  ULMA_NsApplyPolicyRow(s, s->policy);
  return 0;
}

// Policies run from -4 to 3, so a negative one arrives as a large unsigned number; the caller has
// to cast it back to int32_t.
int32_t MORVIK_ULMA_Ns_Get_NRpolicy(void* handle, uint32_t* out) {
  ULMA_NsInst* s = Inst(handle);
  if (s == nullptr || out == nullptr) return -1;
  *out = static_cast<uint32_t>(s->policy);
  return 0;
}

// Reports the scene set by Set_SceneMode, not the noise reduction policy, which Get_NRpolicy
// returns.
int32_t MORVIK_ULMA_NS_Get_Policy(void* handle, uint32_t* out) {
  ULMA_NsInst* s = Inst(handle);
  if (s == nullptr || out == nullptr) return -1;
  *out = static_cast<uint32_t>(s->scene);
  return 0;
}

int32_t MORVIK_ULMA_Ns_Set_SceneMode(void* handle, int32_t scene) {
  ULMA_NsInst* s = Inst(handle);
  if (s == nullptr) return -1;
  s->scene = scene > 0 ? scene : 0;
  return 0;
}

int32_t MORVIK_ULMA_Ns_EnableNLD(void* handle, uint32_t mode) {
  ULMA_NsInst* s = Inst(handle);
  if (s == nullptr) return -1;
  s->nld_mode = static_cast<int32_t>(mode);
  return 0;
}

int32_t MORVIK_ULMA_Ns_Set_IdName(void* handle, uint32_t id) {
  ULMA_NsInst* s = Inst(handle);
  if (s == nullptr) return -1;
  s->id = id;
  return 0;
}

int32_t MORVIK_ULMA_Ns_Set_MusicMode(void* handle, int32_t mode) {
  ULMA_NsInst* s = Inst(handle);
  if (s == nullptr) return -1;
  if (mode != s->music_mode) {
    s->music_mode = mode;
    // Music mode suspends the neural gains without closing the model: at -4 GetSpeechGain no
    // longer copies any. Leaving it brings back the value Set_RnnMode saved.
    s->nn_enable = mode < 1 ? s->nn_enable_saved : -4;
    NS_LOG("ns music-mode:%d!\n", mode);
  }
  return 0;
}

int32_t MORVIK_ULMA_Ns_EnableKaraokMode(void* handle, int32_t value) {
  ULMA_NsInst* s = Inst(handle);
  if (s == nullptr) return -1;
  s->nld_mode = value == 0 ? 1 : ((value == 1 || value == 3) ? 0 : 2);
  // Scene and policy are saved only on the way in from the inactive state. Going from 1 to 2 while
  // active changes nld_mode but keeps the first saved values, which would otherwise be replaced by
  // karaoke's own policy -1.
  if (!s->karaoke_active && value >= 1) {
    s->karaoke_active = 1;
    s->karaoke_scene = s->scene;
    if (value != 3) {
      s->karaoke_policy = s->policy;
      MORVIK_ULMA_Ns_Set_NRpolicy(s, -1);
    }
  } else if (s->karaoke_active && value == 0) {
    s->karaoke_active = 0;
    // With high quality on, only the policy number is put back. Applying its row here would
    // replace the high-quality tuning; the assignment to hq_policy below hands the number to
    // Set_HighQualityNS, which applies the row when that mode is turned off.
    if (s->high_quality) {
      s->policy = s->karaoke_policy;
    } else {
      MORVIK_ULMA_Ns_Set_NRpolicy(s, s->karaoke_policy);
    }
    s->scene = s->karaoke_scene > 0 ? s->karaoke_scene : 0;
  }
  s->hq_policy = s->policy;
  return 0;
}

void MORVIK_ULMA_Ns_Set_EchoFlag(void* handle, uint32_t f1, uint32_t f2, uint32_t f3, uint32_t f4, uint32_t f5) {
  ULMA_NsInst* s = Inst(handle);
  if (s == nullptr) return;
  const uint32_t f[5] = {f1, f2, f3, f4, f5};
  // f1 to f5 go to slots 1 to 5; slot 0 is not written here.
  for (int32_t i = 0; i < 5; ++i) s->echo_flag[i + 1] = static_cast<int32_t>(f[i]);
}

int32_t MORVIK_ULMA_Ns_Set_RnnMode(void* handle, int32_t mode) {
  ULMA_NsInst* s = Inst(handle);
  if (s == nullptr) return -2;
  // A model of another kind is closed before a new one is chosen. nn_gain is cleared with it so
  // that GetSpeechGain doesn't read the closed model's gains, and gru_state goes back to -1 so
  // that the family picked below follows the new mode alone.
  if (mode >= 1 && s->nn_main != nullptr && s->model_kind != mode) {
    MORVIK_ulma_nn_ns_close(s->nn_main);
    s->nn_main = nullptr;
    s->nn_gain = nullptr;
    s->gru_state = -1;
    NS_LOG("ULMA_Ns_Set_RnnMode:change model %d->%d", s->model_kind, mode);
  }
  const int32_t want = mode >= 1 ? 1 : 0;
  // create_failed makes a failed open final: later calls return 0 without trying the files again.
  // Get_RnnMode still tells the difference, as it gives -9 while no model is open.
  if (s->create_failed || s->nn_enable == want) return 0;
  if (s->rate != 16000 && s->rate != 32000) {
    NS_LOG("ULMA_Ns_Set_RnnMode error-SamplingRate:%d", s->rate);
    return -1;
  }
  // True for mode 6, or while gru_state is 1 or more from a GRU opened earlier.
  const bool gru = !(mode != 6 && s->gru_state < 1);
  if (mode >= 1) {
    // The files are checked before anything is enabled. An LSTM needs its param and bin files
    // (bits 0 and 1 at 16 kHz, 9 and 10 at 32 kHz), a GRU just its bin file (13 or 12). The LSTM
    // table isn't required, because without it the model runs unquantised.
    if (s->rate == 16000 && !gru && !(HasBit(s, 0) && HasBit(s, 1))) {
      NS_LOG("ULMA_Ns_Set_RnnMode error-model-16k");
      s->nn_enable = -6;
      return -1;
    }
    if (s->rate == 16000 && gru && !HasBit(s, 13)) {
      NS_LOG("ULMA_Ns_Set_RnnMode gru error-model-16k");
      s->nn_enable = -6;
      return -1;
    }
    if (s->rate == 32000 && !gru && !(HasBit(s, 9) && HasBit(s, 10))) {
      NS_LOG("ULMA_Ns_Set_RnnMode error-model-32k");
      return -1;
    }
    if (s->rate == 32000 && gru && !HasBit(s, 12)) {
      NS_LOG("ULMA_Ns_Set_RnnMode gru error-model-32k");
      s->gru_state = -6;
      return -1;
    }
  }
  // The saved copy is what Set_MusicMode restores when music mode ends.
  s->nn_enable = s->nn_enable_saved = want;
  if (want) {
    const bool is32 = s->rate == 32000;
    const int32_t param = is32 ? kParam32 : kParam16;
    const int32_t bin = is32 ? kBin32 : kBin16;
    const int32_t table = is32 ? kTable32 : kTable16;
    // Command 303 reports this value; turning the suppressor off doesn't clear it.
    if (TablePath(s, table) != nullptr) s->coef_table = 1;
    // Turning the suppressor off leaves the model open, so turning it on again with the same kind
    // skips the open.
    if (s->nn_main == nullptr) {
      if (mode == 6) {
        const char* path = s->paths[is32 ? kGru32 : kGru16];
        s->nn_main = MORVIK_ulma_nn_ns_open(s->rate, path, nullptr);
        NS_LOG("ULMA_Ns_Set_RnnMode: GRU-model: %s, %p", Str(path), static_cast<void*>(s->nn_main));
        if (s->nn_main != nullptr) {
          s->gru_state = 1;
          s->model_kind = 6;
        }
      } else {
        // 16 selects the quantised run and needs the table; -1 goes with a null table path. The
        // same pair is used for the clap models.
        const int32_t running = TablePath(s, table) != nullptr ? 16 : -1;
        MORVIK_ulma_nn_ns_param p = Params(s, param, table, running, 0);
        NS_LOG("ULMA_Ns_Set_RnnMode: coef:quant: %d, running_mode:%d, %p", s->coef_table, running,
               static_cast<void*>(s->stats));
        if (TablePath(s, table) != nullptr) {
          NS_LOG("ULMA_Ns_Set_RnnMode: model: %s, %s, %s", Str(s->paths[param]), Str(s->paths[bin]),
                 s->paths[table]);
        } else {
          NS_LOG("ULMA_Ns_Set_RnnMode: model: %s, %s, NULL", Str(s->paths[param]), Str(s->paths[bin]));
        }
        s->nn_main = MORVIK_ulma_nn_ns_open(s->rate, s->paths[bin], &p);
        if (s->nn_main != nullptr) s->model_kind = 1;
      }
      if (s->nn_main == nullptr) {
        NS_LOG("ULMA_Ns_Set_RnnMode error-create");
        s->nn_enable = -1;
        s->create_failed = 1;
        return -2;
      }
      // The rate is 16000 or 32000 by now, so only the frame length can fail this test.
      if (s->frame_ms != 20 || (s->rate != 8000 && s->rate != 16000 && s->rate != 32000)) {
        s->nn_enable = -3;
        return -3;
      }
    }
  }
  NS_LOG("ULMA_Ns_Set_RnnMode: mode=%d\n", mode);
  return 0;
}

// Opens a second GRU next to the main model, at 16 kHz whatever the instance's rate, from the file
// of command 48. It returns 0 without opening when one is already open, or when an earlier open of
// this or the main model failed.
int32_t MORVIK_ULMA_Ns_Set_RnnMode_brother16k(void* handle) {
  ULMA_NsInst* s = Inst(handle);
  if (s == nullptr) return -1;
  if (s->create_failed || s->brother_latch || s->nn_brother != nullptr) return 0;
  if (!HasBit(s, 13)) {
    NS_LOG("ULMA_Ns_Set_RnnMode gru-brother error-model-16k");
    return -1;
  }
  s->nn_brother = MORVIK_ulma_nn_ns_open(16000, s->paths[kGru16], nullptr);
  NS_LOG("ULMA_Ns_Set_RnnMode: GRU-brother-model: %s, %p", s->paths[kGru16], static_cast<void*>(s->nn_brother));
  if (s->nn_brother == nullptr) {
    NS_LOG("ULMA_Ns_Set_RnnMode_brother16k error-create");
    // Keeps later calls from trying the same file again.
    s->brother_latch = 1;
    return -2;
  }
  return 0;
}

int32_t MORVIK_ULMA_Ns_Set_RnnLevel(void* handle, float db) {
  ULMA_NsInst* s = Inst(handle);
  if (s == nullptr) return -1;
  // Kept in dB, from -20 to -70; unlike Set_NRlevel, no linear factor is derived here.
  s->nn_level = ClampAbs(db, 20.0f, 70.0f);
  return 0;
}

int32_t MORVIK_ULMA_Ns_Get_RnnMode(void* handle) {
  ULMA_NsInst* s = Inst(handle);
  if (s == nullptr) return -2;
  // -9 means no model is open. Otherwise this is nn_enable: 1 on, 0 off, and negative values for a
  // suspended or refused suppressor, such as -4 in music mode.
  return s->nn_main == nullptr ? -9 : s->nn_enable;
}

int32_t MORVIK_ULMA_Ns_Get_gruMode(void* handle) {
  ULMA_NsInst* s = Inst(handle);
  return s == nullptr ? -2 : s->gru_state;
}

int32_t MORVIK_ULMA_Ns_Get_LeakEcho_RnnMode(void* handle) {
  ULMA_NsInst* s = Inst(handle);
  return s == nullptr ? -2 : s->leak_mode;
}

int32_t MORVIK_ULMA_Ns_Set_LeakEcho_Mode(void* handle, int32_t mode) {
  ULMA_NsInst* s = Inst(handle);
  if (s == nullptr) return -2;
  // All three files are needed here, the table included. The -6 is not final: once commands 34, 35
  // and 36 have set the files, the next call gets past this test.
  if (!(HasBit(s, 6) && HasBit(s, 7) && HasBit(s, 8))) {
    NS_LOG("ULMA_Ns_Set_LeakEcho_Mode error-model");
    s->leak_mode = -6;
    return -1;
  }
  // After a failed open the latch returns 0 here, and leak_mode stays at the -1 set by that
  // failure.
  if (s->leak_latch || mode == s->leak_mode) return 0;
  s->leak_mode = mode;
  if (s->nn_leak == nullptr) {
    MORVIK_ulma_nn_ns_param p = Params(s, kLeakParam, kLeakTable, -2, 1);
    NS_LOG("ULMA_Ns_Set_LeakEcho_Mode: model: %s, %s, %s", s->paths[kLeakParam], s->paths[kLeakBin],
           s->paths[kLeakTable]);
    // The model is opened for 16 kHz, independent of the instance's rate.
    s->nn_leak = MORVIK_ulma_nn_ns_open(16000, s->paths[kLeakBin], &p);
    if (s->nn_leak == nullptr) {
      s->leak_latch = 1;
      s->leak_mode = -1;
      NS_LOG("ULMA_Ns_Set_LeakEcho_Mode error-create");
      return -1;
    }
  }
  if (mode != 0 && mode != 1) return -1;
  NS_LOG("ULMA_Ns_Set_LeakEcho_Mode: mode=%d,%p\n", mode, static_cast<void*>(s->nn_leak));
  return 0;
}

int32_t MORVIK_ULMA_Ns_Set_Clap_Mode(void* handle, uint32_t mode) {
  ULMA_NsInst* s = Inst(handle);
  if (s == nullptr) return -2;
  // Two models with three files each must be set before either is opened. clap_mode -6 stands for
  // a missing file and -7 for a model that failed to open.
  if (!(HasBit(s, 14) && HasBit(s, 15) && HasBit(s, 16))) {
    NS_LOG("ULMA_Ns_Set_clap_Mode error-model");
    s->clap_mode = -6;
    return -1;
  }
  if (!(HasBit(s, 17) && HasBit(s, 18) && HasBit(s, 19))) {
    NS_LOG("ULMA_Ns_Set_clap_Mode_2 error-model");
    s->clap_mode = -6;
    return -1;
  }
  s->clap_mode = static_cast<int32_t>(mode);
  MORVIK_ulma_nn_ns** slots[2] = {&s->nn_clap1, &s->nn_clap2};
  const char* tags[2] = {"ULMA_Ns_Set_clap_Mode", "ULMA_Ns_Set_clap_Mode_2"};
  for (int32_t i = 0; i < 2; ++i) {
    // An open model is kept. If the second one fails, the first stays open and the next call tries
    // only the second, as no latch is set here.
    if (*slots[i] != nullptr) continue;
    const int32_t base = i == 0 ? kClapParam : kClap2Param;
    // An empty table path still sets its bit in path_mask, so it passes the checks above;
    // TablePath then returns null and the model runs without quantisation.
    MORVIK_ulma_nn_ns_param p = Params(s, base, base + 2, TablePath(s, base + 2) != nullptr ? 16 : -1, 1);
    NS_LOG("%s: model: %s, %s, %s", tags[i], s->paths[base], s->paths[base + 1], s->paths[base + 2]);
    *slots[i] = MORVIK_ulma_nn_calp_open(s->paths[base + 1], &p, 2);
    if (*slots[i] == nullptr) {
      s->clap_mode = -7;
      NS_LOG("%s error-create", tags[i]);
      return -1;
    }
  }
  return 0;
}

int32_t MORVIK_ULMA_Ns_EnableSupressStationaryNoise(void* handle, uint32_t on) {
  ULMA_NsInst* s = Inst(handle);
  if (s == nullptr) return -1;
  s->stationary = static_cast<int32_t>(on);
  return 0;
}

void MORVIK_ULMA_Ns_Set_SpeakerSwitch(void* handle) {
  if (ULMA_NsInst* s = Inst(handle)) s->speaker_switch_hold = 40;
}
// Frames (1 s) the residual-echo stage holds its widest estimate after the
// echo delay moved.
constexpr int32_t kDelayMoveHoldFrames = 50;

void MORVIK_ULMA_Ns_Set_DelayDrifting(void* handle) {
  // Each call starts the hold again from its full length rather than adding to what is left.
  if (ULMA_NsInst* s = Inst(handle)) s->delay_drift_hold = kDelayMoveHoldFrames;
}
// Half a second after the filter's first placement and after a refinement.
// The first placement comes from the first syllables, often while a near
// talker speaks too, and refinements follow it within a few hundred ms; at
// its quicker start the filter learns the echo within half a second, and a
// second's widest estimate (renewed by each refinement) took the talker down
// for the second half as well. Across double talk from the first moment (two
// talkers, 40-80 ms paths, 36 calls per rate) half a second kept 0.9 / 0.9
// dB more of the talker over the first 2 s at 16 / 48 kHz through the
// processor, for 1.6 / 0.8 dB of the echo removal in its pauses (2.4 / 4.6
// dB more than before the coarse delay); echo-only starts moved by at most
// 0.8 dB, and a talker speaking through an echo delay step kept 3.5-4.4 dB
// more in the second after it at 16 kHz.
constexpr int32_t kDelaySettleHoldFrames = 25;

void MORVIK_ULMA_Ns_Set_StartCap(void* handle, const float* caps, int32_t bands, int32_t bandHz) {
  ULMA_NsInst* s = Inst(handle);
  if (s == nullptr) return;
  // A band width of zero or less also lifts the cap.
  if (caps == nullptr || bands <= 0 || bandHz <= 0) {
    s->start_cap_bands = 0;
    return;
  }
  // The caps are copied, so the caller's array is free for reuse on return. Given 20 bands, the
  // first 16 are kept and caps[15] then covers everything above its lower edge as well.
  s->start_cap_bands = bands < ULMA_NS_START_CAP_BANDS ? bands : ULMA_NS_START_CAP_BANDS;
  s->start_cap_hz = bandHz;
  for (int32_t b = 0; b < s->start_cap_bands; ++b) s->start_cap[b] = caps[b];
}

void MORVIK_ULMA_Ns_Set_CoveredEchoFresh(void* handle, int32_t on) {
  if (ULMA_NsInst* s = Inst(handle)) s->covered_echo_fresh = on != 0 ? 1 : 0;
}

void MORVIK_ULMA_Ns_Set_DelayPlaced(void* handle) {
  if (ULMA_NsInst* s = Inst(handle)) s->delay_drift_hold = kDelaySettleHoldFrames;
}
void MORVIK_ULMA_Ns_End_DelayHold(void* handle) {
  if (ULMA_NsInst* s = Inst(handle)) s->delay_drift_hold = 0;
}
// A filter removing echo (smoothed ERLE of kRefinedKeepsErle dB or more)
// when its delay is refined still removes it afterwards: the residual-echo
// stage keeps its estimate. The widest estimate after every refinement took a
// near talker who started speaking within it down to the floor for its first
// 60 ms and more. Otherwise the hold runs half a second from the refinement,
// also when it cuts short a larger move's second: a refinement says the
// estimators agree again on a delay the moved filter spans. Keeping the
// longer hold instead left a talker speaking through a delay step 4.4 dB
// lower over the second after it, with no echo removed that the half second
// let through (a far-only step's 100 ms windows are the same either way).
void MORVIK_ULMA_Ns_Set_DelayRefined(void* handle) {
  constexpr float kRefinedKeepsErle = 10.0f;
  ULMA_NsInst* s = Inst(handle);
  // With erle_s at 12 dB a hold of 40 frames stays at 40; at 4 dB it is set to 25, which may
  // shorten it.
  if (s != nullptr && s->erle_s < kRefinedKeepsErle) s->delay_drift_hold = kDelaySettleHoldFrames;
}
void MORVIK_ULMA_Ns_Set_HeadsetOn(void* handle, uint32_t on) {
  if (ULMA_NsInst* s = Inst(handle)) s->headset = static_cast<int32_t>(on);
}
void MORVIK_ULMA_Ns_Set_ConvergeMode(void* handle, int32_t mode) {
  // MORVIK_ULMA_NoiseSpectrumVarEst reads this for the length of its start-up: mode 0 waits for
  // ten counted frames, mode 1 for one loud frame and mode 2 for five.
  if (ULMA_NsInst* s = Inst(handle)) s->converge_mode = mode < 0 ? 0 : (mode > 2 ? 2 : mode);
}
void MORVIK_ULMA_Ns_Set_Howling(void* handle, uint32_t on) {
  if (ULMA_NsInst* s = Inst(handle)) s->howling = static_cast<int32_t>(on);
}

void MORVIK_ULMA_Ns_Set_HighQualityNS(void* handle, uint32_t on) {
  ULMA_NsInst* s = Inst(handle);
  // A repeated value has to do nothing: a second "on" would store the current policy in hq_policy
  // again.
  if (s == nullptr || static_cast<int32_t>(on) == s->high_quality) return;
  s->high_quality = static_cast<int32_t>(on);
  if (on == 0) {
    // -100 lies outside the policy range of -4 to 3, so it can't equal hq_policy. Without it
    // Set_NRpolicy could find the policy unchanged and return before applying the row that undoes
    // the high-quality values.
    s->policy = -100;
    MORVIK_ULMA_Ns_Set_NRpolicy(s, s->hq_policy);
  } else {
    s->level = -12.0f;
    // Sub-window length in frames: 55 of 10 ms is 0.55 s and 30 of 20 ms is 0.6 s, so the eight
    // sub-windows look back about 4.4 or 4.8 s.
    s->V = s->frame_ms == 10 ? 55 : 30;
    // The estimator tests the counter for equality with V. A counter of 40 left from a longer
    // window would run past a new V of 30 without ever closing the sub-window; set to V, it closes
    // at the next tracked frame.
    s->subwin_counter = s->V;
    s->overest = 0.8f;
    s->presence_thr = 1.6f;
    // The same -12 dB as level above, as a factor of about 0.25.
    s->gain_floor = std::pow(10.0f, -0.6f);
    s->hq_policy = s->policy;
  }
}

void MORVIK_ULMA_Ns_Set_LowNoiseSupressWhenNoEcho(void* handle, uint32_t on) {
  if (ULMA_NsInst* s = Inst(handle)) s->low_noise_no_echo = static_cast<int32_t>(on);
}

void MORVIK_ULMA_Ns_Set_UseFFT(void* handle, int32_t value) {
  ULMA_NsInst* s = Inst(handle);
  if (s == nullptr || value == s->use_fft) return;
  s->use_fft = static_cast<int16_t>(value);
  // use_fft keeps 16 bits, so the test looks at the same low bits: 0x10000 is stored as 0 and
  // selects the band layout.
  if ((value & 0xffff) == 0) {
    s->band_count = MORVIK_ULMA_NS_BANDS;
    s->nn_low_band = 5;
    s->cap_hi = s->rate <= 16000 ? 24 : 20;
    s->cap_lo = s->rate <= 16000 ? 21 : 17;
    s->min_pass = 3;
  } else {
    // In this layout every one of the B bins is a band of its own, and the limits are bin numbers
    // derived from frequencies. With N 640 at 32000 Hz, 7500 Hz gives 150 + 1 and 4500 Hz gives 90
    // + 1.
    const float n = s->N;
    // The fallback keeps the divisions below defined while the rate is still 0.
    const float rate = static_cast<float>(s->rate > 0 ? s->rate : 16000);
    s->band_count = s->B;
    s->nn_low_band = s->b500p;
    s->cap_hi = s->rate > 16000 ? Round(7500.0f * n / rate) + 1 : s->B;
    s->cap_lo = Round(4500.0f * n / rate) + 1;
    s->min_pass = static_cast<int32_t>(s->B * 0.5f);
  }
}

void MORVIK_ULMA_Ns_Set_OnlyNs(void* handle, int32_t value) {
  if (ULMA_NsInst* s = Inst(handle)) s->only_ns = static_cast<int16_t>(value);
}

int32_t MORVIK_ULMA_Ns_GetSpeechGain(void* handle, float* out) {
  if (out == nullptr) return 0;
  out[0] = -1.0f;
  ULMA_NsInst* s = Inst(handle);
  if (s == nullptr) return 0;
  // The gains overwrite out[0], so a value of -1 left there tells the caller that no gains were
  // copied; the return value is B either way. With the network running, out needs room for B
  // floats.
  if (s->nn_enable == 1 && s->nn_gain != nullptr) {
    std::memcpy(out, s->nn_gain, sizeof(float) * static_cast<size_t>(s->B));
  }
  return s->B;
}

void MORVIK_ULMA_Ns_set_HW3A(void* handle, uint32_t on) {
  if (ULMA_NsInst* s = Inst(handle)) s->hw3a = static_cast<int32_t>(on);
}

void MORVIK_ULMA_Ns_set_DetectNoisy(void* handle, uint32_t on) {
  ULMA_NsInst* s = Inst(handle);
  if (s == nullptr || static_cast<int32_t>(on) == s->detect_noisy) return;
  s->detect_noisy = static_cast<int32_t>(on);
  NS_LOG("DetectNoisy:%d\n", s->detect_noisy);
}

int16_t* MORVIK_ULMA_Get_ProcessOutNoRNN(void* handle) {
  ULMA_NsInst* s = Inst(handle);
  // Null unless set_DetectNoisy turned detection on. The samples belong to the instance, so the
  // caller must not free them.
  if (s == nullptr || !s->detect_noisy) return nullptr;
  return s->cls_out;
}

uint32_t MORVIK_ULMA_Ns_Get_LSTM_Better_Duration(void* handle) {
  ULMA_NsInst* s = Inst(handle);
  return s == nullptr ? 0 : s->lstm_better_frames;
}
float MORVIK_ULMA_Ns_Get_LSTM_Better_Ratio(void* handle) {
  ULMA_NsInst* s = Inst(handle);
  return s == nullptr ? 0.0f : s->lstm_better_ratio;
}
uint32_t MORVIK_ULMA_Ns_Get_ValforTest(void* handle) {
  ULMA_NsInst* s = Inst(handle);
  return s == nullptr ? 0 : s->test_value;
}
void MORVIK_ULMA_Ns_Set_LowQualityLSTM(void* handle, uint32_t on) {
  if (ULMA_NsInst* s = Inst(handle)) s->low_quality_lstm = on;
}
int32_t MORVIK_ULMA_Ns_Get_Bandwidth_Switch_Cnt(void* handle) {
  ULMA_NsInst* s = Inst(handle);
  return s == nullptr ? 0 : s->bw_switch_cnt;
}
int32_t MORVIK_ULMA_Ns_Get_Bandwidth_Type(void* handle) {
  ULMA_NsInst* s = Inst(handle);
  return s == nullptr ? 0 : s->bw_type;
}

int32_t MORVIK_ULMA_Ns_set_SpecialWorkMode(void* handle, uint32_t mode) {
  ULMA_NsInst* s = Inst(handle);
  if (s == nullptr) return -1;
  s->special_work_mode = static_cast<int32_t>(mode);
  // Mode 0 sets nld_mode to 1 and modes 1 to 3 set it to 0; higher modes leave it alone. EnableNLD
  // and EnableKaraokMode write the same field, so the last call wins.
  if (mode <= 3) s->nld_mode = mode == 0 ? 1 : 0;
  return 0;
}

int32_t MORVIK_ULMA_Ns_Set_EnableMusicDetect(void*, int32_t) { return 0; }
int32_t MORVIK_ULMA_Ns_Set_EnableClapDetect(void*, int32_t) { return 0; }
int32_t MORVIK_ULMA_Ns_DetectMusic(void*) { return 0; }
int32_t MORVIK_ULMA_Ns_DetectClap(void*) { return 0; }
int32_t MORVIK_ULMA_Ns_Set_Bluetooth_Model(void*, int32_t) { return 0; }
int32_t MORVIK_ULMA_Ns_EnableBandwidthDetect(void*, int32_t) { return 0; }
void MORVIK_NS_EnableTNS(void*, int32_t) {}
void MORVIK_ULMA_Ns_set_policy_ForTNS(void*, int32_t) {}
void MORVIK_ULMA_Ns_SetTnsWorkMode(void*, int32_t) {}
// Reports success without writing to out.
int32_t MORVIK_ULMA_Ns_AfcProcess(void*, const int16_t*, int16_t*, int32_t) { return 0; }

// What arg points to depends on cmd: text for the path commands, a float for 56 and 325, an
// int64_t for 315 and 316, and an int32_t for the other commands that use it, read by some and
// written by others.
int32_t MORVIK_ulma_ns_ctrl(void* handle, int32_t cmd, void* arg) {
  ULMA_NsInst* s = Inst(handle);
  if (s == nullptr || arg == nullptr || cmd < 8 || cmd > 325) return -1;
  for (const PathCmd& pc : kPathCmds) {
    if (pc.id != cmd) continue;
    // Copying before freeing keeps this correct even when arg is the stored path itself. Models
    // already open are not reopened; the new path counts from the next open.
    char* copy = MORVIK_ulma_strdup(static_cast<const char*>(arg));
    std::free(s->paths[pc.path]);
    s->paths[pc.path] = copy;
    // The bit follows the copy: if the copy fails, the old path is gone too, and the setters then
    // report the file as missing rather than open a null path.
    if (copy != nullptr) {
      s->path_mask |= 1u << pc.bit;
    } else {
      s->path_mask &= ~(1u << pc.bit);
    }
    NS_LOG("Model:%s: %s", pc.name, Str(copy));
    return 0;
  }
  int32_t* i32 = static_cast<int32_t*>(arg);
  float stat_f;
  switch (cmd) {
    case 29:
      // A value outside 0 to 3 is ignored, and the result is still 0.
      if (*i32 >= 0 && *i32 <= 3 && *i32 != s->music_mode) MORVIK_ULMA_Ns_Set_MusicMode(s, *i32);
      return 0;
    case 30: case 31: case 55: case 58:
      return 0;
    case 47: s->builtin_mode = *i32; return 0;
    case 50:
      // Clears the counts that commands 230, 232, 320 and 308 and Get_LSTM_Better_Duration report.
      s->stats[19] = s->stats[37] = s->stats[41] = 0;
      s->bw_switch_cnt = 0;
      s->lstm_better_frames = 0;
      return 0;
    case 53: s->taper_switch = *i32; return 0;
    case 56: {
      const float v = *static_cast<float*>(arg);
      // NaN fails both comparisons, so it leaves hist_pos unchanged as well.
      if (v >= 0.0f && v <= 1.0f) {
        s->hist_pos = v;
        NS_LOG("ID=%d:SET_AECNS_SNR_IMPROVE_HISTOGRAM_POSITION:%f", s->id, static_cast<double>(v));
      }
      return 0;
    }
    case 67: s->lstm_better_log = *i32; return 0;
    case 223:
      // This integer slot holds the bits of a float; memcpy reads them without breaking the
      // aliasing rules. The result is in hundredths, cut off toward zero: 0.756 gives 75.
      std::memcpy(&stat_f, &s->stats[18], sizeof(float));
      *i32 = static_cast<int32_t>(stat_f * 100.0f);
      return 0;
    case 229: *i32 = s->stats[21]; return 0;
    case 230: *i32 = s->stats[19]; return 0;
    case 231: *i32 = s->stats[34]; return 0;
    case 232: *i32 = s->stats[37]; return 0;
    case 233:
      std::memcpy(&stat_f, &s->stats[31], sizeof(float));
      *i32 = static_cast<int32_t>(stat_f * 100.0f);
      return 0;
    case 303: *i32 = s->coef_table; return 0;
    case 308: *i32 = s->bw_switch_cnt; return 0;
    case 309: *i32 = s->bw_type; return 0;
    // Writes eight bytes, so an int32_t behind arg would be overrun; the same holds for 316.
    case 315: std::memcpy(arg, &s->nn_time, sizeof(int64_t)); return 0;
    case 316: std::memcpy(arg, &s->nn_model_time, sizeof(int64_t)); return 0;
    case 319: *i32 = s->stats[0]; return 0;
    case 320: *i32 = s->stats[41]; return 0;
    case 321: *i32 = s->stats[39] * 50; return 0;
    case 325:
      *static_cast<float*>(arg) = s->snr_improve;
      // Reading uses the value up: until a new one is stored, the next read gives -1.
      s->snr_improve = -1.0f;
      return 0;
    default:
      return -1;
  }
}

}  // extern "C"
