/*
 * Writes each log line to the console and, enciphered and base64-encoded, to a file per local day,
 * and removes old files. log() stamps the line on the caller's thread; writeLine() does the rest
 * on a serial queue. The cipher settings, the open descriptor and the cached day and path are
 * touched on that queue, so a change of settings takes its place among the queued lines. Queued
 * tasks hold weak references and do nothing once the log is gone. Only setup() triggers the
 * clean-up; logging works without it, since logFilePath() makes the directory itself.
 */
#include "bridge/plenar_log.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "base/time/zvc_time.h"
#include "platform/app_directories.h"
#include "platform/data_root.h"
#include "platform/dispatch_queue.h"

namespace kivo::bridge {
namespace {

constexpr std::string_view kFilePrefix = "Plenar_";
constexpr std::string_view kFileSuffix = ".log";
// U+1F431, the mark in front of every console line.
constexpr std::string_view kConsoleMark = "\xF0\x9F\x90\xB1";

// localtime_r fills a struct of the caller's own, which matters because log() formats on any
// thread while the queue works out the day.
std::tm LocalTime(time_t seconds) {
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return tm;
}

std::string DayText(const std::tm& tm) {
  char buf[32];
  const size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d", &tm);
  return std::string(buf, n);
}

time_t FloorSeconds(int64_t utcMs) {
  // Rounds down, also before the epoch, where plain division would round towards zero: -1 ms gives
  // -1000 / 1000 = -1, and -1001 ms gives -2. plainLine() needs this to get a remainder of 0 to
  // 999.
  return static_cast<time_t>(utcMs >= 0 ? utcMs / 1000 : (utcMs - 999) / 1000);
}

// The start of the local day `tm` falls on, moved by `dayOffset` calendar
// days; -1 when it cannot be computed.
time_t StartOfDay(std::tm tm, int dayOffset) {
  // The day may drop below 1, as mktime carries it into the month before: 3 March 2024 moved by -7
  // is day -4 of March, which becomes 25 February.
  tm.tm_mday += dayOffset;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // -1 lets mktime work out whether daylight saving applies on the target day, which may differ
  // from the day `tm` came from.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

bool AllDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return !text.empty();
}

// Reads "yyyy-MM-dd" as a calendar day; nullopt unless the text is exactly
// such a date and the date exists.
std::optional<std::tm> ParseDay(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const std::string_view y = text.substr(0, 4), m = text.substr(5, 2), d = text.substr(8, 2);
  // Needed before std::stoi, which throws on text without a number and would accept a sign or a
  // leading space.
  if (!AllDigits(y) || !AllDigits(m) || !AllDigits(d)) return std::nullopt;
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so "2024-02-30" is stored as 124, 1, 30.
  tm.tm_year = std::stoi(std::string(y)) - 1900;
  tm.tm_mon = std::stoi(std::string(m)) - 1;
  tm.tm_mday = std::stoi(std::string(d));
  // mktime rewrites its argument, so the fields as read are kept for the comparison below.
  const std::tm asked = tm;
  tm.tm_isdst = -1;
  if (mktime(&tm) == static_cast<time_t>(-1)) return std::nullopt;
  // mktime normalises 2024-02-30 to March: such a name gives no date.
  if (tm.tm_year != asked.tm_year || tm.tm_mon != asked.tm_mon || tm.tm_mday != asked.tm_mday) {
    return std::nullopt;
  }
  return tm;
}

std::string Base64(const std::vector<uint8_t>& bytes) {
  // Four characters for each started group of three bytes, plus one for the terminating NUL that
  // EVP_EncodeBlock writes: 16 bytes need 4 * 6 + 1 = 25, and the resize below leaves 24.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::optional<std::vector<uint8_t>> Encipher(EVP_CIPHER_CTX* ctx, std::string_view plain,
                                             const std::string& key, const std::string& iv) {
  // The cipher reads 16 bytes through each bare pointer whatever the string's length, so the
  // lengths have to be checked here.
  if (ctx == nullptr || key.size() != 16 || iv.size() != 16) return std::nullopt;
  // PKCS#7 padding adds 1 to 16 bytes, so one extra block is enough: 20 bytes become 32, and 16
  // also become 32.
  std::vector<uint8_t> out(plain.size() + 16);
  int written = 0;
  int last = 0;
  // Starting afresh with key and IV on each call is what lets a context be reused and each line be
  // deciphered alone. The final step writes the padded last block behind what the update wrote,
  // for 20 bytes 16 + 16.
  if (EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_EncryptUpdate(ctx, out.data(), &written,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out.data() + written, &last) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<size_t>(written) + static_cast<size_t>(last));
  return out;
}

// write() may take only part of the bytes, so the loop goes on from where it stopped; an
// interrupted call is repeated.
void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // file errors are ignored: the line is lost
    done += static_cast<size_t>(n);
  }
}

}  // namespace

PlenarLog& PlenarLog::shared() {
  // The holder is allocated and not freed, so no destructor runs at exit and code running late in
  // shutdown can still log. It is a shared_ptr because weak_from_this() yields nothing without
  // one.
  static std::shared_ptr<PlenarLog>* instance = new std::shared_ptr<PlenarLog>(create());
  return **instance;
}

std::shared_ptr<PlenarLog> PlenarLog::create(const std::string& queueName) {
  return std::shared_ptr<PlenarLog>(new PlenarLog(queueName));
}

// If no cipher context can be allocated, cipher_ is null and Encipher() returns nullopt: lines
// then reach the console but not the file.
PlenarLog::PlenarLog(const std::string& queueName)
    : cipher_(EVP_CIPHER_CTX_new()), queue_(platform::DispatchQueue::Create(queueName)) {}

PlenarLog::~PlenarLog() {
  // Stopped before the descriptor and the cipher context are released, because queued tasks use
  // both.
  queue_->Stop();
  if (logFileHandle_ >= 0) ::close(logFileHandle_);
  EVP_CIPHER_CTX_free(cipher_);
}

std::string PlenarLog::plainLine(int64_t utcMs, const std::string& tag, const std::string& message) {
  const time_t seconds = FloorSeconds(utcMs);
  const std::tm tm = LocalTime(seconds);
  char stamp[48];
  size_t n = std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);
  // Always 0 to 999 thanks to the rounding down: for -1 ms the second is -1 and the rest is -1 +
  // 1000 = 999, printed as ".999".
  const int ms = static_cast<int>(utcMs - static_cast<int64_t>(seconds) * 1000);
  std::snprintf(stamp + n, sizeof(stamp) - n, ".%03d", ms);
  std::string line;
  line.reserve(message.size() + tag.size() + 32);
  line += '[';
  line += stamp;
  line += "] [";
  line += tag;
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

// logFilePath() builds the same name and cleanOldLogs() parses it, so a change of the pattern has
// to reach all three.
std::string PlenarLog::fileNameForDay(int64_t utcMs) {
  return std::string(kFilePrefix) + DayText(LocalTime(FloorSeconds(utcMs))) +
         std::string(kFileSuffix);
}

std::optional<std::string> PlenarLog::encipherLine(std::string_view plain, const std::string& key,
                                                   const std::string& iv) {
  // A context of its own keeps this static method off cipher_, which belongs to the queue.
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                 EVP_CIPHER_CTX_free);
  auto sealed = Encipher(ctx.get(), plain, key, iv);
  if (!sealed) return std::nullopt;
  return Base64(*sealed);
}

void PlenarLog::log(const std::string& tag, const std::string& message) {
  std::string line = plainLine(static_cast<int64_t>(zvf_getutctick()), tag, message);
  std::weak_ptr<PlenarLog> weak = weak_from_this();
  queue_->Async([weak, line = std::move(line)] {
    if (auto self = weak.lock()) self->writeLine(line);
  });
}

void PlenarLog::setup() {
  std::weak_ptr<PlenarLog> weak = weak_from_this();
  queue_->Async([weak] {
    if (auto self = weak.lock()) {
      self->ensureLogDirectoryExists();
      self->cleanOldLogs();
    }
  });
}

void PlenarLog::teardown() {
  std::weak_ptr<PlenarLog> weak = weak_from_this();
  queue_->SyncRun([weak] {
    if (auto self = weak.lock()) self->closeLogFileHandle();
  });
}

void PlenarLog::setCipher(const std::string& key, const std::string& iv) {
  std::weak_ptr<PlenarLog> weak = weak_from_this();
  queue_->Async([weak, key, iv] {
    if (auto self = weak.lock()) {
      self->aesKey_ = key;
      self->aesIV_ = iv;
    }
  });
}

void PlenarLog::setDirectoryForTesting(const std::string& directory) {
  std::weak_ptr<PlenarLog> weak = weak_from_this();
  queue_->Async([weak, directory] {
    if (auto self = weak.lock()) {
      self->closeLogFileHandle();
      self->directoryOverride_ = directory;
      // Without clearing the cached path and day, logFilePath() would go on returning the path in
      // the former directory until the day changed.
      self->currentFilePath_.reset();
      self->currentDateString_.reset();
    }
  });
}

void PlenarLog::setConsoleForTesting(std::function<void(std::string_view)> console) {
  std::weak_ptr<PlenarLog> weak = weak_from_this();
  queue_->Async([weak, console = std::move(console)]() mutable {
    if (auto self = weak.lock()) self->console_ = std::move(console);
  });
}

std::string PlenarLog::directoryForTesting() {
  std::string dir;
  // Capturing the local by reference works because SyncRun returns only after the task has run.
  queue_->SyncRun([&] { dir = logDirectory(); });
  return dir;
}

std::string PlenarLog::openFilePathForTesting() {
  std::string path;
  queue_->SyncRun([&] { path = logFileHandlePath_.value_or(""); });
  return path;
}

void PlenarLog::writeLine(const std::string& line) {
  // 1. The console copy, marked.
  std::string console;
  console.reserve(kConsoleMark.size() + line.size() + 1);
  console += kConsoleMark;
  console += line;
  console += '\n';
  if (console_) {
    console_(console);
  } else {
    std::fwrite(console.data(), 1, console.size(), stdout);
  }
  // 2-3. One cipher unit per line, so a line feed inside a message never
  // splits the file line.
  auto sealed = aesEncrypt(line);
  // The console copy is already out; the day's file is not even opened for a line that could not
  // be enciphered.
  if (!sealed) return;
  std::string text = Base64(*sealed);
  text += '\n';
  // 4. A new day (or a closed file) opens the day's file.
  const std::string path = logFilePath();
  if (logFileHandle_ < 0 || logFileHandlePath_ != path) {
    closeLogFileHandle();
    openLogFileHandle(path);
  }
  // 5. Appended (the file is opened for appending).
  if (logFileHandle_ >= 0) WriteAll(logFileHandle_, text);
}

std::string PlenarLog::logFilePath() {
  // The day is that of writing, not of the stamp: a line stamped 23:59:59.999 and written after
  // midnight goes into the new day's file.
  const std::string day = DayText(LocalTime(FloorSeconds(static_cast<int64_t>(zvf_getutctick()))));
  // While the day stays the same the cached path is returned, so the directory is created only on
  // a change of day or after a reset.
  if (currentDateString_ == day && currentFilePath_) return *currentFilePath_;
  const std::string dir = logDirectory();
  platform::MakeDirectories(dir, 0700);
  std::string path = dir + "/" + std::string(kFilePrefix) + day + std::string(kFileSuffix);
  currentDateString_ = day;
  currentFilePath_ = path;
  return path;
}

void PlenarLog::openLogFileHandle(const std::string& path) {
  // Never through a link planted under the day's name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  // The descriptor stays at -1, so the next line tries to open the file again.
  if (fd < 0) return;
  logFileHandle_ = fd;
  logFileHandlePath_ = path;
}

// With no file open this only clears the path, so it can be called repeatedly; otherwise the data
// is flushed to storage before closing.
void PlenarLog::closeLogFileHandle() {
  if (logFileHandle_ >= 0) {
    ::fsync(logFileHandle_);
    ::close(logFileHandle_);
    logFileHandle_ = -1;
  }
  logFileHandlePath_.reset();
}

std::optional<std::vector<uint8_t>> PlenarLog::aesEncrypt(std::string_view plain) {
  return Encipher(cipher_, plain, aesKey_, aesIV_);
}

std::string PlenarLog::logDirectory() const {
  // An override is used as it stands, without the PlenarLogs folder appended. Otherwise the
  // temporary directory stands in when there is no documents directory.
  if (!directoryOverride_.empty()) return directoryOverride_;
  std::string base = platform::DocumentsDirectory();
  if (base.empty()) base = platform::TemporaryDirectory();
  return base + "/" + kDirectoryName;
}

void PlenarLog::ensureLogDirectoryExists() { platform::MakeDirectories(logDirectory(), 0700); }

// An entry whose status cannot be read counts as not expired and is kept.
bool PlenarLog::isLogFileExpiredByModificationDate(const std::string& path, int64_t cutoffSeconds) {
  struct stat st {};
  // The entry itself: a link's own time, never its target's.
  if (::lstat(path.c_str(), &st) != 0) return false;
  return static_cast<int64_t>(st.st_mtim.tv_sec) < cutoffSeconds;
}

void PlenarLog::cleanOldLogs() {
  namespace fs = std::filesystem;
  const std::string dir = logDirectory();
  std::error_code ec;
  // symlink_status does not follow links, so the clean-up does nothing when the log directory is
  // itself a link, or is missing.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
  fs::directory_iterator it(dir, ec);
  if (ec) return;

  const int64_t nowMs = static_cast<int64_t>(zvf_getutctick());
  const time_t now = FloorSeconds(nowMs);
  // Dated files are judged by calendar day: on 10 March the cutoff is the start of 3 March, so the
  // file of 3 March stays and that of 2 March goes.
  const time_t dayCutoff = StartOfDay(LocalTime(now), -kKeepDays);
  if (dayCutoff == static_cast<time_t>(-1)) return;
  const int64_t timeCutoff = static_cast<int64_t>(now) - kExpirySeconds;

  // Paths are collected first and removed afterwards, so the directory does not change while it is
  // being walked. If the walk breaks off with an error, those found so far are still removed.
  std::vector<std::string> expired;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const std::string path = dir + "/" + name;
    bool isExpired = false;
    bool dated = false;
    // The length test comes first so that the subtractions below cannot wrap. "Plenar_.log" just
    // passes it with an empty middle, which ParseDay() rejects.
    if (name.size() >= kFilePrefix.size() + kFileSuffix.size() &&
        name.compare(0, kFilePrefix.size(), kFilePrefix) == 0 &&
        name.compare(name.size() - kFileSuffix.size(), kFileSuffix.size(), kFileSuffix) == 0) {
      const std::string_view middle = std::string_view(name).substr(
          kFilePrefix.size(), name.size() - kFilePrefix.size() - kFileSuffix.size());
      if (auto day = ParseDay(middle)) {
        // From here the name alone decides, however recently the file was modified. A name such as
        // "Plenar_2024-02-30.log" holds no real date and does not get this far.
        dated = true;
        const time_t start = StartOfDay(*day, 0);
        isExpired = start != static_cast<time_t>(-1) && start < dayCutoff;
      }
    }
    // Applies to everything else in the directory, folders and files with other names included:
    // expired when last modified more than 604800 seconds ago.
    if (!dated) isExpired = isLogFileExpiredByModificationDate(path, timeCutoff);
    if (isExpired) expired.push_back(path);
  }
  for (const std::string& path : expired) {
    // remove_all removes a link as a link and never follows links inside a
    // removed folder; errors are ignored.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
}

}  // namespace kivo::bridge
