// The recurrent suppression model (LSTM 257->32, Linear 32->257, Sigmoid)
// run through the C interface in the 8-bit modes with a quant table
// calibrated here from the weights (dynamic quantisation): mode -2 (the
// audio callers' default, 16 here) from an 8-bit weight file and mode 14
// from the float one, each frame against the reference mode, without
// allocations after the first frame; and a static table (input and hidden
// scales apart) in both 8-bit modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/obra/obra_api.h"
#include "nn/int8/obraquantize.h"
#include "nn/new_counter.h"
#include "nn/nn_engine_setup.h"
#include "nn/nn_test_files.h"
#include "nn/obra_layer_fixture.h"
#include "nn/obra_test_log.h"
#include "nn/runtime/obracontext.h"
#include "nn/runtime/obradatareport.h"
#include "support/nn_model_writer.h"
#include "support/test_support.h"

namespace kivo::test {
namespace {

// Runs one small network through several engines and compares their masks frame by frame. The
// fixture reads float weights and input frames, writes the model files, and derives weight scales
// that go into both the quant table text and the byte weights, so the two must stay in step. Each
// test creates a float reference engine and 8-bit engines on one shared context, feeds them the
// same frames in order and keeps the lowest per-frame signal-to-noise ratio. The engines carry
// recurrent state between frames, so the reference is cleared before each comparison starts.
constexpr int kIn = 257, kHidden = 32, kFrames = 600;

std::string ScaleList(const std::vector<float>& v) {
  std::ostringstream out;
  // Nine significant digits are enough for a float to survive the trip through text unchanged.
  out.precision(9);
  for (size_t i = 0; i < v.size(); ++i) out << (i ? "," : "") << v[i];
  return "[" + out.str() + "]";
}

// 127 over the largest magnitude of each row of `rows` matrices (row j of
// every matrix counts for unit j).
std::vector<float> RowScales(const std::vector<const float*>& mats, int rows, int cols) {
  // Each row needs a non-zero weight in at least one matrix, since a maximum of 0 would make the
  // scale infinite. A largest magnitude of 0.5 gives 254, which maps that weight to ±127.
  std::vector<float> out;
  for (int j = 0; j < rows; ++j) {
    float m = 0.f;
    for (const float* w : mats) {
      for (int i = 0; i < cols; ++i) m = std::max(m, std::fabs(w[j * cols + i]));
    }
    out.push_back(127.f / m);
  }
  return out;
}

class ObraInt8LstmEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    obra::OBRAReportSettings settings;
    settings.enabled = false;
    obra::SetOBRAReportSettings(settings);
    const std::string data = std::string(KIVO_TESTS_SOURCE_DIR) + "/nn/data/";
    weights_ = ReadFloats(data + "lstm_linear_sigmoid.bin");
    input_ = ReadFloats(data + "lstm_linear_sigmoid_input.f32");
    // Guards the pointer arithmetic below, which trusts this layout. The 2 counts the two bias
    // vectors of each gate: 4 * 32 * 291 + 257 * 32 + 257 = 45729 floats.
    ASSERT_EQ(weights_.size(), size_t{4} * kHidden * (kIn + kHidden + 2) + size_t{kIn} * kHidden + kIn);
    ASSERT_EQ(input_.size(), size_t{kFrames} * kIn);
    // The sizes 32 and 257 are literals in this text and must change together with kHidden and
    // kIn.
    ASSERT_TRUE(WriteNnFile(param_, "4 4\nInput input 0 1 data\n"
                                    "LSTM lstm 1 1 data hidden 32 257 1\n"
                                    "Linear fc 1 1 hidden fc 32 257\n"
                                    "Sigmoid mask 1 1 fc mask\n"));
    ASSERT_TRUE(WriteNnFile(bin_, NnRecord(false, {weights_})));
    // Per-channel LSTM scales: ws[2j] over unit j's input rows, ws[2j + 1]
    // over its recurrent rows (all four gates); one per unit for the Linear.
    const float* w = weights_.data();
    const float* u = w + 4 * kHidden * kIn;
    // The four pointers are the starts of the gates' 32x257 matrices. Sharing one scale per unit
    // across the gates means the gate with the largest weight sets it.
    std::vector<float> in_scales =
        RowScales({w, w + kHidden * kIn, w + 2 * kHidden * kIn, w + 3 * kHidden * kIn}, kHidden, kIn);
    std::vector<float> rec_scales = RowScales(
        {u, u + kHidden * kHidden, u + 2 * kHidden * kHidden, u + 3 * kHidden * kHidden}, kHidden,
        kHidden);
    for (int j = 0; j < kHidden; ++j) {
      lstm_scales_.push_back(in_scales[j]);
      lstm_scales_.push_back(rec_scales[j]);
    }
    // Skips the recurrent matrices and the eight bias vectors of 32, landing at float 37248. The
    // pointer aims into weights_, which must not be resized afterwards.
    fc_ = u + 4 * kHidden * kHidden + 8 * kHidden;
    fc_scales_ = RowScales({fc_}, kIn, kHidden);
    context_ = NewCpuContext(0);
    ASSERT_NE(context_, nullptr);
  }
  // Also runs when an assertion in SetUp failed, hence the null check. Engines go before the
  // context they were created on.
  void TearDown() override {
    for (void* engine : engines_) MORVIK_OBRAModelEngineDestroy(engine);
    if (context_ != nullptr) MORVIK_OBRAUninitialize(context_);
    obra::SetOBRAReportSettings(obra::OBRAReportSettings());
  }

  // The two scale arguments matter for a static table alone; a dynamic one leaves out every
  // output_scale. The Input entry's scale describes the bytes entering the LSTM, the LSTM entry's
  // scale the bytes leaving it.
  std::string Table(bool dynamic, float input_scale = 127.f, float lstm_scale = 127.f) const {
    auto entry = [&](const char* type, float out_scale, const std::vector<float>* ws) {
      std::string e = std::string("{\"layer_type\":\"") + type + "\"";
      if (!dynamic) e += ",\"output_scale\":" + ScaleList({out_scale});
      if (ws != nullptr) e += ",\"weight_scale\":" + ScaleList(*ws);
      return e + "}";
    };
    return std::string("{\"dynamic_quantization\": ") + (dynamic ? "true" : "false") +
           ", \"weight_qat_method\": \"per_channel\", \"quant_table\": [" +
           entry("Input", input_scale, nullptr) + "," + entry("LSTM", lstm_scale, &lstm_scales_) +
           "," +
           entry("Linear", 12.f, &fc_scales_) + "," + entry("Sigmoid", 127.f, nullptr) + "]}";
  }

  // The weights in the 8-bit format, quantised with the table's scales.
  std::string Int8Weights() const {
    // Weights become single bytes while biases stay raw floats, in the same order as the float
    // file: input matrices, recurrent matrices, LSTM biases, Linear weights, Linear biases.
    std::string out;
    const float* w = weights_.data();
    const float* u = w + 4 * kHidden * kIn;
    for (int k = 0; k < 4; ++k) {
      for (int j = 0; j < kHidden; ++j) {
        for (int i = 0; i < kIn; ++i) {
          // The scale index ignores gate k because the gates share it. For k = 1, j = 2, i = 3 the
          // weight is w[34 * 257 + 3] = w[8741], with scale lstm_scales_[4].
          out.push_back(static_cast<char>(
              obra::float2int8(lstm_scales_[2 * j] * w[(k * kHidden + j) * kIn + i])));
        }
      }
    }
    for (int k = 0; k < 4; ++k) {
      for (int j = 0; j < kHidden; ++j) {
        for (int m = 0; m < kHidden; ++m) {
          out.push_back(static_cast<char>(
              obra::float2int8(lstm_scales_[2 * j + 1] * u[(k * kHidden + j) * kHidden + m])));
        }
      }
    }
    const float* biases = u + 4 * kHidden * kHidden;
    out.append(reinterpret_cast<const char*>(biases), 8 * kHidden * sizeof(float));
    for (int j = 0; j < kIn; ++j) {
      for (int i = 0; i < kHidden; ++i) {
        out.push_back(static_cast<char>(obra::float2int8(fc_scales_[j] * fc_[j * kHidden + i])));
      }
    }
    out.append(reinterpret_cast<const char*>(fc_ + kIn * kHidden), kIn * sizeof(float));
    return out;
  }

  void* Engine(int32_t mode, const std::string& weights, const std::string& table,
               bool int8_weights) {
    // The parameter block borrows pointers from the arguments and from members, so these strings
    // have to outlive the create call below.
    OBRAModelEngineParam_ p = OneBlobEngineParam(param_, weights, inputs_, outputs_, &dims_, mode);
    p.inplace = 0;
    p.quant_table_path = table.c_str();
    p.int8_weights = int8_weights;
    void* engine = nullptr;
    EXPECT_EQ(MORVIK_OBRAModelEngineCreate(context_, &p, &engine), 0);
    // The fixture owns the engine from here and TearDown destroys it, so tests must not. A failed
    // create is not fatal here, which is why callers check for null.
    if (engine != nullptr) engines_.push_back(engine);
    return engine;
  }

  // Must be declared before the three paths, whose initialisers call it.
  TempDir dir_;
  const std::string param_ = dir_.file("ns.param");
  const std::string bin_ = dir_.file("ns.bin");
  const std::string table_ = dir_.file("ns.table");
  std::vector<float> weights_, input_, lstm_scales_, fc_scales_;
  const float* fc_ = nullptr;
  void* context_ = nullptr;
  std::vector<void*> engines_;
  const char* inputs_[1] = {"data"};
  const char* outputs_[1] = {"mask"};
  OBRABlobDimension_ dims_{1, 1, 1, kIn};
};

TEST_F(ObraInt8LstmEngine, EightBitModesFollowTheReferenceEveryFrameWithoutAllocating) {
  ASSERT_TRUE(WriteNnFile(table_, Table(true)));
  const std::string int8_bin = dir_.file("ns.int8.bin");
  ASSERT_TRUE(WriteNnFile(int8_bin, Int8Weights()));
  void* reference = Engine(OBRARUNNINGMODE_CPU, bin_, "", false);
  void* neon = Engine(OBRARUNNINGMODE_INT8_DEFAULT, int8_bin, table_, true);
  void* plain = Engine(OBRARUNNINGMODE_INT8, bin_, table_, false);
  ASSERT_NE(reference, nullptr);
  ASSERT_NE(neon, nullptr);
  ASSERT_NE(plain, nullptr);
  std::vector<float> in(kIn), want(kIn), got(kIn);
  void* ins[1] = {in.data()};
  for (void* engine : {neon, plain}) {
    // The reference is reused for the second engine, so its state has to start over to match an
    // engine that has not run yet.
    ASSERT_EQ(MORVIK_OBRAModelEngineClearCalcCache(reference), 0);
    ResetCountedNews();
    double worst = 1e9;
    for (int t = 0; t < kFrames; ++t) {
      std::memcpy(in.data(), input_.data() + size_t(t) * kIn, kIn * sizeof(float));
      void* want_out[1] = {want.data()};
      ASSERT_EQ(MORVIK_OBRAModelEngineDoProcess(reference, ins, want_out), 0);
      void* got_out[1] = {got.data()};
      // Counting covers just the tested engine's call, from the second frame on, so buffers set up
      // in the first frame and allocations by the reference or the assertions stay out.
      CountNewsOnThisThread(t > 0);
      const int ret = MORVIK_OBRAModelEngineDoProcess(engine, ins, got_out);
      CountNewsOnThisThread(false);
      ASSERT_EQ(ret, 0) << t;
      double signal = 0, noise = 0;
      for (int i = 0; i < kIn; ++i) {
        signal += double{want[i]} * want[i];
        noise += (double{got[i]} - want[i]) * (double{got[i]} - want[i]);
      }
      // The floor avoids dividing by zero when a frame matches exactly. Noise energy at a
      // thousandth of the signal's gives 30 dB.
      worst = std::min(worst, 10.0 * std::log10(signal / std::max(noise, 1e-30)));
    }
    EXPECT_GE(worst, 30.0) << (engine == neon ? "mode -2" : "mode 14");
    EXPECT_EQ(CountedNews(), 0) << (engine == neon ? "mode -2" : "mode 14");
  }
}

// A static table whose input scale differs from the LSTM's output scale (the
// hidden bytes fed back carry the latter): both 8-bit modes follow the float
// model frame after frame.
TEST_F(ObraInt8LstmEngine, StaticTableFollowsTheReferenceInBothEightBitModes) {
  float peak = 0.f;
  for (float v : input_) peak = std::max(peak, std::fabs(v));
  // Maps the largest input sample to 127, so no input byte saturates.
  const float input_scale = 127.f / peak;
  // With nearly equal scales, an engine that mixed them up would still pass. The LSTM output scale
  // used below is 100.
  ASSERT_GT(std::fabs(input_scale - 100.f), 10.f);
  ASSERT_TRUE(WriteNnFile(table_, Table(false, input_scale, 100.f)));
  void* reference = Engine(OBRARUNNINGMODE_CPU, bin_, "", false);
  ASSERT_NE(reference, nullptr);
  // Both engines load the float weights, so the bytes are made by the engine and not by
  // Int8Weights.
  for (const int32_t mode : {OBRARUNNINGMODE_INT8, OBRARUNNINGMODE_INT8_NEON}) {
    SCOPED_TRACE(mode);
    void* engine = Engine(mode, bin_, table_, false);
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(MORVIK_OBRAModelEngineClearCalcCache(reference), 0);
    std::vector<float> in(kIn), want(kIn), got(kIn);
    void* ins[1] = {in.data()};
    void* want_out[1] = {want.data()};
    void* got_out[1] = {got.data()};
    double worst = 1e9;
    for (int t = 0; t < 200; ++t) {
      std::memcpy(in.data(), input_.data() + size_t(t) * kIn, kIn * sizeof(float));
      ASSERT_EQ(MORVIK_OBRAModelEngineDoProcess(reference, ins, want_out), 0);
      ASSERT_EQ(MORVIK_OBRAModelEngineDoProcess(engine, ins, got_out), 0) << t;
      double signal = 0, noise = 0;
      for (int i = 0; i < kIn; ++i) {
        signal += double{want[i]} * want[i];
        noise += (double{got[i]} - want[i]) * (double{got[i]} - want[i]);
      }
      worst = std::min(worst, 10.0 * std::log10(signal / std::max(noise, 1e-30)));
    }
    // 25 dB allows noise energy of about 1/316 of the signal's in the worst frame, looser than the
    // dynamic test's 30 dB.
    EXPECT_GE(worst, 25.0);
    RecordProperty(mode == OBRARUNNINGMODE_INT8 ? "worst_snr_db_mode14" : "worst_snr_db_mode16",
                   std::to_string(worst));
    std::printf("static table, mode %d: worst frame SNR %.1f dB\n", mode, worst);
  }
}

}  // namespace
}  // namespace kivo::test
