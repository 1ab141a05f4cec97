// The multi-pass encoder: a whole job from pushes to the silo read-out on
// the main queue, the optional second pass driven by the caller, the push
// permits, failed submissions and its private temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/app_directories.h"
#include "platform/media/video_toolbox_encode.h"
#include "support/test_support.h"
#include "video/codec/zvc_hw_two_pass_video_encoder.h"
#include "video/encode_test_util.h"

namespace kivo::test {
namespace {

using namespace kivo::platform;
using zvmorvik::ZVCHWTwoPassVideoEncoder;
using zvmorvik::ZVSVideoEncoderParam;

constexpr int kW = 320, kH = 180;

// 15 fps with a gop of 2 seconds makes 30 frames per GOP, the number behind the key frame, GOP
// index and permit checks below.
ZVSVideoEncoderParam Param() {
  ZVSVideoEncoderParam p;
  p.width = kW;
  p.height = kH;
  p.fps = 15;
  p.gop = 2;
  p.profile = 3;
  p.rcMethod = 1;
  p.streamType = 2;
  return p;
}

// Gives each test a new encoder wired to recording delegates. The tests push numbered clip
// pictures, wait for the job to finish and then check what the delegates have recorded.
class TwoPassEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    encoder = std::make_shared<ZVCHWTwoPassVideoEncoder>();
    encoder->setDelegate(delegate);
    encoder->setNotifyDelegate(notify);
    encoder->setID("two-pass-test");
  }
  // The VT switches take no encoder argument, so one left on could reach the next test. They are
  // reset before the encoder goes, so it is not torn down with its output still held.
  void TearDown() override {
    VTSetOutputHeldForTesting(false);
    VTSetRequestFurtherPassForTesting(false);
    VTInjectEncodeStatusForTesting(0, 0);
    encoder.reset();
  }
  // Pictures are numbered from 0 and stamped in milliseconds from 1000 at 15 fps: 1000, 1066,
  // 1133. A failed assertion here leaves only Push, and the calling test goes on.
  void Push(int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(0, encoder->pushSampleBuffer(PictureSample(ClipPicture(kW, kH, i), 0), 1000 + uint64_t(i) * 1000 / 15));
    }
  }
  bool WaitJob(int jobs = 1) {
    return WaitUntil([&] { return delegate->JobsFinished() >= jobs; }, std::chrono::seconds(60));
  }
  // Decodes the packets (length-prefixed, decode order) and answers the
  // lowest PSNR; every packet must give a picture.
  double WorstPsnr(const std::vector<zvmorvik::ZVSNALPacket>& packets) {
    std::vector<EncodedFrame> frames;
    for (const auto& pk : packets) {
      // Turns the time stamp back into the picture number. Adding 500 rounds to the nearest, since
      // the stamps were cut down to whole milliseconds: 1066 gives 66 * 15 = 990, which would
      // otherwise become 0 instead of 1.
      frames.push_back({LengthPrefixedToAnnexB(pk.nalData), pk.nalType == 0, int64_t(((pk.pts - 1000) * 15 + 500) / 1000)});
    }
    const auto decoded = ReferenceDecode(frames);
    // If nothing were decoded, the loop below would leave worst at 99 and look like a perfect
    // result; this check catches that case.
    EXPECT_EQ(packets.size(), decoded.size());
    double worst = 99;
    // The decoded picture is compared with a fresh drawing of the same number, which works because
    // Push encodes ClipPicture(kW, kH, i).
    for (const auto& [i, picture] : decoded) worst = std::min(worst, Psnr(picture, ClipPicture(kW, kH, int(i))));
    return worst;
  }

  std::shared_ptr<RecordingEncoderDelegate> delegate = std::make_shared<RecordingEncoderDelegate>();
  std::shared_ptr<RecordingNotify> notify = std::make_shared<RecordingNotify>();
  std::shared_ptr<ZVCHWTwoPassVideoEncoder> encoder;
};

TEST_F(TwoPassEncoderTest, StopAndPushBeforeStartAnswerNotRunningAndASecondStartChangesNothing) {
  EXPECT_EQ(zvmorvik::kVideoEncodeErrCreateFailed, encoder->stop());
  EXPECT_EQ(zvmorvik::kVideoEncodeErrCreateFailed, encoder->pushSampleBuffer(PatternSample(kW, kH, 0, 0), 0));
  EXPECT_EQ(zvmorvik::kVideoEncodeErrInvalidParam, encoder->startWith(nullptr));
  ZVSVideoEncoderParam bad = Param();
  bad.gop = 0;
  EXPECT_EQ(zvmorvik::kVideoEncodeErrInvalidParam, encoder->startWith(&bad));
  // Four calls have been refused by now, a stop, a push and two starts, and just one of them may
  // send 1103.
  EXPECT_EQ(1, notify->Count(1103));
  const ZVSVideoEncoderParam p = Param();
  ASSERT_EQ(0, encoder->startWith(&p));
  ZVSVideoEncoderParam other = Param();
  other.width = 640;
  // A start while running answers 0 even with other parameters, and 1027 must still have been sent
  // only once.
  EXPECT_EQ(0, encoder->startWith(&other));
  EXPECT_EQ(1, notify->Count(1027));
  EXPECT_EQ(0, encoder->stop());
  EXPECT_EQ(zvmorvik::kVideoEncodeErrCreateFailed, encoder->stop());
}

TEST_F(TwoPassEncoderTest, AOnePassJobDeliversEveryFrameInDecodeOrderThenFinishes) {
  bool called = false;
  // No further pass is requested in this test, so this callback must stay silent; called is
  // checked after the job.
  encoder->setFirstPassEncodeFinished([&](const std::vector<CMTimeRange>&, std::function<void()>) { called = true; });
  const ZVSVideoEncoderParam p = Param();
  ASSERT_EQ(0, encoder->startWith(&p));
  const std::string folder = encoder->tempFileFolderForTesting();
  struct stat st;
  // lstat looks at the path itself and would not follow a link. The mask drops the file type bits
  // and leaves the permissions, which must admit only the owner.
  ASSERT_EQ(0, lstat(folder.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  // 150 frames are five full GOPs of 30.
  Push(150);
  encoder->finishPushSampleBuffer();
  ASSERT_TRUE(WaitJob());
  const auto packets = delegate->Packets();
  ASSERT_EQ(150u, packets.size());
  EXPECT_EQ(std::vector<size_t>{150}, delegate->PacketsAtFinish());  // once, after the last packet
  EXPECT_FALSE(called);
  uint64_t lastDts = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(i, packets[i].frameIndex);
    // lastDts starts at 0, so the first packet needs a dts above zero and each later one must rise
    // strictly.
    EXPECT_GT(packets[i].dts, lastDts);
    lastDts = packets[i].dts;
    // Frames 0 to 29 belong to GOP 1, frame 30 opens GOP 2 and frame 149 lies in GOP 5.
    EXPECT_EQ(1 + i / 30, packets[i].gopIndex);  // the job's GOPs count from 1
    EXPECT_EQ(i % 30 == 0 ? 0 : 1, packets[i].nalType);
  }
  EXPECT_GE(WorstPsnr(packets), 32.0);
  EXPECT_EQ(150, encoder->encodeFrameCount());
  EXPECT_EQ(30, encoder->encodeGop());
  EXPECT_TRUE(delegate->Errors().empty());
  EXPECT_EQ(0, encoder->stop());
  EXPECT_FALSE(std::filesystem::exists(folder));  // nothing left behind
}

TEST_F(TwoPassEncoderTest, TheFirstKeyFrameStartsGopOneWithoutABitrateFigure) {
  const ZVSVideoEncoderParam p = Param();
  ASSERT_EQ(0, encoder->startWith(&p));
  Push(20);  // less than one GOP: one key frame
  encoder->finishPushSampleBuffer();
  ASSERT_TRUE(WaitJob());
  ASSERT_EQ(20u, delegate->PacketCount());
  EXPECT_EQ(1u, delegate->Packets()[0].gopIndex);
  EXPECT_EQ(0, encoder->intValueForKey(4002));
}

TEST_F(TwoPassEncoderTest, ASecondPassReEncodesTheRangesTheCallerPushesAgain) {
  // Makes the session ask for another pass after the first, which is what brings the callback
  // below into play.
  VTSetRequestFurtherPassForTesting(true);
  std::atomic<int> calls{0};
  std::vector<CMTimeRange> seen;
  encoder->setFirstPassEncodeFinished([&](const std::vector<CMTimeRange>& ranges, std::function<void()> completion) {
    ++calls;
    seen = ranges;
    // Pushes the same 90 pictures with the same time stamps as the first pass. completion comes
    // after them, to say that the caller has pushed all it wants encoded again.
    Push(90);
    completion();
  });
  const ZVSVideoEncoderParam p = Param();
  ASSERT_EQ(0, encoder->startWith(&p));
  Push(90);
  encoder->finishPushSampleBuffer();
  ASSERT_TRUE(WaitJob());
  EXPECT_EQ(1, calls.load());
  ASSERT_EQ(1u, seen.size());
  // The one range begins at the time stamp of the first frame pushed.
  EXPECT_EQ(1000, seen[0].start.value);
  const auto packets = delegate->Packets();
  // Packets of both passes together would make 180.
  ASSERT_EQ(90u, packets.size());  // the second pass replaced the first
  EXPECT_EQ(std::vector<size_t>{90}, delegate->PacketsAtFinish());
  EXPECT_GE(WorstPsnr(packets), 32.0);
}

TEST_F(TwoPassEncoderTest, AtMostFpsTimesGopFramesAreInsideTheSession) {
  const ZVSVideoEncoderParam p = Param();  // 15 fps x 2 s
  ASSERT_EQ(0, encoder->startWith(&p));
  // With the output held no frame leaves the session, so no permit comes back and the pushes must
  // run out of them.
  VTSetOutputHeldForTesting(true);
  std::atomic<int> returned{0};
  // The pushes need a thread of their own because the 31st blocks until the output is released,
  // while this thread has to watch the count.
  std::thread pusher([&] {
    for (int i = 0; i < 40; ++i) {
      encoder->pushSampleBuffer(PatternSample(kW, kH, i, 0), 1000 + uint64_t(i) * 66);
      ++returned;
    }
  });
  // The 30th push returns just after its frame is counted inside; the 31st
  // waits for a permit, so the count of returned pushes stops at 30.
  ASSERT_TRUE(WaitUntil([&] { return encoder->framesInsideForTesting() == 30 && returned.load() == 30; }));
  EXPECT_EQ(30, encoder->framesInsideForTesting());
  // Must come before the join: the pusher is still waiting for a permit and could not end while
  // the output is held.
  VTSetOutputHeldForTesting(false);
  pusher.join();
  EXPECT_EQ(40, returned.load());
  encoder->finishPushSampleBuffer();
  ASSERT_TRUE(WaitJob());
  EXPECT_EQ(40u, delegate->PacketCount());
}

TEST_F(TwoPassEncoderTest, AFailedSubmissionGivesItsPermitBackAndTheJobStillEnds) {
  ZVSVideoEncoderParam p = Param();
  p.gop = 1;  // 15 permits
  ASSERT_EQ(0, encoder->startWith(&p));
  // With 20 failures against 15 permits, a submission that kept its permit on failure would leave
  // the 16th push waiting for good.
  VTInjectEncodeStatusForTesting(kVTParameterErr, 20);  // more failures than permits
  // Push expects 0 from every call, so a failed submission is reported through the delegate and
  // the notice, not through the return value.
  Push(20);
  // Each failure's notice is sent just after its delegate call, so the 20th
  // notice can still be on its way when the delegate has its 20th error.
  ASSERT_TRUE(WaitUntil([&] { return delegate->Errors().size() == 20 && notify->Count(-1303) >= 20; }));
  EXPECT_EQ(0, encoder->framesInsideForTesting());
  EXPECT_TRUE(encoder->isTaskQueueEmpty());
  EXPECT_EQ(20, notify->Count(-1303));
  Push(10);  // does not block
  encoder->finishPushSampleBuffer();
  ASSERT_TRUE(WaitJob());
  // Only the second batch arrives; the 20 failed frames leave no packets behind.
  EXPECT_EQ(10u, delegate->PacketCount());
}

TEST_F(TwoPassEncoderTest, ALinkInPlaceOfTheFolderIsNeverFollowed) {
  const std::string folder = encoder->tempFileFolderForTesting();
  const std::string target = TemporaryDirectory() + "/two-pass-link-target";
  std::filesystem::create_directories(target);
  // The parent folder may already exist, so the result is not checked; without a parent the link
  // below could not be made.
  mkdir(std::filesystem::path(folder).parent_path().c_str(), 0700);
  std::filesystem::create_directory_symlink(target, folder);
  const ZVSVideoEncoderParam p = Param();
  EXPECT_EQ(zvmorvik::kVideoEncodeErrCreateFailed, encoder->startWith(&p));
  // An empty target shows that nothing was written through the link, and the next check that the
  // link itself was neither removed nor replaced.
  EXPECT_TRUE(std::filesystem::is_empty(target));
  EXPECT_TRUE(std::filesystem::is_symlink(folder));
  // Removes the link and not its target, which clears the path for the same encoder to start again
  // after its refusal.
  std::filesystem::remove(folder);
  // A file of someone else in a real folder survives the clean-up.
  ASSERT_EQ(0, encoder->startWith(&p));
  const std::string foreign = folder + "/keep.txt";
  FILE* f = std::fopen(foreign.c_str(), "w");
  std::fclose(f);
  EXPECT_EQ(0, encoder->stop());
  EXPECT_TRUE(std::filesystem::exists(foreign));
  // Exactly one entry is left, so stop has removed the encoder's own files and kept the folder
  // only for the foreign one.
  EXPECT_EQ(1u, std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
  std::filesystem::remove_all(folder);
  std::filesystem::remove_all(target);
}

}  // namespace
}  // namespace kivo::test
