// Model description parsers over files written by the test model writer:
// text, JSON and enciphered descriptions, split removal, quantisation tables,
// custom layers, weights, and broken or mutated input.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>
#include <random>
#include <sstream>

#include "nn/obra_test_log.h"
#include "nn/runtime/obra_decrypt.h"
#include "nn/runtime/obra_net_parse.h"
#include "support/nn_model_writer.h"
#include "support/test_support.h"

namespace obra {
namespace {

using kivo::test::NnLayerSpec;
using kivo::test::ObraLogCapture;

// Stand-in layers: ReLU reads one value, Convolution a tagged record of four
// weights.
struct TestReLU : OBRALayer {
  float slope = -1.f;
  int LoadParam(OBRATokenList& t, bool inner) override {
    // The base class must run first: afterwards t[0] has to be the slope, with the blob names
    // already gone from the list. A line such as "ReLU r 1 1 a b" leaves nothing over and returns
    // 8.
    int ret = OBRALayer::LoadParam(t, inner);
    if (ret != 0) return ret;
    if (t.empty()) return 8;
    slope = static_cast<float>(std::atof(t[0].c_str()));
    return 0;
  }
  int LoadParamJson(const Json::Value& v, bool inner) override {
    int ret = OBRALayer::LoadParamJson(v, inner);
    if (ret != 0) return ret;
    // On a const value jsoncpp returns null for an absent key, so a record without layer_param or
    // slope reaches the isNumeric check and gives 8 instead of throwing.
    const Json::Value& s = v["layer_param"]["slope"];
    if (!s.isNumeric()) return 8;
    slope = s.asFloat();
    return 0;
  }
};
struct TestConv : OBRALayer {
  float w[4] = {};
  // Takes one record from the shared stream, the 4-byte tag and then the weights, so that the next
  // layer starts at its own tag. The tag's content is not looked at; a stream ending inside it
  // gives 9.
  int LoadBin(std::istream& in) override {
    char tag[4];
    if (!in.read(tag, 4)) return 9;
    return ReadWeights(in, w, 4);
  }
};
template <typename T>
std::shared_ptr<OBRALayer> Make() {
  return std::make_shared<T>();
}

// Types whose tests look only at names and wiring share the plain base class. Crop is left out,
// which makes it the unsupported type in the tests; ConvTorchBnScaleRelu is present, so its
// refusal comes from the quantisation check and not from an unknown type.
OBRALayerCreatorMap Creators() {
  return {{"Input", &Make<OBRALayer>},       {"ReLU", &Make<TestReLU>},
          {"Split", &Make<OBRALayer>},       {"Convolution", &Make<TestConv>},
          {"Pooling", &Make<OBRALayer>},     {"ConvTorchBnScaleRelu", &Make<OBRALayer>},
          {"Linear", &Make<OBRALayer>}};
}

const std::vector<NnLayerSpec> kExample = {
    {"Input", "in", {}, {"data"}, {}},
    {"ReLU", "relu1", {"data"}, {"out"}, {{"slope", "0"}}}};

// Covers types, names and wiring only, in the form "Input:in()->(data,);". Parameters, scales and
// weights do not show, so tests that care about them read the layer's fields.
std::string Describe(const OBRALayerList& layers) {
  std::string s;
  for (const auto& l : layers) {
    s += l->type_ + ":" + l->name_ + "(";
    for (const auto& b : l->input_blob_names_) s += b + ",";
    s += ")->(";
    for (const auto& b : l->output_blob_names_) s += b + ",";
    s += ");";
  }
  return s;
}

int ParseText(const std::string& text, OBRALayerList& layers, bool json = false) {
  std::istringstream in(text);
  if (json) return OBRAJsonNetParse(Creators(), 0).Parse(in, "", nullptr, layers);
  return OBRADovekNetParse(Creators(), 0).Parse(in, "", nullptr, layers);
}

TEST(OBRANetParseTest, TextReaderCountsAndLines) {
  ObraLogCapture log;
  OBRALayerList layers;
  EXPECT_EQ(ParseText("0 0\n", layers), 0);
  EXPECT_TRUE(layers.empty());
  // The logged number counts the remainder of the header as 0 and the layers from 1: without a
  // newline after "0 0" reading fails on 0, and with two of three layers present it fails on 3.
  EXPECT_EQ(ParseText("0 0", layers), 8);
  EXPECT_EQ(log.Count("getline on 0 failed"), 1);
  EXPECT_EQ(ParseText("3 3\nInput in 0 1 a\nReLU r 1 1 a b 0\n", layers), 8);
  EXPECT_EQ(log.Count("getline on 3 failed"), 1);
  EXPECT_EQ(ParseText("1 1\nCrop c 0 1 a\n", layers), 3);
  EXPECT_EQ(log.Count("the layer_type:Crop is not supported yet!!"), 1);

  OBRALayerList spaced;
  // CRLF endings, repeated blanks and a last line without a newline must all read the same as the
  // model writer's output.
  ASSERT_EQ(ParseText("2 2\r\n  Input   in 0  1 data  \r\nReLU relu1 1 1 data out 0", spaced), 0);
  ASSERT_EQ(ParseText(kivo::test::WriteNnParam(kExample), layers), 0);
  EXPECT_EQ(Describe(spaced), Describe(layers));
  EXPECT_EQ(Describe(layers), "Input:in()->(data,);ReLU:relu1(data,)->(out,);");
}

TEST(OBRANetParseTest, BrokenTextLinesAreRefused) {
  ObraLogCapture log;
  // In order: no name, no output blob, a negative blob count, a negative layer count, a Split with
  // no input, a ReLU without its slope, a header that is not numeric, an empty layer line.
  const char* cases[] = {"1 1\nReLU\n",          "1 1\nReLU r 1 1 a\n",   "1 1\nReLU r -1 1 a b 0\n",
                         "-2 0\n",               "1 1\nSplit s 0 2 a b\n", "1 1\nReLU r 1 1 a b\n",
                         "x y\nInput in 0 1 a\n", "1 1\n\n"};
  for (const char* text : cases) {
    OBRALayerList layers;
    EXPECT_EQ(ParseText(text, layers), 8) << text;
  }
  EXPECT_GE(log.Count("load param failed"), 6);
}

TEST(OBRANetParseTest, JsonNestedPastTheReadersLimitIsRefused) {
  // The JSON reader throws past its depth limit; the parser reports 8.
  OBRALayerList layers;
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // The nesting is tried as the whole document and then inside layer_info behind a valid count;
  // both must end in a code with no layer added.
  EXPECT_EQ(ParseText(deep, layers, true), 8);
  EXPECT_EQ(ParseText(R"({"layer_cnt":1,"layer_info":)" + deep + "}", layers, true), 8);
  EXPECT_TRUE(layers.empty());
}

TEST(OBRANetParseTest, JsonReaderMatchesTextReader) {
  ObraLogCapture log;
  OBRALayerList text, json;
  ASSERT_EQ(ParseText(kivo::test::WriteNnParam(kExample), text), 0);
  ASSERT_EQ(ParseText("// model\n" + kivo::test::WriteNnJson(kExample), json, true), 0);
  EXPECT_EQ(Describe(text), Describe(json));
  // Describe leaves out parameters, so the slope is checked apart: 0 has replaced the initial -1.
  EXPECT_EQ(static_cast<TestReLU*>(json[1].get())->slope, 0.f);

  OBRALayerList short_list;
  // layer_cnt promises 2 but one entry follows. The second is looked up with an empty type, hence
  // code 3 and the blank after "layer_type:" in the log, not the 8 of malformed JSON.
  EXPECT_EQ(ParseText(R"({"layer_cnt":2,"layer_info":[{"layer_type":"Input","layer_name":"in"}]})",
                      short_list, true),
            3);
  EXPECT_EQ(log.Count("the layer_type: is not supported yet!!"), 1);
  // Each text breaks one expectation: complete JSON, an object at the root, an integer count, a
  // count that is not negative, a string type, an object per layer, an array of layers, string
  // blob names.
  for (const char* bad : {"{\"layer_cnt\":", "[1]", R"({"layer_cnt":"2"})", R"({"layer_cnt":-1})",
                          R"({"layer_cnt":1,"layer_info":[{"layer_type":5}]})",
                          R"({"layer_cnt":1,"layer_info":[7]})",
                          R"({"layer_cnt":1,"layer_info":{"a":1}})",
                          R"({"layer_cnt":1,"layer_info":[{"layer_type":"ReLU","layer_name":"r",
                              "input_blob_cnt":1,"input_blobs":[1]}]})"}) {
    OBRALayerList layers;
    EXPECT_EQ(ParseText(bad, layers, true), 8) << bad;
  }
}

TEST(OBRANetParseTest, EncipheredDescriptionsLoadAlike) {
  const std::string key = "test-key-0123456";
  // The decipher key is shared by the whole process and other tests read it, so the old one is
  // kept here and put back at the end.
  const std::string old_key = GetModelDecipherKey();
  ASSERT_TRUE(SetModelDecipherKey(key));
  kivo::test::TempDir dir;
  const std::string param = kivo::test::WriteNnParam(kExample);
  const std::string enc = kivo::test::EncipherNnModel(param, key, 7);
  EXPECT_EQ(enc.size() % 8, 0u);
  // Ten bytes are added to the text and padding fills the last block of 8. For 20 bytes, 30 % 8 =
  // 6 gives 2 of padding and 32 in all; for 22 bytes the outer % 8 turns a padding of 8 into 0,
  // again 32.
  EXPECT_EQ(enc.size(), param.size() + (8 - (param.size() + 10) % 8) % 8 + 10);
  ASSERT_TRUE(kivo::test::WriteNnFile(dir.file("model.param.en"), enc));
  ASSERT_TRUE(kivo::test::WriteNnFile(
      dir.file("x.en"), kivo::test::EncipherNnModel(kivo::test::WriteNnJson(kExample), key, 9)));

  OBRALayerList plain;
  ASSERT_EQ(ParseText(param, plain), 0);
  // The name decides the reader: with .param before .en the deciphered text is read line by line,
  // with .en alone as JSON. Both must describe the same model.
  for (const char* name : {"model.param.en", "x.en"}) {
    std::string text;
    std::unique_ptr<OBRANetParse> parser;
    ASSERT_EQ(OBRAOpenModelDescription(dir.file(name), Creators(), 0, text, parser), 0) << name;
    std::istringstream in(text);
    OBRALayerList layers;
    ASSERT_EQ(parser->Parse(in, "", nullptr, layers), 0) << name;
    EXPECT_EQ(Describe(layers), Describe(plain)) << name;
  }
  // Lengths 0..64 round-trip exactly.
  for (size_t n = 0; n <= 64; ++n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text.push_back(static_cast<char>(i * 37 + 1));
    const std::string c = kivo::test::EncipherNnModel(text, key, static_cast<uint32_t>(n));
    std::vector<uint8_t> out(c.size() + 1);
    int32_t len = static_cast<int32_t>(c.size());
    ASSERT_TRUE(Decrypt(reinterpret_cast<const uint8_t*>(c.data()), len, out.data(), &len)) << n;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(len)), text);
  }
  // Broken files: 8 and 20 bytes, a wrong key, a missing file.
  ASSERT_TRUE(kivo::test::WriteNnFile(dir.file("a.param.en"), enc.substr(0, 8)));
  ASSERT_TRUE(kivo::test::WriteNnFile(dir.file("b.param.en"), enc.substr(0, 20)));
  ASSERT_TRUE(kivo::test::WriteNnFile(dir.file("c.param.en"),
                                      kivo::test::EncipherNnModel(param, "another-key-9876", 7)));
  for (const char* name : {"a.param.en", "b.param.en", "c.param.en", "missing.param.en"}) {
    std::ostringstream sink;
    EXPECT_FALSE(decryptFileToStream(dir.file(name), sink)) << name;
    std::string text;
    std::unique_ptr<OBRANetParse> parser;
    EXPECT_EQ(OBRAOpenModelDescription(dir.file(name), Creators(), 0, text, parser), 9) << name;
  }
  std::string text;
  std::unique_ptr<OBRANetParse> parser;
  // An unknown extension gives 3 although the file does not exist either, where an absent
  // .param.en gives 9.
  EXPECT_EQ(OBRAOpenModelDescription(dir.file("m.onnx"), Creators(), 0, text, parser), 3);
  EXPECT_FALSE(SetModelDecipherKey("short"));
  ASSERT_TRUE(SetModelDecipherKey(old_key));
}

TEST(OBRANetParseTest, SplitsAreRemoved) {
  OBRALayerList layers;
  // The Splits are chained: y1 and y2 come from T, T reads x2, x2 comes from S, and S reads x.
  // Followed back, B, C and D must all read x directly, and six layers shrink to four.
  ASSERT_EQ(ParseText("6 6\nInput A 0 1 x\nSplit S 1 2 x x1 x2\nSplit T 1 2 x2 y1 y2\n"
                      "ReLU B 1 1 x1 b 0\nReLU C 1 1 y1 c 0\nReLU D 1 1 y2 d 0\n",
                      layers),
            0);
  EXPECT_EQ(Describe(layers),
            "Input:A()->(x,);ReLU:B(x,)->(b,);ReLU:C(x,)->(c,);ReLU:D(x,)->(d,);");
}

TEST(OBRANetParseTest, TwoLayersWritingOneBlobAreRefused) {
  ObraLogCapture log;
  OBRALayerList twice, same_layer, in_place;
  EXPECT_EQ(ParseText("3 3\nInput A 0 1 x\nReLU B 1 1 x y 0\nReLU C 1 1 x y 0\n", twice), 8);
  EXPECT_EQ(log.Count("blob y is written by layer B and by layer C"), 1);
  // One layer naming the same output twice counts as two writers.
  EXPECT_EQ(ParseText("2 3\nInput A 0 2 x x\nReLU B 1 1 x y 0\n", same_layer), 8);
  // A layer working in place on the blob it reads rewrites it: kept.
  ASSERT_EQ(ParseText("3 3\nInput A 0 1 x\nReLU B 1 1 x y 0\nReLU C 1 1 y y 0\n", in_place), 0);
  EXPECT_EQ(in_place.size(), 3u);
}

class OBRATableTest : public ::testing::Test {
 protected:
  int Run(const std::string& param, const std::string& table, OBRALayerList& layers,
          const std::shared_ptr<OBRAModelDesc>& desc = nullptr, bool dynamic = false) {
    const std::string path = dir_.file("table.json");
    EXPECT_TRUE(kivo::test::WriteNnFile(path, table));
    std::istringstream in(param);
    layers.clear();
    return OBRADovekNetParse(Creators(), 14)
        .ParseWithTable(in, path, false, dynamic, "", {}, {"out"}, desc, layers);
  }
  kivo::test::TempDir dir_;
  ObraLogCapture log_;
};

TEST_F(OBRATableTest, EntriesAlignAndMismatchesFail) {
  OBRALayerList layers;
  // The table has an entry for the Split as well, which the parser removes. The convolution must
  // still get its own entry, the third, and read a in place of b; pairing after the removal would
  // hand it the Split's entry.
  ASSERT_EQ(Run("3 3\nInput in 0 1 a\nSplit s 1 1 a b\nConvolution c 1 1 b out\n",
                kivo::test::WriteNnQuantTable(
                    {{"Input", {0.5f}}, {"Split", {}}, {"Convolution", {0.25f}}}, false),
                layers),
            0);
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(layers[1]->output_scales_, (std::vector<float>{0.25f}));
  EXPECT_EQ(layers[1]->input_blob_names_, (std::vector<std::string>{"a"}));

  EXPECT_EQ(Run("2 2\nInput in 0 1 a\nPooling p 1 1 a out\n",
                kivo::test::WriteNnQuantTable({{"Input", {1}}, {"Convolution", {1}}}, false),
                layers),
            2);
  EXPECT_EQ(log_.Count("quant_table[1].layer_type[Convolution] is not equal "
                       "layer[1].layer_type[Pooling]"),
            1);
  EXPECT_EQ(Run("1 1\nConvTorchBnScaleRelu c 0 1 out\n",
                kivo::test::WriteNnQuantTable({{"ConvTorchBnScaleRelu", {1}}}, false), layers),
            2);
  EXPECT_EQ(log_.Count("int8 framework not support layer_type[ConvTorchBnScaleRelu]"), 1);
  // An entry without scales is refused with 8 here and accepted in the next case, where dynamic is
  // set.
  EXPECT_EQ(Run("1 1\nInput in 0 1 out\n", kivo::test::WriteNnQuantTable({{"Input", {}}}, false),
                layers),
            8);
  EXPECT_EQ(Run("1 1\nInput in 0 1 out\n", kivo::test::WriteNnQuantTable({{"Input", {}}}, true),
                layers, nullptr, true),
            0);
  EXPECT_EQ(Run("1 1\nInput in 0 1 out\n", "{\"quant_table\": [", layers), 8);
  EXPECT_EQ(Run("1 1\nInput in 0 1 out\n", R"({"quant_table": [{"layer_type":"Input",
                "output_scale":"x"}]})", layers), 8);
  // Run always writes a table, so the case of an absent one calls the parser directly; its code is
  // 12, apart from the 8 for a broken table.
  std::istringstream in("1 1\nInput in 0 1 out\n");
  OBRALayerList none;
  EXPECT_EQ(OBRADovekNetParse(Creators(), 14)
                .ParseWithTable(in, dir_.file("absent.json"), false, false, "", {}, {}, nullptr,
                                none),
            12);
}

TEST_F(OBRATableTest, CustomLayerConsumersRewireOnlyWithoutTable) {
  auto desc = std::make_shared<OBRAModelDesc>();
  auto custom = std::make_shared<OBRACustomLayerDesc>();
  custom->layer_type = "ReLU";
  custom->layer_name = "extra";
  custom->output_blob = "extra_out";
  custom->consumers = {"fc2"};
  custom->input_blobs = {"a"};
  custom->params = {"0.5"};
  desc->custom_layers.push_back(custom);
  const std::string param = "2 2\nInput in 0 1 a\nLinear fc2 1 1 a out\n";

  std::istringstream in(param);
  OBRALayerList plain;
  // Without a table fc2 is redirected from a to the custom layer's output. The new layer is
  // appended behind the file's own, which is why index 2 is the ReLU, with the slope 0.5 from
  // params.
  ASSERT_EQ(OBRADovekNetParse(Creators(), 0).Parse(in, "", desc, plain), 0);
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[1]->input_blob_names_, (std::vector<std::string>{"extra_out"}));
  EXPECT_EQ(static_cast<TestReLU*>(plain[2].get())->slope, 0.5f);

  OBRALayerList tabled;
  // The table lists ReLU last, in step with the custom layer's place at the end of the list. With
  // a table in use fc2 keeps reading a.
  ASSERT_EQ(Run(param, kivo::test::WriteNnQuantTable({{"Input", {}}, {"Linear", {}}, {"ReLU", {}}},
                                                     true),
                tabled, desc, true),
            0);
  EXPECT_EQ(tabled[1]->input_blob_names_, (std::vector<std::string>{"a"}));
}

TEST(OBRANetParseBinTest, WeightsStreamAndTruncationFails) {
  ObraLogCapture log;
  kivo::test::TempDir dir;
  OBRALayerList layers;
  ASSERT_EQ(ParseText("3 3\nInput in 0 1 a\nConvolution c1 1 1 a b\nConvolution c2 1 1 b c\n",
                      layers),
            0);
  std::vector<float> values;
  std::string bin = kivo::test::WriteNnWeights(4, true, 1, &values);
  bin += kivo::test::WriteNnWeights(4, true, 2, &values);
  ASSERT_TRUE(kivo::test::WriteNnFile(dir.file("w.bin"), bin));
  OBRADovekNetParse parser(Creators(), 0);
  ASSERT_EQ(parser.ParseBin(dir.file("w.bin"), layers), 0);
  // Index 7 = 4 + 3 is the last weight of the second record: c2 must start where c1 stopped, and
  // the Input layer must take nothing.
  EXPECT_EQ(static_cast<TestConv*>(layers[2].get())->w[3], values[7]);

  // 0 and 3 end within the first tag, and the largest cut lacks a single byte of the second
  // record. All must give 9.
  for (size_t cut : {size_t{0}, size_t{3}, size_t{20}, size_t{30}, bin.size() - 1}) {
    ASSERT_TRUE(kivo::test::WriteNnFile(dir.file("cut.bin"), bin.substr(0, cut)));
    EXPECT_EQ(parser.ParseBin(dir.file("cut.bin"), layers), 9) << cut;
  }
  EXPECT_GE(log.Count("load bin:"), 5);
  // Bytes after the last layer's weights are accepted.
  ASSERT_TRUE(kivo::test::WriteNnFile(dir.file("long.bin"), bin + "xy"));
  EXPECT_EQ(parser.ParseBin(dir.file("long.bin"), layers), 0);
  EXPECT_EQ(parser.ParseBin(dir.file("none.bin"), layers), 9);
}

// Seeded truncations and byte mutations of valid descriptions: every result
// is a code, never a crash or an out-of-bounds read (run under sanitizers).
TEST(OBRANetParseFuzzTest, MutatedDescriptionsNeverCrash) {
  ObraLogCapture log;
  const std::string key = GetModelDecipherKey();
  const std::vector<std::string> seeds = {
      kivo::test::WriteNnParam(kExample), kivo::test::WriteNnJson(kExample),
      kivo::test::EncipherNnModel(kivo::test::WriteNnParam(kExample), key, 3)};
  std::mt19937 rng(75);
  for (int round = 0; round < 1500; ++round) {
    // round % 3 picks the text and round % 2 the kind of damage; as 2 and 3 share no factor, all
    // six pairs occur, 250 times each.
    const size_t which = static_cast<size_t>(round) % seeds.size();
    std::string text = seeds[which];
    if (round % 2 == 0) {
      text.resize(rng() % (text.size() + 1));
    } else {
      for (int k = 0; k < 3; ++k) text[rng() % text.size()] = static_cast<char>(rng());
    }
    OBRALayerList layers;
    int ret = ParseText(text, layers, which == 1);
    EXPECT_TRUE(ret == 0 || ret == 3 || ret == 8) << ret;
    std::vector<uint8_t> out(text.size() + 1);
    int32_t len = static_cast<int32_t>(text.size());
    // Whether deciphering succeeds does not matter here, only that the reported length stays
    // within the input's.
    Decrypt(reinterpret_cast<const uint8_t*>(text.data()), len, out.data(), &len);
    EXPECT_LE(len, static_cast<int32_t>(text.size()));
  }
}

}  // namespace
}  // namespace obra
