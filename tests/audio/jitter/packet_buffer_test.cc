/*
 * Checks the ordering, insertion, FEC pairing and dropping rules of a packet queue with small
 * synthetic 20 ms packets. Two builders make a packet with bytes or an empty placeholder, deriving
 * the timestamp from the sequence number so that both wrap together. Most tests insert packets,
 * often out of order, and then read the queue back by popping, peeking or draining it. The tests
 * of full-buffer drops also install a fake clock and read a process-wide log, which their fixture
 * resets. Each test builds its own buffer, so only the clock and the log outlive a test.
 */
#include "audio/jitter/packet_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/jitter/operations.h"
#include "base/time/zvc_clock.h"
#include "telemetry/online_log.h"

namespace zvmorvik {
namespace {

// Timestamps follow the sequence number through its wrap.
uint32_t TsOf(uint16_t seq) {
  // The cast through int16_t makes the upper half of the range negative: 65535 becomes -1 and so
  // -960, which as uint32_t lies just before the 0 of seq 0. Multiplying the unsigned value would
  // put the two almost 63 million samples apart.
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(seq)) * 960);
}

// A 20 ms Opus packet at 48 kHz whose payload is `tag` repeated.
Packet MakePacket(uint16_t seq, int32_t kind, uint8_t tag = 0, uint16_t energy = 5000,
                  bool inband_fec = false) {
  // Only the fields the tests depend on are set: 960 samples between timestamps match the 20 ms
  // frame length at 48 kHz.
  AudioFrame frame;
  frame.seq = seq;
  frame.header_timestamp = TsOf(seq);
  frame.codec_format = 11;
  frame.frame_len_ms = 20;
  frame.energy = energy;
  // A tag of 0 selects the low byte of the sequence number, so a test that tells payloads apart
  // must pass a nonzero tag.
  std::vector<uint8_t> bytes(8, tag == 0 ? static_cast<uint8_t>(seq) : tag);
  frame.data = bytes.data();
  frame.length = static_cast<int32_t>(bytes.size());
  Packet p(frame);
  frame.data = nullptr;  // the frame only borrowed the local bytes
  p.kind = kind;
  p.inband_fec = inband_fec;
  return p;
}

// Stands for a packet that has not come: it has a sequence number and timestamp but no bytes, only
// a claimed payload_size of 80. A default Packet sets none of this, and the buffer does not store
// it.
Packet MakePlaceholder(uint16_t seq) {
  Packet p;
  p.frame.seq = seq;
  p.frame.header_timestamp = TsOf(seq);
  p.frame.codec_format = 11;
  p.kind = kPacketPlaceholder;
  p.inband_fec = true;
  p.payload_size = 80;
  return p;
}

// Reads by popping, so the buffer is empty afterwards; tests rely on that to start a second round
// with the same buffer.
std::vector<uint16_t> Seqs(PacketBuffer& buffer) {
  std::vector<uint16_t> out;
  while (!buffer.Empty()) out.push_back(buffer.GetNextPacket().frame.seq);
  return out;
}

// At exactly half the range neither direction is shorter, so the larger number counts as newer:
// 32768 is newer than 0 and not the reverse. One step further, 32769 against 0, the distance is
// shorter the other way and the answer is false.
TEST(WrapCompareTest, NewerAndInOrder) {
  struct Case {
    uint16_t a, b;
    bool newer;
  } cases[] = {{1, 0, true},     {0, 1, false},     {0, 65535, true},  {5, 5, false},
               {32768, 0, true}, {0, 32768, false}, {32767, 0, true},  {32769, 0, false}};
  for (const Case& c : cases) EXPECT_EQ(IsNewerUint16(c.a, c.b), c.newer) << c.a << " " << c.b;
  EXPECT_TRUE(IsNewerUint32(0x80000000u, 0));
  EXPECT_FALSE(IsNewerUint32(0, 0x80000000u));
  EXPECT_TRUE(IsNewerUint32(2, 0xFFFFFFFEu));

  // A step forward is in order. A repeat or a step back of up to 49 is not, while 50 or more back
  // is accepted: 100 to 51 fails, 100 to 50 passes.
  EXPECT_TRUE(InOrderPacket(0, 7));
  EXPECT_TRUE(InOrderPacket(100, 101));
  EXPECT_FALSE(InOrderPacket(100, 100));
  EXPECT_FALSE(InOrderPacket(100, 51));
  EXPECT_TRUE(InOrderPacket(100, 50));
  EXPECT_FALSE(InOrderPacket(10, 65500));  // 46 behind across the wrap
  EXPECT_TRUE(InOrderPacket(10, 65496));   // 50 behind: a restart
}

TEST(WrapCompareTest, ObsoleteTimestampAndSampleToMs) {
  // The third argument is a horizon behind the limit, and 0 means no horizon. With limit 200 and
  // horizon 100, 150 is 50 behind and obsolete, but 50 is 150 behind and is not. The last case is
  // 32 behind across the 32-bit wrap.
  EXPECT_TRUE(PacketBuffer::IsObsoleteTimestamp(100, 200, 0));
  EXPECT_FALSE(PacketBuffer::IsObsoleteTimestamp(200, 200, 0));
  EXPECT_FALSE(PacketBuffer::IsObsoleteTimestamp(300, 200, 0));
  EXPECT_TRUE(PacketBuffer::IsObsoleteTimestamp(150, 200, 100));
  EXPECT_FALSE(PacketBuffer::IsObsoleteTimestamp(50, 200, 100));
  EXPECT_TRUE(PacketBuffer::IsObsoleteTimestamp(0xFFFFFFF0u, 16, 100));

  EXPECT_EQ(timestamp_sample_to_ms(1, 0, 0, 48000), 0u);
  // With a sample rate of 0 there is nothing to divide by, and the result is the second argument
  // unchanged.
  EXPECT_EQ(timestamp_sample_to_ms(1, 77, 5, 0), 77u);
  EXPECT_EQ(timestamp_sample_to_ms(48000 + 960, 48000, 1000, 48000), 1020u);
  EXPECT_EQ(timestamp_sample_to_ms(48000 - 960, 48000, 1000, 48000), 980u);
  // The reference lies 860 samples before the wrap and the timestamp 100 after it, so the
  // difference is 960 samples, or 20 ms on top of 1000.
  EXPECT_EQ(timestamp_sample_to_ms(100, 0xFFFFFFFFu - 859, 1000, 48000), 1020u);

  EXPECT_EQ(operation_to_string(kExpand), "kExpand");
  EXPECT_EQ(operation_to_string(kNormal), "kNormal");
  EXPECT_EQ(operation_to_string(-1), "-1");
  EXPECT_EQ(operation_to_string(9), "9");
}

TEST(PacketTest, PriorityOrder) {
  EXPECT_TRUE(MakePacket(1, kPacketFirst) < MakePacket(2, kPacketFirst));
  EXPECT_FALSE(MakePacket(2, kPacketFirst) < MakePacket(1, kPacketFirst));
  // With equal timestamp and sequence number the kind decides, and with equal kinds the lower
  // secondary_priority goes first.
  Packet a = MakePacket(3, kPacketFirst);
  Packet b = MakePacket(3, kPacketOther);
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  b.kind = kPacketFirst;
  b.secondary_priority = 1;
  EXPECT_TRUE(a < b);
  // Same timestamp, sequence numbers across the wrap.
  Packet c = MakePacket(65535, kPacketFirst);
  Packet d = MakePacket(0, kPacketFirst);
  // Sharing one timestamp leaves the sequence number to decide; with their own timestamps the two
  // would already be ordered.
  d.frame.header_timestamp = c.frame.header_timestamp;
  EXPECT_TRUE(c < d);
}

TEST(PacketTest, OwnsACopyAndReferenceBorrowsIt) {
  Packet p = MakePacket(9, kPacketFirst, 0xAB);
  ASSERT_EQ(p.payload.size(), 8u);
  // The frame points into the payload the packet holds, so a move has to leave frame.data matching
  // the new owner's payload. A Reference has no payload of its own and points at the same bytes,
  // so it must not outlive the packet it was taken from.
  EXPECT_EQ(p.frame.data, p.payload.cdata());
  EXPECT_FALSE(p.frame.owns_data);
  Packet moved = std::move(p);
  EXPECT_EQ(moved.frame.data, moved.payload.cdata());
  Packet ref = moved.Reference();
  EXPECT_TRUE(ref.payload.empty());
  EXPECT_EQ(ref.frame.data, moved.frame.data);
  EXPECT_EQ(ref.frame.length, 8);
  EXPECT_EQ(ref.frame.seq, 9);
  EXPECT_EQ(ref.kind, kPacketFirst);
}

TEST(PacketBufferTest, InsertResolvesDuplicatesByKind) {
  PacketBuffer buffer(10000, nullptr);
  // The return value counts packets dropped to make room, so a refused duplicate gives 0 just like
  // a stored packet. NumPackets and the payload tag show which of the two was kept.
  EXPECT_EQ(buffer.InsertPacket(MakePacket(5, kPacketFirst, 1)), 0);
  EXPECT_EQ(buffer.InsertPacket(MakePacket(5, kPacketOther, 2)), 0);  // refused
  ASSERT_EQ(buffer.NumPackets(), 1u);
  EXPECT_EQ(buffer.PeekNextPacket()->frame.data[0], 1);

  buffer.InsertPacket(MakePacket(6, kPacketOther, 3));
  buffer.InsertPacket(MakePlaceholder(7));
  buffer.InsertPacket(MakePacket(6, kPacketFirst, 4));  // replaces the retransmission
  buffer.InsertPacket(MakePacket(7, kPacketFirst, 5));  // replaces the placeholder
  buffer.InsertPacket(MakePlaceholder(7));              // refused
  ASSERT_EQ(buffer.NumPackets(), 3u);
  EXPECT_EQ(buffer.DiscardNextPacket(), PacketBuffer::kOK);
  Packet p6 = buffer.GetNextPacket();
  Packet p7 = buffer.GetNextPacket();
  EXPECT_EQ(p6.frame.data[0], 4);
  EXPECT_EQ(p6.kind, kPacketFirst);
  EXPECT_EQ(p7.frame.data[0], 5);
  EXPECT_EQ(p7.kind, kPacketFirst);

  EXPECT_EQ(buffer.InsertPacket(Packet()), 0);  // empty packet
  EXPECT_TRUE(buffer.Empty());
}

TEST(PacketBufferTest, KeepsPlayoutOrderAcrossTheWrap) {
  PacketBuffer buffer(10000, nullptr);
  for (uint16_t s : {3, 1, 2, 0, 5, 4}) buffer.InsertPacket(MakePacket(s, kPacketFirst));
  EXPECT_EQ(Seqs(buffer), (std::vector<uint16_t>{0, 1, 2, 3, 4, 5}));

  // These timestamps are 512 samples apart across the 32-bit wrap. The later packet goes in first,
  // so the earlier one has to be placed ahead of it although its raw value is larger.
  Packet a = MakePacket(1, kPacketFirst);
  a.frame.header_timestamp = 0xFFFFFF00u;
  Packet b = MakePacket(2, kPacketFirst);
  b.frame.header_timestamp = 0x100u;
  buffer.InsertPacket(std::move(b));
  buffer.InsertPacket(std::move(a));
  EXPECT_EQ(Seqs(buffer), (std::vector<uint16_t>{1, 2}));
}

TEST(PacketBufferTest, PlaceholdersTakeTheFecOfLaterPackets) {
  PacketBuffer buffer(10000, nullptr);
  buffer.InsertPacket(MakePlaceholder(10));
  buffer.InsertPacket(MakePlaceholder(11));
  buffer.InsertPacket(MakePacket(12, kPacketFirst, 0x77, 5000, true));

  // Seq 12 carries FEC and stands two places behind placeholder 10, so 10 comes out with 12's
  // bytes but its own sequence number and timestamp. Taking it also turns placeholder 11 into
  // kPacketFecSecond, which the next call relies on.
  Packet first = buffer.GetNextPacket();
  EXPECT_EQ(first.decode_type, audio::kDecodeFecAfterNext);
  EXPECT_EQ(first.frame.seq, 10);
  EXPECT_EQ(first.frame.header_timestamp, 10u * 960u);
  ASSERT_EQ(first.frame.length, 8);
  EXPECT_EQ(first.frame.data[0], 0x77);
  EXPECT_EQ(buffer.PeekNextPacket()->kind, kPacketFecSecond);

  Packet second = buffer.GetNextPacket();
  EXPECT_EQ(second.decode_type, audio::kDecodeFecNext);
  EXPECT_EQ(second.frame.seq, 11);
  EXPECT_EQ(second.frame.data[0], 0x77);

  Packet third = buffer.GetNextPacket();
  EXPECT_EQ(third.decode_type, audio::kDecodeInbandMain);
  EXPECT_EQ(third.kind, kPacketFecSource);
  EXPECT_EQ(third.frame.seq, 12);
  // The FEC copies stay valid after the source has left the buffer.
  EXPECT_EQ(first.frame.data[7], 0x77);
  EXPECT_TRUE(buffer.Empty());
}

TEST(PacketBufferTest, PlaceholderWithoutSourceAndPlainPackets) {
  PacketBuffer buffer(10000, nullptr);
  buffer.InsertPacket(MakePlaceholder(1));
  buffer.InsertPacket(MakePlaceholder(2));
  buffer.InsertPacket(MakePlaceholder(3));
  // The two packets behind are placeholders too, so there are no bytes to borrow and the result is
  // a plain packet of length 0.
  Packet p = buffer.GetNextPacket();
  EXPECT_EQ(p.decode_type, audio::kDecodePlain);
  EXPECT_EQ(p.frame.length, 0);
  EXPECT_TRUE(p.payload.empty());

  buffer.Flush();
  buffer.InsertPacket(MakePacket(4, kPacketFirst));
  EXPECT_EQ(buffer.GetNextPacket().decode_type, audio::kDecodePlain);
  EXPECT_TRUE(buffer.GetNextPacket().IsEmpty());  // empty buffer
}

TEST(PacketBufferTest, Queries) {
  PacketBuffer buffer(10000, nullptr);
  uint32_t ts = 0;
  EXPECT_EQ(buffer.NextTimestamp(&ts), PacketBuffer::kBufferEmpty);
  EXPECT_EQ(buffer.NextHigherTimestamp(0, &ts), PacketBuffer::kBufferEmpty);
  EXPECT_EQ(buffer.DiscardNextPacket(), PacketBuffer::kBufferEmpty);
  EXPECT_EQ(buffer.PeekNextPacket(), nullptr);
  EXPECT_FALSE(buffer.HasDecodablePacket());

  buffer.InsertPacket(MakePlaceholder(1));
  buffer.InsertPacket(MakePacket(2, kPacketOther));
  buffer.InsertPacket(MakePacket(3, kPacketFirst));
  buffer.InsertPacket(MakePlaceholder(4));
  EXPECT_EQ(buffer.NextTimestamp(nullptr), PacketBuffer::kInvalidPointer);
  EXPECT_EQ(buffer.NextTimestamp(&ts), PacketBuffer::kOK);
  EXPECT_EQ(ts, 960u);
  // The timestamps held are 960, 1920, 2880 and 3840, so the first one not below 2000 is 2880, and
  // nothing reaches 5000.
  EXPECT_EQ(buffer.NextHigherTimestamp(2000, &ts), PacketBuffer::kOK);
  EXPECT_EQ(ts, 2880u);
  EXPECT_EQ(buffer.NextHigherTimestamp(5000, &ts), PacketBuffer::kNotFound);
  // PeekSecondPacket goes by position whatever the kind, while the decodable peeks skip the
  // placeholders at both ends, 1 and 4.
  EXPECT_EQ(buffer.PeekSecondPacket()->frame.seq, 2);
  EXPECT_EQ(buffer.PeekNextDecodablePacket()->frame.seq, 2);
  EXPECT_EQ(buffer.PeekBackDecodablePacket()->frame.seq, 3);
  EXPECT_TRUE(buffer.HasDecodablePacket());
  // Placeholders count as full 20 ms packets here, although they carry no bytes and set no frame
  // length.
  EXPECT_EQ(buffer.NumSamples(), 4u * 960u);
  EXPECT_EQ(buffer.DurationMs(), 80u);
  buffer.SetSampleRate(48000, 16000, 1024);
  EXPECT_EQ(buffer.NumSamples(), 4u * 320u);

  // Seq 1 is exactly 1920 samples behind the limit and stays, so the horizon itself is excluded;
  // seq 2 is 960 behind and goes. The call below has no horizon and removes seq 1 as well.
  buffer.DiscardOldPackets(3 * 960, 1920);  // only seq 2 lies inside the horizon
  EXPECT_EQ(buffer.NumPackets(), 3u);
  buffer.DiscardAllOldPackets(3 * 960);
  EXPECT_EQ(buffer.NumPackets(), 2u);
  EXPECT_EQ(buffer.PeekNextPacket()->frame.seq, 3);
  // The type is matched against codec_format, which placeholders carry too, so seq 4 goes along
  // with seq 3.
  buffer.DiscardPacketsWithPayloadType(11);
  EXPECT_TRUE(buffer.Empty());
  EXPECT_EQ(buffer.NumSamples(), 0u);
}

TEST(PacketBufferTest, AacDurationIsTruncatedOnceAtTheEnd) {
  PacketBuffer buffer(100000, nullptr);
  buffer.SetSampleRate(44100, 44100, 1024);
  for (uint16_t s = 0; s < 10; ++s) {
    Packet p = MakePacket(s, kPacketFirst);
    p.frame.codec_format = 10;
    buffer.InsertPacket(std::move(p));
  }
  // One frame is 1024 samples at 44100 Hz, about 23.22 ms. Truncating each frame to 23 would give
  // 230, so the fractions must be summed before rounding down.
  EXPECT_EQ(buffer.DurationMs(), 232u);  // 10 x 23.2199...
  EXPECT_EQ(buffer.NumSamples(), 10240u);
  Packet empty_aac;
  empty_aac.frame.codec_format = 10;
  empty_aac.frame.header_timestamp = 999999;
  empty_aac.payload_size = 100;
  buffer.InsertPacket(std::move(empty_aac));
  EXPECT_EQ(buffer.DurationMs(), 232u);
}

class PacketBufferDropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drop lines are timed by the process clock and kept in a shared log, so both are set before
    // each test. TearDown takes the clock out again because clock_ dies with the fixture.
    SetClockSourceForTesting(&clock_);
    morvik::monitor::ClearOnlineLogForTesting();
  }
  void TearDown() override { SetClockSourceForTesting(nullptr); }
  std::vector<std::string> DropLines() {
    std::vector<std::string> out;
    for (const auto& line : morvik::monitor::OnlineLogLinesForTesting()) {
      if (line.level == 4) out.push_back(line.message);
    }
    return out;
  }
  FakeClock clock_;
};

TEST_F(PacketBufferDropTest, FullBufferDropsToFourFifthsAndLogsOncePerWindow) {
  PacketBuffer buffer(1200, nullptr);
  for (uint16_t s = 1; s < 60; ++s) EXPECT_EQ(buffer.InsertPacket(MakePacket(s, kPacketFirst)), 0);
  // The 60th packet brings the buffer to 1200 ms, its limit. It is cut to four fifths, 960 ms or
  // 48 packets, so 12 leave.
  EXPECT_EQ(buffer.InsertPacket(MakePacket(60, kPacketFirst)), 12);
  EXPECT_EQ(buffer.NumPackets(), 48u);
  EXPECT_EQ(buffer.PeekNextPacket()->frame.seq, 13);  // the oldest went first
  EXPECT_TRUE(DropLines().empty());

  // The line is due 2000 ms after the drop and is written by an insert, even one that drops
  // nothing. At 1999 ms seq 61 writes none; one millisecond later seq 62 does.
  clock_.AdvanceMs(1999);
  buffer.InsertPacket(MakePacket(61, kPacketFirst));
  EXPECT_TRUE(DropLines().empty());
  clock_.AdvanceMs(1);
  buffer.InsertPacket(MakePacket(62, kPacketFirst));
  ASSERT_EQ(DropLines().size(), 1u);
  EXPECT_EQ(DropLines()[0], "AudioEngine:: Buffer is full. Drop 12 old packets!");

  // Further drops inside the next window collect into one line.
  for (uint16_t s = 63; s < 100; ++s) buffer.InsertPacket(MakePacket(s, kPacketFirst));
  clock_.AdvanceMs(500);
  for (uint16_t s = 100; s < 140; ++s) buffer.InsertPacket(MakePacket(s, kPacketFirst));
  EXPECT_EQ(DropLines().size(), 1u);
  clock_.AdvanceMs(2000);
  // The buffer holds only 56 packets after this insert, so nothing is dropped now; the line
  // reports the drops collected since the first one.
  buffer.InsertPacket(MakePacket(140, kPacketFirst));
  ASSERT_EQ(DropLines().size(), 2u);
}

TEST_F(PacketBufferDropTest, LowEnergyModeDropsQuietPacketsFirst) {
  PacketBuffer buffer(100, nullptr);
  buffer.EnableDropLowEnergyPacket(true);
  // Full only at 200 ms in this mode; seq 3 and 7 are quiet.
  for (uint16_t s = 1; s <= 9; ++s) {
    EXPECT_EQ(buffer.InsertPacket(MakePacket(s, kPacketFirst, 0, (s == 3 || s == 7) ? 999 : 4000)), 0);
  }
  // Removing the two packets of energy 999 leaves 8, or 160 ms, which is already four fifths of
  // 200 ms, so the older but louder seq 1 and 2 stay.
  EXPECT_EQ(buffer.InsertPacket(MakePacket(10, kPacketFirst, 0, 4000)), 2);
  EXPECT_EQ(Seqs(buffer), (std::vector<uint16_t>{1, 2, 4, 5, 6, 8, 9, 10}));
}

TEST(PacketBufferEnergyTest, RemovesTheQuietestOfEachWindow) {
  PacketBuffer buffer(100000, nullptr);
  const uint16_t energies[10] = {5000, 3000, 4000, 3000, 6000, 7000, 7000, 2000, 9000, 2000};
  for (uint16_t s = 0; s < 10; ++s) buffer.InsertPacket(MakePacket(s, kPacketFirst, 0, energies[s]));
  // Going from 10 packets to 8 takes two removals, hence two windows of five with one removal in
  // each. This spreads the gaps instead of taking neighbours.
  EXPECT_EQ(buffer.DropPacketsWithEnergy(8, 1000), 2);
  // Windows of 5: seq 1 (first of the 3000 tie) and seq 7 (first of the 2000 tie).
  EXPECT_EQ(Seqs(buffer), (std::vector<uint16_t>{0, 2, 3, 4, 5, 6, 8, 9}));

  for (uint16_t s = 0; s < 10; ++s) buffer.InsertPacket(MakePacket(s, kPacketFirst, 0, energies[s]));
  buffer.DropPacketsWithEnergy(8, 1000);
  for (uint16_t s = 20; s < 25; ++s) buffer.InsertPacket(MakePacket(s, kPacketFirst, 0, 500));
  // The buffer holds 8 packets left from the first drop plus five of energy 500. All five are
  // below 1000, and removing them already reaches the target of 8.
  EXPECT_EQ(buffer.DropPacketsWithEnergy(8, 1000), 5);
  EXPECT_EQ(buffer.NumPackets(), 8u);
  // The buffer is already at its target, yet the packets of 5000, 4000, 3000, 6000 and 2000 are
  // below 6500 and go; the two of 7000 and the one of 9000 remain.
  EXPECT_EQ(buffer.DropPacketsWithEnergy(8, 6500), 5);  // below 6500 go whatever the target
}

TEST(PacketBufferCheckTest, CheckNotLostReturnsHeldDecodablePacketsInRange) {
  PacketBuffer buffer(10000, nullptr);
  EXPECT_TRUE(buffer.CheckNotLost(0, 4).empty());
  for (uint16_t s : {65534, 65535, 1}) buffer.InsertPacket(MakePacket(s, kPacketFirst));
  Packet ph = MakePlaceholder(2);
  buffer.InsertPacket(std::move(ph));
  // A second argument of 0 gives an empty result even though 65534 itself is held.
  EXPECT_TRUE(buffer.CheckNotLost(65534, 0).empty());
  std::list<Packet> held = buffer.CheckNotLost(65534, 4);
  std::vector<uint16_t> seqs;
  for (const Packet& p : held) {
    seqs.push_back(p.frame.seq);
    // The returned packets borrow the buffer's bytes instead of copying them, so they are usable
    // only while the buffer keeps the originals.
    EXPECT_TRUE(p.payload.empty());
    EXPECT_NE(p.frame.data, nullptr);
  }
  // Seq 0 was never inserted and seq 2 is only a placeholder, so neither is reported as held.
  EXPECT_EQ(seqs, (std::vector<uint16_t>{65534, 65535, 1}));
  EXPECT_EQ(buffer.CheckNotLost(2, 4).size(), 0u);  // beyond the last decodable
}

}  // namespace
}  // namespace zvmorvik
