// The virtual camera's moving test pattern through ZVCCameraCapturer into
// the preprocessing pipeline, front camera mirrored, encoded at 640 x 360 as
// NV12: every encode picture must match a CPU rendering of its own camera
// picture (turn upright, mirror, cut the centre, scale) by PSNR.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>

#include "camera_capturer_test_util.h"
#include "framebuffer_paths_fixture.h"
#include "gpu_yuv_reference.h"
#include "video/capture/zvc_preprocessor_geometry.h"
#include "video/capture/zvc_video_preprocessor_ex.h"

namespace zvmorvik {
namespace {

namespace cv = kivo::platform;
using gputest::Picture;

// `in` turned clockwise by `quarterTurns`, then mirrored left to right when
// asked, one output pixel at a time.
Picture Oriented(const Picture& in, int quarterTurns, bool mirror) {
  const int q = ((quarterTurns % 4) + 4) % 4;
  Picture out;
  out.width = q % 2 ? in.height : in.width;
  out.height = q % 2 ? in.width : in.height;
  out.bgra.resize(in.bgra.size());
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      const int u = mirror ? out.width - 1 - x : x;
      int sx = u, sy = y;
      if (q == 1) sx = y, sy = in.height - 1 - u;
      if (q == 2) sx = in.width - 1 - u, sy = in.height - 1 - y;
      if (q == 3) sx = in.width - 1 - y, sy = u;
      std::copy_n(in.at(sx, sy), 4, out.at(x, y));
    }
  }
  return out;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * double(a[i] - b[i]);
  const double mse = sum / static_cast<double>(a.size());
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// One camera picture and what the pipeline made of it.
struct Pair {
  gputest::YuvPlanes camera;
  gputest::YuvPlanes encoded;
  int64_t face = 0, angle = 0;
  bool mirror = false;
};

// Sits between the capturer and the pipeline as the local stream does:
// every camera frame goes into the pipeline with output code 1.
class CameraToPipeline : public ZVICameraCapturerDelegate, public ZVIVideoPreprocessorDelegateEx {
 public:
  static constexpr size_t kPairs = 4;
  std::shared_ptr<ZVCVideoPreprocessorEx> pipeline = ZVCVideoPreprocessorEx::create();

  void onCameraCaptureFrame(const std::shared_ptr<ZVSVFrame>& frame) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (pairs_.size() >= kPairs) return;
    }
    Pair pair;
    pair.camera = gputest::PlanesFromPixelBuffer(cv::CMSampleBufferGetImageBuffer(frame->sampleBuffer()), 1);
    pair.face = frame->gravityAngel();
    pair.angle = frame->angle();
    pair.mirror = frame->mirror();
    current_ = &pair;
    const int32_t result = pipeline->processFrame(frame, 1);
    current_ = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(result);
    pairs_.push_back(std::move(pair));
    cv_.notify_all();
  }
  void didProcessFrame(const std::shared_ptr<ZVSVFrame>& frame) override {
    if (current_) current_->encoded = gputest::PlanesFromPixelBuffer(cv::CMSampleBufferGetImageBuffer(frame->sampleBuffer()), 1);
  }
  bool waitForPairs() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, camera_test::kDeadline, [&] { return pairs_.size() >= kPairs; });
  }
  std::vector<Pair> pairs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pairs_;
  }
  std::vector<int32_t> results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }

 private:
  Pair* current_ = nullptr;  // the camera's delegate queue only
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Pair> pairs_;
  std::vector<int32_t> results_;
};

class PreprocessCameraTest : public camera_test::CapturerTest {
 protected:
  void SetUp() override {
    gputest::UseSoftwareRenderer();
    camera_test::CapturerTest::SetUp();
  }
};

TEST_F(PreprocessCameraTest, MirroredFrontCameraEncodesTheCpuRendering) {
  auto bridge = std::make_shared<CameraToPipeline>();
  bridge->pipeline->setDelegate(std::static_pointer_cast<ZVIVideoPreprocessorDelegateEx>(bridge));
  capturer->setDelegate(std::static_pointer_cast<ZVICameraCapturerDelegate>(bridge));
  capturer->setFrameRate(15);
  capturer->setResolution(1280, 720);
  capturer->setVideoSize(640, 360);
  capturer->setFront(true);
  capturer->setMirror(true);
  capturer->start();
  ASSERT_TRUE(bridge->waitForPairs());
  capturer->stop();

  for (int32_t result : bridge->results()) EXPECT_EQ(result, 0);
  for (const Pair& pair : bridge->pairs()) {
    ASSERT_EQ(pair.camera.width, 1280);
    ASSERT_EQ(pair.camera.height, 720);
    ASSERT_EQ(pair.encoded.width, 640);
    ASSERT_EQ(pair.encoded.height, 360);
    EXPECT_TRUE(pair.mirror);
    // Upright and mirrored as the face orientation says, then turned on to
    // the encode orientation; the centre with the encode aspect ratio is cut
    // before that last turn.
    const Picture upright = Oriented(gputest::ReferenceYuvToRgb(pair.camera, 1280), static_cast<int>(pair.face),
                                     pair.mirror);
    const int d = static_cast<int>(pair.mirror ? pair.face - pair.angle : pair.angle - pair.face);
    const int after = (d + 4) % 4;
    const ZVCSize encode = after % 2 ? ZVCSize{360, 640} : ZVCSize{640, 360};
    const ZVCRect r = ZVCPreprocessorGeometry::fixEncCropRegion(
        {static_cast<double>(upright.width), static_cast<double>(upright.height)}, encode);
    Picture cut;
    cut.width = static_cast<int>(r.size.width);
    cut.height = static_cast<int>(r.size.height);
    cut.bgra.resize(static_cast<size_t>(cut.width) * cut.height * 4);
    for (int y = 0; y < cut.height; ++y) {
      for (int x = 0; x < cut.width; ++x) {
        std::copy_n(upright.at(static_cast<int>(r.origin.x) + x, static_cast<int>(r.origin.y) + y), 4, cut.at(x, y));
      }
    }
    const Picture scaled = gputest::ReferenceScale(Oriented(cut, after, false), 640, 360);
    const gputest::YuvPlanes expected = gputest::PlanesFromPacked(gputest::ReferencePack(scaled, 1), 640, 360, 1);
    EXPECT_GE(Psnr(pair.encoded.y, expected.y), 35.0) << "face " << pair.face << " angle " << pair.angle;
    EXPECT_GE(Psnr(pair.encoded.uv, expected.uv), 35.0) << "face " << pair.face << " angle " << pair.angle;
  }
  capturer->setDelegate({});
  bridge->pipeline.reset();
}

}  // namespace
}  // namespace zvmorvik
