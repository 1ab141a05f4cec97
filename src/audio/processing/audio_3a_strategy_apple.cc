/*
 * Turns the device's state into echo-cancellation, noise-suppression and gain levels, where 0
 * means off. GetConfig works out a default for each function and passes it through Decide, which
 * stores it unless the user has already chosen; the level is then picked from the mode and route.
 * The user switches write the same stored decisions, so a choice holds across later GetConfig
 * calls until Reset.
 */
#include "audio/processing/audio_3a_strategy_apple.h"

#include <atomic>

#include "audio/engine/audio_event.h"
#include "base/util/zvc_system_util.h"

namespace zvmorvik::audio {
namespace {

std::atomic<int> g_low_performance_override{-1};

bool IsHeadset(int32_t play_device_type) { return play_device_type == 3 || play_device_type == 4; }

void PostSwitchEvent(int code, const char* message) {
  morvik::AudioEventNotifyHelper helper(0, code, "audio|Event|local|", "");
  helper.message << message << " ";
}

}  // namespace

bool Audio3aIsLowPerformanceDevice() {
  const int pinned = g_low_performance_override.load(std::memory_order_relaxed);
  if (pinned >= 0) return pinned != 0;
  return ZVCSystemUtil::isLowPerformanceDevice();
}

void SetAudio3aLowPerformanceForTesting(int value) {
  g_low_performance_override.store(value < 0 ? -1 : (value != 0 ? 1 : 0), std::memory_order_relaxed);
}

// The default is stored anew on each call, so an undecided function follows device changes, while
// a user's choice ignores default_enabled.
bool Audio3aStrategyApple::Decide(Decision& decision, bool default_enabled) {
  if (decision.source < kSourceUser) {
    decision.source = kSourceDefault;
    decision.enabled = default_enabled;
  }
  return decision.enabled;
}

// The comparison is with the last stored flag, which may come from a default: switching on what
// the default already enabled returns false and posts no event, yet still pins it.
bool Audio3aStrategyApple::SetByUser(Decision& decision, bool enable) {
  decision.source = kSourceUser;
  const bool changed = decision.enabled != enable;
  decision.enabled = enable;
  return changed;
}

int32_t Audio3aStrategyApple::RestrictiveAILevel(bool low_performance) const {
  if (low_performance) return 100;
  return IsAI3aAbilityEnabled() ? 120 : 100;
}

Audio3aConfig Audio3aStrategyApple::GetConfig(Audio3aStrategyFactors factors) {
  const bool low_performance = Audio3aIsLowPerformanceDevice();
  const bool headset = IsHeadset(factors.play_device_type);
  const bool voip = factors.is_voip_mode_expected;
  const bool both_started = factors.is_capture_started && factors.is_play_started;
  Audio3aConfig config;

  bool aec_default = false;
  if (both_started && !low_latency_mode_) {
    if (voip) {
      aec_default = !low_performance && !headset;
    } else {
      // Without VOIP, a loudspeaker gets AEC even on a slow device; a headset needs both a fast
      // device and the sync ability.
      aec_default = !headset || (!low_performance && sync_3a_ability_);
    }
  }
  // Decide stays left of the && so that the stored flag is refreshed even while capture or playout
  // is stopped. A user's choice cannot raise the level above 0 then.
  if (Decide(aec_, aec_default) && both_started) {
    config.aec_level = !voip ? (headset ? 60 : 100) : RestrictiveAILevel(low_performance);
  }

  bool ans_default = true;
  if (low_performance || low_latency_mode_) {
    ans_default = false;
  } else if (!voip && headset) {
    ans_default = sync_3a_ability_;
  }
  if (Decide(ans_, ans_default)) {
    if (!voip && headset) {
      config.ans_level = 20;
    } else if (!voip && (!factors.is_capture_started || !factors.has_remote_play_source)) {
      config.ans_level = 60;
    } else {
      // Also reached without VOIP: on a loudspeaker with capture running and a remote source, a
      // fast device with the AI ability gets 120, otherwise 100.
      config.ans_level = RestrictiveAILevel(low_performance);
    }
  }

  const bool agc_default = !low_performance && voip && !low_latency_mode_;
  config.agc_level = Decide(agc_, agc_default) ? 100 : 0;
  config.extension = nullptr;
  return config;
}

void Audio3aStrategyApple::EnableAecByCustom(bool enable) {
  if (!SetByUser(aec_, enable)) return;
  if (enable) {
    PostSwitchEvent(10014, "AudioEngine: enable soft AEC");
  } else {
    PostSwitchEvent(10015, "AudioEngine: disable soft AEC");
  }
}

void Audio3aStrategyApple::EnableAnsByCustom(bool enable) {
  if (!SetByUser(ans_, enable)) return;
  if (enable) {
    PostSwitchEvent(10016, "AudioEngine: enable soft ANS");
  } else {
    PostSwitchEvent(10017, "AudioEngine: disable soft ANS");
  }
}

void Audio3aStrategyApple::EnableAgcByCustom(bool enable) {
  if (!SetByUser(agc_, enable)) return;
  if (enable) {
    PostSwitchEvent(10018, "AudioEngine: enable soft AGC");
  } else {
    PostSwitchEvent(10019, "AudioEngine: disable soft AGC");
  }
}

// Posts no event; the next GetConfig fills the flags from the defaults again.
void Audio3aStrategyApple::Reset() {
  aec_ = Decision{};
  ans_ = Decision{};
  agc_ = Decision{};
}

}  // namespace zvmorvik::audio
