/*
 * Owns the life cycle of a noise suppressor instance and the entry points that feed it frames.
 * Create allocates a zeroed record with default settings and windows, Init sizes and carves the
 * working arrays for one rate and frame length, and the process calls then check the handle and
 * pass the samples to MORVIK_ULMA_NS_Proc. Init must succeed before processing: a null arena marks
 * an instance that is not ready. Init may be called again, which discards the earlier arrays, and
 * Free ends the instance.
 */
#include "dsp/ns/ns_interface.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "dsp/base/adsp_log.h"
#include "dsp/ns/ns_inst.h"

#define NS_LOG(...) MORVIK_adsp_log_write("Ns_interface", __LINE__, 4, 0, __VA_ARGS__)

namespace {

// The level is in dB; v20 and v10 are alternative values of V for 20 ms and 10 ms frames.
struct PolicyRow {
  float level, overest, thr;
  int32_t v20, v10;
};
// Rows are indexed by policy + 4, so policies run from −4 to 3.
const PolicyRow kPolicy[8] = {
    {-1, 0.0f, 0.6f, 50, 70},   {-10, 0.5f, 1.4f, 50, 70}, {-12, 0.8f, 1.6f, 50, 70}, {-12, 0.8f, 1.6f, 30, 55},
    {-12, 0.8f, 1.6f, 15, 25},  {-17, 1.0f, 2.0f, 15, 25}, {-18, 1.2f, 2.2f, 12, 22}, {-20, 1.4f, 2.4f, 10, 20},
};

// (N, overlap) of the eight windows.
const int32_t kWindows[ULMA_NS_WINDOWS][2] = {{128, 48},  {256, 96},   {512, 192},  {512, 71},
                                              {512, 32},  {1024, 384}, {1024, 142}, {1024, 64}};

ULMA_NsInst* Inst(void* h) { return static_cast<ULMA_NsInst*>(h); }

// Adding 0.5 and truncating rounds to nearest for non-negative input only.
int32_t Round(float x) { return static_cast<int32_t>(x + 0.5f); }

// Needs N and rate to be set already. With N = 512 at 16000 Hz, 150 Hz gives 4.8 and so bin 5.
int32_t BinOf(const ULMA_NsInst* s, float hz) { return Round(hz * s->N / static_cast<float>(s->rate)); }

// Leaves the record ready for another Init or for Free. The many pointers into the arena are not
// cleared, so arena itself is the one to test before using them.
void ReleaseArrays(ULMA_NsInst* s) {
  std::free(s->arena);
  std::free(s->iarena);
  s->arena = nullptr;
  s->iarena = nullptr;
  s->cls_out = nullptr;
  s->nn_gain = nullptr;
  if (s->fft != nullptr) MORVIK_dsp_fft_close(s->fft);
  s->fft = nullptr;
  MORVIK_ulma_resample_close(s->rs16k);
  s->rs16k = nullptr;
}

}  // namespace

void ULMA_NsApplyPolicyRow(ULMA_NsInst* s, int32_t policy) {
  // There is no range check here, so the caller must pass −4 to 3. Policy 3 has level −20 dB, a
  // gain floor of 0.1.
  const PolicyRow& r = kPolicy[policy + 4];
  s->level = r.level;
  // Both floors are written so that FloorSwitch restores the new policy's floor, not an older one.
  s->gain_floor = s->saved_gain_floor = std::pow(10.0f, r.level / 20.0f);
  s->overest = r.overest;
  s->presence_thr = r.thr;
  // Depends on frame_ms being set first. Policy 3 gives 10 frames of 20 ms or 20 frames of 10 ms,
  // 200 ms either way.
  s->V = s->frame_ms == 10 ? r.v10 : r.v20;
  s->subwin_counter = s->V;
}

extern "C" {

int32_t MORVIK_ULMA_Ns_get_version(char* dst, int32_t size) {
  static const char kVersion[] = "Ns V2.";
  // The size includes the terminating zero, so at least 7 bytes are needed.
  if (dst == nullptr || size < static_cast<int32_t>(sizeof(kVersion))) return -1;
  std::memcpy(dst, kVersion, sizeof(kVersion));
  return 0;
}

int32_t MORVIK_ULMA_Ns_Create(void** handle) {
  if (handle == nullptr) return -1;
  auto* s = static_cast<ULMA_NsInst*>(std::calloc(1, sizeof(ULMA_NsInst)));
  *handle = s;
  if (s == nullptr) return -1;
  // Must come before the policy row is applied, which picks V by frame length.
  s->frame_ms = 20;
  s->policy = 3;
  s->karaoke_policy = 3;
  s->hq_policy = 3;
  ULMA_NsApplyPolicyRow(s, 3);
  s->U = 8;
  s->scene = 1;
  s->karaoke_scene = 1;
  s->nld_mode = 1;
  s->converge_mode = 2;
  s->only_ns = 1;
  s->stationary = 1;
  s->echo_floor_level = -70.0f;
  s->echo_floor_gain = std::pow(10.0f, -70.0f / 20.0f);
  s->power_floor = 1073.7418f;
  s->gru_state = -9;
  s->lstm_better_log = 1;
  s->snr_improve = -1.0f;
  s->hist_pos = 0.3f;
  // All eight windows are built here, so Init only has to select one.
  for (int32_t w = 0; w < ULMA_NS_WINDOWS; ++w) MORVIK_ULMA_GetOlaWin(s->windows[w], kWindows[w][1], kWindows[w][0]);
  for (int32_t k = 0; k < 512; ++k) {
    s->sin_table[k] = static_cast<float>(std::sin(2.0 * M_PI * k / 512.0));
    s->cos_table[k] = static_cast<float>(std::sin(2.0 * M_PI * k / 512.0 + M_PI / 2.0));
  }
  MORVIK_SimpleSmoothFlag_SetCoef(&s->voiced_smooth, 10, 0, 0.5f);
  return 0;
}

int32_t MORVIK_ULMA_Ns_Init(void* handle, int32_t rate, int32_t frame_ms) {
  ULMA_NsInst* s = Inst(handle);
  if (s == nullptr) return -1;
  if (frame_ms != 10 && frame_ms != 20) return -1;
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 44100 && rate != 48000) return -1;
  // Arguments are checked before this point, so a rejected call leaves the earlier setup intact.
  ReleaseArrays(s);
  s->rate = rate;
  s->L = static_cast<int16_t>(rate * frame_ms / 1000);
  s->frame_ms = static_cast<int16_t>(frame_ms);
  int32_t n;
  if (rate == 8000) {
    n = frame_ms == 10 ? 128 : 256;
  } else if (rate == 16000) {
    n = frame_ms == 10 ? 256 : 512;
  } else {
    n = frame_ms == 10 ? 512 : 1024;
  }
  s->N = static_cast<int16_t>(n);
  s->win = nullptr;
  // The overlap is what N has beyond the new samples: 48000 Hz at 20 ms has L = 960 and N = 1024,
  // hence 64. Each accepted rate and frame length matches a row.
  for (int32_t w = 0; w < ULMA_NS_WINDOWS; ++w) {
    if (kWindows[w][0] == n && kWindows[w][1] == n - s->L) s->win = s->windows[w];
  }
  s->w0 = frame_ms == 10 ? 0.1f : 0.3f;
  // Create chose V for 20 ms frames, so the policy is set again once frame_ms holds 10.
  if (frame_ms == 10) MORVIK_ULMA_Ns_Set_NRpolicy(s, s->karaoke_policy);
  const int32_t B = n / 2 + 1;
  s->B = static_cast<int16_t>(B);
  s->b100 = BinOf(s, 100);
  s->b150 = BinOf(s, 150);
  s->b500p = BinOf(s, 500) + 1;
  s->b4000 = BinOf(s, 4000) < n / 2 ? BinOf(s, 4000) : n / 2;
  s->b6000 = BinOf(s, 6000);
  s->b8000 = BinOf(s, 8000) < B ? BinOf(s, 8000) : B;
  s->b1500p = BinOf(s, 1500) + 1;
  s->b100p = s->b100 + 1;

  // Histories (7 × N), spectrum copy, B-float arrays and two b1500 + 1 arrays.
  const int32_t kBinArrays = 34 + 2 + ULMA_NS_TAIL_LAG;
  // This sum must cover every take below plus cls_out, whose L 16-bit values sit in the remaining
  // floats. At 16000 Hz and 20 ms it is 3584 + 514 + 43 × 257 + 2 × 49 + 160 + 1 = 15408.
  const size_t floats = static_cast<size_t>(7 * n + (n + 2) + kBinArrays * B + 2 * s->b1500p) + (s->L + 1) / 2 + 1;
  s->arena = static_cast<float*>(std::calloc(floats, sizeof(float)));
  s->iarena = static_cast<int32_t*>(std::calloc(static_cast<size_t>(2 * B), sizeof(int32_t)));
  s->fft = MORVIK_dsp_fft_open(n);
  if (rate > 16000) s->rs16k = MORVIK_ulma_resample_open(rate, 16000);
  if (s->arena == nullptr || s->iarena == nullptr || s->fft == nullptr || (rate > 16000 && s->rs16k == nullptr)) {
    // Dropping everything leaves arena null, so the process calls return −1 until an Init
    // succeeds.
    ReleaseArrays(s);
    return -1;
  }
  float* a = s->arena;
  // Hands out consecutive slices with no bounds check; a new array needs its share added to the
  // size above.
  auto take = [&a](int32_t count) {
    float* p = a;
    a += count;
    return p;
  };
  s->in_hist = take(n);
  s->out_ovl = take(n);
  s->echo_hist = take(n);
  s->mic_hist = take(n);
  s->clip_hist = take(n);
  s->mag_hist = take(n);
  s->cls_hist = take(n);
  s->spec_copy = take(n + 2);
  float** bin_arrays[] = {&s->P,      &s->Nz,     &s->R,      &s->pres,   &s->EG,     &s->nn_acc, &s->Psm,
                          &s->Pmin,   &s->ratio,  &s->Nsm,    &s->xi_s,   &s->S_prev, &s->A_abs,  &s->fb,
                          &s->LE,     &s->LR,     &s->CN,     &s->CNmin,  &s->taper,  &s->res_S,  &s->res_U,
                          &s->res_V,  &s->sub_min[0], &s->sub_min[1], &s->sub_min[2], &s->sub_min[3],
                          &s->sub_min[4], &s->sub_min[5], &s->sub_min[6], &s->sub_min[7],
                          &s->coh_dy_re,  &s->coh_dy_im,  &s->coh_dd,     &s->coh_yy,     &s->tail_late,
                          &s->tail_gain};
  // The 36 matches the 34 + 2 in kBinArrays; the tail_recent frames are counted separately. Change
  // both numbers together.
  static_assert(sizeof(bin_arrays) / sizeof(bin_arrays[0]) == 36, "bin array count");
  for (float** p : bin_arrays) *p = take(B);
  for (float*& p : s->tail_recent) p = take(B);
  s->snr_band_tmp = take(s->b1500p);
  s->snr_band_tmp2 = take(s->b1500p);
  s->cls_out = reinterpret_cast<int16_t*>(a);
  s->local_flag = s->iarena;
  s->long_flag = s->iarena + B;

  if (rate == 8000) {
    s->bands = MORVIK_ULMA_GetBandTable(8000);
  } else if (rate == 16000) {
    s->bands = MORVIK_ULMA_GetBandTable(16000);
  } else {
    // 32000, 44100 and 48000 Hz share this table because their 10 ms transforms all have 512
    // points.
    s->bands = MORVIK_ULMA_GetBandTable(32000);
  }

  for (int32_t k = 0; k < B; ++k) {
    s->CN[k] = 100.0f;
    s->CNmin[k] = 1e10f;
    s->ratio[k] = 1.0f;
    for (int32_t u = 0; u < 8; ++u) s->sub_min[u][k] = 1e32f;
  }
  s->use_fft = -1;  // forces the band-mode parameters below
  MORVIK_ULMA_Ns_Set_UseFFT(s, 0);
  s->special_work_mode = 4;
  s->alpha_max = 0.98f;
  s->alpha_c = 0.98f;
  s->U = 8;
  s->subwin_counter = s->V;
  s->sub_idx = 0;
  s->conv_counter = 0;
  s->frame_counter = 0;
  s->inv_half_n = 1.0f / (n / 2);
  // Equals 268.4355 × (N/2)², about 1.76e7 for N = 512.
  s->conv_thr = 268.4355f / (s->inv_half_n * s->inv_half_n);
  s->dt_state = 0;
  s->dt_counter = 1;
  s->frames_since_ne = 0;
  s->echo_state = 0;
  s->T0 = -10.0f;
  s->phi = 0.0f;
  for (int32_t f = 0; f < 6; ++f) s->echo_flag[f] = 0;
  s->Lh = s->Hh = s->Ph = s->Sh = s->power_floor;
  s->leak_sum1 = s->leak_sum2 = 1e-7f;
  s->leak_frames = 0;
  s->lstm_better_frames = 0;
  s->total_frames = 0;
  for (int16_t& c : s->better_counts) c = 0;
  std::memset(s->vc_marks, 0, sizeof(s->vc_marks));
  s->vc_row = 0;
  s->vc_enabled = 1;
  s->vc_reenable = 0;
  s->hist_pos = 0.3f;
  s->snr_idx = 0;
  for (int32_t j = 0; j < 3; ++j) s->snr_sum_p[j] = s->snr_sum_s[j] = 1e-7f;
  s->snr_edges[0] = s->b150 + 1;
  s->snr_edges[1] = s->b1500p;
  s->snr_edges[2] = BinOf(s, 4000) + 1;
  s->snr_edges[3] = BinOf(s, 7000) + 1;
  // At 8000 Hz the 7000 Hz edge lies beyond the spectrum (113 against B = 65 for 10 ms frames), so
  // only the first two sub-bands count.
  s->snr_nsub = rate == 8000 ? 2 : 3;
  if (s->snr_edges[s->snr_nsub] > B) s->snr_edges[s->snr_nsub] = B;
  // High-band taper from −1 dB toward −10 dB over [b8000 − 1, b12000 − 1).
  for (int32_t k = 0; k < B; ++k) s->taper[k] = 1.0f;
  const int32_t ts = BinOf(s, 8000) - 1;
  int32_t te = BinOf(s, 12000) - 1;
  if (te > B) te = B;
  // The j + 1 makes the last tapered bin land on 0.316, which is −10 dB; bins from te upwards keep
  // 1. At 8000 Hz ts is already past te, so the loop does not run and nothing is divided.
  for (int32_t j = 0; ts + j < te; ++j) s->taper[ts + j] = 0.8912509f - 0.5750232f * (j + 1) / (te - ts);
  s->cng_counter = 0;
  s->Ps = s->Ws = s->Ns = 0.0f;
  s->Se_s = s->Sd_s = 0.0f;
  s->erle = s->erle_s = 0.0f;
  s->echo_frame_flag = 0;
  s->report_counter = 0;
  s->block_counter = 0;
  s->nn_bins = 0;
  return 0;
}

int32_t MORVIK_ULMA_Ns_Free(void* handle) {
  ULMA_NsInst* s = Inst(handle);
  // A null handle counts as success here, unlike in the other calls.
  if (s == nullptr) return 0;
  for (char*& p : s->paths) {
    // The path strings belong to the instance and must come from the malloc family. The caller's
    // handle is not cleared and must not be used afterwards.
    std::free(p);
    p = nullptr;
  }
  MORVIK_ulma_nn_ns* handles[] = {s->nn_main, s->nn_brother, s->nn_leak, s->nn_clap1, s->nn_clap2};
  for (MORVIK_ulma_nn_ns* h : handles) MORVIK_ulma_nn_ns_close(h);
  ReleaseArrays(s);
  std::free(s);
  return 0;
}

// While the neural suppressor runs, its level sets the floor; the classic
// floor is saved once when the switch engages (saving it again on later frames
// would overwrite it with the neural floor) and restored when it releases.
static void FloorSwitch(ULMA_NsInst* s) {
  if (s->nn_enable == 1) {
    if (!s->floor_switched) s->saved_gain_floor = s->gain_floor;
    s->floor_switched = 1;
    // Recomputed on each call, so a changed nn_level takes effect with the next frame.
    s->gain_floor = std::pow(10.0f, s->nn_level / 20.0f);
  } else {
    s->floor_switched = 0;
    // This also runs when the neural floor was never engaged, so a new classic floor must be
    // written to saved_gain_floor too or it is lost on the next frame.
    s->gain_floor = s->saved_gain_floor;
  }
}

int32_t MORVIK_ULMA_Ns_Process(void* handle, const int16_t* in, int16_t* out, int16_t len) {
  ULMA_NsInst* s = Inst(handle);
  if (s == nullptr || s->arena == nullptr || in == nullptr || out == nullptr) return -1;
  FloorSwitch(s);
  return MORVIK_ULMA_NS_Proc(s, in, nullptr, out, len);
}

int32_t MORVIK_ULMA_Ns_ProcessEcho(void* handle, const int16_t* in, const int16_t* echo_ref, int16_t* out,
                                   int16_t len, int32_t* echo_flag_out) {
  ULMA_NsInst* s = Inst(handle);
  if (s == nullptr || s->arena == nullptr || in == nullptr || out == nullptr || len < 1) return -1;
  FloorSwitch(s);
  const int32_t r = MORVIK_ULMA_NS_Proc(s, in, echo_ref, out, len);
  // Written whatever the frame's result was, but left untouched when the argument check above
  // fails.
  if (echo_flag_out != nullptr) *echo_flag_out = s->echo_frame_flag;
  return r;
}

// Skips FloorSwitch, so the frame uses gain_floor as the last policy change or process call left
// it.
int32_t MORVIK_ULMA_Ns_Process2(void* handle, const int16_t* in, int16_t* out, int16_t len) {
  ULMA_NsInst* s = Inst(handle);
  if (s == nullptr || s->arena == nullptr || in == nullptr || out == nullptr) return -1;
  return MORVIK_ULMA_NS_Proc(s, in, nullptr, out, len);
}

}  // extern "C"
