// The vectorised layers against their reference layers and against
// double-precision textbook loops, on a fixed-seed table of shapes (odd
// widths and tails included). Every buffer ends in front of a guard page and
// the cells between a row's width and its stride hold NaN, so a read past a
// row's data either faults or shows in the results.
#include "nn/layers/obra_neon_layers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nn/guard_page_allocator.h"
#include "nn/neon/obra_neon_kernels.h"
#include "nn/new_counter.h"
#include "nn/obra_test_log.h"
#include "nn/runtime/obrabuff_fp32.h"
#include "nn/runtime/obrartresource.h"
#include "nn/runtime/obrartresourcemgr.h"
#include "nn/runtime/obratensor.h"
#include "nn/textbook_lstm.h"
#include "support/nn_model_writer.h"

namespace obra {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The same seed and count give the same values. The byte string that the writer returns is not
// needed here, only the floats it stores.
std::vector<float> Seeded(size_t count, uint32_t seed) {
  std::vector<float> values;
  kivo::test::WriteNnWeights(count, false, seed, &values);
  return values;
}

// Tensor turns dense values into a padded buffer on the guarded allocator, a layer runs on it, and
// Dense takes the padding off again for the comparison.
class NeonLayersTest : public testing::Test {
 protected:
  void SetUp() override {
    manager_ = CreateOBRARTResourceMgr(nullptr);
    ASSERT_EQ(manager_->GenerateRTResource4ThreadList({}), 0);
    // Set before any tensor is made, so that the buffers created through resource_ end at a guard
    // page.
    manager_->SetAllocatorForTesting(kivo::test::GuardPageAllocator::Make());
    // Even the empty thread list has to leave one resource, since the first entry is used without
    // a check.
    resource_ = manager_->resources().begin()->second;
  }
  // Drops a forced kernel set even when an ASSERT ended the test early.
  void TearDown() override { SetOBRANeonKernelsForTesting(nullptr); }

  // A tensor (n, w, h, c) from dense n-c-h-w values, NaN in every row's
  // cells past its width.
  std::shared_ptr<OBRATensor> Tensor(int32_t n, int32_t w, int32_t h, int32_t c,
                                     const std::vector<float>& values) {
    auto t = std::make_shared<OBRATensor>();
    t->SetDimension(n, w, h, c);
    // The copy below receives a bare pointer without a length, so this is the only check that the
    // caller passed enough values.
    EXPECT_EQ(values.size(), size_t(n) * w * h * c);
    EXPECT_EQ(t->SyncFromCustomBuff(resource_, OBRADATATYPE_FP32, OBRADATATYPE_FP32, values.data()),
              0);
    std::shared_ptr<OBRABuff> buff;
    EXPECT_EQ(t->GetDataBuff(OBRADATATYPE_FP32, buff), 0);
    auto* data = static_cast<float*>(buff->data());
    // The distance between rows in floats: a width of 5 gives 8 and 257 gives 264.
    const int64_t stride = OBRABuffFp32::RoundUp8(w);
    for (int64_t row = 0; row < int64_t{n} * c * h; ++row) {
      // For a width of 5 this fills cells 5, 6 and 7; a width of 8 has no padding and the loop
      // does nothing. It has to come after the copy, which sets up the buffer.
      for (int64_t x = w; x < stride; ++x) data[row * stride + x] = kNaN;
    }
    return t;
  }
  // Gives the values row after row without padding, so the NaN cells never reach a comparison
  // unless a layer carried them into its results.
  static std::vector<float> Dense(const OBRATensor& t) {
    std::vector<float> out(size_t(t.n()) * t.w() * t.h() * t.c());
    // The copy method is not declared const, hence the cast.
    const_cast<OBRATensor&>(t).SyncToCustomBuff(nullptr, OBRADATATYPE_FP32, out.data());
    return out;
  }

  std::shared_ptr<OBRARTResourceMgr> manager_;
  std::shared_ptr<OBRARTResource> resource_;
};

// |got - want| within rel·|want| (floor 1e-6), or within rel·scale[i] when
// given: a sum's rounding follows the size of its terms, not of the result.
void ExpectClose(const std::vector<float>& got, const std::vector<double>& want, double rel,
                 const std::string& what, const std::vector<double>& scale = {}) {
  // An ASSERT in a helper leaves only the helper; the calling test records the failure and goes
  // on.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    const double size = scale.empty() ? std::fabs(want[i]) : scale[i];
    // With rel = 1e-5 a value of 0.5 may be off by 5e-6, and below 0.1 the floor of 1e-6 applies.
    const double tolerance = std::max(1e-6, rel * size);
    // A NaN fails here as well, because its distance to any number compares false. That is how a
    // read of the padding shows.
    ASSERT_NEAR(got[i], want[i], tolerance) << what << " element " << i;
  }
}
// Float to double is exact, so a reference layer's output can serve as the wanted value without
// loss.
std::vector<double> Widen(const std::vector<float>& v) { return {v.begin(), v.end()}; }

// ---------------------------------------------------------------- LSTM

template <typename Layer>
std::shared_ptr<Layer> MakeLstm(int inputs, int units, int dirs, uint32_t seed,
                                std::vector<float>* weights = nullptr) {
  // Builds a layer the way a model file would, from text parameters and then a binary stream.
  // Calls with equal sizes and seed give layers with equal weights, which is how the tests pair a
  // vectorised layer with its reference.
  auto lstm = std::make_shared<Layer>();
  lstm->name_ = "lstm";
  // The number of units comes before the number of inputs, the reverse of the argument order.
  OBRATokenList tokens{
      "1", "1", "x", "y", std::to_string(units), std::to_string(inputs), std::to_string(dirs)};
  // LoadParam has to come first: LoadBin receives only the stream and depends on the sizes read
  // here.
  EXPECT_EQ(lstm->LoadParam(tokens, false), 0);
  // Each direction has four gates, each with units x inputs and units x units weights and two
  // biases per unit. For 3 inputs, 5 units and 2 directions that is 2 x (60 + 100 + 40) = 400.
  const size_t count = size_t(dirs) * (4u * units * inputs + 4u * units * units + 8u * units);
  // The writer returns the file's bytes and, when weights is not null, also stores the same values
  // there for the textbook version.
  std::istringstream in(kivo::test::WriteNnWeights(count, false, seed, weights));
  EXPECT_EQ(lstm->LoadBin(in), 0);
  return lstm;
}

// The textbook LSTM over flat input: T steps of I values -> T x D·H.
std::vector<double> Textbook(kivo::test::ReferenceLstm& lstm, const std::vector<float>& x, int T) {
  std::vector<std::vector<float>> steps(T);
  for (int t = 0; t < T; ++t) {
    steps[t].assign(x.begin() + t * lstm.I, x.begin() + (t + 1) * lstm.I);
  }
  std::vector<double> flat;
  // The model is passed by non-const reference, so the state it keeps carries over to the next
  // call as the layers' state does.
  for (const auto& step : lstm.Run(steps)) flat.insert(flat.end(), step.begin(), step.end());
  return flat;
}

TEST_F(NeonLayersTest, LstmFollowsTheReferenceAndTheTextbookOnEveryShape) {
  constexpr int T = 3;
  // Covers sizes below one vector, exactly one, one with a tail, and many. Every pair of input and
  // unit size is run for both direction counts, 72 shapes in all.
  const int sizes[] = {1, 3, 4, 5, 7, 64};
  uint32_t seed = 100;
  for (int dirs : {1, 2}) {
    for (int I : sizes) {
      for (int H : sizes) {
        SCOPED_TRACE("I=" + std::to_string(I) + " H=" + std::to_string(H) +
                     " D=" + std::to_string(dirs));
        std::vector<float> weights;
        // The seed is advanced here only, and the reference layer below reuses it for the same
        // weights. The call also fills weights, which the textbook model needs two lines further
        // down.
        auto neon = MakeLstm<OBRALstmNEON>(I, H, dirs, ++seed, &weights);
        auto ref = MakeLstm<OBRALstm>(I, H, dirs, seed);
        kivo::test::ReferenceLstm textbook(I, H, dirs, weights);
        // Two calls, so the carried state is covered too.
        for (int call = 0; call < 2; ++call) {
          // Each call gets its own input. The layers and the textbook model live outside this
          // loop, so the second call starts from the state of the first.
          const std::vector<float> x = Seeded(size_t(T) * I, seed * 7 + call);
          auto out = std::make_shared<OBRATensor>();
          auto out_ref = std::make_shared<OBRATensor>();
          ASSERT_EQ(neon->Forward(resource_, false, {Tensor(1, I, 1, T, x)}, {out}), 0);
          ASSERT_EQ(ref->Forward(resource_, false, {Tensor(1, I, 1, T, x)}, {out_ref}), 0);
          // The two directions lie side by side in each output row, so the width doubles while the
          // number of steps stays.
          ASSERT_EQ(out->w(), dirs * H);
          ASSERT_EQ(out->c(), T);
          const std::vector<float> got = Dense(*out);
          ExpectClose(got, Widen(Dense(*out_ref)), 1e-5, "reference");
          ExpectClose(got, Textbook(textbook, x, T), 1e-5, "textbook");
        }
      }
    }
  }
}

// One step written out with the specified sums: four lanes per gate, the
// input fold (l1 + a) + ((l0 + l2) + l3), the recurrent fold
// ((l1 + a) + (l0 + l2)) + l3, scalar fused tails, then the second bias.
TEST_F(NeonLayersTest, LstmFoldsItsLanesInTheSpecifiedOrder) {
  // Both products have whole vectors and a tail: 9 is 8 + 1 and 6 is 4 + 2. The second step is
  // needed because the hidden state is zero in the first, so the recurrent weights would have no
  // effect.
  constexpr int I = 9, H = 6, T = 2;
  std::vector<float> file;
  auto lstm = MakeLstm<OBRALstmNEON>(I, H, 1, 61, &file);
  const std::vector<float> x = Seeded(size_t(T) * I, 62);
  auto out = std::make_shared<OBRATensor>();
  ASSERT_EQ(lstm->Forward(resource_, false, {Tensor(1, I, 1, T, x)}, {out}), 0);
  const std::vector<float> got = Dense(*out);
  // Built without weights because only its offsets into the weight file are used.
  const kivo::test::ReferenceLstm layout(I, H, 1, {});
  // Group 0 holds the input weights, 1 the recurrent weights, 2 the first bias and 3 the second; q
  // is the gate.
  auto at = [&](int group, int q, size_t i) { return file[layout.Offset(0, group, q) + i]; };
  auto dot = [](auto weight, const float* v, int n, float a, bool input_fold) {
    float lane[4] = {0, 0, 0, 0};
    // Clears the two low bits: 9 gives 8 elements for the lanes and leaves one for the tail, 6
    // gives 4 and leaves two.
    const int whole = n & ~3;
    for (int i = 0; i < whole; ++i) lane[i % 4] = std::fma(weight(i), v[i], lane[i % 4]);
    // The running sum a enters together with lane 1. Float addition is not associative, so another
    // grouping could change the last bits and break the exact comparison below.
    a = input_fold ? (lane[1] + a) + ((lane[0] + lane[2]) + lane[3])
                   : ((lane[1] + a) + (lane[0] + lane[2])) + lane[3];
    // Tail elements are added one by one after the fold and never enter a lane.
    for (int i = whole; i < n; ++i) a = std::fma(weight(i), v[i], a);
    return a;
  };
  // The exponential is taken in float, the sum and the division in double, and the result is
  // rounded back to float. Each of these roundings is part of the expected bits.
  auto sig = [](float a) { return float(1.0 / (double(std::exp(-a)) + 1.0)); };
  std::vector<float> h(H, 0.0f), c(H, 0.0f);
  for (int t = 0; t < T; ++t) {
    // The new outputs are gathered apart from h, because every unit of this step must still see
    // the previous step's hidden state.
    std::vector<float> y(H);
    for (int j = 0; j < H; ++j) {
      float a[4];
      for (int q = 0; q < 4; ++q) {
        // Starts from the first bias, so that bias is inside the fold rather than added
        // afterwards.
        a[q] = dot([&](int i) { return at(0, q, size_t(j) * I + i); }, &x[size_t(t) * I], I,
                   at(2, q, j), true);
        // Goes on from the input product's result, which takes the place the bias had there.
        a[q] = dot([&](int i) { return at(1, q, size_t(j) * H + i); }, h.data(), H, a[q], false);
        a[q] = a[q] + at(3, q, j);
      }
      // Gate 1 scales the old cell, gate 0 the new candidate made from gate 2, and gate 3 the
      // output. The candidate's product is rounded before the fused step, while the old cell's
      // product is not, so swapping the two would change bits.
      c[j] = std::fma(c[j], sig(a[1]), std::tanh(a[2]) * sig(a[0]));
      y[j] = std::tanh(c[j]) * sig(a[3]);
      // Exact equality, not a tolerance: the test fixes the order of operations and not only the
      // result.
      EXPECT_EQ(got[size_t(t) * H + j], y[j]) << "step " << t << " unit " << j;
    }
    h = y;
  }
}

TEST_F(NeonLayersTest, LstmCarriesItsStateAcrossCallsUntilCleared) {
  constexpr int I = 5, H = 7;
  // Both layers have the same weights; one gets the two steps in a single call, the other in two
  // calls of one step.
  auto whole = MakeLstm<OBRALstmNEON>(I, H, 1, 3);
  auto stepped = MakeLstm<OBRALstmNEON>(I, H, 1, 3);
  const std::vector<float> x = Seeded(2 * I, 4);
  auto out = std::make_shared<OBRATensor>();
  ASSERT_EQ(whole->Forward(resource_, false, {Tensor(1, I, 1, 2, x)}, {out}), 0);
  const std::vector<float> both = Dense(*out);
  std::vector<float> steps;
  for (int t = 0; t < 2; ++t) {
    auto o = std::make_shared<OBRATensor>();
    // One step cut out of the same input, so the only difference between the layers is where the
    // call ends.
    const std::vector<float> one(x.begin() + t * I, x.begin() + (t + 1) * I);
    ASSERT_EQ(stepped->Forward(resource_, false, {Tensor(1, I, 1, 1, one)}, {o}), 0);
    const auto v = Dense(*o);
    steps.insert(steps.end(), v.begin(), v.end());
  }
  // Equality holds only if the hidden and the cell state pass from one call to the next without
  // any change.
  EXPECT_EQ(steps, both);  // bit for bit

  // After ClearCalcCache the first frame comes out again, bit for bit.
  ASSERT_EQ(stepped->ClearCalcCache(), 0);
  auto again = std::make_shared<OBRATensor>();
  const std::vector<float> first(x.begin(), x.begin() + I);
  ASSERT_EQ(stepped->Forward(resource_, false, {Tensor(1, I, 1, 1, first)}, {again}), 0);
  EXPECT_EQ(Dense(*again), std::vector<float>(both.begin(), both.begin() + H));
  // The two steps have different outputs, so the match above cannot come from a layer that gives
  // the same output every time.
  EXPECT_NE(Dense(*again), std::vector<float>(both.begin() + H, both.end()));
}

TEST_F(NeonLayersTest, BidirectionalLstmSeedsItsReverseHalfFromThePreviousCall) {
  constexpr int I = 4, H = 3, T = 4;
  // Three layers with equal weights: carried and ref see sequence a and then b, while fresh sees
  // only b.
  auto carried = MakeLstm<OBRALstmNEON>(I, H, 2, 9);
  auto fresh = MakeLstm<OBRALstmNEON>(I, H, 2, 9);
  auto ref = MakeLstm<OBRALstm>(I, H, 2, 9);
  const std::vector<float> a = Seeded(size_t(T) * I, 10);
  const std::vector<float> b = Seeded(size_t(T) * I, 11);
  auto out = std::make_shared<OBRATensor>();
  auto out_ref = std::make_shared<OBRATensor>();
  ASSERT_EQ(carried->Forward(resource_, false, {Tensor(1, I, 1, T, a)}, {out}), 0);
  ASSERT_EQ(ref->Forward(resource_, false, {Tensor(1, I, 1, T, a)}, {out_ref}), 0);
  // Writes into the output tensor of the first call, so only the results for b remain to be
  // compared.
  ASSERT_EQ(carried->Forward(resource_, false, {Tensor(1, I, 1, T, b)}, {out}), 0);
  ASSERT_EQ(ref->Forward(resource_, false, {Tensor(1, I, 1, T, b)}, {out_ref}), 0);
  EXPECT_EQ(out->w(), 2 * H);
  const std::vector<float> got = Dense(*out);
  ExpectClose(got, Widen(Dense(*out_ref)), 1e-5, "reference");
  auto out_fresh = std::make_shared<OBRATensor>();
  ASSERT_EQ(fresh->Forward(resource_, false, {Tensor(1, I, 1, T, b)}, {out_fresh}), 0);
  const std::vector<float> unseeded = Dense(*out_fresh);
  // The last step's reverse half is the reverse direction's first step of
  // the call: it differs only through the state the first call left.
  const size_t last = size_t(T - 1) * 2 * H;
  for (int j = 0; j < H; ++j) EXPECT_NE(got[last + H + j], unseeded[last + H + j]) << j;
}

TEST_F(NeonLayersTest, LstmWithNoStepsWritesNothingAndKeepsItsState) {
  constexpr int I = 3, H = 5;
  auto lstm = MakeLstm<OBRALstmNEON>(I, H, 2, 21);
  auto out = std::make_shared<OBRATensor>();
  // One real step first, so that the saved state is not just the initial one and a reset would be
  // noticed.
  ASSERT_EQ(lstm->Forward(resource_, false, {Tensor(1, I, 1, 1, Seeded(I, 22))}, {out}), 0);
  const std::vector<float> hidden = lstm->hidden_state_;
  const std::vector<float> cell = lstm->cell_state_;
  // The kernels themselves, on buffers with c = 0 and a sentinel output.
  OBRATensor empty;
  // Zero steps, while the output buffer from the real step still has room for one. The number of
  // steps therefore has to come from the input.
  empty.SetDimension(1, I, 1, 0);
  ASSERT_EQ(empty.GenerateData(resource_, OBRADATATYPE_FP32, false), 0);
  std::shared_ptr<OBRABuff> in_buff, out_buff;
  ASSERT_EQ(empty.GetDataBuff(OBRADATATYPE_FP32, in_buff), 0);
  ASSERT_EQ(out->GetDataBuff(OBRADATATYPE_FP32, out_buff), 0);
  // The result of the real step serves as the sentinel: any write by the two calls below would
  // alter it.
  const std::vector<float> before = Dense(*out);
  // Both directions are called directly, without Forward, which would shape the output to the
  // input first.
  EXPECT_EQ(lstm->LSTM(*in_buff, *out_buff), 0);
  EXPECT_EQ(lstm->ReverseLSTM(*in_buff, *out_buff), 0);
  EXPECT_EQ(Dense(*out), before);
  // These vectors hold the state of both directions, so one comparison covers the forward and the
  // reverse pass.
  EXPECT_EQ(lstm->hidden_state_, hidden);
  EXPECT_EQ(lstm->cell_state_, cell);
}

// ---------------------------------------------------------------- Linear

template <typename Layer>
std::shared_ptr<Layer> MakeLinear(int inputs, int outputs, uint32_t seed,
                                  std::vector<float>* weights = nullptr) {
  // Works like MakeLstm: equal sizes and seed give equal weights in the vectorised and the
  // reference layer.
  auto linear = std::make_shared<Layer>();
  linear->name_ = "fc";
  // Here the inputs come before the outputs, unlike the LSTM's parameters.
  OBRATokenList tokens{"1", "1", "x", "y", std::to_string(inputs), std::to_string(outputs)};
  EXPECT_EQ(linear->LoadParam(tokens, false), 0);
  // The stream holds one row of weights per output, followed by one bias per output: 5 inputs and
  // 4 outputs make 20 + 4 = 24 values.
  const size_t count = size_t(inputs) * outputs + outputs;
  std::istringstream in(kivo::test::WriteNnWeights(count, false, seed, weights));
  EXPECT_EQ(linear->LoadBin(in), 0);
  return linear;
}

TEST_F(NeonLayersTest, LinearFollowsTheReferenceAndTheTextbookOnEveryShape) {
  uint32_t seed = 300;
  // Covers rows shorter than a vector, rows that fill the stride of 8 exactly, and rows one cell
  // to either side of that.
  for (int K : {1, 2, 3, 4, 5, 7, 8, 9, 31, 257}) {
    for (int M : {1, 3, 17}) {
      SCOPED_TRACE("K=" + std::to_string(K) + " M=" + std::to_string(M));
      std::vector<float> w;
      auto neon = MakeLinear<OBRALinearNEON>(K, M, ++seed, &w);
      auto ref = MakeLinear<OBRALinear>(K, M, seed);
      // n = 2, c = 3: six independent rows.
      const std::vector<float> x = Seeded(size_t(6) * K, seed + 1000);
      auto out = std::make_shared<OBRATensor>();
      auto out_ref = std::make_shared<OBRATensor>();
      ASSERT_EQ(neon->Forward(resource_, false, {Tensor(2, K, 1, 3, x)}, {out}), 0);
      ASSERT_EQ(ref->Forward(resource_, false, {Tensor(2, K, 1, 3, x)}, {out_ref}), 0);
      // n and c pass through, the width becomes the number of outputs and the height stays 1.
      ASSERT_EQ(out->n(), 2);
      ASSERT_EQ(out->c(), 3);
      ASSERT_EQ(out->w(), M);
      ASSERT_EQ(out->h(), 1);
      // magnitude holds the sum of the absolute terms behind each result and sets its tolerance.
      std::vector<double> textbook(size_t(6) * M), magnitude(size_t(6) * M);
      for (int row = 0; row < 6; ++row) {
        for (int o = 0; o < M; ++o) {
          // The biases follow all K x M weights, so output o finds its own at K * M + o.
          double sum = w[size_t(K) * M + o];
          double size = std::fabs(sum);
          for (int k = 0; k < K; ++k) {
            // The product of two floats fits a double exactly, so only the additions round.
            const double term = double(w[size_t(o) * K + k]) * x[size_t(row) * K + k];
            sum += term;
            // Large terms can cancel: 100 and -99.9 sum to 0.1, but a float sum is only as exact
            // as terms of that size allow. The tolerance is then about 2e-4 instead of 1e-6.
            size += std::fabs(term);
          }
          textbook[size_t(row) * M + o] = sum;
          magnitude[size_t(row) * M + o] = size;
        }
      }
      const std::vector<float> got = Dense(*out);
      ExpectClose(got, Widen(Dense(*out_ref)), 1e-6, "reference", magnitude);
      ExpectClose(got, textbook, 1e-6, "textbook", magnitude);
    }
  }
}

TEST_F(NeonLayersTest, LinearSumsFourLanesInTheSpecifiedOrder) {
  // 257 is 64 whole vectors and one element, so the last vector has a single real value and three
  // padding cells.
  constexpr int K = 257, M = 4;
  std::vector<float> w;
  auto linear = MakeLinear<OBRALinearNEON>(K, M, 77, &w);
  const std::vector<float> x = Seeded(K, 78);
  auto out = std::make_shared<OBRATensor>();
  ASSERT_EQ(linear->Forward(resource_, false, {Tensor(1, K, 1, 1, x)}, {out}), 0);
  const std::vector<float> got = Dense(*out);
  for (int o = 0; o < M; ++o) {
    // Lane l sums elements l, l+4, ... with fused steps; the rest of the
    // row (NaN here) counts as 0.
    float lane[4] = {0, 0, 0, 0};
    // The tail goes into the lanes too, element 256 into lane 0. This differs from the LSTM, which
    // adds its tail after the fold.
    for (int k = 0; k < K; ++k)
      lane[k % 4] = std::fma(x[size_t(k)], w[size_t(o) * K + k], lane[k % 4]);
    const float bias = w[size_t(K) * M + o];
    // The bias joins after lanes 0 and 1 and before the sum of lanes 2 and 3. As the comparison is
    // exact, moving it to the end could already fail.
    EXPECT_EQ(got[size_t(o)], ((lane[0] + lane[1]) + bias) + (lane[2] + lane[3])) << o;
  }
}

TEST_F(NeonLayersTest, LinearWithZeroWeightsGivesTheBiasExactly) {
  constexpr int K = 13, M = 9;
  // Built by hand because MakeLinear fills in random weights.
  auto linear = std::make_shared<OBRALinearNEON>();
  OBRATokenList tokens{"1", "1", "x", "y", std::to_string(K), std::to_string(M)};
  ASSERT_EQ(linear->LoadParam(tokens, false), 0);
  // Weights first and then the biases, the order in which the stream is read.
  std::vector<float> file(size_t(K) * M, 0.0f);
  const std::vector<float> bias = Seeded(M, 5);
  file.insert(file.end(), bias.begin(), bias.end());
  // The stream takes the raw bytes of the floats, four per value.
  std::istringstream in(std::string(reinterpret_cast<const char*>(file.data()), file.size() * 4));
  ASSERT_EQ(linear->LoadBin(in), 0);
  auto out = std::make_shared<OBRATensor>();
  ASSERT_EQ(linear->Forward(resource_, false, {Tensor(1, K, 1, 2, Seeded(2 * K, 6))}, {out}), 0);
  const std::vector<float> got = Dense(*out);
  for (int row = 0; row < 2; ++row) {
    // With 13 inputs each row has three NaN cells, and zero times NaN is NaN. An exact bias
    // therefore also shows that the padding never took part in the sum.
    for (int o = 0; o < M; ++o) EXPECT_EQ(got[size_t(row) * M + o], bias[size_t(o)]);
  }
}

TEST_F(NeonLayersTest, LinearRefusesAWiderOrNarrowerInput) {
  // Created before the calls so that it catches the messages they write.
  kivo::test::ObraLogCapture log;
  auto neon = MakeLinear<OBRALinearNEON>(8, 3, 40);
  auto out = std::make_shared<OBRATensor>();
  // Width 9 needs a stride of 16, so reading it as 8 inputs would drop a value unnoticed; the
  // layer answers 2 instead.
  EXPECT_EQ(neon->Forward(resource_, false, {Tensor(1, 9, 1, 1, Seeded(9, 41))}, {out}), 2);
  EXPECT_EQ(log.Count("input width 9 is not num_input 8"), 1);
  // A width of 5 has the same stride of 8 as the expected input, so only a comparison of the
  // widths themselves can tell them apart.
  EXPECT_EQ(neon->Forward(resource_, false, {Tensor(1, 5, 1, 1, Seeded(5, 42))}, {out}), 2);
  EXPECT_EQ(log.Count("input width 5 is not num_input 8"), 1);
}

// ---------------------------------------------------------------- activations

// Shapes with odd widths, several planes and n > 1.
struct Shape {
  int n, w, h, c;
  // The first factor is widened, so the whole product is computed in size_t.
  size_t size() const { return size_t(n) * w * h * c; }
};
// Ranges from a single value to several batches. The last shape has a width of 8 and so no
// padding, the others have padded rows.
const Shape kShapes[] = {{1, 1, 1, 1}, {1, 3, 2, 5}, {2, 5, 3, 2}, {1, 257, 1, 3}, {2, 8, 2, 2}};

// Values over a wide range with NaN, ±0 and both signs.
std::vector<float> Activations(size_t count, uint32_t seed) {
  std::vector<float> v = Seeded(count, seed);
  for (size_t i = 0; i < v.size(); ++i) v[i] *= 20.0f;
  // The smallest shape has one value, and positions 1 and 2 would lie past its end.
  if (count > 3) {
    v[1] = 0.0f;
    v[2] = -0.0f;
  }
  return v;
}

TEST_F(NeonLayersTest, SigmoidFollowsTheReferenceWithinItsApproximation) {
  for (const Shape& s : kShapes) {
    const std::vector<float> x = Activations(s.size(), uint32_t(s.w * 10 + s.c));
    auto neon = create_OBRASigmoidNEON();
    auto ref = create_OBRASigmoid();
    auto out = std::make_shared<OBRATensor>();
    auto out_ref = std::make_shared<OBRATensor>();
    ASSERT_EQ(neon->Forward(resource_, false, {Tensor(s.n, s.w, s.h, s.c, x)}, {out}), 0);
    ASSERT_EQ(ref->Forward(resource_, false, {Tensor(s.n, s.w, s.h, s.c, x)}, {out_ref}), 0);
    const std::vector<float> got = Dense(*out);
    // The same relative bound that the kernel's own test allows for its approximation.
    ExpectClose(got, Widen(Dense(*out_ref)), 8.5e-6, "sigmoid");
    // The in-place run gets a fresh copy of the input and must match the other path exactly, not
    // just within the bound.
    auto inplace = Tensor(s.n, s.w, s.h, s.c, x);
    ASSERT_EQ(neon->ForwardInplace(resource_, false, {inplace}), 0);
    EXPECT_EQ(Dense(*inplace), got);
  }
}

// Gives the expected value per element. The type name decides first and the slope second; for
// ReLUX the slope is the upper limit and not a factor.
float ReluWant(const std::string& type, float slope, float x, bool inplace) {
  if (type == "ReLUX") return std::isnan(x) ? x : std::min(std::max(x, 0.0f), slope);
  // Any slope other than zero selects the leaky form, negative ones included: slope -2 turns -3
  // into 6. A NaN fails the comparison and stays NaN through the product.
  if (slope != 0.0f) return x >= 0.0f ? x : x * slope;
  // The plain form treats NaN differently on its two paths: in place it becomes 0, into another
  // tensor it passes through.
  if (std::isnan(x)) return inplace ? 0.0f : x;
  return x > 0.0f ? x : 0.0f;
}

TEST_F(NeonLayersTest, ReluChoosesItsOperationByTypeName) {
  struct Case {
    const char* type;
    float slope;
  };
  // The slope 0 picks the plain form for ReLU but an upper limit of 0 for ReLUX.
  const Case cases[] = {
      {"ReLU", 0.0f}, {"ReLU", 0.1f}, {"ReLU", -2.0f}, {"ReLUX", 6.0f}, {"ReLUX", 0.0f}};
  const Shape s{2, 5, 3, 2};
  std::vector<float> x = Activations(s.size(), 7);
  // Positions 1 and 2 already hold the two zeros, so the NaN goes into the next one.
  x[3] = kNaN;
  for (const Case& c : cases) {
    for (bool inplace : {false, true}) {
      SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.slope) +
                   (inplace ? " inplace" : ""));
      auto relu = std::static_pointer_cast<OBRAReLUNEON>(create_OBRAReLUNEON());
      // Both fields are set directly, as no parameter line is loaded here. The layer reads its own
      // name to pick the operation.
      relu->type_ = c.type;
      relu->slope_ = c.slope;
      std::vector<float> got;
      if (inplace) {
        auto t = Tensor(s.n, s.w, s.h, s.c, x);
        ASSERT_EQ(relu->ForwardInplace(resource_, false, {t}), 0);
        got = Dense(*t);
      } else {
        auto out = std::make_shared<OBRATensor>();
        ASSERT_EQ(relu->Forward(resource_, false, {Tensor(s.n, s.w, s.h, s.c, x)}, {out}), 0);
        got = Dense(*out);
      }
      for (size_t i = 0; i < x.size(); ++i) {
        const float want = ReluWant(c.type, c.slope, x[i], inplace);
        // NaN is not equal to itself, so it needs its own check.
        if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(got[i])) << i;
        } else {
          EXPECT_EQ(got[i], want) << i << " of " << x[i];
        }
      }
      // With a limit of 0 every number is clamped to 0; only the NaN at position 3 stays as it is.
      if (std::string(c.type) == "ReLUX" && c.slope == 0.0f) {
        for (size_t i = 0; i < x.size(); ++i) {
          if (i != 3) {
            EXPECT_EQ(got[i], 0.0f);
          }
        }
      }
    }
  }
}

TEST_F(NeonLayersTest, ReluWithAnotherTypeNameAnswersThreeSilently) {
  kivo::test::ObraLogCapture log;
  auto relu = std::static_pointer_cast<OBRAReLUNEON>(create_OBRAReLUNEON());
  relu->type_ = "LeakyReLU";
  const std::vector<float> x = Activations(12, 8);
  auto out = std::make_shared<OBRATensor>();
  // A shape-only pass succeeds with any name, since the name matters only once values are
  // computed. It also gives out its shape for the next call.
  EXPECT_EQ(relu->Forward(resource_, true, {Tensor(1, 3, 2, 2, x)}, {out}), 0);
  EXPECT_EQ(relu->Forward(resource_, false, {Tensor(1, 3, 2, 2, x)}, {out}), 3);
  auto t = Tensor(1, 3, 2, 2, x);
  EXPECT_EQ(relu->ForwardInplace(resource_, false, {t}), 3);
  // The refusal comes before any write, so the tensor still holds its input.
  EXPECT_EQ(Dense(*t), x);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(NeonLayersTest, ClipClampsAndGivesMaxWhenMinExceedsMax) {
  const Shape s{1, 257, 1, 3};
  const std::vector<float> x = Activations(s.size(), 9);
  auto neon = std::static_pointer_cast<OBRAClipNEON>(create_OBRAClipNEON());
  auto ref = std::static_pointer_cast<OBRAClip>(create_OBRAClip());
  neon->min_ = ref->min_ = -1.5f;
  neon->max_ = ref->max_ = 6.0f;
  auto out = std::make_shared<OBRATensor>();
  auto out_ref = std::make_shared<OBRATensor>();
  ASSERT_EQ(neon->Forward(resource_, false, {Tensor(s.n, s.w, s.h, s.c, x)}, {out}), 0);
  ASSERT_EQ(ref->Forward(resource_, false, {Tensor(s.n, s.w, s.h, s.c, x)}, {out_ref}), 0);
  // Clamping does no rounding, so the two layers can be compared exactly.
  EXPECT_EQ(Dense(*out), Dense(*out_ref));
  // The result shows that the lower bound is applied first: -5 is raised to 3 and then cut to 1,
  // and 10 is cut to 1 directly. The other order would give 3.
  neon->min_ = 3.0f;
  neon->max_ = 1.0f;
  auto t = Tensor(s.n, s.w, s.h, s.c, x);
  ASSERT_EQ(neon->ForwardInplace(resource_, false, {t}), 0);
  EXPECT_EQ(Dense(*t), std::vector<float>(s.size(), 1.0f));
}

std::shared_ptr<OBRAPReLUNEON> MakePrelu(std::vector<float> slopes) {
  auto prelu = std::static_pointer_cast<OBRAPReLUNEON>(create_OBRAPReLUNEON());
  prelu->name_ = "prelu";
  // Stands in for the parameter line and must be set before LoadBin, which reads this many floats
  // from the stream.
  prelu->num_slope_ = int32_t(slopes.size());
  std::istringstream in(
      std::string(reinterpret_cast<const char*>(slopes.data()), slopes.size() * 4));
  EXPECT_EQ(prelu->LoadBin(in), 0);
  return prelu;
}

TEST_F(NeonLayersTest, PreluUsesTheChannelSlopeOrTheSharedOne) {
  const Shape s{2, 5, 2, 3};
  const std::vector<float> x = Activations(s.size(), 10);
  // One shared slope, one per channel, and one more than there are channels; in the last case the
  // 9.0 is never used.
  for (const std::vector<float>& slopes :
       {std::vector<float>{0.25f}, std::vector<float>{0.1f, -0.5f, 2.0f},
        std::vector<float>{0.1f, -0.5f, 2.0f, 9.0f}}) {
    SCOPED_TRACE(slopes.size());
    auto prelu = MakePrelu(slopes);
    auto out = std::make_shared<OBRATensor>();
    ASSERT_EQ(prelu->Forward(resource_, false, {Tensor(s.n, s.w, s.h, s.c, x)}, {out}), 0);
    const std::vector<float> got = Dense(*out);
    for (size_t i = 0; i < x.size(); ++i) {
      // The dense order is n, c, h, w with 10 values per plane. Index 25 is in plane 2 and so in
      // channel 2; index 35 is in plane 3, which is channel 0 of the second batch.
      const size_t channel = (i / (size_t(s.w) * s.h)) % s.c;
      const float slope = slopes.size() > 1 ? slopes[channel] : slopes[0];
      // Zero takes the sloped branch too, which can only change its sign, and the comparison
      // ignores that.
      EXPECT_EQ(got[i], x[i] <= 0.0f ? x[i] * slope : x[i]) << i;
    }
    auto t = Tensor(s.n, s.w, s.h, s.c, x);
    ASSERT_EQ(prelu->ForwardInplace(resource_, false, {t}), 0);
    EXPECT_EQ(Dense(*t), got);
  }
}

TEST_F(NeonLayersTest, PreluRefusesTooFewSlopesForItsChannels) {
  kivo::test::ObraLogCapture log;
  // Two is the smallest count that can be refused, because a single slope would be shared by all
  // channels.
  auto prelu = MakePrelu({0.1f, 0.2f});
  const std::vector<float> x = Activations(15, 11);
  auto out = std::make_shared<OBRATensor>();
  EXPECT_EQ(prelu->Forward(resource_, false, {Tensor(1, 5, 1, 3, x)}, {out}), 2);
  auto t = Tensor(1, 5, 1, 3, x);
  EXPECT_EQ(prelu->ForwardInplace(resource_, false, {t}), 2);
  // The count is checked before any channel is processed; otherwise the first two would already
  // have changed.
  EXPECT_EQ(Dense(*t), x);
  // One message from each of the two calls.
  EXPECT_EQ(log.Count("has 2 slopes for 3 channels"), 2);
}

TEST_F(NeonLayersTest, ShapeOnlyPassesShapeAndWriteNothing) {
  const std::vector<float> x = Activations(30, 12);
  // 30 values fill the shape 1 x 5 x 2 x 3 used below.
  const std::vector<float> sentinel(30, 42.0f);
  auto relu = std::static_pointer_cast<OBRAReLUNEON>(create_OBRAReLUNEON());
  relu->type_ = "ReLU";
  auto clip = create_OBRAClipNEON();
  const std::vector<std::shared_ptr<OBRALayer>> layers = {create_OBRASigmoidNEON(), relu, clip,
                                                          MakePrelu({0.5f})};
  for (const auto& layer : layers) {
    // The output already has the right shape and known contents, so a pass that computed anything
    // would overwrite the sentinel.
    auto out = Tensor(1, 5, 2, 3, sentinel);
    ASSERT_EQ(layer->Forward(resource_, true, {Tensor(1, 5, 2, 3, x)}, {out}), 0);
    EXPECT_EQ(out->w(), 5);
    EXPECT_EQ(out->c(), 3);
    EXPECT_EQ(Dense(*out), sentinel);
    auto blob = Tensor(1, 5, 2, 3, x);
    ASSERT_EQ(layer->ForwardInplace(resource_, true, {blob}), 0);
    EXPECT_EQ(Dense(*blob), x);
  }
  auto linear = MakeLinear<OBRALinearNEON>(5, 4, 13);
  // Already shaped like the result, 2 x 4 x 1 x 3 = 24 values, although the input is 5 wide.
  auto out = Tensor(2, 4, 1, 3, std::vector<float>(24, 42.0f));
  ASSERT_EQ(linear->Forward(resource_, true, {Tensor(2, 5, 1, 3, Seeded(30, 14))}, {out}), 0);
  EXPECT_EQ(out->n(), 2);
  EXPECT_EQ(out->w(), 4);
  EXPECT_EQ(out->h(), 1);
  EXPECT_EQ(out->c(), 3);
  EXPECT_EQ(Dense(*out), std::vector<float>(24, 42.0f));
  auto lstm = MakeLstm<OBRALstmNEON>(5, 4, 2, 15);
  // Two directions of 4 units make a row of 8, and three steps make 24 values.
  auto lstm_out = Tensor(1, 8, 1, 3, std::vector<float>(24, 42.0f));
  ASSERT_EQ(lstm->Forward(resource_, true, {Tensor(1, 5, 1, 3, Seeded(15, 16))}, {lstm_out}), 0);
  EXPECT_EQ(lstm_out->w(), 8);
  EXPECT_EQ(Dense(*lstm_out), std::vector<float>(24, 42.0f));
}

// Every layer gives the same bits with the SSE4.1+FMA kernels and with the
// scalar twins, and its forward pass allocates nothing once its output
// exists.
TEST_F(NeonLayersTest, LayersGiveTheSameBitsOnBothKernelSetsAndAllocateNothing) {
  const OBRANeonKernels* vec = OBRAVectorNeonKernels();
  if (vec == nullptr) GTEST_SKIP() << "no SSE4.1+FMA on this machine";
  std::vector<float> x = Activations(2 * 257, 17);
  // One NaN sends both sets through their handling of it.
  x[5] = kNaN;
  auto relu = std::static_pointer_cast<OBRAReLUNEON>(create_OBRAReLUNEON());
  relu->type_ = "ReLU";
  relu->slope_ = 0.3f;
  // The two slopes fit the two channels of the input below, and the Linear layer's 257 inputs fit
  // its width.
  const std::vector<std::shared_ptr<OBRALayer>> layers = {
      create_OBRASigmoidNEON(), relu, create_OBRAClipNEON(), MakePrelu({0.5f, -1.0f}),
      MakeLinear<OBRALinearNEON>(257, 33, 18)};
  for (const auto& layer : layers) {
    std::vector<float> results[2];
    for (int set = 0; set < 2; ++set) {
      SetOBRANeonKernelsForTesting(set == 0 ? vec : &OBRAScalarNeonKernels());
      auto in = Tensor(1, 257, 1, 2, x);
      auto out = std::make_shared<OBRATensor>();
      // This first pass gives the output its shape and buffer. Only the second pass, which finds
      // them in place, is counted.
      ASSERT_EQ(layer->Forward(resource_, false, {in}, {out}), 0);
      // Built ahead of the counted call, since a braced list in the call itself would allocate and
      // be counted.
      const OBRATensorList ins = {in}, outs = {out};
      kivo::test::ResetCountedNews();
      kivo::test::CountNewsOnThisThread(true);
      const int ret = layer->Forward(resource_, false, ins, outs);
      // Switched off before the checks, so that whatever they allocate does not count.
      kivo::test::CountNewsOnThisThread(false);
      ASSERT_EQ(ret, 0);
      EXPECT_EQ(kivo::test::CountedNews(), 0) << layer->type_;
      results[set] = Dense(*out);
    }
    ASSERT_EQ(results[0].size(), results[1].size());
    for (size_t i = 0; i < results[0].size(); ++i) {
      // Two NaN results count as equal whatever their payload; everything else has to match in its
      // bits.
      if (std::isnan(results[0][i]) && std::isnan(results[1][i])) continue;
      ASSERT_EQ(std::bit_cast<uint32_t>(results[0][i]), std::bit_cast<uint32_t>(results[1][i]))
          << i;
    }
  }
  // The LSTM on a two-step sequence from the same state (finite input: one
  // NaN would reach every unit).
  x[5] = 0.5f;
  std::vector<float> results[2];
  for (int set = 0; set < 2; ++set) {
    SetOBRANeonKernelsForTesting(set == 0 ? vec : &OBRAScalarNeonKernels());
    // A new layer for each set, with the same seed. A shared one would start the second set from
    // the state that the first had left.
    auto lstm = MakeLstm<OBRALstmNEON>(257, 13, 2, 19);
    auto in = Tensor(1, 257, 1, 2, x);
    auto out = std::make_shared<OBRATensor>();
    ASSERT_EQ(lstm->Forward(resource_, false, {in}, {out}), 0);
    const OBRATensorList ins = {in}, outs = {out};
    kivo::test::ResetCountedNews();
    kivo::test::CountNewsOnThisThread(true);
    // The second call on the same input starts from the state of the first, so the compared
    // results include the carried state of both directions.
    const int ret = lstm->Forward(resource_, false, ins, outs);
    kivo::test::CountNewsOnThisThread(false);
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(kivo::test::CountedNews(), 0);
    results[set] = Dense(*out);
  }
  // A plain comparison is enough here: the input is finite, and a NaN in the results would make it
  // fail.
  EXPECT_EQ(results[0], results[1]);
}

}  // namespace
}  // namespace obra
