// The six-band GMM voice-activity detector on 8 kHz audio (higher rates are
// brought down first). Fixed point on int16/int32. An instance belongs to
// one caller and is not thread-safe; the functions allocate only in Create.
#ifndef KIVO_AUDIO_JITTER_VAD_CORE_H_
#define KIVO_AUDIO_JITTER_VAD_CORE_H_

#include <cstddef>
#include <cstdint>

#include "audio/jitter/signal_processing_library.h"

namespace zvmorvik {

constexpr int kVadNumChannels = 6;   // frequency bands
constexpr int kVadNumGaussians = 2;  // Gaussians per band and model
constexpr int kVadTableSize = kVadNumChannels * kVadNumGaussians;
constexpr int kVadMinEnergy = 10;    // total power below which a frame is not analysed

struct VadInstT_ {
  int vad;  // decision of the last frame
  int32_t downsampling_filter_states[4];
  WebRtcSpl_State48khzTo8khz state_48_to_8;
  // Gaussian k of band c at index c + 6k; means and deviations in Q7.
  int16_t noise_means[kVadTableSize];
  int16_t speech_means[kVadTableSize];
  int16_t noise_stds[kVadTableSize];
  int16_t speech_stds[kVadTableSize];
  int32_t frame_counter;
  int16_t over_hang;
  int16_t num_of_speech;
  int16_t index_vector[16 * kVadNumChannels];      // ages of the smallest values
  int16_t low_value_vector[16 * kVadNumChannels];  // 16 smallest features per band
  int16_t mean_value[kVadNumChannels];             // smoothed medians
  int16_t upper_state[5];
  int16_t lower_state[5];
  int16_t hp_filter_state[4];
  int16_t over_hang_max_1[3];
  int16_t over_hang_max_2[3];
  int16_t individual[3];
  int16_t total[3];
  int init_flag;  // 42 once initialised
};
using VadInstT = VadInstT_;
using WebRtcVadInst = VadInstT_;

// Public API. Create returns a new uninitialised instance (and fills the
// signal-processing function table), or null.
WebRtcVadInst* WebRtcVad_Create();
void WebRtcVad_Free(WebRtcVadInst* handle);
// 0 on success, -1 for a null instance.
int WebRtcVad_Init(WebRtcVadInst* handle);
// Modes 0 (quality) to 3 (very aggressive); -1 before Init or for other modes.
int WebRtcVad_set_mode(WebRtcVadInst* handle, int mode);
// 1 speech, 0 noise; -1 for a null instance or frame, an uninitialised
// instance, a rate other than 8/16/32/48 kHz or a length other than
// 10/20/30 ms at that rate.
int WebRtcVad_Process(WebRtcVadInst* handle, int fs, const int16_t* audio_frame, size_t frame_length);
int WebRtcVad_ValidRateAndFrameLength(int rate, size_t frame_length);

// Core, exposed for tests.
int WebRtcVad_InitCore(VadInstT* self);
int WebRtcVad_set_mode_core(VadInstT* self, int mode);
// Decision for 80, 160 or 240 samples at 8 kHz: 0 noise, 1 speech, 2 +
// hang-over while the hang-over runs out after speech.
int WebRtcVad_CalcVad8khz(VadInstT* self, const int16_t* speech_frame, size_t frame_length);
int WebRtcVad_CalcVad16khz(VadInstT* self, const int16_t* speech_frame, size_t frame_length);
int WebRtcVad_CalcVad32khz(VadInstT* self, const int16_t* speech_frame, size_t frame_length);
int WebRtcVad_CalcVad48khz(VadInstT* self, const int16_t* speech_frame, size_t frame_length);
// Halves the rate with two all-pass branches (Q13 5243 and 1392).
void WebRtcVad_Downsampling(const int16_t* signal_in, int16_t* signal_out, int32_t* filter_state,
                            size_t in_length);
// Log energies (Q4) of the six bands; returns the total-power indicator.
int16_t WebRtcVad_CalculateFeatures(VadInstT* self, const int16_t* data_in, size_t data_length,
                                    int16_t* features);
// (1 / std) * exp(-(x - mean)^2 / (2 std^2)) in Q20; delta = (x - mean) /
// std^2 in Q11. x in Q4, mean and std in Q7.
int32_t WebRtcVad_GaussianProbability(int16_t input, int16_t mean, int16_t std, int16_t* delta);
// Tracks the 16 smallest recent features of a band; returns the smoothed
// median.
int16_t WebRtcVad_FindMinimum(VadInstT* self, int16_t feature_value, int channel);

}  // namespace zvmorvik

#endif  // KIVO_AUDIO_JITTER_VAD_CORE_H_
