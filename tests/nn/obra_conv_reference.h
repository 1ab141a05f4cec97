// Direct double-precision convolution and deconvolution for checking the
// runtime's layers: written independently of the layers' loop order (output
// pixel outermost, padding by bounds tests; the deconvolution as a scatter
// of every input pixel's weighted kernel).
#pragma once

#include <string>
#include <vector>

namespace kivo::test {

struct ConvCase {
  std::string type;
  int C, O, kh, kw, stride, dilate, group, pad_y, pad_x, H, W;
  bool bias;
};

// The shape rule, written from its statement.
inline int RefExtent(int padded, int k, int s, int d) {
  return d > 1 ? (padded - (k - 1) * d) / s : (padded - k) / s + 1;
}

// Direct convolution in double: output pixel outermost, then group, output
// channel of the group, taps column-major and input channel innermost;
// padding by bounds tests.
template <typename T>
std::vector<double> RefConv(const ConvCase& k, int N, const std::vector<T>& x,
                            const std::vector<float>& w, const std::vector<float>& b, int* oh_out,
                            int* ow_out) {
  const int oh = RefExtent(k.H + 2 * k.pad_y, k.kh, k.stride, k.dilate);
  const int ow = RefExtent(k.W + 2 * k.pad_x, k.kw, k.stride, k.dilate);
  *oh_out = oh;
  *ow_out = ow;
  const int cg = k.C / k.group, og = k.O / k.group;
  std::vector<double> y(size_t(N) * k.O * oh * ow);
  for (int n = 0; n < N; ++n) {
    for (int oy = 0; oy < oh; ++oy) {
      for (int ox = 0; ox < ow; ++ox) {
        for (int g = 0; g < k.group; ++g) {
          for (int j = 0; j < og; ++j) {
            const int oc = g * og + j;
            double sum = k.bias ? b[size_t(oc)] : 0.0;
            for (int kx = 0; kx < k.kw; ++kx) {
              for (int ky = 0; ky < k.kh; ++ky) {
                const int iy = oy * k.stride + ky * k.dilate - k.pad_y;
                const int ix = ox * k.stride + kx * k.dilate - k.pad_x;
                if (iy < 0 || iy >= k.H || ix < 0 || ix >= k.W) continue;
                for (int i = 0; i < cg; ++i) {
                  const int ic = g * cg + i;
                  sum += double(x[size_t(((n * k.C + ic) * k.H + iy) * k.W + ix)]) *
                         w[size_t(((oc * cg + i) * k.kh + ky) * k.kw + kx)];
                }
              }
            }
            y[size_t(((n * k.O + oc) * oh + oy) * ow + ox)] = sum;
          }
        }
      }
    }
  }
  return y;
}

struct DeconvCase {
  int C, O, k, stride, pad, group, H, W;
  bool bias;
};

// Scatter form in double: every input pixel adds its weighted kernel into
// the full output, which is then cut by pad.
template <typename T>
std::vector<double> RefDeconv(const DeconvCase& d, int N, const std::vector<T>& x,
                              const std::vector<float>& w, const std::vector<float>& b, int* oh,
                              int* ow) {
  const int fh = (d.H - 1) * d.stride + d.k, fw = (d.W - 1) * d.stride + d.k;
  const int cg = d.C / d.group, og = d.O / d.group;
  std::vector<double> full(size_t(N) * d.O * fh * fw, 0.0);
  for (int n = 0; n < N; ++n) {
    for (int ic = 0; ic < d.C; ++ic) {
      const int g = ic / cg, i = ic % cg;
      for (int y = 0; y < d.H; ++y) {
        for (int xx = 0; xx < d.W; ++xx) {
          const double v = x[size_t(((n * d.C + ic) * d.H + y) * d.W + xx)];
          for (int j = 0; j < og; ++j) {
            const int oc = g * og + j;
            for (int ky = 0; ky < d.k; ++ky) {
              for (int kx = 0; kx < d.k; ++kx) {
                full[size_t(((n * d.O + oc) * fh + y * d.stride + ky) * fw + xx * d.stride + kx)] +=
                    v * w[size_t(((oc * cg + i) * d.k + ky) * d.k + kx)];
              }
            }
          }
        }
      }
    }
  }
  *oh = fh - 2 * d.pad;
  *ow = fw - 2 * d.pad;
  std::vector<double> out(size_t(N) * d.O * *oh * *ow);
  for (int n = 0; n < N; ++n) {
    for (int oc = 0; oc < d.O; ++oc) {
      for (int y = 0; y < *oh; ++y) {
        for (int xx = 0; xx < *ow; ++xx) {
          out[size_t(((n * d.O + oc) * *oh + y) * *ow + xx)] =
              full[size_t(((n * d.O + oc) * fh + y + d.pad) * fw + xx + d.pad)] +
              (d.bias ? b[size_t(oc)] : 0.0);
        }
      }
    }
  }
  return out;
}

}  // namespace kivo::test
