// UserDefaults: the persisted per-app key-value settings. One JSON file per
// domain (the standard one or a named suite) at
// <data root>/UserDefaults/<domain>.json, mode 0600, replaced atomically on
// every change. Each value keeps its kind: text, integer, double, boolean
// or data. A missing, truncated or corrupt file reads as empty (one log
// line); values are never logged, only key names. All methods may be called
// from any thread; instances live for the rest of the process.
#ifndef KIVO_PLATFORM_USER_DEFAULTS_H_
#define KIVO_PLATFORM_USER_DEFAULTS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kivo::platform {

class UserDefaults {
 public:
  // The standard domain of the current data root.
  static UserDefaults& Standard();
  // A named suite of the current data root ("zv.localConfig.Cache"). Any
  // name is accepted: characters outside [A-Za-z0-9._-] and a leading '.'
  // are escaped, so a name can never reach outside the settings folder.
  static UserDefaults& Suite(const std::string& name);
  // As Standard() (empty name) or Suite(name) under `root` instead of the
  // current data root; an empty root keeps the domain in memory only.
  static UserDefaults& UnderRootForTesting(const std::string& root, const std::string& name);

  // Typed reads: nothing when the key is absent or holds another kind of
  // value. Numbers read as any numeric type they fit; booleans read as 0/1
  // and numbers as booleans (non-zero).
  std::optional<int64_t> GetInt64(const std::string& key);
  std::optional<uint64_t> GetUInt64(const std::string& key);
  std::optional<double> GetDouble(const std::string& key);
  std::optional<bool> GetBool(const std::string& key);
  std::optional<std::string> GetString(const std::string& key);
  // Bytes stored with SetData; nothing for any other kind.
  std::optional<std::vector<uint8_t>> GetData(const std::string& key);
  bool Has(const std::string& key);

  // Writes set the value in memory and persist the whole domain; false when
  // the file could not be written (the value stays in memory) or, for
  // SetDouble, when the value is not finite.
  bool SetInt64(const std::string& key, int64_t value);
  bool SetUInt64(const std::string& key, uint64_t value);
  bool SetDouble(const std::string& key, double value);
  bool SetBool(const std::string& key, bool value);
  bool SetString(const std::string& key, const std::string& value);
  // Stored as {"$data": "<base64>"} and read back byte for byte.
  bool SetData(const std::string& key, const std::vector<uint8_t>& value);
  bool Remove(const std::string& key);

  const std::string& path() const { return path_; }

  // Number values are kept as their JSON text, so 64-bit integers survive
  // exactly.
  struct Number {
    std::string text;
    bool operator==(const Number&) const = default;
  };
  struct Data {
    std::vector<uint8_t> bytes;
    bool operator==(const Data&) const = default;
  };
  using Value = std::variant<bool, Number, std::string, Data>;

  explicit UserDefaults(std::string path);
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

 private:
  std::optional<Value> Find(const std::string& key);
  bool Store(const std::string& key, Value value);
  void LoadLocked();
  bool SaveLocked();

  const std::string path_;
  std::mutex mutex_;
  bool loaded_ = false;
  std::map<std::string, Value> values_;
};

// File name of a domain inside the settings folder (without ".json").
std::string UserDefaultsFileName(const std::string& domain);

}  // namespace kivo::platform

#endif  // KIVO_PLATFORM_USER_DEFAULTS_H_
