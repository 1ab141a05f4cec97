// Decision, model adaptation and the public entry points of the
// voice-activity detector.
#include "audio/jitter/vad_core.h"

#include <cstring>
#include <initializer_list>
#include <new>

namespace zvmorvik {

namespace {

// Higher bands count more. A log ratio of 1 in each band sums to 66, enough for the mode 0 total
// of 57 but not for the 100 of mode 1 (10 ms frames).
constexpr int16_t kSpectrumWeight[kVadNumChannels] = {6, 8, 10, 12, 14, 16};
// About 0.02, against 0.2 for speech below: the noise means follow their frames ten times more
// slowly.
constexpr int16_t kNoiseUpdateConst = 655;   // Q15
constexpr int16_t kSpeechUpdateConst = 6554;  // Q15
constexpr int16_t kBackEta = 154;             // Q8
constexpr int16_t kMinimumDifference[kVadNumChannels] = {544, 544, 576, 576, 576, 576};
constexpr int16_t kMaximumSpeech[kVadNumChannels] = {11392, 11392, 11520, 11520, 11520, 11520};
constexpr int16_t kMinimumMean[kVadNumGaussians] = {640, 768};
constexpr int16_t kMaximumNoise[kVadNumChannels] = {9216, 9088, 8960, 8832, 8704, 8576};
// The model tables hold the first Gaussian of the six bands, then the second. The two weights of a
// band add up to 128, 1.0 in Q7 (34 + 94 for band 0), so WeightedAverage yields a true average.
constexpr int16_t kNoiseDataWeights[kVadTableSize] = {34, 62, 72, 66, 53, 25, 94, 66, 56, 62, 75, 103};
constexpr int16_t kSpeechDataWeights[kVadTableSize] = {48, 82, 45, 87, 50, 47, 80, 46, 83, 41, 78, 81};
constexpr int16_t kNoiseDataMeans[kVadTableSize] = {6738, 4892, 7065, 6715, 6771, 3369,
                                                    7646, 3863, 7820, 7266, 5020, 4362};
constexpr int16_t kSpeechDataMeans[kVadTableSize] = {8306, 10085, 10078, 11823, 11843, 6309,
                                                     9473, 9571,  10879, 7581,  8180,  7483};
constexpr int16_t kNoiseDataStds[kVadTableSize] = {378, 1064, 493, 582, 688, 593, 474, 697, 475, 688, 421, 455};
constexpr int16_t kSpeechDataStds[kVadTableSize] = {555, 505, 567, 524, 585, 1231, 509, 828, 492, 1540, 1079, 850};
constexpr int16_t kMaxSpeechFrames = 6;
// Floor for adapted deviations; it also keeps the divisors passed to SignedDiv positive.
constexpr int16_t kMinStd = 384;
// Stored in init_flag by WebRtcVad_InitCore; set_mode and Process refuse a handle without it.
constexpr int kInitCheck = 42;

// Per mode, values for 10, 20 and 30 ms frames.
constexpr int16_t kOverHangMax1[4][3] = {{8, 4, 3}, {8, 4, 3}, {6, 3, 2}, {6, 3, 2}};
// Used once a run of speech exceeds kMaxSpeechFrames. In mode 0 it holds for 14 * 10, 7 * 20 or 5
// * 30 ms, about 140 ms at any frame size.
constexpr int16_t kOverHangMax2[4][3] = {{14, 7, 5}, {14, 7, 5}, {9, 5, 3}, {9, 5, 3}};
// Thresholds rise with the mode, so a higher mode needs stronger evidence before it reports
// speech.
constexpr int16_t kLocalThreshold[4][3] = {{24, 21, 24}, {37, 32, 37}, {82, 78, 82}, {94, 94, 94}};
constexpr int16_t kGlobalThreshold[4][3] = {{57, 48, 57}, {100, 80, 100}, {285, 260, 285}, {1100, 1050, 1100}};

// Adds `offset` to both Gaussians' means of a band, then returns their
// weighted sum (Q14).
int32_t WeightedAverage(int16_t* data, int16_t offset, const int16_t* weights) {
  // The offset is written back into the model; callers pass 0 when they only want to measure. data
  // points at the band's first Gaussian, and the second lies kVadNumChannels entries further on.
  int32_t weighted_average = 0;
  for (int k = 0; k < kVadNumGaussians; ++k) {
    data[k * kVadNumChannels] = static_cast<int16_t>(data[k * kVadNumChannels] + offset);
    weighted_average += data[k * kVadNumChannels] * weights[k * kVadNumChannels];
  }
  return weighted_average;
}

// DivW32W16 of |num| with num's sign restored.
int16_t SignedDiv(int32_t num, int16_t den) {
  if (num > 0) return static_cast<int16_t>(WebRtcSpl_DivW32W16(num, den));
  // Negating in 64 bits avoids signed overflow for the most negative 32-bit value.
  return static_cast<int16_t>(-static_cast<int16_t>(WebRtcSpl_DivW32W16(WebRtcSpl_Wrap32(-int64_t{num}), den)));
}

// Tests the frame for speech against the noise and speech models, adapts the models by that same
// verdict, then applies the hang-over. Returns 0 for no speech, 1 for detected speech and 3 or
// more during hang-over.
int16_t GmmProbability(VadInstT* self, const int16_t* features, int16_t total_power, size_t frame_length) {
  // Lengths are at 8 kHz: 80, 160 or 240 samples. Anything other than the first two selects the 30
  // ms column.
  const int frame_index = frame_length == 80 ? 0 : frame_length == 160 ? 1 : 2;
  const int16_t overhead1 = self->over_hang_max_1[frame_index];
  const int16_t overhead2 = self->over_hang_max_2[frame_index];
  const int16_t individual_test = self->individual[frame_index];
  const int16_t total_test = self->total[frame_index];
  int16_t vadflag = 0;

  // Quieter frames skip both the test and the adaptation, so near silence does not pull the
  // models; they still use up hang-over below.
  if (total_power > kVadMinEnergy) {
    int16_t delta_n[kVadTableSize], delta_s[kVadTableSize];
    int16_t ngprvec[kVadTableSize] = {};  // conditional noise weights, Q14
    int16_t sgprvec[kVadTableSize] = {};  // conditional speech weights, Q14
    int32_t sum_log_likelihood_ratios = 0;

    // Likelihood ratio test per band and overall.
    for (int channel = 0; channel < kVadNumChannels; ++channel) {
      int32_t h0_test = 0;
      int32_t h1_test = 0;
      int32_t noise_probability[kVadNumGaussians];
      int32_t speech_probability[kVadNumGaussians];
      for (int k = 0; k < kVadNumGaussians; ++k) {
        const int gaussian = channel + k * kVadNumChannels;
        int32_t p = WebRtcVad_GaussianProbability(features[channel], self->noise_means[gaussian],
                                                  self->noise_stds[gaussian], &delta_n[gaussian]);
        // A Q20 probability times a Q7 weight gives Q27. The deltas filled in by these calls are
        // reused by the adaptation further down.
        noise_probability[k] = WebRtcSpl_Wrap32(int64_t{kNoiseDataWeights[gaussian]} * p);
        h0_test = WebRtcSpl_Wrap32(int64_t{h0_test} + noise_probability[k]);  // Q27
        p = WebRtcVad_GaussianProbability(features[channel], self->speech_means[gaussian],
                                          self->speech_stds[gaussian], &delta_s[gaussian]);
        speech_probability[k] = WebRtcSpl_Wrap32(int64_t{kSpeechDataWeights[gaussian]} * p);
        h1_test = WebRtcSpl_Wrap32(int64_t{h1_test} + speech_probability[k]);  // Q27
      }
      // log2(h1 / h0) approximated by the difference of the normalisations.
      const int16_t shifts_h0 = h0_test == 0 ? 31 : WebRtcSpl_NormW32(h0_test);
      // Zero is given 31, above the norm of any positive value, so that it ranks as the smallest
      // likelihood.
      const int16_t shifts_h1 = h1_test == 0 ? 31 : WebRtcSpl_NormW32(h1_test);
      // For example h0 = 1024 has norm 20 and h1 = 16384 has norm 16, so the result is 4, the log2
      // of their ratio 16.
      const int16_t log_likelihood_ratio = static_cast<int16_t>(shifts_h0 - shifts_h1);
      sum_log_likelihood_ratios += log_likelihood_ratio * kSpectrumWeight[channel];
      // One band alone is enough. With the mode 0 threshold of 24, a ratio of 7 gives 28 and
      // passes, while 6 gives exactly 24 and does not.
      if (log_likelihood_ratio * 4 > individual_test) vadflag = 1;

      const int16_t h0 = static_cast<int16_t>(h0_test >> 12);  // Q15
      if (h0 > 0) {
        // Drops the 12 low bits that h0 has also lost, then raises to Q29 so that dividing by Q15
        // gives Q14. A share of 3000 << 12 with h0 = 4000 gives 12288, or 0.75, leaving 4096 for
        // the second Gaussian.
        const int32_t tmp = static_cast<int32_t>((static_cast<uint32_t>(noise_probability[0]) & 0xFFFFF000u) << 2);
        ngprvec[channel] = static_cast<int16_t>(WebRtcSpl_DivW32W16(tmp, h0));
        ngprvec[channel + kVadNumChannels] = static_cast<int16_t>(16384 - ngprvec[channel]);
      } else {
        // No noise likelihood left to divide by: the first Gaussian takes the full weight and the
        // second keeps its initial 0.
        ngprvec[channel] = 16384;
      }
      const int16_t h1 = static_cast<int16_t>(h1_test >> 12);  // Q15
      // Otherwise both speech weights stay 0, which leaves the speech means and deviations unmoved
      // apart from their limits.
      if (h1 > 0) {
        const int32_t tmp = static_cast<int32_t>((static_cast<uint32_t>(speech_probability[0]) & 0xFFFFF000u) << 2);
        sgprvec[channel] = static_cast<int16_t>(WebRtcSpl_DivW32W16(tmp, h1));
        sgprvec[channel + kVadNumChannels] = static_cast<int16_t>(16384 - sgprvec[channel]);
      }
    }
    if (sum_log_likelihood_ratios >= total_test) vadflag = 1;

    // Model adaptation.
    int16_t maxspe = 12800;
    for (int channel = 0; channel < kVadNumChannels; ++channel) {
      const int16_t feature_minimum = WebRtcVad_FindMinimum(self, features[channel], channel);
      int32_t noise_global_mean = WeightedAverage(&self->noise_means[channel], 0, &kNoiseDataWeights[channel]);
      // Q14 down to Q8, the scale that feature_minimum << 4 has below.
      const int16_t noise_global_q8 = static_cast<int16_t>(noise_global_mean >> 6);

      for (int k = 0; k < kVadNumGaussians; ++k) {
        const int gaussian = channel + k * kVadNumChannels;
        // Copies from before the update: the deviation steps must use the same means that delta_n
        // and delta_s were computed from.
        const int16_t nmk = self->noise_means[gaussian];
        const int16_t smk = self->speech_means[gaussian];
        int16_t nsk = self->noise_stds[gaussian];
        int16_t ssk = self->speech_stds[gaussian];

        // Noise mean: follow noise frames, then a long-term pull toward the
        // tracked minimum.
        int16_t nmk2 = nmk;
        if (!vadflag) {
          const int16_t delt = static_cast<int16_t>((ngprvec[gaussian] * delta_n[gaussian]) >> 11);
          // Q14 times Q15 shifted by 22 gives Q7. Full weight and a delta of 1024 make delt 8192,
          // and the mean moves by 1.
          nmk2 = static_cast<int16_t>(nmk + static_cast<int16_t>((delt * kNoiseUpdateConst) >> 22));
        }
        const int16_t ndelt = static_cast<int16_t>((feature_minimum << 4) - noise_global_q8);
        // Runs on speech frames too. A gap of 1.0 is 256 in Q8, and 256 * 154 >> 9 = 77, about 0.6
        // in Q7.
        int16_t nmk3 = static_cast<int16_t>(nmk2 + static_cast<int16_t>((ndelt * kBackEta) >> 9));
        // Limits in Q7: at least 5 for the first Gaussian and 6 for the second, at most 72 and 73
        // in band 0, falling by 1 per band.
        const int16_t low = static_cast<int16_t>((k + 5) << 7);
        const int16_t high = static_cast<int16_t>((72 + k - channel) << 7);
        if (nmk3 < low) nmk3 = low;
        if (nmk3 > high) nmk3 = high;
        self->noise_means[gaussian] = nmk3;

        if (vadflag) {
          // Speech mean and deviation.
          const int16_t delt = static_cast<int16_t>((sgprvec[gaussian] * delta_s[gaussian]) >> 11);
          const int16_t step = static_cast<int16_t>((delt * kSpeechUpdateConst) >> 21);
          // The shift by 21 keeps one extra bit, rounded off here. With delt 8192 the step is 25
          // and the mean moves by 13, where the noise mean would move by 1.
          int16_t smk2 = static_cast<int16_t>(smk + ((step + 1) >> 1));
          // maxspe still holds the ceiling of the previous band, or 12800 for the first, so the
          // order of the bands matters.
          const int16_t maxmu = static_cast<int16_t>(maxspe + 640);
          if (smk2 < kMinimumMean[k]) smk2 = kMinimumMean[k];
          if (smk2 > maxmu) smk2 = maxmu;
          self->speech_means[gaussian] = smk2;

          const int16_t centred = static_cast<int16_t>(features[channel] - ((smk + 4) >> 3));  // Q4
          // The product is the squared distance over the variance, less 1.0. Beyond one deviation
          // it is positive and widens the model, closer in it is negative and narrows it: delta
          // 1024 and centred 64 give 8192 - 4096 = 4096.
          const int32_t t = ((delta_s[gaussian] * centred) >> 3) - 4096;                      // Q12
          const int32_t q = WebRtcSpl_Wrap32(int64_t{sgprvec[gaussian] >> 2} * t) >> 4;       // Q20
          // The factor 10 slows the change. With full weight, t = 4096 and ssk = 555, q is 1048576
          // and r is 188; adding 128 and shifting by 8 moves the deviation by 1.
          int16_t r = SignedDiv(q, static_cast<int16_t>(ssk * 10));
          r = static_cast<int16_t>(r + 128);
          ssk = static_cast<int16_t>(ssk + (r >> 8));
          if (ssk < kMinStd) ssk = kMinStd;
          self->speech_stds[gaussian] = ssk;
        } else {
          // Noise deviation.
          const int16_t centred = static_cast<int16_t>(features[channel] - (nmk >> 3));  // Q4
          const int32_t t = ((delta_n[gaussian] * centred) >> 3) - 4096;                 // Q12
          const int16_t w = static_cast<int16_t>((ngprvec[gaussian] + 2) >> 2);
          // Four bits of this shift convert Q24 to Q20; the other ten act as a step size of about
          // 0.001, so the noise deviation changes very slowly.
          const int32_t q = WebRtcSpl_Wrap32(int64_t{w} * t) >> 14;  // Q20
          int16_t r = SignedDiv(q, nsk);
          r = static_cast<int16_t>(r + 32);
          nsk = static_cast<int16_t>(nsk + (r >> 6));
          if (nsk < kMinStd) nsk = kMinStd;
          self->noise_stds[gaussian] = nsk;
        }
      }

      // Keep the two models apart.
      noise_global_mean = WeightedAverage(&self->noise_means[channel], 0, &kNoiseDataWeights[channel]);
      int32_t speech_global_mean =
          WeightedAverage(&self->speech_means[channel], 0, &kSpeechDataWeights[channel]);
      // Both averages go from Q14 to Q5, the scale of kMinimumDifference.
      const int16_t diff =
          static_cast<int16_t>(static_cast<int16_t>(speech_global_mean >> 9) - static_cast<int16_t>(noise_global_mean >> 9));
      if (diff < kMinimumDifference[channel]) {
        const int16_t gap = static_cast<int16_t>(kMinimumDifference[channel] - diff);
        // Speech takes 13/16 of the gap and noise 3/16. The shift by 2 instead of 4 also converts
        // Q5 to Q7: a gap of 100 gives 325 up and 75 down, together 400, which is 100 in Q5.
        const int16_t up = static_cast<int16_t>((13 * gap) >> 2);
        const int16_t down = static_cast<int16_t>((3 * gap) >> 2);
        // The averages are taken again because the ceiling checks below need the moved means.
        speech_global_mean = WeightedAverage(&self->speech_means[channel], up, &kSpeechDataWeights[channel]);
        noise_global_mean =
            WeightedAverage(&self->noise_means[channel], static_cast<int16_t>(-down), &kNoiseDataWeights[channel]);
      }
      // Keep the means below their ceilings.
      maxspe = kMaximumSpeech[channel];
      int16_t excess = static_cast<int16_t>(speech_global_mean >> 7);
      if (excess > maxspe) {
        excess = static_cast<int16_t>(excess - maxspe);
        for (int k = 0; k < kVadNumGaussians; ++k) {
          int16_t& m = self->speech_means[channel + k * kVadNumChannels];
          // Both Gaussians drop by the same amount, which keeps their spacing: an average of 11500
          // in band 0 lowers each by 108.
          m = static_cast<int16_t>(m - excess);
        }
      }
      excess = static_cast<int16_t>(noise_global_mean >> 7);
      if (excess > kMaximumNoise[channel]) {
        excess = static_cast<int16_t>(excess - kMaximumNoise[channel]);
        for (int k = 0; k < kVadNumGaussians; ++k) {
          int16_t& m = self->noise_means[channel + k * kVadNumChannels];
          m = static_cast<int16_t>(m - excess);
        }
      }
    }
    self->frame_counter++;
  }

  // Hang-over after speech.
  if (!vadflag) {
    if (self->over_hang > 0) {
      // Read before the decrement, so a hang-over of 8 returns 10 and the last frame returns 3.
      // These values never equal the 1 of detected speech.
      vadflag = static_cast<int16_t>(2 + self->over_hang);
      self->over_hang--;
    }
    // A hang-over frame ends the run as well, so the long hold has to be earned again.
    self->num_of_speech = 0;
  } else {
    self->num_of_speech++;
    if (self->num_of_speech > kMaxSpeechFrames) {
      // Stays at the limit so that the next speech frame exceeds it again and renews the long
      // hold.
      self->num_of_speech = kMaxSpeechFrames;
      self->over_hang = overhead2;
    } else {
      self->over_hang = overhead1;
    }
  }
  return vadflag;
}

}  // namespace

// Resets filters, models and counters, and may be called again to start afresh. It ends in mode 0,
// so a mode chosen earlier is lost and must be set after this call.
int WebRtcVad_InitCore(VadInstT* self) {
  if (self == nullptr) return -1;
  self->vad = 1;
  self->frame_counter = 0;
  self->over_hang = 0;
  self->num_of_speech = 0;
  std::memset(self->downsampling_filter_states, 0, sizeof(self->downsampling_filter_states));
  WebRtcSpl_ResetResample48khzTo8khz(&self->state_48_to_8);
  for (int i = 0; i < kVadTableSize; ++i) {
    self->noise_means[i] = kNoiseDataMeans[i];
    self->speech_means[i] = kSpeechDataMeans[i];
    self->noise_stds[i] = kNoiseDataStds[i];
    self->speech_stds[i] = kSpeechDataStds[i];
  }
  for (int i = 0; i < 16 * kVadNumChannels; ++i) {
    self->low_value_vector[i] = 10000;
    self->index_vector[i] = 0;
  }
  std::memset(self->upper_state, 0, sizeof(self->upper_state));
  std::memset(self->lower_state, 0, sizeof(self->lower_state));
  std::memset(self->hp_filter_state, 0, sizeof(self->hp_filter_state));
  for (int i = 0; i < kVadNumChannels; ++i) self->mean_value[i] = 1600;
  if (WebRtcVad_set_mode_core(self, 0) != 0) return -1;
  // Set last, once the rest of the state is in place.
  self->init_flag = kInitCheck;
  return 0;
}

// An invalid mode leaves the current thresholds as they were.
int WebRtcVad_set_mode_core(VadInstT* self, int mode) {
  if (mode < 0 || mode > 3) return -1;
  // Sizes come from the destination, so each of these arrays must hold three int16_t values like a
  // table row.
  std::memcpy(self->over_hang_max_1, kOverHangMax1[mode], sizeof(self->over_hang_max_1));
  std::memcpy(self->over_hang_max_2, kOverHangMax2[mode], sizeof(self->over_hang_max_2));
  std::memcpy(self->individual, kLocalThreshold[mode], sizeof(self->individual));
  std::memcpy(self->total, kGlobalThreshold[mode], sizeof(self->total));
  return 0;
}

// The other rates end up here after resampling to 8 kHz. The raw value, hang-over codes included,
// is kept in self->vad.
int WebRtcVad_CalcVad8khz(VadInstT* self, const int16_t* speech_frame, size_t frame_length) {
  int16_t feature_vector[kVadNumChannels];
  const int16_t total_power = WebRtcVad_CalculateFeatures(self, speech_frame, frame_length, feature_vector);
  self->vad = GmmProbability(self, feature_vector, total_power, frame_length);
  return self->vad;
}

int WebRtcVad_CalcVad16khz(VadInstT* self, const int16_t* speech_frame, size_t frame_length) {
  int16_t speech_nb[240];  // 30 ms at 8 kHz
  WebRtcVad_Downsampling(speech_frame, speech_nb, self->downsampling_filter_states, frame_length);
  return WebRtcVad_CalcVad8khz(self, speech_nb, frame_length / 2);
}

int WebRtcVad_CalcVad32khz(VadInstT* self, const int16_t* speech_frame, size_t frame_length) {
  int16_t speech_wb[480];  // 30 ms at 16 kHz
  int16_t speech_nb[240];
  // This stage has filter states of its own, from entry 2 on, while the 16 to 8 kHz stage uses the
  // first ones; sharing them would mix the histories of two signals.
  WebRtcVad_Downsampling(speech_frame, speech_wb, &self->downsampling_filter_states[2], frame_length);
  const size_t len = frame_length / 2;
  WebRtcVad_Downsampling(speech_wb, speech_nb, self->downsampling_filter_states, len);
  return WebRtcVad_CalcVad8khz(self, speech_nb, len / 2);
}

int WebRtcVad_CalcVad48khz(VadInstT* self, const int16_t* speech_frame, size_t frame_length) {
  int16_t speech_nb[240];
  int32_t tmp_mem[kWebRtcSplResample48khzTo8khzScratch];
  // The resampler works on 10 ms blocks, 480 samples in and 80 out, and its state carries over
  // between blocks and frames. A 30 ms frame of 1440 samples makes 3 blocks and 240 samples.
  const size_t num_10ms_frames = frame_length / 480;
  for (size_t i = 0; i < num_10ms_frames; ++i) {
    WebRtcSpl_Resample48khzTo8khz(&speech_frame[i * 480], &speech_nb[i * 80], &self->state_48_to_8, tmp_mem);
  }
  return WebRtcVad_CalcVad8khz(self, speech_nb, frame_length / 6);
}

// Returns null if allocation fails. The handle is unusable until WebRtcVad_Init, and the caller
// releases it with WebRtcVad_Free.
WebRtcVadInst* WebRtcVad_Create() {
  auto* self = new (std::nothrow) VadInstT();
  if (self == nullptr) return nullptr;
  WebRtcSpl_Init();
  self->init_flag = 0;
  return self;
}

void WebRtcVad_Free(WebRtcVadInst* handle) { delete handle; }

int WebRtcVad_Init(WebRtcVadInst* handle) { return WebRtcVad_InitCore(handle); }

int WebRtcVad_set_mode(WebRtcVadInst* handle, int mode) {
  if (handle == nullptr || handle->init_flag != kInitCheck) return -1;
  return WebRtcVad_set_mode_core(handle, mode);
}

// frame_length counts samples, not bytes: 20 ms at 16000 Hz is 16 * 20 = 320.
int WebRtcVad_ValidRateAndFrameLength(int rate, size_t frame_length) {
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) return -1;
  for (int ms : {10, 20, 30}) {
    if (frame_length == static_cast<size_t>(rate / 1000 * ms)) return 0;
  }
  return -1;
}

// Needs an initialised handle and one whole 10, 20 or 30 ms frame. Frames of a stream should
// arrive in order, since filters, models and hang-over carry over from one call to the next.
int WebRtcVad_Process(WebRtcVadInst* handle, int fs, const int16_t* audio_frame, size_t frame_length) {
  if (handle == nullptr || handle->init_flag != kInitCheck || audio_frame == nullptr) return -1;
  if (WebRtcVad_ValidRateAndFrameLength(fs, frame_length) != 0) return -1;
  int vad = -1;
  switch (fs) {
    case 48000:
      vad = WebRtcVad_CalcVad48khz(handle, audio_frame, frame_length);
      break;
    case 32000:
      vad = WebRtcVad_CalcVad32khz(handle, audio_frame, frame_length);
      break;
    case 16000:
      vad = WebRtcVad_CalcVad16khz(handle, audio_frame, frame_length);
      break;
    default:
      vad = WebRtcVad_CalcVad8khz(handle, audio_frame, frame_length);
      break;
  }
  // Folds the hang-over codes into 1, so callers see 1 for speech, 0 for none and -1 for bad
  // arguments.
  return vad > 0 ? 1 : vad;
}

}  // namespace zvmorvik
