// The persisted settings store and the small JSON reader/writer it needs:
// one object of string keys whose values are strings, numbers, booleans or
// data objects {"$data": "<base64>"}.
#include "platform/user_defaults.h"

#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include <openssl/evp.h>

#include "base/log/zvc_log.h"
#include "base/util/str_util.h"
#include "platform/data_root.h"

namespace kivo::platform {
namespace {

constexpr char kFolder[] = "UserDefaults";
constexpr char kStandardName[] = "standard";
constexpr char kSuitesFolder[] = "suites";
constexpr size_t kMaxFileSize = 16 * 1024 * 1024;
// Bounds the recursion between ReadValue and SkipContainer, so a deeply nested file fails to parse
// instead of exhausting the stack.
constexpr int kMaxDepth = 64;

// A macro so that the file, line and function logged are those of the call site.
#define UD_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

constexpr char kDataKey[] = "$data";

// ---- base64 ------------------------------------------------------------

std::string EncodeBase64(const std::vector<uint8_t>& bytes) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte. For 4 input bytes the
  // buffer is 4 * 2 + 1 = 9, the call returns 8, and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// Strict: a length that is a multiple of 4, padding only at the end.
std::optional<std::vector<uint8_t>> DecodeBase64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  const size_t first_pad = text.find('=');
  // The first '=' must be one of the last two characters and only '=' may follow it: "TQ=="
  // passes, while "T===" and "TQ=A" fail.
  if (first_pad != std::string::npos &&
      (first_pad + 2 < text.size() || text.find_first_not_of('=', first_pad) != std::string::npos)) {
    return std::nullopt;
  }
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t size = static_cast<size_t>(n);
  // "TQ==" decodes to 3 bytes with 2 of padding, leaving the 1 real byte. The check against `size`
  // keeps the unsigned subtraction from wrapping.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  if (pad > size) return std::nullopt;
  size -= pad;
  out.resize(size);
  return out;
}

// ---- JSON reading -------------------------------------------------------

class JsonReader {
 public:
  JsonReader(const char* data, size_t size) : p_(data), end_(data + size) {}

  // Parses one object and nothing after it but white space.
  bool ReadObject(std::map<std::string, UserDefaults::Value>& out) {
    SkipSpace();
    if (!Consume('{')) return false;
    SkipSpace();
    if (!Consume('}')) {
      for (;;) {
        SkipSpace();
        std::string key;
        if (!ReadString(key)) return false;
        SkipSpace();
        if (!Consume(':')) return false;
        SkipSpace();
        std::optional<UserDefaults::Value> value;
        if (!ReadValue(value, 1)) return false;
        // The last duplicate of a key wins, even when its value is one that is not kept:
        // {"a":1,"a":null} ends without "a".
        if (value) {
          out[key] = std::move(*value);
        } else {
          out.erase(key);
        }
        SkipSpace();
        // After a comma the loop demands another key, so a trailing comma as in {"a":1,} is
        // rejected.
        if (Consume(',')) continue;
        if (Consume('}')) break;
        return false;
      }
    }
    SkipSpace();
    return p_ == end_;
  }

 private:
  bool Consume(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  // Does not look at what follows the word. "truex" is still refused, because the caller then
  // finds neither a comma nor a closing bracket.
  bool ConsumeWord(const char* word) {
    const size_t n = strlen(word);
    if (static_cast<size_t>(end_ - p_) < n || memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // Strings, numbers and booleans are kept; null, arrays and objects are
  // read and dropped (this store never writes them).
  bool ReadValue(std::optional<UserDefaults::Value>& out, int depth) {
    if (depth > kMaxDepth || p_ >= end_) return false;
    const char c = *p_;
    if (c == '"') {
      std::string s;
      if (!ReadString(s)) return false;
      out = std::move(s);
      return true;
    }
    if (c == 't' || c == 'f') {
      const bool value = c == 't';
      if (!ConsumeWord(value ? "true" : "false")) return false;
      out = value;
      return true;
    }
    if (c == 'n') return ConsumeWord("null");
    if (c == '{') {
      // An object is first tried as data. If that fails, the position goes back to its opening
      // brace and it is skipped as an ordinary object, so a "$data" entry with bad base64 loses
      // only its own key, not the file.
      const char* start = p_;
      if (auto data = ReadDataObject()) {
        out = std::move(*data);
        return true;
      }
      p_ = start;
    }
    if (c == '[' || c == '{') return SkipContainer(depth);
    std::string number;
    if (!ReadNumber(number)) return false;
    out = UserDefaults::Number{std::move(number)};
    return true;
  }

  // {"$data": "<base64>"} and nothing else in the object; on any other
  // content nothing is returned and the caller rewinds.
  std::optional<UserDefaults::Data> ReadDataObject() {
    if (!Consume('{')) return std::nullopt;
    SkipSpace();
    std::string key;
    if (!ReadString(key) || key != kDataKey) return std::nullopt;
    SkipSpace();
    if (!Consume(':')) return std::nullopt;
    SkipSpace();
    std::string text;
    if (!ReadString(text)) return std::nullopt;
    SkipSpace();
    if (!Consume('}')) return std::nullopt;
    auto bytes = DecodeBase64(text);
    if (!bytes) return std::nullopt;
    return UserDefaults::Data{std::move(*bytes)};
  }

  // Expects the position on the opening bracket. Nested values go through ReadValue one level
  // deeper, so dropped content must still be valid JSON.
  bool SkipContainer(int depth) {
    const char close = *p_ == '[' ? ']' : '}';
    const bool is_object = close == '}';
    ++p_;
    SkipSpace();
    if (Consume(close)) return true;
    for (;;) {
      SkipSpace();
      if (is_object) {
        std::string key;
        if (!ReadString(key)) return false;
        SkipSpace();
        if (!Consume(':')) return false;
        SkipSpace();
      }
      std::optional<UserDefaults::Value> ignored;
      if (!ReadValue(ignored, depth + 1)) return false;
      SkipSpace();
      if (Consume(',')) continue;
      return Consume(close);
    }
  }

  // Checks the JSON number grammar and keeps the original text, so a 64-bit integer is not rounded
  // through a double. A leading zero ends the integer part: "012" yields "0", and the caller then
  // fails on the "1". "1." and "1e" fail for lack of digits.
  bool ReadNumber(std::string& out) {
    const char* start = p_;
    Consume('-');
    if (Consume('0')) {
    } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && isdigit(static_cast<unsigned char>(*p_))) ++p_;
    } else {
      return false;
    }
    if (Consume('.')) {
      if (!ReadDigits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (!Consume('+')) Consume('-');
      if (!ReadDigits()) return false;
    }
    out.assign(start, p_);
    return true;
  }

  bool ReadDigits() {
    const char* start = p_;
    while (p_ < end_ && isdigit(static_cast<unsigned char>(*p_))) ++p_;
    return p_ > start;
  }

  bool ReadHex4(uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // Takes a code point that is not a surrogate and is at most 0x10FFFF, as ReadString ensures. For
  // example, 0xE9 becomes the bytes C3 A9 and 0x20AC becomes E2 82 AC.
  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Appends to `out` without clearing it, so callers pass an empty string. Input that ends before
  // the closing quote fails.
  bool ReadString(std::string& out) {
    if (!Consume('"')) return false;
    while (p_ < end_) {
      const char c = *p_++;
      if (c == '"') return true;
      // The cast matters where char is signed: bytes of 0x80 and above would otherwise compare as
      // negative and be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p_ >= end_) return false;
      const char e = *p_++;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!ReadHex4(cp)) return false;
          // Characters above 0xFFFF arrive as two escapes. D83D followed by DE00 gives 0x10000 +
          // (0x3D << 10) + 0x200 = 0x1F600. Either half without its partner fails the parse, since
          // it has no valid UTF-8 form.
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (!ConsumeWord("\\u") || !ReadHex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          AppendUtf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  const char* p_;
  const char* end_;
};

// ---- JSON writing -------------------------------------------------------

void WriteJsonString(std::string& out, const std::string& s) { zvmorvik::AppendJsonString(out, s); }

// Writes what JsonReader accepts, in the map's key order. Number text goes out unchanged, so
// saving and loading does not alter its digits.
std::string WriteJson(const std::map<std::string, UserDefaults::Value>& values) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : values) {
    if (!first) out += ',';
    first = false;
    WriteJsonString(out, key);
    out += ':';
    if (const bool* b = std::get_if<bool>(&value)) {
      out += *b ? "true" : "false";
    } else if (const auto* n = std::get_if<UserDefaults::Number>(&value)) {
      out += n->text;
    } else if (const auto* d = std::get_if<UserDefaults::Data>(&value)) {
      out += "{\"";
      out += kDataKey;
      out += "\":\"";
      out += EncodeBase64(d->bytes);
      out += "\"}";
    } else {
      WriteJsonString(out, std::get<std::string>(value));
    }
  }
  out += "}\n";
  return out;
}

// ---- numbers ------------------------------------------------------------

bool IsIntegerText(const std::string& text) {
  return text.find_first_of(".eE") == std::string::npos;
}

// Booleans count as 1 and 0. Strings and data give nothing, even when a string holds digits.
std::optional<double> ToDouble(const UserDefaults::Value& value) {
  if (const bool* b = std::get_if<bool>(&value)) return *b ? 1.0 : 0.0;
  if (const auto* n = std::get_if<UserDefaults::Number>(&value)) {
    // from_chars ignores the host's locale; out of range reads as nothing.
    double d = 0;
    const char* begin = n->text.data();
    const char* end = begin + n->text.size();
    const auto result = std::from_chars(begin, end, d);
    if (result.ec != std::errc() || result.ptr != end) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

// ---- files --------------------------------------------------------------

std::string DomainPath(const std::string& root, const std::string& file_name, bool suite) {
  if (root.empty()) return "";
  std::string path = root + "/" + kFolder + "/";
  if (suite) path += std::string(kSuitesFolder) + "/";
  return path + file_name + ".json";
}

// One instance per domain file. Without a data root every domain has the
// empty path, so the memory-only stores are told apart by their domain.
UserDefaults& Registered(const std::string& root, const std::string& file_name, bool suite) {
  static std::mutex* mutex = new std::mutex;  // never destroyed: usable at exit
  static auto* registry =
      new std::map<std::pair<std::string, std::string>, std::unique_ptr<UserDefaults>>;
  const std::string path = DomainPath(root, file_name, suite);
  const std::string memory_domain =
      path.empty() ? (suite ? std::string(kSuitesFolder) + "/" : std::string()) + file_name : "";
  std::lock_guard<std::mutex> lock(*mutex);
  // Entries are never erased and the map is never destroyed, so the returned reference stays valid
  // for the life of the process. Construction does no file work, which keeps the time under this
  // lock short.
  auto& slot = (*registry)[{path, memory_domain}];
  if (!slot) slot = std::make_unique<UserDefaults>(path);
  return *slot;
}

// One write may take only part of the data, so it continues from where the last one ended. An
// interrupted call is repeated; a result of 0 counts as failure, so the loop cannot spin.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Maps a domain to a single path component by escaping bytes as %XX. "../x" becomes "%2E.%2Fx":
// the slash cannot leave the folder and a leading dot cannot make a hidden or parent name. A lone
// "%" stands for the empty domain and cannot clash, because a real percent sign becomes "%25".
std::string UserDefaultsFileName(const std::string& domain) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < domain.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(domain[i]);
    const bool plain = isalnum(c) || c == '_' || c == '-' || (c == '.' && i > 0);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out.empty() ? "%" : out;
}

UserDefaults& UserDefaults::Standard() { return Registered(DataRoot(), kStandardName, false); }

UserDefaults& UserDefaults::Suite(const std::string& name) {
  return Registered(DataRoot(), UserDefaultsFileName(name), true);
}

// An empty name selects the standard store here, whereas Suite with an empty name gives a suite of
// its own.
UserDefaults& UserDefaults::UnderRootForTesting(const std::string& root, const std::string& name) {
  return name.empty() ? Registered(root, kStandardName, false)
                      : Registered(root, UserDefaultsFileName(name), true);
}

// Reads nothing; the file is loaded by the first access to a value.
UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) {}

// Removes "<file>.tmp.<pid>.<n>" files of processes that died between the
// write and the rename: they hold the settings (tokens, keys) and would
// otherwise stay. A live process's file is left alone, it may be renamed
// at any moment.
static void RemoveLeftoverTempFiles(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return;
  const std::string folder = path.substr(0, slash);
  const std::string prefix = path.substr(slash + 1) + ".tmp.";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const char* digits = name.c_str() + prefix.size();
    char* end = nullptr;
    // The pid is the number right after the prefix and must be followed by a dot, matching the
    // names SaveLocked builds. Other files in the folder are passed over.
    const long pid = strtol(digits, &end, 10);
    if (end == digits || *end != '.' || pid <= 0) continue;
    // Signal 0 only probes. Success or an error such as EPERM means the process exists, so only
    // ESRCH allows the removal. A file with our own pid is taken as left by an earlier process
    // that had the same number, since this store loads before it first saves.
    if (pid != getpid() && (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
    if (unlinkat(dirfd(dir), name.c_str(), 0) == 0) {
      UD_LOG(kLevelInfo, "UserDefaults: removed the leftover %s", name.c_str());
    }
  }
  closedir(dir);
}

// Requires mutex_ to be held, and every access to values_ calls it first.
void UserDefaults::LoadLocked() {
  if (loaded_) return;
  // Set before the attempt, so a missing or unreadable file is tried and logged only once. From
  // then on the map in memory is what counts.
  loaded_ = true;
  if (path_.empty()) {
    UD_LOG(kLevelWarn, "UserDefaults: no data folder, settings are kept in memory only");
    return;
  }
  RemoveLeftoverTempFiles(path_);
  // O_NOFOLLOW makes the open fail if the file itself is a symbolic link; that takes the warning
  // path below and the store starts empty.
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) {
      UD_LOG(kLevelInfo, "UserDefaults: %s not found, starting empty", path_.c_str());
    } else {
      UD_LOG(kLevelWarn, "UserDefaults: cannot open %s (errno %d), starting empty", path_.c_str(),
             errno);
    }
    return;
  }
  struct stat st {};
  std::string data;
  // Type and size are checked on the open descriptor, so they describe the very file being read,
  // and before the buffer is allocated. A negative size would turn into a huge unsigned value and
  // fail the limit too.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<size_t>(st.st_size) <= kMaxFileSize;
  if (ok) {
    data.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = read(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A read error or an early end leaves the loop with what has arrived. If the closing brace
      // is missing, the parser then rejects the text.
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    data.resize(done);
  }
  close(fd);
  // Parsed into a local map, so a file that fails halfway leaves no partial settings in values_.
  std::map<std::string, Value> values;
  if (ok && JsonReader(data.data(), data.size()).ReadObject(values)) {
    values_ = std::move(values);
    return;
  }
  UD_LOG(kLevelWarn, "UserDefaults: %s is unreadable or corrupt (%zu bytes), starting empty",
         path_.c_str(), data.size());
}

// Requires mutex_ and writes the whole map each time. The data goes to a temporary file in the
// same folder, is flushed, and is then renamed over the old file, so a reader sees either the old
// or the new contents. Without a path it returns false and the values live in memory only.
bool UserDefaults::SaveLocked() {
  if (path_.empty()) return false;
  const size_t slash = path_.find_last_of('/');
  const std::string folder = path_.substr(0, slash);
  if (!MakeDirectories(folder)) {
    UD_LOG(kLevelError, "UserDefaults: cannot create %s (errno %d)", folder.c_str(), errno);
    return false;
  }
  // The pid separates processes and the counter separates saves within one, so O_EXCL does not
  // meet a file of a save in progress. RemoveLeftoverTempFiles parses this name, so the two must
  // change together.
  static std::atomic<unsigned> counter{0};
  const std::string temp = path_ + ".tmp." + std::to_string(getpid()) + "." +
                           std::to_string(counter.fetch_add(1));
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    UD_LOG(kLevelError, "UserDefaults: cannot create %s (errno %d)", temp.c_str(), errno);
    return false;
  }
  // The store may hold tokens and keys: owner-only whatever the umask.
  bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, WriteJson(values_)) && fsync(fd) == 0;
  // Copied before close, which may overwrite errno.
  const int write_errno = errno;
  // close comes first in the expression so that the descriptor is released even after a failed
  // write.
  ok = close(fd) == 0 && ok;
  if (ok && rename(temp.c_str(), path_.c_str()) == 0) return true;
  UD_LOG(kLevelError, "UserDefaults: cannot write %s (errno %d)", path_.c_str(),
         ok ? errno : write_errno);
  unlink(temp.c_str());
  return false;
}

// Returns a copy made under the lock, so the getters can examine it after the lock is gone.
std::optional<UserDefaults::Value> UserDefaults::Find(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  LoadLocked();
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// Memory changes before the save and is not rolled back. On false the new value is still returned
// by the getters and goes out with the next save that succeeds.
bool UserDefaults::Store(const std::string& key, Value value) {
  std::lock_guard<std::mutex> lock(mutex_);
  LoadLocked();
  values_[key] = std::move(value);
  return SaveLocked();
}

// Integer text is parsed exactly, and if it overflows it gives nothing rather than falling back to
// a double. Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2; true gives 1.
std::optional<int64_t> UserDefaults::GetInt64(const std::string& key) {
  const auto value = Find(key);
  if (!value) return std::nullopt;
  if (const auto* n = std::get_if<Number>(&*value); n && IsIntegerText(n->text)) {
    // strtoll sets errno only on failure, so an old ERANGE would otherwise look like an overflow
    // here.
    errno = 0;
    char* end = nullptr;
    const long long v = strtoll(n->text.c_str(), &end, 10);
    if (errno == ERANGE || *end != '\0') return std::nullopt;
    return static_cast<int64_t>(v);
  }
  const auto d = ToDouble(*value);
  // The upper bound is exclusive because 2^63 itself does not fit, and the largest int64_t has no
  // exact double. Casting a value outside the range would be undefined.
  if (!d || !(*d >= -9223372036854775808.0 && *d < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(*d);
}

std::optional<uint64_t> UserDefaults::GetUInt64(const std::string& key) {
  const auto value = Find(key);
  if (!value) return std::nullopt;
  if (const auto* n = std::get_if<Number>(&*value); n && IsIntegerText(n->text)) {
    // strtoull accepts a minus sign and wraps, so "-1" would come back as 18446744073709551615
    // without this check.
    if (n->text[0] == '-') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = strtoull(n->text.c_str(), &end, 10);
    if (errno == ERANGE || *end != '\0') return std::nullopt;
    return static_cast<uint64_t>(v);
  }
  const auto d = ToDouble(*value);
  if (!d || !(*d >= 0.0 && *d < 18446744073709551616.0)) return std::nullopt;
  return static_cast<uint64_t>(*d);
}

// Integers beyond 2^53 may be rounded: 9007199254740993 reads as 9007199254740992.
std::optional<double> UserDefaults::GetDouble(const std::string& key) {
  const auto value = Find(key);
  if (!value) return std::nullopt;
  return ToDouble(*value);
}

// Numbers count as true unless zero. A string gives nothing, even "true".
std::optional<bool> UserDefaults::GetBool(const std::string& key) {
  const auto value = Find(key);
  if (!value) return std::nullopt;
  if (const bool* b = std::get_if<bool>(&*value)) return *b;
  const auto d = ToDouble(*value);
  if (!d) return std::nullopt;
  return *d != 0.0;
}

// No conversion: a stored number or boolean gives nothing here.
std::optional<std::string> UserDefaults::GetString(const std::string& key) {
  const auto value = Find(key);
  if (!value) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&*value)) return *s;
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> UserDefaults::GetData(const std::string& key) {
  const auto value = Find(key);
  if (!value) return std::nullopt;
  if (auto* d = std::get_if<Data>(&*value)) return std::move(d->bytes);
  return std::nullopt;
}

bool UserDefaults::Has(const std::string& key) { return Find(key).has_value(); }

bool UserDefaults::SetInt64(const std::string& key, int64_t value) {
  return Store(key, Number{std::to_string(value)});
}

bool UserDefaults::SetUInt64(const std::string& key, uint64_t value) {
  return Store(key, Number{std::to_string(value)});
}

bool UserDefaults::SetDouble(const std::string& key, double value) {
  // JSON has no form for infinity or NaN. The call fails before Store, so the previous value
  // stays.
  if (!std::isfinite(value)) return false;
  char text[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same double,
  // which fits easily in 64 bytes. 0.1 stays "0.1", and 2.0 gives "2", which then becomes "2.0".
  const auto result = std::to_chars(text, text + sizeof(text), value);
  std::string number(text, result.ptr);
  // Keep a double a double when read back ("2" would read as an integer).
  if (IsIntegerText(number)) number += ".0";
  return Store(key, Number{std::move(number)});
}

bool UserDefaults::SetBool(const std::string& key, bool value) { return Store(key, value); }

bool UserDefaults::SetString(const std::string& key, const std::string& value) {
  return Store(key, value);
}

bool UserDefaults::SetData(const std::string& key, const std::vector<uint8_t>& value) {
  return Store(key, Data{value});
}

bool UserDefaults::Remove(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  LoadLocked();
  // A missing key counts as success and leaves the file unwritten. If the save below fails, the
  // key is gone from memory but stays in the file until a later save succeeds.
  if (values_.erase(key) == 0) return true;
  return SaveLocked();
}

}  // namespace kivo::platform
