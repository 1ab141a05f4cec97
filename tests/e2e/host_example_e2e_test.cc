// The host program written against api/kivo.h alone (host_example, linked
// with libkivo.so only) in a call on the local room service with room_peer
// as the other party: it enters, publishes (the peer hears its 660 Hz),
// hears the peer's 440 Hz, sends colour bars as custom video that the peer
// sees and its own preview shows, shows the peer's camera in a remote view
// and gets both videos through render receivers, sends a message the peer
// receives, records a playable file, leaves with reason 0 and shuts down
// with status 0. Two such hosts on one data folder also hold a 30 s call
// with each other.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/bars_video.h"
#include "e2e/cloud_room_fixture.h"
#include "e2e/room_peer_process.h"
#include "support/test_signals.h"
#include "support/test_support.h"

namespace kivo::test {
namespace {

using std::chrono::seconds;

constexpr uint32_t kRoom = 7070;
constexpr auto kDeadline = seconds(40);

// The integer after `"key":` in a JSON line, or -1.
int IntAfter(const std::string& line, const std::string& key) {
  const size_t at = line.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::atoi(line.c_str() + at + key.size() + 3);
}

class HostExampleE2ETest : public CloudRoomFixture {};

using zvmorvik::e2e::PngBarError;

TEST_F(HostExampleE2ETest, AHostOnTheOneIncludeEntersHearsSendsRecordsLeavesAndShutsDown) {
  const std::string micWav = dir_.path() + "/alice.wav";
  ASSERT_TRUE(WriteWav(micWav, MakeTone(48000, 660, 60.0, -12), 48000, 1));
  const std::string recordPath = dir_.path() + "/call.mp4";

  RoomPeerProcess bob(KIVO_ROOM_PEER,
                      {"--room", std::to_string(kRoom), "--user", "bob", "--scene", "0", "--env-file", envFile(),
                       "--data-root", dir_.path() + "/bob", "--mic-tone", "440", "--ans", "0",
                       "--audio-before-enter", "1"},
                      dir_.path() + "/bob.log");
  ASSERT_TRUE(bob.Running());
  ASSERT_TRUE(bob.WaitFor({"\"event\":\"onEnterRoom\""}, kDeadline));
  bob.Send("startLocalPreview");  // the virtual camera's moving pattern

  RoomPeerProcess alice(KIVO_HOST_EXAMPLE,
                        {"--env-file", envFile(), "--data-root", dir_.path() + "/alice", "--room",
                         std::to_string(kRoom), "--user", "alice", "--peer", "bob", "--mic-wav", micWav, "--record",
                         recordPath, "--seconds", "2", "--video-dir", dir_.path(), "--await-line", "1"},
                        dir_.path() + "/alice.log");
  ASSERT_TRUE(alice.Running());
  // Alice's video both ways: her preview shows her bars; her remote view
  // and her remote receiver got bob's camera.
  ASSERT_TRUE(alice.WaitFor({"\"event\":\"video\""}, seconds(120))) << ::testing::PrintToString(alice.Lines());
  const int video = alice.Find({"\"event\":\"video\""});
  ASSERT_GE(video, 0);
  const std::string videoLine = alice.Lines()[static_cast<size_t>(video)];
  ASSERT_NE(std::string::npos, videoLine.find("local.png")) << videoLine;
  EXPECT_LE(PngBarError(dir_.path() + "/local.png"), 8);
  const auto remote = zvmorvik::ZVReadPNG(dir_.path() + "/remote.png");
  ASSERT_TRUE(remote);
  EXPECT_GT(remote->width, 0);
  EXPECT_GT(IntAfter(videoLine, "remoteWidth"), 0) << videoLine;
  EXPECT_GT(IntAfter(videoLine, "localWidth"), 0) << videoLine;
  // Bob sees alice's custom bars in his remote view (fitted into it, so
  // that every bar shows).
  bob.Send("startRemoteView alice");
  bob.Send("setRemoteViewFillMode alice 1");
  int shots = 0;
  int error = 255;
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string png = dir_.path() + "/bob-view-" + std::to_string(++shots) + ".png";
        bob.Send("snapshot " + png);
        if (!bob.WaitFor({"\"event\":\"snapshot\"", png}, kDeadline)) return false;
        if (bob.Find({"\"event\":\"snapshot\"", png, "\"ok\":true"}) == -1) return false;
        error = PngBarError(png);
        return error <= 8;
      },
      kDeadline))
      << "the best bar error was " << error << " after " << shots << " snapshots";
  alice.Send("go on");
  ASSERT_TRUE(alice.WaitFor({"\"event\":\"done\""}, seconds(120))) << ::testing::PrintToString(alice.Lines());
  int status = -1;
  ASSERT_TRUE(alice.WaitExit(seconds(30), &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // The managers answered as a host expects: the music player reads the
  // 60 s microphone file's duration.
  const auto lines = alice.Lines();
  const int managers = alice.Find({"\"event\":\"managers\""});
  ASSERT_GE(managers, 0) << ::testing::PrintToString(lines);
  EXPECT_NEAR(IntAfter(lines[static_cast<size_t>(managers)], "micWavMs"), 60000, 100)
      << lines[static_cast<size_t>(managers)];
  // It heard bob's tone.
  const int heard = alice.Find({"\"event\":\"heard\""});
  ASSERT_GE(heard, 0);
  EXPECT_NEAR(IntAfter(lines[static_cast<size_t>(heard)], "hz"), 440, 10) << lines[static_cast<size_t>(heard)];
  // Bob heard alice publish and got her message.
  EXPECT_GE(bob.Find({"\"event\":\"onFirstAudioFrame\"", "alice"}), 0) << ::testing::PrintToString(bob.Lines());
  EXPECT_TRUE(bob.WaitFor({"\"event\":\"onRecvCustomCmdMsgUserId\"", "hello from alice"}, kDeadline));
  // The recording completed with its file; the exit was a plain leave.
  EXPECT_GE(alice.Find({"\"event\":\"recorded\"", "\"code\":0", recordPath}), 0);
  std::error_code ec;
  EXPECT_GT(std::filesystem::file_size(recordPath, ec), 4000u);
  EXPECT_GE(alice.Find({"\"event\":\"exited\"", "\"reason\":0"}), 0);
  // The encoders (video and the recording's) and the recording's muxer
  // print nothing on the host's standard error.
  std::ifstream stderrLog(dir_.path() + "/alice.log");
  for (std::string line; std::getline(stderrLog, line);) {
    for (const char* encoder : {"[aac @", "[libx264 @", "x264 [", "[libx265 @", "x265 [", "[mp4 @", "Starting second pass"}) {
      EXPECT_EQ(std::string::npos, line.find(encoder)) << line;
    }
  }
}

// The numbers of the JSON array after `"key":[`.
std::vector<int> IntsAfter(const std::string& line, const std::string& key) {
  std::vector<int> values;
  const size_t at = line.find("\"" + key + "\":[");
  if (at == std::string::npos) return values;
  std::stringstream list(line.substr(at + key.size() + 4, line.find(']', at) - at - key.size() - 4));
  for (std::string item; std::getline(list, item, ',');) values.push_back(std::atoi(item.c_str()));
  return values;
}

// Two instances of one app (two host programs on libkivo.so with the same
// data folder, whose event-report cache, settings and logs they share) hold
// a 30 s call with each other: each hears the other's tone in every second
// of it, both record, and both leave and end cleanly.
TEST_F(HostExampleE2ETest, TwoHostsOnOneDataFolderHearEachOtherThroughA30SecondCall) {
  constexpr int kSeconds = 30;
  const std::string shared = dir_.path() + "/shared-data";
  struct Party {
    const char* user;
    const char* peer;
    int hz;  // the tone it publishes
  };
  const Party parties[] = {{"carol", "dave", 440}, {"dave", "carol", 660}};
  std::vector<std::unique_ptr<RoomPeerProcess>> hosts;
  for (const Party& party : parties) {
    const std::string own = dir_.path() + "/" + party.user;
    std::filesystem::create_directories(own);
    const std::string wav = own + "/mic.wav";
    ASSERT_TRUE(WriteWav(wav, MakeTone(48000, party.hz, 90.0, -12), 48000, 1));
    hosts.push_back(std::make_unique<RoomPeerProcess>(
        KIVO_HOST_EXAMPLE,
        std::vector<std::string>{"--env-file", envFile(), "--data-root", shared, "--room", std::to_string(kRoom + 1),
                                 "--user", party.user, "--peer", party.peer, "--mic-wav", wav, "--record",
                                 own + "/call.mp4", "--seconds", std::to_string(kSeconds), "--video-dir", own,
                                 "--await-line", "1", "--ans", "0"},
        own + "/stderr.log"));
    ASSERT_TRUE(hosts.back()->Running());
  }
  // Both are in the call with video both ways; then both go on together, so
  // their listening seconds overlap.
  for (auto& host : hosts) {
    ASSERT_TRUE(host->WaitFor({"\"event\":\"video\""}, seconds(120))) << ::testing::PrintToString(host->Lines());
  }
  for (auto& host : hosts) host->Send("go on");
  for (size_t i = 0; i < hosts.size(); ++i) {
    RoomPeerProcess& host = *hosts[i];
    const Party& party = parties[i];
    const int peerHz = parties[1 - i].hz;
    SCOPED_TRACE(party.user);
    ASSERT_TRUE(host.WaitFor({"\"event\":\"done\""}, seconds(kSeconds + 90))) << ::testing::PrintToString(host.Lines());
    int status = -1;
    ASSERT_TRUE(host.WaitExit(seconds(30), &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    const int listened = host.Find({"\"event\":\"listened\""});
    ASSERT_GE(listened, 0) << ::testing::PrintToString(host.Lines());
    const std::string line = host.Lines()[static_cast<size_t>(listened)];
    const std::vector<int> hz = IntsAfter(line, "hz"), rms = IntsAfter(line, "rms");
    ASSERT_EQ(hz.size(), rms.size()) << line;
    std::cout << party.user << " heard " << line << "\n";
    // Every second of the 30 carried the peer's tone at a clear level (the
    // last may be cut short by the peer's leave). The tone is read from zero
    // crossings, which a faint second tone in the peer's stream moves by
    // some hertz (on a loaded machine 660 Hz was once read as 666-682 for
    // 23 s, at full level, and as 660 after),
    // so a second counts within 4 % of the peer's tone.
    EXPECT_GE(hz.size(), static_cast<size_t>(kSeconds - 1)) << line;
    int heard = 0;
    for (size_t s = 0; s < hz.size(); ++s) heard += std::abs(hz[s] - peerHz) * 25 <= peerHz && rms[s] >= 3000;
    EXPECT_GE(heard, kSeconds - 1) << line << "\n" << ::testing::PrintToString(host.Lines());
    EXPECT_GE(host.Find({"\"event\":\"recorded\"", "\"code\":0"}), 0);
    EXPECT_GE(host.Find({"\"event\":\"exited\"", "\"reason\":0"}), 0);
  }
}

}  // namespace
}  // namespace kivo::test
