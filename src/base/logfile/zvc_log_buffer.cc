#include "base/logfile/zvc_log_buffer.h"

#include <string.h>

#include "base/logfile/zvc_auto_buffer.h"
#include "base/logfile/zvc_log_crypt.h"

namespace {

// ZVCPtrBuffer keeps the last 16 bytes of its memory unused; so does the
// compressed path, so both kinds of block leave the same room.
constexpr size_t kGuardBytes = 16;
// Bytes a sync flush may add beyond deflateBound (an empty stored block and
// the bits pending from the previous line).
constexpr size_t kFlushSlack = 16;

// The bytes of a block's memory that lines may fill.
size_t UsableLength(size_t max_length) {
  return max_length > kGuardBytes ? max_length - kGuardBytes : 0;
}

}  // namespace

ZVCLogCrypt* const ZVCLogBuffer::s_log_crypt = new ZVCLogCrypt();

ZVCLogBuffer::ZVCLogBuffer(void* memory, size_t size, bool compress)
    : is_compress_(compress) {
  memset(&cstream_, 0, sizeof(cstream_));
  buff_.Attach(memory, size);
  bool adopted_compress = false;
  uint32_t loglen = 0;
  const size_t header = ZVCLogCrypt::GetHeaderLen();
  const size_t tail = ZVCLogCrypt::GetTailerLen();
  // A leftover block is adopted only when it (with the tail a flush adds)
  // fits this memory: a torn or foreign file must not make Flush read or
  // write past the mapping.
  if (memory != nullptr &&
      s_log_crypt->Fix(static_cast<char*>(memory), size, adopted_compress, loglen) &&
      static_cast<uint64_t>(header) + loglen + tail <= size) {
    is_compress_ = adopted_compress;
    buff_.Length(header + loglen, header + loglen);
  } else {
    buff_.Length(0, 0);
  }
}

ZVCLogBuffer::~ZVCLogBuffer() { EndStream(); }

void ZVCLogBuffer::EndStream() {
  if (cstream_.state != nullptr) deflateEnd(&cstream_);
  memset(&cstream_, 0, sizeof(cstream_));
}

bool ZVCLogBuffer::StartBlock() {
  memset(buff_.Ptr(), 0, buff_.MaxLength());
  buff_.Length(0, 0);
  if (is_compress_) {
    EndStream();
    if (deflateInit2(&cstream_, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, MAX_MEM_LEVEL,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      memset(&cstream_, 0, sizeof(cstream_));
      return false;
    }
  }
  s_log_crypt->SetHeaderInfo(static_cast<char*>(buff_.Ptr()), is_compress_);
  buff_.Length(ZVCLogCrypt::GetHeaderLen(), ZVCLogCrypt::GetHeaderLen());
  return true;
}

bool ZVCLogBuffer::Write(const void* data, size_t len) {
  if (data == nullptr || len == 0 || buff_.Ptr() == nullptr) return false;
  if (buff_.Length() == 0 && !StartBlock()) return false;
  char* header = static_cast<char*>(buff_.Ptr());
  if (!is_compress_) {
    // A line is stored whole or not at all: a cut one would lose its end
    // (and its newline) without a trace.
    const size_t before = buff_.Length();
    const size_t limit = UsableLength(buff_.MaxLength());
    if (before > limit || len > limit - before) return false;
    buff_.Write(data, len);
    s_log_crypt->UpdateLogLen(header, static_cast<uint32_t>(buff_.Length() - before));
    return true;
  }
  return WriteCompressed(data, len);
}

bool ZVCLogBuffer::WriteCompressed(const void* data, size_t len) {
  // A block adopted from the cache has no stream: it is flushed before any
  // new line is written.
  if (cstream_.state == nullptr) return false;
  const size_t start = buff_.Length();
  const size_t limit = UsableLength(buff_.MaxLength());
  // Refuse before deflating when the worst case does not fit: a half-stored
  // line would leave the block's stream undecodable.
  const size_t bound = deflateBound(&cstream_, static_cast<uLong>(len)) + kFlushSlack;
  const size_t need = bound + 2 * (bound / kMaxChunk + 1);
  if (start > limit || need > limit - start) return false;

  unsigned char* mem = static_cast<unsigned char*>(buff_.Ptr());
  unsigned char chunk[kMaxChunk];
  size_t at = start;
  cstream_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  cstream_.avail_in = static_cast<uInt>(len);
  do {
    cstream_.next_out = chunk;
    cstream_.avail_out = sizeof(chunk);
    const int rc = deflate(&cstream_, Z_SYNC_FLUSH);
    if (rc != Z_OK && rc != Z_BUF_ERROR) return false;  // the block is unchanged
    const size_t n = sizeof(chunk) - cstream_.avail_out;
    if (n == 0) break;
    if (n + 2 > limit - at) return false;
    mem[at] = static_cast<unsigned char>(n & 0xFF);
    mem[at + 1] = static_cast<unsigned char>(n >> 8);
    memcpy(mem + at + 2, chunk, n);
    at += n + 2;
  } while (cstream_.avail_out == 0);
  buff_.Length(at, at);
  s_log_crypt->UpdateLogLen(reinterpret_cast<char*>(mem), static_cast<uint32_t>(at - start));
  return true;
}

void ZVCLogBuffer::Flush(ZVCAutoBuffer& out) {
  EndStream();
  char* mem = static_cast<char*>(buff_.Ptr());
  if (mem == nullptr) return;
  const size_t length = buff_.Length();
  if (s_log_crypt->GetLogLen(mem, length) != 0 && length < buff_.MaxLength()) {
    s_log_crypt->UpdateLogHour(mem);
    s_log_crypt->SetTailerInfo(mem + length);
    const size_t total = length + ZVCLogCrypt::GetTailerLen();
    if (is_compress_) {
      out.Write(mem, total);
    } else {
      const size_t header = ZVCLogCrypt::GetHeaderLen();
      out.Write(mem + header, total - header);
    }
  }
  memset(mem, 0, buff_.MaxLength());
  buff_.Length(0, 0);
}

bool ZVCLogBuffer::Write(const void* data, size_t len, void* out, size_t& outlen) {
  if (data == nullptr || out == nullptr || len == 0 || outlen <= ZVCLogCrypt::GetHeaderLen()) {
    return false;
  }
  s_log_crypt->CryptSyncLog(static_cast<const char*>(data), len, static_cast<char*>(out), outlen);
  return true;
}

bool ZVCLogBuffer::GetPeriodLogs(const char* path, int begin_hour, int end_hour,
                                 unsigned long& begin_pos, unsigned long& end_pos,
                                 std::string& err_msg) {
  return ZVCLogCrypt::GetPeriodLogs(path, begin_hour, end_hour, begin_pos, end_pos, err_msg);
}
