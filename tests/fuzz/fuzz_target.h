// One fuzz target: an entry function over one input that must never crash
// and that checks a property of what the parser made of it (FUZZ_CHECK).
// The same entry is the libFuzzer program's LLVMFuzzerTestOneInput (built
// with KIVO_FUZZ_LIBFUZZER) and, in the normal build, a replay test over the
// target's committed corpus. An entry must be deterministic for its input:
// no network, no real time, no state kept from one input to the next that
// changes a result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kivo::fuzz {

using Entry = int (*)(const uint8_t* data, size_t size);

// Replay build: records `entry` under `name` (called during static
// initialisation by KIVO_FUZZ_TARGET).
bool Register(const char* name, Entry entry);

struct Target {
  std::string name;
  Entry entry;
};
const std::vector<Target>& Targets();

// Names the input being replayed, for the report of a failed check.
void SetCurrentInput(const std::string& name);

// Reports a broken property with the input's name and aborts, which both
// libFuzzer and the replay test count as a finding.
[[noreturn]] void Fail(const char* file, int line, const char* what);

}  // namespace kivo::fuzz

#define FUZZ_CHECK(cond)                                            \
  do {                                                              \
    if (!(cond)) ::kivo::fuzz::Fail(__FILE__, __LINE__, #cond);     \
  } while (0)

#ifdef KIVO_FUZZ_LIBFUZZER
#define KIVO_FUZZ_TARGET(name)                                                  \
  static int KivoFuzzEntry_##name(const uint8_t* data, size_t size);             \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {      \
    return KivoFuzzEntry_##name(data, size);                                     \
  }                                                                              \
  static int KivoFuzzEntry_##name(const uint8_t* data, size_t size)
#else
#define KIVO_FUZZ_TARGET(name)                                                  \
  static int KivoFuzzEntry_##name(const uint8_t* data, size_t size);             \
  [[maybe_unused]] static const bool kivo_fuzz_registered_##name =              \
      ::kivo::fuzz::Register(#name, KivoFuzzEntry_##name);                      \
  static int KivoFuzzEntry_##name(const uint8_t* data, size_t size)
#endif
