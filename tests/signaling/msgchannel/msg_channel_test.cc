// The custom-message channel: numbering, de-duplication, ordered delivery
// with the bounded wait, and acknowledgements; driven by a manual runner.
#include "signaling/msgchannel/kivo_msg_channel.h"

#include <gtest/gtest.h>

#include "signaling/protocol/protocol_fixture.h"

namespace zvmorvik {
namespace {

// Feeds server pushes into the channel in a chosen order, moves the runner's clock by hand and
// compares what reached the delegate. A push is sorted into a stream by command id and sender id,
// then delivered, held behind a gap or dropped according to its sequence number. Tests read the
// result as two parallel lists, the delivered numbers and the lost counts, and look at the
// runner's timers to see whether a gap is still being waited for. Time moves only through
// Advance(), so the limits can be checked to the millisecond.
class MsgChannelTest : public ::testing::Test {
 protected:
  MsgChannelTest() { channel->setMsgChannelDelegate(delegate); }

  void Push(uint32_t msg_seq, bool ordered = true, uint32_t cmd = 1, uint64_t tiny = 12) {
    JQ_ChannelHead head;
    head.uint32_cmd_id = cmd;
    head.uint64_tinyid = tiny;
    head.uint32_msg_seq = msg_seq;
    head.bool_ordered = ordered;
    head.bool_reliable = true;
    JQ_UserDefMsgInfo info;
    // The text is made from the number, so a test can tell that a held message came out with its
    // own content.
    info.str_data = "m" + std::to_string(msg_seq);
    channel->handleS2CPushMsg(head, info);
  }
  std::vector<uint32_t> Seqs() const {
    std::vector<uint32_t> out;
    for (const ZVSMsgItem& item : delegate->items) out.push_back(item.msgSeq);
    return out;
  }
  // Lines up index by index with Seqs(): each entry is the count of numbers given up just before
  // that message.
  std::vector<uint32_t> Lost() const {
    std::vector<uint32_t> out;
    for (const ZVSMsgItem& item : delegate->items) out.push_back(item.lostCount);
    return out;
  }

  kivo::test::LogLines logs;
  std::shared_ptr<kivo::test::ManualRunner> runner = std::make_shared<kivo::test::ManualRunner>();
  std::shared_ptr<kivo::test::RecordingMsgDelegate> delegate =
      std::make_shared<kivo::test::RecordingMsgDelegate>();
  // Built from runner, so it has to stay declared after it: members are initialised in declaration
  // order.
  std::shared_ptr<KIVOMsgChannel> channel = std::make_shared<KIVOMsgChannel>(runner);
};

TEST_F(MsgChannelTest, OrderedGapClosesWhenTheMissingMessageArrives) {
  Push(5);
  Push(6);
  // 7 is missing, so 8 is held and one timer starts for the gap.
  Push(8);
  EXPECT_EQ(Seqs(), (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(runner->timers.size(), 1u);
  // Closes the gap: 7 goes out, 8 follows from the stash in the same call, and the timer is taken
  // away because nothing is left to wait for.
  Push(7);
  EXPECT_EQ(Seqs(), (std::vector<uint32_t>{5, 6, 7, 8}));
  EXPECT_EQ(Lost(), (std::vector<uint32_t>{0, 0, 0, 0}));
  EXPECT_TRUE(runner->timers.empty());
  EXPECT_EQ(delegate->items[3].data, "m8");
  // The clock was not moved in this test, so the receive time is still its start value.
  EXPECT_EQ(delegate->items[3].recvTime, kivo::test::kTestClockStart);
}

TEST_F(MsgChannelTest, GapThatNeverClosesIsSkippedAfterTheWait) {
  Push(5);
  // Time passes before the gap opens. The wait must therefore count from the arrival of 8 and not
  // from the last delivery.
  runner->Advance(1000);
  Push(8);
  // 5049 ms after 8 arrived it is still held; the one millisecond added next makes 5050 and
  // releases it.
  runner->Advance(5049);
  EXPECT_EQ(Seqs(), std::vector<uint32_t>{5});
  runner->Advance(1);
  EXPECT_EQ(Seqs(), (std::vector<uint32_t>{5, 8}));
  // 8 follows 5, so 8 - 5 - 1 = 2 numbers, 6 and 7, are counted as lost.
  EXPECT_EQ(Lost(), (std::vector<uint32_t>{0, 2}));
  EXPECT_TRUE(logs.Contains("msg recv: message is expired (> 5000)"));
  // Older messages that come now are dropped.
  Push(6);
  EXPECT_EQ(Seqs().size(), 2u);
  EXPECT_TRUE(logs.Contains("msg recv: message seq is too old"));
}

TEST_F(MsgChannelTest, TimerFollowsTheFirstStashedMessage) {
  Push(1);
  Push(3);
  runner->Advance(3000);
  Push(5);  // restarts the timer for 3, due 5050 ms after 3 arrived
  // 3000 + 2050 = 5050 ms since 3 arrived, so 3 is released with one lost number, 2. 5 has waited
  // only 2050 ms and still lacks 4, so it stays.
  runner->Advance(2050);
  EXPECT_EQ(Seqs(), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(Lost(), (std::vector<uint32_t>{0, 1}));
  // Now 5 has waited 2050 + 3000 = 5050 ms itself. Its gap is counted from 3, which gives one lost
  // number, 4.
  runner->Advance(3000);
  EXPECT_EQ(Seqs(), (std::vector<uint32_t>{1, 3, 5}));
  EXPECT_EQ(Lost(), (std::vector<uint32_t>{0, 1, 1}));
  EXPECT_TRUE(runner->timers.empty());
}

TEST_F(MsgChannelTest, DuplicateIsDeliveredOnce) {
  Push(5);
  Push(5);
  // The unordered path skips the gap check but must still drop repeats.
  Push(6, false);
  Push(6, false);
  EXPECT_EQ(Seqs(), (std::vector<uint32_t>{5, 6}));
}

TEST_F(MsgChannelTest, UnorderedGoesAtOnceAndMovesTheGapBase) {
  Push(5);
  // Leaves at once and moves the base from 5 to 9. That makes 10 the next number in order, and 6
  // to 8 are neither waited for nor counted as lost.
  Push(9, false);
  Push(10);
  EXPECT_EQ(Seqs(), (std::vector<uint32_t>{5, 9, 10}));
  EXPECT_EQ(Lost(), (std::vector<uint32_t>{0, 0, 0}));
}

TEST_F(MsgChannelTest, JumpOfMoreThanTheWindowResetsEveryKey) {
  Push(5);
  // A second stream, there only to show that the reset below is not limited to the stream that
  // jumped.
  Push(5, true, 2);
  Push(305);  // 300 ahead: stashed normally
  EXPECT_EQ(Seqs(), (std::vector<uint32_t>{5, 5}));
  Push(306);  // 301 ahead: all state goes, the message is delivered
  // 305 is absent: it was still stashed and went with the state instead of being delivered ahead
  // of 306.
  EXPECT_EQ(Seqs(), (std::vector<uint32_t>{5, 5, 306}));
  EXPECT_TRUE(logs.Contains("msg recv: distance between two msgs is larger than 300. clear now!"));
  // Command 2 lost its history too: an old number is taken as new.
  Push(1, true, 2);
  EXPECT_EQ(Seqs().back(), 1u);
}

TEST_F(MsgChannelTest, ReceivedSetKeepsTheLastThreeHundred) {
  // 301 numbers are one more than the set holds, so 1 falls out and 2 to 301 remain.
  for (uint32_t seq = 1; seq <= 301; ++seq) Push(seq, false);
  EXPECT_EQ(Seqs().size(), 301u);
  Push(1, false);  // forgotten: taken again
  Push(2, false);  // still remembered
  EXPECT_EQ(Seqs().size(), 302u);
}

TEST_F(MsgChannelTest, CommandsAndSendersKeepSeparateOrder) {
  Push(5, true, 1, 12);
  // 6 is missing, so 7 is held for this stream alone; the pushes that follow are first in their
  // own streams and go straight through.
  Push(7, true, 1, 12);
  Push(100, true, 2, 12);
  // Command 7 from tiny id 12 and command 71 from tiny id 2 are different streams.
  Push(50, true, 7, 12);
  // Written one after the other, 7 and 12 give the same digits as 71 and 2, namely 712. A key
  // joined without a separator would mix these two streams and drop this 50 as a duplicate.
  Push(50, true, 71, 2);
  EXPECT_EQ(Seqs(), (std::vector<uint32_t>{5, 100, 50, 50}));
}

TEST_F(MsgChannelTest, SendNumbersStartRandomPerCommandAndCountUp) {
  const uint32_t a = channel->getSeq(1);
  const uint32_t b = channel->getSeq(2);
  // A start below 2^30 leaves more than three billion numbers before a 32-bit counter wraps.
  EXPECT_LT(a, 1u << 30);
  EXPECT_LT(b, 1u << 30);
  EXPECT_EQ(channel->getSeq(1), a + 1);
  EXPECT_EQ(channel->getSeq(2), b + 1);
  channel->clear();
  // clear() does not restart the send numbers: after a and a + 1 the command goes on with a + 2.
  EXPECT_EQ(channel->getSeq(1), a + 2);
}

TEST_F(MsgChannelTest, AcknowledgementReachesTheDelegate) {
  channel->handleC2SSendCustomCmdMsgAck(3, 4, -1, "no");
  ASSERT_EQ(delegate->results.size(), 1u);
  EXPECT_EQ(delegate->results[0].cmdId, 3u);
  EXPECT_EQ(delegate->results[0].msgSeq, 4u);
  EXPECT_EQ(delegate->results[0].code, -1);
  EXPECT_EQ(delegate->results[0].message, "no");
}

TEST_F(MsgChannelTest, GoneDelegateOrRunnerDropsSilently) {
  // Seqs() and Lost() read through this pointer, so neither may be called from here on.
  delegate.reset();
  Push(1);
  channel->handleC2SSendCustomCmdMsgAck(1, 1, 0, "");
  // A push while the runner is not alive must not leave a timer behind.
  runner->alive = false;
  Push(2);
  EXPECT_TRUE(runner->timers.empty());
}

TEST_F(MsgChannelTest, TimerAfterTheChannelIsGoneDoesNothing) {
  Push(1);
  Push(3);
  channel.reset();
  // Goes past the 5050 ms at which the timer for 3 would have released it. The callback has to
  // cope with the channel being gone, and 3 is not delivered.
  runner->Advance(6000);
  EXPECT_EQ(Seqs(), std::vector<uint32_t>{1});
}

}  // namespace
}  // namespace zvmorvik

namespace zvmorvik {
namespace {

// Same wiring with plain pushes: the sender is given each time and the body stays empty, because
// these tests look only at which streams are remembered and in what order they deliver.
class MsgChannelBoundTest : public ::testing::Test {
 protected:
  MsgChannelBoundTest() { channel->setMsgChannelDelegate(delegate); }
  void Push(uint32_t cmd, uint64_t tiny, uint32_t msg_seq) {
    JQ_ChannelHead head;
    head.uint32_cmd_id = cmd;
    head.uint64_tinyid = tiny;
    head.uint32_msg_seq = msg_seq;
    head.bool_ordered = true;
    head.bool_reliable = true;
    channel->handleS2CPushMsg(head, JQ_UserDefMsgInfo());
  }
  // Filters by command alone. That is enough while a test uses a given command id with one sender
  // only.
  std::vector<uint32_t> SeqsOf(uint32_t cmd) const {
    std::vector<uint32_t> out;
    for (const ZVSMsgItem& item : delegate->items) {
      if (item.cmdId == cmd) out.push_back(item.msgSeq);
    }
    return out;
  }

  std::shared_ptr<kivo::test::ManualRunner> runner = std::make_shared<kivo::test::ManualRunner>();
  std::shared_ptr<kivo::test::RecordingMsgDelegate> delegate =
      std::make_shared<kivo::test::RecordingMsgDelegate>();
  std::shared_ptr<KIVOMsgChannel> channel = std::make_shared<KIVOMsgChannel>(runner);
};

TEST_F(MsgChannelBoundTest, AFloodOfCommandIdsKeepsTheStateBoundedAndALiveKeyInOrder) {
  const uint32_t live = 7;
  Push(live, 1, 100);
  Push(live, 1, 102);  // stashed behind a gap
  for (uint32_t id = 1000; id < 21000; ++id) {
    // Each flooded key also leaves a stashed message and its check timer.
    Push(id, 2, 10);
    Push(id, 2, 12);
    // Keeps the live stream in recent use while 20000 others pass. Id 1000 sends 103, id 1100
    // sends 104, and id 20900 sends 302. That is 202 ahead of the delivered 100, so the reset for
    // jumps over 300 never comes into play.
    if (id % 100 == 0) Push(live, 1, 103 + (id - 1000) / 100);
    EXPECT_LE(channel->keyCount(), KIVOMsgChannel::kMaxKeys) << id;
  }
  // Dropping a stream has to drop its timer too, otherwise the flood would leave about 20000 of
  // them.
  EXPECT_LE(runner->timers.size(), KIVOMsgChannel::kMaxKeys);
  // The live key was used all along: still there, gap still held.
  EXPECT_EQ(SeqsOf(live), std::vector<uint32_t>{100});
  Push(live, 1, 101);
  const std::vector<uint32_t> seqs = SeqsOf(live);
  // 100, 101 and 102 must be out at the least. How many of the later held ones follow is left
  // open, but the loop below allows no hole among them.
  ASSERT_GE(seqs.size(), 3u);
  for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], 100 + i);
}

TEST_F(MsgChannelBoundTest, IdleKeysAreForgottenWhenANewKeyArrives) {
  Push(1, 1, 50);
  Push(2, 1, 60);
  EXPECT_EQ(channel->keyCount(), 2u);
  // One millisecond past the idle limit. Nothing is forgotten by time alone here: the arrival of
  // key 3 triggers the sweep, which leaves key 3 as the only one.
  runner->Advance(KIVOMsgChannel::kKeyIdleMs + 1);
  Push(3, 1, 70);
  EXPECT_EQ(channel->keyCount(), 1u);
  // A forgotten key starts afresh: its next message is delivered at once.
  Push(1, 1, 90);
  // Had key 1 been remembered, 90 would have been held behind the gap after 50.
  EXPECT_EQ(SeqsOf(1), (std::vector<uint32_t>{50, 90}));
}

}  // namespace
}  // namespace zvmorvik
