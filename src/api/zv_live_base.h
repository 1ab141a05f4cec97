// ZVLiveBase: the SDK-wide settings. So far only the host's external H.265
// decoder factory. Callable from any thread.
#pragma once

#include <memory>

#include "video/codec/zv_morvik_video_decoder.h"

namespace kivo::api {

// The host's H.265 decoder factory: hands out and takes back the decoders
// that the software H.265 path drives.
using ZVMorvikDecoderFactoryInterface = zvmorvik::ZVMorvikDecoderFactoryInterface;

class ZVLiveBase {
 public:
  // Stores the factory, which every remote stream's decoder then reads;
  // null is ignored, and a stored factory stays.
  static void setExternalDecoderFactory(std::shared_ptr<ZVMorvikDecoderFactoryInterface> factory);
  // The stored factory; null until one is set.
  static std::shared_ptr<ZVMorvikDecoderFactoryInterface> getExternalHevcDecoderFactory();
  // Forgets the factory (tests only: a process keeps its factory).
  static void resetExternalDecoderFactoryForTesting();
};

}  // namespace kivo::api
