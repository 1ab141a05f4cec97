// The 8-bit rewrite of a layer list and the Quant / Dequant converters.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "nn/int8/obraquant.h"
#include "nn/obra_int8_fixture.h"
#include "nn/obra_test_log.h"
#include "nn/runtime/obra_net_parse.h"

namespace kivo::test {
namespace {

using obra::OBRALayer;
using obra::OBRALayerList;
using Names = std::vector<std::string>;

// Fills in only the name, type, int8 flag and blob names. Scales, net_ and the dynamic flag stay
// as OBRALayer's constructor leaves them, so a test that needs them sets them afterwards.
std::shared_ptr<OBRALayer> L(const std::string& name, bool int8, Names in, Names out) {
  auto layer = std::make_shared<OBRALayer>();
  layer->name_ = name;
  layer->type_ = int8 ? "Int8Op" : "FloatOp";
  layer->is_int8_layer_ = int8;
  layer->input_blob_names_ = std::move(in);
  layer->output_blob_names_ = std::move(out);
  return layer;
}

// "name(type: in -> out)" per layer, to compare whole lists at once.
std::vector<std::string> Describe(const OBRALayerList& layers) {
  std::vector<std::string> out;
  for (const auto& l : layers) {
    std::string s = l->name_ + "(";
    for (const auto& b : l->input_blob_names_) s += b + " ";
    s += "->";
    for (const auto& b : l->output_blob_names_) s += " " + b;
    out.push_back(s + ")");
  }
  return out;
}

// Only the float/int8 borders get a converter: conv reads the float blob data through a Quant,
// while c passes from conv to relu untouched because both are int8.
TEST(ObraAddQuantNode, InputConvReluGetsQuantAndDequant) {
  OBRALayerList layers{L("input", false, {}, {"data"}), L("conv", true, {"data"}, {"c"}),
                       L("relu", true, {"c"}, {"out"})};
  // The net output must still be called "out" for whoever reads it. So relu's own output is
  // renamed to out_fordequant and the Dequant at the end produces "out".
  EXPECT_EQ(obra::AddQuantNode({"out"}, false, layers), 0);
  EXPECT_EQ(Describe(layers), (std::vector<std::string>{
                                  "input(-> data)", "Quant_1(data -> data_quant)",
                                  "conv(data_quant -> c)", "relu(c -> out_fordequant)",
                                  "Dequant_0(out_fordequant -> out)"}));
  EXPECT_EQ(layers[1]->type_, "Quant");
  EXPECT_EQ(layers[4]->type_, "Dequant");
  // The type_ string alone would not prove that an object of the converter class was created,
  // hence the casts.
  EXPECT_TRUE(dynamic_cast<obra::OBRAQuant*>(layers[1].get()) != nullptr);
  EXPECT_TRUE(dynamic_cast<obra::OBRADequant*>(layers[4].get()) != nullptr);
  EXPECT_TRUE(layers[1]->is_int8_layer_ && layers[4]->is_int8_layer_);
}

// Each case compares the complete list, so the position of an inserted layer counts as well as its
// name. With an int8 net output the Quant is numbered 1, otherwise 0. Int8 readers of one float
// blob share a Quant, but two float readers of one int8 blob get a Dequant each, both writing
// b_dequant.
TEST(ObraAddQuantNode, EdgeCasesOfTheRewrite) {
  struct Case {
    const char* what;
    OBRALayerList layers;
    Names outputs;
    std::vector<std::string> want;
  } cases[] = {
      {"float32 only is unchanged",
       {L("a", false, {}, {"x"}), L("b", false, {"x"}, {"y"})},
       {"y"},
       {"a(-> x)", "b(x -> y)"}},
      {"two float readers of one int8 blob: two Dequants, second in front",
       {L("in", false, {}, {"x"}), L("q", true, {"x"}, {"b"}), L("f1", false, {"b"}, {"o1"}),
        L("f2", false, {"b"}, {"o2"})},
       {"o1", "o2"},
       {"in(-> x)", "Quant_0(x -> x_quant)", "q(x_quant -> b)", "Dequant_1(b -> b_dequant)",
        "Dequant_0(b -> b_dequant)", "f1(b_dequant -> o1)", "f2(b_dequant -> o2)"}},
      {"one float blob read by two int8 layers: one Quant",
       {L("in", false, {}, {"x"}), L("i1", true, {"x"}, {"y1"}), L("i2", true, {"x"}, {"y2"}),
        L("f", false, {"y1", "y2"}, {"o"})},
       {"o"},
       {"in(-> x)", "Quant_0(x -> x_quant)", "i1(x_quant -> y1)", "Dequant_0(y1 -> y1_dequant)",
        "i2(x_quant -> y2)", "Dequant_1(y2 -> y2_dequant)", "f(y1_dequant y2_dequant -> o)"}},
      {"a net output also read by a float layer keeps its name there",
       {L("in", false, {}, {"x"}), L("i", true, {"x"}, {"n"}), L("f", false, {"n"}, {"o"})},
       {"n", "o"},
       {"in(-> x)", "Quant_1(x -> x_quant)", "i(x_quant -> n_fordequant)",
        "Dequant_0(n_fordequant -> n)", "f(n -> o)"}},
      {"an output Dequant and an inner Dequant share the name Dequant_0",
       {L("in", false, {}, {"x"}), L("i", true, {"x"}, {"m"}), L("j", true, {"m"}, {"o"}),
        L("f", false, {"m"}, {"p"})},
       {"o", "p"},
       {"in(-> x)", "Quant_1(x -> x_quant)", "i(x_quant -> m)", "Dequant_0(m -> m_dequant)",
        "j(m -> o_fordequant)", "Dequant_0(o_fordequant -> o)", "f(m_dequant -> p)"}},
  };
  // The reference is not const because AddQuantNode rewrites c.layers in place. EXPECT rather than
  // ASSERT lets the later cases run after a mismatch.
  for (auto& c : cases) {
    EXPECT_EQ(obra::AddQuantNode(c.outputs, false, c.layers), 0);
    EXPECT_EQ(Describe(c.layers), c.want) << c.what;
  }
}

// No layer in this list produces "data", so it can only come from outside the net. The rewrite
// warns and adds no Quant for it: the three resulting layers are conv, the Dequant for c, and f.
TEST(ObraAddQuantNode, NetInputReadByAnInt8LayerIsWarnedAbout) {
  ObraLogCapture log;
  OBRALayerList layers{L("conv", true, {"data"}, {"c"}), L("f", false, {"c"}, {"o"})};
  obra::AddQuantNode({"o"}, true, layers);
  EXPECT_EQ(log.Count("reads the net input data"), 1);
  // Has to be an ASSERT, since the checks below index layers[1].
  ASSERT_EQ(layers.size(), 3u);
  // The flag passed as the second argument of AddQuantNode ends up on the inserted converter.
  EXPECT_TRUE(layers[1]->dynamic_quantize_);
  EXPECT_EQ(layers[1]->name_, "Dequant_0");
}

// Builds converters by hand instead of through AddQuantNode. Static ones take their scale from a
// producer in net_, dynamic ones measure it in Forward.
class ObraConverters : public Int8Fixture {
 protected:
  // A producer layer of `blob` in the fixture's net with output scale `s`.
  void AddProducer(const std::string& blob, float s) {
    // The blob is the second output, after "other" with scale 1. A lookup that took the first
    // scale instead of the one at the blob's index would return 1, not s.
    auto p = L("producer", true, {}, {"other", blob});
    p->output_scales_ = {1.f, s};
    net_->layers().push_back(p);
  }
  // The layer points to net_ but is not added to its layer list, so a producer lookup sees only
  // what the test put there.
  template <typename Layer>
  std::shared_ptr<Layer> Make(const std::string& in, bool dynamic) {
    auto layer = std::make_shared<Layer>();
    layer->name_ = "conv_layer";
    layer->input_blob_names_ = {in};
    layer->output_blob_names_ = {in + "_x"};
    layer->dynamic_quantize_ = dynamic;
    layer->is_int8_layer_ = true;
    layer->net_ = net_;
    return layer;
  }
  // Has no dimensions yet, so Forward must shape the output before writing to it.
  std::shared_ptr<obra::OBRATensor> Empty() { return std::make_shared<obra::OBRATensor>(); }
};

// The scale is found through the blob name, and both the input and output scale of the converter
// are set to it.
TEST_F(ObraConverters, StaticDequantUsesTheProducerScale) {
  AddProducer("b", 50.f);
  auto dq = Make<obra::OBRADequant>("b", false);
  ASSERT_EQ(dq->ParseLayerScale(), 0);
  EXPECT_EQ(dq->input_scales_, std::vector<float>{50.f});
  EXPECT_EQ(dq->output_scales_, std::vector<float>{50.f});
  auto in = Int8Tensor(3, 1, 1, {100, -128, 0});
  auto out = Empty();
  ASSERT_EQ(dq->Forward(resource_, false, {in}, {out}), 0);
  // Written as reciprocal times byte because the comparison is exact: dividing by 50 directly
  // could differ in the last bit.
  EXPECT_EQ(Dense(*out), (std::vector<float>{(1.f / 50.f) * 100.f, (1.f / 50.f) * -128.f, 0.f}));
  EXPECT_EQ(Dense(*out)[0], 2.0f);
}

// With scale 100 the products are 50, -0.5, 200 and -127.5. Halves round away from zero, giving -1
// and -128, and 200 saturates at 127.
TEST_F(ObraConverters, StaticQuantRoundTripsThroughItsProducerScale) {
  AddProducer("f", 100.f);
  auto q = Make<obra::OBRAQuant>("f", false);
  ASSERT_EQ(q->ParseLayerScale(), 0);
  auto in = Tensor(1, 4, 1, 1, {0.5f, -0.005f, 2.f, -1.275f});
  auto out = Empty();
  ASSERT_EQ(q->Forward(resource_, false, {in}, {out}), 0);
  EXPECT_EQ(DenseInt8(*out), (std::vector<int8_t>{50, -1, 127, -128}));
}

TEST_F(ObraConverters, DynamicQuantMeasuresEveryPass) {
  auto q = Make<obra::OBRAQuant>("f", true);
  auto out = Empty();
  auto in = Tensor(1, 3, 1, 1, {-0.5f, 0.25f, 0.1f});
  ASSERT_EQ(q->Forward(resource_, false, {in}, {out}), 0);
  // The largest magnitude is 0.5, so the scale is 127 / 0.5 = 254. Then 0.25 becomes 63.5 and
  // rounds to 64, and 0.1 becomes 25.4 and rounds to 25.
  EXPECT_EQ(q->input_scales_, std::vector<float>{254.f});
  EXPECT_EQ(q->output_scales_, std::vector<float>{254.f});
  EXPECT_EQ(DenseInt8(*out), (std::vector<int8_t>{-127, 64, 25}));
  auto zeros = Tensor(1, 3, 1, 1, {0.f, 0.f, 0.f});
  ASSERT_EQ(q->Forward(resource_, false, {zeros}, {out}), 0);
  // The second pass replaces the 254 of the first. All-zero data would mean dividing by zero, so
  // the scale stops at 127 / 0.0001 = 1270000.
  EXPECT_EQ(q->input_scales_, std::vector<float>{1270000.f});
  EXPECT_EQ(DenseInt8(*out), (std::vector<int8_t>{0, 0, 0}));
  // A shape-only pass shapes the output and leaves the scales alone.
  auto big = Tensor(1, 5, 2, 1, std::vector<float>(10, 3.f));
  auto shaped = Empty();
  ASSERT_EQ(q->Forward(resource_, true, {big}, {shaped}), 0);
  EXPECT_EQ(shaped->w(), 5);
  EXPECT_EQ(shaped->h(), 2);
  EXPECT_TRUE(shaped->IsDataTypeValid(obra::OBRADATATYPE_INT8));
  // Had the threes been measured, the scale would now be 127 / 3.
  EXPECT_EQ(q->input_scales_, std::vector<float>{1270000.f});
}

// A static converter checks its scale in Forward and returns 2 instead of computing with zero,
// infinity or NaN. The scales are set directly here, without ParseLayerScale.
TEST_F(ObraConverters, UnusableStaticScalesAreRefused) {
  ObraLogCapture log;
  const float bad[] = {0.f, std::numeric_limits<float>::infinity(), std::nanf("")};
  for (float s : bad) {
    auto q = Make<obra::OBRAQuant>("f", false);
    q->input_scales_ = {s};
    q->output_scales_ = {s};
    auto out = Empty();
    EXPECT_EQ(q->Forward(resource_, false, {Tensor(1, 2, 1, 1, {1.f, 2.f})}, {out}), 2) << s;
    auto dq = Make<obra::OBRADequant>("b", false);
    dq->input_scales_ = {s};
    EXPECT_EQ(dq->Forward(resource_, false, {Int8Tensor(2, 1, 1, {1, 2})}, {out}), 2) << s;
  }
  // Three bad scales, each refused once by a Quant and once by a Dequant.
  EXPECT_EQ(log.Count("has no usable scale"), 6);
  // A producer without the blob among its outputs leaves the scale at 0,
  // which Forward then refuses.
  auto p = L("producer", true, {}, {"b"});
  // This producer does list "b" as its output but was given no output_scales_. The lookup
  // therefore succeeds with code 0 while the scale stays 0, so a zero return from ParseLayerScale
  // does not promise a usable scale.
  net_->layers().push_back(p);
  auto dq = Make<obra::OBRADequant>("b", false);
  ASSERT_EQ(dq->ParseLayerScale(), 0);
  EXPECT_EQ(dq->input_scales_, std::vector<float>{0.f});
  auto out = Empty();
  EXPECT_EQ(dq->Forward(resource_, false, {Int8Tensor(2, 1, 1, {1, 2})}, {out}), 2);
}

// Two codes are told apart: 5 when the net has no layers at all, 7 when it has layers but none
// outputs the blob.
TEST_F(ObraConverters, MissingProducerReportsTheLookupCode) {
  ObraLogCapture log;
  auto dq = Make<obra::OBRADequant>("nowhere", false);
  EXPECT_EQ(dq->ParseLayerScale(), 5);  // the net has no layers
  AddProducer("b", 3.f);
  EXPECT_EQ(dq->ParseLayerScale(), 7);
  // Matches the log text literally, spelling included, so rewording the message means changing
  // this string too. It is counted before the Quant below fails the same way.
  EXPECT_EQ(log.Count("get the prodocor of nowhere failed, ret:7, prodocor_layer:0"), 1);
  auto q = Make<obra::OBRAQuant>("nowhere", false);
  EXPECT_EQ(q->ParseLayerScale(), 7);
  // Even after a failed lookup input_scales_ holds one entry.
  EXPECT_EQ(q->input_scales_.size(), 1u);
}

}  // namespace
}  // namespace kivo::test
