/*
 * Frames log blocks as a 13-byte header, a payload and a one-byte end mark, and finds such frames
 * again in a file. For a buffered block, SetHeaderInfo comes first, UpdateLogLen follows each
 * stored line, and UpdateLogHour and SetTailerInfo finish it at flush; CryptSyncLog builds a whole
 * frame in one call. Payload bytes are copied unchanged. GetPeriodLogs walks the frames of a log
 * file to turn a span of hours into a byte range.
 */
#include "base/logfile/zvc_log_crypt.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>

namespace {

// Byte 0 is the magic, 1-2 the sequence, 3 the begin hour, 4 the end hour, 5-8 the payload length
// and 9-12 zero; numbers are little-endian.
constexpr size_t kHeaderLen = 13;
constexpr size_t kTailLen = 1;

// The process-wide sequence of compressed blocks.
uint16_t g_block_seq = 0;

int CurrentLocalHour() {
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  return local.tm_hour;
}

void PutLE16(char* at, uint16_t v) {
  at[0] = static_cast<char>(v & 0xFF);
  at[1] = static_cast<char>(v >> 8);
}

void PutLE32(char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t GetLE32(const char* at) {
  uint32_t v = 0;
  // Going through unsigned char stops a byte of 0x80 or more from sign-extending over the higher
  // bytes.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(at[i])) << (8 * i);
  return v;
}

bool IsMagic(char c) {
  return c == ZVCLogCrypt::kMagicCompressStart || c == ZVCLogCrypt::kMagicSyncStart;
}

// Wraps from 65535 to 1, because plain blocks carry 0. The counter has no lock of its own;
// ZVCLogBuffer reaches it under the appender's buffer mutex.
uint16_t NextSeq() {
  ++g_block_seq;
  if (g_block_seq == 0) g_block_seq = 1;
  return g_block_seq;
}

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

}  // namespace

void ZVCLogCrypt::SetHeaderInfo(char* header, bool compress) {
  header[0] = compress ? kMagicCompressStart : kMagicSyncStart;
  PutLE16(header + 1, compress ? NextSeq() : 0);
  const char hour = static_cast<char>(CurrentLocalHour());
  // Both hours start equal; UpdateLogHour later moves the end hour alone.
  header[3] = hour;
  header[4] = hour;
  PutLE32(header + 5, 0);
  PutLE32(header + 9, 0);
}

void ZVCLogCrypt::SetTailerInfo(char* at) { at[0] = kMagicEnd; }

// Returns 0 for an unknown header as well as for an empty block, and ZVCLogBuffer::Flush writes
// nothing in either case.
uint32_t ZVCLogCrypt::GetLogLen(const char* data, size_t len) {
  if (data == nullptr || len < kHeaderLen || !IsMagic(data[0])) return 0;
  return GetLE32(data + 5);
}

// Called after the payload bytes are in place, so the header's length covers stored data when a
// leftover block is adopted. An unknown magic counts from 0.
void ZVCLogCrypt::UpdateLogLen(char* header, uint32_t add) {
  const uint32_t current = IsMagic(header[0]) ? GetLE32(header + 5) : 0;
  PutLE32(header + 5, current + add);
}

bool ZVCLogCrypt::GetLogHour(const char* data, size_t len, int& begin_hour, int& end_hour) {
  if (data == nullptr || len < kHeaderLen || !IsMagic(data[0])) return false;
  begin_hour = static_cast<signed char>(data[3]);
  end_hour = static_cast<signed char>(data[4]);
  return true;
}

void ZVCLogCrypt::UpdateLogHour(char* header) {
  header[4] = static_cast<char>(CurrentLocalHour());
}

void ZVCLogCrypt::CryptSyncLog(const char* in, size_t len, char* out, size_t& outlen) {
  // outlen holds the room on entry and must be at least 14, or the subtraction wraps. A room of
  // 100 takes at most 86 payload bytes; 5 bytes of input give an outlen of 19.
  const size_t n = std::min(len, outlen - kHeaderLen - kTailLen);
  memcpy(out + kHeaderLen, in, n);
  out[kHeaderLen + n] = kMagicEnd;
  out[0] = kMagicSyncStart;
  PutLE16(out + 1, 0);
  const char hour = static_cast<char>(CurrentLocalHour());
  out[3] = hour;
  out[4] = hour;
  PutLE32(out + 5, static_cast<uint32_t>(n));
  outlen = n + kHeaderLen + kTailLen;
}

void ZVCLogCrypt::CryptAsyncLog(const char* in, size_t len, char* out, size_t& outlen) {
  const size_t n = std::min(len, outlen);
  memcpy(out, in, n);
  outlen = n;
}

// Checks just the size and the magic and changes no data. loglen is not compared with len, so the
// caller must check that the block fits, as the ZVCLogBuffer constructor does.
bool ZVCLogCrypt::Fix(char* data, size_t len, bool& compress, uint32_t& loglen) {
  if (data == nullptr || len < kHeaderLen || !IsMagic(data[0])) return false;
  compress = data[0] == kMagicCompressStart;
  loglen = GetLE32(data + 5);
  return true;
}

bool ZVCLogCrypt::GetPeriodLogs(const char* path, int begin_hour, int end_hour,
                                unsigned long& begin_pos, unsigned long& end_pos,
                                std::string& err_msg) {
  // This exit leaves err_msg and both positions untouched; later failures append to err_msg.
  if (path == nullptr || end_hour <= begin_hour) return false;
  FILE* file = fopen(path, "rb");
  if (file == nullptr) {
    err_msg += Printf("open file fail:%s", strerror(errno));
    return false;
  }
  if (fseek(file, 0, SEEK_END) != 0) {
    err_msg += Printf("fseek(file, 0, SEEK_END):%s", strerror(errno));
    fclose(file);
    return false;
  }
  const long file_size = ftell(file);
  if (file_size < 0 || fseek(file, 0, SEEK_SET) != 0) {
    err_msg += Printf("fseek(file, 0, SEEK_SET) error:%s", strerror(errno));
    fclose(file);
    return false;
  }
  begin_pos = 0;
  end_pos = 0;

  std::string stop_text;
  const unsigned long size = static_cast<unsigned long>(file_size);
  unsigned long pos = 0;
  // -1 lies below every real hour, so a first block already past end_hour still triggers the
  // closing test below, with prev_end at 0.
  int prev_end_hour = -1;
  unsigned long prev_end = 0;
  bool taken = false;
  while (true) {
    // Also the normal way out at the end of the file; stop_text is reported only if the range
    // turns out empty.
    if (pos + kHeaderLen + kTailLen > size) {
      stop_text =
          "ftell(file) + __GetHeaderLen() + sizeof(kMagicEnd)) > file_size error";
      break;
    }
    const long before_len = static_cast<long>(pos);
    char header[kHeaderLen];
    if (fseek(file, before_len, SEEK_SET) != 0) {
      stop_text = Printf("fseek(file, before_len+1, SEEK_SET) err:%s, before_len:%ld.",
                         strerror(errno), before_len);
      break;
    }
    if (fread(header, 1, kHeaderLen, file) != kHeaderLen) {
      stop_text = Printf("fread(buff.Ptr(), 1, __GetHeaderLen(), file) error:%s, before_len:%ld.",
                         strerror(errno), before_len);
      break;
    }
    // Bytes outside a frame, such as the headerless plain payload Flush writes, are passed one at
    // a time until a magic byte appears.
    if (!IsMagic(header[0])) {
      ++pos;
      continue;
    }
    const uint32_t len = GetLE32(header + 5);
    // A magic value can occur by chance inside text. A length that overruns the file, or a missing
    // end mark below, rejects the match, and the scan resumes one byte later.
    if (pos + kHeaderLen + len + kTailLen > size) {
      ++pos;
      continue;
    }
    if (fseek(file, static_cast<long>(len), SEEK_CUR) != 0) {
      stop_text = Printf("fseek(file, len, SEEK_CUR):%s, before_len:%ld, len:%u.",
                         strerror(errno), before_len, len);
      break;
    }
    char end = 0;
    if (fread(&end, 1, 1, file) != 1) {
      stop_text = Printf("fread(&end, 1, 1, file) err:%s, before_len:%ld, len:%u.",
                         strerror(errno), before_len, len);
      break;
    }
    if (end != kMagicEnd) {
      ++pos;
      continue;
    }
    const int h0 = static_cast<signed char>(header[3]);
    const int h1 = static_cast<signed char>(header[4]);
    // A block running past midnight has the smaller hour at its end: 23 to 0 gives 0.
    const int low = std::min(h0, h1);
    const unsigned long after = pos + kHeaderLen + len + kTailLen;
    if (!taken) {
      // The range opens at the first block ending at or after begin_hour. For 9 to 11, a block of
      // hour 8 is skipped but remembered as the previous one.
      if (h1 < begin_hour) {
        prev_end_hour = h1;
        prev_end = after;
        pos = after;
        continue;
      }
      taken = true;
      begin_pos = pos;
    }
    // A block straddling end_hour is kept whole: for 9 to 11, one from 10 to 11 ends the range
    // after itself. If hour 9 is followed directly by hour 12, the next test ends it after the
    // hour 9 block instead.
    if (h1 >= end_hour && low < end_hour) end_pos = after;
    if (prev_end_hour < end_hour && low >= end_hour) end_pos = prev_end;
    prev_end_hour = h1;
    prev_end = after;
    pos = after;
  }
  // No block reached end_hour, so the range runs to the end of the file, including bytes after the
  // last frame.
  if (taken && prev_end_hour < end_hour) end_pos = size;
  fclose(file);
  // Blocks of hours 8 and 12 alone fail a request for 9 to 11: the range opens at the second and
  // closes at the end of the first, so it is empty.
  if (end_pos > begin_pos) return true;
  err_msg += stop_text;
  err_msg += Printf("begintpos:%lu, endpos:%lu, filesize:%ld.", begin_pos, end_pos, file_size);
  return false;
}
