// Gain-type bits read here: 1 = process the output (else copy the input);
// 4 = stricter decrease margins; 0x10 = dynamics follow the VAD decision;
// 0x40 = pre-scale by 0.55 and add 5.192746 dB to the levels; 0x80 = no
// dynamics; 0x100 = (with 1) levels and dynamics only in pass-through;
// 0x200 = low-level attenuation; 0x400 = wide-range dynamics update;
// 0x818 = use the VAD even in pass-through.
#include "dsp/agc/agc_core.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/agc/mic_gain.h"
#include "dsp/base/sample_convert.h"
#include "dsp/filter/agc_highpass_tables.h"
#include "dsp/frame/channel_convert.h"
#include "dsp/meter/noise_tracker.h"
#include "dsp/vad/level_vad.h"

namespace {

void ResetHead(MORVIK_AGCHead* h) {
  for (auto& row : h->history)
    for (float& v : row) v = 123.0f;
  for (float& c : h->ceiling) c = 1.1f;
  h->mic_flags = MORVIK_AGC_NO_MIC_RECORD;
}

// The factor can exceed 1 once echo.scale has grown, hence the saturating conversion.
void Scale(const int16_t* in, int32_t n, float factor, int16_t* out) {
  for (int32_t i = 0; i < n; ++i) out[i] = MORVIK_saturate_s16(static_cast<float>(in[i]) * factor);
}

// Runs meter and dynamics on one frame. count covers both channels, while levels holds one value
// per sample position, so the bound is tested on n. On a bad size it returns with out unwritten.
void LevelAndDynamics(MORVIK_AGCCore* core, const int16_t* work, int32_t count, int16_t* out) {
  const int32_t ch = core->options.channels == 2 ? 2 : 1;
  const int32_t n = count / ch;
  if (n <= 0 || n > MORVIK_DYN_MAX_FRAME) return;
  float levels[MORVIK_DYN_MAX_FRAME];
  MORVIK_LevelRun_API(&core->meter, work, count, levels);
  MORVIK_DynamicRun_API(&core->dyn, work, levels, count, out, nullptr);
}

// These three arrays are parallel: the index of a rate picks its numerator and denominator, so a
// new rate needs an entry at the same place in each.
const float* const kHighpassNum[] = {MORVIK_NUM8, MORVIK_NUM16, MORVIK_NUM24, MORVIK_NUM32, MORVIK_NUM441, MORVIK_NUM48};
const float* const kHighpassDen[] = {MORVIK_DEN8, MORVIK_DEN16, MORVIK_DEN24, MORVIK_DEN32, MORVIK_DEN441, MORVIK_DEN48};
const int32_t kHighpassRates[] = {8000, 16000, 24000, 32000, 44100, 48000};

}  // namespace

extern "C" {

// Clears the running state but keeps the options, apart from use_resampler, and the tuning words.
// It also marks the saved block as empty, so a stored state has to be loaded after this call and
// before the first frame, when the decision compares it with the microphone.
void MORVIK_AGCReset_API(MORVIK_AGCCore* core) {
  if (core == nullptr) return;
  core->gain = 1.0f;
  // Starts at full volume so that the first lower gain the decision tracks can replace it.
  core->lowest_volume = 1.0f;
  core->mean_noise = 0.0f;
  core->peak_noise = 0.0f;
  core->mean_noise_counter = core->peak_noise_counter = core->recent_max_counter = 0;
  core->recent_max = -90.0f;
  core->frame_peak = -95.0f;
  core->frame_mean = -95.0f;
  core->acc_boost = 0.0f;
  // Differs from acc_boost on purpose: on a microphone with boost, the first frame then sees a
  // change and computes the feedback parameters.
  core->prev_boost = -200.0f;
  core->vad_state = 1;
  core->vad_hang = 11;
  core->vad_decision = 1;
  core->low_counter = 4;
  // Makes the next decision pick a starting gain, which replaces the 1.0 set above.
  core->first_done = 0;
  core->same_mic = 0;
  // Fifteen frames of 20 ms. While it runs, the noise floors are tracked even during echo, and the
  // decision caps the noise level at -41 dB.
  core->noise_timer_ms = 300;
  core->increases = core->decreases = 0;
  core->inc_counter = core->dec_counter = core->change_timer_ms = 0;
  core->pitch_hold_ms = core->periodic_ms = core->speech_a_ms = core->speech_b_ms = 0;
  core->mode1_ms = core->mode1_counter = core->periodicity_count = 0;
  core->periodicity = 0.0f;
  core->pitch_period = 0;
  core->elapsed_ms = 0;
  core->head.boost_db = 0.0f;
  // An amplitude factor of about 1.122, which is 1 dB.
  core->echo.scale = std::pow(10.0f, 0.05f);
  core->echo.frames = 0;
  ResetHead(&core->head);
  ResetHead(&core->saved);
  core->recalled_volume = -1;
  core->statistic = -90.0f;
  core->statistic_max = -90.0f;
  core->w1_frames = core->w1_low = core->w2_frames = core->w2_count = 0;
  core->w1_sum = 0.0f;
  core->w2_min_noise = 0.0f;
  // The minimum starts high and the maximum starts low so that the frames of window 2 replace
  // them.
  core->w2_max_level = -100.0f;
  core->ll_active_frames = core->ll_quiet_frames = core->ll_raise_count = 0;
  core->ll_remember = 0.0f;
  core->boost_flag_out = 0;
  MORVIK_LevelReset_API(&core->meter);
  MORVIK_DynamicReset_API(&core->dyn);
  MORVIK_FilterReset_API(&core->highpass);
  MORVIK_ResampleReset_API(&core->resampler);
  MORVIK_pitch_NCCReset_API(&core->pitch);
  MORVIK_PitchAVGReset_API(&core->pitch_avg);
  // The tracker's idle marker; the period it reports starts at 0.
  core->pitch.confidence = 0.0f;
  // The reset clears this as well as the set-up call, so an owner with an external converter sets
  // it after both.
  core->options.use_resampler = 0;
}

// Rewrites only the tuning words and the dynamics curve, from gain_type, the sample rate and the
// microphone flags. Call it again when one of these changes.
void MORVIK_Options_for_ULMA_AGC(MORVIK_AGCCore* core) {
  if (core == nullptr) return;
  const int32_t bits = core->options.gain_type;
  MORVIK_StaticCurvReset(&core->dyn.curve, bits);
  // The slope has to be written after the curve reset, so that it stands whatever the reset puts
  // there.
  if (bits & 4) {
    core->dyn.curve.first_slope = 1.0f;
  }
  core->inc_hold_ms = 500;
  core->dec_hold_ms = 80;
  // Steps are about half as large from 32 kHz up. A digital rise in a room below -80 dB starts
  // from 3.0 * 0.53 = 1.59 dB there, against 3.0 * 1.03 = 3.09 dB at 16 kHz.
  const bool fast_rate = core->options.sample_rate >= 32000;
  core->up_step = fast_rate ? 0.53f : 1.03f;
  core->down_step = fast_rate ? 0.45f : 1.15f;
  core->dec_margin = (core->head.mic_flags & MORVIK_MIC_DIGITAL) ? -4.2f : -3.8f;
  core->quiet_margin = -9.0f;
  // Both windows count frames: at 20 ms each, 400 is 8 s and 240 is 4.8 s.
  core->window1 = 400;
  core->window2 = 240;
  core->boost_ratio = 0.33f;
  core->boost_limit1 = 65;
  core->boost_limit2 = 4;
  core->boost_count = 5;
}

// Derives the working set-up from the options, which the owner fills in first. Within each stage
// the plain settings are written before the call that computes from them.
void MORVIK_AGCCalcu_API(MORVIK_AGCCore* core) {
  if (core == nullptr) return;
  MORVIK_AGCOptions& o = core->options;
  // 8 kHz copy for the pitch tracker.
  MORVIK_ResampleState& rs = core->resampler;
  rs.input_rate = o.sample_rate;
  // One channel is enough, because the run step takes a single channel out of stereo input before
  // resampling.
  rs.channels = 1;
  rs.output_rate = 8000;
  rs.filter_order = 8;
  rs.direct_decimation = 0;
  // Of the rates with a high-pass table, 44.1 kHz is the one that is no whole multiple of 8 kHz.
  rs.mode = o.sample_rate == 44100 ? 2 : 0;
  MORVIK_ResampleCalcu_API(&rs);
  MORVIK_pitch_NCCCalcu_API(&core->pitch);
  // Written after the pitch set-up call so that these thresholds hold whatever that call stores.
  core->pitch.energyThresholdDb = 35.0f;
  core->pitch.confidenceThreshold = 1.0f;
  MORVIK_PitchAVGCalcu_API(&core->pitch_avg);
  core->pitch_avg.delay = 1;
  core->pitch_avg.lookBack = 1;
  core->pitch_avg.window = 1;
  core->pitch_avg.minRun = 2;
  core->pitch_avg.maxRiseFromPrevious = core->pitch_avg.maxFallFromPrevious = 20;
  core->pitch_avg.maxAboveNext = core->pitch_avg.maxBelowNext = 20;
  // Meter, dynamics and microphone properties.
  core->meter.channels = core->dyn.channels = o.channels;
  core->meter.sample_rate = core->dyn.sample_rate = o.sample_rate;
  core->meter.smoothing = 0.5f;
  core->meter.release_ms = 300.0f;
  // Has to precede the tuning call, which chooses dec_margin by the digital flag in
  // head.mic_flags.
  MORVIK_SetMicProperty(core, o.mic_type, o.boost_set, o.max_gain_db, o.min_gain_db);
  MORVIK_Options_for_ULMA_AGC(core);
  core->dyn.attack_ms = 1.0f;
  core->dyn.release_ms = 130.0f;
  MORVIK_DynamicCalcu_API(&core->dyn);
  MORVIK_LevelCalcu_API(&core->meter);
  // Input high-pass from the stored tables of the rate.
  core->highpass_on = 0;
  // A rate without a table leaves highpass_on at 0, and the run step then analyses an unfiltered
  // copy.
  for (size_t i = 0; i < sizeof(kHighpassRates) / sizeof(kHighpassRates[0]); ++i) {
    if (kHighpassRates[i] != o.sample_rate) continue;
    core->highpass.channels = o.channels == 2 ? 2 : 1;
    MORVIK_FilterCalcu_API_FromMatlabTable(&core->highpass, kHighpassNum[i], kHighpassDen[i], 6, 1);
    MORVIK_FilterReset_API(&core->highpass);
    core->highpass_on = 1;
  }
  core->gain_mic = o.sample_rate < 32000 ? MORVIK_GainMicMod_mid : MORVIK_GainMicMod_slow;
  core->echo.scale_max = 10.0f;
  // About 1.259, so each raise of the echo scale adds 2 dB until scale_max (20 dB) is reached.
  core->echo.rate = std::pow(10.0f, 0.1f);
  core->echo.period = 4;
  core->pesv.channels = o.channels;
  core->pesv.sample_rate = o.sample_rate;
  MORVIK_PESVResetCalcu_API(&core->pesv);
  core->dc.channels = o.channels;
  core->dc.sample_rate = o.sample_rate;
  MORVIK_DCCCalcu_API(&core->dc);
  o.use_resampler = 0;
}

int32_t MORVIK_AGCInit_API(MORVIK_AGCCore*) { return 0; }
int32_t MORVIK_AGCUninit_API(MORVIK_AGCCore*) { return 0; }

// Call it after MORVIK_AGCCalcu_API, which sets the threshold back to 35 dB.
void MORVIK_SetELPThreshold(MORVIK_AGCCore* core, float value) {
  if (core != nullptr) core->pitch.energyThresholdDb = value;
}

void MORVIK_GetNoiseReset_API(MORVIK_AGCCore* core) { MORVIK_AGCReset_API(core); }

// Sets up the meter alone, with the same smoothing and release as the full set-up. That is what
// the two noise-only run functions below need.
void MORVIK_GetNoiseCalcu_API(MORVIK_AGCCore* core) {
  if (core == nullptr) return;
  core->meter.channels = core->options.channels;
  core->meter.sample_rate = core->options.sample_rate;
  core->meter.smoothing = 0.5f;
  core->meter.release_ms = 300.0f;
  MORVIK_LevelCalcu_API(&core->meter);
}

namespace {

// Envelope of one frame: first/second half means, frame mean and peak.
bool FrameLevels(MORVIK_AGCCore* core, const int16_t* x, int32_t count, float* a, float* b, float* m, float* p) {
  // A false return comes before the meter runs, so the record and the four outputs are unchanged.
  const int32_t ch = core->options.channels;
  if (ch != 1 && ch != 2) return false;
  const int32_t n = count / ch;
  if (n <= 0 || n > MORVIK_DYN_MAX_FRAME) return false;
  float levels[MORVIK_DYN_MAX_FRAME];
  MORVIK_LevelRun_API(&core->meter, x, count, levels);
  // With an odd n the second half is one longer: n = 5 gives halves of 2 and 3. The frame mean
  // averages the two half means, so it weighs halves rather than samples. With n = 1 the first
  // half is empty and takes levels[0].
  const int32_t half = n / 2;
  double sa = 0, sb = 0;
  float peak = -140.0f;
  for (int32_t i = 0; i < n; ++i) {
    if (i < half) sa += levels[i]; else sb += levels[i];
    peak = std::max(peak, levels[i]);
  }
  *a = half > 0 ? static_cast<float>(sa / half) : levels[0];
  *b = static_cast<float>(sb / (n - half));
  *m = (*a + *b) / 2.0f;
  *p = peak;
  return true;
}

}  // namespace

// Feeds the frame's peak to the peak-noise tracker and returns its result. The tracker state is
// the one MORVIK_AGCRun_API uses, so running both on one record mixes their histories. Null or
// badly sized input returns 0.
float MORVIK_GetNoiseRun_API(MORVIK_AGCCore* core, const int16_t* samples, int32_t count) {
  if (core == nullptr || samples == nullptr) return 0.0f;
  float a, b, m, p;
  if (!FrameLevels(core, samples, count, &a, &b, &m, &p)) return 0.0f;
  return static_cast<float>(MORVIK_noise_db3(0, &core->peak_noise, &core->peak_noise_counter,
                                             core->peak_noise_history, MORVIK_AGC_PEAK_NOISE_WINDOW, p));
}

// Returns the frame mean; the noise floor itself is left in the record by the tracker call.
// Failure gives -90 here, not 0 as above.
float MORVIK_GetNoiseandAvgRun_API(MORVIK_AGCCore* core, const int16_t* samples, int32_t count) {
  if (core == nullptr || samples == nullptr) return -90.0f;
  float a, b, m, p;
  if (!FrameLevels(core, samples, count, &a, &b, &m, &p)) return -90.0f;
  MORVIK_noise_db3(0, &core->peak_noise, &core->peak_noise_counter, core->peak_noise_history,
                   MORVIK_AGC_PEAK_NOISE_WINDOW, p);
  return m;
}

// Processes one 20 ms frame: scale, measure, analyse a separate copy, decide, then write the
// output. The timers step by 20 ms per call whatever count is, so frames of another length distort
// them.
void MORVIK_AGCRun_API(MORVIK_AGCCore* core, const int16_t* in, int32_t count, int16_t* out, float* params,
                       int32_t* results) {
  if (core == nullptr || in == nullptr || out == nullptr || params == nullptr || results == nullptr) return;
  const MORVIK_AGCOptions& o = core->options;
  const int32_t bits = o.gain_type;
  // Plain pass-through: no state, params or results are touched, and memmove copes with
  // overlapping buffers.
  if (o.mic_type == 0 && o.passthrough && !(bits & 1)) {
    if (in != out) std::memmove(out, in, sizeof(int16_t) * std::max(count, 0));
    return;
  }
  // Stops at 17 s and stands still during echo. The decision reads it to choose between its fast
  // early behaviour and the slower later one.
  if (core->elapsed_ms < 17000 && core->echo.active == 0) core->elapsed_ms += 20;
  // The local buffers hold MORVIK_AGC_MAX_FRAME samples, so a larger frame is dropped here with
  // out unwritten.
  if (count <= 0 || count > MORVIK_AGC_MAX_FRAME) return;

  // 0.55 is -5.192746 dB, the amount the decision adds back to its levels. Change both together.
  float factor = (bits & 0x40) ? 0.55f : 1.0f;
  if (o.fb_mode != 0) factor *= core->echo.scale;
  int16_t work[MORVIK_AGC_MAX_FRAME];
  if (factor != 1.0f)
    Scale(in, count, factor, work);
  else
    std::memcpy(work, in, sizeof(int16_t) * count);

  // Dynamics only: no decision is made and results stay as the caller left them.
  if (o.passthrough == 1 && o.mic_type == 0 && (bits == 1 || bits == 0x101)) {
    LevelAndDynamics(core, work, count, out);
    return;
  }
  const int32_t ch = o.channels;
  if (ch != 1 && ch != 2) return;
  const int32_t n = ch == 1 ? count : count / 2;
  if (n == 0) return;

  float a, b, m, p;
  if (!FrameLevels(core, work, count, &a, &b, &m, &p)) return;
  core->frame_mean = m;
  core->frame_peak = p;
  // After the first 300 ms the floors are frozen during echo, so that far-end sound is not learned
  // as room noise.
  if (core->echo.active == 0 || core->noise_timer_ms > 0) {
    MORVIK_noise_db3(0, &core->mean_noise, &core->mean_noise_counter, core->mean_noise_history,
                     MORVIK_AGC_MEAN_NOISE_WINDOW, m);
    MORVIK_noise_db3(0, &core->peak_noise, &core->peak_noise_counter, core->peak_noise_history,
                     MORVIK_AGC_PEAK_NOISE_WINDOW, p);
  }
  if (o.fb_mode < 1 && o.passthrough && !(bits & 0x818))
    core->vad_decision = 1;
  else
    core->vad_decision = MORVIK_AGCVAD(&core->vad_state, &core->vad_hang, core->peak_noise, a, b, m);
  results[1] = core->vad_decision;
  // results[4] is an input here, the echo mode. The detector runs before the decision, which works
  // from the echo record.
  MORVIK_ESDetect_Simplex(&core->echo, results[4], core->vad_decision);

  // Analysis copy: high-pass, DC removal, long-term speech level, pitch.
  int16_t clean[MORVIK_AGC_MAX_FRAME];
  // The analysis copy is made from in, not work, so the pre-scale and echo scale do not shift the
  // speech statistic or the pitch. It does not reach the output.
  if (core->highpass_on && n <= MORVIK_FILTER_MAX_BLOCK)
    MORVIK_FilterRun_API(&core->highpass, in, count, clean);
  else
    std::memcpy(clean, in, sizeof(int16_t) * count);
  if (core->dc_enable) MORVIK_DCCRun_API(&core->dc, clean, count, clean);
  MORVIK_VADRun_API(&core->pesv.vad, clean, count);
  // Outside speech the statistic keeps its last value. The maximum accepts values only between -60
  // and 0 dB and only after more than 500 level frames, which keeps an unsettled start out of it.
  if (core->pesv.vad.state == 1) {
    MORVIK_PESVGatedLevels(&core->pesv, clean, count);
    const float s = MORVIK_Statistics_API(&core->pesv.vwlevel);
    if (s > -60.0f && s < 0.0f && core->pesv.vwlevel.frames > 500 && s > core->statistic_max) core->statistic_max = s;
    core->statistic = s;
  }
  int16_t mono[MORVIK_AGC_MAX_FRAME];
  const int16_t* src = clean;
  if (ch == 2) {
    // Only the mono channel is analysed further; right merely receives the other one.
    int16_t right[MORVIK_AGC_MAX_FRAME / 2];
    MORVIK_ChanelConvert(1, 2, count, clean, nullptr, mono, right);
    src = mono;
  }
  // With external_pitch set, pitch_period keeps the value the owner stored.
  if (core->external_pitch == 0) {
    int16_t low[MORVIK_AGC_MAX_FRAME];
    int32_t got = 0;
    if (o.resampler != nullptr && o.use_resampler) {
      got = MORVIK_ulma_resample_run(o.resampler, src, n, low);
    } else if (o.sample_rate == 8000) {
      std::memcpy(low, src, sizeof(int16_t) * n);
      got = n;
    } else {
      uint32_t c = 0;
      MORVIK_ResampleRun_API(&core->resampler, src, n, low, &c);
      got = static_cast<int32_t>(c);
    }
    // Too few samples for a pitch frame count as no pitch, period 0.
    core->pitch_period = got >= MORVIK_PITCH_FRAME ? MORVIK_pitch_NCCRun_API(&core->pitch, low) : 0;
  }
  const int32_t period = core->pitch_period;
  // At 8 kHz, periods 36 to 74 are about 222 down to 108 Hz. The hold then takes nine frames
  // outside that range to run out.
  if (period >= 36 && period <= 74)
    core->pitch_hold_ms = 180;
  else
    core->pitch_hold_ms = std::max(0, core->pitch_hold_ms - 20);
  core->periodicity = MORVIK_PeriodAVGRun_API(&core->pitch_avg, period, core->pitch.confidence);
  if (core->periodicity > 1.4f)
    ++core->periodicity_count;
  else
    core->periodicity_count = 0;
  // Needs four frames in a row above 1.4, or five once there have been five decreases.
  if (core->periodicity_count > (core->decreases >= 5 ? 4 : 3)) core->periodic_ms = 2000;
  core->speech_a_ms = std::max(0, core->speech_a_ms - 20);
  core->speech_b_ms = std::max(0, core->speech_b_ms - 20);

  // Decision (writes the results) and output stage.
  MORVIK_AGCDecide(core, work, n, params, results);

  // Analysis only: the gain has been decided for the caller, but the samples leave unscaled.
  if (!(bits & 1)) {
    if (in != out) std::memmove(out, in, sizeof(int16_t) * count);
    return;
  }
  // The dynamics are updated first so that this frame already uses the new setting. With 0x80 the
  // scaled copy goes out instead, and the low-level attenuation below then runs whether or not
  // 0x200 is set.
  if (!(bits & 0x80)) {
    MORVIK_UpdateDy(&core->dyn, bits, results[4], (bits & 0x10) ? core->vad_decision : 1, (bits & 0x400) ? 1 : 0,
                    core->mean_noise);
    LevelAndDynamics(core, work, count, out);
    if (!(bits & 0x200)) return;
  } else {
    std::memcpy(out, work, sizeof(int16_t) * count);
  }
  const float threshold = (o.mic_type == 0 || o.mic_type == 4 || core->gain <= 18.0f) ? -40.0f : -42.0f;
  if (p <= threshold) {
    // The counter starts at 4, so the fourth quiet frame in a row is the first to be attenuated,
    // and one louder frame restarts the count.
    if (core->low_counter > 0) --core->low_counter;
    if (core->low_counter == 0) {
      // These are about -30 dB and -12 dB. The samples are taken from work, so they replace what
      // the dynamics wrote.
      const float f = (core->head.mic_flags & MORVIK_MIC_DIGITAL) ? 0.03125f : 0.25f;
      for (int32_t i = 0; i < count; ++i) out[i] = static_cast<int16_t>(static_cast<float>(work[i]) * f);
    }
  } else {
    core->low_counter = 4;
  }
}

}  // extern "C"
