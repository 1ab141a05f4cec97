// The squeeze-and-excitation block against a hand-written double chain
// (global average → linear → ReLU → linear → hard sigmoid → channel
// product), its inner layers' names, the loaders' refusals and passes with
// and without a shape-only pass before them.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nn/layers/obrasenetblock.h"
#include "nn/obra_layer_fixture.h"
#include "nn/obra_test_log.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

using kivo::test::NnRandom;
using kivo::test::NnRecord;

// No two sizes are equal, so a swapped axis shows up as a wrong shape or wrong values; one plane
// holds kH * kW = 30 values and the whole input 2 * 8 * 30 = 480.
constexpr int kN = 2, kC = 8, kH = 5, kW = 6, kSqueeze = 3;

// Every key the seven inner layers read, for a global-average block that
// squeezes kC channels to kSqueeze.
Json::Value BlockJson() {
  Json::Value layer;
  // A reference into layer, so the keys set through it land in the object that is returned.
  Json::Value& p = layer["layer_param"];
  p["pooling_type"] = 1;
  p["kernel_size"] = 0;
  p["stride"] = 1;
  p["pad"] = 0;
  p["global_pooling"] = 1;
  p["w_dim"] = 0;
  p["h_dim"] = 1;
  p["c_dim"] = 2;
  p["num_input"] = kC;
  p["num_output"] = kSqueeze;
  // The M_ pair carries the second linear layer's sizes, the reverse of the first pair: 8 to 3
  // going in, 3 back to 8 coming out.
  p["M_num_input"] = kSqueeze;
  p["M_num_output"] = kC;
  p["slope"] = 0.0;
  p["op_type"] = 0;
  p["num_coeffs"] = 0;
  return layer;
}

// Both weight matrices hold 8 * 3 = 24 values, so a mix-up of their rows and columns keeps the
// sizes right and can only be seen in the numbers.
struct SeWeights {
  std::vector<float> w1 = NnRandom(kC * kSqueeze, 1, 0.8f), b1 = NnRandom(kSqueeze, 2, 0.3f);
  std::vector<float> w2 = NnRandom(kSqueeze * kC, 3, 2.f), b2 = NnRandom(kC, 4, 1.f);
  // The order is that of the chain, first layer before second and weights before bias; the
  // truncated record in RefusalsNameTheirStep counts on it.
  std::string Record() const { return NnRecord(false, {w1, b1, w2, b2}); }

  // Works in double from the same float weights, so its own rounding stays far below the tolerance
  // of the comparison. Batches are computed apart, with x laid out as n, c, h, w.
  std::vector<double> Reference(const std::vector<float>& x) const {
    std::vector<double> y(x.size());
    for (int n = 0; n < kN; ++n) {
      std::vector<double> mean(kC, 0.0);
      for (int c = 0; c < kC; ++c) {
        for (int i = 0; i < kH * kW; ++i) mean[size_t(c)] += x[size_t((n * kC + c) * kH * kW + i)];
        mean[size_t(c)] /= kH * kW;
      }
      std::vector<double> hidden(kSqueeze);
      for (int j = 0; j < kSqueeze; ++j) {
        double s = b1[size_t(j)];
        // Weights are stored by output row: output j reads the kC values starting at j * kC. The
        // second layer does the same with rows of kSqueeze.
        for (int c = 0; c < kC; ++c) s += w1[size_t(j * kC + c)] * mean[size_t(c)];
        hidden[size_t(j)] = std::max(s, 0.0);
      }
      for (int c = 0; c < kC; ++c) {
        double s = b2[size_t(c)];
        for (int j = 0; j < kSqueeze; ++j) s += w2[size_t(c * kSqueeze + j)] * hidden[size_t(j)];
        // Hard sigmoid: s = 0 gives a gate of 0.5, s <= -3 closes the channel with 0 and s >= 3
        // passes it unchanged with 1.
        const double gate = std::min(std::max(s + 3.0, 0.0), 6.0) / 6.0;
        for (int i = 0; i < kH * kW; ++i) {
          const size_t e = size_t((n * kC + c) * kH * kW + i);
          y[e] = x[e] * gate;
        }
      }
    }
    return y;
  }
};

class SENetTest : public kivo::test::NnLayerFixture {
 protected:
  // Takes a block through parameters, weights and Attach, in that order, so that Forward can run.
  // The checks are EXPECT because the ASSERT macros return without a value and so can't be used in
  // a function that returns one.
  std::unique_ptr<OBRASENetBlock> Loaded(const SeWeights& w) {
    auto block = std::make_unique<OBRASENetBlock>();
    block->name_ = "se";
    EXPECT_EQ(block->LoadParamJson(BlockJson(), true), 0);
    std::istringstream in(w.Record());
    EXPECT_EQ(block->LoadBin(in), 0);
    // Nothing may be left over: a layer that read too few weights would return 0 and still leave
    // bytes here.
    EXPECT_EQ(in.peek(), EOF);
    EXPECT_EQ(Attach(*block), 0);
    return block;
  }
};

TEST_F(SENetTest, GatesEveryChannelLikeTheDoubleChain) {
  const SeWeights w;
  auto block = Loaded(w);
  const std::vector<float> x = NnRandom(kN * kC * kH * kW, 5, 2.f);
  const std::vector<double> want = w.Reference(x);
  // The fixture's Tensor takes n, w, h, c, not the n, c, h, w order in which the values are laid
  // out.
  const OBRATensorList inputs = {Tensor(kN, kW, kH, kC, x)};
  const OBRATensorList outputs = {std::make_shared<OBRATensor>()};
  // Run after each kind of pass on the same output tensor. A failed ASSERT inside leaves only the
  // lambda, so the later passes still run.
  auto check = [&](const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(outputs[0]->n(), kN);
    EXPECT_EQ(outputs[0]->c(), kC);
    EXPECT_EQ(outputs[0]->h(), kH);
    EXPECT_EQ(outputs[0]->w(), kW);
    const std::vector<float> y = Dense(*outputs[0]);
    int saturated = 0;
    for (size_t i = 0; i < y.size(); ++i) {
      // The tolerance is absolute, 1e-5, up to a magnitude of 1 and relative above it.
      ASSERT_NEAR(y[i], want[i], 1e-5 * std::max(1.0, std::fabs(want[i]))) << i;
      // An output equal to its input means a gate of 1, and a zero output a gate of 0. If every
      // element were like that, the comparison would say little about the linear layers' exact
      // values.
      saturated += y[i] == x[i] || y[i] == 0.f;
    }
    EXPECT_LT(saturated, int(y.size())) << "some gates lie strictly inside (0, 1)";
  };
  // A computing pass with no shape-only pass before it.
  ASSERT_EQ(block->Forward(resource_, false, inputs, outputs), 0);
  EXPECT_EQ(inputs.size(), 1u) << "the caller's input list is left as it was";
  check("first pass");
  ASSERT_EQ(block->Forward(resource_, true, inputs, outputs), 0);
  ASSERT_EQ(block->Forward(resource_, false, inputs, outputs), 0);
  check("after a shape-only pass");
  // Counted after the earlier passes, which have already made whatever buffers this shape needs;
  // three more passes must not raise it.
  const int64_t blocks = kivo::test::NnBlockCount();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(block->Forward(resource_, false, inputs, outputs), 0);
  EXPECT_EQ(kivo::test::NnBlockCount(), blocks) << "intermediates are reused";
  check("repeated passes");
  // Zeroed first, so the non-zero sizes expected below must come from the call.
  OBRABlobDimension_ dim{};
  ASSERT_EQ(block->GetOutputblobDimension(0, dim, inputs), 0);
  EXPECT_EQ(dim.n, kN);
  EXPECT_EQ(dim.c, kC);
  EXPECT_EQ(dim.h, kH);
  EXPECT_EQ(dim.w, kW);
}

TEST_F(SENetTest, InnerLayersAreNamedAfterTheBlock) {
  const SeWeights w;
  auto block = Loaded(w);
  EXPECT_EQ(block->pooling_->name_, "se_gbpooling");
  EXPECT_EQ(block->in_linear_->name_, "se_in_linear");
  EXPECT_EQ(block->relu_->name_, "se_relu");
  EXPECT_EQ(block->out_linear_->name_, "se_out_linear");
  EXPECT_EQ(block->permute_->name_, "se_permute");
  EXPECT_EQ(block->hsigmoid_->name_, "se_hsigmoid");
  EXPECT_EQ(block->eltwise_->name_, "se_eltwise");
  // Proves that the second linear layer took the M_ keys: with the plain ones it would have 8
  // inputs and 3 outputs.
  EXPECT_EQ(block->out_linear_->num_input_, kSqueeze);
  EXPECT_EQ(block->out_linear_->num_output_, kC);
  EXPECT_EQ(block->relu_->type_, "ReLU");
  EXPECT_FALSE(block->support_inplace());
}

TEST_F(SENetTest, RefusalsNameTheirStep) {
  kivo::test::ObraLogCapture log;
  // One block serves all the refusals, so a failed load must leave it fit to be loaded again, as
  // the complete load further down requires.
  OBRASENetBlock block;
  OBRATokenList tokens = {"1", "1", "x", "y"};
  EXPECT_EQ(block.LoadParam(tokens, false), 3);
  EXPECT_EQ(log.Count("This layer can not load from .param file"), 1);

  struct Case {
    const char* missing;
    const char* message;
  } cases[] = {{"global_pooling", "load gbpooling param failed"},
               {"num_output", "load in_linear param failed"},
               {"slope", "load relu param failed"},
               {"M_num_output", "load out_linear param failed"},
               {"c_dim", "load permute param failed"},
               {"op_type", "load eltwise param failed"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.missing);
    // A fresh copy for each case, so exactly one key is missing at a time.
    Json::Value layer = BlockJson();
    layer["layer_param"].removeMember(k.missing);
    // Without this, messages from earlier cases would count towards this one.
    log.Clear();
    EXPECT_EQ(block.LoadParamJson(layer, true), 8);
    EXPECT_EQ(log.Count(k.message), 1);
  }
  ASSERT_EQ(block.LoadParamJson(BlockJson(), true), 0);
  const SeWeights w;
  // Cuts the record after 24 + 3 + 2 = 29 floats, or 116 bytes: the first layer loads in full and
  // the second runs dry two weights in.
  std::istringstream short_record(w.Record().substr(0, 4 * (kC * kSqueeze + kSqueeze + 2)));
  EXPECT_EQ(block.LoadBin(short_record), 9);
  EXPECT_EQ(log.Count("load out_linear bin failed"), 1);
  auto x = Tensor(1, 2, 2, kC, std::vector<float>(size_t(4 * kC)));
  EXPECT_EQ(block.ForwardInplace(resource_, false, {x}), 3);
  EXPECT_EQ(log.Count("This layer don't support ForwardInplace mode"), 1);
  auto out = std::make_shared<OBRATensor>();
  // This block never went through Attach, unlike those from Loaded, and Forward must report that
  // with its own code.
  EXPECT_EQ(block.Forward(resource_, false, {x}, {out}), 6) << "not synchronised";
}

TEST_F(SENetTest, ChannelCountsThatDoNotFitTheWeightsAreRefused) {
  const SeWeights w;
  auto block = Loaded(w);
  // Capture starts after loading, so only messages from Forward are counted.
  kivo::test::ObraLogCapture log;
  auto out = std::make_shared<OBRATensor>();
  // 9 channels into a fully connected layer of 8 inputs.
  auto x = Tensor(1, 3, 2, kC + 1, NnRandom(size_t(6 * (kC + 1)), 7));
  // Pooling turns the 3 x 2 planes into 9 means, one more than the first linear layer takes, so
  // the error has to come back from inside the chain.
  EXPECT_EQ(block->Forward(resource_, false, {x}, {out}), 2);
  EXPECT_EQ(log.Count("forward conv failed"), 1);
}

}  // namespace
}  // namespace obra
