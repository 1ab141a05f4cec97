// The host program written against api/kivo.h alone (host_example) in a
// call on the local room service with room_peer as the other party: it
// enters, publishes (the peer hears its 660 Hz), hears the peer's 440 Hz,
// sends a message the peer receives, records a playable file, leaves with
// reason 0 and shuts down with status 0.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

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

TEST_F(HostExampleE2ETest, AHostOnTheOneIncludeEntersHearsSendsRecordsLeavesAndShutsDown) {
  const std::string micWav = dir_.path() + "/alice.wav";
  ASSERT_TRUE(WriteWav(micWav, MakeTone(48000, 660, 60.0, -12), 48000, 1));
  const std::string recordPath = dir_.path() + "/call.mp4";

  RoomPeerProcess bob(KIVO_ROOM_PEER,
                      {"--room", std::to_string(kRoom), "--user", "bob", "--scene", "2", "--env-file", envFile(),
                       "--data-root", dir_.path() + "/bob", "--mic-tone", "440", "--ans", "0",
                       "--audio-before-enter", "1"},
                      dir_.path() + "/bob.log");
  ASSERT_TRUE(bob.Running());
  ASSERT_TRUE(bob.WaitFor({"\"event\":\"onEnterRoom\""}, kDeadline));

  RoomPeerProcess alice(KIVO_HOST_EXAMPLE,
                        {"--env-file", envFile(), "--data-root", dir_.path() + "/alice", "--room",
                         std::to_string(kRoom), "--user", "alice", "--peer", "bob", "--mic-wav", micWav, "--record",
                         recordPath, "--seconds", "2"},
                        dir_.path() + "/alice.log");
  ASSERT_TRUE(alice.Running());
  ASSERT_TRUE(alice.WaitFor({"\"event\":\"done\""}, seconds(120))) << ::testing::PrintToString(alice.Lines());
  int status = -1;
  ASSERT_TRUE(alice.WaitExit(seconds(30), &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // It heard bob's tone.
  const auto lines = alice.Lines();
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
}

}  // namespace
}  // namespace kivo::test
