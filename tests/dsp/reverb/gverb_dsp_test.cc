/*
 * Checks the building blocks of the reverb without running any audio through them. Table-driven
 * cases pin down the prime test and the prime search. The record tests then take each delay or
 * filter record through make, flush and free. They write into its fields by hand between steps to
 * see what a flush clears and what it keeps.
 */
#include "dsp/reverb/gverb_dsp.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Zero is not prime, but 1 counts as prime here. The largest cases sit near the top of the 32-bit
// unsigned range.
TEST(GverbPrimesTest, IsPrimeByTrialDivision) {
  const struct {
    uint32_t n;
    int32_t want;
  } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 0}, {9, 0}, {25, 0}, {49, 0}, {97, 1},
               {65535, 0}, {65537, 1}, {4294967291u, 1}, {4294967295u, 0}};
  for (const auto& c : cases) EXPECT_EQ(isprime(c.n), c.want) << c.n;
}

// A number that is already prime comes back even with range 0, and -1 means nothing was found. For
// 120 with range 0.1, 113 and 127 are both 7 away, so 127 is returned.
TEST(GverbPrimesTest, NearestPrimeTriesUpwardFirst) {
  const struct {
    int32_t n;
    float range;
    int32_t want;
  } cases[] = {
      {4, 0.5f, 5},     // 5 and 3 are both one away: the upward one wins
      {24, 0.1f, 23},   // 25 fails, 23 passes
      {90, 0.01f, -1},  // no room to search
      {2, 0.0f, 2},     {7, 0.0f, 7},   {1, 0.0f, 1},  {9, 0.5f, 11}, {14, 0.1f, 13},
      {8, 0.1f, -1},    {0, 0.5f, -1},  {-5, 1.0f, -1}, {120, 0.1f, 127},
      {1000, std::nanf(""), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(nearest_prime(c.n, c.range), c.want) << c.n << " " << c.range;
}

TEST(GverbRecordsTest, DiffuserMakeFlushFree) {
  diffuser* d = diffuser_make(97, 0.625f);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->size, 97);
  EXPECT_EQ(d->coefficient, 0.625f);
  EXPECT_EQ(d->index, 0);
  for (int i = 0; i < 97; ++i) ASSERT_EQ(d->buffer[i], 0.0f);
  for (int i = 0; i < 97; ++i) d->buffer[i] = float(i) + 1;
  d->index = 41;
  diffuser_flush(d);
  // A flush zeroes the samples but leaves the read position where it was.
  EXPECT_EQ(d->index, 41);
  for (int i = 0; i < 97; ++i) ASSERT_EQ(d->buffer[i], 0.0f);
  diffuser_free(d);

  // Size 0 still yields a record, with no buffer, whereas a negative size yields null.
  diffuser* empty = diffuser_make(0, 0.75f);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->size, 0);
  EXPECT_EQ(empty->buffer, nullptr);
  diffuser_flush(empty);
  EXPECT_EQ(empty->index, 0);
  diffuser_free(empty);

  EXPECT_EQ(diffuser_make(-1, 0.5f), nullptr);
  diffuser_free(nullptr);
}

TEST(GverbRecordsTest, FixedDelayAndDamperMakeFlushFree) {
  fixeddelay* f = fixeddelay_make(43352);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->size, 43352);
  EXPECT_EQ(f->index, 0);
  for (int i = 0; i < f->size; ++i) ASSERT_EQ(f->buffer[i], 0.0f);
  f->buffer[0] = 1;
  f->buffer[43351] = -1;
  f->index = 43000;
  fixeddelay_flush(f);
  EXPECT_EQ(f->index, 43000);
  EXPECT_EQ(f->buffer[0], 0.0f);
  EXPECT_EQ(f->buffer[43351], 0.0f);
  fixeddelay_free(f);
  EXPECT_EQ(fixeddelay_make(-3), nullptr);
  fixeddelay* e = fixeddelay_make(0);
  ASSERT_NE(e, nullptr);
  fixeddelay_flush(e);
  fixeddelay_free(e);

  damper* d = damper_make(0.3f);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->damping, 0.3f);
  EXPECT_EQ(d->delayed, 0.0f);
  d->delayed = 0.7f;
  damper_flush(d);
  EXPECT_EQ(d->delayed, 0.0f);
  EXPECT_EQ(d->damping, 0.3f);
  damper_free(d);
}

}  // namespace
