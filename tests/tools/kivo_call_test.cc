// kivo-call as a program: bad options and input files end it with one
// message and exit code 2 before anything starts; a room it cannot reach
// ends it with the enter error and exit code 1; in a room it prints its
// events, keeps the override's keys to itself and leaves on SIGINT/SIGTERM
// with exit code 0.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "room-service/test_room_fixture.h"
#include "support/test_signals.h"
#include "support/test_support.h"
#include "support/child_process.h"

namespace kivo::test {
namespace {

using namespace std::chrono_literals;

// Whole-file bytes of a WAV header whose format tag is `tag` with `bits`
// per sample, followed by a small data chunk.
std::string WavWithFormat(uint16_t tag, uint16_t bits) {
  auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  const std::string data(64, '\x11');
  std::string fmt = u16(tag) + u16(1) + u32(16000) + u32(16000 * bits / 8) + u16(bits / 8) + u16(bits);
  std::string body = "WAVE" + std::string("fmt ") + u32(16) + fmt + "data" + u32(64) + data;
  return "RIFF" + u32(static_cast<uint32_t>(body.size())) + body;
}

// The names in `folder`, without "." and "..".
std::vector<std::string> ListFolder(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

int ExitCode(const std::optional<int>& status) {
  if (!status) return -1000;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -WTERMSIG(*status);
}

struct BadInputCase {
  const char* name;
  std::vector<std::string> args;  // "@" stands for the test's folder
  const char* message;            // part of the one message expected
};

class KivoCallBadInputTest : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(KivoCallBadInputTest, OneMessageAndExitTwoBeforeAnythingStarts) {
  TempDir dir;
  WriteText(dir.file("adpcm.wav"), WavWithFormat(2, 4));
  WriteText(dir.file("8bit.wav"), WavWithFormat(1, 8));
  WriteText(dir.file("text.wav"), "this is not a sound file\n");
  WriteText(dir.file("secret-env.json"), "{\"kivo_env\":{\"access_public_key\":\"SECRET-KEY-0123\"\n");
  WriteText(dir.file("list-env.json"), "[\"SECRET-KEY-0123\"]\n");
  WriteText(dir.file("deep-env.json"), "{\"k\":" + std::string(300, '[') + std::string(300, ']') + "}\n");
  WriteText(dir.file("empty-list-env.json"),
            "{\"kivo_env\":{\"access_ip\":[],\"access_public_key\":\"SECRET-KEY-0123\"}}\n");
  mkdir(dir.file("folder.wav").c_str(), 0700);
  WriteWav(dir.file("ok.wav"), MakeTone(16000, 440, 0.5), 16000, 1);

  std::vector<std::string> argv = {KIVO_CALL_BIN};
  for (std::string a : GetParam().args) {
    if (a.find('@') != std::string::npos) a.replace(a.find('@'), 1, dir.path());
    argv.push_back(a);
  }
  ChildProcess child;
  ASSERT_TRUE(child.Start(argv, dir.file("out"), dir.file("err")));
  EXPECT_EQ(2, ExitCode(child.Wait(10s)));
  const std::string err = ReadText(dir.file("err"));
  EXPECT_NE(std::string::npos, err.find(GetParam().message)) << err;
  EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
  EXPECT_EQ(std::string::npos, err.find("SECRET")) << err;
  EXPECT_EQ("", ReadText(dir.file("out")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KivoCallBadInputTest,
    ::testing::Values(
        BadInputCase{"UnknownOption", {"--loud"}, "unknown option --loud"},
        BadInputCase{"MissingValue", {"--room"}, "--room needs a value"},
        BadInputCase{"RoomZero", {"--room", "0"}, "--room needs a number"},
        BadInputCase{"RoomNotNumber", {"--room", "12a"}, "--room needs a number"},
        BadInputCase{"SecondsNegative", {"--seconds", "-3"}, "--seconds needs a number"},
        BadInputCase{"TimedCallUnknown", {"--at", "100:enterRoom"}, "--at needs MS:CALL"},
        BadInputCase{"TimedCallWithoutItsFlag", {"--at", "100:muteLocalAudio"}, "--at needs MS:CALL"},
        BadInputCase{"TimedCallBadTime", {"--at", "x:stopLocalAudio"}, "--at needs MS:CALL"},
        BadInputCase{"TimedCallWithoutUser", {"--at", "100:muteRemoteAudio::1"}, "--at needs MS:CALL"},
        BadInputCase{"MissingMic", {"--mic", "@/none.wav"}, "none.wav"},
        BadInputCase{"MicIsAFolder", {"--mic", "@/folder.wav"}, "folder.wav"},
        BadInputCase{"MicNotRiff", {"--mic", "@/text.wav"}, "text.wav"},
        BadInputCase{"MicCompressed", {"--mic", "@/adpcm.wav"}, "adpcm.wav"},
        BadInputCase{"MicEightBit", {"--mic", "@/8bit.wav"}, "8bit.wav"},
        BadInputCase{"SpeakerInMissingFolder", {"--mic", "@/ok.wav", "--speaker", "@/no/such/out.wav"},
                     "cannot write in"},
        BadInputCase{"SpeakerIsAFolder", {"--speaker", "@/folder.wav"}, "is a folder"},
        BadInputCase{"MissingEnvFile", {"--env", "@/none.json"}, "none.json"},
        BadInputCase{"EnvNotJsonKeepsItsSecret", {"--env", "@/secret-env.json"}, "not a JSON object"},
        BadInputCase{"EnvNotAnObject", {"--env", "@/list-env.json"}, "not a JSON object"},
        BadInputCase{"EnvNestedTooDeep", {"--env", "@/deep-env.json"}, "nests deeper than 256 levels"},
        BadInputCase{"EnvWithAnEmptyAccessList", {"--env", "@/empty-list-env.json"}, "access list"}),
    [](const ::testing::TestParamInfo<BadInputCase>& info) { return std::string(info.param.name); });

TEST(KivoCallTest, HelpNamesEveryOptionAndExitsZero) {
  TempDir dir;
  ChildProcess child;
  ASSERT_TRUE(child.Start({KIVO_CALL_BIN, "--help"}, dir.file("out"), dir.file("err")));
  EXPECT_EQ(0, ExitCode(child.Wait(10s)));
  const std::string out = ReadText(dir.file("out"));
  for (const char* option : {"--env", "--room", "--user", "--seconds", "--mic", "--speaker", "--stats", "--json",
                             "--no-3a", "--at"})
    EXPECT_NE(std::string::npos, out.find(option)) << option;
}

TEST(KivoCallTest, ABadOverrideOnStandardInputIsRefused) {
  TempDir dir;
  WriteText(dir.file("in"), "not json SECRET\n");
  ChildProcess child;
  ASSERT_TRUE(child.Start({KIVO_CALL_BIN, "--env", "-"}, dir.file("out"), dir.file("err"), dir.file("in")));
  EXPECT_EQ(2, ExitCode(child.Wait(10s)));
  const std::string err = ReadText(dir.file("err"));
  EXPECT_NE(std::string::npos, err.find("standard input")) << err;
  EXPECT_EQ(std::string::npos, err.find("SECRET")) << err;
}

// An override naming a loopback address where no service answers: the
// library's own enter time-out (20 s) ends the attempt.
TEST(KivoCallTest, ARoomServiceThatDoesNotAnswerGivesTheEnterErrorAndExitOne) {
  TempDir dir;
  const std::string silent = ExclusiveLoopbackAddress();
  WriteText(dir.file("env.json"), "{\"kivo_env\":{\"access_ip\":[\"" + silent +
                                      "\"],\"access_host\":\"\",\"anycast_domain\":\"\"}}\n");
  ChildProcess child;
  ASSERT_TRUE(child.Start({KIVO_CALL_BIN, "--env", dir.file("env.json"), "--room", "9", "--user", "u1"},
                          dir.file("out"), dir.file("err")));
  EXPECT_EQ(1, ExitCode(child.Wait(40s)));
  const std::string err = ReadText(dir.file("err"));
  EXPECT_NE(std::string::npos, err.find("could not enter room 9: error -")) << err;
  EXPECT_NE(std::string::npos, ReadText(dir.file("out")).find("entering room 9 failed: -"));
}

class KivoCallRoomTest : public testroom::TestRoomFixture {
 protected:
  void SetUp() override {
    TestRoomFixture::SetUp();
    WriteText(dir_.file("env.json"), room().envOverrideJson() + "\npublic key: " + room().publicKeyHex() + "\n");
  }
  std::vector<std::string> Call(const std::string& user, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {KIVO_CALL_BIN, "--env", dir_.file("env.json"), "--room", "4242", "--user",
                                     user};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  bool Lists(const std::string& user) {
    for (const auto& m : room().members(4242))
      if (m.user_id == user) return true;
    return false;
  }
  TempDir dir_;
};

TEST_F(KivoCallRoomTest, EntersPrintsEventsAndLeavesCleanlyOnEachSignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string tag = std::to_string(sig);
    ChildProcess child;
    ASSERT_TRUE(child.Start(Call("carol" + tag, {"--json", "--stats", "--speaker", dir_.file("heard.wav")}),
                            dir_.file("out" + tag), dir_.file("err" + tag)));
    ASSERT_TRUE(WaitUntil([&] { return ReadText(dir_.file("out" + tag)).find("\"event\":\"entered\"") !=
                                       std::string::npos; },
                          20s))
        << ReadText(dir_.file("err" + tag));
    ASSERT_TRUE(WaitUntil([&] { return ReadText(dir_.file("out" + tag)).find("\"type\":\"stats\"") !=
                                       std::string::npos; },
                          10s));
    ASSERT_TRUE(Lists("carol" + tag));
    ASSERT_TRUE(child.Signal(sig));
    EXPECT_EQ(0, ExitCode(child.Wait(20s)));
    // It quit the room rather than vanishing: the service dropped it at once,
    // not after its heartbeat time-out.
    EXPECT_TRUE(room().waitFor([&] { return !Lists("carol" + tag); }, 3000ms));
    const std::string out = ReadText(dir_.file("out" + tag));
    EXPECT_NE(std::string::npos, out.find("\"type\":\"summary\"")) << out;
    // The override's key never reaches the output.
    EXPECT_EQ(std::string::npos, out.find(room().publicKeyHex()));
    EXPECT_EQ(std::string::npos, ReadText(dir_.file("err" + tag)).find(room().publicKeyHex()));
    struct stat st {};
    ASSERT_EQ(0, stat(dir_.file("heard.wav").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
  }
}

// Several calls at once on a busy machine: each removes its private folder
// (the library's data root with the cached token, its logs) only after the
// room object's teardown, so none is left in the temporary folder; and the
// debug dashboard's event lines are not counted as library errors.
TEST_F(KivoCallRoomTest, CallsLeaveNoFolderAndCountNoEventLinesAsErrors) {
  constexpr int kCalls = 6;
  const std::string tmp = dir_.file("tmp");
  ASSERT_EQ(0, mkdir(tmp.c_str(), 0700));
  std::vector<std::unique_ptr<ChildProcess>> calls;
  for (int i = 0; i < kCalls; ++i) {
    const std::string tag = std::to_string(i);
    calls.push_back(std::make_unique<ChildProcess>());
    ASSERT_TRUE(calls.back()->Start(Call("erin" + tag, {"--seconds", "2", "--json"}), dir_.file("out" + tag),
                                    dir_.file("err" + tag), "/dev/null", {"TMPDIR=" + tmp}));
  }
  for (int i = 0; i < kCalls; ++i) {
    const std::string tag = std::to_string(i);
    EXPECT_EQ(0, ExitCode(calls[i]->Wait(60s))) << ReadText(dir_.file("err" + tag));
    const std::string err = ReadText(dir_.file("err" + tag));
    EXPECT_EQ(std::string::npos, err.find("library error: event:")) << err;
    EXPECT_NE(std::string::npos, ReadText(dir_.file("out" + tag)).find("\"type\":\"summary\"")) << err;
  }
  EXPECT_EQ(std::vector<std::string>{}, ListFolder(tmp));
}

// Heartbeat answers held back 1.2 s make the library write its slow-answer
// warning ("RTT Serious Warning") at the error level: a warning, not a
// library error.
TEST_F(KivoCallRoomTest, ASlowHeartbeatWarningIsNoLibraryError) {
  room().delayCommand(0x2003, 1200);
  ChildProcess child;
  ASSERT_TRUE(child.Start(Call("gail", {"--seconds", "6"}), dir_.file("out"), dir_.file("err")));
  EXPECT_EQ(0, ExitCode(child.Wait(60s))) << ReadText(dir_.file("err"));
  EXPECT_GE(room().counters(0x2003).answered, 1u);
  const std::string err = ReadText(dir_.file("err"));
  EXPECT_EQ(std::string::npos, err.find("RTT Serious Warning")) << err;
}

// The number after "key": on the first line of `text` holding `marker`;
// NaN when there is none.
double JsonNumber(const std::string& text, const std::string& marker, const std::string& key) {
  const size_t line = text.find(marker);
  if (line == std::string::npos) return std::nan("");
  const size_t end = text.find('\n', line);
  const size_t at = text.find("\"" + key + "\":", line);
  if (at == std::string::npos || at > end) return std::nan("");
  return std::strtod(text.c_str() + at + key.size() + 3, nullptr);
}

// A microphone file of ten minutes at another rate than the sound card's:
// nothing of it is converted before the enter (the card converts what it
// reads as the call goes), so the program's CPU time at the enter is its
// start-up's, not seconds of conversion; and the call's CPU figures count
// from the enter, within the process's.
TEST_F(KivoCallRoomTest, ALongMicrophoneFileCostsNothingBeforeTheEnter) {
  ASSERT_TRUE(WriteWav(dir_.file("long.wav"), MakeSweep(22050, 200, 8000, 600, -12), 22050, 1));
  ChildProcess child;
  ASSERT_TRUE(child.Start(Call("hana", {"--seconds", "2", "--json", "--mic", dir_.file("long.wav")}),
                          dir_.file("out"), dir_.file("err")));
  EXPECT_EQ(0, ExitCode(child.Wait(120s))) << ReadText(dir_.file("err"));
  const std::string out = ReadText(dir_.file("out"));
  const double cpu_at_enter = JsonNumber(out, "\"event\":\"entered\"", "cpu_s");
  ASSERT_FALSE(std::isnan(cpu_at_enter)) << out;
  // Converting the whole file at the start took 20-30 s of CPU.
  EXPECT_LT(cpu_at_enter, 3.0) << out;
  const double call_cpu = JsonNumber(out, "\"type\":\"summary\"", "cpu_s");
  const double process_cpu = JsonNumber(out, "\"type\":\"summary\"", "cpu_process_s");
  const double call_s = JsonNumber(out, "\"type\":\"summary\"", "call_s");
  ASSERT_FALSE(std::isnan(call_cpu) || std::isnan(process_cpu) || std::isnan(call_s)) << out;
  EXPECT_GE(call_s, 2.0);
  EXPECT_GT(call_cpu, 0.0);
  EXPECT_LE(call_cpu + cpu_at_enter, process_cpu + 0.01) << out;
  EXPECT_NEAR(JsonNumber(out, "\"type\":\"summary\"", "cpu_per_call_s"), call_cpu / call_s, 0.01) << out;
}

TEST_F(KivoCallRoomTest, LeavesByItselfAfterTheGivenSeconds) {
  ChildProcess child;
  ASSERT_TRUE(child.Start(Call("dave", {"--seconds", "2"}), dir_.file("out"), dir_.file("err")));
  EXPECT_EQ(0, ExitCode(child.Wait(40s))) << ReadText(dir_.file("err"));
  EXPECT_TRUE(room().waitFor([&] { return !Lists("dave"); }, 3000ms));
  const std::string out = ReadText(dir_.file("out"));
  EXPECT_NE(std::string::npos, out.find("entered room 4242")) << out;
  EXPECT_NE(std::string::npos, out.find("summary: in the room 2.")) << out;
}

}  // namespace
}  // namespace kivo::test
