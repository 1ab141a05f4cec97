// Audio3aStrategyApple: the default 3A strategy. From the device's state it
// picks the echo-cancellation, noise-suppression and gain-control levels;
// a user switch pins one function on or off until Reset.
// Not synchronised: the strategy manager serialises every call under its
// mutex (GetConfig on the audio I/O thread, the switches on the device's
// control queue). GetConfig allocates nothing.
#pragma once

#include <cstdint>

#include "audio/processing/audio_3a_interfaces.h"

namespace zvmorvik::audio {

// Whether this machine counts as a slow device for the 3A rules (cached,
// never blocks after the first call).
bool Audio3aIsLowPerformanceDevice();
// Tests pin the answer: 0 fast, 1 slow, -1 follows the machine again.
void SetAudio3aLowPerformanceForTesting(int value);

class Audio3aStrategyApple : public Audio3aStrategyInterface {
 public:
  // Where a function's enabled flag came from.
  enum DecisionSource : int32_t { kSourceNone = 0, kSourceDefault = 1, kSourceUser = 2 };

  Audio3aStrategyApple() = default;
  Audio3aStrategyApple(const Audio3aStrategyApple&) = delete;
  Audio3aStrategyApple& operator=(const Audio3aStrategyApple&) = delete;

  Audio3aConfig GetConfig(Audio3aStrategyFactors factors) override;

  // User switches: each posts one audio event when the flag changes.
  void EnableAecByCustom(bool enable);
  void EnableAnsByCustom(bool enable);
  void EnableAgcByCustom(bool enable);
  // Forgets every decision and flag; the abilities and low-latency mode stay.
  void Reset();

  bool IsAI3aAbilityEnabled() const { return ai_3a_ability_ == 1; }
  void set_ai_3a_ability(uint32_t value) { ai_3a_ability_ = value; }
  void set_sync_3a_ability(bool value) { sync_3a_ability_ = value; }
  void set_low_latency_mode(bool value) { low_latency_mode_ = value; }
  uint32_t ai_3a_ability() const { return ai_3a_ability_; }
  bool sync_3a_ability() const { return sync_3a_ability_; }
  bool low_latency_mode() const { return low_latency_mode_; }

 private:
  struct Decision {
    int32_t source = kSourceNone;
    bool enabled = false;
  };

  // Takes the default rule unless the user decided; returns the flag.
  static bool Decide(Decision& decision, bool default_enabled);
  // Sets the user's choice; true when the flag changed.
  static bool SetByUser(Decision& decision, bool enable);
  // The level given to AEC or ANS under VOIP: the AI level only on a fast
  // device with the AI ability.
  int32_t RestrictiveAILevel(bool low_performance) const;

  Decision aec_;
  Decision ans_;
  Decision agc_;
  uint32_t ai_3a_ability_ = 0;
  bool sync_3a_ability_ = true;
  bool low_latency_mode_ = false;
};

}  // namespace zvmorvik::audio
