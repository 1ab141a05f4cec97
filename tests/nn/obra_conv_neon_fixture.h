// The vectorised convolution's test fixture: layers loaded from a JSON
// description and a weight record, and a check of a layer's Forward against
// the reference layer and a double-precision direct convolution.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nn/layers/obraconvolution.h"
#include "nn/neon/obra_neon_kernels.h"
#include "nn/neon/obraconvolution_neon.h"
#include "nn/obra_conv_reference.h"
#include "nn/obra_layer_fixture.h"
#include "nn/runtime/obradevinfo.h"
#include "nn/runtime/obratensor.h"

namespace obra {

using kivo::test::ConvCase;
using kivo::test::NnRandom;
using kivo::test::NnRecord;
using kivo::test::RefConv;
using kivo::test::RefExtent;

inline std::string Describe(const ConvCase& k) {
  return "k" + std::to_string(k.kh) + "x" + std::to_string(k.kw) + " s" + std::to_string(k.stride) +
         " d" + std::to_string(k.dilate) + " g" + std::to_string(k.group) + " C" +
         std::to_string(k.C) + " O" + std::to_string(k.O) + " p" + std::to_string(k.pad_y) + "," +
         std::to_string(k.pad_x) + " " + std::to_string(k.H) + "x" + std::to_string(k.W) +
         (k.bias ? " bias" : "");
}

// 1e-5 relative, with an absolute floor that grows with the sum's length.
// Root mean square of a convolution's outputs: the scale a relative
// tolerance refers to for outputs near 0.
inline double Rms(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x * x;
  return v.empty() ? 0 : std::sqrt(sum / double(v.size()));
}

inline double Tolerance(double want, int64_t terms) {
  return std::max(1e-6 + 1e-7 * double(terms), 1e-5 * std::abs(want));
}

class ConvNeonTest : public kivo::test::NnLayerFixture {
 protected:
  void TearDown() override {
    OBRADevInfo::SetNEONSupportForTesting(true);
    SetOBRANeonKernelsForTesting(nullptr);
  }

  // A layer of class L loaded from a JSON description (every extent given
  // per axis) and a weight record.
  template <typename L>
  std::shared_ptr<L> Load(const ConvCase& k, const std::vector<float>& w,
                          const std::vector<float>& b, int stride_h = 0) {
    Json::Value layer;
    Json::Value& p = layer["layer_param"];
    p["output_channel"] = k.O;
    p["stride"] = k.stride;
    p["has_bias"] = k.bias ? 1 : 0;
    p["group"] = k.group;
    p["weight_data_size"] = static_cast<int>(w.size());
    p["kernel_h"] = k.kh;
    p["kernel_w"] = k.kw;
    p["pad_y"] = k.pad_y;
    p["pad_x"] = k.pad_x;
    p["dilate"] = k.dilate;
    auto conv = std::make_shared<L>();
    conv->type_ = "ConvolutionIrregularKernel";
    conv->name_ = "conv";
    EXPECT_EQ(conv->LoadParamJson(layer, false), 0);
    if (stride_h > 0) conv->stride_h_ = stride_h;
    std::istringstream in(NnRecord(false, k.bias ? std::vector<std::vector<float>>{w, b}
                                                 : std::vector<std::vector<float>>{w}));
    EXPECT_EQ(conv->LoadBin(in), 0);
    EXPECT_EQ(Attach(*conv), 0);
    return conv;
  }
  std::shared_ptr<OBRAConvolutionNEON> LoadNeon(const ConvCase& k, uint32_t seed = 1) {
    return Load<OBRAConvolutionNEON>(k, Weights(k, seed), NnRandom(size_t(k.O), seed + 1));
  }
  static std::vector<float> Weights(const ConvCase& k, uint32_t seed) {
    return NnRandom(size_t(k.O) * (k.C / k.group) * k.kh * k.kw, seed);
  }

  // Runs the vectorised layer and the reference on the same seeded data;
  // both must match the double-precision convolution, and each other.
  // `relative` widens the tolerance for paths that round more (Winograd):
  // relative to the output, or to the outputs' root mean square near 0.
  void CheckAgainstReference(const ConvCase& k, int N, uint32_t seed,
                             std::shared_ptr<OBRAConvolutionNEON>* used = nullptr,
                             double relative = 0) {
    SCOPED_TRACE(Describe(k) + " n" + std::to_string(N));
    const std::vector<float> x = NnRandom(size_t(N) * k.C * k.H * k.W, seed);
    const std::vector<float> w = Weights(k, seed + 1);
    const std::vector<float> b = NnRandom(size_t(k.O), seed + 2);
    auto neon = Load<OBRAConvolutionNEON>(k, w, b);
    auto reference = Load<OBRAConvolution>(k, w, b);
    auto input = Tensor(N, k.W, k.H, k.C, x);
    auto out_neon = std::make_shared<OBRATensor>();
    auto out_ref = std::make_shared<OBRATensor>();
    ASSERT_EQ(neon->Forward(resource_, false, {input}, {out_neon}), 0);
    ASSERT_EQ(reference->Forward(resource_, false, {input}, {out_ref}), 0);
    int oh = 0, ow = 0;
    const std::vector<double> want = RefConv(k, N, x, w, b, &oh, &ow);
    ASSERT_EQ(out_neon->n(), N);
    ASSERT_EQ(out_neon->w(), ow);
    ASSERT_EQ(out_neon->h(), oh);
    ASSERT_EQ(out_neon->c(), k.O);
    const std::vector<float> got = Dense(*out_neon);
    const std::vector<float> ref = Dense(*out_ref);
    const int64_t terms = int64_t(k.C / k.group) * k.kh * k.kw;
    const double rms = Rms(want);
    for (size_t i = 0; i < want.size(); ++i) {
      const double tolerance =
          std::max(Tolerance(want[i], terms), relative * std::max(rms, std::abs(want[i])));
      ASSERT_NEAR(got[i], want[i], tolerance) << "element " << i;
      ASSERT_NEAR(got[i], ref[i], tolerance + Tolerance(ref[i], terms)) << "element " << i;
    }
    if (used != nullptr) *used = neon;
  }

  // Runs `conv` once on a (1, w, h, c) input so it makes its choice.
  void Choose(OBRAConvolutionNEON& conv, int w, int h, int c) {
    auto output = std::make_shared<OBRATensor>();
    ASSERT_EQ(conv.Forward(resource_, false, {Tensor(1, w, h, c, NnRandom(size_t(w) * h * c, 3))},
                           {output}),
              0);
  }
};

}  // namespace obra
