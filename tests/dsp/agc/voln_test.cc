// Volume-normalisation stage: configuration checks, the nature-mix curves and
// gain, converter creation and the shared random sources.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "dsp/agc/voln.h"
#include "support/test_signals.h"

namespace {

// Sends the handle back through the library's own free call, also when a failed ASSERT leaves a
// test early. unique_ptr skips its deleter for a null pointer, so the result of freeing null needs
// its own check.
struct VolnDeleter {
  void operator()(MORVIK_VOLN* v) const { MORVIK_VOLNFree_API(v); }
};
using Voln = std::unique_ptr<MORVIK_VOLN, VolnDeleter>;

Voln MakeVoln() {
  MORVIK_VOLN* v = nullptr;
  // EXPECT is used because an ASSERT can only return from a function whose return type is void.
  EXPECT_EQ(MORVIK_VOLNCreate_API(&v), 0);
  MORVIK_VOLNReset_API(v);
  return Voln(v);
}

TEST(VolnTest, ConfigurationErrorsLeaveTheRecordUnchanged) {
  struct Case {
    int32_t channels, gain_type, dc;
    float max_gain, init_gain;
    int32_t expected;
  };
  const Case cases[] = {
      {3, 0, 0, 6, 0, -2}, {0, 0, 0, 6, 0, -2},  {1, -1, 0, 6, 0, -3}, {1, 0, 0, 41, 0, -4},
      {1, 0, 0, -1, 0, -4}, {1, 0, 0, 6, 40.5f, -5}, {1, 0, 2, 6, 0, -6},
  };
  Voln v = MakeVoln();
  // A valid configuration comes first, so the snapshot holds configured state. The failing calls
  // then use 16000 instead of 8000, so a call that stored its rate before checking the other
  // arguments would show up in the comparison.
  ASSERT_EQ(MORVIK_VOLNCalcu_API2(v.get(), 8000, 1, 0, 1, 1, 0, 6, 0, 0, 0), 0);
  std::vector<unsigned char> before(sizeof(MORVIK_VOLN));
  // The snapshot is taken byte by byte, so a write to any field of the record, pointers included,
  // is seen.
  std::memcpy(before.data(), v.get(), sizeof(MORVIK_VOLN));
  // Each case spoils one argument and keeps the others valid, which ties every code to its
  // argument: -2 channels, -3 gain type, -4 maximum gain, -5 initial gain, -6 dc. Both
  // configuration calls must give the same code.
  for (const Case& c : cases) {
    EXPECT_EQ(MORVIK_VOLNCalcu_API2(v.get(), 16000, c.channels, c.gain_type, c.dc, 1, 0, c.max_gain, c.init_gain, 0, 0),
              c.expected);
    EXPECT_EQ(MORVIK_VOLNCalcu_API(v.get(), 16000, c.channels, c.gain_type, c.dc, c.max_gain, c.init_gain), c.expected);
    EXPECT_EQ(std::memcmp(before.data(), v.get(), sizeof(MORVIK_VOLN)), 0) << c.expected;
  }
}

TEST(VolnTest, LineGainHalvesTheSignalBeforeTheCore) {
  Voln v = MakeVoln();
  ASSERT_EQ(MORVIK_VOLNCalcu_API(v.get(), 16000, 1, 0, 0, 6.0f, 0.0f), 0);
  // The weight is written after configuration, so the run works with a known factor of 0.5.
  v->mix.weights[0] = 0.5f;
  const kivo::test::Pcm tone = kivo::test::MakeTone(16000, 440.0, 0.02, -6.0);
  std::vector<int16_t> out(320);
  MORVIK_VOLNRun_API(v.get(), tone.data(), 320, out.data());
  // The cast truncates towards zero: a sample of -3 becomes -1.5 and then -1, not -2.
  for (int i = 0; i < 320; ++i) EXPECT_EQ(out[i], static_cast<int16_t>(tone[i] * 0.5f)) << i;
  EXPECT_EQ(v->average_level, -90.0f);
  EXPECT_EQ(v->core.options.mic_type, -5);
}

TEST(VolnTest, EightKilohertzNeedsNoConverter) {
  Voln v8 = MakeVoln();
  ASSERT_EQ(MORVIK_VOLNCalcu_API2(v8.get(), 8000, 1, 0, 1, 1, 0, 6, 0, 0, 0), 0);
  EXPECT_EQ(v8->resampler, nullptr);
  Voln v16 = MakeVoln();
  ASSERT_EQ(MORVIK_VOLNCalcu_API2(v16.get(), 16000, 1, 0, 1, 1, 0, 6, 0, 0, 0), 0);
  EXPECT_NE(v16->resampler, nullptr);
  EXPECT_EQ(v16->mix.option_set, 1);
  // A converter opened ahead is kept for its rate and replaced for another.
  MORVIK_ulma_resample* opened = v16->resampler;
  ASSERT_EQ(MORVIK_VOLNCalcu_API2(v16.get(), 16000, 1, 0, 1, 1, 0, 6, 0, 0, 0), 0);
  EXPECT_EQ(v16->resampler, opened);
  // Only the stored rate is checked here. A new converter may be allocated at the old address, so
  // comparing pointers would prove nothing, and `opened` must not be used from here on.
  ASSERT_EQ(MORVIK_VOLNCalcu_API2(v16.get(), 32000, 1, 0, 1, 1, 0, 6, 0, 0, 0), 0);
  EXPECT_EQ(v16->resampler_rate, 32000);
  EXPECT_EQ(v16->core.options.passthrough, 0);
}

TEST(VolnTest, VmicCurvesOfTheSelectors) {
  struct Case {
    int32_t selector;
    float first, ceiling;
  };
  for (const Case c : {Case{1, -4.8f, -3.3f}, Case{0, -4.5f, -1.4f}, Case{5, -6.8f, -3.9f}, Case{7, -22.0f, -20.0f},
                       Case{9, -4.8f, -2.0f}}) {
    MORVIK_NatureMix nm{};
    nm.channels = 1;
    nm.sample_rate = 16000;
    nm.inputs = 1;
    nm.option_set = c.selector;
    MORVIK_NatureMixCalcu_API_ForVMic(&nm);
    EXPECT_EQ(nm.dyn.curve.points, 2) << c.selector;
    EXPECT_FLOAT_EQ(nm.dyn.curve.x[0], c.first);
    EXPECT_FLOAT_EQ(nm.dyn.curve.top, c.ceiling);
    EXPECT_EQ(nm.dyn.never_clip, 1);
  }
  // The engine's selector: a knee at about (-4.798, -4.798), then slope 0.312
  // to (0, -3.3); 10.57 dB in gives 0 dBFS out.
  MORVIK_NatureMix nm{};
  nm.channels = 1;
  nm.sample_rate = 16000;
  nm.inputs = 1;
  nm.option_set = 1;
  MORVIK_NatureMixCalcu_API_ForVMic(&nm);
  EXPECT_NEAR(nm.dyn.curve.x[1], -4.798f, 2e-3);
  EXPECT_NEAR(nm.dyn.curve.y[1], -4.798f, 2e-3);
  // The slopes are stored minus one: 0.312 is held as about -0.688, and the 0 in slopes[0] means 1
  // dB out for 1 dB in. Climbing the last 3.3 dB at 0.312 takes 3.3 / 0.312, about 10.58 dB, which
  // fits the clip level within its tolerance.
  EXPECT_NEAR(nm.dyn.slopes[2] + 1.0f, 0.312f, 1e-3);
  EXPECT_NEAR(nm.dyn.clip_level, 10.57f, 0.02f);
  EXPECT_NEAR(nm.dyn.slopes[0], 0.0f, 1e-6);
}

TEST(VolnTest, RandomSourcesAreTheSharedOnes) {
  uint32_t seed = 12345;
  EXPECT_EQ(MORVIK_gauss(&seed, 3.5f, 0.0f), 3.5f);
  // The seed is passed by pointer and may have moved in the call before, so it is set again to
  // make this draw repeatable.
  seed = 0;
  EXPECT_FLOAT_EQ(MORVIK_uniform(&seed, 0.0f, 1.0f), 1.0f / 1048576.0f);
  EXPECT_EQ(MORVIK_getversionvoln(), 30000);
}

TEST(VolnTest, SettersAndGettersReachTheCore) {
  Voln v = MakeVoln();
  ASSERT_EQ(MORVIK_VOLNCalcu_API2(v.get(), 16000, 1, 0, 1, 1, 0, 6, 0, 0, 0), 0);
  MORVIK_volnrun_setpitch_API(v.get(), 57);
  EXPECT_EQ(MORVIK_volnrun_getpitch_API(v.get()), 57);
  MORVIK_volnrunsetmoba_API(v.get(), 1);
  EXPECT_EQ(v->moba, 1);
  EXPECT_EQ(MORVIK_VOLN_getmemmAGC_API(v.get()), &v->core);
  // This holds only while the core sits at the very start of the record; a field added ahead of it
  // would break code that treats the two addresses as one.
  EXPECT_EQ(reinterpret_cast<void*>(v.get()), reinterpret_cast<void*>(&v->core));
  EXPECT_FLOAT_EQ(MORVIK_getlineagain(v.get()), 1.0f);
  EXPECT_EQ(MORVIK_VOLNFree_API(nullptr), -1);
}

}  // namespace
