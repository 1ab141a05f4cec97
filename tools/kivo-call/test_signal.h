// The default microphone signal of kivo-call: a seeded melody of short
// notes (pitch and length drawn per note), so it never repeats within a
// call and cross-correlation finds one clear delay. Main thread only.
#pragma once

#include <cstdint>
#include <string>

namespace kivocall {

// Writes `seconds` of the melody as a 16 kHz mono 16-bit WAV. False when
// the file cannot be written.
bool WriteTestSignalWav(const std::string& path, uint32_t seconds, uint32_t seed);

}  // namespace kivocall
