// Audio3aProcessingFactoryManager: the process-wide holder of the default
// 3A factory and of the custom factory the host app may install. Any thread
// may call it; one mutex guards both factories.
#pragma once

#include <cstdint>

#include "audio/processing/audio_3a_interfaces.h"
#include "base/thread/zvc_mutex.h"

namespace zvmorvik::audio {

class Audio3aStrategyApple;

class Audio3aProcessingFactoryManager {
 public:
  // Made on first use, never destroyed.
  static Audio3aProcessingFactoryManager* GetInstance();

  // Stores the app's four function addresses (any may be 0) and logs which
  // are set. The custom factory is used only once all four are set.
  void SetCustomFactory(int64_t processor_creater, int64_t processor_destroyer, int64_t strategy_creater,
                        int64_t strategy_destroyer);
  // A copy of the custom factory when complete, else of the default one.
  Audio3aProcessingFactory GetFactory();

  // The default strategy's own operations, reachable only when the default
  // factory made `strategy`; null for a custom factory.
  static Audio3aStrategyApple* GetStrategyApple(Audio3aStrategyInterface* strategy,
                                                const Audio3aProcessingFactory& factory);

  Audio3aProcessingFactoryManager(const Audio3aProcessingFactoryManager&) = delete;
  Audio3aProcessingFactoryManager& operator=(const Audio3aProcessingFactoryManager&) = delete;

 private:
  Audio3aProcessingFactoryManager();

  ZVCMutex mutex_{false};
  Audio3aProcessingFactory custom_factory_;   // guarded by mutex_
  Audio3aProcessingFactory default_factory_;  // constant after construction
};

}  // namespace zvmorvik::audio
