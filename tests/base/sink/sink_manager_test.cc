// The sink registry: registration results, replacement, expiry on query,
// the three ways to unregister and key independence. Each test uses its own
// user ids, as the registry is process-wide.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log/zvc_log.h"
#include "base/sink/zvc_sink_manager.h"

namespace zvmorvik {
namespace {

struct Consumer {
  explicit Consumer(int v) : value(v) {}
  int value;
};

// One instance serves all tests, so a test has to unregister its sinks or let them die, besides
// using its own user ids.
ZVCSinkManager* registry() { return ZVCSinkManager::Instance(); }

// The consumer registered under the key, or null.
std::shared_ptr<Consumer> Lookup(SinkID id, const std::string& user, unsigned long long stream,
                                 long* extra_out = nullptr) {
  // A query hands out a weak reference to the registry's wrapper, not the consumer itself. Two
  // steps follow: lock the wrapper, then ask it for the consumer. Either can come back empty if
  // the registration or the consumer has gone in the meantime.
  std::weak_ptr<SinkManager::ISink> sink;
  long extra = -1;
  if (!registry()->QuerySink(id, user, stream, sink, extra)) return nullptr;
  if (extra_out != nullptr) *extra_out = extra;
  auto wrapper = sink.lock();
  if (wrapper == nullptr) return nullptr;
  // The cast from the untyped pointer is unchecked and holds because these tests register nothing
  // but Consumer objects. The result shares ownership, so the consumer lives at least as long as
  // the caller keeps it.
  return std::static_pointer_cast<Consumer>(wrapper->get());
}

// The table is indexed by the enum's numeric value, so a new enumerator and its name must go in at
// the same position. The log lines checked further down print these names.
TEST(ZVCSinkManager, NameTable) {
  EXPECT_STREQ(SINK_NAME[SINK_NONE], "SINK_NONE");
  EXPECT_STREQ(SINK_NAME[SINK_VIDEO_ENCODE_COMPLETE], "SINK_VIDEO_ENCODE_COMPLETE");
  EXPECT_STREQ(SINK_NAME[SINK_AUDIO_ENCODE_COMPLETE], "SINK_AUDIO_ENCODE_COMPLETE");
  EXPECT_STREQ(SINK_NAME[SINK_AUDIO_JITTERBUFFER], "SINK_AUDIO_JITTERBUFFER");
  EXPECT_STREQ(SINK_NAME[SINK_VIDEO_JITTERBUFFER], "SINK_VIDEO_JITTERBUFFER");
  EXPECT_STREQ(SINK_NAME[SINK_AUDIO_SEND_ARQ_REQUEST], "SINK_AUDIO_SEND_ARQ_REQUEST");
  EXPECT_STREQ(SINK_NAME[SINK_VIDEO_DECODE_DATA], "SINK_VIDEO_DECODE_DATA");
  EXPECT_STREQ(SINK_NAME[SINK_VIDEO_RPS_CTRL], "SINK_VIDEO_RPS_CTRL");
  EXPECT_STREQ(SINK_NAME[SINK_AV_STATUS_CHANGE], "SINK_AV_STATUS_CHANGE");
  EXPECT_STREQ(SINK_NAME[SINK_UNKNOWN], "sink_unknown");
  EXPECT_STREQ(SINK_NAME[10], "");
  EXPECT_STREQ(SINK_NAME[11], "");
}

// The results are 0 for stored, 1 for an id outside the accepted range, 2 for a sink that is no
// longer alive and 3 for a sink already registered under that same key.
TEST(ZVCSinkManager, RegResults) {
  auto a = std::make_shared<Consumer>(1);
  EXPECT_EQ(registry()->Reg(SINK_NONE, a, "reg-u", 1, 0), 1);
  EXPECT_EQ(registry()->Reg(static_cast<SinkID>(11), a, "reg-u", 1, 0), 1);
  EXPECT_EQ(registry()->Reg(static_cast<SinkID>(-1), a, "reg-u", 1, 0), 1);
  // An expired weak pointer, one that never pointed anywhere and a null shared pointer all count
  // as a dead sink.
  std::weak_ptr<void> dead;
  {
    auto gone = std::make_shared<Consumer>(0);
    dead = gone;
  }
  EXPECT_EQ(registry()->Reg(SINK_VIDEO_RPS_CTRL, dead, "reg-u", 1, 0), 2);
  EXPECT_EQ(registry()->Reg(SINK_VIDEO_RPS_CTRL, std::weak_ptr<void>(), "reg-u", 1, 0), 2);
  EXPECT_EQ(registry()->Reg(SINK_VIDEO_RPS_CTRL, std::shared_ptr<void>(), "reg-u", 1, 0), 2);

  EXPECT_EQ(registry()->Reg(SINK_VIDEO_RPS_CTRL, a, "reg-u", 1, 0), 0);
  EXPECT_EQ(registry()->Reg(SINK_VIDEO_RPS_CTRL, a, "reg-u", 1, 0), 3);
  // The duplicate check is per key: the same sink under a second id is a new registration and
  // returns 0, not 3.
  EXPECT_EQ(registry()->Reg(SINK_REMOTE_AV_STATUS, a, "reg-u", 1, 0), 0);  // 10 is accepted
  EXPECT_EQ(Lookup(SINK_VIDEO_RPS_CTRL, "reg-u", 1), a);
  // Removing by sink clears both keys registered above in one call.
  registry()->Unreg(a);
}

TEST(ZVCSinkManager, ADifferentSinkReplacesTheRegistration) {
  auto a = std::make_shared<Consumer>(1);
  auto b = std::make_shared<Consumer>(2);
  ASSERT_EQ(registry()->Reg(SINK_VIDEO_DECODE_DATA, a, "repl-u", 2, 5), 0);
  // This weak reference plays a producer that queried before the replacement and kept what it got.
  std::weak_ptr<SinkManager::ISink> held;
  long extra = 0;
  ASSERT_TRUE(registry()->QuerySink(SINK_VIDEO_DECODE_DATA, "repl-u", 2, held, extra));
  EXPECT_EQ(extra, 5);

  // Replacing returns the same 0 as a first registration, so the caller cannot tell from the
  // result that another sink was displaced. The extra value is replaced along with the sink.
  EXPECT_EQ(registry()->Reg(SINK_VIDEO_DECODE_DATA, b, "repl-u", 2, 9), 0);
  long new_extra = 0;
  EXPECT_EQ(Lookup(SINK_VIDEO_DECODE_DATA, "repl-u", 2, &new_extra), b);
  EXPECT_EQ(new_extra, 9);
  // The producer's reference to the old registration has expired.
  EXPECT_TRUE(held.expired());
  EXPECT_EQ(registry()->Reg(SINK_VIDEO_DECODE_DATA, a, "repl-u", 2, 0), 0);  // a is no longer there
  EXPECT_EQ(Lookup(SINK_VIDEO_DECODE_DATA, "repl-u", 2), a);
  registry()->Unreg(SINK_VIDEO_DECODE_DATA, "repl-u", 2);
}

TEST(ZVCSinkManager, ADestroyedSinkIsDroppedByTheNextQuery) {
  auto a = std::make_shared<Consumer>(1);
  ASSERT_EQ(registry()->Reg(SINK_VIDEO_JITTERBUFFER, a, "dead-u", 2, 0), 0);
  std::weak_ptr<SinkManager::ISink> held;
  long extra = 0;
  ASSERT_TRUE(registry()->QuerySink(SINK_VIDEO_JITTERBUFFER, "dead-u", 2, held, extra));
  // The registry does not keep consumers alive, so this destroys the object. The wrapper survives,
  // because the registry still owns it until something notices the loss.
  a.reset();
  // A producer holding the wrapper gets nothing from it.
  auto wrapper = held.lock();
  ASSERT_NE(wrapper, nullptr);
  EXPECT_EQ(wrapper->get(), nullptr);
  // This strong reference has to go before the next query, or the wrapper would outlive its
  // removal and the expired check below would fail.
  wrapper.reset();

  std::weak_ptr<SinkManager::ISink> out;
  // An arbitrary marker that shows whether a failed query writes to its output.
  long out_extra = 77;
  EXPECT_FALSE(registry()->QuerySink(SINK_VIDEO_JITTERBUFFER, "dead-u", 2, out, out_extra));
  EXPECT_EQ(out_extra, 77);
  EXPECT_TRUE(held.expired());  // the key and its registration are gone
  // With the dead entry dropped, the key takes a new sink like an unused one.
  auto b = std::make_shared<Consumer>(2);
  EXPECT_EQ(registry()->Reg(SINK_VIDEO_JITTERBUFFER, b, "dead-u", 2, 0), 0);
  EXPECT_EQ(Lookup(SINK_VIDEO_JITTERBUFFER, "dead-u", 2), b);
  registry()->Unreg(b);
}

TEST(ZVCSinkManager, QueryOfAnUnknownKeyLeavesTheOutputsAlone) {
  auto keep = std::make_shared<Consumer>(3);
  ASSERT_EQ(registry()->Reg(SINK_AUDIO_ENCODE_COMPLETE, keep, "out-u", 1, 4), 0);
  std::weak_ptr<SinkManager::ISink> out;
  long extra = 0;
  ASSERT_TRUE(registry()->QuerySink(SINK_AUDIO_ENCODE_COMPLETE, "out-u", 1, out, extra));
  // Holding the wrapper strongly gives a fixed pointer to compare with after the failed queries.
  const auto before = out.lock();
  extra = 123;
  // Three ways to miss: a user that was never registered, and two ids outside the accepted range
  // with a user and stream that do exist.
  EXPECT_FALSE(registry()->QuerySink(SINK_AUDIO_ENCODE_COMPLETE, "never-u", 1, out, extra));
  EXPECT_FALSE(registry()->QuerySink(SINK_NONE, "out-u", 1, out, extra));
  EXPECT_FALSE(registry()->QuerySink(static_cast<SinkID>(11), "out-u", 1, out, extra));
  EXPECT_EQ(extra, 123);
  EXPECT_EQ(out.lock(), before);
  registry()->Unreg(keep);
}

// A key is the sink id, the user and the stream together. The registrations overlap in two parts
// and differ in the third: streams 2 and 3 for one user, two users on stream 1, and two ids for
// the same user and stream.
TEST(ZVCSinkManager, KeysAreIndependent) {
  auto main_s = std::make_shared<Consumer>(2);
  auto small_s = std::make_shared<Consumer>(3);
  auto local = std::make_shared<Consumer>(4);
  auto remote = std::make_shared<Consumer>(5);
  auto other_kind = std::make_shared<Consumer>(6);
  ASSERT_EQ(registry()->Reg(SINK_VIDEO_ENCODE_COMPLETE, main_s, kSinkLocalUserID, 2, 0), 0);
  ASSERT_EQ(registry()->Reg(SINK_VIDEO_ENCODE_COMPLETE, small_s, kSinkLocalUserID, 3, 0), 0);
  ASSERT_EQ(registry()->Reg(SINK_AUDIO_SEND_ARQ_REQUEST, local, kSinkLocalUserID, 1, 0), 0);
  ASSERT_EQ(registry()->Reg(SINK_AUDIO_SEND_ARQ_REQUEST, remote, "1234567", 1, 0), 0);
  ASSERT_EQ(registry()->Reg(SINK_VIDEO_RPS_CTRL, other_kind, kSinkLocalUserID, 2, 0), 0);
  EXPECT_EQ(Lookup(SINK_VIDEO_ENCODE_COMPLETE, kSinkLocalUserID, 2), main_s);
  EXPECT_EQ(Lookup(SINK_VIDEO_ENCODE_COMPLETE, kSinkLocalUserID, 3), small_s);
  EXPECT_EQ(Lookup(SINK_AUDIO_SEND_ARQ_REQUEST, kSinkLocalUserID, 1), local);
  EXPECT_EQ(Lookup(SINK_AUDIO_SEND_ARQ_REQUEST, "1234567", 1), remote);
  EXPECT_EQ(Lookup(SINK_AUDIO_SEND_ARQ_REQUEST, "123456", 1), nullptr);  // a prefix is another key
  EXPECT_EQ(Lookup(SINK_VIDEO_RPS_CTRL, kSinkLocalUserID, 2), other_kind);
  // The status recorder's local id is a different text.
  EXPECT_EQ(Lookup(SINK_VIDEO_ENCODE_COMPLETE, "18446744073709551615", 2), nullptr);

  // The key form removes exactly this entry; stream 3 of the same user must survive.
  registry()->Unreg(SINK_VIDEO_ENCODE_COMPLETE, kSinkLocalUserID, 2);
  EXPECT_EQ(Lookup(SINK_VIDEO_ENCODE_COMPLETE, kSinkLocalUserID, 2), nullptr);
  EXPECT_EQ(Lookup(SINK_VIDEO_ENCODE_COMPLETE, kSinkLocalUserID, 3), small_s);
  for (const auto& s : {small_s, local, remote, other_kind}) registry()->Unreg(s);
}

TEST(ZVCSinkManager, UnregForms) {
  auto a = std::make_shared<Consumer>(1);
  auto b = std::make_shared<Consumer>(2);
  // Sink a sits under two ids and b under another stream of one of them, so each form of removal
  // has a neighbour it must leave alone.
  ASSERT_EQ(registry()->Reg(SINK_VIDEO_JITTERBUFFER, a, "unreg-u", 2, 0), 0);
  ASSERT_EQ(registry()->Reg(SINK_VIDEO_DECODE_DATA, a, "unreg-u", 2, 0), 0);
  ASSERT_EQ(registry()->Reg(SINK_VIDEO_DECODE_DATA, b, "unreg-u", 3, 0), 0);

  // By (key, sink): a different sink under the key is not touched.
  registry()->Unreg(SINK_VIDEO_DECODE_DATA, b, "unreg-u", 2);
  EXPECT_EQ(Lookup(SINK_VIDEO_DECODE_DATA, "unreg-u", 2), a);
  registry()->Unreg(SINK_NONE, a, "unreg-u", 2);  // bad id: nothing
  EXPECT_EQ(Lookup(SINK_VIDEO_DECODE_DATA, "unreg-u", 2), a);
  registry()->Unreg(SINK_VIDEO_DECODE_DATA, a, "unreg-u", 2);
  EXPECT_EQ(Lookup(SINK_VIDEO_DECODE_DATA, "unreg-u", 2), nullptr);

  // By sink: every key of a, none of b.
  ASSERT_EQ(registry()->Reg(SINK_VIDEO_DECODE_DATA, a, "unreg-u", 2, 0), 0);
  // This form takes no key: it searches the registrations for the sink, so a consumer can leave
  // without remembering where it was registered.
  registry()->Unreg(a);
  EXPECT_EQ(Lookup(SINK_VIDEO_JITTERBUFFER, "unreg-u", 2), nullptr);
  EXPECT_EQ(Lookup(SINK_VIDEO_DECODE_DATA, "unreg-u", 2), nullptr);
  EXPECT_EQ(Lookup(SINK_VIDEO_DECODE_DATA, "unreg-u", 3), b);

  // A destroyed sink cannot be unregistered by value; the key form can.
  std::weak_ptr<void> b_weak = b;
  // From here b_weak cannot be locked, so neither form that takes a sink has a live object to
  // match against; the key form needs none.
  b.reset();
  registry()->Unreg(b_weak);
  registry()->Unreg(SINK_VIDEO_DECODE_DATA, b_weak, "unreg-u", 3);
  registry()->Unreg(SINK_VIDEO_DECODE_DATA, "unreg-u", 3);
  EXPECT_EQ(Lookup(SINK_VIDEO_DECODE_DATA, "unreg-u", 3), nullptr);
}

// Log lines captured through the log hook (every message reaches it).
std::mutex g_lines_mutex;
// Points at the running test's own vector, or is null when nothing is being captured. Read and
// written only under g_lines_mutex.
std::vector<std::string>* g_lines = nullptr;
// The hook receives lines from the whole process, so it keeps only those that mention the
// registry.
void CaptureLine(ZVELogLevel, const char*, const char* message) {
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  if (g_lines != nullptr && std::string(message).find("ZVCSinkManager") != std::string::npos) {
    g_lines->push_back(message);
  }
}

TEST(ZVCSinkManager, LogLinesNameTheKey) {
  std::vector<std::string> lines;
  {
    // The lock is confined to this block because CaptureLine takes the same mutex; holding it
    // across the registry calls would block the hook.
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    g_lines = &lines;
  }
  // Installed after the vector is in place, so no line of interest finds a null pointer.
  zvf_log_set_hooker(&CaptureLine);
  auto a = std::make_shared<Consumer>(1);
  auto b = std::make_shared<Consumer>(2);
  // Four lines are expected: one for the first registration, one for the replacement, and two for
  // the query, which finds b dead and then the key's list empty.
  registry()->Reg(SINK_VIDEO_RPS_CTRL, a, "log-u", 7, 0);
  registry()->Reg(SINK_VIDEO_RPS_CTRL, b, "log-u", 7, 0);
  b.reset();
  std::weak_ptr<SinkManager::ISink> out;
  long extra = 0;
  registry()->QuerySink(SINK_VIDEO_RPS_CTRL, "log-u", 7, out, extra);
  // The hook is removed and the pointer cleared before any assertion can return early; otherwise a
  // later log line could reach a vector that no longer exists.
  zvf_log_set_hooker(nullptr);
  {
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    g_lines = nullptr;
  }
  ASSERT_EQ(lines.size(), 4u);
  // Searching backwards from position 0 finds the text only at the very start, which makes this a
  // prefix test. What follows 0x is a pointer and differs from run to run.
  EXPECT_EQ(lines[0].rfind("ZVCSinkManager: reg id:SINK_VIDEO_RPS_CTRL log-u-7 0x", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("ZVCSinkManager: unreg/reg id:SINK_VIDEO_RPS_CTRL log-u-7 0x", 0), 0u)
      << lines[1];
  EXPECT_EQ(lines[2], "ZVCSinkManager: QuerySink sink expired SINK_VIDEO_RPS_CTRL log-u 7");
  EXPECT_EQ(lines[3], "ZVCSinkManager: QuerySink ++ sink list empty SINK_VIDEO_RPS_CTRL log-u 7");
}

// Producers query while the consumer is replaced and destroyed on another
// thread: a consumer obtained by a query stays valid for the whole call.
TEST(ZVCSinkManager, ConcurrentQueriesAndReplacements) {
  std::atomic<bool> stop{false};
  std::thread owner([&] {
    for (int i = 0; i < 2000; ++i) {
      // Each consumer dies at the end of its round, as this is its only lasting owner. Producers
      // therefore meet live sinks, expired ones and replacements in progress.
      auto c = std::make_shared<Consumer>(i);
      registry()->Reg(SINK_AUDIO_ENCODE_COMPLETE, c, "race-u", 1, 0);
    }
    stop = true;
  });
  std::vector<std::thread> producers;
  std::atomic<int> seen{0};
  for (int t = 0; t < 3; ++t) {
    producers.emplace_back([&] {
      while (!stop) {
        // Lookup returns a strong reference, so the owner dropping its own cannot destroy the
        // object while value is being read.
        if (auto c = Lookup(SINK_AUDIO_ENCODE_COMPLETE, "race-u", 1)) {
          if (c->value >= 0) seen.fetch_add(1);
        }
      }
    });
  }
  // The owner goes first, since the producers loop until it sets stop.
  owner.join();
  for (auto& p : producers) p.join();
  EXPECT_EQ(Lookup(SINK_AUDIO_ENCODE_COMPLETE, "race-u", 1), nullptr);  // last one died
}

}  // namespace
}  // namespace zvmorvik
