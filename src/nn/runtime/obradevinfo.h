// Device probes that decide which running modes this machine supports. All
// static; any thread. The vectorised layer classes are written for a portable
// vector header, so NEON counts as present everywhere and AVX2 never does.
#pragma once

#include <cstdint>
#include <string>

namespace obra {

// Why a Direct3D device cannot be used (never asked for on this system).
enum OBRAUnsupportedCode_ : int32_t {
  OBRAUNSUPPORTEDCODE_NONE = 0,
  OBRAUNSUPPORTEDCODE_PLATFORM = 1,
};

class OBRADevInfo {
 public:
  static bool IsSupportNEON();
  // The first call logs "not support AVX !!!" and "not support AVX2 !!!".
  static bool IsSupportAVX2();
  static bool IsSupportCuda() { return false; }
  static bool IsSupportOpenCL() { return false; }
  static bool IsSupportOpenGL() { return false; }
  static bool IsSupportMetal() { return false; }
  static bool IsSupportOpenvino() { return false; }
  static bool IsSupportD3D(OBRAUnsupportedCode_* code);
  // The machine name the kernel reports, "unknown_cpu" when it cannot.
  static std::string GetCpuInfoString();

  // Test seam: makes IsSupportNEON answer `supported` (true restores).
  static void SetNEONSupportForTesting(bool supported);
};

}  // namespace obra
