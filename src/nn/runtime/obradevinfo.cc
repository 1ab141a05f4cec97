/*
 * Answers questions about the CPU and platform. The NEON answer is a process-wide atomic that
 * tests can flip, the AVX answers stay false, and the CPU text comes from uname.
 */
#include "nn/runtime/obradevinfo.h"

#include <sys/utsname.h>

#include <atomic>

#include "nn/runtime/obralog.h"

namespace obra {

namespace {

constexpr const char* kTag = "obra.OBRADevInfo";

std::atomic<bool> g_neon_supported{true};

// Flags of the AVX probe: whether it still has to be checked, and its answer.
std::atomic<bool> g_check_avx{true};
std::atomic<bool> g_check_avx2{true};
// Nothing writes these two, so plain bools can be read from several threads.
bool g_avx_supported = false;
bool g_avx2_supported = false;

}  // namespace

bool OBRADevInfo::IsSupportNEON() { return g_neon_supported.load(std::memory_order_relaxed); }

void OBRADevInfo::SetNEONSupportForTesting(bool supported) {
  g_neon_supported.store(supported, std::memory_order_relaxed);
}

bool OBRADevInfo::IsSupportAVX2() {
  // exchange hands true to a single caller, so each error line is logged once per process even
  // when threads race.
  if (g_check_avx.exchange(false)) {
    if (!g_avx_supported) OBRA_LOGE(kTag, "not support AVX !!!");
  }
  if (g_check_avx2.exchange(false)) {
    if (!g_avx2_supported) OBRA_LOGE(kTag, "not support AVX2 !!!");
  }
  return g_avx_supported && g_avx2_supported;
}

bool OBRADevInfo::IsSupportD3D(OBRAUnsupportedCode_* code) {
  if (code != nullptr) *code = OBRAUNSUPPORTEDCODE_PLATFORM;
  return false;
}

std::string OBRADevInfo::GetCpuInfoString() {
  utsname name{};
  if (uname(&name) != 0 || name.machine[0] == '\0') return "unknown_cpu";
  return name.machine;
}

}  // namespace obra
