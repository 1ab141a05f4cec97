#include "dsp/obra/obra_engine_table.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "dsp/base/adsp_log.h"

namespace {

// The table's callers keep (and free) the init record they pass, whatever
// the answer, while the runtime keeps the record of a context it initialised
// and frees it with the context. Hand the runtime a copy of its own.
int32_t RuntimeInitialize(OBRAInitParam_* param, void** context) {
  if (param == nullptr) return MORVIK_OBRAInitialize(nullptr, context);
  auto* copy = static_cast<OBRAInitParam_*>(std::calloc(1, sizeof(OBRAInitParam_)));
  if (copy == nullptr) return OBRAERRORCODE_INTERNAL;
  *copy = *param;
  copy->device_param = nullptr;
  // Only the CPU form (one thread count) is ever built by this library.
  if (param->device_type == 0 && param->device_param != nullptr) {
    auto* threads = static_cast<int32_t*>(std::malloc(sizeof(int32_t)));
    if (threads == nullptr) {
      std::free(copy);
      return OBRAERRORCODE_INTERNAL;
    }
    *threads = *static_cast<const int32_t*>(param->device_param);
    copy->device_param = threads;
  }
  const int32_t ret = MORVIK_OBRAInitialize(copy, context);
  if (ret != OBRAERRORCODE_SUCCESS) MORVIK_obra_free_init_param(copy);
  return ret;
}

// The table speaks float buffers written in place: creation asks the engine
// for exactly that (data type 1 on both sides, in-place 1).
int32_t RuntimeCreate(void* context, const OBRAModelEngineParam_* param, void** engine) {
  if (param == nullptr) return MORVIK_OBRAModelEngineCreate(context, nullptr, engine);
  OBRAModelEngineParam_ floats = *param;
  floats.inplace = 1;
  floats.input_data_type = 1;
  floats.output_data_type = 1;
  return MORVIK_OBRAModelEngineCreate(context, &floats, engine);
}

// The engine's entry point takes untyped buffer pointers; the suppressors
// always hand it float buffers (input and output data type 1).
int32_t RuntimeDoProcess(void* engine, float* const* inputs, float* const* outputs) {
  return MORVIK_OBRAModelEngineDoProcess(engine, reinterpret_cast<void* const*>(inputs),
                                         reinterpret_cast<void* const*>(outputs));
}

const MORVIK_OBRAEngineTable kDefaultTable = {
    MORVIK_OBRAIsSupportModelRunningMode,
    MORVIK_OBRAGetInitParam4CPU,
    RuntimeInitialize,
    MORVIK_OBRAUninitialize,
    RuntimeCreate,
    MORVIK_OBRAModelEngineGetBlobDimension,
    RuntimeDoProcess,
    MORVIK_OBRAModelEngineClearCalcCache,
    MORVIK_OBRAModelEngineDestroy,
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
