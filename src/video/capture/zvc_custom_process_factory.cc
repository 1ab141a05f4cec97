/*
 * Picks a processing stage for a format code and returns it as one object seen through three
 * pointers, or as an empty Stage for other codes.
 */
#include "video/capture/zvc_custom_process_factory.h"

namespace zvmorvik {

namespace {

template <typename T>
ZVCCustomProcessFactory::Stage MakeStage(std::shared_ptr<T> stage) {
  // `common` is a bare pointer into the object that `input` and `output` own, so it lasts only
  // while one of them is held. The move comes last because it empties `stage`.
  ZVCCustomProcessFactory::Stage made;
  made.common = stage.get();
  made.input = stage;
  made.output = std::move(stage);
  return made;
}

}  // namespace

ZVCCustomProcessFactory::Stage ZVCCustomProcessFactory::createFilterWithFormat(
    int64_t format, const std::shared_ptr<ZVCCustomProcessDelegate>& delegate,
    std::shared_ptr<kivo::platform::DispatchQueue> delegateQueue) {
  switch (format) {
    case 1:
    case 2:
      return MakeStage(std::make_shared<ZVCCustomProcessYuvFilter>(format, delegate, std::move(delegateQueue)));
    case 3:
      return MakeStage(std::make_shared<ZVCCustomProcessRgbaFilter>(format, delegate, std::move(delegateQueue)));
    case 4:
      return MakeStage(std::make_shared<ZVCCustomProcessTextureFilter>(format, delegate, std::move(delegateQueue)));
    default:
      return {};
  }
}

}  // namespace zvmorvik
