// What a two-party voice call costs: two kivo-call processes (the public
// API as a host uses it) enter one room of the local room service, which
// runs inside this program, both send kivo-call's generated microphone
// signal and play what they receive, for 30 s of call. A second room object
// in one process needs a sub-room object, so each party is its own process.
// Counters: "cpu_per_call_s" (user + system CPU seconds of both parties and
// the room service per second of call), "party_cpu_per_call_s" (one
// party's, the mean of the two), "relayed_pps" (media packets the service
// relayed per second) and "call_s".
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "net/json/json.h"
#include "support/child_process.h"
#include "support/local_room.h"

namespace {

using namespace std::chrono_literals;
constexpr int kCallSeconds = 30;

double OwnCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// kivo-call's closing {"type":"summary"} JSON line, or a null value.
json::Value Summary(const std::string& jsonl) {
  std::istringstream in(jsonl);
  std::string line;
  while (std::getline(in, line)) {
    json::Value v = json::Deserialize(line);
    if (v.GetType() == json::ObjectVal && v.HasKey("type") && v["type"].ToString() == "summary") return v;
  }
  return json::Value();
}

void BM_TwoPartyCall(benchmark::State& state) {
  kivo_bench::LocalRoom local;
  if (!local.Start(state)) return;
  testroom::TestRoom& room = *local.room;
  const std::string env = local.dir.file("env.json");
  kivo::test::WriteText(env, room.envOverrideJson() + "\n");
  for (auto _ : state) {
    const uint64_t relayed0 = room.relayedTotal();
    const double own0 = OwnCpuSeconds();
    kivo::test::ChildProcess parties[2];
    const char* users[2] = {"alice", "bob"};
    bool started = true;
    for (int i = 0; i < 2; ++i) {
      started = started && parties[i].Start({KIVO_CALL_BIN, "--env", env, "--room", "2024", "--user", users[i],
                                             "--seconds", std::to_string(kCallSeconds), "--json"},
                                            local.dir.file(std::string(users[i]) + ".jsonl"),
                                            local.dir.file(std::string(users[i]) + ".err"), "/dev/null",
                                            {"TMPDIR=" + local.dir.path()});
    }
    double party_cpu = 0, call_s = 0;
    bool ok = started;
    for (int i = 0; i < 2; ++i) {
      const auto status = parties[i].Wait(std::chrono::seconds(kCallSeconds + 60));
      json::Value summary = Summary(kivo::test::ReadText(local.dir.file(std::string(users[i]) + ".jsonl")));
      if (!status || *status != 0 || summary.GetType() != json::ObjectVal) {
        if (!status) {
          parties[i].Signal(SIGKILL);
          parties[i].Wait(10s);
        }
        ok = false;
        continue;
      }
      party_cpu += summary["cpu_s"].ToDouble();
      call_s += summary["call_s"].ToDouble() / 2;
    }
    if (!ok || call_s <= 0) {
      state.SkipWithError("a party did not finish its call (see its .err file)");
      break;
    }
    const double service_cpu = OwnCpuSeconds() - own0;
    const double pps = static_cast<double>(room.relayedTotal() - relayed0) / call_s;
    state.counters["call_s"] = call_s;
    state.counters["cpu_per_call_s"] = (party_cpu + service_cpu) / call_s;
    state.counters["party_cpu_per_call_s"] = party_cpu / 2 / call_s;
    state.counters["relayed_pps"] = pps;
    printf("two-party call: %.1f s, CPU %.3f s per call-second (each party %.3f, service %.3f), "
           "%.0f relayed packets per second\n",
           call_s, (party_cpu + service_cpu) / call_s, party_cpu / 2 / call_s, service_cpu / call_s, pps);
  }
}
BENCHMARK(BM_TwoPartyCall)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
