// Readers of the status store shared by the status report manager's
// collectors. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace zvmorvik::collectors {

// The value of (id, key) as uint32: an integer is taken as its low 32 bits;
// a double is truncated toward zero and saturated (negative gives 0); a value
// never written reads 0.
uint32_t ReadU32(const std::string& id, int key);

// Figures in kbit/s become bit/s in 32-bit arithmetic, as the report carries them.
inline uint32_t Times1000(uint32_t v) { return v * 1000u; }

// A gateway round trip older than this is stale.
inline constexpr uint64_t kGatewayRttMaxAgeMs = 3000;

}  // namespace zvmorvik::collectors
