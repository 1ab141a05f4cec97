// The event report's entry points used by the online log.
#pragma once

#include <cstdint>

// Reports one error event (command 40003, module 1004), reliable. The event
// report is not wired yet: lines stop here.
void reportEvt40003(const char* userId, uint32_t appId, const char* roomId, int errorCode,
                    const char* errorMsg, const char* moreMsg, int subCode, uint64_t timestampMs);
