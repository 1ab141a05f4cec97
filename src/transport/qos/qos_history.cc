/*
 * Answers the strategies' questions about recent loss, bitrate, RTT and receiver estimates by
 * reading the newest end of bounded queues, without changing them. Averages and steadiness tests
 * share one mean and deviation helper, and a flag fixed at construction selects the live or the
 * smooth small-sample rules. The tests for a rising loss or RTT compare a new value with the
 * window, so they must be asked before that value is appended.
 */
#include "transport/qos/qos_history.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace zvmorvik {
namespace {

// Mean and population standard deviation of the last n values of `q`
// (n >= 1 and n <= size).
template <typename T>
std::pair<double, double> LastMeanSigma(const BoundedQueue<T>& q, size_t n) {
  // With n above the size this unsigned subtraction would wrap, and n = 0 would divide by zero
  // below, so callers check n first.
  const size_t start = q.size() - n;
  double sum = 0;
  for (size_t i = start; i < q.size(); ++i) sum += static_cast<double>(q[i]);
  const double mean = sum / static_cast<double>(n);
  double var = 0;
  for (size_t i = start; i < q.size(); ++i) {
    const double d = static_cast<double>(q[i]) - mean;
    var += d * d;
  }
  return {mean, std::sqrt(var / static_cast<double>(n))};
}

double Sigma(const std::vector<double>& values) {
  if (values.empty()) return 0;
  double sum = 0;
  for (double v : values) sum += v;
  const double mean = sum / static_cast<double>(values.size());
  double var = 0;
  for (double v : values) var += (v - mean) * (v - mean);
  return std::sqrt(var / static_cast<double>(values.size()));
}

}  // namespace

// ---- LossHistory ----

bool LossHistory::loss(int n, uint8_t lo, uint8_t hi) const {
  const auto size = static_cast<int>(values_.size());
  size_t count = 0;
  if (live_) {
    if (size < n) return false;
    count = static_cast<size_t>(std::max(0, n));
  } else {
    // Three values are enough here even when n is larger: with n = 5 and three held, those three
    // decide. The live form above insists on all n.
    if (size < 3 && size < n) return false;
    count = static_cast<size_t>(std::max(0, std::min(size, n)));
  }
  for (size_t i = values_.size() - count; i < values_.size(); ++i) {
    if (values_[i] < lo || values_[i] > hi) return false;
  }
  return true;
}

bool LossHistory::restrictChange(int n, int t, bool above) const {
  if (n < 0 || static_cast<int>(values_.size()) < n) return false;
  for (size_t i = values_.size() - static_cast<size_t>(n); i < values_.size(); ++i) {
    // With n = 0 nothing is compared and the answer is true.
    if (above ? values_[i] < t : values_[i] > t) return false;
  }
  return true;
}

float LossHistory::average_loss(int n) const {
  const int m = std::min(n, static_cast<int>(values_.size()));
  if (m < 1) return 0;
  return static_cast<float>(LastMeanSigma(values_, static_cast<size_t>(m)).first / 100.0);
}

bool LossHistory::fixLoss(int n) const {
  // No spread can be measured over no values, in either form.
  if (n < 1 || static_cast<int>(values_.size()) < n) return false;
  const auto [mean, sigma] = LastMeanSigma(values_, static_cast<size_t>(n));
  // The limits meet at the borders: 0.08 * 15 is 1.2 and 0.08 * 50 is 4. At a mean of 20 the
  // deviation must stay under 1.6.
  if (mean < 15) return sigma < 1.2;
  if (mean < 50) return sigma < 0.08 * mean;
  return sigma < 4;
}

uint32_t LossHistory::averageLoss(int n) const {
  const auto size = static_cast<int>(values_.size());
  int m = 0;
  if (live_) {
    if (size < n) return 0;
    m = n;
  } else {
    m = std::min(size, n);
  }
  if (m < 1) return 0;
  double mean = LastMeanSigma(values_, static_cast<size_t>(m)).first;
  // fixLoss(5) is also false while fewer than five values are held, so a short history gets the 2
  // points as well: three values of 10 give 12.
  if (!fixLoss(5)) mean += 2;
  return static_cast<uint32_t>(mean);
}

bool LossHistory::increase(uint8_t newLoss) const {
  if (values_.size() < 3) return false;
  const double mean = LastMeanSigma(values_, 3).first;
  // With three or four values held fixLoss(5) is false, so the distance from the mean decides
  // alone: after 4, 4, 4 a new loss of 6 counts as rising.
  return newLoss >= mean + 2 && !fixLoss(5);
}

// ---- VideoHistory ----

bool VideoHistory::changeResOrFps(int n, uint32_t x, bool below) const {
  if (n < 0 || static_cast<int>(expect_bps_.size()) < n) return false;
  for (size_t i = expect_bps_.size() - static_cast<size_t>(n); i < expect_bps_.size(); ++i) {
    if (below ? expect_bps_[i] > x : expect_bps_[i] < x) return false;
  }
  return true;
}

uint32_t VideoHistory::averageVideoBps(int n) const {
  const int m = std::min(n, static_cast<int>(video_bps_.size()));
  if (m < 1) return 0;
  uint64_t sum = 0;
  for (size_t i = video_bps_.size() - static_cast<size_t>(m); i < video_bps_.size(); ++i) sum += video_bps_[i];
  return static_cast<uint32_t>(sum / static_cast<uint64_t>(m));
}

bool VideoHistory::keptUpBelow(int n, double fraction, uint32_t ceiling) const {
  // The round appends its encoder bitrate before its expectation, so the
  // i-th newest of each pairs an output with the expectation it followed.
  if (n < 1 || static_cast<int>(expect_bps_.size()) < n || static_cast<int>(video_bps_.size()) < n) return false;
  for (size_t i = 1; i <= static_cast<size_t>(n); ++i) {
    const uint32_t expect = expect_bps_[expect_bps_.size() - i];
    // An expectation equal to the ceiling already fails. At a fraction of 0.85, an expectation of
    // 1000000 passes with 860000 sent and fails with 840000.
    if (expect >= ceiling || video_bps_[video_bps_.size() - i] < fraction * expect) return false;
  }
  return true;
}

bool SendsWhatTheLimitGives(const LossHistory& loss, int maxLoss, const VideoHistory& video, uint32_t ceiling) {
  constexpr int kRounds = 3;
  constexpr double kKeptUpFraction = 0.85;
  // Both tests are false with fewer than three values, so a yes needs three full rounds of loss,
  // output and expectation.
  return loss.restrictChange(kRounds, maxLoss, false) && video.keptUpBelow(kRounds, kKeptUpFraction, ceiling);
}

// ---- RttHistory ----

std::pair<double, double> RttHistory::MeanSigma(size_t n) const { return LastMeanSigma(samples_, n); }

int RttHistory::averageRtt(int n) const {
  const auto size = static_cast<int>(samples_.size());
  // Only the smooth form reads n = 0 as the whole window; the live form falls through to the check
  // below and returns 0.
  if (!live_ && n == 0) n = size;
  if (n < 1 || size < n) return 0;
  const auto [mean, sigma] = MeanSigma(static_cast<size_t>(n));
  // A spread raises the answer above the plain mean: a mean of 100 with a deviation of 20 gives
  // 110.
  if (sigma <= 12) return static_cast<int>(mean);
  if (sigma <= 25) return static_cast<int>(mean + 10);
  return static_cast<int>(mean + 30);
}

int RttHistory::averageLowRtt() const {
  if (low_.size() < 5) return 2000;
  return static_cast<int>(LastMeanSigma(low_, low_.size()).first);
}

int RttHistory::minRtt(int n) const {
  const auto size = static_cast<int>(samples_.size());
  if (n == 0) n = size;
  if (n < 1 || size < n) return 0;
  int best = samples_.newest();
  for (size_t i = samples_.size() - static_cast<size_t>(n); i < samples_.size(); ++i) best = std::min(best, samples_[i]);
  return best;
}

bool RttHistory::fixRtt(int n, int mode) const {
  const auto size = static_cast<int>(samples_.size());
  // Too few samples count as steady here, while the live variant answers false.
  if (n < 2 || size < 2) return true;
  // One sample is always dropped, so at most size - 1 can be kept.
  const int m = std::min(n, size - 1);
  // Newest to oldest with a running maximum: the largest value is left out.
  std::vector<double> kept;
  kept.reserve(static_cast<size_t>(m));
  int running_max = samples_.newest();
  for (int k = 1; k <= m; ++k) {
    const int value = samples_[samples_.size() - 1 - static_cast<size_t>(k)];
    // The old maximum is kept once a larger value replaces it. Newest to oldest, 50, 200, 60 keeps
    // 50 and 60, a deviation of 5, and the single peak of 200 does not count.
    if (value > running_max) {
      kept.push_back(running_max);
      running_max = value;
    } else {
      kept.push_back(value);
    }
  }
  const double sigma = Sigma(kept);
  switch (mode) {
    case 0: return sigma < 30;
    case 1: return sigma < 20;
    case 2: return sigma < 40;
    default: return true;
  }
}

// Hides the base method instead of overriding it, so the static type of the object picks the rule.
// The largest sample counts here: 50, 200, 60 deviates by about 68 and fails both limits.
bool LiveRttHistory::fixRtt(int n, bool high) const {
  if (size() < 2) return false;
  const int m = std::min(static_cast<int>(size()), n);
  if (m < 1) return false;
  const double sigma = MeanSigma(static_cast<size_t>(m)).second;
  return sigma < (high ? 50 : 30);
}

bool RttHistory::restrictRtt(int n, int rtt) const {
  if (n <= 0 || high_.empty()) return true;
  const size_t count = std::min(high_.size(), static_cast<size_t>(n));
  double sum = 0;
  for (size_t i = high_.size() - count; i < high_.size(); ++i) sum += high_[i];
  const int a = static_cast<int>(sum) / static_cast<int>(count);
  // For a = 240 the smooth form needs an RTT under 120, the live form one under 180. In the live
  // form the 3/4 rule is the looser one up to a = 400, and a - 100 beyond that.
  if (a >= 201) return live_ ? (a - 100 > rtt || 3 * a / 4 > rtt) : a / 2 > rtt;
  if (3 * a / 4 > rtt) return true;
  // Widens the 3/4 rule for small averages: a = 60 would need an RTT under 45, but 49 passes here.
  return rtt < 50 && a >= rtt;
}

bool RttHistory::increase(int64_t rtt) const {
  if (samples_.size() < 4) return false;
  const auto [mean, sigma] = MeanSigma(4);
  const bool jump = sigma > 50 && mean + 20 <= static_cast<double>(rtt);
  const int low = averageLowRtt();
  // The second test needs no spread: with a low average of 40, an RTT of 191 is enough. A low
  // average of 0 switches it off.
  return jump || (low != 0 && static_cast<int64_t>(low) + 150 < rtt);
}

// ---- send, receiver estimate ----

bool AllAtLeast(const BoundedQueue<uint32_t>& values, int n, uint32_t x, bool zeroMeansAll) {
  // An empty queue asked for all its values answers true, as no value is below x.
  if (zeroMeansAll && n == 0) n = static_cast<int>(values.size());
  if (n < 0 || static_cast<int>(values.size()) < n) return false;
  for (size_t i = values.size() - static_cast<size_t>(n); i < values.size(); ++i) {
    if (values[i] < x) return false;
  }
  return true;
}

bool SendHistory::overSend() const {
  for (size_t i = 0; i < flags_.size(); ++i) {
    // One set flag keeps the answer true until enough newer flags push it out: eight in
    // SendHistory, three in LiveSendHistory.
    if (flags_[i]) return true;
  }
  return false;
}

uint32_t RembHistory::minRemb() const {
  if (values_.empty()) return 0;
  uint32_t best = values_.oldest();
  for (size_t i = 0; i < values_.size(); ++i) best = std::min(best, values_[i]);
  return best;
}

bool RembHistory::networkLimit(float rate) const {
  if (values_.size() < 2) return false;
  const uint32_t newest = values_.newest();
  // The division drops the fraction, so a rate of 2.5 is passed only once the oldest value is
  // three times the newest.
  const uint32_t ratio = newest == 0 ? 0 : values_.oldest() / newest;
  return static_cast<float>(ratio) > rate;
}

bool RembHistory::networkResume(float rate) const {
  if (values_.size() < 8) return false;
  const size_t size = values_.size();
  const double newest3 = static_cast<double>(values_[size - 1]) + values_[size - 2] + values_[size - 3];
  const double oldest3 = static_cast<double>(values_[0]) + values_[1] + values_[2];
  // A zero denominator gives the IEEE result: above any rate when the
  // newest sum is positive, never when both are zero.
  const bool recent = oldest3 == 0 ? newest3 > 0 : newest3 / oldest3 > rate;
  const uint32_t oldest = values_[0];
  // The queue holds at most eight values, so index 7 is the newest. This ratio is whole, unlike
  // the one of the sums: 300000 rising to 800000 counts as 2.
  const uint32_t ratio = oldest == 0 ? 0 : values_[7] / oldest;
  return recent && static_cast<float>(ratio) > rate;
}

// ---- KalmanHistory ----

void KalmanHistory::enqueue(float loss, float send) {
  // Written as a negation so that NaN is dropped too. Stored send rates are therefore positive,
  // and correlationLevel() can divide by them.
  if (!(send > 0)) return;
  pairs_.push({loss, send});
}

float KalmanHistory::correlationLevel() const {
  if (pairs_.size() < 4) return 0;
  std::vector<std::pair<float, float>> sorted;
  sorted.reserve(pairs_.size());
  for (size_t i = 0; i < pairs_.size(); ++i) sorted.push_back(pairs_[i]);
  // Pairs sort by loss, then by send rate, so the back holds the highest loss and, among equals,
  // the highest rate.
  std::sort(sorted.begin(), sorted.end());
  const auto [lmax, smax] = sorted.back();
  if (!(lmax > 1.0f)) return 0;
  for (const auto& [li, si] : sorted) {
    // The scan starts at the lowest loss. With a top pair of 20 and 2000 and a match of 5 and
    // 1000, loss grew fourfold and sending twofold, giving 2.
    if (li > 1.0f && si < smax) return (lmax / li) / (smax / si);
  }
  return 0;
}

float KalmanHistory::minLevel() const {
  // A fifth level is required although only the newest four are compared.
  if (levels_.size() < 5) return 0;
  float best = levels_.newest();
  for (size_t i = levels_.size() - 4; i < levels_.size(); ++i) best = std::min(best, levels_[i]);
  return best;
}

}  // namespace zvmorvik
