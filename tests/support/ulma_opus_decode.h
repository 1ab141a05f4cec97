// Decodes captured ULMA audio packets (as a room member receives them) back
// to PCM, so end-to-end tests can measure what a listener would hear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivo::test {

// ULMA headers parsed away, Opus decoded at 48 kHz mono with the plain
// decoder; packets that do not parse are skipped.
std::vector<int16_t> DecodeUlmaOpusPackets(const std::vector<std::vector<uint8_t>>& packets);

// The strongest frequency of the decoded packets after the decoder's first
// 100 ms, or 0 when fewer than `min_samples` samples were decoded.
double DecodedUlmaOpusFrequency(const std::vector<std::vector<uint8_t>>& packets, size_t min_samples = 24000);

}  // namespace kivo::test
