#include "dsp/kernels/spl_fixed.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace {

using zvmorvik::dsp::kSinTable1024;

constexpr int kMaxStages = 10;

constexpr uint32_t Reverse(uint32_t i, int stages) {
  uint32_t r = 0;
  for (int b = 0; b < stages; ++b) r |= ((i >> b) & 1u) << (stages - 1 - b);
  return r;
}

// The swaps of one size: every index below its bit-reversed partner, ascending.
template <int Stages, size_t Pairs>
constexpr std::array<std::pair<uint16_t, uint16_t>, Pairs> SwapList() {
  std::array<std::pair<uint16_t, uint16_t>, Pairs> swaps{};
  size_t k = 0;
  for (uint32_t i = 0; i < (1u << Stages); ++i) {
    const uint32_t r = Reverse(i, Stages);
    if (i < r) swaps[k++] = {static_cast<uint16_t>(i), static_cast<uint16_t>(r)};
  }
  return swaps;
}

constexpr auto kSwaps7 = SwapList<7, 56>();
constexpr auto kSwaps8 = SwapList<8, 120>();

inline void SwapComplex(int16_t* data, uint32_t a, uint32_t b) {
  std::swap(data[2 * a], data[2 * b]);
  std::swap(data[2 * a + 1], data[2 * b + 1]);
}

// Largest magnitude among `count` values (|-32768| counts as 32767).
int32_t MaxAbs(const int16_t* data, int count) {
  int32_t max = 0;
  for (int i = 0; i < count; ++i) {
    int32_t v = std::abs(static_cast<int32_t>(data[i]));
    if (v > 32767) v = 32767;
    if (v > max) max = v;
  }
  return max;
}

// The forward twiddles of every stage laid out by stage: for a stage with
// half-length l, entry l + m holds table[(m << k) + 256] and -table[m << k]
// (k = 9 - log2 l: the index does not depend on the transform's size), so a
// stage reads its twiddles in order.
struct StageTwiddles {
  int16_t wr[1 << kMaxStages];
  int16_t wi[1 << kMaxStages];
};

const StageTwiddles& Twiddles() {
  static const StageTwiddles t = [] {
    StageTwiddles s{};
    for (int l = 1, k = kMaxStages - 1; l < (1 << kMaxStages); l <<= 1, --k) {
      for (int m = 0; m < l; ++m) {
        s.wr[l + m] = kSinTable1024[(m << k) + 256];
        s.wi[l + m] = static_cast<int16_t>(-kSinTable1024[m << k]);
      }
    }
    return s;
  }();
  return t;
}

// One butterfly of the forward transform in the given arithmetic mode.
template <int Mode>
inline void Butterfly(int16_t* d, int i, int j, int32_t wr, int32_t wi) {
  const int32_t re_j = d[2 * j], im_j = d[2 * j + 1];
  if constexpr (Mode == 0) {
    const int32_t tr = (wr * re_j - wi * im_j) >> 15;
    const int32_t ti = (wr * im_j + wi * re_j) >> 15;
    const int32_t qr = d[2 * i], qi = d[2 * i + 1];
    d[2 * j] = static_cast<int16_t>((qr - tr) >> 1);
    d[2 * j + 1] = static_cast<int16_t>((qi - ti) >> 1);
    d[2 * i] = static_cast<int16_t>((qr + tr) >> 1);
    d[2 * i + 1] = static_cast<int16_t>((qi + ti) >> 1);
  } else {
    const int32_t tr = (wr * re_j - wi * im_j + 1) >> 1;
    const int32_t ti = (wr * im_j + wi * re_j + 1) >> 1;
    const int32_t qr = static_cast<int32_t>(d[2 * i]) << 14;
    const int32_t qi = static_cast<int32_t>(d[2 * i + 1]) << 14;
    d[2 * j] = static_cast<int16_t>((qr - tr + 16384) >> 15);
    d[2 * j + 1] = static_cast<int16_t>((qi - ti + 16384) >> 15);
    d[2 * i] = static_cast<int16_t>((qr + tr + 16384) >> 15);
    d[2 * i + 1] = static_cast<int16_t>((qi + ti + 16384) >> 15);
  }
}

// The forward stages for one arithmetic mode (the mode fixed at compile time
// keeps its test out of the butterfly loop). The butterflies of a stage are
// independent of each other, so their order does not matter: from l = 4 on
// each group of 2l values runs its l butterflies in a row, with the stage's
// twiddles read in order, which the vectoriser can take four or eight at a
// time. Every butterfly is computed exactly as before.
template <int Mode>
void ForwardStages(int16_t* d, int stages) {
  const int n = 1 << stages;
  const StageTwiddles& tw = Twiddles();
  for (int l = 1; l < n; l <<= 1) {
    const int istep = l << 1;
    const int16_t* wr = tw.wr + l;
    const int16_t* wi = tw.wi + l;
    if (l < 4) {
      for (int m = 0; m < l; ++m) {
        for (int i = m; i < n; i += istep) Butterfly<Mode>(d, i, i + l, wr[m], wi[m]);
      }
    } else {
      for (int b = 0; b < n; b += istep) {
        int16_t* g = d + 2 * b;
        for (int m = 0; m < l; ++m) Butterfly<Mode>(g, m, m + l, wr[m], wi[m]);
      }
    }
  }
}

}  // namespace

extern "C" {

int MORVIK_UlmaWebRtcSpl_ComplexFFT(int16_t* d, int stages, int mode) {
  if (stages < 0 || stages > kMaxStages) return -1;
  if (mode == 0) {
    ForwardStages<0>(d, stages);
  } else {
    ForwardStages<1>(d, stages);
  }
  return 0;
}

int MORVIK_UlmaWebRtcSpl_ComplexIFFT(int16_t* d, int stages, int mode) {
  if (stages < 0 || stages > kMaxStages) return -1;
  const int n = 1 << stages;
  int scale = 0;
  int k = kMaxStages - 1;
  for (int l = 1; l < n; l <<= 1, --k) {
    // Block scaling: shift just enough that this stage cannot overflow.
    int shift = 0;
    const int32_t peak = MaxAbs(d, 2 * n);
    if (peak > 13573) ++shift;
    if (peak > 27146) ++shift;
    scale += shift;
    const int32_t round2 = 8192 << shift;
    const int istep = l << 1;
    for (int m = 0; m < l; ++m) {
      const int j0 = m << k;
      const int32_t wr = kSinTable1024[j0 + 256];
      const int32_t wi = kSinTable1024[j0];
      for (int i = m; i < n; i += istep) {
        const int j = i + l;
        const int32_t re_j = d[2 * j], im_j = d[2 * j + 1];
        if (mode == 0) {
          const int32_t tr = (wr * re_j - wi * im_j) >> 15;
          const int32_t ti = (wr * im_j + wi * re_j) >> 15;
          const int32_t qr = d[2 * i], qi = d[2 * i + 1];
          d[2 * j] = static_cast<int16_t>((qr - tr) >> shift);
          d[2 * j + 1] = static_cast<int16_t>((qi - ti) >> shift);
          d[2 * i] = static_cast<int16_t>((qr + tr) >> shift);
          d[2 * i + 1] = static_cast<int16_t>((qi + ti) >> shift);
        } else {
          const int32_t tr = (wr * re_j - wi * im_j + 1) >> 1;
          const int32_t ti = (wr * im_j + wi * re_j + 1) >> 1;
          const int32_t qr = static_cast<int32_t>(d[2 * i]) << 14;
          const int32_t qi = static_cast<int32_t>(d[2 * i + 1]) << 14;
          d[2 * j] = static_cast<int16_t>((qr - tr + round2) >> (shift + 14));
          d[2 * j + 1] = static_cast<int16_t>((qi - ti + round2) >> (shift + 14));
          d[2 * i] = static_cast<int16_t>((qr + tr + round2) >> (shift + 14));
          d[2 * i + 1] = static_cast<int16_t>((qi + ti + round2) >> (shift + 14));
        }
      }
    }
  }
  return scale;
}

void MORVIK_UlmaWebRtcSpl_ComplexBitReverse(int16_t* data, int stages) {
  if (stages == 7) {
    for (const auto& s : kSwaps7) SwapComplex(data, s.first, s.second);
    return;
  }
  if (stages == 8) {
    for (const auto& s : kSwaps8) SwapComplex(data, s.first, s.second);
    return;
  }
  if (stages < 0 || stages > kMaxStages) return;
  const uint32_t n = 1u << stages;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t r = Reverse(i, stages);
    if (i < r) SwapComplex(data, i, r);
  }
}

int32_t MORVIK_UlmaWebRtcSpl_SqrtFloor(int32_t value) {
  // floor(sqrt(value)), the result of the bit-by-bit method, from the
  // hardware square root: a double holds every 31-bit value exactly and its
  // rounded root is within one of the floor, which the two checks correct.
  // Sixteen dependent compare-and-subtract steps cost several times more on
  // the echo core's spectra, where this runs for every bin of every block.
  if (value <= 0) return 0;
  const uint32_t v = static_cast<uint32_t>(value);
  auto root = static_cast<uint32_t>(std::sqrt(static_cast<double>(v)));
  if (static_cast<uint64_t>(root) * root > v) --root;
  if (static_cast<uint64_t>(root + 1) * (root + 1) <= v) ++root;
  return static_cast<int32_t>(root);
}

}  // extern "C"
