/*
 * Runs the gain stage on capture frames in place and derives noise and speaking results from its
 * meters. The first frame that gets settings from the callback runs MORVIK_agc_start, which
 * combines them with the stored gains and the state file; a mode change makes the next such frame
 * do so again. The core held here carries settings and the persistent block, while audio goes
 * through two VOLN stages with cores of their own. Frames have no effect until the callback is
 * set, and the state path must be set before the start if the file is to be read.
 */
#include "dsp/agc/ulma_agc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dsp/agc/noise_warning.h"
#include "dsp/agc/voln.h"
#include "dsp/base/adsp_log.h"
#include "dsp/vad/signal_detector.h"

// The state file holds this struct as raw bytes, so its layout is a file format. A reordering that
// keeps the size passes this check but misreads existing files.
static_assert(sizeof(MORVIK_AGCHead) == MORVIK_AGC_STATE_BLOCK, "state block layout");

// Created by calloc without constructors, so members must be valid when all bits are zero; other
// starting values are set in open. It owns both stages, both warnings, the detector and the path
// copy, but not user.
struct MORVIK_ulma_agc {
  int32_t sample_rate;
  int32_t channels;
  int32_t volume_word;
  int32_t boost_word;
  int32_t started;
  MORVIK_VOLN* voln;
  MORVIK_AGCCore core;  // settings template and the persistent-state block
  char* path;
  float boost, boost_min, boost_max, boost_step;
  int32_t tail_word;
  int32_t start_volume;
  MORVIK_VOLN* voln8k;
  int32_t mode;
  int32_t gain_type;
  float min_gain;
  float max_gain;
  float init_gain;
  float target_level;
  float noise_level;
  float render_level;
  MORVIK_NoiseWarning* nw1;
  MORVIK_NoiseWarning* nw2;
  int32_t nw_enable;
  int32_t spk_enable;
  int32_t nw_result;
  int32_t spk_result;
  int32_t spk_run;
  int32_t spk_flag;
  int32_t detector_result;
  MORVIK_SignalDetector* detector;
  void* user;
  MORVIK_agc_param_callback callback;
};

namespace {

constexpr size_t kBlockBytes = MORVIK_AGC_STATE_BLOCK;

// Also runs on a half-built record after a failed open, where parts not yet made are still null,
// so each release call here has to accept null.
void FreeParts(MORVIK_ulma_agc* a) {
  MORVIK_VOLNFree_API(a->voln);
  MORVIK_VOLNFree_API(a->voln8k);
  MORVIK_ulma_nw_close(a->nw1);
  MORVIK_ulma_nw_close(a->nw2);
  MORVIK_SignalDetector_Free(a->detector);
  std::free(a->path);
  std::free(a);
}

// A non-finite float from the file reads as absent: the reset value.
void SanitiseBlock(MORVIK_AGCHead* h) {
  auto fix = [](float& v, float reset) {
    if (!std::isfinite(v)) v = reset;
  };
  for (float* v : {&h->digital_volume, &h->min_gain, &h->max_gain, &h->boost_db, &h->boost_db_min, &h->boost_db_max,
                   &h->boost_db_step, &h->analog_volume, &h->min_volume, &h->max_volume, &h->boost_value,
                   &h->boost_min, &h->boost_max, &h->boost_step})
    fix(*v, 0.0f);
  for (auto& row : h->history)
    for (float& v : row) fix(v, 123.0f);
  for (float& c : h->ceiling) fix(c, 1.1f);
}

// Reads the state file into the core's block; true after a complete read.
bool ReadState(MORVIK_ulma_agc* a) {
  FILE* f = std::fopen(a->path, "rb");
  if (f == nullptr) {
    MORVIK_ADSP_LOG("[AGC] fopen %s failed!\n", a->path);
    return false;
  }
  bool complete = false;
  // Reading into a local buffer keeps the old block when the file is short. If the block is whole
  // and only the trailing word is missing, the block is taken over but the result is still false.
  unsigned char block[kBlockBytes];
  if (std::fread(block, 1, kBlockBytes, f) != kBlockBytes) {
    MORVIK_ADSP_LOG("[AGC] read %s error1 !\n", a->path);
  } else {
    std::memcpy(&a->core.saved, block, kBlockBytes);
    SanitiseBlock(&a->core.saved);
    int32_t recalled = 0;
    if (std::fread(&recalled, 1, sizeof(recalled), f) != sizeof(recalled)) {
      MORVIK_ADSP_LOG("[AGC] read %s error2 !\n", a->path);
    } else {
      a->core.recalled_volume = recalled;
      complete = true;
    }
  }
  std::fclose(f);
  return complete;
}

void WriteState(const MORVIK_ulma_agc* a) {
  FILE* f = std::fopen(a->path, "wb");
  if (f == nullptr) return;
  std::fwrite(&a->core.saved, 1, kBlockBytes, f);
  // ReadState takes this word as the recalled volume. A write cut short leaves a short file, which
  // then reads as incomplete.
  std::fwrite(&a->tail_word, 1, sizeof(a->tail_word), f);
  std::fclose(f);
}

}  // namespace

extern "C" {

MORVIK_ulma_agc* MORVIK_ulma_agc_open(int32_t sample_rate, int32_t channels) {
  auto* a = static_cast<MORVIK_ulma_agc*>(std::calloc(1, sizeof(MORVIK_ulma_agc)));
  if (a == nullptr) return nullptr;
  a->sample_rate = sample_rate;
  a->channels = channels;
  a->max_gain = 6.0f;
  a->noise_level = -110.0f;
  a->render_level = -90.0f;
  MORVIK_ADSP_LOG(
      "[AGC]  gain_type = %d,max_gain = %f,init_gain = %f,target_level = %f,min_gain = %f mobaagcOn=%d\n",
      a->gain_type, static_cast<double>(a->max_gain), static_cast<double>(a->init_gain),
      static_cast<double>(a->target_level), static_cast<double>(a->min_gain), a->mode);
  if (MORVIK_VOLNCreate_API(&a->voln) != 0 || MORVIK_VOLNCreate_API(&a->voln8k) != 0) {
    FreeParts(a);
    return nullptr;
  }
  MORVIK_VOLNReset_API(a->voln);
  MORVIK_VOLNReset_API(a->voln8k);
  // The start sequence configures the stage on the capture thread; its
  // converter is opened here so that no frame allocates.
  if (MORVIK_VOLNPrepareConverter(a->voln, sample_rate) != 0) {
    FreeParts(a);
    return nullptr;
  }
  a->nw1 = MORVIK_ulma_nw_open();
  a->nw2 = MORVIK_ulma_nw_open();
  a->detector = MORVIK_SignalDetector_Initial(sample_rate);
  if (a->nw1 == nullptr || a->nw2 == nullptr || a->detector == nullptr) {
    FreeParts(a);
    return nullptr;
  }
  MORVIK_ulma_nw_spkenable(a->nw1, 0);
  MORVIK_ulma_nw_spkenable(a->nw2, 0);
  return a;
}

void MORVIK_ulma_agc_close(MORVIK_ulma_agc* a) {
  if (a == nullptr) return;
  if (a->path != nullptr) WriteState(a);
  FreeParts(a);
}

// Leaves started as it is, so on a running instance the next frame neither repeats the start
// sequence nor reads the file again.
void MORVIK_ulma_agc_reset(MORVIK_ulma_agc* a) {
  if (a == nullptr) return;
  MORVIK_AGCReset_API(&a->core);
  MORVIK_VOLNReset_API(a->voln);
  MORVIK_VOLNReset_API(a->voln8k);
  MORVIK_ADSP_LOG("run ulma_agc_reset!");
}

void MORVIK_agc_start(MORVIK_ulma_agc* a, const int32_t* p) {
  if (a == nullptr || p == nullptr) return;
  MORVIK_AGCCore& core = a->core;
  MORVIK_AGCReset_API(&core);
  MORVIK_AGCOptions& o = core.options;
  o.channels = 1;
  o.sample_rate = 8000;
  o.gain_type = 0;
  o.mic_type = -20;
  o.fb_mode = 1;
  o.passthrough = 0;
  o.target_db = o.max_gain_db = o.min_gain_db = o.init_gain_db = 0.0f;
  a->tail_word = 0;
  MORVIK_VOLNReset_API(a->voln);
  MORVIK_VOLNReset_API(a->voln8k);

  a->start_volume = p[0];
  // The unsigned cast turns the default -1 into a huge number, so one test rejects negative and
  // oversized volumes. A volume of 32768 gives a gain of about 0.5.
  if (static_cast<uint32_t>(p[0]) <= 65535u) {
    core.gain = static_cast<float>(p[0]) / 65535.0f;
    core.head.analog_volume = static_cast<float>(p[0]);
  }
  a->boost = static_cast<float>(p[1]);
  a->boost_min = static_cast<float>(p[2]);
  a->boost_max = static_cast<float>(p[3]);
  a->boost_step = static_cast<float>(p[4]);
  o.boost_set[0] = a->boost;
  o.boost_set[1] = a->boost_min;
  o.boost_set[2] = a->boost_max;
  o.boost_set[3] = a->boost_step;
  if (p[4] == -1) std::fill(o.boost_set, o.boost_set + 4, -1.0f);
  MORVIK_AGCCalcu_API(&core);
  MORVIK_ADSP_LOG("[AGC]  vol %d, boost:%f,boostmin:%f,boostmax:%f,booststep:%f\n", a->start_volume,
                  static_cast<double>(a->boost), static_cast<double>(a->boost_min),
                  static_cast<double>(a->boost_max), static_cast<double>(a->boost_step));

  float init = a->init_gain;
  bool complete = false;
  if (a->path != nullptr) complete = ReadState(a);
  if (complete) {
    // A complete file re-initialises everything but the gain and microphone
    // head of the block.
    core.recalled_volume = -1;
    core.saved.mic_flags = MORVIK_AGC_NO_MIC_RECORD;
    for (auto& row : core.saved.history)
      for (float& v : row) v = 123.0f;
    for (float& c : core.saved.ceiling) c = 1.1f;
  } else {
    const MORVIK_AGCHead& s = core.saved;
    const MORVIK_AGCHead& h = core.head;
    if (s.mic_flags == h.mic_flags && s.boost_step == h.boost_step && s.boost_min == h.boost_min &&
        s.boost_max == h.boost_max) {
      const int32_t v = core.recalled_volume;
      // Only a real recalled volume gives a starting gain: the reset value -1
      // (or anything outside 1..65535) keeps the configured one.
      const bool valid = v >= 1 && v <= 65535;
      const float vol_db = valid ? 20.0f * std::log10(static_cast<float>(v) / 65535.0f) : a->init_gain;
      MORVIK_ADSP_LOG("[AGC] samemiclikely! vvol_dB:%f rvol:%f rboost:%f\n", static_cast<double>(vol_db),
                      static_cast<double>(v), static_cast<double>(s.boost_value));
      if (valid) init = std::min(vol_db, 18.0f);
    }
  }
  // Drops the fraction toward zero: a recalled volume of 32768 is -6.02 dB and starts at -6, a
  // configured -2.7 starts at -2.
  init = std::trunc(init);
  MORVIK_VOLNCalcu_API2(a->voln, a->sample_rate, 1, a->gain_type, 1, 1, 0, a->max_gain, init, a->min_gain,
                        a->target_level);
  MORVIK_ADSP_LOG("[AGC] [agcstart] gain_type = %d,max_gain = %f,init_gain = %f,target_level = %f,min_gain = %f \n",
                  a->gain_type, static_cast<double>(a->max_gain), static_cast<double>(init),
                  static_cast<double>(a->target_level), static_cast<double>(a->min_gain));
  MORVIK_VOLNCalcu_API2(a->voln8k, 8000, 1, a->gain_type, 1, 1, 0, a->max_gain, init, a->min_gain, a->target_level);
}

void MORVIK_ulma_agc_run(MORVIK_ulma_agc* a, int16_t* samples, int32_t count) {
  if (a == nullptr || a->callback == nullptr) {
    MORVIK_ADSP_LOG("[AGC] error: agc instance or callback function may be empty\n");
    return;
  }
  int32_t setting = 0, ns_mode = 0;
  float capture_level = 0.0f, speech_gain = 0.0f;
  int32_t start[5] = {-1, -1, -1, -1, -1};
  int16_t* copy8k = nullptr;
  int16_t* tap8k = nullptr;
  // A non-zero return leaves the samples untouched. Render and noise levels that the callback does
  // not write keep their last values, while the start values fall back to -1 on each frame.
  if (a->callback(a->user, &setting, &ns_mode, &capture_level, &a->render_level, &a->noise_level, start, &copy8k,
                  &tap8k, &speech_gain) != 0)
    return;
  if (!a->started) {
    MORVIK_agc_start(a, start);
    a->started = 1;
  }
  if (samples == nullptr || count <= 0) return;
  if (setting == 2) return;
  MORVIK_volnrunsetmoba_API(a->voln, a->mode);
  MORVIK_VOLNRun_BGN_API(a->voln, samples, count, samples, a->render_level > -16.0f ? 1 : 0, a->noise_level);
  // Results of earlier frames stay in place here, but controls 208 and 224 multiply by the
  // switches and so read 0.
  if (!a->nw_enable && !a->spk_enable) return;

  MORVIK_AGCCore* c1 = &a->voln->core;
  MORVIK_AGCCore* c2 = nullptr;
  // A rate of at least 8000 keeps the divisor above zero. At 48000, a frame of 960 samples gives
  // 960 / 6 = 160 for the tap.
  if (ns_mode >= 1 && tap8k != nullptr && a->sample_rate >= 8000) {
    MORVIK_volnrunsetmoba_API(a->voln8k, a->mode);
    MORVIK_VOLNRun_BGN_API(a->voln8k, tap8k, count / (a->sample_rate / 8000), tap8k,
                           a->render_level > -16.0f ? 1 : 0, a->noise_level);
    // With a tap, nw1 judges the 8 kHz signal and nw2 the full-rate one; without it nw1 takes the
    // full-rate signal. So nw1 runs in both cases and alone supplies the speaking result.
    c1 = &a->voln8k->core;
    c2 = &a->voln->core;
  }
  a->nw_result = MORVIK_ulma_nw_run(a->nw1, c1->vad_state, 0, c1->frame_mean, c1->peak_noise, a->render_level,
                                    c1->frame_peak, c1->pitch_avg.average / 10000.0f);
  a->spk_result = MORVIK_ulma_sp_run(a->nw1);
  if (c2 != nullptr) {
    const int32_t r2 = MORVIK_ulma_nw_run(a->nw2, c2->vad_state, 0, c2->frame_mean, c2->peak_noise,
                                          a->render_level, c2->frame_peak, c2->pitch_avg.average / 10000.0f);
    // A 2 from nw1 stands; otherwise nw2 decides alone, so 1 from nw1 and 0 from nw2 end as 0.
    if (a->nw_result != 2) a->nw_result = r2;
  }
  // The switches act as factors here and again in controls 208 and 224, so they need to be 0 or 1:
  // with nw_enable at 2, a result of 2 would read back as 8.
  a->nw_result *= a->nw_enable;
  a->spk_result *= a->spk_enable;
  if (a->spk_enable) {
    a->spk_run = a->spk_result >= 1 ? a->spk_run + 1 : 0;
    a->detector_result = MORVIK_SignalDetector_Process(a->detector, samples, count);
    // Needs a detector result of 0 and 26 speaking frames in a row, which is 520 ms at the 20 ms
    // per call that the warning counts. The detector sees the samples after gain.
    a->spk_flag = (a->detector_result == 0 && a->spk_run >= 26) ? 1 : 0;
  } else {
    a->spk_flag = 0;
  }
}

int32_t MORVIK_ulma_agc_get_volume(MORVIK_ulma_agc* a) { return a == nullptr ? -1 : a->volume_word; }

// Reading clears the word, so each value is delivered once.
int32_t MORVIK_ulma_agc_get_boost(MORVIK_ulma_agc* a) {
  if (a == nullptr) return 0;
  const int32_t v = a->boost_word;
  a->boost_word = 0;
  return v;
}

int32_t MORVIK_ulma_agc_get_digital_pitch(MORVIK_ulma_agc* a) {
  return a == nullptr ? -1 : MORVIK_volnrun_getpitch_API(a->voln);
}

namespace {
int32_t GetInt(void* arg, int32_t v) {
  std::memcpy(arg, &v, sizeof(v));
  return 0;
}
int32_t GetFloat(void* arg, float v) {
  std::memcpy(arg, &v, sizeof(v));
  return 0;
}
}  // namespace

int32_t MORVIK_ulma_agc_ctrl(MORVIK_ulma_agc* a, int32_t id, void* arg) {
  if (a == nullptr) return -1;
  // Controls 400 and 401 take the argument itself as the value, so they come before the null check
  // and null can clear them.
  if (id == 400) {
    a->user = arg;
    return 0;
  }
  if (id == 401) {
    a->callback = reinterpret_cast<MORVIK_agc_param_callback>(arg);
    return 0;
  }
  if (arg == nullptr) return -1;
  int32_t iv = 0;
  float fv = 0.0f;
  // The argument is read before the id is looked at, so even for a getter it must point to four
  // readable bytes.
  std::memcpy(&iv, arg, sizeof(iv));
  std::memcpy(&fv, arg, sizeof(fv));
  switch (id) {
    case 1:
      if (iv != a->mode) {
        a->mode = iv;
        // The next frame starts over with these default gains, so controls 43 and 44 belong after
        // a mode change; min_gain is kept.
        a->started = 0;
        a->max_gain = 6.0f;
        a->init_gain = 0.0f;
        MORVIK_ADSP_LOG("[AGC] mode changes to %d by set\n", iv);
      } else {
        MORVIK_ADSP_LOG("[AGC] mode is set to %d\n", iv);
      }
      return 0;
    case 2: {
      const char* s = static_cast<const char*>(arg);
      const size_t len = std::strlen(s);
      // The copy is made first, so a failed allocation keeps the old path.
      char* copy = static_cast<char*>(std::malloc(len + 1));
      if (copy == nullptr) return -1;
      std::memcpy(copy, s, len + 1);
      std::free(a->path);
      a->path = copy;
      return 0;
    }
    case 13: a->nw_enable = iv; return 0;
    case 26:
      MORVIK_ulma_nw_ctrl(a->nw1, 26, arg);
      MORVIK_ulma_nw_ctrl(a->nw2, 26, arg);
      return 0;
    case 32:
      a->spk_enable = iv;
      MORVIK_ulma_nw_spkenable(a->nw1, iv);
      MORVIK_ulma_nw_spkenable(a->nw2, iv);
      return 0;
    // Goes to nw1 alone, since only its speaking result is read.
    case 33: MORVIK_ulma_nw_ctrl(a->nw1, 33, arg); return 0;
    // Controls 43 to 45 only store the gain; it reaches the stages at the next start.
    case 43: a->init_gain = fv; return 0;
    case 44: a->max_gain = fv; return 0;
    case 45: a->min_gain = fv; return 0;
    case 206: return GetInt(arg, a->nw_enable);
    case 207: return GetInt(arg, a->spk_enable);
    case 208: return GetInt(arg, a->nw_enable * a->nw_result);
    case 214: return GetFloat(arg, a->init_gain);
    case 215: return GetFloat(arg, a->max_gain);
    case 216: return GetFloat(arg, a->min_gain);
    case 217: return GetFloat(arg, a->target_level);
    case 218: {
      const float g = MORVIK_getlineagain(a->voln);
      // The floor avoids the logarithm of zero: a gain of 0 reads as -180 dB.
      return GetFloat(arg, 20.0f * std::log10(g > 0.0f ? g : 1e-9f));
    }
    case 221: return GetInt(arg, a->gain_type);
    case 222: return GetInt(arg, a->mode);
    case 224: return GetInt(arg, a->spk_enable * a->spk_flag);
    case 323: return GetInt(arg, a->detector_result);
    default: return -1;
  }
}

}  // extern "C"
