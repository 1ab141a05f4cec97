// The runtime's C entry points that need neither a context nor an engine.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "dsp/obra/obra_api.h"
#include "nn/runtime/obradevinfo.h"
#include "nn/runtime/obralog.h"

#ifndef MORVIK_OBRA_VERSION_COMMIT
// Stands in the version string unless the build defines a commit, giving "1.0.local".
#define MORVIK_OBRA_VERSION_COMMIT "local"
#endif

namespace {

constexpr const char* kTag = "obracommon";
constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 0;

char g_version[1024];
std::once_flag g_version_once;

}  // namespace

extern "C" {

const char* MORVIK_OBRAGetVersion(void) {
  // Formats once even when threads race here, so the returned static buffer does not change under
  // a caller that kept the pointer.
  std::call_once(g_version_once, [] {
    std::snprintf(g_version, sizeof(g_version), "%d.%d.%s", kVersionMajor, kVersionMinor,
                  MORVIK_OBRA_VERSION_COMMIT);
  });
  OBRA_LOGI(kTag, "OBRA version %d.%d.%s", kVersionMajor, kVersionMinor,
            MORVIK_OBRA_VERSION_COMMIT);
  return g_version;
}

int32_t MORVIK_OBRAIsSupportModelRunningModeDetails(int32_t mode, int32_t* supported,
                                                    int32_t* reason) {
  // Only the upper bound is refused. Negative modes go on to the switch, where the default modes
  // are accepted and unknown ones reported as unsupported. Neither output is written on a refusal.
  if (mode > OBRARUNNINGMODE_MAX) return OBRAERRORCODE_INVALID_PARAM;
  if (supported == nullptr || reason == nullptr) {
    OBRA_LOGE(kTag, "null output for running mode %d", mode);
    return OBRAERRORCODE_INVALID_PARAM;
  }
  *supported = 0;
  *reason = 0;
  switch (mode) {
    case OBRARUNNINGMODE_CPU:
    case OBRARUNNINGMODE_INT8:
    case OBRARUNNINGMODE_DEFAULT:
    case OBRARUNNINGMODE_INT8_DEFAULT:
      *supported = 1;
      return OBRAERRORCODE_SUCCESS;
    case OBRARUNNINGMODE_NEON:
    case OBRARUNNINGMODE_INT8_NEON:
    case OBRARUNNINGMODE_NEON_ONLY:
      *supported = obra::OBRADevInfo::IsSupportNEON() ? 1 : 0;
      break;
    case OBRARUNNINGMODE_AVX2:
    case OBRARUNNINGMODE_INT8_AVX2:
      *supported = obra::OBRADevInfo::IsSupportAVX2() ? 1 : 0;
      break;
    default:
      // Device modes 3..13 and 17: no device back end exists here; modes
      // below -2 are no mode at all.
      break;
  }
  // An unsupported mode is still a successful query: the answer is in the outputs, not in the
  // return code.
  if (*supported == 0) *reason = 1;
  return OBRAERRORCODE_SUCCESS;
}

int32_t MORVIK_OBRAIsSupportModelRunningMode(int32_t mode, int32_t* supported) {
  int32_t reason = 0;
  // A null `supported` is caught by the detailed query, so it needs no check here.
  return MORVIK_OBRAIsSupportModelRunningModeDetails(mode, supported, &reason);
}

int32_t MORVIK_OBRAGetInitParam4CPU(int32_t thread_count, OBRAInitParam_** out) {
  if (out == nullptr) {
    OBRA_LOGE(kTag, "null output for the init param");
    return OBRAERRORCODE_INVALID_PARAM;
  }
  // Both blocks must come from the malloc family, because OBRAContext::DestroyInitParam releases
  // the record and its device_param with std::free. calloc also zeroes the fields not set below.
  auto* param = static_cast<OBRAInitParam_*>(std::calloc(1, sizeof(OBRAInitParam_)));
  auto* threads = static_cast<int32_t*>(std::malloc(sizeof(int32_t)));
  if (param == nullptr || threads == nullptr) {
    // Either pointer may be null here, and std::free ignores null, so one path covers both
    // failures.
    std::free(param);
    std::free(threads);
    OBRA_LOGE(kTag, "no memory for the init param");
    return OBRAERRORCODE_INTERNAL;
  }
  *threads = thread_count;
  // Type 0 makes OBRAContext::Initialize choose the manager from CreateOBRARTResourceMgr and tells
  // DestroyInitParam that device_param is one plain block.
  param->device_type = 0;
  param->parallel_task_count = 1;
  param->device_param = threads;
  *out = param;
  return OBRAERRORCODE_SUCCESS;
}

int32_t MORVIK_OBRASetLogFunc(MORVIK_OBRALogFunc func) {
  // The lock keeps this write from racing with other holders of g_log_mutex.
  std::lock_guard<std::mutex> guard(obra::g_log_mutex);
  obra::g_log_func = func;
  return OBRAERRORCODE_SUCCESS;
}

void MORVIK_OBRALog(int level, const char* tag, const char* file, int line, const char* function,
                    const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Hands on the arguments in another order: the format moves up behind the tag, and the function
  // comes before the line.
  obra::OBRALogImplV(tag, format, level, file, function, line, args);
  va_end(args);
}

}  // extern "C"
