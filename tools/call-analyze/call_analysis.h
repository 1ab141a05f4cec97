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
  // The one-delay figure ignores this much heard audio at the start.
  double skip_ms = 1000;
  // The heard signal is aligned window by window: the receiver's buffer
  // grows its delay while it fills and moves it around losses, so one
  // delay for the whole call misaligns most of it. Its time-scale steps
  // move the delay by 10-40 ms several times a second, so windows are
  // short; each is searched within track_tolerance_ms of the median delay
  // of the windows within track_reach_ms, which keeps the chance match of
  // an unrelated short window out.
  double window_ms = 250;
  double track_reach_ms = 1000;
  double track_tolerance_ms = 80;
  // A window takes part when the sent signal aligned with it is at least
  // this loud (speech, not a pause): a pause has nothing to hear.
  double speech_floor_dbfs = -40;
  // Heard audio counts as begun (and ended) at the first (last) 20 ms
  // block at least this loud; before it, nothing could have arrived yet.
  double audible_floor_dbfs = -50;
};

struct PairFigures {
  bool ok = false;
  std::string error;
  // heard[t] ~ g * sent[t - lag]: the lag between the two timelines, the
  // median over the measured windows.
  double lag_ms = 0;
  // lag + start offset: mouth-to-ear delay, its median, least and largest
  // value over the windows; empty without an offset.
  std::optional<double> delay_ms;
  std::optional<double> delay_min_ms;
  std::optional<double> delay_max_ms;
  // What a listener hears of the sent signal: the mean normalised
  // cross-correlation of the speech windows between the first and the last
  // heard audio, each at its own best delay. Dropouts, concealment and
  // distortion lower it; a delay that moves between windows does not.
  double correlation = 0;
  int windows = 0;  // the windows measured
  // The whole heard signal after skip_ms at one delay (lag_one_delay_ms).
  double correlation_one_delay = 0;
  double lag_one_delay_ms = 0;
  double sent_rms_dbfs = -200;   // over the measured windows
  double heard_rms_dbfs = -200;
  double level_diff_db = 0;  // heard minus sent
  double compared_ms = 0;    // the length of the measured windows
};

PairFigures AnalysePair(const std::vector<int16_t>& sent, const std::vector<int16_t>& heard,
                        const PairOptions& options);

// The figures of one stretch of the heard signal, aligned on its own.
struct WindowFigures {
  double start_ms = 0;  // on the heard timeline
  double lag_ms = 0;
  std::optional<double> delay_ms;
  double correlation = 0;
  double sent_rms_dbfs = -200;
  double heard_rms_dbfs = -200;
  bool speech = false;  // the aligned sent stretch is above the speech floor
};

// Cuts the heard signal between its first and last audible block into
// windows of `window_ms` (a shorter tail is left out) and aligns each with
// the sent signal over the delay range; `skip_ms` is not applied.
std::vector<WindowFigures> AnalyseWindows(const std::vector<int16_t>& sent, const std::vector<int16_t>& heard,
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
