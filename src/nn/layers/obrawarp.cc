/*
 * Resamples an image at positions shifted by a field. Forward checks that the two inputs fit,
 * shapes the output, and then for each pixel derives four corners and their weights, which all
 * channels share. Corner supplies each corner's value with a 0 or 1 mask, and the weighted masks
 * decide whether the blended value is kept.
 */
#include "nn/layers/obrawarp.h"

#include <cmath>

#include "nn/layers/obra_copy_frame.h"
#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAWarp";

// Image value at a corner and its mask: (0, 0) outside the image. The test
// runs on the float corner, so no out-of-range value is turned into an int.
inline void Corner(const OBRABuff& image, const float* data, int32_t n, int32_t c, float row,
                   float col, float& q, float& m) {
  // A NaN position fails these comparisons and so counts as outside; its coverage is NaN too,
  // fails the threshold test in Forward and gives 0.
  if (col >= 0.f && col < static_cast<float>(image.w()) && row >= 0.f &&
      row < static_cast<float>(image.h())) {
    q = data[Fp32Index(image, n, c, static_cast<int32_t>(row), static_cast<int32_t>(col))];
    m = 1.f;
  } else {
    q = 0.f;
    m = 0.f;
  }
}

}  // namespace

int OBRAWarp::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                      const OBRATensorList& inputs, const OBRATensorList& outputs) {
  if (inputs.size() < 2 || !inputs[0] || !inputs[1] || outputs.empty() || !outputs[0]) {
    OBRA_LOGE(kTag, "layer:%s needs an image, a field and one output", name_.c_str());
    return 2;
  }
  const OBRATensor& image = *inputs[0];
  const OBRATensor& field = *inputs[1];
  if (field.c() < 2 || field.n() != image.n() || field.h() != image.h() || field.w() != image.w()) {
    OBRA_LOGE(kTag, "layer:%s field %dx%dx%dx%d does not fit image %dx%dx%d", name_.c_str(),
              field.n(), field.c(), field.h(), field.w(), image.n(), image.h(), image.w());
    return 2;
  }
  // Only the first two inputs are passed on, whatever else the caller supplied.
  const OBRATensorList both{inputs[0], inputs[1]};
  int ret = GenerateBlobData(OBRADATATYPE_FP32, resource, shape_only, both, outputs);
  if (ret != 0) {
    OBRA_LOGE(kTag, "gen data failed, ret:%d", ret);
    return ret;
  }
  std::shared_ptr<OBRABuff> write;
  ret = outputs[0]->GetDataBuff2Write(OBRADATATYPE_FP32, write);
  if (ret != 0) {
    OBRA_LOGE(kTag, "get data buff to write failed");
    return ret;
  }
  // A shape-only pass ends before the inputs' buffers are requested, so their contents need not be
  // ready.
  if (shape_only) return 0;
  std::shared_ptr<OBRABuff> read_image;
  std::shared_ptr<OBRABuff> read_field;
  ret = image.GetDataBuff2Read(OBRADATATYPE_FP32, read_image);
  if (ret == 0) ret = field.GetDataBuff2Read(OBRADATATYPE_FP32, read_field);
  if (ret != 0) {
    OBRA_LOGE(kTag, "get data buff to read failed");
    return ret;
  }
  const OBRABuff& img = *read_image;
  const OBRABuff& flow = *read_field;
  OBRABuff& out = *write;
  const float* pi = Fp32Data(img);
  const float* pf = Fp32Data(flow);
  float* po = Fp32Data(out);
  // A sample may come from anywhere in the image, so writing into the image's own buffer would
  // feed already warped pixels to later ones.
  for (int32_t n = 0; n < image.n(); ++n) {
    for (int32_t w = 0; w < image.w(); ++w) {
      for (int32_t h = 0; h < image.h(); ++h) {
        const float x = pf[Fp32Index(flow, n, 0, h, w)] + static_cast<float>(w);
        const float y = pf[Fp32Index(flow, n, 1, h, w)] + static_cast<float>(h);
        // At a whole coordinate floor and ceil agree and the fraction is 0, so the last column or
        // row still samples itself without reaching past the edge.
        const float x0 = std::floor(x), x1 = std::ceil(x);
        const float y0 = std::floor(y), y1 = std::ceil(y);
        const float ax = x - x0;
        const float ay = y - y0;
        // The first digit refers to x, the second to y. For x = 2.25 and y = 5, w00 is 0.75, w10
        // is 0.25 and the other two are 0.
        const float w00 = (1.f - ay) * (1.f - ax);
        const float w10 = (1.f - ay) * ax;
        const float w01 = (1.f - ax) * ay;
        const float w11 = ay * ax;
        for (int32_t c = 0; c < image.c(); ++c) {
          float q00, q10, q01, q11, m00, m10, m01, m11;
          Corner(img, pi, n, c, y0, x0, q00, m00);
          Corner(img, pi, n, c, y0, x1, q10, m10);
          Corner(img, pi, n, c, y1, x0, q01, m01);
          Corner(img, pi, n, c, y1, x1, q11, m11);
          float coverage = m00 * w00;
          coverage = std::fma(m10, w10, coverage);
          coverage = std::fma(m01, w01, coverage);
          coverage = std::fma(m11, w11, coverage);
          float sample = q00 * w00;
          sample = std::fma(q10, w10, sample);
          sample = std::fma(q01, w01, sample);
          sample = std::fma(q11, w11, sample);
          // The kept sample is not divided by its coverage. With y whole, x = -0.25 leaves only
          // column 0 inside with weight 0.75, so the pixel becomes 0.
          po[Fp32Index(out, n, c, h, w)] = static_cast<double>(coverage) >= 0.9999 ? sample : 0.f;
        }
      }
    }
  }
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRAWarp() {
  return std::make_shared<OBRAWarp>();
}

}  // namespace obra
