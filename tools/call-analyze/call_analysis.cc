#include "call-analyze/call_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "net/json/json.h"
#include "support/test_signals.h"

namespace callanalyze {
namespace {

size_t Samples(double ms, int rate) { return static_cast<size_t>(std::llround(std::max(0.0, ms) * rate / 1000.0)); }

double RmsDbfs(const int16_t* x, size_t n) {
  if (n == 0) return -200;
  return kivo::test::RmsDbfs(x, n);
}

}  // namespace

PairFigures AnalysePair(const std::vector<int16_t>& sent, const std::vector<int16_t>& heard,
                        const PairOptions& o) {
  PairFigures f;
  const size_t skip = Samples(o.skip_ms, o.rate);
  if (heard.size() <= skip + static_cast<size_t>(o.rate) / 2) {
    f.error = "the heard signal is shorter than the skipped start plus 0.5 s";
    return f;
  }
  if (sent.empty()) {
    f.error = "the sent signal is empty";
    return f;
  }
  // heard[t] ~ g·sent[t − d] for d in [dmin, dmax] samples. With the offset
  // known, d = delay − offset for delays 0..max_delay.
  const double offset = o.start_offset_ms.value_or(0);
  const double dmin_ms = o.start_offset_ms ? -offset : -o.search_ms;
  const double dmax_ms = o.start_offset_ms ? o.max_delay_ms - offset : o.search_ms;
  const int64_t dmin = std::llround(dmin_ms * o.rate / 1000.0);
  const int64_t dmax = std::llround(dmax_ms * o.rate / 1000.0);
  const int max_lag = static_cast<int>(dmax - dmin);

  // The kit finds lag ≥ 0 with sig[i + lag] ~ ref[i]. ref = heard after the
  // skip; sig[k] = sent[skip − dmax + k], so lag = dmax − d.
  const std::vector<int16_t> ref(heard.begin() + static_cast<std::ptrdiff_t>(skip), heard.end());
  std::vector<int16_t> sig(ref.size() + static_cast<size_t>(max_lag), 0);
  const int64_t base = static_cast<int64_t>(skip) - dmax;
  for (size_t k = 0; k < sig.size(); ++k) {
    const int64_t j = base + static_cast<int64_t>(k);
    if (j >= 0 && j < static_cast<int64_t>(sent.size())) sig[k] = sent[static_cast<size_t>(j)];
  }
  const int lag = kivo::test::FindDelay(ref.data(), ref.size(), sig.data(), sig.size(), max_lag);
  f.correlation = kivo::test::CorrelationAtBestLag(ref.data(), ref.size(), sig.data(), sig.size(), max_lag);
  const int64_t d = dmax - lag;
  f.lag_ms = static_cast<double>(d) * 1000.0 / o.rate;
  if (o.start_offset_ms) f.delay_ms = f.lag_ms + offset;
  f.heard_rms_dbfs = RmsDbfs(ref.data(), ref.size());
  f.sent_rms_dbfs = RmsDbfs(sig.data() + lag, ref.size());
  f.level_diff_db = f.heard_rms_dbfs - f.sent_rms_dbfs;
  f.compared_ms = static_cast<double>(ref.size()) * 1000.0 / o.rate;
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
  if (channels > 1) pcm = kivo::test::TakeChannel(pcm, channels, 0);
  if (file_rate != rate) pcm = kivo::test::Resample(pcm, file_rate, rate, 1);
  *out = std::move(pcm);
  return true;
}

std::string StatsTable(const std::string& json_lines) {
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
  const size_t block = std::max<size_t>(1, Samples(block_ms, rate));
  char row[96];
  for (size_t at = 0; at < pcm.size(); at += block) {
    const size_t end = std::min(pcm.size(), at + block);
    const auto [lo, hi] = std::minmax_element(pcm.begin() + static_cast<std::ptrdiff_t>(at),
                                              pcm.begin() + static_cast<std::ptrdiff_t>(end));
    snprintf(row, sizeof(row), "%.3f %.4f %.4f\n", (static_cast<double>(at) * 1000.0 / rate + shift_ms) / 1000.0,
             *hi / 32768.0, *lo / 32768.0);
    out += row;
  }
  return out;
}

}  // namespace callanalyze
