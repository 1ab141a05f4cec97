#include "api/zv_live_base.h"

#include "pipeline/zvc_render_and_dec.h"

#include <mutex>
#include <utility>

namespace kivo::api {
namespace {

std::mutex gMutex;
std::shared_ptr<ZVMorvikDecoderFactoryInterface> gHevcFactory;  // guarded by gMutex

}  // namespace

void ZVLiveBase::setExternalDecoderFactory(std::shared_ptr<ZVMorvikDecoderFactoryInterface> factory) {
  if (!factory) return;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gHevcFactory = std::move(factory);
  }
  static std::once_flag installed;
  std::call_once(installed, [] {
    zvmorvik::ZVCRenderAndDec::setDecoderFactoryProvider([] { return getExternalHevcDecoderFactory(); });
  });
}

std::shared_ptr<ZVMorvikDecoderFactoryInterface> ZVLiveBase::getExternalHevcDecoderFactory() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gHevcFactory;
}

void ZVLiveBase::resetExternalDecoderFactoryForTesting() {
  std::lock_guard<std::mutex> lock(gMutex);
  gHevcFactory.reset();
}

}  // namespace kivo::api
