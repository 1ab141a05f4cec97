// Audio3aStrategyManager: holds the 3A strategy made by the current factory
// between capture start (setup) and stop (shutdown), passes the device's
// abilities and the user's switches to it, and turns the device's state
// into the decision for each captured frame, including whether it is
// processed in line.
// Threads: getResult runs on the audio I/O thread, the rest on the device's
// control queue; every public method holds the manager's mutex for its
// whole duration, so the strategy is never changed or destroyed while a
// decision is computed. The *Internal helpers and enableLowLatencyMode are
// called only with the mutex held.
#pragma once

#include <cstdint>
#include <optional>

#include "audio/processing/audio_3a_interfaces.h"
#include "base/thread/zvc_mutex.h"

namespace zvmorvik::audio {

class Audio3aStrategyManager {
 public:
  Audio3aStrategyManager();
  ~Audio3aStrategyManager();
  Audio3aStrategyManager(const Audio3aStrategyManager&) = delete;
  Audio3aStrategyManager& operator=(const Audio3aStrategyManager&) = delete;

  // Makes the strategy with the current factory when there is none; a
  // default strategy gets the stored abilities and the low-latency mode.
  void setup(int lowLatencyMode);
  // Destroys the strategy through its factory. The abilities stay.
  void shutdown();
  void setIsSync3aAbilityEnabled(bool enabled);
  void setIsAI3aAbilityEnabled(uint32_t value);
  // User switches: remembered, and applied to the default strategy now (when
  // there is one) and to every default strategy setup makes later, so a
  // switch given before capture starts, or before a restart, holds. A
  // custom strategy never gets them. reset() forgets them and resets the
  // default strategy's decisions.
  void enableAec(bool enable);
  void enableAns(bool enable);
  void enableAgc(bool enable);
  void reset();
  // Zero levels unless capture is running; the strategy's levels and the
  // in-line decision otherwise. A custom strategy's extension value is
  // copied into the result here, while the strategy is certainly alive.
  Audio3aStrategyResult getResult(const Audio3aStrategyFactors& factors);
  // Processing rate for the asynchronous processor: at most 32 kHz for
  // mono, the capture rate itself for stereo.
  static int getPrefferedSampleRate(int sampleRate, int channels);

  bool isSync3aAbilityEnabled();
  uint32_t isAI3aAbilityEnabled();
  bool has_strategy();
  Audio3aProcessingFactory strategy_factory();

 private:
  void setIsSync3aAbilityEnabledInternal(bool enabled);
  void setIsAI3aAbilityEnabledInternal(uint32_t value);
  void enableLowLatencyMode(int mode);
  void applyUserSwitches();

  ZVCMutex mutex_{false};
  bool isSync3aAbilityEnabled_ = true;            // guarded by mutex_
  uint32_t isAI3aAbilityEnabled_ = 0;             // guarded by mutex_
  Audio3aStrategyInterface* strategy_ = nullptr;  // guarded by mutex_
  Audio3aProcessingFactory strategy_factory_;     // guarded by mutex_
  // The user's switches; empty until given (the strategy's own rule holds).
  std::optional<bool> aec_;  // guarded by mutex_
  std::optional<bool> ans_;  // guarded by mutex_
  std::optional<bool> agc_;  // guarded by mutex_
};

}  // namespace zvmorvik::audio
