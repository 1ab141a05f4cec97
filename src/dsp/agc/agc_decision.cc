// Gain decision of the AGC core: from the frame's levels, the noise floor, the
// speech statistic and the pitch timers, one step in dB (up, down or none) per
// 20 ms frame, held and limited, then written as analogue volume, digital gain
// or boost.
#include <algorithm>
#include <cmath>

#include "dsp/agc/agc_core.h"
#include "dsp/agc/mic_gain.h"
#include "dsp/meter/noise_tracker.h"

namespace {

// Equals -20 * log10(0.55) and undoes the pre-scale that MORVIK_AGCRun_API applies for bit 0x40.
constexpr float kLevelScaleDb = 5.192746f;

bool Has(const MORVIK_AGCCore* c, int32_t flag) { return (c->head.mic_flags & flag) != 0; }

// The limits are strict, so exactly -80 dB falls in the second band. Callers pass larger steps
// first: the quieter the room, the faster the rise.
float Band(float l, float a, float b, float c, float d) {
  if (l < -80.0f) return a;
  if (l < -70.0f) return b;
  if (l < -60.0f) return c;
  return d;
}

// Increase step (dB) once the increase counter has run out.
float IncreaseStep(const MORVIK_AGCCore* c, float l, float s, float x) {
  // l is the noise level, s the speech statistic and x the recent maximum. The first five
  // increases use their own step tables. Example for a digital microphone at u = 1.03 with l =
  // -75, s = -16, x = -20 and pitch present: 2.3 * 1.03 = 2.37, times 1.2 is 2.84, times 3 is
  // about 8.5 dB.
  const float u = c->up_step;
  const bool digital = Has(c, MORVIK_MIC_DIGITAL);
  const bool boost = Has(c, MORVIK_MIC_ONOFF_BOOST) || Has(c, MORVIK_MIC_BOOST_DB);
  const bool first = c->increases < 5;
  const bool pitched = c->pitch_hold_ms > 0;
  float step;
  if (digital) {
    if (first) {
      step = Band(l, 3.0f, 2.3f, 1.8f, 1.6f) * u;
      if (s < -15.0f) step *= 1.2f;
      else if (s < -12.0f) step *= 1.1f;
      if (pitched) {
        if (x < -23.0f) step *= 4.0f;
        else if (x < -18.0f) step *= 3.0f;
        else if (x < -12.0f) step *= 2.0f;
      }
      // These two replace the product built above: speech already within 7 dB of the target gets a
      // small step, and within 4 dB a smaller one. The narrower test has to come last.
      if (s > -7.0f && s < 0.0f) step = 0.5f * u;
      if (s > -4.0f && s < 0.0f) step = 0.3f * u;
    } else {
      step = Band(l, 2.8f, 2.3f, 1.6f, 1.1f) * u;
      if (s < -15.0f) step *= 1.4f;
      else if (s < -12.0f) step *= 1.2f;
      if (pitched) {
        if (x < -23.0f) step *= 5.0f;
        else if (x < -18.0f) step *= 4.0f;
        else if (x < -12.0f) step *= 3.0f;
      }
    }
  } else if (boost) {
    step = first ? Band(l, 1.28f, 1.17f, 1.12f, 1.0f) * u : Band(l, 1.21f, 1.12f, 1.05f, 1.0f) * u;
    if (s > -7.0f && s < 0.0f && c->gain > 0.5f) step = 0.7f * u;
    if (pitched) {
      if (s < -15.0f) step *= 1.5f;
      else if (s < -12.0f) step *= 1.1f;
    }
  } else {
    // Without digital gain or boost the step depends on the gain alone, with smaller steps in the
    // upper half of the range.
    step = c->gain <= 0.5f ? u : 0.7f * u;
  }
  return step;
}

// Returns a negative step in dB. Digital gain falls fastest in the first seconds and more gently
// as elapsed_ms grows; other microphones ignore the time.
float DecreaseStep(const MORVIK_AGCCore* c, float l, float r, float e, float s, float echo_offset) {
  const float w = c->down_step;
  const int32_t t = c->elapsed_ms;
  float step;
  if (!Has(c, MORVIK_MIC_DIGITAL)) {
    if (l > -35.0f || (r + echo_offset > -2.8f && c->echo.out_active))
      step = -1.25f * w;
    else
      step = l > -40.0f ? -1.1f * w : -w;
    // Replaces the steps above: when long-term speech is already low, even a loud frame lowers the
    // gain gently.
    if (s < -6.0f) step = -0.6f * w;
    return step;
  }
  if (t < 3400) {
    step = (e <= -0.5f && r <= -0.5f) ? -1.8f * w : -3.1f * w;
    // The fixed steps for a large overshoot are not scaled by w, so they are the same at each
    // sample rate.
    if (r > 8.0f) step = -4.0f;
    return step;
  }
  if (t < 5100) {
    step = (e <= -0.4f && r <= -0.4f) ? -1.5f * w : -2.5f * w;
    if (r > 7.0f) step = -3.0f;
    return step;
  }
  if (t < 17000) {
    step = -1.3f * w;
    if (r > 6.0f) step = -2.0f;
    return step;
  }
  if (l <= -35.0f) {
    step = l > -40.0f ? -0.7f * w : -0.6f * w;
    if (r > -0.4f || e > -0.4f) step -= 0.1f * w;
  } else {
    step = -w;
  }
  // The order matters: low speech first softens the step, then a large overshoot overrules it.
  // With w = 1.15, s = -10 and r = 6 the step becomes -0.345 and then -1.7 dB.
  if (s < -7.0f) step = -0.3f * w;
  if (r > 5.5f) step = std::min(step, -1.7f);
  if (r > 7.0f) step = std::min(step, -3.2f);
  return step;
}

// Analogue per-frame limits of a new gain gn against the old gain g.
float AnalogueLimit(const MORVIK_AGCCore* c, float g, float gn, float l, int32_t row) {
  // Gains here are volume fractions. This first clamp applies at each volume; gains that start and
  // end at or below 0.75 get no other limit.
  const float lim = l <= -58.0f ? 0.12f : 0.06f;
  gn = std::clamp(gn, g - lim, g + lim);
  // Taking the larger of top and g keeps the cap from pulling down a gain that already stands
  // above it. Example: g = 0.90, gn = 1.02 and l = -62 allow a rise of 0.04 with a top of 0.95, so
  // gn becomes 0.94.
  auto bound = [&](float rise, float fall, float top) {
    gn = std::clamp(gn, g - fall, std::min(g + rise, std::max(top, g)));
  };
  // Near full volume the permitted rise shrinks to 0.01 a frame, or 0.03 in a very quiet room,
  // while a fall of 0.04 stays possible.
  if (g > 0.92f) {
    bound(l <= -60.0f ? 0.03f : 0.01f, 0.04f, 10.0f);
  } else if (g > 0.87f) {
    if (l <= -60.0f) {
      bound(0.04f, 0.05f, 0.95f);
    } else {
      bound(l <= -55.0f ? 0.025f : l <= -50.0f ? 0.02f : 0.01f, 0.04f, 10.0f);
      const float ceil = c->head.ceiling[row] - 0.2f;
      const float saved = c->saved.ceiling[row] - 0.2f;
      if (gn >= ceil && ceil > g) gn = g;
      else if (c->same_mic && gn >= saved && saved > g && g >= 0.85f && l > -58.0f) gn = g;
    }
  } else if (g > 0.82f) {
    if (l > -56.0f) bound(0.025f, 0.04f, 10.0f);
    else bound(0.05f, 0.05f, 0.95f);
  } else if (!(g <= 0.75f && gn <= 0.75f)) {
    if (l <= -54.0f) bound(0.1f, 0.05f, 0.85f);
    else bound(0.035f, 0.05f, 10.0f);
  }
  return gn;
}

int32_t BoostRow(const MORVIK_AGCCore* c) {
  const MORVIK_AGCHead& h = c->head;
  // The index is truncated and held to 0..6 because the history and ceiling tables have seven
  // rows. With a minimum of 0, a step of 10 and an accumulated boost of 25 it is row 2. The step
  // test prevents a division by zero.
  if (Has(c, MORVIK_MIC_STEPPED_BOOST) && h.boost_step > 0.0f)
    return std::clamp(static_cast<int32_t>((c->acc_boost - h.boost_min) / h.boost_step), 0, 6);
  if (Has(c, MORVIK_MIC_BOOST_DB) && h.boost_db_step > 0.0f)
    return std::clamp(static_cast<int32_t>(h.boost_db / h.boost_db_step), 0, 6);
  return 0;
}

// Boost request and its statistics windows; returns the applied change (dB).
float Boost(MORVIK_AGCCore* c, int32_t* results, bool speech, float step, float x, float e, float n,
            const int16_t* frame, int32_t frames) {
  // Without a boost control the stored boost is forced to 0 and the windows do not advance.
  if (!Has(c, MORVIK_MIC_ONOFF_BOOST) && !Has(c, MORVIK_MIC_BOOST_DB)) {
    c->head.boost_db = 0.0f;
    c->acc_boost = 0.0f;
    return 0.0f;
  }
  int32_t request = 0;
  if (Has(c, MORVIK_MIC_STEPPED_BOOST) || Has(c, MORVIK_MIC_BOOST_DB)) request = x < -33.0f ? 2 : x < -25.0f ? 1 : 0;
  // acc_boost moves at the end of this function, so a change is noticed on the following frame. A
  // zero boost range is passed on as position 0.
  if (c->acc_boost != c->prev_boost) {
    const MORVIK_AGCHead& h = c->head;
    const float span = h.boost_max - h.boost_min;
    MORVIK_BoostChangeFeedbackParameter(c, span != 0.0f ? (c->acc_boost - h.boost_min) / span : 0.0f);
  }
  c->prev_boost = c->acc_boost;
  // Window 1: too little gain with clipping or falling steps forces a fall.
  ++c->w1_frames;
  // w1_low counts frames with the gain under boost_ratio; w1_sum gathers falling steps and
  // clipping found in speech. A forced fall needs more than 65 low frames and a sum above 4, since
  // much boost with little volume is what clips.
  if (c->gain < c->boost_ratio) ++c->w1_low;
  if (step < 0.0f) c->w1_sum += 1.0f;
  if (speech && c->gain < 0.55f)
    c->w1_sum += static_cast<float>(MORVIK_ClippingDetec(frame, frames, 1, c->options.sample_rate));
  if (c->w1_frames >= c->window1) {
    if (c->w1_low > c->boost_limit1 && c->w1_sum > static_cast<float>(c->boost_limit2)) {
      request = -1;
      // Starting at -100 makes the next window 500 frames long, which gives the changed boost time
      // to show.
      c->w1_frames = -100;
    } else {
      c->w1_frames = 0;
    }
    c->w1_low = 0;
    c->w1_sum = 0.0f;
  }
  // Window 2: repeated increases at high gain in a quiet place ask for more.
  ++c->w2_frames;
  c->w2_min_noise = std::min(c->w2_min_noise, n);
  c->w2_max_level = std::max(c->w2_max_level, e);
  // An increase counts double while the loudest level of the window is below -29 dB (quiet_margin
  // of -9 less 20).
  if (step > 0.0f && c->gain > 0.85f) c->w2_count += (c->w2_max_level + 20.0f < c->quiet_margin) ? 2 : 1;
  if (c->w2_frames >= c->window2) {
    if (c->w2_count > c->boost_count && c->w2_min_noise < -40.0f) {
      // Added rather than assigned, so a fall requested by window 1 in the same frame is cancelled
      // to 0.
      request += 1;
      c->w2_frames = -100;
    } else {
      c->w2_frames = 0;
    }
    c->w2_count = 0;
    c->w2_min_noise = 0.0f;
    c->w2_max_level = -100.0f;
  }
  // On a recognised microphone this overrides both windows, stepping the boost up until it reaches
  // the saved value.
  if (c->same_mic && c->saved.boost_value > c->acc_boost) request = 1;
  request = std::clamp(request, -1, 1);
  int32_t moved = 0;
  // moved receives the number of steps taken, and acc_boost follows in whole steps. The returned
  // change in dB lets the caller adjust the gain to match.
  const float change = MORVIK_boostdB(c, request, &moved, &c->boost_flag_out, c->acc_boost, 1.0e9f);
  c->acc_boost += static_cast<float>(moved) * std::fabs(c->head.boost_step);
  c->head.boost_value = c->acc_boost;
  (void)results;
  return change;
}

}  // namespace

extern "C" {

// Turns the measurements into one step: noise level, levels against the target, speech test,
// counters, then boost, gain limits and the volume output. It expects the levels, timers and
// statistic that MORVIK_AGCRun_API has just updated for the same frame.
float MORVIK_AGCDecide(MORVIK_AGCCore* c, const int16_t* frame, int32_t frames, float* params, int32_t* results) {
  const MORVIK_AGCOptions& o = c->options;
  const int32_t bits = o.gain_type;
  if (o.mic_type == 0) {
    params[0] = 0.0f;
    results[0] = 0;
    return 0.0f;
  }
  // Noise level.
  float l = params[6];
  // In this mode the input was multiplied by echo.scale, so a supplied noise level is moved by the
  // same amount: a scale of 1.122 adds 1 dB.
  if (o.fb_mode == 1 && l <= 0.0f) l += 20.0f * std::log10(c->echo.scale);
  // A positive level, such as the 12345 marker, means none was supplied, and the tracked floor is
  // used.
  if (l > 0.0f) l = c->peak_noise;
  c->noise_timer_ms = std::max(0, c->noise_timer_ms - 20);
  if (c->noise_timer_ms > 0) l = std::min(l, -41.0f);

  MORVIK_AGCHead& h = c->head;
  // Compared only until the first frame is done, so the saved block has to be in place before
  // that. Later changes to either head do not alter same_mic.
  if (o.mic_type == -20 && !c->first_done)
    c->same_mic = (c->saved.mic_flags == h.mic_flags && c->saved.boost_step == h.boost_step &&
                   c->saved.boost_min == h.boost_min && c->saved.boost_max == h.boost_max);

  const bool analogue = Has(c, MORVIK_MIC_ANALOGUE);
  const bool digital = Has(c, MORVIK_MIC_DIGITAL);
  const int32_t loud_capture = (analogue && l > -45.0f && c->gain > 0.15f) ? 1 : 0;
  // The echo outputs used below are read only after these two calls, so keep them first.
  MORVIK_SCDetect_Simplex(&c->echo, loud_capture, c->gain);
  MORVIK_FB_Simplex(&c->echo, o.fb_mode);
  float r = params[5] + ((loud_capture && c->echo.out_active) ? 0.5f : 0.0f);
  const float echo_offset = static_cast<float>(MORVIK_Capavgx_db_ESMOD(c->echo.sc_flag, c->echo.out_echo));
  const bool echo_activity = c->echo.out_effective != 0;

  // Levels relative to the target.
  float m = c->frame_mean;
  float n = c->mean_noise;
  if (bits & 0x40) {
    m += kLevelScaleDb;
    n += kLevelScaleDb;
  }
  const float target = o.target_db;
  const float sraw = c->statistic;
  float e, np, s;
  // Non-analogue levels are taken relative to target_db: target -10 and mean -25 give e = -15. The
  // analogue branch uses a fixed 3 dB offset and leaves the statistic absolute.
  if (!analogue) {
    if (c->gain <= 1.0f) r = m;
    r -= target;
    np = n - target;
    e = std::min(m - target, 0.0f);
    // Held just below 0 so that the later tests on s < 0 still hold for speech at or above the
    // target.
    s = std::min(sraw - target, -0.0001f);
  } else {
    e = std::min(m + 3.0f, 0.0f);
    np = std::min(n + 3.0f, 0.0f);
    s = sraw;
  }

  // Loudness flags.
  bool noise_high = false, loud = false;
  // The floor of 1e-6 keeps a zero gain out of the logarithm.
  const float g_db = 20.0f * std::log10(std::max(c->gain, 1e-6f));
  const int32_t row = BoostRow(c);
  if (digital) {
    // The more gain is in use, the lower the room noise that counts as high, because the gain
    // lifts that noise too.
    const float t = g_db > 15.0f ? -44.0f : g_db >= 9.0f ? -43.0f : -41.0f;
    noise_high = t <= l;
    loud = l > -34.0f && g_db > 6.0f;
  } else if (analogue) {
    if (o.mic_type == -20) {
      // Volumes 0.80 to 1.00 map to steps 0 to 20; 0.905 gives step 10.
      const int32_t idx = static_cast<int32_t>(c->gain * 100.0f) - 80;
      if (idx >= 0 && idx <= 20) h.history[row][idx] = l;
      // A noise level more than 8.5 dB above the step below marks where extra volume brings mostly
      // noise. Walking downwards lets the lowest such step win: a jump at step 15 sets the ceiling
      // to 0.95.
      for (int32_t j = 20; j >= 1; --j) {
        const float v = h.history[row][j];
        if (v > -39.5f && v < 0.0f && v > h.history[row][j - 1] + 8.5f) h.ceiling[row] = (80.0f + j) / 100.0f;
      }
    }
    const float t = c->gain < 0.4f ? -41.0f : c->gain <= 0.75f ? -42.0f : -43.0f;
    noise_high = t <= l;
    loud = (l > -32.0f && c->gain > 0.3f) || (c->gain > 0.45f && l > -34.0f);
  }

  // Mode-1 timer.
  c->mode1_ms = std::max(0, c->mode1_ms - 20);
  // Outside mode 1 the timer is reloaded on each frame and so does not hold back increases. In
  // mode 1 it takes four loud frames in a row (4 * 20 = 80) to open the gate for 1600 ms.
  if (o.moba != 1 || s >= 0.0f) {
    c->mode1_ms = 1000;
  } else if (m > c->statistic_max - 7.5f && m > s - 6.5f) {
    c->mode1_counter += 20;
    if (c->mode1_counter > 79) c->mode1_ms = 1600;
  } else {
    c->mode1_counter = 0;
  }

  float q;
  if (analogue)
    q = (l < -51.0f || n < -55.0f || c->gain < 0.05f) ? -95.0f : -40.0f;
  else
    q = (l < -65.0f || c->elapsed_ms < 17000) ? -50.0f : -38.0f;

  const float d = c->dec_margin;
  bool speech;
  // A frame more than 9.8 dB over the noise passes on any one of loud, e >= q or the reference
  // test. Closer to the noise, e has to reach both q and d. With np = -50, e = -30 and q = -38 the
  // frame counts as speech.
  if (np + 9.8f < e)
    speech = !(!loud && e < q && r + echo_offset < d);
  else
    speech = loud || (e >= q && e >= d) || r + echo_offset >= d;

  float step = 0.0f;
  if (speech) {
    // Speech timer A from the periodicity.
    float thr = 1.5f;
    if (digital && g_db < 7.0f) thr = 1.35f;
    if (analogue && c->gain < 0.4f) thr = 1.4f;
    if (c->periodicity > thr) {
      // At higher gain, a frame whose peak is over 18 dB under the speech statistic does not
      // restart the timer. The low-gain rule below ignores this exception.
      const bool excepted = s < 0.0f && s - 18.0f > c->frame_peak && ((digital && g_db > 7.0f) || (analogue && c->gain > 0.4f));
      if (!excepted) c->speech_a_ms = 900;
      if ((digital && g_db < 4.0f) || (analogue && c->gain < 0.1f)) c->speech_a_ms = 1900;
    }
    if (s < -18.0f && c->pitch_hold_ms > 80) c->speech_a_ms = 1000;
    if (analogue || !echo_activity)
      MORVIK_Max_dbCalcu(&c->recent_max, &c->recent_max_counter, c->recent_max_history, MORVIK_AGC_RECENT_MAX_WINDOW, e);
    const float x = c->recent_max;
    const bool strict = (bits & 4) != 0;
    const float m1 = strict ? 0.0f : 1.5f, m2 = strict ? 6.0f : 9.0f, m3 = strict ? 3.0f : 4.0f;
    // With adjust[0] at 0 the second test is e >= -5 dB, or -6 dB with strict margins.
    const bool high = e > np + 16.0f + m2 || e >= m3 + c->quiet_margin + c->echo.adjust[0];
    bool decrease;
    if (high && e >= c->echo.adjust[1] - 26.0f)
      decrease = true;
    else
      decrease = !(r + echo_offset < d && c->echo.adjust[3] == 0.0f && !noise_high);
    if (!decrease) {
      if (!echo_activity && c->speech_a_ms > 0 && c->mode1_ms > 0 &&
          (c->periodic_ms > 0 || (c->increases < 5 && c->decreases == 0))) {
        int32_t add = x < -9.0f ? 60 : 20;
        if (x < -12.0f) add += 20;
        if (x < -18.0f) add += 20;
        if (c->pitch_period >= 36 && c->pitch_period <= 74) add += 80;
        // Quieter recent speech and a voiced pitch fill the counter faster. With x below -18 and
        // pitch present, 180 a frame passes 500 on the third frame; at 20 a frame it takes 26.
        c->inc_counter += add;
        if (c->inc_counter > (echo_activity ? 700 : 500)) {
          c->inc_counter = 0;
          // Within 2 dB of the top the counter still restarts, but no step is made.
          if (x < -2.0f) {
            step = IncreaseStep(c, l, s, x);
            c->increases = std::min(c->increases + 1, 10000);
          }
        }
      }
    } else {
      c->inc_counter = std::max(0, c->inc_counter - 20);
      if (e > m1 + d || r + echo_offset > m1 + d || loud) {
        c->dec_counter += 20;
        // A fall comes on the fifth counted frame, or the fourth during echo. The slower drain of
        // 10 below lets short gaps between loud frames pass without losing the count.
        if (c->dec_counter > (echo_activity ? 70 : 80)) {
          c->dec_counter = 0;
          step = DecreaseStep(c, l, r, e, s, echo_offset);
          c->decreases = std::min(c->decreases + 1, 10000);
        }
      } else {
        c->dec_counter = std::max(0, c->dec_counter - 10);
      }
    }
  }

  // Called on non-speech frames too, because its windows count frames.
  const float boost_change = Boost(c, results, speech, step, c->recent_max, e, np, frame, frames);

  // New gain, limits and hold.
  const float factor = std::pow(10.0f, step / 20.0f);
  const float old = c->gain;
  float gn = old * factor * (c->gain_mic != nullptr ? c->gain_mic(c, c->acc_boost, old, factor) : 1.0f);
  if (analogue) gn = AnalogueLimit(c, old, gn, l, row);
  const bool early = c->elapsed_ms < 17000;
  const int32_t hold_h = analogue ? (early ? 2500 : 4000) : (early ? 1300 : 3000);
  // The larger the overshoot, the sooner another fall is allowed.
  const int32_t hold_l = r > 10.0f ? (early ? 220 : 360) : r > 7.0f ? (early ? 340 : 560)
                                                                    : analogue ? 200 : (early ? 400 : 800);
  c->change_timer_ms = std::max(0, c->change_timer_ms - 20);
  if (c->pitch_hold_ms > 100) c->change_timer_ms = std::max(0, c->change_timer_ms - 20);
  bool applied = false;
  // Late digital gain with r = 8 may fall again just over 560 ms after a change (3000 - 560 = 2440
  // left), while a rise waits for the full 3000 ms. Active echo lifts the wait for falls, and
  // recent pitch makes the timer run twice as fast.
  if (gn < old && (c->change_timer_ms < hold_h - hold_l || c->echo.out_active)) applied = true;
  if (gn > old && c->change_timer_ms == 0) applied = true;
  if (applied) {
    c->gain = gn;
    if (!analogue) c->change_timer_ms = hold_h;
  }
  // The boost correction bypasses the hold, so that volume and boost change in the same frame.
  if (boost_change != 0.0f) c->gain = std::max(c->gain * MORVIK_volSmoothgain(boost_change), c->lowest_volume);

  // First frame: starting gain.
  if (!c->first_done) {
    // The starting gain replaces whatever was computed above. Advancing elapsed_ms lets a
    // recognised microphone skip part of the fast early phase.
    c->first_done = 1;
    if (analogue) {
      c->gain = 0.9f;
      if (c->same_mic) {
        if (c->acc_boost < c->saved.boost_value || h.boost_db < c->saved.boost_db) {
          // The boost still has to climb to its saved value, so the volume starts at full
          // meanwhile.
          c->gain = 1.0f;
          c->elapsed_ms += 3400;
        } else {
          const float v = c->saved.analog_volume;
          c->gain = (v >= 0.0f && v <= 65535.0f) ? std::max(v / 65535.0f, 0.4f) : 0.9f;
          c->elapsed_ms += 1700;
        }
      }
    } else if (digital) {
      const float v = static_cast<float>(c->recalled_volume) / 65535.0f;
      // The -1 for no recalled volume fails this test. Otherwise the cap is about 8.9, or 19 dB,
      // and 11900 ms leaves about 5.1 s of the early phase.
      if (c->same_mic && c->recalled_volume > 0 && v >= h.min_gain && v <= h.max_gain) {
        c->gain = std::min(v, std::pow(10.0f, 0.95f));
        c->elapsed_ms += 11900;
      } else {
        const float lo = 20.0f * std::log10(h.min_gain), hi = 20.0f * std::log10(h.max_gain);
        // The clamped values are written back to the options, so later frames use the limited
        // target as well. min_gain has to be positive for the logarithm.
        c->options.init_gain_db = std::clamp(c->options.init_gain_db, lo, hi);
        c->options.target_db = std::clamp(c->options.target_db, lo, hi);
        c->gain = std::pow(10.0f, c->options.init_gain_db / 20.0f);
      }
    }
    c->elapsed_ms = std::min(c->elapsed_ms, 17000);
  }

  // Analogue low-level tracking.
  if (analogue) {
    if (r > -78.0f && ++c->ll_active_frames > 100 && c->gain < c->lowest_volume) c->lowest_volume = c->gain;
    if (r <= -80.0f) {
      // After 25 frames of near silence a low volume creeps up by 0.01 a frame. ll_remember keeps
      // the highest gain that proved too low, and from the fourth raise on the gain is lifted to
      // 0.013 above it.
      if (++c->ll_quiet_frames >= 25) {
        if (c->gain < c->lowest_volume) c->ll_remember = std::max(c->ll_remember, c->gain);
        if (c->gain < std::min(c->lowest_volume, 0.4f)) c->gain += 0.01f;
        if (c->ll_raise_count < 5) ++c->ll_raise_count;
        if (c->ll_raise_count > 3 && c->gain < c->ll_remember + 0.013f) c->gain = c->ll_remember + 0.013f;
      }
    } else {
      c->ll_quiet_frames = 0;
    }
  }

  // Runs after the gain changes above, so the written volume reflects them; the echo reference
  // below is taken after it.
  MORVIK_MicAdjust(c, results, c->boost_flag_out, c->acc_boost, &c->gain);
  if (c->echo.out_active && step < 0.0f) {
    c->echo.reference = c->gain;
    // Counts only frames that step down during active echo. Four of them raise the scale by 2 dB,
    // so going from 1.122 to the limit of 10 takes ten raises.
    if (++c->echo.frames >= c->echo.period) {
      c->echo.frames = 0;
      if (c->gain > h.min_volume + 0.01f) c->echo.scale = std::min(c->echo.scale * c->echo.rate, c->echo.scale_max);
    }
  }
  // Reports the step that was decided, even when the hold kept the gain unchanged.
  params[0] = step;
  return step;
}

}  // extern "C"
