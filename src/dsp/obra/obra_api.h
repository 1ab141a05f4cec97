// Public C interface of the inference runtime: the records and codes that
// cross it and the entry points that need neither a context nor an engine.
// It sits here, below the runtime, because the signal-processing library
// calls the runtime too; the functions are defined in src/nn/runtime/.
// Every function may be called from any thread; none throws. The log
// function is process-wide and is installed under the runtime's log mutex.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
namespace obra {
class OBRAModelDesc;
}  // namespace obra
typedef obra::OBRAModelDesc* OBRAModelDescPtr;
extern "C" {
#else
typedef void* OBRAModelDescPtr;
#endif

// Result codes of every runtime operation.
typedef enum OBRAErrorCode_ {
  OBRAERRORCODE_INTERNAL = -1,          // internal failure
  OBRAERRORCODE_SUCCESS = 0,            //
  OBRAERRORCODE_INVALID_PARAM = 2,      // invalid argument or state
  OBRAERRORCODE_NOT_SUPPORTED = 3,      // not supported
  OBRAERRORCODE_ALREADY_INITED = 4,     // the context is already initialised
  OBRAERRORCODE_NOT_INITED = 5,         // no resource manager or no task queue
  OBRAERRORCODE_NO_DATA = 6,            // no data or no scratch tensor
  OBRAERRORCODE_NO_PRODUCER = 7,        // no producer for a blob
  OBRAERRORCODE_PARSE_FAILED = 8,       // unreadable description line or entry
  OBRAERRORCODE_FILE_FAILED = 9,        // file cannot be opened or deciphered
  OBRAERRORCODE_QUANT_TABLE_FAILED = 12,  // quantisation table cannot be opened
  OBRAERRORCODE_DATA_NOT_READY = 13,    // an output holds no valid data (warning)
  OBRAERRORCODE_ILLEGAL_HANDLE = 14,    // not a live handle of the expected kind
} OBRAErrorCode_;

// Selects the family of layer implementations and the device.
typedef enum OBRARunningMode_ {
  OBRARUNNINGMODE_INT8_DEFAULT = -2,  // 16 with NEON, else 14
  OBRARUNNINGMODE_DEFAULT = -1,       // 1 with NEON, else 0
  OBRARUNNINGMODE_CPU = 0,            // single-precision reference layers
  OBRARUNNINGMODE_NEON = 1,           // single-precision vectorised layers
  OBRARUNNINGMODE_AVX2 = 2,
  OBRARUNNINGMODE_TRT = 10,
  OBRARUNNINGMODE_INT8 = 14,       // 8-bit layers on the CPU
  OBRARUNNINGMODE_INT8_AVX2 = 15,
  OBRARUNNINGMODE_INT8_NEON = 16,  // 8-bit vectorised layers
  OBRARUNNINGMODE_DEVICE_INT8 = 17,
  OBRARUNNINGMODE_NEON_ONLY = 18,
  OBRARUNNINGMODE_MAX = 18,  // anything above is invalid
} OBRARunningMode_;

// Kinds of handle the handle monitor records.
typedef enum OBRAHandleType_ {
  OBRAHANDLETYPE_CONTEXT = 0,
  OBRAHANDLETYPE_MODEL_ENGINE = 1,
} OBRAHandleType_;

// Given to the context's initialisation. Allocated with the C allocator;
// `device_param` for device kind 0 points to a separately allocated int32
// holding the intra-layer CPU thread count.
typedef struct OBRAInitParam_ {
  int32_t device_type;          // 0 CPU, 1 CUDA, 2 OpenCL, 3..5 other back ends
  int32_t parallel_task_count;  // task-queue workers; 0 runs on the caller
  void* device_param;
} OBRAInitParam_;

// One blob's shape as the interface orders it: n, c, h, w.
typedef struct OBRABlobDimension_ {
  int32_t n;
  int32_t c;
  int32_t h;
  int32_t w;
} OBRABlobDimension_;

// Given to model-engine creation; texts and arrays are copied by the runtime.
typedef struct OBRAModelEngineParam_ {
  int32_t training_tool;            // 0 is taken as 2; 4 and above refused
  const char* model_path;           // .param, .json or .en description
  const char* weight_path;          // .bin weights
  const char* quant_table_path;     // 8-bit modes only
  bool int8_weights;                // the weight file holds 8-bit weights
  const char** input_blob_names;    // order of the input buffers
  int32_t input_blob_count;
  const char** output_blob_names;   // order of the output buffers
  int32_t output_blob_count;
  int32_t inplace;                  // 1 allows in-place layers
  const OBRABlobDimension_* input_dims;  // one per input blob
  int32_t running_mode;             // OBRARunningMode_
  int32_t input_data_type;          // 1 float, 3 signed 8-bit
  int32_t output_data_type;
  OBRAModelDescPtr model_desc;      // in-memory description, taken over
  const char* model_name;           // empty: the description's file name
  void* extra_param;                // released with free() by the engine
} OBRAModelEngineParam_;

// Log callback: (level 0 debug .. 3 error, the library name "OBRA", the
// finished line, an unconsumed copy of the logging call's arguments). The
// line is already formatted text: a host copies it as text and never uses
// it as a format. Called under the log mutex, so it never runs twice at once;
// it must not log through the runtime again.
typedef void (*MORVIK_OBRALogFunc)(int level, const char* tag, const char* line, va_list args);

// "1.0.<revision>"; the buffer is the library's and the same on every call.
const char* MORVIK_OBRAGetVersion(void);

// Whether `mode` can run here. Returns 2 (outputs untouched) for a mode above
// 18, else 0 with *supported 0/1 and *reason 1 when not supported.
int32_t MORVIK_OBRAIsSupportModelRunningModeDetails(int32_t mode, int32_t* supported,
                                                    int32_t* reason);
int32_t MORVIK_OBRAIsSupportModelRunningMode(int32_t mode, int32_t* supported);

// Allocates {device 0, one parallel task, pointer to a new int32 holding
// `thread_count`} with the C allocator; returns 0 (2 for a null `out`).
int32_t MORVIK_OBRAGetInitParam4CPU(int32_t thread_count, OBRAInitParam_** out);

// Installs the log callback (null: lines go to standard output). Returns 0.
int32_t MORVIK_OBRASetLogFunc(MORVIK_OBRALogFunc func);

// The runtime's log line for callers outside the runtime (tag, source file,
// line and function as given).
void MORVIK_OBRALog(int level, const char* tag, const char* file, int line, const char* function,
                    const char* format, ...) __attribute__((format(printf, 6, 7)));

// --- Contexts and model engines ---------------------------------------------
// Caller contract: pass in-place 1 and input and output data type 1 (type 0
// is refused with 3); give dimensions in the order n, c, h, w ({1, 1, 1, L}
// for one audio frame); size every output buffer from
// MORVIK_OBRAModelEngineGetBlobDimension, since the interface cannot check a
// buffer's size. Buffers are passed in the order of the blob names given at
// creation. A context and its engines are driven from one thread at a time;
// all engines must be destroyed before their context is uninitialised.

// Registers the layers (first call only), creates and initialises a context
// from `param`, which the context keeps and frees at MORVIK_OBRAUninitialize.
// On failure *context is null and the caller still owns `param`.
int32_t MORVIK_OBRAInitialize(OBRAInitParam_* param, void** context);
// 14 for anything but a live context (null included); on failure the context
// stays alive and may be passed again.
int32_t MORVIK_OBRAUninitialize(void* context);
// Copies every text and array of `param`. Returns the engine in *engine even
// with a non-zero code (the caller destroys it); mode 11 gives 0 and null.
int32_t MORVIK_OBRAModelEngineCreate(void* context, const OBRAModelEngineParam_* param,
                                     void** engine);
// One inference; null engine 14, an engine whose model did not load 2.
int32_t MORVIK_OBRAModelEngineDoProcess(void* engine, void* const* inputs, void* const* outputs);
// For an output name, fills *dim (n, c, h, w); any other name leaves it as is.
int32_t MORVIK_OBRAModelEngineGetBlobDimension(void* engine, const char* blob,
                                               OBRABlobDimension_* dim);
// Resets the state the engine's net carries between inferences.
int32_t MORVIK_OBRAModelEngineClearCalcCache(void* engine);
// Sends the engine's usage report and destroys it; 14 for anything but a
// live engine.
int32_t MORVIK_OBRAModelEngineDestroy(void* engine);

#ifdef __cplusplus
}  // extern "C"
#endif
