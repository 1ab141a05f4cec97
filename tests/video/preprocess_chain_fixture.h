// The preprocessing pipeline's permanent stages as a test and benchmark
// fixture: YUV input -> input crop -> output crop -> RGB-to-YUV output,
// linked at construction and unlinked at destruction, with the crop
// settings the geometry computes; optionally the render branch (render crop
// -> RGB-to-YUV output) beside the encode branch.
#pragma once

#include <memory>

#include "gpu_test_util.h"
#include "video/capture/gpu/zvc_crop_filter.h"
#include "video/capture/gpu/zvc_rgb2yuv_output.h"
#include "video/capture/gpu/zvc_yuv2rgb_input.h"
#include "video/capture/zvc_preprocessor_geometry.h"

namespace zvmorvik::gputest {

struct PreprocessChain {
  // NV12 (1) or I420 (2) in and out.
  explicit PreprocessChain(int64_t dataType) {
    input->setDataType(dataType);
    yuvOutput->setDataType(dataType);
    input->addTarget(inputCrop);
    inputCrop->addTarget(outputCrop);
    outputCrop->addTarget(yuvOutput);
  }
  ~PreprocessChain() {
    input->removeAllTargets();
    inputCrop->removeAllTargets();
    outputCrop->removeAllTargets();
    if (renderCrop) renderCrop->removeAllTargets();
  }

  // Links render crop -> output of `dataType` after the input crop, before
  // the encode branch.
  void addRenderBranch(int64_t dataType) {
    renderCrop = std::make_shared<ZVCCropFilter>();
    renderYuvOutput = std::make_shared<ZVCRGB2YUVOutput>();
    renderYuvOutput->setDataType(dataType);
    inputCrop->removeAllTargets();
    inputCrop->addTarget(renderCrop);
    inputCrop->addTarget(outputCrop);
    renderCrop->addTarget(renderYuvOutput);
  }
  PreprocessChain(const PreprocessChain&) = delete;
  PreprocessChain& operator=(const PreprocessChain&) = delete;

  // Hands the frame's crop settings to the two crops, on the GL queue.
  void apply(const ZVCGeometry& geometry) {
    runZVCSynchronouslyOnVideoProcessingQueue([&] {
      ZVCPreprocessorGeometry::apply(geometry.inputCrop, inputCrop.get());
      ZVCPreprocessorGeometry::apply(geometry.outputCrop, outputCrop.get());
      ZVCPreprocessorGeometry::apply(geometry.renderCrop, renderCrop.get());
    });
  }

  std::shared_ptr<ZVCYUV2RGBInput> input = std::make_shared<ZVCYUV2RGBInput>();
  std::shared_ptr<ZVCCropFilter> inputCrop = std::make_shared<ZVCCropFilter>();
  std::shared_ptr<ZVCCropFilter> outputCrop = std::make_shared<ZVCCropFilter>();
  std::shared_ptr<ZVCRGB2YUVOutput> yuvOutput = std::make_shared<ZVCRGB2YUVOutput>();
  std::shared_ptr<ZVCCropFilter> renderCrop;
  std::shared_ptr<ZVCRGB2YUVOutput> renderYuvOutput;
};

}  // namespace zvmorvik::gputest
