// AdspAIModelFilesManagerApple: fetches and applies the neural 3A model
// files. This least form does nothing yet; the device calls ApplyFiles after
// the first captured frame of each capture start and Reset at clean, both on
// its control loop.
#pragma once

namespace zvmorvik::audio {

class AdspAIModelFilesManagerApple {
 public:
  AdspAIModelFilesManagerApple() = default;
  virtual ~AdspAIModelFilesManagerApple() = default;
  AdspAIModelFilesManagerApple(const AdspAIModelFilesManagerApple&) = delete;
  AdspAIModelFilesManagerApple& operator=(const AdspAIModelFilesManagerApple&) = delete;

  virtual void ApplyFiles() {}
  virtual void Reset() {}
};

}  // namespace zvmorvik::audio
