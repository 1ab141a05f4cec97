/*
 * Tests the recurrent-network noise suppressor with models written for the purpose, so the
 * expected output follows from the model rather than from training. Each test serializes a model
 * to a temporary file, opens an engine on it, feeds it fixed-size frames and compares signal or
 * gains. Constant models pin down delay, muting and the gain threshold. A hand-computed gate
 * measures real suppression. The light variants run on the same kind of engine with fewer bands,
 * so part of the checks repeat there.
 */
#include "dsp/neural/ns_gru.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "dsp/neural/log_capture.h"
#include "dsp/neural/nn_ns.h"
#include "dsp/neural/speech_features.h"
#include "dsp/neural/vrqe_writer.h"
#include "support/test_signals.h"
#include "support/test_support.h"

namespace {

using kivo::test::Pcm;

class NsGruTest : public ::testing::Test {
 protected:
  // The counter gives every model its own file, so a test can open several without one overwriting
  // another. A failed write is recorded but the path is still returned, and the open that follows
  // then fails too.
  std::string Write(const vrqe::Model& model) {
    const std::string path = dir_.path() + "/m" + std::to_string(count_++) + ".vrqe";
    EXPECT_TRUE(vrqe::WriteFile(path, vrqe::Serialize(model)));
    return path;
  }
  // Runs `in` frame by frame through the suppressor.
  static Pcm Process(MORVIK_ulma_nn_ns* ns, const Pcm& in, int frame) {
    Pcm out(in.size());
    // Only whole frames are processed. A shorter tail stays at the zeros the output was created
    // with, so comparisons have to stop at the last whole frame.
    for (size_t at = 0; at + frame <= in.size(); at += frame) {
      MORVIK_ulma_nn_ns_run(ns, in.data() + at, frame, out.data() + at);
    }
    return out;
  }
  kivo::test::TempDir dir_;
  int count_ = 0;
};

// The transform size n sets the number of gains, n / 2 + 1, and together with the frame sets the
// delay, n - frame: 192 samples at 16 kHz and 384 at 32 kHz.
struct RateCase {
  int rate;
  int bands;
  int frame;
  int n;
};
constexpr RateCase kRates[] = {{16000, 56, 320, 512}, {32000, 48, 640, 1024}};

TEST_F(NsGruTest, OpenRatesAndControls) {
  const std::string path = Write(vrqe::PassThrough(56));
  EXPECT_EQ(MORVIK_ulma_nn_ns_open(8000, path.c_str(), nullptr), nullptr);
  EXPECT_EQ(MORVIK_ulma_nn_ns_open(48000, path.c_str(), nullptr), nullptr);
  for (const RateCase& c : kRates) {
    MORVIK_ulma_nn_ns* ns = MORVIK_ulma_nn_ns_open(c.rate, Write(vrqe::PassThrough(c.bands)).c_str(), nullptr);
    ASSERT_NE(ns, nullptr) << c.rate;
    int32_t bins = 0;
    // Request 401 writes a 32-bit count and 400 a 64-bit time, so the pointer passed must match
    // the request. An unknown request, a null destination or a null engine gives -1.
    EXPECT_EQ(MORVIK_ulma_nn_ns_ctrl(ns, 401, &bins), 0);
    EXPECT_EQ(bins, c.n / 2 + 1);
    Pcm in(c.frame, 100);
    MORVIK_ulma_nn_ns_run(ns, in.data(), c.frame, nullptr);
    int64_t us = -1;
    EXPECT_EQ(MORVIK_ulma_nn_ns_ctrl(ns, 400, &us), 0);
    EXPECT_GE(us, 0);
    EXPECT_EQ(MORVIK_ulma_nn_ns_ctrl(ns, 402, &us), -1);
    EXPECT_EQ(MORVIK_ulma_nn_ns_ctrl(ns, 401, nullptr), -1);
    EXPECT_EQ(MORVIK_ulma_nn_ns_get_gain(ns), MORVIK_ulma_nn_ns_calc_gain(ns, nullptr));
    MORVIK_ulma_nn_ns_close(ns);
  }
  EXPECT_EQ(MORVIK_ulma_nn_ns_ctrl(nullptr, 401, nullptr), -1);
}

TEST_F(NsGruTest, ModelOfTheWrongShapeIsRefused) {
  // 16 kHz wants 76 → 56; 32 kHz 68 → 48; the light stages 44 → 24.
  EXPECT_EQ(MORVIK_ulma_ns_gru_open(16000, Write(vrqe::PassThrough(48)).c_str()), nullptr);
  EXPECT_EQ(MORVIK_ulma_ns_gru_open(32000, Write(vrqe::PassThrough(56)).c_str()), nullptr);
  // The input size is right and the output is one band short, so the output side has to be checked
  // on its own.
  EXPECT_EQ(MORVIK_ulma_ns_gru_open(16000, Write(vrqe::Dense(76, 55, 0, 0, "actn_sigmoid")).c_str()), nullptr);
  EXPECT_EQ(MORVIK_ulma_lite_gru_micoff_open(16000, Write(vrqe::PassThrough(56)).c_str()), nullptr);
  EXPECT_EQ(MORVIK_ulma_lite_gru_howling_open(16000, Write(vrqe::PassThrough(56)).c_str()), nullptr);
  EXPECT_EQ(MORVIK_ulma_ns_gru_open(16000, (dir_.path() + "/none").c_str()), nullptr);
}

TEST_F(NsGruTest, PassThroughDelaysSpeechAndMuteSilences) {
  for (const RateCase& c : kRates) {
    const Pcm speech = kivo::test::LoadSpeech(c.rate);
    const int delay = c.n - c.frame;
    MORVIK_ulma_nn_ns* pass = MORVIK_ulma_ns_gru_open(c.rate, Write(vrqe::PassThrough(c.bands)).c_str());
    MORVIK_ulma_nn_ns* mute = MORVIK_ulma_ns_gru_open(c.rate, Write(vrqe::Mute(c.bands)).c_str());
    ASSERT_NE(pass, nullptr);
    ASSERT_NE(mute, nullptr);
    const Pcm out = Process(pass, speech, c.frame);
    const Pcm quiet = Process(mute, speech, c.frame);
    int worst = 0;
    // Stops at the last whole frame, because the output behind it was never written by the engine.
    const size_t frames_end = speech.size() / c.frame * c.frame;
    for (size_t i = delay; i < frames_end; ++i) {
      worst = std::max(worst, std::abs(out[i] - speech[i - delay]));
    }
    EXPECT_LE(worst, 4) << c.rate;
    EXPECT_EQ(kivo::test::FindDelay(speech, out, 2 * c.n), delay) << c.rate;
    EXPECT_GT(kivo::test::RmsDbfs(speech), -40.0);
    // The first samples up to the delay are left out. After that, one step of 16-bit rounding is
    // all that may remain.
    EXPECT_LE(kivo::test::PeakAbs(quiet.data() + delay, frames_end - delay), 1) << c.rate;
    MORVIK_ulma_ns_gru_close(pass);
    MORVIK_ulma_ns_gru_close(mute);
  }
}

// Two engines share a model and an input, and only one gets an output buffer. Equal gains over 30
// frames show that a null output still advances the features and the recurrent state; skipping
// either would make the two drift apart.
TEST_F(NsGruTest, NullOutputAdvancesStateAndTopBinIsZero) {
  for (const RateCase& c : kRates) {
    const std::string path = Write(vrqe::ProductionShaped(c.bands, 24, 3));
    MORVIK_ulma_nn_ns* a = MORVIK_ulma_ns_gru_open(c.rate, path.c_str());
    MORVIK_ulma_nn_ns* b = MORVIK_ulma_ns_gru_open(c.rate, path.c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const Pcm speech = kivo::test::LoadSpeech(c.rate);
    Pcm out(c.frame);
    for (int f = 0; f < 30; ++f) {
      const int16_t* in = speech.data() + f * c.frame;
      MORVIK_ulma_ns_gru_run(a, in, c.frame, out.data());
      MORVIK_ulma_ns_gru_run(b, in, c.frame, nullptr);
      const float* ga = MORVIK_ulma_ns_gru_get_gain(a);
      const float* gb = MORVIK_ulma_ns_gru_get_gain(b);
      for (int k = 0; k <= c.n / 2; ++k) ASSERT_EQ(ga[k], gb[k]) << c.rate << " frame " << f;
      // The last gain, at index n / 2, is zero whatever the model returns.
      EXPECT_EQ(ga[c.n / 2], 0.0f);
    }
    // A wrong count does nothing.
    MORVIK_ulma_ns_gru_run(a, speech.data(), c.frame - 1, out.data());
    MORVIK_ulma_ns_gru_close(a);
    MORVIK_ulma_ns_gru_close(b);
  }
}

// The network may produce any gain for silent input, but a gain times zero is zero, so the output
// must be exactly silent.
TEST_F(NsGruTest, SilenceInSilenceOut) {
  for (const RateCase& c : kRates) {
    MORVIK_ulma_nn_ns* ns = MORVIK_ulma_ns_gru_open(c.rate, Write(vrqe::ProductionShaped(c.bands, 16, 9)).c_str());
    ASSERT_NE(ns, nullptr);
    const Pcm out = Process(ns, Pcm(c.frame * 20, 0), c.frame);
    EXPECT_EQ(kivo::test::PeakAbs(out.data(), out.size()), 0) << c.rate;
    MORVIK_ulma_ns_gru_close(ns);
  }
}

// A hand-made model that gates bands against a known noise floor: its first
// layer inverts the cepstrum back to log band energies (the DCT is
// orthonormal) and compares them with the noise's expected level. Nothing
// is trained, so this measures the suppressor's own signal path: features,
// network, pitch filter, gain spreading and resynthesis.
vrqe::Model NoiseGate(int bands, const int16_t* table, int n, int frame, double noise_rms) {
  // Rebuilds the analysis window to learn how much noise energy passes it. The ramps are r = n -
  // frame long with a flat middle, and the squares add up to the frame length: 320 for n = 512.
  std::vector<double> window(n);
  const int r = n - frame;
  double w2 = 0.0;
  for (int i = 0; i < n; ++i) {
    double v = 1.0;
    if (i < r) v = std::sqrt(0.5 * (1 - std::cos(M_PI * i / r)));
    if (i >= n - r) v = std::sqrt(0.5 * (1 - std::cos(M_PI * (n - i) / r)));
    w2 += v * v;
  }
  // White noise gives each transform bin an expected energy of variance times the window's sum of
  // squares; dividing by n * n matches a transform scaled by 1 / n. At -36 dBFS the rms is about
  // 519, which gives about 329 per bin.
  const double bin_energy = noise_rms * noise_rms * w2 / (static_cast<double>(n) * n);
  const int features = bands + 20;
  const double slope = 6.0;
  const double margin = 0.6;  // 6 dB over the mean noise energy
  const double s = std::sqrt(2.0 / bands);
  // The weights start at zero, so the 20 features after the cepstrum have no influence on the
  // gate.
  std::vector<float> w(static_cast<size_t>(bands) * features, 0.0f), b(bands);
  for (int o = 0; o < bands; ++o) {
    auto dct = [&](int i) { return std::cos((o + 0.5) * i * M_PI / bands) * (i == 0 ? std::sqrt(0.5) : 1.0); };
    // Dividing the first six weights by 3 undoes the factor 3 those features carry. Rows are laid
    // out per output, with all inputs of one band next to each other.
    for (int i = 0; i < bands; ++i) w[o * features + i] = static_cast<float>(slope * s * dct(i) / (i < 6 ? 3.0 : 1.0));
    const int lower = o > 0 ? table[o] - table[o - 1] : 0;
    const int upper = o + 1 < bands ? table[o + 1] - table[o] : 0;
    // Bands are triangles between neighbouring edges, so each side counts half its width. The
    // first and last band have one side only and are doubled: with edges 4 apart, an inner band
    // weighs (4 + 4) / 2 = 4 and the first 4 / 2 * 2 = 4.
    double weight = (lower + upper) / 2.0;
    if (o == 0 || o == bands - 1) weight *= 2.0;
    const double threshold = std::log10(bin_energy * weight + 0.01) + margin;
    // The terms with 12 and 4 restore the offsets taken off the first two cepstral values. A band
    // at the threshold gives a sigmoid of 0.5; one at the mean noise level sits 0.6 below, giving
    // 6 * -0.6 = -3.6 and an output of about 0.03.
    b[o] = static_cast<float>(slope * (s * (12.0 * dct(0) + 4.0 * dct(1)) - threshold));
  }
  vrqe::Model m;
  m.layers = {"dense in_0 actn_sigmoid " + std::to_string(features) + " " + std::to_string(bands) + " alloc copy"};
  // Weights go first and the biases after them, in one block for the layer.
  vrqe::AppendFloats(&m.weights, w);
  vrqe::AppendFloats(&m.weights, b);
  return m;
}

TEST_F(NsGruTest, GateModelSuppressesWhiteNoiseUnderSpeech) {
  const int rate = 16000;
  const Pcm speech = kivo::test::LoadSpeech(rate);
  const double noise_dbfs = -36.0;
  const Pcm noise = kivo::test::MakeNoise(rate, speech.size() / static_cast<double>(rate), noise_dbfs, 17);
  Pcm noisy(speech.size());
  for (size_t i = 0; i < speech.size(); ++i) {
    // The sum is formed as int and clamped, since speech peaks plus noise could leave the 16-bit
    // range and wrap.
    noisy[i] = static_cast<int16_t>(std::clamp(speech[i] + noise[i], -32768, 32767));
  }
  const double noise_rms = 32768.0 * std::pow(10.0, noise_dbfs / 20.0);
  MORVIK_ulma_nn_ns* ns = MORVIK_ulma_ns_gru_open(
      rate, Write(NoiseGate(56, eband5ms_16k, 512, 320, noise_rms)).c_str());
  ASSERT_NE(ns, nullptr);
  const Pcm out = Process(ns, noisy, 320);
  MORVIK_ulma_ns_gru_close(ns);
  const double snr_in = kivo::test::SnrAfterAlignmentDb(speech, noisy, 600);
  const double snr_out = kivo::test::SnrAfterAlignmentDb(speech, out, 600);
  // Residual noise alone: the suppressor's output on the noise by itself.
  MORVIK_ulma_nn_ns* alone = MORVIK_ulma_ns_gru_open(
      rate, Write(NoiseGate(56, eband5ms_16k, 512, 320, noise_rms)).c_str());
  const Pcm residual = Process(alone, noise, 320);
  MORVIK_ulma_nn_ns_close(alone);
  const double noise_drop = kivo::test::RmsDbfs(noise) - kivo::test::RmsDbfs(residual);
  const int delay = kivo::test::FindDelay(speech, out, 600);
  EXPECT_EQ(delay, 192);
  // The output is shifted by the found delay and both lengths are cut by it, so the envelopes
  // cover the same stretch of speech.
  const double envelope = kivo::test::EnvelopeCorrelation(
      speech.data(), speech.size() - delay, out.data() + delay, out.size() - delay, 320);
  RecordProperty("snr_in_db", std::to_string(snr_in));
  RecordProperty("snr_out_db", std::to_string(snr_out));
  std::printf("SNR in %.1f dB, out %.1f dB, noise alone down %.1f dB, envelope %.3f\n", snr_in,
              snr_out, noise_drop, envelope);
  EXPECT_GT(noise_drop, 15.0);
  EXPECT_GT(snr_out, snr_in + 2.0);
  EXPECT_GT(envelope, 0.95);
}

TEST_F(NsGruTest, HowlingGateKeepsGainPointOneAndDropsBelow) {
  const Pcm tone = kivo::test::MakeTone(16000, 1000.0, 1.0, -12.0);
  const float at = 0.1f;
  // The largest float below 0.1, so the two runs differ by a single step and show that the
  // threshold itself is still kept.
  const float below = std::nextafter(0.1f, 0.0f);
  for (float gain : {at, below}) {
    // Every band gets exactly `gain`: band-edge bins take it unchanged.
    vrqe::Model m = vrqe::Dense(44, 24, 0.0f, gain, "actn_none");
    MORVIK_ulma_howling_state* st = MORVIK_ulma_lite_gru_howling_open(16000, Write(m).c_str());
    ASSERT_NE(st, nullptr);
    Pcm x = tone;
    for (size_t i = 0; i + 320 <= x.size(); i += 320) MORVIK_ulma_lite_gru_howling_run(st, x.data() + i, 320);
    // Skips the first ten frames of 320, so the start of the tone and the engine's delay do not
    // count.
    const double level = kivo::test::RmsDbfs(x.data() + 3200, x.size() - 3200);
    if (gain == at) {
      // Band-edge bins survive at a tenth of their amplitude: about −20 dB.
      EXPECT_GT(level, kivo::test::RmsDbfs(tone) - 40.0);
    } else {
      EXPECT_EQ(kivo::test::PeakAbs(x.data() + 3200, x.size() - 3200), 0);
    }
    MORVIK_ulma_lite_gru_howling_close(st);
  }
}

TEST_F(NsGruTest, MicOffIsTheGruEngineOn24Bands) {
  // Must exist before the open, as the expected line is logged during it.
  LogCapture log;
  MORVIK_ulma_nn_ns* ns = MORVIK_ulma_lite_gru_micoff_open(16000, Write(vrqe::PassThrough(24)).c_str());
  ASSERT_NE(ns, nullptr);
  EXPECT_TRUE(log.Contains("ulma_micoff_grulite16k open"));
  int32_t bins = 0;
  EXPECT_EQ(MORVIK_ulma_nn_ns_ctrl(ns, 401, &bins), 0);
  // 257 is 512 / 2 + 1: fewer bands do not change the transform, so the 16 kHz delay and controls
  // apply here as well.
  EXPECT_EQ(bins, 257);
  const Pcm speech = kivo::test::LoadSpeech(16000);
  const Pcm out = Process(ns, speech, 320);
  EXPECT_GT(kivo::test::SnrAfterAlignmentDb(speech, out, 600), 30.0);
  MORVIK_ulma_nn_ns_close(ns);
}

}  // namespace
