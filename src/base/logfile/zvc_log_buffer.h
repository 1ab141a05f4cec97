// ZVCLogBuffer: the log block being filled, in memory its owner provides
// (the mapped cache file or a heap array) and never frees. Lines are
// appended as plain text or as chunks of one raw deflate stream:
//   chunk = 2-byte little-endian length n (n <= 4,096) + n deflate bytes,
// sync-flushed after every line. Not thread-safe: the appender calls it
// only with its buffer mutex held.
#ifndef KIVO_BASE_LOGFILE_ZVC_LOG_BUFFER_H_
#define KIVO_BASE_LOGFILE_ZVC_LOG_BUFFER_H_

#include <zlib.h>

#include <cstddef>
#include <string>

#include "base/log/zvc_ptr_buffer.h"

class ZVCAutoBuffer;
class ZVCLogCrypt;

class ZVCLogBuffer {
 public:
  // Most deflate bytes one chunk carries.
  static constexpr size_t kMaxChunk = 4096;

  // Views `size` bytes at `memory`. A valid block already there (a crash's
  // leftover) is adopted with its own kind, whatever `compress` says.
  ZVCLogBuffer(void* memory, size_t size, bool compress);
  ~ZVCLogBuffer();
  ZVCLogBuffer(const ZVCLogBuffer&) = delete;
  ZVCLogBuffer& operator=(const ZVCLogBuffer&) = delete;

  ZVCPtrBuffer& GetData() { return buff_; }
  bool IsCompress() const { return is_compress_; }

  // Appends one line, starting a block when none is open. False (the block
  // unchanged) for empty input, a deflate failure or a line that does not
  // fit whole.
  bool Write(const void* data, size_t len);
  // Finishes the open block (end hour, tail) and appends it to `out`:
  // a compressed block whole, a plain one as payload + tail only. The memory
  // is zeroed afterwards; an empty block appends nothing.
  void Flush(ZVCAutoBuffer& out);

  // One plain block around `data` in `out` (outlen in: room, out: size).
  static bool Write(const void* data, size_t len, void* out, size_t& outlen);
  static bool GetPeriodLogs(const char* path, int begin_hour, int end_hour,
                            unsigned long& begin_pos, unsigned long& end_pos,
                            std::string& err_msg);

  static ZVCLogCrypt* const s_log_crypt;

 private:
  bool StartBlock();
  bool WriteCompressed(const void* data, size_t len);
  void EndStream();

  ZVCPtrBuffer buff_;
  bool is_compress_;
  z_stream cstream_;
};

#endif  // KIVO_BASE_LOGFILE_ZVC_LOG_BUFFER_H_
