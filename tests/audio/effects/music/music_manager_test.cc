// The music manager: players per id, track attachment, the publishing
// switch and all-volume, unknown ids, event forwarding and teardown. The
// manager is a process singleton: every test installs its own track target
// and uses its own ids.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/effects/music/audio_bgm_manager.h"
#include "audio/effects/music/audio_bgm_player.h"
#include "audio/effects/music/music_player_test_util.h"
#include "audio/engine/audio_track.h"
#include "support/test_support.h"

namespace zvmorvik::audio {
namespace {

using kivo::test::MarkerFile;
using kivo::test::MarkerRuns;
using kivo::test::MarkerSequence;
using kivo::test::MusicEvents;
using kivo::test::RecordingTrackTarget;
using kivo::test::TempDir;
using kivo::test::TrackDrainer;
using kivo::test::WaitUntil;
using namespace std::chrono_literals;

// Ids of the threads of this process named after the player's loop (cut
// to 15 bytes).
std::set<std::string> PlayerThreads() {
  // Linux lists each thread of a process as a directory under /proc/self/task, named by its thread
  // id. If that directory can't be opened the set stays empty.
  std::set<std::string> ids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (dirent* entry = readdir(dir)) {
    // Skips "." and "..", which readdir returns along with the thread ids.
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    // A thread that exits between readdir and the open leaves the name empty, so it isn't counted.
    if (name == "AudioBGMPlayerT") ids.insert(entry->d_name);
  }
  closedir(dir);
  return ids;
}

// The manager outlives each test, while the fixture's members are built anew for each one. SetUp
// therefore points the manager at this test's target and events and resets the switch and volume
// an earlier test may have changed.
class MusicManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = AudioBGMManager::GetInstance();
    manager_->SetTrackTarget(target_);
    // Events of player 9009 are expected through this registration too, so the 0 does not tie the
    // callback to one player.
    manager_->SetNotifyCallback(0, events_);
    manager_->SetPublishOn(true);
    manager_->SetAllVolume(100);
  }
  void TearDown() override {
    // Covers ids 9000 to 9009. A test that uses an id outside this range must stop it itself, or
    // its player stays in the singleton for later tests. The fixture's members, the temp folder
    // among them, are destroyed only after this has run.
    for (int64_t id = 9000; id < 9010; ++id) {
      if (manager_->CheckBGMIsExist(id)) manager_->StopPlay(id);
    }
    manager_->SetPublishOn(false);
  }
  AudioBGMParams Params(const std::string& path, bool publish = true) {
    AudioBGMParams params;
    params.path = path;
    params.publish = publish;
    return params;
  }

  AudioBGMManager* manager_ = nullptr;
  std::shared_ptr<RecordingTrackTarget> target_ = std::make_shared<RecordingTrackTarget>();
  std::shared_ptr<MusicEvents> events_ = std::make_shared<MusicEvents>();
  TempDir dir_;
};

TEST_F(MusicManagerTest, CreatingCallsMakeAPlayerAndAttachItsTwoTracks) {
  EXPECT_FALSE(manager_->CheckBGMIsExist(9000));
  manager_->SetPlayoutVolume(9000, 40);
  ASSERT_TRUE(manager_->CheckBGMIsExist(9000));
  auto player = manager_->GetPlayer(9000);
  EXPECT_TRUE(target_->HasRemote(static_cast<int>(player->GetPlayoutAudioTrack()->audio_track_id_)));
  EXPECT_TRUE(target_->HasLocal(static_cast<int>(player->GetPublishAudioTrack()->audio_track_id_)));
  // The volume is polled because it may reach the track after SetPlayoutVolume has returned.
  EXPECT_TRUE(WaitUntil([&] { return player->GetPlayoutAudioTrack()->GetVolume() == 40; }));
  // Getters create too; -1 only without a player.
  EXPECT_EQ(manager_->GetAvailableBGMBytes(9001), 0);
  EXPECT_TRUE(manager_->CheckBGMIsExist(9001));
  // Two ids, 9000 and 9001, with one playout (remote) and one publish (local) track each.
  EXPECT_EQ(target_->RemoteCount(), 2u);
  EXPECT_EQ(target_->LocalCount(), 2u);
}

TEST_F(MusicManagerTest, OperationsOnUnknownIdsCreateNothing) {
  manager_->StopPlay(9002);
  manager_->Pause(9002);
  manager_->Resume(9002);
  manager_->SeekToTime(9002, 100);
  manager_->SeekToPosition(9002, 100);
  EXPECT_FALSE(manager_->CheckBGMIsExist(9002));
  EXPECT_EQ(target_->RemoteCount() + target_->LocalCount(), 0u);
}

TEST_F(MusicManagerTest, StartingTheSameIdTwiceKeepsOnePlayerAndOnePairOfTracks) {
  const std::string path = MarkerFile(dir_.file("twice.wav"), 1.0);
  // Counted relative to a baseline, since the singleton's player count isn't reset by the fixture.
  const size_t players = manager_->GetPlayerCount();
  EXPECT_TRUE(manager_->StartPlay(9003, Params(path)));
  auto first = manager_->GetPlayer(9003);
  EXPECT_TRUE(manager_->StartPlay(9003, Params(path)));
  EXPECT_EQ(manager_->GetPlayer(9003), first);
  EXPECT_EQ(manager_->GetPlayerCount(), players + 1);
  EXPECT_EQ(target_->RemoteCount(), 1u);
  EXPECT_EQ(target_->LocalCount(), 1u);
}

TEST_F(MusicManagerTest, ConcurrentFirstCallsMakeOnePlayer) {
  // Sized up front so that each thread writes its own element and the vector never reallocates
  // under them.
  std::vector<std::shared_ptr<AudioBGMPlayer>> seen(4);
  std::vector<std::thread> threads;
  // The index is captured by value; by reference, a thread could read it after the loop had moved
  // on.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = manager_->GetPlayer(9004); });
  for (auto& t : threads) t.join();
  for (const auto& p : seen) EXPECT_EQ(p, seen[0]);
  // Equal pointers alone would also pass if all were null; one attached track shows that a player
  // was made.
  EXPECT_EQ(target_->RemoteCount(), 1u);
}

TEST_F(MusicManagerTest, AllVolumeBecomesTheStartingVolumeOfLaterPlayers) {
  // Called only to create 9005 before the volume changes; 9006 is first created after it. Both
  // must end at 30.
  manager_->SetPitch(9005, 0.0f);
  manager_->SetAllVolume(30);
  auto earlier = manager_->GetPlayer(9005);
  auto later = manager_->GetPlayer(9006);
  for (const auto& p : {earlier, later}) {
    EXPECT_TRUE(WaitUntil([&] {
      return p->GetPlayoutAudioTrack()->GetVolume() == 30 && p->GetPublishAudioTrack()->GetVolume() == 30;
    }));
  }
}

TEST_F(MusicManagerTest, PublishingStaysOffUntilTheSwitchReachesThePlayers) {
  manager_->SetPublishOn(false);
  const std::string path = MarkerFile(dir_.file("switch.wav"), 3.0);
  // Params asks for publishing, so only the manager's switch can keep the publish track empty.
  manager_->StartPlay(9007, Params(path));
  auto player = manager_->GetPlayer(9007);
  TrackDrainer drain(player->GetPlayoutAudioTrack(), 4ms);
  // Waiting for 20 played frames proves that audio is flowing, so the empty publish track isn't
  // just a player that hasn't started.
  ASSERT_TRUE(WaitUntil([&] { return drain.Frames() >= 20; }));
  EXPECT_EQ(player->GetPublishAudioTrack()->AvailableReadSize(), 0);
  manager_->SetPublishOn(true);
  EXPECT_TRUE(WaitUntil([&] { return player->GetPublishAudioTrack()->AvailableReadSize() > 0; }));
}

TEST_F(MusicManagerTest, PauseDetachesAndResumeReattachesTheTracks) {
  manager_->StartPlay(9008, Params(MarkerFile(dir_.file("pr.wav"), 1.0)));
  manager_->Pause(9008);
  // Read without waiting: the tracks must be detached by the time Pause returns, and attached
  // again when Resume does.
  EXPECT_EQ(target_->RemoteCount() + target_->LocalCount(), 0u);
  manager_->Resume(9008);
  EXPECT_EQ(target_->RemoteCount(), 1u);
  EXPECT_EQ(target_->LocalCount(), 1u);
}

TEST_F(MusicManagerTest, EventsReachTheExternalCallbackOnlyWhileItLives) {
  const std::string path = MarkerFile(dir_.file("ev.wav"), 0.5);
  manager_->StartPlay(9009, Params(path));
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& e : events_->All()) {
      if (e.kind == "start" && e.id == 9009) return true;
    }
    return false;
  }));
  std::weak_ptr<MusicEvents> gone = events_;
  events_.reset();
  // Expiry shows that neither the manager nor the player keeps the callback alive; the test held
  // the last strong reference.
  EXPECT_TRUE(gone.expired());
  auto player = manager_->GetPlayer(9009);
  // Something must read the playout track, because the end comes only once the queued audio has
  // played out.
  TrackDrainer drain(player->GetPlayoutAudioTrack(), 2ms);
  // The play still ends (state 4) with nobody to tell.
  EXPECT_TRUE(WaitUntil([&] { return player->GetState() == AudioBGMPlayer::kStopped; }));
}

TEST_F(MusicManagerTest, StopPlayDestroysThePlayerAndItsThread) {
  // Players of other ids may have threads with the same name, so the new thread is found by
  // comparing with this snapshot.
  const std::set<std::string> before = PlayerThreads();
  manager_->StartPlay(9000, Params(MarkerFile(dir_.file("stop.wav"), 1.0)));
  std::string mine;
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& id : PlayerThreads()) {
      if (before.count(id) == 0) mine = id;
    }
    return !mine.empty();
  }));
  // Held weakly, since a shared_ptr here would itself keep the player alive past StopPlay.
  std::weak_ptr<AudioBGMPlayer> weak = manager_->GetPlayer(9000);
  manager_->StopPlay(9000);
  EXPECT_FALSE(manager_->CheckBGMIsExist(9000));
  EXPECT_EQ(target_->RemoteCount() + target_->LocalCount(), 0u);
  // The id is gone at once, but the player and its thread may take a moment longer, hence the
  // wait.
  EXPECT_TRUE(WaitUntil([&] { return weak.expired() && PlayerThreads().count(mine) == 0; }));
  // A later start of the same id builds a fresh player.
  manager_->StartPlay(9000, Params(dir_.file("stop.wav")));
  EXPECT_TRUE(manager_->CheckBGMIsExist(9000));
  // Its start has run before the file goes with the test's folder.
  EXPECT_TRUE(WaitUntil([&] { return events_->Count("start") == 2; }));
}

}  // namespace
}  // namespace zvmorvik::audio
