// The lookup-table layer (its table, its levels changed through the engine's
// Config, its refusal to compute) and the connected-components labelling
// against a plain flood fill renumbered by the smallest-index rule.
#include <gtest/gtest.h>

#include <json/json.h>

#include <cmath>
#include <deque>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/obra/obra_api.h"
#include "nn/layers/obraccl.h"
#include "nn/layers/obralut.h"
#include "nn/nn_engine_setup.h"
#include "nn/obra_layer_fixture.h"
#include "nn/obra_test_log.h"
#include "nn/runtime/obraengine.h"
#include "nn/runtime/obranet.h"
#include "support/nn_model_writer.h"
#include "support/test_support.h"

namespace obra {
namespace {

using kivo::test::NnRandom;

// ---- lookup table -------------------------------------------------------

std::shared_ptr<OBRALut> LoadedLut(const OBRATokenList& values, int* ret) {
  auto lut = std::make_shared<OBRALut>();
  // One input, one output and their names come first; the layer's own values follow as beauty
  // level, whitening level and table size.
  OBRATokenList tokens{"1", "1", "x", "y"};
  tokens.insert(tokens.end(), values.begin(), values.end());
  *ret = lut->LoadParam(tokens, false);
  return lut;
}

TEST(LutTest, ReadsExactlyItsTableAndComputesNothing) {
  int ret = -1;
  // A table size of 16 means 16² · 4 = 1024 bytes of weights.
  auto lut = LoadedLut({"2", "7", "16"}, &ret);
  ASSERT_EQ(ret, 0);
  EXPECT_EQ(lut->beauty_level_, 2u);
  EXPECT_EQ(lut->whitening_level_, 7u);
  std::string bytes(1024 + 8, '\0');
  // The factor 37 is odd, so all 256 byte values appear before the pattern repeats, and a shifted
  // read shows up.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 37);
  std::istringstream in(bytes);
  ASSERT_EQ(lut->LoadBin(in), 0);
  EXPECT_EQ(in.tellg(), 1024);  // the next layer's weights stay in the stream
  ASSERT_EQ(lut->table_.size(), 1024u);
  // 1023 · 37 = 37851, which is 219 modulo 256 and so -37 as a signed byte.
  EXPECT_EQ(lut->table_[1023], int8_t(char(1023 * 37)));
  // Both passes and the in-place form return 3, so this layer can only hold data; a network must
  // not need its output.
  EXPECT_EQ(lut->Forward(nullptr, false, {}, {}), 3);
  EXPECT_EQ(lut->Forward(nullptr, true, {}, {}), 3);
  EXPECT_EQ(lut->ForwardInplace(nullptr, false, {}), 3);

  // 1000 bytes are fewer than the 1024 the table needs, and the short read is reported as 9.
  std::istringstream short_in(std::string(1000, '\1'));
  EXPECT_EQ(lut->LoadBin(short_in), 9);
}

TEST(LutTest, ConfigSetsOnlyIntegerLevels) {
  OBRALut lut;
  struct Case {
    const char* text;
    uint32_t beauty, whitening;
  };
  const Case cases[] = {
      {R"({"beauty_level": 3, "whitening_level": 5})", 3, 5},
      {R"({"beauty_level": "9"})", 3, 5},        // a string changes nothing
      {R"({"whitening_level": 1.5})", 3, 5},      // nor does a fraction
      {R"({"whitening_level": 8})", 3, 8},        // one key alone
      {"not json", 3, 8},
      {R"([1, 2])", 3, 8},
      {"", 3, 8},
  };
  // The rows run in order on one layer, so each expected pair includes what earlier rows set: the
  // 8 from the fourth row is still expected in the last three.
  for (const Case& c : cases) {
    // Text that does not parse also returns 0, so a caller cannot learn from the code whether a
    // level changed.
    EXPECT_EQ(lut.Config(c.text), 0) << c.text;
    EXPECT_EQ(lut.beauty_level_, c.beauty) << c.text;
    EXPECT_EQ(lut.whitening_level_, c.whitening) << c.text;
  }
}

TEST(LutTest, LoadersRefuseMissingValuesAndOversizedTables) {
  int ret = 0;
  // The table size is missing here, and the next call has one value too many; both give 8.
  LoadedLut({"1", "2"}, &ret);
  EXPECT_EQ(ret, 8);
  LoadedLut({"1", "2", "3", "4"}, &ret);
  EXPECT_EQ(ret, 8);
  LoadedLut({"0", "0", "32768"}, &ret);  // 32768² · 4 = 2^32
  EXPECT_EQ(ret, 8);
  LoadedLut({"0", "0", "-1"}, &ret);
  EXPECT_EQ(ret, 8);
  // Zero is a legal size and loads without error, unlike a negative one.
  LoadedLut({"0", "0", "0"}, &ret);
  EXPECT_EQ(ret, 0);

  Json::Value json;
  ASSERT_TRUE(Json::Reader().parse(R"({"layer_param": {"beauty_level": 4, "whitening_level": 6}})", json));
  OBRALut lut;
  // The levels are read before the missing table_size is noticed, so a failed load can leave the
  // layer partly changed.
  EXPECT_EQ(lut.LoadParamJson(json, true), 8);
  EXPECT_EQ(lut.whitening_level_, 6u);  // kept from before the missing key
  json["layer_param"]["table_size"] = 16;
  EXPECT_EQ(lut.LoadParamJson(json, true), 0);
  // 40000² · 4 is 6.4e9 bytes, beyond 2^32, so the JSON loader applies a size limit as the token
  // loader does.
  json["layer_param"]["table_size"] = 40000;
  EXPECT_EQ(lut.LoadParamJson(json, true), 8);
}

// Input -> Sigmoid is the road; a Lut hangs off the input, loaded with the
// model, and the engine's Config reaches it by name.
TEST(LutTest, EngineConfigReachesTheLayerByName) {
  kivo::test::TempDir dir;
  const std::vector<kivo::test::NnLayerSpec> model = {
      {"Input", "input", {}, {"data"}, {}},
      {"Lut", "lut", {"data"}, {"table"}, {{"beauty_level", "1"}, {"whitening_level", "2"}, {"table_size", "4"}}},
      {"Sigmoid", "sigmoid", {"data"}, {"out"}, {}},
  };
  const std::string param = dir.file("lut.param"), bin = dir.file("lut.bin");
  ASSERT_TRUE(kivo::test::WriteNnFile(param, kivo::test::WriteNnParam(model)));
  // A table_size of 4 needs 4² · 4 = 64 bytes, exactly the length of this file.
  ASSERT_TRUE(kivo::test::WriteNnFile(bin, std::string(64, '\x05')));
  void* context = kivo::test::NewCpuContext(0);
  ASSERT_NE(context, nullptr);
  const char* inputs[1] = {"data"};
  const char* outputs[1] = {"out"};
  const OBRABlobDimension_ dims{1, 1, 1, 4};
  const OBRAModelEngineParam_ p = kivo::test::OneBlobEngineParam(param, bin, inputs, outputs, &dims, 0);
  void* handle = nullptr;
  ASSERT_EQ(MORVIK_OBRAModelEngineCreate(context, &p, &handle), 0);
  // The void pointer goes back to OBRAEngine first and only then down to the implementation;
  // casting straight to the derived type would be wrong if the base did not sit at its start.
  auto* engine = static_cast<OBRAModelEngineImpl*>(static_cast<OBRAEngine*>(handle));
  std::shared_ptr<OBRALayer> layer;
  ASSERT_EQ(engine->net()->GetLayer("lut", layer), 0);
  auto* lut = dynamic_cast<OBRALut*>(layer.get());
  ASSERT_NE(lut, nullptr);
  EXPECT_EQ(lut->table_, std::vector<int8_t>(64, 5));
  EXPECT_EQ(engine->Config("lut", R"({"beauty_level": 3, "whitening_level": 5})"), 0);
  EXPECT_EQ(lut->beauty_level_, 3u);
  EXPECT_EQ(lut->whitening_level_, 5u);
  {
    // The capture lives only in this block, so the counts cover just the lookup that fails.
    kivo::test::ObraLogCapture log;
    EXPECT_EQ(engine->Config("nolayer", R"({"beauty_level": 1})"), 2);
    EXPECT_EQ(log.Count("layer not found:"), 1);
    EXPECT_EQ(log.Count(",nolayer"), 1);
  }
  // The output starts at -9, which a sigmoid cannot produce, so an element left unwritten is
  // noticed.
  std::vector<float> in{-1, 2, -3, 4}, out(4, -9.f);
  void* ins[1] = {in.data()};
  void* outs[1] = {out.data()};
  // The run succeeds although the Lut refuses to compute, because "out" depends on "data" alone
  // and nobody asks for "table".
  EXPECT_EQ(MORVIK_OBRAModelEngineDoProcess(handle, ins, outs), 0);
  for (size_t i = 0; i < in.size(); ++i) EXPECT_NEAR(out[i], 1 / (1 + std::exp(-in[i])), 1e-6) << i;
  // The engine was created from the context, so it is destroyed before the context is closed.
  EXPECT_EQ(MORVIK_OBRAModelEngineDestroy(handle), 0);
  EXPECT_EQ(MORVIK_OBRAUninitialize(context), 0);
}

// ---- connected components -------------------------------------------------

// 4-connected regions by breadth-first flood fill in scan order; each region
// then numbered 1 + the row-major index of its first pixel.
std::vector<float> FloodLabels(const std::vector<float>& mask, int32_t w, int32_t h) {
  std::vector<float> out(mask.size(), 0.f);
  std::vector<bool> seen(mask.size(), false);
  for (int32_t start = 0; start < w * h; ++start) {
    // NaN compares unequal to zero and counts as foreground, while -0.0 compares equal and is
    // background. A pixel already seen belongs to a region with an earlier start.
    if (mask[start] == 0.f || seen[start]) continue;
    std::deque<int32_t> queue{start};
    seen[start] = true;
    while (!queue.empty()) {
      const int32_t i = queue.front();
      queue.pop_front();
      // The added 1 keeps a region starting at index 0 apart from the background's 0. The largest
      // mask here has 4096 pixels, so every label is exact in a float.
      out[i] = float(start + 1);
      const int32_t x = i % w, y = i / w;
      const int32_t next[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
      for (const auto& p : next) {
        // The test must come before the index is formed: with w = 3, the right neighbour of pixel
        // 2 would give j = 3, the first pixel of the next row.
        if (p[0] < 0 || p[0] >= w || p[1] < 0 || p[1] >= h) continue;
        const int32_t j = p[1] * w + p[0];
        if (mask[j] != 0.f && !seen[j]) {
          // Marking on entry to the queue, not on removal, keeps a pixel with two queued
          // neighbours from being queued twice.
          seen[j] = true;
          queue.push_back(j);
        }
      }
    }
  }
  return out;
}

class LabelingTest : public kivo::test::NnLayerFixture {
 protected:
  // With shape_pass false the computing pass gets an output tensor that no earlier pass has sized.
  std::vector<float> Run(int32_t n, int32_t w, int32_t h, const std::vector<float>& mask,
                         bool shape_pass = true) {
    auto in = Tensor(n, w, h, 1, mask);
    auto out = std::make_shared<OBRATensor>();
    if (shape_pass) {
      EXPECT_EQ(ccl_.Forward(resource_, true, {in}, {out}), 0);
    }
    EXPECT_EQ(ccl_.Forward(resource_, false, {in}, {out}), 0);
    EXPECT_EQ(out->c(), 1);
    EXPECT_EQ(out->w(), w);
    return Dense(*out);
  }
  // One layer serves all runs of a test, so whatever it keeps from one mask size is carried into
  // the next.
  OBRAConnectComponentsLabeling ccl_;
};

TEST_F(LabelingTest, SmallMasksGiveTheirRegions) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    int32_t w, h;
    std::vector<float> mask, want;
  };
  const Case cases[] = {
      // Rows 1 0 1 / 1 1 1: the bottom row joins both columns into one region.
      {3, 2, {1, 0, 1, 1, 1, 1}, {1, 0, 1, 1, 1, 1}},
      // Diagonal neighbours stay apart: (0,0) → 1 and (1,1) → W + 2.
      {3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 0}, {1, 0, 0, 0, 5, 0, 0, 0, 0}},
      {4, 2, std::vector<float>(8, 0.f), std::vector<float>(8, 0.f)},
      // NaN is foreground, −0.0 background.
      {3, 1, {nan, -0.f, 2.5f}, {1, 0, 3}},
      // A U whose right arm starts first in its row is joined at the bottom:
      // the whole U takes the smaller index.
      {4, 3, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 1, 1}, {0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 2, 2}},
  };
  // In the last case the arms start at indices 1 and 3, so alone they would be labelled 2 and 4;
  // the bottom row joins them and 2 wins.
  for (const Case& c : cases) {
    EXPECT_EQ(Run(1, c.w, c.h, c.mask), c.want) << c.w << "x" << c.h;
  }
}

TEST_F(LabelingTest, RandomMasksMatchTheFloodFill) {
  std::mt19937 rng(81);
  struct Shape {
    int32_t n, w, h;
    double density;
  };
  // The last two shapes are one column and one row wide, where pixels have neighbours along one
  // axis only.
  for (const Shape& s : {Shape{1, 40, 30, 0.5}, Shape{2, 17, 9, 0.6}, Shape{1, 64, 64, 0.45},
                         Shape{3, 1, 20, 0.5}, Shape{1, 25, 1, 0.7}}) {
    std::bernoulli_distribution on(s.density);
    std::vector<float> mask(size_t(s.n) * s.w * s.h);
    // Foreground pixels take the values 1, 2 or 3, so a region of mixed values must still stay
    // whole.
    for (auto& v : mask) v = on(rng) ? 1.f + float(rng() % 3) : 0.f;
    const std::vector<float> got = Run(s.n, s.w, s.h, mask);
    const size_t plane = size_t(s.w) * s.h;
    // Numbering restarts in each batch item. For 17×9 a plane holds 153 values, so item 1 begins
    // at element 153, yet its first pixel would still be labelled 1.
    for (int32_t b = 0; b < s.n; ++b) {
      const std::vector<float> one(mask.begin() + b * plane, mask.begin() + (b + 1) * plane);
      const std::vector<float> want = FloodLabels(one, s.w, s.h);
      EXPECT_EQ(std::vector<float>(got.begin() + b * plane, got.begin() + (b + 1) * plane), want)
          << s.w << "x" << s.h << " item " << b;
    }
  }
}

TEST_F(LabelingTest, ComputingPassFollowsTheCurrentInputSize) {
  // Sized for 4×4 by a shape pass, then labelling a 30×20 mask (and before
  // any shape pass at all on a fresh layer): the buffer follows the input.
  const std::vector<float> small(16, 1.f);
  auto in = Tensor(1, 4, 4, 1, small);
  auto out = std::make_shared<OBRATensor>();
  ASSERT_EQ(ccl_.Forward(resource_, true, {in}, {out}), 0);
  std::vector<float> big = NnRandom(600, 5, 1.f);
  for (auto& v : big) v = v > 0.f ? 1.f : 0.f;
  EXPECT_EQ(Run(1, 30, 20, big, /*shape_pass=*/false), FloodLabels(big, 30, 20));
  OBRAConnectComponentsLabeling fresh;
  auto big_in = Tensor(1, 30, 20, 1, big);
  // The output tensor still has the 4×4 shape from above, so this pass must also resize it.
  ASSERT_EQ(fresh.Forward(resource_, false, {big_in}, {out}), 0);
  EXPECT_EQ(Dense(*out), FloodLabels(big, 30, 20));
  // Clear must leave the layer usable: the next computing pass sets up again what it needs,
  // without a shape pass.
  EXPECT_EQ(fresh.Clear(), 0);
  ASSERT_EQ(fresh.Forward(resource_, false, {big_in}, {out}), 0);
  EXPECT_EQ(Dense(*out), FloodLabels(big, 30, 20));
}

TEST_F(LabelingTest, TwoChannelsAreRefused) {
  kivo::test::ObraLogCapture log;
  auto in = Tensor(1, 3, 3, 2, std::vector<float>(18, 1.f));
  auto out = std::make_shared<OBRATensor>();
  EXPECT_EQ(ccl_.Forward(resource_, false, {in}, {out}), 3);
  // The shape pass refuses as well, so a wrong channel count surfaces before any labelling. Each
  // refusal logs one line, hence the count of 2.
  EXPECT_EQ(ccl_.Forward(resource_, true, {in}, {out}), 3);
  EXPECT_EQ(log.Count("channel must be 1"), 2);
}

}  // namespace
}  // namespace obra
