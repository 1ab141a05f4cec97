/*
 * Keeps the strategy and the factory that made it as a pair, so the same factory's destroyer frees
 * it. Abilities and user switches are stored here as well as pushed to the strategy, so they
 * outlive it, and setup replays them into each new default one. Every push goes through
 * GetStrategyApple and is skipped when that returns null. getResult joins the strategy's config
 * with the device factors and the stored sync ability. The private helpers rely on the lock their
 * public caller already took.
 */
#include "audio/processing/audio_3a_strategy_manager.h"

#include <algorithm>
#include <mutex>

#include "audio/processing/audio_3a_processing_factory_manager.h"
#include "audio/processing/audio_3a_strategy_apple.h"
#include "base/log/zvc_log.h"

namespace zvmorvik::audio {

Audio3aStrategyManager::Audio3aStrategyManager() = default;

Audio3aStrategyManager::~Audio3aStrategyManager() { shutdown(); }

void Audio3aStrategyManager::setup(int lowLatencyMode) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  // A second setup without a shutdown keeps the running strategy and ignores the new
  // lowLatencyMode.
  if (strategy_ != nullptr) return;
  strategy_factory_ = Audio3aProcessingFactoryManager::GetInstance()->GetFactory();
  // A factory without a creator leaves strategy_ null. A later setup then asks for the factory
  // again, because the check above looks at strategy_ alone.
  strategy_ = strategy_factory_.strategy_creater != nullptr ? strategy_factory_.strategy_creater() : nullptr;
  if (strategy_factory_.from_custom_) {
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s create 3a strategy with custom factory",
            "AudioEngine:Device");
    return;
  }
  // The new strategy knows nothing of values set before it existed, so the stored ones are
  // replayed here.
  setIsSync3aAbilityEnabledInternal(isSync3aAbilityEnabled_);
  setIsAI3aAbilityEnabledInternal(isAI3aAbilityEnabled_);
  enableLowLatencyMode(lowLatencyMode);
  applyUserSwitches();
}

void Audio3aStrategyManager::shutdown() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  if (strategy_ == nullptr) return;
  // Uses the factory copy saved by setup instead of asking the factory manager again, so creator
  // and destroyer match.
  if (strategy_factory_.strategy_destroyer != nullptr) strategy_factory_.strategy_destroyer(strategy_);
  strategy_ = nullptr;
  strategy_factory_ = Audio3aProcessingFactory{};
}

void Audio3aStrategyManager::setIsSync3aAbilityEnabled(bool enabled) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  setIsSync3aAbilityEnabledInternal(enabled);
  isSync3aAbilityEnabled_ = enabled;
}

void Audio3aStrategyManager::setIsAI3aAbilityEnabled(uint32_t value) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  setIsAI3aAbilityEnabledInternal(value);
  isAI3aAbilityEnabled_ = value;
}

void Audio3aStrategyManager::setIsSync3aAbilityEnabledInternal(bool enabled) {
  if (auto* apple = Audio3aProcessingFactoryManager::GetStrategyApple(strategy_, strategy_factory_)) {
    apple->set_sync_3a_ability(enabled);
  }
}

void Audio3aStrategyManager::setIsAI3aAbilityEnabledInternal(uint32_t value) {
  if (auto* apple = Audio3aProcessingFactoryManager::GetStrategyApple(strategy_, strategy_factory_)) {
    apple->set_ai_3a_ability(value);
  }
}

void Audio3aStrategyManager::enableLowLatencyMode(int mode) {
  if (auto* apple = Audio3aProcessingFactoryManager::GetStrategyApple(strategy_, strategy_factory_)) {
    // Any non-zero mode counts as on: 2 passes true.
    apple->set_low_latency_mode(mode != 0);
  }
}

void Audio3aStrategyManager::applyUserSwitches() {
  auto* apple = Audio3aProcessingFactoryManager::GetStrategyApple(strategy_, strategy_factory_);
  if (apple == nullptr) return;
  // The test is whether a switch was given, not its value: a stored false is still passed on as
  // false.
  if (aec_) apple->EnableAecByCustom(*aec_);
  if (ans_) apple->EnableAnsByCustom(*ans_);
  if (agc_) apple->EnableAgcByCustom(*agc_);
}

void Audio3aStrategyManager::enableAec(bool enable) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  // Stored before looking for a strategy, so the switch is kept when there is none yet.
  aec_ = enable;
  if (auto* apple = Audio3aProcessingFactoryManager::GetStrategyApple(strategy_, strategy_factory_)) {
    apple->EnableAecByCustom(enable);
  }
}

void Audio3aStrategyManager::enableAns(bool enable) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  ans_ = enable;
  if (auto* apple = Audio3aProcessingFactoryManager::GetStrategyApple(strategy_, strategy_factory_)) {
    apple->EnableAnsByCustom(enable);
  }
}

void Audio3aStrategyManager::enableAgc(bool enable) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  agc_ = enable;
  if (auto* apple = Audio3aProcessingFactoryManager::GetStrategyApple(strategy_, strategy_factory_)) {
    apple->EnableAgcByCustom(enable);
  }
}

void Audio3aStrategyManager::reset() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  // Emptying a switch differs from storing false: the next setup then leaves that feature to the
  // strategy.
  aec_.reset();
  ans_.reset();
  agc_.reset();
  if (auto* apple = Audio3aProcessingFactoryManager::GetStrategyApple(strategy_, strategy_factory_)) {
    apple->Reset();
  }
}

Audio3aStrategyResult Audio3aStrategyManager::getResult(const Audio3aStrategyFactors& factors) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  Audio3aStrategyResult result;
  if (!factors.is_capture_started) return result;
  if (strategy_ != nullptr) {
    // Called through the interface, so a custom strategy is asked as well as the default one.
    result.config = strategy_->GetConfig(factors);
    // The pointer belongs to the strategy, which shutdown may destroy as
    // soon as the mutex is released: take the value now.
    if (result.config.extension != nullptr) {
      result.has_extension_value = true;
      // A strategy that sets extension must point it at a readable int32_t.
      result.extension_value = *static_cast<const int32_t*>(result.config.extension);
    }
  }
  const bool headset = factors.play_device_type == 3 || factors.play_device_type == 4;
  // All conditions must hold. Type 3 with the ability on, a default factory and both levels at 50
  // gives true unless the device is low-performance; raising ans_level to 120 gives false.
  result.sync_enabled = headset && isSync3aAbilityEnabled_ && !strategy_factory_.from_custom_ &&
                        result.config.aec_level != 120 && result.config.ans_level != 120 &&
                        !Audio3aIsLowPerformanceDevice();
  return result;
}

int Audio3aStrategyManager::getPrefferedSampleRate(int sampleRate, int channels) {
  // Mono at 48000 gives 32000 and mono at 16000 stays 16000, while two channels at 48000 stay
  // 48000.
  return channels < 2 ? std::min(sampleRate, 32000) : sampleRate;
}

bool Audio3aStrategyManager::isSync3aAbilityEnabled() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return isSync3aAbilityEnabled_;
}

uint32_t Audio3aStrategyManager::isAI3aAbilityEnabled() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return isAI3aAbilityEnabled_;
}

bool Audio3aStrategyManager::has_strategy() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return strategy_ != nullptr;
}

Audio3aProcessingFactory Audio3aStrategyManager::strategy_factory() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  // Returned by value, so a later shutdown does not change the caller's copy.
  return strategy_factory_;
}

}  // namespace zvmorvik::audio
