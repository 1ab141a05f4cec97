// The voice changer engine object behind the opaque handles of
// voice_changer.h (exposed for the engine's own sources and its tests). One
// allocation holds every block's state and the per-frame scratch buffers, so
// Run needs neither the heap nor large stack frames. Same threading as the C
// API: one audio thread per engine.
#pragma once

#include <cstdint>

#include "dsp/queue/buf_state.h"
#include "dsp/resample/block_resampler.h"
#include "dsp/vad/level_vad.h"
#include "dsp/voice_changer/pitch_control.h"
#include "dsp/voice_changer_blocks/echo.h"
#include "dsp/voice_changer_blocks/generator.h"
#include "dsp/voice_changer_blocks/lpc.h"
#include "dsp/voice_changer_blocks/pitch.h"
#include "dsp/voice_changer_blocks/schroeder.h"

// Samples of one frame after resampling to the suppressors' rate.
#define ZUBO_MAX_FRAME_SAMPLE_STEREO 2112

class vc_channel_memory {
 public:
  vc_channel_memory() = default;
  virtual ~vc_channel_memory();
  vc_channel_memory(const vc_channel_memory&) = delete;
  vc_channel_memory& operator=(const vc_channel_memory&) = delete;

  VoiceChangerBySoundTouch_channel_memory mVCST{};
  // Pitch tracker analysing 8 kHz mono. With 10 ms frames two trackers take
  // turns: each sees back-to-back 20 ms windows (the tracker correlates a
  // window with the one before it), so every frame gets a lag from the
  // latest 20 ms of real audio.
  PitchNccState tracker[2]{};
  int32_t trackerTurn = 0;
  AutoPitchDelta_channel_memory autoPitch{};
  FuncPitchDelta_channel_memory noteSheet{};
  GeneratorState randomSource{};
  int32_t randomHold = 0;
  MORVIK_ResampleState analysisResampler{};
  ReverbState reverb{};
  EchoState echo{};  // under environment 4 its generator is the effect
  GeneratorState modulator{};  // G2
  LpcState lpc[2]{};
  // Environment 50's make-up gain as it stood after the last sample.
  float formantGain = 1.8f;
  MORVIK_VADState vad{};
  int32_t speech = 1;
  void* ns[2] = {nullptr, nullptr};
  MORVIK_ResampleState toInternal{};
  MORVIK_ResampleState fromInternal{};
  int32_t memnsframelenms = -1;
  int32_t internalRate = 0;
  MORVIK_BufState reframe{};
  float decodedPitch = 0.0f;
  float decodedTempo = 0.0f;
  int32_t kind = -1;
  int32_t channel = 0;
  int32_t samplerate = 0;
  int32_t kindCode = -1;
  int32_t environment = -1;
  bool resetDone = false;
  bool configured = false;

  // 8 kHz analysis history of the pitch tracker, slid by each frame.
  int16_t analysisHistory[MORVIK_PITCH_FRAME]{};
  // Per-frame scratch.
  int16_t planes[2][ZUBO_MAX_FRAME_SAMPLE_STEREO / 2]{};
  int16_t nsFrame[ZUBO_MAX_FRAME_SAMPLE_STEREO]{};
  int16_t backFrame[ZUBO_MAX_FRAME_SAMPLE_STEREO]{};
  int16_t analysis[ZUBO_MAX_FRAME_SAMPLE_STEREO]{};
  int16_t chunk[ZUBO_MAX_FRAME_SAMPLE_STEREO]{};
  int16_t stageOut[VCST_MAX_OUT]{};
  float gainPlan[ZUBO_MAX_FRAME_SAMPLE_STEREO]{};
};
