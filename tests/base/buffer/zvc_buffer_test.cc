// Big-endian reader/writer: byte fixtures, short reads, growth, and writers
// over caller memory that must never reallocate it.
#include "base/buffer/zvc_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Exercises a byte buffer that stores integers high byte first, by writing or attaching bytes and
// comparing what is still unread. Unread copies the range from getBuffer() over size() bytes, so a
// test sees just the bytes that no read has consumed, whichever storage backs them. The tests go
// from round trips and short reads to growth of owned storage, then to writers and readers over
// caller memory, and end with copy, move, self-overlapping writes and assign. Each test builds its
// own buffers, so they can run in any order.
std::vector<uint8_t> Unread(const ZVCBuffer& b) {
  return {b.getBuffer(), b.getBuffer() + b.size()};
}

TEST(ZVCBuffer, WritesBigEndianAndReadsBack) {
  ZVCBuffer w;
  EXPECT_TRUE(w.writeUint16(0x1234));
  EXPECT_TRUE(w.writeUint32(0xA1B2C3D4));
  EXPECT_EQ(std::vector<uint8_t>({0x12, 0x34, 0xA1, 0xB2, 0xC3, 0xD4}), Unread(w));

  ZVCBuffer r;
  // The reader looks straight into w's storage, so w must outlive r and must not grow while r is
  // in use.
  r.initReader(w.getBuffer(), w.size());
  EXPECT_EQ(0x1234, r.readUint16());
  EXPECT_EQ(0xA1B2C3D4u, r.readUint32());
  // The reads took 2 + 4 = 6 bytes, so nothing is left and the result is 0. A stored zero looks
  // the same, which is why size() has to be checked as well.
  EXPECT_EQ(0, r.readUint8());
  EXPECT_EQ(0u, r.size());
}

TEST(ZVCBuffer, AllWidthsMatchTheirFixture) {
  ZVCBuffer w;
  w.writeUint8(0x7B);
  w.writeUint64(0x0102030405060708ull);
  w.writeBytes("\xEE\xFF", 2);
  w.writeBytes(nullptr, 5);  // nothing
  EXPECT_EQ(std::vector<uint8_t>({0x7B, 1, 2, 3, 4, 5, 6, 7, 8, 0xEE, 0xFF}), Unread(w));
  // Reads take from the front of the same buffer that writes append to, so no switch from writing
  // to reading is needed.
  EXPECT_EQ(0x7B, w.readUint8());
  EXPECT_EQ(0x0102030405060708ull, w.readUint64());

  uint8_t out[8];
  ZVCBuffer::uint32_to_bytes(0xDEADBEEF, out);
  // Four of the eight bytes in out are set at this point; the rest are uninitialized, so the
  // comparison stops at out + 4.
  EXPECT_EQ(std::vector<uint8_t>({0xDE, 0xAD, 0xBE, 0xEF}), std::vector<uint8_t>(out, out + 4));
  EXPECT_EQ(0xDEADBEEFu, ZVCBuffer::bytes_to_uint32(out));
  ZVCBuffer::uint16_to_bytes(0xBEEF, out);
  EXPECT_EQ(0xBEEF, ZVCBuffer::bytes_to_uint16(out));
  ZVCBuffer::uint64_to_bytes(0x8877665544332211ull, out);
  // The round trip below would also pass if both directions used the wrong byte order. Looking at
  // the first byte rules that out.
  EXPECT_EQ(0x88, out[0]);
  EXPECT_EQ(0x8877665544332211ull, ZVCBuffer::bytes_to_uint64(out));
}

TEST(ZVCBuffer, ShortReadsReturnZeroAndConsumeNothing) {
  const uint8_t three[] = {9, 8, 7};
  ZVCBuffer r;
  r.initReader(three, 3);
  // Three bytes fill neither a 4-byte nor an 8-byte read. Both must leave the position alone, or
  // the 16-bit read below would not start at the 9.
  EXPECT_EQ(0u, r.readUint32());
  EXPECT_EQ(0u, r.readUint64());
  EXPECT_EQ(3u, r.size());
  EXPECT_EQ(0x0908, r.readUint16());
  // One byte, the 7, is left. It is not returned as half a value and stays available for
  // readUint8.
  EXPECT_EQ(0, r.readUint16());
  EXPECT_EQ(1u, r.size());
  EXPECT_EQ(7, r.readUint8());
}

TEST(ZVCBuffer, ReadBytesReturnsWhatIsLeft) {
  const uint8_t four[] = {1, 2, 3, 4};
  ZVCBuffer r(four, 4);
  // Asking for more than is left is not an error here, unlike for the integer reads: the 4
  // remaining bytes come back in a new buffer that the caller owns.
  std::unique_ptr<ZVCBuffer> got = r.readBytes(10);
  EXPECT_EQ(std::vector<uint8_t>({1, 2, 3, 4}), Unread(*got));
  EXPECT_EQ(0u, r.size());

  ZVCBuffer r2(four, 4);
  ZVCBuffer target;
  // This overload fills the caller's buffer and returns a reference to that same object.
  EXPECT_EQ(&target, &r2.readBytes(3, target));
  EXPECT_EQ(std::vector<uint8_t>({1, 2, 3}), Unread(target));
  EXPECT_EQ(std::vector<uint8_t>({4}), Unread(r2));
}

TEST(ZVCBuffer, NextSkipsAtMostTheUnreadBytes) {
  const uint8_t four[] = {1, 2, 3, 4};
  ZVCBuffer r;
  r.initReader(four, 4);
  r.next(1);
  EXPECT_EQ(std::vector<uint8_t>({2, 3, 4}), Unread(r));
  r.next(100);
  EXPECT_EQ(0u, r.size());
  // The position stops at the end of the array, not at 1 + 100. The address also shows that
  // initReader works on the caller's bytes without copying them.
  EXPECT_EQ(four + 4, r.getBuffer());
  EXPECT_EQ(0, r.readUint8());
}

TEST(ZVCBuffer, OwnedStorageGrowsToTwiceTheNeedEvenWhenItWouldFillExactly) {
  ZVCBuffer b(3);  // 4 bytes of storage
  EXPECT_EQ(4u, b.cap());
  b.writeUint16(0xAAAA);
  b.readUint8();  // position 1, one unread byte
  const uint8_t* before = b.getBuffer();
  EXPECT_TRUE(b.writeUint16(0xBBCC));  // 3 unread would fill 4 - 1 exactly: grows to 6
  // Growth moves the unread bytes to another block, so a pointer from getBuffer() must be fetched
  // again after a write.
  EXPECT_NE(before, b.getBuffer());
  EXPECT_EQ(std::vector<uint8_t>({0xAA, 0xBB, 0xCC}), Unread(b));
  EXPECT_EQ(3u, b.cap());  // 6 - 0 - 3
  EXPECT_FALSE(b.failed());
}

TEST(ZVCBuffer, WriterOverCallerMemoryFailsInsteadOfReallocating) {
  // Two more bytes than the writer is told about: they stay zero unless it runs past its 6.
  uint8_t memory[8] = {};
  ZVCBuffer w;
  w.initWriter(memory, 6);
  EXPECT_TRUE(w.writeUint16(0x1234));
  // Borrowed memory may be filled to the last byte, while owned storage already grows at an exact
  // fit.
  EXPECT_TRUE(w.writeUint32(0xA1B2C3D4));  // fills the caller's 6 bytes exactly
  EXPECT_EQ(memory, w.getBuffer());
  EXPECT_FALSE(w.failed());
  EXPECT_FALSE(w.writeUint8(0xFF));
  EXPECT_TRUE(w.failed());
  EXPECT_EQ(memory, w.getBuffer());  // still the caller's memory
  EXPECT_EQ(6u, w.size());
  EXPECT_EQ(0, memory[6]);  // nothing written past the given room
  const uint8_t expect[] = {0x12, 0x34, 0xA1, 0xB2, 0xC3, 0xD4};
  EXPECT_EQ(0, memcmp(expect, memory, 6));
}

TEST(ZVCBuffer, OversizedBorrowedWritesWriteNothing) {
  // A nonzero fill makes a partial write visible, for example the leading 0 of a 64-bit 1.
  uint8_t memory[4] = {0x55, 0x55, 0x55, 0x55};
  struct Case {
    const char* name;
    bool (*write)(ZVCBuffer&);
  };
  const Case cases[] = {
      {"uint64", [](ZVCBuffer& b) { return b.writeUint64(1); }},
      {"bytes", [](ZVCBuffer& b) { return b.writeBytes("12345", 5); }},
      {"skip", [](ZVCBuffer& b) { return b.writeSkip(5); }},
  };
  for (const Case& c : cases) {
    // A fresh writer for each case, so that failed() cannot be left over from the case before.
    ZVCBuffer w;
    w.initWriter(memory, 4);
    EXPECT_FALSE(c.write(w)) << c.name;
    EXPECT_TRUE(w.failed()) << c.name;
    EXPECT_EQ(0u, w.size()) << c.name;
    EXPECT_EQ(0x55, memory[0]) << c.name;
  }
}

TEST(ZVCBuffer, ReaderOverCallerMemoryNeverWritesIntoIt) {
  uint8_t memory[2] = {1, 2};
  ZVCBuffer r;
  r.initReader(memory, 2);
  // This uses up the first byte. The write that follows must neither reuse that space nor
  // overwrite the unread 2.
  r.readUint8();
  EXPECT_FALSE(r.writeUint8(9));
  EXPECT_EQ(2, memory[1]);
  EXPECT_EQ(std::vector<uint8_t>({2}), Unread(r));
}

TEST(ZVCBuffer, WriteSkipReservesBytesToFillLater) {
  uint8_t memory[16] = {};
  ZVCBuffer w;
  w.initWriter(memory, sizeof memory);
  w.writeUint8(0x7B);
  EXPECT_TRUE(w.writeSkip(4));
  w.writeUint8(0x7D);
  // The gap starts after the one marker byte, at memory + 1. Filling it through the array works
  // because the writer uses the caller's memory directly.
  ZVCBuffer::uint32_to_bytes(6, memory + 1);
  EXPECT_EQ(std::vector<uint8_t>({0x7B, 0, 0, 0, 6, 0x7D}), Unread(w));
}

TEST(ZVCBuffer, CopyTakesTheUnreadBytesIntoOwnedStorage) {
  const uint8_t bytes[] = {1, 2, 3};
  ZVCBuffer r;
  r.initReader(bytes, 3);
  r.readUint8();
  ZVCBuffer copy(r);
  EXPECT_EQ(std::vector<uint8_t>({2, 3}), Unread(copy));
  // Had the copy shared the reader's pointer, the write below would be refused as it is for any
  // reader over caller memory.
  EXPECT_NE(bytes + 1, copy.getBuffer());
  EXPECT_TRUE(copy.writeUint8(4));  // owned: grows
  EXPECT_EQ(std::vector<uint8_t>({2, 3, 4}), Unread(copy));

  ZVCBuffer assigned;
  assigned = copy;
  EXPECT_EQ(std::vector<uint8_t>({2, 3, 4}), Unread(assigned));
  assigned = assigned;  // self-assignment keeps the bytes
  EXPECT_EQ(std::vector<uint8_t>({2, 3, 4}), Unread(assigned));
}

TEST(ZVCBuffer, MoveKeepsTheUnreadBytesAndLeavesTheSourceEmpty) {
  ZVCBuffer a;
  a.writeUint32(0x01020304);
  a.readUint16();
  ZVCBuffer b(std::move(a));
  EXPECT_EQ(std::vector<uint8_t>({3, 4}), Unread(b));
  EXPECT_EQ(0u, a.size());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(nullptr, a.getBuffer());

  uint8_t memory[4] = {};
  ZVCBuffer w;
  w.initWriter(memory, 4);
  ZVCBuffer moved;
  // The move carries over the borrowed state along with the pointer, so the target keeps the limit
  // of 4 bytes.
  moved = std::move(w);
  EXPECT_TRUE(moved.writeUint32(7));
  EXPECT_FALSE(moved.writeUint8(1));  // still borrowed: no growth
  // Written high byte first, 7 becomes 0, 0, 0, 7, so the last byte of the array shows that the
  // moved writer still writes there.
  EXPECT_EQ(7, memory[3]);
}

// Writing the buffer's own bytes back into it: when the write makes the
// storage grow, the source must not be read from the freed block
// (AddressSanitizer reports a use-after-free without the copy).
TEST(ZVCBuffer, WriteBytesOfItsOwnStorageWhileGrowing) {
  struct Case {
    uint32_t capacity;
    uint32_t offset;  // of the source inside the unread bytes
    uint32_t length;
  };
  for (const Case c : {Case{8, 0, 8}, Case{8, 2, 5}, Case{15, 0, 15}, Case{64, 10, 40}}) {
    SCOPED_TRACE(testing::Message() << c.capacity << "/" << c.offset << "/" << c.length);
    ZVCBuffer b(c.capacity);
    std::vector<uint8_t> expected;
    for (uint32_t i = 0; i < c.capacity; ++i) {
      // Gives 1, 8, 15 and so on. The values do not repeat within 64 steps, so a copy from a wrong
      // offset shows up.
      b.writeUint8(static_cast<uint8_t>(i * 7 + 1));
      expected.push_back(static_cast<uint8_t>(i * 7 + 1));
    }
    // Taken after the fill, so a changed address can only come from the write of the buffer's own
    // bytes.
    const uint8_t* before = b.getBuffer();
    ASSERT_TRUE(b.writeBytes(b.getBuffer() + c.offset, c.length));
    EXPECT_NE(before, b.getBuffer());  // it did grow
    expected.insert(expected.end(), expected.begin() + c.offset,
                    expected.begin() + c.offset + c.length);
    EXPECT_EQ(expected, Unread(b));
  }
  // Without growth the overlapping write still copies the right bytes.
  ZVCBuffer roomy(32);
  roomy.writeUint32(0x01020304);
  ASSERT_TRUE(roomy.writeBytes(roomy.getBuffer() + 1, 3));
  EXPECT_EQ(std::vector<uint8_t>({1, 2, 3, 4, 2, 3, 4}), Unread(roomy));
}

TEST(ZVCBuffer, AssignCopiesAndTerminates) {
  ZVCBuffer b;
  b.assign("abc", 3);
  EXPECT_EQ(3u, b.size());
  // Index 3 lies past the 3 bytes that size() counts: the terminator is stored but is not part of
  // the content.
  EXPECT_EQ(0, b.getBuffer()[3]);
  b.assign(b.getBuffer() + 1, 2);  // from its own bytes
  EXPECT_EQ(std::vector<uint8_t>({'b', 'c'}), Unread(b));
  // A null source empties the buffer whatever the length says, whereas writeBytes with null leaves
  // the content as it was.
  b.assign(nullptr, 4);
  EXPECT_EQ(0u, b.size());
  EXPECT_EQ(nullptr, b.getBuffer());
}

}  // namespace
