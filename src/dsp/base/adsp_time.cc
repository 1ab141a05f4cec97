/*
 * Reads the wall clock and a monotonic clock and scales them to microseconds, milliseconds,
 * seconds or NTP values. The timestamp getters and the two current-time NTP getters go through
 * MORVIK_dsp_get_timestamp and so share its base. Only MORVIK_dsp_ntp_time_from_us adds the
 * wall-clock anchor, which NtpOffsetUs fixes on its first call.
 */
#include "dsp/base/adsp_time.h"

#include <sys/sysinfo.h>
#include <sys/time.h>
#include <time.h>

namespace {

constexpr uint64_t kNtpEpochOffsetSec = 2208988800ULL;  // 1900 .. 1970
constexpr uint64_t kUsPerSec = 1000000ULL;

uint64_t WallClockUs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * kUsPerSec + static_cast<uint64_t>(tv.tv_usec);
}

// Used only when the monotonic clock fails: wall clock minus boot time, shifted
// the same way the absolute-time source of the original platform is.
uint64_t BootRelativeUs() {
  const uint64_t now_us = WallClockUs();
  struct sysinfo info {};
  uint64_t boot_us = 0;
  if (sysinfo(&info) == 0) {
    const uint64_t up_us = static_cast<uint64_t>(info.uptime) * kUsPerSec;
    boot_us = now_us > up_us ? now_us - up_us : 0;
  }
  // With a known boot time the wall clock cancels out, leaving the uptime plus the constant; if
  // sysinfo fails, boot_us is 0 and wall time remains.
  return now_us - boot_us + 11644473600000000ULL;
}

// Adding a timestamp to this offset gives wall-clock microseconds since 1900; later changes of the
// wall clock do not move it.
uint64_t NtpOffsetUs() {
  // Thread-safe one-time anchor.
  static const uint64_t offset =
      WallClockUs() - MORVIK_dsp_get_timestamp() + kNtpEpochOffsetSec * kUsPerSec;
  return offset;
}

}  // namespace

extern "C" {

uint32_t MORVIK_get_time_in_ms(void) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  // The 64-bit product stays exact; only the final cast wraps, about every 49.7 days.
  return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000ULL +
                               static_cast<uint64_t>(tv.tv_usec) / 1000ULL);
}

uint64_t MORVIK_dsp_get_timestamp(void) {
  timespec ts{};
  if (MORVIK_dsp_ios10_or_later() == 1 && clock_gettime(CLOCK_MONOTONIC, &ts) == 0) {
    return static_cast<uint64_t>(ts.tv_sec) * kUsPerSec + static_cast<uint64_t>(ts.tv_nsec) / 1000ULL;
  }
  return BootRelativeUs();
}

uint64_t MORVIK_dsp_get_timestamp_usec(void) { return MORVIK_dsp_get_timestamp(); }
uint64_t MORVIK_dsp_get_timestamp_msec(void) { return MORVIK_dsp_get_timestamp() / 1000ULL; }
uint64_t MORVIK_dsp_tick_count(void) { return MORVIK_dsp_get_timestamp() / 1000ULL; }
uint64_t MORVIK_dsp_get_timestamp_sec(void) { return MORVIK_dsp_get_timestamp() / kUsPerSec; }
uint64_t MORVIK_dsp_utc_time_msec(void) { return WallClockUs(); }

uint64_t MORVIK_dsp_ntp_time(void) {
  const uint64_t t = MORVIK_dsp_get_timestamp();
  const uint32_t seconds = static_cast<uint32_t>(t / kUsPerSec + kNtpEpochOffsetSec);
  const double part = static_cast<double>(t % kUsPerSec) / 1000000.0;
  // Half a second gives 2147483648. The largest part, 0.999999, gives 4294963001, so rounding
  // cannot overflow 32 bits.
  const uint32_t fraction = static_cast<uint32_t>(part * 4294967296.0 + 0.5);
  return (static_cast<uint64_t>(fraction) << 32) | seconds;
}

uint64_t MORVIK_dsp_ntp_time_in_ms(void) {
  const uint64_t t = MORVIK_dsp_get_timestamp();
  const uint32_t seconds = static_cast<uint32_t>(t / kUsPerSec + kNtpEpochOffsetSec);
  const double part = static_cast<double>(t % kUsPerSec) / 1000000.0;
  // A remainder of 999600 us rounds to 1000 ms, which the addition carries into the next second.
  return static_cast<uint64_t>(seconds) * 1000ULL + static_cast<uint64_t>(part * 1000.0 + 0.5);
}

uint64_t MORVIK_dsp_ntp_time_to_ms(uint64_t ntp) {
  const uint64_t seconds = ntp & 0xFFFFFFFFULL;
  const double fraction = static_cast<double>(ntp >> 32);
  // The divisor is 2^32 / 1000, so a fraction of 2147483648 becomes 500 ms.
  return seconds * 1000ULL + static_cast<uint64_t>(fraction / 4294967.296 + 0.5);
}

uint64_t MORVIK_dsp_ntp_time_from_us(uint64_t timestamp_us) {
  const uint64_t s = NtpOffsetUs() + timestamp_us;
  const uint64_t low = (s / kUsPerSec) & 0xFFFFFFFFULL;
  // The remainder is below 2^20, so the shift fits in 64 bits; 250000 us gives 1073741824.
  const uint64_t high = (((s % kUsPerSec) << 32) / kUsPerSec) & 0xFFFFFFFFULL;
  return (high << 32) | low;
}

int MORVIK_dsp_ios10_or_later(void) { return 1; }

}  // extern "C"
