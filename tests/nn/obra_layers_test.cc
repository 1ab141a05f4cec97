// The reference layers: LSTM, fully connected, the activations, Input and
// Split. Results are compared with textbook loops in double precision
// (relative 1e-5, absolute floor 1e-6); exact comparisons only where no
// exponential or hyperbolic function is involved.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "nn/layers/obra_neon_layers.h"
#include "nn/layers/obraclip.h"
#include "nn/layers/obrahsigmoid.h"
#include "nn/layers/obrahswish.h"
#include "nn/layers/obrainput.h"
#include "nn/layers/obralinear.h"
#include "nn/layers/obralstm.h"
#include "nn/layers/obraprelu.h"
#include "nn/layers/obrarelu.h"
#include "nn/layers/obrasigmoid.h"
#include "nn/layers/obratanh.h"
#include "nn/obra_test_log.h"
#include "nn/runtime/obralayerreg.h"
#include "nn/runtime/obrartresource.h"
#include "nn/runtime/obrartresourcemgr.h"
#include "nn/runtime/obratensor.h"
#include "nn/textbook_lstm.h"
#include "support/nn_model_writer.h"

namespace obra {
namespace {

class LayersTest : public testing::Test {
 protected:
  // An empty thread list must still produce at least one resource, because the next line
  // dereferences the first entry. The assertion stops the set-up before that if generation fails.
  void SetUp() override {
    manager_ = CreateOBRARTResourceMgr(nullptr);
    ASSERT_EQ(manager_->GenerateRTResource4ThreadList({}), 0);
    resource_ = manager_->resources().begin()->second;
  }

  // A tensor (n, w, h, c) filled from dense n-c-h-w values.
  std::shared_ptr<OBRATensor> Tensor(int32_t n, int32_t w, int32_t h, int32_t c,
                                     const std::vector<float>& values) {
    auto t = std::make_shared<OBRATensor>();
    t->SetDimension(n, w, h, c);
    // The cast comes first so that the whole product is computed in size_t. The check matters
    // because the copy below takes a bare pointer and cannot see how many values stand behind it.
    EXPECT_EQ(values.size(), static_cast<size_t>(n) * w * h * c);
    EXPECT_EQ(t->SyncFromCustomBuff(resource_, OBRADATATYPE_FP32, OBRADATATYPE_FP32,
                                    values.data()),
              0);
    return t;
  }
  // Returns the elements in the same order that Tensor takes them, so input and output vectors can
  // be compared directly. The cast is needed because SyncToCustomBuff is not const.
  static std::vector<float> Dense(const OBRATensor& t) {
    std::vector<float> out(static_cast<size_t>(t.n()) * t.w() * t.h() * t.c());
    const_cast<OBRATensor&>(t).SyncToCustomBuff(nullptr, OBRADATATYPE_FP32, out.data());
    return out;
  }

  std::shared_ptr<OBRARTResourceMgr> manager_;
  std::shared_ptr<OBRARTResource> resource_;
};

Json::Value ParseJson(const std::string& text) {
  Json::Value root;
  std::istringstream in(text);
  Json::CharReaderBuilder builder;
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(builder, in, &root, &errors)) << errors;
  return root;
}

// The two limits meet at a magnitude of 0.1: a wanted 2.0 allows 2e-5, while a wanted 0.01 would
// allow 1e-7 and gets the floor of 1e-6 instead. A failed assertion leaves only this helper; the
// calling test goes on.
void ExpectClose(const std::vector<float>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const double tolerance = std::max(1e-6, 1e-5 * std::fabs(want[i]));
    ASSERT_NEAR(got[i], want[i], tolerance) << "element " << i;
  }
}

// Uses the weight writer purely as a number source and drops the byte string it returns. Equal
// seeds give equal values, which the tests that build two identical layers rely on.
std::vector<float> Seeded(size_t count, uint32_t seed) {
  std::vector<float> values;
  kivo::test::WriteNnWeights(count, false, seed, &values);
  return values;
}

// ---------------------------------------------------------------- LSTM

using kivo::test::ReferenceLstm;

// Builds a layer through its real loaders, so every LSTM test also covers them. The token order is
// units, inputs, directions, the reverse of this function's first two arguments. Pass null for
// weights when the test does not need the raw values.
std::shared_ptr<OBRALstm> MakeLstm(int inputs, int units, int dirs, uint32_t seed,
                                   std::vector<float>* weights) {
  auto lstm = std::make_shared<OBRALstm>();
  lstm->name_ = "lstm";
  OBRATokenList tokens{"1", "1", "x", "y", std::to_string(units), std::to_string(inputs),
                       std::to_string(dirs)};
  EXPECT_EQ(lstm->LoadParam(tokens, false), 0);
  // Each direction has four gates, each with an input matrix and a recurrent matrix, plus eight
  // values per unit for the biases. With 7 inputs and 5 units that is 140 + 100 + 40 = 280 floats.
  const size_t count = size_t(dirs) * (4u * units * inputs + 4u * units * units + 8u * units);
  std::istringstream in(kivo::test::WriteNnWeights(count, false, seed, weights));
  EXPECT_EQ(lstm->LoadBin(in), 0);
  return lstm;
}

// Time runs along c. One layer gets all six steps in one call and its twin, built from the same
// seed, gets them one call at a time. They can agree only if the state left by one call is the
// starting point of the next.
TEST_F(LayersTest, LstmStepByStepEqualsWholeSequenceAndTheReference) {
  constexpr int I = 7, H = 5, T = 6;
  std::vector<float> weights;
  auto whole = MakeLstm(I, H, 1, 11, &weights);
  auto stepped = MakeLstm(I, H, 1, 11, nullptr);
  const std::vector<float> x = Seeded(size_t(T) * I, 5);

  auto out = std::make_shared<OBRATensor>();
  ASSERT_EQ(whole->Forward(resource_, false, {Tensor(1, I, 1, T, x)}, {out}), 0);
  EXPECT_EQ(out->w(), H);
  EXPECT_EQ(out->h(), 1);
  EXPECT_EQ(out->c(), T);
  const std::vector<float> all = Dense(*out);

  std::vector<float> steps;
  for (int t = 0; t < T; ++t) {
    std::vector<float> one(x.begin() + t * I, x.begin() + (t + 1) * I);
    auto o = std::make_shared<OBRATensor>();
    ASSERT_EQ(stepped->Forward(resource_, false, {Tensor(1, I, 1, 1, one)}, {o}), 0);
    const auto v = Dense(*o);
    steps.insert(steps.end(), v.begin(), v.end());
  }
  EXPECT_EQ(steps, all);  // bit for bit

  std::vector<std::vector<float>> seq(T);
  for (int t = 0; t < T; ++t) seq[t].assign(x.begin() + t * I, x.begin() + (t + 1) * I);
  // The reference receives the raw weights in file order, so a layer that read its matrices in
  // another order would differ here even though the two runs above agree with each other.
  ReferenceLstm ref(I, H, 1, weights);
  std::vector<double> want;
  for (const auto& row : ref.Run(seq)) want.insert(want.end(), row.begin(), row.end());
  ExpectClose(all, want);

  // After ClearCalcCache the next call starts from zero state again.
  ASSERT_EQ(whole->ClearCalcCache(), 0);
  auto again = std::make_shared<OBRATensor>();
  ASSERT_EQ(whole->Forward(resource_, false, {Tensor(1, I, 1, T, x)}, {again}), 0);
  // The first run also began from zero state, so equality shows that nothing of the earlier
  // sequence survived the clearing.
  EXPECT_EQ(Dense(*again), all);
}

// Both directions write into one row, hence the width of 2 * H.
TEST_F(LayersTest, LstmBidirectionalCarriesTheReverseState) {
  constexpr int I = 4, H = 3, T = 3;
  std::vector<float> weights;
  auto lstm = MakeLstm(I, H, 2, 21, &weights);
  ReferenceLstm ref(I, H, 2, weights);
  // Neither the layer nor the reference is rebuilt or cleared between the calls, so both carry
  // their state forward. A layer that restarted the reverse direction from zero would match on the
  // first call and differ from the second on.
  for (int call = 0; call < 3; ++call) {
    const std::vector<float> x = Seeded(size_t(T) * I, 100 + call);
    auto out = std::make_shared<OBRATensor>();
    ASSERT_EQ(lstm->Forward(resource_, false, {Tensor(1, I, 1, T, x)}, {out}), 0);
    EXPECT_EQ(out->w(), 2 * H);
    std::vector<std::vector<float>> seq(T);
    for (int t = 0; t < T; ++t) seq[t].assign(x.begin() + t * I, x.begin() + (t + 1) * I);
    std::vector<double> want;
    for (const auto& row : ref.Run(seq)) want.insert(want.end(), row.begin(), row.end());
    ExpectClose(Dense(*out), want);
  }
}

TEST_F(LayersTest, LstmUsesRowZeroOfEachPlane) {
  constexpr int I = 3, H = 2;
  auto a = MakeLstm(I, H, 1, 3, nullptr);
  auto b = MakeLstm(I, H, 1, 3, nullptr);
  // Two planes of 4 rows, only row 0 of each matters; the row is wider
  // than num_input.
  std::vector<float> tall = Seeded(2 * 4 * 5, 9);
  std::vector<float> rows;
  // A plane holds 4 * 5 = 20 floats, so row 0 of the second plane begins at 20. The copy takes
  // elements 0 to 4 and 20 to 24.
  for (int t = 0; t < 2; ++t) rows.insert(rows.end(), tall.begin() + t * 20, tall.begin() + t * 20 + 5);
  auto o1 = std::make_shared<OBRATensor>();
  auto o2 = std::make_shared<OBRATensor>();
  ASSERT_EQ(a->Forward(resource_, false, {Tensor(1, 5, 4, 2, tall)}, {o1}), 0);
  ASSERT_EQ(b->Forward(resource_, false, {Tensor(1, 5, 1, 2, rows)}, {o2}), 0);
  EXPECT_EQ(o1->h(), 1);
  EXPECT_EQ(Dense(*o1), Dense(*o2));
}

// The codes separate the causes: 3 for more than one batch, 2 for a row that is too narrow, 8 for
// bad parameters, 6 for missing weights and 9 for a weight stream that ends early.
TEST_F(LayersTest, LstmRefusesBadShapesAndParameters) {
  kivo::test::ObraLogCapture log;
  auto lstm = MakeLstm(4, 2, 1, 1, nullptr);
  auto out = std::make_shared<OBRATensor>();
  EXPECT_EQ(lstm->Forward(resource_, false, {Tensor(2, 4, 1, 1, Seeded(8, 1))}, {out}), 3);
  EXPECT_EQ(log.Count("does not support, n:2"), 1);
  EXPECT_EQ(lstm->Forward(resource_, false, {Tensor(1, 3, 1, 1, Seeded(3, 1))}, {out}), 2);
  EXPECT_EQ(log.Count("below num_input"), 1);

  // These are the neighbours of the accepted values 1 and 2. The text and JSON loaders must log
  // the same message, so its count goes from 1 to 2 within a round; the direction is part of the
  // message, so the next round starts from zero.
  for (int direction : {0, 3}) {
    OBRALstm bad;
    const std::string d = std::to_string(direction);
    OBRATokenList tokens{"1", "1", "x", "y", "8", "4", d};
    EXPECT_EQ(bad.LoadParam(tokens, false), 8);
    EXPECT_EQ(log.Count("error direction:" + d), 1);
    EXPECT_EQ(bad.LoadParamJson(ParseJson(R"({"layer_param":{"num_output":8,"num_input":4,)"
                                          R"("direction":)" + d + "}}"),
                                false),
              8);
    EXPECT_EQ(log.Count("error direction:" + d), 2);
  }
  // One value too few, one too many, and a negative size. The exact number of values is required,
  // so a surplus token is refused and not skipped.
  for (const OBRATokenList& tail :
       {OBRATokenList{"8", "4"}, OBRATokenList{"8", "4", "1", "0"}, OBRATokenList{"-8", "4", "1"}}) {
    OBRALstm bad;
    OBRATokenList tokens{"1", "1", "x", "y"};
    tokens.insert(tokens.end(), tail.begin(), tail.end());
    EXPECT_EQ(bad.LoadParam(tokens, false), 8) << testing::PrintToString(tail);
  }
  OBRALstm json;
  // The direction has no default: leaving it out is an error. The same object then loads a
  // complete description, so a refusal does not make it unusable.
  EXPECT_EQ(json.LoadParamJson(ParseJson(R"({"layer_param":{"num_output":8,"num_input":4}})"),
                               false),
            8);
  ASSERT_EQ(json.LoadParamJson(
                ParseJson(R"({"layer_param":{"num_output":8,"num_input":4,"direction":2}})"),
                false),
            0);
  EXPECT_FALSE(json.approximate_);
  // Without weights nothing is computed.
  OBRALstm empty;
  OBRATokenList sized{"1", "1", "x", "y", "2", "4", "1"};
  // LoadParam alone succeeds, because the weights come from a separate stream. Their absence is
  // noticed only when Forward is called.
  ASSERT_EQ(empty.LoadParam(sized, false), 0);
  EXPECT_EQ(empty.Forward(resource_, false, {Tensor(1, 4, 1, 1, Seeded(4, 1))}, {out}), 6);
  // A weight file cut short.
  OBRALstm cut;
  OBRATokenList tokens{"1", "1", "x", "y", "2", "4", "1"};
  ASSERT_EQ(cut.LoadParam(tokens, false), 0);
  // Four inputs and two units need 32 + 16 + 16 = 64 floats, and the stream holds 10.
  std::istringstream in(kivo::test::WriteNnWeights(10, false, 1, nullptr));
  EXPECT_EQ(cut.LoadBin(in), 9);
}

TEST_F(LayersTest, LstmShapeOnlyPassCreatesZeroStateOnlyWhenNoneExists) {
  auto lstm = MakeLstm(4, 3, 2, 2, nullptr);
  auto out = std::make_shared<OBRATensor>();
  // Five steps and two directions of three units give w = 6 and c = 5, while the input height of 2
  // collapses to 1. The hidden state has one value per unit and direction, hence six zeros.
  ASSERT_EQ(lstm->Forward(resource_, true, {Tensor(1, 4, 2, 5, Seeded(40, 2))}, {out}), 0);
  EXPECT_EQ(out->w(), 6);
  EXPECT_EQ(out->h(), 1);
  EXPECT_EQ(out->c(), 5);
  EXPECT_EQ(lstm->hidden_state_, std::vector<float>(6, 0.f));
  ASSERT_EQ(lstm->Forward(resource_, false, {Tensor(1, 4, 1, 1, Seeded(4, 3))}, {out}), 0);
  const std::vector<float> state = lstm->hidden_state_;
  // A shape-only pass in the middle of a sequence must not disturb the state, or the next real
  // call would continue from the wrong place.
  ASSERT_EQ(lstm->Forward(resource_, true, {Tensor(1, 4, 1, 1, Seeded(4, 3))}, {out}), 0);
  EXPECT_EQ(lstm->hidden_state_, state);
  // Without this check the comparison above would also hold for a layer that left its state at
  // zero throughout.
  EXPECT_NE(state, std::vector<float>(6, 0.f));
}

// ---------------------------------------------------------------- Linear

std::shared_ptr<OBRALinear> MakeLinear(int inputs, int outputs, uint32_t seed,
                                       std::vector<float>* values) {
  auto linear = std::make_shared<OBRALinear>();
  // Here the input count comes before the output count, unlike the LSTM line.
  OBRATokenList tokens{"1", "1", "x", "y", std::to_string(inputs), std::to_string(outputs)};
  EXPECT_EQ(linear->LoadParam(tokens, false), 0);
  std::istringstream in(
      kivo::test::WriteNnWeights(size_t(inputs) * outputs + outputs, false, seed, values));
  EXPECT_EQ(linear->LoadBin(in), 0);
  return linear;
}

TEST_F(LayersTest, LinearIsBiasPlusDotProductPerPlane) {
  // Both sizes are one more than a multiple of eight, so a loop that works on blocks of elements
  // has a remainder to deal with in each dimension.
  constexpr int I = 257, O = 129;
  std::vector<float> w;
  auto linear = MakeLinear(I, O, 4, &w);
  // The count is rounded up to a multiple of 8 and a further 8 are added: 257 * 129 = 33153
  // becomes 33160, then 33168.
  EXPECT_EQ(linear->weights_.size(), (size_t(I) * O + 7) / 8 * 8 + 8);
  // Each plane is multiplied separately by the same weights. Three planes reveal a wrong stride
  // between planes that a single one would hide.
  for (int c : {1, 3}) {
    const std::vector<float> x = Seeded(size_t(I) * c, 50 + c);
    auto out = std::make_shared<OBRATensor>();
    ASSERT_EQ(linear->Forward(resource_, false, {Tensor(1, I, 1, c, x)}, {out}), 0);
    EXPECT_EQ(out->w(), O);
    EXPECT_EQ(out->c(), c);
    std::vector<double> want;
    for (int p = 0; p < c; ++p) {
      for (int j = 0; j < O; ++j) {
        double sum = w[size_t(I) * O + j];
        for (int k = 0; k < I; ++k) sum += double(w[size_t(j) * I + k]) * x[size_t(p) * I + k];
        want.push_back(sum);
      }
    }
    ExpectClose(Dense(*out), want);
  }
  // h = 4: only row 0 of the plane.
  std::vector<float> tall = Seeded(size_t(I) * 4, 77);
  auto o1 = std::make_shared<OBRATensor>();
  auto o2 = std::make_shared<OBRATensor>();
  ASSERT_EQ(linear->Forward(resource_, false, {Tensor(1, I, 4, 1, tall)}, {o1}), 0);
  ASSERT_EQ(linear->Forward(resource_, false,
                            {Tensor(1, I, 1, 1, std::vector<float>(tall.begin(), tall.begin() + I))},
                            {o2}),
            0);
  EXPECT_EQ(o1->h(), 1);
  EXPECT_EQ(Dense(*o1), Dense(*o2));
}

// The width must match exactly, whereas the LSTM accepts rows wider than its input count.
TEST_F(LayersTest, LinearRefusesInputsOtherThanItsWidthAndBadLines) {
  kivo::test::ObraLogCapture log;
  auto linear = MakeLinear(4, 2, 1, nullptr);
  auto out = std::make_shared<OBRATensor>();
  // Wider would read past the weights; narrower is another model's input.
  EXPECT_EQ(linear->Forward(resource_, false, {Tensor(1, 5, 1, 1, Seeded(5, 1))}, {out}), 2);
  EXPECT_EQ(log.Count("input width 5 is not num_input 4"), 1);
  EXPECT_EQ(linear->Forward(resource_, false, {Tensor(1, 3, 1, 1, {1, 1, 1})}, {out}), 2);
  EXPECT_EQ(log.Count("input width 3 is not num_input 4"), 1);
  // An input of ones reduces output 0 to its bias plus the first four weights, which pins down
  // where row 0 lies in the stored array. It also shows that the layer still works after two
  // refusals.
  ASSERT_EQ(linear->Forward(resource_, false, {Tensor(1, 4, 1, 1, {1, 1, 1, 1})}, {out}), 0);
  const auto& w = linear->weights_;
  EXPECT_NEAR(Dense(*out)[0], linear->bias_[0] + w[0] + w[1] + w[2] + w[3], 1e-6);
  for (const OBRATokenList& tail : {OBRATokenList{"4"}, OBRATokenList{"4", "2", "1"}}) {
    OBRALinear bad;
    OBRATokenList tokens{"1", "1", "x", "y"};
    tokens.insert(tokens.end(), tail.begin(), tail.end());
    EXPECT_EQ(bad.LoadParam(tokens, false), 8);
  }
  OBRALinear json;
  // Neither size has a default, so an object with only num_input is refused.
  EXPECT_EQ(json.LoadParamJson(ParseJson(R"({"layer_param":{"num_input":4}})"), false), 8);
  EXPECT_EQ(json.LoadParamJson(ParseJson(R"({"layer_param":{"num_input":4,"num_output":2}})"),
                               false),
            0);
  OBRALinear empty;
  OBRATokenList sized{"1", "1", "x", "y", "4", "2"};
  ASSERT_EQ(empty.LoadParam(sized, false), 0);
  // The sizes are known but LoadBin has not run, which gives the same code 6 as an LSTM without
  // weights.
  EXPECT_EQ(empty.Forward(resource_, false, {Tensor(1, 4, 1, 1, Seeded(4, 1))}, {out}), 6);
}

// ---------------------------------------------------------------- activations

struct ActivationCase {
  const char* name;
  // Called once per case, so no settings leak from one case to another.
  std::function<std::shared_ptr<OBRALayer>()> make;
  std::vector<float> in;
  std::vector<float> want;
};

TEST_F(LayersTest, ActivationsMapElementsExactly) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // One sixth rounded to float. The wanted values below repeat the layer's multiplications with
  // this constant in the same order, because another grouping could round differently and break
  // the exact comparison.
  const float k6 = 0.16666667f;
  // A factory for factories: it fixes the type and slope and returns a callable that fits
  // ActivationCase::make. Both are captured by value; the type points to a string literal, so it
  // stays valid after this call returns.
  auto relu = [](const char* type, float slope) {
    return [type, slope] {
      auto l = std::make_shared<OBRAReLU>();
      l->type_ = type;
      l->slope_ = slope;
      return std::shared_ptr<OBRALayer>(l);
    };
  };
  auto clip = [] {
    auto l = std::make_shared<OBRAClip>();
    return std::shared_ptr<OBRALayer>(l);
  };
  // Plain ReLU turns NaN into 0, while a non-zero slope lets it through. For ReLUX the slope field
  // is the upper limit, so a limit of 0 maps everything to 0. Clip is used with its defaults, 0
  // and 6. For hsigmoid, 4 + 3 = 7 is capped at 6 and then multiplied by one sixth.
  const std::vector<ActivationCase> cases = {
      {"relu", relu("ReLU", 0.f), {-2.f, -0.f, 0.f, 3.f, nan}, {0, 0, 0, 3, 0}},
      {"leaky", relu("ReLU", 0.1f), {-2.f, 3.f, nan}, {-2.f * 0.1f, 3.f, nan}},
      {"relux", relu("ReLUX", 6.f), {-1.f, 2.5f, 9.f}, {0, 2.5f, 6}},
      {"relux0", relu("ReLUX", 0.f), {-1.f, 2.5f, 9.f}, {0, 0, 0}},
      {"hswish", create_OBRAHSwish, {-3.f, 3.f, 1.f}, {0.f, (3.f * k6) * 6.f, k6 * 4.f}},
      {"hsigmoid", create_OBRAHSigmoid, {-4.f, 4.f}, {0.f, 6.f * k6}},
      {"clip", clip, {-1.f, 3.f, 7.f}, {0, 3, 6}},
      {"sigmoid0", create_OBRASigmoid, {0.f}, {0.5f}},
      {"tanh0", create_OBRATanh, {0.f}, {0.f}},
  };
  for (const auto& tc : cases) {
    auto layer = tc.make();
    layer->name_ = tc.name;
    auto in = Tensor(1, static_cast<int32_t>(tc.in.size()), 1, 1, tc.in);
    auto out = std::make_shared<OBRATensor>();
    ASSERT_EQ(layer->Forward(resource_, false, {in}, {out}), 0) << tc.name;
    const auto got = Dense(*out);
    // ForwardInplace overwrites its argument, so it gets a fresh tensor. Both paths are then held
    // to the same wanted values.
    auto inplace = Tensor(1, static_cast<int32_t>(tc.in.size()), 1, 1, tc.in);
    ASSERT_EQ(layer->ForwardInplace(resource_, false, {inplace}), 0) << tc.name;
    const auto got_inplace = Dense(*inplace);
    for (size_t i = 0; i < tc.want.size(); ++i) {
      // NaN compares unequal to itself, so it needs its own check.
      if (std::isnan(tc.want[i])) {
        EXPECT_TRUE(std::isnan(got[i])) << tc.name << " " << i;
        EXPECT_TRUE(std::isnan(got_inplace[i])) << tc.name << " " << i;
      } else {
        EXPECT_EQ(got[i], tc.want[i]) << tc.name << " " << i;
        EXPECT_EQ(got_inplace[i], tc.want[i]) << tc.name << " " << i;
      }
    }
  }
}

TEST_F(LayersTest, SmoothActivationsMatchTheReference) {
  // The outer values reach the flat ends of both curves. Sigmoid of -9 is about 1.2e-4, where the
  // relative tolerance would be about 1.2e-9, so the absolute floor decides there.
  const std::vector<float> x = {-9.f, -2.5f, -0.3f, 0.01f, 0.7f, 3.f, 12.f};
  struct Smooth {
    std::shared_ptr<OBRALayer> layer;
    // A plain function pointer is enough because the lambdas below capture nothing.
    double (*f)(double);
  };
  const std::vector<Smooth> smooth = {
      {create_OBRASigmoid(), [](double v) { return 1.0 / (1.0 + std::exp(-v)); }},
      {create_OBRATanh(), [](double v) { return std::tanh(v); }},
  };
  for (const auto& s : smooth) {
    auto out = std::make_shared<OBRATensor>();
    // Three channels of two rows: every element goes through.
    std::vector<float> big;
    // Seven values repeated six times make 42 elements, which is 7 * 2 * 3. Each row is the same,
    // so a skipped row or channel shows up as a mismatch.
    for (int i = 0; i < 6; ++i) big.insert(big.end(), x.begin(), x.end());
    ASSERT_EQ(s.layer->Forward(resource_, false, {Tensor(1, 7, 2, 3, big)}, {out}), 0);
    std::vector<double> want;
    for (float v : big) want.push_back(s.f(v));
    ExpectClose(Dense(*out), want);
  }
}

TEST_F(LayersTest, ActivationLoadersAndRefusals) {
  kivo::test::ObraLogCapture log;
  // Clip reads its .param values as integers.
  OBRAClip clip;
  OBRATokenList tokens{"1", "1", "x", "y", "0.5", "6"};
  // Read as an integer, "0.5" becomes 0, which is why min_ is 0 below. The JSON loader further
  // down keeps the fraction.
  ASSERT_EQ(clip.LoadParam(tokens, false), 0);
  EXPECT_EQ(clip.min_, 0.f);
  EXPECT_EQ(clip.max_, 6.f);
  // The count in the message is taken after the blob fields are gone, so five tokens are reported
  // as 1.
  OBRATokenList one{"1", "1", "x", "y", "1"};
  EXPECT_EQ(clip.LoadParam(one, false), 8);
  EXPECT_EQ(log.Count("param_tokens.size() is 1"), 1);
  // The missing "max" makes the call return 8, but min was already stored by then and keeps its
  // new value.
  EXPECT_EQ(clip.LoadParamJson(ParseJson(R"({"layer_param":{"min":-1.5}})"), false), 8);
  EXPECT_EQ(clip.min_, -1.5f);

  // ReLU and PReLU lines without a value; PReLU without any slope.
  OBRAReLU relu;
  OBRATokenList bare{"1", "1", "x", "y"};
  EXPECT_EQ(relu.LoadParam(bare, false), 8);
  EXPECT_EQ(relu.LoadParamJson(ParseJson(R"({"layer_param":{}})"), false), 8);
  OBRAPReLU prelu;
  // A second list is needed because LoadParam removes the blob fields from the list it is given,
  // and the first one was already used for the ReLU.
  OBRATokenList bare2{"1", "1", "x", "y"};
  EXPECT_EQ(prelu.LoadParam(bare2, false), 8);
  // A slope count that is present but 0 is refused just like a missing one, in both formats.
  OBRATokenList zero{"1", "1", "x", "y", "0"};
  EXPECT_EQ(prelu.LoadParam(zero, false), 8);
  EXPECT_EQ(prelu.LoadParamJson(ParseJson(R"({"layer_param":{"num_slope":0}})"), false), 8);

  // Tanh lines carry exactly three unused values.
  OBRATanh tanh_layer;
  // The values are not used, yet their number is checked: the list of two below is an error.
  OBRATokenList three{"1", "1", "x", "y", "1", "2", "3"};
  EXPECT_EQ(tanh_layer.LoadParam(three, false), 0);
  OBRATokenList two{"1", "1", "x", "y", "1", "2"};
  EXPECT_EQ(tanh_layer.LoadParam(two, false), 8);

  // A ReLU of another type computes nothing and says nothing.
  log.Clear();
  OBRAReLU other;
  // The type string selects the function at run time, and this one is neither ReLU nor ReLUX.
  other.type_ = "ReLU6";
  auto out = std::make_shared<OBRATensor>();
  EXPECT_EQ(other.Forward(resource_, false, {Tensor(1, 2, 1, 1, {1, 2})}, {out}), 3);
  EXPECT_EQ(other.ForwardInplace(resource_, false, {Tensor(1, 2, 1, 1, {1, 2})}), 3);
  // Callers have only the return code 3 to go by, from both the normal and the in-place call.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(LayersTest, PReLUSlopesPerChannelOrShared) {
  kivo::test::ObraLogCapture log;
  // The count on the parameter line and the number of slopes in the stream must agree, since
  // LoadBin takes the count from the line. The stream is just the raw floats in memory order, four
  // bytes each.
  auto make = [](int count, std::vector<float> slopes) {
    auto l = std::make_shared<OBRAPReLU>();
    OBRATokenList tokens{"1", "1", "x", "y", std::to_string(count)};
    EXPECT_EQ(l->LoadParam(tokens, false), 0);
    std::string bytes(reinterpret_cast<const char*>(slopes.data()), slopes.size() * 4);
    std::istringstream in(bytes);
    EXPECT_EQ(l->LoadBin(in), 0);
    return l;
  };
  const std::vector<float> x = {-1, 2, -1, 2, -1, 2};  // w 2, c 3
  auto out = std::make_shared<OBRATensor>();
  // A count of 1 applies the single slope to every channel; otherwise slope i belongs to channel
  // i. Positive elements pass unchanged, so only the -1 in each channel shows which slope was
  // used.
  auto shared = make(1, {0.5f});
  ASSERT_EQ(shared->Forward(resource_, false, {Tensor(1, 2, 1, 3, x)}, {out}), 0);
  EXPECT_EQ(Dense(*out), (std::vector<float>{-0.5f, 2, -0.5f, 2, -0.5f, 2}));
  auto per_channel = make(3, {0.1f, 0.2f, 0.3f});
  ASSERT_EQ(per_channel->Forward(resource_, false, {Tensor(1, 2, 1, 3, x)}, {out}), 0);
  EXPECT_EQ(Dense(*out), (std::vector<float>{-0.1f, 2, -0.2f, 2, -0.3f, 2}));
  auto inplace = Tensor(1, 2, 1, 3, x);
  ASSERT_EQ(per_channel->ForwardInplace(resource_, false, {inplace}), 0);
  EXPECT_EQ(Dense(*inplace), Dense(*out));
  // Two slopes for three channels is neither the shared nor the per-channel form, so the layer
  // refuses it and does not reuse or run past the slopes it has.
  auto short_count = make(2, {0.1f, 0.2f});
  EXPECT_EQ(short_count->Forward(resource_, false, {Tensor(1, 2, 1, 3, x)}, {out}), 2);
  EXPECT_EQ(log.Count("has 2 slopes for 3 channels"), 1);
}

TEST_F(LayersTest, ShapeOnlyPassShapesWithoutWriting) {
  auto sigmoid = create_OBRASigmoid();
  auto out = std::make_shared<OBRATensor>();
  ASSERT_EQ(sigmoid->Forward(resource_, true, {Tensor(1, 3, 2, 2, Seeded(12, 1))}, {out}), 0);
  EXPECT_EQ(out->w(), 3);
  EXPECT_EQ(out->h(), 2);
  EXPECT_EQ(out->c(), 2);
  // Fails only if the output claims valid FP32 data and that data is not all zero. The && also
  // keeps Dense from being called when no valid data exists.
  EXPECT_FALSE(out->IsDataTypeValid(OBRADATATYPE_FP32) &&
               Dense(*out) != std::vector<float>(12, 0.f));
  auto linear = MakeLinear(3, 5, 1, nullptr);
  // The output still has the sigmoid's 3 by 2 by 2 shape, so this also shows that a tensor can be
  // reshaped by a later layer.
  ASSERT_EQ(linear->Forward(resource_, true, {Tensor(1, 3, 1, 4, Seeded(12, 1))}, {out}), 0);
  EXPECT_EQ(out->w(), 5);
  EXPECT_EQ(out->c(), 4);
}

// ---------------------------------------------------------------- routing

TEST_F(LayersTest, InputAndSplitShareBuffers) {
  auto in = Tensor(1, 3, 1, 2, {1, 2, 3, 4, 5, 6});
  std::shared_ptr<OBRABuff> source;
  // Sharing is judged by comparing buffer pointers with this one, because equal contents would not
  // tell a copy from the same buffer.
  ASSERT_EQ(in->GetDataBuff(OBRADATATYPE_FP32, source), 0);

  auto input = create_OBRAInput();
  auto shaped = std::make_shared<OBRATensor>();
  ASSERT_EQ(input->Forward(resource_, true, {in}, {shaped}), 0);
  std::shared_ptr<OBRABuff> buff;
  shaped->GetDataBuff(OBRADATATYPE_FP32, buff);
  EXPECT_NE(buff, source);  // a shape-only pass shares nothing
  EXPECT_EQ(shaped->c(), 2);
  auto out = std::make_shared<OBRATensor>();
  // A real pass hands the input's own buffer to the output without copying any element.
  ASSERT_EQ(input->Forward(resource_, false, {in}, {out}), 0);
  out->GetDataBuff(OBRADATATYPE_FP32, buff);
  EXPECT_EQ(buff, source);
  EXPECT_EQ(Dense(*out), Dense(*in));

  auto split = create_OBRASplit();
  auto a = std::make_shared<OBRATensor>();
  auto b = std::make_shared<OBRATensor>();
  // Split shares the buffer even on a shape-only pass, unlike Input. The source tensor may also
  // appear among its own outputs.
  ASSERT_EQ(split->Forward(resource_, true, {in}, {a, b, in}), 0);
  b->GetDataBuff(OBRADATATYPE_FP32, buff);
  EXPECT_EQ(buff, source);
  EXPECT_EQ(a->w(), 3);
  // Writing one copy leaves the other alone.
  std::shared_ptr<OBRABuff> own;
  // Asking for write access while the buffer is shared gives this tensor a different one, so
  // consumers of a split can modify their copy without affecting the others.
  ASSERT_EQ(a->GetDataBuff2Write(OBRADATATYPE_FP32, own), 0);
  EXPECT_NE(own, source);
}

TEST_F(LayersTest, RegistryMapsTheNamesToTheirClasses) {
  // A repeated call only logs, so this test works alone or after others that already initialised
  // the map.
  OBRALayerMapInit();
  auto* registry = OBRALayerRegistry::ShareRegistry();
  const auto mode0 = registry->GetLayerCreatorMap(0);
  for (const char* name : {"Clip", "HSigmoid", "HSwish", "Input", "Linear", "LSTM", "TorchLstm",
                           "PReLU", "ReLU", "ReLUX", "Sigmoid", "Split", "Tanh"}) {
    // An assertion, because the at() calls below would throw on a missing name.
    ASSERT_EQ(mode0.count(name), 1u) << name;
  }
  EXPECT_NE(dynamic_cast<OBRALstm*>(mode0.at("TorchLstm")().get()), nullptr);
  // Mode 0 must hand out the reference class; the same name under mode 1 below gives the NEON one.
  EXPECT_EQ(dynamic_cast<OBRALstmNEON*>(mode0.at("LSTM")().get()), nullptr);
  const auto mode1 = registry->GetLayerCreatorMap(1);
  EXPECT_NE(dynamic_cast<OBRALstmNEON*>(mode1.at("LSTM")().get()), nullptr);
  EXPECT_NE(dynamic_cast<OBRAReLUNEON*>(mode1.at("ReLUX")().get()), nullptr);
  EXPECT_NE(dynamic_cast<OBRALinearNEON*>(mode1.at("Linear")().get()), nullptr);
  // Clip differs from the other layers checked here: mode 1 does not give its NEON class, and mode
  // 2 does. A layer's NEON class is therefore not necessarily found under mode 1.
  EXPECT_EQ(dynamic_cast<OBRAClipNEON*>(mode1.at("Clip")().get()), nullptr);
  EXPECT_NE(dynamic_cast<OBRAClipNEON*>(registry->GetLayerCreatorMap(2).at("Clip")().get()),
            nullptr);
}

}  // namespace
}  // namespace obra
