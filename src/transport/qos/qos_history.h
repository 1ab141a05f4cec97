// The bounded history windows that the QoS strategies keep per estimation
// round, and the questions they ask of the recent past. Each queue keeps at
// most its object's capacity (the oldest value leaves first); "the last n"
// are the n newest values. The smooth strategy uses the classes below; the
// live strategy uses the Live* variants, which differ in small-sample rules
// and a few thresholds (and which it exposes under its own scope).
// Plain values; used on the room core's work loop only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace zvmorvik {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(int capacity) : capacity_(capacity < 1 ? 1 : static_cast<size_t>(capacity)) {}
  void push(T value) {
    values_.push_back(value);
    if (values_.size() > capacity_) values_.pop_front();
  }
  void clear() { values_.clear(); }
  size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  // i = 0 is the oldest value held.
  const T& operator[](size_t i) const { return values_[i]; }
  const T& newest() const { return values_.back(); }
  const T& oldest() const { return values_.front(); }
  size_t capacity() const { return capacity_; }

 private:
  size_t capacity_;
  std::deque<T> values_;
};

class LossHistory {
 public:
  static constexpr int kCapacity = 10;
  LossHistory() : LossHistory(false) {}

  void enqueue(uint8_t loss) { values_.push(loss); }
  // Whether each of the last min(size, n) values lies in [lo, hi]; false
  // when fewer than 3 and fewer than n are held.
  bool loss(int n, uint8_t lo, uint8_t hi) const;
  // Whether each of the last n values is >= t (above) or <= t.
  bool restrictChange(int n, int t, bool above) const;
  // The mean of the last min(n, size) values as a fraction (percent / 100).
  float average_loss(int n) const;
  // Whether the last n values are steady (their spread is small for their level).
  bool fixLoss(int n) const;
  // The mean of the last min(size, n) values, plus 2 when not steady.
  uint32_t averageLoss(int n) const;
  // Whether `newLoss` (not yet appended) is rising above the recent values.
  bool increase(uint8_t newLoss) const;
  size_t size() const { return values_.size(); }

 protected:
  explicit LossHistory(bool live) : live_(live), values_(kCapacity) {}

 private:
  bool live_;
  BoundedQueue<uint8_t> values_;
};

class LiveLossHistory : public LossHistory {
 public:
  // Every question needs n values held (no small-sample leniency).
  LiveLossHistory() : LossHistory(true) {}
};

class VideoHistory {
 public:
  static constexpr int kCapacity = 16;
  // Encoder output bitrates and the bitrates the strategy expected (bps).
  void enqueueVideoBps(uint32_t bps) { video_bps_.push(bps); }
  void enqueueExpectBps(uint32_t bps) { expect_bps_.push(bps); }
  // Whether each of the last n expected bitrates is <= x (below) or >= x.
  bool changeResOrFps(int n, uint32_t x, bool below) const;
  // Integer mean of the last min(n, size) encoder bitrates.
  uint32_t averageVideoBps(int n) const;
  // Whether each of the last n encoder bitrates reached `fraction` of the
  // expectation it was measured under (the expected bitrate held one round
  // earlier), each such expectation being under `ceiling`; false when
  // fewer than n pairs are held. Asked within a round, after its encoder
  // bitrate is appended and before its expectation is.
  bool keptUpBelow(int n, double fraction, uint32_t ceiling) const;
  size_t size() const { return video_bps_.size(); }
  size_t expectSize() const { return expect_bps_.size(); }
  // The newest expected bitrate, 0 when none is held.
  uint32_t lastExpectBps() const { return expect_bps_.empty() ? 0 : expect_bps_.newest(); }

 private:
  BoundedQueue<uint32_t> video_bps_{kCapacity};
  BoundedQueue<uint32_t> expect_bps_{kCapacity};
};

// Whether the limit binds the video and the video uses it: over the last
// three rounds, each with at most `maxLoss` percent loss, the video
// expected under `ceiling` sent at least 85 % of each expectation (rate
// controls settle a few per cent around their target). The strategies' budgets keep the
// other traffic's reserve and 6 % of the rest unsent, so a sender that
// follows their decisions never sends the limit itself once it binds: a
// step up that waits for that would never come, and a limit cut by a
// narrow link would stay cut after the link is back. Asked within a round,
// after its encoder bitrate is appended and before its expectation is.
bool SendsWhatTheLimitGives(const LossHistory& loss, int maxLoss, const VideoHistory& video, uint32_t ceiling);

class RttHistory {
 public:
  static constexpr int kCapacity = 8;
  RttHistory() : RttHistory(false) {}

  void enqueue(int rtt) { samples_.push(rtt); }
  void enqueueLowRtt(int rtt) { low_.push(rtt); }
  // The RTT seen when the network limit was lowered.
  void enqueueHighRtt(int rtt) { high_.push(rtt); }
  void clearLowRtt() { low_.clear(); }
  void clearHighRtt() { high_.clear(); }

  // The mean of the last n samples, raised by 10 or 30 ms when they spread.
  int averageRtt(int n) const;
  // 2000 until 5 low samples are held, then their mean.
  int averageLowRtt() const;
  // The smallest of the last n samples.
  int minRtt(int n) const;
  // Whether the newest samples are steady, the largest one left out; the
  // spread limit is 30, 20 or 40 ms for mode 0, 1 or 2.
  bool fixRtt(int n, int mode) const;
  // Whether `rtt` is clearly below the RTTs of the last n high marks.
  bool restrictRtt(int n, int rtt) const;
  // Whether `rtt` (not yet appended) jumped above the recent samples.
  bool increase(int64_t rtt) const;

  size_t size() const { return samples_.size(); }
  size_t lowSize() const { return low_.size(); }
  size_t highSize() const { return high_.size(); }

 protected:
  explicit RttHistory(bool live) : live_(live) {}
  // Population standard deviation and mean of the last n samples.
  std::pair<double, double> MeanSigma(size_t n) const;

 private:
  bool live_;
  BoundedQueue<int> high_{kCapacity};
  BoundedQueue<int> samples_{kCapacity};
  BoundedQueue<int> low_{kCapacity};
};

class LiveRttHistory : public RttHistory {
 public:
  LiveRttHistory() : RttHistory(true) {}
  // Whether the last min(size, n) samples spread less than 50 ms (high)
  // or 30 ms; false with fewer than 2 samples.
  bool fixRtt(int n, bool high) const;
};

// Whether each of the last n values is >= x; false when fewer are held;
// n = 0 takes every value held when `zeroMeansAll`.
bool AllAtLeast(const BoundedQueue<uint32_t>& values, int n, uint32_t x, bool zeroMeansAll);

class SendHistory {
 public:
  static constexpr int kCapacity = 8;
  SendHistory() : SendHistory(kCapacity) {}
  void enqueue(uint32_t bps) { rates_.push(bps); }
  void enqueueSendFlag(bool over) { flags_.push(over); }
  // Whether any held over-send flag is set.
  bool overSend() const;
  // Whether each of the last n send rates is >= x (n = 0: all).
  bool restrictRemb(int n, uint32_t x) const { return AllAtLeast(rates_, n, x, true); }
  size_t size() const { return rates_.size(); }

 protected:
  explicit SendHistory(int capacity) : rates_(capacity), flags_(capacity) {}
  const BoundedQueue<uint32_t>& rates() const { return rates_; }

 private:
  BoundedQueue<uint32_t> rates_;
  BoundedQueue<bool> flags_;
};

class LiveSendHistory : public SendHistory {
 public:
  static constexpr int kCapacity = 3;
  LiveSendHistory() : SendHistory(kCapacity) {}
  // Whether each of the last n send rates is >= x.
  bool restrictSend(int n, uint32_t x) const { return AllAtLeast(rates(), n, x, false); }
};

class RembHistory {
 public:
  static constexpr int kCapacity = 8;
  void enqueue(uint32_t bps) { values_.push(bps); }
  // Whether each of the last n estimates is >= x (n = 0: all).
  bool restrictRemb(int n, uint32_t x) const { return AllAtLeast(values_, n, x, true); }
  uint32_t minRemb() const;
  // Whether the estimate collapsed: oldest / newest (integer) > rate.
  bool networkLimit(float rate) const;
  // Whether the estimate recovered (needs 8 values).
  bool networkResume(float rate) const;
  size_t size() const { return values_.size(); }

 private:
  BoundedQueue<uint32_t> values_{kCapacity};
};

class KalmanHistory {
 public:
  static constexpr int kCapacity = 8;
  // Pairs with a send rate <= 0 are ignored.
  void enqueue(float loss, float send);
  // How much faster the loss grows than the send rate between the largest
  // pair and the first smaller lossy one; 0 with fewer than 4 pairs.
  float correlationLevel() const;
  void enqueueLevel(float level) { levels_.push(level); }
  // The smallest of the newest 4 levels; 0 with fewer than 5 held.
  float minLevel() const;
  size_t size() const { return pairs_.size(); }

 private:
  BoundedQueue<std::pair<float, float>> pairs_{kCapacity};
  BoundedQueue<float> levels_{kCapacity};
};

}  // namespace zvmorvik
