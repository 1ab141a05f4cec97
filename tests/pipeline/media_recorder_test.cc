// Local recording: the recorder's checks, routing, progress and completion
// codes, and the MP4 writer's file as a player would read it.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/media_test_util.h"
#include "pipeline/zv_mp4_asset_writer.h"
#include "pipeline/zvc_media_recorder.h"
#include "pipeline/zvc_pusher_util.h"
#include "support/test_signals.h"
#include "support/test_support.h"

namespace zvmorvik {
namespace {

using namespace kivo::platform;
using kivo::test::TempDir;
using kivo::test::WaitUntil;

// Delegate that logs begin, progress and completion calls for the tests to inspect. Calls can
// arrive on other threads than the test's, so the lists are filled under one mutex, and the two
// count methods take it too because WaitUntil polls them during a recording.
class RecorderEvents : public ZVCMediaRecorderDelegate {
 public:
  void onLocalRecordBegin(ZVCMediaRecorder*, int32_t code, const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    begins.emplace_back(code, path);
  }
  void onLocalRecording(ZVCMediaRecorder*, int64_t ms, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    progress.push_back(ms);
  }
  void onLocalRecordComplete(ZVCMediaRecorder*, int32_t code, const std::optional<std::string>& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    completes.emplace_back(code, path);
  }
  size_t ProgressCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return progress.size();
  }
  size_t CompleteCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return completes.size();
  }
  // Public so that tests can hold it while reading the lists, and so that SlowBeginEvents can
  // guard its own list with it.
  std::mutex mutex_;
  std::vector<std::pair<int32_t, std::string>> begins;
  std::vector<int64_t> progress;
  // The path is optional because a completion without a usable file carries none, which is
  // different from an empty path.
  std::vector<std::pair<int32_t, std::optional<std::string>>> completes;
};

// Builds a recorder with a key-frame interval of 15 pictures and mono 48 kHz audio, the format
// ToneBlock produces. startRecording takes its own parameters, so the path here may be empty; a
// test that depends on an interval or record type sets it in both places.
std::shared_ptr<ZVCMediaRecorder> MakeRecorder(const std::string& path, uint64_t type, int64_t interval,
                                               CGSize size, const std::shared_ptr<RecorderEvents>& events) {
  ZVCLocalRecordingParams params;
  params.filePath = path;
  params.recordType = type;
  params.interval = interval;
  auto recorder = ZVCMediaRecorder::mediaRecorderWithParams(params, true, size);
  recorder->gop = 15;
  recorder->channls = 1;
  recorder->sampleRate = 48000;
  recorder->setRecordDelegate(events);
  return recorder;
}

// Wraps count samples of the tone, from index first, as one audio buffer stamped ptsMs. Samples
// are 16-bit mono, hence count * 2 bytes; 480 samples make 960 bytes and last 10 ms. The caller
// must keep first + count within the tone.
ZVSampleBuffer ToneBlock(const kivo::test::Pcm& tone, size_t first, size_t count, int64_t ptsMs) {
  CMSampleTimingInfo timing{CMTimeMake(static_cast<int64_t>(count), 48000), CMTimeMake(ptsMs, 1000), kCMTimeInvalid};
  auto sample = ZVCMediaRecorder::newAudioSample(reinterpret_cast<const uint8_t*>(tone.data() + first), count * 2,
                                                 timing, 1, 48000);
  return *sample;
}

// Stops the recording and waits for its completion block.
void StopAndWait(ZVCMediaRecorder& recorder, std::chrono::seconds deadline = std::chrono::seconds(60)) {
  std::atomic<bool> done{false};
  // stopRecord returns before the file is finished and the block may run on another thread, so the
  // flag is atomic and polled. The ASSERT below leaves this helper only; the calling test goes on.
  recorder.stopRecord(false, [&] { done = true; });
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }, deadline));
}

TEST(MediaRecorderTest, PathChecksLookAtTheLastThreeCharacters) {
  // Letter case is ignored and no dot is required, so "/tmp/amp4" passes. The empty path is
  // shorter than the three characters compared and must be refused, not read out of bounds.
  const std::pair<const char*, bool> cases[] = {{"/tmp/a.mp4", true}, {"/tmp/a.MP4", true}, {"/tmp/amp4", true},
                                                {"/tmp/a.mov", false}, {"/tmp/a.aac", false}, {"", false}};
  for (const auto& [path, ok] : cases) EXPECT_EQ(ZVCMediaRecorder::isFilePathCorrect(path), ok) << path;
  EXPECT_TRUE(ZVCMediaRecorder::isAACFilePath("x.AAC"));
  EXPECT_EQ(ZVCMediaRecorder::sizeFromResolution(5), (CGSize{720, 1280}));
  EXPECT_EQ(ZVCMediaRecorder::sizeFromResolution(0), (CGSize{180, 320}));
  EXPECT_EQ(ZVCMediaRecorder::sizeFromResolution(6), (CGSize{1080, 1920}));
  // A value outside the known resolutions falls back to the same 720 x 1280 as value 5.
  EXPECT_EQ(ZVCMediaRecorder::sizeFromResolution(9), (CGSize{720, 1280}));
}

TEST(MediaRecorderTest, StartRefusesBadPathsAndASecondStart) {
  TempDir dir;
  auto events = std::make_shared<RecorderEvents>();
  auto recorder = MakeRecorder("", 2, -1, CGSize{720, 1280}, events);
  for (const char* bad : {"", "/x/a.mov", "/x/a.aac"}) {
    ZVCLocalRecordingParams params;
    params.filePath = bad;
    // A refused path gives -2, and the empty begins list below shows that the delegate hears
    // nothing about it.
    EXPECT_EQ(recorder->startRecording(params), -2) << bad;
  }
  EXPECT_TRUE(events->begins.empty());
  ZVCLocalRecordingParams params;
  // The folder "sub" does not exist yet; starting has to create it. The upper-case extension must
  // pass as well.
  params.filePath = dir.file("sub/Rec.MP4");
  EXPECT_EQ(recorder->startRecording(params), 0);
  // The recorder is already running, so this start is turned away with -1 and adds no second begin
  // call.
  EXPECT_EQ(recorder->startRecording(params), -1);
  ASSERT_EQ(events->begins.size(), 1u);
  EXPECT_EQ(events->begins[0], std::make_pair(0, params.filePath));
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("sub")));
  // 6 bits per pixel per second; AAC at 128 kbit/s scaled to 48 kHz.
  EXPECT_EQ(recorder->mp4AssertWriter()->videoBitRate(), 5529600);
  // 128000 * 48000 / 44100 is 139319.7, cut to a whole number.
  EXPECT_EQ(recorder->mp4AssertWriter()->audioBitRate(), 139319);
  StopAndWait(*recorder);
}

TEST(MediaRecorderTest, StopWithoutStartCompletesWithMinusOneAndNoPath) {
  auto events = std::make_shared<RecorderEvents>();
  auto recorder = MakeRecorder("/nowhere/a.mp4", 2, -1, CGSize{720, 1280}, events);
  // A plain bool is enough here: with nothing to finish, the block runs inside stopRecord.
  bool called = false;
  EXPECT_EQ(recorder->stopRecord(false, [&] { called = true; }), 0);
  EXPECT_TRUE(called);
  ASSERT_EQ(events->completes.size(), 1u);
  // The call itself returns 0; the -1 reaches the host through the delegate. The path is left out
  // even though the recorder was created with one.
  EXPECT_EQ(events->completes[0].first, -1);
  EXPECT_FALSE(events->completes[0].second.has_value());
  EXPECT_FALSE(recorder->currentParams().has_value());
}

TEST(MediaRecorderTest, NegativeOrZeroIntervalGivesExactlyOneProgressReport) {
  TempDir dir;
  // Both values mean one report and no repeat. The value also goes into the file name, so the two
  // rounds write p-1.mp4 and p0.mp4.
  for (int64_t interval : {int64_t{-1}, int64_t{0}}) {
    auto events = std::make_shared<RecorderEvents>();
    auto recorder = MakeRecorder("", 2, interval, CGSize{64, 64}, events);
    ZVCLocalRecordingParams params;
    params.filePath = dir.file("p" + std::to_string(interval) + ".mp4");
    params.interval = interval;
    ASSERT_EQ(recorder->startRecording(params), 0);
    ASSERT_TRUE(WaitUntil([&] { return events->ProgressCount() >= 1; }));
    // A period the timer repeated would have reported many times by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(events->ProgressCount(), 1u) << interval;
    // The value is the recorded time in milliseconds, so a report made right after the start lies
    // under one second.
    EXPECT_LT(events->progress[0], 1000);
    StopAndWait(*recorder);
  }
}

TEST(MediaRecorderTest, PositiveIntervalReportsGrowingTimes) {
  TempDir dir;
  auto events = std::make_shared<RecorderEvents>();
  auto recorder = MakeRecorder("", 2, 50, CGSize{64, 64}, events);
  ZVCLocalRecordingParams params;
  params.filePath = dir.file("p.mp4");
  params.interval = 50;
  ASSERT_EQ(recorder->startRecording(params), 0);
  // Three reports are awaited rather than a number per time span, so a slow machine delays the
  // test without failing it.
  ASSERT_TRUE(WaitUntil([&] { return events->ProgressCount() >= 3; }, std::chrono::seconds(30)));
  StopAndWait(*recorder);
  std::lock_guard<std::mutex> lock(events->mutex_);
  // Compares the first with the third report and not neighbours or exact multiples of 50, since
  // timer ticks can come late.
  EXPECT_LT(events->progress[0], events->progress[2]);
}

TEST(MediaRecorderTest, SecondStopBeforeTheFileIsFinishedReplacesTheFirstBlock) {
  TempDir dir;
  auto events = std::make_shared<RecorderEvents>();
  auto recorder = MakeRecorder("", 2, -1, CGSize{64, 64}, events);
  ZVCLocalRecordingParams params;
  params.filePath = dir.file("twice.mp4");
  ASSERT_EQ(recorder->startRecording(params), 0);
  // One picture has to be in the file, or the recording would end as kErrNothingRecorded and not
  // with the code checked below.
  ASSERT_EQ(recorder->writeVideoBuffer(testing::MakeNv12(64, 64, [](int, int) { return std::array<uint8_t, 3>{9, 9, 9}; }),
                                       CMTimeMake(0, 1000)),
            0);
  std::atomic<int> first{0}, second{0};
  // Hold the global queue so the first stop cannot finish before the second.
  std::atomic<bool> release{false};
  auto queue = DispatchQueue::Global(DispatchQueue::GlobalKind::kDefault);
  std::atomic<int> blocked{0};
  // Two blocks are meant to fill the global queue. If it ran just one at a time, the second would
  // not start and the wait below would time out; if it ran more, the first stop could finish early
  // and the replacement would not be tested.
  for (int i = 0; i < 2; ++i) {
    queue->Async([&] {
      ++blocked;
      while (!release.load()) std::this_thread::yield();
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return blocked.load() == 2; }));
  EXPECT_EQ(recorder->stopRecord(false, [&] { ++first; }), 0);
  // Accepted while the first stop is still waiting for the queue: its block takes the place of the
  // first one, and its flag is true this time.
  EXPECT_EQ(recorder->stopRecord(true, [&] { ++second; }), 0);
  // Given no block, this further stop is refused with -1, and the checks below show that it leaves
  // the second block in place.
  EXPECT_EQ(recorder->stopRecord(), -1);
  release = true;
  ASSERT_TRUE(WaitUntil([&] { return events->CompleteCount() == 1; }));
  // Waited for separately from the delegate call, so the test does not depend on which of the two
  // comes first.
  ASSERT_TRUE(WaitUntil([&] { return second.load() == 1; }));
  EXPECT_EQ(first.load(), 0);
  // The true flag of the second stop shows in the code -2. The path is still reported, as a
  // picture was written.
  EXPECT_EQ(events->completes[0].first, -2);
  EXPECT_EQ(events->completes[0].second, params.filePath);
}

// A host that is slow to take begin: progress must still come after it.
class SlowBeginEvents : public RecorderEvents {
 public:
  // Sleeps before it logs anything. With a 20 ms interval, a timer started before begin had
  // returned would fire several times in these 150 ms and put "progress" first in the list.
  void onLocalRecordBegin(ZVCMediaRecorder* r, int32_t code, const std::string& path) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    RecorderEvents::onLocalRecordBegin(r, code, path);
    std::lock_guard<std::mutex> lock(mutex_);
    order.push_back("begin");
  }
  void onLocalRecording(ZVCMediaRecorder* r, int64_t ms, const std::string& path) override {
    // The base method locks mutex_ and releases it on return. Taking the lock before this call
    // would deadlock, as std::mutex is not recursive.
    RecorderEvents::onLocalRecording(r, ms, path);
    std::lock_guard<std::mutex> lock(mutex_);
    order.push_back("progress");
  }
  // Begin and progress calls in the order they were finished, guarded by mutex_ like the base
  // class's lists.
  std::vector<std::string> order;
};

TEST(MediaRecorderTest, ProgressNeverComesBeforeBegin) {
  TempDir dir;
  auto events = std::make_shared<SlowBeginEvents>();
  auto recorder = MakeRecorder("", 2, 20, CGSize{64, 64}, events);
  ZVCLocalRecordingParams params;
  params.filePath = dir.file("order.mp4");
  params.interval = 20;
  ASSERT_EQ(recorder->startRecording(params), 0);
  ASSERT_TRUE(WaitUntil([&] { return events->ProgressCount() >= 2; }, std::chrono::seconds(30)));
  StopAndWait(*recorder);
  std::lock_guard<std::mutex> lock(events->mutex_);
  // front() on an empty vector is undefined, so the test stops here if nothing was logged.
  ASSERT_FALSE(events->order.empty());
  EXPECT_EQ(events->order.front(), "begin");
}

// A recording the writer never took a sample for: no success, no path and
// no file, for each way it happens (audio and video with audio only, video
// only with nothing, audio only with nothing).
TEST(MediaRecorderTest, RecordingWithNoSampleCompletesWithAnErrorAndNoPath) {
  TempDir dir;
  const auto tone = kivo::test::MakeTone(48000, 1000, 1.0, -12);
  // The types in order: audio and video, video only, audio only.
  for (uint64_t type : {uint64_t{2}, uint64_t{1}, uint64_t{0}}) {
    auto events = std::make_shared<RecorderEvents>();
    auto recorder = MakeRecorder("", type, -1, CGSize{64, 64}, events);
    ZVCLocalRecordingParams params;
    params.filePath = dir.file("empty" + std::to_string(type) + ".mp4");
    params.recordType = type;
    ASSERT_EQ(recorder->startRecording(params), 0);
    // Audio only reaches an audio-and-video file after a picture opened it.
    if (type == 2) {
      // Ten blocks of 4800 samples, 100 ms apart, use up the whole one-second tone. No picture
      // ever comes, so none of it may reach the file.
      for (int i = 0; i < 10; ++i) recorder->writeAudioBuffer(ToneBlock(tone, i * 4800, 4800, i * 100));
    }
    StopAndWait(*recorder);
    // Read without a wait of its own: the delegate has to be told before the stop block that
    // StopAndWait waits for.
    ASSERT_EQ(events->CompleteCount(), 1u) << type;
    EXPECT_EQ(events->completes[0].first, ZVCMediaRecorder::kErrNothingRecorded) << type;
    EXPECT_FALSE(events->completes[0].second.has_value()) << type;
    // Not even an empty file may stay behind, since the host is given no path by which to remove
    // it.
    EXPECT_FALSE(std::filesystem::exists(params.filePath)) << type;
  }
}

// Audio only: the file has the tone and no empty video track beside it.
TEST(MediaRecorderTest, AudioOnlyRecordingHasOnlyAnAudioTrack) {
  TempDir dir;
  auto events = std::make_shared<RecorderEvents>();
  auto recorder = MakeRecorder("", 0, -1, CGSize{720, 1280}, events);
  ZVCLocalRecordingParams params;
  params.filePath = dir.file("voice.mp4");
  params.recordType = 0;
  ASSERT_EQ(recorder->startRecording(params), 0);
  // The recorder was given a picture size, yet record type 0 must win over it and leave the video
  // track out.
  EXPECT_FALSE(recorder->mp4AssertWriter()->hasVideoTrack());
  const auto tone = kivo::test::MakeTone(48000, 440, 2.0, -12);
  // Steps of 480 samples are 10 ms. Dividing the index by 48 turns it into milliseconds: sample
  // 4800 is stamped 100. The loop condition keeps the last block inside the tone.
  for (size_t at = 0; at + 480 <= tone.size(); at += 480) {
    recorder->writeAudioBuffer(ToneBlock(tone, at, 480, static_cast<int64_t>(at / 48)));
  }
  StopAndWait(*recorder);
  ASSERT_EQ(events->CompleteCount(), 1u);
  EXPECT_EQ(events->completes[0].first, 0);
  EXPECT_EQ(events->completes[0].second, params.filePath);
  const auto info = testing::ProbeMp4(params.filePath);
  ASSERT_TRUE(info.opened);
  EXPECT_EQ(info.videoStreams, 0);
  EXPECT_EQ(info.audioStreams, 1);
  ASSERT_GT(info.audioPcm.size(), 48000u);
  // Starts 12000 samples, a quarter second, into the audio, past the delay an AAC encoder puts at
  // the start, and examines the next half second.
  EXPECT_NEAR(kivo::test::DominantFrequency(info.audioPcm.data() + 12000, 24000, 48000), 440, 5);
}

// The key-frame interval is a count of pictures: 45 pictures with a GOP of
// 15 give 3 key frames, not one per picture.
TEST(MediaRecorderTest, GopIsTheKeyFrameIntervalInPictures) {
  TempDir dir;
  auto events = std::make_shared<RecorderEvents>();
  auto recorder = MakeRecorder("", 1, -1, CGSize{64, 64}, events);
  ZVCLocalRecordingParams params;
  params.filePath = dir.file("gop.mp4");
  params.recordType = 1;
  ASSERT_EQ(recorder->startRecording(params), 0);
  const auto grey = testing::MakeNv12(64, 64, [](int x, int y) {
    // The largest value is 63 * 4 = 252, so the gradient fits a byte without wrapping.
    return std::array<uint8_t, 3>{static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 4), 90};
  });
  // Stamps are whole milliseconds, 1000, 1066, 1133, 1200 and so on, so the pictures are not
  // evenly spaced. The interval must still come out right because it counts pictures, not time.
  for (int i = 0; i < 45; ++i) EXPECT_EQ(recorder->writeVideoBuffer(testing::Wrap(grey, 1000 + i * 1000 / 15)), 0);
  StopAndWait(*recorder);
  const auto info = testing::ProbeMp4(params.filePath);
  ASSERT_TRUE(info.opened);
  EXPECT_EQ(info.audioStreams, 0);
  EXPECT_EQ(info.videoFrames, 45);
  // Key frames fall on pictures 0, 15 and 30.
  EXPECT_EQ(info.videoKeyFrames, 3);
}

TEST(MP4AssetWriterTest, TracksFollowTheirSettingsAndAudioNeverStartsAVideoRecording) {
  TempDir dir;
  // A width of 0 turns the video track off even though the height is set, and the unknown scaling
  // mode falls back to ResizeAspect.
  auto noVideo = ZVMP4AssetWriter::writerForPath(dir.file("a.mp4"), 1000000, 0, 720, "bogus", 1, 48000, 15, "");
  EXPECT_FALSE(noVideo->hasVideoTrack());
  EXPECT_TRUE(noVideo->hasAudioTrack());
  EXPECT_EQ(noVideo->scalingMode(), AVVideoScalingModeResizeAspect);
  const auto tone = kivo::test::MakeTone(48000, 1000, 1.0);
  // Starts as true so that the false expected below can only have come from the handler.
  bool result = true;
  noVideo->writeFrame(ToneBlock(tone, 0, 4800, 0), false, [&](bool r) { result = r; });
  EXPECT_FALSE(result);
  // A refused audio buffer must not open the file either: the writer stays as if nothing had been
  // offered.
  EXPECT_EQ(noVideo->status(), ZVMP4AssetWriter::kStatusUnknown);
  // The audio-only path starts the file with audio.
  for (int i = 0; i < 10; ++i) noVideo->writeAudioFrame(ToneBlock(tone, i * 4800, 4800, i * 100), [&](bool r) { result = r; });
  // The earlier refusal left this false, so a true value shows that writeAudioFrame accepted the
  // last block and called its handler before returning.
  EXPECT_TRUE(result);
  std::atomic<bool> done{false};
  noVideo->finishWithCompletionHandler([&] { done = true; });
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  const auto info = testing::ProbeMp4(dir.file("a.mp4"));
  ASSERT_TRUE(info.opened);
  EXPECT_EQ(info.videoStreams, 0);
  EXPECT_EQ(info.audioStreams, 1);
  ASSERT_GT(info.audioPcm.size(), 24000u);
  EXPECT_NEAR(kivo::test::DominantFrequency(info.audioPcm.data() + 4800, 24000, 48000), 1000, 5);

  // Zero channels drop the audio track although a sample rate is given.
  auto noAudio = ZVMP4AssetWriter::writerForPath(dir.file("v.mp4"), 1000000, 64, 64, AVVideoScalingModeFit, 0, 48000, 15, "");
  EXPECT_TRUE(noAudio->hasVideoTrack());
  EXPECT_FALSE(noAudio->hasAudioTrack());
  bool called = false;
  noAudio->finishWithCompletionHandler([&] { called = true; });
  EXPECT_TRUE(called);  // never started: at once
}

// Pictures of another shape are cropped (aspect fill) or letterboxed.
TEST(MP4AssetWriterTest, ScalingModesPlaceThePicture) {
  TempDir dir;
  // A 128 x 64 picture: white centre half, red outer quarters.
  auto pattern = [](int x, int) {
    return (x >= 32 && x < 96) ? std::array<uint8_t, 3>{235, 235, 235} : std::array<uint8_t, 3>{235, 16, 16};
  };
  // Twice as wide as the 64 x 64 output, so the three modes must differ. Fill keeps columns 32 to
  // 95, all white. Plain resize squeezes the width by half, leaving red in the outer 16 columns.
  // Aspect scales to 64 x 32, with 16 black rows above and below.
  const auto picture = testing::MakeBgra(128, 64, pattern);
  struct Case {
    const char* mode;
    bool redAtLeftEdge;
    bool blackTop;
  } cases[] = {{AVVideoScalingModeResizeAspectFill, false, false},
               {AVVideoScalingModeResize, true, false},
               {AVVideoScalingModeResizeAspect, true, true}};
  for (const auto& c : cases) {
    const std::string path = dir.file(std::string(c.mode) + ".mp4");
    auto writer = ZVMP4AssetWriter::writerForPath(path, 2000000, 64, 64, c.mode, 0, 0, 10, "");
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(writer->writeVideo(picture, CMTimeMake(i * 100, 1000))) << c.mode;
    // The last picture was stamped 400 ms, so one at 100 ms goes backwards in time and must be
    // refused.
    EXPECT_FALSE(writer->writeVideo(picture, CMTimeMake(100, 1000)));  // not after the last picture
    std::atomic<bool> done{false};
    writer->finishWithCompletionHandler([&] { done = true; });
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
    const auto info = testing::ProbeMp4(path);
    ASSERT_TRUE(info.middleFrame.has_value()) << c.mode;
    // Column 2 of the middle row: inside the picture in all three modes, since the letterboxed one
    // covers rows 16 to 47.
    const auto left = info.middleFrame->Rgb(2, 32);
    // Green tells the colours apart: 235 in the white part and 16 in the red, so 100 leaves wide
    // room for coding loss.
    EXPECT_EQ(left[1] < 100, c.redAtLeftEdge) << c.mode << " G=" << left[1];
    // Row 2 lies in the upper bar when letterboxed. Video black has a luma near 16, and the limit
    // of 30 allows for coding loss.
    EXPECT_EQ(info.middleFrame->Y(32, 2) < 30, c.blackTop) << c.mode;
  }
}

// The whole recording path: 5 s of 720 x 1280 bars at 15 fps and a 1 kHz
// tone, read back as a player would.
TEST(MediaRecorderTest, RecordsFiveSecondsOfBarsAndToneIntoAPlayableFile) {
  TempDir dir;
  auto events = std::make_shared<RecorderEvents>();
  auto recorder = MakeRecorder("", 2, 1000, CGSize{720, 1280}, events);
  ZVCLocalRecordingParams params;
  params.filePath = dir.file("call.mp4");
  params.interval = 1000;
  // The first audio buffer may come before any picture: it is not written.
  const auto tone = kivo::test::MakeTone(48000, 1000, 5.2, -12);
  ASSERT_EQ(recorder->startRecording(params), 0);
  const auto bars = testing::MakeNv12(720, 1280, [](int x, int) { return testing::ColourBar(x, 720); });
  const int64_t base = 1000000;  // capture clock of the frames (ms)
  size_t toneAt = 0;
  for (int i = 0; i < 75; ++i) {
    // Integer division gives 0, 66, 133, 200 ms, up to 4933 for the last picture.
    const int64_t t = i * 1000 / 15;
    EXPECT_EQ(recorder->writeVideoBuffer(testing::Wrap(bars, base + t)), 0);
    // Audio up to the next picture's time, in 10 ms blocks.
    while (static_cast<int64_t>(toneAt / 48) < (i + 1) * 1000 / 15 && toneAt + 480 <= tone.size()) {
      // Sound is fed in step with the pictures: after picture 0 come the blocks stamped 0 to 60
      // ms, as the next picture is due at 66. The last block starts below 5000 ms, so the 5.2 s
      // tone does not run out. Both kinds of sample share the same base, which keeps them in sync.
      EXPECT_EQ(recorder->writeAudioBuffer(ToneBlock(tone, toneAt, 480, base + static_cast<int64_t>(toneAt / 48))), 0);
      toneAt += 480;
    }
  }
  StopAndWait(*recorder, std::chrono::seconds(60));
  ASSERT_EQ(events->CompleteCount(), 1u);
  EXPECT_EQ(events->completes[0].first, 0);
  EXPECT_EQ(events->completes[0].second, params.filePath);

  const auto info = testing::ProbeMp4(params.filePath);
  ASSERT_TRUE(info.opened);
  EXPECT_EQ(info.videoCodec, "h264");
  EXPECT_EQ(info.width, 720);
  EXPECT_EQ(info.height, 1280);
  EXPECT_EQ(info.audioCodec, "aac");
  EXPECT_EQ(info.sampleRate, 48000);
  // 75 pictures at 15 per second last 5 seconds, although the stamps began at 1000000 ms.
  EXPECT_NEAR(info.duration, 5.0, 0.2);
  EXPECT_LT(std::fabs(info.audioStart - info.videoStart), 0.1);
  EXPECT_EQ(info.videoFrames, 75);
  ASSERT_TRUE(info.middleFrame.has_value());
  for (int bar = 0; bar < 8; ++bar) {
    // Eight bars of 90 columns fill the width of 720. Sampling at their centres, 45, 135 and so on
    // to 675, stays away from the edges, where subsampled colour and compression blend neighbours.
    const int x = bar * 90 + 45;
    const auto want = testing::ColourBar(x, 720);
    for (int row : {100, 640, 1200}) {
      const auto got = info.middleFrame->Rgb(x, row);
      // H.264 is lossy and the colours pass through a YUV conversion, hence 8 levels of tolerance
      // per channel.
      for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 8) << "bar " << bar << " row " << row << " ch " << c;
    }
  }
  // The check below reads from sample 48000 up to 192000, which is exactly the four seconds
  // demanded here.
  ASSERT_GT(info.audioPcm.size(), 48000u * 4);
  EXPECT_NEAR(kivo::test::DominantFrequency(info.audioPcm.data() + 48000, 48000 * 3, 48000), 1000, 5);
}

// A recorder let go while it records (the room object torn down, the host
// never stopping it) leaves a file a player opens, as long as what was
// written, its last second heard: without the index the muxer writes when it
// finishes, the file opened in no player.
TEST(MediaRecorderTest, RecorderReleasedMidRecordingLeavesAPlayableFileOfItsRealLength) {
  for (const uint64_t type : {0, 2}) {
    SCOPED_TRACE(::testing::Message() << "record type " << type);
    // Made anew for both types, so the second round cannot pass on a cut.mp4 left by the first.
    TempDir dir;
    auto events = std::make_shared<RecorderEvents>();
    auto recorder = MakeRecorder("", type, -1, CGSize{64, 64}, events);
    ZVCLocalRecordingParams params;
    params.filePath = dir.file("cut.mp4");
    params.recordType = type;
    ASSERT_EQ(recorder->startRecording(params), 0);
    // 2 s: 600 Hz, then 1200 Hz for the last second.
    kivo::test::Pcm tone = kivo::test::MakeTone(48000, 600, 1.0, -12);
    const kivo::test::Pcm later = kivo::test::MakeTone(48000, 1200, 1.0, -12);
    // The two halves differ in pitch so that the checks can tell whether the end of the recording
    // survived, not merely its start.
    tone.insert(tone.end(), later.begin(), later.end());
    const auto grey = testing::MakeNv12(64, 64, [](int, int) { return std::array<uint8_t, 3>{120, 120, 120}; });
    size_t toneAt = 0;
    // 30 pictures at 15 per second cover the 2 seconds of tone. With type 0 the loop still runs,
    // but just to pace the audio.
    for (int i = 0; i < 30; ++i) {
      if (type != 0) {
        EXPECT_EQ(recorder->writeVideoBuffer(testing::Wrap(grey, i * 1000 / 15)), 0);
      }
      while (static_cast<int64_t>(toneAt / 48) < (i + 1) * 1000 / 15 && toneAt + 480 <= tone.size()) {
        EXPECT_EQ(recorder->writeAudioBuffer(ToneBlock(tone, toneAt, 480, static_cast<int64_t>(toneAt / 48))), 0);
        toneAt += 480;
      }
    }
    // Drops the test's reference with no stop before it. The file is probed straight afterwards
    // without waiting, so the recorder must have finished it by the time this returns.
    recorder.reset();

    const auto info = testing::ProbeMp4(params.filePath);
    ASSERT_TRUE(info.opened);
    EXPECT_EQ(info.audioStreams, 1);
    EXPECT_EQ(info.videoStreams, type == 0 ? 0 : 1);
    if (type != 0) {
      EXPECT_EQ(info.videoFrames, 30);
    }
    EXPECT_NEAR(info.duration, 2.0, 0.1);
    // 48000 * 19 / 10 is 91200 samples, 1.9 of the 2 seconds, and covers the reads below, which
    // end at 84000.
    ASSERT_GT(info.audioPcm.size(), 48000u * 19 / 10);
    EXPECT_NEAR(kivo::test::DominantFrequency(info.audioPcm.data() + 12000, 24000, 48000), 600, 5);
    // Samples 60000 to 84000 are 1.25 to 1.75 s, inside the 1200 Hz half; the check above reads
    // 0.25 to 0.75 s, inside the 600 Hz half. A lost or silent last second would fail here.
    EXPECT_NEAR(kivo::test::DominantFrequency(info.audioPcm.data() + 60000, 24000, 48000), 1200, 5);
  }
}

}  // namespace
}  // namespace zvmorvik
