// The records and interfaces of capture 3A (echo cancellation, noise
// suppression, gain control): the levels handed to a processor, the inputs
// and result of a strategy decision, the two replaceable objects (processor
// and strategy) and the factory that makes them.
// Records are plain values, copied freely between threads. A processor or
// strategy is driven by one thread at a time; its holder serialises calls.
// An object made by a factory is always destroyed by the same factory's
// destroyer, so holders keep a copy of the factory beside the object.
#pragma once

#include <cstdint>

namespace zvmorvik::audio {

enum AecLevel : int32_t {
  kAecLevelOff = 0,
  kAecLevel30 = 30,
  kAecLevel60 = 60,
  kAecLevel100 = 100,
  kAecLevelAI = 120,  // adds the neural stages
};

enum AnsLevel : int32_t {
  kAnsLevelOff = 0,
  kAnsLevel20 = 20,
  kAnsLevel40 = 40,
  kAnsLevel60 = 60,
  kAnsLevel80 = 80,
  kAnsLevel100 = 100,
  kAnsLevelAI = 120,  // adds the neural stages
};

enum AgcLevel : int32_t {
  kAgcLevelOff = 0,
  kAgcLevel100 = 100,
};

// The levels handed to a processor before every captured block.
struct Audio3aConfig {
  int32_t aec_level = 0;
  int32_t ans_level = 0;
  int32_t agc_level = 0;
  // Optional data of a custom strategy (null from the default strategy). It
  // belongs to that strategy and lives no longer than it: the device reads
  // the copy the strategy manager takes (Audio3aStrategyResult), never this.
  void* extension = nullptr;

  bool operator==(const Audio3aConfig&) const = default;
};

// The state of the audio device from which a strategy decides.
struct Audio3aStrategyFactors {
  bool is_play_started = false;
  bool is_capture_started = false;
  bool is_voip_mode_expected = false;
  bool has_remote_play_source = false;
  // 0 unrecognised, 1 receiver, 2 speaker, 3 wired or other headset,
  // 4 Bluetooth; 3 and 4 count as a headset.
  int32_t play_device_type = 0;
  int32_t system_volume_type = 0;  // 0 auto, 1 media, 2 VOIP
};

// The decision for one captured frame.
struct Audio3aStrategyResult {
  Audio3aConfig config;
  // In-line processing on the audio I/O thread; false for the worker.
  bool sync_enabled = false;
  // The int32 a custom strategy's `config.extension` pointed at, copied
  // while the strategy was certainly alive.
  bool has_extension_value = false;
  int32_t extension_value = 0;
};

// The abstract processor: changes captured 16-bit PCM in place and takes
// played 16-bit PCM as the echo reference.
class AudioPreProcessorInterface {
 public:
  virtual ~AudioPreProcessorInterface() = default;
  virtual void SetConfig(Audio3aConfig config) = 0;
  virtual void Reset() = 0;
  virtual void ProcessCapturedData(void* data, int32_t length_bytes, int32_t sample_rate, int32_t channels) = 0;
  virtual void ProcessPlayedData(const void* data, int32_t length_bytes, int32_t sample_rate,
                                 int32_t channels) = 0;
};

// The abstract strategy: the levels for the device's present state.
class Audio3aStrategyInterface {
 public:
  virtual ~Audio3aStrategyInterface() = default;
  virtual Audio3aConfig GetConfig(Audio3aStrategyFactors factors) = 0;
};

using Audio3aProcessorCreater = AudioPreProcessorInterface* (*)();
using Audio3aProcessorDestroyer = void (*)(AudioPreProcessorInterface*);
using Audio3aStrategyCreater = Audio3aStrategyInterface* (*)();
using Audio3aStrategyDestroyer = void (*)(Audio3aStrategyInterface*);

// The creators and destroyers of one 3A implementation.
struct Audio3aProcessingFactory {
  Audio3aProcessorCreater processor_creater = nullptr;
  Audio3aProcessorDestroyer processor_destroyer = nullptr;
  Audio3aStrategyCreater strategy_creater = nullptr;
  Audio3aStrategyDestroyer strategy_destroyer = nullptr;
  bool from_custom_ = false;
};

}  // namespace zvmorvik::audio
