/*
 * Loads a layered network from a model file, runs it on float arrays and frees it. Opening reads a
 * text header, then the layer lines, then the binary weights: LoadModelParams turns the lines into
 * buffers and copy records, and AddLayer builds the layers from their weight blocks in the same
 * order. A layer can write its output straight into the input buffer of a later layer; further
 * readers get it through copy records. A run changes these shared buffers and pointers, so one net
 * serves one run at a time.
 */
#include "dsp/neural/ulma_nn.h"

#include <cstdlib>
#include <cstring>

#include "dsp/base/adsp_cpu.h"
#include "dsp/base/adsp_log.h"

namespace {

constexpr int kLineSize = 256;
// Tokens are cut out of a single line, so a buffer as long as the line buffer holds any of them
// whole.
constexpr int kTokenSize = kLineSize;

bool StartsWith(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// The decimal value after the first ':' of a header line (0 without one).
int32_t HeaderValue(const char* line) {
  const char* colon = std::strchr(line, ':');
  return colon == nullptr ? 0 : std::atoi(colon + 1);
}

// A count of zero still allocates one element, so a null result means there was no memory and
// callers need no case for empty blocks.
void* Zeroed(int64_t count, size_t size) {
  return std::calloc(static_cast<size_t>(count > 0 ? count : 1), size);
}

// Splits `token` at '|' into at most `max` pieces; returns the count, or -1
// when there are more.
int SplitPieces(char* token, char** pieces, int max) {
  // The pieces point into token, which strtok_r cuts up in place, so they live only as long as it
  // does. Empty pieces vanish: "a||b" gives two.
  int count = 0;
  char* save = nullptr;
  for (char* p = strtok_r(token, "|", &save); p != nullptr; p = strtok_r(nullptr, "|", &save)) {
    if (count == max) return -1;
    pieces[count++] = p;
  }
  return count;
}

// The source number after the last underscore of an input piece, or -1 when
// there is no underscore or no plain decimal after it.
int32_t SourceOf(const char* piece) {
  const char* underscore = std::strrchr(piece, '_');
  if (underscore == nullptr || underscore[1] == '\0') return -1;
  int64_t value = 0;
  for (const char* c = underscore + 1; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return -1;
    value = value * 10 + (*c - '0');
    // Checked after each digit, so a long digit string is refused before value can overflow.
    if (value > MORVIK_NN_MAX_LAYERS) return -1;
  }
  return static_cast<int32_t>(value);
}

bool ReadExact(FILE* f, void* dst, int64_t bytes) {
  // An empty block counts as read and leaves the file position alone.
  if (bytes <= 0) return true;
  return std::fread(dst, 1, static_cast<size_t>(bytes), f) == static_cast<size_t>(bytes);
}

// Bytes of the weight blocks of one layer in the file.
int64_t LayerBytes(const MORVIK_layer_desc& d, int32_t weight_kind) {
  // Must agree with what AddLayer reads. With in = 2 and out = 3, a dense layer has 6 + 3 = 9
  // values, a GRU 18 + 27 + 9 = 54 and an LSTM 24 + 36 + 24 = 84, the last 24 being two bias sets
  // of 12.
  const int64_t in = d.in;
  const int64_t out = d.out;
  int64_t values = 0;
  switch (d.kind) {
    case MORVIK_LAYER_DENSE: values = out * in + out; break;
    case MORVIK_LAYER_GRU: values = 3 * out * in + 3 * out * out + 3 * out; break;
    case MORVIK_LAYER_LSTM: values = 4 * out * in + 4 * out * out + 8 * out; break;
    default: return -1;
  }
  return values * (weight_kind == MORVIK_WEIGHT_INT8 ? 1 : 4);
}

// Reads one layer's weights in file order, brings them into runtime layout and
// builds the layer. Null on a short read, int16 weights or no memory.
MORVIK_layer* AddLayer(MORVIK_ulma_nn* net, const MORVIK_layer_desc* d, FILE* f) {
  if (f == nullptr || net->weight_kind == MORVIK_WEIGHT_INT16) return nullptr;
  const bool q8 = net->weight_kind == MORVIK_WEIGHT_INT8;
  const size_t elem = q8 ? 1 : sizeof(float);
  const int64_t in = d->in;
  const int64_t out = d->out;
  int64_t gates = 0;
  switch (d->kind) {
    case MORVIK_LAYER_DENSE: gates = 1; break;
    case MORVIK_LAYER_GRU: gates = 3; break;
    case MORVIK_LAYER_LSTM: gates = 4; break;
    default: return nullptr;
  }
  // The matrices of all gates lie one after another, so they are handled as one matrix of gates *
  // out rows.
  const int64_t nx = gates * out * in;
  const int64_t nh = d->kind == MORVIK_LAYER_DENSE ? 0 : gates * out * out;
  const int64_t nb = gates * out;
  // Blocks that a kind does not use still get a small buffer, so a null in any of the five means
  // no memory.
  auto* wx = static_cast<uint8_t*>(Zeroed(nx, elem));
  auto* wh = static_cast<uint8_t*>(Zeroed(nh, elem));
  auto* b = static_cast<uint8_t*>(Zeroed(nb, elem));
  auto* b2 = static_cast<uint8_t*>(Zeroed(d->kind == MORVIK_LAYER_LSTM ? nb : 0, elem));
  // Holds one int8 matrix as stored in the file, and is sized for the larger one because both pass
  // through it in turn.
  auto* tmp = static_cast<int8_t*>(Zeroed(q8 ? (nx > nh ? nx : nh) : 0, 1));
  MORVIK_layer* layer = nullptr;
  bool ok = wx != nullptr && wh != nullptr && b != nullptr && b2 != nullptr && tmp != nullptr;
  // Float matrices and int8 LSTM matrices are already stored row by unit and are read straight
  // into place.
  const bool transpose = q8 && d->kind != MORVIK_LAYER_LSTM;
  // Int8 dense and GRU matrices are stored one row per input (or state
  // element) holding that element's weights to every unit of every gate.
  auto read_matrix = [&](uint8_t* dst, int64_t cols) {
    const int64_t count = gates * out * cols;
    if (!transpose) return ReadExact(f, dst, count * static_cast<int64_t>(elem));
    if (!ReadExact(f, tmp, count)) return false;
    auto* q = reinterpret_cast<int8_t*>(dst);
    const int64_t units = gates * out;
    for (int64_t i = 0; i < cols; ++i) {
      // For a GRU with in = 2 and out = 1 there are 3 units: the weight of input 1 to unit 0 is
      // read at tmp[1 * 3 + 0] and lands at q[0 * 2 + 1].
      for (int64_t u = 0; u < units; ++u) q[u * cols + i] = tmp[i * units + u];
    }
    return true;
  };
  // The reads follow the file order: input matrix, state matrix, bias, then the second bias of an
  // LSTM. Changing the order would shift every later block.
  if (ok) ok = read_matrix(wx, in);
  if (ok && nh > 0) ok = read_matrix(wh, out);
  if (ok) ok = ReadExact(f, b, nb * static_cast<int64_t>(elem));
  if (ok && d->kind == MORVIK_LAYER_LSTM) {
    ok = ReadExact(f, b2, nb * static_cast<int64_t>(elem));
    if (ok && q8) {
      auto* s = reinterpret_cast<int8_t*>(b);
      auto* t = reinterpret_cast<int8_t*>(b2);
      for (int64_t k = 0; k < nb; ++k) {
        // The two LSTM biases are merged into one, as the layer takes a single bias block. The
        // int8 sum wraps: 100 + 100 becomes -56.
        s[k] = static_cast<int8_t>(static_cast<uint8_t>(static_cast<uint8_t>(s[k]) +
                                                        static_cast<uint8_t>(t[k])));
      }
    } else if (ok) {
      auto* s = reinterpret_cast<float*>(b);
      auto* t = reinterpret_cast<float*>(b2);
      for (int64_t k = 0; k < nb; ++k) s[k] += t[k];
    }
  }
  if (ok) {
    MORVIK_layer_param param{d->in, d->out, wx, nh > 0 ? wh : nullptr, b, d->activation,
                             net->quant_bits, net->weight_kind};
    layer = MORVIK_layer_open(d->kind, &param);
  }
  // The weight buffers are freed whether or not the layer was built, so a layer must not keep the
  // pointers passed in param.
  std::free(wx);
  std::free(wh);
  std::free(b);
  std::free(b2);
  std::free(tmp);
  return layer;
}

// Parses the layer lines up to the weights marker and wires the buffers.
// Every inconsistency is refused here, before any weight is read.
bool LoadModelParams(FILE* f, MORVIK_ulma_nn* net) {
  if (MORVIK_read_vrqe_desc(f, net) == 0) return false;
  const int32_t n = net->num_layers;
  // All tables start zeroed. A null entry means "not bound yet" in the wiring below, and it lets
  // close free a net whose load stopped at any point.
  net->desc = static_cast<MORVIK_layer_desc*>(Zeroed(n, sizeof(MORVIK_layer_desc)));
  net->outputs = static_cast<float**>(Zeroed(n, sizeof(float*)));
  net->inputs = static_cast<float**>(Zeroed(n, sizeof(float*)));
  net->owned = static_cast<float**>(Zeroed(n, sizeof(float*)));
  net->copies = static_cast<MORVIK_nn_copy**>(Zeroed(n, sizeof(MORVIK_nn_copy*)));
  net->copy_count = static_cast<int32_t*>(Zeroed(n, sizeof(int32_t)));
  if (net->desc == nullptr || net->outputs == nullptr || net->inputs == nullptr ||
      net->owned == nullptr || net->copies == nullptr || net->copy_count == nullptr) {
    return false;
  }
  char line[kLineSize];
  char inputs_token[kTokenSize];
  char copies_token[kTokenSize];
  int32_t layer = 0;
  for (;;) {
    if (std::fgets(line, sizeof(line), f) == nullptr) return false;  // no marker
    if (std::strncmp(line, "vrqe weights", 12) == 0) break;
    MORVIK_layer_desc d{};
    int32_t alloc = 0;
    // Lines with fewer than seven tokens, such as blank ones, are skipped and do not count as
    // layers.
    if (MORVIK_parae_layer(line, &d, inputs_token, copies_token, kTokenSize, &alloc) == 0) continue;
    if (layer >= n) return false;  // more layer lines than announced
    if (d.kind == MORVIK_LAYER_NONE || d.in < 1 || d.in > MORVIK_NN_MAX_WIDTH || d.out < 1 ||
        d.out > MORVIK_NN_MAX_WIDTH) {
      return false;
    }
    if (d.kind == MORVIK_LAYER_GRU && d.activation < MORVIK_ACTN_SIGMOID) return false;
    net->desc[layer] = d;
    char* src_pieces[MORVIK_NN_MAX_INPUTS];
    char* flag_pieces[MORVIK_NN_MAX_INPUTS];
    const int sources = SplitPieces(inputs_token, src_pieces, MORVIK_NN_MAX_INPUTS);
    const int wired = SplitPieces(copies_token, flag_pieces, MORVIK_NN_MAX_INPUTS);
    // Flags belong to sources by position, so there can be no more flags than sources. Only
    // sources with a flag are wired and count towards the width.
    if (sources < 1 || wired < 1 || wired > sources) return false;
    int32_t s[MORVIK_NN_MAX_INPUTS];
    bool c[MORVIK_NN_MAX_INPUTS];
    int32_t copy_count = 0;
    int64_t width = 0;
    for (int j = 0; j < sources; ++j) {
      // Source 0 is the network input and source k is the k-th layer counted from 1, so layer
      // index 2 may name 0, 1 or 2.
      s[j] = SourceOf(src_pieces[j]);
      // A layer reads only the network input and layers before it.
      if (s[j] < 0 || s[j] > layer) return false;
    }
    for (int j = 0; j < wired; ++j) {
      c[j] = StartsWith(flag_pieces[j], "copy");
      if (c[j]) ++copy_count;
      width += s[j] == 0 ? net->desc[0].in : net->desc[s[j] - 1].out;
    }
    // Sources of 40 and 24 values need d.in of at least 64. In an allocated buffer that is wider,
    // the tail stays zero.
    if (width > d.in) return false;
    net->copy_count[layer] = copy_count;
    if (copy_count > 0) {
      net->copies[layer] = static_cast<MORVIK_nn_copy*>(Zeroed(copy_count, sizeof(MORVIK_nn_copy)));
      if (net->copies[layer] == nullptr) return false;
    }
    if (alloc == 0) {
      // Only the first layer may read the network input without a buffer.
      if (layer != 0 || copy_count > 0) return false;
      // inputs[0] stays null here. A later layer that reads source 0 can still bind it to a place
      // in its own buffer; otherwise the caller's array is used directly.
      ++layer;
      continue;
    }
    float* buffer = static_cast<float*>(Zeroed(d.in, sizeof(float)));
    if (buffer == nullptr) return false;
    net->owned[layer] = buffer;
    net->inputs[layer] = buffer;
    // o is the place of the current source in the buffer: the sources lie side by side in the
    // order of the line.
    int64_t o = 0;
    int32_t record = 0;
    for (int j = 0; j < wired; ++j) {
      if (s[j] == 0) {
        // When the first layer has no buffer, the first reader of the network input provides the
        // place the input is copied to.
        if (net->inputs[0] == nullptr) net->inputs[0] = buffer + o;
        if (c[j]) net->copies[layer][record++] = {net->inputs[0], buffer + o, 4 * net->desc[0].in};
        o += net->desc[0].in;
        continue;
      }
      const int32_t k = s[j] - 1;
      if (c[j]) {
        // A copy needs an address to copy from, so some earlier source entry must already have
        // taken this output without a copy.
        if (net->outputs[k] == nullptr) return false;  // copy of an unbound output
        net->copies[layer][record++] = {net->outputs[k], buffer + o, 4 * net->desc[k].out};
      } else if (net->outputs[k] == nullptr) {
        // Layer k will write directly into this slot. If layer 2 takes layer 1 this way and layer
        // 3 asks for a copy, layer 3's record reads from layer 2's buffer.
        net->outputs[k] = buffer + o;
      }
      o += net->desc[k].out;
    }
    ++layer;
  }
  if (layer != n) return false;
  for (int32_t k = 0; k + 1 < n; ++k) {
    if (net->outputs[k] == nullptr) return false;  // an output nobody reads
  }
  // Still null means no layer took source 0 into a buffer, so no copy record holds an input
  // address and a run may swap the pointer freely.
  if (net->inputs[0] == nullptr) net->input_by_ref = 1;
  if (net->outputs[n - 1] == nullptr) net->output_by_ref = 1;
  return true;
}

}  // namespace

extern "C" {

FILE* MORVIK_check_parames(const char* path) {
  if (path == nullptr) return nullptr;
  return std::fopen(path, "rb");
}

int32_t MORVIK_read_vrqe_desc(FILE* f, MORVIK_ulma_nn* net) {
  char line[kLineSize];
  if (f == nullptr || net == nullptr) return 0;
  if (std::fgets(line, sizeof(line), f) == nullptr || std::strncmp(line, "vrqe", 4) != 0) return 0;
  bool have_quant = false;
  bool have_layers = false;
  int32_t quant = 0;
  int32_t layers = 0;
  for (;;) {
    // The first line that is neither key ends the header and is consumed.
    if (std::fgets(line, sizeof(line), f) == nullptr) return 0;
    if (StartsWith(line, "quant_bits")) {
      quant = HeaderValue(line);
      have_quant = true;
    } else if (StartsWith(line, "num_layers")) {
      layers = HeaderValue(line);
      have_layers = true;
    } else {
      break;
    }
  }
  int32_t valid = 1;
  net->quant_bits = 0;
  net->weight_kind = MORVIK_WEIGHT_FLT32;
  // Without a quant_bits line the weights are floats. A value from 1 to 8 means one byte per
  // weight, so 4 is read as int8 too; 9 to 15 passes here, but AddLayer refuses it.
  if (have_quant) {
    net->quant_bits = quant;
    if (quant >= 1 && quant <= 8) {
      net->weight_kind = MORVIK_WEIGHT_INT8;
    } else if (quant >= 9 && quant <= 15) {
      net->weight_kind = MORVIK_WEIGHT_INT16;
    } else {
      valid = 0;
    }
  }
  if (!have_layers || layers < 1 || layers > MORVIK_NN_MAX_LAYERS) valid = 0;
  // Zero layers on a bad header keeps close from walking tables that were never allocated.
  net->num_layers = valid != 0 ? layers : 0;
  return valid;
}

int32_t MORVIK_parae_layer(const char* line, MORVIK_layer_desc* desc, char* inputs, char* copies,
                           int32_t token_size, int32_t* alloc) {
  char buf[kLineSize];
  // strtok_r writes into the string it splits, so it works on a copy and the caller's line stays
  // whole.
  std::strncpy(buf, line, sizeof(buf) - 1);
  buf[sizeof(buf) - 1] = '\0';
  for (char* p = buf; *p != '\0'; ++p) {
    if (*p == '\t' || *p == '\r' || *p == '\n') *p = ' ';
  }
  char* tokens[7];
  int count = 0;
  char* save = nullptr;
  for (char* t = strtok_r(buf, " ", &save); t != nullptr && count < 7;
       t = strtok_r(nullptr, " ", &save)) {
    tokens[count++] = t;
  }
  // The order is kind, sources, activation, input width, output width, buffer flag, copy flags.
  // Tokens after the seventh are ignored.
  if (count < 7) return 0;
  desc->kind = StartsWith(tokens[0], "lstm")    ? MORVIK_LAYER_LSTM
               : StartsWith(tokens[0], "dense") ? MORVIK_LAYER_DENSE
               : StartsWith(tokens[0], "gru")   ? MORVIK_LAYER_GRU
                                                : MORVIK_LAYER_NONE;
  static const char* const kActivations[] = {"actn_none", "actn_purelin", "actn_sigmoid",
                                             "actn_tanh", "actn_relu"};
  desc->activation = MORVIK_ACTN_NONE;
  for (int a = 0; a < 5; ++a) {
    // The position in kActivations is stored as the activation value, so the order of the names
    // matters. An unknown name leaves MORVIK_ACTN_NONE.
    if (StartsWith(tokens[2], kActivations[a])) desc->activation = a;
  }
  // Text that is not a number gives 0, which LoadModelParams refuses as a width below 1.
  desc->in = std::atoi(tokens[3]);
  desc->out = std::atoi(tokens[4]);
  *alloc = StartsWith(tokens[5], "alloc") ? 1 : 0;
  std::snprintf(inputs, static_cast<size_t>(token_size), "%s", tokens[1]);
  std::snprintf(copies, static_cast<size_t>(token_size), "%s", tokens[6]);
  return 1;
}

// The caller owns the returned net and releases it with MORVIK_ulma_nn_close. Null means the file
// could not be opened, was inconsistent or too short, or memory ran out.
MORVIK_ulma_nn* MORVIK_ulma_nn_open(const char* path) {
  MORVIK_ulma_asm_init();
  FILE* f = MORVIK_check_parames(path);
  if (f == nullptr) return nullptr;
  auto* net = static_cast<MORVIK_ulma_nn*>(std::calloc(1, sizeof(MORVIK_ulma_nn)));
  if (net == nullptr) {
    std::fclose(f);
    return nullptr;
  }
  bool ok = LoadModelParams(f, net);
  if (ok) {
    // The weights must all be there before any layer is built.
    const long start = std::ftell(f);
    int64_t need = 0;
    // The -1 for an unknown kind cannot enter the sum, because LoadModelParams has already refused
    // such layers.
    for (int32_t l = 0; l < net->num_layers; ++l) need += LayerBytes(net->desc[l], net->weight_kind);
    if (start < 0 || std::fseek(f, 0, SEEK_END) != 0) ok = false;
    const long end = ok ? std::ftell(f) : -1;
    // Extra bytes after the weights are accepted. The seek back to start matters because AddLayer
    // reads on from the current position.
    if (!ok || end < start || static_cast<int64_t>(end - start) < need ||
        std::fseek(f, start, SEEK_SET) != 0) {
      ok = false;
    }
  }
  if (!ok) {
    MORVIK_ADSP_LOG("error: Incorrect model file");
    std::fclose(f);
    MORVIK_ulma_nn_close(net);
    return nullptr;
  }
  net->layers = static_cast<MORVIK_layer**>(Zeroed(net->num_layers, sizeof(MORVIK_layer*)));
  int32_t made = 0;
  if (net->layers != nullptr) {
    for (; made < net->num_layers; ++made) {
      // Each call consumes exactly its own blocks, so the layers must be built in file order.
      net->layers[made] = AddLayer(net, &net->desc[made], f);
      if (net->layers[made] == nullptr) break;
    }
  }
  std::fclose(f);
  if (made != net->num_layers) {
    MORVIK_ulma_nn_close(net);
    return nullptr;
  }
  return net;
}

// input must hold the first layer's input width in floats, and output must have room for the last
// layer's output width.
void MORVIK_ulma_nn_run(MORVIK_ulma_nn* net, const float* input, float* output) {
  if (net == nullptr || input == nullptr || output == nullptr) return;
  if (net->input_by_ref != 0) {
    // Read only: the first layer reads the caller's array straight.
    net->inputs[0] = const_cast<float*>(input);
  } else {
    std::memcpy(net->inputs[0], input, sizeof(float) * static_cast<size_t>(net->desc[0].in));
  }
  // Set before the loop, since the last layer writes through this pointer. It is replaced on each
  // such run and must not be used after the call.
  if (net->output_by_ref != 0) net->outputs[net->num_layers - 1] = output;
  for (int32_t l = 0; l < net->num_layers; ++l) {
    // Copies are made just before their layer runs. Their sources are the input or earlier layers,
    // so the values are those of this run.
    for (int32_t k = 0; k < net->copy_count[l]; ++k) {
      const MORVIK_nn_copy& c = net->copies[l][k];
      std::memmove(c.dst, c.src, static_cast<size_t>(c.bytes));
    }
    MORVIK_layer* layer = net->layers[l];
    layer->run(layer, net->inputs[l], net->outputs[l]);
  }
  if (net->output_by_ref == 0) {
    std::memcpy(output, net->outputs[net->num_layers - 1],
                sizeof(float) * static_cast<size_t>(net->desc[net->num_layers - 1].out));
  }
}

// Also frees a net whose load failed partway, which is why each table is checked before it is
// indexed.
void MORVIK_ulma_nn_close(MORVIK_ulma_nn* net) {
  if (net == nullptr) return;
  for (int32_t l = 0; l < net->num_layers; ++l) {
    if (net->layers != nullptr) MORVIK_layer_close(net->layers[l]);
    if (net->copies != nullptr) std::free(net->copies[l]);
    if (net->owned != nullptr) std::free(net->owned[l]);
  }
  std::free(net->layers);
  std::free(net->copies);
  std::free(net->owned);
  std::free(net->copy_count);
  // inputs and outputs only point into the owned buffers or the caller's arrays, so just the
  // pointer tables are freed here.
  std::free(net->inputs);
  std::free(net->outputs);
  std::free(net->desc);
  std::free(net);
}

int32_t MORVIK_ulma_nn_input_width(const MORVIK_ulma_nn* net) {
  return net == nullptr ? 0 : net->desc[0].in;
}

int32_t MORVIK_ulma_nn_output_width(const MORVIK_ulma_nn* net) {
  // The index is valid for any net that open returned, as a header with fewer than one layer is
  // refused.
  return net == nullptr ? 0 : net->desc[net->num_layers - 1].out;
}

}  // extern "C"
