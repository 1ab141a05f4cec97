/*
 * Turns weight arrays into dense, GRU and LSTM layer objects and steps them one frame at a time.
 * An open call allocates a zeroed object, fills the common head with run function, kind and sizes,
 * then copies or dequantises the weights into float buffers the layer owns. A run call hands those
 * buffers to the vector kernels and applies the activations defined here. In the recurrent layers
 * the caller's `out` array carries the state between frames, so it has to stay untouched from one
 * run to the next, while the LSTM cell lives in the object. The kind in the head later selects the
 * matching close.
 */
#include "dsp/neural/nn_layer.h"

#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <cstring>

#include "dsp/base/adsp_log.h"
#include "dsp/kernels/vector_kernels.h"

namespace {

// The head has to stay the first member: open returns its address, and run and close cast that
// pointer back to the whole object. The GRU and LSTM records depend on the same layout.
struct DenseLayer {
  MORVIK_layer head;
  int32_t activation;
  int32_t quant_bits;
  float scale;
  float* W;  // out × in
  float* b;  // out
};

struct GruLayer {
  MORVIK_layer head;
  int32_t quant_bits;
  float scale;
  // Squashes the candidate state. Open fails when the activation code maps to no function, so run
  // uses it without a check.
  MORVIK_ulma_activation_fn candidate;
  float* Wx;  // 3 × out × in (z, r, h)
  float* b;   // 3 × out
  float* Wh;  // 3 × out × out
  // Gate results, `out` floats each, overwritten on every run; keeping them here spares run an
  // allocation.
  float* z;
  float* r;
  float* state;  // the new state before it is copied out
};

struct LstmLayer {
  MORVIK_layer head;
  int32_t quant_bits;
  float scale;
  float* Wx;  // 4 × out × in (i, f, g, o)
  float* Wh;  // 4 × out × out
  float* b;   // 4 × out
  float* i;
  float* f;
  float* o;
  float* g;
  // Cell state: zero after open, then carried from one run to the next.
  float* c;
};

// A count of zero or less still asks for one float, so a null result means that the allocation
// failed. The zero fill matters too: absent weights and the first LSTM cell state rely on it.
float* NewFloats(int64_t count) {
  return static_cast<float*>(std::calloc(static_cast<size_t>(count > 0 ? count : 1), sizeof(float)));
}

// Copies float32 values or dequantises int8 values by `scale`.
float* TakeWeights(const void* src, int64_t count, int32_t data_type, float scale) {
  float* dst = NewFloats(count);
  // A null source leaves the array at zero, so a layer opened without biases runs as if they were
  // all 0.
  if (dst == nullptr || src == nullptr) return dst;
  if (data_type == MORVIK_WEIGHT_INT8) {
    const int8_t* q = static_cast<const int8_t*>(src);
    for (int64_t k = 0; k < count; ++k) dst[k] = static_cast<float>(q[k]) * scale;
  } else {
    std::memcpy(dst, src, static_cast<size_t>(count) * sizeof(float));
  }
  return dst;
}

// The weight of one quantisation step, 1 / 2^quant_bits: 7 bits give 1/128, so an int8 value of 64
// becomes 0.5.
float ScaleOf(int32_t quant_bits) {
  return static_cast<float>(1.0 / std::pow(2.0, static_cast<double>(quant_bits)));
}

// Null means no function: the dense layer then leaves its sums linear, while the GRU refuses to
// open.
MORVIK_ulma_activation_fn ActivationOf(int32_t code) {
  switch (code) {
    case MORVIK_ACTN_SIGMOID: return MORVIK_sigmoid;
    case MORVIK_ACTN_TANH: return MORVIK_tansig;
    case MORVIK_ACTN_RELU: return MORVIK_relu;
    default: return nullptr;
  }
}

}  // namespace

extern "C" {

// Equals tanh(x). For a very negative x the exponential grows without limit and the quotient goes
// to 0, so the result settles at -1.
float MORVIK_tansig(float x) {
  return static_cast<float>(2.0 / (1.0 + std::exp(-2.0 * static_cast<double>(x))) - 1.0);
}

// Rests on the identity 1 / (1 + e^(-x)) = 0.5 tanh(x / 2) + 0.5; x = 0 gives exactly 0.5.
float MORVIK_sigmoid(float x) {
  const float t = MORVIK_tansig(0.5f * x);
  return static_cast<float>(0.5 * static_cast<double>(t) + 0.5);
}

float MORVIK_relu(float x) { return x > 0.0f ? x : 0.0f; }

// Sums over all n values on each call, so a full distribution takes n calls. Double holds e^v up
// to about v = 709, where float would overflow near 88.
float MORVIK_softmax(const float* v, int32_t n, int32_t k) {
  double sum = 0.0;
  for (int32_t i = 0; i < n; ++i) sum += std::exp(static_cast<double>(v[i]));
  return static_cast<float>(std::exp(static_cast<double>(v[k])) / sum);
}

float MORVIK_hardlim(float x) { return x >= 0.0f ? 1.0f : 0.0f; }
float MORVIK_hardlims(float x) { return x >= 0.0f ? 1.0f : -1.0f; }

int32_t MORVIK_compet(float* v, int32_t n) {
  if (v == nullptr || n < 1) return 0;
  int32_t best = 0;
  for (int32_t i = 1; i < n; ++i) {
    // The strict comparison keeps the earlier index on a tie: {0.2, 0.7, 0.7} returns 1 and
    // becomes {0, 1, 0}.
    if (v[i] > v[best]) best = i;
  }
  for (int32_t i = 0; i < n; ++i) v[i] = (i == best) ? 1.0f : 0.0f;
  return best;
}

// ---- dense ----

MORVIK_layer* MORVIK_layer_dense_open(const MORVIK_layer_param* p) {
  auto* l = static_cast<DenseLayer*>(std::calloc(1, sizeof(DenseLayer)));
  if (l == nullptr) return nullptr;
  l->head = {MORVIK_layer_dense_run, MORVIK_LAYER_DENSE, p->in, p->out};
  l->activation = p->activation;
  l->quant_bits = p->quant_bits;
  l->scale = ScaleOf(p->quant_bits);
  // One factor is widened first, so the product is formed in 64 bits and can't overflow int32.
  l->W = TakeWeights(p->Wx, static_cast<int64_t>(p->out) * p->in, p->data_type, l->scale);
  l->b = TakeWeights(p->b, p->out, p->data_type, l->scale);
  if (l->W == nullptr || l->b == nullptr) {
    // Close copes with a half-built object: calloc left the pointers not yet set at null, and free
    // accepts null.
    MORVIK_layer_dense_close(&l->head);
    return nullptr;
  }
  return &l->head;
}

void MORVIK_layer_dense_close(MORVIK_layer* layer) {
  auto* l = reinterpret_cast<DenseLayer*>(layer);
  if (l == nullptr) return;
  std::free(l->W);
  std::free(l->b);
  std::free(l);
}

void MORVIK_layer_dense_run(MORVIK_layer* layer, const float* in, float* out) {
  auto* l = reinterpret_cast<DenseLayer*>(layer);
  const int32_t n = l->head.out;
  MORVIK_ulma_dense_flt32(l->W, l->b, in, n, l->head.in, out);
  MORVIK_ulma_activation_fn act = ActivationOf(l->activation);
  if (act == nullptr) return;
  for (int32_t o = 0; o < n; ++o) out[o] = act(out[o]);
}

// ---- GRU ----

MORVIK_layer* MORVIK_layer_gru_open(const MORVIK_layer_param* p) {
  auto* l = static_cast<GruLayer*>(std::calloc(1, sizeof(GruLayer)));
  if (l == nullptr) return nullptr;
  l->head = {MORVIK_layer_gru_run, MORVIK_LAYER_GRU, p->in, p->out};
  l->quant_bits = p->quant_bits;
  l->scale = ScaleOf(p->quant_bits);
  l->candidate = ActivationOf(p->activation);
  const int64_t out = p->out;
  l->Wx = TakeWeights(p->Wx, 3 * out * p->in, p->data_type, l->scale);
  l->b = TakeWeights(p->b, 3 * out, p->data_type, l->scale);
  l->Wh = TakeWeights(p->Wh, 3 * out * out, p->data_type, l->scale);
  l->z = NewFloats(out);
  l->r = NewFloats(out);
  l->state = NewFloats(out);
  if (l->candidate == nullptr || l->Wx == nullptr || l->b == nullptr || l->Wh == nullptr ||
      l->z == nullptr || l->r == nullptr || l->state == nullptr) {
    MORVIK_layer_gru_close(&l->head);
    return nullptr;
  }
  return &l->head;
}

void MORVIK_layer_gru_close(MORVIK_layer* layer) {
  auto* l = reinterpret_cast<GruLayer*>(layer);
  if (l == nullptr) return;
  std::free(l->Wx);
  std::free(l->b);
  std::free(l->Wh);
  std::free(l->z);
  std::free(l->r);
  std::free(l->state);
  std::free(l);
}

void MORVIK_layer_gru_run(MORVIK_layer* layer, const float* in, float* out) {
  auto* l = reinterpret_cast<GruLayer*>(layer);
  const int32_t n = l->head.out;
  const int32_t m = l->head.in;
  // Sizes of one gate's block. With in = 3 and out = 2, wx is 6 and wh is 4, so the r block starts
  // at Wx + 6, Wh + 4 and b + 2, and the candidate block at Wx + 12, Wh + 8 and b + 4.
  const int64_t wx = static_cast<int64_t>(n) * m;
  const int64_t wh = static_cast<int64_t>(n) * n;
  MORVIK_ulma_rnn_gate_flt32(l->Wx, l->Wh, l->b, in, out, n, m, l->z);
  for (int32_t j = 0; j < n; ++j) l->z[j] = MORVIK_sigmoid(l->z[j]);
  MORVIK_ulma_rnn_gate_flt32(l->Wx + wx, l->Wh + wh, l->b + n, in, out, n, m, l->r);
  for (int32_t j = 0; j < n; ++j) l->r[j] = MORVIK_sigmoid(l->r[j]);
  // Needs both gates already squashed to 0..1. The result goes to `state`, because `out` still
  // holds the previous state that this step reads.
  MORVIK_ulma_gru_o_gate_flt32(l->Wx + 2 * wx, l->Wh + 2 * wh, l->b + 2 * n, in, out, l->r, l->z,
                               n, m, l->state, l->candidate);
  std::memcpy(out, l->state, sizeof(float) * static_cast<size_t>(n));
}

// ---- LSTM ----

MORVIK_layer* MORVIK_layer_lstm_open(const MORVIK_layer_param* p) {
  auto* l = static_cast<LstmLayer*>(std::calloc(1, sizeof(LstmLayer)));
  if (l == nullptr) return nullptr;
  l->head = {MORVIK_layer_lstm_run, MORVIK_LAYER_LSTM, p->in, p->out};
  // The activation code in `p` isn't used: run has sigmoid gates and tansig for the candidate and
  // the output.
  l->quant_bits = p->quant_bits;
  l->scale = ScaleOf(p->quant_bits);
  const int64_t out = p->out;
  l->Wx = TakeWeights(p->Wx, 4 * out * p->in, p->data_type, l->scale);
  l->Wh = TakeWeights(p->Wh, 4 * out * out, p->data_type, l->scale);
  l->b = TakeWeights(p->b, 4 * out, p->data_type, l->scale);
  l->i = NewFloats(out);
  l->f = NewFloats(out);
  l->o = NewFloats(out);
  l->g = NewFloats(out);
  l->c = NewFloats(out);
  if (l->Wx == nullptr || l->Wh == nullptr || l->b == nullptr || l->i == nullptr ||
      l->f == nullptr || l->o == nullptr || l->g == nullptr || l->c == nullptr) {
    MORVIK_layer_lstm_close(&l->head);
    return nullptr;
  }
  return &l->head;
}

void MORVIK_layer_lstm_close(MORVIK_layer* layer) {
  auto* l = reinterpret_cast<LstmLayer*>(layer);
  if (l == nullptr) return;
  for (float* p : {l->Wx, l->Wh, l->b, l->i, l->f, l->o, l->g, l->c}) std::free(p);
  std::free(l);
}

void MORVIK_layer_lstm_run(MORVIK_layer* layer, const float* in, float* out) {
  auto* l = reinterpret_cast<LstmLayer*>(layer);
  const int32_t n = l->head.out;
  const int32_t m = l->head.in;
  const int64_t wx = static_cast<int64_t>(n) * m;
  const int64_t wh = static_cast<int64_t>(n) * n;
  // This order must match the weight blocks i, f, g, o; it differs from the order of the fields in
  // the record.
  float* gates[4] = {l->i, l->f, l->g, l->o};
  // All four sums are finished before the next loop writes `out`, since each one reads the
  // previous output from it.
  for (int g = 0; g < 4; ++g) {
    MORVIK_ulma_rnn_gate_flt32(l->Wx + g * wx, l->Wh + g * wh, l->b + static_cast<int64_t>(g) * n,
                               in, out, n, m, gates[g]);
  }
  for (int32_t j = 0; j < n; ++j) {
    const float ig = MORVIK_sigmoid(l->i[j]);
    const float fg = MORVIK_sigmoid(l->f[j]);
    const float gg = MORVIK_tansig(l->g[j]);
    const float og = MORVIK_sigmoid(l->o[j]);
    // Keeps part of the old cell and adds the gated candidate: fg = 0.5, c = 2, ig = 1 and gg =
    // 0.25 give 1.25. The output below uses this new value.
    l->c[j] = fg * l->c[j] + ig * gg;
    out[j] = og * MORVIK_tansig(l->c[j]);
  }
}

// ---- dispatch ----

MORVIK_layer* MORVIK_layer_open(int32_t kind, const MORVIK_layer_param* param) {
  // The open functions for each kind read `param` without a check, so null has to stop here.
  if (param == nullptr) return nullptr;
  switch (kind) {
    case MORVIK_LAYER_DENSE: return MORVIK_layer_dense_open(param);
    case MORVIK_LAYER_LSTM: return MORVIK_layer_lstm_open(param);
    case MORVIK_LAYER_GRU: return MORVIK_layer_gru_open(param);
    default:
      MORVIK_adsp_log_write(__FILE__, __LINE__, 4, 0, "Wrong layer type %d\n", kind);
      return nullptr;
  }
}

void MORVIK_layer_close(MORVIK_layer* layer) {
  if (layer == nullptr) return;
  // The kind decides which record the pointer is cast to, so it must stay as open set it; a wrong
  // one would free the wrong fields.
  switch (layer->kind) {
    case MORVIK_LAYER_DENSE: MORVIK_layer_dense_close(layer); break;
    case MORVIK_LAYER_LSTM: MORVIK_layer_lstm_close(layer); break;
    case MORVIK_LAYER_GRU: MORVIK_layer_gru_close(layer); break;
    default: MORVIK_adsp_log_write(__FILE__, __LINE__, 4, 0, "Wrong layer type %d\n", layer->kind);
  }
}

}  // extern "C"
