/*
 * Measures how well, how late and how loud a sent signal arrives in a heard one, and formats call
 * statistics and waveforms as text tables. The search for the delay runs in samples, and results
 * are converted to milliseconds or dB at the end. The pair analysis takes one alignment over the
 * whole signal after the skipped start, then builds its main figures from the window analysis,
 * which aligns twice: freely, then close to the neighbours' median delay. The functions share no
 * mutable state, so they can be called in any order.
 */
#include "call-analyze/call_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <utility>

#include "net/json/json.h"
#include "support/test_signals.h"

namespace callanalyze {
namespace {

// Negative durations count as 0; 250 ms at 16000 Hz gives 4000 samples.
size_t Samples(double ms, int rate) { return static_cast<size_t>(std::llround(std::max(0.0, ms) * rate / 1000.0)); }

double RmsDbfs(const int16_t* x, size_t n) {
  if (n == 0) return -200;
  return kivo::test::RmsDbfs(x, n);
}

}  // namespace

namespace {

// The delay range searched, in samples: heard[t] ~ g·sent[t − d] for d in
// [dmin, dmax]. With the offset known, d = delay − offset for delays
// 0..max_delay.
struct DelayRange {
  int64_t dmin = 0;
  int64_t dmax = 0;
};

// At 16000 Hz, an offset of 300 ms with delays up to 2000 ms gives d from -4800 to 27200. Without
// an offset, 5000 ms each way gives -80000 to 80000.
DelayRange Range(const PairOptions& o) {
  const double offset = o.start_offset_ms.value_or(0);
  const double dmin_ms = o.start_offset_ms ? -offset : -o.search_ms;
  const double dmax_ms = o.start_offset_ms ? o.max_delay_ms - offset : o.search_ms;
  return {std::llround(dmin_ms * o.rate / 1000.0), std::llround(dmax_ms * o.rate / 1000.0)};
}

// The sign of d follows heard[t] ~ sent[t - d]: d = 1600 pairs heard[1600] with sent[0], and a
// negative d pairs a heard sample with a later sent one.
struct Alignment {
  int64_t d = 0;           // samples, heard timeline minus sent timeline
  double correlation = 0;
  double heard_rms_dbfs = -200;
  double sent_rms_dbfs = -200;
};

// Aligns heard[begin, end) with the sent signal over the delay range.
Alignment Align(const std::vector<int16_t>& sent, const std::vector<int16_t>& heard, size_t begin, size_t end,
                DelayRange r) {
  // The kit finds lag ≥ 0 with sig[i + lag] ~ ref[i]. ref = heard[begin, end);
  // sig[k] = sent[begin − dmax + k], so lag = dmax − d.
  const int max_lag = static_cast<int>(r.dmax - r.dmin);
  const int16_t* ref = heard.data() + begin;
  const size_t n = end - begin;
  // The extra max_lag samples keep a full n samples available at the largest lag, which the level
  // measurement below relies on. Positions before the start or past the end of the sent signal
  // stay 0 and so count as silence.
  std::vector<int16_t> sig(n + static_cast<size_t>(max_lag), 0);
  const int64_t base = static_cast<int64_t>(begin) - r.dmax;
  for (size_t k = 0; k < sig.size(); ++k) {
    const int64_t j = base + static_cast<int64_t>(k);
    if (j >= 0 && j < static_cast<int64_t>(sent.size())) sig[k] = sent[static_cast<size_t>(j)];
  }
  Alignment a;
  const int lag = kivo::test::FindDelay(ref, n, sig.data(), sig.size(), max_lag);
  a.correlation = kivo::test::CorrelationAtBestLag(ref, n, sig.data(), sig.size(), max_lag);
  // Undoes the shift built into sig: lag 0 is the largest delay, dmax, and lag max_lag is the
  // smallest, dmin.
  a.d = r.dmax - lag;
  a.heard_rms_dbfs = RmsDbfs(ref, n);
  a.sent_rms_dbfs = RmsDbfs(sig.data() + lag, n);
  return a;
}

}  // namespace

namespace {

// [first, last) samples of the heard signal between its first and last
// audible 20 ms block; empty when nothing was audible.
std::pair<size_t, size_t> AudibleSpan(const std::vector<int16_t>& heard, int rate, double floor_dbfs) {
  const size_t block = static_cast<size_t>(rate / 50);
  // These start values make first >= last hold when no block reaches the floor. Quiet blocks
  // between two audible ones stay inside the span, and a tail shorter than one block is not
  // examined.
  size_t first = heard.size(), last = 0;
  for (size_t at = 0; at + block <= heard.size(); at += block) {
    if (RmsDbfs(heard.data() + at, block) < floor_dbfs) continue;
    first = std::min(first, at);
    last = at + block;
  }
  if (first >= last) return {0, 0};
  return {first, last};
}

// Takes a copy because sorting would destroy the caller's window order. The input must not be
// empty; an even count averages the middle two, so 10, 20, 40, 90 gives 30.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Energy is the sum of squared 16-bit sample values over n samples; the early return keeps zero
// away from the logarithm.
double PowerDb(double energy, size_t n) {
  if (n == 0 || energy <= 0) return -200;
  return 10.0 * std::log10(energy / static_cast<double>(n) / (32768.0 * 32768.0));
}

}  // namespace

std::vector<WindowFigures> AnalyseWindows(const std::vector<int16_t>& sent, const std::vector<int16_t>& heard,
                                          const PairOptions& o) {
  std::vector<WindowFigures> out;
  const size_t window = Samples(o.window_ms, o.rate);
  // A window of 0 samples would never advance the loop below and would divide by zero in the
  // reach.
  if (window == 0 || sent.empty()) return out;
  const auto [first, last] = AudibleSpan(heard, o.rate, o.audible_floor_dbfs);
  const DelayRange range = Range(o);
  // First each window on its own over the whole range; then the delay
  // track: each window again, near the median of its neighbours' delays.
  // An unrelated or silent window cannot wander off to a chance match far
  // from where the call's delay is, and a real one still follows the
  // buffer as it fills and stretches.
  std::vector<size_t> starts;
  std::vector<double> free_d;
  for (size_t at = first; at + window <= last; at += window) {
    starts.push_back(at);
    free_d.push_back(static_cast<double>(Align(sent, heard, at, at + window, range).d));
  }
  // Neighbours on each side: 1000 ms of reach over 250 ms windows gives 4, so up to 9 windows
  // enter the median, fewer at either end.
  const size_t reach = std::max<size_t>(1, Samples(o.track_reach_ms, o.rate) / window);
  const int64_t tolerance = static_cast<int64_t>(Samples(o.track_tolerance_ms, o.rate));
  for (size_t i = 0; i < starts.size(); ++i) {
    const size_t lo = i >= reach ? i - reach : 0, hi = std::min(starts.size(), i + reach + 1);
    // The median reads only first-pass delays, so one window's tracked result cannot pull the
    // next. Free delays of 1600, 1605, 1610, 1620 and 30000 give 1610; with 80 ms (1280 samples)
    // of tolerance the stray window is searched again in 330..2890.
    const int64_t centre = std::llround(Median(std::vector<double>(free_d.begin() + static_cast<std::ptrdiff_t>(lo),
                                                                free_d.begin() + static_cast<std::ptrdiff_t>(hi))));
    // The centre is a median of delays found within the full range, so clipping to that range
    // still leaves it inside.
    const DelayRange near{std::max(range.dmin, centre - tolerance), std::min(range.dmax, centre + tolerance)};
    const Alignment a = Align(sent, heard, starts[i], starts[i] + window, near);
    WindowFigures w;
    w.start_ms = static_cast<double>(starts[i]) * 1000.0 / o.rate;
    w.lag_ms = static_cast<double>(a.d) * 1000.0 / o.rate;
    if (o.start_offset_ms) w.delay_ms = w.lag_ms + *o.start_offset_ms;
    w.correlation = a.correlation;
    w.heard_rms_dbfs = a.heard_rms_dbfs;
    w.sent_rms_dbfs = a.sent_rms_dbfs;
    // Judged by the sent level alone: a window where speech was sent but lost on the way still
    // counts and lowers the mean correlation.
    w.speech = a.sent_rms_dbfs >= o.speech_floor_dbfs;
    out.push_back(w);
  }
  return out;
}

PairFigures AnalysePair(const std::vector<int16_t>& sent, const std::vector<int16_t>& heard,
                        const PairOptions& o) {
  PairFigures f;
  const size_t skip = Samples(o.skip_ms, o.rate);
  // At 16000 Hz and a 1000 ms skip, more than 24000 heard samples are needed. The check also
  // guarantees that the single alignment below gets a non-empty stretch.
  if (heard.size() <= skip + static_cast<size_t>(o.rate) / 2) {
    f.error = "the heard signal is shorter than the skipped start plus 0.5 s";
    return f;
  }
  if (sent.empty()) {
    f.error = "the sent signal is empty";
    return f;
  }
  const Alignment one = Align(sent, heard, skip, heard.size(), Range(o));
  f.correlation_one_delay = one.correlation;
  f.lag_one_delay_ms = static_cast<double>(one.d) * 1000.0 / o.rate;

  std::vector<double> lags;
  double correlation_sum = 0, sent_energy = 0, heard_energy = 0;
  size_t measured = 0;
  const size_t window = Samples(o.window_ms, o.rate);
  for (const WindowFigures& w : AnalyseWindows(sent, heard, o)) {
    if (!w.speech) continue;
    lags.push_back(w.lag_ms);
    correlation_sum += w.correlation;
    // Energies back from the window levels, so the level difference is that
    // of the measured stretch as a whole.
    sent_energy += std::pow(10.0, w.sent_rms_dbfs / 10.0) * 32768.0 * 32768.0 * static_cast<double>(window);
    // Summing power rather than averaging dB lets loud windows dominate: equal windows at -20 and
    // -40 dBFS give about -23, not -30.
    heard_energy += std::pow(10.0, w.heard_rms_dbfs / 10.0) * 32768.0 * 32768.0 * static_cast<double>(window);
    measured += window;
  }
  if (lags.empty()) {
    f.error = "no window of heard audio lines up with sent speech (nothing audible was heard, or the heard "
              "signal is shorter than one window)";
    return f;
  }
  f.windows = static_cast<int>(lags.size());
  f.correlation = correlation_sum / static_cast<double>(lags.size());
  f.lag_ms = Median(lags);
  // The offset is the same for all windows, so adding it to the median, least and largest lag
  // gives those figures for the delay.
  if (o.start_offset_ms) {
    f.delay_ms = f.lag_ms + *o.start_offset_ms;
    f.delay_min_ms = *std::min_element(lags.begin(), lags.end()) + *o.start_offset_ms;
    f.delay_max_ms = *std::max_element(lags.begin(), lags.end()) + *o.start_offset_ms;
  }
  f.sent_rms_dbfs = PowerDb(sent_energy, measured);
  f.heard_rms_dbfs = PowerDb(heard_energy, measured);
  f.level_diff_db = f.heard_rms_dbfs - f.sent_rms_dbfs;
  f.compared_ms = static_cast<double>(measured) * 1000.0 / o.rate;
  f.ok = true;
  return f;
}

bool LoadMono(const std::string& path, int rate, std::vector<int16_t>* out, std::string* error) {
  kivo::test::Pcm pcm;
  int file_rate = 0, channels = 0;
  if (!kivo::test::ReadWav(path, &pcm, &file_rate, &channels)) {
    *error = path + ": not a readable 16-bit or float WAV file";
    return false;
  }
  // The channel is picked before resampling, because the resampler is then told to expect one
  // channel.
  if (channels > 1) pcm = kivo::test::TakeChannel(pcm, channels, 0);
  if (file_rate != rate) pcm = kivo::test::Resample(pcm, file_rate, rate, 1);
  *out = std::move(pcm);
  return true;
}

std::string StatsTable(const std::string& json_lines) {
  // The order must match the header row written below, since columns are identified by position
  // alone.
  static const char* kFields[] = {"rtt_ms",    "loss_up_pct", "loss_down_pct", "jitter_buffer_ms",
                                  "send_kbps", "recv_kbps",   "conceal_pct"};
  std::ostringstream out;
  out << "# t rtt_ms loss_up_pct loss_down_pct jitter_buffer_ms send_kbps recv_kbps conceal_pct\n";
  std::istringstream in(json_lines);
  std::string line;
  while (std::getline(in, line)) {
    json::Value v = json::Deserialize(line);
    if (v.GetType() != json::ObjectVal || !v.HasKey("type") || v["type"].ToString() != "stats") continue;
    out << v["t"].ToDouble();
    for (const char* key : kFields) {
      const json::Value& field = v[key];
      // Anything but a number becomes "?", so a missing value stays distinct from a reported 0.
      const bool number = field.GetType() == json::IntVal || field.GetType() == json::DoubleVal ||
                          field.GetType() == json::FloatVal || field.GetType() == json::UInt64Val;
      out << ' ';
      if (number) {
        out << field.ToDouble();
      } else {
        out << '?';
      }
    }
    out << '\n';
  }
  return out.str();
}

std::string WaveTable(const std::vector<int16_t>& pcm, int rate, double block_ms, double shift_ms) {
  std::string out;
  // At least one sample per block, or the loop would not advance. The last block may be shorter
  // but is never empty, so both peaks exist.
  const size_t block = std::max<size_t>(1, Samples(block_ms, rate));
  char row[96];
  for (size_t at = 0; at < pcm.size(); at += block) {
    const size_t end = std::min(pcm.size(), at + block);
    const auto [lo, hi] = std::minmax_element(pcm.begin() + static_cast<std::ptrdiff_t>(at),
                                              pcm.begin() + static_cast<std::ptrdiff_t>(end));
    // At 16000 Hz, sample 160 with a shift of -300 ms is printed as -0.290 s; a peak of 16384 is
    // printed as 0.5000.
    snprintf(row, sizeof(row), "%.3f %.4f %.4f\n", (static_cast<double>(at) * 1000.0 / rate + shift_ms) / 1000.0,
             *hi / 32768.0, *lo / 32768.0);
    out += row;
  }
  return out;
}

}  // namespace callanalyze
