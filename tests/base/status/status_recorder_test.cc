// Status recorder, its facade and the two module classes.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/status/zvc_module.h"
#include "base/status/zvc_status.h"
#include "base/status/zvc_status_module.h"
#include "base/status/zvc_status_recorder.h"

namespace zvmorvik {
namespace {

// Runs the status store through three layers: raw recorder calls, a static facade that composes
// keys and sorts values by kind, and two module classes that each hold one id open. Values live
// per id and integer key, and a write succeeds only while that id has at least one holder. The
// tests share one recorder instance, so each works under its own id string and balances its starts
// with stops; a record left open would keep its id in getAllId().
ZVCStatusRecorder* recorder() { return ZVCStatusRecorder::sharedInstance(); }

// The low 20 bits hold key and the upper 12 hold key2, so (4003, 2) gives 4003 + 2097152 =
// 2101155. 4096 has only bit 12 set and masks to 0, which is why it lands on the same key as key2
// = 0. 2048 reaches the sign bit, so stored keys may be negative.
TEST(ZVCStatusRecorder, MakeKeyPutsKey2InTheTopTwelveBits) {
  struct Case {
    int key, key2, expected;
  } cases[] = {
      {4003, 2, 4003 + 2 * (1 << 20)},
      {4003, 0, 4003},
      {4003, 4096, 4003},                        // key2 bits above 11 dropped
      {4003, 7, 4003 + 7 * (1 << 20)},
      {0x123456, 0, 0x23456},                    // key bits above 19 dropped
      {1, 2048, static_cast<int>(0x80000001u)},  // negative stored key
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZVCStatusRecorder::MakeKey(c.key, c.key2), c.expected) << c.key << "/" << c.key2;
  }
}

// The literals 5LL, 5.0 and "x" select the integer, double and text overloads in turn. A refused
// write must not create the record as a side effect, which the getAllId() count confirms.
TEST(ZVCStatusRecorder, WritesToANeverStartedIdAreDropped) {
  EXPECT_FALSE(recorder()->setValue("never-started", 1001, 5LL));
  EXPECT_FALSE(recorder()->setValue("never-started", 1001, 5.0));
  EXPECT_FALSE(recorder()->setValue("never-started", 1001, "x"));
  EXPECT_EQ(recorder()->getIntValue("never-started", 1001), 0);
  EXPECT_EQ(recorder()->getAllId().count("never-started"), 0u);
}

// The null start comes first, so the write below it is refused even after a "start". Reads fall
// back to the default of their type: 0, 0.0 or empty text.
TEST(ZVCStatusRecorder, NullIdIsIgnoredEverywhere) {
  recorder()->startRecord(nullptr);
  recorder()->stopRecord(nullptr);
  EXPECT_FALSE(recorder()->setValue(nullptr, 1, 1LL));
  EXPECT_EQ(recorder()->getIntValue(nullptr, 1), 0);
  EXPECT_EQ(recorder()->getDoubleValue(nullptr, 1), 0.0);
  EXPECT_EQ(recorder()->getStrValue(nullptr, 1), "");
}

// Starts are counted per id: two starts take the count to 2, the first stop leaves 1 with the
// values intact, and the second reaches 0 and drops the record with its values.
TEST(ZVCStatusRecorder, RecordLivesUntilItsLastHolderStops) {
  const char* id = "ref-count";
  recorder()->startRecord(id);
  recorder()->startRecord(id);
  ASSERT_TRUE(recorder()->setValue(id, 12002, 80LL));
  recorder()->stopRecord(id);
  EXPECT_EQ(recorder()->getIntValue(id, 12002), 80);
  EXPECT_EQ(recorder()->getAllId().count(id), 1u);
  recorder()->stopRecord(id);
  EXPECT_EQ(recorder()->getIntValue(id, 12002), 0);
  EXPECT_EQ(recorder()->getAllId().count(id), 0u);
  recorder()->stopRecord(id);  // a third stop does nothing
  EXPECT_FALSE(recorder()->setValue(id, 12002, 1LL));
  // Re-opened, the record starts empty.
  recorder()->startRecord(id);
  // An 80 here would mean the last stop had only marked the record closed instead of discarding
  // its values.
  EXPECT_EQ(recorder()->getIntValue(id, 12002), 0);
  EXPECT_TRUE(recorder()->setValue(id, 12002, 1LL));
  recorder()->stopRecord(id);
}

// A slot holds one value of one type. Writing another type under the same key replaces it, and
// reading with the wrong getter yields that getter's default, not a conversion.
TEST(ZVCStatusRecorder, ReadsNeverConvertBetweenTypes) {
  const char* id = "types";
  recorder()->startRecord(id);
  ASSERT_TRUE(recorder()->setValue(id, 10001, "10.0.0.1:8000"));
  EXPECT_EQ(recorder()->getStrValue(id, 10001), "10.0.0.1:8000");
  EXPECT_EQ(recorder()->getIntValue(id, 10001), 0);

  ASSERT_TRUE(recorder()->setValue(id, 10001, 42LL));  // text then integer
  EXPECT_EQ(recorder()->getStrValue(id, 10001), "");
  EXPECT_EQ(recorder()->getIntValue(id, 10001), 42);
  EXPECT_EQ(recorder()->getDoubleValue(id, 10001), 0.0);

  // A stored 0.0 reads the same as the mismatch default, so 29.5 is written next to prove that the
  // double really reaches the slot.
  ASSERT_TRUE(recorder()->setValue(id, 10001, 0.0));
  EXPECT_EQ(recorder()->getIntValue(id, 10001), 0);
  EXPECT_EQ(recorder()->getDoubleValue(id, 10001), 0.0);
  ASSERT_TRUE(recorder()->setValue(id, 10001, 29.5));
  EXPECT_EQ(recorder()->getDoubleValue(id, 10001), 29.5);
  EXPECT_EQ(recorder()->getIntValue(id, 99999), 0);  // key never written
  recorder()->stopRecord(id);
}

TEST(ZVCStatusRecorder, KeysWithDifferentKey2AreDistinctSlots) {
  const char* id = "per-stream";
  recorder()->startRecord(id);
  // One integer carries two numbers here: (640 << 16) | 360 is 41943400, and it must come back bit
  // for bit.
  recorder()->setValue(id, ZVCStatusRecorder::MakeKey(4003, 2), (640LL << 16) | 360);
  recorder()->setValue(id, ZVCStatusRecorder::MakeKey(4003, 3), (320LL << 16) | 180);
  EXPECT_EQ(recorder()->getIntValue(id, ZVCStatusRecorder::MakeKey(4003, 2)), (640LL << 16) | 360);
  EXPECT_EQ(recorder()->getIntValue(id, ZVCStatusRecorder::MakeKey(4003, 3)), (320LL << 16) | 180);
  // The bare key equals MakeKey(4003, 0), a third slot that nothing has written.
  EXPECT_EQ(recorder()->getIntValue(id, 4003), 0);
  recorder()->stopRecord(id);
}

// A reader gets its own copy of a text: concurrent writers of the same key
// (which replace and free the stored text) never pull it away. Under a
// sanitizer build this catches a reader left holding the store's memory.
TEST(ZVCStatusRecorder, TextReadsAreCopiesSafeAgainstConcurrentWrites) {
  const char* id = "text-race";
  recorder()->startRecord(id);
  // The strings differ in letter and length, so a torn or half-replaced text would match neither
  // of them.
  const std::string a(64, 'a'), b(80, 'b');
  // Written before the writer thread starts; otherwise the first read could return empty text and
  // fail the check.
  recorder()->setValue(id, 10002, a.c_str());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000 && !stop; ++i) recorder()->setValue(id, 10002, (i & 1 ? a : b).c_str());
  });
  for (int i = 0; i < 20000; ++i) {
    const std::string text = recorder()->getStrValue(id, 10002);
    ASSERT_TRUE(text == a || text == b) << text;
  }
  // Lets the writer leave its loop early when the reads finish first. The record is stopped only
  // after the join, so no write meets a closed record.
  stop = true;
  writer.join();
  recorder()->stopRecord(id);
}

// Four threads open and close the same id, so the record may vanish and reappear whenever the
// number of holders passes through 0.
TEST(ZVCStatusRecorder, ConcurrentHoldersAndWritersKeepCountsRight) {
  const char* id = "many-holders";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        recorder()->startRecord(id);
        // Each thread has its own key, 1000 to 1003, so the contention falls on the shared record
        // and its count, not on a single slot.
        recorder()->setValue(id, 1000 + t, static_cast<long long>(i));
        recorder()->getIntValue(id, 1000 + t);
        recorder()->stopRecord(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8000 starts met by 8000 stops must leave no holder; one lost decrement would keep the id
  // listed.
  EXPECT_EQ(recorder()->getAllId().count(id), 0u);
}

// The facade picks the storage type from the kind of the boxed value: bool and integers go in as
// integers, float and double as doubles, strings as text.
TEST(ZVCStatus, BoxedValuesAreStoredByKind) {
  const std::string id = "facade";
  ZVCStatus::startRecord(id);
  EXPECT_TRUE(ZVCStatus::setValue(29.97f, id, 1001, 2));  // float -> double
  // Compared as float because 29.97f widened to double is not the double 29.97, while narrowing it
  // back restores the same float.
  EXPECT_FLOAT_EQ(static_cast<float>(ZVCStatus::doubleValueForID(id, 1001, 2)), 29.97f);
  EXPECT_EQ(ZVCStatus::intValueForID(id, 1001, 2), 0);

  EXPECT_TRUE(ZVCStatus::setValue(true, id, 11004));  // bool -> integer
  EXPECT_EQ(ZVCStatus::intValueForID(id, 11004), 1);
  EXPECT_EQ(ZVCStatus::doubleValueForID(id, 11004), 0.0);

  EXPECT_TRUE(ZVCStatus::setValue(int32_t{-7}, id, 12002));
  EXPECT_EQ(ZVCStatus::intValueForID(id, 12002), -7);
  // Must be widened as unsigned; passing through a signed 32-bit integer would make it read back
  // as -1.
  EXPECT_TRUE(ZVCStatus::setValue(uint32_t{0xFFFFFFFFu}, id, 12004));
  EXPECT_EQ(ZVCStatus::intValueForID(id, 12004), 0xFFFFFFFFLL);
  // 2^40 does not fit in 32 bits, so this fails if the value is narrowed anywhere on the way.
  EXPECT_TRUE(ZVCStatus::setValue(int64_t{1} << 40, id, 12005));
  EXPECT_EQ(ZVCStatus::intValueForID(id, 12005), int64_t{1} << 40);

  EXPECT_TRUE(ZVCStatus::setValue(std::string("1.2.3.4"), id, 10002));
  EXPECT_EQ(ZVCStatus::stringValueForID(id, 10002), "1.2.3.4");
  // Pointer to bool is a built-in conversion while std::string needs a user-defined one, so plain
  // overload rules could turn a literal into true, which would be stored as the integer 1.
  EXPECT_TRUE(ZVCStatus::setValue("5.6.7.8", id, 10002));  // a literal is text, not bool
  EXPECT_EQ(ZVCStatus::stringValueForID(id, 10002), "5.6.7.8");

  // An empty box carries no value to store, so it is refused although the id is open; the next
  // line is refused for its empty id.
  EXPECT_FALSE(ZVCStatus::setValue(std::monostate{}, id, 10002));
  EXPECT_FALSE(ZVCStatus::setValue(1, "", 10002));
  EXPECT_EQ(ZVCStatus::stringValueForID(id, 10003), "");  // absent value: empty text
  EXPECT_EQ(ZVCStatus::intValueForID("", 12002), 0);
  // The recorder sees the facade's composed key.
  EXPECT_NE(ZVCStatusRecorder::sharedInstance()->getDoubleValue(
                id.c_str(), ZVCStatusRecorder::MakeKey(1001, 2)),
            0.0);
  ZVCStatus::stopRecord(id);
}

// A module accounts for one start on its id: setID() gives up the old record before opening the
// new one, and destruction gives up the last.
TEST(ZVCStatusModule, HoldsItsRecordOpenWhileItHasTheId) {
  const std::string id = "12345";
  {
    ZVCStatusModule module;
    EXPECT_FALSE(module.setIntStatus(2007, 1));  // no id yet
    // The numeric id becomes its decimal text, so the recorder finds the same record under
    // "12345".
    module.setID(12345ULL);
    EXPECT_EQ(module.getID(), id);
    EXPECT_TRUE(module.setIntStatus(2007, 120));
    EXPECT_TRUE(module.setDoubleStatus(6002, 2, 24.0));
    EXPECT_TRUE(module.setStringStatus(10001, "acc"));
    EXPECT_EQ(module.getIntValue(2007), 120);
    EXPECT_EQ(module.getDoubleValue(6002, 2), 24.0);
    EXPECT_EQ(module.getStrValue(10001), "acc");
    EXPECT_EQ(recorder()->getIntValue(id.c_str(), 2007), 120);

    module.setID(id);  // same id again: closed and re-opened, values gone
    EXPECT_EQ(module.getIntValue(2007), 0);
    EXPECT_TRUE(module.setIntStatus(2007, 5));

    module.setID("");  // empty: cleared, nothing opened
    EXPECT_EQ(module.getID(), "");
    EXPECT_EQ(recorder()->getAllId().count(id), 0u);
    EXPECT_EQ(recorder()->getAllId().count(""), 0u);
    // Opens the record again so that the destructor has something to close; without this the check
    // after the scope would pass trivially.
    module.setID(id);
  }
  EXPECT_EQ(recorder()->getAllId().count(id), 0u);  // destructor closed it
}

TEST(ZVCModule, WritesThroughTheFacadeUnderItsId) {
  const std::string id = "module-id";
  auto module = std::make_unique<ZVCModule>();
  EXPECT_FALSE(module->setStatusValue(1, 6006));
  module->setID(id);
  EXPECT_EQ(module->getID(), id);
  EXPECT_TRUE(module->setStatusValue(int64_t{30}, 6006, 2));
  EXPECT_TRUE(module->setStatusValue(25.0, 6002));
  EXPECT_TRUE(module->setStatusValue(std::string("t"), 10003));
  EXPECT_EQ(module->intValueForKey(6006, 2), 30);
  EXPECT_EQ(module->doubleValueForKey(6002), 25.0);
  EXPECT_EQ(module->stringValueForKey(10003), "t");
  EXPECT_EQ(ZVCStatus::intValueForID(id, 6006, 2), 30);
  module->clearID();
  // The second clear has no id left to stop and must change nothing.
  module->clearID();
  EXPECT_EQ(module->getID(), "");
  EXPECT_EQ(recorder()->getAllId().count(id), 0u);
  // Takes the id again so that reset() destroys a module that still holds a record.
  module->setID(id);
  module.reset();
  EXPECT_EQ(recorder()->getAllId().count(id), 0u);
}

}  // namespace
}  // namespace zvmorvik
