// Status bucket, merging, text form and the audio conversions into the
// status recorder.
#include <gtest/gtest.h>

#include <string>

#include "base/status/status_bucket.h"
#include "base/status/zvc_status_recorder.h"

namespace zvmorvik::basic {
namespace {

// A slot is an id together with a key, and merging decides slot by slot. Id "1" exists on both
// sides, yet its key 4 is still added because only key 1 was taken.
TEST(StatusBucket, MergeAddsOnlyMissingSlots) {
  StatusBucket a, b;
  a.SetBoolStatus("1", 1, true);
  a.SetUint32Status("2", 2, 2);
  a.SetUint64Status("3", 3, 3);
  b.SetUint32Status("1", 4, 4);
  b.SetBoolStatus("5", 5, true);
  b.SetUint64Status("6", 6, 6);
  b.SetBoolStatus("1", 1, false);  // present in a: a keeps true
  a.Merge(&b);
  EXPECT_TRUE(a.GetBoolStatus("1", 1));
  EXPECT_EQ(a.GetUint32Status("1", 4), 4u);
  EXPECT_EQ(a.GetUint32Status("2", 2), 2u);
  EXPECT_EQ(a.GetUint64Status("3", 3), 3u);
  EXPECT_TRUE(a.GetBoolStatus("5", 5));
  EXPECT_EQ(a.GetUint64Status("6", 6), 6u);
  // b is unchanged.
  EXPECT_FALSE(b.GetBoolStatus("1", 1));
  // Merging goes one way: a gains from b, and b receives nothing back.
  EXPECT_FALSE(b.CheckStatusExist("2"));

  // A null source and the bucket itself are both accepted and change nothing.
  a.Merge(nullptr);
  a.Merge(&a);
  EXPECT_EQ(a.GetUint64Status("6", 6), 6u);
}

// Each slot remembers the type it was set with, and a getter of another type returns zero instead
// of converting. A zero therefore does not prove that the slot is missing; CheckStatusExist
// answers that for an id.
TEST(StatusBucket, ReadsOfAnotherTypeOrEmptyIdGiveZero) {
  StatusBucket bucket;
  bucket.SetUint64Status("u", 1, 1ULL << 40);
  EXPECT_EQ(bucket.GetUint32Status("u", 1), 0u);
  EXPECT_FALSE(bucket.GetBoolStatus("u", 1));
  EXPECT_EQ(bucket.GetUint64Status("u", 1), 1ULL << 40);
  bucket.SetUint32Status("u", 1, 9);  // a set replaces whatever type was there
  EXPECT_EQ(bucket.GetUint32Status("u", 1), 9u);
  EXPECT_EQ(bucket.GetUint64Status("u", 1), 0u);
  EXPECT_EQ(bucket.GetUint32Status("missing", 1), 0u);

  bucket.SetBoolStatus("", 1, true);
  bucket.SetUint32Status("", 1, 1);
  bucket.SetUint64Status("", 1, 1);
  EXPECT_FALSE(bucket.CheckStatusExist(""));
  EXPECT_EQ(bucket.ToString(), "ID:u\n==>key:1 value:9\n");
  // The free function accepts null for either argument and reports false, so callers need no check
  // of their own.
  EXPECT_TRUE(CheckStatusExist("u", &bucket));
  EXPECT_FALSE(CheckStatusExist(nullptr, &bucket));
  EXPECT_FALSE(CheckStatusExist("u", nullptr));
}

// Key 3 is set before key 1 but listed after it, so the order comes from the keys and not from
// insertion. In the second bucket -4 precedes 2, which an unsigned comparison would reverse.
TEST(StatusBucket, ToStringListsKeysInAscendingSignedOrder) {
  StatusBucket bucket;
  bucket.SetBoolStatus("7", 3, true);
  bucket.SetUint32Status("7", 1, 5);
  EXPECT_EQ(bucket.ToString(), "ID:7\n==>key:1 value:5\n==>key:3 value:true\n");

  StatusBucket other;
  other.SetBoolStatus("x", 2, false);
  other.SetUint64Status("x", -4, 18446744073709551615ULL);
  EXPECT_EQ(other.ToString(),
            "ID:x\n==>key:-4 value:18446744073709551615\n==>key:2 value:false\n");
  EXPECT_EQ(StatusBucket().ToString(), "");
}

// Recorder fixture: the remote user's and the local record are open for the
// test and closed after it.
class AudioConversion : public ::testing::Test {
 protected:
  // The conversions write into the recorder only for records that are open, so both ids must be
  // started before a test converts anything.
  void SetUp() override {
    rec()->startRecord(kUser);
    rec()->startRecord(kZVCStatusLocalID);
  }
  // The recorder is shared by all tests; closing the records keeps one test's values out of the
  // next.
  void TearDown() override {
    rec()->stopRecord(kUser);
    rec()->stopRecord(kZVCStatusLocalID);
  }
  static ZVCStatusRecorder* rec() { return ZVCStatusRecorder::sharedInstance(); }
  // A key with no value reads as 0, which is how the tests below recognise one that was not
  // written.
  static long long get(int key) { return rec()->getIntValue(kUser, key); }

  static constexpr const char* kUser = "1234567890";
  StatusBucket bucket;
};

TEST_F(AudioConversion, RemoteKeysAreCopiedFromTheirSources) {
  // Every bucket key gets a distinct value: key - 10000 + 1.
  const int sources[] = {10100, 10101, 10102, 10103, 10104, 10105, 10106, 10107, 10109, 10110,
                         10111, 10112, 10113, 10114, 10115, 10116, 10117, 10200, 10201, 10202,
                         10203, 10204, 10205, 10206, 10207, 10208, 10209, 10210, 10211, 10212,
                         10213, 10214, 10215, 10216, 10217, 10219, 10300, 10301, 10302, 10303};
  // Key 10100 holds 101, 10101 holds 102 and so on: all distinct and none zero, so a value copied
  // from the wrong source or not at all shows up.
  for (int key : sources) bucket.SetUint32Status(kUser, key, static_cast<unsigned>(key - 9999));
  // This one goes under the local id, since the conversion reads and writes it there even when
  // called for a remote user.
  bucket.SetUint32Status(kZVCStatusLocalID, 10006, 77);
  ConvertRemoteAudioStatus(kUser, &bucket);

  auto v = [](int key) { return static_cast<long long>(key - 9999); };
  struct Pair {
    // Some sources feed several recorder keys: 10115 goes to 18032, 2002 and 2005, and 10100 to
    // both 2019 and 18003.
    int recorder, bucket;
  } pairs[] = {
      {2019, 10100},  {2020, 10101},  {18031, 10114}, {18046, 10117}, {18032, 10115},
      {2002, 10115},  {2005, 10115},  {2004, 10300},  {2034, 10301},  {2035, 10302},
      {2014, 10303},  {2008, 10112},  {2010, 10106},  {2007, 10105},  {2011, 10107},
      {18001, 10103}, {18002, 10104}, {18006, 10202}, {18007, 10203}, {18008, 10204},
      {18015, 10205}, {18013, 10206}, {18023, 10200}, {18026, 10110}, {18027, 10111},
      {18028, 10201}, {18043, 10219}, {18030, 10113}, {18003, 10100}, {18016, 10102},
      {18009, 10207}, {18010, 10208}, {18012, 10209}, {18033, 10210}, {18034, 10211},
      {18035, 10212}, {18036, 10213}, {18037, 10214}, {18038, 10215}, {18039, 10216},
      {18040, 10217}, {2021, 10109},  {2015, 10116},
  };
  for (const auto& p : pairs) EXPECT_EQ(get(p.recorder), v(p.bucket)) << p.recorder;
  // Both derived values use integer division: 115 / 116 = 0 here, and 204 * 100 / 203 = 100 on the
  // next line.
  EXPECT_EQ(get(2001), v(10114) / v(10115));
  EXPECT_EQ(get(18014), v(10203) * 100 / v(10202));
  EXPECT_EQ(rec()->getIntValue(kZVCStatusLocalID, 18029), 77);
  EXPECT_EQ(get(18029), 0);  // only under the local id
  EXPECT_EQ(get(18042), 0);  // no 18044 in the recorder
  EXPECT_EQ(get(18045), 0);
}

TEST_F(AudioConversion, RemoteRatiosAreZeroWhenTheirDivisorIsZero) {
  // Only the dividends are set; 10115 and 10202, the divisors, are absent and read as zero.
  bucket.SetUint32Status(kUser, 10114, 500);
  bucket.SetUint32Status(kUser, 10203, 3);
  ConvertRemoteAudioStatus(kUser, &bucket);
  EXPECT_EQ(get(2001), 0);
  EXPECT_EQ(get(18014), 0);
  // Puts an unrelated value in the way, so the next conversion has to overwrite it.
  EXPECT_TRUE(rec()->setValue(kUser, 18014, 99LL));

  // With a divisor present the result is 3 * 100 / 200 = 1, rounded down.
  bucket.SetUint32Status(kUser, 10202, 200);
  ConvertRemoteAudioStatus(kUser, &bucket);
  EXPECT_EQ(get(18014), 1);
}

TEST_F(AudioConversion, PointToPointDelayFollowsThe18044Thresholds) {
  // With s = 18044 + 40, the larger threshold has to be tested first: 290 is above 140 as well and
  // would otherwise lose 20 instead of 50. 18045 is 18044 plus the 10 from key 10112, without any
  // correction.
  struct Case {
    long long d18044;
    long long expected18042;
    long long expected18045;
  } cases[] = {
      {150, 170, 160},  // s = 190 > 40 + 100 -> s - 20
      {250, 240, 260},  // s = 290 > 40 + 200 -> s - 50
      {100, 140, 110},  // s = 140, not above 140 -> s
      {4294967296LL + 150, 170, 160},  // only the low 32 bits count
  };
  bucket.SetUint32Status(kUser, 10106, 40);
  bucket.SetUint32Status(kUser, 10112, 10);
  for (const auto& c : cases) {
    // 18044 is an input taken from the recorder, not from the bucket, so it must be there before
    // the conversion runs.
    ASSERT_TRUE(rec()->setValue(kUser, 18044, c.d18044));
    ConvertRemoteAudioStatus(kUser, &bucket);
    EXPECT_EQ(get(18042), c.expected18042) << c.d18044;
    EXPECT_EQ(get(18045), c.expected18045) << c.d18044;
  }
}

TEST_F(AudioConversion, ZeroDelayWritesNeither18042Nor18045) {
  // The old values stand in for an earlier result: a zero delay leaves both keys as they are and
  // does not reset them.
  ASSERT_TRUE(rec()->setValue(kUser, 18042, 7LL));
  ASSERT_TRUE(rec()->setValue(kUser, 18045, 8LL));
  ASSERT_TRUE(rec()->setValue(kUser, 18044, 0LL));
  bucket.SetUint32Status(kUser, 10106, 40);
  ConvertRemoteAudioStatus(kUser, &bucket);
  EXPECT_EQ(get(18042), 7);
  EXPECT_EQ(get(18045), 8);
  // 4294967296 is 2^32, whose low 32 bits are zero, so it is treated like no delay at all.
  ASSERT_TRUE(rec()->setValue(kUser, 18044, 4294967296LL));  // low 32 bits are 0
  ConvertRemoteAudioStatus(kUser, &bucket);
  EXPECT_EQ(get(18042), 7);
}

// The source is the bucket's local id, while the results are written under the user passed in. The
// value 1 stored under the user's own id would show up in 14003 if the wrong id were read.
TEST_F(AudioConversion, LocalKeysComeFromTheLocalRecord) {
  const char* local = kZVCStatusLocalID;
  struct Pair {
    int bucket, recorder;
  } pairs[] = {{10001, 14003}, {10002, 8005},  {10000, 14017}, {10010, 14019},
               {10011, 14020}, {10003, 14002}, {10005, 14018}, {10023, 14032}};
  for (const auto& p : pairs) bucket.SetUint32Status(local, p.bucket, p.bucket + 1u);
  for (int k = 10012; k <= 10022; ++k) bucket.SetUint32Status(local, k, k + 1u);
  bucket.SetUint32Status(kUser, 10001, 1);  // another id is not read
  ConvertLocalAudioStatus(kUser, &bucket);
  for (const auto& p : pairs) EXPECT_EQ(get(p.recorder), p.bucket + 1) << p.recorder;
  // These eleven keys map with a constant offset, from 10012 to 14021 up to 10022 to 14031.
  for (int k = 0; k <= 10; ++k) EXPECT_EQ(get(14021 + k), 10012 + k + 1) << 14021 + k;
}

TEST_F(AudioConversion, NullArgumentsAndClosedRecordsWriteNothing) {
  // This user's record was never started, so the conversion has a value to copy but nowhere to
  // store it.
  bucket.SetUint32Status("closed-user", 10100, 48000);
  ConvertRemoteAudioStatus("closed-user", &bucket);
  EXPECT_EQ(rec()->getIntValue("closed-user", 2019), 0);
  // Each conversion is called once with a null id and once with a null bucket; both must return
  // without writing.
  ConvertRemoteAudioStatus(nullptr, &bucket);
  ConvertRemoteAudioStatus(kUser, nullptr);
  ConvertLocalAudioStatus(nullptr, &bucket);
  ConvertLocalAudioStatus(kUser, nullptr);
  EXPECT_EQ(get(2019), 0);
}

}  // namespace
}  // namespace zvmorvik::basic
