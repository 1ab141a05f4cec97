// The library's small recurrent network: one "vrqe" model file (text header,
// one text line per layer, a marker line, raw little-endian weights) loaded
// into a graph of dense, GRU and LSTM layers whose buffers are wired once at
// open. Run evaluates the whole graph once per frame in float32 and keeps
// the recurrent state inside the network; it never allocates.
//
// Threading: a network is driven by one thread at a time; open and close may
// run on any thread. Malformed files (any inconsistency in the header, the
// layer lines, their wiring or a short weight block) make open return null
// with "error: Incorrect model file"; widths and layer counts are bounded
// before anything is allocated.
#pragma once

#include <cstdint>
#include <cstdio>

#include "dsp/neural/nn_layer.h"

extern "C" {

// Bounds on what a model file may ask for.
#define MORVIK_NN_MAX_LAYERS 64
#define MORVIK_NN_MAX_WIDTH 4096
#define MORVIK_NN_MAX_INPUTS 8

typedef struct MORVIK_layer_desc {
  int32_t kind;
  int32_t in;
  int32_t out;
  int32_t activation;
} MORVIK_layer_desc;

typedef struct MORVIK_nn_copy {
  const float* src;
  float* dst;
  int32_t bytes;
} MORVIK_nn_copy;

typedef struct MORVIK_ulma_nn {
  int32_t num_layers;
  int32_t quant_bits;
  int32_t weight_kind;  // 0 float32, 1 int8, 2 int16
  int32_t input_by_ref;
  int32_t output_by_ref;
  MORVIK_layer_desc* desc;  // num_layers
  MORVIK_layer** layers;    // num_layers
  float** outputs;          // where layer L writes
  float** inputs;           // where layer L reads; entry 0 takes the network input
  float** owned;            // per layer: its own input buffer ("alloc"), else null
  MORVIK_nn_copy** copies;  // per layer: its copy records
  int32_t* copy_count;
} MORVIK_ulma_nn;

// Null for a null path, an unreadable or malformed file, or no memory.
MORVIK_ulma_nn* MORVIK_ulma_nn_open(const char* path);
// `input` holds layer 1's in width, `output` the last layer's out width. A
// network whose output is by reference keeps its recurrent state in `output`:
// pass the same array every time. Null net: nothing.
void MORVIK_ulma_nn_run(MORVIK_ulma_nn* net, const float* input, float* output);
// Null accepted; safe on a partly built network.
void MORVIK_ulma_nn_close(MORVIK_ulma_nn* net);

// Input width of layer 1 and output width of the last layer (0 for null).
int32_t MORVIK_ulma_nn_input_width(const MORVIK_ulma_nn* net);
int32_t MORVIK_ulma_nn_output_width(const MORVIK_ulma_nn* net);

// Internal steps, exposed for tests.
FILE* MORVIK_check_parames(const char* path);
// 1 valid header, 0 invalid (magic, quant_bits, a missing or bad num_layers,
// end of file inside the header).
int32_t MORVIK_read_vrqe_desc(FILE* stream, MORVIK_ulma_nn* net);
// Splits one layer line; 1 when it had at least 7 tokens. `inputs` and
// `copies` receive tokens 2 and 7 (each at most `token_size` bytes with the
// terminator), `alloc` whether token 6 begins with "alloc".
int32_t MORVIK_parae_layer(const char* line, MORVIK_layer_desc* desc, char* inputs, char* copies,
                           int32_t token_size, int32_t* alloc);

}  // extern "C"
