/*
 * Sets up a microphone's gain and boost limits, proposes gain changes and writes the resulting
 * volumes for the device. MORVIK_SetMicProperty must come first, because the flags and ranges it
 * stores in the core's head steer the functions that follow. The three GainMicMod functions give
 * extra factors for a rising gain, MORVIK_boostdB decides on boost moves, and MORVIK_MicAdjust
 * clamps the gain and converts it to integer volumes. MORVIK_ClippingDetec works apart from this
 * state, on raw samples alone.
 */
#include "dsp/agc/mic_gain.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

bool Has(const MORVIK_AGCCore* core, int32_t flag) { return (core->head.mic_flags & flag) != 0; }

// An empty range yields 0, which the callers treat as low boost, instead of dividing by zero.
float Ratio(float b, float lo, float hi) { return hi - lo != 0.0f ? b / (hi - lo) : 0.0f; }

}  // namespace

extern "C" {

void MORVIK_SetMicProperty(MORVIK_AGCCore* core, int32_t mic_type, const float* boost_set, float max_gain_db,
                           float min_gain_db) {
  if (core == nullptr || boost_set == nullptr) return;
  MORVIK_AGCHead& h = core->head;
  h.min_volume = 0.013f;
  h.max_volume = 1.0f;
  h.boost_min = boost_set[1];
  h.boost_max = boost_set[2];
  h.boost_step = boost_set[3];
  const float boost = boost_set[0];
  const bool stepped = boost_set[3] > 0.0f;
  bool fixed = false;
  int32_t flags = 0;
  switch (mic_type) {
    case -30:
      flags = stepped ? 15 : boost > -0.5f ? 88 : 72;
      fixed = flags == 88;
      break;
    case -20:
      flags = stepped ? 15 : boost > -0.5f ? 89 : 8;
      fixed = flags == 89;
      break;
    case -5:
      flags = 32;
      break;
    case -1:
      flags = 48;
      fixed = true;
      break;
    case 10:
      flags = stepped ? 15 : boost > -0.5f ? 13 : 8;
      break;
    default:
      flags = 0;
      break;
  }
  h.mic_flags = static_cast<uint16_t>(flags);
  // These types keep the gain between 0.013 and 1, whatever dB limits the caller passes.
  if (fixed) {
    h.min_gain = 0.013f;
    h.max_gain = 1.0f;
  } else {
    // The upper limit is settled first and also bounds the lower one, so min_gain cannot exceed
    // max_gain, as std::clamp in MORVIK_MicAdjust requires. Limits of 40 and −30 dB become 36 and
    // −20 dB, or factors of about 63.1 and 0.1.
    const float top = std::min(max_gain_db, 36.0f);
    h.min_gain = std::pow(10.0f, std::min(std::max(min_gain_db, -20.0f), top) / 20.0f);
    h.max_gain = std::pow(10.0f, top / 20.0f);
  }
  h.boost_db_min = 0.0f;
  h.boost_db_max = 30.0f;
  h.boost_db_step = 10.0f;
}

// Returns an extra factor for a gain that is already rising; a step of 1.001 or less, or NaN,
// returns 1. The flags are tested in order and the first match decides, so a microphone with
// several flags follows the earliest branch. Lower gains get the larger factors.
float MORVIK_GainMicMod_mid(const MORVIK_AGCCore* core, float boost, float g, float step) {
  if (core == nullptr || !(step > 1.001f)) return 1.0f;
  const MORVIK_AGCHead& h = core->head;
  if (Has(core, MORVIK_MIC_STEPPED_BOOST)) {
    const float r = Ratio(boost, h.boost_min, h.boost_max);
    if (r < 0.2f) return g < 0.45f ? 1.08f : 1.0f;
    if (r >= 0.5f) return g < 0.2f ? 1.13f : 1.0f;
    return g < 0.35f ? 1.05f : 1.0f;
  }
  if (Has(core, MORVIK_MIC_BOOST_DB)) {
    const float r = Ratio(boost, h.boost_db_min, h.boost_db_max);
    if (r < 0.2f) return g < 0.5f ? 1.05f : 1.0f;
    if (r >= 0.5f) return g < 0.2f ? 1.2f : 1.0f;
    return g < 0.35f ? 1.05f : 1.0f;
  }
  if (Has(core, MORVIK_MIC_ONOFF_BOOST)) {
    float m = 1.0f;
    if (boost <= 0.5f) {
      if (g < 0.45f) m = 1.1f;
      if (g < 0.25f) m *= 1.05f;
    } else {
      if (g < 0.45f) m = 1.05f;
      if (g < 0.25f) m *= 1.1f;
    }
    return m;
  }
  if (Has(core, MORVIK_MIC_ANALOGUE)) {
    float m = 1.0f;
    // The tests build on each other: a gain of 0.05 passes all three and gets 1.15 · 1.1 · 1.1 ≈
    // 1.39.
    if (g < 0.4f) m = 1.15f;
    if (g < 0.25f) m *= 1.1f;
    if (g < 0.1f) m *= 1.1f;
    return m;
  }
  return 1.0f;
}

// Same tests in the same order as MORVIK_GainMicMod_mid, but mostly with smaller factors. The
// on/off branch gives the same results as there.
float MORVIK_GainMicMod_slow(const MORVIK_AGCCore* core, float boost, float g, float step) {
  if (core == nullptr || !(step > 1.001f)) return 1.0f;
  const MORVIK_AGCHead& h = core->head;
  if (Has(core, MORVIK_MIC_STEPPED_BOOST)) {
    const float r = Ratio(boost, h.boost_min, h.boost_max);
    if (r < 0.2f) return g < 0.4f ? 1.05f : 1.0f;
    if (r < 0.5f) return g < 0.35f ? 1.05f : 1.0f;
    return g < 0.2f ? 1.05f : 1.0f;
  }
  if (Has(core, MORVIK_MIC_BOOST_DB)) {
    const float r = Ratio(boost, h.boost_db_min, h.boost_db_max);
    if (r < 0.2f) return g < 0.5f ? 1.05f : 1.0f;
    if (r < 0.5f) return g < 0.35f ? 1.005f : 1.0f;
    return g < 0.2f ? 1.05f : 1.0f;
  }
  if (Has(core, MORVIK_MIC_ONOFF_BOOST)) {
    float m = 1.0f;
    if (boost > 0.5f) {
      if (g < 0.45f) m = 1.05f;
      if (g < 0.25f) m *= 1.1f;
    } else {
      if (g < 0.45f) m = 1.1f;
      if (g < 0.25f) m *= 1.05f;
    }
    return m;
  }
  if (Has(core, MORVIK_MIC_ANALOGUE)) return g < 0.25f ? 1.05f : 1.0f;
  return 1.0f;
}

float MORVIK_GainMicMod_fast(const MORVIK_AGCCore* core, float boost, float g, float step) {
  if (core == nullptr || !(step > 1.001f)) return 1.0f;
  const MORVIK_AGCHead& h = core->head;
  if (Has(core, MORVIK_MIC_STEPPED_BOOST) || Has(core, MORVIK_MIC_BOOST_DB)) {
    const float r = Has(core, MORVIK_MIC_STEPPED_BOOST) ? Ratio(boost, h.boost_min, h.boost_max)
                                                        : Ratio(boost, h.boost_db_min, h.boost_db_max);
    // At low boost there is an increase even for a high gain: 1.25 normally and 1.625 below 0.5.
    if (r < 0.2f) return g < 0.5f ? 1.25f * 1.3f : 1.25f;
    if (r >= 0.5f) return g < 0.2f ? 1.4f : 1.0f;
    return g < 0.35f ? 1.1f * 1.2f : 1.1f;
  }
  float m = 1.0f;
  if (Has(core, MORVIK_MIC_ONOFF_BOOST)) {
    if (boost > 0.5f) {
      if (g < 0.45f) m = 1.05f;
      if (g < 0.25f) m *= 1.2f;
    } else {
      if (g < 0.45f) m = 1.2f;
      if (g < 0.25f) m *= 1.4f;
    }
    return m;
  }
  // Reached by analogue microphones and by those without any of the tested flags, so unlike the
  // other two variants this one also speeds up an unflagged type. Below 0.25 the factor is 1.3 ·
  // 1.4 = 1.82.
  if (g < 0.4f) m = 1.3f;
  if (g < 0.25f) m *= 1.4f;
  return m;
}

// Tries to move the boost in the direction of r and returns the change in dB, 0 when nothing
// moved. For stepped and on/off boosts the move is just reported through boost_out; the dB boost
// is changed in the core itself and takes effect at the next MORVIK_MicAdjust.
float MORVIK_boostdB(MORVIK_AGCCore* core, int32_t r, int32_t* boost_out, int32_t* flag_out, float acc,
                     float ceiling) {
  // Both outputs are cleared before the early return, so a refused request cannot leave old values
  // behind.
  if (boost_out) *boost_out = 0;
  if (flag_out) *flag_out = 0;
  if (core == nullptr || r == 0) return 0.0f;
  MORVIK_AGCHead& h = core->head;
  int32_t moved = 0;
  if (Has(core, MORVIK_MIC_STEPPED_BOOST)) {
    if (r > 0) {
      // A rise needs the rise flag and room below both limits, while a fall needs no flag. With
      // boost_max 3 and ceiling 2, acc = 1 may rise and acc = 1.5 may not.
      if (Has(core, MORVIK_MIC_BOOST_RISE) && acc + 1.0f <= std::min(h.boost_max, ceiling)) moved = r;
    } else if (acc - 1.0f >= h.boost_min) {
      moved = r;
    }
  } else if (Has(core, MORVIK_MIC_ONOFF_BOOST)) {
    if (r > 0) {
      // The boost counts as off up to 0.5 and as on from 0.5, so at exactly 0.5 either direction
      // can pass.
      if (Has(core, MORVIK_MIC_BOOST_RISE) && acc <= std::min(ceiling, 0.5f)) moved = r;
    } else if (acc >= 0.5f) {
      moved = r;
    }
  }
  if (boost_out) *boost_out = moved;
  float db_moved = 0.0f;
  // Tested separately from the branches above, so a microphone with both kinds of boost can move
  // both in one call, and the return value adds them up.
  if (Has(core, MORVIK_MIC_BOOST_DB)) {
    const bool ok = r > 0 ? h.boost_db + 1.0f <= std::min(h.boost_db_max, ceiling) : h.boost_db - 1.0f >= h.boost_db_min;
    if (ok) {
      db_moved = static_cast<float>(r) * h.boost_db_step;
      h.boost_db += db_moved;
      if (flag_out) *flag_out = r;
    }
  }
  // The absolute step leaves the sign to moved, so a fall gives a negative change.
  return db_moved + std::fabs(h.boost_step) * static_cast<float>(moved);
}

void MORVIK_BoostChangeFeedbackParameter(MORVIK_AGCCore* core, float ratio) {
  if (core == nullptr) return;
  if (ratio >= 0.6f) {
    core->window1 = 420;
    core->boost_ratio = 0.63f;
    core->boost_limit1 = 50;
    core->boost_limit2 = 3;
    core->boost_count = 5;
    core->up_step = 0.73f;
    core->down_step = 1.08f;
  } else if (ratio >= 0.3f) {
    core->window1 = 400;
    core->boost_ratio = 0.58f;
    core->boost_limit1 = 60;
    core->boost_limit2 = 3;
    core->boost_count = 5;
    core->up_step = 0.77f;
    core->down_step = 0.93f;
  } else {
    // This branch sets no up_step or down_step, so both keep the values of an earlier call.
    core->window1 = 400;
    core->boost_ratio = 0.4f;
    core->boost_limit1 = 65;
    core->boost_limit2 = 4;
    core->boost_count = 4;
  }
}

float MORVIK_volSmoothgain(float c) {
  if (std::fabs(c) < 1.1f) return std::pow(10.0f, -1.25f * c);
  // Out here c acts as a level in dB that is undone, with 4 dB more taken off on the positive
  // side: c = 6 gives about 0.316 and c = −6 about 2.0.
  return c > 0.0f ? std::pow(10.0f, -(c + 4.0f) / 20.0f) : std::pow(10.0f, -c / 20.0f);
}

// Writes the limited gain back through the pointer, so the caller goes on from the value in use.
// results needs room for at least three entries, and entries that do not apply to the microphone
// are left alone.
void MORVIK_MicAdjust(MORVIK_AGCCore* core, int32_t* results, int32_t flag, float /*boost*/, float* gain) {
  if (core == nullptr || results == nullptr || gain == nullptr) return;
  MORVIK_AGCHead& h = core->head;
  if (Has(core, MORVIK_MIC_ANALOGUE)) {
    *gain = std::clamp(*gain, h.min_volume, h.max_volume);
    // Full scale is 65535; the lowest volume of 0.013 becomes 851 after truncation.
    const int32_t v = static_cast<int32_t>(*gain * 65535.0f);
    results[2] = v;
    h.analog_volume = static_cast<float>(v);
  }
  if (Has(core, MORVIK_MIC_ONOFF_BOOST)) results[0] = flag;
  // Starts at unity so that a microphone with a dB boost but no digital gain sends the boost
  // alone: 20 dB gives about 655350.
  int32_t v = 65535;
  if (Has(core, MORVIK_MIC_DIGITAL)) {
    *gain = std::clamp(*gain, h.min_gain, h.max_gain);
    v = static_cast<int32_t>(*gain * 65535.0f);
    // Stores the volume without the dB boost, which is multiplied in afterwards.
    h.digital_volume = static_cast<float>(v);
  }
  if (Has(core, MORVIK_MIC_BOOST_DB)) v = static_cast<int32_t>(static_cast<float>(v) * std::pow(10.0f, h.boost_db / 20.0f));
  // Comes last on purpose of order: with either flag set, this volume replaces the on/off value
  // written to results[0] above.
  if (Has(core, MORVIK_MIC_BOOST_DB) || Has(core, MORVIK_MIC_DIGITAL)) results[0] = v;
}

void MORVIK_MicChange(MORVIK_AGCCore* /*core*/) {}

// Looks for flat tops, runs of samples that stay close to the channel's own peak. Returns 2 for a
// long run, 1 for a shorter one and 0 otherwise, including for bad arguments. n counts the samples
// of all channels together.
int32_t MORVIK_ClippingDetec(const int16_t* x, int32_t n, int32_t channels, int32_t rate) {
  if (x == nullptr || n <= 0 || (channels != 1 && channels != 2)) return 0;
  // Run lengths in samples, truncated: at 48000 Hz they are 65 and 104.
  const int32_t n1 = static_cast<int32_t>(rate * 0.00136);
  const int32_t n2 = static_cast<int32_t>(rate * 0.00218);
  const int32_t frames = n / channels;
  int32_t grade = 0;
  for (int32_t c = 0; c < channels; ++c) {
    int32_t mx = 0, mn = 0;
    for (int32_t i = 0; i < frames; ++i) {
      mx = std::max<int32_t>(mx, x[i * channels + c]);
      mn = std::min<int32_t>(mn, x[i * channels + c]);
    }
    // The extremes are held in 32 bits, so negating −32768 does not overflow.
    if (std::max(mx, -mn) < 9000) return 0;
    // Measuring against the peak finds flattening below full scale too: a peak of 20000 puts the
    // limit at 19460.
    const int32_t up = static_cast<int32_t>(0.973 * mx);
    const int32_t down = static_cast<int32_t>(0.973 * mn);
    int32_t run_up = 0, run_down = 0;
    for (int32_t i = 0; i < frames; ++i) {
      const int32_t v = x[i * channels + c];
      if (v > up) {
        // The run is compared before the current sample is added, so at 48000 Hz grade 1 starts
        // with the 66th sample in a row and grade 2 with the 105th. Grade 2 is the highest, so the
        // search can stop there.
        if (run_up >= n2) return 2;
        if (run_up >= n1) grade = 1;
        ++run_up;
      } else {
        run_up = 0;
      }
      if (v < down) {
        if (run_down >= n2) return 2;
        if (run_down >= n1) grade = 1;
        ++run_down;
      } else {
        run_down = 0;
      }
    }
  }
  return grade;
}

}  // extern "C"
