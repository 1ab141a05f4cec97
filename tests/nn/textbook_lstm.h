// A textbook LSTM in double precision over a weight file as the runtime's
// LSTM reads it (per direction: input weights, recurrent weights, first and
// second biases, each for gates i, f, g, o), with its own state. Test only.
#pragma once

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace kivo::test {

struct ReferenceLstm {
  int I, H, D;
  std::vector<float> w;  // the weight file as written
  std::vector<double> h, c;

  ReferenceLstm(int inputs, int units, int dirs, std::vector<float> weights)
      : I(inputs), H(units), D(dirs), w(std::move(weights)), h(D * H, 0.0), c(D * H, 0.0) {}

  // Offset of (direction d, group, gate q) in the file.
  size_t Offset(int d, int group, int q) const {
    const size_t per_dir = 4u * H * I + 4u * H * H + 8u * H;
    const size_t sizes[4] = {size_t(H) * I, size_t(H) * H, size_t(H), size_t(H)};
    size_t off = per_dir * d;
    for (int g = 0; g < group; ++g) off += 4 * sizes[g];
    return off + q * sizes[group];
  }

  // x: T steps of I values; returns T x (D·H).
  std::vector<std::vector<double>> Run(const std::vector<std::vector<float>>& x) {
    const int T = static_cast<int>(x.size());
    std::vector<std::vector<double>> y(T, std::vector<double>(D * H));
    for (int d = 0; d < D; ++d) {
      for (int s = 0; s < T; ++s) {
        const int t = d == 0 ? s : T - 1 - s;
        std::vector<double> hn(H);
        for (int j = 0; j < H; ++j) {
          double a[4];
          for (int q = 0; q < 4; ++q) {
            double sum = double(w[Offset(d, 2, q) + j]) + w[Offset(d, 3, q) + j];
            for (int k = 0; k < I; ++k) sum += w[Offset(d, 0, q) + j * I + k] * x[t][k];
            for (int k = 0; k < H; ++k) sum += w[Offset(d, 1, q) + j * H + k] * h[d * H + k];
            a[q] = sum;
          }
          auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
          const double cn = c[d * H + j] * sig(a[1]) + std::tanh(a[2]) * sig(a[0]);
          c[d * H + j] = cn;
          hn[j] = std::tanh(cn) * sig(a[3]);
          y[t][d * H + j] = hn[j];
        }
        for (int j = 0; j < H; ++j) h[d * H + j] = hn[j];
      }
    }
    return y;
  }
};

}  // namespace kivo::test
