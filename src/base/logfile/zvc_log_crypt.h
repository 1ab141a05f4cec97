// ZVCLogCrypt: writes and reads the 13-byte header and the 1-byte tail of
// a log block (no cipher: the payload is stored as produced). Header, all
// integers little-endian:
//   [0] magic 5 (compressed) or 3 (plain)  [1..2] sequence (0 for plain)
//   [3] begin hour  [4] end hour  [5..8] payload length  [9..12] reserved 0
// The compressed-block sequence is process-wide (1..65,535, never 0); the
// appender touches it only under its buffer mutex, so nothing here locks.
#ifndef KIVO_BASE_LOGFILE_ZVC_LOG_CRYPT_H_
#define KIVO_BASE_LOGFILE_ZVC_LOG_CRYPT_H_

#include <cstddef>
#include <cstdint>
#include <string>

class ZVCLogCrypt {
 public:
  static constexpr char kMagicCompressStart = 5;
  static constexpr char kMagicSyncStart = 3;
  static constexpr char kMagicEnd = 0;

  ZVCLogCrypt() = default;
  virtual ~ZVCLogCrypt() = default;
  ZVCLogCrypt(const ZVCLogCrypt&) = delete;
  ZVCLogCrypt& operator=(const ZVCLogCrypt&) = delete;

  static uint32_t GetHeaderLen() { return 13; }
  static uint32_t GetTailerLen() { return 1; }

  // Magic, sequence (the next one for a compressed block), both hours = the
  // current local hour, length and reserved 0.
  void SetHeaderInfo(char* header, bool compress);
  void SetTailerInfo(char* at);
  // The length field; 0 when len < 13 or the magic is wrong.
  uint32_t GetLogLen(const char* data, size_t len);
  void UpdateLogLen(char* header, uint32_t add);
  bool GetLogHour(const char* data, size_t len, int& begin_hour, int& end_hour);
  void UpdateLogHour(char* header);

  // One whole plain block of min(len, outlen - 14) bytes of `in` in `out`
  // (zeroed by the caller); outlen becomes the block size.
  void CryptSyncLog(const char* in, size_t len, char* out, size_t& outlen);
  // Copies min(len, outlen) bytes unchanged.
  void CryptAsyncLog(const char* in, size_t len, char* out, size_t& outlen);
  // False when `data` does not start with a header; else its kind and length.
  bool Fix(char* data, size_t len, bool& compress, uint32_t& loglen);

  // Finds the byte range [begin_pos, end_pos) of the blocks of the file at
  // `path` that cover the hours begin_hour up to end_hour. False (with a
  // reason appended to err_msg) when there is none.
  static bool GetPeriodLogs(const char* path, int begin_hour, int end_hour,
                            unsigned long& begin_pos, unsigned long& end_pos,
                            std::string& err_msg);
};

#endif  // KIVO_BASE_LOGFILE_ZVC_LOG_CRYPT_H_
