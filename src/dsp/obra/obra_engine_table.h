// The inference-runtime entry points the library's LSTM suppressor and clap
// detector call, reached through one replaceable table so that tests can
// program the runtime's answers. The default table is the runtime's own C
// entry points.
//
// Threading: the table pointer is read atomically by every open and run;
// replace it only while no suppressor is open (tests do so in SetUp/TearDown).
#pragma once

#include <cstdint>

#include "dsp/obra/obra_log.h"

extern "C" {

typedef struct MORVIK_OBRAEngineTable {
  int32_t (*is_support_running_mode)(int32_t mode, int32_t* supported);
  int32_t (*get_init_param_4cpu)(int32_t thread_count, OBRAInitParam_** out);
  // Never takes the record: the caller frees it after the call.
  int32_t (*initialize)(OBRAInitParam_* param, void** context);
  int32_t (*uninitialize)(void* context);
  // Engines take and give float buffers, written in place.
  int32_t (*engine_create)(void* context, const OBRAModelEngineParam_* param, void** engine);
  int32_t (*get_blob_dimension)(void* engine, const char* blob, OBRABlobDimension_* dim);
  // One float buffer per input and per output blob, in the order given at creation.
  int32_t (*do_process)(void* engine, float* const* inputs, float* const* outputs);
  int32_t (*clear_calc_cache)(void* engine);
  int32_t (*destroy)(void* engine);
  const char* (*get_version)(void);
  int32_t (*set_log_func)(MORVIK_OBRALogFunc func);
} MORVIK_OBRAEngineTable;

// The table in use (never null).
const MORVIK_OBRAEngineTable* MORVIK_obra_engine_table(void);
// Installs `table` (kept by pointer; it must outlive its use); null restores
// the default.
void MORVIK_obra_set_engine_table(const MORVIK_OBRAEngineTable* table);
// The default table.
const MORVIK_OBRAEngineTable* MORVIK_obra_default_engine_table(void);

// Frees what `get_init_param_4cpu` allocated.
void MORVIK_obra_free_init_param(OBRAInitParam_* param);

// The log bridge the suppressors install into the runtime: levels 1..3 go to
// the library's relay (file tag "obra"), at most 512 characters; others are
// dropped.
void OBRALogFuncULMA2(int level, const char* tag, const char* line, va_list args);
// Counted installation of the bridge: the first acquire installs it, the
// last release removes it, so closing one suppressor keeps the others' lines.
void MORVIK_obra_log_bridge_acquire(void);
void MORVIK_obra_log_bridge_release(void);

}  // extern "C"
