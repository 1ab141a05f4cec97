/*
 * Finds how far one signal lags another by comparing compact spectral fingerprints. The extractor
 * turns each hop of an input into a 32-bit word of band-energy changes; words of the first input
 * fill history A, those of the second a shorter history B. The matcher slides B's newest words
 * along A, counts differing bits and takes the shift with the fewest as the delay, which it then
 * holds against small rivals. Settings, Calcu and Reset prepare the record that the steps share; a
 * run extracts and searches, after which the delay and similarity readers report the result.
 */
#include "dsp/aec/fingerprint.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "dsp/kernels/vector_kernels.h"

namespace {

struct ModeRow {
  float top_hz;
  int32_t rate;
};
// Mode 0 runs at 16 kHz; the others at (int)(256 / frame seconds).
constexpr ModeRow kModes[3] = {{6000.0f, 16000}, {5500.0f, 5535}, {2000.0f, 691}};

// Distances of the newest W words of B against every shift 0 .. N of A,
// chunk by chunk, with the running best, second best and the distance at one
// chosen shift (-1 for none).
struct Search {
  int32_t best = INT32_MAX;
  int32_t best_shift = -1;
  int32_t second = INT32_MAX;
  int32_t second_shift = -1;
  int32_t at_shift = INT32_MAX;
};

Search RunSearch(MORVIK_FPAUTHENTICATEState* m, const uint32_t* b, const uint32_t* a, int32_t from,
                 int32_t to, int32_t W, int32_t chosen) {
  Search r;
  for (int32_t start = from; start <= to; start += MORVIK_FP_FRAME + 1) {
    int32_t last = start + MORVIK_FP_FRAME;
    if (last > to) last = to;
    MORVIK_ulma_vector_xor_popcnt(b, a + start, last - start, W, m->distances);
    for (int32_t s = start; s <= last; ++s) {
      const int32_t d = m->distances[s - start];
      if (s == chosen) r.at_shift = d;
      // The strict comparison keeps the earlier shift on a tie, which is the longer delay.
      // Distances 50, 40, 40 give best 40 at shift 1 and second 40 at shift 2.
      if (d < r.best) {
        r.second = r.best;
        r.second_shift = r.best_shift;
        r.best = d;
        r.best_shift = s;
      } else if (d < r.second) {
        r.second = d;
        r.second_shift = s;
      }
    }
  }
  return r;
}

void WriteSettings(MORVIK_FPAUTHENTICATEState* m, int32_t ws, int32_t wq, int32_t wl, float s1,
                   float s2, float s3, float s4, float la, float lmin, float fa, float maxMs,
                   float minMs, float jumpMs) {
  m->shortWindow = ws;
  m->quietWindow = wq;
  m->lowestFrequency = 0.0f;
  m->extractorMode = 1;
  m->longWindow = wl;
  m->matchSimilarity = s1;
  m->lockSimilarity = s2;
  m->secondSimilarity = s3;
  m->thirdSimilarity = s4;
  m->activityLevel = la;
  m->minimumLevel = lmin;
  m->activityFraction = fa;
  m->maximumDelayMs = maxMs;
  m->minimumDelayMs = minMs;
  m->jumpLimitMs = jumpMs;
}

void SetWindow(MORVIK_FPAUTHENTICATEState* m, int32_t W) {
  if (W < 1) W = 1;
  if (W > MORVIK_SHUZHI_MAX_LENGTH) W = MORVIK_SHUZHI_MAX_LENGTH;
  // An unchanged window must return here, or the activity sum would be emptied at each step. After
  // a real change it fills from nothing: with 30 frames and a fraction of 0.45, 14 active frames
  // are needed.
  if (W == m->window) return;
  m->window = W;
  m->activity.length = W;
  MORVIK_shuzhiFilterCalcu_API(&m->activity);
  MORVIK_shuzhiFilterReset_API(&m->activity);
}

// kCore uses fixed limits in some of its states, kAdaptive takes them from fields the delay
// estimator rewrites, and kLoop has its own matcher and listens to the second input's level.
enum class Variant { kCore, kAdaptive, kLoop };

// Extracts one step of both inputs and pushes the aligned words; returns the
// step's largest first-input level.
float ExtractStep(MORVIK_FPAUTHENTICATEState* m, const int16_t* first, int32_t nf,
                  const int16_t* second, int32_t ns, Variant v) {
  int32_t wa = 0, la = 0, wb = 0, lb = 0;
  MORVIK_AHRAFSExtractionRun_API(&m->first, first, nf, m->wordsA, &wa, m->levelsA, &la);
  MORVIK_AHRAFSExtractionRun_API(&m->second, second, ns, m->wordsB, &wb, m->levelsB, &lb);
  // Clears the lowest bands: an offset of 3 leaves 29 bits, the number m->bits scales the limits
  // by.
  const uint32_t mask = m->bitOffset > 0 ? (0xFFFFFFFFu << m->bitOffset) : 0xFFFFFFFFu;
  float lx = -90.0f;
  for (int32_t i = 0; i < lb; ++i) {
    // While the second input's frame fills, levels come without words, so index i would pair
    // different hops. Words are pushed in pairs only, which keeps both histories ending at the
    // same moment.
    if (wb == lb && i < wa) {
      const uint32_t a = m->wordsA[i] & mask;
      const uint32_t b = m->wordsB[i] & mask;
      MORVIK_putin_32uint_API(&m->historyA, &a, 1);
      while (m->historyA.count > m->maxShift + m->longWindow)
        MORVIK_putout_32uint_API_nottooutput(&m->historyA, 1);
      MORVIK_putin_32uint_API(&m->historyB, &b, 1);
      while (m->historyB.count > m->longWindow) MORVIK_putout_32uint_API_nottooutput(&m->historyB, 1);
    }
    if (v == Variant::kLoop) {
      // The loop detector watches the second input's activity and holds
      // the match open for 25 frames after a loud one.
      const float level = m->levelsB[i];
      const int32_t sum = MORVIK_shuzhiFilterRun_API_inonesampleoutsum(
          &m->activity, level > m->activityLevel ? 1 : 0);
      m->fraction = static_cast<float>(sum) / static_cast<float>(m->window);
      if (level > lx) lx = level;
      m->lastFrameLoud = level > -45.0f ? 1 : 0;
      if (m->lastFrameLoud) m->hold = 25;
      continue;
    }
    if (i >= la) continue;
    const float level = m->levelsA[i];
    const int32_t sum =
        MORVIK_shuzhiFilterRun_API_inonesampleoutsum(&m->activity, level > m->activityLevel ? 1 : 0);
    m->fraction = static_cast<float>(sum) / static_cast<float>(m->window);
    if (level > lx) lx = level;
    // Once loudCount has reached 11, a pause shorter than 60 quiet frames leaves it standing, and
    // a single loud frame clears quietCount. After 60 it takes eleven loud frames, so a click does
    // not end the quiet state.
    if (level > -45.0f) {
      if (m->loudCount < 10000) ++m->loudCount;
      if (m->loudCount >= 11) m->quietCount = 0;
    } else {
      if (m->quietCount < 100000) ++m->quietCount;
      if (m->quietCount >= 60) m->loudCount = 0;
    }
  }
  return lx;
}

// Returns 1 when instantDelay was set; the locked delay moves under separate rules. The state
// picks window and limit: short before a lock, long while locked, and the quiet window once
// quietCount reaches 51.
int32_t MatchStep(MORVIK_FPAUTHENTICATEState* m, float lx, int32_t p, Variant v) {
  const float BW0 = static_cast<float>(m->bits);
  // Step 2: window and limits.
  int32_t W;
  float t2sim;
  if (v == Variant::kCore) {
    if (m->locked && m->quietCount < 51) {
      W = m->longWindow;
      t2sim = 1.0f - m->lockSimilarity;
    } else if (m->locked) {
      W = m->quietWindow;
      t2sim = 0.33f;
    } else {
      W = m->shortWindow;
      t2sim = 0.335f;
    }
  } else {
    if (m->locked && m->quietCount >= 51) {
      W = m->quietWindow;
      // The quiet limit is the lower of the third similarity and the lock similarity less 0.01,
      // but at least 0.58: 0.67 and 0.60 give 0.59.
      float sd = m->thirdSimilarity;
      if (m->lockSimilarity - 0.01f < sd) sd = m->lockSimilarity - 0.01f;
      if (sd < 0.58f) sd = 0.58f;
      m->derivedSimilarity = sd;
      t2sim = 1.0f - sd;
    } else if (m->locked) {
      W = m->longWindow;
      t2sim = 1.0f - m->lockSimilarity;
    } else {
      W = m->shortWindow;
      t2sim = 1.0f - m->secondSimilarity;
    }
  }
  SetWindow(m, W);
  W = m->window;
  // Limits are counts of differing bits: 0.335 over 20 words of 32 bits allows 214 of 640. They
  // follow the window, which SetWindow may have limited.
  m->T1 = static_cast<int32_t>((1.0f - m->matchSimilarity) * BW0 * static_cast<float>(W));
  m->T2 = static_cast<int32_t>(t2sim * BW0 * static_cast<float>(W));
  // Step 3.
  m->updated = 0;
  if (m->minShift < 0 || m->minShift > m->maxShift - 1) m->minShift = 0;
  const int32_t na = m->historyA.count;
  if (na < W + 2 || m->historyB.count < W) return 0;
  // Steps 4 and 5.
  const int32_t N = na - W;
  const uint32_t* b = m->historyB.data + (m->historyB.count - W);
  int32_t from = m->minShift;
  if (v == Variant::kAdaptive) {
    // A window shorter than the long one lets N exceed maxShift. With maxShift 100 and N 110 the
    // search starts at 10, so delays stay within 0 to 100.
    const int32_t span = N < m->maxShift ? N : m->maxShift;
    from = N - span;
  }
  const int32_t chosen = m->lockedDelay >= 0 ? N - m->lockedDelay : -1;
  const Search r = RunSearch(m, b, m->historyA.data, from, N, W, chosen);
  const int32_t D = N - r.best_shift;
  const int32_t D2 = r.second_shift >= 0 ? N - r.second_shift : INT32_MIN / 2;
  m->bestDistance = r.best;
  m->secondDistance = r.second;
  // Step 6.
  int32_t result = 0;
  if (lx > -33.0f && r.best < m->T1 && m->fraction > m->activityFraction) {
    m->instantDelay = D;
    result = 1;
  }
  // The lock has its own limit T2. Below it, the presets ask for a lower level than the instant
  // delay does, and for 0.9 of the activity fraction, 0.405 for 0.45.
  if (r.best >= m->T2) return result;
  // Step 7.
  if (!(lx > m->minimumLevel && m->fraction > 0.9f * m->activityFraction)) return result;
  const float norm = BW0 * static_cast<float>(W);
  // In kCore, preset 1 never sets locked, so each accepted match replaces the delay at once and
  // the short window stays in use.
  if (!m->locked) {
    // Step 8.
    if (p != 1 || v == Variant::kAdaptive) m->locked = 1;
    m->lockedDelay = D;
    m->updated = 1;
    return result;
  }
  // Step 9.
  const int32_t Dl = m->lockedDelay;
  const float dl = chosen >= 0 && chosen <= N ? static_cast<float>(r.at_shift) : 1e30f;
  const float best = static_cast<float>(r.best);
  const float second = static_cast<float>(r.second);
  bool take;
  // A runner-up next to the best suggests one peak spread over two shifts. If it is the locked
  // delay, moving needs a clear gain: out of 960 bits, 53 fewer for a longer delay and 44 for a
  // shorter one. Otherwise a lock at D or beyond takes D at once, and a shorter one needs a gain
  // above 0.013.
  if (D2 >= D - 1 && D2 <= D + 1) {
    if (Dl != D2 && Dl >= D) {
      take = true;
    } else {
      float t = 0.013f;
      if (Dl == D2) t = Dl < D ? 0.055f : 0.045f;
      take = (second - best) / norm > t;
    }
  } else if (Dl != D2) {
    // A lock that still matches under T2 gives way only to 25 fewer bits of 960; one that no
    // longer does gives way to 9.
    const float t = dl < static_cast<float>(m->T2) ? 0.025f : 0.009f;
    take = (dl - best) / norm > t;
  } else {
    take = (second - best) / norm > 0.02f;
  }
  if (take) m->lockedDelay = D;
  // Also set when the lock was merely confirmed; the realtime reader counts confirmations by it.
  m->updated = 1;
  return result;
}

// The loop detector's matcher: a fixed window (Wl), the whole of history B
// against every shift of A, a loud hold instead of the first input's level.
int32_t LoopMatchStep(MORVIK_FPAUTHENTICATEState* m, float lx) {
  m->updated = 0;
  m->loudMatch = 0;
  const int32_t W = m->window;
  const int32_t na = m->historyA.count;
  if (na < W + 2 || m->historyB.count < W) return 0;
  const int32_t N = na - W;
  const uint32_t* b = m->historyB.data + (m->historyB.count - W);
  const Search r = RunSearch(m, b, m->historyA.data, 0, N, W, -1);
  const int32_t D = N - r.best_shift;
  const int32_t D2 = r.second_shift >= 0 ? N - r.second_shift : INT32_MIN / 2;
  m->bestDistance = r.best;
  m->secondDistance = r.second;
  int32_t result = 0;
  if (r.best < m->T1 && m->hold > 0 && m->fraction > m->activityFraction) {
    m->instantDelay = D;
    result = 1;
  }
  if (m->lastFrameLoud && r.best < m->T0 && m->fraction > m->activityFraction) m->loudMatch = 1;
  if (!(r.best < m->T2 && lx > m->minimumLevel && m->fraction > 0.9f * m->activityFraction)) return result;
  const float norm = static_cast<float>(m->bits) * static_cast<float>(W);
  if (!m->locked) {
    m->locked = 1;
    m->lockedDelay = D;
  } else {
    // The lock stays only when the runner-up is adjacent, the locked delay is shorter than D and
    // the gain is at most 0.013; otherwise D replaces it.
    const bool close = D2 >= D - 1 && D2 <= D + 1;
    const bool keep = close && m->lockedDelay < D &&
                      static_cast<float>(r.second - r.best) / norm <= 0.013f;
    if (!keep) m->lockedDelay = D;
  }
  m->updated = 1;
  return result;
}

int32_t RunMatcher(MORVIK_FPAUTHENTICATEState* m, const int16_t* first, int32_t nf,
                   const int16_t* second, int32_t ns, int32_t p, Variant v) {
  if (m == nullptr || first == nullptr || second == nullptr || nf < 0 || ns < 0) return 0;
  // Counts down once per call, however many frames the call carries.
  if (v == Variant::kLoop && m->hold > 0) --m->hold;
  float lx = -90.0f;
  int32_t of = 0, os = 0;
  // The second input's share of each step keeps both inputs in step.
  while (of < nf || os < ns) {
    int32_t cf = nf - of > MORVIK_FP_CHUNK ? MORVIK_FP_CHUNK : nf - of;
    int32_t cs = ns - os > MORVIK_FP_CHUNK ? MORVIK_FP_CHUNK : ns - os;
    const float l = ExtractStep(m, first + of, cf, second + os, cs, v);
    if (l > lx) lx = l;
    of += cf;
    os += cs;
  }
  // One search per call, after all its words are in. If no hop was completed, lx is still -90,
  // under the presets' minimum of -75, and the lock does not move.
  return v == Variant::kLoop ? LoopMatchStep(m, lx) : MatchStep(m, lx, p, v);
}

}  // namespace

extern "C" {

void MORVIK_AHRAFSReset_API(MORVIK_AHRAFSState* s) {
  std::memset(s->previousEnergy, 0, sizeof(s->previousEnergy));
  // Starting from 0, the extractor withholds words until a whole new frame is in, so none mixes
  // old and new signal.
  s->fillCounter = 0;
  s->fifo.count = 0;
  MORVIK_OWASReset_API(&s->window);
  MORVIK_LevelReset_API(&s->level);
  if (s->resampler.kernel != nullptr) MORVIK_ResampleReset_API(&s->resampler);
}

void MORVIK_AHRAFSCalcu_API(MORVIK_AHRAFSState* s) {
  if (s->mode < 0 || s->mode > 2) s->mode = 1;
  const ModeRow row = kModes[s->mode];
  s->internalRate = row.rate;
  // The edges are spaced evenly in log frequency. In mode 1 they run from bin 14 (300 Hz) to bin
  // 254 (5500 Hz), past the middle of the 256-point transform, and the energy loop folds the upper
  // bins back.
  for (int32_t i = 0; i <= MORVIK_FP_BANDS; ++i) {
    const double f = 300.0 * std::pow(row.top_hz / 300.0, i / 33.0);
    s->bandEdges[i] = static_cast<int32_t>(256.0 * f / s->internalRate + 0.5);
  }
  s->resampler.input_rate = s->inputRate;
  s->resampler.output_rate = s->internalRate;
  s->resampler.channels = 1;
  s->resampler.filter_order = 12;
  s->resampler.direct_decimation = 0;
  s->resampler.mode = 5;
  if (s->inputRate > 0 && s->inputRate != s->internalRate) MORVIK_ResampleInit_API(&s->resampler);
  s->level.channels = 1;
  s->level.sample_rate = s->internalRate;
  s->level.smoothing = 0.5f;
  s->level.release_ms = 300.0f;
  MORVIK_LevelCalcu_API(&s->level);
  s->window.frameLength = MORVIK_FP_FRAME;
  s->window.hop = MORVIK_FP_HOP;
  s->window.windowType = 0;
  MORVIK_OWASCalcu_API(&s->window);
  // Opened once, so repeated Calcu calls do not leak plans.
  if (s->fft == nullptr) s->fft = MORVIK_dsp_fft_open(MORVIK_FP_FRAME);
}

void MORVIK_AHRAFSClose(MORVIK_AHRAFSState* s) {
  if (s->fft != nullptr) MORVIK_dsp_fft_close(s->fft);
  s->fft = nullptr;
}

int32_t MORVIK_AHRAFSExtractionRun_API(MORVIK_AHRAFSState* s, const int16_t* samples, int32_t count,
                                       uint32_t* words, int32_t* wordCount, float* levels,
                                       int32_t* levelCount) {
  *wordCount = 0;
  *levelCount = 0;
  if (samples == nullptr || count < 1 || s->fft == nullptr) return 0;
  for (int32_t offset = 0; offset < count; offset += MORVIK_FP_CHUNK) {
    const int32_t n = count - offset > MORVIK_FP_CHUNK ? MORVIK_FP_CHUNK : count - offset;
    if (s->inputRate != s->internalRate && s->resampler.kernel != nullptr) {
      uint32_t produced = 0;
      MORVIK_ResampleRun_API(&s->resampler, samples + offset, n, s->resampled, &produced);
      MORVIK_putinAPI(&s->fifo, s->resampled, static_cast<int32_t>(produced));
    } else {
      MORVIK_putinAPI(&s->fifo, samples + offset, n);
    }
    while (s->fifo.count >= MORVIK_FP_HOP) {
      MORVIK_putoutAPI(&s->fifo, s->hop, MORVIK_FP_HOP);
      if (s->levelFlag) levels[(*levelCount)++] = MORVIK_LevelRun_API_avgxdb(&s->level, s->hop, MORVIK_FP_HOP);
      MORVIK_OWASAnalysisRun_API(&s->window, s->hop, s->frame);
      // Levels start with the first hop but words only when a whole frame is filled, so the two
      // counts can differ.
      if (s->fillCounter < MORVIK_FP_FRAME) s->fillCounter += MORVIK_FP_HOP;
      if (s->fillCounter < MORVIK_FP_FRAME) continue;
      MORVIK_dsp_fft_forward(s->fft, s->frame, s->spectrum);
      float energy[MORVIK_FP_BANDS];
      for (int32_t b = 0; b < MORVIK_FP_BANDS; ++b) {
        float e = 0.0f;
        for (int32_t k = s->bandEdges[b]; k < s->bandEdges[b + 1]; ++k) {
          // Bins past N/2 are the conjugates of N − k: same power.
          const int32_t kk = k <= MORVIK_FP_FRAME / 2 ? k : MORVIK_FP_FRAME - k;
          const float re = s->spectrum[2 * kk];
          const float im = s->spectrum[2 * kk + 1];
          e += re * re + im * im;
        }
        energy[b] = e;
      }
      // Bit b tells whether the energy of band b less that of band b + 1 has grown since the last
      // frame: 5 and 3 after 4 and 3 give 2 > 1 and set it. A constant gain scales both sides and
      // leaves the bit alone.
      uint32_t word = 0;
      for (int32_t b = 0; b < 32; ++b) {
        if (energy[b] - energy[b + 1] > s->previousEnergy[b] - s->previousEnergy[b + 1]) word |= 1u << b;
      }
      std::memcpy(s->previousEnergy, energy, sizeof(energy));
      words[(*wordCount)++] = word;
    }
  }
  return 0;
}

void MORVIK_FPAUTHENTICATEReset_API(MORVIK_FPAUTHENTICATEState* m) {
  MORVIK_AHRAFSReset_API(&m->first);
  MORVIK_AHRAFSReset_API(&m->second);
  m->historyA.count = 0;
  m->historyB.count = 0;
  MORVIK_shuzhiFilterReset_API(&m->activity);
  m->fraction = 0.0f;
  m->quietCount = 0;
  m->loudCount = 0;
  m->locked = 0;
  m->lockedDelay = -1;
  m->instantDelay = 0;
  m->updated = 0;
  m->bestDistance = INT32_MAX;
  m->secondDistance = INT32_MAX;
  m->hold = 0;
  m->loudMatch = 0;
  m->lastFrameLoud = 0;
  m->outDelayMs = MORVIK_FP_NO_DELAY;
  m->confirmCount = 0;
}

void MORVIK_FPAUTHENTICATECalcu_API(MORVIK_FPAUTHENTICATEState* m) {
  m->first.mode = m->extractorMode;
  m->first.inputRate = m->firstRate;
  m->first.levelFlag = 1;
  m->second.mode = m->extractorMode;
  m->second.inputRate = m->secondRate;
  m->second.levelFlag = 1;
  MORVIK_AHRAFSCalcu_API(&m->first);
  MORVIK_AHRAFSCalcu_API(&m->second);
  int32_t b0 = 0;
  const float top = kModes[m->first.mode].top_hz;
  for (int32_t i = 0; i < 32; ++i)
    if (300.0 * std::pow(top / 300.0, i / 33.0) < m->lowestFrequency) ++b0;
  m->bitOffset = b0;
  m->bits = 32 - b0;
  if (m->longWindow > MORVIK_SHUZHI_MAX_LENGTH) m->longWindow = MORVIK_SHUZHI_MAX_LENGTH;
  // Forces SetWindow past its early return, so the activity filter is set up even when the length
  // is unchanged.
  m->window = 0;
  SetWindow(m, m->longWindow);
  const float rate = static_cast<float>(MORVIK_FP_RATE);
  m->maxShift = static_cast<int32_t>(m->maximumDelayMs * rate / 1000.0f / 64.0f);
  // The history holds Dmax + Wl words.
  if (m->maxShift > MORVIK_BUF_SIZE - 2 * MORVIK_SHUZHI_MAX_LENGTH)
    m->maxShift = MORVIK_BUF_SIZE - 2 * MORVIK_SHUZHI_MAX_LENGTH;
  if (m->maxShift < 0) m->maxShift = 0;
  m->minShift = static_cast<int32_t>(m->minimumDelayMs * rate / 1000.0f / 64.0f);
  const float bw = static_cast<float>(m->bits) * static_cast<float>(m->longWindow);
  m->T0 = static_cast<int32_t>(0.41f * bw);
  m->T1 = static_cast<int32_t>((1.0f - m->matchSimilarity) * bw);
  m->T2 = static_cast<int32_t>((1.0f - m->lockSimilarity) * bw);
  // Words made with other rates or bands cannot be compared with new ones.
  m->historyA.count = 0;
  m->historyB.count = 0;
}

void MORVIK_FPAUTHENTICATEClose(MORVIK_FPAUTHENTICATEState* m) {
  MORVIK_AHRAFSClose(&m->first);
  MORVIK_AHRAFSClose(&m->second);
}

void MORVIK_FPAUTHENTICATEecdelaySettings_API(MORVIK_FPAUTHENTICATEState* m) {
  WriteSettings(m, 20, 25, 30, 0.65f, 0.6f, 0.6f, 0.67f, -36.0f, -75.0f, 0.45f, 780.0f, 0.0f, 5000.0f);
}

void MORVIK_FPAUTHENTICATEecdelaySettings_Small_API(MORVIK_FPAUTHENTICATEState* m, float maxDelayMs) {
  WriteSettings(m, 20, 25, 30, 0.65f, 0.6f, 0.6f, 0.67f, -36.0f, -75.0f, 0.45f, maxDelayMs, 0.0f,
                5000.0f);
}

void MORVIK_FPAUTHENTICATEecdelayhowlingSettings_API(MORVIK_FPAUTHENTICATEState* m) {
  WriteSettings(m, 25, 25, 25, 0.59f, 0.59f, 0.59f, 0.59f, -50.0f, -75.0f, 0.45f, 1800.0f, 0.0f,
                5000.0f);
}

// Ten words are 320 bits, so the similarity moves in steps of 1/320: 99 differing bits give 0.691,
// 100 give 0.6875.
void MORVIK_FPAUTHENTICATEechodetectSettings_API(MORVIK_FPAUTHENTICATEState* m) {
  WriteSettings(m, 10, 10, 10, 0.65f, 0.68f, 0.67f, 0.67f, -36.0f, -75.0f, 0.45f, 1000.0f, 0.0f,
                5000.0f);
}

int32_t MORVIK_FPAUTHENTICATERun_API_ecdelay(MORVIK_FPAUTHENTICATEState* m, const int16_t* first,
                                             int32_t firstCount, const int16_t* second,
                                             int32_t secondCount, int32_t presetMode) {
  return RunMatcher(m, first, firstCount, second, secondCount, presetMode, Variant::kCore);
}

int32_t MORVIK_FPAUTHENTICATERun_API_ecdelay_v1(MORVIK_FPAUTHENTICATEState* m, const int16_t* first,
                                                int32_t firstCount, const int16_t* second,
                                                int32_t secondCount, int32_t presetMode) {
  return RunMatcher(m, first, firstCount, second, secondCount, presetMode, Variant::kAdaptive);
}

int32_t MORVIK_FPAUTHENTICATERun_API(MORVIK_FPAUTHENTICATEState* m, const int16_t* first,
                                     int32_t firstCount, const int16_t* second, int32_t secondCount) {
  return RunMatcher(m, first, firstCount, second, secondCount, 0, Variant::kLoop);
}

int32_t MORVIK_FPAUTHENTICATE_fixedori_Run_API(MORVIK_FPAUTHENTICATEState* m) {
  // Searches the histories left by the last run and extracts nothing. With 10 words of 32 bits the
  // limit is 131, so 130 differing bits still match.
  const int32_t W = m->longWindow;
  if (m->historyA.count < W + 1 || m->historyB.count < W || m->hold <= 0) return 0;
  const int32_t best = MORVIK_ulma_calc_min_bits(m->historyB.data + (m->historyB.count - W),
                                                 m->historyA.data, m->historyA.count - W, W);
  const float limit = static_cast<float>(m->bits) * 0.41f * static_cast<float>(W);
  return best < static_cast<int32_t>(limit) ? 1 : 0;
}

float MORVIK_FPAUTHENTICATE_samerate_API(const MORVIK_FPAUTHENTICATEState* m) {
  // 224 differing bits of 640 give 0.65. Unrelated words agree in about half their bits, so even
  // they score near 0.5 or more, not 0.
  if (m->bestDistance == INT32_MAX || m->window < 1) return 0.0f;
  return 1.0f - static_cast<float>(m->bestDistance) /
                    (static_cast<float>(m->bits) * static_cast<float>(m->window));
}

float MORVIK_FPAUTHENTICATE_delay_API(const MORVIK_FPAUTHENTICATEState* m) {
  return static_cast<float>(m->instantDelay) * 64.0f * 1000.0f /
         static_cast<float>(m->second.internalRate);
}

float MORVIK_FPAUTHENTICATE_delayRealtime_API(MORVIK_FPAUTHENTICATEState* m) {
  const float ms = static_cast<float>(m->lockedDelay) * 64.0f * 1000.0f / MORVIK_FP_RATE;
  if (ms < 0.0f) return m->outDelayMs;
  // Only growth by jumpLimitMs or more has to be confirmed; a smaller change or a drop is taken at
  // once. With a limit of 500, going from 100 to 700 returns 100 until the fifth update.
  if (m->outDelayMs >= 0.0f && ms - m->outDelayMs >= m->jumpLimitMs) {
    if (m->updated) ++m->confirmCount;
    if (m->confirmCount >= 5) {
      m->outDelayMs = ms;
      m->confirmCount = 0;
    }
  } else {
    m->outDelayMs = ms;
    m->confirmCount = 0;
  }
  return m->outDelayMs;
}

}  // extern "C"
