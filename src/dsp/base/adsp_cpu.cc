/*
 * Decides once per process whether the four-lane vector kernels may be used, and points the kernel
 * function pointers at them. The machine name from uname is matched by prefix and suffix to a row
 * of a fixed device table, and the row's feature bits give the flag; on Linux a probe of the host
 * can add it. CpuClass caches the result, which the query functions and MORVIK_ulma_asm_init
 * share. The kernel pointers keep their initial values until MORVIK_ulma_asm_init has run.
 */
#include "dsp/base/adsp_cpu.h"

#include <sys/utsname.h>

#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <cstring>
#include <mutex>

#include "dsp/base/adsp_log.h"
#include "dsp/kernels/vector_kernels.h"

namespace {

// These values index kDevices, so a new row must go into both lists at the same position.
enum Row {
  kDefault,
  kIPhone1_1, kIPhone1_2, kIPhone2_1, kIPhone3, kIPhone4, kIPhone5a, kIPhone5b, kIPhone6,
  kIPhone7_1, kIPhone7_2, kIPhone8_1, kIPhone8_2, kIPhone8_3, kIPhone9a, kIPhone9b, kIPhone10a,
  kIPhone10b, kIPhone10c, kIPhone11_2, kIPhone11_4, kIPhone11_8, kIPhoneOther,
  kIPod1_1, kIPod2_1, kIPod3_1, kIPod5_1, kIPodOther,
  kIPad1, kIPad2a, kIPad2b, kIPad3a, kIPad3b, kIPad4a, kIPad4b, kIPad4c, kIPad5a, kIPad5b,
  kSimulator,
  kRowCount
};

constexpr const char* kA12 = "Apple A12 Bionic";
constexpr const char* kArm11 = "Samsung ARM 1176JZ(F)-S";
constexpr const char* kA8Core = "ARM Coretex A8";

// The first column is a code of its own, not the index: kIPhone7_1 is row 9 with code 10, and the
// row after it has code 9.
constexpr MORVIK_CpuDevice kDevices[kRowCount] = {
    {0, 0, 0, 0, "default"},
    {1, 412, 1, 2, kArm11}, {2, 412, 1, 2, kArm11}, {3, 600, 1, 10, kA8Core},
    {4, 800, 1, 10, "Apple A4"}, {5, 800, 2, 10, "Apple A5"}, {6, 1300, 2, 10, "Apple A6"},
    {7, 1300, 2, 10, "Apple A6"}, {8, 1300, 2, 24, "Apple A7"}, {10, 1300, 2, 24, "Apple A8"},
    {9, 1300, 2, 24, "Apple A8"}, {11, 1850, 2, 24, "Apple A9"}, {12, 1850, 2, 24, "Apple A9"},
    {13, 1850, 2, 24, "Apple A9"}, {14, 2340, 4, 24, "Apple A10 Fusion"},
    {15, 2340, 4, 24, "Apple A10 Fusion"}, {16, 2390, 6, 24, "Apple A11 Bionic"},
    {17, 2390, 6, 24, "Apple A11 Bionic"}, {18, 2390, 6, 24, "Apple A11 Bionic"},
    {19, 2490, 8, 24, kA12}, {20, 2490, 8, 24, kA12}, {21, 2490, 8, 24, kA12},
    {49, 2490, 8, 24, kA12},
    {50, 412, 1, 2, kArm11}, {51, 533, 1, 2, kArm11}, {52, 600, 1, 10, kA8Core},
    {54, 800, 2, 10, "Apple A5"}, {53, 800, 1, 10, "Apple A4"},
    {100, 800, 1, 10, "Apple A4"}, {101, 800, 2, 10, "Apple A5"}, {102, 1000, 2, 10, "Apple A5"},
    {103, 1000, 2, 10, "Apple A5X"}, {104, 1400, 2, 10, "Apple A6X"}, {105, 1400, 2, 24, "Apple A7"},
    {106, 1200, 2, 24, "Apple A7"}, {107, 1300, 2, 24, "Apple A7"}, {108, 1500, 2, 24, "Apple A8X"},
    {109, 1500, 2, 24, "Apple A8"},
    {500, 0, 0, 0, "Simulator"},
};

// One suffix rule: the text after the prefix equals `suffix`, or (contains)
// holds it anywhere.
struct Rule {
  const char* suffix;
  bool contains;
  Row row;
};

constexpr Rule kIPhoneRules[] = {
    {"1,1", false, kIPhone1_1}, {"1,2", false, kIPhone1_2}, {"2,1", false, kIPhone2_1},
    {"3,", true, kIPhone3}, {"4,", true, kIPhone4},
    {"5,1", false, kIPhone5a}, {"5,2", false, kIPhone5a},
    {"5,3", false, kIPhone5b}, {"5,4", false, kIPhone5b},
    {"6,1", false, kIPhone6}, {"6,2", false, kIPhone6},
    {"7,1", false, kIPhone7_1}, {"7,2", false, kIPhone7_2},
    {"8,1", false, kIPhone8_1}, {"8,2", false, kIPhone8_2},
    {"8,3", false, kIPhone8_3}, {"8,4", false, kIPhone8_3},
    {"9,1", false, kIPhone9a}, {"9,3", false, kIPhone9a},
    {"9,2", false, kIPhone9b}, {"9,4", false, kIPhone9b},
    {"10,1", false, kIPhone10a}, {"10,4", false, kIPhone10a},
    {"10,2", false, kIPhone10b}, {"10,5", false, kIPhone10b},
    {"10,3", false, kIPhone10c}, {"10,6", false, kIPhone10c},
    {"11,2", false, kIPhone11_2}, {"11,4", false, kIPhone11_4}, {"11,6", false, kIPhone11_4},
    {"11,8", false, kIPhone11_8},
};

constexpr Rule kIPodRules[] = {
    {"1,1", false, kIPod1_1}, {"2,1", false, kIPod2_1}, {"3,1", false, kIPod3_1},
    {"5,1", false, kIPod5_1},
};

constexpr Rule kIPadRules[] = {
    {"1,", false, kIPad1},
    {"2,1", false, kIPad2a}, {"2,2", false, kIPad2a}, {"2,3", false, kIPad2a}, {"2,4", false, kIPad2a},
    {"2,5", false, kIPad2b}, {"2,6", false, kIPad2b}, {"2,7", false, kIPad2b},
    {"3,1", false, kIPad3a}, {"3,2", false, kIPad3a}, {"3,3", false, kIPad3a},
    {"3,4", false, kIPad3b}, {"3,5", false, kIPad3b}, {"3,6", false, kIPad3b},
    {"4,1", false, kIPad4a}, {"4,2", false, kIPad4a}, {"4,3", false, kIPad4a},
    {"4,4", false, kIPad4b}, {"4,5", false, kIPad4b}, {"4,6", false, kIPad4b},
    {"4,7", false, kIPad4c}, {"4,8", false, kIPad4c},
    {"5,3", false, kIPad5a}, {"5,4", false, kIPad5a},
    {"5,1", false, kIPad5b}, {"5,2", false, kIPad5b},
};

template <size_t N>
Row MatchRules(const char* rest, const Rule (&rules)[N], Row otherwise) {
  // Rules are tried in table order and the first hit wins, so order matters once two rules can
  // match the same text. "iPhone12,1" matches none and gets kIPhoneOther, code 49.
  for (const Rule& rule : rules) {
    const bool hit = rule.contains ? std::strstr(rest, rule.suffix) != nullptr
                                   : std::strcmp(rest, rule.suffix) == 0;
    if (hit) return rule.row;
  }
  return otherwise;
}

bool StartsWith(const char* text, const char* prefix, const char** rest) {
  const size_t n = std::strlen(prefix);
  if (std::strncmp(text, prefix, n) != 0) return false;
  *rest = text + n;
  return true;
}

// Names that fit no prefix and are not simulator names, such as "aarch64", end in kDefault, whose
// feature bits are zero.
Row MatchModel(const char* model) {
  const char* rest = nullptr;
  if (StartsWith(model, "iPhone", &rest)) return MatchRules(rest, kIPhoneRules, kIPhoneOther);
  if (StartsWith(model, "iPod", &rest)) return MatchRules(rest, kIPodRules, kIPodOther);
  if (StartsWith(model, "iPad", &rest)) return MatchRules(rest, kIPadRules, kDefault);
  if (std::strcmp(model, "i386") == 0 || std::strcmp(model, "x86_64") == 0) return kSimulator;
  return kDefault;
}

// The device table knows only phones and tablets. A Linux arm64 machine with
// Advanced SIMD runs the four-lane kernels as the devices with NEON do, and
// so does an x86-64 build, whose baseline SSE2 holds the four lanes (the
// table's "x86_64" row stays the simulator's, without the flag).
bool HostRunsFourLanes(const char* model) {
#if defined(__aarch64__) && defined(__linux__)
  if (std::strcmp(model, "aarch64") != 0 && std::strcmp(model, "arm64") != 0) return false;
  // The machine name shows only the architecture; the kernel's capability bits tell whether
  // Advanced SIMD is really available.
  return (getauxval(AT_HWCAP) & HWCAP_ASIMD) != 0;
#elif defined(__x86_64__) && defined(__SSE2__) && defined(__linux__)
  return std::strcmp(model, "x86_64") == 0;
#else
  (void)model;
  return false;
#endif
}

struct CpuClassState {
  uint32_t device_code = 0;
  uint64_t flags = 0;
  const MORVIK_CpuDevice* row = &kDevices[kDefault];
  char model[1024] = {};
};

const CpuClassState& CpuClass() {
  // Thread-safe one-time decision; later calls read memory only.
  static const CpuClassState state = [] {
    CpuClassState s;
    utsname name{};
    if (uname(&name) == 0) {
      const size_t len = std::strlen(name.machine);
      // The buffer starts zeroed and a name of at most 1023 characters is copied, so the text
      // stays terminated. If uname fails or the name is too long, model remains empty and is
      // looked up as "i386".
      if (len >= 1 && len <= sizeof(s.model) - 1) std::memcpy(s.model, name.machine, len);
    }
    s.flags = MORVIK_ulma_cpu_class_of_model(s.model, &s.row);
    s.device_code = s.row->code;
    // Only these two rows may gain the flag from the host probe; for a recognised device the table
    // has the last word.
    if ((s.row == &kDevices[kDefault] || s.row == &kDevices[kSimulator]) &&
        HostRunsFourLanes(s.model)) {
      s.flags |= MORVIK_CPU_FLAG_NEON;
    }
    return s;
  }();
  return state;
}

}  // namespace

extern "C" {

uint64_t MORVIK_ulma_cpu_class_of_model(const char* model, const MORVIK_CpuDevice** row) {
  // A pure table lookup that leaves the cached state alone. "iPhone10,3" gives kIPhone10c, code
  // 18. The row handed back is static, so the caller never frees it.
  const char* text = (model == nullptr || model[0] == '\0') ? "i386" : model;
  const MORVIK_CpuDevice* device = &kDevices[MatchModel(text)];
  if (row != nullptr) *row = device;
  // The table's feature bit is translated into a separate flag constant. The host probe is not
  // consulted, so for "x86_64" this can return 0 while MORVIK_ulma_check_cpu reports the flag.
  return (device->features & MORVIK_CPU_FEATURE_NEON) != 0 ? MORVIK_CPU_FLAG_NEON : 0;
}

uint64_t MORVIK_ulma_check_cpu(void) { return CpuClass().flags; }

const MORVIK_CpuDevice* MORVIK_ulma_cpu_device(void) { return CpuClass().row; }

void MORVIK_ulma_asm_init(void) {
  static std::once_flag once;
  // Threads that arrive during the first call wait until all the pointers are set; later calls
  // change nothing.
  std::call_once(once, [] {
    // The flag stands for four-lane support rather than for ARM alone, so an x86-64 Linux build
    // with SSE2 also takes the kernels with the neon suffix.
    if ((MORVIK_ulma_check_cpu() & MORVIK_CPU_FLAG_NEON) != 0) {
      MORVIK_vector_energy = MORVIK_vector_energy_neon;
      MORVIK_fir_conv_cpx = MORVIK_fir_conv_cpx_neon;
      MORVIK_mul_conj = MORVIK_mul_conj_neon;
      MORVIK_ulma_dense_flt32 = MORVIK_ulma_dense_flt32_neon;
      MORVIK_ulma_rnn_gate_flt32 = MORVIK_ulma_rnn_gate_flt32_neon;
      MORVIK_ulma_gru_o_gate_flt32 = MORVIK_ulma_gru_o_gate_flt32_neon;
      MORVIK_ulma_vector_xor_popcnt = MORVIK_ulma_vector_xor_popcnt_neon;
      MORVIK_ulma_calc_min_bits = MORVIK_ulma_calc_min_bits_neon;
      MORVIK_ADSP_LOG("NEON");
    } else {
      MORVIK_ADSP_LOG("NO NEON");
    }
  });
}

}  // extern "C"
