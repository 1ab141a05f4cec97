// CDrc: stereo-linked dynamic range processor (limiter, compressor, flat,
// expander and gate segments) with a peak envelope, attack/release gain
// smoothing, a 1..100-sample look-ahead and a hard limiter to
// [−1, 0.9999695], so 16-bit output never wraps. The MORVIK_lib_drc_* C
// interface wraps one CDrc behind an opaque handle.
//
// Static curve (dB, level = 20·log10(envelope + 1e−6)):
//   level > LT:        g = cs·(CT − LT) − ls·(level − LT)
//   CT < level ≤ LT:   g = −cs·(level − CT)
//   ET < level ≤ CT:   g = 0
//   NT < level ≤ ET:   g = −es·(level − ET)
//   level ≤ NT:        g = es·(ET − NT) − gs·(level − ET)
// with cs = 1 − 1/CR, es = 1 − 1/ER, gs = 1 − 1/gate ratio, ls = 1, plus the
// make-up gain (automatic in mode 1: −CT − (LT − CT)/CR).
//
// One object belongs to one audio thread; nothing locks. Only init
// allocates: the frame functions process pair by pair and never allocate,
// lock or log.
#pragma once

#include <cstdint>

class CDrc {
 public:
  static constexpr int kMaxDelay = 100;

  CDrc();

  // Loads the defaults (all but the processing switch), then Reset.
  void Init();
  // Recomputes the coefficients, slopes and (mode 1) make-up gain and clears
  // the look-ahead lines; envelope, smoothed gain and indexes stay.
  void Reset();
  // One stereo pair.
  void DRC_Processor(float x0, float x1, float* y0, float* y1);
  // One step of channel ch's look-ahead line: returns the sample written
  // delay-size steps ago and stores x.
  float delay_samples(int ch, float x);
  static float hard_limiter(float x);

  // Each stores its value and runs Reset.
  void Set_DRC_Attack_time(float ms);
  void Set_DRC_Release_time(float ms);
  void Set_DRC_LT(float db);
  void Set_DRC_CT(float db);
  void Set_DRC_ET(float db);
  void Set_DRC_NT(float db);
  void Set_DRC_CR(float ratio);
  void Set_DRC_ER(float ratio);
  void Set_DRC_sample_rate(int32_t rate);
  // Mode 1: automatic make-up (Reset); any other mode: make-up = gain dB.
  void Set_DRC_M_gain(int32_t mode, float gain);
  // 1..100 samples; other sizes are ignored. Indexes return to 0.
  void Set_DRC_Delay_size(int32_t size);

  // Fields in their documented order; public so that owners and tests can
  // read the state.
  float attack_time;   // ms
  float release_time;  // ms
  float LT;            // limiter threshold, dB
  float CT;            // compressor threshold, dB
  float ET;            // expander threshold, dB
  float NT;            // gate threshold, dB
  float attack;        // attack coefficient
  float release;       // release coefficient
  float CR;
  float ER;
  float gate_ratio;
  float limiter_slope;
  float compressor_slope;
  float expander_slope;
  float gate_slope;
  int32_t make_up_mode;  // 1: automatic
  int32_t delay_size;    // look-ahead, samples
  float smoothed_gain;   // linear
  float envelope;        // linear peak
  float make_up_gain;    // dB
  float level;           // last envelope level, dB
  int16_t delay_index[2];
  float delay_line[2][kMaxDelay];
  int32_t sample_rate;
  int32_t processing;  // 0: copy through
};

extern "C" {

#define MORVIK_DRC_ERR_ALLOC (-1001)
#define MORVIK_DRC_ERR_HANDLE (-1002)
#define MORVIK_DRC_ERR_PROC (-1003)

// Allocates a compressor with the defaults and the switch on into *handle;
// 0, or MORVIK_DRC_ERR_ALLOC (and *handle null when it can be written) when
// handle is null or memory cannot be had.
int32_t MORVIK_lib_drc_init(void** handle);
// Frees it; 0. A null handle is ignored.
int32_t MORVIK_lib_drc_free(void* handle);
// Defaults, switch on; 0, or MORVIK_DRC_ERR_HANDLE for null.
int32_t MORVIK_lib_drc_reset(void* handle);

// Setters run the class setter; 0, or MORVIK_DRC_ERR_HANDLE for null.
int32_t MORVIK_lib_drc_set_sample_rate(void* handle, int32_t rate);
int32_t MORVIK_lib_drc_set_drc_LT(void* handle, float db);
int32_t MORVIK_lib_drc_set_drc_CT(void* handle, float db);
int32_t MORVIK_lib_drc_set_drc_ET(void* handle, float db);
int32_t MORVIK_lib_drc_set_drc_NT(void* handle, float db);
int32_t MORVIK_lib_drc_set_drc_CR(void* handle, float ratio);
int32_t MORVIK_lib_drc_set_drc_ER(void* handle, float ratio);
int32_t MORVIK_lib_Set_DRC_Attack_time(void* handle, float ms);
int32_t MORVIK_lib_Set_DRC_Release_time(void* handle, float ms);
int32_t MORVIK_lib_Set_DRC_Delay_size(void* handle, int32_t size);
int32_t MORVIK_lib_Set_DRC_M_gain(void* handle, int32_t mode, float gain);
int32_t MORVIK_lib_drc_set_drc_flag(void* handle, int32_t flag);
// The processing switch, or MORVIK_DRC_ERR_HANDLE for null.
int32_t MORVIK_lib_drc_get_drc_flag(void* handle);

// frames (1..48000) samples per channel, interleaved when channels is 2;
// in may equal out. 16-bit samples are scaled by 1/32768 and written back as
// y·32768 truncated toward zero. 0, or MORVIK_DRC_ERR_PROC for a null
// handle or a frame or channel count out of range (nothing written).
int32_t MORVIK_lib_drc_proc(void* handle, const int16_t* in, int16_t* out, int32_t frames, int32_t channels);
// The same on floats in −1..1 without scaling.
int32_t MORVIK_lib_drc_proc_floatIO(void* handle, const float* in, float* out, int32_t frames, int32_t channels);

}  // extern "C"
