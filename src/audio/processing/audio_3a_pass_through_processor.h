// Audio3aPassThroughProcessor: the default factory's processor until the
// voice engine's processor takes its place. It accepts levels and leaves
// every block unchanged, so the device's 3A path runs end to end.
// Driven by one thread at a time (its holder serialises calls).
#pragma once

#include "audio/processing/audio_3a_interfaces.h"

namespace zvmorvik::audio {

class Audio3aPassThroughProcessor : public AudioPreProcessorInterface {
 public:
  void SetConfig(Audio3aConfig config) override { config_ = config; }
  void Reset() override {}
  void ProcessCapturedData(void*, int32_t, int32_t, int32_t) override {}
  void ProcessPlayedData(const void*, int32_t, int32_t, int32_t) override {}

  const Audio3aConfig& config() const { return config_; }

 private:
  Audio3aConfig config_;
};

}  // namespace zvmorvik::audio
