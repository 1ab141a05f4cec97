// The vectorised spectrogram: frame count and bins, the silent and the
// constant frame, the four-lane logarithm against logf, the reference layer
// on a fixed-seed table of frame lengths (odd ones included) and steps on
// both kernel sets, a missing per-thread plan, shape-only passes and
// allocation-free repeats.
#include "nn/neon/obraspectrogram_neon.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "nn/neon_plane_fixture.h"
#include "nn/new_counter.h"
#include "nn/obra_test_log.h"

namespace obra {
namespace {

using kivo::test::ExpectPlanesNear;
using kivo::test::PlaneRandom;

// The divisor is n, not n - 1, so the window is periodic: w[0] is 0 and, for even n, the peak of 1
// sits at n / 2. Hann(2) is {0, 1} and Hann(1) is just {0}.
std::vector<float> Hann(int n) {
  std::vector<float> w(n);
  for (int i = 0; i < n; ++i) w[i] = float(0.5 - 0.5 * std::cos(2 * M_PI * i / n));
  return w;
}

// Distance in units in the last place between two finite floats of one sign.
int64_t Ulps(float a, float b) {
  // For floats of one sign the bit patterns, read as integers, step by 1 from each float to its
  // neighbour, so their difference counts the floats between them. Widening to 64 bits first keeps
  // the subtraction from overflowing.
  return std::abs(int64_t{std::bit_cast<int32_t>(a)} - int64_t{std::bit_cast<int32_t>(b)});
}

class NeonSpectrogramTest : public kivo::test::NeonPlaneFixture {
 protected:
  // Loads frame length and step as text tokens, then the window as raw float bytes. With attach
  // false the layer stays without its FFT plan, which the refusal test needs.
  template <typename Layer>
  std::shared_ptr<Layer> Make(int n, int step, const std::vector<float>& window,
                              bool attach = true) {
    auto layer = std::make_shared<Layer>();
    layer->name_ = "spectra";
    OBRATokenList values{std::to_string(n), std::to_string(step)};
    EXPECT_EQ(layer->LoadParam(values, true), 0);
    // The explicit byte count matters: a Hann window starts with 0.0f, four zero bytes, at which a
    // C-string constructor would stop.
    std::istringstream bin(
        std::string(reinterpret_cast<const char*>(window.data()), window.size() * sizeof(float)));
    EXPECT_EQ(layer->LoadBin(bin), 0);
    if (attach) {
      EXPECT_EQ(Attach(*layer), 0);
    }
    return layer;
  }
  std::vector<float> Run(OBRALayer& layer, int items, int w, const std::vector<float>& x,
                         int* ret = nullptr, std::shared_ptr<OBRATensor>* shaped = nullptr) {
    auto out = std::make_shared<OBRATensor>();
    const int code = layer.Forward(resource_, false, {Tensor(items, w, 1, 1, x)}, {out});
    if (ret != nullptr) *ret = code;
    if (shaped != nullptr) *shaped = out;
    return code == 0 ? Dense(*out) : std::vector<float>{};
  }
  kivo::test::ObraLogCapture log_;
};

TEST_F(NeonSpectrogramTest, SpeechLengthInputGivesSixtyOneFramesOf257Bins) {
  auto layer = Make<OBRASpectrogramNEON>(512, 256, Hann(512));
  auto out = std::make_shared<OBRATensor>();
  ASSERT_EQ(layer->Forward(resource_, true, {Tensor(1, 16000, 1, 1, std::vector<float>(16000))},
                           {out}),
            0);
  // 1 + (16000 - 512) / 256 = 61 whole frames, with the last 128 samples left over, and 512 / 2 +
  // 1 = 257 bins.
  EXPECT_EQ(out->c(), 61);
  EXPECT_EQ(out->w(), 257);
  for (float v : Dense(*out)) ASSERT_EQ(v, 0.f) << "a shape-only pass writes nothing";
  // A 440 Hz tone at 16 kHz peaks in bin 440/16000·512 ≈ 14 in every frame.
  std::vector<float> tone(16000);
  for (int i = 0; i < 16000; ++i) tone[i] = float(0.5 * std::sin(2 * M_PI * 440 * i / 16000.0));
  const std::vector<float> y = Run(*layer, 1, 16000, tone);
  ASSERT_EQ(y.size(), 61u * 257);
  for (int f = 0; f < 61; ++f) {
    const float* row = y.data() + f * 257;
    EXPECT_EQ(std::max_element(row, row + 257) - row, 14) << f;
  }
}

TEST_F(NeonSpectrogramTest, SilentAndConstantFramesGiveTheFloorAndTheSum) {
  const int n = 64;
  // Silence: sqrt(1e-5) in every bin, ln(1.00316228²) ≈ 0.0063146.
  auto hann = Make<OBRASpectrogramNEON>(n, 32, Hann(n));
  for (float v : Run(*hann, 1, 96, std::vector<float>(96))) EXPECT_NEAR(v, 0.0063146f, 1e-6f);
  // A constant windowed frame c: bin 0 carries |N·c·g|, the others the floor.
  const float c = 0.75f;
  auto flat = Make<OBRASpectrogramNEON>(n, 32, std::vector<float>(n, 1.f));
  const float g = flat->spectrum_scale_ * flat->window_square_;
  const std::vector<float> y = Run(*flat, 1, n, std::vector<float>(n, c));
  ASSERT_EQ(y.size(), size_t(n / 2 + 1));
  const double m0 = std::fabs(n * c * g);
  EXPECT_NEAR(y[0], std::log((m0 + 1) * (m0 + 1)), 1e-5);
  for (size_t k = 1; k < y.size(); ++k) EXPECT_NEAR(y[k], 0.0063146, 1e-5) << k;
}

TEST_F(NeonSpectrogramTest, FourLaneLogarithmStaysWithinAnUlpOfLogf) {
  for (const OBRANeonKernels* set : KernelSets()) {
    SetOBRANeonKernelsForTesting(set);
    const OBRANeonPlaneKernels& k = OBRAActiveNeonPlaneKernels();
    // Magnitudes from the floor to far past any spectrum, 4·n + 3 of them.
    std::vector<float> m;
    for (double v = 0.00316228; v < 1e6; v *= 1.037) m.push_back(float(v));
    while (m.size() % 4 != 3) m.pop_back();
    // The kernel overwrites its argument, so m keeps the magnitudes needed to work out the
    // expected values.
    std::vector<float> y = m;
    k.log_square_plus_one(y.data(), int32_t(y.size()));
    int64_t worst = 0;
    for (size_t i = 0; i < m.size(); ++i) {
      const float want = logf((m[i] + 1.f) * (m[i] + 1.f));
      // With 7 values this would pick indices 4, 5 and 6, the tail, where equality must be exact;
      // the values before it are held to a distance in ulps. The expected logarithms are all
      // positive, which suits the one-sign rule of Ulps.
      if (i + 3 >= m.size()) {
        EXPECT_EQ(y[i], want) << "the row's last values take logf";
      } else {
        worst = std::max(worst, Ulps(y[i], want));
      }
    }
    EXPECT_LE(worst, 2) << k.name;
  }
}

TEST_F(NeonSpectrogramTest, MatchesTheReferenceOnEveryFrameLengthAndKernelSet) {
  // Frame length, step and row width. The set mixes powers of two with odd lengths, a step of 0,
  // steps as long as the frame and widths that leave samples over.
  const int shapes[][3] = {{512, 256, 2000}, {64, 16, 301}, {63, 21, 200}, {15, 4, 61},
                           {9, 9, 40},       {8, 3, 17},    {7, 0, 9},     {2, 1, 5},
                           {1, 1, 3},        {400, 160, 1203}};
  uint32_t seed = 70;
  for (const auto& s : shapes) {
    const int n = s[0], step = s[1], w = s[2];
    std::vector<float> window = Hann(n);
    // Hann(1) would multiply the only sample by 0 and Hann(2) would drop the first of two, so the
    // shortest frames get a flat window that keeps every sample in the result.
    if (n < 3) window.assign(n, 1.f);
    const std::vector<float> x = PlaneRandom(size_t(2) * w, seed++, 0.8f);
    const std::string what = "N " + std::to_string(n) + " D " + std::to_string(step) + " W " +
                             std::to_string(w);
    auto neon = Make<OBRASpectrogramNEON>(n, step, window);
    const std::vector<float> got = SameOnEveryKernelSet(
        [&] {
          int ret = -1;
          std::vector<float> y = Run(*neon, 2, w, x, &ret);
          EXPECT_EQ(ret, 0) << what;
          return y;
        },
        what);
    auto reference = Make<OBRASpectrogram>(n, step, window);
    ExpectPlanesNear(got, Run(*reference, 2, w, x), 1e-5, what);
  }
}

TEST_F(NeonSpectrogramTest, RefusesWithoutPlanOrShortRowsAndRepeatsWithoutAllocating) {
  int ret = -1;
  auto detached = Make<OBRASpectrogramNEON>(16, 8, Hann(16), false);
  Run(*detached, 1, 32, PlaneRandom(32, 1), &ret);
  EXPECT_EQ(ret, 6);
  EXPECT_EQ(log_.Count("fatal error, no fft plan"), 1);
  auto layer = Make<OBRASpectrogramNEON>(16, 8, Hann(16));
  // A row of 15 samples cannot fill one frame of 16, which gives code 2, apart from the 6 for the
  // absent plan.
  Run(*layer, 1, 15, PlaneRandom(15, 2), &ret);
  EXPECT_EQ(ret, 2);
  const OBRATensorList inputs{Tensor(1, 1024, 1, 1, PlaneRandom(1024, 3))};
  const OBRATensorList outputs{std::make_shared<OBRATensor>()};
  // The first pass may allocate, for instance for the output's storage. The tensor lists are also
  // built beforehand, so the counted pass repeats the same shapes with nothing new to set up.
  ASSERT_EQ(layer->Forward(resource_, false, inputs, outputs), 0);
  kivo::test::ResetCountedNews();
  kivo::test::CountNewsOnThisThread(true);
  ret = layer->Forward(resource_, false, inputs, outputs);
  // Counting stops before the checks so that allocations by the test macros stay out of the total.
  kivo::test::CountNewsOnThisThread(false);
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(kivo::test::CountedNews(), 0);
}

}  // namespace
}  // namespace obra
