/*
 * Watches 20 ms frames of sound for a narrow-band signal and reports how long its detection flag
 * still stands. MORVIK_SignalDetector_Process turns a frame into a power spectrum and hands it to
 * MORVIK_SignalDetector_ProcessPower, which measures centroid and spread, counts the frames inside
 * the accepted ranges and decides once per window. A positive decision loads a hold that later
 * calls count down, so the result outlasts the signal. Counters, hold and framing history live in
 * the detector, so the frames of one stream must arrive in order.
 */
#include "dsp/vad/signal_detector.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "dsp/base/adsp_log.h"

namespace {

constexpr int32_t kHoldFrames = 225;  // 4.5 s of 20 ms frames

// Sums in double, since small bins added to a large float total could be rounded away.
double PowerSum(const float* p) {
  double s = 0.0;
  for (int32_t k = 0; k < MORVIK_SSD_BINS; ++k) s += p[k];
  return s;
}

}  // namespace

extern "C" {

// One table serves every accepted rate, because 8000 / 256, 16000 / 512 and 32000 / 1024 all give
// a 31.25 Hz step.
const float MORVIK_ssd_fk[MORVIK_SSD_BINS] = {
    0.0f, 31.25f, 62.5f, 93.75f, 125.0f, 156.25f, 187.5f, 218.75f,
    250.0f, 281.25f, 312.5f, 343.75f, 375.0f, 406.25f, 437.5f, 468.75f,
    500.0f, 531.25f, 562.5f, 593.75f, 625.0f, 656.25f, 687.5f, 718.75f,
    750.0f, 781.25f, 812.5f, 843.75f, 875.0f, 906.25f, 937.5f, 968.75f,
    1000.0f, 1031.25f, 1062.5f, 1093.75f, 1125.0f, 1156.25f, 1187.5f, 1218.75f,
    1250.0f, 1281.25f, 1312.5f, 1343.75f, 1375.0f, 1406.25f, 1437.5f, 1468.75f,
    1500.0f, 1531.25f, 1562.5f, 1593.75f, 1625.0f, 1656.25f, 1687.5f, 1718.75f,
    1750.0f, 1781.25f, 1812.5f, 1843.75f, 1875.0f, 1906.25f, 1937.5f, 1968.75f,
    2000.0f, 2031.25f, 2062.5f, 2093.75f, 2125.0f, 2156.25f, 2187.5f, 2218.75f,
    2250.0f, 2281.25f, 2312.5f, 2343.75f, 2375.0f, 2406.25f, 2437.5f, 2468.75f,
    2500.0f, 2531.25f, 2562.5f, 2593.75f, 2625.0f, 2656.25f, 2687.5f, 2718.75f,
    2750.0f, 2781.25f, 2812.5f, 2843.75f, 2875.0f, 2906.25f, 2937.5f, 2968.75f,
    3000.0f, 3031.25f, 3062.5f, 3093.75f, 3125.0f, 3156.25f, 3187.5f, 3218.75f,
    3250.0f, 3281.25f, 3312.5f, 3343.75f, 3375.0f, 3406.25f, 3437.5f, 3468.75f,
    3500.0f, 3531.25f, 3562.5f, 3593.75f, 3625.0f, 3656.25f, 3687.5f, 3718.75f,
    3750.0f, 3781.25f, 3812.5f, 3843.75f, 3875.0f, 3906.25f, 3937.5f, 3968.75f,
    4000.0f,
};

float MORVIK_ssd_spectralCentroid(const float* power) {
  const double total = PowerSum(power);
  // A silent frame would divide by zero; the 0 returned instead lies below every accepted band, so
  // silence is never counted.
  if (total == 0.0) return 0.0f;
  double weighted = 0.0;
  for (int32_t k = 0; k < MORVIK_SSD_BINS; ++k) weighted += static_cast<double>(MORVIK_ssd_fk[k]) * power[k];
  return static_cast<float>(weighted / total);
}

// Power-weighted standard deviation around the centroid. Equal power at 437.5 and 500 Hz gives a
// centroid of 468.75 and a spread of 31.25 Hz, while a single occupied bin gives 0.
float MORVIK_ssd_spectralSpread(const float* power) {
  const double total = PowerSum(power);
  if (total == 0.0) return 0.0f;
  const double c = MORVIK_ssd_spectralCentroid(power);
  double acc = 0.0;
  for (int32_t k = 0; k < MORVIK_SSD_BINS; ++k) {
    const double d = MORVIK_ssd_fk[k] - c;
    acc += power[k] * d * d;
  }
  return static_cast<float>(std::sqrt(acc / total));
}

void MORVIK_SignalDetector_Free(MORVIK_SignalDetector* d) {
  if (d == nullptr) return;
  MORVIK_ulma_overlap_close(d->framer);
  if (d->fft != nullptr) MORVIK_dsp_fft_close(d->fft);
  std::free(d->frame);
  std::free(d->spectrum);
  // The record goes last because its members are read to release the rest.
  std::free(d);
}

void MORVIK_SignalDetector_Reset(MORVIK_SignalDetector* d) {
  if (d == nullptr) return;
  d->frame_counter = 0;
  for (int32_t& c : d->counters) c = 0;
  d->hold = 0;
  // Samples left from the old stream would otherwise be analysed together with the first new
  // frame.
  if (d->framer != nullptr) {
    std::memset(d->framer->analysis, 0, sizeof(float) * static_cast<size_t>(d->framer->frame_length));
  }
}

MORVIK_SignalDetector* MORVIK_SignalDetector_Initial(int32_t rate) {
  if (rate != 8000 && rate != 16000 && rate != 32000) return nullptr;
  auto* d = static_cast<MORVIK_SignalDetector*>(std::calloc(1, sizeof(MORVIK_SignalDetector)));
  if (d == nullptr) return nullptr;
  d->sample_rate = rate;
  d->frame_length = rate / 50;
  d->fft_size = rate / 125 * 4;  // 32 ms
  d->bins = d->fft_size / 2 + 1;
  d->min_bins = MORVIK_SSD_BINS;
  d->window_frames = 25;
  d->centroid_threshold = 15;
  d->spread_threshold = 20;
  // Neighbouring bands overlap, so one frame can count twice: 465 Hz falls in the first two. The
  // edges are exclusive, so exactly 480 Hz counts only in the middle band.
  const float bands[3][2] = {{420.0f, 480.0f}, {450.0f, 510.0f}, {480.0f, 540.0f}};
  std::memcpy(d->centroid_bands, bands, sizeof(bands));
  d->spread_band[0] = 30.0f;
  d->spread_band[1] = 250.0f;
  d->frame = static_cast<float*>(std::calloc(static_cast<size_t>(d->fft_size), sizeof(float)));
  d->spectrum = static_cast<float*>(std::calloc(static_cast<size_t>(d->fft_size + 2), sizeof(float)));
  d->framer = MORVIK_ulma_overlap_open(d->fft_size, d->frame_length);
  d->fft = MORVIK_dsp_fft_open(d->fft_size);
  if (d->frame == nullptr || d->spectrum == nullptr || d->framer == nullptr || d->fft == nullptr) {
    MORVIK_ADSP_LOG("[ssd]SignalDetector_Initial fail\n");
    MORVIK_SignalDetector_Free(d);
    return nullptr;
  }
  return d;
}

int32_t MORVIK_SignalDetector_ProcessPower(MORVIK_SignalDetector* d, const float* power, int32_t bins) {
  // A longer spectrum is fine: only its first 129 bins are read, so content above 4000 Hz has no
  // influence at the higher rates.
  if (d == nullptr || power == nullptr || bins < MORVIK_SSD_BINS) return 0;
  const float c = MORVIK_ssd_spectralCentroid(power);
  const float s = MORVIK_ssd_spectralSpread(power);
  for (int32_t b = 0; b < 3; ++b) {
    if (c > d->centroid_bands[b][0] && c < d->centroid_bands[b][1]) d->counters[b]++;
  }
  if (s > d->spread_band[0] && s < d->spread_band[1]) d->counters[3]++;
  if (++d->frame_counter >= d->window_frames) {
    const bool narrow = d->counters[0] > d->centroid_threshold || d->counters[1] > d->centroid_threshold ||
                        d->counters[2] > d->centroid_threshold;
    // Both comparisons are strict: of 25 frames at least 21 must fit the spread band and at least
    // 16 the same centroid band. Ten frames in one band and ten in another do not add up.
    if (d->counters[3] > d->spread_threshold && narrow) {
      d->hold = kHoldFrames;
      MORVIK_ADSP_LOG("outlook detect: |%d %d %d %d|", d->counters[0], d->counters[1], d->counters[2],
                      d->counters[3]);
    }
    // Windows do not overlap: the counts restart after each decision, whether or not it raised the
    // hold.
    for (int32_t& k : d->counters) k = 0;
    d->frame_counter = 0;
  }
  // Runs on the detecting frame too, so that call returns 224, not 225.
  if (d->hold > 0) d->hold--;
  return d->hold;
}

int32_t MORVIK_SignalDetector_Process(MORVIK_SignalDetector* d, const int16_t* frame, int32_t length) {
  // A rejected frame leaves counters and hold as they were, so the hold runs in accepted frames,
  // not in elapsed time.
  if (d == nullptr || frame == nullptr || length != d->frame_length) return 0;
  MORVIK_ulma_overlap_analysis_short(d->framer, frame, d->frame);
  MORVIK_dsp_fft_forward(d->fft, d->frame, d->spectrum);
  // Must follow the transform, which still reads the samples in d->frame. The fft_size / 2 + 1
  // power values fit in its fft_size floats.
  MORVIK_dsp_fft_PowerSpectrum(d->spectrum, d->frame, d->fft_size);  // frame now holds the power
  return MORVIK_SignalDetector_ProcessPower(d, d->frame, d->bins);
}

}  // extern "C"
