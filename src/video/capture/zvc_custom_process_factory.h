// ZVCCustomProcessFactory: makes the custom processing stage for a custom
// process code: 1 and 2 the YUV stage, 3 the RGBA stage, 4 the texture
// stage, every other code none. It has no state; call it on any thread
// (the stage itself is then used on the GL queue).
#pragma once

#include <cstdint>
#include <memory>

#include "video/capture/gpu/zvc_custom_process_filter.h"

namespace zvmorvik {

class ZVCCustomProcessFactory {
 public:
  // The stage as a graph node (its targets, input and frames); null for an
  // unknown code.
  struct Stage {
    std::shared_ptr<ZVCOutput> output;
    std::shared_ptr<ZVCInput> input;
    ZVCCustomProcessCommon* common = nullptr;
    explicit operator bool() const { return output != nullptr; }
  };

  static Stage createFilterWithFormat(int64_t format, const std::shared_ptr<ZVCCustomProcessDelegate>& delegate,
                                      std::shared_ptr<kivo::platform::DispatchQueue> delegateQueue);
};

}  // namespace zvmorvik
