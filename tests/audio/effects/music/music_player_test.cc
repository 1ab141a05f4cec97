// The music player: start and its errors, preload, loops and the end,
// ranges, seeks, pause, publishing, the silence lead-in and the clip cache.
// Files are marker-tone files written by the test; a drain thread plays the
// playout track out faster than real time, and the tests listen for the
// marker sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "audio/effects/effect_chain_test_effectors.h"
#include "audio/effects/music/audio_bgm_player.h"
#include "audio/effects/music/music_player_test_util.h"
#include "audio/engine/audio_event.h"
#include "audio/engine/audio_track.h"
#include "support/music_files.h"
#include "support/test_support.h"

namespace zvmorvik::audio {
namespace {

using kivo::test::AudioEventLog;
using kivo::test::Concat;
using kivo::test::MarkerFile;
using kivo::test::MarkerRuns;
using kivo::test::MarkerSequence;
using kivo::test::MusicEvent;
using kivo::test::MusicEvents;
using kivo::test::MusicFormat;
using kivo::test::ReadFileBytes;
using kivo::test::TempDir;
using kivo::test::TrackDrainer;
using kivo::test::WaitUntil;
using kivo::test::WriteFileBytes;
using namespace std::chrono_literals;

class MusicPlayerTest : public kivo::test::MusicPlayerFixture {};

TEST_F(MusicPlayerTest, MissingFileReportsOpenFailureWithoutProgressAndKeepsNoTimer) {
  auto listener = std::make_shared<AudioEventLog>();
  AudioEventDispatcher::GetInstance()->AddCallback(listener);
  // A play is running when the failing start arrives: its timers must not
  // drive the unopened reader into an end report.
  Start(MarkerFile(dir_.file("a.wav"), 2.0));
  ASSERT_TRUE(WaitUntil([&] { return events_->Count("start") == 1; }));
  Start(dir_.file("missing.mp3"));
  ASSERT_TRUE(WaitUntil([&] { return events_->Count("start") == 2; }));
  const MusicEvent failed = events_->Milestones().back();
  EXPECT_EQ(failed.a, -4001);
  EXPECT_EQ(failed.msg, "audio_reader open failed!");
  const auto errors = listener->Messages(10027);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("AudioBGM: play error [msg:StartInternal failed reason:audio_reader open failed! err:-4001]"),
            std::string::npos)
      << errors[0];
  const size_t before = events_->All().size();
  std::this_thread::sleep_for(300ms);  // a bounded look for reports that must not come
  EXPECT_EQ(events_->All().size(), before);
  EXPECT_EQ(events_->Count("end"), 0);
  AudioEventDispatcher::GetInstance()->RemoveCallback(listener);
}

// A WAV with its header and no samples is a failed start ("no audio"),
// not a start that ends at once with duration 0.
TEST_F(MusicPlayerTest, HeaderOnlyWavIsAStartErrorWithoutAudio) {
  // The canonical 44-byte header of 48 kHz stereo 16-bit PCM, data size 0.
  auto le = [](uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
  };
  const std::string header = "RIFF" + le(36, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(2, 2) +
                             le(48000, 4) + le(192000, 4) + le(4, 2) + le(16, 2) + "data" + le(0, 4);
  ASSERT_EQ(header.size(), 44u);
  const std::string empty = dir_.file("empty.wav");
  ASSERT_TRUE(WriteFileBytes(empty, header));
  Start(empty);
  ASSERT_TRUE(WaitUntil([&] { return events_->Count("start") == 1; }));
  const MusicEvent start = events_->Milestones().front();
  EXPECT_EQ(start.a, -4001);
  EXPECT_EQ(start.msg, "no audio");
  EXPECT_EQ(events_->Count("end"), 0);
}

// A file cut short (its header promises 3 s) ends with the duration that
// was decoded: the last progress and the total say so, not the header.
// The WAV (whose header carries a LIST chunk before the samples) was read
// up to its cut by the reader, running far ahead of the listener, and gave an
// error end then and a second end after the music: one end, when the
// listener reaches the cut.
TEST_F(MusicPlayerTest, TruncatedFileEndsWithTheDecodedDuration) {
  for (const MusicFormat format : {MusicFormat::kMp3, MusicFormat::kFlac, MusicFormat::kWav16}) {
    Make(nullptr);
    const std::string whole = MarkerFile(dir_.file(std::string("whole") + kivo::test::MusicExtension(format)), 3.0,
                                         format);
    const std::string bytes = ReadFileBytes(whole);
    const std::string cut = dir_.file(std::string("cut") + kivo::test::MusicExtension(format));
    ASSERT_TRUE(WriteFileBytes(cut, bytes.substr(0, bytes.size() / 2)));
    Start(cut);
    TrackDrainer drain(player_->GetPlayoutAudioTrack(), 4ms);
    ASSERT_TRUE(WaitEnd()) << cut;
    drain.Stop();
    const auto milestones = events_->Milestones();
    ASSERT_EQ(milestones.front().kind, "start");
    EXPECT_EQ(milestones.front().a, 0);
    EXPECT_EQ(milestones.back().kind, "end");
    EXPECT_EQ(milestones.back().a, 0);
    // What was heard: about half the markers (1.5 s of 3 s).
    const double heard_ms = static_cast<double>(drain.Pcm().size()) / 96.0;
    const auto all = events_->All();
    ASSERT_GE(all.size(), 2u);
    const MusicEvent& last_progress = all[all.size() - 2];
    ASSERT_EQ(last_progress.kind, "progress");
    EXPECT_LT(last_progress.a, 2000) << cut;
    EXPECT_NEAR(static_cast<double>(last_progress.a), heard_ms, 60.0) << cut;
    EXPECT_EQ(last_progress.b, last_progress.a) << cut;
    EXPECT_EQ(player_->GetTotalDurationInMs(), last_progress.a) << cut;
    EXPECT_EQ(events_->Count("end"), 1) << cut;
    // The end comes once the decoded audio has played out.
    EXPECT_LT(milestones.back().playout_queued, AudioBGMPlayer::kFrameBytes) << cut;
  }
}

// A damaged stretch in the middle of a file plays on: one end, with code 0,
// after the whole file was heard but for the stretch that could not be
// decoded, and the duration is what was heard. Before, the first packet the
// decoder rejected ended the music there with code 0 and the duration cut to
// that point (3-4 s of 8).
TEST_F(MusicPlayerTest, CorruptStretchPlaysOnAndEndsOnceAtTheRealEnd) {
  for (const MusicFormat format : {MusicFormat::kFlac, MusicFormat::kMp3, MusicFormat::kM4a}) {
    Make(nullptr);
    const std::string whole = MarkerFile(dir_.file(std::string("whole") + kivo::test::MusicExtension(format)), 8.0,
                                         format);
    std::string bytes = ReadFileBytes(whole);
    uint32_t noise = 99;
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 3000; ++i) {
      noise = noise * 1664525u + 1013904223u;
      bytes[i] = static_cast<char>(noise >> 24);
    }
    const std::string damaged = dir_.file(std::string("damaged") + kivo::test::MusicExtension(format));
    ASSERT_TRUE(WriteFileBytes(damaged, bytes));
    Start(damaged);
    TrackDrainer drain(player_->GetPlayoutAudioTrack(), 2ms);
    ASSERT_TRUE(WaitEnd(30s)) << damaged;
    drain.Stop();
    const auto milestones = events_->Milestones();
    ASSERT_EQ(milestones.size(), 2u) << damaged;
    EXPECT_EQ(milestones.front().kind, "start");
    EXPECT_EQ(milestones.back().kind, "end");
    EXPECT_EQ(milestones.back().a, 0) << damaged;
    const double heard_ms = static_cast<double>(drain.Pcm().size()) / 96.0;
    EXPECT_GT(heard_ms, 7000.0) << damaged;
    EXPECT_LT(heard_ms, 8060.0) << damaged;
    EXPECT_NEAR(static_cast<double>(player_->GetTotalDurationInMs()), heard_ms, 60.0) << damaged;
    // The last marker of the file is heard.
    const auto runs = MarkerRuns(drain.Pcm());
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.back(), 31 % 16) << damaged;
  }
}

// A seek far into a ten-minute MP3 plays the target's music at once: the
// audio heard after the seek runs on from the target's marker. Before, the
// player decoded from the file's start one packet per 10 ms tick, silent
// for some two minutes before 303 s came.
TEST_F(MusicPlayerTest, Mp3SeekFarIntoALongFilePlaysTheTargetAtOnce) {
  const std::string path = dir_.file("long.mp3");
  ASSERT_TRUE(kivo::test::WriteMusicFile(path, {MusicFormat::kMp3, 22050, 1, 600.0}));
  Start(path);
  TrackDrainer drain(player_->GetPlayoutAudioTrack(), 4ms);
  ASSERT_TRUE(WaitUntil([&] { return drain.Frames() >= 10; }));
  // 303 s is segment 1212 (marker 12); the start played markers 0, 1, ...
  player_->SeekToTime(303000);
  const size_t at_seek = drain.Pcm().size();
  auto after = [&] {
    const auto pcm = drain.Pcm();
    return MarkerRuns(std::vector<int16_t>(pcm.begin() + static_cast<ptrdiff_t>(at_seek), pcm.end()));
  };
  const std::vector<int> want = MarkerSequence(1212, 3);
  ASSERT_TRUE(WaitUntil([&] {
    const auto runs = after();
    return std::search(runs.begin(), runs.end(), want.begin(), want.end()) != runs.end();
  }, 20s)) << "the target's markers were not heard";
  // Nothing but what was queued before the seek (the start's first markers)
  // comes between the seek and the target.
  const auto runs = after();
  const auto first = std::search(runs.begin(), runs.end(), want.begin(), want.end());
  for (auto it = runs.begin(); it != first; ++it) EXPECT_LT(*it, 4);
  EXPECT_EQ(events_->Count("end"), 0);
}

TEST_F(MusicPlayerTest, LoopCountTwoPlaysThreeTimesThenEndsAfterPlayoutDrained) {
  auto listener = std::make_shared<AudioEventLog>();
  AudioEventDispatcher::GetInstance()->AddCallback(listener);
  Start(MarkerFile(dir_.file("loop.wav"), 1.5), 2);
  TrackDrainer drain(player_->GetPlayoutAudioTrack(), 4ms);
  ASSERT_TRUE(WaitEnd());
  drain.Stop();
  const auto milestones = events_->Milestones();
  ASSERT_EQ(milestones.size(), 4u);
  EXPECT_EQ(milestones[0].kind, "start");
  EXPECT_EQ(milestones[0].a, 0);
  EXPECT_EQ(milestones[1].kind, "loop");
  EXPECT_EQ(milestones[1].a, 1);
  EXPECT_EQ(milestones[2].kind, "loop");
  EXPECT_EQ(milestones[2].a, 0);
  EXPECT_EQ(milestones[3].kind, "end");
  EXPECT_EQ(milestones[3].a, 0);
  EXPECT_EQ(milestones[3].msg, "");
  EXPECT_LT(milestones[3].playout_queued, 3840);
  // Progress at the duration right before the end.
  const auto all = events_->All();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2].kind, "progress");
  EXPECT_EQ(all[all.size() - 2].a, player_->GetTotalDurationInMs());
  EXPECT_EQ(player_->GetState(), AudioBGMPlayer::kStopped);
  const auto seq = MarkerSequence(0, 6);
  EXPECT_EQ(MarkerRuns(drain.Pcm()), Concat(Concat(seq, seq), seq));
  EXPECT_EQ(listener->Messages(10025).size(), 1u);
  AudioEventDispatcher::GetInstance()->RemoveCallback(listener);
}

TEST_F(MusicPlayerTest, LoopOutsideCachedModeSeeksTheReaderBackToTheRangeStart) {
  // 21 s does not fit the 20 s ring: the reader is sought back on a loop.
  const std::string path = MarkerFile(dir_.file("long.wav"), 21.0);
  player_->StartPlayRange(500, 1500);
  Start(path, 1);
  TrackDrainer drain(player_->GetPlayoutAudioTrack(), 4ms);
  ASSERT_TRUE(WaitEnd());
  drain.Stop();
  EXPECT_FALSE(player_->IsCachedMode());
  const auto runs = MarkerRuns(drain.Pcm());
  // Segments 2..5 twice (a packet past the range end may follow each pass).
  ASSERT_GE(runs.size(), 8u);
  EXPECT_EQ(std::vector<int>(runs.begin(), runs.begin() + 4), MarkerSequence(2, 4));
  const auto second = std::find(runs.begin() + 4, runs.end(), 2);
  ASSERT_NE(second, runs.end());
  EXPECT_EQ(std::vector<int>(second, second + 4), MarkerSequence(2, 4));
  EXPECT_EQ(events_->Count("loop"), 1);
}

TEST_F(MusicPlayerTest, PreloadThenStartReportsOneStartAndPlaysFromTheBeginning) {
  const std::string path = MarkerFile(dir_.file("pre.wav"), 1.5);
  Start(path, 0, true, /*preload=*/true);
  ASSERT_TRUE(WaitUntil([&] { return player_->GetTotalDurationInMs() > 0; }));
  EXPECT_EQ(player_->GetState(), AudioBGMPlayer::kPreloaded);
  std::this_thread::sleep_for(100ms);  // decoding runs; nothing may reach the tracks
  EXPECT_EQ(player_->GetPlayoutAudioTrack()->AvailableReadSize(), 0);
  EXPECT_EQ(events_->Count("start"), 0);
  // The file is gone: what plays was decoded during the preload.
  std::remove(path.c_str());
  Start(path);
  TrackDrainer drain(player_->GetPlayoutAudioTrack(), 4ms);
  ASSERT_TRUE(WaitEnd());
  drain.Stop();
  EXPECT_EQ(events_->Count("start"), 1);
  EXPECT_EQ(events_->Milestones()[0].a, 0);
  EXPECT_EQ(MarkerRuns(drain.Pcm()), MarkerSequence(0, 6));
}

TEST_F(MusicPlayerTest, SecondStartOfACachedClipReplaysWithoutReopening) {
  const std::string path = MarkerFile(dir_.file("again.wav"), 1.0);
  Start(path);
  {
    TrackDrainer drain(player_->GetPlayoutAudioTrack(), 4ms);
    ASSERT_TRUE(WaitEnd());
  }
  ASSERT_TRUE(player_->IsCachedMode());
  const std::string moved = dir_.file("moved.wav");
  ASSERT_EQ(std::rename(path.c_str(), moved.c_str()), 0);
  Start(path);
  TrackDrainer drain(player_->GetPlayoutAudioTrack(), 4ms);
  ASSERT_TRUE(WaitUntil([&] { return events_->Count("end") == 2; }));
  drain.Stop();
  for (const auto& e : events_->Milestones()) {
    if (e.kind == "start") {
      EXPECT_EQ(e.a, 0);
    }
  }
  EXPECT_EQ(events_->Count("start"), 2);
  EXPECT_EQ(MarkerRuns(drain.Pcm()), MarkerSequence(0, 4));
}

TEST_F(MusicPlayerTest, RestartOfACachedClipWithALaterRangeStartPlaysTheRangeAgain) {
  // The ring begins at the range start (1 s), not at the file's start.
  const std::string path = MarkerFile(dir_.file("later.wav"), 2.0);
  player_->StartPlayRange(1000, 0);
  Start(path);
  {
    TrackDrainer drain(player_->GetPlayoutAudioTrack(), 4ms);
    ASSERT_TRUE(WaitEnd());
    EXPECT_EQ(MarkerRuns(drain.Pcm()), MarkerSequence(4, 4));
  }
  ASSERT_TRUE(player_->IsCachedMode());
  Start(path);
  TrackDrainer drain(player_->GetPlayoutAudioTrack(), 4ms);
  ASSERT_TRUE(WaitUntil([&] { return events_->Count("end") == 2; }));
  drain.Stop();
  EXPECT_EQ(MarkerRuns(drain.Pcm()), MarkerSequence(4, 4));
  int64_t first_progress = -1;
  const auto all = events_->All();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].kind == "start" && i > 0) {
      for (size_t j = i; j < all.size() && first_progress < 0; ++j) {
        if (all[j].kind == "progress") first_progress = all[j].a;
      }
    }
  }
  EXPECT_GE(first_progress, 1000) << "progress counts from the range start";
}

TEST_F(MusicPlayerTest, RangeIsRegulatedAgainstTheDuration) {
  const std::string path = MarkerFile(dir_.file("range.wav"), 2.0);
  const struct {
    uint64_t start, end;
    int64_t bytes;
  } cases[] = {
      {0, 0, 2000 * 192},       // end 0: to the end of the file
      {500, 0, 1500 * 192},
      {1500, 1000, 0},          // end below the start collapses to the start
      {5000, 9000, 0},          // start beyond the duration is clamped to it
      {500, 9000, 1500 * 192},  // end beyond the duration
  };
  for (const auto& c : cases) {
    Make(nullptr);
    player_->StartPlayRange(c.start, c.end);
    Start(path, 0, true, /*preload=*/true);
    ASSERT_TRUE(WaitUntil([&] { return player_->GetTotalDurationInMs() > 0; }));
    EXPECT_TRUE(WaitUntil([&] { return player_->GetAvailableBGMBytes() == c.bytes; }, 2s))
        << c.start << ".." << c.end << " gives " << player_->GetAvailableBGMBytes();
  }
}

TEST_F(MusicPlayerTest, RangeEndStopsDecodingAndEndsAfterThatAudioPlayedOut) {
  // 25 s is past the ring: normal mode, decoding paced by the ring.
  player_->StartPlayRange(0, 2000);
  Start(MarkerFile(dir_.file("long.wav"), 25.0));
  TrackDrainer drain(player_->GetPlayoutAudioTrack(), 4ms);
  ASSERT_TRUE(WaitEnd());
  drain.Stop();
  const auto milestones = events_->Milestones();
  EXPECT_EQ(milestones.back().a, 0);
  EXPECT_LT(milestones.back().playout_queued, 3840);
  const auto runs = MarkerRuns(drain.Pcm());
  ASSERT_GE(runs.size(), 8u);
  EXPECT_EQ(std::vector<int>(runs.begin(), runs.begin() + 8), MarkerSequence(0, 8));
  // At most a packet past the range end.
  EXPECT_LE(runs.size(), 9u);
  EXPECT_LE(drain.Frames(), 2000u / 20 + 10);
}

TEST_F(MusicPlayerTest, TimeSeekJumpsAndClampsAndIgnoresTheCurrentPosition) {
  // 21 s: normal mode, so the seek goes to the reader.
  Start(MarkerFile(dir_.file("seek.wav"), 21.0));
  ASSERT_TRUE(WaitUntil([&] { return player_->GetPlayoutAudioTrack()->AvailableReadSize() >= 76800 - 3840; }));
  player_->SeekToTime(3000);
  // A drainer started before the seek ran would hear the old queue first.
  ASSERT_TRUE(Settle());
  TrackDrainer drain(player_->GetPlayoutAudioTrack(), 4ms);
  ASSERT_TRUE(WaitUntil([&] { return player_->GetCurrentPositionInMs() >= 3600; }));
  auto runs = MarkerRuns(drain.Pcm());
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs[0], 12 % 16) << "the queued audio was cleared by the seek";
  // -1 as int32 seeks to 0.
  player_->SeekToTime(0xFFFFFFFFull);
  ASSERT_TRUE(WaitUntil([&] { return player_->GetCurrentPositionInMs() < 1000; }));
  const size_t before = drain.Frames();
  ASSERT_TRUE(WaitUntil([&] { return drain.Frames() > before + 40; }));
  runs = MarkerRuns(drain.Pcm());
  EXPECT_NE(std::find(runs.begin() + 1, runs.end(), 0), runs.end());
  drain.Stop();
  // With the drainer gone the player refills the playout track; a loaded
  // machine may have left it empty at this moment.
  ASSERT_TRUE(WaitUntil([&] { return player_->GetPlayoutAudioTrack()->AvailableReadSize() > 0; }));
  // A seek to the position last reported does nothing: the queue stays.
  player_->Pause();
  ASSERT_TRUE(WaitUntil([&] { return player_->GetState() == AudioBGMPlayer::kPaused; }));
  const int64_t here = player_->GetCurrentPositionInMs();
  const int queued = player_->GetPlayoutAudioTrack()->AvailableReadSize();
  ASSERT_GT(queued, 0);
  player_->SeekToTime(static_cast<uint64_t>(here));
  player_->SeekToPosition(0);  // outside cached mode: only logged
  player_->Resume();
  player_->Pause();
  ASSERT_TRUE(WaitUntil([&] { return player_->GetState() == AudioBGMPlayer::kPaused; }));
  EXPECT_EQ(player_->GetPlayoutAudioTrack()->AvailableReadSize(), queued);
}

TEST_F(MusicPlayerTest, PositionSeekInCachedModeMovesInsideTheRing) {
  Start(MarkerFile(dir_.file("pos.wav"), 3.0));
  ASSERT_TRUE(WaitUntil([&] { return events_->Count("start") == 1; }));
  player_->Pause();
  ASSERT_TRUE(WaitUntil([&] { return player_->GetState() == AudioBGMPlayer::kPaused; }));
  ASSERT_TRUE(player_->IsCachedMode());
  player_->SeekToPosition(2000 * 192);  // segment 8
  player_->Resume();
  TrackDrainer drain(player_->GetPlayoutAudioTrack(), 4ms);
  ASSERT_TRUE(WaitEnd());
  drain.Stop();
  EXPECT_EQ(MarkerRuns(drain.Pcm()), MarkerSequence(8, 4));
}

TEST_F(MusicPlayerTest, SpeedAndPitchAreClamped) {
  auto chain = std::make_shared<test::TestProcessor>();
  Make(chain);
  player_->SetSpeedRate(3.0f, false);
  player_->SetPitch(-2.0f);
  player_->SetSpeedRate(0.1f, true);
  // The player's thread makes the effector and sets it: read snapshots.
  ASSERT_TRUE(WaitUntil([&] {
    const auto seen = chain->journal.Snapshot();
    return !chain->MadeSnapshot().empty() && seen.pitches.size() + seen.speed_rates.size() >= 2;
  }));
  const auto made = chain->MadeSnapshot();
  const auto seen = chain->journal.Snapshot();
  EXPECT_FLOAT_EQ(made[0].speed_rate, 2.0f);
  ASSERT_FALSE(seen.pitches.empty());
  EXPECT_FLOAT_EQ(seen.pitches.back(), -1.0f);
  ASSERT_FALSE(seen.speed_rates.empty());
  EXPECT_FLOAT_EQ(seen.speed_rates.back(), 0.5f);
}

TEST_F(MusicPlayerTest, EffectsRunOnEveryFrameOfBothTracksOrOnPlayoutOnly) {
  for (const bool playout_only : {false, true}) {
    auto chain = std::make_shared<test::TestProcessor>();
    chain->speed_recipe.add = 100;  // a visible offset on every sample
    Make(chain);
    player_->SetSpeedRate(1.5f, playout_only);
    Start(MarkerFile(dir_.file("fx.wav"), 0.5));
    ASSERT_TRUE(WaitUntil([&] { return player_->GetPublishAudioTrack()->AvailableReadSize() >= 3840 * 10; }));
    AudioFrame format;
    format.sample_rate = 48000;
    format.channels = 2;
    format.bits_per_sample = 16;
    std::vector<int16_t> playout, publish;
    player_->GetPlayoutAudioTrack()->ReadData(&format, [&](AudioFrame* f) { playout = test::Samples(*f); });
    player_->GetPublishAudioTrack()->ReadData(&format, [&](AudioFrame* f) { publish = test::Samples(*f); });
    ASSERT_EQ(playout.size(), 1920u);
    ASSERT_EQ(publish.size(), 1920u);
    const auto original = kivo::test::MarkerSignal({MusicFormat::kWav16, 48000, 2, 0.5});
    EXPECT_EQ(playout[0], original[0] + 100);
    EXPECT_EQ(playout[1001], original[1001] + 100);
    const int16_t expected_publish = playout_only ? original[1001] : static_cast<int16_t>(original[1001] + 100);
    EXPECT_EQ(publish[1001], expected_publish) << "playout_only " << playout_only;
  }
}

TEST_F(MusicPlayerTest, PauseStopsDecodingAndWritingAndResumesWhereItWas) {
  Start(MarkerFile(dir_.file("pause.wav"), 3.0));
  ASSERT_TRUE(WaitUntil([&] { return events_->Count("start") == 1; }));
  std::vector<int16_t> heard;
  {
    TrackDrainer drain(player_->GetPlayoutAudioTrack(), 4ms);
    ASSERT_TRUE(WaitUntil([&] { return drain.Frames() >= 40; }));
    player_->Pause();
    ASSERT_TRUE(WaitUntil([&] { return player_->GetState() == AudioBGMPlayer::kPaused; }));
    ASSERT_TRUE(WaitUntil([&] { return player_->GetPlayoutAudioTrack()->AvailableReadSize() < 3840; }));
    std::this_thread::sleep_for(100ms);  // a bounded look: nothing may be written while paused
    EXPECT_LT(player_->GetPlayoutAudioTrack()->AvailableReadSize(), 3840);
    drain.Stop();
    heard = drain.Pcm();
  }
  player_->Resume();
  TrackDrainer drain(player_->GetPlayoutAudioTrack(), 4ms);
  ASSERT_TRUE(WaitEnd());
  drain.Stop();
  const auto after = drain.Pcm();
  heard.insert(heard.end(), after.begin(), after.end());
  EXPECT_EQ(MarkerRuns(heard), MarkerSequence(0, 12));
}

TEST_F(MusicPlayerTest, PublishTrackGetsNothingWithPublishingOffAndDropsTheOldestWhenFull) {
  const std::string path = MarkerFile(dir_.file("pub.wav"), 3.0);
  struct Case {
    bool enable_publish;
    bool publish_on;
    bool expect_publish;
  } cases[] = {{false, true, false}, {true, false, false}, {true, true, true}};
  for (const auto& c : cases) {
    Make(nullptr);
    player_->SetPublishOn(c.publish_on);
    Start(path, 0, c.enable_publish);
    TrackDrainer drain(player_->GetPlayoutAudioTrack(), 4ms);
    ASSERT_TRUE(WaitUntil([&] { return drain.Frames() >= 60; }));
    drain.Stop();
    auto publish = player_->GetPublishAudioTrack();
    if (!c.expect_publish) {
      EXPECT_EQ(publish->AvailableReadSize(), 0);
      continue;
    }
    // 1.2 s went out with nobody reading the publish track: only the newest
    // 800 ms stay queued, the oldest went and was counted.
    EXPECT_GE(publish->AvailableReadSize(), AudioBGMPlayer::kPublishTrackBytes - 3840);
    EXPECT_GT(player_->GetPublishDroppedFrames(), 0);
    AudioFrame format;
    format.sample_rate = 48000;
    format.channels = 2;
    format.bits_per_sample = 16;
    format.use_request_bytes = 1;
    format.request_bytes = static_cast<uint32_t>(publish->AvailableReadSize() / 4 * 4);
    std::vector<int16_t> queued;
    publish->ReadData(&format, [&](AudioFrame* f) { queued = test::Samples(*f); });
    const auto runs = MarkerRuns(queued);
    ASSERT_FALSE(runs.empty());
    EXPECT_GE(runs[0], 2) << "the first published segments were dropped";
  }
}

// The publish mixer reads one frame later than the playout mixer (it runs
// on another thread): with both tracks as large, every refill of the playout
// track pushed the oldest published frame out. The publish track has room.
TEST_F(MusicPlayerTest, PublishReaderOneFrameBehindLosesNoFrame) {
  Start(MarkerFile(dir_.file("behind.wav"), 3.0));
  auto playout = player_->GetPlayoutAudioTrack();
  auto publish = player_->GetPublishAudioTrack();
  AudioFrame format;
  format.sample_rate = 48000;
  format.channels = 2;
  format.bits_per_sample = 16;
  format.frame_len_ms = 20;
  std::vector<int16_t> sent;
  auto read_publish = [&] {
    publish->ReadData(&format, [&](AudioFrame* f) {
      const auto s = test::Samples(*f);
      sent.insert(sent.end(), s.begin(), s.end());
    });
  };
  // Both tracks fill up (playout to within one frame).
  ASSERT_TRUE(WaitUntil([&] { return playout->AvailableWriteSize() < 3840; }));
  // Ten rounds: the playout mixer takes a frame, the player refills it, and
  // only then does the publish mixer take its frame.
  for (int round = 0; round < 10; ++round) {
    playout->ReadData(&format, [](AudioFrame*) {});
    ASSERT_TRUE(WaitUntil([&] { return playout->AvailableWriteSize() < 3840; })) << round;
    read_publish();
  }
  EXPECT_EQ(player_->GetPublishDroppedFrames(), 0);
  while (publish->AvailableReadSize() >= 3840) read_publish();
  // Everything published so far, from the first segment, in order, with no
  // 20 ms missing: the 20 frames that filled the tracks and the ten refills.
  EXPECT_EQ(sent.size(), size_t{30 * 1920});
  const auto runs = MarkerRuns(sent);
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs, MarkerSequence(0, static_cast<int>(runs.size())));
  EXPECT_EQ(runs.front(), 0);
}

TEST_F(MusicPlayerTest, SilenceLeadInWritesWholeZeroFramesBeforeTheMusic) {
  player_->SetSpeedRate(1.0f, true);  // effects on playout only
  player_->SetMuteDataDurationToPublishTrack(100);
  Start(MarkerFile(dir_.file("lead.wav"), 1.0));
  auto publish = player_->GetPublishAudioTrack();
  ASSERT_TRUE(WaitUntil([&] { return publish->AvailableReadSize() >= 3840 * 8; }));
  AudioFrame format;
  format.sample_rate = 48000;
  format.channels = 2;
  format.bits_per_sample = 16;
  int zero_frames = 0;
  bool music = false;
  for (int i = 0; i < 8 && !music; ++i) {
    publish->ReadData(&format, [&](AudioFrame* f) {
      const auto s = test::Samples(*f);
      const bool silent = std::all_of(s.begin(), s.end(), [](int16_t v) { return v == 0; });
      if (silent) ++zero_frames;
      music = !silent;
    });
  }
  EXPECT_EQ(zero_frames, 5);
  EXPECT_TRUE(music);
}

TEST_F(MusicPlayerTest, ShortFilePlayedToItsEndIsCachedButNotOneStartedLater) {
  const std::string whole = MarkerFile(dir_.file("ten.wav"), 10.0);
  const std::string later = MarkerFile(dir_.file("ten_later.wav"), 10.0);
  Start(whole);
  {
    TrackDrainer drain(player_->GetPlayoutAudioTrack(), 1ms);
    ASSERT_TRUE(WaitEnd(30s));
  }
  const auto clip = AudioBGMPlayer::bgm_cache_.find(whole);
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(clip->length, 10000 * 192);
  EXPECT_EQ(clip->request_bytes, 10000u * 192);
  std::vector<int16_t> pcm(reinterpret_cast<int16_t*>(clip->data),
                           reinterpret_cast<int16_t*>(clip->data) + clip->length / 2);
  EXPECT_EQ(MarkerRuns(pcm), MarkerSequence(0, 40));

  Make(nullptr);
  player_->StartPlayRange(5000, 0);
  Start(later);
  {
    TrackDrainer drain(player_->GetPlayoutAudioTrack(), 1ms);
    ASSERT_TRUE(WaitEnd(30s));
  }
  EXPECT_EQ(AudioBGMPlayer::bgm_cache_.find(later), nullptr);
}

// A file written again under the same name (a recording made anew, an
// effect replaced) is played as it now is: its cached clip, decoded from
// the old file, is dropped rather than played with the old audio and
// length.
TEST_F(MusicPlayerTest, AFileRewrittenAfterItWasCachedIsReadAgain) {
  const std::string path = dir_.file("again.wav");
  MarkerFile(path, 3.0);
  Start(path);
  {
    TrackDrainer drain(player_->GetPlayoutAudioTrack(), 1ms);
    ASSERT_TRUE(WaitEnd(30s));
  }
  ASSERT_NE(AudioBGMPlayer::bgm_cache_.find(path), nullptr);

  // 5 s of noise, then the file as a 7 s marker file.
  kivo::test::MusicParams noise;
  noise.seconds = 5.0;
  noise.noise = true;
  ASSERT_TRUE(kivo::test::WriteMusicFile(path, noise));
  EXPECT_EQ(AudioBGMPlayer::GetDurationByPath(path), 5000);
  MarkerFile(path, 7.0);
  EXPECT_EQ(AudioBGMPlayer::GetDurationByPath(path), 7000);
  Make(nullptr);
  Start(path);
  TrackDrainer drain(player_->GetPlayoutAudioTrack(), 1ms);
  ASSERT_TRUE(WaitEnd(30s));
  drain.Stop();
  EXPECT_EQ(MarkerRuns(drain.Pcm()), MarkerSequence(0, 28));
  EXPECT_NEAR(static_cast<double>(drain.Pcm().size()) / 96.0, 7000.0, 60.0);
  EXPECT_EQ(player_->GetTotalDurationInMs(), 7000);
  // The new clip is the one cached now, and it is played from the cache.
  const auto clip = AudioBGMPlayer::bgm_cache_.find(path);
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(clip->length, 7000 * 192);
}

TEST_F(MusicPlayerTest, TasksBeforeInitializeOrAfterTeardownChangeNothing) {
  auto idle = std::make_shared<AudioBGMPlayer>();
  AudioBGMParams params;
  params.path = "/nowhere.wav";
  EXPECT_TRUE(idle->StartPlay(params));
  idle->Pause();
  EXPECT_EQ(idle->GetState(), AudioBGMPlayer::kIdle);
  player_->Uninitialize();
  player_->StartPlay(params);
  // The teardown runs on the player's thread; the start queued after it
  // must be dropped.
  EXPECT_TRUE(WaitUntil([&] { return player_->GetPlayoutAudioTrack() == nullptr; }));
  std::this_thread::sleep_for(50ms);  // a bounded look: the start must not come
  EXPECT_EQ(events_->Count("start"), 0);
  player_.reset();
}

}  // namespace
}  // namespace zvmorvik::audio
