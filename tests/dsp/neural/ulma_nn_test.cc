/*
 * Writes small model files, opens them with the network loader and compares the outputs with
 * hand-worked numbers or double-precision references. A vrqe::Model holds header lines, layer
 * lines and raw weight bytes; the fixture serialises it to a numbered file in a temporary
 * directory and passes the path to the loader. Weights have to be appended in the order the layers
 * read them, because the file carries no names for them. Malformed and randomly edited files test
 * the loader's refusals, and the last tests call activations and kernels directly, without a file.
 */
#include "dsp/neural/ulma_nn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "dsp/kernels/vector_kernels.h"
#include "dsp/neural/log_capture.h"
#include "dsp/neural/vrqe_writer.h"
#include "support/test_support.h"

namespace {

using vrqe::AppendBytes;
using vrqe::AppendFloats;

class UlmaNnTest : public ::testing::Test {
 protected:
  std::string Write(const vrqe::Model& model) { return WriteBytes(vrqe::Serialize(model)); }
  std::string WriteBytes(const std::string& bytes) {
    // The counter gives each file its own name, so a path returned earlier can still be opened
    // after later writes.
    const std::string path = dir_.path() + "/m" + std::to_string(count_++) + ".vrqe";
    EXPECT_TRUE(vrqe::WriteFile(path, bytes));
    return path;
  }
  // The temporary path string lives until the end of the full expression, so the pointer is valid
  // throughout the open.
  MORVIK_ulma_nn* Open(const vrqe::Model& model) { return MORVIK_ulma_nn_open(Write(model).c_str()); }

  kivo::test::TempDir dir_;
  int count_ = 0;
  LogCapture log_;
};

std::vector<float> Random(size_t n, std::mt19937* rng, float range = 0.5f) {
  std::uniform_real_distribution<float> d(-range, range);
  std::vector<float> v(n);
  for (float& x : v) x = d(*rng);
  return v;
}

double Sig(double x) { return 1.0 / (1.0 + std::exp(-x)); }

TEST_F(UlmaNnTest, HeaderRules) {
  struct Case {
    const char* name;
    std::vector<std::string> header;
    bool opens;
  };
  const Case cases[] = {
      {"no quant_bits: float32", {"num_layers: 1"}, true},
      {"quant_bits 0", {"quant_bits: 0", "num_layers: 1"}, false},
      {"quant_bits 16", {"quant_bits: 16", "num_layers: 1"}, false},
      {"quant_bits 12 (int16, no layer takes it)", {"quant_bits: 12", "num_layers: 1"}, false},
      {"later key overwrites", {"num_layers: 5", "num_layers: 1"}, true},
      {"num_layers missing", {}, false},
      {"num_layers 0", {"num_layers: 0"}, false},
  };
  for (const Case& c : cases) {
    vrqe::Model m = vrqe::Dense(2, 1, 0.5f, 0.25f, "actn_none");
    // Just the header changes; the weights stay 32-bit floats. Where the model opens, the result
    // is 0.5·1 + 0.5·3 + 0.25 = 2.25.
    m.header = c.header;
    MORVIK_ulma_nn* net = Open(m);
    EXPECT_EQ(net != nullptr, c.opens) << c.name;
    if (net != nullptr) {
      const float x[2] = {1.0f, 3.0f};
      float y = 0.0f;
      MORVIK_ulma_nn_run(net, x, &y);
      EXPECT_FLOAT_EQ(y, 2.25f) << c.name;
    }
    // Also reached with null after a refused open, so close has to accept null.
    MORVIK_ulma_nn_close(net);
  }
}

TEST_F(UlmaNnTest, LineAfterHeaderIsSwallowedAndTokenRules) {
  // The first layer line put straight after the keys is lost, so the model
  // holds no layer and fails.
  vrqe::Model lost = vrqe::Dense(2, 1, 1.0f, 0.0f, "actn_none");
  // The separator takes the place of the line between header and layers, which the loader discards
  // unread.
  lost.separator = lost.layers[0];
  lost.layers.clear();
  EXPECT_EQ(Open(lost), nullptr);
  EXPECT_TRUE(log_.Contains("error: Incorrect model file"));

  // Tabs and blanks mix, an eighth token is ignored, a six-token line skipped.
  vrqe::Model m = vrqe::Dense(2, 1, 1.0f, 0.5f, "actn_none");
  m.layers = {"dense in_0 actn_none 2 1 alloc",  // six tokens: skipped
              "dense\t in_0  \tactn_none\t2 1   alloc\tcopy extra-token"};
  MORVIK_ulma_nn* net = Open(m);
  ASSERT_NE(net, nullptr);
  const float x[2] = {1.0f, 2.0f};
  float y = 0.0f;
  MORVIK_ulma_nn_run(net, x, &y);
  // 1·1 + 1·2 + 0.5 = 3.5, which shows that the skipped line took neither weights nor a layer
  // slot.
  EXPECT_FLOAT_EQ(y, 3.5f);
  MORVIK_ulma_nn_close(net);
}

TEST_F(UlmaNnTest, Int8DenseIsTransposedAndScaled) {
  vrqe::Model m;
  // Seven fractional bits: a stored byte stands for its value divided by 128, the 0.0078125 used
  // below.
  m.header = {"quant_bits: 7", "num_layers: 1"};
  m.layers = {"dense in_0 actn_none 3 2 alloc copy"};
  AppendBytes(&m.weights, {1, 2, 3, 4, 5, 6});  // W, one row per input
  AppendBytes(&m.weights, {0, -128});           // b
  MORVIK_ulma_nn* net = Open(m);
  ASSERT_NE(net, nullptr);
  const float s = 0.0078125f;
  const float expect[3][2] = {{1, 2}, {3, 4}, {5, 6}};
  for (int i = 0; i < 3; ++i) {
    float x[3] = {0, 0, 0};
    // A one-hot input picks out one row of W. For input 0 the outputs are 1/128 and 2/128 − 1,
    // since the bias byte −128 stands for −1.
    x[i] = 1.0f;
    float y[2];
    MORVIK_ulma_nn_run(net, x, y);
    EXPECT_FLOAT_EQ(y[0], expect[i][0] * s) << i;
    EXPECT_FLOAT_EQ(y[1], expect[i][1] * s - 1.0f) << i;
  }
  MORVIK_ulma_nn_close(net);
}

// GRU reference in double: gate blocks z, r, h; unit-major rows.
std::vector<double> GruStep(const std::vector<float>& wx, const std::vector<float>& wh,
                            const std::vector<float>& b, const std::vector<float>& x,
                            const std::vector<double>& h, int in, int out) {
  std::vector<double> gate[3];
  // Only the update gate z and the reset gate r are computed here. The candidate needs r complete
  // first, because its recurrent sum runs over r of all units.
  for (int g = 0; g < 2; ++g) {
    gate[g].resize(out);
    for (int j = 0; j < out; ++j) {
      double s = b[g * out + j];
      // Rows of the three gates lie one after another, so with 6 units, gate 1 of unit 2 uses row
      // 8.
      for (int i = 0; i < in; ++i) s += wx[(g * out + j) * in + i] * x[i];
      for (int k = 0; k < out; ++k) s += wh[(g * out + j) * out + k] * h[k];
      gate[g][j] = Sig(s);
    }
  }
  std::vector<double> next(out);
  for (int j = 0; j < out; ++j) {
    double s = b[2 * out + j];
    for (int i = 0; i < in; ++i) s += wx[(2 * out + j) * in + i] * x[i];
    // The reset gate scales the old state before the matrix product, not the finished sum.
    for (int k = 0; k < out; ++k) s += wh[(2 * out + j) * out + k] * h[k] * gate[1][k];
    // z weighs the old state and 1 − z the candidate, so z = 1 keeps the state unchanged.
    next[j] = gate[0][j] * h[j] + (1 - gate[0][j]) * std::tanh(s);
  }
  return next;
}

TEST_F(UlmaNnTest, GruMatchesDoubleReferenceAndKeepsState) {
  constexpr int in = 5;
  constexpr int out = 6;
  std::mt19937 rng(7);
  const auto wx = Random(3 * out * in, &rng), wh = Random(3 * out * out, &rng), b = Random(3 * out, &rng);
  const auto x = Random(in, &rng, 1.0f);
  vrqe::Model m;
  m.layers = {"gru in_0 actn_tanh 5 6 alloc copy"};
  // Order for a float GRU: input weights 3·6·5 = 90, recurrent weights 3·6·6 = 108, then 18
  // biases, each one row per unit.
  AppendFloats(&m.weights, wx);
  AppendFloats(&m.weights, wh);
  AppendFloats(&m.weights, b);
  const std::string path = Write(m);
  MORVIK_ulma_nn* net = MORVIK_ulma_nn_open(path.c_str());
  ASSERT_NE(net, nullptr);
  std::vector<double> h(out, 0.0);
  float y[out] = {};
  float first[out];
  for (int frame = 0; frame < 2; ++frame) {
    // Both frames get the same input, so a difference between their outputs can come only from the
    // stored state.
    MORVIK_ulma_nn_run(net, x.data(), y);
    h = GruStep(wx, wh, b, x, h, in, out);
    for (int j = 0; j < out; ++j) EXPECT_NEAR(y[j], h[j], 1e-5) << frame << "," << j;
    if (frame == 0) std::copy(y, y + out, first);
  }
  bool differs = false;
  for (int j = 0; j < out; ++j) differs |= y[j] != first[j];
  EXPECT_TRUE(differs) << "the state must advance";
  MORVIK_ulma_nn_close(net);
  // A fresh network repeats the first output.
  MORVIK_ulma_nn* fresh = MORVIK_ulma_nn_open(path.c_str());
  float again[out] = {};
  MORVIK_ulma_nn_run(fresh, x.data(), again);
  // Exact equality holds because the fresh network starts from the same zero state and repeats the
  // same arithmetic.
  for (int j = 0; j < out; ++j) EXPECT_EQ(again[j], first[j]);
  MORVIK_ulma_nn_close(fresh);
}

TEST_F(UlmaNnTest, Int8GruTransposesGateRows) {
  // in 1, out 1: Wx row = (z, r, h), Wh row = (z, r, h), b = (z, r, h).
  vrqe::Model m;
  // Four fractional bits, so the byte 16 stands for 1.0 and −8 for −0.5.
  m.header = {"quant_bits: 4", "num_layers: 1"};
  m.layers = {"gru in_0 actn_tanh 1 1 alloc copy"};
  AppendBytes(&m.weights, {16, -16, 32});  // Wx: 1, -1, 2
  AppendBytes(&m.weights, {8, 8, 8});      // Wh: 0.5 each
  AppendBytes(&m.weights, {0, 16, -8});    // b: 0, 1, -0.5
  MORVIK_ulma_nn* net = Open(m);
  ASSERT_NE(net, nullptr);
  const std::vector<float> wx = {1, -1, 2}, wh = {0.5f, 0.5f, 0.5f}, b = {0, 1, -0.5f};
  std::vector<double> h = {0.0};
  float y = 0.0f;
  for (int frame = 0; frame < 2; ++frame) {
    const std::vector<float> x = {0.75f};
    MORVIK_ulma_nn_run(net, x.data(), &y);
    // On frame 0 the state is 0: z = sigmoid(0.75) ≈ 0.679, the candidate is tanh(1.5 − 0.5) ≈
    // 0.762, and the new state is about 0.244.
    h = GruStep(wx, wh, b, x, h, 1, 1);
    EXPECT_NEAR(y, h[0], 1e-6) << frame;
  }
  MORVIK_ulma_nn_close(net);
}

TEST_F(UlmaNnTest, LstmMatchesDoubleReferenceFloatAndInt8) {
  constexpr int in = 3;
  constexpr int out = 4;
  std::mt19937 rng(11);
  // 48 input weights, 64 recurrent weights and two bias vectors of 16 each, 144 bytes in all.
  std::vector<int8_t> q(4 * out * in + 4 * out * out + 8 * out);
  // Two values within ±60 add to at most 120 in size, so no bias pair wraps except the one set on
  // purpose below.
  std::uniform_int_distribution<int> d(-60, 60);
  for (int8_t& v : q) v = static_cast<int8_t>(d(rng));
  // Two biases that wrap when added as bytes must still sum as bytes.
  q[4 * out * in + 4 * out * out] = 100;
  q[4 * out * in + 4 * out * out + 4 * out] = 100;  // 200 wraps to -56
  const float scale = 1.0f / 32.0f;
  std::vector<float> f(q.size());
  for (size_t k = 0; k < q.size(); ++k) f[k] = q[k] * scale;
  std::vector<float> bias(4 * out);
  for (int k = 0; k < 4 * out; ++k) {
    // The bytes are added first and scaled afterwards. The pair 100 + 100 gives −56, thus −1.75,
    // where adding the scaled values would give 6.25.
    bias[k] = static_cast<int8_t>(static_cast<uint8_t>(q[4 * out * in + 4 * out * out + k] +
                                                       q[4 * out * in + 4 * out * out + 4 * out + k])) *
              scale;
  }
  const std::vector<float> x = {0.5f, -1.0f, 0.25f};
  for (bool int8 : {false, true}) {
    vrqe::Model m;
    if (int8) m.header = {"quant_bits: 5", "num_layers: 1"};
    m.layers = {"lstm in_0 actn_none 3 4 alloc copy"};
    if (int8) {
      AppendBytes(&m.weights, q);
    } else {
      // The float file holds two bias vectors that add to the same sum.
      std::vector<float> ff(f.begin(), f.begin() + 4 * out * in + 4 * out * out);
      AppendFloats(&m.weights, ff);
      // The wrapped sum goes into the first bias vector and zeros into the second, so the float
      // and int8 files describe the same network.
      AppendFloats(&m.weights, bias);
      AppendFloats(&m.weights, std::vector<float>(4 * out, 0.0f));
    }
    MORVIK_ulma_nn* net = Open(m);
    ASSERT_NE(net, nullptr) << int8;
    std::vector<double> h(out, 0.0), c(out, 0.0);
    float y[out] = {};
    for (int frame = 0; frame < 2; ++frame) {
      MORVIK_ulma_nn_run(net, x.data(), y);
      double gate[4][out];
      // The gate blocks are input, forget, candidate and output. All four are finished before h
      // changes, since each reads the state of the previous frame.
      for (int g = 0; g < 4; ++g) {
        for (int j = 0; j < out; ++j) {
          double s = bias[g * out + j];
          for (int i = 0; i < in; ++i) s += f[(g * out + j) * in + i] * x[i];
          // The recurrent weights follow the 4·out·in input weights in the same array, here from
          // index 48.
          for (int k = 0; k < out; ++k) s += f[4 * out * in + (g * out + j) * out + k] * h[k];
          gate[g][j] = s;
        }
      }
      for (int j = 0; j < out; ++j) {
        // The forget gate scales the old cell and the input gate the new candidate; the output
        // gate acts in the next line, on the cell just updated.
        c[j] = Sig(gate[1][j]) * c[j] + Sig(gate[0][j]) * std::tanh(gate[2][j]);
        h[j] = Sig(gate[3][j]) * std::tanh(c[j]);
        EXPECT_NEAR(y[j], h[j], 1e-5) << int8 << " frame " << frame << " unit " << j;
      }
    }
    MORVIK_ulma_nn_close(net);
  }
}

TEST_F(UlmaNnTest, WiringByReferenceAndCopies) {
  // Layer 1 is not "alloc": it reads the caller's input and writes straight
  // into layer 2's buffer; the last output is the caller's array.
  vrqe::Model byref;
  byref.header = {"num_layers: 2"};
  byref.layers = {"dense in_0 actn_none 2 2 none bind", "dense d_1 actn_none 2 1 alloc bind"};
  // Each row belongs to one output: with x = (1, 2) layer 1 gives 1.5 and 3.5, and layer 2 adds
  // them to 5.
  AppendFloats(&byref.weights, {1, 0, 0, 2, 0.5f, -0.5f});  // W1, b1
  AppendFloats(&byref.weights, {1, 1, 0});                 // W2, b2
  MORVIK_ulma_nn* net = Open(byref);
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(net->input_by_ref, 1);
  EXPECT_EQ(net->output_by_ref, 1);
  const float x[2] = {1.0f, 2.0f};
  float y = 0.0f;
  MORVIK_ulma_nn_run(net, x, &y);
  EXPECT_FLOAT_EQ(y, (1.0f + 0.5f) + (4.0f - 0.5f));
  MORVIK_ulma_nn_close(net);

  // Layer 2 reads layer 1's output bound in place and a copy of the input.
  vrqe::Model concat;
  concat.header = {"num_layers: 2"};
  // Parts are laid out in the order named: h_1 fills position 0 and the two network inputs follow,
  // which makes the declared width of 3.
  concat.layers = {"dense in_0 actn_none 2 1 alloc copy", "dense h_1|in_0 actn_none 3 1 alloc bind|copy"};
  AppendFloats(&concat.weights, {1, 1, 0});        // y1 = x0 + x1
  AppendFloats(&concat.weights, {10, 1, 2, 0.5f}); // y2 = 10 y1 + x0 + 2 x1 + 0.5
  net = Open(concat);
  ASSERT_NE(net, nullptr);
  MORVIK_ulma_nn_run(net, x, &y);
  // Layer 1 gives 1 + 2 = 3, so the result is 10·3 + 1 + 2·2 + 0.5 = 35.5.
  EXPECT_FLOAT_EQ(y, 30.0f + 1.0f + 4.0f + 0.5f);
  MORVIK_ulma_nn_close(net);
}

TEST_F(UlmaNnTest, MalformedModelsAreRefused) {
  auto dense2 = [] {
    vrqe::Model m;
    m.header = {"num_layers: 2"};
    m.layers = {"dense in_0 actn_none 2 2 alloc copy", "dense d_1 actn_none 2 1 alloc bind"};
    // Six floats for the first layer (four weights, two biases) and three for the second.
    AppendFloats(&m.weights, std::vector<float>(6 + 3, 0.25f));
    return m;
  };
  struct Case {
    const char* name;
    vrqe::Model model;
  };
  std::vector<Case> cases;
  {
    vrqe::Model m = dense2();
    // One byte less leaves the last float with three bytes.
    m.weights.resize(m.weights.size() - 1);
    cases.push_back({"truncated weights", m});
  }
  {
    vrqe::Model m = dense2();
    m.header = {"num_layers: 1"};
    cases.push_back({"more layer lines than num_layers", m});
  }
  {
    vrqe::Model m = dense2();
    m.header = {"quant_bits: 8"};
    cases.push_back({"num_layers missing", m});
  }
  {
    vrqe::Model m = dense2();
    m.header = {"num_layers: -1"};
    cases.push_back({"num_layers below 1", m});
  }
  {
    vrqe::Model m = dense2();
    m.layers[1] = "dense d_1 actn_none 2 1 alloc copy";  // layer 1 is bound nowhere before
    cases.push_back({"copy source not yet bound", m});
  }
  {
    vrqe::Model m = dense2();
    m.layers[1] = "dense d_2 actn_none 2 1 alloc bind";
    cases.push_back({"source index at own layer", m});
  }
  {
    vrqe::Model m = dense2();
    // Nine parts of width 2 do add up to the declared 18, so the width rule is met and the number
    // of parts is what fails.
    m.layers[1] = "dense a_1|a_1|a_1|a_1|a_1|a_1|a_1|a_1|a_1 actn_none 18 1 alloc bind";
    cases.push_back({"more than 8 inputs", m});
  }
  {
    vrqe::Model m = dense2();
    // Two values from layer 1 and two from the input make 4, while the line declares 2.
    m.layers[1] = "dense d_1|in_0 actn_none 2 1 alloc bind|copy";
    cases.push_back({"widths over in", m});
  }
  {
    vrqe::Model m = dense2();
    m.layers[1] = "dense d1 actn_none 2 1 alloc bind";
    cases.push_back({"input piece without underscore", m});
  }
  {
    vrqe::Model m = dense2();
    m.marker = false;
    cases.push_back({"no weights marker", m});
  }
  {
    vrqe::Model m = dense2();
    m.layers[1] = "dense d_1 actn_none 2 1 none bind";
    cases.push_back({"later layer without alloc", m});
  }
  {
    vrqe::Model m = dense2();
    m.layers[1] = "dense in_0 actn_none 2 1 alloc bind";
    cases.push_back({"output of layer 1 read by nobody", m});
  }
  {
    vrqe::Model m = vrqe::Dense(1, 1, 0.0f, 0.0f, "actn_none");
    m.layers[0] = "gru in_0 actn_none 1 1 alloc copy";
    cases.push_back({"GRU without candidate activation", m});
  }
  {
    vrqe::Model m = vrqe::Dense(1, 1, 0.0f, 0.0f, "actn_none");
    m.layers[0] = "dense in_0 actn_none 1 100000 alloc copy";
    cases.push_back({"width over the bound", m});
  }
  for (const Case& c : cases) {
    // Cleared for each case, so the message checked below cannot come from an earlier refusal.
    log_.Clear();
    EXPECT_EQ(Open(c.model), nullptr) << c.name;
    EXPECT_TRUE(log_.Contains("error: Incorrect model file")) << c.name;
  }
  EXPECT_EQ(MORVIK_ulma_nn_open(nullptr), nullptr);
  EXPECT_EQ(MORVIK_ulma_nn_open((dir_.path() + "/missing").c_str()), nullptr);
}

// Success here means that opening, running and closing finish at all; outputs are not compared.
// The fixed seed makes a failing round repeatable.
TEST_F(UlmaNnTest, SeededMutationsNeverCrash) {
  vrqe::Model m;
  m.header = {"quant_bits: 6", "num_layers: 3"};
  m.layers = {"dense in_0 actn_tanh 4 3 alloc copy", "gru d_1 actn_tanh 3 3 alloc bind",
              "lstm g_2|in_0 actn_none 7 2 alloc bind|copy"};
  std::mt19937 rng(2024);
  // 4·3 + 3 = 15 for the dense layer, 27 + 27 + 9 = 63 for the GRU and 56 + 16 + 16 = 88 for the
  // LSTM.
  std::vector<int8_t> q(15 + 63 + 88);  // dense 4→3, GRU 3→3, LSTM 7→2
  for (int8_t& v : q) v = static_cast<int8_t>(rng());
  AppendBytes(&m.weights, q);
  const std::string good = vrqe::Serialize(m);
  MORVIK_ulma_nn* base = MORVIK_ulma_nn_open(WriteBytes(good).c_str());
  ASSERT_NE(base, nullptr);
  MORVIK_ulma_nn_close(base);
  int opened = 0;
  for (int round = 0; round < 400; ++round) {
    std::string bytes = good;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % bytes.size();
      switch (rng() % 4) {
        case 0: bytes[at] = static_cast<char>(rng()); break;
        case 1: bytes.resize(at); break;
        // Inserts digits, separators and blanks, characters with a meaning in the layer lines, so
        // edits there can change widths and wiring as well as break the syntax.
        case 2: bytes.insert(at, 1, "0123456789|_ \t\n"[rng() % 15]); break;
        default: bytes.erase(at, 1 + rng() % 8); break;
      }
      // A cut at position 0 empties the string, and the next edit would then take a remainder by
      // zero.
      if (bytes.empty()) bytes = "v";
    }
    MORVIK_ulma_nn* net = MORVIK_ulma_nn_open(WriteBytes(bytes).c_str());
    if (net != nullptr) {
      ++opened;
      // An edit can change the declared widths, so the buffers are sized from the opened network
      // and not from the model above.
      std::vector<float> x(static_cast<size_t>(MORVIK_ulma_nn_input_width(net)), 0.5f);
      std::vector<float> y(static_cast<size_t>(MORVIK_ulma_nn_output_width(net)));
      MORVIK_ulma_nn_run(net, x.data(), y.data());
      // The second run starts from the state that the first one left in the recurrent layers.
      MORVIK_ulma_nn_run(net, x.data(), y.data());
      MORVIK_ulma_nn_close(net);
    }
  }
  EXPECT_GT(opened, 0);  // some weight-only edits keep the file valid
}

TEST(UlmaNnActivations, CompetAndFriends) {
  float v[3] = {0.2f, 0.7f, 0.7f};
  // Returns the index of the largest value and rewrites the array as one-hot. On a tie the first
  // wins: index 1, not 2.
  EXPECT_EQ(MORVIK_compet(v, 3), 1);
  EXPECT_EQ(v[0], 0.0f);
  EXPECT_EQ(v[1], 1.0f);
  EXPECT_EQ(v[2], 0.0f);
  float one[1] = {-3.0f};
  EXPECT_EQ(MORVIK_compet(one, 1), 0);
  EXPECT_EQ(one[0], 1.0f);
  EXPECT_NEAR(MORVIK_sigmoid(0.0f), 0.5f, 1e-7);
  EXPECT_NEAR(MORVIK_sigmoid(2.0f), Sig(2.0), 1e-6);
  EXPECT_NEAR(MORVIK_tansig(0.7f), std::tanh(0.7), 1e-6);
  EXPECT_EQ(MORVIK_relu(-1.0f), 0.0f);
  // Negative zero must come out as positive zero, which an equality check would miss because the
  // two compare equal.
  EXPECT_FALSE(std::signbit(MORVIK_relu(-0.0f)));
  const float s[3] = {0.0f, 0.0f, 0.0f};
  EXPECT_NEAR(MORVIK_softmax(s, 3, 2), 1.0f / 3.0f, 1e-7);
  EXPECT_EQ(MORVIK_hardlim(0.0f), 1.0f);
  EXPECT_EQ(MORVIK_hardlims(-0.5f), -1.0f);
}

TEST(UlmaNnKernels, PortableAndFourLaneAgreeWithDouble) {
  std::mt19937 rng(5);
  // Lengths below, at and past multiples of four reach both the four-lane loops and their
  // remainders.
  for (int n : {1, 3, 4, 7, 16, 37}) {
    for (int m : {0, 1, 5, 8, 41}) {
      // At m = 0 one unused element is still allocated, so the kernels get a non-empty array they
      // have no need to read.
      const auto wx = Random(static_cast<size_t>(n) * (m > 0 ? m : 1), &rng);
      const auto wh = Random(static_cast<size_t>(n) * n, &rng);
      const auto b = Random(n, &rng), x = Random(m > 0 ? m : 1, &rng), h = Random(n, &rng);
      const auto r = Random(n, &rng), z = Random(n, &rng);
      std::vector<double> dense(n), gate(n), gru(n);
      for (int o = 0; o < n; ++o) {
        double sx = 0, sh = 0, shr = 0;
        for (int i = 0; i < m; ++i) sx += static_cast<double>(wx[o * m + i]) * x[i];
        for (int k = 0; k < n; ++k) {
          sh += static_cast<double>(wh[o * n + k]) * h[k];
          // The reset gate enters the sum term by term, so this needs its own total beside the
          // plain recurrent one used for the gate.
          shr += static_cast<double>(wh[o * n + k]) * h[k] * r[k];
        }
        dense[o] = b[o] + sx;
        gate[o] = b[o] + sx + sh;
        gru[o] = z[o] * h[o] + (1 - z[o]) * std::tanh(b[o] + sx + shr);
      }
      // Both implementations are held to the same double results within 1e-5, not to each other
      // bit by bit.
      for (bool lanes : {false, true}) {
        std::vector<float> y(n);
        (lanes ? MORVIK_ulma_dense_flt32_neon : MORVIK_ulma_dense_flt32_c)(wx.data(), b.data(), x.data(), n, m, y.data());
        for (int o = 0; o < n; ++o) EXPECT_NEAR(y[o], dense[o], 1e-5) << n << "x" << m;
        (lanes ? MORVIK_ulma_rnn_gate_flt32_neon : MORVIK_ulma_rnn_gate_flt32_c)(
            wx.data(), wh.data(), b.data(), x.data(), h.data(), n, m, y.data());
        for (int o = 0; o < n; ++o) EXPECT_NEAR(y[o], gate[o], 1e-5) << n << "x" << m;
        (lanes ? MORVIK_ulma_gru_o_gate_flt32_neon : MORVIK_ulma_gru_o_gate_flt32_c)(
            wx.data(), wh.data(), b.data(), x.data(), h.data(), r.data(), z.data(), n, m, y.data(),
            MORVIK_tansig);
        for (int o = 0; o < n; ++o) EXPECT_NEAR(y[o], gru[o], 1e-5) << n << "x" << m;
      }
    }
  }
  // Nothing is written for n < 1.
  float untouched = 42.0f;
  // With n = 0 the null arrays must not be read either, even though m is 3.
  MORVIK_ulma_dense_flt32_neon(nullptr, nullptr, nullptr, 0, 3, &untouched);
  MORVIK_ulma_rnn_gate_flt32_c(nullptr, nullptr, nullptr, nullptr, nullptr, 0, 3, &untouched);
  EXPECT_EQ(untouched, 42.0f);
}

}  // namespace
