// The call demo end to end: scripts/demo.sh runs the room service and two
// kivo-call processes, and each party must hear the other (cross-correlation
// peak, mouth-to-ear delay) on a clean link, still hear it through 10 %
// seeded loss with the concealment reported, and keep the call through
// 30 %; every run leaves no process behind. A party killed mid-call leaves
// the other one running, and SIGINT still ends that one cleanly. Through
// 30 % loss on the way down to each party, the service steers each
// sender's audio repair by the loss its receiver reports: the senders send
// FEC and copies, the receivers rebuild packets from them, and little of
// the speech is concealed.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <sstream>
#include <string>
#include <vector>

#include "net/json/json.h"
#include "room-service/test_room_fixture.h"
#include "support/child_process.h"
#include "support/test_signals.h"
#include "support/test_support.h"

namespace kivo::test {
namespace {

using namespace std::chrono_literals;

int ExitCode(const std::optional<int>& status) {
  if (!status) return -1000;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -WTERMSIG(*status);
}

// Processes whose command line holds `needle` as one argument.
std::vector<std::string> ProcessesWithArgument(const std::string& needle) {
  std::vector<std::string> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string cmdline = ReadText(std::string("/proc/") + e->d_name + "/cmdline");
    size_t at = 0;
    while (at < cmdline.size()) {
      const size_t end = cmdline.find('\0', at);
      const std::string arg = cmdline.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (arg.find(needle) != std::string::npos) {
        found.push_back(std::string(e->d_name) + ": " + arg);
        break;
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  closedir(proc);
  return found;
}

class CallDemoE2ETest : public ::testing::Test {
 protected:
  // Runs the demo; its exit code. `summary_` holds summary.json after.
  int RunDemo(std::vector<std::string> extra) {
    std::vector<std::string> argv = {"/bin/bash", std::string(KIVO_SOURCE_DIR) + "/scripts/demo.sh", "--no-build",
                                     "--seconds", "8", "--address", ExclusiveLoopbackAddress(), "--out", dir_.path()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ChildProcess demo;
    if (!demo.Start(argv, dir_.file("demo.out"), dir_.file("demo.err"), "/dev/null",
                    {std::string("BUILD_DIR=") + KIVO_BINARY_DIR}))
      return -1;
    const int code = ExitCode(demo.Wait(150s));
    summary_ = json::Deserialize(ReadText(dir_.file("summary.json")));
    return code;
  }
  std::string Log() { return ReadText(dir_.file("demo.out")) + ReadText(dir_.file("demo.err")); }

  // Both parties left cleanly (the service saw each quit, well before its
  // heartbeat time-out would have dropped them) and nothing of the run is
  // still running.
  void ExpectCleanEnd() {
    const std::string service = ReadText(dir_.file("room-service.log"));
    size_t quits = 0;
    for (size_t at = service.find("quit with reason"); at != std::string::npos;
         at = service.find("quit with reason", at + 1))
      ++quits;
    EXPECT_GE(quits, 2u) << service;
    EXPECT_EQ(std::string::npos, service.find("silent for")) << service;
    for (const char* user : {"alice", "bob"}) {
      const std::string out = ReadText(dir_.file(std::string(user) + ".jsonl"));
      EXPECT_NE(std::string::npos, out.find("\"type\":\"summary\"")) << user << "\n" << out;
      EXPECT_EQ(std::string::npos, out.find("\"event\":\"connection-lost\"")) << user;
    }
    EXPECT_EQ(std::vector<std::string>{}, ProcessesWithArgument(dir_.path()));
    EXPECT_EQ(std::vector<std::string>{}, ProcessesWithArgument(ExclusiveLoopbackAddress()));
  }

  // Each party hears the other at about the level it was sent.
  void ExpectHeard() {
    json::Array dirs = summary_["directions"].ToArray();
    ASSERT_EQ(2u, dirs.size()) << Log();
    for (auto& d : dirs) {
      SCOPED_TRACE(d["from"].ToString() + " -> " + d["to"].ToString());
      json::Value f = d["figures"];
      ASSERT_FALSE(f.HasKey("error")) << Log();
      EXPECT_GT(f["heard_rms_dbfs"].ToDouble(), f["sent_rms_dbfs"].ToDouble() - 10.0) << Log();
    }
  }

  // Checks every direction's figures.
  void ExpectDirections(double min_correlation, bool expect_delay, bool lossy) {
    json::Array dirs = summary_["directions"].ToArray();
    ASSERT_EQ(2u, dirs.size());
    for (auto& d : dirs) {
      SCOPED_TRACE(d["from"].ToString() + " -> " + d["to"].ToString());
      json::Value f = d["figures"];
      // Window by window along the receiver's delay track (call-analyze).
      EXPECT_GE(f["correlation"].ToDouble(), min_correlation) << Log();
      // The delay is positive and bounded (a jitter buffer that kept
      // growing would pass the bound); the bound leaves room for a loaded
      // machine, whose jitter buffers hold about 450 ms under a load
      // average of 30.
      if (expect_delay && f["delay_ms"].GetType() != json::NULLVal) {
        EXPECT_GT(f["delay_ms"].ToDouble(), 0.0);
        EXPECT_LT(f["delay_ms"].ToDouble(), 800.0);
      }
      // The share of audio the receiver concealed is reported: with 10 %
      // of packets dropped, retransmission repairs most of them, so it stays
      // below the loss rate; near 0 on a clean link (a loaded machine can
      // make a few frames late).
      ASSERT_NE(json::NULLVal, d["conceal_pct"].GetType()) << Log();
      const double conceal = d["conceal_pct"].ToDouble();
      EXPECT_LT(conceal, lossy ? 10.0 : 8.0) << Log();
      // Beside it, the hearing party's sound-card gaps: silence a starved
      // process plays that no concealment figure counts.
      ASSERT_NE(json::NULLVal, d["device_gap_pct"].GetType()) << Log();
      EXPECT_GE(d["device_gap_pct"].ToDouble(), 0.0);
      EXPECT_LE(d["device_gap_pct"].ToDouble(), 100.0);
    }
    // Each party's CPU over the settled call (from 5 s on) beside the whole
    // run's figure.
    for (auto& party : summary_["parties"].ToArray()) {
      SCOPED_TRACE(party["user"].ToString());
      ASSERT_NE(json::NULLVal, party["cpu_settled_per_call_s"].GetType()) << Log();
      EXPECT_GT(party["cpu_settled_per_call_s"].ToDouble(), 0.0);
      for (const char* key : {"device_late", "device_dropped", "device_skipped"}) {
        EXPECT_NE(json::NULLVal, party[key].GetType()) << key;
      }
    }
  }

  TempDir dir_;
  json::Value summary_;
};

TEST_F(CallDemoE2ETest, EachPartyHearsTheOtherOnACleanLink) {
  ASSERT_EQ(0, RunDemo({})) << Log();
  ExpectCleanEnd();
  for (const char* user : {"alice", "bob"}) {
    const std::string out = ReadText(dir_.file(std::string(user) + ".jsonl"));
    EXPECT_EQ(std::string::npos, out.find("\"event\":\"error\"")) << user << "\n" << out;
  }
  ExpectHeard();
  ExpectDirections(0.6, true, false);
  // Neither library logged an error line in a normal call, but for two
  // lines that measure the machine's load, not the call: the signaling's
  // warning that this process took over 19 ms to handle an answer, and the
  // playout mixer finding no decoded audio for one pull (a starved decode
  // thread; what the party heard is judged above). The debug dashboard's
  // copies of event lines ("event:...") are logged at error level too and
  // are not errors.
  for (auto& party : summary_["parties"].ToArray()) {
    const std::string log = ReadText(dir_.file(party["user"].ToString() + ".log"));
    std::istringstream lines(log);
    int errors = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("kivo-call: library error:", 0) == 0 &&
          line.find("Signal: RTT Serious Warning") == std::string::npos &&
          line.find("no data got from audiotrack when domix") == std::string::npos &&
          line.rfind("kivo-call: library error: event:", 0) != 0) {
        ++errors;
      }
    }
    EXPECT_EQ(0, errors) << party["user"].ToString() << "\n" << log;
  }
}

TEST_F(CallDemoE2ETest, TenPercentLossStillCorrelatesAndReportsConcealment) {
  ASSERT_EQ(0, RunDemo({"--loss", "10", "--seed", "7"})) << Log();
  ExpectCleanEnd();
  ExpectHeard();
  ExpectDirections(0.4, false, true);
}

TEST_F(CallDemoE2ETest, ThirtyPercentLossKeepsTheCallAndBothLeaveCleanly) {
  ASSERT_EQ(0, RunDemo({"--loss", "30", "--seed", "7"})) << Log();
  ExpectCleanEnd();
}

class CallKillE2ETest : public testroom::TestRoomFixture {};

TEST_F(CallKillE2ETest, APartyKilledMidCallLeavesTheOtherRunning) {
  TempDir dir;
  WriteText(dir.file("env.json"), room().envOverrideJson() + "\n");
  auto argv = [&](const std::string& user) {
    return std::vector<std::string>{KIVO_CALL_BIN, "--env", dir.file("env.json"), "--room", "5150",
                                    "--user", user, "--json", "--stats"};
  };
  ChildProcess a, b;
  // The killed party cannot remove its private folder: keep it in ours.
  const std::vector<std::string> env = {"TMPDIR=" + dir.path()};
  ASSERT_TRUE(a.Start(argv("alice"), dir.file("a.out"), dir.file("a.err"), "/dev/null", env));
  ASSERT_TRUE(b.Start(argv("bob"), dir.file("b.out"), dir.file("b.err"), "/dev/null", env));
  auto entered = [&](const std::string& file) {
    return ReadText(dir.file(file)).find("\"event\":\"entered\"") != std::string::npos;
  };
  ASSERT_TRUE(WaitUntil([&] { return entered("a.out") && entered("b.out"); }, 30s)) << ReadText(dir.file("a.err"));
  auto lists = [&](const std::string& user) {
    for (const auto& m : room().members(5150))
      if (m.user_id == user) return true;
    return false;
  };
  ASSERT_TRUE(WaitUntil([&] { return lists("alice") && lists("bob"); }, 10s));
  const bool a_saw_bob = WaitUntil(
      [&] { return ReadText(dir.file("a.out")).find("\"event\":\"user-joined\",\"user\":\"bob\"") != std::string::npos; },
      5s);

  ASSERT_TRUE(b.Signal(SIGKILL));
  EXPECT_EQ(-SIGKILL, ExitCode(b.Wait(10s)));
  // The service drops the silent member after its heartbeat time-out; a host
  // that was told of bob is then told that he left.
  EXPECT_TRUE(room().waitFor([&] { return !lists("bob"); }, std::chrono::milliseconds(30000)));
  if (a_saw_bob) {
    EXPECT_TRUE(WaitUntil(
        [&] { return ReadText(dir.file("a.out")).find("\"event\":\"user-left\",\"user\":\"bob\"") != std::string::npos; },
        15s))
        << ReadText(dir.file("a.out"));
  }
  EXPECT_FALSE(a.Wait(0ms).has_value()) << "alice ended with bob";
  ASSERT_TRUE(a.Signal(SIGINT));
  EXPECT_EQ(0, ExitCode(a.Wait(20s))) << ReadText(dir.file("a.err"));
  EXPECT_TRUE(room().waitFor([&] { return !lists("alice"); }, 3000ms));
}


class CallLossRepairE2ETest : public testroom::TestRoomFixture {};

TEST_F(CallLossRepairE2ETest, ThirtyPercentDownlinkLossTurnsOnTheSendersAudioFecAndSpeechIsLittleConcealed) {
  constexpr int kSeconds = 16;
  constexpr int kRate = 16000;
  TempDir dir;
  WriteText(dir.file("env.json"), room().envOverrideJson() + "\n");
  const Pcm speech = LoadSpeech(kRate);
  ASSERT_FALSE(speech.empty());
  for (int i = 0; i < 2; ++i) {
    Pcm pcm;
    while (pcm.size() < static_cast<size_t>((kSeconds + 5) * kRate)) pcm.insert(pcm.end(), speech.begin(), speech.end());
    ASSERT_TRUE(WriteWav(dir.file("sent-" + std::to_string(i) + ".wav"), pcm, kRate, 1));
  }
  testroom::Impairment loss;
  loss.loss = 0.30;
  loss.seed = 17;
  room().setImpairment(testroom::Direction::kDownlink, loss);
  const char* const users[2] = {"alice", "bob"};
  ChildProcess parties[2];
  for (int i = 0; i < 2; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(parties[i].Start({KIVO_CALL_BIN, "--env", dir.file("env.json"), "--room", "5151", "--user", users[i],
                                  "--seconds", std::to_string(kSeconds), "--json", "--stats", "--mic",
                                  dir.file("sent-" + n + ".wav"), "--speaker", dir.file("heard-" + n + ".wav")},
                                 dir.file(n + ".out"), dir.file(n + ".err"), "/dev/null", {"TMPDIR=" + dir.path()}));
  }
  uint64_t ids[2] = {0, 0};
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (int i = 0; i < 2; ++i) ids[i] = room().tinyIdFor(users[i]);
        return ids[0] != 0 && ids[1] != 0;
      },
      30s));
  // Each party's concealed share (the library's figure, one per status
  // line): over the whole call, and from 10 s on, once the loss is known
  // and the repair set up (the first statistics window covers the first
  // 5-9 s).
  double conceal[2] = {-1, -1}, settled[2] = {0, 0};
  int settled_lines[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_EQ(0, ExitCode(parties[i].Wait(90s))) << ReadText(dir.file(n + ".err"));
    std::istringstream lines(ReadText(dir.file(n + ".out")));
    for (std::string line; std::getline(lines, line);) {
      json::Value v = json::Deserialize(line);
      if (v.GetType() != json::ObjectVal || !v.HasKey("type")) continue;
      if (v["type"].ToString() == "summary" && v.HasKey("conceal_pct_mean") &&
          v["conceal_pct_mean"].GetType() != json::NULLVal) {
        conceal[i] = v["conceal_pct_mean"].ToDouble();
      }
      if (v["type"].ToString() == "stats" && v.HasKey("t") && v["t"].ToDouble() >= 10.0 && v.HasKey("conceal_pct") &&
          v["conceal_pct"].GetType() != json::NULLVal) {
        settled[i] += v["conceal_pct"].ToDouble();
        ++settled_lines[i];
      }
    }
  }
  room().setImpairment(testroom::Direction::kDownlink, testroom::Impairment{});
  EXPECT_GT(room().audioLossDrivenPushes(), 0u);

  // Each sender's up stream runs at the redundancy the service chose for
  // the loss (150 % at 30 %: FEC on every packet and a copy of every other
  // one; it starts at 25 %, which sends neither), and each receiver got
  // FEC packets and rebuilt lost ones from them.
  uint64_t sender_redundancy[2] = {0, 0};
  uint64_t receiver_fec_ratio[2] = {0, 0}, repaired_by_fec[2] = {0, 0};
  uint64_t expected[2] = {0, 0}, lost_for_good[2] = {0, 0};
  for (const auto& report : room().statusReports()) {
    const int who = report.sender == ids[0] ? 0 : report.sender == ids[1] ? 1 : -1;
    if (who < 0) continue;
    auto field = [](const testroom::PbNumbers& n, uint32_t f) {
      auto it = n.find(f);
      return it == n.end() ? uint64_t{0} : it->second;
    };
    if (report.has_up && report.up.has_audio) {
      sender_redundancy[who] = std::max(sender_redundancy[who], field(report.up.audio, 6));
    }
    for (const auto& part : report.down) {
      if (!part.has_audio) continue;
      receiver_fec_ratio[who] = std::max(receiver_fec_ratio[who], field(part.audio, 6));
      repaired_by_fec[who] += field(part.audio, 7);
      expected[who] += field(part.audio, 11);
      lost_for_good[who] += field(part.audio, 13);
    }
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(users[i]);
    EXPECT_GE(sender_redundancy[i], 100u) << "the sender's audio redundancy did not follow the loss";
    EXPECT_GT(receiver_fec_ratio[i], 0u) << "no audio FEC packets arrived";
    EXPECT_GT(repaired_by_fec[i], 0u);
    // Under 30 % loss a party without repair conceals about 30 % of what
    // it plays; retransmission with FEC and copies leaves little: nothing
    // measured from 10 s on, about 1-4 % over the whole short call, nearly
    // all of it in the first two seconds, while the buffer is still
    // shallower than a request takes and before the loss is known. The
    // bounds leave room for a loaded machine, where late packets are
    // concealed too (a full parallel suite measured 2.06 % settled; the
    // benchmark holds the 2 % target on a quiet one).
    EXPECT_GT(expected[i], 0u);
    EXPECT_LT(static_cast<double>(lost_for_good[i]), 0.08 * static_cast<double>(expected[i]));
    EXPECT_GE(conceal[i], 0.0);
    EXPECT_LT(conceal[i], 15.0);
    ASSERT_GT(settled_lines[i], 0);
    EXPECT_LT(settled[i] / settled_lines[i], 4.0);
  }
}

}  // namespace
}  // namespace kivo::test
