// Log blocks, their framing and the block reader, checked against bytes
// written from the block layout.
#include <gtest/gtest.h>
#include <time.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/logfile/zvc_auto_buffer.h"
#include "base/logfile/zvc_log_buffer.h"
#include "base/logfile/zvc_log_crypt.h"
#include "support/test_support.h"

namespace {

// Besides sizing the memory of most tests, this is the limit that the torn-cache cases compute
// their lengths from.
constexpr size_t kCacheSize = 153600;

// Gives the hour as 0 to 23 in local time, the form block headers store. A test that compares it
// with a stored hour can sample it before and after the write, since the hour may turn in between.
int LocalHour() {
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  return local.tm_hour;
}

// Each byte is widened to 32 bits before its shift, because a top byte of 0x80 or more shifted by
// 24 would not fit a signed int. The bytes 07 00 01 00 give 0x10007.
uint32_t LE32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Reads the sequence number of a header and the length prefix of a chunk, both low byte first.
uint16_t LE16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Raw-inflates `data` without expecting a stream end.
std::string RawInflate(const std::string& data) {
  z_stream zs{};
  // Negative window bits select raw deflate, so zlib expects neither a header nor a checksum
  // around the data.
  EXPECT_EQ(inflateInit2(&zs, -MAX_WBITS), Z_OK);
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char buf[8192];
  int rc = Z_OK;
  // A full output buffer may mean that more output is pending, so the loop goes round again even
  // with no input left. If nothing was pending, that extra call returns Z_BUF_ERROR and ends the
  // loop.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_SYNC_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
  } while (rc == Z_OK && (zs.avail_in > 0 || zs.avail_out == 0));
  // Z_BUF_ERROR only says that no progress was possible, which is normal here once the input is
  // used up. Z_STREAM_END fails the check, as blocks are expected to leave the deflate stream
  // open.
  EXPECT_TRUE(rc == Z_OK || rc == Z_BUF_ERROR) << rc;
  inflateEnd(&zs);
  return out;
}

// The chunk lengths in file order, and the chunk contents joined without their prefixes. Both are
// needed: sizes[0] tells how much of the data belongs to the first chunk.
struct Chunks {
  std::vector<size_t> sizes;
  std::string data;
};

// Splits a compressed payload into its chunks.
Chunks ReadChunks(const unsigned char* payload, size_t len) {
  Chunks c;
  size_t at = 0;
  // A chunk is a 2-byte length followed by that many bytes, so the walk needs at least 2 bytes to
  // go on. A single stray byte at the end leaves `at` short of `len` and fails the check below.
  while (at + 2 <= len) {
    const size_t n = LE16(payload + at);
    EXPECT_LE(n, ZVCLogBuffer::kMaxChunk);
    EXPECT_LE(at + 2 + n, len);
    c.sizes.push_back(n);
    c.data.append(reinterpret_cast<const char*>(payload + at + 2), n);
    at += 2 + n;
  }
  EXPECT_EQ(at, len);
  return c;
}

std::string FlushToString(ZVCLogBuffer& buffer) {
  ZVCAutoBuffer out(128);
  buffer.Flush(out);
  // An auto buffer that was never written to has a null Ptr(), and a std::string must not be built
  // from null. The empty literal stands in for it, so flushing an empty block gives "".
  return std::string(static_cast<const char*>(out.Ptr()) ? static_cast<const char*>(out.Ptr()) : "",
                     out.Length());
}

TEST(ZVCLogBufferTest, CompressedBlockHoldsOneChunkPerLine) {
  std::vector<char> memory(kCacheSize);
  ZVCLogBuffer buffer(memory.data(), memory.size(), true);
  const std::string lines[] = {"[I][first line of the block]\n", "[W][second line, a bit longer "
                               "than the first one]\n", "[E][third]\n"};
  for (const std::string& line : lines) ASSERT_TRUE(buffer.Write(line.data(), line.size()));

  const std::string block = FlushToString(buffer);
  // 14 bytes is the smallest block: a 13-byte header, no payload and the one-byte tail.
  ASSERT_GE(block.size(), 14u);
  const auto* b = reinterpret_cast<const unsigned char*>(block.data());
  // Byte 0 is the kind, 5 for compressed and 3 for plain. Bytes 1 and 2 hold the sequence number,
  // 3 and 4 the begin and end hours, and 5 to 8 the payload length.
  EXPECT_EQ(b[0], 5);
  EXPECT_NE(LE16(b + 1), 0);
  const uint32_t len = LE32(b + 5);
  EXPECT_EQ(LE32(b + 9), 0u);
  ASSERT_EQ(block.size(), 13 + len + 1);
  EXPECT_EQ(b[13 + len], 0);

  const Chunks chunks = ReadChunks(b + 13, len);
  ASSERT_EQ(chunks.sizes.size(), 3u);
  size_t sum = 0;
  // The length field counts the 2-byte prefixes as well as the deflate data, so chunks of 30 and
  // 40 bytes would make a length of 74.
  for (size_t n : chunks.sizes) sum += 2 + n;
  EXPECT_EQ(sum, len);
  EXPECT_EQ(RawInflate(chunks.data), lines[0] + lines[1] + lines[2]);
  // Every line ends on a byte boundary: its own chunks inflate on their own.
  EXPECT_EQ(RawInflate(chunks.data.substr(0, chunks.sizes[0])), lines[0]);

  // The memory is empty afterwards, and an empty block flushes nothing.
  EXPECT_EQ(buffer.GetData().Length(), 0u);
  // Checks the whole memory and not just the header, so no bytes of the flushed lines remain
  // behind the next block.
  EXPECT_TRUE(std::all_of(memory.begin(), memory.end(), [](char c) { return c == 0; }));
  EXPECT_EQ(FlushToString(buffer), "");
}

TEST(ZVCLogBufferTest, LargeIncompressibleLineSplitsIntoBoundedChunks) {
  std::vector<char> memory(kCacheSize);
  ZVCLogBuffer buffer(memory.data(), memory.size(), true);
  // The fixed seed makes every run use the same bytes. Random bytes do not compress, so the
  // deflate output is at least as large as the 16 KB line.
  std::mt19937 rng(7);
  std::string line(16 * 1024, '\0');
  for (char& c : line) c = static_cast<char>(rng());
  ASSERT_TRUE(buffer.Write(line.data(), line.size()));
  ASSERT_TRUE(buffer.Write("tail\n", 5));
  const std::string block = FlushToString(buffer);
  const auto* b = reinterpret_cast<const unsigned char*>(block.data());
  const Chunks chunks = ReadChunks(b + 13, LE32(b + 5));
  // More than 16,384 bytes need at least 5 chunks of up to 4,096, and the tail line adds one of
  // its own, which makes 6.
  EXPECT_GE(chunks.sizes.size(), 6u);  // > 16 KB of output in chunks of <= 4 KB
  EXPECT_EQ(RawInflate(chunks.data), line + "tail\n");
}

TEST(ZVCLogBufferTest, SequenceAdvancesPerCompressedBlockAndWraps) {
  std::vector<char> memory(4096);
  ZVCLogBuffer buffer(memory.data(), memory.size(), true);
  // Writes one line and flushes it, so each call uses up one block and returns the number found in
  // its header.
  auto seq_of_next_block = [&] {
    EXPECT_TRUE(buffer.Write("x\n", 2));
    const std::string block = FlushToString(buffer);
    return LE16(reinterpret_cast<const unsigned char*>(block.data()) + 1);
  };
  // The counter is shared by all buffers of the process, so the test takes whatever number comes
  // first as its base and checks the steps from there.
  const uint16_t k = seq_of_next_block();
  EXPECT_EQ(seq_of_next_block(), static_cast<uint16_t>(k + 1));

  // Plain blocks carry 0 and do not advance the counter.
  std::vector<char> plain_memory(4096);
  ZVCLogBuffer plain(plain_memory.data(), plain_memory.size(), false);
  ASSERT_TRUE(plain.Write("p", 1));
  // The header is read straight from the cache memory, because a plain flush hands out the text
  // without it.
  EXPECT_EQ(plain_memory[0], 3);
  EXPECT_EQ(LE16(reinterpret_cast<unsigned char*>(plain_memory.data()) + 1), 0);
  EXPECT_EQ(seq_of_next_block(), static_cast<uint16_t>(k + 2));

  // Run the counter up to 65,535: the next block takes 1, never 0.
  char header[13];
  uint16_t last = static_cast<uint16_t>(k + 2);
  // Each compressed SetHeaderInfo call takes the next number, which moves the counter on without
  // building a block. The header is scratch space, and the assertion ends the loop should a 0 ever
  // come up.
  while (last != 65535) {
    ZVCLogBuffer::s_log_crypt->SetHeaderInfo(header, true);
    last = LE16(reinterpret_cast<unsigned char*>(header) + 1);
    ASSERT_NE(last, 0);
  }
  EXPECT_EQ(seq_of_next_block(), 1);
  EXPECT_EQ(seq_of_next_block(), 2);
}

TEST(ZVCLogBufferTest, StaticPlainBlockOfTwentyBytes) {
  const char text[] = "twenty bytes of text";
  ASSERT_EQ(strlen(text), 20u);
  unsigned char out[64] = {};
  // The length goes in as the room available and comes back as the bytes written: 13 + 20 + 1 =
  // 34.
  size_t outlen = sizeof(out);
  const int hour_before = LocalHour();
  ASSERT_TRUE(ZVCLogBuffer::Write(text, 20, out, outlen));
  const int hour_after = LocalHour();
  ASSERT_EQ(outlen, 34u);
  const unsigned char hour = out[3];
  // The hour may turn while the block is being written, so either sample is accepted.
  EXPECT_TRUE(hour == hour_before || hour == hour_after);
  const char head[13] = {3, 0, 0, static_cast<char>(hour), static_cast<char>(hour), 20, 0, 0, 0, 0, 0, 0, 0};
  // The header holds zero bytes, so it is added with an explicit length; as a C string it would
  // stop after the first byte.
  const std::string expected = std::string(head, 13) + text + std::string(1, '\0');
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), outlen), expected);

  // 13 bytes would hold the header but neither payload nor tail, so the call is refused.
  size_t small = 13;
  EXPECT_FALSE(ZVCLogBuffer::Write(text, 20, out, small));
  size_t room = sizeof(out);
  EXPECT_FALSE(ZVCLogBuffer::Write(text, 0, out, room));
  EXPECT_FALSE(ZVCLogBuffer::Write(nullptr, 3, out, room));
  EXPECT_FALSE(ZVCLogBuffer::Write(text, 3, nullptr, room));
  size_t cut = 16;  // room for 2 payload bytes only
  ASSERT_TRUE(ZVCLogBuffer::Write(text, 20, out, cut));
  EXPECT_EQ(cut, 16u);
  EXPECT_EQ(LE32(out + 5), 2u);
}

TEST(ZVCLogBufferTest, PlainFlushHandsOutTextAndOneZero) {
  std::vector<char> memory(kCacheSize);
  ZVCLogBuffer buffer(memory.data(), memory.size(), false);
  ASSERT_TRUE(buffer.Write("one\n", 4));
  ASSERT_TRUE(buffer.Write("two\n", 4));
  EXPECT_EQ(LE32(reinterpret_cast<unsigned char*>(memory.data()) + 5), 8u);
  // Two lines of 4 bytes and the closing 0 make 9 bytes. The explicit length keeps that last 0 in
  // the expected string.
  EXPECT_EQ(FlushToString(buffer), std::string("one\ntwo\n\0", 9));
  EXPECT_FALSE(buffer.Write(nullptr, 1));
  EXPECT_FALSE(buffer.Write("x", 0));
}

// A plain line is stored whole or refused: a cut line would lose its end
// and its newline without a trace.
TEST(ZVCLogBufferTest, PlainLineThatDoesNotFitWholeIsRefused) {
  // 13 header + 16 guard bytes leave 35 bytes for text in 64.
  std::vector<char> memory(64);
  ZVCLogBuffer buffer(memory.data(), memory.size(), false);
  const std::string twenty = "twenty bytes line..\n";
  ASSERT_EQ(twenty.size(), 20u);
  ASSERT_TRUE(buffer.Write(twenty.data(), twenty.size()));
  EXPECT_FALSE(buffer.Write(twenty.data(), twenty.size()));  // 40 > 35
  // A refused write must leave the length field alone. It stays at 20, which is why the 15-byte
  // line below still fits: 20 + 15 = 35.
  EXPECT_EQ(LE32(reinterpret_cast<unsigned char*>(memory.data()) + 5), 20u);
  const std::string fifteen = "fifteen bytes.\n";
  ASSERT_TRUE(buffer.Write(fifteen.data(), fifteen.size()));  // exactly full
  EXPECT_FALSE(buffer.Write("x", 1));
  EXPECT_EQ(FlushToString(buffer), twenty + fifteen + std::string(1, '\0'));
}

// The memory a crashed process left behind.
std::vector<char> CacheWithHeader(char magic, uint32_t len, size_t size = kCacheSize) {
  // The vector starts zeroed, so the sequence number and the unused header bytes stay 0. `size`
  // must be at least 9 for the length field to be written in bounds.
  std::vector<char> memory(size);
  memory[0] = magic;
  memory[3] = 22;
  memory[4] = 22;
  for (int i = 0; i < 4; ++i) memory[5 + i] = static_cast<char>((len >> (8 * i)) & 0xFF);
  // The second condition stops at the end of the memory, so `len` may claim far more than there
  // is. With a size of 12 no payload is written at all.
  for (uint32_t i = 0; i < len && 13 + i < size; ++i) memory[13 + i] = 'a' + static_cast<char>(i % 26);
  return memory;
}

TEST(ZVCLogBufferTest, AdoptsLeftoverBlockOfItsOwnKind) {
  // The payload is plain letters and not real chunks. Adoption goes by the header alone and hands
  // the bytes on without inflating them.
  std::vector<char> memory = CacheWithHeader(5, 500);
  ZVCLogBuffer buffer(memory.data(), memory.size(), false);  // asked for plain
  // The kind found in the memory wins over the constructor argument, since the bytes already there
  // can only be read as what they are.
  EXPECT_TRUE(buffer.IsCompress());
  EXPECT_EQ(buffer.GetData().Length(), 513u);
  const std::string block = FlushToString(buffer);
  ASSERT_EQ(block.size(), 514u);  // the whole block, with its tail
  const auto* b = reinterpret_cast<const unsigned char*>(block.data());
  EXPECT_EQ(b[0], 5);
  EXPECT_EQ(b[3], 22);
  EXPECT_EQ(b[4], LocalHour());  // the end hour is the hour of recovery
  EXPECT_EQ(LE32(b + 5), 500u);
  EXPECT_EQ(b[513], 0);
  EXPECT_EQ(block.substr(13, 3), "abc");

  std::vector<char> plain = CacheWithHeader(3, 4);
  // The opposite mix: a plain block in a buffer asked to compress. It flushes as a plain one, so
  // only its text and one 0 come out.
  ZVCLogBuffer plain_buffer(plain.data(), plain.size(), true);
  EXPECT_FALSE(plain_buffer.IsCompress());
  EXPECT_EQ(FlushToString(plain_buffer), std::string("abcd\0", 5));
}

TEST(ZVCLogBufferTest, TornOrForeignCacheIsNotAdopted) {
  // A block is adopted only if header, payload and one tail byte fit the memory. The third case
  // needs 13 + 153,586 = 153,599 bytes and leaves exactly one for the tail; the second needs all
  // 153,600 and leaves none.
  struct Case {
    char magic;
    uint32_t len;
    size_t size;
    size_t adopted_length;
  } cases[] = {
      {5, 0xFFFFFFF0u, kCacheSize, 0},            // length far past the mapping
      {5, kCacheSize - 13, kCacheSize, 0},        // no room for the tail
      {3, kCacheSize - 14, kCacheSize, kCacheSize - 1},  // exactly fits
      {7, 10, kCacheSize, 0},                     // foreign magic
      {5, 10, 12, 0},                             // shorter than a header
  };
  for (const Case& c : cases) {
    // Adds the claimed length to any failure message, which tells the looped cases apart.
    SCOPED_TRACE(c.len);
    std::vector<char> memory = CacheWithHeader(c.magic, c.len, c.size);
    ZVCLogBuffer buffer(memory.data(), memory.size(), true);
    EXPECT_EQ(buffer.GetData().Length(), c.adopted_length);
    ZVCAutoBuffer out(128);
    buffer.Flush(out);
    // The adopted case is plain, so its flush drops the 13 header bytes and adds one 0: 153,599 -
    // 13 + 1 = 153,587. A memory that was not adopted flushes nothing.
    EXPECT_EQ(out.Length(), c.adopted_length == 0 ? 0 : c.adopted_length - 13 + 1);
  }
}

TEST(ZVCLogCryptTest, HeaderFieldsAndFix) {
  ZVCLogCrypt crypt;
  char header[13] = {};
  crypt.SetHeaderInfo(header, false);
  EXPECT_EQ(crypt.GetLogLen(header, 13), 0u);
  // UpdateLogLen adds to the stored length and does not replace it: 0 + 7 + 0x10000 = 0x10007.
  crypt.UpdateLogLen(header, 7);
  crypt.UpdateLogLen(header, 0x10000);
  EXPECT_EQ(crypt.GetLogLen(header, 13), 0x10007u);
  // 12 bytes cannot hold a header, so the length reads as 0 although the field itself is set.
  EXPECT_EQ(crypt.GetLogLen(header, 12), 0u);
  int begin = -1, end = -1;
  ASSERT_TRUE(crypt.GetLogHour(header, 13, begin, end));
  EXPECT_EQ(begin, end);
  header[4] = 9;
  crypt.UpdateLogHour(header);
  ASSERT_TRUE(crypt.GetLogHour(header, 13, begin, end));
  // The current hour replaces the 9, but it may itself be 9, so only its range can be checked.
  EXPECT_GE(end, 0);
  EXPECT_LE(end, 23);

  bool compress = true;
  uint32_t loglen = 0;
  ASSERT_TRUE(crypt.Fix(header, 13, compress, loglen));
  EXPECT_FALSE(compress);
  EXPECT_EQ(loglen, 0x10007u);
  // 4 is neither the plain nor the compressed kind, so every reader of the header turns it down.
  header[0] = 4;
  EXPECT_FALSE(crypt.Fix(header, 13, compress, loglen));
  EXPECT_FALSE(crypt.GetLogHour(header, 13, begin, end));
  EXPECT_EQ(crypt.GetLogLen(header, 13), 0u);
  crypt.UpdateLogLen(header, 3);  // a wrong magic counts as length 0
  // Read from the raw bytes, because GetLogLen answers 0 for this kind whatever the field holds.
  // The old 0x10007 is dropped, so the sum is 0 + 3.
  EXPECT_EQ(LE32(reinterpret_cast<unsigned char*>(header) + 5), 3u);

  char out[8];
  // Only 4 bytes of room for 6 of input: the output is cut to the room, and the length reports
  // what was stored.
  size_t outlen = 4;
  crypt.CryptAsyncLog("abcdef", 6, out, outlen);
  EXPECT_EQ(outlen, 4u);
  EXPECT_EQ(std::string(out, 4), "abcd");
}

// A block with the given hours and payload, as the file holds it.
std::string Block(int begin_hour, int end_hour, const std::string& payload, char tail = 0) {
  // Builds a plain block with sequence number 0. A `tail` other than 0 gives a block that readers
  // must turn down. "eight" makes 13 + 5 + 1 = 19 bytes.
  std::string b(13, '\0');
  b[0] = 3;
  b[3] = static_cast<char>(begin_hour);
  b[4] = static_cast<char>(end_hour);
  const uint32_t len = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) b[5 + i] = static_cast<char>((len >> (8 * i)) & 0xFF);
  return b + payload + std::string(1, tail);
}

TEST(ZVCLogCryptTest, PeriodReaderFindsBlocksOfTheHours) {
  kivo::test::TempDir tmp;
  const std::string b8 = Block(8, 8, "eight");
  const std::string b9 = Block(9, 10, "nine to ten");
  const std::string junk = Block(9, 9, "bad tail", 'x');  // not a block: skipped
  const std::string b11 = Block(11, 11, "eleven");
  const std::string b12 = Block(12, 13, "twelve");
  const std::string file = b8 + junk + b9 + b11 + b12;
  const std::string path = tmp.file("Morvik_C_20210713.kelm");
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // read.
  std::ofstream(path, std::ios::binary) << file;

  unsigned long begin = 0, end = 0;
  std::string err;
  ASSERT_TRUE(ZVCLogBuffer::GetPeriodLogs(path.c_str(), 9, 11, begin, end, err)) << err;
  // The junk block claims hour 9 and would match if its tail were ignored. The range therefore
  // starts at 19 + 22 = 41 and not at 19.
  EXPECT_EQ(begin, b8.size() + junk.size());
  // The end hour is exclusive: the block of hour 11 stays out, and the range ends at 41 + 25 = 66.
  EXPECT_EQ(end, b8.size() + junk.size() + b9.size());

  ASSERT_TRUE(ZVCLogBuffer::GetPeriodLogs(path.c_str(), 12, 20, begin, end, err)) << err;
  EXPECT_EQ(begin, file.size() - b12.size());
  EXPECT_EQ(end, file.size());

  err.clear();
  EXPECT_FALSE(ZVCLogBuffer::GetPeriodLogs(path.c_str(), 20, 23, begin, end, err));
  EXPECT_NE(err.find("begintpos:0, endpos:0, filesize:"), std::string::npos) << err;

  err.clear();
  // An empty hour range and a null path are refused before anything is reported, so the error text
  // stays empty. A file that cannot be opened does set it.
  EXPECT_FALSE(ZVCLogBuffer::GetPeriodLogs(path.c_str(), 11, 11, begin, end, err));
  EXPECT_FALSE(ZVCLogBuffer::GetPeriodLogs(nullptr, 1, 2, begin, end, err));
  EXPECT_TRUE(err.empty());
  EXPECT_FALSE(ZVCLogBuffer::GetPeriodLogs(tmp.file("none").c_str(), 1, 2, begin, end, err));
  EXPECT_EQ(err.rfind("open file fail:", 0), 0u) << err;
}

TEST(ZVCAutoBufferTest, GrowsInUnitsAndKeepsPositionsInRange) {
  ZVCAutoBuffer buf(128);
  // Nothing is allocated until the first write; after that the capacity grows in multiples of 128.
  EXPECT_EQ(buf.Capacity(), 0u);
  EXPECT_EQ(buf.Ptr(), nullptr);
  buf.Write("hello", 5);
  EXPECT_EQ(buf.Capacity(), 128u);
  EXPECT_EQ(buf.Length(), 5u);
  EXPECT_EQ(buf.Pos(), 5);
  // Writes relative to the start or the end leave the current position alone, so it is still 5
  // after both.
  buf.Write(ZVCAutoBuffer::ESeekStart, "J", 1);
  buf.Write(ZVCAutoBuffer::ESeekEnd, "!", 1);
  EXPECT_EQ(buf.Pos(), 5);
  EXPECT_EQ(std::string(static_cast<char*>(buf.Ptr()), buf.Length()), "Jello!");

  // A position passed as a plain variable is moved past the written byte. Writing at 200 makes the
  // length 201, which rounds up to two units of 128.
  int64_t pos = 200;
  buf.Write(pos, "z", 1);
  EXPECT_EQ(pos, 201);
  EXPECT_EQ(buf.Length(), 201u);
  EXPECT_EQ(buf.Capacity(), 256u);
  EXPECT_EQ(static_cast<char*>(buf.Ptr())[100], 0);  // grown bytes are zero
  // A const position picks the overload that cannot move it. The byte lands at index 1 and turns
  // "Jello!" into "JEllo!".
  const int64_t fixed = 1;
  buf.Write(fixed, "E", 1);
  EXPECT_EQ(fixed, 1);

  // Seeks past either end are clamped, here to 0 and then to the length of 201.
  buf.Seek(-1000, ZVCAutoBuffer::ESeekCur);
  EXPECT_EQ(buf.Pos(), 0);
  buf.Seek(1000, ZVCAutoBuffer::ESeekStart);
  EXPECT_EQ(buf.Pos(), 201);
  buf.Seek(-201, ZVCAutoBuffer::ESeekEnd);
  char out[8] = {};
  EXPECT_EQ(buf.Read(out, 3), 3u);
  EXPECT_EQ(std::string(out, 3), "JEl");
  EXPECT_EQ(buf.Pos(), 3);
  // Only the bytes at 199 and 200 are left, so a read of 8 returns 2 and moves the position to
  // 201.
  int64_t rpos = 199;
  EXPECT_EQ(buf.Read(rpos, out, 8), 2u);
  EXPECT_EQ(rpos, 201);

  ZVCAutoBuffer to(16);
  // Reads on from position 3, where the earlier read stopped, and so takes "lo" out of "JEllo!".
  EXPECT_EQ(buf.Read(to, 2), 2u);
  EXPECT_EQ(std::string(static_cast<char*>(to.Ptr()), to.Length()), "lo");

  // Sets position 0 and length 6, which cuts off the zeros and the "z". Move(2) then shifts the
  // text up behind two zero bytes and takes the position along.
  buf.Length(0, 6);
  buf.Move(2);
  EXPECT_EQ(buf.Length(), 8u);
  EXPECT_EQ(buf.Pos(), 2);
  EXPECT_EQ(std::string(static_cast<char*>(buf.Ptr()), 8), std::string("\0\0JEllo!", 8));
  // A negative move drops bytes from the front: 5 of the 8 go and "lo!" remains. The position
  // would become 2 - 5 and stops at 0.
  buf.Move(-5);
  EXPECT_EQ(std::string(static_cast<char*>(buf.Ptr()), buf.Length()), "lo!");
  EXPECT_EQ(buf.Pos(), 0);
  buf.Move(-100);
  EXPECT_EQ(buf.Length(), 0u);

  buf.Write("abc", 3);
  size_t len = 0;
  // Detach passes ownership of the memory to the caller, who must release it with free(). The
  // buffer is left as if newly made.
  void* mem = buf.Detach(&len);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(buf.Ptr(), nullptr);
  EXPECT_EQ(buf.Capacity(), 0u);
  free(mem);
}

}  // namespace
