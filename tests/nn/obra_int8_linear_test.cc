// The 8-bit fully connected layers (plain and vectorised) against plain
// loops written from their formulas, byte for byte: the dynamic mode's float
// output and data scale, the static mode's integer bias and per-unit
// requantisation (vector groups of eight and the scalar tail), and loading.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nn/int8/obralinear_int8.h"
#include "nn/int8/obralinear_neon_int8.h"
#include "nn/obra_int8_fixture.h"
#include "nn/obra_test_log.h"
#include "nn/layers/obrapooling.h"
#include "nn/runtime/obra_net_parse.h"
#include "nn/runtime/obralayerreg.h"
#include "support/nn_model_writer.h"
#include "support/test_support.h"

namespace kivo::test {
namespace {

// One layer shape with its scales. `s_out` is used only by the static mode, so the dynamic cases
// leave it at 0.
struct LinearCase {
  int inputs, outputs, planes;
  bool dynamic;
  float s_in, s_out;
  uint32_t seed;
};

// Float weights, bias and per-unit weight scales drawn from three consecutive seeds; `Run`
// computes the expected output bytes from them without calling the layer.
struct LinearModel {
  explicit LinearModel(const LinearCase& c) : cfg(c) {
    w = NnRandom(static_cast<size_t>(c.inputs) * c.outputs, c.seed, 0.5f);
    b = NnRandom(static_cast<size_t>(c.outputs), c.seed + 1, 0.4f);
    for (float v : NnRandom(static_cast<size_t>(c.outputs), c.seed + 2, 1.f)) {
      // Each unit gets its own scale, so mixing up units changes the bytes. A draw of 1 gives 250,
      // and 250 * 0.5 = 125, so a weight of 0.5 still fits a byte unclamped.
      ws.push_back(230.f + 20.f * v);
    }
  }
  // Weights lie unit by unit: the `inputs` weights of unit j are contiguous and share the scale
  // `ws[j]`.
  int8_t Wq(int j, int i) const { return RefInt8(ws[j] * w[static_cast<size_t>(j) * cfg.inputs + i]); }
  // Only the weights become bytes, in the same unit-by-unit order; the bias follows them as floats
  // in both weight formats.
  std::string Int8Stream() const {
    std::string out;
    for (int j = 0; j < cfg.outputs; ++j) {
      for (int i = 0; i < cfg.inputs; ++i) out.push_back(static_cast<char>(Wq(j, i)));
    }
    return out + NnRecord(false, {b});
  }
  // Rounding of the vector quantiser: add or subtract a half, truncate.
  static int8_t GroupRound(float p) {
    // The half is added in float, unlike `RefInt8`, which adds it in double. The largest float
    // below 0.5 therefore sums to 1.0 and gives 1 here, while `RefInt8` gives 0.
    const float r = p > 0.f ? p + 0.5f : p - 0.5f;
    const double t = std::trunc(double{r});
    return static_cast<int8_t>(std::max(-128.0, std::min(127.0, t)));
  }
  // Takes `planes` rows of `inputs` bytes and returns `planes` rows of `outputs` bytes.
  // `s_out_dynamic` is written in the dynamic mode only.
  std::vector<int8_t> Run(const std::vector<int8_t>& x, float* s_out_dynamic) const {
    const int o = cfg.outputs;
    std::vector<float> yf;
    std::vector<int8_t> yq;
    for (int p = 0; p < cfg.planes; ++p) {
      for (int j = 0; j < o; ++j) {
        int32_t acc = 0;
        for (int i = 0; i < cfg.inputs; ++i) {
          acc += int32_t{Wq(j, i)} * x[static_cast<size_t>(p) * cfg.inputs + i];
        }
        if (cfg.dynamic) {
          // The sum carries the factor `ws[j] * s_in`; dividing it out returns to float units,
          // where the bias is added unquantised.
          yf.push_back(static_cast<float>(acc) / (ws[j] * cfg.s_in) + b[j]);
        } else {
          // The bias is brought to the scale of the integer sum: 230 * 0.4 * 0.9 = 82.8 becomes
          // 83. The grouping of the product matters, since another order may round differently in
          // float.
          const int32_t bq = RefInt32((ws[j] * b[j]) * cfg.s_in);
          // Moves the sum from its own scale to the output scale, for example 40 / (230 * 0.9),
          // about 0.193.
          const float m = cfg.s_out / (ws[j] * cfg.s_in);
          // Added in 64 bits so that a bias saturated at the int32 limit cannot wrap.
          const float v = static_cast<float>(int64_t{acc} + bq) * m;
          // With 13 outputs, units 0 to 7 round as vector groups and 8 to 12 as the scalar tail;
          // with 5 or 3 outputs every unit is tail.
          yq.push_back(j < (o & ~7) ? GroupRound(v) : RefInt8(v));
        }
      }
    }
    if (!cfg.dynamic) return yq;
    float m = 0.f;
    for (float v : yf) m = std::max(m, std::fabs(v));
    // One peak over all planes and units sets the scale: a peak of 2 gives 63.5. Below 0.0001 the
    // scale is fixed, which also avoids dividing by zero.
    const float s = double{m} < 0.0001 ? 1270000.f : 127.f / m;
    *s_out_dynamic = s;
    // The dynamic mode uses the group rounding for every unit, the tail included.
    for (float v : yf) yq.push_back(GroupRound(s * v));
    return yq;
  }

  LinearCase cfg;
  std::vector<float> w, b, ws;
};

class ObraInt8Linear : public Int8Fixture {
 protected:
  // Fills in the layer's fields directly instead of parsing a net. They must be set before
  // `LoadBin`, whose result depends on the scales and sizes; `expected` is its return code.
  std::shared_ptr<obra::OBRALinearINT8> Make(bool vector, const LinearCase& c,
                                             const std::string& bytes, bool int8_weights,
                                             std::shared_ptr<std::vector<float>> ws,
                                             int expected = 0) {
    std::shared_ptr<obra::OBRALinearINT8> layer =
        vector ? std::static_pointer_cast<obra::OBRALinearINT8>(obra::create_OBRALinearNeonINT8())
               : std::static_pointer_cast<obra::OBRALinearINT8>(obra::create_OBRALinearINT8());
    layer->name_ = "fc";
    layer->input_blob_names_ = {"x"};
    layer->num_input_ = c.inputs;
    layer->num_output_ = c.outputs;
    layer->dynamic_quantize_ = c.dynamic;
    layer->quantized_weights_ = int8_weights;
    layer->weight_scales_ = ws;
    layer->input_scales_ = {c.s_in};
    layer->output_scales_ = {c.s_out};
    std::istringstream in(bytes);
    EXPECT_EQ(layer->LoadBin(in), expected);
    return layer;
  }
  std::shared_ptr<obra::OBRALinearINT8> Make(bool vector, const LinearModel& m) {
    return Make(vector, m.cfg, NnRecord(false, {m.w, m.b}), false,
                std::make_shared<std::vector<float>>(m.ws));
  }
  std::vector<int8_t> Input(int count, uint32_t seed) {
    std::vector<int8_t> x;
    for (float v : NnRandom(static_cast<size_t>(count), seed, 127.f)) {
      x.push_back(static_cast<int8_t>(std::lround(v)));
    }
    return x;
  }
  // Each plane is a channel of height 1. `width` is separate from the layer's input count so that
  // a mismatch can be tried; after an expected failure the output is not read.
  std::vector<int8_t> Forward(obra::OBRALinearINT8& layer, const std::vector<int8_t>& x,
                              int width, int planes, int expected = 0) {
    auto in = Int8Tensor(width, 1, planes, x);
    EXPECT_EQ(layer.Forward(resource_, false, {in}, {out_}), expected);
    return expected == 0 ? DenseInt8(*out_) : std::vector<int8_t>();
  }

  // Shared by all `Forward` calls of a test, so it holds the result of the latest one.
  std::shared_ptr<obra::OBRATensor> out_ = std::make_shared<obra::OBRATensor>();
};

TEST_F(ObraInt8Linear, BothClassesFollowTheReferenceByteForByte) {
  const std::vector<LinearCase> cases = {
      {33, 13, 3, true, 0.9f, 0.f, 10},   {33, 13, 3, false, 0.9f, 40.f, 20},
      {7, 16, 1, false, 1.3f, 60.f, 30},  {9, 5, 2, true, 1.1f, 0.f, 40},
      {257, 32, 1, false, 0.5f, 20.f, 50}};
  for (const LinearCase& c : cases) {
    LinearModel model(c);
    const std::vector<int8_t> x = Input(c.inputs * c.planes, c.seed + 5);
    float want_scale = 0.f;
    const std::vector<int8_t> want = model.Run(x, &want_scale);
    std::vector<std::vector<int8_t>> got;
    for (const bool vector : {false, true}) {
      SCOPED_TRACE(std::string(vector ? "vector" : "scalar") + " seed " + std::to_string(c.seed));
      auto layer = Make(vector, model);
      got.push_back(Forward(*layer, x, c.inputs, c.planes));
      EXPECT_EQ(out_->c(), c.planes);
      EXPECT_EQ(out_->w(), c.outputs);
      EXPECT_EQ(got.back(), want);
      if (c.dynamic) {
        // Compared exactly, and only after `Forward`, because the layer stores the scale it
        // derived from the data there.
        EXPECT_EQ(layer->output_scales_[0], want_scale);
      }
    }
    EXPECT_EQ(got[0], got[1]);
  }
}

TEST_F(ObraInt8Linear, AllZeroDynamicOutputGivesTheLargeScaleAndZeroBytes) {
  LinearCase c{6, 4, 1, true, 1.f, 0.f, 60};
  LinearModel model(c);
  // Zeroed after construction, so the weight scales stay nonzero and only the output peak becomes
  // 0.
  std::fill(model.w.begin(), model.w.end(), 0.f);
  std::fill(model.b.begin(), model.b.end(), 0.f);
  for (const bool vector : {false, true}) {
    auto layer = Make(vector, model);
    EXPECT_EQ(Forward(*layer, Input(6, 61), 6, 1), std::vector<int8_t>(4, 0));
    EXPECT_EQ(layer->output_scales_[0], 1270000.f);
  }
}

TEST_F(ObraInt8Linear, StaticBiasBeyondTheIntegerRangeSaturates) {
  LinearCase c{4, 3, 1, false, 1.f, 10.f, 70};
  LinearModel model(c);
  // With scales in the hundreds, 1e9 lands near 2.3e11, far beyond int32, while 0.25 stays in
  // range.
  model.b = {1e9f, -1e9f, 0.25f};
  auto layer = Make(false, model);
  EXPECT_EQ(layer->bias_int32_[0], INT32_MAX);
  EXPECT_EQ(layer->bias_int32_[1], INT32_MIN);
  EXPECT_EQ(layer->bias_int32_[2], RefInt32(model.ws[2] * 0.25f));
  // The saturated bias plus a positive sum stays positive (no wrap-around).
  const auto got = Forward(*layer, {127, 127, 127, 127}, 4, 1);
  // Four products of at most 127 * 127 add up to no more than 64516, too little to change the sign
  // of a saturated bias, so both outputs clamp.
  EXPECT_EQ(got[0], 127);
  EXPECT_EQ(got[1], -128);
}

TEST_F(ObraInt8Linear, LoadingChecksScalesStreamsAndWidths) {
  LinearCase c{5, 6, 1, false, 1.f, 30.f, 80};
  LinearModel model(c);
  const auto ws = std::make_shared<std::vector<float>>(model.ws);
  // The 8-bit record loads the same bytes as the quantised float one.
  auto from_float = Make(false, model);
  auto from_int8 = Make(false, c, model.Int8Stream(), true, ws);
  const std::vector<int8_t> x = Input(5, 81);
  EXPECT_EQ(Forward(*from_int8, x, 5, 1), Forward(*from_float, x, 5, 1));
  // Created before the failing calls so that their messages are counted.
  ObraLogCapture log;
  // One scale short, a short stream, no input scale in the static mode.
  Make(false, c, model.Int8Stream(), true,
       std::make_shared<std::vector<float>>(model.ws.begin(), model.ws.end() - 1), 8);
  Make(false, c, model.Int8Stream(), true, nullptr, 8);
  const std::string bytes = model.Int8Stream();
  // Two bytes less cuts into the last bias float.
  Make(true, c, bytes.substr(0, bytes.size() - 2), true, ws, 9);
  LinearCase no_scale = c;
  // The static mode needs the input scale to quantise the bias at load, so zero is refused there.
  no_scale.s_in = 0.f;
  Make(true, no_scale, bytes, true, ws, 8);
  // An input wider or narrower than num_input.
  Forward(*from_int8, Input(6, 82), 6, 1, 2);
  Forward(*from_int8, Input(4, 83), 4, 1, 2);
  EXPECT_GE(log.Count("is not num_input"), 2);
}

TEST(ObraInt8LinearRouting, DynamicTablesKeepTheEightBitLinearAndReplacePooling) {
  // Registers the layer creators before the registry is asked for its map.
  obra::OBRALayerMapInit();
  TempDir dir;
  const std::string table = dir.file("table.json");
  ASSERT_TRUE(WriteNnFile(table, WriteNnQuantTable({{"Input", {}}, {"Pooling", {}}, {"Linear", {}}},
                                                   true)));
  std::istringstream param(
      "3 3\nInput in 0 1 a\nPooling p 1 1 a b 0 2 2 0 0\nLinear fc 1 1 b out 4 2\n");
  obra::OBRALayerList layers;
  ASSERT_EQ(obra::OBRADovekNetParse(
                obra::OBRALayerRegistry::ShareRegistry()->GetLayerCreatorMap(OBRARUNNINGMODE_INT8),
                OBRARUNNINGMODE_INT8)
                .ParseWithTable(param, table, false, true, "", {}, {"out"}, nullptr, layers),
            0);
  int seen = 0;
  for (const auto& layer : layers) {
    if (layer->name_ == "p") {
      // `typeid` compares the exact class, so a derived layer would not pass.
      EXPECT_EQ(typeid(*layer), typeid(obra::OBRAPooling));
      ++seen;
    }
    if (layer->name_ == "fc") {
      EXPECT_EQ(typeid(*layer), typeid(obra::OBRALinearINT8));
      EXPECT_TRUE(layer->dynamic_quantize_);
      ++seen;
    }
  }
  // Without this count, a layer absent from the list would skip its checks unnoticed.
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace kivo::test
