// The 8-bit LSTM layers (plain and vectorised) against plain loops written
// from their formulas: integer sums exactly, gate arithmetic with expf /
// tanhf and the sigmoid in double, the three weight-scale layouts, both
// quantisation modes and both directions; plus the vector kernels against
// their scalar twins and the approximate gate blocks against the exact path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nn/int8/obra_int8_kernels.h"
#include "nn/int8/obralstm_int8.h"
#include "nn/int8/obralstm_neon_int8.h"
#include "nn/obra_int8_fixture.h"
#include "nn/obra_test_log.h"
#include "nn/textbook_lstm.h"
#include "nn/runtime/obrabuff.h"

namespace kivo::test {
namespace {

// Runs `kernels` for the scope's lifetime.
class Int8KernelScope {
 public:
  explicit Int8KernelScope(const obra::OBRAInt8Kernels* kernels) {
    obra::SetOBRAInt8KernelsForTesting(kernels);
  }
  ~Int8KernelScope() { obra::SetOBRAInt8KernelsForTesting(nullptr); }
  Int8KernelScope(const Int8KernelScope&) = delete;
  Int8KernelScope& operator=(const Int8KernelScope&) = delete;
};

std::vector<const obra::OBRAInt8Kernels*> Int8KernelSets() {
  std::vector<const obra::OBRAInt8Kernels*> sets{&obra::OBRAScalarInt8Kernels()};
  if (obra::OBRAVectorInt8Kernels() != nullptr) sets.push_back(obra::OBRAVectorInt8Kernels());
  return sets;
}

// 127 over the largest magnitude, 1.27e6 below 0.0001.
float RefScale(const std::vector<float>& v) {
  float m = 0.f;
  for (float x : v) m = std::max(m, std::fabs(x));
  return double{m} < 0.0001 ? 1270000.f : 127.f / m;
}

float RefSigmoid(float x) { return static_cast<float>(1.0 / (double{expf(-x)} + 1.0)); }

struct LstmCase {
  int inputs, units, directions;
  std::string method;
  bool dynamic;
  float s_in, s_out;
  uint32_t seed;
};

// Float weights and scales of one case, the stream the layer loads, and the
// reference run written from the formulas.
struct LstmModel {
  explicit LstmModel(const LstmCase& c) : cfg(c) {
    const int h = c.units;
    uint32_t seed = c.seed;
    for (int d = 0; d < c.directions; ++d) {
      for (int k = 0; k < 4; ++k) {
        w[d][k] = NnRandom(static_cast<size_t>(h) * c.inputs, seed++, 0.5f);
        u[d][k] = NnRandom(static_cast<size_t>(h) * h, seed++, 0.5f);
        b1[d][k] = NnRandom(static_cast<size_t>(h), seed++, 0.3f);
        b2[d][k] = NnRandom(static_cast<size_t>(h), seed++, 0.3f);
      }
    }
    const size_t needed = c.method == "per_channel" ? 2 * h : c.method == "per_tensor" ? 2 : h;
    for (float v : NnRandom(needed, seed++, 1.f)) ws.push_back(230.f + 20.f * v);
  }

  float InScale(int j) const {
    return cfg.method == "per_channel" ? ws[2 * j] : cfg.method == "per_tensor" ? ws[0] : ws[j];
  }
  float RecScale(int j) const {
    return cfg.method == "per_channel" ? ws[2 * j + 1] : cfg.method == "per_tensor" ? ws[1] : ws[j];
  }
  int8_t Wq(int d, int k, int j, int n) const {
    return RefInt8(InScale(j) * w[d][k][static_cast<size_t>(j) * cfg.inputs + n]);
  }
  int8_t Uq(int d, int k, int j, int m) const {
    return RefInt8(RecScale(j) * u[d][k][static_cast<size_t>(j) * cfg.units + m]);
  }

  std::string FloatStream() const {
    std::string out;
    for (int d = 0; d < cfg.directions; ++d) {
      out += NnRecord(false, {w[d][0], w[d][1], w[d][2], w[d][3], u[d][0], u[d][1], u[d][2],
                              u[d][3], b1[d][0], b1[d][1], b1[d][2], b1[d][3], b2[d][0],
                              b2[d][1], b2[d][2], b2[d][3]});
    }
    return out;
  }
  std::string Int8Stream() const {
    std::string out;
    for (int d = 0; d < cfg.directions; ++d) {
      for (int k = 0; k < 4; ++k) {
        for (int j = 0; j < cfg.units; ++j) {
          for (int n = 0; n < cfg.inputs; ++n) out.push_back(static_cast<char>(Wq(d, k, j, n)));
        }
      }
      for (int k = 0; k < 4; ++k) {
        for (int j = 0; j < cfg.units; ++j) {
          for (int m = 0; m < cfg.units; ++m) out.push_back(static_cast<char>(Uq(d, k, j, m)));
        }
      }
      out += NnRecord(false, {b1[d][0], b1[d][1], b1[d][2], b1[d][3], b2[d][0], b2[d][1],
                              b2[d][2], b2[d][3]});
    }
    return out;
  }

  // One call over `x` (T rows of I bytes): the int8 output rows and, in the
  // dynamic mode, the output scale. `vector` follows the vectorised class.
  std::vector<int8_t> Run(const std::vector<int8_t>& x, bool vector, float* s_out_dynamic) {
    const int h = cfg.units, in = cfg.inputs, width = cfg.directions * h;
    const int steps = static_cast<int>(x.size()) / in;
    if (c.empty()) {
      c.assign(static_cast<size_t>(width), 0.f);
      hf.assign(static_cast<size_t>(width), 0.f);
      hq.assign(static_cast<size_t>(width), 0);
    }
    std::vector<float> yf(static_cast<size_t>(steps) * width, 0.f);
    std::vector<int8_t> yq(yf.size(), 0);
    for (int d = 0; d < cfg.directions; ++d) {
      const int base = d * h;
      const bool per_channel = cfg.method == "per_channel";
      const bool per_tensor = cfg.method == "per_tensor";
      for (int s = 0; s < steps; ++s) {
        const int t = d == 0 ? s : steps - 1 - s;
        const int8_t* xt = x.data() + static_cast<size_t>(t) * in;
        std::vector<int8_t> hb(static_cast<size_t>(h));
        float s_h = cfg.s_in;
        if (cfg.dynamic) {
          std::vector<float> hv(hf.begin() + base, hf.begin() + base + h);
          if (per_channel || (per_tensor && !vector)) s_h = RefScale(hv);
          for (int m = 0; m < h; ++m) hb[m] = RefInt8(s_h * hv[m]);
        } else {
          std::copy(hq.begin() + base, hq.begin() + base + h, hb.begin());
        }
        std::vector<float> row(static_cast<size_t>(h));
        std::vector<int8_t> rowq(static_cast<size_t>(h));
        for (int j = 0; j < h; ++j) {
          float p[4];
          for (int k = 0; k < 4; ++k) {
            int32_t a = 0, r = 0;
            for (int n = 0; n < in; ++n) a += int32_t{Wq(d, k, j, n)} * xt[n];
            for (int m = 0; m < h; ++m) r += int32_t{Uq(d, k, j, m)} * hb[m];
            const float bias1 = b1[d][k][j], bias2 = b2[d][k][j];
            if (cfg.dynamic && (per_channel || per_tensor)) {
              p[k] = static_cast<float>(a) / (cfg.s_in * InScale(j)) +
                     static_cast<float>(r) / (s_h * RecScale(j)) + (bias1 + bias2);
            } else if (cfg.dynamic) {
              p[k] = static_cast<float>(a + r) / (cfg.s_in * ws[j]) + (bias1 + bias2);
            } else if (vector) {
              // Static: the fed-back bytes carry the output scale.
              p[k] = static_cast<float>(a) / (InScale(j) * cfg.s_in) +
                     static_cast<float>(r) / (RecScale(j) * cfg.s_out) + (bias1 + bias2);
            } else {
              const float scale = 1.0f / (cfg.s_in * InScale(j));
              const float rec_scale = 1.0f / (cfg.s_out * RecScale(j));
              const float sum = static_cast<float>(a) * scale + static_cast<float>(r) * rec_scale;
              p[k] = k == 2 ? (sum + bias1) + bias2 : sum + (bias1 + bias2);
            }
          }
          const float gi = RefSigmoid(p[0]), gf = RefSigmoid(p[1]), gg = tanhf(p[2]),
                      go = RefSigmoid(p[3]);
          float& cell = c[static_cast<size_t>(base + j)];
          cell = fmaf(cell, gf, gg * gi);
          row[j] = tanhf(cell) * go;
          rowq[j] = RefInt8(tanhf(cell) * (go * cfg.s_out));
        }
        for (int j = 0; j < h; ++j) {
          yf[static_cast<size_t>(t) * width + base + j] = row[j];
          yq[static_cast<size_t>(t) * width + base + j] = rowq[j];
          hf[static_cast<size_t>(base + j)] = row[j];
          hq[static_cast<size_t>(base + j)] = rowq[j];
        }
      }
    }
    if (!cfg.dynamic) return yq;
    const float s = RefScale(yf);
    *s_out_dynamic = s;
    for (size_t i = 0; i < yf.size(); ++i) yq[i] = RefInt8(s * yf[i]);
    return yq;
  }

  LstmCase cfg;
  std::vector<float> w[2][4], u[2][4], b1[2][4], b2[2][4], ws;
  std::vector<float> c, hf;
  std::vector<int8_t> hq;
};

class ObraInt8Lstm : public Int8Fixture {
 protected:
  std::shared_ptr<obra::OBRALstmINT8> Make(bool vector, const LstmCase& c, const std::string& bytes,
                                           bool int8_weights = false, int expected = 0,
                                           std::shared_ptr<std::vector<float>> ws = nullptr,
                                           bool approximate = false) {
    std::shared_ptr<obra::OBRALstmINT8> layer =
        vector ? std::static_pointer_cast<obra::OBRALstmINT8>(obra::create_OBRALstmNeonINT8())
               : std::static_pointer_cast<obra::OBRALstmINT8>(obra::create_OBRALstmINT8());
    layer->name_ = "lstm";
    layer->input_blob_names_ = {"x"};
    layer->num_input_ = c.inputs;
    layer->num_output_ = c.units;
    layer->direction_ = c.directions;
    layer->approximate_ = approximate;
    layer->dynamic_quantize_ = c.dynamic;
    layer->quantized_weights_ = int8_weights;
    layer->weight_qat_method_ = c.method;
    layer->weight_scales_ = ws;
    layer->input_scales_ = {c.s_in};
    layer->output_scales_ = {c.s_out};
    std::istringstream in(bytes);
    EXPECT_EQ(layer->LoadBin(in), expected);
    return layer;
  }
  std::shared_ptr<obra::OBRALstmINT8> Make(bool vector, const LstmModel& m, bool approx = false) {
    return Make(vector, m.cfg, m.FloatStream(), false, 0,
                std::make_shared<std::vector<float>>(m.ws), approx);
  }
  std::vector<int8_t> Input(int inputs, int steps, uint32_t seed) {
    std::vector<int8_t> x;
    for (float v : NnRandom(static_cast<size_t>(inputs) * steps, seed, 127.f)) {
      x.push_back(static_cast<int8_t>(std::lround(v)));
    }
    return x;
  }
  // Runs one call; the int8 output rows, or empty on failure.
  std::vector<int8_t> Forward(obra::OBRALstmINT8& layer, const std::vector<int8_t>& x, int steps,
                              int expected = 0, int width = 0) {
    auto in = Int8Tensor(width > 0 ? width : layer.num_input_, 1, steps, x);
    EXPECT_EQ(layer.Forward(resource_, false, {in}, {out_}), expected);
    return expected == 0 ? DenseInt8(*out_) : std::vector<int8_t>();
  }
  std::vector<float> Floats() {
    std::shared_ptr<obra::OBRABuff> buff;
    EXPECT_EQ(out_->GetDataBuff(obra::OBRADATATYPE_FP32, buff), 0);
    std::vector<float> v;
    const auto* p = static_cast<const float*>(buff->data());
    const int64_t stride = (out_->w() + 7) & ~7;
    for (int t = 0; t < out_->c(); ++t) {
      for (int i = 0; i < out_->w(); ++i) v.push_back(p[t * stride + i]);
    }
    return v;
  }

  std::shared_ptr<obra::OBRATensor> out_ = std::make_shared<obra::OBRATensor>();
};

TEST(ObraInt8Kernels, DotEqualsThePlainSumForEveryLength) {
  for (const auto* set : Int8KernelSets()) {
    for (int n = 0; n <= 41; ++n) {
      std::vector<int8_t> a(static_cast<size_t>(n)), b(static_cast<size_t>(n));
      int32_t want = 0;
      for (int i = 0; i < n; ++i) {
        // Extremes first: -128·-128 pairs must not overflow a 16-bit pair sum.
        a[i] = i < 4 ? -128 : static_cast<int8_t>((i * 37) % 251 - 125);
        b[i] = i < 4 ? -128 : static_cast<int8_t>((i * 91) % 253 - 126);
        want += int32_t{a[i]} * b[i];
      }
      EXPECT_EQ(set->dot(a.data(), b.data(), n), want) << set->name << " n=" << n;
      EXPECT_EQ(obra::OBRAInt8Dot(a.data(), b.data(), n, false), want) << n;
    }
  }
}

TEST(ObraInt8Kernels, GateBlocksMatchTheScalarTwinAndStayNearTheExactGates) {
  const std::vector<float> p = NnRandom(64, 7, 6.f);
  const std::vector<float> c0 = NnRandom(16, 8, 2.f);
  std::vector<float> ref_h(16), ref_c(16);
  for (int u = 0; u < 16; ++u) {
    float cell = c0[u];
    const float i = RefSigmoid(p[u]), f = RefSigmoid(p[16 + u]), g = tanhf(p[32 + u]),
                o = RefSigmoid(p[48 + u]);
    cell = fmaf(cell, f, g * i);
    ref_c[u] = cell;
    ref_h[u] = tanhf(cell) * o;
  }
  std::vector<std::vector<float>> hs;
  std::vector<std::vector<int8_t>> bytes;
  for (const auto* set : Int8KernelSets()) {
    std::vector<float> c = c0, h(16);
    for (int b = 0; b < 16; b += 4) {
      set->lstm_gates4(p.data() + b, p.data() + 16 + b, p.data() + 32 + b, p.data() + 48 + b,
                       c.data() + b, h.data() + b);
    }
    for (int u = 0; u < 16; ++u) {
      EXPECT_NEAR(h[u], ref_h[u], 0.01) << set->name << " unit " << u;
      EXPECT_NEAR(c[u], ref_c[u], 0.01 * std::max(1.f, std::fabs(ref_c[u]))) << u;
    }
    std::vector<float> c8 = c0;
    std::vector<int8_t> q(16);
    for (int b = 0; b < 16; b += 8) {
      set->lstm_gates8_int8(p.data() + b, p.data() + 16 + b, p.data() + 32 + b, p.data() + 48 + b,
                            c8.data() + b, 300.f, q.data() + b);
    }
    for (int u = 0; u < 16; ++u) {
      // Rounded half away from zero, saturated at ±127/-128.
      EXPECT_EQ(q[u], RefInt8(h[u] * 300.f)) << u;
    }
    hs.push_back(h);
    bytes.push_back(q);
  }
  for (size_t s = 1; s < hs.size(); ++s) {
    EXPECT_EQ(std::memcmp(hs[s].data(), hs[0].data(), 16 * sizeof(float)), 0);
    EXPECT_EQ(bytes[s], bytes[0]);
  }
}

// Dynamic mode: both classes, the three layouts, one and two directions, two
// calls in a row (the states carry over), against the reference.
TEST_F(ObraInt8Lstm, DynamicModeFollowsTheReference) {
  const std::vector<LstmCase> cases = {
      {19, 6, 1, "per_channel", true, 0.9f, 0.f, 10},
      {19, 6, 1, "per_tensor", true, 0.9f, 0.f, 20},
      {19, 6, 1, "", true, 0.9f, 0.f, 30},
      {9, 5, 2, "per_channel", true, 1.1f, 0.f, 40},
      {9, 2, 2, "per_tensor", true, 1.1f, 0.f, 50},
      {17, 9, 2, "", true, 0.7f, 0.f, 60},
      // A hidden state far beyond the input range: "per_tensor" bytes of the
      // vector class saturate.
      {8, 4, 1, "per_tensor", true, 2000.f, 0.f, 70},
  };
  for (const bool vector : {false, true}) {
    for (const LstmCase& c : cases) {
      SCOPED_TRACE(std::string(vector ? "vector " : "scalar ") + c.method + " D=" +
                   std::to_string(c.directions) + " seed=" + std::to_string(c.seed));
      LstmModel model(c);
      auto layer = Make(vector, model);
      for (int call = 0; call < 2; ++call) {
        const std::vector<int8_t> x = Input(c.inputs, 3, c.seed + 100 + call);
        float want_scale = 0.f;
        const std::vector<int8_t> want = model.Run(x, vector, &want_scale);
        const std::vector<int8_t> got = Forward(*layer, x, 3);
        ASSERT_EQ(got.size(), want.size());
        // One scale for every byte of the call, both halves of the row.
        EXPECT_NEAR(layer->output_scales_[0], want_scale, 1e-5f * want_scale);
        int worst = 0;
        for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
        EXPECT_LE(worst, 1) << "call " << call;
      }
    }
  }
}

TEST_F(ObraInt8Lstm, FirstDynamicFrameQuantisesAZeroHiddenStateToZeroBytes) {
  // With zero recurrent bytes the first step equals a run without recurrent
  // weights; a hidden scale other than 1.27e6 would leave the zero state at 0
  // too, so the check is on the scale the reference saw.
  LstmCase c{12, 4, 1, "per_channel", true, 1.f, 0.f, 80};
  LstmModel model(c);
  EXPECT_EQ(RefScale(std::vector<float>(4, 0.f)), 1270000.f);
  auto layer = Make(false, model);
  const std::vector<int8_t> x = Input(12, 1, 81);
  float want_scale = 0.f;
  const auto want = model.Run(x, false, &want_scale);
  EXPECT_EQ(Forward(*layer, x, 1), want);
}

TEST_F(ObraInt8Lstm, StaticModeFeedsBackItsOwnBytesAndClearsBetweenFrames) {
  for (const int directions : {1, 2}) {
    LstmCase c{13, 7, directions, "per_channel", false, 0.8f, 90.f, 90u + directions};
    LstmModel model(c);
    auto layer = Make(false, model);
    const std::vector<int8_t> x = Input(13, 4, 91);
    float unused = 0.f;
    const auto want = model.Run(x, false, &unused);
    const auto first = Forward(*layer, x, 4);
    EXPECT_EQ(first, want) << directions;
    // The next call continues from the state; after ClearCalcCache it starts
    // over and gives the first frame again.
    const auto second = Forward(*layer, x, 4);
    EXPECT_EQ(second, model.Run(x, false, &unused));
    EXPECT_NE(second, first);
    ASSERT_EQ(layer->ClearCalcCache(), 0);
    EXPECT_EQ(Forward(*layer, x, 4), first);
  }
}

// Both classes, both modes, both directions and the three weight-scale
// layouts, with input and output scales far apart and input and recurrent
// weight scales far apart, over several calls (the fed-back state and the
// cell carry over): against the formulas, and against a float LSTM run on
// the dequantised input, read back through the output scale. A path that
// scales a sum with another weight scale than its weights were quantised
// with, or with the wrong blob scale, puts most outputs far off.
TEST_F(ObraInt8Lstm, EveryLayoutModeAndDirectionFollowsTheFloatLstm) {
  struct Scales {
    float s_in, s_out;
  };
  // Input values up to ±1.6 (input bytes ±127 at 80), hidden values ±1.
  const std::vector<Scales> static_scales = {{80.f, 127.f}, {300.f, 100.f}, {127.f, 127.f}};
  for (const bool vector : {false, true}) {
    for (const int directions : {1, 2}) {
      for (const std::string method : {"per_channel", "per_tensor", ""}) {
        for (const bool dynamic : {false, true}) {
          for (const Scales& sc : dynamic ? std::vector<Scales>{{80.f, 0.f}} : static_scales) {
            SCOPED_TRACE(std::string(vector ? "vector" : "scalar") + " D=" + std::to_string(directions) +
                         " layout=\"" + method + "\" " + (dynamic ? "dynamic" : "static") +
                         " s_in=" + std::to_string(sc.s_in) + " s_out=" + std::to_string(sc.s_out));
            LstmCase c{16, 12, directions, method, dynamic, sc.s_in, sc.s_out, 170u + directions};
            LstmModel model(c);
            // Input weights quantised finely, recurrent weights coarsely.
            for (size_t i = 0; i < model.ws.size(); ++i) {
              const bool recurrent = (method == "per_channel" && i % 2 == 1) || (method == "per_tensor" && i == 1);
              if (recurrent) model.ws[i] *= 0.55f;
            }
            auto layer = Make(vector, model);
            // The textbook LSTM over the same float weights (file order per
            // direction: W, U, b1, b2 for gates i, f, g, o).
            std::vector<float> file;
            for (int d = 0; d < directions; ++d) {
              for (const auto* group : {model.w[d], model.u[d], model.b1[d], model.b2[d]}) {
                for (int k = 0; k < 4; ++k) file.insert(file.end(), group[k].begin(), group[k].end());
              }
            }
            ReferenceLstm textbook(c.inputs, c.units, directions, file);
            double worst = 0.0;
            int off = 0, total = 0;
            for (int call = 0; call < 6; ++call) {
              const std::vector<int8_t> x = Input(c.inputs, 4, 180u + call);
              float want_scale = 0.f;
              const std::vector<int8_t> want = model.Run(x, vector, &want_scale);
              const std::vector<int8_t> got = Forward(*layer, x, 4);
              ASSERT_EQ(got.size(), want.size());
              for (size_t i = 0; i < got.size(); ++i) {
                // Exact in the scalar static class; the vector form divides
                // where the scalar form multiplies, and the dynamic output
                // scale comes from float sums: one byte apart at most.
                EXPECT_LE(std::abs(got[i] - want[i]), vector || dynamic ? 1 : 0) << "call " << call << " " << i;
              }
              const float s_out = dynamic ? layer->output_scales_[0] : sc.s_out;
              // The reference sees the input bytes back in float, like the
              // producer that quantised them; the textbook resets nothing
              // between calls of the forward direction (the layer carries
              // its state), and the reverse direction of a call starts from
              // the state the previous call left, like the layer.
              std::vector<std::vector<float>> xf(4, std::vector<float>(c.inputs));
              for (int t = 0; t < 4; ++t) {
                for (int n = 0; n < c.inputs; ++n) xf[t][n] = x[t * c.inputs + n] / sc.s_in;
              }
              const auto y = textbook.Run(xf);
              const int width = directions * c.units;
              for (int t = 0; t < 4; ++t) {
                for (int i = 0; i < width; ++i) {
                  const double err = std::fabs(got[t * width + i] / s_out - y[t][i]);
                  worst = std::max(worst, err);
                  off += err > 0.05 ? 1 : 0;
                  ++total;
                }
              }
            }
            // Weight and state bytes cost a few hundredths at most.
            EXPECT_EQ(off, 0) << "of " << total << ", worst " << worst;
            EXPECT_LT(worst, 0.05);
          }
        }
      }
    }
  }
}

TEST_F(ObraInt8Lstm, ApproximateBlocksCoverWholeGroupsOfFourOnly) {
  for (const int units : {6, 3}) {
    LstmCase c{10, units, 1, "per_channel", true, 1.f, 0.f, 110u + units};
    LstmModel model(c);
    auto exact = Make(true, model, false);
    const std::vector<int8_t> x = Input(10, 1, 111);
    Forward(*exact, x, 1);
    const std::vector<float> want = Floats();
    auto approx = Make(true, model, true);
    Forward(*approx, x, 1);
    const std::vector<float> got = Floats();
    const int blocked = units >= 4 ? 4 : 0;
    for (int j = 0; j < units; ++j) {
      if (j < blocked) {
        EXPECT_NEAR(got[j], want[j], 0.01) << units << " unit " << j;
      } else {
        EXPECT_EQ(std::memcmp(&got[j], &want[j], sizeof(float)), 0) << units << " unit " << j;
      }
    }
  }
}

TEST_F(ObraInt8Lstm, StaticReverseRunsBlocksOfEight) {
  // Input bytes of about ±1.3: pre-activations in the range the exponential
  // form holds (beyond about 44 its products overflow).
  LstmCase c{11, 12, 2, "", false, 100.f, 100.f, 120};
  LstmModel model(c);
  auto layer = Make(true, model, true);
  auto in = Int8Tensor(11, 1, 1, Input(11, 1, 121));
  ASSERT_EQ(layer->Forward(resource_, true, {in}, {out_}), 0);
  ASSERT_EQ(layer->ReverseLSTM(in, out_), 0);
  const auto got = DenseInt8(*out_);
  float unused = 0.f;
  // The reference runs the forward half too; only the reverse half is read.
  const auto want = model.Run(Input(11, 1, 121), true, &unused);
  for (int j = 0; j < 12; ++j) {
    if (j < 8) {
      EXPECT_LE(std::abs(got[12 + j] - want[12 + j]), 2) << j;
    } else {
      EXPECT_EQ(got[12 + j], want[12 + j]) << j;
    }
  }
}

TEST_F(ObraInt8Lstm, VectorKernelsAndScalarTwinsGiveTheSameBytes) {
  LstmCase c{21, 9, 2, "per_channel", true, 1.f, 0.f, 130};
  LstmModel model(c);
  const std::vector<int8_t> x = Input(21, 3, 131);
  std::vector<std::vector<int8_t>> outs;
  for (size_t s = 0; s < Int8KernelSets().size(); ++s) {
    Int8KernelScope int8(Int8KernelSets()[s]);
    QuantKernelScope quant(QuantKernelSets()[std::min(s, QuantKernelSets().size() - 1)]);
    auto layer = Make(true, model, true);
    outs.push_back(Forward(*layer, x, 3));
    outs.push_back(Forward(*layer, x, 3));
  }
  for (size_t i = 2; i < outs.size(); ++i) EXPECT_EQ(outs[i], outs[i % 2]);
}

TEST_F(ObraInt8Lstm, WeightLayoutsAndLoading) {
  // "per_tensor" with two scales: input weights with ws[0], recurrent with
  // ws[1], in both directions; the int8 record loads the same bytes.
  LstmCase c{5, 2, 2, "per_tensor", true, 1.f, 0.f, 140};
  LstmModel model(c);
  auto layer = Make(false, model);
  ASSERT_EQ(model.ws.size(), 2u);
  for (int d = 0; d < 2; ++d) {
    for (int k = 0; k < 4; ++k) {
      for (int j = 0; j < 2; ++j) {
        for (int n = 0; n < 5; ++n) {
          EXPECT_EQ(layer->input_weights_int8_[k][(d * 2 + j) * 5 + n],
                    RefInt8(model.ws[0] * model.w[d][k][j * 5 + n]));
        }
        for (int m = 0; m < 2; ++m) {
          EXPECT_EQ(layer->recurrent_weights_int8_[k][(d * 2 + j) * 2 + m],
                    RefInt8(model.ws[1] * model.u[d][k][j * 2 + m]));
        }
      }
    }
  }
  auto from_int8 = Make(false, c, model.Int8Stream(), true, 0,
                        std::make_shared<std::vector<float>>(model.ws));
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(from_int8->input_weights_int8_[k], layer->input_weights_int8_[k]);
    EXPECT_EQ(from_int8->recurrent_weights_int8_[k], layer->recurrent_weights_int8_[k]);
  }
  const std::vector<int8_t> x = Input(5, 2, 141);
  EXPECT_EQ(Forward(*from_int8, x, 2), Forward(*layer, x, 2));

  // The vector class fuses the biases once: b2 + b1 as loaded, zeros stay 0.
  auto vector = std::static_pointer_cast<obra::OBRALstmNeonINT8>(Make(true, model));
  auto fused = [&](const obra::OBRALstmINT8& l, int k) {
    std::vector<float> want;
    for (size_t r = 0; r < l.input_bias_[k].size(); ++r) {
      want.push_back(l.recurrent_bias_[k][r] + l.input_bias_[k][r]);
    }
    return want;
  };
  for (int k = 0; k < 4; ++k) EXPECT_EQ(fused(*vector, k), fused(*layer, k));

  // A short stream: 9.
  const std::string bytes = model.Int8Stream();
  Make(false, c, bytes.substr(0, bytes.size() - 1), true, 9,
       std::make_shared<std::vector<float>>(model.ws));
}

TEST_F(ObraInt8Lstm, TooFewWeightScalesAreRefusedAtLoad) {
  struct Row {
    std::string method;
    bool dynamic;
    int directions;
    size_t scales;
  };
  // H = 4: per_channel needs 8, per_tensor 2, others 4, in either mode and
  // direction.
  const std::vector<Row> rows = {{"per_channel", true, 1, 7}, {"per_tensor", true, 1, 1},
                                 {"", true, 1, 3},           {"per_channel", false, 2, 7},
                                 {"per_tensor", false, 2, 1}, {"", true, 1, 0}};
  for (const Row& row : rows) {
    LstmCase c{6, 4, row.directions, row.method, row.dynamic, 1.f, 10.f, 150};
    LstmModel model(c);
    auto ws = std::make_shared<std::vector<float>>(row.scales, 100.f);
    Make(false, c, model.FloatStream(), false, 8, row.scales ? ws : nullptr);
  }
  // Enough scales load: two for "per_tensor" in the static mode and with two
  // directions too.
  for (const bool dynamic : {true, false}) {
    LstmCase ok{6, 4, 2, "per_tensor", dynamic, 1.f, 10.f, 151};
    Make(false, ok, LstmModel(ok).FloatStream(), false, 0,
         std::make_shared<std::vector<float>>(2, 100.f));
  }
}

TEST_F(ObraInt8Lstm, ShapesOtherThanTheModelAreRefused) {
  LstmCase c{6, 3, 1, "", true, 1.f, 0.f, 160};
  LstmModel model(c);
  auto layer = Make(false, model);
  ObraLogCapture log;
  auto batch = std::make_shared<obra::OBRATensor>();
  batch->SetDimension(2, 6, 1, 1);
  ASSERT_EQ(batch->GenerateData(resource_, obra::OBRADATATYPE_INT8, false), 0);
  EXPECT_EQ(layer->Forward(resource_, false, {batch}, {out_}), 3);
  EXPECT_EQ(log.Count("does not support, n:2"), 1);
  Forward(*layer, Input(5, 2, 161), 2, 2, 5);  // width 5 for num_input 6
  // A kernel called before any Forward has no states to run on.
  auto fresh = Make(false, model);
  EXPECT_EQ(fresh->ReverseLSTM(Int8Tensor(6, 1, 1, Input(6, 1, 162)), out_), 6);
}

}  // namespace
}  // namespace kivo::test
