// ZVLiveBase: the SDK-wide settings. So far only the host's external H.265
// decoder factory. Callable from any thread.
#pragma once

#include <memory>

namespace kivo::api {

// The host's H.265 decoder factory: hands out and takes back opaque decoder
// handles.
class ZVMorvikDecoderFactoryInterface {
 public:
  virtual ~ZVMorvikDecoderFactoryInterface() = default;
  virtual void* createHEVCDecoder() = 0;
  virtual void destroyHEVCDecoder(void* decoder) = 0;
};

class ZVLiveBase {
 public:
  // Stores the factory; null is ignored, and a stored factory stays.
  static void setExternalDecoderFactory(std::shared_ptr<ZVMorvikDecoderFactoryInterface> factory);
  // The stored factory; null until one is set.
  static std::shared_ptr<ZVMorvikDecoderFactoryInterface> getExternalHevcDecoderFactory();
  // Forgets the factory (tests only: a process keeps its factory).
  static void resetExternalDecoderFactoryForTesting();
};

}  // namespace kivo::api
