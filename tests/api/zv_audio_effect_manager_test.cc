// The music and voice-effect facade over the process-wide music manager:
// real marker files played by real players (their playout drained as the
// mixer would), events injected through the music manager where a test
// needs a code the files cannot produce, copyright reports through a host
// component registered by name.
#include "api/zv_audio_effect_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/zv_copyrighted_media_processor.h"
#include "audio/effects/music/audio_bgm_manager.h"
#include "audio/effects/music/audio_bgm_player.h"
#include "audio/effects/music/music_player_test_util.h"
#include "audio/engine/audio_engine.h"
#include "platform/class_registry.h"
#include "platform/dispatch_queue.h"
#include "support/test_support.h"

namespace kivo::api {
namespace {

using kivo::test::MarkerFile;
using kivo::test::RecordingTrackTarget;
using kivo::test::TrackDrainer;
using kivo::test::WaitUntil;
using zvmorvik::audio::AudioBGMManager;
using namespace std::chrono_literals;

// Upper bound handed to the WaitUntil calls in these tests. It is well above the longest marker
// file used here (5 s), so a slow machine does not turn into a failure.
constexpr auto kDeadline = 20s;

// What the host's closures saw, and whether each ran on the delegate queue.
class Closures {
 public:
  // The closures built from this object capture it by raw pointer, so it must outlive the last
  // event that can still be delivered to them.
  explicit Closures(KIVODispatchQueuePtr delegateQueue) : queue_(std::move(delegateQueue)) {}
  ZVAudioEffectManager::StartBlock Start() {
    return [this](int64_t code) { Add("start:" + std::to_string(code)); };
  }
  // Position and duration are dropped and each report becomes the same tag, so Count("progress")
  // gives the number of reports and Milestones can filter them out.
  ZVAudioEffectManager::ProgressBlock Progress() {
    return [this](int64_t, int64_t) { Add("progress"); };
  }
  ZVAudioEffectManager::CompleteBlock Complete() {
    return [this](int64_t code) { Add("complete:" + std::to_string(code)); };
  }
  // The number of progress reports depends on timing. Leaving them out gives a list that tests can
  // compare exactly, order and repeats included. The copy is made under the lock, so events may
  // still arrive meanwhile.
  std::vector<std::string> Milestones() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e != "progress") out.push_back(e);
    }
    return out;
  }
  // Matches the whole tag, code included: "complete:0" does not count a "complete:-1005".
  size_t Count(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(events_.begin(), events_.end(), e));
  }
  bool offQueue() const { return offQueue_.load(); }

 private:
  // The flag latches: one event off the delegate queue sets it for good, however many correct ones
  // follow. It is atomic because it is written and read outside the mutex.
  void Add(std::string e) {
    if (!queue_->IsCurrent()) offQueue_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  KIVODispatchQueuePtr queue_;
  std::atomic<bool> offQueue_{false};
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// The host's copyright component: resolves every address to `file` and
// records the play reports.
struct Reports {
  // Guards file and uploads, which the component uses on whatever thread calls it while the test
  // thread reads the reports.
  std::mutex mutex;
  std::string file;
  std::vector<std::string> uploads;  // "action|position"
  // Cuts each entry at the bar, so "SeekEvent|1000" becomes "SeekEvent". Positions that vary with
  // timing then stay out of the comparisons; All() keeps them.
  std::vector<std::string> Actions() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const auto& u : uploads) out.push_back(u.substr(0, u.find('|')));
    return out;
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> lock(mutex);
    return uploads;
  }
};

// Holds no state of its own beyond the shared Reports, so the test can still read what was
// reported whichever instance received it and however long that instance lived.
class CatalogueMedia : public ZVCopyrightedMedia {
 public:
  explicit CatalogueMedia(std::shared_ptr<Reports> reports) : reports_(std::move(reports)) {}
  bool respondsToGetMusicURI() const override { return true; }
  bool respondsToUploadMusicPlayInfo() const override { return true; }
  std::optional<std::string> getMusicURI(const std::string&) override {
    std::lock_guard<std::mutex> lock(reports_->mutex);
    return reports_->file;
  }
  void uploadMusicPlayInfo(const std::string& action, const std::optional<std::string>&, int64_t position) override {
    std::lock_guard<std::mutex> lock(reports_->mutex);
    reports_->uploads.push_back(action + "|" + std::to_string(position));
  }

 private:
  std::shared_ptr<Reports> reports_;
};

// Its fields have no lock: they are written on the queue that makes the call and may be read only
// after settle() has drained that queue. onQueue reflects the last call alone.
class EarMonitorHost : public ZVAudioEffectManagerDelegate {
 public:
  explicit EarMonitorHost(KIVODispatchQueuePtr queue) : queue_(std::move(queue)) {}
  void onSwitchVoiceEarMonitor(bool enable) override {
    onQueue = queue_->IsCurrent();
    calls.push_back(enable);
  }
  std::vector<bool> calls;
  bool onQueue = false;

 private:
  KIVODispatchQueuePtr queue_;
};

// The audio engine and music manager are process-wide, so state would leak from one test to the
// next without the resets on both sides. Commands run on queue_ and the host's closures on
// delegateQueue_; keeping the two apart lets a test tell which one a callback used.
class AudioEffectManagerTest : public ::testing::Test {
 protected:
  // The engine is reset before the track target and publish setting are applied, so the reset
  // cannot undo them.
  void SetUp() override {
    zvmorvik::audio::AudioEngine::GetInstance()->ResetForTesting();
    music_->SetTrackTarget(target_);
    music_->SetPublishOn(false);
    manager_ = ZVAudioEffectManager::create(queue_, delegateQueue_);
  }
  void TearDown() override {
    // A test may already have released the facade. Otherwise stopAll has to be drained before the
    // reset below, because commands still queued when the facade goes are dropped and the players
    // would stay behind.
    if (manager_) {
      manager_->stopAll();
      settle();
    }
    manager_.reset();
    // A null factory withdraws any catalogue a test installed, so later tests do not resolve
    // through it.
    platform::ZVClassRegistry::Register(ZVCopyrightedMedia::kClassName, nullptr);
    zvmorvik::audio::AudioEngine::GetInstance()->ResetForTesting();
  }
  // Waits behind the work already queued on each queue in turn. Repeating it covers work that hops
  // from one queue to the other and back. It does not wait for the players' own progress; tests
  // use WaitUntil for that.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      queue_->Sync([] {}).wait();
      delegateQueue_->Sync([] {}).wait();
    }
  }
  std::shared_ptr<ZVAudioMusicParam> Music(int32_t id, const std::string& path, int64_t loops = 0) {
    return std::make_shared<ZVAudioMusicParam>(id, path, loops, false, false);
  }
  // The id is passed apart from the param, which lets tests use 64-bit ids that the param's 32-bit
  // id cannot hold.
  void Start(int64_t id, const std::shared_ptr<ZVAudioMusicParam>& param, Closures& c) {
    manager_->_startPlayMusic(id, param, c.Start(), c.Progress(), c.Complete());
  }
  // Plays the id's music out as the playout mixer would, once it exists.
  std::unique_ptr<TrackDrainer> Drain(int64_t id) {
    // The start command runs on the queue, so the player may not exist yet when the caller gets
    // here. Callers keep the returned drainer in scope for as long as the music has to advance.
    EXPECT_TRUE(WaitUntil([&] { return music_->CheckBGMIsExist(id); }, kDeadline));
    return std::make_unique<TrackDrainer>(music_->GetPlayer(id)->GetPlayoutAudioTrack(), 2ms);
  }
  std::vector<int64_t> Ids() { return manager_->musicIdsForTesting(); }
  // Holds the queue until the returned release runs, so that commands
  // issued meanwhile run back to back.
  std::function<void()> HoldQueue() {
    // A promise can only be moved, while std::function needs a copyable callable, hence the shared
    // pointer. Call the release once: setting the promise a second time throws.
    auto gate = std::make_shared<std::promise<void>>();
    auto opened = gate->get_future().share();
    queue_->Async([opened] { opened.wait(); });
    return [gate] { gate->set_value(); };
  }
  // Call this before starting a catalogue address. Each instance the factory makes shares the one
  // Reports returned here.
  std::shared_ptr<Reports> InstallCatalogue(const std::string& file) {
    auto reports = std::make_shared<Reports>();
    reports->file = file;
    platform::ZVClassRegistry::Register(ZVCopyrightedMedia::kClassName,
                                        [reports] { return std::make_shared<CatalogueMedia>(reports); });
    return reports;
  }

  // Members are destroyed in reverse order, so the directory declared first outlives the queues
  // and the track target below it.
  test::TempDir dir_;
  AudioBGMManager* music_ = AudioBGMManager::GetInstance();
  std::shared_ptr<RecordingTrackTarget> target_ = std::make_shared<RecordingTrackTarget>();
  KIVODispatchQueuePtr queue_ = platform::DispatchQueue::Create("EffectTestQueue");
  KIVODispatchQueuePtr delegateQueue_ = platform::DispatchQueue::Create("EffectTestHost");
  std::shared_ptr<ZVAudioEffectManager> manager_;
};

TEST_F(AudioEffectManagerTest, AMusicStartsProgressesAndCompletesOnTheDelegateQueue) {
  Closures c(delegateQueue_);
  // This form takes no separate id: the 5 in the param is the id that the drain and the checks
  // below use.
  manager_->startPlayMusic(Music(5, MarkerFile(dir_.file("short.wav"), 0.6)), c.Start(), c.Progress(), c.Complete());
  auto drain = Drain(5);
  ASSERT_TRUE(WaitUntil([&] { return c.Count("complete:0") == 1; }, kDeadline)) << testing::PrintToString(c.Milestones());
  // The exact list also shows that neither closure ran twice.
  EXPECT_EQ((std::vector<std::string>{"start:0", "complete:0"}), c.Milestones());
  EXPECT_GE(c.Count("progress"), 1u);
  EXPECT_FALSE(c.offQueue());
  // The end forgot the id and destroyed its player.
  EXPECT_TRUE(Ids().empty());
  EXPECT_FALSE(music_->CheckBGMIsExist(5));
}

TEST_F(AudioEffectManagerTest, TheCompletionGetsThePlayersEndCode) {
  Closures c(delegateQueue_);
  Start(6, Music(6, MarkerFile(dir_.file("long.wav"), 5.0)), c);
  auto drain = Drain(6);
  ASSERT_TRUE(WaitUntil([&] { return c.Count("start:0") == 1; }, kDeadline));
  // A decoding failure half way: the player ends with its error code.
  music_->OnPlayEnd(6, -1005, "decode failed");
  ASSERT_TRUE(WaitUntil([&] { return c.Count("complete:-1005") == 1; }, kDeadline));
  settle();
  EXPECT_TRUE(Ids().empty());
  EXPECT_FALSE(music_->CheckBGMIsExist(6));
  // Compared after settle(), so a second completion caused by destroying the player would show up
  // here.
  EXPECT_EQ((std::vector<std::string>{"start:0", "complete:-1005"}), c.Milestones());
}

TEST_F(AudioEffectManagerTest, AFailedStartStopsTheMusicAndTellsOnlyTheStartClosure) {
  Closures c(delegateQueue_);
  // The file is never created, so the start has to fail.
  Start(7, Music(7, dir_.file("missing.wav")), c);
  ASSERT_TRUE(WaitUntil([&] { return !c.Milestones().empty(); }, kDeadline));
  settle();
  const auto seen = c.Milestones();
  ASSERT_EQ(1u, seen.size());
  EXPECT_NE("start:0", seen[0]);
  // rfind with position 0 tests for a prefix. Together with the line above it accepts any nonzero
  // start code without fixing which one.
  EXPECT_EQ(0u, seen[0].rfind("start:", 0));
  EXPECT_TRUE(Ids().empty());
  EXPECT_FALSE(music_->CheckBGMIsExist(7));
}

TEST_F(AudioEffectManagerTest, ASecondStartReplacesTheClosuresAndAPreloadDropsThem) {
  const std::string file = MarkerFile(dir_.file("replace.wav"), 5.0);
  Closures first(delegateQueue_), second(delegateQueue_), third(delegateQueue_);
  {
    // Both starts run before the first player can report anything.
    auto release = HoldQueue();
    Start(8, Music(8, file), first);
    Start(8, Music(8, file), second);
    release();
  }
  auto drain = Drain(8);
  // At least one rather than exactly one, since both starts were issued for this id and may each
  // report through the surviving closures.
  ASSERT_TRUE(WaitUntil([&] { return second.Count("start:0") >= 1; }, kDeadline));
  music_->OnPlayEnd(8, 0, "");
  ASSERT_TRUE(WaitUntil([&] { return second.Count("complete:0") == 1; }, kDeadline));
  settle();
  EXPECT_TRUE(first.Milestones().empty());

  // A preload of a started id leaves it without closures: its events stop
  // it as usual and call nothing.
  {
    auto release = HoldQueue();
    Start(9, Music(9, file), third);
    manager_->_preloadMusic(9, Music(9, file));
    release();
  }
  settle();
  // The preload dropped the closures but kept the id, so the injected events below still have
  // something to stop.
  EXPECT_EQ(std::vector<int64_t>{9}, Ids());
  music_->OnPlayStart(9, 0, "");
  music_->OnPlayProgress(9, 100, 5000);
  music_->OnPlayEnd(9, 0, "");
  settle();
  EXPECT_TRUE(Ids().empty());
  EXPECT_TRUE(third.Milestones().empty());
  EXPECT_EQ(0u, third.Count("progress"));
}

TEST_F(AudioEffectManagerTest, SoundEffectsAreTheIdsWithBit33IncludingNegativeIds) {
  const std::string file = MarkerFile(dir_.file("fx.wav"), 1.0);
  const int64_t music = 21;
  const int64_t effect = 21 | ZVAudioEffectManager::kEffectIdBit;
  // Widening -3 to 64 bits sets all the upper bits, the effect bit among them, so a negative id
  // counts as a sound effect.
  const int64_t negative = static_cast<int32_t>(-3);  // sign-extended
  // The params all carry id 0, so the three entries stay distinct only through the id argument.
  for (int64_t id : {music, effect, negative}) manager_->_preloadMusic(id, Music(0, file));
  settle();
  ASSERT_EQ((std::vector<int64_t>{negative, music, effect}), Ids());

  // Volumes: playout and publish of the effects only.
  manager_->setAllAudioEffectsVolume(30);
  settle();
  for (int64_t id : {effect, negative}) {
    auto player = music_->GetPlayer(id);
    // Polled even after settle(), which drains only the two queues and not work handed on to other
    // threads.
    EXPECT_TRUE(WaitUntil([&] { return player->GetPlayoutAudioTrack()->GetVolume() == 30; }, kDeadline)) << id;
    EXPECT_TRUE(WaitUntil([&] { return player->GetPublishAudioTrack()->GetVolume() == 30; }, kDeadline)) << id;
  }
  EXPECT_EQ(100, music_->GetPlayer(music)->GetPlayoutAudioTrack()->GetVolume());
  EXPECT_EQ(100, music_->GetPlayer(music)->GetPublishAudioTrack()->GetVolume());

  manager_->stopAllAudioEffects();
  settle();
  EXPECT_EQ(std::vector<int64_t>{music}, Ids());
  EXPECT_TRUE(music_->CheckBGMIsExist(music));
  EXPECT_FALSE(music_->CheckBGMIsExist(effect));
  EXPECT_FALSE(music_->CheckBGMIsExist(negative));

  manager_->stopAll();
  settle();
  EXPECT_TRUE(Ids().empty());
  EXPECT_FALSE(music_->CheckBGMIsExist(music));

  // The 32-bit forms widen with sign extension.
  manager_->_preloadMusic(int64_t{-5}, Music(0, file));
  // The int argument must become the 64-bit -5 used by the preload. Widened without its sign it
  // would be 4294967291 and the music would stay.
  manager_->stopPlayMusic(-5);
  settle();
  EXPECT_TRUE(Ids().empty());
  EXPECT_FALSE(music_->CheckBGMIsExist(-5));
}

TEST_F(AudioEffectManagerTest, CopyrightedMusicIsResolvedAndReportedExceptByTheAllForms) {
  auto reports = InstallCatalogue(MarkerFile(dir_.file("licensed.wav"), 5.0));
  Closures c(delegateQueue_);
  Start(12, Music(12, "CopyRightMusic://catalogue/12"), c);
  auto drain = Drain(12);
  // The resolved file plays.
  ASSERT_TRUE(WaitUntil([&] { return c.Count("start:0") == 1; }, kDeadline)) << testing::PrintToString(c.Milestones());
  manager_->pausePlayMusic(12);
  manager_->resumePlayMusic(12);
  // pauseAll and resumeAll act on the same music but are not reported, so the list below holds one
  // PausePlay and one ResumePlay, both from the calls for id 12.
  manager_->pauseAll();
  manager_->resumeAll();
  manager_->seekMusicToPosInMS(12, 1000);
  manager_->stopPlayMusic(12);
  settle();
  const auto actions = reports->Actions();
  // Progress reports come too (their pacing has its own tests).
  std::vector<std::string> milestones;
  for (const auto& a : actions) {
    if (a != "TimedEvent") milestones.push_back(a);
  }
  EXPECT_EQ((std::vector<std::string>{"StartPlay", "PausePlay", "ResumePlay", "SeekEvent", "FinishPlay"}), milestones);
  const auto all = reports->All();
  EXPECT_NE(std::find(all.begin(), all.end(), "SeekEvent|1000"), all.end());
  // Stopping also forgets the media info kept for the id.
  EXPECT_FALSE(manager_->copyrightedMediaProcessor().hasMediaInfo(12));
}

TEST_F(AudioEffectManagerTest, ALoopReportsFinishThenAFreshStart) {
  auto reports = InstallCatalogue(MarkerFile(dir_.file("loop.wav"), 0.4));
  Closures c(delegateQueue_);
  // A loop count of 1 means one repeat: the 0.4 s file plays twice. The host gets a single
  // completion, while the catalogue gets a start and a finish for each pass.
  Start(13, Music(13, "CopyRightMusic://catalogue/13", 1), c);
  auto drain = Drain(13);
  ASSERT_TRUE(WaitUntil([&] { return c.Count("complete:0") == 1; }, kDeadline)) << testing::PrintToString(c.Milestones());
  std::vector<std::string> milestones;
  for (const auto& a : reports->Actions()) {
    if (a != "TimedEvent") milestones.push_back(a);
  }
  EXPECT_EQ((std::vector<std::string>{"StartPlay", "FinishPlay", "StartPlay", "FinishPlay"}), milestones);
  // The restart is reported at 0.
  const auto all = reports->All();
  EXPECT_EQ(2, std::count(all.begin(), all.end(), "StartPlay|0"));
}

TEST_F(AudioEffectManagerTest, DurationOfAPathResolvedOrNot) {
  const std::string file = MarkerFile(dir_.file("two.wav"), 2.0);
  // Without a path the answer is -1, which cannot be mistaken for an empty file's 0.
  EXPECT_EQ(-1, manager_->getMusicDurationInMS(std::nullopt));
  EXPECT_NEAR(2000, manager_->getMusicDurationInMS(file), 30);
  InstallCatalogue(file);
  EXPECT_NEAR(2000, manager_->getMusicDurationInMS("CopyRightMusic://catalogue/2"), 30);
}

TEST_F(AudioEffectManagerTest, EarMonitoringReachesTheEngineThenTheDelegateOnTheQueue) {
  // The host is given queue_, not delegateQueue_: unlike the music closures, this callback is
  // expected on the command queue.
  auto host = std::make_shared<EarMonitorHost>(queue_);
  manager_->setDelegate(host);
  manager_->enableVoiceEarMonitor(true);
  settle();
  EXPECT_TRUE(zvmorvik::audio::AudioEngine::GetInstance()->ear_monitoring_enabled());
  manager_->enableVoiceEarMonitor(false);
  settle();
  EXPECT_FALSE(zvmorvik::audio::AudioEngine::GetInstance()->ear_monitoring_enabled());
  EXPECT_EQ((std::vector<bool>{true, false}), host->calls);
  EXPECT_TRUE(host->onQueue);
}

TEST_F(AudioEffectManagerTest, CommandsStillQueuedWhenTheFacadeGoesAreDropped) {
  auto* engine = zvmorvik::audio::AudioEngine::GetInstance();
  // Shows first that the command does reach the engine, so the unchanged 80 at the end can only
  // mean that the later command was dropped.
  manager_->setVoiceVolume(80);
  settle();
  ASSERT_EQ(80, engine->GetSoftwareCaptureVolume());
  {
    auto release = HoldQueue();
    // With the queue held, this command is still waiting when the facade is released on the next
    // line. Without the hold it could run first and set 20.
    manager_->setVoiceVolume(20);
    manager_.reset();
    release();
  }
  queue_->Sync([] {}).wait();
  EXPECT_EQ(80, engine->GetSoftwareCaptureVolume());
}

}  // namespace
}  // namespace kivo::api
