/*
 * Discards the reported error event: the empty body uses no argument.
 */
#include "telemetry/data_report_api.h"

void reportEvt40003(const char*, uint32_t, const char*, int, const char*, const char*, int, uint64_t) {}
