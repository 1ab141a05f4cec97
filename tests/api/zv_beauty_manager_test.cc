// The beauty manager: the level scale, style gating, sharpness forbidding,
// trait gating of face shaping and the green screen, the replay order when a
// preprocessor is attached, and the sharpness rule from the stream's size.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/zv_beauty_manager.h"
#include "base/log/zvc_log.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "support/log_lines.h"
#include "video/capture/zvc_camera_capturer.h"

namespace kivo::api {
namespace {

// Records every setter call as "name(value)"; images as their width.
class RecordingPreprocessor : public ZVCBeautyParamSetter {
 public:
  // The flag is fixed at construction and handed back by answersSetLeftFilter(), so a test chooses
  // up front whether this preprocessor takes the two-sided filter.
  explicit RecordingPreprocessor(bool answersLeftFilter = false) : answersLeftFilter_(answersLeftFilter) {}
  void enableSharpnessEnhancement(bool v) override { add("sharpness", v ? "YES" : "NO"); }
  // Converted to text here because an int64_t passed to add() directly would pick the float
  // overload and lose precision for large values.
  void setBeautyStyle(int64_t v) override { add("style", std::to_string(v)); }
  void setBeautyLevel(float v) override { add("beauty", v); }
  void setWhitenessLevel(float v) override { add("white", v); }
  void setRuddinessLevel(float v) override { add("ruddy", v); }
  void setFilterUIImage(const ZVCBeautyImage& image) override { add("filter", Name(image)); }
  void setFilterStrength(float v) override { add("filterStrength", v); }
  void setEyeScaleLevel(float v) override { add("eyeScale", v); }
  void setFaceSlimLevel(float v) override { add("faceSlim", v); }
  void setFaceVLevel(float v) override { add("faceV", v); }
  void setChinLevel(float v) override { add("chin", v); }
  void setFaceShortLevel(float v) override { add("faceShort", v); }
  void setNarrowFaceLevel(float v) override { add("narrowFace", v); }
  void setNoseSlimLevel(float v) override { add("noseSlim", v); }
  void setEyeLightenLevel(float v) override { add("eyeLighten", v); }
  void setToothWhitenLevel(float v) override { add("toothWhiten", v); }
  void setWrinkleRemoveLevel(float v) override { add("wrinkle", v); }
  void setPounchRemoveLevel(float v) override { add("pounch", v); }
  void setSmileLinesRemoveLevel(float v) override { add("smileLines", v); }
  void setForeheadLevel(float v) override { add("forehead", v); }
  void setEyeDistanceLevel(float v) override { add("eyeDistance", v); }
  void setEyeAngleLevel(float v) override { add("eyeAngle", v); }
  void setMouthShapeLevel(float v) override { add("mouth", v); }
  void setNoseWingLevel(float v) override { add("noseWing", v); }
  void setNosePositionLevel(float v) override { add("nosePosition", v); }
  void setLipsThicknessLevel(float v) override { add("lips", v); }
  void setFaceBeautyLevel(float v) override { add("faceBeauty", v); }
  void setGreenScreenFile(const std::string& path) override { add("greenScreen", path); }
  void setMotionTemplate(const std::string& path) override { add("template", path); }
  void setMotionMute(bool v) override { add("motionMute", v ? "YES" : "NO"); }
  bool answersSetLeftFilter() const override { return answersLeftFilter_; }
  // The five arguments become one comma-joined entry: both images by width, both strengths, then
  // the ratio, as in "leftFilter(16,nil,0.4,0.5,1)".
  void setLeftFilter(const ZVCBeautyImage& l, const ZVCBeautyImage& r, double ls, double rs, double ratio) override {
    std::ostringstream s;
    s << Name(l) << "," << Name(r) << "," << ls << "," << rs << "," << ratio;
    add("leftFilter", s.str());
  }

  // A width is enough to tell images apart as long as a test gives each image its own; a null
  // image becomes "nil", so clearing a filter is still visible as a call.
  static std::string Name(const ZVCBeautyImage& image) { return image ? std::to_string(image->width) : "nil"; }
  // Tests clear this between steps, so each expectation covers only the calls made since the last
  // clear, in order.
  std::vector<std::string> calls;

 private:
  // Default stream formatting drops trailing zeros and rounds to six significant digits, so 0.7f
  // is recorded as "0.7" and 0.0f as "0". std::to_string would give "0.700000" and break the
  // expected strings.
  void add(const std::string& name, float v) {
    std::ostringstream s;
    s << v;
    add(name, s.str());
  }
  void add(const std::string& name, const std::string& v) { calls.push_back(name + "(" + v + ")"); }
  bool answersLeftFilter_;
};

// Both traits start off. Tests flip the fields after the manager has been made, so the
// expectations hold only if the manager asks again at each use and does not keep an earlier
// answer.
class Traits : public ZVBeautyManagerTraitControl {
 public:
  bool enterpriseQuendaEnabled() override { return quenda; }
  bool slidingFilterEnabled() override { return sliding; }
  bool quenda = false;
  bool sliding = false;
};

// Builds a one-row image with four zeroed bytes per pixel, so the buffer size agrees with the
// width and height. The width doubles as the image's identity in the recorded calls.
ZVCBeautyImage Image(int width) {
  auto image = std::make_shared<zvmorvik::ZVCImage>();
  image->width = width;
  image->height = 1;
  image->rgba.assign(static_cast<size_t>(width) * 4, 0);
  return image;
}

class BeautyManagerTest : public ::testing::Test {
 protected:
  // The log hook goes in before the manager is made. Making the manager already sends the
  // sharpness switch, so the calls are cleared last and each test starts from an empty record.
  void SetUp() override {
    kivo::test::LogLines::Clear();
    zvf_log_set_hooker(&kivo::test::LogLines::Hook);
    manager = ZVBeautyManager::initWithPreprocessor(pre, traits);
    pre->calls.clear();
  }
  void TearDown() override { zvf_log_set_hooker(nullptr); }
  std::shared_ptr<RecordingPreprocessor> pre = std::make_shared<RecordingPreprocessor>();
  // The manager is not expected to keep this alive: resetting the fixture's pointer is how a test
  // makes the trait control go away.
  std::shared_ptr<Traits> traits = std::make_shared<Traits>();
  std::shared_ptr<ZVBeautyManager> manager;
};

// Runs without the fixture because SetUp clears the very call checked here. It also shows that an
// empty trait control is accepted, and that both filter strengths start at 0.5 without being sent.
TEST(BeautyManagerInit, SendsOnlyTheSharpnessSwitch) {
  auto pre = std::make_shared<RecordingPreprocessor>();
  auto manager = ZVBeautyManager::initWithPreprocessor(pre, {});
  EXPECT_EQ(pre->calls, std::vector<std::string>{"sharpness(YES)"});
  EXPECT_TRUE(manager->isBeautyStyleEnabled());
  EXPECT_FLOAT_EQ(manager->beautyParams().leftFilterStrength(), 0.5f);
  EXPECT_FLOAT_EQ(manager->beautyParams().rightFilterStrength(), 0.5f);
}

TEST_F(BeautyManagerTest, LevelsAreScaledAndSentOnlyWhileTheStyleIsEnabled) {
  manager->setBeautyStyleEnabled(false);
  pre->calls.clear();
  // Levels come in on a scale of ten and are stored divided by ten, so 5 becomes 0.5. With the
  // style disabled they are stored but not sent.
  manager->setBeautyLevel(5);
  manager->setWhitenessLevel(7);
  manager->setRuddyLevel(2);
  EXPECT_FLOAT_EQ(manager->beautyParams().beautyLevel(), 0.5f);
  EXPECT_TRUE(pre->calls.empty());
  // Enabling sends the stored levels as beauty, white, ruddy, which is how the values set while
  // disabled finally reach the preprocessor.
  manager->setBeautyStyleEnabled(true);
  EXPECT_EQ(pre->calls, (std::vector<std::string>{"beauty(0.5)", "white(0.7)", "ruddy(0.2)"}));
  pre->calls.clear();
  // Disabling sends zeros for the same three setters and leaves the record alone, so enabling
  // again can restore the levels.
  manager->setBeautyStyleEnabled(false);
  EXPECT_EQ(pre->calls, (std::vector<std::string>{"beauty(0)", "white(0)", "ruddy(0)"}));
  EXPECT_FLOAT_EQ(manager->beautyParams().whiteLevel(), 0.7f) << "the record keeps its levels";
  // Filter strengths pass unchanged.
  pre->calls.clear();
  // The style is still disabled at this point, so this also shows that the filter strength is not
  // gated by it: 0.8 goes out at once and is not divided by ten.
  manager->setFilterStrength(0.8f);
  EXPECT_EQ(pre->calls, std::vector<std::string>{"filterStrength(0.8)"});
}

TEST_F(BeautyManagerTest, ForbiddenSharpnessStaysOffAndLowComplexitySendsStyleZero) {
  // Forbidding sends NO at once. The enable request that follows is remembered but still sends NO,
  // and lifting the ban sends YES because the request was kept.
  manager->forbidSharpnessEnhancement(true);
  manager->enableSharpnessEnhancement(true);
  manager->forbidSharpnessEnhancement(false);
  EXPECT_EQ(pre->calls, (std::vector<std::string>{"sharpness(NO)", "sharpness(NO)", "sharpness(YES)"}));
  pre->calls.clear();
  // Low complexity overrides what is sent, not what is stored. Style 2 goes out as 2, switching
  // low complexity on sends 0, setting style 1 meanwhile sends 0 again, and switching it off sends
  // the stored 1.
  manager->setBeautyStyle(2);
  manager->setBeautyLowComplexity(true);
  manager->setBeautyStyle(1);
  manager->setBeautyLowComplexity(false);
  EXPECT_EQ(pre->calls, (std::vector<std::string>{"style(2)", "style(0)", "style(0)", "style(1)"}));
  EXPECT_EQ(manager->beautyStyle(), 1);
}

TEST_F(BeautyManagerTest, FaceShapingAndGreenScreenNeedTheTrait) {
  // The quenda trait is still off here, so neither call may touch the record or the preprocessor.
  // A stored value would otherwise come out later, when a preprocessor is attached with the trait
  // on.
  manager->setEyeScaleLevel(4);
  manager->setGreenScreenFile("/tmp/green.mp4");
  EXPECT_FLOAT_EQ(manager->beautyParams().eyeScaleLevel(), 0.0f) << "not even stored";
  EXPECT_EQ(manager->beautyParams().greenScreenFile(), "");
  EXPECT_TRUE(pre->calls.empty());

  traits->quenda = true;
  manager->setFaceNarrowLevel(3);
  // A file URL is turned into a plain path before it is sent: the scheme goes and %20 becomes a
  // space. The log line checked below belongs to this conversion only, since the plain path above
  // must not count.
  manager->setGreenScreenFile("file:///tmp/green%20screen.mp4");
  EXPECT_EQ(pre->calls, (std::vector<std::string>{"narrowFace(0.3)", "greenScreen(/tmp/green screen.mp4)"}));
  EXPECT_EQ(kivo::test::LogLines::Count("Calling setGreenScreenFile with type NSURL, converted to path"), 1u);

  // A gone trait control answers NO.
  traits.reset();
  // The quenda flag was on when the control went away, so a remembered answer would store 0.9. The
  // level staying at 0 shows that the missing control decides.
  manager->setChinLevel(9);
  EXPECT_FLOAT_EQ(manager->beautyParams().chinLevel(), 0.0f);
}

TEST_F(BeautyManagerTest, FilterAndMotionTemplateRecords) {
  // The fixture's preprocessor does not answer the two-sided filter, so the images, strengths and
  // ratio go into the record without any call.
  manager->setLeftFilter(Image(4), 0.3, Image(8), 0.6, 0.25);
  EXPECT_TRUE(pre->calls.empty()) << "the two-sided filter is not answered";
  // Setting a single filter, even a null one, undoes the two-sided record: the ratio goes from
  // 0.25 back to 1 and the right image of width 8 is dropped.
  manager->setFilter(nullptr);
  EXPECT_EQ(pre->calls, std::vector<std::string>{"filter(nil)"});
  EXPECT_FLOAT_EQ(manager->beautyParams().leftFilterRatio(), 1.0f);
  EXPECT_EQ(manager->beautyParams().rightFilter(), nullptr);
  pre->calls.clear();
  // The template path is the directory and the name joined by a slash. Without a name the path is
  // empty, whatever the directory is.
  manager->setMotionTmpl(std::string("bunny"), "/models");
  manager->setMotionTmpl(std::nullopt, "/models");
  manager->setMotionMute(true);
  EXPECT_EQ(pre->calls, (std::vector<std::string>{"template(/models/bunny)", "template()", "motionMute(YES)"}));
}

// Fills the record through the ordinary setters, then attaches fresh preprocessors and compares
// the whole replay, so a missing, extra or reordered call fails the test.
TEST_F(BeautyManagerTest, AttachingAPreprocessorReplaysTheRecordInOrder) {
  traits->quenda = true;
  manager->setBeautyStyle(1);
  manager->setBeautyLevel(6);
  manager->setFilter(Image(16));
  manager->setFilterStrength(0.4f);
  manager->setEyeScaleLevel(2);
  manager->setFaceBeautyLevel(8);
  manager->setGreenScreenFile("/g.png");
  manager->selectMotionTemplate("/t/a");
  manager->forbidSharpnessEnhancement(true);

  pre->calls.clear();
  manager->setPreprocessor(pre);
  EXPECT_TRUE(pre->calls.empty()) << "the same preprocessor again";

  struct Case {
    // The trait flags and the preprocessor's answer change only the middle of the replay. With
    // sliding on, an unanswered two-sided filter sends nothing, not even the strength. With quenda
    // off, the stored eye scale, face beauty and green screen are held back. In the answered case
    // 0.4 is the set strength, 0.5 the untouched right one and 1 the ratio of a single filter.
    const char* name;
    bool sliding, answers, quenda;
    std::vector<std::string> middle;  // between the filter image and the template
  } cases[] = {
      {"single filter", false, false, true,
       {"filterStrength(0.4)", "eyeScale(0.2)", "faceSlim(0)", "faceV(0)", "chin(0)", "faceShort(0)", "narrowFace(0)",
        "noseSlim(0)", "eyeLighten(0)", "toothWhiten(0)", "wrinkle(0)", "pounch(0)", "smileLines(0)", "forehead(0)",
        "eyeDistance(0)", "eyeAngle(0)", "mouth(0)", "noseWing(0)", "nosePosition(0)", "lips(0)", "faceBeauty(0.8)",
        "greenScreen(/g.png)"}},
      {"two-sided filter not answered", true, false, false, {}},
      {"two-sided filter answered", true, true, false, {"leftFilter(16,nil,0.4,0.5,1)"}},
  };
  for (const auto& c : cases) {
    traits->sliding = c.sliding;
    traits->quenda = c.quenda;
    // Each case needs a new preprocessor because attaching the current one replays nothing. The
    // traits are set first, as the replay reads them while attaching.
    auto other = std::make_shared<RecordingPreprocessor>(c.answers);
    manager->setPreprocessor(other);
    // These calls open the replay in every case. Levels never set are sent as 0, so a preprocessor
    // holding older values is brought in line with the record.
    std::vector<std::string> want = {"sharpness(NO)", "style(1)", "beauty(0.6)", "white(0)", "ruddy(0)", "filter(16)"};
    want.insert(want.end(), c.middle.begin(), c.middle.end());
    want.insert(want.end(), {"template(/t/a)", "motionMute(NO)"});
    EXPECT_EQ(other->calls, want) << c.name;
  }
}

// Uses a real capture object, since the rule starts from the stream's encode size and not from a
// call on the manager.
class BeautySizeRuleTest : public ::testing::Test {
 protected:
  void TearDown() override { capture.reset(); }
  std::shared_ptr<zvmorvik::ZVCCaptureAndEnc> MakeCapture(double w, double h) {
    capture = zvmorvik::ZVCCaptureAndEnc::initWithStreamType(2);
    capture->setVideoSize(w, h);
    // The empty block makes the test wait for the camera processing queue, so the new size has
    // been handled before anything is checked.
    capture->cameraCapturer().runZVCSynchronouslyOnCameraProcessingQueue([] {});
    return capture;
  }
  std::shared_ptr<zvmorvik::ZVCCaptureAndEnc> capture;
};

TEST_F(BeautySizeRuleTest, SmallEncodeSizesForbidSharpness) {
  struct Case {
    double w, h;
    // The border lies between 960x539, which is 517440 pixels, and 960x540, which is 518400 and
    // allowed. The 540x960 case shows that orientation does not matter.
    bool forbidden;
  } cases[] = {{480, 640, true}, {960, 540, false}, {540, 960, false}, {960, 539, true}, {1280, 720, false}};
  for (const auto& c : cases) {
    MakeCapture(c.w, c.h);
    auto traits = std::make_shared<Traits>();
    auto manager = ZVBeautyManager::beautyManagerWithControl(*capture, traits);
    EXPECT_EQ(manager->isSharpnessEnhancementForbidden(), c.forbidden) << c.w << "x" << c.h;
    // Later calls keep the manager and only change the trait control.
    auto other = std::make_shared<Traits>();
    // The manager belongs to the capture: asking again returns the same object, and the newer
    // trait control replaces the earlier one.
    EXPECT_EQ(ZVBeautyManager::beautyManagerWithControl(*capture, other), manager);
    EXPECT_EQ(manager->traitControl(), other);
  }
}

TEST_F(BeautySizeRuleTest, ANewEncodeSizeRepeatsTheRule) {
  MakeCapture(960, 540);
  auto manager = ZVBeautyManager::beautyManagerWithControl(*capture, {});
  auto pre = std::make_shared<RecordingPreprocessor>();
  manager->setPreprocessor(pre);
  pre->calls.clear();
  // The manager already exists, so the rule has to run again on the size change. 480x640 falls
  // below the border and sends NO; 1280x720 then lifts the ban and sends YES.
  capture->setVideoSize(480, 640);
  capture->cameraCapturer().runZVCSynchronouslyOnCameraProcessingQueue([] {});
  EXPECT_TRUE(manager->isSharpnessEnhancementForbidden());
  capture->setVideoSize(1280, 720);
  capture->cameraCapturer().runZVCSynchronouslyOnCameraProcessingQueue([] {});
  EXPECT_FALSE(manager->isSharpnessEnhancementForbidden());
  EXPECT_EQ(pre->calls, (std::vector<std::string>{"sharpness(NO)", "sharpness(YES)"}));
}

}  // namespace
}  // namespace kivo::api
