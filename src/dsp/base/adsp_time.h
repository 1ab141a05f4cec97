// Clocks and NTP conversions of the signal-processing library. Any thread; the
// NTP anchor and the system-version answer are fixed on first use.
#pragma once

#include <cstdint>

extern "C" {

// Wall-clock milliseconds (seconds × 1000 + microseconds / 1000), modulo 2^32.
uint32_t MORVIK_get_time_in_ms(void);

// Monotonic timestamp in microseconds; only differences within one process
// are meaningful.
uint64_t MORVIK_dsp_get_timestamp(void);
uint64_t MORVIK_dsp_get_timestamp_usec(void);
// The timestamp / 1000.
uint64_t MORVIK_dsp_get_timestamp_msec(void);
uint64_t MORVIK_dsp_tick_count(void);
// The timestamp / 1,000,000.
uint64_t MORVIK_dsp_get_timestamp_sec(void);
// Wall-clock time in MICROseconds since 1970 (despite the name).
uint64_t MORVIK_dsp_utc_time_msec(void);

// The timestamp as a 64-bit NTP value: seconds since 1900 in the low 32 bits,
// the fraction (units of 2^-32 s) in the high 32 bits.
uint64_t MORVIK_dsp_ntp_time(void);
// The timestamp as NTP milliseconds.
uint64_t MORVIK_dsp_ntp_time_in_ms(void);
// An NTP value (layout as above) in milliseconds.
uint64_t MORVIK_dsp_ntp_time_to_ms(uint64_t ntp);
// A timestamp in microseconds as an NTP value anchored to the wall clock; the
// anchor is taken on the first call and kept for the process.
uint64_t MORVIK_dsp_ntp_time_from_us(uint64_t timestamp_us);

// 1 when the platform is new enough for the monotonic clock. Always 1 here:
// this build behaves as the newest platform.
int MORVIK_dsp_ios10_or_later(void);

}  // extern "C"
