// The beauty parameter record (defaults, which settings call for the
// face-effects stage, copied strings), the once-only report flags under
// racing threads, and the two placeholder stages: the green-screen stage
// passes the picture through whatever it holds, the face-effects stage stays
// disabled whatever it is told.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gpu_test_util.h"
#include "video/capture/gpu/zvc_green_screen_filter.h"
#include "video/capture/gpu/zvc_quenda_filter.h"
#include "platform/bitmap_image.h"
#include "video/capture/zvc_beauty_params.h"
#include "video/codec/zvc_video_utils.h"

namespace zvmorvik {
namespace {

namespace cv = kivo::platform;
using gputest::BytesInput;
using gputest::Picture;

// Both image pointers start null and both paths empty, so a record that nobody has filled in does
// not call for the face-effects stage.
TEST(BeautyParamsTest, NewRecordIsEmpty) {
  ZVCBeautyParams params;
  EXPECT_FALSE(params.enableSharpnessEnhancement());
  EXPECT_FALSE(params.motionMuted());
  EXPECT_EQ(params.beautyLevel(), 0.0f);
  EXPECT_EQ(params.leftFilterStrength(), 0.0f);
  EXPECT_EQ(params.leftFilterRatio(), 0.0f);
  EXPECT_TRUE(params.templatePath().empty());
  EXPECT_TRUE(params.greenScreenFile().empty());
  EXPECT_EQ(params.leftFilter(), nullptr);
  EXPECT_EQ(params.rightFilter(), nullptr);
  EXPECT_FALSE(params.needsQuenda());
}

TEST(BeautyParamsTest, OnlyShapingLevelsAndTemplatesNeedTheFaceEffectsStage) {
  using Set = std::function<void(ZVCBeautyParams&)>;
  const struct {
    const char* name;
    Set set;
    // Expected needsQuenda() after the setter has run. The lips row uses -0.2, so a level counts
    // when it differs from 0, not only when it is positive.
    bool needs;
  } cases[] = {
      {"chin 0.1", [](ZVCBeautyParams& p) { p.setChinLevel(0.1f); }, true},
      {"eye scale", [](ZVCBeautyParams& p) { p.setEyeScaleLevel(0.9f); }, true},
      {"lips thickness", [](ZVCBeautyParams& p) { p.setLipsThicknessLevel(-0.2f); }, true},
      {"thin shoulder", [](ZVCBeautyParams& p) { p.setThinShoulderLevel(0.3f); }, true},
      {"long leg", [](ZVCBeautyParams& p) { p.setLongLegLevel(1.0f); }, true},
      {"template", [](ZVCBeautyParams& p) { p.setTemplatePath("/tmp/motion"); }, true},
      {"beauty only", [](ZVCBeautyParams& p) { p.setBeautyLevel(0.5f); }, false},
      {"white and ruddy", [](ZVCBeautyParams& p) {
         p.setWhiteLevel(0.5f);
         p.setRuddyLevel(0.5f);
       }, false},
      {"colour filter", [](ZVCBeautyParams& p) {
         p.setLeftFilter(kivo::platform::BitmapImage::create(1, 1));
         p.setLeftFilterStrength(0.7f);
       }, false},
      {"green screen", [](ZVCBeautyParams& p) { p.setGreenScreenFile("/tmp/bg.png"); }, false},
      {"shaping back to 0", [](ZVCBeautyParams& p) {
         // The answer follows the current values, not the fact that a setter was called: 0.4
         // followed by 0 needs no stage.
         p.setFaceSlimLevel(0.4f);
         p.setFaceSlimLevel(0.0f);
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each row, otherwise a shaping level from an earlier row would keep
    // needsQuenda() true.
    ZVCBeautyParams params;
    c.set(params);
    EXPECT_EQ(params.needsQuenda(), c.needs);
  }
}

TEST(BeautyParamsTest, StringsAreCopiedAndImagesShared) {
  ZVCBeautyParams params;
  std::string file = "/data/green.mp4";
  params.setGreenScreenFile(file);
  // Changing the caller's string after the call shows that the record holds its own characters.
  file[1] = 'X';
  file += ".bak";
  EXPECT_EQ(params.greenScreenFile(), "/data/green.mp4");

  auto image = kivo::platform::BitmapImage::create(2, 2);
  params.setLeftFilter(image);
  ZVCBeautyParams copy = params;
  // Copying a record copies the pointer, so both records refer to the same image, while the levels
  // are separate: 0.3 set in the copy leaves 0 in the source.
  EXPECT_EQ(copy.leftFilter(), image);
  copy.setBeautyLevel(0.3f);
  EXPECT_EQ(params.beautyLevel(), 0.0f);
}

TEST(BeautyReportFlagsTest, EachFlagIsSetOnceAcrossRacingThreads) {
  ZVCBeautyReportFlags flags;
  EXPECT_FALSE(flags.beautyLevel());
  EXPECT_FALSE(flags.thinShoulderLevel());
  // Eight threads each try to report the first non-zero beauty level.
  std::atomic<int> reports{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) {
        // The exchange returns the earlier value and sets the flag in one step. Of the 8000 calls
        // only the first to arrive sees false, so one report is counted. A separate read and write
        // would let two threads both see false.
        if (!flags.exchangeBeautyLevel(true)) ++reports;
      }
    });
  }
  // All threads must have finished before the count is read, and they refer to flags and reports
  // on this stack frame.
  for (auto& t : threads) t.join();
  EXPECT_EQ(reports.load(), 1);
  EXPECT_TRUE(flags.beautyLevel());
  // Flags are independent of each other.
  EXPECT_FALSE(flags.whiteLevel());
  flags.setChinLevel(true);
  EXPECT_TRUE(flags.chinLevel());
  EXPECT_FALSE(flags.templatePath());
  // Clearing a flag arms it again: the next exchange returns false, as on first use.
  flags.setChinLevel(false);
  EXPECT_FALSE(flags.exchangeChinLevel(true));
}

class PlaceholderStageTest : public ::testing::Test {
 protected:
  // The renderer is chosen before a test creates its first filter, and the shared context is
  // destroyed afterwards, so no GPU state passes from one test to the next.
  void SetUp() override { gputest::UseSoftwareRenderer(); }
  void TearDown() override { ZVCContext::destroySharedImageProcessingContext(); }
};

TEST_F(PlaceholderStageTest, GreenScreenPassesThePictureThroughWhateverItHolds) {
  const Picture picture = gputest::ColourBarsAndGradient(96, 64, 3);
  auto green = std::make_shared<ZVCGreenScreenFilter>("/tmp/background.png");
  EXPECT_TRUE(green->greenPath().empty());  // the path given at creation is not kept
  EXPECT_FALSE(green->mirror());
  EXPECT_EQ(green->fillMode(), 0);
  BytesInput source;
  source.addTarget(green);
  const struct {
    bool mirror;
    int64_t fillMode;
    const char* path;
  } settings[] = {{false, 0, ""}, {true, 2, "/tmp/background.png"}, {true, -1, "/x"}};
  // The frame number rises across the settings, giving times of 1/30, 2/30 and 3/30 second, so
  // each picture is later than the one before.
  int frame = 1;
  for (const auto& s : settings) {
    green->setMirror(s.mirror);
    green->setFillMode(s.fillMode);
    green->setGreenPath(s.path);
    EXPECT_EQ(green->greenPath(), s.path);
    source.processPicture(picture, cv::CMTimeMake(frame++, 30));
    // The match must be exact for every setting, including a negative fill mode and a path that is
    // set.
    EXPECT_EQ(gputest::MaxDifference(gputest::ReadBack(green->framebufferForOutput()), picture), 0);
  }
  source.removeAllTargets();
}

// The class can be created without overriding anything, so the delegate interface has no pure
// virtual functions.
class FacePointsListener : public ZVCQuendaFilterDelegate {};

TEST_F(PlaceholderStageTest, FaceEffectsStageStaysDisabledAndDrawsNothingOfItsOwn) {
  auto quenda = std::make_shared<ZVCQuendaFilter>();
  EXPECT_FALSE(quenda->isEnable());
  auto params = std::make_shared<ZVCBeautyParams>();
  // A chin level of 0.1 makes needsQuenda() true for this record, so setParams below hands over
  // settings that do ask for the stage, and it must still stay disabled.
  params->setChinLevel(0.1f);
  // The setters run in order on one object and their effects add up. The check after each one
  // catches a setter that enables the stage even if a later one would disable it again.
  const std::function<void()> setters[] = {
      [&] { quenda->setMotionTemplate("/tmp/template"); },
      [&] { quenda->setFaceSlimLevel(0.5f); },
      [&] { quenda->setEyeScaleLevel(0.5f); },
      [&] { quenda->setFaceBeautyLevel(0.5f); },
      [&] { quenda->setFaceVLevel(0.5f); },
      [&] { quenda->setChinLevel(0.5f); },
      [&] { quenda->setFaceShortLevel(0.5f); },
      [&] { quenda->setNoseSlimLevel(0.5f); },
      [&] { quenda->setBeautyLevel(0.5f); },
      [&] { quenda->setParams(params); },
      [&] { quenda->quendaFinish(); },
      [&] { quenda->setBeautyDisabled(true); },
      [&] { quenda->setMotionMute(true); },
      [&] { quenda->setOutputAngle(3); },
  };
  for (const auto& set : setters) {
    set();
    EXPECT_FALSE(quenda->isEnable());
  }
  // The plain settings are still stored and can be read back. Only the enabled state ignores them.
  EXPECT_EQ(quenda->params(), params);
  EXPECT_TRUE(quenda->beautyDisabled());
  EXPECT_TRUE(quenda->motionMute());
  EXPECT_EQ(quenda->outputAngle(), 3u);

  // Listeners are held weakly.
  auto listener = std::make_shared<FacePointsListener>();
  quenda->setDelegate(listener);
  EXPECT_EQ(quenda->delegate(), listener);
  // This drops the only owning reference. The stage does not keep the listener alive, so
  // delegate() then returns null instead of a dangling pointer.
  listener.reset();
  EXPECT_EQ(quenda->delegate(), nullptr);

  const Picture picture = gputest::ColourBarsAndGradient(64, 48, 5);
  BytesInput source;
  source.addTarget(quenda);
  source.processPicture(picture, cv::CMTimeMake(1, 30));
  // The stage still hands the picture on unchanged after all the levels set above, so the filters
  // behind it keep receiving frames.
  EXPECT_EQ(gputest::MaxDifference(gputest::ReadBack(quenda->framebufferForOutput()), picture), 0);
  source.removeAllTargets();
}

}  // namespace
}  // namespace zvmorvik
