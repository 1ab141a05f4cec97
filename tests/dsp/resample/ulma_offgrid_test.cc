// Rates a little off their nominal value (a device clock that runs fast or
// slow: 44,101 or 96,001 Hz) through the voice-pipeline converter: the
// stream stays continuous across calls of any size, every call hands out the
// running floor of the output count, and two tones come out as clean as they
// do between the nominal rates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <vector>

#include "dsp/resample/ulma_resample.h"

namespace {

constexpr int16_t kGuard = -12345;

// Two tones: 1 kHz and one high in the band both rates share.
struct Tones {
  double f[2];
};

Tones TonesFor(int32_t in_rate, int32_t out_rate) {
  const int32_t low = std::min(in_rate, out_rate);
  return Tones{{1000.0, std::round(0.3 * low / 10.0) * 10.0 + 3.0}};
}

std::vector<int16_t> MakeTones(const Tones& t, int32_t rate, int64_t n) {
  std::vector<int16_t> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const double x = 9000.0 * std::sin(2.0 * M_PI * t.f[0] * i / rate) +
                     9000.0 * std::sin(2.0 * M_PI * t.f[1] * i / rate + 0.7);
    v[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(x));
  }
  return v;
}

struct Quality {
  double snr_db = 0;         // over everything after the start
  double worst_win_db = 0;   // the worst 5 ms window against the same fit
};

// Least-squares fit of the two tones (amplitude and phase free, so the
// converter's delay does not matter) over x[skip ..]; the residual is what a
// listener hears besides the tones: noise, a slip, a click.
Quality MeasureTones(const std::vector<int16_t>& x, const Tones& t, int32_t rate, size_t skip) {
  const size_t n = x.size() - skip;
  // Normal equations of four basis signals.
  double a[4][4] = {}, b[4] = {};
  auto basis = [&](size_t i, double* v) {
    const double k = static_cast<double>(i);
    for (int j = 0; j < 2; ++j) {
      v[2 * j] = std::sin(2.0 * M_PI * t.f[j] * k / rate);
      v[2 * j + 1] = std::cos(2.0 * M_PI * t.f[j] * k / rate);
    }
  };
  for (size_t i = skip; i < x.size(); ++i) {
    double v[4];
    basis(i, v);
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) a[r][c] += v[r] * v[c];
      b[r] += v[r] * x[i];
    }
  }
  // Gaussian elimination (the matrix is near diagonal).
  for (int p = 0; p < 4; ++p) {
    for (int r = p + 1; r < 4; ++r) {
      const double m = a[r][p] / a[p][p];
      for (int c = p; c < 4; ++c) a[r][c] -= m * a[p][c];
      b[r] -= m * b[p];
    }
  }
  double w[4];
  for (int p = 3; p >= 0; --p) {
    double s = b[p];
    for (int c = p + 1; c < 4; ++c) s -= a[p][c] * w[c];
    w[p] = s / a[p][p];
  }
  const size_t win = static_cast<size_t>(rate / 200);
  double sig = 0, err = 0, win_sig = 0, win_err = 0, worst = 1e9;
  for (size_t i = skip; i < x.size(); ++i) {
    double v[4];
    basis(i, v);
    double fit = 0;
    for (int r = 0; r < 4; ++r) fit += w[r] * v[r];
    const double e = x[i] - fit;
    sig += fit * fit;
    err += e * e;
    win_sig += fit * fit;
    win_err += e * e;
    if ((i - skip + 1) % win == 0) {
      worst = std::min(worst, 10.0 * std::log10(win_sig / (win_err + 1e-9)));
      win_sig = win_err = 0;
    }
  }
  (void)n;
  return Quality{10.0 * std::log10(sig / (err + 1e-9)), worst};
}

struct Stream {
  std::vector<int16_t> out;
  int64_t fed = 0;
  bool counts_ok = true;  // each call returned the running floor
  bool guard_ok = true;   // nothing written past the count returned
};

// Feeds `in` in calls whose sizes cycle through `blocks`.
Stream Convert(int32_t in_rate, int32_t out_rate, const std::vector<int16_t>& in, const std::vector<int32_t>& blocks) {
  Stream s;
  MORVIK_ulma_resample* r = MORVIK_ulma_resample_open(in_rate, out_rate);
  EXPECT_NE(r, nullptr) << in_rate << "->" << out_rate;
  if (r == nullptr) return s;
  std::vector<int16_t> buf;
  size_t k = 0;
  int64_t expected_total = 0;
  while (true) {
    const int32_t block = blocks[k++ % blocks.size()];
    if (s.fed + block > static_cast<int64_t>(in.size())) break;
    const auto ceil = static_cast<size_t>((static_cast<int64_t>(block) * out_rate + in_rate - 1) / in_rate);
    buf.assign(ceil + 8, kGuard);
    const int32_t got = MORVIK_ulma_resample_run(r, in.data() + s.fed, block, buf.data());
    s.fed += block;
    const int64_t total = s.fed * out_rate / in_rate;
    if (got != total - expected_total) s.counts_ok = false;
    expected_total = total;
    if (got < 0 || static_cast<size_t>(got) > ceil) {
      s.counts_ok = false;
      break;
    }
    for (size_t i = static_cast<size_t>(got); i < buf.size(); ++i) s.guard_ok &= buf[i] == kGuard;
    s.out.insert(s.out.end(), buf.begin(), buf.begin() + got);
  }
  MORVIK_ulma_resample_close(r);
  return s;
}

const std::vector<std::vector<int32_t>> kCallSizes = {{441}, {882}, {480}, {160, 1021, 7, 333}};

const int32_t kNominal[] = {8000, 16000, 32000, 44100, 48000, 96000};

int32_t NearestNominal(int32_t rate) {
  int32_t best = kNominal[0];
  for (int32_t r : kNominal) best = std::abs(r - rate) < std::abs(best - rate) ? r : best;
  return best;
}

// What the tones measure through one fresh converter in whole 10 ms calls.
Quality Reference(int32_t in_rate, int32_t out_rate, const Tones& t) {
  const auto in = MakeTones(t, in_rate, in_rate * 3 / 2);
  const Stream s = Convert(in_rate, out_rate, in, {in_rate / 100});
  return MeasureTones(s.out, t, out_rate, static_cast<size_t>(out_rate / 10));
}

// The pair through every pattern of call sizes: each call hands out the
// running floor of the output count (nothing inserted, nothing lost, no
// write past it), and the tones come out as clean as between the nominal
// rates nearest to the pair (the core's band-edge figure: 39 dB for 13 kHz
// at 44.1 -> 48 kHz), and at least 60 dB where that reaches 60, with no
// 5 ms stretch much worse than the rest (no slip, no click).
void ExpectClean(int32_t in_rate, int32_t out_rate) {
  const Tones t = TonesFor(in_rate, out_rate);
  const double nominal = Reference(NearestNominal(in_rate), NearestNominal(out_rate), t).snr_db;
  const double floor_db = std::min(60.0, nominal - 3.0);
  const auto in = MakeTones(t, in_rate, in_rate * 3 / 2);
  for (const auto& blocks : kCallSizes) {
    SCOPED_TRACE(::testing::Message() << in_rate << " -> " << out_rate << " Hz in calls of " << blocks[0]
                                      << (blocks.size() > 1 ? " ..." : "") << ", tones " << t.f[0] << " and "
                                      << t.f[1] << " Hz");
    const Stream s = Convert(in_rate, out_rate, in, blocks);
    EXPECT_TRUE(s.counts_ok);
    EXPECT_TRUE(s.guard_ok);
    EXPECT_EQ(static_cast<int64_t>(s.out.size()), s.fed * out_rate / in_rate);
    if (s.out.size() < static_cast<size_t>(out_rate / 2)) continue;
    // Skip the start: the lead of one batch and the filters' settling.
    const Quality q = MeasureTones(s.out, t, out_rate, static_cast<size_t>(out_rate / 10));
    std::printf("%6d -> %6d calls %4d%s: %5.1f dB (worst 5 ms %5.1f dB), nominal %5.1f dB\n", in_rate, out_rate,
                blocks[0], blocks.size() > 1 ? "+" : " ", q.snr_db, q.worst_win_db, nominal);
    EXPECT_GE(q.snr_db, floor_db);
    EXPECT_GE(q.worst_win_db, std::min(q.snr_db, floor_db) - 6.0) << "a local fault (a slip, a click)";
  }
}

// Inputs a little off their nominal rate into every nominal output rate,
// upward and downward.
TEST(UlmaResampleOffGridTest, OffGridInputsConvertCleanlyToEveryRate) {
  for (int32_t in_rate : {8001, 15999, 44101, 47999, 96001}) {
    for (int32_t out_rate : kNominal) ExpectClean(in_rate, out_rate);
  }
}

// Nominal inputs into rates a little off theirs.
TEST(UlmaResampleOffGridTest, NominalInputsConvertCleanlyToOffGridRates) {
  for (int32_t in_rate : {16000, 44100, 48000}) {
    for (int32_t out_rate : {15999, 44101, 47999, 96001}) ExpectClean(in_rate, out_rate);
  }
}

// A 1 kHz tone, the middle of the speech band, at 60 dB or better through
// every off-grid pair.
TEST(UlmaResampleOffGridTest, SpeechBandToneAtSixtyDecibels) {
  for (int32_t in_rate : {8001, 15999, 44101, 47999, 96001}) {
    for (int32_t out_rate : kNominal) {
      SCOPED_TRACE(::testing::Message() << in_rate << " -> " << out_rate << " Hz");
      const Tones t{{1000.0, 1000.0}};
      const auto in = MakeTones(t, in_rate, in_rate);
      const Stream s = Convert(in_rate, out_rate, in, {441, 7, 1021});
      const Tones one{{1000.0, 1234.5}};  // the second basis pair fits next to nothing
      const Quality q = MeasureTones(s.out, one, out_rate, static_cast<size_t>(out_rate / 10));
      EXPECT_GE(q.snr_db, 60.0);
    }
  }
}

}  // namespace
