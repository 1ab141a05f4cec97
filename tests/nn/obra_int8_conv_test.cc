// The 8-bit convolution and its int8 border: integer sums compared byte for
// byte with a plain reference loop written from the requantisation formula,
// output sizes, groups, padding, weight loading and refusals.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "nn/int8/obraconvolution_int8.h"
#include "nn/int8/obrapadding_int8.h"
#include "nn/obra_int8_fixture.h"
#include "nn/obra_test_log.h"

namespace kivo::test {
namespace {

// Feeds an 8-bit convolution layer with byte tensors and compares its output with sums worked out
// by hand or by a slow reference loop. One shape record drives both sides: Make copies it into the
// layer's fields and Reference reads it to compute sizes and bytes, so a new case needs little
// more than a row of numbers. Tests set the weight scales, load weights through a string stream
// and then call Forward, in that order, because loading checks the weight scales. Further tests
// cover the border helper, stream positions and error codes.
struct ConvShape {
  int32_t in_c, out_c, kw, kh, stride, pad_x, pad_y, dilate, group, w, h;
  bool bias;
};

// The seed fixes the data, so a failing case can be repeated. Drawing int and casting is needed
// because uniform_int_distribution is not defined for int8_t; the bounds are inclusive, so -128
// can occur too.
std::vector<int8_t> Bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(-128, 127);
  std::vector<int8_t> out(n);
  for (auto& b : out) b = static_cast<int8_t>(dist(rng));
  return out;
}

template <typename T>
std::string Raw(const std::vector<T>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

class ObraInt8Conv : public Int8Fixture {
 protected:
  std::shared_ptr<obra::OBRAConvolutionINT8> Make(const ConvShape& s, const char* type) {
    auto conv = std::make_shared<obra::OBRAConvolutionINT8>();
    conv->name_ = "conv";
    conv->type_ = type;
    conv->output_channel_ = s.out_c;
    conv->kernel_w_ = s.kw;
    conv->kernel_h_ = s.kh;
    conv->stride_w_ = conv->stride_h_ = s.stride;
    conv->pad_x_ = s.pad_x;
    conv->pad_y_ = s.pad_y;
    conv->dilate_ = s.dilate;
    conv->group_ = s.group;
    conv->has_bias_ = s.bias;
    // Each output channel has a kernel only for the inputs of its group: 4 inputs, 6 outputs, 2
    // groups and a 1x1 kernel need 6 * 2 = 12 weights.
    conv->weight_data_size_ = s.out_c * (s.in_c / s.group) * s.kw * s.kh;
    conv->quantized_weights_ = true;
    // EXPECT and not ASSERT, since ASSERT can only return from a void function.
    EXPECT_EQ(Attach(*conv), 0);
    return conv;
  }
  // Loads int8 weights and biases through the 8-bit weight format.
  void Load(obra::OBRAConvolutionINT8& conv, const std::vector<int8_t>& w,
            const std::vector<int32_t>& b) {
    // Only the type Convolution has four bytes ahead of the weights, so type_ must be set before
    // this. A failed ASSERT below leaves Load but not the calling test.
    std::istringstream in((conv.type_ == "Convolution" ? std::string("TAG!") : std::string()) +
                          Raw(w) + Raw(b));
    ASSERT_EQ(conv.LoadBin(in), 0);
  }
};

// The reference: zero border, int32 sums, one requantisation per output.
std::vector<int8_t> Reference(const ConvShape& s, const std::vector<int8_t>& in,
                              const std::vector<int8_t>& w, const std::vector<int32_t>& b,
                              float s_in, const std::vector<float>& s_w, float s_out, int32_t& ow,
                              int32_t& oh) {
  const int32_t pw = s.w + 2 * s.pad_x, ph = s.h + 2 * s.pad_y;
  auto at = [&](int c, int y, int x) -> int32_t {
    y -= s.pad_y;
    x -= s.pad_x;
    if (y < 0 || x < 0 || y >= s.h || x >= s.w) return 0;
    return in[static_cast<size_t>((c * s.h + y) * s.w + x)];
  };
  // A dilated 3-wide kernel at dilation 2 over 9 columns leaves 9 - 2 * 2 = 5, which is then
  // divided by the stride: 5 at stride 1, and 2 at stride 2 after truncation. The undilated branch
  // divides first and adds 1 afterwards.
  if (s.dilate > 1) {
    ow = (pw - (s.kw - 1) * s.dilate) / s.stride;
    oh = (ph - (s.kh - 1) * s.dilate) / s.stride;
  } else {
    ow = (pw - s.kw) / s.stride + 1;
    oh = (ph - s.kh) / s.stride + 1;
  }
  const int cg = s.in_c / s.group, og = s.out_c / s.group;
  std::vector<int8_t> out;
  for (int oc = 0; oc < s.out_c; ++oc) {
    const int g = oc / og;
    for (int oy = 0; oy < oh; ++oy) {
      for (int ox = 0; ox < ow; ++ox) {
        int64_t acc = s.bias ? b[static_cast<size_t>(oc)] : 0;
        for (int i = 0; i < cg; ++i) {
          for (int ky = 0; ky < s.kh; ++ky) {
            for (int kx = 0; kx < s.kw; ++kx) {
              acc += at(g * cg + i, s.stride * oy + s.dilate * ky, s.stride * ox + s.dilate * kx) *
                     w[static_cast<size_t>(((oc * cg + i) * s.kh + ky) * s.kw + kx)];
            }
          }
        }
        // The sum carries the scale s_in * s_w, so dividing by it gives the real value and s_out
        // turns that into output steps. The order of the float operations matters: another order
        // may round differently and flip a byte.
        const float q = (s_out * static_cast<float>(acc)) / (s_in * s_w[static_cast<size_t>(oc)]);
        out.push_back(RefInt8(q));
      }
    }
  }
  return out;
}

TEST_F(ObraInt8Conv, OneByOneExampleFromTheScaleRule) {
  ConvShape s{1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, true};
  auto conv = Make(s, "ConvolutionDilated");
  conv->quantized_weights_ = false;
  conv->input_scales_ = {2.f};
  conv->output_scales_ = {8.f};
  conv->weight_scales_ = std::make_shared<std::vector<float>>(std::vector<float>{4.f});
  std::istringstream in(Raw(std::vector<float>{0.75f, 0.5f}));  // weight 3/4 → byte 3, bias 0.5
  ASSERT_EQ(conv->LoadBin(in), 0);
  EXPECT_EQ(conv->weights_int8_[0], 3);
  EXPECT_EQ(conv->bias_int32_[0], 4);
  auto out = std::make_shared<obra::OBRATensor>();
  // Byte 10 at scale 2 is 5.0. The sum is 10 * 3 + 4 = 34 and 8 * 34 / (2 * 4) is again 34, which
  // matches 5 * 0.75 + 0.5 = 4.25 at scale 8.
  ASSERT_EQ(conv->Forward(resource_, false, {Int8Tensor(1, 1, 1, {10})}, {out}), 0);
  EXPECT_EQ(DenseInt8(*out), std::vector<int8_t>{34});
}

TEST_F(ObraInt8Conv, ShapeTableMatchesTheIntegerReference) {
  const ConvShape shapes[] = {
      {3, 4, 3, 3, 1, 1, 1, 1, 1, 7, 5, true},    // padded 3×3
      {2, 3, 3, 3, 1, 0, 0, 2, 1, 9, 9, false},   // dilated: 5×5
      {2, 3, 3, 3, 2, 0, 0, 2, 1, 9, 9, true},    // dilated, stride 2: 2×2
      {4, 6, 1, 1, 1, 0, 0, 1, 2, 5, 3, true},    // two groups
      {2, 2, 3, 1, 2, 0, 1, 1, 1, 33, 4, true},   // pad_y only, rows past 32 bytes
      {8, 8, 3, 3, 1, 1, 1, 1, 8, 6, 6, true},    // depthwise
  };
  uint32_t seed = 1;
  for (const ConvShape& s : shapes) {
    auto conv = Make(s, seed % 2 ? "Convolution" : "ConvolutionIrregularKernel");
    const auto w = Bytes(static_cast<size_t>(conv->weight_data_size_), seed++);
    std::vector<int32_t> b;
    std::vector<float> s_w;
    for (int oc = 0; oc < s.out_c; ++oc) {
      // Biases start at -1954 and rise by 977, and the scales are 40, 53, 66 and so on, so a
      // channel that takes its neighbour's value works with different numbers.
      b.push_back((oc - 2) * 977);
      s_w.push_back(40.f + 13.f * oc);
    }
    if (!s.bias) b.clear();
    conv->weight_scales_ = std::make_shared<std::vector<float>>(s_w);
    conv->input_scales_ = {30.f};
    // Small enough that outputs are not all pinned at the int8 limits: even 27 products of 128 *
    // 128 at weight scale 40 give 0.35 * 442368 / (30 * 40), about 129 before the bias.
    conv->output_scales_ = {0.35f};
    Load(*conv, w, b);
    const auto in = Bytes(static_cast<size_t>(s.in_c) * s.w * s.h, seed++);
    auto out = std::make_shared<obra::OBRATensor>();
    ASSERT_EQ(conv->Forward(resource_, false, {Int8Tensor(s.w, s.h, s.in_c, in)}, {out}), 0);
    int32_t ow = 0, oh = 0;
    const auto want = Reference(s, in, w, b, 30.f, s_w, 0.35f, ow, oh);
    EXPECT_EQ(out->w(), ow);
    EXPECT_EQ(out->h(), oh);
    EXPECT_EQ(out->c(), s.out_c);
    EXPECT_EQ(DenseInt8(*out), want) << s.w << "x" << s.h;
  }
}

TEST_F(ObraInt8Conv, DilatedSizesAndGroupsReadTheRightChannels) {
  ConvShape dilated{1, 1, 3, 3, 1, 0, 0, 2, 1, 9, 9, false};
  for (int stride : {1, 2}) {
    dilated.stride = stride;
    auto conv = Make(dilated, "ConvolutionDilated");
    conv->weight_scales_ = std::make_shared<std::vector<float>>(std::vector<float>{1.f});
    conv->input_scales_ = {1.f};
    conv->output_scales_ = {1.f};
    Load(*conv, std::vector<int8_t>(9, 1), {});
    auto out = std::make_shared<obra::OBRATensor>();
    ASSERT_EQ(conv->Forward(resource_, true, {Int8Tensor(9, 9, 1, std::vector<int8_t>(81, 1))},
                            {out}),
              0);
    EXPECT_EQ(out->w(), stride == 1 ? 5 : 2);
    EXPECT_EQ(out->h(), stride == 1 ? 5 : 2);
  }
  // Group 2, 4 inputs, 6 outputs: outputs 0-2 see inputs 0-1 only.
  ConvShape grouped{4, 6, 1, 1, 1, 0, 0, 1, 2, 1, 1, false};
  auto conv = Make(grouped, "ConvolutionDilated");
  conv->weight_scales_ = std::make_shared<std::vector<float>>(std::vector<float>(6, 1.f));
  conv->input_scales_ = {1.f};
  conv->output_scales_ = {1.f};
  Load(*conv, std::vector<int8_t>(12, 1), {});
  auto out = std::make_shared<obra::OBRATensor>();
  // All weights and scales are 1, so each output byte is the plain sum of its group's inputs: 1 +
  // 2 = 3 and 10 + 20 = 30.
  ASSERT_EQ(conv->Forward(resource_, false, {Int8Tensor(1, 1, 4, {1, 2, 10, 20})}, {out}), 0);
  EXPECT_EQ(DenseInt8(*out), (std::vector<int8_t>{3, 3, 3, 30, 30, 30}));
}

TEST_F(ObraInt8Conv, BorderAndShapeOnlyPass) {
  auto src = Int8Tensor(2, 1, 1, {5, -6});
  auto dst = std::make_shared<obra::OBRATensor>();
  // One row is added above and one below, no column on the left and two on the right, so 2x1
  // becomes 4x3 and the source bytes start the middle row.
  ASSERT_EQ(obra::CreateTensorWithConstValueBorderINT8(resource_, false, src, dst, 1, 0, 1, 2, 7),
            0);
  EXPECT_EQ(dst->w(), 4);
  EXPECT_EQ(dst->h(), 3);
  EXPECT_EQ(DenseInt8(*dst), (std::vector<int8_t>{7, 7, 7, 7, 5, -6, 7, 7, 7, 7, 7, 7}));
  EXPECT_EQ(obra::CreateTensorWithConstValueBorderINT8(resource_, false, src, dst, -1, 0, 0, 0, 0),
            2);

  // pad_x 0 with pad_y 1 still pads: a 1×3 kernel over a 1-row input.
  ConvShape s{1, 1, 1, 3, 1, 0, 1, 1, 1, 2, 1, false};
  auto conv = Make(s, "ConvolutionIrregularKernel");
  conv->weight_scales_ = std::make_shared<std::vector<float>>(std::vector<float>{1.f});
  conv->input_scales_ = {1.f};
  conv->output_scales_ = {1.f};
  Load(*conv, {1, 1, 1}, {});
  auto out = std::make_shared<obra::OBRATensor>();
  auto in = Int8Tensor(2, 1, 1, {4, 9});
  ASSERT_EQ(conv->Forward(resource_, true, {in}, {out}), 0);
  EXPECT_EQ(out->w(), 2);
  EXPECT_EQ(out->h(), 1);
  ASSERT_EQ(conv->Forward(resource_, false, {in}, {out}), 0);
  // Each column sees 0, its input byte and 0 under a kernel of ones, so 4 and 9 come back
  // unchanged; without the padding rows a 3-high kernel would not fit.
  EXPECT_EQ(DenseInt8(*out), (std::vector<int8_t>{4, 9}));
  // Taken after a pass that computes, so buffers made on first use are already counted and the
  // repeats must leave the count alone.
  const int64_t blocks = NnBlockCount();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(conv->Forward(resource_, false, {in}, {out}), 0);
  EXPECT_EQ(NnBlockCount(), blocks);
}

TEST_F(ObraInt8Conv, LoadingReadsTheTagOnlyForConvolution) {
  ConvShape s{1, 2, 1, 1, 1, 0, 0, 1, 1, 1, 1, true};
  const std::vector<float> record = {0.5f, -0.25f, 0.125f, 1.f};  // 2 weights, 2 biases
  for (const char* type : {"Convolution", "ConvolutionDilated"}) {
    auto conv = Make(s, type);
    conv->quantized_weights_ = false;
    conv->weight_scales_ = std::make_shared<std::vector<float>>(std::vector<float>{100.f, 200.f});
    conv->input_scales_ = {10.f};
    const bool tagged = std::string(type) == "Convolution";
    // The trailing xyz shows that the loader stops at the end of its record: 4 floats are 16
    // bytes, 20 with the tag.
    std::istringstream in((tagged ? std::string("TAG!") : std::string()) + Raw(record) + "xyz");
    ASSERT_EQ(conv->LoadBin(in), 0) << type;
    EXPECT_EQ(in.tellg(), tagged ? 20 : 16) << type;
    EXPECT_EQ(conv->weights_int8_[0], 50);
    EXPECT_EQ(conv->weights_int8_[1], -50);
    // A bias is scaled by its channel's weight scale times the input scale, 100 * 0.125 * 10 =
    // 125, so that it can be added to the integer sums.
    EXPECT_EQ(conv->bias_int32_[0], RefInt32(100.f * 0.125f * 10.f));
    EXPECT_EQ(conv->bias_int32_[1], 2000);
  }
}

TEST_F(ObraInt8Conv, RefusalsAtLoadAndAtInference) {
  ObraLogCapture log;
  ConvShape s{2, 3, 3, 3, 1, 1, 1, 1, 1, 4, 4, true};
  auto conv = Make(s, "Convolution");
  conv->weight_scales_ = std::make_shared<std::vector<float>>(std::vector<float>{1.f, 2.f});
  // 4 tag bytes, 3 * 2 * 3 * 3 = 54 weight bytes and 3 int32 biases; for these load checks the
  // length matters and not the content.
  std::istringstream full(std::string(4 + 54 + 12, '\1'));
  EXPECT_EQ(conv->LoadBin(full), 8);  // two scales for three channels
  conv->weight_scales_->push_back(3.f);
  std::istringstream cut(std::string(4 + 54 + 11, '\1'));
  EXPECT_EQ(conv->LoadBin(cut), 9);
  std::istringstream tag_only(std::string(3, '\1'));
  EXPECT_EQ(conv->LoadBin(tag_only), 9);
  EXPECT_GE(log.Count("weight file ends early"), 2);
  std::istringstream ok(std::string(4 + 54 + 12, '\1'));
  ASSERT_EQ(conv->LoadBin(ok), 0);
  conv->input_scales_ = {1.f};
  conv->output_scales_ = {1.f};

  auto out = std::make_shared<obra::OBRATensor>();
  auto in = Int8Tensor(4, 4, 2, std::vector<int8_t>(32, 1));
  // Forward answers 6 from here until SyncParamToDev has run again, so the refusals further down
  // need that call to get past this check.
  conv->Clear();
  EXPECT_EQ(conv->Forward(resource_, false, {in}, {out}), 6);
  EXPECT_EQ(log.Count("fatal error, no padding tensor for rtreousrce!!!"), 1);
  ASSERT_EQ(conv->SyncParamToDev(resource_), 0);
  EXPECT_EQ(conv->Forward(resource_, false, {Int8Tensor(4, 4, 3, std::vector<int8_t>(48, 1))},
                          {out}),
            2);  // three channels for two-channel kernels
  // A float32 blob has no int8 form without a scale.
  EXPECT_EQ(conv->Forward(resource_, false, {Tensor(1, 4, 4, 2, std::vector<float>(32, 1.f))},
                          {out}),
            3);
  EXPECT_EQ(conv->Forward(resource_, false, {in}, {out}), 0);
}

}  // namespace
}  // namespace kivo::test
