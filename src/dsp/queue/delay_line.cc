#include "dsp/queue/delay_line.h"

#include <algorithm>
#include <cstring>

#include "dsp/base/adsp_log.h"

namespace {

template <typename Line>
constexpr int32_t Capacity() {
  return static_cast<int32_t>(sizeof(Line::history) / sizeof(Line::history[0]));
}

// Keeps a requested delay inside the history so that a run never reads or
// writes past it.
template <typename Line>
void SetDelay(Line* line, int64_t wanted, const char* who) {
  const int64_t capacity = Capacity<Line>();
  if (wanted < 0 || wanted > capacity) {
    MORVIK_ADSP_LOG("[zubodelay]%s delay %lld out of range 0..%lld, clamped\n", who,
                    static_cast<long long>(wanted), static_cast<long long>(capacity));
    wanted = std::clamp<int64_t>(wanted, 0, capacity);
  }
  line->delay = static_cast<int32_t>(wanted);
}

template <typename Line>
int64_t DelayFromTime(const Line* line) {
  const double per_channel = static_cast<double>(line->delay_time) / 1000.0 * line->sample_rate;
  // Beyond any history; the clamp in SetDelay catches it.
  const double bounded = std::clamp(per_channel, -1.0e9, 1.0e9);
  return static_cast<int64_t>(line->channels) * static_cast<int64_t>(bounded);
}

// The stream history[0 .. d-1] ++ in[0 .. n-1]: out takes its first n samples
// and the history its last d, all in place (no scratch), in and out possibly
// the same array.
template <typename Line, typename Sample>
void Run(Line* line, const Sample* in, int32_t n, Sample* out) {
  if (n <= 0) return;
  const int32_t d = std::clamp(line->delay, 0, Capacity<Line>());
  Sample* history = line->history;
  if (d == 0) {
    if (in != out) std::memmove(out, in, sizeof(Sample) * static_cast<size_t>(n));
    return;
  }
  if (d >= n) {
    // out = history[0 .. n-1]; history = history[n .. d-1] ++ in.
    for (int32_t i = 0; i < n; ++i) {
      const Sample sample = in[i];
      out[i] = history[i];
      history[i] = sample;
    }
    std::rotate(history, history + n, history + d);
    return;
  }
  // d < n: out = history ++ in[0 .. n-d-1]; history = in[n-d .. n-1].
  if (in == out) {
    std::swap_ranges(history, history + d, out + (n - d));
    std::rotate(out, out + (n - d), out + n);
  } else {
    std::memcpy(out, history, sizeof(Sample) * static_cast<size_t>(d));
    std::memcpy(history, in + (n - d), sizeof(Sample) * static_cast<size_t>(d));
    std::memcpy(out + d, in, sizeof(Sample) * static_cast<size_t>(n - d));
  }
}

}  // namespace

extern "C" {

void MORVIK_DelayReset_API(MORVIK_DelayState* line) { std::memset(line->history, 0, sizeof(line->history)); }

void MORVIK_DelayCalcu_API(MORVIK_DelayState* line) {
  SetDelay(line, static_cast<int64_t>(line->channels) * line->delay_per_channel, "DelayCalcu_API");
}

void MORVIK_DelayCalcu_API_timein(MORVIK_DelayState* line) {
  SetDelay(line, DelayFromTime(line), "DelayCalcu_API_timein");
}

void MORVIK_DelayRun_API(MORVIK_DelayState* line, const int16_t* in, int32_t n, int16_t* out) {
  Run(line, in, n, out);
}

void MORVIK_DelayIntReset_API(MORVIK_DelayIntState* line) {
  std::memset(line->history, 0, sizeof(line->history));
}

void MORVIK_DelayIntCalcu_API(MORVIK_DelayIntState* line) {
  SetDelay(line, static_cast<int64_t>(line->channels) * line->delay_per_channel, "DelayIntCalcu_API");
}

void MORVIK_DelayIntCalcu_API_timein(MORVIK_DelayIntState* line) {
  SetDelay(line, DelayFromTime(line), "DelayIntCalcu_API_timein");
}

void MORVIK_DelayIntRun_API(MORVIK_DelayIntState* line, const int32_t* in, int32_t n, int32_t* out) {
  Run(line, in, n, out);
}

}  // extern "C"
