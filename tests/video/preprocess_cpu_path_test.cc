// The preprocessing pipeline's CPU encode path (no effect on): the same
// frames through it and through the GPU chain give the same encode
// pictures, sharp colour edges keep their place and level, and effects
// switched on and off mid-stream move frames between the two paths with
// one encode picture per frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "camera_reference.h"
#include "framebuffer_paths_fixture.h"
#include "gpu_yuv_reference.h"
#include "video/capture/zvc_cpu_preprocess.h"
#include "video/capture/zvc_video_preprocessor_ex.h"

namespace zvmorvik {
namespace {

namespace cv = kivo::platform;
using gputest::YuvPlanes;

class EncodeRecorder : public ZVIVideoPreprocessorDelegateEx {
 public:
  bool wantsPreviewTexture() override { return preview; }
  void willAddWatermark(const std::shared_ptr<ZVSVFrame>&) override { ++hooks; }
  void didProcessFrame(const std::shared_ptr<ZVSVFrame>& frame) override {
    encoded = frame->sampleBuffer();
    ++encodes;
  }
  bool preview = false;
  int hooks = 0;
  int encodes = 0;
  cv::CMSampleBufferRef encoded;
};

// One frame's settings, as the capture paths fill them in.
struct FrameSetup {
  int64_t face = 0;
  int64_t angle = 0;
  bool mirror = false;
  double encodeWidth = 640;
  double encodeHeight = 360;
  ZVCRect crop;  // zero: the whole picture
};

FrameSetup Frame(int64_t face, int64_t angle, bool mirror, double width = 640, double height = 360,
                 ZVCRect crop = ZVCRect{}) {
  FrameSetup s;
  s.face = face;
  s.angle = angle;
  s.mirror = mirror;
  s.encodeWidth = width;
  s.encodeHeight = height;
  s.crop = crop;
  return s;
}

// U and V of a picture, whatever its layout.
void SplitChroma(const YuvPlanes& p, std::vector<uint8_t>* u, std::vector<uint8_t>* v) {
  if (p.dataType == 2) {
    *u = p.u;
    *v = p.v;
    return;
  }
  u->clear();
  v->clear();
  for (size_t i = 0; i + 1 < p.uv.size(); i += 2) {
    u->push_back(p.uv[i]);
    v->push_back(p.uv[i + 1]);
  }
}

// A camera-like picture: soft colour washes (chroma changes slowly, as it
// does in camera pictures) under sharp luma detail: a dark frame, a bright
// disc and fine stripes.
gputest::Picture CameraLike(int width, int height) {
  gputest::Picture p;
  p.width = width;
  p.height = height;
  p.bgra.resize(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
      double r = 0.5 + 0.3 * std::sin(6.0 * u + 1.0), g = 0.5 + 0.3 * std::cos(5.0 * v), b = 0.45 + 0.3 * u * v;
      double k = 1.0;
      if (x < width / 16 || y < height / 16) k = 0.35;
      const double dx = u - 0.6, dy = v - 0.45;
      if (dx * dx + dy * dy < 0.02) k = 1.5;
      if (y > height * 3 / 4 && (x / 3) % 2 == 0) k *= 0.7;
      uint8_t* px = &p.bgra[(static_cast<size_t>(y) * width + x) * 4];
      px[0] = static_cast<uint8_t>(std::clamp(b * k, 0.0, 1.0) * 255.0 + 0.5);
      px[1] = static_cast<uint8_t>(std::clamp(g * k, 0.0, 1.0) * 255.0 + 0.5);
      px[2] = static_cast<uint8_t>(std::clamp(r * k, 0.0, 1.0) * 255.0 + 0.5);
      px[3] = 255;
    }
  }
  return p;
}

// A BGRA pixel buffer of the picture, rows padded to 64 bytes.
cv::CVPixelBufferRef BgraBufferOf(const gputest::Picture& picture) {
  cv::CVPixelBufferAttributes a;
  a.width = picture.width;
  a.height = picture.height;
  a.pixelFormat = cv::kCVPixelFormatType_32BGRA;
  a.bytesPerRowAlignment = 64;
  cv::CVPixelBufferRef buffer;
  if (cv::CVPixelBufferCreate(a, &buffer) != cv::kCVReturnSuccess) return buffer;
  cv::CVPixelBufferLockBaseAddress(buffer, 0);
  uint8_t* base = cv::CVPixelBufferGetBaseAddress(buffer);
  const size_t pitch = cv::CVPixelBufferGetBytesPerRow(buffer);
  for (int y = 0; y < picture.height; ++y) {
    std::copy_n(picture.at(0, y), static_cast<size_t>(picture.width) * 4, base + y * pitch);
  }
  cv::CVPixelBufferUnlockBaseAddress(buffer, 0);
  return buffer;
}

struct PlanePsnrs {
  double y = 0, u = 0, v = 0;
};

PlanePsnrs Compare(const YuvPlanes& a, const YuvPlanes& b) {
  PlanePsnrs p;
  p.y = gputest::PlanePsnr(a.y, b.y);
  std::vector<uint8_t> ua, va, ub, vb;
  SplitChroma(a, &ua, &va);
  SplitChroma(b, &ub, &vb);
  p.u = gputest::PlanePsnr(ua, ub);
  p.v = gputest::PlanePsnr(va, vb);
  return p;
}

class PreprocessCpuPathTest : public gputest::FramebufferPathsTest {
 protected:
  struct Path {
    std::shared_ptr<ZVCVideoPreprocessorEx> pipeline = ZVCVideoPreprocessorEx::create();
    std::shared_ptr<EncodeRecorder> recorder = std::make_shared<EncodeRecorder>();
    Path() { pipeline->setDelegate(recorder); }
  };

  // Sends `planes` as a frame through `path`; the encode picture, or an
  // empty one when none came.
  YuvPlanes Send(Path& path, const YuvPlanes& planes, bool videoRange, const FrameSetup& setup,
                 int64_t outputFormat) {
    return Send(path, gputest::PixelBufferFromPlanes(planes, 64, videoRange), setup, outputFormat);
  }
  YuvPlanes Send(Path& path, const cv::CVPixelBufferRef& buffer, const FrameSetup& setup, int64_t outputFormat) {
    const cv::CMSampleBufferRef sample = gputest::SampleForPixelBuffer(buffer, cv::CMTimeMake(pts_++, 30));
    auto frame = std::make_shared<ZVSVFrame>();
    frame->setSampleBuffer(sample);
    frame->setEncodeSize(cv::CGSize{setup.encodeWidth, setup.encodeHeight});
    frame->setMirror(setup.mirror);
    frame->setAngle(setup.angle);
    frame->setGravityAngel(setup.face);
    frame->setCropRect(setup.crop);
    frame->setIsCustomData(true);
    const int encodesBefore = path.recorder->encodes;
    EXPECT_EQ(path.pipeline->processFrame(frame, outputFormat), 0);
    if (path.recorder->encodes != encodesBefore + 1) return {};
    return gputest::PlanesFromPixelBuffer(cv::CMSampleBufferGetImageBuffer(path.recorder->encoded),
                                          static_cast<int>(outputFormat));
  }

  bool OnCpu(Path& path) {
    bool cpu = false;
    path.pipeline->runSynchronouslyOnVideoProcessingQueue([&] { cpu = path.pipeline->encodesOnCpu(); });
    return cpu;
  }

  int64_t pts_ = 0;
};

// The same frames through the CPU path and the GPU chain: the same cut,
// turn, mirror, size and levels (Y/U/V PSNR >= 40 dB between the two).
// (Sharp chroma edges differ more, next to the edge only: see
// SharpColourEdgesDifferOnlyNextToTheEdge; the edge test below holds the
// CPU path to the input itself.)
TEST_P(PreprocessCpuPathTest, GivesTheGpuChainsPictures) {
  const struct {
    const char* name;
    int width, height, dataType;
    bool videoRange;
    FrameSetup setup;
    int64_t outputFormat;
  } cases[] = {
      {"same size NV12 to I420", 640, 360, 1, false, Frame(0, 0, false), 2},
      {"720p down to 360p, NV12", 1280, 720, 1, false, Frame(0, 0, false), 1},
      {"mirrored video-range I420", 640, 360, 2, true, Frame(0, 0, true), 2},
      {"video-range NV12 cut to 4:3", 1280, 720, 1, true, Frame(0, 0, false, 480, 360), 2},
      {"368 rows cut to 360", 640, 368, 1, false, Frame(0, 0, false, 640, 360, cv::CGRectMake(0, 4, 640, 360)), 2},
      {"upright from a quarter turn", 640, 360, 1, false, Frame(1, 0, false, 360, 640), 2},
      {"quarter turn mirrored, encoded turned", 1280, 720, 2, false, Frame(1, 1, true, 640, 360), 1},
      {"half turn mirrored, scaled", 1280, 720, 1, false, Frame(2, 2, true, 640, 360), 2},
      {"three quarter turns", 640, 360, 2, false, Frame(3, 0, false, 360, 640), 1},
      {"BGRA same size", 640, 360, 3, false, Frame(0, 0, false), 2},
      {"BGRA 720p mirrored down to 360p", 1280, 720, 3, false, Frame(0, 0, true), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const gputest::Picture picture = CameraLike(c.width, c.height);
    const cv::CVPixelBufferRef buffer =
        c.dataType == 3 ? BgraBufferOf(picture)
                        : gputest::PixelBufferFromPlanes(gputest::PlanesFromPicture(picture, c.dataType), 64,
                                                         c.videoRange);
    Path cpu, gpu;
    gpu.pipeline->setCpuEncodeAllowed(false);
    const YuvPlanes fromCpu = Send(cpu, buffer, c.setup, c.outputFormat);
    const YuvPlanes fromGpu = Send(gpu, buffer, c.setup, c.outputFormat);
    EXPECT_TRUE(OnCpu(cpu));
    EXPECT_FALSE(OnCpu(gpu));
    ASSERT_FALSE(fromCpu.y.empty());
    ASSERT_EQ(fromCpu.width, fromGpu.width);
    ASSERT_EQ(fromCpu.height, fromGpu.height);
    const PlanePsnrs psnr = Compare(fromCpu, fromGpu);
    EXPECT_GE(psnr.y, 40.0);
    EXPECT_GE(psnr.u, 40.0);
    EXPECT_GE(psnr.v, 40.0);
    // No preview wanted and no render branch: the GPU did nothing.
    EXPECT_EQ(cpu.recorder->hooks, 0);
  }
}

// Sharp colour edges through the CPU path keep their levels and their
// place, from either range, into either layout; a mirrored picture is the
// input's columns reversed.
TEST_P(PreprocessCpuPathTest, ColourEdgesComeBackAsSent) {
  for (const int dataType : {1, 2}) {
    for (const bool videoRange : {false, true}) {
      for (const int64_t outputFormat : {1, 2}) {
        SCOPED_TRACE(std::to_string(dataType) + (videoRange ? " video range to " : " full range to ") +
                     std::to_string(outputFormat));
        const YuvPlanes sent = gputest::EdgePlanes(320, 240, dataType, videoRange);
        YuvPlanes expected = gputest::EdgePlanes(320, 240, static_cast<int>(outputFormat), false);
        Path path;
        const YuvPlanes back = Send(path, sent, videoRange, Frame(0, 0, false, 320, 240), outputFormat);
        ASSERT_EQ(back.y.size(), expected.y.size());
        PlanePsnrs psnr = Compare(expected, back);
        EXPECT_GE(psnr.y, 45.0);
        EXPECT_GE(psnr.u, 40.0);
        EXPECT_GE(psnr.v, 40.0);
        if (!videoRange) {
          EXPECT_EQ(gputest::MaxPlaneDifference(expected, back), 0);
        }

        const YuvPlanes mirrored = Send(path, sent, videoRange, Frame(0, 0, true, 320, 240), outputFormat);
        ASSERT_EQ(mirrored.y.size(), expected.y.size());
        // Mirror the expectation: luma per pixel, chroma per 2 x 2 block.
        YuvPlanes flipped = expected;
        for (int row = 0; row < 240; ++row) {
          for (int x = 0; x < 320; ++x) flipped.y[row * 320 + x] = expected.y[row * 320 + 319 - x];
        }
        for (int row = 0; row < 120; ++row) {
          for (int x = 0; x < 160; ++x) {
            if (outputFormat == 1) {
              flipped.uv[row * 320 + 2 * x] = expected.uv[row * 320 + 2 * (159 - x)];
              flipped.uv[row * 320 + 2 * x + 1] = expected.uv[row * 320 + 2 * (159 - x) + 1];
            } else {
              flipped.u[row * 160 + x] = expected.u[row * 160 + 159 - x];
              flipped.v[row * 160 + x] = expected.v[row * 160 + 159 - x];
            }
          }
        }
        psnr = Compare(flipped, mirrored);
        EXPECT_GE(psnr.y, 45.0);
        EXPECT_GE(psnr.u, 40.0);
        EXPECT_GE(psnr.v, 40.0);
      }
    }
  }
}

// Sharp colour edges through both paths, as sent and scaled down: the two
// agree everywhere but in the chroma row or column on each side of an edge,
// where the GPU chain's chroma textures are read with linear filtering (the
// textures' default) and so carry a share of the neighbouring block's colour
// that the CPU path does not. That share stays small: an eighth of the step
// on each side at the same size, and less once scaled, where both paths
// blend. A chroma
// shift or a wider filter would move whole rows and blocks away from the
// edge, which this catches.
TEST_P(PreprocessCpuPathTest, SharpColourEdgesDifferOnlyNextToTheEdge) {
  const struct {
    const char* name;
    int width, height, dataType;
    int64_t outputFormat;
  } cases[] = {
      {"same size NV12 to I420", 640, 360, 1, 2},
      {"same size I420 to NV12", 640, 360, 2, 1},
      {"720p NV12 down to 360p", 1280, 720, 1, 1},
      {"720p I420 down to 360p", 1280, 720, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const YuvPlanes sent = gputest::EdgePlanes(c.width, c.height, c.dataType, false);
    const cv::CVPixelBufferRef buffer = gputest::PixelBufferFromPlanes(sent, 64, false);
    Path cpu, gpu;
    gpu.pipeline->setCpuEncodeAllowed(false);
    const YuvPlanes fromCpu = Send(cpu, buffer, Frame(0, 0, false), c.outputFormat);
    const YuvPlanes fromGpu = Send(gpu, buffer, Frame(0, 0, false), c.outputFormat);
    ASSERT_EQ(fromCpu.width, 640);
    ASSERT_EQ(fromGpu.width, 640);
    ASSERT_EQ(fromGpu.height, 360);
    EXPECT_GE(Compare(fromCpu, fromGpu).y, 50.0);
    std::vector<uint8_t> cpuPlanes[2], gpuPlanes[2];
    SplitChroma(fromCpu, &cpuPlanes[0], &cpuPlanes[1]);
    SplitChroma(fromGpu, &gpuPlanes[0], &gpuPlanes[1]);
    for (int plane = 0; plane < 2; ++plane) {
      ASSERT_EQ(cpuPlanes[plane].size(), 320u * 180u);
      ASSERT_EQ(gpuPlanes[plane].size(), 320u * 180u);
      int awayFromEdges = 0, nextToEdges = 0;
      for (int row = 0; row < 180; ++row) {
        for (int x = 0; x < 320; ++x) {
          const int difference = std::abs(cpuPlanes[plane][row * 320 + x] - gpuPlanes[plane][row * 320 + x]);
          const bool nextToEdge = row == 89 || row == 90 || x == 159 || x == 160;
          int& worst = nextToEdge ? nextToEdges : awayFromEdges;
          worst = std::max(worst, difference);
        }
      }
      EXPECT_LE(awayFromEdges, 1) << "plane " << plane;
      // An eighth of each step a block borders: at most a quarter of the
      // largest step (80) where two edges meet.
      EXPECT_LE(nextToEdges, 20) << "plane " << plane;
    }
  }
}

// An effect switched on moves the next frame to the GPU chain and off moves
// it back; every frame gives exactly one encode picture, and a preview that
// wants the texture still gets it while the encode picture is made on the
// CPU.
TEST_P(PreprocessCpuPathTest, EffectsSwitchPathsMidStream) {
  const YuvPlanes planes = gputest::PlanesFromPicture(gputest::ColourBarsAndGradient(640, 360, 1), 1);
  for (const bool preview : {false, true}) {
    SCOPED_TRACE(preview ? "preview" : "no preview");
    Path path;
    path.recorder->preview = preview;
    const FrameSetup setup;
    std::vector<bool> onCpu;
    YuvPlanes plain, beautified;
    auto send = [&](YuvPlanes* keep) {
      const YuvPlanes out = Send(path, planes, false, setup, 2);
      EXPECT_FALSE(out.y.empty());
      if (keep) *keep = out;
      onCpu.push_back(OnCpu(path));
    };
    send(&plain);
    send(nullptr);
    path.pipeline->setBeautyStyle(0);
    path.pipeline->setBeautyLevel(0.9f);
    send(nullptr);
    send(&beautified);
    path.pipeline->setBeautyLevel(0);
    send(nullptr);
    path.pipeline->setGausBlurLevel(4);
    send(nullptr);
    path.pipeline->setGausBlurLevel(0);
    const YuvPlanes last = Send(path, planes, false, setup, 2);
    onCpu.push_back(OnCpu(path));
    EXPECT_EQ(onCpu, (std::vector<bool>{true, true, false, false, true, false, true}));
    EXPECT_EQ(path.recorder->encodes, 7);
    // The GPU ran for the beauty and blur frames, and for every frame when
    // the preview wants its texture.
    EXPECT_EQ(path.recorder->hooks, preview ? 7 : 3);
    // Beauty changed the picture; with it off again the picture is back.
    EXPECT_LT(Compare(plain, beautified).y, 40.0);
    EXPECT_EQ(gputest::MaxPlaneDifference(plain, last), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(BothFramebufferPaths, PreprocessCpuPathTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Fast" : "Plain"; });

// The cut the CPU makes for crop-stage settings, against the crop filter's
// own texture mapping: a region past an edge stays on the GPU.
TEST(CpuPreprocessPlanTest, ComposesTheTwoCropStages) {
  ZVCGeometryInput in;
  in.cropRect = cv::CGRectMake(0, 0, 1280, 720);
  in.outputSize = {640, 360};
  ZVCGeometry g = ZVCPreprocessorGeometry::compute(in);
  ZVCCpuPlan plan;
  ASSERT_TRUE(ZVCCpuPreprocess::plan({1280, 720}, g.inputCrop, g.outputCrop, &plan));
  EXPECT_EQ(plan, (ZVCCpuPlan{0, 0, 1280, 720, 640, 360, false, false, false, 640, 360}));

  // 4:3 out of 16:9: the centre 960 columns.
  in.outputSize = {480, 360};
  g = ZVCPreprocessorGeometry::compute(in);
  ASSERT_TRUE(ZVCCpuPreprocess::plan({1280, 720}, g.inputCrop, g.outputCrop, &plan));
  EXPECT_EQ(plan.x, 160);
  EXPECT_EQ(plan.width, 960);
  EXPECT_EQ(plan.height, 720);

  // A quarter turn up: a portrait output from columns of the input.
  in.outputSize = {360, 640};
  in.faceOrientation = 1;
  in.rotateAngle = 1;
  g = ZVCPreprocessorGeometry::compute(in);
  ASSERT_TRUE(ZVCCpuPreprocess::plan({1280, 720}, g.inputCrop, g.outputCrop, &plan));
  EXPECT_TRUE(plan.transpose);
  EXPECT_EQ(plan.outputWidth, 360);
  EXPECT_EQ(plan.outputHeight, 640);

  // A region reaching past the right edge: the GPU repeats the edge pixels.
  ZVCCropSettings past = g.inputCrop;
  past.angle = kZVCNoRotation;
  past.region = cv::CGRectMake(640, 0, 1280, 720);
  ZVCCropSettings plain = g.outputCrop;
  plain.angle = kZVCNoRotation;
  plain.region = cv::CGRectMake(0, 0, 1280, 720);
  plain.outputSize = {640, 360};
  EXPECT_FALSE(ZVCCpuPreprocess::plan({1280, 720}, past, plain, &plan));
}

}  // namespace
}  // namespace zvmorvik
