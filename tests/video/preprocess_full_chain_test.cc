// The whole effect chain on the virtual camera at 1280 x 720, driven
// through the beauty setters as the beauty manager drives them (levels
// already divided by 10): smooth beauty, a lookup table, blur, an image
// watermark, a custom YUV hook that inverts luma and an NV12 render branch,
// then everything off again. The encode pictures go through a type-1
// encoder front and libavcodec and must match the same chain computed on
// the CPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "camera_capturer_test_util.h"
#include "decode_test_util.h"
#include "effect_test_util.h"
#include "encode_test_util.h"
#include "gpu_yuv_reference.h"
#include "preprocess_effects_fixture.h"
#include "support/log_lines.h"
#include "support/test_support.h"
#include "video/codec/zvc_video_encoder.h"

namespace zvmorvik {
namespace {

namespace cv = kivo::platform;
using gputest::Picture;

// In the render canvas (360 x 640 or 640 x 360), inside the encode region of
// both orientations.
constexpr ZVCRect kMarkFrame{{150, 250}, {64, 32}};
constexpr uint8_t kMarkBgra[4] = {40, 200, 90, 255};

// A warm tone: red up, blue down.
gputest::Rgb Warm(gputest::Rgb c) { return {std::min(1.0, c.r * 1.2), c.g, c.b * 0.8}; }

// One camera picture and what the pipeline made of it.
struct Sample {
  gputest::YuvPlanes camera;
  ZVCGeometryInput geometry;
  kivo::test::Picture encoded;
};

// Stands between the camera and the pipeline as the local stream does, and
// plays the app's custom YUV hook. Camera frames go in with output code 1.
class CameraBridge : public ZVICameraCapturerDelegate, public gputest::RecordingPreprocessorDelegate {
 public:
  std::shared_ptr<ZVCVideoPreprocessorEx> pipeline = ZVCVideoPreprocessorEx::create();

  void onCameraCaptureFrame(const std::shared_ptr<ZVSVFrame>& frame) override {
    const bool keep = keeping_;
    if (keep) {
      current_.camera = gputest::PlanesFromPixelBuffer(cv::CMSampleBufferGetImageBuffer(frame->sampleBuffer()), 1);
      current_.geometry = {};
      current_.geometry.faceOrientation = frame->gravityAngel();
      current_.geometry.rotateAngle = frame->angle();
      current_.geometry.mirror = frame->mirror();
      current_.geometry.outputSize = {frame->encodeSize().width, frame->encodeSize().height};
      current_.geometry.renderRotation = frame->renderRotation();
      current_.geometry.renderMirror = frame->renderMirror();
      current_.geometry.cropRect = frame->cropRect();
      if (current_.geometry.cropRect == ZVCRect{}) {
        current_.geometry.cropRect = cv::CGRectMake(0, 0, current_.camera.width, current_.camera.height);
      }
    }
    const int32_t result = pipeline->processFrame(frame, 1);
    std::lock_guard<std::mutex> lock(mutex_);
    ++frames_;
    if (result != 0) ++refused_;
    if (keep && kept_.size() < kKept) kept_.push_back(current_);
    cv_.notify_all();
  }
  void didProcessFrame(const std::shared_ptr<ZVSVFrame>& frame) override {
    RecordingPreprocessorDelegate::didProcessFrame(frame);
    if (keeping_) current_.encoded = kivo::test::FromPixelBuffer(cv::CMSampleBufferGetImageBuffer(frame->sampleBuffer()));
  }
  // The app's hook: the picture with its luma inverted.
  bool onCustomProcessFrame(const std::shared_ptr<ZVSVFrame>& in, const std::shared_ptr<ZVSVFrame>& out,
                            int64_t format) override {
    ++hookCalls;
    const cv::CVPixelBufferRef src = cv::CMSampleBufferGetImageBuffer(in->sampleBuffer());
    const cv::CVPixelBufferRef dst = cv::CMSampleBufferGetImageBuffer(out->sampleBuffer());
    if (format != 1 || !src || !dst) return true;
    cv::CVPixelBufferLockBaseAddress(src, 0);
    cv::CVPixelBufferLockBaseAddress(dst, 0);
    const int width = cv::CVPixelBufferGetWidth(src);
    const int height = cv::CVPixelBufferGetHeight(src);
    for (size_t plane = 0; plane < 2; ++plane) {
      const int rows = plane == 0 ? height : height / 2;
      for (int r = 0; r < rows; ++r) {
        const uint8_t* s = cv::CVPixelBufferGetBaseAddressOfPlane(src, plane) +
                           r * cv::CVPixelBufferGetBytesPerRowOfPlane(src, plane);
        uint8_t* d = cv::CVPixelBufferGetBaseAddressOfPlane(dst, plane) +
                     r * cv::CVPixelBufferGetBytesPerRowOfPlane(dst, plane);
        for (int x = 0; x < width; ++x) d[x] = plane == 0 ? static_cast<uint8_t>(255 - s[x]) : s[x];
      }
    }
    cv::CVPixelBufferUnlockBaseAddress(dst, 0);
    cv::CVPixelBufferUnlockBaseAddress(src, 0);
    return true;
  }

  // Keeps the next kKept pictures.
  void keep() { keeping_ = true; }
  bool waitForKept() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, camera_test::kDeadline, [&] { return kept_.size() >= kKept; });
  }
  // Waits until the settings posted so far apply: the GL queue has run them
  // and a frame has gone through after them (the first frame to finish may
  // have been queued before them).
  bool settle() {
    runZVCSynchronouslyOnVideoProcessingQueue([] {});
    return waitForFrames(2);
  }
  // Waits until `n` more frames have gone through.
  bool waitForFrames(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    const int target = frames_ + n;
    return cv_.wait_for(lock, camera_test::kDeadline, [&] { return frames_ >= target; });
  }
  std::vector<Sample> kept() {
    keeping_ = false;
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_;
  }
  int refused() {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
  }

  static constexpr size_t kKept = 3;
  int hookCalls = 0;  // GL queue

 private:
  std::atomic<bool> keeping_{false};
  Sample current_;  // the camera's delegate queue only
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Sample> kept_;
  int frames_ = 0;
  int refused_ = 0;
};

// The chain on the CPU for one camera picture, beauty off: upright, blur,
// lookup at 0.7, luma inverted through NV12, watermark, encode crop and
// scale; as I420.
kivo::test::Picture CpuChain(const Sample& s, const std::shared_ptr<const cv::BitmapImage>& mark) {
  const ZVCGeometry g = ZVCPreprocessorGeometry::compute(s.geometry);
  const Picture rgb = gputest::ReferenceYuvToRgb(s.camera, s.camera.width);
  Picture p = gputest::Rotate(rgb, g.inputCrop.angle);
  p = gputest::CpuGaussian(p, 3 * 2.5);
  p = gputest::LookupReference(p, Warm, 0.7);
  gputest::YuvPlanes yuv = gputest::PlanesFromPacked(gputest::ReferencePack(p, 1), p.width, p.height, 1);
  for (uint8_t& y : yuv.y) y = static_cast<uint8_t>(255 - y);
  p = gputest::ReferenceYuvToRgb(yuv, p.width);
  // The mark's canvas has the picture's aspect ratio.
  const double scale = p.width / g.renderSize.width;
  for (int y = 0; y < static_cast<int>(kMarkFrame.size.height * scale); ++y) {
    for (int x = 0; x < static_cast<int>(kMarkFrame.size.width * scale); ++x) {
      std::memcpy(p.at(static_cast<int>(kMarkFrame.origin.x * scale) + x, static_cast<int>(kMarkFrame.origin.y * scale) + y),
                  mark->pixels.data(), 4);
    }
  }
  const ZVCRect r = g.outputCrop.region;
  const Picture cut = gputest::Cut(p, static_cast<int>(r.origin.x), static_cast<int>(r.origin.y),
                                   static_cast<int>(r.size.width), static_cast<int>(r.size.height));
  const int w = static_cast<int>(g.outputCrop.outputSize.width);
  const int h = static_cast<int>(g.outputCrop.outputSize.height);
  const Picture scaled = gputest::ReferenceScale(gputest::Rotate(cut, g.outputCrop.angle), w, h);
  const gputest::YuvPlanes nv12 = gputest::PlanesFromPacked(gputest::ReferencePack(scaled, 1), w, h, 1);
  kivo::test::Picture out{w, h, nv12.y, {}, {}};
  for (size_t i = 0; i < nv12.uv.size(); i += 2) {
    out.u.push_back(nv12.uv[i]);
    out.v.push_back(nv12.uv[i + 1]);
  }
  return out;
}

// The kept encode pictures through a type-1 encoder front, decoded by
// libavcodec, in push order.
std::vector<kivo::test::Picture> EncodeAndDecode(const std::vector<Sample>& samples) {
  auto front = ZVCVideoEncoder::encoder(1);
  auto delegate = std::make_shared<kivo::test::RecordingEncoderDelegate>();
  front->setDelegate(delegate);
  front->setBitrate(2500);
  ZVSVideoEncoderParam p = kivo::test::RealtimeEncoderParam(static_cast<uint32_t>(samples[0].encoded.width),
                                                             static_cast<uint32_t>(samples[0].encoded.height));
  p.isAnnexB = true;
  if (front->startWith(&p) != 0) return {};
  for (size_t i = 0; i < samples.size(); ++i) {
    front->pushSampleBuffer(kivo::test::PictureSample(samples[i].encoded, 0), 1000 + i * 66);
  }
  const bool all = kivo::test::WaitUntil([&] { return delegate->PacketCount() == samples.size(); },
                                         std::chrono::seconds(60));
  front->stop();
  if (!all) return {};
  std::vector<kivo::test::EncodedFrame> frames;
  for (const auto& pk : delegate->Packets()) frames.push_back({pk.nalData, pk.nalType == 0, int64_t(pk.frameIndex)});
  std::vector<kivo::test::Picture> decoded;
  for (const auto& [index, picture] : kivo::test::ReferenceDecode(frames)) decoded.push_back(picture);
  return decoded;
}

class PreprocessFullChainTest : public camera_test::CapturerTest {
 protected:
  void SetUp() override {
    gputest::UseSoftwareRenderer();
    camera_test::CapturerTest::SetUp();
  }
  void TearDown() override {
    camera_test::CapturerTest::TearDown();
    ZVCContext::destroySharedImageProcessingContext();
  }
};

TEST_F(PreprocessFullChainTest, EveryEffectOnTheCameraThenBackToNone) {
  kivo::test::ScopedLogLines logs;
  auto bridge = std::make_shared<CameraBridge>();
  std::shared_ptr<ZVCVideoPreprocessorEx> pipeline = bridge->pipeline;
  pipeline->setDelegate(std::static_pointer_cast<ZVIVideoPreprocessorDelegateEx>(bridge));
  pipeline->setID("full-chain");
  capturer->setDelegate(std::static_pointer_cast<ZVICameraCapturerDelegate>(bridge));
  capturer->setFrameRate(15);
  capturer->setResolution(1280, 720);
  capturer->setVideoSize(640, 360);
  capturer->start();
  ASSERT_TRUE(bridge->waitForFrames(1));

  // As the beauty manager and the local stream controller set them up.
  ZVCBeautyParamSetter& setter = *pipeline;
  setter.setBeautyStyle(0);
  setter.setBeautyLevel(0.5f);
  setter.setFilterUIImage(gputest::LookupImage(Warm));
  setter.setFilterStrength(0.7f);
  pipeline->setGausBlurLevel(3);
  auto mark = cv::BitmapImage::create(64, 32);
  for (size_t i = 0; i < mark->pixels.size(); i += 4) std::memcpy(mark->pixels.data() + i, kMarkBgra, 4);
  pipeline->setWaterMarkImage(mark, kMarkFrame);
  pipeline->setCustomProcessFormat(1);
  pipeline->setCustomRenderOutputFormat(1);
  ASSERT_TRUE(bridge->settle());
  std::string chain;
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    ASSERT_TRUE(pipeline->beautyFilter());
    EXPECT_TRUE(pipeline->customProcessFilter());
    EXPECT_TRUE(pipeline->waterFilter());
  });

  // Every stage draws once per picture; render before encode.
  std::map<std::string, std::shared_ptr<gputest::FrameCounter>> counters;
  size_t eventsBefore = 0;
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    const std::vector<std::pair<std::string, ZVCOutput*>> stages = {
        {"beauty", pipeline->beautyFilter().get()},   {"inputCrop", pipeline->inputCropFilter().get()},
        {"blur", pipeline->gausFilter().get()},       {"lookup", pipeline->filterFilter().get()},
        {"custom", pipeline->customProcessFilter().output.get()}, {"water", pipeline->waterFilter().get()},
        {"renderCrop", pipeline->renderOutputCropFilter().get()}, {"outputCrop", pipeline->outputCropFilter().get()}};
    for (const auto& [name, stage] : stages) {
      counters[name] = std::make_shared<gputest::FrameCounter>();
      stage->addTarget(counters[name]);
    }
    bridge->events.clear();
    eventsBefore = bridge->events.size();
  });
  ASSERT_TRUE(bridge->waitForFrames(3));
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    const int pictures = bridge->count("encode");
    EXPECT_GE(pictures, 2);
    EXPECT_EQ(bridge->count("render"), pictures);
    for (size_t i = eventsBefore; i + 2 < bridge->events.size(); i += 3) {
      EXPECT_EQ(bridge->events[i], "hook");
      EXPECT_EQ(bridge->events[i + 1], "render");
      EXPECT_EQ(bridge->events[i + 2], "encode");
    }
    for (const auto& [name, counter] : counters) EXPECT_EQ(counter->frames, pictures) << name;
  });

  // Beauty off: the encode pictures against the CPU chain.
  setter.setBeautyLevel(0);
  ASSERT_TRUE(bridge->settle());
  bridge->keep();
  ASSERT_TRUE(bridge->waitForKept());
  const std::vector<Sample> kept = bridge->kept();
  const std::vector<kivo::test::Picture> decoded = EncodeAndDecode(kept);
  ASSERT_EQ(decoded.size(), kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    ASSERT_EQ(kept[i].encoded.width, 640);
    const kivo::test::Picture expected = CpuChain(kept[i], mark);
    EXPECT_GE(kivo::test::Psnr(decoded[i], expected), 28.0) << "picture " << i;
    // The mark is there: without it the reference no longer matches.
    EXPECT_LT(kivo::test::Psnr(decoded[i], CpuChain(kept[i], cv::BitmapImage::create(64, 32))), 28.0) << i;
  }

  // Statistics and usage reports.
  EXPECT_EQ(pipeline->stringValueForKey(3001), "{beautyLevel:0 beautyStyle:0 }");
  for (int id : {1202, 1208, 1212}) {
    EXPECT_EQ(logs.Count("DAU report, eventid=" + std::to_string(id) + ","), 1u) << id;
  }

  // Everything off: the permanent stages from the next picture on, the
  // encode picture made on the CPU (the preview still takes the GPU's
  // texture, so the chain runs without its encode branch).
  setter.setFilterUIImage(nullptr);
  pipeline->setGausBlurLevel(0);
  pipeline->setWaterMarkImage(nullptr, {});
  pipeline->setCustomProcessFormat(0);
  pipeline->setCustomRenderOutputFormat(0);
  ASSERT_TRUE(bridge->settle());
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    EXPECT_EQ(pipeline->yuvInput()->targets().size(), 1u);
    EXPECT_TRUE(pipeline->encodesOnCpu());
    EXPECT_TRUE(pipeline->inputCropFilter()->targets().empty());
    EXPECT_FALSE(pipeline->beautyFilter());
    EXPECT_FALSE(pipeline->filterFilter());
    EXPECT_FALSE(pipeline->customProcessFilter());
    EXPECT_FALSE(pipeline->waterFilter());
    EXPECT_FALSE(pipeline->renderYuvOutput());
  });
  capturer->stop();
  EXPECT_EQ(bridge->refused(), 0);
  capturer->setDelegate({});
}

}  // namespace
}  // namespace zvmorvik
