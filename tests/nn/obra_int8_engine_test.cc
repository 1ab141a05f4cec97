// A small convolutional net run through the C interface in the 8-bit mode,
// with a quant table calibrated here (largest magnitude per blob over a
// seeded input set, per output channel for the kernels), against the same
// net in the reference mode: the rewrite, the converters, the 8-bit layers
// and both weight formats working together.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/obra/obra_api.h"
#include "nn/int8/obraquantize.h"
#include "nn/nn_engine_setup.h"
#include "nn/obra_layer_fixture.h"
#include "nn/obra_test_log.h"
#include "nn/runtime/obradatareport.h"
#include "nn/runtime/obraengine.h"
#include "nn/runtime/obranet.h"
#include "support/nn_model_writer.h"
#include "support/test_support.h"

namespace kivo::test {
namespace {

constexpr int kC = 2, kH = 8, kW = 8;
constexpr int kIn = kC * kH * kW;
// Blobs the calibration run reads, with their element counts.
const std::vector<std::pair<std::string, int>> kBlobs = {
    {"data", kIn}, {"c1", 4 * 8 * 8}, {"r1", 4 * 8 * 8}, {"p1", 4 * 4 * 4}, {"t1", 4 * 4 * 4},
    {"c2", 4 * 4 * 4}, {"e1", 4 * 4 * 4}, {"out", 8 * 4 * 4}};
constexpr int kOut = 8 * 4 * 4;

std::vector<NnLayerSpec> Model(bool with_input = true) {
  const std::vector<std::pair<std::string, std::string>> conv = {
      {"output_channel", "4"}, {"kernel", "3"}, {"stride", "1"}, {"pad", "1"},
      {"has_bias", "1"},       {"group", "1"},  {"weight_data_size", ""}};
  auto conv_params = [&](int size) {
    auto p = conv;
    p.back().second = std::to_string(size);
    return p;
  };
  std::vector<NnLayerSpec> layers;
  if (with_input) layers.push_back({"Input", "input", {}, {"data"}, {}});
  layers.push_back({"Convolution", "conv1", {"data"}, {"c1"}, conv_params(72)});
  layers.push_back({"ReLU", "relu", {"c1"}, {"r1"}, {{"slope", "0"}}});
  layers.push_back({"Pooling", "pool", {"r1"}, {"p1"},
                    {{"pooling_type", "0"}, {"kernel_size", "2"}, {"stride", "2"}, {"pad", "0"},
                     {"global_pooling", "0"}}});
  // float32: a Dequant before it, a Quant after it.
  layers.push_back({"Tanh", "tanh", {"p1"}, {"t1"}, {{"a", "0"}, {"b", "0"}, {"c", "0"}}});
  layers.push_back({"Convolution", "conv2", {"t1"}, {"c2"}, conv_params(144)});
  layers.push_back({"Eltwise", "sum", {"c2", "p1"}, {"e1"},
                    {{"op_type", "1"}, {"num_coeffs", "2"}, {"c0", "1"}, {"c1", "0.5"}}});
  layers.push_back({"Concat", "cat", {"e1", "p1"}, {"out"}, {}});
  return layers;
}

struct Weights {
  std::vector<float> w1 = NnRandom(72, 1, 0.4f), b1 = NnRandom(4, 2, 0.2f);
  std::vector<float> w2 = NnRandom(144, 3, 0.3f), b2 = NnRandom(4, 4, 0.2f);
  std::string Float() const { return NnRecord(true, {w1, b1}) + NnRecord(true, {w2, b2}); }
};

// 127 over the largest magnitude of each output channel's kernel.
std::vector<float> ChannelScales(const std::vector<float>& w, int channels) {
  std::vector<float> out;
  const size_t k = w.size() / static_cast<size_t>(channels);
  for (int oc = 0; oc < channels; ++oc) {
    float m = 0.f;
    for (size_t i = 0; i < k; ++i) m = std::max(m, std::fabs(w[oc * k + i]));
    out.push_back(127.f / m);
  }
  return out;
}

std::string ScaleList(const std::vector<float>& v) {
  std::ostringstream out;
  out.precision(9);
  for (size_t i = 0; i < v.size(); ++i) out << (i ? "," : "") << v[i];
  return "[" + out.str() + "]";
}

double SnrDb(const std::vector<float>& ref, const std::vector<float>& got) {
  double signal = 0, noise = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    signal += double{ref[i]} * ref[i];
    noise += (double{got[i]} - ref[i]) * (double{got[i]} - ref[i]);
  }
  return 10.0 * std::log10(signal / std::max(noise, 1e-30));
}

class ObraInt8Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    obra::OBRAReportSettings settings;
    settings.enabled = false;
    obra::SetOBRAReportSettings(settings);
    ASSERT_TRUE(WriteNnFile(param_, WriteNnParam(Model())));
    ASSERT_TRUE(WriteNnFile(bin_, weights_.Float()));
    context_ = NewCpuContext(0);
    ASSERT_NE(context_, nullptr);
  }
  void TearDown() override {
    for (void* engine : engines_) MORVIK_OBRAModelEngineDestroy(engine);
    if (context_ != nullptr) MORVIK_OBRAUninitialize(context_);
    obra::SetOBRAReportSettings(obra::OBRAReportSettings());
  }

  // Parameters of the test net; the strings and `outputs` must outlive them.
  OBRAModelEngineParam_ Param(const std::string& model, const std::string& weights, int32_t mode,
                              const std::string& table, bool int8_weights, std::vector<const char*> outputs) {
    outputs_ = std::move(outputs);
    OBRAModelEngineParam_ p{};
    p.model_path = model.c_str();
    p.weight_path = weights.c_str();
    p.quant_table_path = table.c_str();
    p.int8_weights = int8_weights;
    p.input_blob_names = inputs_;
    p.input_blob_count = 1;
    p.output_blob_names = outputs_.data();
    p.output_blob_count = static_cast<int32_t>(outputs_.size());
    p.inplace = 0;
    p.input_dims = &dims_;
    p.running_mode = mode;
    p.input_data_type = 1;
    p.output_data_type = 1;
    p.model_name = "";
    return p;
  }

  void* Engine(const std::string& model, const std::string& weights, int32_t mode,
               const std::string& table, bool int8_weights, std::vector<const char*> outputs,
               int expected = 0) {
    OBRAModelEngineParam_ p = Param(model, weights, mode, table, int8_weights, std::move(outputs));
    void* engine = nullptr;
    EXPECT_EQ(MORVIK_OBRAModelEngineCreate(context_, &p, &engine), expected);
    if (engine != nullptr) engines_.push_back(engine);
    return engine;
  }

  // The quant table from the largest magnitudes seen over `frames` inputs in
  // the reference mode, every output scale times `coarser`; the scales are
  // also kept for the int8 weight file.
  std::string Calibrate(int frames, float coarser = 1.f) {
    std::vector<const char*> names;
    for (const auto& b : kBlobs) names.push_back(b.first.c_str());
    names.erase(names.begin());  // "data" is the input itself
    void* engine = Engine(param_, bin_, OBRARUNNINGMODE_CPU, "", false, names);
    EXPECT_NE(engine, nullptr);
    std::map<std::string, float> peak;
    for (int f = 0; f < frames; ++f) {
      std::vector<float> x = NnRandom(kIn, 100 + f, 1.f);
      std::vector<std::vector<float>> outs;
      std::vector<void*> ptrs;
      for (size_t i = 1; i < kBlobs.size(); ++i) outs.emplace_back(kBlobs[i].second);
      for (auto& o : outs) ptrs.push_back(o.data());
      void* ins[1] = {x.data()};
      EXPECT_EQ(MORVIK_OBRAModelEngineDoProcess(engine, ins, ptrs.data()), 0);
      for (float v : x) peak["data"] = std::max(peak["data"], std::fabs(v));
      for (size_t i = 1; i < kBlobs.size(); ++i) {
        for (float v : outs[i - 1]) peak[kBlobs[i].first] = std::max(peak[kBlobs[i].first], std::fabs(v));
      }
    }
    for (const auto& [blob, m] : peak) scale_[blob] = 127.f / m;
    w1_scales_ = ChannelScales(weights_.w1, 4);
    w2_scales_ = ChannelScales(weights_.w2, 4);
    auto entry = [&](const char* type, const char* blob, const std::vector<float>* w = nullptr) {
      std::string e = std::string("{\"layer_type\":\"") + type + "\",\"output_scale\":" +
                      ScaleList({scale_[blob] * coarser});
      if (w != nullptr) e += ",\"weight_scale\":" + ScaleList(*w);
      return e + "}";
    };
    return "{\"dynamic_quantization\": false, \"quant_table\": [" + entry("Input", "data") + "," +
           entry("Convolution", "c1", &w1_scales_) + "," + entry("ReLU", "r1") + "," +
           entry("Pooling", "p1") + "," + entry("Tanh", "t1") + "," +
           entry("Convolution", "c2", &w2_scales_) + "," + entry("Eltwise", "e1") + "," +
           entry("Concat", "out") + "]}";
  }

  // The weights in the 8-bit format, quantised with the calibrated scales the
  // way the loader does it.
  std::string Int8Weights() const {
    auto record = [](const std::vector<float>& w, const std::vector<float>& b,
                     const std::vector<float>& s_w, float s_in) {
      std::string out = "TAG!";
      const size_t k = w.size() / s_w.size();
      for (size_t i = 0; i < w.size(); ++i) out.push_back(static_cast<char>(obra::float2int8(s_w[i / k] * w[i])));
      for (size_t oc = 0; oc < b.size(); ++oc) {
        const int32_t q = obra::float2int32(s_w[oc] * b[oc] * s_in);
        out.append(reinterpret_cast<const char*>(&q), sizeof(q));
      }
      return out;
    };
    return record(weights_.w1, weights_.b1, w1_scales_, scale_.at("data")) +
           record(weights_.w2, weights_.b2, w2_scales_, scale_.at("t1"));
  }

  void Destroy(void* engine) {
    engines_.erase(std::remove(engines_.begin(), engines_.end(), engine), engines_.end());
    EXPECT_EQ(MORVIK_OBRAModelEngineDestroy(engine), 0);
  }

  std::vector<float> Run(void* engine, const std::vector<float>& x, int expected = 0) {
    std::vector<float> in = x, out(kOut, -7.f);
    void* ins[1] = {in.data()};
    void* outs[1] = {out.data()};
    EXPECT_EQ(MORVIK_OBRAModelEngineDoProcess(engine, ins, outs), expected);
    return out;
  }

  TempDir dir_;
  const std::string param_ = dir_.file("net.param");
  const std::string bin_ = dir_.file("net.bin");
  const std::string table_ = dir_.file("net.table");
  Weights weights_;
  void* context_ = nullptr;
  std::vector<void*> engines_;
  const char* inputs_[1] = {"data"};
  std::vector<const char*> outputs_;
  OBRABlobDimension_ dims_ = {1, kC, kH, kW};
  std::map<std::string, float> scale_;
  std::vector<float> w1_scales_, w2_scales_;
};

TEST_F(ObraInt8Engine, CalibratedNetFollowsTheReferenceWithinQuantisationError) {
  ASSERT_TRUE(WriteNnFile(table_, Calibrate(8)));
  void* reference = Engine(param_, bin_, OBRARUNNINGMODE_CPU, "", false, {"out"});
  void* int8 = Engine(param_, bin_, OBRARUNNINGMODE_INT8, table_, false, {"out"});
  ASSERT_NE(reference, nullptr);
  ASSERT_NE(int8, nullptr);
  for (uint32_t frame = 0; frame < 6; ++frame) {
    const std::vector<float> x = NnRandom(kIn, 500 + frame, 0.9f);
    const std::vector<float> want = Run(reference, x);
    const std::vector<float> got = Run(int8, x);
    EXPECT_GE(SnrDb(want, got), 30.0) << frame;
    // Every output is a dequantised byte of the output scale.
    for (float v : got) {
      const float q = v * scale_["out"];
      ASSERT_NEAR(q, std::round(q), 1e-3f * std::max(1.f, std::fabs(q)));
    }
  }
}

TEST_F(ObraInt8Engine, EightBitWeightFileGivesTheSameBytes) {
  ASSERT_TRUE(WriteNnFile(table_, Calibrate(4)));
  const std::string int8_bin = dir_.file("net.int8.bin");
  ASSERT_TRUE(WriteNnFile(int8_bin, Int8Weights()));
  void* from_float = Engine(param_, bin_, OBRARUNNINGMODE_INT8, table_, false, {"out"});
  void* from_int8 = Engine(param_, int8_bin, OBRARUNNINGMODE_INT8, table_, true, {"out"});
  ASSERT_NE(from_float, nullptr);
  ASSERT_NE(from_int8, nullptr);
  for (uint32_t frame = 0; frame < 3; ++frame) {
    const std::vector<float> x = NnRandom(kIn, 900 + frame, 1.f);
    EXPECT_EQ(Run(from_float, x), Run(from_int8, x)) << frame;
  }
  // A cut 8-bit weight file is refused at load.
  const std::string cut = dir_.file("cut.int8.bin");
  const std::string bytes = Int8Weights();
  ASSERT_TRUE(WriteNnFile(cut, bytes.substr(0, bytes.size() - 3)));
  Engine(param_, cut, OBRARUNNINGMODE_INT8, table_, true, {"out"}, 9);
}

TEST_F(ObraInt8Engine, BadTablesAndUnconvertedInputsAreRefused) {
  const std::string good = Calibrate(2);
  ObraLogCapture log;
  // One weight scale short for conv2's four channels.
  std::string short_scales = good;
  const std::string last = ScaleList(w2_scales_);
  short_scales.replace(short_scales.find(last), last.size(),
                       ScaleList({w2_scales_[0], w2_scales_[1], w2_scales_[2]}));
  ASSERT_TRUE(WriteNnFile(table_, short_scales));
  Engine(param_, bin_, OBRARUNNINGMODE_INT8, table_, false, {"out"}, 8);
  // A zero scale for the Tanh's output cannot quantise conv2's bias: refused
  // at load as well.
  std::string zero = good;
  const std::string tanh_scale = ScaleList({scale_["t1"]});
  zero.replace(zero.find(tanh_scale, zero.find("\"Tanh\",\"output_scale\":")), tanh_scale.size(),
               "[0]");
  ASSERT_TRUE(WriteNnFile(table_, zero));
  Engine(param_, bin_, OBRARUNNINGMODE_INT8, table_, false, {"out"}, 8);

  // A zero output scale for the Concat that writes the net output: the
  // Dequant after it refuses to run instead of reporting infinities.
  zero = good;
  const std::string out_scale = ScaleList({scale_["out"]});
  zero.replace(zero.find(out_scale, zero.find("\"Concat\",\"output_scale\":")), out_scale.size(),
               "[0]");
  ASSERT_TRUE(WriteNnFile(table_, zero));
  void* engine = Engine(param_, bin_, OBRARUNNINGMODE_INT8, table_, false, {"out"});
  ASSERT_NE(engine, nullptr);
  Run(engine, NnRandom(kIn, 1, 1.f), 2);
  EXPECT_GE(log.Count("has no usable scale"), 1);

  // Without the Input layer an 8-bit layer reads the net input straight: a
  // warning at load; a convolution with a bias has no input scale to
  // quantise it with (8).
  std::string no_input = good;
  no_input.erase(no_input.find("{\"layer_type\":\"Input\""),
                 no_input.find("{\"layer_type\":\"Convolution\"") -
                     no_input.find("{\"layer_type\":\"Input\""));
  const std::string bare = dir_.file("bare.param");
  ASSERT_TRUE(WriteNnFile(bare, WriteNnParam(Model(false))));
  ASSERT_TRUE(WriteNnFile(table_, no_input));
  Engine(bare, bin_, OBRARUNNINGMODE_INT8, table_, false, {"out"}, 8);
  EXPECT_EQ(log.Count("int8 layer conv1 reads the net input data"), 1);

  const std::string relu_only = dir_.file("relu.param");
  ASSERT_TRUE(WriteNnFile(relu_only,
                          WriteNnParam({{"ReLU", "relu", {"data"}, {"r"}, {{"slope", "0"}}},
                                        {"Tanh", "tanh", {"r"}, {"out"}, {{"a", "0"}, {"b", "0"}, {"c", "0"}}}})));
  ASSERT_TRUE(WriteNnFile(table_, WriteNnQuantTable({{"ReLU", {10.f}}, {"Tanh", {10.f}}}, false)));
  const std::string no_weights = dir_.file("relu.bin");
  ASSERT_TRUE(WriteNnFile(no_weights, ""));
  // The graph trace then finds no producer for the input and refuses the
  // net (the layer itself answers 3 for float32 data, see the layer tests).
  Engine(relu_only, no_weights, OBRARUNNINGMODE_INT8, table_, false, {"out"}, -1);
  EXPECT_EQ(log.Count("int8 layer relu reads the net input data"), 1);
}

// An engine re-created in one context gets a net loaded with the table it
// is given: another table's path, a table rewritten in place, and the
// 8-bit-weights flag each make another net, and a table that cannot be
// read or parsed fails the create. Before, the pool took the idle net of
// the first table for all of them (the same output bit for bit, and
// create 0 for a missing or non-JSON table).
TEST_F(ObraInt8Engine, ReCreatedEngineLoadsTheTableItIsGiven) {
  const std::string fine = Calibrate(8);
  const std::string coarse = Calibrate(8, 0.25f);
  ASSERT_TRUE(WriteNnFile(table_, fine));
  const std::string other_table = dir_.file("coarse.table");
  ASSERT_TRUE(WriteNnFile(other_table, coarse));
  const std::vector<float> x = NnRandom(kIn, 77, 0.9f);

  // What each table gives, each in a context of its own.
  auto fresh = [&](const std::string& table) {
    void* context = NewCpuContext(0);
    std::vector<float> out;
    OBRAModelEngineParam_ p = Param(param_, bin_, OBRARUNNINGMODE_INT8, table, false, {"out"});
    void* engine = nullptr;
    EXPECT_EQ(MORVIK_OBRAModelEngineCreate(context, &p, &engine), 0);
    if (engine != nullptr) {
      out = Run(engine, x);
      MORVIK_OBRAModelEngineDestroy(engine);
    }
    MORVIK_OBRAUninitialize(context);
    return out;
  };
  const std::vector<float> with_fine = fresh(table_);
  const std::vector<float> with_coarse = fresh(other_table);
  ASSERT_FALSE(with_fine.empty());
  ASSERT_NE(with_fine, with_coarse) << "the two tables must give different outputs";

  void* engine = Engine(param_, bin_, OBRARUNNINGMODE_INT8, table_, false, {"out"});
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(Run(engine, x), with_fine);
  Destroy(engine);

  // Another table's path.
  engine = Engine(param_, bin_, OBRARUNNINGMODE_INT8, other_table, false, {"out"});
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(Run(engine, x), with_coarse);
  Destroy(engine);

  // The first table's path, rewritten with the other table.
  ASSERT_TRUE(WriteNnFile(table_, coarse));
  engine = Engine(param_, bin_, OBRARUNNINGMODE_INT8, table_, false, {"out"});
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(Run(engine, x), with_coarse);
  Destroy(engine);
  ASSERT_TRUE(WriteNnFile(table_, fine));

  // The same files with the 8-bit-weights flag: another net, which reads
  // the float weights' first bytes as 8-bit ones (the loader does not
  // check the length), never the idle float-weight net.
  engine = Engine(param_, bin_, OBRARUNNINGMODE_INT8, table_, false, {"out"});
  ASSERT_NE(engine, nullptr);
  Destroy(engine);
  engine = Engine(param_, bin_, OBRARUNNINGMODE_INT8, table_, true, {"out"});
  ASSERT_NE(engine, nullptr);
  const auto* impl = static_cast<obra::OBRAModelEngineImpl*>(static_cast<obra::OBRAEngine*>(engine));
  ASSERT_NE(impl->net(), nullptr);
  EXPECT_NE(impl->net()->tag().find("@@int8_weights"), std::string::npos) << impl->net()->tag();
  EXPECT_NE(Run(engine, x), with_fine);
  Destroy(engine);

  // A table that is missing or is not JSON fails the create, with an idle
  // net of the model in the pool.
  Engine(param_, bin_, OBRARUNNINGMODE_INT8, dir_.file("missing.table"), false, {"out"},
         OBRAERRORCODE_QUANT_TABLE_FAILED);
  const std::string not_json = dir_.file("text.table");
  ASSERT_TRUE(WriteNnFile(not_json, "quant_table: none"));
  Engine(param_, bin_, OBRARUNNINGMODE_INT8, not_json, false, {"out"}, OBRAERRORCODE_PARSE_FAILED);
}

}  // namespace
}  // namespace kivo::test
