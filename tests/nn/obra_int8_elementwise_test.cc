// 8-bit layers that compute in float32 between a dequantisation and a
// quantisation: ReLU, PReLU, Scale, Eltwise, Pooling and bilinear resizing.
// Every result is compared byte for byte with the formula
// float2int8(s_out × f((1 / s_in) × q)) computed here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "nn/int8/obrabilinearupsample_int8.h"
#include "nn/int8/obraeltwise_int8.h"
#include "nn/int8/obrapooling_int8.h"
#include "nn/int8/obraprelu_int8.h"
#include "nn/int8/obrarelu_int8.h"
#include "nn/int8/obrascale_int8.h"
#include "nn/obra_int8_fixture.h"
#include "nn/obra_test_log.h"

namespace kivo::test {
namespace {

// Checks 8-bit layers that turn bytes into float32, compute there and quantise the result again.
// The pattern repeats: create a layer, set its input and output scales, load parameters or weights
// from tokens or a string stream, run Forward on byte tensors, then redo the arithmetic in the
// test and compare. Random bytes come from a fixed seed, so the layer and the formula work on the
// same repeatable data. Pooling and resizing are held to a rounding bound instead of exact bytes;
// other tests cover error codes, shape-only passes and reuse of the float companions.
std::vector<int8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(-128, 127);
  std::vector<int8_t> out(n);
  for (auto& b : out) b = static_cast<int8_t>(dist(rng));
  return out;
}

// Multiplies by the reciprocal and does not divide by s: 1 / s is rounded first, so the two can
// differ in the last bit and, near a rounding tie, in the final byte. Byte 50 at scale 10 gives
// 5.0.
float Deq(int8_t q, float s) { return (1.0f / s) * static_cast<float>(q); }

template <typename T>
std::string Bytes(const std::vector<T>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

class ObraInt8Elementwise : public Int8Fixture {
 protected:
  std::shared_ptr<obra::OBRATensor> Empty() { return std::make_shared<obra::OBRATensor>(); }
};

TEST_F(ObraInt8Elementwise, ReluBetweenTwoScalesOutOfPlaceAndInPlace) {
  auto relu = obra::create_OBRAReLUINT8();
  relu->type_ = "ReLU";
  relu->input_scales_ = {10.f};
  relu->output_scales_ = {20.f};
  EXPECT_TRUE(relu->is_int8_layer_);
  const std::vector<int8_t> in = {-50, 50, 0, 127, -128, 3};
  // The output scale is twice the input scale, so 50 becomes 100 and 3 becomes 6; 127 would be 254
  // and saturates at 127, and negative values end at 0.
  const std::vector<int8_t> want = {0, 100, 0, 127, 0, 6};
  auto out = Empty();
  ASSERT_EQ(relu->Forward(resource_, false, {Int8Tensor(6, 1, 1, in)}, {out}), 0);
  EXPECT_EQ(DenseInt8(*out), want);
  auto blob = Int8Tensor(6, 1, 1, in);
  // The blob is read at scale 10 and overwritten at scale 20, so the same bytes must come out as
  // from the separate output.
  ASSERT_EQ(relu->ForwardInplace(resource_, false, {blob}), 0);
  EXPECT_EQ(DenseInt8(*blob), want);

  // ReLUX on a shape table against the formula.
  relu->type_ = "ReLUX";
  // For ReLUX this field is the upper limit. Byte 127 at scale 25 is 5.08 and gets cut to 3, which
  // is 120 at scale 40, so the limit shows up below the int8 maximum.
  static_cast<obra::OBRAReLU&>(*relu).slope_ = 3.f;
  relu->input_scales_ = {25.f};
  relu->output_scales_ = {40.f};
  const int shapes[][3] = {{1, 1, 1}, {13, 3, 2}, {40, 2, 3}};
  for (const auto& s : shapes) {
    const auto bytes = RandomBytes(static_cast<size_t>(s[0]) * s[1] * s[2], s[0]);
    auto o = Empty();
    ASSERT_EQ(relu->Forward(resource_, false, {Int8Tensor(s[0], s[1], s[2], bytes)}, {o}), 0);
    const auto got = DenseInt8(*o);
    for (size_t i = 0; i < bytes.size(); ++i) {
      const float v = std::min(std::max(Deq(bytes[i], 25.f), 0.f), 3.f);
      ASSERT_EQ(got[i], RefInt8(40.f * v)) << i;
    }
  }
}

TEST_F(ObraInt8Elementwise, EltwiseSumDequantisesEachInputWithItsOwnScale) {
  auto layer = obra::create_OBRAEltwiseINT8();
  obra::OBRATokenList tokens{"1", "2", "1", "1"};
  ASSERT_EQ(layer->LoadParam(tokens, true), 0);
  // Both first values are 1.0, from 100 / 100 and 50 / 50, and 2.0 * 25 is 50; the second pair,
  // -0.2 and 0.2, cancels. One shared scale would give other bytes.
  layer->input_scales_ = {100.f, 50.f};
  layer->output_scales_ = {25.f};
  auto out = Empty();
  ASSERT_EQ(layer->Forward(resource_, false,
                           {Int8Tensor(2, 1, 1, {100, -20}), Int8Tensor(2, 1, 1, {50, 10})}, {out}),
            0);
  EXPECT_EQ(DenseInt8(*out), (std::vector<int8_t>{50, RefInt8(25.f * (Deq(-20, 100.f) + Deq(10, 50.f)))}));
}

TEST_F(ObraInt8Elementwise, ScaleLoadsEitherWeightFormat) {
  const std::vector<float> factors = {0.5f, -1.25f, 2.f, 0.f};
  const std::vector<float> biases = {0.1f, -0.3f, 0.f, 0.25f};
  auto make = [&](bool quantized) {
    auto layer = std::make_shared<obra::OBRAScaleINT8>();
    layer->name_ = "scale";
    layer->input_channel_cnt_ = 4;
    layer->scale_bias_ = true;
    layer->quantized_weights_ = quantized;
    layer->weight_scales_ = std::make_shared<std::vector<float>>(std::vector<float>{50.f});
    layer->input_scales_ = {20.f};
    layer->output_scales_ = {30.f};
    return layer;
  };
  // Flag clear: 32 bytes of float32, quantised at load.
  auto plain = make(false);
  std::istringstream f32(Bytes(factors) + Bytes(biases) + "extra");
  ASSERT_EQ(plain->LoadBin(f32), 0);
  EXPECT_EQ(f32.tellg(), 32);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(plain->scale_int8_[i], RefInt8(50.f * factors[i]));
    // 50 * 0.1 * 20 = 100: a bias takes the factor scale times the input scale, so input_scales_
    // must be set before LoadBin.
    EXPECT_EQ(plain->bias_int32_[i], RefInt32(50.f * biases[i] * 20.f));
  }
  // Flag set: 20 bytes of int8 and int32, dequantised for the forward pass.
  const std::vector<int8_t> fq = {25, -63, 100, 0};
  const std::vector<int32_t> bq = {100, -300, 0, 250};
  auto quant = make(true);
  std::istringstream i8(Bytes(fq) + Bytes(bq) + "extra");
  ASSERT_EQ(quant->LoadBin(i8), 0);
  EXPECT_EQ(i8.tellg(), 20);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(quant->scale_[i], static_cast<float>(fq[i]) / 50.f);
    EXPECT_EQ(quant->bias_[i], static_cast<float>(bq[i]) / (50.f * 20.f));
  }
  // Both compute the affine map on dequantised bytes (channel-wise).
  const auto bytes = RandomBytes(4 * 3 * 5, 3);
  for (const auto& layer : {plain, quant}) {
    auto out = Empty();
    ASSERT_EQ(layer->Forward(resource_, false, {Int8Tensor(5, 3, 4, bytes)}, {out}), 0);
    const auto got = DenseInt8(*out);
    for (size_t i = 0; i < bytes.size(); ++i) {
      const size_t c = i / 15;
      // fma rounds once, where a separate product and sum would round twice and could move a byte.
      // The factors are read from the layer because -63 / 50 is -1.26 in the quantised one and
      // -1.25 in the other.
      const float v = std::fma(Deq(bytes[i], 20.f), layer->scale_[c], layer->bias_[c]);
      ASSERT_EQ(got[i], RefInt8(30.f * v)) << i;
    }
    auto blob = Int8Tensor(5, 3, 4, bytes);
    ASSERT_EQ(layer->ForwardInplace(resource_, false, {blob}), 0);
    EXPECT_EQ(DenseInt8(*blob), got);
  }
}

TEST_F(ObraInt8Elementwise, LoadersRefuseMissingScalesAndShortRecords) {
  ObraLogCapture log;
  for (bool quantized : {false, true}) {
    auto scale = std::make_shared<obra::OBRAScaleINT8>();
    scale->input_channel_cnt_ = 4;
    scale->scale_bias_ = true;
    scale->quantized_weights_ = quantized;
    scale->input_scales_ = {1.f};
    // 64 bytes are more than either format needs, so the refusal comes from the scale and not from
    // the length.
    std::istringstream enough(std::string(64, '\0'));
    EXPECT_EQ(scale->LoadBin(enough), 8) << quantized;  // no weight_scale
    scale->weight_scales_ = std::make_shared<std::vector<float>>(std::vector<float>{2.f});
    // One byte short of 4 + 16 = 20 quantised bytes or 16 + 16 = 32 float bytes.
    std::istringstream shorter(std::string(quantized ? 19 : 31, '\0'));
    EXPECT_EQ(scale->LoadBin(shorter), 9) << quantized;
    scale->input_scales_ = {0.f};
    std::istringstream again(std::string(64, '\0'));
    EXPECT_EQ(scale->LoadBin(again), 8) << quantized;  // the bias needs an input scale

    auto prelu = std::make_shared<obra::OBRAPReLUINT8>();
    prelu->num_slope_ = 3;
    prelu->quantized_weights_ = quantized;
    std::istringstream bytes(std::string(12, '\0'));
    EXPECT_EQ(prelu->LoadBin(bytes), 8) << quantized;
    // A zero scale gets the same answer as a missing one, in both formats.
    prelu->weight_scales_ = std::make_shared<std::vector<float>>(std::vector<float>{0.f});
    EXPECT_EQ(prelu->LoadBin(bytes), 8) << quantized;
    prelu->weight_scales_ = std::make_shared<std::vector<float>>(std::vector<float>{4.f});
    std::istringstream short_slopes(std::string(quantized ? 2 : 11, '\0'));
    EXPECT_EQ(prelu->LoadBin(short_slopes), 9) << quantized;
  }
  EXPECT_GE(log.Count("weight file ends early"), 4);
}

TEST_F(ObraInt8Elementwise, PReluSlopesInBothFormats) {
  const std::vector<float> slopes = {0.25f, -0.5f};
  for (bool quantized : {false, true}) {
    auto prelu = std::make_shared<obra::OBRAPReLUINT8>();
    prelu->num_slope_ = 2;
    prelu->quantized_weights_ = quantized;
    prelu->weight_scales_ = std::make_shared<std::vector<float>>(std::vector<float>{100.f});
    prelu->input_scales_ = {40.f};
    prelu->output_scales_ = {60.f};
    std::istringstream in(quantized ? Bytes(std::vector<int8_t>{25, -50}) : Bytes(slopes));
    ASSERT_EQ(prelu->LoadBin(in), 0);
    EXPECT_EQ(prelu->slope_int8_[0], 25);
    EXPECT_EQ(prelu->slope_int8_[1], -50);
    // 25 / 100 and -50 / 100 come to 0.25 and -0.5 exactly, so one list of slopes serves as the
    // expectation for both formats.
    EXPECT_EQ(prelu->slopes_[1], quantized ? -50.f / 100.f : -0.5f);
    const auto bytes = RandomBytes(2 * 2 * 9, 5);
    auto out = Empty();
    ASSERT_EQ(prelu->Forward(resource_, false, {Int8Tensor(9, 2, 2, bytes)}, {out}), 0);
    const auto got = DenseInt8(*out);
    for (size_t i = 0; i < bytes.size(); ++i) {
      const float x = Deq(bytes[i], 40.f);
      // A channel holds 9 * 2 = 18 values, so i / 18 picks the slope. Channel 1 has a negative
      // slope, so its negative inputs come out positive.
      const float v = x <= 0.f ? x * slopes[i / 18] : x;
      ASSERT_EQ(got[i], RefInt8(60.f * v)) << quantized << " " << i;
    }
  }
}

TEST_F(ObraInt8Elementwise, PoolingAndResizingWrapTheirFloatLayers) {
  auto pool = obra::create_OBRAPoolingINT8();
  obra::OBRATokenList pool_params{"1", "2", "2", "0", "0"};  // average 2×2, stride 2
  ASSERT_EQ(pool->LoadParam(pool_params, true), 0);
  ASSERT_EQ(Attach(*pool), 0);
  pool->input_scales_ = {16.f};
  pool->output_scales_ = {16.f};
  const auto bytes = RandomBytes(2 * 4 * 6, 9);
  auto out = Empty();
  ASSERT_EQ(pool->Forward(resource_, false, {Int8Tensor(6, 4, 2, bytes)}, {out}), 0);
  ASSERT_EQ(out->w(), 3);
  ASSERT_EQ(out->h(), 2);
  const auto got = DenseInt8(*out);
  for (int c = 0; c < 2; ++c) {
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 3; ++x) {
        float sum = 0.f;
        for (int ky = 0; ky < 2; ++ky) {
          for (int kx = 0; kx < 2; ++kx) sum += Deq(bytes[(c * 4 + 2 * y + ky) * 6 + 2 * x + kx], 16.f);
        }
        // Quantising can move a value by half a step, 0.5 / 16, and 1e-6 covers float rounding.
        // With equal scales an average of four bytes stays in range, so saturation cannot widen
        // the error.
        EXPECT_NEAR(Deq(got[(c * 2 + y) * 3 + x], 16.f), sum / 4.f, 0.5f / 16.f + 1e-6f);
      }
    }
  }

  auto resize = obra::create_OBRABilinearUpsampleINT8();
  resize->type_ = "Bilinearupsampling";
  obra::OBRATokenList resize_params{"2", "1"};
  ASSERT_EQ(resize->LoadParam(resize_params, true), 0);
  resize->input_scales_ = {64.f};
  resize->output_scales_ = {64.f};
  // A ramp stays a ramp: corners map onto corners, so the values in between
  // are the linear interpolation of the bytes.
  std::vector<int8_t> ramp;
  for (int i = 0; i < 5; ++i) ramp.push_back(static_cast<int8_t>(i * 20 - 40));
  auto big = Empty();
  ASSERT_EQ(resize->Forward(resource_, false, {Int8Tensor(5, 1, 1, ramp)}, {big}), 0);
  ASSERT_EQ(big->w(), 10);
  const auto up = DenseInt8(*big);
  for (int x = 0; x < 10; ++x) {
    // Ten outputs span the four gaps between five inputs, hence 4 / 9 per step: x = 3 lands at
    // 1.333 and expects -40 + 26.67 = -13.33. The 0.51 allows half a byte step of rounding plus a
    // little float error.
    const float pos = x * 4.f / 9.f;
    EXPECT_NEAR(up[static_cast<size_t>(x)], -40.f + 20.f * pos, 0.51f) << x;
  }
}

TEST_F(ObraInt8Elementwise, ShapeOnlyPassesAndRepeatedPassesAllocateNothingNew) {
  auto relu = obra::create_OBRAReLUINT8();
  relu->type_ = "ReLU";
  relu->input_scales_ = {10.f};
  relu->output_scales_ = {10.f};
  const std::vector<int8_t> in = {-5, 7, 9};
  auto blob = Int8Tensor(3, 1, 1, in);
  auto out = Empty();
  ASSERT_EQ(relu->Forward(resource_, true, {blob}, {out}), 0);
  EXPECT_EQ(out->w(), 3);
  EXPECT_TRUE(out->IsDataTypeValid(obra::OBRADATATYPE_INT8));
  auto& int8 = static_cast<obra::OBRAReLUINT8&>(*relu);
  ASSERT_EQ(int8.fp32_inputs_.size(), 1u);
  ASSERT_EQ(int8.fp32_outputs_.size(), 1u);
  ASSERT_EQ(relu->ForwardInplace(resource_, true, {blob}), 0);
  EXPECT_EQ(DenseInt8(*blob), in);  // a shape-only pass writes nothing
  ASSERT_EQ(relu->Forward(resource_, false, {blob}, {out}), 0);
  // Counted after one computing pass, when the buffers for this shape exist already; the repeats
  // must leave the count unchanged.
  const int64_t blocks = NnBlockCount();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(relu->Forward(resource_, false, {blob}, {out}), 0);
  EXPECT_EQ(NnBlockCount(), blocks);
  EXPECT_EQ(DenseInt8(*out), (std::vector<int8_t>{0, 7, 9}));
  // A blob of another shape gets companions of its own shape.
  auto wide = Int8Tensor(40, 2, 1, RandomBytes(80, 1));
  ASSERT_EQ(relu->Forward(resource_, false, {wide}, {out}), 0);
  // The float companion followed the input from 3 to 40 columns, so the one kept from the last
  // call was not used as it stood.
  EXPECT_EQ(int8.fp32_inputs_[0]->w(), 40);
  EXPECT_EQ(out->w(), 40);
}

TEST_F(ObraInt8Elementwise, FloatOnlyInputIsRefused) {
  // No conversion to int8 exists without a scale: the layer answers 3.
  auto relu = obra::create_OBRAReLUINT8();
  relu->type_ = "ReLU";
  // Both scales are set, so the answer 3 comes from the blob's type and not from a missing scale.
  relu->input_scales_ = {10.f};
  relu->output_scales_ = {10.f};
  auto out = Empty();
  EXPECT_EQ(relu->Forward(resource_, false, {Tensor(1, 2, 1, 1, {1.f, 2.f})}, {out}), 3);
}

}  // namespace
}  // namespace kivo::test
