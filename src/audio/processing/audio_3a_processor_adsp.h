// Audio3aProcessorAdsp: the default factory's 3A processor. It drives one
// VoIP engine of the signal-processing library (dsp/voip/ulma_voip.h): opens
// it lazily at the captured rate, turns AEC/ANS/AGC levels into engine
// commands, hands the AI model files to the engine once their folder is
// known, feeds 20 ms mono captured blocks to the engine's capture path and
// played audio (re-cut to 20 ms, converted to the processing rate, mono) to
// its render path, keeps capture and render in step, caps the levels when
// processing is too slow and logs the engine's real state every 30 s.
//
// Threading: no thread or lock of its own. Every instance method is called
// from one context at a time (the synchronous processor under its mutex, or
// the asynchronous processor's worker). The captured and played paths do
// not allocate once the engine, the played-data ring and the render frame
// exist. SetModelsFiles is class-wide and may run on any thread; the model
// folder is read and written only under its mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/engine/audio_frame.h"
#include "audio/processing/audio_3a_interfaces.h"

extern "C" {
typedef struct MORVIK_ulma_voip MORVIK_ulma_voip;
}

namespace zvmorvik::audio {

class AudioFrameRingBuffer;
class SilkResampler;

class Audio3aProcessorAdsp : public AudioPreProcessorInterface {
 public:
  Audio3aProcessorAdsp();
  ~Audio3aProcessorAdsp() override;
  Audio3aProcessorAdsp(const Audio3aProcessorAdsp&) = delete;
  Audio3aProcessorAdsp& operator=(const Audio3aProcessorAdsp&) = delete;

  void SetConfig(Audio3aConfig config) override;
  void Reset() override;
  void ProcessCapturedData(void* data, int32_t length_bytes, int32_t sample_rate, int32_t channels) override;
  void ProcessPlayedData(const void* data, int32_t length_bytes, int32_t sample_rate, int32_t channels) override;

  // The folder of the model files (ending with a path separator) and their
  // names (only logged). An empty folder leaves the stored one.
  static void SetModelsFiles(const std::string& dir, const std::vector<std::string>& names);

  // For tests: the engine (null until the first accepted block) and state.
  MORVIK_ulma_voip* engine() const { return engine_; }
  int32_t aec_level() const { return aec_level_; }
  int32_t ans_level() const { return ans_level_; }
  int32_t agc_level() const { return agc_level_; }
  bool overloaded() const { return overloaded_; }
  bool model_files_applied() const { return model_files_applied_; }
  int64_t captured_ms() const { return captured_ms_; }
  int64_t captured_ms_after_warmup() const { return captured_ms_after_warmup_; }
  int64_t played_ms() const { return played_ms_; }
  // Forgets the class-wide model folder (tests act as a fresh process).
  static void ResetModelsFilesForTesting();

 private:
  static int32_t GetSuitableAecLevelForLoad(int32_t level, bool overloaded);
  static int32_t GetSuitableAnsLevelForLoad(int32_t level, bool overloaded);
  void ApplyAecLevel(int32_t level);
  void ApplyAnsLevel(int32_t level);
  void ApplyAgcLevel(int32_t level);
  void Print3aLevelApplyingLog(const char* function, int32_t level);
  bool InitAdspIfNeeded();
  void UninitAdsp();
  void ApplyModelsFilesIfNeeded();
  void ProcessCapturedDataInternal(int16_t* samples, int32_t count);
  void HandleAecProcessedDatasInvalidDifference();
  void RegularlyPrint3aStateInAdsp();
  void ResetAecParams();
  // Hands the played 20 ms frames waiting in the ring to the engine, as far
  // as they stay within kRenderLeadMs of the capture.
  void GivePlayedFrames();
  // Resets before the first played frame after a shortfall the capture ran
  // on through (the reset the next capture would bring otherwise).
  void ResetIfPlayoutReturnsOutOfStep();
  void LogProcessedDifference(int64_t difference);
  void GiveRenderFrame(AudioFrame* frame);
  int32_t Command(int32_t id, int32_t value);
  int32_t CommandFloat(int32_t id, float value);

  int32_t process_sample_rate_ = 0;
  int32_t aec_level_ = 0;
  int32_t ans_level_ = 0;
  int32_t agc_level_ = 0;
  MORVIK_ulma_voip* engine_ = nullptr;
  std::unique_ptr<AudioFrameRingBuffer> played_ring_;
  std::unique_ptr<SilkResampler> played_resampler_;
  AudioFrame render_frame_;
  int64_t captured_ms_ = 0;
  int64_t captured_ms_after_warmup_ = 0;
  int64_t played_ms_ = 0;
  int64_t difference_log_timer_ = 0;
  int64_t slow_blocks_ = 0;
  bool overloaded_ = false;
  bool model_files_applied_ = false;
  int64_t last_state_print_ms_ = 0;
};

}  // namespace zvmorvik::audio
