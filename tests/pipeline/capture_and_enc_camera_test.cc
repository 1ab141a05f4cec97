// The local stream controller's video front: the watermark placement, pinch
// zoom, which frames the preview and the render branch show, the hand-off
// between the camera and the black-stream sender, local snapshots, and the
// virtual camera's colour bars through the preprocessor into the H.264
// encoder and the preview.
#include <gtest/gtest.h>

#include <GLES2/gl2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline/media_test_util.h"
#include "pipeline/render_view_pictures.h"
#include "pipeline/zv_view.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "pipeline/zvc_render_view.h"
#include "platform/bitmap_image.h"
#include "platform/camera/virtual_camera.h"
#include "platform/dispatch_queue.h"
#include "platform/eagl_context.h"
#include "support/test_support.h"
#include "telemetry/key_point_report.h"
#include "video/capture/zvc_camera_capturer.h"
#include "video/capture/zvc_video_preprocessor_ex.h"
#include "video/capture/zvs_vframe.h"

namespace zvmorvik {
namespace {

using namespace kivo::platform;
using kivo::test::WaitUntil;

constexpr auto kDeadline = std::chrono::seconds(30);

// What the controller hands its delegate: encoded units, frames before
// encoding and frames of the render branch.
class Receiver : public ZVICaptureAndEncDelegate {
 public:
  void onEncNAL(const ZVSNALPacketPtr& packet) override {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.push_back(packet);
  }
  void captureOnPreEncodeVideoFrame(ZVCCaptureAndEnc*, const CMSampleBufferRef&) override { ++preEncoded; }
  void onRenderVideoFrame(const ZVSVFrame* frame, int32_t streamType) override {
    std::lock_guard<std::mutex> lock(mutex_);
    rendered_.push_back(frame->frameIndex());
    lastStreamType = streamType;
  }
  std::vector<ZVSNALPacketPtr> Packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  std::vector<int64_t> Rendered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return rendered_;
  }
  std::atomic<int> preEncoded{0};
  std::atomic<int32_t> lastStreamType{-1};

 private:
  std::mutex mutex_;
  std::vector<ZVSNALPacketPtr> packets_;
  std::vector<int64_t> rendered_;
};

void OnMain(const std::function<void()>& f) { DispatchQueue::Main().SyncRun(f); }

// A camera-side frame around `sample` (which the caller keeps alive).
std::shared_ptr<ZVSVFrame> FrameOf(const CMSampleBufferRef& sample, int64_t index, bool custom) {
  auto frame = std::make_shared<ZVSVFrame>();
  frame->setSampleBuffer(sample);
  frame->setFrameIndex(index);
  frame->setIsCustomData(custom);
  frame->setTimeStamp(static_cast<uint64_t>(index) * 66);
  return frame;
}

class CameraFrontTest : public ::testing::Test {
 public:
  void SetUp() override {
    VirtualCamera::Reset();
    controller = ZVCCaptureAndEnc::initWithStreamType(2);
    controller->setID("camera-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    receiver = std::make_shared<Receiver>();
    controller->setDelegate(receiver);
  }
  void TearDown() override {
    controller->stopVideoCapture();
    if (host) {
      OnMain([&] { controller->setRenderView(nullptr); });
    }
    controller.reset();
    VirtualCamera::Reset();
  }
  void Flush() { controller->cameraCapturer().runZVCSynchronouslyOnCameraProcessingQueue([] {}); }
  void SoftwareEncoding(double w, double h) {
    controller->setEnableVideoHWAcceleration(false);
    controller->setIsAnnexB(true);
    controller->setEnableNalCallback(true);  // the software encoder reports its units only then
    controller->setVideoSize(w, h);
    controller->setVideoFPS(15);
    controller->setVideoEncodeGop(1);
    controller->setVideoBitrate(800);
    Flush();
  }
  // A host view of `w` x `h` points holding the controller's preview.
  std::shared_ptr<ZVCRenderView> Preview(double w, double h) {
    OnMain([&] {
      host = std::make_shared<ZVView>(CGRect{{0, 0}, {w, h}});
      controller->setRenderView(host);
    });
    return controller->renderView();
  }
  static CMSampleBufferRef Bars(int w, int h, int64_t ptsMs) {
    return testing::Wrap(testing::MakeNv12(w, h, [w](int x, int) { return testing::ColourBar(x, w); }), ptsMs);
  }

  std::shared_ptr<ZVCCaptureAndEnc> controller;
  std::shared_ptr<Receiver> receiver;
  std::shared_ptr<ZVView> host;
};

TEST(CameraFrontRulesTest, WatermarkLandsOnTheNormalisedFrameOrAtItsPosition) {
  struct Case {
    const char* name;
    CGRect normalisation;
    CGPoint pos;
    double W, H, iw, ih;
    CGRect want;
  } cases[] = {
      {"normalised", CGRectMake(0.1, 0.1, 0.2, 0), {}, 720, 1280, 200, 100, CGRectMake(72, 128, 144, 72)},
      {"normalised, height ignored", CGRectMake(0.5, 0.25, 0.5, 0.9), {}, 640, 360, 100, 50,
       CGRectMake(320, 90, 320, 160)},
      {"absolute", CGRect{}, {10, 20}, 720, 1280, 200, 100, CGRectMake(10, 20, 200, 100)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZVCCaptureAndEnc::watermarkFrame(c.normalisation, c.pos, c.W, c.H, c.iw, c.ih), c.want) << c.name;
  }
}

TEST_F(CameraFrontTest, PinchZoomIsCappedAtFiveAndNeedsZoomEnabled) {
  auto& camera = controller->cameraCapturer();
  // Zoom disabled: a pinch changes nothing.
  camera.setZoomScale(2.0);
  controller->onRenderViewPinchScale(1.5);
  EXPECT_DOUBLE_EQ(camera.zoomScale(), 2.0);

  controller->setEnableZoom(true);  // back to 1.0
  EXPECT_DOUBLE_EQ(camera.zoomScale(), 1.0);
  controller->onRenderViewPinchScale(2.0);
  EXPECT_DOUBLE_EQ(camera.zoomScale(), 2.0);
  camera.setZoomScale(4.0);
  controller->onRenderViewPinchScale(1.5);
  EXPECT_DOUBLE_EQ(camera.zoomScale(), 5.0);
  controller->onRenderViewPinchScale(0.5);
  EXPECT_DOUBLE_EQ(camera.zoomScale(), 2.5);
}

TEST_F(CameraFrontTest, FocusTurnsFaceDetectionOffAndReachesTheCamera) {
  auto& camera = controller->cameraCapturer();
  controller->setEnableFaceDetect(true);
  ASSERT_TRUE(camera.faceDetect());
  camera.clearCallsForTesting();
  controller->setFocusPosition(0.25, 0.75);
  EXPECT_FALSE(camera.faceDetect());
  controller->onRenderViewFocusAtPoint(CGPoint{0.5, 0.5});
  Flush();
  const auto calls = camera.callsForTesting();
  for (const char* want : {"setFocusPosition(0.25,0.75)", "setFocusPosition(0.5,0.5)"}) {
    EXPECT_NE(std::find(calls.begin(), calls.end(), want), calls.end()) << want;
  }
}

TEST_F(CameraFrontTest, RenderBranchDropsOnlyTheFirstThreeCameraFrames) {
  const CMSampleBufferRef sample = Bars(64, 48, 0);
  for (int64_t i = 0; i < 5; ++i) controller->onRenderSampleBuferFrame(FrameOf(sample, i, false));
  for (int64_t i = 0; i < 2; ++i) controller->onRenderSampleBuferFrame(FrameOf(sample, i, true));
  EXPECT_EQ(receiver->Rendered(), (std::vector<int64_t>{3, 4, 0, 1}));
  EXPECT_EQ(receiver->lastStreamType.load(), 2);
  // Without custom processing the render branch encodes nothing.
  EXPECT_EQ(receiver->preEncoded.load(), 0);

  // With it, every frame the branch keeps is encoded.
  controller->setEnableCustomProcess(true);
  controller->setCustomRenderFormat(2);
  controller->onRenderSampleBuferFrame(FrameOf(sample, 1, false));
  EXPECT_EQ(receiver->preEncoded.load(), 0);
  controller->onRenderSampleBuferFrame(FrameOf(sample, 3, false));
  controller->onRenderSampleBuferFrame(FrameOf(sample, 0, true));
  EXPECT_EQ(receiver->preEncoded.load(), 2);
  // A frame without a picture is passed over.
  controller->onRenderSampleBuferFrame(FrameOf(nullptr, 5, false));
  EXPECT_EQ(receiver->preEncoded.load(), 2);
}

TEST_F(CameraFrontTest, PreviewShowsFramesFromIndexThreeUnlessLockedOrCustomProcessed) {
  auto view = Preview(16, 16);
  ASSERT_TRUE(view);
  ASSERT_EQ(host->subviews().size(), 1u);
  EXPECT_EQ(host->subviews()[0], view);
  // The preprocessor's side: its own context with an RGBA texture.
  auto context = EAGLContext::Create(EAGLRenderingAPI::kOpenGLES3);
  ASSERT_TRUE(context);
  ASSERT_TRUE(EAGLContext::setCurrentContext(context));
  const uint32_t texture = kivo::test::MakeRgbaTexture(16, 16, {30, 160, 220});
  auto frame = [&](int64_t index) {
    auto f = FrameOf(nullptr, index, false);
    f->setTexture(static_cast<int32_t>(texture));
    f->setTextureSize(CGSize{16, 16});
    return f;
  };
  for (int64_t i = 0; i < 3; ++i) controller->willAddWatermark(frame(i));
  // Nothing reached the view: its GL state is made by the first picture.
  EXPECT_FALSE(view->isInitOpenglParam());
  controller->lockOutput(true);
  Flush();
  controller->willAddWatermark(frame(3));
  EXPECT_FALSE(view->isInitOpenglParam());
  controller->lockOutput(false);
  controller->setEnableCustomProcess(true);
  Flush();
  controller->willAddWatermark(frame(4));
  EXPECT_FALSE(view->isInitOpenglParam());
  controller->setEnableCustomProcess(false);

  controller->willAddWatermark(frame(3));
  EXPECT_TRUE(view->isInitOpenglParam());
  ASSERT_TRUE(WaitUntil([&] { return view->isBufferSetup(); }, kDeadline));
  controller->willAddWatermark(frame(4));
  ASSERT_TRUE(WaitUntil([&] { return view->presentCount() > 0; }, kDeadline));
  const auto picture = view->layerContents();
  ASSERT_TRUE(picture);
  const auto rgb = kivo::test::PixelAt(*picture, 8, 8);
  EXPECT_NEAR(rgb[0], 30, 2);
  EXPECT_NEAR(rgb[1], 160, 2);
  EXPECT_NEAR(rgb[2], 220, 2);
  kivo::test::DeleteTexture(texture);
  EAGLContext::setCurrentContext(nullptr);

  // A new host view replaces the preview; none removes it.
  OnMain([&] { controller->setRenderView(nullptr); });
  EXPECT_FALSE(controller->renderView());
  EXPECT_TRUE(host->subviews().empty());
  host.reset();
}

TEST_F(CameraFrontTest, StoppingTheCameraWhilePushingHandsOverToBlackFrames) {
  SoftwareEncoding(160, 96);
  controller->startPush();
  controller->startVideoCapture();
  EXPECT_TRUE(controller->isVideoProcessing());
  // A running source: the black stream waits.
  controller->setEnableBlackStreamNal(true);
  EXPECT_FALSE(controller->isBlackStreamSending());

  controller->stopVideoCapture();
  EXPECT_FALSE(controller->isVideoProcessing());
  EXPECT_TRUE(controller->isBlackStreamSending());

  // Frames of a camera in the background are ignored and change nothing.
  const CMSampleBufferRef sample = Bars(64, 48, 0);
  controller->notifyAppStateInBackground(true);
  controller->onCameraCaptureFrame(FrameOf(sample, 0, false));
  EXPECT_TRUE(controller->isBlackStreamSending());
  controller->notifyAppStateInBackground(false);

  // The next camera frame ends the black frames.
  controller->startVideoCapture();
  ASSERT_TRUE(WaitUntil([&] { return !controller->isBlackStreamSending(); }, kDeadline));
  controller->stopVideoCapture();
  EXPECT_TRUE(controller->isBlackStreamSending());

  // Not pushing: stopping the camera starts nothing.
  controller->setEnableBlackStreamNal(false);
  controller->stop();
  controller->startVideoCapture();
  controller->setEnableBlackStreamNal(true);
  controller->stopVideoCapture();
  EXPECT_FALSE(controller->isBlackStreamSending());
}

TEST_F(CameraFrontTest, SnapshotsOfTheStreamAndOfThePreview) {
  // No preview: the view snapshot answers none at once.
  std::atomic<int> viewAnswers{0};
  controller->snapshotFrom(1, [&](std::shared_ptr<ZVCImage> image) {
    EXPECT_FALSE(image);
    ++viewAnswers;
  });
  EXPECT_EQ(viewAnswers.load(), 1);

  // The stream snapshot is served by the next frame on its way to the
  // encoders (pushing or not).
  std::mutex mutex;
  std::shared_ptr<ZVCImage> got;
  std::atomic<bool> answered{false};
  controller->snapshotFrom(0, [&](std::shared_ptr<ZVCImage> image) {
    std::lock_guard<std::mutex> lock(mutex);
    got = std::move(image);
    answered.store(true);
  });
  Flush();
  controller->encodeFrame(Bars(64, 48, 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return answered.load(); }, kDeadline));
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->width, 64);
  EXPECT_EQ(got->height, 48);
}

// The virtual camera's colour bars, as an NV12 file it replays.
std::string WriteBarsFile(const kivo::test::TempDir& dir, int w, int h) {
  const CVPixelBufferRef bars = testing::MakeNv12(w, h, [w](int x, int) { return testing::ColourBar(x, w); });
  const std::string path = dir.file("bars.nv12");
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return {};
  CVPixelBufferLockBaseAddress(bars, kCVPixelBufferLock_ReadOnly);
  for (size_t plane = 0; plane < 2; ++plane) {
    const uint8_t* base = CVPixelBufferGetBaseAddressOfPlane(bars, plane);
    const size_t stride = CVPixelBufferGetBytesPerRowOfPlane(bars, plane);
    const int rows = plane == 0 ? h : h / 2;
    for (int r = 0; r < rows; ++r) std::fwrite(base + r * stride, 1, static_cast<size_t>(w), f);
  }
  CVPixelBufferUnlockBaseAddress(bars, kCVPixelBufferLock_ReadOnly);
  std::fclose(f);
  return path;
}

// The back camera held in landscape (the picture is not turned), filming
// the bars, with software encoding at the bars' size.
::testing::AssertionResult FilmBars(CameraFrontTest& test, const kivo::test::TempDir& dir, int w, int h) {
  const std::string file = WriteBarsFile(dir, w, h);
  if (!VirtualCamera::UseNv12File(file, w, h)) return ::testing::AssertionFailure() << "no camera file";
  test.SoftwareEncoding(w, h);
  test.controller->setFrontCamera(false);
  test.controller->setHomeOrientation(0);
  test.Flush();
  return ::testing::AssertionSuccess();
}

void ExpectBars(const testing::Yuv420& picture, int w, int row, int tolerance) {
  for (int bar = 0; bar < 8; ++bar) {
    const int x = bar * (w / 8) + w / 16;
    const auto want = testing::ColourBar(x, w);
    const auto got = picture.Rgb(x, row);
    for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], tolerance) << "bar " << bar << " channel " << c;
  }
}

// The preprocessor leaves the GPU alone when no effect is on and nothing
// would draw its texture: only a preview that shows frames wants it.
TEST_F(CameraFrontTest, OnlyAShowingPreviewWantsThePreprocessorsTexture) {
  EXPECT_FALSE(controller->wantsPreviewTexture());
  ASSERT_TRUE(Preview(16, 16));
  EXPECT_TRUE(controller->wantsPreviewTexture());
  controller->lockOutput(true);
  Flush();
  EXPECT_FALSE(controller->wantsPreviewTexture());
  controller->lockOutput(false);
  controller->setEnableCustomProcess(true);
  Flush();
  EXPECT_FALSE(controller->wantsPreviewTexture());
  controller->setEnableCustomProcess(false);
  Flush();
  EXPECT_TRUE(controller->wantsPreviewTexture());
  OnMain([&] { controller->setRenderView(nullptr); });
  EXPECT_FALSE(controller->wantsPreviewTexture());
  host.reset();
}

TEST_F(CameraFrontTest, CameraBarsReachTheEncoderAndThePreview) {
  constexpr int kW = 640, kH = 360;
  kivo::test::TempDir dir;
  ZVCKeyPointReportModule::getInstance()->clearForTesting();
  ASSERT_TRUE(FilmBars(*this, dir, kW, kH));
  auto view = Preview(320, 180);
  ASSERT_TRUE(view);
  controller->startPush();
  const auto start = std::chrono::steady_clock::now();
  controller->startVideoCapture();
  ASSERT_TRUE(WaitUntil(
      [&] {
        return std::chrono::steady_clock::now() - start >= std::chrono::seconds(3) &&
               receiver->Packets().size() >= 3 && view->presentCount() > 0;
      },
      std::chrono::seconds(60)))
      << receiver->Packets().size() << " packets, " << view->presentCount() << " previews";
  controller->stopVideoCapture();

  // The first unit is a key frame that decodes on its own to the bars.
  const auto packets = receiver->Packets();
  auto picture = testing::DecodeH264(packets.front()->nalData);
  ASSERT_TRUE(picture.has_value());
  ASSERT_EQ(picture->width, kW);
  ASSERT_EQ(picture->height, kH);
  ExpectBars(*picture, kW, kH / 2, 8);

  // The preview, written and read back as a PNG, shows the bars too.
  const std::string png = dir.file("preview.png");
  ASSERT_TRUE(view->writePNG(png));
  const auto image = ZVReadPNG(png);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 320);
  ASSERT_EQ(image->height, 180);
  for (int bar = 0; bar < 8; ++bar) {
    const int x = bar * (320 / 8) + 320 / 16;
    const auto want = testing::ColourBar(x * 2, kW);
    const auto got = kivo::test::PixelAt(*image, x, 90);
    for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 8) << "preview bar " << bar << " channel " << c;
  }

  // Key point 30003 (camera start) ended with 0.
  bool ended = false;
  for (const auto& call : ZVCKeyPointReportModule::getInstance()->callsForTesting()) {
    if (call.kind == ZVCKeyPointReportModule::Call::kEnd && call.id == 30003) {
      EXPECT_EQ(call.value, 0);
      ended = true;
    }
  }
  EXPECT_TRUE(ended);
}

TEST_F(CameraFrontTest, WatermarkIsDrawnWhereItsNormalisationPlacesIt) {
  constexpr int kW = 640, kH = 360;
  kivo::test::TempDir dir;
  ASSERT_TRUE(FilmBars(*this, dir, kW, kH));
  // A white mark a quarter of the width wide from the centre: (320, 180,
  // 160, 80) on 640 x 360.
  std::vector<uint8_t> white(64 * 32 * 4, 255);
  controller->setWatermarkNormalization(CGRectMake(0.5, 0.5, 0.25, 0));
  controller->setWatermark(BitmapImage::fromStraightRGBA(64, 32, white.data(), 64 * 4));
  controller->startPush();
  controller->startVideoCapture();
  ASSERT_TRUE(WaitUntil([&] { return receiver->Packets().size() >= 2; }, std::chrono::seconds(60)));
  controller->stopVideoCapture();
  auto picture = testing::DecodeH264(receiver->Packets().front()->nalData);
  ASSERT_TRUE(picture.has_value());
  // Inside the mark: white; above it the bars are untouched.
  for (int x : {340, 400, 460}) {
    const auto got = picture->Rgb(x, 220);
    for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(got[c], 255, 10) << "x " << x;
  }
  ExpectBars(*picture, kW, 90, 8);
}

TEST_F(CameraFrontTest, BgraBuffersForTheEncoderAreConvertedOnlyForCustomProcessing) {
  const CVPixelBufferRef bgra = testing::MakeBgra(32, 16, [](int x, int) { return testing::ColourBar(x, 32); });
  EXPECT_EQ(controller->createPixelBufferForEncodeFromBGRABuffer(bgra), bgra);
  controller->setEnableCustomProcess(true);
  const CVPixelBufferRef nv12 = controller->createPixelBufferForEncodeFromBGRABuffer(bgra);
  ASSERT_TRUE(nv12);
  EXPECT_NE(nv12, bgra);
  EXPECT_EQ(ZVCVideoUtils::formatOfPixelBuffer(nv12), 1);  // NV12
  EXPECT_EQ(CVPixelBufferGetWidth(nv12), 32);
  EXPECT_EQ(CVPixelBufferGetHeight(nv12), 16);
}

}  // namespace
}  // namespace zvmorvik

namespace zvmorvik {
namespace {

// The host's custom preprocessing receiver: what reaches it.
class CustomPreprocessRecorder : public ZVICustomPreprocessDelegate {
 public:
  void onCustomPreprocessFrame(const ZVSVFrame* src, ZVSVFrame* dst, int32_t format) override {
    lastSrcIndex = src->frameIndex();
    dst->setFrameIndex(src->frameIndex() + 100);
    lastFormat = format;
    ++frames;
  }
  void onDetectFacePoints(const std::shared_ptr<void>& points) override { lastPoints = points; }
  void onTextureDestoryed() override { ++texturesDestroyed; }
  int frames = 0, texturesDestroyed = 0;
  int64_t lastSrcIndex = -1;
  int32_t lastFormat = -1;
  std::shared_ptr<void> lastPoints;
};

// A beauty manager as the controller sees it: records the preprocessors
// handed to it.
class PreprocessorRecorder : public ZVIBeautySizeListener {
 public:
  void forbidSharpnessEnhancement(bool) override {}
  void setPreprocessor(const std::shared_ptr<ZVCBeautyParamSetter>& preprocessor) override {
    received.push_back(preprocessor);
  }
  std::vector<std::shared_ptr<ZVCBeautyParamSetter>> received;
};

TEST_F(CameraFrontTest, ControllerSettingsReachTheRunningPreprocessor) {
  auto beauty = std::make_shared<PreprocessorRecorder>();
  controller->setBeautyManager(beauty);
  // Stored before a preprocessor exists: given to it when it starts.
  controller->setCustomPreprocessFormat(2);
  controller->setCustomRenderFormat(1);
  controller->setEnableCustomProcess(true);
  controller->startVideoPreprocessor();
  auto preprocessor = controller->videoPreprocessor();
  ASSERT_TRUE(preprocessor);
  ASSERT_EQ(beauty->received.size(), 1u);
  EXPECT_EQ(beauty->received[0].get(), static_cast<ZVCBeautyParamSetter*>(preprocessor.get()));
  EXPECT_EQ(preprocessor->getID(), controller->getID());
  EXPECT_TRUE(preprocessor->customProcessed());
  int64_t processFormat = -1, renderFormat = -1;
  preprocessor->runSynchronouslyOnVideoProcessingQueue([&] {
    processFormat = preprocessor->customProcessFormat();
    renderFormat = preprocessor->renderOutputFormat();
  });
  EXPECT_EQ(processFormat, 2);
  EXPECT_EQ(renderFormat, 1);

  // Changed while it runs: passed on at once.
  controller->setCustomPreprocessFormat(3);
  controller->setCustomRenderFormat(2);
  controller->setEnableCustomProcess(false);
  controller->setID("renamed");
  preprocessor->runSynchronouslyOnVideoProcessingQueue([&] {
    processFormat = preprocessor->customProcessFormat();
    renderFormat = preprocessor->renderOutputFormat();
  });
  EXPECT_EQ(processFormat, 3);
  EXPECT_EQ(renderFormat, 2);
  EXPECT_FALSE(preprocessor->customProcessed());
  EXPECT_EQ(preprocessor->getID(), "renamed");
  // A second start keeps the running preprocessor and tells the manager nothing.
  controller->startVideoPreprocessor();
  EXPECT_EQ(controller->videoPreprocessor(), preprocessor);
  EXPECT_EQ(beauty->received.size(), 1u);
}

TEST_F(CameraFrontTest, CustomProcessingAndFacePointsReachTheHostsReceiver) {
  const CMSampleBufferRef sample = Bars(64, 48, 0);
  auto in = FrameOf(sample, 7, false);
  auto out = FrameOf(sample, 0, false);
  // Nobody to take the frame: the stage is told so.
  EXPECT_FALSE(controller->onCustomProcessFrame(in, out, 2));

  auto host = std::make_shared<CustomPreprocessRecorder>();
  controller->setCustomPreprocessDelegate(host);
  EXPECT_TRUE(controller->onCustomProcessFrame(in, out, 2));
  EXPECT_EQ(host->frames, 1);
  EXPECT_EQ(host->lastSrcIndex, 7);
  EXPECT_EQ(host->lastFormat, 2);
  EXPECT_EQ(out->frameIndex(), 107);  // the host wrote into the output frame
  EXPECT_FALSE(controller->onCustomProcessFrame(in, nullptr, 2));

  auto points = std::make_shared<int>(42);
  controller->onDetectFacePoints(points);
  EXPECT_EQ(host->lastPoints, points);
  controller->onTextureDestoryed();
  EXPECT_EQ(host->texturesDestroyed, 1);

  host.reset();  // held weakly: a gone receiver takes nothing
  EXPECT_FALSE(controller->onCustomProcessFrame(in, out, 2));
}

}  // namespace
}  // namespace zvmorvik
