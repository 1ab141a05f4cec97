// The spectrogram layer: numpy's golden output of a two-tone signal under a
// Hann window, a direct double-precision reference for other shapes
// (several batch items and channels, an odd frame length), the closed-form
// values of silence and of a constant, the refusals, and the whole road
// through the C interface in direct mode and with two workers.
#include <gtest/gtest.h>

#include <json/json.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/obra/obra_api.h"
#include "nn/layers/obraspectrogram.h"
#include "nn/neon/obraspectrogram_neon.h"
#include "nn/new_counter.h"
#include "nn/nn_engine_setup.h"
#include "nn/nn_test_files.h"
#include "nn/obra_layer_fixture.h"
#include "nn/obra_test_log.h"
#include "nn/runtime/obralayerreg.h"
#include "support/nn_model_writer.h"
#include "support/test_support.h"

namespace obra {
namespace {

using kivo::test::NnRandom;
using kivo::test::NnRecord;
using kivo::test::ReadFloats;

const std::string kData = std::string(KIVO_TESTS_SOURCE_DIR) + "/nn/data/";
// logf((1 + sqrt(0.00001))^2): the value of a bin with no energy.
constexpr double kEmptyBin = 0.0063146;

// Frames of row `x` in double: direct DFT of x[hop*f + k] * w[k], the
// magnitude of every bin (the last of an odd length from its pair), then
// log((m + 1)^2).
std::vector<double> Reference(const std::vector<float>& x, const std::vector<float>& w,
                              int32_t hop, int32_t frames) {
  const int32_t n = static_cast<int32_t>(w.size());
  const int32_t bins = n / 2 + 1;
  std::vector<double> out;
  for (int32_t f = 0; f < frames; ++f) {
    for (int32_t m = 0; m < bins; ++m) {
      double re = 0, im = 0;
      for (int32_t k = 0; k < n; ++k) {
        const double v = double(x[size_t(hop) * f + k]) * w[k];
        const double angle = 2.0 * M_PI * double((int64_t(m) * k) % n) / n;
        re += v * std::cos(angle);
        im -= v * std::sin(angle);
      }
      const double mag = std::sqrt(re * re + im * im + 0.00001);
      out.push_back(std::log((mag + 1) * (mag + 1)));
    }
  }
  return out;
}

class SpectrogramTest : public kivo::test::NnLayerFixture {
 protected:
  // A layer loaded from a .param line and `window`, attached to the net.
  std::shared_ptr<OBRASpectrogram> Layer(int32_t nperseg, int32_t noverlap,
                                         const std::vector<float>& window, bool attach = true) {
    auto layer = std::make_shared<OBRASpectrogram>();
    OBRATokenList tokens{"1", "1", "x", "y", std::to_string(nperseg), std::to_string(noverlap)};
    EXPECT_EQ(layer->LoadParam(tokens, false), 0);
    std::istringstream in(NnRecord(false, {window}));
    EXPECT_EQ(layer->LoadBin(in), 0);
    if (attach) {
      EXPECT_EQ(Attach(*layer), 0);
    }
    return layer;
  }
  // Output row 0 of plane (b, f) of a dense n-c-h-w result.
  static std::vector<float> Row(const OBRATensor& t, const std::vector<float>& dense, int32_t b,
                                int32_t f) {
    const size_t at = ((size_t(b) * t.c() + f) * t.h()) * t.w();
    return std::vector<float>(dense.begin() + at, dense.begin() + at + t.w());
  }
};

TEST_F(SpectrogramTest, HannFramesOfATwoToneSignalMatchNumpy) {
  const std::vector<float> x = ReadFloats(kData + "spectrogram_input.f32");
  const std::vector<float> window = ReadFloats(kData + "spectrogram_hann512.bin");
  const std::vector<float> golden = ReadFloats(kData + "spectrogram_golden.f32");
  ASSERT_EQ(x.size(), 1024u);
  ASSERT_EQ(window.size(), 512u);
  ASSERT_EQ(golden.size(), 5u * 257u);
  auto layer = Layer(512, 128, window);
  auto out = std::make_shared<OBRATensor>();
  ASSERT_EQ(layer->Forward(resource_, false, {Tensor(1, 1024, 1, 1, x)}, {out}), 0);
  EXPECT_EQ(out->n(), 1);
  EXPECT_EQ(out->c(), 5);
  EXPECT_EQ(out->h(), 1);
  EXPECT_EQ(out->w(), 257);
  const std::vector<float> got = Dense(*out);
  for (size_t i = 0; i < golden.size(); ++i) ASSERT_NEAR(got[i], golden[i], 1e-4) << i;
  // The 440 Hz tone at 16 kHz sits near bin 14 of 512: it stands far above
  // the noise floor of the high bins.
  EXPECT_GT(got[14], got[200] + 5.f);
}

TEST_F(SpectrogramTest, FramesFollowTheDirectTransformForEveryShape) {
  struct Case {
    int32_t nperseg, noverlap, n, w, h, c, frames;
  };
  const Case cases[] = {
      {64, 16, 1, 160, 1, 1, 7},   // (160 - 64) / 16 + 1
      {256, 100, 2, 600, 2, 3, 4},  // only row 0 of channel 0 of each item is read
      {511, 200, 1, 1000, 1, 1, 3},  // odd length: the last bin from its pair
      {30, 0, 1, 50, 1, 1, 1},       // one frame from the first 30 samples
      {1, 1, 1, 5, 1, 1, 5},
      {2, 1, 1, 4, 1, 1, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.nperseg);
    const std::vector<float> window = NnRandom(size_t(k.nperseg), 7, 1.f);
    const std::vector<float> x = NnRandom(size_t(k.n) * k.c * k.h * k.w, 9, 1.f);
    auto layer = Layer(k.nperseg, k.noverlap, window);
    auto out = std::make_shared<OBRATensor>();
    ASSERT_EQ(layer->Forward(resource_, false, {Tensor(k.n, k.w, k.h, k.c, x)}, {out}), 0);
    ASSERT_EQ(out->c(), k.frames);
    ASSERT_EQ(out->w(), k.nperseg / 2 + 1);
    ASSERT_EQ(out->h(), k.h);
    const std::vector<float> dense = Dense(*out);
    for (int32_t b = 0; b < k.n; ++b) {
      const size_t row0 = size_t(b) * k.c * k.h * k.w;
      const std::vector<float> row(x.begin() + row0, x.begin() + row0 + k.w);
      const std::vector<double> want = Reference(row, window, k.noverlap, k.frames);
      for (int32_t f = 0; f < k.frames; ++f) {
        const std::vector<float> got = Row(*out, dense, b, f);
        for (int32_t m = 0; m < out->w(); ++m) {
          ASSERT_NEAR(got[m], want[size_t(f) * out->w() + m], 1e-4) << "b" << b << " f" << f << " m" << m;
        }
      }
    }
  }
}

TEST_F(SpectrogramTest, SilenceAndAConstantGiveTheirClosedForms) {
  constexpr int32_t n = 64;
  auto hann = Layer(n, 16, NnRandom(n, 3, 1.f));
  auto out = std::make_shared<OBRATensor>();
  ASSERT_EQ(hann->Forward(resource_, false, {Tensor(1, 128, 1, 1, std::vector<float>(128, 0.f))}, {out}), 0);
  for (float v : Dense(*out)) ASSERT_NEAR(v, kEmptyBin, 1e-6);

  auto ones = Layer(n, 0, std::vector<float>(n, 1.f));
  const float a = 0.25f;
  ASSERT_EQ(ones->Forward(resource_, false, {Tensor(1, n, 1, 1, std::vector<float>(n, a))}, {out}), 0);
  const std::vector<float> got = Dense(*out);
  ASSERT_EQ(got.size(), size_t(n / 2 + 1));
  EXPECT_NEAR(got[0], std::log((1.0 + n * a) * (1.0 + n * a)), 1e-5);
  for (size_t m = 1; m < got.size(); ++m) EXPECT_NEAR(got[m], kEmptyBin, 1e-5) << m;
}

TEST_F(SpectrogramTest, ShapeAnswersAndRefusals) {
  kivo::test::ObraLogCapture log;
  auto layer = Layer(512, 128, std::vector<float>(512, 1.f));
  OBRABlobDimension_ dim{};
  EXPECT_EQ(layer->GetOutputblobDimension(1, dim, {Tensor(1, 1024, 1, 1, std::vector<float>(1024))}),
            -1);
  // A row shorter than one frame.
  auto out = std::make_shared<OBRATensor>();
  EXPECT_EQ(layer->Forward(resource_, false, {Tensor(1, 511, 1, 1, std::vector<float>(511))}, {out}), 2);
  EXPECT_EQ(layer->Forward(resource_, true, {Tensor(1, 300, 1, 1, std::vector<float>(300))}, {out}), 2);
  // A resource without a plan: never prepared, or released by Clear.
  auto loose = Layer(512, 128, std::vector<float>(512, 1.f), /*attach=*/false);
  const auto input = Tensor(1, 1024, 1, 1, std::vector<float>(1024));
  EXPECT_EQ(loose->Forward(resource_, false, {input}, {out}), 6);
  EXPECT_EQ(layer->Forward(resource_, false, {input}, {out}), 0);
  EXPECT_EQ(layer->Clear(), 0);
  EXPECT_EQ(layer->Forward(resource_, false, {input}, {out}), 6);
  EXPECT_EQ(layer->SyncParamToDev(), 0);
  EXPECT_EQ(layer->Forward(resource_, false, {input}, {out}), 0);

  // Loader refusals: nperseg < 1, noverlap < 0, a missing value, a short window.
  for (const OBRATokenList& values : std::vector<OBRATokenList>{{"0", "0"}, {"-4", "1"}, {"16", "-1"}, {"16"}}) {
    OBRASpectrogram bad;
    OBRATokenList tokens{"1", "1", "x", "y"};
    tokens.insert(tokens.end(), values.begin(), values.end());
    EXPECT_EQ(bad.LoadParam(tokens, false), 8) << values[0];
  }
  for (const char* text : {R"({"layer_param": {"nperseg": 16}})",
                           R"({"layer_param": {"noverlap": 4}})",
                           R"({"layer_param": {"nperseg": 0, "noverlap": 4}})",
                           R"({"layer_param": {"nperseg": 16, "noverlap": -2}})"}) {
    Json::Value json;
    ASSERT_TRUE(Json::Reader().parse(text, json));
    OBRASpectrogram bad;
    EXPECT_EQ(bad.LoadParamJson(json, true), 8) << text;
  }
  OBRASpectrogram shortw;
  OBRATokenList tokens{"1", "1", "x", "y", "16", "4"};
  ASSERT_EQ(shortw.LoadParam(tokens, false), 0);
  std::istringstream in(NnRecord(false, {std::vector<float>(15, 1.f)}));
  EXPECT_EQ(shortw.LoadBin(in), 9);
}

TEST_F(SpectrogramTest, RepeatedPassesAllocateNothing) {
  auto layer = Layer(512, 128, NnRandom(512, 4, 1.f));
  const OBRATensorList inputs{Tensor(1, 1024, 1, 1, NnRandom(1024, 5, 1.f))};
  auto out = std::make_shared<OBRATensor>();
  const OBRATensorList outputs{out};
  ASSERT_EQ(layer->Forward(resource_, false, inputs, outputs), 0);
  const std::vector<float> first = Dense(*out);
  const int64_t blocks = kivo::test::NnBlockCount();
  kivo::test::ResetCountedNews();
  kivo::test::CountNewsOnThisThread(true);
  const int ret = layer->Forward(resource_, false, inputs, outputs);
  kivo::test::CountNewsOnThisThread(false);
  ASSERT_EQ(ret, 0);
  EXPECT_EQ(kivo::test::CountedNews(), 0);
  EXPECT_EQ(kivo::test::NnBlockCount(), blocks);
  EXPECT_EQ(Dense(*out), first);
}

// Input -> Spectrogram through the C interface, the .param and JSON
// descriptions, both single-precision modes, inference on the caller's
// thread and on two workers (each with its own plan).
TEST(SpectrogramEngineTest, EveryModeAndWorkerGivesTheGoldenFrames) {
  const std::vector<float> x = ReadFloats(kData + "spectrogram_input.f32");
  const std::vector<float> golden = ReadFloats(kData + "spectrogram_golden.f32");
  kivo::test::TempDir dir;
  const std::vector<kivo::test::NnLayerSpec> model = {
      {"Input", "input", {}, {"data"}, {}},
      {"Spectrogram", "spectra", {"data"}, {"spectra"}, {{"nperseg", "512"}, {"noverlap", "128"}}},
  };
  const std::string param = dir.file("spectra.param"), json = dir.file("spectra.json");
  const std::string bin = dir.file("spectra.bin");
  ASSERT_TRUE(kivo::test::WriteNnFile(param, kivo::test::WriteNnParam(model)));
  ASSERT_TRUE(kivo::test::WriteNnFile(json, kivo::test::WriteNnJson(model)));
  ASSERT_TRUE(kivo::test::WriteNnFile(bin, kivo::test::ReadBytes(kData + "spectrogram_hann512.bin")));
  const char* inputs[1] = {"data"};
  const char* outputs[1] = {"spectra"};
  const OBRABlobDimension_ dims{1, 1, 1, 1024};
  for (int parallel : {0, 2}) {
    void* context = kivo::test::NewCpuContext(parallel);
    ASSERT_NE(context, nullptr);
    for (const std::string& path : {param, json}) {
      for (int32_t mode : {OBRARUNNINGMODE_CPU, OBRARUNNINGMODE_NEON}) {
        SCOPED_TRACE(path + " mode " + std::to_string(mode) + " workers " + std::to_string(parallel));
        OBRAModelEngineParam_ p = kivo::test::OneBlobEngineParam(path, bin, inputs, outputs, &dims, mode);
        p.inplace = 0;
        void* engine = nullptr;
        ASSERT_EQ(MORVIK_OBRAModelEngineCreate(context, &p, &engine), 0);
        for (int pass = 0; pass < 4; ++pass) {
          std::vector<float> in = x, out(golden.size(), -1.f);
          void* ins[1] = {in.data()};
          void* outs[1] = {out.data()};
          ASSERT_EQ(MORVIK_OBRAModelEngineDoProcess(engine, ins, outs), 0);
          for (size_t i = 0; i < golden.size(); ++i) ASSERT_NEAR(out[i], golden[i], 1e-4) << i;
        }
        OBRABlobDimension_ dim{};
        ASSERT_EQ(MORVIK_OBRAModelEngineGetBlobDimension(engine, "spectra", &dim), 0);
        EXPECT_EQ(dim.c, 5);
        EXPECT_EQ(dim.w, 257);
        EXPECT_EQ(MORVIK_OBRAModelEngineDestroy(engine), 0);
      }
    }
    EXPECT_EQ(MORVIK_OBRAUninitialize(context), 0);
  }
  auto neon = OBRALayerRegistry::ShareRegistry()->GetLayerCreatorMap(OBRARUNNINGMODE_NEON);
  EXPECT_NE(dynamic_cast<OBRASpectrogramNEON*>(neon.at("Spectrogram")().get()), nullptr);
}

}  // namespace
}  // namespace obra
