// Two- and three-input filters: when they draw, which time they pass on,
// which input slot a new source gets, and the alpha-blend and lookup filters
// against CPU references.
#include <gtest/gtest.h>

#include <cmath>

#include "gpu_test_util.h"
#include "video/capture/gpu/zvc_two_input_filter.h"

namespace zvmorvik {
namespace {

namespace cv = kivo::platform;
using gputest::BytesInput;
using gputest::Picture;

// Keeps the frame times in order of arrival, so times.size() counts the draws of the filter
// upstream and each value tells which input's time was passed on.
class Downstream : public gputest::RecordingTarget {
 public:
  void newFrameReadyAtTime(const ZVCFrameTime& time, int64_t index) override {
    // The base class runs first so that its own recording still happens.
    RecordingTarget::newFrameReadyAtTime(time, index);
    times.push_back(time);
  }
  std::vector<ZVCFrameTime> times;
};

class GpuMultiInputTest : public ::testing::Test {
 protected:
  void SetUp() override { gputest::UseSoftwareRenderer(); }
  void TearDown() override { ZVCContext::destroySharedImageProcessingContext(); }
};

// The arguments come as r, g, b, a but are stored as b, g, r, a. The width is widened to size_t
// before multiplying so that the product is not computed in int.
Picture Flat(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  Picture p{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  for (size_t i = 0; i < p.bgra.size(); i += 4) {
    p.bgra[i] = b;
    p.bgra[i + 1] = g;
    p.bgra[i + 2] = r;
    p.bgra[i + 3] = a;
  }
  return p;
}

// The fields are value, timescale, flags and epoch. Indefinite is set together with Valid, because
// a time without the valid flag counts as invalid rather than indefinite.
cv::CMTime Indefinite() { return {0, 0, cv::kCMTimeFlags_Valid | cv::kCMTimeFlags_Indefinite, 0}; }

// Two sources on a blend filter (slots 0 and 1) and a recording target.
struct TwoInputRig {
  BytesInput first, second;
  std::shared_ptr<ZVCAlphaBlendFilter> filter = std::make_shared<ZVCAlphaBlendFilter>();
  std::shared_ptr<Downstream> out = std::make_shared<Downstream>();
  Picture picture = gputest::CodedPicture(8, 4);
  TwoInputRig() {
    // The order of these calls fixes the slots: each source takes the next free one, so first gets
    // 0 and second gets 1.
    first.addTarget(filter);
    second.addTarget(filter);
    filter->addTarget(out);
  }
  ~TwoInputRig() {
    // Unhooked in the destructor so that it also happens when an ASSERT leaves the test early.
    first.removeAllTargets();
    second.removeAllTargets();
    filter->removeAllTargets();
  }
  void on(int input, const cv::CMTime& time) { (input == 0 ? first : second).processPicture(picture, time); }
};

TEST_F(GpuMultiInputTest, DrawsOnceEveryNeededInputArrived) {
  {
    TwoInputRig rig;
    rig.on(0, cv::CMTimeMake(1, 30));
    rig.on(1, cv::CMTimeMake(2, 30));
    EXPECT_EQ(rig.out->times.size(), 1u) << "0 then 1";
    // A draw uses up both arrivals, so two more frames on input 0 alone draw nothing. The later
    // one replaces the earlier: when input 1 arrives at 5, the draw carries time 4, not 3.
    rig.on(0, cv::CMTimeMake(3, 30));
    rig.on(0, cv::CMTimeMake(4, 30));
    EXPECT_EQ(rig.out->times.size(), 1u) << "0 then 0";
    rig.on(1, cv::CMTimeMake(5, 30));
    ASSERT_EQ(rig.out->times.size(), 2u);
    // The first input's time whenever it is defined.
    EXPECT_EQ(rig.out->times[0].value, 1);
    EXPECT_EQ(rig.out->times[1].value, 4);
  }
  {
    TwoInputRig rig;
    // Input 1 is no longer waited for, so each of the three frames on input 0 draws by itself.
    rig.filter->disableSecondFrameCheck();
    for (int i = 0; i < 3; ++i) rig.on(0, cv::CMTimeMake(i, 30));
    EXPECT_EQ(rig.out->times.size(), 3u) << "input 0 alone with the second check disabled";
  }
  {
    // A still image with an indefinite time on input 0: each definite frame
    // of input 1 draws, and passes its own time on.
    TwoInputRig rig;
    // The indefinite frame is sent once and stays good for later draws, unlike the definite frames
    // above. Times 10, 20 and 30 on input 1 give three draws, the last with time 30.
    rig.on(0, Indefinite());
    for (int i = 1; i <= 3; ++i) rig.on(1, cv::CMTimeMake(10 * i, 30));
    ASSERT_EQ(rig.out->times.size(), 3u);
    EXPECT_EQ(rig.out->times[2].value, 30);
  }
}

TEST_F(GpuMultiInputTest, NewSourcesLandOnTheNextFreeSlot) {
  BytesInput a, b, c;
  auto two = std::make_shared<ZVCAlphaBlendFilter>();
  EXPECT_EQ(two->nextAvailableTextureIndex(), 0);
  a.addTarget(two);
  EXPECT_EQ(two->nextAvailableTextureIndex(), 1);
  b.addTarget(two);
  // Removing the first source zeroes slot 0's size and frees it.
  a.removeTarget(two);
  // Slot 0 is offered again although slot 1 is still taken, so the search starts from the lowest
  // slot.
  EXPECT_EQ(two->nextAvailableTextureIndex(), 0);

  auto three = std::make_shared<ZVCThreeInputFilter>(
      "varying highp vec2 textureCoordinate; varying highp vec2 textureCoordinate2; varying highp vec2 "
      "textureCoordinate3; uniform sampler2D inputImageTexture; uniform sampler2D inputImageTexture2; uniform "
      "sampler2D inputImageTexture3; void main() { gl_FragColor = vec4(texture2D(inputImageTexture, "
      "textureCoordinate).r, texture2D(inputImageTexture2, textureCoordinate2).g, texture2D(inputImageTexture3, "
      "textureCoordinate3).b, 1.0); }");
  auto out = std::make_shared<Downstream>();
  three->addTarget(out);
  std::vector<int64_t> slots;
  for (BytesInput* source : {&a, &b, &c}) {
    // Asked before addTarget, since adding the source occupies the slot and moves the answer on.
    slots.push_back(three->nextAvailableTextureIndex());
    source->addTarget(three);
  }
  EXPECT_EQ(slots, (std::vector<int64_t>{0, 1, 2}));
  // One draw from one frame on each input, mixing a channel of each.
  a.processPicture(Flat(4, 4, 200, 0, 0, 255), cv::CMTimeMake(1, 30));
  b.processPicture(Flat(4, 4, 0, 100, 0, 255), cv::CMTimeMake(1, 30));
  EXPECT_TRUE(out->times.empty());
  // The third arrival completes the set. Red 200 comes from a, green 100 from b and blue 50 from
  // c, so swapped slots would show as a wrong colour.
  c.processPicture(Flat(4, 4, 0, 0, 50, 255), cv::CMTimeMake(1, 30));
  ASSERT_EQ(out->times.size(), 1u);
  const Picture drawn = gputest::ReadBack(three->framebufferForOutput());
  EXPECT_EQ(gputest::MaxDifference(drawn, Flat(4, 4, 200, 100, 50, 255)), 0);
  for (BytesInput* source : {&a, &b, &c}) source->removeAllTargets();
  two->removeAllTargets();
  b.removeAllTargets();
  three->removeAllTargets();
}

TEST_F(GpuMultiInputTest, AlphaBlendMixesTheSecondImageByItsAlpha) {
  struct Case {
    double mix;
    // Mix 0 leaves the first image as it is. Mix 1 with an opaque second image takes that image's
    // colour but keeps the first one's alpha, 200 and not 255.
    Picture expected;
  } cases[] = {{0.0, Flat(16, 8, 10, 120, 240, 200)}, {1.0, Flat(16, 8, 250, 60, 5, 200)}};
  for (const Case& c : cases) {
    SCOPED_TRACE("mix " + std::to_string(c.mix));
    TwoInputRig rig;
    rig.filter->setMix(c.mix);
    EXPECT_EQ(rig.filter->mix(), c.mix);
    rig.first.processPicture(Flat(16, 8, 10, 120, 240, 200), cv::CMTimeMake(1, 30));
    rig.second.processPicture(Flat(16, 8, 250, 60, 5, 255), cv::CMTimeMake(1, 30));
    ASSERT_EQ(rig.out->times.size(), 1u);
    // One level of difference is allowed for rounding.
    EXPECT_LE(gputest::MaxDifference(gputest::ReadBack(rig.filter->framebufferForOutput()), c.expected), 1);
  }
}

// The identity lookup image: tile k (row k / 8, column k % 8) holds blue
// level k, red across and green down in 64 steps.
Picture IdentityLookup() {
  Picture p{512, 512, std::vector<uint8_t>(512 * 512 * 4)};
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) {
      // For pixel (130, 70) the tile is 1 * 8 + 2 = 10, so blue is 10 * 255 / 63, rounded to 40.
      // Inside the tile x is 2 and y is 6, which gives red 8 and green 24.
      const int k = (y / 64) * 8 + x / 64;
      uint8_t* px = p.at(x, y);
      // Dividing by 63 maps step 0 to 0 and step 63 to 255, so both ends of the range are exact.
      px[0] = static_cast<uint8_t>(std::lround(k * 255.0 / 63.0));
      px[1] = static_cast<uint8_t>(std::lround((y % 64) * 255.0 / 63.0));
      px[2] = static_cast<uint8_t>(std::lround((x % 64) * 255.0 / 63.0));
      px[3] = 255;
    }
  }
  return p;
}

TEST_F(GpuMultiInputTest, IdentityLookupReturnsTheColourWithinOneLookupStep) {
  BytesInput image, table;
  auto lookup = std::make_shared<ZVCLookupFilter>();
  EXPECT_EQ(lookup->intensity(), 1.0);
  // The table is sent only once, ahead of the images, and must not be waited for again. Both image
  // frames then draw, while the table alone draws nothing, which makes two draws in total.
  lookup->disableSecondFrameCheck();
  image.addTarget(lookup);
  table.addTarget(lookup);
  auto out = std::make_shared<Downstream>();
  lookup->addTarget(out);
  table.processPicture(IdentityLookup(), Indefinite());
  const Picture picture = gputest::ColourBarsAndGradient(64, 32, 3);
  image.processPicture(picture, cv::CMTimeMake(1, 30));
  image.processPicture(picture, cv::CMTimeMake(2, 30));
  EXPECT_EQ(out->times.size(), 2u);
  // Integer division makes this 3 + 1 = 4 levels.
  EXPECT_LE(gputest::MaxDifference(gputest::ReadBack(lookup->framebufferForOutput()), picture), 255 / 64 + 1);
  image.removeAllTargets();
  table.removeAllTargets();
  lookup->removeAllTargets();
}

}  // namespace
}  // namespace zvmorvik
