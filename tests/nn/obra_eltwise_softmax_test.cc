// The element-wise layer (product, fused weighted sum, NaN-ignoring maximum,
// two-input broadcasting) and the softmax layers along c. Eltwise is
// recomputed element by element in double (exact for product and maximum,
// one ulp for the fused sum); softmax and log-softmax in double with the
// column maximum subtracted.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "nn/layers/obraeltwise.h"
#include "nn/layers/obralogsoftmax.h"
#include "nn/neon/obraeltwise_neon.h"
#include "nn/layers/obrasoftmax.h"
#include "nn/obra_test_log.h"
#include "nn/runtime/obralayerreg.h"
#include "nn/runtime/obrartresource.h"
#include "nn/runtime/obrartresourcemgr.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

// Runs layers on small tensors and compares what they write with values recomputed here or written
// out by hand. A Blob holds the dense numbers; LayerFixture turns it into a tensor on its one CPU
// resource, a layer's Forward or ForwardInplace runs on that, and Dense copies the result back to
// a plain vector. ExpectUlps compares eltwise results, while the softmax tests use tolerances that
// depend on the size of the expected value. Other tests feed text lines, JSON and the registry to
// the loaders and check return codes and log lines. The log capture belongs to the fixture, so a
// test that counts messages more than once clears it or allows for earlier ones.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A parse error is recorded with EXPECT_TRUE and the function still returns root, because the
// ASSERT macros return without a value and so need a void function. The calling test then goes on
// with whatever was parsed.
Json::Value ParseJson(const std::string& text) {
  Json::Value root;
  std::istringstream in(text);
  Json::CharReaderBuilder builder;
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(builder, in, &root, &errors)) << errors;
  return root;
}

// Dense n-c-h-w values of one blob.
struct Blob {
  int32_t n, c, h, w;
  std::vector<float> v;
  // Row-major index with w running fastest. In a 1x3x1x4 blob, at(0, 2, 0, 1) reads ((0 * 3 + 2) *
  // 1 + 0) * 4 + 1 = 9. The cast on the first factor makes the whole chain size_t arithmetic, not
  // int32_t. Nothing checks the range, so callers must stay inside n, c, h and w.
  float at(int32_t a, int32_t b, int32_t d, int32_t e) const {
    return v[((static_cast<size_t>(a) * c + b) * h + d) * w + e];
  }
};

// The generator is seeded on each call, so a blob depends on its arguments alone and a failing
// case can be repeated. Inputs of one case take different seeds; with the same seed and shape they
// would hold equal numbers, and a layer that read one input twice would pass.
Blob Random(int32_t n, int32_t c, int32_t h, int32_t w, uint32_t seed, float scale = 4.f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  Blob b{n, c, h, w, std::vector<float>(static_cast<size_t>(n) * c * h * w)};
  for (float& x : b.v) x = dist(rng);
  return b;
}

class LayerFixture : public testing::Test {
 protected:
  // An empty thread list must still leave one resource in the manager, since begin() is
  // dereferenced without a check. The manager is kept in a member next to the resource, so it
  // lives as long as the test does.
  void SetUp() override {
    manager_ = CreateOBRARTResourceMgr(nullptr);
    ASSERT_EQ(manager_->GenerateRTResource4ThreadList({}), 0);
    resource_ = manager_->resources().begin()->second;
  }

 public:
  // Public, like Dense, because the free function RunSoftmax calls it through a LayerFixture
  // reference. SetDimension takes n, w, h, c, while Blob lists n, c, h, w, so the arguments must
  // not be passed in Blob order. The shape is set before the copy because the raw pointer carries
  // no size.
  std::shared_ptr<OBRATensor> Tensor(const Blob& b) {
    auto t = std::make_shared<OBRATensor>();
    t->SetDimension(b.n, b.w, b.h, b.c);
    EXPECT_EQ(t->SyncFromCustomBuff(resource_, OBRADATATYPE_FP32, OBRADATATYPE_FP32, b.v.data()),
              0);
    return t;
  }
  // Reads the tensor back as dense n-c-h-w floats, the order Blob::at and both references use. The
  // buffer is sized from the tensor's own dimensions, so a wrongly shaped output shows up as a
  // size mismatch in ExpectUlps. No resource is passed for this copy.
  static std::vector<float> Dense(OBRATensor& t) {
    std::vector<float> out(static_cast<size_t>(t.n()) * t.w() * t.h() * t.c());
    EXPECT_EQ(t.SyncToCustomBuff(nullptr, OBRADATATYPE_FP32, out.data()), 0);
    return out;
  }

 protected:
  std::shared_ptr<OBRARTResourceMgr> manager_;
  std::shared_ptr<OBRARTResource> resource_;
  kivo::test::ObraLogCapture log_;
};

// ---------------------------------------------------------------- Eltwise

// The layer's rule in double, element by element: input i read at 0 along
// every axis where its size is 1 and the output's is not.
std::vector<float> EltwiseReference(const std::vector<Blob>& in, int op,
                                    const std::vector<float>& coeffs) {
  // The output takes the largest c, h and w over the inputs, and n from input 0, so the list must
  // not be empty. Shapes 1x1x4x1 and 1x5x1x9 give c 5, h 4, w 9, which is 180 elements.
  int32_t C = 0, H = 0, W = 0;
  for (const Blob& b : in) {
    C = std::max(C, b.c);
    H = std::max(H, b.h);
    W = std::max(W, b.w);
  }
  std::vector<float> out;
  for (int32_t n = 0; n < in[0].n; ++n)
    for (int32_t c = 0; c < C; ++c)
      for (int32_t h = 0; h < H; ++h)
        for (int32_t w = 0; w < W; ++w) {
          float y = 0.f;
          for (size_t i = 0; i < in.size(); ++i) {
            const Blob& b = in[i];
            // An axis whose size differs from the output's is read at index 0. That equals
            // broadcasting only when the size is 1, which holds for the cases passed in; sizes
            // such as 3 against 2 are tested apart, as refusals.
            const double x = b.at(n, b.c == C ? c : 0, b.h == H ? h : 0, b.w == W ? w : 0);
            const double a = coeffs.empty() ? 1.0 : coeffs[i];
            if (op == 0) {
              // Two 24-bit float significands multiply to at most 48 bits, which fit in the 53 of
              // a double. The cast back is then the single rounding, the same one a float
              // multiplication makes, so products can be compared without tolerance.
              y = static_cast<float>(i == 0 ? x : double{y} * x);  // exact in double
            } else if (op == 1) {
              // The product x * a is exact in double, but adding y may round once in double and
              // again in the cast to float. A fused multiply-add rounds once, so the two can land
              // on neighbouring floats; this is the one ulp the caller allows for op 1.
              y = static_cast<float>(x * a + (i == 0 ? 0.0 : double{y}));
            } else {
              // Input 0 is taken as it is, even if NaN; a NaN held in y gives way to the next x,
              // and a NaN x leaves y alone. For NaN, 2, -1 the value goes NaN, 2, 2. Any op other
              // than 0 and 1 ends up in this branch, so the reference has no meaning for unknown
              // operations.
              y = static_cast<float>(i == 0 || std::isnan(y) ? x : std::isnan(x) ? y
                                                                    : std::max(double{y}, x));
            }
          }
          out.push_back(y);
        }
  return out;
}

// Equal, or (with `ulps` 1) the neighbouring float; NaN matches NaN.
void ExpectUlps(const std::vector<float>& got, const std::vector<float>& want, int ulps) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << i;
      continue;
    }
    if (ulps == 0 || got[i] == want[i]) {
      ASSERT_EQ(got[i], want[i]) << "element " << i;
      continue;
    }
    const bool neighbour = got[i] == std::nextafter(want[i], kInf) ||
                           got[i] == std::nextafter(want[i], -kInf);
    ASSERT_TRUE(neighbour) << "element " << i << " got " << got[i] << " want " << want[i];
  }
}

// Builds the layer through its text loader, so the coefficients travel as text. The line declares
// 0 inputs, and the loader then accepts any number of coefficients; that is how a count that
// disagrees with the inputs gets past loading and reaches the check in Forward.
std::shared_ptr<OBRAEltwise> MakeEltwise(int op, const std::vector<float>& coeffs) {
  auto layer = std::make_shared<OBRAEltwise>();
  layer->name_ = "eltwise";
  OBRATokenList tokens{"0", "1", "y", std::to_string(op), std::to_string(coeffs.size())};
  for (float a : coeffs) {
    std::ostringstream s;
    // Nine significant digits are enough to bring any float back unchanged. With the stream's
    // default of six, a coefficient could reach the layer slightly altered and the reference would
    // be computed from another number.
    s.precision(9);
    s << a;
    tokens.push_back(s.str());
  }
  EXPECT_EQ(layer->LoadParam(tokens, false), 0);
  return layer;
}

using EltwiseTest = LayerFixture;

// Each case states its output shape by hand, apart from the reference, which derives its own from
// the inputs. Broadcast inputs stand first in some cases and second in others, so both positions
// are covered. The sum with 1e3 inputs and three uneven coefficients makes rounding visible at
// each step.
TEST_F(EltwiseTest, ComputesAndBroadcastsLikeTheNaiveRule) {
  struct Case {
    const char* name;
    int op;
    std::vector<float> coeffs;
    std::vector<Blob> inputs;
    int32_t c, h, w;  // output shape
  } cases[] = {
      {"product, input 1 broadcast along c", 0, {},
       {Random(1, 4, 1, 8, 1), Random(1, 1, 1, 8, 2)}, 4, 1, 8},
      {"sum, input 0 broadcast along h and w", 1, {},
       {Random(1, 4, 1, 1, 3), Random(1, 4, 3, 8, 4)}, 4, 3, 8},
      {"weighted sum (1, -1) is a difference", 1, {1.f, -1.f},
       {Random(2, 3, 2, 5, 5), Random(2, 3, 2, 5, 6)}, 3, 2, 5},
      {"weighted sum rounds once per input", 1, {0.3f, 1.7f, -2.9f},
       {Random(1, 2, 3, 9, 7, 1e3f), Random(1, 2, 3, 9, 8, 1e3f), Random(1, 2, 3, 9, 9, 1e3f)},
       2, 3, 9},
      {"maximum of three", 2, {},
       {Random(1, 3, 2, 4, 10), Random(1, 3, 2, 4, 11), Random(1, 3, 2, 4, 12)}, 3, 2, 4},
      {"product of three", 0, {},
       {Random(1, 2, 2, 3, 13), Random(1, 2, 2, 3, 14), Random(1, 2, 2, 3, 15)}, 2, 2, 3},
      {"broadcast on every axis at once", 2, {},
       {Random(1, 1, 4, 1, 16), Random(1, 5, 1, 9, 17)}, 5, 4, 9},
      {"a lone input passes through its rule", 1, {2.f}, {Random(1, 2, 2, 2, 18)}, 2, 2, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto layer = MakeEltwise(k.op, k.coeffs);
    OBRATensorList ins;
    for (const Blob& b : k.inputs) ins.push_back(Tensor(b));
    auto out = std::make_shared<OBRATensor>();
    ASSERT_EQ(layer->Forward(resource_, false, ins, {out}), 0);
    EXPECT_EQ(out->n(), k.inputs[0].n);
    EXPECT_EQ(out->c(), k.c);
    EXPECT_EQ(out->h(), k.h);
    EXPECT_EQ(out->w(), k.w);
    // Product and maximum must match exactly; only the sum gets the one-ulp allowance.
    ExpectUlps(Dense(*out), EltwiseReference(k.inputs, k.op, k.coeffs), k.op == 1 ? 1 : 0);
  }
}

// The three inputs are folded in order. Element 1 goes 1, then NaN is skipped, then max(1, 0) = 1;
// element 3 goes -3, stays -3 beside the NaN, and max(-3, -5) = -3. Element 2 is NaN in all
// inputs, so there is nothing to replace it with.
TEST_F(EltwiseTest, MaximumTakesTheNumberBesideANaN) {
  Blob a{1, 1, 1, 4, {kNaN, 1.f, kNaN, -3.f}};
  Blob b{1, 1, 1, 4, {2.f, kNaN, kNaN, kNaN}};
  Blob c{1, 1, 1, 4, {-1.f, 0.f, kNaN, -5.f}};
  auto layer = MakeEltwise(2, {});
  auto out = std::make_shared<OBRATensor>();
  ASSERT_EQ(layer->Forward(resource_, false, {Tensor(a), Tensor(b), Tensor(c)}, {out}), 0);
  const std::vector<float> got = Dense(*out);
  EXPECT_EQ(got[0], 2.f);
  EXPECT_EQ(got[1], 1.f);
  EXPECT_TRUE(std::isnan(got[2]));  // no number at all
  EXPECT_EQ(got[3], -3.f);
}

// Operation 7 loads and Forward returns 0, so an unknown code shows only in the untouched values.
// The output still gets the broadcast shape: 2x1x3 and 2x4x1 give 2x4x3, which is the 24 zeros
// expected below.
TEST_F(EltwiseTest, UnknownOperationShapesWithoutWriting) {
  auto layer = MakeEltwise(7, {});
  auto out = std::make_shared<OBRATensor>();
  ASSERT_EQ(layer->Forward(resource_, false, {Tensor(Random(1, 2, 1, 3, 1)),
                                              Tensor(Random(1, 2, 4, 1, 2))},
                           {out}),
            0);
  EXPECT_EQ(out->c(), 2);
  EXPECT_EQ(out->h(), 4);
  EXPECT_EQ(out->w(), 3);
  EXPECT_EQ(Dense(*out), std::vector<float>(24, 0.f));  // the fresh buffer, untouched

  // A shape-only pass shapes to the largest c, h, w and reads nothing.
  auto layer0 = MakeEltwise(0, {});
  auto shaped = std::make_shared<OBRATensor>();
  ASSERT_EQ(layer0->Forward(resource_, true, {Tensor(Random(1, 1, 5, 3, 1)),
                                              Tensor(Random(1, 6, 1, 3, 2))},
                            {shaped}),
            0);
  EXPECT_EQ(shaped->c(), 6);
  EXPECT_EQ(shaped->h(), 5);
  EXPECT_EQ(shaped->w(), 3);
}

// Covers the checks Forward makes before it touches the output. Sizes in the messages are c, h, w,
// so Random(1, 2, 3, 5, 3) prints as [2,3,5]. With three inputs a size difference gives code 3,
// where the other refusals give 2. The log is cleared for each case so that a count of 1 belongs
// to that case.
TEST_F(EltwiseTest, RefusesInputsItCannotCombine) {
  struct Case {
    const char* name;
    int op;
    std::vector<float> coeffs;
    std::vector<Blob> inputs;
    int code;
    const char* message;
  } cases[] = {
      {"three inputs, the third wider", 1, {},
       {Random(1, 2, 3, 4, 1), Random(1, 2, 3, 4, 2), Random(1, 2, 3, 5, 3)}, 3,
       "eltwise not support different tensor_size more than two tenser, [2,3,5] != [2,3,4]"},
      {"two sizes neither of them 1", 0, {}, {Random(1, 3, 1, 4, 1), Random(1, 2, 1, 4, 2)}, 2,
       "cannot broadcast [3,1,4] with [2,1,4]"},
      {"different n", 0, {}, {Random(1, 2, 1, 4, 1), Random(2, 2, 1, 4, 2)}, 2,
       "input 1 has n:2, input 0 n:1"},
      {"fewer coefficients than inputs", 1, {1.f, 2.f},
       {Random(1, 2, 1, 4, 1), Random(1, 2, 1, 4, 2), Random(1, 2, 1, 4, 3)}, 2,
       "has 2 coefficients for 3 inputs"},
      {"more coefficients than inputs", 1, {1.f, 2.f, 3.f},
       {Random(1, 2, 1, 4, 1), Random(1, 2, 1, 4, 2)}, 2, "has 3 coefficients for 2 inputs"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    log_.Clear();
    auto layer = MakeEltwise(k.op, k.coeffs);
    OBRATensorList ins;
    for (const Blob& b : k.inputs) ins.push_back(Tensor(b));
    auto out = std::make_shared<OBRATensor>();
    EXPECT_EQ(layer->Forward(resource_, false, ins, {out}), k.code);
    EXPECT_EQ(log_.Count(k.message), 1);
    EXPECT_EQ(out->n(), -1);  // output 0 not even shaped
  }
}

// One layer object goes through several JSON loads in a row, refused ones included, and the last
// good load decides the coefficients read at the end. This JSON names no input blobs, so two
// coefficients are accepted for the sum; the count is compared only once inputs are declared, as
// in short_json.
TEST_F(EltwiseTest, Loaders) {
  OBRAEltwise json;
  EXPECT_EQ(json.LoadParamJson(ParseJson(R"({"layer_param":{"op_type":0}})"), false), 8);
  // The operation is stored before the absent num_coeffs makes the load fail, so a refused load
  // can still change the layer.
  EXPECT_EQ(json.op_type_, 0);
  ASSERT_EQ(json.LoadParamJson(ParseJson(R"({"layer_param":{"op_type":1,"num_coeffs":0}})"),
                               false),
            0);
  EXPECT_EQ(json.coefficients_, nullptr);
  EXPECT_EQ(json.LoadParamJson(ParseJson(R"({"layer_param":{"op_type":1,"num_coeffs":2}})"),
                               false),
            8);
  EXPECT_EQ(json.LoadParamJson(
                ParseJson(R"({"layer_param":{"op_type":1,"num_coeffs":2,
                                             "num_coeffs_param":[1,2,3]}})"),
                false),
            8);
  EXPECT_EQ(log_.Count("the param cnt is error, _num_coeffs:2, param_tokens.size();3"), 1);
  EXPECT_EQ(json.LoadParamJson(
                ParseJson(R"({"layer_param":{"op_type":1,"num_coeffs":1,
                                             "num_coeffs_param":["x"]}})"),
                false),
            8);
  ASSERT_EQ(json.LoadParamJson(
                ParseJson(R"({"layer_param":{"op_type":1,"num_coeffs":2,
                                             "num_coeffs_param":[0.5,-2]}})"),
                false),
            0);
  EXPECT_EQ(json.coefficients_[0], 0.5f);
  EXPECT_EQ(json.coefficients_[1], -2.f);

  log_.Clear();
  // The values follow a header of two inputs a and b and one output y: first the operation, then
  // the coefficient count, then the coefficients. So {"1", "2", "1.5"} promises two and brings
  // one, which is the message with size 1 counted after the loop.
  struct Text {
    std::vector<std::string> values;
    int code;
  } texts[] = {
      {{"1", "2", "1.5", "-1"}, 0},
      {{"1", "0", "9", "9"}, 0},  // later values are not read
      {{"1", "2", "1.5"}, 8},
      {{"1", "-1"}, 8},
      {{"1"}, 8},
      {{}, 8},
      // A weighted sum of two inputs with one coefficient (Forward would
      // read past the array) or with three (another model's): refused when
      // loaded; other ops ignore them.
      {{"1", "1", "2.0"}, 8},
      {{"0", "1", "2.0"}, 0},
      {{"1", "3", "1", "2", "3"}, 8},
      {{"2", "3", "1", "2", "3"}, 0},
  };
  for (const Text& k : texts) {
    OBRAEltwise text;
    OBRATokenList tokens{"2", "1", "a", "b", "y"};
    tokens.insert(tokens.end(), k.values.begin(), k.values.end());
    EXPECT_EQ(text.LoadParam(tokens, false), k.code) << k.values.size();
  }
  EXPECT_EQ(log_.Count("the param cnt is error, _num_coeffs:2, param_tokens.size();1"), 1);
  EXPECT_EQ(log_.Count("has 1 coefficients for 2 inputs"), 1);
  EXPECT_EQ(log_.Count("has 3 coefficients for 2 inputs"), 1);
  OBRAEltwise short_json;
  EXPECT_EQ(short_json.LoadParamJson(
                ParseJson(R"({"input_blob_cnt":2,"output_blob_cnt":1,"input_blobs":["a","b"],
                              "output_blobs":["y"],
                              "layer_param":{"op_type":1,"num_coeffs":1,"num_coeffs_param":[2]}})"),
                false),
            8);
  // Two, because the log has not been cleared since the text cases, which already left one such
  // line.
  EXPECT_EQ(log_.Count("has 1 coefficients for 2 inputs"), 2);
}

// OBRALayerMapInit runs before the lookups, since at() throws for a name that is not registered.
// Map 0 must give the plain class and not the NEON one, so the cast to OBRAEltwiseNEON has to fail
// there and succeed for map 1. The Forward below broadcasts b along c.
TEST_F(EltwiseTest, RegisteredForReferenceAndVectorModes) {
  OBRALayerMapInit();
  auto* registry = OBRALayerRegistry::ShareRegistry();
  auto fp32 = registry->GetLayerCreatorMap(0).at("Eltwise")();
  auto neon = registry->GetLayerCreatorMap(1).at("Eltwise")();
  EXPECT_NE(dynamic_cast<OBRAEltwise*>(fp32.get()), nullptr);
  EXPECT_EQ(dynamic_cast<OBRAEltwiseNEON*>(fp32.get()), nullptr);
  ASSERT_NE(dynamic_cast<OBRAEltwiseNEON*>(neon.get()), nullptr);
  // The vectorised class gives the reference results.
  OBRATokenList tokens{"2", "1", "a", "b", "y", "1", "2", "0.25", "3"};
  ASSERT_EQ(neon->LoadParam(tokens, false), 0);
  Blob a = Random(1, 3, 2, 7, 1), b = Random(1, 1, 2, 7, 2);
  auto out = std::make_shared<OBRATensor>();
  ASSERT_EQ(neon->Forward(resource_, false, {Tensor(a), Tensor(b)}, {out}), 0);
  ExpectUlps(Dense(*out), EltwiseReference({a, b}, 1, {0.25f, 3.f}), 1);
}

// ---------------------------------------------------------------- Softmax

// Per (n, h, w) column along c, in double with the maximum subtracted.
std::vector<double> SoftmaxReference(const Blob& in, bool log) {
  std::vector<double> out(in.v.size());
  for (int32_t n = 0; n < in.n; ++n)
    for (int32_t h = 0; h < in.h; ++h)
      for (int32_t w = 0; w < in.w; ++w) {
        double m = -INFINITY;
        // std::max(m, NaN) returns m, so a NaN does not enter the maximum. It reaches the sum
        // through exp instead and turns the whole column NaN.
        for (int32_t c = 0; c < in.c; ++c) m = std::max(m, double{in.at(n, c, h, w)});
        double s = 0;
        for (int32_t c = 0; c < in.c; ++c) s += std::exp(in.at(n, c, h, w) - m);
        for (int32_t c = 0; c < in.c; ++c) {
          const double d = in.at(n, c, h, w) - m;
          out[((static_cast<size_t>(n) * in.c + c) * in.h + h) * in.w + w] =
              log ? d - std::log(s) : std::exp(d) / s;
        }
      }
  return out;
}

using SoftmaxTest = LayerFixture;

// In-place runs return the input tensor itself, so the layer's reads and writes share one buffer.
// The other path also checks c and w of the shape the layer gave its output. A new tensor is made
// from the blob on each call, so one Blob serves both modes.
std::vector<float> RunSoftmax(LayerFixture& f, OBRALayer& layer, const Blob& in, bool inplace,
                              std::shared_ptr<OBRARTResource> resource) {
  auto t = f.Tensor(in);
  if (inplace) {
    EXPECT_EQ(layer.ForwardInplace(resource, false, {t}), 0);
    return LayerFixture::Dense(*t);
  }
  auto out = std::make_shared<OBRATensor>();
  EXPECT_EQ(layer.Forward(resource, false, {t}, {out}), 0);
  EXPECT_EQ(out->c(), in.c);
  EXPECT_EQ(out->w(), in.w);
  return LayerFixture::Dense(*out);
}

// A direct exp fails on these inputs in float: exp(1000) overflows, and five times exp(-200)
// underflows to 0 / 0. A single channel must give probability 1 and log 0 whatever its value; with
// w 257 each element is a column of its own.
TEST_F(SoftmaxTest, GivesDistributionsWhereTheInputsAreExtreme) {
  const double ln3 = std::log(3.0);
  struct Case {
    const char* name;
    Blob in;  // one column per (h, w)
    std::vector<double> softmax, log_softmax;
  } cases[] = {
      {"equal inputs", {1, 3, 1, 1, {0.f, 0.f, 0.f}}, {1 / 3., 1 / 3., 1 / 3.}, {-ln3, -ln3, -ln3}},
      {"one huge input", {1, 2, 1, 1, {1000.f, 0.f}}, {1, 0}, {0, -1000}},
      {"all very negative", {1, 5, 1, 1, {-200.f, -200.f, -200.f, -200.f, -200.f}},
       std::vector<double>(5, 0.2), std::vector<double>(5, -std::log(5.0))},
      {"one channel far below zero", {1, 1, 1, 1, {-12.f}}, {1}, {0}},
      {"one channel per element along w", {1, 1, 1, 257, std::vector<float>(257, -3.5f)},
       std::vector<double>(257, 1.0), std::vector<double>(257, 0.0)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (bool inplace : {false, true}) {
      OBRASoftmax softmax;
      OBRALogSoftmax log_softmax;
      const std::vector<float> p = RunSoftmax(*this, softmax, k.in, inplace, resource_);
      const std::vector<float> l = RunSoftmax(*this, log_softmax, k.in, inplace, resource_);
      ASSERT_EQ(p.size(), k.softmax.size());
      for (size_t i = 0; i < p.size(); ++i) {
        // Absolute 1e-6 up to a magnitude of 1 and relative above it, so the expected log value
        // -1000 gets a tolerance of 1e-3.
        EXPECT_NEAR(p[i], k.softmax[i], 1e-6 * std::max(1.0, k.softmax[i])) << i;
        EXPECT_NEAR(l[i], k.log_softmax[i], 1e-6 * std::max(1.0, std::fabs(k.log_softmax[i])))
            << i;
      }
    }
  }
}

// The rows of the initialiser are channels, so column 0 is {0, 1, 2}, the only one without a
// special value. Columns 1, 2 and 3 hold a NaN, a +inf and a -inf and must come out as NaN in all
// channels. The reference is consulted for column 0 alone.
TEST_F(SoftmaxTest, NonFiniteInputsMakeOnlyTheirColumnNaN) {
  // Four columns (w) of three channels; columns 1 and 3 hold NaN / +inf.
  Blob in{1, 3, 1, 4, {0.f, kNaN, 1.f, -kInf,  //
                       1.f, 2.f, kInf, 2.f,    //
                       2.f, 3.f, 1.f, 0.f}};
  for (bool log : {false, true}) {
    OBRASoftmax softmax;
    OBRALogSoftmax log_softmax;
    // The cast makes both arms refer to the base class, so layer binds to one of the two objects
    // above and makes no copy.
    OBRALayer& layer = log ? static_cast<OBRALayer&>(log_softmax) : softmax;
    const std::vector<float> got = RunSoftmax(*this, layer, in, false, resource_);
    const std::vector<double> want = SoftmaxReference(in, log);
    for (int32_t c = 0; c < 3; ++c) {
      for (int32_t w = 0; w < 4; ++w) {
        const float y = got[static_cast<size_t>(c) * 4 + w];
        if (w == 0) {
          EXPECT_NEAR(y, want[static_cast<size_t>(c) * 4], 1e-6);
        } else {
          EXPECT_TRUE(std::isnan(y)) << "log " << log << " c " << c << " w " << w;
        }
      }
    }
  }
}

TEST_F(SoftmaxTest, MatchesTheDoubleReferenceOnRandomColumns) {
  std::mt19937 rng(77);
  // Channel counts run from 1 through odd and even sizes to 257, so a loop that works in blocks
  // meets different remainders. Every blob has six columns (h 2, w 3).
  for (int32_t channels : {1, 2, 3, 7, 16, 64, 129, 200, 257}) {
    for (float range : {1.f, 20.f, 80.f}) {
      std::uniform_real_distribution<float> dist(-range, range);
      Blob in{1, channels, 2, 3, {}};
      in.v.resize(static_cast<size_t>(channels) * 6);
      for (float& x : in.v) x = dist(rng);
      for (bool log : {false, true}) {
        const std::vector<double> want = SoftmaxReference(in, log);
        for (bool inplace : {false, true}) {
          OBRASoftmax softmax;
          OBRALogSoftmax log_softmax;
          OBRALayer& layer = log ? static_cast<OBRALayer&>(log_softmax) : softmax;
          const std::vector<float> got = RunSoftmax(*this, layer, in, inplace, resource_);
          double sum = 0;
          for (size_t i = 0; i < got.size(); ++i) {
            // Relative 1e-6; probabilities below 1e-12 may differ by their
            // own (sub-normal) size.
            const double tolerance = std::max(1e-6 * std::fabs(want[i]), log ? 1e-6 : 1e-12);
            ASSERT_NEAR(got[i], want[i], tolerance)
                << "C " << channels << " range " << range << " log " << log << " i " << i;
            // With h 2 and w 3 the index is (c * 2 + h) * 3 + w, so multiples of 6 are exactly the
            // channels of column h 0, w 0. Only that column is summed; logs do not add up to 1 and
            // are left out.
            if (!log && i % 6 == 0) sum += got[i];
          }
          if (!log) {
            EXPECT_NEAR(sum, 1.0, 1e-5) << channels;
          }
        }
      }
    }
  }
}

// The header declares one input x and one output y; exactly three values must follow. {"a", "b",
// "c"} loads, so the loader insists on their number and not on their being numeric. JSON needs no
// layer_param at all.
TEST_F(SoftmaxTest, TextLineNeedsThreeValues) {
  for (bool log : {false, true}) {
    struct Case {
      std::vector<std::string> values;
      int code;
    } cases[] = {{{}, 8}, {{"1", "2"}, 8}, {{"a", "b", "c"}, 0}, {{"1", "2", "3", "4"}, 8}};
    for (const Case& k : cases) {
      std::shared_ptr<OBRALayer> layer =
          log ? create_OBRALogSoftmax() : create_OBRASoftmax();
      OBRATokenList tokens{"1", "1", "x", "y"};
      tokens.insert(tokens.end(), k.values.begin(), k.values.end());
      EXPECT_EQ(layer->LoadParam(tokens, false), k.code) << log << " " << k.values.size();
    }
    std::shared_ptr<OBRALayer> json = log ? create_OBRALogSoftmax() : create_OBRASoftmax();
    EXPECT_EQ(json->LoadParamJson(ParseJson(R"({"input_blob_cnt":1,"output_blob_cnt":1,
                                                 "input_blobs":["x"],"output_blobs":["y"]})"),
                                  false),
              0);
    EXPECT_TRUE(json->support_inplace());
  }
  OBRALayerMapInit();
  OBRALayerCreatorMap map = OBRALayerRegistry::ShareRegistry()->GetLayerCreatorMap(0);
  // The layer made here is a temporary that lives until the end of the statement, so the pointer
  // is compared with null and not kept.
  EXPECT_NE(dynamic_cast<OBRASoftmax*>(map.at("Softmax")().get()), nullptr);
  EXPECT_NE(dynamic_cast<OBRALogSoftmax*>(map.at("LogSoftmax")().get()), nullptr);
}

}  // namespace
}  // namespace obra
