// A test fixture whose parameter picks the framebuffer path: true the
// emulated fast path (pixel-buffer backed framebuffers), false the plain
// texture and read-back path. Each test runs on Mesa's software renderer
// and leaves no shared GL context behind.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "gpu_test_util.h"

namespace zvmorvik::gputest {

class FramebufferPathsTest : public ::testing::TestWithParam<bool> {
 public:
  static std::string PathName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Fast" : "Plain"; }

 protected:
  void SetUp() override {
    UseSoftwareRenderer();
    ZVCContext::setSupportsFastTextureUpload(GetParam());
  }
  void TearDown() override {
    ZVCContext::destroySharedImageProcessingContext();
    ZVCContext::setSupportsFastTextureUpload(true);
  }
};

}  // namespace zvmorvik::gputest
