// UDT v3 packets against byte fixtures written from the field lists. The
// clock item is made deterministic with a fake clock and a fixed NTP
// mapping: with the clock standing still its 16 bits are those of the NTP
// value given.
#include "transport/udt_pack_helper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "audio/engine/audio_frame.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_clock.h"
#include "base/time/zvc_time.h"
#include "platform/data_root.h"
#include "support/test_support.h"

namespace zvmorvik {
namespace {

using Bytes = std::vector<uint8_t>;

// Packs audio packets, video heads and single TLV items through UdtPackHelper and compares the
// bytes with arrays written by hand. The fixture installs a fake clock and a known NTP mapping
// before each test, so the clock item is predictable, and hooks the log so that a refusal can be
// looked up by its text. Audio tests go through Build, which calls PackUdtAudioPkg, while video
// tests call the helper's pack methods one after another, passing on the pointer each returns. The
// helper carries state between calls: the sender sequence, the refusal count and the place of the
// last frame head. The order of calls therefore shapes the expected bytes.
constexpr uint64_t kNtp = 0x5555ABCD;  // clock bytes AB CD

std::mutex g_log_mutex;
std::vector<std::string> g_log;
void Hook(ZVELogLevel, const char*, const char* message) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.emplace_back(message);
}
// Substring search over the lines caught since SetUp cleared the list, so a caller can give just
// the stable part of a message.
bool Logged(const std::string& fragment) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  for (const auto& line : g_log) {
    if (line.find(fragment) != std::string::npos) return true;
  }
  return false;
}

// Joins the fields of a packet in wire order. Each braced group becomes its own Bytes, which lets
// an expected packet be written one field per line.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Makes bytes that rise by one from the start value, so a misplaced or shifted copy shows up in a
// comparison. Values wrap after 255: Counting(10, 0x40) gives 40 to 49 hex.
Bytes Counting(size_t n, uint8_t from = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

Bytes Vec(const ZVCopyOnWriteBuffer& b) { return Bytes(b.cdata(), b.cdata() + b.size()); }

// tiny id, room number and location of every fixture.
const Bytes kIds = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // tiny id
                    0x0A, 0x0B, 0x0C, 0x0D,                          // room number
                    0x11, 0x22, 0x33, 0x44};                         // location

class UdtPackTest : public ::testing::Test {
 protected:
  // The fake clock has to be in place before the time state is reset and the media clock started,
  // or they would run on the real clock. The log list is emptied before the hook goes in, so lines
  // from an earlier test can't satisfy Logged.
  void SetUp() override {
    kivo::platform::SetDataRoot(dir_.path());
    SetClockSourceForTesting(&clock_);
    ResetTimeStateForTesting();
    // The media clock starts first; the mapping is fixed 1 ms later, so
    // that from then on the clock item moves exactly with the fake clock.
    zvf_generatePTS_ms();
    clock_.AdvanceMs(1);
    zvf_initNtpTs(kNtp);
    KIVOCustomUdtTlvHead::enableCustomEncryption = false;
    helper_.SetCommonInfo(0x0102030405060708ull, 0x0A0B0C0D, 0x11223344);
    {
      std::lock_guard<std::mutex> lock(g_log_mutex);
      g_log.clear();
    }
    zvf_log_set_hooker(Hook);
  }
  // Undoes the process-wide settings while the fixture's members still exist. The clock source in
  // particular holds a pointer to clock_, which is destroyed after this method returns.
  void TearDown() override {
    zvf_log_set_hooker(nullptr);
    KIVOCustomUdtTlvHead::enableCustomEncryption = false;
    ResetTimeStateForTesting();
    SetClockSourceForTesting(nullptr);
    kivo::platform::SetDataRoot("");
  }

  // Builds a frame whose timestamp and sequence are easy to spot in the output: DE AD BE EF in the
  // control head and 00 00 12 34 in the packet head. With empty extra, extra_data keeps its
  // default and the packet gets no extra-data item.
  static ZVSAudioFrame Frame(size_t payload, const Bytes& extra = {}, uint32_t packet_type = 1) {
    ZVSAudioFrame f;
    f.timestamp_ms = 0xDEADBEEF;
    f.seq = 0x1234;
    f.packet_type = packet_type;
    const Bytes p = Counting(payload);
    f.payload = ZVCopyOnWriteBuffer(p.data(), p.size());
    if (!extra.empty()) f.extra_data = ZVCopyOnWriteBuffer(extra.data(), extra.size());
    return f;
  }

  Bytes Build(const ZVSAudioFrame& f) {
    ZVCopyOnWriteBuffer out;
    const size_t size = PackUdtAudioPkg(helper_, f, &out);
    EXPECT_EQ(size, out.size());
    return Vec(out);
  }

  kivo::test::TempDir dir_;
  FakeClock clock_;
  UdtPackHelper helper_;
};

// The 44 bytes around the payload are 31 up to and including L, 6 for the clock item, 6 for the
// control head and 1 end byte. With 100 payload bytes that makes 144, or 0x90, in the size field.
TEST_F(UdtPackTest, AudioPacketMatchesTheFixture) {
  helper_.SetSenderSequence(0x100000005ull);  // low 32 bits go out
  const Bytes expected = Concat({{0x07, 0x00, 0x90},                 // start, size 144
                                 {0x00, 0x00, 0x00, 0x05},           // sender sequence
                                 {0x03, 0xF1},                       // 1009
                                 kIds,
                                 {0x00, 0x00, 0x12, 0x34},           // frame sequence
                                 {0x00, 0x06},                       // L
                                 {0x27, 0x13, 0x00, 0x02, 0xAB, 0xCD},
                                 {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x01},  // control head
                                 Counting(100),
                                 {0x08}});
  ASSERT_EQ(expected.size(), 144u);
  EXPECT_EQ(Build(Frame(100)), expected);
  EXPECT_EQ(helper_.GetSenderSequence(), 0x100000006ull);
}

TEST_F(UdtPackTest, PacketTypeFollowsTheFramePacketTypeAndSenderSequenceCountsEveryPacket) {
  // The counter is wider than the field it fills. The first packet carries FF FF FF FF, the
  // counter moves on to 0x100000000, and the next packet carries zeros.
  helper_.SetSenderSequence(0xFFFFFFFFull);
  struct Case {
    uint32_t packet_type;
    uint8_t type_lo;      // 1009 = 03 F1, 1011 = 03 F3
    Bytes sender;
  };
  const Case cases[] = {{2, 0xF3, {0xFF, 0xFF, 0xFF, 0xFF}},
                        {1, 0xF1, {0x00, 0x00, 0x00, 0x00}},
                        {0, 0xF3, {0x00, 0x00, 0x00, 0x01}},
                        {7, 0xF3, {0x00, 0x00, 0x00, 0x02}}};
  for (const Case& c : cases) {
    const Bytes p = Build(Frame(10, {}, c.packet_type));
    ASSERT_EQ(p.size(), 54u);
    EXPECT_EQ(Bytes(p.begin() + 3, p.begin() + 7), c.sender) << c.packet_type;
    EXPECT_EQ(p[7], 0x03);
    EXPECT_EQ(p[8], c.type_lo) << c.packet_type;
  }
  // Heads written directly count on the same counter, whatever their type.
  uint8_t head[30];
  // The head is written here without the start byte, so the sender sequence sits at offset 2
  // instead of 3. Four packets have moved the counter to 0x100000003, hence 3 in the field and
  // 0x100000004 afterwards.
  helper_.PackUdtPkgHeadV3(head, 100, kUdtPkgTypeCopy, 1, 6);
  EXPECT_EQ(Bytes(head + 2, head + 6), (Bytes{0x00, 0x00, 0x00, 0x03}));
  EXPECT_EQ(helper_.GetSenderSequence(), 0x100000004ull);
}

TEST_F(UdtPackTest, CustomEncryptionFlagAndExtraDataExtendTheTlvArea) {
  // The flag is static and so affects every helper; TearDown clears it again. It adds an item with
  // no value, 27 12 00 00, which raises both L and the packet size by 4: 6 becomes 10 and 144
  // becomes 148.
  KIVOCustomUdtTlvHead::enableCustomEncryption = true;
  const Bytes flagged = Build(Frame(100));
  ASSERT_EQ(flagged.size(), 148u);
  EXPECT_EQ(Bytes(flagged.begin(), flagged.begin() + 3), (Bytes{0x07, 0x00, 0x94}));
  EXPECT_EQ(Bytes(flagged.begin() + 29, flagged.begin() + 47),
            (Bytes{0x00, 0x0A, 0x27, 0x13, 0x00, 0x02, 0xAB, 0xCD, 0x27, 0x12, 0x00, 0x00,
                   0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x01}));

  // One millisecond adds one to the clock item, so 16 ms turn AB CD into AB DD.
  clock_.AdvanceMs(0x10);  // the clock item follows the clock
  const Bytes extra = {0xE1, 0xE2, 0xE3, 0xE4, 0xE5};
  const Bytes p = Build(Frame(3, extra));
  // The extra data sits between the clock and encryption items and costs 4 bytes of type and
  // length plus its 5 bytes. The sender sequence is 1 because the flagged packet above took 0.
  const Bytes expected = Concat({{0x07, 0x00, 0x3C},  // 3 + 19 + 38 = 60
                                 {0x00, 0x00, 0x00, 0x01},
                                 {0x03, 0xF1},
                                 kIds,
                                 {0x00, 0x00, 0x12, 0x34},
                                 {0x00, 0x13},  // L = 6 + 9 + 4
                                 {0x27, 0x13, 0x00, 0x02, 0xAB, 0xDD},
                                 {0x03, 0xE8, 0x00, 0x05},
                                 extra,
                                 {0x27, 0x12, 0x00, 0x00},
                                 {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x01},
                                 {0x00, 0x01, 0x02},
                                 {0x08}});
  EXPECT_EQ(p, expected);
}

TEST_F(UdtPackTest, OversizedPacketsAreRefusedWithoutTouchingAnything) {
  struct Case {
    const char* name;
    size_t payload;
    size_t extra;
    bool built;
  };
  // Two separate limits are probed at their edges. Extra data of 32768 bytes is refused although
  // the whole packet would be only 32817 bytes, while the packet itself may reach 65535, the most
  // its 16-bit size field can hold. In the last case the extra data is within its own limit, but
  // 44 + 40000 + 4 + 30000 = 70048 is too large in total.
  const Case cases[] = {
      {"extra 32767", 1, 32767, true},      {"extra 32768", 1, 32768, false},
      {"size 65535", 65535 - 44, 0, true},  {"size 65536", 65536 - 44, 0, false},
      {"extra and payload", 40000, 30000, false},
  };
  uint64_t refused = 0;
  for (const Case& c : cases) {
    const uint64_t seq = helper_.GetSenderSequence();
    // Starts with two marker bytes, so a refusal that cleared or partly filled the output would be
    // noticed.
    ZVCopyOnWriteBuffer out(Bytes{9, 9}.data(), 2);
    const size_t size = PackUdtAudioPkg(helper_, Frame(c.payload, Bytes(c.extra, 0x5A)), &out);
    if (c.built) {
      EXPECT_EQ(size, out.size()) << c.name;
      EXPECT_EQ(out.cdata()[1] * 256 + out.cdata()[2], static_cast<int>(size)) << c.name;
      EXPECT_EQ(helper_.GetSenderSequence(), seq + 1) << c.name;
    } else {
      ++refused;
      EXPECT_EQ(size, 0u) << c.name;
      EXPECT_EQ(Vec(out), (Bytes{9, 9})) << c.name;
      EXPECT_EQ(helper_.GetSenderSequence(), seq) << c.name;
    }
  }
  EXPECT_EQ(helper_.GetRefusedPacketCount(), refused);
  EXPECT_TRUE(Logged("UdtPackHelper: audio packet refused"));
}

TEST_F(UdtPackTest, TlvItems) {
  // The filler value shows which bytes a call wrote and where it stopped.
  Bytes buf(16, 0xEE);
  // A length without a value writes nothing.
  EXPECT_EQ(helper_.PackUdtV3TlvHead(buf.data(), kUDTV3TlvAudioExtraData, 5, nullptr), buf.data());
  EXPECT_EQ(helper_.PackUdtV3GenaralTlvHead(buf.data(), 77, 1, nullptr), buf.data());
  EXPECT_EQ(buf, Bytes(16, 0xEE));
  // The clock item ignores what it is given.
  const Bytes value = {1, 2, 3, 4, 5, 6, 7};
  // A length of 7 is passed, yet the item has its fixed 2-byte value; the seventh byte still
  // holding EE proves that nothing was written beyond it.
  uint8_t* end = helper_.PackUdtV3TlvHead(buf.data(), kUDTV3TlvClock, 7, value.data());
  EXPECT_EQ(end - buf.data(), 6);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 7), (Bytes{0x27, 0x13, 0x00, 0x02, 0xAB, 0xCD, 0xEE}));
  // The general form writes the clock type as given.
  end = helper_.PackUdtV3GenaralTlvHead(buf.data(), kUDTV3TlvClock, 3, value.data());
  EXPECT_EQ(end - buf.data(), 7);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 7), (Bytes{0x27, 0x13, 0x00, 0x03, 1, 2, 3}));
  uint8_t size[2];
  EXPECT_EQ(helper_.PackPkgSize(size, 0x1234) - size, 2);
  uint16_t host = 0;
  // Copying the two bytes straight into an integer checks that PackPkgSize stores the size in host
  // byte order, unlike the size in a finished packet, which is big-endian.
  std::memcpy(&host, size, 2);
  EXPECT_EQ(host, 0x1234);
}

// The first raw packet of slice 1 of a 3-slice video frame, and an FEC
// packet of a single-slice frame, laid out by hand.
TEST_F(UdtPackTest, VideoHeadsMatchTheFixture) {
  KIVOCustomUdtTlvHead::enableCustomEncryption = true;
  const Bytes payload = Counting(10, 0x40);
  const uint8_t slices = 3;
  const size_t ext = UdtPackHelper::PkgExtHeadSize(slices);
  const size_t chunk = 20;  // X: frame head 16 + 4 payload bytes
  // 44 + 10 + 8 + 20 = 82. Here 44 covers the packet head, clock item, control head and end byte,
  // and 10 is the 4-byte encryption item plus the 6-byte RTP head.
  const size_t size = 44 + 10 + ext + chunk;
  Bytes buf(size, 0);
  helper_.SetSenderSequence(41);
  uint8_t* p = helper_.PackSTX(buf.data());
  p = helper_.PackUdtPkgHeadV3(p, static_cast<uint16_t>(size), kUdtPkgTypeRaw, 0x77, 10);
  p = helper_.PackUdtV3TlvHead(p, kUDTV3TlvClock, 2, nullptr);
  p = helper_.PackUdtV3TlvHead(p, kUDTV3TlvCustomEncryption, 0, nullptr);
  p = helper_.PackContrlPkgHead(p, 0x01020304, 2, 8);
  p = helper_.PackRtpPackHead(p, 0, 1, 1, 10 + UdtPackHelper::PkgExtHeadItems(slices), 5, 6);
  p = helper_.PackPkgExtHead(p, 1, slices);
  // The frame head must be packed before the payload, because PackPayloadData goes back to it to
  // record the zero fill.
  p = helper_.PackFrameHead(p, 4, 90, 12, 0x77);
  // Takes bytes 6 to 9 of a 10-byte payload. They fill the chunk exactly, so the four zero-fill
  // bytes in the frame head stay 0.
  p = helper_.PackPayloadData(p, payload.data(), 10, 6, 4);
  p = helper_.PackETX(p);
  ASSERT_EQ(p, buf.data() + size);
  const Bytes expected = Concat({{0x07, 0x00, static_cast<uint8_t>(size)},
                                 {0x00, 0x00, 0x00, 0x29},
                                 {0x03, 0xF1},
                                 kIds,
                                 {0x00, 0x00, 0x00, 0x77},
                                 {0x00, 0x0A},
                                 {0x27, 0x13, 0x00, 0x02, 0xAB, 0xCD, 0x27, 0x12, 0x00, 0x00},
                                 {0x01, 0x02, 0x03, 0x04, 0x02, 0x08},
                                 {0x00, 0x01, 0x01, 0x0C, 0x05, 0x06},  // RTP head
                                 {0x04, 0x01, 0x03, 0x01, 0x04, 0x04, 0x01, 0x00},
                                 {0x04, 0x5A, 0x0C, 0x0C, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00,
                                  0x10, 0x04, 0x00, 0x00, 0x00, 0x77},  // frame head
                                 {0x46, 0x47, 0x48, 0x49},
                                 {0x08}});
  EXPECT_EQ(buf, expected);

  // One slice: RTP byte 3 is 0x0B and the extension head is the matrix item alone.
  Bytes head(10, 0xEE);
  p = helper_.PackRtpPackHead(head.data(), 3, 2, 1, 10 + UdtPackHelper::PkgExtHeadItems(1), 0, 0);
  p = helper_.PackPkgExtHead(p, 0, 1);
  EXPECT_EQ(p, head.data() + 10);
  EXPECT_EQ(head, (Bytes{3, 2, 1, 0x0B, 0, 0, 0x04, 0x04, 0x01, 0x00}));
}

TEST_F(UdtPackTest, PayloadChunksRecordTheZeroFillOfTheSlice) {
  const Bytes source = Counting(10, 1);
  Bytes frame_head(16, 0);
  // Makes the helper remember this buffer as the current frame head; the PackPayloadData calls
  // below write their zero fill into its bytes 6 to 9.
  helper_.PackFrameHead(frame_head.data(), 0, 0, 1, 0);
  struct Case {
    uint32_t offset;
    uint32_t chunk;
    Bytes written;     // the chunk afterwards (0xEE: left as it was)
    uint32_t zero_fill;
  };
  // The zero fill is offset + chunk - 10, or 0 when that is negative. It is measured from the end
  // of the source, not from the start of the chunk: offset 12 with a chunk of 2 gives 4, more than
  // the chunk itself. Missing bytes are counted but not written, so a caller that needs real zeros
  // must clear the buffer first.
  const Case cases[] = {
      {8, 4, {9, 10, 0xEE, 0xEE}, 2},  // ends inside the chunk
      {6, 4, {7, 8, 9, 10}, 0},        // exactly fills it
      {0, 3, {1, 2, 3}, 0},
      {12, 2, {0xEE, 0xEE}, 4},        // past the end: nothing to copy
  };
  for (const Case& c : cases) {
    // Clears the count left by the previous case, so that a stale 2 can't be mistaken for this
    // case's result.
    std::memset(frame_head.data() + 6, 0, 4);
    Bytes chunk(c.chunk, 0xEE);
    EXPECT_EQ(helper_.PackPayloadData(chunk.data(), source.data(), 10, c.offset, c.chunk),
              chunk.data() + c.chunk);
    EXPECT_EQ(chunk, c.written) << c.offset;
    const Bytes fill = {static_cast<uint8_t>(c.zero_fill >> 24), static_cast<uint8_t>(c.zero_fill >> 16),
                        static_cast<uint8_t>(c.zero_fill >> 8), static_cast<uint8_t>(c.zero_fill)};
    EXPECT_EQ(Bytes(frame_head.begin() + 6, frame_head.begin() + 10), fill) << c.offset;
  }
  // Without a frame head written, there is no zero-fill field to write.
  UdtPackHelper fresh;
  Bytes chunk(4, 0xEE);
  EXPECT_EQ(fresh.PackPayloadData(chunk.data(), source.data(), 10, 8, 4), chunk.data() + 4);
  EXPECT_EQ(chunk, (Bytes{9, 10, 0xEE, 0xEE}));
}

}  // namespace
}  // namespace zvmorvik
