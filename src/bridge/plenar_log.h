// PlenarLog: the viewer bridge's own log. Every line goes to standard output
// and, enciphered line by line (AES-128-CBC, PKCS#7, one fixed IV, base64),
// to one file per local day "Plenar_yyyy-MM-dd.log" in <Documents>/PlenarLogs.
// Readers of the files decipher each file line on its own with the same key
// and IV, so both are settings the host can change (setCipher) but never
// per-line values.
//
// Threading: log(), setup(), setCipher() and the testing hooks may be called
// from any thread and return at once; the time stamp is taken on the
// caller's thread, the cipher and file work runs on the serial queue
// "com.corlan.plenar.log". teardown() waits for that queue; called on the
// queue itself it runs inline (with one warning line). Every field below
// the queue is touched only on the queue.
#ifndef KIVO_BRIDGE_PLENAR_LOG_H_
#define KIVO_BRIDGE_PLENAR_LOG_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace kivo::platform {
class DispatchQueue;
}

namespace kivo::bridge {

class PlenarLog : public std::enable_shared_from_this<PlenarLog> {
 public:
  static constexpr const char* kQueueName = "com.corlan.plenar.log";
  static constexpr const char* kDirectoryName = "PlenarLogs";
  // Files older than this (by modification time) are removed by setup(),
  // unless their name dates them.
  static constexpr int64_t kExpirySeconds = 604800;
  static constexpr int kKeepDays = 7;
  // The built-in cipher settings; readers of existing files depend on them.
  static constexpr const char* kDefaultKey = "kivoPlenarLogKey";
  static constexpr const char* kDefaultIV = "kivoPlenarLogIV0";

  // The single log of the process; never destroyed.
  static PlenarLog& shared();
  // A log of its own (tests, benchmarks): same behaviour as shared().
  static std::shared_ptr<PlenarLog> create(const std::string& queueName = kQueueName);
  // Drops lines not yet written (teardown() first to keep them).
  ~PlenarLog();
  PlenarLog(const PlenarLog&) = delete;
  PlenarLog& operator=(const PlenarLog&) = delete;

  // Formats "[yyyy-MM-dd HH:mm:ss.SSS] [TAG] msg\n" now, then queues it.
  void log(const std::string& tag, const std::string& message);
  // Queues the folder check and the removal of expired files.
  void setup();
  // Waits until every line queued before it is written, then closes the
  // file. The next line opens the day's file again and appends to it.
  void teardown();
  // Sets the 16-byte key and IV (UTF-8) for lines queued after this call. A
  // key or IV of another length keeps lines out of the file (not off
  // standard output).
  void setCipher(const std::string& key, const std::string& iv);

  // Testing hooks. Lines go to `directory` instead of <Documents>/PlenarLogs
  // (empty restores it). The console hook receives what would go to
  // standard output (empty restores standard output). Both are queued.
  void setDirectoryForTesting(const std::string& directory);
  void setConsoleForTesting(std::function<void(std::string_view)> console);
  // The directory lines are written to now, read on the queue.
  std::string directoryForTesting();
  // The path of the open file, empty when none is open; read on the queue.
  std::string openFilePathForTesting();

  // The plain line for `utcMs` (milliseconds since the epoch) in the
  // process's time zone.
  static std::string plainLine(int64_t utcMs, const std::string& tag, const std::string& message);
  // "Plenar_" + local day of `utcMs` + ".log".
  static std::string fileNameForDay(int64_t utcMs);
  // Base64 (no line breaks) of AES-128-CBC/PKCS#7 of `plain`; nullopt when
  // key or IV is not 16 bytes or the cipher fails.
  static std::optional<std::string> encipherLine(std::string_view plain, const std::string& key,
                                                 const std::string& iv);

 private:
  explicit PlenarLog(const std::string& queueName);

  void writeLine(const std::string& line);
  std::string logFilePath();
  void openLogFileHandle(const std::string& path);
  void closeLogFileHandle();
  std::optional<std::vector<uint8_t>> aesEncrypt(std::string_view plain);
  std::string logDirectory() const;
  void ensureLogDirectoryExists();
  void cleanOldLogs();
  static bool isLogFileExpiredByModificationDate(const std::string& path, int64_t cutoffSeconds);

  // Queue-owned state.
  std::string aesKey_ = kDefaultKey;
  std::string aesIV_ = kDefaultIV;
  std::optional<std::string> currentFilePath_;
  std::optional<std::string> currentDateString_;
  int logFileHandle_ = -1;
  std::optional<std::string> logFileHandlePath_;
  std::string directoryOverride_;
  std::function<void(std::string_view)> console_;
  EVP_CIPHER_CTX* cipher_ = nullptr;

  // Last: stopped first when the log goes away.
  std::shared_ptr<platform::DispatchQueue> queue_;
};

}  // namespace kivo::bridge

#endif  // KIVO_BRIDGE_PLENAR_LOG_H_
