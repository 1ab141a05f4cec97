// The graph's target lists and delivery order, the filter base (output
// framebuffer reuse, preventRendering, one-shot textures, forced sizes,
// uniforms, end of stream) and filter groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "gpu_test_util.h"
#include "support/log_lines.h"

namespace zvmorvik {
namespace {

using gputest::BytesInput;
using gputest::Picture;
using gputest::RecordingTarget;
using kivo::platform::CMTimeMake;

// Every test starts by choosing the software renderer and ends by destroying the shared context,
// so no test leans on a context left behind by the one before it.
class GpuGraphTest : public ::testing::Test {
 protected:
  void SetUp() override { gputest::UseSoftwareRenderer(); }
  void TearDown() override { ZVCContext::destroySharedImageProcessingContext(); }
};

// rfind with start position 0 can match only at the beginning, so this is a starts-with count. A
// prefix is not a whole event: "frame@0:7" would also count "frame@0:70", so pick time values that
// are not prefixes of one another within a test.
size_t CountOf(const std::vector<std::string>& events, const std::string& prefix) {
  return static_cast<size_t>(std::count_if(events.begin(), events.end(),
                                           [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
}

TEST_F(GpuGraphTest, TargetListsAndIgnoredTargets) {
  BytesInput input;
  auto a = std::make_shared<RecordingTarget>();
  auto ignored = std::make_shared<RecordingTarget>();
  ignored->ignore = true;
  input.addTarget(a);
  // Adding the same target twice must change nothing. The list stays at one entry, and the single
  // "nofb@0" below shows that the second call did not notify the target again either.
  input.addTarget(a);
  EXPECT_EQ(input.targets().size(), 1u);
  // Added before any frame: given no framebuffer.
  EXPECT_EQ(a->events, std::vector<std::string>{"nofb@0"});

  input.addTarget(ignored);
  EXPECT_EQ(input.targetToIgnoreForUpdates(), ignored.get());
  EXPECT_FALSE(input.allTargetsWantMonochromeData());
  // A 3x2 picture at time 7/30. The event "frame@0:7" names texture index 0 and time value 7; the
  // ignored target must see neither the size nor the frame, although it is in the list.
  input.processPicture(gputest::CodedPicture(3, 2), CMTimeMake(7, 30));
  EXPECT_EQ(CountOf(ignored->events, "size@"), 0u);
  EXPECT_EQ(CountOf(ignored->events, "frame@"), 0u);
  EXPECT_EQ(CountOf(a->events, "frame@0:7"), 1u);
  EXPECT_EQ(a->lastSize, (ZVCSize{3, 2}));

  input.removeTarget(ignored);
  EXPECT_EQ(input.targetToIgnoreForUpdates(), nullptr);
  // Removing one tells it its input went away and ends its processing.
  const std::vector<std::string> tail(ignored->events.end() - 3, ignored->events.end());
  // The reset comes in a fixed order: zero size, rotation 0, then "end". Taking end() - 3 needs at
  // least three recorded events, which the removal itself supplies when it works.
  EXPECT_EQ(tail, (std::vector<std::string>{"size@0:0x0", "rot@0:0", "end"}));

  // Cleared so that only the events of the removal are compared. Unlike removeTarget above,
  // removing the whole list resets size and rotation without ending the target's processing.
  a->events.clear();
  input.removeAllTargets();
  EXPECT_EQ(a->events, (std::vector<std::string>{"size@0:0x0", "rot@0:0"}));  // no "end"
  EXPECT_TRUE(input.targets().empty());
  // With no targets left, nothing objects to monochrome data, so the answer turns back to true. It
  // was false while the recording targets were attached.
  EXPECT_TRUE(input.allTargetsWantMonochromeData());
}

TEST_F(GpuGraphTest, EveryTargetGetsItsInputsBeforeAnyRenders) {
  BytesInput input;
  std::vector<std::string> log;
  auto a = std::make_shared<RecordingTarget>();
  auto b = std::make_shared<RecordingTarget>();
  a->name = "a";
  b->name = "b";
  // Both targets write to one log, prefixed with their names, because separate event lists could
  // not show how the calls to a and b interleave.
  a->sharedLog = b->sharedLog = &log;
  int completions = 0;
  input.setFrameProcessingCompletionBlock([&](ZVCOutput*, const ZVCFrameTime&) {
    log.push_back("completion");
    ++completions;
  });
  input.addTarget(a);
  // Placed explicitly at texture index 1, which is why b's events carry "@1" while a's carry "@0".
  input.addTarget(b, 1);
  // Adding the targets may already have written to the log; only the events of the frame below are
  // to be compared.
  log.clear();
  input.processPicture(gputest::CodedPicture(4, 4), CMTimeMake(3, 30));
  // Delivery takes two passes after the completion block: framebuffer and size for a, then for b,
  // and only then the frame calls. A single loop that finished a before turning to b would put
  // "a:frame@0:3" ahead of "b:fb@1" and fail.
  EXPECT_EQ(log, (std::vector<std::string>{"completion", "a:fb@0", "a:size@0:4x4", "b:fb@1", "b:size@1:4x4",
                                           "a:frame@0:3", "b:frame@1:3"}));
  EXPECT_EQ(completions, 1);
  // input is declared before log and so is destroyed after it. Detaching here drops its targets
  // while the log they point to still exists.
  input.removeAllTargets();
}

class GpuFilterTest : public GpuGraphTest {};

TEST_F(GpuFilterTest, OutputFramebufferIsKeptWhileTheSizeHolds) {
  BytesInput input;
  auto copy = std::make_shared<ZVCFilter>();
  input.addTarget(copy);
  auto cache = ZVCContext::sharedFramebufferCache();
  input.processPicture(gputest::CodedPicture(8, 6), CMTimeMake(1, 30));
  const auto first = copy->framebufferForOutput();
  // The cache is shared, so an unchanged count after the next frame means that neither the input
  // nor the filter asked for another framebuffer.
  const uint64_t fetches = cache->fetchCount();
  // Same size but different content: reuse has to depend on the size alone.
  input.processPicture(gputest::ColourBarsAndGradient(8, 6), CMTimeMake(2, 30));
  EXPECT_EQ(copy->framebufferForOutput(), first);
  EXPECT_EQ(cache->fetchCount(), fetches);
  // 6x8 has the same 48 pixels as 8x6, so a check on the area instead of width and height would
  // wrongly keep the old framebuffer.
  input.processPicture(gputest::CodedPicture(6, 8), CMTimeMake(3, 30));
  EXPECT_NE(copy->framebufferForOutput(), first);
  EXPECT_EQ(copy->framebufferForOutput()->size(), (ZVCSize{6, 8}));
  input.removeAllTargets();
}

TEST_F(GpuFilterTest, PreventRenderingLeavesOutputAndUnlocksInput) {
  BytesInput input;
  auto copy = std::make_shared<ZVCFilter>();
  input.addTarget(copy);
  const Picture first = gputest::ColourBarsAndGradient(16, 8);
  input.processPicture(first, CMTimeMake(1, 30));
  // Turned on before the second frame, so that lockCount() below has a count to report. A filter
  // that skipped the draw and also skipped its unlock would leave that count above zero.
  input.framebufferForOutput()->enableReferenceCounting();

  copy->setPreventRendering(true);
  input.processPicture(gputest::CodedPicture(16, 8), CMTimeMake(2, 30));
  EXPECT_EQ(input.framebufferForOutput()->lockCount(), 0u);  // locked by the filter, unlocked again
  // The second frame held a different picture, so a difference of 0 from the first one proves that
  // nothing was drawn into the output.
  EXPECT_EQ(gputest::MaxDifference(gputest::ReadBack(copy->framebufferForOutput()), first), 0);
  // A new input size is not taken while rendering is off.
  runZVCSynchronouslyOnVideoProcessingQueue([&] { copy->setInputSize({32, 32}, 0); });
  EXPECT_EQ(copy->inputTextureSize(), (ZVCSize{16, 8}));
  input.removeAllTargets();
}

TEST_F(GpuFilterTest, ModifyTextureIsDrawnOnceThenCleared) {
  // A second source's texture stands in for the input once.
  BytesInput other;
  auto sink = std::make_shared<ZVCFilter>();
  // sink is a plain copy filter; its output texture is what gets lent to the other graph below.
  // Both graphs use 5x4 pictures so that the results can be compared pixel by pixel.
  other.addTarget(sink);
  const Picture replacement = gputest::CodedPicture(5, 4);
  other.processPicture(replacement, CMTimeMake(1, 30));

  BytesInput input;
  auto copy = std::make_shared<ZVCFilter>();
  input.addTarget(copy);
  const Picture normal = gputest::ColourBarsAndGradient(5, 4);
  input.processPicture(normal, CMTimeMake(1, 30));
  // The texture is hung on the input's framebuffer, not on the filter. It has to be set before the
  // next frame is processed, because that frame's draw is the one that uses it up.
  input.framebufferForOutput()->setModifyTexture(sink->framebufferForOutput()->texture());
  input.processPicture(normal, CMTimeMake(2, 30));
  EXPECT_EQ(gputest::MaxDifference(gputest::ReadBack(copy->framebufferForOutput()), replacement), 0);
  // A value of 0 means no replacement is waiting. If the draw did not clear it, the third frame
  // would show the replacement again instead of the normal picture.
  EXPECT_EQ(input.framebufferForOutput()->modifyTexture(), 0u);
  input.processPicture(normal, CMTimeMake(3, 30));
  EXPECT_EQ(gputest::MaxDifference(gputest::ReadBack(copy->framebufferForOutput()), normal), 0);
  input.removeAllTargets();
  other.removeAllTargets();
}

TEST_F(GpuFilterTest, ForcedSizesAndRotatedSizes) {
  auto filter = std::make_shared<ZVCFilter>();
  // The sizes are set on the video processing queue. The call is synchronous, so the captured
  // reference stays valid and the checks have run before the test goes on.
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    // A forced size wins over whatever input size follows, so both 1280x720 and 1920x1080 give
    // 640x360.
    filter->forceProcessingAtSize({640, 360});
    filter->setInputSize({1280, 720}, 0);
    EXPECT_EQ(filter->sizeOfFBO(), (ZVCSize{640, 360}));
    filter->setInputSize({1920, 1080}, 0);
    EXPECT_EQ(filter->sizeOfFBO(), (ZVCSize{640, 360}));
    // An empty size lifts the force; the next setInputSize then takes the input's own size.
    filter->forceProcessingAtSize({});
    filter->setInputSize({1920, 1080}, 0);
    EXPECT_EQ(filter->sizeOfFBO(), (ZVCSize{1920, 1080}));

    // The input is fitted inside the box with the smaller of the two scales: 640/1280 = 0.5 and
    // 640/720 = 0.89, so 1280x720 becomes 640x360.
    filter->forceProcessingAtSizeRespectingAspectRatio({640, 640});
    filter->setInputSize({1280, 720}, 0);
    EXPECT_EQ(filter->inputTextureSize(), (ZVCSize{640, 360}));
    // Here the empty size also clears the input size at once, without waiting for another
    // setInputSize.
    filter->forceProcessingAtSizeRespectingAspectRatio({});
    EXPECT_EQ(filter->inputTextureSize(), (ZVCSize{}));

    // A quarter turn swaps the sides, 1280x720 to 720x1280, while the half turn below keeps them.
    // The rotation is set before the size it applies to.
    filter->setInputRotation(kZVCRotateLeft, 0);
    filter->setInputSize({1280, 720}, 0);
    EXPECT_EQ(filter->outputFrameSize(), (ZVCSize{720, 1280}));
    filter->setInputRotation(kZVCRotate180, 0);
    filter->setInputSize({1280, 720}, 0);
    EXPECT_EQ(filter->outputFrameSize(), (ZVCSize{1280, 720}));
  });
  // Rotated points: each mode moves (0.25, 0.1) as its table says.
  const ZVCPoint p{0.25, 0.1};
  // Indexed by rotation mode. Mode 1, for example, maps (x, y) to (1 - y, x), so (0.25, 0.1)
  // becomes (0.9, 0.25), and mode 5 swaps the two to (0.1, 0.25). The coordinates differ and
  // neither is 0.5, so the eight results are all distinct and no mode can pass for another.
  const ZVCPoint want[8] = {{0.25, 0.1}, {0.9, 0.25}, {0.1, 0.75}, {0.25, 0.9},
                            {0.75, 0.1}, {0.1, 0.25}, {0.9, 0.75}, {0.75, 0.9}};
  for (uint64_t mode = 0; mode < 8; ++mode) {
    const ZVCPoint got = ZVCFilter::rotatedPoint(p, mode);
    EXPECT_DOUBLE_EQ(got.x, want[mode].x) << mode;
    EXPECT_DOUBLE_EQ(got.y, want[mode].y) << mode;
  }
  // Modes run from 0 to 7; a value beyond them falls back to the unrotated coordinates.
  EXPECT_EQ(ZVCFilter::textureCoordinatesForRotation(9), ZVCFilter::textureCoordinatesForRotation(0));
}

TEST_F(GpuFilterTest, OneUniformCallbackPerLocationAndTheLastValueDraws) {
  BytesInput input;
  auto matrix = std::make_shared<ZVCFilter>(gputest::kColourMatrixFragment);
  input.addTarget(matrix);
  const GLint location = matrix->filterProgram()->uniformIndex("colorMatrix");
  const ZVSMatrix3x3 zero{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  // Swaps red and blue. The matrix equals its own transpose, so the result does not depend on row
  // or column order.
  const ZVSMatrix3x3 swap_rb{{0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
  matrix->setMatrix3f(zero, location, matrix->filterProgram());
  // A second value for the same location replaces the first callback instead of joining it, hence
  // the count of 1. Were the zero matrix still the one in force, the drawn colours would not match
  // the swapped reference.
  matrix->setMatrix3f(swap_rb, location, matrix->filterProgram());
  const Picture picture = gputest::ColourBarsAndGradient(12, 6);
  input.processPicture(picture, CMTimeMake(1, 30));
  EXPECT_EQ(matrix->uniformCallbackCount(), 1u);
  EXPECT_EQ(gputest::MaxDifference(gputest::ReadBack(matrix->framebufferForOutput()),
                                   gputest::ApplyColourMatrix(picture, swap_rb)),
            0);
  // A filter sharing the program but never given the uniform draws with its
  // own (zero) matrix, because each filter replays its own callbacks.
  auto other = std::make_shared<ZVCFilter>(gputest::kColourMatrixFragment);
  // location was looked up in the first filter's program and is used for the second one too, which
  // is valid only if both hold the same program object.
  ASSERT_EQ(other->filterProgram(), matrix->filterProgram());
  other->setMatrix3f(zero, location, other->filterProgram());
  input.addTarget(other);
  input.processPicture(picture, CMTimeMake(2, 30));
  EXPECT_EQ(gputest::MaxDifference(gputest::ReadBack(other->framebufferForOutput()),
                                   gputest::ApplyColourMatrix(picture, zero)),
            0);
  // A GL program holds one value per uniform, so both filters share that storage. The zero matrix
  // set through the other filter must not leak into this filter's draw.
  EXPECT_EQ(gputest::MaxDifference(gputest::ReadBack(matrix->framebufferForOutput()),
                                   gputest::ApplyColourMatrix(picture, swap_rb)),
            0);
  input.removeAllTargets();
}

TEST_F(GpuFilterTest, ImageCaptureTakesTheNextFrame) {
  BytesInput input;
  auto group = std::make_shared<ZVCFilterGroup>();
  auto invert = std::make_shared<ZVCFilter>(gputest::kInvertFragment);
  group->addFilter(invert);
  // One filter serves as both entry and exit of the group, so the captured image is the inverted
  // input.
  group->setInitialFilters({invert});
  group->setTerminalFilter(invert);
  input.addTarget(group);
  const Picture picture = gputest::ColourBarsAndGradient(9, 3);

  // The capture is armed before the producer starts, so the frame cannot slip past unnoticed. The
  // call that fetches the image waits for a frame, which therefore has to come from another
  // thread.
  group->useNextFrameForImageCapture();
  std::thread producer([&] { input.processPicture(picture, CMTimeMake(1, 30)); });
  ZVCImageRef image = group->newCGImageFromCurrentlyProcessedOutput();
  // Joined before the first ASSERT: an early return with a joinable std::thread would terminate
  // the program.
  producer.join();
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 9);
  ASSERT_EQ(image->height, 3);
  const Picture want = gputest::Invert(picture);
  // A Picture keeps blue at byte 0. The image has it there too when bitmapInfo is 0x2002, and at
  // byte 2 otherwise; green is at byte 1 in both orders.
  const bool bgra = image->bitmapInfo == 0x2002u;
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 9; ++x) {
      // Rows are stepped by bytesPerRow, not by width * 4, because an image row may be padded.
      const uint8_t* px = image->data + y * image->bytesPerRow + x * 4;
      ASSERT_EQ(px[bgra ? 0 : 2], want.at(x, y)[0]);
      ASSERT_EQ(px[1], want.at(x, y)[1]);
    }
  }
  image.reset();
  input.removeAllTargets();
}

TEST_F(GpuFilterTest, ImageCaptureGivesUpWithoutAFrame) {
  auto filter = std::make_shared<ZVCFilter>();
  filter->useNextFrameForImageCapture();
  // No frame comes: the wait ends after its 3 s limit with no image.
  EXPECT_EQ(filter->newCGImageFromCurrentlyProcessedOutput(), nullptr);
}

TEST_F(GpuFilterTest, EndProcessingReachesTargetsOnce) {
  auto filter = std::make_shared<ZVCFilter>();
  auto target = std::make_shared<RecordingTarget>();
  filter->addTarget(target);
  filter->endProcessing();
  // Ending twice is allowed, but the repeat must stop at the filter and not reach the target
  // again.
  filter->endProcessing();
  EXPECT_EQ(CountOf(target->events, "end"), 1u);
  filter->removeAllTargets();
}

class GpuFilterGroupTest : public GpuGraphTest {};

TEST_F(GpuFilterGroupTest, ForwardsInputToInitialAndOutputToTerminal) {
  auto group = std::make_shared<ZVCFilterGroup>();
  auto first = std::make_shared<ZVCFilter>(gputest::kInvertFragment);
  auto last = std::make_shared<ZVCFilter>();
  group->addFilter(first);
  group->addFilter(last);
  // Membership and wiring are separate: addFilter only makes the two filters members, and this
  // call connects the first one's output to the last.
  first->addTarget(last);
  group->setInitialFilters({first});
  group->setTerminalFilter(last);
  EXPECT_EQ(group->filterCount(), 2u);
  EXPECT_EQ(group->filterAtIndex(1), last);
  // An index past the end gives null instead of failing.
  EXPECT_EQ(group->filterAtIndex(2), nullptr);

  auto target = std::make_shared<RecordingTarget>();
  group->addTarget(target);
  // The group's target list is that of its terminal filter, so the one added target shows up in
  // both places.
  ASSERT_EQ(group->targets().size(), 1u);
  EXPECT_EQ(last->targets().size(), 1u);

  BytesInput input;
  input.addTarget(group);
  const Picture picture = gputest::ColourBarsAndGradient(10, 4);
  // The frame runs through the group into the inverting filter, then the copy, then the target.
  // One inversion in the result shows that the input entered at the initial filter only, and the
  // time value 5 arrives unchanged.
  input.processPicture(picture, CMTimeMake(5, 30));
  EXPECT_EQ(CountOf(target->events, "frame@0:5"), 1u);
  EXPECT_EQ(gputest::MaxDifference(gputest::ReadBack(target->lastFramebuffer), gputest::Invert(picture)), 0);

  // Forced sizes reach every member, initial or not.
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    // Without the forced size, the 10x4 inputs set below would give 10x4 outputs.
    group->forceProcessingAtSize({4, 2});
    first->setInputSize({10, 4}, 0);
    last->setInputSize({10, 4}, 0);
  });
  EXPECT_EQ(last->sizeOfFBO(), (ZVCSize{4, 2}));
  EXPECT_EQ(first->sizeOfFBO(), (ZVCSize{4, 2}));

  group->endProcessing();
  group->endProcessing();
  EXPECT_EQ(CountOf(target->events, "end"), 1u);
  input.removeAllTargets();
  // This clears the terminal filter's list. The link from first to last is not part of it and is
  // removed separately.
  group->removeAllTargets();
  first->removeAllTargets();
}

TEST_F(GpuFilterGroupTest, WithoutInitialFiltersInputIsIgnored) {
  ZVCFilterGroup group;
  // With no initial filter to say otherwise, the group reports that monochrome input is fine.
  EXPECT_TRUE(group.wantsMonochromeInput());
  EXPECT_TRUE(group.targets().empty());  // no terminal filter: nothing
  EXPECT_EQ(group.newCGImageFromCurrentlyProcessedOutput(), nullptr);
  // These calls have no member to pass anything to; the test passes by getting through them
  // without a crash.
  group.setInputSize({4, 4}, 0);
  group.newFrameReadyAtTime(CMTimeMake(1, 30), 0);
  group.endProcessing();
  SUCCEED();
}

}  // namespace
}  // namespace zvmorvik
