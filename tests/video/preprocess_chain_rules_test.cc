// The preprocessing chain's link order and rebuild rules: which stages the
// effect settings put into the chain, when the chain is relinked, and that
// every present stage draws once per picture.
#include <gtest/gtest.h>

#include "effect_test_util.h"
#include "preprocess_effects_fixture.h"
#include "support/log_lines.h"
#include "video/capture/gpu/zvc_marlo_filter.h"
#include "video/capture/gpu/zvc_smooth_beautify_filter.h"
#include "video/capture/gpu/zvc_soft_beautify_filter.h"

namespace zvmorvik {
namespace {

namespace cv = kivo::platform;
using gputest::PreprocessEffectsTest;

// The form Chain() is compared in: ">" joins a stage to the one it feeds, and a fork is written
// {first|second} in link order. Tests that switch their effects off again compare with this
// string, so a stage that stayed linked but idle would fail them.
constexpr char kPermanent[] = "yuvInput>inputCropFilter>outputCropFilter>yuvOutput";

std::shared_ptr<const cv::BitmapImage> IdentityTable() { return gputest::LookupImage(gputest::IdentityColour); }

TEST_F(PreprocessEffectsTest, NoEffectIsTheFourPermanentStagesPlusTheRenderBranch) {
  ASSERT_EQ(Process(), 0);
  EXPECT_EQ(Chain(), kPermanent);
  // A non-zero format adds the render branch, which must come before the encode branch at the
  // fork, so swapping the two links breaks the comparison below.
  pipeline_->setCustomRenderOutputFormat(1);
  ASSERT_EQ(Process(), 0);
  EXPECT_EQ(Chain(), "yuvInput>inputCropFilter>{renderOutputCropFilter>renderYuvOutput|outputCropFilter>yuvOutput}");
}

TEST_F(PreprocessEffectsTest, BeautyStageComesAndGoesWithTheLevels) {
  ASSERT_EQ(Process(), 0);
  pipeline_->setBeautyLevel(0.5f);
  ASSERT_EQ(Process(), 0);
  EXPECT_EQ(Chain(), "yuvInput>beautyFilter>inputCropFilter>outputCropFilter>yuvOutput");
  std::shared_ptr<ZVCBeautifyFilter> first;
  // The stage is read on the processing queue. Holding the shared pointer keeps this object alive,
  // so the later identity check cannot be met by a new stage at a reused address.
  runZVCSynchronouslyOnVideoProcessingQueue([&] { first = pipeline_->beautyFilter(); });
  // No style has been set in this test, so this pins the default one.
  EXPECT_NE(dynamic_cast<ZVCSmoothBeautifyFilter*>(first.get()), nullptr);

  // Another non-zero level asks for no rebuild.
  pipeline_->setBeautyLevel(0.7f);
  // The flag has to be read before the next Process(), because the frame that relinks the chain
  // also clears it.
  Drain();
  EXPECT_FALSE(pipeline_->isFilterChanged());
  ASSERT_EQ(Process(), 0);
  runZVCSynchronouslyOnVideoProcessingQueue([&] { EXPECT_EQ(pipeline_->beautyFilter(), first); });

  // Whiteness alone keeps the stage; all three at 0 remove it.
  pipeline_->setWhitenessLevel(0.4f);
  // Whiteness goes up before beauty goes to 0, so the three levels are never all 0 in between. The
  // other order would pass through the state that removes the stage.
  pipeline_->setBeautyLevel(0);
  Drain();
  EXPECT_FALSE(pipeline_->isFilterChanged());
  pipeline_->setWhitenessLevel(0);
  pipeline_->setRuddinessLevel(0);
  ASSERT_EQ(Process(), 0);
  EXPECT_EQ(Chain(), kPermanent);
}

TEST_F(PreprocessEffectsTest, StyleAndSharpnessReplaceTheStageOnlyWhileBeautyIsOn) {
  kivo::test::ScopedLogLines logs;
  // Style changes while beauty is off link nothing.
  pipeline_->setBeautyStyle(1);
  ASSERT_EQ(Process(), 0);
  EXPECT_EQ(Chain(), kPermanent);

  // Style 1 was chosen while beauty was off. It is remembered, and decides the class of the stage
  // made once the level rises.
  pipeline_->setBeautyLevel(0.5f);
  ASSERT_EQ(Process(), 0);
  std::shared_ptr<ZVCBeautifyFilter> soft;
  runZVCSynchronouslyOnVideoProcessingQueue([&] { soft = pipeline_->beautyFilter(); });
  EXPECT_NE(dynamic_cast<ZVCSoftBeautifyFilter*>(soft.get()), nullptr);

  pipeline_->setBeautyStyle(2);
  ASSERT_EQ(Process(), 0);
  std::shared_ptr<ZVCBeautifyFilter> marlo;
  runZVCSynchronouslyOnVideoProcessingQueue([&] { marlo = pipeline_->beautyFilter(); });
  EXPECT_NE(dynamic_cast<ZVCMarloFilter*>(marlo.get()), nullptr);

  // A sharpness toggle remakes the stage of the same style.
  pipeline_->enableSharpnessEnhancement(true);
  ASSERT_EQ(Process(), 0);
  // The old stage is still held in marlo, so a different pointer proves a new object, and the cast
  // proves the style stayed the same.
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    EXPECT_NE(pipeline_->beautyFilter(), marlo);
    EXPECT_NE(dynamic_cast<ZVCMarloFilter*>(pipeline_->beautyFilter().get()), nullptr);
  });
  // The same value again asks for nothing.
  pipeline_->enableSharpnessEnhancement(true);
  Drain();
  EXPECT_FALSE(pipeline_->isFilterChanged());

  // An unknown style keeps the stage that exists.
  pipeline_->setBeautyStyle(7);
  ASSERT_EQ(Process(), 0);
  EXPECT_EQ(Chain(), "yuvInput>beautyFilter>inputCropFilter>outputCropFilter>yuvOutput");
  // The stage made for style 2 stays linked, so the unknown style has not been reported yet.
  EXPECT_EQ(logs.Count("is unknown"), 0u);

  // With no stage yet, an unknown style links nothing and logs once.
  pipeline_->setBeautyLevel(0);
  // Level 0 first removes the kept stage. Only then does the next non-zero level have to make one
  // for style 7.
  ASSERT_EQ(Process(), 0);
  pipeline_->setBeautyLevel(0.5f);
  ASSERT_EQ(Process(), 0);
  EXPECT_EQ(Chain(), kPermanent);
  pipeline_->setBeautyLevel(0);
  ASSERT_EQ(Process(), 0);
  pipeline_->setBeautyLevel(0.6f);
  ASSERT_EQ(Process(), 0);
  EXPECT_EQ(Chain(), kPermanent);
  // Two attempts were made, at levels 0.5 and 0.6, and both frames still returned 0, but the
  // message appears once.
  EXPECT_EQ(logs.Count("beauty style 7 is unknown"), 1u);
}

TEST_F(PreprocessEffectsTest, EveryStageDrawsOncePerPictureWhileBlurAndLookupComeAndGo) {
  pipeline_->setCustomRenderOutputFormat(2);
  // Blur links after the input crop and ahead of the fork, so one blur pass serves both the render
  // and the encode branch.
  pipeline_->setGausBlurLevel(2);
  ASSERT_EQ(Process(), 0);
  EXPECT_EQ(Chain(),
            "yuvInput>inputCropFilter>gausFilter>{renderOutputCropFilter>renderYuvOutput|outputCropFilter>yuvOutput}");
  pipeline_->setFilterUIImage(IdentityTable());
  pipeline_->setFilterStrength(0.7f);
  ASSERT_EQ(Process(), 0);
  EXPECT_EQ(Chain(), "yuvInput>inputCropFilter>gausFilter>filterFilter>"
                     "{renderOutputCropFilter>renderYuvOutput|outputCropFilter>yuvOutput}");
  std::shared_ptr<ZVCGaussianBlurFilter> blur;
  runZVCSynchronouslyOnVideoProcessingQueue([&] { blur = pipeline_->gausFilter(); });

  // Attaching the counters restarts the counts and the event list is cleared, so only the three
  // pictures sent here are measured. A failed ASSERT in the lambda leaves the lambda, not the
  // test.
  auto expectOncePerPicture = [&](const std::vector<std::string>& stages) {
    AttachCounters();
    delegate_->events.clear();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Process(gputest::ColourBarsAndGradient(1280, 720, i)), 0);
    for (const auto& stage : stages) EXPECT_EQ(Frames(stage), 3) << stage;
    // For each picture the hook comes first, then the render output, then the encode output,
    // matching the link order at the fork.
    EXPECT_EQ(delegate_->events, (std::vector<std::string>{"hook", "render", "encode", "hook", "render", "encode",
                                                            "hook", "render", "encode"}));
  };
  expectOncePerPicture({"inputCropFilter", "gausFilter", "filterFilter", "renderOutputCropFilter", "outputCropFilter"});

  pipeline_->setGausBlurLevel(0);
  ASSERT_EQ(Process(), 0);
  EXPECT_EQ(Chain(), "yuvInput>inputCropFilter>filterFilter>"
                     "{renderOutputCropFilter>renderYuvOutput|outputCropFilter>yuvOutput}");
  expectOncePerPicture({"inputCropFilter", "filterFilter", "renderOutputCropFilter", "outputCropFilter"});
  // The same stage counted 3 in the first run. After the counters restart it stays at 0, which
  // shows that an unlinked blur is not drawn.
  EXPECT_EQ(Frames("gausFilter"), 0);
  // The blur stage is kept for the pipeline's life.
  runZVCSynchronouslyOnVideoProcessingQueue([&] { EXPECT_EQ(pipeline_->gausFilter(), blur); });

  // Everything off: back to the permanent stages within one frame.
  pipeline_->setFilterUIImage(nullptr);
  // Lookup and render branch are both dropped before a single Process(), so one relink has to take
  // in both changes.
  pipeline_->setCustomRenderOutputFormat(0);
  ASSERT_EQ(Process(), 0);
  EXPECT_EQ(Chain(), kPermanent);
}

TEST_F(PreprocessEffectsTest, CustomProcessCodesPickTheStage) {
  pipeline_->setCustomProcessFormat(2);
  ASSERT_EQ(Process(), 0);
  EXPECT_EQ(Chain(), "yuvInput>inputCropFilter>customProcessFilter>outputCropFilter>yuvOutput");
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    EXPECT_NE(dynamic_cast<ZVCCustomProcessYuvFilter*>(pipeline_->customProcessFilter().output.get()), nullptr);
  });
  pipeline_->setCustomProcessFormat(2);
  Drain();
  EXPECT_FALSE(pipeline_->isFilterChanged());
  // Code 5 picks no stage, and the one made for code 2 is released as well as unlinked.
  pipeline_->setCustomProcessFormat(5);
  ASSERT_EQ(Process(), 0);
  EXPECT_EQ(Chain(), kPermanent);
  runZVCSynchronouslyOnVideoProcessingQueue([&] { EXPECT_FALSE(pipeline_->customProcessFilter()); });
}

TEST_F(PreprocessEffectsTest, WatermarkImageReplacesTheViewAndANewRectangleOnlyUpdates) {
  auto view = std::make_shared<cv::BitmapView>(cv::CGRectMake(0, 0, 16, 16));
  pipeline_->setWaterMark(view);
  ASSERT_EQ(Process(), 0);
  EXPECT_EQ(Chain(), "yuvInput>inputCropFilter>waterFilter>outputCropFilter>yuvOutput");
  auto mark = std::make_shared<cv::BitmapImage>();
  // Four bytes per pixel: 8 pixels give 32 bytes per row, and 8 rows give 256 bytes in all.
  mark->width = mark->height = 8;
  mark->bytesPerRow = 32;
  mark->pixels.assign(8 * 8 * 4, 200);
  // Going from view to image does not alter the stage order, so the rebuild flag is checked
  // instead of the chain text.
  pipeline_->setWaterMarkImage(mark, cv::CGRectMake(0, 0, 8, 8));
  Drain();
  EXPECT_TRUE(pipeline_->isFilterChanged());
  ASSERT_EQ(Process(), 0);
  // Same image, with only its origin moved from (0, 0) to (4, 4), so the linked stage can take the
  // rectangle without a relink.
  pipeline_->setWaterMarkImage(mark, cv::CGRectMake(4, 4, 8, 8));
  Drain();
  EXPECT_FALSE(pipeline_->isFilterChanged());
  // Clearing the image does not bring back the view set at the start, since the image had replaced
  // it.
  pipeline_->setWaterMarkImage(nullptr, {});
  ASSERT_EQ(Process(), 0);
  EXPECT_EQ(Chain(), kPermanent);
}

TEST_F(PreprocessEffectsTest, GreenScreenStageTakesItsParametersEveryFrame) {
  pipeline_->setGreenScreenFile("/tmp/backdrop.png");
  pipeline_->setGreenParam({true, 2});
  ASSERT_EQ(Process(), 0);
  EXPECT_EQ(Chain(), "yuvInput>inputCropFilter>greenFilter>outputCropFilter>yuvOutput");
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    EXPECT_TRUE(pipeline_->greenFilter()->mirror());
    EXPECT_EQ(pipeline_->greenFilter()->fillMode(), 2);
  });
  // Only the parameters change here, and the next frame alone must carry them to the stage.
  pipeline_->setGreenParam({false, 1});
  ASSERT_EQ(Process(), 0);
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    EXPECT_FALSE(pipeline_->greenFilter()->mirror());
    EXPECT_EQ(pipeline_->greenFilter()->fillMode(), 1);
  });
  pipeline_->setGreenScreenFile("");
  ASSERT_EQ(Process(), 0);
  EXPECT_EQ(Chain(), kPermanent);
}

TEST_F(PreprocessEffectsTest, WatermarkAsInputGoesFirst) {
  pipeline_->setUseWaterMarkAsInput(true);
  pipeline_->setBeautyLevel(0.4f);
  pipeline_->setWaterMarkImage(cv::BitmapImage::create(8, 8), cv::CGRectMake(0, 0, 8, 8));
  ASSERT_EQ(Process(), 0);
  // The mark now sits ahead of beauty and the input crop, so both work on the marked picture. An
  // ordinary mark links after the input crop.
  EXPECT_EQ(Chain(), "yuvInput>waterFilter>beautyFilter>inputCropFilter>outputCropFilter>yuvOutput");
  // The hook still follows the last stage before where the mark would be.
  EXPECT_EQ(delegate_->events, (std::vector<std::string>{"hook", "encode"}));
}

}  // namespace
}  // namespace zvmorvik
