// ZVReverb: a plate reverb network. The input runs through an oversampled
// state-variable low-pass, an eight-tap early-reflection delay and a
// predelay, four input diffusers, then a figure-of-eight tank of two halves
// (allpass, delay, damping filter, allpass, delay), each feeding the other.
// The output mixes the dry input, the early reflections and taps of the tank.
//
// All fourteen delay memories (kMaxDelay samples each) are reserved at
// construction; nothing allocates afterwards. Interleaved channels run
// through the one network as a single stream. Not thread-safe: one owner
// (the reverb effector, under its chain's mutex) at a time.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

namespace zvmorvik::audio {

// State-variable filter run `Oversample` times per input sample, read at its
// low-pass output.
template <typename T, int Oversample>
struct ZVStatusParam {
  T oversampled_rate = static_cast<T>(44100 * Oversample);
  T cutoff = 1000;
  T q = 2.0;
  T f = Coefficient(1000, static_cast<T>(44100 * Oversample));
  T low = 0;
  T high = 0;
  T band = 0;

  static T Coefficient(T cutoff_hz, T rate) {
    const double arg = static_cast<double>(cutoff_hz) * 3.141592654 / static_cast<double>(rate);
    return static_cast<T>(2.0f * std::sin(static_cast<float>(arg)));
  }
  void SetCutoff(T hz) {
    cutoff = hz;
    f = Coefficient(cutoff, oversampled_rate);
  }
  void SetRate(T rate) {
    oversampled_rate = static_cast<T>(Oversample) * rate;
    f = Coefficient(cutoff, oversampled_rate);
  }
  void Clear() { low = high = band = 0; }
  T Process(T x) {
    for (int i = 0; i < Oversample; ++i) {
      low = static_cast<T>(static_cast<double>(low) + static_cast<double>(f) * static_cast<double>(band) + 1e-25);
      high = x - low - q * band;
      band = band + f * high;
    }
    return low;
  }
};

// Delay memory of `Size` samples with a write index and `Taps` read taps.
// `Allpass` turns it into an allpass with coefficient g.
template <typename T, int Size, int Taps, bool Allpass>
struct ZVDelayBlock {
  std::unique_ptr<T[]> memory{new T[Size]()};
  int32_t write = 0;
  int32_t taps[Taps > 0 ? Taps : 1] = {};
  int32_t length = Size - 1;
  T g = static_cast<T>(0.5);

  // A length in samples, truncated and clamped to the memory.
  static int32_t Samples(double value) {
    return static_cast<int32_t>(std::clamp(std::trunc(value), 0.0, static_cast<double>(Size)));
  }
  // Tap start positions are not limited by the length, only kept inside
  // the memory.
  static int32_t TapStart(double value) {
    return static_cast<int32_t>(std::clamp(std::trunc(value), 0.0, static_cast<double>(Size - 1)));
  }
  void Clear() {
    std::fill(memory.get(), memory.get() + Size, T{0});
    write = 0;
  }
  T Process(T x) {
    T y;
    if constexpr (Allpass) {
      y = memory[write] - g * x;
      memory[write] = g * y + x;
    } else {
      y = memory[write];
      memory[write] = x;
    }
    write = Advance(write);
    for (int t = 0; t < Taps; ++t) taps[t] = Advance(taps[t]);
    return y;
  }
  T Tap(int n) const { return memory[taps[n]]; }

 private:
  int32_t Advance(int32_t i) const {
    ++i;
    return i >= length ? 0 : i;
  }
};

template <typename T, int Size = 96000>
class ZVReverb {
 public:
  using SlowL4T = ZVDelayBlock<T, Size, 3, false>;
  using SlowL8T = ZVDelayBlock<T, Size, 7, false>;
  using Totalpass4T = ZVDelayBlock<T, Size, 3, true>;
  using Allpass = ZVDelayBlock<T, Size, 0, true>;
  using Delay = ZVDelayBlock<T, Size, 0, false>;
  using Filter = ZVStatusParam<T, 4>;
  static constexpr int kMaxDelay = Size;
  static constexpr int kPresets = 6;

  void setSampleRate(T rate) { sample_rate = rate; }

  // Clears the network and sets every length and tap for the present rate
  // and size. The predelay takes the predelay setting as a sample count
  // until a preset or parameter 4 has set its length, which it then keeps.
  void reset() {
    for (Filter* fl : {&input_filter, &tank_filter[0], &tank_filter[1]}) {
      fl->SetRate(sample_rate);
      fl->Clear();
    }
    predelay.Clear();
    for (auto& d : input_diffuser) d.Clear();
    early.Clear();
    if (!predelay_set_) predelay.length = Delay::Samples(static_cast<double>(predelay_setting));
    const double sr = static_cast<double>(sample_rate);
    constexpr double kDiffuserSeconds[4] = {0.0048, 0.0036, 0.0127, 0.0093};
    for (int i = 0; i < 4; ++i) input_diffuser[i].length = Allpass::Samples(kDiffuserSeconds[i] * sr);
    early.length = SlowL8T::Samples(0.089 * sr);
    constexpr double kEarlyTaps[7] = {0.0199, 0.0219, 0.0354, 0.0389, 0.0414, 0.0692, 0.0};
    for (int t = 0; t < 7; ++t) early.taps[t] = SlowL8T::TapStart(kEarlyTaps[t] * sr);
    SetTank();
  }

  void setParameter(int index, T value) {
    switch (index) {
      case 0:
        for (auto& fl : tank_filter) fl.SetCutoff(static_cast<T>((1.0 - static_cast<double>(value)) * 18400 + 100));
        break;
      case 2:
        input_filter.SetCutoff(static_cast<T>(static_cast<double>(value) * 18400 + 100));
        break;
      case 3:
        decay = value;
        break;
      case 4:
        predelay_setting = value;
        predelay.length = Delay::Samples(static_cast<double>(value * 200 * sample_rate / 1000));
        predelay_set_ = true;
        break;
      case 5:
        size = static_cast<T>(0.95 * static_cast<double>(value) + 0.05);
        SetTank();
        break;
      case 6:
        output_gain = value;
        break;
      case 7:
        wet = value;
        break;
      case 8:
        early_late_mix = value;
        break;
      default:  // 1 and 9 upwards change nothing that is heard
        break;
    }
  }

  // Presets 1..6; any other type changes nothing.
  void setParameters(int type) {
    struct Preset {
      T tank_cutoff, input_cutoff, predelay_ms, size, decay, gain, wet, mix;
    };
    static constexpr Preset kPresetTable[kPresets] = {
        {9300, 9300, 100, 0.75, 0.5, 1.0, 0.5, 0.5},    {18500, 18500, 0, 0.5, 0.5, 1.0, 0.35, 0.75},
        {14820, 18500, 100, 1.2, 0.5, 1.0, 0.6, 0.75},  {18500, 18500, 0, 0.25, 0.5, 1.0, 0.35, 0.75},
        {18500, 18500, 0, 0.05, 0.5, 1.5, 0.35, 0.75},  {18500, 18500, 0, 0.05, 0.5, 1.0, 0.35, 0.75}};
    if (type < 1 || type > kPresets) return;
    const Preset& p = kPresetTable[type - 1];
    for (auto& fl : tank_filter) fl.SetCutoff(p.tank_cutoff);
    input_filter.SetCutoff(p.input_cutoff);
    predelay.length =
        Delay::Samples(static_cast<double>(sample_rate) / 1000.0 * static_cast<double>(p.predelay_ms));
    predelay_set_ = true;
    setParameter(5, p.size);
    decay = p.decay;
    output_gain = p.gain;
    wet = p.wet;
    early_late_mix = p.mix;
  }

  void doProcess(const T* in, T* out, int count) {
    const T k = static_cast<T>(static_cast<double>(decay * 0.7995f) + 0.005);
    for (int i = 0; i < count; ++i) {
      const T x = in[i];
      const T f = input_filter.Process(x);
      const T e = early.Process(static_cast<T>(0.8 * f));
      const T early_sum = static_cast<T>(static_cast<double>(e) + 0.6 * early.Tap(1) + 0.4 * early.Tap(2) +
                                         0.3 * early.Tap(3) + 0.3 * early.Tap(4) + 0.1 * early.Tap(5) +
                                         0.1 * early.Tap(6) + 0.3 * f);
      T d = predelay.Process(f);
      for (auto& diffuser : input_diffuser) d = diffuser.Process(d);
      const T a = tank_delay[1].Process(tank_allpass[1].Process(
          tank_filter[0].Process(tank_delay[0].Process(tank_allpass[0].Process(d + feedback_right)))));
      const T b = k * tank_delay[3].Process(tank_allpass[3].Process(
                          tank_filter[1].Process(tank_delay[2].Process(tank_allpass[2].Process(d + feedback_left)))));
      feedback_left = a * k;
      feedback_right = b;
      const T tap_sum = tank_delay[2].Tap(0) + tank_delay[2].Tap(1) - tank_allpass[3].Tap(0) + tank_delay[3].Tap(0) -
                        tank_delay[0].Tap(0) - tank_allpass[1].Tap(0) - tank_delay[1].Tap(0);
      const T late = static_cast<T>(0.6 * static_cast<double>(tap_sum));
      out[i] = output_gain * (x + wet * (early_sum + early_late_mix * (late - early_sum) - x));
    }
  }

  // The network, open for inspection. Tank blocks: A, B (left half), C, D
  // (right half).
  Filter input_filter;
  Filter tank_filter[2];  // left, right
  Delay predelay;
  Allpass input_diffuser[4];
  Totalpass4T tank_allpass[4];
  SlowL4T tank_delay[4];
  SlowL8T early;

  T sample_rate = 44100;
  T predelay_setting = 4410;
  T decay = 0.5;
  T output_gain = 1.0;
  T wet = 1.0;
  T early_late_mix = 1.0;
  T size = 1.0;
  T feedback_left = 0;
  T feedback_right = 0;

 private:
  // Clears the tank and sets its lengths and read taps for the size.
  void SetTank() {
    const double sr = static_cast<double>(sample_rate);
    const double sz = static_cast<double>(size);
    constexpr double kAllpassSeconds[4] = {0.02, 0.06, 0.03, 0.089};
    constexpr double kAllpassTap[4] = {0, 0.006, 0, 0.031};
    constexpr double kDelaySeconds[4] = {0.15, 0.12, 0.14, 0.11};
    constexpr double kDelayTap1[4] = {0.067, 0.036, 0.0089, 0.067};
    for (int i = 0; i < 4; ++i) {
      Totalpass4T& ap = tank_allpass[i];
      ap.Clear();
      ap.length = Totalpass4T::Samples(kAllpassSeconds[i] * sr * sz);
      std::fill(std::begin(ap.taps), std::end(ap.taps), 0);
      ap.taps[0] = Totalpass4T::TapStart(kAllpassTap[i] * sr * sz);
      SlowL4T& dl = tank_delay[i];
      dl.Clear();
      dl.length = SlowL4T::Samples(kDelaySeconds[i] * sr * sz);
      std::fill(std::begin(dl.taps), std::end(dl.taps), 0);
      dl.taps[0] = SlowL4T::TapStart(kDelayTap1[i] * sr * sz);
    }
    tank_delay[2].taps[1] = SlowL4T::TapStart(0.099 * sr * sz);
  }

  bool predelay_set_ = false;
};

}  // namespace zvmorvik::audio
