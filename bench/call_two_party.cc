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
// mean of both parties), "dropouts_settled_pct" (the same from 10 s into
// the call on: what is left once the loss is known and the repair set up;
// the library's first statistics window covers the first 5-9 s),
// "jitter_target_ms" (the receive buffer's mean
// target, the part of the delay spent waiting for packets),
// "party_cpu_ms_per_s" (one party's CPU per second of call, counted from
// its enter to its leave, the mean of the two), "cpu_per_call_s" (both
// parties and the service), "relayed_pps".
// The CPU of each party's threads (by thread name, summed over same-named
// threads, ms per second of call, mean of the two parties) is printed twice:
// over the process's whole life (start-up included, as "party_cpu_ms_per_s")
// and over the settled call from 5 s on ("party_settled_cpu_ms_per_s"),
// there with each thread's wake-ups per second (voluntary context
// switches: a loop that polls with nothing to do shows here), with
// each party's concealed share per second and a table of where the delay
// goes: the engine's delay points (kivo-call's "delay_points_ms") of both
// parties and the service's relaying time give "stage_3a_ms",
// "stage_frame_ms", "stage_encode_ms", "stage_send_ms", "stage_relay_ms",
// "stage_jitter_buffer_ms" and "stage_playout_ms", their sum
// ("stage_sum_ms") and what the audio measures beyond it
// ("stage_remainder_ms"). Each direction's delay is also given on its own
// ("delay_alice_to_bob_ms", "delay_bob_to_alice_ms"), and the share of the
// sound cards' cycles dropped or skipped ("device_gap_pct", heard as
// silence that no concealment figure counts). BM_TwoPartyCallCreep is a
// 5-minute clean call with a 5 s stall of the service, for a delay that
// creeps up; BM_TwoPartyCallStall a 30 s call with a 3 s stall, for how soon
// the delay comes back. BM_CallParties/n runs a clean call of n parties for
// what each further remote stream costs a party.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstdlib>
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
// The concealed share is also given from this far into the call on.
constexpr double kSettledFromS = 10;

// The kivo-call binary: KIVO_CALL_BIN in the environment (an earlier build,
// to compare two builds under the same load), else the one built here.
std::string CallBinary() {
  const char* bin = getenv("KIVO_CALL_BIN");
  return bin != nullptr && bin[0] != '\0' ? bin : KIVO_CALL_BIN;
}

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

// One thread's CPU seconds (utime + stime) and voluntary context switches.
struct ThreadUse {
  double cpu_s = 0;
  double wakeups = 0;
};

// The use of each thread of `pid`, by thread name (same-named threads
// summed).
std::map<std::string, ThreadUse> ThreadCpu(pid_t pid) {
  std::map<std::string, ThreadUse> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = dir + "/" + e->d_name;
    std::ifstream f(task + "/stat");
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
    ThreadUse& use = out[name];
    use.cpu_s += (utime + stime) / tick;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) use.wakeups += std::stod(line.substr(24));
    }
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
// The first two parties are the two-party call's; BM_CallParties adds more.
constexpr int kMaxParties = 6;
const char* const kUsers[kMaxParties] = {"alice", "bob", "carol", "dave", "erin", "frank"};

// The engine's delay points (kivo-call's "delay_points_ms") in send and
// receive order.
const char* const kPoints[] = {"after_3a", "encoder_input", "packet_out", "arrived", "decoded", "played_out",
                               "packet_out_captured"};
constexpr int kPointCount = 7;

// One party's output of a call.
struct Party {
  json::Value start;                      // its "audio-started" line
  double cpu_s = 0, call_s = 0, conceal = 0;
  double settled_cpu_per_s = -1;  // kivo-call's own settled figure
  double device_gap_pct = -1;     // its sound card's dropped and skipped share
  std::vector<json::Value> stats;         // its status lines
};

// The call's outcome: each party's output and the threads' CPU.
struct Call {
  bool ok = false;
  std::vector<Party> parties;
  std::map<std::string, double> threads;  // s of CPU by thread name, mean of the parties
  // From the settled point to the end, mean of the parties: CPU s and
  // wake-ups by thread name, and the span they cover.
  std::map<std::string, ThreadUse> settled;
  double settled_s = 0;
  // When the service's stall began (Unix ms; 0: none).
  double stall_unix_ms = 0;
};

double UnixMsNow() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The settled part of a call starts this far in (the enter, the card's and
// the 3A's start-up are over).
constexpr int kCpuSettledFromS = 5;

// `count` kivo-call parties (two unless given) talk for `seconds` through
// the service; a stall of the service of `stall_ms` begins `stall_at_s` into
// the call (0: none).
Call RunCall(kivo_bench::LocalRoom& local, const std::string& env, int seconds, int stall_at_s = 0,
             uint32_t stall_ms = 0, int count = 2) {
  Call call;
  call.parties.resize(static_cast<size_t>(count));
  kivo::test::ChildProcess parties[kMaxParties];
  bool started = true;
  for (int i = 0; i < count; ++i) {
    const std::string u = kUsers[i];
    started = started && parties[i].Start({CallBinary(), "--env", env, "--room", "2024", "--user", u, "--seconds",
                                           std::to_string(seconds), "--json", "--stats", "--mic",
                                           local.dir.file("sent-" + u + ".wav"), "--speaker",
                                           local.dir.file("heard-" + u + ".wav")},
                                          local.dir.file(u + ".jsonl"), local.dir.file(u + ".err"), "/dev/null",
                                          {"TMPDIR=" + local.dir.path()});
  }
  const auto begun = std::chrono::steady_clock::now();
  std::map<std::string, ThreadUse> settled_from[kMaxParties];
  const int settled_at = std::min(kCpuSettledFromS, seconds / 2);
  std::this_thread::sleep_for(std::chrono::seconds(settled_at));
  for (int i = 0; i < count; ++i) settled_from[i] = ThreadCpu(parties[i].pid());
  const auto settled_begun = std::chrono::steady_clock::now();
  if (stall_at_s > settled_at && stall_at_s < seconds) {
    std::this_thread::sleep_until(begun + std::chrono::seconds(stall_at_s));
    local.room->stallForTesting(stall_ms);
    call.stall_unix_ms = UnixMsNow();
  }
  std::this_thread::sleep_until(begun + std::chrono::seconds(seconds));
  // The threads' CPU shortly before the parties leave.
  call.settled_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - settled_begun).count();
  for (int i = 0; i < count; ++i) {
    for (const auto& [name, use] : ThreadCpu(parties[i].pid())) {
      call.threads[name] += use.cpu_s / count;
      const auto before = settled_from[i].find(name);
      const ThreadUse from = before == settled_from[i].end() ? ThreadUse{} : before->second;
      call.settled[name].cpu_s += (use.cpu_s - from.cpu_s) / count;
      call.settled[name].wakeups += (use.wakeups - from.wakeups) / count;
    }
  }
  call.ok = started;
  for (int i = 0; i < count; ++i) {
    const auto status = parties[i].Wait(std::chrono::seconds(60));
    const std::string out = kivo::test::ReadText(local.dir.file(std::string(kUsers[i]) + ".jsonl"));
    const auto summary = Lines(out, "type", "summary");
    const auto audio = Lines(out, "event", "audio-started");
    if (!status || *status != 0 || summary.empty() || audio.empty()) {
      if (!status) {
        parties[i].Signal(SIGKILL);
        parties[i].Wait(10s);
      }
      call.ok = false;
      continue;
    }
    Party& party = call.parties[i];
    party.start = audio[0];
    party.cpu_s = Number(summary[0], "cpu_s", 0);
    party.call_s = Number(summary[0], "call_s", 0);
    party.conceal = Number(summary[0], "conceal_pct_mean", 0);
    party.settled_cpu_per_s = Number(summary[0], "cpu_settled_per_call_s");
    party.device_gap_pct = Number(summary[0], "device_gap_pct");
    party.stats = Lines(out, "type", "stats");
  }
  return call;
}

// The heard delay of one direction, window by window.
std::vector<callanalyze::WindowFigures> Windows(kivo_bench::LocalRoom& local, const Call& call, int from,
                                                callanalyze::PairFigures* whole) {
  const int to = 1 - from;
  std::vector<int16_t> sent, heard;
  std::string error;
  if (!callanalyze::LoadMono(local.dir.file(std::string("sent-") + kUsers[from] + ".wav"), kSpeechRate, &sent,
                             &error) ||
      !callanalyze::LoadMono(local.dir.file(std::string("heard-") + kUsers[to] + ".wav"), kSpeechRate, &heard,
                             &error)) {
    return {};
  }
  callanalyze::PairOptions options;
  options.rate = kSpeechRate;
  const double mic = Number(call.parties[from].start, "mic_start_unix_ms");
  const double speaker = Number(call.parties[to].start, "speaker_start_unix_ms");
  if (mic > 0 && speaker > 0) options.start_offset_ms = speaker - mic;
  if (whole) *whole = callanalyze::AnalysePair(sent, heard, options);
  return callanalyze::AnalyseWindows(sent, heard, options);
}

// A 32-bit millisecond difference brought back into ±2^31.
double Wrap32(double ms) { return ms - 4294967296.0 * std::round(ms / 4294967296.0); }

// The mean of each delay point over a party's status lines from `from_s`
// on; NaN where none was reported.
std::vector<double> PointMeans(const Party& party, double from_s) {
  std::vector<double> sum(kPointCount, 0);
  std::vector<int> n(kPointCount, 0);
  for (json::Value line : party.stats) {
    if (Number(line, "t") < from_s || !line.HasKey("delay_points_ms")) continue;
    json::Value points = line["delay_points_ms"];
    for (int k = 0; k < kPointCount; ++k) {
      const double v = Number(points, kPoints[k], std::nan(""));
      if (!std::isnan(v)) sum[k] += v, ++n[k];
    }
  }
  std::vector<double> mean(kPointCount, std::nan(""));
  for (int k = 0; k < kPointCount; ++k)
    if (n[k] > 0) mean[k] = sum[k] / n[k];
  return mean;
}

// Where the milliseconds of one direction go, from the engine's delay
// points of both parties and the service's relaying time; the stages sum
// to the delay the listener's speaker plays at, which is compared with the
// delay measured from the audio.
constexpr int kStageCount = 7;
const char* const kStages[kStageCount] = {
    "capture and 3A (card block to local stream)", "encoder frame (mix, waiting for a whole frame)",
    "encode and hand-off to the transport",        "send pacing and network",
    "relay (service, kernel arrival to sent)",     "jitter buffer (packets waiting)",
    "decoded audio to the device (sync buffer, playout track)"};

bool Stages(const Party& sender, const Party& receiver, double relay_ms, double stages[kStageCount]) {
  const std::vector<double> tx = PointMeans(sender, 3), rx = PointMeans(receiver, 3);
  for (int k = 0; k < 3; ++k)
    if (std::isnan(tx[k]) || std::isnan(rx[k + 3])) return false;
  // Receive points carry the sender's PTS base: bring them onto this one.
  const double bases = Number(sender.start, "pts_minus_tick_ms", 0) - Number(receiver.start, "pts_minus_tick_ms", 0);
  const double arrived = Wrap32(rx[3] + bases), decoded = Wrap32(rx[4] + bases), played = Wrap32(rx[5] + bases);
  stages[0] = tx[0];
  stages[1] = tx[1] - tx[0];
  // packet_out_captured times the packet from its first sample's capture,
  // packet_out (like the receive points) from the stamp it carries: the
  // encode stage takes the former, so the stages add up to the true age.
  stages[2] = (std::isnan(tx[6]) ? tx[2] : tx[6]) - tx[1];
  stages[3] = arrived - tx[2] - std::max(relay_ms, 0.0);
  stages[4] = std::max(relay_ms, 0.0);
  stages[5] = decoded - arrived;
  stages[6] = played - decoded;
  return true;
}

void Prepare(benchmark::State& state, kivo_bench::LocalRoom& local, const Condition& condition, int seconds,
             std::string* env, int count = 2) {
  testroom::TestRoom& room = *local.room;
  testroom::Impairment impairment;
  impairment.loss = condition.loss;
  impairment.delay_ms = condition.delay_ms;
  impairment.jitter_ms = condition.jitter_ms;
  // KIVO_BENCH_SEED picks another loss pattern, so a figure can be given as
  // a range over seeds rather than one draw.
  const char* seed = getenv("KIVO_BENCH_SEED");
  impairment.seed = seed != nullptr && *seed != 0 ? strtoull(seed, nullptr, 10) : 121;
  room.setImpairment(testroom::Direction::kDownlink, impairment);
  *env = local.dir.file("env.json");
  kivo::test::WriteText(*env, room.envOverrideJson() + "\n");
  // Speech for the whole call; each party starts at another point of the
  // recording (the second half-way through), so no two speak the same
  // words at the same time.
  const kivo::test::Pcm speech = kivo::test::LoadSpeech(kSpeechRate);
  for (int i = 0; i < count; ++i) {
    kivo::test::Pcm pcm;
    const size_t start = i == 0 ? 0 : i == 1 ? speech.size() / 2 : speech.size() * static_cast<size_t>(i) / 7;
    while (pcm.size() < static_cast<size_t>((seconds + 5) * kSpeechRate)) {
      for (size_t k = 0; k < speech.size(); ++k) pcm.push_back(speech[(start + k) % speech.size()]);
    }
    kivo::test::WriteWav(local.dir.file(std::string("sent-") + kUsers[i] + ".wav"), pcm, kSpeechRate, 1);
  }
  (void)state;
}

// Prints the threads' CPU: over the whole life of the processes (start-up
// included) and over the settled call, there with wake-ups per second.
void PrintThreads(const Call& call, double call_s, benchmark::State* state) {
  std::vector<std::pair<double, std::string>> by_cpu;
  for (const auto& [name, s] : call.threads) by_cpu.push_back({s, name});
  std::sort(by_cpu.rbegin(), by_cpu.rend());
  printf("  threads, ms of CPU per second of call, whole process life (mean of the parties):");
  for (size_t i = 0; i < by_cpu.size() && i < 16; ++i) {
    if (1000 * by_cpu[i].first / call_s < 0.5) break;
    printf(" \"%s\" %.1f", by_cpu[i].second.c_str(), 1000 * by_cpu[i].first / call_s);
  }
  printf("\n");
  if (call.settled_s <= 0) return;
  std::vector<std::pair<ThreadUse, std::string>> settled;
  double total = 0, wakeups = 0;
  for (const auto& [name, use] : call.settled) {
    settled.push_back({use, name});
    total += use.cpu_s;
    wakeups += use.wakeups;
  }
  std::sort(settled.begin(), settled.end(), [](const auto& a, const auto& b) { return a.first.cpu_s > b.first.cpu_s; });
  printf("  settled call (from %d s on, %.1f s): %.1f ms of CPU per second per party, %.0f wake-ups per second;"
         " by thread, ms/s (wake-ups/s):",
         kCpuSettledFromS, call.settled_s, 1000 * total / call.settled_s, wakeups / call.settled_s);
  for (const auto& [use, name] : settled) {
    if (1000 * use.cpu_s / call.settled_s < 0.3 && use.wakeups / call.settled_s < 5) continue;
    printf(" \"%s\" %.1f (%.0f)", name.c_str(), 1000 * use.cpu_s / call.settled_s, use.wakeups / call.settled_s);
  }
  printf("\n");
  state->counters["party_settled_cpu_ms_per_s"] = 1000 * total / call.settled_s;
  state->counters["party_settled_wakeups_per_s"] = wakeups / call.settled_s;
}

void BM_TwoPartyCall(benchmark::State& state) {
  const Condition& condition = kConditions[state.range(0)];
  kivo_bench::LocalRoom local;
  if (!local.Start(state)) return;
  testroom::TestRoom& room = *local.room;
  std::string env;
  Prepare(state, local, condition, kCallSeconds, &env);
  for (auto _ : state) {
    const uint64_t relayed0 = room.relayedTotal();
    const double own0 = OwnCpuSeconds();
    room.takeMediaDwellMs();
    const Call call = RunCall(local, env, kCallSeconds);
    const double relay_ms = room.takeMediaDwellMs();
    double party_cpu = 0, call_s = 0, conceal = 0, jb_sum = 0, settled_sum = 0;
    int jb_n = 0, settled_n = 0;
    for (const Party& p : call.parties) {
      party_cpu += p.cpu_s;
      call_s += p.call_s / 2;
      conceal += p.conceal / 2;
      for (const auto& s : p.stats) {
        const double c = Number(s, "conceal_pct");
        if (c >= 0 && Number(s, "t") >= kSettledFromS) settled_sum += c, ++settled_n;
      }
      for (const auto& s : p.stats) {
        const double jb = Number(s, "jitter_target_ms");
        if (jb >= 0) jb_sum += jb, ++jb_n;
      }
    }
    if (!call.ok || call_s <= 0) {
      state.SkipWithError("a party did not finish its call (see its .err file)");
      break;
    }
    // Each direction from the speaker's microphone origin to the hearer's
    // speaker origin.
    std::vector<double> delays, delay_max;
    double correlation = 0;
    double stage_sum[kStageCount] = {}, remainder_sum = 0;
    int stage_n = 0;
    for (int from = 0; from < 2; ++from) {
      callanalyze::PairFigures f;
      Windows(local, call, from, &f);
      if (!f.ok || !f.delay_ms) continue;
      delays.push_back(*f.delay_ms);
      delay_max.push_back(*f.delay_max_ms);
      correlation += f.correlation / 2;
      double stages[kStageCount];
      if (!Stages(call.parties[from], call.parties[1 - from], relay_ms, stages)) continue;
      double total = 0;
      for (int k = 0; k < kStageCount; ++k) stage_sum[k] += stages[k], total += stages[k];
      remainder_sum += *f.delay_ms - total;
      ++stage_n;
    }
    const double service_cpu = OwnCpuSeconds() - own0;
    const double pps = static_cast<double>(room.relayedTotal() - relayed0) / call_s;
    const double delay = delays.empty() ? -1 : (delays.front() + delays.back()) / 2;
    state.counters["delay_ms"] = delay;
    // Each direction on its own: from the sound cards' origins, whose sample
    // clocks count every frame that passed, late callbacks or not.
    if (delays.size() == 2) {
      state.counters["delay_alice_to_bob_ms"] = delays[0];
      state.counters["delay_bob_to_alice_ms"] = delays[1];
    }
    double gaps = 0;
    for (const Party& p : call.parties) gaps += std::max(p.device_gap_pct, 0.0) / 2;
    state.counters["device_gap_pct"] = gaps;
    state.counters["delay_max_ms"] = delay_max.empty() ? -1 : *std::max_element(delay_max.begin(), delay_max.end());
    state.counters["correlation"] = correlation;
    state.counters["dropouts_pct"] = conceal;
    const double settled = settled_n == 0 ? -1 : settled_sum / settled_n;
    state.counters["dropouts_settled_pct"] = settled;
    state.counters["jitter_target_ms"] = jb_n == 0 ? -1 : jb_sum / jb_n;
    state.counters["call_s"] = call_s;
    state.counters["cpu_per_call_s"] = (party_cpu + service_cpu) / call_s;
    state.counters["party_cpu_ms_per_s"] = 1000 * party_cpu / 2 / call_s;
    state.counters["relayed_pps"] = pps;
    printf("two-party call, %s: %.1f s, mouth-to-ear %.0f ms (directions:", condition.name, call_s, delay);
    for (double d : delays) printf(" %.0f", d);
    printf("), dropouts %.2f %% (%.2f %% from %.0f s on), sound-card gaps %.2f %%, jitter-buffer target %.0f ms, "
           "CPU per party %.1f ms/s (service %.1f ms/s)\n",
           conceal, settled, kSettledFromS, gaps,
           jb_n == 0 ? -1.0 : jb_sum / jb_n, 1000 * party_cpu / 2 / call_s, 1000 * service_cpu / call_s);
    if (stage_n > 0) {
      // The per-stage table, mean of the directions measured.
      static const char* const kKeys[kStageCount] = {"stage_3a_ms",    "stage_frame_ms", "stage_encode_ms",
                                                      "stage_send_ms",  "stage_relay_ms", "stage_jitter_buffer_ms",
                                                      "stage_playout_ms"};
      double total = 0;
      printf("  where the delay goes (ms, mean of %d direction%s, engine delay points from 3 s on):\n", stage_n,
             stage_n == 1 ? "" : "s");
      for (int k = 0; k < kStageCount; ++k) {
        const double ms = stage_sum[k] / stage_n;
        total += ms;
        state.counters[kKeys[k]] = ms;
        printf("    %-58s %7.1f\n", kStages[k], ms);
      }
      const double remainder = remainder_sum / stage_n;
      printf("    %-58s %7.1f\n", "sum of the stages", total);
      printf("    %-58s %7.1f\n", "measured mouth-to-ear (audio cross-correlation)", total + remainder);
      printf("    %-58s %7.1f\n", "remainder (3A and codec signal delay, playout ring)", remainder);
      state.counters["stage_sum_ms"] = total;
      state.counters["stage_remainder_ms"] = remainder;
    }
    for (int i = 0; i < 2; ++i) {
      printf("  concealed %% per second (%s):", kUsers[i]);
      for (const auto& s : call.parties[i].stats) {
        const double c = Number(s, "conceal_pct");
        if (c >= 0) printf(" %.1f", c);
      }
      printf("\n");
    }
    PrintThreads(call, call_s, &state);
  }
}
BENCHMARK(BM_TwoPartyCall)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// What each further remote stream costs a party: a clean call of 2, 3 or 6
// parties, everyone speaking, each party hearing all the others. The
// settled CPU per party of n parties less that of two, over n - 2, is the
// cost of one more stream heard (decode, jitter buffer, mixing, receive).
void BM_CallParties(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  kivo_bench::LocalRoom local;
  if (!local.Start(state)) return;
  std::string env;
  Prepare(state, local, kConditions[0], kCallSeconds, &env, count);
  for (auto _ : state) {
    const Call call = RunCall(local, env, kCallSeconds, 0, 0, count);
    double call_s = 0, conceal = 0;
    for (const Party& p : call.parties) call_s += p.call_s / count, conceal += p.conceal / count;
    if (!call.ok || call_s <= 0) {
      state.SkipWithError("a party did not finish its call (see its .err file)");
      break;
    }
    state.counters["call_s"] = call_s;
    state.counters["dropouts_pct"] = conceal;
    printf("%d-party call, clean: %.1f s, dropouts %.2f %%\n", count, call_s, conceal);
    PrintThreads(call, call_s, &state);
  }
}
BENCHMARK(BM_CallParties)->Arg(2)->Arg(3)->Arg(6)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The median delay of the speech windows of both directions whose heard
// start lies in [from_s, to_s); -1 when none.
double MedianDelay(const std::vector<callanalyze::WindowFigures> (&windows)[2], double from_s, double to_s) {
  std::vector<double> d;
  for (const auto& direction : windows) {
    for (const auto& w : direction) {
      if (w.speech && w.delay_ms && w.start_ms >= 1000 * from_s && w.start_ms < 1000 * to_s) d.push_back(*w.delay_ms);
    }
  }
  if (d.empty()) return -1;
  std::nth_element(d.begin(), d.begin() + d.size() / 2, d.end());
  return d[d.size() / 2];
}

// Does the delay creep? A 5-minute clean call with a 5 s stall of the
// service 150 s in (as a service stopped by the system, its sockets unread:
// the backlog arrives in one burst). Counters: the median delay while
// settled (20-140 s), after the stall (165-225 s) and at the end
// (240-300 s), and "creep_ms", the largest rise over the settled delay.
void BM_TwoPartyCallCreep(benchmark::State& state) {
  constexpr int kSeconds = 300, kStallAt = 150;
  kivo_bench::LocalRoom local;
  if (!local.Start(state)) return;
  std::string env;
  Prepare(state, local, kConditions[0], kSeconds, &env);
  for (auto _ : state) {
    const Call call = RunCall(local, env, kSeconds, kStallAt, 5000);
    if (!call.ok) {
      state.SkipWithError("a party did not finish its call (see its .err file)");
      break;
    }
    std::vector<callanalyze::WindowFigures> windows[2];
    for (int from = 0; from < 2; ++from) windows[from] = Windows(local, call, from, nullptr);
    const double settled = MedianDelay(windows, 20, 140);
    const double after_stall = MedianDelay(windows, 165, 225);
    const double late = MedianDelay(windows, 240, 300);
    state.counters["delay_settled_ms"] = settled;
    state.counters["delay_after_stall_ms"] = after_stall;
    state.counters["delay_late_ms"] = late;
    state.counters["creep_ms"] = std::max(after_stall, late) - settled;
    printf("5-minute clean call, 5 s stall at %d s: delay %.0f ms settled, %.0f ms after the stall, %.0f ms at the end\n",
           kStallAt, settled, after_stall, late);
    printf("  delay per 20 s (median of both directions' speech windows):");
    for (int t = 0; t < kSeconds; t += 20) printf(" %.0f", MedianDelay(windows, t, t + 20));
    printf("\n  jitter-buffer target per 20 s (%s):", kUsers[0]);
    double sum = 0;
    int n = 0;
    for (const auto& line : call.parties[0].stats) {
      const double t = Number(line, "t"), v = Number(line, "jitter_target_ms");
      if (v >= 0) sum += v, ++n;
      if (n > 0 && static_cast<int>(t) % 20 == 19) {
        printf(" %.0f", sum / n);
        sum = 0, n = 0;
      }
    }
    printf("\n");
  }
}
BENCHMARK(BM_TwoPartyCallCreep)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The median delay of one direction's speech windows whose heard start lies
// in [from_ms, to_ms) of the hearing party's speaker timeline; -1 when none.
double MedianDelayMs(const std::vector<callanalyze::WindowFigures>& windows, double from_ms, double to_ms) {
  std::vector<double> d;
  for (const auto& w : windows) {
    if (w.speech && w.delay_ms && w.start_ms >= from_ms && w.start_ms < to_ms) d.push_back(*w.delay_ms);
  }
  if (d.empty()) return -1;
  std::nth_element(d.begin(), d.begin() + d.size() / 2, d.end());
  return d[d.size() / 2];
}

// Is a stall over when it is over? A 30 s clean call with a 3 s stall of the
// service 10 s in (its thread asleep and its sockets unread, as a stopped
// process's; what waited over 500 ms is dropped when it wakes). Per
// direction, on the hearing party's speaker timeline: the delay before the
// stall (speech windows of the 5 s before it) and in the second that
// begins 2 s after its end; "recovered_ms", from the stall's end to the
// start of the first 1 s span whose median is within 20 ms of the delay
// before (the worse direction); and "jitter_target_max_ms", the largest
// receive-buffer target either party reported after the stall.
void BM_TwoPartyCallStall(benchmark::State& state) {
  constexpr int kSeconds = 30, kStallAt = 10;
  constexpr uint32_t kStallMs = 3000;
  kivo_bench::LocalRoom local;
  if (!local.Start(state)) return;
  std::string env;
  Prepare(state, local, kConditions[0], kSeconds, &env);
  for (auto _ : state) {
    const Call call = RunCall(local, env, kSeconds, kStallAt, kStallMs);
    if (!call.ok || call.stall_unix_ms <= 0) {
      state.SkipWithError("a party did not finish its call (see its .err file)");
      break;
    }
    double worst_recovery = 0, worst_after = 0, before_sum = 0, after_sum = 0;
    int directions = 0;
    for (int from = 0; from < 2; ++from) {
      const std::vector<callanalyze::WindowFigures> windows = Windows(local, call, from, nullptr);
      const double speaker = Number(call.parties[1 - from].start, "speaker_start_unix_ms");
      if (speaker <= 0) continue;
      const double stall = call.stall_unix_ms - speaker, end = stall + kStallMs;
      const double before = MedianDelayMs(windows, stall - 5000, stall);
      const double after = MedianDelayMs(windows, end + 2000, end + 3000);
      double recovered = -1;
      // The call goes on for 17 s after the stall's end.
      for (double t = end; t + 1000 <= end + 15000; t += 250) {
        const double d = MedianDelayMs(windows, t, t + 1000);
        if (d >= 0 && std::abs(d - before) <= 20) {
          recovered = t - end;
          break;
        }
      }
      printf("  %s -> %s: delay %.0f ms before the stall, %.0f ms 2-3 s after its end, back within 20 ms after %.0f ms\n",
             kUsers[from], kUsers[1 - from], before, after, recovered);
      ++directions;
      before_sum += before;
      after_sum += after;
      worst_after = std::max(worst_after, std::abs(after - before));
      worst_recovery = recovered < 0 ? 1e9 : std::max(worst_recovery, recovered);
    }
    double target_max = 0;
    for (int i = 0; i < 2; ++i) {
      printf("  jitter-buffer target per second (%s):", kUsers[i]);
      for (const auto& line : call.parties[i].stats) {
        const double v = Number(line, "jitter_target_ms", 0);
        target_max = std::max(target_max, v);
        printf(" %.0f", v);
      }
      printf("\n");
    }
    state.counters["delay_before_ms"] = directions ? before_sum / directions : -1;
    state.counters["delay_after_2s_ms"] = directions ? after_sum / directions : -1;
    state.counters["after_minus_before_max_ms"] = worst_after;
    state.counters["recovered_ms"] = worst_recovery;
    state.counters["jitter_target_max_ms"] = target_max;
    printf("30 s clean call, 3 s stall at %d s: largest change 2-3 s after the stall %.0f ms, recovered within %.0f ms,"
           " largest jitter-buffer target %.0f ms\n",
           kStallAt, worst_after, worst_recovery, target_max);
  }
}
BENCHMARK(BM_TwoPartyCallStall)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
