// A preprocessing pipeline driven like the local stream controller drives
// it, for the tests of its effect chain: camera pictures (NV12) in, a
// delegate that records the order of the render and encode outputs and
// keeps the last buffer of each, a description of the linked chain, and
// counters that see every frame a stage hands on.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gpu_test_util.h"
#include "gpu_yuv_reference.h"
#include "video/capture/zvc_video_preprocessor_ex.h"

namespace zvmorvik::gputest {

class RecordingPreprocessorDelegate : public ZVIVideoPreprocessorDelegateEx {
 public:
  void didProcessFrame(const std::shared_ptr<ZVSVFrame>& frame) override {
    events.push_back("encode");
    encoded = frame->sampleBuffer();
  }
  void onRenderSampleBuferFrame(const std::shared_ptr<ZVSVFrame>& frame) override {
    events.push_back("render");
    rendered = frame->sampleBuffer();
  }
  void willAddWatermark(const std::shared_ptr<ZVSVFrame>&) override { events.push_back("hook"); }
  int count(const std::string& event) const {
    int n = 0;
    for (const auto& e : events) n += e == event;
    return n;
  }
  std::vector<std::string> events;
  kivo::platform::CMSampleBufferRef encoded;
  kivo::platform::CMSampleBufferRef rendered;
};

// Counts the frames a stage hands on to it.
class FrameCounter : public ZVCInput {
 public:
  void newFrameReadyAtTime(const ZVCFrameTime&, int64_t) override { ++frames; }
  bool enabled() override { return true; }
  int frames = 0;
};

class PreprocessEffectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseSoftwareRenderer();
    ZVCContext::setSupportsFastTextureUpload(true);
    pipeline_ = ZVCVideoPreprocessorEx::create();
    // These tests hold the GPU chain to its rules, the encode branch
    // included; with no effect on it would otherwise be left to the CPU
    // (preprocess_cpu_path_test covers that path).
    pipeline_->setCpuEncodeAllowed(false);
    delegate_ = std::make_shared<RecordingPreprocessorDelegate>();
    pipeline_->setDelegate(delegate_);
  }
  void TearDown() override {
    counters_.clear();
    pipeline_.reset();
    ZVCContext::destroySharedImageProcessingContext();
  }

  // One camera picture of `picture` through the pipeline with output code
  // `outputFormat` and encode size `encodeSize`; answers the result.
  int32_t Process(const Picture& picture, ZVCSize encodeSize = {640, 360}, int64_t outputFormat = 1) {
    planes_ = PlanesFromPicture(picture, 1);
    input_ = SampleForPixelBuffer(PixelBufferFromPlanes(planes_, 64), kivo::platform::CMTimeMake(1, 30));
    auto frame = std::make_shared<ZVSVFrame>();
    frame->setSampleBuffer(input_);
    frame->setEncodeSize({encodeSize.width, encodeSize.height});
    if (decorate_) decorate_(*frame);
    return pipeline_->processFrame(frame, outputFormat);
  }
  int32_t Process() { return Process(ColourBarsAndGradient(1280, 720)); }
  // Waits until every task posted so far to the GL queue has run.
  void Drain() { runZVCSynchronouslyOnVideoProcessingQueue([] {}); }

  // The linked chain from the input: "a>b>{c>d|e>f}" (branches in link order).
  std::string Chain() {
    std::string text;
    runZVCSynchronouslyOnVideoProcessingQueue([&] { text = "yuvInput" + Walk(pipeline_->yuvInput().get()); });
    return text;
  }

  // Adds a counter behind every present stage that hands frames on (GL
  // queue); a later rebuild removes them.
  void AttachCounters() {
    runZVCSynchronouslyOnVideoProcessingQueue([&] {
      for (const auto& [name, stage] : Stages()) {
        if (!stage.output || name == "yuvOutput" || name == "renderYuvOutput") continue;
        auto counter = std::make_shared<FrameCounter>();
        stage.output->addTarget(counter);
        counters_[name] = counter;
      }
    });
  }
  int Frames(const std::string& stage) { return counters_.count(stage) ? counters_[stage]->frames : -1; }

  std::shared_ptr<ZVCVideoPreprocessorEx> pipeline_;
  std::shared_ptr<RecordingPreprocessorDelegate> delegate_;
  std::map<std::string, std::shared_ptr<FrameCounter>> counters_;
  // Sets further fields of each camera frame before it goes in.
  std::function<void(ZVSVFrame&)> decorate_;

 private:
  struct Node {
    ZVCOutput* output = nullptr;
    const ZVCInput* input = nullptr;
  };
  template <typename T>
  static Node NodeOf(const std::shared_ptr<T>& stage) {
    return {stage.get(), stage.get()};
  }
  std::map<std::string, Node> Stages() {
    const auto& p = *pipeline_;
    std::map<std::string, Node> stages = {
        {"inputCropFilter", NodeOf(p.inputCropFilter())}, {"outputCropFilter", NodeOf(p.outputCropFilter())},
        {"yuvOutput", NodeOf(p.yuvOutput())},             {"beautyFilter", NodeOf(p.beautyFilter())},
        {"greenFilter", NodeOf(p.greenFilter())},         {"gausFilter", NodeOf(p.gausFilter())},
        {"filterFilter", NodeOf(p.filterFilter())},       {"waterFilter", NodeOf(p.waterFilter())},
        {"renderOutputCropFilter", NodeOf(p.renderOutputCropFilter())},
        {"renderYuvOutput", NodeOf(p.renderYuvOutput())}};
    stages["customProcessFilter"] = {p.customProcessFilter().output.get(), p.customProcessFilter().input.get()};
    return stages;
  }
  std::string NameOf(const ZVCInput* input, ZVCOutput** next) {
    for (const auto& [name, node] : Stages()) {
      if (node.input == input && input != nullptr) {
        *next = node.output;
        return name;
      }
    }
    *next = nullptr;
    return "?";
  }
  std::string Walk(ZVCOutput* from) {
    if (from == nullptr) return "";
    std::vector<std::string> branches;
    for (const ZVCInputRef& target : from->targets()) {
      if (dynamic_cast<FrameCounter*>(target.get()) != nullptr) continue;
      ZVCOutput* next = nullptr;
      const std::string name = NameOf(target.get(), &next);
      branches.push_back(name + (name == "yuvOutput" || name == "renderYuvOutput" ? "" : Walk(next)));
    }
    if (branches.empty()) return "";
    if (branches.size() == 1) return ">" + branches[0];
    std::string text = ">{";
    for (size_t i = 0; i < branches.size(); ++i) text += (i ? "|" : "") + branches[i];
    return text + "}";
  }

  YuvPlanes planes_;
  kivo::platform::CMSampleBufferRef input_;
};

}  // namespace zvmorvik::gputest
