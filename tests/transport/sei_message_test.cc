// Custom SEI messages: the unit layout written by the sender (checked
// against bytes written out by hand), how often and on which frames a
// message rides, the queue's limits, and the receiver on good and damaged
// data.
#include "transport/kivo_sei_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "base/time/zvc_time.h"
#include "video/codec/zvs_video_frame.h"

namespace zvmorvik {
namespace {

using Bytes = std::vector<uint8_t>;

ZVCopyOnWriteBuffer Buf(const Bytes& b) { return ZVCopyOnWriteBuffer(b.data(), b.size()); }
Bytes ToBytes(const ZVCopyOnWriteBuffer& b) { return Bytes(b.cdata(), b.cdata() + b.size()); }

// A frame whose data is one IDR-like unit, as an encoder hands it on.
ZVSVideoFrame Frame(uint32_t pts, uint8_t codecId = 0) {
  // The tests lean on these fixed values: gop_index 7 is looked for again in the parsed message
  // frames, and codec_id 0 or 1 selects the H.264 or H.265 unit header the receiver expects.
  ZVSVideoFrame f;
  f.stream_type = 2;
  f.profile_type = 1;
  f.frame_type = 0;
  f.pts = pts;
  f.dts = pts;
  f.gop_index = 7;
  f.codec_id = codecId;
  f.data = Buf({0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x21});
  return f;
}

// SEI_MSG_PAYLOAD_ID is a global that both the packer and the parser read. Restoring it in a
// destructor also covers a test that returns early from a failed ASSERT; otherwise later tests,
// which expect type 0xF3, would run with the changed value. It goes back to the default, not to
// whatever value was set before the guard.
class PayloadTypeGuard {
 public:
  ~PayloadTypeGuard() { SEI_MSG_PAYLOAD_ID = kDefaultSEIPayloadType; }
};

TEST(SEIPack, SizeBytesFollowTheFFRun) {
  // A size is written as one 0xFF per full 255, then a last byte below 0xFF that ends the run. So
  // 300 is 0xFF 0x2D (255 + 45), and exact multiples still need the closing zero: 255 is 0xFF
  // 0x00.
  struct Case {
    size_t length;
    Bytes sizeBytes;
  } cases[] = {{254, {0xFE}}, {255, {0xFF, 0x00}}, {300, {0xFF, 0x2D}}, {510, {0xFF, 0xFF, 0x00}}, {1, {0x01}}};
  KIVOSEIMessageSender sender;
  for (const Case& c : cases) {
    // A filler without zeros never triggers escaping, so the message appears in the unit byte for
    // byte.
    const Bytes message(c.length, 0x41);
    const Bytes unit = ToBytes(sender.packSEIMessage(Buf(message), false));
    Bytes want = {0, 0, 0, 1, 0x06, 0xF3};
    want.insert(want.end(), c.sizeBytes.begin(), c.sizeBytes.end());
    want.insert(want.end(), message.begin(), message.end());
    want.push_back(0x80);
    EXPECT_EQ(unit, want) << "length " << c.length;
  }
}

TEST(SEIPack, EscapesZeroRunsBeforeSmallBytes) {
  // After two zeros, a next byte of 0 to 3 gets a 0x03 put before it, while 4 passes as it is. The
  // inserted byte also ends the zero run: of four zeros, the last two start a new count and need
  // no second escape. A 0x03 that belongs to the message must be escaped too, or unescaping would
  // remove it.
  struct Case {
    Bytes message;
    Bytes escaped;
  } cases[] = {
      {{0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x01}},
      {{0x00, 0x00, 0x04}, {0x00, 0x00, 0x04}},
      {{0x11, 0x00, 0x00, 0x02}, {0x11, 0x00, 0x00, 0x03, 0x02}},
      {{0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00, 0x00}},
      {{0x00, 0x00, 0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x01}},
      {{0x00, 0x00, 0x03, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x03, 0x00, 0x00}},
  };
  KIVOSEIMessageSender sender;
  for (const Case& c : cases) {
    const Bytes unit = ToBytes(sender.packSEIMessage(Buf(c.message), false));
    // Keeps the indexing and the iterator range below valid; at exactly 8 bytes the escaped part
    // is merely empty.
    ASSERT_GE(unit.size(), 8u);
    // Header (6), one size byte, the escaped message, 0x80.
    EXPECT_EQ(unit[6], c.message.size());
    // The size byte checked above counts the message before escaping: for 0, 0, 1 it says 3,
    // although four bytes follow it.
    EXPECT_EQ(Bytes(unit.begin() + 7, unit.end() - 1), c.escaped);
    EXPECT_EQ(unit.back(), 0x80);
    // And back again.
    Bytes round = c.escaped;
    size_t length = round.size();
    // Works in place and reports the shorter length through the pointer, so the vector has to be
    // cut to that length afterwards.
    de_emulation_prevention(round.data(), &length);
    round.resize(length);
    EXPECT_EQ(round, c.message);
  }
}

TEST(SEIPack, H265HeaderAndSetPayloadType) {
  PayloadTypeGuard guard;
  KIVOSEIMessageSender sender;
  const Bytes unit = ToBytes(sender.packSEIMessage(Buf({1, 2, 3}), true));
  // The H.265 unit header takes two bytes, which moves the payload type to index 6 and the size to
  // index 7.
  EXPECT_EQ(Bytes(unit.begin(), unit.begin() + 8), (Bytes{0, 0, 0, 1, 0x4E, 0x01, 0xF3, 0x03}));
  // The type is read on each pack call, so a sender that already exists picks up the change.
  SEI_MSG_PAYLOAD_ID = 5;
  EXPECT_EQ(ToBytes(sender.packSEIMessage(Buf({1}), false)), (Bytes{0, 0, 0, 1, 0x06, 0x05, 0x01, 0x01, 0x80}));
  EXPECT_TRUE(sender.packSEIMessage(ZVCopyOnWriteBuffer(), false).empty());
  EXPECT_TRUE(sender.packSEIMessage(Buf(Bytes(2049, 1)), false).empty());
}

TEST(SEISender, RepeatCountFramesFromTheQueueTimeOn) {
  KIVOSEIMessageSender sender;
  const Bytes message = {'h', 'e', 'l', 'l', 'o', 0, 0, 1, 'a', 'b'};
  // The queue time is taken somewhere inside sendSEIMessage. Reading the clock before and after
  // brackets it, so one frame is surely stamped too early and the others surely not, however
  // slowly the test runs.
  const uint32_t before = static_cast<uint32_t>(zvf_generatePTS_ms());
  ASSERT_EQ(sender.sendSEIMessage(Buf(message), 3), 0);
  const uint32_t after = static_cast<uint32_t>(zvf_generatePTS_ms());

  // A frame stamped before the message was queued does not carry it.
  ZVSVideoFrame early = Frame(before > 1000 ? before - 1000 : 0);
  const Bytes early_data = ToBytes(early.data);
  ASSERT_EQ(sender.appendSEIBuffer(&early), 0);
  EXPECT_EQ(ToBytes(early.data), early_data);

  int carried = 0;
  for (int i = 0; i < 5; ++i) {
    // The first of these frames may carry exactly the queue time, and it must already count as
    // late enough. The early frame above must not have used up one of the three repeats.
    ZVSVideoFrame f = Frame(after + 40 * static_cast<uint32_t>(i));
    const Bytes original = ToBytes(f.data);
    ASSERT_EQ(sender.appendSEIBuffer(&f), 0);
    std::vector<ZVSVideoFrame> got;
    ASSERT_EQ(KIVOSEIMessageReciever::parseSEIBuffer(&f, &got), 0);
    // The frame's own bytes follow the units unchanged.
    const Bytes data = ToBytes(f.data);
    ASSERT_GE(data.size(), original.size());
    EXPECT_EQ(Bytes(data.end() - static_cast<long>(original.size()), data.end()), original);
    if (i < 3) {
      ASSERT_EQ(got.size(), 1u) << "frame " << i;
      EXPECT_EQ(ToBytes(got[0].data), message);
      EXPECT_EQ(got[0].frame_type, kSEIMessageFrameType);
      EXPECT_EQ(got[0].pts, f.pts);
      EXPECT_EQ(got[0].gop_index, 7u);
      ++carried;
    } else {
      EXPECT_TRUE(got.empty()) << "frame " << i;
      EXPECT_EQ(data, original);
    }
  }
  EXPECT_EQ(carried, 3);
  EXPECT_EQ(sender.queuedCount(), 0u);
  EXPECT_EQ(sender.appendSEIBuffer(nullptr), -1);
}

TEST(SEISender, SeveralMessagesRideInQueueOrderAndSurviveEscaping) {
  KIVOSEIMessageSender sender;
  std::mt19937 rng(7);
  std::vector<Bytes> messages;
  // The lengths cover one size byte (254), the step to two (255 and 300) and the largest message
  // accepted: 2048 is eight 0xFF bytes and 0x08.
  for (size_t length : {1u, 254u, 255u, 300u, 2048u}) {
    Bytes m(length);
    // Mostly zeros and small values: the worst case for escaping.
    for (auto& b : m) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 256 : rng() % 3);
    messages.push_back(m);
    ASSERT_EQ(sender.sendSEIMessage(Buf(m), 1), 0);
  }
  for (uint8_t codec : {uint8_t{0}, uint8_t{1}}) {
    ZVSVideoFrame f = Frame(static_cast<uint32_t>(zvf_generatePTS_ms()) + 10, codec);
    if (codec == 0) {
      ASSERT_EQ(sender.appendSEIBuffer(&f), 0);
    }
    std::vector<ZVSVideoFrame> got;
    KIVOSEIMessageReciever::parseSEIBuffer(&f, &got);
    if (codec == 1) {
      EXPECT_TRUE(got.empty());  // nothing left to carry
      continue;
    }
    ASSERT_EQ(got.size(), messages.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(ToBytes(got[i].data), messages[i]) << i;
  }
}

TEST(SEISender, RefusesBadMessagesAndBoundsTheQueue) {
  KIVOSEIMessageSender sender;
  EXPECT_EQ(sender.sendSEIMessage(Buf(Bytes(2049, 1)), 1), -1);
  EXPECT_EQ(sender.sendSEIMessage(ZVCopyOnWriteBuffer(), 1), -1);
  EXPECT_EQ(sender.sendSEIMessage(Buf({1, 2}), 0), -1);
  EXPECT_EQ(sender.queuedCount(), 0u);
  EXPECT_EQ(sender.sendSEIMessage(Buf(Bytes(2048, 1)), 1), 0);

  // The long message and 1 to 63 fill the 64 places. Sending 64 still returns 0, because a full
  // queue gives up its oldest entry and does not refuse the new one.
  for (int i = 1; i <= 64; ++i) ASSERT_EQ(sender.sendSEIMessage(Buf({static_cast<uint8_t>(i)}), 1), 0);
  EXPECT_EQ(sender.queuedCount(), KIVOSEIMessageSender::kMaxQueuedMessages);
  // The 2048-byte message was the oldest and went first; 1..64 remain.
  ZVSVideoFrame f = Frame(static_cast<uint32_t>(zvf_generatePTS_ms()) + 10);
  sender.appendSEIBuffer(&f);
  std::vector<ZVSVideoFrame> got;
  KIVOSEIMessageReciever::parseSEIBuffer(&f, &got);
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(ToBytes(got.front().data), Bytes{1});
  EXPECT_EQ(ToBytes(got.back().data), Bytes{64});
}

// ---- receiver on hand-made data ----

std::vector<Bytes> Parse(const Bytes& data, uint8_t codecId = 0) {
  ZVSVideoFrame f = Frame(1000, codecId);
  f.data = Buf(data);
  std::vector<ZVSVideoFrame> out;
  // Damaged data is no error for the parser: it returns 0 and just yields fewer messages. EXPECT
  // is used since ASSERT cannot return from a function with a result.
  EXPECT_EQ(KIVOSEIMessageReciever::parseSEIBuffer(&f, &out), 0);
  std::vector<Bytes> messages;
  for (const auto& m : out) messages.push_back(ToBytes(m.data));
  return messages;
}

TEST(SEIReceiver, FindsMessagesOnlyInLeadingUnits) {
  const Bytes idr = {0, 0, 0, 1, 0x65, 0x11, 0x22};
  // A unit of another payload type is passed over, but a non-SEI unit or an empty message ends the
  // search, even with a good unit behind it.
  struct Case {
    const char* name;
    Bytes data;
    std::vector<Bytes> want;
    uint8_t codec = 0;
  } cases[] = {
      {"one message", {0, 0, 0, 1, 6, 0xF3, 2, 0xAA, 0xBB, 0x80, 0, 0, 0, 1, 0x65, 1}, {{0xAA, 0xBB}}},
      {"escaped message", {0, 0, 0, 1, 6, 0xF3, 3, 0, 0, 3, 1, 0x80}, {{0, 0, 1}}},
      {"other payload type skipped",
       {0, 0, 0, 1, 6, 0x05, 1, 0x77, 0x80, 0, 0, 0, 1, 6, 0xF3, 1, 0x42, 0x80},
       {{0x42}}},
      {"three-byte start code", {0, 0, 1, 6, 0xF3, 1, 0x42, 0x80}, {}},
      {"non-SEI unit first", {0, 0, 0, 1, 0x65, 0xF3, 1, 0x42, 0x80, 0, 0, 0, 1, 6, 0xF3, 1, 0x42, 0x80}, {}},
      {"H.264 header on an H.265 frame", {0, 0, 0, 1, 6, 0xF3, 1, 0x42, 0x80}, {}, 1},
      {"H.265 unit", {0, 0, 0, 1, 0x4E, 0x01, 0xF3, 1, 0x42, 0x80}, {{0x42}}, 1},
      {"FF run to the end", {0, 0, 0, 1, 6, 0xF3, 0xFF, 0xFF, 0xFF}, {}},
      {"missing payload type", {0, 0, 0, 1, 6}, {}},
      {"missing size byte", {0, 0, 0, 1, 6, 0xF3}, {}},
      {"empty message", {0, 0, 0, 1, 6, 0xF3, 0, 0x80, 0, 0, 0, 1, 6, 0xF3, 1, 0x42, 0x80}, {}},
      {"nothing after the size", {0, 0, 0, 1, 6, 0xF3, 5}, {}},
      {"no start code", {1, 2, 3, 4, 5, 6, 7}, {}},
      {"too short to hold a code", {0, 0}, {}},
  };
  for (const Case& c : cases) {
    Bytes data = c.data;
    data.insert(data.end(), idr.begin(), idr.end());
    // Also with nothing after the units: reads stay inside the data.
    EXPECT_EQ(Parse(c.data, c.codec), c.want) << c.name << " (alone)";
    // The frame's bytes must not fill up a cut-off unit. In "nothing after the size" the size is 5
    // and the frame offers 0, 0, 0, 1, 0x65, yet no message may come out.
    EXPECT_EQ(Parse(data, c.codec), c.want) << c.name << " (before a frame)";
  }
  EXPECT_EQ(KIVOSEIMessageReciever::parseSEIBuffer(nullptr, nullptr), -1);
}

TEST(SEIReceiver, FollowsThePayloadTypeSetting) {
  PayloadTypeGuard guard;
  // The same two units give 0x42 under the default type; with the type set to 5, the other one is
  // returned.
  const Bytes data = {0, 0, 0, 1, 6, 0x05, 1, 0x77, 0x80, 0, 0, 0, 1, 6, 0xF3, 1, 0x42, 0x80};
  SEI_MSG_PAYLOAD_ID = 5;
  EXPECT_EQ(Parse(data), std::vector<Bytes>{{0x77}});
}

TEST(SEIStartCode, FirstCodeAndItsLength) {
  // A zero directly before 0, 0, 1 belongs to the code: 7, 0, 0, 0, 1 gives position 1 and length
  // 4, not position 2 and length 3.
  struct Case {
    Bytes data;
    int pos;
    int length;
  } cases[] = {
      {{0, 0, 0, 1, 9}, 0, 4}, {{0, 0, 1, 9}, 0, 3}, {{7, 0, 0, 1}, 1, 3},    {{7, 0, 0, 0, 1}, 1, 4},
      {{0, 0, 2, 0, 0, 1}, 3, 3}, {{0, 0}, -1, 0},  {{1, 0, 0}, -1, 0}, {{}, -1, 0},
  };
  for (const Case& c : cases) {
    int length = 0;
    EXPECT_EQ(findNalStartCode(c.data.data(), c.data.size(), &length), c.pos);
    // Without a code only the position of -1 is checked; the length of 0 in those rows is not
    // compared.
    if (c.pos >= 0) {
      EXPECT_EQ(length, c.length);
    }
  }
}

}  // namespace
}  // namespace zvmorvik
