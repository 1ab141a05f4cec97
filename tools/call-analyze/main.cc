// call-analyze: measures one direction of a kivo-call call and turns its
// output into tables for plotting.
//
//   call-analyze pair --sent SENT.wav --heard HEARD.wav [--offset-ms MS]
//                     [--skip-ms MS] [--window-ms MS] [--json]
//                     [--plot-sent OUT.dat] [--plot-heard OUT.dat]
//   call-analyze windows --sent SENT.wav --heard HEARD.wav [--offset-ms MS]
//                        [--window-ms MS]
//   call-analyze stats CALL.jsonl OUT.tsv [CALL.jsonl OUT.tsv ...]
//   call-analyze wave IN.wav OUT.dat [--shift-ms MS]
//
// The plot tables of `pair` place the sent signal on the hearing party's
// clock (shifted by the offset), so the gap between the curves is the
// delay; the sent table is written even when the heard file is unusable.
//
// Exit codes: 0 done, 1 the input could not be measured, 2 bad options.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "call-analyze/call_analysis.h"

namespace {

constexpr int kRate = 16000;

int Usage() {
  fputs("usage: call-analyze pair --sent SENT.wav --heard HEARD.wav [--offset-ms MS] [--skip-ms MS] [--window-ms MS]\n"
        "                         [--json]\n"
        "                         [--plot-sent OUT.dat] [--plot-heard OUT.dat]\n"
        "       call-analyze windows --sent SENT.wav --heard HEARD.wav [--offset-ms MS] [--window-ms MS]\n"
        "       call-analyze stats CALL.jsonl OUT.tsv [CALL.jsonl OUT.tsv ...]\n"
        "       call-analyze wave IN.wav OUT.dat [--shift-ms MS]\n",
        stderr);
  return 2;
}

bool ParseDouble(const char* text, double* out) {
  char* end = nullptr;
  const double v = strtod(text, &end);
  if (end == text || *end != '\0') return false;
  *out = v;
  return true;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// The options both pair commands read: the two files, the sent signal's
// start offset and the window length. Takes argv[*i] (and its value) and
// returns true when it is one of them and valid.
bool TakeCommonOption(int argc, char** argv, int* i, std::string* sent_path, std::string* heard_path,
                      callanalyze::PairOptions* options) {
  const std::string arg = argv[*i];
  if (*i + 1 >= argc) return false;
  double v = 0;
  if (arg == "--sent") {
    *sent_path = argv[++*i];
  } else if (arg == "--heard") {
    *heard_path = argv[++*i];
  } else if (arg == "--offset-ms" && ParseDouble(argv[*i + 1], &v)) {
    options->start_offset_ms = v;
    ++*i;
  } else if (arg == "--window-ms" && ParseDouble(argv[*i + 1], &v) && v >= 100) {
    options->window_ms = v;
    ++*i;
  } else {
    return false;
  }
  return true;
}

int Pair(int argc, char** argv) {
  std::string sent_path, heard_path, plot_sent, plot_heard;
  callanalyze::PairOptions options;
  bool json = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has = i + 1 < argc;
    double v = 0;
    if (TakeCommonOption(argc, argv, &i, &sent_path, &heard_path, &options)) {
      continue;
    } else if (arg == "--skip-ms" && has && ParseDouble(argv[i + 1], &v) && v >= 0) {
      options.skip_ms = v;
      ++i;
    } else if (arg == "--plot-sent" && has) {
      plot_sent = argv[++i];
    } else if (arg == "--plot-heard" && has) {
      plot_heard = argv[++i];
    } else if (arg == "--json") {
      json = true;
    } else {
      return Usage();
    }
  }
  if (sent_path.empty() || heard_path.empty()) return Usage();
  std::vector<int16_t> sent, heard;
  std::string error;
  constexpr double kBlockMs = 10.0;
  if (!callanalyze::LoadMono(sent_path, kRate, &sent, &error)) {
    fprintf(stderr, "call-analyze: %s\n", error.c_str());
    return 1;
  }
  if (!plot_sent.empty() &&
      !WriteFile(plot_sent, callanalyze::WaveTable(sent, kRate, kBlockMs, -options.start_offset_ms.value_or(0)))) {
    fprintf(stderr, "call-analyze: cannot write %s\n", plot_sent.c_str());
    return 1;
  }
  if (!callanalyze::LoadMono(heard_path, kRate, &heard, &error)) {
    fprintf(stderr, "call-analyze: %s\n", error.c_str());
    return 1;
  }
  if (!plot_heard.empty() && !WriteFile(plot_heard, callanalyze::WaveTable(heard, kRate, kBlockMs, 0))) {
    fprintf(stderr, "call-analyze: cannot write %s\n", plot_heard.c_str());
    return 1;
  }
  const callanalyze::PairFigures f = callanalyze::AnalysePair(sent, heard, options);
  if (!f.ok) {
    fprintf(stderr, "call-analyze: %s\n", f.error.c_str());
    return 1;
  }
  auto number = [](const std::optional<double>& v) {
    char text[32] = "null";
    if (v) snprintf(text, sizeof(text), "%.1f", *v);
    return std::string(text);
  };
  const std::string delay = number(f.delay_ms), lo = number(f.delay_min_ms), hi = number(f.delay_max_ms);
  if (json) {
    printf("{\"delay_ms\":%s,\"delay_min_ms\":%s,\"delay_max_ms\":%s,\"lag_ms\":%.1f,\"correlation\":%.3f,"
           "\"windows\":%d,\"correlation_one_delay\":%.3f,\"lag_one_delay_ms\":%.1f,\"level_diff_db\":%.1f,"
           "\"sent_rms_dbfs\":%.1f,\"heard_rms_dbfs\":%.1f,\"compared_ms\":%.0f}\n",
           delay.c_str(), lo.c_str(), hi.c_str(), f.lag_ms, f.correlation, f.windows, f.correlation_one_delay,
           f.lag_one_delay_ms, f.level_diff_db, f.sent_rms_dbfs, f.heard_rms_dbfs, f.compared_ms);
  } else {
    printf("delay %s ms (%s..%s, lag %.1f ms), correlation %.3f over %d windows (%.3f at one delay), "
           "level difference %.1f dB (sent %.1f dBFS, heard %.1f dBFS, over %.1f s)\n",
           f.delay_ms ? delay.c_str() : "-", lo.c_str(), hi.c_str(), f.lag_ms, f.correlation, f.windows,
           f.correlation_one_delay, f.level_diff_db, f.sent_rms_dbfs, f.heard_rms_dbfs, f.compared_ms / 1000.0);
  }
  return 0;
}

// One line per window of the heard signal: where it starts, the delay (or
// lag) of its best alignment, the correlation there and both levels. Shows
// whether a poor whole-call figure comes from damaged audio or from a delay
// that moved during the call.
int Windows(int argc, char** argv) {
  std::string sent_path, heard_path;
  callanalyze::PairOptions options;
  for (int i = 2; i < argc; ++i) {
    if (!TakeCommonOption(argc, argv, &i, &sent_path, &heard_path, &options)) return Usage();
  }
  if (sent_path.empty() || heard_path.empty()) return Usage();
  std::vector<int16_t> sent, heard;
  std::string error;
  if (!callanalyze::LoadMono(sent_path, kRate, &sent, &error) ||
      !callanalyze::LoadMono(heard_path, kRate, &heard, &error)) {
    fprintf(stderr, "call-analyze: %s\n", error.c_str());
    return 1;
  }
  printf("# start_s %s correlation sent_dbfs heard_dbfs speech\n", options.start_offset_ms ? "delay_ms" : "lag_ms");
  for (const callanalyze::WindowFigures& w : callanalyze::AnalyseWindows(sent, heard, options)) {
    printf("%.2f %.1f %.3f %.1f %.1f %d\n", w.start_ms / 1000.0, w.delay_ms.value_or(w.lag_ms), w.correlation,
           w.sent_rms_dbfs, w.heard_rms_dbfs, w.speech ? 1 : 0);
  }
  return 0;
}

int Stats(int argc, char** argv) {
  if (argc < 4 || argc % 2 != 0) return Usage();
  for (int i = 2; i + 1 < argc; i += 2) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      fprintf(stderr, "call-analyze: cannot read %s\n", argv[i]);
      return 1;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!WriteFile(argv[i + 1], callanalyze::StatsTable(text))) {
      fprintf(stderr, "call-analyze: cannot write %s\n", argv[i + 1]);
      return 1;
    }
  }
  return 0;
}

int Wave(int argc, char** argv) {
  if (argc != 4 && argc != 6) return Usage();
  double shift = 0;
  if (argc == 6 && (std::string(argv[4]) != "--shift-ms" || !ParseDouble(argv[5], &shift))) return Usage();
  std::vector<int16_t> pcm;
  std::string error;
  if (!callanalyze::LoadMono(argv[2], kRate, &pcm, &error)) {
    fprintf(stderr, "call-analyze: %s\n", error.c_str());
    return 1;
  }
  if (!WriteFile(argv[3], callanalyze::WaveTable(pcm, kRate, 10.0, shift))) {
    fprintf(stderr, "call-analyze: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "pair") return Pair(argc, argv);
  if (command == "windows") return Windows(argc, argv);
  if (command == "stats") return Stats(argc, argv);
  if (command == "wave") return Wave(argc, argv);
  return Usage();
}
