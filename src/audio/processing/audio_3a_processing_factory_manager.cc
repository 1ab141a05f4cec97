/*
 * Chooses the set of functions that makes and destroys the 3A processor and strategy: the built-in
 * set or the one installed by address. SetCustomFactory overwrites the custom set, and GetFactory
 * decides anew on each call and returns a copy, so a later install does not alter a copy already
 * handed out. The from_custom_ mark travels with that copy and tells GetStrategyApple whether its
 * cast holds.
 */
#include "audio/processing/audio_3a_processing_factory_manager.h"

#include <mutex>
#include <string>

#include "audio/processing/audio_3a_processor_adsp.h"
#include "audio/processing/audio_3a_strategy_apple.h"
#include "base/log/zvc_log.h"
#include "telemetry/online_log.h"

namespace zvmorvik::audio {
namespace {

AudioPreProcessorInterface* CreateAudio3aProcessorDefault() { return new Audio3aProcessorAdsp(); }

void DestoryAudio3aProcessorDefault(AudioPreProcessorInterface* processor) { delete processor; }

Audio3aStrategyInterface* CreateAudio3aStrategyDefault() { return new Audio3aStrategyApple(); }

void DestroyAudio3aStrategyDefault(Audio3aStrategyInterface* strategy) { delete strategy; }

template <class F>
F FromAddress(int64_t address) {
  // The integer is first brought to pointer width; address 0 becomes a null pointer, which
  // GetFactory tests for.
  return reinterpret_cast<F>(static_cast<intptr_t>(address));
}

}  // namespace

Audio3aProcessingFactoryManager* Audio3aProcessingFactoryManager::GetInstance() {
  static Audio3aProcessingFactoryManager* instance = new Audio3aProcessingFactoryManager();
  return instance;
}

Audio3aProcessingFactoryManager::Audio3aProcessingFactoryManager() {
  // Set only here: SetCustomFactory leaves the mark alone, so it survives every install.
  custom_factory_.from_custom_ = true;
  default_factory_.processor_creater = &CreateAudio3aProcessorDefault;
  default_factory_.processor_destroyer = &DestoryAudio3aProcessorDefault;
  default_factory_.strategy_creater = &CreateAudio3aStrategyDefault;
  default_factory_.strategy_destroyer = &DestroyAudio3aStrategyDefault;
  default_factory_.from_custom_ = false;
}

void Audio3aProcessingFactoryManager::SetCustomFactory(int64_t processor_creater, int64_t processor_destroyer,
                                                       int64_t strategy_creater, int64_t strategy_destroyer) {
  {
    // One lock spans all four writes, so GetFactory cannot return a mix of two installs; it is
    // released before the logging.
    std::lock_guard<ZVCMutex> lock(mutex_);
    custom_factory_.processor_creater = FromAddress<Audio3aProcessorCreater>(processor_creater);
    custom_factory_.processor_destroyer = FromAddress<Audio3aProcessorDestroyer>(processor_destroyer);
    custom_factory_.strategy_creater = FromAddress<Audio3aStrategyCreater>(strategy_creater);
    custom_factory_.strategy_destroyer = FromAddress<Audio3aStrategyDestroyer>(strategy_destroyer);
  }
  std::string message = "AudioEngine:Device";
  message += " set custom 3a factory ";
  // One digit per address, in argument order: "1 1 0 0" means the strategy pair is absent and
  // GetFactory still returns the default set.
  message += processor_creater != 0 ? '1' : '0';
  message += ' ';
  message += processor_destroyer != 0 ? '1' : '0';
  message += ' ';
  message += strategy_creater != 0 ? '1' : '0';
  message += ' ';
  message += strategy_destroyer != 0 ? '1' : '0';
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s", message.c_str());
  morvik::monitor::OnlineLog(2, message.c_str(), nullptr, 0, nullptr);
}

Audio3aProcessingFactory Audio3aProcessingFactoryManager::GetFactory() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  // A single null pointer rejects the whole custom set, so installing four zeros brings the
  // default back.
  if (custom_factory_.processor_creater != nullptr && custom_factory_.processor_destroyer != nullptr &&
      custom_factory_.strategy_creater != nullptr && custom_factory_.strategy_destroyer != nullptr) {
    return custom_factory_;
  }
  return default_factory_;
}

Audio3aStrategyApple* Audio3aProcessingFactoryManager::GetStrategyApple(Audio3aStrategyInterface* strategy,
                                                                        const Audio3aProcessingFactory& factory) {
  // The static_cast below is unchecked, so `factory` must be the copy that made `strategy`.
  if (factory.from_custom_) return nullptr;
  return static_cast<Audio3aStrategyApple*>(strategy);
}

}  // namespace zvmorvik::audio
