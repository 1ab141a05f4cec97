// The layer base: common loaders, quantisation-table entries, scale lookup,
// blob membership and the same-shape buffer helpers; and the layer registry.
#include <gtest/gtest.h>
#include <json/json.h>

#include <sstream>

#include "nn/obra_test_log.h"
#include "nn/runtime/obradevinfo.h"
#include "nn/runtime/obralayer.h"
#include "nn/runtime/obralayerreg.h"
#include "nn/runtime/obranet.h"
#include "nn/runtime/obrartresourcemgr.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

// A parse error is reported as a non-fatal failure carrying the parser's own text, so a typo in a
// literal shows up here and is not mistaken for a layer refusing its input.
Json::Value ParseJson(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &root, &errors)) << errors;
  return root;
}

// The list begins with the input count and the output count, followed by that many names.
// LoadParam consumes those fields in place, so the six tokens shrink to the two values that a
// derived layer would go on to read.
TEST(OBRALayerTest, LoadParamTakesBlobFieldsOffTheFront) {
  OBRALayer layer;
  OBRATokenList tokens{"1", "1", "x", "y", "v1", "v2"};
  ASSERT_EQ(layer.LoadParam(tokens, false), 0);
  EXPECT_EQ(tokens, (OBRATokenList{"v1", "v2"}));
  EXPECT_EQ(layer.input_blob_names_, (std::vector<std::string>{"x"}));
  EXPECT_EQ(layer.output_blob_names_, (std::vector<std::string>{"y"}));

  // With the second argument true the blob fields are not parsed at all: this list would be too
  // short for its counts, yet the call succeeds and both tokens remain.
  OBRATokenList inner{"2", "a"};
  EXPECT_EQ(layer.LoadParam(inner, true), 0);
  EXPECT_EQ(inner.size(), 2u);
}

// A refused list must leave both the tokens and the names already stored as they were, so the
// counts have to be checked before anything is consumed or assigned.
TEST(OBRALayerTest, LoadParamRefusesShortOrNegativeLists) {
  // The entry "3", "0" announces three names but carries two. In the last entry the two counts add
  // up to 4294967294, which would wrap to -2 in 32-bit arithmetic and slip past a simple length
  // check.
  const std::vector<OBRATokenList> bad = {
      {}, {"1"}, {"1", "1", "x"}, {"-1", "1", "x"}, {"1", "-2", "x", "y"}, {"3", "0", "a", "b"},
      {"2147483647", "2147483647", "a"}};
  for (const auto& original : bad) {
    OBRALayer layer;
    layer.input_blob_names_ = {"keep"};
    OBRATokenList tokens = original;
    EXPECT_EQ(layer.LoadParam(tokens, false), 8) << testing::PrintToString(original);
    EXPECT_EQ(tokens, original);
    EXPECT_EQ(layer.input_blob_names_, (std::vector<std::string>{"keep"}));
  }
}

TEST(OBRALayerTest, LoadParamJsonReadsCountsAndNames) {
  OBRALayer layer;
  Json::Value obj = ParseJson(
      R"({"input_blob_cnt":0,"output_blob_cnt":2,"output_blobs":["o1"],"input_blobs":["z"]})");
  // The counts decide, not the arrays. A count of 0 ignores the "z" that is present, and a count
  // of 2 with one name given fills the second place with an empty string.
  ASSERT_EQ(layer.LoadParamJson(obj, false), 0);
  EXPECT_TRUE(layer.input_blob_names_.empty());
  EXPECT_EQ(layer.output_blob_names_, (std::vector<std::string>{"o1", ""}));

  OBRALayer inner;
  inner.input_blob_names_ = {"a"};
  // With the flag true the object is not consulted, so a count of 3 without names does no harm and
  // the earlier name stays.
  EXPECT_EQ(inner.LoadParamJson(ParseJson(R"({"input_blob_cnt":3})"), true), 0);
  EXPECT_EQ(inner.input_blob_names_, (std::vector<std::string>{"a"}));
}

TEST(OBRALayerTest, LoadParamJsonRefusesWrongTypes) {
  // A number written as a string is not converted, 1e12 does not fit a 32-bit count, and the last
  // text is valid JSON but an array where an object is needed.
  for (const char* text :
       {R"({"input_blob_cnt":-1})", R"({"input_blob_cnt":"2"})", R"({"output_blob_cnt":[1]})",
        R"({"input_blob_cnt":1,"input_blobs":[5]})", R"({"input_blob_cnt":1,"input_blobs":"a"})",
        R"({"input_blob_cnt":1e12})", "[1,2]"}) {
    OBRALayer layer;
    EXPECT_EQ(layer.LoadParamJson(ParseJson(text), false), 8) << text;
  }
}

TEST(OBRALayerTest, LoadTableReadsScales) {
  kivo::test::ObraLogCapture log;
  OBRALayer layer;
  // The number of output names fixes how many output scales a table must supply, so it has to be
  // set before LoadTable. The weight scales are not tied to it: two are accepted here for one
  // output.
  layer.output_blob_names_ = {"y"};
  ASSERT_EQ(layer.LoadTable(ParseJson(R"({"output_scale":[0.5],"weight_scale":[1,2]})"), true,
                            false, "m"),
            0);
  EXPECT_EQ(layer.output_scales_, (std::vector<float>{0.5f}));
  ASSERT_TRUE(layer.weight_scales_);
  EXPECT_EQ(*layer.weight_scales_, (std::vector<float>{1.f, 2.f}));
  EXPECT_TRUE(layer.quantized_weights_);
  EXPECT_EQ(layer.weight_qat_method_, "m");

  // Without "weight_scale" the earlier array stays; dynamic needs no output scale.
  auto earlier = layer.weight_scales_;
  EXPECT_EQ(layer.LoadTable(ParseJson(R"({"layer_type":"X"})"), false, true, ""), 0);
  EXPECT_EQ(layer.weight_scales_, earlier);
  EXPECT_EQ(layer.output_scales_, (std::vector<float>{0.5f}));

  // The same table passed a moment ago with the third argument true; with it false the missing
  // output scale is an error.
  EXPECT_EQ(layer.LoadTable(ParseJson(R"({"layer_type":"X"})"), false, false, ""), 8);
  EXPECT_EQ(log.Count("table file found no output_scale"), 1);
  EXPECT_EQ(layer.LoadTable(ParseJson(R"({"output_scale":[1,2]})"), false, false, ""), 8);
  EXPECT_EQ(log.Count("output_blob num not equal size of table"), 1);
  EXPECT_EQ(layer.LoadTable(ParseJson(R"({"output_scale":["a"]})"), false, false, ""), 8);
  // The output scales are stored before "weight_scale" is examined, so this call returns 8 and
  // still changes the stored value from 0.5 to 1.
  EXPECT_EQ(layer.LoadTable(ParseJson(R"({"output_scale":[1],"weight_scale":{}})"), false, false,
                            ""),
            8);
  EXPECT_EQ(layer.output_scales_, (std::vector<float>{1.f}));
}

// Each input name is looked up among the outputs of the network's layers, and the scale at the
// matching output position is taken. The result follows the consumer's order: inputs q, p give
// 0.75, 0.25 although the producer lists p first.
TEST(OBRALayerTest, ParseLayerScaleTakesProducerScales) {
  auto net = std::make_shared<OBRANet>();
  auto a = std::make_shared<OBRALayer>();
  a->output_blob_names_ = {"p", "q"};
  a->output_scales_ = {0.25f, 0.75f};
  auto b = std::make_shared<OBRALayer>();
  b->input_blob_names_ = {"q", "p"};
  b->net_ = net;
  EXPECT_EQ(b->ParseLayerScale(), -1);  // the network has no layers yet
  net->layers() = {a, b};
  ASSERT_EQ(b->ParseLayerScale(), 0);
  EXPECT_EQ(b->input_scales_, (std::vector<float>{0.75f, 0.25f}));
  // One name without a producer is enough to fail the whole lookup, even though q is still found.
  b->input_blob_names_ = {"q", "nobody"};
  EXPECT_EQ(b->ParseLayerScale(), -1);
}

// "out" is a prefix of "output" and "output2" extends it, so a prefix or substring match would
// fail here. The integer overloads search the index lists, which are separate from the names.
TEST(OBRALayerTest, BlobMembershipIsExact) {
  OBRALayer layer;
  EXPECT_FALSE(layer.IsProducor("out"));
  layer.output_blob_names_ = {"output"};
  layer.input_blob_names_ = {"in"};
  layer.output_blob_indexes_ = {4};
  layer.input_blob_indexes_ = {2};
  EXPECT_TRUE(layer.IsProducor("output"));
  EXPECT_FALSE(layer.IsProducor("out"));
  EXPECT_FALSE(layer.IsProducor("output2"));
  EXPECT_TRUE(layer.IsConsumer("in"));
  EXPECT_FALSE(layer.IsConsumer("output"));
  EXPECT_TRUE(layer.IsProducor(4));
  EXPECT_FALSE(layer.IsProducor(2));
  EXPECT_TRUE(layer.IsConsumer(2));
}

TEST(OBRALayerTest, SameShapeHelperShapesOutputFromInput) {
  auto manager = CreateOBRARTResourceMgr(nullptr);
  auto resource = manager->CreateRTResource();
  OBRALayer layer;
  auto in = std::make_shared<OBRATensor>();
  auto out = std::make_shared<OBRATensor>();
  // The argument order is n, w, h, c. The three sizes differ so that swapped axes would be
  // noticed.
  ASSERT_EQ(in->SetDimension(1, 5, 3, 2), 0);
  std::shared_ptr<OBRABuff> rd, wr;
  // With the second argument true only the output's shape is set and both buffer pointers stay
  // null. The later call with false supplies two distinct buffers, one to read and one to write.
  ASSERT_EQ(layer.GenerateOutputBlobDataForSameShape(resource, true, OBRADATATYPE_FP32, {in}, {out},
                                                     rd, wr),
            0);
  EXPECT_EQ(out->n(), 1);
  EXPECT_EQ(out->w(), 5);
  EXPECT_EQ(out->h(), 3);
  EXPECT_EQ(out->c(), 2);
  EXPECT_FALSE(rd);
  EXPECT_FALSE(wr);
  ASSERT_EQ(layer.GenerateOutputBlobDataForSameShape(resource, false, OBRADATATYPE_FP32, {in}, {out},
                                                     rd, wr),
            0);
  EXPECT_TRUE(rd && wr && rd != wr);
  OBRABlobDimension_ dim{};
  ASSERT_EQ(layer.GetOutputblobDimension(2, dim, {in}), 0);
  EXPECT_EQ(dim.n, 1);
  EXPECT_EQ(dim.c, 2);
  EXPECT_EQ(dim.h, 3);
  EXPECT_EQ(dim.w, 5);
}

TEST(OBRALayerTest, ReadWeightsDetectsShortStream) {
  struct Weighted : OBRALayer {
    float w[3] = {};
    int LoadBin(std::istream& in) override { return ReadWeights(in, w, 3); }
  };
  const float values[3] = {1.5f, -2.f, 3.25f};
  std::string bytes(reinterpret_cast<const char*>(values), sizeof(values));
  Weighted full;
  std::istringstream ok(bytes);
  ASSERT_EQ(full.LoadBin(ok), 0);
  EXPECT_EQ(full.w[2], 3.25f);
  Weighted cut;
  // Ten of the twelve bytes hold two whole floats and half of the third, so the read must fail on
  // a partial element as well.
  std::istringstream shortin(bytes.substr(0, 10));
  EXPECT_EQ(cut.LoadBin(shortin), 9);
}

// Registry, shown with stand-in classes until the layer classes exist.
struct RefConv : OBRALayer {};
// Deriving from RefConv means that a check for RefConv also accepts this class. Tests that want
// the plain reference class therefore also check that it is not a NeonConv.
struct NeonConv : RefConv {};
struct Int8Conv : RefConv {
  Int8Conv() { is_int8_layer_ = true; }
};
template <typename T>
std::shared_ptr<OBRALayer> Make() {
  return std::make_shared<T>();
}
// An empty creator gives false instead of being called. The temporary shared pointer lives until
// the end of the full expression, so the cast sees a live object. Classes derived from T pass too.
template <typename T>
bool Is(const OBRALayerCreator& c) {
  return c && dynamic_cast<T*>(c().get()) != nullptr;
}

class OBRALayerRegistryTest : public ::testing::Test {
 protected:
  // Tanh exists only under mode 0, which lets the tests tell an entry merged in from mode 0 from
  // one registered under the requested mode.
  void SetUp() override {
    reg_.RegisterLayer(0, "Convolution", &Make<RefConv>);
    reg_.RegisterLayer(0, "Tanh", &Make<OBRALayer>);
    reg_.RegisterLayer(1, "Convolution", &Make<NeonConv>);
    reg_.RegisterLayer(14, "Convolution", &Make<Int8Conv>);
  }
  // The NEON setting is static and outlives the fixture, so it is switched back on here, even
  // after a failed test, for the cases that follow.
  void TearDown() override { OBRADevInfo::SetNEONSupportForTesting(true); }
  OBRALayerRegistry reg_;
};

TEST_F(OBRALayerRegistryTest, ModesMergeTheirSources) {
  for (int mode : {7, 10, 11, -3, 18}) EXPECT_TRUE(reg_.GetLayerCreatorMap(mode).empty()) << mode;
  EXPECT_EQ(reg_.GetLayerCreatorMap(0).size(), 2u);
  // If the name were missing, operator[] would yield an empty creator, which Is reports as false.
  EXPECT_TRUE(Is<NeonConv>(reg_.GetLayerCreatorMap(3)["Convolution"]));
  EXPECT_TRUE(Is<Int8Conv>(reg_.GetLayerCreatorMap(16)["Convolution"]));
  EXPECT_TRUE(Is<Int8Conv>(reg_.GetLayerCreatorMap(15)["Convolution"]));
  // Only Convolution was registered under 14; the second entry is Tanh, merged in from mode 0.
  EXPECT_EQ(reg_.GetLayerCreatorMap(14).size(), 2u);
  OBRADevInfo::SetNEONSupportForTesting(false);
  // Mode 4 is requested here for the first time. Merging happens on the first request, so NEON has
  // to be switched off before this line.
  auto mode4 = reg_.GetLayerCreatorMap(4);
  EXPECT_TRUE(Is<RefConv>(mode4["Convolution"]));
  EXPECT_FALSE(Is<NeonConv>(mode4["Convolution"]));
}

// The first request for mode 1 copies the mode 0 entries into it. A later registration under mode
// 0 therefore reaches mode 0 and the not yet requested mode 2, but not mode 1.
TEST_F(OBRALayerRegistryTest, ReRegistrationKeepsMergedCopies) {
  EXPECT_TRUE(Is<NeonConv>(reg_.GetLayerCreatorMap(1)["Convolution"]));
  EXPECT_FALSE(Is<Int8Conv>(reg_.GetLayerCreatorMap(1)["Tanh"]));
  reg_.RegisterLayer(0, "Tanh", &Make<Int8Conv>);
  EXPECT_TRUE(Is<Int8Conv>(reg_.GetLayerCreatorMap(0)["Tanh"]));
  EXPECT_FALSE(Is<Int8Conv>(reg_.GetLayerCreatorMap(1)["Tanh"]));  // merged earlier
  EXPECT_TRUE(Is<Int8Conv>(reg_.GetLayerCreatorMap(2)["Tanh"]));   // merges now
}

// Mode 16 gets the NEON class while NEON is available and the reference class otherwise; mode 14
// gets the reference class even with NEON on. A name that was not registered yields an empty
// creator.
TEST_F(OBRALayerRegistryTest, Fp32ReplacementFollowsNeon) {
  EXPECT_TRUE(Is<NeonConv>(reg_.GetFp32LayerCreator(16, "Convolution")));
  auto ref = reg_.GetFp32LayerCreator(14, "Convolution");
  EXPECT_TRUE(Is<RefConv>(ref) && !Is<NeonConv>(ref));
  OBRADevInfo::SetNEONSupportForTesting(false);
  EXPECT_FALSE(Is<NeonConv>(reg_.GetFp32LayerCreator(16, "Convolution")));
  EXPECT_FALSE(reg_.GetFp32LayerCreator(16, "Crop"));
}

TEST(OBRALayerMapInitTest, SecondCallOnlyLogs) {
  // This call stays outside the log capture because another test in the same process may already
  // have initialised the map, so what it logs is not fixed.
  OBRALayerMapInit();
  kivo::test::ObraLogCapture log;
  EXPECT_EQ(OBRALayerMapInit(), 0);
  EXPECT_EQ(log.Count("layer map inited"), 1);
  // One registrar enters the same creator under both names in the shared registry. Mode -7 takes
  // nothing from other modes, so the map holds exactly these two.
  OBRALayerRegistrar registrar(-7, &Make<RefConv>, "A", "B");
  auto map = OBRALayerRegistry::ShareRegistry()->GetLayerCreatorMap(-7);
  EXPECT_EQ(map.size(), 2u);
}

}  // namespace
}  // namespace obra
