/*
 * Sets the properties of a frame record and reads them back, after checking the values an
 * untouched frame starts with. Plain values are expected to come back as stored and not to affect
 * one another. The sample buffer is the exception: the frame refers to it without owning it, so
 * whoever produced the picture must hold it for as long as the frame is read.
 */
#include <gtest/gtest.h>

#include <memory>

#include "camera_capturer_test_util.h"
#include "platform/media/core_media.h"
#include "video/capture/zvs_vframe.h"

namespace zvmorvik {
namespace {

using kivo::platform::CGRect;
using kivo::platform::CGRectMake;
using kivo::platform::CGSize;
using kivo::platform::CMSampleBufferRef;

TEST(VFrameTest, ANewFrameIsAllZeroFalseAndEmpty) {
  auto frame = std::make_shared<ZVSVFrame>();
  EXPECT_EQ(nullptr, frame->sampleBuffer());
  EXPECT_EQ(0, frame->frameIndex());
  EXPECT_FALSE(frame->mirror());
  EXPECT_FALSE(frame->renderMirror());
  EXPECT_EQ(0, frame->angle());
  EXPECT_EQ(0, frame->gravityAngel());
  EXPECT_EQ(0, frame->renderRotation());
  EXPECT_EQ(CGSize{}, frame->encodeSize());
  EXPECT_EQ(CGRect{}, frame->cropRect());
  EXPECT_EQ(0u, frame->timeStamp());
  EXPECT_EQ(0, frame->texture());
  EXPECT_EQ(CGSize{}, frame->textureSize());
  EXPECT_FALSE(frame->isCustomData());
}

// Reference counts are compared before, during and after the frame's life. An equal count while
// the frame exists shows a non-owning reference, and an equal count after the block shows that
// destroying the frame releases nothing it did not take.
TEST(VFrameTest, TheFrameNeverChangesItsSampleBuffersReferenceCount) {
  CMSampleBufferRef picture = camera_test::MakeSample(64, 48);
  const long before = picture.use_count();
  {
    auto frame = std::make_shared<ZVSVFrame>();
    frame->setSampleBuffer(picture);
    EXPECT_EQ(before, picture.use_count());
    EXPECT_EQ(picture.get(), frame->sampleBuffer().get());
  }
  EXPECT_EQ(before, picture.use_count());

  // Kept past the producer's last reference, the frame reads no buffer
  // instead of a freed one.
  auto frame = std::make_shared<ZVSVFrame>();
  frame->setSampleBuffer(picture);
  picture.reset();
  EXPECT_EQ(nullptr, frame->sampleBuffer());
}

TEST(VFrameTest, EveryPropertyReadsBackAndAngleIsIndependentOfGravityAngel) {
  auto frame = std::make_shared<ZVSVFrame>();
  frame->setAngle(3);
  EXPECT_EQ(0, frame->gravityAngel());
  frame->setGravityAngel(1);
  EXPECT_EQ(3, frame->angle());
  EXPECT_EQ(1, frame->gravityAngel());

  frame->setFrameIndex(-5);
  frame->setMirror(true);
  frame->setRenderMirror(true);
  frame->setRenderRotation(2);
  frame->setEncodeSize(CGSize{540, 960});
  frame->setCropRect(CGRectMake(0, 60, 640, 360));
  // Forty bits are set, more than a 32-bit field could hold, so a setter or getter that narrowed
  // the time would fail here.
  frame->setTimeStamp(0xFFFFFFFFFFull);
  frame->setTexture(7);
  frame->setTextureSize(CGSize{720, 1280});
  frame->setIsCustomData(true);
  EXPECT_EQ(-5, frame->frameIndex());
  EXPECT_TRUE(frame->mirror());
  EXPECT_TRUE(frame->renderMirror());
  EXPECT_EQ(2, frame->renderRotation());
  EXPECT_EQ((CGSize{540, 960}), frame->encodeSize());
  EXPECT_EQ(CGRectMake(0, 60, 640, 360), frame->cropRect());
  EXPECT_EQ(0xFFFFFFFFFFull, frame->timeStamp());
  EXPECT_EQ(7, frame->texture());
  EXPECT_EQ((CGSize{720, 1280}), frame->textureSize());
  EXPECT_TRUE(frame->isCustomData());
  EXPECT_EQ(3, frame->angle());  // untouched by the others
}

}  // namespace
}  // namespace zvmorvik
