/*
 * Turns a mono sample into a stereo pair with a decaying tail. The input is damped and diffused
 * into a tap delay, whose taps feed four recirculating lines; the damped line outputs are mixed
 * and written back, and a weighted sum of lines, taps and dry input passes through separate
 * diffusers for left and right. gverb_new fixes all lengths and checks them against the buffers,
 * and the per-sample code relies on that without checking again. Reads come before writes in each
 * step, which keeps the delays exact.
 */
#include "dsp/reverb/gverb.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t kTapDelayLength = 4400;

// y = (1 − c)·x + c·y_prev, in double, stored as float.
inline float DamperDo(damper* p, float x) {
  const double y = (1.0 - p->damping) * static_cast<double>(x) + static_cast<double>(p->damping) * p->delayed;
  p->delayed = static_cast<float>(y);
  return p->delayed;
}

// The index marks the next slot to write, so n = 1 is the newest sample and n = size the oldest; n
// must stay in that range. With size 4400, index 3 and n = 5 the slot is 4398.
inline float DelayRead(const fixeddelay* p, int32_t n) { return p->buffer[(p->index - n + p->size) % p->size]; }

inline void DelayWrite(fixeddelay* p, float x) {
  p->buffer[p->index] = x;
  p->index = (p->index + 1) % p->size;
}

// Magnitudes below about 2^−111 become 0 so the recirculating all-pass state
// never goes denormal.
inline float FlushTiny(float w) {
  uint32_t bits;
  std::memcpy(&bits, &w, sizeof bits);
  // The mask covers the top four exponent bits. They are all zero when the biased exponent is
  // below 16, which means a magnitude under 2^(16 − 127); the sign plays no part.
  return (bits & 0x78000000u) == 0 ? 0.0f : w;
}

// The buffer holds w, not the input, and the slot read was written size calls ago. An impulse of 1
// with coefficient 0.75 gives 0.75 at once and 1 − 0.5625 = 0.4375 size calls later. The size must
// be at least 1 for the modulo.
inline float DiffuserDo(diffuser* p, float x) {
  const float v = p->buffer[p->index];
  const float w = FlushTiny(x - v * p->coefficient);
  const float y = v + p->coefficient * w;
  p->buffer[p->index] = w;
  p->index = (p->index + 1) % p->size;
  return y;
}

}  // namespace

extern "C" {

ty_gverb* gverb_new(int32_t rate, float maxroomsize, float roomsize, float revtime, float damping, float spread,
                    float inputbandwidth, float earlylevel, float taillevel) {
  // Zeroed memory leaves every part pointer null, so gverb_free can handle a record that is only
  // partly built.
  ty_gverb* p = static_cast<ty_gverb*>(std::calloc(1, sizeof(ty_gverb)));
  if (p == nullptr) return nullptr;
  p->rate = rate;
  p->inputbandwidth = inputbandwidth;
  p->taillevel = taillevel;
  p->earlylevel = earlylevel;
  p->maxroomsize = maxroomsize;
  p->roomsize = roomsize;
  p->revtime = revtime;
  p->damping = damping;
  p->maxdelay = static_cast<float>(rate) * maxroomsize / 340.0f;
  p->largestdelay = static_cast<float>(rate) * roomsize / 340.0f;

  const int32_t n = static_cast<int32_t>(revtime * static_cast<float>(rate));
  // The decay factor per sample: after n samples the tail is down to 0.001, or −60 dB.
  p->alpha = std::pow(0.001, 1.0 / n);
  static const float kLenScale[4] = {1.0f, 0.81649f, 0.7071f, 0.63245f};
  for (int i = 0; i < 4; ++i) {
    p->fdnlens[i] = static_cast<int32_t>(std::nearbyint(p->largestdelay * kLenScale[i]));
    // Raising alpha to the line's length makes all four lines fade at the same rate. For 2 s at
    // 48000 Hz, a 4800-sample line gets about −0.708.
    p->fdngains[i] = -std::pow(static_cast<float>(p->alpha), static_cast<float>(p->fdnlens[i]));
  }
  const float line_length = p->maxdelay + 1000.0f;
  const float spread_a[2] = {spread * 0.125541f, spread * -0.568366f};
  const float spread_b[2] = {3.0f * spread * 0.854046f, 3.0f * spread * -0.126815f};
  const float tap_scale[3] = {0.41f, 0.3f, 0.155f};

  // Every length must fit its line and the taps the tap delay; a NaN
  // comparison fails too.
  bool ok = line_length > 1.0f && line_length < 2.0e9f && p->largestdelay >= 0.0f &&
            5.0f + 0.41f * p->largestdelay < static_cast<float>(kTapDelayLength) && n > 0;
  // A length outside this range would make DelayRead return the wrong slot.
  for (int i = 0; ok && i < 4; ++i) ok = p->fdnlens[i] >= 1 && p->fdnlens[i] < static_cast<int32_t>(line_length);
  if (!ok) {
    // No parts exist yet, so freeing the record alone is enough.
    std::free(p);
    return nullptr;
  }

  p->inputdamper = damper_make(1.0f - inputbandwidth);
  for (int i = 0; i < 4; ++i) {
    p->fdndels[i] = fixeddelay_make(static_cast<int32_t>(p->maxdelay) + 1000);
    p->fdndamps[i] = damper_make(damping);
  }
  const float scale = static_cast<float>(p->fdnlens[3]) / 1341.0f;
  diffuser** sides[2] = {p->ldifs, p->rdifs};
  for (int s = 0; s < 2; ++s) {
    const int32_t a = static_cast<int32_t>(spread_a[s]);
    const int32_t b = static_cast<int32_t>(spread_b[s]);
    // The offsets a and b make the sides differ yet cancel in the last three lengths, which add up
    // to 1131 before scaling. Spread 15 gives a = 1, b = 38 on the left (160, 599, 372) and a =
    // −8, b = −5 on the right (151, 565, 415).
    const int32_t lens[4] = {static_cast<int32_t>(scale * 210.0f), static_cast<int32_t>(scale * (159 + a)),
                             static_cast<int32_t>(scale * (562 - a + b)), static_cast<int32_t>(scale * (410 - b))};
    const float coef[4] = {0.75f, 0.75f, 0.625f, 0.625f};
    // A length below 1 leaves a null entry, which the check further down turns into a refusal.
    for (int i = 0; i < 4; ++i) sides[s][i] = lens[i] >= 1 ? diffuser_make(lens[i], coef[i]) : nullptr;
  }
  p->tapdelay = fixeddelay_make(kTapDelayLength);
  for (int i = 0; i < 3; ++i) p->taps[i] = static_cast<int32_t>(5.0f + tap_scale[i] * p->largestdelay);
  p->taps[3] = 5;
  for (int i = 0; i < 4; ++i) p->tapgains[i] = static_cast<float>(std::pow(p->alpha, p->taps[i]));

  ok = p->inputdamper != nullptr && p->tapdelay != nullptr;
  for (int i = 0; i < 4; ++i) {
    ok = ok && p->fdndels[i] != nullptr && p->fdndamps[i] != nullptr && p->ldifs[i] != nullptr &&
         p->rdifs[i] != nullptr;
  }
  if (!ok) {
    gverb_free(p);
    return nullptr;
  }
  return p;
}

void gverb_free(ty_gverb* p) {
  if (p == nullptr) return;
  damper_free(p->inputdamper);
  for (int i = 0; i < 4; ++i) {
    fixeddelay_free(p->fdndels[i]);
    damper_free(p->fdndamps[i]);
    diffuser_free(p->ldifs[i]);
    diffuser_free(p->rdifs[i]);
  }
  fixeddelay_free(p->tapdelay);
  std::free(p);
}

void gverb_flush(ty_gverb* p) {
  damper_flush(p->inputdamper);
  for (int i = 0; i < 4; ++i) {
    fixeddelay_flush(p->fdndels[i]);
    damper_flush(p->fdndamps[i]);
    diffuser_flush(p->ldifs[i]);
    diffuser_flush(p->rdifs[i]);
    p->d[i] = p->u[i] = p->f[i] = 0.0f;
  }
  fixeddelay_flush(p->tapdelay);
}

void gverb_do(ty_gverb* p, float* yl, float* yr, float x) {
  // A NaN would circulate in the feedback lines and never fade out.
  if (std::isnan(x) || std::fabs(x) > 100000.0f) x = 0.0f;

  float z = DamperDo(p->inputdamper, x);
  z = DiffuserDo(p->ldifs[0], z);
  // Taps are read before z is written; the other way round each would come one sample early.
  for (int i = 0; i < 4; ++i) p->u[i] = p->tapgains[i] * DelayRead(p->tapdelay, p->taps[i]);
  DelayWrite(p->tapdelay, z);
  for (int i = 0; i < 4; ++i) p->d[i] = DamperDo(p->fdndamps[i], p->fdngains[i] * DelayRead(p->fdndels[i], p->fdnlens[i]));

  float sum = 0.0f;
  float sign = 1.0f;
  for (int i = 0; i < 4; ++i) {
    sum += sign * (p->taillevel * p->d[i] + p->earlylevel * p->u[i]);
    sign = -sign;
  }
  sum += x * p->earlylevel;

  const float* d = p->d;
  // The four rows are orthogonal with unit length, so mixing keeps the energy and the loss comes
  // from the line gains and dampers. An input of (1, 0, 0, 0) becomes (0.5, 0.5, −0.5, 0.5), whose
  // squares add up to 1.
  p->f[0] = 0.5f * (d[0] + d[1] - d[2] - d[3]);
  p->f[1] = 0.5f * (d[0] - d[1] - d[2] + d[3]);
  p->f[2] = 0.5f * (-d[0] + d[1] - d[2] + d[3]);
  p->f[3] = 0.5f * (d[0] + d[1] + d[2] + d[3]);
  for (int i = 0; i < 4; ++i) DelayWrite(p->fdndels[i], p->u[i] + p->f[i]);

  float l = sum;
  float r = sum;
  for (int i = 1; i < 4; ++i) {
    l = DiffuserDo(p->ldifs[i], l);
    r = DiffuserDo(p->rdifs[i], r);
  }
  *yl = l;
  *yr = r;
}

void gverb_set_revtime(ty_gverb* p, float revtime) {
  p->revtime = revtime;
  // The line contents stay, so a sounding tail goes on at the new rate. Going from 2 s to 1 s at
  // 48000 Hz moves a 4800-sample line from about −0.708 to −0.501.
  const float alpha = std::pow(0.001f, 1.0f / (revtime * static_cast<float>(p->rate)));
  p->alpha = alpha;
  for (int i = 0; i < 4; ++i) p->fdngains[i] = -std::pow(alpha, static_cast<float>(p->fdnlens[i]));
}

}  // extern "C"
