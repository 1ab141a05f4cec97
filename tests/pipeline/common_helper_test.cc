// Device rules, sample-rate normalisation, field copy and the app version.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pipeline/zvc_common_helper.h"

namespace zvmorvik {
namespace {

// Runs the static functions of ZVCCommonHelper against small tables of inputs and expected
// results. The device rules are called both with a model name and without one, where they judge
// the machine running the test. The app version is state shared by the whole process, so its test
// writes and reads it from several threads before checking a final value.
TEST(CommonHelperTest, SuitableMachineReadsTheIPhoneGeneration) {
  struct Case {
    // The number after "iPhone" is compared inclusively: iPhone7,2 passes a minimum of 7,
    // iPhone6,1 does not. Names of other devices pass, as does a bare "iPhone", but "iPhoneX,1" is
    // refused.
    const char* model;
    int64_t min;
    bool expected;
  } cases[] = {
      {"iPhone10,3", 7, true}, {"iPhone6,1", 7, false}, {"iPhone7,2", 7, true}, {"iPad7,1", 7, true},
      {"x86_64", 7, true},     {"arm64", 7, true},      {"iPhone", 7, true},   {"iPhoneX,1", 7, false},
      {"iPhone12", 12, true},  {"iPhone6,1", -1, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZVCCommonHelper::isSuitableMachine(c.min, c.model), c.expected) << c.model << " " << c.min;
  }
  // This machine is not an iPhone.
  EXPECT_TRUE(ZVCCommonHelper::isSuitableMachine(7));
}

TEST(CommonHelperTest, EncoderSwitchesFollowModelAndVersion) {
  struct Case {
    // Model and version must both match: iPhone9,1 is forced at 11.2 but not at 10.3 or 11.3.
    // iPhone1,9 guards against mixing up the digits around the comma.
    const char* machine;
    float version;
    bool software;
  } soft[] = {
      {"iPhone9,1", 11.2f, true},   {"iPhone9,1", 11.3f, false}, {"iPhone9,1", 10.3f, false},
      {"iPhone9,1", 12.0f, false},  {"iPhone11,2", 11.1f, false}, {"iPhone10,6", 11.0f, true},
      {"iPhone1,9", 11.2f, false},
  };
  for (const Case& c : soft) {
    EXPECT_EQ(ZVCCommonHelper::forceSoftWareVideoEncoder(c.machine, c.version), c.software)
        << c.machine << " " << c.version;
  }
  struct Hw {
    const char* machine;
    bool hardware;
    // iPhone8,1 shows that the two switches have different limits: two-pass is off there although
    // hardware is not forced.
    bool noTwoPass;
  } hw[] = {
      {"iPhone7,2", true, true},   {"iPad2,5", true, true},     {"iPhone8,1", false, true},
      {"iPhone10,6", false, false}, {"iPhone11,8", false, false}, {"x86_64", false, false},
  };
  for (const Hw& c : hw) {
    EXPECT_EQ(ZVCCommonHelper::forceHardWareVideoEncoder(c.machine), c.hardware) << c.machine;
    EXPECT_EQ(ZVCCommonHelper::forceNotSupportsTwoPassEncoding(c.machine), c.noTwoPass) << c.machine;
  }
  // This machine: the newest platform, not an old phone.
  EXPECT_FALSE(ZVCCommonHelper::forceSoftWareVideoEncoder());
  EXPECT_FALSE(ZVCCommonHelper::forceHardWareVideoEncoder());
  EXPECT_FALSE(ZVCCommonHelper::forceNotSupportsTwoPassEncoding());
}

TEST(CommonHelperTest, SampleRatesPassOrFallBack) {
  for (int32_t rate : {8000, 16000, 32000, 44100, 48000}) {
    EXPECT_EQ(ZVCCommonHelper::convSampleRateEnum(rate), rate);
    EXPECT_EQ(ZVCCommonHelper::convSampleRateValue(rate), rate);
  }
  // The fallbacks differ: 22050 gives 48000 from the first function and 44100 from the second, so
  // they are not interchangeable.
  for (int32_t rate : {22050, 0, -1, 96000}) {
    EXPECT_EQ(ZVCCommonHelper::convSampleRateEnum(rate), 48000) << rate;
    EXPECT_EQ(ZVCCommonHelper::convSampleRateValue(rate), 44100) << rate;
  }
}

TEST(CommonHelperTest, CopyFieldCopiesPresentKeysNullIncluded) {
  json::Object src;
  src["fps"] = 15;
  src["none"] = json::Value();
  json::Object dst;
  // The old value 3 proves that a present null overwrites, unlike a missing key, which leaves the
  // target untouched.
  dst["none"] = 3;
  EXPECT_TRUE(ZVCCommonHelper::copyField(dst, "videoFps", src, "fps"));
  EXPECT_EQ(dst["videoFps"].ToInt(), 15);
  EXPECT_TRUE(ZVCCommonHelper::copyField(dst, "none", src, "none"));
  EXPECT_TRUE(dst["none"].IsNull());
  EXPECT_FALSE(ZVCCommonHelper::copyField(dst, "other", src, "missing"));
  EXPECT_FALSE(dst.HasKey("other"));
}

TEST(CommonHelperTest, AppVersionIsReadAndWrittenWithoutARace) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it while threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        // At 26 characters the text outgrows the usual inline string buffer, so an unguarded read
        // would touch heap memory being replaced.
        ZVCCommonHelper::setAppVersion("version-" + std::to_string(t) + "-with-a-long-tail");
        const std::string v = ZVCCommonHelper::getAppVersion();
        // Another thread's version may come back, so the check covers just the shared prefix;
        // position 0 limits rfind to the start.
        EXPECT_EQ(v.rfind("version-", 0), 0u);
      }
    });
  }
  // Joining first ensures that no writer can replace the final value.
  for (auto& thread : threads) thread.join();
  ZVCCommonHelper::setAppVersion("1.2.3");
  EXPECT_EQ(ZVCCommonHelper::getAppVersion(), "1.2.3");
}

}  // namespace
}  // namespace zvmorvik
