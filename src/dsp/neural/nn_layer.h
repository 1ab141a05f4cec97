// Layers of the library's small recurrent runtime (dense, GRU, LSTM) and the
// activations they use. A layer is made once from its weights (int8 weights
// are dequantised to float32 here) and then run once per frame without
// allocation. One thread per layer; the activations are pure functions.
#pragma once

#include <cstdint>

extern "C" {

// Layer kinds as the model file names them.
enum { MORVIK_LAYER_NONE = 0, MORVIK_LAYER_DENSE = 1, MORVIK_LAYER_LSTM = 2, MORVIK_LAYER_GRU = 3 };
// Activation codes.
enum {
  MORVIK_ACTN_NONE = 0,
  MORVIK_ACTN_PURELIN = 1,
  MORVIK_ACTN_SIGMOID = 2,
  MORVIK_ACTN_TANH = 3,
  MORVIK_ACTN_RELU = 4
};
// Weight kinds of a model file.
enum { MORVIK_WEIGHT_FLT32 = 0, MORVIK_WEIGHT_INT8 = 1, MORVIK_WEIGHT_INT16 = 2 };

typedef struct MORVIK_layer MORVIK_layer;
typedef void (*MORVIK_layer_run_fn)(MORVIK_layer* layer, const float* in, float* out);

// Common head of every layer object.
struct MORVIK_layer {
  MORVIK_layer_run_fn run;
  int32_t kind;
  int32_t in;
  int32_t out;
};

// Weights as read from the file, already in runtime layout (int8 matrices
// transposed, LSTM biases summed). `data_type` says whether the arrays hold
// float32 (0) or int8 (1) values; the layer copies or dequantises them.
typedef struct MORVIK_layer_param {
  int32_t in;
  int32_t out;
  const void* Wx;  // dense: W (out × in); GRU 3 × out × in; LSTM 4 × out × in
  const void* Wh;  // GRU 3 × out × out; LSTM 4 × out × out; dense unused
  const void* b;   // dense out; GRU 3 × out; LSTM 4 × out
  int32_t activation;
  int32_t quant_bits;
  int32_t data_type;
} MORVIK_layer_param;

// Dispatch by kind (1 dense, 2 LSTM, 3 GRU); another kind logs
// "Wrong layer type %d\n" and gives null (open) or does nothing (close).
MORVIK_layer* MORVIK_layer_open(int32_t kind, const MORVIK_layer_param* param);
void MORVIK_layer_close(MORVIK_layer* layer);

MORVIK_layer* MORVIK_layer_dense_open(const MORVIK_layer_param* param);
MORVIK_layer* MORVIK_layer_gru_open(const MORVIK_layer_param* param);
MORVIK_layer* MORVIK_layer_lstm_open(const MORVIK_layer_param* param);
void MORVIK_layer_dense_close(MORVIK_layer* layer);
void MORVIK_layer_gru_close(MORVIK_layer* layer);
void MORVIK_layer_lstm_close(MORVIK_layer* layer);
// y = act(W x + b).
void MORVIK_layer_dense_run(MORVIK_layer* layer, const float* in, float* out);
// `out` holds the previous state and receives the new one.
void MORVIK_layer_gru_run(MORVIK_layer* layer, const float* in, float* out);
// `out` holds the previous output and receives the new one; the cell stays inside.
void MORVIK_layer_lstm_run(MORVIK_layer* layer, const float* in, float* out);

// Activations (intermediate arithmetic in double).
float MORVIK_tansig(float x);   // 2 / (1 + e^(−2x)) − 1
float MORVIK_sigmoid(float x);  // 0.5 tansig(0.5 x) + 0.5
float MORVIK_relu(float x);     // x above 0, else +0
// e^v[k] / Σ_{i<n} e^v[i] (no shift by the maximum).
float MORVIK_softmax(const float* v, int32_t n, int32_t k);
float MORVIK_hardlim(float x);   // 1 for x ≥ 0, else 0
float MORVIK_hardlims(float x);  // 1 for x ≥ 0, else −1
// Winner takes all in place: the first strictly largest element becomes 1,
// the others 0; returns its index. For n < 2: v[0] = 1 and 0.
int32_t MORVIK_compet(float* v, int32_t n);

}  // extern "C"
