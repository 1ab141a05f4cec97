// A call caught up after a stall, whoever stalled: two kivo-call processes
// talk speech through the local room service, and 8 s into the call one
// of the stall routes hits it: a party frozen (SIGSTOP: its capture, its
// playout and its sockets stop at once, as an app suspended by the system
// or a laptop's lid would; the frozen party is the sender of one direction
// and the receiver of the other), the service's thread asleep with its
// sockets unread, or the link carrying nothing. Each direction's
// mouth-to-ear delay is measured window by window from what the sending
// party's microphone read and the hearing party's speaker played
// (cross-correlation on the virtual sound card's timelines): 2 s after the
// stall's end it is within 100 ms of its value before the stall, not
// seconds behind while a backlog drains. A 10 s stall of the service
// outlasts its heartbeat time-out: the members are removed and enter
// again, and the stall ends when both are members again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "call-analyze/call_analysis.h"
#include "net/json/json.h"
#include "room-service/test_room_fixture.h"
#include "support/child_process.h"
#include "support/test_signals.h"
#include "support/test_support.h"

namespace kivo::test {
namespace {

using namespace std::chrono_literals;

constexpr int kRate = 16000;
const char* const kUsers[2] = {"alice", "bob"};

double UnixMsNow() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<json::Value> JsonLines(const std::string& text, const std::string& key, const std::string& kind) {
  std::vector<json::Value> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    json::Value v = json::Deserialize(line);
    if (v.GetType() == json::ObjectVal && v.HasKey(key) && v[key].ToString() == kind) out.push_back(v);
  }
  return out;
}

double NumberOf(json::Value v, const char* key) {
  if (v.GetType() != json::ObjectVal || !v.HasKey(key)) return -1;
  const json::ValueType t = v[key].GetType();
  if (t != json::IntVal && t != json::FloatVal && t != json::DoubleVal && t != json::UInt64Val) return -1;
  return v[key].ToDouble();
}

// The median delay of the speech windows whose heard start lies in
// [from_ms, to_ms) of the hearing party's speaker timeline; -1 when none.
double MedianDelayMs(const std::vector<callanalyze::WindowFigures>& windows, double from_ms, double to_ms) {
  std::vector<double> d;
  for (const auto& w : windows) {
    if (w.speech && w.delay_ms && w.start_ms >= from_ms && w.start_ms < to_ms) d.push_back(*w.delay_ms);
  }
  if (d.size() < 2) return -1;
  std::nth_element(d.begin(), d.begin() + static_cast<long>(d.size() / 2), d.end());
  return d[d.size() / 2];
}

enum class Stall { kFreezeAlice, kFreezeBob, kService, kNetwork };

struct StallCase {
  Stall stall;
  int seconds;
  const char* name;
};

class CallStallE2ETest : public testroom::TestRoomFixture {
 protected:
  testroom::TestRoomOptions RoomOptions() const override {
    testroom::TestRoomOptions options = TestRoomFixture::RoomOptions();
    options.lifetime_s = 600;
    return options;
  }

  // Starts both parties for a call of `seconds`, each sending speech from
  // another point of the recording, and waits until each plays the other.
  void StartCall(int seconds, const std::vector<std::string> extra[2] = nullptr) {
    WriteText(dir_.file("env.json"), room().envOverrideJson() + "\n");
    const Pcm speech = LoadSpeech(kRate);
    ASSERT_FALSE(speech.empty());
    for (int i = 0; i < 2; ++i) {
      Pcm pcm;
      const size_t start = i == 0 ? 0 : speech.size() / 2;
      while (pcm.size() < static_cast<size_t>((seconds + 5) * kRate)) {
        for (size_t k = 0; k < speech.size(); ++k) pcm.push_back(speech[(start + k) % speech.size()]);
      }
      ASSERT_TRUE(WriteWav(dir_.file(std::string("sent-") + kUsers[i] + ".wav"), pcm, kRate, 1));
    }
    for (int i = 0; i < 2; ++i) {
      const std::string u = kUsers[i];
      std::vector<std::string> args = {KIVO_CALL_BIN, "--env", dir_.file("env.json"), "--room", "6060", "--user", u,
                                       "--seconds", std::to_string(seconds), "--json", "--stats", "--mic",
                                       dir_.file("sent-" + u + ".wav"), "--speaker", dir_.file("heard-" + u + ".wav")};
      if (extra) args.insert(args.end(), extra[i].begin(), extra[i].end());
      ASSERT_TRUE(parties_[i].Start(args, dir_.file(u + ".jsonl"), dir_.file(u + ".err"), "/dev/null",
                                    {"TMPDIR=" + dir_.path()}));
    }
    const bool playing = WaitUntil(
        [&] {
          for (const char* u : kUsers) {
            if (Out(u).find("\"event\":\"first-audio\"") == std::string::npos) return false;
          }
          return true;
        },
        60s);
    ASSERT_TRUE(playing) << Out("alice") << Out("bob") << Err("alice") << Err("bob");
  }

  std::string Out(const std::string& user) { return ReadText(dir_.file(user + ".jsonl")); }
  std::string Err(const std::string& user) { return ReadText(dir_.file(user + ".err")); }

  // Waits for both parties to end their call.
  void EndCall() {
    for (int i = 0; i < 2; ++i) {
      const auto status = parties_[i].Wait(120s);
      if (!status) {
        parties_[i].Signal(SIGKILL);
        parties_[i].Wait(10s);
      }
      ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << kUsers[i] << "\n" << Err(kUsers[i]);
    }
  }

  // The windows of the direction from party `from` to the other one.
  std::vector<callanalyze::WindowFigures> Windows(int from, double* speaker_start_unix_ms) {
    const int to = 1 - from;
    std::vector<int16_t> sent, heard;
    std::string error;
    if (!callanalyze::LoadMono(dir_.file(std::string("sent-") + kUsers[from] + ".wav"), kRate, &sent, &error) ||
        !callanalyze::LoadMono(dir_.file(std::string("heard-") + kUsers[to] + ".wav"), kRate, &heard, &error)) {
      ADD_FAILURE() << error;
      return {};
    }
    const auto mic = JsonLines(Out(kUsers[from]), "event", "audio-started");
    const auto speaker = JsonLines(Out(kUsers[to]), "event", "audio-started");
    if (mic.empty() || speaker.empty()) {
      ADD_FAILURE() << "no audio-started event";
      return {};
    }
    callanalyze::PairOptions options;
    options.rate = kRate;
    *speaker_start_unix_ms = NumberOf(speaker[0], "speaker_start_unix_ms");
    const double mic_start = NumberOf(mic[0], "mic_start_unix_ms");
    if (*speaker_start_unix_ms <= 0 || mic_start <= 0) {
      ADD_FAILURE() << "no card origins";
      return {};
    }
    options.start_offset_ms = *speaker_start_unix_ms - mic_start;
    return callanalyze::AnalyseWindows(sent, heard, options);
  }

  // Each direction: the delay of the 5 s before `stall_unix_ms`, and of
  // the speech from 2 s after `resumed_unix_ms` on, within 100 ms of it.
  // `nothing_late`: no speech window heard from the resume on plays more
  // than 250 ms later than before it (audio from before or during the
  // pause, or a backlog); windows that match the sent speech at no delay
  // (correlation under 0.5: the pause's edges, 3A settling after a
  // restart) place nothing.
  // `later_ms`: how much later than before the stall the delay 2-4 s after
  // it may be.
  void ExpectCaughtUp(double stall_unix_ms, double resumed_unix_ms, bool nothing_late = false,
                      double later_ms = 100) {
    for (int from = 0; from < 2; ++from) {
      SCOPED_TRACE(std::string(kUsers[from]) + " -> " + kUsers[1 - from]);
      double speaker_start = 0;
      const auto windows = Windows(from, &speaker_start);
      const double stall = stall_unix_ms - speaker_start, resumed = resumed_unix_ms - speaker_start;
      const double before = MedianDelayMs(windows, stall - 5000, stall);
      std::ostringstream track;
      for (double t = resumed - 1000; t < resumed + 6000; t += 500) {
        track << " " << static_cast<int>(t - resumed) << ":" << static_cast<int>(MedianDelayMs(windows, t, t + 500));
      }
      SCOPED_TRACE("delay per half second from the resume (ms from it: ms of delay):" + track.str());
      ASSERT_GT(before, 0) << "no speech measured before the stall";
      const double after = MedianDelayMs(windows, resumed + 2000, resumed + 4000);
      ASSERT_GT(after, 0) << "no speech measured 2-4 s after the stall (" << before << " ms before it)";
      printf("%s -> %s: %.0f ms before the stall, %.0f ms 2-4 s after its end;%s\n", kUsers[from], kUsers[1 - from],
             before, after, track.str().c_str());
      EXPECT_LT(std::abs(after - before), 100) << before << " ms before the stall, " << after << " ms after it";
      EXPECT_LT(after - before, later_ms) << before << " ms before the stall, " << after << " ms after it";
      if (!nothing_late) continue;
      for (const auto& w : windows) {
        if (!w.speech || !w.delay_ms || w.correlation < 0.5 || w.start_ms < resumed || w.start_ms >= resumed + 2000) {
          continue;
        }
        EXPECT_LT(*w.delay_ms, before + 250) << "speech heard " << static_cast<int>(w.start_ms - resumed)
                                             << " ms after the resume";
      }
    }
  }

  TempDir dir_;
  ChildProcess parties_[2];
};

class CallStallRouteE2ETest : public CallStallE2ETest, public ::testing::WithParamInterface<StallCase> {
 protected:
  // The members of the call's room still in it.
  int Members() {
    int n = 0;
    for (const auto& m : room().members(6060)) n += m.user_id == "alice" || m.user_id == "bob";
    return n;
  }
};

TEST_P(CallStallRouteE2ETest, EachDirectionIsBackWithinTwoSecondsOfTheStallsEnd) {
  const StallCase& c = GetParam();
  // The service removes members silent for longer than its heartbeat
  // time-out; they enter again once it runs.
  const bool enters_again = c.stall == Stall::kService && c.seconds >= 10;
  const int call_seconds = 8 + c.seconds + (enters_again ? 16 : 11);
  ASSERT_NO_FATAL_FAILURE(StartCall(call_seconds));
  const auto started = std::chrono::steady_clock::now();
  // Settled speech before the stall; the stall itself is a span of time.
  std::this_thread::sleep_until(started + 8s);
  const double stall_ms = UnixMsNow();
  const auto length = std::chrono::seconds(c.seconds);
  switch (c.stall) {
    case Stall::kFreezeAlice:
    case Stall::kFreezeBob: {
      ChildProcess& party = parties_[c.stall == Stall::kFreezeAlice ? 0 : 1];
      ASSERT_TRUE(party.Signal(SIGSTOP));
      std::this_thread::sleep_for(length);
      ASSERT_TRUE(party.Signal(SIGCONT));
      break;
    }
    case Stall::kService:
      room().stallForTesting(static_cast<uint32_t>(c.seconds * 1000));
      if (enters_again) {
        ASSERT_TRUE(room().waitFor([&] { return Members() < 2; }, std::chrono::milliseconds(c.seconds * 1000 + 10000)));
        ASSERT_TRUE(room().waitFor([&] { return Members() == 2; }, std::chrono::milliseconds(15000)))
            << Out("alice") << Out("bob");
      } else {
        std::this_thread::sleep_for(length);
      }
      break;
    case Stall::kNetwork: {
      testroom::Impairment outage;
      outage.loss = 1.0;
      room().setImpairment(testroom::Direction::kUplink, outage);
      room().setImpairment(testroom::Direction::kDownlink, outage);
      std::this_thread::sleep_for(length);
      room().setImpairment(testroom::Direction::kUplink, testroom::Impairment{});
      room().setImpairment(testroom::Direction::kDownlink, testroom::Impairment{});
      break;
    }
  }
  const double resumed_ms = UnixMsNow();
  ASSERT_LT(resumed_ms - stall_ms, (call_seconds - 8 - 5) * 1000.0) << "too little call left to measure";
  ASSERT_NO_FATAL_FAILURE(EndCall());
  ExpectCaughtUp(stall_ms, resumed_ms);
}

// Every way a call stalls: the sender or the receiver frozen (each party
// is one of them for each direction), the relay stalled shortly or past
// its time-out (the members enter again), the link cut both ways.
INSTANTIATE_TEST_SUITE_P(Routes, CallStallRouteE2ETest,
                         ::testing::Values(StallCase{Stall::kFreezeAlice, 3, "FrozenAlice"},
                                           StallCase{Stall::kFreezeBob, 3, "FrozenBob"},
                                           StallCase{Stall::kService, 3, "Service"},
                                           StallCase{Stall::kService, 10, "ServiceTenSecondsEnteringAgain"},
                                           StallCase{Stall::kNetwork, 3, "Network"}),
                         [](const ::testing::TestParamInfo<StallCase>& info) { return info.param.name; });

// Every way a party pauses the audio of a direction through the host API
// and resumes it: the sender mutes itself or stops and starts its
// microphone, the receiver mutes the sender or everyone; and the system's
// own: an interruption of a party's audio session (its microphone and
// speaker stop, and restart at its end; the party is the sender of one
// direction and the receiver of the other) and a headset plugged in and
// out (a route change restarts the device). Each is made by
// the party 8 s into the call for 0.5 s or 3 s (a receiver's mute of one
// sender also for 0.1, 0.3 and 1 s: the relay stops some 300 ms into it
// and forwards again some 100 ms after the unmute, so the gap it leaves
// depends on its length); after it, each direction is back at its delay
// before it within 2 s, and nothing is heard late from the resume on
// (speech from before the pause, or a backlog).
struct PauseCase {
  int party;  // who makes the calls (0 alice, 1 bob)
  const char* pause;
  const char* resume;
  int ms;
  const char* name;
  // How much later the delay may be after it (see ExpectCaughtUp): a
  // receiver's mute leaves the sender's stream as it was, so it comes back
  // at its delay, not one raised for loss (65-70 ms later, for some 25 s).
  int later_ms = 100;
};

class CallPauseRouteE2ETest : public CallStallE2ETest, public ::testing::WithParamInterface<PauseCase> {
 protected:
  // The wall-clock time of the party's `call` made with --at.
  double TimedCallMs(int party, const std::string& call) {
    for (const auto& v : JsonLines(Out(kUsers[party]), "event", "timed-call")) {
      json::Value line = v;
      if (line["call"].ToString() == call) return NumberOf(v, "unix_ms");
    }
    return -1;
  }
};

TEST_P(CallPauseRouteE2ETest, EachDirectionIsBackAndNothingIsHeardLate) {
  const PauseCase& c = GetParam();
  const int call_seconds = 8 + (c.ms + 999) / 1000 + 11;
  std::vector<std::string> extra[2];
  extra[c.party] = {"--at", "8000:" + std::string(c.pause), "--at",
                    std::to_string(8000 + c.ms) + ":" + std::string(c.resume)};
  ASSERT_NO_FATAL_FAILURE(StartCall(call_seconds, extra));
  ASSERT_NO_FATAL_FAILURE(EndCall());
  const double paused = TimedCallMs(c.party, c.pause), resumed = TimedCallMs(c.party, c.resume);
  ASSERT_GT(paused, 0) << Out(kUsers[c.party]);
  ASSERT_GT(resumed, paused) << Out(kUsers[c.party]);
  ExpectCaughtUp(paused, resumed, true, c.later_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, CallPauseRouteE2ETest,
    ::testing::Values(PauseCase{0, "muteLocalAudio:1", "muteLocalAudio:0", 500, "SenderMutesHalfSecond"},
                      PauseCase{0, "muteLocalAudio:1", "muteLocalAudio:0", 3000, "SenderMutesThreeSeconds"},
                      PauseCase{0, "stopLocalAudio", "startLocalAudio", 500, "SenderStopsHalfSecond"},
                      PauseCase{0, "stopLocalAudio", "startLocalAudio", 3000, "SenderStopsThreeSeconds"},
                      PauseCase{1, "muteRemoteAudio:alice:1", "muteRemoteAudio:alice:0", 100,
                                "ReceiverMutesTheSenderTenthOfASecond", 50},
                      PauseCase{1, "muteRemoteAudio:alice:1", "muteRemoteAudio:alice:0", 300,
                                "ReceiverMutesTheSenderThreeTenths", 50},
                      PauseCase{1, "muteRemoteAudio:alice:1", "muteRemoteAudio:alice:0", 500,
                                "ReceiverMutesTheSenderHalfSecond", 50},
                      PauseCase{1, "muteRemoteAudio:alice:1", "muteRemoteAudio:alice:0", 1000,
                                "ReceiverMutesTheSenderOneSecond", 50},
                      PauseCase{1, "muteRemoteAudio:alice:1", "muteRemoteAudio:alice:0", 3000,
                                "ReceiverMutesTheSenderThreeSeconds", 50},
                      PauseCase{1, "muteAllRemoteAudio:1", "muteAllRemoteAudio:0", 500,
                                "ReceiverMutesEveryoneHalfSecond", 50},
                      PauseCase{1, "muteAllRemoteAudio:1", "muteAllRemoteAudio:0", 3000,
                                "ReceiverMutesEveryoneThreeSeconds", 50},
                      PauseCase{0, "beginInterruption", "endInterruption", 500, "InterruptionHalfSecond"},
                      PauseCase{0, "beginInterruption", "endInterruption", 3000, "InterruptionThreeSeconds"},
                      PauseCase{0, "plugHeadset", "unplugHeadset", 3000, "HeadsetInAndOut"}),
    [](const ::testing::TestParamInfo<PauseCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kivo::test
