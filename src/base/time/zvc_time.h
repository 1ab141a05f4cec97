// The clocks of the whole system: monotonic milliseconds for intervals and
// time-outs, wall-clock UTC milliseconds, a media PTS that keeps growing
// across quick restarts of the app, and the mapping of PTS to the server
// clock fixed at room entry. Every function may be called from any thread.
#ifndef KIVO_BASE_TIME_ZVC_TIME_H_
#define KIVO_BASE_TIME_ZVC_TIME_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int64_t zvf_getnstickcount(void);               // steady clock, ns
uint64_t zvf_gettickcount(void);                // steady clock, ms
uint64_t zvf_getutctick(void);                  // wall clock, ms since the epoch
uint64_t zvf_gettickspan(uint64_t since);       // zvf_gettickcount() - since (wraps)

// Records the app start tick once; later calls change nothing.
void zvf_init_appstarttime(void);
// `tick` relative to the app start tick; unchanged (and one error line per
// process) when the start was not recorded or lies after `tick`.
uint64_t zvf_gettickcount_appstart(uint64_t tick);

// Media PTS in ms. The first call of a process fixes its start from the
// persisted pair of the previous run (100 when that run began 10 hours or
// more ago, or when the continued value would reach 45 days).
uint64_t zvf_generatePTS_ms(void);

// Fixes the server time `ntp_ms` against the current PTS; only the first
// call of a process counts.
void zvf_initNtpTs(uint64_t ntp_ms);
uint64_t zvf_convertToNtpTs(uint64_t pts);
uint32_t zvf_diffFromTheBeginOfNTPSyncDay(uint32_t pts);
// The server-derived time when it is within 10 minutes of the wall clock,
// else the wall clock.
uint64_t zvf_getReportTs(void);
// Local midnight of the day of `utc_ms`, in ms since the epoch.
uint64_t zvf_ntpSyncPoint(uint64_t utc_ms);

#ifdef __cplusplus
}  // extern "C"

namespace zvmorvik {

// The persisted start of the previous run's PTS: "__TS_CONFIG_KEY__" and
// "__UTC_CONFIG_KEY__" in the standard user defaults; 0 for a missing key.
void getTSAndUTC(uint64_t& ts, uint64_t& utc);
void saveTSAndUTC(uint64_t ts, uint64_t utc);
// The first PTS of a run persists its start on a background queue; this
// waits until a save queued so far is written.
void WaitForTSAndUTCSave();

}  // namespace zvmorvik
#endif  // __cplusplus

#endif  // KIVO_BASE_TIME_ZVC_TIME_H_
