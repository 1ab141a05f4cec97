/*
 * Turns PCM samples into a peak envelope in dB, gathers envelope frames in a histogram and reads
 * one level from its loud end. MORVIK_LevelCalcu_API derives the decay from rate and release time
 * and the reset sets the starting level; both belong before the first run. The run calls then look
 * magnitudes up in db_short and keep the last envelope value in the state, so consecutive buffers
 * join without a step. Their levels feed MORVIK_VWLevelRun_API_Peak one frame at a time, and
 * MORVIK_Statistics_API reads the resulting counts and means. The score mappings and the waveform
 * extremes stand alone.
 */
#include "dsp/meter/level_meter.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "dsp/base/adsp_log.h"

extern "C" {
float db_short[MORVIK_DB_SHORT_SIZE];
}

namespace {

std::once_flag g_db_short_once;

void BuildTable() {
  // Minus infinity makes digital silence lose every comparison with the falling envelope, so
  // silence simply lets it decay.
  db_short[0] = -std::numeric_limits<float>::infinity();
  for (int32_t k = 1; k < 32768; ++k) db_short[k] = static_cast<float>(20.0 * std::log10(k / 32768.0));
  db_short[32768] = 0.0f;
}

// Widens before negating: -32768 has no positive int16_t counterpart, and its magnitude 32768 is
// the reason the table has one entry more than 32768.
inline int32_t Magnitude16(int16_t x) { return x < 0 ? -static_cast<int32_t>(x) : x; }

// Runs the envelope over count / channels positions; visit(i, value) sees
// every value. Returns false (after logging) for other channel counts.
template <typename Visit>
bool Envelope(MORVIK_LevelState* m, const int16_t* x, int32_t count, const char* who, Visit visit) {
  // Also protects the division by channels below from a zero.
  if (m->channels != 1 && m->channels != 2) {
    MORVIK_ADSP_LOG("[zubolevel]%s channel=%d\n", who, m->channels);
    return false;
  }
  MORVIK_LevelTableInit();
  float e = m->envelope;
  const float decay = m->decay;
  // Integer division drops an incomplete stereo pair: 5 samples give 2 positions.
  const int32_t frames = count / m->channels;
  for (int32_t i = 0; i < frames; ++i) {
    int32_t mag = Magnitude16(x[i * m->channels]);
    if (m->channels == 2) {
      const int32_t r = Magnitude16(x[2 * i + 1]);
      if (r > mag) mag = r;
    }
    const float v = db_short[mag];
    const float fall = e - decay;
    // Attack is immediate and release is linear in dB. From -10 with a decay of 0.025, a quieter
    // sample gives -10.025, while one at -3 lifts the envelope straight to -3.
    e = v > fall ? v : fall;
    visit(i, e);
  }
  if (frames > 0) m->envelope = e;
  return true;
}

}  // namespace

extern "C" {

// call_once makes concurrent first callers wait until the table is complete, so no thread reads a
// half-built one.
void MORVIK_LevelTableInit(void) { std::call_once(g_db_short_once, BuildTable); }

void MORVIK_LevelReset_API(MORVIK_LevelState* m) { m->envelope = -150.0f; }

void MORVIK_LevelCalcu_API(MORVIK_LevelState* m) {
  const float denom = m->release_ms * static_cast<float>(m->sample_rate);
  // At 200 ms and 16000 Hz this is 80000 / 3200000 = 0.025 dB per sample, or 80 dB over the 3200
  // samples of the release. A product that is not positive gives 0, and the envelope then holds
  // its peak.
  m->decay = denom > 0.0f ? 80000.0f / denom : 0.0f;
  MORVIK_LevelTableInit();
}

void MORVIK_LevelRun_API(MORVIK_LevelState* m, const int16_t* x, int32_t count, float* levels) {
  Envelope(m, x, count, "LevelRun_API", [levels](int32_t i, float e) { levels[i] = e; });
}

float MORVIK_LevelRun_API_avgxdb(MORVIK_LevelState* m, const int16_t* x, int32_t count) {
  double sum = 0.0;
  int32_t n = 0;
  if (!Envelope(m, x, count, "LevelRun_API_avgxdb", [&](int32_t, float e) {
        sum += e;
        ++n;
      })) {
    return 0.0f;
  }
  return n > 0 ? static_cast<float>(sum / n) : 0.0f;
}

void MORVIK_LevelRun_API_intin(MORVIK_LevelState* m, const int32_t* x, int32_t count, float* levels) {
  if (m->channels != 1 && m->channels != 2) {
    MORVIK_ADSP_LOG("[zubolevel]LevelRun_API_intin channel=%d\n", m->channels);
    return;
  }
  MORVIK_LevelTableInit();
  float e = m->envelope;
  const int32_t frames = count / m->channels;
  for (int32_t i = 0; i < frames; ++i) {
    // Widening first keeps the magnitude of the most negative int32_t representable.
    int64_t mag = std::llabs(static_cast<int64_t>(x[i * m->channels]));
    if (m->channels == 2) {
      const int64_t r = std::llabs(static_cast<int64_t>(x[2 * i + 1]));
      if (r > mag) mag = r;
    }
    // The table ends at 32768, so larger magnitudes are computed directly; 65536 gives about +6.02
    // dB.
    const float v = mag <= 32768 ? db_short[mag] : static_cast<float>(20.0 * std::log10(mag / 32768.0));
    const float fall = e - m->decay;
    e = v > fall ? v : fall;
    levels[i] = e;
  }
  if (frames > 0) m->envelope = e;
}

void MORVIK_VWLevelReset_API_Peak(MORVIK_VWLevelState* vw) {
  vw->frames = 0;
  vw->ring_length = 3;
  // The ring holds sums of levels, not means. This is the sum of a 20 ms frame at -150 dB: 320 ×
  // -150 = -48000 at 16000 Hz.
  const float silent = static_cast<float>(vw->rate) * 0.02f * -150.0f;
  for (float& r : vw->ring) r = silent;
  vw->running_sum = 3.0f * silent;
  for (int32_t b = 0; b < MORVIK_VWLEVEL_BINS; ++b) {
    vw->means[b] = 0.0f;
    vw->counts[b] = 0;
  }
  vw->ring_index = 0;
}

void MORVIK_VWLevelRun_API_Peak(MORVIK_VWLevelState* vw, const float* levels, int32_t n) {
  if (n < 1) return;
  const int32_t len = vw->ring_length >= 1 && vw->ring_length <= 5 ? vw->ring_length : 3;
  if (vw->ring_index < 0 || vw->ring_index >= len) vw->ring_index = 0;
  vw->frames += 1;
  float sum = 0.0f;
  for (int32_t i = 0; i < n; ++i) sum += levels[i];
  // The oldest sum must leave the total before its slot is overwritten.
  vw->running_sum = vw->running_sum - vw->ring[vw->ring_index] + sum;
  vw->ring[vw->ring_index] = sum;
  vw->ring_index = (vw->ring_index + 1) % len;
  float avg = vw->running_sum / (3.0f * static_cast<float>(n));
  // Written as a negated test so that NaN also becomes -150, before the conversion to an integer.
  if (!(avg > -150.0f)) avg = -150.0f;
  // The cast truncates toward zero, so -12.7 falls in bin 12. Levels above 0 dB end in bin 0 and
  // those below -39 dB in the last bin.
  int32_t bin = -static_cast<int32_t>(avg);
  if (bin < 0) bin = 0;
  if (bin > MORVIK_VWLEVEL_BINS - 1) bin = MORVIK_VWLEVEL_BINS - 1;
  const float c = static_cast<float>(vw->counts[bin]);
  // Updates the mean without storing past values: mean -12.2 over 3 frames plus -12.6 gives (-12.6
  // - 36.6) / 4 = -12.3.
  vw->means[bin] = (avg + vw->means[bin] * c) / (c + 1.0f);
  vw->counts[bin] += 1;
}

float MORVIK_Statistics_API(const MORVIK_VWLevelState* vw) {
  if (vw->frames == 0) return 1234.0f;
  const float frames = static_cast<float>(vw->frames);
  auto p = [&](int32_t i) { return static_cast<float>(vw->counts[i]) / frames; };
  int32_t stop = -1;
  for (int32_t i = 0; i < MORVIK_VWLEVEL_BINS - 1; ++i) {
    const float pi = p(i);
    const float next = p(i + 1);
    // Scans from loud to quiet for the first well-filled bin, so stray loud frames do not decide.
    // Over 1.5 % of frames is enough alone; over 0.78 % needs support from the next bin. With 1000
    // frames, 10 here and 8 next qualify, but 10 and 5 do not.
    if (pi > 0.015f || (pi > 0.0078f && (next > 0.01f || next - pi > -0.004f))) {
      stop = i;
      break;
    }
  }
  const int32_t last = MORVIK_VWLEVEL_BINS - 1;
  if (stop < 0) return vw->counts[last] > 0 ? vw->means[last] : 12345.0f;
  float result = 12345.0f;
  if (stop == 0) {
    result = vw->means[0];
  } else {
    double weighted = 0.0;
    double total = 0.0;
    // Includes the sparse louder bins the scan passed over, each weighted by its count.
    for (int32_t k = 0; k <= stop; ++k) {
      weighted += static_cast<double>(vw->means[k]) * vw->counts[k];
      total += vw->counts[k];
    }
    if (total > 0.0) result = static_cast<float>(weighted / total);
  }
  if (result == 12345.0f) result = vw->counts[stop] > 0 ? vw->means[stop] : 12345.0f;
  return result;
}

void MORVIK_Statistics_API_yun(MORVIK_VWLevelState*) {}

// The segments meet at (-2.5, 4.4), (-6.8, 3.5), (-13.5, 2.5), (-23.5, 1.5) and (-38, 0.5), and
// reach 0 at -150. Nothing is clamped: 0 dB scores 4.75.
float MORVIK_levelquality(float x) {
  if (x >= -2.5f) return 4.4f + (x + 2.5f) * 0.14f;
  if (x >= -6.8f) return 3.5f + (x + 6.8f) * 0.20930234f;
  if (x >= -13.5f) return 2.5f + (x + 13.5f) * 0.14925374f;
  if (x >= -23.5f) return 1.5f + (x + 23.5f) * 0.1f;
  if (x >= -38.0f) return 0.5f + (x + 38.0f) * 0.06896552f;
  return (x + 150.0f) * 0.004464286f;
}

// Inverts MORVIK_levelquality segment by segment, so breakpoints and slopes must change in both. A
// score of 3.95 gives -2.5 - 0.45 × 4.7778 = -4.65 dB, which maps back to 3.95.
float MORVIK_level(float s) {
  if (s >= 4.4f) return (s - 4.75f) * 7.142859f;
  if (s >= 3.5f) return -2.5f + (s - 4.4f) * 4.7777777f;
  if (s >= 2.5f) return -6.8f + (s - 3.5f) * 6.7f;
  if (s >= 1.5f) return -13.5f + (s - 2.5f) * 10.0f;
  if (s >= 0.5f) return -23.5f + (s - 1.5f) * 14.5f;
  return -38.0f + (s - 0.5f) * 224.0f;
}

void MORVIK_WaveForm(const int16_t* x, int32_t count, int16_t* max, int16_t* min) {
  // Opposite extremes let the first sample set both; an empty frame leaves max below min.
  int16_t hi = -32768;
  int16_t lo = 32767;
  for (int32_t i = 0; i < count; ++i) {
    if (x[i] > hi) hi = x[i];
    if (x[i] < lo) lo = x[i];
  }
  *max = hi;
  *min = lo;
}

}  // extern "C"
