/*
 * Keeps a running sum of audio ages in microseconds and a count of marks for each point. Mark adds
 * to the pair, and Take swaps both to zero and returns the means, so each reading covers only the
 * time since the previous one.
 */
#include "audio/engine/audio_delay_ledger.h"

#include <atomic>
#include <cmath>

#include "base/time/zvc_time.h"

namespace zvmorvik::audio {

namespace {

struct Slot {
  std::atomic<int64_t> sum_us{0};
  std::atomic<uint64_t> count{0};
};

// Never destroyed: marks may come from audio threads during exit.
Slot* Slots() {
  static Slot* const slots = new Slot[AudioDelayLedger::kPointCount];
  return slots;
}

}  // namespace

void AudioDelayLedger::Mark(Point point, uint32_t pts_ms, double extra_ms) {
  if (point < 0 || point >= kPointCount) return;
  // Stamps are 32-bit milliseconds: the difference is taken modulo 2^32.
  const int32_t age_ms = static_cast<int32_t>(static_cast<uint32_t>(zvf_generatePTS_ms()) - pts_ms);
  Slot& slot = Slots()[point];
  slot.sum_us.fetch_add(static_cast<int64_t>(age_ms) * 1000 + static_cast<int64_t>(extra_ms * 1000),
                        std::memory_order_relaxed);
  slot.count.fetch_add(1, std::memory_order_relaxed);
}

void AudioDelayLedger::MarkCaptured(Point point, double capture_ms) {
  const double whole = std::floor(capture_ms);
  // For 1000.25 the stamp is 1000 and the extra is -0.25, so at PTS 1010 the age is 9.75 ms. Going
  // through int64_t lets values beyond 32 bits wrap.
  Mark(point, static_cast<uint32_t>(static_cast<int64_t>(whole)), whole - capture_ms);
}

AudioDelayLedger::Figures AudioDelayLedger::Take() {
  Figures f;
  for (int i = 0; i < kPointCount; ++i) {
    Slot& slot = Slots()[i];
    const uint64_t n = slot.count.exchange(0, std::memory_order_relaxed);
    const int64_t sum = slot.sum_us.exchange(0, std::memory_order_relaxed);
    f.count[i] = n;
    f.mean_ms[i] = n == 0 ? 0 : static_cast<double>(sum) / 1000.0 / static_cast<double>(n);
  }
  return f;
}

uint32_t AudioDelayLedger::PtsMinusTickMs() {
  const uint64_t pts = zvf_generatePTS_ms();
  return static_cast<uint32_t>(pts - zvf_gettickcount());
}

}  // namespace zvmorvik::audio
