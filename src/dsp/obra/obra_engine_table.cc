#include "dsp/obra/obra_engine_table.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "dsp/base/adsp_log.h"

namespace {

// A context token for the default table: the runtime's contexts have no C
// entry points yet, and nothing can be created on this one.
int g_unavailable_context;

int32_t UnavailableInitialize(OBRAInitParam_*, void** context) {
  if (context == nullptr) return OBRAERRORCODE_INVALID_PARAM;
  *context = &g_unavailable_context;
  return OBRAERRORCODE_SUCCESS;
}

int32_t UnavailableUninitialize(void* context) {
  if (context == nullptr) return OBRAERRORCODE_INVALID_PARAM;
  return context == &g_unavailable_context ? OBRAERRORCODE_SUCCESS : OBRAERRORCODE_ILLEGAL_HANDLE;
}

int32_t UnavailableCreate(void*, const OBRAModelEngineParam_*, void** engine) {
  if (engine != nullptr) *engine = nullptr;
  MORVIK_ADSP_LOG("inference runtime: model engines are not available in this build");
  return OBRAERRORCODE_NOT_SUPPORTED;
}

int32_t UnavailableDimension(void*, const char*, OBRABlobDimension_*) {
  return OBRAERRORCODE_NOT_SUPPORTED;
}

int32_t UnavailableProcess(void*, float* const*, float* const*) { return OBRAERRORCODE_NOT_SUPPORTED; }
int32_t UnavailableEngineOp(void*) { return OBRAERRORCODE_ILLEGAL_HANDLE; }

const MORVIK_OBRAEngineTable kDefaultTable = {
    MORVIK_OBRAIsSupportModelRunningMode,
    MORVIK_OBRAGetInitParam4CPU,
    UnavailableInitialize,
    UnavailableUninitialize,
    UnavailableCreate,
    UnavailableDimension,
    UnavailableProcess,
    UnavailableEngineOp,
    UnavailableEngineOp,
    MORVIK_OBRAGetVersion,
    MORVIK_OBRASetLogFunc,
};

std::atomic<const MORVIK_OBRAEngineTable*> g_table{&kDefaultTable};

std::mutex g_bridge_mutex;
int g_bridge_users = 0;

}  // namespace

extern "C" {

const MORVIK_OBRAEngineTable* MORVIK_obra_engine_table(void) {
  return g_table.load(std::memory_order_acquire);
}

void MORVIK_obra_set_engine_table(const MORVIK_OBRAEngineTable* table) {
  g_table.store(table != nullptr ? table : &kDefaultTable, std::memory_order_release);
}

const MORVIK_OBRAEngineTable* MORVIK_obra_default_engine_table(void) { return &kDefaultTable; }

void MORVIK_obra_free_init_param(OBRAInitParam_* param) {
  if (param == nullptr) return;
  std::free(param->device_param);
  std::free(param);
}

void OBRALogFuncULMA2(int level, const char* /*tag*/, const char* line, va_list /*args*/) {
  if (level < 1 || level > 3 || line == nullptr) return;
  char text[513];
  std::snprintf(text, sizeof(text), "%s", line);
  MORVIK_obra_log_write("obra", __LINE__, level, 0, "%s", text);
}

void MORVIK_obra_log_bridge_acquire(void) {
  std::lock_guard<std::mutex> lock(g_bridge_mutex);
  if (g_bridge_users++ == 0) MORVIK_obra_engine_table()->set_log_func(OBRALogFuncULMA2);
}

void MORVIK_obra_log_bridge_release(void) {
  std::lock_guard<std::mutex> lock(g_bridge_mutex);
  if (g_bridge_users == 0) return;
  if (--g_bridge_users == 0) MORVIK_obra_engine_table()->set_log_func(nullptr);
}

}  // extern "C"
