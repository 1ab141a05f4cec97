/*
 * Drives the noise suppressor through its handle-based interface and then reads the instance
 * behind the handle to see what each call stored. A small fixture creates, initialises and frees
 * the handle, so every test that needs one starts from a fresh instance. Most tests call a setter
 * and compare fields. Some first plant a value in a field, either to detect whether a setter acted
 * or to reach a state the interface refuses to enter. Return codes are checked as well, including
 * those for null handles.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "dsp/ns/ns_inst.h"
#include "dsp/ns/ns_interface.h"

namespace {

// Owns one handle from Create to Free, so it must stay a local that is not copied. The constructor
// uses EXPECT because ASSERT returns from the function, which a constructor does not allow. A
// failed Init is therefore recorded and the test runs on.
struct Ns {
  void* h = nullptr;
  explicit Ns(int rate = 16000, int ms = 20) {
    EXPECT_EQ(MORVIK_ULMA_Ns_Create(&h), 0);
    EXPECT_EQ(MORVIK_ULMA_Ns_Init(h, rate, ms), 0);
  }
  ~Ns() { MORVIK_ULMA_Ns_Free(h); }
  // Relies on the opaque handle being a plain pointer to the instance structure.
  ULMA_NsInst* s() const { return static_cast<ULMA_NsInst*>(h); }
};

TEST(NsInterfaceTest, VersionAndInitValidation) {
  char buf[8];
  // The text has six characters and its terminator makes seven, so a size of 6 is refused and 7 is
  // just enough.
  EXPECT_EQ(MORVIK_ULMA_Ns_get_version(buf, 6), -1);
  EXPECT_EQ(MORVIK_ULMA_Ns_get_version(nullptr, 7), -1);
  EXPECT_EQ(MORVIK_ULMA_Ns_get_version(buf, 7), 0);
  EXPECT_STREQ(buf, "Ns V2.");
  Ns ns;
  EXPECT_EQ(MORVIK_ULMA_Ns_Init(ns.h, 22050, 20), -1);
  EXPECT_EQ(MORVIK_ULMA_Ns_Init(ns.h, 16000, 30), -1);
  EXPECT_EQ(ns.s()->rate, 16000);  // unchanged
  // A second Init releases the first arrays and sets up the new format.
  EXPECT_EQ(MORVIK_ULMA_Ns_Init(ns.h, 48000, 10), 0);
  // At 48000 a 10 ms hop is 480 samples, carried in a 512-point frame.
  EXPECT_EQ(ns.s()->N, 512);
  EXPECT_EQ(ns.s()->L, 480);
  EXPECT_EQ(MORVIK_ULMA_Ns_Process(nullptr, nullptr, nullptr, 0), -1);
}

TEST(NsInterfaceTest, LevelAndPolicySetters) {
  Ns ns;
  const float in[] = {-3, 3, 5, 30, 90};
  // Levels are stored as negative decibels held between -70 and -5: 30 becomes -30, 3 becomes -5
  // and 90 becomes -70. The gain floor follows as 10^(level / 20), about 0.032 for -30.
  const float want[] = {-5, -5, -5, -30, -70};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(MORVIK_ULMA_Ns_Set_NRlevel(ns.h, in[i]), 0);
    EXPECT_FLOAT_EQ(ns.s()->level, want[i]);
    EXPECT_NEAR(ns.s()->gain_floor, std::pow(10.0f, want[i] / 20.0f), 1e-6);
  }
  // 7 is stored as 3 and applied on every call with 7; 3 then does nothing.
  ns.s()->subwin_counter = 1;
  EXPECT_EQ(MORVIK_ULMA_Ns_Set_NRpolicy(ns.h, 7), 0);
  EXPECT_EQ(ns.s()->policy, 3);
  EXPECT_FLOAT_EQ(ns.s()->level, -20.0f);
  EXPECT_EQ(ns.s()->subwin_counter, 10);
  // Applying a policy sets this counter to 10, so planting 1 beforehand shows whether the next
  // call applied anything or returned early.
  ns.s()->subwin_counter = 1;
  MORVIK_ULMA_Ns_Set_NRpolicy(ns.h, 7);
  EXPECT_EQ(ns.s()->subwin_counter, 10);
  ns.s()->subwin_counter = 1;
  MORVIK_ULMA_Ns_Set_NRpolicy(ns.h, 3);
  EXPECT_EQ(ns.s()->subwin_counter, 1);
  // Values below the range are clamped to -4, which has its own settings.
  MORVIK_ULMA_Ns_Set_NRpolicy(ns.h, -9);
  EXPECT_EQ(ns.s()->policy, -4);
  EXPECT_FLOAT_EQ(ns.s()->overest, 0.0f);
  EXPECT_EQ(ns.s()->V, 50);
  uint32_t out = 0;
  EXPECT_EQ(MORVIK_ULMA_Ns_Get_NRpolicy(ns.h, &out), 0);
  // The getter writes through an unsigned pointer, so a negative policy has to be cast back before
  // comparing.
  EXPECT_EQ(static_cast<int32_t>(out), -4);
  // Null handles are refused, not dereferenced.
  EXPECT_EQ(MORVIK_ULMA_Ns_Set_NRpolicy(nullptr, 1), -1);
  EXPECT_EQ(MORVIK_ULMA_Ns_Get_NRpolicy(nullptr, &out), -1);
  EXPECT_EQ(MORVIK_ULMA_Ns_Set_SceneMode(nullptr, 1), -1);
  EXPECT_EQ(MORVIK_ULMA_Ns_EnableNLD(nullptr, 1), -1);
  EXPECT_EQ(MORVIK_ULMA_Ns_set_SpecialWorkMode(nullptr, 1), -1);
  // These two calls return nothing to compare; getting past them without a crash is the check.
  MORVIK_ULMA_Ns_Set_SpeakerSwitch(nullptr);
  MORVIK_ULMA_Ns_Set_HighQualityNS(nullptr, 1);
}

TEST(NsInterfaceTest, KaraokeAndHighQualityModes) {
  Ns ns;
  MORVIK_ULMA_Ns_Set_SceneMode(ns.h, 2);
  EXPECT_EQ(MORVIK_ULMA_Ns_EnableKaraokMode(ns.h, 3), 0);
  EXPECT_EQ(ns.s()->nld_mode, 0);
  EXPECT_EQ(ns.s()->policy, 3);
  MORVIK_ULMA_Ns_Set_SceneMode(ns.h, 0);
  // Mode 0 ends at scene 2 although the scene was set to 0 just before, so this call overrides the
  // scene as well as the policy.
  MORVIK_ULMA_Ns_EnableKaraokMode(ns.h, 0);
  EXPECT_EQ(ns.s()->scene, 2);
  EXPECT_EQ(ns.s()->policy, 3);
  EXPECT_EQ(ns.s()->nld_mode, 1);
  MORVIK_ULMA_Ns_EnableKaraokMode(ns.h, 2);
  EXPECT_EQ(ns.s()->policy, -1);
  EXPECT_EQ(ns.s()->nld_mode, 2);
  MORVIK_ULMA_Ns_EnableKaraokMode(ns.h, 0);
  EXPECT_EQ(ns.s()->policy, 3);
  MORVIK_ULMA_Ns_Set_HighQualityNS(ns.h, 1);
  EXPECT_FLOAT_EQ(ns.s()->level, -12.0f);
  EXPECT_EQ(ns.s()->V, 30);
  // Switching the mode off brings back policy 3 together with its -20 dB level, replacing the -12
  // set above.
  MORVIK_ULMA_Ns_Set_HighQualityNS(ns.h, 0);
  EXPECT_EQ(ns.s()->policy, 3);
  EXPECT_FLOAT_EQ(ns.s()->level, -20.0f);
  MORVIK_ULMA_Ns_set_SpecialWorkMode(ns.h, 0);
  EXPECT_EQ(ns.s()->nld_mode, 1);
  MORVIK_ULMA_Ns_set_SpecialWorkMode(ns.h, 2);
  EXPECT_EQ(ns.s()->nld_mode, 0);
}

TEST(NsInterfaceTest, NeuralSettersReportMissingSupport) {
  for (int rate : {48000, 8000}) {
    Ns ns(rate);
    EXPECT_EQ(MORVIK_ULMA_Ns_Set_RnnMode(ns.h, 1), -1) << rate;
  }
  Ns ns;
  EXPECT_EQ(MORVIK_ULMA_Ns_Set_RnnMode(ns.h, 6), -1);
  // A refused request is kept as its negative: asking for 6 leaves -6. The getter reports its own
  // code, -9, and not this field.
  EXPECT_EQ(ns.s()->nn_enable, -6);
  EXPECT_EQ(MORVIK_ULMA_Ns_Get_RnnMode(ns.h), -9);
  EXPECT_EQ(MORVIK_ULMA_Ns_Set_RnnMode(nullptr, 1), -2);
  EXPECT_EQ(MORVIK_ULMA_Ns_Set_LeakEcho_Mode(ns.h, 1), -1);
  EXPECT_EQ(MORVIK_ULMA_Ns_Get_LeakEcho_RnnMode(ns.h), -6);
  EXPECT_EQ(MORVIK_ULMA_Ns_Set_Clap_Mode(ns.h, 1), -1);
  EXPECT_EQ(MORVIK_ULMA_Ns_Get_gruMode(ns.h), -9);
  EXPECT_EQ(MORVIK_ULMA_Ns_Set_RnnMode_brother16k(ns.h), -1);
  MORVIK_ULMA_Ns_Set_RnnLevel(ns.h, 10);
  EXPECT_FLOAT_EQ(ns.s()->nn_level, -20.0f);
  // Without neural gains: B returned, −1 left in the first element.
  std::vector<float> gains(513, 5.0f);
  EXPECT_EQ(MORVIK_ULMA_Ns_GetSpeechGain(ns.h, gains.data()), 257);
  EXPECT_EQ(gains[0], -1.0f);
  EXPECT_EQ(gains[1], 5.0f);
  EXPECT_EQ(MORVIK_ULMA_Ns_GetSpeechGain(nullptr, gains.data()), 0);
}

TEST(NsInterfaceTest, NeuralFloorSwitchRestoresTheClassicFloor) {
  Ns ns;
  std::vector<int16_t> frame(320, 0);
  ns.s()->nn_enable = 1;  // as after a successful neural enable
  MORVIK_ULMA_Ns_Set_RnnLevel(ns.h, -30);
  // Input and output are the same buffer, and 320 samples are one 20 ms frame at 16000.
  for (int f = 0; f < 3; ++f) MORVIK_ULMA_Ns_Process(ns.h, frame.data(), frame.data(), 320);
  EXPECT_NEAR(ns.s()->gain_floor, std::pow(10.0f, -30.0f / 20.0f), 1e-6f);
  ns.s()->nn_enable = 0;
  // The floor is put back by the next processed frame, not by the change of the flag, so one call
  // has to run before the check.
  MORVIK_ULMA_Ns_Process(ns.h, frame.data(), frame.data(), 320);
  EXPECT_NEAR(ns.s()->gain_floor, 0.1f, 1e-6f);  // policy 3's −20 dB floor
}

TEST(NsInterfaceTest, CommandSwitch) {
  Ns ns;
  int32_t v = 0;
  EXPECT_EQ(MORVIK_ulma_ns_ctrl(ns.h, 7, &v), -1);
  EXPECT_EQ(MORVIK_ulma_ns_ctrl(ns.h, 326, &v), -1);
  EXPECT_EQ(MORVIK_ulma_ns_ctrl(ns.h, 100, &v), -1);
  EXPECT_EQ(MORVIK_ulma_ns_ctrl(ns.h, 229, nullptr), -1);
  // Command 325 clears what it reads: the first call returns the planted 12.5 and the second
  // returns -1.
  ns.s()->snr_improve = 12.5f;
  float f = 0;
  EXPECT_EQ(MORVIK_ulma_ns_ctrl(ns.h, 325, &f), 0);
  EXPECT_FLOAT_EQ(f, 12.5f);
  MORVIK_ulma_ns_ctrl(ns.h, 325, &f);
  EXPECT_FLOAT_EQ(f, -1.0f);
  // Paths are copied; the availability bits follow the table (no bit 5).
  char path[] = "/tmp/model.bin";
  EXPECT_EQ(MORVIK_ulma_ns_ctrl(ns.h, 48, path), 0);
  EXPECT_EQ(MORVIK_ulma_ns_ctrl(ns.h, 34, path), 0);
  // Changing the caller's buffer after the calls shows that the instance holds its own text. The
  // slot index is one less than the mask bit: bit 13 goes with slot 12, and bit 6 with slot 5.
  path[0] = 'X';
  EXPECT_EQ(ns.s()->path_mask, (1u << 13) | (1u << 6));
  EXPECT_STREQ(ns.s()->paths[12], "/tmp/model.bin");
  EXPECT_STREQ(ns.s()->paths[5], "/tmp/model.bin");
  EXPECT_EQ(MORVIK_ulma_ns_ctrl(ns.h, 48, path), 0);  // replaces the copy
  EXPECT_STREQ(ns.s()->paths[12], "Xtmp/model.bin");
  float pos = 0.7f;
  MORVIK_ulma_ns_ctrl(ns.h, 56, &pos);
  EXPECT_FLOAT_EQ(ns.s()->hist_pos, 0.7f);
  // An out-of-range value leaves the earlier one in place and is not clamped; the same holds for
  // the 9 sent to command 29 below.
  pos = 1.5f;
  MORVIK_ulma_ns_ctrl(ns.h, 56, &pos);
  EXPECT_FLOAT_EQ(ns.s()->hist_pos, 0.7f);
  v = 2;
  MORVIK_ulma_ns_ctrl(ns.h, 29, &v);
  EXPECT_EQ(ns.s()->music_mode, 2);
  v = 9;
  MORVIK_ulma_ns_ctrl(ns.h, 29, &v);
  EXPECT_EQ(ns.s()->music_mode, 2);
  // The planted 3 comes back as 150, so the command scales the entry it reads.
  ns.s()->stats[39] = 3;
  MORVIK_ulma_ns_ctrl(ns.h, 321, &v);
  EXPECT_EQ(v, 150);
}

}  // namespace
