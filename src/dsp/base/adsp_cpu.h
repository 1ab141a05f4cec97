// CPU class of the signal-processing library and the one-time kernel choice.
// Decided once per process: call MORVIK_ulma_asm_init (the engine opens do)
// before several threads use the kernel slots.
#pragma once

#include <cstdint>

extern "C" {

// Bit of the CPU flags word that allows the four-lane (NEON) kernels. No other
// bit is ever set.
#define MORVIK_CPU_FLAG_NEON (1ULL << 21)

// One row of the device table. Only feature bit 8 (NEON) is consulted.
typedef struct MORVIK_CpuDevice {
  uint32_t code;
  uint32_t mhz;
  uint32_t cores;
  uint32_t features;
  const char* name;
} MORVIK_CpuDevice;

#define MORVIK_CPU_FEATURE_NEON 8u

// The CPU flags word (bit 21 = NEON). The first call reads the machine name
// (uname's machine on Linux) and matches it against the device table.
uint64_t MORVIK_ulma_check_cpu(void);

// Points the kernel slots at the four-lane versions when the flags word allows
// it, otherwise leaves the portable ones; logs "NEON" or "NO NEON". Once per
// process.
void MORVIK_ulma_asm_init(void);

// The device table lookup for one model text (empty or null counts as "i386").
// Returns the flags word that model gives and the matched row. Pure; used by
// MORVIK_ulma_check_cpu and by tests that inject a model.
uint64_t MORVIK_ulma_cpu_class_of_model(const char* model, const MORVIK_CpuDevice** row);

// The row chosen by MORVIK_ulma_check_cpu (checks first when needed).
const MORVIK_CpuDevice* MORVIK_ulma_cpu_device(void);

}  // extern "C"
