#include "video/codec/zv_morvik_video_decoder.h"

namespace zvmorvik {
namespace {

// Set by the base forms of the factory's operations: the call in progress
// on this thread reached no implementation of the app.
thread_local bool t_notImplemented = false;

}  // namespace

IZVMorvikVideoDecoder* ZVMorvikDecoderFactoryInterface::createHEVCDecoder() {
  t_notImplemented = true;
  return nullptr;
}

void ZVMorvikDecoderFactoryInterface::destroyHEVCDecoder(IZVMorvikVideoDecoder* /*decoder*/) {
  t_notImplemented = true;
}

bool CallCreateHEVCDecoder(ZVMorvikDecoderFactoryInterface& factory, IZVMorvikVideoDecoder** out) {
  t_notImplemented = false;
  IZVMorvikVideoDecoder* made = factory.createHEVCDecoder();
  const bool answered = !t_notImplemented;
  t_notImplemented = false;
  *out = answered ? made : nullptr;
  return answered;
}

bool CallDestroyHEVCDecoder(ZVMorvikDecoderFactoryInterface& factory, IZVMorvikVideoDecoder* decoder) {
  t_notImplemented = false;
  factory.destroyHEVCDecoder(decoder);
  const bool answered = !t_notImplemented;
  t_notImplemented = false;
  return answered;
}

}  // namespace zvmorvik
