// The copyrighted-music bridge: which paths reach the host's component,
// what it resolves, which play actions it hears and how progress is paced
// (a stepped clock stands in for the monotonic clock).
#include "api/zv_copyrighted_media_processor.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/time/zvc_clock.h"
#include "platform/class_registry.h"
#include "support/log_lines.h"

namespace kivo::api {
namespace {

using Lines = kivo::test::ScopedLogLines;

// What the host's component saw, shared by every instance the registry
// makes.
struct MediaCalls {
  // Held by the fake while it records and by Uploads() while it copies, so the upload list is not
  // read halfway through a push.
  std::mutex mutex;
  std::vector<std::string> resolved;
  std::vector<std::string> uploads;  // "action|uri|position"
  std::optional<std::string> answer;  // what getMusicURI returns
  // Both flags are read each time the processor asks, so a test can take a method away after the
  // component has been installed.
  bool resolves = true;
  bool uploadsInfo = true;

  std::vector<std::string> Uploads() {
    std::lock_guard<std::mutex> lock(mutex);
    return uploads;
  }
};

// Keeps no state of its own. The factory makes a new instance whenever it is called, so anything a
// test wants to see must live in the shared record.
class FakeMedia : public ZVCopyrightedMedia {
 public:
  explicit FakeMedia(std::shared_ptr<MediaCalls> calls) : calls_(std::move(calls)) {}
  bool respondsToGetMusicURI() const override { return calls_->resolves; }
  bool respondsToUploadMusicPlayInfo() const override { return calls_->uploadsInfo; }
  std::optional<std::string> getMusicURI(const std::string& address) override {
    std::lock_guard<std::mutex> lock(calls_->mutex);
    calls_->resolved.push_back(address);
    return calls_->answer;
  }
  // A missing URI is written as "(none)", which keeps it apart from an empty string in the
  // expected entries.
  void uploadMusicPlayInfo(const std::string& action, const std::optional<std::string>& uri,
                           int64_t position) override {
    std::lock_guard<std::mutex> lock(calls_->mutex);
    calls_->uploads.push_back(action + "|" + uri.value_or("(none)") + "|" + std::to_string(position));
  }

 private:
  std::shared_ptr<MediaCalls> calls_;
};

class CopyrightedMediaProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zvmorvik::SetClockSourceForTesting(&clock_);
    calls_->answer = "file:///licensed/song.m4a";
  }
  // Registering a null factory removes the fake, which the test that runs without a component
  // relies on. The clock source must be put back because it points at a member that dies with the
  // fixture.
  void TearDown() override {
    platform::ZVClassRegistry::Register(ZVCopyrightedMedia::kClassName, nullptr);
    zvmorvik::SetClockSourceForTesting(nullptr);
  }
  // Called by each test that wants a component, so that its absence can be tested too. The lambda
  // captures a copy of the shared pointer and not the fixture, so the factory stays valid by
  // itself.
  void Install() {
    auto calls = calls_;
    platform::ZVClassRegistry::Register(ZVCopyrightedMedia::kClassName,
                                        [calls] { return std::make_shared<FakeMedia>(calls); });
  }

  zvmorvik::FakeClock clock_;
  std::shared_ptr<MediaCalls> calls_ = std::make_shared<MediaCalls>();
  ZVCopyrightedMediaProcessor processor_;
};

// The capitals matter: the prefix is matched case-sensitively, and the all-lowercase spelling is
// treated below as a plain path.
constexpr char kAddress[] = "CopyRightMusic://catalogue/42";

TEST_F(CopyrightedMediaProcessorTest, PlainPathsNeverReachTheComponent) {
  Install();
  for (const std::string path : {"/music/a.wav", "https://host/a.mp3", "copyrightmusic://lower"}) {
    EXPECT_EQ(std::optional<std::string>(path), processor_.getCopyrightedBgmUriIfNeeded(path));
    // Reports are tied to the path given at the start. A plain path leaves nothing to report for
    // id 1, so the later calls on that id are silent as well.
    processor_.notifyStart(1, path);
    processor_.notifyProgress(1, 500);
    processor_.notifyPause(1, 600);
    processor_.notifyStop(1, 700);
  }
  EXPECT_EQ(std::nullopt, processor_.getCopyrightedBgmUriIfNeeded(std::nullopt));
  EXPECT_TRUE(calls_->resolved.empty());
  EXPECT_TRUE(calls_->Uploads().empty());
}

TEST_F(CopyrightedMediaProcessorTest, WithoutTheComponentAddressesPassAndNothingIsReported) {
  Lines lines;
  EXPECT_EQ(std::optional<std::string>(kAddress), processor_.getCopyrightedBgmUriIfNeeded(kAddress));
  // Two resolutions, the direct call and this start, give the two lookup lines counted below. The
  // start and the stop each try to report, which gives the other two.
  processor_.notifyStart(3, kAddress);
  processor_.notifyStop(3, 100);
  // The not-found line names the operation that looked the class up (the
  // start resolves the address again).
  EXPECT_EQ(2u, Lines::Count("getCopyrightedBgmUriIfNeeded ZVCopyrightedMedia is not found."));
  EXPECT_EQ(2u, Lines::Count("reportPlayInfoIfNeeded ZVCopyrightedMedia is not found."));
  EXPECT_FALSE(processor_.hasMediaInfo(3));
}

TEST_F(CopyrightedMediaProcessorTest, ResolvesThroughTheComponentAndLogsAnEmptyAnswer) {
  Install();
  EXPECT_EQ(std::optional<std::string>("file:///licensed/song.m4a"), processor_.getCopyrightedBgmUriIfNeeded(kAddress));
  EXPECT_EQ(std::vector<std::string>{kAddress}, calls_->resolved);

  Lines lines;
  // A missing answer and an empty one are both returned as they are, without falling back to the
  // address. Each logs the failure once, hence the count of 2.
  for (const std::optional<std::string>& empty : {std::optional<std::string>(), std::optional<std::string>("")}) {
    calls_->answer = empty;
    EXPECT_EQ(empty, processor_.getCopyrightedBgmUriIfNeeded(kAddress));
  }
  EXPECT_EQ(2u, Lines::Count("decrypt CopyRightMusic URI failed with empty result."));

  // A component that cannot resolve leaves the address as it is, silently.
  calls_->resolves = false;
  calls_->resolved.clear();
  // The component is asked first whether it can resolve. When it says no, getMusicURI is not
  // called, so the list of resolved addresses stays empty.
  EXPECT_EQ(std::optional<std::string>(kAddress), processor_.getCopyrightedBgmUriIfNeeded(kAddress));
  EXPECT_TRUE(calls_->resolved.empty());
}

TEST_F(CopyrightedMediaProcessorTest, ProgressEverySecondGivesOneTimedEventEveryTenSeconds) {
  Install();
  processor_.notifyStart(7, kAddress);
  // The clock moves one second after each of the 26 calls. The first progress is reported at once,
  // then those at 10 and 20 seconds; the loop ends at 25, before the next one is due. The reported
  // position is the caller's own.
  for (int second = 0; second <= 25; ++second) {
    processor_.notifyProgress(7, second * 1000);
    clock_.AdvanceMs(1000);
  }
  EXPECT_EQ((std::vector<std::string>{"StartPlay|file:///licensed/song.m4a|0",
                                      "TimedEvent|file:///licensed/song.m4a|0",
                                      "TimedEvent|file:///licensed/song.m4a|10000",
                                      "TimedEvent|file:///licensed/song.m4a|20000"}),
            calls_->Uploads());
}

TEST_F(CopyrightedMediaProcessorTest, PauseResumeSeekAreNotPacedAndStopForgetsTheId) {
  Install();
  processor_.notifyStart(9, kAddress);
  processor_.notifyPause(9, 1200);
  processor_.notifyResume(9, 1200);
  // The clock never moves in this test, so two seeks at the same instant both getting through
  // shows that seeks are not held to the progress interval.
  processor_.notifySeek(9, 5000);
  processor_.notifySeek(9, 6000);
  // A loop counts as one play ending and another beginning: FinishPlay at the given 30000, then
  // StartPlay at 0.
  processor_.notifyLoop(9, 30000);
  processor_.notifyStop(9, 4321);
  // The stop has already removed id 9, so neither this progress nor the pause after it may add an
  // entry.
  processor_.notifyProgress(9, 4400);
  processor_.notifyPause(9, 4400);
  const std::string uri = "file:///licensed/song.m4a|";
  EXPECT_EQ((std::vector<std::string>{"StartPlay|" + uri + "0", "PausePlay|" + uri + "1200",
                                      "ResumePlay|" + uri + "1200", "SeekEvent|" + uri + "5000",
                                      "SeekEvent|" + uri + "6000", "FinishPlay|" + uri + "30000",
                                      "StartPlay|" + uri + "0", "FinishPlay|" + uri + "4321"}),
            calls_->Uploads());
  EXPECT_FALSE(processor_.hasMediaInfo(9));
}

TEST_F(CopyrightedMediaProcessorTest, ReportsNeedAStartAndAComponentThatTakesThem) {
  Install();
  // A preloaded music is never started here: its reports are dropped.
  processor_.notifyPause(11, 10);
  processor_.notifyStop(11, 20);
  EXPECT_TRUE(calls_->Uploads().empty());
  // A start whose resolution failed still reports, with the empty URI.
  calls_->answer = std::nullopt;
  // The id is remembered even though resolving gave nothing, so the start is reported and appears
  // as "(none)".
  processor_.notifyStart(12, kAddress);
  EXPECT_EQ(std::vector<std::string>{"StartPlay|(none)|0"}, calls_->Uploads());
  // A component without the upload method hears nothing.
  calls_->uploadsInfo = false;
  // Id 12 is known, so only the missing upload method can silence this stop. The count stays at 1,
  // the earlier StartPlay.
  processor_.notifyStop(12, 30);
  EXPECT_EQ(1u, calls_->Uploads().size());
}

}  // namespace
}  // namespace kivo::api
