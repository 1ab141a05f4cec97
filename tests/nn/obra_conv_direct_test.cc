// The direct k x k kernels and the Winograd F(6x6, 3x3) path of the
// vectorised convolution: every kernel on bare buffers against a
// double-precision direct convolution over a seeded table of shapes, their
// writes and reads (guard pages), the packed Winograd kernel against G·g·Gᵀ
// in double, the Winograd convolution against the direct one and against
// im2col + cblas_sgemm, and every path through the layer on both kernel
// builds.
#include <gtest/gtest.h>
#include <cblas.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "nn/guard_page_allocator.h"
#include "nn/neon/obraconv_neon_kernels.h"
#include "nn/neon/obraconv_winograd.h"
#include "nn/new_counter.h"
#include "nn/obra_conv_neon_fixture.h"

namespace obra {
namespace {

using Impl = OBRAConvolutionNEONImpl;

struct DirectKernelCase {
  const char* name;
  OBRAConvFunc func;
  int k, s;
};
const DirectKernelCase kDirect[] = {
    {"conv2x2s1", Impl::conv2x2s1_neon, 2, 1}, {"conv3x3s1", Impl::conv3x3s1_neon, 3, 1},
    {"conv3x3s2", Impl::conv3x3s2_neon, 3, 2}, {"conv3x3s4", Impl::conv3x3s4_neon, 3, 4},
    {"conv4x4s4", Impl::conv4x4s4_neon, 4, 4}, {"conv5x5s1", Impl::conv5x5s1_neon, 5, 1},
    {"conv5x5s2", Impl::conv5x5s2_neon, 5, 2}, {"conv5x5s4", Impl::conv5x5s4_neon, 5, 4},
    {"conv7x7s1", Impl::conv7x7s1_neon, 7, 1}, {"conv7x7s2", Impl::conv7x7s2_neon, 7, 2},
    {"conv7x7s4", Impl::conv7x7s4_neon, 7, 4},
};

// The stride-4 kernels that take kernel_h and group from the layer.
bool TakesLayerFields(const DirectKernelCase& d) { return d.s == 4 && d.k != 4; }

// One bare kernel call: n images, C input and O output channels, an oh x ow
// output; kh rows per kernel (the width is the kernel's).
struct BareShape {
  int n, C, O, oh, ow;
  bool bias;
  int kh, group;
};

std::string DescribeBare(const DirectKernelCase& d, const BareShape& s) {
  return std::string(d.name) + " n" + std::to_string(s.n) + " C" + std::to_string(s.C) + " O" +
         std::to_string(s.O) + " out " + std::to_string(s.oh) + "x" + std::to_string(s.ow) +
         " kh" + std::to_string(s.kh) + " g" + std::to_string(s.group) + (s.bias ? " bias" : "");
}

float* Floats(OBRABuff& b) { return static_cast<float*>(b.data()); }

// Fills every float of a buffer's planes (padded columns included).
void FillPlanes(OBRABuffFp32& b, const std::vector<float>& values) {
  std::copy(values.begin(), values.end(), Floats(b));
}
int64_t PlaneFloats(const OBRABuffFp32& b) { return int64_t{b.n()} * b.c() * b.h() * b.row_stride(); }

// out[b][p][y][x] = bias[p] + Σ in[b][q][y·s + r][x·s + c]·w[p][q'][r][c] in
// double, over the input channels q of p's group, for x < ow.
std::vector<double> BareReference(const OBRABuffFp32& in, const OBRAConvolution& layer,
                                  const BareShape& s, int kw, int stride) {
  const float* x = static_cast<const float*>(in.data());
  const int64_t row = in.row_stride(), plane = row * in.h();
  const int cg = s.C / s.group, og = s.O / s.group;
  std::vector<double> out(size_t(s.n) * s.O * s.oh * s.ow);
  for (int b = 0; b < s.n; ++b) {
    for (int p = 0; p < s.O; ++p) {
      const int g = p / og;
      for (int y = 0; y < s.oh; ++y) {
        for (int xo = 0; xo < s.ow; ++xo) {
          double sum = s.bias ? double(layer.bias_[p]) : 0.0;
          for (int i = 0; i < cg; ++i) {
            const float* src = x + (int64_t{b} * s.C + g * cg + i) * plane;
            for (int r = 0; r < s.kh; ++r) {
              for (int c = 0; c < kw; ++c) {
                sum += double(src[(y * stride + r) * row + xo * stride + c]) *
                       layer.weights_[size_t(((p * cg + i) * s.kh + r) * kw + c)];
              }
            }
          }
          out[size_t(((b * s.O + p) * s.oh + y) * s.ow + xo)] = sum;
        }
      }
    }
  }
  return out;
}

class ConvDirectTest : public ConvNeonTest {
 protected:
  // A layer carrying only what a kernel reads: weights, bias, kernel_h,
  // strides and group.
  static std::shared_ptr<OBRAConvolution> BareLayer(const BareShape& s, int kw, int stride,
                                                    uint32_t seed) {
    auto layer = std::make_shared<OBRAConvolution>();
    layer->output_channel_ = s.O;
    layer->kernel_w_ = kw;
    layer->kernel_h_ = s.kh;
    layer->stride_w_ = layer->stride_h_ = stride;
    layer->group_ = s.group;
    layer->has_bias_ = s.bias;
    const int cg = s.group > 0 ? s.C / s.group : 0;
    layer->weight_data_size_ = s.O * cg * s.kh * kw;
    const std::vector<float> w = NnRandom(size_t(layer->weight_data_size_), seed);
    layer->weights_.reset(new float[w.size() + 4]());
    std::copy(w.begin(), w.end(), layer->weights_.get());
    layer->weights_len_ = layer->weight_data_size_;
    if (s.bias) {
      const std::vector<float> b = NnRandom(size_t(s.O), seed + 1, 4.f);
      layer->bias_.reset(new float[b.size()]);
      std::copy(b.begin(), b.end(), layer->bias_.get());
      layer->bias_len_ = s.O;
    }
    return layer;
  }

  // Runs one kernel on a random bordered input and checks the valid
  // columns against the double convolution. A single image is written
  // through a view of the first O channels of an O + 1 channel buffer whose
  // last channel must stay untouched.
  void CheckBare(const DirectKernelCase& d, const BareShape& s, uint32_t seed) {
    SCOPED_TRACE(DescribeBare(d, s));
    const int in_w = (s.ow - 1) * d.s + d.k, in_h = (s.oh - 1) * d.s + s.kh;
    auto layer = BareLayer(s, d.k, d.s, seed);
    OBRABuffFp32 in;
    ASSERT_EQ(in.Initialize(resource_, s.n, in_w, in_h, s.C), 0);
    FillPlanes(in, NnRandom(size_t(PlaneFloats(in)), seed + 2));
    const std::vector<double> want = BareReference(in, *layer, s, d.k, d.s);
    OBRABuffFp32 whole;
    std::shared_ptr<OBRABuff> view;
    OBRABuffFp32* out = &whole;
    const float kSentinel = std::nanf("1");
    if (s.n == 1) {
      ASSERT_EQ(whole.Initialize(resource_, 1, s.ow, s.oh, s.O + 1), 0);
      std::fill(Floats(whole), Floats(whole) + PlaneFloats(whole), kSentinel);
      ASSERT_EQ(whole.SliceCopy(view, 0, s.O), 0);
      out = static_cast<OBRABuffFp32*>(view.get());
    } else {
      ASSERT_EQ(whole.Initialize(resource_, s.n, s.ow, s.oh, s.O), 0);
      std::fill(Floats(whole), Floats(whole) + PlaneFloats(whole), kSentinel);
    }
    d.func(resource_, &in, out, layer.get());
    const float* y = Floats(*out);
    const int64_t row = out->row_stride();
    const int64_t terms = int64_t(s.C / s.group) * s.kh * d.k;
    for (int b = 0; b < s.n; ++b) {
      for (int p = 0; p < s.O; ++p) {
        for (int r = 0; r < s.oh; ++r) {
          const float* line = y + ((int64_t{b} * s.O + p) * s.oh + r) * row;
          for (int x = 0; x < row; ++x) {
            if (x >= s.ow) {
              ASSERT_FALSE(std::isnan(line[x])) << "padded column " << x << " not written";
              continue;
            }
            const double w = want[size_t(((b * s.O + p) * s.oh + r) * s.ow + x)];
            ASSERT_NEAR(line[x], w, Tolerance(w, terms)) << "image " << b << " channel " << p
                                                         << " at " << r << "," << x;
          }
        }
      }
    }
    if (s.n == 1) {
      const float* spare = Floats(whole) + int64_t{s.O} * s.oh * row;
      for (int64_t i = 0; i < int64_t{s.oh} * row; ++i) {
        ASSERT_TRUE(std::isnan(spare[i])) << "write past the view at float " << i;
      }
    }
  }
};

// ---- direct kernels on bare buffers

TEST_F(ConvDirectTest, EveryDirectKernelMatchesTheDoubleConvolutionOverASeededTable) {
  std::mt19937 rng(20261214);
  auto pick = [&rng](std::initializer_list<int> values) {
    std::vector<int> v(values);
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
  };
  for (const DirectKernelCase& d : kDirect) {
    // The pairings' tails first: odd rows, odd output and input channels,
    // an output width of 5 (columns 5 to 7 meaningless), then random ones.
    std::vector<BareShape> shapes = {
        {1, 3, 3, 3, 5, true, d.k, 1},  {1, 5, 5, 5, 5, false, d.k, 1},
        {1, 2, 2, 2, 8, true, d.k, 1},  {1, 1, 1, 1, 1, true, d.k, 1},
        {2, 3, 3, 3, 9, true, d.k, 1},  {2, 4, 2, 2, 13, false, d.k, 1},
    };
    for (int round = 0; round < 24; ++round) {
      shapes.push_back({pick({1, 1, 2}), pick({1, 2, 3, 4, 5, 7}), pick({1, 2, 3, 5}),
                        pick({1, 2, 3, 4, 5}), pick({1, 3, 4, 5, 8, 9, 12, 13, 17}),
                        pick({0, 1}) == 1, d.k, 1});
    }
    if (TakesLayerFields(d)) {
      // Kernel heights other than the width come from the layer.
      shapes.push_back({1, 3, 2, 3, 5, true, 1, 1});
      shapes.push_back({2, 2, 3, 2, 9, true, d.k + 1, 1});
    }
    for (size_t i = 0; i < shapes.size(); ++i) {
      CheckBare(d, shapes[i], 1000u + uint32_t(i));
      if (HasFatalFailure()) return;
    }
  }
}

TEST_F(ConvDirectTest, NoInputChannelsLeaveTheBiasOrZero) {
  for (const DirectKernelCase& d : kDirect) {
    for (bool bias : {false, true}) {
      SCOPED_TRACE(std::string(d.name) + (bias ? " bias" : ""));
      const BareShape s{1, 0, 3, 2, 5, bias, d.k, 1};
      auto layer = BareLayer(s, d.k, d.s, 7);
      OBRABuffFp32 in, out;
      ASSERT_EQ(in.Initialize(resource_, 1, 4 * d.s + d.k, d.s + d.k, 0), 0);
      ASSERT_EQ(out.Initialize(resource_, 1, s.ow, s.oh, s.O), 0);
      std::fill(Floats(out), Floats(out) + PlaneFloats(out), 123.f);
      d.func(resource_, &in, &out, layer.get());
      const int64_t plane = s.oh * out.row_stride();
      for (int p = 0; p < s.O; ++p) {
        for (int64_t i = 0; i < plane; ++i) {
          ASSERT_EQ(Floats(out)[p * plane + i], bias ? layer->bias_[p] : 0.f) << p << " " << i;
        }
      }
    }
  }
}

TEST_F(ConvDirectTest, StrideFourKernelsWalkEveryImageAndHonourGroups) {
  for (const DirectKernelCase& d : kDirect) {
    if (!TakesLayerFields(d)) continue;
    // Two groups of 2 input and 2 output channels, two images.
    const BareShape s{2, 4, 4, 3, 5, true, d.k, 2};
    CheckBare(d, s, 31);
    if (HasFatalFailure()) return;
    SCOPED_TRACE(d.name);
    auto layer = BareLayer(s, d.k, d.s, 32);
    EXPECT_EQ(layer->weight_data_size_, 4 * 2 * d.k * d.k) << "2·kh·kw weights per output";
    const int in_w = (s.ow - 1) * 4 + d.k, in_h = (s.oh - 1) * 4 + d.k;
    OBRABuffFp32 in, a, b;
    ASSERT_EQ(in.Initialize(resource_, 2, in_w, in_h, 4), 0);
    FillPlanes(in, NnRandom(size_t(PlaneFloats(in)), 33));
    ASSERT_EQ(a.Initialize(resource_, 2, s.ow, s.oh, 4), 0);
    ASSERT_EQ(b.Initialize(resource_, 2, s.ow, s.oh, 4), 0);
    d.func(resource_, &in, &a, layer.get());
    // Changing input channels 2 and 3 of both images moves only the valid
    // columns of outputs 2 and 3.
    const int64_t in_plane = in_h * in.row_stride(), out_plane = s.oh * a.row_stride();
    for (int img = 0; img < 2; ++img) {
      float* c2 = Floats(in) + (img * 4 + 2) * in_plane;
      for (int64_t i = 0; i < 2 * in_plane; ++i) c2[i] += 1.f;
    }
    d.func(resource_, &in, &b, layer.get());
    for (int img = 0; img < 2; ++img) {
      for (int p = 0; p < 4; ++p) {
        bool same = true;
        for (int r = 0; r < s.oh; ++r) {
          const int64_t at = (img * 4 + p) * out_plane + r * a.row_stride();
          same &= std::memcmp(Floats(a) + at, Floats(b) + at, sizeof(float) * size_t(s.ow)) == 0;
        }
        EXPECT_EQ(same, p < 2) << "image " << img << " output " << p;
      }
    }
  }
}

TEST_F(ConvDirectTest, StrideFourOutputsPastTheLastWholeGroupKeepTheBias) {
  // 5 outputs in 2 groups: output 4 would read input channels 4 and 5 of a
  // 4-channel input; it keeps its bias instead.
  for (const DirectKernelCase& d : kDirect) {
    if (!TakesLayerFields(d)) continue;
    SCOPED_TRACE(d.name);
    const BareShape s{1, 4, 5, 2, 3, true, d.k, 2};
    auto layer = BareLayer(s, d.k, d.s, 35);
    OBRABuffFp32 in, out;
    ASSERT_EQ(in.Initialize(resource_, 1, 2 * 4 + d.k, 4 + d.k, 4), 0);
    FillPlanes(in, NnRandom(size_t(PlaneFloats(in)), 36));
    ASSERT_EQ(out.Initialize(resource_, 1, s.ow, s.oh, s.O), 0);
    d.func(resource_, &in, &out, layer.get());
    const int64_t plane = s.oh * out.row_stride();
    for (int64_t i = 0; i < plane; ++i) ASSERT_EQ(Floats(out)[4 * plane + i], layer->bias_[4]);
  }
}

TEST_F(ConvDirectTest, ReadsPastARowStayInTheSpareFloatsOfTheLastView) {
  // Every block ends right in front of an inaccessible page: a read past a
  // buffer's spare floats faults. The input is the last channel view of a
  // three-channel buffer, so the last rows read are the buffer's last; then
  // a view of memory that holds only 28 floats after the last row.
  manager_->SetAllocatorForTesting(kivo::test::GuardPageAllocator::Make());
  for (const DirectKernelCase& d : kDirect) {
    for (int ow = 1; ow <= 17; ++ow) {
      for (int oh : {1, 2}) {
        SCOPED_TRACE(std::string(d.name) + " out " + std::to_string(oh) + "x" +
                     std::to_string(ow));
        const BareShape s{1, 1, 1, oh, ow, true, d.k, 1};
        auto layer = BareLayer(s, d.k, d.s, 41);
        OBRABuffFp32 in, out;
        ASSERT_EQ(in.Initialize(resource_, 1, (ow - 1) * d.s + d.k, (oh - 1) * d.s + d.k, 3), 0);
        FillPlanes(in, NnRandom(size_t(PlaneFloats(in)), 42));
        std::shared_ptr<OBRABuff> last;
        ASSERT_EQ(in.SliceCopy(last, 2, 1), 0);
        ASSERT_EQ(out.Initialize(resource_, 1, ow, oh, 1), 0);
        d.func(resource_, static_cast<OBRABuffFp32*>(last.get()), &out, layer.get());
        // The bound itself: an input whose last row is followed by exactly
        // 28 readable floats.
        OBRAFp32View tight;
        const int32_t in_w = (ow - 1) * d.s + d.k, in_h = (oh - 1) * d.s + d.k;
        const uint64_t floats = uint64_t(OBRABuffFp32::RoundUp8(in_w)) * in_h + 28;
        auto memory = kivo::test::GuardPageAllocator::Make();
        void* block = memory->alloc(floats * sizeof(float), 1);
        ASSERT_NE(block, nullptr);
        tight.Show(resource_, static_cast<float*>(block), in_w, in_h, 1);
        d.func(resource_, &tight, &out, layer.get());
        memory->free(block);
      }
    }
  }
}

// ---- Winograd kernel transform

// The textbook G of F(6x6, 3x3) in double.
const double kG[8][3] = {
    {1, 0, 0},
    {-2.0 / 9, -2.0 / 9, -2.0 / 9},
    {-2.0 / 9, 2.0 / 9, -2.0 / 9},
    {1.0 / 90, 1.0 / 45, 2.0 / 45},
    {1.0 / 90, -1.0 / 45, 2.0 / 45},
    {1.0 / 45, 1.0 / 90, 1.0 / 180},
    {1.0 / 45, -1.0 / 90, 1.0 / 180},
    {0, 0, 1},
};

// Value `index` (8·column + row) of U[p][q] read back from the packed kernel.
float Unpack(const OBRABuffFp32& tm, int C, int O, int p, int q, int index) {
  const float* t = static_cast<const float*>(tm.data());
  const int64_t plane = tm.row_stride() * tm.h();
  const int r = index / 4, lane = index % 4;
  if (p < O / 4 * 4) {
    const float* block = t + (p / 4) * plane;
    const int j = p % 4;
    if (q < C / 2 * 2) return block[(q / 2) * 512 + r * 32 + j * 8 + (q % 2) * 4 + lane];
    return block[(C / 2) * 512 + r * 16 + j * 4 + lane];
  }
  return t[(O / 4) * plane + int64_t{64} * C * (p - O / 4 * 4) + 64 * q + index];
}

TEST_F(ConvDirectTest, WinogradKernelIsGgGtInBlocksOfFourOutputsAndPairsOfInputs) {
  struct Case {
    int C, O;
  };
  for (const Case& c : {Case{1, 4}, Case{2, 5}, Case{17, 17}, Case{3, 19}, Case{16, 16}}) {
    SCOPED_TRACE("C " + std::to_string(c.C) + " O " + std::to_string(c.O));
    const std::vector<float> g = NnRandom(size_t(c.O) * c.C * 9, 51);
    OBRABuffFp32 tm;
    Impl::conv3x3s1_winograd64_transform_kernel_neon(resource_, g.data(), &tm, c.C, c.O);
    ASSERT_EQ(tm.n(), 1);
    ASSERT_EQ(tm.w(), 256 * c.C);
    ASSERT_EQ(tm.h(), 1);
    ASSERT_EQ(tm.c(), (c.O + 3) / 4);
    for (int p = 0; p < c.O; ++p) {
      for (int q = 0; q < c.C; ++q) {
        const float* k = g.data() + (p * c.C + q) * 9;
        for (int i = 0; i < 8; ++i) {
          for (int j = 0; j < 8; ++j) {
            double u = 0, magnitude = 0;
            for (int a = 0; a < 3; ++a) {
              for (int b = 0; b < 3; ++b) {
                u += kG[i][a] * k[3 * a + b] * kG[j][b];
                magnitude += std::abs(kG[i][a] * k[3 * a + b] * kG[j][b]);
              }
            }
            ASSERT_NEAR(Unpack(tm, c.C, c.O, p, q, 8 * j + i), u, 1e-6 * magnitude + 1e-12)
                << "p " << p << " q " << q << " row " << i << " column " << j;
          }
        }
      }
    }
  }
  // The leftover channels by their position: O = 17 at float 0 of the fifth
  // plane, O = 19 at floats 0, 64·C and 128·C.
  for (int O : {17, 19}) {
    const int C = 3;
    std::vector<float> g(size_t(O) * C * 9, 0.f);
    for (int p = 16; p < O; ++p) g[size_t(p * C) * 9] = float(p);  // U[p][0][0] = p
    OBRABuffFp32 tm;
    Impl::conv3x3s1_winograd64_transform_kernel_neon(resource_, g.data(), &tm, C, O);
    const float* fifth = static_cast<const float*>(tm.data()) + 4 * tm.row_stride();
    for (int p = 16; p < O; ++p) EXPECT_EQ(fifth[64 * C * (p - 16)], float(p)) << O << " " << p;
  }
}

// ---- Winograd convolution

class WinogradTest : public ConvDirectTest {
 protected:
  // A bordered input for an oh x ow output, the packed kernel and a layer
  // carrying the bias; returns the double direct convolution of image b.
  void Make(int n, int C, int O, int oh, int ow, bool bias, uint32_t seed) {
    const BareShape s{n, C, O, oh, ow, bias, 3, 1};
    shape_ = s;
    layer_ = BareLayer(s, 3, 1, seed);
    ASSERT_EQ(in_.Initialize(resource_, n, ow + 2, oh + 2, C), 0);
    FillPlanes(in_, NnRandom(size_t(PlaneFloats(in_)), seed + 2));
    Impl::conv3x3s1_winograd64_transform_kernel_neon(resource_, layer_->weights_.get(), &tm_, C, O);
    ASSERT_EQ(out_.Initialize(resource_, n, ow, oh, O), 0);
    std::fill(Floats(out_), Floats(out_) + PlaneFloats(out_), std::nanf("2"));
  }
  // The valid outputs against the double direct convolution within 1e-4
  // relative (to the output or, near 0, to the outputs' root mean square);
  // columns past ow untouched.
  void CheckOutput() {
    const std::vector<double> want = BareReference(in_, *layer_, shape_, 3, 1);
    const double rms = Rms(want);
    const int64_t row = out_.row_stride();
    for (int b = 0; b < shape_.n; ++b) {
      for (int p = 0; p < shape_.O; ++p) {
        for (int y = 0; y < shape_.oh; ++y) {
          const float* line = Floats(out_) + ((int64_t{b} * shape_.O + p) * shape_.oh + y) * row;
          for (int x = 0; x < row; ++x) {
            if (x >= shape_.ow) {
              ASSERT_TRUE(std::isnan(line[x])) << "column " << x << " written";
              continue;
            }
            const double w = want[size_t(((b * shape_.O + p) * shape_.oh + y) * shape_.ow + x)];
            ASSERT_NEAR(line[x], w, 1e-4 * std::max(rms, std::abs(w)) + 1e-7)
                << "image " << b << " channel " << p << " at " << y << "," << x;
          }
        }
      }
    }
  }

  BareShape shape_{};
  std::shared_ptr<OBRAConvolution> layer_;
  OBRABuffFp32 in_, out_, tm_;
};

TEST_F(WinogradTest, OneTileForASixBySixOutputWithNothingAdded) {
  Make(1, 2, 3, 6, 6, true, 61);
  OBRAWinogradScratch scratch;
  OBRAConvWinograd64(resource_, &in_, &out_, &tm_, layer_.get(), &scratch);
  CheckOutput();
  ASSERT_EQ(scratch.bordered_input.w(), 8);
  ASSERT_EQ(scratch.bordered_input.h(), 8);
  ASSERT_EQ(scratch.transformed_input.h(), 16);
  ASSERT_EQ(scratch.bordered_output.w(), 6);
  const float* a = Floats(in_);
  const float* b = Floats(scratch.bordered_input);
  for (int i = 0; i < 2 * 8 * 8; ++i) ASSERT_EQ(a[i], b[i]) << "the bordered input is the input";
}

TEST_F(WinogradTest, SevenColumnsTakeTwoTileColumnsAndDropTheRest) {
  Make(1, 3, 5, 6, 7, true, 62);
  OBRAWinogradScratch scratch;
  OBRAConvWinograd64(resource_, &in_, &out_, &tm_, layer_.get(), &scratch);
  CheckOutput();  // column 7 of the padded row stays as it was
  EXPECT_EQ(scratch.bordered_input.w(), 14);
  EXPECT_EQ(scratch.bordered_input.h(), 8);
  EXPECT_EQ(scratch.bordered_output.w(), 12);
  EXPECT_EQ(scratch.transformed_input.h(), 32);
  // Columns 7 to 11 were computed (from the zero border) and dropped.
  const float* bout = Floats(scratch.bordered_output);
  for (int x = 7; x < 12; ++x) EXPECT_FALSE(std::isnan(bout[x]));
}

TEST_F(WinogradTest, MatchesTheDirectConvolutionOverASeededTable) {
  std::mt19937 rng(614);
  auto pick = [&rng](std::initializer_list<int> values) {
    std::vector<int> v(values);
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
  };
  // The multiply stage's tails (odd C, leftover outputs) and several tiles.
  std::vector<std::array<int, 6>> shapes = {
      {1, 17, 17, 6, 6, 1}, {1, 16, 19, 13, 7, 0}, {2, 17, 21, 12, 12, 1}, {1, 1, 1, 1, 1, 1}};
  for (int round = 0; round < 16; ++round) {
    shapes.push_back({pick({1, 2}), pick({1, 2, 3, 16, 17, 32}), pick({1, 3, 4, 16, 17, 19}),
                      pick({1, 5, 6, 7, 12, 13, 20}), pick({1, 5, 6, 7, 12, 13, 25}),
                      pick({0, 1})});
  }
  for (size_t i = 0; i < shapes.size(); ++i) {
    const auto& s = shapes[i];
    SCOPED_TRACE("n" + std::to_string(s[0]) + " C" + std::to_string(s[1]) + " O" +
                 std::to_string(s[2]) + " " + std::to_string(s[3]) + "x" + std::to_string(s[4]));
    Make(s[0], s[1], s[2], s[3], s[4], s[5] == 1, 70u + uint32_t(i));
    Impl::conv3x3s1_winograd64_neon(resource_, &in_, &out_, &tm_, layer_.get());
    CheckOutput();
    if (HasFatalFailure()) return;
  }
}

TEST_F(WinogradTest, TheBiasIsAddedOnceToEveryValue) {
  // Zero weights: every value of every tile is exactly its channel's bias.
  Make(1, 4, 6, 13, 8, true, 81);
  std::fill(layer_->weights_.get(), layer_->weights_.get() + layer_->weight_data_size_, 0.f);
  Impl::conv3x3s1_winograd64_transform_kernel_neon(resource_, layer_->weights_.get(), &tm_, 4, 6);
  Impl::conv3x3s1_winograd64_neon(resource_, &in_, &out_, &tm_, layer_.get());
  const int64_t row = out_.row_stride();
  for (int p = 0; p < 6; ++p) {
    for (int y = 0; y < 13; ++y) {
      for (int x = 0; x < 8; ++x) {
        ASSERT_EQ(Floats(out_)[(p * 13 + y) * row + x], layer_->bias_[p]) << p << " " << y << "," << x;
      }
    }
  }
  // With weights, the outputs with and without the bias differ by it.
  Make(1, 4, 6, 13, 8, true, 82);
  Impl::conv3x3s1_winograd64_neon(resource_, &in_, &out_, &tm_, layer_.get());
  const std::vector<float> with(Floats(out_), Floats(out_) + PlaneFloats(out_));
  layer_->has_bias_ = false;
  Impl::conv3x3s1_winograd64_neon(resource_, &in_, &out_, &tm_, layer_.get());
  for (int p = 0; p < 6; ++p) {
    for (int y = 0; y < 13; ++y) {
      for (int x = 0; x < 8; ++x) {
        const size_t i = size_t((p * 13 + y) * row + x);
        ASSERT_EQ(with[i], Floats(out_)[i] + layer_->bias_[p]) << p << " " << y << "," << x;
      }
    }
  }
}

// ---- through the layer

TEST_F(ConvDirectTest, TheChoiceTableReachesEveryKernelItNames) {
  struct Case {
    ConvCase k;
    OBRAConvFunc func;
    bool winograd;
  };
  const Case cases[] = {
      {{"", 16, 16, 3, 3, 1, 1, 1, 1, 1, 10, 10, true}, Impl::conv3x3s1_neon, true},
      {{"", 15, 16, 3, 3, 1, 1, 1, 1, 1, 10, 10, true}, Impl::conv3x3s1_neon, false},
      {{"", 3, 4, 2, 2, 1, 1, 1, 0, 0, 9, 9, true}, Impl::conv2x2s1_neon, false},
      {{"", 3, 5, 3, 3, 2, 1, 1, 1, 1, 9, 11, true}, Impl::conv3x3s2_neon, false},
      {{"", 3, 3, 3, 3, 4, 1, 1, 1, 1, 13, 17, false}, Impl::conv3x3s4_neon, false},
      {{"", 2, 3, 4, 4, 4, 1, 1, 0, 0, 12, 21, true}, Impl::conv4x4s4_neon, false},
      {{"", 3, 3, 5, 5, 1, 1, 1, 2, 2, 9, 10, true}, Impl::conv5x5s1_neon, false},
      {{"", 3, 3, 5, 5, 2, 1, 1, 2, 2, 11, 12, true}, Impl::conv5x5s2_neon, false},
      {{"", 2, 3, 5, 5, 4, 1, 1, 1, 1, 13, 22, true}, Impl::conv5x5s4_neon, false},
      {{"", 2, 3, 7, 7, 1, 1, 1, 3, 3, 9, 10, true}, Impl::conv7x7s1_neon, false},
      {{"", 2, 3, 7, 7, 2, 1, 1, 3, 3, 11, 12, false}, Impl::conv7x7s2_neon, false},
      {{"", 2, 3, 7, 7, 4, 1, 1, 1, 1, 15, 23, true}, Impl::conv7x7s4_neon, false},
      // Grouped (run group by group) and dilated (phases) layers.
      {{"", 4, 6, 3, 3, 2, 1, 2, 1, 1, 9, 11, true}, Impl::conv3x3s2_neon, false},
      {{"", 32, 32, 3, 3, 1, 1, 2, 1, 1, 8, 9, true}, Impl::conv3x3s1_neon, true},
      {{"", 3, 3, 5, 5, 1, 2, 1, 2, 2, 12, 13, true}, Impl::conv5x5s1_neon, false},
      {{"", 16, 17, 3, 3, 1, 2, 1, 2, 2, 12, 13, false}, Impl::conv3x3s1_neon, true},
  };
  for (const Case& c : cases) {
    std::shared_ptr<OBRAConvolutionNEON> used;
    // Two images through every path; Winograd rounds more.
    CheckAgainstReference(c.k, 2, 91, &used, c.winograd ? 1e-4 : 0);
    if (HasFatalFailure()) return;
    EXPECT_EQ(used->conv_func_, c.func) << Describe(c.k);
    EXPECT_EQ(used->use_winograd_, c.winograd) << Describe(c.k);
  }
}

TEST_F(ConvDirectTest, DirectKernelsThroughTheLayerGiveTheReferenceBits) {
  // One multiply-add chain per output in the reference's order: every
  // kernel but the 4x4 (pairwise lane sums) gives the reference's bits.
  for (const DirectKernelCase& d : kDirect) {
    if (d.k == 4) continue;
    SCOPED_TRACE(d.name);
    const ConvCase k{"", 3, 3, d.k, d.k, d.s, 1, 1, 1, 1, 3 * d.s + d.k, 5 * d.s + d.k, true};
    const std::vector<float> x = NnRandom(size_t(2) * k.C * k.H * k.W, 95);
    const std::vector<float> w = Weights(k, 96), b = NnRandom(size_t(k.O), 97);
    auto neon = Load<OBRAConvolutionNEON>(k, w, b);
    auto ref = Load<OBRAConvolution>(k, w, b);
    auto input = Tensor(2, k.W, k.H, k.C, x);
    auto a = std::make_shared<OBRATensor>(), r = std::make_shared<OBRATensor>();
    ASSERT_EQ(neon->Forward(resource_, false, {input}, {a}), 0);
    ASSERT_EQ(ref->Forward(resource_, false, {input}, {r}), 0);
    ASSERT_EQ(neon->conv_func_, d.func);
    const std::vector<float> got = Dense(*a), want = Dense(*r);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
  }
}

TEST_F(ConvDirectTest, WinogradAgreesWithIm2colAndCblas) {
  for (int C : {16, 19}) {
    const int O = 17, H = 14, W = 11;
    SCOPED_TRACE("C " + std::to_string(C));
    const ConvCase k{"", C, O, 3, 3, 1, 1, 1, 1, 1, H, W, true};
    const std::vector<float> x = NnRandom(size_t(C) * H * W, 101);
    const std::vector<float> w = Weights(k, 102), b = NnRandom(size_t(O), 103);
    auto conv = Load<OBRAConvolutionNEON>(k, w, b);
    auto output = std::make_shared<OBRATensor>();
    ASSERT_EQ(conv->Forward(resource_, false, {Tensor(1, W, H, C, x)}, {output}), 0);
    ASSERT_TRUE(conv->use_winograd_);
    // im2col of the zero-padded input: (C·9) x (H·W), then O x (H·W).
    std::vector<float> cols(size_t(C) * 9 * H * W, 0.f);
    for (int q = 0; q < C; ++q) {
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
          for (int y = 0; y < H; ++y) {
            for (int xx = 0; xx < W; ++xx) {
              const int iy = y + r - 1, ix = xx + c - 1;
              if (iy < 0 || iy >= H || ix < 0 || ix >= W) continue;
              cols[((size_t(q) * 9 + r * 3 + c) * H + y) * W + xx] = x[(size_t(q) * H + iy) * W + ix];
            }
          }
        }
      }
    }
    std::vector<float> want(size_t(O) * H * W);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, O, H * W, C * 9, 1.f, w.data(), C * 9,
                cols.data(), H * W, 0.f, want.data(), H * W);
    const std::vector<float> got = Dense(*output);
    std::vector<double> expected(want.size());
    for (size_t i = 0; i < want.size(); ++i) expected[i] = double(want[i]) + b[i / size_t(H * W)];
    const double rms = Rms(expected);
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_NEAR(got[i], expected[i], 1e-4 * std::max(rms, std::abs(expected[i]))) << i;
    }
  }
}

TEST_F(ConvDirectTest, WinogradReusesItsScratchAfterTheFirstPass) {
  for (int group : {1, 2}) {
    SCOPED_TRACE("groups " + std::to_string(group));
    const ConvCase k{"", 16 * group, 16 * group, 3, 3, 1, 1, group, 1, 1, 12, 13, true};
    auto conv = LoadNeon(k, 121);
    auto input = Tensor(2, k.W, k.H, k.C, NnRandom(size_t(2) * k.C * k.H * k.W, 122));
    auto output = std::make_shared<OBRATensor>();
    const OBRATensorList inputs = {input}, outputs = {output};
    ASSERT_EQ(conv->Forward(resource_, false, inputs, outputs), 0);
    ASSERT_TRUE(conv->use_winograd_);
    const std::vector<float> first = Dense(*output);
    ASSERT_EQ(conv->winograd_scratch_.size(), 1u);
    const OBRAWinogradScratch& scratch = *conv->winograd_scratch_.begin()->second;
    // 3x3 tiles of a 12x13 output: bordered 20x20, 16·6 transformed rows.
    const int64_t bytes = scratch.Bytes();
    EXPECT_EQ(scratch.bordered_input.w(), 20);
    EXPECT_EQ(scratch.transformed_input.h(), 16 * 6);
    kivo::test::NnBlockCount() = 0;
    kivo::test::ResetCountedNews();
    kivo::test::CountNewsOnThisThread(true);
    int ret = 0;
    for (int pass = 0; pass < 4; ++pass) ret |= conv->Forward(resource_, false, inputs, outputs);
    kivo::test::CountNewsOnThisThread(false);
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(kivo::test::CountedNews(), 0);
    EXPECT_EQ(kivo::test::NnBlockCount(), 0);
    EXPECT_EQ(scratch.Bytes(), bytes);
    EXPECT_EQ(Dense(*output), first);
  }
}

}  // namespace
}  // namespace obra
