// Where the music player's play ends: at the decoder's last audio whatever
// length the container states or estimates (a damaged ADTS frame walk,
// joined files, an understated header, a clip that outgrows the ring it
// was cached in), and with an error, never code 0 and never an endless
// loop, when a file has nothing that plays.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "audio/effects/music/audio_bgm_player.h"
#include "audio/effects/music/music_player_test_util.h"
#include "support/music_files.h"
#include "support/test_support.h"

namespace zvmorvik::audio {
namespace {

using kivo::test::ByteSpan;
using kivo::test::Concat;
using kivo::test::MarkerRuns;
using kivo::test::MarkerSequence;
using kivo::test::MusicEvent;
using kivo::test::MusicExtension;
using kivo::test::MusicFormat;
using kivo::test::MusicPayload;
using kivo::test::MusicParams;
using kivo::test::ReadFileBytes;
using kivo::test::TrackDrainer;
using kivo::test::WaitUntil;
using kivo::test::WithNoise;
using kivo::test::WriteFileBytes;
using namespace std::chrono_literals;

class MusicPlayerEndTest : public kivo::test::MusicPlayerFixture {
 protected:
  // The bytes of a marker file written for the test.
  std::string Music(const MusicParams& params, const std::string& name) {
    const std::string path = dir_.file(name + MusicExtension(params.format));
    EXPECT_TRUE(kivo::test::WriteMusicFile(path, params)) << path;
    return ReadFileBytes(path);
  }
  std::string Save(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.file(name);
    EXPECT_TRUE(WriteFileBytes(path, bytes)) << path;
    return path;
  }
};

// Music whose audio runs on past the length its container states: it
// plays to the decoder's last audio, ends with code 0 once, and the
// duration and the last progress follow what was heard. Before, decoding
// stopped at the stated length: the damaged ADTS file at the damage (its
// frame walk stopped at the first bad header), the joined files after the
// part whose header counts, and a clip that outgrew the ring it was cached
// in lost what did not fit.
TEST_F(MusicPlayerEndTest, PlaysUntilTheDecoderHasNoMoreAudio) {
  struct Case {
    const char* name;
    std::function<std::string()> make;  // the file's path
    std::vector<int> markers;           // the marker runs heard, in order
    bool short_file = false;            // started with the short-file flag
  };
  const std::vector<Case> cases = {
      {"damaged ADTS (48 kHz mono, as the recorder writes)",
       [&] {
         const std::string whole = Music({MusicFormat::kAdts, 48000, 1, 8.0}, "adts");
         // 2,000 bytes of noise a third of the way in: about 0.2 s of frames.
         return Save("damaged.aac", WithNoise(whole, whole.size() / 3, 2000));
       },
       {}},
      {"two joined MP3s",
       [&] {
         return Save("joined.mp3", Music({MusicFormat::kMp3, 44100, 2, 2.0}, "a") +
                                       Music({MusicFormat::kMp3, 44100, 2, 2.0}, "b"));
       },
       Concat(MarkerSequence(0, 8), MarkerSequence(0, 8))},
      {"joined MP3s past the cached ring",
       [&] {
         return Save("long_joined.mp3", Music({MusicFormat::kMp3, 44100, 2, 2.0}, "c") +
                                            Music({MusicFormat::kMp3, 44100, 2, 22.0}, "d"));
       },
       Concat(MarkerSequence(0, 8), MarkerSequence(0, 88))},
      {"joined MP3s past a ring sized by the short-file flag",
       [&] {
         return Save("flagged_joined.mp3", Music({MusicFormat::kMp3, 44100, 2, 2.0}, "e") +
                                               Music({MusicFormat::kMp3, 44100, 2, 6.0}, "f"));
       },
       Concat(MarkerSequence(0, 8), MarkerSequence(0, 24)), true},
      // A WAV or an M4A stops where its header or index says, and so does
      // its decoder: nothing is lost there.
      {"two joined FLACs",
       [&] {
         return Save("joined.flac", Music({MusicFormat::kFlac, 48000, 2, 2.0}, "g") +
                                        Music({MusicFormat::kFlac, 48000, 2, 3.0}, "h"));
       },
       Concat(MarkerSequence(0, 8), MarkerSequence(0, 12))},
      {"two chained Oggs (the length stated is the last one's)",
       [&] {
         return Save("chained.ogg", Music({MusicFormat::kOggVorbis, 44100, 2, 2.0}, "i") +
                                        Music({MusicFormat::kOggVorbis, 44100, 2, 3.0}, "j"));
       },
       Concat(MarkerSequence(0, 8), MarkerSequence(0, 12))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(nullptr);
    const std::string path = c.make();
    Start(path, 0, true, false, c.short_file);
    TrackDrainer drain(player_->GetPlayoutAudioTrack(), 2ms);
    ASSERT_TRUE(WaitEnd(60s));
    drain.Stop();
    const auto milestones = events_->Milestones();
    ASSERT_EQ(milestones.size(), 2u);
    EXPECT_EQ(milestones.front().kind, "start");
    EXPECT_EQ(milestones.front().a, 0);
    EXPECT_EQ(milestones.back().kind, "end");
    EXPECT_EQ(milestones.back().a, 0);
    // All that a plain decoding loop gets from the same bytes is heard.
    const double heard_ms = static_cast<double>(drain.Pcm().size()) / 96.0;
    const double decodable_ms = static_cast<double>(kivo::test::BareDecode(path).size()) / 96.0;
    EXPECT_NEAR(heard_ms, decodable_ms, 60.0);
    const auto runs = MarkerRuns(drain.Pcm());
    if (!c.markers.empty()) {
      EXPECT_EQ(runs, c.markers);
    } else {
      // The damaged stretch loses a marker or two; the last one is heard.
      ASSERT_FALSE(runs.empty());
      EXPECT_EQ(runs.back(), 31 % 16);
    }
    // The duration and the last progress follow what was heard.
    EXPECT_NEAR(static_cast<double>(player_->GetTotalDurationInMs()), heard_ms, 60.0);
    const auto all = events_->All();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2].kind, "progress");
    EXPECT_EQ(all[all.size() - 2].a, player_->GetTotalDurationInMs());
    int64_t last = 0;
    for (const MusicEvent& e : all) {
      if (e.kind != "progress") continue;
      EXPECT_GE(e.a, last) << "progress ran backwards";
      EXPECT_LE(e.a, e.b) << "progress past the duration it reported";
      last = e.a;
    }
  }
}

// A range end the host gives still ends the play there, also past a
// length that was stated too short.
TEST_F(MusicPlayerEndTest, AGivenRangeEndStillEndsThePlayPastAShortStatedLength) {
  const std::string path = Save("joined.mp3", Music({MusicFormat::kMp3, 44100, 2, 2.0}, "a") +
                                                  Music({MusicFormat::kMp3, 44100, 2, 4.0}, "b"));
  player_->StartPlayRange(0, 3000);
  Start(path);
  TrackDrainer drain(player_->GetPlayoutAudioTrack(), 2ms);
  ASSERT_TRUE(WaitEnd(30s));
  drain.Stop();
  EXPECT_EQ(events_->Milestones().back().a, 0);
  const auto runs = MarkerRuns(drain.Pcm());
  // 2 s of the first part, then the second's first second (and at most a
  // packet past the end).
  ASSERT_GE(runs.size(), 12u);
  EXPECT_EQ(std::vector<int>(runs.begin(), runs.begin() + 12), Concat(MarkerSequence(0, 8), MarkerSequence(0, 4)));
  EXPECT_LE(runs.size(), 13u);
}

// Files with nothing that plays: coded audio replaced by noise (zeros for
// MP3, whose decoder takes noise for audio), or nothing after the headers.
// (An ADTS file has no header apart from its frames': it either has a frame
// that plays or does not open.)
// Each ends with an error, whether it is looped for ever or played once:
// a failed start, or one end with a code other than 0, and no loop.
// Before, a looped file that decoded nothing restarted at once, some 950
// loop events a second without an end, and a header that promised audio
// that was not there ended with code 0.
TEST_F(MusicPlayerEndTest, AFileThatCannotPlayEndsWithAnError) {
  struct Case {
    const char* name;
    MusicFormat format;
    bool cut;  // nothing after the headers, else the payload overwritten
  };
  const Case cases[] = {
      {"FLAC, noise", MusicFormat::kFlac, false},   {"M4A, noise", MusicFormat::kM4a, false},
      {"Ogg, noise", MusicFormat::kOggVorbis, false}, {"MP3, zeros", MusicFormat::kMp3, false},
      {"FLAC, headers only", MusicFormat::kFlac, true},
      {"Ogg, headers only", MusicFormat::kOggVorbis, true}, {"MP3, tags only", MusicFormat::kMp3, true},
      {"WAV, header only", MusicFormat::kWav16, true},
  };
  for (const Case& c : cases) {
    std::string bytes = Music({c.format, 48000, 2, 3.0}, "whole");
    const ByteSpan payload = MusicPayload(bytes, c.format);
    ASSERT_LT(payload.begin, payload.end) << c.name;
    if (c.cut) {
      bytes = bytes.substr(0, payload.begin);
    } else if (c.format == MusicFormat::kMp3) {
      std::fill(bytes.begin() + static_cast<ptrdiff_t>(payload.begin),
                bytes.begin() + static_cast<ptrdiff_t>(payload.end), '\0');
    } else {
      bytes = WithNoise(bytes, payload.begin, payload.end - payload.begin);
    }
    const std::string path = Save(std::string("bad") + MusicExtension(c.format), bytes);
    for (const int loops : {-1, 0}) {
      SCOPED_TRACE(std::string(c.name) + (loops < 0 ? ", looped for ever" : ", played once"));
      Make(nullptr);
      Start(path, loops);
      TrackDrainer drain(player_->GetPlayoutAudioTrack(), 2ms);
      auto failed_start = [&] {
        const auto m = events_->Milestones();
        return !m.empty() && m.front().kind == "start" && m.front().a != 0;
      };
      ASSERT_TRUE(WaitUntil([&] { return failed_start() || events_->Count("end") > 0; }, 20s))
          << events_->Count("loop") << " loops and no end";
      ASSERT_TRUE(Settle());
      drain.Stop();
      EXPECT_EQ(events_->Count("loop"), 0);
      if (!failed_start()) {
        const auto milestones = events_->Milestones();
        ASSERT_EQ(milestones.size(), 2u);
        EXPECT_EQ(milestones.back().kind, "end");
        EXPECT_NE(milestones.back().a, 0);
        EXPECT_FALSE(milestones.back().msg.empty());
        EXPECT_EQ(player_->GetState(), AudioBGMPlayer::kStopped);
      }
    }
  }
}

// A time seek to the very end of music that played ends it with code 0:
// the round had audio, only the stretch after the seek had none.
TEST_F(MusicPlayerEndTest, ASeekToTheEndEndsWithCodeZero) {
  // 21 s does not fit the ring: the seek goes to the reader.
  Start(kivo::test::MarkerFile(dir_.file("seek_end.wav"), 21.0));
  TrackDrainer drain(player_->GetPlayoutAudioTrack(), 4ms);
  ASSERT_TRUE(WaitUntil([&] { return drain.Frames() >= 10; }));
  player_->SeekToTime(21000);
  ASSERT_TRUE(WaitEnd());
  drain.Stop();
  const auto milestones = events_->Milestones();
  EXPECT_EQ(milestones.back().kind, "end");
  EXPECT_EQ(milestones.back().a, 0);
  EXPECT_EQ(events_->Count("end"), 1);
}

}  // namespace
}  // namespace zvmorvik::audio
