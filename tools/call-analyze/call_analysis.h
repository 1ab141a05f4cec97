// The figures of one direction of a call: how much of the sent signal the
// other party heard, how late and how loud. Sent and heard are mono 16-bit
// PCM at one rate, each on its own process's audio timeline. Measured with
// the project's test-signal kit, which keeps its own FFT, so the call is
// judged by code independent of the library's signal processing.
//
// Threading: free functions, reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace callanalyze {

struct PairOptions {
  int rate = 16000;
  // Heard timeline minus sent timeline (ms): when the hearing party's audio
  // started after the sending party's. Unknown: the delay is searched in
  // ±search_ms around 0 and only the lag is reported.
  std::optional<double> start_offset_ms;
  double search_ms = 5000;   // without an offset: the lag range each way
  double max_delay_ms = 2000;  // with an offset: the delays searched, 0..this
  double skip_ms = 1000;     // heard audio ignored at the start (joining)
};

struct PairFigures {
  bool ok = false;
  std::string error;
  // heard[t] ~ g * sent[t - lag]: the lag between the two timelines.
  double lag_ms = 0;
  // lag + start offset: mouth-to-ear delay; empty without an offset.
  std::optional<double> delay_ms;
  double correlation = 0;    // normalised cross-correlation at the lag
  double sent_rms_dbfs = -200;   // over the compared stretch
  double heard_rms_dbfs = -200;
  double level_diff_db = 0;  // heard minus sent
  double compared_ms = 0;
};

PairFigures AnalysePair(const std::vector<int16_t>& sent, const std::vector<int16_t>& heard,
                        const PairOptions& options);

// Reads a WAV (16-bit or float) and returns its first channel at `rate`.
bool LoadMono(const std::string& path, int rate, std::vector<int16_t>* out, std::string* error);

// One row per {"type":"stats"} line of kivo-call's JSON output:
// "t rtt loss_up loss_down jitter_buffer send recv conceal", "?" where a
// field was not reported. Lines of other types or not JSON are skipped.
std::string StatsTable(const std::string& json_lines);

// Peak envelope for plotting: "t max min" per `block_ms`, t in seconds
// shifted by `shift_ms`.
std::string WaveTable(const std::vector<int16_t>& pcm, int rate, double block_ms, double shift_ms);

}  // namespace callanalyze
