/*
 * Pins down the behaviour of the DSP base helpers: string functions, clock and NTP conversions,
 * the model-to-CPU lookup and the choice of vector kernels. The clock tests have no fixed
 * reference, so they take several readings in a set order and bound one by another. The lookup is
 * driven by a table of model strings, while the last test asks the real machine and checks that
 * the kernel pointers match its answer.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/base/adsp_cpu.h"
#include "dsp/base/adsp_log.h"
#include "dsp/base/adsp_string.h"
#include "dsp/base/adsp_time.h"
#include "dsp/kernels/vector_kernels.h"

namespace {

// The order is null, then the empty string, then longer text. Null and prefix cases must give
// exactly -1, 0 or 1; where characters differ, some checks look at the sign alone.
TEST(AdspStringTest, Compare) {
  EXPECT_EQ(MORVIK_adsp_str_cmp("ab", "abc"), -1);
  EXPECT_EQ(MORVIK_adsp_str_cmp("abc", "ab"), 1);
  EXPECT_EQ(MORVIK_adsp_str_cmp("", nullptr), 1);
  EXPECT_EQ(MORVIK_adsp_str_cmp(nullptr, ""), -1);
  EXPECT_EQ(MORVIK_adsp_str_cmp(nullptr, nullptr), 0);
  EXPECT_EQ(MORVIK_adsp_str_cmp("", ""), 0);
  EXPECT_EQ(MORVIK_adsp_str_cmp("", "a"), -1);
  EXPECT_EQ(MORVIK_adsp_str_cmp("a", ""), 1);
  EXPECT_EQ(MORVIK_adsp_str_cmp("abc", "abc"), 0);
  EXPECT_LT(MORVIK_adsp_str_cmp("abd", "abe"), 0);
  EXPECT_GT(MORVIK_adsp_str_cmp("b", "abc"), 0);
  EXPECT_EQ(MORVIK_adsp_str_equal("x", "x"), 1);
  EXPECT_EQ(MORVIK_adsp_str_equal("x", "xy"), 0);
  EXPECT_EQ(MORVIK_adsp_str_equal(nullptr, nullptr), 1);
}

TEST(AdspStringTest, FileName) {
  EXPECT_STREQ(MORVIK_get_file_name("/a/b/c.cc"), "c.cc");
  EXPECT_STREQ(MORVIK_get_file_name("a\\b\\c.cc"), "c.cc");
  EXPECT_STREQ(MORVIK_get_file_name("c.cc"), "c.cc");
  EXPECT_STREQ(MORVIK_get_file_name("dir/"), "");
  EXPECT_EQ(MORVIK_get_file_name(nullptr), nullptr);
}

// The tokenizers work on a private writable copy. As with strtok_r, the first call passes the
// buffer and later ones pass null, with the position kept in `save`.
std::vector<std::string> Tokens(char* (*tok)(char*, const char*, char**), const char* text,
                                const char* delimiters) {
  std::string copy = text;
  std::vector<std::string> out;
  char* save = nullptr;
  for (char* t = tok(copy.data(), delimiters, &save); t != nullptr; t = tok(nullptr, delimiters, &save)) {
    out.emplace_back(t);
  }
  return out;
}

TEST(AdspStringTest, TokenizersAgree) {
  for (const char* text : {"  a b  c ", "a,,b", "", ",,,", "one", "a, b;c"}) {
    EXPECT_EQ(Tokens(MORVIK_aarch64_strtok, text, " ,;"), Tokens(MORVIK_adsp_strtok, text, " ,;"))
        << text;
  }
  // Agreement alone would also hold if both were wrong alike, so one result is spelled out:
  // leading, repeated and trailing delimiters yield no empty tokens.
  EXPECT_EQ(Tokens(MORVIK_aarch64_strtok, "  a b  c ", " "),
            (std::vector<std::string>{"a", "b", "c"}));
}

TEST(AdspStringTest, Strdup) {
  char* copy = MORVIK_ulma_strdup("/models/ns.bin");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "/models/ns.bin");
  std::free(copy);
  EXPECT_EQ(MORVIK_ulma_strdup(nullptr), nullptr);
}

TEST(AdspTimeTest, NtpToMsAddsFraction) {
  // Seconds sit in the low word and the fraction in the high one: bit 63 is half of 2^32, or 500
  // ms, added to 10 s.
  EXPECT_EQ(MORVIK_dsp_ntp_time_to_ms((uint64_t{1} << 63) | 10u), 10500u);
  EXPECT_EQ(MORVIK_dsp_ntp_time_to_ms(7u), 7000u);
  // The largest fraction is just short of a second and must come out as 1000 ms, not 999, so the
  // conversion rounds.
  EXPECT_EQ(MORVIK_dsp_ntp_time_to_ms(uint64_t{0xFFFFFFFF} << 32), 1000u);
}

TEST(AdspTimeTest, TimestampFormsAgree) {
  const uint64_t us = MORVIK_dsp_get_timestamp();
  const uint64_t ms = MORVIK_dsp_get_timestamp_msec();
  const uint64_t later = MORVIK_dsp_get_timestamp_usec();
  EXPECT_GE(later, us);
  EXPECT_GE(ms, us / 1000);
  EXPECT_LE(ms, later / 1000 + 1);
  EXPECT_LE(MORVIK_dsp_get_timestamp_sec(), MORVIK_dsp_tick_count() / 1000 + 1);
  EXPECT_EQ(MORVIK_dsp_ios10_or_later(), 1);
}

TEST(AdspTimeTest, NtpFormsUseThe1900Epoch) {
  const uint64_t ntp = MORVIK_dsp_ntp_time();
  const uint64_t seconds = ntp & 0xFFFFFFFFu;
  const uint64_t stamp_sec = MORVIK_dsp_get_timestamp_sec();
  // The stamp is read after the NTP time and may already be in the next second, hence the -1. The
  // mask wraps the sum as the 32-bit seconds word does.
  EXPECT_GE(seconds, (stamp_sec + 2208988800u - 1) & 0xFFFFFFFFu);
  const uint64_t in_ms = MORVIK_dsp_ntp_time_in_ms();
  EXPECT_GE(in_ms / 1000, seconds);
  EXPECT_LE(in_ms / 1000, seconds + 2);
}

TEST(AdspTimeTest, NtpFromUsAnchorsToWallClock) {
  const uint64_t stamp = MORVIK_dsp_get_timestamp();
  const uint64_t ntp = MORVIK_dsp_ntp_time_from_us(stamp);
  // Dividing by 1000000 gives seconds, so the value is in microseconds despite the function's
  // name.
  const uint64_t wall_sec = MORVIK_dsp_utc_time_msec() / 1000000u;
  const uint64_t ntp_sec = ntp & 0xFFFFFFFFu;
  EXPECT_NEAR(static_cast<double>(ntp_sec), static_cast<double>((wall_sec + 2208988800u) & 0xFFFFFFFFu), 2.0);
  // One second later on the monotonic scale is one NTP second later.
  const uint64_t next = MORVIK_dsp_ntp_time_from_us(stamp + 1000000u);
  EXPECT_EQ((next & 0xFFFFFFFFu) - ntp_sec, 1u);
  EXPECT_EQ(next >> 32, ntp >> 32);
  // Half a second is half of 2^32 in the fraction word (integer arithmetic).
  const uint64_t base = MORVIK_dsp_ntp_time_from_us(0);
  const uint64_t half = MORVIK_dsp_ntp_time_from_us(500000);
  // Adding 2^32 before the modulo keeps the unsigned difference right when the half second carries
  // into the seconds: fractions of 0.75 and then 0.25 give 0.25 - 0.75 + 1 = 0.5.
  const uint64_t frac_diff = ((half >> 32) - (base >> 32) + (uint64_t{1} << 32)) % (uint64_t{1} << 32);
  EXPECT_NEAR(static_cast<double>(frac_diff), 2147483648.0, 2.0);
}

TEST(AdspTimeTest, WallClockMs) {
  const uint64_t wall_ms = MORVIK_dsp_utc_time_msec() / 1000u;
  const uint32_t ms = MORVIK_get_time_in_ms();
  // Unsigned subtraction survives the 32-bit wrap: a wall clock low word of 0xFFFFFFFF and a later
  // 2 differ by 3. A reading behind the wall clock would turn into a huge value and fail.
  EXPECT_LE(static_cast<uint32_t>(ms - static_cast<uint32_t>(wall_ms)), 1000u);
}

struct ModelCase {
  const char* model;
  uint32_t code;
  bool neon;
};

class CpuClassTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(CpuClassTest, MatchesDeviceTable) {
  const ModelCase& c = GetParam();
  const MORVIK_CpuDevice* row = nullptr;
  const uint64_t flags = MORVIK_ulma_cpu_class_of_model(c.model, &row);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->code, c.code) << (c.model ? c.model : "(null)");
  EXPECT_EQ(flags, c.neon ? MORVIK_CPU_FLAG_NEON : 0u) << (c.model ? c.model : "(null)");
}

// Null, empty and simulator names share code 500, while unmatched names fall to code 0 without the
// NEON flag. The trailing space in the last case shows that the simulator name has to match in
// full.
INSTANTIATE_TEST_SUITE_P(
    Models, CpuClassTest,
    ::testing::Values(ModelCase{"iPhone13,2", 4, true}, ModelCase{"iPhone12,1", 49, true},
                      ModelCase{"iPhone1,1", 1, false}, ModelCase{"iPhone1,2", 2, false},
                      ModelCase{"iPhone2,1", 3, true}, ModelCase{"iPhone4,1", 5, true},
                      ModelCase{"iPhone7,1", 10, true}, ModelCase{"iPhone7,2", 9, true},
                      ModelCase{"iPhone10,6", 18, true}, ModelCase{"iPhone11,2", 19, true},
                      ModelCase{"iPhone11,6", 20, true}, ModelCase{"iPhone11,8", 21, true},
                      ModelCase{"iPod1,1", 50, false}, ModelCase{"iPod2,1", 51, false},
                      ModelCase{"iPod4,1", 53, true}, ModelCase{"iPod5,1", 54, true},
                      ModelCase{"iPad1,", 100, true}, ModelCase{"iPad2,6", 102, true},
                      ModelCase{"iPad4,8", 107, true}, ModelCase{"iPad5,1", 109, true},
                      ModelCase{"iPad7,5", 0, false}, ModelCase{"x86_64", 500, false},
                      ModelCase{"i386", 500, false}, ModelCase{"", 500, false},
                      ModelCase{nullptr, 500, false}, ModelCase{"aarch64", 0, false},
                      ModelCase{"x86_64 ", 0, false}));

std::vector<std::string> g_asm_lines;
int32_t CaptureAsm(int32_t, const char*, const char* message) {
  g_asm_lines.emplace_back(message);
  return 0;
}

TEST(CpuClassCheckTest, MachineDecidesOnceAndSlotsFollow) {
  MORVIK_ulma_set_log_callback(CaptureAsm);
  const uint64_t flags = MORVIK_ulma_check_cpu();
  EXPECT_EQ(flags & ~MORVIK_CPU_FLAG_NEON, 0u);
  EXPECT_EQ(MORVIK_ulma_check_cpu(), flags);
#if defined(__x86_64__)
  // The table's simulator row, with the four-lane kernels of the SSE2
  // baseline.
  EXPECT_EQ(MORVIK_ulma_cpu_device()->code, 500u);
  // CpuClassTest expects no NEON flag for this model string, so here the flag comes from the
  // machine check and not from the model lookup.
  EXPECT_EQ(flags, MORVIK_CPU_FLAG_NEON);
#endif
  MORVIK_ulma_asm_init();
  MORVIK_ulma_asm_init();
  // Removed before the ASSERT below, which returns early on failure and would leave the callback
  // installed.
  MORVIK_ulma_set_log_callback(nullptr);
  ASSERT_EQ(g_asm_lines.size(), 1u);
  EXPECT_EQ(g_asm_lines[0], (flags & MORVIK_CPU_FLAG_NEON) ? "NEON\n" : "NO NEON\n");
  if (flags & MORVIK_CPU_FLAG_NEON) {
    EXPECT_EQ(MORVIK_vector_energy, MORVIK_vector_energy_neon);
    EXPECT_EQ(MORVIK_fir_conv_cpx, MORVIK_fir_conv_cpx_neon);
    EXPECT_EQ(MORVIK_mul_conj, MORVIK_mul_conj_neon);
  } else {
    EXPECT_EQ(MORVIK_vector_energy, MORVIK_vector_energy_c);
    EXPECT_EQ(MORVIK_fir_conv_cpx, MORVIK_fir_conv_cpx_c);
    EXPECT_EQ(MORVIK_mul_conj, MORVIK_mul_conj_c);
  }
}

}  // namespace
