// What a two-party voice call costs and how late it is heard: two kivo-call
// processes (the public API as a host uses it) enter one room of the local
// room service, which runs inside this program, both send speech from a WAV
// file and write what their virtual speaker plays, for 20 s of call. A
// second room object in one process needs a sub-room object, so each party
// is its own process. One run per link condition, the service impairing the
// relayed media with its seeded loss and jitter: clean, 10 % loss, 30 %
// loss, 40 ± 20 ms jitter.
// Counters: "delay_ms" (mouth-to-ear: each direction's median over the
// call, measured by cross-correlation from the speaking party's microphone
// origin to the hearing party's speaker origin on the virtual sound card;
// the mean of both directions), "delay_max_ms",
// "correlation" (what the listener hears of the sent speech),
// "dropouts_pct" (concealed share of playout, the library's statistics,
// mean of both parties), "jitter_target_ms" (the receive buffer's mean
// target, the part of the delay spent waiting for packets),
// "party_cpu_ms_per_s" (one party's CPU per second of call, the mean of
// the two), "cpu_per_call_s" (both parties and the service), "relayed_pps".
// The CPU of each party's threads (by thread name, summed over same-named
// threads, ms per second of call, mean of the two parties) is printed.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "call-analyze/call_analysis.h"
#include "net/json/json.h"
#include "support/child_process.h"
#include "support/local_room.h"
#include "support/test_signals.h"

namespace {

using namespace std::chrono_literals;
constexpr int kCallSeconds = 20;
constexpr int kSpeechRate = 16000;

double OwnCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// The JSON lines of kivo-call's output whose "type" (or "event") is `kind`.
std::vector<json::Value> Lines(const std::string& jsonl, const std::string& key, const std::string& kind) {
  std::vector<json::Value> out;
  std::istringstream in(jsonl);
  std::string line;
  while (std::getline(in, line)) {
    json::Value v = json::Deserialize(line);
    if (v.GetType() == json::ObjectVal && v.HasKey(key) && v[key].ToString() == kind) out.push_back(v);
  }
  return out;
}

double Number(json::Value v, const char* key, double fallback = -1) {
  if (v.GetType() != json::ObjectVal || !v.HasKey(key)) return fallback;
  const json::ValueType t = v[key].GetType();
  if (t != json::IntVal && t != json::FloatVal && t != json::DoubleVal && t != json::UInt64Val) return fallback;
  return v[key].ToDouble();
}

// CPU seconds of each thread of `pid` by thread name (utime + stime).
std::map<std::string, double> ThreadCpu(pid_t pid) {
  std::map<std::string, double> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    out[name] += (utime + stime) / tick;
  }
  closedir(d);
  return out;
}

struct Condition {
  const char* name;
  double loss;
  uint32_t delay_ms, jitter_ms;
};
constexpr Condition kConditions[] = {
    {"clean", 0, 0, 0}, {"10% loss", 0.10, 0, 0}, {"30% loss", 0.30, 0, 0}, {"40+-20 ms jitter", 0, 20, 40}};

void BM_TwoPartyCall(benchmark::State& state) {
  const Condition& condition = kConditions[state.range(0)];
  kivo_bench::LocalRoom local;
  if (!local.Start(state)) return;
  testroom::TestRoom& room = *local.room;
  testroom::Impairment impairment;
  impairment.loss = condition.loss;
  impairment.delay_ms = condition.delay_ms;
  impairment.jitter_ms = condition.jitter_ms;
  impairment.seed = 121;
  room.setImpairment(testroom::Direction::kDownlink, impairment);
  const std::string env = local.dir.file("env.json");
  kivo::test::WriteText(env, room.envOverrideJson() + "\n");
  // Speech for the whole call; the second party's starts half-way through
  // the recording, so neither hears the other's words at the same time.
  const kivo::test::Pcm speech = kivo::test::LoadSpeech(kSpeechRate);
  const char* users[2] = {"alice", "bob"};
  for (int i = 0; i < 2; ++i) {
    kivo::test::Pcm pcm;
    const size_t start = i == 0 ? 0 : speech.size() / 2;
    while (pcm.size() < static_cast<size_t>((kCallSeconds + 5) * kSpeechRate)) {
      for (size_t k = 0; k < speech.size(); ++k) pcm.push_back(speech[(start + k) % speech.size()]);
    }
    kivo::test::WriteWav(local.dir.file(std::string("sent-") + users[i] + ".wav"), pcm, kSpeechRate, 1);
  }
  for (auto _ : state) {
    const uint64_t relayed0 = room.relayedTotal();
    const double own0 = OwnCpuSeconds();
    kivo::test::ChildProcess parties[2];
    bool started = true;
    for (int i = 0; i < 2; ++i) {
      const std::string u = users[i];
      started = started && parties[i].Start({KIVO_CALL_BIN, "--env", env, "--room", "2024", "--user", u, "--seconds",
                                             std::to_string(kCallSeconds), "--json", "--stats", "--mic",
                                             local.dir.file("sent-" + u + ".wav"), "--speaker",
                                             local.dir.file("heard-" + u + ".wav")},
                                            local.dir.file(u + ".jsonl"), local.dir.file(u + ".err"), "/dev/null",
                                            {"TMPDIR=" + local.dir.path()});
    }
    // The threads' CPU shortly before the parties leave.
    std::this_thread::sleep_for(std::chrono::seconds(kCallSeconds));
    std::map<std::string, double> threads;
    for (auto& p : parties) {
      for (const auto& [name, s] : ThreadCpu(p.pid())) threads[name] += s / 2;
    }
    double party_cpu = 0, call_s = 0, conceal = 0, jb_sum = 0;
    int jb_n = 0;
    bool ok = started;
    json::Value starts[2];
    for (int i = 0; i < 2; ++i) {
      const auto status = parties[i].Wait(std::chrono::seconds(60));
      const std::string out = kivo::test::ReadText(local.dir.file(std::string(users[i]) + ".jsonl"));
      const auto summary = Lines(out, "type", "summary");
      const auto audio = Lines(out, "event", "audio-started");
      if (!status || *status != 0 || summary.empty() || audio.empty()) {
        if (!status) {
          parties[i].Signal(SIGKILL);
          parties[i].Wait(10s);
        }
        ok = false;
        continue;
      }
      starts[i] = audio[0];
      party_cpu += Number(summary[0], "cpu_s", 0);
      call_s += Number(summary[0], "call_s", 0) / 2;
      conceal += Number(summary[0], "conceal_pct_mean", 0) / 2;
      for (const auto& s : Lines(out, "type", "stats")) {
        const double jb = Number(s, "jitter_target_ms");
        if (jb >= 0) jb_sum += jb, ++jb_n;
      }
    }
    if (!ok || call_s <= 0) {
      state.SkipWithError("a party did not finish its call (see its .err file)");
      break;
    }
    // Each direction from the speaker's microphone origin to the hearer's
    // speaker origin.
    std::vector<double> delays, delay_max;
    double correlation = 0;
    for (int from = 0; from < 2; ++from) {
      const int to = 1 - from;
      std::vector<int16_t> sent, heard;
      std::string error;
      if (!callanalyze::LoadMono(local.dir.file(std::string("sent-") + users[from] + ".wav"), kSpeechRate, &sent,
                                 &error) ||
          !callanalyze::LoadMono(local.dir.file(std::string("heard-") + users[to] + ".wav"), kSpeechRate, &heard,
                                 &error)) {
        continue;
      }
      callanalyze::PairOptions options;
      options.rate = kSpeechRate;
      const double mic = Number(starts[from], "mic_start_unix_ms");
      const double speaker = Number(starts[to], "speaker_start_unix_ms");
      if (mic > 0 && speaker > 0) options.start_offset_ms = speaker - mic;
      const callanalyze::PairFigures f = callanalyze::AnalysePair(sent, heard, options);
      if (!f.ok || !f.delay_ms) continue;
      delays.push_back(*f.delay_ms);
      delay_max.push_back(*f.delay_max_ms);
      correlation += f.correlation / 2;
    }
    const double service_cpu = OwnCpuSeconds() - own0;
    const double pps = static_cast<double>(room.relayedTotal() - relayed0) / call_s;
    const double delay = delays.empty() ? -1 : (delays.front() + delays.back()) / 2;
    state.counters["delay_ms"] = delay;
    state.counters["delay_max_ms"] = delay_max.empty() ? -1 : *std::max_element(delay_max.begin(), delay_max.end());
    state.counters["correlation"] = correlation;
    state.counters["dropouts_pct"] = conceal;
    state.counters["jitter_target_ms"] = jb_n == 0 ? -1 : jb_sum / jb_n;
    state.counters["call_s"] = call_s;
    state.counters["cpu_per_call_s"] = (party_cpu + service_cpu) / call_s;
    state.counters["party_cpu_ms_per_s"] = 1000 * party_cpu / 2 / call_s;
    state.counters["relayed_pps"] = pps;
    printf("two-party call, %s: %.1f s, mouth-to-ear %.0f ms (directions:", condition.name, call_s, delay);
    for (double d : delays) printf(" %.0f", d);
    printf("), dropouts %.2f %%, jitter-buffer target %.0f ms, CPU per party %.1f ms/s (service %.1f ms/s)\n", conceal,
           jb_n == 0 ? -1.0 : jb_sum / jb_n, 1000 * party_cpu / 2 / call_s, 1000 * service_cpu / call_s);
    std::vector<std::pair<double, std::string>> by_cpu;
    for (const auto& [name, s] : threads) by_cpu.push_back({s, name});
    std::sort(by_cpu.rbegin(), by_cpu.rend());
    printf("  threads, ms of CPU per second of call (mean of the two parties):");
    for (size_t i = 0; i < by_cpu.size() && i < 16; ++i) {
      if (1000 * by_cpu[i].first / kCallSeconds < 0.5) break;
      printf(" \"%s\" %.1f", by_cpu[i].second.c_str(), 1000 * by_cpu[i].first / kCallSeconds);
    }
    printf("\n");
  }
}
BENCHMARK(BM_TwoPartyCall)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
