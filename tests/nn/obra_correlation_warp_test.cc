// The correlation and warp layers against naive double-precision loops over
// the unpadded inputs (zero outside), plus the closed-form cases: a 1×1
// patch without displacement, the nine-channel 3×3 grid, a collapsed grid,
// an input no larger than the border, coverage at the image edges, and the
// refusals.
#include <gtest/gtest.h>

#include <json/json.h>

#include <cmath>
#include <string>
#include <vector>

#include "dsp/obra/obra_api.h"
#include "nn/layers/obracorrelation.h"
#include "nn/layers/obrawarp.h"
#include "nn/nn_engine_setup.h"
#include "nn/obra_layer_fixture.h"
#include "nn/obra_test_log.h"
#include "support/nn_model_writer.h"
#include "support/test_support.h"

namespace obra {
namespace {

using kivo::test::NnRandom;

struct CorrCase {
  int32_t multiply, k, d, pad, s1, s2;
  int32_t n, c, h, w;
};

// Dense n-c-h-w value, 0 outside the map.
double At(const std::vector<float>& v, const CorrCase& s, int32_t n, int32_t c, int64_t y, int64_t x) {
  if (y < 0 || y >= s.h || x < 0 || x >= s.w) return 0;
  return v[((size_t(n) * s.c + c) * s.h + y) * s.w + x];
}

// Output (n, t, y, x) as the mean over the k×k patch and every channel, on
// unpadded coordinates: padded row r is input row r - pad.
std::vector<double> RefCorrelation(const CorrCase& s, const std::vector<float>& a,
                                   const std::vector<float>& b, int32_t* oh, int32_t* ow,
                                   int32_t* channels) {
  const int32_t r = (s.k - 1) / 2, border = s.d + r;
  const int32_t radius = s.s2 == 0 ? 0 : s.d / s.s2, grid = 2 * radius + 1;
  *oh = int32_t(std::ceil(double(s.h + 2 * s.pad - 2 * border) / s.s1));
  *ow = int32_t(std::ceil(double(s.w + 2 * s.pad - 2 * border) / s.s1));
  *channels = grid * grid;
  std::vector<double> out;
  for (int32_t n = 0; n < s.n; ++n) {
    for (int32_t t = 0; t < grid * grid; ++t) {
      const int32_t dx = (t % grid - radius) * s.s2, dy = (t / grid - radius) * s.s2;
      for (int32_t y = 0; y < *oh; ++y) {
        for (int32_t x = 0; x < *ow; ++x) {
          double sum = 0;
          for (int32_t j = 0; j < s.k; ++j) {
            for (int32_t i = 0; i < s.k; ++i) {
              for (int32_t c = 0; c < s.c; ++c) {
                const int64_t ya = s.d + s.s1 * y + j - s.pad, xa = s.d + s.s1 * x + i - s.pad;
                const double va = At(a, s, n, c, ya, xa), vb = At(b, s, n, c, ya + dy, xa + dx);
                sum += s.multiply == 1 ? va * vb : std::fabs(va - vb);
              }
            }
          }
          out.push_back(sum / (s.k * s.k * s.c));
        }
      }
    }
  }
  return out;
}

class CorrelationWarpTest : public kivo::test::NnLayerFixture {
 protected:
  std::shared_ptr<OBRACorrelation> Correlation(const CorrCase& s, bool attach = true) {
    auto layer = std::make_shared<OBRACorrelation>();
    OBRATokenList tokens{"2", "1", "a", "b", "y"};
    for (int32_t v : {s.multiply, s.k, s.d, s.pad, s.s1, s.s2}) tokens.push_back(std::to_string(v));
    EXPECT_EQ(layer->LoadParam(tokens, false), 0);
    if (attach) {
      EXPECT_EQ(Attach(*layer), 0);
    }
    return layer;
  }
};

TEST_F(CorrelationWarpTest, CorrelationFollowsTheNaiveLoops) {
  const CorrCase cases[] = {
      {1, 1, 0, 0, 1, 1, 1, 1, 5, 7},  // the element-wise product
      {0, 1, 0, 0, 1, 1, 1, 1, 5, 7},  // the absolute difference
      {1, 1, 1, 1, 1, 1, 1, 3, 6, 5},  // nine channels, zero outside input 1
      {1, 3, 2, 2, 2, 2, 2, 2, 9, 11},
      {0, 3, 2, 2, 2, 2, 2, 2, 9, 11},
      {1, 3, 4, 1, 3, 3, 1, 2, 17, 14},  // displacements 3 apart, ceil-divided size
      {1, 2, 3, 0, 1, 0, 1, 4, 10, 9},  // stride2 0: one channel
      {1, 5, 1, 3, 1, 1, 1, 1, 6, 6},
  };
  for (const CorrCase& s : cases) {
    SCOPED_TRACE(::testing::Message() << "k" << s.k << " d" << s.d << " p" << s.pad << " s" << s.s1
                                      << "," << s.s2 << " mul" << s.multiply);
    const size_t count = size_t(s.n) * s.c * s.h * s.w;
    const std::vector<float> a = NnRandom(count, 11, 1.f), b = NnRandom(count, 12, 1.f);
    auto layer = Correlation(s);
    auto out = std::make_shared<OBRATensor>();
    ASSERT_EQ(layer->Forward(resource_, false, {Tensor(s.n, s.w, s.h, s.c, a), Tensor(s.n, s.w, s.h, s.c, b)},
                             {out}),
              0);
    int32_t oh = 0, ow = 0, channels = 0;
    const std::vector<double> want = RefCorrelation(s, a, b, &oh, &ow, &channels);
    ASSERT_EQ(out->n(), s.n);
    ASSERT_EQ(out->c(), channels);
    ASSERT_EQ(out->h(), oh);
    ASSERT_EQ(out->w(), ow);
    const std::vector<float> got = Dense(*out);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5) << i;
  }
}

TEST_F(CorrelationWarpTest, CorrelationClosedForms) {
  // k1 d0: one channel, the product of the inputs itself.
  const CorrCase plain{1, 1, 0, 0, 1, 1, 1, 1, 2, 3};
  const std::vector<float> a{1, -2, 3, 4, 0.5f, -1}, b{2, 2, -1, 0.25f, 4, 3};
  auto out = std::make_shared<OBRATensor>();
  ASSERT_EQ(Correlation(plain)->Forward(resource_, false, {Tensor(1, 3, 2, 1, a), Tensor(1, 3, 2, 1, b)}, {out}), 0);
  EXPECT_EQ(Dense(*out), (std::vector<float>{2, -4, -3, 1, 2, -3}));

  // k1 d1 p1 on one pixel-shifted copy: channel t = 3·(dy+1) + (dx+1) finds
  // the shift; the image moved one column right matches at dx = +1.
  const CorrCase shift{1, 1, 1, 1, 1, 1, 1, 1, 4, 4};
  std::vector<float> img(16), moved(16, 0.f);
  for (int i = 0; i < 16; ++i) img[i] = float(i + 1);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x + 1 < 4; ++x) moved[y * 4 + x + 1] = img[y * 4 + x];
  }
  ASSERT_EQ(Correlation(shift)->Forward(resource_, false, {Tensor(1, 4, 4, 1, img), Tensor(1, 4, 4, 1, moved)}, {out}), 0);
  ASSERT_EQ(out->c(), 9);
  const std::vector<float> got = Dense(*out);
  // Pixel (1, 1) = 6: channel 5 (dy 0, dx +1) reads moved(1, 2) = img(1, 1).
  EXPECT_FLOAT_EQ(got[5 * 16 + 1 * 4 + 1], 36.f);
  EXPECT_FLOAT_EQ(got[4 * 16 + 1 * 4 + 1], 6.f * img[4]);  // dx 0 reads moved(1, 1) = img(1, 0)
  EXPECT_FLOAT_EQ(got[0 * 16 + 0 * 4 + 0], 0.f);           // (−1, −1) lies outside

  // k3 d4 p0 on 10×10: the border takes everything.
  const CorrCase empty{1, 3, 4, 0, 1, 1, 1, 1, 10, 10};
  const std::vector<float> z = NnRandom(100, 3, 1.f);
  ASSERT_EQ(Correlation(empty)->Forward(resource_, false, {Tensor(1, 10, 10, 1, z), Tensor(1, 10, 10, 1, z)}, {out}), 0);
  EXPECT_EQ(out->c(), 81);
  EXPECT_EQ(out->h(), 0);
  EXPECT_EQ(out->w(), 0);
}

TEST_F(CorrelationWarpTest, CorrelationRefusals) {
  kivo::test::ObraLogCapture log;
  const CorrCase s{1, 1, 1, 1, 1, 1, 1, 3, 4, 4};
  auto three = Tensor(1, 4, 4, 3, NnRandom(48, 1, 1.f));
  auto four = Tensor(1, 4, 4, 4, NnRandom(64, 2, 1.f));
  auto out = std::make_shared<OBRATensor>();
  EXPECT_EQ(Correlation(s)->Forward(resource_, false, {three, four}, {out}), -1);
  EXPECT_EQ(log.Count("the bot[0]->c:3, bot[1]->c:4"), 1);
  // Input 1 smaller than input 0 would be read past its end.
  auto small = Tensor(1, 3, 4, 3, NnRandom(36, 3, 1.f));
  EXPECT_EQ(Correlation(s)->Forward(resource_, false, {three, small}, {out}), 2);
  // No bordered copies for this resource: never prepared, or cleared.
  EXPECT_EQ(Correlation(s, /*attach=*/false)->Forward(resource_, false, {three, three}, {out}), 6);
  auto cleared = Correlation(s);
  cleared->Clear();
  EXPECT_EQ(cleared->Forward(resource_, true, {three, three}, {out}), 6);
  EXPECT_EQ(log.Count("fatal error, no padding tensor for rtreousrce!!!"), 2);
  // An input smaller than the border.
  const CorrCase wide{1, 3, 4, 0, 1, 1, 1, 1, 4, 4};
  auto tiny = Tensor(1, 4, 4, 1, NnRandom(16, 4, 1.f));
  EXPECT_EQ(Correlation(wide)->Forward(resource_, false, {tiny, tiny}, {out}), 2);

  // Loader refusals: stride1 0, kernel 0, negative pad / displacement /
  // stride2, and a line with five values.
  for (const OBRATokenList& values : std::vector<OBRATokenList>{{"1", "1", "1", "0", "0", "1"},
                                                               {"1", "0", "1", "0", "1", "1"},
                                                               {"1", "1", "1", "-1", "1", "1"},
                                                               {"1", "1", "-1", "0", "1", "1"},
                                                               {"1", "1", "1", "0", "1", "-1"},
                                                               {"1", "1", "1", "0", "1"}}) {
    OBRACorrelation bad;
    OBRATokenList tokens{"2", "1", "a", "b", "y"};
    tokens.insert(tokens.end(), values.begin(), values.end());
    EXPECT_EQ(bad.LoadParam(tokens, false), 8) << ::testing::PrintToString(values);
  }
  Json::Value json;
  ASSERT_TRUE(Json::Reader().parse(
      R"({"layer_param": {"corr_multiply": 1, "kernel_size": 3, "max_displacement": 2, "pad_size": 2, "stride1": 1}})",
      json));
  OBRACorrelation missing;
  EXPECT_EQ(missing.LoadParamJson(json, true), 8);
  EXPECT_EQ(missing.kernel_size_, 3);  // read before the missing key
  json["layer_param"]["stride2"] = 1;
  EXPECT_EQ(missing.LoadParamJson(json, true), 0);
  json["layer_param"]["stride1"] = 0;
  EXPECT_EQ(missing.LoadParamJson(json, true), 8);
}

// Bilinear sample of the dense image with the layer's coverage rule, in double.
double RefWarp(const std::vector<float>& img, int32_t h_size, int32_t w_size, int32_t plane, float fx,
               float fy, int32_t h, int32_t w) {
  const double x = double(fx + float(w)), y = double(fy + float(h));
  const double x0 = std::floor(x), y0 = std::floor(y), x1 = std::ceil(x), y1 = std::ceil(y);
  const double ax = x - x0, ay = y - y0;
  double sample = 0, coverage = 0;
  const double cx[4] = {x0, x1, x0, x1}, cy[4] = {y0, y0, y1, y1};
  const double cw[4] = {(1 - ay) * (1 - ax), (1 - ay) * ax, (1 - ax) * ay, ay * ax};
  for (int i = 0; i < 4; ++i) {
    if (cx[i] < 0 || cx[i] >= w_size || cy[i] < 0 || cy[i] >= h_size) continue;
    coverage += cw[i];
    sample += cw[i] * img[size_t(plane) + size_t(cy[i]) * w_size + size_t(cx[i])];
  }
  return coverage >= 0.9999 ? sample : 0;
}

TEST_F(CorrelationWarpTest, WarpSamplesBilinearlyAndDropsUncoveredPixels) {
  constexpr int32_t N = 2, C = 3, H = 5, W = 6;
  const std::vector<float> image = NnRandom(size_t(N) * C * H * W, 21, 1.f);
  OBRAWarp warp;
  auto out = std::make_shared<OBRATensor>();

  // A zero field reproduces the image bit for bit.
  ASSERT_EQ(warp.Forward(resource_, false,
                         {Tensor(N, W, H, C, image), Tensor(N, W, H, 2, std::vector<float>(N * 2 * H * W, 0.f))},
                         {out}),
            0);
  EXPECT_EQ(Dense(*out), image);

  // A random field of up to ±1.5 pixels (a third channel is ignored).
  const std::vector<float> field = NnRandom(size_t(N) * 3 * H * W, 22, 1.5f);
  ASSERT_EQ(warp.Forward(resource_, false, {Tensor(N, W, H, C, image), Tensor(N, W, H, 3, field)}, {out}), 0);
  const std::vector<float> got = Dense(*out);
  int zeros = 0;
  for (int32_t n = 0; n < N; ++n) {
    for (int32_t c = 0; c < C; ++c) {
      for (int32_t h = 0; h < H; ++h) {
        for (int32_t w = 0; w < W; ++w) {
          const float fx = field[((size_t(n) * 3 + 0) * H + h) * W + w];
          const float fy = field[((size_t(n) * 3 + 1) * H + h) * W + w];
          const double want = RefWarp(image, H, W, (n * C + c) * H * W, fx, fy, h, w);
          zeros += want == 0 ? 1 : 0;
          ASSERT_NEAR(got[((size_t(n) * C + c) * H + h) * W + w], want, 1e-6) << n << c << h << w;
        }
      }
    }
  }
  EXPECT_GT(zeros, 0);  // some samples left the image

  // x = −0.5 at (0, 0): half the weight is outside, so 0; x = W − 1 exactly
  // at (0, 1): both columns are the last one, so the edge pixel.
  std::vector<float> edge(2 * H * W, 0.f);
  edge[0] = -0.5f;
  edge[1] = float(W - 1) - 1.f;
  const std::vector<float> one = NnRandom(size_t(H) * W, 23, 1.f);
  ASSERT_EQ(warp.Forward(resource_, false, {Tensor(1, W, H, 1, one), Tensor(1, W, H, 2, edge)}, {out}), 0);
  const std::vector<float> e = Dense(*out);
  EXPECT_EQ(e[0], 0.f);
  EXPECT_EQ(e[1], one[W - 1]);
  EXPECT_EQ(e[2], one[2]);
}

TEST_F(CorrelationWarpTest, WarpRefusesFieldsThatDoNotFit) {
  kivo::test::ObraLogCapture log;
  OBRAWarp warp;
  auto image = Tensor(1, 4, 3, 2, NnRandom(24, 1, 1.f));
  auto out = std::make_shared<OBRATensor>();
  EXPECT_EQ(warp.Forward(resource_, false, {image, Tensor(1, 4, 3, 1, NnRandom(12, 2, 1.f))}, {out}), 2);
  EXPECT_EQ(warp.Forward(resource_, false, {image, Tensor(1, 4, 2, 2, NnRandom(16, 2, 1.f))}, {out}), 2);
  EXPECT_EQ(warp.Forward(resource_, false, {image, Tensor(1, 5, 3, 2, NnRandom(30, 2, 1.f))}, {out}), 2);
  EXPECT_EQ(warp.Forward(resource_, false, {image, Tensor(2, 4, 3, 2, NnRandom(48, 2, 1.f))}, {out}), 2);
  EXPECT_EQ(warp.Forward(resource_, false, {image}, {out}), 2);
}

// Two maps → Correlation, and image + field → Warp, loaded from a JSON
// description and run through the C interface on two workers (each with its
// own bordered copies).
TEST(CorrelationWarpEngineTest, BothLayersRunOnEveryWorker) {
  kivo::test::TempDir dir;
  const std::vector<kivo::test::NnLayerSpec> model = {
      {"Input", "in_a", {}, {"a"}, {}},
      {"Input", "in_b", {}, {"b"}, {}},
      {"Correlation", "corr", {"a", "b"}, {"corr"},
       {{"corr_multiply", "1"}, {"kernel_size", "1"}, {"max_displacement", "0"}, {"pad_size", "0"},
        {"stride1", "1"}, {"stride2", "1"}}},
      {"Warp", "warp", {"a", "b"}, {"warped"}, {}},
  };
  const std::string path = dir.file("corr.json");
  ASSERT_TRUE(kivo::test::WriteNnFile(path, kivo::test::WriteNnJson(model)));
  ASSERT_TRUE(kivo::test::WriteNnFile(dir.file("corr.bin"), ""));
  void* context = kivo::test::NewCpuContext(2);
  ASSERT_NE(context, nullptr);
  const char* inputs[2] = {"a", "b"};
  const char* outputs[2] = {"corr", "warped"};
  const OBRABlobDimension_ dims[2] = {{1, 2, 3, 4}, {1, 2, 3, 4}};
  const std::string bin = dir.file("corr.bin");
  OBRAModelEngineParam_ p = kivo::test::OneBlobEngineParam(path, bin, inputs, outputs, dims, 0);
  p.input_blob_count = 2;
  p.output_blob_count = 2;
  p.inplace = 0;
  void* engine = nullptr;
  ASSERT_EQ(MORVIK_OBRAModelEngineCreate(context, &p, &engine), 0);
  std::vector<float> a = NnRandom(24, 31, 1.f), b(24, 0.f);
  for (int pass = 0; pass < 4; ++pass) {
    std::vector<float> corr(12, -1.f), warped(24, -1.f);
    void* ins[2] = {a.data(), b.data()};
    void* outs[2] = {corr.data(), warped.data()};
    ASSERT_EQ(MORVIK_OBRAModelEngineDoProcess(engine, ins, outs), 0);
    EXPECT_EQ(warped, a);  // a zero field
    for (float v : corr) EXPECT_EQ(v, 0.f);
  }
  b = NnRandom(24, 32, 1.f);
  std::vector<float> corr(12), warped(24);
  void* ins[2] = {a.data(), b.data()};
  void* outs[2] = {corr.data(), warped.data()};
  ASSERT_EQ(MORVIK_OBRAModelEngineDoProcess(engine, ins, outs), 0);
  for (int i = 0; i < 12; ++i) EXPECT_NEAR(corr[i], (a[i] * b[i] + a[12 + i] * b[12 + i]) / 2, 1e-6) << i;
  EXPECT_EQ(MORVIK_OBRAModelEngineDestroy(engine), 0);
  EXPECT_EQ(MORVIK_OBRAUninitialize(context), 0);
}

}  // namespace
}  // namespace obra
