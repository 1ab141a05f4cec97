/*
 * Measures speech level by running each frame through optional DC removal, a speech detector and,
 * for frames judged speech, a level meter whose output fills a histogram. The getters read a
 * statistic from that histogram, so it reflects speech frames alone. The owner sets channels,
 * sample rate and DC switch, then calls the reset, before the first frame.
 */
#include "dsp/agc/pesv.h"

#include "dsp/agc/dynamics.h"

extern "C" {

void MORVIK_PESVResetCalcu_API(MORVIK_PESVState* pesv) {
  if (pesv == nullptr) return;
  // The histogram takes its rate and ring length before its reset, while the other three blocks
  // take their settings between reset and Calcu; keep both orders.
  pesv->vwlevel.rate = pesv->sample_rate;
  pesv->vwlevel.ring_length = 3;
  MORVIK_VWLevelReset_API_Peak(&pesv->vwlevel);
  MORVIK_LevelReset_API(&pesv->meter);
  pesv->meter.channels = pesv->channels;
  pesv->meter.sample_rate = pesv->sample_rate;
  pesv->meter.smoothing = 0.05f;
  pesv->meter.release_ms = 100.0f;
  MORVIK_LevelCalcu_API(&pesv->meter);
  MORVIK_VADReset_API(&pesv->vad);
  pesv->vad.channels = pesv->channels;
  pesv->vad.sample_rate = pesv->sample_rate;
  MORVIK_VADCalcu_API(&pesv->vad);
  MORVIK_DCCReset_API(&pesv->dc);
  pesv->dc.channels = pesv->channels;
  pesv->dc.sample_rate = pesv->sample_rate;
  MORVIK_DCCCalcu_API(&pesv->dc);
  pesv->reserved = 0;
  pesv->running_max = -90.0f;
}

void MORVIK_PESVGatedLevels(MORVIK_PESVState* pesv, const int16_t* samples, int32_t count) {
  if (pesv == nullptr || samples == nullptr || pesv->vad.state != 1) return;
  const int32_t ch = pesv->channels == 2 ? 2 : 1;
  // count covers both channels: 320 stereo samples give 160 levels. A frame longer than the stack
  // array holds is dropped whole.
  const int32_t n = count / ch;
  if (n <= 0 || n > MORVIK_DYN_MAX_FRAME) return;
  float levels[MORVIK_DYN_MAX_FRAME];
  MORVIK_LevelRun_API(&pesv->meter, samples, count, levels);
  MORVIK_VWLevelRun_API_Peak(&pesv->vwlevel, levels, n);
}

void MORVIK_PESVRun_API(MORVIK_PESVState* pesv, int16_t* samples, int32_t count) {
  if (pesv == nullptr || samples == nullptr || count <= 0) return;
  if (pesv->dc_switch == 1) MORVIK_DCCRun_API(&pesv->dc, samples, count, samples);
  MORVIK_VADRun_API(&pesv->vad, samples, count);
  MORVIK_PESVGatedLevels(pesv, samples, count);
}

void MORVIK_PESV_API(MORVIK_PESVState* pesv, float* stat, float* quality, float* a, float* b) {
  if (pesv == nullptr) return;
  const float s = MORVIK_Statistics_API(&pesv->vwlevel);
  if (stat) *stat = s;
  if (quality) *quality = MORVIK_levelquality(s);
  if (a) *a = -150.0f;
  if (b) *b = 0.0f;
}

float MORVIK_maxPESV_RunAPI(MORVIK_PESVState* pesv, float* stat, float* quality, float* a, float* b) {
  if (pesv == nullptr) return -90.0f;
  float s = 0.0f;
  MORVIK_PESV_API(pesv, &s, quality, a, b);
  if (stat) *stat = s;
  // The upper bound also rejects the 1234 reported before any speech. A statistic of -20 leaves
  // the maximum at -90 until speech frame 501, and the maximum falls only on reset.
  if (s > -60.0f && s < 0.0f && pesv->vwlevel.frames >= 501 && s > pesv->running_max) pesv->running_max = s;
  return pesv->running_max;
}

void MORVIK_PESV_REPORT_API(MORVIK_PESVState* pesv, float* stat) {
  if (pesv == nullptr || stat == nullptr) return;
  *stat = MORVIK_Statistics_API(&pesv->vwlevel);
}

int32_t MORVIK_PESV_VAD_API(MORVIK_PESVState* pesv) { return pesv == nullptr ? 0 : pesv->vad.state; }

}  // extern "C"
